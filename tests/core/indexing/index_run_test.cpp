/*
 * Runs the indexer on generated media in a test workspace, with fakes in place of the models, then
 * reads the result back from both databases, the derived files and the recorded progress. A test
 * makes a file, adjusts the request or a fake, and calls run(), which checks the path and then
 * indexes. Several tests index one file twice to see what a later, failed or lighter run keeps,
 * replaces or removes. The sink doubles as the abort switch: an error it returns stops the run.
 */
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/indexing/derived_audio.hpp"

#include "core/indexing/index_run.hpp"
#include "core/indexing/step_timing.hpp"
#include "indexing_fixture.hpp"
#include "models/db/sqlite.hpp"

namespace brelvo::indexing {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for every test, so a fail_at, missing or fail set in one test
// does not reach the next. The requests hold plain pointers to these members and are good just as
// long as the fixture lives.
class IndexRunTest : public ::testing::Test {
 protected:
  // A run's request and the path its caller checks into a workspace file.
  struct RunRequest : IndexMediaFileRequest {
    fs::path media;
  };
  // The optional analyses keep the defaults of the request type, though their fakes are already
  // attached; a test turns on what it needs. app is left unset, and sound events fail without it,
  // so tests that expect them to run set it too.
  RunRequest request(const fs::path& media) {
    RunRequest r;
    r.content_db = &ws_.content();
    r.vector_db = &ws_.vectors();
    r.workspace_id = test::Workspace::kId;
    r.workspace_name = test::Workspace::kName;
    r.media = media;
    r.ffmpeg = test::ffmpeg_path();
    r.analyzers.voice_activity = &vad_;
    r.analyzers.scene_vectors = &scenes_;
    r.analyzers.sound_events = &sounds_;
    r.analyzers.emotions = &emotions_;
    r.analyzers.understanding = &understanding_;
    return r;
  }
  // Null counters and a base of 0 give the single-file form of progress. The total comes from the
  // same flags as the run, so they must be set before this is called: a plain video plans 107
  // units, one with understanding and emotions 107 + 24 + 100 = 231.
  IndexProgressContext context(const IndexMediaFileRequest& r, std::string_view media_type) {
    return {&sink_,
            1,
            nullptr,
            0,
            index_steps_for_media_type(media_type, r.recognize_faces, r.video_understanding, r.analyze_sound_events,
                                       r.recognize_speaker_emotions),
            "file",
            std::string(media_type)};
  }
  // The path check comes first and its error is returned at once, so an unsupported, absent or
  // outside file does not reach the indexer. media_type goes into the progress context alone; it
  // is not part of the request.
  Result<IndexRunOutcome> run(const RunRequest& r, std::string_view media_type) {
    BRELVO_TRY(auto file, checked_index_file(ws_.root(), r.media));
    return index_media_file_inner(file, r, context(r, media_type));
  }

  test::Workspace ws_;
  test::RecordingSink sink_;
  test::FakeVad vad_;
  test::FakeSceneVectorizer scenes_;
  test::FakeSoundEvents sounds_;
  test::FakeEmotions emotions_;
  test::FakeUnderstanding understanding_;
  RecordingEventSink app_events_;
  AppContext app_{&app_events_, {}, nullptr};
};

TEST_F(IndexRunTest, SpeechFileWithEveryAnalysisOffStoresTheRecordsAndReportsEachStep) {
  const fs::path wav = ws_.root() / "talk.wav";
  ASSERT_TRUE(test::make_speech(wav, "Brelvo indexes this sentence."));
  IndexStepDurationScope scope;
  auto r = run(request(wav), "audio");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->file.status, "created");
  EXPECT_EQ(r->file.relative_path, "talk.wav");
  EXPECT_EQ(r->file.media_type, "audio");
  // Six units for audio with the analyses off, one report for each, against thirteen timed steps
  // below: a unit can cover several steps.
  EXPECT_EQ(sink_.completed_steps(), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));

  auto meta = ws_.metadata(r->file.media_file_id);
  EXPECT_EQ(meta["index_status"], "completed");
  EXPECT_EQ(meta["vad_segment_count"], "2");
  EXPECT_EQ(meta["vad_index_status"], "completed");
  EXPECT_EQ(meta["mime_type"], "audio/wav");
  EXPECT_EQ(meta["derived_audio_path"], *r->file.derived_audio_path);
  EXPECT_TRUE(fs::is_regular_file(meta["derived_audio_path"]));
  EXPECT_TRUE(fs::is_regular_file(meta["peaks_json_path"]));
  EXPECT_FALSE(meta.count("video_face_count"));
  // The detector must be handed the extract, not the source file.
  EXPECT_EQ(vad_.seen, (std::vector<fs::path>{meta["derived_audio_path"]}));
  EXPECT_EQ(ws_.count(ws_.content(), "SELECT COUNT(*) FROM vads"), 2);
  EXPECT_EQ(ws_.count(ws_.vectors(), "SELECT COUNT(*) FROM shots"), 0);
  EXPECT_EQ(ws_.count(ws_.vectors(), "SELECT COUNT(*) FROM media_search_fts WHERE media_search_fts MATCH 'talk'"), 1);

  std::vector<std::string> steps;
  for (const auto& s : scope.steps()) {
    EXPECT_TRUE(s.completed) << s.step;
    steps.push_back(s.step);
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"resolve_media_file", "read_media_metadata", "probe_media_metadata",
                                      "load_existing_media_record", "ensure_workspace_record", "upsert_media_record",
                                      "store_base_media_metadata", "extract_audio_track", "generate_waveform_peaks",
                                      "detect_voice_activity", "store_voice_activity_segments",
                                      "finalize_media_metadata", "update_media_search_index"}));
}

