// Readers of the YAML descriptions built into the executable. A key that is absent or written
// without a value (`title:`) reads as the zero value; a value of the wrong kind throws a
// YAML::Exception, which the loaders turn into their error text.
#pragma once

#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace avto::core::yamlr {

template <class T>
T Get(const YAML::Node& node, const char* key) {
  YAML::Node v = node[key];
  if (!v || v.IsNull()) return T{};
  return v.as<T>();
}

// The items of a list-valued key; an absent or empty key gives an empty list.
inline std::vector<YAML::Node> Items(const YAML::Node& node, const char* key) {
  YAML::Node v = node[key];
  std::vector<YAML::Node> out;
  if (!v || v.IsNull()) return out;
  if (!v.IsSequence()) throw YAML::Exception(v.Mark(), std::string("expected a list for ") + key);
  for (const auto& item : v) out.push_back(item);
  return out;
}

// A mapping element; an empty element (a bare "-") reads as an empty map.
inline void ExpectMap(const YAML::Node& node, const char* what) {
  if (!node.IsMap() && !node.IsNull()) {
    throw YAML::Exception(node.Mark(), std::string("expected a map for ") + what);
  }
}

// A list of texts; empty elements read as "".
inline std::vector<std::string> Strings(const YAML::Node& node, const char* key) {
  std::vector<std::string> out;
  for (const auto& item : Items(node, key)) {
    out.push_back(item.IsNull() ? "" : item.as<std::string>());
  }
  return out;
}

}  // namespace avto::core::yamlr
