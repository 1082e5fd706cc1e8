// "/api/dbselect": the pick-list dialog that chooses a row of a referenced table by its display
// name, 15 rows a page, with the last search text of each table kept in the user's state.
#include <httplib.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/members.h"
#include "api/states.h"
#include "engine/db.h"
#include "http/api.h"
#include "http/auth.h"
#include "pool/pool.h"
#include "pool/user.h"
#include "shell/lang.h"

namespace avto::api {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr int kSelectPage = 15;

struct SelectReq {
  std::string table;
  int64_t page = 0;
  std::string search;
  int64_t typeSearch = 0;
  std::string fromId;
};

Result<SelectReq> BindSelectReq(const json& body) {
  if (!body.is_object()) return Error("json: cannot unmarshal request");
  SelectReq r;
  AVTO_ASSIGN_OR_RETURN(r.table, TextMember(body, "table"));
  AVTO_ASSIGN_OR_RETURN(r.page, IntMember(body, "page"));
  AVTO_ASSIGN_OR_RETURN(r.search, TextMember(body, "search"));
  AVTO_ASSIGN_OR_RETURN(r.typeSearch, IntMember(body, "typesearch"));
  AVTO_ASSIGN_OR_RETURN(r.fromId, TextMember(body, "fromid"));
  return r;
}

}  // namespace

void DbSelectApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  json body;
  auto authed = http::ApiAuth(ctx, req, &body);
  if (!authed.ok()) return http::RespError(res, authed.error());
  pool::User& user = **authed;

  auto bound = BindSelectReq(body);
  if (!bound.ok()) return http::RespError(res, bound.error());
  const SelectReq& r = *bound;

  ddb::DB& db = user.db->Db();
  const ddb::Table* table = db.TableSchema(r.table);
  if (!table) return http::RespError(res, lang::Err("erequest", r.table));

  ddb::TableQuery q;
  q.table = table->name;
  if (!r.fromId.empty() && r.fromId.find_first_not_of("0123456789") != std::string::npos)
    return http::RespError(res, lang::Err("erequest", r.fromId));
  if (!r.fromId.empty()) q.filters.push_back({"id", false, ddb::FilterGreat, r.fromId, "", ""});

  const std::string prefix = fmt::format("tables/{}/", table->name);
  std::string text = r.search;
  if (text.empty()) text = user.states->GetStr(prefix + "search", "");
  if (text == "clearfilter") text.clear();

  q.columns.push_back("id");
  for (const std::string& name : table->linked) q.columns.push_back(name);
  if (q.columns.size() == 1 && table->fields.size() > 1) q.columns.push_back(table->fields[1].name);
  if (q.columns.size() < 2) return http::RespError(res, lang::Err("erequest", r.table));
  const std::string nameColumn = q.columns[1];

  bool filtered = false;
  if (!text.empty()) {
    q.filters.push_back({nameColumn, false,
                         r.typeSearch == 1 ? ddb::FilterContains : ddb::FilterBeginAt, text, "",
                         ""});
    filtered = true;
  }

  // A user bound to a branch picks only rows of that branch (from "branches": only his own).
  if (user.info.branch != 0) {
    if (table->FieldByName("branch")) {
      q.global = ddb::GlobalFilter{"t.branch", sql::Value(user.info.branch)};
    } else if (table->name == "branches") {
      q.global = ddb::GlobalFilter{"t.id", sql::Value(user.info.branch)};
    }
  }

  q.order = nameColumn;
  q.perPage = kSelectPage;
  q.page = r.page;
  auto listed = db.Table(q);
  if (!listed.ok()) return http::RespError(res, listed.error());

  ojson items = ojson::array();
  for (const auto& row : listed->rows) {
    std::string name;
    for (size_t i = 1; i < row.size(); ++i) {
      if (i > 1) name += " / ";
      name += row[i];
    }
    items.push_back({{"id", row.empty() ? "" : row[0]}, {"name", name}});
  }
  // Only a search on a field the listing may filter by is reported back and remembered.
  const std::string inForce = listed->result.filter.empty() ? "" : text;
  user.states->SetStr(prefix + "search", inForce);

  ojson out = http::Resp();
  out["items"] = std::move(items);
  out["page"] = listed->result.page;
  out["pages"] = listed->result.pages;
  out["filtered"] = filtered;
  out["search"] = inForce;
  http::SendJson(res, out);
}

}  // namespace avto::api
