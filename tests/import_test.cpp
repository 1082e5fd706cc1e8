// The fleet data import through a real server: a document whose links point at tables that
// come later, its second run updating what the first one wrote, links that find nothing,
// every kind of refused input rolling the whole import back, unknown and program-owned
// tables, the rights of a signed-in user of the service, and malformed documents.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk_server.h"
#include "engine/sql.h"
#include "service_server.h"

namespace avto {
namespace {

using nlohmann::json;

// Sends a document as the one file of a multipart form; the decoded answer.
json Upload(httplib::Client c, httplib::Headers headers, const std::string& document) {
  httplib::MultipartFormDataItems items = {{"file", document, "import.json", "application/json"}};
  auto r = c.Post("/avto/importjson", headers, items);
  if (!r) return json{{"transport", httplib::to_string(r.error())}};
  EXPECT_EQ(r->status, 200) << r->body;
  auto j = json::parse(r->body, nullptr, false);
  return j.is_discarded() ? json{{"raw", r->body}} : j;
}

class Import : public ::testing::Test {
 protected:
  json Send(const std::string& document) {
    return Upload(s_.Client(), {{"Host", s_.Host()}}, document);
  }
  json Send(const json& document) { return Send(document.dump()); }
  json Send(const char* document) { return Send(std::string(document)); }
  std::string Scalar(const std::string& sql, const engine::sql::Args& args = {}) {
    auto row = s_.Db().Sql().QueryRow(sql, args);
    EXPECT_TRUE(row.ok()) << sql << ": " << (row.ok() ? "" : row.error().Text());
    return row.ok() ? engine::sql::AsText((*row)[0]) : std::string("<none>");
  }
  // The id given here to a source row of a table.
  std::string NewId(const std::string& table, const std::string& source) {
    return Scalar("SELECT newid FROM importdb WHERE tbl=? AND oldid=?", {table, source});
  }
  // Row counts of the tables an import may touch, to see that nothing changed.
  std::string Counts() {
    return Scalar(
        "SELECT (SELECT count(*) FROM cars) || ',' || (SELECT count(*) FROM models) || ',' || "
        "(SELECT count(*) FROM companies) || ',' || (SELECT count(*) FROM insurance) || ',' || "
        "(SELECT count(*) FROM importdb)");
  }
  // The report entry of a table.
  static json Entry(const json& answer, const std::string& table) {
    for (const auto& t : answer["report"]["tables"]) {
      if (t["name"] == table) return t;
    }
    return json();
  }

  test::DeskServer s_;
};

// Cars come before the models and the owner they refer to, a car refers to another car as its
// trailer, and the insurance policy refers to a car by a numeric source id.
json Fleet() {
  return json::parse(R"({"Tables": [
    {"Name": "cars", "Rows": [
      {"id": "c1", "regsign": "А001АА77", "model": "m1", "year": 2015, "owner": "o1",
       "indate": "15.03.2020", "trailer": "c2", "dst": true, "category": 3},
      {"id": "c2", "regsign": "ПР1234", "model": "m2", "year": "2010", "outdate": "2023-06-30"}]},
    {"Name": "insurance", "Rows": [
      {"id": 7, "car": "c1", "insuretype": 1, "number": "ХХХ 0001", "start": "2024-01-01",
       "end": "20241231", "cost": "1 234,50"}]},
    {"Name": "models", "Rows": [{"id": "m1", "name": "ГАЗель Next"}, {"id": "m2", "name": "МАЗ-856"}]},
    {"NAME": "companies", "rows": [{"id": "o1", "name": "ООО Ромашка", "orgtype": 5}]}]})");
}

