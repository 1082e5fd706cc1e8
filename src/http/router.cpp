/*
 * Dispatches every request through two per-method route tables that are installed on the library
 * as catch-all GET and POST routes; HEAD is looked up in the GET table. Each table keeps routes in
 * registration order, finds plain paths in a hash map and tries the regular expressions one by
 * one, so that the earliest registered match wins. POST dispatch creates the Intake before any
 * check, so every early answer leaves the body unread. Admit and the 405 answer mark the response
 * with CloseAfterAnswer for that reason.
 */
#include "http/router.h"

#include <httplib.h>

#include <cctype>

#include "http/api.h"
#include "http/auth.h"
#include "http/context.h"
#include "http/intake.h"
#include "http/listener.h"

namespace avto::http {

const char* PolicyName(Policy policy) {
  switch (policy) {
    case Policy::kPublic:
      return "public";
    case Policy::kSession:
      return "session";
    case Policy::kFile:
      return "file";
    case Policy::kPage:
      return "page";
  }
  return "?";
}

void SendFailure(const Context& ctx, Policy policy, httplib::Response& res, const Error& err) {
  switch (policy) {
    case Policy::kPublic:
    case Policy::kSession:
      return RespError(ctx, res, err);
    case Policy::kFile:
      // A download link opens no page that could show an envelope: the failure is a file.
      return SendErrorFile(ctx, res, err);
    case Policy::kPage:
      return SendHttpError(ctx, res, err);
  }
}

// Trace: "/api/file\.txt" gives "/api/file.txt"; "/a/(\d+)" stops at "(" and gives nullopt; "\d"
// and a trailing lone backslash also give nullopt.
std::optional<std::string> LiteralPattern(const std::string& pattern) {
  static constexpr std::string_view kSpecial = ".^$|?*+()[]{}\\";
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // An escaped sign is that sign; escaped letters and digits are classes (\d, \w, \b).
      if (i + 1 >= pattern.size() || std::isalnum(static_cast<unsigned char>(pattern[i + 1]))) {
        return std::nullopt;
      }
      out += pattern[++i];
      continue;
    }
    if (kSpecial.find(c) != std::string_view::npos) return std::nullopt;
    out += c;
  }
  return out;
}

void Router::Table::Add(Policy policy, const std::string& pattern, Handler handler,
                        GatedHandler gated) {
  Route route;
  route.pattern = pattern;
  route.policy = policy;
  route.literal = LiteralPattern(pattern);
  if (!route.literal) route.re = std::regex(pattern);
  route.handler = std::move(handler);
  route.gated = std::move(gated);
  // The index is taken before the push_back, so it is the new route's position. Indices in
  // `patterns` therefore ascend, which Find relies on.
  const size_t index = routes.size();
  if (route.literal) {
    // try_emplace keeps the first index of a repeated plain path, so a later duplicate is never
    // found by lookup, though Routes still lists it.
    exact.try_emplace(*route.literal, index);
  } else {
    patterns.push_back(index);
  }
  routes.push_back(std::move(route));
}

const Router::Route* Router::Table::Find(std::string_view path) const {
  // A pattern registered before the plain path's route takes the path first.
  size_t limit = routes.size();
  if (auto it = exact.find(path); it != exact.end()) limit = it->second;
  for (size_t index : patterns) {
    if (index >= limit) break;
    const Route& r = routes[index];
    if (std::regex_match(path.begin(), path.end(), r.re)) return &r;
  }
  return limit < routes.size() ? &routes[limit] : nullptr;
}

Router::Router(httplib::Server& server, Context& ctx, std::string prefix)
    : server_(server), ctx_(ctx), prefix_(std::move(prefix)) {
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    if (const Route* route = Match(req)) return route->handler(req, res);
    Unmatched(req, res);
  });
  // The library calls a route with a content reader before it reads any of the body.
  server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    // The Intake is built before matching so that it is destroyed on every return below. When a
    // return leaves the body unread, its destructor ends the connection.
    Intake body(ctx_, req, res, reader);
    const Route* route = Match(req);
    if (!route) return Unmatched(req, res);
    // Checked only after a route is found, so that the refusal takes the form of that route's
    // policy.
    if (Status st = SameOrigin(req); !st.ok()) {
      return SendFailure(ctx_, route->policy, res, st.error());
    }
    route->gated(req, res, body);
  });
}

