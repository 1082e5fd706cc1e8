#include "services/cloud.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/timer.h"
#include "engine/db.h"
#include "engine/fileutil.h"
#include "pool/pool.h"
#include "sys/sys.h"
#include "sys/text.h"

namespace avto::services::cloud {
namespace fs = std::filesystem;

namespace {

std::string Trim(std::string_view s) {
  return std::string(sys::Trim(s));
}

std::tm Local(TimePoint t) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::string Format(TimePoint t, const char* layout) {
  std::tm tm = Local(t);
  char buf[32];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

// A YYMMDDhhmmss stamp read back as a local time; nothing when it does not parse.
std::optional<TimePoint> ParseStamp(std::string_view stamp) {
  if (stamp.size() != 12 ||
      !std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto two = [&](size_t at) { return (stamp[at] - '0') * 10 + (stamp[at + 1] - '0'); };
  std::tm tm{};
  tm.tm_year = 100 + two(0);
  tm.tm_mon = two(2) - 1;
  tm.tm_mday = two(4);
  tm.tm_hour = two(6);
  tm.tm_min = two(8);
  tm.tm_sec = two(10);
  tm.tm_isdst = -1;
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  std::time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  return SysClock::from_time_t(t);
}

// The modification time of a file.
Result<TimePoint> ModTime(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error(fmt::format("stat {}: {}", path.string(), std::strerror(errno)));
  }
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The files of a folder, recursively, the entries of each folder in name order, as paths
// relative to `root`; `skip` says which relative paths to leave out.
Status Walk(const fs::path& root, const fs::path& rel,
            const std::function<bool(const fs::path&)>& skip,
            const std::function<Status(const fs::path&)>& visit) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(root / rel, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Error(fmt::format("read {}: {}", (root / rel).string(), ec.message()));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& entry : entries) {
    fs::path child = rel / entry.path().filename();
    if (skip(child)) continue;
    fs::file_status st = entry.symlink_status(ec);
    if (ec) return Error(fmt::format("stat {}: {}", entry.path().string(), ec.message()));
    if (fs::is_directory(st)) {
      AVTO_TRY(Walk(root, child, skip, visit));
    } else if (fs::is_regular_file(st)) {
      AVTO_TRY(visit(child));
    }
  }
  return Ok();
}

// Files a pass leaves out: every record file, and the database's own journal files (the
// database is checkpointed before the walk, so app.db alone holds every committed row).
bool Skipped(const fs::path& rel) {
  const std::string name = rel.filename().string();
  if (name == kRecordFile) return true;
  if (rel.has_parent_path()) return false;
  return name == "app.db-wal" || name == "app.db-shm" || name == "app.db-journal";
}

// The place in the workspace folder `dir` that the record of `file` may be restored to. The
// records come back with imported archives and from the store, so their names are outside
// input: a name must be a plain relative path with no link on the way (PathInside), name a
// file a pass copies, and the place must hold a regular file or nothing yet.
Result<fs::path> RecordedPlace(const fs::path& dir, const std::string& file) {
  AVTO_ASSIGN_OR_RETURN(fs::path place, engine::file::PathInside(dir, file));
  if (Skipped(file)) return Error(fmt::format("name {:?} is never copied", file));
  struct stat st {};
  if (::lstat(place.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Error(fmt::format("name {:?} is not a regular file here", file));
  }
  return place;
}

// Leaves out and logs every record whose name no pass could have written (not a PlainName,
// or a file a pass skips); true when any went.
bool DropStrangeRecords(std::map<std::string, std::string>& records, int32_t ws,
                        base::log::Logs& logs) {
  bool dropped = false;
  for (auto it = records.begin(); it != records.end();) {
    Status plain = engine::file::PlainName(it->first);
    if (plain && !Skipped(it->first)) {
      ++it;
      continue;
    }
    logs.PrintLine(fmt::format(
        "CloudPools ws={} record skipped: {}", ws,
        plain ? fmt::format("name {:?} is never copied", it->first) : plain.error().Text()));
    it = records.erase(it);
    dropped = true;
  }
  return dropped;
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

std::map<std::string, std::string> ParseRecords(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    out[Trim(line.substr(comma + 1))] = Trim(line.substr(0, comma));
  }
  return out;
}

Result<std::map<std::string, std::string>> LoadRecords(const fs::path& dir) {
  const fs::path path = dir / kRecordFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::map<std::string, std::string>();
    return Error(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error(fmt::format("read {}: input/output error", path.string()));
  return ParseRecords(text.str());
}

Status SaveRecords(const fs::path& dir, const std::map<std::string, std::string>& records) {
  std::string text;
  for (const auto& [file, hot] : records) text += fmt::format("{},{}\n", hot, file);
  const fs::path path = dir / kRecordFile;
  const fs::path temp = dir / (std::string(kRecordFile) + ".new");
  AVTO_TRY(sys::UploadFile(text, temp));
  ::chmod(temp.c_str(), 0644);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error e(fmt::format("rename {}: {}", temp.string(), std::strerror(errno)));
    ::unlink(temp.c_str());
    return e;
  }
  return Ok();
}

std::string FileStamp(TimePoint t) {
  return Format(t, "%y%m%d%H%M%S");
}

std::string ObjectName(std::string_view bucket, int32_t ws, std::string_view kind,
                       std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (ws > 0) return fmt::format("s3://{}/{}/{}/{}", bucket, ws, kind, p);
  return fmt::format("s3://{}/{}/{}", bucket, kind, p);
}

std::string RegisterName(int32_t node) {
  return fmt::format("pools-{}.txt", node);
}

// ---- Cloud ----

Cloud::Cloud(pool::Pool& pool, Options options)
    : pool_(pool),
      opts_(std::move(options)),
      tick_(std::make_shared<base::timer::DetachableAction>([this] { CloudPools(); })) {}

Cloud::~Cloud() {
  std::unique_ptr<base::timer::Timer> timer;
  {
    std::unique_lock lock(mu_);
    ending_ = true;
    timer = std::move(timer_);
    cv_.notify_all();
  }
  timer.reset();
  tick_->Detach();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

Status Cloud::AWSExec(const std::vector<std::string>& args, std::optional<std::string> input) {
  std::vector<std::string> all = {"s3"};
  if (!opts_.client.endpoint.empty()) all.push_back("--endpoint-url=" + opts_.client.endpoint);
  all.insert(all.end(), args.begin(), args.end());
  sys::ProcessIO io;
  std::string errors;
  io.error = &errors;
  io.input = std::move(input);
  if (!opts_.client.region.empty()) io.env.push_back("AWS_DEFAULT_REGION=" + opts_.client.region);
  if (!opts_.client.key.empty()) io.env.push_back("AWS_ACCESS_KEY_ID=" + opts_.client.key);
  if (!opts_.client.secret.empty()) {
    io.env.push_back("AWS_SECRET_ACCESS_KEY=" + opts_.client.secret);
  }
  Status st = sys::Process(opts_.client.command, all, io);
  if (st) return Ok();
  std::string reason = Trim(errors);
  opts_.logs->Print("AWSExec error", reason.empty() ? st.error().Text() : reason);
  return Error(reason.empty() ? st.error().Text() : reason);
}

Status Cloud::Init(std::string_view bucket, int64_t period, bool active) {
  if (bucket.empty()) return Error("undefined backet name");
  AVTO_TRY(AWSExec({"ls", "s3://" + std::string(bucket)}));
  {
    std::lock_guard lock(mu_);
    ready_ = true;
    if (bucket_ != bucket) registerCopied_.clear();
    bucket_ = std::string(bucket);
    period_ = period < 1 ? 1 : period;
  }
  Active(active);
  return Ok();
}

void Cloud::InitLater(std::string bucket, int64_t period, bool active,
                      std::chrono::milliseconds retry) {
  Background([this, bucket = std::move(bucket), period, active, retry] {
    for (;;) {
      Status st = Init(bucket, period, active);
      if (st) return;
      opts_.logs->Print("cloud:", st.error());
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, retry, [this] { return ending_; })) return;
    }
  });
}

void Cloud::Active(bool on) {
  std::unique_ptr<base::timer::Timer> old;
  uint64_t mine = 0;
  {
    std::lock_guard lock(mu_);
    active_ = on;
    old = std::move(timer_);
    mine = ++switches_;
    cv_.notify_all();
    if (on && !ending_) {
      auto period = opts_.hour * std::max<int64_t>(period_, 1);
      timer_ = std::make_unique<base::timer::Timer>(period);
      timer_->AddTask(tick_);
    }
  }
  // Ends the old ticks; a pass it started runs on to its end.
  old.reset();
  if (!on) return;
  Background([this, mine] {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, opts_.firstPass, [&] { return ending_ || switches_ != mine; })) return;
    lock.unlock();
    CloudPools();
  });
}

void Cloud::Background(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (ending_) return;
    ++running_;
  }
  auto done = [this] {
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  };
  try {
    std::thread([work = std::move(work), done] {
      work();
      done();
    }).detach();
  } catch (const std::system_error& e) {
    done();
    opts_.logs->Print("cloud: cannot start a thread:", e.what());
  }
}

