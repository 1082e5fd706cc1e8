/*
 * Turns a template's source into a tree of Nodes in two passes, then checks where each action
 * writes. Parser::Lex cuts the source into text and action Items and applies the
 * whitespace-trimming markers. ParseList and ParseIf walk those items with one shared cursor and
 * build text, action and if nodes; Words, ParseCommand and ParseOperand turn the inside of an
 * action into a Command. Analyze then threads a Context through the tree, stores each action's
 * context and requires both branches of an if to end alike. ParseTemplate finally requires the
 * whole template to end in HTML text.
 */
#include "http/tmpl_parse.h"

#include <fmt/format.h>

#include "core/json_parse.h"

namespace avto::http::tmpl {
namespace {

using json = nlohmann::json;

struct FuncInfo {
  const char* name;
  size_t arity;
};
// Every function an action may call, with the exact number of operands it takes; ParseCommand
// rejects a name not listed here or a call with more or fewer operands.
constexpr FuncInfo kFuncs[] = {{"font", 1}, {"tpl", 2}, {"lng", 1}, {"not", 1}, {"eq", 2}};

// One lexed piece of a template: text or the inside of an action.
struct Item {
  // action is true for the inside of [[...]] and false for the text between actions; line is the
  // line of an action's "[[", or for a text the line on which that text ends.
  bool action = false;
  int line = 0;
  std::string text;
};

class Parser {
 public:
  // Only a view of the source is kept, so the text must outlive the Parser; ParseTemplate keeps it
  // alive for the single Run it makes.
  Parser(std::string name, std::string_view src) : name_(std::move(name)), src_(src) {}

  Result<std::vector<Node>> Run() {
    AVTO_TRY(Lex());
    std::vector<Node> nodes;
    Stop stop;
    AVTO_TRY(ParseList(nodes, stop));
    // A top-level [[end]] or [[else]] stops ParseList early, and anything but the end of the items
    // is then an error, e.g. "unexpected [[end]]".
    if (stop.kind != Stop::kEof) {
      return Error(ParseError(name_, stop.line, "unexpected [[" + stop.word + "]]"));
    }
    return nodes;
  }

 private:
  // What ended a ParseList call, handed back so the caller (Run or ParseIf) decides whether that
  // ending is allowed; word names the keyword in errors and cond holds X of [[else if X]].
  struct Stop {
    enum Kind { kEof, kEnd, kElse, kElseIf } kind = kEof;
    int line = 0;
    std::string word;
    Command cond;  // kElseIf
  };

  Status Fail(int line, std::string_view what) const {
    return Error(ParseError(name_, line, what));
  }

  // Drops trailing whitespace in place and returns the new length.
  static size_t TrimRight(std::string& s) {
    size_t end = s.size();
    while (end > 0 && IsSpace(s[end - 1])) --end;
    s.resize(end);
    return end;
  }

  // Splits the source into text and action items; handles "[[-" and "-]]".
  Status Lex() {
    // pos is the start of the source still to lex and line the current line, counted by scanning
    // each consumed span for newlines; trimNext carries a " -]]" from one action to the text after
    // it.
    size_t pos = 0;
    int line = 1;
    bool trimNext = false;
    while (pos <= src_.size()) {
      size_t open = src_.find("[[", pos);
      // Text runs from pos to the next "[[", or to the end of the source when there is none
      // (substr with npos takes the rest).
      std::string text(src_.substr(pos, open == std::string_view::npos ? open : open - pos));
      // The action before this text ended in " -]]", so its leading whitespace goes: "[[.A -]]\n
      // x" leaves the text "x".
      if (trimNext) {
        size_t k = 0;
        while (k < text.size() && IsSpace(text[k])) ++k;
        text.erase(0, k);
      }
      for (size_t k = pos; k < (open == std::string_view::npos ? src_.size() : open); ++k) {
        if (src_[k] == '\n') ++line;
      }
      if (open == std::string_view::npos) {
        if (!text.empty()) items_.push_back({false, line, text});
        return Ok();
      }
      size_t body = open + 2;
      // "[[- " (a dash and then whitespace) trims trailing whitespace from the text before it; the
      // dash and that whitespace character are both skipped, so they stay out of the action.
      if (body + 1 < src_.size() && src_[body] == '-' && IsSpace(src_[body + 1])) {
        TrimRight(text);
        body += 2;
      }
      if (!text.empty()) items_.push_back({false, line, text});
      // Find the closing "]]" outside string literals.
      size_t k = body;
      // quote holds the open quote character. Inside double quotes a backslash skips the next
      // character and a newline fails. Backtick strings run to the next backtick across lines,
      // with no escapes. So a "]]" inside either kind of quote does not close the action.
      char quote = 0;
      for (; k < src_.size(); ++k) {
        char ch = src_[k];
        if (quote) {
          if (ch == '\\' && quote == '"') {
            ++k;
          } else if (ch == quote) {
            quote = 0;
          } else if (ch == '\n' && quote == '"') {
            return Fail(line, "unterminated quoted string");
          }
        } else if (ch == '"' || ch == '`') {
          quote = ch;
        } else if (src_.substr(k, 2) == "]]") {
          break;
        }
      }
      // Reaching the end of the source without "]]" fails with the line of the opening "[[".
      if (k >= src_.size()) return Fail(line, "unclosed action");
      std::string inner(src_.substr(body, k - body));
      trimNext = false;
      // For a " -]]" ending, the dash is removed from the action's inside and the next text loses
      // its leading whitespace; the space before the dash stays, and Words skips it.
      if (inner.size() >= 2 && inner.back() == '-' && IsSpace(inner[inner.size() - 2])) {
        inner.pop_back();
        trimNext = true;
      }
      items_.push_back({true, line, inner});
      // Newlines inside the action are counted only after the item is stored, so the item keeps
      // the line of its "[[".
      for (size_t m = open; m < k; ++m) {
        if (src_[m] == '\n') ++line;
      }
      pos = k + 2;
    }
    return Ok();
  }

