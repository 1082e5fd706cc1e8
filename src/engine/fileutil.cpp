/*
 * Wraps POSIX file calls and libzip in helpers that return Status or Result, with every error
 * worded by SysError or ZipError as operation, path and message. An archive is written in three
 * steps: CreateArchive opens a libzip handle, AddEntry or AddTree queue files that are opened and
 * stat'ed now but read by libzip at close, and FinishArchive closes the handle and writes an empty
 * archive by hand when nothing was queued. UnzipFile first runs CheckDeclared over the archive's
 * directory, so the limits can refuse an archive before any folder is made. It then walks the
 * entries by index, tests each target with Inside and copies it through ExtractEntry, bounded by
 * its declared size. NameParts, PathInside and FolderBeside check relative names and create hidden
 * sibling folders.
 */
#include "engine/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "sys/fd.h"
#include "sys/sys.h"

namespace avto::engine::file {
namespace fs = std::filesystem;

namespace {

using sys::Fd;

// "<op> <path>: <system message>", the form of every file system error returned here.
Error SysError(std::string_view op, const fs::path& path, int err = errno) {
  // The default `errno` is read at the call site, so a caller must call SysError before any other
  // call can change errno.
  return Error(std::string(op) + " " + path.string() + ": " + std::strerror(err));
}

// Used when zip_open fails and there is no archive handle to ask for the error.
Error ZipError(std::string_view op, const fs::path& path, zip_error_t* ze) {
  return Error(std::string(op) + " " + path.string() + ": " + zip_error_strerror(ze));
}

// Takes the last error kept on an open archive handle.
Error ZipError(std::string_view op, const fs::path& path, zip_t* zip) {
  return ZipError(op, path, zip_get_error(zip));
}

Status WriteAll(int fd, std::string_view bytes, const fs::path& path) {
  // write may store fewer bytes than asked, so each pass drops the written bytes from the front of
  // the view. A call interrupted by a signal (EINTR) is retried, and any other failure ends the
  // loop with the write error.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// An empty ZIP archive: only the end-of-central-directory record.
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

// Creates (replacing) the archive file of a writer. libzip writes the archive when it is
// closed, into a temporary file that is renamed over the target.
Result<zip_t*> CreateArchive(const fs::path& archive) {
  // Receives libzip's error code when zip_open fails; the code is wrapped in an error struct only
  // to get its message.
  int code = 0;
  // ZIP_TRUNCATE makes an existing archive start empty instead of being added to.
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!zip) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    Error e = ZipError("create", archive, &ze);
    // The message has already been copied into the Error string, so the struct can be released
    // here.
    zip_error_fini(&ze);
    return e;
  }
  return zip;
}

// Finishes the archive. libzip leaves no file at all for an archive without entries, so an
// empty archive is written by hand: callers always get a valid archive file.
Status FinishArchive(zip_t* zip, const fs::path& archive) {
  // Counted before closing, because a successful zip_close frees the handle.
  bool empty = zip_get_num_entries(zip, 0) == 0;
  // A failed zip_close leaves the handle open. The error is read first, then the handle is
  // discarded, because discarding it loses the error.
  if (zip_close(zip) != 0) {
    Error e = ZipError("close", archive, zip);
    zip_discard(zip);
    return e;
  }
  if (!empty) return Ok();
  // Truncates whatever zip_close left at the path and writes the fixed empty-archive bytes.
  Fd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return SysError("create", archive);
  AVTO_TRY(WriteAll(fd.get(), std::string_view(kEmptyZip, sizeof kEmptyZip), archive));
  if (fd.Close() != 0) return SysError("close", archive);
  return Ok();
}

// AddFileToZip at a deflate level (0: the library's default).
Status AddEntry(zip_t* zip, const fs::path& file, std::string_view name, int level) {
  // Open the file now so that a missing or unreadable file is reported by this call; libzip
  // itself reads the contents when the archive is closed.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  // fstat on the opened descriptor describes exactly the file that was opened.
  if (fd.get() < 0) return SysError("open", file);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", file);
  // Opening a folder read-only succeeds, so folders are refused here with EISDIR instead.
  if (S_ISDIR(st.st_mode)) return SysError("read", file, EISDIR);

  // With an empty name, "/a/b/c.txt" is stored as "c.txt".
  std::string entry = name.empty() ? file.filename().string() : std::string(name);
  // Start 0 and length 0 take the whole file; libzip reads it only when the archive closes.
  zip_source_t* src = zip_source_file(zip, file.c_str(), 0, 0);
  if (!src) return ZipError("add", file, zip);
  // If adding fails, the source still belongs to the caller and is freed below. Once added, the
  // archive owns it.
  zip_int64_t index = zip_file_add(zip, entry.c_str(), src, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(src);
    return ZipError("add", file, zip);
  }
  auto idx = static_cast<zip_uint64_t>(index);
  // Level 0 asks for libzip's default. The Unix mode goes into the upper 16 bits of the external
  // attributes: a regular file 0100644 becomes 0100644 << 16, which EntryMode reads back as 0644.
  if (zip_set_file_compression(zip, idx, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(level)) != 0 ||
      zip_file_set_mtime(zip, idx, st.st_mtime, 0) != 0 ||
      zip_file_set_external_attributes(zip, idx, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(st.st_mode & 0xFFFF) << 16) != 0) {
    return ZipError("add", file, zip);
  }
  return Ok();
}

// Adds the files of a folder tree, in name order, under their relative names. Names found in
// `replace` are stored from the mapped file instead, or left out when it is empty; each name
// used is removed from `replace`.
Status AddTree(zip_t* zip, const fs::path& dir, const std::string& prefix,
               std::map<std::string, fs::path>& replace, int level) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // Iteration stops at the first error, which is reported after the loop.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Error("read " + dir.string() + ": " + ec.message());
  // Directory order is not specified, so entries are sorted by name bytes to give the same order
  // on every run.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const auto& entry : entries) {
    std::string name = prefix + entry.path().filename().string();
    // A symbolic link to a folder is not followed; it goes to AddEntry, whose open follows the
    // link and is then refused as a folder.
    bool isDir = entry.is_directory(ec) && !entry.is_symlink(ec);
    if (isDir) {
      // Entries below get the folder's path as a prefix, so "sub/a.txt" for a file a.txt in sub.
      AVTO_TRY(AddTree(zip, entry.path(), name + "/", replace, level));
      continue;
    }
    if (auto it = replace.find(name); it != replace.end()) {
      // Each name used is erased, so the names left in `replace` are exactly the mapped files the
      // tree lacked; ZipDirWith adds those after the tree.
      fs::path from = std::move(it->second);
      replace.erase(it);
      if (!from.empty()) AVTO_TRY(AddEntry(zip, from, name, level));
      continue;
    }
    AVTO_TRY(AddEntry(zip, entry.path(), name, level));
  }
  return Ok();
}

