#include "services/states.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/json_parse.h"
#include "sys/fd.h"

namespace avto::services::states {
namespace {

using sys::Fd;

using json = nlohmann::json;
namespace fs = std::filesystem;

// The state file is CBOR. Texts, booleans, lists (arrays), branches (maps) and nulls are
// written as plain CBOR items. Every other kind would be merged with another one by a plain
// encoding (an Int and an Int64 of the same value, a text map and a branch of texts), so it is
// written as a tagged byte string whose tag names the kind and whose bytes are the CBOR of
// the value's JSON form. A number without a tag never appears in a file of ours.
constexpr uint64_t kTagInt = 64001;
constexpr uint64_t kTagInt64 = 64002;
constexpr uint64_t kTagFloat = 64003;
constexpr uint64_t kTagFilters = 64004;
constexpr uint64_t kTagGrid = 64005;
constexpr uint64_t kTagTextMap = 64006;

// ---- key paths ----

struct KeyPath {
  std::vector<std::string_view> branches;  // non-empty segments before the last
  std::string_view last;                   // the entry's name, possibly empty
};

KeyPath SplitKey(std::string_view key) {
  KeyPath path;
  size_t start = 0;
  for (size_t slash = key.find('/'); slash != std::string_view::npos;
       slash = key.find('/', start)) {
    if (slash > start) path.branches.push_back(key.substr(start, slash - start));
    start = slash + 1;
  }
  path.last = key.substr(start);
  return path;
}

// The entry under the key, or null when a branch is missing or a leaf is in the way.
const Value* FindEntry(const Branch& root, std::string_view key) {
  KeyPath path = SplitKey(key);
  const Branch* branch = &root;
  for (std::string_view seg : path.branches) {
    auto it = branch->find(seg);
    if (it == branch->end()) return nullptr;
    branch = std::get_if<Branch>(&it->second.data);
    if (branch == nullptr) return nullptr;
  }
  auto it = branch->find(path.last);
  return it == branch->end() ? nullptr : &it->second;
}

// The nesting of a value: 1 for a leaf, one more per branch or list level.
int Depth(const Value& v) {
  int inner = 0;
  if (const auto* list = std::get_if<List>(&v.data)) {
    for (const Value& item : *list) inner = std::max(inner, Depth(item));
  } else if (const auto* branch = std::get_if<Branch>(&v.data)) {
    for (const auto& [name, item] : *branch) inner = std::max(inner, Depth(item));
  }
  return inner + 1;
}

// ---- JSON forms ----

json GridJson(const gui::Grid& grid) {
  json list = json::array();
  for (const gui::GridItem& item : grid.list) list.push_back(item);
  return json{{"Table", grid.table}, {"Fix", grid.fix}, {"List", std::move(list)}};
}

// Throws json::exception when the members have the wrong types.
gui::Grid GridFromJson(const json& j) {
  gui::Grid grid;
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
  if (depth > kMaxDepth) return std::nullopt;
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return Value{};
    case json::value_t::string:
      return Value{j.get<std::string>()};
    case json::value_t::boolean:
      return Value{j.get<bool>()};
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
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
    case json::value_t::binary:
      return std::nullopt;
  }
  return std::nullopt;
}

// ---- the file encoding ----

json Tagged(uint64_t tag, const json& inner) {
  return json::binary(json::to_cbor(inner), tag);
}

json Encode(const Value& v) {
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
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
  if (!bin.has_subtype()) throw std::runtime_error("byte string without a kind tag");
  Result<json> decoded = ParseCbor(bin);
  if (!decoded.ok()) throw std::runtime_error(decoded.error().Text());
  const json& inner = *decoded;
  switch (bin.subtype()) {
    case kTagInt:
      if (!inner.is_number_integer()) throw std::runtime_error("integer expected");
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
      throw std::runtime_error("number without a kind tag");
  }
}

// ---- files ----

std::string SysError(std::string_view op, const fs::path& path, int err) {
  return fmt::format("{} {}: {}", op, path.string(), std::strerror(err));
}

// Writes the bytes to `path` so that a reader (or a restart after a crash) sees either the old
// file or the whole new one: a temporary file beside it is written and flushed to disk, then
// renamed over it. Returns the failure's text.
std::optional<std::string> WriteAtomic(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (fd.get() < 0) return SysError("open", tmp, errno);
  auto fail = [&](std::string_view op) {
    std::string text = SysError(op, tmp, errno);
    ::unlink(tmp.c_str());
    return text;
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (fd.Close() != 0) return fail("close");
  // The folder is not flushed: a crash right after the rename may bring back the previous
  // whole file, never a partial one, and a state write per listing stays cheap.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  return std::nullopt;
}

// The whole file, or the failure's text.
Result<std::vector<uint8_t>> ReadAll(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error(SysError("open", path, errno));
  std::vector<uint8_t> out;
  uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(SysError("read", path, errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace

// ---- public helpers ----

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
  return FromJsonDepth(j, 1);
}

std::filesystem::path StateFile(const std::filesystem::path& root, int64_t stateId,
                                std::string_view ext) {
  auto ws = static_cast<int32_t>(static_cast<uint64_t>(stateId) >> 32);
  auto user = static_cast<int32_t>(static_cast<uint32_t>(stateId));
  std::string name = fmt::format("{}.{}", user, ext);
  return ws == 0 ? root / name : root / std::to_string(ws) / name;
}

// ---- States ----

States::States(std::filesystem::path root, int64_t stateId)
    : id_(stateId), root_(std::move(root)), last_(SystemNow()) {}

Result<std::shared_ptr<States>> States::Load(const std::filesystem::path& root, int64_t stateId) {
  auto state = std::make_shared<States>(root, stateId);
  fs::path path = state->Path();
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return state;

  auto fail = [&](std::string_view cause) {
    return Error(fmt::format("state.Load {} {}", stateId, cause));
  };
  auto bytes = ReadAll(path);
  if (!bytes.ok()) return fail(bytes.error().Text());
  try {
    Result<json> decoded = ParseCbor(*bytes);
    if (!decoded.ok()) return fail(decoded.error().Text());
    const json& root_item = *decoded;
    if (!root_item.is_object()) return fail("the state is not a map");
    // The root itself is not a level: a value stored under "a/b" is at depth 2.
    Value tree = Decode(root_item, 0);
    state->tree_ = std::move(std::get<Branch>(tree.data));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return state;
}

TimePoint States::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

template <class T>
T States::GetAs(std::string_view key, T def) const {
  std::lock_guard lock(mu_);
  const Value* v = FindEntry(tree_, key);
  if (v != nullptr) {
    if (const T* x = std::get_if<T>(&v->data)) return *x;
  }
  return def;
}

std::string States::GetStr(std::string_view key, std::string_view def) const {
  return GetAs<std::string>(key, std::string(def));
}
bool States::GetBool(std::string_view key, bool def) const {
  return GetAs<bool>(key, def);
}
int States::GetInt(std::string_view key, int def) const {
  return GetAs<int>(key, def);
}
int64_t States::GetInt64(std::string_view key, int64_t def) const {
  return GetAs<int64_t>(key, def);
}
double States::GetFloat(std::string_view key, double def) const {
  return GetAs<double>(key, def);
}
FilterList States::GetFilters(std::string_view key, FilterList def) const {
  return GetAs<FilterList>(key, std::move(def));
}
gui::Grid States::GetGrid(std::string_view key, gui::Grid def) const {
  return GetAs<gui::Grid>(key, std::move(def));
}
TextMap States::GetTextMap(std::string_view key, TextMap def) const {
  return GetAs<TextMap>(key, std::move(def));
}

std::optional<Value> States::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  const Value* v = FindEntry(tree_, key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

nlohmann::json States::GetJson(std::string_view key, const nlohmann::json& def) const {
  std::lock_guard lock(mu_);
  const Value* v = FindEntry(tree_, key);
  return v == nullptr ? def : ToJson(*v);
}

std::optional<Branch> States::GetMap(std::string_view key) const {
  std::lock_guard lock(mu_);
  const Value* v = FindEntry(tree_, key);
  if (v == nullptr) return std::nullopt;
  const auto* branch = std::get_if<Branch>(&v->data);
  if (branch == nullptr) return std::nullopt;
  return *branch;
}

namespace {

// Whether two leaves hold the same kind and value. Lists and branches are never compared
// (their members' kinds would need a deep walk); they always count as changed.
bool SameLeaf(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Text:
      return std::get<std::string>(a.data) == std::get<std::string>(b.data);
    case Kind::Bool:
      return std::get<bool>(a.data) == std::get<bool>(b.data);
    case Kind::Int:
      return std::get<int>(a.data) == std::get<int>(b.data);
    case Kind::Int64:
      return std::get<int64_t>(a.data) == std::get<int64_t>(b.data);
    case Kind::Float:
      return std::get<double>(a.data) == std::get<double>(b.data);
    case Kind::Filters:
    case Kind::Grid:
    case Kind::TextMap:
      return ToJson(a) == ToJson(b);
    default:
      return false;
  }
}

}  // namespace

void States::Set(std::string_view key, Value value) {
  KeyPath path = SplitKey(key);
  if (static_cast<int>(path.branches.size()) + Depth(value) > kMaxDepth) return;
  std::lock_guard lock(mu_);
  Branch* branch = &tree_;
  for (std::string_view seg : path.branches) {
    auto it = branch->find(seg);
    if (it == branch->end()) it = branch->emplace(std::string(seg), Value{Branch{}}).first;
    if (!std::holds_alternative<Branch>(it->second.data)) it->second.data = Branch{};
    branch = &std::get<Branch>(it->second.data);
  }
  auto it = branch->find(path.last);
  if (it == branch->end()) {
    branch->emplace(std::string(path.last), std::move(value));
  } else {
    // Listings store the same choices again and again: nothing to write when the file
    // already holds them.
    if (!dirty_ && SameLeaf(it->second, value)) return;
    it->second = std::move(value);
  }
  dirty_ = true;
  if (batches_ > 0) return;
  // A failed save leaves the value in memory; the next successful save writes it.
  (void)SaveLocked();
}

States::Batch::Batch(States& states) : states_(states) {
  std::lock_guard lock(states_.mu_);
  ++states_.batches_;
}

States::Batch::~Batch() {
  std::lock_guard lock(states_.mu_);
  if (--states_.batches_ == 0 && states_.dirty_) (void)states_.SaveLocked();
}

void States::SetStr(std::string_view key, std::string_view value) {
  Set(key, Value{std::string(value)});
}
void States::SetBool(std::string_view key, bool value) {
  Set(key, Value{value});
}
void States::SetInt(std::string_view key, int value) {
  Set(key, Value{value});
}
void States::SetInt64(std::string_view key, int64_t value) {
  Set(key, Value{value});
}
void States::SetFloat(std::string_view key, double value) {
  Set(key, Value{value});
}
void States::SetFilters(std::string_view key, FilterList value) {
  Set(key, Value{std::move(value)});
}
void States::SetGrid(std::string_view key, gui::Grid value) {
  Set(key, Value{std::move(value)});
}
void States::SetTextMap(std::string_view key, TextMap value) {
  Set(key, Value{std::move(value)});
}

void States::SetJson(std::string_view key, const nlohmann::json& value) {
  if (value.is_null()) return;
  if (auto v = FromJson(value)) Set(key, std::move(*v));
}

Status States::Save() {
  std::lock_guard lock(mu_);
  return SaveLocked();
}

Status States::SaveLocked() {
  auto fail = [&](std::string_view cause) {
    return Error(fmt::format("state.Save {} {}", id_, cause));
  };
  std::vector<uint8_t> bytes;
  try {
    json root = json::object();
    for (const auto& [name, item] : tree_) root[name] = Encode(item);
    bytes = json::to_cbor(root);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (auto err = WriteAtomic(Path(), bytes)) return fail(*err);
  last_ = SystemNow();
  dirty_ = false;
  return Ok();
}

}  // namespace avto::services::states
