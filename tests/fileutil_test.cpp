/*
 * Exercises the engine's file helpers on real temporary folders: tree size, appending, folder
 * creation, checking outside names against a root, zipping folders and file lists, and unpacking
 * archives with path checks, recorded permissions and size limits. Each test makes its own
 * TempDir, writes inputs with WriteFile, calls one helper and inspects the result on disk with
 * ReadFile, stat or libzip. ReadZip and MakeZip use libzip without the code under test. That lets
 * archives be judged by an independent reader, and lets UnzipFile be fed entries that ZipDir would
 * not produce. Expected permission bits are computed against the process umask read by Umask.
 */
#include "engine/fileutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace avto::engine::file {
namespace {
namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// umask cannot be read without setting it: setting 0 returns the old mask, which is put back at
// once so the process mask is unchanged. Expected modes are masked with it; under mask 022, 0666
// becomes 0644 and 0755 stays 0755.
mode_t Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Only the permission bits are kept, dropping the file type bits, so results compare directly
  // with octal literals such as 0600; after a failed stat the zeroed struct gives 0.
  return st.st_mode & 0777;
}

// Entry names in archive order with their contents.
std::vector<std::pair<std::string, std::string>> ReadZip(const fs::path& archive) {
  std::vector<std::pair<std::string, std::string>> out;
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    ADD_FAILURE() << "cannot open " << archive << " code " << err;
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    // Name and uncompressed size come from the archive directory, and the buffer is sized from
    // that before reading.
    zip_stat_index(z, i, 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    // Zero-length entries skip the read, so their string stays empty.
    if (st.size > 0) zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out.emplace_back(st.name, data);
  }
  // The archive was opened read-only; discarding closes it without writing anything back.
  zip_discard(z);
  return out;
}

// An entry of a hand-made archive; mode 0 records no Unix permissions.
struct Entry {
  std::string name;
  std::string data;
  mode_t mode = 0;
};

// Builds an archive with libzip directly, to feed UnzipFile entries ZipDir never writes.
void MakeZip(const fs::path& archive, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_int64_t idx;
    // A trailing slash marks a folder entry, added with no data.
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(z, e.name.c_str(), 0);
    } else {
      // The buffer must outlive zip_close: keep a copy owned by libzip.
      void* copy = malloc(e.data.size() + 1);
      memcpy(copy, e.data.data(), e.data.size());
      // The final 1 hands the malloc'd copy to libzip to free; the extra byte keeps the request
      // nonzero even for empty data.
      zip_source_t* src = zip_source_buffer(z, copy, e.data.size(), 1);
      idx = zip_file_add(z, e.name.c_str(), src, 0);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    if (e.mode != 0) {
      zip_uint32_t type = e.name.back() == '/' ? S_IFDIR : S_IFREG;
      // Unix permissions go in the top 16 bits of the external attributes together with the file
      // type; mode 0600 on a file gives (S_IFREG | 0600) << 16.
      zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, (type | e.mode) << 16);
    } else {
      // Entries without a mode are marked as DOS with zero attributes, so no Unix permissions are
      // recorded for them.
      zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_DOS, 0);
    }
  }
  // libzip compresses and writes the entries only when the archive is closed, so this is where
  // write errors show up.
  ASSERT_EQ(zip_close(z), 0);
}

TEST(FileSize, SumsTreeAndIgnoresLinks) {
  TempDir t;
  WriteFile(t.path() / "a", std::string(10, 'a'));
  WriteFile(t.path() / "b", std::string(20, 'b'));
  fs::create_directory(t.path() / "sub");
  WriteFile(t.path() / "sub" / "c", std::string(5, 'c'));
  // 10 + 20 + 5 = 35: file sizes are summed across subfolders.
  auto r = Size(t.path());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, 35);

  // A link counts 0, even when it points at a big file or back at the folder.
  fs::create_symlink(t.path() / "b", t.path() / "link");
  // The directory link points back at the root and would recurse without end if followed; the
  // unchanged 35 shows links are neither followed nor counted.
  fs::create_directory_symlink(t.path(), t.path() / "sub" / "loop");
  r = Size(t.path());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, 35);

  auto one = Size(t.path() / "sub" / "c");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, 5);

  auto missing = Size(t.path() / "nothing");
  ASSERT_FALSE(missing.ok());
  // The error text has to name the missing path.
  EXPECT_NE(missing.error().Text().find("nothing"), std::string::npos);
}

