// How handlers report progress and notice a pause or abort without holding
// up their work.
//
//   - spawn_progress_update: a detached store of the fraction (clamped by the
//     store); errors dropped.
//   - forward_task_progress: a side task that reads an unbounded progress
//     channel until every sender is gone and the channel is empty, storing
//     each value and announcing it with "task-execution-updated" as its
//     variant says. The returned future is ready when the forwarder ends;
//     waiting on it is optional.
//   - report_*: the progress callbacks of particular handlers.
//   - stage adapters: turn a stage's own whole percent into the value for a
//     forwarder's channel (integer arithmetic, rounding down).
//   - watch_task_cancellation: raises an operation's own cancel flag within
//     about 100 ms of either task flag, for operations that can only be
//     stopped that way. It stops when it has raised the flag or when the
//     returned guard goes away, whichever comes first.
//
// Progress helpers never fail their handler: store errors are dropped, emit
// errors ignored, a closed channel is the quiet end of a forwarder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/task_queue/task_queue_manager.hpp"

namespace brelvo::task_queue {

// ---------------------------------------------------------------------------
// Unbounded progress channel: many senders (copies of one ProgressSender),
// one receiver. The channel closes for the receiver when the last copy of the
// sender is gone; a send after the receiver is gone is dropped.

template <class T>
class ProgressSender;
template <class T>
class ProgressReceiver;
template <class T>
std::pair<ProgressSender<T>, ProgressReceiver<T>> progress_channel();

namespace detail {
template <class T>
struct ProgressQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  bool senders_gone = false;
  bool receiver_gone = false;
};
template <class T>
struct ProgressSenderGuard {
  std::shared_ptr<ProgressQueue<T>> queue;
  ~ProgressSenderGuard() {
    {
      std::lock_guard lk(queue->mu);
      queue->senders_gone = true;
    }
    queue->cv.notify_all();
  }
};
}  // namespace detail

template <class T>
class ProgressSender {
 public:
  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    auto& q = *guard_->queue;
    {
      std::lock_guard lk(q.mu);
      if (q.receiver_gone) return false;
      q.items.push_back(std::move(value));
    }
    q.cv.notify_one();
    return true;
  }

 private:
  friend std::pair<ProgressSender<T>, ProgressReceiver<T>> progress_channel<T>();
  explicit ProgressSender(std::shared_ptr<detail::ProgressSenderGuard<T>> g) : guard_(std::move(g)) {}
  std::shared_ptr<detail::ProgressSenderGuard<T>> guard_;
};

template <class T>
class ProgressReceiver {
 public:
  ProgressReceiver(ProgressReceiver&&) noexcept = default;
  ProgressReceiver& operator=(ProgressReceiver&&) noexcept = default;
  ~ProgressReceiver() { close(); }

  // The next value; none once every sender is gone and nothing is left.
  std::optional<T> recv() {
    std::unique_lock lk(queue_->mu);
    queue_->cv.wait(lk, [&] { return !queue_->items.empty() || queue_->senders_gone; });
    if (queue_->items.empty()) return std::nullopt;
    T v = std::move(queue_->items.front());
    queue_->items.pop_front();
    return v;
  }

  // Stops receiving: queued values are dropped, later sends too.
  void close() {
    if (!queue_) return;
    std::lock_guard lk(queue_->mu);
    queue_->receiver_gone = true;
    queue_->items.clear();
  }

 private:
  friend std::pair<ProgressSender<T>, ProgressReceiver<T>> progress_channel<T>();
  explicit ProgressReceiver(std::shared_ptr<detail::ProgressQueue<T>> q) : queue_(std::move(q)) {}
  std::shared_ptr<detail::ProgressQueue<T>> queue_;
};

template <class T>
std::pair<ProgressSender<T>, ProgressReceiver<T>> progress_channel() {
  auto queue = std::make_shared<detail::ProgressQueue<T>>();
  auto guard = std::make_shared<detail::ProgressSenderGuard<T>>();
  guard->queue = queue;
  return {ProgressSender<T>(std::move(guard)), ProgressReceiver<T>(std::move(queue))};
}

