// The writing and reading endpoints through a real desktop-mode server: user administration
// guarding the owner, multipart uploads with the attached-file endpoints, branch binding of
// saves, the pick-list endpoint, request size limits and malformed requests.
#include <gtest/gtest.h>
#include <httplib.h>
#include <vips/vips8>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/handlers.h"
#include "app/app.h"
#include "base/build_info.h"
#include "base/config.h"
#include "base/lang.h"
#include "core/resources.h"
#include "desk_server.h"
#include "engine/sql.h"
#include "http/context.h"
#include "services/states.h"

namespace avto {
namespace {

using nlohmann::json;

std::string Scalar(test::DeskServer& s, const std::string& sql) {
  auto row = s.Db().Sql().QueryRow(sql, {});
  EXPECT_TRUE(row.ok()) << sql;
  return row.ok() ? engine::sql::AsText((*row)[0]) : std::string("<none>");
}

// ---- user administration ----

class AdminApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Users 4 and 7 join the row with id 1 that the tests treat as the owner. LoginRules expects
    // three rows in all, and the deletes must keep id 1.
    s_.Exec(
        "INSERT INTO users (id, login, passhash, name, id_role) VALUES "
        "(4, 'ivanov', '', 'Иванов', 1), (7, 'petrov', '', 'Петров', 1)");
  }
  test::DeskServer s_;
};

TEST_F(AdminApi, NewUserGetsAGeneratedPasswordThatSignsIn) {
  // An empty id string asks for a new row. The answer must carry the new id and a message that
  // holds the generated password.
  json out =
      s_.Post("/api/adminupdate",
              {{"table", "users"}, {"id", ""}, {"values", {{"login", "sidorov"}, {"id_role", 1}}}});
  ASSERT_FALSE(out.contains("error")) << out.dump();
  const std::string id = out["id"];
  std::smatch m;
  const std::string message = out["message"];
  // Capture 1 must equal the returned id and capture 2 is the password. The password must be six
  // characters drawn from 1 to 9 and capital letters other than L, O and Q, so it never contains
  // zero.
  ASSERT_TRUE(std::regex_match(
      message, m, std::regex("Для пользователя \\[(\\d+)\\] сгенерирован новый пароль: (.*)")))
      << message;
  EXPECT_EQ(m[1], id);
  const std::string password = m[2];
  EXPECT_TRUE(std::regex_match(password, std::regex("[1-9ABCDEFGHIJKMNPRSTUVWXYZ]{6}")))
      << password;
  // The pool's Verify must accept the password taken from the message and return the new user's
  // id. Any other password must give an empty result rather than an error.
  auto signed_in = s_.App().Pool().Verify(0, "sidorov", password);
  ASSERT_TRUE(signed_in.ok());
  ASSERT_TRUE(signed_in->has_value());
  EXPECT_EQ(std::to_string((*signed_in)->id), id);
  EXPECT_FALSE(s_.App().Pool().Verify(0, "sidorov", "wrong1")->has_value());
}

