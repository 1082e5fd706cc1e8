// The ZIP unpacker. The input is the archive; it is unpacked into a folder a few levels below
// the scratch folder. Entries that a correct unpacker refuses must never be written: an
// archive whose entries would leave the scratch folder itself is not tried, one whose entries
// would leave the destination must fail, and after every run nothing but the destination may
// exist beside the archive.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "engine/fileutil.h"
#include "fuzz_util.h"

namespace fs = std::filesystem;

namespace {

bool Inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// 0: every entry lands in `dest`; 1: some entry leaves `dest` but stays in `box`; 2: some
// entry leaves `box`, or the archive cannot be listed (then UnzipFile is not trusted to fail
// before writing).
int Classify(const fs::path& archive, const fs::path& dest, const fs::path& box) {
  int code = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (zip == nullptr) return 0;  // UnzipFile cannot open it either
  int worst = 0;
  zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count && worst < 2; ++i) {
    const char* name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) {
      worst = 2;
      break;
    }
    fs::path rel(name);
    fs::path target = (dest / rel).lexically_normal();
    if (rel.has_root_path() || !Inside(box, target)) {
      worst = 2;
    } else if (!Inside(dest, target)) {
      worst = 1;
    }
  }
  zip_discard(zip);
  return worst;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path box = avto::fuzz::Scratch() / "box";
  const fs::path archive = box / "in.zip";
  const fs::path dest = box / "a" / "b" / "c" / "d" / "out";
  std::error_code ec;
  fs::remove_all(box, ec);
  fs::create_directories(box);
  avto::fuzz::WriteFile(archive, avto::fuzz::Text(data, size));

  int kind = Classify(archive, dest, box);
  if (kind == 2) return 0;
  avto::Status st = avto::engine::file::UnzipFile(archive, dest);
  if (kind == 1 && st.ok()) {
    std::fprintf(stderr, "an entry outside the destination was unpacked\n");
    std::abort();
  }
  // Only the archive and the destination's parents may exist beside the destination.
  for (auto it = fs::recursive_directory_iterator(box); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    if (p == archive || Inside(dest, p)) continue;
    if (it->is_directory() && Inside(p, dest)) continue;
    std::fprintf(stderr, "written outside the destination: %s\n", p.c_str());
    std::abort();
  }
  return 0;
}
