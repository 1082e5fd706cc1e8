#include "http/tmpl_escape.h"

#include <string_view>

#include <fmt/format.h>

#include "core/text.h"

namespace avto::http::tmpl {
namespace {

using json = nlohmann::json;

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
  std::string scheme = text::Lower(s.substr(0, colon));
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

}  // namespace

std::string ToText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return Dump(v);
}

std::string Escape(const Context& c, const json& v, bool html) {
  std::string s = ToText(v);
  switch (c.state) {
    case State::kText:
      return html ? s : EscapeHtml(s);
    case State::kScript:
      return c.js == Js::kCode ? JsValue(html ? json(s) : v) : JsStringContent(s);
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
          inner = c.js == Js::kCode ? JsValue(html ? json(s) : v) : JsStringContent(s);
          break;
      }
      bool quoted = c.state == State::kAttr && c.delim != Delim::kSpace;
      return quoted ? EscapeHtml(inner) : EscapeUnquoted(inner);
    }
    default:  // kRcdata; the other states are refused when parsing
      return EscapeHtml(s);
  }
}

}  // namespace avto::http::tmpl
