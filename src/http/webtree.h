// The merged web file tree: the fleet module's built-in files over the common ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace avto::http {

class WebTree {
 public:
  // Builds the tree from the built-in resources "web/avto/..." over "web/common/...".
  static Result<WebTree> EmbedDir();

  // The bytes of a file ("assets/css/style.css"), or nothing.
  std::optional<std::string_view> Get(std::string_view path) const;
  // Names of the files (not folders) directly in the root.
  std::vector<std::string> RootFiles() const;
  // Paths of every file under a folder ("templates"), merged.
  std::vector<std::string> List(std::string_view folder) const;

 private:
  struct File {
    std::string path;
    std::string_view data;
  };
  std::vector<File> files_;  // sorted by path, module files replacing common ones
};

// The content type of a file name by its extension.
std::string ContentType(std::string_view name);

}  // namespace avto::http
