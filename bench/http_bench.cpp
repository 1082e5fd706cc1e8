// Performance figures of the whole application over HTTP on the large fleet workspace.
//
// The generated workspace of the engine benchmark (bench_data.h) becomes workspace 0 of a
// desktop-mode application started in-process in a temporary folder: a first start creates
// workspace 0 with its first user as it does for a new installation, then the generated
// database replaces the fresh one, keeping the fresh one's groups and users. wrk then loads
// four requests in turn (the first page of the cars, a "contains" filter, a deep page, the
// edit form of a car), first with 2 threads and 16 connections, then one request at a time.
// Beside each, the same SQL runs directly on the file with sqlite3, single-threaded, and an
// in-process breakdown times the layers between the two: the engine, the endpoint function
// (with its per-user state writes) and the JSON text of the answer.
//
// Usage: avto_http_bench [DATA_DIR] [--duration=SECONDS] [--only=CASE,...] [--wrk=PROGRAM]
//   DATA_DIR    the generated workspace (default $AVTO_BENCH_DATA, else build/bench-data)
//   --duration  seconds of each wrk run (default 10)
//   --only      some of the cases: page1, like, contains3, begins, begins2, deep, form
//   --wrk       the wrk program (default wrk, searched in PATH)
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/handlers.h"
#include "app/app.h"
#include "base/lang.h"
#include "bench_data.h"
#include "bench_server.h"
#include "engine/db.h"
#include "engine/listing_sql.h"
#include "engine/sql.h"
#include "gui/gui.h"
#include "http/context.h"
#include "pool/pool.h"
#include "pool/user.h"
#include "services/states.h"
#include "sys/sys.h"

namespace fs = std::filesystem;
using namespace avto;
using bench::Fail;
using bench::Must;
using nlohmann::json;

namespace {

using bench::InstallWorkspace;
using bench::Server;

// The filter of the "contains" case: gos. numbers with a 7 (about a quarter of the cars).
constexpr const char* kLikeColumn = "regsign";
constexpr const char* kLikeValue = "7";

struct Options {
  fs::path data = bench::DefaultDataDir();
  int duration = 10;
  std::vector<std::string> only;
  std::string wrk = "wrk";
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* flag) -> std::optional<std::string> {
      const std::string prefix = std::string(flag) + "=";
      if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
      return std::nullopt;
    };
    if (auto v = value("--duration")) {
      o.duration = std::atoi(v->c_str());
      if (o.duration < 1) Fail("--duration: a whole number of seconds, at least 1");
    } else if (auto v = value("--only")) {
      std::stringstream ss(*v);
      for (std::string name; std::getline(ss, name, ',');) {
        if (!name.empty()) o.only.push_back(name);
      }
    } else if (auto v = value("--wrk")) {
      o.wrk = *v;
    } else if (a.rfind("-", 0) == 0) {
      Fail("unknown flag " + a +
           "\nusage: avto_http_bench [DATA_DIR] [--duration=SECONDS] [--only=CASE,...] "
           "[--wrk=PROGRAM]");
    } else {
      o.data = a;
    }
  }
  return o;
}

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "avto-http-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) Fail("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---- the measured cases ----

// What one wrk run reports.
struct Load {
  int64_t requests = 0;
  double seconds = 0;
  double p50 = 0, p90 = 0, p99 = 0, mean = 0;  // latency, ms
  int64_t errors = 0;                          // connect, read, write, timeout, non-2xx
  double serverCpuMs = 0;                      // CPU of this process per request
  double Rps() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
  double WallMs() const { return requests > 0 ? seconds * 1e3 / static_cast<double>(requests) : 0; }
};

// Mean milliseconds per call of a piece of work run alone on this thread.
struct Timing {
  double wall = 0, cpu = 0;
};

struct Case {
  std::string name;   // as given to --only
  std::string title;  // in the tables
  std::string path;   // the endpoint
  // The request body of the k-th request (wrk runs the same sequence in Lua).
  std::function<std::string(int64_t k)> body;
  std::string lua;  // the wrk script's request part
  // The SQL of the k-th request run directly with sqlite3.
  std::function<void(bench::Bare&, int64_t k)> bare;
  // The layers in-process for the breakdown: the engine call, the endpoint function, and the
  // endpoint with the JSON text of its answer as the server writes it.
  std::function<void(int64_t k)> engine;
  std::function<void(int64_t k)> endpoint;
  std::function<std::string(int64_t k)> text;

