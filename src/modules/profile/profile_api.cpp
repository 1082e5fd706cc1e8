// A signed-in user's own account: his contact data and his password. Neither needs a right
// beyond being signed in, and neither reaches any row but the caller's own.
#include "modules/profile/profile_api.h"

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/gate.h"
#include "api/members.h"
#include "base/lang.h"
#include "core/text.h"
#include "http/api.h"
#include "http/context.h"
#include "http/router.h"
#include "http/signin.h"
#include "http/token.h"
#include "pool/password.h"
#include "pool/pool.h"
#include "pool/user.h"

namespace avto::modules::profile {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The shortest password accepted, as at sign-up.
constexpr size_t kMinPassword = 6;

// "/profile/settings": with `update`, stores the caller's name, email, phone and telegram
// (an empty or missing one clears the column; the login is never changed here); then answers
// his account, empty members left out.
Result<ojson> SettingsApi(api::Call& call) {
  AVTO_ASSIGN_OR_RETURN(const bool update, api::BoolMember(call.body, "update"));
  std::map<std::string, std::string> contacts;
  for (const char* name : {"name", "email", "phone", "telegram"}) {
    AVTO_ASSIGN_OR_RETURN(contacts[name], api::TextMember(call.body, name));
  }
  AVTO_TRY(api::TextMember(call.body, "login"));  // accepted, never stored
  if (update) AVTO_TRY(call.scope.SetOwnContacts(contacts));
  AVTO_ASSIGN_OR_RETURN(const json account, call.scope.OwnAccount());
  ojson out = http::Resp();
  for (const char* name : {"login", "name", "email", "phone", "telegram"}) {
    const std::string value = account.value(name, std::string());
    if (!value.empty()) out[name] = value;
  }
  return out;
}

// The register's hash of a workspace's owner, when the register lists the workspace.
std::optional<std::string> RegisterHash(pool::Pool& pool, int32_t ws) {
  for (const pool::PoolInfo& info : pool.Register()) {
    if (info.id == ws) return info.passhash;
  }
  return std::nullopt;
}

// "/profile/changepass": checks the current password, stores the hash of the new one (for the
// owner also in the register of workspaces, in the same all-or-nothing step) and signs the
// caller in again: earlier tokens carry the old hash's checksum and stop working.
Result<ojson> ChangePassApi(api::Call& call) {
  AVTO_ASSIGN_OR_RETURN(const std::string pass, api::TextMember(call.body, "pass"));
  AVTO_ASSIGN_OR_RETURN(const std::string newPass, api::TextMember(call.body, "newpass"));
  const pool::UserInfo& me = call.scope.Info();
  const std::string oldHash = me.passhash;
  if (!pool::CheckPassword(oldHash, text::Trim(pass))) {
    // Paced as a failed sign-in: a stolen session must not serve to guess the password.
    http::PaceFailure(call.ctx);
    return base::lang::Err("ecurpass");
  }
  // Sign-in trims the typed password, so a password is kept the same way: one with blanks
  // around it could never be typed in again.
  const std::string typed(text::Trim(newPass));
  if (typed.size() < kMinPassword) return base::lang::Err("errpasslen");
  AVTO_ASSIGN_OR_RETURN(const std::string hash, pool::HashPassword(typed));

  pool::Pool& pool = *call.ctx.pool;
  const int32_t ws = call.scope.WS();
  // The owner (user 1) signs in to the service through the register as well.
  const bool owner = me.id == 1;
  const std::optional<std::string> registered = owner ? RegisterHash(pool, ws) : std::nullopt;
  bool registerChanged = false;
  auto changed = call.scope.SetOwnPassHash(oldHash, hash, [&]() -> Status {
    if (!registered) return Ok();
    AVTO_TRY(pool.ChangePass(ws, hash));
    registerChanged = true;
    return Ok();
  });
  if (!changed.ok()) {
    // Only the commit can fail after the register was rewritten: put its old hash back, so
    // that the register and the users table keep the old password together.
    if (registerChanged) (void)pool.ChangePass(ws, *registered);
    return std::move(changed).error();
  }
  // The hash changed since the caller's password was checked: another change came first.
  if (!*changed) return base::lang::Err("ecurpass");
  return http::SignInAnswer(call.ctx, call.req, ws, me.id, http::Crc32(hash));
}

}  // namespace

Status AddAccountRoutes(http::Router& router) {
  api::Post(router, "/profile/settings", SettingsApi);
  api::Post(router, "/profile/changepass", ChangePassApi);
  return Ok();
}

}  // namespace avto::modules::profile
