// The shell's own calls: "/api/app" (start-up of the client: the user's modules and menus),
// "/api/user" (the theme), "/api/logout" and "/api/open" (a web address handed to the
// desktop's browser).
#include <httplib.h>

#include <string>

#include "api/handlers.h"
#include "core/text.h"
#include "http/api.h"
#include "http/auth.h"
#include "http/context.h"
#include "pool/user.h"
#include "services/states.h"
#include "sys/sys.h"

namespace avto::api {
namespace {

// Stores the theme the client sent (kept in memory, read by the colour list).
void TakeTheme(const Call& call) {
  auto it = call.body.find("theme");
  if (it != call.body.end() && it->is_string()) call.scope.User().SetTheme(it->get<std::string>());
}

}  // namespace

Result<ojson> AppApi(Call& call) {
  TakeTheme(call);
  const pool::User& u = call.scope.User();
  const services::states::States& st = call.scope.State();
  ojson out = http::Resp();
  out["login"] = u.info.login;
  const std::string module = st.GetStr("module");
  out["module"] = module;
  out["page"] = module.empty() ? std::string() : st.GetStr(module + "/page");
  out["showmod"] = false;
  out["modules"] = call.ctx.appModules ? call.ctx.appModules(u) : ojson::array();
  return out;
}

Result<ojson> UserApi(Call& call) {
  TakeTheme(call);
  return http::Resp();
}

Result<ojson> LogoutApi(Call& call) {
  const http::Context& ctx = call.ctx;
  if (ctx.RunMode() == 2) {
    if (ctx.exitProcess) ctx.exitProcess(0);
    return http::Resp();
  }
  http::SetCookie(call.res, "jwt", "", -1, true);
  if (ctx.RunMode() == 0) http::SetCookie(call.res, http::kRouteCookie, "", -1, false);
  ojson out = http::Resp();
  out["token"] = "";
  out["redirect"] = ctx.RunMode() == 0 ? "/ws" + text::Lower(sys::WorkspaceCode(call.scope.WS()))
                                       : ctx.config->hostPath + "/";
  return out;
}

Result<ojson> OpenApi(Call& call) {
  if (call.ctx.RunMode() == 2) {
    auto it = call.body.find("filename");
    const std::string name = it != call.body.end() && it->is_string() ? it->get<std::string>() : "";
    // Only web addresses are handed to the desktop: never files or other schemes.
    if (name.size() > 3 && (name.rfind("http://", 0) == 0 || name.rfind("https://", 0) == 0)) {
      sys::Open(name);
    }
  }
  return http::Resp();
}

}  // namespace avto::api
