// The group editor. A group's `rights` text holds one character per access-right group ("0"
// none, "1" read, "3" full; missing characters count as "0"); the editor shows it as one
// drop-down per group, the virtual fields f0, f1, ... that are no columns. Group 1, the
// administrators, has every right whatever its text says: it is shown with full rights and
// never saved.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/gate.h"
#include "api/handlers.h"
#include "api/members.h"
#include "base/lang.h"
#include "engine/sql.h"
#include "gui/gui.h"
#include "http/api.h"
#include "http/router.h"
#include "modules/admin/access_api.h"
#include "pool/user.h"
#include "services/states.h"

namespace avto::modules::admin {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Groups = std::vector<std::string>;

constexpr const char* kTable = "roles";
// The group that holds every right.
constexpr const char* kAdmins = "1";
// The levels the editor offers.
constexpr char kLevels[] = {'0', '1', '3'};

bool IsNew(const std::string& id) {
  return id.empty() || id == "0";
}

std::string FieldName(size_t group) {
  return "f" + std::to_string(group);
}

// The rights text padded with "0" to one character per group.
std::string Padded(std::string rights, size_t groups) {
  if (rights.size() < groups) rights.append(groups - rights.size(), '0');
  return rights;
}

// The table named by a request to a groups endpoint: "roles", or nothing named at all.
Status OnlyRoles(const std::string& named) {
  if (!named.empty() && named != kTable) return base::lang::Err("erequest", named);
  return Ok();
}

// The member `values` of an update request: an object, or empty when absent or null.
Result<json> ValuesMember(const json& body) {
  auto it = body.find("values");
  if (it == body.end() || it->is_null()) return json::object();
  if (!it->is_object()) {
    return base::lang::WrongType("values", it->type_name(), base::lang::JsonType::kObject);
  }
  return *it;
}

// The text form of a group's choice: a text, or an integer in decimal; "" for null.
Result<std::string> LevelText(const json& values, const std::string& name) {
  auto it = values.find(name);
  if (it == values.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  return base::lang::WrongType(name, it->type_name(), base::lang::JsonType::kString);
}

// "/admin/groupsform": the form of the card "roles" with one drop-down per access-right group,
// set from the group's rights text.
Result<ojson> GroupsForm(const Groups& groups, api::Call& call) {
  AVTO_ASSIGN_OR_RETURN(const std::string name, api::TextMember(call.body, "name"));
  AVTO_ASSIGN_OR_RETURN(const std::string id, api::TextMember(call.body, "id"));
  AVTO_TRY(OnlyRoles(name));
  AVTO_ASSIGN_OR_RETURN(ojson out, api::Form(call.ctx, call.scope, kTable, id));

  std::vector<engine::ComboItem> items;
  for (char level : kLevels) {
    const std::string key = std::string("ar") + level;
    items.push_back({level - '0', call.ctx.texts->Text(key)});
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    gui::Ctrl c;
    c.type = "combo";
    c.title = groups[i];
    c.field = FieldName(i);
    c.width = 25;
    c.isInline = true;
    c.isVirtual = true;
    c.list = items;
    out["ctrls"].push_back(ojson(c));
  }

  ojson& values = out["values"];
  if (id == kAdmins) {
    for (size_t i = 0; i < groups.size(); ++i) values[FieldName(i)] = "3";
    out["readonly"] = true;
  } else if (!id.empty()) {
    std::string rights;
    if (auto it = values.find("rights"); it != values.end() && it->is_string()) {
      rights = it->get<std::string>();
    }
    rights = Padded(std::move(rights), groups.size());
    for (size_t i = 0; i < groups.size(); ++i) values[FieldName(i)] = std::string(1, rights[i]);
  }
  return out;
}

// "/admin/groupsupdate": the group's row saved by the generic update, with the rights text
// rebuilt from the choices sent (a group whose choice was not sent keeps its character).
// The users of the workspace follow the change with their next request: the pool reloads
// cached users once the roles table changed.
Result<ojson> GroupsUpdate(const Groups& groups, api::Call& call) {
  AVTO_ASSIGN_OR_RETURN(const std::string table, api::TextMember(call.body, "table"));
  AVTO_ASSIGN_OR_RETURN(const std::string id, api::TextMember(call.body, "id"));
  AVTO_ASSIGN_OR_RETURN(json values, ValuesMember(call.body));
  AVTO_TRY(OnlyRoles(table));
  AVTO_TRY(call.scope.Allow(kTable, pool::kFull));

  std::string old;
  if (!IsNew(id)) {
    auto stored = call.scope.Value(kTable, "rights", id);
    if (!stored.ok()) {
      if (engine::sql::IsNoRows(stored.error())) return base::lang::Err("notfoundrow", id);
      return std::move(stored).error();
    }
    old = engine::sql::AsText(*stored);
  }
  old = Padded(std::move(old), groups.size());

  std::string rights = old;
  for (size_t i = 0; i < groups.size(); ++i) {
    const std::string name = FieldName(i);
    AVTO_ASSIGN_OR_RETURN(const std::string level, LevelText(values, name));
    if (!level.empty()) rights[i] = level[0];
    values.erase(name);  // no column
  }
  // A new group always gets its text, so that its row says what it grants.
  if (rights == old && !IsNew(id)) {
    values.erase("rights");
  } else {
    values["rights"] = rights;
  }

  ojson out = http::Resp();
  if (id == kAdmins) {
    out["id"] = id;
    return out;
  }
  AVTO_ASSIGN_OR_RETURN(out["id"], call.scope.Update(kTable, id, std::move(values), {}));
  return out;
}

// The width of a column from the user's saved widths of the listing; `def` when none.
double SavedWidth(const std::optional<services::states::Branch>& widths, const std::string& name,
                  double def) {
  if (!widths) return def;
  auto it = widths->find(name);
  if (it == widths->end()) return def;
  const auto& d = it->second.data;
  if (const auto* v = std::get_if<double>(&d)) return *v;
  if (const auto* v = std::get_if<int64_t>(&d)) return static_cast<double>(*v);
  if (const auto* v = std::get_if<int>(&d)) return *v;
  return def;
}

// A cell of a listing as text.
std::string Cell(const ojson& v) {
  if (v.is_null()) return {};
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// The index of the column `name` in a listing's columns, or -1.
int ColumnIndex(const ojson& columns, const std::string& name) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].value("name", std::string()) == name) return static_cast<int>(i);
  }
  return -1;
}

