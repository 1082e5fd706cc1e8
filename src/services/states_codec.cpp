/*
 * Converts state values between three forms: the in-memory Value variant, the JSON form that
 * clients see (ToJson, FromJson), and the CBOR bytes of the state file (codec::EncodeTree,
 * DecodeTree). In the file, texts, booleans, lists, branches and null are plain CBOR items. Every
 * number and every structured leaf is first turned into its JSON form, encoded to CBOR on its own,
 * and stored as a byte string whose subtype is a kind tag. Decoding reverses this and throws on
 * anything it does not recognize; the two tree entry points turn every exception into an Error.
 */
#include "services/states_codec.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_parse.h"

namespace avto::services::states {
namespace {

using json = nlohmann::json;

// The kind tags of the values that are not plain CBOR items (see states_codec.h).
constexpr uint64_t kTagInt = 64001;
// These tags, like kTagInt, are written into saved files, and DecodeTagged matches on these exact
// numbers. A file written with one set of values fails to load under another.
constexpr uint64_t kTagInt64 = 64002;
constexpr uint64_t kTagFloat = 64003;
constexpr uint64_t kTagFilters = 64004;
constexpr uint64_t kTagGrid = 64005;
constexpr uint64_t kTagTextMap = 64006;

// ---- JSON forms ----

json GridJson(const gui::Grid& grid) {
  // Each item goes through GridItem's JSON conversion into an array, so an empty list gives []
  // rather than null.
  json list = json::array();
  for (const gui::GridItem& item : grid.list) list.push_back(item);
  return json{{"Table", grid.table}, {"Fix", grid.fix}, {"List", std::move(list)}};
}

// Throws json::exception when the members have the wrong types.
gui::Grid GridFromJson(const json& j) {
  gui::Grid grid;
  // at() throws when Table, Fix or List is absent. A null Fix or List leaves that member empty.
  // Every failure here is an exception that DecodeTree turns into an error.
  if (!j.is_object()) throw json::other_error::create(501, "grid set is not an object", &j);
  grid.table = j.at("Table").get<std::string>();
  if (const auto& fix = j.at("Fix"); !fix.is_null()) grid.fix = fix.get<std::vector<std::string>>();
  if (const auto& list = j.at("List"); !list.is_null()) {
    for (const json& item : list) grid.list.push_back(item.get<gui::GridItem>());
  }
  return grid;
}

json FiltersJson(const FilterList& filters) {
  json out = json::array();
  for (const engine::FilterInfo& f : filters) out.push_back(f);
  return out;
}

std::optional<Value> FromJsonDepth(const json& j, int depth) {
  // The top value counts as depth 1, so at most 64 levels of arrays and objects are accepted, the
  // top one included.
  if (depth > kMaxDepth) return std::nullopt;
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      // JSON null becomes the empty alternative, the Null kind.
      return Value{};
    case json::value_t::string:
      return Value{j.get<std::string>()};
    case json::value_t::boolean:
      return Value{j.get<bool>()};
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Every JSON number, integer or not, becomes a Float, so a value sent as 3 is read back by
      // GetFloat and not by GetInt.
      return Value{j.get<double>()};
    case json::value_t::array: {
      List list;
      list.reserve(j.size());
      for (const json& item : j) {
        auto v = FromJsonDepth(item, depth + 1);
        if (!v) return std::nullopt;
        list.push_back(std::move(*v));
      }
      return Value{std::move(list)};
    }
    case json::value_t::object: {
      Branch branch;
      for (const auto& [name, item] : j.items()) {
        auto v = FromJsonDepth(item, depth + 1);
        if (!v) return std::nullopt;
        branch.emplace(name, std::move(*v));
      }
      return Value{std::move(branch)};
    }
    // Binary values have no meaning in this form, and one anywhere makes the whole conversion
    // fail.
    case json::value_t::binary:
      return std::nullopt;
  }
  return std::nullopt;
}

// ---- the file encoding ----

json Tagged(uint64_t tag, const json& inner) {
  // The inner value is serialized to CBOR on its own and carried as a binary value whose subtype
  // is the tag. The CBOR writer emits it as a tagged byte string.
  return json::binary(json::to_cbor(inner), tag);
}

json Encode(const Value& v) {
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
          // Texts and booleans are native CBOR items and need no tag. Every number is tagged so
          // that Int, Int64 and Float remain distinct kinds after a reload.
          return x;
        } else if constexpr (std::is_same_v<T, int>) {
          return Tagged(kTagInt, x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return Tagged(kTagInt64, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return Tagged(kTagFloat, x);
        } else if constexpr (std::is_same_v<T, FilterList>) {
          return Tagged(kTagFilters, FiltersJson(x));
        } else if constexpr (std::is_same_v<T, gui::Grid>) {
          return Tagged(kTagGrid, GridJson(x));
        } else if constexpr (std::is_same_v<T, TextMap>) {
          // Text maps keep their plain JSON object form inside the tag.
          return Tagged(kTagTextMap, json(x));
        } else if constexpr (std::is_same_v<T, List>) {
          json out = json::array();
          for (const Value& item : x) out.push_back(Encode(item));
          return out;
        } else {
          static_assert(std::is_same_v<T, Branch>);
          json out = json::object();
          for (const auto& [name, item] : x) out[name] = Encode(item);
          return out;
        }
      },
      v.data);
}

