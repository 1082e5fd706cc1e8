// Row reads, saves with the conversions of typed values, typed names of referenced rows and
// deletes guarded by references, on a real database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.h"
#include "ddb_fixture.h"
#include "engine/format.h"

namespace avto::test {
namespace {

using nlohmann::json;

// db_, One, Exec and AddStored come from DdbFixture. The tests below expect companies, cars,
// storage and drivers to start empty, and models to start with two rows: id 1 named Volvo and id 2
// named MAN.
class RowsTest : public DdbFixture {
 protected:
  // Saves and expects success; returns the row id.
  std::string Save(const std::string& table, const std::string& id, const json& values) {
    // With an empty id Update inserts a row; with an existing id it changes that row. On success
    // it holds the row id as text.
    auto r = db_->Update(table, id, values);
    EXPECT_TRUE(r.ok()) << table << " " << values.dump() << ": " << r.error().Text();
    // On failure the error text goes into the EXPECT message, and "" is returned, so a following
    // Col call reads with an empty id instead of touching a failed result.
    return r.ok() ? *r : "";
  }
  // Saves and expects a failure; returns its text.
  std::string SaveError(const std::string& table, const std::string& id, const json& values) {
    auto r = db_->Update(table, id, values);
    EXPECT_FALSE(r.ok()) << table << " " << values.dump();
    // The error is rendered through the test texts so callers compare the message a user would
    // see, e.g. "ФИО is empty". An unexpected success gives "".
    return r.ok() ? "" : test::Texts().Render(r.error());
  }
  std::string Col(const std::string& table, const std::string& column, const std::string& id) {
    auto r = db_->GetStrByID(table, column, id);
    // A failed read comes back as its rendered error between angle brackets instead of failing
    // here. A deleted row then compares as "<sql: no rows in result set>".
    return r.ok() ? *r : "<" + test::Texts().Render(r.error()) + ">";
  }
  std::string TypeOf(const std::string& table, const std::string& column, const std::string& id) {
    // SQL typeof gives the SQLite storage class of the stored value, which shows whether a
    // conversion stored an integer or text. Table and column are pasted into the SQL; only the id
    // is bound.
    return One("SELECT typeof(" + column + ") FROM " + table + " WHERE id = ?", {id});
  }
};

// Acme must get id 1 so that the company cases "1" and "Acme" both resolve to the same stored 1.
TEST_F(RowsTest, SavedValuesAreConvertedByFieldKind) {
  const std::string acme = Save("companies", "", {{"name", "Acme"}});
  ASSERT_EQ(acme, "1");
  // salary keeps hundredths: "12.5" and "12,5" both become 1250, and "12,345" keeps two decimals
  // as 1234. Text that is no number becomes 0. Dates in dd.mm.yyyy become yyyymmdd text, e.g.
  // "31.01.2024" becomes "20240131".
  struct Case {
    std::string field;
    json sent;
    std::string stored;  // as text
    std::string type;    // SQLite storage class
  } cases[] = {
      {"company", "0", "0", "integer"},
      {"company", "", "0", "integer"},
      {"company", "1", "1", "integer"},     // an existing id
      {"company", "Acme", "1", "integer"},  // an existing name
      {"company", nullptr, "0", "integer"},
      {"salary", "12.5", "1250", "integer"},
      {"salary", "12,5", "1250", "integer"},
      {"salary", "12,345", "1234", "integer"},
      {"salary", "abc", "0", "integer"},
      {"salary", nullptr, "0", "integer"},
      {"coins", "7", "7", "integer"},  // no decimals
      {"hired", "31.01.2024", "20240131", "text"},
      {"hired", "29.02.2024", "20240229", "text"},
      {"hired", "2024", "2024", "text"},  // eight characters or less: as given
      {"branch", 5, "5", "integer"},
      {"branch", nullptr, "0", "integer"},
      {"branch", true, "1", "integer"},
      {"since", nullptr, "0", "integer"},
      {"since", 0, "0", "integer"},  // without `now` a zero moment stays
      {"comment", nullptr, "", "text"},
      {"comment", "text", "text", "text"},
  };
  for (const auto& c : cases) {
    // Each case inserts a fresh driver. fio is filled because drivers requires it, so only c.field
    // decides the stored value and its class.
    const std::string id = Save("drivers", "", {{"fio", "Петров"}, {c.field, c.sent}});
    EXPECT_EQ(Col("drivers", c.field, id), c.stored) << c.field << " " << c.sent.dump();
    EXPECT_EQ(TypeOf("drivers", c.field, id), c.type) << c.field << " " << c.sent.dump();
  }
}

TEST_F(RowsTest, RequiredNowAndEmptySaves) {
  // `req`: null and empty text fail with the field's title; the number 0 passes.
  EXPECT_EQ(SaveError("drivers", "", {{"fio", nullptr}}), "ФИО is empty");
  // An empty required field fails the save even when a valid value comes with it. The count below
  // shows that neither attempt left a row.
  EXPECT_EQ(SaveError("drivers", "", {{"fio", ""}, {"branch", 1}}), "ФИО is empty");
  EXPECT_EQ(One("SELECT COUNT(*) FROM drivers"), "0");
  // The number 0 satisfies the required fio and is stored as the text "0".
  const std::string zero = Save("drivers", "", {{"fio", 0}});
  EXPECT_EQ(Col("drivers", "fio", zero), "0");

  // `now`: a moment or a date saved empty or as 0 becomes the current one.
  const int64_t before = UnixSeconds(SystemNow());
  const std::string id = Save("drivers", "", {{"fio", "A"}, {"created", 0}, {"hired", ""}});
  const int64_t after = UnixSeconds(SystemNow());
  auto created = db_->GetInt64ByID("drivers", "created", id);
  ASSERT_TRUE(created.ok());
  EXPECT_GE(*created, before);
  EXPECT_LE(*created, after);
  EXPECT_EQ(Col("drivers", "hired", id).size(), 8u);
  // The date put in by `now` is eight characters, yyyymmdd, and is the date of the moment saved in
  // the same row.
  EXPECT_EQ(Col("drivers", "hired", id), engine::StoredDateOf(FromUnixSeconds(*created)));
  // A given moment and date are kept.
  const std::string kept =
      Save("drivers", "", {{"fio", "B"}, {"created", 5}, {"hired", "01.02.2020"}});
  EXPECT_EQ(Col("drivers", "created", kept), "5");
  EXPECT_EQ(Col("drivers", "hired", kept), "20200201");

  // Nothing to save: unknown names and the id alone do not count.
  EXPECT_EQ(SaveError("drivers", "", {{"nosuch", 1}, {"id", 4}}), "no values for insert/update");
  EXPECT_EQ(SaveError("drivers", "", json::object()), "no values for insert/update");
  EXPECT_EQ(Col("drivers", "fio", Save("drivers", "", {{"nosuch", 1}, {"fio", "C"}})), "C");

  // An unknown table fails with the query error that names the table.
  EXPECT_EQ(SaveError("nosuch", "", {{"a", 1}}), "Ошибка в запросе [nosuch]");
}

TEST_F(RowsTest, UpdateChangesTheGivenRowOnly) {
  const std::string a = Save("companies", "", {{"name", "A"}, {"phone", "1"}});
  // An id of "0" inserts like an empty one, so B becomes the second company with id "2".
  const std::string b = Save("companies", "0", {{"name", "B"}, {"phone", "2"}});
  EXPECT_EQ(b, "2");
  // An update returns the same id and leaves the columns it was not given as they were: the name
  // stays "A".
  EXPECT_EQ(Save("companies", a, {{"phone", "11"}}), a);
  EXPECT_EQ(Col("companies", "name", a), "A");
  EXPECT_EQ(Col("companies", "phone", a), "11");
  EXPECT_EQ(Col("companies", "phone", b), "2");
}

TEST_F(RowsTest, BadDateFailsTheWholeSave) {
  // The typed model would be created first; the failing date rolls it back with the row.
  const std::string err =
      SaveError("cars", "", {{"regsign", "X1"}, {"model", "Scania"}, {"regdate", "31.02.2024"}});
  // The error quotes the rejected date.
  EXPECT_NE(err.find("31.02.2024"), std::string::npos) << err;
  // A date in another form such as yyyy-mm-dd also fails the save.
  EXPECT_EQ(SaveError("cars", "", {{"regsign", "X1"}, {"regdate", "2024-01-31"}}).empty(), false);
  EXPECT_EQ(One("SELECT COUNT(*) FROM cars"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM models WHERE name = 'Scania'"), "0");
  // The memory copy of models still has its two starting rows, so the rolled-back Scania never
  // reached it.
  EXPECT_EQ(db_->MemTable("models")->size(), 2u);
}

TEST_F(RowsTest, TypedNamesCreateRowsInMemoryTablesVisibleInTheNextListing) {
  // `model` carries `edit`: a new name creates the model; `owner` does not: the text stays.
  const std::string id =
      Save("cars", "", {{"regsign", "X1"}, {"model", "Scania"}, {"owner", "Nobody"}});
  EXPECT_EQ(Col("models", "name", Col("cars", "model", id)), "Scania");
  EXPECT_EQ(Col("cars", "owner", id), "Nobody");
  // The text given for owner made no company.
  EXPECT_EQ(One("SELECT COUNT(*) FROM companies"), "0");
  // An existing name is found, not created again.
  const std::string again = Save("cars", "", {{"regsign", "X2"}, {"model", "Scania"}});
  EXPECT_EQ(Col("cars", "model", again), Col("cars", "model", id));
  EXPECT_EQ(One("SELECT COUNT(*) FROM models WHERE name = 'Scania'"), "1");

  // The listing shows the model column as the model's name, so the model made by the save appears
  // at once.
  engine::TableQuery q;
  q.table = "cars";
  q.columns = {"regsign", "model"};
  auto t = db_->Table(q);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(t->rows[0], (std::vector<std::string>{"X1", "Scania"}));

  // A save into a memory table reloads its copy too.
  const std::string m = Save("models", "", {{"name", "DAF"}});
  // MemText reads a name from the memory copy by id. The save alone made the new row visible
  // there.
  EXPECT_EQ(db_->MemText("models", m), "DAF");
}

TEST_F(RowsTest, EditLinkResolvesNamesInsideTheTransaction) {
  const engine::Table* drivers = db_->TableSchema("drivers");
  ASSERT_NE(drivers, nullptr);
  const engine::Field& company = *drivers->FieldByName("company");
  const engine::Field& tag = *drivers->FieldByName("tag");
  const int64_t acme = Exec("INSERT INTO companies (name) VALUES ('Acme')");

  auto tx = db_->Sql().Begin();
  ASSERT_TRUE(tx.ok());
  std::vector<std::string> touched;
  // EditLink returns 0 for a text that is already an existing id: there is no name to resolve.
  auto r = db_->EditLink(company, std::to_string(acme), *tx, true, touched);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0);  // already an id
  // An existing name resolves to its id even when creating is not allowed.
  r = db_->EditLink(company, "Acme", *tx, false, touched);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, acme);
  // An unknown name with creating off gives 0 and no error.
  r = db_->EditLink(company, "Beta", *tx, false, touched);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0);
  // With creating on, the unknown name becomes a new company inside tx. Its id is above Acme's
  // because it is inserted later.
  r = db_->EditLink(company, "Beta", *tx, true, touched);
  ASSERT_TRUE(r.ok());
  EXPECT_GT(*r, acme);
  EXPECT_TRUE(touched.empty());  // companies is not a memory table

