// The body of a POST request, read by the route table only when the route asks for it: after
// the route has checked the request head, so that a request it refuses is answered without
// any of its body being read (its connection then ends after the answer, so that the unread
// bytes are never taken for a request of their own).
//
// A plain body goes to req.body, at most "maxbody". A multipart body, at most "maxupload",
// is parsed as it comes: its plain fields go to req.files as the library gives them (at most
// "maxbody" together), its files to the request's Form. Up to kUploadMemory of a request's
// parts is held in memory; a file that would go past it is written to a temporary file in
// the configured temporary folder instead, removed when the request ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace avto::http {

struct Context;

// How much of one request's multipart parts is held in memory.
inline constexpr uint64_t kUploadMemory = 24u << 20;
// The most parts a multipart body may have; more are answered 413.
inline constexpr size_t kMaxParts = 1024;

// One uploaded file of a multipart body, its bytes in memory or in a temporary file.
class Part {
 public:
  // A file held in memory.
  Part(std::string field, std::string file, std::string type, std::string bytes = {});
  ~Part();
  Part(Part&&) noexcept;
  Part& operator=(Part&&) noexcept;

  std::string name;  // the form field
  std::string filename;
  std::string contentType;

  uint64_t Size() const { return size_; }
  // Whether the bytes went to a temporary file.
  bool Spilled() const { return spill_ != nullptr; }
  // The bytes (a spilled file's are read from its temporary file).
  Result<std::string> Bytes() const;
  // Writes the bytes to `path`, replacing what is there. A spilled file is linked there when
  // the folder is on the same file system (no copy is made) and copied otherwise.
  Status SaveAs(const std::filesystem::path& path) const;

 private:
  friend class Intake;
  struct Spill;  // the temporary file: removed with the part
  Status Append(const char* data, size_t n);
  // Moves the bytes held so far to a new temporary file in `dir`.
  Status SpillTo(const std::filesystem::path& dir);

  std::string bytes_;
  std::unique_ptr<Spill> spill_;
  uint64_t size_ = 0;
};

// The files of a multipart body in the order they were sent.
struct Form {
  std::vector<Part> files;
};

class Intake {
 public:
  // `reader` is the library's reader of this request's body, `res` the answer to it.
  Intake(const Context& ctx, const httplib::Request& req, httplib::Response& res,
         const httplib::ContentReader& reader);
  // Unless the body was read whole, the connection ends after the answer (CloseAfterAnswer).
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Reads the body (once; later calls give the first one's outcome). False when it cannot be
  // had: the answer is then set on `res` (413 past a limit, 400 for a malformed or cut-off
  // body, 500 when a temporary file cannot be written).
  bool Read(httplib::Response& res);
  // The uploaded files once the body is read.
  const Form& Files() const { return form_; }

 private:
  enum class State { kUnread, kRead, kFailed };
  // Takes the next bytes of the current part; false (with the answer's status in fault_)
  // when they cannot be taken.
  bool Take(const char* data, size_t n);

  const Context& ctx_;
  const httplib::Request& req_;
  httplib::Response& res_;
  const httplib::ContentReader& reader_;
  State state_ = State::kUnread;
  Form form_;
  std::string* field_ = nullptr;  // the plain field being read, in req.files
  uint64_t total_ = 0;            // bytes of all parts
  uint64_t fields_ = 0;           // bytes of the plain fields
  uint64_t memory_ = 0;           // bytes of the parts held in memory
  int fault_ = 400;               // the status of a failed read
  Error error_;                   // why a temporary file could not be written
};

}  // namespace avto::http
