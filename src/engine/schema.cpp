// Loading, merging and resolving base descriptions.
#include "engine/schema.h"

#include <set>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "core/yaml_read.h"

namespace avto::engine {
namespace {

using core::yamlr::ExpectMap;
using core::yamlr::Items;
using core::yamlr::Strings;

// The value under key as text, through core::yamlr::Get.
std::string Str(const YAML::Node& node, const char* key) {
  return core::yamlr::Get<std::string>(node, key);
}

template <class T>
T Num(const YAML::Node& node, const char* key) {
  return core::yamlr::Get<T>(node, key);
}

// Each element of the list under key must be a map; its id and title become one ComboItem, kept in
// list order.
std::vector<ComboItem> ReadItems(const YAML::Node& node, const char* key) {
  std::vector<ComboItem> out;
  for (const auto& item : Items(node, key)) {
    ExpectMap(item, "an item");
    out.push_back({Num<int64_t>(item, "id"), Str(item, "title")});
  }
  return out;
}

// Only the written words are copied; type and flags stay text here, and ResolveTable later turns
// them into colType and the is* booleans.
Field ReadField(const YAML::Node& node) {
  ExpectMap(node, "a field");
  Field f;
  f.name = Str(node, "name");
  f.title = Str(node, "title");
  f.type = Str(node, "type");
  f.size = Num<int>(node, "size");
  f.desc = Str(node, "desc");
  f.link = Str(node, "link");
  f.flags = Str(node, "flags");
  f.list = ReadItems(node, "list");
  return f;
}

// Fields keep their declaration order, which ResolveTable later uses as each field's index; each
// index is a name with its list of column names.
std::unique_ptr<Table> ReadTable(const YAML::Node& node) {
  ExpectMap(node, "a table");
  auto t = std::make_unique<Table>();
  t->name = Str(node, "name");
  t->desc = Str(node, "desc");
  t->title = Str(node, "title");
  t->flags = Str(node, "flags");
  t->valNames = Str(node, "valnames");
  t->values = Str(node, "values");
  for (const auto& f : Items(node, "fields")) t->fields.push_back(ReadField(f));
  for (const auto& ix : Items(node, "indexes")) {
    ExpectMap(ix, "an index");
    t->indexes.push_back({Str(ix, "name"), Strings(ix, "columns")});
  }
  return t;
}

// An empty document gives an empty Base; a top level or lang that is not a map throws
// YAML::Exception, which LoadBase turns into an error. A lang entry with a null value becomes the
// empty text.
std::unique_ptr<Base> ReadBase(std::string_view text) {
  YAML::Node root = YAML::Load(std::string(text));
  auto base = std::make_unique<Base>();
  if (root.IsNull()) return base;
  if (!root.IsMap()) throw YAML::Exception(root.Mark(), "expected a map at the top level");
  base->version = Num<int>(root, "version");
  base->name = Str(root, "name");
  base->desc = Str(root, "desc");
  for (const auto& c : Items(root, "combos")) {
    ExpectMap(c, "a combo");
    base->combos.push_back({Str(c, "name"), ReadItems(c, "list")});
  }
  for (const auto& t : Items(root, "tables")) base->tablesList.push_back(ReadTable(t));
  if (YAML::Node lang = root["lang"]; lang && !lang.IsNull()) {
    if (!lang.IsMap()) throw YAML::Exception(lang.Mark(), "expected a map for lang");
    for (const auto& kv : lang) {
      base->lang[kv.first.as<std::string>()] =
          kv.second.IsNull() ? "" : kv.second.as<std::string>();
    }
  }
  return base;
}

// ---- resolution within one description ----

// Calls fn for every blank-separated word of a flags text.
template <class Fn>
void ForEachWord(std::string_view text, Fn&& fn) {
  // Only the space character separates words; runs of spaces give empty spans that the end > pos
  // test skips, so "req  edit" calls fn with "req" and then "edit". After the last word pos passes
  // the end and the loop stops.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) fn(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// Besides its boolean, "linked" appends the field's name to the table's linked list, so fields are
// added in field order and a word written twice in one field adds the name twice.
void SetFieldFlag(Table& t, Field& f, std::string_view word) {
  if (word == "req") {
    f.isReq = true;
  } else if (word == "char") {
    f.isChar = true;
  } else if (word == "edit") {
    f.isEditable = true;
  } else if (word == "combo") {
    f.isCombo = true;
  } else if (word == "linked") {
    f.isLinked = true;
    t.linked.push_back(f.name);
  } else if (word == "nogrid") {
    f.isNoGrid = true;
  } else if (word == "filter") {
    f.isFilter = true;
  } else if (word == "hidden") {
    f.isHidden = true;
  } else if (word == "checked") {
    f.isChecked = true;
  } else if (word == "now") {
    f.isNow = true;
  }
  // Other words are ignored.
}

// The lang entry of that name, or the empty text when there is none.
std::string LangOf(const Base& base, const std::string& name) {
  auto it = base.lang.find(name);
  return it == base.lang.end() ? std::string() : it->second;
}

// Needs combosMap filled first, since combo and check links are looked up there. A later field
// with the same name overwrites the earlier one in fieldIndex. An unknown combo returns at once,
// leaving the later fields without their index and flags.
Status ResolveTable(Base& base, Table& t) {
  if (t.title.empty()) t.title = LangOf(base, t.name);
  ForEachWord(t.flags, [&](std::string_view w) {
    if (w == "memory") t.isMemory = true;
  });
  for (size_t i = 0; i < t.fields.size(); ++i) {
    Field& f = t.fields[i];
    f.index = static_cast<int>(i);
    if (f.title.empty()) f.title = LangOf(base, f.name);
    f.colType = ColumnTypeOf(f.type);
    // A file or image field with no size is given a size of 1.
    if (f.IsFiles() && f.size == 0) f.size = 1;
    if ((f.colType == kCombo || f.colType == kCheck) && !f.link.empty()) {
      // Combos are resolved within the description that declares the field.
      auto it = base.combosMap.find(f.link);
      if (it == base.combosMap.end()) return Error("unknown combo link " + f.link);
      f.list = it->second->list;
    }
    t.fieldIndex[f.name] = i;
    ForEachWord(f.flags, [&](std::string_view w) { SetFieldFlag(t, f, w); });
  }
  return Ok();
}

}  // namespace

// The match is exact and case-sensitive, so "Str" gives kUnknown.
ColumnType ColumnTypeOf(std::string_view word) {
  static const std::map<std::string_view, ColumnType, std::less<>> kTypes = {
      {"str", kStr},     {"int", kInt},     {"text", kText},   {"file", kFile},   {"utime", kUtime},
      {"link", kLink},   {"bool", kBool},   {"num", kNum},     {"money", kMoney}, {"date", kDate},
      {"combo", kCombo}, {"check", kCheck}, {"image", kImage},
  };
  auto it = kTypes.find(word);
  return it == kTypes.end() ? kUnknown : it->second;
}

// fieldIndex is filled only by ResolveTable, so before resolution every name gives nullptr.
const Field* Table::FieldByName(std::string_view name) const {
  auto it = fieldIndex.find(name);
  return it == fieldIndex.end() ? nullptr : &fields[it->second];
}

const Table* Base::Schema(std::string_view name) const {
  auto it = tables.find(name);
  return it == tables.end() ? nullptr : it->second;
}

// Order matters: combosMap is built before the tables are resolved, because ResolveTable reads it.
Result<std::unique_ptr<Base>> LoadBase(std::string_view yaml) {
  std::unique_ptr<Base> base;
  try {
    base = ReadBase(yaml);
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  // `combos` is complete and never grows again, so pointers into it stay valid.
  for (const Combo& c : base->combos) base->combosMap[c.name] = &c;
  for (auto& t : base->tablesList) {
    AVTO_TRY(ResolveTable(*base, *t));
    base->tables[t->name] = t.get();  // a later table of the same name wins in the map
  }
  return base;
}

Status MergeBase(Base& main, std::unique_ptr<Base> module) {
  // Check every name before adding any, so that a failed merge leaves no pointer into a module
  // that is then dropped. Two tables of one name within the module clash with each other too.
  std::set<std::string, std::less<>> seen;
  for (const auto& t : module->tablesList) {
    if (main.tables.count(t->name) || !seen.insert(t->name).second) {
      return Error("table " + t->name + " is redefined in module " + module->name);
    }
  }
  seen.clear();
  for (const Combo& c : module->combos) {
    if (main.combosMap.count(c.name) || !seen.insert(c.name).second) {
      return Error("combo " + c.name + " is redefined in module " + module->name);
    }
  }
  // Main's maps point into the module's own tables and combos; those stay in place because the
  // module's Base is kept in main.modules.
  for (auto& t : module->tablesList) main.tables[t->name] = t.get();
  for (const Combo& c : module->combos) main.combosMap[c.name] = &c;
  // Moving the unique_ptr keeps the module's Base at the same address, so the pointers added above
  // stay valid for as long as main lives.
  main.modules.push_back(std::move(module));
  return Ok();
}

// Meant to run after every merge, over main.tables, which holds own and merged tables alike. For
// each link field, the target table's joined gets "table,field"; for example, a field customer of
// orders linking customers adds "orders,customer" to customers. An unknown target returns with
// joined only partly filled.
Status PostInit(Base& main) {
  // Rebuilt from scratch, so a second call gives the same result.
  for (auto& [name, table] : main.tables) table->joined.clear();
  for (auto& [name, table] : main.tables) {
    for (const Field& f : table->fields) {
      if (f.colType != kLink || f.link.empty()) continue;
      auto target = main.tables.find(f.link);
      if (target == main.tables.end()) return Error("unknown link table to " + f.link);
      target->second->joined.push_back(table->name + "," + f.name);
    }
  }
  return Ok();
}

}  // namespace avto::engine
