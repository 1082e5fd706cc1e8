/*
 * Keeps the attached files of a workspace on disk. AddFile stores a file of at least kOwnFileSize
 * bytes without a preview as a file of its own, and appends any other file to the last open unit,
 * starting a new unit named after the file's id when no unit is open. The list of open units lives
 * in units_; WriteUnits copies it to units.txt after each change, and OpenStorage rebuilds it from
 * that file. Sub-folders are created on first use by EnsureDir and remembered in dirs_. All I/O
 * uses POSIX calls that retry on EINTR and return errors naming the operation, the path and the
 * errno text.
 */
#include "engine/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "sys/fd.h"

namespace avto::engine {

namespace {

using sys::Fd;

namespace fs = std::filesystem;

// Used both as the mode of new files and as the mode of new sub-folders.
constexpr mode_t kFileMode = 0755;

// Messages have the form "<op> <path>: <strerror text>"; errno must be passed in before another
// call can change it.
Error SysError(std::string_view op, const fs::path& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
}

// O_CLOEXEC is always added. `mode` matters only when `flags` include O_CREAT.
Result<Fd> OpenFd(const fs::path& path, int flags, mode_t mode = 0) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd.valid()) return SysError("open", path, errno);
  return fd;
}

// write may accept fewer bytes than asked, so the loop skips past each partial write until nothing
// remains. The descriptor is then closed here, so an error that appears only at close is still
// returned.
Status WriteAll(Fd& fd, const fs::path& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (fd.Close() != 0) return SysError("close", path, errno);
  return Ok();
}

// Creates or replaces a file with the bytes.
Status WriteNewFile(const fs::path& path, std::string_view bytes) {
  AVTO_ASSIGN_OR_RETURN(Fd fd, OpenFd(path, O_WRONLY | O_CREAT | O_TRUNC, kFileMode));
  return WriteAll(fd, path, bytes);
}

// Groups numbers by thousands, counting from 1: 0–999 go to "1", 1000–1999 to "2", and 2500 to
// "3". EnsureDir repeats this arithmetic, and the two must stay equal.
std::string SubDirName(int64_t n) {
  return std::to_string(n / 1000 + 1);
}

}  // namespace

Storage::Storage(fs::path path) : path_(std::move(path)) {}

fs::path Storage::UnitPath(int64_t unit) const {
  return path_ / SubDirName(unit) / (std::to_string(unit) + ".unit");
}

fs::path Storage::OwnFilePath(int64_t id) const {
  return path_ / SubDirName(id) / std::to_string(id);
}

// mkdir runs at most once per folder in a process. EEXIST counts as success because the folder may
// be left from an earlier run.
Status Storage::EnsureDir(int64_t n) {
  int64_t dir = n / 1000 + 1;
  if (dirs_.count(dir)) return Ok();
  fs::path p = path_ / std::to_string(dir);
  if (::mkdir(p.c_str(), kFileMode) != 0 && errno != EEXIST) return SysError("mkdir", p, errno);
  dirs_.insert(dir);
  return Ok();
}

// Numbers are separated by newlines, with no trailing newline. An empty list gives an empty file,
// which OpenStorage reads back as no open unit.
Status Storage::WriteUnits() {
  std::string text;
  for (size_t i = 0; i < units_.size(); ++i) {
    if (i > 0) text += '\n';
    text += std::to_string(units_[i]);
  }
  return WriteNewFile(path_ / "units.txt", text);
}

Result<Storage::Placement> Storage::AddFile(int64_t id, std::string_view bytes, int64_t preview) {
  const auto length = static_cast<int64_t>(bytes.size());
  // Example: a 7,000,000-byte file with preview 0 becomes a file of its own at Placement {0, 0}.
  // The same file with a preview goes into a unit.
  if (length >= kOwnFileSize && preview <= 0) {
    AVTO_TRY(EnsureDir(id));
    AVTO_TRY(WriteNewFile(OwnFilePath(id), bytes));
    return Placement{0, 0};
  }
  // A new unit takes the file's id as its number. The bytes are written before the id enters
  // units_ and units.txt.
  if (units_.empty()) {
    AVTO_TRY(EnsureDir(id));
    AVTO_TRY(WriteNewFile(UnitPath(id), bytes));
    units_.push_back(id);
    AVTO_TRY(WriteUnits());
    return Placement{id, 0};
  }
  const int64_t unit = units_.back();
  const fs::path path = UnitPath(unit);
  // With O_APPEND every write lands at the end, so the size taken by fstat before writing is the
  // offset where these bytes begin.
  AVTO_ASSIGN_OR_RETURN(Fd fd, OpenFd(path, O_WRONLY | O_APPEND));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path, errno);
  const int64_t offset = st.st_size;
  AVTO_TRY(WriteAll(fd, path, bytes));
  // Example: a unit of 15,900,000 bytes takes 200,000 more. The file starts at offset 15,900,000
  // and ends at 16,100,000, which is above kUnitLimit. The file stays in the unit, the unit leaves
  // the open list, and the next small file starts a new unit.
  if (offset + length > kUnitLimit) {
    units_.pop_back();
    AVTO_TRY(WriteUnits());
  }
  return Placement{unit, offset};
}

Result<std::string> Storage::ReadFile(int64_t unit, int64_t id, int64_t offset, int64_t length) {
  const fs::path path = unit > 0 ? UnitPath(unit) : OwnFilePath(id);
  if (offset < 0 || length < 0) {
    return Error(fmt::format("read {}: invalid range {}+{}", path.string(), offset, length));
  }
  AVTO_ASSIGN_OR_RETURN(Fd fd, OpenFd(path, O_RDONLY));
  // A length of 0 returns an empty string, but only once the file has opened.
  std::string data(static_cast<size_t>(length), '\0');
  size_t done = 0;
  while (done < data.size()) {
    // pread takes an explicit offset, so the descriptor's position plays no part. A short read
    // continues the loop, and a return of 0 means the file ended before offset + length.
    ssize_t n = ::pread(fd.get(), data.data() + done, data.size() - done,
                        static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) return Error(fmt::format("read {}: unexpected EOF", path.string()));
    done += static_cast<size_t>(n);
  }
  return data;
}

Status Storage::DeleteFile(int64_t unit, int64_t id) {
  // Bytes inside a unit are never removed one by one. Only files of their own are unlinked, and a
  // file already missing is an error.
  if (unit > 0) return Ok();
  const fs::path path = OwnFilePath(id);
  if (::unlink(path.c_str()) != 0) return SysError("remove", path, errno);
  return Ok();
}

Result<std::unique_ptr<Storage>> OpenStorage(const std::string& dir) {
  auto store = std::make_unique<Storage>(dir);
  const fs::path list = store->path_ / "units.txt";
  // A missing units.txt is not an error: it leaves an empty store whose first small file opens a
  // unit.
  Fd fd(::open(list.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return store;
    return SysError("open", list, errno);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", list, errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  size_t start = 0;
  // Trace: "5\n7" yields "5", then "7", then stops at start 4. "5\n" yields "5", then an empty
  // last line that is skipped. Empty text yields one empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
    // Only lines that parse whole as an int64 count, so lines with spaces or a trailing "\r" are
    // dropped.
    if (!line.empty() && ec == std::errc() && p == line.data() + line.size()) {
      store->units_.push_back(n);
    }
    start = end + 1;
  }
  return store;
}

}  // namespace avto::engine
