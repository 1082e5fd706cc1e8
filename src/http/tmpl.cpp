// The HTML templates: the set, its parsing (tmpl_parse.cpp, with the contexts of
// tmpl_context.cpp) and the execution of a template, whose values tmpl_escape.cpp escapes.
#include "http/tmpl.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "http/tmpl_escape.h"
#include "http/tmpl_parse.h"

namespace avto::http {
namespace {

using json = nlohmann::json;
using tmpl::Node;
using tmpl::Operand;

// A value with the mark of trusted HTML (the output of `tpl`).
struct Value {
  json v;
  // Marks text written by tpl: Escape writes it unchanged in HTML text and as a JSON string in
  // script code.
  bool html = false;
};

// Truth as if and not see it: null, false, 0, 0.0, "" and empty arrays or objects are false, and
// any other value, such as the string "0" or "false", is true.
bool Truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_number()) return v.get<int64_t>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The deepest nesting of `tpl` calls.
constexpr int kMaxDepth = 16;

}  // namespace

// Only an exact, case-sensitive match keeps its family: "Roboto" gives "roboto.css", while
// "roboto" or "Arial" falls back to kFonts[0], giving "open-sans.css".
std::string FontSheet(std::string_view family) {
  std::string_view known = kFonts[0];
  for (std::string_view f : kFonts) {
    if (f == family) known = f;
  }
  std::string sheet = text::Lower(known);
  std::replace(sheet.begin(), sheet.end(), ' ', '-');
  return sheet + ".css";
}

// Execute, Run and Eval call each other recursively; depth counts the tpl levels above the
// template being run.
struct Templates::Set {
  std::map<std::string, std::vector<Node>, std::less<>> templates;
  Translate lng;

  Result<Value> Eval(std::string_view name, const Node& n, const json& dot, int depth) const;
  Status Run(std::string_view name, const std::vector<Node>& nodes, const json& dot,
             std::string& out, int depth) const;
  Result<std::string> Execute(std::string_view name, const json& data, int depth) const;
};

Result<Value> Templates::Set::Eval(std::string_view name, const Node& n, const json& dot,
                                   int depth) const {
  std::vector<json> args;
  for (const Operand& op : n.cmd.args) {
    if (!op.field) {
      args.push_back(op.literal);
      continue;
    }
    // A field path is walked from dot one key at a time, and an empty path, as in [[.]], yields
    // dot itself; walked builds ".A.B" only for the error text.
    const json* cur = &dot;
    std::string walked;
    for (const std::string& key : op.path) {
      walked += "." + key;
      // Stepping through a value that is not an object, as with .A.B where A is a string, counts
      // as a missing field too.
      if (!cur->is_object() || !cur->contains(key)) {
        return Error(
            fmt::format("template: {}:{}: no field \"{}\" in the data", name, n.line, walked));
      }
      cur = &(*cur)[key];
    }
    args.push_back(*cur);
  }
  const std::string& f = n.cmd.func;
  // With no function the action writes its single operand.
  if (f.empty()) return Value{args[0]};
  if (f == "font") return Value{FontSheet(tmpl::ToText(args[0]))};
  if (f == "lng") {
    std::string key = tmpl::ToText(args[0]);
    // Without a lookup the key is written as its own text.
    return Value{lng ? lng(key) : key};
  }
  if (f == "not") return Value{!Truthy(args[0])};
  if (f == "eq") return Value{args[0] == args[1]};
  // tpl
  if (depth >= kMaxDepth) {
    return Error(
        fmt::format("template: {}:{}: tpl nested deeper than {}", name, n.line, kMaxDepth));
  }
  AVTO_ASSIGN_OR_RETURN(std::string html,
                        Execute(tmpl::ToText(args[0]) + ".html", args[1], depth + 1));
  return Value{std::move(html), true};
}

Status Templates::Set::Run(std::string_view name, const std::vector<Node>& nodes, const json& dot,
                           std::string& out, int depth) const {
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::kText:
        // Template text is copied as it stands; only values are escaped, for the context the
        // parser stored in the node.
        out += n.text;
        break;
      case Node::kAction: {
        AVTO_ASSIGN_OR_RETURN(Value v, Eval(name, n, dot, depth));
        out += tmpl::Escape(n.ctx, v.v, v.html);
        break;
      }
      case Node::kIf: {
        AVTO_ASSIGN_OR_RETURN(Value v, Eval(name, n, dot, depth));
        // An if writes only the chosen branch into the same output, and any failure inside it
        // returns at once.
        AVTO_TRY(Run(name, Truthy(v.v) ? n.then : n.otherwise, dot, out, depth));
        break;
      }
    }
  }
  return Ok();
}

Result<std::string> Templates::Set::Execute(std::string_view name, const json& data,
                                            int depth) const {
  auto it = templates.find(name);
  if (it == templates.end()) {
    return Error(fmt::format("template: no template \"{}\"", name));
  }
  // out is local, so a failed run yields no partial page.
  std::string out;
  AVTO_TRY(Run(name, it->second, data, out, depth));
  return out;
}

// Even an empty Templates has a set, so Execute on it reports a missing template rather than
// reaching a null pointer.
Templates::Templates() : set_(std::make_shared<Set>()) {}
Templates::~Templates() = default;
// Copies share the one read-only set through the shared pointer; nothing is parsed again.
Templates::Templates(const Templates&) = default;
Templates& Templates::operator=(const Templates&) = default;
Templates::Templates(Templates&&) noexcept = default;
Templates& Templates::operator=(Templates&&) noexcept = default;

// All files are parsed before any tpl target is checked, so a template may name one later in the
// map's order; the first missing target fails the whole set.
Result<Templates> Templates::Parse(const std::map<std::string, std::string>& files, Translate lng) {
  auto set = std::make_shared<Set>();
  set->lng = std::move(lng);
  for (const auto& [name, text] : files) {
    AVTO_ASSIGN_OR_RETURN(std::vector<Node> nodes, tmpl::ParseTemplate(name, text));
    set->templates.emplace(name, std::move(nodes));
  }
  for (const auto& [name, nodes] : set->templates) {
    std::vector<std::pair<int, std::string>> used;
    tmpl::CollectTplNames(nodes, used);
    for (const auto& [line, target] : used) {
      if (!set->templates.contains(target)) {
        return Error(tmpl::ParseError(name, line, "no such template \"" + target + "\""));
      }
    }
  }
  Templates t;
  t.set_ = std::move(set);
  return t;
}

Result<std::string> Templates::Execute(std::string_view name, const nlohmann::json& data) const {
  return set_->Execute(name, data, 0);
}

bool Templates::Has(std::string_view name) const {
  return set_->templates.contains(name);
}

}  // namespace avto::http
