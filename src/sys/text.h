// Small text helpers shared by the layers above.
#pragma once

#include <cctype>
#include <string_view>

namespace avto::sys {

// The text without the white space (as std::isspace sees it) at either end.
inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace avto::sys
