// The administration of groups and users, and the page "system": in the multi-workspace
// service with an owner and clerks of given rights and branch (real sign-in and cookies), and
// in the desktop mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/lang.h"
#include "desk_server.h"
#include "pool/password.h"
#include "service_server.h"

namespace avto {
namespace {

using nlohmann::json;

std::string ErrorOf(const json& answer) {
  return answer.value("error", "");
}

const std::string kFull = "Полный доступ";
const std::string kRead = "Только чтение";
const std::string kNone = "Нет доступа";

class Admin : public ::testing::Test {
 protected:
  // The owner of workspace 1 and a clerk (user 2, in his own group 2) with the given rights
  // and branch; branches 3 and 5 exist.
  void Start(const std::string& clerkRights, int64_t clerkBranch = 0) {
    owner_ = s_.SignUp("owner", "secret1");
    s_.Exec(1, "INSERT INTO branches (id, name) VALUES (3, 'Север'), (5, 'Юг')");
    s_.AddUser(1, 2, "clerk", "secret2", clerkRights, clerkBranch);
    clerk_ = s_.SignIn(1, "clerk", "secret2");
  }
  json Owner(const std::string& path, const json& body) { return s_.Post(path, body, owner_); }
  json Clerk(const std::string& path, const json& body) { return s_.Post(path, body, clerk_); }
  std::string Scalar(const std::string& sql) { return s_.Scalar(1, sql); }
  json TrySignIn(const std::string& login, const std::string& password) {
    return s_.Post("/api/signin", {{"login", login}, {"password", password}, {"ws", 1}}, "");
  }
  // The values of the rights columns of a group in the listing.
  std::vector<std::string> ListedRights(const json& table, const std::string& id) {
    for (const auto& row : table["values"]) {
      if (row[0] == id) {
        std::vector<std::string> out;
        for (size_t i = row.size() - 4; i < row.size(); ++i) out.push_back(row[i]);
        return out;
      }
    }
    ADD_FAILURE() << "no row " << id << " in " << table.dump();
    return {};
  }

