// Maintenance control and planning: the list of planned works due by date or by mileage
// ("/avto/controlto"), the save of a plan that computes its date and mileage from the
// regulation and the journal ("/avto/planupdate"), the save of a vehicle that stamps the date
// of a mileage reading ("/avto/atsupdate"), and the listing of tables whose rows belong to a
// branch through their vehicle or worker ("/avto/overbranch").
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/result.h"

namespace avto::api {
class Scope;
struct Call;
}  // namespace avto::api

namespace avto::modules::fleet {

// The request of the maintenance list: a regulation (0: all) and the two criteria.
struct CtrlTOFilter {
  int64_t reglament = 0;
  bool date = false;  // planned date within 30 days (or past)
  bool km = false;    // the least remaining mileage
};

// Reads the filter; a member of the wrong type is the `ebind` error.
Result<CtrlTOFilter> BindCtrlTOFilter(const nlohmann::json& body);

// The maintenance list at the moment `now`: the envelope, the filter as applied (both
// criteria on when neither is), `reglaments` (the item 0 "-" first, then every regulation by
// name) and `list`, at most 50 plans, the most urgent first, with their colours. Needs the
// read right on `planto`; a user bound to a branch sees the plans of its vehicles only.
Result<nlohmann::ordered_json> ControlTO(const api::Scope& scope, TimePoint now,
                                         CtrlTOFilter filter);

// The handlers (the lists with the server's clock).
Result<nlohmann::ordered_json> ControlTOApi(api::Call& call);
// Saves a `planto` row. A new plan gets its `start` and `odometer` from its regulation and the
// last journal entry of its vehicle for that regulation. The vehicle and the regulation must
// exist, and the vehicle (of a new plan, of the saved plan and any vehicle sent) must be inside
// the branch of a bound user: else `notfoundrow` and nothing is written.
Result<nlohmann::ordered_json> PlanUpdateApi(api::Call& call);
// Saves a `cars` row; a new mileage without a date of reading gets today's date.
Result<nlohmann::ordered_json> AtsUpdateApi(api::Call& call);
// Lists a table as "/api/dbtable" does; for a user bound to a branch, only the rows whose
// owner (the vehicle or worker of the table's first fixed column) is of that branch.
Result<nlohmann::ordered_json> OverBranchApi(api::Call& call);

}  // namespace avto::modules::fleet
