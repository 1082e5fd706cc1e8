// The workspace pool under concurrent requests: each workspace opened once without holding
// up the others, and cached users read again after their rows or groups change.
#include "pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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

  std::unique_ptr<Pool> Make(NowFn now = SystemNow) {
    PoolOptions o;
    o.dataDir = dir_.path();
    o.base = base_.get();
    o.now = std::move(now);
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

// Open file descriptors of this process.
size_t OpenFiles() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::set<int32_t> OpenIds(Pool& pool) {
  std::set<int32_t> ids;
  for (const auto& db : pool.OpenWorkspaces()) ids.insert(db->WS());
  return ids;
}

// Workspaces without requests close after the idle time, except those blocked, held by a
// request or task (the workspace or one of its users) or kept by the caller's rule; their
// descriptors are given back, and the next request opens them again with their data.
TEST_F(PoolTest, IdleWorkspacesCloseAndOpenAgainOnTheNextRequest) {
  TimePoint now = SystemNow();
  auto pool = Make([&] { return now; });
  const size_t before = OpenFiles();
  for (int ws = 1; ws <= 3; ++ws) {
    auto user = pool->Get(ws, 1);
    ASSERT_TRUE(user.ok()) << user.error().Text();
    ASSERT_TRUE((*user)->db->Db().Sql().Exec("INSERT INTO reglament (name) VALUES (?)",
                                             {"kept " + std::to_string(ws)}));
  }
  EXPECT_GT(OpenFiles(), before);
  pool->SetLimits(30min, 0, [](PoolDB& db) { return db.WS() == 3; });

  // Not idle long enough: nothing closes.
  now += 29min;
  EXPECT_EQ(pool->CloseIdle(now), 0u);
  EXPECT_EQ(OpenIds(*pool), (std::set<int32_t>{1, 2, 3}));

  // Idle, but workspace 1 has a request in flight (its user held) and 3 is kept.
  now += 2min;
  {
    auto busy = pool->Get(1, 1);
    ASSERT_TRUE(busy.ok());
    now += 31min;
    EXPECT_EQ(pool->CloseIdle(now), 1u);
    EXPECT_EQ(OpenIds(*pool), (std::set<int32_t>{1, 3}));
  }
  // A blocked one stays; once free and idle it closes.
  {
    auto db1 = pool->Open(1);
    ASSERT_TRUE(db1.ok());
    Blocked blocked(**db1);
    now += 31min;
    EXPECT_EQ(pool->CloseIdle(now), 0u);
  }
  EXPECT_EQ(pool->CloseIdle(now), 1u);
  EXPECT_EQ(OpenIds(*pool), (std::set<int32_t>{3}));

  // The next request opens a closed workspace again, with its data.
  auto again = pool->Get(2, 1);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  auto row = (*again)->db->Db().Sql().QueryRow("SELECT count(*) FROM reglament WHERE name=?",
                                               {std::string("kept 2")});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(engine::sql::AsInt((*row)[0]), 1);
  again = Result<std::shared_ptr<User>>(std::shared_ptr<User>());

  // Without the rule's hold and after the idle time, everything closes and the
  // descriptors of the databases are given back.
  pool->SetLimits(30min, 0);
  now += 31min;
  EXPECT_EQ(pool->CloseIdle(now), 2u);
  EXPECT_TRUE(OpenIds(*pool).empty());
  EXPECT_LE(OpenFiles(), before);

  // An idle time of zero keeps them open for ever.
  pool->SetLimits(0min, 0);
  ASSERT_TRUE(pool->Open(1).ok());
  now += 1000h;
  EXPECT_EQ(pool->CloseIdle(now), 0u);
}

// A visit (the copier's, to a workspace that may be closed) opens a closed workspace for its
// work and closes it again; one that was open, that a request used meanwhile or that is still
// held stays open. The cases run in order on one pool.
TEST_F(PoolTest, VisitLeavesClosedWorkspacesClosed) {
  TimePoint now = SystemNow();
  auto pool = Make([&] { return now; });
  ASSERT_TRUE(pool->Open(2).ok());
  std::shared_ptr<PoolDB> held;
  const struct {
    const char* what;
    int32_t ws;
    std::function<void(PoolDB&)> meanwhile;
    std::set<int32_t> openAfter;
  } cases[] = {
      {"closed", 1, nullptr, {2}},
      {"open", 2, nullptr, {2}},
      {"used by a request",
       3,
       [&](PoolDB&) {
         now += 1s;
         ASSERT_TRUE(pool->Get(3, 1).ok());
       },
       {2, 3}},
      {"held on", 1, [&](PoolDB&) { held = *pool->Open(1); }, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int visited = 0;
    Status st = pool->Visit(c.ws, [&](PoolDB& db) {
      EXPECT_EQ(db.WS(), c.ws);
      auto row = db.Db().Sql().QueryRow("SELECT login FROM users WHERE id=1");
      ASSERT_TRUE(row.ok());
      EXPECT_EQ(engine::sql::AsText((*row)[0]), "owner" + std::to_string(c.ws));
      if (c.meanwhile) c.meanwhile(db);
      ++visited;
    });
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(visited, 1);
    EXPECT_EQ(OpenIds(*pool), c.openAfter);
  }
  // A blocked workspace is not visited.
  Blocked blocked(*held);
  EXPECT_FALSE(pool->Visit(1, [](PoolDB&) { ADD_FAILURE() << "visited a blocked workspace"; }));
  // Without a register the pool keeps workspace 0 alone.
  EXPECT_EQ(pool->Workspaces(), std::vector<int32_t>{0});
}

// No more than the most allowed stay open: opening one more closes the least recently used
// workspace that nothing holds.
TEST_F(PoolTest, AtMostMaxOpenWorkspacesStayOpen) {
  TimePoint now = SystemNow();
  auto pool = Make([&] { return now; });
  pool->SetLimits(0min, 2);
  for (int ws : {1, 2}) {
    ASSERT_TRUE(pool->Get(ws, 1).ok());
    now += 1min;
  }
  // Workspace 1 is used again: 2 is now the least recently used.
  ASSERT_TRUE(pool->Get(1, 1).ok());
  now += 1min;
  ASSERT_TRUE(pool->Get(3, 1).ok());
  EXPECT_EQ(OpenIds(*pool), (std::set<int32_t>{1, 3}));
  // One held by a request is not closed, even beyond the limit.
  auto held = pool->Get(1, 1);
  ASSERT_TRUE(held.ok());
  now += 1min;
  ASSERT_TRUE(pool->Get(2, 1).ok());
  EXPECT_EQ(OpenIds(*pool), (std::set<int32_t>{1, 2}));
}

// Node k of K signs up the numbers n > 0 with n % K == k, the next after the last registered.
TEST(NodeNumbers, NextOwnNumberKeepsTheNodesResidue) {
  struct Case {
    int32_t after, node, nodes, next;
  } cases[] = {
      {0, 0, 1, 1}, {7, 0, 1, 8},  {0, 0, 2, 2}, {0, 1, 2, 1},     {1, 1, 2, 3},
      {2, 0, 2, 4}, {0, 2, 3, 2},  {2, 2, 3, 5}, {6, 0, 3, 9},     {5, 0, 3, 6},
      {4, 1, 2, 5}, {9, 3, 4, 11}, {0, 0, 4, 4}, {100, 5, 8, 101}, {102, 5, 8, 109},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextOwnNumber(c.after, c.node, c.nodes), c.next)
        << c.after << " on node " << c.node << " of " << c.nodes;
  }
}

TEST(NodeNumbers, SignUpsOfANodeTakeItsNumbersOnly) {
  test::TempDir dir;
  auto base = LoadBase();
  auto make = [&] {
    PoolOptions o;
    o.dataDir = dir.path();
    o.base = base.get();
    o.loadRegister = true;
    o.node = 1;
    o.nodes = 3;
    o.loadState = [d = dir.path()](int64_t id) { return services::states::States::Load(d, id); };
    auto p = Pool::Init(std::move(o));
    EXPECT_TRUE(p.ok());
    return std::move(p).value();
  };
  auto signUp = [](Pool& pool, const char* login) {
    auto info = pool.CreatePool(login, "secret1");
    EXPECT_TRUE(info.ok()) << login << ": " << (info.ok() ? "" : info.error().Text());
    return info.ok() ? info->id : -1;
  };
  std::vector<int32_t> ids;
  {
    auto pool = make();
    ids.push_back(signUp(*pool, "first"));
    // A folder left where the next number would go (a workspace moved in by hand) is passed
    // over for the next number of the node, never for a number of another node.
    std::filesystem::create_directory(dir.path() / "4");
    ids.push_back(signUp(*pool, "second"));
  }
  ids.push_back(signUp(*make(), "third"));  // numbered from the register on disk
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 7, 10}));
  auto pool = make();
  for (int32_t ws : ids) EXPECT_TRUE(pool->IsRegistered(ws)) << ws;
  EXPECT_FALSE(pool->IsRegistered(4));
  // What the copier goes over: the registered workspaces, open or not (4 is no workspace).
  EXPECT_EQ(pool->Workspaces(), ids);
}

}  // namespace
}  // namespace avto::pool
