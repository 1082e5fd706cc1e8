#include "modules/personal/personal_module.h"

namespace avto::modules::personal {

namespace {

modules::ModuleInfo Descriptor() {
  using modules::MenuItem;
  const std::string mod = "personal";
  modules::Menu top = MenuItem("personal", "personal");
  top.expanded = true;
  top.access = "workers";
  top.rights = 1;
  top.children = {
      MenuItem("workers", "workers", mod, "account-multiple-outline"),
      MenuItem("docs", "docworkers", mod, "file-document-multiple-outline"),
      MenuItem("references", "references", mod, "view-grid-outline"),
  };

  modules::ModuleInfo info;
  info.name = mod;
  info.icon = "hammer-wrench";
  info.visible = true;
  info.menu = {top};
  info.weight = 1;
  return info;
}

}  // namespace

// The staff tables belong to the fleet base, so this module has no base description.
PersonalModule::PersonalModule()
    : BuiltinModule(Descriptor(), {"", "gui/personal.yaml", "lang/personal.yaml"}) {}

}  // namespace avto::modules::personal
