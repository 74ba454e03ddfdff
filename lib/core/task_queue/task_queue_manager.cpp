#include "core/task_queue/task_queue_manager.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "core/task_queue/events.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "servers/service_error.hpp"

namespace brelvo::task_queue {

namespace {
constexpr log::Target kManagerLog{"brelvo::task_queue"};
}

// An id waiting in the scheduler, with the category of its row once read.
// (A named namespace: the manager's State holds it, and a type with
// internal linkage inside it warns once unity batches put this file after
// another.)
namespace manager_queue {
struct PendingId {
  int64_t id = 0;
  std::optional<int> category;
};
}  // namespace manager_queue
using manager_queue::PendingId;

// Everything the scheduler loop and the runs share. The manager, the loop's
// thread and every run hold it; none of them holds the manager itself, so
// the manager can go away (and stop the loop) whatever is still running.
//
// Locks: each map has its own, and no path holds two at once or holds one
// across a database call or a handler.
struct TaskQueueManager::State {
  TaskQueueOptions options;
  TaskExecutionStore store;
  Runtime* runtime = nullptr;

  // The id queue to the scheduler and its wake-up, under one lock so that the
  // loop waits for either with one condition.
  std::mutex sched_mu;
  std::condition_variable sched_cv;  // the loop waits here
  std::condition_variable space_cv;  // senders wait here while the queue is full
  std::deque<int64_t> channel;
  bool wake = false;
  bool shutdown = false;
  bool receiver_gone = false;

  std::mutex permits_mu;
  std::size_t permits = 0;

  std::mutex counts_mu;
  std::map<int, int> running_counts;

  mutable std::mutex flags_mu;
  std::map<int64_t, RunningTaskFlags> running_flags;

  mutable std::mutex tokens_mu;
  std::map<int64_t, std::string> tokens;

  mutable std::shared_mutex registry_mu;
  std::map<std::string, TaskHandler, std::less<>> handlers;

  // Touched by the scheduler loop only.
  std::deque<PendingId> pending;

