// Handlers of the data API, registered by the route table.
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace avto::http {
struct Context;
}

namespace avto::api {

// "/api/getstate": one key, or several separated by ",", read from the user's state.
void GetStateApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);
// "/api/setstate": stores a value in the user's state.
void SetStateApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);
// "/api/task": the progress of a background task; needs no sign-in (see state_api.cpp).
void TaskApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace avto::api
