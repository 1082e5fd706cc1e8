// The attached-file store: unit layout on disk, picture scaling, and the file operations of
// the workspace database.
#include "engine/storage.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "core/resources.h"
#include "engine/db.h"
#include "engine/image.h"
#include "engine/schema.h"
#include "engine/sql.h"
#include "testutil.h"

namespace avto::engine {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Builds a string of n copies of c; only its length and its fill byte matter, the byte telling
// files apart once their contents are concatenated in one unit.
std::string Bytes(size_t n, char c) {
  return std::string(n, c);
}

// The umask can only be read by setting it, so this sets 0, keeps the previous mask and restores
// it at once, leaving the process mask as it was.
mode_t Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// ---- the store on its own ----

class StorageTest : public ::testing::Test {
 protected:
  // Each test starts from a new empty temporary folder, so units.txt is absent and the first
  // stored file decides the first unit.
  void SetUp() override {
    auto s = OpenStorage(dir.path().string());
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store = std::move(*s);
  }
  // An empty string here means that no unit is open.
  std::string Units() { return ReadFile(dir.path() / "units.txt"); }

  // Members are destroyed in reverse order, so store is destroyed before dir removes the folder
  // under it.
  TempDir dir;
  std::unique_ptr<Storage> store;
};

// File 1 with 100 bytes opens unit 1 at offset 0 in folder "1". File 2 with 50 bytes is appended
// to that unit at offset 100 instead of getting a 2.unit, and units.txt still names only unit 1.
TEST_F(StorageTest, SmallFilesShareTheFirstFilesUnit) {
  auto a = store->AddFile(1, Bytes(100, 'a'), 0);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->unit, 1);
  EXPECT_EQ(a->offset, 0);
  EXPECT_EQ(ReadFile(dir.path() / "1" / "1.unit"), Bytes(100, 'a'));
  EXPECT_EQ(Units(), "1");

  auto b = store->AddFile(2, Bytes(50, 'b'), 0);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(b->unit, 1);
  EXPECT_EQ(b->offset, 100);
  EXPECT_EQ(ReadFile(dir.path() / "1" / "1.unit"), Bytes(100, 'a') + Bytes(50, 'b'));
  EXPECT_FALSE(fs::exists(dir.path() / "1" / "2.unit"));
  EXPECT_EQ(Units(), "1");

  // ReadFile takes the unit, the file id, an offset and a length, so 50 bytes at offset 100 of
  // unit 1 are exactly file 2's bytes.
  auto back = store->ReadFile(1, 2, 100, 50);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, Bytes(50, 'b'));

  // The unit file must be created with mode 0755 after the umask is applied, for example 0755
  // under umask 022 and 0750 under 027.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "1" / "1.unit").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~Umask());
}

TEST_F(StorageTest, UnitClosesOnlyAfterPassingTheLimit) {
  // Four 4000000-byte files fill unit 999 to exactly the limit: it stays open.
  for (int64_t id : {999, 1000, 1001, 1002}) {
    auto r = store->AddFile(id, Bytes(4000000, 'x'), 0);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->unit, 999);
    // Offsets grow by 4000000 per file: id 1001 sits at (1001 - 999) * 4000000 = 8000000.
    EXPECT_EQ(r->offset, (id - 999) * 4000000);
  }
  EXPECT_EQ(Units(), "999");

  // One more byte passes it: the file is kept there, the unit is no longer open.
  auto over = store->AddFile(1003, "y", 0);
  ASSERT_TRUE(over.ok()) << over.error().Text();
  EXPECT_EQ(over->unit, 999);
  EXPECT_EQ(over->offset, 16000000);
  // 16000000 bytes already in the unit plus the one byte just written gives 16000001.
  EXPECT_EQ(fs::file_size(dir.path() / "1" / "999.unit"), 16000001u);
  EXPECT_EQ(Units(), "");
  EXPECT_TRUE(store->Units().empty());

  // The next small file starts its own unit, in the sub-folder of its id.
  auto next = store->AddFile(2345, "z", 0);
  ASSERT_TRUE(next.ok()) << next.error().Text();
  // The new unit is named after the id of its first file and goes in folder "3". The folders in
  // these tests (1 and 999 in "1", 1500 in "2", 2345 in "3", 4321 in "5") all match the id divided
  // by 1000, plus one.
  EXPECT_EQ(next->unit, 2345);
  EXPECT_EQ(next->offset, 0);
  EXPECT_EQ(ReadFile(dir.path() / "3" / "2345.unit"), "z");
  EXPECT_EQ(Units(), "2345");
}

