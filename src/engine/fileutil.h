// File system and ZIP archive helpers.
#pragma once

#include <cstdint>
#include <filesystem>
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

// Extracts an archive into a folder (created with its parents). An entry that would land
// outside the folder is refused and stops the extraction.
Status UnzipFile(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace avto::engine::file
