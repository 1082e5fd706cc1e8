#include "modules/fleet/maintenance.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/gate.h"
#include "api/handlers.h"
#include "api/members.h"
#include "api/scope.h"
#include "base/lang.h"
#include "engine/db.h"
#include "engine/sql.h"
#include "gui/gui.h"
#include "http/api.h"
#include "http/context.h"
#include "modules/fleet/calendar.h"
#include "modules/fleet/migrate.h"
#include "pool/pool.h"
#include "pool/user.h"

namespace avto::modules::fleet {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr int kPlanRows = 50;
constexpr size_t kMaxPlans = 50;
// The sort key of a criterion that is off: no urgency.
constexpr int64_t kNoUrgency = 1000;
// Remaining kilometres per unit of the mileage key (red below 7 units, yellow below 14).
constexpr int64_t kKmPerUnit = 200;

TimePoint Now(const api::Call& call) {
  return call.ctx.now ? call.ctx.now() : SystemNow();
}

// A decimal integer that fills the whole text (an optional sign first).
std::optional<int64_t> ReadInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A column value read as an integer: integers, whole reals and decimal texts; NULL is 0.
std::optional<int64_t> IntOf(const engine::sql::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return int64_t{0};
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    if (std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return static_cast<int64_t>(*d);
    return std::nullopt;
  }
  return ReadInt(std::get<std::string>(v));
}

// `colour` of an urgency: 2 (red) below 7, 1 (yellow) below 14, else 0.
int64_t Colour(int64_t urgency) {
  return urgency < 7 ? 2 : urgency < 14 ? 1 : 0;
}

// ---- the maintenance list ----

// One planned work in the list.
struct Plan {
  std::string id;
  std::string car;
  std::string name;
  int64_t reglament = 0;
  std::string date;
  int64_t dateColor = 0;
  int64_t km = 0;
  int64_t kmColor = 0;
  int64_t original = 0;  // the sort key; not answered
};

// The columns of a plan in the list, from the plan `t`, its vehicle `s` and its model `j`,
// with the positions of the columns.
constexpr const char* kPlanColumns =
    "t.id, t.car, t.reglament, t.start, "
    "CASE WHEN t.odometer AND t.odometer > 0 THEN t.odometer ELSE 0 END AS meter, "
    "CASE WHEN s.odometer AND s.odometer > 0 THEN s.odometer ELSE 0 END AS km, "
    "s.id, s.regsign, j.name";
constexpr const char* kPlanJoins =
    "LEFT JOIN cars AS s ON s.id = t.car LEFT JOIN models AS j ON j.id = s.model";
enum PlanColumn { kId, kCar, kReglament, kStart, kMeter, kKm, kCarId, kPlate, kModel };

Result<Plan> MakePlan(const std::vector<engine::sql::Value>& row, const CtrlTOFilter& f,
                      TimePoint now) {
  Plan p;
  p.id = engine::sql::AsText(row[kId]);
  p.car = engine::sql::AsText(row[kCar]);
  // A plan whose vehicle is gone is named by the vehicle's id.
  p.name =
      std::holds_alternative<std::monostate>(row[kCarId])
          ? p.car
          : engine::sql::AsText(row[kPlate]) + (std::holds_alternative<std::monostate>(row[kModel])
                                                    ? std::string()
                                                    : "/" + engine::sql::AsText(row[kModel]));
  p.reglament = engine::sql::AsInt(row[kReglament]);
  const std::optional<int64_t> meter = IntOf(row[kMeter]);
  if (!meter) return base::lang::Err("enotnumber", p.id, engine::sql::AsText(row[kMeter]));
  const std::optional<int64_t> km = IntOf(row[kKm]);
  if (!km) return base::lang::Err("enotnumber", p.car, engine::sql::AsText(row[kKm]));

  int64_t days = 0;
  if (const std::optional<Date> start = ParseStored(engine::sql::AsText(row[kStart]))) {
    p.date = TypedOf(*start);
    if (f.date) {
      days = DaysLeft(*start, now);
      p.dateColor = Colour(days);
    } else {
      days = kNoUrgency;
    }
  }
  p.original = days;
  if (*meter > 0 && *km > 0) {
    p.km = *meter - *km;
    if (f.km) {
      const int64_t r = p.km / kKmPerUnit;
      p.original = p.date.empty() ? r : std::min(days, r);
      p.kmColor = Colour(r);
    } else {
      p.original = kNoUrgency;
    }
  }
  return p;
}

ojson PlanJson(const Plan& p) {
  ojson j = ojson::object();
  j["id"] = p.id;
  j["car"] = p.car;
  j["name"] = p.name;
  j["reglament"] = p.reglament;
  j["date"] = p.date;
  j["datecolor"] = p.dateColor;
  j["km"] = p.km;
  j["kmcolor"] = p.kmColor;
  return j;
}

// ---- saves ----

// The text of a member naming a row: a text or an integer ("" when absent or null); any other
// type is the `ebind` error.
Result<std::string> IdMember(const json& values, const char* name) {
  auto it = values.find(name);
  if (it == values.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  return base::lang::WrongType(name, it->type_name(), base::lang::JsonType::kString);
}

// The members of an update request this module reads, with `values` as an object.
struct UpdateReq {
  std::string table;
  std::string id;
  json body;  // the request with `values` an object
};

Result<UpdateReq> BindUpdate(const json& body, std::string_view table) {
  UpdateReq r;
  auto t = api::TextMember(body, "table");
  if (!t.ok()) return base::lang::Binding(t.error());
  auto id = api::TextMember(body, "id");
  if (!id.ok()) return base::lang::Binding(id.error());
  // These endpoints save their own table only.
  if (*t != table) return base::lang::Err("erequest", *t);
  r.table = std::move(*t);
  r.id = std::move(*id);
  r.body = body;
  auto it = r.body.find("values");
  if (it == r.body.end() || it->is_null()) {
    r.body["values"] = json::object();
  } else if (!it->is_object()) {
    return base::lang::WrongType("values", it->type_name(), base::lang::JsonType::kObject);
  }
  return r;
}

bool IsNew(std::string_view id) {
  return id.empty() || id == "0";
}

// Nothing when the vehicle exists and is inside the user's branch; else `notfoundrow`.
Status CarInReach(const api::Scope& scope, const std::string& car) {
  auto found = scope.Value("cars", "id", car);
  if (found.ok()) {
    if (std::holds_alternative<std::monostate>(*found)) return base::lang::Err("notfoundrow", car);
    return Ok();
  }
  if (engine::sql::IsNoRows(found.error())) return base::lang::Err("notfoundrow", car);
  return std::move(found).error();
}

// A regulation as a new plan reads it.
struct Regulation {
  int32_t id = 0;
  std::string period;    // months
  std::string odometer;  // the mileage interval
  int64_t relmeter = 0;  // 1: the interval counts from the last service's mileage
};

// The regulation a text names: nothing when the text is no 32-bit decimal integer (a plan is
// then saved as sent), `notfoundrow` when there is no such regulation.
Result<std::optional<Regulation>> FindRegulation(const api::Scope& scope, const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int32_t id = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
    return std::optional<Regulation>();
  }
  AVTO_ASSIGN_OR_RETURN(
      engine::sql::Rows rows,
      scope.Read({"reglament"}, "SELECT id, period, odometer, relmeter FROM reglament WHERE id = ?",
                 {int64_t{id}}));
  if (rows.rows.empty()) return base::lang::Err("notfoundrow", text);
  const auto& row = rows.rows.front();
  return std::optional<Regulation>(Regulation{
      id, engine::sql::AsText(row[1]), engine::sql::AsText(row[2]), engine::sql::AsInt(row[3])});
}

// A parameter naming a row by its id text: the integer when it reads as one.
engine::sql::Value IdArg(const std::string& id) {
  if (auto n = ReadInt(id)) return *n;
  return id;
}

// Fills `start` and `odometer` of a new plan from its regulation and the last journal entry of
// its vehicle for that regulation. A lookup that fails leaves the values as they are.
void PlanFromRegulation(const api::Scope& scope, TimePoint now, const std::string& car,
                        const Regulation& reg, json& values) {
  Date base = LocalDate(now);
  int64_t baseKm = 0;
  auto last = scope.Read({"journal"},
                         "SELECT id, reglament, start, \"end\", odometer FROM journal "
                         "WHERE car = ? AND reglament = ? ORDER BY id DESC LIMIT 0,1",
                         {IdArg(car), int64_t{reg.id}});
  if (last.ok() && !last->rows.empty()) {
    const auto& row = last->rows.front();
    const std::string end = engine::sql::AsText(row[3]);
    const std::string start = engine::sql::AsText(row[2]);
    const std::string& when = !end.empty() ? end : start;
    if (!when.empty()) {
      if (auto d = ParseStored(when)) base = *d;
    }
    if (auto km = ReadInt(engine::sql::AsText(row[4])); km && *km > 0) baseKm = *km;
  }
  if (auto period = ReadInt(reg.period); period && *period > 0) {
    if (auto due = AddMonths(base, *period)) values["start"] = TypedOf(*due);
  }
  const std::optional<int64_t> interval = ReadInt(reg.odometer);
  if (!interval || *interval < 1) return;
  if (reg.relmeter != 1) {
    baseKm = 0;
  } else if (baseKm == 0) {
    auto current = scope.Value("cars", "odometer", car);
    if (current.ok()) baseKm = ReadInt(engine::sql::AsText(*current)).value_or(0);
  }
  int64_t planned = 0;
  if (!__builtin_add_overflow(*interval, baseKm, &planned)) values["odometer"] = planned;
}

}  // namespace