// Decodes one item of the file; throws json::exception (or std::runtime_error) on anything
// that is not a value of ours.
Value Decode(const json& j, int depth);

Value DecodeTagged(const json& j) {
  const json::binary_t& bin = j.get_binary();
  // Encode never writes a byte string without a subtype, so one is rejected.
  if (!bin.has_subtype()) throw std::runtime_error("byte string without a kind tag");
  Result<json> decoded = ParseCbor(bin);
  if (!decoded.ok()) throw std::runtime_error(decoded.error().Text());
  const json& inner = *decoded;
  switch (bin.subtype()) {
    case kTagInt:
      if (!inner.is_number_integer()) throw std::runtime_error("integer expected");
      // Int and Int64 accept only integer items, while Float below accepts any number.
      return Value{inner.get<int>()};
    case kTagInt64:
      if (!inner.is_number_integer()) throw std::runtime_error("64-bit integer expected");
      return Value{inner.get<int64_t>()};
    case kTagFloat:
      if (!inner.is_number()) throw std::runtime_error("number expected");
      return Value{inner.get<double>()};
    case kTagFilters: {
      if (!inner.is_array()) throw std::runtime_error("filter list expected");
      FilterList filters;
      for (const json& f : inner) filters.push_back(f.get<engine::FilterInfo>());
      return Value{std::move(filters)};
    }
    case kTagGrid:
      return Value{GridFromJson(inner)};
    case kTagTextMap: {
      if (!inner.is_object()) throw std::runtime_error("text map expected");
      return Value{inner.get<TextMap>()};
    }
    default:
      throw std::runtime_error(fmt::format("unknown kind tag {}", bin.subtype()));
  }
}

Value Decode(const json& j, int depth) {
  // The limit bounds the recursion over a file with deeply nested maps or lists, the same bound
  // Set keeps on writes.
  if (depth > kMaxDepth) throw std::runtime_error("values nested too deep");
  switch (j.type()) {
    case json::value_t::null:
      return Value{};
    case json::value_t::string:
      return Value{j.get<std::string>()};
    case json::value_t::boolean:
      return Value{j.get<bool>()};
    case json::value_t::binary:
      return DecodeTagged(j);
    case json::value_t::array: {
      List list;
      list.reserve(j.size());
      for (const json& item : j) list.push_back(Decode(item, depth + 1));
      return Value{std::move(list)};
    }
    case json::value_t::object: {
      Branch branch;
      for (const auto& [name, item] : j.items()) branch.emplace(name, Decode(item, depth + 1));
      return Value{std::move(branch)};
    }
    default:
      // Encode tags every number, so an untagged integer or float means the file is not ours, as
      // does any other unknown type.
      throw std::runtime_error("number without a kind tag");
  }
}

}  // namespace

// Unlike Encode, texts, booleans, numbers and text maps go out untagged through the library's
// conversion in the last branch. The JSON form therefore loses the difference between Int, Int64
// and Float.
nlohmann::json ToJson(const Value& v) {
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, FilterList>) {
          return FiltersJson(x);
        } else if constexpr (std::is_same_v<T, gui::Grid>) {
          return GridJson(x);
        } else if constexpr (std::is_same_v<T, List>) {
          json out = json::array();
          for (const Value& item : x) out.push_back(ToJson(item));
          return out;
        } else if constexpr (std::is_same_v<T, Branch>) {
          json out = json::object();
          for (const auto& [name, item] : x) out[name] = ToJson(item);
          return out;
        } else {
          return json(x);
        }
      },
      v.data);
}

std::optional<Value> FromJson(const nlohmann::json& j) {
  // Starting at 1 counts the top value as one level, the same as Depth does for a leaf.
  return FromJsonDepth(j, 1);
}

namespace codec {

Result<std::vector<uint8_t>> EncodeTree(const Branch& tree) {
  try {
    json root = json::object();
    for (const auto& [name, item] : tree) root[name] = Encode(item);
    // The root's entries are encoded one by one into a JSON object, and any exception from the
    // JSON library becomes an Error.
    return json::to_cbor(root);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<Branch> DecodeTree(std::string_view bytes) {
  try {
    AVTO_ASSIGN_OR_RETURN(json root, ParseCbor(bytes));
    // The object is checked before Decode, so the result is surely a Branch and the get below
    // cannot throw.
    if (!root.is_object()) return Error("the state is not a map");
    // The root itself is not a level: a value stored under "a/b" is at depth 2.
    Value tree = Decode(root, 0);
    return std::move(std::get<Branch>(tree.data));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace codec
}  // namespace avto::services::states
