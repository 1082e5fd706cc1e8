// What a signed-in user of the multi-workspace service can reach: the rights of his group on
// every reading endpoint, the branch he is bound to on every read, write, delete and file
// endpoint, the hidden fields that never leave the server, and members of the wrong type.
#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/lang.h"
#include "service_server.h"

namespace avto {
namespace {

using nlohmann::json;

// Workspace 1 of a service: its owner (user 1, all rights) and a clerk (user 2) with the rights
// of the case, bound to branch 3.
class Scoped : public ::testing::Test {
 protected:
  void Start(const std::string& clerkRights, int64_t clerkBranch = 3) {
    owner_ = s_.SignUp("owner", "secret1");
    s_.Exec(1, "INSERT INTO branches (id, name) VALUES (3, 'Север'), (5, 'Юг')");
    s_.Exec(1, "INSERT INTO models (id, name) VALUES (1, 'ПАЗ')");
    s_.Exec(1,
            "INSERT INTO cars (id, regsign, model, branch, vin) VALUES "
            "(20, 'Ю020', 1, 5, 'south'), (21, 'С021', 1, 3, 'north'), (22, 'Н022', 1, 0, '')");
    s_.Exec(1, "INSERT INTO workers (id, fio, branch) VALUES (1, 'Иванов', 3)");
    s_.AddUser(1, 2, "clerk", "secret2", clerkRights, clerkBranch);
    clerk_ = s_.SignIn(1, "clerk", "secret2");
  }
  json Owner(const std::string& path, const json& body) { return s_.Post(path, body, owner_); }
  json Clerk(const std::string& path, const json& body) { return s_.Post(path, body, clerk_); }
  std::string Scalar(const std::string& sql) { return s_.Scalar(1, sql); }

