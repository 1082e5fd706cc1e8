/*
 * Exercises the task register: tests create tasks through New, change them with the worker-side
 * setters (status, key, progress, failure) and read them back through Find, Info, EnumTasks and
 * the JSON that AppendJson writes. A FakeClock hands the register its clock function, so the times
 * of status changes and the ages judged by clean-up are set by hand. Clean-up runs either directly
 * through TimerAction or from the register's own timer. The last tests run the timer or a writer
 * thread alongside reads and alongside destruction of the register.
 */
#include "services/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/lang.h"
#include "sys/rand.h"

namespace avto::services::tasks {
namespace {

using namespace std::chrono_literals;

// A clock that tests move by hand.
class FakeClock {
 public:
  NowFn Fn() {
    // The lambda captures this, so the clock must outlive any register it is handed to.
    return [this] { return TimePoint(std::chrono::seconds(secs_.load())); };
  }
  TimePoint Now() const { return TimePoint(std::chrono::seconds(secs_.load())); }
  void Advance(std::chrono::seconds d) { secs_ += d.count(); }
  void Set(TimePoint t) {
    // Truncates to whole seconds; any sub-second part of t is dropped.
    secs_ = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }

 private:
  // Whole seconds kept atomic, since a register's timer thread may read the clock while the test
  // thread moves it.
  std::atomic<int64_t> secs_{1741521900};
};

class TasksTest : public ::testing::Test {
 protected:
  FakeClock clock;
  // Declared after clock, so the clock is built before the register and destroyed after it.
  Tasks tasks{clock.Fn()};
};

TEST_F(TasksTest, NewRegistersRunningTasksUnderUniqueIds) {
  std::set<int64_t> ids;
  for (int i = 0; i < 3000; ++i) {
    auto t = tasks.New(i % 3);
    ASSERT_GE(t->ID(), 1);
    ASSERT_LE(t->ID(), 10000000);
    ids.insert(t->ID());
    // Each id is registered by the time New returns.
    EXPECT_EQ(tasks.Find(t->ID()), t);
  }
  EXPECT_EQ(ids.size(), 3000u);
  EXPECT_EQ(tasks.Size(), 3000u);

  auto t = tasks.New(7);
  TaskInfo info = t->Info();
  EXPECT_EQ(info.ws, 7);
  EXPECT_EQ(info.status, kRunning);
  EXPECT_EQ(info.failure.Text(), "");
  // New stamps the task with the register's clock, which nothing has moved yet.
  EXPECT_EQ(t->Updated(), clock.Now());
  // Ids start at 1, so 0 never names a task.
  EXPECT_EQ(tasks.Find(0), nullptr);
}

// Task ids are drawn from the source the register is handed: registers given sources of one
// seed number their tasks alike, another seed otherwise, and two registers handed one source
// share its sequence between them.
TEST(TasksSourceTest, IdsComeFromTheGivenSource) {
  // Draws n ids in order, so sequences compare element by element.
  auto draw = [](Tasks& reg, int n) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(reg.New(1)->ID());
    return ids;
  };
  auto seeded = [](uint64_t seed) {
    // Each call builds a register with its own source, seeded alike for equal seeds.
    return std::make_unique<Tasks>(SystemNow, std::chrono::milliseconds(kCleanupPeriod),
                                   std::make_shared<sys::Random>(seed));
  };
  const std::vector<int64_t> first = draw(*seeded(7), 6);
  EXPECT_EQ(draw(*seeded(7), 6), first);
  EXPECT_NE(draw(*seeded(8), 6), first);

