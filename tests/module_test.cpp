/*
 * Checks the module registry and the built-in modules against fixed tables of expected values: the
 * module order, the module list of each run mode, access groups, menu translation and JSON,
 * descriptors, catalogue texts, merged base schemas, migrations, initial rows and interface
 * descriptions. Small helpers (FakeModule, Names, Find, FindItem, LoadSchema, LoadScreens,
 * Flatten, Controls) turn registry and schema contents into comparable values. Each test builds
 * its own Registry, so no state is shared between tests. Order of calls matters throughout: core
 * catalogue before InitAll, core base before module bases, and the core gui before module guis.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/lang.h"
#include "core/resources.h"
#include "engine/db.h"
#include "engine/schema.h"
#include "gui/gui.h"
#include "modules/module.h"
#include "testutil.h"

namespace avto {
namespace {

using modules::Menu;
using modules::ModuleInfo;
using modules::Registry;

// A module that only has a descriptor.
class FakeModule : public modules::Module {
 public:
  // Only the name and weight are set; every other descriptor member keeps its default, which is
  // enough for the ordering test without any resources.
  FakeModule(std::string name, int weight) {
    info_.name = std::move(name);
    info_.weight = weight;
  }
  // Empty views stand for a module with no base or interface description.
  std::string_view BaseData() const override { return {}; }
  Status Close() override { return Ok(); }
  std::string_view GuiData() const override { return {}; }
  // Returns info_ by value, so callers cannot change the stored descriptor.
  ModuleInfo Info() const override { return info_; }
  // Does nothing and succeeds, so it never touches the router or adds catalogue texts.
  Status Init(http::Router*, base::lang::Catalogue&) override { return Ok(); }

 private:
  ModuleInfo info_;
};

// Collects names in the registry's own iteration order, which the tests compare against an
// expected order.
std::vector<std::string> Names(const Registry& r) {
  std::vector<std::string> names;
  for (const auto& m : r.Modules()) names.push_back(m->Info().name);
  return names;
}

// Linear search by name returning a non-owning pointer to the module held by the registry; nullptr
// when no module matches, and the first match when names repeat.
modules::Module* Find(const Registry& r, std::string_view name) {
  for (const auto& m : r.Modules()) {
    if (m->Info().name == name) return m.get();
  }
  return nullptr;
}

// The item of a menu (any depth) opening page `name`.
const Menu* FindItem(const std::vector<Menu>& menu, std::string_view name) {
  // Depth first, checking an item before its children, so a parent wins over a descendant of the
  // same name; nullptr when nothing at any depth matches.
  for (const Menu& item : menu) {
    if (item.name == name) return &item;
    if (const Menu* found = FindItem(item.children, name)) return found;
  }
  return nullptr;
}

class ModuleTest : public ::testing::Test {
 protected:
  // ASSERT in a helper only returns from the helper on failure; the calling test carries on.
  // Loading the core texts first mirrors start-up, so module texts later meet the core keys.
  static void LoadCoreCatalogue(const Registry& r) {
    ASSERT_TRUE(r.Texts().LoadYaml(*core::res::Get("lang/core.yaml")).ok());
  }
};

// ---- registry ----

TEST_F(ModuleTest, NewModuleOrdersByWeightLaterEqualWeightFirst) {
  // Each test gets a fresh registry, so registrations never leak between tests.
  Registry r;
  const std::vector<std::pair<std::string, int>> regs = {
      {"w25", 25}, {"w2", 2}, {"first1", 1}, {"second1", 1}, {"w0", 0}};
  for (const auto& [name, weight] : regs) r.NewModule(std::make_unique<FakeModule>(name, weight));
  // Traced: weights ascend, and among the two weight-1 modules the later one, second1, is placed
  // before first1.
  EXPECT_EQ(Names(r), (std::vector<std::string>{"w0", "second1", "first1", "w2", "w25"}));

  // A heavier module registered last goes to the end.
  r.NewModule(std::make_unique<FakeModule>("w30", 30));
  EXPECT_EQ(Names(r).back(), "w30");
}

TEST_F(ModuleTest, RegistrationGivesTheModuleListOfEachRunMode) {
  // Run modes 0 and 1 include the profile module; mode 2 leaves it out.
  const struct {
    int mode;
    std::vector<std::string> names;
  } cases[] = {
      {0, {"profile", "avto", "personal", "company", "admin"}},
      {1, {"profile", "avto", "personal", "company", "admin"}},
      {2, {"avto", "personal", "company", "admin"}},
  };
  for (const auto& c : cases) {
    Registry r;
    // The module list depends only on the run mode passed here.
    modules::RegisterModules(r, c.mode);
    EXPECT_EQ(Names(r), c.names) << "mode " << c.mode;
    // The application title is readable straight after registration, before any InitAll, in every
    // mode.
    EXPECT_EQ(r.Texts().Text("apptitle"), "Контроль и учёт автотранспорта");
  }
}

TEST_F(ModuleTest, RegistrationFixesTheAccessGroups) {
  Registry r;
  // Mode 2 has no profile module, which is enough here since the profile is in no access group.
  modules::RegisterModules(r, 2);
  // The position in this list is the group number that TableGroups stores for each table.
  EXPECT_EQ(r.AccessGroups(),
            (std::vector<std::string>{"Администрирование", "АТС", "Персонал", "Организация"}));
  const std::vector<std::vector<std::string>> groups = {
      {"db", "users", "roles"},
      {"cars", "drivers", "insurance", "techinsp", "models", "producers", "body", "engmarks",
       "avtocolors", "cartypes", "fuel", "doccars", "journal", "reglament", "planto", "fines",
       "violations"},
      {"workers", "subdivs", "brigades", "docworkers"},
      {"companies", "branches", "doccompanies"},
  };
  size_t total = 0;
  // Index g is the expected group number: users maps to 0, cars to 1, workers to 2, companies to
  // 3.
  for (size_t g = 0; g < groups.size(); ++g) {
    for (const std::string& table : groups[g]) {
      auto it = r.TableGroups().find(table);
      ASSERT_NE(it, r.TableGroups().end()) << table;
      EXPECT_EQ(it->second, static_cast<int>(g)) << table;
    }
    total += groups[g].size();
  }
  // Comparing the map size with the sum of listed tables (3 + 17 + 4 + 3 = 27) proves no unlisted
  // table is restricted.
  EXPECT_EQ(r.TableGroups().size(), total);
  // Lookups outside the groups are not restricted.
  for (const char* table : {"towns", "paymethods", "countries", "doctypes", "kindmov"}) {
    // count is used rather than find so a missing key gives a plain zero.
    EXPECT_EQ(r.TableGroups().count(table), 0u) << table;
  }
}

// ---- menus ----

TEST_F(ModuleTest, LangMenuTranslatesTopItemsAndTheirChildrenOnly) {
  base::lang::Catalogue texts;
  // grand has a translation, yet it must stay a key at the third level, showing that depth, not a
  // missing text, decides.
  ASSERT_TRUE(texts.Load({{"top", "Верх"}, {"child", "Ребёнок"}, {"grand", "Внук"}}).ok());
  Menu child = modules::MenuItem("child", "c");
  child.children = {modules::MenuItem("grand", "g")};
  Menu top = modules::MenuItem("top", "t");
  top.children = {child, modules::MenuItem("nokey", "u")};
  std::vector<Menu> menu = {top, modules::MenuItem("grand", "t2")};
  // Translates titles in place; a key without a text keeps the key as its title.
  modules::LangMenu(menu, texts);
  EXPECT_EQ(menu[0].title, "Верх");
  EXPECT_EQ(menu[0].children[0].title, "Ребёнок");
  EXPECT_EQ(menu[0].children[0].children[0].title, "grand");  // third level stays a key
  EXPECT_EQ(menu[0].children[1].title, "nokey");              // unknown key stays
  // The same key grand at the top level is translated, so only the third level is skipped.
  EXPECT_EQ(menu[1].title, "Внук");                           // every top item is translated
}

TEST_F(ModuleTest, MenuJsonLeavesOutEmptyMembersAndServerOnlyOnes) {
  // A child item given a module, icon, mode, access and rights, to show which of them reach the
  // JSON.
  Menu item =
      modules::MenuItem("Пользователи", "accounts", "admin", "account-box-multiple-outline");
  item.mode = 3;
  item.access = "users";
  item.rights = 1;
  Menu top = modules::MenuItem("top", "t");
  top.children = {item};
  top.expanded = true;
  top.hidden = true;
  ModuleInfo info;
  info.name = "admin";
  info.icon = "hammer-wrench";
  info.visible = false;
  info.menu = {top};
  info.weight = 25;
  // ordered_json keeps the insertion order of the conversion, so the whole dump can be compared as
  // one string.
  nlohmann::ordered_json j = info;
  // Traced from the expected text: mode, access, rights and weight never appear; a false expanded
  // or hidden and an empty icon are dropped; module is sent even when empty. Item members come in
  // the order title, children, expanded, hidden, name, module, icon.
  EXPECT_EQ(j.dump(),
            R"({"name":"admin","icon":"hammer-wrench","visible":false,"menu":[{"title":"top",)"
            R"("children":[{"title":"Пользователи","name":"accounts","module":"admin",)"
            R"("icon":"account-box-multiple-outline"}],"expanded":true,"hidden":true,)"
            R"("name":"t","module":""}]})");

  // A module without a menu still sends an empty list.
  ModuleInfo bare;
  bare.name = "x";
  nlohmann::ordered_json empty = bare;
  // Module-level members are always present, even an empty icon and the default true for visible.
  EXPECT_EQ(empty.dump(), R"({"name":"x","icon":"","visible":true,"menu":[]})");
}

TEST_F(ModuleTest, BuiltInDescriptorsFollowTheMenuTable) {
  Registry r;
  // Mode 0 registers all five built-in modules, including the profile.
  modules::RegisterModules(r, 0);
  // Per module: icon, visible, weight and the (title, name, icon) of the top item and its
  // children, in order.
  const struct {
    std::string name, icon;
    bool visible;
    int weight;
    std::vector<std::vector<std::string>> items;
  } cases[] = {
      {"admin",
       "hammer-wrench",
       true,
       25,
       {{"admin", "admin", ""},
        {"users", "accounts", "account-box-multiple-outline"},
        {"database", "database", "database"},
        {"system", "system", "script-text-key-outline"}}},
      {"company",
       "domain",
       true,
       2,
       {{"company", "company", ""},
        {"compcard", "compcard", "bank"},
        {"counterparties", "companies", "domain"},
        {"branches", "branches", "source-branch"},
        {"docs", "doccompanies", "file-document-multiple-outline"}}},
      {"personal",
       "hammer-wrench",
       true,
       1,
       {{"personal", "personal", ""},
        {"workers", "workers", "account-multiple-outline"},
        {"docs", "docworkers", "file-document-multiple-outline"},
        {"references", "references", "view-grid-outline"}}},
      {"avto",
       "hammer-wrench",
       true,
       1,
       {{"avto", "avto", ""},
        {"ctrldate", "ctrldate", "calendar-alert"},
        {"atsdst", "ats", "truck-cargo-container"},
        {"journal", "journal", "notebook-outline"},
        {"drivers", "drivers", "clipboard-account-outline"},
        {"insurance", "insurance", "car-burst"},
        {"fines", "fines", "currency-rub"},
        {"techinsp", "techinsp", "truck-check-outline"},
        {"docs", "doccars", "file-document-multiple-outline"},
        {"references", "references", "view-grid-outline"}}},
      {"profile",
       "account-cog",
       false,
       0,
       {{"profile", "profile", ""},
        {"profilesettings", "settings", ""},
        {"changepass", "changepass", ""}}},
  };
  // Each module must have exactly one top item with an empty module and icon, whose children carry
  // the module's name and have no children of their own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    modules::Module* m = Find(r, c.name);
    ASSERT_NE(m, nullptr);
    ModuleInfo info = m->Info();
    EXPECT_EQ(info.icon, c.icon);
    EXPECT_EQ(info.visible, c.visible);
    EXPECT_EQ(info.weight, c.weight);
    ASSERT_EQ(info.menu.size(), 1u);
    const Menu& top = info.menu[0];
    // Titles are still catalogue keys here because InitAll has not run.
    std::vector<std::vector<std::string>> got = {{top.title, top.name, top.icon}};
    EXPECT_EQ(top.module, "");
    for (const Menu& child : top.children) {
      got.push_back({child.title, child.name, child.icon});
      EXPECT_EQ(child.module, c.name);
      EXPECT_TRUE(child.children.empty());
    }
    // Comparing whole (title, name, icon) triples also checks the count and order of children.
    EXPECT_EQ(got, c.items);
  }

  // Flags and rights of the items that have any.
  const struct {
    std::string module, item;
    bool expanded, hidden;
    int mode;
    std::string access;
    int rights;
  } flags[] = {
      {"admin", "admin", false, false, 0, "users", 1},
      {"admin", "accounts", false, false, 3, "", 0},
      {"admin", "database", false, false, 0, "db", 3},
      {"admin", "system", false, false, 0, "", 0},
      {"company", "company", true, false, 0, "companies", 1},
      {"personal", "personal", true, false, 0, "workers", 1},
      {"avto", "avto", true, false, 0, "cars", 1},
      {"avto", "doccars", false, false, 0, "", 0},
      {"profile", "profile", true, true, 0, "", 0},
      {"profile", "settings", false, false, 0, "", 0},
  };
  // Items are found by name at any depth, covering both top items and children; FindItem returns
  // the top item first when a child shares its name.
  for (const auto& f : flags) {
    SCOPED_TRACE(f.module + "/" + f.item);
    ModuleInfo info = Find(r, f.module)->Info();
    const Menu* item = FindItem(info.menu, f.item);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->expanded, f.expanded);
    EXPECT_EQ(item->hidden, f.hidden);
    EXPECT_EQ(item->mode, f.mode);
    EXPECT_EQ(item->access, f.access);
    EXPECT_EQ(item->rights, f.rights);
  }
}

TEST_F(ModuleTest, InitAddsCatalogueTextsAndTranslatesTheModulesOwnMenu) {
  Registry r;
  // The core catalogue goes in first so that InitAll adds module texts beside it and any clash is
  // detected.
  LoadCoreCatalogue(r);
  modules::RegisterModules(r, 0);
  modules::Module* avto = Find(r, "avto");
  // Before initialisation the documents item still shows its key docs.
  ASSERT_EQ(FindItem(avto->Info().menu, "doccars")->title, "docs");

  // Every module's texts go in beside the core ones without a clash.
  Status init = r.InitAll(nullptr);
  // The streamed error text is only evaluated when the assertion fails, so error() is never asked
  // of a good status.
  ASSERT_TRUE(init.ok()) << init.error().Text();

  // A copy taken after initialisation, used below both to check translations and to test that
  // edits stay local.
  ModuleInfo info = avto->Info();
  EXPECT_EQ(info.menu[0].title, "Автотранспорт");
  EXPECT_EQ(FindItem(info.menu, "doccars")->title, "Документы");
  EXPECT_EQ(FindItem(info.menu, "references")->title, "Справочники");
  EXPECT_EQ(FindItem(info.menu, "ats")->title, "АТС и ДСТ");
  EXPECT_EQ(FindItem(Find(r, "admin")->Info().menu, "accounts")->title, "Пользователи");
  EXPECT_EQ(FindItem(Find(r, "profile")->Info().menu, "settings")->title, "Настройки профиля");
  EXPECT_EQ(FindItem(Find(r, "company")->Info().menu, "compcard")->title, "Карточка предприятия");
  EXPECT_EQ(FindItem(Find(r, "personal")->Info().menu, "workers")->title, "Работники");
  // Texts used by the modules' endpoints.
  EXPECT_EQ(r.Texts().Format("errexistlogin", "ivan"), "Логин ivan уже существует");
  EXPECT_EQ(r.Texts().Text("ar3"), "Полный доступ");

  // Info hands out copies: changing one leaves the module's menu as it was.
  info.menu[0].title = "changed";
  info.menu[0].children.clear();
  ModuleInfo again = avto->Info();
  EXPECT_EQ(again.menu[0].title, "Автотранспорт");
  // Nine children: the avto entry in the descriptor test lists ten triples, the first being the
  // top item.
  EXPECT_EQ(again.menu[0].children.size(), 9u);

  // The texts are added once: a second initialisation meets its own keys.
  Status twice = Find(r, "personal")->Init(nullptr, r.Texts());
  ASSERT_FALSE(twice.ok());
  // Only the phrase is checked, so the key named in the message may be any of the module's keys.
  EXPECT_NE(twice.error().Text().find("has already been added"), std::string::npos);
}

TEST_F(ModuleTest, ModuleTextClashingWithTheCoreCatalogueFailsInit) {
  // The administration texts hold `users`; a catalogue that has it already refuses them.
  base::lang::Catalogue texts;
  ASSERT_TRUE(texts.Load({{"users", "x"}}).ok());
  // The registry is built on a catalogue that already holds a module key.
  Registry r(texts);
  modules::RegisterModules(r, 2);
  Status init = r.InitAll(nullptr);
  ASSERT_FALSE(init.ok());
  // The whole message is compared, so its exact wording, quotes included, must stay as it is.
  EXPECT_EQ(init.error().Text(), "Lang resourse \"users\" has already been added");
}

// ---- the built-in descriptions ----

// The core base with the descriptions of the registered modules merged and resolved.
std::unique_ptr<engine::Base> LoadSchema(const Registry& r) {
  // EXPECT instead of ASSERT because the function returns a value; on failure it returns nullptr
  // and the caller's ASSERT_TRUE(base) stops the test.
  auto core = engine::LoadBase(*core::res::Get("base/app.yaml"));
  EXPECT_TRUE(core.ok()) << core.error().Text();
  if (!core.ok()) return nullptr;
  // Moving the result out takes ownership of the base without a copy.
  std::unique_ptr<engine::Base> base = std::move(core).value();
  // Merges and resolves each registered module's description into the core base, in registry
  // order.
  Status st = modules::BaseData(r, *base);
  EXPECT_TRUE(st.ok()) << st.error().Text();
  return st.ok() ? std::move(base) : nullptr;
}

std::vector<std::string> TableNames(const engine::Base& b) {
  std::vector<std::string> names;
  // tablesList keeps the order in which the description declares its tables.
  for (const auto& t : b.tablesList) names.push_back(t->name);
  return names;
}

TEST_F(ModuleTest, BuiltInBasesMergeInModuleOrder) {
  // Modes 0 and 2 must give the same merged bases, since the profile adds no base.
  for (int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    Registry r;
    modules::RegisterModules(r, mode);
    auto base = LoadSchema(r);
    ASSERT_TRUE(base);

    // The personnel and profile modules have no base description and are skipped.
    ASSERT_EQ(base->modules.size(), 3u);
    const struct {
      std::string name;
      int version;
      std::vector<std::string> tables;
    } want[] = {
        {"avto", 29, {"paymethods", "avtocolors", "body",      "engmarks",  "fuel",     "models",
                      "producers",  "cartypes",   "kindmov",   "reglament", "towns",    "doctypes",
                      "cars",       "countries",  "subdivs",   "brigades",  "workers",  "drivers",
                      "insurance",  "techinsp",   "journal",   "planto",    "importdb", "doccars",
                      "docworkers", "fines",      "violations"}},
        {"company", 4, {"users", "companies", "branches", "doccompanies"}},
        {"admin", 1, {}},
    };
    // Index i lines up with the want table, so a different module order fails here.
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(base->modules[i]->name, want[i].name);
      EXPECT_EQ(base->modules[i]->version, want[i].version);
      EXPECT_EQ(TableNames(*base->modules[i]), want[i].tables);
    }
    // The administration module declares no tables but still has its own entry, version and
    // description.
    EXPECT_EQ(base->modules[2]->desc, "Таблицы Администрирование");
  }
}

TEST_F(ModuleTest, BuiltInBasesLinkTheTablesAsDeclared) {
  Registry r;
  modules::RegisterModules(r, 2);
  auto base = LoadSchema(r);
  ASSERT_TRUE(base);

  // Every link field of the fleet and organisation bases: table.field -> target.
  const std::set<std::string> want = {
      "cars.model>models",
      "cars.cartype>cartypes",
      "cars.engmark>engmarks",
      "cars.color>avtocolors",
      "cars.producer>producers",
      "cars.trailer>cars",
      "cars.owner>companies",
      "cars.regplace>towns",
      "cars.fuel>fuel",
      "cars.kindmov>kindmov",
      "cars.bodyt>body",
      "cars.branch>branches",
      "cars.subdiv>subdivs",
      "cars.brigade>brigades",
      "cars.charge>workers",
      "workers.citizen>countries",
      "workers.licencecountry>countries",
      "workers.company>companies",
      "workers.branch>branches",
      "workers.subdiv>subdivs",
      "workers.brigade>brigades",
      "drivers.driver>workers",
      "drivers.car>cars",
      "insurance.car>cars",
      "insurance.company>companies",
      "techinsp.car>cars",
      "journal.car>cars",
      "journal.reglament>reglament",
      "journal.company>companies",
      "planto.car>cars",
      "planto.reglament>reglament",
      "doccars.car>cars",
      "doccars.doctype>doctypes",
      "docworkers.worker>workers",
      "docworkers.doctype>doctypes",
      "fines.car>cars",
      "fines.driver>workers",
      "fines.violation>violations",
      "fines.paymethod>paymethods",
      "users.branch>branches",
      "users.id_role>roles",
      "doccompanies.company>companies",
      "doccompanies.doctype>doctypes",
  };
  // Links are gathered as table.field>target strings in a set, so order is ignored but every one
  // of the 43 expected links must match exactly.
  std::set<std::string> got;
  for (const auto& module : base->modules) {
    for (const auto& t : module->tablesList) {
      // Every table of a module description needs a title.
      EXPECT_FALSE(t->title.empty()) << t->name;
      for (const engine::Field& f : t->fields) {
        // The id field is the only field allowed without a title.
        if (f.name != "id") {
          EXPECT_FALSE(f.title.empty()) << t->name << "." << f.name;
        }
        if (f.colType == engine::kLink) got.insert(t->name + "." + f.name + ">" + f.link);
      }
    }
  }
  EXPECT_EQ(got, want);

  // A trailer refers to its own table; the lookups are found from where they are used.
  const engine::Table* cars = base->Schema("cars");
  ASSERT_NE(cars, nullptr);
  // joined lists the table,field pairs that refer to a table; cars,trailer shows the self link was
  // resolved.
  EXPECT_NE(std::find(cars->joined.begin(), cars->joined.end(), "cars,trailer"),
            cars->joined.end());
  // Three: doctypes is the target of doccars.doctype, docworkers.doctype and doccompanies.doctype
  // in the links above.
  EXPECT_EQ(base->Schema("doctypes")->joined.size(), 3u);

  // The memory tables.
  std::set<std::string> memory;
  // tables covers the whole merged base, core tables included; colors is in none of the module
  // table lists checked above.
  for (const auto& [name, t] : base->tables) {
    if (t->isMemory) memory.insert(name);
  }
  EXPECT_EQ(memory,
            (std::set<std::string>{"paymethods", "avtocolors", "body", "engmarks", "fuel", "models",
                                   "producers", "cartypes", "kindmov", "towns", "doctypes",
                                   "countries", "subdivs", "brigades", "colors"}));

  // Every restricted table exists (`db` is the pseudo-table of database maintenance).
  for (const auto& [table, group] : r.TableGroups()) {
    if (table != "db") {
      EXPECT_NE(base->Schema(table), nullptr) << table;
    }
  }
}

TEST_F(ModuleTest, BuiltInCombosKeepTheirIds) {
  Registry r;
  modules::RegisterModules(r, 2);
  auto base = LoadSchema(r);
  ASSERT_TRUE(base);

  // Lists stored as bit sets need power-of-two ids.
  const struct {
    std::string table, field;
    size_t items;
  } checks[] = {{"workers", "profession", 7},
                {"workers", "class", 16},
                {"workers", "dstclass", 9},
                {"companies", "orgtype", 7}};
  // Each list must have exactly the given count and ids 1, 2, 4, …; for class, 16 items end with 1
  // << 15 = 32768.
  for (const auto& c : checks) {
    const engine::Field* f = base->Schema(c.table)->FieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(f->colType, engine::kCheck);
    ASSERT_EQ(f->list.size(), c.items) << c.field;
    // The shift is done in int64_t so the expected value has the id's width.
    for (size_t i = 0; i < f->list.size(); ++i) EXPECT_EQ(f->list[i].id, int64_t{1} << i);
  }
  // A worker who is a driver and a mechanic stores 5.
  const auto& prof = base->Schema("workers")->FieldByName("profession")->list;
  EXPECT_EQ(prof[0].title, "Водитель");
  EXPECT_EQ(prof[2].title, "Механик");

  // The deadline codes are built from these ids.
  const auto& insure = base->Schema("insurance")->FieldByName("insuretype")->list;
  // Plain numbered ids, not bit sets: the first is 1 and the fourth is 4.
  ASSERT_EQ(insure.size(), 4u);
  EXPECT_EQ(insure[0].id, 1);
  EXPECT_EQ(insure[0].title, "ОСАГО");
  EXPECT_EQ(insure[3].id, 4);
  EXPECT_EQ(insure[3].title, "Зелёная карта");
  const auto& insp = base->Schema("techinsp")->FieldByName("techinsptype")->list;
  ASSERT_EQ(insp.size(), 4u);
  EXPECT_EQ(insp[3].id, 4);
  EXPECT_EQ(insp[3].title, "ПТО");
  // Only the counts and the last title of these lists are fixed.
  EXPECT_EQ(base->Schema("cars")->FieldByName("category")->list.size(), 17u);
  EXPECT_EQ(base->Schema("journal")->FieldByName("typejournal")->list.size(), 6u);
  EXPECT_EQ(base->Schema("cars")->FieldByName("ecoclass")->list.back().title, "Евро 4");
}

// The registration's migration comes with the merged base: a new workspace of it has what only
// the fleet migration makes (the mileage ranking of the maintenance list). The same modules
// registered without it, in the same process, make none.
TEST_F(ModuleTest, RegistrationGivesTheMergedBaseItsMigration) {
  // Runs once with the registration's migration and once with it removed on an otherwise identical
  // registry.
  for (bool migration : {true, false}) {
    SCOPED_TRACE(migration);
    Registry r;
    modules::RegisterModules(r, 2);
    // Clearing the migration is done before the bases are merged, so the merged base gets none.
    if (!migration) r.SetMigration(nullptr);
    auto base = LoadSchema(r);
    ASSERT_TRUE(base);
    // migrate converts to bool, true only when a migration is attached.
    EXPECT_EQ(static_cast<bool>(base->migrate), migration);
    // A fresh temporary directory each round; the storage directory must exist before CreateDB is
    // handed its path.
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "storage");
    auto db = engine::DB::CreateDB("sqlite", (dir.path() / "app.db").string(),
                                   (dir.path() / "storage").string(), *base);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    // Only the fleet migration creates planto_remain, so its presence tells whether the migration
    // ran on the new workspace.
    auto rank = (*db)->IsExistTable("planto_remain");
    ASSERT_TRUE(rank.ok());
    EXPECT_EQ(*rank, migration);
  }
}

TEST_F(ModuleTest, NewWorkspaceHasTheInitialRowsOfTheBuiltInBases) {
  Registry r;
  LoadCoreCatalogue(r);
  modules::RegisterModules(r, 2);
  auto base = LoadSchema(r);
  ASSERT_TRUE(base);
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "storage");
  // Creating the workspace is what inserts the initial rows checked below.
  auto db = engine::DB::CreateDB("sqlite", (dir.path() / "app.db").string(),
                                 (dir.path() / "storage").string(), *base);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  engine::sql::Database& conn = (*db)->Sql();

  auto one = [&](const std::string& query, const engine::sql::Args& args = {}) {
    auto row = conn.QueryRow(query, args);
    EXPECT_TRUE(row.ok()) << query << ": " << (row.ok() ? "" : row.error().Text());
    return row.ok() ? engine::sql::AsText((*row)[0]) : std::string("<none>");
  };
  const struct {
    std::string table;
    int rows;
  } counts[] = {{"fuel", 2},        {"cartypes", 7},   {"kindmov", 8},    {"doctypes", 7},
                {"violations", 34}, {"paymethods", 0}, {"avtocolors", 0}, {"body", 0},
                {"engmarks", 0},    {"models", 0},     {"producers", 0},  {"towns", 0},
                {"countries", 0},   {"subdivs", 0},    {"brigades", 0},   {"reglament", 0},
                {"cars", 0},        {"workers", 0},    {"users", 0},      {"companies", 0}};
  for (const auto& c : counts) {
    // Counts are compared as text because the helper turns every value into a string, so 34 must
    // read "34".
    EXPECT_EQ(one("SELECT count(*) FROM " + c.table), std::to_string(c.rows)) << c.table;
  }
  // The inner ORDER BY fixes the order in which group_concat joins the names.
  EXPECT_EQ(one("SELECT group_concat(name, '|') FROM (SELECT name FROM fuel ORDER BY id)"),
            "Бензин|Дизель");
  // With DESC, the row returned is the one with the highest id, the last one inserted.
  EXPECT_EQ(one("SELECT name FROM kindmov ORDER BY id DESC"), "Конечности");

  // The catalogue of offences: first and last rows as given, articles covering two offences.
  EXPECT_EQ(one("SELECT article || '|' || name || '|' || fine FROM violations ORDER BY id"),
            "12.1.1|Управление транспортным средством, не зарегистрированным в установленном "
            "порядке|500-800 рублей");
  EXPECT_EQ(one("SELECT article || '|' || name || '|' || fine FROM violations ORDER BY id DESC"),
            "12.36.1|Говорил по телефону без гарнитуры во время езды|1 500 рублей");
  // Arguments are bound as std::string so they match the parameter type of the query.
  EXPECT_EQ(one("SELECT count(*) FROM violations WHERE article=?", {std::string("12.1.1")}), "2");
  EXPECT_EQ(one("SELECT count(*) FROM violations WHERE article=?", {std::string("12.20")}), "2");
  // Zero rows here means every offence has an article under 12 and a non-empty name and fine.
  EXPECT_EQ(one("SELECT count(*) FROM violations WHERE article NOT LIKE '12.%' OR name='' OR "
                "fine=''"),
            "0");

  // Version rows of every module with a base description.
  const struct {
    std::string name, value;
  } versions[] = {{"ver_avto", "29"}, {"ver_company", "4"}, {"ver_admin", "1"}};
  // Each module with a base description gets a ver_<module> row holding its version, matching the
  // versions checked in the merge test.
  for (const auto& v : versions) {
    EXPECT_EQ(one("SELECT value FROM settings WHERE name=?", {v.name}), v.value) << v.name;
  }
  // The personnel module has no base description, so no version row exists and the row query
  // fails.
  EXPECT_FALSE(conn.QueryRow("SELECT value FROM settings WHERE name='ver_personal'").ok());
}

// ---- the built-in interface descriptions ----

// Every control of a tree, depth first.
void Flatten(const std::vector<gui::Ctrl>& ctrls, std::vector<const gui::Ctrl*>& out) {
  // Pre-order: a control comes before its children, so Controls returns controls in the order they
  // appear in the card.
  for (const gui::Ctrl& c : ctrls) {
    out.push_back(&c);
    Flatten(c.ctrls, out);
  }
}

// An empty field picks every control; otherwise only those bound to that field, still in
// depth-first order, which the tests rely on when they take [0] and [1]. The pointers stay valid
// while the card lives.
std::vector<const gui::Ctrl*> Controls(const gui::Card& card, std::string_view field = {}) {
  std::vector<const gui::Ctrl*> all, picked;
  Flatten(card.ctrls, all);
  for (const gui::Ctrl* c : all) {
    if (field.empty() || c->field == field) picked.push_back(c);
  }
  return picked;
}

// gui is null whenever any loading step failed; base may be set even then.
struct Screens {
  std::unique_ptr<engine::Base> base;
  std::unique_ptr<gui::Gui> gui;
};

// The start-up order: core base, core gui against it, module bases, then module guis.
Screens LoadScreens(const Registry& r) {
  Screens s;
  // The core base is loaded on its own first, because the core interface is checked against it
  // before any module base is merged.
  auto core = engine::LoadBase(*core::res::Get("base/app.yaml"));
  EXPECT_TRUE(core.ok()) << core.error().Text();
  if (!core.ok()) return s;
  s.base = std::move(core).value();
  auto coreGui = gui::LoadGui(*core::res::Get("gui/app.yaml"), *s.base);
  EXPECT_TRUE(coreGui.ok()) << coreGui.error().Text();
  // The core gui is kept in a local until the module bases merge, so a failed merge leaves s.gui
  // null.
  if (!coreGui.ok()) return s;
  Status bases = modules::BaseData(r, *s.base);
  EXPECT_TRUE(bases.ok()) << bases.error().Text();
  if (!bases.ok()) return s;
  s.gui = std::move(coreGui).value();
  Status guis = modules::GuiData(r, *s.base, *s.gui);
  EXPECT_TRUE(guis.ok()) << guis.error().Text();
  // A failed interface merge drops the gui, which makes the tests' ASSERT_TRUE(s.gui) fail.
  if (!guis.ok()) s.gui.reset();
  return s;
}

TEST_F(ModuleTest, BuiltInGuisLoadAndMergeInModuleOrder) {
  for (int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    Registry r;
    modules::RegisterModules(r, mode);
    Screens s = LoadScreens(r);
    ASSERT_TRUE(s.gui);
    std::vector<std::string> names;
    // Unlike the bases, personal has an interface description, so it appears here between avto and
    // company; the profile has none.
    for (const auto& m : s.gui->modules)
      names.push_back(m->name + "/" + std::to_string(m->version));
    EXPECT_EQ(names, (std::vector<std::string>{"avto/1", "personal/1", "company/1", "admin/1"}));
  }
}

TEST_F(ModuleTest, BuiltInGridsNameExistingColumns) {
  Registry r;
  modules::RegisterModules(r, 2);
  Screens s = LoadScreens(r);
  ASSERT_TRUE(s.gui);

  // Which description holds each grid, and the titles of its column sets.
  const struct {
    std::string module, table;
    std::vector<std::string> titles;
  } grids[] = {
      {"avto", "users", {"По умолчанию"}},
      {"avto", "cars", {"Пасп. данные", "Регистрация", "Гараж"}},
      {"avto", "reglament", {"По умолчанию"}},
      {"avto", "drivers", {"По умолчанию"}},
      {"avto", "insurance", {"По умолчанию"}},
      {"avto", "fines", {"По умолчанию"}},
      {"avto", "violations", {"По умолчанию"}},
      {"avto", "journal", {"По умолчанию"}},
      {"avto", "techinsp", {"По умолчанию"}},
      {"avto", "doccars", {"По умолчанию"}},
      {"avto", "planto", {"По умолчанию"}},
      {"company", "branches", {"По умолчанию"}},
      {"company", "companies", {"По умолчанию"}},
      {"company", "doccompanies", {"По умолчанию"}},
      {"personal", "workers", {"Трудоустройство", "Вод. удост.", "Перс. данные", "Удост. тракт."}},
      {"personal", "docworkers", {"По умолчанию"}},
  };
  size_t own = 0;
  for (const auto& m : s.gui->modules) own += m->grids.size();
  // The total over all modules equals the 16 listed grids, so no module holds an unlisted grid.
  EXPECT_EQ(own, std::size(grids));
  for (const auto& g : grids) {
    SCOPED_TRACE(g.table);
    const gui::Grid* grid = nullptr;
    for (const auto& m : s.gui->modules) {
      if (m->name != g.module) continue;
      // If a module held two grids for one table, the last one would be used.
      for (const gui::Grid& mg : m->grids) {
        if (mg.table == g.table) grid = &mg;
      }
    }
    ASSERT_NE(grid, nullptr);
    // Gui::Grid must return the very object stored in that module, not a copy.
    EXPECT_EQ(s.gui->Grid(g.table), grid);
    const engine::Table* table = s.base->Schema(g.table);
    ASSERT_NE(table, nullptr);
    // Fixed columns must be fields of the grid's table.
    for (const std::string& col : grid->fix) EXPECT_NE(table->FieldByName(col), nullptr) << col;
    std::vector<std::string> titles;
    for (size_t i = 0; i < grid->list.size(); ++i) {
      const gui::GridItem& set = grid->list[i];
      // Column sets are numbered from 1 in order: the set at index 0 has id 1.
      EXPECT_EQ(set.id, static_cast<int64_t>(i + 1));
      titles.push_back(set.title);
      ASSERT_FALSE(set.columns.empty());
      for (const std::string& col : set.columns) {
        const engine::Field* f = table->FieldByName(col);
        ASSERT_NE(f, nullptr) << col;
        // Columns of a set may only name fields that are not hidden.
        EXPECT_FALSE(f->IsHidden()) << col;
      }
    }
    EXPECT_EQ(titles, g.titles);
  }
  EXPECT_EQ(s.gui->Grid("drivers")->fix, (std::vector<std::string>{"driver", "car"}));
  EXPECT_EQ(s.gui->Grid("fines")->fix, (std::vector<std::string>{"date", "car"}));
  // The third column set of cars, Гараж, ends with the trailer link.
  EXPECT_EQ(s.gui->Grid("cars")->list[2].columns.back(), "trailer");
}

TEST_F(ModuleTest, BuiltInCardsCoverTheEditedTables) {
  Registry r;
  modules::RegisterModules(r, 2);
  Screens s = LoadScreens(r);
  ASSERT_TRUE(s.gui);

  const struct {
    std::string module, card, title;
  } cards[] = {
      {"avto", "models", "Модель ТС"},
      {"avto", "producers", "Производители"},
      {"avto", "doctypes", "Тип документа"},
      {"avto", "avtocolors", "Цвет ТС"},
      {"avto", "engmarks", "Модель двигателя"},
      {"avto", "cartypes", "Тип ТС"},
      {"avto", "towns", "Нас. пункты"},
      {"avto", "fuel", "Вид топлива"},
      {"avto", "body", "Тип кузова"},
      {"avto", "kindmov", "Вид движителя"},
      {"avto", "reglament", "Виды регламентных работ"},
      {"avto", "cars", "Карточка АТС"},
      {"avto", "drivers", "Привязка водителя"},
      {"avto", "insurance", "Страхование"},
      {"avto", "techinsp", ""},
      {"avto", "fines", "Штрафы"},
      {"avto", "violations", "Виды нарушений"},
      {"avto", "planto", "План техобслуживания"},
      {"avto", "journal", ""},
      {"avto", "doccars", ""},
      {"personal", "subdivs", "Подразделение"},
      {"personal", "brigades", "Бригада"},
      {"personal", "countries", "Страна"},
      {"personal", "workers", "Карточка работника"},
      {"personal", "docworkers", ""},
      {"company", "users", "Карточка пользователя"},
      {"company", "companies", "Карточка организации"},
      {"company", "branches", "Карточка филиала"},
      {"company", "doccompanies", ""},
      {"admin", "roles", "Карточка группы"},
  };
  size_t own = 0;
  for (const auto& m : s.gui->modules) own += m->cards.size();
  // 30 cards in total: 20 from avto, 5 from personal, 4 from company and 1 from admin, so no card
  // goes unlisted.
  EXPECT_EQ(own, std::size(cards));
  for (const auto& c : cards) {
    SCOPED_TRACE(c.card);
    const gui::Card* card = s.gui->Card(c.card);
    ASSERT_NE(card, nullptr);
    // Cards are keyed by their table, so the lookup name and the card's table must agree.
    EXPECT_EQ(card->table, c.card);
    EXPECT_EQ(card->title, c.title);
    bool inModule = false;
    for (const auto& m : s.gui->modules) {
      // Pointer identity proves the card found by name is the one held by the expected module; the
      // users card, for one, comes from company although its grid is in avto.
      for (const gui::Card& mc : m->cards) inModule |= (m->name == c.module && &mc == card);
    }
    EXPECT_TRUE(inModule) << c.module;
    // Conditions name fields of the card's table.
    const engine::Table* table = s.base->Schema(card->table);
    for (const gui::Ctrl* ctrl : Controls(*card)) {
      if (!ctrl->ifField.empty()) {
        EXPECT_NE(table->FieldByName(ctrl->ifField), nullptr) << ctrl->ifField;
      }
      if (!ctrl->ifNot.empty()) {
        EXPECT_NE(table->FieldByName(ctrl->ifNot), nullptr) << ctrl->ifNot;
      }
      // Controls bound to a real column need a title; virtual ones are exempt.
      if (!ctrl->field.empty() && !ctrl->isVirtual) {
        EXPECT_FALSE(ctrl->title.empty()) << ctrl->field;
      }
    }
  }

  // The lookups of the references pages can all be edited.
  for (const char* table :
       {"models", "producers", "cartypes", "engmarks", "kindmov", "avtocolors", "towns", "fuel",
        "body", "doctypes", "subdivs", "brigades", "countries"}) {
    // Each lookup on the references pages must have its own card to be editable.
    EXPECT_NE(s.gui->Card(table), nullptr) << table;
  }
}

// Mode 2 suffices because the car card is part of the fleet module, which every mode registers.
TEST_F(ModuleTest, CarCardRetitlesControlsForMachines) {
  Registry r;
  modules::RegisterModules(r, 2);
  Screens s = LoadScreens(r);
  ASSERT_TRUE(s.gui);
  const gui::Card& cars = *s.gui->Card("cars");

  // field -> (title shown for a vehicle, title shown for a machine)
  const struct {
    std::string field, vehicle, machine;
  } pairs[] = {{"odometer", "Пробег, км", "Пробег (моточасы)"},
               {"vin", "VIN", "Заводской №"},
               {"passnum", "ПТС №", "ПСМ №"}};
  for (const auto& p : pairs) {
    // Two controls per field: the vehicle one hidden by dst, then the machine one shown by dst, in
    // this order in the card.
    auto ctrls = Controls(cars, p.field);
    ASSERT_EQ(ctrls.size(), 2u) << p.field;
    EXPECT_EQ(ctrls[0]->ifNot, "dst");
    EXPECT_EQ(ctrls[0]->title, p.vehicle);
    EXPECT_EQ(ctrls[1]->ifField, "dst");
    EXPECT_EQ(ctrls[1]->title, p.machine);
  }
  auto trailer = Controls(cars, "trailer");
  ASSERT_EQ(trailer.size(), 2u);
  EXPECT_EQ(trailer[0]->title, "Тягач");
  EXPECT_EQ(trailer[0]->ifField, "istrailer");
  EXPECT_EQ(trailer[1]->title, "Прицеп");
  EXPECT_EQ(trailer[1]->ifNot, "istrailer");

  // The body block is replaced by the propulsion block for a machine.
  const gui::Ctrl* bodyBlock = nullptr;
  const gui::Ctrl* machineBlock = nullptr;
  // Div blocks are told apart by the field of their first control.
  for (const gui::Ctrl* c : Controls(cars)) {
    if (c->type != "div") continue;
    if (!c->ctrls.empty() && c->ctrls[0].field == "bodyt") bodyBlock = c;
    if (!c->ctrls.empty() && c->ctrls[0].field == "kindmov") machineBlock = c;
  }
  ASSERT_NE(bodyBlock, nullptr);
  ASSERT_NE(machineBlock, nullptr);
  EXPECT_EQ(bodyBlock->ifNot, "dst");
  // The body block holds six controls; the machine block holds two, the second being dimens.
  EXPECT_EQ(bodyBlock->ctrls.size(), 6u);
  EXPECT_EQ(machineBlock->ifField, "dst");
  ASSERT_EQ(machineBlock->ctrls.size(), 2u);
  EXPECT_EQ(machineBlock->ctrls[1].field, "dimens");

  // Tabs of the card, in order.
  std::vector<std::string> tabs;
  // Tabs are collected depth first, so their order is the order in the card.
  for (const gui::Ctrl* c : Controls(cars)) {
    if (c->type == "tab") tabs.push_back(c->title);
  }
  EXPECT_EQ(tabs, (std::vector<std::string>{"Пасп. данные", "Регистрация", "Гараж", "Тех. хар.",
                                            "Фото"}));
  // Controls completed from the schema: the model is typed with lookups that may add a model.
  const gui::Ctrl* model = Controls(cars, "model")[0];
  EXPECT_EQ(model->type, "link");
  EXPECT_EQ(model->link, "models");
  EXPECT_TRUE(model->linkEdit);
  EXPECT_TRUE(model->req);
  EXPECT_EQ(Controls(cars, "cartype")[0]->type, "combo");
  EXPECT_EQ(Controls(cars, "photo")[0]->size, 16);
}

TEST_F(ModuleTest, OtherCardsKeepTheirSpecialControls) {
  Registry r;
  // Mode 0 registers every module, profile included.
  modules::RegisterModules(r, 0);
  Screens s = LoadScreens(r);
  ASSERT_TRUE(s.gui);

  // A new plan gets its date and mileage computed, so they show for saved plans only.
  const gui::Card& plan = *s.gui->Card("planto");
  // ifField id shows a control only once the record has an id, that is, after it has been saved.
  EXPECT_EQ(Controls(plan, "start")[0]->ifField, "id");
  EXPECT_EQ(Controls(plan, "odometer")[0]->ifField, "id");
  EXPECT_TRUE(Controls(plan, "reglament")[0]->ifField.empty());

  // The password of a user is no column.
  const gui::Card& users = *s.gui->Card("users");
  auto pass = Controls(users, "password");
  ASSERT_EQ(pass.size(), 1u);
  EXPECT_TRUE(pass[0]->isVirtual);
  EXPECT_EQ(pass[0]->type, "input");
  EXPECT_EQ(pass[0]->title, "Пароль");
  EXPECT_EQ(pass[0]->width, 13);
  // The password control is virtual: the users table has no such field.
  EXPECT_EQ(s.base->Schema("users")->FieldByName("password"), nullptr);
  EXPECT_EQ(Controls(users, "id_role")[0]->type, "link");

  // The group card: its name, then the heading under which the editor adds the rights.
  const gui::Card& roles = *s.gui->Card("roles");
  // Exactly two top-level controls: the required name and the heading.
  ASSERT_EQ(roles.ctrls.size(), 2u);
  EXPECT_EQ(roles.ctrls[0].field, "name");
  EXPECT_TRUE(roles.ctrls[0].req);
  EXPECT_EQ(roles.ctrls[1].type, "head");
  // The heading title is still the key accessrights.
  EXPECT_EQ(roles.ctrls[1].title, "accessrights");

  // Money and multi-line controls.
  const gui::Ctrl* cost = Controls(*s.gui->Card("insurance"), "cost")[0];
  EXPECT_EQ(cost->type, "money");
  EXPECT_EQ(cost->size, 2);
  const gui::Ctrl* place = Controls(*s.gui->Card("fines"), "place")[0];
  EXPECT_EQ(place->type, "text");
  EXPECT_EQ(place->size, 2);
  EXPECT_EQ(Controls(*s.gui->Card("workers"), "profession")[0]->title, "Должность/Специальность");
  EXPECT_EQ(Controls(*s.gui->Card("workers"), "class")[0]->type, "checks");
  // The organisation type control carries all seven items of the bit-set list checked in the combo
  // test.
  EXPECT_EQ(Controls(*s.gui->Card("companies"), "orgtype")[0]->list.size(), 7u);
}

}  // namespace
}  // namespace avto
