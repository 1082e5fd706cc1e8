// The profile module: a signed-in user's own contact data and password. Not registered in
// the desktop mode, where every request acts as the workspace's first user.
#pragma once

#include "modules/module.h"

namespace avto::modules::profile {

class ProfileModule : public modules::BuiltinModule {
 public:
  ProfileModule();
};

}  // namespace avto::modules::profile
