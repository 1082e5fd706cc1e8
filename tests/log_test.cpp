/*
 * Tests the logs component by opening it in a temporary application folder and reading its files
 * back. The fixture supplies a clock that only moves when the test sets it, so stamps and period
 * boundaries are exact. The tests cover the web line format in error.log, and the access.log guard
 * that logs a limited number of anonymous loads per client and writes a BOT summary instead. They
 * also cover console printing, writes from several threads, monthly archiving into zip files and
 * .logx copies, reopening, wording through a text catalogue, and output before opening or on
 * Fatal. Access lines may sit in memory, so readers of access.log flush or close first.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/lang.h"
#include "engine/fileutil.h"
#include "testutil.h"

namespace avto::base::log {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// A moment in local time.
TimePoint Local(int year, int month, int day, int hour = 10, int min = 0, int sec = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // -1 lets mktime decide whether daylight saving applies on that date, so the result is the given
  // wall-clock time in the local zone and is not shifted by an hour.
  tm.tm_isdst = -1;
  return SysClock::from_time_t(std::mktime(&tm));
}

// Splits on '\n' without keeping a final empty piece: "a\n" gives {"a"}, "a\n\nb" gives {"a", "",
// "b"}, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Maps each entry name to its bytes. If the archive cannot be opened, a non-fatal failure is
// recorded and the empty map makes the caller's comparison fail.
std::map<std::string, std::string> ZipContents(const fs::path& archive) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    ADD_FAILURE() << "cannot open " << archive;
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    // An empty entry is not read, and its value stays the empty string.
    if (st.size > 0) zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  // The archive was opened read-only, so discarding only releases it.
  zip_discard(z);
  return out;
}

// Opens the logs in a fresh application folder with a clock the test moves by hand.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  // Some tests close the logs themselves, so Close runs a second time here.
  void TearDown() override { logs_.Close(); }

  void Open() {
    // The clock reads now_ under the mutex because Error and Access are called from several
    // threads in the concurrency tests. The archive tests read back the zip files made through
    // engine::file::ZipFiles.
    Status st = logs_.Open(
        {dir_.path(), /*redirectStdio=*/false, [this] { return Now(); }, engine::file::ZipFiles});
    // ASSERT only leaves this helper. From SetUp a fatal failure skips the test body, but a test
    // that calls Open directly goes on.
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }

  TimePoint Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void SetNow(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // For example, fifteen loads with Advance(10s) after each span 140 s from the first load to the
  // last.
  void Advance(std::chrono::seconds s) { SetNow(Now() + s); }

  fs::path LogFile(const std::string& name) { return dir_.path() / "log" / name; }
  // Flushes first because access lines may still be in memory. Error and console lines are read
  // without flushing, so those tests expect them in the file at once.
  std::vector<std::string> AccessLines() {
    logs_.Flush();
    return Lines(ReadFile(LogFile("access.log")));
  }
  std::string LastErrorLine() {
    auto lines = Lines(ReadFile(LogFile("error.log")));
    // An empty file gives "", so a comparison fails with a readable message instead of indexing an
    // empty vector.
    return lines.empty() ? "" : lines.back();
  }

  TempDir dir_;
  Logs logs_;
  std::mutex mu_;
  // 24.01.25 09:05:00, the stamp written literally in WebLineFormat and PrintAndTrace.
  TimePoint now_ = Local(2025, 1, 24, 9, 5, 0);  // guarded by mu_
};

TEST(LogStamp, DayMonthYearTime) {
  // Day, month, two-digit year, then a 24-hour time.
  EXPECT_EQ(Stamp(Local(2025, 1, 24, 9, 5, 0)), "24.01.25 09:05:00");
}

