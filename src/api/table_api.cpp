// "/api/dbtable" and "/api/dbstate": one page of a table as display texts, merged with the
// order, filters, page size and column set the user chose before, which are stored back.
#include <httplib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/members.h"
#include "api/states.h"
#include "engine/db.h"
#include "gui/gui.h"
#include "http/api.h"
#include "http/auth.h"
#include "http/context.h"
#include "pool/pool.h"
#include "pool/user.h"
#include "shell/lang.h"

namespace avto::api {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

Result<states::FilterList> FilterMember(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return states::FilterList{};
  if (!it->is_array()) {
    return Error(fmt::format("json: cannot unmarshal {} into field {} of type []FilterInfo",
                             it->type_name(), name));
  }
  states::FilterList list;
  for (const auto& item : *it) list.push_back(item.get<ddb::FilterInfo>());
  return list;
}

Result<TableReq> BindTableReq(const json& body) {
  if (!body.is_object()) return Error("json: cannot unmarshal request");
  TableReq r;
  AVTO_ASSIGN_OR_RETURN(r.table, TextMember(body, "table"));
  AVTO_ASSIGN_OR_RETURN(r.sort, TextMember(body, "sort"));
  AVTO_ASSIGN_OR_RETURN(r.sortDesc, TextMember(body, "sortdesc"));
  AVTO_ASSIGN_OR_RETURN(r.noCount, BoolMember(body, "nocount"));
  AVTO_ASSIGN_OR_RETURN(r.page, IntMember(body, "page"));
  AVTO_ASSIGN_OR_RETURN(int64_t perPage, IntMember(body, "perpage"));
  r.perPage = static_cast<int>(std::clamp<int64_t>(perPage, 0, 1 << 30));
  AVTO_ASSIGN_OR_RETURN(r.filter, FilterMember(body, "filter"));
  return r;
}

bool Sortable(ddb::ColumnType t) {
  switch (t) {
    case ddb::kStr:
    case ddb::kInt:
    case ddb::kFile:
    case ddb::kUtime:
    case ddb::kBool:
    case ddb::kNum:
    case ddb::kMoney:
    case ddb::kDate:
    case ddb::kImage:
      return true;
    default:
      return false;
  }
}

double DefaultWidth(const ddb::Field& f) {
  if (f.name == "id") return 5;
  switch (f.colType) {
    case ddb::kStr:
    case ddb::kText:
    case ddb::kLink:
    case ddb::kCheck:
      return 20;
    case ddb::kCombo:
      return 10;
    case ddb::kInt:
    case ddb::kFile:
    case ddb::kUtime:
    case ddb::kBool:
    case ddb::kNum:
    case ddb::kMoney:
    case ddb::kDate:
    case ddb::kImage:
      return 8;
    default:
      return 0;
  }
}

ojson ColumnJson(const ddb::Field& f, bool filter, const std::optional<states::Branch>& widths) {
  double width = DefaultWidth(f);
  if (widths) {
    if (auto it = widths->find(f.name); it != widths->end()) {
      const auto& d = it->second.data;
      if (const auto* v = std::get_if<double>(&d)) width = *v;
      if (const auto* v = std::get_if<int64_t>(&d)) width = static_cast<double>(*v);
      if (const auto* v = std::get_if<int>(&d)) width = *v;
    }
  }
  ojson c = ojson::object();
  c["title"] = f.title;
  c["name"] = f.name;
  c["type"] = static_cast<int>(f.colType);
  if (width != 0) c["width"] = width;
  if (Sortable(f.colType)) c["sortable"] = true;
  c["grid"] = true;
  if (!f.link.empty()) c["link"] = f.link;
  if (!f.list.empty()) {
    ojson list = ojson::array();
    for (const auto& item : f.list) list.push_back({{"id", item.id}, {"title", item.title}});
    c["list"] = std::move(list);
  }
  if (filter) c["filter"] = true;
  return c;
}

// A row value as the text a filter shows: texts as they are, numbers in decimal.
std::string CellText(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  return v.dump();
}

// Replaces the `value` of filters that name a row ("table:col1/col2") by that row's texts.
void DescribeFilters(ddb::DB& db, states::FilterList& filters) {
  for (auto& f : filters) {
    if (f.raw.empty()) continue;
    size_t colon = f.value.find(':');
    if (colon == std::string::npos) continue;
    const std::string tableName = f.value.substr(0, colon);
    const ddb::Table* t = db.TableSchema(tableName);
    if (!t) return;
    std::vector<std::string> names;
    std::string_view rest = std::string_view(f.value).substr(colon + 1);
    while (true) {
      size_t slash = rest.find('/');
      names.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
    // Only fields of the table are read; a name that is no field shows as "".
    std::vector<std::string> fields = {"id"};
    for (const auto& n : names) {
      if (t->FieldByName(n) && n != "id") fields.push_back(n);
    }
    auto row = db.GetRow(t->name, f.raw, fields);
    if (!row.ok()) return;
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += " / ";
      auto it = row->find(names[i]);
      if (it != row->end()) text += CellText(*it);
    }
    f.value = std::move(text);
  }
}

}  // namespace