void Cloud::CloudPools() {
  if (!IsActive()) return;
  // Taken first: every workspace the copied register names has had its pass by then.
  std::string registerText;
  if (!opts_.registerName.empty()) {
    for (const pool::PoolInfo& info : pool_.Register()) registerText += pool::FormatPoolLine(info);
  }
  std::set<int32_t> open;
  std::vector<std::shared_ptr<pool::PoolDB>> dbs = pool_.OpenWorkspaces();
  for (std::shared_ptr<pool::PoolDB>& db : dbs) {
    if (Ending()) return;
    open.insert(db->WS());
    CloudPool(*db);
    // Let go at once: a workspace held here could not close while the pass goes on.
    db.reset();
  }
  for (int32_t ws : pool_.Workspaces()) {
    if (Ending()) return;
    if (!open.count(ws)) CloudClosed(ws);
  }
  if (!opts_.registerName.empty()) CopyRegister(registerText);
}

void Cloud::CloudClosed(int32_t ws) {
  const fs::path dir = pool_.WorkspaceDir(ws);
  // A closed workspace has nothing in its journal files, so its files alone tell whether it
  // changed; a journal left by a crash counts as a change and is settled by the opening.
  Status checked = [&]() -> Status {
    AVTO_ASSIGN_OR_RETURN(auto records, LoadRecords(dir));
    bool changed = false;
    AVTO_TRY(Walk(
        dir, {},
        [&](const fs::path& rel) {
          return changed || rel.filename() == kRecordFile || !engine::file::PlainName(rel.string());
        },
        [&](const fs::path& rel) -> Status {
          AVTO_ASSIGN_OR_RETURN(TimePoint t, ModTime(dir / rel));
          auto it = records.find(rel.string());
          if (it == records.end() || FileStamp(t) > it->second) changed = true;
          return Ok();
        }));
    if (!changed) return Ok();
    return pool_.Visit(ws, [this](pool::PoolDB& db) { CloudPool(db); });
  }();
  if (!checked) {
    opts_.logs->PrintLine(
        fmt::format("CloudPools ws={} {}", ws, opts_.logs->Shown(checked.error())));
  }
}

