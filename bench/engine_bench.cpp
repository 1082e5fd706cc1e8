// Performance figures of the data engine on a large fleet workspace.
//
// The first run generates a workspace (100 000 cars with their models, owners, branches and
// other references, 500 000 journal records; see bench_data.h) in a data folder and keeps it
// there for later runs; the folder is the first argument that is not a benchmark flag, else
// $AVTO_BENCH_DATA, else build/bench-data. Then every listing runs, in alternation, through
// DB::Table and as the very same SQL text run directly on the file with sqlite3; a summary prints
// both times and their ratio. Row reading, a one-field save and the storing of a 4000x3000 JPEG
// follow, then the fleet's control lists ("/avto/controldate" and "/avto/controlto") through
// their endpoints' code and the access scope, for the owner (every branch) and for a user bound
// to one branch.
//
// Usage: avto_bench [DATA_DIR] [--benchmark_filter=...] [other Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <vips/vips8>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/scope.h"
#include "base/lang.h"
#include "bench_data.h"
#include "engine/db.h"
#include "engine/listing_sql.h"
#include "engine/sql.h"
#include "gui/gui.h"
#include "modules/fleet/deadlines.h"
#include "modules/fleet/maintenance.h"
#include "pool/pool.h"
#include "pool/user.h"

namespace fs = std::filesystem;
using namespace avto;
using bench::Bare;
using bench::BeginsWith;
using bench::Contains;
using bench::Fail;
using bench::GridColumns;
using bench::kCars;
using bench::kDeepPage;
using bench::kPerPage;
using bench::Must;
using bench::ThreadCpu;
using bench::Wall;
using bench::Workspace;

namespace {

// ---- the measured cases ----

struct Listing {
  std::string name;
  engine::TableQuery query;
  std::string countSql, pageSql;  // as DB::Table runs them
  engine::sql::Args params;
  double firstSeconds = 0;  // of the first call, which chooses the number of iterations
};

Workspace* g_ws = nullptr;
std::unique_ptr<Bare> g_bare;
std::vector<Listing> g_listings;

// Builds a listing case: the page asked for is capped at the last page of its rows.
Listing MakeListing(const std::string& name, const std::string& table, int64_t page,
                    std::vector<engine::FilterInfo> filters) {
  Listing l;
  l.name = name;
  l.query.table = table;
  l.query.columns = GridColumns(*g_ws->gui, table);
  l.query.filters = std::move(filters);
  l.query.perPage = kPerPage;
  l.query.page = 1;
  const double w0 = Wall();
  engine::TableRows first = Must(g_ws->db->Table(l.query), "listing");
  l.firstSeconds = Wall() - w0;
  l.query.page = std::max<int64_t>(1, std::min(page, first.result.pages));
  engine::listing::Statements st =
      Must(engine::listing::Build(g_ws->db->GetBase(), l.query), "build");
  const engine::TableResult paging =
      engine::listing::Paging(first.result.count, st.perPage, l.query.page);
  l.countSql = st.countSql;
  l.pageSql = st.pageSql + engine::listing::Limit(paging);
  l.params = st.params;
  l.name += fmt::format("/page:{}", l.query.page);
  return l;
}

// Mean milliseconds per call of one listing on both sides.
struct Pair {
  double engineCpu = 0, bareCpu = 0, engineReal = 0, bareReal = 0;
};
std::map<std::string, Pair> g_pairs;

// Each iteration runs the listing through DB::Table and the same statements on bare sqlite3,
// alternating which goes first, so that a change of the machine's load hits both sides alike.
// The benchmark's own time is that of both together; the counters split it.
void BM_Table(benchmark::State& state, const Listing* l) {
  Pair sum;
  int64_t n = 0;
  size_t engineRows = 0;
  int64_t bareRows = 0;
  auto engine = [&] {
    engine::TableRows r = Must(g_ws->db->Table(l->query), "listing");
    engineRows = r.rows.size();
    benchmark::DoNotOptimize(r);
  };
  auto bare = [&] {
    int64_t count = 0;
    g_bare->Run(l->countSql, l->params, &count);
    benchmark::DoNotOptimize(count);
    bareRows = g_bare->Run(l->pageSql, l->params);
  };
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool onEngine = (k == 0) == (n % 2 == 0);
      const double c0 = ThreadCpu(), w0 = Wall();
      onEngine ? engine() : bare();
      const double c = ThreadCpu() - c0, w = Wall() - w0;
      (onEngine ? sum.engineCpu : sum.bareCpu) += c;
      (onEngine ? sum.engineReal : sum.bareReal) += w;
    }
    ++n;
  }
  if (static_cast<int64_t>(engineRows) != bareRows) {
    state.SkipWithError("the engine and sqlite3 returned different numbers of rows");
    return;
  }
  const double k = n > 0 ? 1e3 / static_cast<double>(n) : 0;
  Pair mean{sum.engineCpu * k, sum.bareCpu * k, sum.engineReal * k, sum.bareReal * k};
  g_pairs[l->name] = mean;
  state.counters["rows"] = static_cast<double>(engineRows);
  state.counters["engine_ms"] = mean.engineCpu;
  state.counters["sqlite_ms"] = mean.bareCpu;
  state.counters["ratio"] = mean.bareCpu > 0 ? mean.engineCpu / mean.bareCpu : 0;
}

