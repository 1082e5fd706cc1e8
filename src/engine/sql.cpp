// The SQLite access layer.
//
// Connection design. Each workspace database is used by many request threads at once, and
// most of their work is reading. SQLite in WAL mode lets any number of readers run in
// parallel with one writer, each reader seeing the last committed state, but a single
// connection may only be used by one thread at a time, and a transaction belongs to the
// connection it was begun on: statements of another thread on that connection would join
// the transaction. Hence:
//   - one writer connection, guarded by a mutex that a transaction (Tx) holds from BEGIN
//     IMMEDIATE to COMMIT/ROLLBACK, and that an autocommit Exec/Insert holds for one
//     statement; writers queue on the mutex instead of failing with SQLITE_BUSY;
//   - a small pool of reader connections (opened lazily, at most kMaxReaders, query_only)
//     for Database::Query, so that listings never wait for a running write transaction;
//   - every connection keeps its prepared statements (prepared once, reset after use) and
//     has a busy timeout for the rare moments SQLite itself makes a reader wait (WAL
//     recovery, a checkpoint).
// A thread that holds a transaction and calls Exec/Insert/Begin on the Database would wait
// for itself; that is reported as an error instead.
#include "engine/sql.h"

#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/mutex.h"
#include "engine/like.h"

namespace avto::engine::sql {

namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr size_t kMaxReaders = 4;
// Statements built from filters vary; the cache is emptied when it grows past this.
constexpr size_t kMaxCachedStatements = 256;
// Counts remembered by a reader connection (see ReadTx::Count); emptied past this.
constexpr size_t kMaxCachedCounts = 64;

constexpr std::string_view kClosed = "sql: database is closed";
constexpr std::string_view kTxDone = "sql: transaction has already been committed or rolled back";
constexpr std::string_view kSelfLock =
    "sql: the writer connection is held by a transaction of this thread";

// Whether the rest of a statement text holds only blanks and semicolons.
bool OnlySeparators(std::string_view tail) {
  for (char c : tail) {
    if (c != ';' && c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

std::string TakeText(Value& v) {
  if (auto* text = std::get_if<std::string>(&v)) return std::move(*text);
  return AsText(v);
}

std::string AsText(const Value& v) {
  switch (v.index()) {
    case 1:
      return std::to_string(std::get<int64_t>(v));
    case 2: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, std::get<double>(v));
      return std::string(buf, r.ptr);
    }
    case 3:
      return std::get<std::string>(v);
    default:
      return "";
  }
}

int64_t AsInt(const Value& v) {
  switch (v.index()) {
    case 1:
      return std::get<int64_t>(v);
    case 2:
      return static_cast<int64_t>(std::get<double>(v));
    case 3: {
      const std::string& s = std::get<std::string>(v);
      int64_t n = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), n);
      if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
      return n;
    }
    default:
      return 0;
  }
}

bool IsNoRows(const Error& e) {
  return e.Text() == kNoRows;
}

Result<std::vector<Value>> Executor::QueryRow(std::string_view sql, const Args& args) {
  AVTO_ASSIGN_OR_RETURN(Rows rows, Query(sql, args));
  if (rows.rows.empty()) return Error(std::string(kNoRows));
  return std::move(rows.rows.front());
}