  // Splits the inside of an action into words: names, fields and literals.
  Result<std::vector<std::string>> Words(const Item& it) const {
    std::vector<std::string> words;
    const std::string& s = it.text;
    size_t i = 0;
    while (i < s.size()) {
      char ch = s[i];
      if (IsSpace(ch)) {
        ++i;
        continue;
      }
      size_t start = i;
      // Quoted words keep their quote characters so ParseOperand can tell the two kinds apart; an
      // unclosed quote fails.
      if (ch == '"' || ch == '`') {
        ++i;
        while (i < s.size() && s[i] != ch) i += (ch == '"' && s[i] == '\\') ? 2 : 1;
        if (i >= s.size()) return Error(ParseError(name_, it.line, "unterminated quoted string"));
        ++i;
      } else if (ch == '.' || IsAlnum(ch) || ch == '_' || ch == '-' || ch == '+') {
        while (i < s.size() &&
               (IsAlnum(s[i]) || s[i] == '_' || s[i] == '.' || s[i] == '-' || s[i] == '+')) {
          ++i;
        }
      } else {
        return Error(ParseError(name_, it.line, fmt::format("unexpected \"{}\" in action", ch)));
      }
      words.push_back(s.substr(start, i - start));
    }
    return words;
  }

  Result<Operand> ParseOperand(const std::string& w, int line) const {
    Operand op;
    // A field: "." is the current value with an empty path, and ".A.B" gives {"A","B"}. Each part
    // must start with a letter or '_' and hold only letters, digits and '_', so ".A..B", ".A." and
    // ".1" all fail.
    if (w[0] == '.') {
      op.field = true;
      if (w == ".") return op;
      size_t i = 1;
      while (i <= w.size()) {
        size_t dot = w.find('.', i);
        std::string part = w.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
        if (part.empty() || !(IsAlpha(part[0]) || part[0] == '_')) {
          return Error(ParseError(name_, line, "bad field name \"" + w + "\""));
        }
        for (char ch : part) {
          if (!IsAlnum(ch) && ch != '_') {
            return Error(ParseError(name_, line, "bad field name \"" + w + "\""));
          }
        }
        op.path.push_back(part);
        if (dot == std::string::npos) break;
        i = dot + 1;
      }
      return op;
    }
    // A backtick string is taken raw: its two backticks are stripped and nothing inside is
    // unescaped.
    if (w[0] == '`') {
      op.literal = w.substr(1, w.size() - 2);
      return op;
    }
    if (w == "true" || w == "false") {
      op.literal = w == "true";
      return op;
    }
    // Double-quoted strings and numbers share JSON's syntax.
    if (Result<json> literal = ParseJson(w);
        literal.ok() && (literal->is_string() || literal->is_number())) {
      op.literal = std::move(literal).value();
      return op;
    }
    // Anything else fails here: a bare name such as "abc", or "null", which parses as JSON but is
    // neither a string nor a number.
    return Error(ParseError(name_, line, "bad operand \"" + w + "\""));
  }

