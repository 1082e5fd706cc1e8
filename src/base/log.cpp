#include "base/log.h"

#include "base/lang.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

namespace avto::base::log {
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr const char* kFileNames[3] = {"access.log", "error.log", "console.log"};
enum FileIndex { kAccess = 0, kError = 1, kConsole = 2 };

// The bot guard lets this many page loads per client and period into access.log.
constexpr int kBotLimit = 10;
constexpr auto kBotPeriod = 1h;
// Referrers longer than this many bytes are cut to this many characters.
constexpr size_t kRefMax = 64;

// access.log is written in batches by a thread of its own: a request only appends its line
// to memory. A batch goes out this often, or at once when it grows past kBatchBytes.
constexpr auto kBatchPeriod = 200ms;
constexpr size_t kBatchBytes = 64 * 1024;

// One log file: every line is one write() under mu.
struct Logger {
  Mutex mu;
  int fd = -1;  // set by Open; mu is held for writes, truncation and closing
};

// Bot-guard counter of one client address.
struct BotIP {
  TimePoint first;
  TimePoint last;
  int counter = 0;
  std::string agent;
};

}  // namespace

// The open files of a Logs, made by Open and dropped by Close.
// Members without a lock of their own are set by Open before the state is installed and
// read only after (under Logs::mu_).
struct OpenLogs {
  fs::path logDir;
  fs::path archiveDir;
  NowFn now;
  InitOptions::Archive archive;  // set once by Init
  Logger files[3];
  int savedStdout = -1;  // the original descriptors while stdio is redirected
  int savedStderr = -1;

  Mutex botMu;
  std::map<std::string, BotIP> bots GUARDED_BY(botMu);
  TimePoint lastReport GUARDED_BY(botMu);

  Mutex archiveMu;
  bool saved GUARDED_BY(archiveMu) = false;  // this month's archive is made

  // Lines of access.log not written yet. flushMu keeps batches in order: it is held from
  // taking a batch until it is written.
  Mutex pendingMu;
  std::condition_variable_any pendingCv;
  std::string pending GUARDED_BY(pendingMu);
  bool stopping GUARDED_BY(pendingMu) = false;
  Mutex flushMu ACQUIRED_BEFORE(pendingMu);
  std::thread flusher;
};

namespace {

// Makes a folder (0755) when it is not there yet.
Status MakeDir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return avto::Error("mkdir " + path.string() + ": " + std::strerror(errno));
  }
  return Ok();
}

// One write of the whole buffer (repeated only for the rare short write).
int WriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int WriteFile(OpenLogs& logs, int index, std::string_view data) {
  Logger& f = logs.files[index];
  MutexLock lock(f.mu);
  return WriteFd(f.fd, data);
}

// Writes the access lines waiting in memory.
void FlushAccess(OpenLogs& logs);

// Queues lines for access.log; a large batch wakes the writer.
void AppendAccess(OpenLogs& logs, std::string_view lines) {
  bool full = false;
  {
    MutexLock lock(logs.pendingMu);
    logs.pending += lines;
    full = logs.pending.size() >= kBatchBytes;
  }
  if (full) logs.pendingCv.notify_one();
}

// The writer of access.log's batches, until the logs close.
void FlushLoop(OpenLogs* logs) {
  logs->pendingMu.lock();
  while (!logs->stopping) {
    logs->pendingCv.wait_for(logs->pendingMu, kBatchPeriod, [logs]() REQUIRES(logs->pendingMu) {
      return logs->stopping || logs->pending.size() >= kBatchBytes;
    });
    logs->pendingMu.unlock();
    FlushAccess(*logs);
    logs->pendingMu.lock();
  }
  logs->pendingMu.unlock();
}

// A console line: to console.log when the logs are open, else to standard error.
void ConsoleLine(OpenLogs* logs, std::string_view text) {
  TimePoint now = logs ? logs->now() : SystemNow();
  std::string line = Stamp(now);
  line += ' ';
  line += text;
  line += '\n';
  if (logs) {
    WriteFile(*logs, kConsole, line);
  } else {
    WriteFd(STDERR_FILENO, line);
  }
}

void FlushAccess(OpenLogs& logs) {
  MutexLock order(logs.flushMu);
  std::string batch;
  {
    MutexLock lock(logs.pendingMu);
    batch.swap(logs.pending);
  }
  if (batch.empty()) return;
  if (int err = WriteFile(logs, kAccess, batch)) {
    ConsoleLine(&logs, std::string(kFileNames[kAccess]) + ": " + std::strerror(err));
  }
}

