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
#include "base/lang.h"
#include "engine/db.h"
#include "engine/sql.h"
#include "gui/gui.h"
#include "http/api.h"
#include "http/context.h"
#include "pool/pool.h"
#include "pool/user.h"
#include "services/states.h"

namespace avto::api {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Builds the catalogue's type-mismatch error from the field path, the JSON type found and the kind
// expected.
Error Unmarshal(const json& value, const std::string& field, base::lang::JsonType type) {
  return base::lang::WrongType(field, value.type_name(), type);
}

// One column set of a save request: {"id", "title", "columns"}, each member optional.
Result<gui::GridItem> BindGridItem(const json& j) {
  // A null entry gives a default item with id 0, which SaveGrid later drops.
  if (j.is_null()) return gui::GridItem{};
  if (!j.is_object()) return Unmarshal(j, "list", base::lang::JsonType::kObject);
  gui::GridItem item;
  // A non-integer id is reported under the name "id", not "list.id".
  AVTO_ASSIGN_OR_RETURN(item.id, IntMember(j, "id"));
  if (auto it = j.find("title"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Unmarshal(*it, "list.title", base::lang::JsonType::kString);
    item.title = it->get<std::string>();
  }
  if (auto it = j.find("columns"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Unmarshal(*it, "list.columns", base::lang::JsonType::kStrings);
    for (const json& c : *it) {
      if (!c.is_string()) return Unmarshal(c, "list.columns", base::lang::JsonType::kString);
      item.columns.push_back(c.get<std::string>());
    }
  }
  return item;
}

struct SaveGridReq {
  std::string table;
  int64_t active = 0;
  std::vector<gui::GridItem> list;
};

Result<SaveGridReq> BindSaveGridReq(const json& body) {
  SaveGridReq r;
  // LooseText turns a numeric table member into its decimal text rather than failing.
  r.table = LooseText(body, "table");
  AVTO_ASSIGN_OR_RETURN(r.active, IntMember(body, "active"));
  if (auto it = body.find("list"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return Unmarshal(*it, "list", base::lang::JsonType::kList);
    for (const json& j : *it) {
      AVTO_ASSIGN_OR_RETURN(gui::GridItem item, BindGridItem(j));
      r.list.push_back(std::move(item));
    }
  }
  return r;
}

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string StatePrefix(const engine::Table& table) {
  return fmt::format("tables/{}/", table.name);
}

Result<ojson> Grids(const http::Context& ctx, const Scope& scope, const std::string& tableName) {
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, scope.Table(tableName, pool::kRead));
  ActiveGridResult grid = ActiveGrid(ctx, scope, table->name);
  // A table with no grid set in force is the egrids error.
  if (!grid.grids) return base::lang::Err("egrids", tableName);

  // Every set shows the fixed columns first, then its own ones that are not among them.
  std::vector<const gui::GridItem*> sets;
  for (const gui::GridItem& item : grid.grids->list) sets.push_back(&item);
  // std::string compares its characters as unsigned bytes: UTF-8 titles in code-point order.
  std::stable_sort(sets.begin(), sets.end(),
                   [](const auto* a, const auto* b) { return a->title < b->title; });
  ojson list = ojson::array();
  for (const gui::GridItem* item : sets) {
    // For example, fix ["id","name"] with a set's ["name","price"] gives ["id","name","price"].
    std::vector<std::string> columns = grid.grids->fix;
    for (const std::string& c : item->columns) {
      if (!Contains(columns, c)) columns.push_back(c);
    }
    ojson info = ojson::object();
    info["id"] = item->id;
    info["title"] = item->title;
    // Only the set whose id matches the active one is flagged, and the others carry no "active"
    // member.
    if (grid.active && grid.active->id == item->id) info["active"] = true;
    info["columns"] = std::move(columns);
    list.push_back(std::move(info));
  }

  // The columns the dialog offers: every visible field except the key.
  std::vector<const engine::Field*> fields;
  for (const engine::Field& f : table->fields) {
    if (f.name != "id" && !f.IsHidden()) fields.push_back(&f);
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto* a, const auto* b) { return a->title < b->title; });
  ojson columns = ojson::array();
  for (const engine::Field* f : fields) columns.push_back({{"name", f->name}, {"title", f->title}});

  ojson resp = http::Resp();
  resp["list"] = std::move(list);
  resp["columns"] = std::move(columns);
  return resp;
}

Status SaveGrid(const http::Context& ctx, const Scope& scope, const SaveGridReq& req) {
  // Only the read right is needed, because what is stored is the user's own state, not table data.
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, scope.Table(req.table, pool::kRead));
  const gui::Grid* def = ctx.gui ? ctx.gui->Grid(table->name) : nullptr;

  gui::Grid grids;
  grids.table = table->name;
  for (const gui::GridItem& item : req.list) {
    gui::GridItem set;
    set.id = item.id;
    set.title = item.title.empty() ? "undefined" : item.title;
    // Each set starts from the description's fixed columns, when the table has a description.
    if (def) set.columns = def->fix;
    for (const std::string& c : item.columns) {
      const engine::Field* f = table->FieldByName(c);
      // Unknown, hidden and repeated column names are dropped without an error.
      if (f && !f->IsHidden() && !Contains(set.columns, c)) set.columns.push_back(c);
    }
    // Sets with id 0 or no columns are discarded, so a request of only such sets restores the
    // description.
    if (!set.columns.empty() && set.id != 0) grids.list.push_back(std::move(set));
  }
  if (grids.list.empty()) {
    // Nothing usable was sent: the description's sets are in force again. Without them
    // there is no set that could be stored or made active.
    if (!def || def->list.empty()) return base::lang::Err("egrids", req.table);
    // The fallback copies the whole description, its fixed columns included.
    grids = *def;
  }

  // The requested set becomes active only if its id is among the kept sets; otherwise the first
  // set does. With sets 3 and 7 and active 9, 3 is stored.
  int64_t active = grids.list.front().id;
  for (const gui::GridItem& set : grids.list) {
    if (set.id == req.active) active = set.id;
  }
  const std::string prefix = StatePrefix(*table);
  // Both keys are written while the batch object is alive, under the "tables/<name>/" prefix.
  services::states::States::Batch batch(scope.State());
  scope.State().SetGrid(prefix + "grids", std::move(grids));
  scope.State().SetInt64(prefix + "grid", active);
  return Ok();
}

Result<ojson> Colors(const Scope& scope) {
  // The palette holds a light and a dark variant of every colour.
  const char* column = scope.User().Theme() == "light" ? "light" : "dark";
  engine::TableQuery q;
  q.table = "colors";
  q.columns = {"id", column};
  q.order = "id";
  // No count is taken, and at most 1000 colours are returned, ordered by id.
  q.noCount = true;
  q.perPage = 1000;
  AVTO_ASSIGN_OR_RETURN(engine::TableRows rows, scope.List(q));
  // Starting as null, push_back turns it into an array; an empty palette therefore answers null,
  // not [].
  ojson colors = nullptr;
  for (const auto& row : rows.rows) {
    ojson c = ojson::object();
    c["id"] = row.empty() ? std::string() : row[0];
    c["color"] = row.size() < 2 ? std::string() : row[1];
    colors.push_back(std::move(c));
  }
  ojson resp = http::Resp();
  resp["colors"] = std::move(colors);
  return resp;
}

Status SetColor(const Scope& scope, const json& body) {
  const std::string tableName = LooseText(body, "table");
  const std::string id = LooseText(body, "id");
  AVTO_ASSIGN_OR_RETURN(int64_t color, IntMember(body, "color"));
  // An absent color member writes 0 into the row's "color" column through the scope.
  return scope.SetColumn(tableName, id, "color", engine::sql::Value(color));
}

}  // namespace

Result<ojson> GridsApi(Call& call) {
  return Grids(call.ctx, call.scope, LooseText(call.body, "table"));
}

Result<ojson> SaveGridApi(Call& call) {
  // Binding errors are returned before anything is stored.
  AVTO_ASSIGN_OR_RETURN(const SaveGridReq sreq, BindSaveGridReq(call.body));
  AVTO_TRY(SaveGrid(call.ctx, call.scope, sreq));
  return http::Resp();
}

Result<ojson> ColorsApi(Call& call) {
  return Colors(call.scope);
}

Result<ojson> ColorApi(Call& call) {
  AVTO_TRY(SetColor(call.scope, call.body));
  return http::Resp();
}

}  // namespace avto::api
