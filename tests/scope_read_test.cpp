// Scope::Read, the module endpoints' own queries: the read right on every table named, no
// hidden field, and a read-only connection.
#include <gtest/gtest.h>

#include <string>

#include "api/scope.h"
#include "base/lang.h"
#include "desk_server.h"

namespace avto {
namespace {

TEST(ScopeRead, ReadsTheTablesItNames) {
  test::DeskServer s;
  s.Exec("INSERT INTO cars (id, regsign) VALUES (7, 'А007')");
  const api::Scope scope(s.User());
  auto rows = scope.Read({"cars"}, "SELECT id, regsign FROM cars WHERE id = ?", {int64_t{7}});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(engine::sql::AsText(rows->rows[0][1]), "А007");
}

TEST(ScopeRead, RefusesHiddenFieldsUnknownTablesAndWrites) {
  test::DeskServer s;
  const api::Scope scope(s.User());
  auto hidden = scope.Read({"users"}, "SELECT login, passhash FROM users");
  ASSERT_FALSE(hidden.ok());
  EXPECT_EQ(test::Texts().Render(hidden.error()), test::Texts().Format("erequest", "passhash"));
  // A word that only contains a hidden field's name is no hidden field.
  EXPECT_TRUE(scope.Read({"users"}, "SELECT login AS lastlogin FROM users").ok());
  auto unknown = scope.Read({"nosuch"}, "SELECT 1");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(test::Texts().Render(unknown.error()), test::Texts().Format("erequest", "nosuch"));
  EXPECT_FALSE(scope.Read({"cars"}, "DELETE FROM cars").ok());
  EXPECT_FALSE(scope.Read({"cars"}, "UPDATE cars SET regsign = 'x'").ok());
}

}  // namespace
}  // namespace avto
