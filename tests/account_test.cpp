// The card of the workspace's own organisation, a user's own account and the change of his
// password, in the multi-workspace service: an owner and a clerk of workspace 1, real
// sign-in, tokens and cookies.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/lang.h"
#include "core/clock.h"
#include "http/context.h"
#include "pool/password.h"
#include "service_server.h"
#include "testutil.h"

namespace avto {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string ErrorOf(const json& answer) {
  return answer.value("error", "");
}

class Account : public ::testing::Test {
 protected:
  // The owner of workspace 1 and a clerk (user 2) with the given rights.
  void Start(const std::string& clerkRights) {
    // Failed password checks are paced: the waits asked for are recorded instead.
    s_.App().HttpContext().sleep = [this](std::chrono::milliseconds wait) {
      std::lock_guard l(sleptMu_);
      slept_.push_back(wait);
    };
    owner_ = s_.SignUp("owner", "secret1");
    s_.AddUser(1, 2, "clerk", "secret2", clerkRights, 0);
    clerk_ = s_.SignIn(1, "clerk", "secret2");
  }
  json Owner(const std::string& path, const json& body) { return s_.Post(path, body, owner_); }
  json Clerk(const std::string& path, const json& body) { return s_.Post(path, body, clerk_); }
  std::string Scalar(const std::string& sql) { return s_.Scalar(1, sql); }

  // The session cookie that the page named by a sign-in answer hands out for its code.
  std::string HandOver(const json& signedIn) {
    auto c = s_.Client();
    auto page = c.Get(signedIn.value("redirect", "/"),
                      {{"Host", s_.Host()}, {"Cookie", "token=" + signedIn.value("token", "")}});
    if (!page) return "";
    for (const auto& [k, v] : page->headers) {
      if (k == "Set-Cookie" && v.rfind("jwt=", 0) == 0) return v.substr(0, v.find(';'));
    }
    return "";
  }
  // The answer of a sign-in attempt (not handed over).
  json TrySignIn(int ws, const std::string& login, const std::string& password) {
    return s_.Post("/api/signin", {{"login", login}, {"password", password}, {"ws", ws}}, "");
  }
  fs::path Register() { return s_.App().Pool().DataDir() / "pools.txt"; }
  std::vector<std::chrono::milliseconds> Slept() {
    std::lock_guard l(sleptMu_);
    return slept_;
  }

  // Declared before the server, whose threads record into them until it stops.
  std::mutex sleptMu_;
  std::vector<std::chrono::milliseconds> slept_;
  test::ServiceServer s_;
  std::string owner_, clerk_;
};

// ---- the organisation card ----

TEST_F(Account, OrganisationCardIsSavedAndReadBack) {
  Start("0000");
  // A new workspace has no card yet: every member empty, no error.
  json card = Owner("/company/profile", json::object());
  EXPECT_EQ(ErrorOf(card), "") << card.dump();
  for (const char* m :
       {"name", "address", "phone", "email", "comment", "okpo", "inn", "kpp", "ogrn"}) {
    EXPECT_EQ(card.value(m, "?"), "") << m;
  }
  EXPECT_EQ(card["readonly"], false);

  json saved = Owner("/company/saveprofile", {{"name", "ООО Ромашка"},
                                              {"inn", "7701234567"},
                                              {"kpp", "770101001"},
                                              {"comment", "с \"кавычками\""},
                                              {"unknown", "ignored"}});
  EXPECT_EQ(ErrorOf(saved), "") << saved.dump();
  EXPECT_EQ(saved["name"], "ООО Ромашка");
  EXPECT_EQ(saved["readonly"], false);
  // Stored as one JSON object of the nine members, in their order.
  EXPECT_EQ(
      Scalar("SELECT value FROM settings WHERE name='orgprofile'"),
      R"({"name":"ООО Ромашка","address":"","phone":"","email":"","comment":"с \"кавычками\"",)"
      R"("okpo":"","inn":"7701234567","kpp":"770101001","ogrn":""})");
  card = Owner("/company/profile", json::object());
  EXPECT_EQ(card["inn"], "7701234567");
  EXPECT_EQ(card["comment"], "с \"кавычками\"");

