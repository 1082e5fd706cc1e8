// Workspaces: the register of mode 0 (pools.txt), the open workspace databases, their cached
// users, creation of workspaces with their first user, password checks and blocking.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/result.h"
#include "engine/db.h"
#include "pool/user.h"

namespace avto::pool {

// One line of the workspace register.
struct PoolInfo {
  int32_t id = 0;
  int64_t created = 0;
  std::string passhash;
  std::string login;
};

// Parses one register line ("%d %d %s %s"); nothing for a malformed line.
std::optional<PoolInfo> ParsePoolLine(std::string_view line);
std::string FormatPoolLine(const PoolInfo& info);

// The smallest workspace number above `after` that node `node` of `nodes` signs up: n > 0
// with n % nodes == node (after 0, node 0 of 2 gives 2 and node 1 gives 1).
int32_t NextOwnNumber(int32_t after, int32_t node, int32_t nodes);

// A login with its Latin and Cyrillic capitals lower-cased (text::FoldCase), as Verify
// compares logins.
std::string FoldLogin(std::string_view login);

// One open workspace.
class PoolDB {
 public:
  PoolDB(int32_t ws, std::unique_ptr<engine::DB> db, std::filesystem::path dir);

  engine::DB& Db() { return *db_; }
  const engine::DB& Db() const { return *db_; }
  int32_t WS() const { return ws_; }

  void Block(bool on) { blocked_ = on; }
  bool IsBlocked() const { return blocked_; }
  void Updated(bool on) { updated_ = on; }
  bool IsUpdated() const { return updated_; }
  TimePoint Last() const { return TimePoint(TimePoint::duration(last_.load())); }
  void Touch(TimePoint t) { last_ = t.time_since_epoch().count(); }

  // The workspace folder, joined with `name` when one is given.
  std::filesystem::path Path(std::string_view name = {}) const;

  // Lock around workspace-wide work (see Blocked); nothing else here takes it.
  std::shared_mutex Mu;

  // The tables whose committed changes make cached users reload.
  static const std::vector<std::string>& WatchedTables();

 private:
  friend class Pool;

  // The cached user, or nothing.
  std::shared_ptr<User> CachedUser(int32_t userId) const EXCLUDES(usersMu_);
  void CacheUser(const std::shared_ptr<User>& user) EXCLUDES(usersMu_);
  // Forgets one user, or every user when `userId` is 0 or less.
  void DropUser(int32_t userId) EXCLUDES(usersMu_);
  // Whether anything besides the pool holds the workspace or one of its cached users: a
  // request, a task or a copy. `poolRefs` is how many holders of the workspace the pool
  // itself accounts for (its map).
  bool InUse(const std::shared_ptr<PoolDB>& self, long poolRefs) const;

  const int32_t ws_;
  const std::unique_ptr<engine::DB> db_;
  const std::filesystem::path dir_;
  mutable Mutex usersMu_;
  // Users seen since the workspace was opened, each with the change count of the users and
  // roles tables it was read at. usersMu_ also guards the last-seen times of its users.
  std::map<int32_t, std::shared_ptr<User>> users_ GUARDED_BY(usersMu_);
  // Held while a user of this workspace is read from the database, so that a user is read
  // (and its state file loaded) once even when several requests find it missing or stale.
  Mutex loadMu_ ACQUIRED_BEFORE(usersMu_);
  // Atomic: no lock.
  std::atomic<int64_t> last_{0};
  std::atomic<bool> blocked_{false};
  std::atomic<bool> updated_{false};
};

// Blocks a workspace for other requests for the life of the object. The workspace lock
// orders the operations that read or rewrite all of a workspace's files (export, import,
// object-store copies); the mark is set again once the lock is held, since an operation that
// held it before clears the mark when it ends.
class Blocked {
 public:
  explicit Blocked(PoolDB& db) : db_(db) {
    db_.Block(true);
    lock_ = std::unique_lock(db_.Mu);
    db_.Block(true);
  }
  ~Blocked() { Release(); }
  Blocked(const Blocked&) = delete;
  Blocked& operator=(const Blocked&) = delete;
  void Release() {
    if (!lock_.owns_lock()) return;
    db_.Block(false);
    lock_.unlock();
  }