TEST(FileAppend, CreatesThenAppends) {
  TempDir t;
  fs::path p = t.path() / "pools.txt";
  // The first call creates the file, and the second adds to its end rather than replacing it.
  ASSERT_TRUE(AppendFile(p, "1 first\n").ok());
  ASSERT_TRUE(AppendFile(p, "2 second\n").ok());
  EXPECT_EQ(ReadFile(p), "1 first\n2 second\n");
  // A new file gets 0644 before the umask.
  EXPECT_EQ(ModeOf(p), 0644 & ~Umask());
  // The missing parent folder is not created, so the append fails.
  EXPECT_FALSE(AppendFile(t.path() / "no" / "file", "x").ok());
}

TEST(FileCreateDir, Cases) {
  TempDir t;
  fs::create_directory(t.path() / "exists");
  WriteFile(t.path() / "exists" / "keep.txt", "kept");
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"new", true},
      {"exists", true},          // nothing happens, content stays
      {"missing/child", false},  // the parent is not created
  };
  // All cases run against one folder; the missing-parent case is checked again after the loop, to
  // show no folder was left behind.
  for (const auto& c : cases) {
    Status st = CreateDir(t.path() / c.path);
    EXPECT_EQ(st.ok(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_TRUE(fs::is_directory(t.path() / c.path)) << c.path;
    }
  }
  // A new folder gets 0755 before the umask.
  EXPECT_EQ(ModeOf(t.path() / "new"), 0755 & ~Umask());
  EXPECT_EQ(ReadFile(t.path() / "exists" / "keep.txt"), "kept");
  EXPECT_FALSE(fs::exists(t.path() / "missing"));
}

// Names from outside are accepted only as plain relative paths that reach no link; the
// plain names alone (PlainName) are the same table without the links.
TEST(FilePathInside, AcceptsPlainNamesBelowTheFolderOnly) {
  TempDir t;
  const fs::path root = t.path() / "ws";
  const fs::path outside = t.path() / "outside";
  fs::create_directories(root / "dir");
  fs::create_directories(outside);
  WriteFile(root / "file.txt", "f");
  WriteFile(root / "dir" / "file.txt", "f");
  WriteFile(outside / "target.txt", "t");
  // These links lie inside the root but point outside it: to a folder, to a file, and to a file
  // that does not exist.
  fs::create_directory_symlink(outside, root / "link");
  fs::create_symlink(outside / "target.txt", root / "dir" / "flink");
  fs::create_symlink(outside / "none.txt", root / "dangling");

  struct Case {
    std::string name;
    bool plain;   // PlainName accepts it
    bool inside;  // PathInside accepts it
  };
  // PlainName judges only the text, while PathInside also looks at the parts that already exist
  // under root; so rows that differ in the two columns are exactly the ones reaching a link or
  // passing through a file.
  const Case cases[] = {
      {"app.db", true, true},
      {"dir/file.txt", true, true},
      {"dir", true, true},                // a folder is a place too
      {"storage/1/new.bin", true, true},  // parts that do not exist yet
      {"dir/new/deeper.txt", true, true},
      {".hidden", true, true},
      {"..dots", true, true},
      {"dots..", true, true},
      {"a b,c.txt", true, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"../victim.txt", false, false},
      {"storage/../../config.yaml", false, false},
      {"dir/../file.txt", false, false},  // stays inside, but is not its plain name
      {"/abs/path", false, false},
      {"//abs", false, false},
      {"./file.txt", false, false},
      {"dir/.", false, false},
      {"dir/", false, false},
      {"dir//file.txt", false, false},
      {"..\\victim.txt", false, false},
      {"dir\\file.txt", false, false},
      {"C:\\config.yaml", false, false},
      {std::string("file.txt\0../x", 13), false, false},
      {"link", true, false},  // a link to a folder outside
      {"link/target.txt", true, false},
      {"link/new.txt", true, false},
      {"dir/flink", true, false},   // a link to a file outside
      {"dangling", true, false},    // a link to nothing yet
      {"file.txt/x", true, false},  // a file on the way
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(PlainName(c.name).ok(), c.plain);
    Result<fs::path> place = PathInside(root, c.name);
    ASSERT_EQ(place.ok(), c.inside) << (place.ok() ? place->string() : place.error().Text());
    if (place.ok()) {
      // An accepted name yields root joined with the name as given, not a resolved path.
      EXPECT_EQ(*place, root / c.name);
    }
  }
  // The file behind the links keeps its content, so checking a name never wrote through them.
  EXPECT_EQ(ReadFile(outside / "target.txt"), "t");
}

