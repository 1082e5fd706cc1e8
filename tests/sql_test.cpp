#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/like.h"
#include "engine/sql.h"
#include "testutil.h"

namespace avto::engine::sql {
using engine::LikeMatch;
namespace {

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::Open(dir_.path() / "app.db");
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v)").ok());
  }

  int64_t Count() {
    auto row = db_->QueryRow("SELECT count(*) FROM t");
    EXPECT_TRUE(row.ok());
    return row.ok() ? AsInt((*row)[0]) : -1;
  }

  test::TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST(SqlValueTest, TextAndIntegerForms) {
  struct Case {
    Value v;
    std::string text;
    int64_t n;
  } cases[] = {
      {std::monostate{}, "", 0}, {int64_t{-42}, "-42", -42},    {0.5, "0.5", 0},
      {2.75, "2.75", 2},         {std::string("17"), "17", 17}, {std::string("12abc"), "12abc", 0},
      {std::string(""), "", 0},  {std::string("x"), "x", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsText(c.v), c.text);
    EXPECT_EQ(AsInt(c.v), c.n) << c.text;
  }
}

TEST_F(SqlTest, ValuesKeepTheirSqliteTypes) {
  std::string blob("a\0b", 3);
  Args args = {std::monostate{}, int64_t{1} << 40, 1.25, std::string("текст"), blob};
  for (const auto& a : args) ASSERT_TRUE(db_->Insert("INSERT INTO t (v) VALUES (?)", {a}).ok());
  auto rows = db_->Query("SELECT v, typeof(v) FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->columns, (std::vector<std::string>{"v", "typeof(v)"}));
  ASSERT_EQ(rows->rows.size(), args.size());
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(rows->rows[i][0], args[i]) << i;
  EXPECT_EQ(AsText(rows->rows[3][1]), "text");
}

TEST_F(SqlTest, ExecInsertAndQueryRow) {
  auto id1 = db_->Insert("INSERT INTO t (v) VALUES (?)", {std::string("a")});
  auto id2 = db_->Insert("INSERT INTO t (v) VALUES (?)", {std::string("b")});
  ASSERT_TRUE(id1.ok() && id2.ok());
  EXPECT_EQ(*id2, *id1 + 1);

  auto changed = db_->Exec("UPDATE t SET v = ? WHERE id >= ?", {std::string("c"), *id1});
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 2);

  auto none = db_->QueryRow("SELECT v FROM t WHERE id = ?", {int64_t{999}});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(IsNoRows(none.error()));
  EXPECT_EQ(none.error().Text(), "sql: no rows in result set");

  // The same statement text again, from the cache, with new arguments.
  auto row = db_->QueryRow("SELECT v FROM t WHERE id = ?", {*id2});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(AsText((*row)[0]), "c");
}

// LIKE ignores letter case in Cyrillic as in Latin, keeps its wildcards and ESCAPE, and works
// the same through a connection's statements.
TEST(LikeTest, FoldsCyrillicAndLatinAndKeepsWildcards) {
  struct Case {
    const char* pattern;
    const char* value;
    bool want;
    char32_t escape = 0;
  } cases[] = {
      {"%камаз%", "Грузовик КамАЗ-5490", true},
      {"а1%", "А123ВС77", true},
      {"А1%", "а123вс77", true},
      {"ёж", "ЁЖ", true},
      {"%ЯЩИК%", "большой ящик", true},
      {"abc%", "ABCdef", true},
      {"а1%", "Б1", false},
      {"е", "ё", false},   // different letters, not different cases
      {"_1", "Ж1", true},  // "_" is one character, not one byte
      {"__", "Ж", false},
      {"%", "", true},
      {"", "", true},
      {"", "x", false},
      {"a%b%c", "aXbYc", true},
      {"a%b%c", "aXbYd", false},
      {"%aa%aa", "aaaXaa", true},
      {"10!%", "10%", true, U'!'},
      {"10!%", "100", false, U'!'},
      {"a!_b", "a_b", true, U'!'},
      {"a!_b", "axb", false, U'!'},
      {"\xff%", "\xff\xfe", true},  // broken UTF-8 still matches itself
      // Literals without letters are matched as bytes.
      {"%77%", "А777АА77", true},
      {"%78%", "А777АА77", false},
      {"12%", "123", true},
      {"12%", "012", false},
      {"%-1", "КамАЗ-1", true},
      {"%-1", "КамАЗ-12", false},
      {"2024", "2024", true},
      {"2024", "20245", false},
      {"%", "x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LikeMatch(c.pattern, c.value, c.escape), c.want) << c.pattern << " / " << c.value;
  }
}

// The spellings a "begins with" text is looked up by: every letter in both cases, each of
// which the LIKE itself takes for the text; none when there would be too many.
TEST(LikeTest, CaseVariantsAreTheSpellingsLikeEquates) {
  struct Case {
    const char* text;
    size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"а1", 8, {"А1", "а1"}},
      {"Ё", 8, {"Ё", "ё"}},
      {"ab", 8, {"AB", "Ab", "aB", "ab"}},
      {"12-", 8, {"12-"}},
      {"", 8, {""}},
      {"вс7", 8, {"ВС7", "Вс7", "вС7", "вс7"}},
      {"abcd", 8, {}},
      {"\xffа", 8, {"\xffА", "\xffа"}},
  };
  for (const Case& c : cases) {
    const auto got = CaseVariants(c.text, c.limit);
    EXPECT_EQ(got, c.want) << c.text;
    for (const std::string& v : got) EXPECT_TRUE(LikeMatch(c.text, v)) << c.text << " / " << v;
  }
}

