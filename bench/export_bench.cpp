// Export of a whole workspace beside `zip -r` on the same folder.
//
// The workspace is the generated fleet workspace of bench_data.h (100 000 cars, 500 000
// journal records) with about 40 MB of attached files added to its file store: half of them
// incompressible like photographs, half text-like like scanned documents turned into PDF.
// BM_Export writes the archive as the export endpoint does (a consistent database copy
// through SQLite's backup API, then every file deflated); BM_ZipR runs Info-ZIP's
// `zip -r -q` on the same folder. Both report the folder's bytes per second; BM_Export also
// reports how much the process's peak resident memory grew while it ran.
//
// Usage: avto_export_bench [DATA_DIR] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench_data.h"
#include "engine/fileutil.h"
#include "engine/sql.h"
#include "modules/admin/export.h"

namespace fs = std::filesystem;
using namespace avto;

namespace {

bench::Workspace* g_ws = nullptr;
fs::path g_out;       // scratch folder for archives, outside the workspace
int64_t g_bytes = 0;  // size of the workspace folder

constexpr int kFiles = 40;
constexpr size_t kFileBytes = 1 << 20;

// Adds the attached files once (they stay for later runs).
void AddFiles(const fs::path& dir) {
  fs::path files = dir / "storage" / "bench-files";
  if (fs::exists(files / "done")) return;
  fs::create_directories(files);
  std::mt19937_64 rnd(42);
  for (int i = 0; i < kFiles; ++i) {
    std::string bytes(kFileBytes, '\0');
    if (i % 2 == 0) {
      for (size_t k = 0; k + 8 <= bytes.size(); k += 8) {
        uint64_t v = rnd();
        std::memcpy(&bytes[k], &v, 8);
      }
    } else {
      std::string line;
      for (size_t k = 0; k < bytes.size(); k += line.size()) {
        line = fmt::format("{} obj << /Length {} >> stream BT /F1 12 Tf ({}) Tj ET\n", k,
                           rnd() % 100000, rnd() % 1000000);
        bytes.replace(k, std::min(line.size(), bytes.size() - k), line);
      }
    }
    std::ofstream(files / fmt::format("{:04}.bin", i), std::ios::binary) << bytes;
  }
  std::ofstream(files / "done") << "ready\n";
}

// Peak resident memory of the process in KiB (VmHWM), after resetting it when `reset`.
long PeakKiB(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}
long CurrentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

void BM_Export(benchmark::State& state) {
  const fs::path snapshot = g_out / "snapshot.db";
  const fs::path archive = g_out / "export.zip";
  double growth = 0;
  for (auto _ : state) {
    PeakKiB(true);
    const long before = CurrentKiB();
    bench::Must(modules::admin::ArchiveWorkspace(g_ws->db->Sql(), g_ws->dir, snapshot, archive),
                "export");
    growth = std::max(growth, static_cast<double>(PeakKiB(false) - before) / 1024.0);
    fs::remove(snapshot);
  }
  state.SetBytesProcessed(state.iterations() * g_bytes);
  state.counters["peak_growth_MB"] = growth;
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(archive)) / 1e6;
}

void BM_ZipR(benchmark::State& state) {
  const fs::path archive = g_out / "zipr.zip";
  const std::string cmd =
      fmt::format("cd '{}' && zip -r -q '{}' .", g_ws->dir.string(), archive.string());
  for (auto _ : state) {
    fs::remove(archive);
    if (std::system(cmd.c_str()) != 0) bench::Fail("zip -r failed");
  }
  state.SetBytesProcessed(state.iterations() * g_bytes);
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(archive)) / 1e6;
}

BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ZipR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgram("avto_export_bench");
  benchmark::Initialize(&argc, argv);
  bench::Workspace w;
  w.dir = argc > 1 ? fs::path(argv[1]) : bench::DefaultDataDir();
  bench::LoadDescriptions(w);
  bench::OpenWorkspace(w);
  AddFiles(w.dir);
  bench::Must(w.db->Sql().Checkpoint(), "checkpoint");
  g_ws = &w;
  g_out = w.dir.parent_path() / (w.dir.filename().string() + "-export-out");
  fs::create_directories(g_out);
  g_bytes = bench::Must(engine::file::Size(w.dir), "size");
  std::printf("Workspace folder: %.1f MB\n", static_cast<double>(g_bytes) / 1e6);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_out);
  return 0;
}
