// Shared test fixtures.
#pragma once

#include <filesystem>
#include <string>

namespace avto::test {

// A fresh empty folder under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& path);
// Writes a file, replacing it.
void WriteFile(const std::filesystem::path& path, const std::string& content);

}  // namespace avto::test
