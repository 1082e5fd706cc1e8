/*
 * Turns a rights text into one level per group, checks a table access against the level of that
 * table's group, and keeps the theme behind a lock of its own.
 */
#include "pool/user.h"

#include "base/lang.h"

namespace avto::pool {

std::vector<int> ParseRights(std::string_view rights, int groups) {
  std::vector<int> levels(groups > 0 ? groups : 0, 0);
  for (size_t i = 0; i < rights.size() && i < levels.size(); ++i) {
    if (rights[i] == '1') levels[i] = kRead;
    if (rights[i] == '3') levels[i] = kFull;
  }
  return levels;
}

Status User::Access(std::string_view table, int level) const {
  if (!tableGroups) return Ok();
  auto it = tableGroups->find(table);
  if (it == tableGroups->end()) return Ok();
  if (info.roleId == 1) return Ok();
  int have = (it->second >= 0 && it->second < static_cast<int>(info.levels.size()))
                 ? info.levels[it->second]
                 : 0;
  // Every bit asked must be held: asking kFull (3) with only kRead (1) leaves 3 & ~1 = 2, so the
  // answer is eaccess.
  if ((level & ~have) == 0) return Ok();
  return base::lang::Err("eaccess");
}

std::string User::Theme() const {
  MutexLock l(themeMu_);
  return theme_;
}

void User::SetTheme(std::string theme) {
  MutexLock l(themeMu_);
  theme_ = std::move(theme);
}

}  // namespace avto::pool
