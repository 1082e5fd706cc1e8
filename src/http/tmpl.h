// HTML templates with contextual escaping.
//
// A template is HTML text with actions between "[[" and "]]":
//
//   [[.Title]]  [[.A.B]]  [[.]]            a value of the data (a JSON object)
//   [[lng "notfound"]]  [[font .Font]]     a function call; arguments are values or literals
//   [[tpl "header" .]]                     another template of the set ("header.html"), whose
//                                          output is inserted as trusted HTML
//   [[if .Install]]..[[else if .X]]..[[else]]..[[end]]
//   [[/* comment */]]  [[- .X -]]          a comment; "-" trims the white space beside it
//
// Functions: `font` (family -> style sheet address at the web-font service), `tpl`, `lng`
// (catalogue key -> text), `not`, `eq`.
//
// Every value is escaped for the place where it stands, found by reading the HTML around the
// action when the set is parsed: HTML text, attribute values (quoted or not), address
// attributes (href, src, ...: unsafe bytes percent-encoded, schemes other than http, https and
// mailto replaced by "#ZgotmplZ"), script (the value as JSON, "<", ">", "&", U+2028 and U+2029
// written as \u escapes, so it can never end the script element; inside a string literal only
// the string's content), style (CSS escapes). An action inside a tag but outside an attribute
// value, or inside an HTML or script comment, is a parse error, as are branches of an "if"
// that end in different places of the HTML.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace avto::http {

// The built-in style sheet of a font family, a file name under "assets/fonts/": "open-sans.css"
// for "Open Sans". The program carries a few families (kFonts); any other name gets the
// default family's sheet, so a page never loads fonts from elsewhere.
inline constexpr std::string_view kFonts[] = {"Open Sans", "Roboto", "PT Sans", "Noto Sans"};
std::string FontSheet(std::string_view family);

// A set of templates parsed together; a template's name is its file name ("index.html").
// Read-only after parsing: Execute may run on many threads at once.
class Templates {
 public:
  // Catalogue lookup behind `lng`: key -> text (the key itself when missing).
  using Translate = std::function<std::string(std::string_view key)>;

  Templates();  // an empty set
  ~Templates();
  Templates(const Templates&);
  Templates& operator=(const Templates&);
  Templates(Templates&&) noexcept;
  Templates& operator=(Templates&&) noexcept;

  // Parses every file (name -> text). Without `lng` a key stands for its own text. The first
  // failure is returned as "template: <name>:<line>: <what>"; a `tpl` call with a literal name
  // of a template that is not in the set is a failure too.
  static Result<Templates> Parse(const std::map<std::string, std::string>& files,
                                 Translate lng = {});

  // Runs the template `name` with `data` (usually an object). A missing field, a missing
  // template or too deep `tpl` nesting is returned as "template: <name>: <what>".
  Result<std::string> Execute(std::string_view name, const nlohmann::json& data) const;

  bool Has(std::string_view name) const;

 private:
  struct Set;
  std::shared_ptr<const Set> set_;
};

}  // namespace avto::http
