/*
 * Builds the menus a user sees: FilterMenu keeps items passing the rights and run-mode tests,
 * filtering kept items' children likewise, and AppModules applies it to every registered module's
 * descriptor, in registry order.
 */
#include "modules/appmenu.h"

#include "pool/user.h"

namespace avto::http {

std::vector<modules::Menu> FilterMenu(const std::vector<modules::Menu>& menu,
                                      const pool::User& user, int runMode) {
  std::vector<modules::Menu> out;
  for (const auto& item : menu) {
    bool rights = item.rights <= 0 || user.Access(item.access, item.rights).ok();
    // Bit runMode of mode must be set, or mode be 0 for all modes: mode 6 allows run modes 1 and
    // 2.
    bool mode = item.mode == 0 || (item.mode & (1 << runMode)) != 0;
    if (!rights || !mode) continue;
    modules::Menu kept = item;
    if (!item.children.empty()) kept.children = FilterMenu(item.children, user, runMode);
    out.push_back(std::move(kept));
  }
  return out;
}

nlohmann::ordered_json AppModules(const modules::Registry& registry, const pool::User& user,
                                  int runMode) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : registry.Modules()) {
    modules::ModuleInfo info = m->Info();
    info.menu = FilterMenu(info.menu, user, runMode);
    list.push_back(info);
  }
  return list;
}

}  // namespace avto::http
