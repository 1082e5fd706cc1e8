// Row reads for edit forms, saves (insert or update) with the conversions of typed values,
// resolution of typed names of referenced rows, and deletes guarded by the references of
// other rows.
#include <algorithm>

#include <fmt/format.h>

#include "base/lang.h"
#include "core/join.h"
#include "core/text.h"
#include "engine/db.h"
#include "engine/format.h"
#include "engine/storage.h"
#include "sys/sys.h"

namespace avto::engine {
namespace {

using nlohmann::json;

// A row id or a number as the saves read it: the whole text in decimal ("01" is 1).
std::optional<int64_t> ReadInt(std::string_view s) {
  return text::ParseInt<int64_t>(s);
}

// A row id as parameter: an integer when it reads as one, else the text (which then
// matches no row).
sql::Value IdArg(std::string_view id) {
  if (auto n = ReadInt(id)) return *n;
  return std::string(id);
}

// A value read from the database as JSON.
json ToJson(const sql::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return nullptr;
}

// A value sent by the client as a statement parameter; booleans bind as 0 or 1.
sql::Value ToSql(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return std::monostate{};
    case json::value_t::boolean:
      return int64_t{v.get<bool>() ? 1 : 0};
    case json::value_t::number_integer:
      return v.get<int64_t>();
    case json::value_t::number_unsigned:
      return static_cast<int64_t>(v.get<uint64_t>());
    case json::value_t::number_float:
      return v.get<double>();
    case json::value_t::string:
      return v.get<std::string>();
    default:
      return v.dump();
  }
}

// A value written as text: strings as they are, null empty, everything else as JSON.
std::string AsText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Kinds whose null stands for 0; every other kind's null is the empty text.
bool NullIsZero(ColumnType t) {
  switch (t) {
    case kInt:
    case kUtime:
    case kLink:
    case kBool:
    case kNum:
    case kMoney:
    case kCombo:
    case kCheck:
      return true;
    default:
      return false;
  }
}

bool IsMemoryLink(const Base& base, const Field& f) {
  if (f.colType != kLink) return false;
  const engine::Table* ref = base.Schema(f.link);
  return ref && ref->isMemory;
}

// The condition of a row guard, " AND column=?" ("" without a guard); its column must be a
// field of the table, so no other text reaches the statement.
Result<std::string> GuardSql(const engine::Table& t, const RowGuard* guard) {
  if (!guard) return std::string();
  const Field* f = t.FieldByName(guard->column);
  if (!f) return base::lang::Err("erequest", guard->column);
  return fmt::format(" AND {}=?", f->name);
}

}  // namespace

// ---- reads ----

Result<json> DB::GetRow(std::string_view table, std::string_view id,
                        const std::vector<std::string>& fields) {
  const engine::Table* t = TableSchema(table);
  if (!t) return base::lang::Err("erequest", table);

  struct Column {
    const Field* field;
    bool memory;
  };
  std::vector<Column> columns;
  std::vector<std::string> exprs, joins;
  std::vector<const Field*> files;
  int joinNo = 0;
  for (const auto& name : fields) {
    const Field* f = t->FieldByName(name);
    if (!f) return base::lang::Err("erequest", name);
    if (f->IsFiles()) {
      files.push_back(f);
      continue;
    }
    std::string expr = "t." + f->name;
    const bool memory = IsMemoryLink(*base_, *f);
    if (f->colType == kLink && !memory) {
      AVTO_ASSIGN_OR_RETURN(Select sel, GetSelect(f->link, f->name, ++joinNo));
      if (!sel.column.empty()) {
        expr = sel.column;
        joins.push_back(sel.join);
      }
    }
    exprs.push_back(std::move(expr));
    columns.push_back({f, memory});
  }
  if (id.empty()) return Error(std::string(sql::kNoRows));

  // A form of file fields only still checks that the row exists.
  const std::string select = exprs.empty() ? "t.id" : Join(exprs, ",");
  AVTO_ASSIGN_OR_RETURN(std::vector<sql::Value> values,
                        Sql().QueryRow(fmt::format("SELECT {} FROM {} as t {} WHERE t.id=?", select,
                                                   t->name, Join(joins, "\r\n")),
                                       {IdArg(id)}));
  json row = json::object();
  for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    const Field& f = *columns[i].field;
    const sql::Value& v = values[i];
    json out = ToJson(v);
    if (columns[i].memory) {
      out = MemText(f.link, sql::AsText(v));
    } else if (f.colType == kMoney) {
      if (const auto* n = std::get_if<int64_t>(&v)) {
        std::string text = std::to_string(*n);
        out = f.size >= 1 ? sys::Money(text, f.size, 0) : text;
      }
    } else if (f.colType == kDate) {
      if (const auto* s = std::get_if<std::string>(&v)) {
        if (auto shown = StoredToTypedDate(*s)) out = std::move(*shown);
      }
    }
    row[f.name] = std::move(out);
  }
  for (const Field* f : files) {
    AVTO_ASSIGN_OR_RETURN(std::vector<FileStorage> list, GetFiles(t->name, f->name, id));
    if (!list.empty()) row[f->name] = list;
  }
  return row;
}

