#include <gtest/gtest.h>

#include "base/lang.h"
#include "core/resources.h"

namespace avto {
namespace {

class LangTest : public ::testing::Test {
 protected:
  void SetUp() override { base::lang::Reset(); }
  void TearDown() override { base::lang::Reset(); }
};

TEST_F(LangTest, CoreCatalogueLoadsOnceAndRefusesDuplicates) {
  auto core = core::res::Get("lang/core.yaml");
  ASSERT_TRUE(core);
  ASSERT_TRUE(base::lang::LoadYaml(*core).ok());
  EXPECT_EQ(base::lang::Text("errpasslen"), "Длина пароля должна быть не менее 6 символов.");
  // The YAML reader drops trailing blanks of a plain value.
  EXPECT_EQ(base::lang::Text("blocked").back(), '.');

  Status again = base::lang::LoadYaml(*core);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text().rfind("Lang resourse \"", 0), 0u) << again.error().Text();
  EXPECT_NE(again.error().Text().find("\" has already been added"), std::string::npos);
}

TEST_F(LangTest, MissingKeyYieldsKeyAndFormatsFillPlaceholders) {
  ASSERT_TRUE(
      base::lang::Load({{"elink", "Удаляемая запись %s используется в таблице %s [id: %s]."},
                        {"n", "%d rows, %v"}})
          .ok());
  EXPECT_EQ(base::lang::Text("wrongpath"), "wrongpath");
  EXPECT_EQ(base::lang::Format("elink", "Иванов", "cars", 7),
            "Удаляемая запись Иванов используется в таблице cars [id: 7].");
  EXPECT_EQ(base::lang::Format("n", 3, "x"), "3 rows, x");
  EXPECT_EQ(base::lang::Err("wrongpath").Text(), "wrongpath");
}

TEST_F(LangTest, BrokenYamlIsReported) {
  Status st = base::lang::LoadYaml("a: [1,");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().Text().empty());
}

}  // namespace
}  // namespace avto
