#include "api/gate.h"

#include <httplib.h>

#include "http/api.h"
#include "http/auth.h"
#include "http/context.h"
#include "http/router.h"

namespace avto::api {
namespace {

void Run(http::Context& ctx, const httplib::Request& req, httplib::Response& res,
         const Handler& handler, bool bindBody, Failure failure) {
  auto fail = [&](const Error& err) {
    if (failure == Failure::File)
      return SendFile(res, http::Worded(ctx, err), "text/plain", "error.txt");
    http::RespError(ctx, res, err);
  };
  nlohmann::json body = nlohmann::json::object();
  auto user = http::ApiAuth(ctx, req, bindBody ? &body : nullptr);
  if (!user.ok()) return fail(user.error());
  const Scope scope(std::move(*user));
  Call call{ctx, req, res, scope, body};
  Result<ojson> out = handler(call);
  if (!out.ok()) return fail(out.error());
  if (!call.sent) http::SendJson(res, *out);
}

}  // namespace

void Post(http::Router& r, const std::string& pattern, Handler handler) {
  http::Context& ctx = r.Ctx();
  r.Post(pattern,
         [&ctx, h = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
           Run(ctx, req, res, h, true, Failure::Json);
         });
}

void PostForm(http::Router& r, const std::string& pattern, Handler handler) {
  http::Context& ctx = r.Ctx();
  r.Post(pattern,
         [&ctx, h = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
           Run(ctx, req, res, h, false, Failure::Json);
         });
}

void Get(http::Router& r, const std::string& pattern, Handler handler, Failure failure) {
  http::Context& ctx = r.Ctx();
  r.Get(pattern, [&ctx, h = std::move(handler), failure](const httplib::Request& req,
                                                         httplib::Response& res) {
    Run(ctx, req, res, h, false, failure);
  });
}

void PostPublic(http::Router& r, const std::string& pattern, PublicHandler handler) {
  http::Context& ctx = r.Ctx();
  r.Post(pattern,
         [&ctx, h = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
           Status allowed = http::Access(ctx, req);
           if (allowed.ok()) allowed = http::SameOrigin(req);
           if (!allowed.ok()) return http::RespError(ctx, res, allowed.error());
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
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    }
    res.set_header("Content-Disposition", "attachment; filename=" + safe);
  }
  res.status = 200;
  // The library sets Content-Length from the body.
  res.set_content(std::move(body), mime.empty() ? "application/octet-stream" : mime);
}

}  // namespace avto::api
