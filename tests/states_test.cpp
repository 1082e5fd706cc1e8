#include "services/states.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <thread>

#include "testutil.h"

namespace avto::services::states {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A value with the kind of every node spelled out, so that comparisons see Int vs Int64 vs
// Float and a branch vs a text map even where the JSON forms agree.
json Typed(const Value& v) {
  if (const auto* list = std::get_if<List>(&v.data)) {
    json out = json::array();
    for (const Value& item : *list) out.push_back(Typed(item));
    return json{{"list", out}};
  }
  if (const auto* branch = std::get_if<Branch>(&v.data)) {
    json out = json::object();
    for (const auto& [name, item] : *branch) out[name] = Typed(item);
    return json{{"branch", out}};
  }
  return json::array({static_cast<int>(v.kind()), ToJson(v)});
}

engine::FilterInfo Filter(std::string column, bool notFlag, int type, std::string value,
                          std::string raw, std::string prev) {
  engine::FilterInfo f;
  f.column = std::move(column);
  f.notFlag = notFlag;
  f.type = type;
  f.value = std::move(value);
  f.raw = std::move(raw);
  f.prev = std::move(prev);
  return f;
}

gui::Grid SampleGrid() {
  gui::Grid g;
  g.table = "cars";
  g.fix = {"regsign"};
  g.list = {{1, "Основные", {"model", "vin"}}, {7, "Мои", {"year"}}};
  return g;
}

Value Tree(std::initializer_list<std::pair<const std::string, Value>> items) {
  return Value{Branch(items)};
}

class StatesTest : public ::testing::Test {
 protected:
  std::shared_ptr<States> Fresh(int64_t id = 1) {
    auto s = States::Load(dir.path(), id);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? *s : nullptr;
  }
  test::TempDir dir;
};

// Every kind is written to the file and read back by a new object (as after a restart) with
// the same kind and value, nested ones included.
TEST_F(StatesTest, EveryKindSurvivesSaveAndLoad) {
  struct Case {
    const char* key;
    Value value;
  };
  const std::vector<Case> cases = {
      {"tables/cars/sort", Value{std::string("regsign")}},
      {"empty text", Value{std::string()}},
      {"unicode", Value{std::string("Open Sans — шрифт")}},
      {"tables/cars/sortdesc", Value{false}},
      {"yes", Value{true}},
      {"tables/cars/perpage", Value{25}},
      {"negative int", Value{-7}},
      {"small int64", Value{int64_t{3}}},
      {"last", Value{int64_t{1741521900}}},
      {"big int64", Value{int64_t{-(int64_t{1} << 62)}}},
      {"whole float", Value{3.0}},
      {"float", Value{3.9}},
      {"tables/cars/filter", Value{FilterList{Filter("regsign", true, 3, "А123", "а123", "1"),
                                              Filter("year", false, 5, "", "", "")}}},
      {"empty filters", Value{FilterList{}}},
      {"tables/cars/grids", Value{SampleGrid()}},
      {"names", Value{TextMap{{"a", "1"}, {"b", ""}}}},
      {"empty names", Value{TextMap{}}},
      {"list", Value{List{Value{1.5}, Value{std::string("x")}, Value{}, Value{List{Value{true}}},
                          Tree({{"k", Value{std::string("v")}}})}}},
      {"empty list", Value{List{}}},
      {"deep", Tree({{"a", Tree({{"b", Tree({{"c", Value{int64_t{9}}}})}})},
                     {"texts", Tree({{"x", Value{std::string("1")}}})}})},
      {"empty branch", Tree({})},
  };
  {
    auto s = Fresh();
    for (const Case& c : cases) s->Set(c.key, c.value);
  }
  auto loaded = Fresh();
  for (const Case& c : cases) {
    auto got = loaded->Get(c.key);
    ASSERT_TRUE(got.has_value()) << c.key;
    EXPECT_EQ(Typed(*got), Typed(c.value)) << c.key;
  }
  // The filters keep all their members, the grid set all its items.
  auto filters = loaded->GetFilters("tables/cars/filter");
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].column, "regsign");
  EXPECT_TRUE(filters[0].notFlag);
  EXPECT_EQ(filters[0].type, 3);
  EXPECT_EQ(filters[0].value, "А123");
  EXPECT_EQ(filters[0].raw, "а123");
  EXPECT_EQ(filters[0].prev, "1");
  gui::Grid grid = loaded->GetGrid("tables/cars/grids");
  EXPECT_EQ(grid.table, "cars");
  EXPECT_EQ(grid.fix, std::vector<std::string>{"regsign"});
  ASSERT_EQ(grid.list.size(), 2u);
  EXPECT_EQ(grid.list[1].id, 7);
  EXPECT_EQ(grid.list[1].title, "Мои");
  EXPECT_EQ(grid.list[1].columns, std::vector<std::string>{"year"});
}