TEST_F(StorageTest, LargeFilesAreStoredAlone) {
  struct Case {
    int64_t size;
    int64_t preview;
    bool alone;
  };
  // The cases put the stand-alone boundary at 6000000 bytes: 5999999 goes into a unit, while
  // 6000000 and 7000000 are stored alone. A preview size above zero keeps a 7000000-byte picture
  // in a unit.
  const Case cases[] = {
      {5999999, 0, false},
      {6000000, 0, true},
      {7000000, 0, true},
      {7000000, 500, false},  // a preview must follow its picture in a unit
  };
  int64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " preview " << c.preview);
    auto r = store->AddFile(++id, Bytes(c.size, 'p'), c.preview);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // A file stored alone reports unit 0 and offset 0 and is written under its bare id, without
    // the .unit suffix.
    if (c.alone) {
      EXPECT_EQ(r->unit, 0);
      EXPECT_EQ(r->offset, 0);
      EXPECT_EQ(fs::file_size(dir.path() / "1" / std::to_string(id)), uint64_t(c.size));
    } else {
      EXPECT_GT(r->unit, 0);
    }
  }

  auto own = store->AddFile(4321, Bytes(7000000, 'q'), 0);
  ASSERT_TRUE(own.ok());
  const fs::path path = dir.path() / "5" / "4321";
  ASSERT_TRUE(fs::exists(path));
  // For a file stored alone the unit argument is 0 and the offset counts within that file, so
  // 6999990 plus 10 covers its last ten bytes.
  auto part = store->ReadFile(0, 4321, 6999990, 10);
  ASSERT_TRUE(part.ok()) << part.error().Text();
  EXPECT_EQ(*part, Bytes(10, 'q'));

  // With unit 0 the delete removes the file itself from disk.
  ASSERT_TRUE(store->DeleteFile(0, 4321).ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(store->DeleteFile(0, 4321).ok());  // already gone
}

// A delete from a unit succeeds but does not cut the bytes out, so the offsets recorded for other
// files in that unit stay unchanged.
TEST_F(StorageTest, DeletingFromAUnitLeavesItsBytes) {
  ASSERT_TRUE(store->AddFile(1, "abc", 0).ok());
  ASSERT_TRUE(store->DeleteFile(1, 1).ok());
  EXPECT_EQ(ReadFile(dir.path() / "1" / "1.unit"), "abc");
}

// The open unit is persisted in units.txt. After the store is destroyed and reopened over the same
// folder, Units() lists 7 and file 8 is appended at offset 5, the length of "first".
TEST_F(StorageTest, ReopenedStoreAppendsToItsOpenUnit) {
  ASSERT_TRUE(store->AddFile(7, "first", 0).ok());
  store.reset();
  auto again = OpenStorage(dir.path().string());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Units(), std::vector<int64_t>{7});
  auto r = (*again)->AddFile(8, "second", 0);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->unit, 7);
  EXPECT_EQ(r->offset, 5);
}

