#include "base/lang.h"

#include <mutex>

#include <yaml-cpp/yaml.h>

namespace avto::base::lang {

Status Catalogue::LoadYaml(std::string_view yaml) {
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

Status Catalogue::Load(const std::map<std::string, std::string>& texts) {
  std::unique_lock lock(mu_);
  for (const auto& [key, text] : texts) {
    if (texts_.count(key)) return Error("Lang resourse \"" + key + "\" has already been added");
    texts_.emplace(key, text);
  }
  return Ok();
}

void Catalogue::Set(std::string_view key, std::string_view text) {
  std::unique_lock lock(mu_);
  texts_[std::string(key)] = std::string(text);
}

std::string Catalogue::Text(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = texts_.find(key);
  return it == texts_.end() ? std::string(key) : it->second;
}

bool Catalogue::Has(std::string_view key) const {
  std::shared_lock lock(mu_);
  return texts_.count(key) > 0;
}

std::string Catalogue::Render(const Error& err) const {
  if (!err.IsKeyed()) return err.Text();
  std::vector<std::string> args;
  args.reserve(err.Args().size());
  for (const Error& a : err.Args()) args.push_back(Render(a));
  return Sprintf(Text(err.Key()), args);
}

std::string Catalogue::Sprintf(std::string_view format, const std::vector<std::string>& args) {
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

}  // namespace avto::base::lang
