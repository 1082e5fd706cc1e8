// The company module's own endpoints: the card of the workspace's own organisation.
#pragma once

#include "core/result.h"

namespace avto::http {
class Router;
}

namespace avto::modules::company {

// "/company/profile" and "/company/saveprofile".
Status AddProfileRoutes(http::Router& router);

}  // namespace avto::modules::company