TEST_F(Import, LinksFollowTheSourceIdsWhateverTheTableOrder) {
  json out = Send(Fleet());
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(out["report"], json::parse(R"({"tables": [
    {"name": "cars", "inserted": 2, "updated": 0, "emptylinks": 0},
    {"name": "insurance", "inserted": 1, "updated": 0, "emptylinks": 0},
    {"name": "models", "inserted": 2, "updated": 0, "emptylinks": 0},
    {"name": "companies", "inserted": 1, "updated": 0, "emptylinks": 0}]})"));

  const std::string c1 = NewId("cars", "c1"), c2 = NewId("cars", "c2");
  EXPECT_EQ(Scalar("SELECT count(*) FROM importdb"), "6");
  EXPECT_EQ(Scalar("SELECT count(*) FROM cars"), "2");
  EXPECT_EQ(Scalar("SELECT m.name FROM cars c JOIN models m ON m.id=c.model WHERE c.id=?", {c1}),
            "ГАЗель Next");
  EXPECT_EQ(Scalar("SELECT m.name FROM cars c JOIN models m ON m.id=c.model WHERE c.id=?", {c2}),
            "МАЗ-856");
  EXPECT_EQ(Scalar("SELECT trailer FROM cars WHERE id=?", {c1}), c2);
  EXPECT_EQ(Scalar("SELECT o.name FROM cars c JOIN companies o ON o.id=c.owner WHERE c.id=?", {c1}),
            "ООО Ромашка");
  // Values are stored in the column types' stored forms.
  EXPECT_EQ(Scalar("SELECT year || '|' || indate || '|' || dst || '|' || category FROM cars "
                   "WHERE id=?",
                   {c1}),
            "2015|20200315|1|3");
  EXPECT_EQ(Scalar("SELECT year || '|' || outdate FROM cars WHERE id=?", {c2}), "2010|20230630");
  EXPECT_EQ(Scalar("SELECT car || '|' || start || '|' || end || '|' || cost FROM insurance"),
            c1 + "|20240101|20241231|123450");
  EXPECT_EQ(Scalar("SELECT orgtype FROM companies"), "5");
  // The pairs carry the import date, and the listing shows the imported model's name.
  EXPECT_EQ(Scalar("SELECT count(*) FROM importdb WHERE length(date)=8"), "6");
  json list = s_.Post("/api/dbtable", {{"table", "cars"}, {"columns", {"regsign", "model"}}});
  EXPECT_NE(list.dump().find("ГАЗель Next"), std::string::npos) << list.dump();
}

TEST_F(Import, ASecondRunUpdatesThePairedRows) {
  ASSERT_FALSE(Send(Fleet()).contains("error"));
  const std::string before = Counts();
  const std::string c1 = NewId("cars", "c1"), m1 = NewId("models", "m1");

  // The same document again, with a changed year and a car now of the other model; the
  // policy was deleted here in between and is written anew.
  s_.Exec("DELETE FROM insurance");
  json doc = Fleet();
  doc["Tables"][0]["Rows"][0]["year"] = 2016;
  doc["Tables"][0]["Rows"][1]["model"] = "m1";
  json out = Send(doc);
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(Entry(out, "cars"), json::parse(R"({"name": "cars", "inserted": 0, "updated": 2,
                                                 "emptylinks": 0})"));
  EXPECT_EQ(Entry(out, "models")["updated"], 2);
  EXPECT_EQ(Entry(out, "insurance")["inserted"], 1);
  EXPECT_EQ(Counts(), before);
  EXPECT_EQ(NewId("cars", "c1"), c1);
  EXPECT_EQ(Scalar("SELECT year FROM cars WHERE id=?", {c1}), "2016");
  EXPECT_EQ(Scalar("SELECT model FROM cars WHERE id=?", {NewId("cars", "c2")}), m1);
  // The re-written policy is paired with its new row.
  EXPECT_EQ(Scalar("SELECT id FROM insurance"), NewId("insurance", "7"));

  // A later document may refer to rows paired by an earlier one.
  out = Send(R"({"Tables": [{"Name": "cars", "Rows": [
      {"id": "c3", "regsign": "В003ВВ", "model": "m2", "trailer": "c1"}]}]})");
  ASSERT_FALSE(out.contains("error")) << out.dump();
  const std::string c3 = NewId("cars", "c3");
  EXPECT_EQ(Scalar("SELECT model FROM cars WHERE id=?", {c3}), NewId("models", "m2"));
  EXPECT_EQ(Scalar("SELECT trailer FROM cars WHERE id=?", {c3}), c1);
}

