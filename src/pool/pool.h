// Workspaces: the register of mode 0 (pools.txt), the open workspace databases, their cached
// users, creation of workspaces with their first user, password checks and blocking.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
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

// One open workspace.
class PoolDB {
 public:
  PoolDB(int32_t ws, std::unique_ptr<ddb::DB> db, std::filesystem::path dir);

  ddb::DB& Db() { return *db_; }
  const ddb::DB& Db() const { return *db_; }
  int32_t WS() const { return ws_; }

  void Block(bool on) { blocked_ = on; }
  bool IsBlocked() const { return blocked_; }
  void Updated(bool on) { updated_ = on; }
  bool IsUpdated() const { return updated_; }
  TimePoint Last() const { return TimePoint(TimePoint::duration(last_.load())); }
  void Touch(TimePoint t) { last_ = t.time_since_epoch().count(); }

  // The workspace folder, joined with `name` when one is given.
  std::filesystem::path Path(std::string_view name = {}) const;

  // Values shared by the users of the workspace.
  void SetShare(const std::string& name, std::any value);
  std::any GetShare(const std::string& name) const;

  // Lock for callers that need one around workspace-wide work; nothing here takes it.
  std::shared_mutex Mu;

  // Users seen since the workspace was opened; guarded by the pool lock.
  std::map<int32_t, std::shared_ptr<User>> users;

 private:
  int32_t ws_;
  std::unique_ptr<ddb::DB> db_;
  std::filesystem::path dir_;
  mutable std::mutex shareMu_;  // guards share_
  std::map<std::string, std::any> share_;
  std::atomic<int64_t> last_{0};
  std::atomic<bool> blocked_{false};
  std::atomic<bool> updated_{false};
};

struct PoolOptions {
  std::filesystem::path dataDir;
  const ddb::Base* base = nullptr;
  bool loadRegister = false;  // mode 0
  // Access-right groups: table -> group index, and the number of groups.
  const std::map<std::string, int, std::less<>>* tableGroups = nullptr;
  int groupCount = 0;
  NowFn now = SystemNow;
  // The per-user state lives in a layer above: the start-up hands in how a user's state is
  // read (by workspace << 32 | user id) and how his last visit is noted in it.
  std::function<Result<std::shared_ptr<states::States>>(int64_t id)> loadState;
  std::function<void(states::States&, int64_t unixSeconds)> noteSeen;
};

class Pool {
 public:
  static Result<std::unique_ptr<Pool>> Init(PoolOptions options);
  // Drops the cached users of every open workspace (each user holds its workspace).
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The user of a workspace, opening the workspace and loading the user when needed.
  Result<std::shared_ptr<User>> Get(int32_t ws, int32_t userId);
  // Creates a workspace database with the role "Администраторы" and its first user.
  Status Create(int32_t ws, std::string_view login, std::string_view passhash, bool lock = true);
  // Sign-up (mode 0): a new numbered workspace registered in pools.txt.
  Result<PoolInfo> CreatePool(std::string_view login, std::string_view password);
  // Password check against a workspace's users (login compared case-insensitively).
  Result<std::optional<UserInfo>> Verify(int32_t ws, std::string_view login,
                                         std::string_view password);
  // Password check against the register (login compared exactly).
  std::optional<PoolInfo> VerifyPool(std::string_view login, std::string_view password);
  Status ChangePass(int32_t ws, std::string_view passhash);
  int64_t CountUsers(int32_t ws);
  Status ClearUser(int32_t ws, int32_t userId);
  // Closes and reopens a workspace database (after a restore or import).
  Result<std::shared_ptr<PoolDB>> Reopen(int32_t ws);
  // The open workspace (opening it when needed).
  Result<std::shared_ptr<PoolDB>> Open(int32_t ws);

  // Register lookups (mode 0).
  bool IsRegistered(int32_t ws);
  bool HasLogin(std::string_view login);
  std::vector<PoolInfo> Register();

  // Every open workspace.
  std::vector<std::shared_ptr<PoolDB>> OpenWorkspaces();

  const std::filesystem::path& DataDir() const { return opts_.dataDir; }
  std::filesystem::path WorkspaceDir(int32_t ws) const;
  const ddb::Base& Base() const { return *opts_.base; }

 private:
  explicit Pool(PoolOptions options) : opts_(std::move(options)) {}
  Status LoadPools();
  Result<std::shared_ptr<PoolDB>> OpenLocked(int32_t ws);
  Result<std::shared_ptr<User>> LoadUser(PoolDB& db, int32_t userId);
  void LastSeen(User& user);

  PoolOptions opts_;
  std::shared_mutex mu_;  // guards dbs_, list_, logins_, the register file, every users map
  std::map<int32_t, std::shared_ptr<PoolDB>> dbs_;
  std::vector<PoolInfo> list_;
  std::map<std::string, PoolInfo, std::less<>> logins_;
  std::filesystem::path registerPath_;
};

}  // namespace avto::pool
