// The per-user state: a tree of named interface choices (order, filters, page size, column
// sets of every listing, the last module and page, the font) kept beside a loaded user and
// written to one file per user after every change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/result.h"
#include "engine/db.h"
#include "gui/gui.h"

namespace avto::services::states {

struct Value;

using FilterList = std::vector<engine::FilterInfo>;
using TextMap = std::map<std::string, std::string, std::less<>>;
using List = std::vector<Value>;
using Branch = std::map<std::string, Value, std::less<>>;

// The kind of a stored value, in the order of Value::Data's alternatives. Null appears only
// inside lists and branches that came from JSON.
enum class Kind { Null, Text, Bool, Int, Int64, Float, Filters, Grid, TextMap, List, Branch };

// One entry of the tree: a leaf of one of the kinds above or a branch of further entries.
// The kind is part of the value: Int, Int64 and Float are different kinds even when the
// number is the same.
struct Value {
  using Data = std::variant<std::monostate, std::string, bool, int, int64_t, double, FilterList,
                            gui::Grid, TextMap, List, Branch>;
  Data data;

  Kind kind() const { return static_cast<Kind>(data.index()); }
};

// The JSON form a client sees: texts, booleans and numbers as such, a filter list as an array
// of filter objects, a grid set as {"Table", "Fix", "List"}, branches and text maps as
// objects, lists as arrays.
nlohmann::json ToJson(const Value& v);

// A decoded JSON value stored as "any": a number becomes Float, an array a List, an object a
// Branch (its members become sub-keys). Nothing when the value nests deeper than kMaxDepth.
std::optional<Value> FromJson(const nlohmann::json& j);

// The deepest nesting of branches and lists that the tree accepts (key segments included).
// Deeper writes are refused, so that a hostile key or value cannot exhaust the stack of the
// recursive encoder.
inline constexpr int kMaxDepth = 64;

// The path of a state file: "<user id>.<ext>" in `root` for workspace 0, otherwise in the
// sub-folder named by the decimal workspace number. The user id is the low 32 bits read as a
// signed number, the workspace the high 32 bits.
std::filesystem::path StateFile(const std::filesystem::path& root, int64_t stateId,
                                std::string_view ext = "gob");

// Workspace number × 2^32 + user id.
inline int64_t StateID(int32_t ws, int32_t userId) {
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(ws)) << 32 |
                              static_cast<uint32_t>(userId));
}

class States {
 public:
  // Loads the state of `stateId` from the data directory `root`. A file that does not exist
  // (or cannot be queried) gives an empty state. A file that exists but cannot be read or
  // decoded fails with "state.Load <id> <cause>": the caller refuses to work with a state
  // that would overwrite the user's stored choices at the next write.
  static Result<std::shared_ptr<States>> Load(const std::filesystem::path& root, int64_t stateId);
  // An empty state that will be saved to `root` (tests and new users).
  States(std::filesystem::path root, int64_t stateId);

  States(const States&) = delete;
  States& operator=(const States&) = delete;

  int64_t StateID() const { return id_; }
  std::filesystem::path Path() const { return StateFile(root_, id_); }
  // When the state was loaded or last saved successfully.
  TimePoint Last() const;

  // Keys are paths: segments separated by "/"; every segment but the last names a branch
  // (empty ones are skipped), the last names the entry in the innermost branch and is used
  // as it is, even when empty.
  //
  // Typed reads: the stored value when it was stored with exactly this kind, else `def`.
  // A missing branch or a leaf in the way also gives `def`; nothing is changed.
  std::string GetStr(std::string_view key, std::string_view def = {}) const;
  bool GetBool(std::string_view key, bool def = false) const;
  int GetInt(std::string_view key, int def = 0) const;
  int64_t GetInt64(std::string_view key, int64_t def = 0) const;
  double GetFloat(std::string_view key, double def = 0) const;
  FilterList GetFilters(std::string_view key, FilterList def = {}) const;
  gui::Grid GetGrid(std::string_view key, gui::Grid def = {}) const;
  TextMap GetTextMap(std::string_view key, TextMap def = {}) const;
  // Any stored entry, a branch included; nothing when there is none.
  std::optional<Value> Get(std::string_view key) const;
  // Get in JSON form, or `def` when nothing is stored.
  nlohmann::json GetJson(std::string_view key, const nlohmann::json& def = nullptr) const;
  // The branch stored at the key; nothing when there is none or the entry is a leaf.
  std::optional<Branch> GetMap(std::string_view key) const;

  // Writes: missing branches on the way are created, a leaf in the way is replaced by an
  // empty branch, and the entry under the last segment is replaced (branch or leaf). Then
  // the whole tree is saved (unless a Batch is open, or a leaf of the same kind and value was
  // already stored); a failed save is not reported (the value stays in memory and reaches
  // the file with the next successful save). A value that would nest deeper than kMaxDepth
  // is not stored.
  void SetStr(std::string_view key, std::string_view value);
  void SetBool(std::string_view key, bool value);
  void SetInt(std::string_view key, int value);
  void SetInt64(std::string_view key, int64_t value);
  void SetFilters(std::string_view key, FilterList value);
  void SetGrid(std::string_view key, gui::Grid value);
  void Set(std::string_view key, Value value);
  // Stores a decoded JSON value as "any" (see FromJson); null stores nothing.
  void SetJson(std::string_view key, const nlohmann::json& value);

  // Collects the writes made while it lives into one save when it ends (only when something
  // changed). Batches may nest; the outermost one saves.
  class Batch {
   public:
    explicit Batch(States& states);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    States& states_;
  };

  // Writes the whole tree to the file, replacing it atomically (sys::WriteFileAtomic; the
  // file's mode is 0755 under the umask). Errors: "state.Save <id> <cause>".
  Status Save();

 private:
  template <class T>
  T GetAs(std::string_view key, T def) const;
  Status SaveLocked() REQUIRES(mu_);

  const int64_t id_;
  const std::filesystem::path root_;
  mutable Mutex mu_;  // also held while the file is written
  Branch tree_ GUARDED_BY(mu_);
  TimePoint last_ GUARDED_BY(mu_);
  int batches_ GUARDED_BY(mu_) = 0;     // open batches
  bool dirty_ GUARDED_BY(mu_) = false;  // the tree holds changes no save has written yet
};

}  // namespace avto::services::states
