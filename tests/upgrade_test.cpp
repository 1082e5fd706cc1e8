/*
 * Checks that opening an older database file with a newer schema description upgrades it in place,
 * and that a refused or failed upgrade leaves the file as it was. A typical test builds an old
 * database with MakeBase and MakeOld, edits the closed file with Patch to fake older or odd
 * recorded versions, then opens it again through Open with a newer base whose migrate hook it
 * observes. Columns, Objects and Snapshot read the sqlite schema and the settings rows so that
 * state before and after an opening can be compared. The later tests run the fleet module's
 * Migrate against recorded versions, due indexes and a mileage ranking kept by triggers. Each test
 * gets its own temporary directory holding app.db and a storage folder.
 */
#include <gtest/gtest.h>

#include <set>

#include "engine/db.h"
#include "modules/fleet/migrate.h"
#include "testutil.h"

namespace avto::engine {
namespace {

// Version 12 of a small core description, and version 13 that adds columns and a table.
constexpr const char* kCore12 = R"y(
version: 12
name: app
tables:
  - name: settings
    fields:
      - {name: id, type: int}
      - {name: name, type: str, size: 64}
      - {name: value, type: str, size: 512}
  - name: cars
    fields:
      - {name: id, type: int}
      - {name: name, type: str, size: 64}
      - {name: old, type: int}
  - name: pairs
    fields:
      - {name: a, type: int}
)y";

// Against kCore12 it drops `old` from cars, adds plate, scan and bought there, adds b to pairs,
// and adds a drivers table with one row; the first test checks which of these the upgrade applies.
constexpr const char* kCore13 = R"y(
version: 13
name: app
tables:
  - name: settings
    fields:
      - {name: id, type: int}
      - {name: name, type: str, size: 64}
      - {name: value, type: str, size: 512}
  - name: cars
    fields:
      - {name: id, type: int}
      - {name: plate, type: str, size: 6, flags: char}
      - {name: name, type: str, size: 64}
      - {name: scan, type: file}
      - {name: bought, type: date}
    indexes:
      - {name: plate, columns: [plate]}
  - name: pairs
    fields:
      - {name: a, type: int}
      - {name: b, type: int}
  - name: drivers
    fields:
      - {name: id, type: int}
      - {name: name, type: str, size: 64}
    indexes:
      - {name: name, columns: [name]}
    valnames: name
    values: "('Иванов')"
)y";

// Both the old and the new bases of the first test carry this module, so its recorded version
// stays 3 there.
constexpr const char* kFleet3 = R"y(
version: 3
name: fleet
tables:
  - name: models
    fields:
      - {name: id, type: int}
      - {name: name, type: str, size: 64}
)y";

// A module that older databases do not have yet.
constexpr const char* kExtra = R"y(
version: 5
name: extra
tables:
  - name: fuel
    flags: memory
    fields:
      - {name: id, type: int}
      - {name: name, type: str, size: 32}
    valnames: name
    values: "('Бензин'), ('Дизель')"
)y";

// Modules are merged in the order given, and PostInit runs after the last one; each failing step
// is reported as a test failure instead of stopping the test.
std::unique_ptr<Base> MakeBase(std::string_view core, std::vector<std::string_view> modules) {
  auto base = LoadBase(core);
  EXPECT_TRUE(base.ok()) << base.error().Text();
  for (auto m : modules) {
    auto module = LoadBase(m);
    EXPECT_TRUE(module.ok()) << module.error().Text();
    EXPECT_TRUE(MergeBase(**base, std::move(*module)).ok());
  }
  EXPECT_TRUE(PostInit(**base).ok());
  return std::move(*base);
}

class UpgradeTest : public ::testing::Test {
 protected:
  // Open hands CreateDB this storage folder beside the database file.
  void SetUp() override { std::filesystem::create_directories(dir_.path() / "storage"); }

  // Every call targets the same app.db, so a second Open with another base reopens the file an
  // earlier call created, which is how a test moves a database from an old base to a new one.
  Result<std::unique_ptr<DB>> Open(const Base& base) {
    return DB::CreateDB("sqlite", (dir_.path() / "app.db").string(),
                        (dir_.path() / "storage").string(), base);
  }

