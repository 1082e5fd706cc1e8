// Copies of the workspaces in a bucket of an S3-compatible object store, made file by file by
// an external command-line client (the AWS CLI or one that speaks like it).
//
// Every file of a workspace folder has a current copy ("hot") and the last copy from an
// earlier day ("cold"). The record file cloud.txt in the folder remembers the modification
// time of the version last uploaded of each file, so a pass uploads only what changed and a
// restore downloads only what differs. Passes run every `Period` hours while automatic
// copying is on, and on demand. A pass covers the closed workspaces too: one whose files
// changed since its last copy is opened for its copy and closed again. In mode 0 each pass
// also copies the register of workspaces, so that a node can be rebuilt from the store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace avto::base::log {
class Logs;
}
namespace avto::base::timer {
class Timer;
class DetachableAction;
}  // namespace avto::base::timer
namespace avto::pool {
class Pool;
class PoolDB;
}  // namespace avto::pool

namespace avto::services::cloud {

// The name of the record file in a workspace folder.
inline constexpr const char* kRecordFile = "cloud.txt";

// The records of a cloud.txt text, path -> stamp: one "stamp,path" line each, the stamp being
// the modification time of the version last uploaded (FileStamp); blanks around both parts are
// dropped, lines without a comma ignored, and of a file recorded twice the later line wins.
std::map<std::string, std::string> ParseRecords(std::string_view text);
// Reads a workspace folder's cloud.txt (no file: no records).
Result<std::map<std::string, std::string>> LoadRecords(const std::filesystem::path& dir);
// Writes cloud.txt (0644) atomically (sys::WriteFileAtomic): a reader never sees half of it.
Status SaveRecords(const std::filesystem::path& dir,
                   const std::map<std::string, std::string>& records);

// A time as YYMMDDhhmmss in local time.
std::string FileStamp(TimePoint t);
// The object name of a file: s3://BUCKET[/WS]/hot|cold/PATH (the workspace number only when
// above 0, backslashes of the path turned into slashes). The copier passes only paths that
// are engine::file::PlainName, so that no object name leaves its workspace's prefix.
std::string ObjectName(std::string_view bucket, int32_t ws, std::string_view kind,
                       std::string_view path);
// The name in the bucket of the register of node `node` (mode 0): "pools-<node>.txt", so that
// nodes sharing a bucket keep one each (their workspace numbers never meet).
std::string RegisterName(int32_t node);

// How the client is run: the program, the store's endpoint URL (empty: the client's default,
// else passed as --endpoint-url=) and the region and keys, which reach the client only
// through its environment.
struct ClientOptions {
  std::string command = "aws";
  std::string endpoint;
  std::string region;
  std::string key;
  std::string secret;
};

struct Options {
  ClientOptions client;
  std::shared_ptr<base::log::Logs> logs;  // console lines of the passes; required
  NowFn now = SystemNow;
  // The unit of `Period` and the delay of the extra pass after switching on (tests shorten
  // them).
  std::chrono::milliseconds hour = std::chrono::hours(1);
  std::chrono::milliseconds firstPass = std::chrono::minutes(5);
  // Mode 0: the name in the bucket that each pass copies the register of workspaces to (see
  // RegisterName); empty: the register is not copied.
  std::string registerName;
};

// The copier; one per application.
class Cloud {
 public:
  Cloud(pool::Pool& pool, Options options);
  // Stops the ticks and the pending extra pass; passes already running finish first.
  ~Cloud();
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  // Sets the copier up: checks that the bucket can be listed, then keeps the bucket and the
  // period (at least 1 hour) and switches automatic copying on or off. An empty bucket fails
  // with "undefined backet name"; a failed check returns the client's error and keeps the
  // settings as they were.
  Status Init(std::string_view bucket, int64_t period, bool active);
  // Init on a thread of its own, tried again every `retry` while it fails (each failure is
  // logged), until it succeeds or the copier ends.
  void InitLater(std::string bucket, int64_t period, bool active, std::chrono::milliseconds retry);
  // Switches automatic copying on (a pass over the workspaces every `Period` hours, and one
  // more `firstPass` from now) or off (no more ticks; passes running finish).
  void Active(bool on);
  // One pass over every workspace, when automatic copying is on: each open one (CloudPool),
  // then each closed one whose files changed since its recorded copy (opened for the pass and
  // closed again, see pool::Pool::Visit; an unchanged one stays closed), then, with
  // `registerName`, the register as it stood before the workspaces, when it changed since
  // its last copy. Errors go to the console log; a copier that is ending stops early.
  void CloudPools();
  // One pass over a workspace: nothing when it was not used since its last pass ended or is
  // blocked; otherwise blocked meanwhile, its database checkpointed, and every file that
  // changed since its recorded version uploaded (the day's first change copies the previous
  // day's object to "cold" first). Errors go to the console log, and so do the records and
  // files left out: a record whose name is not a plain relative path (see
  // engine::file::PlainName) or names a file no pass copies is dropped from cloud.txt, a file
  // whose relative path is not such a name (a backslash in it) is not copied.
  void CloudPool(pool::PoolDB& db);
  // Downloads every recorded file whose local copy differs from the record into a folder
  // beside the workspace, then, with the workspace's database closed, moves them in place
  // and reopens it. A failure before the move changes nothing; `progress` is called with the
  // record's number (from 1) and the number of records. cloud.txt is outside input (it comes
  // back with imported archives): a record is used only when its name is a plain relative
  // path with no symbolic link on the way (engine::file::PathInside), names a file a pass
  // copies, and what stands there is a regular file or nothing; any other one is skipped and
  // written to the console log.
  Status Restore(pool::PoolDB& db, const std::function<void(int64_t, int64_t)>& progress);
  // The time of the workspace's last copy (cloud.txt's modification time) as
  // DD.MM.YYYY hh:mm:ss, or "" when it was never copied.
  static std::string LastTime(const std::filesystem::path& dir);
  // Runs the client with its fixed arguments ("s3" and the endpoint) and `args`, `input` on
  // its standard input; a failure is written to the console log with the client's standard
  // error and returned.
  Status AWSExec(const std::vector<std::string>& args,
                 std::optional<std::string> input = std::nullopt);
  // Runs `work` on a thread of its own; the copier waits for it when it is destroyed.
  void Background(std::function<void()> work);

