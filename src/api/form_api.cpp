// "/api/dbform", "/api/dbcard", "/api/dbrow" and "/api/dbget": what the client needs to show
// and edit one row.
#include <httplib.h>

#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/members.h"
#include "base/lang.h"
#include "engine/db.h"
#include "gui/gui.h"
#include "http/api.h"
#include "http/context.h"
#include "pool/pool.h"
#include "pool/user.h"

namespace avto::api {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Puts the items into every control of the field (a matching control's children are not
// visited).
void SetComboCtrl(std::vector<gui::Ctrl>& ctrls, const std::string& field,
                  const std::vector<engine::ComboItem>& items) {
  // Each matching control gets its own copy of the items, so several controls bound to one field
  // are all filled.
  for (gui::Ctrl& c : ctrls) {
    if (c.field == field) {
      c.list = items;
    } else if (!c.ctrls.empty()) {
      SetComboCtrl(c.ctrls, field, items);
    }
  }
}

// Replaces titles that are catalogue keys by the catalogue text; titled controls are not
// descended into.
void SetLangCtrl(std::vector<gui::Ctrl>& ctrls, const base::lang::Catalogue& texts) {
  for (gui::Ctrl& c : ctrls) {
    if (!c.title.empty()) {
      // A title that is not a catalogue key stays as written.
      if (texts.Has(c.title)) c.title = texts.Text(c.title);
    } else if (!c.ctrls.empty()) {
      SetLangCtrl(c.ctrls, texts);
    }
  }
}

// The items of a drop-down over the linked table: at most the first 100 rows by name. A
// linked table the user may not read gives no items.
Result<std::vector<engine::ComboItem>> ComboItems(const Scope& scope, const engine::Field& field) {
  // A refused read right is not an error: the form still opens, with an empty drop-down for this
  // field.
  if (!scope.Allow(field.link, pool::kRead).ok()) return std::vector<engine::ComboItem>{};
  auto linked = scope.Table(field.link, pool::kRead);
  if (!linked.ok()) return Error(fmt::format("unknown link table {}", field.link));
  const engine::Table* link = *linked;
  // The shown column is the first name in the table's `linked` list, or else its second field,
  // because index 0 is skipped as the key, as DbCardApi also does; a table with one field has
  // nothing to show.
  std::string name;
  if (!link->linked.empty()) {
    name = link->linked.front();
  } else if (link->fields.size() > 1) {
    name = link->fields[1].name;
  } else {
    return Error(fmt::format("unknown link table {}", field.link));
  }
  engine::TableQuery q;
  q.table = link->name;
  q.columns = {"id", name};
  q.order = name;
  q.perPage = 100;
  q.page = 1;
  // Only page 1 of 100 rows sorted by the shown column is fetched, so later rows never appear in
  // the drop-down.
  AVTO_ASSIGN_OR_RETURN(engine::TableRows rows, scope.List(q));
  std::vector<engine::ComboItem> items;
  items.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    engine::ComboItem item;
    int64_t id = 0;
    const std::string idText = row.empty() ? std::string() : row[0];
    // An empty id, a non-numeric one or one with trailing text such as "12a" (from_chars stops at
    // 'a') leaves the item default, but it is still pushed, so the items keep the row count and
    // order.
    auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    if (ec == std::errc() && end == idText.data() + idText.size() && !idText.empty()) {
      item.id = id;
      item.title = row.size() > 1 ? row[1] : std::string();
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

Result<json> Row(const Scope& scope, const engine::Table& table, const std::string& id) {
  // With an id, the stored row comes from the scope; with none, a blank row is built with one key
  // per visible field.
  if (!id.empty()) return scope.Row(table, id);
  json values = json::object();
  for (const engine::Field& f : table.fields) {
    if (f.IsHidden()) continue;
    switch (f.colType) {
      case engine::kStr:
      case engine::kText:
      case engine::kLink:
      case engine::kDate:
        // Text, link and date fields start as "", check fields as 1 or 0 from the field's own
        // setting, and numeric kinds as 0; file and image fields get no key, and any other kind
        // gets null.
        values[f.name] = "";
        break;
      case engine::kCheck:
        values[f.name] = f.IsChecked() ? 1 : 0;
        break;
      case engine::kInt:
      case engine::kUtime:
      case engine::kBool:
      case engine::kNum:
      case engine::kMoney:
      case engine::kCombo:
        values[f.name] = 0;
        break;
      case engine::kFile:
      case engine::kImage:
        break;
      default:
        values[f.name] = nullptr;
    }
  }
  return values;
}

Result<ojson> Form(const http::Context& ctx, const Scope& scope, const std::string& cardName,
                   const std::string& id) {
  const gui::Card* card = ctx.gui ? ctx.gui->Card(cardName) : nullptr;
  // A missing GUI description and an unknown card give the same eform error, naming the card.
  if (!card) return base::lang::Err("eform", cardName);
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, scope.Table(card->table, pool::kRead));
  // Reading still needs the read right (above); the write right only decides the "readonly" flag.
  const bool readonly = !scope.CanWrite(table->name);
  // The card is shared by every request: items and titles go into a copy.
  std::vector<gui::Ctrl> ctrls = card->ctrls;
  AVTO_ASSIGN_OR_RETURN(json values, Row(scope, *table, id));
  // Only a new row takes control defaults, which override the blank values from Row; only the
  // card's top-level controls are checked, not nested ones.
  if (id.empty()) {
    for (const gui::Ctrl& c : card->ctrls) {
      if (!c.defValue.empty() && !c.field.empty()) values[c.field] = c.defValue;
    }
  }
  for (const engine::Field& f : table->fields) {
    if (!f.IsCombo()) continue;
    // An unknown link table fails the whole form, but a refused one does not (see ComboItems).
    AVTO_ASSIGN_OR_RETURN(std::vector<engine::ComboItem> items, ComboItems(scope, f));
    SetComboCtrl(ctrls, f.name, items);
  }
  SetLangCtrl(ctrls, *ctx.texts);
  ojson out = http::Resp();
  out["table"] = table->name;
  out["ctrls"] = ctrls;
  // Converting from json gives keys in the sorted order of nlohmann::json's object map, not the
  // order of the fields.
  out["values"] = ojson(values);
  if (readonly) out["readonly"] = true;
  return out;
}

Result<ojson> DbFormApi(Call& call) {
  const std::string name = LooseText(call.body, "name");
  // The read right is checked on the name given in the body before the card is looked up; Form
  // then needs read on the card's table as well.
  AVTO_TRY(call.scope.Allow(name, pool::kRead));
  return Form(call.ctx, call.scope, name, LooseText(call.body, "id"));
}

Result<ojson> DbCardApi(Call& call) {
  // The fields of a table are its description, not its data: no right is needed.
  const std::string name = LooseText(call.body, "table");
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, call.scope.Table(name, 0));
  ojson list = ojson::array();
  // Starts at 1, so the table's first field is never listed.
  for (size_t i = 1; i < table->fields.size(); ++i) {
    const engine::Field& f = table->fields[i];
    if (f.IsHidden()) continue;
    int width = 1;
    switch (f.colType) {
      case engine::kStr:
        // Widths step with size: kStr size 40 gives 2+1+1 = 4, and size 200 gives 6; file size 2
        // gives 4, size 5 gives 6; kinds not listed stay 1.
        width = 2 + (f.size > 16) + (f.size > 32) + (f.size > 64) + (f.size > 128);
        break;
      case engine::kText:
        width = 6;
        break;
      case engine::kFile:
      case engine::kImage:
        width = f.size < 4 ? f.size + 2 : 6;
        break;
      case engine::kLink:
      case engine::kCombo:
        width = 4;
        break;
      case engine::kDate:
        width = 3;
        break;
      default:
        break;
    }
    list.push_back({{"name", f.name},
                    {"title", f.title},
                    {"type", static_cast<int>(f.colType)},
                    {"size", f.size},
                    {"width", width}});
  }
  ojson out = http::Resp();
  out["list"] = std::move(list);
  return out;
}

Result<ojson> DbRowApi(Call& call) {
  const std::string name = LooseText(call.body, "table");
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, call.scope.Table(name, pool::kRead));
  // An absent or empty id answers the blank values of a new row.
  AVTO_ASSIGN_OR_RETURN(json values, Row(call.scope, *table, LooseText(call.body, "id")));
  ojson out = http::Resp();
  out["values"] = ojson(values);
  return out;
}

Result<ojson> DbGetApi(Call& call) {
  const std::string name = LooseText(call.body, "table");
  AVTO_ASSIGN_OR_RETURN(
      engine::sql::Value value,
      call.scope.Value(name, LooseText(call.body, "column"), LooseText(call.body, "id")));
  // A NULL in the database is answered by this fixed error text rather than an empty value.
  if (std::holds_alternative<std::monostate>(value)) {
    return Error("sql: Scan error: converting NULL to string is unsupported");
  }
  ojson out = http::Resp();
  out["value"] = engine::sql::AsText(value);
  return out;
}

}  // namespace avto::api
