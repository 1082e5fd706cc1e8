// A started multi-workspace service (run mode 0; or the single-workspace server, mode 1) with
// helpers to sign up, to add users with their own group and branch, and to send requests as
// one of them through its token cookie.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "engine/db.h"
#include "pool/password.h"
#include "pool/pool.h"
#include "testutil.h"

namespace avto::test {

class ServiceServer {
 public:
  // `config` is added to config.yaml (further keys, such as "node" and "nodes"); `prepare`,
  // when given, fills the service's folder before it starts. `runMode` 1 starts the
  // single-workspace server instead (workspace 0, whose first sign-in makes the account).
  explicit ServiceServer(const std::string& config = "",
                         const std::function<void(const std::filesystem::path&)>& prepare = {},
                         int runMode = 0) {
    WriteFile(dir_.path() / "config.yaml",
              "port: 0\nhost: localhost\njwt: \"TESTSECRET12\"\n" + config);
    if (prepare) prepare(dir_.path());
    app::Options o{base::ProductBuild(runMode), dir_.path(), false, {}};
    app_ = std::make_unique<app::App>(std::move(o));
    Status st = app_->Start();
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Text());
    serving_ = std::thread([this] { app_->Serve(); });
  }
  ~ServiceServer() {
    app_->Stop();
    if (serving_.joinable()) serving_.join();
    app_->Close();
  }
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  app::App& App() { return *app_; }
  const std::filesystem::path& Dir() const { return dir_.path(); }
  std::string Host() const { return "localhost:" + std::to_string(app_->Port()); }

  // The database of a workspace.
  engine::DB& Db(int32_t ws) {
    auto db = app_->Pool().Open(ws);
    EXPECT_TRUE(db.ok());
    return (*db)->Db();
  }
  void Exec(int32_t ws, const std::string& sql, const engine::sql::Args& args = {}) {
    auto r = Db(ws).Sql().Exec(sql, args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
  }
  std::string Scalar(int32_t ws, const std::string& sql) {
    auto row = Db(ws).Sql().QueryRow(sql, {});
    EXPECT_TRUE(row.ok()) << sql;
    return row.ok() ? engine::sql::AsText((*row)[0]) : std::string("<none>");
  }

  // Signs up a new workspace owner; the "Cookie" header of his session.
  std::string SignUp(const std::string& login, const std::string& password) {
    nlohmann::json r = Post("/api/signup", {{"login", login}, {"password", password}}, "");
    EXPECT_FALSE(r.contains("error")) << r.dump();
    return HandOver(r);
  }
  // Signs in a user of workspace `ws`; the "Cookie" header of his session.
  std::string SignIn(int32_t ws, const std::string& login, const std::string& password) {
    nlohmann::json r =
        Post("/api/signin", {{"login", login}, {"password", password}, {"ws", ws}}, "");
    EXPECT_FALSE(r.contains("error")) << r.dump();
    return HandOver(r);
  }
  // Adds a user with a group of the given rights and a branch, before anyone loaded him.
  void AddUser(int32_t ws, int id, const std::string& login, const std::string& password,
               const std::string& rights, int64_t branch) {
    auto hash = pool::HashPassword(password);
    ASSERT_TRUE(hash.ok());
    Exec(ws, "INSERT INTO roles (id, name, rights) VALUES (?, ?, ?)",
         {int64_t{id}, "group of " + login, rights});
    Exec(ws, "INSERT INTO users (id, login, passhash, name, id_role, branch) VALUES (?,?,?,?,?,?)",
         {int64_t{id}, login, *hash, login, int64_t{id}, branch});
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", app_->Port());
    c.set_read_timeout(30, 0);
    return c;
  }
  // A JSON request with a session cookie; the answer decoded ({"raw": body} otherwise).
  nlohmann::json Post(const std::string& path, const nlohmann::json& body,
                      const std::string& cookie) {
    auto c = Client();
    httplib::Headers h = {{"Host", Host()}};
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    return Decode(c.Post(path, h, body.dump(), "application/json"));
  }
  nlohmann::json PostMultipart(const std::string& path, const nlohmann::json& body,
                               httplib::MultipartFormDataItems files, const std::string& cookie) {
    files.push_back({"json", body.dump(), "", ""});
    auto c = Client();
    return Decode(c.Post(path, {{"Host", Host()}, {"Cookie", cookie}}, files));
  }
  httplib::Result Get(const std::string& path, const std::string& cookie) {
    auto c = Client();
    return c.Get(path, {{"Host", Host()}, {"Cookie", cookie}});
  }

 private:
  std::string HandOver(const nlohmann::json& signed_in) {
    auto c = Client();
    auto page = c.Get(signed_in.value("redirect", "/"),
                      {{"Host", Host()}, {"Cookie", "token=" + signed_in.value("token", "")}});
    EXPECT_TRUE(page);
    if (!page) return "";
    for (const auto& [k, v] : page->headers) {
      if (k == "Set-Cookie" && v.rfind("jwt=", 0) == 0) return v.substr(0, v.find(';'));
    }
    ADD_FAILURE() << "no session cookie";
    return "";
  }
  nlohmann::json Decode(const httplib::Result& r) {
    if (!r) return nlohmann::json{{"transport", httplib::to_string(r.error())}};
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    return j.is_discarded() ? nlohmann::json{{"raw", r->body}} : j;
  }

  TempDir dir_;
  std::unique_ptr<app::App> app_;
  std::thread serving_;
};

}  // namespace avto::test
