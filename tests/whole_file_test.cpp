/*
 * Checks WriteFileAtomic and ReadWholeFile against real files, each case in its own TempDir. The
 * success cases check the written bytes, the permission bits, and that only the target name is
 * left in the folder, so no "<path>.new" temporary remains, including one left over from a crash.
 * The failure cases make either the open or the rename step fail. They then check that the error
 * text begins with that step and the temporary's path, and that the old content is still there.
 */
#include "sys/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace avto::sys {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Masks off the file-type bits so only permission bits are compared; a file that cannot be stat'ed
// reads as 0.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorting makes the comparison independent of directory iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

mode_t Umask() {
  // The umask can only be read by setting it, so it is set to 0 and then restored on the next
  // line.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(WholeFileTest, WritesReplaceTheFileWhole) {
  const mode_t mask = Umask();
  struct Case {
    const char* what;
    const char* before;    // the file's content before, nullptr: no file
    const char* leftover;  // a temporary file left by an earlier crash, nullptr: none
    std::string bytes;
    mode_t mode;
    Perm perm;
    // Expected bits; for kUmask this is the mode with the umask bits cleared, for example 0755
    // under umask 027 gives 0750.
    mode_t want;
  } cases[] = {
      {"a new file", nullptr, nullptr, "1 1 hash owner\n", 0644, Perm::kExact, 0644},
      {"over an old file", "old text that is longer", nullptr, "new", 0600, Perm::kExact, 0600},
      {"the mode past the umask", nullptr, nullptr, "x", 0777, Perm::kExact, 0777},
      {"the mode under the umask", nullptr, nullptr, "x", 0755, Perm::kUmask,
       static_cast<mode_t>(0755 & ~mask)},
      {"no bytes", "old", nullptr, "", 0644, Perm::kExact, 0644},
      {"binary bytes", nullptr, nullptr, std::string("\0\xff\n\0", 4), 0644, Perm::kExact, 0644},
      {"over a crash's temporary file", "old", "half of a", "whole", 0644, Perm::kExact, 0644},
      {"a large file", nullptr, nullptr, std::string(1 << 20, 'z'), 0644, Perm::kExact, 0644},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "pools.txt";
    if (c.before) WriteFile(path, c.before);
    if (c.leftover) {
      WriteFile(dir.path() / "pools.txt.new", c.leftover);
      ::chmod((dir.path() / "pools.txt.new").c_str(), 0600);
    }
    Status st = WriteFileAtomic(path, c.bytes, c.mode, c.perm);
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.error().Text();
    EXPECT_EQ(ReadFile(path), c.bytes) << c.what;
    EXPECT_EQ(ModeOf(path), c.want) << c.what;
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"pools.txt"}) << c.what;
    // Reading back through ReadWholeFile also round-trips the empty, binary and 1 MiB cases.
    auto read = ReadWholeFile(path);
    ASSERT_TRUE(read.ok()) << c.what;
    EXPECT_EQ(*read, c.bytes) << c.what;
  }
}

TEST(WholeFileTest, FailedWritesLeaveTheOldFile) {
  struct Case {
    const char* what;
    const char* step;   // the start of the error text
    bool tempFolder;    // "<path>.new" is a folder (left as it is)
    bool targetFolder;  // the path itself is a folder: the rename fails
    bool noFolder;      // the file's folder does not exist
  } cases[] = {
      {"the temporary file cannot be made", "open ", true, false, false},
      {"the file cannot be replaced", "rename ", false, true, false},
      {"the folder is missing", "open ", false, false, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // "gone" is never created, so opening the temporary inside it fails.
    const fs::path folder = c.noFolder ? dir.path() / "gone" : dir.path();
    const fs::path path = folder / "cloud.txt";
    const fs::path temp = folder / "cloud.txt.new";
    if (c.targetFolder) {
      fs::create_directory(path);
      WriteFile(path / "inside", "kept");
    } else if (!c.noFolder) {
      WriteFile(path, "old");
    }
    // A directory at the temporary's path makes opening the temporary fail.
    if (c.tempFolder) fs::create_directory(temp);

    Status st = WriteFileAtomic(path, "new", 0644);
    ASSERT_FALSE(st.ok()) << c.what;
    // rfind at position 0 is a prefix test; even a failed rename must name the temporary's path.
    EXPECT_EQ(st.error().Text().rfind(std::string(c.step) + temp.string() + ": ", 0), 0)
        << c.what << ": " << st.error().Text();
    if (c.targetFolder) {
      EXPECT_EQ(ReadFile(path / "inside"), "kept") << c.what;
    } else if (!c.noFolder) {
      EXPECT_EQ(ReadFile(path), "old") << c.what;
    }
    // A temporary file of ours is removed; a folder in its way is not ours to remove.
    EXPECT_EQ(fs::exists(temp), c.tempFolder) << c.what;
  }
}

TEST(WholeFileTest, ReadingAMissingFileFails) {
  TempDir dir;
  auto read = ReadWholeFile(dir.path() / "none");
  ASSERT_FALSE(read.ok());
  // The text ends with the system's message for a missing file.
  EXPECT_EQ(read.error().Text(),
            "open " + (dir.path() / "none").string() + ": No such file or directory");
}

}  // namespace
}  // namespace avto::sys