// Follows one video through steps that feed each other: the voice spans go to the scene pass and
// receive the emotions, the scene pass gives the frames for understanding, and the summary lands
// on the media row.
TEST_F(IndexRunTest, VideoWithDefaultAnalysesStoresShotsEmotionsAndUnderstanding) {
  const fs::path video = ws_.root() / "clips" / "Clip One.mp4";
  fs::create_directories(video.parent_path());
  ASSERT_TRUE(test::make_video(video, 1.0));
  auto req = request(video);
  req.app = &app_;
  req.video_understanding = true;
  req.recognize_speaker_emotions = true;
  auto r = run(req, "video");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->file.relative_path, "clips/Clip One.mp4");

  auto steps = sink_.completed_steps();
  EXPECT_EQ(std::vector<std::int32_t>(steps.begin(), steps.begin() + 5), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
  // The units add up as 5 shared steps, 101 for the scenes (106), 100 for emotions (206), 24 for
  // understanding (230) and a last 1 for closing the record.
  EXPECT_EQ(steps.back(), 231);
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
  EXPECT_NE(std::find(steps.begin(), steps.end(), 106), steps.end());  // scene vectors stored
  EXPECT_NE(std::find(steps.begin(), steps.end(), 206), steps.end());  // emotions done (106 + 100)

  // The folder name is the row id plus the file name without its extension and with the space as
  // an underscore, so equal names in different folders stay apart.
  EXPECT_EQ(scenes_.last->frames_dir,
            ws_.root() / ".brelvo/indexes/video-shots" / fmt::format("{}-Clip_One", r->file.media_file_id));
  // About 1 s at the 10 fps cap.
  EXPECT_GE(scenes_.last->expected_frame_count.value_or(0), 10u);
  EXPECT_LE(scenes_.last->expected_frame_count.value_or(0), 11u);
  EXPECT_EQ(scenes_.last->speech_spans.size(), 2u);
  EXPECT_EQ(ws_.count(ws_.vectors(), "SELECT COUNT(*) FROM shots"), 2);
  EXPECT_EQ(ws_.count(ws_.vectors(), "SELECT COUNT(*) FROM keyframes WHERE sample_position = 'segment-1-frame-3'"), 1);
  EXPECT_EQ(ws_.count(ws_.vectors(), "SELECT end_ms FROM shots WHERE shot_index = 1"), 1000);
  EXPECT_EQ(ws_.count(ws_.content(), "SELECT COUNT(*) FROM vads WHERE emotion = 'happy'"), 2);
  EXPECT_EQ(understanding_.frames_seen.size(), 2u);
  EXPECT_EQ(ws_.count(ws_.content(), "SELECT COUNT(*) FROM media_files WHERE summary = 'A test pattern'"), 1);
  auto meta = ws_.metadata(r->file.media_file_id);
  EXPECT_EQ(meta["emotion_vad_count"], "2");
  EXPECT_EQ(meta["mime_type"], "video/mp4");
  EXPECT_FALSE(meta.count("video_scene_shot_count"));  // no face pass
  auto conn = ws_.vectors().acquire();
  EXPECT_DOUBLE_EQ(*(*conn)->query_one<double>("SELECT search_weight FROM media_search_documents"), 1.2);
}

