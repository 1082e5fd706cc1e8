#include "modules/fleet/importjson.h"

#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/gate.h"
#include "api/row_batch.h"
#include "api/scope.h"
#include "base/lang.h"
#include "base/log.h"
#include "core/json_parse.h"
#include "core/text.h"
#include "engine/db.h"
#include "engine/format.h"
#include "engine/schema.h"
#include "http/api.h"
#include "http/context.h"
#include "http/router.h"
#include "pool/pool.h"
#include "pool/user.h"
#include "sys/sys.h"

namespace avto::modules::fleet {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The program's own records: settings and versions, the register of attached files, the
// pairs of earlier imports, accounts and groups. An import document never writes them; they
// are left out and named in the report.
constexpr std::string_view kOwnTables[] = {"settings", "storage", "delstorage",
                                           "importdb", "users",   "roles"};

// Longest source identifier `importdb` keeps (its column `oldid`).
constexpr size_t kMaxSourceId = 128;

// Longest piece of a refused value quoted in an error.
constexpr size_t kQuoted = 64;

bool IsOwnTable(std::string_view name) {
  return std::find(std::begin(kOwnTables), std::end(kOwnTables), name) != std::end(kOwnTables);
}

using text::CharCount;
using text::ParseInt;

// A JSON value as an integer: integers, reals without a fraction, integer texts.
std::optional<int64_t> AsInteger(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::trunc(d) != d || std::fabs(d) > 9e15) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) return ParseInt<int64_t>(v.get<std::string>());
  return std::nullopt;
}

// A source identifier (a row's `id` or a link value): texts as they are, integers in
// decimal, null as "". Other kinds are no identifier.
std::optional<std::string> SourceId(const json& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  return std::nullopt;
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A date as stored (YYYYMMDD), from the stored form, the typed form DD.MM.YYYY or the
// ISO form YYYY-MM-DD (a time after it is ignored); "" for an empty date.
std::optional<std::string> StoredDate(std::string_view s) {
  if (s.empty()) return std::string();
  std::string stored;
  if (s.size() == 8 && AllDigits(s)) {
    stored = s;
  } else if (s.size() == 10 && s[2] == '.' && s[5] == '.') {
    auto r = engine::TypedToStoredDate(s);
    if (!r.ok()) return std::nullopt;
    stored = *r;
  } else if (s.size() >= 10 && s[4] == '-' && s[7] == '-' &&
             (s.size() == 10 || s[10] == 'T' || s[10] == ' ')) {
    stored =
        std::string(s.substr(0, 4)) + std::string(s.substr(5, 2)) + std::string(s.substr(8, 2));
    if (!AllDigits(stored)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!engine::StoredToTypedDate(stored)) return std::nullopt;
  return stored;
}

// An amount as the integer count of its smallest units with `decimals` decimals: digits
// with an optional sign and at most `decimals` digits after a dot or a comma; blanks between
// digit groups are allowed. An amount that cannot be stored exactly is refused.
std::optional<int64_t> Amount(const json& v, int decimals) {
  std::string text;
  if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) {
    text = v.dump();
  } else if (v.is_string()) {
    for (char c : v.get<std::string>()) {
      if (c != ' ') text += c;
    }
  } else {
    return std::nullopt;
  }
  std::string_view s = text;
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  const size_t sep = s.find_first_of(".,");
  const std::string_view whole = s.substr(0, sep);
  const std::string_view fraction = sep == std::string_view::npos ? "" : s.substr(sep + 1);
  if (whole.empty() || !AllDigits(whole) || !AllDigits(fraction)) return std::nullopt;
  if (sep != std::string_view::npos && fraction.empty()) return std::nullopt;
  if (fraction.size() > static_cast<size_t>(std::max(decimals, 0))) return std::nullopt;
  if (whole.size() + static_cast<size_t>(std::max(decimals, 0)) > 18) return std::nullopt;
  auto [units, value] = sys::MoneyShift(text, decimals);
  if (!ParseInt<int64_t>(units)) return std::nullopt;
  return value;
}

// Why a value is refused: it does not read as the column's type, or it is too long.
enum class Refusal { kValue, kLength };

// A document value converted for the save of a column that is not a link: null stays null
// (the save stores 0 or ""); dates become YYYYMMDD, amounts their smallest units, flags 0
// or 1. A value that does not read as the column's type is refused.
Result<json> Plain(const engine::Field& f, const json& v, Refusal& why) {
  why = Refusal::kValue;
  const Error bad("bad value");
  if (v.is_null()) return json();
  const bool blank = v.is_string() && v.get<std::string>().empty();
  switch (f.colType) {
    case engine::kInt:
    case engine::kUtime: {
      if (blank) return json();
      auto n = AsInteger(v);
      if (!n) return bad;
      return json(*n);
    }
    case engine::kNum: {
      if (v.is_number()) return v;
      if (!v.is_string()) return bad;
      if (blank) return json();
      std::string text = v.get<std::string>();
      std::replace(text.begin(), text.end(), ',', '.');
      double d = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(d)) return bad;
      return json(d);
    }
    case engine::kBool: {
      if (v.is_boolean()) return json(v.get<bool>() ? 1 : 0);
      if (blank) return json();
      if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        if (s == "true") return json(1);
        if (s == "false") return json(0);
      }
      auto n = AsInteger(v);
      if (!n || (*n != 0 && *n != 1)) return bad;
      return json(*n);
    }
    case engine::kMoney: {
      if (blank) return json();
      auto n = Amount(v, f.size);
      if (!n) return bad;
      return json(*n);
    }
    case engine::kDate: {
      std::optional<std::string> stored;
      if (v.is_string()) stored = StoredDate(v.get<std::string>());
      if (v.is_number_integer() || v.is_number_unsigned()) stored = StoredDate(v.dump());
      if (!stored) return bad;
      return json(*stored);
    }
    case engine::kCombo: {
      if (blank) return json();
      auto n = AsInteger(v);
      if (!n) return bad;
      const bool item = std::any_of(f.list.begin(), f.list.end(),
                                    [&](const engine::ComboItem& i) { return i.id == *n; });
      if (*n != 0 && !item) return bad;
      return json(*n);
    }
    case engine::kCheck: {
      if (blank) return json();
      auto n = AsInteger(v);
      if (!n || *n < 0) return bad;
      int64_t all = 0;
      for (const auto& i : f.list) all |= i.id;
      if ((*n & ~all) != 0) return bad;
      return json(*n);
    }
    default: {
      // Texts: numbers from a spreadsheet are taken as their text.
      std::string text;
      if (v.is_string()) {
        text = v.get<std::string>();
      } else if (v.is_number()) {
        text = v.dump();
      } else {
        return bad;
      }
      if (f.colType == engine::kStr && f.size > 0 &&
          CharCount(text) > static_cast<size_t>(f.size)) {
        why = Refusal::kLength;
        return bad;
      }
      return json(std::move(text));
    }
  }
}