// The kinds whose typed read answers the stored value: a read returns the stored value exactly
// when its result does not depend on the default.
std::set<Kind> Readable(const States& s, std::string_view key) {
  std::set<Kind> out;
  if (s.GetStr(key, "d1") == s.GetStr(key, "d2")) out.insert(Kind::Text);
  if (s.GetBool(key, false) == s.GetBool(key, true)) out.insert(Kind::Bool);
  if (s.GetInt(key, 1) == s.GetInt(key, 2)) out.insert(Kind::Int);
  if (s.GetInt64(key, 1) == s.GetInt64(key, 2)) out.insert(Kind::Int64);
  if (s.GetFloat(key, 1) == s.GetFloat(key, 2)) out.insert(Kind::Float);
  FilterList f1, f2{engine::FilterInfo{}};
  if (s.GetFilters(key, f1).size() == s.GetFilters(key, f2).size()) out.insert(Kind::Filters);
  gui::Grid g1, g2;
  g2.table = "other";
  if (s.GetGrid(key, g1).table == s.GetGrid(key, g2).table) out.insert(Kind::Grid);
  TextMap m1, m2{{"x", "y"}};
  if (s.GetTextMap(key, m1) == s.GetTextMap(key, m2)) out.insert(Kind::TextMap);
  if (s.GetMap(key).has_value()) out.insert(Kind::Branch);
  return out;
}

TEST_F(StatesTest, TypedReadsAnswerOnlyTheExactKind) {
  struct Case {
    Value value;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {Value{std::string("25")}, Kind::Text},
      {Value{true}, Kind::Bool},
      {Value{25}, Kind::Int},
      {Value{int64_t{25}}, Kind::Int64},
      {Value{25.0}, Kind::Float},
      {Value{FilterList{Filter("id", false, 1, "1", "", "")}}, Kind::Filters},
      {Value{SampleGrid()}, Kind::Grid},
      {Value{TextMap{{"a", "b"}}}, Kind::TextMap},
      {Tree({{"a", Value{std::string("b")}}}), Kind::Branch},
  };
  for (const Case& c : cases) {
    auto s = Fresh();
    s->Set("k", c.value);
    EXPECT_EQ(Readable(*s, "k"), std::set<Kind>{c.kind}) << Typed(c.value);
    // A read of another kind does not remove the value.
    EXPECT_EQ(Typed(*s->Get("k")), Typed(c.value));
    // After a restart the same holds.
    EXPECT_EQ(Readable(*Fresh(), "k"), std::set<Kind>{c.kind}) << Typed(c.value);
  }
  // A list has no typed read of its own; it is reached as "any".
  auto s = Fresh();
  s->SetJson("arr", json::array({1, 2}));
  EXPECT_TRUE(Readable(*s, "arr").empty());
  EXPECT_EQ(s->GetJson("arr"), json::array({1.0, 2.0}));
}

