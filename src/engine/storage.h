// The store of attached files of one workspace: small files packed one after another into
// unit files of up to about 16 MB, large files kept as files of their own.
//
// Layout inside the store's folder: a number n (unit number or file id) lives in the
// sub-folder n/1000+1; a unit is "<n>.unit" (its number is the id of its first file), a file
// stored alone is "<id>" without extension; units.txt lists the open units, one per line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace avto::engine {

// Files shorter than this go into a unit; longer ones are stored alone (unless they carry a
// preview, which must follow its picture in a unit).
inline constexpr int64_t kOwnFileSize = 6000000;
// A unit is closed for new files once an append takes it past this size.
inline constexpr int64_t kUnitLimit = 16000000;

class Storage {
 public:
  explicit Storage(std::filesystem::path path);
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Where a stored file's bytes are: unit 0 means a file of its own (offset 0).
  struct Placement {
    int64_t unit = 0;
    int64_t offset = 0;
  };

  // The lock of the store. Held for writing by every change of the files and of their
  // register rows (saves with files, deletions), for reading by file reads. AddFile,
  // ReadFile and DeleteFile take no lock themselves: the caller holds it.
  std::shared_mutex& Mutex() { return mu_; }

  const std::filesystem::path& Path() const { return path_; }
  // The open units; the last one receives new small files. Guarded by Mutex().
  const std::vector<int64_t>& Units() const { return units_; }
  // Sub-folder numbers known to exist. Guarded by Mutex().
  const std::set<int64_t>& Dirs() const { return dirs_; }

  // Stores the bytes of file `id`. `preview` is the length of a preview included at the end
  // of `bytes`; such a file always goes into a unit. Returns where the bytes went. Errors of
  // the file system are returned; bytes already appended to a unit stay there.
  Result<Placement> AddFile(int64_t id, std::string_view bytes, int64_t preview);

  // Reads `length` bytes at `offset` of unit `unit` (or of the file of its own `id` when the
  // unit is 0). A file shorter than offset + length is an error.
  Result<std::string> ReadFile(int64_t unit, int64_t id, int64_t offset, int64_t length);

  // Removes the file of its own `id` when `unit` is 0; unit bytes are left in place.
  Status DeleteFile(int64_t unit, int64_t id);

  // The paths of a unit and of a file stored alone.
  std::filesystem::path UnitPath(int64_t unit) const;
  std::filesystem::path OwnFilePath(int64_t id) const;

 private:
  friend Result<std::unique_ptr<Storage>> OpenStorage(const std::string& dir);

  Status EnsureDir(int64_t n);
  Status WriteUnits();

  std::shared_mutex mu_;
  const std::filesystem::path path_;
  std::vector<int64_t> units_;  // guarded by mu_
  std::set<int64_t> dirs_;      // guarded by mu_
};

// Opens the store in folder `dir` (which is not created) and reads its units.txt; a missing
// units.txt means no open unit, lines that are not decimal numbers are skipped.
Result<std::unique_ptr<Storage>> OpenStorage(const std::string& dir);

}  // namespace avto::engine