// A read that runs past the end fails instead of returning fewer bytes: offset 2 with length 5
// needs 7 bytes of a 3-byte unit. A zero-length read at offset 3, exactly the end, succeeds with
// an empty string.
TEST_F(StorageTest, ReadErrors) {
  ASSERT_TRUE(store->AddFile(1, "abc", 0).ok());
  EXPECT_FALSE(store->ReadFile(2, 2, 0, 1).ok());  // no such unit
  EXPECT_FALSE(store->ReadFile(0, 5, 0, 1).ok());  // no such file
  EXPECT_FALSE(store->ReadFile(1, 1, 2, 5).ok());  // past the end of the unit
  auto empty = store->ReadFile(1, 1, 3, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

// units.txt is read line by line. "3" and "17" are taken, while "abc", the empty line and " 4"
// with its leading space are skipped.
TEST(StorageOpen, ReadsOpenUnitsAndSkipsOtherLines) {
  TempDir dir;
  WriteFile(dir.path() / "units.txt", "3\nabc\n\n 4\n17");
  auto s = OpenStorage(dir.path().string());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ((*s)->Units(), (std::vector<int64_t>{3, 17}));
  EXPECT_EQ((*s)->Path(), dir.path());
}

TEST(StorageOpen, FailuresOfTheFileSystem) {
  TempDir dir;
  // units.txt that cannot be read.
  fs::create_directory(dir.path() / "units.txt");
  EXPECT_FALSE(OpenStorage(dir.path().string()).ok());

  // A store whose folder is missing opens, but cannot store.
  auto missing = OpenStorage((dir.path() / "nowhere").string());
  // The folder's existence is not checked on open; the failure shows only when the first AddFile
  // tries to write.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE((*missing)->AddFile(1, "a", 0).ok());

  // An open unit listed in units.txt must exist; it is not created again.
  fs::create_directory(dir.path() / "s");
  // Unit 5 is listed as open, but 1/5.unit does not exist on disk.
  WriteFile(dir.path() / "s" / "units.txt", "5");
  auto lost = OpenStorage((dir.path() / "s").string());
  ASSERT_TRUE(lost.ok());
  EXPECT_FALSE((*lost)->AddFile(6, "a", 0).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "s" / "1" / "5.unit"));
}

// ---- picture scaling ----

void InitVips() {
  // libvips is initialised once per process, so every helper can call InitVips freely. An ASSERT
  // inside the lambda only leaves the lambda, but it still records a failure in the running test.
  static std::once_flag once;
  std::call_once(once, [] { ASSERT_EQ(VIPS_INIT("avto_tests"), 0); });
}

// xyz gives each pixel its own x and y. Red ramps across the width and green down the height, both
// scaled to 0..255, and blue is a constant 128. The ".jpg" suffix selects the JPEG saver.
std::string EncodeJpeg(int w, int h) {
  InitVips();
  vips::VImage x = vips::VImage::xyz(w, h);
  vips::VImage r = (x[0] * (255.0 / w)).cast(VIPS_FORMAT_UCHAR);
  vips::VImage g = (x[1] * (255.0 / h)).cast(VIPS_FORMAT_UCHAR);
  vips::VImage img =
      r.bandjoin(g).bandjoin(vips::VImage::black(w, h) + 128).cast(VIPS_FORMAT_UCHAR);
  // write_to_buffer allocates the buffer inside libvips, so it is copied into a string and then
  // freed with g_free.
  void* buf = nullptr;
  size_t size = 0;
  img.write_to_buffer(".jpg", &buf, &size);
  std::string out(static_cast<const char*>(buf), size);
  g_free(buf);
  return out;
}

// A JPEG of the given size with a colour gradient (so that scaling has work to do).
std::string MakeJpeg(int w, int h) {
  // Large JPEGs are slow to encode, so each size is made once and reused by later calls. The map
  // is keyed by width and height, and an empty entry marks a size that has not been made yet.
  static std::map<std::pair<int, int>, std::string> made;
  auto& cached = made[{w, h}];
  if (cached.empty()) cached = EncodeJpeg(w, h);
  return cached;
}

// The defaulted operator== compares both fields, and operator<< lets gtest print a mismatch as,
// for example, "2000x1500".
struct Dims {
  int w = 0, h = 0;
  bool operator==(const Dims&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Dims& d) {
  return os << d.w << "x" << d.h;
}

// The size of a JPEG after a full decode; {0,0} when it does not decode.
Dims Decode(const std::string& jpeg) {
  InitVips();
  try {
    // With fail_on set to error, libvips throws on corrupt data instead of handing back a partly
    // decoded picture.
    vips::VImage img = vips::VImage::new_from_buffer(
        jpeg, "", vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR));
    (void)img.avg();  // forces every pixel to be decoded
    // The loader name in the image metadata confirms that the bytes were read as JPEG, so a PNG
    // that decodes well still yields {0,0}.
    if (std::string(img.get_string("vips-loader")).find("jpeg") == std::string::npos) return {};
    return {img.width(), img.height()};
  } catch (const vips::VError&) {
    // The libvips error buffer is cleared so that this failure's message does not carry over into
    // later calls.
    vips_error_clear();
    return {};
  }
}

// The longer side is cut to the limit and the shorter side is scaled by the same ratio. For
// 3001x2000 the height becomes 2000 * 2000 / 3001 = 1332.9, expected as 1333. For 5000x10 it
// becomes 0.2, expected as 1, so the short side never drops to zero.
TEST(Resize, ScalesTheLongerSide) {
  struct Case {
    int w, h, longest;
    Dims want;
  };
  const Case cases[] = {
      {4000, 3000, 2000, {2000, 1500}}, {3000, 4000, 2000, {1500, 2000}},
      {4000, 3000, 100, {100, 75}},     {3001, 2000, 2000, {2000, 1333}},
      {2001, 2001, 2000, {2000, 2000}}, {5000, 10, 100, {100, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -> " << c.longest);
    auto r = Resize(MakeJpeg(c.w, c.h), c.longest);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(Decode(*r), c.want);
  }
}

// A picture whose longer side is at or below the limit comes back byte for byte, without being
// re-encoded; 2000x2000 with a limit of 2000 counts as small.
TEST(Resize, SmallPictureKeepsItsBytes) {
  for (auto [w, h] : {std::pair{1600, 1200}, std::pair{2000, 2000}, std::pair{1, 1}}) {
    const std::string src = MakeJpeg(w, h);
    auto r = Resize(src, 2000);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, src) << w << "x" << h;
  }
}

TEST(Resize, BytesThatAreNotAJpegFail) {
  InitVips();
  const std::string jpeg = MakeJpeg(3000, 2000);
  void* buf = nullptr;
  size_t size = 0;
  vips::VImage::black(10, 10).write_to_buffer(".png", &buf, &size);
  const std::string png(static_cast<const char*>(buf), size);
  g_free(buf);

  // The cases are bytes with no picture header, no bytes at all, a valid picture in another
  // format, and a JPEG cut in half. Each must fail with a message that is not empty.
  const std::pair<const char*, std::string> cases[] = {
      {"text", "not a picture"},
      {"empty", ""},
      {"png", png},
      {"truncated", jpeg.substr(0, jpeg.size() / 2)},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = Resize(bytes, 2000);
    EXPECT_FALSE(r.ok()) << name;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().Text().empty()) << name;
    }
  }
}

