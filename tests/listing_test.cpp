// The listing: exact statements for each kind of filter, the server restriction, joins and
// order (checked as text without a database), and listings of a real database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ddb_fixture.h"
#include "engine/listing_sql.h"
#include "engine/trigram.h"

namespace avto::test {
namespace {

using engine::FilterInfo;
using engine::TableQuery;

// Parameters as texts; integers are marked so that a value bound as text is told apart.
std::vector<std::string> Texts(const engine::sql::Args& args) {
  std::vector<std::string> out;
  for (const auto& v : args) {
    // Strings go in as they are; anything else gets an "int:" prefix. That way the branch
    // restriction bound as the number 3 shows as "int:3" and can't be mistaken for the text "3".
    if (std::holds_alternative<std::string>(v)) {
      out.push_back(std::get<std::string>(v));
    } else {
      out.push_back("int:" + engine::sql::AsText(v));
    }
  }
  return out;
}

// As the cases below show, type picks the comparison: 1 equal, 2 less, 3 greater, 4 empty or zero,
// 5 begins with, 6 contains, 7 bit set, 8 true or non-empty; 0 and 9 take no effect. no negates
// it. prev "1" joins the filter to the one before with OR, while "0" or empty joins with AND. raw
// is an operand used in place of value.
FilterInfo F(std::string column, int type, std::string value = "", bool no = false,
             std::string prev = "", std::string raw = "") {
  FilterInfo f;
  f.column = std::move(column);
  f.type = type;
  f.value = std::move(value);
  f.notFlag = no;
  f.prev = std::move(prev);
  f.raw = std::move(raw);
  return f;
}

class ListingSqlTest : public ::testing::Test {
 protected:
  // Each test gets its own base from LoadDdbBase, so nothing carries over between tests.
  void SetUp() override { base_ = LoadDdbBase(); }

  // A failure is recorded, and empty Statements are returned so the test can go on and report
  // more.
  engine::listing::Statements Build(const TableQuery& q) {
    auto st = engine::listing::Build(*base_, q);
    EXPECT_TRUE(st.ok()) << st.error().Text();
    return st.ok() ? std::move(st).value() : engine::listing::Statements{};
  }