TEST_F(IndexRunTest, ASecondRunUpdatesTheSameRowAndAStoppedOneKeepsTheEarlierIndex) {
  const fs::path wav = ws_.root() / "a.wav";
  ASSERT_TRUE(test::make_sine(wav, 1));
  auto first = run(request(wav), "audio");
  ASSERT_TRUE(first.ok()) << first.error();
  const auto indexed = ws_.metadata(first->file.media_file_id);
  // Status while the second run works: fail it right after the base metadata.
  sink_.fail_at = sink_.events().size() + 2;
  // The first run sent 6 reports, so fail_at is 8 and the second report of this run is the one
  // that fails. By then new base metadata has been stored, which makes this a point where the
  // earlier values have to survive.
  sink_.fail_text = "stop";
  auto stopped = run(request(wav), "audio");
  ASSERT_FALSE(stopped.ok());
  // The row kept its index while the run went on, and the run that stopped
  // before storing its own audio gives back what the row had.
  EXPECT_EQ(ws_.metadata(first->file.media_file_id), indexed);
  EXPECT_EQ(indexed.at("index_status"), "completed");
  sink_.fail_at.reset();
  auto second = run(request(wav), "audio");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->file.status, "updated");
  EXPECT_EQ(second->file.media_file_id, first->file.media_file_id);
  EXPECT_EQ(ws_.metadata(first->file.media_file_id)["index_status"], "completed");
  EXPECT_EQ(ws_.count(ws_.content(), "SELECT COUNT(*) FROM media_files"), 1);
  EXPECT_EQ(ws_.count(ws_.vectors(), "SELECT COUNT(*) FROM media_search_documents"), 1);
}

// A missing model is not an error: the step is skipped and noted on the row, and the rest goes on.
// That differs from the fake's fail text, which ends the run.
TEST_F(IndexRunTest, AStepWithoutItsModelIsSkippedAndMarkedWhileTheOtherStepsRun) {
  const fs::path video = ws_.root() / "v.mp4";
  ASSERT_TRUE(test::make_video(video, 1.0));
  scenes_.missing = analysis::MissingModel{"clip.gguf", "image model not found: clip.gguf"};
  understanding_.missing = analysis::MissingModel{"vl.gguf", "vision model not found: vl.gguf"};
  auto req = request(video);
  req.app = &app_;
  req.video_understanding = true;
  req.recognize_speaker_emotions = true;
  auto r = run(req, "video");
  // The run completes; its outcome names each skipped step and its model.
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->file.skipped_steps.size(), 2u);
  EXPECT_EQ(r->file.skipped_steps[0].step, "scene_vectors");
  EXPECT_EQ(r->file.skipped_steps[1].step, "video_understanding");
  EXPECT_EQ(r->file.skipped_steps[1].model_file, "vl.gguf");
  EXPECT_EQ(r->file.skipped_steps[1].message, "Video understanding needs the model vl.gguf; it was skipped");
  ASSERT_TRUE(scenes_.last.has_value());
  // The scene pass is still called, with embedding turned off, since the shots and key frames can
  // be had without the image model.
  EXPECT_FALSE(scenes_.last->embed_frames);
  EXPECT_TRUE(understanding_.frames_seen.empty());
  EXPECT_EQ(ws_.count(ws_.content(), "SELECT COUNT(*) FROM vads WHERE emotion = 'happy'"), 2);  // emotions ran
  // The skipped steps' units are still counted off, so progress ends at the planned 231.
  EXPECT_EQ(sink_.completed_steps().back(), 231);
  EXPECT_EQ(ws_.count(ws_.vectors(), "SELECT COUNT(*) FROM media_search_documents"), 1);
  // Shots and key frames are kept without their vectors.
  EXPECT_EQ(ws_.count(ws_.vectors(), "SELECT COUNT(*) FROM shots"), 2);
  EXPECT_EQ(ws_.count(ws_.vectors(), "SELECT COUNT(*) FROM keyframes"), 2);
  EXPECT_EQ(ws_.count(ws_.vectors(), "SELECT COUNT(*) FROM keyframe_embeddings"), 0);
  const std::int32_t id =
      static_cast<std::int32_t>(ws_.count(ws_.content(), "SELECT id FROM media_files WHERE file_name = 'v.mp4'"));
  auto meta = ws_.metadata(id);
  EXPECT_EQ(meta["index_status"], "partially_completed");
  auto notes = nlohmann::json::parse(meta["index_step_notes"]);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]["step"], "scene_vectors");
  EXPECT_EQ(notes[0]["state"], "skipped");
  EXPECT_EQ(notes[0]["modelFile"], "clip.gguf");
  EXPECT_EQ(notes[0]["message"],
            "Searching key frames needs the model clip.gguf; the shots and key frames were kept without it");
  EXPECT_EQ(notes[1]["step"], "video_understanding");
  EXPECT_EQ(notes[1]["modelFile"], "vl.gguf");
}

