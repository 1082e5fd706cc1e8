// Handlers of the data API, registered by the route table.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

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

}  // namespace avto::api
