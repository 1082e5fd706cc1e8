// "/avto/controldate": the deadline list of the page `ctrldate` — temporary registrations and
// operating licences of vehicles, licences, examinations and courses of workers, and every
// policy and inspection not renewed, that ran out or run out within 30 days.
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

// Kinds of deadline (the `type` of an entry); 0 in a filter means every kind.
enum DeadlineType : int64_t { kCarDeadline = 1, kWorkerDeadline = 2, kPolicy = 3, kInspection = 4 };

// The request: a kind and an action code (0: all); absent members are 0.
struct CtrlFilter {
  int64_t type = 0;
  int64_t action = 0;
};

// Reads the filter; a member of another type than an integer is the `ebind` error.
Result<CtrlFilter> BindCtrlFilter(const nlohmann::json& body);

// The answer of the deadline list at the moment `now`: the envelope, `type` and `action` as
// received and `list`, at most 50 entries sorted by date. Needs the read right on `cars`
// (else the rights refusal). The workers, policies and inspections are read only when the
// user may read their table: asked for by their kind they are refused like the vehicles,
// within all kinds they are left out. A user bound to a branch sees only its workers and
// vehicles and the policies and inspections of its vehicles. A database error ends the list.
Result<nlohmann::ordered_json> ControlDate(const api::Scope& scope, TimePoint now,
                                           const CtrlFilter& filter);

// The handler: ControlDate with the server's clock.
Result<nlohmann::ordered_json> ControlDateApi(api::Call& call);

}  // namespace avto::modules::fleet
