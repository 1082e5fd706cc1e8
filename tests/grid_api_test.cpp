// "/api/grids", "/api/savegrid", "/api/colors" and "/api/color" through a real desktop-mode
// server: column sets merged with the fixed columns, ordered by title and stored per user;
// the palette by theme; a row's colour with the write right.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk_server.h"
#include "gui/gui.h"
#include "services/states.h"

namespace avto {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Each test gets its own desktop server. The helpers wrap the endpoints and read back what the
// user's states hold under "tables/<table>/grids" (the sets) and "tables/<table>/grid" (the active
// id).
class GridApi : public ::testing::Test {
 protected:
  json Grids(const std::string& table) { return s_.Post("/api/grids", {{"table", table}}); }
  json SaveGrid(const std::string& table, int64_t active, const json& list) {
    return s_.Post("/api/savegrid", {{"table", table}, {"active", active}, {"list", list}});
  }
  // The grid set stored for a table (empty when none) and the stored active id.
  gui::Grid Stored(const std::string& table) {
    return s_.User()->states->GetGrid("tables/" + table + "/grids");
  }
  int64_t StoredActive(const std::string& table) {
    // A default of -1 tells "nothing stored" apart from any stored id, including 0.
    return s_.User()->states->GetInt64("tables/" + table + "/grid", -1);
  }
  // Gives user 1 a group with the rights text.
  void SetRights(const std::string& rights) {
    // Replaces role 5 with the given rights text and moves user 1 to it. ClearUser runs after both
    // statements, so later requests are refused or allowed by the new role.
    s_.Exec("INSERT OR REPLACE INTO roles (id, name, rights) VALUES (5, 'limited', '" + rights +
            "')");
    s_.Exec("UPDATE users SET id_role=5 WHERE id=1");
    ASSERT_TRUE(s_.App().Pool().ClearUser(0, 0).ok());
  }

