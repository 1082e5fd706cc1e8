// Runs the real executable, copied alone into a fresh folder, and checks what a start leaves
// behind, how it stops, and how it refuses a bad config.yaml.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/window.h"
#include "engine/sql.h"
#include "pool/pool.h"
#include "services/states.h"
#include "sys/sys.h"
#include "testutil.h"

extern char** environ;

namespace avto {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

constexpr auto kTimeout = std::chrono::seconds(60);

// The port a first start writes for the run mode of this build.
int DefaultPort() {
  switch (AVTO_TEST_RUN_MODE) {
    case 0:
      return 4976;
    case 1:
      return 4996;
    default:
      return 4986;
  }
}

// A TCP port that nothing listens on right now.
bool PortIsFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Polls until the condition holds or the time is up; returns the last answer.
bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds timeout = kTimeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The process's environment without its displays, with DISPLAY set to `display` when given.
std::vector<std::string> Environment(const std::string& display) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) continue;
    out.emplace_back(entry);
  }
  if (!display.empty()) out.push_back("DISPLAY=" + display);
  return out;
}

// The executable copied alone into a fresh folder, started from another working directory.
class AppFolder {
 public:
  AppFolder() : exe_(dir_.path() / "avto") {
    fs::copy_file(AVTO_EXE_PATH, exe_);
    fs::permissions(exe_, static_cast<fs::perms>(0755));
  }
  ~AppFolder() { Kill(); }
  AppFolder(const AppFolder&) = delete;
  AppFolder& operator=(const AppFolder&) = delete;

  const fs::path& Dir() const { return dir_.path(); }
  std::string Console() const { return ReadFile(Dir() / "log" / "console.log"); }
  std::string Config() const { return ReadFile(Dir() / "config.yaml"); }
  // What the process wrote before its output went to console.log.
  std::string Output() const { return ReadFile(out_.path() / "stdout.txt"); }

  // The X display the process is started on; without one it gets none (the desktop mode then
  // serves without its window, whatever display the tests run on).
  std::string display;

  // Starts the executable; its standard streams go to a file outside the folder.
  void Start() {
    ASSERT_LT(pid_, 0) << "already running";
    const std::string exe = exe_.string();
    const std::string out = (out_.path() / "stdout.txt").string();
    // The environment is made before the fork: the child only calls what is safe there.
    std::vector<std::string> env = Environment(display);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
      int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, STDIN_FILENO);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::chdir("/") != 0) ::_exit(126);
      char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // The exit code once the process has ended, or nothing when it is still running at the
  // deadline (or ended through a signal: then -signal).
  std::optional<int> Wait(std::chrono::seconds timeout = kTimeout) {
    if (pid_ < 0) return std::nullopt;
    std::optional<int> code;
    WaitFor(
        [&] {
          int status = 0;
          pid_t r = ::waitpid(pid_, &status, WNOHANG);
          if (r != pid_) return false;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
          pid_ = -1;
          return true;
        },
        timeout);
    return code;
  }

  // Waits for "Start server" to appear `times` times in the console log.
  bool WaitServing(size_t times = 1) {
    return WaitFor([&] { return Count(Console(), "Start server") >= times || Exited(); }) &&
           Count(Console(), "Start server") >= times;
  }

  std::string Report() const {
    return "\n--- console.log ---\n" + Console() + "--- stdout ---\n" + Output();
  }

 private:
  bool Exited() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      exitedEarly_ = true;
      pid_ = -1;
    }
    return exitedEarly_;
  }

  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  TempDir dir_;
  TempDir out_;
  fs::path exe_;
  pid_t pid_ = -1;
  bool exitedEarly_ = false;
};

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A config.yaml for a folder: a free port so that a test never waits for a busy one.
std::string ConfigText(int port, const std::string& extra = "") {
  return "port: " + std::to_string(port) + "\nhost: localhost\nhostpath:\njwt: \"TESTSECRET12\"\n" +
         extra;
}

