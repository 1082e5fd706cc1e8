// Request bodies read only after the route checked the head: a request without a session is
// answered before its body is sent and its connection ends; anonymous uploads do not grow the
// server; multipart files past the memory share of a request go to temporary files in the
// configured folder, removed when the request ends; the limits of a body read as it comes.
//
// The requests come from a raw client that sends the head, then the body only while no answer
// has come, made piece by piece as it is sent (the client never holds a large body whole).
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desk_server.h"
#include "http/intake.h"
#include "service_server.h"
#include "testutil.h"

namespace avto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint64_t kMiB = 1u << 20;
// How long the raw client waits for the server to take bytes or to answer before it gives up:
// a bound for a failure, never waited for by a passing test.
constexpr int kWaitMs = 30000;
constexpr const char* kBoundary = "----avtoIntakeBoundary7MA4YWxkTrZu0gW";

// The bytes of a generated file at [offset, offset + n): noise that differs from word to word,
// so that a piece stored twice or out of place shows.
void FillNoise(char* out, uint64_t offset, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t at = offset + i;
    uint64_t x = (at / 8 + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    out[i] = static_cast<char>(x >> (8 * (at % 8)));
  }
}

std::string Noise(uint64_t size) {
  std::string out(size, '\0');
  FillNoise(out.data(), 0, out.size());
  return out;
}

// A request body made as it is sent: literal texts and generated files one after the other,
// plain or in chunked framing.
class Body {
 public:
  Body& Text(std::string text) {
    segments_.push_back({std::move(text), 0});
    return *this;
  }
  // `size` bytes of noise, from the noise's first byte.
  Body& File(uint64_t size) {
    segments_.push_back({"", size});
    return *this;
  }
  Body& Chunked(bool chunked) {
    chunked_ = chunked;
    return *this;
  }
  bool IsChunked() const { return chunked_; }
  // The length of the body without framing.
  uint64_t Length() const {
    uint64_t n = 0;
    for (const Segment& s : segments_) n += s.Size();
    return n;
  }
  // The next bytes to send, empty at the end; valid until the next call.
  std::string_view Next() {
    buf_.clear();
    if (ended_) return buf_;
    constexpr size_t kPiece = 64 * 1024;
    size_t frame = 0;
    if (chunked_) buf_.append(16, ' ');  // the chunk size, written once it is known
    frame = buf_.size();
    while (buf_.size() - frame < kPiece && segment_ < segments_.size()) {
      const Segment& s = segments_[segment_];
      const size_t n = static_cast<size_t>(
          std::min<uint64_t>(kPiece - (buf_.size() - frame), s.Size() - offset_));
      if (s.size == 0) {
        buf_.append(s.text, offset_, n);
      } else {
        const size_t at = buf_.size();
        buf_.resize(at + n);
        FillNoise(buf_.data() + at, offset_, n);
      }
      offset_ += n;
      if (offset_ == s.Size()) {
        ++segment_;
        offset_ = 0;
      }
    }
    const size_t data = buf_.size() - frame;
    if (data == 0) ended_ = true;
    if (!chunked_) return buf_;
    if (data == 0) {
      buf_ = "0\r\n\r\n";
      return buf_;
    }
    const std::string size = fmt::format("{:x}\r\n", data);
    buf_.replace(0, frame, size);
    buf_ += "\r\n";
    return buf_;
  }

 private:
  struct Segment {
    std::string text;
    uint64_t size;  // of a generated file; 0 for a text
    uint64_t Size() const { return size ? size : text.size(); }
  };
  std::vector<Segment> segments_;
  bool chunked_ = false;
  size_t segment_ = 0;   // the segment being sent
  uint64_t offset_ = 0;  // within it
  bool ended_ = false;
  std::string buf_;
};

// A multipart body: the "json" field, then `files` files of `size` bytes each (in the field
// "photo", named "big.bin", "big1.bin", ...).
Body Multipart(const std::string& jsonField, uint64_t size, int files = 1) {
  Body b;
  b.Text(fmt::format("--{}\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n{}\r\n",
                     kBoundary, jsonField));
  for (int i = 0; i < files; ++i) {
    b.Text(fmt::format(
               "--{}\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"big{}.bin\"\r\n"
               "Content-Type: application/octet-stream\r\n\r\n",
               kBoundary, i == 0 ? "" : std::to_string(i)))
        .File(size)
        .Text("\r\n");
  }
  b.Text(fmt::format("--{}--\r\n", kBoundary));
  return b;
}

std::string MultipartType() {
  return std::string("multipart/form-data; boundary=") + kBoundary;
}

