// The interface description: per table, the column sets of its listing (grids) and the edit
// forms of its rows (cards, trees of controls). Read from YAML, checked against the schema and
// completed from it once at start-up; read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "engine/schema.h"

namespace avto::gui {

// One control of a card. Data controls show one field of the card's table; layout controls
// (head, columns, div, tabs, tab) hold children in `ctrls`.
struct Ctrl {
  std::string type;        // input, text, file, image, combo, link, check, checks, money, date, ...
  std::string title;       // label
  std::string field;       // field of the card's table
  int width = 0;           // width hint in em
  int size = 0;            // text rows, most files, or text length
  bool isInline = false;   // "inline": on the same line as the previous control
  bool req = false;        // must be filled before saving
  bool isVirtual = false;  // "virtual": no column behind it; never completed from the schema
  std::string link;        // referenced table of a link control
  std::string defValue;    // "default": initial value of a new row
  bool linkEdit = false;   // a typed name matching no referenced row may create one
  std::string ifField;     // "if": shown only while this field of the row is set
  std::string ifNot;       // "ifnot": shown only while this field of the row is not set
  std::vector<engine::ComboItem> list;  // drop-down or check-box items
  std::vector<Ctrl> ctrls;              // children of a layout control
};

// JSON form sent to the client: type, title, field and width always; the other members only
// when set, in the order of the struct.
void to_json(nlohmann::ordered_json& j, const Ctrl& c);
void to_json(nlohmann::json& j, const Ctrl& c);

// One named column set of a listing.
struct GridItem {
  int64_t id = 0;  // the built-in sets count from 1
  std::string title;
  std::vector<std::string> columns;  // field names in display order
};

// JSON form: {"id", "title", "columns"}. Reading tolerates missing members.
void to_json(nlohmann::ordered_json& j, const GridItem& g);
void to_json(nlohmann::json& j, const GridItem& g);
void from_json(const nlohmann::json& j, GridItem& g);

// The column sets of one table.
struct Grid {
  std::string table;
  std::vector<std::string> fix;  // put in front of every set
  std::vector<GridItem> list;
};

// The edit form of a row. A plain value: the form endpoint copies the control tree per request.
struct Card {
  std::string name;  // key of the card; the table's name unless given
  std::string title;
  std::string table;
  std::vector<Ctrl> ctrls;
};

class Gui {
 public:
  int version = 0;
  std::string name;
  std::string desc;
  std::vector<gui::Card> cards;  // declared here, in order
  std::vector<gui::Grid> grids;  // declared here, in order

  // Every card known to this gui (own and merged) by name, and every grid by table.
  std::map<std::string, const gui::Card*, std::less<>> cardsByName;
  std::map<std::string, const gui::Grid*, std::less<>> gridsByTable;
  // Module guis merged into this one, in merge order.
  std::vector<std::unique_ptr<Gui>> modules;

  // The card of that name, or nullptr.
  const gui::Card* Card(std::string_view cardName) const;
  // The grid of that table, or nullptr.
  const gui::Grid* Grid(std::string_view table) const;
};

// Parses an interface description and checks it against the schema (the core base, whose
// table map holds every merged table); card controls are completed with Ctrls.
// Errors: the YAML parser's message, "undefined table %s in gui cards yaml %s",
// "undefined table %s in gui grids yaml", and those of Ctrls.
Result<std::unique_ptr<Gui>> LoadGui(std::string_view yaml, const engine::Base& base);

// Adds the module's cards and grids to the main gui and keeps the module. On an error nothing
// is added. Error: "table %s is redefined in module %s" (card name or grid table, module name).
Status MergeGui(Gui& main, std::unique_ptr<Gui> module);

// Completes a control tree in place from the fields of `table`: a control naming a field takes
// the field's title and required flag and, unless its type is given, the type, size, width,
// items and link that suit the field. Error: "unknown field %s in table %s".
Status Ctrls(const engine::Table& table, std::vector<Ctrl>& ctrls);

}  // namespace avto::gui
