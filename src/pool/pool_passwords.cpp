// Password checks: of a workspace's users (logins compared without regard to letter case)
// and of the register, and the change of a registered owner's password.
#include <fmt/format.h>

#include "core/text.h"
#include "pool/password.h"
#include "pool/pool.h"

namespace avto::pool {

std::string FoldLogin(std::string_view login) {
  return text::FoldCase(login);
}

Result<std::optional<UserInfo>> Pool::Verify(int32_t ws, std::string_view login,
                                             std::string_view password) {
  AVTO_ASSIGN_OR_RETURN(std::shared_ptr<PoolDB> db, Open(ws));
  auto rows = db->Db().Sql().Query("SELECT id, login, passhash FROM users ORDER BY id");
  if (!rows) return std::move(rows).error();
  std::string want = FoldLogin(login);
  for (const auto& r : rows->rows) {
    if (FoldLogin(engine::sql::AsText(r[1])) != want) continue;
    UserInfo info;
    info.id = static_cast<int32_t>(engine::sql::AsInt(r[0]));
    info.login = engine::sql::AsText(r[1]);
    info.passhash = engine::sql::AsText(r[2]);
    if (CheckPassword(info.passhash, password)) return std::optional<UserInfo>(info);
    return std::optional<UserInfo>();
  }
  return std::optional<UserInfo>();
}

std::optional<PoolInfo> Pool::VerifyPool(std::string_view login, std::string_view password) {
  std::optional<PoolInfo> info;
  {
    ReaderLock lock(mu_);
    auto it = logins_.find(login);
    if (it == logins_.end()) return std::nullopt;
    info = it->second;
  }
  if (CheckPassword(info->passhash, password)) return info;
  return std::nullopt;
}

Status Pool::ChangePass(int32_t ws, std::string_view passhash) {
  // The register's changes are written one after another in the order they were made.
  MutexLock changing(registerMu_);
  std::vector<PoolInfo> list;
  {
    ReaderLock lock(mu_);
    list = list_;
  }
  bool found = false;
  for (auto& info : list) {
    if (info.id == ws) {
      info.passhash = std::string(passhash);
      found = true;
    }
  }
  if (!found) return Ok();
  // The register in memory changes only once the file holds the change: a failed write
  // leaves both as they were. The list cannot change meanwhile (registerMu_).
  AVTO_TRY(WriteRegister(list));
  WriterLock lock(mu_);
  list_ = std::move(list);
  for (const auto& info : list_) {
    auto it = logins_.find(info.login);
    if (info.id == ws && it != logins_.end() && it->second.id == ws) it->second = info;
  }
  return Ok();
}

}  // namespace avto::pool