Result<CtrlTOFilter> BindCtrlTOFilter(const json& body) {
  CtrlTOFilter f;
  auto reglament = api::IntMember(body, "reglament");
  if (!reglament.ok()) return base::lang::Binding(reglament.error());
  auto date = api::BoolMember(body, "date");
  if (!date.ok()) return base::lang::Binding(date.error());
  auto km = api::BoolMember(body, "km");
  if (!km.ok()) return base::lang::Binding(km.error());
  f.reglament = *reglament;
  f.date = *date;
  f.km = *km;
  return f;
}

Result<ojson> ControlTO(const api::Scope& scope, TimePoint now, CtrlTOFilter f) {
  AVTO_TRY(scope.Allow("planto", pool::kRead));
  if (!f.date && !f.km) f.date = f.km = true;
  const std::string limit = WindowLimit(now);

  // The conditions of the user's branch (a plan's is its vehicle's) and of the regulation
  // asked for.
  const api::Scope::Condition branch = scope.BranchCondition("s.branch");
  const bool bound = !branch.text.empty();
  std::string cond;
  engine::sql::Args args = branch.args;
  if (bound) cond += branch.text + " AND ";
  if (f.reglament > 0) {
    cond += "t.reglament = ? AND ";
    args.emplace_back(std::in_place_type<int64_t>, f.reglament);
  }
  const auto read = [&](const std::string& text, const engine::sql::Args& params) {
    return scope.Read({"planto", "cars", "models"}, text, params);
  };

  std::vector<Plan> plans;
  std::set<std::string> listed;
  if (f.date) {
    // The 50 plans with the earliest dates. Without a branch, which needs the vehicle, they
    // are chosen from the plans alone and only they are joined to their vehicles.
    const std::string text =
        bound ? fmt::format(
                    "SELECT {} FROM planto AS t {} WHERE {}t.start != '' "
                    "ORDER BY t.start LIMIT 0,{}",
                    kPlanColumns, kPlanJoins, cond, kPlanRows)
              : fmt::format(
                    "SELECT {} FROM (SELECT t.id, t.car, t.reglament, t.start, t.odometer "
                    "FROM planto AS t WHERE {}t.start != '' ORDER BY t.start LIMIT 0,{}) "
                    "AS t {} ORDER BY t.start",
                    kPlanColumns, cond, kPlanRows, kPlanJoins);
    AVTO_ASSIGN_OR_RETURN(engine::sql::Rows rows, read(text, args));
    for (const auto& row : rows.rows) {
      AVTO_ASSIGN_OR_RETURN(Plan p, MakePlan(row, f, now));
      if (!InWindow(engine::sql::AsText(row[kStart]), limit)) continue;
      listed.insert(p.id);
      plans.push_back(std::move(p));
    }
  }
  if (f.km) {
    // The 50 plans with the least remaining mileage (overdue first), read in the order of
    // the ranking table, which triggers keep in step with the plans and vehicles (the branch
    // and regulation conditions have its indexes too); then the rest of those 50 is read.
    const api::Scope::Condition rankBranch = scope.BranchCondition("r.branch");
    std::string rankCond;
    engine::sql::Args rankArgs = rankBranch.args;
    if (!rankBranch.text.empty()) rankCond += " AND " + rankBranch.text;
    if (f.reglament > 0) {
      rankCond += " AND r.reglament = ?";
      rankArgs.emplace_back(std::in_place_type<int64_t>, f.reglament);
    }
    const std::string ranking = fmt::format(
        "SELECT r.plan FROM {} AS r WHERE r.remain IS NOT NULL{} ORDER BY r.remain, r.plan "
        "LIMIT 0,{}",
        kMileageRank, rankCond, kPlanRows);
    AVTO_ASSIGN_OR_RETURN(engine::sql::Rows ranked, read(ranking, rankArgs));
    std::map<std::string, std::vector<engine::sql::Value>> found;
    if (!ranked.rows.empty()) {
      engine::sql::Args ids;
      std::string marks;
      for (const auto& row : ranked.rows) {
        ids.push_back(row[0]);
        marks += marks.empty() ? "?" : ",?";
      }
      AVTO_ASSIGN_OR_RETURN(engine::sql::Rows rows,
                            read(fmt::format("SELECT {} FROM planto AS t {} WHERE t.id IN ({})",
                                             kPlanColumns, kPlanJoins, marks),
                                 ids));
      for (auto& row : rows.rows) found[engine::sql::AsText(row[kId])] = std::move(row);
    }
    for (const auto& rank : ranked.rows) {
      auto it = found.find(engine::sql::AsText(rank[0]));
      if (it == found.end()) continue;  // deleted meanwhile
      AVTO_ASSIGN_OR_RETURN(Plan p, MakePlan(it->second, f, now));
      if (IntOf(it->second[kMeter]).value_or(0) <= 0 || listed.count(p.id) != 0) continue;
      plans.push_back(std::move(p));
    }
  }

  AVTO_ASSIGN_OR_RETURN(engine::sql::Rows regs,
                        scope.Read({"reglament"}, "SELECT id, name FROM reglament ORDER BY name"));
  ojson reglaments = ojson::array();
  reglaments.push_back({{"id", 0}, {"name", "-"}});
  for (const auto& row : regs.rows) {
    reglaments.push_back(
        {{"id", engine::sql::AsInt(row[0])}, {"name", engine::sql::AsText(row[1])}});
  }

  std::stable_sort(plans.begin(), plans.end(),
                   [](const Plan& a, const Plan& b) { return a.original < b.original; });
  if (plans.size() > kMaxPlans) plans.resize(kMaxPlans);
  ojson list = ojson::array();
  for (const Plan& p : plans) list.push_back(PlanJson(p));

  ojson resp = http::Resp();
  resp["reglament"] = f.reglament;
  resp["date"] = f.date;
  resp["km"] = f.km;
  resp["reglaments"] = std::move(reglaments);
  resp["list"] = std::move(list);
  return resp;
}

