// Trigram indexes that make "contains" text filters fast: for each table with text columns
// that users search by (names, numbers: text fields marked linked or filter), an SQLite FTS5
// table "<table>_trgm" with the trigram tokenizer holds those columns by row id, and triggers
// keep it equal to the table in the writing statement's own transaction. A filter first takes
// the rows whose text has every run of three or more letters of the pattern (any letter case),
// then checks the LIKE itself on those rows only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "engine/schema.h"
#include "engine/sql.h"

namespace avto::engine::trigram {

// The indexed columns of a table, in field order; none for memory tables and tables without
// an "id" column.
std::vector<std::string> Columns(const Table& table);

// The index table's name: "<table>_trgm".
std::string IndexName(std::string_view table);

// The FTS5 query that finds the candidates of a LIKE pattern on `column`: every run of three
// or more characters between the wildcards, as a phrase of that column. "" when the pattern
// has no such run (the filter then scans).
std::string MatchQuery(std::string_view column, std::string_view pattern);

// Creates, refreshes or drops the index tables and triggers of `tables` so that they are
// exactly those Columns asks for, filling a new or changed index from its table. Run inside
// the caller's transaction; a database already in order is only read.
Status Ensure(sql::Executor& tx, const std::vector<const Table*>& tables);

}  // namespace avto::engine::trigram
