// The schema model: tables, columns, fixed lookup lists (combos) and indexes, read from YAML
// base descriptions. Built once at start-up and read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace avto::engine {

// Numeric column kinds; the values are part of the client protocol.
enum ColumnType : int {
  kUnknown = 0,
  kStr = 1,
  kInt = 2,
  kText = 3,
  kFile = 4,
  kUtime = 5,
  kLink = 6,
  kBool = 7,
  kNum = 8,
  kMoney = 9,
  kDate = 10,
  kCombo = 11,
  kCheck = 12,
  kImage = 13,
};

// The column kind of a type word ("str", "link", ...); kUnknown for other words.
ColumnType ColumnTypeOf(std::string_view word);

struct ComboItem {
  int64_t id = 0;
  std::string title;
};

struct Combo {
  std::string name;
  std::vector<ComboItem> list;
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
};

struct Field {
  std::string name;
  std::string title;
  std::string type;  // type word as written
  int size = 0;
  std::string desc;
  std::string link;   // referenced table (link) or combo (combo, check)
  std::string flags;  // space-separated
  std::vector<ComboItem> list;
  ColumnType colType = kUnknown;
  int index = 0;  // position in the table's fields

  bool isLinked = false, isHidden = false, isNoGrid = false, isCombo = false, isReq = false,
       isChecked = false, isChar = false, isNow = false, isEditable = false, isFilter = false;

  bool IsChecked() const { return isChecked; }
  bool IsCombo() const { return isCombo; }
  bool IsEditable() const { return isEditable; }
  bool IsFilter() const { return isFilter; }
  bool IsHidden() const { return isHidden; }
  bool IsLinked() const { return isLinked; }
  bool IsNow() const { return isNow; }
  bool IsReq() const { return isReq; }
  bool IsChar() const { return isChar; }
  // Hidden fields are never grid columns either.
  bool IsNoGrid() const { return isHidden || isNoGrid; }
  bool IsFiles() const { return colType == kFile || colType == kImage; }
};

struct Table {
  std::string name;
  std::string desc;
  std::vector<Field> fields;  // declaration order; the first is id
  std::vector<Index> indexes;
  std::string valNames;  // column list of the initial rows
  std::string values;    // SQL tuples of the initial rows
  std::string title;
  std::string flags;
  bool isMemory = false;
  std::map<std::string, size_t, std::less<>> fieldIndex;  // name -> position in `fields`
  std::vector<std::string> linked;  // names of the fields flagged linked, in order
  std::vector<std::string> joined;  // "table,field" of every link field referring here

  // The field of that name, or nullptr.
  const Field* FieldByName(std::string_view name) const;
};

namespace sql {
class Executor;
}

// A data migration of the schema upgrade, for the changes that adding tables and columns
// cannot express. It is called inside the upgrade transaction with the core version recorded
// before the upgrade, and inside the creation of a new database with the version it is created
// at (no migration is due then; its steps that keep any database up to date still run). Its
// error rolls the whole creation or upgrade back.
using MigrateHook = std::function<Status(sql::Executor& tx, int64_t oldVersion)>;

class Base {
 public:
  int version = 0;
  std::string name;
  std::string desc;
  std::vector<Combo> combos;
  std::vector<std::unique_ptr<Table>> tablesList;  // declared here, in order
  std::map<std::string, std::string> lang;

  // Every table known to this base (own and merged), by name.
  std::map<std::string, Table*, std::less<>> tables;
  // Every combo known to this base (own and merged), by name.
  std::map<std::string, const Combo*, std::less<>> combosMap;
  // Module bases merged into this one, in merge order.
  std::vector<std::unique_ptr<Base>> modules;
  // The migration of every database opened with this base (empty: none); a merged module's
  // own is never run. Set once with the descriptions, before any database is opened.
  MigrateHook migrate;

  // The table of that name, or nullptr.
  const Table* Schema(std::string_view name) const;
};

// Parses a base description. Errors: the YAML parser's message, "unknown combo link %s".
Result<std::unique_ptr<Base>> LoadBase(std::string_view yaml);

// Adds the module's tables and combos to the main base and keeps the module.
// Errors: "table %s is redefined in module %s", "combo %s is redefined in module %s".
Status MergeBase(Base& main, std::unique_ptr<Base> module);

// Resolves link fields across the merged schema and fills `joined`.
// Error: "unknown link table to %s".
Status PostInit(Base& main);

}  // namespace avto::engine
