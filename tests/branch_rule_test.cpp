// The branch rule and the hidden fields in the single-workspace server (run mode 1): a user
// bound to a branch sees the rows of his branch alone in the generic listing under filters
// joined by OR, in the over-branch listing, in the deadline and maintenance lists and in the
// spreadsheet of a listing; a hidden field (the users' password hash) is never listed,
// filtered or ordered by, whatever the listing is asked.
#include <gtest/gtest.h>
#include <zip.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fleet_clock.h"
#include "gui/gui.h"
#include "http/context.h"
#include "pool/user.h"
#include "service_server.h"
#include "services/states.h"

namespace avto {
namespace {

using nlohmann::json;
using test::Day;
using test::kNow;
using Ids = std::set<std::string>;

// A filter of a listing as the client sends it; `orPrev` joins it to the one before with OR.
json F(const char* column, int compare, const char* value, bool orPrev = false, bool no = false) {
  json f = {{"column", column}, {"compare", compare}, {"value", value}};
  if (orPrev) f["prev"] = "1";
  if (no) f["not"] = true;
  return f;
}
constexpr int kEq = 1, kGreat = 3, kBeginAt = 5, kContains = 6;

// The ids of the rows of a listing answer.
Ids RowIds(const json& answer) {
  Ids ids;
  if (!answer.contains("values")) return ids;
  for (const auto& row : answer["values"]) ids.insert(row[0].get<std::string>());
  return ids;
}

using test::SheetXml;

// Workspace 0 with its administrator (user 1, no branch), a clerk (user 2) bound to branch 3
// who may read every group, and a user of branch 5 (user 3). Each kind of row is there three
// times: in branch 3 (ids 3x), in branch 5 (5x) and in none (7x); every deadline and plan is
// due, so that only the branch decides what the clerk sees.
class BranchRule : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.App().HttpContext().now = [] { return kNow; };
    admin_ = s_.SignIn(0, "adm", "secret1");
    Exec("INSERT INTO branches (id, name) VALUES (3, 'Север'), (5, 'Юг')");
    Exec("INSERT INTO models (id, name) VALUES (1, 'ПАЗ')");
    Exec(
        "INSERT INTO reglament (id, name, period, odometer, relmeter) VALUES (1, 'ТО-1', 6, "
        "10000, 0)");
    Exec(
        "INSERT INTO cars (id, regsign, vin, year, model, branch, odometer, regend) VALUES "
        "(30, 'С030', 'north', 2020, 1, 3, '1000', '" +
        Day(1) + "'), (50, 'Ю050', 'south', 2020, 1, 5, '1000', '" + Day(1) +
        "'), (70, 'Н070', 'none', 2020, 1, 0, '1000', '" + Day(1) + "')");
    Exec("INSERT INTO workers (id, fio, branch, licenseend) VALUES (31, 'Северов', 3, '" + Day(2) +
         "'), (51, 'Южин', 5, '" + Day(2) + "'), (71, 'Ничейный', 0, '" + Day(2) + "')");
    Exec(
        "INSERT INTO insurance (id, car, insuretype, number, start, \"end\") VALUES (32, 30, 1, "
        "'P', '20240101', '" +
        Day(3) + "'), (52, 50, 1, 'P', '20240101', '" + Day(3) +
        "'), (72, 70, 1, 'P', '20240101', '" + Day(3) + "')");
    Exec(
        "INSERT INTO techinsp (id, car, techinsptype, number, start, \"end\") VALUES (33, 30, 1, "
        "'T', '20240101', '" +
        Day(4) + "'), (53, 50, 1, 'T', '20240101', '" + Day(4) +
        "'), (73, 70, 1, 'T', '20240101', '" + Day(4) + "')");
    Exec("INSERT INTO planto (id, car, reglament, start, odometer) VALUES (301, 30, 1, '" + Day(1) +
         "', 1500), (501, 50, 1, '" + Day(1) + "', 1500), (701, 70, 1, '" + Day(1) + "', 1500)");
    // Assignments belong to the branch of their driver, whatever the vehicle.
    Exec(
        "INSERT INTO drivers (id, driver, car, start) VALUES (34, 31, 50, '20240101'), "
        "(54, 51, 30, '20240101'), (74, 71, 30, '20240101')");
    s_.AddUser(0, 2, "clerk", "secret2", "1111", 3);
    s_.AddUser(0, 3, "south", "secret3", "1111", 5);
    clerk_ = s_.SignIn(0, "clerk", "secret2");
  }
  void Exec(const std::string& sql) { s_.Exec(0, sql); }
  json Admin(const std::string& path, const json& body) { return s_.Post(path, body, admin_); }
  json Clerk(const std::string& path, const json& body) { return s_.Post(path, body, clerk_); }
  std::string Sheet(const std::string& path, const std::string& cookie) {
    auto r = s_.Get(path, cookie);
    if (!r) return "<no answer>";
    EXPECT_EQ(r->body.substr(0, 2), "PK") << path << ": " << r->body;
    return SheetXml(r->body);
  }