  test::DeskServer s_;
};

Strings Titles(const json& list) {
  Strings out;
  for (const auto& g : list) out.push_back(g["title"]);
  return out;
}

Strings Names(const json& columns) {
  Strings out;
  for (const auto& c : columns) out.push_back(c["name"]);
  return out;
}

// With nothing stored, the description's sets are listed ordered by the bytes of their titles (ids
// 3, 1, 2). The set with id 1, first in the description, is active, even though it is listed
// second.
TEST_F(GridApi, SetsAreOrderedByTitleBytewiseAndTheFirstIsActiveByDefault) {
  json r = Grids("cars");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(Titles(r["list"]), (Strings{"Гараж", "Пасп. данные", "Регистрация"}));
  EXPECT_EQ(r["list"][0]["id"], 3);
  EXPECT_EQ(r["list"][1]["id"], 1);
  EXPECT_EQ(r["list"][2]["id"], 2);
  // Only the set in force carries "active".
  EXPECT_FALSE(r["list"][0].contains("active"));
  EXPECT_EQ(r["list"][1]["active"], true);
  EXPECT_FALSE(r["list"][2].contains("active"));
  // The columns of a set come back in the description's order, not sorted.
  EXPECT_EQ(r["list"][2]["columns"], json(Strings{"vin", "owner", "cost", "regsign", "regnum",
                                                  "regdate", "regplace", "regend"}));
}

TEST_F(GridApi, FixedColumnsComeFirstWithoutDuplicates) {
  // The description's set of drivers already repeats its fixed columns driver and car.
  json r = Grids("drivers");
  // The description's set already names driver and car, so merging the fixed columns in front adds
  // nothing twice.
  ASSERT_EQ(r["list"].size(), 1u) << r.dump();
  EXPECT_EQ(r["list"][0]["columns"],
            json(Strings{"driver", "car", "start", "ordstart", "end", "ordend"}));

  // A stored grid set with fixed columns: each set is the fixed columns, then its own others.
  gui::Grid g;
  // The stored set 7 repeats the fixed "car", and set 4 has no columns of its own. The result
  // lists 4 before 7 by title, puts the fixed columns first in each set, drops the repeated "car",
  // and leaves set 4 with only the fixed columns.
  g.table = "drivers";
  g.fix = {"driver", "car"};
  g.list = {{7, "Смена", {"car", "start"}}, {4, "Без своих", {}}};
  s_.User()->states->SetGrid("tables/drivers/grids", g);
  s_.User()->states->SetInt64("tables/drivers/grid", 4);
  r = Grids("drivers");
  ASSERT_EQ(r["list"].size(), 2u) << r.dump();
  EXPECT_EQ(r["list"][0], json({{"id", 4},
                                {"title", "Без своих"},
                                {"active", true},
                                {"columns", Strings{"driver", "car"}}}));
  EXPECT_EQ(r["list"][1],
            json({{"id", 7}, {"title", "Смена"}, {"columns", Strings{"driver", "car", "start"}}}));
}

TEST_F(GridApi, DialogColumnsLeaveOutTheKeyAndHiddenFieldsOrderedByTitle) {
  json r = Grids("users");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // passhash and last are hidden; Latin sorts before Cyrillic, "ФИО" before "Филиал".
  EXPECT_EQ(Names(r["columns"]),
            (Strings{"telegram", "id_role", "login", "phone", "name", "branch", "email"}));
  // Each dialog entry has only a name and a title, with no width or type.
  EXPECT_EQ(r["columns"][0], json({{"name", "telegram"}, {"title", "Telegram"}}));
  EXPECT_EQ(r["columns"][4], json({{"name", "name"}, {"title", "ФИО"}}));
}

TEST_F(GridApi, UnknownTablesAndTablesWithoutSets) {
  // An unknown table gets the same request error from both endpoints. models exists but has no
  // sets in the description, so it gets a different message.
  EXPECT_EQ(Grids("nosuch")["error"], "Ошибка в запросе [nosuch]");
  EXPECT_EQ(SaveGrid("nosuch", 1, json::array({{{"id", 1}, {"columns", {"name"}}}}))["error"],
            "Ошибка в запросе [nosuch]");
  EXPECT_EQ(Grids("models")["error"], "Наборы колонок для таблицы models не определены");

  // Nothing usable sent for a table the description gives no sets: refused, nothing stored.
  EXPECT_EQ(SaveGrid("models", 1, json::array({{{"id", 1}, {"columns", {"nosuch"}}}}))["error"],
            "Наборы колонок для таблицы models не определены");
  // State gives nullptr when nothing was stored under the key, so the refused save wrote neither
  // the sets nor the active id.
  EXPECT_EQ(s_.State("tables/models/grids"), nullptr);
  EXPECT_EQ(s_.State("tables/models/grid"), nullptr);

  // A usable set is stored even without a description, and is then offered.
  EXPECT_EQ(
      SaveGrid("models", 0, json::array({{{"id", 2}, {"title", "Мой"}, {"columns", {"name"}}}})),
      json::object());
  // The requested active id 0 was not among the stored sets, so the only stored set, id 2, comes
  // back as active.
  json r = Grids("models");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(
      r["list"],
      json::array({{{"id", 2}, {"title", "Мой"}, {"active", true}, {"columns", Strings{"name"}}}}));
}

TEST_F(GridApi, SaveBuildsTheStoredGridSet) {
  struct Case {
    const char* name;
    const char* table;
    int64_t active;
    json list;
    std::vector<gui::GridItem> stored;
    int64_t storedActive;
  };
  // The sets a fallback save stores for cars: the description's sets in description order, not
  // sorted by title.
  const std::vector<gui::GridItem> carsDescription = {
      {1,
       "Пасп. данные",
       {"vin", "model", "regsign", "cartype", "category", "driverclass", "year", "producer",
        "passnum", "passdate", "passorg", "passdigital"}},
      {2,
       "Регистрация",
       {"vin", "owner", "cost", "regsign", "regnum", "regdate", "regplace", "regend"}},
      {3,
       "Гараж",
       {"vin", "regsign", "indate", "branch", "subdiv", "brigade", "column", "garnum", "invnum",
        "charge", "istrailer", "trailer"}},
  };
  // Rules traced by the cases: fixed columns come first; unknown and repeated columns are dropped;
  // an empty title becomes "undefined"; a set with id 0 or with no real column is dropped. When
  // nothing is left, the description's sets are stored. The requested active id is kept if a
  // stored set has it, otherwise the first stored set is used (9 gives 7). Stored sets keep the
  // order they were sent in.
  const std::vector<Case> cases = {
      {"fixed columns first, non-fields and repeats dropped, empty title named",
       "drivers",
       0,
       json::array({{{"id", 4}, {"title", ""}, {"columns", {"start", "nosuch", "car", "start"}}}}),
       {{4, "undefined", {"driver", "car", "start"}}},
       4},
      {"sets without a field column or with id 0 are dropped",
       "cars",
       0,
       json::array({{{"id", 5}, {"title", "Пусто"}, {"columns", {"nosuch"}}},
                    {{"id", 0}, {"title", "Без номера"}, {"columns", {"vin"}}},
                    {{"id", 6}, {"title", "Номера"}, {"columns", {"regsign", "vin"}}}}),
       {{6, "Номера", {"regsign", "vin"}}},
       6},
      {"nothing usable stores the description's sets", "cars", 2,
       json::array({{{"id", 5}, {"title", "Пусто"}, {"columns", {"nosuch"}}}}), carsDescription, 2},
      {"an empty list stores the description's sets", "cars", 0, json::array(), carsDescription, 1},
      {"the requested active set when it was stored",
       "cars",
       3,
       json::array({{{"id", 1}, {"title", "A"}, {"columns", {"vin"}}},
                    {{"id", 3}, {"title", "B"}, {"columns", {"regsign"}}}}),
       {{1, "A", {"vin"}}, {3, "B", {"regsign"}}},
       3},
      {"else the first stored set",
       "cars",
       9,
       json::array({{{"id", 7}, {"title", "A"}, {"columns", {"vin"}}},
                    {{"id", 3}, {"title", "B"}, {"columns", {"regsign"}}}}),
       {{7, "A", {"vin"}}, {3, "B", {"regsign"}}},
       7},
  };
  // All cases share one server, so each save replaces what an earlier case stored for the same
  // table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SaveGrid(c.table, c.active, c.list), json::object());
    gui::Grid g = Stored(c.table);
    EXPECT_EQ(g.table, c.table);
    ASSERT_EQ(g.list.size(), c.stored.size());
    for (size_t i = 0; i < g.list.size(); ++i) {
      EXPECT_EQ(g.list[i].id, c.stored[i].id) << i;
      EXPECT_EQ(g.list[i].title, c.stored[i].title) << i;
      EXPECT_EQ(g.list[i].columns, c.stored[i].columns) << i;
    }
    EXPECT_EQ(StoredActive(c.table), c.storedActive);
  }
}