TEST_F(Import, LinksThatFindNothingAreLeftEmptyAndReported) {
  // The company was paired by an earlier import but deleted here since.
  ASSERT_FALSE(Send(Fleet()).contains("error"));
  s_.Exec("UPDATE cars SET owner=0");
  s_.Exec("DELETE FROM companies");
  json out = Send(R"({"Tables": [
    {"Name": "models", "Rows": [{"id": "m9", "name": "УАЗ"}]},
    {"Name": "cars", "Rows": [
      {"id": "c9", "regsign": "Е009ЕЕ", "model": "m9", "color": "blue", "owner": "o1"},
      {"id": "c1", "regsign": "А001АА77", "model": "m1", "trailer": 404}]}]})");
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(Entry(out, "cars"), json::parse(R"({"name": "cars", "inserted": 1, "updated": 1,
    "emptylinks": 3, "links": [
      {"row": "c9", "field": "color", "value": "blue"},
      {"row": "c9", "field": "owner", "value": "o1"},
      {"row": "c1", "field": "trailer", "value": "404"}]})"));
  const std::string c9 = NewId("cars", "c9");
  EXPECT_EQ(Scalar("SELECT color || '|' || owner || '|' || model FROM cars WHERE id=?", {c9}),
            "0|0|" + NewId("models", "m9"));
  // The paired car's link that found nothing is emptied, not kept.
  EXPECT_EQ(Scalar("SELECT trailer FROM cars WHERE id=?", {NewId("cars", "c1")}), "0");
}

TEST_F(Import, AnyRefusalWritesNothing) {
  // A fixture trigger stands for a constraint of the database that a statement violates.
  s_.Exec(
      "CREATE TRIGGER refuse_model BEFORE INSERT ON models WHEN NEW.name = 'запрет' "
      "BEGIN SELECT RAISE(ABORT, 'constraint failed: model refused'); END");
  ASSERT_FALSE(Send(Fleet()).contains("error"));
  const std::string before = Counts();
  const std::string year = Scalar("SELECT year FROM cars WHERE regsign='А001АА77'");

  // Each case adds one table at the end of a valid document that also changes a car, so
  // that everything before it would be written without the rollback.
  struct Case {
    const char* name;
    const char* table;  // the appended table and its rows
    const char* error;  // the whole answer's error
  } cases[] = {
      {"integer", R"({"Name": "cars", "Rows": [{"id": "x", "regsign": "1", "model": "m1",
                                                "year": "двадцать"}]})",
       "Импорт, таблица cars, строка x: неверное значение поля year: двадцать"},
      {"date", R"({"Name": "cars", "Rows": [{"id": "x", "model": "m1", "indate": "31.02.2024"}]})",
       "Импорт, таблица cars, строка x: неверное значение поля indate: 31.02.2024"},
      {"boolean", R"({"Name": "cars", "Rows": [{"id": "x", "model": "m1", "dst": 2}]})",
       "Импорт, таблица cars, строка x: неверное значение поля dst: 2"},
      // Rows without an id are named by their position among the table's rows.
      {"combo item", R"({"Name": "insurance", "Rows": [{"car": "c1", "insuretype": 9,
          "number": "1", "start": "01.01.2024", "end": "31.12.2024"}]})",
       "Импорт, таблица insurance, строка №2: неверное значение поля insuretype: 9"},
      {"check bits", R"({"Name": "companies", "Rows": [{"name": "А", "orgtype": 128}]})",
       "Импорт, таблица companies, строка №2: неверное значение поля orgtype: 128"},
      {"amount decimals", R"({"Name": "insurance", "Rows": [{"id": 8, "car": "c1",
          "insuretype": 1, "number": "1", "start": "01.01.2024", "end": "31.12.2024",
          "cost": "12,345"}]})",
       "Импорт, таблица insurance, строка 8: неверное значение поля cost: 12,345"},
      {"object for text", R"({"Name": "models", "Rows": [{"id": "m5", "name": {"a": 1}}]})",
       "Импорт, таблица models, строка m5: неверное значение поля name: {\"a\":1}"},
      {"real number as id", R"({"Name": "models", "Rows": [{"id": 1.5, "name": "А"}]})",
       "Импорт, таблица models, строка №4: неверное значение поля id: 1.5"},
      {"boolean as link", R"({"Name": "cars", "Rows": [{"id": "x", "model": true}]})",
       "Импорт, таблица cars, строка x: неверное значение поля model: true"},
      {"text too long", R"({"Name": "cars", "Rows": [{"id": "x", "model": "m1",
          "regsign": "1234567890123456"}]})",
       "Импорт, таблица cars, строка x: значение поля regsign длиннее 15 символов"},
      {"unknown column", R"({"Name": "cars", "Rows": [{"id": "x", "model": "m1", "colour": 1}]})",
       "Импорт, таблица cars, строка x: неизвестное поле colour"},
      {"required column absent", R"({"Name": "insurance", "Rows": [{"id": 9, "car": "c1",
          "insuretype": 1, "start": "01.01.2024", "end": "31.12.2024"}]})",
       "Импорт, таблица insurance, строка 9: не заполнено обязательное поле number"},
      {"required column empty", R"({"Name": "companies", "Rows": [{"id": "o2", "name": ""}]})",
       "Импорт, таблица companies, строка o2: не заполнено обязательное поле name"},
      {"required link empty", R"({"Name": "cars", "Rows": [{"id": "x", "model": null}]})",
       "Импорт, таблица cars, строка x: не заполнено обязательное поле model"},
      {"required link finds nothing", R"({"Name": "cars", "Rows": [{"id": "x", "model": "m404"}]})",
       "Импорт, таблица cars, строка x: обязательное поле model ссылается на отсутствующую "
       "запись таблицы models (id m404)"},
      {"source id twice", R"({"Name": "models", "Rows": [{"id": "m5", "name": "А"},
                                                        {"id": "m5", "name": "Б"}]})",
       "Импорт, таблица models: строка с id m5 встречается в документе дважды"},
      {"violated constraint", R"({"Name": "models", "Rows": [{"id": "m5", "name": "запрет"}]})",
       "Импорт, таблица models, строка m5: constraint failed: model refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = Fleet();
    doc["Tables"][0]["Rows"][0]["year"] = 1999;
    doc["Tables"][1]["Rows"][0]["number"] = "изменён";
    doc["Tables"][2]["Rows"].push_back({{"id", "m7"}, {"name", "Новая"}});
    doc["Tables"].push_back(json::parse(c.table));
    json out = Send(doc);
    EXPECT_EQ(out.value("error", ""), c.error) << out.dump();
    EXPECT_FALSE(out.contains("report"));
    EXPECT_EQ(Counts(), before);
    EXPECT_EQ(Scalar("SELECT year FROM cars WHERE regsign='А001АА77'"), year);
    EXPECT_EQ(Scalar("SELECT number FROM insurance"), "ХХХ 0001");
  }
  // The lookup copy does not keep a model whose insert was rolled back, and the workspace
  // takes the next import.
  json models = s_.Post("/api/dbtable", {{"table", "models"}});
  EXPECT_EQ(models.dump().find("Новая"), std::string::npos) << models.dump();
  json out = Send(R"({"Tables": [{"Name": "models", "Rows": [{"id": "m5", "name": "ПАЗ"}]}]})");
  EXPECT_FALSE(out.contains("error")) << out.dump();
}