// The head of a POST request carrying `body`; `extra` holds further header lines.
std::string Head(const std::string& path, const std::string& host, const std::string& type,
                 const Body& body, const std::string& extra = "") {
  std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: {}\r\n{}", path,
                                 host, type, extra);
  head += body.IsChunked() ? std::string("Transfer-Encoding: chunked\r\n")
                           : fmt::format("Content-Length: {}\r\n", body.Length());
  return head + "\r\n";
}

int PollOne(int fd, short events, int timeoutMs, short* revents) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    *revents = p.revents;
    return n;
  }
}

// One connection to the server, driven byte by byte.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends `bytes` whole (a request head); false when the connection does not take them.
  bool Send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return fd_ >= 0;
  }

  // Sends the body until `limit` bytes of it (framing included) went out in all or it ends;
  // stops early, for good, once the server answers or ends the connection.
  void Stream(Body& body, uint64_t limit = UINT64_MAX) {
    while (fd_ >= 0 && !stopped_ && sent_ < limit) {
      if (pending_.empty()) {
        pending_ = body.Next();
        if (pending_.empty()) return;
      }
      short ev = 0;
      if (PollOne(fd_, POLLIN | POLLOUT, kWaitMs, &ev) <= 0 ||
          (ev & (POLLIN | POLLERR | POLLHUP))) {
        stopped_ = true;
        return;
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(pending_.size(), limit - sent_));
      ssize_t n = ::send(fd_, pending_.data(), want, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        stopped_ = true;
        return;
      }
      pending_.remove_prefix(static_cast<size_t>(n));
      sent_ += static_cast<uint64_t>(n);
    }
  }

  // Waits for one whole answer (every answer of the server has a Content-Length); false when
  // the connection ends first or nothing comes for a long while.
  bool Answer(test::RawAnswer& out) {
    for (;;) {
      const size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const test::RawAnswer head = test::ParseAnswer(in_.substr(0, end + 4));
        const size_t whole = end + 4 + std::stoull("0" + head.Header("Content-Length"));
        if (in_.size() >= whole) {
          out = test::ParseAnswer(in_.substr(0, whole));
          in_.erase(0, whole);
          return true;
        }
      }
      if (!Receive()) return false;
    }
  }

  // Whether the server ends the connection after the answers read, sending nothing more.
  bool Closed() {
    while (in_.empty() && !ended_) {
      if (!Receive()) break;
    }
    return in_.empty() && ended_;
  }

  bool Connected() const { return fd_ >= 0; }
  // The bytes of the body sent.
  uint64_t Sent() const { return sent_; }

 private:
  // Appends what comes; false at the end of the connection or after a long silence.
  bool Receive() {
    short ev = 0;
    if (fd_ < 0 || ended_ || PollOne(fd_, POLLIN, kWaitMs, &ev) <= 0) return false;
    char buf[64 * 1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      return true;
    }
    // A reset after the answer (the server closing on bytes it never read) ends it as well.
    if (n == 0 || errno == ECONNRESET) ended_ = true;
    return false;
  }

  int fd_ = -1;
  std::string in_;            // bytes received and not yet taken as an answer
  std::string_view pending_;  // the rest of the body's current piece
  uint64_t sent_ = 0;
  bool stopped_ = false;  // no more body is sent
  bool ended_ = false;    // the server ended the connection
};

// The names of the temporary upload files in `dir`.
std::vector<std::string> Uploads(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("upload-", 0) == 0) out.push_back(name);
  }
  return out;
}