Result<int64_t> DB::GetInt64ByID(std::string_view table, std::string_view column,
                                 std::string_view id) {
  const engine::Table* t = TableSchema(table);
  if (!t) return base::lang::Err("erequest", table);
  const Field* f = t->FieldByName(column);
  if (!f) return base::lang::Err("erequest", column);
  AVTO_ASSIGN_OR_RETURN(
      std::vector<sql::Value> row,
      Sql().QueryRow(fmt::format("select {} from {} where id = ?", f->name, t->name), {IdArg(id)}));
  return row.empty() ? 0 : sql::AsInt(row[0]);
}

Result<std::string> DB::GetStrByID(std::string_view table, std::string_view column,
                                   std::string_view id) {
  const engine::Table* t = TableSchema(table);
  if (!t) return base::lang::Err("erequest", table);
  const Field* f = t->FieldByName(column);
  if (!f) return base::lang::Err("erequest", column);
  AVTO_ASSIGN_OR_RETURN(
      std::vector<sql::Value> row,
      Sql().QueryRow(fmt::format("select {} from {} where id = ?", f->name, t->name), {IdArg(id)}));
  return row.empty() ? std::string() : sql::AsText(row[0]);
}

// ---- saves ----

Result<int64_t> DB::EditLink(const Field& field, std::string_view text, sql::Executor& tx,
                             bool mayCreate, std::vector<std::string>& memTouched) {
  // A text that is the id of an existing row needs no resolution.
  if (GetInt64ByID(field.link, "id", text).ok()) return int64_t{0};
  const engine::Table* ref = TableSchema(field.link);
  if (!ref) return base::lang::Err("erequest", field.link);
  if (ref->linked.empty()) return Error(fmt::format("undefined linked in {}", ref->name));
  const std::string& key = ref->linked.front();

  auto found = tx.QueryRow(fmt::format("select id from {} where {} = ?", ref->name, key),
                           {std::string(text)});
  if (found.ok()) return found->empty() ? int64_t{0} : sql::AsInt((*found)[0]);
  if (!sql::IsNoRows(found.error())) return std::move(found).error();
  if (!mayCreate) return int64_t{0};

  AVTO_ASSIGN_OR_RETURN(int64_t newId,
                        tx.Insert(fmt::format("INSERT INTO {} ({}) VALUES (?)", ref->name, key),
                                  {std::string(text)}));
  if (ref->isMemory &&
      std::find(memTouched.begin(), memTouched.end(), ref->name) == memTouched.end()) {
    memTouched.push_back(ref->name);
  }
  return newId;
}

