// The administration module: users and groups, database archives and copies, version and
// statistics. It declares no tables of its own; its interface holds the card of a group.
#pragma once

#include "modules/module.h"

namespace avto::modules::admin {

class AdminModule : public modules::BuiltinModule {
 public:
  AdminModule();
};

}  // namespace avto::modules::admin
