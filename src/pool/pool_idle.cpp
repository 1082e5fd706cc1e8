// Closing of idle workspaces: the limits, the choice of what to close, and the visits that
// open a closed workspace for a moment of work.
#include <algorithm>
#include <cstdint>

#include "pool/pool.h"

namespace avto::pool {

void Pool::SetLimits(std::chrono::minutes idle, size_t maxOpen, std::function<bool(PoolDB&)> keep) {
  MutexLock lock(limitsMu_);
  idle_ = idle;
  maxOpen_ = maxOpen;
  keep_ = std::move(keep);
}

void Pool::CloseOverLimit() {
  size_t limit = 0;
  {
    MutexLock lock(limitsMu_);
    limit = maxOpen_;
  }
  if (limit == 0) return;
  size_t open = 0;
  {
    ReaderLock lock(mu_);
    open = dbs_.size();
  }
  if (open > limit) CloseIdle(opts_.now());
}

size_t Pool::CloseIdle(TimePoint now) {
  std::chrono::minutes idle;
  size_t maxOpen = 0;
  std::function<bool(PoolDB&)> keep;
  {
    MutexLock lock(limitsMu_);
    idle = idle_;
    maxOpen = maxOpen_ > 0 ? maxOpen_ : SIZE_MAX;
    keep = keep_;
  }
  // Chosen and taken out of the map under the pool's lock; forgotten outside it, since the
  // last reference may close a database.
  std::vector<std::shared_ptr<PoolDB>> closed;
  {
    WriterLock lock(mu_);
    struct Candidate {
      int32_t ws;
      TimePoint last;
    };
    std::vector<Candidate> closable;
    size_t open = 0;
    for (auto& [ws, db] : dbs_) {
      if (!db) continue;
      ++open;
      if (db->IsBlocked() || db->InUse(db, 1)) continue;
      if (keep && keep(*db)) continue;
      closable.push_back({ws, db->Last()});
    }
    // The least recently used first.
    std::sort(closable.begin(), closable.end(),
              [](const Candidate& a, const Candidate& b) { return a.last < b.last; });
    for (const Candidate& c : closable) {
      const bool idleLong = idle.count() > 0 && now - c.last >= idle;
      if (!idleLong && open <= maxOpen) break;
      std::shared_ptr<PoolDB> db = DetachLocked(c.ws);
      if (!db) continue;
      closed.push_back(std::move(db));
      --open;
    }
  }
  for (auto& db : closed) db->DropUser(0);
  return closed.size();
}

Status Pool::Visit(int32_t ws, const std::function<void(PoolDB&)>& work) {
  bool wasOpen = false;
  {
    ReaderLock lock(mu_);
    auto it = dbs_.find(ws);
    wasOpen = it != dbs_.end() && it->second;
  }
  AVTO_ASSIGN_OR_RETURN(std::shared_ptr<PoolDB> db, Open(ws));
  const TimePoint opened = db->Last();
  work(*db);
  if (wasOpen) return Ok();
  std::shared_ptr<PoolDB> closed;
  {
    WriterLock lock(mu_);
    auto it = dbs_.find(ws);
    // Holders: the map and `db`. A request touches the workspace when it takes a user.
    if (it == dbs_.end() || it->second != db || db->IsBlocked() || db->Last() != opened ||
        db->InUse(db, 2)) {
      return Ok();
    }
    closed = DetachLocked(ws);
  }
  // Forgotten outside the pool's lock: the last reference closes the database.
  if (closed) closed->DropUser(0);
  return Ok();
}

std::shared_ptr<PoolDB> Pool::DetachLocked(int32_t ws) {
  auto take = [this, ws]() REQUIRES(mu_) {
    auto it = dbs_.find(ws);
    if (it == dbs_.end()) return std::shared_ptr<PoolDB>();
    std::shared_ptr<PoolDB> db = std::move(it->second);
    dbs_.erase(it);
    return db;
  };
  // A workspace being opened or reopened right now is left to that.
  auto lockIt = openLocks_.find(ws);
  if (lockIt == openLocks_.end() || !lockIt->second) return take();
  Mutex& opening = *lockIt->second;
  if (!opening.try_lock()) return nullptr;
  std::shared_ptr<PoolDB> db = take();
  opening.unlock();
  return db;
}

}  // namespace avto::pool
