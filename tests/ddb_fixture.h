// A small workspace for the listing and row tests: the core base description with a module
// of a few related tables, created as a real SQLite database in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/lang.h"
#include "core/resources.h"
#include "engine/db.h"
#include "engine/schema.h"
#include "testutil.h"

namespace avto::test {

// companies <- doccompanies.company, cars.owner, drivers.company
// models (memory) <- cars.model (flag edit)
// cars (linked: regsign and the link model) <- drivers.car
// tags has no linked field; makers is a memory table without initial rows.
inline constexpr const char* kDdbModule = R"(
version: 1
name: fleettest
combos:
  - name: opts
    list:
      - {id: 1, title: A}
      - {id: 2, title: B}
      - {id: 4, title: C}
lang:
  fio: ФИО
tables:
  - name: companies
    fields:
      - {name: id, type: int}
      - {name: name, type: str, size: 64, flags: linked filter}
      - {name: phone, type: str, size: 32}
      - {name: branch, type: int}
      - {name: logo, type: image}
  - name: models
    flags: memory
    fields:
      - {name: id, type: int}
      - {name: name, type: str, size: 64, flags: linked}
    valnames: name
    values: ('Volvo'), ('MAN')
  - name: makers
    flags: memory
    fields:
      - {name: id, type: int}
      - {name: name, type: str, size: 64, flags: linked}
  - name: tags
    fields:
      - {name: id, type: int}
      - {name: label, type: str, size: 16}
  - name: cars
    fields:
      - {name: id, type: int}
      - {name: regsign, type: str, size: 16, flags: linked filter}
      - {name: model, type: link, link: models, flags: linked edit}
      - {name: owner, type: link, link: companies}
      - {name: maker, type: link, link: makers}
      - {name: price, type: money, size: 2}
      - {name: regdate, type: date, flags: filter}
      - {name: checked, type: utime}
      - {name: note, type: text}
      - {name: active, type: bool}
      - {name: opts, type: check, link: opts}
      - {name: weight, type: num}
      - {name: kind, type: str, size: 16}
      - {name: files, type: file, size: 3}
    indexes:
      - {name: regsign, columns: [regsign]}
  - name: drivers
    fields:
      - {name: id, type: int}
      - {name: fio, type: str, size: 64, flags: linked req}
      - {name: car, type: link, link: cars}
      - {name: company, type: link, link: companies, flags: edit}
      - {name: tag, type: link, link: tags}
      - {name: created, type: utime, flags: now}
      - {name: hired, type: date, flags: now}
      - {name: since, type: utime}
      - {name: branch, type: int}
      - {name: salary, type: money, size: 2}
      - {name: coins, type: money}
      - {name: comment, type: str, size: 64}
  - name: doccompanies
    fields:
      - {name: id, type: int}
      - {name: company, type: link, link: companies}
      - {name: date, type: date}
      - {name: files, type: file}
)";

// The merged and resolved schema (core + the test module).
inline std::unique_ptr<engine::Base> LoadDdbBase() {
  auto core = engine::LoadBase(*core::res::Get("base/app.yaml"));
  EXPECT_TRUE(core.ok()) << core.error().Text();
  auto module = engine::LoadBase(kDdbModule);
  EXPECT_TRUE(module.ok()) << module.error().Text();
  std::unique_ptr<engine::Base> base = std::move(core).value();
  auto merged = engine::MergeBase(*base, std::move(module).value());
  EXPECT_TRUE(merged.ok()) << merged.error().Text();
  auto resolved = engine::PostInit(*base);
  EXPECT_TRUE(resolved.ok()) << resolved.error().Text();
  return base;
}

// A created workspace database with the catalogue loaded.
class DdbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = LoadDdbBase();
    std::filesystem::create_directories(dir_.path() / "storage");
    auto db = engine::DB::CreateDB("sqlite", (dir_.path() / "app.db").string(),
                                   (dir_.path() / "storage").string(), *base_);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = std::move(db).value();
  }
  void TearDown() override { db_.reset(); }

  // Runs a statement that must succeed; returns the new row id.
  int64_t Exec(const std::string& sql, const engine::sql::Args& args = {}) {
    auto r = db_->Sql().Insert(sql, args);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().Text();
    return r.ok() ? *r : 0;
  }
  // The first column of the first row as text ("<none>" when no row).
  std::string One(const std::string& sql, const engine::sql::Args& args = {}) {
    auto r = db_->Sql().QueryRow(sql, args);
    if (!r.ok()) return "<none>";
    return engine::sql::AsText((*r)[0]);
  }
  // Registers an attached file of a row directly in the store's register (unit-stored, so
  // deleting it touches no file on disk).
  int64_t AddStored(const std::string& table, const std::string& field, int64_t row,
                    const std::string& name) {
    return Exec(
        "INSERT INTO storage (tbl,col,iditem,name,size,unit,offset,mime,preview) VALUES "
        "(?,?,?,?,10,1,0,'application/pdf',0)",
        {table, field, row, name});
  }

  TempDir dir_;
  std::unique_ptr<engine::Base> base_;
  std::unique_ptr<engine::DB> db_;
};

}  // namespace avto::test
