#include "modules/admin/admin_module.h"

namespace avto::modules::admin {

namespace {

modules::ModuleInfo Descriptor() {
  using modules::MenuItem;
  const std::string mod = "admin";
  modules::Menu top = MenuItem("admin", "admin");
  top.access = "users";
  top.rights = 1;

  // Accounts are managed only where users sign in (modes 0 and 1).
  modules::Menu accounts = MenuItem("users", "accounts", mod, "account-box-multiple-outline");
  accounts.mode = 3;
  modules::Menu database = MenuItem("database", "database", mod, "database");
  database.access = "db";
  database.rights = 3;
  top.children = {accounts, database, MenuItem("system", "system", mod, "script-text-key-outline")};

  modules::ModuleInfo info;
  info.name = mod;
  info.icon = "hammer-wrench";
  info.visible = true;
  info.menu = {top};
  info.weight = 25;
  return info;
}

}  // namespace

AdminModule::AdminModule()
    : BuiltinModule(Descriptor(), {"base/admin.yaml", "gui/admin.yaml", "lang/admin.yaml"}) {}

}  // namespace avto::modules::admin
