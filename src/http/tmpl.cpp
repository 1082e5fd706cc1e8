#include "http/tmpl.h"

#include <cctype>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_parse.h"

namespace avto::http {

namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Contexts: where in the HTML a piece of template text ends, and so where an action writes.

enum class State {
  kText,         // HTML text between tags
  kRcdata,       // inside <title> or <textarea>: text up to the end tag
  kTag,          // inside a tag, between attributes
  kAttrName,     // inside an attribute name
  kAfterName,    // after an attribute name, before "=" or the next attribute
  kBeforeValue,  // after "=", before the value
  kAttr,         // inside an attribute value
  kScript,       // inside <script>
  kStyle,        // inside <style>
  kComment,      // inside <!-- -->
};
enum class Delim { kNone, kDouble, kSingle, kSpace };
enum class AttrKind { kPlain, kUrl, kScript, kStyle };
// Where in an address value: nothing yet; text that may still become a scheme; after the
// scheme or a "/" (path); after "?" or "#".
enum class UrlPart { kStart, kScheme, kPath, kQuery };
enum class Js { kCode, kDouble, kSingle, kBacktick, kLineComment, kBlockComment };

struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  AttrKind attr = AttrKind::kPlain;
  UrlPart url = UrlPart::kStart;
  Js js = Js::kCode;
  // kTag: the raw-text element the tag opens ("script", "style", "title", "textarea"), or "";
  // kScript, kStyle, kRcdata: the element whose end tag ends the state.
  std::string element;
  std::string attrName;  // kAttrName, kAfterName

  bool operator==(const Context&) const = default;
};

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool IsAlpha(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}
bool IsAlnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

std::string Describe(const Context& c) {
  switch (c.state) {
    case State::kText:
      return "HTML text";
    case State::kRcdata:
      return "<" + c.element + "> text";
    case State::kTag:
      return "an HTML tag";
    case State::kAttrName:
      return "an attribute name";
    case State::kAfterName:
      return "an HTML tag after an attribute name";
    case State::kBeforeValue:
      return "an HTML tag before an attribute value";
    case State::kAttr:
      return "an attribute value";
    case State::kScript:
      return "a <script> element";
    case State::kStyle:
      return "a <style> element";
    case State::kComment:
      return "an HTML comment";
  }
  return "?";
}

AttrKind KindOf(std::string_view name) {
  std::string n = Lower(name);
  if (n.rfind("data-", 0) == 0) n.erase(0, 5);
  if (n.rfind("on", 0) == 0) return AttrKind::kScript;
  if (n == "style") return AttrKind::kStyle;
  static const char* const kUrlNames[] = {
      "href",     "src",    "action",   "formaction", "poster",    "cite",    "background",
      "longdesc", "usemap", "codebase", "manifest",   "icon",      "profile", "classid",
      "archive",  "xmlns",  "srcset",   "data",       "xlink:href"};
  for (const char* u : kUrlNames) {
    if (n == u) return AttrKind::kUrl;
  }
  if (n.find("src") != std::string::npos || n.find("uri") != std::string::npos ||
      n.find("url") != std::string::npos) {
    return AttrKind::kUrl;
  }
  return AttrKind::kPlain;
}

// Position of the end tag "</element" (any case, followed by a blank, "/" or ">") from `from`.
size_t FindEndTag(std::string_view s, size_t from, std::string_view element) {
  for (size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 1)) {
    size_t end = i + 2 + element.size();
    if (end > s.size()) return std::string_view::npos;
    if (Lower(s.substr(i + 2, element.size())) != element) continue;
    if (end == s.size() || IsSpace(s[end]) || s[end] == '/' || s[end] == '>') return i;
  }
  return std::string_view::npos;
}

bool EndTagAt(std::string_view s, size_t i, std::string_view element) {
  return FindEndTag(s.substr(0, std::min(s.size(), i + 3 + element.size())), i, element) == i;
}