void Cloud::CopyRegister(const std::string& text) {
  std::string bucket;
  {
    std::lock_guard lock(mu_);
    if (!ready_ || text == registerCopied_) return;
    bucket = bucket_;
  }
  Status st = AWSExec({"cp", "-", fmt::format("s3://{}/{}", bucket, opts_.registerName)}, text);
  if (!st) {
    opts_.logs->PrintLine(
        fmt::format("CloudPools {} {}", opts_.registerName, opts_.logs->Shown(st.error())));
    return;
  }
  std::lock_guard lock(mu_);
  if (bucket == bucket_) registerCopied_ = text;
}

bool Cloud::Ending() const {
  std::lock_guard lock(mu_);
  return ending_;
}

void Cloud::CloudPool(pool::PoolDB& db) {
  const int32_t ws = db.WS();
  std::string bucket;
  {
    std::lock_guard lock(mu_);
    if (!ready_ || copying_[ws] || db.IsBlocked()) return;
    auto it = passes_.find(ws);
    if (it != passes_.end() && db.Last() < it->second) return;
    copying_[ws] = true;
    bucket = bucket_;
  }
  Status st = [&] {
    pool::Blocked blocked(db);
    return Pass(db, bucket);
  }();
  {
    std::lock_guard lock(mu_);
    passes_[ws] = opts_.now();
    copying_.erase(ws);
  }
  if (!st)
    opts_.logs->PrintLine(fmt::format("CloudPools ws={} {}", ws, opts_.logs->Shown(st.error())));
}

