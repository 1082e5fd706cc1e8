// Performance figures of the data engine on a large fleet workspace.
//
// The first run generates a workspace (100 000 cars with their models, owners, branches and
// other references, 500 000 journal records) in a data folder and keeps it there for later
// runs; the folder is the first argument that is not a benchmark flag, else $AVTO_BENCH_DATA,
// else build/bench-data. Then every listing runs, in alternation, through DB::Table and as the
// very same SQL text run directly on the file with sqlite3; a summary prints both times and
// their ratio. Row reading, a one-field save and the storing of a 4000x3000 JPEG follow.
//
// Usage: avto_bench [DATA_DIR] [--benchmark_filter=...] [other Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/resources.h"
#include "engine/db.h"
#include "engine/listing_sql.h"
#include "engine/schema.h"
#include "engine/sql.h"
#include "gui/gui.h"
#include "shell/lang.h"
#include "shell/module.h"

namespace fs = std::filesystem;
using namespace avto;

namespace {

// Sizes of the generated workspace.
constexpr int kCars = 100000;
constexpr int kJournal = 500000;
constexpr int kModels = 300;
constexpr int kCompanies = 400;
constexpr int kBranches = 200;
constexpr int kProducers = 60;
constexpr int kTowns = 150;
constexpr int kSubdivs = 40;
constexpr int kBrigades = 60;
constexpr int kWorkers = 300;
constexpr int kPerPage = 25;
constexpr int64_t kDeepPage = 3000;
// Written last by the generator: a folder without it is generated again.
constexpr const char* kReadyMark = "ready.txt";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "avto_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r.ok()) Fail(fmt::format("{}: {}", what, r.error().Text()));
  return std::move(r).value();
}

void Must(const Status& s, const char* what) {
  if (!s.ok()) Fail(fmt::format("{}: {}", what, s.error().Text()));
}

// ---- the workspace ----

struct Workspace {
  module::Registry registry;
  std::unique_ptr<ddb::Base> base;
  std::unique_ptr<ddg::Gui> gui;
  std::unique_ptr<ddb::DB> db;
  fs::path dir;
};

// The merged schema and screens of the application, as the executable loads them.
void LoadDescriptions(Workspace& w) {
  lang::Reset();
  Must(lang::LoadYaml(*res::Get("lang/core.yaml")), "catalogue");
  module::RegisterModules(w.registry, 2);
  w.base = Must(ddb::LoadBase(*res::Get("base/app.yaml")), "base/app.yaml");
  w.gui = Must(ddg::LoadGui(*res::Get("gui/app.yaml"), *w.base), "gui/app.yaml");
  Must(module::BaseData(w.registry, *w.base), "module bases");
  Must(module::GuiData(w.registry, *w.base, *w.gui), "module screens");
}

// The range 1..n as a recursive common table expression named seq(i).
std::string Seq(int n) {
  return fmt::format(
      "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < {}) ", n);
}

// A date "YYYYMMDD" from an integer expression, spread over the years 2000-2024.
std::string DateOf(const std::string& expr) {
  return fmt::format("strftime('%Y%m%d', '2000-01-01', '+' || (({}) % 9000) || ' days')", expr);
}

