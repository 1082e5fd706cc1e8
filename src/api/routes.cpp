/*
 * Registers the API's HTTP routes on one router. Most calls go through the file's `Post` and `Get`
 * helpers. Sign-up, sign-in and task progress are added straight on the router under
 * `http::Policy::kPublic`, wrapped so their handlers also get the router's context.
 */
#include "api/routes.h"

#include "api/gate.h"
#include "api/handlers.h"
#include "http/context.h"
#include "http/router.h"
#include "http/signin.h"

namespace avto::api {

void Routes(http::Router& r) {
  // The context is taken once and captured by reference, so it must stay alive as long as the
  // router can call these handlers.
  http::Context& ctx = r.Ctx();
  // The calls that run before there is a user: the table checks the host, the client and the
  // site, then reads the body; the handler answers by itself.
  auto open = [&ctx](void (*fn)(http::Context&, const httplib::Request&, httplib::Response&)) {
    // Only the function pointer is copied into the handler; the context stays a reference.
    return [&ctx, fn](const httplib::Request& req, httplib::Response& res) { fn(ctx, req, res); };
  };
  Post(r, "/api/app", AppApi);
  Post(r, "/api/colors", ColorsApi);
  Post(r, "/api/color", ColorApi);
  Post(r, "/api/grids", GridsApi);
  Post(r, "/api/savegrid", SaveGridApi);
  Post(r, "/api/user", UserApi);
  Post(r, "/api/logout", LogoutApi);
  r.Post(http::Policy::kPublic, "/api/signup", open(http::SignupApi));
  r.Post(http::Policy::kPublic, "/api/signin", open(http::SigninApi));
  Post(r, "/api/admindelete", AdminDeleteApi);
  Post(r, "/api/adminupdate", AdminUpdateApi);
  Post(r, "/api/dbdelete", DbDeleteApi);
  Post(r, "/api/dbtable", DbTableApi);
  Post(r, "/api/dbstate", DbStateApi);
  Post(r, "/api/dbselect", DbSelectApi);
  Post(r, "/api/dbcard", DbCardApi);
  Post(r, "/api/dbform", DbFormApi);
  Post(r, "/api/dbrow", DbRowApi);
  Post(r, "/api/dbget", DbGetApi);
  Post(r, "/api/dbupdate", DbUpdateApi);
  Post(r, "/api/setstate", SetStateApi);
  Post(r, "/api/getstate", GetStateApi);
  Post(r, "/api/open", OpenApi);
  r.Post(http::Policy::kPublic, "/api/task", open(TaskApi));
  // The raw-string pattern captures one path segment with no slash: "/api/download/abc" matches,
  // "/api/download/a/b" does not.
  Get(r, R"(/api/download/([^/]+))", DbDownloadApi);
  Get(r, R"(/api/openfile/([^/]+))", DbOpenFileApi);
  Get(r, R"(/api/preview/([^/]+))", DbPreviewApi);
  // Only this route passes `Failure::File`; the others take the helper's default.
  Get(r, R"(/api/dwnlist/([^/]+))", DbDwnListApi, Failure::File);
}

}  // namespace avto::api
