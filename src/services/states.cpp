/*
 * Keeps one user's tree of stored choices in memory under a mutex and mirrors it to the file whose
 * path StateFile derives from the state id. Keys are split into branch segments and a last name.
 * Reads walk the tree under the lock and copy the found entry out. Writes create the branches on
 * the way, mark the tree dirty and save the whole tree through the codec, unless a Batch is open.
 * Load decodes an existing file before the state is handed out, and a failed save leaves dirty_
 * set so that a later write or batch end saves again.
 */
#include "services/states.h"

#include <utility>

#include <fmt/format.h>

#include "services/states_codec.h"
#include "sys/whole_file.h"

namespace avto::services::states {
namespace {

namespace fs = std::filesystem;

// ---- key paths ----

struct KeyPath {
  // These are views into the caller's key, so a KeyPath must not outlive the string it was split
  // from.
  std::vector<std::string_view> branches;  // non-empty segments before the last
  std::string_view last;                   // the entry's name, possibly empty
};

// Example: "a//b/c" gives branches {"a", "b"} and last "c", because the empty segment between the
// slashes is dropped when slash equals start. "a/" gives branches {"a"} and an empty last, and a
// key without a slash is all last.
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
    // A leaf where a branch is needed ends the walk with null; unlike Set, nothing is replaced
    // here.
    branch = std::get_if<Branch>(&it->second.data);
    if (branch == nullptr) return nullptr;
  }
  // The pointer points into the tree, so callers use it only while mu_ is held.
  auto it = branch->find(path.last);
  return it == branch->end() ? nullptr : &it->second;
}

// The nesting of a value: 1 for a leaf, one more per branch or list level.
int Depth(const Value& v) {
  // Example: a list holding a branch with one text leaf has depth 3. An empty list or branch has
  // depth 1, the same as a leaf.
  int inner = 0;
  if (const auto* list = std::get_if<List>(&v.data)) {
    for (const Value& item : *list) inner = std::max(inner, Depth(item));
  } else if (const auto* branch = std::get_if<Branch>(&v.data)) {
    for (const auto& [name, item] : *branch) inner = std::max(inner, Depth(item));
  }
  return inner + 1;
}

}  // namespace

// ---- file names ----

std::filesystem::path StateFile(const std::filesystem::path& root, int64_t stateId,
                                std::string_view ext) {
  // The shift works on the unsigned form, so the high half is taken without sign extension.
  // Example: StateID(3, -1) gives ws 3 and user -1, so the path is root/3/-1.<ext>.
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
  // A missing file, or one whose existence cannot be checked, yields the empty state built above
  // rather than an error.
  if (!fs::exists(path, ec) || ec) return state;

  auto fail = [&](std::string_view cause) {
    return Error(fmt::format("state.Load {} {}", stateId, cause));
  };
  auto bytes = sys::ReadWholeFile(path);
  if (!bytes.ok()) return fail(bytes.error().Text());
  auto tree = codec::DecodeTree(*bytes);
  if (!tree.ok()) return fail(tree.error().Text());
  // The state is not shared yet, but tree_ is guarded by mu_, so the lock is taken to assign it.
  MutexLock lock(state->mu_);
  state->tree_ = std::move(*tree);
  return state;
}

TimePoint States::Last() const {
  MutexLock lock(mu_);
  return last_;
}

template <class T>
T States::GetAs(std::string_view key, T def) const {
  MutexLock lock(mu_);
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
  MutexLock lock(mu_);
  const Value* v = FindEntry(tree_, key);
  if (v == nullptr) return std::nullopt;
  // The entry is returned as a copy, so it stays valid after later writes change the tree.
  return *v;
}

nlohmann::json States::GetJson(std::string_view key, const nlohmann::json& def) const {
  MutexLock lock(mu_);
  const Value* v = FindEntry(tree_, key);
  return v == nullptr ? def : ToJson(*v);
}

std::optional<Branch> States::GetMap(std::string_view key) const {
  MutexLock lock(mu_);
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
  // Filters, grids and text maps are compared through their JSON forms. Lists, branches and null
  // fall to the default and always count as changed.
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
  // The check runs before the lock is taken. Key "a/b/c" contributes 2 branches and a text leaf
  // adds 1, giving 3. A value that would pass kMaxDepth is dropped without any report.
  if (static_cast<int>(path.branches.size()) + Depth(value) > kMaxDepth) return;
  MutexLock lock(mu_);
  Branch* branch = &tree_;
  for (std::string_view seg : path.branches) {
    auto it = branch->find(seg);
    // A missing segment gets an empty branch first, so the next step treats new and existing
    // segments alike.
    if (it == branch->end()) it = branch->emplace(std::string(seg), Value{Branch{}}).first;
    // A leaf in the way is overwritten by an empty branch, and its value is lost.
    if (!std::holds_alternative<Branch>(it->second.data)) it->second.data = Branch{};
    branch = &std::get<Branch>(it->second.data);
  }
  auto it = branch->find(path.last);
  // A new name always counts as a change, whatever its value.
  if (it == branch->end()) {
    branch->emplace(std::string(path.last), std::move(value));
  } else {
    // Listings store the same choices again and again: nothing to write when the file
    // already holds them.
    if (!dirty_ && SameLeaf(it->second, value)) return;
    it->second = std::move(value);
  }
  // dirty_ stays true until SaveLocked succeeds, so the skip above applies only while the file is
  // known to match the tree.
  dirty_ = true;
  // Inside a Batch the save waits for the destructor of the outermost Batch.
  if (batches_ > 0) return;
  // A failed save leaves the value in memory; the next successful save writes it.
  (void)SaveLocked();
}

States::Batch::Batch(States& states) : states_(states) {
  MutexLock lock(states_.mu_);
  // Set defers its save while this counter is above zero.
  ++states_.batches_;
}

States::Batch::~Batch() {
  MutexLock lock(states_.mu_);
  // Only the last Batch to end saves, and only when some write changed the tree. As in Set, the
  // save's status is dropped.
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
void States::SetFilters(std::string_view key, FilterList value) {
  Set(key, Value{std::move(value)});
}
void States::SetGrid(std::string_view key, gui::Grid value) {
  Set(key, Value{std::move(value)});
}

void States::SetJson(std::string_view key, const nlohmann::json& value) {
  if (value.is_null()) return;
  // FromJson gives nothing for a binary value or one nested beyond kMaxDepth, so such input stores
  // nothing. Set's own depth check still applies, with the key's branches added.
  if (auto v = FromJson(value)) Set(key, std::move(*v));
}

Status States::Save() {
  MutexLock lock(mu_);
  return SaveLocked();
}

Status States::SaveLocked() {
  auto fail = [&](std::string_view cause) {
    return Error(fmt::format("state.Save {} {}", id_, cause));
  };
  // The whole tree is encoded on every save, however small the change.
  auto bytes = codec::EncodeTree(tree_);
  if (!bytes.ok()) return fail(bytes.error().Text());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto written = sys::WriteFileAtomic(Path(), text, 0755, sys::Perm::kUmask); !written) {
    return fail(written.error().Text());
  }
  // last_ and dirty_ change only after the write succeeded. On failure both keep their old values,
  // so the next save retries.
  last_ = SystemNow();
  dirty_ = false;
  return Ok();
}

}  // namespace avto::services::states