TEST_F(SqlTest, LikeOfStatementsIgnoresRussianLetterCase) {
  for (const char* v : {"КамАЗ 65115", "камаз", "ГАЗель", "А777АА", "VOLVO"}) {
    ASSERT_TRUE(db_->Insert("INSERT INTO t (v) VALUES (?)", {std::string(v)}).ok());
  }
  struct Case {
    std::string where;
    Args args;
    int64_t want;
  } cases[] = {
      {"v LIKE ?", {std::string("%камаз%")}, 2},
      {"v LIKE ?", {std::string("газ%")}, 1},
      {"v LIKE ?", {std::string("а7%")}, 1},
      {"v NOT LIKE ?", {std::string("%КАМАЗ%")}, 3},
      {"v LIKE ?", {std::string("%volvo%")}, 1},
      {"v LIKE ? ESCAPE '!'", {std::string("%!%%")}, 0},
      {"v LIKE NULL", {}, 0},
  };
  for (const Case& c : cases) {
    auto row = db_->QueryRow("SELECT count(*) FROM t WHERE " + c.where, c.args);
    ASSERT_TRUE(row.ok()) << c.where << ": " << row.error().Text();
    EXPECT_EQ(AsInt((*row)[0]), c.want) << c.where;
  }
}

TEST_F(SqlTest, ScriptsAndErrors) {
  // Several statements without arguments; a ';' inside a literal is not a separator.
  ASSERT_TRUE(db_->Exec("CREATE TABLE a (x); INSERT INTO a VALUES ('1;2'); "
                        "INSERT INTO a VALUES ('3');")
                  .ok());
  auto rows = db_->Query("SELECT x FROM a ORDER BY rowid");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(AsText(rows->rows[0][0]), "1;2");

  struct Case {
    std::string sql;
    Args args;
    std::string error;  // a part of the expected text
  } cases[] = {
      {"SELECT * FROM missing", {}, "no such table: missing"},
      {"SELEC 1", {}, "syntax error"},
      {"SELECT ?", {}, "expected 1 arguments, got 0"},
      {"SELECT 1", {int64_t{1}}, "expected 0 arguments, got 1"},
      {"SELECT ?; SELECT 2", {int64_t{1}}, "several statements"},
      {"CREATE TABLE b (x); CREATE TABLE b (x)", {}, "already exists"},
  };
  for (const auto& c : cases) {
    auto r = db_->Exec(c.sql, c.args);
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos)
        << c.sql << ": " << r.error().Text();
  }
  // A failed statement leaves the connection usable.
  EXPECT_EQ(Count(), 0);
}

