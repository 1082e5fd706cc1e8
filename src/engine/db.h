// DB: the open database of one workspace with the schema it follows, its in-memory lookup
// tables and its file store. The operations are spread over several files by concern:
//   db.cpp        opening, creation, DDL, settings
//   memtable.cpp  in-memory lookup tables, JSON import check
//   upgrade.cpp   schema upgrade and the base's migration
//   listing.cpp   Table / GetSelect
//   rows.cpp      GetRow / Update / EditLink / DeleteRow(s)
//   files.cpp     GetFiles / GetFile / DeleteFile / delFiles (with storage.h)
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "engine/schema.h"
#include "engine/sql.h"

namespace avto::base::log {
class Logs;
}

namespace avto::engine {

class Storage;

// ---- listing ----

enum FilterType : int {
  FilterEq = 1,
  FilterLess = 2,
  FilterGreat = 3,
  FilterEmpty = 4,
  FilterBeginAt = 5,
  FilterContains = 6,
  FilterBits = 7,
  FilterChecked = 8,
};

// One condition from the client; kept in the per-user state, so its JSON form is protocol.
struct FilterInfo {
  std::string column;
  bool notFlag = false;  // "not"
  int type = 0;          // "compare"
  std::string value;
  std::string raw;
  std::string prev;  // "" or "0": AND; anything else: OR
};
void to_json(nlohmann::json& j, const FilterInfo& f);
void from_json(const nlohmann::json& j, FilterInfo& f);

// A restriction chosen by the server (never by the client): column expression = value.
struct GlobalFilter {
  std::string column;  // "t.branch", "t.id", ...
  sql::Value value;
};

// A condition that every existing row a write touches must meet, chosen by the server: the
// field `column` of the table equals `value`. A row outside it reads as missing.
struct RowGuard {
  std::string column;  // a field name of the table
  sql::Value value;
};

struct TableResult {
  int64_t count = 0;
  int perPage = 0;
  int64_t page = 0;
  int64_t pages = 0;
  std::vector<FilterInfo> filter;
};

struct TableQuery {
  std::string table;
  std::vector<std::string> columns;
  std::vector<FilterInfo> filters;
  // Server restrictions, all of which a row must meet.
  std::vector<GlobalFilter> global;
  std::string order;  // field name, optionally followed by " DESC"
  int perPage = 0;    // 0 means 25
  int64_t page = 1;
  bool noCount = false;
  bool allFilters = false;
};

struct TableRows {
  std::vector<std::vector<std::string>> rows;
  TableResult result;
};

// ---- files ----

struct FileUpload {
  std::string name;
  int64_t size = 0;
  std::string mime;
  std::string bytes;
};

// An upload made ready for the store before the save's transaction begins: a JPEG picture
// scaled down, with its preview appended to `data`.
struct PreparedUpload {
  std::string name;
  std::string mime;
  std::string data;
  int64_t size = 0;     // of the file itself, without the preview
  int64_t preview = 0;  // length of the preview at the end of `data`
};
using PreparedUploads = std::map<std::string, std::vector<PreparedUpload>>;

struct FileStorage {
  int64_t id = 0;
  std::string name;
  int64_t size = 0;
  std::string mime;
  int64_t preview = 0;
  bool open = false;
};
void to_json(nlohmann::json& j, const FileStorage& f);
void from_json(const nlohmann::json& j, FileStorage& f);

// ---- JSON import check ----

// One table of an import document: its name ("" when missing or null) and its rows, each a
// JSON object or null, pointing into the decoded document.
struct ImportTable {
  std::string name;
  std::vector<const nlohmann::json*> rows;
};

// The tables of an import document, in document order; null members read as empty ones.
// A member of the wrong type is a binding failure naming the member (base::lang::WrongType);
// a document that is no object is `eimportform`.
Result<std::vector<ImportTable>> DecodeImport(const nlohmann::json& doc);

// Reads a JSON export of tables ({"Tables": [{"Name": ..., "Rows": [{column: value}]}]}, keys
// in any letter case), prints the number of tables and the rows of each to the console of `logs`
// (never a value of a row) and writes nothing.
// Returns the run-together "Неизвестная таблица <name>" of every table the schema lacks ("" when
// all are known); a document that cannot be decoded is an error.
Result<std::string> ImportJSON(const Base& base, std::string_view json, base::log::Logs& logs);

// ---- DDL helpers ----

// The SQLite column type of a field; empty for a field that has no column (files).
std::string GetSqlType(const Field& field);

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Connects to the database file (created when missing). SQLite is the only driver
  // ("sqlite" or "sqlite3").
  static Result<std::unique_ptr<DB>> OpenDB(std::string_view driver, const std::string& source,
                                            const Base& base);
  // Opens, creates the tables of an empty database or upgrades an existing one, opens the
  // file store in `storageDir` and loads the in-memory tables.
  static Result<std::unique_ptr<DB>> CreateDB(std::string_view driver, const std::string& source,
                                              const std::string& storageDir, const Base& base);

