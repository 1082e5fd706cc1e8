// "/api/dwnlist/:table": the user's list of a table, every matching row, as an XLSX workbook.
// The download never fails as such: any error comes back as a small "error.txt" holding its
// text, so the browser always receives a file.
#include <httplib.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/states.h"
#include "api/xlsx.h"
#include "http/auth.h"
#include "http/context.h"
#include "pool/pool.h"
#include "pool/user.h"

namespace avto::api {
namespace {

constexpr const char* kXlsxMime =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
// The listing asks for pages this large; with nocount the engine lists every row at once.
constexpr int kExportPerPage = 1000;

void SendFile(httplib::Response& res, const std::string& name, std::string body, const char* mime) {
  res.status = 200;
  res.set_header("Content-Disposition", fmt::format("attachment; filename={}", name));
  // The library adds Content-Length from the body (setting it here would send it twice).
  res.set_content(std::move(body), mime);
}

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
Result<std::string> ExportList(http::Context& ctx, const httplib::Request& req) {
  AVTO_ASSIGN_OR_RETURN(std::shared_ptr<pool::User> userPtr, http::ApiAuth(ctx, req, nullptr));
  pool::User& user = *userPtr;
  const std::string name = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
  AVTO_TRY(user.Access(name, pool::kRead));

  TableReq treq;
  treq.table = name;
  treq.noCount = true;
  treq.perPage = kExportPerPage;
  treq.page = 0;
  if (!req.get_param_value("branch").empty() && user.info.branch != 0) {
    treq.global = ddb::GlobalFilter{"j1.branch", sql::Value(int64_t{user.info.branch})};
  }

  // The listing stores the page size it used; the user's own one is put back afterwards.
  // An unknown table is refused by the listing and stores nothing, so nothing is put back
  // either (no state entries named after arbitrary addresses).
  const ddb::Table* table = user.db->Db().TableSchema(name);
  std::optional<std::string> perPageKey;
  int perPage = 25;
  if (table) {
    perPageKey = fmt::format("tables/{}/perpage", table->name);
    perPage = user.states->GetInt(*perPageKey, 25);
  }
  auto listing = TableSelect(ctx, user, treq);
  if (perPageKey) user.states->SetInt(*perPageKey, perPage);
  if (!listing.ok()) return listing.error();

  std::ostringstream out;
  std::filesystem::path tmpDir;
  if (ctx.config) tmpDir = ctx.config->tempDir;
  if (tmpDir.empty()) {
    std::error_code ec;
    tmpDir = std::filesystem::temp_directory_path(ec);
  }
  AVTO_TRY(Table2Xlsx(out, *listing, tmpDir));
  return std::move(out).str();
}

}  // namespace

void DbDwnListApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto body = ExportList(ctx, req);
  if (!body.ok()) return SendFile(res, "error.txt", body.error().Text(), "text/plain");
  SendFile(res, ListName(ctx.now ? ctx.now() : SystemNow()), std::move(*body), kXlsxMime);
}

}  // namespace avto::api
