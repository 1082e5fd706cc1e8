// A thin access layer over SQLite: prepared statements with "?" parameters, rows as dynamic
// values, transactions, and a distinguishable "no rows" outcome.
//
// A workspace database (Database) has one writer connection, guarded by a mutex for the
// whole of a transaction, and a small pool of reader connections; with WAL, readers never
// wait for the writer and always see the last committed state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

struct sqlite3;

namespace avto::engine::sql {

// A parameter or a column value. SQL NULL is std::monostate.
using Value = std::variant<std::monostate, int64_t, double, std::string>;

// The value as text: NULL is "", integers in decimal, reals in the shortest form.
std::string AsText(const Value& v);
// AsText that moves a text value out of `v` instead of copying it.
std::string TakeText(Value& v);
// The value as an integer: texts are parsed (0 when unreadable), NULL is 0.
int64_t AsInt(const Value& v);

using Args = std::vector<Value>;

struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// The error text of a query that found no row where one was expected.
inline constexpr std::string_view kNoRows = "sql: no rows in result set";
bool IsNoRows(const Error& e);

// Something statements can run on: the database (autocommit) or an open transaction.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs a statement; returns the number of changed rows. Without arguments the text may hold
  // several statements separated by ";".
  virtual Result<int64_t> Exec(std::string_view sql, const Args& args = {}) = 0;
  // Runs an INSERT; returns the new row id.
  virtual Result<int64_t> Insert(std::string_view sql, const Args& args = {}) = 0;
  // Runs a query and reads every row.
  virtual Result<Rows> Query(std::string_view sql, const Args& args = {}) = 0;
  // The first row, or the kNoRows error.
  Result<std::vector<Value>> QueryRow(std::string_view sql, const Args& args = {});
  // Runs `fn` once what was written through this executor is committed: at once on the
  // database, where every statement commits by itself, after COMMIT on a transaction, and
  // never when the transaction rolls back. For work outside the database that must follow
  // a change only when it is durable, such as removing a file whose row was deleted.
  virtual void AfterCommit(std::function<void()> fn) = 0;
};

class Conn;

// A transaction on the writer connection. It holds the write lock until Commit or Rollback;
// destroying an open transaction rolls it back.
class Tx : public Executor {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;

  Result<int64_t> Exec(std::string_view sql, const Args& args = {}) override;
  Result<int64_t> Insert(std::string_view sql, const Args& args = {}) override;
  Result<Rows> Query(std::string_view sql, const Args& args = {}) override;
  void AfterCommit(std::function<void()> fn) override;
  // AfterCommit for work that is due once however many statements call for it, such as
  // reading a changed table again: only the first `fn` given with `key` is kept.
  void AfterCommitOnce(std::string_view key, std::function<void()> fn);

  // Commits; then, only when COMMIT succeeded, runs the AfterCommit work in the order it was
  // given, after the write lock is released.
  Status Commit();
  void Rollback();

 private:
  friend class Database;
  Tx(Conn* conn, std::unique_lock<std::mutex> lock);
  Conn* conn_;
  std::unique_lock<std::mutex> lock_;
  bool open_ = true;
  std::vector<std::function<void()>> afterCommit_;  // owned by the thread of the transaction
  std::set<std::string, std::less<>> onceKeys_;     // the keys AfterCommitOnce has seen
};

// Reads that all see one committed state: a read transaction on one reader connection.
// Belongs to the Database::Read call that made it.
class ReadTx {
 public:
  Result<Rows> Query(std::string_view sql, const Args& args = {});
  // The integer in the first column of the first row of `sql`, such as a count. The
  // connection remembers it with the state it was read in and gives it again, without
  // running `sql`, until a change is committed to the database (by any connection, in any
  // process): counting every row of a large table is slow, its listing asked often.
  Result<int64_t> Count(std::string_view sql, const Args& args = {});

 private:
  friend class Database;
  explicit ReadTx(Conn* conn) : conn_(conn) {}
  Conn* conn_;
  std::optional<int64_t> version_;  // the data version of the transaction, once read
};

// Thread-safe: the connections and their state are guarded inside (see sql.cpp).
class Database : public Executor {
 public:
  // Opens (creating when missing) the database file: WAL journal, a busy timeout, foreign
  // keys off, and a check that the file is a readable database.
  static Result<std::unique_ptr<Database>> Open(const std::filesystem::path& file);
  ~Database() override;

  // Reads run on a reader connection; writes on the writer connection, each statement in
  // its own implicit transaction. A read on the Database sees the last committed state, not
  // the changes of an open Tx (query through the Tx for those). A write or Begin on the
  // Database from a thread whose own Tx is open fails instead of waiting for itself.
  Result<int64_t> Exec(std::string_view sql, const Args& args = {}) override;
  Result<int64_t> Insert(std::string_view sql, const Args& args = {}) override;
  Result<Rows> Query(std::string_view sql, const Args& args = {}) override;
  void AfterCommit(std::function<void()> fn) override { fn(); }

  // Runs `fn` in one read transaction on a reader connection: its queries all see the state
  // committed when the first of them ran, whatever is written meanwhile.
  Status Read(const std::function<Status(ReadTx&)>& fn);

  // Begins a write transaction (BEGIN IMMEDIATE) on the writer connection.
  Result<Tx> Begin();

  // Counts the committed changes of the given tables, whatever statement or code path wrote
  // them: temporary triggers on the writer connection mark the running transaction, and the
  // count grows after its COMMIT succeeds (a rolled back change does not count). Because the
  // count grows only after the commit, a reader that sees the new count and then queries
  // sees the committed rows. Call once after the schema is in place; a later DROP TABLE of a
  // watched table ends its watch.
  Status WatchTables(const std::vector<std::string>& tables);
  // The count of committed changes of the watched tables (an atomic read).
  uint64_t Changes() const;

  // Moves everything committed from the WAL into the main file, so that copying app.db as a
  // file copies all committed data.
  Status Checkpoint();

  // Writes the last committed state into a new database file `to` (replacing it) through
  // SQLite's backup API: one read transaction copies every page, so the copy is consistent
  // whatever other connections write meanwhile, and it never needs the write-ahead log.
  Status Backup(const std::filesystem::path& to);

  // Closes every connection; later calls fail.
  void Close();

  const std::filesystem::path& File() const { return file_; }

 private:
  Database() = default;
  struct Impl;
  std::filesystem::path file_;  // set by Open, never changed
  std::unique_ptr<Impl> impl_;  // set by Open, never replaced; guards its own members
};

// Opens an existing database file (never creating one) and runs PRAGMA integrity_check:
// nothing when it is a readable database that passes, else SQLite's error or the first
// problem the check reports.
Status CheckIntegrity(const std::filesystem::path& file);

}  // namespace avto::engine::sql