  Result<Command> ParseCommand(const std::vector<std::string>& words, size_t from, int line) const {
    Command cmd;
    // from is the index of the value's first word: 0 for a plain action, 1 after "if", 2 after
    // "else if". Nothing there gives "missing value", e.g. for "[[if]]".
    if (from >= words.size()) return Error(ParseError(name_, line, "missing value"));
    const std::string& head = words[from];
    // A head starting with a letter is a function call, unless it is a boolean literal. E.g. "eq
    // .A 1" gives func "eq" with a field {"A"} and the literal 1, and its two operands match
    // kFuncs.
    if (IsAlpha(head[0]) && head != "true" && head != "false") {
      const FuncInfo* info = nullptr;
      for (const FuncInfo& f : kFuncs) {
        if (head == f.name) info = &f;
      }
      if (!info) return Error(ParseError(name_, line, "function \"" + head + "\" not defined"));
      cmd.func = head;
      for (size_t i = from + 1; i < words.size(); ++i) {
        AVTO_ASSIGN_OR_RETURN(Operand op, ParseOperand(words[i], line));
        cmd.args.push_back(std::move(op));
      }
      if (cmd.args.size() != info->arity) {
        return Error(ParseError(name_, line,
                                fmt::format("wrong number of arguments for {}: want {} got {}",
                                            head, info->arity, cmd.args.size())));
      }
      return cmd;
    }
    // Without a function the action must be a single operand, so "[[.A .B]]" fails at ".B".
    if (words.size() - from != 1) {
      return Error(ParseError(name_, line, "unexpected \"" + words[from + 1] + "\" after value"));
    }
    AVTO_ASSIGN_OR_RETURN(Operand op, ParseOperand(head, line));
    cmd.args.push_back(std::move(op));
    return cmd;
  }

  // Parses items into `out` until [[end]], [[else]] or the end of the template.
  Status ParseList(std::vector<Node>& out, Stop& stop) {
    while (next_ < items_.size()) {
      const Item& it = items_[next_++];
      if (!it.action) {
        Node n;
        n.kind = Node::kText;
        n.line = it.line;
        n.text = it.text;
        out.push_back(std::move(n));
        continue;
      }
      std::string trimmed = it.text;
      TrimRight(trimmed);
      trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n") == std::string::npos
                           ? trimmed.size()
                           : trimmed.find_first_not_of(" \t\r\n"));
      if (trimmed.rfind("/*", 0) == 0) {
        if (trimmed.size() < 4 || trimmed.substr(trimmed.size() - 2) != "*/") {
          return Fail(it.line, "unclosed comment");
        }
        continue;
      }
      AVTO_ASSIGN_OR_RETURN(std::vector<std::string> words, Words(it));
      // An action of only whitespace, such as "[[ ]]", yields no words and fails.
      if (words.empty()) return Fail(it.line, "missing value for command");
      const std::string& w = words[0];
      // [[end]] and [[else]] end this list. They are reported through stop, and the enclosing
      // ParseIf or Run judges them; "else if X" also records the parsed X so ParseIf can open the
      // nested branch.
      if (w == "end" || w == "else") {
        stop.line = it.line;
        stop.word = w;
        if (w == "end") {
          if (words.size() != 1) return Fail(it.line, "unexpected words after end");
          stop.kind = Stop::kEnd;
        } else if (words.size() == 1) {
          stop.kind = Stop::kElse;
        } else if (words[1] == "if") {
          stop.kind = Stop::kElseIf;
          stop.word = "else if";
          AVTO_ASSIGN_OR_RETURN(stop.cond, ParseCommand(words, 2, it.line));
        } else {
          return Fail(it.line, "unexpected words after else");
        }
        return Ok();
      }
      // ParseIf consumes the items up to this if's [[end]] through the shared cursor next_, so
      // this loop resumes after that end.
      if (w == "if") {
        AVTO_ASSIGN_OR_RETURN(Command cond, ParseCommand(words, 1, it.line));
        Node n;
        AVTO_TRY(ParseIf(std::move(cond), it.line, n));
        out.push_back(std::move(n));
        continue;
      }
      Node n;
      n.kind = Node::kAction;
      n.line = it.line;
      AVTO_ASSIGN_OR_RETURN(n.cmd, ParseCommand(words, 0, it.line));
      out.push_back(std::move(n));
    }
    // The items ran out with no end or else.
    stop.kind = Stop::kEof;
    return Ok();
  }