TEST(FileZip, ZipDirRoundTrip) {
  TempDir t;
  fs::path src = t.path() / "src";
  fs::create_directories(src / "a" / "d");
  fs::create_directories(src / "empty");
  WriteFile(src / "c.txt", "top");
  WriteFile(src / "a" / "b.txt", "inside a");
  WriteFile(src / "a" / "d" / "e.txt", std::string(100000, 'e'));
  // A non-ASCII name checks that names survive packing and unpacking byte for byte.
  WriteFile(src / "Отчёт.txt", "кириллица");
  WriteFile(src / "private.db", "secret");
  // The narrow mode checks that permissions are recorded in the archive and restored.
  fs::permissions(src / "private.db", fs::perms(0600));

  fs::path archive = t.path() / "out.zip";
  Status st = ZipDir(src, archive);
  ASSERT_TRUE(st.ok()) << st.error().Text();

  // Names relative to the folder, slash separated, folders sorted by name, no folder entries.
  auto entries = ReadZip(archive);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.first);
  // Sorting by bytes places the UTF-8 Cyrillic name after the ASCII ones.
  EXPECT_EQ(names,
            (std::vector<std::string>{"a/b.txt", "a/d/e.txt", "c.txt", "private.db", "Отчёт.txt"}));

  // Entries are deflated and carry the file's modification time.
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  zip_stat_t zs;
  ASSERT_EQ(zip_stat(z, "a/d/e.txt", 0, &zs), 0);
  EXPECT_EQ(zs.comp_method, ZIP_CM_DEFLATE);
  // 100000 repeated bytes deflate to far under 1000, so a stored entry would fail here.
  EXPECT_LT(zs.comp_size, 1000u);
  struct stat fst {};
  ::stat((src / "a" / "d" / "e.txt").c_str(), &fst);
  EXPECT_LE(std::abs(static_cast<long>(zs.mtime - fst.st_mtime)), 2);  // DOS time: 2 s steps
  zip_discard(z);

  // The destination does not exist and is two levels down, so UnzipFile has to create it along
  // with its parents.
  fs::path dest = t.path() / "restored" / "deeper";
  st = UnzipFile(archive, dest);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(ReadFile(dest / "c.txt"), "top");
  EXPECT_EQ(ReadFile(dest / "a" / "b.txt"), "inside a");
  EXPECT_EQ(ReadFile(dest / "a" / "d" / "e.txt"), std::string(100000, 'e'));
  EXPECT_EQ(ReadFile(dest / "Отчёт.txt"), "кириллица");
  // The 0600 recorded in the archive is restored, then reduced by the umask.
  EXPECT_EQ(ModeOf(dest / "private.db"), 0600 & ~Umask());
  EXPECT_FALSE(fs::exists(dest / "empty"));  // empty folders are not archived

  // Unpacking again replaces files of the same names.
  WriteFile(dest / "c.txt", "changed since");
  ASSERT_TRUE(UnzipFile(archive, dest).ok());
  EXPECT_EQ(ReadFile(dest / "c.txt"), "top");
}

TEST(FileZip, EmptyFoldersGiveArchiveWithoutEntries) {
  TempDir t;
  fs::create_directories(t.path() / "src" / "x" / "y");
  fs::create_directories(t.path() / "src" / "z");
  fs::path archive = t.path() / "empty.zip";
  Status st = ZipDir(t.path() / "src", archive);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  // An archive with no entries is still written to disk.
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_TRUE(ReadZip(archive).empty());
  EXPECT_TRUE(UnzipFile(archive, t.path() / "out").ok());
  // Unpacking it still creates the destination folder.
  EXPECT_TRUE(fs::is_directory(t.path() / "out"));
}

TEST(FileZip, ZipDirOfMissingFolderFails) {
  TempDir t;
  EXPECT_FALSE(ZipDir(t.path() / "nothing", t.path() / "a.zip").ok());
}

