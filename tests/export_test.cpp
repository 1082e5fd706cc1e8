// Workspace export and import through a real server: an archive taken right after writes
// carries every row and file into a fresh workspace, broken archives change nothing, the
// workspace refuses other requests while it is archived, the rights and workspace bounds of
// the service, and the periodic measurement of the disk usage.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/lang.h"
#include "desk_server.h"
#include "engine/fileutil.h"
#include "engine/sql.h"
#include "modules/admin/disk_usage.h"
#include "service_server.h"
#include "testutil.h"

namespace avto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Scalar(engine::DB& db, const std::string& sql) {
  auto row = db.Sql().QueryRow(sql, {});
  EXPECT_TRUE(row.ok()) << sql;
  return row.ok() ? engine::sql::AsText((*row)[0]) : std::string("<none>");
}

// The files below a folder with their contents, leaving out the database's own journal
// files, whose presence depends on the connections' timing, and the users' state files,
// which record the time of each user's last request and are written when a workspace closes.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string rel = e.path().lexically_relative(dir).generic_string();
    if (rel == "app.db" || rel == "app.db-wal" || rel == "app.db-shm") continue;
    if (e.path().extension() == ".gob") continue;
    out[rel] = test::ReadFile(e.path());
  }
  return out;
}

// Entries beside a folder that an import leaves behind (its unpacking and set-aside folders).
std::set<std::string> Leftovers(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.parent_path())) {
    std::string name = e.path().filename().string();
    if (name.rfind("." + dir.filename().string() + "-", 0) == 0) out.insert(name);
  }
  return out;
}

// Polls "/admin/export" until the archive of the task is ready; its size. While the archive
// is written the workspace answers that it is blocked, as the client sees it.
template <class Server, class... Cookie>
int64_t WaitExport(Server& s, int64_t taskId, const Cookie&... cookie) {
  for (int i = 0; i < 600; ++i) {
    json r = s.Post("/admin/export", {{"taskid", taskId}}, cookie...);
    if (r.value("error", "") == test::Texts().Text("blocked")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    EXPECT_FALSE(r.contains("error")) << r.dump();
    if (r.contains("error")) return 0;
    if (r.value("size", int64_t{0}) > 0) return r["size"];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the export did not finish";
  return 0;
}

// Writes an archive whose entries are the given names with the given contents.
std::string MakeZip(const fs::path& scratch, const std::map<std::string, std::string>& entries) {
  std::map<std::string, fs::path> files;
  int n = 0;
  for (const auto& [name, content] : entries) {
    fs::path f = scratch / ("part" + std::to_string(n++));
    test::WriteFile(f, content);
    files[name] = f;
  }
  fs::path archive = scratch / "made.zip";
  Status st = engine::file::ZipDirWith({}, archive, files);
  EXPECT_TRUE(st.ok()) << st.error().Text();
  return test::ReadFile(archive);
}

class ExportDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.Exec("INSERT INTO models (id, name) VALUES (1, 'ГАЗель')");
    s_.Exec("INSERT INTO cars (id, regsign, model) VALUES (10, 'А001АА', 1)");
    json out = s_.PostMultipart("/api/dbupdate", {{"table", "cars"}, {"id", "10"}},
                                {{"photo", photo_, "plan.txt", "text/plain"}});
    ASSERT_FALSE(out.contains("error")) << out.dump();
    fileId_ = Scalar(s_.Db(), "SELECT id FROM storage WHERE name='plan.txt'");
  }

  // Takes an export through the endpoints: the archive's bytes.
  std::string Export() {
    json started = s_.Post("/admin/exportstart", json::object());
    EXPECT_FALSE(started.contains("error")) << started.dump();
    const int64_t id = started.value("taskid", int64_t{0});
    const int64_t size = WaitExport(s_, id);
    auto r = s_.Get("/admin/exportdwn/" + std::to_string(id));
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(static_cast<int64_t>(r->body.size()), size);
    json del = s_.Post("/admin/delexport", {{"taskid", id}});
    EXPECT_FALSE(del.contains("error")) << del.dump();
    return r->body;
  }

  json Import(test::DeskServer& s, const std::string& archive) {
    return s.PostMultipart("/admin/import", json::object(),
                           {{"file", archive, "export.zip", "application/zip"}});
  }

  const std::string photo_ = "the plan of the garage, stored as an attached file";
  std::string fileId_;
  test::DeskServer s_;
};