  // Creates the database of `base` and closes it again.
  void MakeOld(const Base& base) {
    // The DB closes when `db` leaves this scope, so a later Patch or Open finds a closed file; the
    // inserted row gives the upgrade existing data to carry over and requires `base` to have a
    // cars table with a name column.
    auto db = Open(base);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    ASSERT_TRUE((*db)->Sql().Insert("INSERT INTO cars (name) VALUES ('old car')").ok());
  }

  // Runs statements on the closed database file directly.
  void Patch(const std::string& sql) {
    // Opens the file through the plain sql layer, so no version check or upgrade runs before the
    // statements.
    auto db = engine::sql::Database::Open(dir_.path() / "app.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Exec(sql).ok()) << sql;
  }

  // Column name -> declared type.
  static std::map<std::string, std::string> Columns(DB& db, const std::string& table) {
    std::map<std::string, std::string> out;
    auto rows = db.Sql().Query("SELECT name, type FROM pragma_table_info(?)", {table});
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      // Keyed by name, so the comparison ignores the order in which columns were added.
      for (const auto& r : rows->rows) out[engine::sql::AsText(r[0])] = engine::sql::AsText(r[1]);
    }
    return out;
  }

  static std::set<std::string> Objects(DB& db) {
    std::set<std::string> out;
    // Yields strings such as "table fuel" or "index drivers_name", the forms the tests look up.
    auto rows = db.Sql().Query("SELECT type || ' ' || name FROM sqlite_master");
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (const auto& r : rows->rows) out.insert(engine::sql::AsText(r[0]));
    }
    return out;
  }

  // Everything a failed upgrade must leave as it was.
  std::string Snapshot() {
    auto db = engine::sql::Database::Open(dir_.path() / "app.db");
    EXPECT_TRUE(db.ok());
    std::string out;
    // Covers the full DDL of every table, index and trigger plus every settings row, so a changed
    // column, a new object or a bumped version all change the text; the ORDER BY clauses keep two
    // snapshots comparable.
    for (const char* q : {"SELECT type, name, sql FROM sqlite_master ORDER BY name",
                          "SELECT name, value FROM settings ORDER BY id"}) {
      auto rows = (*db)->Query(q);
      EXPECT_TRUE(rows.ok());
      if (!rows.ok()) continue;
      for (const auto& r : rows->rows) {
        for (const auto& v : r) out += engine::sql::AsText(v) + "|";
        out += "\n";
      }
    }
    return out;
  }

  test::TempDir dir_;
};

