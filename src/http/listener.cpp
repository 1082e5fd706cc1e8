#include "http/listener.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"

namespace avto::http {
namespace {

// Bytes asked of the socket at a time.
constexpr size_t kChunk = 4096;
// A head line longer than this is passed on unchanged; the library refuses it.
constexpr size_t kMaxLine = 16384;
// How often an idle keep-alive connection looks whether the server is stopping.
constexpr int kIdleSliceMs = 50;
// How long and how much a connection ended by the server reads before it is closed.
constexpr int kDrainMs = 500;
constexpr size_t kDrainBytes = 1 << 20;

bool SameName(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return text::Lower(line.substr(0, name.size())) == name;
}

// Whether a header line's value lists `token` (lower case) among its comma-separated items.
bool ListsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (text::Lower(text::Trim(value.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

int PollFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

int ToMs(time_t sec, time_t usec) {
  return static_cast<int>(sec * 1000 + usec / 1000);
}

void Address(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> serv{};
  if (::getnameinfo(sa, len, host.data(), host.size(), serv.data(), serv.size(),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host.data();
    port = std::atoi(serv.data());
  }
}

// One client connection. While a request head is read, whole lines are taken from the socket
// and corrected before the library sees them; the body and later bytes pass unchanged.
class Connection : public httplib::Stream {
 public:
  Connection(int fd, int readMs, int writeMs) : fd_(fd), readMs_(readMs), writeMs_(writeMs) {}

  // The next bytes read begin a request, and the next bytes written its answer.
  void StartRequest() {
    head_ = true;
    firstLine_ = true;
    answerHead_ = true;
    answerFirstLine_ = true;
    answerLine_.clear();
    closeAfter = false;
  }

  // Waits up to `idleMs` for the next request; false when the server stops meanwhile, the
  // client went away or nothing came.
  bool WaitRequest(int idleMs, const std::atomic<socket_t>& server) {
    if (Buffered()) return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(idleMs);
    while (server != INVALID_SOCKET) {
      int n = PollFor(fd_, POLLIN, kIdleSliceMs);
      if (n != 0) return n > 0;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
  }

  // Reads and drops what the client sends until it stops, or for at most `ms` and `limit`
  // bytes.
  void Drain(int ms, size_t limit) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[kChunk];
    size_t total = 0;
    while (total < limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || PollFor(fd_, POLLIN, static_cast<int>(left)) <= 0) return;
      ssize_t n = Recv(buf, sizeof buf);
      if (n <= 0) return;
      total += static_cast<size_t>(n);
    }
  }

  bool is_readable() const override { return Buffered() || PollFor(fd_, POLLIN, readMs_) > 0; }
  bool is_writable() const override { return PollFor(fd_, POLLOUT, writeMs_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (head_) {
      while (outPos_ == out_.size()) {
        if (!NextHeadLine()) break;
      }
      if (outPos_ < out_.size()) return Take(out_, outPos_, ptr, size);
      if (head_) return fail_;
    }
    if (outPos_ < out_.size()) return Take(out_, outPos_, ptr, size);
    if (inPos_ < in_.size()) return Take(in_, inPos_, ptr, size);
    if (size >= kChunk) {
      if (PollFor(fd_, POLLIN, readMs_) <= 0) return -1;
      return Recv(ptr, size);
    }
    if (!Fill()) return fail_;
    return Take(in_, inPos_, ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && answerHead_) NoteAnswer(ptr, static_cast<size_t>(n));
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

  bool closeAfter = false;  // the answer to the current request says "Connection: close"

 private:
  bool Buffered() const { return outPos_ < out_.size() || inPos_ < in_.size(); }

  ssize_t Take(std::string& buf, size_t& pos, char* ptr, size_t size) {
    size_t n = std::min(size, buf.size() - pos);
    buf.copy(ptr, n, pos);
    pos += n;
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t Recv(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  // Appends what the socket has to the input; false (with fail_ set) at the end or on error.
  bool Fill() {
    if (PollFor(fd_, POLLIN, readMs_) <= 0) {
      fail_ = -1;
      return false;
    }
    if (inPos_ > 0) {
      in_.erase(0, inPos_);
      inPos_ = 0;
    }
    char buf[kChunk];
    ssize_t n = Recv(buf, sizeof buf);
    if (n <= 0) {
      fail_ = n < 0 ? -1 : 0;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Follows the head of the answer as it is sent, line by line, for a "Connection" line that
  // lists "close". Interim answers (1xx) are followed by the head of the final one; the body
  // is not looked at.
  void NoteAnswer(const char* ptr, size_t n) {
    std::string_view bytes(ptr, n);
    while (answerHead_ && !bytes.empty()) {
      size_t nl = bytes.find('\n');
      std::string_view part = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl);
      // The lines looked for are short; the start of a long one is enough.
      answerLine_.append(part.substr(0, kMaxLine - std::min(kMaxLine, answerLine_.size())));
      if (nl == std::string_view::npos) return;
      bytes.remove_prefix(nl + 1);
      std::string_view line(answerLine_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (answerFirstLine_) {
        answerFirstLine_ = false;
        // "HTTP/1.1 100 Continue"
        size_t code = line.find(' ');
        interim_ =
            code != std::string_view::npos && code + 1 < line.size() && line[code + 1] == '1';
      } else if (line.empty()) {
        answerHead_ = interim_;
        answerFirstLine_ = true;
      } else if (SameName(line, "connection") &&
                 ListsToken(line.substr(std::string_view("connection:").size()), "close")) {
        closeAfter = true;
      }
      answerLine_.clear();
    }
  }

  // Moves the next head line, corrected, to the output; false when no line can be had. At
  // the end of the input or past a line too long, what is left goes on unchanged.
  bool NextHeadLine() {
    size_t nl;
    while ((nl = in_.find('\n', inPos_)) == std::string::npos) {
      if (in_.size() - inPos_ > kMaxLine || !Fill()) {
        if (inPos_ == in_.size()) return false;  // nothing left: read reports the end
        // A cut or overlong line goes on unchanged, and so does the rest of the request.
        head_ = false;
        out_.assign(in_, inPos_);
        outPos_ = 0;
        in_.clear();
        inPos_ = 0;
        return false;
      }
    }
    std::string_view line(in_.data() + inPos_, nl + 1 - inPos_);
    out_.clear();
    outPos_ = 0;
    if (firstLine_) {
      firstLine_ = false;
      out_ = line;
    } else if (line == "\r\n" || line == "\n") {
      head_ = false;
      out_ = line;
    } else if (SameName(line, "range")) {
      // Dropped: byte ranges are not served.
    } else if (SameName(line, "referer")) {
      // The library decodes percent escapes in header values; escaping every "%" makes that
      // decoding give back the value as sent.
      for (char c : line) {
        if (c == '%') {
          out_ += "%25";
        } else {
          out_ += c;
        }
      }
    } else {
      out_ = line;
    }
    inPos_ = nl + 1;
    return true;
  }

  int fd_;
  int readMs_;
  int writeMs_;
  std::string in_;  // bytes from the socket not yet handed on, from inPos_
  size_t inPos_ = 0;
  std::string out_;  // a corrected head line not yet handed on, from outPos_
  size_t outPos_ = 0;
  bool head_ = false;             // reading a request head
  bool firstLine_ = false;        // the next head line is the request line
  std::string answerLine_;        // the answer's head line being sent, up to kMaxLine bytes of it
  bool answerHead_ = false;       // sending an answer's head
  bool answerFirstLine_ = false;  // the next answer line is the status line
  bool interim_ = false;          // the answer whose head is sent is an interim one (1xx)
  ssize_t fail_ = 0;              // what read answers once the input has ended: 0 end, -1 error
};

}  // namespace

void CloseAfterAnswer(httplib::Response& res) {
  res.headers.erase("Connection");
  res.set_header("Connection", "close");
}

bool ClosingAfterAnswer(const httplib::Response& res) {
  auto [from, to] = res.headers.equal_range("Connection");
  return std::any_of(from, to, [](const auto& h) { return ListsToken(h.second, "close"); });
}

bool Listener::process_and_close_socket(socket_t sock) {
  Connection conn(sock, ToMs(read_timeout_sec_, read_timeout_usec_),
                  ToMs(write_timeout_sec_, write_timeout_usec_));
  bool ok = false;
  const int idleMs = ToMs(keep_alive_timeout_sec_, 0);
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!conn.WaitRequest(idleMs, svr_sock_)) break;
    conn.StartRequest();
    bool closed = false;
    ok = process_request(conn, left == 1, closed, nullptr);
    if (!ok || closed || conn.closeAfter) break;
  }
  if (conn.closeAfter) {
    // The client may still be sending the body that was not read. Closing with unread bytes
    // would reset the connection, and the client could lose the answer: the answer is sent
    // off first, and what comes meanwhile is read and dropped for a short while.
    ::shutdown(sock, SHUT_WR);
    conn.Drain(kDrainMs, kDrainBytes);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace avto::http