std::vector<std::string> CarFields() {
  std::vector<std::string> fields;
  for (const auto& f : g_ws->db->TableSchema("cars")->fields) fields.push_back(f.name);
  return fields;
}

void BM_GetRowCar(benchmark::State& state) {
  const std::vector<std::string> fields = CarFields();
  int64_t i = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(1 + (i++ * 7919) % kCars);
    nlohmann::json row = Must(g_ws->db->GetRow("cars", id, fields), "GetRow");
    benchmark::DoNotOptimize(row);
  }
}

void BM_UpdateCar(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(1 + (i * 104729) % kCars);
    const nlohmann::json values = {{"odometer", std::to_string(i % 1000000)}};
    Must(g_ws->db->Update("cars", id, values), "Update");
    ++i;
  }
}

// A 4000x3000 photograph-like JPEG: colour gradients with grain.
std::string MakeJpeg() {
  vips::VImage xy = vips::VImage::xyz(4000, 3000);
  vips::VImage x = xy[0], y = xy[1];
  vips::VImage grain =
      vips::VImage::gaussnoise(4000, 3000, vips::VImage::option()->set("sigma", 12.0));
  vips::VImage rgb = (x * (255.0 / 4000) + grain - 128)
                         .bandjoin(y * (255.0 / 3000) + grain - 128)
                         .bandjoin(((x + y) * (255.0 / 7000)) + grain - 128)
                         .cast(VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t size = 0;
  rgb.write_to_buffer(".jpg", &buf, &size, vips::VImage::option()->set("Q", 90));
  std::string bytes(static_cast<const char*>(buf), size);
  g_free(buf);
  return bytes;
}

void BM_StoreJpeg(benchmark::State& state) {
  static const std::string jpeg = MakeJpeg();
  // One car receives the pictures; they are deleted afterwards so that the kept workspace
  // stays the same from run to run.
  const std::string car = "2";
  for (auto _ : state) {
    std::map<std::string, std::vector<engine::FileUpload>> uploads;
    uploads["photo"].push_back(
        {"photo.jpg", static_cast<int64_t>(jpeg.size()), "image/jpeg", jpeg});
    Must(g_ws->db->Update("cars", car, nlohmann::json::object(), uploads), "store JPEG");
    state.PauseTiming();
    std::vector<engine::FileStorage> files =
        Must(g_ws->db->GetFiles("cars", "photo", car), "files");
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : files) list.push_back({{"id", f.id}, {"name", ""}});
    Must(g_ws->db->Update("cars", car, {{"photo", list}}), "delete JPEG");
    state.ResumeTiming();
  }
  state.counters["jpeg_MB"] = static_cast<double>(jpeg.size()) / 1e6;
}

// ---- the control lists ----

// The moment the lists are asked for: the middle of the generated dates (2000-2024), so that
// every kind has deadlines long past and still to come.
const TimePoint kControlNow =
    TimePoint(std::chrono::sys_days(std::chrono::year_month_day(
        std::chrono::year(2012), std::chrono::month(6), std::chrono::day(15)))) +
    std::chrono::hours(12);

// A user of the workspace for the control lists: all rights, bound to `branch` (0: none).
std::shared_ptr<pool::User> ControlUser(std::shared_ptr<pool::PoolDB> db, int32_t id,
                                        int64_t branch) {
  auto user = std::make_shared<pool::User>();
  user->db = std::move(db);
  user->info.id = id;
  user->info.roleId = 1;
  user->info.branch = branch;
  return user;
}

