// Typed reads of the members of a JSON request; a member of another type is the binding
// failure of the catalogue (base::lang::WrongType).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/lang.h"
#include "core/result.h"

namespace avto::api {

// A text member: "" when absent or null, an error for any other type.
inline Result<std::string> TextMember(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::lang::WrongType(name, it->type_name(), base::lang::JsonType::kString);
  }
  return it->get<std::string>();
}

// An integer member: 0 when absent or null, an error for anything but an integer.
inline Result<int64_t> IntMember(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return int64_t{0};
  if (!it->is_number_integer() && !it->is_number_unsigned()) {
    return base::lang::WrongType(name, it->type_name(), base::lang::JsonType::kInt);
  }
  return it->get<int64_t>();
}

// A boolean member: false when absent or null, an error for any other type.
inline Result<bool> BoolMember(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return false;
  if (!it->is_boolean()) {
    return base::lang::WrongType(name, it->type_name(), base::lang::JsonType::kBool);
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
    return base::lang::WrongType(name, it->type_name(), base::lang::JsonType::kStrings);
  }
  for (const auto& v : *it) {
    if (!v.is_string()) {
      return base::lang::WrongType(name, v.type_name(), base::lang::JsonType::kString);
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
