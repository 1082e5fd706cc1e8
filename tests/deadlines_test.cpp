// The deadline list "/avto/controldate" through the in-process server with its clock set: the
// 30-day window and its edges, every kind of deadline with its codes, the exclusions, the
// 50-entry cap and the order, the names of vehicles, the branch of a bound user and the
// rights of his group, and members of the wrong type. Also the calendar helpers it uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/lang.h"
#include "desk_server.h"
#include "fleet_clock.h"
#include "http/context.h"
#include "modules/fleet/calendar.h"
#include "service_server.h"

namespace avto {
namespace {

using nlohmann::json;
using namespace std::chrono;
using modules::fleet::Date;

using test::Day;
using test::kNow;
using test::kToday;
using test::Typed;

// ---- calendar ----

TEST(Calendar, MonthsAddedAsACalendarDoes) {
  // Adding months keeps the day when the target month has it, and otherwise gives that month's
  // last day. For example, 31.08.2024 + 6 gives 28.02.2025, and 29.02.2024 + 48 gives 29.02.2028.
  // The 2100 and 2000 cases follow the century rule.
  struct Case {
    Date from;
    int64_t months;
    Date want;
  } cases[] = {
      {2024y / August / 31, 6, 2025y / February / 28},
      {2023y / August / 31, 6, 2024y / February / 29},  // leap year
      {2024y / January / 31, 1, 2024y / February / 29},
      {2025y / January / 31, 1, 2025y / February / 28},
      {2024y / February / 29, 12, 2025y / February / 28},
      {2024y / February / 29, 48, 2028y / February / 29},
      {2100y / January / 31, 1, 2100y / February / 28},  // not a leap year
      {2000y / January / 31, 1, 2000y / February / 29},  // a leap year
      {2024y / November / 30, 3, 2025y / February / 28},
      {2024y / October / 31, 1, 2024y / November / 30},
      {2025y / January / 15, 6, 2025y / July / 15},
      {2025y / July / 31, 5, 2025y / December / 31},
      {2025y / December / 31, 1, 2026y / January / 31},
      {2025y / March / 15, 120, 2035y / March / 15},
  };
  for (const Case& c : cases) {
    auto got = modules::fleet::AddMonths(c.from, c.months);
    // TypedOf renders a Date as dd.mm.yyyy (29.02.2024 below), which is how results and inputs are
    // compared and shown.
    ASSERT_TRUE(got.has_value()) << modules::fleet::TypedOf(c.from) << " + " << c.months;
    EXPECT_EQ(modules::fleet::TypedOf(*got), modules::fleet::TypedOf(c.want))
        << modules::fleet::TypedOf(c.from) << " + " << c.months;
  }
  // A month added past December of year 9999 yields no date.
  EXPECT_FALSE(modules::fleet::AddMonths(9999y / December / 1, 1).has_value());
}

// ParseStored accepts exactly eight digits yyyymmdd of a real calendar date. A non-leap 29
// February, month 13, day 0, seven or nine characters, a letter, an empty text and all zeros are
// all refused.
TEST(Calendar, StoredDates) {
  EXPECT_EQ(modules::fleet::TypedOf(*modules::fleet::ParseStored("20240229")), "29.02.2024");
  for (const char* bad :
       {"20230229", "20241301", "20240100", "2024011", "202401011", "2024O101", "", "00000000"}) {
    EXPECT_FALSE(modules::fleet::ParseStored(bad).has_value()) << bad;
  }
}

// DaysLeft counts signed whole days from kNow's day to the date. The window limit is today
// (15.03.2025) plus 30 days, 20250414: day 29 is inside and day 30 is not. Any earlier
// eight-character date is inside, and empty or seven-character texts are not.
TEST(Calendar, DaysLeftAndWindow) {
  EXPECT_EQ(modules::fleet::DaysLeft(kToday, kNow), 0);
  EXPECT_EQ(modules::fleet::DaysLeft(Date{sys_days(kToday) + days(1)}, kNow), 1);
  EXPECT_EQ(modules::fleet::DaysLeft(Date{sys_days(kToday) - days(1)}, kNow), -1);
  EXPECT_EQ(modules::fleet::DaysLeft(Date{sys_days(kToday) - days(10)}, kNow), -10);
  EXPECT_EQ(modules::fleet::DaysLeft(Date{sys_days(kToday) + days(29)}, kNow), 29);
  EXPECT_EQ(modules::fleet::WindowLimit(kNow), "20250414");
  EXPECT_TRUE(modules::fleet::InWindow(Day(29), modules::fleet::WindowLimit(kNow)));
  EXPECT_FALSE(modules::fleet::InWindow(Day(30), modules::fleet::WindowLimit(kNow)));
  EXPECT_TRUE(modules::fleet::InWindow("19991231", modules::fleet::WindowLimit(kNow)));
  EXPECT_FALSE(modules::fleet::InWindow("", modules::fleet::WindowLimit(kNow)));
  EXPECT_FALSE(modules::fleet::InWindow("2025011", modules::fleet::WindowLimit(kNow)));
}

// ---- the list in the desktop mode (user 1 of workspace 0, all rights, no branch) ----

class ControlDate : public ::testing::Test {
 protected:
  // Fixes the server clock to kNow so that Day(n) falls n days from today. Models 1 and 2 give
  // vehicles names to show.
  ControlDate() {
    s_.App().HttpContext().now = [] { return kNow; };
    s_.Exec("INSERT INTO models (id, name) VALUES (1, 'ПАЗ'), (2, 'КамАЗ')");
  }
  json List(const json& body) { return s_.Post("/avto/controldate", body); }
  // Builds the request body from the two members the endpoint reads.
  json List(int64_t type, int64_t action) { return List({{"type", type}, {"action", action}}); }
  void Exec(const std::string& sql) { s_.Exec(sql); }