Result<ojson> ControlTOApi(api::Call& call) {
  AVTO_ASSIGN_OR_RETURN(const CtrlTOFilter f, BindCtrlTOFilter(call.body));
  return ControlTO(call.scope, Now(call), f);
}

Result<ojson> PlanUpdateApi(api::Call& call) {
  const api::Scope& scope = call.scope;
  AVTO_ASSIGN_OR_RETURN(UpdateReq r, BindUpdate(call.body, "planto"));
  AVTO_TRY(scope.Allow(r.table, pool::kFull));
  json& values = r.body["values"];
  AVTO_ASSIGN_OR_RETURN(const std::string car, IdMember(values, "car"));
  AVTO_ASSIGN_OR_RETURN(const std::string reglament, IdMember(values, "reglament"));
  const bool sentCar = values.contains("car") && !values["car"].is_null();
  const bool sentReglament = values.contains("reglament") && !values["reglament"].is_null();

  if (IsNew(r.id)) {
    if (car.empty()) return base::lang::Err("enocar");
    if (reglament.empty()) return base::lang::Err("enoreglament");
    AVTO_TRY(CarInReach(scope, car));
    AVTO_ASSIGN_OR_RETURN(std::optional<Regulation> reg, FindRegulation(scope, reglament));
    if (reg) PlanFromRegulation(scope, Now(call), car, *reg, values);
  } else {
    // The saved plan must be one the user reaches: its vehicle inside his branch.
    auto saved = scope.Value("planto", "car", r.id);
    if (!saved.ok()) {
      if (engine::sql::IsNoRows(saved.error())) return base::lang::Err("notfoundrow", r.id);
      return std::move(saved).error();
    }
    if (scope.Branch() != 0 && !CarInReach(scope, engine::sql::AsText(*saved)).ok()) {
      return base::lang::Err("notfoundrow", r.id);
    }
    if (sentCar) {
      if (car.empty()) return base::lang::Err("enocar");
      AVTO_TRY(CarInReach(scope, car));
    }
    if (sentReglament) {
      if (reglament.empty()) return base::lang::Err("enoreglament");
      AVTO_TRY(FindRegulation(scope, reglament));
    }
  }
  AVTO_ASSIGN_OR_RETURN(ojson out, api::DbUpdate(call, r.body));
  scope.Workspace().Updated(true);
  return out;
}

