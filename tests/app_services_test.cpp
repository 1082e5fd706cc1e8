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
#include "test_server.h"
#include "testutil.h"

namespace avto {
namespace {

// A started desktop application (mode 2) in a folder of its own, given a seeded random source.
class Started : public test::TestServer {
 public:
  explicit Started(uint64_t seed)
      : TestServer(2, {"", {}, {}, std::make_shared<sys::Random>(seed)}) {}

  // The ids of three new tasks, then of three new temporary files.
  std::vector<int64_t> Draw() {
    std::vector<int64_t> ids;
    http::Context& ctx = App().HttpContext();
    for (int i = 0; i < 3; ++i) ids.push_back(ctx.tasks->New(0)->ID());
    for (int i = 0; i < 3; ++i) ids.push_back(ctx.tmpfiles->New(0, "a.zip").id);
    return ids;
  }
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
