// The multi-workspace service at scale (prints figures; not a test). Many workspaces are
// registered, requests go to a part of them in turn (a listing of each one's vehicles, through
// the table endpoint as a request would reach it), then everything idles: at each stage the
// open workspaces, the descriptors, the resident memory and the latency of the listings are
// printed, the requests that had to open their workspace again apart.
//
//   avto_pool_bench [--workspaces=10000] [--active=2000] [--rounds=3] [--maxopen=1000]
//                   [--idleclose=30]
//
// The workspaces are copies of one signed-up workspace (folders copied and register lines
// added while the application is stopped), so that making ten thousand takes a minute, not an
// hour of database creation. Everything lives in a temporary folder removed at the end.
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/scope.h"
#include "bench_data.h"
#include "bench_server.h"
#include "http/context.h"
#include "pool/pool.h"

namespace fs = std::filesystem;
using namespace avto;
using bench::Fail;

namespace {

struct Options {
  int workspaces = 10000;
  int active = 2000;
  int rounds = 3;
  int maxOpen = 1000;
  int idleClose = 30;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&](const char* flag, int& out) {
      const std::string prefix = std::string(flag) + "=";
      if (a.rfind(prefix, 0) != 0) return false;
      out = std::atoi(a.c_str() + prefix.size());
      return true;
    };
    if (!number("--workspaces", o.workspaces) && !number("--active", o.active) &&
        !number("--rounds", o.rounds) && !number("--maxopen", o.maxOpen) &&
        !number("--idleclose", o.idleClose)) {
      Fail("unknown argument " + a +
           "\nusage: avto_pool_bench [--workspaces=N] [--active=N] [--rounds=N] [--maxopen=N] "
           "[--idleclose=MINUTES]");
    }
  }
  if (o.workspaces < 1 || o.active < 1 || o.active > o.workspaces || o.maxOpen < 1) {
    Fail("need 1 <= active <= workspaces and maxopen >= 1");
  }
  return o;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

void Row(const std::string& stage, pool::Pool& pool, const std::vector<double>& all,
         const std::vector<double>& reopened) {
  // Memory given back by the allocator counts as given back.
  ::malloc_trim(0);
  std::printf("%-26s %7zu %7zu %9.1f %9.2f %9.2f %9zu %9.2f\n", stage.c_str(),
              pool.OpenWorkspaces().size(), OpenDescriptors(), bench::StatusKb("VmRSS") / 1024.0,
              Percentile(all, 0.5), Percentile(all, 0.99), reopened.size(),
              Percentile(reopened, 0.99));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgram("avto_pool_bench");
  const Options o = ParseArgs(argc, argv);
  std::string pattern = (fs::temp_directory_path() / "avto-pool-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) Fail("mkdtemp");
  const fs::path appDir = pattern;
  std::ofstream(appDir / "config.yaml")
      << "port: 0\nhost: localhost\njwt: \"" << bench::kBenchJwtSecret
      << "\"\nmaxopen: " << o.maxOpen << "\nidleclose: " << o.idleClose << "\n";

  // One signed-up workspace with a few vehicles, copied into all the others.
  fs::path dataDir;
  std::string line;
  {
    bench::Server s(appDir, 0);
    auto& pool = s.App().Pool();
    dataDir = pool.DataDir();
    auto info = bench::Must(pool.CreatePool("owner1", "secret12"), "sign-up");
    auto db = bench::Must(pool.Open(info.id), "open");
    for (int i = 0; i < 30; ++i) {
      bench::Must(db->Db().Sql().Exec("INSERT INTO cars (regsign, vin) VALUES (?, ?)",
                                      {fmt::format("А{:03}ВС77", i), fmt::format("VIN{}", i)}),
                  "a car");
    }
    bench::Must(db->Db().Sql().Checkpoint(), "checkpoint");
    std::ifstream in(dataDir / "pools.txt");
    std::getline(in, line);
  }
  auto first = pool::ParsePoolLine(line);
  if (!first) Fail("no register line: " + line);
  std::printf("Making %d workspaces in %s ...\n", o.workspaces, appDir.c_str());
  std::fflush(stdout);
  const double making = bench::Wall();
  {
    std::ofstream reg(dataDir / "pools.txt", std::ios::app);
    const fs::path from = dataDir / std::to_string(first->id);
    for (int ws = first->id + 1; ws < first->id + o.workspaces; ++ws) {
      pool::PoolInfo info = *first;
      info.id = ws;
      info.login = fmt::format("owner{}", ws);
      reg << pool::FormatPoolLine(info);
      fs::create_directories(dataDir / std::to_string(ws));
      for (const char* name : {"app.db"}) {
        fs::copy_file(from / name, dataDir / std::to_string(ws) / name);
      }
      fs::create_directories(dataDir / std::to_string(ws) / "storage");
    }
  }
  std::printf("... in %.1f s\n\n", bench::Wall() - making);

  {
    bench::Server s(appDir, 0);
    auto& pool = s.App().Pool();
    http::Context* ctx = &s.App().HttpContext();
    api::TableReq treq;
    treq.table = "cars";
    treq.page = 1;
    treq.perPage = 25;
    treq.filter.emplace_back();
    treq.filter.back().column = "clearfilter";

    std::printf(
        "%d workspaces registered, requests to %d of them in turn, at most %d open, idle after "
        "%d min; listing latency in ms (in-process, the table endpoint with the user's lookup):\n",
        o.workspaces, o.active, o.maxOpen, o.idleClose);
    std::printf("%-26s %7s %7s %9s %9s %9s %9s %9s\n", "stage", "open", "fds", "RSS MB", "p50",
                "p99", "reopened", "p99 reop");
    Row("started", pool, {}, {});
    for (int round = 1; round <= o.rounds; ++round) {
      std::vector<double> all, reopened;
      for (int ws = first->id; ws < first->id + o.active; ++ws) {
        bool wasOpen = false;
        for (const auto& db : pool.OpenWorkspaces()) {
          if (db->WS() == ws) wasOpen = true;
        }
        const double t0 = bench::Wall();
        auto user = bench::Must(pool.Get(ws, 1), "user");
        auto answer = bench::Must(api::TableSelect(*ctx, api::Scope(user), treq), "listing");
        const double ms = (bench::Wall() - t0) * 1000;
        if (answer["values"].size() != 25) Fail("a listing without its 25 rows");
        all.push_back(ms);
        if (!wasOpen) reopened.push_back(ms);
      }
      Row(fmt::format("round {} over {}", round, o.active), pool, all, reopened);
    }
    const size_t closed =
        pool.CloseIdle(SystemNow() + std::chrono::minutes(o.idleClose) + std::chrono::minutes(1));
    Row(fmt::format("all idle ({} closed)", closed), pool, {}, {});
  }
  std::error_code ec;
  fs::remove_all(appDir, ec);
  return 0;
}
