// The administration module: users and groups, database archives and copies, version and
// statistics. It declares no tables of its own; its interface holds the card of a group.
#pragma once

#include <memory>

#include "modules/module.h"

namespace avto::base::timer {
class Timer;
}

namespace avto::modules::admin {

class AdminAction;
class Transfers;

class AdminModule : public modules::BuiltinModule {
 public:
  // The registry gives the access-right groups that the group editor shows; it outlives the
  // module.
  explicit AdminModule(const modules::Registry& registry);
  ~AdminModule() override;

  // Also starts the periodic measurement of the workspaces' disk usage.
  Status Init(http::Router* router, base::lang::Catalogue& texts) override;
  // Stops the measurement and waits for the exports in progress.
  Status Close() override;

 protected:
  Status AddRoutes(http::Router& router) override;

 private:
  const modules::Registry& registry_;
  std::unique_ptr<Transfers> transfers_;
  std::shared_ptr<AdminAction> diskUsage_;
  std::unique_ptr<base::timer::Timer> timer_;
};

}  // namespace avto::modules::admin