Status Cloud::Pass(pool::PoolDB& db, const std::string& bucket) {
  const fs::path dir = db.Path();
  const int32_t ws = db.WS();
  // Everything committed goes into app.db itself, which is then copied alone.
  AVTO_TRY(db.Db().Sql().Checkpoint());
  AVTO_ASSIGN_OR_RETURN(auto records, LoadRecords(dir));
  // Strange records are dropped for good: the record file is written again without them.
  bool changed = DropStrangeRecords(records, ws, *opts_.logs);
  Status walked = Walk(dir, {}, Skipped, [&](const fs::path& rel) -> Status {
    // A name that a restore would refuse (a backslash in it) is not copied either: its object
    // name would mean another place.
    if (Status plain = engine::file::PlainName(rel.string()); !plain) {
      opts_.logs->PrintLine(
          fmt::format("CloudPools ws={} file skipped: {}", ws, opts_.logs->Shown(plain.error())));
      return Ok();
    }
    AVTO_ASSIGN_OR_RETURN(TimePoint t, ModTime(dir / rel));
    return Upload(bucket, ws, dir, rel.string(), FileStamp(t), records, changed);
  });
  // The records of what was uploaded before a failure are kept too.
  if (changed) {
    if (Status saved = SaveRecords(dir, records); !saved) {
      opts_.logs->PrintLine(
          fmt::format("CloudPools ws={} {}", ws, opts_.logs->Shown(saved.error())));
    }
  }
  return walked;
}

Status Cloud::Upload(const std::string& bucket, int32_t ws, const fs::path& dir,
                     const std::string& path, const std::string& stamp,
                     std::map<std::string, std::string>& records, bool& changed) {
  auto it = records.find(path);
  const std::string hot = it == records.end() ? std::string() : it->second;
  if (stamp <= hot) return Ok();
  if (hot.size() >= 7 && hot.compare(0, 6, stamp, 0, 6) != 0) {
    AVTO_TRY(
        AWSExec({"cp", ObjectName(bucket, ws, "hot", path), ObjectName(bucket, ws, "cold", path)}));
  }
  AVTO_TRY(AWSExec({"cp", (dir / path).string(), ObjectName(bucket, ws, "hot", path)}));
  records[path] = stamp;
  changed = true;
  return Ok();
}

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

std::string Cloud::LastTime(const fs::path& dir) {
  auto t = ModTime(dir / kRecordFile);
  if (!t) return "";
  return Format(*t, "%d.%m.%Y %H:%M:%S");
}

bool Cloud::Enabled() const {
  std::lock_guard lock(mu_);
  return ready_;
}

bool Cloud::IsActive() const {
  std::lock_guard lock(mu_);
  return active_;
}

int64_t Cloud::Period() const {
  std::lock_guard lock(mu_);
  return period_;
}

std::string Cloud::Bucket() const {
  std::lock_guard lock(mu_);
  return bucket_;
}

TimePoint Cloud::LastPass(int32_t ws) const {
  std::lock_guard lock(mu_);
  auto it = passes_.find(ws);
  return it == passes_.end() ? TimePoint{} : it->second;
}

}  // namespace avto::services::cloud