// One SQLite connection with its statement cache. Used by one thread at a time (the
// Database's locks see to that).
// Hashes std::string and std::string_view alike, for lookups by a view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(const std::filesystem::path& file, bool reader) {
    static std::once_flag configured;
    std::call_once(configured, [] {
      // Without memory statistics SQLite's allocations take no process-wide lock, which
      // every connection of every request thread would otherwise queue on. Refused
      // harmlessly when SQLite was already in use.
      sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    });
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(file.string().c_str(), &db, flags, nullptr);
    std::unique_ptr<Conn> conn(new Conn(db));  // closes the handle on every path
    if (rc != SQLITE_OK) {
      return Error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 0);
    // Text filters ignore letter case in Russian as in Latin.
    if (int like = RegisterLike(db); like != SQLITE_OK) return Error(sqlite3_errstr(like));
    // The count fails on a file that is not a database before anything else touches it.
    AVTO_TRY(conn->Query("SELECT count(*) FROM sqlite_master", {}));
    if (!reader) {
      AVTO_TRY(conn->Exec("PRAGMA journal_mode=WAL", {}));
    }
    AVTO_TRY(conn->Exec("PRAGMA synchronous=NORMAL", {}));
    AVTO_TRY(conn->Exec("PRAGMA foreign_keys=OFF", {}));
    if (reader) {
      AVTO_TRY(conn->Exec("PRAGMA query_only=1", {}));
    }
    return conn;
  }

  ~Conn() {
    for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<int64_t> Exec(std::string_view sql, const Args& args) {
    if (args.empty() && sql.find(';') != std::string_view::npos) {
      // Several statements (a script of DDL): sqlite3_exec runs them one after another.
      std::string text(sql);
      char* msg = nullptr;
      int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
      if (rc != SQLITE_OK) {
        std::string err = msg != nullptr ? msg : sqlite3_errmsg(db_);
        sqlite3_free(msg);
        return Error(err);
      }
      return static_cast<int64_t>(sqlite3_changes64(db_));
    }
    AVTO_ASSIGN_OR_RETURN(sqlite3_stmt * stmt, Prepare(sql, args));
    if (stmt == nullptr) return int64_t{0};
    Reset reset{stmt};
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Error(sqlite3_errmsg(db_));
    }
    return static_cast<int64_t>(sqlite3_changes64(db_));
  }

  Result<int64_t> Insert(std::string_view sql, const Args& args) {
    AVTO_TRY(Exec(sql, args));
    return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
  }

  Result<Rows> Query(std::string_view sql, const Args& args) {
    AVTO_ASSIGN_OR_RETURN(sqlite3_stmt * stmt, Prepare(sql, args));
    Rows out;
    if (stmt == nullptr) return out;
    Reset reset{stmt};
    int n = sqlite3_column_count(stmt);
    out.columns.reserve(n);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt, i);
      out.columns.emplace_back(name != nullptr ? name : "");
    }
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Error(sqlite3_errmsg(db_));
      std::vector<Value> row;
      row.reserve(n);
      for (int i = 0; i < n; ++i) row.push_back(Column(stmt, i));
      out.rows.push_back(std::move(row));
    }
    return out;
  }

  sqlite3* Handle() { return db_; }

  // Reader only: the integer of the first column of the first row of `sql`, remembered with
  // the database's data version `version` of the read transaction it was read in.
  Result<int64_t> Count(std::string_view sql, const Args& args, int64_t version) {
    std::string key(sql);
    key += '\0';
    for (const Value& v : args) {
      key += static_cast<char>('0' + v.index());
      if (const auto* i = std::get_if<int64_t>(&v)) {
        key.append(reinterpret_cast<const char*>(i), sizeof *i);
      } else if (const auto* d = std::get_if<double>(&v)) {
        key.append(reinterpret_cast<const char*>(d), sizeof *d);
      } else if (const auto* t = std::get_if<std::string>(&v)) {
        const uint64_t n = t->size();
        key.append(reinterpret_cast<const char*>(&n), sizeof n);
        key += *t;
      }
    }
    if (auto it = counts_.find(key); it != counts_.end() && it->second.version == version) {
      return it->second.count;
    }
    AVTO_ASSIGN_OR_RETURN(Rows rows, Query(sql, args));
    const int64_t n = rows.rows.empty() || rows.rows[0].empty() ? 0 : AsInt(rows.rows[0][0]);
    if (counts_.size() >= kMaxCachedCounts) counts_.clear();
    counts_[std::move(key)] = CachedCount{version, n};
    return n;
  }

  // Writer only: where to record the thread that holds the connection in a transaction.
  std::atomic<std::thread::id>* owner = nullptr;
  // Writer only: the count of committed changes of the watched tables, and whether the
  // running transaction changed one of them (set by the watch triggers through the function
  // "avto_watched"; guarded, like the whole connection, by the writer lock).
  std::atomic<uint64_t>* changes = nullptr;
  bool marked = false;

  // Registers the function the watch triggers call.
  Status RegisterWatch() {
    int rc = sqlite3_create_function_v2(db_, "avto_watched", 0, SQLITE_UTF8, this, &Watched,
                                        nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Error(sqlite3_errmsg(db_));
    return Ok();
  }

  // After a statement outside a transaction: its change of a watched table is committed
  // (counted) or, when the statement failed, undone (forgotten).
  void SettleAutocommit(bool ok) {
    if (!marked || sqlite3_get_autocommit(db_) == 0) return;
    marked = false;
    if (ok && changes != nullptr) changes->fetch_add(1);
  }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}

  static void Watched(sqlite3_context* ctx, int, sqlite3_value**) {
    static_cast<Conn*>(sqlite3_user_data(ctx))->marked = true;
    sqlite3_result_null(ctx);
  }

  // Resets a statement and drops its bindings when the step loop ends.
  struct Reset {
    sqlite3_stmt* stmt;
    ~Reset() {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  };

  static Value Column(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
      case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, i);
      case SQLITE_NULL:
        return std::monostate{};
      default: {
        const void* p = sqlite3_column_blob(stmt, i);
        int len = sqlite3_column_bytes(stmt, i);
        return std::string(static_cast<const char*>(p), p != nullptr ? len : 0);
      }
    }
  }

  // The cached statement of the text with the arguments bound; nullptr for a text without
  // a statement (blank or a comment).
  Result<sqlite3_stmt*> Prepare(std::string_view sql, const Args& args) {
    sqlite3_stmt* stmt = nullptr;
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
      stmt = it->second;
    } else {
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                  SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return Error(sqlite3_errmsg(db_));
      }
      if (stmt == nullptr) return stmt;
      if (tail != nullptr &&
          !OnlySeparators(std::string_view(tail, sql.data() + sql.size() - tail))) {
        sqlite3_finalize(stmt);
        return Error("sql: several statements cannot take arguments");
      }
      if (cache_.size() >= kMaxCachedStatements) {
        for (auto& [text, old] : cache_) sqlite3_finalize(old);
        cache_.clear();
      }
      cache_.emplace(std::string(sql), stmt);
    }
    int want = sqlite3_bind_parameter_count(stmt);
    if (want != static_cast<int>(args.size())) {
      return Error("sql: expected " + std::to_string(want) + " arguments, got " +
                   std::to_string(args.size()));
    }
    for (int i = 0; i < want; ++i) {
      const Value& v = args[i];
      int rc = SQLITE_OK;
      switch (v.index()) {
        case 1:
          rc = sqlite3_bind_int64(stmt, i + 1, std::get<int64_t>(v));
          break;
        case 2:
          rc = sqlite3_bind_double(stmt, i + 1, std::get<double>(v));
          break;
        case 3: {
          const std::string& s = std::get<std::string>(v);
          // The arguments outlive the statement's use: bindings are cleared by Reset.
          rc = sqlite3_bind_text64(stmt, i + 1, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        }
        default:
          rc = sqlite3_bind_null(stmt, i + 1);
      }
      if (rc != SQLITE_OK) {
        sqlite3_clear_bindings(stmt);
        return Error(sqlite3_errmsg(db_));
      }
    }
    return stmt;
  }

  struct CachedCount {
    int64_t version;
    int64_t count;
  };

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
  std::unordered_map<std::string, CachedCount> counts_;
};