  // A second save replaces the card; members not sent are cleared.
  saved = Owner("/company/saveprofile", {{"name", "ООО Лютик"}});
  EXPECT_EQ(ErrorOf(saved), "") << saved.dump();
  EXPECT_EQ(saved["inn"], "");
  EXPECT_EQ(Scalar("SELECT count(*) FROM settings WHERE name='orgprofile'"), "1");
}

TEST_F(Account, OrganisationCardFollowsTheRightsOfTheOrganisationGroup) {
  // Read-only access to the organisation group.
  Start("0001");
  ASSERT_EQ(ErrorOf(Owner("/company/saveprofile", {{"name", "Своя"}})), "");
  json card = Clerk("/company/profile", json::object());
  EXPECT_EQ(ErrorOf(card), "") << card.dump();
  EXPECT_EQ(card["name"], "Своя");
  EXPECT_EQ(card["readonly"], true);
  EXPECT_EQ(ErrorOf(Clerk("/company/saveprofile", {{"name", "Чужая"}})),
            test::Texts().Text("eaccess"));
  EXPECT_EQ(Owner("/company/profile", json::object())["name"], "Своя");

  // Without any right on the group the card is refused too.
  Owner("/admin/groupsupdate", {{"table", "roles"}, {"id", "2"}, {"values", {{"f3", "0"}}}});
  EXPECT_EQ(ErrorOf(Clerk("/company/profile", json::object())), test::Texts().Text("eaccess"));
}

TEST_F(Account, OrganisationCardRefusesBadInput) {
  Start("0000");
  ASSERT_EQ(ErrorOf(Owner("/company/saveprofile", {{"name", "Своя"}})), "");
  const std::string before = Scalar("SELECT value FROM settings WHERE name='orgprofile'");
  // A member of the wrong type stores nothing, not even the members that were fine.
  json out = Owner("/company/saveprofile", {{"name", "Другая"}, {"inn", 7701234567}});
  EXPECT_EQ(ErrorOf(out), "Неверные параметры. [поле inn: ожидается строка, передано число]");
  EXPECT_EQ(Scalar("SELECT value FROM settings WHERE name='orgprofile'"), before);

  // A stored value that is no JSON object is answered as an error.
  s_.Exec(1, "UPDATE settings SET value='[1]' WHERE name='orgprofile'");
  EXPECT_NE(ErrorOf(Owner("/company/profile", json::object())), "");
  s_.Exec(1, "UPDATE settings SET value='{broken' WHERE name='orgprofile'");
  EXPECT_NE(ErrorOf(Owner("/company/profile", json::object())), "");
}

// ---- own account ----

TEST_F(Account, SettingsReadAndChangeOnlyTheCallersContacts) {
  Start("0000");
  // Without `update` the call only reads; empty members are left out.
  json out = Clerk("/profile/settings", {{"name", "Другое имя"}});
  EXPECT_EQ(ErrorOf(out), "") << out.dump();
  EXPECT_EQ(out, json({{"login", "clerk"}, {"name", "clerk"}}));

  out = Clerk("/profile/settings", {{"update", true},
                                    {"login", "boss"},
                                    {"name", "Пётр"},
                                    {"email", "p@example.org"},
                                    {"phone", "+7 900"},
                                    {"telegram", "@petr"}});
  EXPECT_EQ(ErrorOf(out), "") << out.dump();
  EXPECT_EQ(out, json({{"login", "clerk"},
                       {"name", "Пётр"},
                       {"email", "p@example.org"},
                       {"phone", "+7 900"},
                       {"telegram", "@petr"}}));
  // The login stays; the owner's row is untouched.
  EXPECT_EQ(Scalar("SELECT login FROM users WHERE id=2"), "clerk");
  EXPECT_EQ(Scalar("SELECT email FROM users WHERE id=1"), "");

  // An empty (or missing) member clears its column.
  out = Clerk("/profile/settings",
              {{"update", true}, {"name", "Пётр"}, {"email", ""}, {"phone", "+7 900"}});
  EXPECT_EQ(ErrorOf(out), "") << out.dump();
  EXPECT_FALSE(out.contains("email"));
  EXPECT_FALSE(out.contains("telegram"));
  EXPECT_EQ(Scalar("SELECT email || '|' || telegram FROM users WHERE id=2"), "|");
}