// Tells when files appear in a folder.
class DirWatch {
 public:
  explicit DirWatch(const fs::path& dir) : dir_(dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~DirWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Waits until a temporary upload file is in the folder; its names (empty after a long
  // while without one).
  std::vector<std::string> WaitUpload() {
    for (;;) {
      std::vector<std::string> now = Uploads(dir_);
      short ev = 0;
      if (!now.empty() || fd_ < 0 || PollOne(fd_, POLLIN, kWaitMs, &ev) <= 0) return now;
      char buf[4096];
      while (::read(fd_, buf, sizeof buf) > 0) {
      }
    }
  }

 private:
  fs::path dir_;
  int fd_ = -1;
};

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when absent.
uint64_t StatusBytes(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

// Starts the peak of the resident set (VmHWM) anew from the present size.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The single-workspace server (sign-in with passwords) with a car to attach files to, its
// temporary files in a folder of its own.
class Uploading : public ::testing::Test {
 protected:
  explicit Uploading(const std::string& config = "")
      : s_(
            config,
            [](const fs::path& dir) {
              test::WriteFile(dir / "config.yaml", test::ReadFile(dir / "config.yaml") +
                                                       "tempdir: " + (dir / "uploadtmp").string() +
                                                       "\n");
            },
            1) {}
  void SetUp() override {
    ASSERT_EQ(s_.App().Config().tempDir, (s_.Dir() / "uploadtmp").string());
    admin_ = s_.SignIn(0, "adm", "secret1");
    s_.Exec(0, "INSERT INTO models (id, name) VALUES (1, 'ГАЗель')");
    s_.Exec(0, "INSERT INTO cars (id, regsign, model) VALUES (10, 'А001АА', 1)");
  }
  int Port() { return s_.App().Port(); }
  fs::path Tmp() { return s_.App().Config().tempDir; }
  std::string Cookie() const { return "Cookie: " + admin_ + "\r\n"; }

  test::ServiceServer s_;
  std::string admin_;  // the session cookie of the owner
};

json Decoded(const test::RawAnswer& a) {
  json j = json::parse(a.body, nullptr, false);
  return j.is_discarded() ? json{{"raw", a.body.substr(0, 200)}} : j;
}

// ---- a request is refused from its head ----

TEST_F(Uploading, WithoutASessionTheAnswerComesBeforeTheBody) {
  const std::string eauth = test::Texts().Text("eauth");
  const std::string saveCar = json{{"table", "cars"}, {"id", "10"}}.dump();
  for (const char* path : {"/admin/import", "/api/dbupdate", "/avto/importjson"}) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(testing::Message() << path << (chunked ? " chunked" : " with a length"));
      // A declared 200 MB (or a chunked body): only the head is sent.
      Body body = Multipart(saveCar, 200'000'000).Chunked(chunked);
      RawClient anon(Port());
      ASSERT_TRUE(anon.Send(Head(path, s_.Host(), MultipartType(), body)));
      test::RawAnswer a;
      ASSERT_TRUE(anon.Answer(a)) << "no answer before the body";
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(Decoded(a).value("error", ""), eauth) << a.body;
      EXPECT_EQ(a.Header("Connection"), "close");
      EXPECT_TRUE(anon.Closed());
    }
  }

  // Signed in, the same bodies are read whole and reach the handlers.
  constexpr uint64_t kSize = 40 * kMiB;  // past the memory share: the file is spilled
  struct Case {
    const char* path;
    bool chunked;
    std::string error;  // of the handler: the import takes only archives
  } cases[] = {
      {"/admin/import", false, test::Texts().Text("eimportzip")},
      {"/admin/import", true, test::Texts().Text("eimportzip")},
      {"/api/dbupdate", false, ""},
      {"/api/dbupdate", true, ""},
  };
  int stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << (c.chunked ? " chunked" : " with a length"));
    Body body = Multipart(saveCar, kSize).Chunked(c.chunked);
    RawClient client(Port());
    ASSERT_TRUE(client.Send(Head(c.path, s_.Host(), MultipartType(), body, Cookie())));
    client.Stream(body);
    test::RawAnswer a;
    ASSERT_TRUE(client.Answer(a));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(Decoded(a).value("error", ""), c.error) << a.body;
    if (c.error.empty()) {
      ++stored;
      EXPECT_EQ(Decoded(a).value("id", ""), "10");
    }
    EXPECT_EQ(s_.Scalar(0, "SELECT count(*) FROM storage"), std::to_string(stored));
    EXPECT_EQ(s_.Scalar(0, "SELECT count(*) FROM storage WHERE size = " + std::to_string(kSize)),
              std::to_string(stored));
    EXPECT_EQ(s_.Scalar(0, "SELECT group_concat(name) FROM models"), "ГАЗель");
    EXPECT_TRUE(Uploads(Tmp()).empty());
  }
}

// ---- the memory of anonymous and spilled uploads ----

// What the process holds at most while uploads run: the peak of the resident set over its
// size before (the size after would miss memory taken and given back meanwhile); and what it
// still holds after them.
class MemoryPeak {
 public:
  MemoryPeak() : ok_(ResetPeak()), before_(StatusBytes("VmRSS")) {}
  bool Ok() const { return ok_; }
  uint64_t Growth() const { return Over(StatusBytes("VmHWM")); }
  uint64_t Kept() const { return Over(StatusBytes("VmRSS")); }

 private:
  uint64_t Over(uint64_t now) const { return now > before_ ? now - before_ : 0; }
  bool ok_;
  uint64_t before_;
};