TEST_F(UpgradeTest, OldDatabaseGetsNewColumnsTablesAndModules) {
  auto old = MakeBase(kCore12, {kFleet3});
  MakeOld(*old);

  std::vector<int64_t> hookCalls;
  auto base = MakeBase(kCore13, {kFleet3, kExtra});
  // The hook receives the upgrade's executor and the core version the file had recorded.
  base->migrate = [&](engine::sql::Executor& tx, int64_t oldVersion) -> Status {
    hookCalls.push_back(oldVersion);
    // The hook runs inside the upgrade: the new column is already there.
    return tx.Exec("UPDATE cars SET plate='A001AA'").ok() ? Ok() : Error("no plate");
  };
  auto db = Open(*base);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  // Exactly one call, with the old core version 12, although two modules were present as well.
  EXPECT_EQ(hookCalls, (std::vector<int64_t>{12}));

  // New columns are added with their types, after the old ones; the column the description
  // dropped stays, and the file field adds nothing.
  EXPECT_EQ(Columns(**db, "cars"), (std::map<std::string, std::string>{{"id", "INTEGER"},
                                                                       {"name", "VARCHAR(64)"},
                                                                       {"old", "INTEGER"},
                                                                       {"plate", "CHAR(6)"},
                                                                       {"bought", "CHAR(8)"}}));
  auto car = (*db)->Sql().QueryRow("SELECT name, plate, bought FROM cars");
  ASSERT_TRUE(car.ok());
  EXPECT_EQ(engine::sql::AsText((*car)[0]), "old car");
  EXPECT_EQ(engine::sql::AsText((*car)[1]), "A001AA");
  // The pre-existing row gets an empty text in the newly added date column.
  EXPECT_EQ(engine::sql::AsText((*car)[2]), "");
  auto ddl = (*db)->Sql().QueryRow("SELECT sql FROM sqlite_master WHERE name='cars'");
  ASSERT_TRUE(ddl.ok());
  // SQLite only adds a NOT NULL column to a table with rows when a default is given, which is why
  // the appended column carries DEFAULT ''.
  EXPECT_NE(engine::sql::AsText((*ddl)[0]).find(", plate CHAR(6) NOT NULL DEFAULT ''"),
            std::string::npos)
      << engine::sql::AsText((*ddl)[0]);

  auto objects = Objects(**db);
  // A new table comes with its index and rows; a new index of an existing table does not.
  EXPECT_TRUE(objects.count("table drivers"));
  EXPECT_TRUE(objects.count("index drivers_name"));
  EXPECT_FALSE(objects.count("index cars_plate"));
  EXPECT_TRUE(objects.count("table fuel"));
  // A table whose first field is not id is left alone.
  EXPECT_EQ(Columns(**db, "pairs").size(), 1u);
  // The row given by `values` is inserted when the new table is created during the upgrade.
  EXPECT_EQ((*db)->Sql().QueryRow("SELECT name FROM drivers")->at(0), engine::sql::Value("Иванов"));

  // The core version is kept under "version" and each module's under "ver_" followed by its name,
  // including extra, which the old file did not have.
  EXPECT_EQ((*db)->Setting("version"), "13");
  EXPECT_EQ((*db)->Setting("ver_fleet"), "3");
  EXPECT_EQ((*db)->Setting("ver_extra"), "5");
  // fuel is a memory table; key "2" reads the second of its two listed values.
  EXPECT_EQ((*db)->MemText("fuel", "2"), "Дизель");

  // Everything is current now: the next opening neither changes anything nor calls the hook.
  std::string before = Snapshot();
  // Closing before reopening makes the next Open run the version check afresh against the file.
  db->reset();
  auto again = Open(*base);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // Still one call: with every recorded version current, no upgrade and no hook run.
  EXPECT_EQ(hookCalls.size(), 1u);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(UpgradeTest, ModuleUpgradeAloneKeepsCoreVersion) {
  constexpr const char* kFleet4 = R"y(
version: 4
name: fleet
tables:
  - name: models
    fields:
      - {name: id, type: int}
      - {name: name, type: str, size: 64}
      - {name: made, type: int}
)y";
  // The old file is already at core 13; only the fleet module is behind, at 3.
  MakeOld(*MakeBase(kCore13, {kFleet3}));
  int64_t hookVersion = -1;
  auto base = MakeBase(kCore13, {kFleet4});
  base->migrate = [&](engine::sql::Executor&, int64_t v) -> Status {
    hookVersion = v;
    return Ok();
  };
  auto db = Open(*base);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  // The hook runs when only a module is older, and gets the unchanged core version 13.
  EXPECT_EQ(hookVersion, 13);
  EXPECT_EQ((*db)->Setting("version"), "13");
  EXPECT_EQ((*db)->Setting("ver_fleet"), "4");
  // The module's new field becomes a column of its existing table.
  EXPECT_EQ(Columns(**db, "models").count("made"), 1u);
}

