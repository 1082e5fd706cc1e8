#include "modules/admin/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "api/gate.h"
#include "api/members.h"
#include "base/config.h"
#include "base/lang.h"
#include "base/log.h"
#include "core/join.h"
#include "engine/db.h"
#include "engine/fileutil.h"
#include "engine/sql.h"
#include "engine/trigram.h"
#include "http/api.h"
#include "http/context.h"
#include "http/intake.h"
#include "http/router.h"
#include "pool/pool.h"
#include "pool/user.h"
#include "services/tasks.h"
#include "services/tmpfile.h"
#include "sys/fd.h"
#include "sys/sys.h"

namespace avto::modules::admin {
namespace fs = std::filesystem;

namespace {

using ojson = nlohmann::ordered_json;

// Removes a registered temporary file when it goes out of scope.
class TmpGuard {
 public:
  TmpGuard(services::tmpfile::Files& files, services::tmpfile::TmpFile f)
      : files_(files), f_(std::move(f)) {}
  ~TmpGuard() { files_.Delete(f_); }
  TmpGuard(const TmpGuard&) = delete;
  TmpGuard& operator=(const TmpGuard&) = delete;
  fs::path Path() const { return files_.Name(f_); }

 private:
  services::tmpfile::Files& files_;
  services::tmpfile::TmpFile f_;
};

using pool::Blocked;

using engine::file::FolderBeside;

void RemoveTree(const fs::path& p, base::log::Logs& logs) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) logs.Print("remove", p.string(), ec.message());
}

std::vector<fs::path> Entries(const fs::path& dir, std::error_code& ec) {
  std::vector<fs::path> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  return names;
}

// Swaps the contents of a closed workspace folder for those of an unpacked archive: the
// folder's entries move aside, the archive's move in, all by renaming within one parent.
class FolderSwap {
 public:
  FolderSwap(fs::path dir, fs::path staged, fs::path aside, base::log::Logs& logs)
      : dir_(std::move(dir)), staged_(std::move(staged)), aside_(std::move(aside)), logs_(logs) {}

  // On failure everything moved so far is moved back.
  Status Do() {
    std::error_code ec;
    std::vector<fs::path> old = Entries(dir_, ec);
    if (ec) return Error("read " + dir_.string() + ": " + ec.message());
    std::vector<fs::path> fresh = Entries(staged_, ec);
    if (ec) return Error("read " + staged_.string() + ": " + ec.message());
    for (const fs::path& name : old) {
      fs::rename(dir_ / name, aside_ / name, ec);
      if (ec) return Fail(dir_ / name, ec);
      out_.push_back(name);
    }
    for (const fs::path& name : fresh) {
      fs::rename(staged_ / name, dir_ / name, ec);
      if (ec) return Fail(staged_ / name, ec);
      in_.push_back(name);
    }
    return Ok();
  }

  // Puts the folder back as it was before Do.
  void Undo() {
    std::error_code ec;
    for (auto it = in_.rbegin(); it != in_.rend(); ++it) {
      fs::rename(dir_ / *it, staged_ / *it, ec);
      if (ec) logs_.Print("import undo", (dir_ / *it).string(), ec.message());
    }
    in_.clear();
    // Whatever else appeared in the folder meanwhile (the database's own journal files of a
    // failed opening) goes before the old entries return.
    for (const fs::path& name : Entries(dir_, ec)) {
      fs::rename(dir_ / name, staged_ / name, ec);
    }
    for (auto it = out_.rbegin(); it != out_.rend(); ++it) {
      fs::rename(aside_ / *it, dir_ / *it, ec);
      if (ec) logs_.Print("import undo", (aside_ / *it).string(), ec.message());
    }
    out_.clear();
  }

 private:
  Error Fail(const fs::path& what, const std::error_code& ec) {
    Error e("rename " + what.string() + ": " + ec.message());
    Undo();
    return e;
  }

  const fs::path dir_, staged_, aside_;
  base::log::Logs& logs_;
  std::vector<fs::path> out_;  // entries moved aside, in order
  std::vector<fs::path> in_;   // entries moved in, in order
};

