// "/api/dbupdate" and "/api/dbdelete": writing and deleting rows of any table.
#include <httplib.h>

#include <map>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "api/members.h"
#include "engine/db.h"
#include "engine/sql.h"
#include "http/api.h"
#include "http/auth.h"
#include "http/context.h"
#include "pool/password.h"
#include "pool/pool.h"
#include "pool/user.h"
#include "shell/lang.h"
#include "sys/sys.h"

namespace avto::api {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Largest file accepted by the multi-workspace service.
constexpr int64_t kMaxServiceFile = 16777216;

bool IsNewId(const std::string& id) {
  return id.empty() || id == "0";
}

}  // namespace

Result<std::map<std::string, std::vector<ddb::FileUpload>>> UploadFiles(
    const http::Context& ctx, const httplib::Request& req) {
  std::map<std::string, std::vector<ddb::FileUpload>> uploads;
  // The parser keeps the parts in the order they were sent.
  for (const auto& [name, part] : req.files) {
    if (part.filename.empty()) continue;  // a plain form field such as "json"
    const auto size = static_cast<int64_t>(part.content.size());
    if (ctx.RunMode() == 0 && size > kMaxServiceFile) return lang::Err("ebigsize", part.filename);
    uploads[name].push_back({part.filename, size, part.content_type, part.content});
  }
  return uploads;
}

Result<ojson> DbUpdate(const http::Context& ctx, const httplib::Request& req, pool::User& user,
                       const json& request) {
  const std::string table = LooseText(request, "table");
  const std::string id = LooseText(request, "id");
  AVTO_TRY(user.Access(table, pool::kFull));
  std::map<std::string, std::vector<ddb::FileUpload>> uploads;
  if (req.get_header_value("Content-Type").find("multipart/form-data") != std::string::npos) {
    AVTO_ASSIGN_OR_RETURN(uploads, UploadFiles(ctx, req));
  }
  json values = request.contains("values") && request["values"].is_object() ? request["values"]
                                                                            : json::object();
  ddb::DB& db = user.db->Db();
  // A user bound to a branch writes rows of that branch only.
  const bool branchSent = values.contains("branch") && !values["branch"].is_null();
  if (user.info.branch != 0 && (IsNewId(id) || branchSent)) {
    const ddb::Table* t = db.TableSchema(table);
    if (!t) return lang::Err("erequest", table);
    if (t->FieldByName("branch")) values["branch"] = user.info.branch;
  }
  AVTO_ASSIGN_OR_RETURN(std::string written, db.Update(table, id, values, uploads));
  ojson out = http::Resp();
  out["id"] = written;
  return out;
}

void DbUpdateApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  json body;
  auto user = http::ApiAuth(ctx, req, &body);
  if (!user.ok()) return http::RespError(res, user.error());
  auto out = DbUpdate(ctx, req, **user, body);
  if (!out.ok()) return http::RespError(res, out.error());
  (*user)->db->Updated(true);
  http::SendJson(res, *out);
}

void DbDelete(pool::User& user, const json& request, httplib::Response& res) {
  const std::string table = LooseText(request, "table");
  if (Status st = user.Access(table, pool::kFull); !st.ok())
    return http::RespError(res, st.error());
  const std::string id = LooseText(request, "id");
  std::vector<std::string> list;
  if (auto it = request.find("list"); it != request.end() && it->is_array()) {
    for (const json& v : *it) list.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  }
  Status st = Ok();
  if (!id.empty()) {
    st = user.db->Db().DeleteRow(table, id);
  } else if (!list.empty()) {
    st = user.db->Db().DeleteRows(table, list);
  }
  if (!st.ok()) return http::RespError(res, st.error());
  http::SendJson(res, http::Resp());
}

void DbDeleteApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  json body;
  auto user = http::ApiAuth(ctx, req, &body);
  if (!user.ok()) return http::RespError(res, user.error());
  // Set before deleting, also when the deletion is refused.
  (*user)->db->Updated(true);
  DbDelete(**user, body, res);
}

Result<std::string> SetPassword(http::Context& ctx, pool::User& user, const std::string& id) {
  // Drawn from the system's secure source: a generated password must not be guessable from
  // the time the process started.
  std::string password = sys::SecureRandStr(6);
  AVTO_ASSIGN_OR_RETURN(std::string hash, pool::HashPassword(password));
  AVTO_TRY(user.db->Db().Sql().Exec("UPDATE users SET passhash=? WHERE id=?", {hash, id}));
  if (id == "1") AVTO_TRY(ctx.pool->ChangePass(user.db->WS(), hash));
  return password;
}

void AdminUpdateApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  json body;
  auto authed = http::ApiAuth(ctx, req, &body);
  if (!authed.ok()) return http::RespError(res, authed.error());
  pool::User& user = **authed;
  const std::string id = LooseText(body, "id");
  const json* values = body.contains("values") ? &body["values"] : nullptr;
  if (values && values->is_object() && values->contains("login") && !(*values)["login"].is_null()) {
    if (id == "1") return http::RespErrorLang(res, "eownerlogin");
    const std::string login = LooseText(*values, "login");
    auto row = user.db->Db().Sql().QueryRow("SELECT id FROM users WHERE login=?", {login});
    if (row.ok()) {
      if (sql::AsText((*row)[0]) != id) return http::RespError(res, lang::Err("eloginused", login));
    } else if (!sql::IsNoRows(row.error())) {
      return http::RespError(res, row.error());
    }
  }
  auto out = DbUpdate(ctx, req, user, body);
  if (!out.ok()) return http::RespError(res, out.error());
  if (IsNewId(id)) {
    const std::string newId = (*out)["id"].get<std::string>();
    auto password = SetPassword(ctx, user, newId);
    if (!password.ok()) return http::RespError(res, password.error());
    (*out)["message"] = lang::Format("newpassword", newId, *password);
  }
  http::SendJson(res, *out);
}

void AdminDeleteApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  json body;
  auto authed = http::ApiAuth(ctx, req, &body);
  if (!authed.ok()) return http::RespError(res, authed.error());
  const std::string id = LooseText(body, "id");
  bool owner = id == "1";
  if (id.empty()) {
    if (auto it = body.find("list"); it != body.end() && it->is_array()) {
      for (const json& v : *it)
        owner = owner || (v.is_string() ? v.get<std::string>() : v.dump()) == "1";
    }
  }
  if (owner) return http::RespErrorLang(res, "eownerdelete");
  DbDelete(**authed, body, res);
}

}  // namespace avto::api