// (completed, total) of a counted stage.
struct ProgressRatio {
  uint32_t completed = 0;
  uint32_t total = 0;
};

// ---------------------------------------------------------------------------
// Storing and forwarding.

void spawn_progress_update(const TaskExecutionContext& ctx, double fraction);

enum class PercentProgress {
  // percent / 100; stops at once when the abort flag is set; no event when
  // the store failed or the task is already completed.
  Percent,
  // the largest percent so far / 100 (never falls); flags not looked at; the
  // event goes out whatever the store answered, unless the task is already
  // completed.
  PercentMaximum,
};

// Whole percents.
std::future<void> forward_task_progress(TaskExecutionContext ctx, AppContext app, ProgressReceiver<uint32_t> receiver,
                                        PercentProgress variant);
// completed / total (0 when total is 0); stops at once when the abort flag is
// set; no event when the store failed or the task is already completed.
std::future<void> forward_task_progress(TaskExecutionContext ctx, AppContext app,
                                        ProgressReceiver<ProgressRatio> receiver);
// Fractions, stored only: no event, flags not looked at.
std::future<void> forward_task_progress(TaskExecutionContext ctx, ProgressReceiver<double> receiver);

// Speaker recognition's callback: nothing once aborted; otherwise the event
// {percent / 100, "running"} and a detached store.
void report_speaker_recognition_progress(const TaskExecutionContext& ctx, const AppContext& app, uint32_t percent);

// The export's callback: kTaskAbortedSentinel once aborted (the export stops
// with it); otherwise the event, a detached store, and ok.
Status report_clip_export_progress(const TaskExecutionContext& ctx, const AppContext& app, uint8_t percent);

// Shot understanding's callback: logs `description` at info, then the event
// and a detached store of overall_percent / 100. Flags not looked at.
void report_shot_understanding_progress(const TaskExecutionContext& ctx, const AppContext& app,
                                        std::string_view description, uint32_t overall_percent);

// ---------------------------------------------------------------------------
// Stage adapters.

// The four stages of a local transcription on one bar: 0..85, 85..90,
// 90..95, 95..100. `stage` is 1..4; p above 100 counts as 100.
uint32_t local_transcription_stage_percent(int stage, uint32_t p);

using PercentReporter = std::function<void(uint32_t percent)>;

PercentReporter local_transcription_stage_reporter(int stage, ProgressSender<uint32_t> sender);
// Sends min(p, 95): the last stretch belongs to storing the result.
PercentReporter capped_percent_reporter(ProgressSender<uint32_t> sender);
std::function<void(uint32_t completed, uint32_t total)> ratio_reporter(ProgressSender<ProgressRatio> sender);
// A stage's float percent, sent as a fraction.
std::function<void(float percent)> float_percent_reporter(ProgressSender<double> sender);

// ---------------------------------------------------------------------------
// Cancellation watch.

class CancellationWatch {
 public:
  CancellationWatch() = default;
  explicit CancellationWatch(std::shared_ptr<std::atomic<bool>> stopped) : stopped_(std::move(stopped)) {}
  CancellationWatch(CancellationWatch&&) noexcept = default;
  CancellationWatch& operator=(CancellationWatch&& other) noexcept {
    stop();
    stopped_ = std::move(other.stopped_);
    return *this;
  }
  ~CancellationWatch() { stop(); }

  // Ends the watch (within one period) without raising the flag.
  void stop() {
    if (stopped_) stopped_->store(true);
  }

 private:
  std::shared_ptr<std::atomic<bool>> stopped_;
};

[[nodiscard]] CancellationWatch watch_task_cancellation(const TaskExecutionContext& ctx,
                                                        std::shared_ptr<std::atomic<bool>> cancel_flag);

}  // namespace brelvo::task_queue
