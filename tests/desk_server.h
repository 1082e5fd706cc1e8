// A started desktop-mode application (every API request acts as user 1 of workspace 0) with
// helpers for JSON, multipart and GET requests and direct access to the workspace database.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "engine/db.h"
#include "pool/pool.h"
#include "pool/user.h"
#include "testutil.h"

namespace avto::test {

class DeskServer {
 public:
  explicit DeskServer(std::string extraConfig = "") {
    WriteFile(dir_.path() / "config.yaml",
              "port: 0\nhost: localhost\njwt: \"TESTSECRET12\"\n" + extraConfig);
    Start();
    // The first page creates workspace 0 with user 1.
    app_->SetFirstStart(true);
    auto r = Get("/");
    EXPECT_TRUE(r && r->status == 200);
  }
  ~DeskServer() { Stop(); }
  DeskServer(const DeskServer&) = delete;
  DeskServer& operator=(const DeskServer&) = delete;

  // Stops and starts the application again on the same folder.
  void Restart() {
    Stop();
    Start();
  }

  app::App& App() { return *app_; }
  const std::filesystem::path& Dir() const { return dir_.path(); }
  std::string Host() const { return "localhost:" + std::to_string(app_->Port()); }

  engine::DB& Db() {
    auto db = app_->Pool().Open(0);
    EXPECT_TRUE(db.ok());
    return (*db)->Db();
  }
  void Exec(const std::string& sql) {
    auto r = Db().Sql().Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
  }
  // Reloads the in-memory copy of a memory table after rows were written with Exec.
  void Memory(const std::string& table) {
    const engine::Table* t = Db().TableSchema(table);
    ASSERT_NE(t, nullptr) << table;
    Status st = Db().InMemory(*t);
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }
  std::shared_ptr<pool::User> User() {
    auto user = app_->Pool().Get(0, 1);
    EXPECT_TRUE(user.ok());
    return user.ok() ? *user : nullptr;
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", app_->Port());
    c.set_read_timeout(60, 0);
    return c;
  }
  httplib::Result Get(const std::string& path) {
    auto c = Client();
    return c.Get(path, {{"Host", Host()}});
  }
  // A JSON request; the answer decoded (or {"raw": body} / {"transport": error}).
  nlohmann::json Post(const std::string& path, const nlohmann::json& body) {
    auto c = Client();
    auto r = c.Post(path, {{"Host", Host()}}, body.dump(), "application/json");
    return Decode(r, path);
  }
  // A multipart request: the JSON request in the field "json" plus the given parts.
  nlohmann::json PostMultipart(const std::string& path, const nlohmann::json& body,
                               httplib::MultipartFormDataItems files) {
    files.push_back({"json", body.dump(), "", ""});
    auto c = Client();
    auto r = c.Post(path, {{"Host", Host()}}, files);
    return Decode(r, path);
  }
  nlohmann::json State(const std::string& key) {
    return Post("/api/getstate", {{"key", key}})["value"];
  }
  int lastStatus = 0;

 private:
  void Start() {
    app::Options o{base::ProductBuild(2), dir_.path(), false, {}};
    app_ = std::make_unique<app::App>(std::move(o));
    Status st = app_->Start();
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Text());
    serving_ = std::thread([this] { app_->Serve(); });
  }
  void Stop() {
    if (!app_) return;
    app_->Stop();
    if (serving_.joinable()) serving_.join();
    app_->Close();
    app_.reset();
  }
  nlohmann::json Decode(const httplib::Result& r, const std::string& path) {
    if (!r) return nlohmann::json{{"transport", httplib::to_string(r.error())}};
    lastStatus = r->status;
    EXPECT_EQ(r->status, 200) << path;
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    return j.is_discarded() ? nlohmann::json{{"raw", r->body}} : j;
  }

  TempDir dir_;
  std::unique_ptr<app::App> app_;
  std::thread serving_;
};

}  // namespace avto::test