 private:
  PoolDB& db_;
  std::unique_lock<std::shared_mutex> lock_;
};

struct PoolOptions {
  std::filesystem::path dataDir;
  const engine::Base* base = nullptr;
  bool loadRegister = false;  // mode 0
  // Mode 0 behind a proxy: this node (from 0) of `nodes` signs up only workspace numbers n
  // with n % nodes == node, so that a workspace code names the node that keeps it.
  int32_t node = 0;
  int32_t nodes = 1;
  // Access-right groups: table -> group index, and the number of groups.
  const std::map<std::string, int, std::less<>>* tableGroups = nullptr;
  int groupCount = 0;
  NowFn now = SystemNow;
  // Where the pool reports failures it does not return (a workspace's size that cannot be
  // read); without it the pool keeps console-only logs of its own.
  std::shared_ptr<base::log::Logs> logs;
  // The per-user state lives in a layer above: the start-up hands in how a user's state is
  // read (by workspace << 32 | user id) and how his last visit is noted in it.
  std::function<Result<std::shared_ptr<services::states::States>>(int64_t id)> loadState;
  std::function<void(services::states::States&, int64_t unixSeconds)> noteSeen;
};

class Pool {
 public:
  static Result<std::unique_ptr<Pool>> Init(PoolOptions options);
  // Drops the cached users of every open workspace (each user holds its workspace).
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The user of a workspace, opening the workspace and loading the user when needed. A
  // cached user is read again when the users or roles tables of its workspace changed since
  // it was read (any committed write, by any code path); a user whose row is gone is
  // forgotten and refused with `eauth`.
  Result<std::shared_ptr<User>> Get(int32_t ws, int32_t userId);
  // Creates a workspace database with the role "Администраторы" and its first user.
  Status Create(int32_t ws, std::string_view login, std::string_view passhash);
  // Sign-up (mode 0): a new numbered workspace registered in pools.txt, numbered after the
  // last one registered with the next number of this node (see PoolOptions::node).
  Result<PoolInfo> CreatePool(std::string_view login, std::string_view password);
  // Password check against a workspace's users (login compared case-insensitively).
  Result<std::optional<UserInfo>> Verify(int32_t ws, std::string_view login,
                                         std::string_view password);
  // Password check against the register (login compared exactly).
  std::optional<PoolInfo> VerifyPool(std::string_view login, std::string_view password);
  Status ChangePass(int32_t ws, std::string_view passhash);
  int64_t CountUsers(int32_t ws);
  // Forgets a cached user (every user of the workspace when `userId` is 0 or less).
  Status ClearUser(int32_t ws, int32_t userId);
  // Closes and reopens a workspace database (after a restore or import).
  Result<std::shared_ptr<PoolDB>> Reopen(int32_t ws);
  // Closes a workspace database, runs `change` on its closed folder and opens it again.
  // When `change` fails, or the changed folder does not open, `undo` (called only after a
  // `change` that succeeded) puts the folder back and the workspace is opened as it was; the
  // first error is returned. Requests for the workspace wait meanwhile.
  Result<std::shared_ptr<PoolDB>> ReopenWith(int32_t ws, const std::function<Status()>& change,
                                             const std::function<void()>& undo);
  // The open workspace (opening it when needed).
  Result<std::shared_ptr<PoolDB>> Open(int32_t ws);

  // Register lookups (mode 0).
  bool IsRegistered(int32_t ws);
  bool HasLogin(std::string_view login);
  std::vector<PoolInfo> Register();

  // Every open workspace.
  std::vector<std::shared_ptr<PoolDB>> OpenWorkspaces();
  // The number of every workspace kept here, open or closed: the registered ones in mode 0,
  // workspace 0 otherwise.
  std::vector<int32_t> Workspaces();
  // Runs `work` on a workspace, opening it for the work when it is closed. A workspace opened
  // here is closed again afterwards unless a request used it meanwhile or anything else holds
  // it (it is then left to the idle rule like any other). Errors: those of Open (a blocked
  // workspace, a database that does not open); `work` did not run then.
  Status Visit(int32_t ws, const std::function<void(PoolDB&)>& work);

