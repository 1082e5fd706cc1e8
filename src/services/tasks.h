// Background tasks: long operations (export archives, restores) run on threads of their own
// and report their progress through the application's register, which the client polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/result.h"

namespace avto::base::timer {
class Timer;
class DetachableAction;
}  // namespace avto::base::timer

namespace avto::base::lang {
class Catalogue;
}

namespace avto::sys {
class Random;
}

namespace avto::services::tasks {

// Task statuses; a worker may set other values.
inline constexpr int kRunning = 0;
inline constexpr int kFailed = 1;
inline constexpr int kFinished = 2;

// Callback events.
inline constexpr int kEventRemove = 0;  // the task is about to be removed; false keeps it
inline constexpr int kEventEnum = 1;    // EnumTasks visits the task; false stops the visit

// Finished and failed tasks are forgotten this long after their last status change.
inline constexpr std::chrono::hours kKeepFinished{2};
// Period of the clean-up.
inline constexpr std::chrono::minutes kCleanupPeriod{15};

class Task;
using Callback = std::function<bool(Task& task, int event)>;

// A copy of the members a client sees, taken at one moment.
struct TaskInfo {
  int64_t id = 0;
  int32_t ws = 0;
  int status = 0;
  int64_t progressAll = 0;
  int64_t progress = 0;
  Error failure;  // why the task failed, or what it is doing while it runs; may be empty
};

// Appends "id", "ws", "status", "progressall", "progress" and "text", the failure worded by
// the catalogue (left out when there is none).
void AppendJson(nlohmann::ordered_json& out, const TaskInfo& info,
                const base::lang::Catalogue& texts);

// One registered task. The worker writes its members while "/api/task" reads them; every
// member is guarded by the task's own lock, so a reader never sees a torn value.
class Task {
 public:
  Task(int64_t id, int32_t ws, NowFn now);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  int64_t ID() const { return id_; }
  int32_t WS() const { return ws_; }

  TaskInfo Info() const;
  int Status() const;
  Error Failure() const;
  int64_t ProgressAll() const;
  int64_t Progress() const;
  std::string Key() const;
  int64_t ValInt64() const;
  // The last change of the status.
  TimePoint Updated() const;

  // Status changes also set the time of the last change.
  void SetStatus(int status);
  // Finished (status 2).
  void Close();
  // Failed (status 1) with the error.
  void Err(const Error& err);
  // The text the client shows while the task runs (what it is doing); the status stays.
  void SetText(const Error& text);

  void SetProgressAll(int64_t n);
  void SetProgress(int64_t n);
  // A kind tag for EnumTasks ("export").
  void SetKey(std::string key);
  // One number the starter keeps with the task (the id of the file it produces).
  void SetValInt64(int64_t v);
  // Asked before the task is removed. It runs while the register is locked, so it must not
  // call the register.
  void SetCallback(Callback cb);

 private:
  friend class Tasks;
  Callback GetCallback() const;

  const int64_t id_;
  const int32_t ws_;
  const NowFn now_;
  mutable Mutex mu_;
  int status_ GUARDED_BY(mu_) = kRunning;
  int64_t progressAll_ GUARDED_BY(mu_) = 0;
  int64_t progress_ GUARDED_BY(mu_) = 0;
  Error failure_ GUARDED_BY(mu_);
  std::string key_ GUARDED_BY(mu_);
  int64_t valInt64_ GUARDED_BY(mu_) = 0;
  Callback callback_ GUARDED_BY(mu_);
  TimePoint updated_ GUARDED_BY(mu_);
};

// The register of tasks, owned by the application; it starts its clean-up timer at once.
class Tasks {
 public:
  // `now` is the clock of status changes and of the clean-up; `period` the clean-up's period;
  // `random` the source of task ids (a generator of its own, seeded from the clock, when none
  // is given).
  explicit Tasks(NowFn now = SystemNow,
                 std::chrono::milliseconds period = std::chrono::milliseconds(kCleanupPeriod),
                 std::shared_ptr<sys::Random> random = nullptr);
  // Stops the timer and waits for a clean-up in progress.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Registers a running task of a workspace under a fresh id from 1 to 10000000 (ids of
  // registered tasks are not reused).
  std::shared_ptr<Task> New(int32_t ws);
  // The task of that id, or null.
  std::shared_ptr<Task> Find(int64_t id) const;
  // Calls fn(task, kEventEnum) for every task of the workspace whose key equals `key` (every
  // task of the workspace when `key` is empty), in no particular order, under the register's
  // lock. Returns false as soon as fn does, true after visiting all.
  bool EnumTasks(int32_t ws, std::string_view key, const Callback& fn);
  // Removes the task unless its callback answers false to kEventRemove. True when removed
  // (or not registered).
  bool Delete(const std::shared_ptr<Task>& task);
  // The clean-up: removes every task with a status above 0 whose last change lies more than
  // kKeepFinished before `now` (its callback deciding as in Delete). Running tasks stay.
  void TimerAction(TimePoint now);

  size_t Size() const;

 private:
  bool DeleteLocked(const std::shared_ptr<Task>& task) REQUIRES(mu_);

  const NowFn now_;
  const std::shared_ptr<sys::Random> random_;  // has its own lock
  mutable SharedMutex mu_;
  std::map<int64_t, std::shared_ptr<Task>> tasks_ GUARDED_BY(mu_);
  // Set by the constructor, never changed; the timer has its own lock.
  std::shared_ptr<base::timer::DetachableAction> hook_;
  std::unique_ptr<base::timer::Timer> timer_;
};

}  // namespace avto::services::tasks
