// The face-recognition task as the front end starts it, with only real
// parts: an ffmpeg-made video of a white square indexed through
// brelvo-invoke, its shots and key frames written through the record layer,
// the hand-made face models found through the model variables, the real
// queue, the embedding library, the stored rows, the thumbnails and the
// face-cluster list command.
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/process.hpp"
#include "core/embed/face_image.hpp"
#include "embed/face_fixture.hpp"
#include "models/shots/video_shots.hpp"
#include "task_requests.hpp"
#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

std::string enqueue_faces(const std::string& relative_path) {
  return request("enqueue_face_recognition_task", {{"workspaceId", 1}, {"relativePath", relative_path}});
}

class FaceRecognitionTaskTest : public ViewsTest {
 protected:
  // Three seconds of a still white square on black, with a tone.
  bool make_square_video(const fs::path& out) {
    auto r = process::run_capture({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "color=c=black:s=320x240:r=10:d=3,drawbox=x=110:y=70:w=100:h=100:color=white:t=fill",
                                   "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt",
                                   "yuv420p", "-c:a", "aac", "-shortest", out.string()});
    return r && r->status.success();
  }
  void use_models() {
    const fs::path det = tmp.path() / "models" / "det.gguf", rec = tmp.path() / "models" / "rec.gguf";
    fs::create_directories(det.parent_path());
    ASSERT_TRUE(embed_test::write_handmade_detector(det));
    ASSERT_TRUE(embed_test::write_handmade_recognizer(rec));
    extra_env.emplace_back("BRELVO_SCRFD_MODEL", det.string());
    extra_env.emplace_back("BRELVO_AURAFACE_MODEL", rec.string());
  }
  // One shot per second with its middle key frame.
  void write_keyframes(std::int64_t video, int count) {
    std::vector<models::video_shots::VideoShotInput> shots;
    std::vector<models::video_shots::KeyframeInput> keyframes;
    for (int i = 0; i < 3; ++i) {
      shots.push_back({"scene", i, i * 1000000, (i + 1) * 1000000, i * 1000, (i + 1) * 1000});
    }
    for (int i = 0; i < count; ++i) {
      std::vector<float> e(models::video_shots::kKeyframeEmbeddingDimension, 0.0f);
      e[static_cast<std::size_t>(i)] = 1.0f;
      keyframes.push_back({"middle", (root / ".brelvo" / fmt::format("k{}.png", i)).string(), e, i,
                           i * 1000000 + 500000, i * 1000 + 500});
    }
    auto pool = vectors();
    auto done = models::video_shots::replace_video_shots(pool, video, shots, keyframes);
    ASSERT_TRUE(done.ok()) << done.error();
    pool.close();
  }
  std::vector<json::Value> run_task(const std::string& relative_path) {
    return run(enqueue_faces(relative_path) + wait_done("1") + request("list_task_executions", json::Value::object()) +
               request("list_workspace_face_clusters", {{"workspaceId", 1}}));
  }
  static json::Value task_row(const std::vector<json::Value>& lines) {
    const auto a = replies(lines);
    return a[2]["ok"][0];
  }
};

TEST_F(FaceRecognitionTaskTest, AVideosKeyFramesBecomeStoredFacesClustersAndThumbnails) {
  ASSERT_TRUE(make_square_video(root / "face.mp4"));
  lightweight_index({"face.mp4"});
  const std::int64_t id = media_id("face.mp4");
  ASSERT_NE(id, 0);
  write_keyframes(id, 3);
  use_models();

  auto lines = run_task("face.mp4");
  auto a = replies(lines);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(json::to_string(a[0]), R"({"ok":"1"})");
  EXPECT_EQ(json::to_string(a[1]), R"({"status":"completed","waited":"1"})") << json::to_string(task_row(lines));
  const json::Value row = task_row(lines);
  EXPECT_EQ(row["taskType"], "face_recognition");
  EXPECT_EQ(row["engineName"], "scrfd-auraface");
  EXPECT_EQ(row["progress"], 1.0);

  auto vec = vectors();
  const std::string faces = scalar(vec, "SELECT COUNT(*) FROM face_occurrences WHERE video_id = " + std::to_string(id));
  const std::string clusters =
      scalar(vec, "SELECT COUNT(DISTINCT cluster_id) FROM face_clusters WHERE video_id = " + std::to_string(id));
  const std::string vectors_stored =
      scalar(vec, "SELECT COUNT(*) FROM face_embeddings WHERE occurrence_id IN (SELECT id FROM face_occurrences)");
  EXPECT_EQ(row["resultJson"], R"({"clusterCount":)" + clusters + R"(,"faceCount":)" + faces +
                                   R"(,"relativePath":"face.mp4","workspaceId":1})");
  // The same square in all three frames: each of its faces is one person
  // seen three times.
  EXPECT_GE(std::stoi(clusters), 1);
  EXPECT_EQ(std::stoi(faces), 3 * std::stoi(clusters));
  EXPECT_EQ(vectors_stored, faces);
  // Every face lies on the square (x 110..210 of 320, y 70..170 of 240).
  EXPECT_EQ(scalar(vec, "SELECT COUNT(*) FROM face_occurrences WHERE bbox_x + bbox_w / 2 < 0.34 OR "
                        "bbox_x + bbox_w / 2 > 0.66 OR bbox_y + bbox_h / 2 < 0.29 OR bbox_y + bbox_h / 2 > 0.71"),
            "0");
  vec.close();

  // One 224 × 224 thumbnail per cluster, listed by the cluster command.
  const json::Value list = a[3]["ok"];
  ASSERT_EQ(list.size(), static_cast<std::size_t>(std::stoi(clusters)));
  std::set<std::string> thumbs;
  for (const auto& c : list) {
    EXPECT_EQ(c["videoId"], id);
    EXPECT_EQ(c["occurrenceCount"], 3);
    const fs::path p = c["thumbnailPath"].get<std::string>();
    EXPECT_EQ(p.parent_path(), root / ".brelvo" / "face");
    EXPECT_EQ(p.filename().string(), fmt::format("{}-cluster-{:04}.png", id, c["clusterId"].get<int>()));
    auto img = face_vec::decode_image(p);
    ASSERT_TRUE(img.ok()) << img.error();
    EXPECT_EQ(img->width, 224u);
    EXPECT_EQ(img->height, 224u);
    thumbs.insert(p.string());
  }
  EXPECT_EQ(thumbs.size(), list.size());

  auto completed = events(lines, "task-execution-completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(json::to_string(completed[0]),
            R"({"mediaFilePath":null,"outcome":null,"relativePath":"face.mp4","taskId":"1",)"
            R"("taskType":"face_recognition","workspaceId":1})");
  auto updated = events(lines, "task-execution-updated");
  ASSERT_FALSE(updated.empty());
  EXPECT_EQ(updated.back()["progress"], 1.0);
  EXPECT_TRUE(events(lines, "task-execution-failed").empty());
}

