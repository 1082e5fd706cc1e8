// Error values that travel from where a failure happens up to the caller that answers it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace avto {

// What kind of failure an Error is: what the one who asked can do about it. The code, not
// the wording, is what callers and the client go by; the HTTP layer maps each code to the
// status and the member "code" of its answer (http/api.h, AnswerOf).
enum class ErrorCode : unsigned char {
  kFailed,       // cannot be done as asked (a value, a rule of the data); the default
  kBinding,      // the body, or a member of it, is not what the call takes
  kRequest,      // names a table, field, form or task that is not there or not open to the call
  kSession,      // no valid session: sign in again
  kAccess,       // the user's rights do not allow it
  kRefused,      // the host and client check or the cross-site check refused the request
  kNotFound,     // the row, file, workspace or page is not there
  kBlocked,      // the workspace is blocked by a copy, an export or an import: ask again later
  kConflict,     // clashes with what is stored (a login in use, a row still linked)
  kLimit,        // beyond a limit of the service (a file, an archive, sign-ups a day)
  kTooLarge,     // the request body is larger than the server takes
  kMalformed,    // the request itself cannot be read (its framing)
  kMethod,       // the path takes no request of this method
  kUnavailable,  // the server cannot serve it now (out of descriptors, of space)
  kInternal,     // a fault of the server
};

// A failure. Either a plain text (a system call's failure, a message of a library), or a
// catalogue key with its arguments, worded in the user's language only where the failure is
// answered or logged (the catalogue is a service of the application, not of the code that
// fails). Every failure has a code: kFailed unless its maker says otherwise (a catalogue
// failure made by base::lang::Err gets the code of its key).
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorCode code = ErrorCode::kFailed)
      : text_(std::move(text)), code_(code) {}

  // A failure worded by the catalogue text of `key`, its placeholders filled with `args`
  // (each an error of its own, so that a failure can quote another one).
  static Error Keyed(std::string key, std::vector<Error> args = {},
                     ErrorCode code = ErrorCode::kFailed) {
    Error e(std::move(key), code);
    e.keyed_ = true;
    e.args_ = std::move(args);
    return e;
  }

  bool IsKeyed() const { return keyed_; }
  // The catalogue key of a keyed failure; empty for a plain one.
  std::string_view Key() const { return keyed_ ? std::string_view(text_) : std::string_view(); }
  const std::vector<Error>& Args() const { return args_; }
  ErrorCode Code() const { return code_; }

  // The failure without a catalogue: a plain text as it is; a keyed one as "key[arg, ...]"
  // (the catalogue renders the real wording).
  std::string Text() const {
    if (!keyed_) return text_;
    std::string out = text_;
    if (args_.empty()) return out;
    out += '[';
    for (size_t i = 0; i < args_.size(); ++i) {
      if (i) out += ", ";
      out += args_[i].Text();
    }
    out += ']';
    return out;
  }

  // The same failure with another code.
  Error WithCode(ErrorCode code) const {
    Error e = *this;
    e.code_ = code;
    return e;
  }

 private:
  std::string text_;  // the plain text, or the key of a keyed failure
  std::vector<Error> args_;
  bool keyed_ = false;
  ErrorCode code_ = ErrorCode::kFailed;
};

// Either a value or an Error. Implicitly built from either, so a function returning
// Result<T> can `return value;` or `return Error("...");`.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status Ok() {
  return {};
}

}  // namespace avto

// Returns the error of a Status or Result expression from the enclosing function.
#define AVTO_TRY(expr)                                            \
  do {                                                            \
    auto avto_try_r_ = (expr);                                    \
    if (!avto_try_r_.ok()) return std::move(avto_try_r_).error(); \
  } while (0)

#define AVTO_CONCAT_INNER_(a, b) a##b
#define AVTO_CONCAT_(a, b) AVTO_CONCAT_INNER_(a, b)
// Declares `lhs` from the value of a Result expression, or returns its error.
#define AVTO_ASSIGN_OR_RETURN(lhs, expr) \
  AVTO_ASSIGN_OR_RETURN_IMPL_(AVTO_CONCAT_(avto_aor_, __LINE__), lhs, expr)
#define AVTO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                \
  if (!tmp.ok()) return std::move(tmp).error();     \
  lhs = std::move(tmp).value()
