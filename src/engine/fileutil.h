// File system and ZIP archive helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

typedef struct zip zip_t;

namespace avto::engine::file {

// Bytes of a file or of a whole folder tree; symbolic links count 0.
Result<int64_t> Size(const std::filesystem::path& path);

// Appends bytes to a file, creating it with 0644 when missing.
Status AppendFile(const std::filesystem::path& path, std::string_view bytes);

// Creates one folder (not its parents) with 0755 unless it exists.
Status CreateDir(const std::filesystem::path& path);

// A new empty hidden folder beside `dir` (in the same parent, so that entries move between
// the two by renaming), named after it and `kind` with a random code from the operating
// system's source.
Result<std::filesystem::path> FolderBeside(const std::filesystem::path& dir, std::string_view kind);

// Whether `name` is a plain relative path: components joined by "/", none of them empty, "."
// or "..", and no backslash or NUL byte anywhere, so that it means one place below a folder on
// every system and normalises to itself. The error says why it is not.
Status PlainName(std::string_view name);

// The place of `name` in the folder `root`: a PlainName with no symbolic link on the way, the
// place itself included, and only folders before it; the parts that do not exist yet are fine
// (they are made as folders later). Names from outside (records, archives) pass through here
// before anything is written at their place.
Result<std::filesystem::path> PathInside(const std::filesystem::path& root, std::string_view name);

// Writes an archive (replacing an existing one) holding the files under their base names.
// Entry names are unique: a second file of an already stored base name is an error.
Status ZipFiles(const std::filesystem::path& archive,
                const std::vector<std::filesystem::path>& files);

// Adds a file to an open archive, deflated, under `name` (the file's base name when empty).
// Entry time and permissions come from the file. The contents are read when the archive is
// closed (zip_close), so the file must stay in place until then.
Status AddFileToZip(zip_t* zip, const std::filesystem::path& file, std::string_view name = {});

// Writes an archive of a folder tree; entries are relative paths with "/" between levels.
Status ZipDir(const std::filesystem::path& dir, const std::filesystem::path& archive);

// ZipDir with some entries taken from elsewhere: `replace` maps an entry name (relative, "/"
// between levels) to the file stored under that name instead of the folder's own, or to an
// empty path to leave the folder's file out. Mapped files that the folder lacks are added
// after the tree; an empty `dir` archives the mapped files alone. Entries are deflated at
// `level` (1 fastest to 9 smallest).
Status ZipDirWith(const std::filesystem::path& dir, const std::filesystem::path& archive,
                  const std::map<std::string, std::filesystem::path>& replace, int level = 6);

// Bytes free for unprivileged writers on the file system that holds `path`.
Result<int64_t> FreeSpace(const std::filesystem::path& path);

// Bounds of an extraction, held against what the archive's directory declares before
// anything is written. The ratio is of declared (unpacked) bytes to stored bytes: of every
// entry against its compressed size, and of the whole archive against the archive file's
// size; each only from kRatioFrom declared bytes on, as small entries (a database's empty
// pages, a short text) may well shrink more and cannot fill a disk.
struct UnzipLimits {
  int64_t maxBytes = INT64_MAX;    // all entries together
  int64_t maxEntries = INT64_MAX;  // folders included
  int64_t maxRatio = INT64_MAX;    // INT64_MAX: no bound
};
inline constexpr int64_t kRatioFrom = int64_t{16} << 20;

// Why an extraction failed, for callers that answer in words of their own.
enum class UnzipFault {
  kNone,
  kNotArchive,  // the file is not a readable ZIP archive
  kOutside,     // an entry would land outside the destination folder
  kTooMany,     // more entries than UnzipLimits::maxEntries
  kTooLarge,    // the entries declare more than UnzipLimits::maxBytes
  kRatio,       // an entry, or the archive, declares more than maxRatio bytes per stored byte
  kOversize,    // an entry unpacks to more bytes than it declares
  kOther,       // reading an entry or writing the folder failed
};

// What the archive declared, and the entry a failure is about.
struct UnzipReport {
  UnzipFault fault = UnzipFault::kNone;
  int64_t entries = 0;
  int64_t bytes = 0;  // declared by all entries together (INT64_MAX when more)
  std::string entry;  // the entry of kOutside, kRatio (empty for the whole archive), kOversize
};

// Extracts an archive into a folder (created with its parents). The limits are checked
// first and refuse the archive before anything is written; an entry that would land outside
// the folder is refused and stops the extraction, and so does an entry that unpacks to more
// than its declared size: its file is removed, and no entry is ever written past its
// declared size. When `report` is given it receives the kind of failure (kNone on success)
// and the declared figures.
Status UnzipFile(const std::filesystem::path& archive, const std::filesystem::path& dest,
                 UnzipReport* report = nullptr, const UnzipLimits& limits = {});

}  // namespace avto::engine::file