// A converted value that counts as missing for a required column.
bool Missing(const engine::Field& f, const json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get<std::string>().empty();
  return f.colType == engine::kCombo && v == json(0);
}

std::string Quote(const json& v) {
  std::string text = v.is_string() ? v.get<std::string>() : v.dump();
  if (text.size() > kQuoted) {
    size_t cut = kQuoted;
    // Never cut inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "…";
  }
  return text;
}

// The member of an object whose key equals `key` regardless of letter case, as the
// document decoder matches it.
bool HasMember(const json& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key().size() == key.size() &&
        strncasecmp(it.key().data(), key.data(), key.size()) == 0) {
      return true;
    }
  }
  return false;
}

// A link column of a document row with the source id it refers to ("" for none).
struct Link {
  const engine::Field* field;
  std::string source;
};

struct Row {
  size_t number = 0;             // position among the rows of its table in the document, from 1
  std::string source;            // its `id` in the document; "" when it has none
  json values = json::object();  // the columns that are no links, converted
  std::vector<Link> links;
  std::set<std::string> given;  // every column the row sends
  bool isNew = true;            // false: it updates the row paired by an earlier import
  int64_t id = 0;               // its id here, once written
  int64_t pairRow = 0;          // its row in `importdb`, 0 when it was never paired

  std::string Label() const { return source.empty() ? "№" + std::to_string(number) : source; }
};

// The rows of one table of the document (a table named twice gathers both), with what
// happened to them.
struct Plan {
  const engine::Table* table = nullptr;
  std::vector<Row> rows;
  std::map<std::string, size_t> bySource;  // source id -> position in rows
  size_t seen = 0;                         // rows of the document read so far, null ones too
  int64_t inserted = 0;
  int64_t updated = 0;
  ojson emptied = ojson::array();  // links left empty
};

// A pair of an earlier import: the `importdb` row and the id it gave.
struct Pair {
  int64_t row = 0;
  int64_t id = 0;
};

