// The three text logs in log/: access.log, error.log and console.log, monthly archiving into
// archive/YYYYMM.zip, and the bot guard that keeps busy anonymous clients out of access.log.
//
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/source_location.h"

namespace avto::base::lang {
class Catalogue;
}

namespace avto::base::log {

// The few facts of an HTTP request that a web log line needs.
struct RequestInfo {
  std::string remoteAddr;  // client address without port
  std::string method;
  std::string url;  // path and query
  std::string referer;
  std::string userAgent;
  std::string host;  // the Host header
};

// Extra fields of a web log line, name -> value ("ws", "id").
using Fields = std::vector<std::pair<std::string, std::string>>;

struct InitOptions {
  std::filesystem::path appDir;  // log/ and archive/ are made under it
  bool redirectStdio = true;     // point stdout and stderr at console.log
  NowFn now = SystemNow;         // clock for time stamps, the bot guard and archiving
  // Packs the month's log files into one archive (the archive's path, the files); without it
  // the files are only emptied into their monthly copies.
  using Archive = std::function<Status(const std::filesystem::path&,
                                       const std::vector<std::filesystem::path>&)>;
  Archive archive;
};

struct OpenLogs;

// The logs of one application. Until Open (and after Close) console lines go to the process's
// standard error and web lines are dropped. Safe to use from any thread.
class Logs {
 public:
  Logs();
  ~Logs();
  Logs(const Logs&) = delete;
  Logs& operator=(const Logs&) = delete;

  // Creates log/ and archive/ (0755), opens the three files for appending (0644) and, when
  // asked, redirects standard output and standard error to console.log. Returns the first
  // error. Logs that were open are closed first.
  Status Open(const InitOptions& options);

  // Writes the pending bot summary and closes the files.
  void Close();

  // The catalogue that words keyed failures in console lines; without one they are written
  // as their keys. The catalogue must outlive the logs' use of it.
  void UseTexts(const lang::Catalogue* texts);

  // A failure in words (by the catalogue set with UseTexts).
  std::string Shown(const avto::Error& err) const;

  // One console line: the time stamp and the text.
  void PrintLine(std::string_view text);

  // One console line: the time stamp and the values written as text, separated by blanks;
  // failures are worded by the catalogue.
  template <class... Args>
  void Print(const Args&... args) {
    std::ostringstream os;
    bool first = true;
    ((os << (first ? "" : " "), Put(os, args), first = false), ...);
    PrintLine(os.str());
  }

  // "TRACE <file> [<line>] <text>" on the console.
  void Trace(std::string_view text, SourceLocation where = SourceLocation::current());

  // Prints the text and ends the process with exit code 1.
  [[noreturn]] void Fatal(std::string_view text);

  // Writes the lines of access.log still held in memory (they are written in batches, at
  // the latest a fraction of a second after they were logged, and on Close).
  void Flush();

  // A web log line in access.log: written when `extra` has a non-empty "ws" or the bot guard
  // lets the client through. `method` and `url` replace the request's own when not empty; a
  // non-zero status is written instead of the method.
  void Access(const RequestInfo& req, std::string_view method, std::string_view url, int status,
              std::string_view error, const Fields& extra = {});

  // A web log line in error.log (always written).
  void Error(const RequestInfo& req, std::string_view method, std::string_view url, int status,
             std::string_view error, const Fields& extra = {});

  // Bot guard: whether an access line without a workspace may be written for this request.
  bool Antibot(const RequestInfo& req);

  // Writes the summary of clients over the limit and starts a new counting period.
  void LogBots(TimePoint now);

  // Monthly archiving, run by the hourly timer and by the first web line of the first day.
  void ArchiveAction(TimePoint now);

 private:
  template <class T>
  void Put(std::ostringstream& os, const T& v) const {
    if constexpr (std::is_same_v<T, avto::Error>) {
      os << Shown(v);
    } else {
      os << v;
    }
  }

  // Console lines and web lines take it shared; Open and Close take it exclusively.
  mutable SharedMutex mu_;
  std::unique_ptr<OpenLogs> open_ GUARDED_BY(mu_);
  std::atomic<const lang::Catalogue*> texts_{nullptr};
};

// True when the agent names itself a robot ("bot", "crawl", "spider", "ltx71", any case).
bool IsBot(std::string_view agent);

// The user agent as logged: quotes removed; for "Mozilla/..." the text between the first
// "(" and the first ")" after it.
std::string EscapeAgent(std::string_view agent);

// Bot guard: whether an access line without a workspace may be written for this request.
bool Antibot(const RequestInfo& req);

// Writes the summary of clients over the limit and starts a new counting period.
void LogBots(TimePoint now);

// Monthly archiving, run by the hourly timer and by the first web line of the first day.
void ArchiveAction(TimePoint now);

// The time stamp of log lines: "dd.mm.yy HH:MM:SS" in local time.
std::string Stamp(TimePoint t);

}  // namespace avto::base::log
