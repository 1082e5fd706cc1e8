// Maintenance control and planning through the in-process server with its clock set: the
// colours and order of "/avto/controlto", the plan that "/avto/planupdate" computes from the
// regulation and the journal (months added as a calendar does), the mileage date stamped by
// "/avto/atsupdate", the update mark of both saves, the listing "/avto/overbranch", and for
// a user bound to a branch and his rights, what each of them reaches and refuses.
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
#include "pool/pool.h"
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

// The beginning of a catalogue text, before its first placeholder.
std::string Lead(const char* key) {
  const std::string text = test::Texts().Text(key);
  // When the text has no '%', find returns npos and substr keeps the whole text. Tests compare
  // errors by this prefix because the rest of such texts carries details they do not fix.
  return text.substr(0, text.find('%'));
}

// The desk server with a clock each test can move, one model and three regulations. Regulation 1
// has a period of 6, an interval of 10000 and relmeter set. Regulation 2 has the same period and
// interval without relmeter. Regulation 3 has neither period nor interval.
class Maintenance : public ::testing::Test {
 protected:
  Maintenance() {
    // The hook captures this and reads now_ on every call. Assigning now_ inside a test therefore
    // moves the server's today for the requests that follow.
    s_.App().HttpContext().now = [this] { return now_; };
    Exec("INSERT INTO models (id, name) VALUES (1, 'ПАЗ')");
    Exec(
        "INSERT INTO reglament (id, name, period, odometer, relmeter) VALUES "
        "(1, 'ТО-1', 6, 10000, 1), (2, 'Замена масла', 6, 10000, 0), (3, 'Аккумулятор', 0, 0, 0)");
  }
  void Exec(const std::string& sql) { s_.Exec(sql); }
  std::string Scalar(const std::string& sql) {
    auto row = s_.Db().Sql().QueryRow(sql);
    EXPECT_TRUE(row.ok()) << sql;
    return row.ok() ? engine::sql::AsText((*row)[0]) : "<none>";
  }
  json Control(const json& body) { return s_.Post("/avto/controlto", body); }
  // An empty id asks the endpoint to create a plan; a non-empty one names the plan to change. The
  // answer carries the saved row's id as a string.
  json Plan(const json& values, const std::string& id = "") {
    return s_.Post("/avto/planupdate", {{"table", "planto"}, {"id", id}, {"values", values}});
  }
  // Same request shape as Plan, for the cars table: an empty id creates a vehicle.
  json Ats(const json& values, const std::string& id) {
    return s_.Post("/avto/atsupdate", {{"table", "cars"}, {"id", id}, {"values", values}});
  }
  // Tests clear the update mark of workspace 0 with Updated(false) before a save, so IsUpdated
  // afterwards shows whether that save set it.
  pool::PoolDB& Workspace() { return **s_.App().Pool().Open(0); }

  // The expectations read kNow as 15 March 2025: an odometer saved without a date is stamped
  // 20250315.
  TimePoint now_ = kNow;
  test::DeskServer s_;
};

// The plans listed as "id:date/datecolor:km/kmcolor".
std::vector<std::string> Plans(const json& answer) {
  // id and date are read as strings and km and the colours as integers, so an answer whose member
  // types change fails here.
  std::vector<std::string> out;
  for (const auto& p : answer["list"]) {
    out.push_back(fmt::format("{}:{}/{}:{}/{}", p["id"].get<std::string>(),
                              p["date"].get<std::string>(), p["datecolor"].get<int>(),
                              p["km"].get<int>(), p["kmcolor"].get<int>()));
  }
  return out;
}