// ---- Tx ----

Tx::Tx(Conn* conn, std::unique_lock<std::mutex> lock) : conn_(conn), lock_(std::move(lock)) {
  if (conn_->owner != nullptr) *conn_->owner = std::this_thread::get_id();
}

Tx::Tx(Tx&& other) noexcept
    : conn_(other.conn_),
      lock_(std::move(other.lock_)),
      open_(other.open_),
      afterCommit_(std::move(other.afterCommit_)),
      onceKeys_(std::move(other.onceKeys_)) {
  other.conn_ = nullptr;
  other.open_ = false;
}

Tx::~Tx() {
  Rollback();
}

Result<int64_t> Tx::Exec(std::string_view sql, const Args& args) {
  if (!open_) return Error(std::string(kTxDone));
  return conn_->Exec(sql, args);
}

Result<int64_t> Tx::Insert(std::string_view sql, const Args& args) {
  if (!open_) return Error(std::string(kTxDone));
  return conn_->Insert(sql, args);
}

Result<Rows> Tx::Query(std::string_view sql, const Args& args) {
  if (!open_) return Error(std::string(kTxDone));
  return conn_->Query(sql, args);
}

void Tx::AfterCommit(std::function<void()> fn) {
  if (open_) afterCommit_.push_back(std::move(fn));
}

