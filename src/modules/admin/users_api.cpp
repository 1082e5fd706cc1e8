// Saving a user with his password. The password is no column: a password sent is stored as
// its hash, written together with the row. The workspace's owner (user 1) keeps his login,
// password, group and branch whatever is sent here. Cached users follow the change with
// their next request (the pool reloads them once the users table changed), so a changed
// group or branch takes effect at once and a changed password ends the user's sign-ins.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/gate.h"
#include "api/members.h"
#include "base/lang.h"
#include "core/text.h"
#include "engine/sql.h"
#include "http/api.h"
#include "http/router.h"
#include "modules/admin/access_api.h"
#include "pool/password.h"
#include "pool/user.h"

namespace avto::modules::admin {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr const char* kTable = "users";
constexpr const char* kOwner = "1";

Result<ojson> UsersUpdate(api::Call& call) {
  AVTO_ASSIGN_OR_RETURN(const std::string table, api::TextMember(call.body, "table"));
  AVTO_ASSIGN_OR_RETURN(const std::string id, api::TextMember(call.body, "id"));
  json values = json::object();
  if (auto it = call.body.find("values"); it != call.body.end() && !it->is_null()) {
    if (!it->is_object()) {
      return base::lang::WrongType("values", it->type_name(), base::lang::JsonType::kObject);
    }
    values = *it;
  }
  if (!table.empty() && table != kTable) return base::lang::Err("erequest", table);
  AVTO_TRY(call.scope.Allow(kTable, pool::kFull));
  const bool isNew = id.empty() || id == "0";

  if (id == kOwner) {
    for (const char* name : {"branch", "id_role", "login", "password"}) values.erase(name);
  }
  AVTO_ASSIGN_OR_RETURN(const std::string password, api::TextMember(values, "password"));
  // Sign-in trims what is typed, so logins and passwords are stored trimmed: one with blanks
  // around it could never be typed in again.
  const std::string typed(text::Trim(password));
  values.erase("password");
  if (isNew && typed.empty()) return base::lang::Err("errpass");

  if (values.contains("login") && !values["login"].is_null()) {
    AVTO_ASSIGN_OR_RETURN(const std::string sent, api::TextMember(values, "login"));
    const std::string login(text::Trim(sent));
    values["login"] = login;
    // Sign-in finds a user by his login whatever its letter case: two logins that differ
    // only in case would leave one of the users unable to sign in.
    AVTO_ASSIGN_OR_RETURN(std::vector<std::string> owners, call.scope.LoginOwners(login));
    for (const auto& other : owners) {
      if (other != id) return base::lang::Err("errexistlogin", login);
    }
  }

  std::optional<std::string> passhash;
  if (!typed.empty()) {
    AVTO_ASSIGN_OR_RETURN(passhash, pool::HashPassword(typed));
  }

  ojson out = http::Resp();
  if (id == kOwner && values.empty()) {
    // Nothing left to store (the owner's login or password only): the save succeeds without
    // a write, provided the owner's row is one the caller reaches.
    auto reached = call.scope.Value(kTable, "id", id);
    if (!reached.ok()) {
      if (engine::sql::IsNoRows(reached.error())) return base::lang::Err("notfoundrow", id);
      return std::move(reached).error();
    }
    out["id"] = id;
    return out;
  }
  AVTO_ASSIGN_OR_RETURN(out["id"], call.scope.UpdateUser(id, std::move(values), passhash));
  return out;
}

}  // namespace

Status AddUserRoutes(http::Router& router) {
  api::Post(router, "/admin/usersupdate", UsersUpdate);
  return Ok();
}

}  // namespace avto::modules::admin
