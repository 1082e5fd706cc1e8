/*
 * Turns module descriptors and their menus into the JSON the client receives, translates menu
 * titles through the catalogue, and implements BuiltinModule on top of the resources built into
 * the executable. The Registry keeps the modules sorted by weight and owns or borrows the
 * catalogue they fill. The two description passes, BaseData and then GuiData, walk that sorted
 * list: each module's base description is merged and linked first, so that every interface
 * description can be loaded against the complete base.
 */
#include "modules/module.h"

#include "base/lang.h"
#include "core/resources.h"
#include "engine/schema.h"
#include "gui/gui.h"

namespace avto::modules {

namespace {

// Written as a template so that json and ordered_json share a single key order (title, children,
// expanded, hidden, name, module, icon). The recursion serialises children at any depth, although
// LangMenu translates only two levels.
template <class Json>
void MenuToJson(Json& j, const Menu& m) {
  j = Json::object();
  j["title"] = m.title;
  if (!m.children.empty()) {
    Json children = Json::array();
    for (const Menu& child : m.children) {
      Json c;
      MenuToJson(c, child);
      children.push_back(std::move(c));
    }
    j["children"] = std::move(children);
  }
  if (m.expanded) j["expanded"] = true;
  if (m.hidden) j["hidden"] = true;
  j["name"] = m.name;
  j["module"] = m.module;
  if (!m.icon.empty()) j["icon"] = m.icon;
}

template <class Json>
void InfoToJson(Json& j, const ModuleInfo& info) {
  j = Json::object();
  j["name"] = info.name;
  j["icon"] = info.icon;
  j["visible"] = info.visible;
  Json menu = Json::array();
  for (const Menu& item : info.menu) {
    Json m;
    MenuToJson(m, item);
    menu.push_back(std::move(m));
  }
  j["menu"] = std::move(menu);
}

// A title whose key the catalogue lacks stays as the raw key.
void Translate(Menu& item, const base::lang::Catalogue& texts) {
  if (texts.Has(item.title)) item.title = texts.Text(item.title);
}

// The bytes of a built-in file; empty for an empty path or a missing file.
std::string_view Builtin(const std::string& path) {
  if (path.empty()) return {};
  // A missing file reads the same as an empty path, so BaseData and GuiData skip the module
  // instead of failing.
  return core::res::Get(path).value_or(std::string_view{});
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Menu& m) {
  MenuToJson(j, m);
}
void to_json(nlohmann::ordered_json& j, const ModuleInfo& m) {
  InfoToJson(j, m);
}
void to_json(nlohmann::json& j, const Menu& m) {
  MenuToJson(j, m);
}
void to_json(nlohmann::json& j, const ModuleInfo& m) {
  InfoToJson(j, m);
}

Menu MenuItem(std::string title, std::string name, std::string module, std::string icon) {
  Menu m;
  m.title = std::move(title);
  m.name = std::move(name);
  m.module = std::move(module);
  m.icon = std::move(icon);
  return m;
}

void LangMenu(std::vector<Menu>& menu, const base::lang::Catalogue& texts) {
  for (Menu& top : menu) {
    Translate(top, texts);
    for (Menu& child : top.children) Translate(child, texts);
  }
}

// ---- BuiltinModule ----

BuiltinModule::BuiltinModule(ModuleInfo info, Resources resources)
    : info_(std::move(info)), res_(std::move(resources)) {}

std::string_view BuiltinModule::BaseData() const {
  return Builtin(res_.base);
}

Status BuiltinModule::Close() {
  return Ok();
}

std::string_view BuiltinModule::GuiData() const {
  return Builtin(res_.gui);
}

ModuleInfo BuiltinModule::Info() const {
  return info_;
}

Status BuiltinModule::Init(http::Router* router, base::lang::Catalogue& catalogue) {
  // Unlike the base and gui files, a missing texts file is an error.
  if (!res_.lang.empty()) {
    auto texts = core::res::Get(res_.lang);
    if (!texts) return Error("missing built-in resource " + res_.lang);
    AVTO_TRY(catalogue.LoadYaml(*texts));
  }
  LangMenu(info_.menu, catalogue);
  // Without a router, as in tests, routes are skipped but texts and menu are still prepared.
  if (router != nullptr) AVTO_TRY(AddRoutes(*router));
  return Ok();
}

Status BuiltinModule::AddRoutes(http::Router&) {
  return Ok();
}

// ---- Registry ----

Registry::Registry(base::lang::Catalogue& texts) : texts_(&texts) {}

Registry::Registry()
    : ownTexts_(std::make_unique<base::lang::Catalogue>()), texts_(ownTexts_.get()) {}

Registry::~Registry() = default;

void Registry::NewModule(std::unique_ptr<Module> module) {
  const int weight = module->Info().weight;
  auto it = modules_.begin();
  while (it != modules_.end() && (*it)->Info().weight < weight) ++it;
  modules_.insert(it, std::move(module));
}

void Registry::SetAccessGroups(std::vector<std::string> groups, TableGroupMap tables) {
  accessGroups_ = std::move(groups);
  tableGroups_ = std::move(tables);
}

Status Registry::InitAll(http::Router* router) {
  for (auto& m : modules_) AVTO_TRY(m->Init(router, *texts_));
  return Ok();
}

void Registry::CloseAll() {
  // Every module gets its Close even when an earlier one fails.
  for (auto& m : modules_) (void)m->Close();
}

// ---- description passes ----

Status BaseData(const Registry& registry, engine::Base& core) {
  for (const auto& m : registry.Modules()) {
    std::string_view text = m->BaseData();
    if (text.empty()) continue;
    AVTO_ASSIGN_OR_RETURN(std::unique_ptr<engine::Base> base, engine::LoadBase(text));
    AVTO_TRY(engine::MergeBase(core, std::move(base)));
  }
  // The core base keeps its own migrate unless the registry's hook is set.
  if (registry.Migration()) core.migrate = registry.Migration();
  // Runs once, after every module is merged, so links between tables of different modules can
  // resolve.
  return engine::PostInit(core);
}

Status GuiData(const Registry& registry, const engine::Base& base, gui::Gui& core) {
  for (const auto& m : registry.Modules()) {
    std::string_view text = m->GuiData();
    if (text.empty()) continue;
    // Needs the merged base, so BaseData must have finished first.
    AVTO_ASSIGN_OR_RETURN(std::unique_ptr<gui::Gui> gui, gui::LoadGui(text, base));
    AVTO_TRY(gui::MergeGui(core, std::move(gui)));
  }
  return Ok();
}

}  // namespace avto::modules