// Creates a folder and its missing parents with the given permissions.
Status MakeDirs(const fs::path& dir, mode_t mode) {
  struct stat st;
  // stat follows symbolic links, so a link to a folder counts as an existing folder.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir", dir, ENOTDIR);
  }
  // Recursion stops at the root ("/" has no relative path) and at a bare relative name ("a" has no
  // parent). For "/x/y" it checks "/x", then "/", which exists.
  if (dir.has_relative_path() && dir.has_parent_path() && dir.parent_path() != dir) {
    AVTO_TRY(MakeDirs(dir.parent_path(), mode));
  }
  // EEXIST is accepted because the folder may appear between the stat above and this mkdir.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return SysError("mkdir", dir);
  return Ok();
}

// Permission bits recorded for an entry, or `fallback` when the archive has none.
mode_t EntryMode(zip_t* zip, zip_uint64_t index, mode_t fallback) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  // Only entries made on Unix carry a mode in the upper 16 bits of the attributes.
  if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attr) != 0) return fallback;
  if (opsys != ZIP_OPSYS_UNIX) return fallback;
  // Keeps only the permission bits: 0100755 << 16 gives 0755. File type, setuid, setgid and sticky
  // bits are dropped, and a zero mode falls back.
  mode_t mode = (attr >> 16) & 0777;
  return mode != 0 ? mode : fallback;
}

