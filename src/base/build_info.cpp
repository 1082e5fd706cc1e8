/*
 * Derives asset digits and per-mode default ports from the build constants, and makes a product
 * build.
 */
#include "base/build_info.h"

namespace avto::base {

std::string BuildInfo::VersionDigits() const {
  std::string out;
  for (char c : appVersion) {
    if (c != '.') out += c;
  }
  return out;
}

// With basePort 4976, mode 2 gives 4986.
int BuildInfo::DefaultPort() const {
  switch (runMode) {
    case 2:
      return basePort + 10;
    case 1:
      return basePort + 20;
    default:
      return basePort;
  }
}

BuildInfo ProductBuild(int runMode) {
  BuildInfo b;
  b.runMode = runMode;
  return b;
}

}  // namespace avto::base