// ---- the files of rows in a workspace database ----

// A workspace with the core tables: `test` has the file fields `files` (up to 3) and `file`
// (1); `roles` has none.
class DbFilesTest : public ::testing::Test {
 protected:
  // Loads the core schema from the bundled resources, runs PostInit on it, creates the storage
  // sub-folder, and then creates a SQLite workspace that stores its files there. table points into
  // base, which is kept for the whole test.
  void SetUp() override {
    auto core = LoadBase(*core::res::Get("base/app.yaml"));
    ASSERT_TRUE(core.ok()) << core.error().Text();
    base = std::move(*core);
    ASSERT_TRUE(PostInit(*base).ok());
    fs::create_directory(dir.path() / "storage");
    auto opened = DB::CreateDB("sqlite", (dir.path() / "app.db").string(),
                               (dir.path() / "storage").string(), *base);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    db = std::move(*opened);
    table = base->Schema("test");
    ASSERT_NE(table, nullptr);
  }

  // The size is taken from bytes before they are moved into the upload; after the move, bytes is a
  // moved-from string.
  static FileUpload Upload(std::string name, std::string mime, std::string bytes) {
    FileUpload u;
    u.name = std::move(name);
    u.mime = std::move(mime);
    u.size = static_cast<int64_t>(bytes.size());
    u.bytes = std::move(bytes);
    return u;
  }

  // Stores the uploads of row `row` of `test` in one transaction, as a save does.
  Status Store(int64_t row, const std::map<std::string, std::vector<FileUpload>>& uploads) {
    // The uploads are prepared before the transaction begins, so a preparation error returns
    // before anything is written.
    AVTO_ASSIGN_OR_RETURN(PreparedUploads prepared, DB::PrepareUploads(*table, uploads));
    auto tx = db->Sql().Begin();
    if (!tx.ok()) return tx.error();
    // The store's mutex is held through StoreUploads and Commit, and it is released only when the
    // function returns.
    std::unique_lock lock(db->Files().Mutex());
    AVTO_TRY(db->StoreUploads(*tx, *table, row, prepared));
    return tx->Commit();
  }

  // Runs one of the steps that need the store's write lock in a committed transaction.
  template <class F>
  Status Locked(F&& step) {
    // Uses the same order as Store: begin, lock the store, run the step, then commit. A failing
    // step returns without committing.
    auto tx = db->Sql().Begin();
    if (!tx.ok()) return tx.error();
    std::unique_lock lock(db->Files().Mutex());
    AVTO_TRY(step(*tx));
    return tx->Commit();
  }

  // Columns of a storage row as texts joined by "|" ("<none>" when missing).
  std::string StorageRow(int64_t id, const std::string& cols = "unit,offset,size,preview") {
    auto r = db->Sql().QueryRow("SELECT " + cols + " FROM storage WHERE id = ?", {id});
    if (!r.ok()) return "<none>";
    std::string out;
    for (const auto& v : *r) out += (out.empty() ? "" : "|") + engine::sql::AsText(v);
    return out;
  }
  int64_t Count(const std::string& sqlText) {
    auto r = db->Sql().QueryRow(sqlText);
    // -1 marks a failed query, a value that no count can take.
    return r.ok() ? engine::sql::AsInt((*r)[0]) : -1;
  }
  fs::path StoreDir() const { return dir.path() / "storage"; }

  TempDir dir;
  std::unique_ptr<Base> base;
  std::unique_ptr<DB> db;
  // Points into the schema owned by base.
  const Table* table = nullptr;
};

