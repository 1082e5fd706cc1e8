/*
 * Builds the large benchmark database once and reopens it on later runs, and gives the benchmarks
 * helpers for dying on error, filters, memory and clock readings, and a direct sqlite3 reader.
 * OpenWorkspace checks the ready mark, wipes the folder when the mark is absent, opens app.db
 * through the engine, and only then runs Generate. Generate fills every table with INSERT ...
 * SELECT over a recursive seq inside one transaction, then reloads the in-memory reference tables,
 * runs ANALYZE and checkpoints. LoadDescriptions must run before OpenWorkspace, because opening
 * uses w.base.
 */
#include "bench_data.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "base/lang.h"
#include "core/resources.h"

namespace fs = std::filesystem;

namespace avto::bench {
namespace {

// Row counts of the reference tables. Foreign keys are formed as 1 + expr % kX, so each one lands
// in 1..kX.
constexpr int kModels = 300;
constexpr int kCompanies = 400;
constexpr int kBranches = 200;
constexpr int kProducers = 60;
constexpr int kTowns = 150;
constexpr int kSubdivs = 40;
constexpr int kBrigades = 60;
constexpr int kWorkers = 300;
// Written last by the generator: a folder without it is generated again. Named after the
// generation, so that a folder of an older one (without deadlines and plans) is replaced.
constexpr const char* kReadyMark = "ready-2.txt";

// Name printed by Fail. It stays "bench" until SetProgram replaces it.
std::string g_program = "bench";

// The range 1..n as a recursive common table expression named seq(i).
std::string Seq(int n) {
  // Prefixed to the SELECT of an INSERT ... SELECT, so the insert runs once for each i. For
  // example, Seq(3) yields the rows 1, 2 and 3.
  return fmt::format(
      "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < {}) ", n);
}

// A date "YYYYMMDD" from an integer expression, spread over the years 2000-2024.
std::string DateOf(const std::string& expr) {
  // The offset wraps every 9000 days. For example, i*31 with i = 300 gives 9300 % 9000 = 300 days,
  // which is 20001027.
  return fmt::format("strftime('%Y%m%d', '2000-01-01', '+' || (({}) % 9000) || ' days')", expr);
}

// Fills the reference tables, the cars and the journal in one transaction. Values are spread
// deterministically over i so that every run builds the same data.
void Generate(engine::DB& db) {
  const auto start = std::chrono::steady_clock::now();
  // If any statement fails, Fail ends the process before the commit, no ready mark is written, and
  // the next run regenerates the folder.
  engine::sql::Tx tx = Must(db.Sql().Begin(), "begin");
  // On error, prints the database message followed by the whole statement text.
  auto exec = [&](const std::string& text) {
    auto r = tx.Exec(text);
    if (!r.ok()) Fail(fmt::format("{}\n{}", r.error().Text(), text));
  };
  // For example, names("towns", "name", "Город", 150) inserts "Город 1" through "Город 150".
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
  // Some deadlines are optional. dstlicenseend is filled only for every fifth worker and h20end
  // only for every third; the rest get ''.
  exec(fmt::format(
      "INSERT INTO workers (fio, phone, branch, subdiv, licenseend, dstlicenseend, medexend, "
      "psihend, h20end) {} SELECT 'Иванов Иван ' || i, '+7 916 ' || printf('%07d', i), 1 + i % "
      "{}, 1 + i % {}, {}, iif(i % 5 = 0, {}, ''), {}, {}, iif(i % 3 = 0, {}, '') FROM seq",
      Seq(kWorkers), kBranches, kSubdivs, DateOf("i * 31"), DateOf("i * 37"), DateOf("i * 41"),
      DateOf("i * 43"), DateOf("i * 47")));

  // Gos. number: letter, three digits, two letters, region.
  const std::string letters = "'АВЕКМНОРСТУХ'";
  // Picks one of the 12 letters by expr % 12. For i = 145 the three calls use 145 % 12 = 1, 12 %
  // 12 = 0 and 1 % 12 = 1, so the letters change at different rates.
  auto letter = [&](const std::string& expr) {
    return fmt::format("substr({}, 1 + ({}) % 12, 1)", letters, expr);
  };
  // The format arguments must follow the order of the {} placeholders exactly, so adding a column
  // means adding its value in both places. Every tenth car is a trailer, and each car with i % 10
  // = 1 tows the car just before it. regend is set for every seventh car, and licend and comment
  // for every fourth.
  exec(fmt::format(
      "INSERT INTO cars (vin, category, driverclass, regsign, model, year, cartype, producer, "
      "engnum, engvalue, power, passnum, passdate, passorg, passdigital, owner, cost, regnum, "
      "regdate, regplace, regend, licend, indate, branch, subdiv, brigade, \"column\", garnum, "
      "invnum, charge, istrailer, trailer, comment, odometer, fuel, kindmov) {} SELECT "
      "printf('XTA%014d', i * 7), 1 + i % 5, 1 + i % 7, {} || printf('%03d', (i * 37) % 1000) || "
      "{} || {} || (10 + i % 190), 1 + (i * 13) % {}, 1990 + i % 35, 1 + i % 7, 1 + i % {}, "
      "printf('EN%08d', i), 1000 + (i * 11) % 9000, (60 + i % 400) || '', printf('%02dТС%06d', "
      "i % 99, i), {}, 'МРЭО ГИБДД № ' || (i % 50), i % 2, 1 + (i * 17) % {}, 100000 + (i * 31) "
      "% 9000000, printf('%010d', i), {}, 1 + i % {}, iif(i % 7 = 0, {}, ''), "
      "iif(i % 4 = 0, {}, ''), {}, 1 + (i * 3) % {}, 1 + i % {}, 1 + i % {}, 'К' || (i % 12), "
      "'Г-' || i, 'ИНВ' || i, 1 + (i * 7) % {}, iif(i % 10 = 0, 1, 0), "
      "iif(i % 10 = 1, i - 1, 0), iif(i % 4 = 0, 'Плановая замена шин, проверка тормозов', ''), "
      "(i * 97) % 500000 || '', 1 + i % 2, 1 FROM seq",
      Seq(kCars), letter("i"), letter("i / 12"), letter("i / 144"), kModels, kProducers,
      DateOf("i * 3"), kCompanies, DateOf("i * 5"), kTowns, DateOf("i * 23"), DateOf("i * 11"),
      DateOf("i * 7"), kBranches, kSubdivs, kBrigades, kWorkers));

  // Multiplying by 7919 spreads the records over the cars. A reglament is set only on every fourth
  // record, "end" only on every third, and the long comment only on every fifth.
  exec(fmt::format(
      "INSERT INTO journal (car, typejournal, reglament, name, model, number, start, \"end\", "
      "odometer, company, cost, comment) {} SELECT 1 + (i * 7919) % {}, 1 + i % 4, "
      "iif(i % 4 = 0, 1 + (i / 4) % {}, 0), "
      "CASE i % 8 WHEN 0 THEN 'Замена масла' WHEN 1 THEN 'Шиномонтаж' WHEN 2 THEN 'ТО-1' WHEN 3 "
      "THEN 'ТО-2' WHEN 4 THEN 'Замена аккумулятора' WHEN 5 THEN 'Ремонт тормозной системы' WHEN "
      "6 THEN 'Диагностика' ELSE 'Замена фильтров' END, 'Деталь ' || (i % 500), printf('SN%09d', "
      "i), {}, iif(i % 3 = 0, {}, ''), (i * 13) % 400000, 1 + (i * 11) % {}, (i * 977) % "
      "10000000, iif(i % 5 = 0, 'Выполнено по заявке № ' || i || ' в полном объёме без "
      "замечаний со стороны заказчика; акт подписан, гарантия на работы двенадцать месяцев', '') "
      "FROM seq",
      Seq(kJournal), kCars, kReglaments, DateOf("i"), DateOf("i + 30"), kCompanies));

  // Regulations, a plan per car (planned dates and mileages around the cars' own), and a
  // policy and an inspection per car, a third of them not renewed.
  exec(
      "INSERT INTO reglament (id, name, period, odometer, relmeter) VALUES "
      "(1, 'ТО-1', 6, 10000, 1), (2, 'ТО-2', 12, 20000, 1), (3, 'Замена масла', 6, 8000, 0), "
      "(4, 'Сезонное обслуживание', 6, 0, 0)");
  // One plan per car, with car = i. The planned mileage is the car's own odometer plus 15000 - (i
  // % 30) * 1000, which ranges from 15000 above to 14000 below it.
  exec(fmt::format(
      "INSERT INTO planto (car, reglament, start, odometer) {} SELECT i, 1 + i % {}, {}, "
      "(i * 97) % 500000 + 15000 - (i % 30) * 1000 FROM seq",
      Seq(kPlans), kReglaments, DateOf("i * 19")));
  // "end" is the start expression plus 365, taken before DateOf's modulo. Renewal is 0 for cars
  // where i % 3 = 0.
  exec(fmt::format(
      "INSERT INTO insurance (car, insuretype, number, start, \"end\", renew, company, cost) {} "
      "SELECT i, 1 + i % 4, printf('ХХХ%010d', i), {}, {}, iif(i % 3 = 0, 0, 1), 1 + i % {}, "
      "500000 + (i * 13) % 3000000 FROM seq",
      Seq(kPolicies), DateOf("i * 13"), DateOf("i * 13 + 365"), kCompanies));
  // Renewal is 0 where i % 3 = 1, a different third of the cars than for the policies.
  exec(fmt::format(
      "INSERT INTO techinsp (car, techinsptype, number, start, \"end\", renew, cost) {} "
      "SELECT i, 1 + i % 4, printf('%015d', i), {}, {}, iif(i % 3 = 1, 0, 1), 100000 FROM seq",
      Seq(kInspections), DateOf("i * 17"), DateOf("i * 17 + 365")));
  Must(tx.Commit(), "commit");
  // The reference tables kept in memory were loaded empty when the database was created.
  for (const char* t : {"models", "producers", "towns", "subdivs", "brigades"}) {
    // The five tables filled by names(). Their memory copies can only be reloaded after the
    // commit.
    Must(db.InMemory(*db.TableSchema(t)), "memory table");
  }
  // Collects planner statistics, so the timed queries run against a settled database rather than a
  // freshly loaded one.
  Must(db.Sql().Exec("ANALYZE"), "analyze");
  Must(db.Sql().Checkpoint(), "checkpoint");
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "Generated %d cars, %d journal records, %d plans, %d policies and %d inspections in "
      "%.1f s\n",
      kCars, kJournal, kPlans, kPolicies, kInspections, secs);
}

}  // namespace

