// The whole server in-process: pages, API conventions, sign-in and request authentication in
// every run mode, on a free loopback port in a temporary application directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/lang.h"
#include "engine/sql.h"
#include "http/api.h"
#include "http/auth.h"
#include "http/context.h"
#include "http/router.h"
#include "http/token.h"
#include "pool/password.h"
#include "pool/pool.h"
#include "test_server.h"
#include "testutil.h"

namespace avto {
namespace {

using nlohmann::json;

std::string SetCookieValue(const httplib::Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == "Set-Cookie" && v.rfind(name + "=", 0) == 0) {
      return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
    }
  }
  return "";
}

// ---- desktop mode ----

TEST(DesktopMode, FirstPageCreatesWorkspaceZeroOnce) {
  test::TestServer s(2);
  // config.yaml was there already, but workspace 0 has no user yet.
  ASSERT_TRUE(s.App().FirstStart());
  auto r = s.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("id=\"app\""), std::string::npos);
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_NE(r->get_header_value("Content-Security-Policy").find("default-src 'self'"),
            std::string::npos);
  EXPECT_FALSE(s.App().FirstStart());
  EXPECT_TRUE(std::filesystem::exists(s.Dir() / "user" / "app.db"));
  EXPECT_EQ(s.App().Pool().CountUsers(0), 1);
  ASSERT_TRUE(s.Get("/"));
  EXPECT_EQ(s.App().Pool().CountUsers(0), 1);

  // Every API call acts as user 1 without any cookie.
  json app = s.Post("/api/app", json::object());
  ASSERT_FALSE(app.contains("error")) << app.dump();
  EXPECT_EQ(app["login"], "admin");
  EXPECT_EQ(app["showmod"], false);
  std::vector<std::string> names;
  for (auto& m : app["modules"]) names.push_back(m["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"avto", "personal", "company", "admin"}));
  // The accounts page is for the web modes only.
  std::string adminMenu = app["modules"][3]["menu"].dump();
  EXPECT_EQ(adminMenu.find("\"accounts\""), std::string::npos) << adminMenu;
  EXPECT_NE(adminMenu.find("\"database\""), std::string::npos) << adminMenu;
  // Menu titles are translated at module initialisation.
  EXPECT_NE(app["modules"][0].dump().find("Документы"), std::string::npos);
}

TEST(DesktopMode, FailedFirstCreationIsTriedAgain) {
  test::TestServer s(2);
  // The database file of workspace 0 cannot be made: a folder is in its place.
  s.Stop();
  std::filesystem::remove_all(s.Dir() / "user");
  std::filesystem::create_directories(s.Dir() / "user" / "app.db");
  s.Start();
  s.App().SetFirstStart(true);
  auto failed = s.Get("/");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_TRUE(s.App().FirstStart());

  // Once the cause is gone, the next page makes the workspace.
  std::filesystem::remove(s.Dir() / "user" / "app.db");
  auto made = s.Get("/");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 200) << made->body;
  EXPECT_NE(made->body.find("id=\"app\""), std::string::npos);
  EXPECT_FALSE(s.App().FirstStart());
  EXPECT_EQ(s.App().Pool().CountUsers(0), 1);

  // A start with the user in place is no first start.
  s.Stop();
  s.Start();
  EXPECT_FALSE(s.App().FirstStart());
}

