/*
 * Builds tiny media inputs by running ffmpeg and espeak-ng, opens a pair of SQLite databases under
 * a temporary workspace, and supplies fakes that return canned analysis results. Setup problems
 * are recorded as GoogleTest failures where they occur, while the media helpers also return false
 * so a caller can stop. The fakes ignore the media content: what they return comes from fixed
 * values, their public settings and the request, and several keep their input for later
 * assertions.
 */
#include "indexing_fixture.hpp"

#include <fmt/format.h>

#include "common/process.hpp"
#include "models/db/database.hpp"
#include "models/db/sqlite.hpp"
#include "models/db/vec_db.hpp"

namespace brelvo::indexing::test {

namespace fs = std::filesystem;

// Falls back to the bare name, so a missing binary surfaces in run_ffmpeg with its error text
// instead of here.
fs::path ffmpeg_path() { return process::find_executable("ffmpeg").value_or("ffmpeg"); }

bool run_ffmpeg(const std::vector<std::string>& args) {
  // Options come before the caller's arguments. -nostdin and -y keep ffmpeg from waiting on a
  // prompt, and the error log level keeps stderr_text short enough to print in a failure.
  std::vector<std::string> argv = {ffmpeg_path().string(), "-nostdin", "-y", "-hide_banner", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = process::run_capture(argv);
  if (!out) {
    ADD_FAILURE() << "ffmpeg did not start: " << out.error();
    return false;
  }
  if (!out->status.success()) {
    ADD_FAILURE() << "ffmpeg failed: " << out->stderr_text;
    return false;
  }
  return true;
}

bool make_video(const fs::path& out, double seconds) {
  // At 25 frames per second, 2 seconds gives 50 frames. Both sides of 64x48 are even, as yuv420p's
  // halved chroma planes require. The "file:" prefix stops ffmpeg from reading a colon in the path
  // as a protocol.
  return run_ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc=size=64x48:rate=25:duration={}", seconds), "-f", "lavfi",
                     "-i", fmt::format("sine=frequency=440:duration={}:sample_rate=44100", seconds), "-shortest",
                     "-pix_fmt", "yuv420p", "file:" + fs::absolute(out).string()});
}

bool make_silent_video(const fs::path& out, double seconds) {
  return run_ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc=size=64x48:rate=25:duration={}", seconds), "-pix_fmt",
                     "yuv420p", "file:" + fs::absolute(out).string()});
}

bool make_sine(const fs::path& out, double seconds) {
  return run_ffmpeg({"-f", "lavfi", "-i", fmt::format("sine=frequency=440:duration={}:sample_rate=16000", seconds),
                     "file:" + fs::absolute(out).string()});
}

bool make_speech(const fs::path& out, const std::string& text) {
  auto r = process::run_capture({"espeak-ng", "-w", fs::absolute(out).string(), text});
  if (!r || !r->status.success()) {
    ADD_FAILURE() << "espeak-ng failed";
    return false;
  }
  return true;
}

// canonical() needs an existing directory and resolves symlinks, so paths built from root_ match
// resolved ones. tmp_ has to be initialised before root_.
Workspace::Workspace() : root_(fs::canonical(tmp_.path()) / "Workspace") {
  fs::create_directories(root_);
  auto c = db::open_content_database(content_path());
  EXPECT_TRUE(c.ok()) << (c ? "" : c.error());
  // EXPECT_TRUE does not end the constructor, so the vector database is still tried after a
  // failure here. close() tests both pointers for this reason.
  if (c) content_ = std::move(*c);
  auto v = vec_db::open_vector_database(vector_path());
  EXPECT_TRUE(v.ok()) << (v ? "" : v.error());
  if (v) vectors_ = std::move(*v);
}

fs::path Workspace::content_path() const { return root_ / ".brelvo" / "db.sqlite"; }
fs::path Workspace::vector_path() const { return root_ / ".brelvo" / "vec.sqlite"; }

std::map<std::string, std::string> Workspace::metadata(std::int64_t media_id) const {
  std::map<std::string, std::string> out;
  auto conn = content_->acquire();
  EXPECT_TRUE(conn.ok());
  auto stmt = (*conn)->prepare("SELECT metadata_key, metadata_value FROM media_file_metadata WHERE media_file_id = ?1");
  EXPECT_TRUE(stmt.ok());
  EXPECT_TRUE(stmt->bind_all(media_id).ok());
  // If a key occurs in several rows, the last one read wins.
  EXPECT_TRUE(stmt->for_each([&](const db::Row& row) { out[row.text(0)] = row.text(1); }).ok());
  return out;
}

std::int64_t Workspace::count(const db::Pool& pool, const std::string& sql) const {
  auto conn = pool.acquire();
  EXPECT_TRUE(conn.ok());
  auto n = (*conn)->query_one<std::int64_t>(sql);
  EXPECT_TRUE(n.ok()) << (n ? "" : n.error());
  // -1 cannot be a real row count, so a failed query never looks like an empty table.
  return n ? *n : -1;
}

