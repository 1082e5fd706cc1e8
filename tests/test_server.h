// The whole application started in-process for tests: one run mode, a temporary application
// folder, a free loopback port, and helpers to send requests (with a session cookie or other
// headers), to sign up and sign in, to add users with a group and a branch, and to reach a
// workspace's database and a user's states directly.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "engine/db.h"
#include "engine/sql.h"
#include "http/router.h"
#include "pool/password.h"
#include "pool/pool.h"
#include "pool/user.h"
#include "sys/rand.h"
#include "testutil.h"

namespace avto::test {

// What a test server is started with besides its run mode.
struct ServerSetup {
  std::string config;  // added to config.yaml (after port, host and jwt)
  // Fills the application folder before the application starts.
  std::function<void(const std::filesystem::path&)> prepare;
  // More routes, registered after the API routes.
  std::function<void(http::Router&)> routes;
  // The source of task and temporary-file numbers; empty: the application's own.
  std::shared_ptr<sys::Random> random;
};

class TestServer {
 public:
  // `runMode`: 0 the multi-workspace service, 1 the single-workspace server, 2 the desktop.
  TestServer(int runMode, ServerSetup setup);
  explicit TestServer(int runMode, std::string config = "",
                      std::function<void(const std::filesystem::path&)> prepare = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Starts the application (again) on the same folder; Stop shuts it down and closes it.
  void Start();
  void Stop();
  void Restart();

  int RunMode() const { return runMode_; }
  app::App& App() { return *app_; }
  const std::filesystem::path& Dir() const { return dir_.path(); }
  int Port() const { return app_->Port(); }
  std::string Host() const { return "localhost:" + std::to_string(Port()); }

  // A client of 127.0.0.1 at the server's port.
  httplib::Client Client();
  // A GET with a session cookie ("" for none), or with the given headers; the Host header is
  // added.
  httplib::Result Get(const std::string& path, const std::string& cookie);
  httplib::Result Get(const std::string& path, httplib::Headers headers = {});
  // A JSON request; the answer decoded ({"raw": body} when it is not JSON, {"transport":
  // error} when no answer came). Its status is kept in lastStatus.
  nlohmann::json Post(const std::string& path, const nlohmann::json& body,
                      const std::string& cookie = "");
  nlohmann::json Post(const std::string& path, const nlohmann::json& body,
                      httplib::Headers headers);
  // A multipart request: the JSON request in the field "json" plus the given parts.
  nlohmann::json PostMultipart(const std::string& path, const nlohmann::json& body,
                               httplib::MultipartFormDataItems files,
                               const std::string& cookie = "");
  // A request sent byte for byte; the Host header and "Connection: close" come first.
  std::string Raw(const std::string& method, const std::string& path,
                  const std::string& headers = "", const std::string& body = "");
  // The status of the last answer to Post or PostMultipart (0 when none came).
  int lastStatus = 0;

  // Signs up a new workspace owner (mode 0); the "Cookie" header of his session.
  std::string SignUp(const std::string& login, const std::string& password);
  // Signs in a user of workspace `ws`; the "Cookie" header of his session.
  std::string SignIn(int32_t ws, const std::string& login, const std::string& password);
  // Adds a user with a group of the given rights and a branch, before anyone loaded him.
  void AddUser(int32_t ws, int id, const std::string& login, const std::string& password,
               const std::string& rights, int64_t branch);

  // The database of a workspace.
  engine::DB& Db(int32_t ws = 0);
  void Exec(int32_t ws, const std::string& sql, const engine::sql::Args& args = {});
  // The first column of the first row of a query, as text ("<none>" when it fails).
  std::string Scalar(int32_t ws, const std::string& sql);
  // A user of a workspace, loaded by the pool (nullptr when he cannot be).
  std::shared_ptr<pool::User> User(int32_t ws = 0, int32_t id = 1);
  // The value a state key holds for the session's user, through "/api/getstate".
  nlohmann::json State(const std::string& key, const std::string& cookie = "");

 protected:
  // Every Post and PostMultipart must be answered with status 200.
  bool expectOk_ = false;

 private:
  nlohmann::json Decode(const httplib::Result& r, const std::string& path);
  std::string HandOver(const nlohmann::json& signedIn);

  int runMode_;
  ServerSetup setup_;
  TempDir dir_;
  std::unique_ptr<app::App> app_;
  std::thread serving_;
};

}  // namespace avto::test
