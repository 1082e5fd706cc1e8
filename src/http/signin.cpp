/*
 * Serves the two requests that come before a user exists, sign-in and sign-up, which read the same
 * JSON body through BindAuth and then branch on ctx.RunMode(). Mode 0 opens sign-up and uses a
 * workspace number from the body, mode 1 always uses workspace 0 and may create its first account
 * on a first start, and mode 2 refuses every sign-in. A success goes through IssueSignIn and
 * SignInAnswer, which log the access, mint a hand-over token and pick a redirect. Each wrong login
 * or password goes through FailSignIn, whose PaceFailure spaces the answers of all clients through
 * one clock under ctx.failMu.
 */
#include "http/signin.h"

#include <httplib.h>

#include <cstdint>
#include <thread>

#include "base/lang.h"
#include "base/log.h"
#include "core/text.h"
#include "http/api.h"
#include "http/auth.h"
#include "http/context.h"
#include "http/token.h"
#include "pool/password.h"
#include "pool/pool.h"
#include "sys/sys.h"

namespace avto::http {
namespace {

using Req = const httplib::Request&;
using Res = httplib::Response&;

// The body after BindAuth: missing or null texts are "", and ws stays 0 when absent, which in mode
// 0 selects the pool's own login instead of a workspace user.
struct AuthReq {
  std::string login;
  std::string password;
  int32_t ws = 0;
  std::string module;
};

// A text member of the sign-in request; "" when absent or null.
Result<std::string> AuthText(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::string();
  // A number or object under a text name is refused, not converted: "login": 5 gives a wrong-type
  // error naming "login".
  if (!it->is_string()) {
    return base::lang::WrongType(name, it->type_name(), base::lang::JsonType::kString);
  }
  return it->get<std::string>();
}

// The request of a sign-in or sign-up; a malformed one is the binding failure of every call.
Result<AuthReq> BindAuth(Req req) {
  AVTO_ASSIGN_OR_RETURN(nlohmann::json j, BindBody(req));
  AuthReq a;
  AVTO_ASSIGN_OR_RETURN(a.login, AuthText(j, "login"));
  AVTO_ASSIGN_OR_RETURN(a.password, AuthText(j, "password"));
  AVTO_ASSIGN_OR_RETURN(a.module, AuthText(j, "module"));
  // Trimming comes before every check, so the length rules of SigninApi and SignupApi count the
  // trimmed password: " abc " has 3 characters.
  a.login = text::Trim(a.login);
  a.password = text::Trim(a.password);
  if (auto ws = j.find("ws"); ws != j.end() && !ws->is_null()) {
    // Only a JSON integer inside the int32 range is taken: 3000000000 arrives as unsigned, fails
    // both tests and is refused, as are 1.5 and the string "3".
    const bool fits = (ws->is_number_integer() && ws->get<int64_t>() >= INT32_MIN &&
                       ws->get<int64_t>() <= INT32_MAX) ||
                      (ws->is_number_unsigned() && ws->get<uint64_t>() <= INT32_MAX);
    if (!fits) return base::lang::WrongType("ws", ws->type_name(), base::lang::JsonType::kInt);
    a.ws = ws->get<int32_t>();
  }
  return a;
}

// The answer of a successful sign-in or sign-up: a hand-over code and where to go.
void IssueSignIn(Context& ctx, Req req, Res res, int32_t ws, int32_t userId, uint32_t crc,
                 const std::string& module) {
  auto out = SignInAnswer(ctx, req, ws, userId, crc, module);
  if (!out) return RespError(ctx, res, out.error());
  SendJson(res, *out);
}

// A failed sign-in is answered after the pace of failures (PaceFailure).
void FailSignIn(Context& ctx, Res res) {
  // The pause comes before the error is written, so this request's answer waits out its slot.
  PaceFailure(ctx);
  RespError(ctx, res, base::lang::Err("epasslogin"));
}

// Sweeps every entry idle for more than 24 hours, then refuses the address once its counter is
// above 4. Each accepted sign-up refreshes last, so the 24 hours run from the latest success,
// while a refusal leaves last alone. signMu covers the sweep and the update together.
bool SignupLimit(Context& ctx, Req req) {
  std::lock_guard l(ctx.signMu);
  TimePoint now = ctx.now();
  for (auto it = ctx.signups.begin(); it != ctx.signups.end();) {
    if (now - it->second.last > std::chrono::hours(24)) {
      it = ctx.signups.erase(it);
    } else {
      ++it;
    }
  }
  Signed& s = ctx.signups[ClientAddr(req)];
  if (s.counter > 4) return false;
  s.last = now;
  s.counter++;
  return true;
}

}  // namespace

// Each failure books the slot 3 seconds after the previously booked one: with lastFail at 10 s, a
// failure at 11 s waits 2 s and books 13 s, and a second one at 11.5 s then waits 4.5 s and books
// 16 s.
void PaceFailure(const Context& ctx) {
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard l(ctx.failMu);
    TimePoint now = ctx.now();
    TimePoint ready = ctx.lastFail + std::chrono::seconds(3);
    if (ready > now) wait = std::chrono::duration_cast<std::chrono::milliseconds>(ready - now);
    ctx.lastFail = now + wait;
  }
  // The sleep runs after the lock is released, so other failing requests can book their own slots
  // meanwhile.
  if (wait.count() > 0) {
    if (ctx.sleep) {
      ctx.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

Result<ojson> SignInAnswer(const Context& ctx, Req req, int32_t ws, int32_t userId, uint32_t crc,
                           const std::string& module) {
  ctx.logs->Access(LogInfo(req), "", "", 0, "", {{"ws", std::to_string(ws)}});
  auto code = ctx.tokens->CreateToken(ClientAddr(req), ws, userId, crc);
  if (!code) return Internal(code.error());
  std::string redirect;
  // Any mode other than 0 and 1 leaves redirect empty, so the answer then holds only the module
  // query, if any.
  if (ctx.RunMode() == 0) {
    redirect = "/ws" + text::Lower(sys::WorkspaceCode(ws));
  } else if (ctx.RunMode() == 1) {
    redirect = ctx.config->hostPath + "/";
  }
  if (!module.empty()) redirect += "?module=" + module;
  ojson out = Resp();
  out["token"] = *code;
  out["redirect"] = redirect;
  return out;
}

void SigninApi(Context& ctx, Req req, Res res) {
  if (Status st = SameOrigin(req); !st) return RespError(ctx, res, st.error());
  auto a = BindAuth(req);
  if (!a) return RespError(ctx, res, a.error());
  int mode = ctx.RunMode();
  // Mode 2 answers every sign-in as a failed one, pacing included, without checking the
  // credentials.
  if (mode == 2) return FailSignIn(ctx, res);
  // On a first start in mode 1 this request's credentials become the account of workspace 0, and
  // the check below then signs the same request in with them.
  if (mode == 1 && ctx.firstStart && ctx.firstStart->load()) {
    if (a->password.size() < 6) return RespError(ctx, res, base::lang::Err("errpasslen"));
    auto hash = pool::HashPassword(a->password);
    if (!hash) return RespError(ctx, res, Internal(hash.error()));
    // Of simultaneous first sign-ins one makes the account; the others are checked against it.
    Status st = ctx.CreateFirstAccount([&] { return ctx.pool->Create(0, a->login, *hash); });
    if (!st) return RespError(ctx, res, Internal(st.error()));
  }
  // In mode 0 a body without ws checks the pool's own login; the pool entry's id becomes the
  // workspace and user 1 its user, as in SignupApi.
  if (mode == 0 && a->ws == 0) {
    if (auto info = ctx.pool->VerifyPool(a->login, a->password)) {
      return IssueSignIn(ctx, req, res, info->id, 1, Crc32(info->passhash), a->module);
    }
    return FailSignIn(ctx, res);
  }
  // Mode 1 ignores the ws of the body and always checks workspace 0.
  int32_t ws = mode == 1 ? 0 : a->ws;
  // A workspace that was never signed up for has no users to check: the usual refusal.
  if (mode == 0 && !ctx.pool->IsRegistered(ws)) return FailSignIn(ctx, res);
  auto user = ctx.pool->Verify(ws, a->login, a->password);
  // A failure of the check itself is answered with that error and no pause; only a wrong login or
  // password is paced.
  if (!user) return RespError(ctx, res, user.error());
  if (*user) {
    return IssueSignIn(ctx, req, res, ws, (*user)->id, Crc32((*user)->passhash), a->module);
  }
  FailSignIn(ctx, res);
}

void SignupApi(Context& ctx, Req req, Res res) {
  if (Status st = SameOrigin(req); !st) return RespError(ctx, res, st.error());
  auto a = BindAuth(req);
  if (!a) return RespError(ctx, res, a.error());
  // The per-address limit is checked after the login and password rules and the duplicate test, so
  // those refusals do not use up the address's sign-ups, while a failure of CreatePool after it
  // still counts.
  if (ctx.RunMode() != 0) return RespError(ctx, res, HttpError(403, "signup"));
  if (a->login.empty()) return RespError(ctx, res, base::lang::Err("errlogin"));
  if (a->password.size() < 6) return RespError(ctx, res, base::lang::Err("errpasslen"));
  if (ctx.pool->HasLogin(a->login)) return RespError(ctx, res, base::lang::Err("elogin", a->login));
  if (!SignupLimit(ctx, req)) return RespError(ctx, res, base::lang::Err("signuplimit"));
  auto info = ctx.pool->CreatePool(a->login, a->password);
  if (!info) return RespError(ctx, res, info.error());
  IssueSignIn(ctx, req, res, info->id, 1, Crc32(info->passhash), a->module);
}

}  // namespace avto::http