void Tx::AfterCommitOnce(std::string_view key, std::function<void()> fn) {
  if (!open_ || onceKeys_.count(key) != 0) return;
  onceKeys_.emplace(key);
  afterCommit_.push_back(std::move(fn));
}

Status Tx::Commit() {
  if (!open_) return Error(std::string(kTxDone));
  auto r = conn_->Exec("COMMIT", {});
  if (!r.ok()) {
    Rollback();
    return std::move(r).error();
  }
  open_ = false;
  // Counted only now that the data is committed: whoever reads the new count reads the
  // committed rows.
  if (conn_->marked) {
    conn_->marked = false;
    if (conn_->changes != nullptr) conn_->changes->fetch_add(1);
  }
  if (conn_->owner != nullptr) *conn_->owner = std::thread::id{};
  lock_.unlock();
  std::vector<std::function<void()>> work = std::move(afterCommit_);
  afterCommit_.clear();
  onceKeys_.clear();
  for (auto& fn : work) fn();
  return Ok();
}

void Tx::Rollback() {
  if (!open_) return;
  open_ = false;
  afterCommit_.clear();
  onceKeys_.clear();
  // Fails harmlessly when SQLite has already rolled the transaction back itself.
  (void)conn_->Exec("ROLLBACK", {});
  conn_->marked = false;
  if (conn_->owner != nullptr) *conn_->owner = std::thread::id{};
  if (lock_.owns_lock()) lock_.unlock();
}

// ---- Database ----

struct Database::Impl {
  std::filesystem::path file;

  std::mutex writerMu;           // held by a Tx or by one autocommit write
  std::unique_ptr<Conn> writer;  // guarded by writerMu; null after Close

  Mutex poolMu;
  std::condition_variable_any poolCv;
  std::vector<std::unique_ptr<Conn>> idle GUARDED_BY(poolMu);
  size_t opened GUARDED_BY(poolMu) = 0;  // reader connections that exist (idle or in use)
  size_t busy GUARDED_BY(poolMu) = 0;    // reader connections in use
  bool closed GUARDED_BY(poolMu) = false;

  // A reader connection taken from the pool and given back on destruction.
  class Reader {
   public:
    Reader(Impl* impl, std::unique_ptr<Conn> conn) : impl_(impl), conn_(std::move(conn)) {}
    Reader(Reader&&) = default;
    ~Reader() {
      if (!conn_) return;
      MutexLock lock(impl_->poolMu);
      --impl_->busy;
      if (impl_->closed) {
        conn_.reset();
        --impl_->opened;
      } else {
        impl_->idle.push_back(std::move(conn_));
      }
      impl_->poolCv.notify_all();
    }
    Conn* operator->() { return conn_.get(); }
    Conn* get() { return conn_.get(); }
    // Closes the connection instead of giving it back (left in an unknown state).
    void Discard() {
      if (!conn_) return;
      conn_.reset();
      MutexLock lock(impl_->poolMu);
      --impl_->busy;
      --impl_->opened;
      impl_->poolCv.notify_all();
    }

   private:
    Impl* impl_;
    std::unique_ptr<Conn> conn_;
  };