TEST(ProcessTest, FirstStartLaysOutTheFolderAndStopsOnSigterm) {
  if (!PortIsFree(DefaultPort())) {
    GTEST_SKIP() << "port " << DefaultPort() << " is taken by another program";
  }
  AppFolder app;
  ASSERT_EQ(Names(app.Dir()), std::set<std::string>{"avto"});

  app.Start();
  ASSERT_TRUE(app.WaitServing()) << app.Report();

  const std::string config = app.Config();
  EXPECT_TRUE(std::regex_match(
      config, std::regex("port: " + std::to_string(DefaultPort()) +
                         "\nhost: localhost\nhostpath:\njwt: \"[1-9A-KMNPR-Z]{12}\"\n"
                         "s3command: aws\ns3endpoint:\ns3region:\ns3key:\ns3secret:\n")))
      << config;
  EXPECT_EQ(fs::status(app.Dir() / "config.yaml").permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  for (const char* dir : {"log", "archive", "tmp", "user"}) {
    EXPECT_TRUE(fs::is_directory(app.Dir() / dir)) << dir;
  }
  for (const char* file : {"access.log", "error.log", "console.log"}) {
    EXPECT_TRUE(fs::is_regular_file(app.Dir() / "log" / file)) << file;
  }

  if (AVTO_TEST_RUN_MODE == 2) {
    // The desktop page of the first start creates workspace 0 with its owner.
    httplib::Client cli("127.0.0.1", DefaultPort());
    std::optional<httplib::Response> page;
    WaitFor([&] {
      auto r = cli.Get("/", {{"Host", "localhost:" + std::to_string(DefaultPort())}});
      if (r) page = *r;
      return page.has_value();
    });
    ASSERT_TRUE(page) << app.Report();
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("id=\"app\""), std::string::npos);
    auto db = engine::sql::Database::Open(app.Dir() / "user" / "app.db");
    ASSERT_TRUE(db);
    auto owner = (*db)->QueryRow("SELECT login, id_role FROM users WHERE id = 1");
    ASSERT_TRUE(owner) << owner.error().Text();
    EXPECT_EQ(engine::sql::AsText((*owner)[0]), "admin");
    EXPECT_EQ(engine::sql::AsInt((*owner)[1]), 1);
  }

  app.Signal(SIGTERM);
  EXPECT_EQ(app.Wait(), 0) << app.Report();
  const std::string console = app.Console();
  ASSERT_NE(console.find("Shutdown server"), std::string::npos) << app.Report();
  EXPECT_LT(console.find("Start server"), console.find("Shutdown server"));

  // A second start reads the file and leaves it as it was.
  app.Start();
  ASSERT_TRUE(app.WaitServing(2)) << app.Report();
  app.Signal(SIGTERM);
  EXPECT_EQ(app.Wait(), 0) << app.Report();
  EXPECT_EQ(Count(app.Console(), "Shutdown server"), 2u) << app.Report();
  EXPECT_EQ(app.Config(), config);
}

TEST(ProcessTest, ExistingConfigIsKeptAndInterruptStops) {
  AppFolder app;
  const std::string config =
      ConfigText(test::FreePort(), "tempdir: " + (app.Dir() / "temp").string() + "\n");
  WriteFile(app.Dir() / "config.yaml", config);

  app.Start();
  ASSERT_TRUE(app.WaitServing()) << app.Report();
  EXPECT_TRUE(fs::is_directory(app.Dir() / "temp"));
  EXPECT_FALSE(fs::exists(app.Dir() / "tmp"));
  EXPECT_TRUE(fs::is_directory(app.Dir() / "user"));

  app.Signal(SIGINT);
  EXPECT_EQ(app.Wait(), 0) << app.Report();
  EXPECT_NE(app.Console().find("Shutdown server"), std::string::npos) << app.Report();
  EXPECT_EQ(app.Config(), config);
}

TEST(ProcessTest, PortInUseEndsTheSecondCopy) {
  const int port = test::FreePort();
  const std::string host = "localhost:" + std::to_string(port);
  AppFolder first, second;
  WriteFile(first.Dir() / "config.yaml", ConfigText(port));
  WriteFile(second.Dir() / "config.yaml", ConfigText(port));
  first.Start();
  httplib::Client cli("127.0.0.1", port);
  ASSERT_TRUE(WaitFor([&] {
    return static_cast<bool>(cli.Get("/robots.txt", {{"Host", host}}));
  })) << first.Report();

  second.Start();
  EXPECT_EQ(second.Wait(std::chrono::seconds(30)), 1) << second.Report();
  EXPECT_NE(second.Console().find("address already in use"), std::string::npos) << second.Report();

  // Every request still reaches the first copy, on new connections each time.
  for (int i = 0; i < 20; ++i) {
    httplib::Client fresh("127.0.0.1", port);
    auto r = fresh.Get("/robots.txt", {{"Host", host}});
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0) << first.Report();
}

