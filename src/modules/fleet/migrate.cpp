#include "modules/fleet/migrate.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace avto::modules::fleet {

namespace {

struct Migration {
  Status (*run)(engine::sql::Executor&);
  int64_t version;
};

constexpr Migration kMigrations[] = {
    {Migrate_11, 11},
};

}  // namespace

Status Migrate(engine::sql::Executor& tx, int64_t oldVersion) {
  for (const auto& m : kMigrations) {
    if (oldVersion < m.version) AVTO_TRY(m.run(tx));
  }
  AVTO_TRY(DueIndexes(tx));
  return MileageRank(tx);
}

namespace {

// Whether the table has every one of the columns.
Result<bool> HasColumns(engine::sql::Executor& tx, const char* table,
                        std::initializer_list<const char*> columns) {
  for (const char* column : columns) {
    AVTO_ASSIGN_OR_RETURN(std::vector<engine::sql::Value> row,
                          tx.QueryRow("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name=?",
                                      {std::string(table), std::string(column)}));
    if (engine::sql::AsInt(row[0]) == 0) return false;
  }
  return true;
}

Result<bool> HasObject(engine::sql::Executor& tx, const char* type, const char* name) {
  AVTO_ASSIGN_OR_RETURN(std::vector<engine::sql::Value> row,
                        tx.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type=? AND name=?",
                                    {std::string(type), std::string(name)}));
  return engine::sql::AsInt(row[0]) != 0;
}

// The pairs of a plan and its vehicle that take part in the ranking, with the vehicle's branch,
// the plan's regulation and what is left to drive: the same expressions as a ranking over the
// joined tables would use.
constexpr const char* kRankedPairs =
    "SELECT t.id, t.car, s.branch, t.reglament, t.odometer - s.odometer FROM planto AS t "
    "JOIN cars AS s ON s.id = t.car "
    "WHERE s.odometer AND s.odometer > 0 AND t.odometer AND t.odometer > 0";

}  // namespace

Status DueIndexes(engine::sql::Executor& tx) {
  struct Index {
    const char* table;
    std::initializer_list<const char*> columns;
    const char* statement;
  };
  static const Index kIndexes[] = {
      {"insurance",
       {"renew", "end"},
       "CREATE INDEX IF NOT EXISTS insurance_due ON insurance ( renew,end)"},
      {"techinsp",
       {"renew", "end"},
       "CREATE INDEX IF NOT EXISTS techinsp_due ON techinsp ( renew,end)"},
      {"planto", {"start"}, "CREATE INDEX IF NOT EXISTS planto_start ON planto ( start)"},
  };
  for (const Index& ix : kIndexes) {
    AVTO_ASSIGN_OR_RETURN(bool present, HasColumns(tx, ix.table, ix.columns));
    if (present) AVTO_TRY(tx.Exec(ix.statement));
  }
  return Ok();
}

Status MileageRank(engine::sql::Executor& tx) {
  AVTO_ASSIGN_OR_RETURN(bool plans, HasColumns(tx, "planto", {"car", "reglament", "odometer"}));
  AVTO_ASSIGN_OR_RETURN(bool cars, HasColumns(tx, "cars", {"branch", "odometer"}));
  if (!plans || !cars) return Ok();
  AVTO_ASSIGN_OR_RETURN(bool made, HasObject(tx, "table", kMileageRank));
  if (made) return Ok();
  const std::string pairs = kRankedPairs;
  // Every write of a plan or a vehicle brings its pairs up to date in the writing statement's
  // own transaction. Inserts refresh too: a REPLACE deletes without firing delete triggers.
  const std::string statements[] = {
      // Triggers left by a ranking table that was dropped would write to a missing table.
      "DROP TRIGGER IF EXISTS planto_remain_ins",
      "DROP TRIGGER IF EXISTS planto_remain_upd",
      "DROP TRIGGER IF EXISTS planto_remain_del",
      "DROP TRIGGER IF EXISTS cars_remain_ins",
      "DROP TRIGGER IF EXISTS cars_remain_upd",
      "DROP TRIGGER IF EXISTS cars_remain_del",
      "CREATE TABLE planto_remain (plan INTEGER PRIMARY KEY, car INTEGER NOT NULL, branch, "
      "reglament, remain)",
      "CREATE INDEX planto_remain_rank ON planto_remain (remain, plan)",
      "CREATE INDEX planto_remain_branch ON planto_remain (branch, remain, plan)",
      "CREATE INDEX planto_remain_reglament ON planto_remain (reglament, remain, plan)",
      "CREATE INDEX planto_remain_car ON planto_remain (car)",
      "INSERT INTO planto_remain (plan, car, branch, reglament, remain) " + pairs,
      "CREATE TRIGGER planto_remain_ins AFTER INSERT ON planto BEGIN "
      "DELETE FROM planto_remain WHERE plan = new.id; "
      "INSERT OR REPLACE INTO planto_remain (plan, car, branch, reglament, remain) " +
          pairs + " AND t.id = new.id; END",
      "CREATE TRIGGER planto_remain_upd AFTER UPDATE OF id, car, reglament, odometer ON planto "
      "BEGIN "
      "DELETE FROM planto_remain WHERE plan = old.id OR plan = new.id; "
      "INSERT OR REPLACE INTO planto_remain (plan, car, branch, reglament, remain) " +
          pairs + " AND t.id = new.id; END",
      "CREATE TRIGGER planto_remain_del AFTER DELETE ON planto BEGIN "
      "DELETE FROM planto_remain WHERE plan = old.id; END",
      "CREATE TRIGGER cars_remain_ins AFTER INSERT ON cars BEGIN "
      "DELETE FROM planto_remain WHERE car = new.id; "
      "INSERT OR REPLACE INTO planto_remain (plan, car, branch, reglament, remain) " +
          pairs + " AND s.id = new.id; END",
      "CREATE TRIGGER cars_remain_upd AFTER UPDATE OF id, branch, odometer ON cars BEGIN "
      "DELETE FROM planto_remain WHERE car = old.id OR car = new.id; "
      "INSERT OR REPLACE INTO planto_remain (plan, car, branch, reglament, remain) " +
          pairs + " AND s.id = new.id; END",
      "CREATE TRIGGER cars_remain_del AFTER DELETE ON cars BEGIN "
      "DELETE FROM planto_remain WHERE car = old.id; END",
  };
  for (const std::string& st : statements) AVTO_TRY(tx.Exec(st));
  return Ok();
}

Status Migrate_11(engine::sql::Executor& tx) {
  AVTO_TRY(tx.Exec(
      "CREATE INDEX cars_branch ON cars (branch);\n\tCREATE INDEX workers_branch ON workers "
      "(branch);"));
  // Databases made after the column was removed from the schema never had it.
  (void)tx.Exec("ALTER TABLE users DROP COLUMN filter");
  return Ok();
}

}  // namespace avto::modules::fleet
