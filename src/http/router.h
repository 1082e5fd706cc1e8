// The route table of the HTTP server as seen by the shell handlers and the modules: routes are
// registered under the configured path prefix (mode 1), and the table remembers every
// pattern so that a known path asked with another method is answered 405.
#pragma once

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace avto::http {

struct Context;

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class Router {
 public:
  Router(httplib::Server& server, Context& ctx, std::string prefix);

  // Patterns are regular expressions matched against the whole path (without the prefix),
  // e.g. R"(/api/download/(\d+))"; captures are in req.matches.
  void Get(const std::string& pattern, Handler handler);
  void Post(const std::string& pattern, Handler handler);

  Context& Ctx() { return ctx_; }
  const std::string& Prefix() const { return prefix_; }

  // Whether a path matches a route of any method other than `method`.
  bool OtherMethodMatches(const std::string& method, const std::string& path) const;

 private:
  struct Route {
    std::string method;
    std::regex re;
  };
  httplib::Server& server_;
  Context& ctx_;
  std::string prefix_;
  std::vector<Route> routes_;
};

}  // namespace avto::http
