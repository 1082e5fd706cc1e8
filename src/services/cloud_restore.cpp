// The restore of a workspace from the store: the recorded files that differ are fetched
// beside the workspace, then swapped in with its database closed.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "engine/db.h"
#include "engine/fileutil.h"
#include "pool/pool.h"
#include "services/cloud.h"
#include "services/cloud_files.h"

namespace avto::services::cloud {
namespace fs = std::filesystem;

namespace {

// The place in the workspace folder `dir` that the record of `file` may be restored to. The
// records come back with imported archives and from the store, so their names are outside
// input: a name must be a plain relative path with no link on the way (PathInside), name a
// file a pass copies, and the place must hold a regular file or nothing yet.
Result<fs::path> RecordedPlace(const fs::path& dir, const std::string& file) {
  AVTO_ASSIGN_OR_RETURN(fs::path place, engine::file::PathInside(dir, file));
  if (NeverCopied(file)) return Error(fmt::format("name {:?} is never copied", file));
  struct stat st {};
  if (::lstat(place.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Error(fmt::format("name {:?} is not a regular file here", file));
  }
  return place;
}

// Moves a file, making the folders of its new place.
Status Move(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return Error(fmt::format("mkdir {}: {}", to.parent_path().string(), ec.message()));
  fs::rename(from, to, ec);
  if (ec) return Error(fmt::format("rename {}: {}", from.string(), ec.message()));
  return Ok();
}

// Removes a folder when the scope ends.
struct DropFolder {
  fs::path path;
  ~DropFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

Status Cloud::Restore(pool::PoolDB& db, const std::function<void(int64_t, int64_t)>& progress) {
  std::string bucket;
  {
    std::lock_guard lock(mu_);
    if (!ready_) return Error("cloud is disabled");
    bucket = bucket_;
  }
  const fs::path dir = db.Path();
  const int32_t ws = db.WS();
  // Rows committed since the last checkpoint count as a change of app.db.
  AVTO_TRY(db.Db().Sql().Checkpoint());
  AVTO_ASSIGN_OR_RETURN(auto records, LoadRecords(dir));
  AVTO_ASSIGN_OR_RETURN(fs::path staged, engine::file::FolderBeside(dir, "restore"));
  DropFolder dropStaged{staged};

  // Every differing file is fetched first, beside the workspace: a failure here leaves the
  // workspace as it was.
  std::vector<std::string> fetched;
  const int64_t count = static_cast<int64_t>(records.size());
  int64_t n = 0;
  for (const auto& [file, hot] : records) {
    if (progress) progress(++n, count);
    // A record that could write elsewhere than at a file of this workspace is never used.
    Result<fs::path> place = RecordedPlace(dir, file);
    if (!place) {
      opts_.logs->PrintLine(
          fmt::format("restore ws={} record skipped: {}", ws, opts_.logs->Shown(place.error())));
      continue;
    }
    const fs::path& local = *place;
    struct stat st {};
    if (::lstat(local.c_str(), &st) == 0) {
      AVTO_ASSIGN_OR_RETURN(TimePoint t, ModTime(local));
      if (FileStamp(t) == hot) continue;
    } else if (errno != ENOENT) {
      return Error(fmt::format("stat {}: {}", local.string(), std::strerror(errno)));
    }
    // A file that is gone locally is fetched like a changed one.
    const fs::path target = staged / file;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Error(fmt::format("mkdir {}: {}", target.parent_path().string(), ec.message()));
    AVTO_TRY(AWSExec({"cp", ObjectName(bucket, ws, "hot", file), target.string()}));
    if (auto when = ParseStamp(hot)) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch());
      struct timespec times[2];
      times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds.count());
      times[0].tv_nsec = times[1].tv_nsec = 0;
      ::utimensat(AT_FDCWD, target.c_str(), times, 0);
    }
    fetched.push_back(file);
  }
  if (fetched.empty()) return Ok();

  // Then, with the database closed, the fetched files take the place of the local ones (which
  // move aside and come back if anything fails), and the workspace opens on them.
  AVTO_ASSIGN_OR_RETURN(fs::path aside, engine::file::FolderBeside(dir, "old"));
  DropFolder dropAside{aside};
  std::vector<std::string> movedOut, movedIn;
  auto undo = [&] {
    for (auto it = movedIn.rbegin(); it != movedIn.rend(); ++it) {
      (void)Move(dir / *it, staged / *it);
    }
    for (auto it = movedOut.rbegin(); it != movedOut.rend(); ++it) {
      (void)Move(aside / *it, dir / *it);
    }
    movedIn.clear();
    movedOut.clear();
  };
  auto change = [&]() -> Status {
    // Checked again before anything moves: nothing on the way may have become a link while
    // the files were fetched.
    for (const std::string& file : fetched) AVTO_TRY(RecordedPlace(dir, file));
    std::vector<std::string> out = fetched;
    // A new database file must not meet the old one's journal.
    if (std::find(fetched.begin(), fetched.end(), "app.db") != fetched.end()) {
      for (const char* journal : {"app.db-wal", "app.db-shm", "app.db-journal"})
        out.push_back(journal);
    }
    for (const std::string& file : out) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(dir / file, ec))) continue;
      if (Status st = Move(dir / file, aside / file); !st) {
        undo();
        return st;
      }
      movedOut.push_back(file);
    }
    for (const std::string& file : fetched) {
      if (Status st = Move(staged / file, dir / file); !st) {
        undo();
        return st;
      }
      movedIn.push_back(file);
    }
    return Ok();
  };
  AVTO_TRY(pool_.ReopenWith(ws, change, undo));
  return Ok();
}

}  // namespace avto::services::cloud
