/*
 * Registers the common API routes on a Router and implements the shell's own handlers for sign-in,
 * sign-up, logout, app state, the user's theme and opening a web address on the desktop. Each
 * handler gets the shared Context through the lambda made in ApiHandlers. Sign-in and sign-up
 * check the origin, parse the body with BindAuth, then verify or create an account in the pool and
 * end in IssueSignIn, which makes a hand-over token and a redirect chosen by the run mode.
 * Failures pass through FailSignIn, whose delay rests on a timestamp shared by all clients, and
 * sign-ups are counted per client address in SignupLimit.
 */
#include "http/routes.h"

#include <httplib.h>

#include <thread>

#include "api/handlers.h"
#include "api/states.h"
#include "http/api.h"
#include "http/auth.h"
#include "http/context.h"
#include "http/router.h"
#include "http/token.h"
#include "pool/password.h"
#include "pool/pool.h"
#include "shell/lang.h"
#include "shell/log.h"
#include "sys/sys.h"

namespace avto::http {
namespace {

using Req = const httplib::Request&;
using Res = httplib::Response&;

// Strips spaces, tabs, CR and LF from both ends; an empty or all-blank string gives "". For "
// ab\n", a=1 and b=2, so substr(1, 2) is "ab".
std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
  // which it does not accept.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct AuthReq {
  std::string login;
  std::string password;
  int32_t ws = 0;
  std::string module;
};

// Absent fields become empty strings or 0. Login and password are trimmed, module is not. A field
// of the wrong JSON type throws inside value() and returns that exception's text, like a parse
// failure.
Result<AuthReq> BindAuth(Req req) {
  try {
    auto j = nlohmann::json::parse(req.body);
    if (!j.is_object()) return Error("json: cannot unmarshal into the sign-in request");
    AuthReq a;
    a.login = Trim(j.value("login", std::string()));
    a.password = Trim(j.value("password", std::string()));
    a.ws = j.value("ws", 0);
    a.module = j.value("module", std::string());
    return a;
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

// The answer of a successful sign-in or sign-up: a hand-over code and where to go.
void IssueSignIn(Context& ctx, Req req, Res res, int32_t ws, int32_t userId, uint32_t crc,
                 const std::string& module) {
  log::Access(LogInfo(req), "", "", 0, "", {{"ws", std::to_string(ws)}});
  // The token binds the client address, workspace, user id and the CRC of the password hash.
  auto code = ctx.tokens->CreateToken(ClientAddr(req), ws, userId, crc);
  if (!code) return JsonError(res, code.error().Text());
  std::string redirect;
  // Mode 0 goes to "/ws" plus the lowered workspace code, mode 1 to hostPath plus "/". Any other
  // mode leaves it empty, so module "grid" there yields just "?module=grid".
  if (ctx.RunMode() == 0) {
    redirect = "/ws" + Lower(sys::WorkspaceCode(ws));
  } else if (ctx.RunMode() == 1) {
    redirect = ctx.config->hostPath + "/";
  }
  if (!module.empty()) redirect += "?module=" + module;
  ojson out = Resp();
  out["token"] = *code;
  out["redirect"] = redirect;
  SendJson(res, out);
}

// A failed sign-in is answered no earlier than 3 seconds after the previous failure of any
// client, which slows down password guessing.
void FailSignIn(Context& ctx, Res res) {
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard l(ctx.failMu);
    TimePoint now = ctx.now();
    // Failures take 3-second slots. With the last slot at t=10 s and a failure at t=11 s, wait is
    // 2 s and lastFail becomes 13 s. A further failure at 11.5 s then waits 4.5 s.
    TimePoint ready = ctx.lastFail + std::chrono::seconds(3);
    if (ready > now) wait = std::chrono::duration_cast<std::chrono::milliseconds>(ready - now);
    ctx.lastFail = now + wait;
  }
  // The sleep happens after the lock is released, so other failures can reserve their own slots
  // meanwhile. ctx.sleep, when set, replaces the real sleep.
  if (wait.count() > 0) {
    if (ctx.sleep) {
      ctx.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
  RespErrorLang(res, "epasslogin");
}

bool SignupLimit(Context& ctx, Req req) {
  std::lock_guard l(ctx.signMu);
  TimePoint now = ctx.now();
  // Entries idle for more than 24 hours are dropped, so each address's count restarts a day after
  // its latest sign-up.
  for (auto it = ctx.signups.begin(); it != ctx.signups.end();) {
    if (now - it->second.last > std::chrono::hours(24)) {
      it = ctx.signups.erase(it);
    } else {
      ++it;
    }
  }
  Signed& s = ctx.signups[ClientAddr(req)];
  // Counters 0 to 4 pass, allowing five sign-ups per address. The count rises before CreatePool
  // runs, so a failed creation still uses one.
  if (s.counter > 4) return false;
  s.last = now;
  s.counter++;
  return true;
}

void SigninApi(Context& ctx, Req req, Res res) {
  if (Status st = SameOrigin(req); !st) return RespError(res, st.error());
  auto a = BindAuth(req);
  if (!a) return JsonError(res, a.error().Text());
  int mode = ctx.RunMode();
  // In mode 2 every sign-in is answered as a failure, with its delay.
  if (mode == 2) return FailSignIn(ctx, res);
  // On a first start in mode 1, the first sign-in creates account 0 with the given login and
  // password, then clears the flag and verifies as usual.
  if (mode == 1 && ctx.firstStart && ctx.firstStart->load()) {
    if (a->password.size() < 6) return RespErrorLang(res, "errpasslen");
    auto hash = pool::HashPassword(a->password);
    if (!hash) return JsonError(res, hash.error().Text());
    if (Status st = ctx.pool->Create(0, a->login, *hash); !st) {
      return JsonError(res, st.error().Text());
    }
    ctx.firstStart->store(false);
  }
  // In mode 0, workspace 0 means the pool owner's own account. The token carries the pool id as
  // the workspace and 1 as the user id.
  if (mode == 0 && a->ws == 0) {
    if (auto info = ctx.pool->VerifyPool(a->login, a->password)) {
      return IssueSignIn(ctx, req, res, info->id, 1, Crc32(info->passhash), a->module);
    }
    return FailSignIn(ctx, res);
  }
  int32_t ws = mode == 1 ? 0 : a->ws;
  auto user = ctx.pool->Verify(ws, a->login, a->password);
  // An error from Verify is worded and returned. A null user means wrong credentials and goes to
  // FailSignIn.
  if (!user) return RespError(res, Error(lang::Text(user.error().Text())));
  if (*user) {
    return IssueSignIn(ctx, req, res, ws, (*user)->id, Crc32((*user)->passhash), a->module);
  }
  FailSignIn(ctx, res);
}

void SignupApi(Context& ctx, Req req, Res res) {
  if (Status st = SameOrigin(req); !st) return RespError(res, st.error());
  auto a = BindAuth(req);
  if (!a) return JsonError(res, a.error().Text());
  // Sign-up exists only in mode 0. Taken logins are refused before SignupLimit, so they do not
  // count toward the limit.
  if (ctx.RunMode() != 0) return RespError(res, HttpError(403, "signup"));
  if (a->login.empty()) return RespErrorLang(res, "errlogin");
  if (a->password.size() < 6) return RespErrorLang(res, "errpasslen");
  if (ctx.pool->HasLogin(a->login)) return RespError(res, lang::Err("elogin", a->login));
  if (!SignupLimit(ctx, req)) return RespErrorLang(res, "signuplimit");
  auto info = ctx.pool->CreatePool(a->login, a->password);
  if (!info) return RespError(res, info.error());
  IssueSignIn(ctx, req, res, info->id, 1, Crc32(info->passhash), a->module);
}

void LogoutApi(Context& ctx, Req req, Res res) {
  auto user = ApiAuth(ctx, req, nullptr);
  if (!user) return RespError(res, user.error());
  if (ctx.RunMode() == 2) {
    // In mode 2, logout ends the process when exitProcess is set. The reply is sent only if that
    // call returns or is unset.
    if (ctx.exitProcess) ctx.exitProcess(0);
    return SendJson(res, Resp());
  }
  // A max age of -1 clears the jwt cookie.
  SetCookie(res, "jwt", "", -1, true);
  ojson out = Resp();
  out["token"] = "";
  out["redirect"] = ctx.RunMode() == 0 ? "/ws" + Lower(sys::WorkspaceCode((*user)->db->WS()))
                                       : ctx.config->hostPath + "/";
  SendJson(res, out);
}

void AppApi(Context& ctx, Req req, Res res) {
  nlohmann::json body;
  auto user = ApiAuth(ctx, req, &body);
  if (!user) return RespError(res, user.error());
  pool::User& u = **user;
  if (body.contains("theme") && body["theme"].is_string()) u.SetTheme(body["theme"]);
  ojson out = Resp();
  out["login"] = u.info.login;
  std::string module = u.states ? u.states->GetStr("module") : std::string();
  out["module"] = module;
  // The page is read from the state key "<module>/page", for example "grid/page" when the module
  // is "grid".
  out["page"] = module.empty() || !u.states ? std::string() : u.states->GetStr(module + "/page");
  out["showmod"] = false;
  out["modules"] = ctx.appModules ? ctx.appModules(u) : ojson::array();
  SendJson(res, out);
}

void UserApi(Context& ctx, Req req, Res res) {
  nlohmann::json body;
  auto user = ApiAuth(ctx, req, &body);
  if (!user) return RespError(res, user.error());
  if (body.contains("theme") && body["theme"].is_string()) (*user)->SetTheme(body["theme"]);
  SendJson(res, Resp());
}

void OpenApi(Context& ctx, Req req, Res res) {
  nlohmann::json body;
  auto user = ApiAuth(ctx, req, &body);
  if (!user) return RespError(res, user.error());
  if (ctx.RunMode() == 2) {
    std::string name = body.value("filename", std::string());
    // Only web addresses are handed to the desktop: never files or other schemes.
    if (name.size() > 3 && (name.rfind("http://", 0) == 0 || name.rfind("https://", 0) == 0)) {
      sys::Open(name);
    }
  }
  SendJson(res, Resp());
}

}  // namespace

void ApiHandlers(Router& r) {
  Context& ctx = r.Ctx();
  // Handlers hold ctx by reference, so the Context must outlive the router.
  auto bind = [&ctx](void (*fn)(Context&, Req, Res)) {
    return [&ctx, fn](Req req, Res res) { fn(ctx, req, res); };
  };
  r.Post("/api/app", bind(AppApi));
  r.Post("/api/colors", bind(api::ColorsApi));
  r.Post("/api/color", bind(api::ColorApi));
  r.Post("/api/grids", bind(api::GridsApi));
  r.Post("/api/savegrid", bind(api::SaveGridApi));
  r.Post("/api/user", bind(UserApi));
  r.Post("/api/logout", bind(LogoutApi));
  r.Post("/api/signup", bind(SignupApi));
  r.Post("/api/signin", bind(SigninApi));
  r.Post("/api/admindelete", bind(api::AdminDeleteApi));
  r.Post("/api/adminupdate", bind(api::AdminUpdateApi));
  r.Post("/api/dbdelete", bind(api::DbDeleteApi));
  r.Post("/api/dbtable", bind(api::DbTableApi));
  r.Post("/api/dbstate", bind(api::DbStateApi));
  r.Post("/api/dbselect", bind(api::DbSelectApi));
  r.Post("/api/dbcard", bind(api::DbCardApi));
  r.Post("/api/dbform", bind(api::DbFormApi));
  r.Post("/api/dbrow", bind(api::DbRowApi));
  r.Post("/api/dbget", bind(api::DbGetApi));
  r.Post("/api/dbupdate", bind(api::DbUpdateApi));
  r.Post("/api/setstate", bind(api::SetStateApi));
  r.Post("/api/getstate", bind(api::GetStateApi));
  r.Post("/api/open", bind(OpenApi));
  r.Post("/api/task", bind(api::TaskApi));
  // The capture is one path segment without slashes, for example "x.pdf" in "/api/download/x.pdf".
  r.Get(R"(/api/download/([^/]+))", bind(api::DbDownloadApi));
  r.Get(R"(/api/openfile/([^/]+))", bind(api::DbOpenFileApi));
  r.Get(R"(/api/preview/([^/]+))", bind(api::DbPreviewApi));
  r.Get(R"(/api/dwnlist/([^/]+))", bind(api::DbDwnListApi));
}

}  // namespace avto::http
