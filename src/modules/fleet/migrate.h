// The fleet module's data migrations, run by the schema upgrade as its migration hook for the
// changes that adding tables and columns cannot express (indexes on existing tables, dropped
// columns).
#pragma once

#include <cstdint>

#include "core/result.h"
#include "engine/sql.h"

namespace avto::modules::fleet {

// Runs, inside the upgrade transaction, every migration whose version is above the core
// version recorded before the upgrade (`oldVersion`), in order, then DueIndexes; the first
// error is returned and the caller rolls the whole upgrade back.
Status Migrate(engine::sql::Executor& tx, int64_t oldVersion);

// Version 11: indexes on the branch of cars and workers; drops the obsolete column `filter` of
// `users` when it is still there.
Status Migrate_11(engine::sql::Executor& tx);

// The indexes the deadline and maintenance lists read by (policies and inspections by renewal
// and end date, plans by date), made in databases created before they were declared; tables
// the database lacks are skipped. Runs at every upgrade and changes nothing when all exist.
Status DueIndexes(engine::sql::Executor& tx);

}  // namespace avto::modules::fleet