TEST_F(AdminApi, LoginRules) {
  struct Case {
    const char* name;
    // Ids travel as JSON values: a number where a string is expected must be refused with a type
    // message, even though the login itself would pass.
    json id;
    const char* login;
    const char* error;  // "" when the save passes
  } cases[] = {
      {"new user with a taken login", "", "ivanov", "Пользователь с логином ivanov уже существует"},
      {"another user's login", "7", "ivanov", "Пользователь с логином ivanov уже существует"},
      {"own login kept", "7", "petrov", ""},
      {"own login as a number id", 7, "petrov",
       "Неверные параметры. [поле id: ожидается строка, передано число]"},
      {"owner's login", "1", "boss", "Нельзя изменить логин владельца"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json out = s_.Post("/api/adminupdate",
                       {{"table", "users"}, {"id", c.id}, {"values", {{"login", c.login}}}});
    // A missing error member reads as "", which is what the passing rows expect.
    EXPECT_EQ(out.value("error", ""), c.error) << out.dump();
  }
  // Three rows mean no case inserted a user. Petrov's login must also have survived the attempt to
  // give id 7 ivanov's login.
  EXPECT_EQ(Scalar(s_, "SELECT count(*) FROM users"), "3");
  EXPECT_EQ(Scalar(s_, "SELECT login FROM users WHERE id=7"), "petrov");
  // Saving the owner without a login member is allowed and sets no password.
  json out = s_.Post("/api/adminupdate",
                     {{"table", "users"}, {"id", "1"}, {"values", {{"name", "Владелец"}}}});
  EXPECT_FALSE(out.contains("error")) << out.dump();
  EXPECT_FALSE(out.contains("message"));
  // User administration does not mark the workspace as updated.
  auto db = s_.App().Pool().Open(0);
  ASSERT_TRUE(db.ok());
  EXPECT_FALSE((*db)->IsUpdated());
}

TEST_F(AdminApi, OwnerIsNeverDeleted) {
  struct Case {
    const char* name;
    json request;
    const char* error;
    const char* remaining;  // ids left, in order
  } cases[] = {
      {"owner in the list", {{"list", {"4", "1"}}}, "Нельзя удалить владельца!", "1,4,7"},
      {"owner id", {{"id", "1"}}, "Нельзя удалить владельца!", "1,4,7"},
      {"id wins over the list", {{"id", "4"}, {"list", {"1"}}}, "", "1,7"},
      {"nothing named", json::object(), "", "1,7"},
      {"a list without the owner", {{"list", {"7"}}}, "", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json req = c.request;
    req["table"] = "users";
    json out = s_.Post("/api/admindelete", req);
    EXPECT_EQ(out.value("error", ""), c.error) << out.dump();
    // The ordered subquery makes group_concat list the ids in ascending order.
    EXPECT_EQ(Scalar(s_, "SELECT group_concat(id, ',') FROM (SELECT id FROM users ORDER BY id)"),
              c.remaining);
  }
}

// ---- uploads and attached files ----

std::string Jpeg(int w, int h) {
  // xyz yields a two-band image of pixel coordinates. X scaled to 0..255 across the width, y
  // scaled across the height and a constant band of 90 make a three-band gradient of the requested
  // size.
  vips::VImage x = vips::VImage::xyz(w, h);
  vips::VImage img = (x[0] * (255.0 / w))
                         .cast(VIPS_FORMAT_UCHAR)
                         .bandjoin((x[1] * (255.0 / h)).cast(VIPS_FORMAT_UCHAR))
                         .bandjoin(vips::VImage::black(w, h) + 90)
                         .cast(VIPS_FORMAT_UCHAR);
  // write_to_buffer hands back a buffer the caller owns. Its bytes are copied into the string
  // before g_free releases it.
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(".jpg", &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

class FileApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Car 10 of model 1 is the row every upload in these tests is attached to.
    s_.Exec("INSERT INTO models (id, name) VALUES (1, 'ГАЗель')");
    s_.Exec("INSERT INTO cars (id, regsign, model) VALUES (10, 'А001АА', 1)");
  }
  // Id of the stored file of a table by name.
  std::string FileId(const std::string& name) {
    return Scalar(s_, "SELECT id FROM storage WHERE name='" + name + "'");
  }
  test::DeskServer s_;
};

TEST_F(FileApi, MultipartSaveStoresFilesAndTheEndpointsHandThemOut) {
  const std::string picture = Jpeg(640, 480);
  const std::string scan = "%PDF-1.4 scan of a registration certificate";
  // The json part carries the save, and both files are sent under the single field name photo.
  // Both must be stored against cars row 10 alongside the vin change.
  json out = s_.PostMultipart("/api/dbupdate",
                              {{"table", "cars"}, {"id", "10"}, {"values", {{"vin", "XTA21099"}}}},
                              {{"photo", picture, "front.jpg", "image/jpeg"},
                               {"photo", scan, "cert.pdf", "application/pdf"}});
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(out["id"], "10");
  EXPECT_EQ(Scalar(s_, "SELECT vin FROM cars WHERE id=10"), "XTA21099");
  EXPECT_EQ(Scalar(s_, "SELECT count(*) FROM storage WHERE tbl='cars' AND iditem=10"), "2");

  const std::string jpegId = FileId("front.jpg");
  // download must return the exact bytes, with the sent type, the length and an attachment
  // disposition naming the original file.
  auto down = s_.Get("/api/download/" + jpegId);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 200);
  EXPECT_EQ(down->body, picture);
  EXPECT_EQ(down->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(down->get_header_value("Content-Length"), std::to_string(picture.size()));
  EXPECT_EQ(down->get_header_value("Content-Disposition"), "attachment; filename=front.jpg");

  // openfile returns the same bytes but without a Content-Disposition header.
  auto open = s_.Get("/api/openfile/" + FileId("cert.pdf"));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->body, scan);
  EXPECT_EQ(open->get_header_value("Content-Type"), "application/pdf");
  EXPECT_FALSE(open->has_header("Content-Disposition"));

  // The preview is a small JPEG of the picture, sent with the picture's type.
  auto preview = s_.Get("/api/preview/" + jpegId);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->get_header_value("Content-Type"), "image/jpeg");
  // The storage row's preview column must hold the byte size of the preview that is sent.
  EXPECT_EQ(std::to_string(preview->body.size()),
            Scalar(s_, "SELECT preview FROM storage WHERE id=" + jpegId));
  vips::VImage small =
      vips::VImage::new_from_buffer(preview->body.data(), preview->body.size(), "");
  // The preview's longer side must be at most 100 pixels, yet not empty.
  EXPECT_LE(std::max(small.width(), small.height()), 100);
  EXPECT_GT(small.width(), 0);
}

