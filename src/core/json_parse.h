// Reading JSON and CBOR from outside the program (request bodies, tokens, imports, state
// files) with a bound on nesting. The library's parsers accept any depth, but its copy,
// comparison, dump and CBOR reader recurse once per level, so a small input nested deep
// enough exhausts the stack of the thread that touches it. Every reader of outside input goes
// through these functions instead of nlohmann's parse and from_cbor.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace avto {

// The deepest nesting accepted: arrays and objects (and, in CBOR, tags) count one level
// each; a scalar at the top is depth 0, "[1]" depth 1.
inline constexpr int kMaxJsonDepth = 256;

// Parses one JSON text (nothing but white space may follow it). Errors: the library's parse
// error text ("[json.exception.parse_error.101] parse error at line 1, column 2: ..."), or
// "[json.exception.parse_error] nesting deeper than 256 levels" for deeper input, which is
// refused as soon as the bound is passed, without reading the rest.
Result<nlohmann::json> ParseJson(std::string_view text);
// The same, keeping the members of objects in the order of the text.
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text);

// Decodes one CBOR item (nothing may follow it). Tagged items are kept as binary values
// with the tag as their subtype (cbor_tag_handler_t::store). Before decoding, the bytes are
// walked without recursion: deeper nesting than kMaxJsonDepth, an indefinite-length string
// chunk inside another, a truncated item and reserved header values are refused. Errors:
// "cbor: <what> at byte N" or the library's decoding error text.
Result<nlohmann::json> ParseCbor(const std::vector<std::uint8_t>& bytes);
Result<nlohmann::json> ParseCbor(std::string_view bytes);

}  // namespace avto
