// config.yaml. The input is the file; it is read from a scratch folder. A "tempdir" that
// would make a folder outside the scratch folder is not tried: the loader creates it.
#include <cstddef>
#include <cstdint>

#include <yaml-cpp/yaml.h>

#include "base/config.h"
#include "fuzz_util.h"

namespace {

bool TempDirStaysInside(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsMap()) return true;
    YAML::Node dir = root["tempdir"];
    if (!dir || !dir.IsScalar()) return true;
    const std::string value = dir.Scalar();
    const std::string inside = avto::fuzz::Scratch().string() + "/";
    return value.find("..") == std::string::npos &&
           (value.find('/') == std::string::npos || value.rfind(inside, 0) == 0);
  } catch (const YAML::Exception&) {
    return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = avto::fuzz::Text(data, size);
  if (!TempDirStaysInside(text)) return 0;
  const auto& dir = avto::fuzz::Scratch();
  avto::fuzz::WriteFile(dir / "config.yaml", text);
  (void)avto::base::cfg::Load(dir, 8080, [] { return std::string("FUZZSECRET12"); });
  return 0;
}