// The in-memory copy of a lookup table, which listings show for the links to it, equals the
// stored rows after an import of its rows, after an import rolled back after writing some of
// them, and after the saves (also through a typed name) and deletes of single rows.
TEST_F(Import, LookupCopiesEqualTheStoredRows) {
  s_.Exec(
      "CREATE TRIGGER refuse_model BEFORE INSERT ON models WHEN NEW.name = 'запрет' "
      "BEGIN SELECT RAISE(ABORT, 'constraint failed: model refused'); END");
  // id -> name of the towns, as stored and as the copy holds them.
  auto stored = [&] {
    std::map<std::string, std::string> rows;
    auto r = s_.Db().Sql().Query("SELECT id, name FROM towns");
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return rows;
    for (const auto& row : r->rows) rows[engine::sql::AsText(row[0])] = engine::sql::AsText(row[1]);
    return rows;
  };
  auto copy = [&] {
    std::map<std::string, std::string> rows;
    engine::DB& db = s_.Db();
    auto towns = db.MemTable("towns");
    EXPECT_TRUE(towns);
    if (!towns) return rows;
    for (const auto& [id, cells] : *towns) rows[id] = db.MemText("towns", id);
    return rows;
  };
  // The vehicles' column set "Регистрация" shows the place of registration by its name.
  s_.Post("/api/setstate", {{"key", "tables/cars/grid"}, {"value", 2}, {"type", "int64"}});
  auto listing = [&] { return s_.Post("/api/dbtable", {{"table", "cars"}}).dump(); };

  json out = Send(R"({"Tables": [
    {"Name": "cars", "Rows": [{"id": "c1", "regsign": "А001", "model": "m1", "regplace": "t2"}]},
    {"Name": "models", "Rows": [{"id": "m1", "name": "ПАЗ"}]},
    {"Name": "towns", "Rows": [{"id": "t1", "name": "Тверь"}, {"id": "t2", "name": "Клин"},
                               {"id": "t3", "name": "Дмитров"}]}]})");
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(stored().size(), 3u);
  EXPECT_EQ(copy(), stored());
  EXPECT_NE(listing().find("Клин"), std::string::npos) << listing();

  // The towns are written before the refused model fails the import.
  out = Send(R"({"Tables": [
    {"Name": "towns", "Rows": [{"id": "t2", "name": "Солнечногорск"}, {"id": "t4", "name": "Ока"}]},
    {"Name": "models", "Rows": [{"id": "m2", "name": "запрет"}]}]})");
  EXPECT_EQ(out.value("error", ""),
            "Импорт, таблица models, строка m2: constraint failed: model refused");
  EXPECT_EQ(stored().size(), 3u);
  EXPECT_EQ(copy(), stored());
  EXPECT_NE(listing().find("Клин"), std::string::npos) << listing();

  const std::string t2 = NewId("towns", "t2");
  out = s_.Post("/api/dbupdate", {{"table", "towns"}, {"id", t2}, {"values", {{"name", "Истра"}}}});
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(copy(), stored());
  EXPECT_NE(listing().find("Истра"), std::string::npos) << listing();
  // A typed name of a town that is not there yet creates it.
  out =
      s_.Post("/api/dbupdate",
              {{"table", "cars"}, {"id", NewId("cars", "c1")}, {"values", {{"regplace", "Руза"}}}});
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(stored().size(), 4u);
  EXPECT_EQ(copy(), stored());
  EXPECT_NE(listing().find("Руза"), std::string::npos) << listing();

  out = s_.Post("/api/dbdelete", {{"table", "towns"}, {"id", NewId("towns", "t1")}});
  ASSERT_FALSE(out.contains("error")) << out.dump();
  out = s_.Post("/api/dbdelete", {{"table", "towns"}, {"list", {t2, NewId("towns", "t3")}}});
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(copy(), stored());
}