  std::unique_ptr<engine::Base> base_;
};

TEST_F(ListingSqlTest, WorkedExampleOfDocumentsOfCompanies) {
  TableQuery q;
  q.table = "doccompanies";
  q.columns = {"id", "company", "date", "files"};
  q.order = "id";
  auto st = Build(q);
  // 30 rows at 25 per page make 2 pages, so page 1 takes LIMIT 0,25.
  auto paging = engine::listing::Paging(30, st.perPage, 1);
  EXPECT_EQ(st.pageSql + engine::listing::Limit(paging),
            "SELECT t.id,IFNULL(j1.name, '') as company1,t.date,(select count(*) from storage as "
            "s where s.tbl='doccompanies' AND s.col='files'\n\tAND s.iditem=t.id) as files FROM "
            "doccompanies as t LEFT JOIN companies as j1 ON j1.id = t.company  ORDER BY t.id LIMIT "
            "0,25");
  // The page itself: the ids of the page from the table alone, then the display columns.
  EXPECT_EQ(
      engine::listing::Page(st, paging),
      "SELECT t.id,IFNULL(j1.name, '') as company1,t.date,(select count(*) from storage as "
      "s where s.tbl='doccompanies' AND s.col='files'\n\tAND s.iditem=t.id) as files FROM "
      "(SELECT t.id FROM doccompanies as t   ORDER BY t.id LIMIT 0,25) as p JOIN doccompanies "
      "as t ON t.id = p.id LEFT JOIN companies as j1 ON j1.id = t.company ORDER BY t.id");
  // One page holds everything: the plain statement.
  EXPECT_EQ(engine::listing::Page(st, engine::listing::Paging(20, st.perPage, 1)), st.pageSql);
  // The count needs none of the display joins.
  EXPECT_EQ(st.countSql, "SELECT COUNT(*) FROM doccompanies as t  ");
  // No filters and no server restriction leave nothing to bind.
  EXPECT_TRUE(st.params.empty());
}

// The number n makes the aliases unique (j1, j2, k2…). A table with no display name, such as tags,
// gives an empty column and join, and the caller then lists the plain column, as t.tag shows
// below.
TEST_F(ListingSqlTest, DisplayNamesOfReferencedRows) {
  struct Case {
    std::string table, field;
    int n;
    std::string column, join;
  } cases[] = {
      {"companies", "company", 1, "IFNULL(j1.name, '') as company1",
       "LEFT JOIN companies as j1 ON j1.id = t.company"},
      // A linked link field shows the name of the row it refers to, through a second join.
      {"cars", "car", 2, "IFNULL(j2.regsign || ' / ' || k2.name, '') as car2",
       "LEFT JOIN cars as j2 ON j2.id = t.car LEFT JOIN models as k2 ON k2.id = j2.model"},
      {"tags", "tag", 3, "", ""},
  };
  for (const auto& c : cases) {
    auto sel = engine::listing::SelectOf(*base_, c.table, c.field, c.n);
    ASSERT_TRUE(sel.ok()) << c.table;
    EXPECT_EQ(sel->column, c.column) << c.table;
    EXPECT_EQ(sel->join, c.join) << c.table;
  }
  auto unknown = engine::listing::SelectOf(*base_, "nosuch", "x", 1);
  ASSERT_FALSE(unknown.ok());
  // An unknown table is a keyed error; it renders as "Error in request [nosuch]".
  EXPECT_EQ(test::Texts().Render(unknown.error()), "Ошибка в запросе [nosuch]");
}

TEST_F(ListingSqlTest, ColumnExpressionsAndJoins) {
  TableQuery q;
  q.table = "drivers";
  q.columns = {"fio", "car", "nosuch", "company", "tag", "salary"};
  auto st = Build(q);
  // Joined columns get aliases in listed order, car1 then company2, and the unknown column adds
  // neither a select item nor a join.
  EXPECT_EQ(st.pageSql,
            "SELECT t.fio,IFNULL(j1.regsign || ' / ' || k1.name, '') as car1,IFNULL(j2.name, '') "
            "as company2,t.tag,t.salary FROM drivers as t LEFT JOIN cars as j1 ON j1.id = t.car "
            "LEFT JOIN models as k1 ON k1.id = j1.model\r\nLEFT JOIN companies as j2 ON j2.id = "
            "t.company  ORDER BY t.id");
  // Six columns were asked for, and the unknown one is skipped, leaving five cells.
  ASSERT_EQ(st.cells.size(), 5u);  // the unknown column is skipped

  q.table = "cars";
  q.columns = {"note", "model", "maker", "files"};
  st = Build(q);
  // The note is cut to 128 characters plus "...". Model and maker are plain columns because their
  // tables live in memory. Files is a count of stored items.
  EXPECT_EQ(st.pageSql,
            "SELECT iif(length(t.note) > 128, substr(t.note, 1,128) || '...', t.note),t.model,"
            "t.maker,(select count(*) from storage as s where s.tbl='cars' AND s.col='files'\n\t"
            "AND s.iditem=t.id) as files FROM cars as t   ORDER BY t.id");
  ASSERT_EQ(st.cells.size(), 4u);
  EXPECT_FALSE(st.cells[0].memory);
  EXPECT_TRUE(st.cells[1].memory);  // memory tables are resolved after reading, not joined
  EXPECT_TRUE(st.cells[2].memory);

  q.table = "nosuch";
  auto bad = engine::listing::Build(*base_, q);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(test::Texts().Render(bad.error()), "Ошибка в запросе [nosuch]");
}

// Begins-with on regsign adds one index range per letter case, because LIKE ignores case: "A"
// gives [A,B) and [a,b). A digit has one case and so one range. A leading wildcard, or a column
// without ranges such as kind, leaves LIKE alone. A run of three characters without wildcards goes
// through the trigram table instead; in "ab%cd_efg" only efg qualifies. Negated forms never use
// either index.
TEST_F(ListingSqlTest, ConditionOfEachFilterKind) {
  struct Case {
    FilterInfo filter;
    std::string condition;  // "" when the filter takes no effect
    std::vector<std::string> params;
  } cases[] = {
      {F("regsign", 1, "A1"), "t.regsign = ?", {"A1"}},
      {F("regsign", 1, "A1", true), "t.regsign <> ?", {"A1"}},
      {F("weight", 2, "5"), "t.weight < ?", {"5"}},
      {F("weight", 2, "5", true), "t.weight >= ?", {"5"}},
      {F("weight", 3, "5"), "t.weight > ?", {"5"}},
      {F("weight", 3, "5", true), "t.weight <= ?", {"5"}},
      {F("weight", 4), "t.weight = 0", {}},
      {F("weight", 4, "", true), "t.weight <> 0", {}},
      {F("owner", 4), "t.owner = 0", {}},
      {F("opts", 4), "t.opts = 0", {}},
      {F("files", 4),
       "(select count(*) from storage as s WHERE s.tbl=? AND s.col=? AND s.iditem=t.id) == 0",
       {"cars", "files"}},
      {F("files", 4, "", true),
       "(select count(*) from storage as s WHERE s.tbl=? AND s.col=? AND s.iditem=t.id) > 0",
       {"cars", "files"}},
      {F("regsign", 4), "t.regsign = ''", {}},
      {F("regsign", 4, "", true), "t.regsign <> ''", {}},
      {F("active", 4), "t.active = ''", {}},
      // Shorter "begins with" texts: one range of the column's index per spelling.
      {F("regsign", 5, "A"),
       "t.regsign LIKE( ? ) AND ((t.regsign >= ? AND t.regsign < ?) OR (t.regsign >= ? AND "
       "t.regsign < ?))",
       {"A%", "A", "B", "a", "b"}},
      {F("regsign", 5, "а1"),
       "t.regsign LIKE( ? ) AND ((t.regsign >= ? AND t.regsign < ?) OR (t.regsign >= ? AND "
       "t.regsign < ?))",
       {"а1%", "А1", "А2", "а1", "а2"}},
      {F("regsign", 5, "7%"),
       "t.regsign LIKE( ? ) AND ((t.regsign >= ? AND t.regsign < ?))",
       {"7%%", "7", "8"}},
      {F("regsign", 5, "%7"), "t.regsign LIKE( ? )", {"%7%"}},
      {F("kind", 5, "A"), "t.kind LIKE( ? )", {"A%"}},
      {F("regsign", 5, "A", true), "t.regsign NOT LIKE( ? )", {"A%"}},
      {F("regsign", 6, "B"), "t.regsign LIKE( ? )", {"%B%"}},
      {F("regsign", 6, "B", true), "t.regsign NOT LIKE( ? )", {"%B%"}},
      // Three characters or more in a row: the trigram index gives the candidates.
      {F("regsign", 6, "А12"),
       "t.regsign LIKE( ? ) AND t.id IN (SELECT rowid FROM cars_trgm WHERE cars_trgm MATCH ?)",
       {"%А12%", "regsign : \"А12\""}},
      {F("regsign", 5, "ab%cd_efg"),
       "t.regsign LIKE( ? ) AND t.id IN (SELECT rowid FROM cars_trgm WHERE cars_trgm MATCH ?)",
       {"ab%cd_efg%", "regsign : \"efg\""}},
      {F("regsign", 6, "А12", true), "t.regsign NOT LIKE( ? )", {"%А12%"}},
      {F("regsign", 6, "a%b"), "t.regsign LIKE( ? )", {"%a%b%"}},
      {F("files", 6, "scan"),
       "(select count(*) from storage as s WHERE s.tbl=? AND s.col=? AND s.iditem=t.id AND "
       "s.name LIKE( ? )) > 0",
       {"cars", "files", "%scan%"}},
      {F("files", 6, "scan", true),
       "(select count(*) from storage as s WHERE s.tbl=? AND s.col=? AND s.iditem=t.id AND "
       "s.name LIKE( ? )) == 0",
       {"cars", "files", "%scan%"}},
      {F("opts", 7, "2"), "t.opts & ?", {"2"}},
      {F("opts", 7, "2", true), "NOT (t.opts & ?)", {"2"}},
      {F("active", 8), "t.active = 1", {}},
      {F("active", 8, "", true), "t.active = 0", {}},
      {F("kind", 8), "t.kind <> ''", {}},
      {F("kind", 8, "", true), "t.kind = ''", {}},
      // Dates typed as day.month.year compare in stored form; other texts as typed.
      {F("regdate", 1, "31.01.2024"), "t.regdate = ?", {"20240131"}},
      {F("regdate", 1, "20240131"), "t.regdate = ?", {"20240131"}},
      {F("regdate", 1, "31.02.2024"), "t.regdate = ?", {"31.02.2024"}},
      {F("regdate", 1, "x", false, "", "20240101"), "t.regdate = ?", {"20240101"}},
      // A raw operand alone is enough for the filter to take effect.
      {F("kind", 1, "", false, "", "bus"), "t.kind = ?", {"bus"}},
      // Filters that take no effect.
      {F("regsign", 1, ""), "", {}},
      {F("regsign", 6, ""), "", {}},
      {F("nosuch", 1, "x"), "", {}},
      {F("regsign", 0, "x"), "", {}},
      {F("regsign", 9, "x"), "", {}},
  };
  // Each filter is tried alone on cars. A filter with no effect must leave out WHERE entirely, in
  // both the count and the page statement.
  for (const auto& c : cases) {
    TableQuery q;
    q.table = "cars";
    q.columns = {"id"};
    q.filters = {c.filter};
    auto st = Build(q);
    const std::string where = c.condition.empty() ? "" : " WHERE (" + c.condition + ")";
    EXPECT_EQ(st.countSql, "SELECT COUNT(*) FROM cars as t  " + where)
        << c.filter.column << " " << c.filter.type << " not=" << c.filter.notFlag;
    EXPECT_EQ(st.pageSql, "SELECT t.id FROM cars as t  " + where + " ORDER BY t.id");
    EXPECT_EQ(Texts(st.params), c.params) << c.filter.column << " " << c.filter.type;
  }
}

TEST_F(ListingSqlTest, ConditionsJoinAndCarryTheServerRestriction) {
  // The server restriction binds a number, so its parameter shows as "int:3".
  engine::GlobalFilter branch{"t.branch", int64_t{3}};
  struct Case {
    std::string name;
    std::vector<FilterInfo> filters;
    bool global;
    std::string where;
    std::vector<std::string> params;
  } cases[] = {
      {"or joins: restriction on every condition",
       {F("name", 6, "an"), F("phone", 6, "12", false, "1")},
       true,
       " WHERE (t.name LIKE( ? ) AND t.branch = ?) OR (t.phone LIKE( ? ) AND t.branch = ?)",
       {"%an%", "int:3", "%12%", "int:3"}},
      {"and joins: restriction on the first condition only",
       {F("name", 6, "an"), F("phone", 6, "12", false, "0")},
       true,
       " WHERE (t.name LIKE( ? ) AND t.branch = ?) AND (t.phone LIKE( ? ))",
       {"%an%", "int:3", "%12%"}},
      {"first effective condition carries it",
       {F("name", 1, ""), F("phone", 6, "12")},
       true,
       " WHERE (t.phone LIKE( ? ) AND t.branch = ?)",
       {"%12%", "int:3"}},
      {"one or among three",
       {F("name", 6, "a"), F("phone", 1, "5"), F("name", 5, "b", false, "1")},
       true,
       " WHERE (t.name LIKE( ? ) AND t.branch = ?) AND (t.phone = ? AND t.branch = ?) OR "
       "(t.name LIKE( ? ) AND t.branch = ?)",
       {"%a%", "int:3", "5", "int:3", "b%", "int:3"}},
      {"no effective filter: the restriction alone",
       {F("name", 1, ""), F("phone", 5, "")},
       true,
       " WHERE t.branch = ?",
       {"int:3"}},
      {"no filters, no restriction", {}, false, "", {}},
      {"or without restriction",
       {F("name", 1, "x"), F("name", 1, "y", false, "1")},
       false,
       " WHERE (t.name = ?) OR (t.name = ?)",
       {"x", "y"}},
  };
  // The rule the cases follow: with AND joins the restriction rides on the first effective
  // condition only. Once any OR join appears, every condition carries it. AND binds tighter than
  // OR, so each OR branch stays restricted; in the three-filter case, each of the three groups
  // holds t.branch = ?.
  for (const auto& c : cases) {
    TableQuery q;
    q.table = "companies";
    q.columns = {"id"};
    q.filters = c.filters;
    if (c.global) q.global = {branch};
    auto st = Build(q);
    EXPECT_EQ(st.countSql, "SELECT COUNT(*) FROM companies as t  " + c.where) << c.name;
    EXPECT_EQ(Texts(st.params), c.params) << c.name;
  }
}

TEST_F(ListingSqlTest, ReportsFiltersOnFilterFieldsOrAll) {
  TableQuery q;
  q.table = "cars";
  q.columns = {"id"};
  q.filters = {F("regdate", 1, "31.01.2024"), F("kind", 1, "bus"), F("regsign", 1, "")};
  auto st = Build(q);
  // Only filters that took effect and whose field is flagged filter are reported, and each keeps
  // the typed value next to its stored-form raw.
  ASSERT_EQ(st.shown.size(), 1u);  // kind has no `filter` flag; the empty one took no effect
  EXPECT_EQ(st.shown[0].column, "regdate");
  EXPECT_EQ(st.shown[0].value, "31.01.2024");
  EXPECT_EQ(st.shown[0].raw, "20240131");

  // allFilters also reports filters on fields without the flag, such as kind.
  q.allFilters = true;
  st = Build(q);
  ASSERT_EQ(st.shown.size(), 2u);
  EXPECT_EQ(st.shown[1].column, "kind");
}

// Only "field" or "field DESC", with one space and capital DESC, is taken. Anything else falls
// back to t.id, whether lowercase desc, a double space, extra terms, SQL text or an unknown field.
// The id follows as the last key in the same direction, so rows with equal values keep a fixed
// order.
TEST_F(ListingSqlTest, OrderIsAFieldNameOptionallyDescending) {
  struct Case {
    std::string order;
    std::vector<std::string> columns;
    std::string expected;
  } cases[] = {
      {"", {"regsign", "files"}, "t.id"},
      {"id DESC", {"regsign", "files"}, "t.id DESC"},
      {"regsign", {"regsign", "files"}, "t.regsign, t.id"},
      {"regsign DESC", {"regsign", "files"}, "t.regsign DESC, t.id DESC"},
      {"weight DESC", {"regsign", "files"}, "t.weight DESC, t.id DESC"},  // need not be listed
      {"regsign desc", {"regsign", "files"}, "t.id"},
      {"regsign  DESC", {"regsign", "files"}, "t.id"},
      {"regsign DESC, 1", {"regsign", "files"}, "t.id"},
      {"regsign; DROP TABLE cars", {"regsign", "files"}, "t.id"},
      {"nosuch", {"regsign", "files"}, "t.id"},
      {"files", {"regsign", "files"}, "files, t.id"},
      {"files DESC", {"regsign", "files"}, "files DESC, t.id DESC"},
      // The count's alias exists only when the file column is listed.
      {"files", {"regsign"}, "t.id"},
  };
  // Only the tail of the page statement is checked, since the rest varies with the columns.
  for (const auto& c : cases) {
    TableQuery q;
    q.table = "cars";
    q.columns = c.columns;
    q.order = c.order;
    auto st = Build(q);
    const std::string tail = " ORDER BY " + c.expected;
    ASSERT_GE(st.pageSql.size(), tail.size());
    EXPECT_EQ(st.pageSql.substr(st.pageSql.size() - tail.size()), tail) << c.order;
  }
}

// pages is count divided by perPage, rounded up; the page is clamped into 1…pages, and is 0 when
// there are no rows. Limit skips (page-1)*perPage rows, and is empty when one page holds
// everything. For example, 51 rows at 25 per page make 3 pages, so asking for page 7 gives page 3
// and LIMIT 50,25.
TEST_F(ListingSqlTest, PagingNumbersAndLimit) {
  struct Case {
    int64_t count;
    int perPage;
    int64_t page;
    int64_t wantPage, wantPages;
    std::string limit;
  } cases[] = {
      {51, 25, 1, 1, 3, " LIMIT 0,25"},
      {51, 25, 3, 3, 3, " LIMIT 50,25"},
      {51, 25, 7, 3, 3, " LIMIT 50,25"},
      {51, 25, 0, 1, 3, " LIMIT 0,25"},
      {50, 25, 2, 2, 2, " LIMIT 25,25"},
      {25, 25, 1, 1, 1, ""},
      {10, 25, 1, 1, 1, ""},
      {0, 25, 1, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = engine::listing::Paging(c.count, c.perPage, c.page);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.page, c.wantPage) << c.count << " page " << c.page;
    EXPECT_EQ(r.pages, c.wantPages) << c.count;
    EXPECT_EQ(engine::listing::Limit(r), c.limit) << c.count << " page " << c.page;
  }
  TableQuery q;
  q.table = "cars";
  // A per-page count of 0 becomes 25.
  EXPECT_EQ(Build(q).perPage, 25);  // 0 rows per page means 25
  q.perPage = 10;
  EXPECT_EQ(Build(q).perPage, 10);
}

TEST(FilterInfoJson, LeavesOutEmptyMembersAndReadsBack) {
  FilterInfo plain = F("name", 6, "an");
  // Members come out sorted by name. Empty or false members are left out, type is written as
  // "compare" and notFlag as "not".
  EXPECT_EQ(nlohmann::json(plain).dump(), R"({"column":"name","compare":6,"value":"an"})");

  FilterInfo full = F("regdate", 1, "31.01.2024", true, "1", "20240131");
  nlohmann::json j = full;
  EXPECT_EQ(j.dump(), R"({"column":"regdate","compare":1,"not":true,"prev":"1","raw":"20240131",)"
                      R"("value":"31.01.2024"})");
  FilterInfo back = j.get<FilterInfo>();
  EXPECT_EQ(back.column, "regdate");
  EXPECT_TRUE(back.notFlag);
  EXPECT_EQ(back.type, 1);
  EXPECT_EQ(back.value, "31.01.2024");
  EXPECT_EQ(back.raw, "20240131");
  EXPECT_EQ(back.prev, "1");

  // What a client may send: a numeric prev, missing members.
  FilterInfo sent =
      nlohmann::json::parse(R"({"column":"phone","compare":4,"prev":1})").get<FilterInfo>();
  EXPECT_EQ(sent.column, "phone");
  EXPECT_FALSE(sent.notFlag);
  EXPECT_EQ(sent.type, 4);
  EXPECT_EQ(sent.value, "");
  EXPECT_EQ(sent.prev, "1");
}

// ---- listings of a real database ----

// Sets the local time zone for one test (POSIX form, no zone files needed).
class ScopedTz {
 public:
  // The old value is saved before it is replaced, and tzset makes the C library reread TZ.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    // A TZ that was unset before is unset again rather than left empty.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

class ListingTest : public DdbFixture {
 protected:
  // Exec returns the new row's id, which becomes the owner. The notes of 200 and exactly 128
  // characters test both sides of the cut. The third car has a model with no memory row, an empty
  // date and an unreadable moment. AddStored assumes the three cars got ids 1, 2 and 3, giving
  // them one, two and no files.
  void AddCars() {
    const int64_t acme = Exec("INSERT INTO companies (name, branch) VALUES ('Acme', 1)");
    // Three cars with one kind of value per column that the filters and formats check.
    Exec(
        "INSERT INTO cars (regsign, model, owner, maker, price, regdate, checked, note, active, "
        "opts, weight, kind) VALUES ('A100', 1, ?, 0, 123450, '20240131', 1700000000, ?, 1, 3, 5, "
        "'truck')",
        {acme, std::string(200, 'x')});
    Exec(
        "INSERT INTO cars (regsign, model, owner, maker, price, regdate, checked, note, active, "
        "opts, weight, kind) VALUES ('B200', 2, 0, 0, 0, '20230615', 0, ?, 0, 4, 10, '')",
        {std::string(128, 'y')});
    Exec(
        "INSERT INTO cars (regsign, model, price, regdate, checked, note, active, opts, weight, "
        "kind) VALUES ('AB300', 99, -5, '', 'soon', '', 0, 0, 0, 'bus')");
    AddStored("cars", "files", 1, "scan1.pdf");
    AddStored("cars", "files", 2, "photo.jpg");
    AddStored("cars", "files", 2, "other.pdf");
  }