// As the table shows, a Mozilla/5.0 agent with a closed bracket pair keeps only what is inside the
// first pair that opens and closes. Other agents, an unclosed '(' and a lone ')' keep the whole
// text, and double quotes are dropped.
TEST(LogAgent, EscapeAgent) {
  struct Case {
    std::string agent, want;
  } cases[] = {
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)",
       "Windows NT 10.0; Win64; x64"},
      {"curl/8.1.2", "curl/8.1.2"},
      {"Say \"hi\" agent", "Say hi agent"},
      {"Mozilla/5.0 no brackets", "Mozilla/5.0 no brackets"},
      {"Mozilla/5.0 (unclosed", "Mozilla/5.0 (unclosed"},
      {"Mozilla/5.0 ) before (inner) text", "inner"},
      {"Mozilla/5.0 ) only closing", "Mozilla/5.0 ) only closing"},
      {"Mozilla/5.0 ()", ""},
      {"Opera (X11)", "Opera (X11)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeAgent(c.agent), c.want) << c.agent;
}

// Googlebot and YandexBOT both count, so case makes no difference for these words. An empty agent
// is not a bot.
TEST(LogAgent, IsBot) {
  struct Case {
    std::string agent;
    bool bot;
  } cases[] = {
      {"Googlebot/2.1 (+http://www.google.com/bot.html)", true},
      {"Mozilla/5.0 (compatible; YandexBOT/3.0)", true},
      {"SomeCrawler 1.0", true},
      {"Baiduspider", true},
      {"ltx71 - (http://ltx71.com/)", true},
      {"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBot(c.agent), c.bot) << c.agent;
}

TEST_F(LogTest, WebLineFormat) {
  const std::string stamp = "24.01.25 09:05:00";
  const std::string firefox = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101";
  // 'ж' takes two bytes in UTF-8, so cyr70 is 140 bytes and cyr64 is 128.
  std::string cyr70, cyr64;
  for (int i = 0; i < 70; ++i) cyr70 += "ж";
  for (int i = 0; i < 64; ++i) cyr64 += "ж";
  struct Case {
    std::string name;
    RequestInfo req;
    std::string method, url;
    int status;
    std::string error;
    Fields extra;
    // Fields are stamp|address|method or status|address|{json}. In the JSON, the error comes
    // first, then ref, agent and the extra fields. '|', '"', newline and tab become '_', while a
    // backslash is JSON-escaped. Referrers keep at most 64 characters plus "...", so 70 ASCII 'r'
    // become 64, and 70 'ж' become 64 whole letters.
    std::string want;  // without the time stamp
  } cases[] = {
      {"request's own method and address",
       {"10.0.0.1", "GET", "/page?a=1", "", "curl/8", "example.com"},
       "",
       "",
       0,
       "",
       {},
       "|10.0.0.1|GET|/page?a=1|{\"agent\":\"curl/8\"}"},
      {"given method and address",
       {"10.0.0.1", "GET", "/page", "", "curl/8", "example.com"},
       "SIGNIN",
       "/api/signin",
       0,
       "",
       {},
       "|10.0.0.1|SIGNIN|/api/signin|{\"agent\":\"curl/8\"}"},
      {"status wins over method, error member",
       {"10.0.0.1", "POST", "/api/x", "", firefox, "example.com"},
       "POST",
       "",
       404,
       "not found",
       {},
       "|10.0.0.1|404|/api/x|{\"error\":\"not found\",\"agent\":\"X11; Linux x86_64; rv:120.0\"}"},
      {"error cannot break the line or add a field",
       {"10.0.0.1", "GET", "/", "", "a\"g|ent", "h"},
       "",
       "",
       500,
       "bad|thing\nnext\"line\t",
       {},
       "|10.0.0.1|500|/|{\"error\":\"bad_thing_next_line_\",\"agent\":\"ag_ent\"}"},
      {"own host stripped from the referrer",
       {"10.0.0.1", "GET", "/b", "https://example.com/a?x=1", "curl", "example.com"},
       "",
       "",
       0,
       "",
       {},
       "|10.0.0.1|GET|/b|{\"ref\":\"/a?x=1\",\"agent\":\"curl\"}"},
      {"other host kept",
       {"10.0.0.1", "GET", "/b", "https://other.org/a", "curl", "example.com"},
       "",
       "",
       0,
       "",
       {},
       "|10.0.0.1|GET|/b|{\"ref\":\"https://other.org/a\",\"agent\":\"curl\"}"},
      {"with a workspace only the last part of the referrer",
       {"10.0.0.1", "POST", "/api/dbtable", "https://example.com/ws3/cars", "curl", "example.com"},
       "",
       "",
       0,
       "",
       {{"ws", "3"}},
       "|10.0.0.1|POST|/api/dbtable|{\"ref\":\"/cars\",\"agent\":\"curl\",\"ws\":\"3\"}"},
      {"referrer whose only slash is the first character is kept",
       {"10.0.0.1", "POST", "/x", "/cars", "curl", ""},
       "",
       "",
       0,
       "",
       {{"ws", "3"}},
       "|10.0.0.1|POST|/x|{\"ref\":\"/cars\",\"agent\":\"curl\",\"ws\":\"3\"}"},
      {"long ascii referrer cut",
       {"10.0.0.1", "GET", "/", std::string(70, 'r'), "curl", ""},
       "",
       "",
       0,
       "",
       {},
       "|10.0.0.1|GET|/|{\"ref\":\"" + std::string(64, 'r') + "...\",\"agent\":\"curl\"}"},
      {"64 bytes kept whole",
       {"10.0.0.1", "GET", "/", std::string(64, 'r'), "curl", ""},
       "",
       "",
       0,
       "",
       {},
       "|10.0.0.1|GET|/|{\"ref\":\"" + std::string(64, 'r') + "\",\"agent\":\"curl\"}"},
      {"cyrillic referrer cut on a character boundary",
       {"10.0.0.1", "GET", "/", cyr70, "curl", ""},
       "",
       "",
       0,
       "",
       {},
       "|10.0.0.1|GET|/|{\"ref\":\"" + cyr64 + "...\",\"agent\":\"curl\"}"},
      {"extra fields quoted and cleaned",
       {"10.0.0.1", "POST", "/api/x", "", "", ""},
       "",
       "",
       0,
       "",
       {{"id", "7"}, {"note", "a|b\"c\\d"}},
       "|10.0.0.1|POST|/api/x|{\"agent\":\"\",\"id\":\"7\",\"note\":\"a_b_c\\\\d\"}"},
  };
  for (const auto& c : cases) {
    logs_.Error(c.req, c.method, c.url, c.status, c.error, c.extra);
    // The clock never moves in this test, so every line carries the fixture's starting stamp. Only
    // the newest line is compared.
    EXPECT_EQ(LastErrorLine(), stamp + c.want) << c.name;
  }
  logs_.Flush();
  // Error lines go to error.log only: access.log stays empty even after a flush.
  EXPECT_TRUE(ReadFile(LogFile("access.log")).empty());
}

// Lines with a non-empty workspace bypass the anonymous limit of ten per client and period, and
// they are not counted toward it.
TEST_F(LogTest, AccessWithWorkspaceIsAlwaysWritten) {
  RequestInfo req{"10.0.0.9", "POST", "/api/dbtable", "", "Mozilla/5.0 (X11)", ""};
  for (int i = 0; i < 15; ++i) logs_.Access(req, "", "", 0, "", {{"ws", "1"}, {"id", "2"}});
  EXPECT_EQ(AccessLines().size(), 15u);
  // Workspace lines are not counted: the same client still has its ten anonymous loads.
  for (int i = 0; i < 12; ++i) logs_.Access(req, "", "", 0, "");
  EXPECT_EQ(AccessLines().size(), 25u);
  // An empty workspace does not count as one: the client is over its limit.
  logs_.Access(req, "", "", 0, "", {{"ws", ""}});
  EXPECT_EQ(AccessLines().size(), 25u);
}

// The 15 loads from one address exceed the limit, so only the first ten reach the file. The other
// address makes three loads and stays under the limit.
TEST_F(LogTest, BotGuardSummaryAtNextPeriod) {
  const TimePoint start = Now();
  RequestInfo anon{"1.2.3.4", "GET", "/", "", "Mozilla/5.0 (X11; Linux x86_64) Firefox", ""};
  RequestInfo other{"5.6.7.8", "GET", "/", "", "curl/8", ""};
  for (int i = 0; i < 15; ++i) {
    logs_.Access(anon, "", "", 0, "");
    if (i < 3) logs_.Access(other, "", "", 0, "");
    Advance(10s);
  }
  EXPECT_EQ(AccessLines().size(), 13u);  // 10 + 3

  // First counted request more than an hour after the start of the period.
  SetNow(start + 1h + 1s);
  logs_.Access(anon, "", "", 0, "");
  auto lines = AccessLines();
  ASSERT_EQ(lines.size(), 15u);
  // 15 loads from First to Last = 140 s: 140 / 15 = 9 s on average.
  EXPECT_EQ(lines[13], Stamp(start + 1h + 1s) +
                           "|1.2.3.4|BOT|15|{\"agent\":\"X11; Linux x86_64\",\"interval\":\"9\"}");
  EXPECT_NE(lines[14].find("|1.2.3.4|GET|/|"), std::string::npos);  // a new period
}

TEST_F(LogTest, BotGuardSummaryAtClose) {
  RequestInfo anon{"1.2.3.4", "GET", "/", "", "Agent \"X\"|1", ""};
  for (int i = 0; i < 15; ++i) logs_.Access(anon, "", "", 0, "");
  logs_.Close();
  auto lines = AccessLines();
  // Ten written loads and the summary. The interval is 0 because the clock never moved. The agent
  // loses its quotes and its '|' becomes '_'.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[10],
            Stamp(Now()) + "|1.2.3.4|BOT|15|{\"agent\":\"Agent X_1\",\"interval\":\"0\"}");
}

// An agent that IsBot recognises is exempt from the guard: every load is written and Close adds no
// summary.
TEST_F(LogTest, DeclaredBotsAreLoggedEveryTime) {
  RequestInfo bot{"1.2.3.4", "GET", "/", "", "Mozilla/5.0 (compatible; GoogleBot/2.1)", ""};
  for (int i = 0; i < 15; ++i) logs_.Access(bot, "", "", 0, "");
  logs_.Close();
  auto lines = AccessLines();
  ASSERT_EQ(lines.size(), 15u);  // no summary
  EXPECT_EQ(lines.back().find("|BOT|"), std::string::npos);
}

TEST_F(LogTest, ExplicitLogBotsStartsNewPeriod) {
  RequestInfo anon{"1.2.3.4", "GET", "/", "", "x", ""};
  // Antibot answers true for the first ten loads and false from the eleventh. LogBots then writes
  // the summary and starts a new period, so the client is allowed again.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(logs_.Antibot(anon), i < 10);
  logs_.LogBots(Now());
  EXPECT_EQ(AccessLines().size(), 1u);  // the summary only: Antibot itself writes nothing
  EXPECT_TRUE(logs_.Antibot(anon));
}

TEST_F(LogTest, PrintAndTrace) {
  // Print writes the stamp and then its arguments separated by spaces. Trace adds TRACE, the
  // calling file and its line.
  logs_.Print("Start", "server", 42);
  logs_.Trace("hello");
  // This must stay on the line right after the Trace call, since __LINE__ - 1 is taken as the
  // call's line.
  const int line = __LINE__ - 1;
  auto lines = Lines(ReadFile(LogFile("console.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "24.01.25 09:05:00 Start server 42");
  EXPECT_EQ(lines[1], "24.01.25 09:05:00 TRACE " + std::string(__FILE__) + " [" +
                          std::to_string(line) + "] hello");
}

// Four threads each write 200 error lines whose message is 2000 copies of one letter. A line mixed
// from two threads would show a different letter, or fewer copies, after the error member.
TEST_F(LogTest, ConcurrentLinesDoNotInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      RequestInfo req{"10.0.0." + std::to_string(t), "GET", "/", "", "a", ""};
      std::string error(2000, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) logs_.Error(req, "", "", 500, error);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(ReadFile(LogFile("error.log")));
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    size_t at = l.find("\"error\":\"");
    ASSERT_NE(at, std::string::npos) << l.substr(0, 80);
    // Nine is the length of "error":" with its quotes, so c is the first letter of the message.
    char c = l[at + 9];
    EXPECT_EQ(l.substr(at + 9, 2000), std::string(2000, c));
  }
}

// access.log is written in batches off the request path: lines of many threads all arrive,
// each whole, in the order each thread logged them, at the latest when the logs close; and
// a line reaches the file without anyone asking for it.
TEST_F(LogTest, AccessLinesOfManyThreadsAllReachTheFile) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        logs_.Access({"10.0.0." + std::to_string(t), "GET", "/n/" + std::to_string(i), "", "", ""},
                     "", "", 0, "", {{"ws", "1"}});
      }
    });
  }
  for (auto& th : threads) th.join();
  logs_.Close();
  const auto lines = Lines(ReadFile(LogFile("access.log")));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const std::string& l : lines) {
    const size_t at = l.find("|10.0.0.");
    ASSERT_NE(at, std::string::npos) << l;
    // "|10.0.0." is eight characters long, so the next character is the thread's single-digit
    // index.
    const int t = l[at + 8] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    // next[t] is the number of lines already seen for thread t. Each thread's lines must therefore
    // appear in the order it logged them.
    EXPECT_NE(l.find("|GET|/n/" + std::to_string(next[t]) + "|"), std::string::npos) << l;
    ++next[t];
  }

  // Opened again: a line is written by the logs' own writer.
  ASSERT_TRUE(logs_.Open({dir_.path(), false, [this] { return Now(); }, {}}).ok());
  logs_.Access({"10.0.0.9", "GET", "/late", "", "", ""}, "", "", 0, "", {{"ws", "1"}});
  bool written = false;
  for (int i = 0; i < 500 && !written; ++i) {
    written = ReadFile(LogFile("access.log")).find("|/late|") != std::string::npos;
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(written);
}