// Fills the reference tables, the cars and the journal in one transaction. Values are spread
// deterministically over i so that every run builds the same data.
void Generate(ddb::DB& db) {
  const auto start = std::chrono::steady_clock::now();
  sql::Tx tx = Must(db.Sql().Begin(), "begin");
  auto exec = [&](const std::string& text) {
    auto r = tx.Exec(text);
    if (!r.ok()) Fail(fmt::format("{}\n{}", r.error().Text(), text));
  };
  auto names = [&](const char* table, const char* column, const char* prefix, int n) {
    exec(fmt::format("INSERT INTO {} ({}) {} SELECT '{} ' || i FROM seq", table, column, Seq(n),
                     prefix));
  };
  names("models", "name", "Модель", kModels);
  names("producers", "name", "Завод", kProducers);
  names("towns", "name", "Город", kTowns);
  names("subdivs", "name", "Гараж", kSubdivs);
  names("brigades", "name", "Бригада", kBrigades);
  exec(fmt::format(
      "INSERT INTO branches (name, phone, address) {} SELECT 'Филиал ' || i, '+7 900 ' || "
      "printf('%07d', i * 7919), 'ул. Ленина, ' || i FROM seq",
      Seq(kBranches)));
  exec(fmt::format(
      "INSERT INTO companies (name, phone, inn, orgtype) {} SELECT 'ООО Контрагент ' || i, '+7 "
      "495 ' || printf('%07d', i * 104729), printf('77%08d', i), 1 + i % 3 FROM seq",
      Seq(kCompanies)));
  exec(fmt::format(
      "INSERT INTO workers (fio, phone, branch, subdiv) {} SELECT 'Иванов Иван ' || i, '+7 916 "
      "' || printf('%07d', i), 1 + i % {}, 1 + i % {} FROM seq",
      Seq(kWorkers), kBranches, kSubdivs));

  // Gos. number: letter, three digits, two letters, region.
  const std::string letters = "'АВЕКМНОРСТУХ'";
  auto letter = [&](const std::string& expr) {
    return fmt::format("substr({}, 1 + ({}) % 12, 1)", letters, expr);
  };
  exec(fmt::format(
      "INSERT INTO cars (vin, category, driverclass, regsign, model, year, cartype, producer, "
      "engnum, engvalue, power, passnum, passdate, passorg, passdigital, owner, cost, regnum, "
      "regdate, regplace, regend, indate, branch, subdiv, brigade, \"column\", garnum, invnum, "
      "charge, istrailer, trailer, comment, odometer, fuel, kindmov) {} SELECT "
      "printf('XTA%014d', i * 7), 1 + i % 5, 1 + i % 7, {} || printf('%03d', (i * 37) % 1000) || "
      "{} || {} || (10 + i % 190), 1 + (i * 13) % {}, 1990 + i % 35, 1 + i % 7, 1 + i % {}, "
      "printf('EN%08d', i), 1000 + (i * 11) % 9000, (60 + i % 400) || '', printf('%02dТС%06d', "
      "i % 99, i), {}, 'МРЭО ГИБДД № ' || (i % 50), i % 2, 1 + (i * 17) % {}, 100000 + (i * 31) "
      "% 9000000, printf('%010d', i), {}, 1 + i % {}, '', {}, 1 + (i * 3) % {}, 1 + i % {}, 1 + i "
      "% {}, 'К' || (i % 12), 'Г-' || i, 'ИНВ' || i, 1 + (i * 7) % {}, iif(i % 10 = 0, 1, 0), "
      "iif(i % 10 = 1, i - 1, 0), iif(i % 4 = 0, 'Плановая замена шин, проверка тормозов', ''), "
      "(i * 97) % 500000 || '', 1 + i % 2, 1 FROM seq",
      Seq(kCars), letter("i"), letter("i / 12"), letter("i / 144"), kModels, kProducers,
      DateOf("i * 3"), kCompanies, DateOf("i * 5"), kTowns, DateOf("i * 7"), kBranches, kSubdivs,
      kBrigades, kWorkers));

  exec(fmt::format(
      "INSERT INTO journal (car, typejournal, reglament, name, model, number, start, \"end\", "
      "odometer, company, cost, comment) {} SELECT 1 + (i * 7919) % {}, 1 + i % 4, 0, "
      "CASE i % 8 WHEN 0 THEN 'Замена масла' WHEN 1 THEN 'Шиномонтаж' WHEN 2 THEN 'ТО-1' WHEN 3 "
      "THEN 'ТО-2' WHEN 4 THEN 'Замена аккумулятора' WHEN 5 THEN 'Ремонт тормозной системы' WHEN "
      "6 THEN 'Диагностика' ELSE 'Замена фильтров' END, 'Деталь ' || (i % 500), printf('SN%09d', "
      "i), {}, iif(i % 3 = 0, {}, ''), (i * 13) % 400000, 1 + (i * 11) % {}, (i * 977) % "
      "10000000, iif(i % 5 = 0, 'Выполнено по заявке № ' || i || ' в полном объёме без "
      "замечаний со стороны заказчика; акт подписан, гарантия на работы двенадцать месяцев', '') "
      "FROM seq",
      Seq(kJournal), kCars, DateOf("i"), DateOf("i + 30"), kCompanies));
  Must(tx.Commit(), "commit");
  // The reference tables kept in memory were loaded empty when the database was created.
  for (const char* t : {"models", "producers", "towns", "subdivs", "brigades"}) {
    Must(db.InMemory(*db.TableSchema(t)), "memory table");
  }
  Must(db.Sql().Exec("ANALYZE"), "analyze");
  Must(db.Sql().Checkpoint(), "checkpoint");
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("Generated %d cars and %d journal records in %.1f s\n", kCars, kJournal, secs);
}

