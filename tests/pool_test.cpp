// The workspace pool under concurrent requests: each workspace opened once without holding
// up the others, and cached users read again after their rows or groups change.
#include "pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "base/lang.h"
#include "core/resources.h"
#include "engine/schema.h"
#include "engine/sql.h"
#include "pool/password.h"
#include "services/states.h"
#include "testutil.h"

namespace avto::pool {
namespace {

using namespace std::chrono_literals;

// The core tables with those of the modules (the users are the company module's).
std::unique_ptr<engine::Base> LoadBase() {
  auto core = engine::LoadBase(*core::res::Get("base/app.yaml"));
  EXPECT_TRUE(core.ok()) << core.error().Text();
  std::unique_ptr<engine::Base> base = std::move(core).value();
  for (const char* name : {"base/company.yaml", "base/avto.yaml"}) {
    auto module = engine::LoadBase(*core::res::Get(name));
    EXPECT_TRUE(module.ok()) << name << ": " << module.error().Text();
    EXPECT_TRUE(engine::MergeBase(*base, std::move(module).value()).ok()) << name;
  }
  auto resolved = engine::PostInit(*base);
  EXPECT_TRUE(resolved.ok()) << resolved.error().Text();
  return base;
}

// Three closed workspaces (1, 2, 3), each with its owner (user 1).
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = LoadBase();
    static const std::string hash = *HashPassword("secret1");
    auto creator = Make();
    for (int ws = 1; ws <= 3; ++ws) {
      Status st = creator->Create(ws, "owner" + std::to_string(ws), hash);
      ASSERT_TRUE(st.ok()) << st.error().Text();
    }
  }

  std::unique_ptr<Pool> Make() {
    PoolOptions o;
    o.dataDir = dir_.path();
    o.base = base_.get();
    o.loadState = [dir = dir_.path()](int64_t id) {
      return services::states::States::Load(dir, id);
    };
    auto p = Pool::Init(std::move(o));
    EXPECT_TRUE(p.ok());
    return std::move(p).value();
  }

  test::TempDir dir_;
  std::unique_ptr<engine::Base> base_;
};

// While one workspace takes long to open (another process holds its database), requests for
// other workspaces are served, and a second request for the same workspace waits for the
// first one's opening instead of opening it again.
TEST_F(PoolTest, SlowOpeningOfOneWorkspaceHoldsUpNoOther) {
  auto pool = Make();
  auto holder = engine::sql::Database::Open(dir_.path() / "2" / "app.db");
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE((*holder)->Exec("PRAGMA locking_mode=EXCLUSIVE").ok());
  ASSERT_TRUE((*holder)->Exec("UPDATE users SET name='held' WHERE id=1").ok());

  auto first = std::async(std::launch::async, [&] { return pool->Get(2, 1); });
  std::this_thread::sleep_for(300ms);  // lets the first request start opening
  auto second = std::async(std::launch::async, [&] { return pool->Get(2, 1); });
  auto other = std::async(std::launch::async, [&] { return pool->Get(1, 1); });
  // Well below the busy timeout the opening of workspace 2 waits for.
  const bool served = other.wait_for(5s) == std::future_status::ready;
  const bool opening = first.wait_for(0s) != std::future_status::ready;
  (*holder)->Close();
  EXPECT_TRUE(served) << "a request for workspace 1 waited for the opening of workspace 2";
  EXPECT_TRUE(opening);
  auto a = first.get();
  auto b = second.get();
  auto c = other.get();
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(b.ok()) << b.error().Text();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ((*a)->db, (*b)->db);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)->info.name, "held");
  EXPECT_EQ(pool->OpenWorkspaces().size(), 2u);
}

// Many requests at once for users of closed workspaces: each workspace is opened once, each
// user read once, with one state.
TEST_F(PoolTest, ConcurrentRequestsOpenOnceAndShareTheUser) {
  auto pool = Make();
  constexpr int kThreads = 12;
  std::vector<std::shared_ptr<User>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto u = pool->Get(1 + i % 3, 1);
      if (u.ok()) got[i] = *u;
    });
  }
  for (auto& t : threads) t.join();
  std::set<User*> users;
  std::set<services::states::States*> states;
  for (const auto& u : got) {
    ASSERT_NE(u, nullptr);
    users.insert(u.get());
    states.insert(u->states.get());
  }
  EXPECT_EQ(users.size(), 3u);
  EXPECT_EQ(states.size(), 3u);
  EXPECT_EQ(pool->OpenWorkspaces().size(), 3u);
}

// A cached user is kept while nothing changes, read again after any committed change of the
// users or roles tables (keeping its state), and refused once its row is gone.
TEST_F(PoolTest, CachedUserFollowsItsRowAndGroup) {
  auto pool = Make();
  auto first = pool->Get(1, 1);
  ASSERT_TRUE(first.ok());
  auto again = pool->Get(1, 1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*first, *again);

  auto db = pool->Open(1);
  ASSERT_TRUE(db.ok());
  engine::sql::Database& sqlDb = (*db)->Db().Sql();
  // Other tables do not matter.
  ASSERT_TRUE(sqlDb.Exec("INSERT INTO settings (name, value) VALUES ('x', 'y')").ok());
  again = pool->Get(1, 1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*first, *again);

  struct Case {
    const char* name;
    const char* statement;
    std::function<void(const User&)> check;
  };
  const Case cases[] = {
      {"name", "UPDATE users SET name='Boss' WHERE id=1",
       [](const User& u) { EXPECT_EQ(u.info.name, "Boss"); }},
      {"branch", "UPDATE users SET branch=4 WHERE id=1",
       [](const User& u) { EXPECT_EQ(u.info.branch, 4); }},
      {"rights of the group", "UPDATE roles SET rights='3131' WHERE id=1",
       [](const User& u) { EXPECT_EQ(u.info.rights, "3131"); }},
      {"password", "UPDATE users SET passhash='00' WHERE id=1",
       [](const User& u) { EXPECT_EQ(u.info.passhash, "00"); }},
  };
  std::shared_ptr<User> prev = *first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sqlDb.Exec(c.statement).ok());
    auto u = pool->Get(1, 1);
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_NE(*u, prev);
    EXPECT_EQ((*u)->states, prev->states);
    c.check(**u);
    prev = *u;
  }

  ASSERT_TRUE(sqlDb.Exec("DELETE FROM users WHERE id=1").ok());
  for (int i = 0; i < 2; ++i) {
    auto gone = pool->Get(1, 1);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(test::Texts().Render(gone.error()), test::Texts().Text("eauth"));
  }
}

// Requests reading the user while its group changes: no request sees a mix, and once the
// writes end every request sees the last rights.
TEST_F(PoolTest, UsersReadWhileTheirGroupChanges) {
  auto pool = Make();
  auto db = pool->Open(1);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->Db().Sql().Exec("UPDATE roles SET rights='0000' WHERE id=1").ok());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        auto u = pool->Get(1, 1);
        if (!u.ok() || (*u)->info.rights.size() != 4) ++failures;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    std::string rights = std::to_string(1000 + i);
    ASSERT_TRUE((*db)->Db().Sql().Exec("UPDATE roles SET rights=? WHERE id=1", {rights}).ok());
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto u = pool->Get(1, 1);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ((*u)->info.rights, "1049");
}

}  // namespace
}  // namespace avto::pool
