// The JSON import ("/avto/importjson") of many rows of one table, through the running
// application: a lookup table kept in memory (towns) beside an ordinary table of the same
// shape (companies), each row with its source id and name.
//
// Every iteration starts the application in a new folder with an empty workspace 0, then
// sends one document of N rows as the upload of the import form and waits for its answer;
// only that request is timed. The import writes every row in one transaction, pairs each
// with its source id and reads the lookup's in-memory copy again once it commits, so both
// tables should take about the same time, growing in proportion to N.
//
// Usage: avto_import_bench [SCRATCH_DIR] [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_data.h"
#include "bench_server.h"
#include "engine/db.h"
#include "engine/sql.h"
#include "pool/pool.h"

namespace fs = std::filesystem;
using namespace avto;

namespace {

fs::path g_scratch;  // holds the application folder of the running iteration

// A document of `rows` rows of `table`: {"id": "r<i>", "name": "<prefix> <i>"}.
std::string Document(const std::string& table, const std::string& prefix, int64_t rows) {
  nlohmann::json list = nlohmann::json::array();
  for (int64_t i = 1; i <= rows; ++i) {
    list.push_back({{"id", fmt::format("r{}", i)}, {"name", fmt::format("{} {}", prefix, i)}});
  }
  return nlohmann::json{{"Tables", {{{"Name", table}, {"Rows", std::move(list)}}}}}.dump();
}

// Imports `rows` rows of `table` into a new workspace per iteration.
void Import(benchmark::State& state, const std::string& table, const std::string& prefix) {
  const int64_t rows = state.range(0);
  const std::string document = Document(table, prefix, rows);
  int64_t memoryRows = -1;
  for (auto _ : state) {
    const fs::path dir = g_scratch / "app";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "config.yaml")
        << "port: 0\nhost: localhost\njwt: \"" << bench::kBenchJwtSecret << "\"\n";
    bench::Server server(dir);
    server.App().SetFirstStart(true);
    auto first = server.Get("/");
    if (!first || first->status != 200) bench::Fail("the first page did not create workspace 0");

    httplib::Client c("127.0.0.1", server.Port());
    c.set_read_timeout(3600, 0);
    const httplib::MultipartFormDataItems items = {
        {"file", document, "import.json", "application/json"}};
    const double start = bench::Wall();
    auto r = c.Post("/avto/importjson", {{"Host", server.Host()}}, items);
    const double seconds = bench::Wall() - start;
    if (!r) bench::Fail("import: " + httplib::to_string(r.error()));
    const auto answer = nlohmann::json::parse(r->body, nullptr, false);
    if (r->status != 200 || answer.is_discarded() || answer.contains("error")) {
      bench::Fail(fmt::format("import: status {}: {}", r->status, r->body.substr(0, 300)));
    }
    if (answer["report"]["tables"][0].value("inserted", int64_t{0}) != rows) {
      bench::Fail("import: not every row was inserted: " + answer.dump());
    }
    state.SetIterationTime(seconds);

    auto ws = bench::Must(server.App().Pool().Open(0), "open workspace 0");
    engine::DB& db = ws->Db();
    const int64_t stored = engine::sql::AsInt(bench::Must(
        db.Sql().QueryRow("SELECT count(*) FROM " + table), "count the imported rows")[0]);
    if (stored != rows) bench::Fail(fmt::format("{} rows stored instead of {}", stored, rows));
    auto copy = db.MemTable(table);
    memoryRows = copy ? static_cast<int64_t>(copy->size()) : -1;
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["document_MB"] = static_cast<double>(document.size()) / 1e6;
  // -1 for a table without an in-memory copy.
  state.counters["memory_rows"] = static_cast<double>(memoryRows);
}

void BM_ImportTowns(benchmark::State& state) {
  Import(state, "towns", "Город");
}
void BM_ImportCompanies(benchmark::State& state) {
  Import(state, "companies", "ООО Компания");
}

BENCHMARK(BM_ImportTowns)
    ->Arg(20000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_ImportCompanies)
    ->Arg(20000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgram("avto_import_bench");
  benchmark::Initialize(&argc, argv);
  g_scratch = argc > 1 ? fs::absolute(argv[1])
                       : fs::temp_directory_path() / fmt::format("avto-import-bench-{}", getpid());
  fs::create_directories(g_scratch);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_scratch / "app");
  if (argc <= 1) fs::remove_all(g_scratch);
  return 0;
}