TEST_F(IndexRunTest, AVideoWithoutTheImageModelCompletesWithItsShotsAndKeyFrames) {
  const fs::path video = ws_.root() / "v.mp4";
  ASSERT_TRUE(test::make_video(video, 1.0));
  scenes_.missing = analysis::MissingModel{"clip.gguf", "image model not found: clip.gguf"};
  auto r = run(request(video), "video");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(ws_.count(ws_.vectors(), "SELECT COUNT(*) FROM keyframes"), 2);
  auto meta = ws_.metadata(r->file.media_file_id);
  EXPECT_EQ(meta["index_status"], "partially_completed");
  auto notes = nlohmann::json::parse(meta["index_step_notes"]);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["step"], "scene_vectors");
  EXPECT_EQ(sink_.completed_steps().back(), index_steps_for_media_type("video", false, false, false, false));
}

// Lack of sound is a property of the file, not a gap in the index. Its note says not_applicable
// and the status stays completed, whereas a step skipped for a missing model gives
// partially_completed.
TEST_F(IndexRunTest, AVideoWithoutSoundRunsItsPictureSteps) {
  const fs::path video = ws_.root() / "mute.mp4";
  ASSERT_TRUE(test::make_silent_video(video, 1.0));
  auto req = request(video);
  req.app = &app_;
  req.video_understanding = true;
  req.recognize_speaker_emotions = true;
  req.analyze_sound_events = true;
  auto r = run(req, "video");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(vad_.seen.empty());
  ASSERT_TRUE(scenes_.last.has_value());
  EXPECT_TRUE(scenes_.last->speech_spans.empty());
  EXPECT_EQ(ws_.count(ws_.vectors(), "SELECT COUNT(*) FROM shots"), 2);
  EXPECT_EQ(understanding_.frames_seen.size(), 2u);
  EXPECT_EQ(ws_.count(ws_.content(), "SELECT COUNT(*) FROM vads"), 0);
  auto meta = ws_.metadata(r->file.media_file_id);
  EXPECT_EQ(meta["index_status"], "completed");
  EXPECT_FALSE(meta.count("derived_audio_path"));
  EXPECT_FALSE(meta.count("sound_event_count"));
  auto notes = nlohmann::json::parse(meta["index_step_notes"]);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["step"], "audio");
  EXPECT_EQ(notes[0]["state"], "not_applicable");
  // The sound units are still in the plan and must be counted off: 107 + 24 + 100 + 100 = 331.
  EXPECT_EQ(sink_.completed_steps().back(), index_steps_for_media_type("video", false, true, true, true));
}

// The same video replaced by one without sound: nothing of the old sound
// (its extract, peaks or speech spans) stays with the row.
TEST_F(IndexRunTest, AVideoThatLostItsSoundKeepsNoAudioOfBefore) {
  const fs::path video = ws_.root() / "clip.mp4";
  ASSERT_TRUE(test::make_video(video, 1.0));
  auto first = run(request(video), "video");
  ASSERT_TRUE(first.ok()) << first.error();
  // Copied now, because the second run drops these keys and the old extract's path is needed for
  // the last check.
  const auto before = ws_.metadata(first->file.media_file_id);
  ASSERT_TRUE(before.count("derived_audio_path"));
  ASSERT_TRUE(before.count("peaks_json_path"));
  ASSERT_EQ(ws_.count(ws_.content(), "SELECT COUNT(*) FROM vads"), 2);

  ASSERT_TRUE(test::make_silent_video(video, 1.0));
  auto second = run(request(video), "video");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->file.status, "updated");
  EXPECT_FALSE(second->file.derived_audio_path.has_value());
  auto meta = ws_.metadata(first->file.media_file_id);
  EXPECT_FALSE(meta.count("derived_audio_path"));
  EXPECT_FALSE(meta.count("peaks_json_path"));
  // The fake detector still has two spans to give, so zero rows means that the old ones were
  // deleted and that none were added for the silent file.
  EXPECT_EQ(ws_.count(ws_.content(), "SELECT COUNT(*) FROM vads"), 0);
  EXPECT_FALSE(fs::exists(before.at("derived_audio_path")));
}

// A video indexed again keeps only the key frames its new shots use.
TEST_F(IndexRunTest, IndexingAgainRemovesTheKeyFramesTheNewShotsDoNotUse) {
  const fs::path video = ws_.root() / "clip.mp4";
  ASSERT_TRUE(test::make_video(video, 1.0));
  auto first = run(request(video), "video");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(scenes_.last.has_value());
  const fs::path frames = scenes_.last->frames_dir;
  // What the first pass saved: the frames the fake lists and one of a shot
  // the video no longer has; beside them a file that is no key frame.
  for (const char* name : {"shot-0.png", "shot-1.png", "rep-0.png", "scene_00007_frame.png", "notes.txt"}) {
    testkit::write_file(frames / name, "x");
  }
  auto second = run(request(video), "video");
  ASSERT_TRUE(second.ok()) << second.error();
  // The same id and name give the same folder; otherwise the checks below would look in a place
  // the second run did not touch.
  EXPECT_EQ(scenes_.last->frames_dir, frames);
  EXPECT_FALSE(fs::exists(frames / "scene_00007_frame.png"));
  // Being unlisted is not enough to be removed: notes.txt is no key frame and stays.
  for (const char* name : {"shot-0.png", "shot-1.png", "rep-0.png", "notes.txt"}) {
    EXPECT_TRUE(fs::exists(frames / name)) << name;
  }
}

