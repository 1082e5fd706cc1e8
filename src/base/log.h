// The three text logs in log/: access.log, error.log and console.log, monthly archiving into
// archive/YYYYMM.zip, and the bot guard that keeps busy anonymous clients out of access.log.
//
// One process-wide set of logs is installed by Init; the free functions below write to it.
// Before Init (and after Close) console lines go to the process's standard error.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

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

// Creates log/ and archive/ (0755), opens the three files for appending (0644) and, when
// asked, redirects standard output and standard error to console.log. Returns the first error.
Status Init(const InitOptions& options);

// Writes the pending bot summary and closes the files.
void Close();

// One console line: the time stamp and the text.
void PrintLine(std::string_view text);

// One console line: the time stamp and the values written as text, separated by blanks.
template <class... Args>
void Print(const Args&... args) {
  std::ostringstream os;
  bool first = true;
  ((os << (first ? "" : " ") << args, first = false), ...);
  PrintLine(os.str());
}

// "TRACE <file> [<line>] <text>" on the console.
void Trace(std::string_view text, std::source_location where = std::source_location::current());

// Prints the text and ends the process with exit code 1.
[[noreturn]] void Fatal(std::string_view text);

// A web log line in access.log: written when `extra` has a non-empty "ws" or the bot guard
// lets the client through. `method` and `url` replace the request's own when not empty; a
// non-zero status is written instead of the method.
void Access(const RequestInfo& req, std::string_view method, std::string_view url, int status,
            std::string_view error, const Fields& extra = {});

// A web log line in error.log (always written).
void Error(const RequestInfo& req, std::string_view method, std::string_view url, int status,
           std::string_view error, const Fields& extra = {});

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
