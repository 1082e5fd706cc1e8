#include "modules/profile/profile_module.h"

namespace avto::modules::profile {

namespace {

modules::ModuleInfo Descriptor() {
  using modules::MenuItem;
  const std::string mod = "profile";
  // The client opens these pages from the account menu, not from the side menu.
  modules::Menu top = MenuItem("profile", "profile");
  top.expanded = true;
  top.hidden = true;
  top.children = {
      MenuItem("profilesettings", "settings", mod),
      MenuItem("changepass", "changepass", mod),
  };

  modules::ModuleInfo info;
  info.name = mod;
  info.icon = "account-cog";
  info.visible = false;
  info.menu = {top};
  info.weight = 0;
  return info;
}

}  // namespace

ProfileModule::ProfileModule() : BuiltinModule(Descriptor(), {"", "", "lang/profile.yaml"}) {}

}  // namespace avto::modules::profile
