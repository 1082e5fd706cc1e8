// Copies of workspaces in an object store, against the real AWS command-line client and a
// local S3-compatible server (s3rver) on the loopback interface.
#include "services/cloud.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/log.h"
#include "desk_server.h"
#include "engine/fileutil.h"
#include "service_server.h"
#include "sys/sys.h"
#include "testutil.h"

extern char** environ;

namespace avto {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using services::cloud::Cloud;

// The keys the test server accepts; they must reach the client only through its environment.
constexpr const char* kKey = "S3RVER";

// The AWS client of the system (Debian's awscli), or "" when it is not installed.
std::string AwsClient() {
  for (const char* p : {"/usr/bin/aws", "/usr/local/bin/aws"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// An s3rver process serving the bucket "bk" from a folder of its own.
class S3Server {
 public:
  S3Server() {
    if (!fs::exists(AVTO_S3RVER) || AwsClient().empty()) return;
    port_ = test::FreePort();
    fs::create_directories(dir_.path() / "data");
    const std::string data = (dir_.path() / "data").string();
    const std::string port = std::to_string(port_);
    std::vector<std::string> args = {AVTO_S3RVER, "-d",      data, "-a",
                                     "127.0.0.1", "-p",      port, "--configure-bucket",
                                     "bk",        "--silent"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 300 && pid_ > 0 && !Listening(port_); ++i)
      std::this_thread::sleep_for(50ms);
  }
  ~S3Server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool Up() const { return pid_ > 0 && Listening(port_); }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The objects of the bucket: name -> size.
  std::map<std::string, int64_t> Objects() {
    std::string out;
    sys::ProcessIO io;
    io.output = &out;
    io.env = Env();
    Status st = sys::Process(
        AwsClient(), {"s3", "--endpoint-url=" + Endpoint(), "ls", "--recursive", "s3://bk"}, io);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Text());
    std::map<std::string, int64_t> objects;
    std::istringstream lines(out);
    std::string day, time, name;
    int64_t size = 0;
    while (lines >> day >> time >> size >> name) objects[name] = size;
    return objects;
  }
  // The content of an object.
  std::string Object(const std::string& name) {
    test::TempDir t;
    sys::ProcessIO io;
    io.env = Env();
    Status st = sys::Process(
        AwsClient(),
        {"s3", "--endpoint-url=" + Endpoint(), "cp", "s3://bk/" + name, (t.path() / "o").string()},
        io);
    return st.ok() ? test::ReadFile(t.path() / "o") : "<missing>";
  }
  static std::vector<std::string> Env() {
    return {std::string("AWS_ACCESS_KEY_ID=") + kKey, std::string("AWS_SECRET_ACCESS_KEY=") + kKey,
            "AWS_DEFAULT_REGION=us-east-1", "AWS_EC2_METADATA_DISABLED=true"};
  }

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A client that notes its arguments (never its environment) before running the real one, and
// refuses every copy while the file "fail-cp" is in its folder.
std::string WrapClient(const fs::path& dir) {
  const fs::path script = dir / "aws-wrap.sh";
  test::WriteFile(script, "#!/bin/sh\necho \"$@\" >> '" + (dir / "args.log").string() +
                              "'\nif [ -e '" + (dir / "fail-cp").string() +
                              "' ] && [ \"$3\" = cp ]; then echo 'upload refused' >&2; exit 1; fi\n"
                              "exec " +
                              AwsClient() + " \"$@\"\n");
  ::chmod(script.c_str(), 0755);
  return script.string();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The argument lines of the client of WrapClient(dir), one per run.
std::vector<std::string> Calls(const fs::path& dir) {
  return Lines(test::ReadFile(dir / "args.log"));
}

// Waits for the next second of the clock: the records keep modification times to the second,
// so a change must fall in a later second than the copy it follows to count as one.
void NextSecond() {
  const auto now = SysClock::to_time_t(SystemNow());
  while (SysClock::to_time_t(SystemNow()) == now) std::this_thread::sleep_for(20ms);
}

void SetTime(const fs::path& file, TimePoint t) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = SysClock::to_time_t(t);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

TEST(CloudRecords, ParseAndNameObjects) {
  const struct {
    std::string text;
    std::map<std::string, std::string> records;
  } cases[] = {
      {"", {}},
      {"250101120000,app.db\n", {{"app.db", "250101120000"}}},
      {" 250101120000 , storage/a,b.bin \r\nno comma here\n",
       {{"storage/a,b.bin", "250101120000"}}},
      {"250101120000,x\n250102120000,x", {{"x", "250102120000"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(services::cloud::ParseRecords(c.text), c.records) << c.text;

  EXPECT_EQ(services::cloud::ObjectName("bk", 0, "hot", "app.db"), "s3://bk/hot/app.db");
  EXPECT_EQ(services::cloud::ObjectName("bk", 7, "cold", "storage\\1\\a.bin"),
            "s3://bk/7/cold/storage/1/a.bin");

  test::TempDir dir;
  EXPECT_EQ(Cloud::LastTime(dir.path()), "");
  auto none = services::cloud::LoadRecords(dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(services::cloud::SaveRecords(dir.path(), {{"a", "250101120000"}}).ok());
  EXPECT_EQ(test::ReadFile(dir.path() / "cloud.txt"), "250101120000,a\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "cloud.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Cloud::LastTime(dir.path()).size(), std::string("01.01.2025 12:00:00").size());
}

class CloudDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(AVTO_S3RVER)) GTEST_SKIP() << "the test S3 server is not installed (npm)";
    if (AwsClient().empty()) GTEST_SKIP() << "the AWS client is not installed (apt awscli)";
    s3_ = std::make_unique<S3Server>();
    ASSERT_TRUE(s3_->Up()) << "s3rver did not start";
    ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    server_ = std::make_unique<test::DeskServer>(
        "s3command: " + WrapClient(tools_.path()) + "\ns3endpoint: " + s3_->Endpoint() +
        "\ns3region: us-east-1\ns3key: " + kKey + "\ns3secret: " + kKey + "\n");
  }

  test::DeskServer& S() { return *server_; }
  fs::path Ws() { return S().Dir() / "user"; }
  std::vector<std::string> Calls() { return Lines(test::ReadFile(tools_.path() / "args.log")); }
  std::shared_ptr<pool::PoolDB> Db() {
    auto db = S().App().Pool().Open(0);
    EXPECT_TRUE(db.ok());
    return db.ok() ? *db : nullptr;
  }
  // Runs one pass at once, as if the workspace had just been used.
  void Pass() {
    auto db = Db();
    db->Touch(SystemNow() + 1s);
    S().App().Cloud().CloudPool(*db);
  }
  std::string AddCar(const std::string& sign) {
    json r =
        S().Post("/api/dbupdate", {{"table", "cars"}, {"id", ""}, {"values", {{"regsign", sign}}}});
    EXPECT_EQ(r.value("error", ""), "") << r.dump();
    return r.value("id", "");
  }
  std::set<std::string> Cars() {
    std::set<std::string> out;
    auto rows = S().Db().Sql().Query("SELECT regsign FROM cars");
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (const auto& r : rows->rows) out.insert(engine::sql::AsText(r[0]));
    }
    return out;
  }

  test::TempDir tools_;
  std::unique_ptr<S3Server> s3_;
  std::unique_ptr<test::DeskServer> server_;
};

// Set-up, passes, the cold copy of an earlier day, and a restore of a damaged workspace.
TEST_F(CloudDesk, CopiesAndRestoresTheWorkspace) {
  // A bucket that the store does not have: refused, nothing stored.
  json wrong = S().Post("/admin/backupset", {{"auto", false}, {"backet", "nope"}, {"period", 3}});
  EXPECT_EQ(wrong.value("error", ""), test::Texts().Text("wrongaws"));
  EXPECT_EQ(S().Db().Setting("cloud-backet"), "");
  EXPECT_FALSE(S().App().Cloud().Enabled());
  // Nothing copied yet: nothing to restore.
  EXPECT_EQ(S().Post("/admin/restore", json::object()).value("error", ""),
            test::Texts().Text("enocloud"));

  json set = S().Post("/admin/backupset", {{"auto", false}, {"backet", "bk"}, {"period", 0}});
  EXPECT_EQ(set, json::object());
  EXPECT_EQ(S().Db().Setting("cloud-backet"), "bk");
  EXPECT_EQ(S().Db().Setting("cloud-period"), "1");
  EXPECT_EQ(S().Db().Setting("cloud-status"), "0");
  json report = S().Post("/admin/backup", json::object());
  EXPECT_EQ(report, (json{{"status", false},
                          {"mode", 2},
                          {"enable", true},
                          {"time", ""},
                          {"period", 1},
                          {"backet", "bk"}}));

  // The first pass, started through the endpoint, copies every file of the workspace.
  AddCar("А001АА");
  fs::create_directories(Ws() / "notes");
  test::WriteFile(Ws() / "notes" / "extra.txt", "first");
  const TimePoint before = S().App().Cloud().LastPass(0);
  EXPECT_EQ(S().Post("/admin/backupstart", json::object()), json::object());
  for (int i = 0; i < 600 && S().App().Cloud().LastPass(0) == before; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(S().App().Cloud().LastPass(0), before) << "the pass did not end";
  std::set<std::string> local;
  for (auto it = fs::recursive_directory_iterator(Ws()); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), Ws()).string();
    if (it->is_regular_file() && rel != "cloud.txt" && rel != "app.db-wal" && rel != "app.db-shm") {
      local.insert("hot/" + rel);
    }
  }
  auto objects = s3_->Objects();
  std::set<std::string> hot;
  for (const auto& [name, size] : objects) hot.insert(name);
  EXPECT_EQ(hot, local);
  EXPECT_EQ(objects.count("hot/app.db"), 1u);
  auto records = services::cloud::LoadRecords(Ws());
  ASSERT_TRUE(records.ok());
  EXPECT_EQ(records->size(), local.size());
  EXPECT_NE(S().Post("/admin/backup", json::object()).value("time", ""), "");

  // Nothing used since: the next pass does nothing at all.
  const size_t calls = Calls().size();
  S().App().Cloud().CloudPool(*Db());
  EXPECT_EQ(Calls().size(), calls);

  // A file changed on a later day: the earlier day's object goes to "cold" first.
  test::WriteFile(Ws() / "notes" / "extra.txt", "second");
  SetTime(Ws() / "notes" / "extra.txt", SystemNow() + 48h);
  Pass();
  auto after = Calls();
  ASSERT_GE(after.size(), calls + 2);
  EXPECT_NE(after[calls].find("cp s3://bk/hot/notes/extra.txt s3://bk/cold/notes/extra.txt"),
            std::string::npos)
      << after[calls];
  EXPECT_EQ(s3_->Object("cold/notes/extra.txt"), "first");
  EXPECT_EQ(s3_->Object("hot/notes/extra.txt"), "second");

  // Rows written just before a pass are in the copy.
  NextSecond();
  AddCar("В002ВВ");
  Pass();
  // The workspace is damaged afterwards: a row that was never copied, a file lost.
  NextSecond();
  AddCar("С003СС");
  fs::remove(Ws() / "notes" / "extra.txt");
  json started = S().Post("/admin/restore", json::object());
  const int64_t task = started.value("taskid", int64_t{0});
  ASSERT_GT(task, 0) << started.dump();
  json state;
  for (int i = 0; i < 600; ++i) {
    state = S().Post("/api/task", {{"taskid", task}, {"ws", 0}});
    if (state.value("status", 0) != 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(state.value("status", 0), 2) << state.dump();
  EXPECT_EQ(state.value("progressall", 0), static_cast<int64_t>(records->size()));
  EXPECT_EQ(state.value("progress", 0), state.value("progressall", -1));
  EXPECT_EQ(Cars(), (std::set<std::string>{"А001АА", "В002ВВ"}))
      << test::ReadFile(tools_.path() / "args.log") << test::ReadFile(Ws() / "cloud.txt")
      << test::ReadFile(S().Dir() / "log" / "console.log");
  EXPECT_EQ(test::ReadFile(Ws() / "notes" / "extra.txt"), "second");
  EXPECT_EQ(S().Post("/api/dbtable", {{"table", "cars"}}).value("error", ""), "");

  // A restore that fails part of the way (the client refuses the download) fails its task
  // with the client's error and leaves the workspace as it was.
  NextSecond();
  AddCar("Е004ЕЕ");
  test::WriteFile(tools_.path() / "fail-cp", "");
  const int64_t failing = S().Post("/admin/restore", json::object()).value("taskid", int64_t{0});
  ASSERT_GT(failing, 0);
  for (int i = 0; i < 600; ++i) {
    state = S().Post("/api/task", {{"taskid", failing}, {"ws", 0}});
    if (state.value("status", 0) != 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(state.value("status", 0), 1) << state.dump();
  EXPECT_EQ(state.value("text", ""), "upload refused");
  EXPECT_EQ(Cars(), (std::set<std::string>{"А001АА", "В002ВВ", "Е004ЕЕ"}));
  EXPECT_FALSE(Db()->IsBlocked());
  fs::remove(tools_.path() / "fail-cp");

  // The keys went only through the environment: neither on a command line nor in the logs.
  for (const std::string& call : Calls()) EXPECT_EQ(call.find(kKey), std::string::npos) << call;
  EXPECT_EQ(test::ReadFile(S().Dir() / "log" / "console.log").find(kKey), std::string::npos);
}

// A stand-in for the client: it writes down its arguments, and for a download
// ("cp s3://OBJECT LOCAL") writes a small file at LOCAL naming the object; every run succeeds.
std::string StandInClient(const fs::path& dir) {
  const fs::path script = dir / "s3-stand-in.sh";
  test::WriteFile(script,
                  "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir / "args.log").string() +
                      "'\nshift\ncase \"$1\" in --endpoint-url=*) shift ;; esac\n"
                      "if [ \"$1\" = cp ] && [ \"${2#s3://}\" != \"$2\" ] && "
                      "[ \"${3#s3://}\" = \"$3\" ]; then printf 'object %s' \"$2\" > \"$3\"; fi\n");
  ::chmod(script.c_str(), 0755);
  return script.string();
}

// cloud.txt comes back with an imported archive: a restore uses only the records that name a
// file of the workspace, skips and logs the others, and downloads nothing anywhere else; the
// next pass drops them from the record file.
TEST(CloudRecords, RestoreWritesOnlyInsideTheWorkspace) {
  using namespace std::string_literals;
  test::TempDir tools;
  test::DeskServer s("s3command: " + StandInClient(tools.path()) + "\n");
  ASSERT_EQ(s.Post("/admin/backupset", {{"auto", false}, {"backet", "bk"}, {"period", 1}}),
            json::object());
  const fs::path app = s.Dir();
  const fs::path ws = app / "user";
  const fs::path away = tools.path() / "away";
  fs::create_directories(away);
  test::WriteFile(app / "victim.txt", "mine");
  test::WriteFile(away / "target.txt", "kept");
  fs::create_directories(ws / "notes");
  fs::create_directory_symlink(away, ws / "linked");
  fs::create_symlink(away / "target.txt", ws / "notes" / "alias.txt");
  // A file whose name a restore refuses is not copied by a pass either.
  test::WriteFile(ws / "odd\\..\\name.txt", "odd");
  const std::string config = test::ReadFile(app / "config.yaml");

  const std::vector<std::string> good = {"b.txt", "deep/new/c.txt", "notes/a.txt"};
  const std::vector<std::string> hostile = {
      "../victim.txt",
      "storage/../../config.yaml",
      (away / "abs.txt").string(),
      "..\\victim.txt",
      "notes//b.txt",
      "./b.txt",
      "notes/./b.txt",
      "b.txt\0/../victim.txt"s,
      "linked/x.txt",     // through a link to a folder outside
      "notes/alias.txt",  // a link to a file outside
      "notes",            // a folder
      "cloud.txt",        // never copied
      "app.db-wal",
      "../other/hot/app.db",
  };
  std::string records;
  for (const auto& names : {good, hostile}) {
    for (const std::string& name : names) records += "250101120000," + name + "\n";
  }
  test::WriteFile(ws / "cloud.txt", records);

  const int64_t task = s.Post("/admin/restore", json::object()).value("taskid", int64_t{0});
  ASSERT_GT(task, 0);
  json state;
  for (int i = 0; i < 600; ++i) {
    state = s.Post("/api/task", {{"taskid", task}, {"ws", 0}});
    if (state.value("status", 0) != 0) break;
    std::this_thread::sleep_for(100ms);
  }
  const std::string console = test::ReadFile(app / "log" / "console.log");
  ASSERT_EQ(state.value("status", 0), 2) << state.dump() << console;
  EXPECT_EQ(state.value("progressall", 0), static_cast<int64_t>(good.size() + hostile.size()));

  // Nothing outside the workspace was written, no link followed.
  EXPECT_EQ(test::ReadFile(app / "victim.txt"), "mine");
  EXPECT_EQ(test::ReadFile(app / "config.yaml"), config);
  EXPECT_EQ(test::ReadFile(away / "target.txt"), "kept");
  std::set<std::string> awayFiles;
  for (const auto& e : fs::recursive_directory_iterator(away)) {
    awayFiles.insert(e.path().lexically_relative(away).string());
  }
  EXPECT_EQ(awayFiles, std::set<std::string>{"target.txt"});
  EXPECT_TRUE(fs::is_symlink(ws / "notes" / "alias.txt"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(ws / "notes")));
  EXPECT_FALSE(fs::exists(app / "other"));
  for (const auto& e : fs::directory_iterator(app)) {
    EXPECT_NE(e.path().filename().string().rfind(".user-", 0), 0u) << e.path();
  }

  // The good records came back; the client was asked for them alone, each into the folder
  // beside the workspace.
  std::set<std::string> objects;
  for (const std::string& call : Calls(tools.path())) {
    std::istringstream words(call);
    std::string s3, op, from, to;
    words >> s3 >> op >> from >> to;
    if (op != "cp") continue;
    objects.insert(from);
    const std::string rel = from.substr(std::string("s3://bk/hot/").size());
    const std::string staged = (app / ".user-restore-").string();
    EXPECT_EQ(to.rfind(staged, 0), 0u) << call;
    const size_t cut = to.find('/', staged.size());
    EXPECT_EQ(cut == std::string::npos ? "" : to.substr(cut + 1), rel) << call;
  }
  std::set<std::string> wanted;
  for (const std::string& name : good) {
    wanted.insert("s3://bk/hot/" + name);
    EXPECT_EQ(test::ReadFile(ws / name), "object s3://bk/hot/" + name) << name;
  }
  EXPECT_EQ(objects, wanted);

  // Each hostile record was reported once.
  size_t reported = 0;
  for (size_t at = console.find("restore ws=0 record skipped"); at != std::string::npos;
       at = console.find("restore ws=0 record skipped", at + 1)) {
    ++reported;
  }
  EXPECT_EQ(reported, hostile.size()) << console;
  EXPECT_NE(console.find("\"../victim.txt\" has an empty"), std::string::npos) << console;
  EXPECT_NE(console.find("\"linked/x.txt\" passes a symbolic link"), std::string::npos) << console;

  // A pass copies the workspace's files (not the oddly named one) and writes the record file
  // again without the names a pass never records; what a restore refuses for a link stays
  // refused there.
  auto db = s.App().Pool().Open(0);
  ASSERT_TRUE(db.ok());
  (*db)->Touch(SystemNow() + 1s);
  s.App().Cloud().CloudPool(**db);
  for (const std::string& call : Calls(tools.path())) {
    EXPECT_EQ(call.find("odd"), std::string::npos) << call;
  }
  auto kept = services::cloud::LoadRecords(ws);
  ASSERT_TRUE(kept.ok());
  for (const std::string& name : hostile) {
    const bool plain =
        engine::file::PlainName(name).ok() && name != "cloud.txt" && name != "app.db-wal";
    EXPECT_EQ(kept->count(name), plain ? 1u : 0u) << name;
  }
  EXPECT_NE(test::ReadFile(app / "log" / "console.log").find("file skipped: name \"odd"),
            std::string::npos);
}

// Automatic copying set up in the workspace comes back at the next start.
TEST_F(CloudDesk, StartUpSetsTheCopierUpFromTheWorkspace) {
  ASSERT_EQ(S().Post("/admin/backupset", {{"auto", true}, {"backet", "bk"}, {"period", 5}}),
            json::object());
  EXPECT_TRUE(S().App().Cloud().IsActive());
  EXPECT_EQ(S().Post("/admin/backupstatus", {{"status", false}}), json::object());
  EXPECT_FALSE(S().App().Cloud().IsActive());
  EXPECT_EQ(S().Db().Setting("cloud-status"), "0");
  ASSERT_TRUE(S().Db().SetSetting("cloud-status", "1").ok());

  S().Restart();
  for (int i = 0; i < 300 && !S().App().Cloud().Enabled(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(S().App().Cloud().Enabled());
  EXPECT_TRUE(S().App().Cloud().IsActive());
  EXPECT_EQ(S().App().Cloud().Period(), 5);
  EXPECT_EQ(S().App().Cloud().Bucket(), "bk");
}

// A client that fails: its error text is logged once, the pass ends, the workspace is free
// again and nothing is recorded as copied.
TEST_F(CloudDesk, FailingClientIsLoggedAndLeavesTheWorkspaceUsable) {
  ASSERT_EQ(S().Post("/admin/backupset", {{"auto", false}, {"backet", "bk"}, {"period", 1}}),
            json::object());
  test::WriteFile(tools_.path() / "fail-cp", "");
  Pass();
  const std::string console = test::ReadFile(S().Dir() / "log" / "console.log");
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = console.find(what); at != std::string::npos; at = console.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("AWSExec error upload refused"), 1u) << console;
  EXPECT_EQ(count("CloudPools ws=0 upload refused"), 1u) << console;
  EXPECT_FALSE(Db()->IsBlocked());
  EXPECT_FALSE(fs::exists(Ws() / "cloud.txt"));
  EXPECT_EQ(S().Post("/api/dbtable", {{"table", "cars"}}).value("error", ""), "");
  EXPECT_EQ(S().Post("/admin/restore", json::object()).value("error", ""),
            test::Texts().Text("enocloud"));
}

// Automatic copying: an extra pass soon after switching on, then one every period; a
// workspace not used since its last pass, or blocked, is left alone; switching off stops it.
TEST_F(CloudDesk, AutomaticPassesFollowTheSwitch) {
  services::cloud::Options o;
  o.client = {WrapClient(tools_.path()), s3_->Endpoint(), "us-east-1", kKey, kKey};
  o.logs = std::make_shared<base::log::Logs>();
  o.hour = 1500ms;
  o.firstPass = 200ms;
  Cloud cloud(S().App().Pool(), o);
  auto waitPass = [&](TimePoint after) {
    for (int i = 0; i < 300 && cloud.LastPass(0) <= after; ++i) std::this_thread::sleep_for(50ms);
    return cloud.LastPass(0) > after;
  };
  ASSERT_TRUE(cloud.Init("bk", 0, true).ok());
  EXPECT_EQ(cloud.Period(), 1);
  // The extra pass, long before the first tick.
  ASSERT_TRUE(waitPass(TimePoint{}));
  const TimePoint first = cloud.LastPass(0);
  EXPECT_TRUE(fs::exists(Ws() / "cloud.txt"));

  // Not used since: the ticks pass it by.
  std::this_thread::sleep_for(1800ms);
  EXPECT_EQ(cloud.LastPass(0), first);
  // Used, but blocked by other work: passed by too.
  {
    auto db = Db();
    pool::Blocked blocked(*db);
    db->Touch(SystemNow() + 1s);
    const size_t calls = Calls().size();
    cloud.CloudPool(*db);
    EXPECT_EQ(Calls().size(), calls);
    EXPECT_EQ(cloud.LastPass(0), first);
  }
  // Used and free: the next tick copies it.
  EXPECT_TRUE(waitPass(first));

  cloud.Active(false);
  const TimePoint last = cloud.LastPass(0);
  Db()->Touch(SystemNow() + 1s);
  std::this_thread::sleep_for(1800ms);
  EXPECT_EQ(cloud.LastPass(0), last);
}

// A client that cannot be started: the set-up is refused with the catalogue message, the
// reason is logged once, and nothing is stored.
TEST(CloudClient, MissingClientIsRefusedAndLoggedOnce) {
  test::DeskServer s("s3command: /nonexistent/aws-client\n");
  json r = s.Post("/admin/backupset", {{"auto", true}, {"backet", "bk"}, {"period", 2}});
  EXPECT_EQ(r.value("error", ""), test::Texts().Text("wrongaws"));
  EXPECT_FALSE(s.App().Cloud().Enabled());
  EXPECT_FALSE(s.App().Cloud().IsActive());
  EXPECT_EQ(s.Db().Setting("cloud-backet"), "");
  const std::string console = test::ReadFile(s.Dir() / "log" / "console.log");
  const std::string line = "AWSExec error exec: \"/nonexistent/aws-client\"";
  const size_t at = console.find(line);
  EXPECT_NE(at, std::string::npos) << console;
  EXPECT_EQ(console.find(line, at + 1), std::string::npos) << console;
}

TEST(CloudService, ModeZeroKeepsCopyingOutOfReach) {
  test::ServiceServer s;
  const std::string owner = s.SignUp("owner", "secret1");
  for (const char* path : {"/admin/backupset", "/admin/backupstatus", "/admin/backupstart"}) {
    EXPECT_EQ(s.Post(path, {{"auto", true}, {"backet", "bk"}, {"status", true}}, owner),
              json::object())
        << path;
  }
  json report = s.Post("/admin/backup", json::object(), owner);
  EXPECT_EQ(report,
            (json{{"status", true}, {"mode", 0}, {"enable", true}, {"time", ""}, {"period", 0}}));
  EXPECT_FALSE(s.App().Cloud().Enabled());
  EXPECT_EQ(s.Post("/admin/restore", json::object(), owner).value("error", ""),
            test::Texts().Text("enocloud"));

  // Rights on the administration group: none refuses everything, reading allows the report.
  s.AddUser(1, 2, "clerk", "secret2", "0333", 0);
  s.AddUser(1, 3, "reader", "secret3", "1333", 0);
  const std::string clerk = s.SignIn(1, "clerk", "secret2");
  const std::string reader = s.SignIn(1, "reader", "secret3");
  const std::string denied = test::Texts().Text("eaccess");
  for (const char* path : {"/admin/backup", "/admin/backupset", "/admin/backupstatus",
                           "/admin/backupstart", "/admin/restore"}) {
    EXPECT_EQ(s.Post(path, json::object(), clerk).value("error", ""), denied) << path;
    const bool reads = std::string(path) == "/admin/backup";
    EXPECT_EQ(s.Post(path, json::object(), reader).value("error", ""), reads ? "" : denied) << path;
  }
}

// Mode 0 with the operator's bucket in config.yaml: a pass copies every workspace of the
// node, open or closed (a closed one only when it changed, and closed again after), and the
// node's register; a fresh folder rebuilt from the store alone by deploy/rebuild-node.sh
// starts as the same node, where each owner signs in to his data.
TEST(CloudService, OperatorCopiesRebuildANode) {
  if (!fs::exists(AVTO_S3RVER)) GTEST_SKIP() << "the test S3 server is not installed (npm)";
  if (AwsClient().empty()) GTEST_SKIP() << "the AWS client is not installed (apt awscli)";
  S3Server s3;
  ASSERT_TRUE(s3.Up()) << "s3rver did not start";
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  test::TempDir tools;
  auto node = std::make_unique<test::ServiceServer>(
      "s3command: " + WrapClient(tools.path()) + "\ns3endpoint: " + s3.Endpoint() +
      "\ns3region: us-east-1\ns3key: " + kKey + "\ns3secret: " + kKey +
      "\ns3bucket: bk\ns3period: 6\nnode: 1\nnodes: 2\n");
  Cloud& cloud = node->App().Cloud();
  for (int i = 0; i < 300 && !cloud.IsActive(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(cloud.IsActive());
  EXPECT_EQ(cloud.Bucket(), "bk");
  EXPECT_EQ(cloud.Period(), 6);

  const std::map<std::string, std::vector<std::string>> cars = {{"ann", {"А001АА", "А002АА"}},
                                                                {"bob", {"В001ВВ"}}};
  std::map<std::string, std::string> cookies;
  auto addCar = [&](const std::string& owner, const std::string& sign) {
    json r = node->Post("/api/dbupdate",
                        {{"table", "cars"}, {"id", ""}, {"values", {{"regsign", sign}}}},
                        cookies[owner]);
    EXPECT_EQ(r.value("error", ""), "") << r.dump();
  };
  for (const std::string owner : {"ann", "bob"}) {
    cookies[owner] = node->SignUp(owner, "secret-" + owner);
    addCar(owner, cars.at(owner)[0]);
  }
  pool::Pool& pool = node->App().Pool();
  const std::vector<int32_t> ws = pool.Workspaces();
  ASSERT_EQ(ws, (std::vector<int32_t>{1, 3}));
  auto openIds = [&] {
    std::set<int32_t> ids;
    for (const auto& db : pool.OpenWorkspaces()) ids.insert(db->WS());
    return ids;
  };
  auto copies = [&](int32_t n) {
    return s3.Objects().count(std::to_string(n) + "/hot/app.db") == 1;
  };

  // Ann's workspace is closed, Bob's open: the pass copies both and leaves them so.
  EXPECT_EQ(pool.CloseIdle(SystemNow() + 31min), 2u);
  ASSERT_TRUE(pool.Open(ws[1]).ok());
  cloud.CloudPools();
  EXPECT_TRUE(copies(ws[0]));
  EXPECT_TRUE(copies(ws[1]));
  EXPECT_EQ(openIds(), std::set<int32_t>{ws[1]});
  const std::string registerText = test::ReadFile(node->Dir() / "user" / "pools.txt");
  EXPECT_EQ(s3.Object("pools-1.txt"), registerText);
  EXPECT_NE(registerText.find(" ann\n"), std::string::npos) << registerText;

  // Nothing changed since: the next pass runs no client and opens nothing.
  size_t calls = Calls(tools.path()).size();
  cloud.CloudPools();
  EXPECT_EQ(Calls(tools.path()).size(), calls);
  EXPECT_EQ(openIds(), std::set<int32_t>{ws[1]});

  // Ann adds a car, and her workspace closes before any pass: the next pass opens it for its
  // copy, copies her database alone and closes it again.
  NextSecond();
  addCar("ann", cars.at("ann")[1]);
  EXPECT_EQ(pool.CloseIdle(SystemNow() + 31min), 2u);
  calls = Calls(tools.path()).size();
  cloud.CloudPools();
  EXPECT_TRUE(openIds().empty());
  std::vector<std::string> made = Calls(tools.path());
  made.erase(made.begin(), made.begin() + static_cast<long>(calls));
  ASSERT_FALSE(made.empty());
  for (const std::string& call : made) {
    EXPECT_NE(call.find("s3://bk/" + std::to_string(ws[0]) + "/hot/"), std::string::npos) << call;
  }

  // The node is lost; a new folder is rebuilt from the store alone.
  const std::string endpoint = s3.Endpoint();
  node.reset();
  const std::string script = (fs::path(AVTO_SOURCE_DIR) / "deploy" / "rebuild-node.sh").string();
  auto rebuild = [&](const fs::path& dir, std::string* errors) {
    sys::ProcessIO io;
    io.env = S3Server::Env();
    io.error = errors;
    return sys::Process("bash",
                        {script, "-c", AwsClient(), "-e", endpoint, "bk", "1", dir.string()}, io);
  };
  std::string errors;
  test::ServiceServer fresh("node: 1\nnodes: 2\n", [&](const fs::path& dir) {
    Status st = rebuild(dir, &errors);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Text()) << errors;
  });
  EXPECT_EQ(test::ReadFile(fresh.Dir() / "user" / "pools.txt"), registerText);
  for (size_t i = 0; i < ws.size(); ++i) {
    const std::string owner = i == 0 ? "ann" : "bob";
    SCOPED_TRACE(owner);
    const std::string cookie = fresh.SignIn(ws[i], owner, "secret-" + owner);
    json list = fresh.Post("/api/dbtable", {{"table", "cars"}}, cookie);
    ASSERT_FALSE(list.contains("error")) << list.dump();
    EXPECT_EQ(list.value("count", 0), static_cast<int>(cars.at(owner).size())) << list.dump();
    for (const std::string& sign : cars.at(owner)) {
      EXPECT_NE(list.dump().find(sign), std::string::npos) << sign << " " << list.dump();
    }
  }
  // The rebuilt node signs up after the numbers it keeps, still only its own.
  fresh.SignUp("cid", "secret-cid");
  EXPECT_EQ(fresh.App().Pool().Workspaces(), (std::vector<int32_t>{1, 3, 5}));

  // A folder that already holds a node is never overwritten.
  const std::string before = test::ReadFile(fresh.Dir() / "user" / "pools.txt");
  errors.clear();
  EXPECT_FALSE(rebuild(fresh.Dir(), &errors).ok());
  EXPECT_NE(errors.find("not overwriting"), std::string::npos) << errors;
  EXPECT_EQ(test::ReadFile(fresh.Dir() / "user" / "pools.txt"), before);

  // The keys reached the client only through its environment.
  for (const std::string& call : Calls(tools.path())) {
    EXPECT_EQ(call.find(kKey), std::string::npos) << call;
  }
}

// A store that cannot be listed at start (here: the bucket is not made yet) is tried again
// until it answers; the copier is set up then.
TEST(CloudService, SetUpIsRetriedUntilTheStoreAnswers) {
  if (!fs::exists(AVTO_S3RVER)) GTEST_SKIP() << "the test S3 server is not installed (npm)";
  if (AwsClient().empty()) GTEST_SKIP() << "the AWS client is not installed (apt awscli)";
  S3Server s3;
  ASSERT_TRUE(s3.Up()) << "s3rver did not start";
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  test::ServiceServer node;
  services::cloud::Options o;
  o.client = {AwsClient(), s3.Endpoint(), "us-east-1", kKey, kKey};
  o.logs = std::make_shared<base::log::Logs>();
  Cloud cloud(node.App().Pool(), o);
  cloud.InitLater("later", 2, true, 100ms);
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(cloud.Enabled());
  ASSERT_TRUE(cloud.AWSExec({"mb", "s3://later"}).ok());
  for (int i = 0; i < 300 && !cloud.Enabled(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(cloud.Enabled());
  EXPECT_TRUE(cloud.IsActive());
  EXPECT_EQ(cloud.Bucket(), "later");
}

}  // namespace
}  // namespace avto