TEST_F(Import, UnknownAndProgramTablesAreReportedNotWritten) {
  json out = Send(R"({"Tables": [
    {"Name": "foo", "Rows": [{"id": 1}]},
    {"Name": "users", "Rows": [{"id": 5, "login": "intruder", "passhash": "x", "id_role": 1}]},
    {"Name": "models", "Rows": [{"id": "m1", "name": "ЗИЛ"}]},
    {"Name": "bar"},
    {"Name": "importdb", "Rows": [{"tbl": "cars", "oldid": "c1", "newid": 1}]}]})");
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(out["report"]["unknown"], "Неизвестная таблица fooНеизвестная таблица bar");
  EXPECT_EQ(out["report"]["skipped"], json({"users", "importdb"}));
  EXPECT_EQ(out["report"]["tables"].size(), 1u);
  EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM importdb"), "1");
  EXPECT_EQ(Scalar("SELECT name FROM models"), "ЗИЛ");
}

TEST_F(Import, MalformedRequestsAreRefused) {
  struct Case {
    const char* name;
    std::string document;
    const char* error;  // a part of the error
  } cases[] = {
      {"not JSON", R"({"Tables": [)", "parse error"},
      {"too deep", std::string(1000, '[') + std::string(1000, ']'),
       "nesting deeper than 256 levels"},
      {"a list", "[1, 2]",
       "Файл не является документом импорта JSON — нужен объект со списком таблиц Tables"},
      {"tables as an object", R"({"Tables": {"Name": "cars"}})",
       "Неверные параметры. [поле Tables: ожидается список, передано объект]"},
      {"name as a number", R"({"Tables": [{"Name": 5}]})",
       "Неверные параметры. [поле Name: ожидается строка, передано число]"},
      {"rows as an object", R"({"Tables": [{"Name": "cars", "Rows": {"id": 1}}]})",
       "Неверные параметры. [поле Rows: ожидается список, передано объект]"},
      {"a row as a text", R"({"Tables": [{"Name": "cars", "Rows": ["c1"]}]})",
       "Неверные параметры. [поле Rows: ожидается объект, передано строка]"},
      {"no table list", R"({"tabels": []})",
       "Файл не является документом импорта JSON — нужен объект со списком таблиц Tables"},
      {"null", "null",
       "Файл не является документом импорта JSON — нужен объект со списком таблиц Tables"},
      {"a table without a name", R"({"Tables": [{"Name": "models", "Rows": []}, {"Rows": []}]})",
       "Документ импорта: у таблицы №2 не указано имя"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json out = Send(c.document);
    EXPECT_NE(out.value("error", "").find(c.error), std::string::npos) << out.dump();
    EXPECT_FALSE(out.contains("report"));
  }
  // A JSON body instead of a form.
  auto c = s_.Client();
  auto r = c.Post("/avto/importjson", {{"Host", s_.Host()}}, Fleet().dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body).value("error", ""),
            "Файл импорта передаётся формой multipart/form-data");
  // A form without a file imports nothing and succeeds.
  r = c.Post("/avto/importjson", {{"Host", s_.Host()}},
             httplib::MultipartFormDataItems{{"json", "{}", "", ""}});
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body), json::parse(R"({"report": {"tables": []}})"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM models"), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM importdb"), "0");
}

