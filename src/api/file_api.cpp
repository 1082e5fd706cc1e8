// The attached-file endpoints.
#include <httplib.h>

#include "api/handlers.h"
#include "http/api.h"
#include "http/auth.h"

namespace avto::api {

void DbDownloadApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = http::ApiAuth(ctx, req, nullptr);
  if (!user.ok()) return http::RespError(res, user.error());
  http::RespError(res, Error("not implemented yet"));
}

void DbOpenFileApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = http::ApiAuth(ctx, req, nullptr);
  if (!user.ok()) return http::RespError(res, user.error());
  http::RespError(res, Error("not implemented yet"));
}

void DbPreviewApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = http::ApiAuth(ctx, req, nullptr);
  if (!user.ok()) return http::RespError(res, user.error());
  http::RespError(res, Error("not implemented yet"));
}

}  // namespace avto::api