  Result<Reader> TakeReader() EXCLUDES(poolMu) {
    {
      MutexLock lock(poolMu);
      while (!closed && idle.empty() && opened >= kMaxReaders) poolCv.wait(poolMu);
      if (closed) return Error(std::string(kClosed));
      if (!idle.empty()) {
        auto conn = std::move(idle.back());
        idle.pop_back();
        ++busy;
        return Reader(this, std::move(conn));
      }
      ++opened;
      ++busy;
    }
    auto conn = Conn::Open(file, true);
    if (!conn.ok()) {
      MutexLock lock(poolMu);
      --opened;
      --busy;
      poolCv.notify_all();
      return std::move(conn).error();
    }
    return Reader(this, std::move(*conn));
  }

  // Locks the writer for one statement or a transaction, or explains why it cannot.
  Result<std::unique_lock<std::mutex>> LockWriter() {
    // A transaction of this very thread holds the lock: waiting would never end.
    if (ownerThread.load() == std::this_thread::get_id()) return Error(std::string(kSelfLock));
    std::unique_lock lock(writerMu);
    if (!writer) return Error(std::string(kClosed));
    return lock;
  }

  // The thread whose transaction holds the writer (set and cleared by Tx).
  std::atomic<std::thread::id> ownerThread{};
  // Committed changes of the watched tables (grown by the writer after each commit).
  std::atomic<uint64_t> changes{0};
};

Result<std::unique_ptr<Database>> Database::Open(const std::filesystem::path& file) {
  std::unique_ptr<Database> db(new Database());
  db->file_ = file;
  db->impl_ = std::make_unique<Impl>();
  db->impl_->file = file;
  AVTO_ASSIGN_OR_RETURN(db->impl_->writer, Conn::Open(file, false));
  db->impl_->writer->owner = &db->impl_->ownerThread;
  db->impl_->writer->changes = &db->impl_->changes;
  AVTO_TRY(db->impl_->writer->RegisterWatch());
  return db;
}

Database::~Database() {
  Close();
}

Result<int64_t> Database::Exec(std::string_view sql, const Args& args) {
  if (!impl_) return Error(std::string(kClosed));
  AVTO_ASSIGN_OR_RETURN(auto lock, impl_->LockWriter());
  auto r = impl_->writer->Exec(sql, args);
  impl_->writer->SettleAutocommit(r.ok());
  return r;
}

Result<int64_t> Database::Insert(std::string_view sql, const Args& args) {
  if (!impl_) return Error(std::string(kClosed));
  AVTO_ASSIGN_OR_RETURN(auto lock, impl_->LockWriter());
  auto r = impl_->writer->Insert(sql, args);
  impl_->writer->SettleAutocommit(r.ok());
  return r;
}

Result<Rows> Database::Query(std::string_view sql, const Args& args) {
  if (!impl_) return Error(std::string(kClosed));
  AVTO_ASSIGN_OR_RETURN(auto reader, impl_->TakeReader());
  return reader->Query(sql, args);
}

Status Database::Read(const std::function<Status(ReadTx&)>& fn) {
  if (!impl_) return Error(std::string(kClosed));
  AVTO_ASSIGN_OR_RETURN(auto reader, impl_->TakeReader());
  AVTO_TRY(reader->Exec("BEGIN", {}));
  // Ends the read transaction however `fn` ends; a connection that cannot end it is closed
  // rather than given back still holding its old state.
  struct End {
    Impl::Reader& reader;
    ~End() {
      if (sqlite3_get_autocommit(reader->Handle()) != 0) return;
      if (!reader->Exec("COMMIT", {}).ok()) (void)reader->Exec("ROLLBACK", {});
      if (sqlite3_get_autocommit(reader->Handle()) == 0) reader.Discard();
    }
  } end{reader};
  ReadTx tx(reader.get());
  return fn(tx);
}

Result<Rows> ReadTx::Query(std::string_view sql, const Args& args) {
  return conn_->Query(sql, args);
}

