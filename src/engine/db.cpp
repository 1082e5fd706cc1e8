// Opening and creating a workspace database, the DDL of its tables, and its settings rows.
#include "engine/db.h"

#include <charconv>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/join.h"
#include "engine/storage.h"
#include "engine/trigram.h"

namespace avto::engine {

namespace {

// The given transaction, or the database itself (autocommit) when there is none.
sql::Executor& On(sql::Database& db, sql::Executor* tx) {
  return tx != nullptr ? *tx : static_cast<sql::Executor&>(db);
}

}  // namespace

std::string GetSqlType(const Field& field) {
  if (field.name == "id") return "INTEGER PRIMARY KEY AUTOINCREMENT";
  switch (field.colType) {
    case kStr:
      if (field.IsChar()) return fmt::format("CHAR({}) NOT NULL DEFAULT ''", field.size);
      return fmt::format("VARCHAR({}) NOT NULL DEFAULT ''", field.size);
    case kInt:
    case kUtime:
    case kLink:
    case kBool:
    case kMoney:
    case kCombo:
    case kCheck:
      return "INTEGER NOT NULL DEFAULT 0";
    case kText:
      return "TEXT NOT NULL DEFAULT ''";
    case kNum:
      return "NUMERIC NOT NULL DEFAULT 0";
    case kDate:
      return "CHAR(8) NOT NULL DEFAULT ''";
    default:
      return "";
  }
}

DB::~DB() = default;

Result<std::unique_ptr<DB>> DB::OpenDB(std::string_view driver, const std::string& source,
                                       const Base& base) {
  if (driver != "sqlite" && driver != "sqlite3")
    return Error("sql: unknown driver \"" + std::string(driver) + "\"");
  AVTO_ASSIGN_OR_RETURN(auto conn, sql::Database::Open(source));
  std::unique_ptr<DB> db(new DB());
  db->conn_ = std::move(conn);
  db->base_ = &base;
  return db;
}

namespace {

// The tables of the base and of every module, each once.
std::vector<const engine::Table*> AllTables(const Base& base) {
  std::vector<const engine::Table*> out;
  std::set<std::string_view> seen;
  auto add = [&](const engine::Table* t) {
    if (seen.insert(t->name).second) out.push_back(t);
  };
  for (const auto& t : base.tablesList) add(t.get());
  for (const auto& module : base.modules) {
    for (const auto& t : module->tablesList) add(t.get());
  }
  return out;
}

// An index of each table's ids alone. Pages in the order of the ids, the usual order of a
// listing, skip the rows before them through it: its entries are a few bytes where the
// table's own b-tree holds whole rows, so a page 3000 deep reads a small fraction of the
// pages. Counts of whole tables use it for the same reason.
Status EnsureIdIndexes(sql::Executor& tx, const std::vector<const engine::Table*>& tables) {
  AVTO_ASSIGN_OR_RETURN(sql::Rows have,
                        tx.Query("SELECT name FROM sqlite_master WHERE type = 'table'"));
  std::set<std::string> existing;
  for (const auto& row : have.rows) existing.insert(sql::AsText(row[0]));
  for (const engine::Table* t : tables) {
    if (t->FieldByName("id") == nullptr || !existing.count(t->name)) continue;
    AVTO_TRY(tx.Exec(fmt::format("CREATE INDEX IF NOT EXISTS {0}_byid ON {0} (id)", t->name)));
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<DB>> DB::CreateDB(std::string_view driver, const std::string& source,
                                         const std::string& storageDir, const Base& base) {
  AVTO_ASSIGN_OR_RETURN(auto db, OpenDB(driver, source, base));
  AVTO_ASSIGN_OR_RETURN(db->files_, OpenStorage(storageDir));
  AVTO_ASSIGN_OR_RETURN(bool empty, db->IsEmptyBase());
  {
    std::unique_lock lock(db->memMu_);
    db->memtables_.clear();
  }
  if (empty) {
    // Everything or nothing: a failed creation leaves an empty file that the next opening
    // creates again.
    AVTO_ASSIGN_OR_RETURN(sql::Tx tx, db->conn_->Begin());
    for (const auto& table : base.tablesList) AVTO_TRY(db->CreateTable(tx, *table));
    AVTO_TRY(tx.Exec("INSERT INTO settings(name, value) VALUES ( 'version', ?)",
                     {std::to_string(base.version)}));
    for (const auto& module : base.modules) AVTO_TRY(db->CreateModule(*module, tx));
    AVTO_TRY(trigram::Ensure(tx, AllTables(base)));
    AVTO_TRY(EnsureIdIndexes(tx, AllTables(base)));
    AVTO_TRY(db->RunMigrateHook(tx, base.version));
    AVTO_TRY(tx.Commit());
    for (const auto& table : base.tablesList) AVTO_TRY(db->InMemory(*table));
    return db;
  }
  AVTO_TRY(db->UpdateVersion());
  {
    // Indexes added in this version, or of a database written before them.
    AVTO_ASSIGN_OR_RETURN(sql::Tx tx, db->conn_->Begin());
    AVTO_TRY(trigram::Ensure(tx, AllTables(base)));
    AVTO_TRY(EnsureIdIndexes(tx, AllTables(base)));
    AVTO_TRY(tx.Commit());
  }
  for (const auto& table : base.tablesList) AVTO_TRY(db->InMemory(*table));
  for (const auto& module : base.modules) {
    for (const auto& table : module->tablesList) AVTO_TRY(db->InMemory(*table));
  }
  return db;
}

void DB::CloseDB() {
  if (conn_) conn_->Close();
}

Status DB::CreateTable(sql::Executor& tx, const engine::Table& table) {
  std::vector<std::string> columns;
  for (const auto& f : table.fields) {
    if (f.IsFiles()) continue;
    columns.push_back(f.name + " " + GetSqlType(f));
  }
  AVTO_TRY(tx.Exec("CREATE TABLE " + table.name + " ( " + Join(columns, ",") + ")"));
  for (const auto& index : table.indexes) {
    AVTO_TRY(tx.Exec(fmt::format("CREATE INDEX {0}_{1} ON {0}", table.name, index.name) + " ( " +
                     Join(index.columns, ",") + ")"));
  }
  if (!table.valNames.empty() && !table.values.empty()) {
    AVTO_TRY(
        tx.Exec("INSERT INTO " + table.name + " (" + table.valNames + ") VALUES " + table.values));
  }
  return Ok();
}

Status DB::CreateModule(const Base& module, sql::Executor& tx) {
  for (const auto& table : module.tablesList) AVTO_TRY(CreateTable(tx, *table));
  AVTO_TRY(tx.Exec("INSERT INTO settings(name, value) VALUES ( ?, ?)",
                   {"ver_" + module.name, std::to_string(module.version)}));
  for (const auto& table : module.tablesList) AVTO_TRY(InMemory(*table, &tx));
  return Ok();
}

Result<bool> DB::IsEmptyBase() {
  AVTO_ASSIGN_OR_RETURN(auto row, conn_->QueryRow("SELECT count(*) FROM sqlite_master"));
  return sql::AsInt(row[0]) == 0;
}

Result<bool> DB::IsExistTable(std::string_view name, sql::Executor* tx) {
  AVTO_ASSIGN_OR_RETURN(
      auto row, On(*conn_, tx)
                    .QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?",
                              {std::string(name)}));
  return sql::AsInt(row[0]) != 0;
}

std::string DB::Setting(std::string_view name, sql::Executor* tx) {
  auto row =
      On(*conn_, tx).QueryRow("select value from settings where name = ?", {std::string(name)});
  if (!row.ok()) return "";
  return sql::AsText((*row)[0]);
}

int64_t DB::SettingInt(std::string_view name, sql::Executor* tx) {
  std::string text = Setting(name, tx);
  int64_t n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return 0;
  return n;
}

Status DB::SetSetting(std::string_view name, std::string_view value) {
  // The look-up and the write share one transaction, so that two concurrent first writes of
  // one name cannot both insert a row.
  AVTO_ASSIGN_OR_RETURN(sql::Tx tx, conn_->Begin());
  auto row = tx.QueryRow("select id from settings where name = ?", {std::string(name)});
  if (!row.ok()) {
    AVTO_TRY(tx.Exec("INSERT INTO settings (name, value) VALUES(?,?)",
                     {std::string(name), std::string(value)}));
  } else {
    AVTO_TRY(tx.Exec("UPDATE settings SET value=? WHERE id=?", {std::string(value), (*row)[0]}));
  }
  return tx.Commit();
}

}  // namespace avto::engine
