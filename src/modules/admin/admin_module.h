// The administration module: users and groups, database archives and copies, version and
// statistics. It declares no tables of its own; its interface holds the card of a group.
#pragma once

#include "modules/module.h"

namespace avto::modules::admin {

class AdminModule : public modules::BuiltinModule {
 public:
  // The registry gives the access-right groups that the group editor shows; it outlives the
  // module.
  explicit AdminModule(const modules::Registry& registry);

 protected:
  Status AddRoutes(http::Router& router) override;

 private:
  const modules::Registry& registry_;
};

}  // namespace avto::modules::admin
