#include "engine/like.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/text.h"

namespace avto::engine {
namespace {

using text::AppendChar;
using text::FoldChar;
using text::HasCase;
using text::NextChar;
using text::UnfoldChar;

// Longest pattern accepted, as SQLite's own default limit.
constexpr size_t kMaxPattern = 50000;

// A pattern made ready for matching: literals (folded), any one character, any run.
enum Kind : uint8_t { kChar, kOne, kRun };
struct Item {
  Kind kind;
  char32_t c;
};
// A compiled pattern. When it is one ASCII literal without letters (digits, signs)
// between an optional leading and trailing "%", matching needs no decoding: `plain` holds the
// literal's bytes and the pattern's shape says where they must be.
struct Compiled {
  std::vector<Item> items;
  enum Shape : uint8_t { kGeneral, kExact, kPrefix, kSuffix, kContains } shape = kGeneral;
  std::string plain;
};

Compiled Compile(std::string_view pattern, char32_t escape) {
  Compiled out = {};
  std::vector<Item>& items = out.items;
  items.reserve(pattern.size());
  const auto* p = reinterpret_cast<const unsigned char*>(pattern.data());
  const auto* end = p + pattern.size();
  while (p < end) {
    char32_t c = NextChar(p, end);
    if (escape != 0 && c == escape) {
      if (p < end) c = NextChar(p, end);  // a trailing escape stands for itself
      items.push_back({kChar, FoldChar(c)});
    } else if (c == U'%') {
      if (items.empty() || items.back().kind != kRun) items.push_back({kRun, 0});
    } else if (c == U'_') {
      items.push_back({kOne, 0});
    } else {
      items.push_back({kChar, FoldChar(c)});
    }
  }
  // The fast shapes: %LIT%, LIT%, %LIT and LIT with a caseless literal.
  const bool lead = !items.empty() && items.front().kind == kRun;
  const bool trail = items.size() > 1 && items.back().kind == kRun;
  const size_t from = lead ? 1 : 0, to = items.size() - (trail ? 1 : 0);
  bool caseless = from < to;
  std::string plain;
  for (size_t i = from; caseless && i < to; ++i) {
    if (items[i].kind != kChar || HasCase(items[i].c)) {
      caseless = false;
      break;
    }
    // ASCII only: a byte below 0x80 never occurs inside another character's UTF-8 sequence,
    // so its bytes can be searched for as they are (broken sequences included).
    if (items[i].c >= 0x80) {
      caseless = false;
      break;
    }
    plain += static_cast<char>(items[i].c);
  }
  if (caseless) {
    out.plain = std::move(plain);
    out.shape = lead && trail ? Compiled::kContains
                : lead        ? Compiled::kSuffix
                : trail       ? Compiled::kPrefix
                              : Compiled::kExact;
  }
  return out;
}

// Greedy walk that, on a mismatch, goes back to the last run and lets it take one more
// character: linear for the usual patterns, at most pattern x text steps.
bool Match(const Compiled& compiled, std::string_view value) {
  switch (compiled.shape) {
    case Compiled::kContains:
      return value.find(compiled.plain) != std::string_view::npos;
    case Compiled::kPrefix:
      return value.substr(0, compiled.plain.size()) == compiled.plain;
    case Compiled::kSuffix:
      return value.size() >= compiled.plain.size() &&
             value.substr(value.size() - compiled.plain.size()) == compiled.plain;
    case Compiled::kExact:
      return value == compiled.plain;
    case Compiled::kGeneral:
      break;
  }
  const std::vector<Item>& items = compiled.items;
  const auto* t = reinterpret_cast<const unsigned char*>(value.data());
  const auto* end = t + value.size();
  size_t pi = 0;
  size_t runAt = SIZE_MAX;
  const unsigned char* runText = nullptr;
  while (t < end) {
    if (pi < items.size() && items[pi].kind == kRun) {
      runAt = pi++;
      runText = t;
      continue;
    }
    const unsigned char* after = t;
    const char32_t c = NextChar(after, end);
    if (pi < items.size() && (items[pi].kind == kOne || items[pi].c == FoldChar(c))) {
      ++pi;
      t = after;
    } else if (runAt != SIZE_MAX) {
      pi = runAt + 1;
      NextChar(runText, end);
      t = runText;
    } else {
      return false;
    }
  }
  while (pi < items.size() && items[pi].kind == kRun) ++pi;
  return pi == items.size();
}

std::string_view TextOf(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return {p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v))};
}

void LikeFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return;  // NULL, as the built-in
  }
  // The pattern is usually the same for every row of a statement: compiled once and kept
  // with the statement's argument.
  auto* compiled = static_cast<Compiled*>(sqlite3_get_auxdata(ctx, 0));
  if (compiled == nullptr) {
    const std::string_view pattern = TextOf(argv[0]);
    if (pattern.size() > kMaxPattern) {
      sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
      return;
    }
    char32_t escape = 0;
    if (argc == 3) {
      const std::string_view e = TextOf(argv[2]);
      const auto* p = reinterpret_cast<const unsigned char*>(e.data());
      const auto* end = p + e.size();
      if (p < end) escape = NextChar(p, end);
      if (e.empty() || p != end) {
        sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
        return;
      }
    }
    compiled = new Compiled(Compile(pattern, escape));
    sqlite3_set_auxdata(ctx, 0, compiled, [](void* c) { delete static_cast<Compiled*>(c); });
    // SQLite may have dropped it at once (a pattern that changes per row): ask again.
    auto* kept = static_cast<Compiled*>(sqlite3_get_auxdata(ctx, 0));
    if (kept == nullptr) {
      const Compiled local = Compile(pattern, escape);
      sqlite3_result_int(ctx, Match(local, TextOf(argv[1])) ? 1 : 0);
      return;
    }
    compiled = kept;
  }
  sqlite3_result_int(ctx, Match(*compiled, TextOf(argv[1])) ? 1 : 0);
}

}  // namespace

std::vector<std::string> CaseVariants(std::string_view text, size_t limit) {
  std::vector<std::string> out{std::string()};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const auto* start = p;
    const char32_t c = NextChar(p, end);
    const char32_t lower = FoldChar(c), upper = UnfoldChar(lower);
    // A byte of a broken sequence stays as it is.
    if (p - start == 1 && *start >= 0x80) {
      for (std::string& v : out) v += static_cast<char>(*start);
      continue;
    }
    if (lower == upper) {
      for (std::string& v : out) AppendChar(v, c);
      continue;
    }
    if (out.size() * 2 > limit) return {};
    const size_t n = out.size();
    for (size_t i = 0; i < n; ++i) {
      out.push_back(out[i]);
      AppendChar(out[i], upper);
      AppendChar(out.back(), lower);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool LikeMatch(std::string_view pattern, std::string_view value, char32_t escape) {
  return Match(Compile(pattern, escape), value);
}

int RegisterLike(sqlite3* db) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  int rc = sqlite3_create_function_v2(db, "like", 2, flags, nullptr, &LikeFunction, nullptr,
                                      nullptr, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, "like", 3, flags, nullptr, &LikeFunction, nullptr, nullptr,
                                    nullptr);
  }
  return rc;
}

}  // namespace avto::engine