TEST(SqlOpenTest, RefusesWhatIsNotADatabase) {
  test::TempDir dir;
  test::WriteFile(dir.path() / "junk.db", std::string(4096, 'x'));
  EXPECT_FALSE(Database::Open(dir.path() / "junk.db").ok());
  EXPECT_FALSE(Database::Open(dir.path()).ok());
  EXPECT_FALSE(Database::Open(dir.path() / "no" / "such" / "app.db").ok());
  auto fresh = Database::Open(dir.path() / "new.db");
  ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
  auto mode = (*fresh)->QueryRow("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(AsText((*mode)[0]), "wal");
}

TEST_F(SqlTest, TransactionsCommitRollBackAndStayPrivate) {
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.ok()) << tx.error().Text();
    ASSERT_TRUE(tx->Insert("INSERT INTO t (v) VALUES (1)").ok());
    // The transaction sees its own row; readers see the committed state only.
    EXPECT_EQ(AsInt(tx->QueryRow("SELECT count(*) FROM t")->at(0)), 1);
    EXPECT_EQ(Count(), 0);
    ASSERT_TRUE(tx->Commit().ok());
    EXPECT_FALSE(tx->Exec("DELETE FROM t").ok());
    EXPECT_FALSE(tx->Commit().ok());
  }
  EXPECT_EQ(Count(), 1);

  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("DELETE FROM t").ok());
    tx->Rollback();
  }
  EXPECT_EQ(Count(), 1);

  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("DELETE FROM t").ok());
    // A second write on the same thread would wait for itself: refused instead.
    EXPECT_FALSE(db_->Exec("DELETE FROM t").ok());
    EXPECT_FALSE(db_->Begin().ok());
    Tx moved(std::move(*tx));
    EXPECT_FALSE(tx->Exec("DELETE FROM t").ok());
    // Destroyed without Commit: rolled back.
  }
  EXPECT_EQ(Count(), 1);
  // The writer is free again.
  EXPECT_TRUE(db_->Exec("DELETE FROM t").ok());
  EXPECT_EQ(Count(), 0);
}

// A Read sees one state throughout; its counts are remembered until any connection commits a
// change. The "count" below is a random number, so a remembered one shows as the same number.
TEST_F(SqlTest, ReadsSeeOneStateAndCountsLastUntilAChange) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (1), (2), (3)").ok());
  const std::string kRandom = "SELECT abs(random()) FROM t WHERE v > ? LIMIT 1";
  auto count = [&](const std::string& sql, const Args& args) {
    int64_t n = -1;
    Status st = db_->Read([&](ReadTx& rd) -> Status {
      AVTO_ASSIGN_OR_RETURN(n, rd.Count(sql, args));
      return Ok();
    });
    EXPECT_TRUE(st.ok()) << st.error().Text();
    return n;
  };

  // Within one Read: a change committed meanwhile is not seen, by counts or rows.
  Status st = db_->Read([&](ReadTx& rd) -> Status {
    AVTO_ASSIGN_OR_RETURN(int64_t before, rd.Count("SELECT count(*) FROM t"));
    EXPECT_EQ(before, 3);
    EXPECT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (4)").ok());
    AVTO_ASSIGN_OR_RETURN(Rows rows, rd.Query("SELECT v FROM t ORDER BY v"));
    EXPECT_EQ(rows.rows.size(), 3u);
    return Ok();
  });
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(count("SELECT count(*) FROM t", {}), 4);

  // Remembered per statement and arguments...
  const int64_t first = count(kRandom, {int64_t{1}});
  EXPECT_EQ(count(kRandom, {int64_t{1}}), first);
  EXPECT_NE(count(kRandom, {int64_t{2}}), first);
  EXPECT_NE(count(kRandom, {std::string("1")}), first);
  // ...through a rolled back write...
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("DELETE FROM t").ok());
  }
  EXPECT_EQ(count(kRandom, {int64_t{1}}), first);
  // ...until this database's writer commits a change...
  ASSERT_TRUE(db_->Exec("UPDATE t SET v = 10 WHERE v = 1").ok());
  const int64_t second = count(kRandom, {int64_t{1}});
  EXPECT_NE(second, first);
  EXPECT_EQ(count(kRandom, {int64_t{1}}), second);
  // ...or another connection to the file does.
  {
    auto other = Database::Open(dir_.path() / "app.db");
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE((*other)->Exec("DELETE FROM t WHERE v = 4").ok());
  }
  EXPECT_NE(count(kRandom, {int64_t{1}}), second);
  EXPECT_EQ(count("SELECT count(*) FROM t", {}), 3);

  // A Read that fails ends its transaction: the next one sees what was written since.
  st = db_->Read([&](ReadTx& rd) -> Status { return rd.Query("SELECT nothing FROM t").error(); });
  EXPECT_FALSE(st.ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (5)").ok());
  EXPECT_EQ(count("SELECT count(*) FROM t", {}), 4);
  EXPECT_EQ(Count(), 4);
}

