// In-memory copies of the lookup tables flagged `memory`, and the check of a JSON export.
//
// A copy is built completely before it is published; publishing swaps a shared pointer under
// the write lock of memMu_. Readers take the pointer under the read lock and keep using it
// after releasing the lock, so a reload never blocks on them and they never see half a copy.
#include <strings.h>

#include "base/lang.h"
#include "base/log.h"
#include "core/json_parse.h"
#include "engine/db.h"

namespace avto::engine {

using MemCopy = DB::MemRows;

Status DB::InMemory(const engine::Table& table, sql::Executor* tx) {
  if (!table.isMemory) return Ok();
  sql::Executor& on = tx != nullptr ? *tx : static_cast<sql::Executor&>(*conn_);
  std::lock_guard loading(memLoadMu_);
  AVTO_ASSIGN_OR_RETURN(sql::Rows rows, on.Query("SELECT * FROM " + table.name + " ORDER BY id"));

  // Result position of every field; -1 for fields without a column.
  std::vector<int> pos(table.fields.size(), -1);
  int idPos = 0;
  for (size_t c = 0; c < rows.columns.size(); ++c) {
    if (rows.columns[c] == "id") idPos = static_cast<int>(c);
    auto it = table.fieldIndex.find(rows.columns[c]);
    if (it != table.fieldIndex.end() && it->second < pos.size()) {
      pos[it->second] = static_cast<int>(c);
    }
  }

  auto copy = std::make_shared<MemCopy>();
  for (const auto& row : rows.rows) {
    std::vector<std::string> texts(table.fields.size());
    for (size_t i = 0; i < pos.size(); ++i) {
      if (pos[i] >= 0) texts[i] = sql::AsText(row[pos[i]]);
    }
    std::string key = row.empty() ? std::string() : sql::AsText(row[idPos]);
    copy->insert_or_assign(std::move(key), std::move(texts));
  }

  std::shared_ptr<const MemCopy> published = std::move(copy);
  std::unique_lock lock(memMu_);
  auto it = memtables_.find(table.name);
  if (it != memtables_.end()) {
    // The old copy is released after the lock, by whoever holds it last.
    it->second.swap(published);
  } else {
    memtables_.emplace(table.name, std::move(published));
  }
  return Ok();
}

std::shared_ptr<const MemCopy> DB::MemTable(std::string_view table) const {
  std::shared_lock lock(memMu_);
  auto it = memtables_.find(table);
  if (it == memtables_.end()) return nullptr;
  return it->second;
}

std::string DB::MemText(std::string_view table, std::string_view id,
                        std::string_view column) const {
  const engine::Table* schema = base_ != nullptr ? base_->Schema(table) : nullptr;
  if (schema == nullptr) return "";
  auto field = schema->fieldIndex.find(column);
  if (field == schema->fieldIndex.end()) return "";
  auto copy = MemTable(table);
  if (!copy) return "";
  auto row = copy->find(std::string(id));
  if (row == copy->end() || field->second >= row->second.size()) return "";
  return row->second[field->second];
}

namespace {

// The member of an object whose key equals `key` regardless of letter case (an exact match
// first); nullptr when there is none.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key().size() == key.size() &&
        strncasecmp(it.key().data(), key.data(), key.size()) == 0) {
      return &it.value();
    }
  }
  return nullptr;
}

// A member of the document of the wrong type, worded as the binding failures of requests.
Error Mismatch(const nlohmann::json& v, std::string_view member, base::lang::JsonType want) {
  return base::lang::WrongType(member, v.type_name(), want);
}

}  // namespace

Result<std::vector<ImportTable>> DecodeImport(const nlohmann::json& doc) {
  std::vector<ImportTable> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return base::lang::Err("eimportform");
  const nlohmann::json* tables = Member(doc, "Tables");
  if (tables == nullptr || tables->is_null()) return out;
  if (!tables->is_array()) return Mismatch(*tables, "Tables", base::lang::JsonType::kList);
  for (const auto& t : *tables) {
    ImportTable jt;
    if (t.is_null()) {
      out.push_back(std::move(jt));
      continue;
    }
    if (!t.is_object()) return Mismatch(t, "Tables", base::lang::JsonType::kObject);
    if (const auto* name = Member(t, "Name"); name != nullptr && !name->is_null()) {
      if (!name->is_string()) return Mismatch(*name, "Name", base::lang::JsonType::kString);
      jt.name = name->get<std::string>();
    }
    if (const auto* rows = Member(t, "Rows"); rows != nullptr && !rows->is_null()) {
      if (!rows->is_array()) return Mismatch(*rows, "Rows", base::lang::JsonType::kList);
      for (const auto& r : *rows) {
        if (!r.is_object() && !r.is_null())
          return Mismatch(r, "Rows", base::lang::JsonType::kObject);
        jt.rows.push_back(&r);
      }
    }
    out.push_back(std::move(jt));
  }
  return out;
}

Result<std::string> ImportJSON(const Base& base, std::string_view json, base::log::Logs& logs) {
  logs.Print("Import json start");
  Result<nlohmann::json> doc = ParseJson(json);
  if (!doc.ok()) {
    logs.Print(doc.error());
    return std::move(doc).error();
  }
  auto tables = DecodeImport(*doc);
  if (!tables.ok()) {
    logs.Print(tables.error());
    return std::move(tables).error();
  }
  logs.Print("Found", tables->size(), "tables");
  std::string report;
  // Counts only: the rows hold personal data (names, passport numbers) that has no place in
  // a log.
  for (const auto& t : *tables) {
    logs.Print("Import table", t.name + ":", t.rows.size(), "rows");
    if (base.Schema(t.name) == nullptr) report += "Неизвестная таблица " + t.name;
  }
  return report;
}

}  // namespace avto::engine
