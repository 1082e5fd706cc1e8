// The form, card, row and write endpoints through the in-process server of the desktop mode
// (every request acts as user 1 of workspace 0) on the product's own cards and tables.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/lang.h"
#include "desk_server.h"
#include "engine/db.h"
#include "pool/pool.h"
#include "pool/user.h"
#include "testutil.h"

namespace avto {
namespace {

using nlohmann::json;

using Running = test::DeskServer;

// The first control of the tree that shows the field, or nullptr.
const json* FindCtrl(const json& ctrls, const std::string& field) {
  // Searches depth first: a control is matched before its own "ctrls" are searched, and the whole
  // subtree of an earlier control is searched before any later sibling, so the first match in
  // document order is returned.
  for (const json& c : ctrls) {
    if (c.value("field", "") == field) return &c;
    if (c.contains("ctrls")) {
      if (const json* found = FindCtrl(c["ctrls"], field)) return found;
    }
  }
  return nullptr;
}

// Keeps the order the server sent, so the sort check below tests the server's ordering and not
// this helper's.
std::vector<std::string> Titles(const json& list) {
  std::vector<std::string> out;
  for (const json& item : list) out.push_back(item["title"]);
  return out;
}

// A form asked for without an id describes a new row: each field gets an empty default by its
// type, as the per-line notes show, and the combo control carries the referenced table's rows as a
// list.
TEST(FormApi, NewRowFormHasDefaultsAndComboItemsOfAtMostHundredRowsByName) {
  Running s;
  json form = s.Post("/api/dbform", {{"name", "cars"}});
  ASSERT_FALSE(form.contains("error")) << form.dump();
  EXPECT_EQ(form["table"], "cars");
  EXPECT_FALSE(form.contains("readonly"));
  EXPECT_FALSE(form.contains("name"));
  EXPECT_FALSE(form.contains("calc"));
  const json& v = form["values"];
  EXPECT_EQ(v["vin"], "");       // str
  EXPECT_EQ(v["model"], "");     // link
  EXPECT_EQ(v["passdate"], "");  // date
  EXPECT_EQ(v["year"], 0);       // int
  EXPECT_EQ(v["dst"], 0);        // bool
  EXPECT_EQ(v["category"], 0);   // combo
  const engine::Table* cars = s.User()->db->Db().TableSchema("cars");
  ASSERT_NE(cars, nullptr);
  // A value is present exactly for the fields that are neither file fields nor hidden, so a new
  // visible field without a default would fail here.
  for (const engine::Field& f : cars->fields) {
    EXPECT_EQ(v.contains(f.name), !f.IsFiles() && !f.IsHidden()) << f.name;
  }

  const json* cartype = FindCtrl(form["ctrls"], "cartype");
  ASSERT_NE(cartype, nullptr);
  // Only the seven seeded vehicle types exist at this point, so the whole table fits in the list.
  ASSERT_EQ((*cartype)["list"].size(), 7u);
  auto titles = Titles((*cartype)["list"]);
  EXPECT_TRUE(std::is_sorted(titles.begin(), titles.end()));
  EXPECT_EQ(titles.front(), "Автобус");

  // 105 more types: the list stops at the first 100 by name.
  {
    engine::DB& db = s.User()->db->Db();
    auto tx = db.Sql().Begin();
    ASSERT_TRUE(tx.ok());
    // Names A000 to A104 are zero-padded so text order matches number order. Latin 'A' sorts
    // before the Cyrillic seeded names, so the first 100 by name are A000 to A099, and all seven
    // seeded rows fall outside the list.
    for (int i = 0; i < 105; ++i) {
      ASSERT_TRUE(
          tx->Exec("INSERT INTO cartypes (name) VALUES (?)", {fmt::format("A{:03}", i)}).ok());
    }
    ASSERT_TRUE(tx->Commit().ok());
  }
  form = s.Post("/api/dbform", {{"name", "cars"}});
  cartype = FindCtrl(form["ctrls"], "cartype");
  ASSERT_NE(cartype, nullptr);
  ASSERT_EQ((*cartype)["list"].size(), 100u);
  titles = Titles((*cartype)["list"]);
  EXPECT_EQ(titles.front(), "A000");
  EXPECT_EQ(titles.back(), "A099");
  // An id above 7 shows that the first listed item is one of the inserted rows and not a seeded
  // one.
  EXPECT_GT((*cartype)["list"][0]["id"].get<int64_t>(), 7);
}

TEST(FormApi, SavedRowIsReadBackAndDeleteIsRefusedWhileReferenced) {
  Running s;
  // An empty id makes dbupdate insert a new row; the new id comes back as a string.
  json saved = s.Post("/api/dbupdate", {{"table", "cars"},
                                        {"id", ""},
                                        {"values",
                                         {{"regsign", "А123ВС"},
                                          {"vin", "VIN1"},
                                          {"year", 2010},
                                          {"model", "Газель"},
                                          {"cartype", 2}}}});
  ASSERT_FALSE(saved.contains("error")) << saved.dump();
  const std::string id = saved["id"];
  ASSERT_FALSE(id.empty());
  // A successful write sets the database's updated flag.
  EXPECT_TRUE(s.User()->db->IsUpdated());

  json row = s.Post("/api/dbrow", {{"table", "cars"}, {"id", id}});
  ASSERT_FALSE(row.contains("error")) << row.dump();
  EXPECT_EQ(row["values"]["regsign"], "А123ВС");
  EXPECT_EQ(row["values"]["year"], 2010);
  EXPECT_EQ(row["values"]["model"], "Газель");

  json form = s.Post("/api/dbform", {{"name", "cars"}, {"id", id}});
  ASSERT_FALSE(form.contains("error")) << form.dump();
  EXPECT_EQ(form["values"]["vin"], "VIN1");

  // An update of one field keeps the others.
  saved = s.Post("/api/dbupdate", {{"table", "cars"}, {"id", id}, {"values", {{"vin", "VIN2"}}}});
  // The id sent back for an update is the same id, so no new row was inserted.
  ASSERT_FALSE(saved.contains("error")) << saved.dump();
  EXPECT_EQ(saved["id"], id);
  row = s.Post("/api/dbrow", {{"table", "cars"}, {"id", id}});
  EXPECT_EQ(row["values"]["vin"], "VIN2");
  EXPECT_EQ(row["values"]["regsign"], "А123ВС");

  // dbget reads the stored column: the referenced id, not its name.
  json got = s.Post("/api/dbget", {{"table", "cars"}, {"id", id}, {"column", "cartype"}});
  // The link is read back as the text of the stored id. An unset link (trailer) reads as "0", and
  // a row id that does not exist gives an error rather than an empty value.
  EXPECT_EQ(got["value"], "2") << got.dump();
  got = s.Post("/api/dbget", {{"table", "cars"}, {"id", id}, {"column", "trailer"}});
  EXPECT_EQ(got["value"], "0") << got.dump();
  got = s.Post("/api/dbget", {{"table", "cars"}, {"id", "999"}, {"column", "vin"}});
  EXPECT_TRUE(got.contains("error"));

  // The vehicle type is in use: refused, and the updated flag is set all the same.
  s.User()->db->Updated(false);
  // The flag was cleared just before this call, so the check after it shows that even a refused
  // delete sets it.
  json del = s.Post("/api/dbdelete", {{"table", "cartypes"}, {"id", "2"}});
  ASSERT_TRUE(del.contains("error"));
  // rfind with position 0 is a prefix test: the message must start with that text, and the rest is
  // not checked.
  EXPECT_EQ(del["error"].get<std::string>().rfind("Удаляемая запись", 0), 0u) << del.dump();
  EXPECT_TRUE(s.User()->db->IsUpdated());
  EXPECT_FALSE(s.Post("/api/dbrow", {{"table", "cartypes"}, {"id", "2"}}).contains("error"));

  // A delete with neither an id nor a list deletes nothing and still answers with an empty object,
  // not an error.
  EXPECT_EQ(s.Post("/api/dbdelete", {{"table", "cars"}}), json::object());
  // After the car is deleted through "list", nothing references vehicle type 2 any more, so the
  // same delete that failed above succeeds at the end.
  EXPECT_EQ(s.Post("/api/dbdelete", {{"table", "cars"}, {"list", {id}}}), json::object());
  row = s.Post("/api/dbrow", {{"table", "cars"}, {"id", id}});
  // Both the row and the form endpoints report a missing row with the same formatted text, which
  // carries the id.
  EXPECT_EQ(row["error"], test::Texts().Format("notfoundrow", id));
  form = s.Post("/api/dbform", {{"name", "cars"}, {"id", id}});
  EXPECT_EQ(form["error"], test::Texts().Format("notfoundrow", id));
  EXPECT_EQ(s.Post("/api/dbdelete", {{"table", "cartypes"}, {"id", "2"}}), json::object());
}

TEST(FormApi, RightsOfTheUserDecideReadonlyAndRefusals) {
  Running s;
  auto user = s.User();
  ASSERT_TRUE(user);
  // A role id of 2 together with read-only levels gives a form marked readonly. Updates and
  // deletes are refused with the access text, while reading a row is still allowed.
  user->info.roleId = 2;
  user->info.levels.assign(64, pool::kRead);
  json form = s.Post("/api/dbform", {{"name", "cars"}});
  ASSERT_FALSE(form.contains("error")) << form.dump();
  EXPECT_EQ(form["readonly"], true);
  const std::string denied = test::Texts().Text("eaccess");
  EXPECT_EQ(s.Post("/api/dbupdate", {{"table", "cars"}, {"values", {{"vin", "X"}}}})["error"],
            denied);
  EXPECT_EQ(s.Post("/api/dbdelete", {{"table", "cartypes"}, {"id", "1"}})["error"], denied);
  EXPECT_FALSE(s.Post("/api/dbrow", {{"table", "cartypes"}, {"id", "1"}}).contains("error"));

  // Level 0 refuses reads as well. The dbrow call with an empty id is refused too, so the right is
  // checked before any row is looked up.
  user->info.levels.assign(64, 0);
  EXPECT_EQ(s.Post("/api/dbform", {{"name", "cars"}})["error"], denied);
  EXPECT_EQ(s.Post("/api/dbrow", {{"table", "cars"}, {"id", ""}})["error"], denied);
  EXPECT_EQ(s.Post("/api/dbget", {{"table", "cars"}, {"id", "1"}, {"column", "vin"}})["error"],
            denied);
}

TEST(FormApi, UnknownNamesAreRequestErrors) {
  Running s;
  // An unknown form name uses the "eform" text. An unknown table, an unknown column, and the
  // hidden passhash column of users all use "erequest" with the table's name, not the column's.
  struct Case {
    const char* path;
    json body;
    std::string error;
  } cases[] = {
      {"/api/dbform", {{"name", "nosuch"}}, test::Texts().Format("eform", "nosuch")},
      {"/api/dbrow",
       {{"table", "nosuch"}, {"id", "1"}},
       test::Texts().Format("erequest", "nosuch")},
      {"/api/dbcard", {{"table", "nosuch"}}, test::Texts().Format("erequest", "nosuch")},
      {"/api/dbget",
       {{"table", "cars"}, {"id", "1"}, {"column", "nosuch"}},
       test::Texts().Format("erequest", "cars")},
      {"/api/dbget",
       {{"table", "users"}, {"id", "1"}, {"column", "passhash"}},
       test::Texts().Format("erequest", "users")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.Post(c.path, c.body)["error"], c.error) << c.path << " " << c.body.dump();
  }
}

TEST(FormApi, CardListsVisibleFieldsWithWidths) {
  Running s;
  json card = s.Post("/api/dbcard", {{"table", "cars"}});
  ASSERT_FALSE(card.contains("error")) << card.dump();
  std::map<std::string, int> widths;
  // Maps each listed field name to its width. The key column id is never listed.
  for (const json& item : card["list"]) widths[item["name"]] = item["width"];
  EXPECT_EQ(widths.count("id"), 0u);
  // Width grows with a text field's length (15 gives 2, 50 gives 4, 80 gives 5), while links,
  // dates and ints get fixed widths.
  EXPECT_EQ(widths["vin"], 4);       // str 50
  EXPECT_EQ(widths["regsign"], 2);   // str 15
  EXPECT_EQ(widths["passorg"], 5);   // str 80
  EXPECT_EQ(widths["model"], 4);     // link
  EXPECT_EQ(widths["passdate"], 3);  // date
  EXPECT_EQ(widths["year"], 1);      // int
  json users = s.Post("/api/dbcard", {{"table", "users"}});
  // The hidden passhash field is left out of the card as well as the form.
  for (const json& item : users["list"]) EXPECT_NE(item["name"], "passhash");
}

}  // namespace
}  // namespace avto
