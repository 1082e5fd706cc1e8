#include "modules/fleet/migrate.h"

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
  return DueIndexes(tx);
}

Status DueIndexes(engine::sql::Executor& tx) {
  struct Index {
    const char* table;
    const char* statement;
  };
  static constexpr Index kIndexes[] = {
      {"insurance", "CREATE INDEX IF NOT EXISTS insurance_due ON insurance ( renew,end)"},
      {"techinsp", "CREATE INDEX IF NOT EXISTS techinsp_due ON techinsp ( renew,end)"},
      {"planto", "CREATE INDEX IF NOT EXISTS planto_start ON planto ( start)"},
  };
  for (const Index& ix : kIndexes) {
    AVTO_ASSIGN_OR_RETURN(
        std::vector<engine::sql::Value> row,
        tx.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?",
                    {std::string(ix.table)}));
    if (engine::sql::AsInt(row[0]) != 0) AVTO_TRY(tx.Exec(ix.statement));
  }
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