bool Router::Admit(const httplib::Request& req, httplib::Response& res) const {
  Status allowed = Access(ctx_, req);
  if (allowed.ok()) return true;
  const Route* route = Find(req);
  // With no route of the request's method, the refusal is given as a page.
  SendFailure(ctx_, route ? route->policy : Policy::kPage, res, allowed.error());
  // The body stays unread, so the connection must not carry another request.
  CloseAfterAnswer(res);
  return false;
}

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  // GET comes first, so HEAD routes appear under "GET".
  for (const auto& [method, table] : {std::pair{"GET", &get_}, std::pair{"POST", &post_}}) {
    for (const Route& r : table->routes) out.push_back({method, r.pattern, r.policy});
  }
  return out;
}

void Router::Unmatched(const httplib::Request& req, httplib::Response& res) const {
  if (OtherMethodMatches(req.method, req.path)) {
    // Answered as the methods without routes are before their body is read (see the
    // server's pre-routing check).
    res.status = 405;
    res.set_header(kErrorHeader, "Method Not Allowed");
    // The POST body behind this answer is never read.
    CloseAfterAnswer(res);
    return;
  }
  res.status = 404;
}

void Router::Get(Policy policy, const std::string& pattern, Handler handler) {
  get_.Add(policy, pattern, std::move(handler), nullptr);
}

void Router::Post(Policy policy, const std::string& pattern, Handler handler) {
  post_.Add(policy, pattern, nullptr,
            [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                           Intake& body) {
              // When Read fails, the Intake has already set the answer, and the handler is
              // skipped.
              if (body.Read(res)) handler(req, res);
            });
}

void Router::PostGated(Policy policy, const std::string& pattern, GatedHandler handler) {
  post_.Add(policy, pattern, nullptr, std::move(handler));
}

const Router::Table* Router::TableOf(const std::string& method) const {
  if (method == "GET" || method == "HEAD") return &get_;
  if (method == "POST") return &post_;
  // Other methods have no table, so Find gives nullptr and Unmatched can only answer 405 or 404.
  return nullptr;
}

std::optional<std::string_view> Router::Rest(const std::string& path) const {
  // A path shorter than the prefix compares unequal and gives nullopt.
  if (path.compare(0, prefix_.size(), prefix_) != 0) return std::nullopt;
  return std::string_view(path).substr(prefix_.size());
}

bool Router::OtherMethodMatches(const std::string& method, const std::string& path) const {
  auto rest = Rest(path);
  if (!rest) return false;
  const Table* same = TableOf(method);
  // A route under the same method means the path is not a 405 case.
  if (same && same->Find(*rest)) return false;
  for (const Table* other : {&get_, &post_}) {
    if (other != same && other->Find(*rest)) return true;
  }
  return false;
}

const Router::Route* Router::Find(const httplib::Request& req) const {
  const Table* table = TableOf(req.method);
  auto rest = table ? Rest(req.path) : std::nullopt;
  return rest ? table->Find(*rest) : nullptr;
}

const Router::Route* Router::Match(const httplib::Request& req) const {
  const Route* route = Find(req);
  if (route && !route->literal) {
    // The captures of the pattern, as the library gives them to its handlers (the library
    // passes its own, non-constant request to this dispatch). They refer to the request's
    // path, which outlives the handler.
    auto& request = const_cast<httplib::Request&>(req);
    // Only the part after the prefix is matched, so the captures line up with the pattern as
    // registered. Literal routes leave req.matches as it was.
    std::regex_match(req.path.cbegin() + static_cast<std::ptrdiff_t>(prefix_.size()),
                     req.path.cend(), request.matches, route->re);
  }
  return route;
}

}  // namespace avto::http
