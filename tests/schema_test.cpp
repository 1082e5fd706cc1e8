/*
 * Tests the schema engine: loading YAML descriptions into a Base, merging module bases into the
 * main one, and resolving links with PostInit. The local Build helper replays the start-up order
 * and reports the stage that failed together with its error text, so the error cases can check
 * both. The remaining tests inspect what a successful build leaves behind: tables, fields, flags,
 * titles and joined lists. They also check the built-in core description from resources, whose
 * colour rows are inserted into an in-memory SQLite table to prove the text is usable SQL.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/resources.h"
#include "engine/schema.h"

namespace avto::engine {
namespace {

// Returns the loaded base, or an empty default Base after recording a non-fatal failure, so a test
// can go on without dereferencing null. The streamed message is only built when the check fails,
// so error() is read only after a failed load.
std::unique_ptr<Base> MustLoad(std::string_view text) {
  auto r = LoadBase(text);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? std::move(r).value() : std::make_unique<Base>();
}

// Where a schema build stops.
enum class Stage { kLoad, kMerge, kPostInit, kNone };

// The default value, kNone with an empty error, means every stage passed; `return {}` at the end
// of Build yields it.
struct BuildOutcome {
  Stage stage = Stage::kNone;
  std::string error;
};

// Runs the start-up order: the core text, each module loaded and merged, then links resolved.
BuildOutcome Build(std::string_view core, const std::vector<std::string>& modules,
                   std::unique_ptr<Base>* out = nullptr) {
  // The core text is loaded first and becomes the base that every module is merged into.
  auto main = LoadBase(core);
  if (!main.ok()) return {Stage::kLoad, main.error().Text()};
  for (const auto& text : modules) {
    // Each module is loaded on its own, without the main base. A combo link must therefore be
    // declared in the same text, which is why links to core or other modules' combos fail at
    // kLoad.
    auto mod = LoadBase(text);
    if (!mod.ok()) return {Stage::kLoad, mod.error().Text()};
    // The module base is moved into MergeBase. The loop stops at the first failed load or merge,
    // so later modules are never looked at.
    Status st = MergeBase(**main, std::move(mod).value());
    if (!st.ok()) return {Stage::kMerge, st.error().Text()};
  }
  // Links are resolved only once, after every merge, so a link may name a table that a later
  // module declares.
  Status st = PostInit(**main);
  if (!st.ok()) return {Stage::kPostInit, st.error().Text()};
  // `out` is filled only when all stages pass; on any failure it keeps whatever it held.
  if (out) *out = std::move(main).value();
  return {};
}

// A minimal core with the combo `kinds` and the table `roles`. The error cases collide with these
// or link to them.
constexpr const char* kCore = R"(
version: 13
name: app
combos:
  - {name: kinds, list: [{id: 1, title: one}, {id: 2, title: two}]}
tables:
  - name: roles
    fields: [{name: id, type: int}, {name: name, type: str, size: 128}]
)";

// One expected failure: a label for messages, the module texts merged after kCore, and the stage
// and exact text Build must report.
struct ErrorCase {
  const char* what;
  std::vector<std::string> modules;
  Stage stage;
  const char* error;
};

// Duplicate tables surface at kMerge even when both copies sit in one module, although LoadBase
// alone accepts them (see the test of same-name tables below).
TEST(SchemaTest, BuildErrorsAreReportedAtTheirStageWithExactTexts) {
  const ErrorCase cases[] = {
      {"combo unknown in its own description",
       {"name: a\ntables:\n- name: t\n  fields: [{name: id, type: int}, "
        "{name: k, type: combo, link: nosuch}]"},
       Stage::kLoad,
       "unknown combo link nosuch"},
      {"check field on a combo of the core description",
       {"name: a\ntables:\n- name: t\n  fields: [{name: id, type: int}, "
        "{name: k, type: check, link: kinds}]"},
       Stage::kLoad,
       "unknown combo link kinds"},
      {"combo declared by another module",
       {"name: a\ncombos: [{name: sizes, list: [{id: 1, title: s}]}]",
        "name: b\ntables:\n- name: t\n  fields: [{name: id, type: int}, "
        "{name: k, type: combo, link: sizes}]"},
       Stage::kLoad,
       "unknown combo link sizes"},
      {"two modules declare users",
       {"name: first\ntables: [{name: users, fields: [{name: id, type: int}]}]",
        "name: second\ntables: [{name: users, fields: [{name: id, type: int}]}]"},
       Stage::kMerge,
       "table users is redefined in module second"},
      {"module redeclares a core table",
       {"name: m\ntables: [{name: roles, fields: [{name: id, type: int}]}]"},
       Stage::kMerge,
       "table roles is redefined in module m"},
      {"one module declares a table twice",
       {"name: m\ntables: [{name: t, fields: []}, {name: t, fields: []}]"},
       Stage::kMerge,
       "table t is redefined in module m"},
      {"module redeclares a core combo",
       {"name: m\ncombos: [{name: kinds, list: []}]"},
       Stage::kMerge,
       "combo kinds is redefined in module m"},
      {"link to a table nobody declares",
       {"name: m\ntables:\n- name: t\n  fields: [{name: id, type: int}, "
        "{name: r, type: link, link: nowhere}]"},
       Stage::kPostInit,
       "unknown link table to nowhere"},
  };
  for (const auto& c : cases) {
    BuildOutcome got = Build(kCore, c.modules);
    // The error text is streamed too, so a wrong stage shows what actually went wrong.
    EXPECT_EQ(got.stage, c.stage) << c.what << ": " << got.error;
    EXPECT_EQ(got.error, c.error) << c.what;
  }
}

// Every broken text must fail to load, with an error that starts with the parser's own prefix.
TEST(SchemaTest, YamlErrorsCarryTheParserMessage) {
  const char* broken[] = {
      "tables: [1,",                           // unterminated flow list
      "version: abc",                          // not an integer
      "tables:\n- name: t\n  fields: {a: 1}",  // a map where a list belongs
      "- a\n- b",                              // not a map at all
  };
  for (const char* text : broken) {
    auto r = LoadBase(text);
    ASSERT_FALSE(r.ok()) << text;
    // `rfind(prefix, 0) == 0` is a starts-with test: the search may only match at position 0.
    EXPECT_EQ(r.error().Text().rfind("yaml-cpp: error at line", 0), 0u) << r.error().Text();
  }
  // An empty text is an empty description, not an error.
  auto empty = LoadBase("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE((*empty)->tables.empty());
}

// Each link field adds "table,field" of its own table to the `joined` list of the table it points
// at. Links resolve even to the module merged after the one that uses them.
TEST(SchemaTest, LinksResolveAcrossModulesAndFillJoined) {
  std::unique_ptr<Base> base;
  // `cars` refers to `models`, which a later module declares, and to itself.
  BuildOutcome got =
      Build(kCore,
            {R"(
name: avto
tables:
  - name: cars
    fields:
      - {name: id, type: int}
      - {name: model, type: link, link: models}
      - {name: trailer, type: link, link: cars}
      - {name: role, type: link, link: roles}
      - {name: loose, type: link}
)",
             "name: lookups\ntables: [{name: models, fields: [{name: id, type: int}]}]"},
            &base);
  ASSERT_EQ(got.stage, Stage::kNone) << got.error;

  using V = std::vector<std::string>;
  // The self-link `trailer` lands on `cars` itself. `loose` has no target, adds nothing and does
  // not fail the build.
  EXPECT_EQ(base->Schema("cars")->joined, V{"cars,trailer"});
  EXPECT_EQ(base->Schema("models")->joined, V{"cars,model"});
  EXPECT_EQ(base->Schema("roles")->joined, V{"cars,role"});
  // The core list keeps the core tables only; merged ones are reached by name and by module.
  ASSERT_EQ(base->tablesList.size(), 1u);
  ASSERT_EQ(base->modules.size(), 2u);
  EXPECT_EQ(base->modules[1]->name, "lookups");

  // Resolving again gives the same entries, not doubled ones.
  ASSERT_TRUE(PostInit(*base).ok());
  EXPECT_EQ(base->Schema("cars")->joined, V{"cars,trailer"});
}

// The module declares `fresh` before the clashing `roles`. The failed merge must leave neither
// `fresh` nor a module record, so the whole module is rejected, not partly applied.
TEST(SchemaTest, FailedMergeLeavesTheMainBaseUntouched) {
  auto main = MustLoad(kCore);
  Status st = MergeBase(
      *main, MustLoad("name: m\ntables: [{name: fresh, fields: []}, {name: roles, fields: []}]"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(main->Schema("fresh"), nullptr);
  EXPECT_TRUE(main->modules.empty());
}

// A description's `lang` map gives titles to its own tables and fields that have none. An explicit
// title is kept, a name missing from `lang` stays empty, and a module's fields never take titles
// from the core's `lang`.
TEST(SchemaTest, TitlesComeFromTheLangOfTheirOwnDescription) {
  std::unique_ptr<Base> base;
  ASSERT_EQ(Build(R"(
name: app
tables:
  - name: people
    fields:
      - {name: id, type: int}
      - {name: fio, type: str, size: 64}
      - {name: phone, type: str, size: 20, title: Мобильный}
      - {name: nickname, type: str, size: 20}
  - {name: titled, title: Свой, fields: []}
lang: {people: Люди, fio: ФИО, phone: Телефон, note: Заметка, titled: Чужой}
)",
                  {"name: m\ntables: [{name: notes, fields: [{name: id, type: int}, "
                   "{name: note, type: text}, {name: fio, type: str}]}]"},
                  &base)
                .stage,
            Stage::kNone);
  const Table* people = base->Schema("people");
  EXPECT_EQ(people->title, "Люди");
  EXPECT_EQ(people->FieldByName("fio")->title, "ФИО");
  EXPECT_EQ(people->FieldByName("phone")->title, "Мобильный");  // given titles stay
  EXPECT_EQ(people->FieldByName("nickname")->title, "");        // no lang entry
  EXPECT_EQ(base->Schema("titled")->title, "Свой");
  // The core lang does not reach into a module's fields.
  const Table* notes = base->Schema("notes");
  EXPECT_EQ(notes->title, "");
  EXPECT_EQ(notes->FieldByName("note")->title, "");
  EXPECT_EQ(notes->FieldByName("fio")->title, "");
}

TEST(SchemaTest, FieldsGetTypeSizeFlagsAndItems) {
  auto base = MustLoad(R"(
name: m
combos:
  - name: orgtype
    list: [{id: 1, title: Поставщик}, {id: 2, title: Покупатель}, {id: 4, title: Банк}]
tables:
  - name: t
    flags: memory extra
    fields:
      - {name: id, type: int}
      - {name: docs, type: file}
      - {name: scans, type: file, size: 3}
      - {name: photo, type: image}
      - {name: code, type: str, flags: char linked req}
      - {name: secret, type: str, size: 8, flags: hidden}
      - {name: quiet, type: int, flags: nogrid filter}
      - {name: when, type: utime, flags: now}
      - {name: ok, type: bool, flags: checked}
      - {name: owner, type: link, link: t, flags: edit combo linked shiny}
      - {name: roles, type: check, link: orgtype, list: [{id: 9, title: replaced}]}
      - {name: mine, type: combo, list: [{id: 5, title: own}]}
      - {name: weird, type: blob}
)");
  const Table* t = base->Schema("t");
  ASSERT_NE(t, nullptr);
  // `extra` is not a known table flag and `shiny` is not a known field flag; since the load
  // succeeds, unknown flag words are ignored.
  EXPECT_TRUE(t->isMemory);
  // `linked` lists the fields flagged linked in declaration order: `code` (5th) before `owner`
  // (10th).
  EXPECT_EQ(t->linked, (std::vector<std::string>{"code", "owner"}));

  struct Want {
    const char* name;
    int index;
    ColumnType type;
    int size;
  };
  // The index is the position in the field list, counting `id` as 0, so `roles` is 10 and `weird`
  // is 12. Files and images default to size 1, a `str` without a size stays 0, and the type `blob`
  // maps to kUnknown.
  const Want wants[] = {
      {"docs", 1, kFile, 1}, {"scans", 2, kFile, 3},   {"photo", 3, kImage, 1},
      {"code", 4, kStr, 0},  {"roles", 10, kCheck, 0}, {"weird", 12, kUnknown, 0},
  };
  for (const auto& w : wants) {
    const Field* f = t->FieldByName(w.name);
    ASSERT_NE(f, nullptr) << w.name;
    EXPECT_EQ(f->index, w.index) << w.name;
    EXPECT_EQ(f->colType, w.type) << w.name;
    EXPECT_EQ(f->size, w.size) << w.name;
  }
  EXPECT_EQ(t->FieldByName("nosuch"), nullptr);

  const Field& code = *t->FieldByName("code");
  EXPECT_TRUE(code.IsChar() && code.IsLinked() && code.IsReq());
  // Only the flags a field names are set, except that `hidden` also implies no-grid, as `secret`
  // shows.
  EXPECT_FALSE(code.IsNoGrid() || code.IsHidden() || code.IsFilter());
  const Field& secret = *t->FieldByName("secret");
  EXPECT_TRUE(secret.IsHidden());
  EXPECT_TRUE(secret.IsNoGrid());  // hidden alone keeps a field out of the grid
  const Field& quiet = *t->FieldByName("quiet");
  EXPECT_TRUE(quiet.IsNoGrid() && quiet.IsFilter());
  EXPECT_FALSE(quiet.IsHidden());
  EXPECT_TRUE(t->FieldByName("when")->IsNow());
  EXPECT_TRUE(t->FieldByName("ok")->IsChecked());
  const Field& owner = *t->FieldByName("owner");
  EXPECT_TRUE(owner.IsEditable() && owner.IsCombo() && owner.IsLinked());

  // A combo link replaces the written items; without a link they are kept.
  const auto& roles = t->FieldByName("roles")->list;
  // `roles` links `orgtype`, so its written item (id 9) is replaced by the combo's three items,
  // the third being id 4.
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[2].id, 4);
  EXPECT_EQ(roles[2].title, "Банк");
  const auto& mine = t->FieldByName("mine")->list;
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].title, "own");
}

// Type words are matched exactly: "Str" and the empty word both give 0.
TEST(SchemaTest, ColumnTypeWords) {
  const std::pair<const char*, int> words[] = {
      {"str", 1},    {"int", 2},    {"text", 3},   {"file", 4},  {"utime", 5},
      {"link", 6},   {"bool", 7},   {"num", 8},    {"money", 9}, {"date", 10},
      {"combo", 11}, {"check", 12}, {"image", 13}, {"Str", 0},   {"", 0},
  };
  for (const auto& [word, value] : words) EXPECT_EQ(ColumnTypeOf(word), value) << word;
}

// Within one text, a repeated table name stays twice in the ordered list, while the name map keeps
// the later table, the one with field `b`.
TEST(SchemaTest, LaterTableOfTheSameNameWinsInTheMapOnly) {
  auto base = MustLoad(
      "tables: [{name: t, fields: [{name: a, type: int}]}, "
      "{name: t, fields: [{name: b, type: int}]}]");
  ASSERT_EQ(base->tablesList.size(), 2u);
  ASSERT_EQ(base->tables.size(), 1u);
  EXPECT_NE(base->Schema("t")->FieldByName("b"), nullptr);
}

// ---- the built-in core description ----

int64_t CountRows(std::string_view valNames, std::string_view values) {
  // Creates a throwaway table c(light, dark) and runs an INSERT built from the given column names
  // and VALUES text. It returns the rows inserted according to sqlite3_changes, or -1 if the
  // statement failed. sqlite3_free accepts the null left when there is no error.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  std::string sql = "CREATE TABLE c(light, dark); INSERT INTO c (" + std::string(valNames) +
                    ") VALUES " + std::string(values) + ";";
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  int64_t n = rc == SQLITE_OK ? sqlite3_changes(db) : -1;
  sqlite3_close(db);
  return n;
}

TEST(SchemaTest, BuiltInCoreDescription) {
  auto text = core::res::Get("base/app.yaml");
  ASSERT_TRUE(text);
  std::unique_ptr<Base> base;
  // The built-in core text must build on its own, with no modules merged.
  ASSERT_EQ(Build(*text, {}, &base).stage, Stage::kNone);
  EXPECT_EQ(base->version, 13);
  EXPECT_EQ(base->name, "app");

  std::vector<std::string> names;
  for (const auto& t : base->tablesList) names.push_back(t->name);
  // The core table order is fixed; `roles` is last.
  EXPECT_EQ(names, (std::vector<std::string>{"test", "colors", "settings", "storage", "delstorage",
                                             "roles"}));

  // Columns as "name type size" in order, and the indexes, of the tables the engine uses.
  auto columns = [&](const char* table) {
    std::string out;
    for (const Field& f : base->Schema(table)->fields) {
      out += f.name + " " + f.type + " " + std::to_string(f.size) + "; ";
    }
    return out;
  };
  EXPECT_EQ(columns("settings"), "id int 0; name str 64; value str 512; ");
  EXPECT_EQ(columns("storage"),
            "id int 0; tbl str 32; col str 32; iditem int 0; name str 255; size int 0; "
            "comment str 255; unit int 0; offset int 0; modtime utime 0; mime str 32; "
            "preview int 0; params str 255; ");
  EXPECT_EQ(columns("delstorage"),
            "id int 0; idfile int 0; name str 255; size int 0; unit int 0; offset int 0; "
            "preview int 0; ");
  EXPECT_EQ(columns("roles"), "id int 0; name str 128; rights str 255; ");
  EXPECT_EQ(columns("colors"), "id int 0; light str 6; dark str 6; ");
  EXPECT_EQ(columns("test"),
            "id int 0; name str 64; value str 255; num int 0; comment text 0; files file 3; "
            "file file 1; id_role link 0; ");

  const Table& storage = *base->Schema("storage");
  // `storage` must have exactly two indexes; the second, `items`, covers (tbl, col, iditem).
  ASSERT_EQ(storage.indexes.size(), 2u);
  EXPECT_EQ(storage.indexes[1].name, "items");
  EXPECT_EQ(storage.indexes[1].columns, (std::vector<std::string>{"tbl", "col", "iditem"}));
  EXPECT_EQ(base->Schema("settings")->indexes.at(0).columns, std::vector<std::string>{"name"});
  EXPECT_EQ(base->Schema("delstorage")->indexes.at(0).name, "unit");
  EXPECT_EQ(base->Schema("test")->indexes.at(0).name, "name");

  const Field& roleName = *base->Schema("roles")->FieldByName("name");
  EXPECT_TRUE(roleName.IsLinked() && roleName.IsReq() && roleName.IsFilter());
  // `test.id_role` links `roles`, so after PostInit `roles` is joined from that field.
  EXPECT_EQ(base->Schema("roles")->joined, std::vector<std::string>{"test,id_role"});

  const Table& colors = *base->Schema("colors");
  EXPECT_TRUE(colors.isMemory);
  EXPECT_EQ(colors.linked, (std::vector<std::string>{"light", "dark"}));
  EXPECT_TRUE(colors.FieldByName("dark")->IsChar());
  EXPECT_EQ(colors.valNames, "light,dark");
  // The stored VALUES text must insert 11 rows into the two columns named by valNames.
  EXPECT_EQ(CountRows(colors.valNames, colors.values), 11);
  EXPECT_EQ(colors.values.rfind("('FAC7C7','721422'), ", 0), 0u);
  EXPECT_NE(colors.values.find("('d8dddd','26252D')"), std::string::npos);

  EXPECT_EQ(base->Schema("test")->title, "Тест");
  EXPECT_EQ(base->Schema("roles")->title, "Группы");
  EXPECT_EQ(base->Schema("test")->FieldByName("comment")->title, "Комментарий");
  EXPECT_EQ(base->Schema("settings")->FieldByName("value")->title, "Значение");
  // The core `lang` must hold a non-empty entry for each listed key, including words that none of
  // the core tables checked above uses.
  for (const char* key : {"test", "comment", "email", "fio", "last", "login", "name", "passhash",
                          "phone", "role", "roles", "telegram", "users", "value"}) {
    EXPECT_FALSE(base->lang[key].empty()) << key;
  }
}

}  // namespace
}  // namespace avto::engine
