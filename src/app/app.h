// The application: build constants, start-up sequence, serving and shutdown.
//
// main() builds the constants and calls Main. Tests create an App with their own application
// directory and run mode, Start it, talk to it and Stop it, all in one process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "base/build_info.h"
#include "base/config.h"
#include "core/result.h"

namespace avto::engine {
class Base;
}
namespace avto::gui {
class Gui;
}
namespace avto::base::timer {
class Timer;
}
namespace avto::base::lang {
class Catalogue;
}
namespace avto::base::log {
class Logs;
}
namespace avto::modules {
class Registry;
}
namespace avto::sys {
class Random;
}
namespace avto::services::tasks {
class Tasks;
}
namespace avto::services::tmpfile {
class Files;
}
namespace avto::services::cloud {
class Cloud;
}
namespace avto::pool {
class Pool;
}
namespace avto::http {
struct Context;
class Router;
class Server;
class Tokens;
class Templates;
class WebTree;
}  // namespace avto::http

namespace avto::app {

struct Options {
  base::BuildInfo build;
  std::filesystem::path appDir;  // empty: the folder that holds the executable
  bool redirectStdio = true;     // send stdout and stderr to log/console.log
  // Tests: more routes registered after the API routes.
  std::function<void(http::Router&)> extraRoutes;
  // The source of task and temporary-file numbers; empty: one seeded from the clock.
  std::shared_ptr<sys::Random> random = nullptr;
};

class App {
 public:
  explicit App(Options options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the start-up sequence up to serving: when it returns Ok the server listens. The
  // first failing step's error is returned (Main turns it into exit code 1).
  Status Start();
  // Serves until a stop request, then shuts down (modules closed, "Shutdown server" logged).
  void Serve();
  // The port the server listens on (after Start).
  int Port() const;
  // Delivers the stop request; safe from any thread, and a second request has no effect.
  void Stop();
  // Closes the logs; the last step of a run.
  void Close();

  const base::BuildInfo& Build() const { return opts_.build; }
  const std::filesystem::path& AppDir() const { return opts_.appDir; }
  const base::cfg::Config& Config() const { return config_; }
  std::filesystem::path DataDir() const { return opts_.appDir / "user"; }
  const engine::Base& Base() const { return *base_; }
  const gui::Gui& Gui() const { return *gui_; }
  pool::Pool& Pool() { return *pool_; }
  const modules::Registry& Modules() const { return *modules_; }
  http::Context& HttpContext() { return *ctx_; }
  services::cloud::Cloud& Cloud() { return *cloud_; }
  // The message catalogue (core texts from Start, module texts from the server's start) and
  // the logs (console-only until Start opens the files).
  const base::lang::Catalogue& Texts() const { return *texts_; }
  base::log::Logs& Logs() { return *logs_; }

  // Set when the first account is still to be created (mode 1 and 2 first start).
  bool FirstStart() const { return firstStart_.load(); }
  void SetFirstStart(bool v) { firstStart_.store(v); }

 private:
  Options opts_;
  base::cfg::Config config_;
  std::atomic<bool> firstStart_{false};
  // Made by the constructor; everything built by Start uses them.
  std::unique_ptr<base::lang::Catalogue> texts_;
  std::shared_ptr<base::log::Logs> logs_;
  std::unique_ptr<base::timer::Timer> hourly_;
  std::unique_ptr<base::timer::Timer> minutely_;  // closes idle workspaces
  std::shared_ptr<sys::Random> random_;
  std::unique_ptr<modules::Registry> modules_;
  std::unique_ptr<services::tasks::Tasks> tasks_;
  std::unique_ptr<services::tmpfile::Files> tmpfiles_;
  std::unique_ptr<engine::Base> base_;
  std::unique_ptr<gui::Gui> gui_;
  std::unique_ptr<pool::Pool> pool_;
  std::unique_ptr<services::cloud::Cloud> cloud_;
  std::unique_ptr<http::Tokens> tokens_;
  std::unique_ptr<http::WebTree> web_;
  std::unique_ptr<http::Templates> templates_;
  std::unique_ptr<http::Context> ctx_;
  std::unique_ptr<http::Server> server_;

  bool logsOpen_ = false;
};

// The directory that holds the running executable.
Result<std::filesystem::path> ExecutableDir();

// The whole run of the executable: start-up, serving until SIGINT/SIGTERM, shutdown.
// Returns the process exit code (a failed start exits 1 through the logs' Fatal).
int Main(const base::BuildInfo& build);

}  // namespace avto::app