// A name as long as a folder allows (255 bytes) still leaves room for the
// derived files' ids, hashes and temporary suffixes.
TEST_F(IndexRunTest, AVideoWithTheLongestNameIndexes) {
  // 251 bytes of n plus the 4 of ".mp4" make 255. An id and a dash in front would take an uncut
  // frame-folder name past that limit from four-digit ids on, as 4 + 1 + 251 = 256, so the derived
  // names need a cut.
  const fs::path video = ws_.root() / (std::string(251, 'n') + ".mp4");
  ASSERT_TRUE(test::make_video(video, 1.0));
  auto r = run(request(video), "video");
  ASSERT_TRUE(r.ok()) << r.error();
  auto meta = ws_.metadata(r->file.media_file_id);
  EXPECT_TRUE(fs::exists(meta.at("derived_audio_path")));
  EXPECT_TRUE(fs::exists(meta.at("peaks_json_path")));
  EXPECT_LE(scenes_.last->frames_dir.filename().native().size(), 255u);
}

// A video renamed since its index (its records carried to the new name, as
// the tree's rename does) and indexed again leaves nothing under the old
// name's derived files: extract, peaks and key-frame folder.
TEST_F(IndexRunTest, IndexingARenamedVideoAgainRemovesTheDerivedFilesOfItsOldName) {
  const fs::path before = ws_.root() / "clip.mp4";
  ASSERT_TRUE(test::make_video(before, 1.0));
  auto first = run(request(before), "video");
  ASSERT_TRUE(first.ok()) << first.error();
  const auto old_meta = ws_.metadata(first->file.media_file_id);
  const fs::path old_frames = scenes_.last->frames_dir;
  // Gives the old folder content, so its removal has to cope with a folder that is not empty.
  testkit::write_file(old_frames / "shot-0.png", "x");
  const fs::path after = ws_.root() / "renamed.mp4";
  fs::rename(before, after);
  {
    // Moves the row to the new path and keeps its id, so the second run finds a row whose stored
    // derived paths still carry the old name. Without this no row would have the new path.
    auto conn = ws_.content().acquire();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)
                    ->execute("UPDATE media_files SET file_path = ?, file_name = 'renamed.mp4' WHERE id = ?",
                              after.string(), first->file.media_file_id)
                    .ok());
  }
  auto second = run(request(after), "video");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->file.media_file_id, first->file.media_file_id);
  auto meta = ws_.metadata(first->file.media_file_id);
  EXPECT_NE(meta.at("derived_audio_path"), old_meta.at("derived_audio_path"));
  EXPECT_TRUE(fs::exists(meta.at("derived_audio_path")));
  EXPECT_TRUE(fs::exists(meta.at("peaks_json_path")));
  EXPECT_FALSE(fs::exists(old_meta.at("derived_audio_path")));
  EXPECT_FALSE(fs::exists(old_meta.at("peaks_json_path")));
  EXPECT_FALSE(fs::exists(old_frames));
  EXPECT_NE(scenes_.last->frames_dir, old_frames);
}

// A run that fails in its scene pass leaves the earlier key frames as they were.
TEST_F(IndexRunTest, AFailedScenePassKeepsTheEarlierKeyFrames) {
  const fs::path video = ws_.root() / "clip.mp4";
  ASSERT_TRUE(test::make_video(video, 1.0));
  ASSERT_TRUE(run(request(video), "video").ok());
  const fs::path frames = scenes_.last->frames_dir;
  // A run that succeeds would delete this unlisted frame, as the earlier key-frame test shows. Its
  // survival here means that the cleanup depends on the scene pass having succeeded.
  testkit::write_file(frames / "scene_00007_frame.png", "x");
  scenes_.fail = "decoder gave up";
  ASSERT_FALSE(run(request(video), "video").ok());
  EXPECT_TRUE(fs::exists(frames / "scene_00007_frame.png"));
  EXPECT_EQ(ws_.count(ws_.vectors(), "SELECT COUNT(*) FROM shots"), 2);
}