// Writes the safety copy: a temporary file "appdb.zip" of the workspace holding the database
// copy `snapshot` as "app.db". It stays until its time runs out, and is the workspace's only
// one: the older ones go once it is written completely and kept within the workspace's
// temporary space (when it is not, it goes instead and the older one stays).
Status SafetyCopy(services::tmpfile::Files& files, int32_t ws, const fs::path& snapshot) {
  services::tmpfile::TmpFile f = files.New(ws, "appdb.zip");
  if (Status st = engine::file::ZipDirWith({}, files.Name(f), {{"app.db", snapshot}}); !st) {
    files.Delete(f);
    return st;
  }
  return files.FitInstead(f);
}

// The binding error of a request member, as the catalogue words it.
Error BindError(const Error& e) {
  return base::lang::Binding(e);
}

// "export-YYMMDD.zip" for the local date of `now`.
std::string ExportName(TimePoint now) {
  time_t t = SysClock::to_time_t(now);
  struct tm local {};
  localtime_r(&t, &local);
  char stamp[16];
  strftime(stamp, sizeof stamp, "%y%m%d", &local);
  return fmt::format("export-{}.zip", stamp);
}

// A decimal 64-bit integer, the whole text.
Result<int64_t> ParseId(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Error(fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", text));
  }
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Error(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", text));
  }
  return v;
}

}  // namespace

Status ZipWorkspace(const fs::path& dir, const fs::path& snapshot, const fs::path& archive) {
  return engine::file::ZipDirWith(
      dir, archive,
      {{"app.db", snapshot}, {"app.db-wal", {}}, {"app.db-shm", {}}, {"app.db-journal", {}}});
}

Status ArchiveWorkspace(engine::sql::Database& db, const fs::path& dir, const fs::path& snapshot,
                        const fs::path& archive) {
  AVTO_TRY(db.Backup(snapshot));
  return ZipWorkspace(dir, snapshot, archive);
}

