// Workspaces: opening, creating and reopening their databases. The register is in
// pool_register.cpp, the password checks in pool_passwords.cpp, the user cache in
// pool_users.cpp and the closing of idle workspaces in pool_idle.cpp.
#include "pool/pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/lang.h"
#include "base/log.h"
#include "engine/fileutil.h"

namespace avto::pool {
namespace fs = std::filesystem;

// ---- PoolDB ----

PoolDB::PoolDB(int32_t ws, std::unique_ptr<engine::DB> db, fs::path dir)
    : ws_(ws), db_(std::move(db)), dir_(std::move(dir)) {}

fs::path PoolDB::Path(std::string_view name) const {
  return name.empty() ? dir_ : dir_ / std::string(name);
}

const std::vector<std::string>& PoolDB::WatchedTables() {
  static const std::vector<std::string> tables{"users", "roles"};
  return tables;
}

namespace {

// Whether this process is at (or within a few of) its limit of open descriptors, which an
// opening needs several of (the database, its journal and shared memory, the readers).
bool OutOfDescriptors() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return errno == EMFILE || errno == ENFILE;
  rlim_t used = 0;
  while (::readdir(dir)) ++used;
  ::closedir(dir);
  return used + 8 >= lim.rlim_cur;
}

}  // namespace

// ---- Pool ----

Result<std::unique_ptr<Pool>> Pool::Init(PoolOptions options) {
  if (!options.logs) options.logs = std::make_shared<base::log::Logs>();
  if (options.nodes < 1 || options.node < 0 || options.node >= options.nodes) {
    return Error(fmt::format("node {} of {}: no such node", options.node, options.nodes));
  }
  std::unique_ptr<Pool> p(new Pool(std::move(options)));
  p->registerPath_ = p->opts_.dataDir / "pools.txt";
  if (p->opts_.loadRegister) AVTO_TRY(p->LoadPools());
  return p;
}

fs::path Pool::WorkspaceDir(int32_t ws) const {
  return ws <= 0 ? opts_.dataDir : opts_.dataDir / std::to_string(ws);
}

Status Pool::Watch(engine::DB& db) {
  return db.Sql().WatchTables(PoolDB::WatchedTables());
}

Result<std::shared_ptr<PoolDB>> Pool::Lookup(int32_t ws) {
  ReaderLock lock(mu_);
  auto it = dbs_.find(ws);
  if (it == dbs_.end() || !it->second) return std::shared_ptr<PoolDB>();
  if (it->second->IsBlocked()) return base::lang::Err("blocked");
  return it->second;
}

Mutex& Pool::OpenLock(int32_t ws) {
  WriterLock lock(mu_);
  auto& m = openLocks_[ws];
  if (!m) m = std::make_unique<Mutex>();
  return *m;
}

Result<std::shared_ptr<PoolDB>> Pool::OpenDisk(int32_t ws) {
  fs::path dir = WorkspaceDir(ws);
  auto db = engine::DB::CreateDB("sqlite", (dir / "app.db").string(), (dir / "storage").string(),
                                 *opts_.base);
  if (!db) {
    opts_.logs->Print(db.error());
    // Out of file descriptors: the request is told to come back, the process goes on.
    if (OutOfDescriptors()) return base::lang::Err("efiles");
    return std::move(db).error();
  }
  AVTO_TRY(Watch(**db));
  auto pdb = std::make_shared<PoolDB>(ws, std::move(*db), dir);
  pdb->Touch(opts_.now());
  // The folder size is measured in the background so that opening does not wait for it.
  std::weak_ptr<PoolDB> weak = pdb;
  std::thread([weak, dir, logs = opts_.logs] {
    auto size = engine::file::Size(dir);
    if (auto p = weak.lock()) {
      if (size) {
        p->Db().Size = *size;
      } else {
        logs->Print("openDB size", size.error());
      }
    }
  }).detach();
  return pdb;
}

Result<std::shared_ptr<PoolDB>> Pool::Open(int32_t ws) {
  AVTO_ASSIGN_OR_RETURN(std::shared_ptr<PoolDB> db, Lookup(ws));
  if (db) return db;
  // One request opens the workspace; others for it wait here and then find it open.
  MutexLock opening(OpenLock(ws));
  AVTO_ASSIGN_OR_RETURN(db, Lookup(ws));
  if (db) return db;
  AVTO_ASSIGN_OR_RETURN(db, OpenDisk(ws));
  {
    WriterLock lock(mu_);
    dbs_[ws] = db;
  }
  CloseOverLimit();
  return db;
}