// The two small uploads get ids 1 and 2 and share unit 1; "1|0|100|0" and "1|100|50|0" give unit,
// offset, size and preview. Size sums the stored bytes: 100 + 50 = 150.
TEST_F(DbFilesTest, UploadsArePlacedInUnitsOrAlone) {
  ASSERT_TRUE(Store(1, {{"files",
                         {Upload("a.txt", "text/plain", Bytes(100, 'a')),
                          Upload("b.bin", "application/octet-stream", Bytes(50, 'b'))}}})
                  .ok());
  EXPECT_EQ(StorageRow(1), "1|0|100|0");
  EXPECT_EQ(StorageRow(2), "1|100|50|0");
  EXPECT_EQ(StorageRow(1, "tbl,col,iditem,name,mime"), "test|files|1|a.txt|text/plain");
  EXPECT_EQ(ReadFile(StoreDir() / "1" / "1.unit"), Bytes(100, 'a') + Bytes(50, 'b'));
  EXPECT_EQ(ReadFile(StoreDir() / "units.txt"), "1");
  EXPECT_EQ(db->Size.load(), 150);

  // A large file of its own, then deleted: the file goes and the size drops back.
  const std::string pdf = Bytes(7000000, 'p');
  ASSERT_TRUE(Store(2, {{"file", {Upload("big.pdf", "application/pdf", pdf)}}}).ok());
  // The 7000000-byte PDF becomes id 3, stored alone as unit 0 in folder "1", and Size rises to
  // 7000150.
  EXPECT_EQ(StorageRow(3), "0|0|7000000|0");
  EXPECT_TRUE(fs::exists(StoreDir() / "1" / "3"));
  EXPECT_EQ(db->Size.load(), 7000150);
  // The id is passed as text, and the flag chooses the preview instead of the file; the result
  // also names the table that owns the file.
  auto got = db->GetFile("3", false);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->file.bytes == pdf);
  EXPECT_EQ(got->file.size, 7000000);
  EXPECT_EQ(got->table, "test");

  // Deleting a stand-alone file removes both the disk file and its storage row, lowers Size, and
  // adds nothing to delstorage.
  ASSERT_TRUE(Locked([&](engine::sql::Tx& tx) { return db->DeleteFile(tx, "3"); }).ok());
  EXPECT_FALSE(fs::exists(StoreDir() / "1" / "3"));
  EXPECT_EQ(StorageRow(3), "<none>");
  EXPECT_EQ(db->Size.load(), 150);
  EXPECT_EQ(Count("SELECT count(*) FROM delstorage"), 0);

  // A file in a unit: its bytes stay and their place is recorded.
  ASSERT_TRUE(Locked([&](engine::sql::Tx& tx) { return db->DeleteFile(tx, "2"); }).ok());
  EXPECT_EQ(StorageRow(2), "<none>");
  auto del = db->Sql().QueryRow("SELECT idfile,name,unit,offset,size,preview FROM delstorage");
  ASSERT_TRUE(del.ok());
  std::vector<std::string> cols;
  for (const auto& v : *del) cols.push_back(engine::sql::AsText(v));
  // delstorage keeps the deleted file's id, name, unit, offset, size and preview, recording where
  // its bytes still lie inside unit 1.
  EXPECT_EQ(cols, (std::vector<std::string>{"2", "b.bin", "1", "100", "50", "0"}));
  EXPECT_EQ(ReadFile(StoreDir() / "1" / "1.unit"), Bytes(100, 'a') + Bytes(50, 'b'));
  // Size is not lowered for a file deleted from a unit; its 50 bytes are still part of unit 1.
  EXPECT_EQ(db->Size.load(), 150);

  // With the storage row of id 2 gone, a second delete fails.
  auto missing = Locked([&](engine::sql::Tx& tx) { return db->DeleteFile(tx, "2"); });
  EXPECT_FALSE(missing.ok());
}

// Three 5999999-byte parts stay under the stand-alone size and share unit 1. The third starts at 2
// * 5999999 = 11999998 and ends at 17999997, past the limit, so units.txt is empty after the save.
TEST_F(DbFilesTest, FullUnitIsClosedAndTheNextFileStartsItsOwn) {
  const std::string part = Bytes(5999999, 'u');
  ASSERT_TRUE(
      Store(1, {{"files",
                 {Upload("1", "application/zip", part), Upload("2", "application/zip", part),
                  Upload("3", "application/zip", part)}}})
          .ok());
  EXPECT_EQ(StorageRow(3), "1|11999998|5999999|0");
  EXPECT_EQ(ReadFile(StoreDir() / "units.txt"), "");

  // Move the id sequence on, so that the next file gets id 1500.
  ASSERT_TRUE(db->Sql().Exec("INSERT INTO storage (id,tbl) VALUES (1499,'x')").ok());
  // The next file is expected to get id 1500 even though row 1499 is deleted, so storage ids are
  // not reused after a delete.
  ASSERT_TRUE(db->Sql().Exec("DELETE FROM storage WHERE id = 1499").ok());
  ASSERT_TRUE(Store(2, {{"file", {Upload("n.txt", "text/plain", "next")}}}).ok());
  // File 1500 opens unit 1500 in folder "2" and becomes the only open unit.
  EXPECT_EQ(StorageRow(1500), "1500|0|4|0");
  EXPECT_EQ(ReadFile(StoreDir() / "2" / "1500.unit"), "next");
  EXPECT_EQ(ReadFile(StoreDir() / "units.txt"), "1500");
}

