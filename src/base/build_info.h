// Constants fixed when the executable is built.
#pragma once

#include <string>

namespace avto::base {

struct BuildInfo {
  int runMode = 2;               // 0 service, 1 single-workspace server, 2 desktop
  std::string appName = "avto";  // names the module's style sheet and script bundle
  std::string appVersion = "8.0.0";
  std::string compileDate = "2025-01-24";
  int basePort = 4976;  // default ports: mode 0 +0, mode 2 +10, mode 1 +20
  std::string siteAddress = "https://avto.example.org";

  // The version without dots ("800"), as used in asset names.
  std::string VersionDigits() const;
  // The port written into a new config.yaml for this run mode.
  int DefaultPort() const;
};

// The build constants of this product for the given run mode.
BuildInfo ProductBuild(int runMode);

}  // namespace avto::base
