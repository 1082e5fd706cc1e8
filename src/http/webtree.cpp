/*
 * Serves the built-in web files as one sorted list of paths, in which module files hide common
 * files with the same relative path. EmbedDir builds that list from the embedded resources. Get
 * looks a path up by binary search, while RootFiles and List scan the list. ContentType maps a
 * file name to a MIME type by its extension.
 */
#include "http/webtree.h"

#include <algorithm>
#include <map>

#include "core/resources.h"

namespace avto::http {

Result<WebTree> WebTree::EmbedDir() {
  std::map<std::string, std::string_view> merged;
  constexpr std::string_view kCommon = "web/common/";
  constexpr std::string_view kModule = "web/avto/";
  for (const auto& e : core::res::All()) {
    // Common files go in first, and the module pass then overwrites equal keys: "web/avto/x.css"
    // replaces "web/common/x.css" as "x.css".
    if (e.path.rfind(kCommon, 0) == 0) merged[std::string(e.path.substr(kCommon.size()))] = e.data;
  }
  for (const auto& e : core::res::All()) {
    if (e.path.rfind(kModule, 0) == 0) merged[std::string(e.path.substr(kModule.size()))] = e.data;
  }
  if (merged.empty()) return Error("web file tree: no built-in files");
  WebTree t;
  // std::map iterates in key order, which keeps files_ sorted as Get's lower_bound needs; data is
  // a string_view onto the resource bytes.
  for (auto& [path, data] : merged) t.files_.push_back({path, data});
  return t;
}

std::optional<std::string_view> WebTree::Get(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  // lower_bound finds the first path not below the one asked for; anything but an exact match
  // gives nothing.
  if (it == files_.end() || it->path != path) return std::nullopt;
  return it->data;
}

std::vector<std::string> WebTree::RootFiles() const {
  std::vector<std::string> out;
  for (const auto& f : files_) {
    if (f.path.find('/') == std::string::npos) out.push_back(f.path);
  }
  return out;
}

std::vector<std::string> WebTree::List(std::string_view folder) const {
  // The trailing slash keeps "templates" from matching "templates2/..."; files in nested folders
  // are listed too.
  std::string prefix = std::string(folder) + "/";
  std::vector<std::string> out;
  for (const auto& f : files_) {
    if (f.path.rfind(prefix, 0) == 0) out.push_back(f.path);
  }
  return out;
}

std::string ContentType(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"svg", "image/svg+xml"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"map", "application/json"},
      {"xml", "text/xml; charset=utf-8"},
      {"pdf", "application/pdf"},
  };
  // The extension is the text after the last dot, lower-cased, so "Logo.PNG" gives image/png; no
  // dot or an unknown extension gives application/octet-stream.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace avto::http