TEST(ProcessTest, BadConfigEndsTheStartWithCode1) {
  const std::string kStamp = R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d )";
  struct Case {
    const char* name;
    std::string yaml;
    const char* message;  // the logged line after the stamp; nullptr: any text
  };
  const int port = test::FreePort();
  const Case cases[] = {
      {"empty jwt", "port: " + std::to_string(port) + "\nhost: localhost\nhostpath:\njwt: \"\"\n",
       "Empty \"jwt\" key in config.yaml"},
      {"not yaml", "port: [" + std::to_string(port) + "\n: : :\n", nullptr},
      {"bad tempdir", ConfigText(port, "tempdir: /var/tmpfiles\n"),
       "The temporary dir must be \"tmp\" or \"temp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFolder app;
    WriteFile(app.Dir() / "config.yaml", c.yaml);
    app.Start();
    EXPECT_EQ(app.Wait(), 1) << app.Report();

    const std::string console = app.Console();
    const std::string line =
        c.message ? std::regex_replace(c.message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")
                  : std::string(".+");
    EXPECT_TRUE(std::regex_search(console, std::regex("(^|\n)" + kStamp + line + "\n")))
        << app.Report();
    EXPECT_EQ(console.find("Start server"), std::string::npos) << app.Report();
    EXPECT_EQ(app.Config(), c.yaml);
  }
}

// Workspace 0 with its owner, made by the application in-process the way the first desktop
// page makes it (the executable itself does so only at a first start, on the default port).
void MakeDesktopWorkspace(const fs::path& dir) {
  app::App a(app::Options{base::ProductBuild(2), dir, false, {}});
  Status st = a.Start();
  ASSERT_TRUE(st.ok()) << st.error().Text();
  std::thread serving([&] { a.Serve(); });
  Status created = a.Pool().Create(0, "admin", "");
  a.Stop();
  serving.join();
  a.Close();
  ASSERT_TRUE(created.ok()) << created.error().Text();
}

// The process killed outright while several clients save rows and one saves interface
// state: after a restart the database is intact, every save that was answered is there and
// every state file reads back with the last answered value.
TEST(ProcessTest, KilledDuringSavesLosesNothingAnswered) {
  if (AVTO_TEST_RUN_MODE != 2) GTEST_SKIP() << "needs the desktop build (no sign-in)";
  AppFolder app;
  const int port = test::FreePort();
  WriteFile(app.Dir() / "config.yaml", ConfigText(port));
  MakeDesktopWorkspace(app.Dir());  // logs the first "Start server"
  app.Start();
  ASSERT_TRUE(app.WaitServing(2)) << app.Report();

  const std::string host = "localhost:" + std::to_string(port);
  // "Start server" is logged just before the socket listens.
  auto answers = [&] {
    httplib::Client cli("127.0.0.1", port);
    return static_cast<bool>(cli.Get("/robots.txt", {{"Host", host}}));
  };
  ASSERT_TRUE(WaitFor(answers)) << app.Report();
  std::mutex mu;
  std::vector<std::string> saved;     // names of answered inserts
  std::map<std::string, int> states;  // key -> last answered value (growing per key)
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  std::string transport;  // the first failure to reach the process
  auto post = [&](httplib::Client& cli, const nlohmann::json& body, const char* path) {
    auto r = cli.Post(path, {{"Host", host}}, body.dump(), "application/json");
    if (!r) {
      // The process is gone.
      std::lock_guard l(mu);
      if (transport.empty()) transport = httplib::to_string(r.error());
      return false;
    }
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (r->status != 200 || j.is_discarded() || j.contains("error")) {
      ++errors;
      return false;
    }
    return true;
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", port);
      for (int i = 0; !stop; ++i) {
        const std::string name = "r" + std::to_string(c) + "-" + std::to_string(i);
        nlohmann::json body = {
            {"table", "reglament"}, {"id", "0"}, {"values", {{"name", name}, {"period", i}}}};
        if (!post(cli, body, "/api/dbupdate")) return;
        std::lock_guard l(mu);
        saved.push_back(name);
      }
    });
  }
  clients.emplace_back([&] {
    httplib::Client cli("127.0.0.1", port);
    for (int i = 0; !stop; ++i) {
      const std::string key = "crash/k" + std::to_string(i % 5);
      nlohmann::json body = {{"key", key}, {"type", "int64"}, {"value", i}};
      if (!post(cli, body, "/api/setstate")) return;
      std::lock_guard l(mu);
      states[key] = i;
    }
  });
  // Killed once a good number of saves went through.
  WaitFor([&] {
    std::lock_guard l(mu);
    return saved.size() >= 200 && states.size() >= 5;
  });
  app.Signal(SIGKILL);
  EXPECT_EQ(app.Wait(), -SIGKILL);
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(errors.load(), 0);
  ASSERT_GE(saved.size(), 200u) << transport << app.Report();
  ASSERT_EQ(states.size(), 5u);

  {
    auto db = engine::sql::Database::Open(app.Dir() / "user" / "app.db");
    ASSERT_TRUE(db.ok()) << db.error().Text();
    auto check = (*db)->Query("PRAGMA integrity_check");
    ASSERT_TRUE(check.ok()) << check.error().Text();
    ASSERT_EQ(check->rows.size(), 1u);
    EXPECT_EQ(engine::sql::AsText(check->rows[0][0]), "ok");
    auto rows = (*db)->Query("SELECT name FROM reglament");
    ASSERT_TRUE(rows.ok());
    std::set<std::string> present;
    for (const auto& r : rows->rows) present.insert(engine::sql::AsText(r[0]));
    size_t missing = 0;
    for (const auto& name : saved) missing += present.count(name) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0u) << "of " << saved.size() << " answered saves";
  }
  for (const auto& e : fs::directory_iterator(app.Dir() / "user")) {
    if (e.path().extension() != ".gob") continue;
    SCOPED_TRACE(e.path().string());
    const int32_t user = std::stoi(e.path().stem().string());
    auto loaded =
        services::states::States::Load(app.Dir() / "user", services::states::StateID(0, user));
    ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  }
  auto state = services::states::States::Load(app.Dir() / "user", services::states::StateID(0, 1));
  ASSERT_TRUE(state.ok()) << state.error().Text();
  // A write may have reached the file with its answer lost to the kill: then the file holds
  // a later value of the key.
  for (const auto& [key, value] : states) EXPECT_GE((*state)->GetInt64(key, -1), value) << key;

  // The restarted program works on what it left.
  app.Start();
  ASSERT_TRUE(app.WaitServing(3)) << app.Report();
  ASSERT_TRUE(WaitFor(answers)) << app.Report();
  httplib::Client cli("127.0.0.1", port);
  EXPECT_TRUE(post(cli, {{"table", "reglament"}, {"id", "0"}, {"values", {{"name", "after"}}}},
                   "/api/dbupdate"))
      << app.Report();
  app.Signal(SIGTERM);
  EXPECT_EQ(app.Wait(), 0) << app.Report();
}

