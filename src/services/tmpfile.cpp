/*
 * Keeps a register of a folder's temporary files, keyed by id, whose names
 * "<stamp>-<ws>-<id>-<original>" carry everything an entry holds: FileName builds such a name and
 * ParseTemp reads it back, so Init rebuilds the map from a directory listing and marks those ids
 * as leftovers. New only registers; the caller writes the file. Fit and FitInstead hold a
 * workspace's bytes to a bound, the timer's clean-up drops expired files, and every removal goes
 * through RemoveLocked under the writer lock.
 */
#include "services/tmpfile.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/lang.h"
#include "base/log.h"
#include "base/timer.h"
#include "sys/rand.h"

namespace avto::services::tmpfile {
namespace {

namespace fs = std::filesystem;

// A decimal number of exactly `len` digits at the start of s.
std::optional<int> Digits(std::string_view s, size_t pos, size_t len) {
  // The caller must keep pos + len within s; ParseStamp checks the length first. For "0914" at 2
  // with length 2 the result is 14.
  int v = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool IsLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// A whole decimal integer (an optional sign and digits only).
template <class T>
std::optional<T> ParseInt(std::string_view s) {
  // std::from_chars rejects a leading '+', so it is dropped here; a '-' is still read for signed
  // types. A lone "+" ends empty and fails, as do out-of-range values and trailing characters.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string FormatStamp(TimePoint t) {
  std::time_t secs = SysClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Minutes only: the seconds of `t` are dropped, so the expiry read back from a name may lie up
  // to 59 seconds before the registered one.
  return fmt::format("{:02}{:02}{:02}{:02}{:02}", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

std::optional<TimePoint> ParseStamp(std::string_view stamp) {
  if (stamp.size() != 10) return std::nullopt;
  auto yy = Digits(stamp, 0, 2), mon = Digits(stamp, 2, 2), day = Digits(stamp, 4, 2),
       hour = Digits(stamp, 6, 2), min = Digits(stamp, 8, 2);
  if (!yy || !mon || !day || !hour || !min) return std::nullopt;
  int year = *yy >= 69 ? 1900 + *yy : 2000 + *yy;
  // The month is checked before DaysIn is called, so kDays is never indexed outside 0 to 11.
  if (*mon < 1 || *mon > 12 || *day < 1 || *day > DaysIn(*mon, year) || *hour > 23 || *min > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = *mon - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *min;
  tm.tm_isdst = -1;
  std::time_t secs = std::mktime(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return SysClock::from_time_t(secs);
}

std::string CleanName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Replacing path separators keeps the original name within one path component; "-" stays,
    // which is why ParseTemp keeps further dashes in the last part.
    if (c == '/' || c == ':' || c == '?' || c == '\\') c = '_';
  }
  return out;
}

std::string FileName(const TmpFile& f) {
  return fmt::format("{}-{}-{}-{}", FormatStamp(f.till), f.ws, f.id, f.original);
}

std::optional<TmpFile> ParseTemp(std::string_view name) {
  // Split at "-" into at most four parts; the fourth keeps any further "-".
  std::string_view parts[4];
  std::string_view rest = name;
  for (int i = 0; i < 3; ++i) {
    size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    parts[i] = rest.substr(0, dash);
    rest.remove_prefix(dash + 1);
  }
  // For "<stamp>-3-77-my-file.zip" the parts are the stamp, "3", "77" and "my-file.zip".
  parts[3] = rest;
  auto till = ParseStamp(parts[0]);
  auto ws = ParseInt<int32_t>(parts[1]);
  auto id = ParseInt<int64_t>(parts[2]);
  if (!till || !ws || !id) return std::nullopt;
  return TmpFile{std::string(name), std::string(parts[3]), *till, *ws, *id};
}

// ---- Files ----

Files::Files(std::filesystem::path dir, NowFn now)
    : dir_(std::move(dir)),
      now_(std::move(now)),
      hook_(std::make_shared<base::timer::DetachableAction>(
          // The register's own clock decides what is old, so that tests can move it.
          [this] { TimerAction(now_()); })) {}

Files::~Files() {
  timer_.reset();
  hook_->Detach();
}

Result<std::unique_ptr<Files>> Files::Init(std::filesystem::path dir, NowFn now,
                                           std::chrono::milliseconds period,
                                           std::shared_ptr<base::log::Logs> logs, int64_t space,
                                           std::shared_ptr<sys::Random> random) {
  std::unique_ptr<Files> files(new Files(std::move(dir), std::move(now)));
  files->logs_ = logs ? std::move(logs) : std::make_shared<base::log::Logs>();
  files->random_ = random ? std::move(random) : std::make_shared<sys::Random>();
  files->space_ = space;
  files->timer_ = std::make_unique<base::timer::Timer>(period);
  files->timer_->AddTask(files->hook_);

  std::vector<TmpFile> found;
  std::error_code ec;
  fs::directory_iterator it(files->dir_, ec);
  // The error_code forms keep the scan from throwing; a failed step ends the loop and becomes the
  // error returned below.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_directory(typeEc)) continue;
    if (auto f = ParseTemp(it->path().filename().string())) found.push_back(std::move(*f));
  }
  if (ec) return Error(fmt::format("open {}: {}", files->dir_.string(), ec.message()));
  {
    // The timer already runs, so a clean-up may reach the map now; hence the lock.
    WriterLock lock(files->mu_);
    for (TmpFile& f : found) {
      files->leftovers_.insert(f.id);
      files->files_[f.id] = std::move(f);
    }
  }
  files->TimerAction(files->now_());
  return files;
}

TmpFile Files::New(int32_t ws, std::string_view name) {
  WriterLock lock(mu_);
  TmpFile f;
  do {
    // Ids here run from 0 to kMaxID - 1 and are drawn again while taken; only the entry is made,
    // the file itself is not created.
    f.id = static_cast<int64_t>(random_->Next() % static_cast<uint64_t>(kMaxID));
  } while (files_.count(f.id) != 0);
  f.ws = ws;
  f.till = now_() + kLifetime;
  f.original = CleanName(name);
  f.filename = FileName(f);
  files_[f.id] = f;
  return f;
}

std::optional<TmpFile> Files::Find(int64_t id) const {
  ReaderLock lock(mu_);
  auto it = files_.find(id);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

void Files::DeleteByID(int64_t id) {
  if (auto f = Find(id)) Delete(*f);
}

void Files::Delete(const TmpFile& f) {
  WriterLock lock(mu_);
  RemoveLocked(f);
}

void Files::RemoveLocked(const TmpFile& f) {
  fs::path path = Name(f);
  // The entry is dropped below even when the removal fails, so the register never keeps a file it
  // tried to remove.
  if (::remove(path.c_str()) != 0) {
    logs_->PrintLine(fmt::format("remove {}: {}", path.string(), std::strerror(errno)));
  }
  files_.erase(f.id);
  leftovers_.erase(f.id);
}

Status Files::Fit(const TmpFile& f) {
  WriterLock lock(mu_);
  return FitLocked(f, false);
}

Status Files::FitInstead(const TmpFile& f) {
  WriterLock lock(mu_);
  return FitLocked(f, true);
}

Status Files::FitLocked(const TmpFile& f, bool instead) {
  if (files_.count(f.id) == 0) return Ok();
  std::vector<TmpFile> replaced, leftovers;
  int64_t held = 0;
  for (const auto& [id, g] : files_) {
    if (g.ws != f.ws) continue;
    // Only other files under f's name are set aside; f itself is always counted.
    if (instead && id != f.id && g.original == f.original) {
      replaced.push_back(g);
      continue;
    }
    // A file that cannot be measured (gone already) holds nothing.
    std::error_code ec;
    auto size = fs::file_size(Name(g), ec);
    if (!ec) held += static_cast<int64_t>(size);
    if (leftovers_.count(id) != 0) leftovers.push_back(g);
  }
  if (space_ > 0 && held > space_) {
    // Earliest expiry first. With a bound of 100 MiB, 120 MiB held and leftovers of 15 and 10 MiB,
    // both go and 95 MiB remains, so f is kept; with only the 15 MiB one, 105 MiB remains and f is
    // removed.
    std::sort(leftovers.begin(), leftovers.end(),
              [](const TmpFile& a, const TmpFile& b) { return a.till < b.till; });
    for (const TmpFile& g : leftovers) {
      if (held <= space_) break;
      std::error_code ec;
      auto size = fs::file_size(Name(g), ec);
      RemoveLocked(g);
      if (!ec) held -= static_cast<int64_t>(size);
    }
  }
  if (space_ > 0 && held > space_) {
    RemoveLocked(f);
    // Integer division gives whole MiB: a bound of 150,000,000 bytes is reported as 143.
    return base::lang::Err("etmpspace", space_ / (1024 * 1024));
  }
  // Replaced files go only after f has been accepted; leftovers removed above stay removed even
  // when f is rejected.
  for (const TmpFile& g : replaced) RemoveLocked(g);
  return Ok();
}

std::filesystem::path Files::Name(const TmpFile& f) const {
  return dir_ / f.filename;
}

Result<int64_t> Files::Size(const TmpFile& f) const {
  std::error_code ec;
  auto size = fs::file_size(Name(f), ec);
  if (ec) return Error(fmt::format("stat {}: {}", Name(f).string(), ec.message()));
  return static_cast<int64_t>(size);
}

Result<std::filesystem::path> Files::PathFor(int32_t ws, int64_t id) const {
  auto f = Find(id);
  if (!f || f->ws != ws) return Error(fmt::format("unknown temp file {}", id));
  return Name(*f);
}

void Files::TimerAction(TimePoint now) {
  WriterLock lock(mu_);
  std::vector<TmpFile> expired;
  for (const auto& [id, f] : files_) {
    // The comparison is strict, so a file whose expiry equals `now` stays until the next round;
    // removal is a second pass because RemoveLocked erases from files_.
    if (f.till < now) expired.push_back(f);
  }
  for (const TmpFile& f : expired) RemoveLocked(f);
}

size_t Files::Count() const {
  ReaderLock lock(mu_);
  return files_.size();
}

}  // namespace avto::services::tmpfile
