// The record file cloud.txt: its lines, how it is read and written, and the stamps of
// file versions it holds.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/text.h"
#include "services/cloud.h"
#include "services/cloud_files.h"
#include "sys/whole_file.h"

namespace avto::services::cloud {
namespace fs = std::filesystem;

std::string LocalText(TimePoint t, const char* layout) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  // localtime_r converts in the process's time zone, so stamps and texts follow the machine's
  // zone.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

std::optional<TimePoint> ParseStamp(std::string_view stamp) {
  if (stamp.size() != 12 ||
      !std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Each field is two digits; the year digits 24 give tm_year 124 (years since 1900), so only
  // years of the 2000s can be read, and month digits 03 give tm_mon 2.
  auto two = [&](size_t at) { return (stamp[at] - '0') * 10 + (stamp[at + 1] - '0'); };
  std::tm tm{};
  tm.tm_year = 100 + two(0);
  tm.tm_mon = two(2) - 1;
  tm.tm_mday = two(4);
  tm.tm_hour = two(6);
  tm.tm_min = two(8);
  tm.tm_sec = two(10);
  // -1 lets mktime work out daylight saving itself, so a stamp written by FileStamp maps back to
  // the same local time.
  tm.tm_isdst = -1;
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  std::time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  return SysClock::from_time_t(t);
}

Result<TimePoint> ModTime(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error(fmt::format("stat {}: {}", path.string(), std::strerror(errno)));
  }
  // Seconds and nanoseconds are added before the cast to TimePoint's duration, so sub-second
  // precision is kept as far as that duration allows.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool NeverCopied(const fs::path& rel) {
  const std::string name = rel.filename().string();
  if (name == kRecordFile) return true;
  if (rel.has_parent_path()) return false;
  return name == "app.db-wal" || name == "app.db-shm" || name == "app.db-journal";
}

std::map<std::string, std::string> ParseRecords(std::string_view text) {
  std::map<std::string, std::string> out;
  // A line's first comma splits stamp from path, so a path may itself hold commas; a last line
  // without a newline is still read.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    out[std::string(avto::text::Trim(line.substr(comma + 1)))] =
        std::string(avto::text::Trim(line.substr(0, comma)));
  }
  return out;
}

Result<std::map<std::string, std::string>> LoadRecords(const fs::path& dir) {
  const fs::path path = dir / kRecordFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A missing file means no records yet.
    if (errno == ENOENT) return std::map<std::string, std::string>();
    return Error(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error(fmt::format("read {}: input/output error", path.string()));
  return ParseRecords(text.str());
}

Status SaveRecords(const fs::path& dir, const std::map<std::string, std::string>& records) {
  std::string text;
  // Lines go out in path order, stamp first, which is the layout ParseRecords reads back.
  for (const auto& [file, hot] : records) text += fmt::format("{},{}\n", hot, file);
  return sys::WriteFileAtomic(dir / kRecordFile, text, 0644);
}

std::string FileStamp(TimePoint t) {
  // Fixed-width two-digit fields make these stamps compare as text in time order, which Upload
  // relies on; the first six characters are the day.
  return LocalText(t, "%y%m%d%H%M%S");
}

}  // namespace avto::services::cloud