TEST_F(Account, SettingsRefuseMembersOfTheWrongType) {
  Start("0000");
  struct Case {
    json body;
    const char* error;
  } cases[] = {
      {{{"update", "yes"}, {"name", "X"}},
       "Неверные параметры. [поле update: ожидается логическое значение, передано строка]"},
      {{{"update", true}, {"email", 5}},
       "Неверные параметры. [поле email: ожидается строка, передано число]"},
      {{{"update", true}, {"name", {{"a", 1}}}},
       "Неверные параметры. [поле name: ожидается строка, передано объект]"},
      {{{"update", true}, {"login", 1}},
       "Неверные параметры. [поле login: ожидается строка, передано число]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(Clerk("/profile/settings", c.body)), c.error) << c.body.dump();
  }
  EXPECT_EQ(Scalar("SELECT name || '|' || email FROM users WHERE id=2"), "clerk|");
}

// ---- password change ----

TEST_F(Account, PasswordChangeKeepsTheSessionAndEndsTheOldOnes) {
  Start("0000");
  // A second session of the clerk, signed in elsewhere.
  const std::string otherSession = s_.SignIn(1, "clerk", "secret2");
  const std::string oldHash = Scalar("SELECT passhash FROM users WHERE id=2");
  const std::string registerBefore = test::ReadFile(Register());

  json out = Clerk("/profile/changepass", {{"pass", "secret2"}, {"newpass", "  newsecret  "}});
  ASSERT_EQ(ErrorOf(out), "") << out.dump();
  EXPECT_EQ(out["redirect"], "/ws2");
  ASSERT_TRUE(out["token"].is_string());

  // Stored as the hexadecimal bcrypt hash of the trimmed password; never answered.
  const std::string newHash = Scalar("SELECT passhash FROM users WHERE id=2");
  EXPECT_EQ(newHash.size(), 120u);
  EXPECT_TRUE(pool::CheckPassword(newHash, "newsecret"));
  EXPECT_EQ(out.dump().find(newHash.substr(0, 20)), std::string::npos);
  // A clerk is not in the register.
  EXPECT_EQ(test::ReadFile(Register()), registerBefore);

  // The old tokens no longer verify; the answer's hand-over gives a working session.
  EXPECT_EQ(ErrorOf(Clerk("/api/app", json::object())), test::Texts().Text("eauth"));
  EXPECT_EQ(ErrorOf(s_.Post("/api/app", json::object(), otherSession)),
            test::Texts().Text("eauth"));
  const std::string session = HandOver(out);
  ASSERT_NE(session, "");
  json app = s_.Post("/api/app", json::object(), session);
  EXPECT_EQ(ErrorOf(app), "") << app.dump();
  EXPECT_EQ(app["login"], "clerk");

  // The old password is refused at sign-in, the new one is accepted.
  EXPECT_EQ(ErrorOf(TrySignIn(1, "clerk", "secret2")), test::Texts().Text("epasslogin"));
  EXPECT_EQ(ErrorOf(TrySignIn(1, "clerk", "newsecret")), "");
  EXPECT_NE(oldHash, newHash);
}

TEST_F(Account, PasswordChangeRules) {
  Start("0000");
  const std::string hash = Scalar("SELECT passhash FROM users WHERE id=2");
  struct Case {
    json body;
    std::string error;
  } cases[] = {
      {{{"pass", "wrong1"}, {"newpass", "newsecret"}}, "Неверный текущий пароль."},
      {{{"newpass", "newsecret"}}, "Неверный текущий пароль."},
      {{{"pass", "secret2"}, {"newpass", "12345"}}, test::Texts().Text("errpasslen")},
      {{{"pass", "secret2"}, {"newpass", "   12345   "}}, test::Texts().Text("errpasslen")},
      {{{"pass", "secret2"}}, test::Texts().Text("errpasslen")},
      {{{"pass", "secret2"}, {"newpass", 123456}},
       "Неверные параметры. [поле newpass: ожидается строка, передано число]"},
      {{{"pass", true}, {"newpass", "newsecret"}},
       "Неверные параметры. [поле pass: ожидается строка, передано логическое значение]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(Clerk("/profile/changepass", c.body)), c.error) << c.body.dump();
  }
  // Nothing changed: the hash and the session are the old ones.
  EXPECT_EQ(Scalar("SELECT passhash FROM users WHERE id=2"), hash);
  EXPECT_EQ(ErrorOf(Clerk("/api/app", json::object())), "");
}

TEST_F(Account, WrongCurrentPasswordIsPacedAsAFailedSignIn) {
  using std::chrono::milliseconds;
  Start("0000");
  // Time stands still: each failure waits until 3 seconds after the one before.
  const TimePoint now = SystemNow();
  s_.App().HttpContext().now = [now] { return now; };
  const json wrong = {{"pass", "wrong1"}, {"newpass", "newsecret"}};
  EXPECT_EQ(ErrorOf(Clerk("/profile/changepass", wrong)), test::Texts().Text("ecurpass"));
  EXPECT_EQ(ErrorOf(Clerk("/profile/changepass", wrong)), test::Texts().Text("ecurpass"));
  // The pace is the sign-in's own: guesses cannot alternate between the two.
  EXPECT_EQ(ErrorOf(TrySignIn(1, "clerk", "wrong2")), test::Texts().Text("epasslogin"));
  EXPECT_EQ(Slept(), (std::vector<milliseconds>{milliseconds(3000), milliseconds(6000)}));

  // The right password is answered at once.
  json out = Clerk("/profile/changepass", {{"pass", "secret2"}, {"newpass", "newsecret"}});
  EXPECT_EQ(ErrorOf(out), "") << out.dump();
  EXPECT_EQ(Slept().size(), 2u);
}

TEST_F(Account, OwnersPasswordChangeRewritesTheRegister) {
  Start("0000");
  json out = Owner("/profile/changepass", {{"pass", "secret1"}, {"newpass", "ownernew1"}});
  ASSERT_EQ(ErrorOf(out), "") << out.dump();
  const std::string hash = Scalar("SELECT passhash FROM users WHERE id=1");
  EXPECT_TRUE(pool::CheckPassword(hash, "ownernew1"));

  // The register holds the same hash, written whole (no temporary file left behind).
  const std::string text = test::ReadFile(Register());
  EXPECT_NE(text.find(" " + hash + " owner\n"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(Register().string() + ".new"));

  // The owner signs in through the register (workspace 0) and through his workspace with
  // the new password only; the clerk's session is not touched.
  EXPECT_EQ(ErrorOf(TrySignIn(0, "owner", "ownernew1")), "");
  EXPECT_EQ(ErrorOf(TrySignIn(1, "owner", "ownernew1")), "");
  EXPECT_EQ(ErrorOf(TrySignIn(0, "owner", "secret1")), test::Texts().Text("epasslogin"));
  EXPECT_EQ(ErrorOf(Owner("/api/app", json::object())), test::Texts().Text("eauth"));
  EXPECT_EQ(ErrorOf(s_.Post("/api/app", json::object(), HandOver(out))), "");
  EXPECT_EQ(ErrorOf(Clerk("/api/app", json::object())), "");

  // The register in memory, which the sign-ins above used, follows the file.
  EXPECT_EQ(s_.App().Pool().Register().front().passhash, hash);
}

TEST_F(Account, FailedRegisterRewriteChangesNothing) {
  Start("0000");
  const std::string registerBefore = test::ReadFile(Register());
  const std::string hash = Scalar("SELECT passhash FROM users WHERE id=1");
  // The temporary file of the rewrite cannot be made.
  fs::create_directory(Register().string() + ".new");

  json out = Owner("/profile/changepass", {{"pass", "secret1"}, {"newpass", "ownernew1"}});
  EXPECT_NE(ErrorOf(out), "") << out.dump();
  EXPECT_FALSE(out.contains("token"));

  // The register file, the register in memory and the users table keep the old password,
  // and the session goes on.
  EXPECT_EQ(test::ReadFile(Register()), registerBefore);
  EXPECT_EQ(s_.App().Pool().Register().front().passhash, hash);
  EXPECT_EQ(Scalar("SELECT passhash FROM users WHERE id=1"), hash);
  EXPECT_EQ(ErrorOf(Owner("/api/app", json::object())), "");
  EXPECT_EQ(ErrorOf(TrySignIn(0, "owner", "secret1")), "");
  EXPECT_EQ(ErrorOf(TrySignIn(1, "owner", "secret1")), "");

  // Once the way is free the change succeeds.
  fs::remove(Register().string() + ".new");
  out = Owner("/profile/changepass", {{"pass", "secret1"}, {"newpass", "ownernew1"}});
  EXPECT_EQ(ErrorOf(out), "") << out.dump();
  EXPECT_NE(test::ReadFile(Register()), registerBefore);
}

}  // namespace
}  // namespace avto
