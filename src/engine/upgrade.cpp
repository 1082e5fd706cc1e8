// Bringing an existing database up to the versions of the base descriptions. The upgrade
// only adds: missing tables, missing columns, whole new modules; the base's migration
// (Base::migrate) may convert data. All of it happens in one transaction, rolled back on any
// error, so a database either reaches every new version or stays as it was.
#include <fmt/format.h>

#include <set>

#include "engine/db.h"

namespace avto::engine {

namespace {

// One pending step of an upgrade.
struct UpdVer {
  const Base* base;
  std::string ver;  // settings name of its version
  bool create;      // a module new to this database: created whole
};

}  // namespace

Status DB::RunMigrateHook(sql::Executor& tx, int64_t oldVersion) const {
  if (base_->migrate) return base_->migrate(tx, oldVersion);
  return Ok();
}

Result<DB::VersionCheck> DB::CheckVersion(const Base& desc, std::string_view settingsName) {
  int64_t recorded = SettingInt(settingsName);
  VersionCheck check;
  if (recorded == 0) {
    check.zero = true;
    return check;
  }
  if (desc.version >= recorded) {
    check.equal = desc.version == recorded;
    check.version = recorded;
    return check;
  }
  return Error(fmt::format("db version [{}] > schema version [{}]", recorded, desc.version));
}

Status DB::UpdateVersion() {
  std::vector<UpdVer> steps;
  AVTO_ASSIGN_OR_RETURN(VersionCheck core, CheckVersion(*base_, "version"));
  if (!core.equal) steps.push_back({base_, "version", false});
  // A database with tables but no version cannot be upgraded.
  if (core.zero) return Error("zero db version");
  for (const auto& module : base_->modules) {
    std::string name = "ver_" + module->name;
    AVTO_ASSIGN_OR_RETURN(VersionCheck check, CheckVersion(*module, name));
    if (check.equal) continue;
    steps.push_back({module.get(), name, check.zero});
  }
  if (steps.empty()) return Ok();

  AVTO_ASSIGN_OR_RETURN(sql::Tx tx, conn_->Begin());
  for (const auto& step : steps) {
    if (step.create) {
      AVTO_TRY(CreateModule(*step.base, tx));
      continue;
    }
    for (const auto& table : step.base->tablesList) AVTO_TRY(UpdateTable(tx, *table));
    AVTO_TRY(tx.Exec("UPDATE settings SET value=? WHERE name=?",
                     {std::to_string(step.base->version), step.ver}));
  }
  AVTO_TRY(RunMigrateHook(tx, core.version));
  return tx.Commit();
}

Status DB::UpdateTable(sql::Executor& tx, const engine::Table& table) {
  AVTO_ASSIGN_OR_RETURN(bool exists, IsExistTable(table.name, &tx));
  if (!exists) return CreateTable(tx, table);
  if (table.fields.empty() || table.fields.front().name != "id") return Ok();

  AVTO_ASSIGN_OR_RETURN(sql::Rows probe, tx.Query("SELECT * FROM " + table.name + " WHERE id=0"));
  std::set<std::string> columns(probe.columns.begin(), probe.columns.end());
  for (const auto& f : table.fields) {
    if (f.IsFiles() || columns.count(f.name) != 0) continue;
    AVTO_TRY(tx.Exec("ALTER TABLE  " + table.name + " ADD COLUMN " + f.name + " " + GetSqlType(f)));
  }
  return Ok();
}

}  // namespace avto::engine