  // Closes the connection; later database calls fail (the workspace is closed or reopened).
  void CloseDB();

  sql::Database& Sql() { return *conn_; }
  const Base& GetBase() const { return *base_; }
  Storage& Files() { return *files_; }
  const engine::Table* TableSchema(std::string_view name) const { return base_->Schema(name); }

  // DDL, used by creation and upgrade.
  Status CreateTable(sql::Executor& tx, const engine::Table& table);
  Status CreateModule(const Base& module, sql::Executor& tx);
  Result<bool> IsEmptyBase();
  Result<bool> IsExistTable(std::string_view name, sql::Executor* tx = nullptr);

  // Settings rows by name. Setting never fails (a missing row reads "").
  std::string Setting(std::string_view name, sql::Executor* tx = nullptr);
  int64_t SettingInt(std::string_view name, sql::Executor* tx = nullptr);
  Status SetSetting(std::string_view name, std::string_view value);

  // Upgrade (upgrade.cpp).
  struct VersionCheck {
    bool equal = false;
    bool zero = false;
    int64_t version = 0;
  };
  Result<VersionCheck> CheckVersion(const Base& desc, std::string_view settingsName);
  Status UpdateVersion();
  Status UpdateTable(sql::Executor& tx, const engine::Table& table);
  // Runs the migration of the database's base (Base::migrate), if it has one.
  Status RunMigrateHook(sql::Executor& tx, int64_t oldVersion) const;

  // In-memory lookup tables (memtable.cpp). InMemory does nothing for non-memory tables.
  Status InMemory(const engine::Table& table, sql::Executor* tx = nullptr);
  // The text of column `column` of row `id` in the copy of `table`; "" when missing.
  std::string MemText(std::string_view table, std::string_view id,
                      std::string_view column = "name") const;
  // The whole copy of a memory table, or nullptr when not loaded: id (decimal text) -> the
  // row's texts in the order of the table's fields (Field::index; NULL, file fields and
  // columns missing from the database read ""). A copy never changes once published.
  using MemRows = std::unordered_map<std::string, std::vector<std::string>>;
  std::shared_ptr<const MemRows> MemTable(std::string_view table) const;

  // Listing (listing.cpp).
  Result<TableRows> Table(const TableQuery& q);
  // Every matching row of a listing (its page and page size ignored), handed to `fn` a batch
  // of at most `batch` rows at a time, each batch read by its own page statement, so that a
  // whole table never sits in memory. The rows are formatted as Table formats them.
  Status TableEach(const TableQuery& q, int batch,
                   const std::function<Status(std::vector<std::vector<std::string>>& rows)>& fn);
  struct Select {
    std::string column;
    std::string join;
  };
  Result<Select> GetSelect(std::string_view table, std::string_view field, int n) const;

