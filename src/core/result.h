// Error values that travel from where a failure happens up to the caller that answers it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace avto {

// A failure: the text shown to the user or written to a log, and for failures that an HTTP
// handler answers with a status of its own (403, 404, ...), that status; 0 otherwise.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int status = 0) : text_(std::move(text)), status_(status) {}

  const std::string& Text() const { return text_; }
  int Status() const { return status_; }

 private:
  std::string text_;
  int status_ = 0;
};

// Either a value or an Error. Implicitly built from either, so a function returning
// Result<T> can `return value;` or `return Error("...");`.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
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

inline Status Ok() { return {}; }

}  // namespace avto

// Returns the error of a Status or Result expression from the enclosing function.
#define AVTO_TRY(expr)                                  \
  do {                                                  \
    auto avto_try_r_ = (expr);                          \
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