// The 4000x3000 picture is stored scaled to 2000x1500 with new bytes, while the 1600x1200 one is
// under the limit and kept as uploaded. Both get a 100x75 preview, whose byte size is recorded in
// the storage row.
TEST_F(DbFilesTest, PicturesAreScaledAndGetAPreview) {
  struct Case {
    int w, h;
    Dims stored;
    bool sameBytes;
  };
  const Case cases[] = {
      {4000, 3000, {2000, 1500}, false},
      {1600, 1200, {1600, 1200}, true},
  };
  int64_t row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const std::string src = MakeJpeg(c.w, c.h);
    ASSERT_TRUE(Store(++row, {{"files", {Upload("p.jpg", "image/jpeg", src)}}}).ok());
    auto files = db->GetFiles("test", "files", std::to_string(row));
    ASSERT_TRUE(files.ok()) << files.error().Text();
    ASSERT_EQ(files->size(), 1u);
    const FileStorage& f = (*files)[0];
    // preview holds the byte size of the preview, so a value above zero means that one was made.
    EXPECT_GT(f.preview, 0);

    auto main = db->GetFile(std::to_string(f.id), false);
    ASSERT_TRUE(main.ok()) << main.error().Text();
    EXPECT_EQ(main->file.size, f.size);
    EXPECT_EQ(static_cast<int64_t>(main->file.bytes.size()), f.size);
    EXPECT_EQ(Decode(main->file.bytes), c.stored);
    if (c.sameBytes) {
      EXPECT_TRUE(main->file.bytes == src);
    }

    // With the preview flag set, GetFile returns the preview's bytes, sized by f.preview and typed
    // image/jpeg.
    auto preview = db->GetFile(std::to_string(f.id), true);
    ASSERT_TRUE(preview.ok()) << preview.error().Text();
    EXPECT_EQ(preview->file.size, f.preview);
    EXPECT_EQ(static_cast<int64_t>(preview->file.bytes.size()), f.preview);
    EXPECT_EQ(Decode(preview->file.bytes), (Dims{100, 75}));
    EXPECT_EQ(preview->file.mime, "image/jpeg");
  }
  // The workspace size counts the pictures, not their previews.
  auto sizes = db->Sql().QueryRow("SELECT sum(size) FROM storage");
  ASSERT_TRUE(sizes.ok());
  // Size equals the sum of the storage sizes, which hold only the main pictures, so preview bytes
  // are not counted in it.
  EXPECT_EQ(db->Size.load(), engine::sql::AsInt((*sizes)[0]));
}

// The text file is valid, but the picture's failure rejects the whole save, and not even the text
// file gets a storage row.
TEST_F(DbFilesTest, PictureThatDoesNotDecodeFailsTheSave) {
  auto st = Store(1, {{"files",
                       {Upload("ok.txt", "text/plain", "fine"),
                        Upload("bad.jpg", "image/jpeg", "this is not a picture")}}});
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(Count("SELECT count(*) FROM storage"), 0);
}

// Uploads beyond a field's limit are dropped rather than failing the save: `files` keeps the first
// three of five in order and `file` keeps the first of two. "name" is not a file field, so its
// uploads are ignored, which gives 3 + 1 = 4 rows.
TEST_F(DbFilesTest, AtMostTheFieldsSizeOfUploadsPerSave) {
  std::vector<FileUpload> five, two;
  for (int i = 1; i <= 5; ++i) five.push_back(Upload("f" + std::to_string(i), "text/plain", "x"));
  for (int i = 1; i <= 2; ++i) two.push_back(Upload("g" + std::to_string(i), "text/plain", "y"));
  ASSERT_TRUE(Store(7, {{"files", five}, {"file", two}, {"name", two}}).ok());

  // Uses EXPECT rather than ASSERT, because an ASSERT cannot return from a lambda that returns a
  // vector.
  auto names = [&](const char* field) {
    std::vector<std::string> out;
    auto files = db->GetFiles("test", field, "7");
    EXPECT_TRUE(files.ok());
    if (files.ok()) {
      for (const auto& f : *files) out.push_back(f.name);
    }
    return out;
  };
  EXPECT_EQ(names("files"), (std::vector<std::string>{"f1", "f2", "f3"}));
  EXPECT_EQ(names("file"), (std::vector<std::string>{"g1"}));
  EXPECT_EQ(Count("SELECT count(*) FROM storage"), 4);
}

// In these cases open is set for a picture, plain text and PDF, and cleared for zip, Word and an
// empty mime. The mime is kept exactly as sent.
TEST_F(DbFilesTest, ListingMarksWhatTheBrowserCanOpen) {
  const std::pair<const char*, bool> cases[] = {
      {"image/png", true},        {"text/plain", true},          {"application/pdf", true},
      {"application/zip", false}, {"application/msword", false}, {"", false},
  };
  std::vector<FileUpload> ups;
  // Each upload is named after its mime, and each is saved to its own row, 1 to 6.
  for (const auto& [mime, open] : cases) ups.push_back(Upload(mime, mime, "data"));
  for (size_t i = 0; i < ups.size(); ++i) {
    ASSERT_TRUE(Store(static_cast<int64_t>(i + 1), {{"file", {ups[i]}}}).ok());
  }
  for (size_t i = 0; i < ups.size(); ++i) {
    auto files = db->GetFiles("test", "file", std::to_string(i + 1));
    ASSERT_TRUE(files.ok());
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].open, cases[i].second) << cases[i].first;
    EXPECT_EQ((*files)[0].mime, cases[i].first);
  }
  // A row that has no files gives an empty list, not an error.
  auto none = db->GetFiles("test", "file", "99");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A number that matches no row, text that is not a number, and an empty id all give the same "File