Result<ojson> AtsUpdateApi(api::Call& call) {
  AVTO_ASSIGN_OR_RETURN(UpdateReq r, BindUpdate(call.body, "cars"));
  json& values = r.body["values"];
  AVTO_ASSIGN_OR_RETURN(const std::string odometer, IdMember(values, "odometer"));
  auto date = api::TextMember(values, "odometerdate");
  if (!date.ok()) return base::lang::Binding(date.error());
  const bool sentOdometer = values.contains("odometer") && !values["odometer"].is_null();
  if (sentOdometer && date->empty()) values["odometerdate"] = TypedOf(LocalDate(Now(call)));
  AVTO_ASSIGN_OR_RETURN(ojson out, api::DbUpdate(call, r.body));
  call.scope.Workspace().Updated(true);
  return out;
}

Result<ojson> OverBranchApi(api::Call& call) {
  auto bound = api::BindTableReq(call.body);
  if (!bound.ok()) return base::lang::Binding(bound.error());
  api::TableReq req = std::move(*bound);
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, call.scope.Table(req.table, pool::kRead));
  std::vector<std::string> fixed;
  if (call.ctx.gui) {
    if (const gui::Grid* grid = call.ctx.gui->Grid(table->name)) fixed = grid->fix;
  }
  AVTO_ASSIGN_OR_RETURN(std::optional<engine::GlobalFilter> owner,
                        call.scope.OwnerBranchFilter(*table, fixed));
  if (owner) req.global.push_back(std::move(*owner));
  return api::SendPage(call, req);
}

}  // namespace avto::modules::fleet