TEST_F(StatesTest, KeyPathsWalkBranches) {
  auto s = Fresh();
  // Empty segments before the last are skipped.
  s->SetStr("a//b", "1");
  EXPECT_EQ(s->GetStr("a/b"), "1");
  EXPECT_EQ(s->GetStr("/a/b"), "1");
  EXPECT_EQ(s->GetStr("a///b"), "1");
  // The last segment is used as it is, even when empty.
  s->SetStr("a/", "empty");
  EXPECT_EQ(s->GetStr("a/"), "empty");
  EXPECT_EQ(s->GetStr("a//"), "empty");
  EXPECT_EQ(s->GetMap("a")->size(), 2u);
  s->SetStr("", "root");
  EXPECT_EQ(s->GetStr(""), "root");
  EXPECT_EQ(s->GetStr("/"), "root");

  // A read through a leaf answers the default and changes nothing.
  s->SetStr("font", "Open Sans");
  EXPECT_EQ(s->GetInt("font/size", 14), 14);
  EXPECT_EQ(s->GetJson("font/size", "def"), "def");
  EXPECT_FALSE(s->Get("font/size").has_value());
  EXPECT_EQ(s->GetStr("font"), "Open Sans");
  // A missing branch too.
  EXPECT_EQ(s->GetStr("nothing/here", "d"), "d");
  EXPECT_FALSE(s->GetMap("nothing").has_value());

  // A write through a leaf replaces it by a branch.
  s->SetInt("font/size", 12);
  EXPECT_EQ(s->GetStr("font", "gone"), "gone");
  ASSERT_TRUE(s->GetMap("font").has_value());
  EXPECT_EQ(s->GetInt("font/size"), 12);
  // A leaf write replaces a whole branch.
  s->SetStr("font", "PT Sans");
  EXPECT_FALSE(s->GetMap("font").has_value());
  EXPECT_EQ(s->GetStr("font"), "PT Sans");

  // A JSON object becomes a branch whose members are sub-keys.
  s->SetJson("tables/cars/width", json{{"regsign", 120}, {"model", 80.5}});
  EXPECT_EQ(s->GetFloat("tables/cars/width/regsign"), 120.0);
  EXPECT_EQ(s->GetMap("tables/cars/width")->size(), 2u);
  s->SetJson("tables/cars/width/vin", 60);
  EXPECT_EQ(s->GetJson("tables/cars/width"),
            (json{{"regsign", 120.0}, {"model", 80.5}, {"vin", 60.0}}));
  // Null stores nothing.
  s->SetJson("tables/cars/width", nullptr);
  EXPECT_EQ(s->GetMap("tables/cars/width")->size(), 3u);
}

TEST_F(StatesTest, FileLocation) {
  EXPECT_EQ(StateFile("/d", StateID(0, 3)), fs::path("/d/3.gob"));
  EXPECT_EQ(StateFile("/d", StateID(12, 5)), fs::path("/d/12/5.gob"));
  EXPECT_EQ(StateID(12, 5), 12 * (int64_t{1} << 32) + 5);
  EXPECT_EQ(StateFile("/d", StateID(0, 1), "bak"), fs::path("/d/1.bak"));

  fs::create_directory(dir.path() / "12");
  auto s = Fresh(StateID(12, 5));
  s->SetInt("tables/cars/perpage", 50);
  EXPECT_TRUE(fs::exists(dir.path() / "12" / "5.gob"));
  EXPECT_FALSE(fs::exists(dir.path() / "5.gob"));
  Fresh(StateID(0, 3))->SetStr("font", "x");
  EXPECT_TRUE(fs::exists(dir.path() / "3.gob"));
  EXPECT_EQ(Fresh(StateID(12, 5))->GetInt("tables/cars/perpage"), 50);
  EXPECT_EQ(Fresh(StateID(0, 5))->GetInt("tables/cars/perpage", -1), -1);

  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "3.gob").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

TEST_F(StatesTest, SavingLeavesNoTemporaryFileAndSurvivesFailures) {
  // Workspace 7 has no folder yet: the saves fail, the values stay in memory.
  auto s = Fresh(StateID(7, 2));
  s->SetStr("module", "avto");
  EXPECT_EQ(s->GetStr("module"), "avto");
  auto saved = s->Save();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().Text().rfind("state.Save 30064771074 open ", 0), 0)
      << saved.error().Text();
  TimePoint before = s->Last();

  // Once the folder exists, the next write brings both values to the file.
  fs::create_directory(dir.path() / "7");
  s->SetStr("avto/page", "cars");
  EXPECT_GE(s->Last(), before);
  auto loaded = Fresh(StateID(7, 2));
  EXPECT_EQ(loaded->GetStr("module"), "avto");
  EXPECT_EQ(loaded->GetStr("avto/page"), "cars");
  for (int i = 0; i < 5; ++i) s->SetInt("n", i);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() / "7")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"2.gob"});
}