  Timing bareTime, engineTime, endpointTime, jsonTime;
  Load load, single;
};

// The id of the car of the k-th form request: spread over the table, never the same twice
// in a row (7919 is prime to the number of cars).
int64_t FormCarId(int64_t k) {
  return 1 + (k * 7919) % bench::kCars;
}

// Runs work(k) for k = 0, 1, ... for about `seconds` (at least 3 calls) and averages.
Timing Measure(double seconds, const std::function<void(int64_t)>& work) {
  const double w0 = bench::Wall(), c0 = bench::ThreadCpu();
  int64_t n = 0;
  while (n < 3 || bench::Wall() - w0 < seconds) work(n++);
  return {(bench::Wall() - w0) * 1e3 / static_cast<double>(n),
          (bench::ThreadCpu() - c0) * 1e3 / static_cast<double>(n)};
}

// The listing the table endpoint asks of the engine for the user with a fresh state: the
// active column set, its filters, the default order (id descending), the page.
engine::TableQuery EndpointQuery(Server& s, const api::Scope& scope, int64_t page,
                                 std::vector<engine::FilterInfo> filters) {
  const engine::Table* table = s.App().Base().Schema("cars");
  api::ActiveGridResult grid = api::ActiveGrid(s.App().HttpContext(), scope, "cars");
  if (!grid.active || grid.active->columns.empty()) Fail("the cars have no column set");
  engine::TableQuery q;
  q.table = "cars";
  q.allFilters = true;
  q.columns.push_back("id");
  for (const auto& name : grid.active->columns) {
    if (table->FieldByName(name)) q.columns.push_back(name);
  }
  for (const auto& f : filters) {
    if (std::find(q.columns.begin() + 1, q.columns.end(), f.column) == q.columns.end()) {
      Fail("the filter column " + f.column + " is not in the active column set of the cars");
    }
  }
  q.filters = std::move(filters);
  q.order = "id DESC";
  q.perPage = bench::kPerPage;
  q.page = page;
  return q;
}

// The count and page statements of a listing, before the page is known.
struct ListingSql {
  engine::listing::Statements st;
};

ListingSql BuildListing(const engine::Base& base, const engine::TableQuery& q) {
  return {Must(engine::listing::Build(base, q), "listing SQL")};
}

// Count, then the page: what DB::Table runs (the page through the deferred statement).
// Returns the count and the page's rows and first id through the pointers.
void RunListing(bench::Bare& bare, const ListingSql& l, int64_t page, int64_t* count, int64_t* rows,
                int64_t* firstId) {
  int64_t n = 0;
  bare.Run(l.st.countSql, l.st.params, &n);
  const engine::TableResult paging = engine::listing::Paging(n, l.st.perPage, page);
  const int64_t got = bare.Run(engine::listing::Page(l.st, paging), l.st.params, firstId);
  if (count) *count = n;
  if (rows) *rows = got;
}