TEST_F(Maintenance, ColoursByDate) {
  Exec("INSERT INTO cars (id, regsign, model) VALUES (1, 'А001', 1)");
  // Plans fall due this many days from today. The expected list shows the thresholds. Days -5, 3
  // and 6 get colour 2; days 7, 10 and 13 get 1; days 14, 20 and 29 get 0. Days 30 and 40 are not
  // listed at all.
  const int due[] = {3, 10, 20, 40, -5, 6, 7, 13, 14, 29, 30};
  for (int i = 0; i < 11; ++i) {
    Exec(fmt::format("INSERT INTO planto (id, car, reglament, start) VALUES ({}, 1, 1, '{}')",
                     i + 1, Day(due[i])));
  }
  json r = Control({{"date", true}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["date"], true);
  EXPECT_EQ(r["km"], false);
  auto at = [](int id, int day, int colour) {
    return fmt::format("{}:{}/{}:0/0", id, Typed(day), colour);
  };
  // Plans without a planned mileage show km 0 with colour 0, and the list runs by due date with
  // the overdue plan first.
  EXPECT_EQ(Plans(r), (std::vector<std::string>{at(5, -5, 2), at(1, 3, 2), at(6, 6, 2), at(7, 7, 1),
                                                at(2, 10, 1), at(8, 13, 1), at(9, 14, 0),
                                                at(3, 20, 0), at(10, 29, 0)}));
  // The first row names the vehicle as regsign/model name and carries car as a string but
  // reglament as an integer.
  const json& first = r["list"][0];
  EXPECT_EQ(first["car"], "1");
  EXPECT_EQ(first["name"], "А001/ПАЗ");
  EXPECT_EQ(first["reglament"], 1);
}

TEST_F(Maintenance, ColoursByMileage) {
  // Every plan below expects 100000, so the remaining mileage is 100000 minus the reading. For
  // example 98700 leaves 1300 and 101000 leaves -1000.
  const char* odometers[] = {"98700", "97300", "97200", "101000", "98600", "98601"};
  for (int i = 0; i < 6; ++i) {
    Exec(fmt::format("INSERT INTO cars (id, regsign, model, odometer) VALUES ({}, 'А{}', 1, '{}')",
                     i + 1, i + 1, odometers[i]));
    Exec(fmt::format("INSERT INTO planto (id, car, reglament, odometer) VALUES ({}, {}, 1, 100000)",
                     i + 1, i + 1));
  }
  // A plan without a planned mileage, and one whose vehicle has none, are not listed.
  Exec("INSERT INTO cars (id, regsign, model, odometer) VALUES (7, 'А7', 1, '')");
  // Car 7 has an empty odometer, and plan 8 has a planned mileage of 0.
  Exec(
      "INSERT INTO planto (id, car, reglament, odometer) VALUES (7, 7, 1, 100000), "
      "(8, 1, 1, 0)");
  // From the expected list, a remaining 1399 or less gets colour 2, 1400 to 2700 gets 1, and 2800
  // gets 0 but is still listed. The date column stays empty without colour.
  json r = Control({{"km", true}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // Equal keys keep the order of the query (the least remaining mileage first).
  EXPECT_EQ(Plans(r), (std::vector<std::string>{"4:/0:-1000/2", "1:/0:1300/2", "6:/0:1399/2",
                                                "5:/0:1400/1", "2:/0:2700/1", "3:/0:2800/0"}));
}

TEST_F(Maintenance, BothCriteriaWhenNeitherIsOn) {
  Exec("INSERT INTO cars (id, regsign, model, odometer) VALUES (1, 'А001', 1, '98700')");
  // Plan 1 has a date and a mileage, plan 2 a mileage only, and plan 3 a date only.
  Exec(
      "INSERT INTO planto (id, car, reglament, start, odometer) VALUES "
      "(1, 1, 1, '" +
      Day(20) + "', 100000), (2, 1, 1, '', 150000), (3, 1, 1, '" + Day(3) + "', 0)");
  // Sending both flags false is answered as if both were on, as the echoed flags show. Plan 2 is
  // listed by mileage alone: 150000 - 98700 = 51300, colour 0.
  json r = Control({{"date", false}, {"km", false}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["date"], true);
  EXPECT_EQ(r["km"], true);
  // Plan 1 is due by date and listed once; its key is the smaller of 20 days and 6 units.
  EXPECT_EQ(Plans(r),
            (std::vector<std::string>{fmt::format("3:{}/2:0/0", Typed(3)),
                                      fmt::format("1:{}/0:1300/2", Typed(20)), "2:/0:51300/0"}));
}

TEST_F(Maintenance, OneCriterionOff) {
  Exec("INSERT INTO cars (id, regsign, model, odometer) VALUES (1, 'А001', 1, '98700')");
  // Plan 3 is 60 days away but only 1000 km short of 99000 against a reading of 98700. It is
  // therefore listed only when mileage counts.
  Exec(
      "INSERT INTO planto (id, car, reglament, start, odometer) VALUES "
      "(1, 1, 1, '" +
      Day(3) + "', 100000), (2, 1, 1, '" + Day(20) + "', 0), (3, 1, 1, '" + Day(60) + "', 99000)");
  // By date only: a plan that also carries a mileage sorts after the plans by date alone.
  EXPECT_EQ(Plans(Control({{"date", true}})),
            (std::vector<std::string>{fmt::format("2:{}/0:0/0", Typed(20)),
                                      fmt::format("1:{}/2:1300/0", Typed(3))}));
  // By mileage only: the dates are shown without colour.
  EXPECT_EQ(Plans(Control({{"km", true}})),
            (std::vector<std::string>{fmt::format("3:{}/0:300/2", Typed(60)),
                                      fmt::format("1:{}/0:1300/2", Typed(3))}));
}

TEST_F(Maintenance, RegulationsAndTheirFilter) {
  Exec("INSERT INTO cars (id, regsign, model) VALUES (1, 'А001', 1)");
  Exec("INSERT INTO planto (id, car, reglament, start) VALUES (1, 1, 1, '" + Day(1) +
       "'), (2, 1, 2, '" + Day(2) + "')");
  // An empty body lists every plan and every regulation.
  json all = Control(json::object());
  // The regulation list opens with a placeholder entry of id 0, then runs by name rather than by
  // id.
  EXPECT_EQ(all["reglaments"], (json::array({{{"id", 0}, {"name", "-"}},
                                             {{"id", 3}, {"name", "Аккумулятор"}},
                                             {{"id", 2}, {"name", "Замена масла"}},
                                             {{"id", 1}, {"name", "ТО-1"}}})));
  EXPECT_EQ(all["list"].size(), 2u);
  // The filter is echoed back and keeps only the plans of regulation 2.
  json two = Control({{"reglament", 2}});
  EXPECT_EQ(two["reglament"], 2);
  ASSERT_EQ(two["list"].size(), 1u);
  EXPECT_EQ(two["list"][0]["id"], "2");
}

TEST_F(Maintenance, NamesOfVehiclesWithoutModelOrGone) {
  // Model 0 matches no model, so the name is the registration sign alone. Plan 2 points at car 9,
  // which does not exist, and is still listed under the car id.
  Exec("INSERT INTO cars (id, regsign, model) VALUES (1, 'А001', 0)");
  Exec("INSERT INTO planto (id, car, reglament, start) VALUES (1, 1, 1, '" + Day(1) +
       "'), (2, 9, 1, '" + Day(2) + "')");
  json r = Control({{"date", true}});
  ASSERT_EQ(r["list"].size(), 2u) << r.dump();
  EXPECT_EQ(r["list"][0]["name"], "А001");
  EXPECT_EQ(r["list"][1]["name"], "9");
}

TEST_F(Maintenance, MileageThatIsNoNumber) {
  Exec("INSERT INTO cars (id, regsign, model, odometer) VALUES (4, 'А001', 1, '12abc')");
  Exec("INSERT INTO planto (id, car, reglament, odometer) VALUES (1, 4, 1, 100000)");
  // One unreadable reading fails the whole request. The error names the car id and the text, and
  // no list is returned at all.
  json r = Control(json::object());
  EXPECT_EQ(r.value("error", ""), test::Texts().Format("enotnumber", "4", "12abc"));
  EXPECT_FALSE(r.contains("list"));
}

TEST_F(Maintenance, ControlMembersOfTheWrongType) {
  // Each body sends one member with a type the endpoint does not bind, and each must be refused
  // with the ebind text.
  for (const json& body : {json{{"reglament", "1"}}, json{{"date", 1}}, json{{"km", "yes"}}}) {
    json r = Control(body);
    EXPECT_EQ(r.value("error", "").rfind(Lead("ebind"), 0), 0u) << body.dump() << r.dump();
  }
}

// ---- saving a plan ----

TEST_F(Maintenance, PlanFromTheRegulationAndTheJournal) {
  // The car reads 70000 and the journal holds one entry for each of regulations 1 and 2. Both
  // entries end on 20250115 at 50000.
  Exec("INSERT INTO cars (id, regsign, model, odometer) VALUES (1, 'А001', 1, '70000')");
  Exec(
      "INSERT INTO journal (id, car, typejournal, reglament, start, \"end\", odometer) VALUES "
      "(1, 1, 1, 1, '20250110', '20250115', 50000), (2, 1, 1, 2, '20250110', '20250115', 50000)");
  Workspace().Updated(false);
  // Relative interval: from the mileage of the last service; values sent are replaced.
  json r = Plan({{"car", "1"}, {"reglament", "1"}, {"start", "01.01.2030"}, {"odometer", 5}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  const std::string id = r["id"];
  EXPECT_EQ(Scalar("SELECT start || ' ' || odometer FROM planto WHERE id=" + id), "20250715 60000");
  EXPECT_TRUE(Workspace().IsUpdated());
  // Not relative: the interval alone.
  r = Plan({{"car", 1}, {"reglament", 2}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(
      Scalar("SELECT start || ' ' || odometer FROM planto WHERE id=" + r["id"].get<std::string>()),
      "20250715 10000");
  // No journal entry: six months from today, and the vehicle's mileage plus the interval.
  Exec("INSERT INTO cars (id, regsign, model, odometer) VALUES (2, 'А002', 1, '70000')");
  // Car 2 has no journal entry. Today 20250315 plus 6 months gives 20250915, and 70000 + 10000
  // gives 80000.
  r = Plan({{"car", "2"}, {"reglament", "1"}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(
      Scalar("SELECT start || ' ' || odometer FROM planto WHERE id=" + r["id"].get<std::string>()),
      "20250915 80000");
  // A regulation without period or interval plans nothing; the values sent stay.
  r = Plan({{"car", "2"}, {"reglament", "3"}, {"start", "01.05.2025"}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(
      Scalar("SELECT start || ' ' || odometer FROM planto WHERE id=" + r["id"].get<std::string>()),
      "20250501 0");
}

TEST_F(Maintenance, PlanBaseOfTheJournal) {
  // The last entry by id; its end, else its start; its mileage when positive, else the car's.
  Exec(
      "INSERT INTO cars (id, regsign, model, odometer) VALUES (1, 'А001', 1, '70000'), "
      "(2, 'А002', 1, '70000'), (3, 'А003', 1, 'x')");
  // Entry 2 is car 1's later entry and has no end. Entry 3 of car 2 has no dates but a mileage.
  // Entry 4 of car 3 has an unreadable start, and the car's reading is not a number either.
  Exec(
      "INSERT INTO journal (id, car, typejournal, reglament, start, \"end\", odometer) VALUES "
      "(1, 1, 1, 1, '20240101', '20240105', 40000), (2, 1, 1, 1, '20250201', '', 0), "
      "(3, 2, 1, 1, '', '', 30000), (4, 3, 1, 1, 'bad', '', 0)");
  struct Case {
    const char* car;
    const char* want;
  } cases[] = {
      {"1", "20250801 80000"},  // start of entry 2, the car's mileage
      {"2", "20250915 40000"},  // no date: today
      {"3", "20250915 10000"},  // a date that does not read: today; no mileage anywhere
  };
  // Every case uses relative regulation 1, whose interval 10000 is added to the base mileage that
  // case shows.
  for (const Case& c : cases) {
    json r = Plan({{"car", c.car}, {"reglament", 1}});
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(Scalar("SELECT start || ' ' || odometer FROM planto WHERE id=" +
                     r["id"].get<std::string>()),
              c.want)
        << c.car;
  }
}

// Months are added as a calendar does: a day past the end of the target month falls back to that
// month's last day. For example, 31 August plus 6 months gives 28 February, or 29 February in a
// leap year.
TEST_F(Maintenance, PlanDatesAcrossMonthEndsAndLeapYears) {
  struct Case {
    const char* end;
    int period;
    const char* want;
  } cases[] = {
      {"20240831", 6, "20250228"},  {"20230831", 6, "20240229"},  {"20240131", 1, "20240229"},
      {"20240229", 12, "20250228"}, {"20240229", 48, "20280229"}, {"20241130", 3, "20250228"},
      {"20241031", 1, "20241130"},  {"20251231", 2, "20260228"},  {"20250115", 6, "20250715"},
      {"20250715", 24, "20270715"},
  };
  // n gives each case its own regulation and car, starting at 101, so every car has exactly one
  // journal entry to count from.
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    // Each regulation carries only a period, so only the planned start is checked.
    Exec(fmt::format("INSERT INTO reglament (id, name, period) VALUES ({}, 'R{}', {})", 100 + n, n,
                     c.period));
    Exec(fmt::format("INSERT INTO cars (id, regsign, model) VALUES ({}, 'А{}', 1)", 100 + n, n));
    Exec(
        fmt::format("INSERT INTO journal (car, typejournal, reglament, \"end\") VALUES "
                    "({}, 1, {}, '{}')",
                    100 + n, 100 + n, c.end));
    json r = Plan({{"car", 100 + n}, {"reglament", 100 + n}});
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(Scalar("SELECT start FROM planto WHERE id=" + r["id"].get<std::string>()), c.want)
        << c.end << " + " << c.period;
  }
  // From today, on the last day of a month.
  Exec("INSERT INTO cars (id, regsign, model) VALUES (1, 'А001', 1)");
  // Car 1 has no journal entry, so regulation 2 counts 6 months from the moved clock. Today, 31
  // August 2025, becomes 28 February 2026.
  now_ = TimePoint(sys_days(2025y / August / 31)) + hours(12);
  json r = Plan({{"car", 1}, {"reglament", 2}});
  EXPECT_EQ(Scalar("SELECT start FROM planto WHERE id=" + r["id"].get<std::string>()), "20260228");
  // Counting from 31 August 2023 lands in a leap year and gives 29 February 2024.
  now_ = TimePoint(sys_days(2023y / August / 31)) + hours(12);
  r = Plan({{"car", 1}, {"reglament", 2}});
  EXPECT_EQ(Scalar("SELECT start FROM planto WHERE id=" + r["id"].get<std::string>()), "20240229");
}

TEST_F(Maintenance, AnExistingPlanIsSavedAsSent) {
  Exec("INSERT INTO cars (id, regsign, model, odometer) VALUES (1, 'А001', 1, '70000')");
  Exec("INSERT INTO planto (id, car, reglament, start, odometer) VALUES (5, 1, 1, '20250101', 1)");
  Workspace().Updated(false);
  // An existing plan is not recomputed. Switching to regulation 2 keeps the start 20250101 and
  // odometer 1 already stored, and the car is kept because it is not sent.
  json r = Plan({{"reglament", "2"}, {"comment", "перенесено"}}, "5");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["id"], "5");
  EXPECT_EQ(Scalar("SELECT reglament || ' ' || start || ' ' || odometer || ' ' || comment FROM "
                   "planto WHERE id=5"),
            "2 20250101 1 перенесено");
  // A change to an existing plan still sets the update mark.
  EXPECT_TRUE(Workspace().IsUpdated());
}

TEST_F(Maintenance, PlanBadInputWritesNothing) {
  Exec("INSERT INTO cars (id, regsign, model) VALUES (1, 'А001', 1)");
  Exec("INSERT INTO planto (id, car, reglament, start) VALUES (5, 1, 1, '20250101')");
  Workspace().Updated(false);
  struct Case {
    json request;
    std::string error;  // the whole text, or the beginning of the ebind text
  } cases[] = {
      {{{"table", "planto"}, {"id", ""}, {"values", "car=1"}}, Lead("ebind")},
      {{{"table", "planto"}, {"id", 0}, {"values", {{"car", "1"}, {"reglament", "1"}}}},
       Lead("ebind")},
      {{{"table", "planto"}, {"values", {{"car", json::object()}, {"reglament", "1"}}}},
       Lead("ebind")},
      {{{"table", "planto"}, {"values", {{"car", "1"}, {"reglament", true}}}}, Lead("ebind")},
      {{{"table", "planto"}, {"values", {{"reglament", "1"}}}}, test::Texts().Text("enocar")},
      {{{"table", "planto"}, {"values", {{"car", "1"}}}}, test::Texts().Text("enoreglament")},
      {{{"table", "planto"}, {"values", {{"car", "999"}, {"reglament", "1"}}}},
       test::Texts().Format("notfoundrow", "999")},
      {{{"table", "planto"}, {"values", {{"car", "А001"}, {"reglament", "1"}}}},
       test::Texts().Format("notfoundrow", "А001")},
      {{{"table", "planto"}, {"values", {{"car", "1"}, {"reglament", "999"}}}},
       test::Texts().Format("notfoundrow", "999")},
      {{{"table", "planto"}, {"id", "999"}, {"values", {{"comment", "x"}}}},
       test::Texts().Format("notfoundrow", "999")},
      {{{"table", "planto"}, {"id", "abc"}, {"values", {{"comment", "x"}}}},
       test::Texts().Format("notfoundrow", "abc")},
      {{{"table", "planto"}, {"id", "5"}, {"values", {{"car", "999"}}}},
       test::Texts().Format("notfoundrow", "999")},
      {{{"table", "planto"}, {"id", "5"}, {"values", {{"reglament", "77"}}}},
       test::Texts().Format("notfoundrow", "77")},
      {{{"table", "cars"}, {"values", {{"car", "1"}, {"reglament", "1"}}}},
       test::Texts().Format("erequest", "cars")},
      {{{"values", {{"car", "1"}, {"reglament", "1"}}}}, test::Texts().Format("erequest", "")},
  };
  // Each request is posted on its own against the same data. rfind(c.error, 0) == 0 holds only
  // when the error begins with the expected text.
  for (const Case& c : cases) {
    json r = s_.Post("/avto/planupdate", c.request);
    EXPECT_EQ(r.value("error", "").rfind(c.error, 0), 0u) << c.request.dump() << " -> " << r.dump();
    // No refused request returns an id.
    EXPECT_FALSE(r.contains("id")) << c.request.dump();
  }
  // Some cases pass every check but the last, such as an unknown regulation with a valid car.
  // Still only plan 5 exists afterwards, unchanged and without a comment, and the update mark
  // stays clear.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM planto"), "1");
  EXPECT_EQ(Scalar("SELECT car || ' ' || reglament || ' ' || start || ' ' || IFNULL(comment, '') "
                   "FROM planto"),
            "1 1 20250101 ");
  EXPECT_FALSE(Workspace().IsUpdated());
}

// ---- saving a vehicle ----

TEST_F(Maintenance, MileageReadingIsDated) {
  // The stored reading is dated 20240101 before the saves below.
  Exec(
      "INSERT INTO cars (id, regsign, model, odometer, odometerdate) VALUES "
      "(1, 'А001', 1, '1000', '20240101')");
  auto dated = [&] {
    return Scalar("SELECT odometer || ' ' || odometerdate FROM cars WHERE id=1");
  };
  Workspace().Updated(false);
  // A mileage sent without a date is stamped with today, 20250315, and the save sets the update
  // mark.
  json r = Ats({{"odometer", "71000"}}, "1");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["id"], "1");
  EXPECT_EQ(dated(), "71000 20250315");
  EXPECT_TRUE(Workspace().IsUpdated());

  // A date sent as dd.mm.yyyy is stored as given, 20250301.
  ASSERT_FALSE(Ats({{"odometer", "72000"}, {"odometerdate", "01.03.2025"}}, "1").contains("error"));
  EXPECT_EQ(dated(), "72000 20250301");
  now_ += days(2);
  // An empty date counts as none and is replaced by today, now 20250317. An integer mileage is
  // accepted as well.
  ASSERT_FALSE(Ats({{"odometer", 73000}, {"odometerdate", ""}}, "1").contains("error"));
  EXPECT_EQ(dated(), "73000 20250317");
  // A null date is treated as an empty one.
  ASSERT_FALSE(Ats({{"odometer", "74000"}, {"odometerdate", nullptr}}, "1").contains("error"));
  EXPECT_EQ(dated(), "74000 20250317");
  // No mileage sent: the date stays.
  now_ += days(2);
  // With the clock at 20250319, a save without a mileage keeps the date stamped before.
  ASSERT_FALSE(Ats({{"comment", "осмотрен"}}, "1").contains("error"));
  EXPECT_EQ(dated(), "74000 20250317");
  // A null mileage clears the reading, which then reads back empty. The date is not restamped.
  ASSERT_FALSE(Ats({{"odometer", nullptr}}, "1").contains("error"));
  EXPECT_EQ(dated(), " 20250317");

  // A new vehicle.
  r = Ats({{"regsign", "А002"}, {"model", "1"}, {"odometer", "5"}}, "");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(Scalar("SELECT odometerdate FROM cars WHERE id=" + r["id"].get<std::string>()),
            "20250319");
}

TEST_F(Maintenance, VehicleBadInputWritesNothing) {
  Exec("INSERT INTO cars (id, regsign, model, odometer) VALUES (1, 'А001', 1, '1000')");
  Workspace().Updated(false);
  struct Case {
    json request;
    std::string error;
  } cases[] = {
      {{{"table", "cars"}, {"id", "1"}, {"values", {{"odometerdate", 5}, {"odometer", "2"}}}},
       Lead("ebind")},
      {{{"table", "cars"}, {"id", "1"}, {"values", {{"odometer", json::array()}}}}, Lead("ebind")},
      {{{"table", "cars"}, {"id", "1"}, {"values", json::array()}}, Lead("ebind")},
      {{{"table", "cars"}, {"id", "999"}, {"values", {{"odometer", "2"}}}},
       test::Texts().Format("notfoundrow", "999")},
      {{{"table", "planto"}, {"id", "1"}, {"values", {{"odometer", "2"}}}},
       test::Texts().Format("erequest", "planto")},
  };
  for (const Case& c : cases) {
    json r = s_.Post("/avto/atsupdate", c.request);
    EXPECT_EQ(r.value("error", "").rfind(c.error, 0), 0u) << c.request.dump() << " -> " << r.dump();
  }
  // The reading stays 1000 with an empty date, and no vehicle was added.
  EXPECT_EQ(Scalar("SELECT odometer || '/' || odometerdate FROM cars WHERE id=1"), "1000/");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM cars"), "1");
}

// ---- branches and rights in the multi-workspace service ----

// Workspace 1 with vehicles 30 (branch 3) and 50 (branch 5), their plans, policies, drivers
// and workers; a clerk (user 2) bound to branch 3 with the rights of the case.
class MaintenanceScoped : public ::testing::Test {
 protected:
  // Every test calls Start first, since it builds all the data and both sessions. The owner signs
  // up, the rows go into workspace 1, and clerk user 2 is added there with the rights string and
  // branch of the case, then signed in. Branch 0 leaves the clerk bound to no branch.
  void Start(const std::string& rights, int64_t branch = 3) {
    // Here the clock always returns kNow; these tests never move it.
    s_.App().HttpContext().now = [] { return kNow; };
    owner_ = s_.SignUp("owner", "secret1");
    Exec("INSERT INTO branches (id, name) VALUES (3, 'Север'), (5, 'Юг')");
    Exec("INSERT INTO models (id, name) VALUES (1, 'ПАЗ')");
    Exec(
        "INSERT INTO reglament (id, name, period, odometer, relmeter) VALUES "
        "(1, 'ТО-1', 6, 10000, 0), (2, 'ТО-2', 12, 20000, 0)");
    Exec(
        "INSERT INTO cars (id, regsign, model, branch, odometer) VALUES "
        "(30, 'С030', 1, 3, '1000'), (50, 'Ю050', 1, 5, '1000')");
    // Worker 31 belongs to branch 3 and worker 51 to branch 5.
    Exec("INSERT INTO workers (id, fio, branch) VALUES (31, 'Северов', 3), (51, 'Южин', 5)");
    Exec("INSERT INTO planto (id, car, reglament, start) VALUES (301, 30, 1, '" + Day(1) +
         "'), (302, 30, 2, '" + Day(2) + "'), (501, 50, 1, '" + Day(1) + "'), (502, 50, 2, '" +
         Day(2) + "')");
    Exec(
        "INSERT INTO insurance (id, car, insuretype, number, start, \"end\") VALUES "
        "(32, 30, 1, 'P', '20240101', '20250101'), (52, 50, 1, 'P', '20240101', '20250101')");
    // Each driver is assigned across branches. Worker 31 of branch 3 drives car 50 of branch 5,
    // and worker 51 drives car 30. A listing can therefore tell branch-by-driver from
    // branch-by-car.
    Exec(
        "INSERT INTO drivers (id, driver, car, start) VALUES (33, 31, 50, '20240101'), "
        "(53, 51, 30, '20240101')");
    s_.AddUser(1, 2, "clerk", "secret2", rights, branch);
    clerk_ = s_.SignIn(1, "clerk", "secret2");
  }
  void Exec(const std::string& sql) { s_.Exec(1, sql); }
  std::string Scalar(const std::string& sql) { return s_.Scalar(1, sql); }
  json Owner(const std::string& path, const json& body) { return s_.Post(path, body, owner_); }
  // Requests are sent with the session token of the owner or the clerk.
  json Clerk(const std::string& path, const json& body) { return s_.Post(path, body, clerk_); }
  // The ids of the rows of a listing answer.
  static std::vector<std::string> Ids(const json& answer) {
    std::vector<std::string> ids;
    // The first cell of each row is its id. Sorting makes the comparison independent of the order
    // in which the listing returns rows.
    for (const auto& row : answer["values"]) ids.push_back(row[0]);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  test::ServiceServer s_;
  std::string owner_, clerk_;
};

TEST_F(MaintenanceScoped, ControlListOfTheBranch) {
  // The clerk of branch 3 sees only the plans of car 30. With regulation 1 that is plan 301 alone,
  // and without a filter it is 301 and 302.
  Start("0100");
  json r = Clerk("/avto/controlto", {{"reglament", 1}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  ASSERT_EQ(r["list"].size(), 1u) << r.dump();
  EXPECT_EQ(r["list"][0]["id"], "301");
  EXPECT_EQ(Clerk("/avto/controlto", json::object())["list"].size(), 2u);
  // The owner is not bound to a branch and sees all four plans, or 302 and 502 for regulation 2.
  EXPECT_EQ(Owner("/avto/controlto", json::object())["list"].size(), 4u);
  EXPECT_EQ(Owner("/avto/controlto", {{"reglament", 2}})["list"].size(), 2u);
}

TEST_F(MaintenanceScoped, PlansOfAnotherBranchAreOutOfReach) {
  Start("0300");
  // Count and sum of car ids reveal any plan that was added or moved to another car.
  const std::string plans = "SELECT COUNT(*) || '/' || SUM(car) FROM planto";
  const std::string before = Scalar(plans);
  // For the clerk, a car of another branch is refused with the same text as a car that does not
  // exist.
  json r = Clerk("/avto/planupdate",
                 {{"table", "planto"}, {"values", {{"car", "50"}, {"reglament", "1"}}}});
  EXPECT_EQ(r.value("error", ""), test::Texts().Format("notfoundrow", "50"));
  r = Clerk("/avto/planupdate",
            {{"table", "planto"}, {"id", "501"}, {"values", {{"comment", "x"}}}});
  EXPECT_EQ(r.value("error", ""), test::Texts().Format("notfoundrow", "501"));
  // Moving the clerk's own plan 301 onto car 50 is refused too.
  r = Clerk("/avto/planupdate", {{"table", "planto"}, {"id", "301"}, {"values", {{"car", "50"}}}});
  EXPECT_EQ(r.value("error", ""), test::Texts().Format("notfoundrow", "50"));
  EXPECT_EQ(Scalar(plans), before);
  EXPECT_EQ(Scalar("SELECT IFNULL(comment, '') FROM planto WHERE id=501"), "");

  // A plan on the clerk's own car is saved. Today 20250315 plus 12 months gives 20260315, and
  // regulation 2 is not relative, so the mileage is its interval of 20000.
  r = Clerk("/avto/planupdate",
            {{"table", "planto"}, {"values", {{"car", "30"}, {"reglament", "2"}}}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(
      Scalar("SELECT start || ' ' || odometer FROM planto WHERE id=" + r["id"].get<std::string>()),
      "20260315 20000");
  // The owner reaches every branch.
  r = Owner("/avto/planupdate",
            {{"table", "planto"}, {"id", "501"}, {"values", {{"comment", "x"}}}});
  EXPECT_FALSE(r.contains("error")) << r.dump();
}

TEST_F(MaintenanceScoped, VehiclesOfAnotherBranchAreOutOfReach) {
  Start("0300");
  json r =
      Clerk("/avto/atsupdate", {{"table", "cars"}, {"id", "50"}, {"values", {{"odometer", "9"}}}});
  // Car 50 is refused and keeps its reading of 1000 and its empty date.
  EXPECT_EQ(r.value("error", ""), test::Texts().Format("notfoundrow", "50"));
  EXPECT_EQ(Scalar("SELECT odometer || '/' || odometerdate FROM cars WHERE id=50"), "1000/");
  r = Clerk("/avto/atsupdate", {{"table", "cars"}, {"id", "30"}, {"values", {{"odometer", "9"}}}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // Car 30 takes the reading and is stamped with today.
  EXPECT_EQ(Scalar("SELECT odometer || '/' || odometerdate FROM cars WHERE id=30"), "9/20250315");
  r = Clerk("/avto/atsupdate",
            {{"table", "cars"}, {"values", {{"regsign", "Н1"}, {"model", "1"}}}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // The new vehicle was sent without a branch and gets branch 3, the clerk's own.
  EXPECT_EQ(Scalar("SELECT branch FROM cars WHERE id=" + r["id"].get<std::string>()), "3");
}

TEST_F(MaintenanceScoped, ReadOnlyUserWritesNothing) {
  // With these rights the clerk could list plans in ControlListOfTheBranch, yet both saves below
  // are refused with eaccess.
  Start("0100");
  json r = Clerk("/avto/planupdate",
                 {{"table", "planto"}, {"values", {{"car", "30"}, {"reglament", "1"}}}});
  EXPECT_EQ(r.value("error", ""), test::Texts().Text("eaccess"));
  r = Clerk("/avto/atsupdate", {{"table", "cars"}, {"id", "30"}, {"values", {{"odometer", "9"}}}});
  EXPECT_EQ(r.value("error", ""), test::Texts().Text("eaccess"));
  // Both refusals leave the data as built: four plans, and car 30 still at 1000.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM planto"), "4");
  EXPECT_EQ(Scalar("SELECT odometer FROM cars WHERE id=30"), "1000");
}

TEST_F(MaintenanceScoped, NoRightsRefuseEveryEndpoint) {
  // This clerk is bound to no branch and holds rights "0010".
  Start("0010", 0);
  // Both control listings are refused under these rights.
  for (const char* path : {"/avto/controlto", "/avto/controldate"}) {
    EXPECT_EQ(Clerk(path, json::object()).value("error", ""), test::Texts().Text("eaccess"))
        << path;
  }
  EXPECT_EQ(Clerk("/avto/overbranch", {{"table", "insurance"}}).value("error", ""),
            test::Texts().Text("eaccess"));
  // The save is refused with eaccess before anything about the plan is checked.
  EXPECT_EQ(Clerk("/avto/planupdate",
                  {{"table", "planto"}, {"id", "301"}, {"values", {{"comment", "x"}}}})
                .value("error", ""),
            test::Texts().Text("eaccess"));
}

TEST_F(MaintenanceScoped, ListingByTheOwnersBranch) {
  // Insurance rows follow the branch of their car: the clerk gets policy 32 of car 30, and the
  // owner gets both.
  Start("0110");
  EXPECT_EQ(Ids(Clerk("/avto/overbranch", {{"table", "insurance"}})),
            (std::vector<std::string>{"32"}));
  EXPECT_EQ(Ids(Owner("/avto/overbranch", {{"table", "insurance"}})),
            (std::vector<std::string>{"32", "52"}));
  // Assignments belong to the branch of their driver (the first fixed column).
  EXPECT_EQ(Ids(Clerk("/avto/overbranch", {{"table", "drivers"}})),
            (std::vector<std::string>{"33"}));
  // Under the driver-branch rule, assignment 53 (a branch-5 driver on car 30) is left out. Plans
  // follow their car, so 301 and 302 are returned.
  EXPECT_EQ(Ids(Clerk("/avto/overbranch", {{"table", "planto"}})),
            (std::vector<std::string>{"301", "302"}));
  // A table with a branch of its own, by its own branch.
  EXPECT_EQ(Ids(Clerk("/avto/overbranch", {{"table", "workers"}})),
            (std::vector<std::string>{"31"}));
  // With a filter of the user's.
  json filtered = Clerk("/avto/overbranch",
                        {{"table", "planto"},
                         {"filter", {{{"column", "reglament"}, {"compare", 1}, {"value", "2"}}}}});
  // The filter combines with the branch limit. Plan 502 also has regulation 2 but belongs to
  // branch 5, so only 302 remains.
  EXPECT_EQ(Ids(filtered), (std::vector<std::string>{"302"})) << filtered.dump();
  // A table that belongs to no branch is refused to a bound user.
  EXPECT_EQ(Clerk("/avto/overbranch", {{"table", "reglament"}}).value("error", ""),
            test::Texts().Format("erequest", "reglament"));
  // The unbound owner lists the regulation table in full.
  EXPECT_EQ(Ids(Owner("/avto/overbranch", {{"table", "reglament"}})),
            (std::vector<std::string>{"1", "2"}));
  // A table name that is not a string is refused with the ebind text.
  EXPECT_EQ(Clerk("/avto/overbranch", {{"table", 5}}).value("error", "").rfind(Lead("ebind"), 0),
            0u);
}

}  // namespace
}  // namespace avto
