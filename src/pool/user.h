// A signed-in user of a workspace and the rights check.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/result.h"

namespace avto::services::states {
class States;
}

namespace avto::pool {

class PoolDB;

// Access levels: 1 read, 3 read and change.
inline constexpr int kRead = 1;
inline constexpr int kFull = 3;

struct UserInfo {
  int32_t id = 0;
  std::string login;
  std::string passhash;
  std::string name;
  int64_t branch = 0;  // 0: not bound to a branch
  int64_t roleId = 0;
  std::string rights;
  std::vector<int> levels;  // one per access-right group
};

// Parses a rights text: one character per group, "1" read, "3" full, anything else none.
std::vector<int> ParseRights(std::string_view rights, int groups);

// Set up by the pool before it is shared and never changed after, except where noted: a
// change of the user's row makes the pool read a new User (sharing the same states).
class User {
 public:
  std::shared_ptr<PoolDB> db;
  std::shared_ptr<services::states::States> states;
  UserInfo info;

  // Nothing when `level` is granted on `table`, else the `eaccess` error.
  Status Access(std::string_view table, int level) const;

  std::string Theme() const;
  void SetTheme(std::string theme);

  // Last-seen bookkeeping; guarded by the users lock of the workspace (PoolDB).
  TimePoint last{};
  TimePoint saved{};

  // Access-right groups of the process (set by the pool when loading).
  const std::map<std::string, int, std::less<>>* tableGroups = nullptr;
  // The change count of the workspace's users and roles tables this user was read at
  // (set before the user is shared).
  uint64_t changes = 0;

 private:
  mutable Mutex themeMu_;
  std::string theme_ GUARDED_BY(themeMu_);
};

}  // namespace avto::pool