Case ListingCase(Server& s, std::shared_ptr<pool::User> user, bench::Bare& bare,
                 const std::string& name, const std::string& title, int64_t page,
                 std::vector<engine::FilterInfo> filters) {
  Case c;
  c.name = name;
  c.title = title;
  c.path = "/api/dbtable";
  // Every request names its page size, order and filters: the endpoint would otherwise take
  // them from what the previous request stored ("clearfilter" asks for no filter).
  json req = {
      {"table", "cars"}, {"page", page}, {"perpage", bench::kPerPage}, {"sortdesc", "desc"}};
  req["filter"] = json::array();
  for (const auto& f : filters) req["filter"].push_back(json(f));
  if (filters.empty()) req["filter"].push_back({{"column", "clearfilter"}});
  const std::string body = req.dump();
  c.body = [body](int64_t) { return body; };
  c.lua = fmt::format("wrk.body = [==[{}]==]\n", body);

  const engine::TableQuery engineQuery = EndpointQuery(s, api::Scope(user), page, filters);
  auto sqlText = std::make_shared<ListingSql>(BuildListing(s.App().Base(), engineQuery));
  c.bare = [sqlText, page](bench::Bare& b, int64_t) {
    RunListing(b, *sqlText, page, nullptr, nullptr, nullptr);
  };

  api::TableReq treq;
  treq.table = "cars";
  treq.page = page;
  treq.perPage = bench::kPerPage;
  treq.sortDesc = "desc";
  treq.filter = filters;
  if (filters.empty()) {
    treq.filter.emplace_back();
    treq.filter.back().column = "clearfilter";
  }
  c.engine = [user, engineQuery](int64_t) {
    Must(user->db->Db().Table(engineQuery), "engine listing");
  };
  http::Context* ctx = &s.App().HttpContext();
  c.endpoint = [ctx, user, treq](int64_t) {
    Must(api::SelectPage(*ctx, api::Scope(user), treq), "SelectPage");
  };
  c.text = [ctx, user, treq](int64_t) {
    return api::PageText(Must(api::SelectPage(*ctx, api::Scope(user), treq), "SelectPage"));
  };

  // The answer over HTTP must be the bare SQL's result.
  json answer = s.Post(c.path, body);
  int64_t count = 0, rows = 0, firstId = 0;
  RunListing(bare, *sqlText, page, &count, &rows, &firstId);
  const bool filtered = !filters.empty();
  if (answer["count"] != count || answer["values"].size() != static_cast<size_t>(rows) ||
      answer["values"].empty() || answer["values"][0][0] != std::to_string(firstId) ||
      answer["page"] != page || answer.contains("filter") != filtered) {
    Fail(
        fmt::format("{}: the HTTP answer differs from the bare SQL (count {}, rows {}, first "
                    "id {}): {}",
                    name, count, rows, firstId, answer.dump().substr(0, 600)));
  }
  std::printf("  %-8s %s: %lld rows match, page %lld of %lld\n", name.c_str(), c.path.c_str(),
              static_cast<long long>(count), static_cast<long long>(page),
              static_cast<long long>(answer["pages"].get<int64_t>()));
  return c;
}

// The statements of a car's edit form: the row with the display names of its references,
// the lists of its attached files, and the drop-down items of its combo fields.
struct FormSql {
  std::string rowSql;
  std::vector<std::string> fileFields;
  std::vector<ListingSql> combos;
};

FormSql BuildForm(const engine::Base& base) {
  const engine::Table* t = base.Schema("cars");
  FormSql out;
  std::vector<std::string> exprs, joins;
  int joinNo = 0;
  for (const engine::Field& f : t->fields) {
    if (f.IsHidden()) continue;
    if (f.IsFiles()) {
      out.fileFields.push_back(f.name);
      continue;
    }
    std::string expr = "t." + f.name;
    const engine::Table* ref = f.colType == engine::kLink ? base.Schema(f.link) : nullptr;
    if (f.colType == engine::kLink && !(ref && ref->isMemory)) {
      engine::DB::Select sel =
          Must(engine::listing::SelectOf(base, f.link, f.name, ++joinNo), "join");
      if (!sel.column.empty()) {
        expr = sel.column;
        joins.push_back(sel.join);
      }
    }
    exprs.push_back(expr);
  }
  std::string select, join;
  for (size_t i = 0; i < exprs.size(); ++i) select += (i ? "," : "") + exprs[i];
  for (size_t i = 0; i < joins.size(); ++i) join += (i ? "\r\n" : "") + joins[i];
  out.rowSql = fmt::format("SELECT {} FROM {} as t {} WHERE t.id=?", select, t->name, join);
  for (const engine::Field& f : t->fields) {
    if (!f.IsCombo()) continue;
    const engine::Table* link = base.Schema(f.link);
    if (!link) Fail("unknown link table " + f.link);
    engine::TableQuery q;
    q.table = link->name;
    q.columns = {"id", link->linked.empty() ? link->fields[1].name : link->linked.front()};
    q.order = q.columns[1];
    q.perPage = 100;
    q.page = 1;
    out.combos.push_back(BuildListing(base, q));
  }
  return out;
}