TEST_F(FileApi, UnknownFilesAndRefusedReadsAnswerErrorsWithoutBytes) {
  // The content "secret bytes" is searched for later to show that a refused read leaks none of it.
  json out = s_.PostMultipart("/api/dbupdate", {{"table", "cars"}, {"id", "10"}},
                              {{"photo", "secret bytes", "plan.txt", "text/plain"}});
  ASSERT_FALSE(out.contains("error")) << out.dump();
  const std::string id = FileId("plan.txt");
  // An unknown id, a non-numeric id and an id with a separator must each answer status 200 with a
  // JSON error envelope.
  for (const std::string path : {"/api/download/999", "/api/preview/abc", "/api/openfile/1;2"}) {
    auto r = s_.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << path;
    json j = json::parse(r->body, nullptr, false);
    EXPECT_FALSE(j.value("error", "").empty()) << path << ": " << r->body;
  }
  // Without any right on the owning table.
  s_.Exec("INSERT INTO roles (id, name, rights) VALUES (6, 'nobody', '0000000000000000')");
  s_.Exec("UPDATE users SET id_role=6 WHERE id=1");
  ASSERT_TRUE(s_.App().Pool().ClearUser(0, 0).ok());
  for (const std::string route : {"download", "openfile", "preview"}) {
    auto r = s_.Get("/api/" + route + "/" + id);
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body, nullptr, false).value("error", ""), "Доступ запрещён") << route;
    // A refusal must carry neither the file's bytes nor an attachment header.
    EXPECT_EQ(r->body.find("secret"), std::string::npos);
    EXPECT_FALSE(r->has_header("Content-Disposition"));
  }
}

