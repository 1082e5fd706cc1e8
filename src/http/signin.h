// Sign-in and sign-up: the two API calls that run before there is a user.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace avto::http {

struct Context;

// "/api/signin": checks a login and password and hands out a sign-in code.
void SigninApi(Context& ctx, const httplib::Request& req, httplib::Response& res);
// "/api/signup": a new workspace with its first user (multi-workspace service only).
void SignupApi(Context& ctx, const httplib::Request& req, httplib::Response& res);

// Waits before a failed password check is answered (a sign-in, the current password of a
// password change): until 3 seconds after the previous failure of any client, which slows
// down guessing a password. Waits through ctx.sleep when it is set (tests).
void PaceFailure(const Context& ctx);

// The answer of a successful sign-in for a user (also of a password change, which signs the
// user in again): a hand-over code of a new token for the workspace, the user and the
// CRC-32 of his password hash text, and the address to go to (with "?module=" when given).
Result<nlohmann::ordered_json> SignInAnswer(const Context& ctx, const httplib::Request& req,
                                            int32_t ws, int32_t userId, uint32_t crc,
                                            const std::string& module = {});

}  // namespace avto::http