TEST_F(ExportDesk, ArchiveTakenRightAfterWritesBringsEveryRowAndFileIntoAFreshWorkspace) {
  // Written a moment before the export: these rows are still in the write-ahead log.
  for (int i = 1; i <= 50; ++i) {
    s_.Exec("INSERT INTO cars (regsign, model) VALUES ('Р" + std::to_string(i) + "', 1)");
  }
  const std::string cars = Scalar(s_.Db(), "SELECT count(*) FROM cars");
  ASSERT_EQ(cars, "51");
  const std::string archive = Export();
  ASSERT_GE(archive.size(), 4u);
  EXPECT_EQ(archive.substr(0, 2), "PK");

  test::DeskServer fresh;
  json out = Import(fresh, archive);
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(Scalar(fresh.Db(), "SELECT count(*) FROM cars"), cars);
  EXPECT_EQ(Scalar(fresh.Db(), "SELECT regsign FROM cars WHERE id=10"), "А001АА");
  auto down = fresh.Get("/api/download/" + fileId_);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->body, photo_);
  // The listing works on the reopened workspace.
  json list = fresh.Post("/api/dbtable", {{"table", "cars"}});
  EXPECT_FALSE(list.contains("error")) << list.dump();
  EXPECT_TRUE(Leftovers(fresh.App().DataDir()).empty());
}

TEST_F(ExportDesk, ImportReplacesTheWorkspaceWithTheArchive) {
  const std::string archive = Export();
  // Changes after the export are gone after the import, files included.
  s_.Exec("DELETE FROM cars WHERE id=10");
  s_.Exec("INSERT INTO cars (id, regsign, model) VALUES (11, 'В002ВВ', 1)");
  json out = Import(s_, archive);
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(Scalar(s_.Db(), "SELECT group_concat(id) FROM cars"), "10");
  auto down = s_.Get("/api/download/" + fileId_);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->body, photo_);
  EXPECT_TRUE(Leftovers(s_.App().DataDir()).empty());
}

TEST_F(ExportDesk, BrokenArchivesAreRefusedAndChangeNothing) {
  test::TempDir scratch;
  const std::string good = Export();
  // A database file that SQLite cannot read: the archive's own database overwritten.
  std::string db, cut;
  {
    fs::path f = scratch.path() / "good.zip";
    test::WriteFile(f, good);
    ASSERT_TRUE(engine::file::UnzipFile(f, scratch.path() / "good").ok());
    db = test::ReadFile(scratch.path() / "good" / "app.db");
    cut = db.substr(0, 100) + std::string(db.size() - 100, '\x5a');
  }
  struct Case {
    const char* name;
    std::string archive;
    const char* key;
  };
  const Case cases[] = {
      {"not a zip", "this is plain text, not an archive", "eimportzip"},
      {"truncated zip", good.substr(0, good.size() / 2), "eimportzip"},
      {"no database", MakeZip(scratch.path(), {{"storage/units.txt", "x"}}), "eimportdb"},
      {"corrupt database", MakeZip(scratch.path(), {{"app.db", cut}}), "eimportdb"},
      {"text as database", MakeZip(scratch.path(), {{"app.db", "not a database"}}), "eimportdb"},
      {"escaping entry", MakeZip(scratch.path(), {{"../outside.txt", "x"}, {"app.db", "x"}}),
       "eimportpath"},
      // Passes every check but does not open as a workspace: the folder is put back.
      {"file store that is no folder", MakeZip(scratch.path(), {{"app.db", db}, {"storage", "x"}}),
       nullptr},
  };
  s_.Exec("INSERT INTO cars (id, regsign, model) VALUES (12, 'Е003ЕЕ', 1)");
  const fs::path dir = s_.App().DataDir();
  const auto before = Tree(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json out = Import(s_, c.archive);
    if (c.key) {
      EXPECT_EQ(out.value("error", ""), test::Texts().Text(c.key)) << out.dump();
    } else {
      EXPECT_FALSE(out.value("error", "").empty()) << out.dump();
    }
    EXPECT_EQ(Scalar(s_.Db(), "SELECT group_concat(id) FROM cars ORDER BY id"), "10,12");
    auto down = s_.Get("/api/download/" + fileId_);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->body, photo_);
    EXPECT_EQ(Tree(dir), before);
    EXPECT_TRUE(Leftovers(dir).empty());
    EXPECT_FALSE(fs::exists(dir.parent_path() / "outside.txt"));
  }
}