TEST_F(FileApi, RangeRequestsGetTheWholeFile) {
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
  json out = s_.PostMultipart("/api/dbupdate", {{"table", "cars"}, {"id", "10"}},
                              {{"photo", text, "list.txt", "text/plain"}});
  ASSERT_FALSE(out.contains("error")) << out.dump();
  const std::string path = "/api/download/" + FileId("list.txt");
  // A resumed download must never store a fragment as the whole file.
  for (const char* range : {"bytes=0-9", "bytes=30-", "bytes=-5", "bytes=100-", "bytes=0-1,4-6"}) {
    SCOPED_TRACE(range);
    // A raw exchange sends the Range header exactly as written and parses the answer as it comes
    // back.
    const test::RawAnswer a = test::ParseAnswer(test::RawExchange(
        s_.App().Port(), "GET " + path + " HTTP/1.1\r\nHost: " + s_.Host() +
                             "\r\nConnection: close\r\nRange: " + range + "\r\n\r\n"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Range"), "");
    EXPECT_EQ(a.Header("Accept-Ranges"), "none");
    EXPECT_EQ(a.Header("Content-Disposition"), "attachment; filename=list.txt");
    EXPECT_EQ(a.body, text);
  }
}

TEST_F(FileApi, BrokenMultipartChangesNothing) {
  auto c = s_.Client();
  // The second part never reaches a closing boundary, so the multipart body is incomplete.
  const std::string body =
      "--XYZ\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n"
      "{\"table\":\"cars\",\"id\":\"10\",\"values\":{\"vin\":\"BROKEN\"}}\r\n"
      "--XYZ\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"a.txt\"\r\n\r\nabc";
  auto r =
      c.Post("/api/dbupdate", {{"Host", s_.Host()}}, body, "multipart/form-data; boundary=XYZ");
  ASSERT_TRUE(r);
  // Either the parser refuses the request or the handler answers an error; never a save.
  if (r->status == 200) {
    EXPECT_FALSE(json::parse(r->body).value("error", "").empty()) << r->body;
  }
  // Neither the vin from the json part nor the file may be stored.
  EXPECT_EQ(Scalar(s_, "SELECT ifnull(vin,'') FROM cars WHERE id=10"), "");
  EXPECT_EQ(Scalar(s_, "SELECT count(*) FROM storage"), "0");
}

// The 16 MiB rule holds only for the multi-workspace service.
TEST(UploadFiles, ServiceRefusesFilesAboveSixteenMiB) {
  struct Case {
    int mode;
    size_t size;
    bool accepted;
  } cases[] = {{0, 16777216, true}, {0, 16777217, false}, {1, 16777217, true}, {2, 16777217, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " size " << c.size);
    // Only the build is set in the context, so the outcome can depend only on the mode and the
    // form.
    base::BuildInfo build = base::ProductBuild(c.mode);
    http::Context ctx;
    ctx.build = &build;
    http::Form form;
    form.files.emplace_back("photo", "big.bin", "application/octet-stream",
                            std::string(c.size, 'x'));
    auto uploads = api::UploadFiles(ctx, form);
    EXPECT_EQ(uploads.ok(), c.accepted);
    if (uploads.ok()) {
      ASSERT_EQ(uploads->size(), 1u);
      // The result maps each field name to its list of files, and the recorded size must equal the
      // bytes sent.
      EXPECT_EQ(uploads->at("photo").at(0).size, static_cast<int64_t>(c.size));
    } else {
      EXPECT_EQ(test::Texts().Render(uploads.error()),
                "Файл big.bin больше 16МБ, что превышает ограничение онлайн сервиса.");
    }
  }
}

// ---- branch binding ----

TEST(BranchBinding, BranchUserWritesOnlyRowsOfHisBranch) {
  test::DeskServer s;
  // User 1 is bound to branch 3, while car 20 belongs to branch 5.
  s.Exec("INSERT INTO branches (id, name) VALUES (3, 'Север'), (5, 'Юг')");
  s.Exec("INSERT INTO models (id, name) VALUES (1, 'ПАЗ')");
  s.Exec("INSERT INTO cars (id, regsign, model, branch) VALUES (20, 'В020ВВ', 1, 5)");
  s.Exec("UPDATE users SET branch=3 WHERE id=1");
  ASSERT_TRUE(s.App().Pool().ClearUser(0, 0).ok());

  // Id 0 creates a row. Although branch 5 is sent, the new row must get the user's branch 3.
  json out =
      s.Post("/api/dbupdate", {{"table", "cars"},
                               {"id", "0"},
                               {"values", {{"regsign", "Н1"}, {"model", 1}, {"branch", 5}}}});
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(Scalar(s, "SELECT branch FROM cars WHERE id=" + out["id"].get<std::string>()), "3");
  const std::string mine = out["id"].get<std::string>();
  // A row of another branch is neither changed nor moved into his.
  out = s.Post("/api/dbupdate", {{"table", "cars"}, {"id", "20"}, {"values", {{"vin", "V"}}}});
  // Row 20 lies outside branch 3, so the save must report it as not found. A second try to set its
  // branch must also leave vin empty and branch at 5.
  EXPECT_EQ(out.value("error", ""), test::Texts().Format("notfoundrow", "20")) << out.dump();
  out = s.Post("/api/dbupdate", {{"table", "cars"}, {"id", "20"}, {"values", {{"branch", 5}}}});
  EXPECT_EQ(Scalar(s, "SELECT vin || '/' || branch FROM cars WHERE id=20"), "/5");
  // An update of his row without "branch" keeps it; one with any branch gets his.
  out = s.Post("/api/dbupdate", {{"table", "cars"}, {"id", mine}, {"values", {{"vin", "V"}}}});
  ASSERT_FALSE(out.contains("error")) << out.dump();
  out = s.Post("/api/dbupdate", {{"table", "cars"}, {"id", mine}, {"values", {{"branch", 5}}}});
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(Scalar(s, "SELECT vin || '/' || branch FROM cars WHERE id=" + mine), "V/3");
  // A table without a branch field is written as sent.
  out = s.Post("/api/dbupdate", {{"table", "models"}, {"id", ""}, {"values", {{"name", "УАЗ"}}}});
  ASSERT_FALSE(out.contains("error")) << out.dump();
  out = s.Post("/api/dbupdate", {{"table", "nosuch"}, {"id", ""}, {"values", json::object()}});
  EXPECT_FALSE(out.value("error", "").empty());
}

// ---- the pick list ----

class SelectApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Models are passed to Memory after their rows are inserted. PagesHoldFifteenRows does the
    // same after adding more.
    s_.Exec("INSERT INTO models (id, name) VALUES (1, 'ГАЗель'), (2, 'Камаз')");
    s_.Memory("models");
    s_.Exec(
        "INSERT INTO cars (id, regsign, model, branch) VALUES "
        "(41, '123АВ', 1, 2), (42, 'К512М', 2, 2), (43, '912ТТ', 1, 3), (39, '120ОО', 2, 3)");
    s_.Exec("INSERT INTO branches (id, name) VALUES (2, 'Север'), (3, 'Юг')");
    // Two of the three workers share the search prefix used later, and their branches differ, for
    // the branch test.
    s_.Exec(
        "INSERT INTO workers (id, fio, branch) VALUES (1, 'Иванов', 2), (2, 'Ивлев', 3), "
        "(3, 'Петров', 2)");
  }
  json Select(json req) { return s_.Post("/api/dbselect", req); }
  static std::vector<std::string> Names(const json& out) {
    std::vector<std::string> names;
    for (const json& item : out["items"]) names.push_back(item["name"]);
    return names;
  }
  test::DeskServer s_;
};

