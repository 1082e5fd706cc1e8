// Two nodes of the multi-workspace service behind HAProxy on loopback, configured by
// deploy/make-haproxy-cfg.sh: sign-ups land on both nodes, every request of a user (pages,
// API calls, file downloads, spreadsheet exports) reaches the node that keeps his workspace,
// a stopped node takes only its own workspaces away, and a routing cookie never grants access.
// Skipped when haproxy is not installed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/auth.h"
#include "service_server.h"
#include "sys/sys.h"
#include "testutil.h"

namespace avto {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kNodes = 2;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The haproxy program, or "" when it is not installed.
std::string HaproxyPath() {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/usr/local/sbin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    fs::path p = fs::path(dirs.substr(pos, end - pos)) / "haproxy";
    if (!p.parent_path().empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
    pos = end + 1;
  }
  return "";
}

// Runs a shell command line; its exit status.
int Shell(const std::string& line) {
  int rc = std::system(line.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// HAProxy in the foreground with a configuration file, its output in `log`; stopped (SIGTERM)
// on destruction, and by the kernel should this process die first.
class Haproxy {
 public:
  Haproxy(const std::string& program, const fs::path& config, const fs::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      if (out) ::dup2(::fileno(stdout), STDERR_FILENO);
      ::execl(program.c_str(), program.c_str(), "-db", "-f", config.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Haproxy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Haproxy(const Haproxy&) = delete;
  Haproxy& operator=(const Haproxy&) = delete;
  // Whether the process is still running.
  bool Running() {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

// A browser's part that matters here: a cookie jar and the requests it sends to the proxy.
class Browser {
 public:
  explicit Browser(int port) : port_(port) {}

  httplib::Result Get(const std::string& path) {
    auto r = Client().Get(path, Headers());
    Take(r);
    return r;
  }
  json Post(const std::string& path, const json& body) {
    auto r = Client().Post(path, Headers(), body.dump(), "application/json");
    Take(r);
    return Decode(r);
  }
  json PostMultipart(const std::string& path, const json& body,
                     httplib::MultipartFormDataItems files) {
    files.push_back({"json", body.dump(), "", ""});
    auto r = Client().Post(path, Headers(), files);
    Take(r);
    return Decode(r);
  }
  // What the client does with a sign-in answer: the hand-over code in the cookie "token",
  // then the page it was sent to. The page's status.
  int Follow(const json& signedIn) {
    cookies_["token"] = signedIn.value("token", "");
    auto page = Get(signedIn.value("redirect", "/"));
    return page ? page->status : 0;
  }

  std::optional<std::string> Cookie(const std::string& name) const {
    auto it = cookies_.find(name);
    if (it == cookies_.end()) return std::nullopt;
    return it->second;
  }
  void SetCookie(const std::string& name, const std::string& value) { cookies_[name] = value; }

 private:
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }
  httplib::Headers Headers() const {
    httplib::Headers h = {{"Host", "localhost:" + std::to_string(port_)}};
    std::string all;
    for (const auto& [k, v] : cookies_) all += (all.empty() ? "" : "; ") + k + "=" + v;
    if (!all.empty()) h.emplace("Cookie", all);
    return h;
  }
  // Keeps the cookies an answer sets and forgets those it expires.
  void Take(const httplib::Result& r) {
    if (!r) return;
    for (const auto& [k, v] : r->headers) {
      // HAProxy hands header names on in lower case.
      if (Lower(k) != "set-cookie") continue;
      const std::string pair = v.substr(0, v.find(';'));
      const size_t eq = pair.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = pair.substr(0, eq);
      if (v.find("Expires=Thu, 01 Jan 1970") != std::string::npos) {
        cookies_.erase(name);
      } else {
        cookies_[name] = pair.substr(eq + 1);
      }
    }
  }
  static json Decode(const httplib::Result& r) {
    if (!r) return json{{"transport", httplib::to_string(r.error())}};
    auto j = json::parse(r->body, nullptr, false);
    if (j.is_discarded()) return json{{"status", r->status}, {"raw", r->body}};
    return j;
  }

  int port_;
  std::map<std::string, std::string> cookies_;
};

// The id of the stored file called `name` anywhere in an answer ("" when none).
std::string FileIdIn(const json& j, const std::string& name) {
  if (j.is_object()) {
    if (j.value("name", json()) == name && j.contains("id")) {
      const json& id = j["id"];
      return id.is_string() ? id.get<std::string>() : id.dump();
    }
  }
  if (j.is_object() || j.is_array()) {
    for (const auto& item : j) {
      std::string id = FileIdIn(item, name);
      if (!id.empty()) return id;
    }
  }
  return "";
}

// A signed-up owner: his browser, workspace number and code.
struct Owner {
  std::string login;
  std::unique_ptr<Browser> browser;
  int32_t ws = 0;
  std::string code;  // as in the address: "/ws" + code
};

class Nodes : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string haproxy = HaproxyPath();
    if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed";
    std::string servers;
    for (int k = 0; k < kNodes; ++k) {
      nodes_.push_back(std::make_unique<test::ServiceServer>(
          "node: " + std::to_string(k) + "\nnodes: " + std::to_string(kNodes) + "\n"));
      servers += " 127.0.0.1:" + std::to_string(nodes_.back()->App().Port());
    }
    port_ = test::FreePort();
    const fs::path deploy = fs::path(AVTO_SOURCE_DIR) / "deploy";
    const fs::path config = dir_.path() / "haproxy.cfg";
    ASSERT_EQ(Shell("bash '" + (deploy / "make-haproxy-cfg.sh").string() +
                    "' -b 127.0.0.1:" + std::to_string(port_) + " -l stderr -m '" +
                    (deploy / "avto-digits.map").string() + "'" + servers + " > '" +
                    config.string() + "'"),
              0);
    haproxy_ = std::make_unique<Haproxy>(haproxy, config, dir_.path() / "haproxy.log");
    // Ready once it answers a page through the proxy.
    Browser probe(port_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      auto r = probe.Get("/");
      if (r && r->status == 200) break;
      ASSERT_TRUE(haproxy_->Running()) << test::ReadFile(dir_.path() / "haproxy.log");
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the proxy never answered";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // A TCP port of the loopback interface that nothing listens on right now.

  // Signs up through the proxy and follows the hand-over to the workspace's page.
  Owner SignUp(const std::string& login) {
    Owner o;
    o.login = login;
    o.browser = std::make_unique<Browser>(port_);
    json r = o.browser->Post("/api/signup", {{"login", login}, {"password", "secret1"}});
    EXPECT_FALSE(r.contains("error")) << r.dump();
    const std::string redirect = r.value("redirect", "");
    EXPECT_EQ(redirect.rfind("/ws", 0), 0u) << r.dump();
    o.code = redirect.size() > 3 ? redirect.substr(3) : "";
    o.ws = static_cast<int32_t>(sys::DecodeWorkspace(o.code));
    EXPECT_EQ(o.browser->Follow(r), 200);
    EXPECT_TRUE(o.browser->Cookie("jwt").has_value()) << login;
    EXPECT_EQ(o.browser->Cookie(http::kRouteCookie), o.code) << login;
    return o;
  }

  // The node that keeps a workspace, by its register.
  int NodeOf(int32_t ws) {
    int found = -1;
    for (int k = 0; k < kNodes; ++k) {
      if (nodes_[k] && nodes_[k]->App().Pool().IsRegistered(ws)) {
        EXPECT_EQ(found, -1) << "workspace " << ws << " is on two nodes";
        found = k;
      }
    }
    return found;
  }

  test::TempDir dir_;
  std::vector<std::unique_ptr<test::ServiceServer>> nodes_;
  int port_ = 0;
  std::unique_ptr<Haproxy> haproxy_;
};

TEST_F(Nodes, EachOwnerWorksOnHisOwnNodeThroughTheProxy) {
  // Sign-ups go round the nodes; each node numbers its workspaces by its own residue.
  std::vector<Owner> owners;
  bool onNode[kNodes] = {};
  for (int i = 0; i < 4 && !(onNode[0] && onNode[1]); ++i) {
    owners.push_back(SignUp("owner" + std::to_string(i)));
    const int node = NodeOf(owners.back().ws);
    ASSERT_GE(node, 0) << owners.back().code;
    EXPECT_EQ(owners.back().ws % kNodes, node);
    onNode[node] = true;
  }
  ASSERT_TRUE(onNode[0] && onNode[1]) << "every sign-up landed on one node";
  Owner& a = owners.front();
  Owner* pb = nullptr;
  for (Owner& o : owners) {
    if (NodeOf(o.ws) != NodeOf(a.ws)) pb = &o;
  }
  ASSERT_NE(pb, nullptr);
  Owner& b = *pb;

  // Each owner's page, API calls, upload, download and export reach his own node.
  std::map<std::string, std::string> fileOf;  // login -> stored file id
  for (Owner* o : {&a, &b}) {
    SCOPED_TRACE(o->login);
    auto page = o->browser->Get("/ws" + o->code);
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("id=\"app\""), std::string::npos) << "not his own workspace page";
    EXPECT_EQ(o->browser->Post("/api/app", {})["login"], o->login);

    const std::string bytes = "scan of " + o->login;
    json saved = o->browser->PostMultipart(
        "/api/dbupdate", {{"table", "cars"}, {"id", ""}, {"values", {{"regsign", o->login}}}},
        {{"photo", bytes, o->login + ".txt", "text/plain"}});
    ASSERT_FALSE(saved.contains("error")) << saved.dump();
    json row = o->browser->Post("/api/dbrow", {{"table", "cars"}, {"id", saved["id"]}});
    const std::string file = FileIdIn(row, o->login + ".txt");
    ASSERT_FALSE(file.empty()) << row.dump();
    fileOf[o->login] = file;
    auto down = o->browser->Get("/api/download/" + file);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->body, bytes);

    auto sheet = o->browser->Get("/api/dwnlist/cars");
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->body.substr(0, 2), "PK") << sheet->body.substr(0, 200);
  }

  // A routing cookie changes nothing the token decides. Naming a workspace of the other node
  // sends the request there, where this token is no session (the nodes even share the token
  // secret here): the usual access error, no data, and no folder made for the number.
  const std::string eauth = test::Texts().Text("eauth");
  {
    Browser forged = *a.browser;
    forged.SetCookie(http::kRouteCookie, b.code);
    ASSERT_NE(b.ws % kNodes, a.ws % kNodes);
    EXPECT_EQ(forged.Post("/api/app", {})["error"], eauth);
    auto down = forged.Get("/api/download/" + fileOf[a.login]);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->body.find("scan of"), std::string::npos) << down->body;
    EXPECT_EQ(json::parse(down->body, nullptr, false).value("error", ""), eauth);
    EXPECT_FALSE(fs::exists(nodes_[NodeOf(b.ws)]->App().Pool().WorkspaceDir(a.ws)));
  }
  // Naming a number of his own node that is not his sends him to his own node, where his
  // token keeps him in his own workspace.
  {
    Browser other = *a.browser;
    other.SetCookie(http::kRouteCookie, Lower(sys::WorkspaceCode(a.ws + 2 * kNodes)));
    EXPECT_EQ(other.Post("/api/app", {})["login"], a.login);
  }
  // One node stopped: its workspaces are unavailable, the other owner goes on working.
  const int stopped = NodeOf(b.ws);
  nodes_[stopped].reset();
  auto gone = b.browser->Get("/ws" + b.code);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 503);
  auto goneApi = b.browser->Get("/api/download/" + fileOf[b.login]);
  ASSERT_TRUE(goneApi);
  EXPECT_EQ(goneApi->status, 503);
  EXPECT_EQ(a.browser->Post("/api/app", {})["login"], a.login);
  auto down = a.browser->Get("/api/download/" + fileOf[a.login]);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->body, "scan of " + a.login);

