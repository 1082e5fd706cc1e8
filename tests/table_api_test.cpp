// "/api/dbtable" and "/api/dbstate" through a real server in the desktop mode: stored order,
// page size and filters, the branch restriction, read-only tables and prepared list states.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/handlers.h"
#include "api/scope.h"
#include "app/app.h"
#include "desk_server.h"
#include "engine/db.h"
#include "pool/pool.h"
#include "testutil.h"

namespace avto {
namespace {

using nlohmann::json;

// The desktop-mode server with a shortcut for listing cars.
class Running : public test::DeskServer {
 public:
  json Cars(json body = json::object()) {
    body["table"] = "cars";
    return Post("/api/dbtable", body);
  }
};

// The "vin" texts of a listing, in row order (column 1 is vin in the default column set).
std::vector<std::string> Vins(const json& page) {
  std::vector<std::string> out;
  size_t col = 0;
  for (size_t i = 0; i < page["columns"].size(); ++i) {
    if (page["columns"][i]["name"] == "vin") col = i;
  }
  for (const auto& row : page["values"]) out.push_back(row[col]);
  return out;
}

class TableApi : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.Exec(
        "INSERT INTO cars (id, vin, regsign, branch) VALUES (1,'B','',0),(2,'C','',3),"
        "(3,'A','',3),(4,'D','',5)");
  }
  Running s_;
};

