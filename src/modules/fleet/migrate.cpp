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
