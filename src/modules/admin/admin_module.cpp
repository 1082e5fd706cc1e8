/*
 * Builds the administration module's description and menu, and wires its parts to the application.
 * Init sets up a timer that periodically measures disk usage, but only when the router's context
 * has a pool. AddRoutes creates the export and import handler and registers the group, user,
 * system and backup endpoints. Close stops these parts in a fixed order, and the destructor runs
 * it too.
 */
#include "modules/admin/admin_module.h"

#include "base/timer.h"
#include "http/context.h"
#include "http/router.h"
#include "modules/admin/access_api.h"
#include "modules/admin/disk_usage.h"
#include "modules/admin/export.h"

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

AdminModule::AdminModule(const modules::Registry& registry)
    : BuiltinModule(Descriptor(), {"base/admin.yaml", "gui/admin.yaml", "lang/admin.yaml"}),
      registry_(registry) {}

// The Status of Close is discarded here, so a failure while closing the base module is not
// reported anywhere.
AdminModule::~AdminModule() {
  (void)Close();
}

Status AdminModule::Init(http::Router* router, base::lang::Catalogue& texts) {
  AVTO_TRY(BuiltinModule::Init(router, texts));
  // Without a router or a pool, neither the action nor the timer exists, and Close skips them
  // through its null checks.
  if (router != nullptr && router->Ctx().pool != nullptr) {
    diskUsage_ = std::make_shared<AdminAction>(*router->Ctx().pool);
    timer_ = std::make_unique<base::timer::Timer>(kDiskUsagePeriod);
    timer_->AddTask(diskUsage_);
  }
  return Ok();
}

Status AdminModule::Close() {
  // The timer stops first so that no new tick begins; the action's Stop then waits for a run
  // already in progress, and the transfers wait for exports still being written.
  if (timer_) timer_->Stop();
  if (diskUsage_) diskUsage_->Stop();
  if (transfers_) transfers_->Close();
  return BuiltinModule::Close();
}

Status AdminModule::AddRoutes(http::Router& router) {
  // Transfers exists only after AddRoutes, so a Close before it finds transfers_ empty.
  transfers_ = std::make_unique<Transfers>(router.Ctx());
  transfers_->AddRoutes(router);
  AVTO_TRY(AddGroupRoutes(router, registry_.AccessGroups()));
  AVTO_TRY(AddUserRoutes(router));
  AVTO_TRY(AddSystemRoutes(router));
  AVTO_TRY(AddBackupRoutes(router));
  return Ok();
}

}  // namespace avto::modules::admin
