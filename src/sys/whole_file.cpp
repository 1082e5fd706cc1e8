/*
 * Writes a file whole by filling the sibling temporary file "<path>.new", setting its permissions,
 * syncing and closing it, then renaming it over the target and syncing the folder, in that order.
 * Reads a file whole in fixed-size chunks until end of file. Descriptors are held in Fd so they
 * are closed on every return path.
 */
#include "sys/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "sys/fd.h"

namespace avto::sys {
namespace fs = std::filesystem;

namespace {

Error SysError(std::string_view step, const fs::path& path, int err) {
  return Error(fmt::format("{} {}: {}", step, path.string(), std::strerror(err)));
}

// Writes all of `bytes`, going on after interrupted and partial writes.
bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Flushes a folder's entries (a rename in it) to the disk; failures are ignored.
void SyncFolder(const fs::path& dir) {
  // An empty parent path, as for a bare file name, means the current folder.
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

}  // namespace

Status WriteFileAtomic(const fs::path& path, std::string_view bytes, mode_t mode, Perm perm) {
  fs::path tmp = path;
  tmp += ".new";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return SysError("open", tmp, errno);
  auto fail = [&](std::string_view step) {
    // errno is read first, before Reset and unlink can overwrite it.
    Error e = SysError(step, tmp, errno);
    fd.Reset();
    ::unlink(tmp.c_str());
    return e;
  };
  if (!WriteAll(fd.get(), bytes)) return fail("write");
  // An earlier temporary file keeps its permissions through O_TRUNC: they are set here too.
  if (perm == Perm::kExact && ::fchmod(fd.get(), mode) != 0) return fail("chmod");
  if (::fsync(fd.get()) != 0) return fail("sync");
  // Close is checked before rename, so an error reported only at close leaves `path` untouched.
  if (fd.Close() != 0) return fail("close");
  // The temporary file sits in the same folder as `path`, so rename swaps it in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  SyncFolder(path.parent_path());
  return Ok();
}

Result<std::string> ReadWholeFile(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    // A read of zero bytes is end of file; EINTR is retried above.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace avto::sys