// not found" error.
TEST_F(DbFilesTest, ReadingMissingFilesAndPreviews) {
  ASSERT_TRUE(Store(1, {{"file", {Upload("a.txt", "text/plain", "abc")}}}).ok());
  for (const char* id : {"2", "abc", ""}) {
    auto r = db->GetFile(id, false);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().Text(), "File not found") << id;
  }
  // Asking for the preview of a file that has none succeeds, with zero size and empty bytes, and
  // still carries the file's name.
  auto pv = db->GetFile("1", true);
  ASSERT_TRUE(pv.ok()) << pv.error().Text();
  EXPECT_EQ(pv->file.size, 0);
  EXPECT_EQ(pv->file.bytes, "");
  EXPECT_EQ(pv->file.name, "a.txt");
}

// DelFiles removes the files of the listed rows from every file field of the table. Row 1's three
// one-byte files sat in a unit, so all three are recorded in delstorage, while row 2's file stays.
TEST_F(DbFilesTest, DeletingRowsDeletesTheirFiles) {
  ASSERT_TRUE(Store(1, {{"files", {Upload("a", "text/plain", "a"), Upload("b", "text/plain", "b")}},
                        {"file", {Upload("c", "text/plain", "c")}}})
                  .ok());
  ASSERT_TRUE(Store(2, {{"file", {Upload("d", "text/plain", "d")}}}).ok());
  ASSERT_TRUE(Locked([&](engine::sql::Tx& tx) { return db->DelFiles(*table, tx, {"1"}); }).ok());
  EXPECT_EQ(Count("SELECT count(*) FROM storage WHERE iditem = 1"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM storage WHERE iditem = 2"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM delstorage"), 3);

  // A table without file fields has nothing to delete.
  auto tx = db->Sql().Begin();
  ASSERT_TRUE(tx.ok());
  // For a table without file fields, DelFiles succeeds and touches nothing; after the rollback,
  // row 2's file is still the only one.
  EXPECT_TRUE(db->DelFiles(*base->Schema("roles"), *tx, {"2"}).ok());
  tx->Rollback();
  EXPECT_EQ(Count("SELECT count(*) FROM storage"), 1);
}