  auto shared = std::make_shared<sys::Random>(7);
  Tasks one(SystemNow, std::chrono::milliseconds(kCleanupPeriod), shared);
  Tasks two(SystemNow, std::chrono::milliseconds(kCleanupPeriod), shared);
  // The two registers take turns on one source, so three ids from one and then three from two must
  // repeat the six ids of seed 7.
  std::vector<int64_t> both = draw(one, 3);
  for (int64_t id : draw(two, 3)) both.push_back(id);
  EXPECT_EQ(both, first);
}

TEST_F(TasksTest, WorkerUpdatesAreVisible) {
  auto t = tasks.New(3);
  t->SetKey("export");
  t->SetValInt64(123456);
  t->SetProgressAll(10);
  t->SetProgress(4);
  // Err below is expected to stamp Updated with this moment, 5 seconds after New.
  clock.Advance(5s);
  t->Err(Error("disk full"));
  EXPECT_EQ(t->Status(), kFailed);
  EXPECT_EQ(t->Failure().Text(), "disk full");
  EXPECT_EQ(t->Updated(), clock.Now());
  EXPECT_EQ(t->Key(), "export");
  EXPECT_EQ(t->ValInt64(), 123456);

  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  base::lang::Catalogue texts;
  AppendJson(j, t->Info(), texts);
  // ordered_json keeps insertion order, so the whole dump can be compared; a failed task is
  // written with status 1 and its failure wording under "text".
  EXPECT_EQ(j.dump(),
            R"({"id":)" + std::to_string(t->ID()) +
                R"(,"ws":3,"status":1,"progressall":10,"progress":4,"text":"disk full"})");

  // A catalogue failure is worded when it is answered.
  ASSERT_TRUE(texts.Load({{"errexport", "Экспорт уже идёт."}}).ok());
  auto keyed = tasks.New(3);
  keyed->Err(base::lang::Err("errexport"));
  nlohmann::ordered_json worded = nlohmann::ordered_json::object();
  AppendJson(worded, keyed->Info(), texts);
  EXPECT_EQ(worded.value("text", ""), "Экспорт уже идёт.");

  // A second task, closed 5 seconds later than the first was stamped.
  auto r = tasks.New(3);
  clock.Advance(5s);
  r->Close();
  EXPECT_EQ(r->Status(), kFinished);
  EXPECT_EQ(r->Updated(), clock.Now());
  nlohmann::ordered_json k = nlohmann::ordered_json::object();
  // A running task has no failure, so AppendJson leaves the "text" field out altogether.
  AppendJson(k, tasks.New(3)->Info(), texts);
  EXPECT_FALSE(k.contains("text"));
}

TEST_F(TasksTest, CleanupForgetsOnlyTasksEndedMoreThanTwoHoursAgo) {
  struct Case {
    const char* what;
    int status;                // -1: stays running
    std::chrono::seconds age;  // since the last status change, at the clean-up
    bool kept;
  };
  // The limit is strict: exactly 2h is kept and 2h+1s is removed, for every status that is not
  // running, a worker-defined 5 included.
  const std::vector<Case> cases = {
      {"running for long", -1, 10h, true},
      {"finished 1:59 ago", kFinished, 1h + 59min, true},
      {"finished exactly 2:00 ago", kFinished, 2h, true},
      {"finished 2:00:01 ago", kFinished, 2h + 1s, false},
      {"failed 3:00 ago", kFailed, 3h, false},
      {"worker's own status", 5, 3h, false},
  };
  std::vector<std::shared_ptr<Task>> made;
  // 24 hours ahead, well beyond any case's age.
  TimePoint cleanup = clock.Now() + 24h;
  for (const Case& c : cases) {
    // The running case is never restamped; it is expected to stay however old it is.
    auto t = tasks.New(1);
    if (c.status >= 0) {
      // Status changes take the register's clock: move it to the wanted moment.
      clock.Set(cleanup - c.age);
      t->SetStatus(c.status);
    }
    made.push_back(t);
  }
  // TimerAction judges ages against the moment it is given.
  tasks.TimerAction(cleanup);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(tasks.Find(made[i]->ID()) != nullptr, cases[i].kept) << cases[i].what;
  }
}

// A callback returning false vetoes removal, both by clean-up and by Delete; each attempt asks it
// once with kEventRemove, three times here: the clean-up, the refused Delete and the allowed one.
TEST_F(TasksTest, CallbackDecidesRemoval) {
  std::atomic<bool> allow{false};
  std::vector<int> events;
  auto t = tasks.New(1);
  t->SetCallback([&](Task& task, int event) {
    events.push_back(event);
    EXPECT_EQ(task.ID(), t->ID());
    return allow.load();
  });
  t->Close();
  // Three hours after Close, past the two-hour limit, so only the callback keeps the task.
  clock.Advance(3h);
  tasks.TimerAction(clock.Now());
  EXPECT_EQ(tasks.Find(t->ID()), t);
  EXPECT_FALSE(tasks.Delete(t));
  EXPECT_EQ(tasks.Find(t->ID()), t);
  allow = true;
  EXPECT_TRUE(tasks.Delete(t));
  EXPECT_EQ(tasks.Find(t->ID()), nullptr);
  EXPECT_EQ(events, (std::vector<int>{kEventRemove, kEventRemove, kEventRemove}));

  // Without a callback Delete always removes.
  auto u = tasks.New(1);
  EXPECT_TRUE(tasks.Delete(u));
  EXPECT_EQ(tasks.Size(), 0u);
}