  test::DeskServer s_;
};

// The entries as "type/action/id/day" texts, in the order answered.
std::vector<std::string> Keys(const json& answer) {
  std::vector<std::string> keys;
  for (const auto& e : answer["list"]) {
    keys.push_back(fmt::format("{}/{}/{}/{}", e["type"].get<int>(), e["action"].get<int>(),
                               e["id"].get<std::string>(), e["day"].get<int>()));
  }
  return keys;
}

// Days 30 and 31 fall outside the window, while overdue dates are listed at any distance. Entries
// come earliest first, whatever their insertion order. Type 2 action 3 is a worker's licenseend.
TEST_F(ControlDate, WindowEdges) {
  struct Case {
    int id;
    int day;
    bool listed;
  } cases[] = {{1, 0, true},  {2, 29, true},  {3, 30, false},  {4, 31, false},
               {5, -1, true}, {6, -10, true}, {7, -400, true}, {8, 1, true}};
  for (const Case& c : cases) {
    Exec(fmt::format("INSERT INTO workers (id, fio, licenseend) VALUES ({}, 'Водитель {}', '{}')",
                     c.id, c.id, Day(c.day)));
  }
  json r = List(2, 3);
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["type"], 2);
  EXPECT_EQ(r["action"], 3);
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"2/3/7/-400", "2/3/6/-10", "2/3/5/-1", "2/3/1/0",
                                               "2/3/8/1", "2/3/2/29"}));
  const json& today = r["list"][3];
  EXPECT_EQ(today["date"], Typed(0));
  EXPECT_EQ(today["date"], "15.03.2025");
  EXPECT_EQ(today["name"], "Водитель 1");
  // Worker entries carry no vehicle id.
  EXPECT_EQ(today["idobj"], "");
}