  // Resolving a typed name for tag fails with an error that names tags.
  r = db_->EditLink(tag, "red", *tx, true, touched);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(test::Texts().Render(r.error()), "undefined linked in tags");

  // A copy of the field that links to a table that does not exist fails with the query error
  // naming that table.
  engine::Field dangling = company;
  dangling.link = "nosuch";
  r = db_->EditLink(dangling, "x", *tx, true, touched);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(test::Texts().Render(r.error()), "Ошибка в запросе [nosuch]");
  // The rollback also removes Beta, so only Acme is left in companies.
  tx->Rollback();
  EXPECT_EQ(One("SELECT COUNT(*) FROM companies"), "1");
}

TEST_F(RowsTest, SaveInsidePassedTransactionIsCommittedByTheCaller) {
  {
    auto tx = db_->Sql().Begin();
    ASSERT_TRUE(tx.ok());
    // Passing the open transaction makes Update work inside it. The rollback then discards the
    // company, the car and the Ikarus model that the typed name created.
    auto a = db_->Update("companies", "", {{"name", "A"}}, {}, &*tx);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    auto b = db_->Update("cars", "", {{"regsign", "Z"}, {"model", "Ikarus"}}, {}, &*tx);
    ASSERT_TRUE(b.ok()) << b.error().Text();
    tx->Rollback();
  }
  EXPECT_EQ(One("SELECT COUNT(*) FROM companies"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM models WHERE name = 'Ikarus'"), "0");
  {
    auto tx = db_->Sql().Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db_->Update("companies", "", {{"name", "A"}}, {}, &*tx).ok());
    // Only the caller's commit makes the saved row stay.
    ASSERT_TRUE(tx->Commit().ok());
  }
  EXPECT_EQ(One("SELECT name FROM companies"), "A");
}

// Saves inside a passed transaction leave the memory copies alone until it commits, then the
// copy of each touched table is read again; a rollback leaves them as they were. Readers
// never see rows that are not committed, and a transaction of many saves does not read a
// whole table again for every one of them.
TEST_F(RowsTest, MemoryCopiesFollowAPassedTransactionOnceItCommits) {
  // before holds the published copy. The comparisons below go by identity, which shows whether the
  // copy was replaced.
  const auto before = db_->MemTable("models");
  ASSERT_TRUE(before);
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    auto tx = db_->Sql().Begin();
    ASSERT_TRUE(tx.ok());
    std::vector<std::string> ids;
    for (const char* name : {"DAF", "Iveco", "Tatra"}) {
      auto id = db_->Update("models", "", {{"name", name}}, {}, &*tx);
      ASSERT_TRUE(id.ok()) << id.error().Text();
      ids.push_back(*id);
    }
    // A typed name creates a model too.
    auto car = db_->Update("cars", "", {{"regsign", "Z"}, {"model", "Ikarus"}}, {}, &*tx);
    ASSERT_TRUE(car.ok()) << car.error().Text();
    // Until the commit the same copy stays published, and MemText does not know the new ids, so it
    // gives "".
    EXPECT_EQ(db_->MemTable("models"), before);
    EXPECT_EQ(db_->MemText("models", ids[0]), "");
    if (!commit) {
      tx->Rollback();
      EXPECT_EQ(db_->MemTable("models"), before);
      continue;
    }
    ASSERT_TRUE(tx->Commit().ok());
    const auto after = db_->MemTable("models");
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
    // The two starting models plus DAF, Iveco, Tatra and the typed Ikarus: 2 + 4 = 6.
    EXPECT_EQ(after->size(), 6u);
    EXPECT_EQ(db_->MemText("models", ids[2]), "Tatra");
    EXPECT_EQ(db_->MemText("models", Col("cars", "model", *car)), "Ikarus");
  }
  EXPECT_EQ(before->size(), 2u);  // a published copy never changes
}

TEST_F(RowsTest, GetRowConvertsForTheForm) {
  const int64_t acme = Exec("INSERT INTO companies (name) VALUES ('Acme')");
  const int64_t car = Exec(
      "INSERT INTO cars (regsign, model, owner, price, regdate, checked) VALUES "
      "('A1', 2, ?, 1250, '20240131', 1700000000)",
      {acme});
  const int64_t tag = Exec("INSERT INTO tags (label) VALUES ('t')");
  const int64_t driver = Exec(
      "INSERT INTO drivers (fio, car, company, tag, salary, coins, hired, created, since) VALUES "
      "('Иванов', ?, ?, ?, 1234567, 42, 'soon', 0, 1700000000)",
      {car, acme, tag});

  auto row =
      db_->GetRow("drivers", std::to_string(driver),
                  {"id", "fio", "car", "company", "tag", "salary", "coins", "hired", "since"});
  ASSERT_TRUE(row.ok()) << row.error().Text();
  // Each column is converted for the form. car shows the referenced car's regsign and model name
  // as "A1 / MAN", company shows its name, and tag stays the raw id. salary 1234567 hundredths
  // becomes "12345.67". hired "soon" is not an eight-digit date and is shown as stored. since
  // stays a number.
  EXPECT_EQ(*row, json::parse(R"({"id": )" + std::to_string(driver) +
                              R"(, "fio": "Иванов", "car": "A1 / MAN", "company": "Acme",
                               "tag": )" +
                              std::to_string(tag) +
                              R"(, "salary": "12345.67", "coins": "42", "hired": "soon",
                               "since": 1700000000})"));