TEST_F(SqlTest, WritersQueueBehindATransaction) {
  auto tx = db_->Begin();
  ASSERT_TRUE(tx.ok());
  std::atomic<bool> done{false};
  std::thread other([&] {
    EXPECT_TRUE(db_->Insert("INSERT INTO t (v) VALUES ('other')").ok());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(tx->Insert("INSERT INTO t (v) VALUES ('tx')").ok());
  ASSERT_TRUE(tx->Commit().ok());
  other.join();
  auto rows = db_->Query("SELECT v FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(AsText(rows->rows[0][0]), "tx");
}

TEST_F(SqlTest, ParallelReadersWhileTransactionsWrite) {
  constexpr int kWrites = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int64_t> reads{0};
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      auto tx = db_->Begin();
      if (!tx.ok()) {
        ++failures;
        continue;
      }
      // Two rows per transaction: a reader never sees an odd count.
      bool ok = tx->Insert("INSERT INTO t (v) VALUES (?)", {int64_t{i}}).ok() &&
                tx->Insert("INSERT INTO t (v) VALUES (?)", {int64_t{i}}).ok();
      if (!ok || !tx->Commit().ok()) ++failures;
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    // Each reader reads at least once, also when the writer is done before it starts.
    readers.emplace_back([&] {
      do {
        auto row = db_->QueryRow("SELECT count(*) FROM t");
        if (!row.ok()) {
          ++failures;
          ADD_FAILURE() << row.error().Text();
          return;
        }
        if (AsInt((*row)[0]) % 2 != 0) ++failures;
        ++reads;
      } while (!stop);
    });
  }
  std::thread autocommit([&] {
    for (int i = 0; i < 50; ++i) {
      if (!db_->Exec("UPDATE t SET v = v WHERE id = 1").ok()) ++failures;
    }
  });
  writer.join();
  autocommit.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(Count(), 2 * kWrites);
}

TEST_F(SqlTest, CheckpointLeavesEverythingInTheMainFile) {
  auto tx = db_->Begin();
  ASSERT_TRUE(tx.ok());
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(tx->Insert("INSERT INTO t (v) VALUES (?)", {std::string(100, 'a' + i % 26)}).ok());
  }
  ASSERT_TRUE(tx->Commit().ok());
  ASSERT_TRUE(db_->Checkpoint().ok());

  // Only the main file is copied, while the database stays open.
  test::TempDir copy;
  std::filesystem::copy_file(dir_.path() / "app.db", copy.path() / "app.db");
  auto db = Database::Open(copy.path() / "app.db");
  ASSERT_TRUE(db.ok()) << db.error().Text();
  auto row = (*db)->QueryRow("SELECT count(*) FROM t");
  ASSERT_TRUE(row.ok()) << row.error().Text();
  EXPECT_EQ(AsInt((*row)[0]), 100);
}

TEST_F(SqlTest, CloseWaitsForTheTransactionAndThenRefusesWork) {
  auto tx = db_->Begin();
  ASSERT_TRUE(tx.ok());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    db_->Close();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load());
  ASSERT_TRUE(tx->Insert("INSERT INTO t (v) VALUES (1)").ok());
  ASSERT_TRUE(tx->Commit().ok());
  closer.join();

  EXPECT_FALSE(db_->Exec("DELETE FROM t").ok());
  EXPECT_FALSE(db_->Insert("INSERT INTO t (v) VALUES (1)").ok());
  EXPECT_FALSE(db_->Query("SELECT 1").ok());
  EXPECT_FALSE(db_->Begin().ok());
  EXPECT_FALSE(db_->Checkpoint().ok());
  db_->Close();  // twice is harmless

  auto again = Database::Open(dir_.path() / "app.db");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(AsInt((*again)->QueryRow("SELECT count(*) FROM t")->at(0)), 1);
}

