// "/api/dwnlist/:table": the user's list of a table, every matching row, as an XLSX workbook.
// The download never fails as such: any error comes back as a small "error.txt" holding its
// text, so the browser always receives a file.
#include <httplib.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/xlsx.h"
#include "gui/gui.h"
#include "http/context.h"
#include "pool/pool.h"
#include "pool/user.h"
#include "services/states.h"

namespace avto::api {
namespace {

constexpr const char* kXlsxMime =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
// The listing asks for pages this large; with nocount the engine lists every row at once.
constexpr int kExportPerPage = 1000;

// "list<yymmdd-HHMMSS>.xlsx" in local time.
std::string ListName(TimePoint now) {
  time_t t = SysClock::to_time_t(now);
  struct tm local {};
  localtime_r(&t, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%y%m%d-%H%M%S", &local);
  return fmt::format("list{}.xlsx", stamp);
}

// The listing of the request's table as workbook bytes.
Result<std::string> ExportList(const Call& call) {
  const Scope& scope = call.scope;
  const httplib::Request& req = call.req;
  const std::string name = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, scope.Table(name, pool::kRead));

  TableReq treq;
  treq.table = table->name;
  treq.noCount = true;
  treq.perPage = kExportPerPage;
  treq.page = 0;
  // Branch-wide lists of rows without a branch of their own follow the branch of the row
  // they refer to, as the over-branch listing does (the scope adds the rule of tables that
  // have one).
  if (!req.get_param_value("branch").empty()) {
    std::vector<std::string> fixed;
    if (call.ctx.gui) {
      if (const gui::Grid* grid = call.ctx.gui->Grid(table->name)) fixed = grid->fix;
    }
    AVTO_ASSIGN_OR_RETURN(std::optional<engine::GlobalFilter> owner,
                          scope.OwnerBranchFilter(*table, fixed));
    if (owner) treq.global.push_back(std::move(*owner));
  }

  // The rows go to the workbook a batch at a time: a listing of any size is never held whole.
  AVTO_ASSIGN_OR_RETURN(ListingPlan plan, PlanListing(call.ctx, scope, treq));
  std::filesystem::path tmpDir;
  if (call.ctx.config) tmpDir = call.ctx.config->tempDir;
  if (tmpDir.empty()) {
    std::error_code ec;
    tmpDir = std::filesystem::temp_directory_path(ec);
  }
  AVTO_ASSIGN_OR_RETURN(std::unique_ptr<XlsxList> list,
                        XlsxList::Create(ColumnsJson(plan.columns), tmpDir));
  AVTO_TRY(
      scope.ListEach(plan.query, kExportPerPage, [&](std::vector<std::vector<std::string>>& rows) {
        for (const auto& row : rows) list->Row(row);
        return Ok();
      }));
  std::ostringstream out;
  AVTO_TRY(list->Finish(out));
  return std::move(out).str();
}

}  // namespace

Result<ojson> DbDwnListApi(Call& call) {
  AVTO_ASSIGN_OR_RETURN(std::string body, ExportList(call));
  SendFile(call.res, std::move(body), kXlsxMime,
           ListName(call.ctx.now ? call.ctx.now() : SystemNow()));
  call.sent = true;
  return ojson();
}

}  // namespace avto::api
