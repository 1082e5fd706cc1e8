/*
 * Reads HTML template text character by character to know where a piece of it ends, so the parser
 * can choose how each value written there must be escaped. Advance is a state machine over Context
 * covering text, tags, attribute names and values, raw-text elements and comments, with StepJs
 * following strings and comments of script code and StepUrl following the part of an address. The
 * parser checks each action's position with ActionError, moves on with AfterAction and merges the
 * ends of if branches with JoinBranches. Every function takes and returns Context by value and
 * keeps no state of its own.
 */
#include "http/tmpl_context.h"

#include <algorithm>

#include "core/text.h"

namespace avto::http::tmpl {
namespace {

// Position of the end tag "</element" (any case, followed by a blank, "/" or ">") from `from`.
size_t FindEndTag(std::string_view s, size_t from, std::string_view element) {
  // element is compared with the lowered text, so it must be given in lower case: "</SCRIPT>" and
  // "</script >" match "script", "</scripts>" does not, and "</script" at the very end of s is
  // accepted.
  for (size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 1)) {
    size_t end = i + 2 + element.size();
    // Once "</" stands too close to the end for the name, no later "</" can fit either.
    if (end > s.size()) return std::string_view::npos;
    if (text::Lower(s.substr(i + 2, element.size())) != element) continue;
    if (end == s.size() || IsSpace(s[end]) || s[end] == '/' || s[end] == '>') return i;
  }
  return std::string_view::npos;
}

bool EndTagAt(std::string_view s, size_t i, std::string_view element) {
  // Cuts s just after the name plus one more character, so only an end tag that begins exactly at
  // i is found: for "script" at i = 10 the search sees up to index 18, where the blank, "/" or ">"
  // must stand.
  return FindEndTag(s.substr(0, std::min(s.size(), i + 3 + element.size())), i, element) == i;
}

// Consumes one step (one or two characters) of script text.
void StepJs(Js& js, std::string_view s, size_t& i) {
  char ch = s[i];
  char next = i + 1 < s.size() ? s[i + 1] : '\0';
  switch (js) {
    case Js::kCode:
      // A "/" in code starts a comment only before "/" or "*", and both characters are consumed.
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
      // A backslash skips the escaped character, so an escaped quote stays inside the string; at
      // the end of s only the backslash is consumed.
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
  // The element is copied before the reset because Context{} clears it; every other tag, and every
  // end tag, returns to HTML text.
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

}  // namespace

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
  std::string n = text::Lower(name);
  // The prefix is stripped first, so "data-href" is an address and "data-onload" script; any name
  // beginning with "on" counts as script.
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

Context Advance(Context c, std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    switch (c.state) {
      case State::kText: {
        // Text without "<" leaves the context as it is, and a "<" not followed by a letter, as in
        // "a < b", stays text.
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
        // Only a letter after "<" or "</" opens a tag; the name runs over letters, digits, "-" and
        // ":", and only opening tags of the four raw-text elements keep it for CloseTag.
        if (j < n && IsAlpha(s[j])) {
          size_t k = j;
          while (k < n && (IsAlnum(s[k]) || s[k] == '-' || s[k] == ':')) ++k;
          std::string name = text::Lower(s.substr(j, k - j));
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
        // Raw text runs to its end tag, and the state resets at the "</" itself, so HTML text then
        // reads the end tag as an ordinary closing tag.
        size_t end = FindEndTag(s, i, c.element);
        if (end == std::string_view::npos) return c;
        c = Context{};
        i = end;
        break;
      }
      case State::kScript:
        // The end tag is looked for before each script step, so "</script>" ends the element even
        // inside a string or comment; i stays on the "<" for HTML text to read the tag.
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
          // The character that starts an attribute name is not consumed here; the name state reads
          // it.
          c.state = State::kAttrName;
          c.attrName.clear();
        }
        break;
      case State::kAttrName:
        while (i < n && !IsSpace(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') {
          c.attrName += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
          ++i;
        }
        // When s ends inside a name, the partial name is kept so the next piece of text continues
        // it.
        if (i == n) return c;
        if (s[i] == '=') {
          c.state = State::kBeforeValue;
          ++i;
        } else if (IsSpace(s[i])) {
          c.state = State::kAfterName;
          ++i;
        } else {
          // A ">" or "/" is left unread for the tag state, so a ">" closes the tag there.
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
          // Any other character after a name begins the next attribute: the previous one, like
          // "checked", had no value.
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
          // A ">" right after "=" gives an empty value, and the tag state then closes the tag on
          // that ">".
          LeaveAttr(c);
        } else {
          // Any other character begins an unquoted value and is read again as its first character.
          EnterValue(c, Delim::kSpace);
        }
        break;
      case State::kAttr: {
        char ch = s[i];
        // The end is tested before any script step, so a matching quote ends the attribute even
        // inside a script string.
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
        // An unclosed comment keeps the rest of s inside it.
        if (end == std::string_view::npos) return c;
        c = Context{};
        i = end + 3;
        break;
      }
    }
  }
  return c;
}

std::optional<std::string> ActionError(const Context& c) {
  // A place right after "=" is allowed, since AfterAction makes it an unquoted value; script
  // comments are refused both in script elements and in on... attributes.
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

Context AfterAction(Context c) {
  // A value written straight after "=" starts an unquoted value, so text that follows belongs to
  // that value.
  if (c.state == State::kBeforeValue) EnterValue(c, Delim::kSpace);
  // Later values then count as a possible scheme, whose ":" Escape percent-encodes: in
  // href="[[.A]][[.B]]" a ":" from B is encoded, so the two values cannot join into a scheme.
  if (c.state == State::kAttr && c.attr == AttrKind::kUrl && c.url == UrlPart::kStart) {
    c.url = UrlPart::kScheme;
  }
  return c;
}

std::optional<Context> JoinBranches(const Context& a, const Context& b) {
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
  // Compared without their address parts, the two must be the same address attribute value; the
  // stricter part is then kept, query if either branch is in the query, else scheme: joining
  // "/a?b=" and "/c" gives query.
  ua.url = ub.url = UrlPart::kStart;
  if (a.state == State::kAttr && a.attr == AttrKind::kUrl && ua == ub) {
    Context c = a;
    c.url =
        (a.url == UrlPart::kQuery || b.url == UrlPart::kQuery) ? UrlPart::kQuery : UrlPart::kScheme;
    return c;
  }
  return std::nullopt;
}

}  // namespace avto::http::tmpl
