/*
 * Keeps a register of background tasks: a map from id to shared Task under a reader-writer lock,
 * each Task guarding its own fields with its own mutex. New registers a task under a random unused
 * id, and Delete and the periodic clean-up remove tasks, each first asking the task's callback.
 * Where both locks are held, the register's is taken before the task's.
 */
#include "services/tasks.h"

#include <atomic>
#include <utility>
#include <vector>

#include "base/lang.h"
#include "base/timer.h"
#include "sys/rand.h"

namespace avto::services::tasks {

void AppendJson(nlohmann::ordered_json& out, const TaskInfo& info,
                const base::lang::Catalogue& texts) {
  out["id"] = info.id;
  out["ws"] = info.ws;
  out["status"] = info.status;
  out["progressall"] = info.progressAll;
  out["progress"] = info.progress;
  // The catalogue words the failure or progress text; an empty rendering leaves the key out rather
  // than sending an empty string.
  std::string text = texts.Render(info.failure);
  if (!text.empty()) out["text"] = text;
}

// ---- Task ----

Task::Task(int64_t id, int32_t ws, NowFn now)
    : id_(id), ws_(ws), now_(std::move(now)), updated_(now_()) {}

TaskInfo Task::Info() const {
  MutexLock lock(mu_);
  return TaskInfo{id_, ws_, status_, progressAll_, progress_, failure_};
}

int Task::Status() const {
  MutexLock lock(mu_);
  return status_;
}
Error Task::Failure() const {
  MutexLock lock(mu_);
  return failure_;
}
int64_t Task::ProgressAll() const {
  MutexLock lock(mu_);
  return progressAll_;
}
int64_t Task::Progress() const {
  MutexLock lock(mu_);
  return progress_;
}
std::string Task::Key() const {
  MutexLock lock(mu_);
  return key_;
}
int64_t Task::ValInt64() const {
  MutexLock lock(mu_);
  return valInt64_;
}
TimePoint Task::Updated() const {
  MutexLock lock(mu_);
  return updated_;
}

void Task::SetStatus(int status) {
  TimePoint now = now_();
  MutexLock lock(mu_);
  status_ = status;
  updated_ = now;
}

void Task::Close() {
  SetStatus(kFinished);
}

void Task::Err(const Error& err) {
  TimePoint now = now_();
  MutexLock lock(mu_);
  failure_ = err;
  status_ = kFailed;
  updated_ = now;
}

// Unlike SetStatus and Err, this leaves updated_ alone, so changing the text does not postpone the
// clean-up.
void Task::SetText(const Error& text) {
  MutexLock lock(mu_);
  failure_ = text;
}

void Task::SetProgressAll(int64_t n) {
  MutexLock lock(mu_);
  progressAll_ = n;
}
void Task::SetProgress(int64_t n) {
  MutexLock lock(mu_);
  progress_ = n;
}
void Task::SetKey(std::string key) {
  MutexLock lock(mu_);
  key_ = std::move(key);
}
void Task::SetValInt64(int64_t v) {
  MutexLock lock(mu_);
  valInt64_ = v;
}
void Task::SetCallback(Callback cb) {
  MutexLock lock(mu_);
  callback_ = std::move(cb);
}
Callback Task::GetCallback() const {
  MutexLock lock(mu_);
  return callback_;
}

// ---- Tasks ----

Tasks::Tasks(NowFn now, std::chrono::milliseconds period, std::shared_ptr<sys::Random> random)
    : now_(std::move(now)),
      random_(random ? std::move(random) : std::make_shared<sys::Random>()),
      hook_(std::make_shared<base::timer::DetachableAction>(
          // The register's own clock decides what is old, so that tests can move it.
          [this] { TimerAction(now_()); })),
      timer_(std::make_unique<base::timer::Timer>(period)) {
  timer_->AddTask(hook_);
}

Tasks::~Tasks() {
  timer_.reset();
  hook_->Detach();
}

std::shared_ptr<Task> Tasks::New(int32_t ws) {
  WriterLock lock(mu_);
  int64_t id = 0;
  do {
    // Next() % 10000000 lies in 0 to 9999999, so ids run from 1 to 10000000; a taken id is drawn
    // again, and the writer lock keeps another New from taking the same one meanwhile.
    id = static_cast<int64_t>(random_->Next() % 10000000) + 1;
  } while (tasks_.count(id) != 0);
  auto task = std::make_shared<Task>(id, ws, now_);
  tasks_.emplace(id, task);
  return task;
}

std::shared_ptr<Task> Tasks::Find(int64_t id) const {
  ReaderLock lock(mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

bool Tasks::EnumTasks(int32_t ws, std::string_view key, const Callback& fn) {
  WriterLock lock(mu_);
  for (const auto& [id, task] : tasks_) {
    if (task->WS() != ws) continue;
    if (!key.empty() && task->Key() != key) continue;
    if (!fn(*task, kEventEnum)) return false;
  }
  return true;
}

bool Tasks::Delete(const std::shared_ptr<Task>& task) {
  if (!task) return true;
  WriterLock lock(mu_);
  return DeleteLocked(task);
}

bool Tasks::DeleteLocked(const std::shared_ptr<Task>& task) {
  // GetCallback returns a copy and releases the task's lock, so the callback runs without it and
  // may call the task's own methods.
  if (Callback cb = task->GetCallback(); cb && !cb(*task, kEventRemove)) return false;
  auto it = tasks_.find(task->ID());
  // Erase only when the map still holds this very object: once removed, its id may be reused, and
  // a stale pointer must not remove the newer task.
  if (it != tasks_.end() && it->second == task) tasks_.erase(it);
  return true;
}

void Tasks::TimerAction(TimePoint now) {
  WriterLock lock(mu_);
  std::vector<std::shared_ptr<Task>> old;
  for (const auto& [id, task] : tasks_) {
    // A status above kRunning covers failed, finished and any higher worker value. The comparison
    // is strict: a task last changed two hours and one minute before `now` goes, one changed
    // exactly two hours before stays until the next round.
    if (task->Status() > kRunning && now - task->Updated() > kKeepFinished) old.push_back(task);
  }
  // Removal is a second pass because DeleteLocked erases from tasks_, which would break the loop
  // over it; a task whose callback refuses stays and is asked again next round.
  for (const auto& task : old) DeleteLocked(task);
}

size_t Tasks::Size() const {
  ReaderLock lock(mu_);
  return tasks_.size();
}

}  // namespace avto::services::tasks