void BM_ControlDate(benchmark::State& state, const api::Scope* scope) {
  size_t entries = 0;
  for (auto _ : state) {
    nlohmann::ordered_json r =
        Must(modules::fleet::ControlDate(*scope, kControlNow, {}), "controldate");
    entries = r["list"].size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_ControlTO(benchmark::State& state, const api::Scope* scope) {
  size_t entries = 0;
  for (auto _ : state) {
    nlohmann::ordered_json r =
        Must(modules::fleet::ControlTO(*scope, kControlNow, {}), "controlto");
    entries = r["list"].size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["entries"] = static_cast<double>(entries);
}

}  // namespace

int main(int argc, char** argv) {
  // The data folder: the first argument that is not a flag.
  bench::SetProgram("avto_bench");
  fs::path dir = bench::DefaultDataDir();
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && argv[i][0] != '-') {
      dir = argv[i];
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  if (VIPS_INIT(argv[0]) != 0) Fail("cannot start the image library");

  Workspace ws;
  ws.dir = fs::absolute(dir);
  g_ws = &ws;
  bench::LoadDescriptions(ws);
  bench::OpenWorkspace(ws);
  g_bare = std::make_unique<Bare>(ws.dir / "app.db");

  std::printf("cars columns: %zu, journal columns: %zu\n", GridColumns(*ws.gui, "cars").size(),
              GridColumns(*ws.gui, "journal").size());
  g_listings.reserve(10);
  g_listings.push_back(MakeListing("cars", "cars", 1, {}));
  g_listings.push_back(MakeListing("cars", "cars", kDeepPage, {}));
  g_listings.push_back(MakeListing("cars/like", "cars", 1, {Contains("regsign", "7")}));
  g_listings.push_back(MakeListing("cars/like", "cars", kDeepPage, {Contains("regsign", "7")}));
  // Three characters or more: the trigram index serves the filter.
  g_listings.push_back(MakeListing("cars/contains3", "cars", 1, {Contains("regsign", "А12")}));
  g_listings.push_back(MakeListing("cars/begins3", "cars", 1, {BeginsWith("regsign", "А12")}));
  g_listings.push_back(MakeListing("journal", "journal", 1, {}));
  g_listings.push_back(MakeListing("journal", "journal", kDeepPage, {}));
  g_listings.push_back(MakeListing("journal/like", "journal", 1, {Contains("name", "Замена")}));
  g_listings.push_back(
      MakeListing("journal/like", "journal", kDeepPage, {Contains("name", "Замена")}));

  for (const Listing& l : g_listings) {
    auto* b = benchmark::RegisterBenchmark(("Table/" + l.name).c_str(), BM_Table, &l)
                  ->Unit(benchmark::kMillisecond);
    // Slow listings get a fixed small number of paired runs to bound the total time.
    if (l.firstSeconds > 0.4) {
      b->Iterations(2);
    } else {
      b->MinTime(2.0);
    }
  }
  benchmark::RegisterBenchmark("GetRow/cars", BM_GetRowCar)
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(0.5);
  benchmark::RegisterBenchmark("Update/cars/one_field", BM_UpdateCar)
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(0.5);
  benchmark::RegisterBenchmark("StoreUpload/jpeg_4000x3000", BM_StoreJpeg)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0)
      ->UseRealTime();

  // The control lists reach the workspace as the endpoints do: through the access scope of a
  // user, over a workspace opened the way the pool opens it (a connection set of its own).
  auto controlDb = std::make_shared<pool::PoolDB>(
      0,
      Must(engine::DB::CreateDB("sqlite", (ws.dir / "app.db").string(),
                                (ws.dir / "storage").string(), *ws.base),
           "open the workspace for the control lists"),
      ws.dir);
  const api::Scope everyBranch(ControlUser(controlDb, 1, 0));
  const api::Scope oneBranch(ControlUser(controlDb, 2, 7));
  const std::pair<const char*, const api::Scope*> scopes[] = {{"all", &everyBranch},
                                                              {"branch", &oneBranch}};
  for (const auto& [name, scope] : scopes) {
    benchmark::RegisterBenchmark(fmt::format("Control/controldate/{}", name).c_str(),
                                 BM_ControlDate, scope)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark(fmt::format("Control/controlto/{}", name).c_str(), BM_ControlTO,
                                 scope)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  }

  benchmark::RunSpecifiedBenchmarks();

  std::printf("\nListings, ms per call (count + page of %d rows), engine / bare sqlite3:\n",
              kPerPage);
  std::printf("%-28s %9s %9s %7s %9s %9s %7s\n", "listing", "cpu eng", "cpu bare", "ratio",
              "real eng", "real bare", "ratio");
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (const Listing& l : g_listings) {
    auto it = g_pairs.find(l.name);
    if (it == g_pairs.end()) continue;
    const Pair& p = it->second;
    std::printf("%-28s %9.2f %9.2f %6.2fx %9.2f %9.2f %6.2fx\n", l.name.c_str(), p.engineCpu,
                p.bareCpu, ratio(p.engineCpu, p.bareCpu), p.engineReal, p.bareReal,
                ratio(p.engineReal, p.bareReal));
  }
  g_bare.reset();
  controlDb->Db().CloseDB();
  ws.db.reset();
  benchmark::Shutdown();
  return 0;
}
