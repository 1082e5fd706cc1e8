// Sign-in and sign-up: the two API calls that run before there is a user.
#pragma once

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

}  // namespace avto::http
