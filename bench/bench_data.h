// The large fleet workspace shared by the benchmark programs, and what they need around it.
//
// The first run generates a workspace (100 000 cars with their models, owners, branches and
// other references and their deadlines, 500 000 journal records, a maintenance plan, a policy
// and an inspection per car, workers with their deadlines) in a data folder and keeps it there
// for later runs; a folder without the ready mark is generated again. Bare runs the SQL of a
// listing directly on the file with sqlite3, the yardstick every engine and HTTP figure is set
// beside.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "engine/db.h"
#include "engine/schema.h"
#include "engine/sql.h"
#include "gui/gui.h"
#include "modules/module.h"

namespace avto::bench {

// Sizes of the generated workspace.
inline constexpr int kCars = 100000;
inline constexpr int kJournal = 500000;
inline constexpr int kPlans = kCars;
inline constexpr int kPolicies = kCars;
inline constexpr int kInspections = kCars;
inline constexpr int kReglaments = 4;
inline constexpr int kPerPage = 25;
inline constexpr int64_t kDeepPage = 2000;

// The name printed before fatal messages (the program's).
void SetProgram(std::string name);
// Prints "<program>: what" to the standard error and ends the process with code 1.
[[noreturn]] void Fail(const std::string& what);

template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r.ok()) Fail(std::string(what) + ": " + r.error().Text());
  return std::move(r).value();
}
void Must(const Status& s, const char* what);

// The data folder when none is named on the command line: $AVTO_BENCH_DATA, else
// build/bench-data (relative to the working directory).
std::filesystem::path DefaultDataDir();

struct Workspace {
  modules::Registry registry;  // with its own catalogue
  std::unique_ptr<engine::Base> base;
  std::unique_ptr<gui::Gui> gui;
  std::unique_ptr<engine::DB> db;
  std::filesystem::path dir;  // holds app.db and storage/
};

// The merged schema and screens of the application, as the executable loads them (fills the
// registry's catalogue with the core texts).
void LoadDescriptions(Workspace& w);

// Opens w.dir/app.db, generating the workspace first when the folder is not ready.
void OpenWorkspace(Workspace& w);

// Every column of every column set of the table's listing screen, fixed ones first.
std::vector<std::string> GridColumns(const gui::Gui& gui, const std::string& table);

// A "contains" filter, and a "begins with" one.
engine::FilterInfo Contains(const std::string& column, const std::string& value);
engine::FilterInfo BeginsWith(const std::string& column, const std::string& value);

// A figure in kB of the status file of a process ("VmRSS", "VmHWM"): this process's when
// `pid` is 0. 0 when it cannot be read.
int64_t StatusKb(const std::string& key, int pid = 0);

// Seconds of CPU used by the calling thread, and of the whole process.
double ThreadCpu();
double ProcessCpu();
// Seconds on the monotonic clock.
double Wall();

// A read-only connection of its own on a workspace file.
class Bare {
 public:
  explicit Bare(const std::filesystem::path& file);
  ~Bare();
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;

  // Prepares, binds and steps through every row, reading each column as text; returns the
  // number of rows. `first` receives column 0 of the first row as an integer.
  int64_t Run(const std::string& text, const engine::sql::Args& args, int64_t* first = nullptr);
  // Bytes of text read so far (keeps the reads from being optimised away).
  size_t Bytes() const { return bytes_; }

 private:
  sqlite3* db_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace avto::bench
