/*
 * Checks that ParseJson and ParseOrderedJson accept nesting up to kMaxJsonDepth and refuse
 * anything deeper with one fixed error text. Below that bound they must give exactly the values
 * and error texts of nlohmann::json's own parser. It also checks that ParseCbor decodes
 * library-made and hand-written CBOR and refuses input that is too deep or malformed. Small
 * builders make the nested texts and raw byte strings, and each test walks a table of cases whose
 * description tags any failure.
 */
#include "core/json_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace avto {
namespace {

using json = nlohmann::json;

// Builds depth opening characters, the inner text, then depth closing characters; Nested(3, '[',
// ']') gives "[[[1]]]", three levels.
std::string Nested(int depth, char open, char close, std::string_view inner = "1") {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

// Wraps "1" in depth single-member objects keyed "a"; depth 2 gives {"a":{"a":1}}.
std::string ObjectsNested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"({"a":)";
  return s + "1" + std::string(depth, '}');
}

TEST(ParseJson, AcceptsUpToTheBoundAndRefusesDeeperInput) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // The extra depth sits inside one member of an object whose other members are shallow, so the
  // refusal must come from counting levels wherever they start.
  const std::string deepValues =
      R"({"table":"cars","values":)" + Nested(100000, '[', ']') + R"(,"id":1})";
  // The mixed case reaches exactly one level past the bound for any kMaxJsonDepth: (k+1)/2 + k/2 +
  // 1 is k+1 whether k is even or odd. The unterminated case never closes a bracket, yet it must
  // still get the depth error and not an end-of-input error.
  const Case cases[] = {
      {"arrays at the bound", Nested(kMaxJsonDepth, '[', ']'), true},
      {"objects at the bound", ObjectsNested(kMaxJsonDepth), true},
      {"arrays one past", Nested(kMaxJsonDepth + 1, '[', ']'), false},
      {"objects one past", ObjectsNested(kMaxJsonDepth + 1), false},
      {"mixed one past",
       Nested((kMaxJsonDepth + 1) / 2, '[', ']', ObjectsNested(kMaxJsonDepth / 2 + 1)), false},
      {"deep request values", deepValues, false},
      {"deep and unterminated", std::string(200000, '['), false},
  };
  // Both parsers run on every case and must agree on success.
  for (const Case& c : cases) {
    auto r = ParseJson(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.what;
    auto o = ParseOrderedJson(c.text);
    ASSERT_EQ(o.ok(), c.ok) << c.what;
    if (c.ok) {
      // The value can be used as any other: dumped and parsed back the same.
      EXPECT_EQ(json::parse(r->dump()), *r) << c.what;
    } else {
      // Every refused case, whatever its shape, must yield this exact text.
      EXPECT_EQ(r.error().Text(), "[json.exception.parse_error] nesting deeper than 256 levels")
          << c.what;
      EXPECT_EQ(o.error().Text(), r.error().Text()) << c.what;
    }
  }
}

TEST(ParseJson, KeepsTheLibrarysValuesAndErrorTexts) {
  struct Case {
    std::string text;
    std::string dump;  // the value, or "" for an error
  };
  const Case cases[] = {
      {R"({"b":1,"a":[true,null,2.5,"x"]})", R"({"a":[true,null,2.5,"x"],"b":1})"},
      {" null ", "null"},
      {"18446744073709551615", "18446744073709551615"},
      {"-5", "-5"},
      {R"("\u00e9")", "\"é\""},
      {"", ""},
      {"{", ""},
      {"[1,]", ""},
      {R"({"a":1} x)", ""},
      {"nul", ""},
      {"/* c */ 1", ""},
      {"\"\xff\"", ""},
  };
  for (const Case& c : cases) {
    auto r = ParseJson(c.text);
    // The expected error is whatever json::parse throws for the same text, so the test follows the
    // library's wording instead of fixing it here; for texts that parse, libraryError stays empty.
    std::string libraryError;
    try {
      [[maybe_unused]] json parsed = json::parse(c.text);
    } catch (const json::exception& e) {
      libraryError = e.what();
    }
    // An empty dump marks an error case. This works because no valid case dumps to "".
    if (c.dump.empty()) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Text(), libraryError);
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
      // Objects dump with sorted keys, which is why the first case reads back as {"a":…,"b":1}.
      EXPECT_EQ(r->dump(), c.dump);
    }
  }
  // The ordered form keeps the members in the order of the text.
  auto o = ParseOrderedJson(R"({"b":1,"a":2})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->dump(), R"({"b":1,"a":2})");
}