TEST_F(FaceRecognitionTaskTest, FailuresOfTheRunAreItsResultAndOnlyThePassesAreAnnounced) {
  ASSERT_TRUE(make_square_video(root / "face.mp4"));
  lightweight_index({"face.mp4"});
  const std::int64_t id = media_id("face.mp4");
  write_keyframes(id, 3);

  // No model files anywhere: the pass fails with the model search's text,
  // logged and announced.
  auto lines = run_task("face.mp4");
  EXPECT_EQ(json::to_string(replies(lines)[1]), R"({"status":"failed","waited":"1"})");
  const std::string error = task_row(lines)["errorMessage"].get<std::string>();
  EXPECT_EQ(error.rfind("Failed to load SCRFD face detector: ", 0), 0u) << error;
  EXPECT_NE(error.find("scrfd-det-10g.gguf"), std::string::npos) << error;
  auto failed = events(lines, "task-execution-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["errorMessage"], error);

  // A file that is not indexed: its text, no event.
  lines = run(enqueue_faces("other.mp4") + wait_done("2") + request("list_task_executions", json::Value::object()));
  EXPECT_EQ(json::to_string(replies(lines)[1]), R"({"status":"failed","waited":"2"})");
  json::Value other;
  const json::Value listed = replies(lines)[2]["ok"];
  for (const auto& r : listed) {
    if (r["id"] == "2") other = r;
  }
  EXPECT_EQ(other["errorMessage"], "Index this video before running AI video understanding");
  EXPECT_TRUE(events(lines, "task-execution-failed").empty());

  // An indexed video whose file is gone, and a link out of the workspace in
  // its place: the same text, no event.
  fs::remove(root / "face.mp4");
  for (const std::string id : {"3", "4"}) {
    lines = run(enqueue_faces("face.mp4") + wait_done(id) + request("list_task_executions", json::Value::object()));
    const json::Value rows = replies(lines)[2]["ok"];
    json::Value gone;
    for (const auto& r : rows) {
      if (r["id"] == id) gone = r;
    }
    EXPECT_EQ(gone["errorMessage"], "Index this video before running AI video understanding") << id;
    EXPECT_TRUE(events(lines, "task-execution-failed").empty()) << id;
    if (id == std::string("3")) {
      ASSERT_TRUE(make_square_video(tmp.path() / "outside.mp4"));
      fs::create_symlink(tmp.path() / "outside.mp4", root / "face.mp4");
    }
  }
}

TEST_F(FaceRecognitionTaskTest, AVideoWithoutKeyFramesCompletesWithNoFacesAndLosesItsEarlierOnes) {
  ASSERT_TRUE(make_square_video(root / "face.mp4"));
  lightweight_index({"face.mp4"});
  const std::int64_t id = media_id("face.mp4");
  write_keyframes(id, 3);
  use_models();
  auto first = run_task("face.mp4");
  ASSERT_EQ(json::to_string(replies(first)[1]), R"({"status":"completed","waited":"1"})");
  auto vec = vectors();
  ASSERT_NE(scalar(vec, "SELECT COUNT(*) FROM face_occurrences"), "0");
  // The key frames go, the shots and the faces found on them stay.
  exec(vec, "DELETE FROM keyframes");
  vec.close();
  auto lines = run(enqueue_faces("face.mp4") + wait_done("2") + request("list_task_executions", json::Value::object()));
  EXPECT_EQ(json::to_string(replies(lines)[1]), R"({"status":"completed","waited":"2"})");
  json::Value second;
  const json::Value listed = replies(lines)[2]["ok"];
  for (const auto& r : listed) {
    if (r["id"] == "2") second = r;
  }
  EXPECT_EQ(second["resultJson"], R"({"clusterCount":0,"faceCount":0,"relativePath":"face.mp4","workspaceId":1})");
  vec = vectors();
  EXPECT_EQ(scalar(vec, "SELECT COUNT(*) FROM face_occurrences"), "0");
  EXPECT_EQ(scalar(vec, "SELECT COUNT(*) FROM face_clusters"), "0");
  EXPECT_EQ(scalar(vec, "SELECT COUNT(*) FROM face_embeddings"), "0");
  vec.close();
}

}  // namespace
}  // namespace brelvo::views_test
