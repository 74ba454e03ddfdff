// Step timing of an index run and the stage log of a video's scene
// vectorisation.
//
// `IndexStepDurationScope` binds a fresh duration list to the current thread
// for one file's run (a run executes on one thread from start to end); every
// `IndexStepTimer` started on that thread while the scope lives records into
// it, once: completed by `complete()`, or not completed when dropped. A timer
// started outside any scope only logs. `log_index_step_duration_summary`
// logs the list as one compact JSON array per file.
//
// `VideoVectorStageLogger` turns the vectoriser's many updates into a few
// debug lines: a start and an end line per stage and at most one progress
// line every 5 seconds, plus one when a stage's count is complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/indexing/analysis/scene_vectors.hpp"

namespace brelvo::indexing {

struct IndexStepDuration {
  std::string step;
  std::uint64_t elapsed_ms = 0;
  bool completed = false;
};

struct IndexStepDurations {
  std::mutex mu;
  std::vector<IndexStepDuration> steps;
};

class IndexStepDurationScope {
 public:
  IndexStepDurationScope();
  ~IndexStepDurationScope();
  IndexStepDurationScope(const IndexStepDurationScope&) = delete;
  IndexStepDurationScope& operator=(const IndexStepDurationScope&) = delete;

  const std::shared_ptr<IndexStepDurations>& collector() const { return collector_; }
  std::vector<IndexStepDuration> steps() const;

 private:
  std::shared_ptr<IndexStepDurations> collector_;
  std::shared_ptr<IndexStepDurations> previous_;
};

class IndexStepTimer {
 public:
  // `shown_file`: the file the step works on, as its log lines show it.
  static IndexStepTimer start(const std::filesystem::path& shown_file, std::string_view step);
  IndexStepTimer(IndexStepTimer&& other) noexcept;
  IndexStepTimer& operator=(IndexStepTimer&&) = delete;
  IndexStepTimer(const IndexStepTimer&) = delete;
  ~IndexStepTimer();

  void complete();

 private:
  IndexStepTimer() = default;
  void record(bool completed);

  std::string step_;
  std::string file_;
  std::chrono::steady_clock::time_point started_{};
  std::shared_ptr<IndexStepDurations> collector_;
  bool done_ = true;
};

// [{"step":..,"elapsed_ms":..,"completed":..}, ...] in the order the timers
// ended.
std::string index_step_durations_json(const std::vector<IndexStepDuration>& steps);

void log_index_step_duration_summary(const std::filesystem::path& file, std::chrono::steady_clock::time_point start,
                                     const IndexStepDurationScope& scope, bool completed);

std::string_view video_vector_stage_name(analysis::VideoVectorStage stage);
std::string video_vector_progress_label(analysis::VideoVectorStage stage);

// ceil(duration / 1000 × min(frame rate, cap)), at least 1; none without a
// positive duration and a positive finite frame rate. A cap of 0 is no cap.
std::optional<std::uint64_t> estimated_video_frame_count(std::optional<std::int64_t> duration_ms,
                                                         std::optional<double> frame_rate,
                                                         std::optional<std::uint32_t> cap);

class VideoVectorStageLogger {
 public:
  using Clock = std::chrono::steady_clock;
  // `shown_file`: the video, as the log lines show it.
  explicit VideoVectorStageLogger(const std::filesystem::path& shown_file);
  ~VideoVectorStageLogger();
  VideoVectorStageLogger(const VideoVectorStageLogger&) = delete;
  VideoVectorStageLogger& operator=(const VideoVectorStageLogger&) = delete;

  // True when the update produced a progress line (for tests of the
  // throttle); `now` defaults to the clock.
  bool report(const analysis::VideoVectorProgress& update, std::optional<Clock::time_point> now = std::nullopt);
  void complete();

 private:
  std::string file_;
  std::optional<analysis::VideoVectorStage> stage_;
  Clock::time_point stage_started_;
  Clock::time_point last_line_;
  bool completed_ = false;
};

}  // namespace brelvo::indexing
