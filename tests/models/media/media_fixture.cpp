/*
 * Builds the sample shots, key frames, faces and vectors of the media tests and opens the
 * databases they run against. Each SetUp opens its database and keeps the pool that is handed to
 * the code under test, so it must succeed before pool() is used. The SQL helpers open a separate
 * connection to the same file, and so see what was committed. Faces refer to stored shots, so
 * store_shots has to run before faces are added.
 */
#include "media_fixture.hpp"

#include "models/db/database.hpp"
#include "models/db/vec_db.hpp"

namespace brelvo::models::test {

std::vector<float> frame_vector(std::initializer_list<float> head) {
  return face_vector(video_shots::kKeyframeEmbeddingDimension, head);
}

// Writes head over the front of a zero vector: 4 and {1, 2} give [1, 2, 0, 0]. The write is not
// bounds-checked, so head must not be longer than dims.
std::vector<float> face_vector(std::size_t dims, std::initializer_list<float> head) {
  std::vector<float> v(dims, 0.0f);
  std::size_t i = 0;
  for (float x : head) v[i++] = x;
  return v;
}

video_shots::VideoShotInput shot(std::int64_t index) {
  // Index 2 gives 200 to 250 and 2000 to 2900, which leaves a gap before the next shot.
  return {"scene", index, index * 100, index * 100 + 50, index * 1000, index * 1000 + 900};
}

video_shots::VectorModel frame_model() { return {"frame-model.gguf", 2048}; }

video_shots::KeyframeInput keyframe(std::int64_t shot_index, std::string position, std::int64_t timestamp_ms,
                                    std::vector<float> embedding) {
  video_shots::KeyframeInput k;
  k.sample_position = std::move(position);
  // Reads the member because the parameter was moved from above.
  k.thumbnail_path = "/thumbs/" + std::to_string(shot_index) + "-" + k.sample_position + ".jpg";
  k.embedding = std::move(embedding);
  k.model = frame_model();
  k.shot_index = shot_index;
  // Keeps the ratio of shot(), where 100 units match 1000 ms.
  k.pts = timestamp_ms / 10;
  k.timestamp_ms = timestamp_ms;
  return k;
}

face_embeddings::VideoFaceOccurrenceInput face(std::int64_t shot_index, std::optional<std::int64_t> cluster,
                                               std::vector<float> embedding) {
  face_embeddings::VideoFaceOccurrenceInput f;
  f.cluster_id = cluster;
  f.thumbnail_path = "/faces/" + std::to_string(shot_index) + ".jpg";
  // The size must be read before the next line moves the vector away.
  f.model = {"face-model.gguf", embedding.size()};
  f.embedding = std::move(embedding);
  f.shot_index = shot_index;
  f.pts = shot_index * 100;
  f.timestamp_ms = shot_index * 1000;
  f.bbox_x = 0.1;
  f.bbox_y = 0.2;
  f.bbox_w = 0.3;
  f.bbox_h = 0.4;
  f.detection_score = 0.9;
  return f;
}

void VectorDbTest::SetUp() {
  auto pool = vec_db::open_vector_database(path());
  // A fatal failure in SetUp makes GoogleTest skip the test body, so pool() is not used while
  // empty.
  ASSERT_TRUE(pool.ok()) << pool.error();
  pool_ = std::move(pool).value();
}

std::string VectorDbTest::scalar(const std::string& sql) const {
  db::Connection c = conn();
  return db::test::scalar(c, sql);
}

void VectorDbTest::store_shots(std::int64_t video_id, int count) {
  std::vector<video_shots::VideoShotInput> shots;
  std::vector<video_shots::KeyframeInput> frames;
  for (int i = 0; i < count; ++i) {
    shots.push_back(shot(i));
    // Halfway through the shot: 1450 for shot 1, which runs from 1000 to 1900.
    frames.push_back(keyframe(i, "middle", i * 1000 + 450));
  }
  auto r = video_shots::replace_video_shots(pool(), video_id, shots, frames);
  ASSERT_TRUE(r.ok()) << r.error();
}

void ContentDbTest::SetUp() {
  auto pool = db::open_content_database(path());
  ASSERT_TRUE(pool.ok()) << pool.error();
  pool_ = std::move(pool).value();
}

std::string ContentDbTest::scalar(const std::string& sql) const {
  db::Connection c = conn();
  return db::test::scalar(c, sql);
}

void ContentDbTest::exec(const std::string& sql) const {
  db::Connection c = conn();
  Status s = c.execute_script(sql);
  ASSERT_TRUE(s.ok()) << s.error();
}

std::int64_t ContentDbTest::add_media_file(const std::string& name, std::int64_t workspace_id) {
  db::Connection c = conn();
  // OR IGNORE lets several files share one workspace.
  auto ws = c.execute("INSERT OR IGNORE INTO project_spaces (id, name, local_path) VALUES (?1, ?2, ?3)", workspace_id,
                      "ws" + std::to_string(workspace_id), "/ws/" + std::to_string(workspace_id));
  EXPECT_TRUE(ws.ok()) << ws.error();
  auto mf = c.execute(
      "INSERT INTO media_files (project_space_id, file_path, file_name, media_type) VALUES (?1, ?2, ?3, 'video')",
      workspace_id, "/ws/" + std::to_string(workspace_id) + "/" + name, name);
  EXPECT_TRUE(mf.ok()) << mf.error();
  // SQLite keeps this id per connection, so it must be read from the one that inserted, after the
  // media file's insert.
  return c.last_insert_rowid();
}

}  // namespace brelvo::models::test
