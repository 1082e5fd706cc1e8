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
// with an unchanged password (in mode 0, of a workspace in this node's register).
Result<std::shared_ptr<pool::User>> AuthVerifyToken(Context& ctx, const std::string& token);
// AuthVerifyToken of the "jwt" cookie.
Result<std::shared_ptr<pool::User>> AuthVerify(Context& ctx, const httplib::Request& req);
// Workspace pages: Access, the registered workspace of the address (mode 0), the hand-over
// of a fresh sign-in (sets the "jwt" cookie on `res`), the routing cookie of the address's
// workspace (mode 0, when the request lacks it or the session is new), then the user.
Result<std::shared_ptr<pool::User>> WorkspaceAuth(Context& ctx, const httplib::Request& req,
                                                  httplib::Response& res);

// The JSON object of a request body (or of the "json" field of a multipart form); "null"
// binds as an empty object, anything else that is no object is the binding error.
Result<nlohmann::json> BindBody(const httplib::Request& req);

// The authenticated user of an API request, with the body decoded into `body` when given
// (JSON body, or the "json" field of a multipart form). Never returns a null user.
Result<std::shared_ptr<pool::User>> ApiAuth(Context& ctx, const httplib::Request& req,
                                            nlohmann::json* body = nullptr);

// How long the session cookie (and the routing cookie beside it) lasts: 30 days.
inline constexpr long long kSessionSeconds = 30LL * 24 * 3600;
// The routing cookie of mode 0: the code of the workspace whose pages the browser shows
// ("2a" for the pages at "/ws2a"), not secret and readable by the page. A proxy in front of
// several nodes sends the requests whose address names no workspace (API calls, downloads)
// to the node this code names. Nothing on the server trusts it: the token decides access.
inline constexpr const char* kRouteCookie = "ws";

// The value of a cookie of the request ("" when absent).
std::string Cookie(const httplib::Request& req, const std::string& name);
// Sets a cookie (path "/", SameSite=Lax); maxAge < 0 clears it.
void SetCookie(httplib::Response& res, const std::string& name, const std::string& value,
               long long maxAgeSeconds, bool httpOnly);

}  // namespace avto::http
