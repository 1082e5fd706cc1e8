// The copier: its settings, the timer of its passes, and the passes over the workspaces and
// the register. The record file is in cloud_records.cpp, the client in cloud_client.cpp and
// the restore in cloud_restore.cpp.
#include "services/cloud.h"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/timer.h"
#include "engine/db.h"
#include "engine/fileutil.h"
#include "pool/pool.h"
#include "services/cloud_files.h"

namespace avto::services::cloud {
namespace fs = std::filesystem;

namespace {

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

// Leaves out and logs every record whose name no pass could have written (not a PlainName,
// or a file a pass skips); true when any went.
bool DropStrangeRecords(std::map<std::string, std::string>& records, int32_t ws,
                        base::log::Logs& logs) {
  bool dropped = false;
  for (auto it = records.begin(); it != records.end();) {
    Status plain = engine::file::PlainName(it->first);
    if (plain && !NeverCopied(it->first)) {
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

}  // namespace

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
  Status walked = Walk(dir, {}, NeverCopied, [&](const fs::path& rel) -> Status {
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

std::string Cloud::LastTime(const fs::path& dir) {
  auto t = ModTime(dir / kRecordFile);
  if (!t) return "";
  return LocalText(*t, "%d.%m.%Y %H:%M:%S");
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