namespace {

// An object of a database's schema: a row of sqlite_master.
struct SchemaObject {
  std::string type;
  std::string table;
  std::string sql;     // as Canonical words it
  bool noSql = false;  // SQLite's own indexes of a table's constraints have no statement
};
using Schema = std::map<std::string, SchemaObject>;  // by name

// A statement without its spacing and with ASCII letters lowered: SQLite keeps the text an
// object was created with, and an upgrade may have written the same definition spaced
// otherwise than a new database has it.
std::string Canonical(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  for (char c : sql) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

Result<Schema> SchemaOf(engine::sql::Executor& db) {
  AVTO_ASSIGN_OR_RETURN(engine::sql::Rows rows,
                        db.Query("SELECT type, name, tbl_name, sql FROM sqlite_master"));
  Schema out;
  for (const auto& row : rows.rows) {
    SchemaObject& o = out[engine::sql::AsText(row[1])];
    o.type = engine::sql::AsText(row[0]);
    o.table = engine::sql::AsText(row[2]);
    o.sql = Canonical(engine::sql::AsText(row[3]));
    o.noSql = std::holds_alternative<std::monostate>(row[3]);
  }
  return out;
}

// The schema of a database this program creates afresh, made (and removed again) in a
// folder beside `near`: the program's tables, their indexes and triggers after every step
// of the upgrade that keeps a database current.
Result<Schema> FreshSchema(const engine::Base& base, const fs::path& near) {
  AVTO_ASSIGN_OR_RETURN(fs::path scratch, FolderBeside(near, "schema"));
  struct Drop {
    fs::path p;
    ~Drop() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } drop{scratch};
  AVTO_ASSIGN_OR_RETURN(std::unique_ptr<engine::DB> db,
                        engine::DB::CreateDB("sqlite", (scratch / "app.db").string(),
                                             (scratch / "storage").string(), base));
  Result<Schema> schema = SchemaOf(db->Sql());
  db->CloseDB();
  return schema;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Whether a virtual table is the trigram index of one of the program's tables, of any
// column set (opening the workspace makes it the current one again).
bool TrigramIndex(const std::string& name, const SchemaObject& o, const engine::Base& base) {
  constexpr std::string_view kSuffix = "_trgm";
  if (name.size() <= kSuffix.size() ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return false;
  }
  const std::string table = name.substr(0, name.size() - kSuffix.size());
  if (base.Schema(table) == nullptr || engine::trigram::IndexName(table) != name) return false;
  constexpr std::string_view kTail = ",tokenize='trigram')";
  return StartsWith(o.sql, "createvirtualtable" + Canonical(name) + "usingfts5(") &&
         o.sql.size() > kTail.size() &&
         o.sql.compare(o.sql.size() - kTail.size(), kTail.size(), kTail) == 0;
}

// The objects of an imported database that neither this program's schema nor its upgrade
// make, by name: every view, and every trigger, index or table other than those of a new
// database (the same statement, spacing aside), SQLite's own tables and constraint indexes,
// the trigram indexes of the program's tables and their shadow tables.
std::vector<std::string> Foreign(const Schema& have, const Schema& fresh,
                                 const engine::Base& base) {
  static const std::set<std::string, std::less<>> kSqliteTables = {
      "sqlite_sequence", "sqlite_stat1", "sqlite_stat2", "sqlite_stat3", "sqlite_stat4"};
  static const char* const kShadows[] = {"_data", "_idx", "_content", "_docsize", "_config"};
  auto same = [&fresh](const std::string& name, const SchemaObject& o) {
    auto it = fresh.find(name);
    return it != fresh.end() && it->second.type == o.type && it->second.table == o.table &&
           it->second.sql == o.sql && it->second.noSql == o.noSql;
  };
  auto trigram = [&](const std::string& name) {
    auto it = have.find(name);
    return it != have.end() && it->second.type == "table" && TrigramIndex(name, it->second, base);
  };
  std::vector<std::string> out;
  for (const auto& [name, o] : have) {
    bool ours = false;
    if (o.type == "table") {
      if (kSqliteTables.count(name) != 0) continue;
      if (StartsWith(o.sql, "createvirtualtable")) {
        ours = TrigramIndex(name, o, base);
      } else {
        auto it = fresh.find(name);
        ours = it != fresh.end() && it->second.type == "table" &&
               !StartsWith(it->second.sql, "createvirtualtable");
        for (const char* shadow : kShadows) {
          const std::string_view suffix(shadow);
          if (!ours && name.size() > suffix.size() &&
              name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            ours = trigram(name.substr(0, name.size() - suffix.size()));
          }
        }
      }
    } else if (o.type == "index") {
      ours = (StartsWith(name, "sqlite_autoindex_") && o.noSql) || same(name, o);
    } else if (o.type == "trigger") {
      ours = same(name, o);
    }
    if (!ours) out.push_back(name);
  }
  return out;
}

// The checks of CheckWorkspaceDb on the opened database.
Status CheckOpened(engine::sql::Database& db, const fs::path& file, const engine::Base& base,
                   int runMode, base::log::Logs& logs) {
  auto row = db.QueryRow("SELECT count(*) FROM users");
  if (!row || engine::sql::AsInt((*row)[0]) < 1) return base::lang::Err("eimportdb");

  auto have = SchemaOf(db);
  if (!have) {
    logs.Print("import", file.string(), have.error());
    return base::lang::Err("eimportdb");
  }
  AVTO_ASSIGN_OR_RETURN(Schema fresh, FreshSchema(base, file.parent_path()));
  if (std::vector<std::string> foreign = Foreign(*have, fresh, base); !foreign.empty()) {
    logs.Print("import", file.string(), "objects of no schema: " + Join(foreign, ", "));
    constexpr size_t kNamed = 10;
    if (foreign.size() > kNamed) {
      foreign.resize(kNamed);
      foreign.back() = "…";
    }
    return base::lang::Err("eimportschema", Join(foreign, ", "));
  }

  // Sign-in compares a password with a bcrypt hash, kept as hexadecimal ("$2" is "2432"); the
  // desktop mode keeps none. The administrators (group 1) have every right, so one of them
  // who can sign in can give passwords to the rest.
  if (runMode != 2) {
    auto admins = db.QueryRow(
        "SELECT count(*) FROM users WHERE id_role = 1 AND substr(passhash, 1, 4) = '2432'");
    if (!admins) {
      logs.Print("import", file.string(), admins.error());
      return base::lang::Err("eimportdb");
    }
    if (engine::sql::AsInt((*admins)[0]) < 1) return base::lang::Err("eimportnopass");
  }
  return Ok();
}

// Bytes of a size in MiB, at most INT64_MAX.
int64_t MiBytes(int64_t mib) {
  return mib > (INT64_MAX >> 20) ? INT64_MAX : mib << 20;
}

// Whole MiB of a size in bytes, rounded up.
int64_t CeilMiB(int64_t bytes) {
  return bytes / (int64_t{1} << 20) + (bytes % (int64_t{1} << 20) != 0 ? 1 : 0);
}

}  // namespace

Status CheckWorkspaceDb(const fs::path& file, const engine::Base& base, int runMode,
                        base::log::Logs& logs) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return base::lang::Err("eimportdb");
  if (auto st = engine::sql::CheckIntegrity(file); !st) {
    logs.Print("import", file.string(), st.error());
    return base::lang::Err("eimportdb");
  }
  auto db = engine::sql::Database::Open(file);
  if (!db) return base::lang::Err("eimportdb");
  Status st = CheckOpened(**db, file, base, runMode, logs);
  (*db)->Close();
  return st;
}

Status WriteSafetyCopy(pool::PoolDB& db, services::tmpfile::Files& files) {
  TmpGuard snapshot(files, files.New(db.WS(), "snapshot.db"));
  AVTO_TRY(db.Db().Sql().Backup(snapshot.Path()));
  return SafetyCopy(files, db.WS(), snapshot.Path());
}

// ---- Transfers ----

void Transfers::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.wait(lock, [this] { return running_ == 0; });
}

