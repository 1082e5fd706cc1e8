// Typed reads of the members of a JSON request, with the binding error texts of the API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// A list of texts: empty when absent or null, an error for anything but a list of texts.
inline Result<std::vector<std::string>> TextListMember(const nlohmann::json& body,
                                                       const char* name) {
  std::vector<std::string> list;
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return list;
  if (!it->is_array()) {
    return Error(fmt::format("json: cannot unmarshal {} into field {} of type []string",
                             it->type_name(), name));
  }
  for (const auto& v : *it) {
    if (!v.is_string()) {
      return Error(fmt::format("json: cannot unmarshal {} into field {} of type string",
                               v.type_name(), name));
    }
    list.push_back(v.get<std::string>());
  }
  return list;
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
