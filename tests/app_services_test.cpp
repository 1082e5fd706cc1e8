// What an application builds at start-up is its own: two applications in one process, each
// handed its own random source, draw from it alone, and each opens its workspaces with the
// migration its registration gave its base.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "engine/db.h"
#include "engine/schema.h"
#include "http/context.h"
#include "pool/pool.h"
#include "services/tasks.h"
#include "services/tmpfile.h"
#include "sys/rand.h"
#include "testutil.h"

namespace avto {
namespace {

// A started desktop application (mode 2) in a folder of its own, given a seeded random source.
class Started {
 public:
  explicit Started(uint64_t seed) {
    test::WriteFile(dir_.path() / "config.yaml",
                    "port: 0\nhost: localhost\njwt: \"TESTSECRET12\"\n");
    app::Options o{
        base::ProductBuild(2), dir_.path(), false, {}, std::make_shared<sys::Random>(seed)};
    app_ = std::make_unique<app::App>(std::move(o));
    Status st = app_->Start();
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Text());
    serving_ = std::thread([this] { app_->Serve(); });
  }
  ~Started() {
    app_->Stop();
    if (serving_.joinable()) serving_.join();
    app_->Close();
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  app::App& App() { return *app_; }

  // The ids of three new tasks, then of three new temporary files.
  std::vector<int64_t> Draw() {
    std::vector<int64_t> ids;
    http::Context& ctx = app_->HttpContext();
    for (int i = 0; i < 3; ++i) ids.push_back(ctx.tasks->New(0)->ID());
    for (int i = 0; i < 3; ++i) ids.push_back(ctx.tmpfiles->New(0, "a.zip").id);
    return ids;
  }

 private:
  test::TempDir dir_;
  std::unique_ptr<app::App> app_;
  std::thread serving_;
};

TEST(AppServicesTest, EachApplicationDrawsFromItsOwnSource) {
  Started first(11), same(11), other(12);
  ASSERT_GT(first.App().Port(), 0);
  // Draws of one application do not move another's source.
  const std::vector<int64_t> drawn = first.Draw();
  EXPECT_EQ(same.Draw(), drawn);
  EXPECT_NE(other.Draw(), drawn);
}

TEST(AppServicesTest, EachApplicationOpensWorkspacesWithItsBasesMigration) {
  Started one(1), two(2);
  for (Started* s : {&one, &two}) {
    EXPECT_TRUE(static_cast<bool>(s->App().Base().migrate));
    auto db = s->App().Pool().Open(0);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    // Made only by the fleet migration.
    auto rank = (*db)->Db().IsExistTable("planto_remain");
    ASSERT_TRUE(rank.ok());
    EXPECT_TRUE(*rank);
  }
}

}  // namespace
}  // namespace avto