// Whether `target` (already lexically normal) lies inside `root`.
bool Inside(const fs::path& root, const fs::path& target) {
  // With root "/d", target "/d/a/b" gives "a/b" (inside) and "/e" gives "../e" (outside). The
  // result is empty when the two paths cannot be related, and that counts as outside.
  fs::path rel = target.lexically_relative(root);
  if (rel.empty()) return false;
  auto first = rel.begin();
  return *first != "..";
}

struct ZipCloser {
  // zip_discard closes a read-only handle without writing anything back.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Writes one entry to `target`, never more than the `declared` bytes of its directory
// record: an entry that holds more is refused and its file removed.
Status ExtractEntry(zip_t* zip, zip_uint64_t index, const std::string& name, const fs::path& target,
                    mode_t mode, const fs::path& archive, uint64_t declared, bool& oversize) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(zip, index, 0));
  if (!in) return ZipError("read", archive, zip);
  // Created with the entry's mode, to which the process umask still applies.
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.get() < 0) return SysError("open", target);
  // Every failure after the open removes the partial file.
  auto drop = [&target](Error e) {
    ::unlink(target.c_str());
    return e;
  };
  char buf[64 * 1024];
  uint64_t written = 0;
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf, sizeof buf);
    if (n < 0) return drop(ZipError("read", archive, zip_file_get_error(in.get())));
    if (n == 0) break;
    // The chunk is checked against what is still allowed before it is written, so at most
    // `declared` bytes reach the disk. With declared 100000, the first 65536 bytes are written,
    // leaving 34464 allowed; a further full chunk is refused before it is written.
    if (static_cast<uint64_t>(n) > declared - written) {
      // Lets the caller report kOversize instead of a plain read error.
      oversize = true;
      return drop(
          Error(fmt::format("unzip {}: entry \"{}\" holds more than the {} bytes it declares",
                            archive.string(), name, declared)));
    }
    Status st = WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), target);
    if (!st) return drop(std::move(st).error());
    written += static_cast<uint64_t>(n);
  }
  // A failed close is reported and the file removed, because its data may not be complete.
  if (out.Close() != 0) return drop(SysError("close", target));
  return Ok();
}

// Whether `unpacked` bytes stored in `stored` are more than `ratio` to one; INT64_MAX is no
// bound at all.
bool OverRatio(uint64_t unpacked, uint64_t stored, int64_t ratio) {
  if (ratio == INT64_MAX) return false;
  const auto r = static_cast<uint64_t>(ratio);
  // If stored × r would overflow, the bound is beyond any uint64, so no count can exceed it.
  // Otherwise, stored 1000 at ratio 100 allows 100000 bytes, and 100001 is over.
  if (stored > UINT64_MAX / r) return false;
  return unpacked > stored * r;
}

