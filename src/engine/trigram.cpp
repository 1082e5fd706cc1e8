/*
 * Builds and installs the SQL of the trigram indexes. Columns picks the text columns to index.
 * Statements turns them into the FTS5 table and its insert, delete and update triggers. Ensure
 * compares that text with what sqlite_master stores and rebuilds an index only where some
 * statement differs. MatchQuery turns a LIKE pattern into the FTS5 query that selects candidate
 * rows.
 */
#include "engine/trigram.h"

#include <map>

#include <fmt/format.h>

#include "core/join.h"

namespace avto::engine::trigram {
namespace {

// The statements that make one index: the table, then its three triggers.
struct Ddl {
  // Each member holds the full CREATE text. Ensure compares it character for character with
  // sqlite_master, so any change to the wording rebuilds every index on the next run.
  std::string table, insert, remove, update;
};

// The index rowid is always the table's id, so triggers and the initial fill find index rows by
// id.
Ddl Statements(const Table& t, const std::vector<std::string>& cols) {
  const std::string x = IndexName(t.name);
  const std::string list = Join(cols, ", ");
  std::vector<std::string> news;
  for (const auto& c : cols) news.push_back("new." + c);
  const std::string values = Join(news, ", ");
  Ddl d;
  d.table = fmt::format("CREATE VIRTUAL TABLE {} USING fts5({}, tokenize='trigram')", x, list);
  // An insert removes the id first: a REPLACE deletes the old row without delete triggers.
  d.insert = fmt::format(
      "CREATE TRIGGER {0}_ai AFTER INSERT ON {1} BEGIN DELETE FROM {0} WHERE rowid = new.id; "
      "INSERT INTO {0}(rowid, {2}) VALUES (new.id, {3}); END",
      x, t.name, list, values);
  d.remove = fmt::format(
      "CREATE TRIGGER {0}_ad AFTER DELETE ON {1} BEGIN DELETE FROM {0} WHERE rowid = old.id; END",
      x, t.name);
  // Fires only when id or an indexed column changes. Deleting both old.id and new.id before the
  // insert leaves exactly one index row for the new id, even when the id itself changed.
  d.update = fmt::format(
      "CREATE TRIGGER {0}_au AFTER UPDATE OF id, {2} ON {1} BEGIN DELETE FROM {0} WHERE rowid = "
      "old.id; DELETE FROM {0} WHERE rowid = new.id; INSERT INTO {0}(rowid, {2}) VALUES "
      "(new.id, {3}); END",
      x, t.name, list, values);
  return d;
}

}  // namespace

std::vector<std::string> Columns(const Table& table) {
  std::vector<std::string> out;
  // Memory tables, tables with no fields and tables whose first field is not "id" get no columns,
  // so Ensure drops any index they have.
  if (table.isMemory || table.fields.empty() || table.fields.front().name != "id") return out;
  for (const auto& f : table.fields) {
    if (f.colType == kStr && (f.IsLinked() || f.IsFilter())) out.push_back(f.name);
  }
  return out;
}

std::string IndexName(std::string_view table) {
  return std::string(table) + "_trgm";
}

// Example: "%ab_cdef%" gives the runs "ab" (too short, dropped) and "cdef", so the result is
// `<column> : "cdef"`. Several runs are joined with AND.
std::string MatchQuery(std::string_view column, std::string_view pattern) {
  std::vector<std::string> phrases;
  std::string run;
  size_t letters = 0;
  auto flush = [&] {
    if (letters >= 3) {
      std::string quoted = "\"";
      // Double quotes are doubled inside the FTS5 string: a"bc becomes "a""bc".
      for (char ch : run) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      phrases.push_back(fmt::format("{} : {}\"", column, quoted));
    }
    run.clear();
    letters = 0;
  };
  for (char ch : pattern) {
    // Only % and _ end a run; every other character, backslash included, joins the run.
    if (ch == '%' || ch == '_') {
      flush();
      continue;
    }
    run += ch;
    // Count characters, not bytes: UTF-8 continuation bytes do not start one.
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++letters;
  }
  flush();
  return Join(phrases, " AND ");
}

Status Ensure(sql::Executor& tx, const std::vector<const Table*>& tables) {
  AVTO_ASSIGN_OR_RETURN(
      sql::Rows have,
      tx.Query("SELECT name, sql FROM sqlite_master WHERE type IN ('table', 'trigger')"));
  std::map<std::string, std::string> existing;
  // Maps the name of every table and trigger to its stored CREATE text, read once for all tables.
  for (const auto& row : have.rows) existing[sql::AsText(row[0])] = sql::AsText(row[1]);
  // True only if the object exists with exactly this text.
  auto is = [&](const std::string& name, const std::string& text) {
    auto it = existing.find(name);
    return it != existing.end() && it->second == text;
  };

  for (const Table* t : tables) {
    const std::string x = IndexName(t->name);
    const std::vector<std::string> cols = Columns(*t);
    if (cols.empty()) {
      // No longer indexed (or never): nothing of an index may be left behind.
      for (const char* trg : {"_ai", "_ad", "_au"}) {
        // Triggers are dropped before the table they write to.
        if (existing.count(x + trg)) AVTO_TRY(tx.Exec("DROP TRIGGER " + x + trg));
      }
      if (existing.count(x)) AVTO_TRY(tx.Exec("DROP TABLE " + x));
      continue;
    }
    const Ddl d = Statements(*t, cols);
    // When every statement already matches, nothing is written to the database.
    if (is(x, d.table) && is(x + "_ai", d.insert) && is(x + "_ad", d.remove) &&
        is(x + "_au", d.update)) {
      continue;
    }
    for (const char* trg : {"_ai", "_ad", "_au"}) {
      if (existing.count(x + trg)) AVTO_TRY(tx.Exec("DROP TRIGGER " + x + trg));
    }
    if (existing.count(x)) AVTO_TRY(tx.Exec("DROP TABLE " + x));
    AVTO_TRY(tx.Exec(d.table));
    const std::string list = Join(cols, ", ");
    // Copies every existing row, keyed by id, into the new index. From then on the triggers keep
    // it up to date.
    AVTO_TRY(tx.Exec(
        fmt::format("INSERT INTO {0}(rowid, {1}) SELECT id, {1} FROM {2}", x, list, t->name)));
    AVTO_TRY(tx.Exec(d.insert));
    AVTO_TRY(tx.Exec(d.remove));
    AVTO_TRY(tx.Exec(d.update));
  }
  return Ok();
}

}  // namespace avto::engine::trigram