TEST_F(LogTest, ArchiveOnFirstOfMonth) {
  logs_.Print("old console");
  logs_.Error({"1.1.1.1", "GET", "/", "", "", ""}, "", "", 500, "old error");
  logs_.Access({"1.1.1.1", "GET", "/", "", "", ""}, "", "", 0, "", {{"ws", "1"}});
  // The access line may still be in memory: archiving writes it into the month's copy.
  const std::string oldAccess = Stamp(Now()) + "|1.1.1.1|GET|/|{\"agent\":\"\",\"ws\":\"1\"}\n";
  const std::string oldError = ReadFile(LogFile("error.log"));
  const std::string oldConsole = ReadFile(LogFile("console.log"));

  // Not the first: nothing.
  logs_.ArchiveAction(Local(2025, 2, 15));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "archive"));

  // The first of February archives January: the archive is named after the previous month as
  // YYYYMM. Each log is copied to a .logx file and then emptied.
  logs_.ArchiveAction(Local(2025, 2, 1, 0, 30));
  fs::path archive = dir_.path() / "archive" / "202501.zip";
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_EQ(ZipContents(archive),
            (std::map<std::string, std::string>{
                {"access.log", oldAccess}, {"error.log", oldError}, {"console.log", oldConsole}}));
  EXPECT_EQ(ReadFile(LogFile("access.logx")), oldAccess);
  EXPECT_EQ(ReadFile(LogFile("error.logx")), oldError);
  EXPECT_EQ(ReadFile(LogFile("console.logx")), oldConsole);
  EXPECT_EQ(fs::file_size(LogFile("access.log")), 0u);
  EXPECT_EQ(fs::file_size(LogFile("error.log")), 0u);
  EXPECT_EQ(fs::file_size(LogFile("console.log")), 0u);

  // Writing goes on at the start of the emptied files.
  logs_.Print("after");
  EXPECT_EQ(Lines(ReadFile(LogFile("console.log"))).size(), 1u);

  // A second run the same day does nothing, even without the archive.
  fs::remove(archive);
  // The same day counts as done, even though the archive is gone.
  logs_.ArchiveAction(Local(2025, 2, 1, 11));
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_EQ(Lines(ReadFile(LogFile("console.log"))).size(), 1u);

  // The flag is cleared from the second on; the first of a year archives December.
  logs_.ArchiveAction(Local(2025, 2, 2));
  logs_.ArchiveAction(Local(2026, 1, 1, 0, 0, 5));
  EXPECT_TRUE(fs::exists(dir_.path() / "archive" / "202512.zip"));
  // Holding only one line shows that the .logx copy is replaced by each archive rather than
  // appended to.
  EXPECT_EQ(Lines(ReadFile(LogFile("console.logx"))).size(), 1u);  // the "after" line
}