  // at() rejects a row shorter than i + 1 cells.
  std::vector<std::string> Column(const engine::TableRows& t, size_t i) {
    std::vector<std::string> out;
    for (const auto& row : t.rows) out.push_back(row.at(i));
    return out;
  }

  // Like Build above, a failure is recorded and an empty result returned so the test goes on.
  engine::TableRows List(TableQuery q) {
    auto r = db_->Table(q);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? std::move(r).value() : engine::TableRows{};
  }
};

// Rows come back in id order. "weight < 10" finds A100 (5) and AB300 (0). "pdf" negated leaves
// only AB300, since both other cars have a pdf file. A date typed day.month.year is compared in
// stored form, so "later than" works across years and leaves out the empty date.
TEST_F(ListingTest, EachFilterKindFindsItsRows) {
  AddCars();
  using V = std::vector<std::string>;
  struct Case {
    std::vector<FilterInfo> filters;
    V found;
  } cases[] = {
      {{F("regsign", 1, "B200")}, V{"B200"}},
      {{F("regsign", 1, "B200", true)}, V{"A100", "AB300"}},
      {{F("weight", 2, "10")}, V{"A100", "AB300"}},
      {{F("weight", 2, "10", true)}, V{"B200"}},
      {{F("weight", 3, "4")}, V{"A100", "B200"}},
      {{F("weight", 3, "4", true)}, V{"AB300"}},
      {{F("weight", 4)}, V{"AB300"}},
      {{F("weight", 4, "", true)}, V{"A100", "B200"}},
      {{F("kind", 4)}, V{"B200"}},
      {{F("kind", 4, "", true)}, V{"A100", "AB300"}},
      {{F("files", 4)}, V{"AB300"}},
      {{F("files", 4, "", true)}, V{"A100", "B200"}},
      {{F("regsign", 5, "A")}, V{"A100", "AB300"}},
      {{F("regsign", 5, "A", true)}, V{"B200"}},
      {{F("regsign", 6, "B")}, V{"B200", "AB300"}},
      {{F("regsign", 6, "B", true)}, V{"A100"}},
      {{F("files", 6, "scan")}, V{"A100"}},
      // Rows none of whose files has such a name, rows without files included.
      {{F("files", 6, "scan", true)}, V{"B200", "AB300"}},
      {{F("files", 6, "pdf", true)}, V{"AB300"}},
      {{F("opts", 7, "2")}, V{"A100"}},
      {{F("opts", 7, "2", true)}, V{"B200", "AB300"}},
      {{F("active", 8)}, V{"A100"}},
      {{F("active", 8, "", true)}, V{"B200", "AB300"}},
      {{F("kind", 8)}, V{"A100", "AB300"}},
      {{F("kind", 8, "", true)}, V{"B200"}},
      {{F("regdate", 1, "31.01.2024")}, V{"A100"}},
      {{F("regdate", 3, "01.01.2024")}, V{"A100"}},
      {{F("regsign", 1, "A100"), F("regsign", 1, "B200", false, "1")}, V{"A100", "B200"}},
      {{F("regsign", 5, "A"), F("weight", 3, "1")}, V{"A100"}},
      {{F("regsign", 1, "")}, V{"A100", "B200", "AB300"}},
  };
  for (const auto& c : cases) {
    TableQuery q;
    q.table = "cars";
    q.columns = {"regsign"};
    q.filters = c.filters;
    auto t = List(q);
    EXPECT_EQ(Column(t, 0), c.found)
        << c.filters[0].column << " " << c.filters[0].type << " not=" << c.filters[0].notFlag;
    // All rows fit on one page, so the count equals the number found.
    EXPECT_EQ(t.result.count, static_cast<int64_t>(c.found.size()));
  }
}

TEST_F(ListingTest, DateFilterComesBackInStoredForm) {
  AddCars();
  TableQuery q;
  q.table = "cars";
  q.columns = {"regsign"};
  q.filters = {F("regdate", 1, "15.06.2023")};
  auto t = List(q);
  EXPECT_EQ(Column(t, 0), std::vector<std::string>{"B200"});
  ASSERT_EQ(t.result.filter.size(), 1u);
  EXPECT_EQ(t.result.filter[0].raw, "20230615");
  EXPECT_EQ(t.result.filter[0].value, "15.06.2023");
}

// MSK-3 is POSIX notation for three hours ahead of UTC, which fixes how the stored moment is
// shown.
TEST_F(ListingTest, CellsAreFormattedForDisplay) {
  AddCars();
  ScopedTz tz("MSK-3");
  TableQuery q;
  q.table = "cars";
  q.columns = {"regsign", "model",   "maker", "owner", "price",
               "regdate", "checked", "note",  "files"};
  auto t = List(q);
  ASSERT_EQ(t.rows.size(), 3u);
  using V = std::vector<std::string>;
  // The price is kept in hundredths: 123450 shows as "1 234.50" and -5 as "-0.05". Model and owner
  // show their names, and files shows the stored-item count.
  EXPECT_EQ(t.rows[0], (V{"A100", "Volvo", "", "Acme", "1 234.50", "31.01.2024",
                          "15.11.23 01:13:20", std::string(128, 'x') + "...", "1"}));
  EXPECT_EQ(t.rows[1],
            (V{"B200", "MAN", "", "", "0.00", "15.06.2023", "0", std::string(128, 'y'), "2"}));
  // A missing memory row and an empty date list as empty texts; an unreadable moment as it is.
  EXPECT_EQ(t.rows[2], (V{"AB300", "", "", "", "-0.05", "", "soon", "", "0"}));
}

TEST_F(ListingTest, OrderSortsRows) {
  AddCars();
  TableQuery q;
  q.table = "cars";
  q.columns = {"regsign", "files"};
  q.order = "regsign DESC";
  EXPECT_EQ(Column(List(q), 0), (std::vector<std::string>{"B200", "AB300", "A100"}));
  q.order = "files DESC";
  // File counts of 2, 1 and 0 sort B200, A100, AB300.
  EXPECT_EQ(Column(List(q), 0), (std::vector<std::string>{"B200", "A100", "AB300"}));
  // An order with extra terms is refused, leaving the default id order.
  q.order = "regsign DESC LIMIT 1";
  EXPECT_EQ(Column(List(q), 0), (std::vector<std::string>{"A100", "B200", "AB300"}));
}

TEST_F(ListingTest, PagesOfFiftyOneRows) {
  // Even i gets branch 0 and odd i branch 1, giving 25 and 26 companies.
  for (int i = 1; i <= 51; ++i) {
    Exec("INSERT INTO companies (name, branch) VALUES (?, ?)",
         {"c" + std::to_string(i), int64_t{i % 2}});
  }
  struct Case {
    int64_t page;
    int64_t wantPage;
    std::vector<std::string> firstLast;
  } cases[] = {
      {1, 1, {"c1", "c25"}},  {2, 2, {"c26", "c50"}}, {3, 3, {"c51", "c51"}},
      {7, 3, {"c51", "c51"}}, {0, 1, {"c1", "c25"}},
  };
  // Page 7 is clamped to the last page, 3, and page 0 to page 1.
  for (const auto& c : cases) {
    TableQuery q;
    q.table = "companies";
    q.columns = {"name"};
    q.page = c.page;
    auto t = List(q);
    EXPECT_EQ(t.result.count, 51);
    EXPECT_EQ(t.result.pages, 3);
    EXPECT_EQ(t.result.perPage, 25);
    EXPECT_EQ(t.result.page, c.wantPage);
    ASSERT_FALSE(t.rows.empty());
    EXPECT_EQ((std::vector<std::string>{t.rows.front()[0], t.rows.back()[0]}), c.firstLast);
  }

  // The no-count flag returns every matching row in one page.
  TableQuery all;
  all.table = "companies";
  all.columns = {"name"};
  all.perPage = 10;
  all.page = 3;
  all.noCount = true;
  auto t = List(all);
  EXPECT_EQ(t.rows.size(), 51u);
  // The test expects count to hold the per-page number asked for, while the rows hold all 51.
  EXPECT_EQ(t.result.count, 10);
  EXPECT_EQ(t.result.pages, 1);
  EXPECT_EQ(t.result.page, 1);

  // A global restriction: 25 companies of branch 0.
  TableQuery branch;
  branch.table = "companies";
  branch.columns = {"name"};
  branch.global = {engine::GlobalFilter{"t.branch", int64_t{0}}};
  t = List(branch);
  EXPECT_EQ(t.result.count, 25);
  EXPECT_EQ(t.rows.size(), 25u);
  // c1 belongs to branch 1, so the first company of branch 0 is c2.
  EXPECT_EQ(t.rows.front()[0], "c2");
  // Together with a filter.
  branch.filters = {F("name", 5, "c1")};
  t = List(branch);
  EXPECT_EQ(t.result.count, 5);  // c10 c12 c14 c16 c18

  // Nothing matches: 0 rows, page 0 of 0.
  TableQuery none;
  none.table = "companies";
  none.columns = {"name"};
  none.filters = {F("name", 1, "nobody")};
  t = List(none);
  EXPECT_TRUE(t.rows.empty());
  EXPECT_EQ(t.result.count, 0);
  EXPECT_EQ(t.result.pages, 0);
  // No rows give page 0 of 0 pages.
  EXPECT_EQ(t.result.page, 0);
}

TEST_F(ListingTest, UnknownTableIsARequestError) {
  TableQuery q;
  q.table = "nosuch";
  auto r = db_->Table(q);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(test::Texts().Render(r.error()), "Ошибка в запросе [nosuch]");
}

// Runs of three or more characters between the wildcards % and _ each become a quoted phrase,
// joined with AND. If no run is long enough, the result is empty.
TEST(TrigramTest, MatchQueryTakesRunsOfThreeCharacters) {
  struct Case {
    std::string pattern, want;
  } cases[] = {
      {"%камаз%", "name : \"камаз\""},
      {"%ка%", ""},
      {"ab", ""},
      {"%abc%de%fgh%", "name : \"abc\" AND name : \"fgh\""},
      {"%a_bcd%", "name : \"bcd\""},
      {"%Ёж1%", "name : \"Ёж1\""},        // three letters of two bytes each count as three
      {"%a\"bc%", "name : \"a\"\"bc\""},  // a quote stays inside the phrase
      {"%", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine::trigram::MatchQuery("name", c.pattern), c.want) << c.pattern;
  }
}

// The index follows every kind of write in the writing statement itself, and a filter through
// it (or, for short "begins with" texts, through ranges of the column's own index) finds
// exactly the rows a plain LIKE finds, in any letter case.
TEST_F(ListingTest, ContainsThroughTheTrigramIndexFindsWhatLikeFinds) {
  // The signs mix Cyrillic and Latin letters in both cases, wildcard characters, an empty value
  // and Ё beside е, so case folding and escaping are both exercised.
  const char* signs[] = {"А123ВС77", "а124вс77", "В777ОР99", "КамАЗ-1", "камаз-2", "Х001ХХ",
                         "ab%cd",    "AB_CD",    "",         "Ё123",    "е123"};
  for (const char* sign : signs) {
    Exec("INSERT INTO cars (regsign, weight) VALUES (?, 1)", {std::string(sign)});
  }
  // Both begins-with and contains are compared with a plain LIKE count on the same pattern. Then
  // FTS5's integrity-check command must succeed, and the index must hold one row per car.
  auto check = [&](const std::string& when) {
    for (const char* text :
         {"а12", "А12", "123", "КАМАЗ", "камаз-", "77", "x",  "ВС7", "b%c", "b_c", "ё12", "nothing",
          "Х00", "а",   "в7",  "Ё",     "е1",     "к",  "AB", "a_",  "_b",  "%",   "1"}) {
      for (int kind : {5, 6}) {
        TableQuery q;
        q.table = "cars";
        q.columns = {"regsign"};
        q.filters = {F("regsign", kind, text)};
        q.perPage = 100;
        auto t = List(q);
        const std::string pattern =
            kind == 5 ? std::string(text) + "%" : "%" + std::string(text) + "%";
        auto want =
            db_->Sql().QueryRow("SELECT count(*) FROM cars WHERE regsign LIKE ?", {pattern});
        ASSERT_TRUE(want.ok());
        EXPECT_EQ(static_cast<int64_t>(t.rows.size()), engine::sql::AsInt((*want)[0]))
            << when << ": " << kind << " " << text;
        EXPECT_EQ(t.result.count, engine::sql::AsInt((*want)[0])) << when << ": " << text;
      }
    }
    auto ok = db_->Sql().Exec("INSERT INTO cars_trgm(cars_trgm) VALUES('integrity-check')");
    EXPECT_TRUE(ok.ok()) << when << ": " << (ok.ok() ? "" : ok.error().Text());
    EXPECT_EQ(One("SELECT count(*) FROM cars_trgm"), One("SELECT count(*) FROM cars")) << when;
  };
  check("inserted");
  Exec("UPDATE cars SET regsign = 'Т555ТТ' WHERE regsign = 'В777ОР99'");
  check("updated");
  // A write that leaves regsign untouched must leave the index consistent too.
  Exec("UPDATE cars SET weight = 7");  // a column the index does not hold
  check("other column");
  // REPLACE deletes and inserts in one statement, and the index must follow both.
  Exec("REPLACE INTO cars (id, regsign) VALUES (1, 'М123КК')");
  check("replaced");
  Exec("UPDATE cars SET id = 100 WHERE id = 2");
  check("renumbered");
  Exec("DELETE FROM cars WHERE regsign LIKE 'кам%'");
  check("deleted");
  {
    auto tx = db_->Sql().Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO cars (regsign) VALUES ('Р123РР')").ok());
    // rolled back with the transaction
  }
  check("rolled back");
}

// A page read through its deferred statement (the ids first, then the display columns) holds
// the same rows in the same order as the plain statement with a LIMIT, for every order,
// direction and kind of filter, on rows with many equal values.
TEST_F(ListingTest, PagesOfTheDeferredStatementMatchThePlainOne) {
  // 120 cars with few distinct values per column make long runs of equal keys, where ties decide
  // page boundaries.
  const int64_t acme = Exec("INSERT INTO companies (name, branch) VALUES ('Acme', 1)");
  const int64_t zeta = Exec("INSERT INTO companies (name, branch) VALUES ('Zeta', 2)");
  for (int i = 0; i < 120; ++i) {
    Exec(
        "INSERT INTO cars (regsign, model, owner, price, regdate, note, active, opts, weight, "
        "kind) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {fmt::format("{}{}", i % 3 ? "A" : "B", i % 17), int64_t{i % 4},
         i % 5 ? acme : (i % 2 ? zeta : int64_t{0}), int64_t{(i % 6) * 100},
         fmt::format("2024{:02}{:02}", 1 + i % 12, 1 + i % 28), std::string(i % 3, 'n'),
         int64_t{i % 2}, int64_t{i % 8}, int64_t{i % 5}, i % 4 ? "truck" : ""});
  }
  // Every third id up to 40 gets a file, so the file count orders and filters have ties as well.
  for (int64_t id = 1; id <= 40; id += 3)
    AddStored("cars", "files", id, fmt::format("f{}.pdf", id));

