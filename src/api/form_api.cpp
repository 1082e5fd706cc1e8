// "/api/dbform", "/api/dbcard", "/api/dbrow" and "/api/dbget": what the client needs to show
// and edit one row.
#include <httplib.h>

#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/members.h"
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

// Puts the items into every control of the field (a matching control's children are not
// visited).
void SetComboCtrl(std::vector<ddg::Ctrl>& ctrls, const std::string& field,
                  const std::vector<ddb::ComboItem>& items) {
  for (ddg::Ctrl& c : ctrls) {
    if (c.field == field) {
      c.list = items;
    } else if (!c.ctrls.empty()) {
      SetComboCtrl(c.ctrls, field, items);
    }
  }
}

// Replaces titles that are catalogue keys by the catalogue text; titled controls are not
// descended into.
void SetLangCtrl(std::vector<ddg::Ctrl>& ctrls) {
  for (ddg::Ctrl& c : ctrls) {
    if (!c.title.empty()) {
      if (lang::Has(c.title)) c.title = lang::Text(c.title);
    } else if (!c.ctrls.empty()) {
      SetLangCtrl(c.ctrls);
    }
  }
}

// The items of a drop-down over the linked table: at most the first 100 rows by name.
Result<std::vector<ddb::ComboItem>> ComboItems(pool::User& user, const ddb::Field& field) {
  ddb::DB& db = user.db->Db();
  const ddb::Table* link = db.TableSchema(field.link);
  if (!link) return Error(fmt::format("unknown link table {}", field.link));
  std::string name;
  if (!link->linked.empty()) {
    name = link->linked.front();
  } else if (link->fields.size() > 1) {
    name = link->fields[1].name;
  } else {
    return Error(fmt::format("unknown link table {}", field.link));
  }
  ddb::TableQuery q;
  q.table = link->name;
  q.columns = {"id", name};
  q.order = name;
  q.perPage = 100;
  q.page = 1;
  AVTO_ASSIGN_OR_RETURN(ddb::TableRows rows, db.Table(q));
  std::vector<ddb::ComboItem> items;
  items.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    ddb::ComboItem item;
    int64_t id = 0;
    const std::string idText = row.empty() ? std::string() : row[0];
    auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    if (ec == std::errc() && end == idText.data() + idText.size() && !idText.empty()) {
      item.id = id;
      item.title = row.size() > 1 ? row[1] : std::string();
    }
    items.push_back(std::move(item));
  }
  return items;
}

void Answer(httplib::Response& res, const Result<ojson>& out) {
  if (!out.ok()) return http::RespError(res, out.error());
  http::SendJson(res, *out);
}

}  // namespace

Result<json> Row(pool::User& user, const ddb::Table& table, const std::string& id) {
  std::vector<std::string> names;
  for (const ddb::Field& f : table.fields) {
    if (!f.IsHidden()) names.push_back(f.name);
  }
  if (!id.empty()) {
    auto row = user.db->Db().GetRow(table.name, id, names);
    if (!row.ok()) {
      // A missing row, or attached files that cannot be read, reads as "not found".
      if (sql::IsNoRows(row.error()) || row.error().Text() == "File not found") {
        return lang::Err("notfoundrow", id);
      }
      return std::move(row).error();
    }
    return *row;
  }
  json values = json::object();
  for (const ddb::Field& f : table.fields) {
    if (f.IsHidden()) continue;
    switch (f.colType) {
      case ddb::kStr:
      case ddb::kText:
      case ddb::kLink:
      case ddb::kDate:
        values[f.name] = "";
        break;
      case ddb::kCheck:
        values[f.name] = f.IsChecked() ? 1 : 0;
        break;
      case ddb::kInt:
      case ddb::kUtime:
      case ddb::kBool:
      case ddb::kNum:
      case ddb::kMoney:
      case ddb::kCombo:
        values[f.name] = 0;
        break;
      case ddb::kFile:
      case ddb::kImage:
        break;
      default:
        values[f.name] = nullptr;
    }
  }
  return values;
}

