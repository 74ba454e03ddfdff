/*
 * Checks the step timer, the frame count estimate, the throttled stage log and the stage labels. A
 * timer hands its step to the duration scope open on its own thread, either on completion or when
 * it is dropped, so the tests read a scope's steps after the timers are done. The logger takes the
 * current time as an argument, which lets its test move the clock without sleeping.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "core/indexing/step_timing.hpp"

namespace brelvo::indexing {
namespace {

using analysis::VideoVectorProgress;
using analysis::VideoVectorStage;

TEST(StepTimer, RecordsCompletedAndDroppedStepsInTheScope) {
  IndexStepDurationScope scope;
  {
    auto ok = IndexStepTimer::start("/m/a.mp4", "probe_media_metadata");
    ok.complete();
    ok.complete();  // a second completion records nothing more
  }
  { auto failed = IndexStepTimer::start("/m/a.mp4", "extract_audio_track"); }
  // The second timer left its block without complete(), so its destructor recorded it with
  // `completed` false. Steps stand in the order in which they ended.
  auto steps = scope.steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].step, "probe_media_metadata");
  EXPECT_TRUE(steps[0].completed);
  EXPECT_EQ(steps[1].step, "extract_audio_track");
  EXPECT_FALSE(steps[1].completed);
  EXPECT_EQ(index_step_durations_json({{"probe_media_metadata", 41, true}}),
            R"([{"step":"probe_media_metadata","elapsed_ms":41,"completed":true}])");
}

TEST(StepTimer, OutsideAScopeNothingIsRecordedAndScopesDoNotMix) {
  { IndexStepTimer::start("/m/a.mp4", "resolve_media_file").complete(); }
  IndexStepDurationScope outer;
  {
    // While it lives, the inner scope takes the steps of this thread; "inner_step" must not show
    // up in `outer` later.
    IndexStepDurationScope inner;
    IndexStepTimer::start("/m/a.mp4", "inner_step").complete();
    EXPECT_EQ(inner.steps().size(), 1u);
  }
  // A scope sees only its own thread, so this step does not reach `outer`. The join ensures it has
  // run before the steps are read.
  std::thread other([] { IndexStepTimer::start("/m/b.mp4", "other_thread").complete(); });
  other.join();
  IndexStepTimer::start("/m/a.mp4", "outer_step").complete();
  auto steps = outer.steps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].step, "outer_step");
}

TEST(EstimatedFrameCount, Cases) {
  // 60000 ms at 10 frames a second is 600; the source rate does not matter here.
  EXPECT_EQ(estimated_video_frame_count(60000, 29.97, 10u), 600u);
  // Without a sampling rate the source rate counts: 60 s x 29.97 = 1798.2, rounded up to 1799. A
  // rate of 0 is treated as none.
  EXPECT_EQ(estimated_video_frame_count(60000, 29.97, std::nullopt), 1799u);
  EXPECT_EQ(estimated_video_frame_count(60000, 29.97, 0u), 1799u);
  EXPECT_EQ(estimated_video_frame_count(0, 25.0, 10u), std::nullopt);
  EXPECT_EQ(estimated_video_frame_count(60000, 0.0, 10u), std::nullopt);
  EXPECT_EQ(estimated_video_frame_count(60000, std::nan(""), 10u), std::nullopt);
  EXPECT_EQ(estimated_video_frame_count(std::nullopt, 25.0, 10u), std::nullopt);
  // 0.4 s at 1 frame a second is 0.4 frames, which rounds up to 1.
  EXPECT_EQ(estimated_video_frame_count(400, 1.0, std::nullopt), 1u);
}

TEST(StageLogger, ThrottlesProgressLinesPerStage) {
  VideoVectorStageLogger logger("/m/a.mp4");
  const auto t0 = VideoVectorStageLogger::Clock::now();
  using std::chrono::milliseconds;
  // The update that starts a stage, and one 4 s later: no progress line.
  EXPECT_FALSE(logger.report({VideoVectorStage::ExtractingFrames, 10, 1, 100}, t0));
  EXPECT_FALSE(logger.report({VideoVectorStage::ExtractingFrames, 12, 5, 100}, t0 + milliseconds(4000)));
  // 5000 ms after the stage began is enough for a line; 4000 ms was not.
  EXPECT_TRUE(logger.report({VideoVectorStage::ExtractingFrames, 15, 9, 100}, t0 + milliseconds(5000)));
  // A complete count logs at once.
  EXPECT_TRUE(logger.report({VideoVectorStage::ExtractingFrames, 20, 100, 100}, t0 + milliseconds(5001)));
  // A clock that went backwards logs nothing.
  EXPECT_FALSE(logger.report({VideoVectorStage::ExtractingFrames, 20, 50, std::nullopt}, t0));
  // A new stage starts its own count.
  EXPECT_FALSE(logger.report({VideoVectorStage::EmbeddingFrames, 60, 0, std::nullopt}, t0 + milliseconds(6000)));
  logger.complete();
}

TEST(StageLabels, ComeFromTheCatalogue) {
  EXPECT_EQ(video_vector_progress_label(VideoVectorStage::DetectingScenes), "Detecting video scene cuts");
  EXPECT_EQ(video_vector_progress_label(VideoVectorStage::Completed), "Embedding video scene frames");
  EXPECT_EQ(video_vector_stage_name(VideoVectorStage::LoadingImageModel), "LoadingImageModel");
}

}  // namespace
}  // namespace brelvo::indexing
