/*
 * Finds a built-in file by exact path, scanning All() in order; the first match wins.
 */
#include "core/resources.h"

namespace avto::core::res {

std::optional<std::string_view> Get(std::string_view path) {
  for (const Entry& e : All()) {
    if (e.path == path) return e.data;
  }
  return std::nullopt;
}

}  // namespace avto::core::res