Result<int64_t> ReadTx::Count(std::string_view sql, const Args& args) {
  if (!version_) {
    // Read inside the transaction: the version of the state every query here sees.
    AVTO_ASSIGN_OR_RETURN(Rows rows, conn_->Query("PRAGMA data_version", {}));
    if (rows.rows.empty() || rows.rows[0].empty()) return Error("sql: no data version");
    version_ = AsInt(rows.rows[0][0]);
  }
  return conn_->Count(sql, args, *version_);
}

Result<Tx> Database::Begin() {
  if (!impl_) return Error(std::string(kClosed));
  AVTO_ASSIGN_OR_RETURN(auto lock, impl_->LockWriter());
  AVTO_TRY(impl_->writer->Exec("BEGIN IMMEDIATE", {}));
  Tx tx(impl_->writer.get(), std::move(lock));
  return tx;
}

Status Database::WatchTables(const std::vector<std::string>& tables) {
  if (!impl_) return Error(std::string(kClosed));
  AVTO_ASSIGN_OR_RETURN(auto lock, impl_->LockWriter());
  for (const std::string& table : tables) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      std::string text = "CREATE TEMP TRIGGER IF NOT EXISTS avto_watch_" + table + "_" + op +
                         " AFTER " + op + " ON main." + table + " BEGIN SELECT avto_watched(); END";
      AVTO_TRY(impl_->writer->Exec(text, {}));
    }
  }
  return Ok();
}

uint64_t Database::Changes() const {
  return impl_ ? impl_->changes.load() : 0;
}

Status Database::Checkpoint() {
  if (!impl_) return Error(std::string(kClosed));
  AVTO_ASSIGN_OR_RETURN(auto lock, impl_->LockWriter());
  int rc = sqlite3_wal_checkpoint_v2(impl_->writer->Handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                     nullptr, nullptr);
  if (rc != SQLITE_OK) return Error(sqlite3_errmsg(impl_->writer->Handle()));
  return Ok();
}

Status Database::Backup(const std::filesystem::path& to) {
  if (!impl_) return Error(std::string(kClosed));
  AVTO_ASSIGN_OR_RETURN(auto reader, impl_->TakeReader());
  std::error_code ec;
  std::filesystem::remove(to, ec);
  sqlite3* dest = nullptr;
  int rc =
      sqlite3_open_v2(to.string().c_str(), &dest,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(dest, sqlite3_close_v2);
  auto fail = [&](int code) {
    std::string text = dest != nullptr ? sqlite3_errmsg(dest) : sqlite3_errstr(code);
    return Error("backup " + to.string() + ": " + text);
  };
  if (rc != SQLITE_OK) return fail(rc);
  // The copy is a scratch file: no journal, no syncing; it is complete once closed.
  sqlite3_exec(dest, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", reader->Handle(), "main");
  if (backup == nullptr) return fail(sqlite3_errcode(dest));
  rc = sqlite3_backup_step(backup, -1);
  int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    return Error("backup " + to.string() + ": " + sqlite3_errstr(rc));
  }
  if (finished != SQLITE_OK) return fail(finished);
  if (sqlite3_close_v2(closer.release()) != SQLITE_OK) {
    return Error("backup " + to.string() + ": cannot close the copy");
  }
  return Ok();
}

Status CheckIntegrity(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close_v2);
  if (rc != SQLITE_OK) return Error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK) {
    return Error(sqlite3_errmsg(db));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalizer(stmt, sqlite3_finalize);
  rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) return Error(sqlite3_errmsg(db));
  const unsigned char* text = sqlite3_column_text(stmt, 0);
  std::string first = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  if (first != "ok") return Error(first);
  return Ok();
}

void Database::Close() {
  if (!impl_) return;
  {
    Impl& impl = *impl_;
    MutexLock lock(impl.poolMu);
    impl.closed = true;
    impl.poolCv.notify_all();
    impl.opened -= impl.idle.size();
    impl.idle.clear();
    // Readers in use close themselves when given back.
    while (impl.busy != 0) impl.poolCv.wait(impl.poolMu);
  }
  std::lock_guard lock(impl_->writerMu);
  impl_->writer.reset();
}

}  // namespace avto::engine::sql
