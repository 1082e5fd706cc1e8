/*
 * Tests the engine's workspace database on SQLite. It covers how field types map to column DDL,
 * creating a workspace from the core description merged with test modules, reading memory copies
 * of tables, settings with and without a transaction, and opening or creating over bad input. It
 * also covers concurrent readers of a memory copy while it is reloaded, and the JSON import's
 * report, errors and log. Each DbTest builds its base from the bundled core plus kFleet and
 * kNoTables, and creates the database file and a storage folder in its own temporary directory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "core/resources.h"
#include "engine/db.h"
#include "testutil.h"

namespace avto::engine {
namespace {

// A module with a memory table and its initial rows, a table whose field list has no id, and
// the column kinds whose types are worth seeing in the DDL.
constexpr const char* kFleet = R"y(
version: 4
name: fleet
tables:
  - name: fuel
    flags: memory
    fields:
      - {name: id, type: int}
      - {name: name, type: str, size: 32}
    valnames: name
    values: "('Бензин'), ('Дизель')"
  - name: towns
    flags: memory
    fields:
      - {name: id, type: int}
      - {name: scan, type: file}
      - {name: name, type: str, size: 32}
  - name: cars
    fields:
      - {name: id, type: int}
      - {name: plate, type: str, size: 6, flags: char}
      - {name: scans, type: image, size: 3}
      - {name: id_fuel, type: link, link: fuel}
      - {name: bought, type: date}
      - {name: price, type: money, size: 2}
      - {name: mileage, type: num}
      - {name: notes, type: text}
      - {name: odd, type: whatever}
    indexes:
      - {name: plate, columns: [plate, id_fuel]}
  - name: pairs
    fields:
      - {name: left, type: int}
      - {name: right, type: int}
)y";

// A module with a version and a name but no tables; its version is still recorded, which is why
// the new workspace holds a ver_notables setting of "2".
constexpr const char* kNoTables = R"y(
version: 2
name: notables
)y";

// Loads the core, merges every module into it in the given order, and resolves the result with a
// single PostInit after all merges. Failures are reported with EXPECT, so the caller still
// receives the base.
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

// Copies the bundled base/app.yaml text into a string so that DbTest can keep it in core_ and
// build further bases from it later in a test.
std::string CoreYaml() {
  auto core = core::res::Get("base/app.yaml");
  EXPECT_TRUE(core);
  return std::string(*core);
}

class DbTest : public ::testing::Test {
 protected:
  // The storage folder is created here because Create passes its path to CreateDB.
  void SetUp() override {
    core_ = CoreYaml();
    base_ = MakeBase(core_, {kFleet, kNoTables});
    std::filesystem::create_directories(dir_.path() / "storage");
  }

  // Every call uses the same app.db in the test's directory, so a second call in one test opens
  // the database the first call made. The reopening and failed-creation tests rely on this.
  Result<std::unique_ptr<DB>> Create(const Base& base) {
    return DB::CreateDB("sqlite", (dir_.path() / "app.db").string(),
                        (dir_.path() / "storage").string(), base);
  }

  // Returns nullptr on failure so that callers can stop with ASSERT_TRUE.
  std::unique_ptr<DB> CreateOk() {
    auto db = Create(*base_);
    EXPECT_TRUE(db.ok()) << db.error().Text();
    return db.ok() ? std::move(*db) : nullptr;
  }

  // The DDL text SQLite keeps for a table or an index.
  static std::string Ddl(DB& db, const std::string& name) {
    // sqlite_master holds both tables and indexes under their names. On an error the rendered
    // error text comes back in angle brackets, so a failed EXPECT_EQ shows why.
    auto row = db.Sql().QueryRow("SELECT sql FROM sqlite_master WHERE name=?", {name});
    return row.ok() ? engine::sql::AsText((*row)[0])
                    : "<" + test::Texts().Render(row.error()) + ">";
  }

  // Returns -1 on a failed query, a value no count can take, so the comparison fails as well as
  // the EXPECT.
  static int64_t Count(DB& db, const std::string& sql, const engine::sql::Args& args = {}) {
    auto row = db.Sql().QueryRow(sql, args);
    EXPECT_TRUE(row.ok()) << sql;
    return row.ok() ? engine::sql::AsInt((*row)[0]) : -1;
  }

  test::TempDir dir_;
  std::string core_;
  std::unique_ptr<Base> base_;
};

// Each case builds a Field by hand and checks only GetSqlType. A field named id becomes the
// autoincrement key whatever its type (the str case with size 10). The file, image and unknown
// types give an empty type text.
TEST(DbDialectTest, ColumnTypes) {
  struct Case {
    std::string name, type, flags;
    int size;
    std::string sqlite;
  } cases[] = {
      {"id", "int", "", 0, "INTEGER PRIMARY KEY AUTOINCREMENT"},
      {"id", "str", "", 10, "INTEGER PRIMARY KEY AUTOINCREMENT"},
      {"code", "str", "char", 6, "CHAR(6) NOT NULL DEFAULT ''"},
      {"name", "str", "", 64, "VARCHAR(64) NOT NULL DEFAULT ''"},
      {"n", "int", "", 0, "INTEGER NOT NULL DEFAULT 0"},
      {"t", "utime", "", 0, "INTEGER NOT NULL DEFAULT 0"},
      {"l", "link", "", 0, "INTEGER NOT NULL DEFAULT 0"},
      {"b", "bool", "", 0, "INTEGER NOT NULL DEFAULT 0"},
      {"m", "money", "", 2, "INTEGER NOT NULL DEFAULT 0"},
      {"c", "combo", "", 0, "INTEGER NOT NULL DEFAULT 0"},
      {"k", "check", "", 0, "INTEGER NOT NULL DEFAULT 0"},
      {"x", "text", "", 0, "TEXT NOT NULL DEFAULT ''"},
      {"v", "num", "", 0, "NUMERIC NOT NULL DEFAULT 0"},
      {"d", "date", "", 0, "CHAR(8) NOT NULL DEFAULT ''"},
      {"f", "file", "", 1, ""},
      {"i", "image", "", 1, ""},
      {"u", "whatever", "", 0, ""},
  };
  for (const auto& c : cases) {
    Field f;
    f.name = c.name;
    f.type = c.type;
    f.size = c.size;
    f.colType = ColumnTypeOf(c.type);
    // isChar is set only when the flags text is exactly "char", turning a str column from
    // VARCHAR(size) into CHAR(size).
    f.isChar = c.flags == "char";
    EXPECT_EQ(GetSqlType(f), c.sqlite) << c.name << " " << c.type;
  }
}

// The expected DDL shows how fields become columns. The image field scans gets no column in cars.
// The unknown-type field odd gets a bare name ("odd )"). pairs, with no id field, gets no key
// column.
TEST_F(DbTest, NewWorkspaceGetsEveryTableRowAndVersion) {
  auto db = CreateOk();
  ASSERT_TRUE(db);

  struct Expected {
    std::string name, sql;
  } ddl[] = {
      {"settings",
       "CREATE TABLE settings ( id INTEGER PRIMARY KEY AUTOINCREMENT,name VARCHAR(64) NOT NULL "
       "DEFAULT '',value VARCHAR(512) NOT NULL DEFAULT '')"},
      {"storage_items", "CREATE INDEX storage_items ON storage ( tbl,col,iditem)"},
      {"cars",
       "CREATE TABLE cars ( id INTEGER PRIMARY KEY AUTOINCREMENT,plate CHAR(6) NOT NULL DEFAULT "
       "'',id_fuel INTEGER NOT NULL DEFAULT 0,bought CHAR(8) NOT NULL DEFAULT '',price INTEGER "
       "NOT NULL DEFAULT 0,mileage NUMERIC NOT NULL DEFAULT 0,notes TEXT NOT NULL DEFAULT "
       "'',odd )"},
      {"cars_plate", "CREATE INDEX cars_plate ON cars ( plate,id_fuel)"},
      {"pairs",
       "CREATE TABLE pairs ( left INTEGER NOT NULL DEFAULT 0,right INTEGER NOT NULL "
       "DEFAULT 0)"},
  };
  for (const auto& d : ddl) EXPECT_EQ(Ddl(*db, d.name), d.sql) << d.name;

  // Core tables (test, colors, settings, storage, delstorage, roles) and module tables must all
  // exist; a name that was never declared must answer false rather than fail.
  for (const auto& t : {"test", "colors", "settings", "storage", "delstorage", "roles", "fuel",
                        "towns", "cars", "pairs"}) {
    auto exists = db->IsExistTable(t);
    ASSERT_TRUE(exists.ok());
    EXPECT_TRUE(*exists) << t;
  }
  auto missing = db->IsExistTable("nothing");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);

  // The 11 colors rows are the core description's initial rows.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM colors"), 11);
  EXPECT_EQ(db->Setting("version"), std::to_string(base_->version));
  EXPECT_EQ(db->Setting("ver_fleet"), "4");
  EXPECT_EQ(db->Setting("ver_notables"), "2");
  // Three settings: the base version, ver_fleet and ver_notables, one per version key.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM settings"), 3);

  // Memory copies: core tables and module tables alike.
  auto colors = db->MemTable("colors");
  ASSERT_TRUE(colors);
  EXPECT_EQ(colors->size(), 11u);
  EXPECT_EQ(db->MemText("colors", "1", "light"), "FAC7C7");
  auto fuel = db->MemTable("fuel");
  ASSERT_TRUE(fuel);
  ASSERT_EQ(fuel->size(), 2u);
  // A memory copy maps the id text to the row's cells as text, in field order.
  EXPECT_EQ(fuel->at("1"), (std::vector<std::string>{"1", "Бензин"}));
  // With the column omitted, MemText returns the name cell here, as it does for towns later.
  EXPECT_EQ(db->MemText("fuel", "2"), "Дизель");
  // An empty memory table has an empty copy; cells follow the field order, a file field
  // (no column) reading "".
  auto towns = db->MemTable("towns");
  ASSERT_TRUE(towns);
  EXPECT_TRUE(towns->empty());
  // cars is not a memory table, so it has no copy.
  EXPECT_FALSE(db->MemTable("cars"));

  // Opening again creates nothing and finds every version current.
  int64_t objects = Count(*db, "SELECT count(*) FROM sqlite_master");
  // Closes the database before the same file is opened again.
  db.reset();
  auto again = CreateOk();
  ASSERT_TRUE(again);
  EXPECT_EQ(Count(*again, "SELECT count(*) FROM sqlite_master"), objects);
  // Still three settings: reopening found every version current and wrote no duplicate rows.
  EXPECT_EQ(Count(*again, "SELECT count(*) FROM settings"), 3);
  EXPECT_EQ(again->MemText("fuel", "1"), "Бензин");
}

// towns has fields id, scan (file, no column) and name. Its copy row is therefore {"1", "",
// "Тверь"}, three cells for a table with two columns.
TEST_F(DbTest, MemoryCopyFollowsTheFieldsNotTheColumnOrder) {
  auto db = CreateOk();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Sql().Insert("INSERT INTO towns (name) VALUES ('Тверь')").ok());
  // A row with an empty name makes MemText answer "" just as a miss does. The size check below
  // (two initial rows plus this one) proves the row is present.
  ASSERT_TRUE(db->Sql().Exec("INSERT INTO fuel (id, name) VALUES (7, '')").ok());
  const Table* towns = db->TableSchema("towns");
  const Table* fuel = db->TableSchema("fuel");
  ASSERT_TRUE(towns && fuel);
  // Rows inserted through SQL are brought into the copies here by loading each table again with
  // InMemory.
  ASSERT_TRUE(db->InMemory(*towns).ok());
  ASSERT_TRUE(db->InMemory(*fuel).ok());
  EXPECT_EQ(db->MemTable("towns")->at("1"), (std::vector<std::string>{"1", "", "Тверь"}));
  EXPECT_EQ(db->MemText("towns", "1"), "Тверь");
  EXPECT_EQ(db->MemText("fuel", "7"), "");
  EXPECT_EQ(db->MemTable("fuel")->size(), 3u);

  // An unknown id, an unknown column, a non-memory table and an unknown table all give "" rather
  // than an error.
  struct Miss {
    std::string_view table, id, column;
  } misses[] = {{"towns", "2", "name"},
                {"towns", "1", "nosuch"},
                {"cars", "1", "plate"},
                {"nosuch", "1", "name"}};
  for (const auto& m : misses) EXPECT_EQ(db->MemText(m.table, m.id, m.column), "") << m.table;

  // A non-memory table is left alone.
  EXPECT_TRUE(db->InMemory(*db->TableSchema("cars")).ok());
  EXPECT_FALSE(db->MemTable("cars"));
}

// A missing setting reads as "" and as 0. SettingInt yields 0 for "abc" and for " 42" (leading
// space), and parses only the plain "42".
TEST_F(DbTest, SettingsReadAndWrite) {
  auto db = CreateOk();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Setting("nothing"), "");
  EXPECT_EQ(db->SettingInt("nothing"), 0);

  ASSERT_TRUE(db->SetSetting("orgprofile", "abc").ok());
  EXPECT_EQ(db->Setting("orgprofile"), "abc");
  EXPECT_EQ(db->SettingInt("orgprofile"), 0);
  ASSERT_TRUE(db->SetSetting("orgprofile", "42").ok());
  EXPECT_EQ(db->SettingInt("orgprofile"), 42);
  ASSERT_TRUE(db->SetSetting("orgprofile", " 42").ok());
  EXPECT_EQ(db->SettingInt("orgprofile"), 0);
  // The writes above updated a single row for the name instead of adding one per call.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM settings WHERE name=?", {std::string("orgprofile")}),
            1);

  // Inside a transaction the uncommitted value is read through it.
  auto tx = db->Sql().Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec("UPDATE settings SET value='7' WHERE name='orgprofile'").ok());
  EXPECT_EQ(db->SettingInt("orgprofile", &*tx), 7);
  EXPECT_EQ(db->Setting("orgprofile"), " 42");
  tx->Rollback();

  // After CloseDB, reads return "", and writes and IsEmptyBase return errors.
  db->CloseDB();
  EXPECT_EQ(db->Setting("version"), "");
  EXPECT_FALSE(db->SetSetting("x", "y").ok());
  EXPECT_FALSE(db->IsEmptyBase().ok());
}

TEST_F(DbTest, FailedCreationLeavesAnEmptyDatabase) {
  // valnames names a column the table does not have, so inserting this table's initial rows must
  // fail during creation.
  constexpr const char* kBroken = R"y(
version: 1
name: broken
tables:
  - name: bad
    fields:
      - {name: id, type: int}
    valnames: nosuchcolumn
    values: "(1)"
)y";
  // The broken module is merged after kFleet into a base built from the same core, and its
  // creation targets the same app.db as the fixture.
  auto broken = MakeBase(core_, {kFleet, kBroken});
  auto db = Create(*broken);
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.error().Text().find("nosuchcolumn"), std::string::npos) << db.error().Text();

  // OpenDB takes no storage path; it only opens. IsEmptyBase then shows that the failed creation
  // left nothing behind.
  auto plain = DB::OpenDB("sqlite", (dir_.path() / "app.db").string(), *base_);
  ASSERT_TRUE(plain.ok());
  auto empty = (*plain)->IsEmptyBase();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(*empty);
  plain->reset();

  // The next opening creates it.
  auto fixed = CreateOk();
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->Setting("ver_fleet"), "4");
}

TEST_F(DbTest, OpeningErrors) {
  // 2048 bytes of 'z' are not a SQLite file, so both opening and creating must fail on it.
  test::WriteFile(dir_.path() / "junk.db", std::string(2048, 'z'));
  EXPECT_FALSE(DB::OpenDB("sqlite", (dir_.path() / "junk.db").string(), *base_).ok());
  EXPECT_FALSE(DB::CreateDB("sqlite", (dir_.path() / "junk.db").string(),
                            (dir_.path() / "storage").string(), *base_)
                   .ok());
  // An unknown driver fails with its name in the message and must not create the target file.
  auto other = DB::OpenDB("postgres", (dir_.path() / "x.db").string(), *base_);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(test::Texts().Render(other.error()), "sql: unknown driver \"postgres\"");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x.db"));
}

// Readers of the memory copies run while another thread changes the table and reloads it
// again and again: every copy a reader gets is complete and consistent.
TEST_F(DbTest, ReadersSeeWholeMemoryCopiesDuringReloads) {
  auto db = CreateOk();
  ASSERT_TRUE(db);
  // 40 rows to start. The writer inserts one row on each odd k of 200, adding 100, so 140 rows
  // remain at the end.
  constexpr int kRows = 40;
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(db->Sql().Insert("INSERT INTO towns (name) VALUES ('v0')").ok());
  }
  const Table& towns = *db->TableSchema("towns");
  ASSERT_TRUE(db->InMemory(towns).ok());

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int64_t> reads{0};
  std::thread writer([&] {
    for (int k = 1; k <= 200; ++k) {
      auto tx = db->Sql().Begin();
      // Each step renames every row to vk, inserts one more row on odd k, loads the copy inside
      // the transaction (seeing uncommitted rows), commits, then loads it again outside. A failure
      // in any step counts as bad.
      bool ok =
          tx.ok() && tx->Exec("UPDATE towns SET name=?", {"v" + std::to_string(k)}).ok() &&
          (k % 2 == 0 ||
           tx->Insert("INSERT INTO towns (name) VALUES (?)", {"v" + std::to_string(k)}).ok()) &&
          db->InMemory(towns, &*tx).ok() && tx->Commit().ok() && db->InMemory(towns).ok();
      if (!ok) ++bad;
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      // Rows are only ever added, so a copy smaller than one already seen by this reader means it
      // got an older copy after a newer one.
      size_t lastSize = 0;
      while (!stop) {
        auto copy = db->MemTable("towns");
        if (!copy || copy->size() < lastSize) {
          ++bad;
          continue;
        }
        lastSize = copy->size();
        // Cell 2 is name (id, scan, name). Since every UPDATE renames all rows at once, any whole
        // copy has one name in all rows, and each row's first cell equals its key.
        const std::string& first = copy->begin()->second[2];
        for (const auto& [id, row] : *copy) {
          if (row.size() != 3 || row[2] != first || row[0] != id) ++bad;
        }
        // MemText takes the copy afresh, so it is checked separately from the copy held above.
        if (db->MemText("towns", "1").rfind("v", 0) != 0) ++bad;
        ++reads;
      }
    });
  }
  // The writer sets stop when it finishes, which ends every reader loop.
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(db->MemTable("towns")->size(), size_t{kRows + 100});
  // After the last step every row, the first included, carries v200.
  EXPECT_EQ(db->MemText("towns", "1"), "v200");
}

// ImportJSON runs against the base alone, without a database. An unknown column such as x is not
// reported. Member names match in any letter case (tables, NAME). Unknown tables are reported as
// texts joined with no separator. Null or absent Tables gives an empty report.
TEST(ImportJsonTest, ReportsUnknownTablesAndDecodingErrors) {
  auto base = MakeBase(CoreYaml(), {kFleet});
  struct Case {
    std::string json;
    bool ok;
    std::string text;  // the report, or a part of the error
  } cases[] = {
      {R"({"Tables":[{"Name":"fuel","Rows":[{"id":1,"name":"Газ","x":2}]}]})", true, ""},
      {R"({"tables":[{"name":"foo","rows":[]},{"NAME":"cars"},{"Name":"bar"}]})", true,
       "Неизвестная таблица fooНеизвестная таблица bar"},
      {R"({"Tables":null})", true, ""},
      {R"({})", true, ""},
      {R"({"Tables":[{"Name":"fuel","Rows":[{"id":1}]}] )", false, "parse error"},
      {R"({"Tables":{"Name":"fuel"}})", false,
       "Неверные параметры. [поле Tables: ожидается список, передано объект]"},
      {R"({"Tables":[{"Name":5}]})", false,
       "Неверные параметры. [поле Name: ожидается строка, передано число]"},
      {R"([1,2])", false, "Файл не является документом импорта JSON"},
      // A field value nested far deeper than any export is refused before it is logged.
      {R"({"Tables":[{"Name":"fuel","Rows":[{"id":1,"name":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}]}]}",
       false, "nesting deeper than 256 levels"},
  };
  // The logs are never opened here; only the result of each import is checked.
  base::log::Logs logs;
  for (const auto& c : cases) {
    auto r = ImportJSON(*base, c.json, logs);
    ASSERT_EQ(r.ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(*r, c.text) << c.json;
    } else {
      const std::string said = test::Texts().Render(r.error());
      EXPECT_NE(said.find(c.text), std::string::npos) << said;
    }
  }
}

// The console shows how much a document holds, never what its rows say: the rows of an import
// carry names and passport numbers.
TEST(ImportJsonTest, LogsCountsNotRows) {
  // A base with kFleet, whose known tables are fuel and cars; people is unknown.
  auto base = MakeBase(CoreYaml(), {kFleet});
  test::TempDir dir;
  base::log::Logs logs;
  // Opens the logs in a temporary folder, where the console text lands in log/console.log.
  ASSERT_TRUE(logs.Open({dir.path(), false, SystemNow, {}}).ok());
  const std::string doc = R"({"Tables":[
    {"Name":"fuel","Rows":[{"id":1,"name":"Иванов Пётр"},{"id":2,"name":"4509 123456"},null]},
    {"Name":"cars","Rows":[{"plate":"А777АА","price":"1250,50"}]},
    {"Name":"people","Rows":[{"passport":"4510 654321"}]}]})";
  auto r = ImportJSON(*base, doc, logs);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "Неизвестная таблица people");
  logs.Close();

  const std::string console = test::ReadFile(dir.path() / "log" / "console.log");
  // The null row still counts: fuel reports 3 rows. The unknown table people is counted too,
  // besides being named in the report.
  for (const char* shown : {"Found 3 tables", "Import table fuel: 3 rows",
                            "Import table cars: 1 rows", "Import table people: 1 rows"}) {
    EXPECT_NE(console.find(shown), std::string::npos) << shown << "\n" << console;
  }
  // Neither values nor member names of the rows may appear in the console.
  for (const char* hidden :
       {"Иванов", "4509", "123456", "А777АА", "1250", "4510", "passport", "plate", "name"}) {
    EXPECT_EQ(console.find(hidden), std::string::npos) << hidden << "\n" << console;
  }
}

}  // namespace
}  // namespace avto::engine