TEST_F(StatesTest, DamagedFilesFailToLoadWithoutCrashing) {
  auto s = Fresh(9);
  s->SetInt("tables/cars/perpage", 50);
  s->SetFilters("tables/cars/filter", {Filter("regsign", false, 3, "А1", "", "")});
  s->SetGrid("tables/cars/grids", SampleGrid());
  s->SetJson("x", json{{"a", json::array({1, "b", nullptr})}});
  const fs::path path = s->Path();
  const std::string good = test::ReadFile(path);
  ASSERT_GT(good.size(), 20u);

  // Every cut of a good file is refused: the definite-length encoding leaves no valid prefix.
  for (size_t n = 0; n < good.size(); ++n) {
    test::WriteFile(path, good.substr(0, n));
    auto r = States::Load(dir.path(), 9);
    ASSERT_FALSE(r.ok()) << "cut at " << n;
    EXPECT_EQ(r.error().Text().rfind("state.Load 9 ", 0), 0) << r.error().Text();
  }

  struct Case {
    const char* what;
    std::string bytes;
  };
  auto cbor = [](const json& j) {
    auto b = json::to_cbor(j);
    return std::string(b.begin(), b.end());
  };
  const std::vector<Case> cases = {
      {"text", "hello, this is not a state"},
      {"not a map", cbor(json::array({1, 2}))},
      {"untagged number", cbor(json{{"a", 5}})},
      {"untagged byte string", cbor(json{{"a", json::binary({1, 2})}})},
      {"unknown tag", cbor(json{{"a", json::binary({0x01}, 99)}})},
      {"bad payload", cbor(json{{"a", json::binary({0xff, 0xff}, 64001)}})},
      {"int of wrong type", cbor(json{{"a", json::binary(json::to_cbor("x"), 64001)}})},
      {"grid without table", cbor(json{{"a", json::binary(json::to_cbor(json::object()), 64005)}})},
      // Nesting that would exhaust the stack of the recursive decoder, in the file itself and
      // inside a tagged value.
      {"deep lists", std::string("\xa1\x61\x61") + std::string(100000, '\x81') + '\x01'},
      {"chain of tags", std::string("\xa1\x61\x61") + std::string(100000, '\xc6') + '\x01'},
      {"deep tagged payload",
       cbor(json{{"a", json::binary(std::vector<uint8_t>(100000, 0x81), 64006)}})},
  };
  for (const Case& c : cases) {
    test::WriteFile(path, c.bytes);
    auto r = States::Load(dir.path(), 9);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().Text().rfind("state.Load 9 ", 0), 0) << r.error().Text();
  }

  // A missing file is an empty state.
  fs::remove(path);
  auto empty = States::Load(dir.path(), 9);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE((*empty)->Get("tables/cars/perpage").has_value());
}

TEST_F(StatesTest, TooDeepValuesAreNotStored) {
  auto s = Fresh();
  std::string key;
  for (int i = 0; i < 1000; ++i) key += "a/";
  s->SetStr(key + "x", "deep");
  EXPECT_FALSE(s->Get("a").has_value());

  std::string nested(100000, '[');
  nested += std::string(100000, ']');
  s->SetJson("arr", json::parse(nested));
  EXPECT_FALSE(s->Get("arr").has_value());

  // Up to the limit values are kept.
  json ok = "leaf";
  for (int i = 1; i < kMaxDepth - 1; ++i) ok = json::array({ok});
  s->SetJson("p/arr", ok);
  EXPECT_EQ(Fresh()->GetJson("p/arr"), ok);
}