// Requests released together from several threads; the answers in thread order.
template <class Fn>
auto Together(int n, Fn fn) {
  std::vector<decltype(fn(0))> out(n);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ready++;
      while (ready < n) std::this_thread::yield();
      out[i] = fn(i);
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

TEST(DesktopMode, SimultaneousFirstPagesCreateOneAccount) {
  test::TestServer s(2);
  s.App().SetFirstStart(true);
  auto statuses = Together(8, [&](int) {
    auto r = s.Get("/");
    return r ? r->status : 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(8, 200));
  EXPECT_FALSE(s.App().FirstStart());
  auto db = s.App().Pool().Open(0);
  ASSERT_TRUE(db);
  auto counts = (*db)->Db().Sql().QueryRow(
      "SELECT (SELECT count(*) FROM users), (SELECT count(*) FROM roles)");
  ASSERT_TRUE(counts);
  EXPECT_EQ(engine::sql::AsInt((*counts)[0]), 1);
  EXPECT_EQ(engine::sql::AsInt((*counts)[1]), 1);
}

// The first non-loopback IPv4 address of this machine, or "".
std::string OtherAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

bool Connects(const std::string& addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(DesktopMode, ListensOnTheLoopbackInterfaceOnly) {
  const std::string other = OtherAddress();
  if (other.empty()) GTEST_SKIP() << "no network interface besides loopback";
  struct Case {
    int mode;
    bool reachable;
  };
  for (const Case c : {Case{2, false}, Case{1, true}, Case{0, true}}) {
    test::TestServer s(c.mode);
    EXPECT_TRUE(Connects("127.0.0.1", s.App().Port())) << c.mode;
    EXPECT_EQ(Connects(other, s.App().Port()), c.reachable) << "mode " << c.mode << " " << other;
  }
}

TEST(Access, DesktopModeTakesLoopbackClientsOnly) {
  struct Case {
    int mode;
    const char* addr;
    bool allowed;
  };
  const Case cases[] = {
      {2, "127.0.0.1", true},
      {2, "127.8.9.10", true},
      {2, "::1", true},
      {2, "::ffff:127.0.0.1", true},
      {2, "169.254.7.1", false},
      {2, "fe80::1", false},
      {2, "224.0.0.251", false},
      {2, "ff02::1", false},
      {2, "192.168.1.5", false},
      // The web modes keep the rule of the local host name: link-local clients pass.
      {1, "169.254.7.1", true},
      {0, "fe80::1", true},
      {1, "192.168.1.5", false},
  };
  for (const Case& c : cases) {
    base::BuildInfo build = base::ProductBuild(c.mode);
    base::cfg::Config config;
    config.host = "localhost";
    http::Context ctx;
    ctx.build = &build;
    ctx.config = &config;
    httplib::Request req;
    req.remote_addr = c.addr;
    req.headers.emplace("Host", "localhost:4986");
    Status st = http::Access(ctx, req);
    EXPECT_EQ(st.ok(), c.allowed) << "mode " << c.mode << " " << c.addr;
  }
}

// The desktop user follows changes of its row and group at the next request, whichever code
// path wrote them: the API or a plain statement on the workspace database.
TEST(DesktopMode, ChangedUserOrGroupTakesEffectAtTheNextRequest) {
  test::TestServer s(2);
  s.App().SetFirstStart(true);
  ASSERT_TRUE(s.Get("/"));
  auto db = s.App().Pool().Open(0);
  ASSERT_TRUE(db);
  engine::sql::Database& sqlDb = (*db)->Db().Sql();
  auto addCar = [&](const std::string& sign) {
    return s.Post(
        "/api/dbupdate",
        {{"table", "cars"}, {"id", "0"}, {"values", {{"regsign", sign}, {"model", "Volvo"}}}});
  };
  ASSERT_FALSE(addCar("B001").contains("error"));

  // A read-only group made through the API. The desktop user is the owner, whom no request
  // moves out of his group; a plain statement does.
  json role =
      s.Post("/api/dbupdate",
             {{"table", "roles"}, {"id", "0"}, {"values", {{"name", "Чтение"}, {"rights", "01"}}}});
  ASSERT_FALSE(role.contains("error")) << role.dump();
  const int roleId = std::stoi(role["id"].get<std::string>());
  json moved =
      s.Post("/api/dbupdate", {{"table", "users"}, {"id", "1"}, {"values", {{"id_role", roleId}}}});
  EXPECT_EQ(moved.value("error", ""), test::Texts().Text("eownerrole"));
  EXPECT_FALSE(addCar("B002").contains("error"));
  ASSERT_TRUE(sqlDb.Exec("UPDATE users SET id_role=? WHERE id=1", {roleId}));
  EXPECT_EQ(addCar("B004")["error"], test::Texts().Text("eaccess"));

  // The group's rights and the user's branch by plain statements.
  ASSERT_TRUE(
      sqlDb.Exec("UPDATE roles SET rights='03' WHERE id=?", {role["id"].get<std::string>()}));
  ASSERT_TRUE(sqlDb.Exec("UPDATE users SET branch=7 WHERE id=1"));
  json car = addCar("B003");
  ASSERT_FALSE(car.contains("error")) << car.dump();
  auto branch =
      sqlDb.QueryRow("SELECT branch FROM cars WHERE id=?", {car["id"].get<std::string>()});
  ASSERT_TRUE(branch);
  EXPECT_EQ(engine::sql::AsInt((*branch)[0]), 7);

  // The user's row deleted: refused.
  ASSERT_TRUE(sqlDb.Exec("DELETE FROM users WHERE id=1"));
  EXPECT_EQ(s.Post("/api/app", json::object())["error"], test::Texts().Text("eauth"));
}

TEST(DesktopMode, HostAndCrossSiteChecks) {
  test::TestServer s(2);
  s.App().SetFirstStart(true);
  ASSERT_TRUE(s.Get("/"));

  struct Case {
    const char* name;
    httplib::Headers headers;
    bool refused;
  };
  std::string port = std::to_string(s.App().Port());
  std::vector<Case> cases = {
      {"plain client", {}, false},
      {"same-origin fetch", {{"Sec-Fetch-Site", "same-origin"}}, false},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"same-site fetch", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"own origin", {{"Origin", "http://localhost:" + port}}, false},
      {"foreign origin", {{"Origin", "http://evil.example"}}, true},
      {"other port origin", {{"Origin", "http://localhost:1"}}, true},
      {"foreign referer", {{"Referer", "http://evil.example/page"}}, true},
      {"own referer", {{"Referer", "http://localhost:" + port + "/"}}, false},
  };
  for (const auto& c : cases) {
    json r = s.Post("/api/user", {{"theme", "dark"}}, c.headers);
    EXPECT_EQ(r.contains("error"), c.refused) << c.name << ": " << r.dump();
    if (c.refused) {
      EXPECT_EQ(r["error"].get<std::string>().rfind("Доступ запрещён [", 0), 0u) << c.name;
    }
  }

  // A Host header other than the configured host is refused.
  auto cli = s.Client();
  auto r = cli.Post("/api/app", {{"Host", "evil.example"}}, "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["error"], "Доступ запрещён [evil.example / 127.0.0.1]");

  // A body that is not JSON.
  r = cli.Post("/api/user", {{"Host", s.Host()}}, "{oops", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["error"].get<std::string>().rfind("Неверные параметры. [", 0), 0u);
}

TEST(Pages, NotFoundMethodNotAllowedAndStatic) {
  test::TestServer s(2);
  auto r = s.Get("/no/such/page");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_NE(r->body.find("Страница не найдена"), std::string::npos);

  auto cli = s.Client();
  auto d = cli.Delete("/", {{"Host", s.Host()}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 405);
  EXPECT_EQ(d->body, "code=405, message=" + test::Texts().Text("emethod"));

  auto robots = s.Get("/robots.txt");
  ASSERT_TRUE(robots);
  EXPECT_EQ(robots->status, 200);
  EXPECT_NE(robots->body.find("Disallow: /"), std::string::npos);
  auto css = s.Get("/assets/css/style.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->get_header_value("Content-Type").rfind("text/css", 0), 0u);
  auto js = s.Get("/assets/js/avto800.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);

  std::string errors = test::ReadFile(s.Dir() / "log" / "error.log");
  EXPECT_NE(errors.find("|404|/no/such/page|"), std::string::npos) << errors;
  EXPECT_NE(errors.find("|405|/|"), std::string::npos) << errors;
}

TEST(Routes, PlainPathsAreTold) {
  struct Case {
    const char* pattern;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/api/dbtable", "/api/dbtable"},
      {"/favicon\\.ico", "/favicon.ico"},
      {"/a\\-b\\/c", "/a-b/c"},
      {"/", "/"},
      {"/assets/(.+)", std::nullopt},
      {"/ws.*", std::nullopt},
      {R"(/api/download/(\d+))", std::nullopt},
      {"/a\\d", std::nullopt},
      {"/a?", std::nullopt},
      {"/a|/b", std::nullopt},
      {"/end\\", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(http::LiteralPattern(c.pattern), c.path) << c.pattern;
}

// The route table dispatches by itself: the first route registered that matches answers,
// whether it is a plain path or a pattern; captures reach the handler, with and without the
// path prefix of mode 1.
TEST(Routes, FirstMatchingRouteAnswersWithItsCaptures) {
  auto routes = [](http::Router& r) {
    auto say = [](std::string text) {
      return [text](const httplib::Request& req, httplib::Response& res) {
        std::string out = text;
        for (size_t i = 1; i < req.matches.size(); ++i) out += ":" + req.matches[i].str();
        res.set_content(out, "text/plain");
      };
    };
    const http::Policy open = http::Policy::kPublic;
    r.Get(open, R"(/t/(\d+))", say("number"));
    r.Get(open, "/t/7", say("seven"));  // taken by the pattern above
    r.Get(open, "/t/x", say("x"));
    r.Get(open, R"(/t/(x|y))", say("letter"));  // /t/x is taken by the plain path above
    r.Get(open, "/t/x\\.y", say("dotted"));
    r.Post(open, "/t/post", say("posted"));
  };
  for (const auto& [mode, config, prefix] :
       {std::tuple{2, "", ""}, std::tuple{1, "hostpath: /fleet\n", "/fleet"}}) {
    SCOPED_TRACE(prefix);
    test::TestServer s(mode, {config, {}, routes, {}});
    auto cli = s.Client();
    struct Case {
      const char* method;
      std::string path;
      int status;
      std::string body;
    };
    const std::string p = prefix;
    const Case cases[] = {
        {"GET", p + "/t/42", 200, "number:42"},
        {"GET", p + "/t/7", 200, "number:7"},
        {"GET", p + "/t/x", 200, "x"},
        {"GET", p + "/t/y", 200, "letter:y"},
        {"GET", p + "/t/x.y", 200, "dotted"},
        {"GET", p + "/t/xzy", 404, ""},
        {"HEAD", p + "/t/x.y", 200, ""},
        {"POST", p + "/t/post", 200, "posted"},
        {"GET", p + "/t/post", 405, ""},
        {"POST", p + "/t/42", 405, ""},
        {"GET", "/elsewhere" + p + "/t/42", 404, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path);
      const std::string length = std::string(c.method) == "POST" ? "Content-Length: 0\r\n" : "";
      const test::RawAnswer a = test::ParseAnswer(s.Raw(c.method, c.path, length));
      EXPECT_EQ(a.status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(a.body, c.body);
      }
    }
  }
}

TEST(Pages, RangeRequestsGetTheWholeAnswer) {
  test::TestServer s(2);
  ASSERT_EQ(s.Get("/")->status, 200);  // the first page makes workspace 0
  const char* ranges[] = {"bytes=0-9",     "bytes=5-",  "bytes=-3", "bytes=100000000-",
                          "bytes=0-1,5-9", "bytes=9-2", "bytes=x",  "items=0-4"};
  // The page, a static file, the "not found" page and a refused method.
  for (const char* path : {"/", "/robots.txt", "/no/such/page"}) {
    const test::RawAnswer whole = test::ParseAnswer(s.Raw("GET", path));
    ASSERT_NE(whole.status, 0) << path;
    ASSERT_GT(whole.body.size(), 10u) << path;
    EXPECT_EQ(whole.Header("Accept-Ranges"), "none") << path;
    for (const char* range : ranges) {
      SCOPED_TRACE(std::string(path) + " " + range);
      const test::RawAnswer a =
          test::ParseAnswer(s.Raw("GET", path, std::string("Range: ") + range + "\r\n"));
      EXPECT_EQ(a.status, whole.status);
      EXPECT_EQ(a.Header("Content-Range"), "");
      EXPECT_EQ(a.Header("Content-Length"), std::to_string(whole.body.size()));
      EXPECT_TRUE(a.body == whole.body)
          << a.body.size() << " bytes instead of " << whole.body.size();
    }
  }
  // The library offers ranges on HEAD answers by itself; that offer is replaced.
  const test::RawAnswer head = test::ParseAnswer(s.Raw("HEAD", "/robots.txt"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Count("Accept-Ranges"), 1u);
  EXPECT_EQ(head.Header("Accept-Ranges"), "none");
  const test::RawAnswer refused = test::ParseAnswer(s.Raw("DELETE", "/", "Range: bytes=0-3\r\n"));
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, "code=405, message=" + test::Texts().Text("emethod"));
}

TEST(Pages, ConflictingBodyLengthsAreRefused) {
  test::TestServer s(2);
  ASSERT_EQ(s.Get("/")->status, 200);
  const std::string host = "Host: localhost:" + std::to_string(s.App().Port()) + "\r\n";
  // A second request hidden where one of the lengths says the body goes on.
  const std::string hidden = "GET /robots.txt HTTP/1.1\r\n" + host + "\r\n";
  const std::string body = R"({"theme":"dark"})" + hidden;
  const std::string shortLen = "16";  // the JSON object alone
  const std::string fullLen = std::to_string(body.size());
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string post =
      "POST /api/user HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  const Case cases[] = {
      {"two lengths",
       post + "Content-Length: " + shortLen + "\r\nContent-Length: " + fullLen + "\r\n\r\n" + body,
       400},
      {"two lengths, other order",
       post + "Content-Length: " + fullLen + "\r\nContent-Length: " + shortLen + "\r\n\r\n" + body,
       400},
      {"a list", post + "Content-Length: " + shortLen + ", " + fullLen + "\r\n\r\n" + body, 400},
      {"not a number", post + "Content-Length: 16x\r\n\r\n" + body, 400},
      // Chunked framing beside a length: a proxy may go by either.
      {"a length and chunks",
       post + "Content-Length: " + fullLen + "\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" +
           R"({"theme":"dark"})" + "\r\n0\r\n\r\n" + hidden,
       400},
      {"the same length twice",
       post + "Connection: close\r\nContent-Length: 16\r\nContent-Length: 16\r\n\r\n" +
           R"({"theme":"dark"})",
       200},
      // The library reads no body for GET: the connection ends after the answer instead.
      {"a GET with a body",
       "GET /robots.txt HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(hidden.size()) +
           "\r\n\r\n" + hidden,
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = test::RawExchange(s.App().Port(), c.request);
    const test::RawAnswer a = test::ParseAnswer(raw);
    EXPECT_EQ(a.status, c.status) << raw;
    // One answer only: the hidden request is never served.
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << raw;
    if (c.status == 400) {
      EXPECT_EQ(a.Header("Connection"), "close");
      EXPECT_EQ(a.Count("Keep-Alive"), 0u);
      // A POST is an API call: the envelope says what it is.
      EXPECT_EQ(a.body,
                R"({"error":")" + test::Texts().Text("emalformed") + R"(","code":"malformed"})");
    }
  }
  std::string errors = test::ReadFile(s.Dir() / "log" / "error.log");
  EXPECT_NE(errors.find("|400|/api/user|"), std::string::npos) << errors;
}

TEST(Pages, ModuleIsTheWholeFirstValueOfTheParameter) {
  test::TestServer s(2);
  struct Case {
    const char* query;
    const char* rendered;  // a script value, with a blank on each side
  };
  const Case cases[] = {
      {"", "qmodule:  \"\" "},
      {"?module=Avto", "qmodule:  \"avto\" "},
      {"?module=a=b", "qmodule:  \"a=b\" "},
      {"?module=a%3Db", "qmodule:  \"a=b\" "},
      {"?x=1&module=first&module=second", "qmodule:  \"first\" "},
      {"?module", "qmodule:  \"\" "},
      {"?module=%3Cscript%3E%20x", "qmodule:  \"\\u003cscript\\u003e x\" "},
  };
  for (const Case& c : cases) {
    auto r = s.Get(std::string("/") + c.query);
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find(c.rendered), std::string::npos) << c.query;
  }
}

TEST(Pages, AccessLogKeepsTheRefererAsSent) {
  test::TestServer s(2);
  ASSERT_EQ(s.Get("/")->status, 200);
  struct Case {
    std::string sent;
    std::string logged;
  };
  const Case cases[] = {
      // A bad escape stays text: decoding it would put a stray byte into the log.
      {"http://localhost/?q=%C3%zz", "http://localhost/?q=%C3%zz"},
      {"http://localhost/?q=%41%2F%25", "http://localhost/?q=%41%2F%25"},
      // The replacements that keep a line whole still apply.
      {"http://localhost/\"|x", "http://localhost/__x"},
  };
  for (const Case& c : cases) {
    auto r = s.Get("/", {{"Referer", c.sent}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    s.App().Logs().Flush();
    std::string log = test::ReadFile(s.Dir() / "log" / "access.log");
    EXPECT_NE(log.find("{\"ref\":\"" + c.logged + "\","), std::string::npos) << c.sent << "\n"
                                                                             << log;
  }
}

TEST(Pages, PanicIsRecoveredAndShutdownDoesNotWaitForLongRequests) {
  std::atomic<bool> slowStarted{false};
  test::TestServer s(2, {"",
                         {},
                         [&](http::Router& r) {
                           r.Get(http::Policy::kPublic, "/boom",
                                 [](const httplib::Request&, httplib::Response&) {
                                   throw std::runtime_error("kaboom");
                                 });
                           r.Get(http::Policy::kPublic, "/slow",
                                 [&](const httplib::Request&, httplib::Response& res) {
                                   slowStarted = true;
                                   std::this_thread::sleep_for(std::chrono::seconds(4));
                                   res.set_content("late", "text/plain");
                                 });
                         },
                         {}});
  auto r = s.Get("/boom");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  auto ok = s.Get("/robots.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_NE(test::ReadFile(s.Dir() / "log" / "console.log").find("[PANIC RECOVER] kaboom"),
            std::string::npos);

  std::thread slow([&] { s.Get("/slow"); });
  while (!slowStarted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto t0 = std::chrono::steady_clock::now();
  // Serving ends after the grace time, long before the slow request would.
  s.Stop();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  slow.join();
}

// ---- web service (mode 0) ----

class ServiceMode : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = std::make_unique<test::TestServer>(0);
    auto& ctx = s_->App().HttpContext();
    ctx.now = [this] { return now_; };
    ctx.sleep = [this](std::chrono::milliseconds d) { slept_.push_back(d); };
  }
  // Signs up and takes the hand-over: returns the "jwt" cookie value and the workspace code.
  std::pair<std::string, std::string> SignUp(const std::string& login) {
    json r = s_->Post("/api/signup", {{"login", login}, {"password", "secret1"}});
    EXPECT_FALSE(r.contains("error")) << r.dump();
    std::string redirect = r["redirect"];
    auto page = s_->Get(redirect, {{"Cookie", "token=" + r["token"].get<std::string>()}});
    EXPECT_TRUE(page);
    EXPECT_NE(page->body.find("id=\"app\""), std::string::npos);
    return {SetCookieValue(*page, "jwt"), redirect};
  }

  // Signs in to a workspace as one of its users and takes the hand-over: the "jwt" cookie
  // value ("" when refused).
  std::string SignIn(int ws, const std::string& login, const std::string& password) {
    json r = s_->Post("/api/signin", {{"login", login}, {"password", password}, {"ws", ws}});
    if (r.contains("error")) return "";
    auto page = s_->Get(r["redirect"], {{"Cookie", "token=" + r["token"].get<std::string>()}});
    return page ? SetCookieValue(*page, "jwt") : "";
  }

  std::unique_ptr<test::TestServer> s_;
  TimePoint now_ = SystemNow();
  std::vector<std::chrono::milliseconds> slept_;
};

TEST_F(ServiceMode, SignUpHandOverAndWorkspaceAddresses) {
  auto [jwt, path] = SignUp("owner");
  EXPECT_EQ(path, "/ws2");  // workspace 1
  ASSERT_FALSE(jwt.empty());
  httplib::Headers auth = {{"Cookie", "jwt=" + jwt}};

  auto root = s_->Get("/", auth);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 307);
  EXPECT_EQ(root->get_header_value("Location"), "/ws2");

  // Without a token the workspace address shows the sign-in page; an unknown one too.
  auto login = s_->Get("/ws2");
  ASSERT_TRUE(login);
  EXPECT_NE(login->body.find("id=\"login\""), std::string::npos);

  json app = s_->Post("/api/app", {}, auth);
  EXPECT_EQ(app["login"], "owner") << app.dump();
  EXPECT_EQ(app["modules"][0]["name"], "profile");
  EXPECT_NE(app["modules"].dump().find("\"accounts\""), std::string::npos);

  // The page's workspace must be the token's.
  httplib::Headers other = auth;
  other.emplace("Referer", "http://localhost:" + std::to_string(s_->App().Port()) + "/ws3");
  EXPECT_EQ(s_->Post("/api/app", {}, other)["error"], "wrongpath");
  httplib::Headers mine = auth;
  mine.emplace("Referer", "http://localhost:" + std::to_string(s_->App().Port()) + "/ws2");
  EXPECT_FALSE(s_->Post("/api/app", {}, mine).contains("error"));

  // No cookie: the eauth text.
  EXPECT_EQ(s_->Post("/api/app", {})["error"], "Ошибка авторизации. Попробуйте обновить страницу.");

  // A blocked workspace answers the blocked text; it works again after.
  auto db = s_->App().Pool().Open(1);
  ASSERT_TRUE(db);
  (*db)->Block(true);
  EXPECT_EQ(s_->Post("/api/app", {}, auth)["error"], test::Texts().Text("blocked"));
  (*db)->Block(false);
  EXPECT_FALSE(s_->Post("/api/app", {}, auth).contains("error"));

  // A changed password ends the token at once, written as the program writes a generated
  // password: a statement on the workspace database, the pool not told.
  auto hash = pool::HashPassword("another1");
  ASSERT_TRUE(hash);
  ASSERT_TRUE((*db)->Db().Sql().Exec("UPDATE users SET passhash=? WHERE id=1", {*hash}));
  EXPECT_EQ(s_->Post("/api/app", {}, auth)["error"], test::Texts().Text("eauth"));

  // Logout clears the cookie and names the workspace page.
  auto [jwt2, p2] = SignUp("second");
  json out = s_->Post("/api/logout", {}, {{"Cookie", "jwt=" + jwt2}});
  EXPECT_EQ(out["redirect"], "/ws3");
}

// Changes of a signed-in user's row or group, made by the owner through the API, take effect
// with the user's next request; a deleted user is refused at once.
TEST_F(ServiceMode, ChangedUserOrGroupTakesEffectAtTheNextRequest) {
  auto [ownerJwt, path] = SignUp("owner");
  const httplib::Headers owner = {{"Cookie", "jwt=" + ownerJwt}};
  auto write = [&](const httplib::Headers& who, const std::string& table, const std::string& id,
                   const json& values) {
    return s_->Post("/api/dbupdate", {{"table", table}, {"id", id}, {"values", values}}, who);
  };
  // A group that may only read the fleet tables, and a user of it.
  json role = write(owner, "roles", "0", {{"name", "Учёт"}, {"rights", "01"}});
  ASSERT_FALSE(role.contains("error")) << role.dump();
  auto hash = pool::HashPassword("clerk12");
  ASSERT_TRUE(hash);
  json added = write(owner, "users", "0",
                     {{"login", "clerk"},
                      {"name", "Clerk"},
                      {"id_role", std::stoi(role["id"].get<std::string>())}});
  ASSERT_FALSE(added.contains("error")) << added.dump();
  const std::string clerkId = added["id"].get<std::string>();
  // The hash is never written through the generic save: set it as the program does.
  auto ws = s_->App().Pool().Open(1);
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->Db().Sql().Exec("UPDATE users SET passhash=? WHERE id=?", {*hash, clerkId}));
  std::string clerkJwt = SignIn(1, "clerk", "clerk12");
  ASSERT_FALSE(clerkJwt.empty());
  httplib::Headers clerk = {{"Cookie", "jwt=" + clerkJwt}};
  auto addCar = [&](const std::string& sign) {
    return write(clerk, "cars", "0", {{"regsign", sign}, {"model", "Volvo"}});
  };

  EXPECT_FALSE(s_->Post("/api/dbtable", {{"table", "cars"}}, clerk).contains("error"));
  EXPECT_EQ(addCar("A001")["error"], test::Texts().Text("eaccess"));

  // The group's rights.
  ASSERT_FALSE(
      write(owner, "roles", role["id"].get<std::string>(), {{"rights", "03"}}).contains("error"));
  json car = addCar("A002");
  ASSERT_FALSE(car.contains("error")) << car.dump();

  // The user's branch: the next row written carries it.
  ASSERT_FALSE(write(owner, "users", clerkId, {{"branch", 5}}).contains("error"));
  car = addCar("A003");
  ASSERT_FALSE(car.contains("error")) << car.dump();
  auto db = s_->App().Pool().Open(1);
  ASSERT_TRUE(db);
  auto branch = (*db)->Db().Sql().QueryRow("SELECT branch FROM cars WHERE id=?",
                                           {car["id"].get<std::string>()});
  ASSERT_TRUE(branch);
  EXPECT_EQ(engine::sql::AsInt((*branch)[0]), 5);

  // The user's group: back to a group without the fleet rights.
  json none = write(owner, "roles", "0", {{"name", "Никто"}, {"rights", "00"}});
  ASSERT_FALSE(none.contains("error")) << none.dump();
  ASSERT_FALSE(
      write(owner, "users", clerkId, {{"id_role", std::stoi(none["id"].get<std::string>())}})
          .contains("error"));
  EXPECT_EQ(addCar("A004")["error"], test::Texts().Text("eaccess"));
  ASSERT_FALSE(
      write(owner, "users", clerkId, {{"id_role", std::stoi(role["id"].get<std::string>())}})
          .contains("error"));

  // The password: the earlier token ends; the new password signs in.
  auto other = pool::HashPassword("clerk34");
  ASSERT_TRUE(other);
  ASSERT_TRUE((*ws)->Db().Sql().Exec("UPDATE users SET passhash=? WHERE id=?", {*other, clerkId}));
  EXPECT_EQ(s_->Post("/api/app", {}, clerk)["error"], test::Texts().Text("eauth"));
  EXPECT_EQ(SignIn(1, "clerk", "clerk12"), "");
  clerkJwt = SignIn(1, "clerk", "clerk34");
  ASSERT_FALSE(clerkJwt.empty());
  clerk = {{"Cookie", "jwt=" + clerkJwt}};
  EXPECT_FALSE(s_->Post("/api/app", {}, clerk).contains("error"));

  // The user deleted: the token is refused at once, and stays refused.
  json gone = s_->Post("/api/admindelete", {{"table", "users"}, {"id", clerkId}}, owner);
  ASSERT_FALSE(gone.contains("error")) << gone.dump();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(s_->Post("/api/app", {}, clerk)["error"], test::Texts().Text("eauth")) << i;
  }
  // The owner, whose row did not change, is read again and carries on.
  EXPECT_FALSE(s_->Post("/api/app", {}, owner).contains("error"));
}

TEST_F(ServiceMode, SignInChecksAndDelay) {
  SignUp("boss");
  // The owner signs in through the register (ws 0); a wrong password waits for the
  // 3-second spacing of failures.
  json ok =
      s_->Post("/api/signin", {{"login", " boss "}, {"password", "secret1"}, {"module", "avto"}});
  EXPECT_EQ(ok["redirect"], "/ws2?module=avto") << ok.dump();
  EXPECT_EQ(ok["token"].get<std::string>().size(), 32u);

  json bad = s_->Post("/api/signin", {{"login", "boss"}, {"password", "nope"}});
  EXPECT_EQ(bad["error"], "Указан неверный логин или пароль.");
  now_ += std::chrono::seconds(1);
  s_->Post("/api/signin", {{"login", "boss"}, {"password", "nope"}});
  now_ += std::chrono::seconds(10);
  s_->Post("/api/signin", {{"login", "boss"}, {"password", "nope"}});
  // First failure: nothing to wait for; second 1 s later: 2 s; third: 3 s after the
  // recorded second failure (at 1 s + 2 s) is already past.
  ASSERT_EQ(slept_.size(), 1u);
  EXPECT_EQ(slept_[0], std::chrono::milliseconds(2000));

  // Sign-in into a workspace by its users table: login in another letter case.
  json ws = s_->Post("/api/signin", {{"login", "BOSS"}, {"password", "secret1"}, {"ws", 1}});
  EXPECT_EQ(ws["redirect"], "/ws2") << ws.dump();
  // A workspace nobody signed up for is refused like a wrong password, without touching disk.
  json none = s_->Post("/api/signin", {{"login", "boss"}, {"password", "secret1"}, {"ws", 77}});
  EXPECT_EQ(none["error"], "Указан неверный логин или пароль.") << none.dump();
  EXPECT_FALSE(std::filesystem::exists(s_->App().Pool().WorkspaceDir(77)));
  // The workspace page answers with or without a closing slash, for the same workspace.
  for (const char* path : {"/ws2", "/ws2/"}) {
    auto shown = s_->Get(path);
    ASSERT_TRUE(shown) << path;
    EXPECT_EQ(shown->status, 200) << path;
    EXPECT_NE(shown->body.find("ws:  1 ,"), std::string::npos) << path;
  }

  // A hand-over code from another address is not taken.
  auto code = s_->App().HttpContext().tokens->CreateToken("10.1.1.1", 1, 1, 0);
  ASSERT_TRUE(code);
  auto page = s_->Get("/ws2", {{"Cookie", "token=" + *code}});
  ASSERT_TRUE(page);
  EXPECT_EQ(SetCookieValue(*page, "jwt"), "");
  EXPECT_NE(page->body.find("id=\"login\""), std::string::npos);
}

// A workspace closed for being idle opens again on its owner's next request; when the process
// has run out of file descriptors, that request gets an error answer and the server goes on,
// serving it once descriptors are free again.
TEST_F(ServiceMode, ClosedWorkspaceReopensAndRunningOutOfDescriptorsIsAnswered) {
  auto [jwt, path] = SignUp("owner");
  httplib::Headers auth = {{"Cookie", "jwt=" + jwt}};
  ASSERT_FALSE(s_->Post("/api/app", {}, auth).contains("error"));
  auto& pool = s_->App().Pool();
  pool.SetLimits(std::chrono::minutes(30), 0);
  ASSERT_GE(pool.CloseIdle(SystemNow() + std::chrono::hours(1)), 1u);
  ASSERT_TRUE(pool.OpenWorkspaces().empty());
  // Reopened by the next request.
  EXPECT_FALSE(s_->Post("/api/app", {}, auth).contains("error"));
  ASSERT_EQ(pool.OpenWorkspaces().size(), 1u);
  ASSERT_GE(pool.CloseIdle(SystemNow() + std::chrono::hours(2)), 1u);

#ifdef AVTO_TEST_SANITIZED
  // The sanitizers' own checks fail without a free descriptor and report errors that are not
  // there (UBSan's check of a virtual call reads memory through a pipe).
  GTEST_SKIP() << "running out of descriptors is tested without sanitizers";
#endif
  // Hardly a descriptor left: the request that must open the workspace is answered with an
  // error instead of bringing the server down.
  size_t used = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++used;
  }
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  struct rlimit low = lim;
  low.rlim_cur = used + 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto starved = s_->Post("/api/app", {}, auth);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_TRUE(starved.contains("error")) << starved.dump();
  EXPECT_EQ(starved.value("error", ""), test::Texts().Text("efiles")) << starved.dump();

  // Descriptors free again: served as before.
  EXPECT_FALSE(s_->Post("/api/app", {}, auth).contains("error"));
}

TEST_F(ServiceMode, SignUpRules) {
  struct Case {
    json body;
    std::string error;
  };
  std::vector<Case> cases = {
      {{{"login", ""}, {"password", "secret1"}}, "Укажите логин."},
      {{{"login", "x"}, {"password", "12345"}}, "Длина пароля должна быть не менее 6 символов."},
  };
  for (const auto& c : cases) EXPECT_EQ(s_->Post("/api/signup", c.body)["error"], c.error);
  SignUp("taken");
  EXPECT_EQ(s_->Post("/api/signup", {{"login", "taken"}, {"password", "secret1"}})["error"],
            "Пользователь с логином taken уже существует.");
  for (int i = 0; i < 4; ++i) {
    json r = s_->Post("/api/signup", {{"login", "u" + std::to_string(i)}, {"password", "secret1"}});
    EXPECT_FALSE(r.contains("error")) << r.dump();
  }
  EXPECT_EQ(s_->Post("/api/signup", {{"login", "sixth"}, {"password", "secret1"}})["error"],
            "С вашего IP достигнут предел регистраций в сутки.");
  now_ += std::chrono::hours(25);
  EXPECT_FALSE(
      s_->Post("/api/signup", {{"login", "later"}, {"password", "secret1"}}).contains("error"));
  // The register holds every workspace, numbered from 1.
  EXPECT_EQ(s_->App().Pool().Register().size(), 6u);
}

// ---- single-workspace server (mode 1) ----

TEST(SingleMode, HostPathPrefixesEveryRoute) {
  test::TestServer s(1, "hostpath: fleet\n");
  auto page = s.Get("/fleet/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("id=\"login\""), std::string::npos);
  EXPECT_NE(page->body.find("/fleet/assets/"), std::string::npos);
  auto asset = s.Get("/fleet/assets/css/style.css");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->status, 200);
  auto icon = s.Get("/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 404);
  auto prefixed = s.Get("/fleet/favicon.ico");
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->status, 200);

  // With no user yet, the first sign-in creates the administrator.
  ASSERT_TRUE(s.App().FirstStart());
  EXPECT_EQ(s.Post("/fleet/api/signin", {{"login", "adm"}, {"password", "123"}})["error"],
            "Длина пароля должна быть не менее 6 символов.");
  json r = s.Post("/fleet/api/signin", {{"login", "adm"}, {"password", "secret1"}});
  EXPECT_EQ(r["redirect"], "/fleet/") << r.dump();
  EXPECT_FALSE(s.App().FirstStart());
}

TEST(SingleMode, SimultaneousFirstSignInsCreateOneAccount) {
  test::TestServer s(1);
  ASSERT_TRUE(s.App().FirstStart());
  s.App().HttpContext().sleep = [](std::chrono::milliseconds) {};
  auto answers = Together(4, [&](int i) {
    return s.Post("/api/signin", {{"login", "adm" + std::to_string(i)}, {"password", "secret1"}});
  });
  int made = 0;
  for (const json& a : answers) {
    if (a.contains("token")) {
      ++made;
    } else {
      // The others are checked against the account made meanwhile.
      EXPECT_EQ(a["error"], "Указан неверный логин или пароль.") << a.dump();
    }
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(s.App().Pool().CountUsers(0), 1);
  EXPECT_FALSE(s.App().FirstStart());
}

// ---- tokens ----

// Strings written as JSON text directly must read exactly as the JSON library writes them:
// every one- and two-byte string, and the three- and four-byte ones around the limits of
// UTF-8 (overlong forms, surrogates, above U+10FFFF, cut-off sequences).
TEST(JsonText, StringsAreWrittenAsTheLibraryWritesThem) {
  auto check = [](const std::string& s) {
    std::string direct;
    http::AppendJsonString(direct, s);
    const std::string library =
        nlohmann::ordered_json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    ASSERT_EQ(direct, library) << "bytes: " << testing::PrintToString(s);
  };
  check("");
  check("Госномер «А123ВС77», ёж");
  for (int a = 0; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)});
  }
  for (int a = 0xC0; a < 0x100; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c : {0x41, 0x80, 0x9F, 0xA0, 0xBF, 0xC0}) {
        check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        for (int d : {0x41, 0x80, 0xBF}) {
          check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                 static_cast<char>(d), 'z'});
        }
      }
    }
  }
}