// ---- the desktop window (mode 2 builds) ----

bool Installed(const char* program) {
  return sys::Process("sh", {"-c", std::string("command -v ") + program}).ok();
}

// A program started in the background, ended with SIGTERM when the object goes.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::string& display) {
    std::vector<std::string> env = Environment(display);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Whether the program is still running (its end is collected when it is over).
  bool Alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    ended_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  int Ended() const { return ended_; }

 private:
  pid_t pid_ = -1;
  int ended_ = 0;
};

// What a program printed on standard output with the display set ("" when it failed).
std::string OnDisplay(const std::string& display, const std::vector<std::string>& args) {
  std::string out;
  sys::ProcessIO io;
  io.output = &out;
  io.env = {"DISPLAY=" + display};
  std::vector<std::string> rest(args.begin() + 1, args.end());
  return sys::Process(args[0], rest, io).ok() ? out : std::string();
}

// An X server of its own (Xvfb) with a window manager (openbox), for the window tests.
class TestDisplay {
 public:
  // Fails the calling test (check HasFatalFailure) when the display does not come up.
  void Start() {
    // A display number of its own, free of other runs.
    int n = 0;
    for (n = 90 + static_cast<int>(::getpid() % 100); n < 400; ++n) {
      if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
          !fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        break;
      }
    }
    name = ":" + std::to_string(n);
    x_ = std::make_unique<Background>(
        std::vector<std::string>{"Xvfb", name, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
        "");
    // The socket appears before the server takes connections: wait for an answer.
    ASSERT_TRUE(WaitFor(
        [&] {
          return !OnDisplay(name, {"xwininfo", "-root"}).empty();
        },
        std::chrono::seconds(30)));
    wm_ = std::make_unique<Background>(std::vector<std::string>{"openbox"}, name);
    // openbox is up once wmctrl finds a window manager; one that ended at its start (it can,
    // when the machine is busy) is started again.
    int starts = 1;
    ASSERT_TRUE(WaitFor(
        [&] {
          if (!wm_->Alive()) {
            wm_ = std::make_unique<Background>(std::vector<std::string>{"openbox"}, name);
            ++starts;
          }
          return !OnDisplay(name, {"wmctrl", "-m"}).empty();
        },
        std::chrono::seconds(30)))
        << "openbox started " << starts << " times, last ended with " << wm_->Ended()
        << "; X server " << (x_->Alive() ? "runs" : "ended");
  }
  // "id desktop x y width height host title" per window.
  std::string Windows() const { return OnDisplay(name, {"wmctrl", "-l", "-G"}); }
  // Closes a window as its close button does (WM_DELETE_WINDOW).
  bool Close(const std::string& title) const {
    return !OnDisplay(name, {"sh", "-c", "wmctrl -c '" + title + "' && echo closed"}).empty();
  }

