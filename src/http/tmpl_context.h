// Contexts of the HTML templates (private to http/tmpl*.cpp): where in the HTML a piece of
// template text ends, and so how a value written there must be escaped.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace avto::http::tmpl {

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

// HTML's blanks (space, \t, \n, \r, \f), and ASCII letters and digits.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
inline bool IsAlpha(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}
inline bool IsAlnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// A context in words, for parse errors ("HTML text", "an attribute value").
std::string Describe(const Context& c);

// What the value of an attribute of this name holds (the name in any letter case; a "data-"
// prefix is passed over): script for "on..." handlers, style, an address (href, src, and
// names with "src", "uri" or "url" in them), or plain text.
AttrKind KindOf(std::string_view name);

// The context at the end of `s` read from `c`.
Context Advance(Context c, std::string_view s);

// Why no value may be written in context `c` (inside a tag but outside an attribute value,
// in an HTML or script comment), or nothing when one may.
std::optional<std::string> ActionError(const Context& c);

// The context after an action that wrote a value in `c`.
Context AfterAction(Context c);

// The context after an "if" whose branches end in `a` and `b`: the same context, between the
// attributes of one tag, or different parts of one address (escaped from then on as strictly
// as either needs); nothing for any other pair.
std::optional<Context> JoinBranches(const Context& a, const Context& b);

}  // namespace avto::http::tmpl