  // Rows (rows.cpp). Row values travel as JSON values.
  Result<nlohmann::json> GetRow(std::string_view table, std::string_view id,
                                const std::vector<std::string>& fields);
  // Saves a row (an empty id or "0" inserts) and returns its id. The copies of the memory
  // tables it writes (the table itself, lookups given rows through typed names) are read
  // again once the save is committed: at once without `tx`, else once per table after `tx`
  // commits, and never when it rolls back.
  Result<std::string> Update(std::string_view table, std::string_view id,
                             const nlohmann::json& values,
                             const std::map<std::string, std::vector<FileUpload>>& uploads = {},
                             sql::Tx* tx = nullptr, const RowGuard* guard = nullptr);
  // Resolves a typed name of a referenced row to its id (creating the row when allowed);
  // 0 when the text is already an id or nothing was found. Memory tables into which a row
  // was inserted are added to `memTouched`.
  Result<int64_t> EditLink(const Field& field, std::string_view text, sql::Executor& tx,
                           bool mayCreate, std::vector<std::string>& memTouched);
  // Fails with `elink` when another row still refers to one of the ids.
  Status CheckJoined(const engine::Table& table, const std::vector<std::string>& ids);
  // Deletes rows; with a guard, any id outside it fails the whole delete with `notfoundrow`.
  Status DeleteRow(std::string_view table, std::string_view id, const RowGuard* guard = nullptr);
  Status DeleteRows(std::string_view table, const std::vector<std::string>& ids,
                    const RowGuard* guard = nullptr);
  Result<int64_t> GetInt64ByID(std::string_view table, std::string_view column,
                               std::string_view id);
  Result<std::string> GetStrByID(std::string_view table, std::string_view column,
                                 std::string_view id);

  // Files (files.cpp).
  Result<std::vector<FileStorage>> GetFiles(std::string_view table, std::string_view field,
                                            std::string_view id);
  struct FileResult {
    FileUpload file;
    std::string table;  // the table and row the file is attached to
    int64_t row = 0;
  };
  Result<FileResult> GetFile(std::string_view id, bool preview);
  // Deletes one stored file inside a transaction; the caller holds the store's write lock
  // until the transaction ends. A file stored alone is removed from disk only once the
  // transaction commits (a failed commit keeps it, as its row stays).
  Status DeleteFile(sql::Executor& tx, std::string_view id);
  // Deletes the attached files of rows, as DeleteFile does; the caller holds the store's
  // write lock until the transaction ends.
  Status DelFiles(const engine::Table& table, sql::Executor& tx,
                  const std::vector<std::string>& ids);
  // Whether the table has a file field.
  static bool HasFiles(const engine::Table& table);
  // Scales the pictures among the uploads and makes their previews, keeping at most the
  // field's size of uploads per file field. Slow for large pictures: called before the
  // save's transaction begins, with no lock held.
  static Result<PreparedUploads> PrepareUploads(
      const engine::Table& table, const std::map<std::string, std::vector<FileUpload>>& uploads);
  // Steps of a save, called by Update with the store's write lock held: delete the files
  // whose entries in the sent file lists have an empty name (files of that row only), then
  // store the prepared uploads.
  Status DeleteListedFiles(sql::Executor& tx, const engine::Table& table, int64_t rowId,
                           const nlohmann::json& values);
  Status StoreUploads(sql::Executor& tx, const engine::Table& table, int64_t rowId,
                      const PreparedUploads& uploads);

  // Bytes used by the workspace's files (atomic: no lock).
  std::atomic<int64_t> Size{0};

 private:
  DB() = default;
  friend struct DBAccess;  // internal helpers of the engine's .cpp files

  // Set while the database is opened and never replaced after; each has its own locks.
  std::unique_ptr<sql::Database> conn_;
  const Base* base_ = nullptr;
  std::unique_ptr<Storage> files_;

  // Held by InMemory from its query to the publication of the copy, so that copies are
  // published in the order they were read and an older read never replaces a newer one.
  std::mutex memLoadMu_;
  mutable std::shared_mutex memMu_;
  // Guarded by memMu_ (the map; the copies are immutable).
  std::map<std::string, std::shared_ptr<const MemRows>, std::less<>> memtables_;
};

}  // namespace avto::engine