// "/admin/groupstable": the listing of the groups, in which the rights text is replaced by
// one column per access-right group holding the level's name.
Result<ojson> GroupsTable(const Groups& groups, api::Call& call) {
  AVTO_ASSIGN_OR_RETURN(api::TableReq treq, api::BindTableReq(call.body));
  AVTO_TRY(OnlyRoles(treq.table));
  treq.table = kTable;
  AVTO_ASSIGN_OR_RETURN(ojson out, api::TableSelect(call.ctx, call.scope, treq));

  ojson& columns = out["columns"];
  ojson& rows = out["values"];
  const int idCol = ColumnIndex(columns, "id");
  const int rightsCol = ColumnIndex(columns, "rights");
  // The rights text of every row: from the listing's column, which is then dropped; read
  // from the row when the user's column set does not show it.
  std::vector<std::string> texts;
  for (auto& row : rows) {
    const std::string rowId = idCol >= 0 ? Cell(row[idCol]) : std::string();
    std::string text;
    if (rightsCol >= 0) {
      text = Cell(row[rightsCol]);
    } else if (!rowId.empty()) {
      AVTO_ASSIGN_OR_RETURN(engine::sql::Value v, call.scope.Value(kTable, "rights", rowId));
      text = engine::sql::AsText(v);
    }
    // The administrators hold every right whatever their text says.
    if (rowId == kAdmins) text = std::string(groups.size(), '3');
    texts.push_back(std::move(text));
  }
  if (rightsCol >= 0) {
    columns.erase(static_cast<size_t>(rightsCol));
    for (auto& row : rows) row.erase(static_cast<size_t>(rightsCol));
  }

  const auto widths = call.scope.State().GetMap(fmt::format("tables/{}/width", kTable));
  for (size_t i = 0; i < groups.size(); ++i) {
    ojson c = ojson::object();
    c["title"] = groups[i];
    c["name"] = FieldName(i);
    c["type"] = 0;
    c["width"] = SavedWidth(widths, FieldName(i), 15);
    c["grid"] = true;
    columns.push_back(std::move(c));
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t i = 0; i < groups.size(); ++i) {
      const std::string& text = texts[r];
      rows[r].push_back(i < text.size() ? call.ctx.texts->Text(std::string("ar") + text[i])
                                        : std::string());
    }
  }
  return out;
}

}  // namespace

Status AddGroupRoutes(http::Router& router, std::vector<std::string> groups) {
  auto shared = std::make_shared<const Groups>(std::move(groups));
  auto bind = [shared](Result<ojson> (*fn)(const Groups&, api::Call&)) {
    return [shared, fn](api::Call& call) { return fn(*shared, call); };
  };
  api::Post(router, "/admin/groupsform", bind(GroupsForm));
  api::Post(router, "/admin/groupsupdate", bind(GroupsUpdate));
  api::Post(router, "/admin/groupstable", bind(GroupsTable));
  return Ok();
}

}  // namespace avto::modules::admin