  const std::vector<std::string> orders = {
      "",           "regsign", "regsign DESC", "weight",  "weight DESC", "owner",
      "owner DESC", "files",   "files DESC",   "id DESC", "regdate"};
  const std::vector<std::vector<FilterInfo>> filters = {
      {},
      {F("regsign", 6, "1")},
      {F("regsign", 5, "A")},
      {F("weight", 3, "2")},
      {F("kind", 4)},
      {F("opts", 7, "2")},
      {F("files", 6, "pdf")},
      {F("weight", 1, "1"), F("weight", 1, "3", false, "1")},
  };
  // Every order is paired with every filter set. Seven rows per page give many page boundaries.
  for (const auto& order : orders) {
    for (const auto& filter : filters) {
      TableQuery q;
      q.table = "cars";
      q.columns = {"id", "regsign", "owner", "weight", "files"};
      q.order = order;
      q.filters = filter;
      q.perPage = 7;
      auto st = engine::listing::Build(*base_, q);
      ASSERT_TRUE(st.ok());
      auto count = db_->Sql().QueryRow(st->countSql, st->params);
      ASSERT_TRUE(count.ok());
      const int64_t n = engine::sql::AsInt((*count)[0]);
      // Page 1 is asked for only to learn the number of pages.
      const auto paging = engine::listing::Paging(n, st->perPage, 1);
      std::set<std::string> seen;
      for (int64_t page = 1; page <= paging.pages; ++page) {
        const auto r = engine::listing::Paging(n, st->perPage, page);
        auto plain = db_->Sql().Query(st->pageSql + engine::listing::Limit(r), st->params);
        auto deferred = db_->Sql().Query(engine::listing::Page(*st, r), st->params);
        ASSERT_TRUE(plain.ok() && deferred.ok()) << order;
        ASSERT_EQ(plain->rows.size(), deferred->rows.size()) << order << " page " << page;
        for (size_t i = 0; i < plain->rows.size(); ++i) {
          for (size_t c = 0; c < plain->rows[i].size(); ++c) {
            EXPECT_EQ(engine::sql::AsText(plain->rows[i][c]),
                      engine::sql::AsText(deferred->rows[i][c]))
                << order << " page " << page << " row " << i;
          }
          // With the id as the last key no row shows on two pages.
          EXPECT_TRUE(seen.insert(engine::sql::AsText(plain->rows[i][0])).second) << order;
        }
      }
      // Each id is seen once and the total equals the count, so the pages together cover every
      // matching row exactly once.
      EXPECT_EQ(static_cast<int64_t>(seen.size()), n) << order;
    }
  }
}

}  // namespace
}  // namespace avto::test
