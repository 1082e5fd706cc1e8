// Placeholder until the logging lands.
#include "shell/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace avto::log {
Status Init(const InitOptions&) { return Ok(); }
void Close() {}
// Local time as day.month.two-digit year and hours:minutes:seconds, 17 characters, well within
// buf.
std::string Stamp(TimePoint t) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d.%m.%y %H:%M:%S", &tm);
  return buf;
}
// The stamp, text and newline are joined first and handed to one fwrite, rather than written in
// pieces.
void PrintLine(std::string_view text) {
  std::string line = Stamp(SysClock::now()) + " " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}
void Trace(std::string_view text, std::source_location) { PrintLine(text); }
// std::exit runs atexit handlers and flushes stdio streams, but runs no destructors of objects
// with automatic storage.
void Fatal(std::string_view text) {
  PrintLine(text);
  std::exit(1);
}
void Access(const RequestInfo&, std::string_view, std::string_view, int, std::string_view,
            const Fields&) {}
void Error(const RequestInfo&, std::string_view, std::string_view, int, std::string_view,
           const Fields&) {}
bool IsBot(std::string_view) { return false; }
std::string EscapeAgent(std::string_view a) { return std::string(a); }
bool Antibot(const RequestInfo&) { return true; }
void LogBots(TimePoint) {}
void ArchiveAction(TimePoint) {}
}  // namespace avto::log