// The field's list is read from the saved values. An entry with an empty name is deleted, an entry
// that has a name is kept, and a field whose value is not a list, like "file" here, is left alone.
TEST_F(DbFilesTest, SaveDeletesTheFilesListedWithoutName) {
  ASSERT_TRUE(Store(1, {{"files", {Upload("a", "text/plain", "a"), Upload("b", "text/plain", "b")}},
                        {"file", {Upload("c", "text/plain", "c")}}})
                  .ok());
  const auto values = nlohmann::json::parse(R"({
    "name": "row",
    "files": [{"id": 1, "name": ""}, {"id": 2, "name": "b", "size": 1}],
    "file": "not a list"
  })");
  ASSERT_TRUE(Locked([&](engine::sql::Tx& tx) {
                return db->DeleteListedFiles(tx, *table, 1, values);
              }).ok());
  EXPECT_EQ(StorageRow(1), "<none>");
  EXPECT_NE(StorageRow(2), "<none>");
  EXPECT_NE(StorageRow(3), "<none>");

  // File 3 belongs to another field: it cannot be deleted through the list of `files`.
  const auto foreign = nlohmann::json::parse(R"({"files": [{"id": 3, "name": ""}]})");
  // The listed id must belong both to the named field and to the row being saved. Otherwise the
  // call fails with "File not found" and deletes nothing.
  auto st =
      Locked([&](engine::sql::Tx& tx) { return db->DeleteListedFiles(tx, *table, 1, foreign); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "File not found");
  EXPECT_NE(StorageRow(3), "<none>");

  // File 2 belongs to row 1: the save of another row cannot delete it.
  const auto other = nlohmann::json::parse(R"({"files": [{"id": 2, "name": ""}]})");
  st = Locked([&](engine::sql::Tx& tx) { return db->DeleteListedFiles(tx, *table, 2, other); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "File not found");
  EXPECT_NE(StorageRow(2), "<none>");
}

// A transaction that deletes a file stored alone and then fails to commit keeps the file:
// its row is still there and must still read. Here COMMIT fails on a deferred foreign key
// that still refers to the file's row.
TEST_F(DbFilesTest, FailedCommitKeepsTheFileOfItsRow) {
  ASSERT_TRUE(db->Sql().Exec("PRAGMA foreign_keys=ON").ok());
  ASSERT_TRUE(db->Sql()
                  .Exec("CREATE TABLE keep (sid INTEGER REFERENCES storage(id) DEFERRABLE "
                        "INITIALLY DEFERRED)")
                  .ok());
  const std::string pdf = Bytes(7000000, 'p');
  struct Case {
    const char* name;
    // Each case takes the row id as text and the file id, and removes the file by a different
    // path: deleting the row, deleting a list of rows, or a save that lists the file with an empty
    // name.
    std::function<Status(const std::string& row, int64_t file)> remove;
  };
  const Case cases[] = {
      {"row deleted", [&](const std::string& row, int64_t) { return db->DeleteRow("test", row); }},
      {"rows deleted",
       [&](const std::string& row, int64_t) { return db->DeleteRows("test", {row}); }},
      {"file dropped from its list by a save",
       [&](const std::string& row, int64_t file) {
         nlohmann::json values = {{"files", {{{"id", file}, {"name", ""}}}}};
         auto r = db->Update("test", row, values);
         return r.ok() ? Ok() : Status(r.error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = db->Sql().Insert("INSERT INTO test (name) VALUES ('r')");
    ASSERT_TRUE(row.ok());
    ASSERT_TRUE(Store(*row, {{"files", {Upload("big.pdf", "application/pdf", pdf)}}}).ok());
    // The highest storage id is the file that was just stored.
    auto file = db->Sql().QueryRow("SELECT max(id) FROM storage");
    ASSERT_TRUE(file.ok());
    const int64_t fileId = engine::sql::AsInt((*file)[0]);
    const fs::path onDisk = StoreDir() / "1" / std::to_string(fileId);
    ASSERT_TRUE(fs::exists(onDisk));
    const int64_t size = db->Size.load();

    // Because the reference is deferred, the deletion itself runs and only its COMMIT fails. The
    // disk file, its readable bytes and Size must all survive that failure.
    ASSERT_TRUE(db->Sql().Exec("INSERT INTO keep (sid) VALUES (?)", {fileId}).ok());
    Status st = c.remove(std::to_string(*row), fileId);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().Text().find("FOREIGN KEY"), std::string::npos) << st.error().Text();
    EXPECT_TRUE(fs::exists(onDisk));
    auto got = db->GetFile(std::to_string(fileId), false);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(got->file.bytes == pdf);
    EXPECT_EQ(db->Size.load(), size);

    // Without the reference the same deletion commits, and then the file goes.
    ASSERT_TRUE(db->Sql().Exec("DELETE FROM keep").ok());
    // With keep emptied, the same call commits, and only then does the disk file go and Size drop
    // by 7000000.
    st = c.remove(std::to_string(*row), fileId);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_FALSE(fs::exists(onDisk));
    EXPECT_EQ(db->Size.load(), size - 7000000);
  }
}

// Pictures are scaled before the save takes the writer: while another transaction holds it,
// a save whose picture does not decode is answered at once, without waiting for the writer.
TEST_F(DbFilesTest, PicturesAreScaledBeforeTheSaveTakesTheWriter) {
  // This open transaction stays open for the whole check, and the next comment line calls what it
  // holds the writer.
  auto held = db->Sql().Begin();
  ASSERT_TRUE(held.ok());
  // The save runs on its own thread, so the test can stop waiting after a time limit instead of
  // hanging.
  auto save = std::async(std::launch::async, [&] {
    std::map<std::string, std::vector<FileUpload>> uploads = {
        {"files", {Upload("bad.jpg", "image/jpeg", "this is not a picture")}}};
    auto r = db->Update("test", "", {{"name", "x"}}, uploads);
    return r.ok() ? Ok() : Status(r.error());
  });
  // Generous: the answer needs no lock, only the decoder's refusal.
  const bool answered = save.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The rollback ends the held transaction, so that a save thread still waiting can finish before
  // get() below.
  held->Rollback();
  EXPECT_TRUE(answered) << "the save waited for the writer before scaling its picture";
  EXPECT_FALSE(save.get().ok());
  // A count of 0 shows that the failed save left no row in test.
  EXPECT_EQ(Count("SELECT count(*) FROM test"), 0);
}

// The JSON keys come out in alphabetical order, as nlohmann's default object keeps them sorted.
// Reading back accepts a missing or null key and leaves the default, but throws when a key has the
// wrong type, like a string id, or when an array element is a plain number.
TEST(FileStorageJson, KeysAndLenientReading) {
  // The initialiser follows the order id, name, size, mime, preview, open, as the expected dump
  // confirms.
  FileStorage f{12, "scan.pdf", 345, "application/pdf", 6, true};
  EXPECT_EQ(
      nlohmann::json(f).dump(),
      R"({"id":12,"mime":"application/pdf","name":"scan.pdf","open":true,"preview":6,"size":345})");
  auto back = nlohmann::json(f).get<FileStorage>();
  EXPECT_EQ(back.id, 12);
  EXPECT_EQ(back.name, "scan.pdf");
  EXPECT_EQ(back.preview, 6);
  EXPECT_TRUE(back.open);

  auto partial = nlohmann::json::parse(R"({"id": 5, "name": null})").get<FileStorage>();
  EXPECT_EQ(partial.id, 5);
  EXPECT_EQ(partial.name, "");
  EXPECT_THROW(nlohmann::json::parse(R"({"id": "5"})").get<FileStorage>(),
               nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json::parse(R"([1])").get<std::vector<FileStorage>>(),
               nlohmann::json::exception);
}

}  // namespace
}  // namespace avto::engine
