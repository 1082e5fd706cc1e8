// The module descriptors as the client receives them from "/api/app": every module in list
// order with its menu filtered by the user's rights and the run mode.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "modules/module.h"

namespace avto::pool {
class User;
}

namespace avto::http {

// Keeps the items whose rights and mode tests pass (their children filtered the same way).
std::vector<modules::Menu> FilterMenu(const std::vector<modules::Menu>& menu,
                                      const pool::User& user, int runMode);

nlohmann::ordered_json AppModules(const modules::Registry& registry, const pool::User& user,
                                  int runMode);

}  // namespace avto::http