  std::string name;

 private:
  std::unique_ptr<Background> x_, wm_;
};

// Why the window tests cannot run here, or "" when they can.
std::string WindowTestsSkipped() {
  if (AVTO_TEST_RUN_MODE != 2) return "the window belongs to the desktop mode (mode 2)";
  if (!Installed("Xvfb")) return "Xvfb is not installed (scripts/setup.sh installs it)";
  return "";
}

// The window: its title and size, the page loaded in it, a second copy refused while it
// stays, and closing it as a user does ending the program.
TEST(WindowTest, WindowShowsThePageAndClosingItEndsTheProgram) {
  if (std::string why = WindowTestsSkipped(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(Installed("openbox") && Installed("wmctrl") && Installed("xwininfo"))
      << "openbox, wmctrl and xwininfo are needed beside Xvfb (scripts/setup.sh installs them)";
  TestDisplay screen;
  screen.Start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string& display = screen.name;
  const std::string title = "Контроль и учёт автотранспорта";
  auto windows = [&] { return screen.Windows(); };

  const int port = test::FreePort();
  AppFolder app, second;
  WriteFile(app.Dir() / "config.yaml", ConfigText(port));
  WriteFile(second.Dir() / "config.yaml", ConfigText(port));
  app.display = second.display = display;
  app.Start();
  ASSERT_TRUE(WaitFor([&] { return app.Console().find("Window shows") != std::string::npos; }))
      << app.Report();
  std::string listed = windows();
  const size_t line = listed.find(title);
  ASSERT_NE(line, std::string::npos) << listed;
  // "id desktop x y width height host title"
  std::istringstream fields(listed.substr(listed.rfind('\n', line) + 1));
  std::string id, desk;
  int x0 = 0, y0 = 0, width = 0, height = 0;
  fields >> id >> desk >> x0 >> y0 >> width >> height;
  EXPECT_EQ(width, 1100) << listed;
  EXPECT_EQ(height, 800) << listed;
  // The page was asked for by the window.
  // (access.log is written in batches, a moment after the request.)
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(app.Dir() / "log" / "access.log").find("|127.0.0.1|GET|/|") !=
           std::string::npos;
  })) << ReadFile(app.Dir() / "log" / "access.log");

  second.Start();
  EXPECT_EQ(second.Wait(std::chrono::seconds(30)), 1) << second.Report();
  EXPECT_NE(windows().find(title), std::string::npos);

  // Closing the window (WM_DELETE_WINDOW, as its close button does).
  const auto closing = std::chrono::steady_clock::now();
  ASSERT_TRUE(screen.Close(title));
  EXPECT_EQ(app.Wait(std::chrono::seconds(20)), 0) << app.Report();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - closing);
  std::printf("window closed to process end: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_NE(app.Console().find("Shutdown server"), std::string::npos) << app.Report();
}

