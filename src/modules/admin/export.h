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
class Router;
}  // namespace avto::http
namespace avto::base::log {
class Logs;
}
namespace avto::pool {
class PoolDB;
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
// SQLite reads, that passes its integrity check and that has at least one user. The catalogue
// error `eimportdb` otherwise (what SQLite found is written to `logs`).
Status CheckWorkspaceDb(const std::filesystem::path& file, base::log::Logs& logs);

// Writes the safety copy of a workspace: a temporary file "appdb.zip" holding a consistent
// copy of its database as "app.db", kept until its time runs out.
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
  Status Replace(pool::PoolDB& db, const std::string& upload);

  http::Context& ctx_;
  std::mutex mu_;  // guards running_ and closed_; held while an export task is started
  std::condition_variable cv_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace avto::modules::admin
