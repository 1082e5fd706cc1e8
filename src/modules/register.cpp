// The application's module registration.
#include "base/lang.h"
#include "modules/admin/admin_module.h"
#include "modules/company/company_module.h"
#include "modules/fleet/avto_module.h"
#include "modules/fleet/migrate.h"
#include "modules/module.h"
#include "modules/personal/personal_module.h"
#include "modules/profile/profile_module.h"

namespace avto::modules {

// The order of NewModule calls does not decide list order; weight does, with later calls first
// among equal weights. The admin module receives the registry itself.
void RegisterModules(Registry& registry, int runMode) {
  registry.NewModule(std::make_unique<admin::AdminModule>(registry));

  // BaseData later copies this hook into the merged base.
  registry.SetMigration(fleet::Migrate);

  // One rights character per group, in this order (see the group editor).
  registry.SetAccessGroups(
      {"Администрирование", "АТС", "Персонал", "Организация"},
      {
          // `db` is the pseudo-table of backup, restore, export, import.
          {"db", 0},        {"users", 0},     {"roles", 0},        {"cars", 1},
          {"drivers", 1},   {"insurance", 1}, {"techinsp", 1},     {"models", 1},
          {"producers", 1}, {"body", 1},      {"engmarks", 1},     {"avtocolors", 1},
          {"cartypes", 1},  {"fuel", 1},      {"doccars", 1},      {"journal", 1},
          {"reglament", 1}, {"planto", 1},    {"fines", 1},        {"violations", 1},
          {"workers", 2},   {"subdivs", 2},   {"brigades", 2},     {"docworkers", 2},
          {"companies", 3}, {"branches", 3},  {"doccompanies", 3},
      });

  // Set before InitAll loads the modules' texts, so a module texts file declaring this key would
  // fail as a duplicate.
  registry.Texts().Set("apptitle", "Контроль и учёт автотранспорта");

  registry.NewModule(std::make_unique<company::CompanyModule>());
  registry.NewModule(std::make_unique<personal::PersonalModule>());
  registry.NewModule(std::make_unique<fleet::AvtoModule>());
  // Run mode 2 leaves out the profile module, so its routes and menu never exist in that mode.
  if (runMode != 2) registry.NewModule(std::make_unique<profile::ProfileModule>());
}

}  // namespace avto::modules
