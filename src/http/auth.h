// Request authentication: the host and client check, the cross-site refusal, the user from the
// token cookie (modes 0 and 1) or user 1 of workspace 0 (mode 2), and the request body.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace avto::pool {
class User;
}

namespace avto::http {

struct Context;

// Host and client address check; the 403 HTTP error on failure.
Status Access(Context& ctx, const httplib::Request& req);

// Refuses a request that a browser marks as coming from another site (Sec-Fetch-Site,
// Origin, Referer compared with the Host header): the `accessdenied` 403 error.
Status SameOrigin(const httplib::Request& req);

// The workspace a page address names (mode 0): "/ws2" and "/ws2/" both name workspace 1.
uint32_t PathWorkspace(std::string_view path);

// The user behind a token text: nothing when there is no valid token for an existing user
// with an unchanged password.
Result<std::shared_ptr<pool::User>> AuthVerifyToken(Context& ctx, const std::string& token);
// AuthVerifyToken of the "jwt" cookie.
Result<std::shared_ptr<pool::User>> AuthVerify(Context& ctx, const httplib::Request& req);
// Workspace pages: Access, the registered workspace of the address (mode 0), the hand-over
// of a fresh sign-in (sets the "jwt" cookie on `res`), then the user.
Result<std::shared_ptr<pool::User>> WorkspaceAuth(Context& ctx, const httplib::Request& req,
                                                  httplib::Response& res);

// The JSON object of a request body (or of the "json" field of a multipart form); "null"
// binds as an empty object, anything else that is no object is the binding error.
Result<nlohmann::json> BindBody(const httplib::Request& req);

// The authenticated user of an API request, with the body decoded into `body` when given
// (JSON body, or the "json" field of a multipart form). Never returns a null user.
Result<std::shared_ptr<pool::User>> ApiAuth(Context& ctx, const httplib::Request& req,
                                            nlohmann::json* body = nullptr);

// The value of a cookie of the request ("" when absent).
std::string Cookie(const httplib::Request& req, const std::string& name);
// Sets a cookie (path "/", SameSite=Lax); maxAge < 0 clears it.
void SetCookie(httplib::Response& res, const std::string& name, const std::string& value,
               long long maxAgeSeconds, bool httpOnly);

}  // namespace avto::http
