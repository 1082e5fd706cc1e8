// Every route of the route table, read from the table itself, in every run mode: a client the
// host and client check refuses is answered 403 (in its route's form) before anything else,
// and nothing of the application's folder changes; an allowed client reaches the public
// routes and the pages.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/lang.h"
#include "http/context.h"
#include "http/router.h"
#include "pool/pool.h"
#include "test_server.h"
#include "testutil.h"

namespace avto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A started application of one run mode that keeps its route table for the test.
class Served {
 public:
  Served(int mode, const std::string& config)
      : server_(mode, {config,
                       {},
                       [this](http::Router& r) {
                         router_ = &r;
                         // Failed sign-ins are answered at once.
                         r.Ctx().sleep = [](std::chrono::milliseconds) {};
                       },
                       {}}) {}

  app::App& App() { return server_.App(); }
  const fs::path& Dir() const { return server_.Dir(); }
  // Every route, after the modules and the static files have added theirs.
  std::vector<http::RouteInfo> Routes() const { return router_->Routes(); }
  const std::string& Prefix() const { return router_->Prefix(); }

  // One request sent byte for byte with the given Host header and, for a POST, a JSON body.
  test::RawAnswer Send(const std::string& method, const std::string& path, const std::string& host,
                       const std::string& body = "") {
    std::string head =
        method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (method == "POST") {
      head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n";
    }
    return test::ParseAnswer(test::RawExchange(server_.Port(), head + "\r\n" + body));
  }
  std::string Host() const { return server_.Host(); }

 private:
  http::Router* router_ = nullptr;  // set while the server starts
  test::TestServer server_;
};

// A path that `pattern` matches: its groups and ".*" filled with "1" (an existing file for the
// assets); "" when the pattern uses other features of regular expressions.
std::string SamplePath(const std::string& pattern) {
  if (pattern == "/assets/(.+)") return "/assets/css/style.css";
  static const std::regex kWild(R"(\([^()]*\)|\.\*)");
  auto path = http::LiteralPattern(std::regex_replace(pattern, kWild, "1"));
  return path ? *path : "";
}

// Every file and folder under `dir` but the logs, with each file's size.
std::map<std::string, uintmax_t> Snapshot(const fs::path& dir) {
  std::map<std::string, uintmax_t> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (rel == "log") {
      it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_regular_file() ? it->file_size() : 0;
  }
  return out;
}

// The body every POST gets: enough for a sign-in (making the first account on a first
// start), a sign-up and a task question.
const std::string kBody = R"({"login":"intruder","password":"secret12","ws":0,"taskid":1})";

struct Sent {
  std::string method;
  std::string path;
  http::Policy policy;  // the form of the route's answers
  std::string pattern;  // of the route; empty for a request no route takes
};

// A request for every route of the table, plus requests that no route takes.
std::vector<Sent> EveryRoute(const Served& s) {
  std::vector<Sent> out;
  for (const http::RouteInfo& route : s.Routes()) {
    const std::string path = SamplePath(route.pattern);
    if (path.empty() || !std::regex_match(path, std::regex(route.pattern))) {
      ADD_FAILURE() << "no sample path for " << route.pattern;
      continue;
    }
    out.push_back({route.method, s.Prefix() + path, route.policy, route.pattern});
  }
  out.push_back({"GET", s.Prefix() + "/no/such/page", http::Policy::kPage, ""});
  out.push_back({"POST", s.Prefix() + "/no/such/call", http::Policy::kPage, ""});
  out.push_back({"DELETE", s.Prefix() + "/", http::Policy::kPage, ""});
  if (!s.Prefix().empty()) out.push_back({"GET", "/elsewhere/", http::Policy::kPage, ""});
  return out;
}

// The config of the mode: mode 1 serves under a path prefix.
std::string ModeConfig(int mode) {
  return mode == 1 ? "hostpath: /fleet\n" : "";
}

class EveryRouteOfTheTable : public ::testing::TestWithParam<int> {};

