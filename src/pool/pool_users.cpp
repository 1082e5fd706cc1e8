// The cache of a workspace's users: each user is read once and kept until the users or roles
// tables change, and his state is loaded with him.
#include "pool/pool.h"

#include "base/lang.h"

namespace avto::pool {

std::shared_ptr<User> PoolDB::CachedUser(int32_t userId) const {
  MutexLock l(usersMu_);
  auto it = users_.find(userId);
  return it == users_.end() ? nullptr : it->second;
}

void PoolDB::CacheUser(const std::shared_ptr<User>& user) {
  MutexLock l(usersMu_);
  users_[user->info.id] = user;
}

void PoolDB::DropUser(int32_t userId) {
  // Destroyed outside the lock: a user may hold the last reference to this workspace.
  std::map<int32_t, std::shared_ptr<User>> gone;
  MutexLock l(usersMu_);
  if (userId <= 0) {
    gone.swap(users_);
  } else if (auto it = users_.find(userId); it != users_.end()) {
    gone.emplace(it->first, std::move(it->second));
    users_.erase(it);
  }
}

bool PoolDB::InUse(const std::shared_ptr<PoolDB>& self, long poolRefs) const {
  MutexLock l(usersMu_);
  for (const auto& [id, user] : users_) {
    if (user && user.use_count() > 1) return true;
  }
  // Each cached user holds its workspace; anything beyond those and the pool's is a holder.
  return self.use_count() > poolRefs + static_cast<long>(users_.size());
}

Result<std::shared_ptr<User>> Pool::LoadUser(PoolDB& db, int32_t userId) {
  // Read before the row: a change committed in between makes the next request read again,
  // never the other way round (the count grows only after a commit).
  const uint64_t changes = db.Db().Sql().Changes();
  auto row = db.Db().Sql().QueryRow(
      "SELECT u.id, u.login, u.passhash, u.name, u.branch, u.id_role, r.rights FROM users as u "
      "LEFT JOIN roles as r ON r.id = u.id_role WHERE u.id = ?",
      {int64_t{userId}});
  if (!row) {
    // A deleted user's token is refused like one of a changed password.
    if (engine::sql::IsNoRows(row.error())) return base::lang::Err("eauth");
    return std::move(row).error();
  }
  const auto& v = *row;
  if (std::holds_alternative<std::monostate>(v[6])) {
    // The group row is gone: the rights cannot be known.
    return Error("sql: converting NULL to string is unsupported");
  }
  auto user = std::make_shared<User>();
  user->changes = changes;
  user->info.id = static_cast<int32_t>(engine::sql::AsInt(v[0]));
  user->info.login = engine::sql::AsText(v[1]);
  user->info.passhash = engine::sql::AsText(v[2]);
  user->info.name = engine::sql::AsText(v[3]);
  user->info.branch = engine::sql::AsInt(v[4]);
  user->info.roleId = engine::sql::AsInt(v[5]);
  user->info.rights = engine::sql::AsText(v[6]);
  user->info.levels = ParseRights(user->info.rights, opts_.groupCount);
  user->tableGroups = opts_.tableGroups;
  return user;
}

void Pool::LastSeen(PoolDB& db, User& user) {
  TimePoint now = opts_.now();
  bool save = false;
  {
    MutexLock l(db.usersMu_);
    user.last = now;
    if (now > user.saved + std::chrono::minutes(15)) {
      user.saved = now;
      save = true;
    }
  }
  // The state file is written outside every lock.
  if (save && user.states && opts_.noteSeen) opts_.noteSeen(*user.states, UnixSeconds(now));
}

Result<std::shared_ptr<User>> Pool::Get(int32_t ws, int32_t userId) {
  AVTO_ASSIGN_OR_RETURN(std::shared_ptr<PoolDB> db, Open(ws));
  // The common case costs a map lookup and an atomic read.
  std::shared_ptr<User> user = db->CachedUser(userId);
  if (!user || user->changes != db->Db().Sql().Changes()) {
    MutexLock loading(db->loadMu_);
    std::shared_ptr<User> old = db->CachedUser(userId);
    if (old && old->changes == db->Db().Sql().Changes()) {
      user = old;  // read by another request meanwhile
    } else {
      auto loaded = LoadUser(*db, userId);
      if (!loaded) {
        db->DropUser(userId);
        return std::move(loaded).error();
      }
      user = std::move(*loaded);
      user->db = db;
      if (old) {
        // The same person: the state in memory (possibly ahead of its file) and the
        // interface choices carry over.
        user->states = old->states;
        user->SetTheme(old->Theme());
        MutexLock l(db->usersMu_);
        user->last = old->last;
        user->saved = old->saved;
      } else {
        int64_t stateId = (static_cast<int64_t>(db->WS()) << 32) + userId;
        if (opts_.loadState) {
          AVTO_ASSIGN_OR_RETURN(user->states, opts_.loadState(stateId));
        }
      }
      db->CacheUser(user);
    }
  }
  LastSeen(*db, *user);
  db->Touch(opts_.now());
  return user;
}

Status Pool::ClearUser(int32_t ws, int32_t userId) {
  AVTO_ASSIGN_OR_RETURN(std::shared_ptr<PoolDB> db, Open(ws));
  db->DropUser(userId);
  return Ok();
}

}  // namespace avto::pool