void OpenWorkspace(Workspace& w) {
  const bool ready = fs::exists(w.dir / kReadyMark);
  if (!ready) {
    std::printf("Generating the workspace in %s ...\n", w.dir.string().c_str());
    std::fflush(stdout);
    fs::remove_all(w.dir);
  }
  fs::create_directories(w.dir / "storage");
  w.db = Must(ddb::DB::CreateDB("sqlite", (w.dir / "app.db").string(), (w.dir / "storage").string(),
                                *w.base),
              "open the workspace");
  if (!ready) {
    Generate(*w.db);
    std::ofstream(w.dir / kReadyMark) << kCars << " cars, " << kJournal << " journal\n";
  } else {
    std::printf("Using the workspace in %s\n", w.dir.string().c_str());
  }
}

// Every column of every column set of the table's listing screen, fixed ones first.
std::vector<std::string> GridColumns(const ddg::Gui& gui, const std::string& table) {
  const ddg::Grid* grid = gui.Grid(table);
  if (!grid) Fail("no listing screen for " + table);
  std::vector<std::string> cols;
  auto add = [&](const std::string& c) {
    if (std::find(cols.begin(), cols.end(), c) == cols.end()) cols.push_back(c);
  };
  for (const auto& c : grid->fix) add(c);
  for (const auto& item : grid->list)
    for (const auto& c : item.columns) add(c);
  return cols;
}

// ---- the bare sqlite3 side ----

