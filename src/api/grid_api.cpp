// "/api/grids", "/api/savegrid": the column sets a user chooses from in a listing, and the
// user's own edited sets kept in the per-user state; "/api/colors", "/api/color": the palette
// of row background colours for the user's theme and the colour of one row.
#include <httplib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/members.h"
#include "api/states.h"
#include "engine/db.h"
#include "engine/sql.h"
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

Error Unmarshal(const json& value, const std::string& field, const char* type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", value.type_name(),
                           field, type));
}

// One column set of a save request: {"id", "title", "columns"}, each member optional.
Result<ddg::GridItem> BindGridItem(const json& j) {
  if (j.is_null()) return ddg::GridItem{};
  if (!j.is_object()) return Unmarshal(j, "list", "GridItem");
  ddg::GridItem item;
  AVTO_ASSIGN_OR_RETURN(item.id, IntMember(j, "id"));
  if (auto it = j.find("title"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Unmarshal(*it, "list.title", "string");
    item.title = it->get<std::string>();
  }
  if (auto it = j.find("columns"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Unmarshal(*it, "list.columns", "[]string");
    for (const json& c : *it) {
      if (!c.is_string()) return Unmarshal(c, "list.columns", "string");
      item.columns.push_back(c.get<std::string>());
    }
  }
  return item;
}

struct SaveGridReq {
  std::string table;
  int64_t active = 0;
  std::vector<ddg::GridItem> list;
};

Result<SaveGridReq> BindSaveGridReq(const json& body) {
  SaveGridReq r;
  r.table = LooseText(body, "table");
  AVTO_ASSIGN_OR_RETURN(r.active, IntMember(body, "active"));
  if (auto it = body.find("list"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return Unmarshal(*it, "list", "[]GridItem");
    for (const json& j : *it) {
      AVTO_ASSIGN_OR_RETURN(ddg::GridItem item, BindGridItem(j));
      r.list.push_back(std::move(item));
    }
  }
  return r;
}

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string StatePrefix(const ddb::Table& table) {
  return fmt::format("tables/{}/", table.name);
}

Result<ojson> Grids(const http::Context& ctx, pool::User& user, const std::string& tableName) {
  const ddb::Table* table = user.db->Db().TableSchema(tableName);
  if (!table) return lang::Err("erequest", tableName);
  ActiveGridResult grid = ActiveGrid(ctx, user, table->name);
  if (!grid.grids) return lang::Err("egrids", tableName);

  // Every set shows the fixed columns first, then its own ones that are not among them.
  std::vector<const ddg::GridItem*> sets;
  for (const ddg::GridItem& item : grid.grids->list) sets.push_back(&item);
  // std::string compares its characters as unsigned bytes: UTF-8 titles in code-point order.
  std::stable_sort(sets.begin(), sets.end(),
                   [](const auto* a, const auto* b) { return a->title < b->title; });
  ojson list = ojson::array();
  for (const ddg::GridItem* item : sets) {
    std::vector<std::string> columns = grid.grids->fix;
    for (const std::string& c : item->columns) {
      if (!Contains(columns, c)) columns.push_back(c);
    }
    ojson info = ojson::object();
    info["id"] = item->id;
    info["title"] = item->title;
    if (grid.active && grid.active->id == item->id) info["active"] = true;
    info["columns"] = std::move(columns);
    list.push_back(std::move(info));
  }

  // The columns the dialog offers: every visible field except the key.
  std::vector<const ddb::Field*> fields;
  for (const ddb::Field& f : table->fields) {
    if (f.name != "id" && !f.IsHidden()) fields.push_back(&f);
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto* a, const auto* b) { return a->title < b->title; });
  ojson columns = ojson::array();
  for (const ddb::Field* f : fields) columns.push_back({{"name", f->name}, {"title", f->title}});

  ojson resp = http::Resp();
  resp["list"] = std::move(list);
  resp["columns"] = std::move(columns);
  return resp;
}

Status SaveGrid(const http::Context& ctx, pool::User& user, const SaveGridReq& req) {
  const ddb::Table* table = user.db->Db().TableSchema(req.table);
  if (!table) return lang::Err("erequest", req.table);
  const ddg::Grid* def = ctx.gui ? ctx.gui->Grid(table->name) : nullptr;

  ddg::Grid grids;
  grids.table = table->name;
  for (const ddg::GridItem& item : req.list) {
    ddg::GridItem set;
    set.id = item.id;
    set.title = item.title.empty() ? "undefined" : item.title;
    if (def) set.columns = def->fix;
    for (const std::string& c : item.columns) {
      if (table->FieldByName(c) && !Contains(set.columns, c)) set.columns.push_back(c);
    }
    if (!set.columns.empty() && set.id != 0) grids.list.push_back(std::move(set));
  }
  if (grids.list.empty()) {
    // Nothing usable was sent: the description's sets are in force again. Without them
    // there is no set that could be stored or made active.
    if (!def || def->list.empty()) return lang::Err("egrids", req.table);
    grids = *def;
  }

  int64_t active = grids.list.front().id;
  for (const ddg::GridItem& set : grids.list) {
    if (set.id == req.active) active = set.id;
  }
  const std::string prefix = StatePrefix(*table);
  states::States::Batch batch(*user.states);
  user.states->SetGrid(prefix + "grids", std::move(grids));
  user.states->SetInt64(prefix + "grid", active);
  return Ok();
}

Result<ojson> Colors(pool::User& user) {
  // The palette holds a light and a dark variant of every colour.
  const char* column = user.Theme() == "light" ? "light" : "dark";
  AVTO_ASSIGN_OR_RETURN(sql::Rows rows, user.db->Db().Sql().Query(fmt::format(
                                            "SELECT id, {} FROM colors ORDER BY id", column)));
  ojson colors = nullptr;
  for (const auto& row : rows.rows) {
    ojson c = ojson::object();
    c["id"] = row.empty() ? std::string() : sql::AsText(row[0]);
    c["color"] = row.size() < 2 ? std::string() : sql::AsText(row[1]);
    colors.push_back(std::move(c));
  }
  ojson resp = http::Resp();
  resp["colors"] = std::move(colors);
  return resp;
}

Status SetColor(pool::User& user, const json& body) {
  const std::string tableName = LooseText(body, "table");
  const std::string id = LooseText(body, "id");
  AVTO_ASSIGN_OR_RETURN(int64_t color, IntMember(body, "color"));
  AVTO_TRY(user.Access(tableName, pool::kFull));
  ddb::DB& db = user.db->Db();
  const ddb::Table* table = db.TableSchema(tableName);
  if (!table) return lang::Err("erequest", tableName);
  // The table name in the statement is the schema's, never the request's text.
  AVTO_TRY(db.Sql().Exec(fmt::format("UPDATE {} SET color=? WHERE id=?", table->name),
                         {sql::Value(color), sql::Value(id)}));
  return Ok();
}

void Answer(httplib::Response& res, const Result<ojson>& out) {
  if (!out.ok()) return http::RespError(res, out.error());
  http::SendJson(res, *out);
}

void Answer(httplib::Response& res, const Status& st) {
  if (!st.ok()) return http::RespError(res, st.error());
  http::SendJson(res, http::Resp());
}

}  // namespace

void GridsApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  json body;
  auto user = http::ApiAuth(ctx, req, &body);
  if (!user.ok()) return http::RespError(res, user.error());
  Answer(res, Grids(ctx, **user, LooseText(body, "table")));
}

void SaveGridApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  json body;
  auto user = http::ApiAuth(ctx, req, &body);
  if (!user.ok()) return http::RespError(res, user.error());
  auto sreq = BindSaveGridReq(body);
  if (!sreq.ok()) return http::RespError(res, sreq.error());
  Answer(res, SaveGrid(ctx, **user, *sreq));
}

void ColorsApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = http::ApiAuth(ctx, req, nullptr);
  if (!user.ok()) return http::RespError(res, user.error());
  Answer(res, Colors(**user));
}

void ColorApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  json body;
  auto user = http::ApiAuth(ctx, req, &body);
  if (!user.ok()) return http::RespError(res, user.error());
  Answer(res, SetColor(**user, body));
}

}  // namespace avto::api