// Refused shapes: a list that is not an array, an item that is not an object, columns that are not
// an array, a column that is not a string, and an active id sent as a string.
TEST_F(GridApi, MalformedSaveRequestsAreRefused) {
  const std::vector<json> bodies = {
      {{"table", "cars"}, {"list", "x"}},
      {{"table", "cars"}, {"list", {1}}},
      {{"table", "cars"}, {"list", json::array({{{"columns", "vin"}}})}},
      {{"table", "cars"}, {"list", json::array({{{"columns", {1}}}})}},
      {{"table", "cars"}, {"active", "3"}, {"list", json::array()}},
  };
  for (const json& body : bodies) {
    json r = s_.Post("/api/savegrid", body);
    EXPECT_TRUE(r.contains("error")) << body.dump();
  }
  // None of the refused saves stored anything for cars.
  EXPECT_EQ(s_.State("tables/cars/grids"), nullptr);
}

TEST_F(GridApi, SavedSetIsListedAndKeptAcrossRestart) {
  s_.Exec("INSERT INTO cars (id, vin, regsign) VALUES (1, 'VIN1', 'A001AA')");
  ASSERT_EQ(
      SaveGrid("cars", 8,
               json::array({{{"id", 8}, {"title", "Короткий"}, {"columns", {"regsign", "vin"}}},
                            {{"id", 9}, {"title", "Длинный"}, {"columns", {"vin"}}}})),
      json::object());
  // The table page uses the active set 8: the id column comes first, then the set's columns in the
  // set's order, and all values come back as text.
  json page = s_.Post("/api/dbtable", {{"table", "cars"}});
  ASSERT_FALSE(page.contains("error")) << page.dump();
  EXPECT_EQ(Names(page["columns"]), (Strings{"id", "regsign", "vin"}));
  ASSERT_EQ(page["values"].size(), 1u);
  EXPECT_EQ(page["values"][0], json({"1", "A001AA", "VIN1"}));

  // The stored sets survive a restart. After sorting by title, set 8 is listed second and is still
  // the active one.
  s_.Restart();
  json r = Grids("cars");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(Titles(r["list"]), (Strings{"Длинный", "Короткий"}));
  EXPECT_EQ(r["list"][1]["active"], true);
  EXPECT_FALSE(r["list"][0].contains("active"));
}