// Takes the name by value and moves it in.
void SetProgram(std::string name) {
  g_program = std::move(name);
}

void Fail(const std::string& what) {
  // Flushes stdout first, so buffered progress lines appear before the error. exit(1) does not run
  // the destructors of local objects.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", g_program.c_str(), what.c_str());
  std::exit(1);
}

void Must(const Status& s, const char* what) {
  if (!s.ok()) Fail(fmt::format("{}: {}", what, s.error().Text()));
}

fs::path DefaultDataDir() {
  // An empty variable falls through to the default path.
  if (const char* env = std::getenv("AVTO_BENCH_DATA"); env && *env) return env;
  return "build/bench-data";
}

void LoadDescriptions(Workspace& w) {
  // The order matters: the texts are loaded first, then the modules are registered, then the base
  // is loaded. The screens need *w.base, and the module data is merged last.
  Must(w.registry.Texts().LoadYaml(*core::res::Get("lang/core.yaml")), "catalogue");
  modules::RegisterModules(w.registry, 2);
  w.base = Must(engine::LoadBase(*core::res::Get("base/app.yaml")), "base/app.yaml");
  w.gui = Must(gui::LoadGui(*core::res::Get("gui/app.yaml"), *w.base), "gui/app.yaml");
  Must(modules::BaseData(w.registry, *w.base), "module bases");
  Must(modules::GuiData(w.registry, *w.base, *w.gui), "module screens");
}

