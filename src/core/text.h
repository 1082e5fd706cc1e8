// Text helpers every layer uses: trimming, ASCII lower case, whole-text integers, UTF-8
// characters, and the one letter-case folding of the system (Latin and Cyrillic), which
// logins and LIKE share.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace avto::text {

// The text without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view Trim(std::string_view s);

// The text with the ASCII capitals lower-cased; every other byte as it is.
std::string Lower(std::string_view s);

// The whole text read as a decimal integer of type Int: an optional "-" and digits, nothing
// before or after (no "+", no blanks). Nothing for any other text or a value out of range.
template <class Int>
std::optional<Int> ParseInt(std::string_view s) {
  Int v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- UTF-8 ----

// The character of UTF-8 text at `p` (before `end`), moving `p` past it. A broken sequence
// gives its first byte alone, as the character of that number, so every input reads.
// (Inline, as the next few: LIKE calls them for every character of every row it reads.)
inline char32_t NextChar(const unsigned char*& p, const unsigned char* end) {
  const unsigned char b = *p;
  if (b < 0x80) {
    ++p;
    return b;
  }
  const int extra = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  if (extra == 0 || end - p <= extra) {
    ++p;
    return b;
  }
  char32_t c = extra == 3 ? b & 0x07 : extra == 2 ? b & 0x0F : b & 0x1F;
  for (int k = 1; k <= extra; ++k) {
    if ((p[k] & 0xC0) != 0x80) {
      ++p;
      return b;
    }
    c = (c << 6) | (p[k] & 0x3F);
  }
  p += extra + 1;
  return c;
}

// Appends the UTF-8 encoding of `c`.
void AppendChar(std::string& out, char32_t c);

// The characters of UTF-8 text: the bytes that are not continuation bytes.
size_t CharCount(std::string_view s);

// ---- letter case ----

// The lower case of a Latin (A-Z) or Cyrillic (А-Я, Ѐ-Џ, Ё among them) capital; every other
// character as it is.
inline char32_t FoldChar(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + 32 : c;
  if (c >= 0x0410 && c <= 0x042F) return c + 0x20;  // А..Я
  if (c >= 0x0400 && c <= 0x040F) return c + 0x50;  // Ѐ..Џ
  return c;
}

// The capital of a lower-case letter that FoldChar gives; every other character as it is.
inline char32_t UnfoldChar(char32_t c) {
  if (c < 0x80) return c >= U'a' && c <= U'z' ? c - 32 : c;
  if (c >= 0x0430 && c <= 0x044F) return c - 0x20;  // а..я
  if (c >= 0x0450 && c <= 0x045F) return c - 0x50;  // ѐ..џ
  return c;
}

// Whether `c` is one of the letters FoldChar and UnfoldChar pair (either case).
inline bool HasCase(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0x0400 && c <= 0x045F);
}

// The text with every capital FoldChar knows lower-cased; all other bytes (broken sequences
// included) as they are. Two texts that differ only in the case of those letters fold to
// the same text.
std::string FoldCase(std::string_view s);

}  // namespace avto::text