std::string TraceText(std::string_view text, const SourceLocation& where) {
  const char* file = where.file_name();
  bool known = file && *file;
  return "TRACE " + std::string(known ? file : "???") + " [" +
         std::to_string(known ? where.line() : 0) + "] " + std::string(text);
}

void TraceTo(OpenLogs* logs, std::string_view text,
             SourceLocation where = SourceLocation::current()) {
  ConsoleLine(logs, TraceText(text, where));
}

std::tm LocalTime(TimePoint t) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// Double quotes, "|" and control characters become "_", so that a value can neither end
// its quoted member nor add a field or a line.
std::string Clean(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || c == '"' || c == '|') c = '_';
  }
  return out;
}

// The first `n` UTF-8 characters of s (a stray byte counts as one character).
std::string_view FirstChars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    bool lead = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (lead && chars++ == n) return s.substr(0, i);
  }
  return s;
}

const std::string* FindField(const Fields& extra, std::string_view name) {
  for (const auto& [k, v] : extra) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string Referrer(const RequestInfo& req, const Fields& extra) {
  std::string_view ref = req.referer;
  std::string prefix = "https://" + req.host;
  if (ref.starts_with(prefix)) ref.remove_prefix(prefix.size());
  if (FindField(extra, "ws")) {
    size_t slash = ref.rfind('/');
    if (slash != std::string_view::npos && slash > 0) ref.remove_prefix(slash);
  }
  if (ref.size() <= kRefMax) return std::string(ref);
  std::string_view head = FirstChars(ref, kRefMax);
  if (head.size() == ref.size()) return std::string(ref);
  return std::string(head) + "...";
}

std::string JsonString(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string WebLine(TimePoint now, const RequestInfo& req, std::string_view method,
                    std::string_view url, int status, std::string_view error, const Fields& extra) {
  std::string line = Stamp(now);
  line += '|';
  line += req.remoteAddr;
  line += '|';
  if (status != 0) {
    line += std::to_string(status);
  } else {
    line += Clean(method.empty() ? std::string_view(req.method) : method);
  }
  line += '|';
  line += Clean(url.empty() ? std::string_view(req.url) : url);
  line += "|{";
  std::string ref = Referrer(req, extra);
  if (!ref.empty()) line += "\"ref\":\"" + Clean(ref) + "\",";
  if (!error.empty()) line += "\"error\":\"" + Clean(error) + "\",";
  line += "\"agent\":\"" + Clean(EscapeAgent(req.userAgent)) + "\"";
  for (const auto& [name, value] : extra) {
    line += ',';
    line += JsonString(name);
    line += ':';
    line += JsonString(Clean(value));
  }
  line += "}\n";
  return line;
}

void LogBotsLocked(OpenLogs& logs, TimePoint now) REQUIRES(logs.botMu) {
  std::string out;
  for (const auto& [addr, b] : logs.bots) {
    if (b.counter <= kBotLimit) continue;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(b.last - b.first).count();
    out += Stamp(now) + "|" + addr + "|BOT|" + std::to_string(b.counter) + "|{\"agent\":\"" +
           Clean(b.agent) + "\",\"interval\":\"" + std::to_string(seconds / b.counter) + "\"}\n";
  }
  if (!out.empty()) {
    AppendAccess(logs, out);
  }
  logs.lastReport = now;
  logs.bots.clear();
}

bool AntibotIn(OpenLogs& logs, const RequestInfo& req) {
  if (IsBot(req.userAgent)) return true;
  TimePoint now = logs.now();
  MutexLock lock(logs.botMu);
  if (now - logs.lastReport > kBotPeriod) LogBotsLocked(logs, now);
  auto [it, added] = logs.bots.try_emplace(req.remoteAddr);
  BotIP& b = it->second;
  if (added) {
    b.first = now;
    b.agent = EscapeAgent(req.userAgent);
  }
  b.counter++;
  b.last = now;
  return b.counter <= kBotLimit;
}

// Reads the whole file behind a path.
Result<std::string> ReadAll(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return avto::Error("open " + path.string() + ": " + std::strerror(errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return avto::Error("read " + path.string() + ": " + std::strerror(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Copies one log to "<name>x" and empties it, holding its lock so that no line written in
// between is lost. Returns the first failure.
Status SaveAndTruncate(OpenLogs& logs, int index) {
  Logger& f = logs.files[index];
  fs::path path = logs.logDir / kFileNames[index];
  fs::path copy = logs.logDir / (std::string(kFileNames[index]) + "x");
  MutexLock lock(f.mu);
  AVTO_ASSIGN_OR_RETURN(std::string data, ReadAll(path));
  int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return avto::Error("open " + copy.string() + ": " + std::strerror(errno));
  int err = WriteFd(fd, data);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err) return avto::Error("write " + copy.string() + ": " + std::strerror(err));
  if (::ftruncate(f.fd, 0) != 0)
    return avto::Error("truncate " + path.string() + ": " + std::strerror(errno));
  return Ok();
}

void ArchiveIn(OpenLogs& logs, TimePoint now) {
  std::tm tm = LocalTime(now);
  MutexLock lock(logs.archiveMu);
  if (tm.tm_mday != 1) {
    logs.saved = false;
    return;
  }
  if (logs.saved) return;
  std::tm prev = LocalTime(now - 24h);
  char name[32];
  std::snprintf(name, sizeof name, "%04d%02d.zip", prev.tm_year + 1900, prev.tm_mon + 1);
  fs::path archive = logs.archiveDir / name;
  std::error_code ec;
  if (!fs::exists(archive, ec) && !ec) {
    // The lines of the month that are still in memory belong to its archive.
    FlushAccess(logs);
    std::vector<fs::path> files;
    for (const char* f : kFileNames) files.push_back(logs.logDir / f);
    if (logs.archive) {
      if (Status st = logs.archive(archive, files); !st) TraceTo(&logs, st.error().Text());
    }
    for (int i = 0; i < 3; ++i) {
      // The trace is written after the file's lock is released (console.log is one of them).
      if (Status st = SaveAndTruncate(logs, i); !st) TraceTo(&logs, st.error().Text());
    }
  } else if (ec) {
    TraceTo(&logs, "stat " + archive.string() + ": " + ec.message());
  }
  logs.saved = true;
}

void WriteWeb(OpenLogs& logs, int index, const RequestInfo& req, std::string_view method,
              std::string_view url, int status, std::string_view error, const Fields& extra) {
  TimePoint now = logs.now();
  if (LocalTime(now).tm_mday == 1) ArchiveIn(logs, now);
  std::string line = WebLine(now, req, method, url, status, error, extra);
  if (index == kAccess) return AppendAccess(logs, line);
  if (int err = WriteFile(logs, index, line)) {
    TraceTo(&logs, std::string(kFileNames[index]) + ": " + std::strerror(err));
  }
}

// Puts the original standard output and error back.
void RestoreStdio(OpenLogs& logs) {
  if (logs.savedStdout < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(logs.savedStdout, STDOUT_FILENO);
  ::dup2(logs.savedStderr, STDERR_FILENO);
  ::close(logs.savedStdout);
  ::close(logs.savedStderr);
  logs.savedStdout = logs.savedStderr = -1;
}

void CloseLogs(OpenLogs& logs) {
  {
    MutexLock lock(logs.botMu);
    LogBotsLocked(logs, logs.now());
  }
  if (logs.flusher.joinable()) {
    {
      MutexLock lock(logs.pendingMu);
      logs.stopping = true;
    }
    logs.pendingCv.notify_one();
    logs.flusher.join();
  }
  // Nothing queued is lost on a clean stop.
  FlushAccess(logs);
  RestoreStdio(logs);
  for (Logger& f : logs.files) {
    MutexLock lock(f.mu);
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
  }
}

}  // namespace

Logs::Logs() = default;

Logs::~Logs() {
  Close();
}

Status Logs::Open(const InitOptions& options) {
  WriterLock lock(mu_);
  if (open_) {
    CloseLogs(*open_);
    open_.reset();
  }
  auto logs = std::make_unique<OpenLogs>();
  logs->logDir = options.appDir / "log";
  logs->archiveDir = options.appDir / "archive";
  logs->now = options.now ? options.now : NowFn(SystemNow);
  logs->archive = options.archive;
  AVTO_TRY(MakeDir(logs->logDir));
  AVTO_TRY(MakeDir(logs->archiveDir));
  for (int i = 0; i < 3; ++i) {
    fs::path path = logs->logDir / kFileNames[i];
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      avto::Error e("open " + path.string() + ": " + std::strerror(errno));
      CloseLogs(*logs);
      return e;
    }
    logs->files[i].fd = fd;
  }
  if (options.redirectStdio) {
    std::fflush(stdout);
    std::fflush(stderr);
    logs->savedStdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    logs->savedStderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    int console = logs->files[kConsole].fd;
    if (logs->savedStdout < 0 || logs->savedStderr < 0 || ::dup2(console, STDOUT_FILENO) < 0 ||
        ::dup2(console, STDERR_FILENO) < 0) {
      avto::Error e(std::string("redirect standard output: ") + std::strerror(errno));
      if (logs->savedStdout >= 0 && logs->savedStderr >= 0) {
        RestoreStdio(*logs);
      } else {
        if (logs->savedStdout >= 0) ::close(logs->savedStdout);
        if (logs->savedStderr >= 0) ::close(logs->savedStderr);
        logs->savedStdout = logs->savedStderr = -1;
      }
      CloseLogs(*logs);
      return e;
    }
  }
  {
    MutexLock lock(logs->botMu);
    logs->lastReport = logs->now();
  }
  logs->flusher = std::thread(FlushLoop, logs.get());
  open_ = std::move(logs);
  return Ok();
}

void Logs::Flush() {
  ReaderLock lock(mu_);
  if (open_) FlushAccess(*open_);
}

void Logs::Close() {
  WriterLock lock(mu_);
  if (!open_) return;
  CloseLogs(*open_);
  open_.reset();
}

void Logs::UseTexts(const lang::Catalogue* texts) {
  texts_.store(texts);
}

std::string Logs::Shown(const avto::Error& err) const {
  const lang::Catalogue* texts = texts_.load();
  return texts ? texts->Render(err) : err.Text();
}

std::string Stamp(TimePoint t) {
  std::tm tm = LocalTime(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d.%m.%y %H:%M:%S", &tm);
  return buf;
}

void Logs::PrintLine(std::string_view text) {
  ReaderLock lock(mu_);
  ConsoleLine(open_.get(), text);
}

void Logs::Trace(std::string_view text, SourceLocation where) {
  PrintLine(TraceText(text, where));
}

void Logs::Fatal(std::string_view text) {
  PrintLine(text);
  // Like the end of a run that failed to start: nothing else runs (no static destructors
  // racing with threads still at work); what the C streams hold is flushed.
  std::fflush(nullptr);
  ::_exit(1);
}

void Logs::Access(const RequestInfo& req, std::string_view method, std::string_view url, int status,
                  std::string_view error, const Fields& extra) {
  ReaderLock lock(mu_);
  if (!open_) return;
  const std::string* ws = FindField(extra, "ws");
  bool withWorkspace = ws && !ws->empty();
  if (!withWorkspace && !AntibotIn(*open_, req)) return;
  WriteWeb(*open_, kAccess, req, method, url, status, error, extra);
}

void Logs::Error(const RequestInfo& req, std::string_view method, std::string_view url, int status,
                 std::string_view error, const Fields& extra) {
  ReaderLock lock(mu_);
  if (!open_) return;
  WriteWeb(*open_, kError, req, method, url, status, error, extra);
}

bool IsBot(std::string_view agent) {
  std::string lower(agent);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : {"bot", "crawl", "spider", "ltx71"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string EscapeAgent(std::string_view agent) {
  std::string out;
  out.reserve(agent.size());
  for (char c : agent) {
    if (c != '"') out += c;
  }
  if (!out.starts_with("Mozilla/")) return out;
  size_t open = out.find('(');
  if (open == std::string::npos) return out;
  size_t close = out.find(')', open + 1);
  if (close == std::string::npos) return out;
  return out.substr(open + 1, close - open - 1);
}

bool Logs::Antibot(const RequestInfo& req) {
  ReaderLock lock(mu_);
  if (!open_) return true;
  return AntibotIn(*open_, req);
}

void Logs::LogBots(TimePoint now) {
  ReaderLock lock(mu_);
  if (!open_) return;
  MutexLock botLock(open_->botMu);
  LogBotsLocked(*open_, now);
}

void Logs::ArchiveAction(TimePoint now) {
  ReaderLock lock(mu_);
  if (!open_) return;
  ArchiveIn(*open_, now);
}

}  // namespace avto::base::log