class Importer {
 public:
  Importer(const api::Scope& scope, const engine::Base& base, std::string date)
      : scope_(scope), base_(base), date_(std::move(date)) {}

  // Reads the decoded document into plans, checking every value; nothing is written.
  Status Read(const std::vector<engine::ImportTable>& tables);
  // Writes every planned row in one transaction; on any error nothing is stored.
  Status Write();
  ojson Report() const;

 private:
  Status ReadRow(Plan& plan, const json& doc, size_t number);
  // The pairs of earlier imports of a table, read once per import.
  Result<const std::map<std::string, Pair>*> Pairs(const std::string& table);
  // The id here of the row that source id `source` of `table` refers to; 0 when it is
  // neither in the document nor paired earlier with a row that still exists.
  Result<int64_t> Target(const std::string& table, const std::string& source);
  Status Pairing(Plan& plan);
  Status SaveRow(Plan& plan, Row& row);
  Status SaveLinks(Plan& plan, Row& row);
  // An error of a row's save, with the table and row it concerns.
  Error RowError(const Plan& plan, const Row& row, const Error& err) const {
    return base::lang::Err("eimportrow", plan.table->name, row.Label(), err);
  }

  const api::Scope& scope_;
  const engine::Base& base_;
  const std::string date_;   // today, stored form, for `importdb`
  std::vector<Plan> plans_;  // in the order the document first names them
  std::map<std::string, size_t> planOf_;
  std::vector<std::string> skipped_;
  std::unique_ptr<api::RowBatch> batch_;
  std::map<std::string, std::map<std::string, Pair>> pairs_;
};

Status Importer::Read(const std::vector<engine::ImportTable>& tables) {
  for (size_t t = 0; t < tables.size(); ++t) {
    const engine::ImportTable& jt = tables[t];
    if (jt.name.empty()) return base::lang::Err("eimportname", t + 1);
    const engine::Table* schema = base_.Schema(jt.name);
    if (schema == nullptr) continue;  // reported as unknown
    if (IsOwnTable(schema->name)) {
      if (std::find(skipped_.begin(), skipped_.end(), schema->name) == skipped_.end()) {
        skipped_.push_back(schema->name);
      }
      continue;
    }
    auto [it, fresh] = planOf_.emplace(schema->name, plans_.size());
    if (fresh) {
      // The change right on every table, before anything is written.
      AVTO_TRY(scope_.Table(schema->name, pool::kFull));
      plans_.emplace_back().table = schema;
    }
    Plan& plan = plans_[it->second];
    for (const json* doc : jt.rows) {
      const size_t number = ++plan.seen;
      if (doc->is_null()) continue;
      AVTO_TRY(ReadRow(plan, *doc, number));
    }
  }
  return Ok();
}

Status Importer::ReadRow(Plan& plan, const json& doc, size_t number) {
  const engine::Table& table = *plan.table;
  Row row;
  row.number = number;
  if (auto id = doc.find("id"); id != doc.end()) {
    auto source = SourceId(*id);
    if (!source) {
      return base::lang::Err("eimportvalue", table.name, row.Label(), "id", Quote(*id));
    }
    if (source->size() > kMaxSourceId) {
      return base::lang::Err("eimportlong", table.name, row.Label(), "id", kMaxSourceId);
    }
    row.source = *source;
  }
  for (const auto& [key, value] : doc.items()) {
    if (key == "id") continue;
    const engine::Field* f = table.FieldByName(key);
    if (f == nullptr) return base::lang::Err("eimportcolumn", table.name, row.Label(), key);
    // Hidden columns are never written from outside; files do not travel in the document.
    if (f->IsHidden() || f->IsFiles()) continue;
    row.given.insert(f->name);
    if (f->colType == engine::kLink) {
      auto source = SourceId(value);
      if (!source) {
        return base::lang::Err("eimportvalue", table.name, row.Label(), f->name, Quote(value));
      }
      if (*source == "0") source->clear();
      if (f->IsReq() && source->empty()) {
        return base::lang::Err("eimportreq", table.name, row.Label(), f->name);
      }
      row.links.push_back({f, *source});
      continue;
    }
    Refusal why = Refusal::kValue;
    auto plain = Plain(*f, value, why);
    if (!plain.ok()) {
      if (why == Refusal::kLength) {
        return base::lang::Err("eimportlong", table.name, row.Label(), f->name, f->size);
      }
      return base::lang::Err("eimportvalue", table.name, row.Label(), f->name, Quote(value));
    }
    if (f->IsReq() && Missing(*f, *plain)) {
      return base::lang::Err("eimportreq", table.name, row.Label(), f->name);
    }
    row.values[f->name] = std::move(*plain);
  }
  if (!row.source.empty()) {
    if (!plan.bySource.emplace(row.source, plan.rows.size()).second) {
      return base::lang::Err("eimportdup", table.name, row.source);
    }
  }
  plan.rows.push_back(std::move(row));
  return Ok();
}

