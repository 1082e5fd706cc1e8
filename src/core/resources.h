// Files built into the executable: descriptions, catalogue texts, templates and the web client.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace avto::core::res {

// One built-in file. `path` is relative to the resources folder of the source tree, with
// forward slashes ("base/app.yaml", "web/common/robots.txt").
struct Entry {
  std::string_view path;
  std::string_view data;
};

// Every built-in file, sorted by path within each source folder.
std::span<const Entry> All();

// The bytes of the built-in file at `path`, or nothing.
std::optional<std::string_view> Get(std::string_view path);

}  // namespace avto::core::res
