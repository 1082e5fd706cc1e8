// Files read and written whole. A file written here is replaced atomically: a reader, or the
// program after a crash, finds either the old file or the whole new one, never a part.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace avto::sys {

// Whether the permissions given to WriteFileAtomic are the file's exactly, or what the
// process's umask leaves of them (as open(2) makes a file).
enum class Perm { kExact, kUmask };

// Writes `bytes` to `path` through the temporary file "<path>.new" beside it: the temporary
// file is written, flushed to the disk, renamed over `path`, and then the folder is flushed so
// that the rename itself survives a crash. `mode` gives the new file's permissions (see Perm).
// Errors: "<step> <temporary file>: <system error>", the step being open, write, chmod, sync,
// close or rename; the temporary file is removed then (unless it could not be opened) and
// `path` is left as it was. A failed flush of the folder is not reported: the new file is in
// place by then and readers see it; a crash may at worst bring back the previous whole file.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                       Perm perm = Perm::kExact);

// The whole file. Errors: "open <path>: <system error>", "read <path>: <system error>".
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

}  // namespace avto::sys