// What the directory of an open archive declares, held against the limits. Nothing is
// written here.
Status CheckDeclared(zip_t* zip, const fs::path& archive, const UnzipLimits& limits,
                     UnzipReport& report, std::vector<uint64_t>& sizes) {
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0) return ZipError("read", archive, zip);
  // Recorded before the limit check, so the report carries the count even for kTooMany.
  report.entries = count;
  if (count > limits.maxEntries) {
    report.fault = UnzipFault::kTooMany;
    return Error(fmt::format("unzip {}: {} entries, more than the {} allowed", archive.string(),
                             count, limits.maxEntries));
  }
  // The sizes are kept for ExtractEntry, which uses each one as the bound for its entry.
  sizes.reserve(static_cast<size_t>(count));
  uint64_t total = 0;
  std::string dense;  // the first large entry that shrank past the ratio
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return ZipError("read", archive, zip);
    }
    // Both sizes are needed: the unpacked size for the byte bound and the compressed size for the
    // ratio.
    if ((st.valid & ZIP_STAT_SIZE) == 0 || (st.valid & ZIP_STAT_COMP_SIZE) == 0) {
      report.fault = UnzipFault::kNotArchive;
      return Error(fmt::format("unzip {}: entry {} has no recorded size", archive.string(), i));
    }
    sizes.push_back(st.size);
    // A saturating sum: it stops at UINT64_MAX instead of wrapping.
    total = st.size > UINT64_MAX - total ? UINT64_MAX : total + st.size;
    // Only the first large, dense entry is named. Entries below kRatioFrom declared bytes are
    // never held to the ratio.
    if (dense.empty() && st.size >= static_cast<uint64_t>(kRatioFrom) &&
        OverRatio(st.size, st.comp_size, limits.maxRatio)) {
      // An entry without a name is identified by its index.
      dense = st.name != nullptr ? st.name : std::to_string(i);
    }
  }
  // Clamped because the report holds a signed count.
  report.bytes = total > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(total);
  struct stat file;
  // The archive file's size on disk is the stored byte count for the whole-archive ratio.
  if (::stat(archive.c_str(), &file) != 0) return SysError("stat", archive);
  const auto stored = static_cast<uint64_t>(file.st_size);
  // The ratio is checked before the byte limit, so an archive that breaks both reports kRatio.
  if (!dense.empty() ||
      (total >= static_cast<uint64_t>(kRatioFrom) && OverRatio(total, stored, limits.maxRatio))) {
    report.fault = UnzipFault::kRatio;
    report.entry = dense;
    return Error(fmt::format("unzip {}: {} shrinks more than {} to one", archive.string(),
                             dense.empty() ? "the archive" : "entry \"" + dense + "\"",
                             limits.maxRatio));
  }
  if (report.bytes > limits.maxBytes) {
    report.fault = UnzipFault::kTooLarge;
    return Error(fmt::format("unzip {}: the entries declare {} bytes, more than the {} allowed",
                             archive.string(), total, limits.maxBytes));
  }
  return Ok();
}

}  // namespace

Result<int64_t> Size(const fs::path& path) {
  struct stat st;
  // lstat does not follow links, so a link counts 0 and is never descended into.
  if (::lstat(path.c_str(), &st) != 0) return SysError("lstat", path);
  if (S_ISLNK(st.st_mode)) return int64_t{0};
  if (!S_ISDIR(st.st_mode)) return static_cast<int64_t>(st.st_size);
  std::error_code ec;
  int64_t total = 0;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    // Any failure in a child stops the whole sum.
    AVTO_ASSIGN_OR_RETURN(int64_t n, Size(it->path()));
    total += n;
  }
  if (ec) return Error("read " + path.string() + ": " + ec.message());
  return total;
}

Status AppendFile(const fs::path& path, std::string_view bytes) {
  // With O_APPEND every write lands at the current end of the file. The mode 0644 applies only
  // when the file is created.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return SysError("open", path);
  AVTO_TRY(WriteAll(fd.get(), bytes, path));
  if (fd.Close() != 0) return SysError("close", path);
  return Ok();
}

Status CreateDir(const fs::path& path) {
  struct stat st;
  // Anything already at the path, including a file, counts as success.
  if (::stat(path.c_str(), &st) == 0) return Ok();
  if (::mkdir(path.c_str(), 0755) != 0) return SysError("mkdir", path);
  return Ok();
}

Status ZipFiles(const fs::path& archive, const std::vector<fs::path>& files) {
  AVTO_ASSIGN_OR_RETURN(zip_t * zip, CreateArchive(archive));
  Status result = Ok();
  for (const auto& f : files) {
    // Files are stored under their base names; the first failure stops the loop.
    result = AddFileToZip(zip, f);
    if (!result) break;
  }
  // The archive is finished even after a failure, so the handle is freed. An add error is returned
  // in preference to a close error.
  Status closed = FinishArchive(zip, archive);
  return result ? closed : result;
}