Result<ojson> Form(const http::Context& ctx, pool::User& user, const std::string& cardName,
                   const std::string& id) {
  const ddg::Card* card = ctx.gui ? ctx.gui->Card(cardName) : nullptr;
  if (!card) return lang::Err("eform", cardName);
  const ddb::Table* table = user.db->Db().TableSchema(card->table);
  if (!table) return lang::Err("erequest", card->table);
  const bool readonly = !user.Access(table->name, pool::kFull).ok();
  // The card is shared by every request: items and titles go into a copy.
  std::vector<ddg::Ctrl> ctrls = card->ctrls;
  AVTO_ASSIGN_OR_RETURN(json values, Row(user, *table, id));
  if (id.empty()) {
    for (const ddg::Ctrl& c : card->ctrls) {
      if (!c.defValue.empty() && !c.field.empty()) values[c.field] = c.defValue;
    }
  }
  for (const ddb::Field& f : table->fields) {
    if (!f.IsCombo()) continue;
    AVTO_ASSIGN_OR_RETURN(std::vector<ddb::ComboItem> items, ComboItems(user, f));
    SetComboCtrl(ctrls, f.name, items);
  }
  SetLangCtrl(ctrls);
  ojson out = http::Resp();
  out["table"] = table->name;
  out["ctrls"] = ctrls;
  out["values"] = ojson(values);
  if (readonly) out["readonly"] = true;
  return out;
}

void DbFormApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  json body;
  auto user = http::ApiAuth(ctx, req, &body);
  if (!user.ok()) return http::RespError(res, user.error());
  const std::string name = LooseText(body, "name");
  if (Status st = (*user)->Access(name, pool::kRead); !st.ok()) {
    return http::RespError(res, st.error());
  }
  Answer(res, Form(ctx, **user, name, LooseText(body, "id")));
}

void DbCardApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  json body;
  auto user = http::ApiAuth(ctx, req, &body);
  if (!user.ok()) return http::RespError(res, user.error());
  const std::string name = LooseText(body, "table");
  const ddb::Table* table = (*user)->db->Db().TableSchema(name);
  if (!table) return http::RespError(res, lang::Err("erequest", name));
  ojson list = ojson::array();
  for (size_t i = 1; i < table->fields.size(); ++i) {
    const ddb::Field& f = table->fields[i];
    if (f.IsHidden()) continue;
    int width = 1;
    switch (f.colType) {
      case ddb::kStr:
        width = 2 + (f.size > 16) + (f.size > 32) + (f.size > 64) + (f.size > 128);
        break;
      case ddb::kText:
        width = 6;
        break;
      case ddb::kFile:
      case ddb::kImage:
        width = f.size < 4 ? f.size + 2 : 6;
        break;
      case ddb::kLink:
      case ddb::kCombo:
        width = 4;
        break;
      case ddb::kDate:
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
  http::SendJson(res, out);
}

void DbRowApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  json body;
  auto user = http::ApiAuth(ctx, req, &body);
  if (!user.ok()) return http::RespError(res, user.error());
  const std::string name = LooseText(body, "table");
  const ddb::Table* table = (*user)->db->Db().TableSchema(name);
  if (!table) return http::RespError(res, lang::Err("erequest", name));
  if (Status st = (*user)->Access(table->name, pool::kRead); !st.ok()) {
    return http::RespError(res, st.error());
  }
  auto values = Row(**user, *table, LooseText(body, "id"));
  if (!values.ok()) return http::RespError(res, values.error());
  ojson out = http::Resp();
  out["values"] = ojson(*values);
  http::SendJson(res, out);
}

void DbGetApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  json body;
  auto user = http::ApiAuth(ctx, req, &body);
  if (!user.ok()) return http::RespError(res, user.error());
  const std::string name = LooseText(body, "table");
  ddb::DB& db = (*user)->db->Db();
  const ddb::Table* table = db.TableSchema(name);
  const ddb::Field* field = table ? table->FieldByName(LooseText(body, "column")) : nullptr;
  if (!field || field->IsHidden()) return http::RespError(res, lang::Err("erequest", name));
  if (Status st = (*user)->Access(table->name, pool::kRead); !st.ok()) {
    return http::RespError(res, st.error());
  }
  auto row =
      db.Sql().QueryRow(fmt::format("SELECT {} FROM {} WHERE id=?", field->name, table->name),
                        {LooseText(body, "id")});
  if (!row.ok()) return http::RespError(res, row.error());
  if (row->empty() || std::holds_alternative<std::monostate>((*row)[0])) {
    return http::RespError(res, Error("sql: Scan error: converting NULL to string is unsupported"));
  }
  ojson out = http::Resp();
  out["value"] = sql::AsText((*row)[0]);
  http::SendJson(res, out);
}

}  // namespace avto::api
