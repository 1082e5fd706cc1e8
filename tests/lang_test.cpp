/*
 * Checks base::lang::Catalogue, the store of message texts by key. It covers loading the bundled
 * core YAML once and refusing a second load of the same keys. It covers falling back to the key
 * itself for unknown texts, and printf-style Format with missing arguments marked in place. It
 * also covers rendering Error values made by base::lang::Err, nested errors included, both through
 * a catalogue and bare.
 */
#include <gtest/gtest.h>

#include "base/lang.h"
#include "core/resources.h"

namespace avto {
namespace {

using base::lang::Catalogue;

TEST(LangTest, CoreCatalogueLoadsOnceAndRefusesDuplicates) {
  // The resource must be present and is dereferenced for its text.
  auto core = core::res::Get("lang/core.yaml");
  ASSERT_TRUE(core);
  Catalogue texts;
  ASSERT_TRUE(texts.LoadYaml(*core).ok());
  // The text reads "The password must be at least 6 characters long."
  EXPECT_EQ(texts.Text("errpasslen"), "Длина пароля должна быть не менее 6 символов.");
  // The YAML reader drops trailing blanks of a plain value.
  EXPECT_EQ(texts.Text("blocked").back(), '.');

  // The second load clashes with keys already present, and the error starts with the fixed prefix.
  Status again = texts.LoadYaml(*core);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text().rfind("Lang resourse \"", 0), 0u) << again.error().Text();
  EXPECT_NE(again.error().Text().find("\" has already been added"), std::string::npos);

  // Two catalogues know nothing of each other.
  EXPECT_EQ(Catalogue().Text("errpasslen"), "errpasslen");
}

TEST(LangTest, MissingKeyYieldsKeyAndFormatsFillPlaceholders) {
  Catalogue texts;
  ASSERT_TRUE(texts
                  .Load({{"elink", "Удаляемая запись %s используется в таблице %s [id: %s]."},
                         {"n", "%d rows, %v"}})
                  .ok());
  // An unknown key comes back as itself; Has is what tells it apart from a real text.
  EXPECT_EQ(texts.Text("wrongpath"), "wrongpath");
  EXPECT_FALSE(texts.Has("wrongpath"));
  // %s also takes a number, here 7.
  EXPECT_EQ(texts.Format("elink", "Иванов", "cars", 7),
            "Удаляемая запись Иванов используется в таблице cars [id: 7].");
  EXPECT_EQ(texts.Format("n", 3, "x"), "3 rows, x");
  // A missing argument leaves the %!v(MISSING) marker where its placeholder was.
  EXPECT_EQ(texts.Format("n", 3), "3 rows, %!v(MISSING)");
  // Set replaces a loaded text, and Format uses the new one at once.
  texts.Set("n", "%s строк");
  EXPECT_EQ(texts.Format("n", 2), "2 строк");
}

// A failure made where the catalogue is out of reach is worded where it is answered: its
// arguments, failures of their own included, fill the placeholders of its text.
TEST(LangTest, ErrorsAreWordedWhenRendered) {
  Catalogue texts;
  ASSERT_TRUE(texts
                  .Load({{"ebind", "Ошибка разбора: %s"},
                         {"notfoundrow", "Запись [%s] не найдена."},
                         {"plain", "Без аргументов"}})
                  .ok());
  // The bare form writes the key with its arguments in brackets, nesting the same way:
  // ebind[notfoundrow[x]].
  const struct {
    Error err;
    std::string rendered;
    std::string bare;  // without a catalogue
  } cases[] = {
      {Error("disk full"), "disk full", "disk full"},
      {base::lang::Err("plain"), "Без аргументов", "plain"},
      {base::lang::Err("notfoundrow", 42), "Запись [42] не найдена.", "notfoundrow[42]"},
      {base::lang::Err("ebind", base::lang::Err("notfoundrow", "x")),
       "Ошибка разбора: Запись [x] не найдена.", "ebind[notfoundrow[x]]"},
      {base::lang::Err("ebind", Error("json: bad")), "Ошибка разбора: json: bad",
       "ebind[json: bad]"},
      {base::lang::Err("unknownkey", "a"), "unknownkey", "unknownkey[a]"},
  };
  for (const auto& c : cases) {
    // Render looks each key up, nested ones included. An unknown key renders as the key alone,
    // without its arguments.
    EXPECT_EQ(texts.Render(c.err), c.rendered) << c.bare;
    EXPECT_EQ(c.err.Text(), c.bare);
  }
  // WithCode attaches an error code and keeps the key.
  Error forbidden = base::lang::Err("plain").WithCode(ErrorCode::kAccess);
  EXPECT_EQ(forbidden.Code(), ErrorCode::kAccess);
  EXPECT_EQ(forbidden.Key(), "plain");
  // A plain Error has no key, so Render shows its text unchanged.
  EXPECT_TRUE(Error("x").Key().empty());
}

TEST(LangTest, BrokenYamlIsReported) {
  Catalogue texts;
  // Only a non-empty message is required, not its wording.
  Status st = texts.LoadYaml("a: [1,");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().Text().empty());
}

}  // namespace
}  // namespace avto