// The status depends on how far the run got. Here the extract, peaks and spans are stored before
// the scene pass fails, so the row is partially_completed and keeps them, with the returned error
// beside them in index_error.
TEST_F(IndexRunTest, ARunThatFailsAfterItsAudioKeepsItAndSaysWhy) {
  const fs::path video = ws_.root() / "v.mp4";
  ASSERT_TRUE(test::make_video(video, 1.0));
  scenes_.fail = "the decoder broke";
  auto r = run(request(video), "video");
  ASSERT_FALSE(r.ok());
  const std::int32_t id =
      static_cast<std::int32_t>(ws_.count(ws_.content(), "SELECT id FROM media_files WHERE file_name = 'v.mp4'"));
  auto meta = ws_.metadata(id);
  EXPECT_EQ(meta["index_status"], "partially_completed");
  EXPECT_EQ(meta["index_error"], r.error());
  EXPECT_TRUE(fs::is_regular_file(meta["derived_audio_path"]));
  EXPECT_TRUE(fs::is_regular_file(meta["peaks_json_path"]));
  EXPECT_EQ(meta["vad_segment_count"], "2");
}

// Voice detection follows the extract and the peaks, yet a failure there on a first run gives
// failed, not partially_completed: no spans were stored and there is no earlier index to fall back
// on.
TEST_F(IndexRunTest, AFirstRunThatFailsMarksItsRowFailed) {
  const fs::path wav = ws_.root() / "a.wav";
  ASSERT_TRUE(test::make_sine(wav, 1));
  auto req = request(wav);
  req.analyzers.voice_activity = nullptr;
  auto r = run(req, "audio");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Failed to detect voice activity for " + wav.string() + ": The voice activity detector is not available");
  EXPECT_EQ(ws_.count(ws_.content(),
                      "SELECT COUNT(*) FROM media_file_metadata WHERE metadata_key = 'index_status' "
                      "AND metadata_value = 'failed'"),
            1);
}

// Three reasons to refuse a path before a row exists: its extension, its absence, its place
// outside the workspace. In each case no media row is written and no progress is sent, so the
// caller gets just the error.
TEST_F(IndexRunTest, EarlyFailuresWriteNothing) {
  testkit::write_file(ws_.root() / "notes.txt", "x");
  auto unsupported = run(request(ws_.root() / "notes.txt"), "audio");
  EXPECT_EQ(unsupported.error(), "Unsupported media file: " + (ws_.root() / "notes.txt").string());
  auto missing = run(request(ws_.root() / "gone.mp4"), "video");
  EXPECT_EQ(missing.error().rfind("Failed to resolve media file " + (ws_.root() / "gone.mp4").string() + ": ", 0), 0u);
  testkit::TempDir elsewhere;
  ASSERT_TRUE(test::make_sine(elsewhere.path() / "out.wav", 1));
  auto outside = run(request(elsewhere.path() / "out.wav"), "audio");
  // The message names the resolved path. A temporary folder can itself be reached through a
  // symbolic link, so the expected text is made canonical too.
  EXPECT_EQ(outside.error(),
            "Media file is outside the workspace root: " + fs::canonical(elsewhere.path() / "out.wav").string());
  EXPECT_EQ(ws_.count(ws_.content(), "SELECT COUNT(*) FROM media_files"), 0);
  EXPECT_TRUE(sink_.events().empty());
}

// The helper is needed late: the spans are already stored when the missing app ends the run. The
// second attempt uses the same request with app set, and ends at 6 + 100 = 106.
TEST_F(IndexRunTest, SoundEventsWithoutTheHelperFailAfterTheSpeechSpans) {
  const fs::path wav = ws_.root() / "a.wav";
  ASSERT_TRUE(test::make_sine(wav, 1));
  auto req = request(wav);
  req.analyze_sound_events = true;
  auto r = run(req, "audio");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The sound-event recognition process is unavailable.");
  EXPECT_EQ(ws_.count(ws_.content(), "SELECT COUNT(*) FROM vads"), 2);

  req.app = &app_;
  auto ok = run(req, "audio");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ws_.metadata(ok->file.media_file_id)["sound_event_count"], "1");
  EXPECT_EQ(sink_.completed_steps().back(), 106);
}

// With no spans there is nothing to classify, so the null emotion analyzer is not a failure. The
// step still counts as done: it stores a count of 0, and its 100 units pass in one jump from 5 to
// 105.
TEST_F(IndexRunTest, EmotionsForAFileWithoutSpeechNeedNoHelper) {
  const fs::path wav = ws_.root() / "a.wav";
  ASSERT_TRUE(test::make_sine(wav, 1));
  vad_.spans.clear();
  auto req = request(wav);
  req.recognize_speaker_emotions = true;
  req.analyzers.emotions = nullptr;
  auto r = run(req, "audio");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(ws_.metadata(r->file.media_file_id)["emotion_vad_count"], "0");
  EXPECT_EQ(sink_.completed_steps(), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 105, 106}));
}

