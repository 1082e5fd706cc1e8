// "/api/dbupdate" and "/api/dbdelete": writing and deleting rows of any table.
#include <httplib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "api/members.h"
#include "base/lang.h"
#include "engine/db.h"
#include "engine/sql.h"
#include "http/api.h"
#include "http/context.h"
#include "pool/password.h"
#include "pool/pool.h"
#include "pool/user.h"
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

Result<Uploads> UploadFiles(const http::Context& ctx, const http::Form& files) {
  Uploads uploads;
  for (const http::Part& part : files.files) {
    const auto size = static_cast<int64_t>(part.Size());
    if (ctx.RunMode() == 0 && size > kMaxServiceFile)
      return base::lang::Err("ebigsize", part.filename);
    AVTO_ASSIGN_OR_RETURN(std::string bytes, part.Bytes());
    uploads[part.name].push_back({part.filename, size, part.contentType, std::move(bytes)});
  }
  return uploads;
}

Result<ojson> DbUpdate(const Call& call, const json& request) {
  AVTO_ASSIGN_OR_RETURN(const std::string table, TextMember(request, "table"));
  AVTO_ASSIGN_OR_RETURN(const std::string id, TextMember(request, "id"));
  AVTO_TRY(call.scope.Allow(table, pool::kFull));
  Uploads uploads;
  if (call.req.get_header_value("Content-Type").find("multipart/form-data") != std::string::npos) {
    AVTO_ASSIGN_OR_RETURN(uploads, UploadFiles(call.ctx, call.form));
  }
  json values = request.contains("values") && request["values"].is_object() ? request["values"]
                                                                            : json::object();
  AVTO_ASSIGN_OR_RETURN(std::string written,
                        call.scope.Update(table, id, std::move(values), uploads));
  ojson out = http::Resp();
  out["id"] = written;
  return out;
}

Result<ojson> DbUpdateApi(Call& call) {
  AVTO_ASSIGN_OR_RETURN(ojson out, DbUpdate(call, call.body));
  call.scope.Workspace().Updated(true);
  return out;
}

namespace {

struct DeleteReq {
  std::string table;
  std::string id;
  std::vector<std::string> list;
};

Result<DeleteReq> BindDeleteReq(const json& body) {
  DeleteReq r;
  AVTO_ASSIGN_OR_RETURN(r.table, TextMember(body, "table"));
  AVTO_ASSIGN_OR_RETURN(r.id, TextMember(body, "id"));
  AVTO_ASSIGN_OR_RETURN(r.list, TextListMember(body, "list"));
  return r;
}

Result<ojson> DbDelete(const Scope& scope, const DeleteReq& r) {
  AVTO_TRY(scope.Allow(r.table, pool::kFull));
  if (!r.id.empty()) {
    AVTO_TRY(scope.Delete(r.table, r.id));
  } else if (!r.list.empty()) {
    AVTO_TRY(scope.Delete(r.table, r.list));
  }
  return http::Resp();
}

// A new password for a user row, drawn from the system's secure source: a generated password
// must not be guessable from the time the process started.
Result<std::string> SetPassword(const Call& call, const std::string& id) {
  std::string password = sys::SecureRandStr(6);
  AVTO_ASSIGN_OR_RETURN(std::string hash, pool::HashPassword(password));
  AVTO_TRY(call.scope.SetPassHash(id, hash));
  if (id == "1") AVTO_TRY(call.ctx.pool->ChangePass(call.scope.WS(), hash));
  return password;
}

}  // namespace

Result<ojson> DbDeleteApi(Call& call) {
  // Set before deleting, also when the deletion is refused.
  call.scope.Workspace().Updated(true);
  AVTO_ASSIGN_OR_RETURN(DeleteReq r, BindDeleteReq(call.body));
  return DbDelete(call.scope, r);
}

Result<ojson> AdminUpdateApi(Call& call) {
  const json& body = call.body;
  AVTO_ASSIGN_OR_RETURN(const std::string id, TextMember(body, "id"));
  const json* values = body.contains("values") ? &body["values"] : nullptr;
  // The scope keeps logins trimmed and unique in any letter case (`eloginused`) and the
  // owner's login as it is on every path; this one refuses any login sent for him.
  if (values && values->is_object() && values->contains("login") && !(*values)["login"].is_null()) {
    if (id == "1") return base::lang::Err("eownerlogin");
  }
  AVTO_ASSIGN_OR_RETURN(ojson out, DbUpdate(call, body));
  if (IsNewId(id)) {
    const std::string newId = out["id"].get<std::string>();
    AVTO_ASSIGN_OR_RETURN(std::string password, SetPassword(call, newId));
    out["message"] = call.ctx.texts->Format("newpassword", newId, password);
  }
  return out;
}

Result<ojson> AdminDeleteApi(Call& call) {
  AVTO_ASSIGN_OR_RETURN(DeleteReq r, BindDeleteReq(call.body));
  const bool owner =
      r.id == "1" || (r.id.empty() && std::find(r.list.begin(), r.list.end(), "1") != r.list.end());
  if (owner) return base::lang::Err("eownerdelete");
  return DbDelete(call.scope, r);
}

}  // namespace avto::api
