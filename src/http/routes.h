// The common API route table and the shell's own handlers.
#pragma once

namespace avto::http {

class Router;

// Registers the common API routes, in table order.
void ApiHandlers(Router& r);

}  // namespace avto::http
