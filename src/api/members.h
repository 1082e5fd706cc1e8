// Typed reads of the members of a JSON request, with the binding error texts of the API.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/result.h"

namespace avto::api {

// A text member: "" when absent or null, an error for any other type.
inline Result<std::string> TextMember(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Error(fmt::format("json: cannot unmarshal {} into field {} of type string",
                             it->type_name(), name));
  }
  return it->get<std::string>();
}

// An integer member: 0 when absent or null, an error for anything but an integer.
inline Result<int64_t> IntMember(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return int64_t{0};
  if (!it->is_number_integer() && !it->is_number_unsigned()) {
    return Error(
        fmt::format("json: cannot unmarshal {} into field {} of type int", it->type_name(), name));
  }
  return it->get<int64_t>();
}

// A boolean member: false when absent or null, an error for any other type.
inline Result<bool> BoolMember(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return false;
  if (!it->is_boolean()) {
    return Error(
        fmt::format("json: cannot unmarshal {} into field {} of type bool", it->type_name(), name));
  }
  return it->get<bool>();
}

// A member as text whatever its type: "" when absent or null, numbers in decimal, other
// values in their JSON form.
inline std::string LooseText(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace avto::api
