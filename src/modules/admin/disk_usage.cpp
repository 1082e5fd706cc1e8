#include "modules/admin/disk_usage.h"

#include <memory>
#include <vector>

#include "base/log.h"
#include "engine/fileutil.h"
#include "pool/pool.h"

namespace avto::modules::admin {

AdminAction::AdminAction(pool::Pool& pool, std::chrono::milliseconds pause)
    : pool_(pool), pause_(pause) {}

void AdminAction::TimerAction(TimePoint) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    ++running_;
  }
  std::vector<std::shared_ptr<pool::PoolDB>> open = pool_.OpenWorkspaces();
  bool first = true;
  for (const auto& db : open) {
    if (!db->IsUpdated()) continue;
    if (!first) {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, pause_, [this] { return stopped_; })) break;
    }
    first = false;
    // The mark is taken off before measuring: a change made while the folder is walked
    // marks the workspace again for the next tick.
    db->Updated(false);
    auto size = engine::file::Size(db->Path());
    if (size) {
      db->Db().Size = *size;
    } else {
      // Measured again at the next tick.
      db->Updated(true);
      pool_.Logs().Print("AdminAction", size.error());
    }
  }
  std::lock_guard lock(mu_);
  --running_;
  cv_.notify_all();
}

void AdminAction::Stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace avto::modules::admin