// Consumes one step (one or two characters) of script text.
void StepJs(Js& js, std::string_view s, size_t& i) {
  char ch = s[i];
  char next = i + 1 < s.size() ? s[i + 1] : '\0';
  switch (js) {
    case Js::kCode:
      if (ch == '/' && (next == '/' || next == '*')) {
        js = next == '/' ? Js::kLineComment : Js::kBlockComment;
        i += 2;
        return;
      }
      if (ch == '"') js = Js::kDouble;
      if (ch == '\'') js = Js::kSingle;
      if (ch == '`') js = Js::kBacktick;
      break;
    case Js::kDouble:
    case Js::kSingle:
    case Js::kBacktick:
      if (ch == '\\') {
        i += next ? 2 : 1;
        return;
      }
      if ((js == Js::kDouble && ch == '"') || (js == Js::kSingle && ch == '\'') ||
          (js == Js::kBacktick && ch == '`') || (js != Js::kBacktick && ch == '\n')) {
        js = Js::kCode;
      }
      break;
    case Js::kLineComment:
      if (ch == '\n') js = Js::kCode;
      break;
    case Js::kBlockComment:
      if (ch == '*' && next == '/') {
        js = Js::kCode;
        i += 2;
        return;
      }
      break;
  }
  ++i;
}

UrlPart StepUrl(UrlPart part, char ch) {
  if (part == UrlPart::kQuery) return part;
  if (ch == '?' || ch == '#') return UrlPart::kQuery;
  if (ch == ':' || ch == '/') return UrlPart::kPath;
  if (part == UrlPart::kStart && IsSpace(ch)) return part;
  return part == UrlPart::kPath ? part : UrlPart::kScheme;
}

void LeaveAttr(Context& c) {
  c.state = State::kTag;
  c.delim = Delim::kNone;
  c.attr = AttrKind::kPlain;
  c.url = UrlPart::kStart;
  c.js = Js::kCode;
  c.attrName.clear();
}

void EnterValue(Context& c, Delim delim) {
  c.state = State::kAttr;
  c.delim = delim;
  c.attr = KindOf(c.attrName);
  c.url = UrlPart::kStart;
  c.js = Js::kCode;
  c.attrName.clear();
}

// The state after the ">" that closes a tag.
void CloseTag(Context& c) {
  const std::string el = c.element;
  c = Context{};
  if (el == "script") {
    c.state = State::kScript;
  } else if (el == "style") {
    c.state = State::kStyle;
  } else if (el == "title" || el == "textarea") {
    c.state = State::kRcdata;
  } else {
    return;
  }
  c.element = el;
}

// The context at the end of `s` read from `c`.
Context Advance(Context c, std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    switch (c.state) {
      case State::kText: {
        size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) return c;
        i = lt + 1;
        if (s.substr(lt, 4) == "<!--") {
          c.state = State::kComment;
          i = lt + 4;
          break;
        }
        bool closing = i < n && s[i] == '/';
        size_t j = closing ? i + 1 : i;
        if (j < n && IsAlpha(s[j])) {
          size_t k = j;
          while (k < n && (IsAlnum(s[k]) || s[k] == '-' || s[k] == ':')) ++k;
          std::string name = Lower(s.substr(j, k - j));
          c = Context{};
          c.state = State::kTag;
          if (!closing &&
              (name == "script" || name == "style" || name == "title" || name == "textarea")) {
            c.element = name;
          }
          i = k;
        }
        break;
      }
      case State::kRcdata:
      case State::kStyle: {
        size_t end = FindEndTag(s, i, c.element);
        if (end == std::string_view::npos) return c;
        c = Context{};
        i = end;
        break;
      }
      case State::kScript:
        if (s[i] == '<' && EndTagAt(s, i, "script")) {
          c = Context{};
          break;
        }
        StepJs(c.js, s, i);
        break;
      case State::kTag:
        if (s[i] == '>') {
          CloseTag(c);
          ++i;
        } else if (IsSpace(s[i]) || s[i] == '/') {
          ++i;
        } else {
          c.state = State::kAttrName;
          c.attrName.clear();
        }
        break;
      case State::kAttrName:
        while (i < n && !IsSpace(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') {
          c.attrName += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
          ++i;
        }
        if (i == n) return c;
        if (s[i] == '=') {
          c.state = State::kBeforeValue;
          ++i;
        } else if (IsSpace(s[i])) {
          c.state = State::kAfterName;
          ++i;
        } else {
          c.state = State::kTag;
          c.attrName.clear();
        }
        break;
      case State::kAfterName:
        if (IsSpace(s[i])) {
          ++i;
        } else if (s[i] == '=') {
          c.state = State::kBeforeValue;
          ++i;
        } else {
          c.state = State::kTag;
          c.attrName.clear();
        }
        break;
      case State::kBeforeValue:
        if (IsSpace(s[i])) {
          ++i;
        } else if (s[i] == '"' || s[i] == '\'') {
          EnterValue(c, s[i] == '"' ? Delim::kDouble : Delim::kSingle);
          ++i;
        } else if (s[i] == '>') {
          LeaveAttr(c);
        } else {
          EnterValue(c, Delim::kSpace);
        }
        break;
      case State::kAttr: {
        char ch = s[i];
        bool ends = c.delim == Delim::kSpace ? (IsSpace(ch) || ch == '>')
                                             : ch == (c.delim == Delim::kDouble ? '"' : '\'');
        if (ends) {
          bool quoted = c.delim != Delim::kSpace;
          LeaveAttr(c);
          if (quoted) ++i;  // an unquoted value leaves its blank or ">" to the tag
          break;
        }
        if (c.attr == AttrKind::kScript) {
          StepJs(c.js, s, i);
        } else {
          if (c.attr == AttrKind::kUrl) c.url = StepUrl(c.url, ch);
          ++i;
        }
        break;
      }
      case State::kComment: {
        size_t end = s.find("-->", i);
        if (end == std::string_view::npos) return c;
        c = Context{};
        i = end + 3;
        break;
      }
    }
  }
  return c;
}