// ---- the rights of a user of the service ----

class ImportRights : public ::testing::Test {
 protected:
  // Workspace 1 with its owner and branch 3.
  void SetUp() override {
    owner_ = s_.SignUp("owner", "secret1");
    s_.Exec(1, "INSERT INTO branches (id, name) VALUES (3, 'Север')");
  }
  // A user of workspace 1 with a group of his own; the cookie of his session.
  std::string User(int id, const std::string& rights, int64_t branch) {
    const std::string login = "clerk" + std::to_string(id);
    s_.AddUser(1, id, login, "secret2", rights, branch);
    return s_.SignIn(1, login, "secret2");
  }
  json Send(const std::string& cookie, const std::string& document) {
    return Upload(s_.Client(), {{"Host", s_.Host()}, {"Cookie", cookie}}, document);
  }
  std::string Scalar(const std::string& sql) { return s_.Scalar(1, sql); }

  test::ServiceServer s_;
  std::string owner_;
};

const char* kBranchDoc = R"({"Tables": [
  {"Name": "cars", "Rows": [{"id": "c1", "regsign": "А001", "model": "m1", "branch": "b1"}]},
  {"Name": "models", "Rows": [{"id": "m1", "name": "ПАЗ"}]},
  {"Name": "workers", "Rows": [{"id": "w1", "fio": "Иванов", "branch": "b1"}]},
  {"Name": "branches", "Rows": [{"id": "b1", "name": "Юг"}]}]})";

TEST_F(ImportRights, RefusedWithoutTheRightsAndNothingWritten) {
  // Rights: administration, fleet, personnel, organisation.
  struct Case {
    const char* name;
    const char* rights;
  } cases[] = {
      {"no administration right", "0333"},
      {"administration read only", "1333"},
      {"fleet read only", "3133"},
      {"organisation without rights", "3330"},
  };
  int id = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json out = Send(User(id++, c.rights, 0), kBranchDoc);
    EXPECT_EQ(out.value("error", ""), "Доступ запрещён") << out.dump();
    EXPECT_EQ(Scalar("SELECT (SELECT count(*) FROM cars) + (SELECT count(*) FROM models) + "
                     "(SELECT count(*) FROM workers) + (SELECT count(*) FROM importdb)"),
              "0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM branches"), "1");
  }
}

TEST_F(ImportRights, ABranchBoundUsersRowsGetHisBranch) {
  const std::string clerk = User(2, "3333", 3);
  json out = Send(clerk, kBranchDoc);
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(Scalar("SELECT branch FROM cars"), "3");
  EXPECT_EQ(Scalar("SELECT branch FROM workers"), "3");
  EXPECT_EQ(Scalar("SELECT count(*) FROM branches"), "2");
  // The owner's import of the same document updates the paired rows and moves them to the
  // imported branch.
  out = Send(owner_, kBranchDoc);
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(Scalar("SELECT count(*) FROM cars"), "1");
  EXPECT_EQ(Scalar("SELECT branch FROM cars"), Scalar("SELECT id FROM branches WHERE name='Юг'"));
  // Now outside his branch, the paired car is not his to change: the import is refused.
  out = Send(clerk, kBranchDoc);
  EXPECT_EQ(out.value("error", ""), "Импорт, таблица cars, строка c1: Запись [id:" +
                                        Scalar("SELECT id FROM cars") + "] не найдена")
      << out.dump();
  EXPECT_EQ(Scalar("SELECT branch FROM workers"),
            Scalar("SELECT id FROM branches WHERE name='Юг'"));
}

}  // namespace
}  // namespace avto
