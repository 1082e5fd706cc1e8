// Handlers of the data API, registered by the route table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/gate.h"
#include "api/scope.h"
#include "core/result.h"
#include "engine/db.h"
#include "gui/gui.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace avto::http {
struct Context;
}

namespace avto::api {

// The request of a listing: "/api/dbtable" and the module listings that reuse it.
struct TableReq {
  std::string table;
  std::string sort;      // naming the stored order column again reverses the direction
  std::string sortDesc;  // "desc" or "asc" forces the direction
  bool noCount = false;
  int64_t page = 0;
  int perPage = 0;                         // 0: the stored value
  std::vector<engine::FilterInfo> filter;  // empty: the stored filters
  // Restrictions set by server code only, never from JSON (the branch rule is the scope's).
  std::vector<engine::GlobalFilter> global;
};

// The request of a listing from a JSON body; members of the wrong type are the binding error.
Result<TableReq> BindTableReq(const nlohmann::json& body);

// The active column set of a table for a user and the grid set in force.
struct ActiveGridResult {
  std::optional<gui::GridItem> active;
  std::optional<gui::Grid> grids;
};
ActiveGridResult ActiveGrid(const http::Context& ctx, const Scope& scope, std::string_view table);

// A column of a listing: its field (owned by the schema), whether it is offered for
// filtering, and its width as the user left it (0: none).
struct ListingColumn {
  const engine::Field* field = nullptr;
  bool filter = false;
  double width = 0;
};
// The description of the columns as the table endpoint answers it.
nlohmann::ordered_json ColumnsJson(const std::vector<ListingColumn>& columns);

// A listing made ready from a request merged with the user's state: the query of its rows and
// its columns.
struct ListingPlan {
  const engine::Table* table = nullptr;
  engine::TableQuery query;
  std::vector<ListingColumn> columns;
  std::string sort;
  bool desc = false;
  int64_t gridId = 0;
};
Result<ListingPlan> PlanListing(const http::Context& ctx, const Scope& scope, const TableReq& req);

// One page of a table as display texts, merged with and stored back into the user's state,
// before it becomes the answer.
struct TablePage {
  std::string title;
  std::vector<ListingColumn> columns;
  engine::TableRows rows;
  bool mode = false;
  std::string sort;
  bool desc = false;
  bool readonly = false;
};
Result<TablePage> SelectPage(const http::Context& ctx, const Scope& scope, const TableReq& req);
// The answer of a page as a JSON value, and the same answer as JSON text written directly.
nlohmann::ordered_json PageJson(TablePage page);
std::string PageText(const TablePage& page);
// SelectPage as a JSON value.
Result<nlohmann::ordered_json> TableSelect(const http::Context& ctx, const Scope& scope,
                                           const TableReq& req);
// Answers a call with a page (written as text; the call is marked sent).
Result<ojson> SendPage(Call& call, const TableReq& req);

// The values of one row of the table (its non-hidden fields); an empty id gives the values of
// a new row. A missing row (or one outside the user's branch) is the `notfoundrow` error.
Result<nlohmann::json> Row(const Scope& scope, const engine::Table& table, const std::string& id);
// The edit form of a card: its table, a per-request copy of its controls with drop-down items
// and translated titles, the row's values and "readonly" when the user may not write.
Result<nlohmann::ordered_json> Form(const http::Context& ctx, const Scope& scope,
                                    const std::string& cardName, const std::string& id);

// The files of a multipart request by form field, in the order sent; in the multi-workspace
// service a file above 16 MiB is the `ebigsize` error.
Result<Uploads> UploadFiles(const http::Context& ctx, const http::Form& files);
// Writes one row (write right, uploads, branch binding); the answer with the row's "id".
Result<nlohmann::ordered_json> DbUpdate(const Call& call, const nlohmann::json& request);

// The handlers of the data API, each behind the gate (see routes.cpp for their routes).
Result<ojson> GetStateApi(Call& call);
Result<ojson> SetStateApi(Call& call);
Result<ojson> DbTableApi(Call& call);
Result<ojson> DbStateApi(Call& call);
Result<ojson> DbFormApi(Call& call);
Result<ojson> DbCardApi(Call& call);
Result<ojson> DbRowApi(Call& call);
Result<ojson> DbGetApi(Call& call);
Result<ojson> DbUpdateApi(Call& call);
Result<ojson> DbDeleteApi(Call& call);
Result<ojson> AdminUpdateApi(Call& call);
Result<ojson> AdminDeleteApi(Call& call);
Result<ojson> DbSelectApi(Call& call);
Result<ojson> DbDownloadApi(Call& call);
Result<ojson> DbOpenFileApi(Call& call);
Result<ojson> DbPreviewApi(Call& call);
Result<ojson> DbDwnListApi(Call& call);
Result<ojson> GridsApi(Call& call);
Result<ojson> SaveGridApi(Call& call);
Result<ojson> ColorsApi(Call& call);
Result<ojson> ColorApi(Call& call);
Result<ojson> AppApi(Call& call);
Result<ojson> UserApi(Call& call);
Result<ojson> LogoutApi(Call& call);
Result<ojson> OpenApi(Call& call);

// "/api/task": the progress of a background task; needs no sign-in (see task_api.cpp).
void TaskApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace avto::api