TEST_F(SelectApi, LinkedFieldsNameTheRowsAndTheSearchKindsDiffer) {
  json all = Select({{"table", "cars"}});
  ASSERT_FALSE(all.contains("error")) << all.dump();
  // Each item's name joins the car's regsign with its linked model's name, and the items come back
  // ordered by that text.
  EXPECT_EQ(Names(all), (std::vector<std::string>{"120ОО / Камаз", "123АВ / ГАЗель",
                                                  "912ТТ / ГАЗель", "К512М / Камаз"}));
  EXPECT_EQ(all["items"][0]["id"], "39");
  EXPECT_EQ(all["page"], 1);
  EXPECT_EQ(all["pages"], 1);
  EXPECT_EQ(all["filtered"], false);

  // All four regsigns contain "12", but only two begin with it, so typesearch 2 narrows the list
  // to those two.
  json contains = Select({{"table", "cars"}, {"search", "12"}, {"typesearch", 1}});
  EXPECT_EQ(Names(contains), (std::vector<std::string>{"120ОО / Камаз", "123АВ / ГАЗель",
                                                       "912ТТ / ГАЗель", "К512М / Камаз"}));
  json begins = Select({{"table", "cars"}, {"search", "12"}, {"typesearch", 2}});
  EXPECT_EQ(Names(begins), (std::vector<std::string>{"120ОО / Камаз", "123АВ / ГАЗель"}));
  EXPECT_EQ(begins["filtered"], true);
  // regsign is not a filter field: the search is not reported back nor remembered.
  EXPECT_EQ(begins["search"], "");
  EXPECT_EQ(Select({{"table", "cars"}})["items"].size(), 4u);

  // fromid 41 keeps the rows with greater ids, 42 and 43, listed by name.
  json above = Select({{"table", "cars"}, {"fromid", "41"}});
  EXPECT_EQ(Names(above), (std::vector<std::string>{"912ТТ / ГАЗель", "К512М / Камаз"}));
  // When nothing matches, the answer must give page 0 of 0 rather than page 1.
  json none = Select({{"table", "cars"}, {"search", "ЯЯЯ"}});
  EXPECT_EQ(none["items"], json::array());
  EXPECT_EQ(none["page"], 0);
  EXPECT_EQ(none["pages"], 0);
}

