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
// the two by renaming), named after it and `kind` with a random number.
Result<std::filesystem::path> FolderBeside(const std::filesystem::path& dir, std::string_view kind);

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

// Why an extraction failed, for callers that answer in words of their own.
enum class UnzipFault {
  kNone,
  kNotArchive,  // the file is not a readable ZIP archive
  kOutside,     // an entry would land outside the destination folder
  kOther,       // reading an entry or writing the folder failed
};

// Extracts an archive into a folder (created with its parents). An entry that would land
// outside the folder is refused and stops the extraction. When `fault` is given it receives
// the kind of failure (kNone on success).
Status UnzipFile(const std::filesystem::path& archive, const std::filesystem::path& dest,
                 UnzipFault* fault = nullptr);

}  // namespace avto::engine::file