Case FormCase(Server& s, std::shared_ptr<pool::User> user, bench::Bare& bare) {
  Case c;
  c.name = "form";
  c.title = "form of a car";
  c.path = "/api/dbform";
  c.body = [](int64_t k) { return fmt::format(R"({{"name":"cars","id":"{}"}})", FormCarId(k)); };
  // Each wrk thread walks the same id sequence from its own starting point.
  c.lua = fmt::format(R"(local start = 0
function setup(thread)
  thread:set("first", start)
  start = start + 1000003
end
local k = 0
function init(args)
  k = first or 0
end
function request()
  local id = 1 + (k * 7919) % {}
  k = k + 1
  return wrk.format(nil, nil, nil, string.format('{{"name":"cars","id":"%d"}}', id))
end
)",
                      bench::kCars);
  auto sqlText = std::make_shared<FormSql>(BuildForm(s.App().Base()));
  c.bare = [sqlText](bench::Bare& b, int64_t k) {
    const int64_t id = FormCarId(k);
    if (b.Run(sqlText->rowSql, {id}) != 1) Fail("no car " + std::to_string(id));
    for (const auto& field : sqlText->fileFields) {
      b.Run(
          "SELECT id,name,size,mime,preview FROM storage WHERE tbl=? AND col=? AND iditem=? "
          "ORDER BY id",
          {std::string("cars"), field, std::to_string(id)});
    }
    for (const auto& combo : sqlText->combos) RunListing(b, combo, 1, nullptr, nullptr, nullptr);
  };
  const engine::Table* cars = s.App().Base().Schema("cars");
  c.engine = [user, cars](int64_t k) {
    Must(api::Row(api::Scope(user), *cars, std::to_string(FormCarId(k))), "row");
  };
  http::Context* ctx = &s.App().HttpContext();
  c.endpoint = [ctx, user](int64_t k) {
    Must(api::Form(*ctx, api::Scope(user), "cars", std::to_string(FormCarId(k))), "Form");
  };
  c.text = [ctx, user](int64_t k) {
    return Must(api::Form(*ctx, api::Scope(user), "cars", std::to_string(FormCarId(k))), "Form")
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };

  json answer = s.Post(c.path, c.body(0));
  if (!answer["values"].is_object() || answer["values"]["id"] != FormCarId(0)) {
    Fail("form: unexpected answer " + answer.dump().substr(0, 600));
  }
  bare.Run(sqlText->rowSql, {FormCarId(0)});
  std::printf("  %-8s %s: car %lld read; %zu file lists, %zu drop-down lists\n", c.name.c_str(),
              c.path.c_str(), static_cast<long long>(FormCarId(0)), sqlText->fileFields.size(),
              sqlText->combos.size());
  return c;
}

// ---- wrk ----

Load RunWrk(const Options& o, const std::string& host, int port, const fs::path& tmp, const Case& c,
            int threads, int connections) {
  const fs::path script = tmp / (c.name + ".lua");
  std::ofstream(script) << fmt::format(
      R"(wrk.method = "POST"
wrk.headers["Host"] = "{}"
wrk.headers["Content-Type"] = "application/json"
{}
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("AVTO_WRK %d %d %.0f %.0f %.0f %.1f %d\n", summary.requests,
    summary.duration, latency:percentile(50), latency:percentile(90), latency:percentile(99),
    latency.mean, e.connect + e.read + e.write + e.status + e.timeout))
end
)",
      host, c.lua);
  std::string out, err;
  const double c0 = bench::ProcessCpu();
  Status st = sys::Process(o.wrk,
                           {"-t", std::to_string(threads), "-c", std::to_string(connections), "-d",
                            fmt::format("{}s", o.duration), "--timeout", "120s", "-s",
                            script.string(), fmt::format("http://127.0.0.1:{}{}", port, c.path)},
                           {std::nullopt, &out, &err});
  const double cpu = bench::ProcessCpu() - c0;
  if (!st.ok()) Fail(fmt::format("{}: {}\n{}{}", o.wrk, st.error().Text(), out, err));
  const size_t at = out.find("AVTO_WRK ");
  if (at == std::string::npos) Fail("no figures from wrk:\n" + out + err);
  Load l;
  long long requests = 0, micros = 0, errors = 0;
  double p50 = 0, p90 = 0, p99 = 0, mean = 0;
  if (std::sscanf(out.c_str() + at, "AVTO_WRK %lld %lld %lf %lf %lf %lf %lld", &requests, &micros,
                  &p50, &p90, &p99, &mean, &errors) != 7) {
    Fail("unreadable figures from wrk:\n" + out);
  }
  l.requests = requests;
  l.seconds = static_cast<double>(micros) * 1e-6;
  l.p50 = p50 * 1e-3;
  l.p90 = p90 * 1e-3;
  l.p99 = p99 * 1e-3;
  l.mean = mean * 1e-3;
  l.errors = errors;
  l.serverCpuMs = requests > 0 ? cpu * 1e3 / static_cast<double>(requests) : 0;
  return l;
}