TEST_F(SelectApi, SearchOnAFilterFieldIsStoredUntilCleared) {
  // The prefix matches two of the three workers. Because fio is a filter field, the search is
  // echoed back and stored under tables/workers/search.
  json first = Select({{"table", "workers"}, {"search", "Ив"}});
  EXPECT_EQ(Names(first), (std::vector<std::string>{"Иванов", "Ивлев"}));
  EXPECT_EQ(first["search"], "Ив");
  EXPECT_EQ(s_.State("tables/workers/search"), "Ив");
  // A request without search must reuse the stored one.
  json again = Select({{"table", "workers"}});
  EXPECT_EQ(Names(again), (std::vector<std::string>{"Иванов", "Ивлев"}));
  EXPECT_EQ(again["search"], "Ив");
  // The literal "clearfilter" must drop the filter and empty the stored value, so later requests
  // list all three workers.
  json cleared = Select({{"table", "workers"}, {"search", "clearfilter"}});
  EXPECT_EQ(cleared["items"].size(), 3u);
  EXPECT_EQ(cleared["filtered"], false);
  EXPECT_EQ(Select({{"table", "workers"}})["items"].size(), 3u);
  EXPECT_EQ(s_.State("tables/workers/search"), "");
}

TEST_F(SelectApi, BranchUserPicksOnlyHisBranch) {
  s_.Exec("UPDATE users SET branch=2 WHERE id=1");
  ASSERT_TRUE(s_.App().Pool().ClearUser(0, 0).ok());
  // With user 1 in branch 2, branches and workers list only branch 2's rows, while models, which
  // have no branch, list both.
  EXPECT_EQ(Names(Select({{"table", "branches"}})), (std::vector<std::string>{"Север"}));
  EXPECT_EQ(Names(Select({{"table", "workers"}})), (std::vector<std::string>{"Иванов", "Петров"}));
  EXPECT_EQ(Names(Select({{"table", "models"}})).size(), 2u);
}

TEST_F(SelectApi, PagesHoldFifteenRows) {
  std::string values;
  // Forty models, with ids 100 to 139, join the two from SetUp, making 42 rows. At fifteen a page
  // that gives three pages, and 42 - 30 = 12 rows on the third.
  for (int i = 100; i < 140; ++i) {
    values += (values.empty() ? "" : ",") + fmt::format("({}, 'М{}')", i, i);
  }
  s_.Exec("INSERT INTO models (id, name) VALUES " + values);
  s_.Memory("models");
  json third = Select({{"table", "models"}, {"page", 3}});
  EXPECT_EQ(third["pages"], 3);
  EXPECT_EQ(third["page"], 3);
  EXPECT_EQ(third["items"].size(), 12u);
}

// ---- per-user state through a restart ----

// What the endpoints store keeps its kind after the application is restarted.
TEST(StateRestart, StoredChoicesComeBackWithTheirKinds) {
  test::DeskServer s;
  s.Exec("INSERT INTO models (id, name) VALUES (1, 'ГАЗель')");
  s.Exec("INSERT INTO cars (id, regsign, vin, model) VALUES (1, 'А1', 'X', 1), (2, 'Б2', 'Y', 1)");
  json filter = json::array({{{"column", "vin"}, {"compare", 6}, {"value", "X"}}});
  // The listing request stores its sort, page size and filter as the user's state for cars.
  json page = s.Post("/api/dbtable",
                     {{"table", "cars"}, {"sort", "regsign"}, {"perpage", 50}, {"filter", filter}});
  ASSERT_FALSE(page.contains("error")) << page.dump();
  s.Post("/api/setstate", {{"key", "tables/cars/grid"}, {"value", 2}, {"type", "int64"}});
  s.Post("/api/setstate", {{"key", "ui/dark"}, {"value", true}});
  s.Post("/api/setstate", {{"key", "ui/zoom"}, {"value", 1.25}});
  s.Post("/api/dbselect", {{"table", "workers"}, {"search", "Ив"}});

  // After the restart the state is read directly from the user's States rather than through an
  // endpoint.
  s.Restart();
  auto user = s.User();
  ASSERT_TRUE(user);
  const services::states::States& st = *user->states;
  EXPECT_EQ(st.GetStr("tables/cars/sort"), "regsign");
  EXPECT_EQ(st.GetInt("tables/cars/perpage"), 50);
  ASSERT_EQ(st.GetFilters("tables/cars/filter").size(), 1u);
  EXPECT_EQ(st.GetFilters("tables/cars/filter")[0].value, "X");
  EXPECT_EQ(st.GetInt64("tables/cars/grid", -1), 2);
  EXPECT_EQ(st.GetInt("tables/cars/grid", -1), -1);  // a 64-bit value is not an int
  EXPECT_TRUE(st.GetBool("ui/dark"));
  EXPECT_EQ(st.GetFloat("ui/zoom"), 1.25);
  EXPECT_EQ(st.GetStr("tables/workers/search"), "Ив");
  // The listing answers with what was stored.
  json again = s.Post("/api/dbtable", {{"table", "cars"}});
  // The stored vin filter still applies, so only the car with vin X is counted.
  EXPECT_EQ(again["count"], 1);
}

