// "/api/getstate" and "/api/setstate": the web client's access to the user's state.
#include <httplib.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/members.h"
#include "http/api.h"
#include "http/context.h"
#include "pool/user.h"
#include "services/states.h"

namespace avto::api {
namespace {

using json = nlohmann::json;

// The member `name` of the request, null when absent.
json AnyMember(const json& body, const char* name) {
  auto it = body.find(name);
  return it == body.end() ? json() : *it;
}

// The entry's name of a key: the text after its last "/", or the whole key.
std::string_view LastSegment(std::string_view key) {
  size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// A JSON number as a 64-bit integer, cut toward zero and held within the type's range.
int64_t ToInt64(const json& number) {
  if (number.is_number_integer()) return number.get<int64_t>();
  if (number.is_number_unsigned()) {
    auto u = number.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  double d = std::trunc(number.get<double>());
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

Result<ojson> GetStateApi(Call& call) {
  AVTO_ASSIGN_OR_RETURN(const std::string key, TextMember(call.body, "key"));
  json def = AnyMember(call.body, "def");
  const services::states::States& state = call.scope.State();

  json value;
  if (key.empty()) {
    value = nullptr;
  } else if (key.find(',') == std::string::npos) {
    value = state.GetJson(key, def);
  } else {
    value = json::object();
    size_t i = 0;
    std::string_view rest = key;
    for (;; ++i) {
      size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      json partDef = def.is_array() && def.size() > i ? def[i] : json("");
      value[std::string(LastSegment(part))] = state.GetJson(part, partDef);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  ojson out = http::Resp();
  out["value"] = value;
  return out;
}

Result<ojson> SetStateApi(Call& call) {
  AVTO_ASSIGN_OR_RETURN(const std::string key, TextMember(call.body, "key"));
  AVTO_ASSIGN_OR_RETURN(const std::string type, TextMember(call.body, "type"));
  json value = AnyMember(call.body, "value");

  if (!key.empty() && !value.is_null()) {
    services::states::States& state = call.scope.State();
    if (type == "int64" && value.is_number()) {
      state.SetInt64(key, ToInt64(value));
    } else {
      state.SetJson(key, value);
    }
  }
  return http::Resp();
}

}  // namespace avto::api
