#include "modules/fleet/deadlines.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/gate.h"
#include "api/members.h"
#include "api/scope.h"
#include "base/lang.h"
#include "engine/sql.h"
#include "http/api.h"
#include "http/context.h"
#include "modules/fleet/calendar.h"
#include "pool/user.h"

namespace avto::modules::fleet {
namespace {

using ojson = nlohmann::ordered_json;

// Rows examined per kind, whatever the size of the workspace, and entries answered.
constexpr int kWorkerRows = 100;
constexpr int kCarRows = 100;
constexpr int kPolicyRows = 50;
constexpr size_t kMaxEntries = 50;

// The dated columns of the workers with their action codes, in the order they are examined.
constexpr std::pair<const char*, int64_t> kWorkerDates[] = {
    {"licenseend", 3}, {"dstlicenseend", 4}, {"medexend", 5}, {"psihend", 6}, {"h20end", 7}};
// The action codes of policies and inspections: the kind's combo id plus these.
constexpr int64_t kPolicyShift = 7;
constexpr int64_t kInspectionShift = 11;

struct Entry {
  std::string id;
  std::string idobj;
  int64_t type = 0;
  int64_t action = 0;
  std::string name;
  std::string original;  // the stored date YYYYMMDD, the sort key; not answered
};

// The entries of one request.
class Collector {
 public:
  Collector(const CtrlFilter& filter, TimePoint now)
      : filter_(filter), now_(now), limit_(WindowLimit(now)) {}

  // Whether an entry of this action and stored date belongs to the answer.
  bool Due(int64_t action, std::string_view stored) const {
    return (filter_.action == 0 || filter_.action == action) && InWindow(stored, limit_);
  }
  // Whether the filter may take any of the actions first..last.
  bool AnyOf(int64_t first, int64_t last) const {
    return filter_.action == 0 || (filter_.action >= first && filter_.action <= last);
  }
  void Add(Entry e) { entries_.push_back(std::move(e)); }

  // The sorted, capped list.
  ojson List() {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.original < b.original; });
    if (entries_.size() > kMaxEntries) entries_.resize(kMaxEntries);
    ojson list = ojson::array();
    for (const Entry& e : entries_) {
      ojson item = ojson::object();
      item["id"] = e.id;
      item["idobj"] = e.idobj;
      item["type"] = e.type;
      item["action"] = e.action;
      item["name"] = e.name;
      const std::optional<Date> date = ParseStored(e.original);
      item["date"] = date ? TypedOf(*date) : std::string();
      item["day"] = date ? DaysLeft(*date, now_) : int64_t{0};
      list.push_back(std::move(item));
    }
    return list;
  }

 private:
  const CtrlFilter filter_;
  const TimePoint now_;
  const std::string limit_;
  std::vector<Entry> entries_;
};

// Whether the kind `type` kept in `table` is read: the filter takes it and the user may read
// the table. A kind asked for by its own type without the right is refused.
Result<bool> Reads(const api::Scope& scope, const CtrlFilter& filter, int64_t type,
                   std::string_view table) {
  if (filter.type != 0 && filter.type != type) return false;
  Status allowed = scope.Allow(table, pool::kRead);
  if (allowed.ok()) return true;
  if (filter.type == type) return std::move(allowed).error();
  return false;
}

// " AND " and the scope's branch condition on `column`, its value added to `args`; nothing
// for a user of every branch.
std::string AndBranch(const api::Scope& scope, std::string_view column, engine::sql::Args& args) {
  api::Scope::Condition branch = scope.BranchCondition(column);
  if (branch.text.empty()) return {};
  args.insert(args.end(), branch.args.begin(), branch.args.end());
  return " AND " + branch.text;
}

// A vehicle's display name: the plate, a separator and the model; the plate alone when the
// vehicle has no model (a null model name).
std::string CarName(const engine::sql::Value& plate, const engine::sql::Value& model,
                    std::string_view sep) {
  std::string name = engine::sql::AsText(plate);
  if (!std::holds_alternative<std::monostate>(model)) {
    name += sep;
    name += engine::sql::AsText(model);
  }
  return name;
}

Status Workers(const api::Scope& scope, Collector& out) {
  engine::sql::Args args;
  const std::string branch = AndBranch(scope, "branch", args);
  AVTO_ASSIGN_OR_RETURN(
      engine::sql::Rows rows,
      scope.Read({"workers"},
                 fmt::format("SELECT id, fio, licenseend, dstlicenseend, medexend, psihend, h20end "
                             "FROM workers WHERE outdate == ''{} LIMIT 0,{}",
                             branch, kWorkerRows),
                 args));
  for (const auto& row : rows.rows) {
    for (size_t k = 0; k < std::size(kWorkerDates); ++k) {
      const std::string stored = engine::sql::AsText(row[2 + k]);
      const int64_t action = kWorkerDates[k].second;
      if (!out.Due(action, stored)) continue;
      out.Add({engine::sql::AsText(row[0]), "", kWorkerDeadline, action,
               engine::sql::AsText(row[1]), stored});
    }
  }
  return Ok();
}

