// The module contract: what each part of the application (administration, company, personnel,
// fleet, profile) contributes, and the registry that keeps the modules in order.
//
// A module brings a base description (tables), an interface description (grids and cards),
// a descriptor with its menu for the client, catalogue texts and routes of its own. The
// registry is filled once before the start-up sequence and only read afterwards.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "engine/schema.h"

namespace avto::http {
class Router;
}
namespace avto::gui {
class Gui;
}
namespace avto::base::lang {
class Catalogue;
}

namespace avto::modules {

// One menu item of a module. The client receives title, children, expanded, hidden, name,
// module and icon; mode, access and rights only drive the server's menu filtering.
struct Menu {
  std::string title;           // catalogue key, replaced by its text at initialisation
  std::vector<Menu> children;  // sent as "children" unless empty
  bool expanded = false;       // sent only when true
  bool hidden = false;         // sent only when true: not shown in the side menu
  std::string name;            // page that the client opens
  std::string module;          // module that serves the page (empty on top items)
  std::string icon;            // sent unless empty
  int mode = 0;                // 0: all run modes, else a sum of 1 (mode 0), 2 (mode 1), 4 (mode 2)
  std::string access;          // table whose right the item needs
  int rights = 0;              // 0 no check, 1 read, 3 full
};

// An item opening page `name` of `module`, with its catalogue key `title`.
Menu MenuItem(std::string title, std::string name, std::string module = {}, std::string icon = {});

// The descriptor of a module as the client receives it (weight is not sent).
struct ModuleInfo {
  std::string name;  // also the first segment of the module's routes
  std::string icon;
  bool visible = true;
  std::vector<Menu> menu;
  int weight = 0;  // position in the module list, smaller first
};

void to_json(nlohmann::ordered_json& j, const Menu& m);
void to_json(nlohmann::ordered_json& j, const ModuleInfo& m);
void to_json(nlohmann::json& j, const Menu& m);
void to_json(nlohmann::json& j, const ModuleInfo& m);

class Module {
 public:
  virtual ~Module() = default;

  // The module's base description (YAML); empty when it declares none.
  virtual std::string_view BaseData() const = 0;
  // Called once at server shutdown.
  virtual Status Close() = 0;
  // The module's interface description (YAML); empty when it has none.
  virtual std::string_view GuiData() const = 0;
  // A fresh copy of the descriptor: changing it never changes the module's own menu, while
  // the titles translated by Init show in every copy made afterwards.
  virtual ModuleInfo Info() const = 0;
  // Called once at server start: adds the module's texts to the application's catalogue,
  // translates its menu titles and registers its routes on `router` (none when it is null,
  // as in tests).
  virtual Status Init(http::Router* router, base::lang::Catalogue& texts) = 0;
};

// Translates in place the title of every top item and of every child of a top item whose
// key the catalogue holds; deeper levels and unknown keys stay as they are.
void LangMenu(std::vector<Menu>& menu, const base::lang::Catalogue& texts);

// A module made of built-in resources: descriptions and catalogue texts are read from the
// files built into the executable (an empty path means the module has none). Modules with
// routes of their own override AddRoutes.
class BuiltinModule : public Module {
 public:
  struct Resources {
    std::string base;  // "base/<name>.yaml" or empty
    std::string gui;   // "gui/<name>.yaml" or empty
    std::string lang;  // "lang/<name>.yaml" or empty
  };

  BuiltinModule(ModuleInfo info, Resources resources);

  std::string_view BaseData() const override;
  Status Close() override;
  std::string_view GuiData() const override;
  ModuleInfo Info() const override;
  // Loads the catalogue texts (a duplicate key fails), translates the menu, then AddRoutes.
  Status Init(http::Router* router, base::lang::Catalogue& texts) override;

 protected:
  virtual Status AddRoutes(http::Router& router);

 private:
  ModuleInfo info_;  // translated by Init, read-only afterwards
  Resources res_;
};

// Access-right groups: the ordered group names, and the group index of each restricted table.
using TableGroupMap = std::map<std::string, int, std::less<>>;

// The ordered list of modules with the access-right groups, and the catalogue the modules
// add their texts to. Filled by the registration, read-only afterwards.
class Registry {
 public:
  // The modules fill `texts` (the application's catalogue), which must outlive the registry.
  explicit Registry(base::lang::Catalogue& texts);
  // A registry with a catalogue of its own (tests, tools).
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  base::lang::Catalogue& Texts() const { return *texts_; }

  // Inserts the module before the first one whose weight is greater than or equal to its
  // own, or appends it: the list is ordered by weight, and of equal weights the module
  // registered later comes first.
  void NewModule(std::unique_ptr<Module> module);

  const std::vector<std::unique_ptr<Module>>& Modules() const { return modules_; }

  void SetAccessGroups(std::vector<std::string> groups, TableGroupMap tables);
  const std::vector<std::string>& AccessGroups() const { return accessGroups_; }
  const TableGroupMap& TableGroups() const { return tableGroups_; }

  // The data migration of the schema upgrade that BaseData gives the merged base (see
  // engine::MigrateHook); none until set.
  void SetMigration(engine::MigrateHook migrate) { migration_ = std::move(migrate); }
  const engine::MigrateHook& Migration() const { return migration_; }

  // Init of every module in list order with the registry's catalogue; the first failure is
  // returned.
  Status InitAll(http::Router* router);
  // Close of every module in list order; their failures are ignored.
  void CloseAll();

 private:
  std::unique_ptr<base::lang::Catalogue> ownTexts_;  // set only by the default constructor
  base::lang::Catalogue* texts_;
  std::vector<std::unique_ptr<Module>> modules_;
  std::vector<std::string> accessGroups_;
  TableGroupMap tableGroups_;
  engine::MigrateHook migration_;
};

// Merges the base descriptions of all modules, in list order, into the core base and then
// resolves the links (PostInit); the registry's migration, when it has one, becomes the core
// base's. A module with an empty description is skipped; the first failure is returned.
Status BaseData(const Registry& registry, engine::Base& core);

// Loads the interface description of every module, in list order, against the merged base
// and merges it into the core gui. A module with an empty description is skipped; the first
// failure is returned.
Status GuiData(const Registry& registry, const engine::Base& base, gui::Gui& core);

// The application's registration, run once before the start-up sequence: the administration
// module, the fleet migration as the schema-upgrade hook, the access-right groups, the
// application title, the company, personnel and fleet modules and, unless the run mode is 2,
// the profile module. Defined with the modules.
void RegisterModules(Registry& registry, int runMode);

}  // namespace avto::modules