Result<const std::map<std::string, Pair>*> Importer::Pairs(const std::string& table) {
  auto it = pairs_.find(table);
  if (it != pairs_.end()) return &it->second;
  AVTO_ASSIGN_OR_RETURN(auto rows, batch_->Select("importdb", {"id", "oldid", "newid"}, "tbl",
                                                  engine::sql::Value(table)));
  std::map<std::string, Pair> found;
  // In id order: a later pair of the same source row wins.
  for (const auto& r : rows) {
    if (r.size() < 3) continue;
    found[engine::sql::AsText(r[1])] = Pair{engine::sql::AsInt(r[0]), engine::sql::AsInt(r[2])};
  }
  return &pairs_.emplace(table, std::move(found)).first->second;
}

Result<int64_t> Importer::Target(const std::string& table, const std::string& source) {
  if (auto p = planOf_.find(table); p != planOf_.end()) {
    const Plan& plan = plans_[p->second];
    if (auto r = plan.bySource.find(source); r != plan.bySource.end()) {
      return plan.rows[r->second].id;
    }
  }
  AVTO_ASSIGN_OR_RETURN(const auto* pairs, Pairs(table));
  auto pair = pairs->find(source);
  if (pair == pairs->end() || pair->second.id <= 0) return int64_t{0};
  AVTO_ASSIGN_OR_RETURN(bool exists, batch_->Exists(table, pair->second.id));
  return exists ? pair->second.id : 0;
}

Status Importer::Pairing(Plan& plan) {
  const engine::Table& table = *plan.table;
  AVTO_ASSIGN_OR_RETURN(const auto* pairs, Pairs(table.name));
  for (Row& row : plan.rows) {
    if (!row.source.empty()) {
      if (auto pair = pairs->find(row.source); pair != pairs->end()) {
        row.pairRow = pair->second.row;
        // A paired row deleted here since is written anew (and paired again).
        if (pair->second.id > 0) {
          AVTO_ASSIGN_OR_RETURN(bool exists, batch_->Exists(table.name, pair->second.id));
          if (exists) {
            row.isNew = false;
            row.id = pair->second.id;
          }
        }
      }
    }
    if (!row.isNew) continue;
    // A new row needs every required column.
    for (const engine::Field& f : table.fields) {
      if (f.name == "id" || !f.IsReq() || f.IsHidden() || f.IsFiles()) continue;
      if (!row.given.count(f.name)) {
        return base::lang::Err("eimportreq", table.name, row.Label(), f.name);
      }
    }
  }
  return Ok();
}

Status Importer::SaveRow(Plan& plan, Row& row) {
  json values = row.values;
  // Links are written once every row has its id; a new row starts without them.
  if (row.isNew) {
    for (const Link& l : row.links) values[l.field->name] = 0;
  }
  if (!row.isNew && values.empty()) {
    ++plan.updated;
  } else {
    auto id = batch_->Update(plan.table->name, row.isNew ? "" : std::to_string(row.id), values);
    if (!id.ok()) return RowError(plan, row, id.error());
    row.id = ParseInt<int64_t>(*id).value_or(0);
    ++(row.isNew ? plan.inserted : plan.updated);
  }
  if (row.source.empty()) return Ok();
  json pair = {{"newid", row.id}, {"date", date_}};
  if (row.pairRow == 0) {
    pair["tbl"] = plan.table->name;
    pair["oldid"] = row.source;
  }
  auto written = batch_->Update("importdb", row.pairRow == 0 ? "" : std::to_string(row.pairRow),
                                std::move(pair));
  if (!written.ok()) return RowError(plan, row, written.error());
  return Ok();
}

