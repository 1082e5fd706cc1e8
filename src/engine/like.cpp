#include "engine/like.h"

#include <sqlite3.h>

#include <cstdint>
#include <vector>

namespace avto::engine {
namespace {

// Longest pattern accepted, as SQLite's own default limit.
constexpr size_t kMaxPattern = 50000;

// Decodes UTF-8 into code points; a broken sequence gives its bytes one by one, so every
// input matches itself.
std::vector<char32_t> Decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    if (b >= 0x80 && b < 0xC0) extra = 0;
    char32_t c = extra == 3 ? b & 0x07 : extra == 2 ? b & 0x0F : extra == 1 ? b & 0x1F : b;
    bool ok = i + extra < s.size() || extra == 0;
    for (int k = 1; ok && k <= extra; ++k) {
      const auto n = static_cast<unsigned char>(s[i + k]);
      if ((n & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (n & 0x3F);
    }
    if (!ok) {
      out.push_back(b);
      ++i;
      continue;
    }
    out.push_back(c);
    i += extra + 1;
  }
  return out;
}

// Lower case of Latin and Cyrillic capitals; every other character is itself.
char32_t Fold(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c >= 0x0410 && c <= 0x042F) return c + 0x20;  // А..Я
  if (c >= 0x0400 && c <= 0x040F) return c + 0x50;  // Ѐ..Џ, Ё among them
  return c;
}

void LikeFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return;  // NULL, as the built-in
  }
  const auto* p = sqlite3_value_text(argv[0]);
  const int plen = sqlite3_value_bytes(argv[0]);
  if (static_cast<size_t>(plen) > kMaxPattern) {
    sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  const auto* v = sqlite3_value_text(argv[1]);
  const int vlen = sqlite3_value_bytes(argv[1]);
  char32_t escape = 0;
  if (argc == 3) {
    const auto* e = sqlite3_value_text(argv[2]);
    const auto esc =
        Decode({reinterpret_cast<const char*>(e), size_t(sqlite3_value_bytes(argv[2]))});
    if (esc.size() != 1) {
      sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
      return;
    }
    escape = esc[0];
  }
  const bool match = LikeMatch({reinterpret_cast<const char*>(p), size_t(plen)},
                               {reinterpret_cast<const char*>(v), size_t(vlen)}, escape);
  sqlite3_result_int(ctx, match ? 1 : 0);
}

}  // namespace

bool LikeMatch(std::string_view pattern, std::string_view value, char32_t escape) {
  // Pattern items: a literal (folded), any one character, or any run.
  enum Kind : uint8_t { kChar, kOne, kRun };
  struct Item {
    Kind kind;
    char32_t c;
  };
  std::vector<Item> items;
  const auto pat = Decode(pattern);
  items.reserve(pat.size());
  for (size_t i = 0; i < pat.size(); ++i) {
    const char32_t c = pat[i];
    if (escape != 0 && c == escape) {
      if (i + 1 < pat.size()) ++i;  // a trailing escape stands for itself
      items.push_back({kChar, Fold(pat[i])});
    } else if (c == U'%') {
      if (items.empty() || items.back().kind != kRun) items.push_back({kRun, 0});
    } else if (c == U'_') {
      items.push_back({kOne, 0});
    } else {
      items.push_back({kChar, Fold(c)});
    }
  }
  const auto text = Decode(value);
  // Greedy walk that, on a mismatch, goes back to the last run and lets it take one more
  // character: linear for the usual patterns, at most pattern x text steps.
  size_t pi = 0, ti = 0, runAt = SIZE_MAX, runText = 0;
  while (ti < text.size()) {
    if (pi < items.size() && items[pi].kind == kRun) {
      runAt = pi++;
      runText = ti;
    } else if (pi < items.size() && (items[pi].kind == kOne || items[pi].c == Fold(text[ti]))) {
      ++pi;
      ++ti;
    } else if (runAt != SIZE_MAX) {
      pi = runAt + 1;
      ti = ++runText;
    } else {
      return false;
    }
  }
  while (pi < items.size() && items[pi].kind == kRun) ++pi;
  return pi == items.size();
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
