// "/api/task": the progress of a background task. It needs no sign-in, so that it still
// answers while the task's own workspace is blocked by that task; in exchange it answers a
// task only to a request that names both its id and its workspace.
#include <httplib.h>

#include <limits>
#include <string>

#include "api/handlers.h"
#include "base/lang.h"
#include "http/api.h"
#include "http/auth.h"
#include "http/context.h"
#include "services/tasks.h"

namespace avto::api {
namespace {

using json = nlohmann::json;

// An integer member within [lo, hi]; 0 when absent or null.
Result<int64_t> IntMember(const json& body, const char* name, int64_t lo, int64_t hi) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return int64_t{0};
  auto fail = [&] {
    return base::lang::WrongType(name, it->type_name(), base::lang::JsonType::kInt);
  };
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(hi)) return fail();
    return static_cast<int64_t>(it->get<uint64_t>());
  }
  if (!it->is_number_integer()) return fail();
  auto v = it->get<int64_t>();
  if (v < lo || v > hi) return fail();
  return v;
}

}  // namespace

void TaskApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  // A malformed request is the binding failure of every other call.
  auto body = http::BindBody(req);
  if (!body.ok()) return http::RespError(ctx, res, body.error());
  auto id = IntMember(*body, "taskid", std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max());
  if (!id.ok()) return http::RespError(ctx, res, id.error());
  auto ws = IntMember(*body, "ws", std::numeric_limits<int32_t>::min(),
                      std::numeric_limits<int32_t>::max());
  if (!ws.ok()) return http::RespError(ctx, res, ws.error());

  services::tasks::TaskInfo info;  // an unknown task answers id 0
  if (services::tasks::Tasks* reg = ctx.tasks) {
    if (auto task = reg->Find(*id); task && task->WS() == *ws) info = task->Info();
  }
  http::ojson out = http::Resp();
  services::tasks::AppendJson(out, info, *ctx.texts);
  http::SendJson(res, out);
}

}  // namespace avto::api