void Workspace::close() {
  if (content_) content_->close();
  if (vectors_) vectors_->close();
}

Status RecordingSink::report(const IndexProgressEvent& event) {
  std::lock_guard lk(mu_);
  events_.push_back(event);
  // The event is stored before the test, so the failing one is recorded too. With fail_at = 3, two
  // calls succeed, then the third and all later ones return fail_text.
  if (fail_at && events_.size() >= *fail_at) return err(fail_text);
  return ok_status();
}

std::vector<IndexProgressEvent> RecordingSink::events() const {
  // Returns a copy made under the lock, so callers such as completed_steps() can iterate without
  // holding mu_.
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<std::int32_t> RecordingSink::completed_steps(std::string_view phase) const {
  std::vector<std::int32_t> out;
  for (const auto& e : events()) {
    if (e.phase == phase) out.push_back(e.completed_steps);
  }
  return out;
}

Result<std::vector<transcript::VadSegment>> FakeVad::detect_vad_segments_from_wav(const fs::path& wav) {
  seen.push_back(wav);
  return spans;
}

Result<analysis::SceneVectorResult> FakeSceneVectorizer::video_to_vec_with_vads_and_progress(
    const analysis::SceneVectorRequest& request, const analysis::VideoVectorProgressFn& progress) {
  last = request;
  using S = analysis::VideoVectorStage;
  // The first element spells out std::pair to fix the deduced type; the bare braces after it
  // convert to that.
  for (auto [stage, pct] : {std::pair{S::DetectingScenes, 0},
                            {S::ExtractingFrames, 30},
                            {S::SavingFrames, 50},
                            {S::LoadingImageModel, 60},
                            {S::EmbeddingFrames, 90},
                            {S::Completed, 100}}) {
    BRELVO_CHECK(progress({stage, static_cast<std::uint8_t>(pct), 1, 1}));
  }
  // Tested after the loop, so a caller whose progress callback accepts each stage sees Completed
  // at 100 before the error.
  if (fail) return err(*fail);
  analysis::SceneVectorResult r;
  r.frames_dir = request.frames_dir;
  r.embedding_length = request.embed_frames ? 2048 : 0;
  if (request.embed_frames) r.embedding_model = request.model_file_name;
  r.shots = {{0, 500000, analysis::ShotOrigin::Scene}, {500000, 1000000, analysis::ShotOrigin::Vad}};
  for (std::int64_t i = 0; i < 2; ++i) {
    analysis::SceneKeyframe k;
    // Shot 0 is filled with 0.01 and shot 1 with 0.02. The vectors differ in length but share a
    // direction, so cosine similarity cannot tell them apart.
    if (request.embed_frames) k.embedding.assign(2048, 0.01f * static_cast<float>(i + 1));
    k.image_path = request.frames_dir / fmt::format("shot-{}.png", i);
    k.segment_number = static_cast<std::uint64_t>(i);
    k.frame_number = 3;
    // Midpoint of each shot: 250000 and 750000, which become 250 and 750 ms below.
    k.pts = i * 500000 + 250000;
    k.timestamp_ms = k.pts / 1000;
    k.shot_index = i;
    r.keyframes.push_back(std::move(k));
  }
  // Independent of the two keyframes above; zero leaves the list empty. The image paths are only
  // names, as no files are written here.
  for (std::size_t i = 0; i < representative; ++i) {
    r.representative_keyframes.push_back({request.frames_dir / fmt::format("rep-{}.png", i)});
  }
  return r;
}

Result<std::vector<soundevents_to_vec::SoundEvent>> FakeSoundEvents::recognize(const AppContext&, const fs::path&,
                                                                               const analysis::SoundEventOptions&,
                                                                               const fs::path&) {
  return std::vector<soundevents_to_vec::SoundEvent>{{"/m/04rlf", "Music", 0.0, 1.0, 137, 0.9}};
}

Result<std::vector<models::vads::StoredVadRecord>> FakeEmotions::recognize(
    const AppContext&, const fs::path&, std::span<const models::vads::StoredVadRecord> vads, const fs::path&) {
  // Works on a copy because the span is read-only. Other fields and the order are kept, and empty
  // input gives empty output.
  std::vector<models::vads::StoredVadRecord> out(vads.begin(), vads.end());
  for (auto& v : out) {
    v.emotion = "happy";
    v.emotion_confidence = 0.8;
  }
  return out;
}

Result<FileVideoUnderstanding> FakeUnderstanding::comprehend_file_video_frames_with_progress(
    std::span<const fs::path> frames, const std::function<void(std::uint32_t)>& progress) {
  // Copies the paths, since the span does not own them and may not outlive the call.
  frames_seen.assign(frames.begin(), frames.end());
  progress(50);
  progress(100);
  return FileVideoUnderstanding{"A test pattern", "unknown", {}, {}};
}

}  // namespace brelvo::indexing::test
