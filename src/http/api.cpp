#include "http/api.h"

#include <httplib.h>

#include "base/lang.h"

namespace avto::http {

ojson Resp(std::string_view error, std::string_view message) {
  ojson j = ojson::object();
  // An ordered object is a vector of pairs with constant keys, which it copies (values and
  // all) whenever it grows: room for the usual members keeps a large list added early from
  // being copied by the members added after it.
  j.get_ref<ojson::object_t&>().reserve(kRespMembers);
  if (!error.empty()) j["error"] = std::string(error);
  if (!message.empty()) j["message"] = std::string(message);
  return j;
}

void SendJson(httplib::Response& res, const ojson& body, int status) {
  res.status = status;
  // The text becomes the body as it is (the library's set_content would copy it).
  res.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  res.headers.erase("Content-Type");
  res.headers.emplace("Content-Type", "application/json; charset=UTF-8");
}

std::string Worded(const Context& ctx, const Error& err) {
  return ctx.texts ? ctx.texts->Render(err) : err.Text();
}

void RespError(const Context& ctx, httplib::Response& res, const Error& err) {
  SendJson(res, Resp(Worded(ctx, err)), err.Status() ? err.Status() : 200);
}

Error Internal(std::string_view text) {
  return Error(std::string(text), 500);
}

Error Internal(const Error& err) {
  return err.WithStatus(500);
}

Error HttpError(int status, std::string_view text) {
  const char* key = status == 401 ? "unauth" : status == 403 ? "accessdenied" : "error";
  return base::lang::Err(key, text).WithStatus(status);
}

void SendHttpError(const Context& ctx, httplib::Response& res, const Error& err) {
  res.status = err.Status() ? err.Status() : 500;
  res.body.clear();
  res.set_header(kErrorHeader, Worded(ctx, err));
}

std::string ClientAddr(const httplib::Request& req) {
  return req.remote_addr;
}

base::log::RequestInfo LogInfo(const httplib::Request& req) {
  base::log::RequestInfo info;
  info.remoteAddr = req.remote_addr;
  info.method = req.method;
  info.url = req.target.empty() ? req.path : req.target;
  info.referer = req.get_header_value("Referer");
  info.userAgent = req.get_header_value("User-Agent");
  info.host = req.get_header_value("Host");
  return info;
}

}  // namespace avto::http
