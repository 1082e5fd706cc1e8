// The route table of the API: the common routes in table order.
#pragma once

namespace avto::http {
class Router;
}

namespace avto::api {

// Registers the common API routes, in table order. Every route but sign-in, sign-up and the
// task progress passes the gate (authentication, body, access scope); those three are public
// (the host and client check and the cross-site refusal only).
void Routes(http::Router& r);

}  // namespace avto::api