  // How long an open workspace may go without a request (zero: for ever), how many may stay
  // open (zero: any number), and a rule that keeps one open beyond that.
  void SetLimits(std::chrono::minutes idle, size_t maxOpen, std::function<bool(PoolDB&)> keep = {});
  // Closes the open workspaces without a request for the idle time, then the least recently
  // used ones while more than the most allowed are open. A workspace is never closed while it
  // is blocked (export, import, copies), while a request or task holds it or one of its
  // users, while it is being opened, or while `keep` asks for it. Closing forgets its cached
  // users (their states are saved as they change) and ends its database connections once the
  // last holder lets go; the next request opens it again. Returns how many closed. Also run
  // after every opening that takes the count past the limit.
  size_t CloseIdle(TimePoint now);

  const std::filesystem::path& DataDir() const { return opts_.dataDir; }
  base::log::Logs& Logs() const { return *opts_.logs; }
  std::filesystem::path WorkspaceDir(int32_t ws) const;
  const engine::Base& Base() const { return *opts_.base; }

 private:
  explicit Pool(PoolOptions options) : opts_(std::move(options)) {}
  Status LoadPools();
  // The open workspace from the map, or nothing; a blocked one is an error.
  Result<std::shared_ptr<PoolDB>> Lookup(int32_t ws);
  // The lock that one opening (or reopening) of the workspace holds.
  Mutex& OpenLock(int32_t ws) EXCLUDES(mu_);
  // Opens the database of a workspace (disk work: no pool lock held).
  Result<std::shared_ptr<PoolDB>> OpenDisk(int32_t ws);
  // Makes the workspace database report changes of users and roles.
  static Status Watch(engine::DB& db);
  // Creates the workspace's folder and database (disk work: no pool lock held).
  Result<std::shared_ptr<PoolDB>> CreateDisk(int32_t ws, std::string_view login,
                                             std::string_view passhash);
  Result<std::shared_ptr<User>> LoadUser(PoolDB& db, int32_t userId);
  void LastSeen(PoolDB& db, User& user);
  // CloseIdle when more workspaces are open than allowed.
  void CloseOverLimit();
  // Takes an open workspace out of the map for closing (mu_ held), unless it is being opened
  // right now (nullptr then); the caller lets go of it outside the lock.
  std::shared_ptr<PoolDB> DetachLocked(int32_t ws) REQUIRES(mu_);
  Status WriteRegister(const std::vector<PoolInfo>& list);

  const PoolOptions opts_;
  // Guards dbs_, openLocks_, list_, ids_ and logins_; held only to look up or change them, never
  // across disk work.
  SharedMutex mu_;
  std::map<int32_t, std::shared_ptr<PoolDB>> dbs_ GUARDED_BY(mu_);
  // One lock per workspace ever opened, held by the one request that opens it (others for
  // the same workspace wait on it; requests for other workspaces do not). Never erased, so
  // a reference stays valid.
  std::map<int32_t, std::unique_ptr<Mutex>> openLocks_ GUARDED_BY(mu_);
  std::vector<PoolInfo> list_ GUARDED_BY(mu_);
  std::set<int32_t> ids_ GUARDED_BY(mu_);  // the numbers of list_
  std::map<std::string, PoolInfo, std::less<>> logins_ GUARDED_BY(mu_);
  // Held across each change of the register (list_, logins_ and pools.txt together), so
  // that the file is written in the order of the changes. Taken before mu_.
  Mutex registerMu_ ACQUIRED_BEFORE(mu_);
  std::filesystem::path registerPath_;  // set by Init, never changed
  // The limits of SetLimits; guarded by limitsMu_ (taken alone, never with another lock).
  mutable Mutex limitsMu_;
  std::chrono::minutes idle_ GUARDED_BY(limitsMu_){0};
  size_t maxOpen_ GUARDED_BY(limitsMu_) = 0;
  std::function<bool(PoolDB&)> keep_ GUARDED_BY(limitsMu_);
};

}  // namespace avto::pool