TEST_F(Uploading, AnonymousAndSpilledUploadsKeepTheServerSmall) {
  constexpr uint64_t kSize = 100'000'000;
  constexpr uint64_t kBound = 64 * kMiB;
  const std::string eauth = test::Texts().Text("eauth");
  {
    // Once, for what the first request of a kind sets up.
    Body body = Multipart("{}", 1000);
    RawClient c(Port());
    ASSERT_TRUE(c.Send(Head("/admin/import", s_.Host(), MultipartType(), body)));
    c.Stream(body);
    test::RawAnswer a;
    ASSERT_TRUE(c.Answer(a));
  }

  // Six clients without a session at once, each sending 100 MB for as long as no answer came.
  MemoryPeak anonymous;
  if (!anonymous.Ok()) GTEST_SKIP() << "the peak of the resident set cannot be reset here";
  constexpr int kClients = 6;
  std::vector<std::thread> clients;
  std::vector<std::string> errors(kClients);
  std::vector<uint64_t> sent(kClients, 0);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Body body = Multipart("{}", kSize).Chunked(i % 2 == 1);
      RawClient c(Port());
      if (!c.Send(Head("/admin/import", s_.Host(), MultipartType(), body))) return;
      c.Stream(body);
      sent[i] = c.Sent();
      test::RawAnswer a;
      if (c.Answer(a)) errors[i] = Decoded(a).value("error", "");
    });
  }
  for (std::thread& t : clients) t.join();
  const uint64_t anonymousGrowth = anonymous.Growth();
  uint64_t total = 0;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(errors[i], eauth) << "client " << i;
    total += sent[i];
  }
  std::cout << fmt::format("[ figures  ] {} anonymous uploads: {:.1f} MB sent, peak +{:.1f} MiB\n",
                           kClients, total / 1e6, anonymousGrowth / double(kMiB));
  EXPECT_LT(anonymousGrowth, kBound);

  // Signed in, the body is read whole: what passes the memory share goes to a temporary file,
  // and the memory goes back when the request ends (the requests' threads keep none of it).
  MemoryPeak signedIn;
  for (bool chunked : {false, true, false}) {
    Body body = Multipart("{}", kSize).Chunked(chunked);
    RawClient c(Port());
    ASSERT_TRUE(c.Send(Head("/admin/import", s_.Host(), MultipartType(), body, Cookie())));
    c.Stream(body);
    test::RawAnswer a;
    ASSERT_TRUE(c.Answer(a));
    EXPECT_EQ(Decoded(a).value("error", ""), test::Texts().Text("eimportzip"));
  }
  const uint64_t signedInGrowth = signedIn.Growth();
  const uint64_t kept = signedIn.Kept();
  std::cout << fmt::format(
      "[ figures  ] 3 signed-in uploads of {:.0f} MB: peak +{:.1f} MiB, kept +{:.1f} MiB\n",
      kSize / 1e6, signedInGrowth / double(kMiB), kept / double(kMiB));
  EXPECT_TRUE(Uploads(Tmp()).empty());
#ifdef AVTO_TEST_SANITIZED
  // The address sanitizer keeps freed memory back for a while (its quarantine) and has an
  // allocator of its own.
  GTEST_SKIP() << "the memory of spilled uploads is measured without sanitizers";
#endif
  EXPECT_LT(signedInGrowth, kBound);
  EXPECT_LT(kept, 16 * kMiB);
}

// ---- files past the memory share ----

class Spilling : public Uploading {
 protected:
  Spilling() : Uploading("maxupload: 32\n") {}
};

TEST_F(Spilling, LargeFilesGoThroughTemporaryFilesRemovedWithTheRequest) {
  const std::string saveCar = json{{"table", "cars"}, {"id", "10"}}.dump();
  constexpr uint64_t kSpilledAt = 26 * kMiB;  // sent before looking for the temporary file
  struct Case {
    const char* name;
    bool chunked;
    uint64_t size;
    int status;  // 200: stored
  } cases[] = {
      {"declared length", false, 30'000'000, 200},
      {"chunked", true, 30'000'000, 200},
      // Past "maxupload" (32 MiB) after the file was spilled.
      {"chunked past the upload limit", true, 40'000'000, 413},
  };
  int stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirWatch watch(Tmp());
    Body body = Multipart(saveCar, c.size).Chunked(c.chunked);
    RawClient client(Port());
    ASSERT_TRUE(client.Send(Head("/api/dbupdate", s_.Host(), MultipartType(), body, Cookie())));
    client.Stream(body, kSpilledAt);
    ASSERT_EQ(client.Sent(), kSpilledAt);
    // The request is in flight: the file's first bytes are in the configured folder.
    EXPECT_EQ(watch.WaitUpload().size(), 1u);
    client.Stream(body);
    test::RawAnswer a;
    ASSERT_TRUE(client.Answer(a));
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 200);
    EXPECT_TRUE(Uploads(Tmp()).empty());
    if (c.status != 200) {
      EXPECT_EQ(a.Header("Connection"), "close");
      EXPECT_TRUE(client.Closed());
      EXPECT_EQ(s_.Scalar(0, "SELECT count(*) FROM storage"), std::to_string(stored));
      continue;
    }
    ASSERT_EQ(Decoded(a).value("error", ""), "") << a.body;
    ++stored;
    const std::string id =
        s_.Scalar(0, "SELECT max(id) FROM storage WHERE tbl='cars' AND iditem=10");
    EXPECT_EQ(s_.Scalar(0, "SELECT size FROM storage WHERE id=" + id), std::to_string(c.size));
    auto down = s_.Get("/api/download/" + id, admin_);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->body.size(), c.size);
    EXPECT_TRUE(down->body == Noise(c.size)) << "the stored bytes differ from the upload";
  }
}

