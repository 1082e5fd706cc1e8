// The page "system": figures of the workspace and the version of the program.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "api/gate.h"
#include "base/build_info.h"
#include "http/api.h"
#include "http/context.h"
#include "http/router.h"
#include "modules/admin/access_api.h"
#include "pool/pool.h"
#include "pool/user.h"
#include "sys/sys.h"

namespace avto::modules::admin {
namespace {

using ojson = nlohmann::ordered_json;

// "YYYY-MM-DD" of a real day as "DD.MM.YYYY"; any other text as it is.
std::string DayMonthYear(const std::string& date) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' ||
      std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) {
    return date;
  }
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (date[i] < '0' || date[i] > '9') return date;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1] || (m == 2 && d == 29 && !leap)) return date;
  return date.substr(8, 2) + "." + date.substr(5, 2) + "." + date.substr(0, 4);
}

// "/admin/stats": the stored size of the workspace and how many vehicles, staff and users
// it holds (of his branch for a user bound to one). Needs the read right on the
// administration group.
Result<ojson> StatsApi(api::Call& call) {
  AVTO_TRY(call.scope.Allow("db", pool::kRead));
  ojson out = http::Resp();
  out["size"] = sys::FileSize(call.scope.Workspace().Db().Size.load());
  AVTO_ASSIGN_OR_RETURN(out["ats"], call.scope.Count("cars"));
  AVTO_ASSIGN_OR_RETURN(out["workers"], call.scope.Count("workers"));
  AVTO_ASSIGN_OR_RETURN(out["users"], call.scope.Count("users"));
  return out;
}

// "/admin/version": needs no sign-in.
Result<ojson> VersionApi(const http::Context& ctx, const httplib::Request&) {
  ojson out = http::Resp();
  out["version"] = ctx.build->appVersion;
  out["date"] = DayMonthYear(ctx.build->compileDate);
  out["mode"] = ctx.build->runMode;
  return out;
}

}  // namespace

Status AddSystemRoutes(http::Router& router) {
  api::Post(router, "/admin/stats", StatsApi);
  api::PostPublic(router, "/admin/version", VersionApi);
  return Ok();
}

}  // namespace avto::modules::admin