  // Logging out clears the session and the routing cookie; the workspace's sign-in page sets
  // the routing cookie again, so the sign-in call reaches the workspace's node.
  json out = a.browser->Post("/api/logout", {});
  EXPECT_EQ(out.value("redirect", ""), "/ws" + a.code) << out.dump();
  EXPECT_FALSE(a.browser->Cookie("jwt").has_value());
  EXPECT_FALSE(a.browser->Cookie(http::kRouteCookie).has_value());
  auto login = a.browser->Get(out.value("redirect", ""));
  ASSERT_TRUE(login);
  EXPECT_NE(login->body.find("id=\"login\""), std::string::npos);
  EXPECT_EQ(a.browser->Cookie(http::kRouteCookie), a.code);
  json in =
      a.browser->Post("/api/signin", {{"login", a.login}, {"password", "secret1"}, {"ws", a.ws}});
  ASSERT_FALSE(in.contains("error")) << in.dump();
  EXPECT_EQ(a.browser->Follow(in), 200);
  EXPECT_EQ(a.browser->Post("/api/app", {})["login"], a.login);
}

// Without a proxy: two nodes sharing the token secret, each signing up its own numbers. A
// workspace's page sets the routing cookie, logout clears it, and a token taken to the node
// that does not keep its workspace is no session there.
TEST(NodeTokens, ATokenCountsOnlyOnTheNodeOfItsWorkspace) {
  std::vector<std::unique_ptr<test::ServiceServer>> nodes;
  for (int k = 0; k < kNodes; ++k) {
    nodes.push_back(std::make_unique<test::ServiceServer>(
        "node: " + std::to_string(k) + "\nnodes: " + std::to_string(kNodes) + "\n"));
  }
  struct Session {
    std::string redirect, jwt, route;
  };
  auto signUp = [](test::ServiceServer& node, const std::string& login) {
    json r = node.Post("/api/signup", {{"login", login}, {"password", "secret1"}}, "");
    EXPECT_FALSE(r.contains("error")) << r.dump();
    Session s;
    s.redirect = r.value("redirect", "");
    auto page = node.Get(s.redirect, "token=" + r.value("token", ""));
    EXPECT_TRUE(page);
    if (!page) return s;
    for (const auto& [k, v] : page->headers) {
      if (k != "Set-Cookie") continue;
      if (v.rfind("jwt=", 0) == 0) s.jwt = v.substr(0, v.find(';'));
      if (v.rfind("ws=", 0) == 0) s.route = v.substr(0, v.find(';'));
    }
    return s;
  };
  const Session a = signUp(*nodes[0], "zero");
  const Session b = signUp(*nodes[1], "one");
  EXPECT_EQ(a.redirect, "/ws3");  // workspace 2
  EXPECT_EQ(b.redirect, "/ws2");  // workspace 1
  EXPECT_EQ(a.route, "ws=3");
  EXPECT_EQ(b.route, "ws=2");
  EXPECT_EQ(nodes[0]->Post("/api/app", {}, a.jwt)["login"], "zero");

  const std::string eauth = test::Texts().Text("eauth");
  EXPECT_EQ(nodes[1]->Post("/api/app", {}, a.jwt)["error"], eauth);
  EXPECT_EQ(nodes[0]->Post("/api/app", {}, b.jwt)["error"], eauth);
  EXPECT_FALSE(fs::exists(nodes[1]->App().Pool().WorkspaceDir(2)));
  // The routing cookie is read by nothing on the server.
  EXPECT_EQ(nodes[0]->Post("/api/app", {}, a.jwt + "; ws=2")["login"], "zero");

  // A visitor of a workspace's sign-in page gets its routing cookie; one who has it already
  // gets no new one.
  auto visit = nodes[1]->Get("/ws2", "");
  ASSERT_TRUE(visit);
  EXPECT_NE(visit->get_header_value("Set-Cookie").find("ws=2; Path=/"), std::string::npos);
  auto again = nodes[1]->Get("/ws2", "ws=2");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_header("Set-Cookie"));

  auto out = nodes[0]->Client().Post("/api/logout", {{"Host", nodes[0]->Host()}, {"Cookie", a.jwt}},
                                     "{}", "application/json");
  ASSERT_TRUE(out);
  std::vector<std::string> cleared;
  for (const auto& [k, v] : out->headers) {
    if (k == "Set-Cookie" && v.find("Expires=Thu, 01 Jan 1970") != std::string::npos) {
      cleared.push_back(v.substr(0, v.find('=')));
    }
  }
  EXPECT_EQ(cleared, (std::vector<std::string>{"jwt", "ws"}));
}

// The shipped configuration is the script's output for its documented command line.
TEST(NodesConfig, ShippedHaproxyConfigIsTheScriptsOutput) {
  test::TempDir dir;
  const fs::path deploy = fs::path(AVTO_SOURCE_DIR) / "deploy";
  const fs::path out = dir.path() / "haproxy.cfg";
  ASSERT_EQ(Shell("bash '" + (deploy / "make-haproxy-cfg.sh").string() +
                  "' 10.0.0.10:4976 10.0.0.11:4976 > '" + out.string() + "'"),
            0);
  EXPECT_EQ(test::ReadFile(out), test::ReadFile(deploy / "haproxy.cfg"))
      << "run deploy/make-haproxy-cfg.sh 10.0.0.10:4976 10.0.0.11:4976 > deploy/haproxy.cfg";
}

}  // namespace
}  // namespace avto