Status Transfers::BuildExport(pool::PoolDB& db, services::tasks::Task& task, int64_t& archiveId) {
  services::tmpfile::Files& files = *ctx_.tmpfiles;
  TmpGuard snapshot(files, files.New(db.WS(), "snapshot.db"));
  Status copied = db.Db().Sql().Backup(snapshot.Path());
  if (copied) {
    if (auto st = SafetyCopy(files, db.WS(), snapshot.Path()); !st) {
      ctx_.logs->Print("export safety copy", st.error());
    }
  }
  services::tmpfile::TmpFile out = files.New(db.WS(), "export.zip");
  archiveId = out.id;
  task.SetValInt64(out.id);
  // Deleting the task (by the client, or by the clean-up of finished tasks) deletes its
  // archive. The callback runs under the task register's lock: it touches only the files.
  task.SetCallback([store = &files, id = out.id](services::tasks::Task&, int event) {
    if (event == services::tasks::kEventRemove) store->DeleteByID(id);
    return true;
  });
  AVTO_TRY(copied);
  AVTO_TRY(ZipWorkspace(db.Path(), snapshot.Path(), files.Name(out)));
  // A task deleted while the archive was written took its entry, but the archive appears only
  // when it is complete: it goes now, or nothing would ever remove it.
  if (!files.Find(out.id)) {
    ::unlink(files.Name(out).c_str());
    return Ok();
  }
  return files.Fit(out);
}

void Transfers::RunExport(std::shared_ptr<pool::PoolDB> db,
                          std::shared_ptr<services::tasks::Task> task) {
  int64_t archiveId = -1;
  Status st = Ok();
  {
    Blocked blocked(*db);
    st = BuildExport(*db, *task, archiveId);
  }
  // The workspace is free again before the client learns that the archive is ready, so that
  // its download is not refused as blocked.
  if (st) {
    task->Close();
  } else {
    ctx_.logs->Print("export", st.error());
    task->Err(st.error());
  }
  // A task deleted while the archive was written took only what was registered then.
  if (archiveId >= 0 && ctx_.tasks->Find(task->ID()) != task) {
    ctx_.tmpfiles->DeleteByID(archiveId);
  }
}

