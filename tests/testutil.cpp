/*
 * Helpers the tests share: a text catalogue built once from the core and module catalogues, a
 * temporary folder removed with its owner, whole-file reads and writes, raw loopback exchanges and
 * parsing of the HTTP answers they bring, and byte tools that make repeatable noise, pull the
 * first worksheet out of an xlsx workbook and rewrite the unpacked size a zip declares for one
 * entry.
 */
#include "testutil.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/resources.h"
#include "modules/module.h"

namespace avto::test {

const base::lang::Catalogue& Texts() {
  // Built on the first call and never deleted, so the returned reference stays valid; if the
  // initialiser throws, the static stays unset and the next call tries again.
  static const modules::Registry* registry = [] {
    auto* r = new modules::Registry();
    if (!r->Texts().LoadYaml(*core::res::Get("lang/core.yaml")).ok()) {
      throw std::runtime_error("core catalogue");
    }
    // Modules are registered only after the core catalogue is loaded, then InitAll runs with
    // nullptr.
    modules::RegisterModules(*r, 0);
    if (!r->InitAll(nullptr).ok()) throw std::runtime_error("module catalogues");
    return r;
  }();
  return registry->Texts();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "avto-test-XXXXXX").string();
  // mkdtemp replaces XXXXXX in place, so tmpl then holds the created folder.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form ignores a failed removal instead of throwing from a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Binds port 0 so the system picks a free port, reads it back and closes the socket; gives 0 if
// bind or getsockname fails. The port may be taken again before it is used.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string RawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  // A 20 s receive timeout keeps a server that never closes from stalling the read loop.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE; a partial send
  // skips reading and gives "".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

RawAnswer ParseAnswer(const std::string& raw) {
  RawAnswer a;
  // The head ends at the first blank line; without one the whole text is head and the body stays
  // empty.
  size_t end = raw.find("\r\n\r\n");
  a.head = raw.substr(0, end);
  if (end != std::string::npos) a.body = raw.substr(end + 4);
  // atoi reads the digits after "HTTP/1.1 ": "HTTP/1.1 404 Not Found" gives 404; any other start
  // leaves status as it was.
  if (raw.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(raw.c_str() + 9);
  return a;
}

std::string Noise(size_t size) {
  std::string out(size, '\0');
  // An xorshift generator (shifts 13, 7, 17) from a fixed state, so equal sizes give equal bytes;
  // each byte is the low 8 bits of the state.
  uint64_t x = 88172645463325252u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

std::string SheetXml(const std::string& workbook) {
  zip_error_t err;
  zip_error_init(&err);
  // With freep 0 the buffer source neither copies nor frees workbook, which must outlive
  // zip_close.
  zip_source_t* src = zip_source_buffer_create(workbook.data(), workbook.size(), 0, &err);
  zip_t* zip = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  std::string out;
  if (!zip) {
    // If the open fails the source is still ours to free; once opened, zip_close frees it.
    if (src) zip_source_free(src);
    return out;
  }
  // A workbook without sheet1.xml gives an empty string.
  if (zip_file_t* f = zip_fopen(zip, "xl/worksheets/sheet1.xml", 0)) {
    char buf[4096];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    zip_fclose(f);
  }
  zip_close(zip);
  return out;
}

// Patches the little-endian 32-bit unpacked size in the first local file header (PK\3\4) and the
// first central directory record (PK\1\2) named entry, on a copy it returns; throws unless both
// were found.
std::string DeclareSize(std::string zip, const std::string& entry, uint32_t size) {
  auto u16 = [&zip](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(zip[at])) |
           static_cast<size_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
  };
  // A record with its signature, the offsets of its name length, name and unpacked size.
  struct Record {
    const char* signature;
    size_t nameLength, name, unpacked;
  };
  const Record records[] = {{"PK\3\4", 26, 30, 22}, {"PK\1\2", 28, 46, 24}};
  int patched = 0;
  for (const Record& r : records) {
    for (size_t at = zip.find(r.signature); at != std::string::npos;
         at = zip.find(r.signature, at + 1)) {
      // Signature bytes can occur inside data, so a hit counts only if its name length and name
      // equal entry and the name lies inside the zip.
      if (at + r.name + entry.size() > zip.size() || u16(at + r.nameLength) != entry.size() ||
          zip.compare(at + r.name, entry.size(), entry) != 0) {
        continue;
      }
      // Low byte first: size 0x01020304 is written as 04 03 02 01.
      for (int i = 0; i < 4; ++i) zip[at + r.unpacked + i] = static_cast<char>(size >> (8 * i));
      ++patched;
      break;
    }
  }
  if (patched != 2) throw std::runtime_error("DeclareSize: no entry " + entry);
  return zip;
}

size_t RawAnswer::Count(const std::string& name) const {
  size_t n = 0;
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    // Matches "name:" case-insensitively at the line start, so the status line and names that only
    // share a prefix are not counted.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        ::strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      ++n;
    }
  }
  return n;
}

std::string RawAnswer::Header(const std::string& name) const {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > name.size() && line[name.size()] == ':' &&
        ::strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      // Only the first match: the text after the colon without leading spaces or the CR that
      // getline leaves; "" when there is none.
      std::string v = line.substr(name.size() + 1);
      v.erase(0, v.find_first_not_of(' '));
      if (!v.empty() && v.back() == '\r') v.pop_back();
      return v;
    }
  }
  return "";
}

}  // namespace avto::test