  auto carRow = db_->GetRow("cars", std::to_string(car),
                            {"regsign", "model", "maker", "price", "regdate", "files"});
  ASSERT_TRUE(carRow.ok()) << carRow.error().Text();
  EXPECT_EQ((*carRow)["model"], "MAN");
  EXPECT_EQ((*carRow)["maker"], "");
  // price 1250 hundredths becomes "12.50", and regdate "20240131" becomes "31.01.2024".
  EXPECT_EQ((*carRow)["price"], "12.50");
  EXPECT_EQ((*carRow)["regdate"], "31.01.2024");
  EXPECT_FALSE(carRow->contains("files"));  // no files: left out

  AddStored("cars", "files", car, "a.pdf");
  AddStored("cars", "files", car, "b.txt");
  carRow = db_->GetRow("cars", std::to_string(car), {"files"});
  ASSERT_TRUE(carRow.ok()) << carRow.error().Text();
  ASSERT_TRUE(carRow->contains("files"));
  // files is an array of objects with at least name and id, in the order the files were added.
  ASSERT_EQ((*carRow)["files"].size(), 2u);
  EXPECT_EQ((*carRow)["files"][0]["name"], "a.pdf");
  EXPECT_EQ((*carRow)["files"][1]["name"], "b.txt");

  auto missing = db_->GetRow("cars", "999", {"regsign"});
  ASSERT_FALSE(missing.ok());
  // A missing id and an empty id both give the no-rows error that callers can tell apart.
  EXPECT_TRUE(engine::sql::IsNoRows(missing.error()));
  auto noId = db_->GetRow("cars", "", {"regsign"});
  ASSERT_FALSE(noId.ok());
  EXPECT_TRUE(engine::sql::IsNoRows(noId.error()));
  auto badTable = db_->GetRow("nosuch", "1", {"x"});
  ASSERT_FALSE(badTable.ok());
  EXPECT_EQ(test::Texts().Render(badTable.error()), "Ошибка в запросе [nosuch]");
  // One unknown field fails the whole read with the query error naming that field.
  auto badField = db_->GetRow("cars", "1", {"regsign", "nosuch"});
  ASSERT_FALSE(badField.ok());
  EXPECT_EQ(test::Texts().Render(badField.error()), "Ошибка в запросе [nosuch]");
}