  test::ServiceServer s_;
  std::string owner_, clerk_;
};

// ---- groups ----

TEST_F(Admin, GroupFormShowsTheRightsAsOneChoicePerGroup) {
  Start("31");
  json form = Owner("/admin/groupsform", {{"name", "roles"}, {"id", "2"}});
  ASSERT_EQ(ErrorOf(form), "") << form.dump();
  EXPECT_EQ(form["table"], "roles");
  EXPECT_FALSE(form.contains("readonly"));
  // The card's own controls, then one drop-down per access-right group.
  const json& ctrls = form["ctrls"];
  ASSERT_EQ(ctrls.size(), 6u) << ctrls.dump();
  EXPECT_EQ(ctrls[0]["field"], "name");
  EXPECT_EQ(ctrls[1]["type"], "head");
  EXPECT_EQ(ctrls[1]["title"], "Права доступа");
  const char* titles[] = {"Администрирование", "АТС", "Персонал", "Организация"};
  for (int i = 0; i < 4; ++i) {
    const json& c = ctrls[2 + i];
    EXPECT_EQ(c["type"], "combo");
    EXPECT_EQ(c["title"], titles[i]);
    EXPECT_EQ(c["field"], "f" + std::to_string(i));
    EXPECT_EQ(c["width"], 25);
    EXPECT_EQ(c["inline"], true);
    EXPECT_EQ(c["virtual"], true);
    EXPECT_EQ(c["list"], json::parse(R"([{"id":0,"title":"Нет доступа"},)"
                                     R"({"id":1,"title":"Только чтение"},)"
                                     R"({"id":3,"title":"Полный доступ"}])"));
  }
  // The text "31" is padded with "0".
  const json& v = form["values"];
  EXPECT_EQ(v["f0"], "3");
  EXPECT_EQ(v["f1"], "1");
  EXPECT_EQ(v["f2"], "0");
  EXPECT_EQ(v["f3"], "0");

  // The administrators hold every right and cannot be edited.
  form = Owner("/admin/groupsform", {{"name", "roles"}, {"id", "1"}});
  ASSERT_EQ(ErrorOf(form), "") << form.dump();
  EXPECT_EQ(form["readonly"], true);
  for (const char* f : {"f0", "f1", "f2", "f3"}) EXPECT_EQ(form["values"][f], "3") << f;

  // A new group has no choices set.
  form = Owner("/admin/groupsform", {{"name", "roles"}});
  ASSERT_EQ(ErrorOf(form), "") << form.dump();
  EXPECT_FALSE(form["values"].contains("f0")) << form.dump();
}

TEST_F(Admin, GroupListShowsTheRightsByName) {
  Start("31");
  // A saved width for one of the rights columns.
  Owner("/api/setstate", {{"key", "tables/roles/width/f1"}, {"value", 22}});
  json table = Owner("/admin/groupstable", {{"table", "roles"}});
  ASSERT_EQ(ErrorOf(table), "") << table.dump();
  const json& cols = table["columns"];
  std::vector<std::string> names;
  for (const auto& c : cols) names.push_back(c["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "f0", "f1", "f2", "f3"}));
  EXPECT_EQ(cols[2]["title"], "Администрирование");
  EXPECT_EQ(cols[2]["type"], 0);
  EXPECT_EQ(cols[2]["width"], 15);
  EXPECT_EQ(cols[3]["width"], 22);
  EXPECT_EQ(cols[2]["grid"], true);

  EXPECT_EQ(ListedRights(table, "2"), (std::vector<std::string>{kFull, kRead, "", ""}));
  EXPECT_EQ(ListedRights(table, "1"), (std::vector<std::string>{kFull, kFull, kFull, kFull}));
  // The rights text itself is not listed.
  for (const auto& row : table["values"]) EXPECT_EQ(row.size(), 6u) << row.dump();
}

TEST_F(Admin, GroupSaveRebuildsTheRightsText) {
  Start("3");
  struct Case {
    json values;
    const char* stored;
  } cases[] = {
      // Only the groups sent change; the text is padded to one character per group.
      {{{"f2", "1"}}, "3010"},
      // A choice may come as a number; an empty or null one keeps its character.
      {{{"f0", 1}, {"f3", 3}, {"f1", ""}, {"f2", nullptr}}, "1013"},
      // A `rights` sent by the client is never taken as it is.
      {{{"rights", "3333"}, {"f1", "3"}}, "1313"},
      {{{"rights", "0000"}, {"name", "Склад"}}, "1313"},
  };
  for (const Case& c : cases) {
    json out =
        Owner("/admin/groupsupdate", {{"table", "roles"}, {"id", "2"}, {"values", c.values}});
    EXPECT_EQ(ErrorOf(out), "") << out.dump();
    EXPECT_EQ(out["id"], "2");
    EXPECT_EQ(Scalar("SELECT rights FROM roles WHERE id=2"), c.stored) << c.values.dump();
  }

  // Saving the name alone leaves the stored text as it is (here: shorter than the groups).
  s_.Exec(1, "UPDATE roles SET rights='31' WHERE id=2");
  json out =
      Owner("/admin/groupsupdate",
            {{"table", "roles"}, {"id", "2"}, {"values", {{"name", "Бухгалтерия"}, {"f0", "3"}}}});
  EXPECT_EQ(ErrorOf(out), "") << out.dump();
  EXPECT_EQ(Scalar("SELECT rights || '|' || name FROM roles WHERE id=2"), "31|Бухгалтерия");

  // A new group.
  out = Owner("/admin/groupsupdate",
              {{"table", "roles"}, {"id", ""}, {"values", {{"name", "Гараж"}, {"f1", "3"}}}});
  ASSERT_EQ(ErrorOf(out), "") << out.dump();
  EXPECT_EQ(Scalar("SELECT rights FROM roles WHERE name='Гараж'"), "0300");
  EXPECT_EQ(out["id"], Scalar("SELECT id FROM roles WHERE name='Гараж'"));

  // The administrators' group is never saved; the answer names it all the same.
  out = Owner("/admin/groupsupdate",
              {{"table", "roles"}, {"id", "1"}, {"values", {{"name", "Никто"}, {"f0", "0"}}}});
  EXPECT_EQ(ErrorOf(out), "") << out.dump();
  EXPECT_EQ(out["id"], "1");
  EXPECT_EQ(Scalar("SELECT name || '|' || rights FROM roles WHERE id=1"), "Администраторы|");
}

TEST_F(Admin, ChangedGroupRightsTakeEffectOnTheNextRequest) {
  // The clerk may read the fleet tables only.
  Start("0100");
  s_.Exec(1, "INSERT INTO workers (id, fio) VALUES (1, 'Иванов')");
  EXPECT_EQ(ErrorOf(Clerk("/api/dbtable", {{"table", "cars"}})), "");
  EXPECT_EQ(ErrorOf(Clerk("/api/dbtable", {{"table", "workers"}})), test::Texts().Text("eaccess"));

  json out = Owner("/admin/groupsupdate",
                   {{"table", "roles"}, {"id", "2"}, {"values", {{"f1", "0"}, {"f2", "3"}}}});
  ASSERT_EQ(ErrorOf(out), "") << out.dump();
  EXPECT_EQ(ErrorOf(Clerk("/api/dbtable", {{"table", "workers"}})), "");
  EXPECT_EQ(ErrorOf(Clerk("/api/dbtable", {{"table", "cars"}})), test::Texts().Text("eaccess"));
  json saved =
      Clerk("/api/dbupdate", {{"table", "workers"}, {"id", "1"}, {"values", {{"fio", "Петров"}}}});
  EXPECT_EQ(ErrorOf(saved), "") << saved.dump();

  // Moving the clerk to another group through the users' save takes effect at once too.
  out =
      Owner("/admin/usersupdate", {{"table", "users"}, {"id", "2"}, {"values", {{"id_role", 1}}}});
  ASSERT_EQ(ErrorOf(out), "") << out.dump();
  EXPECT_EQ(ErrorOf(Clerk("/api/dbtable", {{"table", "cars"}})), "");
}

TEST_F(Admin, GroupsRefuseBadInput) {
  Start("0000");
  const std::string before = Scalar("SELECT group_concat(id || name || rights) FROM roles");
  struct Case {
    const char* path;
    json body;
    std::string error;
  } cases[] = {
      {"/admin/groupsupdate",
       {{"table", "roles"}, {"id", "99"}, {"values", {{"f0", "3"}}}},
       test::Texts().Format("notfoundrow", "99")},
      {"/admin/groupsupdate",
       {{"table", "roles"}, {"id", 2}, {"values", {{"f0", "3"}}}},
       "Неверные параметры. [поле id: ожидается строка, передано число]"},
      {"/admin/groupsupdate",
       {{"table", "roles"}, {"id", "2"}, {"values", "f0=3"}},
       "Неверные параметры. [поле values: ожидается объект, передано строка]"},
      {"/admin/groupsupdate",
       {{"table", "roles"}, {"id", "2"}, {"values", {{"f0", true}}}},
       "Неверные параметры. [поле f0: ожидается строка, передано логическое значение]"},
      {"/admin/groupsupdate",
       {{"table", "roles"}, {"id", "2"}, {"values", {{"f1", {3}}}}},
       "Неверные параметры. [поле f1: ожидается строка, передано список]"},
      {"/admin/groupsupdate",
       {{"table", "users"}, {"id", "2"}, {"values", {{"f0", "3"}}}},
       test::Texts().Format("erequest", "users")},
      {"/admin/groupsform",
       {{"name", "users"}, {"id", "2"}},
       test::Texts().Format("erequest", "users")},
      {"/admin/groupsform",
       {{"name", "roles"}, {"id", "99"}},
       test::Texts().Format("notfoundrow", "99")},
      {"/admin/groupstable", {{"table", "cars"}}, test::Texts().Format("erequest", "cars")},
      {"/admin/groupstable",
       {{"table", "roles"}, {"page", "2"}},
       "Неверные параметры. [поле page: ожидается целое число, передано строка]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(Owner(c.path, c.body)), c.error) << c.path << " " << c.body.dump();
  }
  EXPECT_EQ(Scalar("SELECT group_concat(id || name || rights) FROM roles"), before);
}

// ---- rights of the administration endpoints ----

TEST_F(Admin, EndpointsFollowTheRightsOnTheAdministrationGroup) {
  // No right on the administration group (all the others full).
  Start("0333");
  const std::string refused = test::Texts().Text("eaccess");
  const std::string roles = Scalar("SELECT group_concat(id || name || rights) FROM roles");
  const std::string users =
      Scalar("SELECT group_concat(id || login || passhash || id_role) FROM users");
  struct Case {
    const char* path;
    json body;
  } cases[] = {
      {"/admin/groupsform", {{"name", "roles"}, {"id", "2"}}},
      {"/admin/groupstable", {{"table", "roles"}}},
      {"/admin/groupsupdate", {{"table", "roles"}, {"id", "2"}, {"values", {{"f0", "3"}}}}},
      {"/admin/groupsupdate", {{"table", "roles"}, {"id", "1"}, {"values", {{"f0", "3"}}}}},
      {"/admin/usersupdate", {{"table", "users"}, {"id", "2"}, {"values", {{"id_role", 1}}}}},
      {"/admin/usersupdate",
       {{"table", "users"}, {"id", "1"}, {"values", {{"password", "hacked1"}}}}},
      {"/admin/usersupdate",
       {{"table", "users"},
        {"id", ""},
        {"values", {{"login", "x"}, {"password", "secret9"}, {"id_role", 1}}}}},
      {"/admin/stats", json::object()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(Clerk(c.path, c.body)), refused) << c.path << " " << c.body.dump();
  }
  EXPECT_EQ(Scalar("SELECT group_concat(id || name || rights) FROM roles"), roles);
  EXPECT_EQ(Scalar("SELECT group_concat(id || login || passhash || id_role) FROM users"), users);

  // Read-only on the administration group: the lists and the statistics, no saving.
  Owner("/admin/groupsupdate", {{"table", "roles"}, {"id", "2"}, {"values", {{"f0", "1"}}}});
  EXPECT_EQ(ErrorOf(Clerk("/admin/groupstable", {{"table", "roles"}})), "");
  EXPECT_EQ(ErrorOf(Clerk("/admin/stats", json::object())), "");
  json form = Clerk("/admin/groupsform", {{"name", "roles"}, {"id", "2"}});
  EXPECT_EQ(ErrorOf(form), "") << form.dump();
  EXPECT_EQ(form["readonly"], true);
  // Raising his own group's rights is refused.
  EXPECT_EQ(ErrorOf(Clerk("/admin/groupsupdate",
                          {{"table", "roles"}, {"id", "2"}, {"values", {{"f0", "3"}}}})),
            refused);
  EXPECT_EQ(ErrorOf(Clerk("/admin/usersupdate",
                          {{"table", "users"}, {"id", "2"}, {"values", {{"id_role", 1}}}})),
            refused);
  EXPECT_EQ(Scalar("SELECT rights FROM roles WHERE id=2"), "1333");
  EXPECT_EQ(Scalar("SELECT id_role FROM users WHERE id=2"), "2");
}

// ---- users ----

TEST_F(Admin, UserSaveStoresThePasswordAsItsHash) {
  Start("0000");
  // A new user needs a password.
  json out =
      Owner("/admin/usersupdate",
            {{"table", "users"}, {"id", ""}, {"values", {{"login", "driver"}, {"id_role", 2}}}});
  EXPECT_EQ(ErrorOf(out), "Укажите начальный пароль для пользователя");
  out = Owner("/admin/usersupdate",
              {{"table", "users"},
               {"id", "0"},
               {"values", {{"login", "driver"}, {"password", "   "}, {"id_role", 2}}}});
  EXPECT_EQ(ErrorOf(out), "Укажите начальный пароль для пользователя");
  EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "2");

  out = Owner(
      "/admin/usersupdate",
      {{"table", "users"},
       {"id", ""},
       {"values",
        {{"login", "driver"}, {"password", "drive1"}, {"id_role", 2}, {"name", "Водитель"}}}});
  ASSERT_EQ(ErrorOf(out), "") << out.dump();
  const std::string id = out["id"];
  EXPECT_EQ(id, "3");
  const std::string hash = Scalar("SELECT passhash FROM users WHERE id=3");
  EXPECT_EQ(hash.size(), 120u);
  EXPECT_TRUE(pool::CheckPassword(hash, "drive1"));
  EXPECT_EQ(out.dump().find(hash.substr(0, 20)), std::string::npos);
  EXPECT_EQ(ErrorOf(TrySignIn("driver", "drive1")), "");

  // Another user's login is refused, in any letter case; his own login is kept.
  out = Owner("/admin/usersupdate",
              {{"table", "users"}, {"id", "3"}, {"values", {{"login", "clerk"}}}});
  EXPECT_EQ(ErrorOf(out), "Логин clerk уже существует");
  out = Owner("/admin/usersupdate",
              {{"table", "users"},
               {"id", ""},
               {"values", {{"login", "CLERK"}, {"password", "x12345"}, {"id_role", 2}}}});
  EXPECT_EQ(ErrorOf(out), "Логин CLERK уже существует");
  out = Owner(
      "/admin/usersupdate",
      {{"table", "users"}, {"id", "3"}, {"values", {{"login", "driver"}, {"name", "Шофёр"}}}});
  EXPECT_EQ(ErrorOf(out), "") << out.dump();
  EXPECT_EQ(Scalar("SELECT login || '|' || name FROM users WHERE id=3"), "driver|Шофёр");
  EXPECT_EQ(Scalar("SELECT passhash FROM users WHERE id=3"), hash);
  EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "3");
}

TEST_F(Admin, NewPasswordEndsTheUsersSessions) {
  Start("0000");
  ASSERT_EQ(ErrorOf(Clerk("/api/app", json::object())), "");
  json out = Owner("/admin/usersupdate",
                   {{"table", "users"}, {"id", "2"}, {"values", {{"password", "fresh12"}}}});
  ASSERT_EQ(ErrorOf(out), "") << out.dump();
  EXPECT_EQ(ErrorOf(Clerk("/api/app", json::object())), test::Texts().Text("eauth"));
  EXPECT_EQ(ErrorOf(TrySignIn("clerk", "fresh12")), "");
  EXPECT_EQ(ErrorOf(TrySignIn("clerk", "secret2")), test::Texts().Text("epasslogin"));
}

TEST_F(Admin, OwnerKeepsLoginPasswordGroupAndBranch) {
  Start("3000");
  const std::string before =
      Scalar("SELECT login || passhash || id_role || branch FROM users WHERE id=1");
  // Sent by an administrator who is not the owner, and by the owner himself.
  for (std::string* who : {&clerk_, &owner_}) {
    json out = s_.Post(
        "/admin/usersupdate",
        {{"table", "users"},
         {"id", "1"},
         {"values", {{"login", "boss"}, {"password", "taken1"}, {"id_role", 2}, {"branch", 5}}}},
        *who);
    EXPECT_EQ(ErrorOf(out), "") << out.dump();
    EXPECT_EQ(out["id"], "1");
    out = s_.Post(
        "/admin/usersupdate",
        {{"table", "users"}, {"id", "1"}, {"values", {{"password", "taken1"}, {"name", "Хозяин"}}}},
        *who);
    EXPECT_EQ(ErrorOf(out), "") << out.dump();
  }
  EXPECT_EQ(Scalar("SELECT login || passhash || id_role || branch FROM users WHERE id=1"), before);
  EXPECT_EQ(Scalar("SELECT name FROM users WHERE id=1"), "Хозяин");
  EXPECT_EQ(ErrorOf(Owner("/api/app", json::object())), "");
}

// The clerk administers users with full rights on the administration group but is not one of
// the administrators (group 1): on every path that writes users or groups he neither deletes
// nor demotes the owner, nor changes who is in group 1, nor the group itself.
TEST_F(Admin, OwnerAndAdministratorsHoldOnEveryPath) {
  Start("3000");
  // Another administrator, a driver of the clerk's group and a group for him.
  auto hash = pool::HashPassword("deputy1");
  ASSERT_TRUE(hash.ok());
  s_.Exec(1,
          "INSERT INTO users (id, login, passhash, name, id_role, branch) VALUES "
          "(3, 'deputy', ?, 'deputy', 1, 0), (4, 'driver', ?, 'driver', 2, 0)",
          {*hash, *hash});
  s_.Exec(1, "INSERT INTO roles (id, name, rights) VALUES (6, 'Гараж', '0100')");
  const std::string ownerDelete = test::Texts().Text("eownerdelete");
  const std::string ownerLogin = test::Texts().Text("eownerlogin");
  const std::string ownerRole = test::Texts().Text("eownerrole");
  const std::string admins = test::Texts().Text("eadmins");
  auto user = [](const char* id, json values) {
    return json{{"table", "users"}, {"id", id}, {"values", std::move(values)}};
  };
  auto drop = [](const char* table, const char* id, json list = nullptr) {
    json body{{"table", table}, {"id", id}};
    if (!list.is_null()) body["list"] = std::move(list);
    return body;
  };
  struct Case {
    const char* path;
    json body;
    std::string error;
  } cases[] = {
      // The owner stays (the engine reads "01" as row 1) ...
      {"/api/dbdelete", drop("users", "1"), ownerDelete},
      {"/api/dbdelete", drop("users", "", {"4", "1"}), ownerDelete},
      {"/api/dbdelete", drop("users", "01"), ownerDelete},
      {"/api/admindelete", drop("users", "01"), ownerDelete},
      {"/api/admindelete", drop("users", "", {"4", "01"}), ownerDelete},
      // ... in his group and branch, under his login, whatever form the value takes.
      {"/api/dbupdate", user("1", {{"id_role", 2}}), ownerRole},
      {"/api/dbupdate", user("1", {{"id_role", "group of clerk"}}), ownerRole},
      {"/api/dbupdate", user("1", {{"branch", 3}}), ownerRole},
      {"/api/dbupdate", user("1", {{"login", "boss"}}), ownerLogin},
      {"/api/adminupdate", user("1", {{"id_role", 2}}), ownerRole},
      {"/api/adminupdate", user("1", {{"branch", "3"}}), ownerRole},
      {"/api/adminupdate", user("01", {{"login", "boss"}}), ownerLogin},
      {"/admin/usersupdate", user("01", {{"id_role", 2}, {"branch", 5}}), ownerRole},
      {"/admin/usersupdate", user("01", {{"login", "boss"}}), ownerLogin},
      // Nobody is put into group 1 (by id or by its name) ...
      {"/api/dbupdate", user("2", {{"id_role", 1}}), admins},
      {"/api/dbupdate", user("4", {{"id_role", "Администраторы"}}), admins},
      {"/api/dbupdate", user("", {{"login", "new1"}, {"id_role", 1}}), admins},
      {"/api/adminupdate", user("2", {{"id_role", "1"}}), admins},
      {"/api/adminupdate", user("", {{"login", "new2"}, {"id_role", 1}}), admins},
      {"/admin/usersupdate", user("2", {{"id_role", 1}}), admins},
      {"/admin/usersupdate", user("", {{"login", "new3"}, {"password", "secret9"}, {"id_role", 1}}),
       admins},
      // ... nor taken out of it, deleted, or given a password to sign in with ...
      {"/api/dbupdate", user("3", {{"id_role", 2}}), admins},
      {"/api/adminupdate", user("3", {{"id_role", 2}}), admins},
      {"/admin/usersupdate", user("3", {{"id_role", 2}}), admins},
      {"/admin/usersupdate", user("3", {{"password", "taken12"}}), admins},
      {"/admin/usersupdate", user("3", {{"password", "taken12"}, {"name", "X"}}), admins},
      {"/api/dbdelete", drop("users", "3"), admins},
      {"/api/dbdelete", drop("users", "", {"4", "3"}), admins},
      {"/api/admindelete", drop("users", "3"), admins},
      // ... and the group itself is neither changed nor deleted.
      {"/api/dbupdate", {{"table", "roles"}, {"id", "1"}, {"values", {{"name", "Никто"}}}}, admins},
      {"/api/adminupdate",
       {{"table", "roles"}, {"id", "01"}, {"values", {{"rights", "0"}}}},
       admins},
      {"/admin/groupsupdate",
       {{"table", "roles"}, {"id", "01"}, {"values", {{"f0", "0"}}}},
       admins},
      {"/api/dbdelete", drop("roles", "1"), admins},
      {"/api/dbdelete", drop("roles", "", {"1"}), admins},
  };
  const std::string users =
      "SELECT group_concat(id || login || passhash || id_role || branch || name) FROM users";
  const std::string roles = "SELECT group_concat(id || name || rights) FROM roles";
  const std::string usersBefore = Scalar(users);
  const std::string rolesBefore = Scalar(roles);
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(Clerk(c.path, c.body)), c.error) << c.path << " " << c.body.dump();
  }
  EXPECT_EQ(Scalar(users), usersBefore);
  EXPECT_EQ(Scalar(roles), rolesBefore);
  EXPECT_EQ(ErrorOf(TrySignIn("owner", "secret1")), "");
  EXPECT_EQ(ErrorOf(TrySignIn("deputy", "deputy1")), "");

