#include "test_server.h"

#include <utility>

#include "base/build_info.h"

namespace avto::test {

using nlohmann::json;

TestServer::TestServer(int runMode, ServerSetup setup)
    : runMode_(runMode), setup_(std::move(setup)) {
  // Written before Start, since the app reads its folder when it starts.
  WriteFile(dir_.path() / "config.yaml",
            "port: 0\nhost: localhost\njwt: \"TESTSECRET12\"\n" + setup_.config);
  // prepare sees the folder with config.yaml already in it.
  if (setup_.prepare) setup_.prepare(dir_.path());
  Start();
}

TestServer::TestServer(int runMode, std::string config,
                       std::function<void(const std::filesystem::path&)> prepare)
    : TestServer(runMode, ServerSetup{std::move(config), std::move(prepare), {}, {}}) {}

TestServer::~TestServer() {
  // Stop returns at once when the app is not running, so a destroyed server that was already
  // stopped is not stopped twice.
  Stop();
}

void TestServer::Start() {
  // Each start builds a fresh App on the same folder, so what the app wrote there is still there
  // after Restart.
  app::Options o{base::ProductBuild(runMode_), dir_.path(), false, setup_.routes, setup_.random};
  app_ = std::make_unique<app::App>(std::move(o));
  Status st = app_->Start();
  // A failed start is recorded as a test failure, but serving still begins.
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Text());
  serving_ = std::thread([this] { app_->Serve(); });
}

void TestServer::Stop() {
  if (!app_) return;
  // Serve must return before its thread can be joined; Close and reset wait until the thread is
  // gone.
  app_->Stop();
  if (serving_.joinable()) serving_.join();
  app_->Close();
  app_.reset();
}

void TestServer::Restart() {
  Stop();
  Start();
}

httplib::Client TestServer::Client() {
  httplib::Client c("127.0.0.1", Port());
  // A 60 s read timeout.
  c.set_read_timeout(60, 0);
  return c;
}

httplib::Result TestServer::Get(const std::string& path, const std::string& cookie) {
  httplib::Headers h;
  // An empty cookie sends no Cookie header.
  if (!cookie.empty()) h.emplace("Cookie", cookie);
  return Get(path, std::move(h));
}

httplib::Result TestServer::Get(const std::string& path, httplib::Headers headers) {
  // Headers is a multimap, so this adds a Host header beside any the caller gave.
  headers.emplace("Host", Host());
  auto c = Client();
  return c.Get(path, headers);
}

json TestServer::Post(const std::string& path, const json& body, const std::string& cookie) {
  httplib::Headers h;
  if (!cookie.empty()) h.emplace("Cookie", cookie);
  return Post(path, body, std::move(h));
}

json TestServer::Post(const std::string& path, const json& body, httplib::Headers headers) {
  headers.emplace("Host", Host());
  auto c = Client();
  return Decode(c.Post(path, headers, body.dump(), "application/json"), path);
}

json TestServer::PostMultipart(const std::string& path, const json& body,
                               httplib::MultipartFormDataItems files, const std::string& cookie) {
  // The JSON request travels last, as a part named "json" with no file name and no content type.
  files.push_back({"json", body.dump(), "", ""});
  httplib::Headers h = {{"Host", Host()}};
  if (!cookie.empty()) h.emplace("Cookie", cookie);
  auto c = Client();
  return Decode(c.Post(path, h, files), path);
}

std::string TestServer::Raw(const std::string& method, const std::string& path,
                            const std::string& headers, const std::string& body) {
  // The caller's headers must each end with CRLF, since only the blank line follows them;
  // Connection: close makes the server end the connection, which ends RawExchange's read.
  return RawExchange(Port(), method + " " + path + " HTTP/1.1\r\nHost: " + Host() +
                                 "\r\nConnection: close\r\n" + headers + "\r\n" + body);
}

json TestServer::Decode(const httplib::Result& r, const std::string& path) {
  // No answer: lastStatus 0 and the transport error as text.
  if (!r) {
    lastStatus = 0;
    return json{{"transport", httplib::to_string(r.error())}};
  }
  lastStatus = r->status;
  // Only when a subclass sets expectOk_.
  if (expectOk_) {
    EXPECT_EQ(r->status, 200) << path;
  }
  // Parsed without exceptions: a body that is not JSON comes back as {"raw": body}.
  auto j = json::parse(r->body, nullptr, false);
  return j.is_discarded() ? json{{"raw", r->body}} : j;
}

std::string TestServer::SignUp(const std::string& login, const std::string& password) {
  json r = Post("/api/signup", {{"login", login}, {"password", password}});
  EXPECT_FALSE(r.contains("error")) << r.dump();
  return HandOver(r);
}

std::string TestServer::SignIn(int32_t ws, const std::string& login, const std::string& password) {
  json r = Post("/api/signin", {{"login", login}, {"password", password}, {"ws", ws}});
  EXPECT_FALSE(r.contains("error")) << r.dump();
  return HandOver(r);
}

// The page a sign-in sends to takes the one-time token and sets the session cookie.
std::string TestServer::HandOver(const json& signedIn) {
  // The token goes as a cookie named token to the redirect target, "/" when none is given.
  auto page = Get(signedIn.value("redirect", "/"), "token=" + signedIn.value("token", ""));
  EXPECT_TRUE(page);
  if (!page) return "";
  for (const auto& [k, v] : page->headers) {
    // Keeps only "jwt=value", dropping the attributes after the first ';', ready for a Cookie
    // header.
    if (k == "Set-Cookie" && v.rfind("jwt=", 0) == 0) return v.substr(0, v.find(';'));
  }
  ADD_FAILURE() << "no session cookie";
  return "";
}

void TestServer::AddUser(int32_t ws, int id, const std::string& login, const std::string& password,
                         const std::string& rights, int64_t branch) {
  // The group takes the user's id as its own, one group per user.
  auto hash = pool::HashPassword(password);
  ASSERT_TRUE(hash.ok());
  Exec(ws, "INSERT INTO roles (id, name, rights) VALUES (?, ?, ?)",
       {int64_t{id}, "group of " + login, rights});
  Exec(ws, "INSERT INTO users (id, login, passhash, name, id_role, branch) VALUES (?,?,?,?,?,?)",
       {int64_t{id}, login, *hash, login, int64_t{id}, branch});
}

engine::DB& TestServer::Db(int32_t ws) {
  // Opens through the app's pool, so the app must be started.
  auto db = app_->Pool().Open(ws);
  EXPECT_TRUE(db.ok());
  return (*db)->Db();
}

void TestServer::Exec(int32_t ws, const std::string& sql, const engine::sql::Args& args) {
  auto r = Db(ws).Sql().Exec(sql, args);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
}

std::string TestServer::Scalar(int32_t ws, const std::string& sql) {
  auto row = Db(ws).Sql().QueryRow(sql, {});
  EXPECT_TRUE(row.ok()) << sql;
  return row.ok() ? engine::sql::AsText((*row)[0]) : std::string("<none>");
}

std::shared_ptr<pool::User> TestServer::User(int32_t ws, int32_t id) {
  auto user = app_->Pool().Get(ws, id);
  EXPECT_TRUE(user.ok());
  return user.ok() ? *user : nullptr;
}

json TestServer::State(const std::string& key, const std::string& cookie) {
  // The answer's "value" field.
  return Post("/api/getstate", {{"key", key}}, cookie)["value"];
}

}  // namespace avto::test