TEST_F(TableApi, OrderIsStoredAndReversedBySendingItAgain) {
  json first = s_.Cars();
  ASSERT_FALSE(first.contains("error")) << first.dump();
  EXPECT_EQ(first["sort"], "id");
  EXPECT_EQ(first["sortdesc"], true);
  EXPECT_EQ(first["perpage"], 25);
  EXPECT_EQ(first["count"], 4);
  EXPECT_EQ(first["readonly"], false);
  EXPECT_FALSE(first.contains("filter"));
  EXPECT_EQ(Vins(first), (std::vector<std::string>{"D", "A", "C", "B"}));
  // The default column set of the cars: id first, not offered for filtering.
  EXPECT_EQ(first["columns"][0]["name"], "id");
  EXPECT_FALSE(first["columns"][0].contains("filter"));
  EXPECT_EQ(first["columns"][0]["width"], 5);
  EXPECT_EQ(first["columns"][1]["filter"], true);

  struct Step {
    json req;
    const char* sort;
    bool desc;
    std::vector<std::string> vins;
  };
  std::vector<Step> steps = {
      {{{"sort", "id"}}, "id", false, {"B", "C", "A", "D"}},
      {{{"sort", "id"}}, "id", true, {"D", "A", "C", "B"}},
      {{{"sort", "vin"}}, "vin", false, {"A", "B", "C", "D"}},
      {json::object(), "vin", false, {"A", "B", "C", "D"}},  // stored order kept
      {{{"sort", "vin"}, {"sortdesc", "asc"}}, "vin", false, {"A", "B", "C", "D"}},
      {{{"sortdesc", "desc"}}, "vin", true, {"D", "C", "B", "A"}},
      {{{"sortdesc", "other"}}, "vin", true, {"D", "C", "B", "A"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    json page = s_.Cars(steps[i].req);
    ASSERT_FALSE(page.contains("error")) << page.dump();
    EXPECT_EQ(page["sort"], steps[i].sort) << i;
    EXPECT_EQ(page.value("sortdesc", false), steps[i].desc) << i;
    EXPECT_EQ(Vins(page), steps[i].vins) << i;
  }
  EXPECT_EQ(s_.State("tables/cars/sort"), "vin");
  EXPECT_EQ(s_.State("tables/cars/sortdesc"), true);
}

TEST_F(TableApi, PageSizeIsStored) {
  json page = s_.Cars({{"perpage", 3}, {"page", 2}});
  ASSERT_FALSE(page.contains("error")) << page.dump();
  EXPECT_EQ(page["perpage"], 3);
  EXPECT_EQ(page["pages"], 2);
  EXPECT_EQ(page["page"], 2);
  EXPECT_EQ(Vins(page), std::vector<std::string>{"B"});
  json next = s_.Cars();
  EXPECT_EQ(next["perpage"], 3);
  EXPECT_EQ(next["values"].size(), 3u);
  EXPECT_EQ(s_.State("tables/cars/perpage"), 3);
}

TEST_F(TableApi, FiltersAreStoredLoadedAndCleared) {
  json vinFilter = {{"column", "vin"}, {"compare", 1}, {"value", "C"}};
  json page = s_.Cars({{"filter", json::array({vinFilter})}});
  ASSERT_FALSE(page.contains("error")) << page.dump();
  EXPECT_EQ(page["count"], 1);
  ASSERT_EQ(page["filter"].size(), 1u);
  EXPECT_EQ(page["filter"][0]["column"], "vin");

  // A first entry without a column loads the stored filters.
  page = s_.Cars({{"filter", json::array({{{"column", ""}}})}});
  EXPECT_EQ(page["count"], 1);
  EXPECT_EQ(Vins(page), std::vector<std::string>{"C"});
  // No filter at all also means the stored ones.
  EXPECT_EQ(s_.Cars()["count"], 1);

  // A filter on a column outside the active set narrows nothing and is not stored.
  page =
      s_.Cars({{"filter", json::array({{{"column", "engnum"}, {"compare", 1}, {"value", "x"}}})}});
  EXPECT_EQ(page["count"], 4);
  EXPECT_FALSE(page.contains("filter"));

  s_.Cars({{"filter", json::array({vinFilter})}});
  page = s_.Cars({{"filter", json::array({{{"column", "clearfilter"}}})}});
  EXPECT_EQ(page["count"], 4);
  EXPECT_FALSE(page.contains("filter"));
  EXPECT_EQ(s_.Cars()["count"], 4);
  EXPECT_EQ(s_.State("tables/cars/filter"), json::array());
}

// The listing's answer is written as text without a JSON tree: it must be the text the JSON
// library writes for the same answer, whatever the cells and the filters hold.
TEST_F(TableApi, AnswerTextIsWhatTheJsonLibraryWrites) {
  const std::vector<std::string> cells = {
      "'Кириллица «ёлка»'",
      "'quote \" and \\ backslash'",
      "'line' || char(10) || 'next' || char(9) || char(13) || char(8) || char(12)",
      "'ctl' || char(1) || char(31) || char(127)",
      "CAST(X'F09F9A97' AS TEXT)",  // four bytes
      "CAST(X'FF' AS TEXT)",        // no UTF-8 at all
      "CAST(X'41C3' AS TEXT)",      // cut off
      "CAST(X'C0AF' AS TEXT)",      // overlong
      "CAST(X'EDA080' AS TEXT)",    // surrogate
      "CAST(X'F4908080' AS TEXT)",  // above U+10FFFF
      "'abc' || CAST(X'80' AS TEXT) || 'def'",
      "''",
  };
  for (size_t i = 0; i < cells.size(); ++i) {
    s_.Exec("INSERT INTO cars (id, vin, regsign, branch) VALUES (" + std::to_string(10 + i) + ", " +
            cells[i] + ", " + cells[cells.size() - 1 - i] + ", 0)");
  }
  // Widths the user left: whole, fractional and long fractions are written as numbers.
  s_.Post("/api/setstate", {{"key", "tables/cars/width/regsign"}, {"value", 120}});
  s_.Post("/api/setstate", {{"key", "tables/cars/width/vin"}, {"value", 80.5}});
  s_.Post("/api/setstate", {{"key", "tables/cars/width/model"}, {"value", 1.0 / 3}});
  const std::vector<json> requests = {
      {{"perpage", 50}, {"sortdesc", "desc"}},
      {{"perpage", 50}, {"sort", "vin"}, {"sortdesc", "asc"}},
      {{"perpage", 5},
       {"page", 2},
       {"sortdesc", "asc"},
       {"filter", json::array({{{"column", "vin"}, {"compare", 1}, {"value", "quote \"\\ «"}}})}},
  };
  for (json body : requests) {
    body["table"] = "cars";
    auto c = s_.Client();
    auto r = c.Post("/api/dbtable", {{"Host", s_.Host()}}, body.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200) << body.dump();
    // The same request again (it names its order and direction, so the stored state it
    // leaves is the one it found) as a JSON value.
    auto req = api::BindTableReq(body);
    ASSERT_TRUE(req.ok());
    auto page = api::TableSelect(s_.App().HttpContext(), api::Scope(s_.User()), *req);
    ASSERT_TRUE(page.ok()) << page.error().Text();
    EXPECT_EQ(r->body, page->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << body.dump();
  }
  // What the comparison went over: the widths and a column with a list of choices.
  const json page = s_.Cars({{"perpage", 1}});
  bool fraction = false, list = false;
  for (const json& c : page["columns"]) {
    fraction = fraction || (c.contains("width") && c["width"] == 80.5);
    list = list || c.contains("list");
  }
  EXPECT_TRUE(fraction && list) << page["columns"].dump();
}

TEST_F(TableApi, BranchUserSeesOnlyTheRowsOfTheBranch) {
  s_.Exec("UPDATE users SET branch=3 WHERE id=1");
  ASSERT_TRUE(s_.App().Pool().ClearUser(0, 0).ok());
  json page = s_.Cars({{"sort", "vin"}});
  ASSERT_FALSE(page.contains("error")) << page.dump();
  EXPECT_EQ(page["count"], 2);
  EXPECT_EQ(Vins(page), (std::vector<std::string>{"A", "C"}));
  // A table without a branch field is not restricted.
  s_.Exec("INSERT INTO models (id, name) VALUES (7, 'M1'), (8, 'M2')");
  json models = s_.Post("/api/dbtable", {{"table", "models"}});
  ASSERT_FALSE(models.contains("error")) << models.dump();
  EXPECT_EQ(models["count"], 2);
}

TEST_F(TableApi, ReadRightOnlyGivesReadonlyAndNoRightRefuses) {
  s_.Exec("INSERT INTO roles (id, name, rights) VALUES (5, 'readers', '1111111111111111')");
  s_.Exec("INSERT INTO roles (id, name, rights) VALUES (6, 'nobody', '0000000000000000')");
  s_.Exec("UPDATE users SET id_role=5 WHERE id=1");
  ASSERT_TRUE(s_.App().Pool().ClearUser(0, 0).ok());
  json page = s_.Cars();
  ASSERT_FALSE(page.contains("error")) << page.dump();
  EXPECT_EQ(page["readonly"], true);

  s_.Exec("UPDATE users SET id_role=6 WHERE id=1");
  ASSERT_TRUE(s_.App().Pool().ClearUser(0, 0).ok());
  EXPECT_EQ(s_.Cars()["error"], "Доступ запрещён");
}

TEST_F(TableApi, UnknownTableIsARequestError) {
  EXPECT_EQ(s_.Post("/api/dbtable", {{"table", "nosuch"}})["error"], "Ошибка в запросе [nosuch]");
  EXPECT_EQ(s_.Post("/api/dbstate", {{"table", "nosuch"}})["error"], "Ошибка в запросе [nosuch]");
}

TEST_F(TableApi, StateEndpointDescribesTheFilteredRow) {
  s_.Exec("INSERT INTO models (id, name) VALUES (7, 'Volga')");
  s_.Exec("UPDATE cars SET regsign='A123', model=7 WHERE id=2");
  engine::DB& db = s_.Db();
  ASSERT_TRUE(db.InMemory(*db.TableSchema("models")).ok());

  json carFilter = {
      {"column", "car"}, {"compare", 1}, {"value", "cars:regsign/model"}, {"raw", "2"}};
  json res = s_.Post("/api/dbstate", {{"table", "journal"},
                                      {"sort", "start"},
                                      {"sortdesc", "asc"},
                                      {"filter", json::array({carFilter})}});
  EXPECT_EQ(res, json::object());
  EXPECT_EQ(s_.State("tables/journal/sort"), "start");
  EXPECT_EQ(s_.State("tables/journal/sortdesc"), false);
  json stored = s_.State("tables/journal/filter");
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  EXPECT_EQ(stored[0]["value"], "A123 / Volga");
  EXPECT_EQ(stored[0]["raw"], "2");

  // An unknown table in a value stops the description from that entry on.
  json unknown = {{"column", "car"}, {"compare", 1}, {"value", "nosuch:name"}, {"raw", "2"}};
  json single = carFilter;
  single["value"] = "cars:regsign";
  s_.Post("/api/dbstate", {{"table", "journal"}, {"filter", json::array({unknown, single})}});
  stored = s_.State("tables/journal/filter");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["value"], "nosuch:name");
  EXPECT_EQ(stored[1]["value"], "cars:regsign");
  EXPECT_EQ(s_.State("tables/journal/sort"), "start");  // untouched without "sort"
}

// A filter describing a row whose text is no valid UTF-8 (stored bytes) is kept and shown with
// the replacement character, as every other string of an answer.
TEST_F(TableApi, FilterOfARowWithInvalidTextIsShown) {
  s_.Exec("UPDATE cars SET regsign='A' || CAST(X'FF' AS TEXT) || 'B' WHERE id=2");
  json filter = {{"column", "car"}, {"compare", 1}, {"value", "cars:regsign"}, {"raw", "2"}};
  EXPECT_EQ(s_.Post("/api/dbstate", {{"table", "journal"}, {"filter", json::array({filter})}}),
            json::object());
  json page = s_.Post("/api/dbtable", {{"table", "journal"}});
  ASSERT_FALSE(page.contains("error")) << page.dump();
  ASSERT_EQ(page["filter"].size(), 1u) << page.dump();
  EXPECT_EQ(page["filter"][0]["value"],
            "A\xEF\xBF\xBD"
            "B");
}

}  // namespace
}  // namespace avto