// Codes: a car's regend and licend are actions 1 and 2 (type 1), and a worker's five dates are
// actions 3 to 7 (type 2). An insurance of kind k is action 7+k (type 3) and an inspection of kind
// k is 11+k (type 4). Each date is chosen so that its day equals its action, making date order and
// code order coincide.
TEST_F(ControlDate, EveryKindWithItsCodes) {
  Exec("INSERT INTO cars (id, regsign, model, regend, licend) VALUES (10, 'А010', 1, '" + Day(1) +
       "', '" + Day(2) + "')");
  Exec(fmt::format(
      "INSERT INTO workers (id, fio, licenseend, dstlicenseend, medexend, psihend, h20end) "
      "VALUES (20, 'Петров', '{}', '{}', '{}', '{}', '{}')",
      Day(3), Day(4), Day(5), Day(6), Day(7)));
  for (int kind = 1; kind <= 4; ++kind) {
    Exec(
        fmt::format("INSERT INTO insurance (id, car, insuretype, number, start, \"end\") VALUES "
                    "({}, 10, {}, 'P{}', '20240101', '{}')",
                    30 + kind, kind, kind, Day(7 + kind)));
    Exec(
        fmt::format("INSERT INTO techinsp (id, car, techinsptype, number, start, \"end\") VALUES "
                    "({}, 10, {}, 'T{}', '20240101', '{}')",
                    40 + kind, kind, kind, Day(11 + kind)));
  }
  json all = List(0, 0);
  ASSERT_FALSE(all.contains("error")) << all.dump();
  EXPECT_EQ(Keys(all), (std::vector<std::string>{
                           "1/1/10/1", "1/2/10/2", "2/3/20/3", "2/4/20/4", "2/5/20/5", "2/6/20/6",
                           "2/7/20/7", "3/8/31/8", "3/9/32/9", "3/10/33/10", "3/11/34/11",
                           "4/12/41/12", "4/13/42/13", "4/14/43/14", "4/15/44/15"}));
  for (const auto& e : all["list"]) {
    const int type = e["type"];
    // idobj holds the vehicle id only for policies and inspections.
    EXPECT_EQ(e["idobj"], type >= 3 ? "10" : "") << e.dump();
    // Vehicle entries join plate and model with "/"; policies and inspections use " / " with
    // spaces.
    EXPECT_EQ(e["name"], type == 1 ? "А010/ПАЗ" : type == 2 ? "Петров" : "А010 / ПАЗ") << e.dump();
  }

  // Each kind and each action alone.
  const int types[] = {0, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4};
  for (int action = 1; action <= 15; ++action) {
    // Each action is asked both with type 0, meaning any type, and with its own type, and must
    // give exactly its one entry.
    for (int type : {0, types[action]}) {
      json one = List(type, action);
      ASSERT_EQ(one["list"].size(), 1u) << type << "/" << action << " " << one.dump();
      EXPECT_EQ(one["list"][0]["action"], action);
      EXPECT_EQ(one["list"][0]["type"], types[action]);
    }
  }
  // A kind with the action of another kind lists nothing.
  EXPECT_EQ(List(1, 3)["list"], json::array());
  EXPECT_EQ(List(3, 12)["list"], json::array());
  // Action 0 lists the whole type: the worker's five dates and the four inspections.
  EXPECT_EQ(List(2, 0)["list"].size(), 5u);
  EXPECT_EQ(List(4, 0)["list"].size(), 4u);
}

// Policy i+1 has kind kinds[i] and falls due on day i. Action 9 (kind 2) therefore picks ids 2 and
// 3 on days 1 and 2.
TEST_F(ControlDate, PoliciesByKind) {
  Exec("INSERT INTO cars (id, regsign, model) VALUES (10, 'А010', 1)");
  const int kinds[] = {1, 2, 2, 3, 4, 1};
  for (int i = 0; i < 6; ++i) {
    Exec(
        fmt::format("INSERT INTO insurance (id, car, insuretype, number, start, \"end\") VALUES "
                    "({}, 10, {}, 'P', '20240101', '{}')",
                    i + 1, kinds[i], Day(i)));
  }
  json kasko = List(3, 9);
  EXPECT_EQ(Keys(kasko), (std::vector<std::string>{"3/9/2/1", "3/9/3/2"}));
  EXPECT_EQ(List(3, 0)["list"].size(), 6u);
}

