#include "bench_server.h"

#include <sqlite3.h>

#include <fstream>

namespace avto::bench {

namespace fs = std::filesystem;

namespace {

// Runs SQL text on a connection of its own; any failure ends the program.
void Exec(sqlite3* db, const std::string& text) {
  char* err = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string what = err ? err : "unknown error";
    sqlite3_free(err);
    Fail(what + "\n" + text);
  }
}

}  // namespace

// Makes the generated database workspace 0 of the application folder `dir`: a first start
// creates workspace 0 with its group of administrators and its first user, exactly as a new
// installation does; their rows are carried over into a copy of the generated database, which
// then takes the place of the fresh one.
void InstallWorkspace(const fs::path& dir, const fs::path& generated) {
  std::ofstream(dir / "config.yaml")
      << "port: 0\nhost: localhost\njwt: \"" << kBenchJwtSecret << "\"\n";
  {
    Server first(dir);
    first.App().SetFirstStart(true);
    auto r = first.Get("/");
    if (!r || r->status != 200) Fail("the first page did not create workspace 0");
  }
  const fs::path ws = dir / "user";
  const fs::path fresh = ws / "app.db";
  const fs::path next = ws / "app.db.next";
  fs::copy_file(generated / "app.db", next, fs::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(next.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    Fail("open " + next.string());
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> closer(db, &sqlite3_close_v2);
  // The path is our own temporary folder; quoted as an SQL literal all the same.
  char* attach = sqlite3_mprintf("ATTACH DATABASE %Q AS fresh", fresh.c_str());
  const std::string attachSql = attach;
  sqlite3_free(attach);
  Exec(db, attachSql);
  Exec(db,
       "BEGIN; DELETE FROM main.users; DELETE FROM main.roles; "
       "INSERT INTO main.roles SELECT * FROM fresh.roles; "
       "INSERT INTO main.users SELECT * FROM fresh.users; COMMIT; DETACH DATABASE fresh");
  closer.reset();
  for (const char* extra : {"app.db-wal", "app.db-shm"}) fs::remove(ws / extra);
  fs::rename(next, fresh);
}

}  // namespace avto::bench
