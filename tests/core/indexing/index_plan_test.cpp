/*
 * Checks the small pieces an index run plans and reports with: settings read from loosely typed
 * JSON, media types by extension, unit counts, progress events with their senders, and the listing
 * of a folder's media. Units and events belong together, since the count planned for a file is the
 * ceiling report_file_progress clamps to. Events go to in-memory sinks, and the folder listing is
 * what touches the disk.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/indexing/index_plan.hpp"
#include "core/indexing/progress_event.hpp"
#include "indexing_fixture.hpp"

namespace brelvo::indexing {
namespace {

namespace fs = std::filesystem;

// A setting of the wrong JSON type reads as if it were absent: the string "false" leaves video
// understanding on and the number 1 leaves sound events off. The mode name is matched by exact
// case, so "Precise" still gives 10 while "precise" gives no rate at all.
TEST(IndexSettings, DefaultsAndWrongTypes) {
  EXPECT_TRUE(configured_auto_video_understanding(nullptr));
  EXPECT_FALSE(configured_auto_analyze_sound_events(nullptr));
  EXPECT_TRUE(configured_auto_recognize_speaker_emotions(nullptr));
  EXPECT_EQ(configured_scene_detection_sample_fps(nullptr), 10u);

  const json::Value odd = json::Value::parse(
      R"({"autoVideoUnderstanding":"false","autoAnalyzeSoundEvents":1,"autoRecognizeSpeakerEmotions":false,
          "sceneDetectionMode":"Precise"})");
  EXPECT_TRUE(configured_auto_video_understanding(&odd));
  EXPECT_FALSE(configured_auto_analyze_sound_events(&odd));
  EXPECT_FALSE(configured_auto_recognize_speaker_emotions(&odd));
  EXPECT_EQ(configured_scene_detection_sample_fps(&odd), 10u);

  const json::Value precise = json::Value::parse(R"({"sceneDetectionMode":"precise","autoAnalyzeSoundEvents":true})");
  EXPECT_EQ(configured_scene_detection_sample_fps(&precise), std::nullopt);
  EXPECT_TRUE(configured_auto_analyze_sound_events(&precise));
  const json::Value not_object = json::Value::array();
  EXPECT_TRUE(configured_auto_video_understanding(&not_object));
}

TEST(MediaTypes, ComeFromTheExtensionAlone) {
  EXPECT_TRUE(is_supported_video_path("clip.MP4"));
  EXPECT_FALSE(is_supported_media_path("clip.mp4.part"));
  EXPECT_FALSE(is_supported_media_path("notes"));
  EXPECT_TRUE(is_supported_media_path("a.aiff"));
  EXPECT_FALSE(is_supported_video_path("a.wav"));
}

// The costs add up by part: 6 for audio, 107 for video, 100 each for sound events and emotions, 24
// for understanding and 102 for faces. The full video is 107 + 102 + 24 + 100 + 100 = 433. Audio
// ignores the two picture flags, so it stays at 6 with both set.
TEST(UnitPlan, CountsThePartsThatApply) {
  struct Case {
    const char* type;
    bool faces, understanding, sound, emotions;
    std::uint32_t units;
  };
  const Case cases[] = {
      {"audio", false, false, false, false, 6}, {"audio", false, false, true, true, 206},
      {"video", false, true, false, true, 231}, {"video", true, true, true, true, 433},
      {"audio", true, true, false, false, 6},   {"video", false, false, false, false, 107},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index_steps_for_media_type(c.type, c.faces, c.understanding, c.sound, c.emotions), c.units) << c.type;
  }
}

// 1 of 300 is 0.33 percent and rounds to 0, 2 of 300 is 0.67 and rounds to 1, and 400 of 300 is
// held at 100. A total of zero or below gives 0 instead of a division.
TEST(ProgressEvent, PercentIsRoundedAndClamped) {
  struct Case {
    std::int32_t total, done, percent;
  };
  for (const Case& c :
       {Case{300, 1, 0}, Case{300, 2, 1}, Case{300, 150, 50}, Case{300, 400, 100}, Case{0, 5, 0}, Case{-3, 1, 0}}) {
    auto e = build_index_progress_event(1, kPhaseFileProgress, 1, 0, 0, c.total, c.done, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt);
    EXPECT_EQ(e.progress_percent, c.percent) << c.total << " " << c.done;
  }
}

TEST(ProgressEvent, WireFormKeepsTheFieldOrder) {
  auto e =
      build_index_progress_event(3, kPhaseFileFailed, 2, 1, 1, 10, 5, "/w/a.mp4", "video", "Index step failed", "boom");
  EXPECT_EQ(json::write_record(e),
            R"({"workspaceId":3,"phase":"file_failed","discoveredCount":2,"indexedCount":1,"failedCount":1,)"
            R"("totalSteps":10,"completedSteps":5,"progressPercent":50,"currentFilePath":"/w/a.mp4",)"
            R"("currentMediaType":"video","currentStepLabel":"Index step failed","message":"boom"})");
}

// 500 is past the file's 231 units, so the batch event shows 1000 + 231 = 1231 of 5000. Without
// counters the file is reported as a batch of one: its own 231 as the total, one discovered, none
// indexed.
TEST(ProgressReporter, BatchAndSingleFileShapesClampToTheFileTotal) {
  test::RecordingSink sink;
  BatchCounters counters{4, 2, 1, 5000};
  IndexProgressContext ctx{&sink, 9, &counters, 1000, 231, "a.mp4", "video"};
  ASSERT_TRUE(report_file_progress(ctx, 500, "step").ok());
  IndexProgressContext single{&sink, 9, nullptr, 0, 231, "a.mp4", "video"};
  ASSERT_TRUE(report_file_progress(single, 7, "step").ok());
  auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].completed_steps, 1231);
  EXPECT_EQ(events[0].total_steps, 5000);
  EXPECT_EQ(events[0].discovered_count, 4);
  EXPECT_EQ(events[1].completed_steps, 7);
  EXPECT_EQ(events[1].total_steps, 231);
  EXPECT_EQ(events[1].discovered_count, 1);
  EXPECT_EQ(events[1].indexed_count, 0);
  EXPECT_EQ(events[1].current_step_label, "step");
  sink.fail_at = 1;
  // Two events are stored by now, and a fail_at of 1 still fails the next report; its error comes
  // back to the caller of report_file_progress.
  EXPECT_EQ(report_file_progress(ctx, 1, "x").error(), "__task_execution_aborted__");
}

TEST(EventEmitter, EmitsTheWorkspaceIndexProgressEvent) {
  RecordingEventSink events;
  AppContext app;
  app.events = &events;
  EventEmitterProgressSink sink(app);
  ASSERT_TRUE(sink.report(build_index_progress_event(1, kPhaseStarted, 0, 0, 0, 0, 0, std::nullopt, std::nullopt,
                                                     "Preparing media files", std::nullopt))
                  .ok());
  auto got = events.events_named("workspace-index-progress");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload["phase"], "started");
  EXPECT_TRUE(got[0].payload["message"].is_null());
}

TEST(CollectMediaFiles, SkipsHiddenEntriesAndSortsByteWise) {
  testkit::TempDir tmp;
  const fs::path root = tmp.path();
  for (const char* f :
       {"b.mp4", "A.mp4", "a/z.wav", "notes.txt", ".hidden.mp4", ".brelvo/indexes/x.mp4", ".cache/y.mp4", "a/.z.mp4"}) {
    testkit::write_file(root / f, "x");
  }
  auto files = collect_media_files(root);
  ASSERT_TRUE(files.ok()) << files.error();
  // Byte order puts A (0x41) before a (0x61) before b. A hidden folder hides what is below it, so
  // x.mp4 is left out though its own name is plain.
  std::vector<fs::path> expected = {root / "A.mp4", root / "a/z.wav", root / "b.mp4"};
  EXPECT_EQ(*files, expected);
}

TEST(CollectMediaFiles, AMissingFolderFailsWithTheReadText) {
  auto files = collect_media_files("/nonexistent-brelvo-folder");
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().rfind("Failed to read workspace directory /nonexistent-brelvo-folder: ", 0), 0u)
      << files.error();
}

// The epoch of file_clock is implementation-defined, hence the conversion from system time. A time
// before 1970 has no timestamp rather than a negative one.
TEST(ValueHelpers, ModifiedTimestampAndHiddenDatabasePath) {
  auto t = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1700000000}});
  EXPECT_EQ(modified_timestamp(t), 1700000000);
  auto before = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{-5}});
  EXPECT_EQ(modified_timestamp(before), std::nullopt);
  EXPECT_EQ(workspace_hidden_database_path("/w"), fs::path("/w/.brelvo/db.sqlite"));
}

}  // namespace
}  // namespace brelvo::indexing
