/*
 * Carries progress from working code to the task's row and the front end, and pause or abort
 * requests back to that code. Reporters send into a channel; a forwarder job blocks on the other
 * end, stores each value through the context's store and, in two of its three forms, announces it.
 * The report callbacks skip the channel: they announce directly and leave the store to a detached
 * job. The cancellation watch is separate and polls the task's flags on a timer.
 */
#include "core/task_queue/progress.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/log.hpp"
#include "common/runtime_asio.hpp"
#include "core/task_queue/events.hpp"

namespace brelvo::task_queue {

namespace {

constexpr log::Target kProgressLog{"brelvo::task_queue"};

// Uses the context's own runtime when it has one, otherwise the process-wide one.
Runtime& runtime_of(const TaskExecutionContext& ctx) { return ctx.runtime ? *ctx.runtime : brelvo::runtime(); }

// Whether a progress store reached the row (not failed, the task not yet
// completed).
bool stored(const Result<bool>& r) { return r && *r; }

void announce(const TaskExecutionContext& ctx, const AppContext& app, double fraction) {
  emit_task_execution_updated(app, ctx.task_id(), fraction, kStatusRunning);
}

}  // namespace

void spawn_progress_update(const TaskExecutionContext& ctx, double fraction) {
  // Captures the store and the id by value, since the job may run after the caller's context is
  // gone.
  runtime_of(ctx).spawn_blocking(
      [store = ctx.store, id = ctx.task_id(), fraction] { (void)store.update_progress(id, fraction); });
}

std::future<void> forward_task_progress(TaskExecutionContext ctx, AppContext app, ProgressReceiver<uint32_t> receiver,
                                        PercentProgress variant) {
  // Fetched while ctx is still whole; the next statement moves it into the job.
  Runtime& rt = runtime_of(ctx);
  return rt.spawn_blocking_future([ctx = std::move(ctx), app, rx = std::move(receiver), variant]() mutable {
    uint32_t highest = 0;
    while (auto percent = rx.recv()) {
      if (variant == PercentProgress::Percent) {
        // Looked at only after a value arrives, so an abort during a silent stretch is noticed
        // with the next percent, which is then dropped unstored.
        if (ctx.abort_requested()) {
          rx.close();
          return;
        }
        const double fraction = *percent / 100.0;
        if (stored(ctx.store.update_progress(ctx.task_id(), fraction))) announce(ctx, app, fraction);
      } else {
        // Percents 40, 30, 55 become 0.40, 0.40, 0.55: a lower value is not skipped but repeats
        // the highest so far.
        highest = std::max(highest, *percent);
        const double fraction = highest / 100.0;
        // Announced even when the store failed, but not once the row is
        // completed (a "running" event then would undo the completion).
        auto r = ctx.store.update_progress(ctx.task_id(), fraction);
        if (!r || *r) announce(ctx, app, fraction);
      }
    }
  });
}

std::future<void> forward_task_progress(TaskExecutionContext ctx, AppContext app,
                                        ProgressReceiver<ProgressRatio> receiver) {
  Runtime& rt = runtime_of(ctx);
  return rt.spawn_blocking_future([ctx = std::move(ctx), app, rx = std::move(receiver)]() mutable {
    while (auto ratio = rx.recv()) {
      if (ctx.abort_requested()) {
        rx.close();
        return;
      }
      // A total of 0 would divide by zero, and without the casts 3 of 4 would give 0 instead of
      // 0.75.
      const double fraction =
          ratio->total == 0 ? 0.0 : static_cast<double>(ratio->completed) / static_cast<double>(ratio->total);
      if (stored(ctx.store.update_progress(ctx.task_id(), fraction))) announce(ctx, app, fraction);
    }
  });
}

std::future<void> forward_task_progress(TaskExecutionContext ctx, ProgressReceiver<double> receiver) {
  Runtime& rt = runtime_of(ctx);
  return rt.spawn_blocking_future([ctx = std::move(ctx), rx = std::move(receiver)]() mutable {
    while (auto fraction = rx.recv()) (void)ctx.store.update_progress(ctx.task_id(), *fraction);
  });
}

void report_speaker_recognition_progress(const TaskExecutionContext& ctx, const AppContext& app, uint32_t percent) {
  if (ctx.abort_requested()) return;
  const double fraction = percent / 100.0;
  // The event goes out on the calling thread before the store is queued, so unlike in the
  // forwarders it does not depend on the store's answer.
  announce(ctx, app, fraction);
  spawn_progress_update(ctx, fraction);
}

Status report_clip_export_progress(const TaskExecutionContext& ctx, const AppContext& app, uint8_t percent) {
  if (ctx.abort_requested()) return err(std::string(kTaskAbortedSentinel));
  const double fraction = percent / 100.0;
  announce(ctx, app, fraction);
  spawn_progress_update(ctx, fraction);
  return ok_status();
}

void report_shot_understanding_progress(const TaskExecutionContext& ctx, const AppContext& app,
                                        std::string_view description, uint32_t overall_percent) {
  kProgressLog.info("Shot understanding progress of task {}: {}", ctx.task_id(), description);
  const double fraction = overall_percent / 100.0;
  announce(ctx, app, fraction);
  spawn_progress_update(ctx, fraction);
}

uint32_t local_transcription_stage_percent(int stage, uint32_t p) {
  // Capped before multiplying, so a huge p cannot wrap around. With p = 50 the stages give 42, 87,
  // 92 and 97; each stage ends at the value where the next begins, so the bar does not fall
  // between them.
  const uint32_t q = std::min<uint32_t>(p, 100);
  switch (stage) {
    case 1:
      return q * 85 / 100;
    case 2:
      return 85 + q / 20;
    case 3:
      return 90 + q / 20;
    default:
      return 95 + q / 20;
  }
}

PercentReporter local_transcription_stage_reporter(int stage, ProgressSender<uint32_t> sender) {
  // The reporter owns a sender, so the channel stays open while any copy of the reporter lives.
  // Drop them all before waiting on the forwarder's future, or the wait may not end.
  return [stage, sender = std::move(sender)](uint32_t p) {
    (void)sender.send(local_transcription_stage_percent(stage, p));
  };
}

PercentReporter capped_percent_reporter(ProgressSender<uint32_t> sender) {
  return [sender = std::move(sender)](uint32_t p) { (void)sender.send(std::min<uint32_t>(p, 95)); };
}

std::function<void(uint32_t, uint32_t)> ratio_reporter(ProgressSender<ProgressRatio> sender) {
  return [sender = std::move(sender)](uint32_t completed, uint32_t total) {
    (void)sender.send(ProgressRatio{completed, total});
  };
}

std::function<void(float)> float_percent_reporter(ProgressSender<double> sender) {
  return [sender = std::move(sender)](float percent) { (void)sender.send(static_cast<double>(percent) / 100.0); };
}

namespace {

// One watch: ticks on the worker pool every 100 ms until it raises the cancel
// flag or its guard stops it. Only one wait is outstanding at a time, so the
// timer is never touched by two threads at once.
struct Watch {
  RunningTaskFlags flags;
  std::shared_ptr<std::atomic<bool>> cancel;
  // Shared with the guard, which holds this flag and not the watch itself.
  std::shared_ptr<std::atomic<bool>> stopped;
  boost::asio::steady_timer timer;

