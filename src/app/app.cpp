#include "app/app.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "api/routes.h"
#include "app/window.h"
#include "base/lang.h"
#include "base/log.h"
#include "base/timer.h"
#include "core/resources.h"
#include "engine/fileutil.h"
#include "engine/schema.h"
#include "gui/gui.h"
#include "http/context.h"
#include "http/server.h"
#include "http/tmpl.h"
#include "http/token.h"
#include "http/webtree.h"
#include "modules/appmenu.h"
#include "modules/module.h"
#include "pool/pool.h"
#include "pool/user.h"
#include "services/cloud.h"
#include "services/states.h"
#include "services/tasks.h"
#include "services/tmpfile.h"
#include "sys/rand.h"
#include "sys/sys.h"

namespace avto::app {
namespace fs = std::filesystem;

namespace {

// Monthly archiving of the logs, registered with the hourly timer.
class LogArchiveAction : public base::timer::ITimer {
 public:
  explicit LogArchiveAction(std::shared_ptr<base::log::Logs> logs) : logs_(std::move(logs)) {}
  void TimerAction(TimePoint tick) override { logs_->ArchiveAction(tick); }

 private:
  std::shared_ptr<base::log::Logs> logs_;
};

// The minute's check for workspaces to close.
class IdleCloseAction : public base::timer::ITimer {
 public:
  explicit IdleCloseAction(pool::Pool& pool) : pool_(pool) {}
  void TimerAction(TimePoint tick) override { pool_.CloseIdle(tick); }

 private:
  pool::Pool& pool_;
};

// The write end of the pipe that carries stop signals to the thread that acts on them.
int gSignalPipe = -1;

void OnStopSignal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe, &byte, 1);
  errno = saved;
}

Result<std::string_view> Builtin(std::string_view path) {
  auto data = core::res::Get(path);
  if (!data) return Error("missing built-in resource " + std::string(path));
  return *data;
}

}  // namespace

App::App(Options options)
    : opts_(std::move(options)),
      texts_(std::make_unique<base::lang::Catalogue>()),
      logs_(std::make_shared<base::log::Logs>()),
      random_(opts_.random ? opts_.random : std::make_shared<sys::Random>()) {
  logs_->UseTexts(texts_.get());
  // Registration runs before the start-up sequence: the modules are registered in their
  // order and the application title is set.
  modules_ = std::make_unique<modules::Registry>(*texts_);
  modules::RegisterModules(*modules_, opts_.build.runMode);
}

App::~App() {
  server_.reset();
  minutely_.reset();
  if (pool_) pool_->SetLimits(std::chrono::minutes(0), 0);
  // Copy passes and restores still running end before the pool they work on.
  cloud_.reset();
  hourly_.reset();
  // Task callbacks delete temporary files: the tasks go first.
  tasks_.reset();
  tmpfiles_.reset();
  if (logsOpen_) Close();
}

int App::Port() const {
  return server_ ? server_->Port() : 0;
}

