// The card of the workspace's own organisation. It is no table row but one JSON object in the
// settings row "orgprofile", guarded by the rights on the counterparties (the organisation
// group): reading it needs the read right on "companies", saving it the change right.
#include "modules/company/company_api.h"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/gate.h"
#include "api/members.h"
#include "base/lang.h"
#include "core/json_parse.h"
#include "http/api.h"
#include "http/router.h"
#include "pool/user.h"

namespace avto::modules::company {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The members of the card, in the order they are stored and answered.
constexpr const char* kMembers[] = {"name", "address", "phone", "email", "comment",
                                    "okpo", "inn",     "kpp",   "ogrn"};
constexpr std::string_view kSetting = "orgprofile";
constexpr std::string_view kGuardTable = "companies";

// The stored card with `readonly`: members missing from the stored object are empty and
// unknown ones are ignored; a stored text that is no JSON object is answered as an error.
Result<ojson> ReadCard(const api::Scope& scope) {
  AVTO_ASSIGN_OR_RETURN(const std::string text, scope.Setting(kSetting, kGuardTable));
  json stored = json::object();
  if (!text.empty()) {
    AVTO_ASSIGN_OR_RETURN(stored, ParseJson(text));
    if (!stored.is_object()) {
      return base::lang::Err("ecardstored", base::lang::Err("j" + std::string(stored.type_name())));
    }
  }
  ojson out = http::Resp();
  for (const char* name : kMembers) {
    AVTO_ASSIGN_OR_RETURN(out[name], api::TextMember(stored, name));
  }
  out["readonly"] = !scope.CanWrite(kGuardTable);
  return out;
}

Result<ojson> ProfileApi(api::Call& call) {
  return ReadCard(call.scope);
}

Result<ojson> SaveProfileApi(api::Call& call) {
  AVTO_TRY(call.scope.Allow(kGuardTable, pool::kFull));
  // Every member is read before anything is written: a member of the wrong type stores
  // nothing.
  ojson card = ojson::object();
  for (const char* name : kMembers) {
    AVTO_ASSIGN_OR_RETURN(card[name], api::TextMember(call.body, name));
  }
  AVTO_TRY(call.scope.SetSetting(kSetting, card.dump(), kGuardTable));
  return ReadCard(call.scope);
}

}  // namespace

Status AddProfileRoutes(http::Router& router) {
  api::Post(router, "/company/profile", ProfileApi);
  api::Post(router, "/company/saveprofile", SaveProfileApi);
  return Ok();
}

}  // namespace avto::modules::company