Status AddFileToZip(zip_t* zip, const fs::path& file, std::string_view name) {
  return AddEntry(zip, file, name, 0);
}

Status ZipDir(const fs::path& dir, const fs::path& archive) {
  AVTO_ASSIGN_OR_RETURN(zip_t * zip, CreateArchive(archive));
  std::map<std::string, fs::path> none;
  // No replacements, with level 0 (libzip's default).
  Status result = AddTree(zip, dir, "", none, 0);
  Status closed = FinishArchive(zip, archive);
  return result ? closed : result;
}

Status ZipDirWith(const fs::path& dir, const fs::path& archive,
                  const std::map<std::string, fs::path>& replace, int level) {
  AVTO_ASSIGN_OR_RETURN(zip_t * zip, CreateArchive(archive));
  // A copy, because AddTree erases each name it uses.
  std::map<std::string, fs::path> left = replace;
  Status result = dir.empty() ? Ok() : AddTree(zip, dir, "", left, level);
  // The leftovers are added in name order; a failure in AddTree skips them all.
  for (const auto& [name, from] : left) {
    if (!result) break;
    if (!from.empty()) result = AddEntry(zip, from, name, level);
  }
  Status closed = FinishArchive(zip, archive);
  return result ? closed : result;
}

Status UnzipFile(const fs::path& archive, const fs::path& dest, UnzipReport* report,
                 const UnzipLimits& limits) {
  UnzipReport ignored;
  // A local report receives the results when the caller passes none, so the code below always has
  // a report to fill.
  UnzipReport& out = report != nullptr ? *report : ignored;
  out = UnzipReport{};
  UnzipFault& why = out.fault;
  // Stays kNotArchive only if the open fails. After the open it becomes kOther until a specific
  // fault is set.
  why = UnzipFault::kNotArchive;
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!zip) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    Error e = ZipError("open", archive, &ze);
    zip_error_fini(&ze);
    return e;
  }
  why = UnzipFault::kOther;
  std::vector<uint64_t> sizes;  // declared by each entry
  // Runs before any folder is created, so a refused archive leaves nothing on disk.
  AVTO_TRY(CheckDeclared(zip.get(), archive, limits, out, sizes));
  std::error_code ec;
  // The destination is made absolute and normalised so that Inside compares it against targets of
  // the same form.
  fs::path root = fs::absolute(dest, ec);
  if (ec) return Error("unzip " + dest.string() + ": " + ec.message());
  root = root.lexically_normal();
  // "/d/" normalises with an empty file name and is trimmed to "/d".
  if (root.has_relative_path() && !root.has_filename()) root = root.parent_path();
  AVTO_TRY(MakeDirs(root, 0755));

  // Each parent folder is passed to MakeDirs only once per call.
  std::set<fs::path> made;  // parent folders already created in this call
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(zip.get(), index, 0);
    if (!raw) return ZipError("read", archive, zip.get());
    std::string name = raw;
    fs::path rel(name);
    fs::path target = (root / rel).lexically_normal();
    // With root "/d", "../x" normalises to "/x" and is refused, as is an absolute name such as
    // "/etc/p".
    if (rel.is_absolute() || rel.has_root_path() || !Inside(root, target)) {
      why = UnzipFault::kOutside;
      out.entry = name;
      return Error("unzip " + archive.string() + ": entry \"" + name +
                   "\" lies outside the destination folder");
    }
    // The folder entry "sub/" normalises to "/d/sub/", which is trimmed to "/d/sub".
    if (!target.has_filename()) target = target.parent_path();
    // A trailing slash marks a folder entry, created with its recorded mode or 0755.
    if (!name.empty() && name.back() == '/') {
      AVTO_TRY(MakeDirs(target, EntryMode(zip.get(), index, 0755)));
      continue;
    }
    fs::path parent = target.parent_path();
    if (made.insert(parent).second) AVTO_TRY(MakeDirs(parent, 0755));
    bool oversize = false;
    // A file gets its recorded mode or 0644, and at most its declared size.
    Status st = ExtractEntry(zip.get(), index, name, target, EntryMode(zip.get(), index, 0644),
                             archive, sizes[i], oversize);
    if (!st) {
      // Other failures from ExtractEntry keep kOther.
      if (oversize) {
        why = UnzipFault::kOversize;
        out.entry = name;
      }
      return st;
    }
  }
  why = UnzipFault::kNone;
  return Ok();
}