  // What stays his: the users outside group 1, and the owner's other fields.
  json out = Clerk("/api/dbupdate", user("1", {{"name", "Хозяин"}, {"login", "owner"}}));
  EXPECT_EQ(ErrorOf(out), "") << out.dump();
  out = Clerk("/api/adminupdate", user("4", {{"id_role", "Гараж"}}));
  EXPECT_EQ(ErrorOf(out), "") << out.dump();
  EXPECT_EQ(Scalar("SELECT r.name FROM users u JOIN roles r ON r.id = u.id_role WHERE u.id=4"),
            "Гараж");
  EXPECT_EQ(ErrorOf(Clerk("/api/dbdelete", drop("users", "4"))), "");
  EXPECT_EQ(Scalar("SELECT name FROM users WHERE id=1"), "Хозяин");

  // An administrator moves and deletes the others of group 1; the owner's rule holds for him
  // as well.
  EXPECT_EQ(ErrorOf(Owner("/api/dbupdate", user("1", {{"id_role", 2}}))), ownerRole);
  EXPECT_EQ(ErrorOf(Owner("/api/dbdelete", drop("users", "", {"1"}))), ownerDelete);
  EXPECT_EQ(ErrorOf(Owner("/api/dbupdate", user("3", {{"id_role", 2}}))), "");
  EXPECT_EQ(ErrorOf(Owner("/api/dbupdate", user("3", {{"id_role", 1}}))), "");
  EXPECT_EQ(ErrorOf(Owner("/api/dbdelete", drop("users", "3"))), "");
  EXPECT_EQ(Scalar("SELECT count(*) FROM users WHERE id_role=1"), "1");
}

// Sign-in trims the typed login and takes the first user whose login matches it in any letter
// case (Cyrillic too; "ё" and "е" are different letters there), so every path that creates or
// renames a user stores the login trimmed and refuses one that sign-in would confuse.
TEST_F(Admin, LoginsAreTrimmedAndUniqueInAnyLetterCase) {
  Start("0000");
  s_.AddUser(1, 4, "Пётр", "secret4", "0000", 0);
  s_.AddUser(1, 5, "mech", "secret5", "0000", 0);
  const std::string usersBefore = Scalar("SELECT group_concat(id || login) FROM users");
  struct Path {
    const char* path;
    const char* taken;  // the key of the refusal of a login in use
  } paths[] = {{"/api/dbupdate", "eloginused"},
               {"/api/adminupdate", "eloginused"},
               {"/admin/usersupdate", "errexistlogin"}};
  auto save = [&](const Path& p, const char* id, json login) {
    json values{{"login", std::move(login)}, {"id_role", 2}};
    if (std::string(p.path) == "/admin/usersupdate" && std::string(id).empty()) {
      values["password"] = "secret9";
    }
    return Owner(p.path, {{"table", "users"}, {"id", id}, {"values", values}});
  };
  for (const Path& p : paths) {
    struct Case {
      const char* id;  // "" a new user, "5" renaming mech
      const char* login;
      const char* trimmed;
    } taken[] = {
        {"", "CLERK", "CLERK"}, {"", " clerk ", "clerk"}, {"", "Clerk\t", "Clerk"},
        {"", "ПЁТР", "ПЁТР"},   {"", " пётр ", "пётр"},   {"5", "CLERK", "CLERK"},
        {"5", " Пётр", "Пётр"}, {"5", "OWNER", "OWNER"},
    };
    for (const Case& c : taken) {
      EXPECT_EQ(ErrorOf(save(p, c.id, c.login)), test::Texts().Format(p.taken, c.trimmed))
          << p.path << " " << c.id << " '" << c.login << "'";
    }
    // A new user needs a login, and a user keeps one.
    for (const char* empty : {"", "   "}) {
      EXPECT_EQ(ErrorOf(save(p, "", empty)), test::Texts().Text("errlogin"))
          << p.path << " '" << empty << "'";
      EXPECT_EQ(ErrorOf(save(p, "5", empty)), test::Texts().Text("errlogin"))
          << p.path << " '" << empty << "'";
    }
  }
  json out = Owner("/api/dbupdate", {{"table", "users"}, {"id", ""}, {"values", {{"id_role", 2}}}});
  EXPECT_EQ(ErrorOf(out), test::Texts().Text("errlogin"));
  EXPECT_EQ(Scalar("SELECT group_concat(id || login) FROM users"), usersBefore);

  // A user may change the letter case of his own login; what is stored is trimmed.
  out =
      Owner("/api/dbupdate", {{"table", "users"}, {"id", "5"}, {"values", {{"login", " MECH "}}}});
  EXPECT_EQ(ErrorOf(out), "") << out.dump();
  EXPECT_EQ(Scalar("SELECT login FROM users WHERE id=5"), "MECH");
  EXPECT_EQ(ErrorOf(TrySignIn("mech", "secret5")), "");

  // "Петр" is not "Пётр" at sign-in: both are accepted and each signs in to his own account.
  out = Owner("/admin/usersupdate",
              {{"table", "users"},
               {"id", ""},
               {"values", {{"login", " Петр "}, {"password", "secret6"}, {"id_role", 2}}}});
  ASSERT_EQ(ErrorOf(out), "") << out.dump();
  EXPECT_EQ(Scalar("SELECT login FROM users WHERE id=" + out["id"].get<std::string>()), "Петр");
  struct SignIn {
    const char* typed;
    const char* password;
    const char* account;
  } signIns[] = {{"ПЕТР", "secret6", "Петр"}, {"ПЁТР", "secret4", "Пётр"}};
  for (const SignIn& in : signIns) {
    json app = s_.Post("/api/app", json::object(), s_.SignIn(1, in.typed, in.password));
    EXPECT_EQ(app.value("login", ""), in.account) << app.dump();
  }
}

TEST_F(Admin, BranchAdministratorReachesOnlyUsersOfHisBranch) {
  // A full administrator bound to branch 3.
  Start("3000", 3);
  s_.AddUser(1, 4, "south", "secret4", "0100", 5);
  const std::string hash = Scalar("SELECT passhash FROM users WHERE id=4");
  json out = Clerk(
      "/admin/usersupdate",
      {{"table", "users"}, {"id", "4"}, {"values", {{"password", "hacked1"}, {"name", "X"}}}});
  EXPECT_EQ(ErrorOf(out), test::Texts().Format("notfoundrow", "4"));
  out = Clerk("/admin/usersupdate",
              {{"table", "users"}, {"id", "4"}, {"values", {{"password", "hacked1"}}}});
  EXPECT_EQ(ErrorOf(out), test::Texts().Format("notfoundrow", "4"));
  EXPECT_EQ(Scalar("SELECT passhash || name FROM users WHERE id=4"), hash + "south");

  // A user he creates is of his branch, whatever is sent.
  out = Clerk(
      "/admin/usersupdate",
      {{"table", "users"},
       {"id", ""},
       {"values", {{"login", "north2"}, {"password", "north22"}, {"id_role", 4}, {"branch", 5}}}});
  ASSERT_EQ(ErrorOf(out), "") << out.dump();
  EXPECT_EQ(Scalar("SELECT branch FROM users WHERE login='north2'"), "3");

  // His statistics count what his branch holds.
  s_.Exec(1, "INSERT INTO models (id, name) VALUES (1, 'ПАЗ')");
  s_.Exec(
      1,
      "INSERT INTO cars (regsign, model, branch) VALUES ('А1', 1, 3), ('А2', 1, 5), ('А3', 1, 5)");
  json stats = Clerk("/admin/stats", json::object());
  EXPECT_EQ(ErrorOf(stats), "") << stats.dump();
  EXPECT_EQ(stats["ats"], 1);
  EXPECT_EQ(stats["users"], 2);
  stats = Owner("/admin/stats", json::object());
  EXPECT_EQ(stats["ats"], 3);
  EXPECT_EQ(stats["users"], 4);
  EXPECT_EQ(stats["workers"], 0);
}

TEST_F(Admin, UserSaveRefusesBadInput) {
  Start("0000");
  const std::string before =
      Scalar("SELECT group_concat(id || login || passhash || id_role || name) FROM users");
  struct Case {
    json body;
    std::string error;
  } cases[] = {
      {{{"table", "users"}, {"id", "99"}, {"values", {{"name", "X"}, {"password", "secret9"}}}},
       test::Texts().Format("notfoundrow", "99")},
      {{{"table", "users"}, {"id", "abc"}, {"values", {{"name", "X"}}}},
       test::Texts().Format("notfoundrow", "abc")},
      {{{"table", "users"}, {"id", 2}, {"values", {{"name", "X"}}}},
       "Неверные параметры. [поле id: ожидается строка, передано число]"},
      {{{"table", "users"}, {"id", "2"}, {"values", {{"password", 123456}}}},
       "Неверные параметры. [поле password: ожидается строка, передано число]"},
      {{{"table", "users"}, {"id", "2"}, {"values", {{"login", 5}}}},
       "Неверные параметры. [поле login: ожидается строка, передано число]"},
      {{{"table", "users"}, {"id", "2"}, {"values", json::array({"name"})}},
       "Неверные параметры. [поле values: ожидается объект, передано список]"},
      // A password is never written to another table's row.
      {{{"table", "cars"}, {"id", "2"}, {"values", {{"password", "secret9"}}}},
       test::Texts().Format("erequest", "cars")},
      // The hash itself cannot be sent.
      {{{"table", "users"}, {"id", "2"}, {"values", {{"passhash", "00"}}}},
       "no values for insert/update"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(Owner("/admin/usersupdate", c.body)), c.error) << c.body.dump();
  }
  EXPECT_EQ(Scalar("SELECT group_concat(id || login || passhash || id_role || name) FROM users"),
            before);
}

// ---- system page ----

TEST_F(Admin, StatisticsAndVersion) {
  Start("0000");
  s_.Exec(1, "INSERT INTO models (id, name) VALUES (1, 'ПАЗ')");
  s_.Exec(1, "INSERT INTO cars (regsign, model) VALUES ('А1', 1), ('А2', 1)");
  s_.Exec(1, "INSERT INTO workers (fio) VALUES ('Иванов')");
  json stats = Owner("/admin/stats", json::object());
  ASSERT_EQ(ErrorOf(stats), "") << stats.dump();
  EXPECT_EQ(stats["ats"], 2);
  EXPECT_EQ(stats["workers"], 1);
  EXPECT_EQ(stats["users"], 2);
  ASSERT_TRUE(stats["size"].is_string());
  EXPECT_NE(stats["size"].get<std::string>().find("B"), std::string::npos) << stats.dump();

  // The version needs no sign-in.
  json version = s_.Post("/admin/version", json::object(), "");
  EXPECT_EQ(version, json({{"version", "8.0.0"}, {"date", "24.01.2025"}, {"mode", 0}}));
  EXPECT_EQ(ErrorOf(s_.Post("/admin/stats", json::object(), "")), test::Texts().Text("eauth"));
}

// ---- desktop mode ----

TEST(AdminDesk, EndpointsOfTheDesktop) {
  test::DeskServer d;
  json version = d.Post("/admin/version", json::object());
  EXPECT_EQ(version["mode"], 2);
  EXPECT_EQ(version["version"], "8.0.0");

  json out = d.Post("/admin/groupsupdate",
                    {{"table", "roles"}, {"id", ""}, {"values", {{"name", "Гараж"}, {"f1", "1"}}}});
  ASSERT_EQ(ErrorOf(out), "") << out.dump();
  json table = d.Post("/admin/groupstable", {{"table", "roles"}});
  ASSERT_EQ(ErrorOf(table), "") << table.dump();
  ASSERT_EQ(table["values"].size(), 2u);
  for (const auto& row : table["values"]) {
    if (row[0] != "2") continue;
    EXPECT_EQ(row[1], "Гараж");
    EXPECT_EQ(row[3], kRead);
    EXPECT_EQ(row.back(), kNone);
  }

  out = d.Post("/admin/usersupdate",
               {{"table", "users"},
                {"id", ""},
                {"values", {{"login", "mech"}, {"password", "mech12"}, {"id_role", 2}}}});
  ASSERT_EQ(ErrorOf(out), "") << out.dump();
  json stats = d.Post("/admin/stats", json::object());
  EXPECT_EQ(stats["users"], 2);

  // The organisation card works in the desktop too; the profile pages do not exist there.
  out = d.Post("/company/saveprofile", {{"name", "Своя"}});
  EXPECT_EQ(ErrorOf(out), "") << out.dump();
  EXPECT_EQ(d.Post("/company/profile", json::object())["name"], "Своя");
  auto c = d.Client();
  auto r = c.Post("/profile/settings", {{"Host", d.Host()}}, "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 200);
}

}  // namespace
}  // namespace avto
