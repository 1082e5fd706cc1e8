#include "shell/app.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/resources.h"
#include "engine/schema.h"
#include "shell/lang.h"
#include "shell/log.h"
#include "shell/timer.h"

namespace avto::app {
namespace fs = std::filesystem;

namespace {

// Monthly archiving of the logs, registered with the hourly timer.
class LogArchiveAction : public timer::ITimer {
 public:
  void TimerAction(TimePoint tick) override { log::ArchiveAction(tick); }
};

Result<std::string_view> Builtin(std::string_view path) {
  auto data = res::Get(path);
  if (!data) return Error("missing built-in resource " + std::string(path));
  return *data;
}

}  // namespace

App::App(Options options) : opts_(std::move(options)) {
  // Registration runs before the start-up sequence: the catalogue starts over and receives
  // the application title.
  lang::Reset();
  lang::Set("apptitle", "Контроль и учёт автотранспорта");
}

App::~App() {
  hourly_.reset();
  if (logsOpen_) Close();
}

Status App::Start() {
  // 1. The hourly timer.
  hourly_ = std::make_unique<timer::Timer>(std::chrono::hours(1));

  // 2. Logs, under the application directory.
  if (opts_.appDir.empty()) {
    AVTO_ASSIGN_OR_RETURN(opts_.appDir, ExecutableDir());
  }
  AVTO_TRY(log::Init({opts_.appDir, opts_.redirectStdio, SystemNow}));
  logsOpen_ = true;

  // 3. Monthly log archiving.
  hourly_->AddTask(std::make_shared<LogArchiveAction>());

  // 4. The built-in message catalogue.
  AVTO_ASSIGN_OR_RETURN(std::string_view core, Builtin("lang/core.yaml"));
  AVTO_TRY(lang::LoadYaml(core));

  // 5. config.yaml.
  AVTO_ASSIGN_OR_RETURN(cfg::LoadResult loaded, cfg::Load(opts_.appDir, opts_.build.DefaultPort()));
  config_ = std::move(loaded.config);
  if (loaded.created && opts_.build.runMode != 0) firstStart_ = true;

  // 6, 7. The registers of background tasks and temporary files come with their subsystems.

  // 8. The data directory.
  if (::mkdir(DataDir().c_str(), 0755) != 0 && errno != EEXIST) {
    return Error("mkdir " + DataDir().string() + ": " + std::strerror(errno));
  }

  // 9. The core base description.
  AVTO_ASSIGN_OR_RETURN(std::string_view appBase, Builtin("base/app.yaml"));
  AVTO_ASSIGN_OR_RETURN(base_, ddb::LoadBase(appBase));

  // 11. Module descriptions merged into the core one, then links resolved.
  AVTO_TRY(ddb::PostInit(*base_));

  return Ok();
}

void App::Serve() {
  log::Print("Start server");
  std::unique_lock lock(stopMu_);
  stopCv_.wait(lock, [&] { return stopRequested_; });
  lock.unlock();
  if (hourly_) hourly_->Stop();
  log::Print("Shutdown server");
}

void App::Stop() {
  std::lock_guard lock(stopMu_);
  stopRequested_ = true;
  stopCv_.notify_all();
}

void App::Close() {
  if (!logsOpen_) return;
  logsOpen_ = false;
  log::Close();
}

Result<fs::path> ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("executable path: " + ec.message());
  return exe.parent_path();
}

int Main(const BuildInfo& build) {
  // Signals are taken by one thread with sigwait, so block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  App app(Options{build, {}, true});
  if (Status st = app.Start(); !st) log::Fatal(st.error().Text());

  std::thread signals([&app, set] {
    int sig = 0;
    sigwait(&set, &sig);
    app.Stop();
  });
  signals.detach();

  app.Serve();
  app.Close();
  return 0;
}

}  // namespace avto::app
