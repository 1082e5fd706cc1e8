#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/like.h"
#include "pool/pool.h"

namespace avto::text {
namespace {

TEST(TextTest, TrimAndLowerTouchOnlyAscii) {
  struct Case {
    std::string in;
    std::string trimmed;
    std::string lower;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", " \t\r\n\v\f"},
      {"  Ivanov ", "Ivanov", "  ivanov "},
      {"\tA b\n", "A b", "\ta b\n"},
      {"ВАЗ-2107", "ВАЗ-2107", "ВАЗ-2107"},  // Cyrillic letters are no ASCII
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // nor is U+00A0
      {std::string("a\0", 2), std::string("a\0", 2), std::string("a\0", 2)},
      {"WS1ABC", "WS1ABC", "ws1abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.in), c.trimmed) << '"' << c.in << '"';
    EXPECT_EQ(Lower(c.in), c.lower) << '"' << c.in << '"';
  }
}

TEST(TextTest, ParseIntTakesTheWholeTextOrNothing) {
  struct Case {
    const char* in;
    std::optional<int64_t> want64;
    std::optional<int32_t> want32;
  } cases[] = {
      {"0", 0, 0},
      {"01", 1, 1},  // a row id "01" is row 1
      {"-42", -42, -42},
      {"2147483648", 2147483648, std::nullopt},
      {"9223372036854775807", INT64_MAX, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"12a", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInt<int64_t>(c.in), c.want64) << c.in;
    EXPECT_EQ(ParseInt<int32_t>(c.in), c.want32) << c.in;
  }
}

TEST(TextTest, CharactersOfUtf8) {
  struct Case {
    std::string in;
    std::u32string chars;  // as NextChar reads them
    size_t count;          // CharCount
  } cases[] = {
      {"", U"", 0},
      {"a1", U"a1", 2},
      {"Жё", U"Жё", 2},
      {"€𝄞", U"€𝄞", 2},
      {"\xFF"
       "a",
       U"\u00FFa", 2},         // a stray byte reads as itself
      {"\xD0", U"\u00D0", 1},  // a sequence cut short
      {"\xD0"
       "a",
       U"\u00D0a", 2},         // a lead byte without its continuation
      {"\x80", U"\u0080", 0},  // a continuation byte is no character of its own
  };
  for (const Case& c : cases) {
    std::u32string got;
    const auto* p = reinterpret_cast<const unsigned char*>(c.in.data());
    const auto* end = p + c.in.size();
    while (p < end) got += NextChar(p, end);
    EXPECT_EQ(got, c.chars) << c.in;
    EXPECT_EQ(CharCount(c.in), c.count) << c.in;
  }
  // Every character is written back as the bytes it was read from.
  for (char32_t c : {U'a', U'\u00E9', U'Я', U'\u2028', U'€', U'𝄞'}) {
    std::string bytes;
    AppendChar(bytes, c);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_EQ(NextChar(p, p + bytes.size()), c);
    EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size());
  }
}

// The letters of one case pair fold to one text, the letters of different pairs never do.
TEST(TextTest, FoldCaseFoldsLatinAndCyrillicCapitalsOnly) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"Ivanov", "ivanov"},
      {"АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ", "абвгдежзийклмнопрстуфхцчшщъыьэюя"},
      {"ЁЖИК", "ёжик"},
      {"ЀЂЃЄЅІЇЈЉЊЋЌЍЎЏ", "ѐђѓєѕіїјљњћќѝўџ"},  // the other capitals of U+0400..U+040F
      {"абв ёж", "абв ёж"},
      {"А777АА77", "а777аа77"},
      {"ÀÉ ΣΩ", "ÀÉ ΣΩ"},  // no other alphabet is folded
      {"Ѡ", "Ѡ"},          // nor the letters past U+045F
      {"\xFF"
       "A\xD0",
       "\xFF"
       "a\xD0"},                         // broken bytes stay
      {"\xE0\x90\x90", "\xE0\x90\x90"},  // so does an overlong "А"
  };
  for (const Case& c : cases) EXPECT_EQ(FoldCase(c.in), c.want) << c.in;
}

// Sign-in compares logins by their folding and LIKE compares texts by the same folding: two
// texts are the same login exactly when LIKE takes one for the other.
TEST(TextTest, LoginsAndLikeFoldTheSameLetters) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"Petrov", "PETROV", true},
      {"Петров", "пЕТРОВ", true},
      {"Ёлкин", "ёлкин", true},
      {"Ђорђе", "ђорђе", true},
      {"Їжак", "їжак", true},
      {"Ёлкин", "Елкин", false},  // different letters, not different cases
      {"Иван", "Ivan", false},
      {"Σ", "σ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pool::FoldLogin(c.a) == pool::FoldLogin(c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(engine::LikeMatch(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(engine::LikeMatch(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
  for (char32_t c = 0; c < 0x500; ++c) {
    EXPECT_EQ(FoldChar(UnfoldChar(FoldChar(c))), FoldChar(c)) << static_cast<uint32_t>(c);
    EXPECT_EQ(HasCase(c), FoldChar(c) != c || UnfoldChar(c) != c) << static_cast<uint32_t>(c);
  }
}

}  // namespace
}  // namespace avto::text