TEST_F(UpgradeTest, RefusedDatabasesAreLeftUntouched) {
  auto base = MakeBase(kCore13, {kFleet3, kExtra});
  struct Case {
    std::string name;
    std::string patch;
    std::string error;
  } cases[] = {
      {"newer core", "UPDATE settings SET value='14' WHERE name='version'",
       "db version [14] > schema version [13]"},
      {"newer module", "UPDATE settings SET value='9' WHERE name='ver_fleet'",
       "db version [9] > schema version [3]"},
      {"no version", "DELETE FROM settings WHERE name='version'", "zero db version"},
      {"unreadable version", "UPDATE settings SET value='x' WHERE name='version'",
       "zero db version"},
  };
  // Each case starts from a new file, so one case's patch never carries over to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file makes MakeOld create a fresh database instead of reopening the previous
    // case's.
    std::filesystem::remove(dir_.path() / "app.db");
    // An older core too, so that a wrongly accepted database would be changed. The hook
    // also runs when a database is created: the old base has none.
    MakeOld(*MakeBase(kCore12, {kFleet3}));
    // Makes the recorded version newer than the schema, absent, or not a number; the last two give
    // the same error.
    Patch(c.patch);
    std::string before = Snapshot();
    bool hookCalled = false;
    base->migrate = [&](engine::sql::Executor&, int64_t) -> Status {
      hookCalled = true;
      return Ok();
    };
    auto db = Open(*base);
    ASSERT_FALSE(db.ok());
    // The error's text rendering must match the expected message exactly, including the bracketed
    // versions.
    EXPECT_EQ(test::Texts().Render(db.error()), c.error);
    EXPECT_FALSE(hookCalled);
    // Nothing was written, not even the columns that core 13 would add to a core 12 file.
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(UpgradeTest, FailingHookRollsEverythingBack) {
  MakeOld(*MakeBase(kCore12, {kFleet3}));
  std::string before = Snapshot();
  auto base = MakeBase(kCore13, {kFleet3, kExtra});
  base->migrate = [](engine::sql::Executor& tx, int64_t) -> Status {
    // Its own change is undone too.
    EXPECT_TRUE(tx.Exec("INSERT INTO settings (name, value) VALUES ('hook', '1')").ok());
    return Error("migration failed");
  };
  auto db = Open(*base);
  ASSERT_FALSE(db.ok());
  // The hook's own error is what Open returns.
  EXPECT_EQ(test::Texts().Render(db.error()), "migration failed");
  EXPECT_EQ(Snapshot(), before);

  // With the hook fixed, the same database upgrades.
  base->migrate = nullptr;
  // The same file, still recorded at 12 after the rollback, now upgrades to 13.
  auto fixed = Open(*base);
  ASSERT_TRUE(fixed.ok()) << fixed.error().Text();
  EXPECT_EQ((*fixed)->Setting("version"), "13");
}

// The migration belongs to the base a database is opened with: databases of two bases,
// opened in turn, each run their own base's and never the other's, and a base without one
// runs none whatever the others have.
TEST_F(UpgradeTest, EachBaseRunsItsOwnMigration) {
  // A second directory, so the two bases work on two separate database files.
  test::TempDir otherDir;
  std::filesystem::create_directories(otherDir.path() / "storage");
  std::vector<std::string> runs;
  // Each returned hook appends its base's name and the version it was handed to `runs`.
  auto recorder = [&runs](std::string name) {
    return [&runs, name](engine::sql::Executor&, int64_t v) -> Status {
      runs.push_back(name + " " + std::to_string(v));
      return Ok();
    };
  };
  auto first = MakeBase(kCore13, {kFleet3});
  auto second = MakeBase(kCore13, {kFleet3});
  first->migrate = recorder("first");
  second->migrate = recorder("second");
  auto openOther = [&](const Base& base) {
    return DB::CreateDB("sqlite", (otherDir.path() / "app.db").string(),
                        (otherDir.path() / "storage").string(), base);
  };
  // Creating a database also calls the hook, with the current version 13.
  ASSERT_TRUE(Open(*first).ok());
  ASSERT_TRUE(openOther(*second).ok());
  // Both databases recorded as older: each upgrade runs its own base's migration.
  Patch("UPDATE settings SET value='12' WHERE name='version'");
  ASSERT_TRUE(Open(*first).ok());
  {
    // Patch only knows dir_, so the other file is edited directly here.
    auto other = engine::sql::Database::Open(otherDir.path() / "app.db");
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE((*other)->Exec("UPDATE settings SET value='11' WHERE name='version'").ok());
  }
  ASSERT_TRUE(openOther(*second).ok());
  // Trace: creation gives "first 13" and "second 13"; after patching to 12 and 11, each reopening
  // adds its own base's entry with the recorded version.
  EXPECT_EQ(runs, (std::vector<std::string>{"first 13", "second 13", "first 12", "second 11"}));

  auto plain = MakeBase(kCore13, {kFleet3});
  // Removing the file makes plain create a fresh database, and its creation and the later upgrade
  // both run without a hook.
  std::filesystem::remove(dir_.path() / "app.db");
  ASSERT_TRUE(Open(*plain).ok());
  Patch("UPDATE settings SET value='12' WHERE name='version'");
  ASSERT_TRUE(Open(*plain).ok());
  // Still the four entries from above.
  EXPECT_EQ(runs.size(), 4u);
}

// ---- the fleet module's migration ----

constexpr const char* kFleetCore = R"y(
version: 12
name: app
tables:
  - name: settings
    fields:
      - {name: id, type: int}
      - {name: name, type: str, size: 64}
      - {name: value, type: str, size: 512}
  - name: users
    fields:
      - {name: id, type: int}
      - {name: login, type: str, size: 64}
  - name: cars
    fields:
      - {name: id, type: int}
      - {name: branch, type: link, link: users}
  - name: workers
    fields:
      - {name: id, type: int}
      - {name: branch, type: link, link: users}
)y";

