/*
 * Describes shots one after another with a single session and passes the results through a
 * one-slot channel to the side that stores them. The worker loads the session, describes a shot's
 * frames, then blocks in send until the previous message has been taken. Both channel ends share
 * one mutex and one condition variable, so a state change notifies all waiters and each waiter
 * tests its own condition again. A consumer that stops early has to call close_receiver, since the
 * abort flag alone does not wake a worker waiting on a full slot.
 */
#include "core/shot_comprehend/shot_comprehend_to_vec.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/task_queue/task_execution.hpp"
#include "locales/locales.hpp"

namespace brelvo::shot_comprehend_to_vec {

namespace sc = brelvo::shot_comprehend;

namespace {

inline constexpr log::Target kLog{"shot_comprehend_to_vec"};

std::string aborted() { return std::string(task_queue::kTaskAbortedSentinel); }

// Closes the sending side on every way out of the worker.
struct SenderGuard {
  ResultChannel& channel;
  ~SenderGuard() { channel.close_sender(); }
};

}  // namespace

bool ResultChannel::send(ShotMessage message) {
  std::unique_lock hold(lock_);
  changed_.wait(hold, [&] { return !slot_ || receiver_closed_; });
  // Tested before the slot is filled, so a message is dropped rather than stored once the receiver
  // has left.
  if (receiver_closed_) return false;
  slot_ = std::move(message);
  changed_.notify_all();
  return true;
}

std::optional<ShotMessage> ResultChannel::receive() {
  std::unique_lock hold(lock_);
  changed_.wait(hold, [&] { return slot_.has_value() || sender_closed_; });
  // The slot is looked at before the closed flag counts, so a message sent just before the close
  // is still delivered.
  if (!slot_) return std::nullopt;
  std::optional<ShotMessage> out = std::move(slot_);
  // A moved-from optional still holds a value; without the reset, send would go on waiting and the
  // next receive would return the emptied message.
  slot_.reset();
  changed_.notify_all();
  return out;
}

void ResultChannel::close_sender() {
  std::lock_guard hold(lock_);
  sender_closed_ = true;
  changed_.notify_all();
}

void ResultChannel::close_receiver() {
  std::lock_guard hold(lock_);
  receiver_closed_ = true;
  slot_.reset();
  changed_.notify_all();
}

Status run_deep_understanding_worker(const std::vector<ShotFrames>& shots, const sc::ShotComprehendOptions& options,
                                     const std::atomic<bool>& abort, const WorkerProgressSink& progress,
                                     ResultChannel& channel, const AppContext* app,
                                     const sc::DescriberLoader& loader) {
  // Set up before the first return, so an early abort or a failed load also wakes a receiver
  // blocked in receive.
  SenderGuard guard{channel};
  if (abort.load()) return err(aborted());
  const std::uint64_t total = shots.size();
  const std::uint64_t divisor = std::max<std::uint64_t>(total, 1);
  auto forward = [&](std::uint64_t k, const ShotFrames* shot) {
    // k and shot are parameters of forward and are copied, because the callback outlives that
    // call; the other captures refer to the worker's own locals.
    return [&, k, shot](const sc::ShotComprehendProgress& p) {
      if (!progress) return;
      // A running shot fills at most 95 of its 100 points. With 4 shots, k = 1 and percent 50,
      // scaled is 47 and the overall value is (100 + 47) / 4 = 36.
      const std::uint64_t scaled = 95 * std::min<std::uint64_t>(p.percent, 100) / 100;
      WorkerProgress w;
      w.message = p.message;
      w.shot_id = shot != nullptr ? shot->shot_id : 0;
      w.shot_index = shot != nullptr ? shot->shot_index : 0;
      w.completed = k;
      w.total = total;
      w.shot_percent = p.percent;
      w.overall_percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(100, (k * 100 + scaled) / divisor));
      progress(w);
    };
  };
  BRELVO_TRY(sc::ShotComprehendSession session,
             sc::ShotComprehendSession::load_with_progress(options, forward(0, nullptr), app, loader));
  for (std::size_t k = 0; k < shots.size(); ++k) {
    if (abort.load()) return err(aborted());
    const ShotFrames& shot = shots[k];
    bool unreadable = false;
    auto result = session.comprehend_frames_with_progress(shot.frames, forward(k, &shot), &unreadable);
    if (!result) {
      // A reply that does not read stores nothing for this shot; the others go on.
      if (unreadable) {
        kLog.warn("Shot understanding skipped: shot_id={}, shot_index={}, reason={}", shot.shot_id, shot.shot_index,
                  result.error());
        continue;
      }
      return std::move(result).take_error();
    }
    // An abort raised during the description discards the finished result.
    if (abort.load()) return err(aborted());
    // k also counts skipped shots, so the positions a receiver sees may have gaps.
    ShotMessage m{k, shot.shot_id, shot.shot_index, shot.frames, std::move(*result)};
    // A receiver that has left ends the work early but is no failure.
    if (!channel.send(std::move(m))) return ok_status();
  }
  return ok_status();
}

ShotVisualUpdate visual_update_from_result(std::int64_t shot_id, const sc::ShotComprehendResult& result) {
  ShotVisualUpdate u;
  u.summary = result.understanding.summary;
  u.scene_primary = result.understanding.scene;
  u.primary_action = result.understanding.primary_action;
  u.shot_size = result.understanding.shot_size;
  u.ocr_text = result.understanding.ocr_text;
  u.schema_version = "4.0";
  const std::string name = result.model_path.filename().native();
  u.visual_model = text::is_valid_utf8(name) ? name : std::string();
  u.shot_id = shot_id;
  return u;
}

}  // namespace brelvo::shot_comprehend_to_vec
