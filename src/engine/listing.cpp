// Listing of one page of a table: the statements (count and page, with joins for the display
// names of referenced rows, conditions from the client's filters and a server restriction,
// order and paging) and the formatting of the cells read back.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/lang.h"
#include "core/join.h"
#include "engine/db.h"
#include "engine/format.h"
#include "engine/like.h"
#include "engine/listing_sql.h"
#include "engine/trigram.h"
#include "sys/sys.h"

namespace avto::engine {

// ---- FilterInfo as JSON (kept in the per-user state and sent by the client) ----

void to_json(nlohmann::json& j, const FilterInfo& f) {
  j = nlohmann::json::object();
  j["column"] = f.column;
  if (f.notFlag) j["not"] = true;
  j["compare"] = f.type;
  if (!f.value.empty()) j["value"] = f.value;
  if (!f.raw.empty()) j["raw"] = f.raw;
  if (!f.prev.empty()) j["prev"] = f.prev;
}

namespace {

// A member read as text: strings as they are, numbers in decimal, anything else empty.
std::string TextMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number() || it->is_boolean()) return it->dump();
  return "";
}

}  // namespace

void from_json(const nlohmann::json& j, FilterInfo& f) {
  f = FilterInfo{};
  if (!j.is_object()) return;
  f.column = TextMember(j, "column");
  if (auto it = j.find("not"); it != j.end() && it->is_boolean()) f.notFlag = it->get<bool>();
  if (auto it = j.find("compare"); it != j.end()) {
    if (it->is_number()) {
      f.type = it->get<int>();
    } else if (it->is_string()) {
      const std::string s = it->get<std::string>();
      std::from_chars(s.data(), s.data() + s.size(), f.type);
    }
  }
  f.value = TextMember(j, "value");
  f.raw = TextMember(j, "raw");
  f.prev = TextMember(j, "prev");
}