// A car or worker with an outdate, and a policy or inspection with renew 1, is left out, so only
// the id 2 rows remain. Sorting ignores the order among entries due the same day.
TEST_F(ControlDate, RetiredAndRenewedAreNeverListed) {
  Exec("INSERT INTO cars (id, regsign, model, regend, outdate) VALUES (1, 'А001', 1, '" + Day(1) +
       "', '20240101'), (2, 'А002', 1, '" + Day(1) + "', '')");
  Exec("INSERT INTO workers (id, fio, licenseend, outdate) VALUES (1, 'Уволен', '" + Day(1) +
       "', '20240101'), (2, 'Работает', '" + Day(1) + "', '')");
  Exec(
      "INSERT INTO insurance (id, car, insuretype, number, start, \"end\", renew) VALUES "
      "(1, 2, 1, 'P1', '20240101', '" +
      Day(1) + "', 1), (2, 2, 1, 'P2', '20240101', '" + Day(1) + "', 0)");
  Exec(
      "INSERT INTO techinsp (id, car, techinsptype, number, start, \"end\", renew) VALUES "
      "(1, 2, 1, 'T1', '20240101', '" +
      Day(1) + "', 1), (2, 2, 1, 'T2', '20240101', '" + Day(1) + "', 0)");
  json r = List(0, 0);
  std::vector<std::string> keys = Keys(r);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"1/1/2/1", "2/3/2/1", "3/8/2/1", "4/12/2/1"}));
}

// Worker i+1 is due on day 29-i, so the days run from 29 down to -30. The cap keeps the 50
// earliest, days -30 to 19, in rising order.
TEST_F(ControlDate, SixtyDueGiveTheFiftyEarliest) {
  std::string rows;
  for (int i = 0; i < 60; ++i) {
    // Inserted latest first, so that the answer's order is the sort's.
    rows += fmt::format("{}({}, 'Р{}', '{}')", i ? "," : "", i + 1, i, Day(29 - i));
  }
  Exec("INSERT INTO workers (id, fio, licenseend) VALUES " + rows);
  json r = List(0, 0);
  ASSERT_EQ(r["list"].size(), 50u);
  EXPECT_EQ(r["list"][0]["day"], 29 - 59);
  EXPECT_EQ(r["list"][49]["day"], 29 - 10);
  for (size_t i = 1; i < 50; ++i) {
    EXPECT_LT(r["list"][i - 1]["day"].get<int>(), r["list"][i]["day"].get<int>());
  }
}

// An empty body defaults type and action to 0 and echoes them back. A date 45 days ahead lies
// outside the window.
TEST_F(ControlDate, NothingDueIsAnEmptyList) {
  Exec("INSERT INTO workers (id, fio, licenseend) VALUES (1, 'Р', '" + Day(45) + "')");
  json r = List(json::object());
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r, (json{{"type", 0}, {"action", 0}, {"list", json::array()}}));
}

TEST_F(ControlDate, MembersInTheirOrder) {
  Exec("INSERT INTO workers (id, fio, licenseend) VALUES (1, 'Р', '" + Day(2) + "')");
  // Posts through a raw HTTP client so that the answer's text, including the order of its members,
  // is compared byte for byte.
  auto c = s_.Client();
  auto r = c.Post("/avto/controldate", {{"Host", s_.Host()}}, R"({"type":2,"action":0})",
                  "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"type":2,"action":0,"list":[{"id":"1","idobj":"","type":2,"action":3,)"
                     R"("name":"Р","date":"17.03.2025","day":2}]})");
}

