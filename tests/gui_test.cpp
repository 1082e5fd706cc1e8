/*
 * Tests for loading gui descriptions (cards of controls and grids of columns) against a schema
 * base. Each fixture test loads a fixed base from `kSchema` in `SetUp`, loads gui YAML against it,
 * and compares controls as JSON strings, so both the derived values and the member order count.
 * Other tests cover exact load error texts, lookups of cards by name and grids by table, merging
 * modules into a main gui, the JSON round trip of a grid item, and the built-in description
 * against the core base.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "core/resources.h"
#include "engine/schema.h"
#include "gui/gui.h"

namespace avto::gui {
namespace {

// Checked at compile time: giving `Card` a member that cannot be copied breaks the build here
// instead of at the endpoint.
static_assert(std::is_copy_constructible_v<Card> && std::is_copy_assignable_v<Card>,
              "the form endpoint copies a card's control tree per request");

// Table `users` has one field of each type the completion tests need. Table `roles` is a link
// target, and the combo `orgtype` gives the `list` that combo and check fields receive. The `req`
// and `edit` flags are what make `req` and `linkedit` appear in the completed controls.
constexpr const char* kSchema = R"(
name: app
combos:
  - {name: orgtype, list: [{id: 1, title: Поставщик}, {id: 2, title: Банк}]}
tables:
  - name: roles
    fields: [{name: id, type: int}, {name: name, type: str, size: 128, flags: linked}]
  - name: users
    fields:
      - {name: id, type: int}
      - {name: name, type: str, size: 128, flags: req linked filter, title: Имя}
      - {name: login, type: str, size: 32, title: Логин}
      - {name: code, type: str, size: 6}
      - {name: wide, type: str, size: 64}
      - {name: about, type: text, title: О себе}
      - {name: id_role, type: link, link: roles, flags: edit req, title: Группа}
      - {name: branch, type: link, link: roles, flags: combo}
      - {name: scans, type: file, size: 3}
      - {name: photo, type: image}
      - {name: active, type: bool}
      - {name: salary, type: money, size: 2}
      - {name: born, type: date}
      - {name: last, type: utime}
      - {name: rate, type: num}
      - {name: odd, type: blob}
      - {name: kind, type: combo, link: orgtype}
      - {name: kinds, type: check, link: orgtype}
)";

class GuiTest : public ::testing::Test {
 protected:
  // A fatal failure in `SetUp` skips the test body, so no test runs against a missing base.
  void SetUp() override {
    auto r = engine::LoadBase(kSchema);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Moves the owned base out of the result; `base_` then holds the only pointer to it.
    base_ = std::move(r).value();
    // `PostInit` runs on the base before any gui is loaded against it.
    ASSERT_TRUE(engine::PostInit(*base_).ok());
  }

  // Loads a gui text that must load.
  std::unique_ptr<Gui> Load(std::string_view text) {
    // Loads against the fixture's base, so field names are checked against `kSchema`.
    auto r = LoadGui(text, *base_);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    // On failure this returns an empty `Gui` instead of null. The error is already recorded above,
    // and the caller can still dereference the result, where lookups are caught by the tests'
    // `ASSERT_NE` checks.
    return r.ok() ? std::move(r).value() : std::make_unique<Gui>();
  }

  std::unique_ptr<engine::Base> base_;
};

std::string Dump(const Ctrl& c) {
  // `ordered_json` keeps members in the order the `Ctrl` serializer writes them, so the expected
  // strings also fix that order.
  return nlohmann::ordered_json(c).dump();
}

TEST_F(GuiTest, ControlsAreCompletedFromTheirFields) {
  struct Case {
    const char* ctrl;  // one control of a card of `users`, in flow style
    const char* json;  // the completed control as the client receives it
  };
  // The str widths follow the rule in the comment below: login 32*0.8=25.6 gives 25, code
  // 6*0.8=4.8 gives 4, and name 128 and wide 64 give 102 and 51, both capped to 30.
  const Case cases[] = {
      // A str field: input, the field's size, width size*0.8 truncated and capped at 30.
      {"{field: name}",
       R"({"type":"input","title":"Имя","field":"name","width":30,"size":128,"req":true})"},
      {"{field: login}",
       R"({"type":"input","title":"Логин","field":"login","width":25,"size":32})"},
      {"{field: code}", R"({"type":"input","title":"","field":"code","width":4,"size":6})"},
      {"{field: wide}", R"({"type":"input","title":"","field":"wide","width":30,"size":64})"},
      // A given type derives nothing but the default width 8; title and req still come.
      {"{field: name, type: text, size: 3}",
       R"({"type":"text","title":"Имя","field":"name","width":8,"size":3,"req":true})"},
      {"{field: id_role, type: combo}",
       R"({"type":"combo","title":"Группа","field":"id_role","width":8,"req":true})"},
      // Given width and title stay, even beyond the cap.
      {"{field: wide, width: 40, title: Широкое, inline: true}",
       R"({"type":"input","title":"Широкое","field":"wide","width":40,"size":64,"inline":true})"},
      {"{field: about}", R"({"type":"text","title":"О себе","field":"about","width":8})"},
      {"{field: id_role}",
       R"({"type":"link","title":"Группа","field":"id_role","width":25,"req":true,)"
       R"("link":"roles","linkedit":true})"},
      {"{field: branch}", R"({"type":"combo","title":"","field":"branch","width":25})"},
      {"{field: scans}", R"({"type":"file","title":"","field":"scans","width":25,"size":3})"},
      {"{field: photo}", R"({"type":"image","title":"","field":"photo","width":25,"size":1})"},
      {"{field: active}", R"({"type":"check","title":"","field":"active","width":13})"},
      {"{field: salary, size: 2}",
       R"({"type":"money","title":"","field":"salary","width":13,"size":2})"},
      {"{field: born}", R"({"type":"date","title":"","field":"born","width":13})"},
      {"{field: last}", R"({"type":"input","title":"","field":"last","width":8})"},
      {"{field: rate}", R"({"type":"input","title":"","field":"rate","width":8})"},
      {"{field: odd}", R"({"type":"input","title":"","field":"odd","width":8})"},
      {"{field: kind}", R"({"type":"combo","title":"","field":"kind","width":25,)"
                        R"("list":[{"id":1,"title":"Поставщик"},{"id":2,"title":"Банк"}]})"},
      {"{field: kinds}", R"({"type":"checks","title":"","field":"kinds","width":25,)"
                         R"("list":[{"id":1,"title":"Поставщик"},{"id":2,"title":"Банк"}]})"},
      // A virtual control names no column and is left exactly as written.
      {"{field: password, type: input, title: Пароль, width: 13, inline: true, virtual: true}",
       R"({"type":"input","title":"Пароль","field":"password","width":13,"inline":true,)"
       R"("virtual":true})"},
      // A control without a field is left as written; every member in its JSON place.
      {"{type: head, title: h, width: 5, size: 2, inline: true, req: true, link: roles, "
       "default: '7', linkedit: true, if: active, ifnot: born, list: [{id: 4, title: x}], "
       "ctrls: [{type: div}]}",
       R"({"type":"head","title":"h","field":"","width":5,"size":2,"inline":true,"req":true,)"
       R"("link":"roles","default":"7","linkedit":true,"if":"active","ifnot":"born",)"
       R"("list":[{"id":4,"title":"x"}],"ctrls":[{"type":"div","title":"","field":"","width":0}]})"},
  };
  // Each case is loaded as a fresh gui, so a control never sees another case's card.
  for (const auto& c : cases) {
    // The card gives no `name`, so it is keyed by its table and found below as "users".
    auto gui = Load(std::string("cards:\n- table: users\n  ctrls: [") + c.ctrl + "]");
    const Card* card = gui->Card("users");
    ASSERT_NE(card, nullptr) << c.ctrl;
    // Exactly one control is required, so completion neither adds nor drops controls.
    ASSERT_EQ(card->ctrls.size(), 1u) << c.ctrl;
    EXPECT_EQ(Dump(card->ctrls[0]), c.json) << c.ctrl;
  }
}

// Layout controls (tabs, tab, columns, div) keep width 0 and their own title. Field controls
// inside them are completed at every depth, including an `inline` flag given on the child.
TEST_F(GuiTest, LayoutChildrenAreCompletedButLayoutsKeepTheirOwnValues) {
  auto gui = Load(R"(
cards:
  - table: users
    title: Карточка
    ctrls:
      - type: tabs
        title: ats
        ctrls:
          - type: tab
            title: Первая
            ctrls:
              - type: columns
                ctrls:
                  - {type: div, ctrls: [{field: name}, {field: active, inline: true}]}
          - {type: tab, ctrls: [{field: photo}]}
)");
  const Card* card = gui->Card("users");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->title, "Карточка");
  const Ctrl& tabs = card->ctrls.at(0);
  EXPECT_EQ(tabs.width, 0);
  EXPECT_EQ(tabs.title, "ats");
  const Ctrl& second = tabs.ctrls.at(1);
  EXPECT_EQ(second.width, 0);
  EXPECT_EQ(second.title, "");  // a layout control takes no title from the schema
  EXPECT_EQ(Dump(second.ctrls.at(0)),
            R"({"type":"image","title":"","field":"photo","width":25,"size":1})");
  // The path is tabs, then the first tab, then its columns, then the div.
  const Ctrl& div = tabs.ctrls.at(0).ctrls.at(0).ctrls.at(0);
  EXPECT_EQ(div.width, 0);
  EXPECT_EQ(Dump(div.ctrls.at(0)),
            R"({"type":"input","title":"Имя","field":"name","width":30,"size":128,"req":true})");
  EXPECT_EQ(Dump(div.ctrls.at(1)),
            R"({"type":"check","title":"","field":"active","width":13,"inline":true})");
}

// Cards and grids that name an unknown table fail, and so do controls that name an unknown field.
// The error names the section and, for cards, the card name.
TEST_F(GuiTest, LoadErrorsHaveExactTexts) {
  struct Case {
    const char* gui;
    const char* error;
  };
  const Case cases[] = {
      {"cards: [{table: nosuch}]", "undefined table nosuch in gui cards yaml "},
      {"cards: [{table: nosuch, name: extra}]", "undefined table nosuch in gui cards yaml extra"},
      {"grids: [{table: nosuch, list: []}]", "undefined table nosuch in gui grids yaml"},
      {"cards: [{table: users, ctrls: [{field: nosuch}]}]", "unknown field nosuch in table users"},
      // Nested controls are checked too, and roles has no `login`.
      {"cards: [{table: roles, ctrls: [{type: tabs, ctrls: [{type: tab, ctrls: [{field: "
       "login}]}]}]}]",
       "unknown field login in table roles"},
  };
  for (const auto& c : cases) {
    auto r = LoadGui(c.gui, *base_);
    ASSERT_FALSE(r.ok()) << c.gui;
    EXPECT_EQ(r.error().Text(), c.error) << c.gui;
  }
  // Three broken inputs: a cut-off flow sequence, a map where a sequence is expected, and a
  // version that is not an integer. Each is reported by the YAML parser's own message.
  for (const char* broken : {"cards: [1,", "cards: {table: users}", "version: x"}) {
    auto r = LoadGui(broken, *base_);
    ASSERT_FALSE(r.ok()) << broken;
    // `rfind` at position 0 is a prefix test: only the start of the parser text is fixed.
    EXPECT_EQ(r.error().Text().rfind("yaml-cpp: error at line", 0), 0u) << r.error().Text();
  }
}

// Cards are looked up by their `name`, which defaults to the table. Grids are looked up by table.
// A table without a card or grid gives null.
TEST_F(GuiTest, CardsAreKeyedByNameAndGridsByTable) {
  auto gui = Load(R"(
version: 2
name: m
grids:
  - table: users
    fix: [name]
    list:
      - {id: 1, title: По умолчанию, columns: [name, nosuch, login]}
      - {id: 2, title: Коротко, columns: [name]}
cards:
  - {table: users, ctrls: [{field: name}]}
  - {table: users, name: userslite, title: Кратко, ctrls: [{field: login}]}
)");
  EXPECT_EQ(gui->version, 2);
  ASSERT_NE(gui->Card("users"), nullptr);
  EXPECT_EQ(gui->Card("users")->name, "users");
  ASSERT_NE(gui->Card("userslite"), nullptr);
  EXPECT_EQ(gui->Card("userslite")->table, "users");
  EXPECT_EQ(gui->Card("roles"), nullptr);

  // A column that is no field loads; the listing skips it.
  const Grid* grid = gui->Grid("users");
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->fix, std::vector<std::string>{"name"});
  ASSERT_EQ(grid->list.size(), 2u);
  // Columns are not checked against the table at load, so "nosuch" stays in the list in its place.
  EXPECT_EQ(nlohmann::ordered_json(grid->list[0]).dump(),
            R"({"id":1,"title":"По умолчанию","columns":["name","nosuch","login"]})");
  EXPECT_EQ(gui->Grid("roles"), nullptr);
}

// A main gui takes loaded modules one by one. A card name or grid table already defined, in the
// main gui, an earlier module or the same module, refuses the whole module.
TEST_F(GuiTest, MergeAddsModulesAndRefusesRedefinitions) {
  struct Case {
    const char* what;
    std::vector<std::string> modules;
    // Compared with the text of the first failed merge; the loop stops there.
    const char* error;  // empty: every merge succeeds
  };
  const Case cases[] = {
      {"cards and grids of different modules",
       {"name: first\ncards: [{table: users}]", "name: second\ngrids: [{table: users, list: []}]"},
       ""},
      {"two modules define a grid for users",
       {"name: first\ngrids: [{table: users, list: []}]",
        "name: second\ngrids: [{table: users, list: []}]"},
       "table users is redefined in module second"},
      {"two modules define the card users",
       {"name: first\ncards: [{table: users}]", "name: second\ncards: [{table: users}]"},
       "table users is redefined in module second"},
      {"a card of another name for the same table",
       {"name: first\ncards: [{table: users}]", "name: second\ncards: [{table: users, name: u2}]"},
       ""},
      {"a module repeats a card name of its own",
       {"name: first\ncards: [{table: roles}, {table: roles}]"},
       "table roles is redefined in module first"},
  };
  for (const auto& c : cases) {
    // A fresh main gui per case keeps the modules of one case from clashing with the next.
    auto main = Load("name: app");
    std::string err;
    for (const auto& text : c.modules) {
      // The loaded module is handed over to `MergeGui` by value, as a `unique_ptr`.
      Status st = MergeGui(*main, Load(text));
      if (!st.ok()) {
        err = st.error().Text();
        break;
      }
    }
    EXPECT_EQ(err, c.error) << c.what;
    if (err.empty()) {
      // On success each merged module is kept as an entry of `modules`.
      EXPECT_EQ(main->modules.size(), c.modules.size()) << c.what;
    }
  }

  // A failed merge adds nothing, so nothing points into the dropped module.
  auto main = Load("name: app\ngrids: [{table: users, list: []}]");
  // This module's `roles` card is new, but its `users` grid clashes with the main gui. The check
  // below shows the card is not added on its own.
  ASSERT_FALSE(
      MergeGui(*main, Load("name: m\ncards: [{table: roles}]\ngrids: [{table: users}]")).ok());
  EXPECT_EQ(main->Card("roles"), nullptr);
  EXPECT_TRUE(main->modules.empty());

  // Lookups on the main gui reach the merged modules.
  ASSERT_TRUE(MergeGui(*main, Load("name: m\ncards: [{table: roles, title: Группа}]")).ok());
  ASSERT_NE(main->Card("roles"), nullptr);
  EXPECT_EQ(main->Card("roles")->title, "Группа");
}

// A `GridItem` converts to JSON and back with its three members. Keys missing from the input leave
// members empty instead of failing.
TEST(GuiJsonTest, GridItemRoundTrip) {
  GridItem in{7, "Мой", {"a", "b"}};
  nlohmann::json j = in;
  GridItem out = j.get<GridItem>();
  EXPECT_EQ(out.id, 7);
  EXPECT_EQ(out.title, "Мой");
  EXPECT_EQ(out.columns, (std::vector<std::string>{"a", "b"}));
  GridItem sparse = nlohmann::json::parse(R"({"id": 3})").get<GridItem>();
  EXPECT_EQ(sparse.id, 3);
  EXPECT_TRUE(sparse.title.empty() && sparse.columns.empty());
}

// Loads the base and gui descriptions built into the program's resources. Unlike the fixture, it
// calls no `PostInit` before `LoadGui`.
TEST(GuiCoreTest, BuiltInDescriptionLoadsAgainstTheCoreBase) {
  auto baseText = core::res::Get("base/app.yaml");
  auto guiText = core::res::Get("gui/app.yaml");
  ASSERT_TRUE(baseText && guiText);
  auto base = engine::LoadBase(*baseText);
  ASSERT_TRUE(base.ok()) << base.error().Text();
  // `base` holds a result whose value is a `unique_ptr`, hence the double dereference.
  auto gui = LoadGui(*guiText, **base);
  ASSERT_TRUE(gui.ok()) << gui.error().Text();
  EXPECT_EQ((*gui)->name, "app");
  const Card* test = (*gui)->Card("test");
  ASSERT_NE(test, nullptr);
  // The test card's name field is completed like any str field: its size of 64 gives 51, capped to
  // width 30.
  EXPECT_EQ(Dump(test->ctrls.at(0)),
            R"({"type":"input","title":"Наименование","field":"name","width":30,"size":64})");
  ASSERT_NE((*gui)->Grid("test"), nullptr);
}

}  // namespace
}  // namespace avto::gui