bool Wanted(const Options& o, const std::string& name) {
  return o.only.empty() || std::find(o.only.begin(), o.only.end(), name) != o.only.end();
}

std::string Ratio(double a, double b) {
  return b > 0 ? fmt::format("{:.2f}x", a / b) : "-";
}

// A loopback port nothing listens on now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  if (port == 0) Fail("no free port");
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgram("avto_http_bench");
  const Options o = ParseArgs(argc, argv);
  for (const auto& name : o.only) {
    if (name != "page1" && name != "like" && name != "contains3" && name != "begins" &&
        name != "begins2" && name != "deep" && name != "form") {
      Fail("--only: unknown case " + name +
           " (page1, like, contains3, begins, begins2, deep, form)");
    }
  }

  // The generated workspace, made first when the data folder has none.
  {
    bench::Workspace ws;
    ws.dir = fs::absolute(o.data);
    bench::LoadDescriptions(ws);
    bench::OpenWorkspace(ws);
  }

  TempFolder tmp;
  const fs::path appDir = tmp.path() / "app";
  fs::create_directories(appDir);
  InstallWorkspace(appDir, fs::absolute(o.data));

  Server s(appDir);
  auto user = Must(s.App().Pool().Get(0, 1), "user 1 of workspace 0");
  if (user->info.roleId != 1) Fail("user 1 is not in the group of administrators");
  bench::Bare bare(appDir / "user" / "app.db");

  std::printf("Application in %s, port %d; checking the answers:\n", appDir.string().c_str(),
              s.Port());
  std::vector<Case> cases;
  if (Wanted(o, "page1")) {
    cases.push_back(ListingCase(s, user, bare, "page1", "cars, page 1", 1, {}));
  }
  if (Wanted(o, "like")) {
    cases.push_back(ListingCase(s, user, bare, "like",
                                fmt::format("cars, {} contains", kLikeColumn), 1,
                                {bench::Contains(kLikeColumn, kLikeValue)}));
  }
  // Three characters or more: through the trigram index of the column.
  if (Wanted(o, "contains3")) {
    cases.push_back(ListingCase(s, user, bare, "contains3", "cars, regsign contains А12", 1,
                                {bench::Contains("regsign", "А12")}));
  }
  if (Wanted(o, "begins")) {
    cases.push_back(ListingCase(s, user, bare, "begins", "cars, regsign begins А12", 1,
                                {bench::BeginsWith("regsign", "А12")}));
  }
  // Two characters: through ranges of the column's own index.
  if (Wanted(o, "begins2")) {
    cases.push_back(ListingCase(s, user, bare, "begins2", "cars, regsign begins А1", 1,
                                {bench::BeginsWith("regsign", "А1")}));
  }
  if (Wanted(o, "deep")) {
    cases.push_back(ListingCase(s, user, bare, "deep",
                                fmt::format("cars, page {}", bench::kDeepPage), bench::kDeepPage,
                                {}));
  }
  if (Wanted(o, "form")) cases.push_back(FormCase(s, user, bare));

  // Single-threaded timings while the server is idle: each layer for about a fifth of the
  // wrk time (0.5 to 2 s).
  const double layerSeconds = std::clamp(o.duration / 5.0, 0.5, 2.0);
  std::printf("Timing the bare SQL and the layers in-process (%.1f s each) ...\n", layerSeconds);
  std::fflush(stdout);
  for (Case& c : cases) {
    c.bareTime = Measure(layerSeconds, [&](int64_t k) { c.bare(bare, k); });
    c.engineTime = Measure(layerSeconds, c.engine);
    c.endpointTime = Measure(layerSeconds, [&](int64_t k) { c.endpoint(k); });
    c.jsonTime = Measure(layerSeconds, [&](int64_t k) {
      const std::string text = c.text(k);
      if (text.empty()) Fail("empty answer");
    });
  }

  // One write of the per-user state: the table endpoint stores the order, its direction, the
  // page size, the filters and the column set with every listing, each a write of its own.
  const Timing stateWrite = Measure(
      layerSeconds, [&](int64_t) { user->states->SetInt("tables/cars/perpage", bench::kPerPage); });

  for (Case& c : cases) {
    std::printf("wrk %s: 2 threads, 16 connections, %d s ...\n", c.name.c_str(), o.duration);
    std::fflush(stdout);
    c.load = RunWrk(o, s.Host(), s.Port(), tmp.path(), c, 2, 16);
    std::printf("wrk %s: 1 thread, 1 connection, %d s ...\n", c.name.c_str(), o.duration);
    std::fflush(stdout);
    c.single = RunWrk(o, s.Host(), s.Port(), tmp.path(), c, 1, 1);
  }

  const unsigned cpus = std::thread::hardware_concurrency();
  std::printf(
      "\n%d cars, %d rows per page; wrk on loopback, %d s per run; %u CPUs shared by wrk, the "
      "server and anything else running.\n",
      bench::kCars, bench::kPerPage, o.duration, cpus);

  std::printf(
      "\nUnder load (wrk -t2 -c16), latency in ms; server CPU = CPU of this process per "
      "request:\n");
  std::printf("%-24s %9s %8s %8s %8s %9s %9s %7s\n", "request", "req/s", "p50", "p90", "p99",
              "srv cpu", "bare SQL", "errors");
  for (const Case& c : cases) {
    std::printf("%-24s %9.1f %8.2f %8.2f %8.2f %9.3f %9.3f %7lld\n", c.title.c_str(), c.load.Rps(),
                c.load.p50, c.load.p90, c.load.p99, c.load.serverCpuMs, c.bareTime.wall,
                static_cast<long long>(c.load.errors));
  }

  std::printf(
      "\nOne request at a time (wrk -t1 -c1), ms per request: wall = run time / requests; "
      "added = wall - bare SQL wall:\n");
  std::printf("%-24s %9s %8s %8s %8s %9s %9s %9s %9s %8s\n", "request", "req/s", "wall", "p50",
              "p99", "srv cpu", "bare wall", "bare cpu", "added", "add/SQL");
  for (const Case& c : cases) {
    const double added = c.single.WallMs() - c.bareTime.wall;
    std::printf("%-24s %9.1f %8.3f %8.3f %8.3f %9.3f %9.3f %9.3f %9.3f %8s\n", c.title.c_str(),
                c.single.Rps(), c.single.WallMs(), c.single.p50, c.single.p99, c.single.serverCpuMs,
                c.bareTime.wall, c.bareTime.cpu, added, Ratio(added, c.bareTime.wall).c_str());
  }

  std::printf(
      "\nLayers in-process, one thread, ms of wall time per call (each includes the ones "
      "before it):\n");
  std::printf("%-24s %9s %9s %9s %9s %9s\n", "request", "bare SQL", "engine", "endpoint",
              "+JSON text", "HTTP c1");
  for (const Case& c : cases) {
    std::printf("%-24s %9.3f %9.3f %9.3f %9.3f %9.3f\n", c.title.c_str(), c.bareTime.wall,
                c.engineTime.wall, c.endpointTime.wall, c.jsonTime.wall, c.single.WallMs());
  }
  std::printf(
      "engine: DB::Table (forms: the row read); endpoint: SelectPage with its state writes "
      "(forms: Form with its drop-down lists); +JSON text: the endpoint and the text of its "
      "answer as the server writes it; HTTP c1: the wall time per request above.\n");
  std::printf(
      "One write of the per-user state (States::SetInt, which saves the state file): %.3f ms "
      "wall, %.3f ms CPU.\n",
      stateWrite.wall, stateWrite.cpu);

  // The figures of the summary at the end.
  double exportSeconds = 0, exportGrowthMb = 0, startMs = 0, idleMb = 0, loadedMb = 0;
  double loadedRps = 0;

  // The spreadsheet export of the whole cars listing: its time and how far it raised the
  // process's peak resident memory (the peak is reset first, through clear_refs).
  if (o.only.empty()) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t before = bench::StatusKb("VmRSS");
    const double start = bench::Wall();
    auto r = s.Get("/api/dwnlist/cars");
    const double took = bench::Wall() - start;
    if (!r || r->status != 200) Fail("the spreadsheet export failed");
    const int64_t peak = bench::StatusKb("VmHWM");
    std::printf(
        "\nSpreadsheet export of %d cars: %.2f s, %.1f MB; peak memory growth %.1f MB (resident "
        "%.1f MB before).\n",
        bench::kCars, took, r->body.size() / 1e6, (peak - before) / 1024.0, before / 1024.0);
    exportSeconds = took;
    exportGrowthMb = (peak - before) / 1024.0;
  }

  // The executable itself on a copy of the same application folder: the time from its start
  // to the first page served, and its resident memory idle and after a load of page 1.
  if (o.only.empty() && !cases.empty() && cases.front().name == "page1") {
    const fs::path exeDir = tmp.path() / "exe";
    fs::copy(appDir, exeDir, fs::copy_options::recursive);
    fs::copy_file(AVTO_EXE_PATH, exeDir / "avto");
    fs::permissions(exeDir / "avto", fs::perms::owner_all, fs::perm_options::add);
    const int port = FreePort();
    std::ofstream(exeDir / "config.yaml", std::ios::trunc)
        << "port: " << port << "\nhost: localhost\njwt: \"" << bench::kBenchJwtSecret << "\"\n";
    const std::string host = fmt::format("localhost:{}", port);
    std::vector<double> starts;
    int64_t idleKb = 0, loadedKb = 0;
    Load load;
    for (int run = 0; run < 5; ++run) {
      const double t0 = bench::Wall();
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        const std::string exe = (exeDir / "avto").string();
        ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      bool up = false;
      while (!up && bench::Wall() - t0 < 30) {
        httplib::Client cli("127.0.0.1", port);
        auto r = cli.Get("/", {{"Host", host}});
        up = r && r->status == 200;
      }
      starts.push_back((bench::Wall() - t0) * 1000);
      if (run == 4) {
        idleKb = bench::StatusKb("VmRSS", pid);
        load = RunWrk(o, host, port, tmp.path(), cases.front(), 2, 16);
        loadedKb = bench::StatusKb("VmRSS", pid);
      }
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      if (!up) Fail("the executable served no page within 30 s");
    }
    std::sort(starts.begin(), starts.end());
    std::printf(
        "\nThe executable on this workspace: first page served %.0f ms after its start (median "
        "of 5, fastest %.0f); resident %.1f MB idle, %.1f MB after %d s of page 1 under load "
        "(%.0f req/s).\n",
        starts[2], starts[0], idleKb / 1024.0, loadedKb / 1024.0, o.duration,
        load.seconds > 0 ? load.requests / load.seconds : 0.0);
    startMs = starts[2];
    idleMb = idleKb / 1024.0;
    loadedMb = loadedKb / 1024.0;
    loadedRps = load.Rps();
  }

  // One table of what the figures are measured against: the target of each request under
  // load, and the bare SQL of the same request on one core (as requests per second) with the
  // share of it the whole server reaches.
  std::printf("\nSummary (under load: wrk -t2 -c16; bare SQL: the same statements, one core):\n");
  std::printf("%-24s %9s %9s %8s %6s %10s %10s %9s\n", "request", "req/s", "target", "p99 ms",
              "met", "bare ms", "bare req/s", "of bare");
  for (const Case& c : cases) {
    double target = 0;
    if (c.name == "page1") target = 10000;
    if (c.name == "contains3" || c.name == "begins" || c.name == "begins2") target = 1000;
    if (c.name == "deep") target = 1300;
    const double bareRps = c.bareTime.wall > 0 ? 1e3 / c.bareTime.wall : 0;
    const bool met = c.load.Rps() >= target && (c.name != "page1" || c.load.p99 < 5);
    std::printf("%-24s %9.0f %9s %8.2f %6s %10.3f %10.0f %9s\n", c.title.c_str(), c.load.Rps(),
                target > 0 ? fmt::format("{:.0f}", target).c_str() : "-", c.load.p99,
                target > 0 ? (met ? "yes" : "no") : "-", c.bareTime.wall, bareRps,
                Ratio(c.load.Rps(), bareRps).c_str());
  }
  if (startMs > 0) {
    std::printf(
        "executable: first page %.0f ms after its start (target 150); resident %.1f MB idle "
        "(target 32), %.1f MB after page 1 under load at %.0f req/s (target 48)\n",
        startMs, idleMb, loadedMb, loadedRps);
  }
  if (exportSeconds > 0) {
    std::printf("spreadsheet of %d cars: %.2f s, peak memory growth %.1f MB (target 64)\n",
                bench::kCars, exportSeconds, exportGrowthMb);
  }

  int64_t errors = 0;
  for (const Case& c : cases) errors += c.load.errors + c.single.errors;
  if (errors > 0) {
    std::printf("\n%lld requests failed (connect, read, write, timeout or non-2xx status).\n",
                static_cast<long long>(errors));
  }
  return errors > 0 ? 1 : 0;
}
