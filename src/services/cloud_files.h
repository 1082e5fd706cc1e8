// What the copier's parts share about the files of a workspace folder (private to the
// copier): modification times, their local-time texts and stamps, and which files a pass
// never copies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace avto::services::cloud {

// A time in local time as strftime writes it with `layout` (at most 31 bytes).
std::string LocalText(TimePoint t, const char* layout);

// A YYMMDDhhmmss stamp (FileStamp) read back as a local time; nothing when it does not parse.
std::optional<TimePoint> ParseStamp(std::string_view stamp);

// The modification time of a file. Errors: "stat <path>: <system error>".
Result<TimePoint> ModTime(const std::filesystem::path& path);

// The files a pass leaves out, by their path relative to the workspace folder: every record
// file, and the database's own journal files (the database is checkpointed before the walk,
// so app.db alone holds every committed row).
bool NeverCopied(const std::filesystem::path& rel);

}  // namespace avto::services::cloud
