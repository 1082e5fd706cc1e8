// The command-line client of the object store: the object names it is given and how it is
// run.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "core/text.h"
#include "services/cloud.h"
#include "sys/sys.h"

namespace avto::services::cloud {

std::string ObjectName(std::string_view bucket, int32_t ws, std::string_view kind,
                       std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (ws > 0) return fmt::format("s3://{}/{}/{}/{}", bucket, ws, kind, p);
  return fmt::format("s3://{}/{}/{}", bucket, kind, p);
}

std::string RegisterName(int32_t node) {
  return fmt::format("pools-{}.txt", node);
}

Status Cloud::AWSExec(const std::vector<std::string>& args, std::optional<std::string> input) {
  std::vector<std::string> all = {"s3"};
  if (!opts_.client.endpoint.empty()) all.push_back("--endpoint-url=" + opts_.client.endpoint);
  all.insert(all.end(), args.begin(), args.end());
  sys::ProcessIO io;
  std::string errors;
  // Standard error is captured so that its text can become the returned error.
  io.error = &errors;
  io.input = std::move(input);
  // An empty region or key is not exported at all, which leaves that setting to the client's own
  // configuration.
  if (!opts_.client.region.empty()) io.env.push_back("AWS_DEFAULT_REGION=" + opts_.client.region);
  if (!opts_.client.key.empty()) io.env.push_back("AWS_ACCESS_KEY_ID=" + opts_.client.key);
  if (!opts_.client.secret.empty()) {
    io.env.push_back("AWS_SECRET_ACCESS_KEY=" + opts_.client.secret);
  }
  Status st = sys::Process(opts_.client.command, all, io);
  if (st) return Ok();
  // The client's trimmed standard error is preferred as the reason; when it wrote nothing, the
  // process error's text is logged and returned instead.
  std::string reason(text::Trim(errors));
  opts_.logs->Print("AWSExec error", reason.empty() ? st.error().Text() : reason);
  return Error(reason.empty() ? st.error().Text() : reason);
}

}  // namespace avto::services::cloud
