// "/api/getstate", "/api/setstate" and "/api/task" through the in-process server (desktop mode,
// so every request acts as user 1 of workspace 0).
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "api/handlers.h"
#include "app/app.h"
#include "http/context.h"
#include "http/router.h"
#include "pool/pool.h"
#include "pool/user.h"
#include "services/states.h"
#include "services/tasks.h"
#include "test_server.h"
#include "testutil.h"

namespace avto {
namespace {

using nlohmann::json;

// The server of the desktop mode with the handlers under test on routes of their own.
class Server {
 public:
  Server()
      : server_(2, {"",
                    {},
                    [](http::Router& r) {
                      http::Context& ctx = r.Ctx();
                      api::Post(r, "/t/getstate", api::GetStateApi);
                      api::Post(r, "/t/setstate", api::SetStateApi);
                      r.Post(http::Policy::kPublic, "/t/task",
                             [&ctx](const httplib::Request& req, httplib::Response& res) {
                               api::TaskApi(ctx, req, res);
                             });
                    },
                    {}}) {
    // The first page creates workspace 0 with user 1.
    server_.App().SetFirstStart(true);
    Raw("GET", "/", "");
  }

  http::Context& Ctx() { return server_.App().HttpContext(); }

  httplib::Result Raw(const std::string& method, const std::string& path, const std::string& body) {
    if (method == "GET") return server_.Get(path);
    auto c = server_.Client();
    return c.Post(path, {{"Host", server_.Host()}}, body, "application/json");
  }
  // Posts a JSON body; the answer with "_status" added.
  json Post(const std::string& path, const json& body) {
    json j = server_.Post(path, body);
    if (server_.lastStatus != 0 && !j.contains("raw")) j["_status"] = server_.lastStatus;
    return j;
  }

  services::states::States& State() { return *server_.User()->states; }
  const std::filesystem::path& Dir() const { return server_.Dir(); }