Status Transfers::Replace(pool::PoolDB& db, const http::Part& upload) {
  services::tmpfile::Files& files = *ctx_.tmpfiles;
  const int32_t ws = db.WS();
  TmpGuard archive(files, files.New(ws, "export.zip"));
  AVTO_TRY(upload.SaveAs(archive.Path()));

  const fs::path dir = db.Path();
  AVTO_ASSIGN_OR_RETURN(fs::path staged, FolderBeside(dir, "import"));
  base::log::Logs& logs = *ctx_.logs;
  struct Cleanup {
    fs::path p;
    base::log::Logs& logs;
    ~Cleanup() { RemoveTree(p, logs); }
  } dropStaged{staged, logs};

  // Nothing is unpacked from an archive past the limits of config.yaml, or that would leave
  // the workspace's file system less free space than the reserve.
  const base::cfg::Config& cfg = *ctx_.config;
  AVTO_ASSIGN_OR_RETURN(const int64_t freeBytes, engine::file::FreeSpace(staged));
  const int64_t reserve = MiBytes(cfg.importReserveMiB);
  const int64_t cap = cfg.importMaxMiB > 0 ? MiBytes(cfg.importMaxMiB) : INT64_MAX;
  engine::file::UnzipLimits limits;
  limits.maxBytes = std::min(cap, std::max<int64_t>(0, freeBytes - reserve));
  limits.maxEntries = cfg.importEntries;
  limits.maxRatio = cfg.importRatio;
  engine::file::UnzipReport report;
  if (auto st = engine::file::UnzipFile(archive.Path(), staged, &report, limits); !st) {
    logs.Print("import", st.error());
    switch (report.fault) {
      case engine::file::UnzipFault::kNotArchive:
        return base::lang::Err("eimportzip");
      case engine::file::UnzipFault::kOutside:
        return base::lang::Err("eimportpath");
      case engine::file::UnzipFault::kTooMany:
        return base::lang::Err("eimportcount", report.entries, limits.maxEntries);
      case engine::file::UnzipFault::kTooLarge:
        if (report.bytes > cap) {
          return base::lang::Err("eimportsize", CeilMiB(report.bytes), cfg.importMaxMiB);
        }
        return base::lang::Err("eimportdisk", CeilMiB(report.bytes), freeBytes >> 20,
                               cfg.importReserveMiB);
      case engine::file::UnzipFault::kRatio:
        return base::lang::Err("eimportratio", limits.maxRatio);
      case engine::file::UnzipFault::kOversize:
        return base::lang::Err("eimportlie", report.entry);
      default:
        return st;
    }
  }
  AVTO_TRY(CheckWorkspaceDb(staged / "app.db", ctx_.pool->Base(), ctx_.RunMode(), logs));

  {
    TmpGuard snapshot(files, files.New(ws, "snapshot.db"));
    Status st = db.Db().Sql().Backup(snapshot.Path());
    if (st) st = SafetyCopy(files, ws, snapshot.Path());
    if (!st) logs.Print("import safety copy", st.error());
  }

  AVTO_ASSIGN_OR_RETURN(fs::path aside, FolderBeside(dir, "old"));
  Cleanup dropAside{aside, logs};
  FolderSwap swap(dir, staged, aside, logs);
  auto reopened = ctx_.pool->ReopenWith(
      ws, [&swap] { return swap.Do(); }, [&swap] { swap.Undo(); });
  if (!reopened) return std::move(reopened).error();
  return Ok();
}

