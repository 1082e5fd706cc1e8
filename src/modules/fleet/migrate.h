// The fleet module's data migrations, run by the schema upgrade as its migration hook for the
// changes that adding tables and columns cannot express (indexes on existing tables, dropped
// columns).
#pragma once

#include <cstdint>

#include "core/result.h"
#include "engine/sql.h"

namespace avto::modules::fleet {

// Runs, inside the upgrade transaction, every migration whose version is above the core
// version recorded before the upgrade (`oldVersion`), in order, then DueIndexes and
// MileageRank; the first error is returned and the caller rolls the whole upgrade back.
Status Migrate(engine::sql::Executor& tx, int64_t oldVersion);

// Version 11: indexes on the branch of cars and workers; drops the obsolete column `filter` of
// `users` when it is still there.
Status Migrate_11(engine::sql::Executor& tx);

// The indexes the deadline and maintenance lists read by (policies and inspections by renewal
// and end date, plans by date), made in databases created before they were declared; tables
// the database lacks, or whose columns it lacks, are skipped. Runs at every upgrade and changes
// nothing when all exist.
Status DueIndexes(engine::sql::Executor& tx);

// The table the maintenance list ranks plans by mileage with: one row per plan whose plan and
// vehicle mileages are both set, holding the plan, its vehicle, the vehicle's branch, the
// plan's regulation and the plan's mileage less the vehicle's, indexed in that order (alone,
// within a branch, within a regulation). Triggers on plans and vehicles keep it in step with
// every write. Made and filled once, in new databases and at the upgrade of older ones;
// nothing happens when it exists or when the plans or vehicles lack a column it reads.
inline constexpr const char* kMileageRank = "planto_remain";
Status MileageRank(engine::sql::Executor& tx);

}  // namespace avto::modules::fleet
