// The one way into the data API. A route registered here passes the gate before its handler
// runs: the request is authenticated from its head (a refused request's body is never read),
// its body read and bound (depth-bounded JSON, or the "json" field of a multipart form), and
// the handler gets the access scope through which alone it reaches the workspace. Every
// failure, of the gate or of the handler, is answered by one function.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/scope.h"
#include "core/result.h"
#include "http/intake.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace avto::http {
struct Context;
class Router;
}  // namespace avto::http

namespace avto::api {

using ojson = nlohmann::ordered_json;

// One API request as its handler sees it.
struct Call {
  const http::Context& ctx;
  const httplib::Request& req;
  httplib::Response& res;
  const Scope& scope;
  const nlohmann::json& body;  // the bound body; an empty object for GET routes
  const http::Form& form;      // the uploaded files of a multipart body
  // Set by a handler that wrote the answer itself (a file); its returned value is then unused.
  bool sent = false;
};

// A handler answers a JSON object (sent with status 200) or an error.
using Handler = std::function<Result<ojson>(Call&)>;

// How a route answers a failure: the JSON envelope, or a small "error.txt" download holding
// the text (for routes whose answer is always a file).
enum class Failure { Json, File };

// Registers a POST route whose body is a JSON object.
void Post(http::Router& r, const std::string& pattern, Handler handler);
// Registers a POST route whose body the handler reads itself, such as a multipart form of
// files without a "json" field; `body` is an empty object.
void PostForm(http::Router& r, const std::string& pattern, Handler handler);
// Registers a GET route (no body; path captures in req.matches).
void Get(http::Router& r, const std::string& pattern, Handler handler,
         Failure failure = Failure::Json);

// Registers a POST route that needs no sign-in (it reaches no workspace): the request passes
// the host and client check and the cross-site refusal before its body is read, and the
// handler's failure is answered as every other one.
using PublicHandler = std::function<Result<ojson>(const http::Context&, const httplib::Request&)>;
void PostPublic(http::Router& r, const std::string& pattern, PublicHandler handler);

// Authenticates a request and gives its scope (what the gate does before a handler).
Result<Scope> Enter(http::Context& ctx, const httplib::Request& req);

// Sends a downloadable answer: the body with its type and, when `name` is not empty, as an
// attachment of that file name (control characters of the name replaced by "_").
void SendFile(httplib::Response& res, std::string body, const std::string& mime,
              const std::string& name = {});

}  // namespace avto::api
