// The SQL side of a listing, kept apart from the database so that the exact statements can
// be checked on their own: the display-name expression of a referenced row, the count and
// page statements of a listing with their parameters, and the paging numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "engine/db.h"
#include "engine/schema.h"
#include "engine/sql.h"

namespace avto::engine::listing {

// The display name of a row of `table` as seen from the referring field `field` with join
// number n: the column expression and its join text, or two empty texts when the table has
// no linked field. Unknown table: the `erequest` error with its name.
Result<DB::Select> SelectOf(const Base& base, std::string_view table, std::string_view field,
                            int n);

// The statements of one listing, before the page is known.
struct Statements {
  std::string countSql;  // SELECT COUNT(*) ...
  std::string pageSql;   // SELECT ... ORDER BY ... of every matching row, without LIMIT
  sql::Args params;      // the condition parameters, shared by every statement
  // The pieces of the page statement of one page (Page): the listed expressions, the display
  // joins, the conditions, the order of the rows (always ending with the id, so that equal
  // values keep one order from page to page) and the same order for the ids alone.
  std::string table, select, joins, where, order, idOrder;
  bool whereJoins = false;  // the conditions name a joined alias
  // One kept column: its field and whether it refers to a memory table (its id is replaced
  // by a name after reading).
  struct Cell {
    const Field* field = nullptr;
    bool memory = false;
  };
  std::vector<Cell> cells;        // in column order
  std::vector<FilterInfo> shown;  // the effective filters reported back to the client
  int perPage = 25;
};

// Builds the statements of a listing. Names come from the schema only: unknown columns are
// skipped, filters on unknown columns ignored, an unknown order becomes t.id.
// Unknown table, or unknown referenced table of a link column: the `erequest` error.
Result<Statements> Build(const Base& base, const TableQuery& q);

// The paging numbers for `count` matching rows (the no-count flag sets count to perPage).
TableResult Paging(int64_t count, int perPage, int64_t page);

// The LIMIT clause of the page query ("" when the whole result fits on one page).
std::string Limit(const TableResult& r);

// The statement of the page `r`: the ids of the page are chosen from the table alone (its
// conditions, order and LIMIT), then the display columns are joined for those rows only, so a
// deep page costs an index walk instead of building every skipped row. The rows and their order
// are those of pageSql followed by Limit. A listing that fits on one page is pageSql itself.
std::string Page(const Statements& st, const TableResult& r);

}  // namespace avto::engine::listing