  test::ServiceServer s_{"", {}, 1};
  std::string admin_, clerk_;
};

TEST_F(BranchRule, ListingsUnderFiltersJoinedByOr) {
  struct Case {
    const char* path;
    const char* table;
    json filters;
    Ids all;    // what the administrator, bound to no branch, gets
    Ids clerk;  // what the clerk of branch 3 gets
  } cases[] = {
      // The generic listing of a table with a branch of its own.
      {"/api/dbtable",
       "cars",
       {F("vin", kEq, "south"), F("vin", kEq, "north", true)},
       {"30", "50"},
       {"30"}},
      {"/api/dbtable",
       "cars",
       {F("vin", kEq, "south"), F("year", kGreat, "2000", true)},
       {"30", "50", "70"},
       {"30"}},
      {"/api/dbtable",
       "cars",
       {F("vin", kEq, "north", false, true), F("vin", kEq, "none", true)},
       {"50", "70"},
       {}},
      // Through the index of the plates (a range and its alternatives) and a LIKE.
      {"/api/dbtable",
       "cars",
       {F("regsign", kBeginAt, "Ю"), F("regsign", kContains, "07", true)},
       {"50", "70"},
       {}},
      {"/api/dbtable",
       "cars",
       {F("vin", kEq, "south"), F("year", kGreat, "2000"), F("vin", kEq, "north", true)},
       {"30", "50"},
       {"30"}},
      // OR on the first filter, with nothing before it.
      {"/api/dbtable", "cars", {F("vin", kEq, "south", true)}, {"50"}, {}},
      {"/api/dbtable", "cars", {{{"column", "clearfilter"}}}, {"30", "50", "70"}, {"30"}},
      {"/api/dbtable",
       "users",
       {F("login", kEq, "adm"), F("login", kEq, "south", true)},
       {"1", "3"},
       {}},
      {"/api/dbtable",
       "users",
       {F("login", kEq, "clerk"), F("login", kEq, "adm", true), F("login", kEq, "south", true)},
       {"1", "2", "3"},
       {"2"}},
      {"/api/dbtable",
       "workers",
       {F("fio", kBeginAt, "Ю"), F("fio", kBeginAt, "С", true), F("fio", kContains, "ей", true)},
       {"31", "51", "71"},
       {"31"}},
      // The over-branch listing: rows of the branch of the vehicle or worker they belong to.
      {"/avto/overbranch",
       "planto",
       {F("car", kEq, "50"), F("car", kEq, "30", true)},
       {"301", "501"},
       {"301"}},
      {"/avto/overbranch",
       "planto",
       {F("car", kEq, "50"), F("reglament", kEq, "1", true)},
       {"301", "501", "701"},
       {"301"}},
      {"/avto/overbranch", "planto", {F("car", kEq, "50")}, {"501"}, {}},
      {"/avto/overbranch",
       "insurance",
       {F("number", kEq, "P"), F("car", kEq, "50", true)},
       {"32", "52", "72"},
       {"32"}},
      {"/avto/overbranch",
       "drivers",
       {F("car", kEq, "30"), F("car", kEq, "50", true)},
       {"34", "54", "74"},
       {"34"}},
      {"/avto/overbranch",
       "workers",
       {F("fio", kBeginAt, "Ю"), F("fio", kBeginAt, "С", true)},
       {"31", "51"},
       {"31"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.table + " " + c.filters.dump());
    const json body = {{"table", c.table}, {"filter", c.filters}};
    const json all = Admin(c.path, body);
    EXPECT_EQ(RowIds(all), c.all) << all.dump();
    const json clerk = Clerk(c.path, body);
    EXPECT_FALSE(clerk.contains("error")) << clerk.dump();
    EXPECT_EQ(RowIds(clerk), c.clerk) << clerk.dump();
    EXPECT_EQ(clerk.value("count", -1), static_cast<int>(c.clerk.size())) << clerk.dump();
  }
}

// The spreadsheet lists what the listing does, with the filters it stored; asked for the
// branch-wide list ("?branch=1"), what the over-branch listing does.
TEST_F(BranchRule, SpreadsheetOfAFilteredListing) {
  const json cars = {{"table", "cars"},
                     {"filter", {F("vin", kEq, "south"), F("year", kGreat, "2000", true)}}};
  const json plans = {{"table", "planto"},
                      {"filter", {F("car", kEq, "50"), F("reglament", kEq, "1", true)}}};
  for (const std::string& cookie : {clerk_, admin_}) {
    ASSERT_FALSE(s_.Post("/api/dbtable", cars, cookie).contains("error"));
    ASSERT_FALSE(s_.Post("/avto/overbranch", plans, cookie).contains("error"));
  }
  struct Case {
    const char* path;
    std::string cookie;
    std::vector<const char*> shown, left;
  } cases[] = {
      {"/api/dwnlist/cars", clerk_, {"С030"}, {"Ю050", "Н070"}},
      {"/api/dwnlist/cars", admin_, {"С030", "Ю050", "Н070"}, {}},
      // A table with a branch of its own keeps to it.
      {"/api/dwnlist/cars?branch=1", clerk_, {"С030"}, {"Ю050", "Н070"}},
      // Plans by the branch of their vehicles, assignments by that of their drivers.
      {"/api/dwnlist/planto?branch=1", clerk_, {"С030"}, {"Ю050", "Н070"}},
      {"/api/dwnlist/planto?branch=1", admin_, {"С030", "Ю050", "Н070"}, {}},
      {"/api/dwnlist/drivers?branch=1", clerk_, {"Северов"}, {"Южин", "Ничейный"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.cookie == clerk_ ? " clerk" : " admin"));
    const std::string xml = Sheet(c.path, c.cookie);
    for (const char* s : c.shown) EXPECT_NE(xml.find(s), std::string::npos) << s << "\n" << xml;
    for (const char* s : c.left) EXPECT_EQ(xml.find(s), std::string::npos) << s << "\n" << xml;
  }
  // A table whose rows belong to no branch has no branch-wide list.
  auto refused = s_.Get("/api/dwnlist/reglament?branch=1", clerk_);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, test::Texts().Format("erequest", "reglament"));
}

