/*
 * Tests the temp-file register. Each file is named stamp-workspace-id-original, where the stamp is
 * the file's expiry to the minute. The tests cover registering new files against a clock, adopting
 * matching files found in the folder at start, cleanup through TimerAction, lookup and deletion,
 * and the per-workspace size bound kept by Fit and FitInstead. Each register is built by
 * Files::Init over a TempDir and given a FakeClock's function, so expiry times are predictable.
 * Cleanup is driven by calling TimerAction with an explicit time or, in the last test, by the
 * register's own timer reading that clock.
 */
#include "services/tmpfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sys/rand.h"
#include "testutil.h"

namespace avto::services::tmpfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A local moment.
TimePoint Local(int year, int month, int day, int hour, int minute, int second = 0) {
  // Builds the time through mktime, so every expected stamp is local time. tm_isdst of -1 lets
  // mktime decide daylight saving itself.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return SysClock::from_time_t(std::mktime(&tm));
}

// A settable clock. The time is kept as whole seconds in an atomic because the register's timer
// thread may read it while the test thread calls Set; anything below a second is dropped.
class FakeClock {
 public:
  explicit FakeClock(TimePoint t) { Set(t); }
  NowFn Fn() {
    // The function captures this, so the FakeClock must outlive every register given it. In the
    // fixture the register is a local of the test body and goes first.
    return [this] { return TimePoint(std::chrono::seconds(secs_.load())); };
  }
  void Set(TimePoint t) {
    secs_ = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }

 private:
  std::atomic<int64_t> secs_{0};
};

// A name parses only with exactly ten stamp digits, two each for year, month, day, hour and
// minute, forming a real calendar minute. Then come a dash, an unsigned workspace that fits int32,
// a dash, an unsigned id, a dash and the original. The original may be empty or contain dashes,
// but its dash is required.
TEST(TmpFileNames, ParseTemp) {
  struct Case {
    const char* name;
    bool ok;
    int32_t ws = 0;
    int64_t id = 0;
    const char* original = "";
  };
  const std::vector<Case> cases = {
      {"2503091405-7-123456-my-export.zip", true, 7, 123456, "my-export.zip"},
      {"2503091405-0-0-", true, 0, 0, ""},
      {"9912312359-12-3999999-a", true, 12, 3999999, "a"},
      {"2402291200-1-5-leap.zip", true, 1, 5, "leap.zip"},
      {"notes.txt", false},
      {"2503091405-7-123456", false},
      {"2503091405-7", false},
      {"2513091405-7-1-month13.zip", false},
      {"2502301405-7-1-feb30.zip", false},
      {"2302291200-1-5-not-leap.zip", false},
      {"2503092405-7-1-hour24", false},
      {"2503091460-7-1-minute60", false},
      {"25030914-7-1-short", false},
      {"250309140500-7-1-long", false},
      {"25O3091405-7-1-letter", false},
      {"2503091405-x-1-ws", false},
      {"2503091405-7-1a-id", false},
      {"2503091405-7--empty-id", false},
      {"2503091405--7-1-sign", false},
      {"2503091405-99999999999-1-ws-too-big", false},
  };
  for (const Case& c : cases) {
    auto f = ParseTemp(c.name);
    // ASSERT stops the test at the first wrong verdict, so a rejected name never reaches the field
    // checks.
    ASSERT_EQ(f.has_value(), c.ok) << c.name;
    if (!f) continue;
    EXPECT_EQ(f->filename, c.name);
    EXPECT_EQ(f->ws, c.ws) << c.name;
    EXPECT_EQ(f->id, c.id) << c.name;
    EXPECT_EQ(f->original, c.original) << c.name;
  }
  // The stamp reads as local time; two-digit years split so that 69 lands in the 1900s and 68 in
  // the 2000s.
  EXPECT_EQ(ParseTemp("2503091405-7-123456-my-export.zip")->till, Local(2025, 3, 9, 14, 5));
  EXPECT_EQ(ParseTemp("6901010000-1-1-x")->till, Local(1969, 1, 1, 0, 0));
  EXPECT_EQ(ParseTemp("6812312359-1-1-x")->till, Local(2068, 12, 31, 23, 59));
}

TEST(TmpFileNames, StampsAndCleanNames) {
  // Seconds are dropped: 14:05:59 stamps as 1405.
  EXPECT_EQ(FormatStamp(Local(2025, 3, 9, 14, 5, 59)), "2503091405");
  EXPECT_EQ(FormatStamp(Local(2001, 12, 31, 0, 0)), "0112310000");
  // Slash, backslash, colon and question mark become underscores; spaces, dashes and non-ASCII
  // letters stay.
  EXPECT_EQ(CleanName("a/b:c?.zip"), "a_b_c_.zip");
  EXPECT_EQ(CleanName("x\\y z-ä.zip"), "x_y z-ä.zip");
  // Fields in order are filename, original, till, ws and id; FileName builds the name from the
  // last four, so the empty filename does not matter.
  TmpFile f{"", "export.zip", Local(2025, 3, 9, 14, 5), 7, 123456};
  EXPECT_EQ(FileName(f), "2503091405-7-123456-export.zip");
}