// A file the page makes itself (an XLSX listing built in the page, a blob: address) cannot be
// handed to the desktop's browser: the window asks where to save it. The probe shows a page
// that starts such a download as soon as it loads.
TEST(WindowTest, FilesMadeByThePageAreSavedFromTheWindow) {
  if (std::string why = WindowTestsSkipped(); !why.empty()) GTEST_SKIP() << why;
  if (std::string(AVTO_WINDOW_PROBE).empty()) GTEST_SKIP() << "built without the window";
  TestDisplay screen;
  screen.Start();
  ASSERT_FALSE(HasFatalFailure());
  std::string out;
  std::thread probe([&] {
    sys::ProcessIO io;
    io.output = &out;
    io.env = {"DISPLAY=" + screen.name};
    (void)sys::Process(AVTO_WINDOW_PROBE, {}, io);
  });
  const bool asked =
      WaitFor([&] { return screen.Windows().find("Сохранить файл") != std::string::npos; },
              std::chrono::seconds(60));
  const std::string listed = screen.Windows();
  // Cancel the dialog, then close the probe's window.
  screen.Close("Сохранить файл");
  WaitFor([&] { return screen.Windows().find("Сохранить файл") == std::string::npos; },
          std::chrono::seconds(20));
  screen.Close("probe");
  probe.join();
  EXPECT_TRUE(asked) << listed;
  EXPECT_EQ(out.find("outside"), std::string::npos) << out;
  EXPECT_NE(out.find("loaded"), std::string::npos) << out;
}

// Addresses the window keeps, and those it hands to the desktop's browser.
TEST(WindowTest, OnlyTheLocalServerOpensInsideTheWindow) {
  const std::string origin = "http://localhost:4986";
  const struct {
    const char* url;
    bool inside;
  } cases[] = {
      {"http://localhost:4986", true},
      {"http://localhost:4986/", true},
      {"http://localhost:4986/?module=avto", true},
      {"http://localhost:4986#top", true},
      {"http://localhost:49860/", false},
      {"http://localhost:4986.example.com/", false},
      {"https://localhost:4986/", false},
      {"http://example.com/", false},
      {"http://localhost:4986@example.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::SameOrigin(c.url, origin), c.inside) << c.url;
}

// Without a display the desktop mode says so once and serves until a signal ends it; any
// mode raises its limit of open files at the start.
TEST(WindowTest, NoDisplayServesWithoutAWindow) {
  if (AVTO_TEST_RUN_MODE != 2) GTEST_SKIP() << "the window belongs to the desktop mode (mode 2)";
  const int port = test::FreePort();
  AppFolder app;
  WriteFile(app.Dir() / "config.yaml", ConfigText(port));
  // Started with a small soft limit of open files, which it raises.
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  struct rlimit low = lim;
  low.rlim_cur = std::min<rlim_t>(lim.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  app.Start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_TRUE(app.WaitServing()) << app.Report();
  ASSERT_TRUE(WaitFor([&] { return Count(app.Console(), "No display") == 1; })) << app.Report();
  httplib::Client cli("127.0.0.1", port);
  auto r = cli.Get("/robots.txt", {{"Host", "localhost:" + std::to_string(port)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  app.Signal(SIGINT);
  EXPECT_EQ(app.Wait(), 0) << app.Report();
  EXPECT_EQ(Count(app.Console(), "No display"), 1u) << app.Report();
  // The soft limit of open files was raised to the hard one, and said once.
  EXPECT_EQ(Count(app.Console(), "Open files limit: " + std::to_string(lim.rlim_max) + "\n"), 1u)
      << app.Report();
}

}  // namespace
}  // namespace avto