TEST_F(RowsTest, ValuesById) {
  const int64_t id = Exec("INSERT INTO companies (name, branch) VALUES ('Acme', 7)");
  auto n = db_->GetInt64ByID("companies", "branch", std::to_string(id));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 7);
  auto s = db_->GetStrByID("companies", "name", std::to_string(id));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "Acme");
  auto none = db_->GetStrByID("companies", "name", "99");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(engine::sql::IsNoRows(none.error()));
  // A column name that is not in the schema fails with the query error that names the whole text
  // given.
  auto badColumn = db_->GetInt64ByID("companies", "branch; DROP TABLE companies", "1");
  ASSERT_FALSE(badColumn.ok());
  EXPECT_EQ(test::Texts().Render(badColumn.error()),
            "Ошибка в запросе [branch; DROP TABLE companies]");
  EXPECT_FALSE(db_->GetStrByID("nosuch", "name", "1").ok());
}

TEST_F(RowsTest, DeleteIsRefusedWhileReferenced) {
  const int64_t acme = Exec("INSERT INTO companies (name) VALUES ('Acme')");
  const int64_t free = Exec("INSERT INTO companies (name) VALUES ('Free')");
  // This row refers to company 0, i.e. to no company, and the refusal below names only doc.
  Exec("INSERT INTO doccompanies (company, date) VALUES (0, '')");
  const int64_t doc =
      Exec("INSERT INTO doccompanies (company, date) VALUES (?, '20240101')", {acme});
  const std::string acmeId = std::to_string(acme), freeId = std::to_string(free);

  // The refusal names the deleted id and the referring table with the referring row's id.
  const std::string elink = "Удаляемая запись " + acmeId +
                            " используется в таблице doccompanies [id: " + std::to_string(doc) +
                            "].";
  auto st = db_->DeleteRow("companies", acmeId);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(test::Texts().Render(st.error()), elink);
  EXPECT_EQ(Col("companies", "name", acmeId), "Acme");

  // Several rows: the first referenced one stops everything.
  st = db_->DeleteRows("companies", {freeId, acmeId});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(test::Texts().Render(st.error()), elink);
  EXPECT_EQ(One("SELECT COUNT(*) FROM companies"), "2");

  // A row nobody refers to goes with its attached files.
  AddStored("companies", "logo", free, "logo.jpg");
  AddStored("companies", "logo", acme, "keep.jpg");
  ASSERT_TRUE(db_->DeleteRow("companies", freeId).ok());
  // The row is gone, its storage entries are removed, and the file's name is moved to delstorage.
  // Acme's stored file stays.
  EXPECT_EQ(Col("companies", "name", freeId), "<sql: no rows in result set>");
  EXPECT_EQ(One("SELECT COUNT(*) FROM storage WHERE iditem = ?", {free}), "0");
  EXPECT_EQ(One("SELECT name FROM delstorage"), "logo.jpg");
  EXPECT_EQ(One("SELECT COUNT(*) FROM storage WHERE iditem = ?", {acme}), "1");

  // Once the document that referred to Acme is deleted, Acme can be deleted too.
  ASSERT_TRUE(db_->DeleteRow("doccompanies", std::to_string(doc)).ok());
  ASSERT_TRUE(db_->DeleteRows("companies", {acmeId}).ok());
  EXPECT_EQ(One("SELECT COUNT(*) FROM companies"), "0");

  EXPECT_EQ(test::Texts().Render(db_->DeleteRow("nosuch", "1").error()),
            "Ошибка в запросе [nosuch]");
}