Status App::Start() {
  // 1. The hourly timer.
  hourly_ = std::make_unique<base::timer::Timer>(std::chrono::hours(1));

  // 2. Logs, under the application directory.
  if (opts_.appDir.empty()) {
    AVTO_ASSIGN_OR_RETURN(opts_.appDir, ExecutableDir());
  }
  AVTO_TRY(logs_->Open({opts_.appDir, opts_.redirectStdio, SystemNow, engine::file::ZipFiles}));
  logsOpen_ = true;

  // 3. Monthly log archiving.
  hourly_->AddTask(std::make_shared<LogArchiveAction>(logs_));

  // 4. The built-in message catalogue.
  AVTO_ASSIGN_OR_RETURN(std::string_view core, Builtin("lang/core.yaml"));
  AVTO_TRY(texts_->LoadYaml(core));

  // 5. config.yaml.
  AVTO_ASSIGN_OR_RETURN(base::cfg::LoadResult loaded,
                        base::cfg::Load(opts_.appDir, opts_.build.DefaultPort(),
                                        [] { return sys::SecureRandStr(12); }));
  config_ = std::move(loaded.config);
  if (loaded.created && opts_.build.runMode != 0) firstStart_ = true;

  // 6. The register of background tasks.
  tasks_ = std::make_unique<services::tasks::Tasks>(
      SystemNow, std::chrono::milliseconds(services::tasks::kCleanupPeriod), random_);

  // 7. The register of temporary files in the configured directory, each workspace's held to
  // "tmpspace".
  AVTO_ASSIGN_OR_RETURN(tmpfiles_, services::tmpfile::Files::Init(
                                       config_.tempDir, SystemNow,
                                       std::chrono::milliseconds(services::tmpfile::kCleanupPeriod),
                                       logs_, config_.tmpSpaceMiB * 1024 * 1024, random_));

  // 8. The data directory.
  if (::mkdir(DataDir().c_str(), 0755) != 0 && errno != EEXIST) {
    return Error("mkdir " + DataDir().string() + ": " + std::strerror(errno));
  }

  // 9. The core base and interface descriptions.
  AVTO_ASSIGN_OR_RETURN(std::string_view appBase, Builtin("base/app.yaml"));
  AVTO_ASSIGN_OR_RETURN(base_, engine::LoadBase(appBase));
  AVTO_ASSIGN_OR_RETURN(std::string_view appGui, Builtin("gui/app.yaml"));
  AVTO_ASSIGN_OR_RETURN(gui_, gui::LoadGui(appGui, *base_));

  // 10. The workspace pool (mode 0 loads the register).
  pool::PoolOptions po;
  po.dataDir = DataDir();
  po.base = base_.get();
  po.loadRegister = opts_.build.runMode == 0;
  po.node = static_cast<int32_t>(config_.node);
  po.nodes = static_cast<int32_t>(config_.nodes);
  po.tableGroups = &modules_->TableGroups();
  po.logs = logs_;
  po.groupCount = static_cast<int>(modules_->AccessGroups().size());
  po.loadState = [dir = po.dataDir](int64_t id) { return services::states::States::Load(dir, id); };
  po.noteSeen = [](services::states::States& st, int64_t seconds) { st.SetInt64("last", seconds); };
  AVTO_ASSIGN_OR_RETURN(pool_, pool::Pool::Init(std::move(po)));

  // The object-store copier; it stays idle until it is set up.
  services::cloud::Options co;
  co.client = {config_.s3command, config_.s3endpoint, config_.s3region, config_.s3key,
               config_.s3secret};
  co.logs = logs_;
  if (opts_.build.runMode == 0)
    co.registerName = services::cloud::RegisterName(static_cast<int32_t>(config_.node));
  cloud_ = std::make_unique<services::cloud::Cloud>(*pool_, std::move(co));

  // Workspaces without requests close after "idleclose" minutes, and at most "maxopen" stay
  // open; a copy to the object store that is due opens a closed one for itself.
  pool_->SetLimits(std::chrono::minutes(config_.idleCloseMinutes),
                   static_cast<size_t>(config_.maxOpen));
  minutely_ = std::make_unique<base::timer::Timer>(std::chrono::minutes(1));
  minutely_->AddTask(std::make_shared<IdleCloseAction>(*pool_));

  // 11. Module descriptions merged into the core ones.
  AVTO_TRY(modules::BaseData(*modules_, *base_));
  AVTO_TRY(modules::GuiData(*modules_, *base_, *gui_));

  // 12. Modes 1 and 2: the first account is still to be made while workspace 0 has no user
  // (also when config.yaml was already there, or the data directory was removed).
  if (opts_.build.runMode != 0 && pool_->CountUsers(0) == 0) firstStart_ = true;

  // 14. The merged web file tree and its templates.
  AVTO_ASSIGN_OR_RETURN(http::WebTree tree, http::WebTree::EmbedDir());
  web_ = std::make_unique<http::WebTree>(std::move(tree));
  std::map<std::string, std::string> files;
  for (const std::string& path : web_->List("templates")) {
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".html") == 0) {
      files[path.substr(path.rfind('/') + 1)] = std::string(*web_->Get(path));
    }
  }
  if (files.empty()) return Error("open templates: file does not exist");
  AVTO_ASSIGN_OR_RETURN(http::Templates parsed,
                        http::Templates::Parse(files, [texts = texts_.get()](std::string_view key) {
                          return texts->Text(key);
                        }));
  templates_ = std::make_unique<http::Templates>(std::move(parsed));

  // 16. The HTTP server: routes, module initialisation, listening.
  tokens_ = std::make_unique<http::Tokens>(config_.jwt);
  ctx_ = std::make_unique<http::Context>();
  ctx_->build = &opts_.build;
  ctx_->config = &config_;
  ctx_->texts = texts_.get();
  ctx_->logs = logs_.get();
  ctx_->pool = pool_.get();
  ctx_->tokens = tokens_.get();
  ctx_->templates = templates_.get();
  ctx_->web = web_.get();
  ctx_->firstStart = &firstStart_;
  ctx_->gui = gui_.get();
  ctx_->tasks = tasks_.get();
  ctx_->tmpfiles = tmpfiles_.get();
  ctx_->cloud = cloud_.get();
  ctx_->stop = [this] { Stop(); };
  ctx_->exitProcess = [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  };
  int mode = opts_.build.runMode;
  ctx_->appModules = [this, mode](const pool::User& user) {
    return http::AppModules(*modules_, user, mode);
  };
  http::Server::Hooks hooks;
  hooks.registerApi = [this](http::Router& r) {
    api::Routes(r);
    if (opts_.extraRoutes) opts_.extraRoutes(r);
  };
  hooks.initModules = [this](http::Router& r) { return modules_->InitAll(&r); };
  hooks.closeModules = [this] { modules_->CloseAll(); };
  server_ = std::make_unique<http::Server>(*ctx_, std::move(hooks));
  AVTO_TRY(server_->Start());

  // 17. Copies to the object store, as workspace 0 has them set up (modes 1 and 2). The
  // client may take long to answer, so the start does not wait for it.
  if (opts_.build.runMode != 0 && !firstStart_.load()) {
    cloud_->Background([this] {
      auto user = pool_->Get(0, 1);
      if (!user.ok() || !*user) return;
      engine::DB& db = (*user)->db->Db();
      const std::string bucket = db.Setting("cloud-backet");
      if (bucket.empty()) return;
      Status st =
          cloud_->Init(bucket, db.SettingInt("cloud-period"), db.SettingInt("cloud-status") > 0);
      if (!st) logs_->Print("cloud:", st.error());
    });
  }
  // Mode 0: the operator's copies of every workspace of this node, set in config.yaml; a
  // store that cannot be listed at start is tried again every ten minutes.
  if (opts_.build.runMode == 0 && !config_.s3bucket.empty()) {
    cloud_->InitLater(config_.s3bucket, config_.s3period, true, std::chrono::minutes(10));
  }
  return Ok();
}