 private:
  test::TestServer server_;
};

json Value(const json& answer) {
  EXPECT_FALSE(answer.contains("error")) << answer.dump();
  EXPECT_TRUE(answer.contains("value")) << answer.dump();
  return answer.value("value", json("missing"));
}

TEST(StateApi, GetAndSet) {
  Server s;
  // Never set: the default sent, or null.
  EXPECT_EQ(Value(s.Post("/t/getstate", {{"key", "font"}, {"def", "Open Sans"}})), "Open Sans");
  EXPECT_EQ(Value(s.Post("/t/getstate", {{"key", "font"}})), nullptr);
  EXPECT_EQ(Value(s.Post("/t/getstate", json::object())), nullptr);

  // Several keys, named by their last segment, defaults by position.
  json both = {{"key", "tables/cars/sort,tables/cars/perpage"}, {"def", {"id", 25}}};
  EXPECT_EQ(Value(s.Post("/t/getstate", both)), (json{{"sort", "id"}, {"perpage", 25}}));
  s.State().SetStr("tables/cars/sort", "regsign");
  s.State().SetInt("tables/cars/perpage", 50);
  EXPECT_EQ(Value(s.Post("/t/getstate", both)), (json{{"sort", "regsign"}, {"perpage", 50}}));
  // Missing defaults are "", and a later part with the same name wins.
  EXPECT_EQ(Value(s.Post("/t/getstate", {{"key", "a/x,b,tables/cars/sort"}, {"def", "z"}})),
            (json{{"x", ""}, {"b", ""}, {"sort", "regsign"}}));
  EXPECT_EQ(Value(s.Post("/t/getstate", {{"key", "tables/cars/sort,other/sort"}})),
            (json{{"sort", ""}}));

  // setstate answers {} and stores the value as "any".
  json ok = s.Post("/t/setstate", {{"key", "font"}, {"value", "PT Sans"}});
  EXPECT_EQ(ok, (json{{"_status", 200}}));
  EXPECT_EQ(s.State().GetStr("font"), "PT Sans");
  s.Post("/t/setstate", {{"key", "tables/cars/width/regsign"}, {"value", 120}});
  s.Post("/t/setstate", {{"key", "tables/cars/width/model"}, {"value", 80.5}});
  EXPECT_EQ(Value(s.Post("/t/getstate", {{"key", "tables/cars/width"}})),
            (json{{"regsign", 120}, {"model", 80.5}}));
  s.Post("/t/setstate", {{"key", "obj"}, {"value", {{"a", {1, "x"}}, {"b", true}}}});
  EXPECT_EQ(Value(s.Post("/t/getstate", {{"key", "obj/a"}})), (json{1, "x"}));
  EXPECT_TRUE(s.State().GetBool("obj/b"));

  // The file of user 1 of workspace 0 lies in the data directory.
  EXPECT_TRUE(std::filesystem::exists(s.Dir() / "user" / "1.gob"));
}

TEST(StateApi, Int64AndFloat) {
  Server s;
  s.Post("/t/setstate", {{"key", "tables/cars/grid"}, {"value", 3.9}, {"type", "int64"}});
  EXPECT_EQ(s.State().GetInt64("tables/cars/grid", -1), 3);
  EXPECT_EQ(Value(s.Post("/t/getstate", {{"key", "tables/cars/grid"}})), 3);
  s.Post("/t/setstate", {{"key", "neg"}, {"value", -3.9}, {"type", "int64"}});
  EXPECT_EQ(s.State().GetInt64("neg"), -3);

  // Without the type a number is a floating-point number, which a 64-bit read does not take.
  s.Post("/t/setstate", {{"key", "tables/cars/grid"}, {"value", 3.9}});
  EXPECT_EQ(s.State().GetInt64("tables/cars/grid", -1), -1);
  EXPECT_EQ(s.State().GetFloat("tables/cars/grid"), 3.9);
  // "int64" with a value that is not a number stores it as it is.
  s.Post("/t/setstate", {{"key", "t"}, {"value", "7"}, {"type", "int64"}});
  EXPECT_EQ(s.State().GetStr("t"), "7");
}

TEST(StateApi, NothingStored) {
  Server s;
  s.State().SetStr("font", "PT Sans");
  struct Case {
    const char* what;
    json body;
  };
  const std::vector<Case> cases = {
      {"null value", {{"key", "font"}, {"value", nullptr}}},
      {"no value", {{"key", "font"}}},
      {"empty key", {{"key", ""}, {"value", "x"}}},
      {"no key", {{"value", "x"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.Post("/t/setstate", c.body), (json{{"_status", 200}})) << c.what;
  }
  EXPECT_EQ(s.State().GetStr("font"), "PT Sans");
  EXPECT_FALSE(s.State().Get("").has_value());

  // Members of the wrong type are refused in the envelope.
  json bad = s.Post("/t/setstate", {{"key", 5}, {"value", "x"}});
  EXPECT_EQ(bad["_status"], 200);
  EXPECT_TRUE(bad.contains("error")) << bad.dump();
  bad = s.Post("/t/getstate", {{"key", json::array()}});
  EXPECT_TRUE(bad.contains("error")) << bad.dump();
}

TEST(TaskApi, AnswersATaskOnlyToItsWorkspace) {
  Server s;
  services::tasks::Tasks reg;
  s.Ctx().tasks = &reg;
  auto t = reg.New(4);
  t->SetProgressAll(10);
  t->SetProgress(3);

  auto r = s.Raw("POST", "/t/task", json{{"taskid", t->ID()}, {"ws", 4}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"id":)" + std::to_string(t->ID()) +
                         R"(,"ws":4,"status":0,"progressall":10,"progress":3})");

  t->Err(Error("нет места"));
  json failed = s.Post("/t/task", {{"taskid", t->ID()}, {"ws", 4}});
  EXPECT_EQ(failed["status"], 1);
  EXPECT_EQ(failed["text"], "нет места");
  EXPECT_FALSE(failed.contains("error"));

  // The wrong workspace, an unknown id: an empty task.
  json empty = {{"id", 0},          {"ws", 0},       {"status", 0},
                {"progressall", 0}, {"progress", 0}, {"_status", 200}};
  EXPECT_EQ(s.Post("/t/task", {{"taskid", t->ID()}, {"ws", 5}}), empty);
  EXPECT_EQ(s.Post("/t/task", {{"taskid", t->ID() + 1}, {"ws", 4}}), empty);
  EXPECT_EQ(s.Post("/t/task", json::object()), empty);

  // Malformed requests: the binding failure of every other call, status 200.
  const std::string ebind = test::Texts().Text("ebind");
  for (const std::string body : {"{oops", "", "[1]", R"({"taskid":"1","ws":4})",
                                 R"({"taskid":1.5,"ws":4})", R"({"taskid":1,"ws":4294967296})"}) {
    auto bad = s.Raw("POST", "/t/task", body);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 200) << body;
    json j = json::parse(bad->body, nullptr, false);
    EXPECT_EQ(j.value("code", ""), "binding") << body << ": " << bad->body;
    EXPECT_EQ(j.value("error", "").rfind(ebind.substr(0, ebind.find('[')), 0), 0u)
        << body << ": " << bad->body;
  }
  s.Ctx().tasks = nullptr;
}

}  // namespace
}  // namespace avto