class TmpFilesTest : public ::testing::Test {
 protected:
  // Returns null after a failed expectation, so a test that dereferences it fails there.
  std::unique_ptr<Files> Start() {
    auto files = Files::Init(dir.path(), clock.Fn());
    EXPECT_TRUE(files.ok()) << files.error().Text();
    return files.ok() ? std::move(*files) : nullptr;
  }
  void Touch(const std::string& name) { test::WriteFile(dir.path() / name, "data"); }

  test::TempDir dir;
  // Every fixture register starts at 10:00, so a new file expires at 13:00.
  FakeClock clock{Local(2025, 3, 9, 10, 0)};
};

// File ids are drawn from the source the register is handed: registers of two folders given
// sources of one seed number their files alike, another seed otherwise.
TEST_F(TmpFilesTest, IdsComeFromTheGivenSource) {
  // Two registers over separate folders with one seed must give the same six ids, so the ids
  // depend on the Random source, not on the folder.
  auto draw = [&](const fs::path& folder, uint64_t seed) {
    auto files = Files::Init(folder, clock.Fn(), kCleanupPeriod, nullptr, 0,
                             std::make_shared<sys::Random>(seed));
    EXPECT_TRUE(files.ok()) << files.error().Text();
    std::vector<int64_t> ids;
    if (!files.ok()) return ids;
    for (int i = 0; i < 6; ++i) ids.push_back((*files)->New(1, "a.zip").id);
    return ids;
  };
  test::TempDir other;
  const std::vector<int64_t> first = draw(dir.path(), 7);
  EXPECT_EQ(draw(other.path(), 7), first);
  EXPECT_NE(draw(other.path(), 8), first);
}

TEST_F(TmpFilesTest, NewNamesCarryTheExpiry) {
  auto files = Start();
  TmpFile f = files->New(7, "a/b:c?.zip");
  EXPECT_EQ(f.ws, 7);
  // Ids lie in the range [0, kMaxID).
  EXPECT_GE(f.id, 0);
  EXPECT_LT(f.id, kMaxID);
  EXPECT_EQ(f.original, "a_b_c_.zip");
  // The expiry is three hours after the clock's 10:00, and the name's stamp 2503091300 carries it.
  EXPECT_EQ(f.till, Local(2025, 3, 9, 13, 0));
  EXPECT_EQ(f.filename, "2503091300-7-" + std::to_string(f.id) + "-a_b_c_.zip");
  EXPECT_EQ(files->Name(f), dir.path() / f.filename);
  auto found = files->Find(f.id);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->filename, f.filename);

  // Size reads the file on disk, so it fails while the registered file has not been written.
  EXPECT_FALSE(files->Size(f).ok());
  test::WriteFile(files->Name(f), "12345");
  EXPECT_EQ(*files->Size(f), 5);

  std::set<int64_t> ids{f.id};
  // 3000 more files all get distinct ids and are all counted, so New never hands out an id that is
  // still registered.
  for (int i = 0; i < 3000; ++i) ids.insert(files->New(1, "x").id);
  EXPECT_EQ(ids.size(), 3001u);
  EXPECT_EQ(files->Count(), 3001u);
}

TEST_F(TmpFilesTest, CleanupRemovesExpiredFilesOnly) {
  auto files = Start();
  TmpFile f = files->New(1, "export.zip");  // registered at 10:00, expires at 13:00
  Touch(f.filename);
  // Expiry is strict: at exactly 13:00 the file stays, and one second later it is removed from
  // disk and from the register.
  files->TimerAction(Local(2025, 3, 9, 12, 59));
  EXPECT_TRUE(fs::exists(files->Name(f)));
  files->TimerAction(Local(2025, 3, 9, 13, 0));
  EXPECT_TRUE(fs::exists(files->Name(f)));
  files->TimerAction(Local(2025, 3, 9, 13, 0, 1));
  EXPECT_FALSE(fs::exists(files->Name(f)));
  EXPECT_FALSE(files->Find(f.id).has_value());

  // A file that was never created is unregistered all the same.
  TmpFile g = files->New(1, "never-made.zip");
  files->TimerAction(Local(2025, 3, 9, 16, 0));
  EXPECT_FALSE(files->Find(g.id).has_value());
}

