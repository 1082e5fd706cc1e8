#include "pool/pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/lang.h"
#include "base/log.h"
#include "engine/fileutil.h"
#include "pool/password.h"
#include "sys/text.h"

namespace avto::pool {
namespace fs = std::filesystem;

namespace {

using sys::Trim;

template <class T>
bool ParseNum(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Lower-cases ASCII and the Cyrillic letters of UTF-8 text, so that logins compare
// without regard to letter case.
std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(std::tolower(c));
      continue;
    }
    if (i + 1 < s.size()) {
      unsigned char d = s[i + 1];
      // А-П (D0 90-9F) -> а-п (D0 B0-BF); Р-Я (D0 A0-AF) -> р-я (D1 80-8F); Ё (D0 81) -> ё (D1 91)
      if (c == 0xD0 && d >= 0x90 && d <= 0x9F) {
        out += static_cast<char>(0xD0);
        out += static_cast<char>(d + 0x20);
        ++i;
        continue;
      }
      if (c == 0xD0 && d >= 0xA0 && d <= 0xAF) {
        out += static_cast<char>(0xD1);
        out += static_cast<char>(d - 0x20);
        ++i;
        continue;
      }
      if (c == 0xD0 && d == 0x81) {
        out += static_cast<char>(0xD1);
        out += static_cast<char>(0x91);
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

std::optional<PoolInfo> ParsePoolLine(std::string_view line) {
  std::string_view parts[4];
  std::string_view rest = line;
  for (int i = 0; i < 3; ++i) {
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    parts[i] = rest.substr(0, sp);
    rest = rest.substr(sp + 1);
  }
  parts[3] = rest;
  PoolInfo info;
  if (!ParseNum(parts[0], info.id) || !ParseNum(parts[1], info.created)) return std::nullopt;
  info.passhash = std::string(Trim(parts[2]));
  info.login = std::string(Trim(parts[3]));
  return info;
}

int32_t NextOwnNumber(int32_t after, int32_t node, int32_t nodes) {
  int32_t n = std::max(after, 0) + 1;
  n += ((node - n % nodes) % nodes + nodes) % nodes;
  return n;
}

std::string FoldLogin(std::string_view login) {
  return FoldCase(login);
}

std::string FormatPoolLine(const PoolInfo& info) {
  return fmt::format("{} {} {} {}\n", info.id, info.created, info.passhash, info.login);
}

// ---- PoolDB ----

PoolDB::PoolDB(int32_t ws, std::unique_ptr<engine::DB> db, fs::path dir)
    : ws_(ws), db_(std::move(db)), dir_(std::move(dir)) {}

fs::path PoolDB::Path(std::string_view name) const {
  return name.empty() ? dir_ : dir_ / std::string(name);
}

void PoolDB::SetShare(const std::string& name, std::any value) {
  std::lock_guard l(shareMu_);
  share_[name] = std::move(value);
}

std::any PoolDB::GetShare(const std::string& name) const {
  std::lock_guard l(shareMu_);
  auto it = share_.find(name);
  return it == share_.end() ? std::any() : it->second;
}

const std::vector<std::string>& PoolDB::WatchedTables() {
  static const std::vector<std::string> tables{"users", "roles"};
  return tables;
}

std::shared_ptr<User> PoolDB::CachedUser(int32_t userId) const {
  std::lock_guard l(usersMu_);
  auto it = users_.find(userId);
  return it == users_.end() ? nullptr : it->second;
}

void PoolDB::CacheUser(const std::shared_ptr<User>& user) {
  std::lock_guard l(usersMu_);
  users_[user->info.id] = user;
}

void PoolDB::DropUser(int32_t userId) {
  // Destroyed outside the lock: a user may hold the last reference to this workspace.
  std::map<int32_t, std::shared_ptr<User>> gone;
  std::lock_guard l(usersMu_);
  if (userId <= 0) {
    gone.swap(users_);
  } else if (auto it = users_.find(userId); it != users_.end()) {
    gone.emplace(it->first, std::move(it->second));
    users_.erase(it);
  }
}

bool PoolDB::InUse(const std::shared_ptr<PoolDB>& self, long poolRefs) const {
  std::lock_guard l(usersMu_);
  for (const auto& [id, user] : users_) {
    if (user && user.use_count() > 1) return true;
  }
  // Each cached user holds its workspace; anything beyond those and the pool's is a holder.
  return self.use_count() > poolRefs + static_cast<long>(users_.size());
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

Status Pool::LoadPools() {
  std::ifstream in(registerPath_, std::ios::binary);
  if (!in) {
    int fd = ::open(registerPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (fd < 0)
      return Error(fmt::format("open {}: {}", registerPath_.string(), std::strerror(errno)));
    ::close(fd);
    return Ok();
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::lock_guard lock(mu_);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    if (auto info = ParsePoolLine(line)) {
      list_.push_back(*info);
      ids_.insert(info->id);
      logins_[info->login] = *info;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return Ok();
}

Status Pool::Watch(engine::DB& db) {
  return db.Sql().WatchTables(PoolDB::WatchedTables());
}

Result<std::shared_ptr<PoolDB>> Pool::Lookup(int32_t ws) {
  std::shared_lock lock(mu_);
  auto it = dbs_.find(ws);
  if (it == dbs_.end() || !it->second) return std::shared_ptr<PoolDB>();
  if (it->second->IsBlocked()) return base::lang::Err("blocked");
  return it->second;
}

std::mutex& Pool::OpenLock(int32_t ws) {
  std::lock_guard lock(mu_);
  auto& m = openLocks_[ws];
  if (!m) m = std::make_unique<std::mutex>();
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
  std::lock_guard opening(OpenLock(ws));
  AVTO_ASSIGN_OR_RETURN(db, Lookup(ws));
  if (db) return db;
  AVTO_ASSIGN_OR_RETURN(db, OpenDisk(ws));
  {
    std::lock_guard lock(mu_);
    dbs_[ws] = db;
  }
  Trim();
  return db;
}

Result<std::shared_ptr<User>> Pool::LoadUser(PoolDB& db, int32_t userId) {
  // Read before the row: a change committed in between makes the next request read again,
  // never the other way round (the count grows only after a commit).
  const uint64_t changes = db.Db().Sql().Changes();
  auto row = db.Db().Sql().QueryRow(
      "SELECT u.id, u.login, u.passhash, u.name, u.branch, u.id_role, r.rights FROM users as u "
      "LEFT JOIN roles as r ON r.id = u.id_role WHERE u.id = ?",
      {int64_t{userId}});
  if (!row) {
    // A deleted user's token is refused like one of a changed password.
    if (engine::sql::IsNoRows(row.error())) return base::lang::Err("eauth");
    return std::move(row).error();
  }
  const auto& v = *row;
  if (std::holds_alternative<std::monostate>(v[6])) {
    // The group row is gone: the rights cannot be known.
    return Error("sql: converting NULL to string is unsupported");
  }
  auto user = std::make_shared<User>();
  user->changes = changes;
  user->info.id = static_cast<int32_t>(engine::sql::AsInt(v[0]));
  user->info.login = engine::sql::AsText(v[1]);
  user->info.passhash = engine::sql::AsText(v[2]);
  user->info.name = engine::sql::AsText(v[3]);
  user->info.branch = engine::sql::AsInt(v[4]);
  user->info.roleId = engine::sql::AsInt(v[5]);
  user->info.rights = engine::sql::AsText(v[6]);
  user->info.levels = ParseRights(user->info.rights, opts_.groupCount);
  user->tableGroups = opts_.tableGroups;
  return user;
}

void Pool::LastSeen(PoolDB& db, User& user) {
  TimePoint now = opts_.now();
  bool save = false;
  {
    std::lock_guard l(db.usersMu_);
    user.last = now;
    if (now > user.saved + std::chrono::minutes(15)) {
      user.saved = now;
      save = true;
    }
  }
  // The state file is written outside every lock.
  if (save && user.states && opts_.noteSeen) opts_.noteSeen(*user.states, UnixSeconds(now));
}

Result<std::shared_ptr<User>> Pool::Get(int32_t ws, int32_t userId) {
  AVTO_ASSIGN_OR_RETURN(std::shared_ptr<PoolDB> db, Open(ws));
  // The common case costs a map lookup and an atomic read.
  std::shared_ptr<User> user = db->CachedUser(userId);
  if (!user || user->changes != db->Db().Sql().Changes()) {
    std::lock_guard loading(db->loadMu_);
    std::shared_ptr<User> old = db->CachedUser(userId);
    if (old && old->changes == db->Db().Sql().Changes()) {
      user = old;  // read by another request meanwhile
    } else {
      auto loaded = LoadUser(*db, userId);
      if (!loaded) {
        db->DropUser(userId);
        return std::move(loaded).error();
      }
      user = std::move(*loaded);
      user->db = db;
      if (old) {
        // The same person: the state in memory (possibly ahead of its file) and the
        // interface choices carry over.
        user->states = old->states;
        user->SetTheme(old->Theme());
        std::lock_guard l(db->usersMu_);
        user->last = old->last;
        user->saved = old->saved;
      } else {
        int64_t stateId = (static_cast<int64_t>(db->WS()) << 32) + userId;
        if (opts_.loadState) {
          AVTO_ASSIGN_OR_RETURN(user->states, opts_.loadState(stateId));
        }
      }
      db->CacheUser(user);
    }
  }
  LastSeen(*db, *user);
  db->Touch(opts_.now());
  return user;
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
  std::lock_guard opening(OpenLock(ws));
  AVTO_ASSIGN_OR_RETURN(std::shared_ptr<PoolDB> pdb, CreateDisk(ws, login, passhash));
  {
    std::lock_guard guard(mu_);
    dbs_[ws] = std::move(pdb);
  }
  Trim();
  return Ok();
}

Result<PoolInfo> Pool::CreatePool(std::string_view login, std::string_view password) {
  if (HasLogin(login)) return base::lang::Err("elogin", login);
  // bcrypt takes a noticeable fraction of a second: no lock is held meanwhile.
  AVTO_ASSIGN_OR_RETURN(std::string hash, HashPassword(password));
  std::lock_guard changing(registerMu_);
  PoolInfo info;
  {
    std::shared_lock lock(mu_);
    if (logins_.count(login)) return base::lang::Err("elogin", login);
    info.id = NextOwnNumber(list_.empty() ? 0 : list_.back().id, opts_.node, opts_.nodes);
  }
  for (int i = 0; i < 10000; ++i) {
    std::error_code ec;
    if (!fs::exists(WorkspaceDir(info.id), ec)) break;
    info.id = NextOwnNumber(info.id, opts_.node, opts_.nodes);
  }
  info.created = UnixSeconds(opts_.now());
  info.passhash = hash;
  info.login = std::string(login);
  if (!fs::exists(registerPath_)) {
    return Error(fmt::format("open {}: no such file or directory", registerPath_.string()));
  }
  AVTO_TRY(engine::file::AppendFile(registerPath_, FormatPoolLine(info)));
  std::lock_guard opening(OpenLock(info.id));
  AVTO_ASSIGN_OR_RETURN(std::shared_ptr<PoolDB> pdb, CreateDisk(info.id, login, hash));
  {
    std::lock_guard lock(mu_);
    dbs_[info.id] = std::move(pdb);
    logins_[info.login] = info;
    list_.push_back(info);
    ids_.insert(info.id);
  }
  Trim();
  return info;
}

Result<std::optional<UserInfo>> Pool::Verify(int32_t ws, std::string_view login,
                                             std::string_view password) {
  AVTO_ASSIGN_OR_RETURN(std::shared_ptr<PoolDB> db, Open(ws));
  auto rows = db->Db().Sql().Query("SELECT id, login, passhash FROM users ORDER BY id");
  if (!rows) return std::move(rows).error();
  std::string want = FoldCase(login);
  for (const auto& r : rows->rows) {
    if (FoldCase(engine::sql::AsText(r[1])) != want) continue;
    UserInfo info;
    info.id = static_cast<int32_t>(engine::sql::AsInt(r[0]));
    info.login = engine::sql::AsText(r[1]);
    info.passhash = engine::sql::AsText(r[2]);
    if (CheckPassword(info.passhash, password)) return std::optional<UserInfo>(info);
    return std::optional<UserInfo>();
  }
  return std::optional<UserInfo>();
}

std::optional<PoolInfo> Pool::VerifyPool(std::string_view login, std::string_view password) {
  std::optional<PoolInfo> info;
  {
    std::shared_lock lock(mu_);
    auto it = logins_.find(login);
    if (it == logins_.end()) return std::nullopt;
    info = it->second;
  }
  if (CheckPassword(info->passhash, password)) return info;
  return std::nullopt;
}

Status Pool::WriteRegister(const std::vector<PoolInfo>& list) {
  std::string text;
  for (const auto& info : list) text += FormatPoolLine(info);
  // Written beside, flushed to the disk and renamed over, so that a crash or a failed write
  // leaves either the old register or the new one, never a part of it.
  fs::path tmp = registerPath_;
  tmp += ".new";
  auto fail = [&](const std::string& what) {
    Error e(fmt::format("{} {}: {}", what, tmp.string(), std::strerror(errno)));
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return e;
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error(fmt::format("open {}: {}", tmp.string(), std::strerror(errno)));
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    return fail("sync");
  }
  ::close(fd);
  ::chmod(tmp.c_str(), 0644);
  if (::rename(tmp.c_str(), registerPath_.c_str()) != 0) return fail("rename");
  return Ok();
}

Status Pool::ChangePass(int32_t ws, std::string_view passhash) {
  // The register's changes are written one after another in the order they were made.
  std::lock_guard changing(registerMu_);
  std::vector<PoolInfo> list;
  {
    std::shared_lock lock(mu_);
    list = list_;
  }
  bool found = false;
  for (auto& info : list) {
    if (info.id == ws) {
      info.passhash = std::string(passhash);
      found = true;
    }
  }
  if (!found) return Ok();
  // The register in memory changes only once the file holds the change: a failed write
  // leaves both as they were. The list cannot change meanwhile (registerMu_).
  AVTO_TRY(WriteRegister(list));
  std::unique_lock lock(mu_);
  list_ = std::move(list);
  for (const auto& info : list_) {
    auto it = logins_.find(info.login);
    if (info.id == ws && it != logins_.end() && it->second.id == ws) it->second = info;
  }
  return Ok();
}

int64_t Pool::CountUsers(int32_t ws) {
  auto db = Open(ws);
  if (!db) return 0;
  auto row = (*db)->Db().Sql().QueryRow("SELECT count(*) FROM users");
  if (!row) return 0;
  return engine::sql::AsInt((*row)[0]);
}

Status Pool::ClearUser(int32_t ws, int32_t userId) {
  AVTO_ASSIGN_OR_RETURN(std::shared_ptr<PoolDB> db, Open(ws));
  db->DropUser(userId);
  return Ok();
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
  std::lock_guard opening(OpenLock(ws));
  std::shared_ptr<PoolDB> old;
  {
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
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

bool Pool::IsRegistered(int32_t ws) {
  std::shared_lock lock(mu_);
  return ids_.count(ws) > 0;
}

bool Pool::HasLogin(std::string_view login) {
  std::shared_lock lock(mu_);
  return logins_.count(login) > 0;
}

std::vector<PoolInfo> Pool::Register() {
  std::shared_lock lock(mu_);
  return list_;
}

void Pool::SetLimits(std::chrono::minutes idle, size_t maxOpen, std::function<bool(PoolDB&)> keep) {
  std::lock_guard lock(limitsMu_);
  idle_ = idle;
  maxOpen_ = maxOpen;
  keep_ = std::move(keep);
}

void Pool::Trim() {
  size_t limit = 0;
  {
    std::lock_guard lock(limitsMu_);
    limit = maxOpen_;
  }
  if (limit == 0) return;
  size_t open = 0;
  {
    std::shared_lock lock(mu_);
    open = dbs_.size();
  }
  if (open > limit) CloseIdle(opts_.now());
}

size_t Pool::CloseIdle(TimePoint now) {
  std::chrono::minutes idle;
  size_t maxOpen = 0;
  std::function<bool(PoolDB&)> keep;
  {
    std::lock_guard lock(limitsMu_);
    idle = idle_;
    maxOpen = maxOpen_ > 0 ? maxOpen_ : SIZE_MAX;
    keep = keep_;
  }
  // Chosen and taken out of the map under the pool's lock; forgotten outside it, since the
  // last reference may close a database.
  std::vector<std::shared_ptr<PoolDB>> closed;
  {
    std::lock_guard lock(mu_);
    struct Candidate {
      int32_t ws;
      TimePoint last;
    };
    std::vector<Candidate> closable;
    size_t open = 0;
    for (auto& [ws, db] : dbs_) {
      if (!db) continue;
      ++open;
      if (db->IsBlocked() || db->InUse(db, 1)) continue;
      if (keep && keep(*db)) continue;
      closable.push_back({ws, db->Last()});
    }
    // The least recently used first.
    std::sort(closable.begin(), closable.end(),
              [](const Candidate& a, const Candidate& b) { return a.last < b.last; });
    for (const Candidate& c : closable) {
      const bool idleLong = idle.count() > 0 && now - c.last >= idle;
      if (!idleLong && open <= maxOpen) break;
      std::shared_ptr<PoolDB> db = DetachLocked(c.ws);
      if (!db) continue;
      closed.push_back(std::move(db));
      --open;
    }
  }
  for (auto& db : closed) db->DropUser(0);
  return closed.size();
}

std::vector<int32_t> Pool::Workspaces() {
  if (!opts_.loadRegister) return {0};
  std::shared_lock lock(mu_);
  return std::vector<int32_t>(ids_.begin(), ids_.end());
}

Status Pool::Visit(int32_t ws, const std::function<void(PoolDB&)>& work) {
  bool wasOpen = false;
  {
    std::shared_lock lock(mu_);
    auto it = dbs_.find(ws);
    wasOpen = it != dbs_.end() && it->second;
  }
  AVTO_ASSIGN_OR_RETURN(std::shared_ptr<PoolDB> db, Open(ws));
  const TimePoint opened = db->Last();
  work(*db);
  if (wasOpen) return Ok();
  std::shared_ptr<PoolDB> closed;
  {
    std::lock_guard lock(mu_);
    auto it = dbs_.find(ws);
    // Holders: the map and `db`. A request touches the workspace when it takes a user.
    if (it == dbs_.end() || it->second != db || db->IsBlocked() || db->Last() != opened ||
        db->InUse(db, 2)) {
      return Ok();
    }
    closed = DetachLocked(ws);
  }
  // Forgotten outside the pool's lock: the last reference closes the database.
  if (closed) closed->DropUser(0);
  return Ok();
}

std::shared_ptr<PoolDB> Pool::DetachLocked(int32_t ws) {
  // A workspace being opened or reopened right now is left to that.
  auto lockIt = openLocks_.find(ws);
  std::unique_lock<std::mutex> opening;
  if (lockIt != openLocks_.end() && lockIt->second) {
    opening = std::unique_lock<std::mutex>(*lockIt->second, std::try_to_lock);
    if (!opening.owns_lock()) return nullptr;
  }
  auto it = dbs_.find(ws);
  if (it == dbs_.end()) return nullptr;
  std::shared_ptr<PoolDB> db = std::move(it->second);
  dbs_.erase(it);
  return db;
}

std::vector<std::shared_ptr<PoolDB>> Pool::OpenWorkspaces() {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<PoolDB>> out;
  for (auto& [ws, db] : dbs_) {
    if (db) out.push_back(db);
  }
  return out;
}

}  // namespace avto::pool