Status Importer::SaveLinks(Plan& plan, Row& row) {
  const bool bound = scope_.Branch() != 0;
  json values = json::object();
  for (const Link& l : row.links) {
    const engine::Field& f = *l.field;
    // A user bound to a branch keeps his rows in it: the scope sets their branch.
    if (bound && f.name == "branch") continue;
    int64_t target = 0;
    if (!l.source.empty()) {
      AVTO_ASSIGN_OR_RETURN(target, Target(f.link, l.source));
      if (target == 0) {
        if (f.IsReq()) {
          return base::lang::Err("eimportlink", plan.table->name, row.Label(), f.name, f.link,
                                 l.source);
        }
        plan.emptied.push_back({{"row", row.Label()}, {"field", f.name}, {"value", l.source}});
      }
    }
    // A new row already holds 0 in every link.
    if (target != 0 || !row.isNew) values[f.name] = target;
  }
  if (values.empty()) return Ok();
  auto id = batch_->Update(plan.table->name, std::to_string(row.id), std::move(values));
  if (!id.ok()) return RowError(plan, row, id.error());
  return Ok();
}

Status Importer::Write() {
  AVTO_ASSIGN_OR_RETURN(batch_, api::RowBatch::Begin(scope_));
  for (Plan& plan : plans_) AVTO_TRY(Pairing(plan));
  for (Plan& plan : plans_) {
    for (Row& row : plan.rows) AVTO_TRY(SaveRow(plan, row));
  }
  for (Plan& plan : plans_) {
    for (Row& row : plan.rows) {
      if (!row.links.empty()) AVTO_TRY(SaveLinks(plan, row));
    }
  }
  Status committed = batch_->Commit();
  batch_.reset();
  return committed;
}

ojson Importer::Report() const {
  ojson tables = ojson::array();
  for (const Plan& plan : plans_) {
    ojson t = {{"name", plan.table->name},
               {"inserted", plan.inserted},
               {"updated", plan.updated},
               {"emptylinks", plan.emptied.size()}};
    if (!plan.emptied.empty()) t["links"] = plan.emptied;
    tables.push_back(std::move(t));
  }
  ojson report = {{"tables", std::move(tables)}};
  if (!skipped_.empty()) report["skipped"] = skipped_;
  return report;
}

using pool::Blocked;

// Reads the uploaded document and writes its rows; `reopen` is set once the workspace is to
// be reopened (the import went as far as writing, or there was nothing to import).
Result<ojson> Import(const api::Call& call, bool& reopen) {
  const httplib::Request& req = call.req;
  if (req.get_header_value("Content-Type").find("multipart/form-data") == std::string::npos) {
    return base::lang::Err("eimportmultipart");
  }
  // The first uploaded file, whatever its field is called.
  if (call.form.files.empty()) {
    reopen = true;
    return ojson{{"tables", ojson::array()}};
  }
  AVTO_ASSIGN_OR_RETURN(const std::string content, call.form.files.front().Bytes());

  const engine::Base& base = call.ctx.pool->Base();
  // The document check: it names the tables the schema does not know and reports the
  // decoder's error for a document it cannot read.
  base::log::Logs& logs = *call.ctx.logs;
  AVTO_ASSIGN_OR_RETURN(std::string unknown, engine::ImportJSON(base, content, logs));
  logs.Print("JSON output", unknown);
  AVTO_ASSIGN_OR_RETURN(json doc, ParseJson(content));
  AVTO_ASSIGN_OR_RETURN(std::vector<engine::ImportTable> tables, engine::DecodeImport(doc));
  if (!doc.is_object() || !HasMember(doc, "Tables")) return base::lang::Err("eimportform");

  Importer importer(call.scope, base, engine::StoredDateOf(call.ctx.now()));
  AVTO_TRY(importer.Read(tables));
  reopen = true;
  AVTO_TRY(importer.Write());
  ojson report = importer.Report();
  if (!unknown.empty()) report["unknown"] = unknown;
  return report;
}

Result<ojson> importJSONApi(api::Call& call) {
  AVTO_TRY(call.scope.Allow("db", pool::kFull));
  bool reopen = false;
  Result<ojson> report = [&] {
    Blocked blocked(call.scope.Workspace());
    return Import(call, reopen);
  }();
  if (reopen) {
    // The workspace's caches (lookup copies, users) are read afresh from what is stored.
    auto reopened = call.ctx.pool->Reopen(call.scope.WS());
    if (!reopened.ok()) {
      if (report.ok()) return std::move(reopened).error();
      call.ctx.logs->Print("reopen after import", reopened.error());
    }
  }
  if (!report.ok()) return std::move(report).error();
  ojson out = http::Resp();
  out["report"] = std::move(*report);
  return out;
}

}  // namespace

void AddImportRoutes(http::Router& router) {
  // The body is the uploaded document, not a JSON request.
  api::PostForm(router, "/avto/importjson", importJSONApi);
}

}  // namespace avto::modules::fleet