namespace listing {
namespace {

// "" and "0" join a condition with AND, anything else with OR.
bool JoinsWithOr(const std::string& prev) {
  return !prev.empty() && prev != "0";
}

// The condition of one effective filter on column `c` and its parameters.
struct Condition {
  std::string text;
  sql::Args args;
};

// A LIKE on a column of the table's trigram index, when the pattern has a run of three or more
// characters: the index gives the candidate rows, the LIKE decides. Empty otherwise.
Condition Indexed(const engine::Table& table, const Field& f, const std::string& pattern) {
  if (f.colType != kStr) return {};
  const auto cols = trigram::Columns(table);
  if (std::find(cols.begin(), cols.end(), f.name) == cols.end()) return {};
  std::string match = trigram::MatchQuery(f.name, pattern);
  if (match.empty()) return {};
  const std::string x = trigram::IndexName(table.name);
  return {fmt::format("t.{0} LIKE( ? ) AND t.id IN (SELECT rowid FROM {1} WHERE {1} MATCH ?)",
                      f.name, x),
          {pattern, std::move(match)}};
}

// Spellings of a "begins with" text tried as ranges of an index before the LIKE decides.
constexpr size_t kMaxPrefixSpellings = 8;

// The smallest text above every text that starts with `prefix` (bytewise); "" when there is
// none.
std::string PrefixEnd(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (!prefix.empty()) prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

// A "begins with" LIKE on a column that leads an index: the rows come from one range of the
// index per spelling of the text's fixed start (before any wildcard), the LIKE decides. Empty
// when there is no such index or start, or when the start has too many spellings.
Condition Ranged(const engine::Table& table, const Field& f, const std::string& operand) {
  if (f.colType != kStr) return {};
  const bool leads = std::any_of(table.indexes.begin(), table.indexes.end(), [&](const Index& i) {
    return !i.columns.empty() && i.columns.front() == f.name;
  });
  if (!leads) return {};
  const std::string start = operand.substr(0, operand.find_first_of("%_"));
  if (start.empty()) return {};
  const std::vector<std::string> spellings = CaseVariants(start, kMaxPrefixSpellings);
  if (spellings.empty()) return {};
  Condition out{"t." + f.name + " LIKE( ? ) AND (", {operand + "%"}};
  for (size_t i = 0; i < spellings.size(); ++i) {
    if (i > 0) out.text += " OR ";
    std::string end = PrefixEnd(spellings[i]);
    if (end.empty()) {
      out.text += fmt::format("t.{} >= ?", f.name);
      out.args.emplace_back(spellings[i]);
    } else {
      out.text += fmt::format("(t.{0} >= ? AND t.{0} < ?)", f.name);
      out.args.emplace_back(spellings[i]);
      out.args.emplace_back(std::move(end));
    }
  }
  out.text += ")";
  return out;
}

Condition MakeCondition(const engine::Table& table, const Field& f, const FilterInfo& fi,
                        const std::string& operand) {
  const std::string c = "t." + f.name;
  const bool no = fi.notFlag;
  switch (fi.type) {
    case FilterEq:
      return {c + (no ? " <> ?" : " = ?"), {operand}};
    case FilterLess:
      return {c + (no ? " >= ?" : " < ?"), {operand}};
    case FilterGreat:
      return {c + (no ? " <= ?" : " > ?"), {operand}};
    case FilterEmpty:
      switch (f.colType) {
        case kInt:
        case kLink:
        case kNum:
        case kCheck:
          return {c + (no ? " <> 0" : " = 0"), {}};
        case kFile:
        case kImage:
          return {std::string("(select count(*) from storage as s WHERE s.tbl=? AND s.col=? AND "
                              "s.iditem=t.id)") +
                      (no ? " > 0" : " == 0"),
                  {table.name, f.name}};
        default:
          return {c + (no ? " <> ''" : " = ''"), {}};
      }
    case FilterBeginAt:
      if (!no) {
        if (Condition fast = Indexed(table, f, operand + "%"); !fast.text.empty()) return fast;
        if (Condition fast = Ranged(table, f, operand); !fast.text.empty()) return fast;
      }
      return {c + (no ? " NOT LIKE( ? )" : " LIKE( ? )"), {operand + "%"}};
    case FilterContains:
      if (f.IsFiles()) {
        // Negated: no attached file of the row has such a name (rows without files included).
        return {std::string("(select count(*) from storage as s WHERE s.tbl=? AND s.col=? AND "
                            "s.iditem=t.id AND s.name LIKE( ? ))") +
                    (no ? " == 0" : " > 0"),
                {table.name, f.name, "%" + operand + "%"}};
      }
      if (!no) {
        if (Condition fast = Indexed(table, f, "%" + operand + "%"); !fast.text.empty()) {
          return fast;
        }
      }
      return {c + (no ? " NOT LIKE( ? )" : " LIKE( ? )"), {"%" + operand + "%"}};
    case FilterBits:
      return {no ? "NOT (" + c + " & ?)" : c + " & ?", {operand}};
    case FilterChecked:
      if (f.colType == kBool) return {c + (no ? " = 0" : " = 1"), {}};
      return {c + (no ? " = ''" : " <> ''"), {}};
    default:
      return {};
  }
}

}  // namespace

Result<DB::Select> SelectOf(const Base& base, std::string_view table, std::string_view field,
                            int n) {
  const engine::Table* ref = base.Schema(table);
  if (!ref) return base::lang::Err("erequest", table);
  std::vector<std::string> parts;
  const Field* firstLink = nullptr;
  const Field* lastLink = nullptr;
  for (const auto& name : ref->linked) {
    const Field* f = ref->FieldByName(name);
    if (f && f->colType == kLink) {
      // A referenced row's own reference shows by the name of the row it refers to.
      parts.push_back(fmt::format("k{}.name", n));
      if (!firstLink) firstLink = f;
      lastLink = f;
    } else {
      parts.push_back(fmt::format("j{}.{}", n, name));
    }
  }
  if (parts.empty()) return DB::Select{};
  DB::Select s;
  s.column = fmt::format("IFNULL({}, '') as {}{}", Join(parts, " || ' / ' || "), field, n);
  s.join = fmt::format("LEFT JOIN {0} as j{1} ON j{1}.id = t.{2}", table, n, field);
  if (firstLink) {
    s.join += fmt::format(" LEFT JOIN {0} as k{1} ON k{1}.id = j{1}.{2}", lastLink->link, n,
                          firstLink->name);
  }
  return s;
}

Result<Statements> Build(const Base& base, const TableQuery& q) {
  const engine::Table* table = base.Schema(q.table);
  if (!table) return base::lang::Err("erequest", q.table);
  Statements st;
  st.perPage = q.perPage > 0 ? q.perPage : 25;

  // Column expressions.
  std::vector<std::string> exprs;
  std::vector<std::string> joins;
  int joinNo = 0;
  for (const auto& name : q.columns) {
    const Field* f = table->FieldByName(name);
    if (!f) continue;
    Statements::Cell cell{f, false};
    const std::string col = "t." + f->name;
    std::string expr = col;
    switch (f->colType) {
      case kText:
        expr = fmt::format("iif(length({0}) > 128, substr({0}, 1,128) || '...', {0})", col);
        break;
      case kFile:
      case kImage:
        expr = fmt::format(
            "(select count(*) from storage as s where s.tbl='{}' AND s.col='{}'\n\tAND "
            "s.iditem=t.id) as {}",
            table->name, f->name, f->name);
        break;
      case kLink: {
        const engine::Table* ref = base.Schema(f->link);
        if (ref && ref->isMemory) {
          cell.memory = true;
          break;
        }
        AVTO_ASSIGN_OR_RETURN(DB::Select sel, SelectOf(base, f->link, f->name, ++joinNo));
        if (!sel.column.empty()) {
          expr = sel.column;
          joins.push_back(sel.join);
        }
        break;
      }
      default:
        break;
    }
    exprs.push_back(std::move(expr));
    st.cells.push_back(cell);
  }

  // Conditions.
  const bool anyOr = std::any_of(q.filters.begin(), q.filters.end(),
                                 [](const FilterInfo& fi) { return JoinsWithOr(fi.prev); });
  std::string where;
  bool globalUsed = false;
  for (FilterInfo fi : q.filters) {
    const Field* f = table->FieldByName(fi.column);
    if (!f) continue;
    if (fi.type < FilterEq || fi.type > FilterChecked) continue;
    if (fi.type != FilterEmpty && fi.type != FilterChecked && fi.value.empty() && fi.raw.empty()) {
      continue;
    }
    if (f->colType == kDate && fi.value.size() > 8) {
      if (auto stored = TypedToStoredDate(fi.value); stored.ok()) fi.raw = *stored;
    }
    const std::string& operand = fi.raw.empty() ? fi.value : fi.raw;
    Condition cond = MakeCondition(*table, *f, fi, operand);
    if (!q.global.empty() && (anyOr || !globalUsed)) {
      for (const GlobalFilter& g : q.global) {
        cond.text += " AND " + g.column + " = ?";
        cond.args.push_back(g.value);
      }
      globalUsed = true;
    }
    where += where.empty() ? " WHERE " : (JoinsWithOr(fi.prev) ? " OR " : " AND ");
    where += "(" + cond.text + ")";
    st.params.insert(st.params.end(), cond.args.begin(), cond.args.end());
    if (f->IsFilter() || q.allFilters) st.shown.push_back(fi);
  }
  if (where.empty() && !q.global.empty()) {
    for (const GlobalFilter& g : q.global) {
      where += where.empty() ? " WHERE " : " AND ";
      where += g.column + " = ?";
      st.params.push_back(g.value);
    }
  }

  // Order: a field of the table, optionally descending; files sort by the count of their
  // attached files, which the listing shows under the column's name when it is listed. The
  // id comes last, in the same direction, so rows with equal values keep one order.
  std::string order = "t.id";
  std::string idOrder = "t.id";
  for (const auto& f : table->fields) {
    if (q.order != f.name && q.order != f.name + " DESC") continue;
    const bool desc = q.order != f.name;
    const std::string dir = desc ? " DESC" : "";
    if (f.name == "id") {
      order = idOrder = "t.id" + dir;
    } else if (!f.IsFiles()) {
      order = idOrder = "t." + f.name + dir + ", t.id" + dir;
    } else if (std::any_of(st.cells.begin(), st.cells.end(),
                           [&](const Statements::Cell& c) { return c.field->name == f.name; })) {
      order = f.name + dir + ", t.id" + dir;
      idOrder = fmt::format(
                    "(select count(*) from storage as s where s.tbl='{}' AND s.col='{}' AND "
                    "s.iditem=t.id)",
                    table->name, f.name) +
                dir + ", t.id" + dir;
    }
    break;
  }

  const std::string joinText = Join(joins, "\r\n");
  // The display joins are LEFT JOINs on the referenced rows' ids: they never change the number
  // of rows, and the conditions name t's own columns. Counting without them saves SQLite from
  // walking every chained join (seconds on a large journal); they stay only when the server's
  // restriction names a joined alias.
  st.whereJoins = std::any_of(q.global.begin(), q.global.end(),
                              [](const auto& g) { return g.column.rfind("t.", 0) != 0; });
  st.countSql = fmt::format("SELECT COUNT(*) FROM {} as t {} {}", table->name,
                            st.whereJoins ? joinText : std::string(), where);
  st.pageSql = fmt::format("SELECT {} FROM {} as t {} {} ORDER BY {}", Join(exprs, ","),
                           table->name, joinText, where, order);
  st.select = Join(exprs, ",");
  st.joins = joinText;
  st.where = std::move(where);
  st.order = std::move(order);
  st.idOrder = std::move(idOrder);
  st.table = table->name;
  return st;
}

TableResult Paging(int64_t count, int perPage, int64_t page) {
  TableResult r;
  r.count = count;
  r.perPage = perPage;
  r.pages = count / perPage + (count % perPage ? 1 : 0);
  r.page = page < 1 ? 1 : page;
  if (r.page > r.pages) r.page = r.pages;
  return r;
}

std::string Limit(const TableResult& r) {
  if (r.perPage >= r.count) return "";
  return fmt::format(" LIMIT {},{}", (r.page - 1) * r.perPage, r.perPage);
}

std::string Page(const Statements& st, const TableResult& r) {
  const std::string limit = Limit(r);
  if (limit.empty()) return st.pageSql;
  return fmt::format(
      "SELECT {0} FROM (SELECT t.id FROM {1} as t {2} {3} ORDER BY {4}{5}) as p JOIN {1} as t ON "
      "t.id = p.id {6} ORDER BY {7}",
      st.select, st.table, st.whereJoins ? st.joins : std::string(), st.where, st.idOrder, limit,
      st.joins, st.order);
}

}  // namespace listing

namespace {

// Seconds since 1970 in decimal; nothing for any other text.
std::optional<int64_t> ReadSeconds(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<DB::Select> DB::GetSelect(std::string_view table, std::string_view field, int n) const {
  return listing::SelectOf(*base_, table, field, n);
}

namespace {

// The cells of rows read by a listing statement, as the client shows them. The texts are
// moved out of `rows`.
std::vector<std::vector<std::string>> Cells(const listing::Statements& st, sql::Rows& rows,
                                            const DB& db) {
  // The copy and the name column of each memory-table cell, looked up once for all rows.
  struct Memory {
    std::shared_ptr<const DB::MemRows> copy;
    size_t name = 0;
    bool found = false;
  };
  std::vector<Memory> memory(st.cells.size());
  for (size_t i = 0; i < st.cells.size(); ++i) {
    if (!st.cells[i].memory) continue;
    const std::string& linked = st.cells[i].field->link;
    const engine::Table* schema = db.GetBase().Schema(linked);
    if (schema == nullptr) continue;
    auto name = schema->fieldIndex.find("name");
    if (name == schema->fieldIndex.end()) continue;
    memory[i] = {db.MemTable(linked), name->second, true};
  }

  std::vector<std::vector<std::string>> out;
  out.reserve(rows.rows.size());
  for (auto& values : rows.rows) {
    std::vector<std::string> cells;
    cells.reserve(st.cells.size());
    for (size_t i = 0; i < st.cells.size() && i < values.size(); ++i) {
      const Field& f = *st.cells[i].field;
      std::string text = sql::TakeText(values[i]);
      if (st.cells[i].memory) {
        const Memory& m = memory[i];
        std::string shown;
        if (m.found && m.copy) {
          auto row = m.copy->find(text);
          if (row != m.copy->end() && m.name < row->second.size()) shown = row->second[m.name];
        }
        text = std::move(shown);
      } else if (f.colType == kUtime) {
        if (text != "0") {
          if (auto secs = ReadSeconds(text)) text = MomentText(*secs);
        }
      } else if (f.colType == kMoney) {
        text = sys::Money(text, f.size, ' ');
      } else if (f.colType == kDate) {
        if (auto shown = StoredToTypedDate(text)) text = std::move(*shown);
      }
      cells.push_back(std::move(text));
    }
    out.push_back(std::move(cells));
  }
  return out;
}

}  // namespace

Result<TableRows> DB::Table(const TableQuery& q) {
  AVTO_ASSIGN_OR_RETURN(listing::Statements st, listing::Build(*base_, q));
  TableRows out;
  sql::Rows rows;
  // The count and the page from one state of the database; the count is read again only
  // after a change.
  AVTO_TRY(Sql().Read([&](sql::ReadTx& rd) -> Status {
    int64_t count = st.perPage;
    if (!q.noCount) {
      AVTO_ASSIGN_OR_RETURN(count, rd.Count(st.countSql, st.params));
    }
    out.result = listing::Paging(count, st.perPage, q.page);
    const std::string page = q.noCount ? st.pageSql : listing::Page(st, out.result);
    AVTO_ASSIGN_OR_RETURN(rows, rd.Query(page, st.params));
    return Ok();
  }));
  out.result.filter = std::move(st.shown);
  out.rows = Cells(st, rows, *this);
  return out;
}

Status DB::TableEach(const TableQuery& q, int batch,
                     const std::function<Status(std::vector<std::vector<std::string>>& rows)>& fn) {
  TableQuery one = q;
  one.perPage = batch > 0 ? batch : 1000;
  AVTO_ASSIGN_OR_RETURN(listing::Statements st, listing::Build(*base_, one));
  AVTO_ASSIGN_OR_RETURN(std::vector<sql::Value> row, Sql().QueryRow(st.countSql, st.params));
  const int64_t count = row.empty() ? 0 : sql::AsInt(row[0]);
  const TableResult all = listing::Paging(count, st.perPage, 1);
  for (int64_t page = 1; page <= all.pages; ++page) {
    const TableResult r = listing::Paging(count, st.perPage, page);
    AVTO_ASSIGN_OR_RETURN(sql::Rows rows, Sql().Query(listing::Page(st, r), st.params));
    if (rows.rows.empty()) break;  // rows deleted since the count
    std::vector<std::vector<std::string>> cells = Cells(st, rows, *this);
    AVTO_TRY(fn(cells));
  }
  return Ok();
}

}  // namespace avto::engine
