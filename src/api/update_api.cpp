// "/api/dbupdate" and "/api/dbdelete": writing and deleting rows of any table.
#include <httplib.h>

#include <map>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "engine/db.h"
#include "http/api.h"
#include "http/auth.h"
#include "http/context.h"
#include "pool/pool.h"
#include "pool/user.h"
#include "shell/lang.h"

namespace avto::api {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Largest file accepted by the multi-workspace service.
constexpr int64_t kMaxServiceFile = 16777216;

std::string Member(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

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
  const std::string table = Member(request, "table");
  const std::string id = Member(request, "id");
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
  const std::string table = Member(request, "table");
  if (Status st = user.Access(table, pool::kFull); !st.ok())
    return http::RespError(res, st.error());
  const std::string id = Member(request, "id");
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

void AdminUpdateApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = http::ApiAuth(ctx, req, nullptr);
  if (!user.ok()) return http::RespError(res, user.error());
  http::RespError(res, Error("not implemented yet"));
}

void AdminDeleteApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = http::ApiAuth(ctx, req, nullptr);
  if (!user.ok()) return http::RespError(res, user.error());
  http::RespError(res, Error("not implemented yet"));
}

}  // namespace avto::api
