// The page "database": copies of the workspace in an object store, made on a schedule or at
// once, and the restore from them.
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/gate.h"
#include "api/members.h"
#include "api/scope.h"
#include "base/lang.h"
#include "http/api.h"
#include "http/context.h"
#include "http/router.h"
#include "modules/admin/access_api.h"
#include "modules/admin/export.h"
#include "pool/pool.h"
#include "pool/user.h"
#include "services/cloud.h"
#include "services/tasks.h"

namespace avto::modules::admin {
namespace {

using ojson = nlohmann::ordered_json;
using services::cloud::Cloud;

// Keys of the workspace settings in the "db" scope; /admin/backup reads them, and /admin/backupset
// and /admin/backupstatus write them.
constexpr const char* kBucket = "cloud-backet";
constexpr const char* kPeriod = "cloud-period";
constexpr const char* kStatus = "cloud-status";

// The copier of the application, or the error when it has none.
Result<Cloud*> Copier(const api::Call& call) {
  if (call.ctx.cloud == nullptr) return Error("cloud is disabled");
  return call.ctx.cloud;
}

// Accepts only a whole decimal text and otherwise gives 0. For "12x", stoll reads 2 of 3
// characters, so the result is 0; an empty or out-of-range text throws and also gives 0.
int64_t ToInt(const std::string& text) {
  try {
    size_t used = 0;
    int64_t v = std::stoll(text, &used);
    return used == text.size() ? v : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// "/admin/backup": the copying settings of the workspace.
Result<ojson> BackupApi(api::Call& call) {
  AVTO_TRY(call.scope.Allow("db", pool::kRead));
  // In mode 0 no stored settings are read, so status stays true, period is the copier's own (0
  // without a copier), and no bucket is sent.
  const int mode = call.ctx.RunMode();
  bool status = true;
  int64_t period = call.ctx.cloud ? call.ctx.cloud->Period() : 0;
  std::string bucket;
  if (mode != 0) {
    AVTO_ASSIGN_OR_RETURN(bucket, call.scope.Setting(kBucket, "db"));
    AVTO_ASSIGN_OR_RETURN(std::string stored, call.scope.Setting(kPeriod, "db"));
    // A stored period replaces the copier's only when it parses to non-zero, so an empty or
    // malformed setting keeps the copier's value.
    if (int64_t p = ToInt(stored); p != 0) period = p;
    AVTO_ASSIGN_OR_RETURN(std::string on, call.scope.Setting(kStatus, "db"));
    status = ToInt(on) > 0;
  }
  ojson out = http::Resp();
  out["status"] = status;
  out["mode"] = mode;
  out["enable"] = true;
  out["time"] = Cloud::LastTime(call.scope.Workspace().Path());
  out["period"] = period;
  // The bucket member is left out when no bucket is stored, as in mode 0.
  if (!bucket.empty()) out["backet"] = bucket;
  return out;
}

// "/admin/backupset": sets the copier up with the bucket and period and stores them.
Result<ojson> BackupSetApi(api::Call& call) {
  AVTO_TRY(call.scope.Allow("db", pool::kFull));
  AVTO_ASSIGN_OR_RETURN(const bool active, api::BoolMember(call.body, "auto"));
  AVTO_ASSIGN_OR_RETURN(const std::string bucket, api::TextMember(call.body, "backet"));
  AVTO_ASSIGN_OR_RETURN(int64_t period, api::IntMember(call.body, "period"));
  // The members are still checked in mode 0, but nothing is set up or stored.
  if (call.ctx.RunMode() == 0) return http::Resp();
  // Periods below one are raised to one, so 0 or -5 become 1.
  if (period < 1) period = 1;
  AVTO_ASSIGN_OR_RETURN(Cloud * cloud, Copier(call));
  // The settings are stored only after the copier has accepted them.
  if (!cloud->Init(bucket, period, active)) return base::lang::Err("wrongaws");
  AVTO_TRY(call.scope.SetSetting(kBucket, bucket, "db"));
  AVTO_TRY(call.scope.SetSetting(kPeriod, std::to_string(period), "db"));
  AVTO_TRY(call.scope.SetSetting(kStatus, active ? "1" : "0", "db"));
  return http::Resp();
}

// "/admin/backupstatus": switches automatic copying on or off.
Result<ojson> BackupStatusApi(api::Call& call) {
  AVTO_TRY(call.scope.Allow("db", pool::kFull));
  AVTO_ASSIGN_OR_RETURN(const bool on, api::BoolMember(call.body, "status"));
  if (call.ctx.RunMode() == 0) return http::Resp();
  AVTO_ASSIGN_OR_RETURN(Cloud * cloud, Copier(call));
  // The copier switches at once; the stored status lets BackupApi report it.
  cloud->Active(on);
  AVTO_TRY(call.scope.SetSetting(kStatus, on ? "1" : "0", "db"));
  return http::Resp();
}

// "/admin/backupstart": one copy pass of the workspace, in the background.
Result<ojson> BackupStartApi(api::Call& call) {
  AVTO_TRY(call.scope.Allow("db", pool::kFull));
  if (call.ctx.RunMode() == 0) return http::Resp();
  AVTO_ASSIGN_OR_RETURN(Cloud * cloud, Copier(call));
  AVTO_ASSIGN_OR_RETURN(std::shared_ptr<pool::PoolDB> db, call.ctx.pool->Open(call.scope.WS()));
  // The job holds its own shared pointer to the database, which keeps the workspace open after the
  // request has answered.
  cloud->Background([cloud, db] { cloud->CloudPool(*db); });
  return http::Resp();
}

// "/admin/restore": the workspace's files from the store, as a task.
Result<ojson> RestoreApi(api::Call& call) {
  AVTO_TRY(call.scope.Allow("db", pool::kFull));
  std::error_code ec;
  // A failing file check counts as a missing record file, and that gives the same error.
  if (!std::filesystem::is_regular_file(call.scope.Workspace().Path(services::cloud::kRecordFile),
                                        ec)) {
    return base::lang::Err("enocloud");
  }
  AVTO_ASSIGN_OR_RETURN(Cloud * cloud, Copier(call));
  AVTO_ASSIGN_OR_RETURN(std::shared_ptr<pool::PoolDB> db, call.ctx.pool->Open(call.scope.WS()));
  // The client polls this task by the id returned below.
  std::shared_ptr<services::tasks::Task> task = call.ctx.tasks->New(db->WS());
  const http::Context& ctx = call.ctx;
  cloud->Background([&ctx, cloud, db, task] {
    Status st = [&]() -> Status {
      // The workspace stays blocked only while this inner lambda runs; it is released before the
      // failure or completion is reported.
      pool::Blocked blocked(*db);
      // In mode 0 a safety copy of the current database is written first, and if writing it fails
      // the restore stops before any download.
      if (ctx.RunMode() == 0) {
        task->SetText(base::lang::Err("archivedb"));
        AVTO_TRY(WriteSafetyCopy(*db, *ctx.tmpfiles));
      }
      task->SetText(base::lang::Err("downloadfiles"));
      // Each call reports the total count and the number done so far to the task.
      return cloud->Restore(*db, [&task](int64_t n, int64_t count) {
        task->SetProgressAll(count);
        task->SetProgress(n);
      });
    }();
    if (!st) {
      ctx.logs->Print("restore", st.error());
      task->Err(st.error());
      return;
    }
    // On success the task text is cleared before the task is closed.
    task->SetText(Error());
    task->Close();
  });
  ojson out = http::Resp();
  out["taskid"] = task->ID();
  return out;
}

}  // namespace

Status AddBackupRoutes(http::Router& router) {
  api::Post(router, "/admin/backup", BackupApi);
  api::Post(router, "/admin/backupset", BackupSetApi);
  api::Post(router, "/admin/backupstatus", BackupStatusApi);
  api::Post(router, "/admin/backupstart", BackupStartApi);
  api::Post(router, "/admin/restore", RestoreApi);
  return Ok();
}

}  // namespace avto::modules::admin