// Only the exact text "light" selects the light palette. "dark", "Light" (case matters) and an
// empty theme all get the other palette.
TEST_F(GridApi, PaletteFollowsTheTheme) {
  struct Case {
    const char* theme;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"light", "FAC7C7", "d8dddd"},
      {"dark", "721422", "26252D"},
      {"Light", "721422", "26252D"},
      {"", "721422", "26252D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.theme);
    ASSERT_EQ(s_.Post("/api/user", {{"theme", c.theme}}), json::object());
    json r = s_.Post("/api/colors", json::object());
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_EQ(r["colors"].size(), 11u) << r.dump();
    // Palette ids are the strings "1" to "11", not numbers.
    for (size_t i = 0; i < 11; ++i) EXPECT_EQ(r["colors"][i]["id"], std::to_string(i + 1));
    EXPECT_EQ(r["colors"][0]["color"], c.first);
    EXPECT_EQ(r["colors"][10]["color"], c.last);
  }

  // With the colors table empty, the answer is null rather than an empty array.
  s_.Exec("DELETE FROM colors");
  json r = s_.Post("/api/colors", json::object());
  EXPECT_EQ(r, json({{"colors", nullptr}}));
}

TEST_F(GridApi, ColorIsSetOnARow) {
  s_.Exec("INSERT INTO cars (id, vin) VALUES (5, 'V5'), (6, 'V6')");
  // Reads the color column of a row. A failed read fails the test and returns -1, so it can never
  // equal a real colour.
  auto color = [&](int64_t id) {
    auto v = s_.Db().GetInt64ByID("cars", "color", std::to_string(id));
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : -1;
  };
  EXPECT_EQ(s_.Post("/api/color", {{"table", "cars"}, {"id", "5"}, {"color", 4}}), json::object());
  EXPECT_EQ(color(5), 4);
  // Only the addressed row changes; row 6 keeps the column's 0.
  EXPECT_EQ(color(6), 0);
  // A numeric id is taken as its decimal text.
  EXPECT_EQ(s_.Post("/api/color", {{"table", "cars"}, {"id", 6}, {"color", 11}}), json::object());
  // The numeric id 6 reached the same row as the text "6" would.
  EXPECT_EQ(color(6), 11);

  // A quoted table name is no schema name; the text never reaches the statement.
  EXPECT_EQ(
      s_.Post("/api/color", {{"table", "cars SET vin='x' --"}, {"id", "5"}, {"color", 1}})["error"],
      "Ошибка в запросе [cars SET vin='x' --]");
  // An unknown table name gets the same request error as the quoted statement above.
  EXPECT_EQ(s_.Post("/api/color", {{"table", "nosuch"}, {"id", "5"}, {"color", 1}})["error"],
            "Ошибка в запросе [nosuch]");
  // A table without the column: the database's own error.
  json r = s_.Post("/api/color", {{"table", "models"}, {"id", "1"}, {"color", 1}});
  // models has no color column, so the write fails in the database, and its message naming the
  // column is passed back.
  ASSERT_TRUE(r.contains("error"));
  EXPECT_NE(r["error"].get<std::string>().find("color"), std::string::npos) << r.dump();
  // A colour sent as a string is refused. Row 5 keeps the 4 it was given earlier, so the refused
  // request wrote nothing.
  EXPECT_TRUE(
      s_.Post("/api/color", {{"table", "cars"}, {"id", "5"}, {"color", "2"}}).contains("error"));
  EXPECT_EQ(color(5), 4);
}

TEST_F(GridApi, ColorNeedsTheWriteRight) {
  s_.Exec("INSERT INTO cars (id, vin) VALUES (5, 'V5')");
  // With this rights text, the colour write is refused with the access message.
  SetRights("1111111111111111");
  EXPECT_EQ(s_.Post("/api/color", {{"table", "cars"}, {"id", "5"}, {"color", 4}})["error"],
            "Доступ запрещён");
  auto v = s_.Db().GetInt64ByID("cars", "color", "5");
  ASSERT_TRUE(v.ok());
  // The refused write left the column at its default of 0.
  EXPECT_EQ(*v, 0);
  // The other endpoints test no right.
  EXPECT_FALSE(Grids("cars").contains("error"));
  // The palette is still served in full, with all 11 entries, under the limited role.
  EXPECT_EQ(s_.Post("/api/colors", json::object())["colors"].size(), 11u);
}

}  // namespace
}  // namespace avto
