// Small helpers shared across the system: amounts of money stored as integers, file sizes,
// calendar-date comparisons, random codes, local and private addresses, running programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace avto::sys {

// The 32-character alphabet of random codes and workspace codes.
inline constexpr std::string_view kAlphabet = "123456789ABCDEFGHIJKMNPRSTUVWXYZ";

// An integer text with `decimals` implied decimals as display text; `sep` (0 for none)
// separates groups of three digits. Money("1234567", 2, ' ') == "12 345.67".
std::string Money(std::string_view s, int decimals, char sep);

// A typed amount ("12,5", "-1.5") as the integer text of its smallest units and its value.
// An unreadable amount gives {"0", 0}.
std::pair<std::string, int64_t> MoneyShift(std::string_view s, int decimals);

// `s` padded with `fill` or cut to exactly n bytes.
std::string ToLength(std::string_view s, std::string_view fill, int n);

// "999 B", "2 KB", "1.50 MB".
std::string FileSize(int64_t n);

// Whether a's calendar date (in local time) is later than b's.
bool AfterNow(TimePoint a, TimePoint b);
// Whether a and b fall on the same calendar date (local time).
bool EqualDate(TimePoint a, TimePoint b);

// n characters of kAlphabet from the operating system's secure random source (numbers that
// need not be secret come from a sys::Random, rand.h).
std::string SecureRandStr(int n);

// Workspace code: the number in base 32 over kAlphabet, most significant digit first;
// 0 is "1". Returned upper-case; addresses use it lower-cased.
std::string WorkspaceCode(uint64_t n);
// Reads a workspace code (any case); characters outside the alphabet count as digit 0.
uint32_t DecodeWorkspace(std::string_view code);

// Host "localhost" or "127.0.0.1" and a loopback or link-local client address.
bool IsLocal(std::string_view host, std::string_view addr);
// A loopback client address: 127.0.0.0/8, ::1 or an IPv4-mapped 127.x address.
bool IsLoopback(std::string_view addr);
// "localhost", "127.0.0.1" or an address in a private network.
bool IsPrivateHost(std::string_view host);
// IsPrivateHost(host) and a loopback, link-local or private client address.
bool IsPrivate(std::string_view host, std::string_view addr);
// Whether `addr` equals `entry` or lies in it read as a CIDR range.
bool AddrMatches(std::string_view addr, std::string_view entry);

// Writes uploaded bytes to a file (created or truncated, 0666 under the umask).
Status UploadFile(std::string_view bytes, const std::filesystem::path& path);

// Streams of a started program; an absent one is not connected.
struct ProcessIO {
  std::optional<std::string> input;  // written to its standard input
  std::string* output = nullptr;     // its standard output is appended here
  std::string* error = nullptr;      // its standard error is appended here
  // "NAME=value" entries added to the program's environment (in place of the process's own
  // entries of those names); the only way secrets reach a program, never its arguments.
  std::vector<std::string> env = {};
};

// Runs a program (searched in PATH) and waits for it; streams that are not given are
// connected to the null device. Errors: "exec: \"<program>\": <reason>" when it cannot be
// started, "exit status <n>" for a non-zero exit, "signal: <name>" when a signal ended it.
Status Process(const std::string& program, const std::vector<std::string>& args,
               const ProcessIO& io = {});

// Raises the process's soft limit of open files to its hard limit; the limit in force after.
Result<uint64_t> RaiseOpenFiles();

// Opens an address or file with the desktop's default handler (xdg-open); does not wait.
void Open(const std::string& target);

}  // namespace avto::sys