TEST(Tokens, PayloadOrderAndVerification) {
  TimePoint now = SystemNow();
  http::Tokens t("secret", [&] { return now; });
  auto tok = t.AuthToken(35, 1, 1234);
  ASSERT_TRUE(tok);
  std::string payload = tok->substr(tok->find('.') + 1);
  payload = payload.substr(0, payload.find('.'));
  // base64url of {"WS":35,"UserID":1,"CRCPass":1234,"exp":...}
  EXPECT_EQ(payload.rfind("eyJXUyI6MzUsIlVzZXJJRCI6MSwiQ1JDUGFzcyI6MTIzNCwiZXhwIjo", 0), 0u)
      << payload;
  auto claims = t.Verify(*tok);
  ASSERT_TRUE(claims && *claims);
  EXPECT_EQ((*claims)->ws, 35);

  http::Tokens other("another");
  EXPECT_FALSE(other.Verify(*tok).ok());
  // An RS256 header is refused by name.
  std::string rs = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9." + payload + ".c2ln";
  auto bad = t.Verify(rs);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "Unexpected signing method: RS256");
  now += std::chrono::hours(24 * 31);
  EXPECT_FALSE(t.Verify(*tok).ok());
  EXPECT_TRUE(t.Verify("").ok());

  // A hand-over code is taken once, and only from the address that signed in.
  auto code = t.CreateToken("127.0.0.1", 1, 1, 0);
  ASSERT_TRUE(code);
  EXPECT_FALSE(t.TakeSession(*code, "10.0.0.9"));
  EXPECT_TRUE(t.TakeSession(*code, "127.0.0.1"));
  EXPECT_FALSE(t.TakeSession(*code, "127.0.0.1"));
}

TEST(Passwords, HashesOfOtherBcryptFlavoursVerify) {
  auto h = pool::HashPassword("secret1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 120u);
  EXPECT_TRUE(pool::CheckPassword(*h, "secret1"));
  EXPECT_FALSE(pool::CheckPassword(*h, "secret2"));
  EXPECT_FALSE(pool::CheckPassword("zz" + h->substr(2), "secret1"));
  // The same hash with the $2b$ and $2y$ prefixes ("$2a" is 24 32 61 in hex).
  for (const char* prefix : {"243262", "243279"}) {
    std::string other = prefix + h->substr(6);
    EXPECT_TRUE(pool::CheckPassword(other, "secret1")) << prefix;
  }
}

}  // namespace
}  // namespace avto
