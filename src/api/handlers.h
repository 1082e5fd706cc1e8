// Handlers of the data API, registered by the route table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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
namespace avto::pool {
class User;
}
namespace avto::ddb {
struct Table;
struct FileUpload;
}  // namespace avto::ddb

namespace avto::api {

// "/api/getstate": one key, or several separated by ",", read from the user's state.
void GetStateApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);
// "/api/setstate": stores a value in the user's state.
void SetStateApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);
// "/api/task": the progress of a background task; needs no sign-in (see state_api.cpp).
void TaskApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);

// The request of a listing: "/api/dbtable" and the module listings that reuse it.
struct TableReq {
  std::string table;
  std::string sort;      // naming the stored order column again reverses the direction
  std::string sortDesc;  // "desc" or "asc" forces the direction
  bool noCount = false;
  int64_t page = 0;
  int perPage = 0;                      // 0: the stored value
  std::vector<ddb::FilterInfo> filter;  // empty: the stored filters
  ddb::GlobalFilter global;             // set by server code only, never from JSON
};

// The active column set of a table for a user and the grid set in force.
struct ActiveGridResult {
  std::optional<ddg::GridItem> active;
  std::optional<ddg::Grid> grids;
};
ActiveGridResult ActiveGrid(const http::Context& ctx, const pool::User& user,
                            std::string_view table);

// One page of a table as display texts, merged with and stored back into the user's state.
Result<nlohmann::ordered_json> TableSelect(const http::Context& ctx, pool::User& user,
                                           const TableReq& req);

// "/api/dbtable": TableSelect of the request.
void DbTableApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);
// "/api/dbstate": stores order and filters of a table without listing.
void DbStateApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);

// The values of one row of the table (its non-hidden fields); an empty id gives the values of
// a new row. A missing row is the `notfoundrow` error.
Result<nlohmann::json> Row(pool::User& user, const ddb::Table& table, const std::string& id);
// The edit form of a card: its table, a per-request copy of its controls with drop-down items
// and translated titles, the row's values and "readonly" when the user may not write.
Result<nlohmann::ordered_json> Form(const http::Context& ctx, pool::User& user,
                                    const std::string& cardName, const std::string& id);
// "/api/dbform", "/api/dbcard", "/api/dbrow", "/api/dbget".
void DbFormApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);
void DbCardApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);
void DbRowApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);
void DbGetApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);

// The files of a multipart request by form field, in the order sent; in the multi-workspace
// service a file above 16 MiB is the `ebigsize` error.
Result<std::map<std::string, std::vector<ddb::FileUpload>>> UploadFiles(
    const http::Context& ctx, const httplib::Request& req);
// Writes one row (write right, uploads, branch binding); the answer with the row's "id".
Result<nlohmann::ordered_json> DbUpdate(const http::Context& ctx, const httplib::Request& req,
                                        pool::User& user, const nlohmann::json& request);
// Deletes the row `id` or the rows of `list` and writes the answer.
void DbDelete(pool::User& user, const nlohmann::json& request, httplib::Response& res);
// "/api/dbupdate" and "/api/dbdelete" (these set the workspace's updated flag).
void DbUpdateApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);
void DbDeleteApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);
// "/api/adminupdate" and "/api/admindelete": user rows, guarding the workspace owner (user 1).
void AdminUpdateApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);
void AdminDeleteApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);

// "/api/dbselect": a page of 15 rows of a table by display name for the pick-list dialog.
void DbSelectApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);

// "/api/download/:id", "/api/openfile/:id", "/api/preview/:id": an attached file.
void DbDownloadApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);
void DbOpenFileApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);
void DbPreviewApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);

// "/api/dwnlist/:table": the user's list of a table as an XLSX workbook (error.txt on failure).
void DbDwnListApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);

// "/api/grids", "/api/savegrid": the column sets of a table; "/api/colors", "/api/color": the
// palette of row colours and a row's colour.
void GridsApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);
void SaveGridApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);
void ColorsApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);
void ColorApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace avto::api