ActiveGridResult ActiveGrid(const http::Context& ctx, const pool::User& user,
                            std::string_view table) {
  ActiveGridResult out;
  const std::string prefix = fmt::format("tables/{}/", table);
  std::optional<ddg::Grid> def;
  if (ctx.gui) {
    if (const ddg::Grid* g = ctx.gui->Grid(table)) def = *g;
  }
  if (auto stored = user.states->Get(prefix + "grids");
      stored && stored->kind() == states::Kind::Grid) {
    out.grids = std::get<ddg::Grid>(stored->data);
  } else {
    out.grids = std::move(def);
  }
  if (out.grids && !out.grids->list.empty()) {
    int64_t want = user.states->GetInt64(prefix + "grid", out.grids->list.front().id);
    for (const auto& item : out.grids->list) {
      if (item.id == want) {
        out.active = item;
        break;
      }
    }
  }
  return out;
}

Result<ojson> TableSelect(const http::Context& ctx, pool::User& user, const TableReq& req) {
  ddb::DB& db = user.db->Db();
  const ddb::Table* table = db.TableSchema(req.table);
  if (!table) return lang::Err("erequest", req.table);
  AVTO_TRY(user.Access(table->name, pool::kRead));
  states::States& st = *user.states;
  // The choices stored below reach the state file in one save.
  states::States::Batch batch(st);
  const std::string prefix = fmt::format("tables/{}/", table->name);

  states::FilterList filters;
  if (req.filter.empty() || req.filter.front().column.empty()) {
    filters = st.GetFilters(prefix + "filter");
  } else if (req.filter.front().column != "clearfilter") {
    filters = req.filter;
  }

  ActiveGridResult grid = ActiveGrid(ctx, user, table->name);
  const int64_t gridId = grid.active ? grid.active->id : 0;

  const int perPage = req.perPage != 0 ? req.perPage : st.GetInt(prefix + "perpage", 25);

  std::string sort = st.GetStr(prefix + "sort", "id");
  bool desc = st.GetBool(prefix + "sortdesc", true);
  if (!req.sort.empty()) {
    if (req.sort == sort) {
      desc = !desc;
    } else {
      sort = req.sort;
      desc = false;
    }
  }
  if (req.sortDesc == "desc") desc = true;
  if (req.sortDesc == "asc") desc = false;

  const auto widths = st.GetMap(prefix + "width");

  ddb::TableQuery q;
  ojson columns = ojson::array();
  if (grid.active && !grid.active->columns.empty()) {
    q.allFilters = true;
    const ddb::Field* id = table->FieldByName("id");
    q.columns.push_back("id");
    if (id) columns.push_back(ColumnJson(*id, false, widths));
    std::vector<std::string> setColumns;
    for (const auto& name : grid.active->columns) {
      const ddb::Field* f = table->FieldByName(name);
      if (!f) continue;
      q.columns.push_back(f->name);
      setColumns.push_back(f->name);
      columns.push_back(ColumnJson(*f, true, widths));
    }
    states::FilterList kept;
    for (auto& f : filters) {
      if (std::find(setColumns.begin(), setColumns.end(), f.column) != setColumns.end()) {
        kept.push_back(std::move(f));
      }
    }
    filters = std::move(kept);
  } else {
    for (const auto& f : table->fields) {
      if (f.IsNoGrid()) continue;
      q.columns.push_back(f.name);
      columns.push_back(ColumnJson(f, f.IsFilter(), widths));
    }
  }

  q.table = table->name;
  q.filters = std::move(filters);
  if (!req.global.column.empty()) {
    q.global = req.global;
  } else if (user.info.branch != 0 && table->FieldByName("branch")) {
    q.global = ddb::GlobalFilter{"t.branch", sql::Value(int64_t{user.info.branch})};
  }
  q.order = desc ? sort + " DESC" : sort;
  q.perPage = perPage;
  q.page = req.page;
  q.noCount = req.noCount;

  AVTO_ASSIGN_OR_RETURN(ddb::TableRows rows, db.Table(q));
  const ddb::TableResult& r = rows.result;

  ojson resp = http::Resp();
  resp["title"] = table->title;
  resp["columns"] = std::move(columns);
  ojson values = ojson::array();
  for (auto& row : rows.rows) values.push_back(std::move(row));
  resp["values"] = std::move(values);
  resp["mode"] = st.GetBool(prefix + "mode", false);
  resp["sort"] = sort;
  if (desc) resp["sortdesc"] = true;
  resp["count"] = r.count;
  resp["perpage"] = r.perPage;
  resp["page"] = r.page;
  resp["pages"] = r.pages;
  if (!r.filter.empty()) {
    ojson list = ojson::array();
    for (const auto& f : r.filter) list.push_back(ojson::parse(json(f).dump()));
    resp["filter"] = std::move(list);
  }
  resp["readonly"] = !user.Access(table->name, pool::kFull).ok();

  st.SetStr(prefix + "sort", sort);
  st.SetBool(prefix + "sortdesc", desc);
  st.SetInt(prefix + "perpage", r.perPage);
  st.SetFilters(prefix + "filter", r.filter);
  if (gridId > 0) st.SetInt64(prefix + "grid", gridId);
  return resp;
}

void DbTableApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  json body;
  auto user = http::ApiAuth(ctx, req, &body);
  if (!user.ok()) return http::RespError(res, user.error());
  auto treq = BindTableReq(body);
  if (!treq.ok()) return http::RespError(res, treq.error());
  auto resp = TableSelect(ctx, **user, *treq);
  if (!resp.ok()) return http::RespError(res, resp.error());
  http::SendJson(res, *resp);
}

void DbStateApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  json body;
  auto userRes = http::ApiAuth(ctx, req, &body);
  if (!userRes.ok()) return http::RespError(res, userRes.error());
  pool::User& user = **userRes;
  if (!body.is_object()) return http::RespError(res, Error("json: cannot unmarshal request"));
  auto table = TextMember(body, "table");
  auto sort = TextMember(body, "sort");
  auto sortDesc = TextMember(body, "sortdesc");
  auto filters = FilterMember(body, "filter");
  if (!table.ok()) return http::RespError(res, table.error());
  if (!sort.ok()) return http::RespError(res, sort.error());
  if (!sortDesc.ok()) return http::RespError(res, sortDesc.error());
  if (!filters.ok()) return http::RespError(res, filters.error());
  ddb::DB& db = user.db->Db();
  const ddb::Table* t = db.TableSchema(*table);
  if (!t) return http::RespError(res, lang::Err("erequest", *table));
  const std::string prefix = fmt::format("tables/{}/", t->name);
  states::States& st = *user.states;
  if (!sort->empty()) st.SetStr(prefix + "sort", *sort);
  if (*sortDesc == "desc") st.SetBool(prefix + "sortdesc", true);
  if (*sortDesc == "asc") st.SetBool(prefix + "sortdesc", false);
  if (!filters->empty()) {
    DescribeFilters(db, *filters);
    st.SetFilters(prefix + "filter", std::move(*filters));
  }
  http::SendJson(res, http::Resp());
}

}  // namespace avto::api
