/*
 * Tests the avto::sys helpers: money formatting and parsing, padding, file sizes, calendar dates,
 * random texts, base32 workspace codes, address checks, file upload, running programs and Open.
 * Most tests run a table of cases through one function and compare each result with the expected
 * value. The process tests drive /bin/sh scripts and read the children's state from /proc. Some
 * tests change process-wide state (umask, signal mask, the SIGPIPE handler, PATH) and restore it
 * before checking results. Local, StatusField and Zombies only build inputs or read /proc.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "sys/rand.h"
#include "sys/sys.h"
#include "testutil.h"

namespace avto::sys {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The cases expect the last `decimals` digits to go after the point. Both parts are grouped in
// threes away from the point: "12345678" with 5 decimals splits into "123" and "45678", which is
// written "123.456 78". Short input is zero-padded, so "5" with 2 decimals is "0.05". A zero
// separator turns grouping off.
TEST(SysMoneyTest, MoneyFormatsIntegerAmounts) {
  struct Case {
    const char* in;
    int decimals;
    char sep;
    const char* want;
  };
  const Case cases[] = {
      {"1234567", 2, ' ', "12 345.67"},
      {"5", 2, 0, "0.05"},
      {"-5", 2, 0, "-0.05"},
      {"1234567", 0, ' ', "1 234 567"},
      {"12", 0, 0, "12"},
      {"", 2, ' ', ""},
      {"12345678", 5, ' ', "123.456 78"},
      {"-1234567", 2, ' ', "-12 345.67"},
      {"1234567", 2, 0, "12345.67"},
      {"123", 0, ' ', "123"},
      {"1234", 0, ' ', "1 234"},
      {"123456", 0, ' ', "123 456"},
      {"100", 2, 0, "1.00"},
      {"0", 2, 0, "0.00"},
      {"12", 2, 0, "0.12"},
      {"1234567", 7, ' ', "0.123 456 7"},
      {"-123456", 3, ',', "-123.456"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Money(c.in, c.decimals, c.sep), c.want)
        << "Money(\"" << c.in << "\", " << c.decimals << ", '" << c.sep << "')";
  }
}

// A comma counts as the decimal point. Extra fraction digits are dropped, so "12,345" with 2
// decimals keeps "34" and gives 1234. Unreadable text and anything past INT64_MAX after the shift
// give value 0. "92233720368547758.08" overflows only once it is shifted by two places.
TEST(SysMoneyTest, MoneyShiftReadsTypedAmounts) {
  struct Case {
    const char* in;
    int decimals;
    const char* text;
    int64_t value;
  };
  const Case cases[] = {
      {"12.5", 2, "1250", 1250},
      {"12", 2, "1200", 1200},
      {"12,345", 2, "1234", 1234},  // extra decimals are cut, not rounded
      {"-1.5", 2, "-150", -150},
      {"1 000,50", 2, "0", 0},  // the blank makes it unreadable
      {"", 2, "00", 0},
      {"abc", 2, "0", 0},
      {"1,5.3", 2, "0", 0},  // split at the comma: "5." is no number
      {"1.2.3", 2, "0", 0},
      {"3.14159", 0, "3", 3},
      {"+5", 1, "+50", 50},
      {"9223372036854775807", 0, "9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0, "0", 0},
      {"92233720368547758.08", 2, "0", 0},
      {"+-5", 0, "0", 0},
  };
  for (const auto& c : cases) {
    auto [text, value] = MoneyShift(c.in, c.decimals);
    EXPECT_EQ(text, c.text) << "MoneyShift(\"" << c.in << "\", " << c.decimals << ")";
    EXPECT_EQ(value, c.value) << "MoneyShift(\"" << c.in << "\", " << c.decimals << ")";
  }
}

// Money without grouping followed by MoneyShift with the same decimals must return the original
// integer, e.g. "-5" with 2 decimals goes to "-0.05" and back to -5.
TEST(SysMoneyTest, MoneyShiftUndoesMoney) {
  for (const char* amount : {"0", "7", "-5", "1234567", "-98765432100"}) {
    for (int dec : {0, 1, 2, 5}) {
      auto [text, value] = MoneyShift(Money(amount, dec, 0), dec);
      EXPECT_EQ(value, std::stoll(amount)) << amount << " with " << dec << " decimals";
    }
  }
}

// Padding appends the fill once per missing character, so a two-character fill overshoots: ""
// padded to 2 with "ab" becomes "abab". Cutting happens only when the text is longer than n.
TEST(SysMoneyTest, ToLengthPadsOrCuts) {
  struct Case {
    const char* s;
    const char* fill;
    int n;
    const char* want;
  };
  const Case cases[] = {
      {"5", "0", 3, "500"},  {"12345", "0", 3, "123"}, {"123", "0", 3, "123"},
      {"", "ab", 2, "abab"}, {"x", "0", 0, ""},        {"", "0", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLength(c.s, c.fill, c.n), c.want)
        << "ToLength(\"" << c.s << "\", \"" << c.fill << "\", " << c.n << ")";
  }
}

// Below 1000 the size stays in bytes, including negative sizes. KB is rounded to whole numbers
// with ties to even, so 2500 gives 2 and 3500 gives 4. The unit is picked before rounding, which
// is why 999999 shows "1000 KB". MB and above keep two decimals.
TEST(SysMoneyTest, FileSizeUsesDecimalUnits) {
  struct Case {
    int64_t n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1 KB"},
      {1536, "2 KB"},
      {2500, "2 KB"},  // ties go to even
      {3500, "4 KB"},
      {999999, "1000 KB"},  // still under 1000 KB before rounding
      {1000000, "1.00 MB"},
      {1500000, "1.50 MB"},
      {50000000, "50.00 MB"},
      {1234567890, "1.23 GB"},
      {1000000000000000000, "1.00 EB"},
      {INT64_MAX, "9.22 EB"},
      {-5, "-5 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileSize(c.n), c.want) << c.n;
}

// A moment given in local time.
TimePoint Local(int year, int month, int day, int hour, int minute) {
  // Zero-initialised so the seconds and the unused fields are 0 before mktime normalises the rest.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // -1 lets mktime decide whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return SysClock::from_time_t(std::mktime(&tm));
}

// Only the local calendar date counts: 00:01 on the next day is "after" 23:59 on the day before,
// though only two minutes lie between them.
TEST(SysDateTest, CalendarDatesIgnoreTimeOfDay) {
  struct Case {
    TimePoint a, b;
    bool after, equal;
    const char* what;
  };
  const Case cases[] = {
      {Local(2024, 3, 1, 23, 59), Local(2024, 3, 1, 0, 1), false, true, "later the same day"},
      {Local(2024, 3, 2, 0, 1), Local(2024, 3, 1, 23, 59), true, false, "two minutes, next day"},
      {Local(2024, 3, 1, 0, 1), Local(2024, 3, 2, 23, 59), false, false, "day before"},
      {Local(2025, 1, 1, 0, 0), Local(2024, 12, 31, 23, 59), true, false, "new year"},
      {Local(2024, 2, 1, 0, 0), Local(2024, 1, 31, 12, 0), true, false, "new month"},
      {Local(2023, 6, 15, 10, 0), Local(2024, 6, 15, 10, 0), false, false, "a year earlier"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AfterNow(c.a, c.b), c.after) << c.what;
    EXPECT_EQ(EqualDate(c.a, c.b), c.equal) << c.what;
  }
}

// Checks that every character is in the alphabet and, over enough characters, every
// alphabet character turns up (a generator that skipped letters would fail).
void ExpectAlphabetCovered(const std::string& all) {
  std::set<char> seen;
  for (char ch : all) {
    // ASSERT here only returns from this helper; the calling test goes on running.
    ASSERT_NE(kAlphabet.find(ch), std::string_view::npos) << "character " << int(ch);
    seen.insert(ch);
  }
  // Every character in the set was already checked to be in kAlphabet, so the sizes can match only
  // if each alphabet letter appeared.
  EXPECT_EQ(seen.size(), kAlphabet.size());
}

// 2000 draws give 12000 plain and 24000 secure characters, enough that a skipped letter would
// show.
TEST(SysRandomTest, RandomTextsUseTheAlphabet) {
  Random random;
  EXPECT_EQ(random.Str(0), "");
  EXPECT_EQ(random.Str(-1), "");
  EXPECT_EQ(SecureRandStr(0), "");
  std::string all, secure;
  for (int i = 0; i < 2000; ++i) {
    std::string s = random.Str(6);
    ASSERT_EQ(s.size(), 6u);
    // The plain generator is expected never to produce 0, L, O, Q, l or o.
    EXPECT_EQ(s.find_first_of("0LOQlo"), std::string::npos) << s;
    all += s;
    std::string t = SecureRandStr(12);
    ASSERT_EQ(t.size(), 12u);
    secure += t;
  }
  ExpectAlphabetCovered(all);
  ExpectAlphabetCovered(secure);
  EXPECT_NE(SecureRandStr(12), SecureRandStr(12));
  EXPECT_NE(random.Next(), random.Next());
}

// One Random is shared by four threads. Each thread writes only its own drawn[t], so the vector
// needs no lock, and each thread ends with 500 × 8 = 4000 characters.
TEST(SysRandomTest, SharedGeneratorServesManyThreads) {
  Random random;
  std::vector<std::thread> threads;
  std::vector<std::string> drawn(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&random, &drawn, t] {
      for (int i = 0; i < 500; ++i) drawn[t] += random.Str(8);
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> distinct(drawn.begin(), drawn.end());
  // Four distinct strings show the threads did not receive the same draws.
  EXPECT_EQ(distinct.size(), 4u);
  for (const auto& d : drawn) EXPECT_EQ(d.size(), 4000u);
}

// Every generator keeps its own state: one seed draws one sequence, whatever other generators
// draw meanwhile, and another seed draws another.
TEST(SysRandomTest, GeneratorsOfOneSeedDrawOneSequence) {
  // other draws in between first's draws, yet second, drawing alone later, must still repeat
  // first's sequence.
  Random first(42), second(42), other(43);
  std::vector<uint64_t> a, b, c;
  for (int i = 0; i < 8; ++i) {
    a.push_back(first.Next());
    c.push_back(other.Next());
  }
  for (int i = 0; i < 8; ++i) b.push_back(second.Next());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(first.Str(16), second.Str(16));
}

// The digits start at '1', so 0 is "1", 9 is "A" and 31 is "Z". 32 is digit 1 then digit 0, giving
// "21", and 1024 = 32² gives "211".
TEST(SysCodeTest, WorkspaceCodesAreBase32) {
  struct Case {
    uint64_t n;
    const char* code;
  };
  const Case cases[] = {
      {0, "1"}, {1, "2"}, {8, "9"}, {9, "A"}, {31, "Z"}, {32, "21"}, {35, "24"}, {1024, "211"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorkspaceCode(c.n), c.code) << c.n;
    EXPECT_EQ(DecodeWorkspace(c.code), c.n) << c.code;
  }
}

// Decoding ignores case, and any character outside the alphabet counts as digit 0. "2\xD0\x96"
// reads as digits 1,0,0 = 1024. Seven Z's make 35 one-bits, of which only the low 32 are kept.
TEST(SysCodeTest, DecodeIsLenient) {
  struct Case {
    const char* code;
    uint32_t n;
  };
  const Case cases[] = {
      {"24", 35},
      {"z", 31},
      {"2l", 32},  // L is not in the alphabet: digit 0
      {"2O", 32},
      {"2-", 32},
      {"", 0},
      {"2\xD0\x96", 32 * 32},   // bytes above 127 count as 0 too
      {"ZZZZZZZ", UINT32_MAX},  // 35 bits wrap to 32
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeWorkspace(c.code), c.n) << c.code;
}

// Values up to 32 bits must survive encoding and then decoding in either letter case.
TEST(SysCodeTest, CodesRoundTrip) {
  for (uint64_t n : {0ull, 1ull, 31ull, 32ull, 12345ull, 999999ull, 0xFFFFFFFFull}) {
    std::string code = WorkspaceCode(n);
    EXPECT_EQ(DecodeWorkspace(code), n) << code;
    std::string lower = code;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(DecodeWorkspace(lower), n) << lower;
  }
  // 64 bits at 5 bits per digit need 13 digits.
  EXPECT_EQ(WorkspaceCode(UINT64_MAX).size(), 13u);
  // Bits above 32 are lost: 2³² + 5 decodes to 5.
  EXPECT_EQ(DecodeWorkspace(WorkspaceCode((1ull << 32) + 5)), 5u);
}

// Only lowercase "localhost" counts as a name. 172.16–172.31 is private and 172.32 is not. IPv6
// fc00::/7 and fe80:: count as private, fe00:: does not, and IPv4-mapped addresses are judged by
// their IPv4 part. A host with a port is refused.
TEST(SysNetTest, PrivateHosts) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"192.168.1.10", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"169.254.10.1", true},
      {"8.8.8.8", false},
      {"example.com", false},
      {"fleet.local", false},
      {"LOCALHOST", false},
      {"", false},
      {"::1", true},
      {"fe80::1", true},
      {"fd12:3456::1", true},
      {"fc00::1", true},
      {"fe00::1", false},
      {"2001:db8::1", false},
      {"::ffff:192.168.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"192.168.1.10:4986", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrivateHost(c.host), c.want) << c.host;
}

// The cases expect IsLocal to need a local host plus a loopback, link-local or link-local
// multicast address (224.0.0.x, ff02::). IsPrivate also accepts private ranges and private host
// names. Addresses with a port or a zone suffix ("%eth0") fail all three checks.
TEST(SysNetTest, LocalAndPrivateClients) {
  struct Case {
    const char* host;
    const char* addr;
    bool local, priv, loopback;  // loopback: IsLoopback(addr), whatever the host
  };
  const Case cases[] = {
      {"localhost", "127.0.0.1", true, true, true},
      {"localhost", "10.0.0.5", false, true, false},
      {"127.0.0.1", "::1", true, true, true},
      {"localhost", "::ffff:127.0.0.1", true, true, true},
      {"localhost", "169.254.3.4", true, true, false},
      {"localhost", "fe80::1", true, true, false},
      {"localhost", "224.0.0.251", true, true, false},
      {"localhost", "224.0.1.1", false, false, false},
      {"localhost", "ff02::1", true, true, false},
      {"localhost", "ff05::1", false, false, false},
      {"localhost", "8.8.8.8", false, false, false},
      {"localhost", "fd00::7", false, true, false},
      {"localhost", "not-an-address", false, false, false},
      {"localhost", "", false, false, false},
      {"localhost", "127.0.0.1:5555", false, false, false},
      {"example.com", "127.0.0.1", false, false, true},
      {"192.168.0.1", "127.0.0.1", false, true, true},
      {"192.168.0.1", "192.168.0.77", false, true, false},
      {"8.8.8.8", "127.0.0.1", false, false, true},
      {"localhost", "127.255.3.9", true, true, true},
      {"localhost", "::ffff:169.254.3.4", true, true, false},
      {"localhost", "fe80::1%eth0", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocal(c.host, c.addr), c.local) << c.host << " / " << c.addr;
    EXPECT_EQ(IsPrivate(c.host, c.addr), c.priv) << c.host << " / " << c.addr;
    EXPECT_EQ(IsLoopback(c.addr), c.loopback) << c.addr;
  }
}

// An entry is either an exact address or a CIDR range. Mapped IPv6 addresses match IPv4 ranges,
// but /0 does not admit plain IPv6. A prefix that is missing or outside 0–32 matches nothing, and
// names are compared as plain text.
TEST(SysNetTest, AddressMatchesEntryOrRange) {
  struct Case {
    const char* addr;
    const char* entry;
    bool want;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.0.0.1", "10.0.0.0/8", false},
      {"172.20.1.1", "172.16.0.0/12", true},
      {"172.32.1.1", "172.16.0.0/12", false},
      {"::ffff:10.1.2.3", "10.0.0.0/8", true},
      {"2001:db8::5", "2001:db8::/32", true},
      {"2001:db9::5", "2001:db8::/32", false},
      {"1.2.3.4", "0.0.0.0/0", true},
      {"::1", "0.0.0.0/0", false},
      {"10.1.2.3", "10.0.0.0/33", false},
      {"10.1.2.3", "10.0.0.0/-1", false},
      {"10.1.2.3", "10.0.0.0/", false},
      {"10.1.2.3", "garbage", false},
      {"garbage", "10.0.0.0/8", false},
      {"localhost", "localhost", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AddrMatches(c.addr, c.entry), c.want) << c.addr << " in " << c.entry;
}

TEST(SysUploadTest, WritesTruncatesAndReportsErrors) {
  TempDir dir;
  auto path = dir.path() / "scan.jpg";
  WriteFile(path, std::string(1000, 'x'));
  // The 1000-byte file must be truncated to 9 bytes, not overwritten in place.
  ASSERT_TRUE(UploadFile("new bytes", path).ok());
  EXPECT_EQ(ReadFile(path), "new bytes");

  auto fresh = dir.path() / "fresh.bin";
  std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(UploadFile(binary, fresh).ok());
  EXPECT_EQ(ReadFile(fresh), binary);
  // umask can only be read by setting it, so the old mask is put straight back. A new file is
  // expected to get 0666 minus that mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(std::filesystem::status(fresh).permissions(),
            static_cast<std::filesystem::perms>(0666 & ~mask));

  Status st = UploadFile("x", dir.path() / "missing" / "f.bin");
  ASSERT_FALSE(st.ok());
  // A failure for a missing directory must name the path in its error text.
  EXPECT_NE(st.error().Text().find("missing/f.bin"), std::string::npos) << st.error().Text();
}

TEST(SysProcessTest, FeedsInputAndCollectsBothStreams) {
  std::string out = "kept:", err;
  ProcessIO io{"hello\nworld", &out, &err};
  Status st = Process("/bin/sh", {"-c", "cat; echo oops >&2"}, io);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  // Output is appended to what the string already holds.
  EXPECT_EQ(out, "kept:hello\nworld");
  EXPECT_EQ(err, "oops\n");
}

TEST(SysProcessTest, LargeStreamsDoNotDeadlock) {
  // cat fills its output pipe long before it has read all its input, and the program writes
  // a large error stream too: only a reader of all three at once gets through.
  std::string input(4 << 20, 'a');
  // Every 4096th byte gets a changing letter, so out == input also catches lost or reordered
  // blocks.
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = static_cast<char>('a' + i % 26);
  std::string out, err;
  Status st = Process("/bin/sh", {"-c", "head -c 3000000 /dev/zero >&2; cat"},
                      ProcessIO{input, &out, &err});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(out.size(), input.size());
  // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print two 4 MiB strings.
  EXPECT_TRUE(out == input);
  EXPECT_EQ(err.size(), 3000000u);
}

TEST(SysProcessTest, FailuresBecomeErrors) {
  struct Case {
    const char* script;
    const char* want;
  };
  const Case cases[] = {
      {"exit 1", "exit status 1"},
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: Killed"},
  };
  // Non-zero exits and deaths by signal become errors whose text names the status or the signal.
  for (const auto& c : cases) {
    Status st = Process("/bin/sh", {"-c", c.script});
    ASSERT_FALSE(st.ok()) << c.script;
    EXPECT_EQ(st.error().Text(), c.want) << c.script;
  }

  Status missing = Process("avto-no-such-program", {"x"});
  ASSERT_FALSE(missing.ok());
  // rfind from position 0 checks that the text starts with this prefix.
  EXPECT_EQ(missing.error().Text().rfind("exec: \"avto-no-such-program\": ", 0), 0u)
      << missing.error().Text();
}

TEST(SysProcessTest, AbsentStreamsAreTheNullDevice) {
  // Without input the program reads end of file at once instead of our own standard input.
  std::string out;
  // Default ProcessIO has no input and no error collector, so the "e" written to stderr shows up
  // nowhere.
  ProcessIO io;
  io.output = &out;
  Status st =
      Process("/bin/sh", {"-c", "if read x; then echo got; else echo eof; fi; echo e >&2"}, io);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(out, "eof\n");
}

TEST(SysProcessTest, ProgramThatIgnoresItsInput) {
  // The program leaves without reading: writing the rest must not kill the caller.
  std::string out;
  // 2 MiB is far more than a pipe holds, so writing it runs into a pipe that was closed once the
  // shell exited.
  Status st = Process("/bin/sh", {"-c", "echo done"}, ProcessIO{std::string(2 << 20, 'x'), &out});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(out, "done\n");
}

// The value of one "Name:\t..." line of a /proc status text.
std::string StatusField(const std::string& status, const std::string& name) {
  // Searching with a leading newline matches the name only at the start of a line.
  size_t at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) return "";
  // Skips the newline, the colon and the tab. If no newline follows, find gives npos and substr
  // takes the rest.
  at += name.size() + 3;
  return status.substr(at, status.find('\n', at) - at);
}

TEST(SysProcessTest, ChildStartsWithCleanSignalState) {
  // The server blocks SIGTERM for its signal thread and a library may ignore SIGPIPE; a
  // started program must still be stoppable and see broken pipes.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Only this thread's mask changes. The child is expected to get a cleared mask anyway.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  std::string status;
  // cat reads its own /proc/self/status, so the masks are the child's, not the test's.
  Status st = Process("cat", {"/proc/self/status"}, ProcessIO{std::nullopt, &status});
  ::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  // Signal n is bit n-1 of the masks.
  uint64_t blocked = std::stoull(StatusField(status, "SigBlk"), nullptr, 16);
  uint64_t ignored = std::stoull(StatusField(status, "SigIgn"), nullptr, 16);
  // SIGTERM is 15, so its bit is bit 14.
  EXPECT_EQ(blocked & (1ull << (SIGTERM - 1)), 0u) << status;
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status;
}

// Number of zombie children of this process.
int Zombies() {
  int n = 0;
  std::string self = std::to_string(::getpid());
  // Scans all of /proc. Entries whose stat text has no ')' followed by the fields are skipped.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string stat = ReadFile(e.path() / "stat");
    // rfind, because a process name may itself contain ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    // After "pid (name) ": state, then the parent's pid.
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == self) ++n;
  }
  return n;
}

TEST(SysProcessTest, OpenStartsTheDesktopHandlerAndReapsIt) {
  TempDir dir;
  auto seen = dir.path() / "seen.txt";
  auto script = dir.path() / "xdg-open";
  // The fake xdg-open writes to ".part" and then renames it, so the polling loop never reads a
  // half-written file.
  WriteFile(script, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + seen.string() + ".part\"\nmv \"" +
                        seen.string() + ".part\" \"" + seen.string() + "\"\n");
  ::chmod(script.c_str(), 0755);
  const char* oldPath = std::getenv("PATH");
  std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);
  Open("http://localhost:4986/");
  ::setenv("PATH", saved.c_str(), 1);

  // One 20-second deadline covers both waits.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(seen) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ReadFile(seen), "http://localhost:4986/");
  // Open does not wait for the handler here; once it exits, it is expected to be reaped so that no
  // zombie child remains.
  while (Zombies() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Zombies(), 0);
}

}  // namespace
}  // namespace avto::sys
