#include "core/json_parse.h"

#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace avto {
namespace {

// The library's own DOM builder behind a depth count. The JSON parser itself keeps its state
// in a vector, so refusing at start_object/start_array stops the parse before anything
// deeper is read or built.
template <class BasicJson>
class BoundedDom {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  explicit BoundedDom(BasicJson& result) : dom_(result, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& ex) {
    error_ = ex.what();
    return false;
  }

  // The failure's text; empty after a successful parse.
  const std::string& error() const { return error_; }

 private:
  bool Enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    error_ =
        fmt::format("[json.exception.parse_error] nesting deeper than {} levels", kMaxJsonDepth);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<BasicJson> dom_;
  int depth_ = 0;
  std::string error_;
};

template <class BasicJson>
Result<BasicJson> Parse(std::string_view text) {
  BasicJson result;
  BoundedDom<BasicJson> sax(result);
  bool ok = false;
  try {
    ok = BasicJson::sax_parse(text, &sax);
  } catch (const nlohmann::json::exception& e) {
    // The parser reports through parse_error; this catches what the DOM builder throws
    // (an object key too long for the allocator and the like).
    return Error(e.what());
  }
  if (!ok) {
    return Error(sax.error().empty() ? std::string("[json.exception.parse_error] parse error")
                                     : sax.error());
  }
  return result;
}

// Checks the structure of one CBOR item without recursion, so that the library's recursive
// decoder only ever sees bounded nesting. Tags count as a level each: the decoder recurses
// once per tag of a chain too.
Status CheckCbor(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kIndefinite = std::numeric_limits<std::uint64_t>::max();
  // Items still to come in each open array, map (keys and values counted apart) or tag;
  // kIndefinite for containers that end with a break byte.
  std::vector<std::uint64_t> open;
  std::size_t pos = 0;
  auto fail = [&](std::string_view what) {
    return Error(fmt::format("cbor: {} at byte {}", what, pos));
  };
  // Reads the argument of the header whose low five bits are `info`.
  auto argument = [&](unsigned info, std::uint64_t& value) -> bool {
    if (info < 24) {
      value = info;
      return true;
    }
    if (info > 27) return false;
    const std::size_t n = std::size_t{1} << (info - 24);
    if (size - pos < n) return false;
    value = 0;
    for (std::size_t i = 0; i < n; ++i) value = value << 8 | data[pos++];
    return true;
  };

  do {
    if (pos >= size) return fail("unexpected end");
    const std::uint8_t head = data[pos++];
    const unsigned major = head >> 5, info = head & 31;
    if (head == 0xFF) {
      if (open.empty() || open.back() != kIndefinite) return fail("unexpected break");
      open.pop_back();
    } else if (major == 2 || major == 3) {
      if (info == 31) {
        // Chunks of the same major type with definite lengths, up to a break.
        while (true) {
          if (pos >= size) return fail("unexpected end");
          const std::uint8_t chunk = data[pos++];
          if (chunk == 0xFF) break;
          std::uint64_t len = 0;
          if (chunk >> 5 != major || (chunk & 31) == 31 || !argument(chunk & 31, len)) {
            return fail("bad string chunk");
          }
          if (len > size - pos) return fail("unexpected end");
          pos += static_cast<std::size_t>(len);
        }
      } else {
        std::uint64_t len = 0;
        if (!argument(info, len)) return fail("bad string header");
        if (len > size - pos) return fail("unexpected end");
        pos += static_cast<std::size_t>(len);
      }
    } else if (major == 4 || major == 5 || major == 6) {
      std::uint64_t count = 1;  // a tag is followed by one item
      if (info == 31 && major != 6) {
        count = kIndefinite;
      } else if (major != 6) {
        if (!argument(info, count)) return fail("bad container header");
        // Every item takes at least one byte: a larger count cannot be true.
        if (count > size - pos || (major == 5 && count > (size - pos) / 2)) {
          return fail("unexpected end");
        }
        if (major == 5) count *= 2;
      } else {
        std::uint64_t tag = 0;
        if (!argument(info, tag)) return fail("bad tag header");
      }
      if (count > 0) {
        if (open.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
          return fail(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
        }
        open.push_back(count);
        continue;  // the container's items follow
      }
    } else {
      // Integers and simple values: the header and its argument bytes.
      std::uint64_t value = 0;
      if (!argument(info, value)) return fail("bad header");
    }
    // One item is complete: count it in the containers it closes.
    while (!open.empty() && open.back() != kIndefinite) {
      if (--open.back() > 0) break;
      open.pop_back();
    }
  } while (!open.empty());
  return Ok();
}

template <class Bytes>
Result<nlohmann::json> DecodeCbor(const Bytes& bytes) {
  AVTO_TRY(CheckCbor(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  try {
    return nlohmann::json::from_cbor(bytes, true, true, nlohmann::json::cbor_tag_handler_t::store);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text) {
  return Parse<nlohmann::json>(text);
}

Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text) {
  return Parse<nlohmann::ordered_json>(text);
}

Result<nlohmann::json> ParseCbor(const std::vector<std::uint8_t>& bytes) {
  return DecodeCbor(bytes);
}

Result<nlohmann::json> ParseCbor(std::string_view bytes) {
  return DecodeCbor(bytes);
}

}  // namespace avto
