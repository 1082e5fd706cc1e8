// The request body binder behind every API endpoint. The input is a request body; its first
// byte chooses the content type: even for JSON, odd for a multipart form with the boundary
// "B0undary" (the body's "json" field is then bound). The request goes through the HTTP
// library's own request reading, multipart parsing included, as on the server.
#include <cstddef>
#include <cstdint>
#include <string>

#include <httplib.h>

#include "api/members.h"
#include "fuzz_util.h"
#include "http/auth.h"

namespace {

// An HTTP connection that reads a prepared request and throws the answer away.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string request) : in_(std::move(request)) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, in_.size() - pos_);
    std::copy_n(in_.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8080;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string in_;
  size_t pos_ = 0;
};

// A server whose request processing is called directly, without sockets.
class Harness : public httplib::Server {
 public:
  Harness() {
    set_payload_max_length(1 << 20);
    Post("/api/fuzz", [](const httplib::Request& req, httplib::Response& res) {
      auto body = avto::http::BindBody(req);
      if (!body.ok()) {
        res.status = 400;
        return;
      }
      // What the endpoints do with a bound body: typed member reads and loose texts.
      for (const auto& [name, value] : body->items()) {
        (void)avto::api::TextMember(*body, name.c_str());
        (void)avto::api::IntMember(*body, name.c_str());
        (void)avto::api::BoolMember(*body, name.c_str());
        (void)avto::api::LooseText(*body, name.c_str());
      }
      res.set_content(body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      "application/json");
    });
  }
  void Run(std::string request) {
    MemoryStream strm(std::move(request));
    bool closed = false;
    process_request(strm, true, closed, nullptr);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  if (size == 0) return 0;
  const bool multipart = data[0] & 1;
  std::string_view body = avto::fuzz::Text(data + 1, size - 1);
  std::string request = "POST /api/fuzz HTTP/1.1\r\nHost: localhost\r\nContent-Type: ";
  request += multipart ? "multipart/form-data; boundary=B0undary" : "application/json";
  request += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  harness->Run(std::move(request));
  return 0;
}