TEST_F(RowsTest, DeletingFromAMemoryTableReloadsItsCopy) {
  const std::string id = Save("models", "", {{"name", "DAF"}});
  EXPECT_EQ(db_->MemText("models", id), "DAF");
  // Deleting from models reloads its copy, so MemText gives "" for the removed id.
  ASSERT_TRUE(db_->DeleteRows("models", {id}).ok());
  EXPECT_EQ(db_->MemText("models", id), "");
  // A model still used by a car stays.
  Exec("INSERT INTO cars (regsign, model) VALUES ('A', 1)");
  auto st = db_->DeleteRow("models", "1");
  ASSERT_FALSE(st.ok());
  // A refused delete leaves the copy as it was: model 1 is still Volvo.
  EXPECT_EQ(db_->MemText("models", "1"), "Volvo");
}

TEST_F(RowsTest, MalformedJoinedEntry) {
  engine::Table t = *db_->TableSchema("tags");
  // The first entry has the form table,field. "broken" does not, and the check fails with the
  // entry's text.
  t.joined = {"drivers,tag", "broken"};
  auto st = db_->CheckJoined(t, {"1"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(test::Texts().Render(st.error()), "wrong joined broken");
}

TEST_F(RowsTest, FilesTravelWithTheSave) {
  const std::string id = Save("cars", "", {{"regsign", "F1"}});
  std::map<std::string, std::vector<engine::FileUpload>> uploads;
  // Each upload gives a name, a size matching its content, a type and the content.
  uploads["files"] = {{"a.txt", 3, "text/plain", "abc"}, {"b.txt", 2, "text/plain", "de"}};
  // Only uploads: no column to save, still a save.
  auto r = db_->Update("cars", id, {{"nosuch", 1}}, uploads);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto row = db_->GetRow("cars", id, {"regsign", "files"});
  ASSERT_TRUE(row.ok()) << row.error().Text();
  ASSERT_EQ((*row)["files"].size(), 2u);
  // first keeps the storage id of a.txt so its register row can be checked once the file is
  // deleted.
  const int64_t first = (*row)["files"][0]["id"].get<int64_t>();

  // A file list whose entry has an empty name deletes that file.
  json list = (*row)["files"];
  list[0]["name"] = "";
  // The list sent back is the one that was read, with only the first name emptied. b.txt keeps its
  // entry and stays.
  r = db_->Update("cars", id, {{"files", list}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  row = db_->GetRow("cars", id, {"files"});
  ASSERT_TRUE(row.ok());
  ASSERT_EQ((*row)["files"].size(), 1u);
  EXPECT_EQ((*row)["files"][0]["name"], "b.txt");
  EXPECT_EQ(One("SELECT COUNT(*) FROM storage WHERE id = ?", {first}), "0");
}

TEST_F(RowsTest, FailingUploadLeavesNoPartialRows) {
  // The row, the typed model and the file register change together or not at all.
  std::map<std::string, std::vector<engine::FileUpload>> uploads;
  // The second upload makes the save fail. The checks below show that the stored first file, the
  // row and the model are all gone.
  uploads["files"] = {{"ok.txt", 2, "text/plain", "ok"}, {"broken.jpg", 4, "image/jpeg", "nope"}};
  auto r = db_->Update("cars", "", {{"regsign", "J1"}, {"model", "Tatra"}}, uploads);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(One("SELECT COUNT(*) FROM cars"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM storage"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM models WHERE name = 'Tatra'"), "0");
  // The memory copy of models keeps its two starting rows.
  EXPECT_EQ(db_->MemTable("models")->size(), 2u);
}

}  // namespace
}  // namespace avto::test