// EnumTasks returns false once a visitor refuses, and true when none does, including when nothing
// matches.
TEST_F(TasksTest, EnumTasksVisitsTasksOfAWorkspaceAndKind) {
  auto refuse = [](Task&, int) { return false; };
  // Empty register: the refusing visitor is never asked, so the result is true.
  EXPECT_TRUE(tasks.EnumTasks(1, "export", refuse));

  auto other = tasks.New(2);
  other->SetKey("export");
  auto restore = tasks.New(1);
  restore->SetKey("restore");
  // Neither task is both in workspace 1 and keyed "export".
  EXPECT_TRUE(tasks.EnumTasks(1, "export", refuse));

  auto exp = tasks.New(1);
  exp->SetKey("export");
  EXPECT_FALSE(tasks.EnumTasks(1, "export", refuse));

  std::set<int64_t> seen;
  std::vector<int> events;
  auto collect = [&](Task& t, int event) {
    seen.insert(t.ID());
    events.push_back(event);
    return true;
  };
  // An empty key matches every key of the workspace: both workspace-1 tasks are visited, each with
  // kEventEnum, while the workspace-2 task is not.
  EXPECT_TRUE(tasks.EnumTasks(1, "", collect));
  EXPECT_EQ(seen, (std::set<int64_t>{restore->ID(), exp->ID()}));
  EXPECT_EQ(events, (std::vector<int>{kEventEnum, kEventEnum}));
}

TEST(TasksTimer, TheTimerRunsTheCleanupWithTheRegistersClock) {
  FakeClock clock;
  // A 20ms period lets the register's own timer run clean-up during the test.
  Tasks tasks(clock.Fn(), 20ms);
  auto done = tasks.New(1);
  auto running = tasks.New(1);
  done->Close();
  clock.Advance(2h + 1min);
  // Polls up to 500 × 10ms = 5 s, stopping once the finished task is gone.
  for (int i = 0; i < 500 && tasks.Find(done->ID()) != nullptr; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(tasks.Find(done->ID()), nullptr);
  EXPECT_EQ(tasks.Find(running->ID()), running);
}

// Destroying the register while its timer ticks waits for a clean-up under way, and once the
// destructor has returned no clean-up runs again (it would read a register that is gone).
TEST(TasksTimer, DestroyingTheRegisterWaitsForTheCleanupAndEndsTheTicks) {
  const std::thread::id self = std::this_thread::get_id();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::mutex mu;
    std::condition_variable cv;
    bool inCleanup = false;  // guarded by mu
    bool release = false;    // guarded by mu
    std::atomic<int> cleanups{0};
    std::atomic<int> late{0};
    std::atomic<bool> destroyed{false};
    // The register's clock: read by this thread for the tasks, by the timer for a clean-up.
    // The first clean-up holds until the destruction has begun.
    auto tasks = std::make_unique<Tasks>(
        [&] {
          // Only calls from the timer thread count as clean-ups; New and Close on this thread pass
          // straight through.
          if (std::this_thread::get_id() != self) {
            // A clean-up after the destructor returned counts as late; the test requires none.
            if (destroyed) ++late;
            ++cleanups;
            std::unique_lock lock(mu);
            // Only the first clean-up blocks; later ones return at once.
            if (!inCleanup) {
              inCleanup = true;
              cv.notify_all();
              // Holds the timer thread inside the clean-up until the main thread sets release.
              cv.wait(lock, [&] { return release; });
            }
          }
          return SystemNow();
        },
        1ms);
    tasks->New(1)->Close();
    bool started = false;
    {
      std::unique_lock lock(mu);
      // Waits up to 60 s for the timer to enter its first clean-up.
      started = cv.wait_for(lock, 60s, [&] { return inCleanup; });
    }
    EXPECT_TRUE(started) << "no clean-up ran";
    // Destruction runs on its own thread because the destructor is expected to block on the held
    // clean-up.
    std::thread destroyer([&] {
      tasks.reset();
      destroyed = true;
    });
    {
      std::lock_guard lock(mu);
      // The destructor cannot have returned: the clean-up it waits for is still held.
      EXPECT_FALSE(destroyed);
      release = true;
    }
    cv.notify_all();
    destroyer.join();
    EXPECT_GE(cleanups.load(), 1);
    EXPECT_EQ(late.load(), 0);
  }
}

TEST_F(TasksTest, ReadsWhileAWorkerWrites) {
  auto t = tasks.New(1);
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    // Every thousandth step also records a failure, so reads see texts replaced while they copy
    // them.
    for (int i = 0; i < 20000; ++i) {
      t->SetProgress(i);
      if (i % 1000 == 0) t->Err(Error("step " + std::to_string(i)));
    }
    stop = true;
  });
  while (!stop) {
    TaskInfo info = t->Info();
    const std::string text = info.failure.Text();
    // Each text read must be empty or a whole "step N" text, never a torn one.
    ASSERT_TRUE(text.empty() || text.rfind("step ", 0) == 0) << text;
  }
  worker.join();
  // The last SetProgress call is with 19999, since i stops before 20000.
  EXPECT_EQ(t->Progress(), 19999);
}

}  // namespace
}  // namespace avto::services::tasks