// Policies (insurance) or inspections (techinsp): the 50 not renewed that end first, then the
// names of the vehicles of those that are due, read together.
Status Renewables(const api::Scope& scope, Collector& out, std::string_view table,
                  std::string_view kind, int64_t type, int64_t shift) {
  // The branch of a policy or inspection is its vehicle's.
  const api::Scope::Condition branch = scope.BranchCondition("s.branch");
  const bool bound = !branch.text.empty();
  std::string from = fmt::format("{} AS t", table);
  std::string where = "WHERE";
  if (bound) {
    from += " LEFT JOIN cars AS s ON s.id = t.car";
    where = fmt::format("WHERE {} AND", branch.text);
  }
  const std::string text = fmt::format(
      "SELECT t.id, t.car, t.{}, t.\"end\" FROM {} {} t.renew == 0 "
      "ORDER BY t.\"end\" LIMIT 0,{}",
      kind, from, where, kPolicyRows);
  AVTO_ASSIGN_OR_RETURN(engine::sql::Rows rows, bound
                                                    ? scope.Read({table, "cars"}, text, branch.args)
                                                    : scope.Read({table}, text, branch.args));
  std::vector<Entry> due;
  engine::sql::Args cars;
  std::string marks;
  for (const auto& row : rows.rows) {
    const int64_t action = engine::sql::AsInt(row[2]) + shift;
    const std::string stored = engine::sql::AsText(row[3]);
    if (!out.Due(action, stored)) continue;
    // Until its vehicle is found, an entry is named by the vehicle's id.
    const std::string car = engine::sql::AsText(row[1]);
    due.push_back({engine::sql::AsText(row[0]), "", type, action, car, stored});
    cars.push_back(row[1]);
    marks += marks.empty() ? "?" : ",?";
  }
  if (due.empty()) return Ok();
  AVTO_ASSIGN_OR_RETURN(engine::sql::Rows found,
                        scope.Read({"cars", "models"},
                                   fmt::format("SELECT t.id, t.regsign, j.name FROM cars AS t "
                                               "LEFT JOIN models AS j ON j.id = t.model "
                                               "WHERE t.id IN ({})",
                                               marks),
                                   cars));
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& row : found.rows) {
    names[engine::sql::AsText(row[0])] = CarName(row[1], row[2], " / ");
  }
  for (Entry& e : due) {
    if (auto it = names.find(e.name); it != names.end()) {
      e.idobj = it->first;
      e.name = it->second;
    }
    out.Add(std::move(e));
  }
  return Ok();
}

Status Cars(const api::Scope& scope, Collector& out) {
  engine::sql::Args args;
  const std::string branch = AndBranch(scope, "t.branch", args);
  AVTO_ASSIGN_OR_RETURN(
      engine::sql::Rows rows,
      scope.Read({"cars", "models"},
                 fmt::format("SELECT t.id, t.regsign, j.name, t.regend, t.licend FROM cars AS t "
                             "LEFT JOIN models AS j ON j.id = t.model "
                             "WHERE t.outdate == ''{} LIMIT 0,{}",
                             branch, kCarRows),
                 args));
  for (const auto& row : rows.rows) {
    for (int64_t action = 1; action <= 2; ++action) {
      const std::string stored = engine::sql::AsText(row[2 + action]);
      if (!out.Due(action, stored)) continue;
      out.Add({engine::sql::AsText(row[0]), "", kCarDeadline, action, CarName(row[1], row[2], "/"),
               stored});
    }
  }
  return Ok();
}

}  // namespace

Result<CtrlFilter> BindCtrlFilter(const nlohmann::json& body) {
  CtrlFilter f;
  auto type = api::IntMember(body, "type");
  if (!type.ok()) return base::lang::Binding(type.error());
  auto action = api::IntMember(body, "action");
  if (!action.ok()) return base::lang::Binding(action.error());
  f.type = *type;
  f.action = *action;
  return f;
}

Result<ojson> ControlDate(const api::Scope& scope, TimePoint now, const CtrlFilter& filter) {
  AVTO_TRY(scope.Allow("cars", pool::kRead));
  Collector out(filter, now);
  AVTO_ASSIGN_OR_RETURN(bool workers, Reads(scope, filter, kWorkerDeadline, "workers"));
  if (workers && out.AnyOf(3, 7)) AVTO_TRY(Workers(scope, out));
  AVTO_ASSIGN_OR_RETURN(bool policies, Reads(scope, filter, kPolicy, "insurance"));
  if (policies) AVTO_TRY(Renewables(scope, out, "insurance", "insuretype", kPolicy, kPolicyShift));
  AVTO_ASSIGN_OR_RETURN(bool inspections, Reads(scope, filter, kInspection, "techinsp"));
  if (inspections) {
    AVTO_TRY(Renewables(scope, out, "techinsp", "techinsptype", kInspection, kInspectionShift));
  }
  if ((filter.type == 0 || filter.type == kCarDeadline) && out.AnyOf(1, 2)) {
    AVTO_TRY(Cars(scope, out));
  }
  ojson resp = http::Resp();
  resp["type"] = filter.type;
  resp["action"] = filter.action;
  resp["list"] = out.List();
  return resp;
}

Result<ojson> ControlDateApi(api::Call& call) {
  AVTO_ASSIGN_OR_RETURN(const CtrlFilter filter, BindCtrlFilter(call.body));
  const TimePoint now = call.ctx.now ? call.ctx.now() : SystemNow();
  return ControlDate(call.scope, now, filter);
}

}  // namespace avto::modules::fleet
