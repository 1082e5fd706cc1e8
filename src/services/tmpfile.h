// Temporary files of a workspace (export archives, uploaded archives, safety copies): each has
// a number and a name that carries its expiry, so the register is rebuilt from the folder after
// a restart. An hourly clean-up removes the expired ones, and the files a workspace keeps are
// held to a bound of bytes per workspace (Fit).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/result.h"

namespace avto::base::log {
class Logs;
}

namespace avto::base::timer {
class Timer;
class DetachableAction;
}  // namespace avto::base::timer

namespace avto::sys {
class Random;
}

namespace avto::services::tmpfile {

// How long a new file lives, and the clean-up's period.
inline constexpr std::chrono::hours kLifetime{3};
inline constexpr std::chrono::hours kCleanupPeriod{1};
// Ids are drawn from [0, kMaxID).
inline constexpr int64_t kMaxID = 4000000;

struct TmpFile {
  std::string filename;  // the name inside the temporary directory
  std::string original;  // the name asked for, "/", ":", "?" and "\" replaced by "_"
  TimePoint till;        // when it expires
  int32_t ws = 0;
  int64_t id = 0;
};

// The expiry stamp of file names: two-digit year, month, day, hour and minute in local time
// ("2503091405" for 14:05 on 9 March 2025).
std::string FormatStamp(TimePoint t);
// Reads a stamp as local time; nothing unless it is exactly ten digits of a real minute.
// Two-digit years 69-99 are 1969-1999, 00-68 are 2000-2068.
std::optional<TimePoint> ParseStamp(std::string_view stamp);
// "/", ":", "?" and "\" replaced by "_".
std::string CleanName(std::string_view name);
// "<stamp>-<ws>-<id>-<original>".
std::string FileName(const TmpFile& f);
// The entry a file name describes; nothing for names that do not follow the pattern.
std::optional<TmpFile> ParseTemp(std::string_view name);

// The register, owned by the application.
class Files {
 public:
  // Starts the clean-up timer, registers every file of `dir` whose name follows the pattern,
  // then runs the clean-up once. An unreadable directory is an error. Failures to remove a
  // file are written to `logs` (to a console-only log of its own when none is given).
  // `space` is the most bytes the files of one workspace may hold together (see Fit; 0: no
  // bound). File ids are drawn from `random` (a generator of its own, seeded from the clock,
  // when none is given).
  static Result<std::unique_ptr<Files>> Init(
      std::filesystem::path dir, NowFn now = SystemNow,
      std::chrono::milliseconds period = std::chrono::milliseconds(kCleanupPeriod),
      std::shared_ptr<base::log::Logs> logs = nullptr, int64_t space = 0,
      std::shared_ptr<sys::Random> random = nullptr);
  // Stops the timer and waits for a clean-up in progress.
  ~Files();
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // Registers a new file of a workspace expiring kLifetime from now under an unused id; the
  // caller creates the file itself at Name().
  TmpFile New(int32_t ws, std::string_view name);
  std::optional<TmpFile> Find(int64_t id) const;
  // Find, then Delete when found.
  void DeleteByID(int64_t id);
  // Removes the file and unregisters it. A failure to remove is written to the console log;
  // the entry is unregistered all the same.
  void Delete(const TmpFile& f);

  // Holds the workspace of `f`, just written completely, to its bound: when the sizes of the
  // workspace's registered files together pass it, the files left from before the register
  // started go, the oldest first (nothing of this process refers to them: tasks and downloads
  // do not outlive it); when they still pass it, `f` is removed and the catalogue error
  // "etmpspace" with the bound in MiB returned. No other file is ever removed here, so an
  // export archive waiting for or under its download stays. An `f` no longer registered (its
  // task went meanwhile) is left alone.
  Status Fit(const TmpFile& f);
  // Fit with `f` in place of the other files of its workspace registered under its name:
  // those are not counted, and are removed once `f` is kept; when `f` is not, they stay.
  Status FitInstead(const TmpFile& f);

  // The full path of a file.
  std::filesystem::path Name(const TmpFile& f) const;
  // Its size on disk.
  Result<int64_t> Size(const TmpFile& f) const;
  // The path of a registered file that belongs to workspace `ws`; otherwise the error
  // "unknown temp file <id>".
  Result<std::filesystem::path> PathFor(int32_t ws, int64_t id) const;

  // The clean-up: removes and unregisters every file whose expiry lies before `now`.
  void TimerAction(TimePoint now);

  const std::filesystem::path& Dir() const { return dir_; }
  size_t Count() const;

 private:
  Files(std::filesystem::path dir, NowFn now);
  void RemoveLocked(const TmpFile& f) REQUIRES(mu_);
  Status FitLocked(const TmpFile& f, bool instead) REQUIRES(mu_);

  const std::filesystem::path dir_;
  const NowFn now_;
  std::shared_ptr<base::log::Logs> logs_;  // set by Init, never changed
  std::shared_ptr<sys::Random> random_;    // set by Init, never changed; has its own lock
  mutable SharedMutex mu_;                 // also held while files are removed
  std::map<int64_t, TmpFile> files_ GUARDED_BY(mu_);
  std::set<int64_t> leftovers_ GUARDED_BY(mu_);  // ids of files found at the start
  int64_t space_ = 0;                            // the bound of a workspace's files; set by Init
  // Set by the constructor, never changed; the timer has its own lock.
  std::shared_ptr<base::timer::DetachableAction> hook_;
  std::unique_ptr<base::timer::Timer> timer_;
};

}  // namespace avto::services::tmpfile
