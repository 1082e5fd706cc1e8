// The test server of the multi-workspace service (run mode 0) or, with `runMode` 1, of the
// single-workspace server (workspace 0, whose first sign-in makes the account).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "test_server.h"

namespace avto::test {

class ServiceServer : public TestServer {
 public:
  explicit ServiceServer(const std::string& config = "",
                         const std::function<void(const std::filesystem::path&)>& prepare = {},
                         int runMode = 0)
      : TestServer(runMode, config, prepare) {}
};

}  // namespace avto::test