TEST(FileZip, ZipFilesKeepsOrderAndReplacesArchive) {
  TempDir t;
  fs::create_directories(t.path() / "log");
  WriteFile(t.path() / "log" / "access.log", "A");
  WriteFile(t.path() / "log" / "error.log", "");
  WriteFile(t.path() / "log" / "console.log", "C");
  fs::path archive = t.path() / "202501.zip";
  // A non-archive file at the target is replaced rather than opened, so the call does not fail on
  // it.
  WriteFile(archive, "not a zip at all");
  Status st = ZipFiles(archive, {t.path() / "log" / "access.log", t.path() / "log" / "error.log",
                                 t.path() / "log" / "console.log"});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ReadZip(archive),
            (Entries{{"access.log", "A"}, {"error.log", ""}, {"console.log", "C"}}));
  // The archive file itself is created as 0666 before the umask.
  EXPECT_EQ(ModeOf(archive), 0666 & ~Umask());
}

TEST(FileZip, ZipFilesStopsAtFirstErrorButFinishesArchive) {
  TempDir t;
  WriteFile(t.path() / "one.txt", "1");
  WriteFile(t.path() / "three.txt", "3");
  fs::path archive = t.path() / "a.zip";
  Status st =
      ZipFiles(archive, {t.path() / "one.txt", t.path() / "two.txt", t.path() / "three.txt"});
  // two.txt does not exist; the error names it, and three.txt after it is never added.
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("two.txt"), std::string::npos) << st.error().Text();
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // The archive is still closed and readable, holding the entries added before the failure.
  EXPECT_EQ(ReadZip(archive), (Entries{{"one.txt", "1"}}));
}

// The archive library keeps entry names unique, and an archive with two entries of one name
// could not be unpacked faithfully anyway: the second file of the same base name is refused.
TEST(FileZip, ZipFilesRefusesDuplicateBaseName) {
  TempDir t;
  fs::create_directories(t.path() / "a");
  fs::create_directories(t.path() / "b");
  WriteFile(t.path() / "a" / "same.txt", "from a");
  WriteFile(t.path() / "b" / "same.txt", "from b");
  fs::path archive = t.path() / "dup.zip";
  Status st = ZipFiles(archive, {t.path() / "a" / "same.txt", t.path() / "b" / "same.txt"});
  EXPECT_FALSE(st.ok());
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // Only the first file of the name is kept; the second neither replaces it nor adds an entry.
  EXPECT_EQ(ReadZip(archive), (Entries{{"same.txt", "from a"}}));
}

TEST(FileZip, AddFileToZipUsesGivenName) {
  TempDir t;
  WriteFile(t.path() / "app.db", "db");
  fs::path archive = t.path() / "x.zip";
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  // The third argument sets the entry name, slashes included; without it, the file's base name is
  // used.
  EXPECT_TRUE(AddFileToZip(z, t.path() / "app.db", "ws1/app.db").ok());
  EXPECT_TRUE(AddFileToZip(z, t.path() / "app.db").ok());
  EXPECT_FALSE(AddFileToZip(z, t.path() / "missing.db").ok());
  EXPECT_FALSE(AddFileToZip(z, t.path()).ok());  // a folder is not a file
  // Failed additions leave the open archive usable: closing succeeds with the two good entries in
  // call order.
  ASSERT_EQ(zip_close(z), 0);
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ReadZip(archive), (Entries{{"ws1/app.db", "db"}, {"app.db", "db"}}));
}

TEST(FileUnzip, RefusesEntriesOutsideDestination) {
  const std::string bad[] = {"../evil.txt", "/abs.txt", "sub/../../evil.txt",
                             "a/../../../evil.txt"};
  for (const auto& name : bad) {
    TempDir t;
    fs::path archive = t.path() / "bad.zip";
    // The bad entry sits between two good ones, showing that entries are unpacked in order and the
    // first refusal stops everything after it.
    MakeZip(archive, {{"ok.txt", "fine"}, {name, "evil"}, {"after.txt", "never"}});
    // The destination is two levels down, so escapes of one to three parent steps land in folders
    // the test inspects.
    fs::path dest = t.path() / "out" / "dest";
    Status st = UnzipFile(archive, dest);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_NE(st.error().Text().find(name), std::string::npos) << st.error().Text();
    EXPECT_EQ(ReadFile(dest / "ok.txt"), "fine") << name;  // written before the bad entry
    EXPECT_FALSE(fs::exists(dest / "after.txt")) << name;  // extraction stopped
    EXPECT_FALSE(fs::exists(t.path() / "out" / "evil.txt")) << name;
    EXPECT_FALSE(fs::exists(t.path() / "evil.txt")) << name;
    // The absolute case counts as a failure only if a file at the filesystem root holds this
    // test's content, so an unrelated existing file there does not matter.
    EXPECT_FALSE(fs::exists("/abs.txt") && ReadFile("/abs.txt") == "evil") << name;
  }
}

