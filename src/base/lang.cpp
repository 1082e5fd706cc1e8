/*
 * Holds a key-to-text catalogue under a reader-writer lock and turns keyed failures into words.
 * LoadYaml parses a mapping and hands it to Load, which refuses keys already present, while Set
 * overwrites. Text falls back to the key itself, and Render fills a text's placeholders by
 * rendering the failure's arguments recursively through Sprintf. KeyCode gives each key its
 * failure code from one fixed table, and the binding helpers wrap their detail under `ebind`.
 */
#include "base/lang.h"

#include <mutex>
#include <utility>

#include <yaml-cpp/yaml.h>

namespace avto::base::lang {

// An empty or null document adds nothing and succeeds; a scalar or sequence root is refused.
Status Catalogue::LoadYaml(std::string_view yaml) {
  std::map<std::string, std::string> texts;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (root.IsMap()) {
      for (const auto& kv : root) {
        // A null value is kept as empty text rather than converted.
        texts[kv.first.as<std::string>()] = kv.second.IsNull() ? "" : kv.second.as<std::string>();
      }
    } else if (root.IsDefined() && !root.IsNull()) {
      return Error("yaml: the catalogue is not a mapping");
    }
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
  // Parsing runs without the lock; only Load takes mu_.
  return Load(texts);
}

Status Catalogue::Load(const std::map<std::string, std::string>& texts) {
  std::unique_lock lock(mu_);
  for (const auto& [key, text] : texts) {
    // The map iterates in key order, so with "b" already present, {"a","b"} adds "a" and then
    // fails on "b".
    if (texts_.count(key)) return Error("Lang resourse \"" + key + "\" has already been added");
    texts_.emplace(key, text);
  }
  return Ok();
}

void Catalogue::Set(std::string_view key, std::string_view text) {
  std::unique_lock lock(mu_);
  texts_[std::string(key)] = std::string(text);
}

std::string Catalogue::Text(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = texts_.find(key);
  // A missing key renders as itself, e.g. Text("nope") gives "nope".
  return it == texts_.end() ? std::string(key) : it->second;
}

bool Catalogue::Has(std::string_view key) const {
  std::shared_lock lock(mu_);
  return texts_.count(key) > 0;
}

namespace {

// The catalogue failures that are not plain kFailed ones. A key of a new failure whose
// client may act on it (sign in again, wait, drop the edit) belongs here. The texts that
// only say what is wrong inside a binding failure (ebindtype, ...) are not failures of their
// own: Binding wraps them in `ebind`.
// clang-format off
constexpr std::pair<std::string_view, ErrorCode> kKeyCodes[] = {
    {"ebind", ErrorCode::kBinding}, {"eimportmultipart", ErrorCode::kBinding},
    {"erequest", ErrorCode::kRequest}, {"eform", ErrorCode::kRequest},
    {"eauth", ErrorCode::kSession}, {"unauth", ErrorCode::kSession},
    {"wrongpath", ErrorCode::kSession},
    {"eaccess", ErrorCode::kAccess}, {"eadmins", ErrorCode::kAccess},
    {"accessdenied", ErrorCode::kRefused},
    {"notfound", ErrorCode::kNotFound}, {"notfoundrow", ErrorCode::kNotFound},
    {"egrids", ErrorCode::kNotFound}, {"errunkexport", ErrorCode::kNotFound},
    {"enocloud", ErrorCode::kNotFound},
    {"blocked", ErrorCode::kBlocked},
    {"elink", ErrorCode::kConflict}, {"elogin", ErrorCode::kConflict},
    {"eloginused", ErrorCode::kConflict}, {"errexistlogin", ErrorCode::kConflict},
    {"errexport", ErrorCode::kConflict},
    {"ebigsize", ErrorCode::kLimit}, {"eimportcount", ErrorCode::kLimit},
    {"eimportsize", ErrorCode::kLimit}, {"eimportratio", ErrorCode::kLimit},
    {"signuplimit", ErrorCode::kLimit},
    {"efiles", ErrorCode::kUnavailable}, {"etmpspace", ErrorCode::kUnavailable},
    {"eimportdisk", ErrorCode::kUnavailable}, {"wrongaws", ErrorCode::kUnavailable},
};
// clang-format on

}  // namespace

// A linear scan of the table; a key it does not name gets kFailed.
ErrorCode KeyCode(std::string_view key) {
  for (const auto& [k, code] : kKeyCodes) {
    if (k == key) return code;
  }
  return ErrorCode::kFailed;
}

Error Binding(const Error& why) {
  // Wrapping is idempotent: Binding(Binding(x)) returns the same failure as Binding(x).
  if (why.Code() == ErrorCode::kBinding) return why;
  return Err("ebind", why);
}

Error NotJson(const Error& why) {
  return Binding(Err("ebindjson", why));
}

Error NotObject() {
  return Binding(Err("ebindobject"));
}

Error WrongType(std::string_view field, std::string_view got, JsonType want) {
  // The initial value also covers an enum value outside the switch.
  const char* wanted = "jstring";
  switch (want) {
    case JsonType::kString:
      wanted = "jstring";
      break;
    case JsonType::kInt:
      wanted = "jint";
      break;
    case JsonType::kBool:
      wanted = "jboolean";
      break;
    case JsonType::kStrings:
      wanted = "jstrings";
      break;
    case JsonType::kObject:
      wanted = "jobject";
      break;
    case JsonType::kList:
      wanted = "jarray";
      break;
  }
  // The field is a plain argument while wanted and got are keyed, so Render words them too; got
  // "number" becomes key "jnumber".
  return Binding(Err("ebindtype", std::string(field), Err(wanted), Err("j" + std::string(got))));
}

std::string Catalogue::Render(const Error& err) const {
  // Plain failures are not looked up in the catalogue.
  if (!err.IsKeyed()) return err.Text();
  std::vector<std::string> args;
  args.reserve(err.Args().size());
  // Each argument is rendered first, so nested keyed failures are worded at every depth.
  for (const Error& a : err.Args()) args.push_back(Render(a));
  return Sprintf(Text(err.Key()), args);
}

std::string Catalogue::Sprintf(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' at the very end has no verb and is copied as is.
    if (c == '%' && i + 1 < format.size()) {
      char verb = format[i + 1];
      if (verb == '%') {
        out += '%';
        ++i;
        continue;
      }
      // Any other verb, e.g. "%x", is copied literally and consumes no argument.
      if (verb == 's' || verb == 'v' || verb == 'd' || verb == 'q') {
        ++i;
        if (next != args.end()) {
          // Arguments are taken in order and extras are ignored; "%s of %q" with {"a"} gives "a of
          // %!q(MISSING)".
          out += (verb == 'q') ? "\"" + *next + "\"" : *next;
          ++next;
        } else {
          out += "%!";
          out += verb;
          out += "(MISSING)";
        }
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace avto::base::lang