// ---- the limits of a body read as it comes ----

TEST(IntakeLimits, BodiesPastTheirLimitsAreRefusedAsTheyCome) {
  test::DeskServer s("maxbody: 1\nmaxupload: 2\n");
  const std::string getState = json{{"key", "font"}}.dump();
  auto field = [](const std::string& name, uint64_t size) {
    return [name, size](Body& b) {
      b.Text(fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", kBoundary,
                         name))
          .File(size)
          .Text("\r\n");
    };
  };
  auto file = [](uint64_t size) {
    return [size](Body& b) {
      b.Text(fmt::format("--{}\r\nContent-Disposition: form-data; name=\"photo\"; "
                         "filename=\"a.bin\"\r\n\r\n",
                         kBoundary))
          .File(size)
          .Text("\r\n");
    };
  };
  using Build = std::function<void(Body&)>;
  struct Case {
    const char* name;
    bool chunked;
    std::vector<Build> parts;  // after the "json" field
    size_t times;              // how often the last part is repeated
    const char* end;           // after the parts
    int status;
  } cases[] = {
      {"files past maxbody within maxupload", false, {file(1536 * 1024)}, 1, "--", 200},
      {"chunked files within maxupload", true, {file(1536 * 1024)}, 1, "--", 200},
      {"chunked files past maxupload", true, {file(3 * kMiB)}, 1, "--", 413},
      {"a plain field past maxbody", false, {field("note", 1536 * 1024)}, 1, "--", 413},
      {"plain fields together past maxbody",
       false,
       {field("a", 600 * 1024), field("b", 600 * 1024)},
       1,
       "--",
       413},
      {"as many parts as allowed", false, {file(1)}, http::kMaxParts - 1, "--", 200},
      {"one part more", false, {file(1)}, http::kMaxParts, "--", 413},
      {"cut off before the closing boundary", false, {file(1000)}, 1, "", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Body body;
    body.Text(fmt::format("--{}\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n{}\r\n",
                          kBoundary, getState));
    for (size_t i = 0; i < c.parts.size(); ++i) {
      for (size_t k = 0; k < (i + 1 == c.parts.size() ? c.times : 1); ++k) c.parts[i](body);
    }
    if (*c.end) body.Text(fmt::format("--{}--\r\n", kBoundary));
    body.Chunked(c.chunked);
    RawClient client(s.App().Port());
    ASSERT_TRUE(client.Send(Head("/api/getstate", s.Host(), MultipartType(), body)));
    client.Stream(body);
    test::RawAnswer a;
    ASSERT_TRUE(client.Answer(a));
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 200);
    if (c.status == 200) {
      EXPECT_FALSE(Decoded(a).contains("error")) << a.body;
    } else {
      // The rest of a refused body is never read as a request of its own.
      EXPECT_EQ(a.Header("Connection"), "close");
      EXPECT_TRUE(client.Closed());
    }
  }
  // A plain body without a length is cut at "maxbody".
  for (uint64_t size : {kMiB - 100, kMiB + 100}) {
    SCOPED_TRACE(size);
    Body body;
    body.Text("{\"key\":\"").File(size).Text("\"}").Chunked(true);
    RawClient client(s.App().Port());
    ASSERT_TRUE(client.Send(Head("/api/getstate", s.Host(), "application/json", body)));
    client.Stream(body);
    test::RawAnswer a;
    ASSERT_TRUE(client.Answer(a));
    // Within the limit the noise is no JSON: the handler's answer, not the table's.
    EXPECT_EQ(a.status, size < kMiB ? 200 : 413) << a.body.substr(0, 200);
  }
}

}  // namespace
}  // namespace avto