TEST_F(TmpFilesTest, InitRegistersFilesFoundAfterARestart) {
  // The clock stands at 10:00 when Init runs, so this file is still valid and the next one has
  // expired.
  Touch("2503091405-7-123456-my-export.zip");  // expires today at 14:05
  Touch("2503090930-7-11-old.zip");            // expired at 9:30
  Touch("notes.txt");
  // Has no dash before an original, so it does not parse as a temp file.
  Touch("2503090930-7-12");
  fs::create_directory(dir.path() / "2503090930-7-13-folder");

  // Init adopts only the one valid, unexpired file and deletes the expired one. It leaves the
  // non-matching names in place, and the directory too, although its name parses as expired.
  auto files = Start();
  ASSERT_TRUE(files);
  EXPECT_EQ(files->Count(), 1u);
  auto f = files->Find(123456);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->ws, 7);
  EXPECT_EQ(f->original, "my-export.zip");
  EXPECT_EQ(f->till, Local(2025, 3, 9, 14, 5));
  EXPECT_FALSE(fs::exists(dir.path() / "2503090930-7-11-old.zip"));
  EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "2503090930-7-12"));
  EXPECT_TRUE(fs::exists(dir.path() / "2503090930-7-13-folder"));

  // Much later, files that do not follow the pattern are still left alone.
  files->TimerAction(Local(2026, 1, 1, 0, 0));
  EXPECT_EQ(files->Count(), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "2503091405-7-123456-my-export.zip"));
  EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
}

TEST_F(TmpFilesTest, InitFailsOnAMissingDirectory) {
  auto files = Files::Init(dir.path() / "missing", clock.Fn());
  ASSERT_FALSE(files.ok());
  // The error text names the folder that was asked for.
  EXPECT_NE(files.error().Text().find("missing"), std::string::npos);
}

TEST_F(TmpFilesTest, LookupByWorkspaceAndDelete) {
  auto files = Start();
  TmpFile f = files->New(7, "backup.db");
  Touch(f.filename);
  auto path = files->PathFor(7, f.id);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, dir.path() / f.filename);

  struct Case {
    int32_t ws;
    int64_t id;
  };
  // A wrong workspace gets the same "unknown temp file" text as a wrong id, so PathFor needs both
  // to match.
  for (Case c : {Case{8, f.id}, Case{0, f.id}, Case{7, f.id + 1}}) {
    auto r = files->PathFor(c.ws, c.id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "unknown temp file " + std::to_string(c.id));
  }

  files->DeleteByID(f.id);
  EXPECT_FALSE(fs::exists(dir.path() / f.filename));
  EXPECT_FALSE(files->Find(f.id).has_value());
  files->DeleteByID(f.id);  // unknown: nothing happens

  // A file already gone is unregistered all the same.
  TmpFile g = files->New(7, "gone.zip");
  files->Delete(g);
  EXPECT_FALSE(files->Find(g.id).has_value());
}