// Why no value may be written in context `c`, or nothing when one may.
std::optional<std::string> ActionError(const Context& c) {
  switch (c.state) {
    case State::kTag:
    case State::kAttrName:
    case State::kAfterName:
      return "action in " + Describe(c) + " outside an attribute value";
    case State::kComment:
      return std::string("action in an HTML comment");
    case State::kScript:
    case State::kAttr:
      if ((c.state == State::kScript || c.attr == AttrKind::kScript) &&
          (c.js == Js::kLineComment || c.js == Js::kBlockComment)) {
        return std::string("action in a script comment");
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The context after an action that wrote a value in `c`.
Context AfterAction(Context c) {
  if (c.state == State::kBeforeValue) EnterValue(c, Delim::kSpace);
  if (c.state == State::kAttr && c.attr == AttrKind::kUrl && c.url == UrlPart::kStart) {
    c.url = UrlPart::kScheme;
  }
  return c;
}

// The context after an "if" whose branches end in `a` and `b`.
std::optional<Context> Join(const Context& a, const Context& b) {
  if (a == b) return a;
  auto tagLike = [](State s) {
    return s == State::kTag || s == State::kAttrName || s == State::kAfterName;
  };
  // <input [[if .X]]checked[[end]]>: both branches are between attributes.
  if (tagLike(a.state) && tagLike(b.state) && a.element == b.element) {
    Context c;
    c.state = State::kTag;
    c.element = a.element;
    return c;
  }
  // Different parts of one address: escape what follows as strictly as either needs.
  Context ua = a, ub = b;
  ua.url = ub.url = UrlPart::kStart;
  if (a.state == State::kAttr && a.attr == AttrKind::kUrl && ua == ub) {
    Context c = a;
    c.url =
        (a.url == UrlPart::kQuery || b.url == UrlPart::kQuery) ? UrlPart::kQuery : UrlPart::kScheme;
    return c;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Escapers.

void AppendHex(std::string& out, unsigned char b) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

std::string EscapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// An unquoted attribute value ends at any blank or ">", so everything but letters and digits
// is written as a character reference. An empty value would let the next attribute become this
// one's value.
std::string EscapeUnquoted(std::string_view s) {
  if (s.empty()) return "ZgotmplZ";
  std::string out;
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (IsAlnum(ch) || b >= 0x80) {
      out += ch;
    } else {
      out += fmt::format("&#{};", static_cast<unsigned>(b));
    }
  }
  return out;
}

bool AllowedScheme(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.substr(0, colon).find('/') != std::string_view::npos) {
    return true;
  }
  std::string scheme = Lower(s.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Percent-encodes the bytes that may not stand in an address. `keepReserved` keeps the
// delimiters of addresses (a value that is itself an address or a path); otherwise only the
// unreserved characters stay (a value inside a query). Quotes and parentheses are always
// encoded so the result also fits single-quoted attributes and CSS url(...).
std::string EscapeUrl(std::string_view s, bool keepReserved, bool encodeColon) {
  std::string out;
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    bool keep = IsAlnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
    if (!keep && keepReserved) {
      switch (ch) {
        case '!':
        case '#':
        case '$':
        case '&':
        case '*':
        case '+':
        case ',':
        case '/':
        case ';':
        case '=':
        case '?':
        case '@':
        case '[':
        case ']':
        case '%':
          keep = true;
          break;
        case ':':
          keep = !encodeColon;
          break;
        default:
          break;
      }
    }
    if (keep) {
      out += ch;
    } else {
      AppendHex(out, b);
    }
  }
  return out;
}

std::string UrlValue(UrlPart part, std::string_view s) {
  switch (part) {
    case UrlPart::kStart:
      if (!AllowedScheme(s)) return "#ZgotmplZ";
      return EscapeUrl(s, true, false);
    case UrlPart::kScheme:
      return EscapeUrl(s, true, true);
    case UrlPart::kPath:
      return EscapeUrl(s, true, false);
    case UrlPart::kQuery:
      return EscapeUrl(s, false, false);
  }
  return {};
}

// Replaces the characters that could end a script element, an HTML attribute or a string
// literal of another quote kind, or a line (U+2028, U+2029), by \u escapes. Applied to JSON
// text, where such characters only occur inside strings.
std::string EscapeJsText(std::string_view s, bool dollar) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    switch (ch) {
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      case '\'':
        out += "\\u0027";
        continue;
      case '`':
        out += "\\u0060";
        continue;
      case '$':
        if (dollar) {
          out += "\\u0024";
          continue;
        }
        break;
      case '\xE2':
        if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          continue;
        }
        break;
      default:
        break;
    }
    out += ch;
  }
  return out;
}

std::string Dump(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A value in script code: a JSON literal with blanks around it, so it never joins the tokens
// beside it ("a-[[.N]]" with -1 stays a subtraction).
std::string JsValue(const json& v) {
  return " " + EscapeJsText(Dump(v), false) + " ";
}

// The content of a string literal (the quotes are the template's).
std::string JsStringContent(std::string_view s) {
  std::string d = Dump(json(std::string(s)));
  return EscapeJsText(std::string_view(d).substr(1, d.size() - 2), true);
}

// CSS escapes keep a value inside whatever CSS token it stands in.
std::string EscapeCss(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (IsAlnum(ch) || ch == ' ' || b >= 0x80) {
      out += ch;
    } else {
      out += fmt::format("\\{:x} ", static_cast<unsigned>(b));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Templates as trees.

struct Operand {
  bool field = false;
  std::vector<std::string> path;  // field: ".A.B" -> {"A", "B"}; "." -> {}
  json literal;
};

struct Command {
  std::string func;  // empty: the single operand is the value
  std::vector<Operand> args;
};

struct Node {
  enum Kind { kText, kAction, kIf } kind = kText;
  int line = 0;
  std::string text;  // kText
  Command cmd;       // kAction: what is written; kIf: the condition
  Context ctx;       // kAction: where it is written
  std::vector<Node> then, otherwise;
};

// A value with the mark of trusted HTML (the output of `tpl`).
struct Value {
  json v;
  bool html = false;
};

struct FuncInfo {
  const char* name;
  size_t arity;
};
constexpr FuncInfo kFuncs[] = {{"font", 1}, {"tpl", 2}, {"lng", 1}, {"not", 1}, {"eq", 2}};

// One lexed piece of a template: text or the inside of an action.
struct Item {
  bool action = false;
  int line = 0;
  std::string text;
};

std::string ParseError(std::string_view name, int line, std::string_view what) {
  return fmt::format("template: {}:{}: {}", name, line, what);
}

class Parser {
 public:
  Parser(std::string name, std::string_view src) : name_(std::move(name)), src_(src) {}

  Result<std::vector<Node>> Run() {
    AVTO_TRY(Lex());
    std::vector<Node> nodes;
    Stop stop;
    AVTO_TRY(ParseList(nodes, stop));
    if (stop.kind != Stop::kEof) {
      return Error(ParseError(name_, stop.line, "unexpected [[" + stop.word + "]]"));
    }
    return nodes;
  }

 private:
  struct Stop {
    enum Kind { kEof, kEnd, kElse, kElseIf } kind = kEof;
    int line = 0;
    std::string word;
    Command cond;  // kElseIf
  };

  Status Fail(int line, std::string_view what) const {
    return Error(ParseError(name_, line, what));
  }

  static size_t TrimRight(std::string& s) {
    size_t end = s.size();
    while (end > 0 && IsSpace(s[end - 1])) --end;
    s.resize(end);
    return end;
  }

  // Splits the source into text and action items; handles "[[-" and "-]]".
  Status Lex() {
    size_t pos = 0;
    int line = 1;
    bool trimNext = false;
    while (pos <= src_.size()) {
      size_t open = src_.find("[[", pos);
      std::string text(src_.substr(pos, open == std::string_view::npos ? open : open - pos));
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
      if (body + 1 < src_.size() && src_[body] == '-' && IsSpace(src_[body + 1])) {
        TrimRight(text);
        body += 2;
      }
      if (!text.empty()) items_.push_back({false, line, text});
      // Find the closing "]]" outside string literals.
      size_t k = body;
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
      if (k >= src_.size()) return Fail(line, "unclosed action");
      std::string inner(src_.substr(body, k - body));
      trimNext = false;
      if (inner.size() >= 2 && inner.back() == '-' && IsSpace(inner[inner.size() - 2])) {
        inner.pop_back();
        trimNext = true;
      }
      items_.push_back({true, line, inner});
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
    return Error(ParseError(name_, line, "bad operand \"" + w + "\""));
  }

  Result<Command> ParseCommand(const std::vector<std::string>& words, size_t from, int line) const {
    Command cmd;
    if (from >= words.size()) return Error(ParseError(name_, line, "missing value"));
    const std::string& head = words[from];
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
      if (words.empty()) return Fail(it.line, "missing value for command");
      const std::string& w = words[0];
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
    stop.kind = Stop::kEof;
    return Ok();
  }

  // Parses the branches of an "if" up to and including its [[end]].
  Status ParseIf(Command cond, int line, Node& n) {
    n.kind = Node::kIf;
    n.line = line;
    n.cmd = std::move(cond);
    Stop stop;
    AVTO_TRY(ParseList(n.then, stop));
    if (stop.kind == Stop::kElse) {
      AVTO_TRY(ParseList(n.otherwise, stop));
      if (stop.kind == Stop::kElse || stop.kind == Stop::kElseIf) {
        return Fail(stop.line, "[[" + stop.word + "]] after [[else]]");
      }
    } else if (stop.kind == Stop::kElseIf) {
      // [[else if X]] ... [[end]] is [[else]][[if X]] ... [[end]][[end]] with one end.
      Node inner;
      AVTO_TRY(ParseIf(std::move(stop.cond), stop.line, inner));
      n.otherwise.push_back(std::move(inner));
      return Ok();
    }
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
  for (Node& n : nodes) {
    switch (n.kind) {
      case Node::kText:
        c = Advance(c, n.text);
        break;
      case Node::kAction:
        if (auto err = ActionError(c)) return Error(ParseError(name, n.line, *err));
        n.ctx = c;
        c = AfterAction(c);
        break;
      case Node::kIf: {
        Context a = c, b = c;
        AVTO_TRY(Analyze(name, n.then, a));
        AVTO_TRY(Analyze(name, n.otherwise, b));
        auto joined = Join(a, b);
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

std::string ToText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return Dump(v);
}

bool Truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_number()) return v.get<int64_t>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The text written for `val` in context `c`.
std::string Escape(const Context& c, const Value& val) {
  std::string s = ToText(val.v);
  switch (c.state) {
    case State::kText:
      return val.html ? s : EscapeHtml(s);
    case State::kScript:
      return c.js == Js::kCode ? JsValue(val.html ? json(s) : val.v) : JsStringContent(s);
    case State::kStyle:
      return EscapeCss(s);
    case State::kBeforeValue:
    case State::kAttr: {
      std::string inner;
      AttrKind kind = c.state == State::kAttr ? c.attr : KindOf(c.attrName);
      switch (kind) {
        case AttrKind::kPlain:
          inner = s;
          break;
        case AttrKind::kUrl:
          inner = UrlValue(c.url, s);
          break;
        case AttrKind::kStyle:
          inner = EscapeCss(s);
          break;
        case AttrKind::kScript:
          inner = c.js == Js::kCode ? JsValue(val.html ? json(s) : val.v) : JsStringContent(s);
          break;
      }
      bool quoted = c.state == State::kAttr && c.delim != Delim::kSpace;
      return quoted ? EscapeHtml(inner) : EscapeUnquoted(inner);
    }
    default:  // kRcdata; the other states are refused when parsing
      return EscapeHtml(s);
  }
}

constexpr int kMaxDepth = 16;

}  // namespace

std::string FontSheet(std::string_view family) {
  std::string_view known = kFonts[0];
  for (std::string_view f : kFonts) {
    if (f == family) known = f;
  }
  std::string sheet;
  for (char ch : known) {
    sheet += ch == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return sheet + ".css";
}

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
    const json* cur = &dot;
    std::string walked;
    for (const std::string& key : op.path) {
      walked += "." + key;
      if (!cur->is_object() || !cur->contains(key)) {
        return Error(
            fmt::format("template: {}:{}: no field \"{}\" in the data", name, n.line, walked));
      }
      cur = &(*cur)[key];
    }
    args.push_back(*cur);
  }
  const std::string& f = n.cmd.func;
  if (f.empty()) return Value{args[0]};
  if (f == "font") return Value{FontSheet(ToText(args[0]))};
  if (f == "lng") {
    std::string key = ToText(args[0]);
    return Value{lng ? lng(key) : key};
  }
  if (f == "not") return Value{!Truthy(args[0])};
  if (f == "eq") return Value{args[0] == args[1]};
  // tpl
  if (depth >= kMaxDepth) {
    return Error(
        fmt::format("template: {}:{}: tpl nested deeper than {}", name, n.line, kMaxDepth));
  }
  AVTO_ASSIGN_OR_RETURN(std::string html, Execute(ToText(args[0]) + ".html", args[1], depth + 1));
  return Value{std::move(html), true};
}

Status Templates::Set::Run(std::string_view name, const std::vector<Node>& nodes, const json& dot,
                           std::string& out, int depth) const {
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::kText:
        out += n.text;
        break;
      case Node::kAction: {
        AVTO_ASSIGN_OR_RETURN(Value v, Eval(name, n, dot, depth));
        out += Escape(n.ctx, v);
        break;
      }
      case Node::kIf: {
        AVTO_ASSIGN_OR_RETURN(Value v, Eval(name, n, dot, depth));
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
  std::string out;
  AVTO_TRY(Run(name, it->second, data, out, depth));
  return out;
}

Templates::Templates() : set_(std::make_shared<Set>()) {}
Templates::~Templates() = default;
Templates::Templates(const Templates&) = default;
Templates& Templates::operator=(const Templates&) = default;
Templates::Templates(Templates&&) noexcept = default;
Templates& Templates::operator=(Templates&&) noexcept = default;

Result<Templates> Templates::Parse(const std::map<std::string, std::string>& files, Translate lng) {
  auto set = std::make_shared<Set>();
  set->lng = std::move(lng);
  for (const auto& [name, text] : files) {
    AVTO_ASSIGN_OR_RETURN(std::vector<Node> nodes, Parser(name, text).Run());
    Context c;
    AVTO_TRY(Analyze(name, nodes, c));
    if (c.state != State::kText) {
      int lines = 1;
      for (char ch : text) lines += ch == '\n';
      return Error(ParseError(name, lines, "template ends inside " + Describe(c)));
    }
    set->templates.emplace(name, std::move(nodes));
  }
  for (const auto& [name, nodes] : set->templates) {
    std::vector<std::pair<int, std::string>> used;
    CollectTplNames(nodes, used);
    for (const auto& [line, target] : used) {
      if (!set->templates.contains(target)) {
        return Error(ParseError(name, line, "no such template \"" + target + "\""));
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
