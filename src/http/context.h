// What the HTTP handlers of the shell, the data API and the modules share.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/build_info.h"
#include "base/config.h"
#include "core/clock.h"
#include "core/result.h"

namespace avto::base::lang {
class Catalogue;
}
namespace avto::base::log {
class Logs;
}

namespace avto::gui {
class Gui;
}

namespace avto::pool {
class Pool;
class User;
}  // namespace avto::pool

namespace avto::services::tasks {
class Tasks;
}
namespace avto::services::tmpfile {
class Files;
}
namespace avto::services::cloud {
class Cloud;
}

namespace avto::http {

class Tokens;
class Templates;
class WebTree;

// Sign-up counter of one client address.
struct Signed {
  TimePoint last;
  int64_t counter = 0;
};

struct Context {
  const base::BuildInfo* build = nullptr;
  const base::cfg::Config* config = nullptr;
  // The catalogue that words answers and pages, and the application's logs.
  const base::lang::Catalogue* texts = nullptr;
  base::log::Logs* logs = nullptr;
  pool::Pool* pool = nullptr;
  Tokens* tokens = nullptr;
  const Templates* templates = nullptr;
  const WebTree* web = nullptr;
  std::atomic<bool>* firstStart = nullptr;
  // The merged interface description (cards and grids of every module).
  const gui::Gui* gui = nullptr;
  // The register of background tasks and the register of temporary files.
  services::tasks::Tasks* tasks = nullptr;
  services::tmpfile::Files* tmpfiles = nullptr;
  // The object-store copier (absent in tests that do without it).
  services::cloud::Cloud* cloud = nullptr;

  // The modules with their menus filtered for a user, in module-list order (appApi).
  std::function<nlohmann::ordered_json(const pool::User&)> appModules;

  // Delivers the stop request (the desktop window, signals, tests).
  std::function<void()> stop;
  // Ends the process at once (logout in the desktop mode); replaceable in tests.
  std::function<void(int)> exitProcess;
  NowFn now = SystemNow;
  // Waits (sign-in delay); replaceable in tests.
  std::function<void(std::chrono::milliseconds)> sleep;

  // The time of the last failed password check of any client (sign-in, password change);
  // kept by PaceFailure (signin.h), which handlers reach through a const context.
  mutable std::mutex failMu;  // guards lastFail
  mutable TimePoint lastFail{};

  // Sign-up counters by client address.
  std::mutex signMu;  // guards signups
  std::map<std::string, Signed> signups;

  // Creates the first account while the first-start flag is set: one caller at a time runs
  // `create`, and its success clears the flag, so that callers that waited find the account
  // made and run nothing. A failure keeps the flag for the next try.
  Status CreateFirstAccount(const std::function<Status()>& create) {
    if (!firstStart || !firstStart->load()) return Ok();
    std::lock_guard l(firstMu);
    if (!firstStart->load()) return Ok();
    AVTO_TRY(create());
    firstStart->store(false);
    return Ok();
  }
  std::mutex firstMu;  // held while the first account is being created

  int RunMode() const { return build->runMode; }
  // The route prefix: the configured host path in mode 1, else empty.
  std::string Prefix() const { return build->runMode == 1 ? config->hostPath : std::string(); }
};

}  // namespace avto::http
