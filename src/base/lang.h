// The message catalogue: key -> Russian text. The application builds one at start-up from the
// core's and the modules' texts and hands it to what answers requests and writes logs; it only
// grows. A missing key is shown as the key itself.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/result.h"

namespace avto::base::lang {

class Catalogue {
 public:
  // Parses a YAML mapping of keys to texts and adds it with Load.
  Status LoadYaml(std::string_view yaml);

  // Adds every pair; a key that is already present stops with
  // "Lang resourse \"<key>\" has already been added" (pairs added before it stay).
  Status Load(const std::map<std::string, std::string>& texts);

  // Sets one text, replacing an existing one (used for the application title).
  void Set(std::string_view key, std::string_view text);

  // The text of a key, or the key itself.
  std::string Text(std::string_view key) const;

  // True when the catalogue has the key.
  bool Has(std::string_view key) const;

  // The text of a key with printf-style "%s" / "%v" / "%d" placeholders filled in order.
  template <class... Args>
  std::string Format(std::string_view key, const Args&... args) const {
    return Sprintf(Text(key), {fmt::format("{}", args)...});
  }

  // The failure in words: a plain one as it is, a keyed one as its catalogue text with the
  // arguments (rendered the same way) in place of the placeholders.
  std::string Render(const Error& err) const;

  // Fills printf-style placeholders in order; a missing argument shows "%!s(MISSING)".
  static std::string Sprintf(std::string_view format, const std::vector<std::string>& args);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> texts_;  // guarded by mu_
};

namespace detail {
inline Error Arg(const Error& e) {
  return e;
}
template <class T>
Error Arg(const T& v) {
  return Error(fmt::format("{}", v));
}
}  // namespace detail

// The code of the catalogue failures of `key` (the one table of them, in lang.cpp); kFailed
// for a key the table does not name.
ErrorCode KeyCode(std::string_view key);

// A failure worded by the catalogue text of `key` with the arguments in its placeholders;
// an argument that is itself a failure is worded in turn. Its code is the key's (KeyCode).
template <class... Args>
avto::Error Err(std::string_view key, const Args&... args) {
  return avto::Error::Keyed(std::string(key), {detail::Arg(args)...}, KeyCode(key));
}

// The types a call may take a request member in, as binding failures name them.
enum class JsonType { kString, kInt, kBool, kStrings, kObject, kList };

// A binding failure (kBinding): the body of a request, or a member of it, is not what the call
// takes, worded by `ebind` with `why` in it. A failure that already is one is given back as
// it is, so that a caller may wrap whatever a member reader returned.
avto::Error Binding(const avto::Error& why);
// The body of a request that is no JSON text (`why`: the parser's failure, quoted as it is),
// or no JSON object.
avto::Error NotJson(const avto::Error& why);
avto::Error NotObject();
// A member of the wrong type: `field` holds a value of the JSON type named `got` (the JSON
// library's type_name(): "number", "string", "array", ...) where the call takes `want`.
avto::Error WrongType(std::string_view field, std::string_view got, JsonType want);

}  // namespace avto::base::lang