Result<int64_t> FreeSpace(const fs::path& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return SysError("statvfs", path);
  // Counts the blocks available to unprivileged users times the fragment size, clamped to
  // INT64_MAX.
  const uint64_t bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return bytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
}

namespace {

// The parts of a plain relative name, or why it is none (see PlainName).
Result<std::vector<std::string_view>> NameParts(std::string_view name) {
  // `{:?}` quotes and escapes the name in the message.
  auto refuse = [name](std::string_view why) {
    return Error(fmt::format("name {:?} {}", name, why));
  };
  if (name.empty()) return refuse("is empty");
  if (name.find('\0') != std::string_view::npos) return refuse("holds a NUL byte");
  if (name.find('\\') != std::string_view::npos) return refuse("holds a backslash");
  if (name.front() == '/') return refuse("is absolute");
  // The parts are views into `name` and are valid only while the caller's text is.
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t slash = name.find('/', at);
    std::string_view part =
        name.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // "a/b" gives {"a", "b"}. "a//b" and "a/" are refused for their empty part.
    if (part.empty() || part == "." || part == "..") {
      return refuse("has an empty, \".\" or \"..\" part");
    }
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return parts;
}

}  // namespace

Status PlainName(std::string_view name) {
  // Only the verdict is kept; the parts are dropped.
  AVTO_TRY(NameParts(name));
  return Ok();
}

Result<fs::path> PathInside(const fs::path& root, std::string_view name) {
  // Only a name whose every part stays below the root makes the disk be looked at.
  AVTO_ASSIGN_OR_RETURN(std::vector<std::string_view> parts, NameParts(name));
  fs::path place = root;
  bool present = true;  // every folder so far exists
  for (size_t i = 0; i < parts.size(); ++i) {
    place /= std::string(parts[i]);
    // Once one part is missing, the parts below cannot exist, so they are joined without being
    // checked.
    if (!present) continue;
    struct stat st;
    // lstat does not follow links, so a link anywhere on the way, the last part included, is
    // refused.
    if (::lstat(place.c_str(), &st) != 0) {
      if (errno != ENOENT) return SysError("lstat", place);
      present = false;
    } else if (S_ISLNK(st.st_mode)) {
      return Error(fmt::format("name {:?} passes a symbolic link", name));
    } else if (i + 1 < parts.size() && !S_ISDIR(st.st_mode)) {
      return Error(fmt::format("name {:?} passes a file that is not a folder", name));
    }
  }
  return place;
}

Result<fs::path> FolderBeside(const fs::path& dir, std::string_view kind) {
  fs::path norm = dir.lexically_normal();
  // "/x/data/" is trimmed to "/x/data" so the folder's own name is used.
  if (!norm.has_filename()) norm = norm.parent_path();
  for (int i = 0; i < 100; ++i) {
    // For "/x/data" and kind "tmp", the name is "/x/.data-tmp-" followed by the random code, in
    // the same parent.
    fs::path p = norm.parent_path() /
                 fmt::format(".{}-{}-{}", norm.filename().string(), kind, sys::SecureRandStr(8));
    // mkdir fails with EEXIST on a name already taken, so an existing folder is never reused. Only
    // that error tries a new code, at most 100 times.
    if (::mkdir(p.c_str(), 0755) == 0) return p;
    if (errno != EEXIST) {
      return Error(fmt::format("mkdir {}: {}", p.string(), std::strerror(errno)));
    }
  }
  return Error("mkdir " + norm.string() + ": no free name beside the folder");
}

}  // namespace avto::engine::file