  // Parses the branches of an "if" up to and including its [[end]].
  Status ParseIf(Command cond, int line, Node& n) {
    // The then branch is parsed first, and its stop decides what follows.
    n.kind = Node::kIf;
    n.line = line;
    n.cmd = std::move(cond);
    Stop stop;
    AVTO_TRY(ParseList(n.then, stop));
    if (stop.kind == Stop::kElse) {
      AVTO_TRY(ParseList(n.otherwise, stop));
      // Only [[end]] may close an else branch. A second else or an else if fails here; running out
      // of items falls through to the check below.
      if (stop.kind == Stop::kElse || stop.kind == Stop::kElseIf) {
        return Fail(stop.line, "[[" + stop.word + "]] after [[else]]");
      }
    } else if (stop.kind == Stop::kElseIf) {
      // [[else if X]] ... [[end]] is [[else]][[if X]] ... [[end]][[end]] with one end.
      Node inner;
      // The nested if reads its own branches and the one shared [[end]], so the outer if returns
      // without expecting another end. E.g. [[if .A]]a[[else if .B]]b[[end]] gives an if on .A
      // whose otherwise holds a single if on .B.
      AVTO_TRY(ParseIf(std::move(stop.cond), stop.line, inner));
      n.otherwise.push_back(std::move(inner));
      return Ok();
    }
    // Running out of items inside an if reports the line of the if itself.
    if (stop.kind != Stop::kEnd) return Fail(line, "unexpected end of template in [[if]]");
    return Ok();
  }

  std::string name_;
  std::string_view src_;
  std::vector<Item> items_;
  size_t next_ = 0;
};

// Finds the context of every action; the template must end in HTML text.
Status Analyze(std::string_view name, std::vector<Node>& nodes, Context& c) {
  // c is updated in place as the nodes are walked, so on return it holds the context after the
  // last node.
  for (Node& n : nodes) {
    switch (n.kind) {
      case Node::kText:
        c = Advance(c, n.text);
        break;
      case Node::kAction:
        // An action where ActionError finds that no value may stand fails with that reason.
        // Otherwise the node keeps the context it writes in, and AfterAction gives the context
        // that follows the written value.
        if (auto err = ActionError(c)) return Error(ParseError(name, n.line, *err));
        n.ctx = c;
        c = AfterAction(c);
        break;
      case Node::kIf: {
        // Both branches start from copies of the same context. An if without else leaves b as it
        // was, so its then branch must end in a context that JoinBranches accepts together with
        // the starting one.
        Context a = c, b = c;
        AVTO_TRY(Analyze(name, n.then, a));
        AVTO_TRY(Analyze(name, n.otherwise, b));
        auto joined = JoinBranches(a, b);
        if (!joined) {
          return Error(
              ParseError(name, n.line,
                         fmt::format("[[if]] branches end in different contexts: {} and {}",
                                     Describe(a), Describe(b))));
        }
        c = *joined;
        break;
      }
    }
  }
  return Ok();
}

}  // namespace

// E.g. ParseError("page", 3, "unclosed action") gives "template: page:3: unclosed action".
std::string ParseError(std::string_view name, int line, std::string_view what) {
  return fmt::format("template: {}:{}: {}", name, line, what);
}

Result<std::vector<Node>> ParseTemplate(std::string_view name, std::string_view text) {
  AVTO_ASSIGN_OR_RETURN(std::vector<Node> nodes, Parser(std::string(name), text).Run());
  Context c;
  AVTO_TRY(Analyze(name, nodes, c));
  // A template that ends inside something other than HTML text fails with the number of its last
  // line, which is the count of newlines plus one.
  if (c.state != State::kText) {
    int lines = 1;
    for (char ch : text) lines += ch == '\n';
    return Error(ParseError(name, lines, "template ends inside " + Describe(c)));
  }
  return nodes;
}

void CollectTplNames(const std::vector<Node>& nodes,
                     std::vector<std::pair<int, std::string>>& out) {
  for (const Node& n : nodes) {
    if (n.kind != Node::kText && n.cmd.func == "tpl" && !n.cmd.args[0].field &&
        n.cmd.args[0].literal.is_string()) {
      out.emplace_back(n.line, n.cmd.args[0].literal.get<std::string>() + ".html");
    }
    CollectTplNames(n.then, out);
    CollectTplNames(n.otherwise, out);
  }
}

}  // namespace avto::http::tmpl