// ---- malformed requests ----

TEST(BadRequests, EveryEndpointAnswersAnEnvelopeAndChangesNothing) {
  test::DeskServer s;
  s.Exec("INSERT INTO models (id, name) VALUES (1, 'ГАЗель')");
  const std::vector<std::string> endpoints = {"/api/dbselect", "/api/adminupdate",
                                              "/api/admindelete", "/api/dbupdate", "/api/dbdelete"};
  for (const std::string& path : endpoints) {
    SCOPED_TRACE(path);
    auto c = s.Client();
    // A truncated JSON body must still get status 200 with an error envelope, as must an unknown
    // table sent in well-formed JSON.
    auto r = c.Post(path, {{"Host", s.Host()}}, "{\"table\": \"models\", ", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(json::parse(r->body, nullptr, false).value("error", "").empty()) << r->body;
    json unknown = s.Post(path, {{"table", "nosuch"}, {"id", "1"}, {"values", {{"name", "x"}}}});
    EXPECT_FALSE(unknown.value("error", "").empty()) << unknown.dump();
  }
  // Ids that are not numbers and columns that are not fields.
  struct Case {
    const char* path;
    json request;
  } cases[] = {
      {"/api/dbupdate", {{"table", "models"}, {"id", "1 OR 1=1"}, {"values", {{"name", "x"}}}}},
      {"/api/dbupdate", {{"table", "models"}, {"id", "77"}, {"values", {{"name", "x"}}}}},
      {"/api/dbdelete", {{"table", "models"}, {"id", "abc"}}},
      {"/api/dbdelete", {{"table", "models"}, {"list", {"1", "x"}}}},
      {"/api/dbget", {{"table", "models"}, {"id", "1"}, {"column", "nosuch"}}},
      {"/api/dbrow", {{"table", "models"}, {"id", "abc"}}},
      {"/api/dbselect", {{"table", "models"}, {"fromid", "x'y"}}},
  };
  for (const Case& c : cases) {
    json out = s.Post(c.path, c.request);
    EXPECT_FALSE(out.value("error", "").empty())
        << c.path << " " << c.request.dump() << " -> " << out.dump();
  }
  // Members that are not fields are left out of a save, which then has nothing to write.
  json ignored =
      s.Post("/api/dbupdate", {{"table", "models"}, {"id", "1"}, {"values", {{"nosuch", "x"}}}});
  // A save whose only member names no field must end with this exact message rather than succeed.
  EXPECT_EQ(ignored.value("error", ""), "no values for insert/update") << ignored.dump();
  json wrongType = s.Post("/api/dbselect", {{"table", "models"}, {"page", "two"}});
  EXPECT_EQ(wrongType["error"],
            "Неверные параметры. [поле page: ожидается целое число, передано строка]");
  EXPECT_EQ(s.Post("/api/dbselect", {{"table", "nosuch"}})["error"], "Ошибка в запросе [nosuch]");
  // After every refused request, models must still hold only its one original name.
  EXPECT_EQ(Scalar(s, "SELECT group_concat(name) FROM models"), "ГАЗель");
}

TEST(BadRequests, DeeplyNestedBodiesAreRefusedAndTheServerLives) {
  test::DeskServer s;
  s.Exec("INSERT INTO models (id, name) VALUES (1, 'ГАЗель')");
  // 100 000 levels in 200 KB: the whole body is far below the size limit.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const char* path : {"/api/dbupdate", "/api/signin", "/api/task"}) {
    SCOPED_TRACE(path);
    auto c = s.Client();
    auto r = c.Post(path, {{"Host", s.Host()}},
                    R"({"table": "models", "id": "1", "values": {"name": )" + deep + "}}",
                    "application/json");
    ASSERT_TRUE(r);
    // Each endpoint must refuse with the nesting message, which caps depth at 256 levels, and must
    // keep answering the next request.
    EXPECT_NE(r->body.find("nesting deeper than 256 levels"), std::string::npos) << r->body;
  }
  // A multipart request carries its JSON in a field: bounded the same way.
  auto c = s.Client();
  // The deep text goes in the json field of a multipart form, with no file and no type.
  auto r = c.Post("/api/dbupdate", {{"Host", s.Host()}},
                  httplib::MultipartFormDataItems{{"json", deep, "", ""}});
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("nesting deeper than 256 levels"), std::string::npos) << r->body;
  // The row must be unchanged and still readable through dbrow, which shows the server kept
  // serving.
  EXPECT_EQ(Scalar(s, "SELECT name FROM models WHERE id=1"), "ГАЗель");
  EXPECT_EQ(s.Post("/api/dbrow", {{"table", "models"}, {"id", "1"}})["values"]["name"], "ГАЗель");
}

