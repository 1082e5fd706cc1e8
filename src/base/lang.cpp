#include "base/lang.h"

#include <mutex>
#include <shared_mutex>

#include <yaml-cpp/yaml.h>

namespace avto::base::lang {
namespace {

// Written during start-up and module initialisation only; the lock keeps in-process
// restarts (tests) and late readers safe.
std::shared_mutex mu;
std::map<std::string, std::string, std::less<>>& Texts() {
  static std::map<std::string, std::string, std::less<>> texts;
  return texts;
}

}  // namespace

Status LoadYaml(std::string_view yaml) {
  std::map<std::string, std::string> texts;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (root.IsMap()) {
      for (const auto& kv : root) {
        texts[kv.first.as<std::string>()] = kv.second.IsNull() ? "" : kv.second.as<std::string>();
      }
    } else if (root.IsDefined() && !root.IsNull()) {
      return Error("yaml: the catalogue is not a mapping");
    }
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
  return Load(texts);
}

Status Load(const std::map<std::string, std::string>& texts) {
  std::unique_lock lock(mu);
  auto& all = Texts();
  for (const auto& [key, text] : texts) {
    if (all.count(key)) return Error("Lang resourse \"" + key + "\" has already been added");
    all.emplace(key, text);
  }
  return Ok();
}

void Set(std::string_view key, std::string_view text) {
  std::unique_lock lock(mu);
  Texts()[std::string(key)] = std::string(text);
}

std::string Text(std::string_view key) {
  std::shared_lock lock(mu);
  auto& all = Texts();
  auto it = all.find(key);
  return it == all.end() ? std::string(key) : it->second;
}

bool Has(std::string_view key) {
  std::shared_lock lock(mu);
  return Texts().count(key) > 0;
}

std::string Sprintf(std::string_view format, std::initializer_list<std::string> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char verb = format[i + 1];
      if (verb == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (verb == 's' || verb == 'v' || verb == 'd' || verb == 'q') {
        ++i;
        if (next != args.end()) {
          out += (verb == 'q') ? "\"" + *next + "\"" : *next;
          ++next;
        } else {
          out += "%!";
          out += verb;
          out += "(MISSING)";
        }
        continue;
      }
    }
    out += c;
  }
  return out;
}

void Reset() {
  std::unique_lock lock(mu);
  Texts().clear();
}

}  // namespace avto::base::lang