  test::ServiceServer s_;
  std::string owner_, clerk_;
};

std::string ErrorOf(const json& answer) {
  return answer.value("error", "");
}

using test::SheetXml;

// Rights "0101": administration none, fleet read, personnel none, organisation read.
TEST_F(Scoped, EveryReadNeedsTheReadRight) {
  Start("0101", 0);
  const std::string refused = test::Texts().Text("eaccess");
  struct Case {
    const char* path;
    json body;
  } cases[] = {
      {"/api/dbselect", {{"table", "workers"}}},
      {"/api/dbtable", {{"table", "workers"}}},
      {"/api/dbrow", {{"table", "workers"}, {"id", "1"}}},
      {"/api/dbget", {{"table", "workers"}, {"id", "1"}, {"column", "fio"}}},
      {"/api/dbstate", {{"table", "workers"}, {"sort", "fio"}}},
      {"/api/grids", {{"table", "workers"}}},
      {"/api/dbselect", {{"table", "users"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(Clerk(c.path, c.body)), refused) << c.path << " " << c.body.dump();
  }
  // What the group may read answers.
  json cars = Clerk("/api/dbselect", {{"table", "cars"}});
  EXPECT_EQ(ErrorOf(cars), "") << cars.dump();
  EXPECT_EQ(cars["items"].size(), 3u);
  // And it may not write there.
  json save = Clerk("/api/dbupdate", {{"table", "cars"}, {"id", "21"}, {"values", {{"vin", "x"}}}});
  EXPECT_EQ(ErrorOf(save), refused);
  EXPECT_EQ(Scalar("SELECT vin FROM cars WHERE id=21"), "north");
}

TEST_F(Scoped, FilterDescriptionsReadOnlyWhatTheUserMayRead) {
  Start("0101", 0);
  // A filter whose value names a row of another table is described from that row, which
  // lands in the user's state: never from a table he may not read, never a hidden field.
  const json filter = {
      {"column", "charge"}, {"compare", 1}, {"value", "users:login/passhash"}, {"raw", "1"}};
  json out = Clerk("/api/dbstate", {{"table", "cars"}, {"filter", {filter}}});
  EXPECT_EQ(ErrorOf(out), "") << out.dump();
  json state = Clerk("/api/getstate", {{"key", "tables/cars/filter"}});
  const std::string stored = state.dump();
  EXPECT_EQ(stored.find("owner"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("$2"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("2432"), std::string::npos) << stored;  // the hash in hexadecimal

  // The owner may read users: he gets the login, and still not the hash.
  out = Owner("/api/dbstate", {{"table", "cars"}, {"filter", {filter}}});
  EXPECT_EQ(ErrorOf(out), "") << out.dump();
  state = Owner("/api/getstate", {{"key", "tables/cars/filter"}});
  ASSERT_TRUE(state["value"].is_array()) << state.dump();
  EXPECT_EQ(state["value"][0]["value"], "owner / ") << state.dump();
}

TEST_F(Scoped, BranchUserReachesOnlyRowsOfHisBranch) {
  Start("0301");
  // Car 20 (branch 5) has an attached file, stored by the owner.
  json stored = s_.PostMultipart("/api/dbupdate",
                                 {{"table", "cars"}, {"id", "20"}, {"values", json::object()}},
                                 {{"photo", "%PDF south", "south.pdf", "application/pdf"}}, owner_);
  ASSERT_EQ(ErrorOf(stored), "") << stored.dump();
  const std::string fileId = Scalar("SELECT id FROM storage WHERE iditem=20");

  // Reads of the other branch's row are refused as if it were missing.
  struct Case {
    const char* path;
    json body;
  } reads[] = {
      {"/api/dbrow", {{"table", "cars"}, {"id", "20"}}},
      {"/api/dbget", {{"table", "cars"}, {"id", "20"}, {"column", "vin"}}},
      {"/api/dbform", {{"name", "cars"}, {"id", "20"}}},
      {"/api/dbrow", {{"table", "cars"}, {"id", "22"}}},  // no branch at all
  };
  for (const Case& c : reads) {
    json out = Clerk(c.path, c.body);
    EXPECT_NE(ErrorOf(out), "") << c.path << " " << c.body.dump() << " -> " << out.dump();
    EXPECT_EQ(out.dump().find("south"), std::string::npos) << out.dump();
  }
  for (const char* route : {"/api/download/", "/api/openfile/", "/api/preview/"}) {
    auto r = s_.Get(route + fileId, clerk_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.find("PDF south"), std::string::npos) << route;
  }
  // His own row reads.
  EXPECT_EQ(Clerk("/api/dbrow", {{"table", "cars"}, {"id", "21"}})["values"]["vin"], "north");
  json listed = Clerk("/api/dbtable", {{"table", "cars"}});
  EXPECT_EQ(listed["count"], 1) << listed.dump();

  // Writes and deletes of the other branch's row change nothing.
  struct Write {
    const char* path;
    json body;
  } writes[] = {
      {"/api/dbupdate", {{"table", "cars"}, {"id", "20"}, {"values", {{"vin", "mine"}}}}},
      {"/api/dbupdate",
       {{"table", "cars"}, {"id", "20"}, {"values", {{"vin", "mine"}, {"branch", 3}}}}},
      {"/api/dbdelete", {{"table", "cars"}, {"id", "20"}}},
      {"/api/dbdelete", {{"table", "cars"}, {"list", {"21", "20"}}}},
      {"/api/color", {{"table", "cars"}, {"id", "20"}, {"color", 2}}},
      // A file of the other row named in the file list of his own row's save.
      {"/api/dbupdate",
       {{"table", "cars"},
        {"id", "21"},
        {"values", {{"photo", {{{"id", std::stoi(fileId)}, {"name", ""}}}}}}}},
  };
  for (const Write& w : writes) {
    json out = Clerk(w.path, w.body);
    EXPECT_NE(ErrorOf(out), "") << w.path << " " << w.body.dump();
  }
  EXPECT_EQ(Scalar("SELECT vin || '/' || branch || '/' || ifnull(color, 0) FROM cars WHERE id=20"),
            "south/5/0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM cars WHERE id IN (20, 21)"), "2");
  EXPECT_EQ(Scalar("SELECT count(*) FROM storage WHERE id=" + fileId), "1");

  // His rows stay in his branch whatever "branch" he sends.
  for (const json& branch : {json(5), json(nullptr), json(""), json(0)}) {
    json out =
        Clerk("/api/dbupdate", {{"table", "cars"}, {"id", "21"}, {"values", {{"branch", branch}}}});
    EXPECT_EQ(ErrorOf(out), "") << branch.dump() << " " << out.dump();
    EXPECT_EQ(Scalar("SELECT branch FROM cars WHERE id=21"), "3") << branch.dump();
  }
  json created =
      Clerk("/api/dbupdate", {{"table", "cars"},
                              {"id", ""},
                              {"values", {{"regsign", "Н1"}, {"model", 1}, {"branch", nullptr}}}});
  ASSERT_EQ(ErrorOf(created), "") << created.dump();
  EXPECT_EQ(Scalar("SELECT branch FROM cars WHERE id=" + created["id"].get<std::string>()), "3");
  // And he deletes them.
  EXPECT_EQ(ErrorOf(Clerk("/api/dbdelete", {{"table", "cars"}, {"id", "21"}})), "");
  EXPECT_EQ(Scalar("SELECT count(*) FROM cars WHERE id=21"), "0");
}

// The spreadsheet of a listing, read a page at a time, follows the same rules as the listing:
// no sheet of a table the group may not read, and only the rows of the user's branch.
TEST_F(Scoped, SpreadsheetOfAListingFollowsRightsAndBranch) {
  Start("0101");
  auto refused = s_.Get("/api/dwnlist/workers", clerk_);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, test::Texts().Text("eaccess"));

  auto sheet = s_.Get("/api/dwnlist/cars", clerk_);
  ASSERT_TRUE(sheet);
  ASSERT_EQ(sheet->body.substr(0, 2), "PK") << sheet->body;
  const std::string xml = SheetXml(sheet->body);
  EXPECT_NE(xml.find("С021"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("Ю020"), std::string::npos) << xml;  // branch 5
  EXPECT_EQ(xml.find("Н022"), std::string::npos) << xml;  // no branch
  // The owner, bound to no branch, gets every car.
  const std::string all = SheetXml(s_.Get("/api/dwnlist/cars", owner_)->body);
  for (const char* sign : {"С021", "Ю020", "Н022"}) {
    EXPECT_NE(all.find(sign), std::string::npos) << sign;
  }
}

TEST_F(Scoped, HiddenFieldsNeverLeaveNorComeIn) {
  Start("0101", 0);
  const std::string hash = Scalar("SELECT passhash FROM users WHERE id=1");
  // A column set naming the hash: the set is kept without it, the listing never shows it.
  json saved =
      Owner("/api/savegrid",
            {{"table", "users"},
             {"active", 1},
             {"list", {{{"id", 1}, {"title", "all"}, {"columns", {"login", "passhash"}}}}}});
  EXPECT_EQ(ErrorOf(saved), "") << saved.dump();
  json listed = Owner("/api/dbtable", {{"table", "users"}});
  EXPECT_EQ(listed.dump().find(hash), std::string::npos);
  EXPECT_EQ(listed.dump().find("passhash"), std::string::npos) << listed.dump();
  // Filtering or ordering by the hash would tell it character by character: ignored.
  json filtered =
      Owner("/api/dbtable",
            {{"table", "users"},
             {"sort", "passhash"},
             {"filter", {{{"column", "passhash"}, {"compare", 5}, {"value", "nothing-like-it"}}}}});
  EXPECT_EQ(filtered["count"], 2) << filtered.dump();
  EXPECT_EQ(filtered["sort"], "id") << filtered.dump();
  // Nor is it written through the generic save.
  json written =
      Owner("/api/dbupdate",
            {{"table", "users"}, {"id", "2"}, {"values", {{"name", "Клерк"}, {"passhash", "x"}}}});
  EXPECT_EQ(ErrorOf(written), "") << written.dump();
  EXPECT_EQ(Scalar("SELECT name FROM users WHERE id=2"), "Клерк");
  EXPECT_NE(Scalar("SELECT passhash FROM users WHERE id=2"), "x");
  EXPECT_NE(ErrorOf(Owner("/api/dbget", {{"table", "users"}, {"id", "1"}, {"column", "passhash"}})),
            "");
}

TEST_F(Scoped, MembersOfTheWrongTypeAreRefused) {
  Start("0301", 0);
  struct Case {
    const char* path;
    json body;
    const char* error;
  } cases[] = {
      {"/api/dbupdate",
       {{"table", "cars"}, {"id", 21}, {"values", {{"vin", "x"}}}},
       "Неверные параметры. [поле id: ожидается строка, передано число]"},
      {"/api/dbdelete",
       {{"table", "cars"}, {"id", 21}},
       "Неверные параметры. [поле id: ожидается строка, передано число]"},
      {"/api/dbdelete",
       {{"table", "cars"}, {"list", {21}}},
       "Неверные параметры. [поле list: ожидается строка, передано число]"},
      {"/api/dbupdate",
       {{"table", 7}, {"id", "21"}},
       "Неверные параметры. [поле table: ожидается строка, передано число]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(Clerk(c.path, c.body)), c.error) << c.path << " " << c.body.dump();
  }
  EXPECT_EQ(Scalar("SELECT vin FROM cars WHERE id=21"), "north");
}

}  // namespace
}  // namespace avto
