// The HTTP server: page routes of the run mode, static files of the merged web tree, the API
// routes, the error handler and recovery from handler failures, graceful shutdown.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/result.h"
#include "http/context.h"
#include "http/router.h"

namespace httplib {
class Server;
}
namespace avto::pool {
class User;
}

namespace avto::http {

class Server {
 public:
  struct Hooks {
    std::function<void(Router&)> registerApi;    // the API route table
    std::function<Status(Router&)> initModules;  // every module's Init, in list order
    std::function<void()> closeModules;          // every module's Close, in list order
  };

  Server(Context& ctx, Hooks hooks);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Parses the templates, registers the routes, initialises the modules and starts listening
  // on the configured port (0: any free port) on a background thread.
  Status Start();
  // Blocks until a stop request, then shuts down: new requests are refused, running ones get
  // 500 ms, the modules are closed and "Shutdown server" is logged.
  void Wait();
  // The stop request; safe from any thread and a signal-handling thread. Idempotent.
  void Stop();
  // The port actually listened on.
  int Port() const { return port_; }

 private:
  void RegisterPages(Router& r);
  void RegisterStatic(Router& r);
  void InstallHandlers();

  Context& ctx_;
  Hooks hooks_;
  std::unique_ptr<httplib::Server> svr_;
  std::unique_ptr<Router> router_;
  int port_ = 0;
  std::thread listener_;
  std::future<void> listenDone_;

  std::mutex stopMu_;  // guards stopRequested_
  std::condition_variable stopCv_;
  bool stopRequested_ = false;
  std::atomic<bool> shuttingDown_{false};
};

// Renders a page template with the values every page gets; errors come from the template.
Result<std::string> RenderPage(Context& ctx, const std::string& page, uint64_t ws,
                               const pool::User* user, const std::string& module);

}  // namespace avto::http
