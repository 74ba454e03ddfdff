/*
 * Measures how long the steps of an index run take and logs the stages of video vectorisation,
 * both on the steady clock. A scope puts its duration list in a thread-local pointer; a timer
 * copies that pointer when it starts and appends one entry when it ends, and the summary later
 * reads the list back through the scope. The stage logger shares none of this: it keeps its own
 * stage and times, and writes to the log alone. Both the timer and the stage logger treat
 * destruction without `complete()` as a step or video that stopped early, so success has to be
 * declared explicitly.
 */
#include "core/indexing/step_timing.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "core/indexing/index_record.hpp"
#include "locales/locales.hpp"

namespace brelvo::indexing {

namespace {

inline constexpr log::Target kStepTimingLog{"brelvo::indexing"};

// The list that timers started on this thread record into; null outside any scope. It is shared
// ownership, so a timer that outlives its scope still has a valid list to append to.
thread_local std::shared_ptr<IndexStepDurations> t_collector;

// Whole milliseconds, cut off rather than rounded: 1,999 microseconds give 1. A reversed pair
// gives 0, since a negative count cast to unsigned would turn into an enormous duration.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

// The outer scope's list is moved aside before the new one takes its place, so scopes can nest:
// inner timers record into the inner list alone.
IndexStepDurationScope::IndexStepDurationScope()
    : collector_(std::make_shared<IndexStepDurations>()), previous_(std::move(t_collector)) {
  t_collector = collector_;
}

// Puts the outer list back, or null when there was none. Scopes must therefore end on the thread
// that created them and in reverse order of creation, or the wrong list becomes current.
IndexStepDurationScope::~IndexStepDurationScope() { t_collector = std::move(previous_); }

// Returns a copy made under the lock, so the caller can walk it while timers still append to the
// original.
std::vector<IndexStepDuration> IndexStepDurationScope::steps() const {
  std::lock_guard lk(collector_->mu);
  return collector_->steps;
}

// `done_` starts out true and is cleared last, so a timer abandoned by an exception halfway
// through this function records nothing. The clock is read after the start line is logged, which
// keeps the cost of logging out of the measured time.
IndexStepTimer IndexStepTimer::start(const std::filesystem::path& shown_file, std::string_view step) {
  IndexStepTimer t;
  t.step_ = std::string(step);
  t.file_ = display_path(shown_file);
  kStepTimingLog.debug("Index step started: step={}, file={}", t.step_, t.file_);
  t.started_ = std::chrono::steady_clock::now();
  t.collector_ = t_collector;
  t.done_ = false;
  return t;
}

IndexStepTimer::IndexStepTimer(IndexStepTimer&& other) noexcept
    : step_(std::move(other.step_)),
      file_(std::move(other.file_)),
      started_(other.started_),
      collector_(std::move(other.collector_)),
      done_(other.done_) {
  // The moved-from timer counts as done; otherwise its destructor would report the same step a
  // second time, as not completed.
  other.done_ = true;
}

IndexStepTimer::~IndexStepTimer() {
  if (!done_) record(false);
}

void IndexStepTimer::complete() {
  if (!done_) record(true);
}

void IndexStepTimer::record(bool completed) {
  // Set before anything else, so that the destructor after `complete()`, or a second `complete()`,
  // adds no further entry.
  done_ = true;
  const std::uint64_t ms = elapsed_ms(started_, std::chrono::steady_clock::now());
  if (completed) {
    kStepTimingLog.debug("Index step completed: step={}, file={}, elapsed_ms={}", step_, file_, ms);
  } else {
    kStepTimingLog.warn("Index step did not complete: step={}, file={}, elapsed_ms={}", step_, file_, ms);
  }
  if (collector_) {
    std::lock_guard lk(collector_->mu);
    collector_->steps.push_back({step_, ms, completed});
  }
}

// The list is created as an array up front, so a run without steps yields an empty array and not a
// null.
std::string index_step_durations_json(const std::vector<IndexStepDuration>& steps) {
  json::OrderedValue list = json::OrderedValue::array();
  for (const auto& s : steps) {
    json::OrderedValue o = json::OrderedValue::object();
    o["step"] = s.step;
    o["elapsed_ms"] = s.elapsed_ms;
    o["completed"] = s.completed;
    list.push_back(std::move(o));
  }
  return json::to_string(list);
}

void log_index_step_duration_summary(const std::filesystem::path& file, std::chrono::steady_clock::time_point start,
                                     const IndexStepDurationScope& scope, bool completed) {
  // The total runs from the caller's `start` to now and is not the sum of the steps, so time spent
  // between steps shows up as the difference.
  kStepTimingLog.debug("Index task duration summary: file={}, completed={}, total_elapsed_ms={}, steps_json={}",
                       display_path(file), completed ? "true" : "false",
                       elapsed_ms(start, std::chrono::steady_clock::now()), index_step_durations_json(scope.steps()));
}

std::string_view video_vector_stage_name(analysis::VideoVectorStage stage) {
  using S = analysis::VideoVectorStage;
  switch (stage) {
    case S::DetectingScenes:
      return "DetectingScenes";
    case S::ExtractingFrames:
      return "ExtractingFrames";
    case S::SavingFrames:
      return "SavingFrames";
    case S::LoadingImageModel:
      return "LoadingImageModel";
    case S::EmbeddingFrames:
      return "EmbeddingFrames";
    case S::Completed:
      return "Completed";
  }
  // Reached only by a value outside the enumerators above.
  return "Completed";
}

std::string video_vector_progress_label(analysis::VideoVectorStage stage) {
  using S = analysis::VideoVectorStage;
  switch (stage) {
    case S::DetectingScenes:
      return locales::message("index.progress.detecting_video_scene_cuts");
    case S::ExtractingFrames:
      return locales::message("index.progress.extracting_video_scene_frames");
    case S::SavingFrames:
      return locales::message("index.progress.saving_video_scene_frames");
    case S::LoadingImageModel:
      return locales::message("index.progress.loading_clip_image_model");
    // The finished stage keeps the embedding text, so the label does not change on the last
    // update.
    case S::EmbeddingFrames:
    case S::Completed:
      return locales::message("index.progress.embedding_video_scene_frames");
  }
  return locales::message("index.progress.embedding_video_scene_frames");
}

std::optional<std::uint64_t> estimated_video_frame_count(std::optional<std::int64_t> duration_ms,
                                                         std::optional<double> frame_rate,
                                                         std::optional<std::uint32_t> cap) {
  if (!duration_ms || *duration_ms <= 0) return std::nullopt;
  if (!frame_rate || !std::isfinite(*frame_rate) || *frame_rate <= 0) return std::nullopt;
  double rate = *frame_rate;
  if (cap && *cap != 0) rate = std::min(rate, static_cast<double>(*cap));
  // Rounding up counts a started frame interval as a frame: 10,500 ms at 30 frames per second with
  // a cap of 2 gives 10.5 × 2 = 21, and 10,200 ms gives 20.4, hence 21 as well.
  double count = std::ceil(static_cast<double>(*duration_ms) / 1000.0 * rate);
  // The largest 64-bit value has no exact double and rounds up to 2^64, so the comparison must be
  // `>=`: a count equal to it would already overflow the cast.
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  if (count >= kMax) return std::numeric_limits<std::uint64_t>::max();
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(count), 1);
}

VideoVectorStageLogger::VideoVectorStageLogger(const std::filesystem::path& shown_file)
    : file_(display_path(shown_file)), stage_started_(Clock::now()), last_line_(stage_started_) {}

// Without a preceding `complete()`, this names the stage that was running. If no update ever came,
// the stage is "None" and the time counts from construction.
VideoVectorStageLogger::~VideoVectorStageLogger() {
  if (completed_) return;
  kStepTimingLog.warn("Video vectorization stopped before completion: stage={}, file={}, stage_elapsed_ms={}",
                      stage_ ? fmt::format("Some({})", video_vector_stage_name(*stage_)) : std::string("None"), file_,
                      elapsed_ms(stage_started_, Clock::now()));
}

bool VideoVectorStageLogger::report(const analysis::VideoVectorProgress& update,
                                    std::optional<Clock::time_point> now_opt) {
  const Clock::time_point now = now_opt.value_or(Clock::now());
  // An empty optional differs from any stage, so the first update also opens one, with no end line
  // before it.
  if (stage_ != update.stage) {
    if (stage_) {
      kStepTimingLog.debug("Video vectorization stage completed: stage={}, file={}, elapsed_ms={}",
                           video_vector_stage_name(*stage_), file_, elapsed_ms(stage_started_, now));
    }
    stage_ = update.stage;
    // The start line also resets the throttle. A stage opened at 0 s with an unfinished count gets
    // no progress line at 4 s, but does at 5 s.
    stage_started_ = last_line_ = now;
    kStepTimingLog.debug("Video vectorization stage started: stage={}, label={}, file={}, overall_percent={}",
                         video_vector_stage_name(update.stage), video_vector_progress_label(update.stage), file_,
                         update.overall_percent);
  }
  // An update that reaches its total skips the wait, so a short stage still shows its final count.
  // Without a total, time alone decides.
  const bool count_complete = update.total && update.completed >= *update.total;
  if (!count_complete && (now < last_line_ || now - last_line_ < std::chrono::seconds(5))) return false;
  kStepTimingLog.debug(
      "Video vectorization stage progress: stage={}, completed={}, total={}, overall_percent={}, "
      "stage_elapsed_ms={}",
      video_vector_stage_name(update.stage), update.completed,
      update.total ? fmt::format("Some({})", *update.total) : std::string("None"), update.overall_percent,
      elapsed_ms(stage_started_, now));
  last_line_ = now;
  return true;
}

// Writes the end line of the last stage, which no later stage change would close, and silences the
// destructor's warning.
void VideoVectorStageLogger::complete() {
  if (stage_) {
    kStepTimingLog.debug("Video vectorization stage completed: stage={}, file={}, elapsed_ms={}",
                         video_vector_stage_name(*stage_), file_, elapsed_ms(stage_started_, Clock::now()));
  }
  completed_ = true;
}

}  // namespace brelvo::indexing
