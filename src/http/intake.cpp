/*
 * Reads a request body once, through the library's content reader, before the route uses it. A
 * plain body is appended to the request up to maxBodyMiB. In a multipart form, a part without a
 * filename becomes a field in the request's files, and a file part becomes a Part. A Part keeps
 * its bytes in memory until the form's memory would pass kUploadMemory, then moves to a temporary
 * file that is unlinked with it. Read remembers its outcome, and the destructor calls
 * CloseAfterAnswer when a body was left unread or its reading failed.
 */
#include "http/intake.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <httplib.h>

#include "base/config.h"
#include "base/log.h"
#include "http/api.h"
#include "http/context.h"
#include "http/listener.h"
#include "sys/fd.h"
#include "sys/sys.h"

namespace avto::http {
namespace fs = std::filesystem;

namespace {

Error SysError(const char* what, const std::string& path) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// A write may take fewer bytes than asked, so the loop goes on from where it stopped; an
// interrupted call is retried, and any other failure reports errno with the path.
Status WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return SysError("write", path);
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

}  // namespace

// ---- Part ----

struct Part::Spill {
  Spill(std::string p, sys::Fd f) : path(std::move(p)), fd(std::move(f)) {}
  // The file name goes with the Spill; a link made by SaveAs keeps the bytes under the new name.
  ~Spill() { ::unlink(path.c_str()); }
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;
  std::string path;
  sys::Fd fd;
};

Part::Part(std::string field, std::string file, std::string type, std::string bytes)
    : name(std::move(field)),
      filename(std::move(file)),
      contentType(std::move(type)),
      bytes_(std::move(bytes)),
      size_(bytes_.size()) {}

Part::~Part() = default;
Part::Part(Part&&) noexcept = default;
Part& Part::operator=(Part&&) noexcept = default;

// A spilled part is read back from offset 0 up to size_, which counts every appended byte; a read
// of 0 before that means the file is shorter than what was written.
Result<std::string> Part::Bytes() const {
  if (!spill_) return bytes_;
  std::string out(size_, '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(spill_->fd.get(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", spill_->path);
    if (n == 0) return Error("read " + spill_->path + ": the file is shorter than its upload");
    done += static_cast<size_t>(n);
  }
  return out;
}

// The target is removed first because link fails on an existing path; the hard link avoids copying
// the bytes, and copy_file is used when linking fails.
Status Part::SaveAs(const fs::path& path) const {
  if (!spill_) return sys::UploadFile(bytes_, path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path.string());
  if (::link(spill_->path.c_str(), path.c_str()) == 0) return Ok();
  std::error_code ec;
  fs::copy_file(spill_->path, path, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error("copy " + spill_->path + " to " + path.string() + ": " + ec.message());
  return Ok();
}

// size_ grows for memory and file alike, so Bytes knows how much to read back.
Status Part::Append(const char* data, size_t n) {
  size_ += n;
  if (!spill_) {
    bytes_.append(data, n);
    return Ok();
  }
  return WriteAll(spill_->fd.get(), data, n, spill_->path);
}

// mkostemp fills in the XXXXXX of name in place, so name ends up as the created file's path.
Status Part::SpillTo(const fs::path& dir) {
  std::string name = (dir / "upload-XXXXXX").string();
  sys::Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return SysError("create", name);
  spill_ = std::make_unique<Spill>(std::move(name), std::move(fd));
  // The memory goes back at once: the rest of the request is not to hold it.
  std::string held;
  held.swap(bytes_);
  return WriteAll(spill_->fd.get(), held.data(), held.size(), spill_->path);
}

// ---- Intake ----

namespace {

const base::cfg::Config& ConfigOf(const Context& ctx) {
  static const base::cfg::Config kDefaults;
  return ctx.config ? *ctx.config : kDefaults;
}

}  // namespace

Intake::Intake(const Context& ctx, const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader)
    : ctx_(ctx), req_(req), res_(res), reader_(reader) {}

Intake::~Intake() {
  // An unread request with no body (no Transfer-Encoding, and a Content-Length that is empty or
  // all zeros such as "00") keeps its connection.
  if (state_ == State::kRead) return;
  const bool body =
      req_.has_header("Transfer-Encoding") ||
      req_.get_header_value("Content-Length").find_first_not_of('0') != std::string::npos;
  if (state_ == State::kFailed || body) CloseAfterAnswer(res_);
}

bool Intake::Read(httplib::Response& res) {
  if (state_ != State::kUnread) return state_ == State::kRead;
  // The state turns to failed before reading, so any early return leaves it failed, and later
  // calls give the first outcome.
  state_ = State::kFailed;
  const base::cfg::Config& cfg = ConfigOf(ctx_);
  const auto maxBody = static_cast<uint64_t>(cfg.maxBodyMiB) << 20;
  // The library hands its own request, not a constant one, to the route (see Router).
  auto& req = const_cast<httplib::Request&>(req_);
  bool ok = false;
  if (req.is_multipart_form_data()) {
    ok = reader_(
        [&](const httplib::MultipartFormData& head) {
          // Plain fields and file parts count together, and the part that would reach kMaxParts is
          // refused with 413.
          if (form_.files.size() + req.files.size() >= kMaxParts) {
            fault_ = 413;
            return false;
          }
          if (head.filename.empty()) {
            auto it = req.files.emplace(
                head.name, httplib::MultipartFormData{head.name, "", "", head.content_type});
            // Later bytes of this field go straight into the map node's content, which stays at
            // one address while the map grows.
            field_ = &it->second.content;
          } else {
            field_ = nullptr;
            form_.files.emplace_back(head.name, head.filename, head.content_type);
          }
          return true;
        },
        [&](const char* data, size_t n) { return Take(data, n); });
  } else {
    ok = reader_([&](const char* data, size_t n) {
      // Room left is maxBody less what the body holds, clamped so it cannot wrap: with 1 MiB
      // allowed and 1048000 bytes held, a 1000-byte chunk (576 left) is refused.
      if (n > maxBody - std::min<uint64_t>(maxBody, req.body.size())) {
        fault_ = 413;
        return false;
      }
      req.body.append(data, n);
      return true;
    });
  }
  if (!ok) {
    // A declared length past the library's own limit (the pre-routing check refuses those
    // first) is the same refusal.
    if (fault_ == 400 && res.status == 413) fault_ = 413;
    // Only the 500 fault has an error_ to log.
    if (fault_ == 500 && ctx_.logs) ctx_.logs->Print("upload:", error_.Text());
    res.status = fault_;
    res.set_header(kErrorHeader, fault_ == 413   ? "Payload Too Large"
                                 : fault_ == 500 ? "Internal Server Error"
                                                 : "Bad Request");
    // The temporary files of a refused body go at once.
    form_.files.clear();
    return false;
  }
  state_ = State::kRead;
  return true;
}

bool Intake::Take(const char* data, size_t n) {
  const base::cfg::Config& cfg = ConfigOf(ctx_);
  total_ += n;
  // A chunked body has no declared length for the pre-routing check to refuse.
  if (total_ > static_cast<uint64_t>(cfg.maxUploadMiB) << 20) {
    fault_ = 413;
    return false;
  }
  if (field_) {
    fields_ += n;
    if (fields_ > static_cast<uint64_t>(cfg.maxBodyMiB) << 20) {
      fault_ = 413;
      return false;
    }
    field_->append(data, n);
    memory_ += n;
    return true;
  }
  if (form_.files.empty()) return false;  // bytes before any part's head
  Part& part = form_.files.back();
  Status st = Ok();
  // With memory_ 60, this part holding 40, n 10 and a limit of 64, 70 passes the limit: memory_
  // drops to 20 and the 40 bytes plus the new 10 go to the file.
  if (!part.Spilled() && memory_ + n > kUploadMemory) {
    memory_ -= part.bytes_.size();
    fs::path dir = cfg.tempDir;
    if (dir.empty()) {
      std::error_code ec;
      dir = fs::temp_directory_path(ec);
    }
    st = part.SpillTo(dir);
  }
  if (st) st = part.Append(data, n);
  if (!st) {
    error_ = std::move(st).error();
    fault_ = 500;
    return false;
  }
  // Bytes of a spilled part live in its file, not in memory_.
  if (!part.Spilled()) memory_ += n;
  return true;
}

}  // namespace avto::http