// Sends the head of a request (no body) on a raw connection and returns the status line.
std::string StatusOfHead(int port, const std::string& head) {
  // Connects to the loopback address on the given port, writes only the head and reads up to 255
  // bytes of the answer. A server that rejects the declared length can answer without waiting for
  // a body.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)!::write(fd, head.data(), head.size());
  char buf[256] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  // A failed or empty read gives "", so the status line comes back empty.
  std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return text.substr(0, text.find("\r\n"));
}

TEST(BodyLimits, SettingsBoundPlainAndMultipartBodies) {
  // The limits are in MiB: plain bodies may be at most 1 MiB and multipart bodies at most 2 MiB.
  test::DeskServer s("maxbody: 1\nmaxupload: 2\n");
  s.Exec("INSERT INTO models (id, name) VALUES (1, 'ГАЗель')");
  s.Exec("INSERT INTO cars (id, regsign, model) VALUES (10, 'А001АА', 1)");
  const int port = s.App().Port();
  auto head = [&](const std::string& type, size_t length) {
    return fmt::format(
        "POST /api/dbupdate HTTP/1.1\r\nHost: {}\r\nContent-Type: {}\r\n"
        "Content-Length: {}\r\n\r\n",
        s.Host(), type, length);
  };
  // Declared lengths above the limits are refused before any of the body is read.
  struct Case {
    const char* type;
    size_t length;
    const char* status;
  } cases[] = {
      {"application/json", (1u << 20) + 1, "HTTP/1.1 413 Payload Too Large"},
      {"multipart/form-data; boundary=X", (2u << 20) + 1, "HTTP/1.1 413 Payload Too Large"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusOfHead(port, head(c.type, c.length)), c.status) << c.type;
  }
  // Within the limits: a JSON body just below 1 MiB and a multipart request of 1.5 MiB pass.
  const std::string name(1000000, 'a');
  json saved =
      s.Post("/api/dbupdate", {{"table", "cars"}, {"id", "10"}, {"values", {{"vin", name}}}});
  EXPECT_FALSE(saved.contains("error")) << saved.dump().substr(0, 200);
  json ok =
      s.PostMultipart("/api/dbupdate", {{"table", "cars"}, {"id", "10"}},
                      {{"photo", std::string(3u << 19, 'b'), "a.bin", "application/octet-stream"}});
  EXPECT_FALSE(ok.contains("error")) << ok.dump().substr(0, 200);
  EXPECT_EQ(Scalar(s, "SELECT count(*) FROM storage"), "1");
  // A real client sending too much gets the refusal or a closed connection, and nothing is
  // stored.
  auto c = s.Client();
  // A 2 MiB name is over the plain limit. The client may get no answer at all if the connection
  // closes, which is why r is tested before its status.
  json big = {{"table", "models"}, {"id", "1"}, {"values", {{"name", std::string(2u << 20, 'c')}}}};
  auto r = c.Post("/api/dbupdate", {{"Host", s.Host()}}, big.dump(), "application/json");
  if (r) {
    EXPECT_EQ(r->status, 413);
  }
  EXPECT_EQ(Scalar(s, "SELECT name FROM models WHERE id=1"), "ГАЗель");
}

}  // namespace
}  // namespace avto
