// Loading, completing and merging interface descriptions.
#include "gui/gui.h"

#include <algorithm>
#include <set>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "core/yaml_read.h"

namespace avto::gui {
namespace {

using core::yamlr::ExpectMap;
using core::yamlr::Get;
using core::yamlr::Items;
using core::yamlr::Strings;

// Each "ctrls" item is read as a child control, so layout controls nest to any depth. Items of
// "list" must be maps giving an id and a title.
Ctrl ReadCtrl(const YAML::Node& node) {
  ExpectMap(node, "a control");
  Ctrl c;
  c.type = Get<std::string>(node, "type");
  c.title = Get<std::string>(node, "title");
  c.field = Get<std::string>(node, "field");
  c.width = Get<int>(node, "width");
  c.size = Get<int>(node, "size");
  c.isInline = Get<bool>(node, "inline");
  c.req = Get<bool>(node, "req");
  c.isVirtual = Get<bool>(node, "virtual");
  c.link = Get<std::string>(node, "link");
  c.defValue = Get<std::string>(node, "default");
  c.linkEdit = Get<bool>(node, "linkedit");
  c.ifField = Get<std::string>(node, "if");
  c.ifNot = Get<std::string>(node, "ifnot");
  for (const auto& item : Items(node, "list")) {
    ExpectMap(item, "an item");
    c.list.push_back({Get<int64_t>(item, "id"), Get<std::string>(item, "title")});
  }
  for (const auto& child : Items(node, "ctrls")) c.ctrls.push_back(ReadCtrl(child));
  return c;
}

Grid ReadGrid(const YAML::Node& node) {
  ExpectMap(node, "a grid");
  Grid g;
  g.table = Get<std::string>(node, "table");
  g.fix = Strings(node, "fix");
  for (const auto& item : Items(node, "list")) {
    ExpectMap(item, "a column set");
    g.list.push_back(
        {Get<int64_t>(item, "id"), Get<std::string>(item, "title"), Strings(item, "columns")});
  }
  return g;
}

Card ReadCard(const YAML::Node& node) {
  ExpectMap(node, "a card");
  Card c;
  c.table = Get<std::string>(node, "table");
  c.name = Get<std::string>(node, "name");
  c.title = Get<std::string>(node, "title");
  for (const auto& ctrl : Items(node, "ctrls")) c.ctrls.push_back(ReadCtrl(ctrl));
  return c;
}

// An empty document gives a Gui with no cards or grids. A top level that is not a map throws
// YAML::Exception, which LoadGui returns as an Error like any parser error.
std::unique_ptr<Gui> ReadGui(std::string_view text) {
  YAML::Node root = YAML::Load(std::string(text));
  auto gui = std::make_unique<Gui>();
  if (root.IsNull()) return gui;
  if (!root.IsMap()) throw YAML::Exception(root.Mark(), "expected a map at the top level");
  gui->version = Get<int>(root, "version");
  gui->name = Get<std::string>(root, "name");
  gui->desc = Get<std::string>(root, "desc");
  for (const auto& g : Items(root, "grids")) gui->grids.push_back(ReadGrid(g));
  for (const auto& c : Items(root, "cards")) gui->cards.push_back(ReadCard(c));
  return gui;
}

// ---- completion from the schema ----

constexpr int kMaxDefaultWidth = 30;

// Derives type, size, items and link of a control without a type from its field; returns the
// default width.
int Derive(const engine::Field& f, Ctrl& c) {
  // Called only for a control with no type. Ctrls caps the returned width at kMaxDefaultWidth.
  switch (f.colType) {
    case engine::kStr:
      c.type = "input";
      c.size = f.size;
      // Computed in single precision and truncated, as the client's widths were tuned to it.
      return static_cast<int>(static_cast<float>(f.size) * 0.8f);
    case engine::kText:
      c.type = "text";
      return 8;
    case engine::kFile:
    case engine::kImage:
      c.type = f.colType == engine::kFile ? "file" : "image";
      c.size = f.size;
      return 25;
    case engine::kLink:
      c.size = f.size;
      // A combo link gets neither `link` nor `linkEdit`. Only the plain link control carries the
      // referenced table and the edit flag.
      if (f.IsCombo()) {
        // A drop-down whose items the form endpoint reads from the referenced table.
        c.type = "combo";
      } else {
        c.type = "link";
        c.link = f.link;
        c.linkEdit = f.IsEditable();
      }
      return 25;
    case engine::kBool:
      c.type = "check";
      return 13;
    case engine::kMoney:
      c.type = "money";
      return 13;
    case engine::kDate:
      c.type = "date";
      return 13;
    case engine::kCombo:
      c.type = "combo";
      // The items are copied from the field, so the control's own list from YAML is replaced.
      c.list = f.list;
      return 25;
    case engine::kCheck:
      c.type = "checks";
      c.list = f.list;
      return 25;
    default:  // int, utime, num and unknown words
      c.type = "input";
      return 8;
  }
}

// Shared by both JSON types. ordered_json keeps insertion order, while nlohmann::json sorts keys,
// so only the ordered form follows the struct's order.
template <class J>
void CtrlJson(J& j, const Ctrl& c) {
  // Resets `j`, so anything it held before is dropped.
  j = J::object();
  j["type"] = c.type;
  j["title"] = c.title;
  j["field"] = c.field;
  j["width"] = c.width;
  // False flags, size 0 and empty strings are left out rather than sent.
  if (c.size != 0) j["size"] = c.size;
  if (c.isInline) j["inline"] = true;
  if (c.req) j["req"] = true;
  if (c.isVirtual) j["virtual"] = true;
  if (!c.link.empty()) j["link"] = c.link;
  if (!c.defValue.empty()) j["default"] = c.defValue;
  if (c.linkEdit) j["linkedit"] = true;
  if (!c.ifField.empty()) j["if"] = c.ifField;
  if (!c.ifNot.empty()) j["ifnot"] = c.ifNot;
  if (!c.list.empty()) {
    J items = J::array();
    for (const auto& item : c.list) items.push_back({{"id", item.id}, {"title", item.title}});
    j["list"] = std::move(items);
  }
  if (!c.ctrls.empty()) {
    J children = J::array();
    for (const auto& child : c.ctrls) {
      J cj;
      // Children are serialized recursively with the same rules.
      CtrlJson(cj, child);
      children.push_back(std::move(cj));
    }
    j["ctrls"] = std::move(children);
  }
}

template <class J>
void GridItemJson(J& j, const GridItem& g) {
  j = J::object();
  j["id"] = g.id;
  j["title"] = g.title;
  j["columns"] = g.columns;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Ctrl& c) {
  CtrlJson(j, c);
}
void to_json(nlohmann::json& j, const Ctrl& c) {
  CtrlJson(j, c);
}

void to_json(nlohmann::ordered_json& j, const GridItem& g) {
  GridItemJson(j, g);
}
void to_json(nlohmann::json& j, const GridItem& g) {
  GridItemJson(j, g);
}

// Missing members become 0, "" and an empty list. A member present with the wrong type still makes
// nlohmann's value() throw.
void from_json(const nlohmann::json& j, GridItem& g) {
  g.id = j.value("id", int64_t{0});
  g.title = j.value("title", std::string());
  g.columns = j.value("columns", std::vector<std::string>());
}

const Card* Gui::Card(std::string_view cardName) const {
  // The std::less<> comparator lets a string_view be looked up without building a std::string.
  auto it = cardsByName.find(cardName);
  return it == cardsByName.end() ? nullptr : it->second;
}

const Grid* Gui::Grid(std::string_view table) const {
  auto it = gridsByTable.find(table);
  return it == gridsByTable.end() ? nullptr : it->second;
}

Status Ctrls(const engine::Table& table, std::vector<Ctrl>& ctrls) {
  for (Ctrl& c : ctrls) {
    // Children are completed first, whether or not the parent names a field.
    if (!c.ctrls.empty()) AVTO_TRY(Ctrls(table, c.ctrls));
    // Fieldless and virtual controls take nothing from the schema and only pass their children on.
    if (c.field.empty() || c.isVirtual) continue;
    const engine::Field* f = table.FieldByName(c.field);
    if (!f) return Error("unknown field " + c.field + " in table " + table.name);
    if (c.title.empty()) c.title = f->title;
    // The required flag can only be switched on: a required field always marks its control,
    // whatever the YAML says.
    if (f->IsReq()) c.req = true;
    // A control with an explicit type keeps its YAML size, list and link, and its default width is
    // 8 because Derive is not called.
    int width = c.type.empty() ? Derive(*f, c) : 8;
    // A width given in YAML is kept as is. Only a width of 0 takes the derived value, capped at
    // 30.
    if (c.width == 0) c.width = std::min(width, kMaxDefaultWidth);
  }
  return Ok();
}

Result<std::unique_ptr<Gui>> LoadGui(std::string_view yaml, const engine::Base& base) {
  std::unique_ptr<Gui> gui;
  try {
    gui = ReadGui(yaml);
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  // `cards` and `grids` are complete and never grow again, so pointers into them stay valid.
  for (gui::Card& card : gui->cards) {
    const engine::Table* table = base.Schema(card.table);
    if (!table) return Error("undefined table " + card.table + " in gui cards yaml " + card.name);
    // The name defaults to the table before the controls are completed and before it becomes the
    // map key.
    if (card.name.empty()) card.name = card.table;
    AVTO_TRY(Ctrls(*table, card.ctrls));
    // Points into gui->cards. The Gui stays on the heap when the unique_ptr is returned, so the
    // address holds.
    gui->cardsByName[card.name] = &card;
  }
  for (const gui::Grid& grid : gui->grids) {
    // Column names are not checked: the listing skips a column that is no field.
    if (!base.Schema(grid.table))
      return Error("undefined table " + grid.table + " in gui grids yaml");
    // Grids are keyed by table, so a table has at most one entry in the map.
    gui->gridsByTable[grid.table] = &grid;
  }
  return gui;
}

Status MergeGui(Gui& main, std::unique_ptr<Gui> module) {
  // Check every name before adding any, so that a failed merge leaves no pointer into a module
  // that is then dropped. Two cards of one name within the module clash with each other too.
  std::set<std::string, std::less<>> seen;
  for (const gui::Card& card : module->cards) {
    if (main.cardsByName.count(card.name) || !seen.insert(card.name).second) {
      return Error("table " + card.name + " is redefined in module " + module->name);
    }
  }
  seen.clear();
  for (const gui::Grid& grid : module->grids) {
    if (main.gridsByTable.count(grid.table) || !seen.insert(grid.table).second) {
      return Error("table " + grid.table + " is redefined in module " + module->name);
    }
  }
  // These pointers stay valid after the move below, because moving the unique_ptr does not move
  // the Gui or its vectors.
  for (const gui::Card& card : module->cards) main.cardsByName[card.name] = &card;
  for (const gui::Grid& grid : module->grids) main.gridsByTable[grid.table] = &grid;
  main.modules.push_back(std::move(module));
  return Ok();
}

}  // namespace avto::gui