TEST_F(BranchRule, DeadlineAndMaintenanceListsOfTheBranch) {
  // The entries of the deadline list as "type:id".
  auto deadlines = [&](const json& answer) {
    Ids out;
    for (const auto& e : answer["list"]) {
      out.insert(std::to_string(e["type"].get<int>()) + ":" + e["id"].get<std::string>());
    }
    return out;
  };
  const json all = Admin("/avto/controldate", {{"type", 0}});
  EXPECT_EQ(deadlines(all), (Ids{"1:30", "1:50", "1:70", "2:31", "2:51", "2:71", "3:32", "3:52",
                                 "3:72", "4:33", "4:53", "4:73"}))
      << all.dump();
  const json clerk = Clerk("/avto/controldate", {{"type", 0}});
  EXPECT_EQ(deadlines(clerk), (Ids{"1:30", "2:31", "3:32", "4:33"})) << clerk.dump();
  for (int type = 1; type <= 4; ++type) {
    EXPECT_EQ(Clerk("/avto/controldate", {{"type", type}})["list"].size(), 1u) << type;
  }

  // The maintenance list by date, by mileage and by both, for a regulation or all.
  auto plans = [&](const json& answer) {
    Ids out;
    for (const auto& p : answer["list"]) out.insert(p["id"].get<std::string>());
    return out;
  };
  const json filters[] = {
      json::object(),
      {{"date", true}},
      {{"km", true}},
      {{"reglament", 1}, {"km", true}},
      {{"reglament", 1}, {"date", true}},
  };
  for (const json& f : filters) {
    SCOPED_TRACE(f.dump());
    const json everyone = Admin("/avto/controlto", f);
    EXPECT_EQ(plans(everyone), (Ids{"301", "501", "701"})) << everyone.dump();
    const json mine = Clerk("/avto/controlto", f);
    EXPECT_EQ(plans(mine), Ids{"301"}) << mine.dump();
  }
}

