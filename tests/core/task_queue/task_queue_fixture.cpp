/*
 * Runs a real task queue manager over a database in a temporary folder and lets a test steer the
 * handlers it executes. A handler registered here reports its start to the probe, then may block
 * at a gate until the test releases its id or the run is flagged to pause or abort. The probe's
 * mutex and condition variable link the test thread with the workers, while the outcome of a task
 * is read back from its stored row. SetUp has to come before make_manager, which borrows the run
 * time and the path.
 */
#include "task_queue_fixture.hpp"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/task_queue/events.hpp"
#include "models/db/database.hpp"

namespace brelvo::task_queue::test {

// The deadline is looked at only after a failed check, so `done` runs at least once, even with
// zero patience.
bool eventually(const std::function<bool()>& done, std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void HandlerProbe::started(const TaskExecutionContext& ctx) {
  {
    std::lock_guard lk(mu_);
    order_.push_back(ctx.task_id());
    // A second run of the same task replaces its context but adds another entry to `order_`, which
    // is what start_count counts.
    contexts_.insert_or_assign(ctx.task_id(), ctx);
  }
  cv_.notify_all();
}

void HandlerProbe::release(int64_t id) {
  {
    std::lock_guard lk(mu_);
    released_.insert(id);
  }
  cv_.notify_all();
}

void HandlerProbe::release_all() {
  {
    std::lock_guard lk(mu_);
    all_released_ = true;
  }
  cv_.notify_all();
}

bool HandlerProbe::wait_at_gate(const TaskExecutionContext& ctx) {
  std::unique_lock lk(mu_);
  while (true) {
    // A release is looked at before the flags, so a run that is both released and paused passes
    // the gate; the handler then checks the flags itself.
    if (all_released_ || released_.count(ctx.task_id())) {
      released_.erase(ctx.task_id());  // one release per run
      return true;
    }
    if (ctx.pause_requested() || ctx.abort_requested()) return false;
    // Flags are plain atomics: look at them again now and then.
    cv_.wait_for(lk, std::chrono::milliseconds(2));
  }
}

bool HandlerProbe::wait_started(int64_t id, int times) {
  std::unique_lock lk(mu_);
  // Starts from before the call count too: with `times` 2, a task that already ran once needs one
  // more start.
  return cv_.wait_for(lk, kPatience, [&] { return std::count(order_.begin(), order_.end(), id) >= times; });
}

int HandlerProbe::start_count(int64_t id) const {
  std::lock_guard lk(mu_);
  return static_cast<int>(std::count(order_.begin(), order_.end(), id));
}

std::vector<int64_t> HandlerProbe::start_order() const {
  std::lock_guard lk(mu_);
  return order_;
}

std::optional<TaskExecutionContext> HandlerProbe::context(int64_t id) const {
  std::lock_guard lk(mu_);
  auto it = contexts_.find(id);
  if (it == contexts_.end()) return std::nullopt;
  return it->second;
}

void TaskQueueTest::SetUp() {
  db_path = dir / "app" / "db.sqlite";
  app.events = &sink;
  app.app_data_dir = dir.path();
  // A real application database: the content schema first, as the shell's
  // set-up leaves it, so the foreign keys of task rows have their tables.
  auto pool = models::workspace::open_workspace_database(db_path);
  ASSERT_TRUE(pool) << pool.error();
  pool->close();
  rt = std::make_unique<Runtime>(2, 8);
}

void TaskQueueTest::TearDown() {
  // The gates open first: a handler still waiting at one would keep the run time's reset from
  // finishing. The manager goes before the run time because it was given a raw pointer to it.
  probe.release_all();
  manager.reset();
  rt.reset();  // waits for every run and side task
}

std::shared_ptr<TaskQueueManager> TaskQueueTest::make_manager(TaskQueueOptions options) {
  if (options.database_path.empty()) options.database_path = db_path;
  options.runtime = rt.get();
  options.before_mark_running = [this](int64_t id) {
    std::function<void(int64_t)> hook;
    {
      std::lock_guard lk(gap_mu_);
      // The hook is copied under the lock and called outside it, so it may block or call
      // set_gap_hook without deadlock. Reading it on each call lets a test change it after the
      // manager exists.
      hook = on_gap_;
    }
    if (hook) hook(id);
  };
  auto m = TaskQueueManager::create(std::move(options));
  EXPECT_TRUE(m) << m.error();
  return m ? *m : nullptr;
}

void TaskQueueTest::set_gap_hook(std::function<void(int64_t)> hook) {
  std::lock_guard lk(gap_mu_);
  on_gap_ = std::move(hook);
}

void TaskQueueTest::register_test_handler(TaskQueueManager& m, const std::string& type, Ending ending, bool gated) {
  m.register_handler(type, [this, ending, gated](TaskExecutionContext ctx) -> Result<TaskExecutionOutcome> {
    probe.started(ctx);
    const bool passed = gated ? probe.wait_at_gate(ctx) : true;
    if (ending != Ending::CompleteAnyway) {
      // Flags outrank Ending::Fail, so a paused run answers the sentinel rather than "boom"; with
      // both flags raised, pause wins.
      if (ctx.pause_requested()) return err(std::string(kTaskPausedSentinel));
      if (ctx.abort_requested()) return err(std::string(kTaskAbortedSentinel));
    }
    (void)passed;
    if (ending == Ending::Fail) {
      emit_task_execution_failed(app, ctx.task_id(), "boom");
      return err("boom");
    }
    // The event goes out before the outcome is returned, so a test that has seen it must still
    // wait for the row's status.
    emit_task_execution_completed(
        app, TaskExecutionCompletedEvent{std::to_string(ctx.task_id()), ctx.record.task_type, std::nullopt,
                                         std::nullopt, std::nullopt, std::string("done")});
    return TaskExecutionOutcome{std::string(R"({"ok":true})"), std::nullopt};
  });
}

int64_t TaskQueueTest::enqueue(const std::string& type, std::optional<std::string> params,
                               std::optional<std::string> token) {
  NewTaskExecution task;
  task.task_type = type;
  task.parameters_json = std::move(params);
  auto id = manager->enqueue(task, std::move(token));
  EXPECT_TRUE(id) << id.error();
  return id ? *id : -1;
}

TaskExecutionRecord TaskQueueTest::row(int64_t id) {
  TaskExecutionStore store(*db::Pool::open(db_path));
  auto r = store.load_execution(id);
  EXPECT_TRUE(r && *r) << (r ? "no row" : r.error());
  return r && *r ? **r : TaskExecutionRecord{};
}

std::string TaskQueueTest::status(int64_t id) {
  TaskExecutionStore store(*db::Pool::open(db_path));
  auto r = store.load_execution(id);
  // Read errors and absent rows come back as text, so wait_status can wait for "deleted" and polls
  // on past a failed read.
  if (!r) return "error: " + r.error();
  if (!*r) return "deleted";
  return (*r)->status;
}

bool TaskQueueTest::wait_status(int64_t id, const std::string& wanted, std::chrono::seconds patience) {
  return eventually([&] { return status(id) == wanted; }, patience);
}

db::Connection TaskQueueTest::connect() {
  auto c = db::Connection::open(db_path);
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

void TaskQueueTest::sql(const std::string& text) {
  auto c = connect();
  auto st = c.execute_script(text);
  ASSERT_TRUE(st) << st.error() << "\n" << text;
}

}  // namespace brelvo::task_queue::test