  bool Enabled() const;
  bool IsActive() const;
  int64_t Period() const;
  std::string Bucket() const;
  // The end of the last pass over a workspace (the zero time when none ran).
  TimePoint LastPass(int32_t ws) const;

 private:
  Status Upload(const std::string& bucket, int32_t ws, const std::filesystem::path& dir,
                const std::string& path, const std::string& stamp,
                std::map<std::string, std::string>& records, bool& changed);
  Status Pass(pool::PoolDB& db, const std::string& bucket);
  // The pass of a closed workspace: only when a file changed since its recorded copy.
  void CloudClosed(int32_t ws);
  // Copies the register's text to `registerName` unless that text is already there.
  void CopyRegister(const std::string& text);
  bool Ending() const;

  pool::Pool& pool_;
  const Options opts_;

  // Runs CloudPools on the timer's ticks; detached (waiting for a run in progress) when the
  // copier goes. Set by the constructor, never replaced.
  std::shared_ptr<base::timer::DetachableAction> tick_;

  mutable std::mutex mu_;  // guards every member below
  bool ready_ = false;     // Init succeeded once: the copier is set up
  std::string bucket_;
  int64_t period_ = 0;
  bool active_ = false;
  std::map<int32_t, TimePoint> passes_;        // workspace -> end of its last pass
  std::map<int32_t, bool> copying_;            // workspaces a pass of this copier is working on
  std::string registerCopied_;                 // the register text last copied to bucket_
  std::unique_ptr<base::timer::Timer> timer_;  // replaced at every switching on
  uint64_t switches_ = 0;  // an extra pass runs only when no switch came after its own
  int running_ = 0;        // background threads still at work
  bool ending_ = false;
  std::condition_variable cv_;  // signals ending_, switches_ and running_
};

}  // namespace avto::services::cloud