void OpenWorkspace(Workspace& w) {
  // Checked once; both branches below rely on the same answer.
  const bool ready = fs::exists(w.dir / kReadyMark);
  if (!ready) {
    std::printf("Generating the workspace in %s ...\n", w.dir.string().c_str());
    std::fflush(stdout);
    // Removes a half-generated folder or one left by an older generation, so Generate starts from
    // an empty database.
    fs::remove_all(w.dir);
  }
  fs::create_directories(w.dir / "storage");
  w.db = Must(engine::DB::CreateDB("sqlite", (w.dir / "app.db").string(),
                                   (w.dir / "storage").string(), *w.base),
              "open the workspace");
  if (!ready) {
    Generate(*w.db);
    // The mark is written only after Generate returns, and Generate exits on any failure. Only the
    // mark's existence is checked; its count text is informational.
    std::ofstream(w.dir / kReadyMark)
        << kCars << " cars, " << kJournal << " journal, " << kPlans << " plans, " << kPolicies
        << " policies, " << kInspections << " inspections\n";
  } else {
    std::printf("Using the workspace in %s\n", w.dir.string().c_str());
  }
}

// The order of first appearance is kept and duplicates are dropped. For example, fix {id, name}
// plus a column set {name, year} gives {id, name, year}. Fails if the table has no listing screen.
std::vector<std::string> GridColumns(const gui::Gui& gui, const std::string& table) {
  const gui::Grid* grid = gui.Grid(table);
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

engine::FilterInfo Contains(const std::string& column, const std::string& value) {
  engine::FilterInfo f;
  f.column = column;
  f.type = engine::FilterContains;
  f.value = value;
  return f;
}

// Status lines look like "VmRSS:   1234 kB". rfind(..., 0) tests for the prefix, and the colon
// stops "VmRSS" from matching longer keys. atoll skips the spaces and stops at " kB". A missing
// file or key gives 0.
int64_t StatusKb(const std::string& key, int pid) {
  std::ifstream in(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
  }
  return 0;
}

engine::FilterInfo BeginsWith(const std::string& column, const std::string& value) {
  // Copies every field from Contains and changes only the match type.
  engine::FilterInfo f = Contains(column, value);
  f.type = engine::FilterBeginAt;
  return f;
}

namespace {
double Seconds(clockid_t clock) {
  // Zero-initialised, so an unsupported clock reads as 0 seconds.
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
}  // namespace

// Counts only the calling thread. BM_Table uses this to keep server or pool threads out of each
// side's CPU figure.
double ThreadCpu() {
  return Seconds(CLOCK_THREAD_CPUTIME_ID);
}
double ProcessCpu() {
  return Seconds(CLOCK_PROCESS_CPUTIME_ID);
}
double Wall() {
  return Seconds(CLOCK_MONOTONIC);
}

Bare::Bare(const fs::path& file) {
  // Opens its own read-only connection, so the engine's connection and this one do not share a
  // cache. Failure ends the program.
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    Fail("sqlite3_open_v2: " + file.string());
  }
}

Bare::~Bare() {
  sqlite3_close_v2(db_);
}

int64_t Bare::Run(const std::string& text, const engine::sql::Args& args, int64_t* first) {
  sqlite3_stmt* st = nullptr;
  // Only the first statement of text is prepared; any tail is ignored.
  if (sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &st, nullptr) !=
      SQLITE_OK) {
    Fail(fmt::format("prepare: {}\n{}", sqlite3_errmsg(db_), text));
  }
  // Binds parameters positionally from 1. A string, int64 or double is bound as such, and any
  // other alternative is bound as NULL. SQLITE_TRANSIENT makes sqlite3 keep its own copy of the
  // text.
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
  const int cols = sqlite3_column_count(st);
  // Stops at the first step that does not return a row.
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Reads only the first row. When there are no rows, *first keeps the caller's value.
    if (rows == 0 && first) *first = sqlite3_column_int64(st, 0);
    for (int c = 0; c < cols; ++c) {
      // Converting every column to text is the work being measured, and it must happen before
      // sqlite3_column_bytes so the length is that of the text form. NULL columns add nothing.
      const unsigned char* t = sqlite3_column_text(st, c);
      if (t) bytes_ += static_cast<size_t>(sqlite3_column_bytes(st, c));
    }
    ++rows;
  }
  sqlite3_finalize(st);
  return rows;
}

}  // namespace avto::bench