TEST(FileUnzip, InnerParentStepsStayInside) {
  TempDir t;
  fs::path archive = t.path() / "ok.zip";
  // Parent steps that stay inside, and a leading dot part, are accepted in archive entries, unlike
  // the same forms in PathInside above.
  MakeZip(archive, {{"a/../b.txt", "b"}, {"./c.txt", "c"}});
  ASSERT_TRUE(UnzipFile(archive, t.path() / "out").ok());
  EXPECT_EQ(ReadFile(t.path() / "out" / "b.txt"), "b");
  EXPECT_EQ(ReadFile(t.path() / "out" / "c.txt"), "c");
}

TEST(FileUnzip, FolderEntriesAndRecordedPermissions) {
  TempDir t;
  fs::path archive = t.path() / "perm.zip";
  // Folder and file entries with and without a recorded mode; deep/er has no entry of its own and
  // is created on the way to its file.
  MakeZip(archive, {{"locked/", "", 0700},
                    {"locked/key", "k", 0600},
                    {"plain/", ""},
                    {"dos.txt", "no unix mode"},
                    {"deep/er/file.txt", "x", 0640}});
  fs::path dest = t.path() / "out";
  Status st = UnzipFile(archive, dest);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  mode_t mask = Umask();
  EXPECT_EQ(ModeOf(dest / "locked"), 0700 & ~mask);
  EXPECT_EQ(ModeOf(dest / "locked" / "key"), 0600 & ~mask);
  EXPECT_TRUE(fs::is_directory(dest / "plain"));
  // A DOS entry, with no Unix mode, gets 0644 before the umask.
  EXPECT_EQ(ModeOf(dest / "dos.txt"), 0644 & ~mask);
  // A folder created only because a file needs it gets 0755 before the umask.
  EXPECT_EQ(ModeOf(dest / "deep" / "er"), 0755 & ~mask);
  EXPECT_EQ(ModeOf(dest / "deep" / "er" / "file.txt"), 0640 & ~mask);
  EXPECT_EQ(ReadFile(dest / "deep" / "er" / "file.txt"), "x");
}

TEST(FileUnzip, BrokenOrMissingArchive) {
  TempDir t;
  EXPECT_FALSE(UnzipFile(t.path() / "none.zip", t.path() / "out").ok());
  WriteFile(t.path() / "junk.zip", "this is not an archive");
  EXPECT_FALSE(UnzipFile(t.path() / "junk.zip", t.path() / "out").ok());
}

