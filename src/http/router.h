// The route table of the HTTP server as seen by the shell handlers and the modules: routes are
// registered under the configured path prefix (mode 1), and the table remembers every
// pattern so that a known path asked with another method is answered 405.
//
// The table does its own dispatch: the library sees one route per method that hands every
// request to the table. Patterns that are plain paths are found in a hash table; only the few
// real regular expressions are matched one by one, and the first registered route that
// matches a path answers it, as with the library's own routing.
//
// A POST route gets its request once the head is in: the table reads the body itself, before
// the handler of a plain route, or leaves it to a gated route's handler, which checks the
// head first (see Intake).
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

namespace avto::http {

struct Context;
class Intake;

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

  // Patterns are regular expressions matched against the whole path (without the prefix),
  // e.g. R"(/api/download/(\d+))"; captures are in req.matches.
  void Get(const std::string& pattern, Handler handler);
  // The handler runs on the whole request: a body that cannot be read (past the limits,
  // malformed) is answered by the table.
  void Post(const std::string& pattern, Handler handler);
  // The handler runs on the request head and reads the body itself (Intake::Read); a request
  // it answers without reading the body ends its connection after the answer.
  void PostGated(const std::string& pattern, GatedHandler handler);

  Context& Ctx() { return ctx_; }
  const std::string& Prefix() const { return prefix_; }

  // Whether a path matches a route of any method other than `method`.
  bool OtherMethodMatches(const std::string& method, const std::string& path) const;

 private:
  struct Route {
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
    void Add(const std::string& pattern, Handler handler, GatedHandler gated);
    // The first route matching `path`; nullptr when none.
    const Route* Find(std::string_view path) const;
  };
  const Table* TableOf(const std::string& method) const;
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
