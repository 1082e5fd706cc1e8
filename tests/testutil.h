// Shared test fixtures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/lang.h"

namespace avto::test {

// The application's whole catalogue (the core's and every module's texts), made once: what
// the answers of a running server are worded by.
const base::lang::Catalogue& Texts();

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

// A ZIP archive (its bytes) whose headers, the local one and the central directory's, record
// `size` as the unpacked size of `entry`: an entry that holds other than it declares. The
// archive must have the entry, without ZIP64 sizes.
std::string DeclareSize(std::string zip, const std::string& entry, uint32_t size);

// `size` bytes that deflate does not shrink (the same bytes for every call), so that an
// archive is as large as what it holds.
std::string Noise(size_t size);

// The first sheet's XML of a workbook ("" when it cannot be read).
std::string SheetXml(const std::string& workbook);

// A TCP port nothing listens on now (on any local address); 0 when none can be found.
int FreePort();

// Sends `request` byte for byte to 127.0.0.1:port and returns every byte answered until the
// server ends the connection (or 20 seconds pass).
std::string RawExchange(int port, const std::string& request);

// The first answer of a raw exchange.
struct RawAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;  // the rest of the bytes received
  // The value of a header (name compared without case), "" when absent.
  std::string Header(const std::string& name) const;
  // How many times a header appears.
  size_t Count(const std::string& name) const;
};
RawAnswer ParseAnswer(const std::string& raw);

}  // namespace avto::test