// The bound of a workspace's files (100 bytes here): a file kept past it goes again unless
// files left from before the start can make room; a replacing file does not count what it
// replaces, and replaces it only when it is kept.
TEST(TmpFilesSpace, FitHoldsEachWorkspaceToItsBound) {
  struct File {
    File(std::string l, int32_t w, int n, std::string file = "export.zip", std::string left = "")
        : label(std::move(l)), ws(w), size(n), name(std::move(file)), leftover(std::move(left)) {}
    std::string label;
    int32_t ws;
    int size;
    std::string name;
    std::string leftover;  // the expiry stamp of a file found at the start; empty: made now
  };
  struct Case {
    const char* what;
    std::vector<File> before;
    File fresh;
    bool instead;
    bool kept;
    std::set<std::string> remain;
  };
  // Each case runs under a bound of 100 bytes. In "leftovers go", old 30 + newer 30 + a 30 + new
  // 30 make 120; dropping the oldest leftover (stamp 11:00) leaves 90, so newer stays. In "a
  // replacing file refused", copy's 30 is not counted: a 60 + new 50 = 110 > 100, so new is
  // dropped and copy stays.
  const Case cases[] = {
      {"within the bound", {{"a", 1, 40}}, {"new", 1, 50}, false, true, {"a", "new"}},
      {"exactly at the bound", {{"a", 1, 50}}, {"new", 1, 50}, false, true, {"a", "new"}},
      {"past it, nothing expendable: refused", {{"a", 1, 60}}, {"new", 1, 50}, false, false, {"a"}},
      {"other workspaces do not count", {{"b", 2, 90}}, {"new", 1, 90}, false, true, {"b", "new"}},
      {"leftovers go, the oldest first, as many as needed",
       {{"old", 1, 30, "x", "2503091100"}, {"newer", 1, 30, "x", "2503091200"}, {"a", 1, 30}},
       {"new", 1, 30},
       false,
       true,
       {"newer", "a", "new"}},
      {"leftovers of another workspace stay",
       {{"other", 2, 30, "x", "2503091100"}, {"a", 1, 60}},
       {"new", 1, 50},
       false,
       false,
       {"other", "a"}},
      {"a replacing file does not count the older one",
       {{"copy", 1, 80, "appdb.zip"}},
       {"new", 1, 60, "appdb.zip"},
       true,
       true,
       {"new"}},
      {"a replacing file refused leaves the older one",
       {{"copy", 1, 30, "appdb.zip"}, {"a", 1, 60}},
       {"new", 1, 50, "appdb.zip"},
       true,
       false,
       {"copy", "a"}},
      {"it replaces in its own workspace only",
       {{"copy", 2, 30, "appdb.zip"}, {"left", 1, 10, "appdb.zip", "2503091100"}},
       {"new", 1, 30, "appdb.zip"},
       true,
       true,
       {"copy", "new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    FakeClock clock{Local(2025, 3, 9, 10, 0)};
    std::map<std::string, fs::path> paths;
    // Leftovers get ids from 101 and are written under built names before Init; their stamps lie
    // after the clock's 10:00, so Init registers them as found files.
    int64_t id = 100;
    for (const File& f : c.before) {
      if (f.leftover.empty()) continue;
      const std::string name = fmt::format("{}-{}-{}-{}", f.leftover, f.ws, ++id, f.name);
      test::WriteFile(dir.path() / name, std::string(f.size, 'l'));
      paths[f.label] = dir.path() / name;
    }
    // 100 is the per-workspace bound in bytes.
    auto made = Files::Init(dir.path(), clock.Fn(), kCleanupPeriod, nullptr, 100);
    ASSERT_TRUE(made.ok());
    Files& files = **made;
    auto add = [&](const File& f) {
      TmpFile t = files.New(f.ws, f.name);
      test::WriteFile(files.Name(t), std::string(f.size, 'n'));
      paths[f.label] = files.Name(t);
      return t;
    };
    for (const File& f : c.before) {
      if (f.leftover.empty()) add(f);
    }
    const TmpFile fresh = add(c.fresh);
    // FitInstead treats a same-named file of the same workspace as the one being replaced.
    Status st = c.instead ? files.FitInstead(fresh) : files.Fit(fresh);
    EXPECT_EQ(st.ok(), c.kept);
    if (!st.ok()) {
      // A refusal renders as the catalogue's "etmpspace" text with 0 as its argument.
      EXPECT_EQ(test::Texts().Render(st.error()), test::Texts().Format("etmpspace", 0));
    }
    // A refused fresh file leaves the register as well as the disk.
    EXPECT_EQ(files.Find(fresh.id).has_value(), c.kept);
    std::set<std::string> remain;
    for (const auto& [label, path] : paths) {
      if (fs::exists(path)) remain.insert(label);
    }
    EXPECT_EQ(remain, c.remain);
    // The register count matches the surviving files, so every file removed is also unregistered.
    EXPECT_EQ(files.Count(), c.remain.size());
  }

  // An unbounded register keeps everything, and a file gone from the register is left alone.
  test::TempDir dir;
  auto made = Files::Init(dir.path());
  ASSERT_TRUE(made.ok());
  TmpFile big = (*made)->New(1, "export.zip");
  test::WriteFile((*made)->Name(big), std::string(1000, 'b'));
  // 1000 bytes fit because Init was given no bound.
  EXPECT_TRUE((*made)->Fit(big).ok());
  (*made)->Delete(big);
  // Fit on a file already deleted from the register still succeeds.
  EXPECT_TRUE((*made)->Fit(big).ok());
}

TEST_F(TmpFilesTest, TheTimerRunsTheCleanupWithTheRegistersClock) {
  // A 20 ms cleanup period. The timer takes its time from the register's clock, which is why
  // moving the FakeClock below triggers cleanup.
  auto made = Files::Init(dir.path(), clock.Fn(), 20ms);
  ASSERT_TRUE(made.ok());
  auto& files = *made;
  TmpFile f = files->New(1, "x.zip");
  Touch(f.filename);
  // Moves past the 13:00 expiry; the loop then polls for up to five seconds (500 × 10 ms) for the
  // timer to act.
  clock.Set(Local(2025, 3, 9, 13, 1));
  for (int i = 0; i < 500 && fs::exists(files->Name(f)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(files->Name(f)));
  EXPECT_FALSE(files->Find(f.id).has_value());
}

}  // namespace
}  // namespace avto::services::tmpfile