  Watch(RunningTaskFlags f, std::shared_ptr<std::atomic<bool>> c, std::shared_ptr<std::atomic<bool>> s,
        boost::asio::thread_pool& pool)
      : flags(std::move(f)), cancel(std::move(c)), stopped(std::move(s)), timer(pool) {}
};

void look(const std::shared_ptr<Watch>& w) {
  // Checked before the task flags, so a watch already stopped leaves the cancel flag alone.
  // Returning without a new wait lets go of the last references, which frees the watch.
  if (w->stopped->load()) return;
  if (w->flags.pause_requested() || w->flags.abort_requested()) {
    w->cancel->store(true);
    return;
  }
  w->timer.expires_after(std::chrono::milliseconds(100));
  // The handler's copy of w keeps the timer alive during the wait. The error code is ignored
  // because look decides afresh at each call.
  w->timer.async_wait([w](const boost::system::error_code&) { look(w); });
}

}  // namespace

CancellationWatch watch_task_cancellation(const TaskExecutionContext& ctx,
                                          std::shared_ptr<std::atomic<bool>> cancel_flag) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto& pool = runtime_of(ctx).pools().workers;
  auto watch = std::make_shared<Watch>(ctx.flags, std::move(cancel_flag), stopped, pool);
  // The first look runs without the 100 ms delay, so a request already pending raises the flag as
  // soon as the pool gets to it.
  boost::asio::post(pool, [watch] { look(watch); });
  return CancellationWatch(std::move(stopped));
}

}  // namespace brelvo::task_queue
