// Workspace export and import: a ZIP archive of the whole workspace folder, built on a
// background task while the workspace is blocked, downloaded by its task's number, and put
// back in place of the folder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.h"

namespace avto::http {
struct Context;
class Part;
class Router;
}  // namespace avto::http
namespace avto::base::log {
class Logs;
}
namespace avto::pool {
class PoolDB;
}
namespace avto::engine {
class Base;
}
namespace avto::engine::sql {
class Database;
}
namespace avto::services::tasks {
class Task;
}
namespace avto::services::tmpfile {
class Files;
}

namespace avto::modules::admin {

// The kind tag of export tasks; one may exist per workspace.
inline constexpr const char* kExportKey = "export";

// Writes the archive of a workspace folder `dir` whose database is `db`: the database from a
// consistent copy taken through SQLite's backup API (written to `snapshot`, which the caller
// removes) under "app.db", every other file under its path relative to the folder; the
// database's own journal files are left out, as the copy needs none.
Status ArchiveWorkspace(engine::sql::Database& db, const std::filesystem::path& dir,
                        const std::filesystem::path& snapshot,
                        const std::filesystem::path& archive);
// The second half of ArchiveWorkspace: the archive from a snapshot already taken.
Status ZipWorkspace(const std::filesystem::path& dir, const std::filesystem::path& snapshot,
                    const std::filesystem::path& archive);

// Checks that an unpacked archive holds a workspace database: a regular file "app.db" that
// SQLite reads, that passes its integrity check and that has at least one user (the catalogue
// error `eimportdb` otherwise; what SQLite found is written to `logs`); that holds no view,
// trigger, index or table that a new database of the schema `base`, with the upgrade's
// objects, lacks (`eimportschema`, naming them); and, in run modes 0 and 1, where users sign
// in with passwords, that an administrator (group 1) has a password hash (`eimportnopass`:
// an archive of the desktop mode has none). A new database is made beside the file's folder
// to compare with, and removed.
Status CheckWorkspaceDb(const std::filesystem::path& file, const engine::Base& base, int runMode,
                        base::log::Logs& logs);

// Writes the safety copy of a workspace: a temporary file "appdb.zip" holding a consistent
// copy of its database as "app.db", kept until its time runs out. A workspace keeps one: the
// new copy replaces the older ones once it is written. A copy that would take the workspace's
// temporary files past their bound ("tmpspace") is refused with the catalogue error
// "etmpspace", and the older one stays.
Status WriteSafetyCopy(pool::PoolDB& db, services::tmpfile::Files& files);

// The export and import endpoints under "/admin/" and their background work.
class Transfers {
 public:
  explicit Transfers(http::Context& ctx) : ctx_(ctx) {}
  ~Transfers() { Close(); }
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  void AddRoutes(http::Router& router);
  // Waits for the exports in progress; none starts afterwards.
  void Close();

 private:
  // Builds the archive of an export task: blocks the workspace, writes the safety copy and
  // the archive, unblocks, then ends the task.
  void RunExport(std::shared_ptr<pool::PoolDB> db, std::shared_ptr<services::tasks::Task> task);
  Status BuildExport(pool::PoolDB& db, services::tasks::Task& task, int64_t& archiveId);
  // Replaces the folder of a blocked workspace with the contents of an uploaded archive.
  Status Replace(pool::PoolDB& db, const http::Part& upload);

  http::Context& ctx_;
  std::mutex mu_;  // guards running_ and closed_; held while an export task is started
  std::condition_variable cv_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace avto::modules::admin
