// The profile module's endpoints: a signed-in user's own account and password.
#pragma once

#include "core/result.h"

namespace avto::http {
class Router;
}

namespace avto::modules::profile {

// "/profile/settings" and "/profile/changepass".
Status AddAccountRoutes(http::Router& router);

}  // namespace avto::modules::profile
