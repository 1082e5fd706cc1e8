/*
 * Registers the gate's routes and runs each gated request. For signed-in routes, Run authenticates
 * from the request head, then reads the body through the router's intake and binds it when asked,
 * builds a Scope from the user and passes the handler a Call that refers to these locals. Every
 * failure of authentication, binding or the handler goes to http::SendFailure with the route's
 * policy. POST routes get an intake from PostGated, and GET routes get none, so their body stays
 * an empty object. Public routes skip authentication and answer errors through RespError.
 */
#include "api/gate.h"

#include <httplib.h>

#include "http/api.h"
#include "http/auth.h"
#include "http/context.h"
#include "http/router.h"

namespace avto::api {
namespace {

// A File failure maps to the file policy and anything else to the session policy; Get also uses
// the result as the policy of the route itself.
http::Policy PolicyOf(Failure failure) {
  return failure == Failure::File ? http::Policy::kFile : http::Policy::kSession;
}

// `body` is the intake of a POST route (nullptr for GET), read once the head passed.
void Run(http::Context& ctx, const httplib::Request& req, httplib::Response& res,
         const Handler& handler, http::Intake* body, bool bindBody, Failure failure) {
  auto fail = [&](const Error& err) { http::SendFailure(ctx, PolicyOf(failure), res, err); };
  auto user = http::ApiAuth(ctx, req, nullptr);
  if (!user.ok()) return fail(user.error());
  // Function-local static, so the Call's form reference stays valid on GET routes, which have no
  // intake to supply files.
  static const http::Form kNoFiles;
  nlohmann::json bound = nlohmann::json::object();
  if (body) {
    // A false Read has already answered through `res`, so Run returns without sending a second
    // failure.
    if (!body->Read(res)) return;
    if (bindBody) {
      auto parsed = http::BindBody(req);
      if (!parsed.ok()) return fail(parsed.error());
      bound = std::move(*parsed);
    }
  }
  // The scope takes the user over, and the Call holds references to these locals, which live only
  // until Run returns.
  const Scope scope(std::move(*user));
  Call call{ctx, req, res, scope, bound, body ? body->Files() : kNoFiles};
  Result<ojson> out = handler(call);
  if (!out.ok()) return fail(out.error());
  // A handler that set `sent` has written `res` itself, so its returned object is dropped.
  if (!call.sent) http::SendJson(res, *out);
}

}  // namespace

void Post(http::Router& r, const std::string& pattern, Handler handler) {
  http::Context& ctx = r.Ctx();
  // The context is captured by reference: the router's context must outlive every registered
  // route.
  r.PostGated(http::Policy::kSession, pattern,
              [&ctx, h = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                             http::Intake& body) {
                Run(ctx, req, res, h, &body, true, Failure::Json);
              });
}

void PostForm(http::Router& r, const std::string& pattern, Handler handler) {
  http::Context& ctx = r.Ctx();
  r.PostGated(http::Policy::kSession, pattern,
              [&ctx, h = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                             http::Intake& body) {
                Run(ctx, req, res, h, &body, false, Failure::Json);
              });
}

void Get(http::Router& r, const std::string& pattern, Handler handler, Failure failure) {
  http::Context& ctx = r.Ctx();
  r.Get(
      PolicyOf(failure), pattern,
      [&ctx, h = std::move(handler), failure](const httplib::Request& req, httplib::Response& res) {
        Run(ctx, req, res, h, nullptr, false, failure);
      });
}

void PostPublic(http::Router& r, const std::string& pattern, PublicHandler handler) {
  http::Context& ctx = r.Ctx();
  // The table has checked the host, the client and the site, and read the body.
  r.Post(http::Policy::kPublic, pattern,
         [&ctx, h = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
           Result<ojson> out = h(ctx, req);
           if (!out.ok()) return http::RespError(ctx, res, out.error());
           http::SendJson(res, *out);
         });
}

Result<Scope> Enter(http::Context& ctx, const httplib::Request& req) {
  AVTO_ASSIGN_OR_RETURN(std::shared_ptr<pool::User> user, http::ApiAuth(ctx, req, nullptr));
  return Scope(std::move(user));
}

void SendFile(httplib::Response& res, std::string body, const std::string& mime,
              const std::string& name) {
  if (!name.empty()) {
    // A line break in a stored name would end the header.
    std::string safe = name;
    for (char& c : safe) {
      // For example, the name "a\r\nb" becomes "a__b", so no CR or LF can end the header early.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    }
    res.set_header("Content-Disposition", "attachment; filename=" + safe);
  }
  res.status = 200;
  // The library sets Content-Length from the body.
  res.set_content(std::move(body), mime.empty() ? "application/octet-stream" : mime);
}

}  // namespace avto::api