Result<std::string> DB::Update(std::string_view table, std::string_view id, const json& values,
                               const std::map<std::string, std::vector<FileUpload>>& uploads,
                               sql::Tx* tx, const RowGuard* guard) {
  const engine::Table* t = TableSchema(table);
  if (!t) return base::lang::Err("erequest", table);
  const bool isNew = id.empty() || id == "0";
  // Pictures are scaled before the transaction: scaling a large one takes long, and the
  // writer and the file store would wait for it.
  AVTO_ASSIGN_OR_RETURN(PreparedUploads prepared, PrepareUploads(*t, uploads));

  std::optional<sql::Tx> own;
  if (!tx) {
    AVTO_ASSIGN_OR_RETURN(sql::Tx begun, Sql().Begin());
    own.emplace(std::move(begun));
  }
  sql::Executor& ex = tx ? static_cast<sql::Executor&>(*tx) : *own;
  const TimePoint now = SystemNow();
  // Saving a row that is not there (another user deleted it, or the id is no number) would
  // write nothing, or files for no row, and still report success.
  if (!isNew) {
    const std::optional<int64_t> n = ReadInt(id);
    if (!n) return base::lang::Err("notfoundrow", id);
    AVTO_ASSIGN_OR_RETURN(std::string where, GuardSql(*t, guard));
    sql::Args args{*n};
    if (guard) args.push_back(guard->value);
    auto found = ex.QueryRow(fmt::format("SELECT id FROM {} WHERE id=?{}", t->name, where), args);
    if (!found.ok()) {
      if (sql::IsNoRows(found.error())) return base::lang::Err("notfoundrow", id);
      return std::move(found).error();
    }
  }

  std::vector<std::string> names;
  sql::Args args;
  std::vector<std::string> memTouched;
  bool fileLists = false;
  if (values.is_object()) {
    for (const Field& f : t->fields) {
      if (f.name == "id") continue;
      auto it = values.find(f.name);
      if (it == values.end()) continue;
      if (f.IsFiles()) {
        fileLists = true;
        continue;
      }
      json v = *it;
      if (f.IsReq() && (v.is_null() || (v.is_string() && v.get<std::string>().empty()))) {
        return Error(fmt::format("{} is empty", f.title));
      }
      if (v.is_string()) {
        const std::string text = v.get<std::string>();
        switch (f.colType) {
          case kLink:
            if (text.empty() || text == "0") {
              v = 0;
            } else {
              AVTO_ASSIGN_OR_RETURN(int64_t linkId,
                                    EditLink(f, text, ex, f.IsEditable(), memTouched));
              if (linkId != 0) v = linkId;
            }
            break;
          case kMoney:
            v = ReadInt(sys::MoneyShift(text, f.size).first).value_or(0);
            break;
          case kDate:
            if (text.size() > 8) {
              AVTO_ASSIGN_OR_RETURN(std::string stored, TypedToStoredDate(text));
              v = stored;
            }
            break;
          default:
            break;
        }
      }
      if (v.is_null()) v = NullIsZero(f.colType) ? json(0) : json("");
      if (f.IsNow()) {
        const std::string text = AsText(v);
        if (text.empty() || text == "0") {
          if (f.colType == kUtime) v = static_cast<int64_t>(UnixSeconds(now));
          if (f.colType == kDate) v = StoredDateOf(now);
        }
      }
      names.push_back(isNew ? f.name : f.name + " = ?");
      args.push_back(ToSql(v));
    }
  }

  const bool anyUploads = std::any_of(uploads.begin(), uploads.end(),
                                      [](const auto& kv) { return !kv.second.empty(); });
  if (names.empty() && !anyUploads && !fileLists) {
    return Error("no values for insert/update");
  }

  // Saves with files change the store and its register together: one at a time.
  std::unique_lock<std::shared_mutex> storeLock;
  if (anyUploads || fileLists) storeLock = std::unique_lock(Files().Mutex());

  std::string rowId(id);
  if (!names.empty()) {
    if (isNew) {
      std::vector<std::string> marks(names.size(), "?");
      AVTO_ASSIGN_OR_RETURN(int64_t newId,
                            ex.Insert(fmt::format("INSERT INTO {} ({}) VALUES ({})", t->name,
                                                  Join(names, ","), Join(marks, ",")),
                                      args));
      rowId = std::to_string(newId);
    } else {
      args.push_back(IdArg(id));
      AVTO_TRY(
          ex.Exec(fmt::format("UPDATE {} SET {} WHERE id=?", t->name, Join(names, ",")), args));
    }
  }

  if (anyUploads || fileLists) {
    AVTO_TRY(DeleteListedFiles(ex, *t, ReadInt(rowId).value_or(0), values));
    AVTO_TRY(StoreUploads(ex, *t, ReadInt(rowId).value_or(0), prepared));
  }

  if (own) AVTO_TRY(own->Commit());
  storeLock = {};

  // Copies of memory tables follow what was written, and only what is committed: readers
  // never see rows that a rollback takes away. Inside a passed transaction each touched
  // table is read again once, after the commit, however many saves the transaction holds
  // (reading a whole table after every row of a large import costs the square of its rows).
  // A reload that fails there keeps the previous copy until the table is read again.
  if (t->isMemory && std::find(memTouched.begin(), memTouched.end(), t->name) == memTouched.end()) {
    memTouched.push_back(t->name);
  }
  for (const auto& name : memTouched) {
    const engine::Table* m = TableSchema(name);
    if (m == nullptr) continue;
    if (tx) {
      tx->AfterCommitOnce("memory " + name, [this, m] { (void)InMemory(*m); });
    } else {
      AVTO_TRY(InMemory(*m));
    }
  }
  return rowId;
}