TEST_F(ExportDesk, RequestMembersOfTheWrongTypeAreRefused) {
  const std::string bind = test::Texts().Text("ebind");
  for (const char* path : {"/admin/export", "/admin/delexport"}) {
    SCOPED_TRACE(path);
    json out = s_.Post(path, {{"taskid", "12"}});
    EXPECT_EQ(out.value("error", "").rfind(bind.substr(0, bind.find('[')), 0), 0u) << out.dump();
  }
  json none = s_.Post("/admin/export", {{"taskid", 0}});
  EXPECT_FALSE(none.contains("error"));
  EXPECT_EQ(none["taskid"], 0);
  EXPECT_EQ(none["size"], 0);
  for (const char* id : {"abc", "0", "12345"}) {
    SCOPED_TRACE(id);
    auto r = s_.Get(std::string("/admin/exportdwn/") + id);
    ASSERT_TRUE(r);
    json j = json::parse(r->body, nullptr, false);
    EXPECT_FALSE(j.value("error", "").empty()) << r->body;
    EXPECT_FALSE(r->has_header("Content-Disposition"));
  }
  // A form without a file reopens the workspace and changes nothing.
  json empty = s_.PostMultipart("/admin/import", json::object(), {});
  EXPECT_FALSE(empty.contains("error")) << empty.dump();
  EXPECT_EQ(Scalar(s_.Db(), "SELECT count(*) FROM cars"), "1");
}

TEST_F(ExportDesk, OneExportTaskPerWorkspaceUntilItIsDeleted) {
  json first = s_.Post("/admin/exportstart", json::object());
  const int64_t id = first.value("taskid", int64_t{0});
  ASSERT_NE(id, 0);
  WaitExport(s_, id);
  EXPECT_EQ(s_.Post("/admin/exportstart", json::object()).value("error", ""),
            test::Texts().Text("errexport"));
  auto r = s_.Get("/admin/exportdwn/" + std::to_string(id));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.substr(0, 2), "PK");
  EXPECT_EQ(r->get_header_value("Content-Disposition").rfind("attachment; filename=export-", 0),
            0u);
  s_.Post("/admin/delexport", {{"taskid", id}});
  // The archive went with its task.
  EXPECT_EQ(s_.Post("/admin/export", {{"taskid", id}})["taskid"], 0);
  auto gone = s_.Get("/admin/exportdwn/" + std::to_string(id));
  ASSERT_TRUE(gone);
  EXPECT_EQ(json::parse(gone->body, nullptr, false).value("error", ""),
            test::Texts().Text("errunkexport"));
  json again = s_.Post("/admin/exportstart", json::object());
  EXPECT_FALSE(again.contains("error")) << again.dump();
  WaitExport(s_, again.value("taskid", int64_t{0}));
}