void Transfers::AddRoutes(http::Router& router) {
  // "/admin/exportstart": starts building the archive of the caller's workspace.
  api::Post(router, "/admin/exportstart", [this](api::Call& call) -> Result<ojson> {
    AVTO_ASSIGN_OR_RETURN(std::shared_ptr<pool::PoolDB> db, call.scope.WholeWorkspace(pool::kFull));
    std::shared_ptr<services::tasks::Task> task;
    {
      // One export task per workspace: the check and the registration go together.
      std::lock_guard lock(mu_);
      if (closed_) return base::lang::Err("blocked");
      bool none = ctx_.tasks->EnumTasks(db->WS(), kExportKey,
                                        [](services::tasks::Task&, int) { return false; });
      if (!none) return base::lang::Err("errexport");
      task = ctx_.tasks->New(db->WS());
      task->SetKey(kExportKey);
      ++running_;
    }
    try {
      std::thread([this, db, task] {
        RunExport(db, task);
        std::lock_guard lock(mu_);
        --running_;
        cv_.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(mu_);
        --running_;
        cv_.notify_all();
      }
      ctx_.tasks->Delete(task);
      return Error(std::string("export: ") + e.what());
    }
    ojson out = http::Resp();
    out["taskid"] = task->ID();
    return out;
  });

  // "/admin/export": the state of an export task of the caller's workspace.
  api::Post(router, "/admin/export", [this](api::Call& call) -> Result<ojson> {
    auto id = api::IntMember(call.body, "taskid");
    if (!id) return BindError(id.error());
    ojson out = http::Resp();
    out["taskid"] = 0;
    out["size"] = 0;
    if (*id == 0) return out;
    std::shared_ptr<services::tasks::Task> task = ctx_.tasks->Find(*id);
    if (!task || task->WS() != call.scope.WS()) return out;
    out["taskid"] = task->ID();
    switch (task->Status()) {
      case services::tasks::kFailed: {
        Error failed = task->Failure();
        ctx_.tasks->Delete(task);
        return failed;
      }
      case services::tasks::kFinished: {
        auto f = ctx_.tmpfiles->Find(task->ValInt64());
        Result<int64_t> size = Error("gone");
        if (f && f->ws == task->WS()) size = ctx_.tmpfiles->Size(*f);
        if (size) {
          out["size"] = *size;
        } else {
          ctx_.tasks->Delete(task);
        }
        return out;
      }
      default:
        return out;
    }
  });

  // "/admin/delexport": deletes an export task of the caller's workspace with its archive.
  api::Post(router, "/admin/delexport", [this](api::Call& call) -> Result<ojson> {
    auto id = api::IntMember(call.body, "taskid");
    if (!id) return BindError(id.error());
    std::shared_ptr<services::tasks::Task> task = ctx_.tasks->Find(*id);
    if (task && task->WS() == call.scope.WS() && task->Key() == kExportKey) {
      ctx_.tasks->Delete(task);
    }
    ojson out = http::Resp();
    out["taskid"] = 0;
    out["size"] = 0;
    return out;
  });

  // "/admin/exportdwn/<task id>": the archive of a finished export task.
  api::Get(router, R"(/admin/exportdwn/([^/]*))", [this](api::Call& call) -> Result<ojson> {
    AVTO_ASSIGN_OR_RETURN(std::shared_ptr<pool::PoolDB> db, call.scope.WholeWorkspace(pool::kFull));
    const std::string text =
        call.req.matches.size() > 1 ? std::string(call.req.matches[1]) : std::string();
    AVTO_ASSIGN_OR_RETURN(int64_t id, ParseId(text));
    std::shared_ptr<services::tasks::Task> task = id != 0 ? ctx_.tasks->Find(id) : nullptr;
    if (!task || task->WS() != db->WS() || task->Key() != kExportKey ||
        task->Status() != services::tasks::kFinished) {
      return base::lang::Err("errunkexport");
    }
    AVTO_ASSIGN_OR_RETURN(fs::path path, ctx_.tmpfiles->PathFor(db->WS(), task->ValInt64()));
    // Opened now: the archive stays readable to the end of the answer even when its task is
    // deleted meanwhile.
    auto fd = std::make_shared<sys::Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd->valid() || ::fstat(fd->get(), &st) != 0) return base::lang::Err("errunkexport");
    const auto size = static_cast<size_t>(st.st_size);
    call.res.status = 200;
    call.res.set_header("Content-Disposition",
                        "attachment; filename=" + ExportName(ctx_.now ? ctx_.now() : SystemNow()));
    call.res.set_content_provider(size, "application/octet-stream",
                                  [fd](size_t offset, size_t length, httplib::DataSink& sink) {
                                    char buf[256 * 1024];
                                    while (length > 0) {
                                      size_t want = std::min(length, sizeof buf);
                                      ssize_t n =
                                          ::pread(fd->get(), buf, want, static_cast<off_t>(offset));
                                      if (n < 0 && errno == EINTR) continue;
                                      if (n <= 0) return false;
                                      if (!sink.write(buf, static_cast<size_t>(n))) return false;
                                      offset += static_cast<size_t>(n);
                                      length -= static_cast<size_t>(n);
                                    }
                                    return true;
                                  });
    call.sent = true;
    return ojson();
  });

  // "/admin/import": replaces the caller's workspace with an uploaded archive.
  api::Post(router, "/admin/import", [this](api::Call& call) -> Result<ojson> {
    if (ctx_.RunMode() == 0) return Error("online import is not available");
    AVTO_ASSIGN_OR_RETURN(std::shared_ptr<pool::PoolDB> db, call.scope.WholeWorkspace(pool::kFull));
    // The first uploaded file, whatever its field is called.
    const http::Part* upload = call.form.files.empty() ? nullptr : &call.form.files.front();
    Blocked blocked(*db);
    if (!upload) {
      blocked.Release();
      AVTO_TRY(ctx_.pool->Reopen(db->WS()));
      return http::Resp();
    }
    AVTO_TRY(Replace(*db, *upload));
    return http::Resp();
  });
}

}  // namespace avto::modules::admin