// ---- deletes ----

namespace {

// Fails with `notfoundrow` naming the first of `ids` that does not meet the guard.
Status CheckGuard(sql::Executor& tx, const engine::Table& t, const std::vector<std::string>& ids,
                  const RowGuard* guard) {
  if (!guard) return Ok();
  AVTO_ASSIGN_OR_RETURN(std::string where, GuardSql(t, guard));
  for (const auto& id : ids) {
    auto found = tx.QueryRow(fmt::format("SELECT id FROM {} WHERE id=?{}", t.name, where),
                             {IdArg(id), guard->value});
    if (!found.ok()) {
      if (sql::IsNoRows(found.error())) return base::lang::Err("notfoundrow", id);
      return std::move(found).error();
    }
  }
  return Ok();
}

}  // namespace

Status DB::CheckJoined(const engine::Table& table, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    for (const auto& entry : table.joined) {
      const size_t comma = entry.find(',');
      if (comma == std::string::npos) return Error(fmt::format("wrong joined {}", entry));
      const std::string refTable = entry.substr(0, comma);
      const std::string refField = entry.substr(comma + 1);
      auto found = Sql().QueryRow(fmt::format("SELECT id FROM {} WHERE {} = ?", refTable, refField),
                                  {IdArg(id)});
      if (found.ok() && !found->empty()) {
        return base::lang::Err("elink", id, refTable, sql::AsText((*found)[0]));
      }
    }
  }
  return Ok();
}

Status DB::DeleteRow(std::string_view table, std::string_view id, const RowGuard* guard) {
  const engine::Table* t = TableSchema(table);
  if (!t) return base::lang::Err("erequest", table);
  if (!ReadInt(id)) return base::lang::Err("erequest", id);
  const std::vector<std::string> ids{std::string(id)};
  AVTO_TRY(CheckJoined(*t, ids));
  {
    AVTO_ASSIGN_OR_RETURN(sql::Tx tx, Sql().Begin());
    AVTO_TRY(CheckGuard(tx, *t, ids, guard));
    // Held until the commit, which is when the files of the deleted rows are removed.
    std::unique_lock<std::shared_mutex> storeLock;
    if (HasFiles(*t)) storeLock = std::unique_lock(Files().Mutex());
    AVTO_TRY(tx.Exec("DELETE FROM " + t->name + " WHERE id = ? ", {IdArg(id)}));
    AVTO_TRY(DelFiles(*t, tx, ids));
    AVTO_TRY(tx.Commit());
  }
  return InMemory(*t);
}

Status DB::DeleteRows(std::string_view table, const std::vector<std::string>& ids,
                      const RowGuard* guard) {
  const engine::Table* t = TableSchema(table);
  if (!t) return base::lang::Err("erequest", table);
  for (const auto& id : ids) {
    if (!ReadInt(id)) return base::lang::Err("erequest", id);
  }
  AVTO_TRY(CheckJoined(*t, ids));
  {
    AVTO_ASSIGN_OR_RETURN(sql::Tx tx, Sql().Begin());
    AVTO_TRY(CheckGuard(tx, *t, ids, guard));
    // Held until the commit, which is when the files of the deleted rows are removed.
    std::unique_lock<std::shared_mutex> storeLock;
    if (HasFiles(*t)) storeLock = std::unique_lock(Files().Mutex());
    sql::Args args;
    std::vector<std::string> marks;
    for (const auto& id : ids) {
      args.push_back(IdArg(id));
      marks.push_back("?");
    }
    AVTO_TRY(tx.Exec("DELETE FROM " + t->name + " WHERE id IN (" + Join(marks, ",") + ")", args));
    AVTO_TRY(DelFiles(*t, tx, ids));
    AVTO_TRY(tx.Commit());
  }
  return InMemory(*t);
}

}  // namespace avto::engine