// A model id of 0 or of no stored model leaves the plate alone. A policy whose car is gone is
// named by the car id and gets an empty idobj.
TEST_F(ControlDate, VehicleNames) {
  // A vehicle without a model is named by its plate alone; a policy of a vehicle that is gone
  // by the vehicle's id, with no vehicle id beside it.
  Exec("INSERT INTO cars (id, regsign, model, regend) VALUES (1, 'А001', 0, '" + Day(1) +
       "'), (2, 'А002', 2, '" + Day(2) + "'), (3, 'А003', 77, '" + Day(3) + "')");
  Exec(
      "INSERT INTO insurance (id, car, insuretype, number, start, \"end\") VALUES "
      "(1, 1, 1, 'P', '20240101', '" +
      Day(4) + "'), (2, 99, 1, 'P', '20240101', '" + Day(5) + "')");
  json r = List(0, 0);
  ASSERT_EQ(r["list"].size(), 5u) << r.dump();
  EXPECT_EQ(r["list"][0]["name"], "А001");
  EXPECT_EQ(r["list"][1]["name"], "А002/КамАЗ");
  EXPECT_EQ(r["list"][2]["name"], "А003");
  EXPECT_EQ(r["list"][3]["name"], "А001");
  EXPECT_EQ(r["list"][3]["idobj"], "1");
  EXPECT_EQ(r["list"][4]["name"], "99");
  EXPECT_EQ(r["list"][4]["idobj"], "");
}

// '20250230' has eight characters and is below the limit, so it is listed, but it is not a
// calendar date: the date shows empty and day 0. The seven-character and empty dates are not
// listed.
TEST_F(ControlDate, DatesThatDoNotReadAsDates) {
  // Eight characters below the limit are listed; a date that is no calendar date shows empty.
  Exec(
      "INSERT INTO workers (id, fio, licenseend, medexend) VALUES (1, 'Р', '20250230', "
      "'2025031'), (2, 'Р2', '', '')");
  json r = List(0, 0);
  ASSERT_EQ(r["list"].size(), 1u) << r.dump();
  EXPECT_EQ(r["list"][0]["date"], "");
  EXPECT_EQ(r["list"][0]["day"], 0);
}

// 01.04.2025 is 17 days after 15.03.2025. With the clock 20 days later, it is 3 days overdue. With
// the clock 20 days earlier, it is 37 days ahead and outside the window.
TEST_F(ControlDate, TheClockOfTheServer) {
  Exec("INSERT INTO workers (id, fio, licenseend) VALUES (1, 'Р', '20250401')");
  EXPECT_EQ(List(0, 0)["list"][0]["day"], 17);
  s_.App().HttpContext().now = [] { return kNow + days(20); };
  EXPECT_EQ(List(0, 0)["list"][0]["day"], -3);
  s_.App().HttpContext().now = [] { return kNow - days(20); };
  EXPECT_EQ(List(0, 0)["list"], json::array());
}

// A string, a fraction, a boolean and an array each fail binding. The error must start with the
// ebind text up to its %s placeholder, and no list is answered.
TEST_F(ControlDate, MembersOfTheWrongType) {
  const std::string ebind = test::Texts().Text("ebind");
  const std::string bind = ebind.substr(0, ebind.find("%s"));
  for (const json& body : {json{{"type", "1"}}, json{{"action", 1.5}}, json{{"type", true}},
                           json{{"action", json::array()}}}) {
    json r = List(body);
    EXPECT_EQ(r.value("error", "").rfind(bind, 0), 0u) << body.dump() << " " << r.dump();
    EXPECT_FALSE(r.contains("list"));
  }
}

// ---- branches and rights in the multi-workspace service ----