void App::Serve() {
  if (server_) {
    server_->Wait();
  }
  if (minutely_) minutely_->Stop();
  if (hourly_) hourly_->Stop();
}

void App::Stop() {
  if (server_) server_->Stop();
}

void App::Close() {
  if (!logsOpen_) return;
  logsOpen_ = false;
  logs_->Close();
}

Result<fs::path> ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("executable path: " + ec.message());
  return exe.parent_path();
}

int Main(const base::BuildInfo& build) {
  // SIGINT and SIGTERM are handed to one thread through a pipe. A handler rather than a
  // blocked mask: libraries (GLib, WebKit) may start threads of their own before this runs,
  // and a signal delivered to one of those would otherwise end the process at once.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
  gSignalPipe = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A client that goes away mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);

  const Result<uint64_t> files = sys::RaiseOpenFiles();
  App app(Options{build, {}, true, {}});
  if (Status st = app.Start(); !st) app.Logs().Fatal(app.Texts().Render(st.error()));
  // Every open workspace holds a few files: the whole allowance (raised before the start),
  // written down once.
  if (files) {
    app.Logs().Print("Open files limit:", *files);
  } else {
    app.Logs().Print("Open files limit:", files.error());
  }

  // The desktop mode shows its window when there is a display to show it on; without one it
  // serves all the same, until a signal ends it.
  const bool window = build.runMode == 2 && OpenDisplay();
  const std::string origin = "http://localhost:" + std::to_string(app.Port());
  if (build.runMode == 2 && !window) {
    app.Logs().Print("No display: serving without a window at", origin + "/");
  }

  std::thread signals([&app, in = fds[0], window] {
    char sig = 0;
    while (::read(in, &sig, 1) < 0 && errno == EINTR) {
    }
    app.Stop();
    if (window) QuitWindow();
  });
  signals.detach();

  if (window) {
    std::thread serving([&app] { app.Serve(); });
    WindowOptions w;
    w.title = app.Texts().Text("apptitle");
    w.url = origin + "/";
    w.origin = origin;
    w.openOutside = [](const std::string& target) { sys::Open(target); };
    w.loaded = [&app] { app.Logs().Print("Window shows", app.Texts().Text("apptitle")); };
    RunWindow(w);
    // The window was closed: the stop request of the desktop application.
    app.Stop();
    serving.join();
  } else {
    app.Serve();
  }
  app.Close();
  // Requests cut off by the shutdown may still be running: end without tearing down
  // the objects under them.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace avto::app