  State(TaskQueueOptions o, TaskExecutionStore s) : options(std::move(o)), store(std::move(s)) {}
};

namespace {

using State = TaskQueueManager::State;

bool send_id(State& st, int64_t id) {
  std::unique_lock lk(st.sched_mu);
  st.space_cv.wait(lk, [&] { return st.receiver_gone || st.channel.size() < st.options.channel_capacity; });
  if (st.receiver_gone) return false;
  st.channel.push_back(id);
  st.sched_cv.notify_one();
  return true;
}

void raise_wake_up(State& st) {
  std::lock_guard lk(st.sched_mu);
  st.wake = true;
  st.sched_cv.notify_one();
}

bool try_take_permit(State& st) {
  std::lock_guard lk(st.permits_mu);
  if (st.permits == 0) return false;
  --st.permits;
  return true;
}

void give_permit_back(State& st) {
  std::lock_guard lk(st.permits_mu);
  ++st.permits;
}

void remove_flags(State& st, int64_t id) {
  std::lock_guard lk(st.flags_mu);
  st.running_flags.erase(id);
}

void remove_token(State& st, int64_t id) {
  std::lock_guard lk(st.tokens_mu);
  st.tokens.erase(id);
}

std::optional<std::string> token_of(State& st, int64_t id) {
  std::lock_guard lk(st.tokens_mu);
  auto it = st.tokens.find(id);
  if (it == st.tokens.end()) return std::nullopt;
  return it->second;
}

// The handler's copy of the parameters with "authToken" set, when they are a
// JSON object; anything else is handed over as stored. Member order is kept.
std::optional<std::string> with_auth_token(const std::optional<std::string>& parameters, const std::string& token) {
  if (!parameters) return parameters;
  auto parsed = json::parse(*parameters);
  if (!parsed || !parsed->is_object()) return parameters;
  json::OrderedValue ordered = json::detail::parse_trusted_ordered(*parameters);
  ordered["authToken"] = token;
  return json::to_string(ordered);
}

// A handler's failure as the row keeps it: the token the queue handed the
// run blanked wherever a service echoed it, and a few KB at most.
std::string stored_failure(State& st, int64_t id, std::string error) {
  const std::optional<std::string> token = token_of(st, id);
  return servers::service_error_text(std::move(error), {token ? std::string_view(*token) : std::string_view()});
}

// A handler that throws must not take the run's permit and category with
// it: the exception becomes the run's failure, and the page hears of it
// (the handler never reached its own failure event).
Result<TaskExecutionOutcome> call_handler(const State& st, const TaskHandler& handler, TaskExecutionContext ctx) {
  const int64_t id = ctx.task_id();
  std::string failure;
  try {
    return handler(std::move(ctx));
  } catch (const std::exception& e) {
    failure = fmt::format("Task handler raised an exception: {}", e.what());
  } catch (...) {
    failure = "Task handler raised an exception";
  }
  kManagerLog.error("Task {} failed: {}", id, failure);
  if (st.options.events) emit_task_execution_failed(*st.options.events, id, failure);
  return err(std::move(failure));
}

void run_execution(const std::shared_ptr<State>& st, int64_t id, int category) {
  std::optional<std::string> failure;

  [&] {
    auto loaded = st->store.load_execution(id);
    if (!loaded) {
      failure = loaded.error();
      return;
    }
    // Paused, aborted or deleted since it was dispatched: nothing to record.
    if (!*loaded || (*loaded)->status != kStatusPending) return;

    TaskHandler handler;
    {
      std::shared_lock lk(st->registry_mu);
      auto it = st->handlers.find((*loaded)->task_type);
      if (it != st->handlers.end()) handler = it->second;
    }
    if (!handler) {
      failure = fmt::format("No task handler registered for task type {}", (*loaded)->task_type);
      return;
    }

    if (st->options.before_mark_running) st->options.before_mark_running(id);
    // Only a row that is still pending starts: a pause or abort that landed
    // after the read above keeps its effect.
    auto marked = st->store.mark_running(id);
    if (!marked) {
      failure = marked.error();
      return;
    }
    if (!*marked) return;

    RunningTaskFlags flags;
    {
      std::lock_guard lk(st->flags_mu);
      st->running_flags[id] = flags;
    }

    auto reloaded = st->store.load_execution(id);
    if (!reloaded) {
      failure = reloaded.error();
      return;
    }
    if (!*reloaded) {
      failure = fmt::format("Task execution {} disappeared before start", id);
      return;
    }

    TaskExecutionContext ctx{std::move(**reloaded), st->store, flags, st->runtime};
    if (auto token = token_of(*st, id)) {
      ctx.record.parameters_json = with_auth_token(ctx.record.parameters_json, *token);
    }

    Result<TaskExecutionOutcome> result = call_handler(*st, handler, std::move(ctx));

    bool paused = false;
    Result<bool> recorded = false;
    if (result) {
      if (flags.abort_requested()) {
        recorded = st->store.mark_aborted(id);
      } else {
        recorded = st->store.mark_completed(id, result->result_json, result->progress);
      }
    } else if (result.error() == kTaskPausedSentinel) {
      recorded = st->store.mark_paused(id);
      paused = recorded.ok();
    } else if (result.error() == kTaskAbortedSentinel) {
      recorded = st->store.mark_aborted(id);
    } else {
      recorded = st->store.mark_failed(id, stored_failure(*st, id, result.error()));
    }

    remove_flags(*st, id);
    if (!recorded) {
      failure = recorded.error();
    } else if (!paused) {
      // A paused task keeps its token for a resume in this process.
      remove_token(*st, id);
    }
  }();

  if (failure) {
    if (auto r = st->store.mark_failed(id, *failure); !r) {
      // The row stays as it was; a row left running is pending again at the
      // next start.
      kManagerLog.warn("Failed to record the failure of task {}: {}", id, r.error());
    }
    remove_flags(*st, id);
    remove_token(*st, id);
  }

  {
    std::lock_guard lk(st->counts_mu);
    auto it = st->running_counts.find(category);
    if (it != st->running_counts.end() && --it->second <= 0) st->running_counts.erase(it);
  }
  give_permit_back(*st);
  raise_wake_up(*st);
}

// One walk over the pending queue from the front: drops ids whose row is no
// longer pending, passes over ids whose category is busy (they keep their
// place), and starts the others while permits last.
//
// A category seen busy stays busy for the rest of the walk, even if its run
// ends meanwhile: that run's wake-up brings a new walk from the front, and a
// later task never overtakes an earlier one of its category. Passed-over ids
// remember their category, so a walk past a long queue of one busy category
// reads no rows.
void dispatch_pending(const std::shared_ptr<State>& st) {
  auto& queue = st->pending;
  std::set<int> busy;
  std::size_t i = 0;
  while (i < queue.size()) {
    PendingId& entry = queue[i];
    if (entry.category && busy.count(*entry.category)) {
      ++i;
      continue;
    }
    auto loaded = st->store.load_execution(entry.id);
    if (!loaded || !*loaded || (*loaded)->status != kStatusPending) {
      queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    const int category = task_execution_category((*loaded)->task_type);
    entry.category = category;
    if (busy.count(category)) {
      ++i;
      continue;
    }
    {
      std::lock_guard lk(st->counts_mu);
      auto it = st->running_counts.find(category);
      if (it != st->running_counts.end() && it->second > 0) {
        busy.insert(category);
        ++i;
        continue;
      }
    }
    if (!try_take_permit(*st)) return;
    {
      std::lock_guard lk(st->counts_mu);
      ++st->running_counts[category];
    }
    const int64_t id = entry.id;
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
    // Its own run makes the category busy for the rest of this walk.
    busy.insert(category);
    st->runtime->spawn_blocking([st, id, category] { run_execution(st, id, category); });
  }
}

void run_scheduler(const std::shared_ptr<State>& st) {
  while (true) {
    std::deque<int64_t> arrived;
    {
      std::unique_lock lk(st->sched_mu);
      st->sched_cv.wait(lk, [&] { return st->shutdown || st->wake || !st->channel.empty(); });
      if (st->shutdown) break;
      arrived.swap(st->channel);
      st->wake = false;
    }
    st->space_cv.notify_all();
    for (int64_t id : arrived) st->pending.push_back(PendingId{id, std::nullopt});
    dispatch_pending(st);
  }
  // Ids still waiting here stay pending in the table for the next start.
  st->pending.clear();
}

}  // namespace

Result<std::shared_ptr<TaskQueueManager>> TaskQueueManager::create(TaskQueueOptions options) {
  options.concurrency_limit = std::max<std::size_t>(options.concurrency_limit, 1);
  options.channel_capacity = std::max<std::size_t>(options.channel_capacity, 1);
  options.pool_size = std::max<std::size_t>(options.pool_size, 1);

  BRELVO_CHECK(db::ensure_parent_dir(options.database_path));
  const std::string url = "sqlite:" + options.database_path.string();

  db::PoolOptions pool_options;
  pool_options.max_connections = std::max(options.pool_size, options.concurrency_limit + 1);
  pool_options.acquire_timeout = std::chrono::seconds(30);
  pool_options.idle_timeout = std::chrono::seconds(600);
  pool_options.max_lifetime = std::chrono::seconds(1800);
  pool_options.test_before_acquire = true;
  pool_options.connect.mode = db::OpenMode::ReadWriteCreate;
  auto pool = db::Pool::open(options.database_path, pool_options);
  if (!pool) return err(fmt::format("Failed to open task queue database {}: {}", url, pool.error()));

  {
    auto conn = pool->acquire();
    if (!conn) return err(fmt::format("Failed to ensure task_executions table: {}", conn.error()));
    if (auto st = (*conn)->execute_script(db::task_executions_table_sql()); !st) {
      return err(fmt::format("Failed to ensure task_executions table: {}", st.error()));
    }
  }

  TaskExecutionStore store(*pool, options.clock);
  auto state = std::make_shared<State>(std::move(options), std::move(store));
  state->runtime = state->options.runtime ? state->options.runtime : &brelvo::runtime();
  state->permits = state->options.concurrency_limit;

  return std::shared_ptr<TaskQueueManager>(new TaskQueueManager(std::move(state)));
}

TaskQueueManager::TaskQueueManager(std::shared_ptr<State> state) : state_(std::move(state)) {
  scheduler_ = std::thread([st = state_] { run_scheduler(st); });
}

TaskQueueManager::~TaskQueueManager() { shutdown(); }

void TaskQueueManager::shutdown() {
  {
    std::lock_guard lk(state_->sched_mu);
    state_->shutdown = true;
    state_->receiver_gone = true;
  }
  state_->sched_cv.notify_all();
  state_->space_cv.notify_all();
  if (scheduler_.joinable() && scheduler_.get_id() != std::this_thread::get_id()) scheduler_.join();
}

void TaskQueueManager::register_handler(std::string task_type, TaskHandler handler) {
  TaskHandler replaced;
  {
    std::unique_lock lk(state_->registry_mu);
    auto& slot = state_->handlers[std::move(task_type)];
    replaced = std::move(slot);
    slot = std::move(handler);
  }
  // `replaced` goes away here, outside the lock.
}

Result<int64_t> TaskQueueManager::enqueue(const NewTaskExecution& task, std::optional<std::string> auth_token) {
  BRELVO_TRY(int64_t id, state_->store.insert(task));
  if (auth_token && !auth_token->empty()) {
    std::lock_guard lk(state_->tokens_mu);
    state_->tokens[id] = std::move(*auth_token);
  }
  if (!send_id(*state_, id)) {
    remove_token(*state_, id);
    return err(fmt::format("Task queue is shut down; task {} was not scheduled", id));
  }
  return id;
}

Status TaskQueueManager::recover_executions() {
  BRELVO_CHECK(state_->store.reset_running_executions());
  BRELVO_TRY(std::vector<int64_t> ids, state_->store.pending_execution_ids());
  for (int64_t id : ids) {
    if (!send_id(*state_, id)) {
      return err(fmt::format("Task queue is shut down; task {} was not recovered", id));
    }
  }
  return ok_status();
}

bool TaskQueueManager::schedule(int64_t task_id) { return send_id(*state_, task_id); }

std::optional<RunningTaskFlags> TaskQueueManager::running_flags(int64_t task_id) const {
  std::lock_guard lk(state_->flags_mu);
  auto it = state_->running_flags.find(task_id);
  if (it == state_->running_flags.end()) return std::nullopt;
  return it->second;
}

bool TaskQueueManager::request_pause(int64_t task_id) {
  std::lock_guard lk(state_->flags_mu);
  auto it = state_->running_flags.find(task_id);
  if (it == state_->running_flags.end()) return false;
  it->second.pause->store(true);
  return true;
}

bool TaskQueueManager::request_abort(int64_t task_id) {
  std::lock_guard lk(state_->flags_mu);
  auto it = state_->running_flags.find(task_id);
  if (it == state_->running_flags.end()) return false;
  it->second.abort->store(true);
  return true;
}

void TaskQueueManager::remove_running_flags(int64_t task_id) { remove_flags(*state_, task_id); }

void TaskQueueManager::remove_auth_token(int64_t task_id) { remove_token(*state_, task_id); }

bool TaskQueueManager::has_auth_token(int64_t task_id) const {
  std::lock_guard lk(state_->tokens_mu);
  return state_->tokens.count(task_id) > 0;
}

const TaskExecutionStore& TaskQueueManager::store() const { return state_->store; }

const TaskQueueOptions& TaskQueueManager::options() const { return state_->options; }

}  // namespace brelvo::task_queue
