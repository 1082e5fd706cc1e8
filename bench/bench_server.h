// The application started in-process for the benchmark programs, and the generated workspace
// installed as its workspace 0.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "bench_data.h"

namespace avto::bench {

inline constexpr const char* kBenchJwtSecret = "BENCHSECRET1";

// The application (desktop mode unless told otherwise) serving on a free loopback port until
// destroyed.
class Server {
 public:
  explicit Server(const std::filesystem::path& dir, int mode = 2) {
    app::Options o{base::ProductBuild(mode), dir, false, {}};
    app_ = std::make_unique<app::App>(std::move(o));
    Must(app_->Start(), "start the application");
    serving_ = std::thread([this] { app_->Serve(); });
  }
  ~Server() {
    app_->Stop();
    if (serving_.joinable()) serving_.join();
    app_->Close();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  app::App& App() { return *app_; }
  int Port() const { return app_->Port(); }
  // The desktop mode answers requests addressed to localhost only.
  std::string Host() const { return fmt::format("localhost:{}", Port()); }

  httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", Port());
    return c.Get(path, {{"Host", Host()}});
  }
  nlohmann::json Post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", Port());
    c.set_read_timeout(120, 0);
    auto r = c.Post(path, {{"Host", Host()}}, body, "application/json");
    if (!r) Fail(fmt::format("POST {}: {}", path, httplib::to_string(r.error())));
    if (r->status != 200) Fail(fmt::format("POST {}: status {}", path, r->status));
    nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded()) Fail(fmt::format("POST {}: not JSON: {}", path, r->body.substr(0, 200)));
    if (j.contains("error")) Fail(fmt::format("POST {} {}: {}", path, body, j["error"].dump()));
    return j;
  }

 private:
  std::unique_ptr<app::App> app_;
  std::thread serving_;
};

// Makes the generated database (generated/app.db) workspace 0 of the application folder
// `dir`, writing its config.yaml (a free port, localhost).
void InstallWorkspace(const std::filesystem::path& dir, const std::filesystem::path& generated);

}  // namespace avto::bench