// With no column set in force the listing would take every field of the users; the scope
// leaves the hash out of the columns, the filters and the order.
TEST_F(BranchRule, HiddenFieldIsNeverListedFilteredNorOrderedBy) {
  const json noSet = {{"key", "tables/users/grid"}, {"type", "int64"}, {"value", 99}};
  ASSERT_FALSE(Admin("/api/setstate", noSet).contains("error"));
  std::vector<std::string> hashes;
  for (int id = 1; id <= 3; ++id) {
    hashes.push_back(s_.Scalar(0, "SELECT passhash FROM users WHERE id=" + std::to_string(id)));
    ASSERT_GT(hashes.back().size(), 8u);
  }
  const std::string lead(1, hashes[0][0]);  // every hash starts so

  struct Case {
    json body;
    std::vector<std::string> ids;  // in the order listed
    const char* sort;
    bool desc;
  } cases[] = {
      {{{"sort", "passhash"}}, {"1", "2", "3"}, "id", false},
      {{{"sort", "passhash"}, {"sortdesc", "desc"}}, {"3", "2", "1"}, "id", true},
      {{{"filter", {F("passhash", kContains, "nothing-like-it")}}}, {"1", "2", "3"}, "id", false},
      {{{"filter", {F("login", kEq, "adm"), F("passhash", kContains, "nothing-like-it")}}},
       {"1"},
       "id",
       false},
      // Joined by OR, a hash's first character would pick every user.
      {{{"filter", {F("login", kEq, "adm"), F("passhash", kBeginAt, lead.c_str(), true)}}},
       {"1"},
       "id",
       false},
      {{{"filter", {F("passhash", kBeginAt, lead.c_str()), F("login", kEq, "south", true)}}},
       {"3"},
       "id",
       false},
  };
  for (const Case& c : cases) {
    json body = c.body;
    body["table"] = "users";
    if (!body.contains("sort")) body["sort"] = "id";
    if (!body.contains("sortdesc")) body["sortdesc"] = "asc";
    if (!body.contains("filter")) body["filter"] = {{{"column", "clearfilter"}}};
    SCOPED_TRACE(body.dump());
    const json out = Admin("/api/dbtable", body);
    ASSERT_FALSE(out.contains("error")) << out.dump();
    std::vector<std::string> ids;
    for (const auto& row : out["values"]) ids.push_back(row[0].get<std::string>());
    EXPECT_EQ(ids, c.ids) << out.dump();
    EXPECT_EQ(out["sort"], c.sort);
    EXPECT_EQ(out.value("sortdesc", false), c.desc) << out.dump();
    // Columns there are (the listing took every field), but not the hidden ones.
    std::set<std::string> columns;
    for (const auto& col : out["columns"]) columns.insert(col["name"].get<std::string>());
    EXPECT_TRUE(columns.count("email")) << out.dump();
    EXPECT_FALSE(columns.count("passhash")) << out.dump();
    EXPECT_FALSE(columns.count("last")) << out.dump();
    const std::string text = out.dump();
    EXPECT_EQ(text.find("passhash"), std::string::npos) << text;
    for (const std::string& h : hashes) EXPECT_EQ(text.find(h), std::string::npos);
  }

  // A column set that names the hash, as a state file written by hand or by an earlier
  // version may hold: the set is listed without it, and a filter on it is dropped.
  auto admin = s_.App().Pool().Get(0, 1);
  ASSERT_TRUE(admin.ok());
  (*admin)->states->SetGrid("tables/users/grids",
                            gui::Grid{"users", {}, {{1, "С хэшем", {"login", "passhash"}}}});
  (*admin)->states->SetInt64("tables/users/grid", 1);
  const json set =
      Admin("/api/dbtable",
            {{"table", "users"},
             {"sort", "passhash"},
             {"filter", {F("login", kEq, "adm"), F("passhash", kBeginAt, lead.c_str(), true)}}});
  ASSERT_FALSE(set.contains("error")) << set.dump();
  std::vector<std::string> names;
  for (const auto& col : set["columns"]) names.push_back(col["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"id", "login"})) << set.dump();
  EXPECT_EQ(RowIds(set), Ids{"1"}) << set.dump();
  EXPECT_EQ(set["sort"], "id");
  for (const std::string& h : hashes) EXPECT_EQ(set.dump().find(h), std::string::npos);

  // Nor does the spreadsheet of that listing.
  const std::string xml = Sheet("/api/dwnlist/users", admin_);
  EXPECT_NE(xml.find("adm"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("Хэш"), std::string::npos) << xml;  // the hash's column title
  for (const std::string& h : hashes) EXPECT_EQ(xml.find(h), std::string::npos) << xml;
}

}  // namespace
}  // namespace avto
