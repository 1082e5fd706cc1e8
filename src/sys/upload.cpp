// Saving an uploaded file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/sys.h"

namespace avto::sys {

Status UploadFile(std::string_view bytes, const std::filesystem::path& path) {
  // O_TRUNC empties an existing file in place rather than replacing it; 0666 applies only when the
  // file is created.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error("open " + path.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return Error("write " + path.string() + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  // A failing close is reported as an error, not ignored.
  if (::close(fd) != 0) return Error("close " + path.string() + ": " + std::strerror(errno));
  return Ok();
}

}  // namespace avto::sys