// The limits refuse an archive by what its directory declares, before anything is written;
// the ratio only counts from kRatioFrom declared bytes on, for an entry or the whole archive.
TEST(FileUnzip, LimitsRefuseAnArchiveBeforeAnythingIsWritten) {
  const auto& noise = test::Noise;
  const std::string mib(1 << 20, '\0');
  const std::string few = noise(600);
  std::vector<Entry> many;
  // Twenty 1 MiB entries of zeros: each alone is too small to be judged by the ratio, but together
  // they make 20 MiB and the archive as a whole is judged.
  for (int i = 0; i < 20; ++i) many.push_back({"zeros" + std::to_string(i), mib});
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    // Filled by position in the table: total declared bytes, number of entries, then the ratio;
    // fields left out keep their defaults.
    UnzipLimits limits;
    UnzipFault fault;
    std::string entry;  // of a refusal by an entry's ratio
  };
  // The entry count includes folder entries: a, b/ and b/c are three. The byte limit counts
  // declared uncompressed sizes: two 600-byte entries make 1200, so 1199 refuses and 1200 passes.
  const Case cases[] = {
      {"more entries than allowed",
       {{"a", "1"}, {"b/", ""}, {"b/c", "2"}},
       {INT64_MAX, 2},
       UnzipFault::kTooMany,
       ""},
      {"as many as allowed",
       {{"a", "1"}, {"b/", ""}, {"b/c", "2"}},
       {INT64_MAX, 3},
       UnzipFault::kNone,
       ""},
      {"more bytes than allowed", {{"a", few}, {"b", few}}, {1199}, UnzipFault::kTooLarge, ""},
      {"as many bytes as allowed", {{"a", few}, {"b", few}}, {1200}, UnzipFault::kNone, ""},
      // 17 MiB of zeros shrink to some 17 KB, a thousandth; the whole archive, with the
      // noise, to a hundredth.
      {"a large entry shrunk past the ratio",
       {{"noise", noise(200 << 10)}, {"zeros", std::string(17 << 20, '\0')}},
       {INT64_MAX, INT64_MAX, 200},
       UnzipFault::kRatio,
       "zeros"},
      {"small entries shrunk as much, the archive past the ratio",
       many,
       {INT64_MAX, INT64_MAX, 200},
       UnzipFault::kRatio,
       ""},
      {"small entries and a small archive shrunk as much",
       {{"zeros", mib}, {"a", "1"}},
       {INT64_MAX, INT64_MAX, 200},
       UnzipFault::kNone,
       ""},
      {"a ratio below the bound", many, {INT64_MAX, INT64_MAX, 1100}, UnzipFault::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::path archive = t.path() / "in.zip";
    MakeZip(archive, c.entries);
    const fs::path dest = t.path() / "out";
    UnzipReport report;
    // The report is filled in on refusal as well as on success.
    Status st = UnzipFile(archive, dest, &report, c.limits);
    EXPECT_EQ(report.fault, c.fault) << (st.ok() ? "" : st.error().Text());
    // The entry count comes from the archive directory, so it is complete even when the archive is
    // refused before unpacking.
    EXPECT_EQ(report.entries, static_cast<int64_t>(c.entries.size()));
    if (c.fault == UnzipFault::kNone) {
      EXPECT_TRUE(st.ok());
      // On success the last entry is read back, showing that unpacking ran to the end.
      EXPECT_EQ(ReadFile(dest / c.entries.back().name), c.entries.back().data);
      continue;
    }
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(report.entry, c.entry);
    // A refusal by limits happens before the destination folder is even created.
    EXPECT_FALSE(fs::exists(dest));
  }
}

// An entry whose headers declare fewer bytes than it holds is never written past them: the
// extraction stops with its file removed.
TEST(FileUnzip, AnEntryHoldingMoreThanItDeclaresStopsTheExtraction) {
  TempDir t;
  fs::path honest = t.path() / "honest.zip";
  MakeZip(honest,
          {{"first.txt", "fine"}, {"big.bin", std::string(4 << 20, '\0')}, {"after.txt", "never"}});
  fs::path lying = t.path() / "lying.zip";
  WriteFile(lying, test::DeclareSize(ReadFile(honest), "big.bin", 1000));

  UnzipReport report;
  Status st = UnzipFile(lying, t.path() / "out", &report);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("big.bin"), std::string::npos) << st.error().Text();
  EXPECT_EQ(report.fault, UnzipFault::kOversize);
  EXPECT_EQ(report.entry, "big.bin");
  // The bytes are the total the directory declares: 4 for first.txt, the forged 1000 for big.bin
  // and 5 for after.txt.
  EXPECT_EQ(report.bytes, 1000 + 4 + 5);
  EXPECT_EQ(ReadFile(t.path() / "out" / "first.txt"), "fine");
  // The partly written big.bin is removed, while first.txt, unpacked before it, stays.
  EXPECT_FALSE(fs::exists(t.path() / "out" / "big.bin"));
  EXPECT_FALSE(fs::exists(t.path() / "out" / "after.txt"));

  // The same entry with its true size unpacks.
  ASSERT_TRUE(UnzipFile(honest, t.path() / "whole", &report).ok());
  EXPECT_EQ(report.fault, UnzipFault::kNone);
  EXPECT_EQ(fs::file_size(t.path() / "whole" / "big.bin"), 4u << 20);
  EXPECT_EQ(ReadFile(t.path() / "whole" / "after.txt"), "never");
}

}  // namespace
}  // namespace avto::engine::file
