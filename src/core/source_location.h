// The place in the source a call comes from. std::source_location where the standard library
// offers it; clang 14 with libstdc++ 12 lacks the builtin it needs, so there a stand-in of the
// same shape is built on __builtin_FILE and __builtin_LINE.
#pragma once

#include <source_location>

namespace avto {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

}  // namespace avto