TEST_F(UpgradeTest, FleetMigrationByRecordedVersion) {
  struct Case {
    std::string name;
    int64_t recorded;
    bool filterColumn;
    bool migrated;
  } cases[] = {
      {"version 10 with the column", 10, true, true},
      {"version 10 without the column", 10, false, true},
      {"version 11", 11, true, false},
  };
  auto base = MakeBase(kFleetCore, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() / "app.db");
    // No hook while the file is created, so Migrate first runs at the reopening below.
    base->migrate = nullptr;
    {
      auto made = Open(*base);
      ASSERT_TRUE(made.ok()) << made.error().Text();
    }
    // Fakes an older core version for the upgrade to start from.
    Patch("UPDATE settings SET value='" + std::to_string(c.recorded) + "' WHERE name='version'");
    // Some older files had this column, and the cases check it with and without it.
    if (c.filterColumn) Patch("ALTER TABLE users ADD COLUMN filter TEXT");
    base->migrate = modules::fleet::Migrate;

    auto db = Open(*base);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    auto objects = Objects(**db);
    EXPECT_EQ(objects.count("index cars_branch"), c.migrated ? 1u : 0u);
    EXPECT_EQ(objects.count("index workers_branch"), c.migrated ? 1u : 0u);
    // Version 10 removes the column when present and version 11 keeps it, so it survives only in
    // the 11 case.
    EXPECT_EQ(Columns(**db, "users").count("filter"), c.filterColumn && !c.migrated ? 1u : 0u);
    // The upgrade records kFleetCore's version 12 whatever it started from.
    EXPECT_EQ((*db)->Setting("version"), "12");
  }
}

TEST_F(UpgradeTest, FleetUpgradeAddsTheDueIndexes) {
  // A fleet database made before the indexes were declared: the fleet module's recorded
  // version is older, its tables lack them. The upgrade's migration makes them; a second
  // run finds them there.
  constexpr const char* kDue = R"y(
version: 2
name: due
tables:
  - name: insurance
    fields:
      - {name: id, type: int}
      - {name: renew, type: bool}
      - {name: end, type: date}
  - name: planto
    fields:
      - {name: id, type: int}
      - {name: start, type: date}
)y";
  auto base = MakeBase(kFleetCore, {kDue});
  {
    auto made = Open(*base);
    ASSERT_TRUE(made.ok()) << made.error().Text();
  }
  // Makes the due module look older than its description, so the next Open upgrades it.
  Patch("UPDATE settings SET value='1' WHERE name='ver_due'");
  base->migrate = modules::fleet::Migrate;
  // The second run sets the version back again, so Migrate meets the indexes already present and
  // must still succeed.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    if (run == 1) Patch("UPDATE settings SET value='1' WHERE name='ver_due'");
    auto db = Open(*base);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    auto objects = Objects(**db);
    EXPECT_EQ(objects.count("index insurance_due"), 1u);
    EXPECT_EQ(objects.count("index planto_start"), 1u);
    // techinsp is not in this database: skipped, not an error.
    EXPECT_EQ(objects.count("table techinsp"), 0u);
    EXPECT_EQ((*db)->Setting("ver_due"), "2");
  }
}