// Each int becomes one char, so byte strings can be written as numbers, including zero and values
// above 0x7f.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

TEST(ParseCbor, DecodesWellFormedItemsAndKeepsTags) {
  // Round trip through the library's own encoder. The binary member carries a subtype tag that
  // must survive, 1ULL << 63 needs the widest unsigned form, and "deep" nests kMaxJsonDepth - 1
  // arrays inside the outer object, reaching the bound exactly.
  const json value = {
      {"n", json::binary({1, 2, 3}, 64001)},
      {"list", {1, -2, 2.5, "x", nullptr, true, json::object()}},
      {"big", 1ULL << 63},
      {"deep", json::parse(Nested(kMaxJsonDepth - 1, '[', ']'))},
  };
  auto r = ParseCbor(json::to_cbor(value));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, value);

  // Indefinite lengths as other encoders write them.
  const std::pair<std::string, std::string> cases[] = {
      {Bytes({0xbf, 0x61, 'a', 0x9f, 0x01, 0x02, 0xff, 0xff}), R"({"a":[1,2]})"},
      {Bytes({0x7f, 0x61, 'a', 0x62, 'b', 'c', 0xff}), R"("abc")"},
      {Bytes({0xf9, 0x3c, 0x00}), "1.0"},
      {Bytes({0x80}), "[]"},
  };
  // Each hand-written item must decode and dump to the expected text.
  for (const auto& [bytes, dump] : cases) {
    auto c = ParseCbor(bytes);
    ASSERT_TRUE(c.ok()) << dump << ": " << c.error().Text();
    EXPECT_EQ(c->dump(), dump);
  }
}

TEST(ParseCbor, RefusesDeepOrMalformedItems) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // start of the error text
  };
  // Arrays, maps, indefinite arrays and chains of tags all count toward the same depth bound.
  // Malformed chunks, truncation, counts larger than the bytes left, stray breaks and reserved
  // headers get the parser's own "cbor:" texts. Trailing bytes and an unknown simple value end in
  // the library's parse_error texts.
  const Case cases[] = {
      {"arrays", std::string(100000, '\x81') + '\x01', "cbor: nesting deeper than 256 levels"},
      {"maps",
       [] {
         // 300 map levels go past the 256 named in the expected error.
         std::string s;
         for (int i = 0; i < 300; ++i) s += Bytes({0xa1, 0x60});  // {"": {"": ...}}
         return s + '\x01';
       }(),
       "cbor: nesting deeper than 256 levels"},
      {"indefinite arrays", std::string(100000, '\x9f'), "cbor: nesting deeper than 256 levels"},
      {"a chain of tags", std::string(100000, '\xc6') + '\x01',
       "cbor: nesting deeper than 256 levels"},
      {"long tags",
       [] {
         std::string s;
         // Each repetition is one tag written with a longer header, so tags count as levels
         // whatever their header length.
         for (int i = 0; i < 300; ++i) s += Bytes({0xd9, 0xfa, 0x01});
         return s + '\x01';
       }(),
       "cbor: nesting deeper than 256 levels"},
      {"nested indefinite strings", Bytes({0x5f, 0x5f, 0x5f, 0x41, 'a', 0xff, 0xff, 0xff}),
       "cbor: bad string chunk"},
      {"text chunk in a byte string", Bytes({0x5f, 0x61, 'a', 0xff}), "cbor: bad string chunk"},
      {"empty", "", "cbor: unexpected end"},
      {"truncated string", Bytes({0x65, 'a'}), "cbor: unexpected end"},
      {"huge count", Bytes({0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "cbor: unexpected end"},
      {"huge map", Bytes({0xbb, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01}), "cbor: unexpected end"},
      {"stray break", Bytes({0x81, 0xff}), "cbor: unexpected break"},
      {"reserved header", Bytes({0x1c}), "cbor: bad header"},
      {"trailing bytes", Bytes({0x01, 0x02}), "[json.exception.parse_error.110]"},
      {"unknown simple value", Bytes({0xf0}), "[json.exception.parse_error.112]"},
  };
  for (const Case& c : cases) {
    auto r = ParseCbor(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    // rfind(prefix, 0) == 0 holds only when the text starts with the prefix; the full text is
    // printed on failure.
    EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << c.what << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace avto