// The pass yields no representative frame, so there is nothing to show the model and it is not
// called. Its 24 units are still counted: 107 + 24 = 131.
TEST_F(IndexRunTest, VideoUnderstandingWithoutKeyFramesIsSkipped) {
  const fs::path video = ws_.root() / "v.mp4";
  ASSERT_TRUE(test::make_video(video, 1.0));
  scenes_.representative = 0;
  auto req = request(video);
  req.video_understanding = true;
  auto r = run(req, "video");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(understanding_.frames_seen.empty());
  EXPECT_EQ(sink_.completed_steps().back(), 131);
}

// Reports 1 to 5 are the shared step ends, so 7 falls inside the scene pass. The abort text has to
// come out bare, without the "Failed to vectorize video" prefix of the second half, so that a
// caller can compare it whole.
TEST_F(IndexRunTest, AnAbortDuringTheScenePassEndsWithTheSentinelItself) {
  const fs::path video = ws_.root() / "v.mp4";
  ASSERT_TRUE(test::make_video(video, 1.0));
  sink_.fail_at = 7;  // the second scene-vector update
  auto r = run(request(video), "video");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "__task_execution_aborted__");

  // Any other failure of the pass keeps its step's message.
  sink_.fail_at.reset();
  scenes_.fail = "model missing";
  auto failed = run(request(video), "video");
  EXPECT_EQ(failed.error(), "Failed to vectorize video " + video.string() + ": model missing");
}

TEST_F(IndexRunTest, AnAbortAtAStepEndEndsWithTheSentinel) {
  const fs::path wav = ws_.root() / "a.wav";
  ASSERT_TRUE(test::make_sine(wav, 1));
  sink_.fail_at = 3;
  auto r = run(request(wav), "audio");
  EXPECT_EQ(r.error(), "__task_execution_aborted__");
}

// Adds the light run to the fixture; run() stays available, so a test can put a full and a light
// index on the same row.
class LightweightIndexTest : public IndexRunTest {
 protected:
  // The request names no vector database and no analyzers, which is why a light index leaves no
  // search document. It is filled by position, so the order of its fields matters.
  Result<IndexRunOutcome> light(const fs::path& media) {
    LightweightIndexRequest r{&ws_.content(), test::Workspace::kId, test::Workspace::kName, test::ffmpeg_path()};
    BRELVO_TRY(auto file, checked_index_file(ws_.root(), media));
    return index_media_file_lightweight(file, r, {&sink_, 1, nullptr, 0, kLightweightIndexUnits, "file", "x"});
  }
};

