// "/api/dbselect": the pick-list dialog that chooses a row of a referenced table by its display
// name, 15 rows a page, with the last search text of each table kept in the user's state.
#include <httplib.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/members.h"
#include "base/lang.h"
#include "engine/db.h"
#include "http/api.h"
#include "pool/pool.h"
#include "pool/user.h"
#include "services/states.h"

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
  if (!body.is_object()) return base::lang::NotObject();
  SelectReq r;
  AVTO_ASSIGN_OR_RETURN(r.table, TextMember(body, "table"));
  AVTO_ASSIGN_OR_RETURN(r.page, IntMember(body, "page"));
  AVTO_ASSIGN_OR_RETURN(r.search, TextMember(body, "search"));
  AVTO_ASSIGN_OR_RETURN(r.typeSearch, IntMember(body, "typesearch"));
  AVTO_ASSIGN_OR_RETURN(r.fromId, TextMember(body, "fromid"));
  return r;
}

}  // namespace

Result<ojson> DbSelectApi(Call& call) {
  const Scope& scope = call.scope;
  AVTO_ASSIGN_OR_RETURN(const SelectReq r, BindSelectReq(call.body));
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, scope.Table(r.table, pool::kRead));

  engine::TableQuery q;
  q.table = table->name;
  if (!r.fromId.empty() && r.fromId.find_first_not_of("0123456789") != std::string::npos)
    return base::lang::Err("erequest", r.fromId);
  if (!r.fromId.empty()) q.filters.push_back({"id", false, engine::FilterGreat, r.fromId, "", ""});

  const std::string prefix = fmt::format("tables/{}/", table->name);
  std::string text = r.search;
  if (text.empty()) text = scope.State().GetStr(prefix + "search", "");
  if (text == "clearfilter") text.clear();

  q.columns.push_back("id");
  for (const std::string& name : table->linked) q.columns.push_back(name);
  if (q.columns.size() == 1 && table->fields.size() > 1) q.columns.push_back(table->fields[1].name);
  if (q.columns.size() < 2) return base::lang::Err("erequest", r.table);
  const std::string nameColumn = q.columns[1];

  bool filtered = false;
  if (!text.empty()) {
    q.filters.push_back({nameColumn, false,
                         r.typeSearch == 1 ? engine::FilterContains : engine::FilterBeginAt, text,
                         "", ""});
    filtered = true;
  }

  // A user bound to a branch picks only rows of that branch (the scope adds that rule to
  // tables with branches); from "branches" itself only his own.
  if (table->name == "branches") {
    if (auto own = scope.BranchFilter("t.id")) q.global.push_back(std::move(*own));
  }

  q.order = nameColumn;
  q.perPage = kSelectPage;
  q.page = r.page;
  AVTO_ASSIGN_OR_RETURN(engine::TableRows listed, scope.List(q));

  ojson items = ojson::array();
  for (const auto& row : listed.rows) {
    std::string name;
    for (size_t i = 1; i < row.size(); ++i) {
      if (i > 1) name += " / ";
      name += row[i];
    }
    items.push_back({{"id", row.empty() ? "" : row[0]}, {"name", name}});
  }
  // Only a search on a field the listing may filter by is reported back and remembered.
  const std::string inForce = listed.result.filter.empty() ? "" : text;
  scope.State().SetStr(prefix + "search", inForce);

  ojson out = http::Resp();
  out["items"] = std::move(items);
  out["page"] = listed.result.page;
  out["pages"] = listed.result.pages;
  out["filtered"] = filtered;
  out["search"] = inForce;
  return out;
}

}  // namespace avto::api
