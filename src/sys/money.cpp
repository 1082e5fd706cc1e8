// Amounts of money kept as integer counts of the smallest unit, and other display texts.
#include <charconv>
#include <cstdio>
#include <iterator>

#include "sys/sys.h"

namespace avto::sys {
namespace {

// Writes `digits` to `out`, putting `sep` after every digit that is followed by a positive
// multiple of three digits (groups of three counted from the right).
void GroupFromRight(std::string_view digits, char sep, std::string& out) {
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    out += digits[i];
    const size_t rest = n - i - 1;
    if (rest > 0 && rest % 3 == 0) out += sep;
  }
}

// Writes `digits` to `out`, putting `sep` after every third digit counted from the left
// when more digits follow (groups of three counted from the decimal point).
void GroupFromLeft(std::string_view digits, char sep, std::string& out) {
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    out += digits[i];
    if ((i + 1) % 3 == 0 && i + 1 < n) out += sep;
  }
}

// A signed decimal 64-bit integer: an optional sign, then digits only.
bool ParseInt64(std::string_view s, int64_t& value) {
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
    if (body.empty() || body[0] < '0' || body[0] > '9') return false;
  }
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  return ec == std::errc() && end == body.data() + body.size();
}

}  // namespace

std::string Money(std::string_view s, int decimals, char sep) {
  if (decimals < 0) decimals = 0;
  if (s.empty() || (decimals == 0 && sep == 0)) return std::string(s);

  const bool negative = s[0] == '-';
  std::string digits(negative ? s.substr(1) : s);
  const size_t dec = static_cast<size_t>(decimals);
  // At least one integer digit: "5" with 2 decimals is "0.05".
  if (dec >= digits.size()) digits.insert(0, dec + 1 - digits.size(), '0');

  std::string_view all = digits;
  std::string_view whole = all.substr(0, all.size() - dec);
  std::string_view fraction = all.substr(all.size() - dec);

  std::string out;
  out.reserve(all.size() * 4 / 3 + 3);
  if (negative) out += '-';
  if (sep != 0) {
    GroupFromRight(whole, sep, out);
  } else {
    out += whole;
  }
  if (dec > 0) {
    out += '.';
    if (sep != 0) {
      GroupFromLeft(fraction, sep, out);
    } else {
      out += fraction;
    }
  }
  return out;
}

std::pair<std::string, int64_t> MoneyShift(std::string_view s, int decimals) {
  size_t cut = s.find(',');
  if (cut == std::string_view::npos) cut = s.find('.');
  std::string_view whole = s.substr(0, cut);
  std::string_view fraction =
      cut == std::string_view::npos ? std::string_view() : s.substr(cut + 1);

  std::string joined(whole);
  joined += ToLength(fraction, "0", decimals);
  int64_t value = 0;
  if (!ParseInt64(joined, value)) return {"0", 0};
  return {joined, value};
}

std::string ToLength(std::string_view s, std::string_view fill, int n) {
  const size_t len = n < 0 ? 0 : static_cast<size_t>(n);
  if (s.size() >= len) return std::string(s.substr(0, len));
  std::string out(s);
  for (size_t i = s.size(); i < len; ++i) out += fill;
  return out;
}

std::string FileSize(int64_t n) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  constexpr size_t kLast = std::size(kUnits) - 1;
  double v = static_cast<double>(n);
  size_t unit = 0;
  while (v >= 1000 && unit < kLast) {
    v /= 1000;
    ++unit;
  }
  char buf[64];
  // printf rounds to the nearest representable text, ties to even.
  std::snprintf(buf, sizeof buf, unit < 2 ? "%.0f %s" : "%.2f %s", v, kUnits[unit]);
  return buf;
}

}  // namespace avto::sys