// The mileage ranking of the maintenance list: made with a new database and at the upgrade
// of an older one, filled from the rows there, and kept equal to the join of plans and
// vehicles by every kind of write either table can see.
TEST_F(UpgradeTest, MileageRankFollowsEveryWriteOfPlansAndVehicles) {
  constexpr const char* kPlans = R"y(
version: 2
name: plans
tables:
  - name: planto
    fields:
      - {name: id, type: int}
      - {name: car, type: link, link: cars}
      - {name: reglament, type: int}
      - {name: odometer, type: int}
)y";
  constexpr const char* kCore = R"y(
version: 12
name: app
tables:
  - name: settings
    fields:
      - {name: id, type: int}
      - {name: name, type: str, size: 64}
      - {name: value, type: str, size: 512}
  - name: cars
    fields:
      - {name: id, type: int}
      - {name: branch, type: int}
      - {name: odometer, type: str, size: 7}
)y";
  auto base = MakeBase(kCore, {kPlans});
  base->migrate = modules::fleet::Migrate;
  // Reads the ranking table, ordered by the remaining mileage and then by plan id.
  auto rank = [](DB& db) {
    std::vector<std::string> out;
    auto rows = db.Sql().Query(
        "SELECT plan || ':' || car || ':' || ifnull(branch, '-') || ':' || reglament || ':' || "
        "remain FROM planto_remain ORDER BY remain, plan");
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().Text());
    if (rows.ok()) {
      for (const auto& r : rows->rows) out.push_back(engine::sql::AsText(r[0]));
    }
    return out;
  };
  // The same rows computed straight from the tables: plan mileage minus the vehicle's, only where
  // both mileages are set and positive and the vehicle exists.
  auto joined = [](DB& db) {
    std::vector<std::string> out;
    auto rows = db.Sql().Query(
        "SELECT t.id || ':' || t.car || ':' || ifnull(s.branch, '-') || ':' || t.reglament || "
        "':' || (t.odometer - s.odometer) FROM planto AS t JOIN cars AS s ON s.id = t.car "
        "WHERE s.odometer AND s.odometer > 0 AND t.odometer AND t.odometer > 0 "
        "ORDER BY t.odometer - s.odometer, t.id");
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (const auto& r : rows->rows) out.push_back(engine::sql::AsText(r[0]));
    }
    return out;
  };
  {
    auto db = Open(*base);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    // A new database gets the ranking table at creation.
    EXPECT_EQ(Objects(**db).count("table planto_remain"), 1u);
  }
  // An older database: rows but no ranking yet; the upgrade makes it from the rows.
  Patch(
      "DROP TABLE planto_remain; DROP TRIGGER planto_remain_ins; DROP TRIGGER planto_remain_upd;"
      "DROP TRIGGER planto_remain_del; DROP TRIGGER cars_remain_ins;"
      "DROP TRIGGER cars_remain_upd; DROP TRIGGER cars_remain_del;"
      "INSERT INTO cars (id, branch, odometer) VALUES (1, 1, '1000'), (2, 2, '5000'), "
      "(3, 1, ''), (4, 2, '12abc');"
      "INSERT INTO planto (id, car, reglament, odometer) VALUES (1, 1, 7, 9000), "
      "(2, 2, 7, 6000), (3, 3, 8, 4000), (4, 4, 8, 100), (5, 1, 8, 0), (6, 9, 7, 500);"
      "UPDATE settings SET value='1' WHERE name='ver_plans'");
  // The patch dropped the table and its six triggers on planto and cars and set ver_plans to 1, so
  // this upgrade rebuilds them from the rows.
  auto db = Open(*base);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  // Trace: plan 1 gives 9000 - 1000 = 8000, plan 2 gives 6000 - 5000 = 1000, and plan 4 gives 100
  // - 12 = 88 with '12abc' counted as 12; plans 3 (empty mileage), 5 (zero) and 6 (no car 9) are
  // left out.
  EXPECT_EQ(rank(**db), (std::vector<std::string>{"4:4:2:8:88", "2:2:2:7:1000", "1:1:1:7:8000"}));

  const struct {
    const char* what;
    const char* sql;
  } writes[] = {
      {"a vehicle's mileage", "UPDATE cars SET odometer = '8500' WHERE id = 1"},
      {"a vehicle's mileage cleared", "UPDATE cars SET odometer = '' WHERE id = 2"},
      {"a vehicle's branch", "UPDATE cars SET branch = 3 WHERE id = 4"},
      {"a save of other columns", "UPDATE cars SET branch = branch"},
      {"a plan's mileage", "UPDATE planto SET odometer = 20000 WHERE id = 3"},
      {"a vehicle's mileage set", "UPDATE cars SET odometer = '15000' WHERE id = 3"},
      {"a plan moved to another vehicle", "UPDATE planto SET car = 3 WHERE id = 1"},
      {"a plan's regulation", "UPDATE planto SET reglament = 9 WHERE id = 2"},
      {"a vehicle for a dangling plan",
       "INSERT INTO cars (id, branch, odometer) VALUES (9, 1, '100')"},
      {"a new plan", "INSERT INTO planto (id, car, reglament, odometer) VALUES (7, 9, 7, 300)"},
      {"a plan replaced", "REPLACE INTO planto (id, car, reglament, odometer) VALUES (7, 9, 7, 0)"},
      {"a vehicle replaced", "REPLACE INTO cars (id, branch, odometer) VALUES (3, 2, '0')"},
      {"a plan deleted", "DELETE FROM planto WHERE id = 4"},
      {"a vehicle deleted", "DELETE FROM cars WHERE id = 9"},
      {"a vehicle's id", "UPDATE cars SET id = 10 WHERE id = 1"},
      {"a plan for the renumbered vehicle",
       "INSERT INTO planto (id, car, reglament, odometer) VALUES (8, 10, 7, 9000)"},
  };
  // The writes run in order, each on the state the previous ones left, and after each one the
  // ranking must equal the join.
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    ASSERT_TRUE((*db)->Sql().Exec(w.sql).ok());
    EXPECT_EQ(rank(**db), joined(**db));
  }
  // A rolled-back write leaves the ranking as the rows are.
  {
    // `tx` leaves scope without a commit; the expectation below needs its update to be undone in
    // the ranking too.
    auto tx = (*db)->Sql().Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("UPDATE cars SET odometer = '1' WHERE id = 10").ok());
  }
  // Trace: only plan 8 remains ranked, on car 10 (renumbered from 1, mileage 8500), 9000 - 8500 =
  // 500; the other plans have zero or empty mileages or lost their vehicle.
  EXPECT_EQ(rank(**db), (std::vector<std::string>{"8:10:1:7:500"}));
}

TEST_F(UpgradeTest, FleetMigrationFailureKeepsTheOldVersion) {
  auto base = MakeBase(kFleetCore, {});
  {
    auto made = Open(*base);
    ASSERT_TRUE(made.ok()) << made.error().Text();
  }
  Patch(
      "UPDATE settings SET value='10' WHERE name='version';"
      "ALTER TABLE users ADD COLUMN filter TEXT;"
      "CREATE INDEX cars_branch ON cars (branch)");
  // Taken after the patch, so it holds version 10, the filter column and the premade index.
  std::string before = Snapshot();
  base->migrate = modules::fleet::Migrate;
  auto db = Open(*base);
  ASSERT_FALSE(db.ok());
  // The premade cars_branch index makes Migrate's creation of that index fail with SQLite's error.
  EXPECT_NE(db.error().Text().find("cars_branch already exists"), std::string::npos)
      << db.error().Text();
  // The failed upgrade leaves version 10 and the filter column in place.
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace avto::engine