TEST_F(LightweightIndexTest, VideoGetsAnExtractAndPeaks) {
  const fs::path video = ws_.root() / "v.mp4";
  ASSERT_TRUE(test::make_video(video, 1.0));
  auto r = light(video);
  ASSERT_TRUE(r.ok()) << r.error();
  auto meta = ws_.metadata(r->file.media_file_id);
  EXPECT_EQ(meta["index_status"], "lightweight_completed");
  EXPECT_EQ(meta["index_mode"], "lightweight");
  // The extract's path is worked out from the root and the source path, with no row id, which is
  // what lets the second run below write over it.
  EXPECT_EQ(fs::path(meta["derived_audio_path"]), lightweight_derived_audio_output_path(ws_.root(), video));
  EXPECT_TRUE(fs::is_regular_file(meta["peaks_json_path"]));
  EXPECT_EQ(sink_.completed_steps(), (std::vector<std::int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(ws_.count(ws_.vectors(), "SELECT COUNT(*) FROM media_search_documents"), 0);
  // A second lightweight index overwrites the extract in place.
  ASSERT_TRUE(light(video).ok());
  EXPECT_EQ(
      std::distance(fs::directory_iterator(ws_.root() / ".brelvo/indexes/audio/lightweight"), fs::directory_iterator()),
      1);
}

// A full index of the file that ends while its light index runs (the light
// index of a workspace's new files, and a full index queued as it opened)
// keeps its record: the light run does not take it back to "lightweight".
TEST_F(LightweightIndexTest, AFullIndexThatEndsMeanwhileKeepsItsRecord) {
  const fs::path video = ws_.root() / "v.mp4";
  ASSERT_TRUE(test::make_video(video, 1.0));
  // Runs a full index from inside the light run's third report, on the same thread, so the overlap
  // happens at a fixed point and does not depend on timing. The full run reports to sink_, not to
  // this object, so it does not raise the count or start itself again.
  struct FullRunMidway final : IndexProgressSink {
    std::function<void()> at_peaks;
    int reports = 0;
    Status report(const IndexProgressEvent&) override {
      if (++reports == 3 && at_peaks) at_peaks();
      return ok_status();
    }
  } midway;
  // Starts as an error, so the test fails if the hook is not reached.
  Result<IndexRunOutcome> full = err(std::string("not run"));
  midway.at_peaks = [&] { full = run(request(video), "video"); };
  LightweightIndexRequest r{&ws_.content(), test::Workspace::kId, test::Workspace::kName, test::ffmpeg_path()};
  auto lightly = index_media_file_lightweight(checked_index_file(ws_.root(), video).value(), r,
                                              {&midway, 1, nullptr, 0, kLightweightIndexUnits, "file", "x"});
  ASSERT_TRUE(full.ok()) << full.error();
  ASSERT_TRUE(lightly.ok()) << lightly.error();
  auto meta = ws_.metadata(full->file.media_file_id);
  EXPECT_EQ(meta["index_status"], "completed");
  EXPECT_EQ(meta["vad_segment_count"], "2");
  EXPECT_EQ(ws_.count(ws_.vectors(), "SELECT COUNT(*) FROM media_search_documents"), 1);
}

// A light index of a file whose full index describes it as it is now (the
// watcher's index of a video renamed away and back) keeps the full index;
// once the file has changed, the light index replaces it.
TEST_F(LightweightIndexTest, AFullIndexOfTheFileAsItIsStaysAndAChangedFileIsIndexedLightly) {
  const fs::path video = ws_.root() / "v.mp4";
  ASSERT_TRUE(test::make_video(video, 1.0));
  auto full = run(request(video), "video");
  ASSERT_TRUE(full.ok()) << full.error();
  const auto before = ws_.metadata(full->file.media_file_id);
  ASSERT_EQ(before.at("index_status"), "completed");
  // Renaming keeps the size and modification time, so after the way back the record still
  // describes the file.
  fs::rename(video, ws_.root() / "w.mp4");
  fs::rename(ws_.root() / "w.mp4", video);
  auto kept = light(video);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept->file.media_file_id, full->file.media_file_id);
  EXPECT_EQ(kept->file.derived_audio_path, full->file.derived_audio_path);
  EXPECT_EQ(sink_.completed_steps().back(), static_cast<std::int32_t>(kLightweightIndexUnits));
  EXPECT_EQ(ws_.metadata(full->file.media_file_id), before);
  EXPECT_EQ(ws_.count(ws_.vectors(), "SELECT COUNT(*) FROM media_search_documents"), 1);
  EXPECT_FALSE(fs::exists(ws_.root() / ".brelvo/indexes/audio/lightweight"));

  // A length of 1.5 instead of 1.0 changes the file, so the full index no longer describes it and
  // gives way.
  ASSERT_TRUE(test::make_video(video, 1.5));
  ASSERT_TRUE(light(video).ok());
  EXPECT_EQ(ws_.metadata(full->file.media_file_id)["index_status"], "lightweight_completed");
}

// A speech file is read as it is, so there is no extract: the field is empty, the key is absent
// and the audio folder is not even there.
TEST_F(LightweightIndexTest, SpeechFileTakesItsPeaksFromItself) {
  const fs::path wav = ws_.root() / "speech.wav";
  ASSERT_TRUE(test::make_speech(wav, "A lightweight index reads the file itself."));
  auto r = light(wav);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->file.derived_audio_path, std::nullopt);
  auto meta = ws_.metadata(r->file.media_file_id);
  EXPECT_FALSE(meta.count("derived_audio_path"));
  EXPECT_EQ(fs::path(meta["peaks_json_path"]).filename().string().rfind("speech_waveform_", 0), 0u);
  auto peaks = nlohmann::json::parse(testkit::read_file(meta["peaks_json_path"]));
  // Under 100 s: about 2000 peaks, never more (ceil(S / W) with W = ceil(S / 2000)).
  EXPECT_LE(peaks["data"].size(), 2000u);
  // For example, 50000 samples give W = 25 and 2000 peaks; 50001 give W = 26 and ceil(50001 / 26)
  // = 1924. The lowest count above 2000 samples is at 2001, where W = 2 gives 1001 peaks, hence
  // the bound of 1000.
  EXPECT_GT(peaks["data"].size(), 1000u);
  EXPECT_GT(peaks["duration"].get<double>(), 1.0);
  EXPECT_FALSE(fs::exists(ws_.root() / ".brelvo/indexes/audio"));
}

}  // namespace
}  // namespace brelvo::indexing
