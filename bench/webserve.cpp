// Serves the application in any run mode from a given folder, for the browser tests and the
// client benchmark, which drive it from Node.js.
//
//   avto_webserve MODE DIR [--generated DATA]
//
// DIR is the application folder (created when missing; its config.yaml is written when absent:
// a free port on localhost). With --generated the generated fleet workspace of DATA (see
// bench_data.h; generated first when DATA is not ready) becomes workspace 0. The program prints
// "PORT <n>" once it listens and serves until its standard input closes or it gets SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "bench_data.h"
#include "bench_server.h"

namespace fs = std::filesystem;
using namespace avto;

namespace {

int stopPipe[2] = {-1, -1};

void OnSignal(int) {
  const char c = 1;
  [[maybe_unused]] auto n = ::write(stopPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgram("avto_webserve");
  if (argc < 3) bench::Fail("usage: avto_webserve MODE DIR [--generated DATA]");
  const int mode = std::atoi(argv[1]);
  if (mode < 0 || mode > 2) bench::Fail("MODE is 0, 1 or 2");
  const fs::path dir = fs::absolute(argv[2]);
  fs::path generated;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--generated") == 0) generated = fs::absolute(argv[i + 1]);
  }
  fs::create_directories(dir);

  if (!generated.empty()) {
    bench::Workspace w;
    w.dir = generated;
    bench::LoadDescriptions(w);
    bench::OpenWorkspace(w);  // generates the data when the folder is not ready
    w.db.reset();
    bench::InstallWorkspace(dir, generated);
  } else if (!fs::exists(dir / "config.yaml")) {
    std::ofstream(dir / "config.yaml")
        << "port: 0\nhost: localhost\njwt: \"" << bench::kBenchJwtSecret << "\"\n";
  }

  if (::pipe(stopPipe) != 0) bench::Fail("pipe");
  ::signal(SIGTERM, OnSignal);
  ::signal(SIGINT, OnSignal);
  ::signal(SIGPIPE, SIG_IGN);

  bench::Server server(dir, mode);
  std::printf("PORT %d\n", server.Port());
  std::fflush(stdout);

  // The end of standard input (the driving process went away) stops the server too.
  std::thread input([] {
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    OnSignal(0);
  });
  input.detach();
  char c;
  while (::read(stopPipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  return 0;  // the server stops as it goes out of scope
}
