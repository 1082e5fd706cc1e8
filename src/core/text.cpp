/*
 * ASCII trimming and lower-casing, UTF-8 encoding and character counting, and case folding.
 * FoldCase decodes each character with NextChar, folds it with FoldChar and re-encodes it with
 * AppendChar. When a sequence's decoded length differs from the shortest encoding, it copies the
 * original bytes instead.
 */
#include "core/text.h"

namespace avto::text {
namespace {

// Matches space and the bytes 9 through 13: \t, \n, \v, \f and \r.
bool IsAsciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The bytes of the UTF-8 encoding of `c`.
ptrdiff_t EncodedLength(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

}  // namespace

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only the bytes A-Z change, so the bytes of multibyte UTF-8 sequences, all 0x80 or above,
    // stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// Writes 1 to 4 bytes by code point range; for example, U+0416 gives 0xD0 0x96.
void AppendChar(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  // Counts the bytes whose top two bits are not 10; for example, "Ж" (0xD0 0x96) counts 1.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const auto* start = p;
    const char32_t c = NextChar(p, end);
    const char32_t folded = FoldChar(c);
    // Only a letter in its shortest encoding is folded: the bytes of a broken or overlong
    // sequence stay as they are.
    if (folded != c && p - start == EncodedLength(c)) {
      AppendChar(out, folded);
    } else {
      out.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
    }
  }
  return out;
}

}  // namespace avto::text
