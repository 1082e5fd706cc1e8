// The route table of the HTTP server: every page, static file, API call and download is
// registered here under the configured path prefix (mode 1), with the policy that says what a
// request must pass before its handler runs. The table remembers every pattern, so that a
// known path asked with another method is answered 405, and it lists its routes (Routes).
//
// Whatever the policy, every request first passes the host and client check (Access): the
// server asks Admit before it looks at anything else of a request, and a refused one is
// answered 403 in the form of its route without any of its body being read.
//
// The table does its own dispatch: the library sees one route per method that hands every
// request to the table. Patterns that are plain paths are found in a hash table; only the few
// real regular expressions are matched one by one, and the first registered route that
// matches a path answers it, as with the library's own routing.
//
// A POST route gets its request once the head is in. No POST that a browser marks as coming
// from another site reaches a handler. The table then reads the body itself, before the
// handler of a plain route, or leaves it to a gated route's handler, which checks the head
// first (see Intake).
#pragma once

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace avto {
class Error;
}

namespace avto::http {

struct Context;
class Intake;

// What a route asks of a request beyond the host and client check, and the form in which it
// answers a failure (SendFailure).
enum class Policy {
  // Nothing more: the calls made before there is a user (sign-in, sign-up, task progress,
  // the version). Failures in the JSON envelope.
  kPublic,
  // The gate (api/gate.h): the user of the session, then the access scope through which the
  // handler reaches the workspace. Failures in the JSON envelope.
  kSession,
  // The gate, for a download whose failures are a small "error.txt" download too.
  kFile,
  // A page or a static file. Failures through the error handler (an HTML text).
  kPage,
};

// The policy's name as the route list shows it: "public", "session", "file", "page".
const char* PolicyName(Policy policy);

// One route of the table.
struct RouteInfo {
  std::string method;   // "GET" (which serves HEAD too) or "POST"
  std::string pattern;  // as registered, without the prefix
  Policy policy;
};

// Answers a failure in the form of a route of `policy`: the JSON envelope (RespError), the
// error handler (SendHttpError) or an "error.txt" download with the worded failure.
void SendFailure(const Context& ctx, Policy policy, httplib::Response& res, const Error& err);

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
// The handler of a gated POST route: it reads the body through the Intake once the head
// passed its checks.
using GatedHandler = std::function<void(const httplib::Request&, httplib::Response&, Intake& body)>;

// The path a pattern matches when it is a plain path ("\." and other escaped signs read as
// the sign itself); nullopt when it uses any other feature of regular expressions.
std::optional<std::string> LiteralPattern(const std::string& pattern);

class Router {
 public:
  // Installs the router's dispatch on the server.
  Router(httplib::Server& server, Context& ctx, std::string prefix);

  // Every route names its policy. Patterns are regular expressions matched against the
  // whole path (without the prefix), e.g. R"(/api/download/(\d+))"; captures are in
  // req.matches.
  void Get(Policy policy, const std::string& pattern, Handler handler);
  // The handler runs on the whole request: a body that cannot be read (past the limits,
  // malformed) is answered by the table.
  void Post(Policy policy, const std::string& pattern, Handler handler);
  // The handler runs on the request head and reads the body itself (Intake::Read); a request
  // it answers without reading the body ends its connection after the answer.
  void PostGated(Policy policy, const std::string& pattern, GatedHandler handler);

  // The host and client check of a request, before anything else of it is looked at: true
  // when it passes; otherwise the 403 refusal is set on `res` in the form of the request's
  // route (of a page when no route takes it) and the connection ends after the answer.
  bool Admit(const httplib::Request& req, httplib::Response& res) const;

  // Every route in the order of registration, GET routes first.
  std::vector<RouteInfo> Routes() const;

  Context& Ctx() { return ctx_; }
  const std::string& Prefix() const { return prefix_; }

  // Whether a path matches a route of any method other than `method`.
  bool OtherMethodMatches(const std::string& method, const std::string& path) const;

 private:
  struct Route {
    std::string pattern;  // as registered
    Policy policy;
    std::optional<std::string> literal;  // the path of a plain-path pattern
    std::regex re;                       // the pattern otherwise
    Handler handler;                     // of a GET route
    GatedHandler gated;                  // of a POST route
  };
  // The routes of one method in the order of registration.
  struct Table {
    std::vector<Route> routes;
    struct Hash {
      using is_transparent = void;
      size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    // plain path -> its first route
    std::unordered_map<std::string, size_t, Hash, std::equal_to<>> exact;
    std::vector<size_t> patterns;  // the routes that are regular expressions
    void Add(Policy policy, const std::string& pattern, Handler handler, GatedHandler gated);
    // The first route matching `path`; nullptr when none.
    const Route* Find(std::string_view path) const;
  };
  const Table* TableOf(const std::string& method) const;
  // The route of the request's method and path; nullptr when none.
  const Route* Find(const httplib::Request& req) const;
  // The path without the prefix; nullopt when the path lies outside it.
  std::optional<std::string_view> Rest(const std::string& path) const;
  // The request's route (GET serves HEAD too), its captures put in req.matches; nullptr when
  // no route of the method matches the path.
  const Route* Match(const httplib::Request& req) const;
  // The answer to a request no route of its method takes: 405 when another method has a
  // route for the path, 404 otherwise.
  void Unmatched(const httplib::Request& req, httplib::Response& res) const;

  httplib::Server& server_;
  Context& ctx_;
  std::string prefix_;
  Table get_;
  Table post_;
};

}  // namespace avto::http