// Workspace 1 with vehicles, workers, policies and inspections due in branches 3 and 5; a
// clerk (user 2) bound to branch 3 with the rights of the case.
class ControlDateScoped : public ::testing::Test {
 protected:
  // Fixes the clock, signs up the owner, and fills workspace 1 so that each of the four types has
  // one entry in branch 3 and one in branch 5; a policy or inspection is in its car's branch. The
  // clerk, user 2, gets the case's rights text and branch.
  void Start(const std::string& rights, int64_t branch = 3) {
    s_.App().HttpContext().now = [] { return kNow; };
    owner_ = s_.SignUp("owner", "secret1");
    Exec("INSERT INTO branches (id, name) VALUES (3, 'Север'), (5, 'Юг')");
    Exec("INSERT INTO models (id, name) VALUES (1, 'ПАЗ')");
    Exec("INSERT INTO cars (id, regsign, model, branch, regend) VALUES (30, 'С030', 1, 3, '" +
         Day(1) + "'), (50, 'Ю050', 1, 5, '" + Day(1) + "')");
    Exec("INSERT INTO workers (id, fio, branch, licenseend) VALUES (31, 'Северов', 3, '" + Day(2) +
         "'), (51, 'Южин', 5, '" + Day(2) + "')");
    Exec(
        "INSERT INTO insurance (id, car, insuretype, number, start, \"end\") VALUES "
        "(32, 30, 1, 'P', '20240101', '" +
        Day(3) + "'), (52, 50, 1, 'P', '20240101', '" + Day(3) + "')");
    Exec(
        "INSERT INTO techinsp (id, car, techinsptype, number, start, \"end\") VALUES "
        "(33, 30, 1, 'T', '20240101', '" +
        Day(4) + "'), (53, 50, 1, 'T', '20240101', '" + Day(4) + "')");
    s_.AddUser(1, 2, "clerk", "secret2", rights, branch);
    clerk_ = s_.SignIn(1, "clerk", "secret2");
  }
  // Statements run against workspace 1, and requests are sent with the owner's or the clerk's
  // session.
  void Exec(const std::string& sql) { s_.Exec(1, sql); }
  json Owner(const json& body) { return s_.Post("/avto/controldate", body, owner_); }
  json Clerk(const json& body) { return s_.Post("/avto/controldate", body, clerk_); }

  test::ServiceServer s_;
  std::string owner_, clerk_;
};

// The clerk bound to branch 3 gets only car 30, worker 31, policy 32 and inspection 33. The owner
// gets all eight.
TEST_F(ControlDateScoped, ABoundUserSeesHisBranch) {
  Start("0110");
  std::vector<std::string> clerk = Keys(Clerk({{"type", 0}}));
  EXPECT_EQ(clerk, (std::vector<std::string>{"1/1/30/1", "2/3/31/2", "3/8/32/3", "4/12/33/4"}));
  std::vector<std::string> owner = Keys(Owner({{"type", 0}}));
  EXPECT_EQ(owner.size(), 8u);
}

// With these rights, worker 31 drops out of the full list, and asking for type 2 alone is refused
// with the eaccess text.
TEST_F(ControlDateScoped, WorkersNeedTheRightOnWorkers) {
  // Fleet read only: the workers' deadlines are left out, and asked for alone refused.
  Start("0100");
  EXPECT_EQ(Keys(Clerk({{"type", 0}})),
            (std::vector<std::string>{"1/1/30/1", "3/8/32/3", "4/12/33/4"}));
  EXPECT_EQ(Clerk({{"type", 2}}).value("error", ""), test::Texts().Text("eaccess"));
}

// With these rights and no branch, a request for worker deadlines is refused with the eaccess text
// and carries no list.
TEST_F(ControlDateScoped, NoRightOnTheFleetIsRefused) {
  Start("0010", 0);
  json r = Clerk({{"type", 2}});
  EXPECT_EQ(r.value("error", ""), test::Texts().Text("eaccess"));
  EXPECT_FALSE(r.contains("list"));
}

}  // namespace
}  // namespace avto