TEST_F(StatesTest, ConcurrentWritersAllReachTheFile) {
  auto s = Fresh();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        s->SetInt("t" + std::to_string(t) + "/n" + std::to_string(i), i);
        (void)s->GetInt("t0/n0");
      }
    });
  }
  for (auto& th : threads) th.join();
  auto loaded = Fresh();
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(loaded->GetMap("t" + std::to_string(t))->size(), 25u);
  }
}

TEST(StatesJson, ClientForms) {
  // A grid set reaches the client as {"Table", "Fix", "List"}.
  EXPECT_EQ(ToJson(Value{SampleGrid()}), json::parse(R"({"Table":"cars","Fix":["regsign"],"List":[
              {"id":1,"title":"Основные","columns":["model","vin"]},
              {"id":7,"title":"Мои","columns":["year"]}]})"));
  EXPECT_EQ(ToJson(Value{FilterList{Filter("year", false, 5, "2020", "", "")}}),
            json::parse(R"([{"column":"year","compare":5,"value":"2020"}])"));
  // JSON numbers become floating-point numbers, whatever their form.
  EXPECT_EQ(FromJson(json(3))->kind(), Kind::Float);
  EXPECT_EQ(FromJson(json(3.9))->kind(), Kind::Float);
  EXPECT_EQ(FromJson(json::object())->kind(), Kind::Branch);
  EXPECT_EQ(FromJson(json::array())->kind(), Kind::List);
}

}  // namespace
}  // namespace avto::services::states

namespace avto::services::states {
namespace {

// The state file is written only when something changed, and once per batch.
TEST(StatesSaving, UnchangedValuesAndBatchesSaveOnce) {
  test::TempDir dir;
  States st(dir.path(), 3);
  const fs::path file = st.Path();
  auto saved = [&] {
    // Removing the file between steps shows whether the step wrote it again.
    bool was = fs::exists(file);
    fs::remove(file);
    return was;
  };
  st.SetStr("tables/cars/sort", "regsign");
  EXPECT_TRUE(saved());
  struct Step {
    const char* name;
    std::function<void()> write;
    bool writes;
  } steps[] = {
      {"same text", [&] { st.SetStr("tables/cars/sort", "regsign"); }, false},
      {"other text", [&] { st.SetStr("tables/cars/sort", "vin"); }, true},
      {"same number of another kind", [&] { st.SetInt64("n", 5); }, true},
      {"int after int64", [&] { st.SetInt("n", 5); }, true},
      {"same int", [&] { st.SetInt("n", 5); }, false},
      {"same filters", [&] { st.SetFilters("f", {Filter("vin", false, 6, "X", "", "")}); }, true},
      {"same filters again", [&] { st.SetFilters("f", {Filter("vin", false, 6, "X", "", "")}); },
       false},
      {"same grid", [&] { st.SetGrid("g", SampleGrid()); }, true},
      {"same grid again", [&] { st.SetGrid("g", SampleGrid()); }, false},
      {"a list is always written",
       [&] {
         st.SetJson("l", json::array({1, 2}));
       },
       true},
      {"the same list",
       [&] {
         st.SetJson("l", json::array({1, 2}));
       },
       true},
  };
  for (const Step& s : steps) {
    s.write();
    EXPECT_EQ(saved(), s.writes) << s.name;
  }

  {
    States::Batch outer(st);
    st.SetStr("a", "1");
    {
      States::Batch inner(st);
      st.SetStr("b", "2");
    }
    st.SetStr("c", "3");
    EXPECT_FALSE(fs::exists(file)) << "saved inside a batch";
  }
  EXPECT_TRUE(fs::exists(file));
  auto back = States::Load(dir.path(), 3);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->GetStr("a") + (*back)->GetStr("b") + (*back)->GetStr("c"), "123");
  EXPECT_EQ((*back)->GetInt("n"), 5);
  EXPECT_TRUE(saved());
  {
    States::Batch nothing(st);
    st.SetStr("a", "1");
  }
  EXPECT_FALSE(saved()) << "a batch without changes saves nothing";
}

}  // namespace
}  // namespace avto::services::states