// A read-only connection of its own on the workspace file.
class Bare {
 public:
  explicit Bare(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      Fail("sqlite3_open_v2: " + file.string());
    }
  }
  ~Bare() { sqlite3_close_v2(db_); }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;

  // Prepares, binds and steps through every row, reading each column as text; returns the
  // number of rows.
  int64_t Run(const std::string& text, const sql::Args& args, int64_t* first = nullptr) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &st, nullptr) !=
        SQLITE_OK) {
      Fail(fmt::format("prepare: {}\n{}", sqlite3_errmsg(db_), text));
    }
    for (size_t i = 0; i < args.size(); ++i) {
      const int n = static_cast<int>(i + 1);
      if (auto* s = std::get_if<std::string>(&args[i])) {
        sqlite3_bind_text(st, n, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else if (auto* v = std::get_if<int64_t>(&args[i])) {
        sqlite3_bind_int64(st, n, *v);
      } else if (auto* d = std::get_if<double>(&args[i])) {
        sqlite3_bind_double(st, n, *d);
      } else {
        sqlite3_bind_null(st, n);
      }
    }
    int64_t rows = 0;
    size_t bytes = 0;
    const int cols = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (rows == 0 && first) *first = sqlite3_column_int64(st, 0);
      for (int c = 0; c < cols; ++c) {
        const unsigned char* t = sqlite3_column_text(st, c);
        if (t) bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
      }
      ++rows;
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(bytes);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// ---- the measured cases ----

struct Listing {
  std::string name;
  ddb::TableQuery query;
  std::string countSql, pageSql;  // as DB::Table runs them
  sql::Args params;
  double firstSeconds = 0;  // of the first call, which chooses the number of iterations
};

Workspace* g_ws = nullptr;
std::unique_ptr<Bare> g_bare;
std::vector<Listing> g_listings;

// Seconds of CPU used by the calling thread (the engine runs its queries on the caller's
// thread, on one of its reader connections).
double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Wall() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Builds a listing case: the page asked for is capped at the last page of its rows.
Listing MakeListing(const std::string& name, const std::string& table, int64_t page,
                    std::vector<ddb::FilterInfo> filters) {
  Listing l;
  l.name = name;
  l.query.table = table;
  l.query.columns = GridColumns(*g_ws->gui, table);
  l.query.filters = std::move(filters);
  l.query.perPage = kPerPage;
  l.query.page = 1;
  const double w0 = Wall();
  ddb::TableRows first = Must(g_ws->db->Table(l.query), "listing");
  l.firstSeconds = Wall() - w0;
  l.query.page = std::max<int64_t>(1, std::min(page, first.result.pages));
  ddb::listing::Statements st = Must(ddb::listing::Build(g_ws->db->GetBase(), l.query), "build");
  const ddb::TableResult paging =
      ddb::listing::Paging(first.result.count, st.perPage, l.query.page);
  l.countSql = st.countSql;
  l.pageSql = st.pageSql + ddb::listing::Limit(paging);
  l.params = st.params;
  l.name += fmt::format("/page:{}", l.query.page);
  return l;
}

ddb::FilterInfo Contains(const std::string& column, const std::string& value) {
  ddb::FilterInfo f;
  f.column = column;
  f.type = ddb::FilterContains;
  f.value = value;
  return f;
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
    ddb::TableRows r = Must(g_ws->db->Table(l->query), "listing");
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
    std::map<std::string, std::vector<ddb::FileUpload>> uploads;
    uploads["photo"].push_back(
        {"photo.jpg", static_cast<int64_t>(jpeg.size()), "image/jpeg", jpeg});
    Must(g_ws->db->Update("cars", car, nlohmann::json::object(), uploads), "store JPEG");
    state.PauseTiming();
    std::vector<ddb::FileStorage> files = Must(g_ws->db->GetFiles("cars", "photo", car), "files");
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : files) list.push_back({{"id", f.id}, {"name", ""}});
    Must(g_ws->db->Update("cars", car, {{"photo", list}}), "delete JPEG");
    state.ResumeTiming();
  }
  state.counters["jpeg_MB"] = static_cast<double>(jpeg.size()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // The data folder: the first argument that is not a flag.
  fs::path dir = "build/bench-data";
  if (const char* env = std::getenv("AVTO_BENCH_DATA"); env && *env) dir = env;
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
  LoadDescriptions(ws);
  OpenWorkspace(ws);
  g_bare = std::make_unique<Bare>(ws.dir / "app.db");

  std::printf("cars columns: %zu, journal columns: %zu\n", GridColumns(*ws.gui, "cars").size(),
              GridColumns(*ws.gui, "journal").size());
  g_listings.reserve(8);
  g_listings.push_back(MakeListing("cars", "cars", 1, {}));
  g_listings.push_back(MakeListing("cars", "cars", kDeepPage, {}));
  g_listings.push_back(MakeListing("cars/like", "cars", 1, {Contains("regsign", "7")}));
  g_listings.push_back(MakeListing("cars/like", "cars", kDeepPage, {Contains("regsign", "7")}));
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
  ws.db.reset();
  benchmark::Shutdown();
  lang::Reset();
  return 0;
}