TEST_F(LogTest, FirstWebLineOfTheMonthArchives) {
  logs_.Error({"1.1.1.1", "GET", "/", "", "", ""}, "", "", 500, "january");
  const std::string january = ReadFile(LogFile("error.log"));
  // March 1: the first web line of a new month archives without ArchiveAction. The zip is named
  // after February, even though its lines are from January.
  SetNow(Local(2025, 3, 1, 8));
  logs_.Error({"1.1.1.1", "GET", "/", "", "", ""}, "", "", 500, "march");
  EXPECT_TRUE(fs::exists(dir_.path() / "archive" / "202502.zip"));
  EXPECT_EQ(ReadFile(LogFile("error.logx")), january);
  auto lines = Lines(ReadFile(LogFile("error.log")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("march"), std::string::npos);
}

TEST_F(LogTest, ExistingArchiveIsNotMadeAgain) {
  logs_.Print("keep me");
  WriteFile(dir_.path() / "archive" / "202501.zip", "made before a restart");
  logs_.ArchiveAction(Local(2025, 2, 1));
  // An existing archive for the month leaves the archive and all logs as they were, with no .logx
  // copies.
  EXPECT_EQ(ReadFile(dir_.path() / "archive" / "202501.zip"), "made before a restart");
  EXPECT_NE(ReadFile(LogFile("console.log")).find("keep me"), std::string::npos);
  EXPECT_FALSE(fs::exists(LogFile("console.logx")));
}

TEST_F(LogTest, ReopenAppends) {
  logs_.Print("first run");
  logs_.Close();
  // Between Close and Open, Print does not write to console.log.
  logs_.Print("between runs goes to stderr");
  Open();
  logs_.Print("second run");
  auto lines = Lines(ReadFile(LogFile("console.log")));
  // Reopening appends to the existing file instead of emptying it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("second run"), std::string::npos);
}

TEST(LogInit, FailsWithoutApplicationFolder) {
  Logs logs_;
  TempDir t;
  // Open does not create the application folder itself. It creates only log and archive below an
  // existing one, as the next test checks.
  Status st = logs_.Open({t.path() / "missing", false, SystemNow, {}});
  EXPECT_FALSE(st.ok());
  logs_.Close();
}

TEST(LogInit, CreatesFoldersAndFiles) {
  Logs logs_;
  TempDir t;
  ASSERT_TRUE(logs_.Open({t.path(), false, SystemNow, {}}).ok());
  logs_.Close();
  for (const char* f : {"log/access.log", "log/error.log", "log/console.log"}) {
    EXPECT_TRUE(fs::is_regular_file(t.path() / f)) << f;
  }
  EXPECT_TRUE(fs::is_directory(t.path() / "archive"));
}

// Two sets of logs of one process write to their own folders.
TEST(LogInit, EachLogsWritesItsOwnFolder) {
  TempDir a, b;
  Logs first, second;
  ASSERT_TRUE(first.Open({a.path(), false, SystemNow, {}}).ok());
  ASSERT_TRUE(second.Open({b.path(), false, SystemNow, {}}).ok());
  first.Print("to a");
  second.Print("to b");
  first.Close();
  second.Close();
  EXPECT_NE(ReadFile(a.path() / "log" / "console.log").find("to a"), std::string::npos);
  EXPECT_EQ(ReadFile(a.path() / "log" / "console.log").find("to b"), std::string::npos);
  EXPECT_NE(ReadFile(b.path() / "log" / "console.log").find("to b"), std::string::npos);
}

// Keyed failures are written in the words of the catalogue the logs were given; without
// one, as their keys with the arguments.
TEST_F(LogTest, FailuresAreWordedByTheCatalogue) {
  base::lang::Catalogue texts;
  ASSERT_TRUE(texts.Load({{"notfoundrow", "Запись [%s] не найдена."}}).ok());
  // Without a catalogue, a keyed failure is written as its key with the argument in brackets. The
  // avto::Error is written as its text.
  logs_.Print("save", base::lang::Err("notfoundrow", 7), avto::Error("disk full"));
  logs_.UseTexts(&texts);
  logs_.Print("save", base::lang::Err("notfoundrow", 8));
  // The pointer is cleared before the catalogue goes out of scope, since TearDown still uses the
  // logs.
  logs_.UseTexts(nullptr);
  auto lines = Lines(ReadFile(LogFile("console.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" save notfoundrow[7] disk full"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" save Запись [8] не найдена."), std::string::npos) << lines[1];
}

// Before Open, the line still starts with a stamp and ends with a newline, which is why the test
// searches for " no logs yet\n".
TEST(LogConsole, BeforeInitGoesToStderr) {
  Logs logs_;
  ::testing::internal::CaptureStderr();
  logs_.Print("no logs yet");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" no logs yet\n"), std::string::npos) << err;
}

// Redirection and Fatal are tried in a child process, so that the test runner's own
// standard output is never touched.
TEST(LogDeathTest, RedirectedStdioAndFatal) {
  Logs logs_;
  // The child must see this test's folder: fork it without re-running the test body.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir t;
  EXPECT_EXIT(
      {
        if (!logs_.Open({t.path(), true, SystemNow, {}}).ok()) std::_Exit(3);
        std::printf("from printf\n");
        std::fprintf(stderr, "from stderr\n");
        logs_.Fatal("the end");
      },
      ::testing::ExitedWithCode(1), "");
  // With redirection on, plain printf and stderr output lands in console.log next to the Fatal
  // message.
  std::string console = ReadFile(t.path() / "log" / "console.log");
  EXPECT_NE(console.find("from printf\n"), std::string::npos) << console;
  EXPECT_NE(console.find("from stderr\n"), std::string::npos) << console;
  EXPECT_NE(console.find(" the end\n"), std::string::npos) << console;
}

TEST(LogDeathTest, FatalBeforeInitPrintsToStderr) {
  Logs logs_;
  // The threadsafe style runs the test again in the child. That is fine here because nothing
  // outside the test body is needed, and the unopened logs print Fatal's message to stderr, which
  // the regex matches.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(logs_.Fatal("cannot start"), ::testing::ExitedWithCode(1), "cannot start");
}

}  // namespace
}  // namespace avto::base::log