TEST_F(ExportDesk, TheWorkspaceRefusesRequestsWhileItIsArchived) {
  auto db = s_.App().Pool().Open(0);
  ASSERT_TRUE(db.ok());
  std::shared_ptr<pool::PoolDB> ws = *db;
  // Another operation on all of the workspace's files holds it: the export waits, blocked.
  std::unique_lock hold(ws->Mu);
  json started = s_.Post("/admin/exportstart", json::object());
  ASSERT_FALSE(started.contains("error")) << started.dump();
  const int64_t id = started["taskid"];
  for (int i = 0; i < 200 && !ws->IsBlocked(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ws->IsBlocked());
  EXPECT_EQ(s_.Post("/api/dbtable", {{"table", "cars"}}).value("error", ""),
            test::Texts().Text("blocked"));
  // The task's progress still answers.
  json task = s_.Post("/api/task", {{"taskid", id}, {"ws", 0}});
  EXPECT_EQ(task["id"], id);
  EXPECT_EQ(task["status"], 0);
  hold.unlock();
  WaitExport(s_, id);
  EXPECT_FALSE(ws->IsBlocked());
  json list = s_.Post("/api/dbtable", {{"table", "cars"}});
  EXPECT_FALSE(list.contains("error")) << list.dump();
}

TEST_F(ExportDesk, DiskUsageStoresTheSizeOfChangedWorkspacesAndClearsTheMark) {
  json out = s_.Post("/api/dbupdate",
                     {{"table", "cars"}, {"id", "10"}, {"values", {{"vin", "XTA21099"}}}});
  ASSERT_FALSE(out.contains("error")) << out.dump();
  auto db = s_.App().Pool().Open(0);
  ASSERT_TRUE(db.ok());
  pool::PoolDB& ws = **db;
  ASSERT_TRUE(ws.IsUpdated());
  ws.Db().Size = 1;
  modules::admin::AdminAction action(s_.App().Pool(), std::chrono::milliseconds(0));
  const TimePoint tick = FromUnixSeconds(1741352400);  // 7 March 2025
  action.TimerAction(tick);
  auto size = engine::file::Size(ws.Path());
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(ws.Db().Size.load(), *size);
  EXPECT_FALSE(ws.IsUpdated());
  // An unchanged workspace is not measured again.
  ws.Db().Size = 7;
  action.TimerAction(tick + modules::admin::kDiskUsagePeriod);
  EXPECT_EQ(ws.Db().Size.load(), 7);
  // After Stop a tick does nothing.
  ws.Updated(true);
  action.Stop();
  action.TimerAction(tick + 2 * modules::admin::kDiskUsagePeriod);
  EXPECT_EQ(ws.Db().Size.load(), 7);
}

// ---- the multi-workspace service ----

TEST(ExportService, RightsAndWorkspacesBoundEveryEndpoint) {
  test::ServiceServer s;
  const std::string owner = s.SignUp("owner@example.com", "secret-1");
  const std::string other = s.SignUp("other@example.com", "secret-2");
  // A clerk of the first workspace with read rights only on the administration group.
  s.AddUser(1, 5, "clerk", "clerk-pass", "1333", 0);
  const std::string clerk = s.SignIn(1, "clerk", "clerk-pass");
  const std::string denied = test::Texts().Text("eaccess");

  json started = s.Post("/admin/exportstart", json::object(), owner);
  ASSERT_FALSE(started.contains("error")) << started.dump();
  const int64_t id = started["taskid"];
  ASSERT_GT(WaitExport(s, id, owner), 0);

  EXPECT_EQ(s.Post("/admin/exportstart", json::object(), clerk).value("error", ""), denied);
  auto r = s.Get("/admin/exportdwn/" + std::to_string(id), clerk);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body, nullptr, false).value("error", ""), denied);
  EXPECT_FALSE(r->has_header("Content-Disposition"));

  // The owner of another workspace neither sees, downloads nor deletes the task.
  EXPECT_EQ(s.Post("/admin/export", {{"taskid", id}}, other)["taskid"], 0);
  r = s.Get("/admin/exportdwn/" + std::to_string(id), other);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body, nullptr, false).value("error", ""),
            test::Texts().Text("errunkexport"));
  s.Post("/admin/delexport", {{"taskid", id}}, other);
  EXPECT_EQ(s.Post("/admin/export", {{"taskid", id}}, owner)["taskid"], id);

  r = s.Get("/admin/exportdwn/" + std::to_string(id), owner);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.substr(0, 2), "PK");

  // Import is not offered online, to anyone.
  for (const std::string& cookie : {owner, clerk}) {
    json out = s.PostMultipart("/admin/import", json::object(),
                               {{"file", r->body, "export.zip", "application/zip"}}, cookie);
    EXPECT_EQ(out.value("error", ""), "online import is not available");
  }
  EXPECT_EQ(s.Scalar(1, "SELECT count(*) FROM users"), "2");
}

}  // namespace
}  // namespace avto