TEST_P(EveryRouteOfTheTable, RefusedClientIsAnsweredBeforeAnythingElse) {
  const int mode = GetParam();
  struct Refusal {
    const char* name;
    std::string config;
    std::string host;   // the Host header sent; {port} is the server's port
    std::string named;  // what the refusal names
  };
  const Refusal refusals[] = {
      {"a whitelist without the client", "whitelist: [10.9.9.9]\n", "localhost:{port}",
       "localhost / 127.0.0.1"},
      {"another host", "", "evil.example", "evil.example / 127.0.0.1"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Served s(mode, ModeConfig(mode) + r.config);
    const bool firstStart = s.App().FirstStart();
    EXPECT_EQ(firstStart, mode != 0);
    const std::string host =
        std::regex_replace(r.host, std::regex(R"(\{port\})"), std::to_string(s.App().Port()));
    const std::string refused = test::Texts().Render(base::lang::Err("accessdenied", r.named));
    const auto before = Snapshot(s.Dir());
    const std::vector<Sent> sent = EveryRoute(s);
    ASSERT_GT(sent.size(), 30u);
    for (const Sent& c : sent) {
      SCOPED_TRACE(c.method + " " + c.path + " (" + http::PolicyName(c.policy) + ")");
      const test::RawAnswer a = s.Send(c.method, c.path, host, c.method == "POST" ? kBody : "");
      if (c.policy == http::Policy::kFile) {
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.Header("Content-Disposition"), "attachment; filename=error.txt");
        EXPECT_EQ(a.body, refused);
      } else {
        EXPECT_EQ(a.status, 403);
        EXPECT_NE(a.body.find(refused), std::string::npos) << a.body;
      }
      EXPECT_EQ(a.Header("Connection"), "close");
      if (c.method == "POST") {
        // The head alone is answered: the body is never waited for.
        const std::string head =
            c.method + " " + c.path + " HTTP/1.1\r\nHost: " + host +
            "\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n";
        const test::RawAnswer early = test::ParseAnswer(test::RawExchange(s.App().Port(), head));
        EXPECT_EQ(early.status, a.status);
      }
    }
    // No account, no workspace, no folder, no file.
    EXPECT_EQ(s.App().FirstStart(), firstStart);
    if (mode == 0) {
      EXPECT_FALSE(s.App().Pool().IsRegistered(1));
    }
    EXPECT_EQ(Snapshot(s.Dir()), before);
  }
}

TEST_P(EveryRouteOfTheTable, AllowedClientReachesThePublicRoutes) {
  const int mode = GetParam();
  Served s(mode, ModeConfig(mode) + "whitelist: [127.0.0.0/8]\n");
  const std::string refused =
      test::Texts().Render(base::lang::Err("accessdenied", "localhost / 127.0.0.1"));
  int reached = 0;
  for (const Sent& c : EveryRoute(s)) {
    // Session routes act as the desktop user in mode 2 (the logout ends the process).
    if (c.policy != http::Policy::kPublic && c.policy != http::Policy::kPage) continue;
    if (c.pattern.empty()) continue;
    SCOPED_TRACE(c.method + " " + c.path);
    const test::RawAnswer a = s.Send(c.method, c.path, s.Host(), c.method == "POST" ? kBody : "");
    EXPECT_NE(a.status, 0);
    EXPECT_EQ(a.body.find(refused), std::string::npos) << a.body;
    if (c.policy == http::Policy::kPage) {
      // The pages of mode 0's workspaces: none is signed up for yet.
      EXPECT_EQ(a.status, c.pattern == "/ws.*" ? 404 : 200) << a.body;
    }
    ++reached;
  }
  EXPECT_GT(reached, 5);
  // What the refused client could not do: the first account (the first page in mode 2, the
  // first sign-in in mode 1) and a workspace signed up for (mode 0).
  EXPECT_FALSE(s.App().FirstStart());
  if (mode == 0) {
    EXPECT_TRUE(s.App().Pool().IsRegistered(1));
  }
  if (mode == 1) {
    EXPECT_EQ(s.App().Pool().CountUsers(0), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, EveryRouteOfTheTable, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Mode" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace avto