Result<std::shared_ptr<PoolDB>> Pool::CreateDisk(int32_t ws, std::string_view login,
                                                 std::string_view passhash) {
  fs::path dir = WorkspaceDir(ws);
  bool own = ws != 0;
  if (own && ::mkdir(dir.c_str(), 0755) != 0) {
    return Error(fmt::format("mkdir {}: {}", dir.string(), std::strerror(errno)));
  }
  auto fail = [&](Error e) -> Error {
    if (own) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    return e;
  };
  // Workspace 0 lives in the data directory itself: its storage folder may be left from an
  // earlier try that failed further on, and must not stop this one.
  if (::mkdir((dir / "storage").c_str(), 0755) != 0 && (own || errno != EEXIST)) {
    return fail(
        Error(fmt::format("mkdir {}: {}", (dir / "storage").string(), std::strerror(errno))));
  }
  auto db = engine::DB::CreateDB("sqlite", (dir / "app.db").string(), (dir / "storage").string(),
                                 *opts_.base);
  if (!db) {
    opts_.logs->Print(db.error());
    return fail(std::move(db).error());
  }
  {
    auto tx = (*db)->Sql().Begin();
    if (!tx) return fail(std::move(tx).error());
    auto role = tx->Insert("INSERT INTO roles (name) VALUES (?)", {std::string("Администраторы")});
    if (!role) return fail(std::move(role).error());
    auto user = tx->Insert(
        "INSERT INTO users (login, passhash, name, id_role, last) VALUES (?, ?, '', 1, ?)",
        {std::string(login), std::string(passhash), UnixSeconds(opts_.now())});
    if (!user) return fail(std::move(user).error());
    if (auto st = tx->Commit(); !st) return fail(std::move(st).error());
  }
  if (auto st = Watch(**db); !st) return fail(std::move(st).error());
  auto pdb = std::make_shared<PoolDB>(ws, std::move(*db), dir);
  pdb->Touch(opts_.now());
  return pdb;
}

Status Pool::Create(int32_t ws, std::string_view login, std::string_view passhash) {
  MutexLock opening(OpenLock(ws));
  AVTO_ASSIGN_OR_RETURN(std::shared_ptr<PoolDB> pdb, CreateDisk(ws, login, passhash));
  {
    WriterLock guard(mu_);
    dbs_[ws] = std::move(pdb);
  }
  CloseOverLimit();
  return Ok();
}

int64_t Pool::CountUsers(int32_t ws) {
  auto db = Open(ws);
  if (!db) return 0;
  auto row = (*db)->Db().Sql().QueryRow("SELECT count(*) FROM users");
  if (!row) return 0;
  return engine::sql::AsInt((*row)[0]);
}

Pool::~Pool() {
  std::vector<std::shared_ptr<PoolDB>> open = OpenWorkspaces();
  for (auto& db : open) db->DropUser(0);
}

Result<std::shared_ptr<PoolDB>> Pool::Reopen(int32_t ws) {
  return ReopenWith(
      ws, [] { return Ok(); }, [] {});
}

Result<std::shared_ptr<PoolDB>> Pool::ReopenWith(int32_t ws, const std::function<Status()>& change,
                                                 const std::function<void()>& undo) {
  // Requests for the workspace wait for the new database instead of opening their own.
  MutexLock opening(OpenLock(ws));
  std::shared_ptr<PoolDB> old;
  {
    WriterLock lock(mu_);
    if (auto it = dbs_.find(ws); it != dbs_.end()) {
      old = std::move(it->second);
      dbs_.erase(it);
    }
  }
  if (old) {
    old->DropUser(0);
    old->Db().Sql().Close();
  }
  auto reopen = [&]() -> Result<std::shared_ptr<PoolDB>> {
    AVTO_ASSIGN_OR_RETURN(std::shared_ptr<PoolDB> db, OpenDisk(ws));
    WriterLock lock(mu_);
    dbs_[ws] = db;
    return db;
  };
  Status changed = change();
  if (!changed) {
    (void)reopen();
    return std::move(changed).error();
  }
  auto db = reopen();
  if (!db) {
    undo();
    (void)reopen();
    return std::move(db).error();
  }
  return db;
}

std::vector<std::shared_ptr<PoolDB>> Pool::OpenWorkspaces() {
  ReaderLock lock(mu_);
  std::vector<std::shared_ptr<PoolDB>> out;
  for (auto& [ws, db] : dbs_) {
    if (db) out.push_back(db);
  }
  return out;
}

}  // namespace avto::pool