// The change count of watched tables grows once per committed transaction or statement that
// changed one, only after its COMMIT, and never for a rollback or another table.
TEST_F(SqlTest, WatchedTablesCountCommittedChangesOnly) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE w (id INTEGER PRIMARY KEY, v)").ok());
  ASSERT_TRUE(db_->WatchTables({"w"}).ok());
  ASSERT_EQ(db_->Changes(), 0u);

  struct Case {
    const char* name;
    std::function<void()> write;
    uint64_t grows;
  };
  const Case cases[] = {
      {"insert", [&] { ASSERT_TRUE(db_->Insert("INSERT INTO w (v) VALUES (1)").ok()); }, 1},
      {"update", [&] { ASSERT_TRUE(db_->Exec("UPDATE w SET v = 2").ok()); }, 1},
      {"delete", [&] { ASSERT_TRUE(db_->Exec("DELETE FROM w WHERE v = 2").ok()); }, 1},
      {"update of no row", [&] { ASSERT_TRUE(db_->Exec("UPDATE w SET v = 3").ok()); }, 0},
      {"other table", [&] { ASSERT_TRUE(db_->Insert("INSERT INTO t (v) VALUES (1)").ok()); }, 0},
      {"failed statement",
       [&] { ASSERT_FALSE(db_->Exec("INSERT INTO w (id, v) VALUES (1, 1), (1, 2)").ok()); }, 0},
      {"transaction of several changes",
       [&] {
         auto tx = db_->Begin();
         ASSERT_TRUE(tx.ok());
         const uint64_t before = db_->Changes();
         ASSERT_TRUE(tx->Insert("INSERT INTO w (v) VALUES (5)").ok());
         ASSERT_TRUE(tx->Exec("UPDATE w SET v = 6").ok());
         // Not before the commit: a reader must not see the new count with the old rows.
         EXPECT_EQ(db_->Changes(), before);
         ASSERT_TRUE(tx->Commit().ok());
       },
       1},
      {"rolled back",
       [&] {
         auto tx = db_->Begin();
         ASSERT_TRUE(tx.ok());
         ASSERT_TRUE(tx->Exec("DELETE FROM w").ok());
         tx->Rollback();
       },
       0},
      {"rolled back by destruction",
       [&] {
         auto tx = db_->Begin();
         ASSERT_TRUE(tx.ok());
         ASSERT_TRUE(tx->Exec("DELETE FROM w").ok());
       },
       0},
      {"failed commit",
       [&] {
         ASSERT_TRUE(db_->Exec("PRAGMA foreign_keys=ON").ok());
         ASSERT_TRUE(
             db_->Exec("CREATE TABLE ref (wid INTEGER REFERENCES w(id) DEFERRABLE INITIALLY "
                       "DEFERRED)")
                 .ok());
         ASSERT_TRUE(db_->Exec("INSERT INTO ref SELECT id FROM w").ok());
         auto tx = db_->Begin();
         ASSERT_TRUE(tx.ok());
         ASSERT_TRUE(tx->Exec("DELETE FROM w").ok());
         ASSERT_FALSE(tx->Commit().ok());
       },
       0},
  };
  for (const auto& c : cases) {
    const uint64_t before = db_->Changes();
    c.write();
    EXPECT_EQ(db_->Changes(), before + c.grows) << c.name;
  }
}

// Work given to AfterCommit runs after a successful COMMIT only; on the database (no
// transaction) it runs at once.
TEST_F(SqlTest, AfterCommitRunsOnlyOnceCommitted) {
  std::vector<std::string> ran;
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.ok());
    tx->AfterCommit([&] { ran.push_back("first"); });
    tx->AfterCommit([&] { ran.push_back("second"); });
    EXPECT_TRUE(ran.empty());
    ASSERT_TRUE(tx->Commit().ok());
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  ran.clear();
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.ok());
    tx->AfterCommit([&] { ran.push_back("rolled back"); });
    tx->Rollback();
  }
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.ok());
    tx->AfterCommit([&] { ran.push_back("dropped"); });
  }
  EXPECT_TRUE(ran.empty());
  db_->AfterCommit([&] { ran.push_back("now"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"now"}));

  // Keyed work is kept once per key, in the order it was first given, and travels with a
  // moved transaction.
  for (const bool commit : {false, true}) {
    ran.clear();
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.ok());
    tx->AfterCommitOnce("a", [&] { ran.push_back("a"); });
    tx->AfterCommit([&] { ran.push_back("plain"); });
    tx->AfterCommitOnce("a", [&] { ran.push_back("a again"); });
    tx->AfterCommitOnce("b", [&] { ran.push_back("b"); });
    Tx moved(std::move(*tx));
    if (commit) {
      ASSERT_TRUE(moved.Commit().ok());
      EXPECT_EQ(ran, (std::vector<std::string>{"a", "plain", "b"}));
    } else {
      moved.Rollback();
      EXPECT_TRUE(ran.empty());
    }
  }
}

}  // namespace
}  // namespace avto::engine::sql
