// The shot visual understanding task as the front end starts it, with only
// real parts: an ffmpeg-made video indexed through brelvo-invoke, its shots
// and key-frame thumbnails (PNG files) written through the record layer, the
// tiny vision-language model files found through the model variables, the
// real queue, the embedding library and the stored rows of both databases.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "embed_fixture.hpp"
#include "models/shots/video_shots.hpp"
#include "task_requests.hpp"
#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

// Only builds the request's text and sends nothing; run_task joins it with the lines that must
// follow it in the same run.
std::string enqueue_shots(const std::string& relative_path, const std::string& mode) {
  return request("enqueue_shot_visual_understanding_task",
                 {{"workspaceId", 1}, {"relativePath", relative_path}, {"analysisMode", mode}});
}

class ShotUnderstandingTaskTest : public ViewsTest {
 protected:
  // Both paths go into extra_env, so only runs started after this call see the models; a test that
  // needs them absent simply never calls it. A failed ASSERT leaves this helper alone, not the
  // test that called it.
  void use_models() {
    const fs::path lm = tmp.path() / "models" / "lm.gguf", mm = tmp.path() / "models" / "mm.gguf";
    fs::create_directories(lm.parent_path());
    ASSERT_TRUE(embed_test::lfm2_model().write(lm));
    ASSERT_TRUE(embed_test::siglip_projector_model().write(mm));
    extra_env.emplace_back("BRELVO_LFM25VL_MODEL", lm.string());
    extra_env.emplace_back("BRELVO_LFM25VL_MMPROJ", mm.string());
  }
  // Three shots: the first with a 'start' and a 'middle' key frame, the
  // second with a 'start' and an 'end' one, the third with none.
  void write_shots(std::int64_t video, bool with_frames = true) {
    std::vector<models::video_shots::VideoShotInput> shots;
    std::vector<models::video_shots::KeyframeInput> keyframes;
    // Each shot's bounds are given twice, on scales a factor of 1000 apart: shot 1 runs from
    // 1000000 to 2000000 and from 1000 to 2000. The two must agree.
    for (int i = 0; i < 3; ++i) shots.push_back({"scene", i, i * 1000000, (i + 1) * 1000000, i * 1000, (i + 1) * 1000});
    const std::vector<std::pair<int, const char*>> frames{{0, "start"}, {0, "middle"}, {1, "start"}, {1, "end"}};
    // with_frames sits in the loop condition, so false leaves the key frame list empty while the
    // three shots are still written.
    for (std::size_t k = 0; with_frames && k < frames.size(); ++k) {
      const fs::path png = root / ".brelvo" / fmt::format("k{}.png", k);
      fs::create_directories(png.parent_path());
      // Frame k is one flat grey of 50 * k, that is 0, 50, 100 and 150, so the four pictures
      // differ and the value stays within a byte.
      std::vector<uint8_t> px(28 * 28 * 3, static_cast<uint8_t>(50 * k));
      ASSERT_TRUE(embed_test::write_png(png, 28, 28, px));
      std::vector<float> e(models::video_shots::kKeyframeEmbeddingDimension, 0.0f);
      // A single 1 at index k gives each frame a unit vector at right angles to the others,
      // without running an embedding model.
      e[k] = 1.0f;
      const auto [shot, position] = frames[k];
      // The offset grows with k and stays inside the frame's shot: k = 3 belongs to shot 1 and
      // lands at 1300000 and 1300, between that shot's bounds.
      keyframes.push_back({position, png.string(), e, shot, shot * 1000000 + 100000 * static_cast<int>(k),
                           shot * 1000 + 100 * static_cast<int>(k)});
    }
    // The pool is opened and closed within this helper, so the test holds no connection from here
    // while the next run works on the database.
    auto pool = vectors();
    auto done = models::video_shots::replace_video_shots(pool, video, shots, keyframes);
    ASSERT_TRUE(done.ok()) << done.error();
    pool.close();
  }
  // One run carries three requests, so the replies come back in this order: enqueue, wait, list.
  // The id is chosen before the enqueue reply is known, so the caller has to pass the number the
  // queue will give the task.
  std::vector<json::Value> run_task(const std::string& relative_path, const std::string& mode, const std::string& id) {
    return run(enqueue_shots(relative_path, mode) + wait_done(id) +
               request("list_task_executions", json::Value::object()));
  }
  // Takes the lines of a run_task call, whose third reply is the task list. An id that is not in
  // the list gives a null value, which an is_object check catches.
  static json::Value row_of(const std::vector<json::Value>& lines, const std::string& id) {
    const std::vector<json::Value> a = replies(lines);
    for (const auto& r : a[2]["ok"]) {
      if (r["id"] == id) return r;
    }
    return {};
  }
};

// Both modes work on the same shots in turn, and the stored count must be 2 after each. The second
// run therefore has to replace the first run's understandings and not add to them.
TEST_F(ShotUnderstandingTaskTest, EachShotWithKeyFramesGetsItsStoredUnderstandingInBothModes) {
  ASSERT_TRUE(make_video(root / "shot.mp4", 1.0));
  lightweight_index({"shot.mp4"});
  const std::int64_t id = media_id("shot.mp4");
  ASSERT_NE(id, 0);
  write_shots(id);
  use_models();

  // Counts along with the queue's ids: the deep run is task 1 and the light run task 2.
  int task = 0;
  for (const std::string mode : {"deep", "light"}) {
    SCOPED_TRACE(mode);
    const std::string task_id = std::to_string(++task);
    auto lines = run_task("shot.mp4", mode, task_id);
    const json::Value row = row_of(lines, task_id);
    ASSERT_TRUE(row.is_object()) << json::to_string(json::Value(replies(lines)));
    // Checked before the fields, because a task that ended any other way has no result to compare;
    // the row is printed to show its error.
    ASSERT_EQ(json::to_string(replies(lines)[1]), R"({"status":"completed","waited":")" + task_id + R"("})")
        << json::to_string(row);
    EXPECT_EQ(row["taskType"], "shot_visual_understanding");
    // Compared as text, so key order and spacing count too. The skipped shot is the third one,
    // which has no key frame.
    EXPECT_EQ(row["resultJson"], R"({"analysisMode":")" + mode +
                                     R"(","relativePath":"shot.mp4","skippedCount":1,"updatedCount":2,"workspaceId":1})");

    // Both shots with key frames: the document and the row's fields.
    auto vec = vectors();
    auto con = content();
    for (int shot = 0; shot < 2; ++shot) {
      // The shot's id links the two databases: shots lie in one, their understanding documents in
      // the other under shot_id.
      const std::string shot_id = scalar(vec, fmt::format("SELECT id FROM shots WHERE video_id = {} AND shot_index = {}", id, shot));
      const std::string doc = scalar(con, "SELECT result_json FROM shot_understandings WHERE shot_id = " + shot_id);
      auto parsed = json::parse(doc);
      ASSERT_TRUE(parsed.ok()) << doc;
      EXPECT_EQ(parsed->size(), 5u) << doc;
      // The same answer is stored twice, as a JSON document and as columns of the shot, and the
      // two copies must not drift apart.
      const std::string scene = (*parsed)["scene"].get<std::string>();
      EXPECT_EQ(scalar(vec, "SELECT scene_primary FROM shots WHERE id = " + shot_id), scene);
      EXPECT_EQ(scalar(vec, "SELECT shot_size FROM shots WHERE id = " + shot_id), (*parsed)["shot_size"].get<std::string>());
      EXPECT_EQ(scalar(vec, "SELECT summary FROM shots WHERE id = " + shot_id), (*parsed)["summary"].get<std::string>());
      EXPECT_EQ(scalar(vec, "SELECT schema_version FROM shots WHERE id = " + shot_id), "4.0");
      // The column keeps the model's file name without its folder, here the name use_models gave
      // the file.
      EXPECT_EQ(scalar(vec, "SELECT visual_model FROM shots WHERE id = " + shot_id), "lm.gguf");
      EXPECT_NE(scalar(vec, "SELECT primary_action FROM shots WHERE id = " + shot_id), "");
    }
    EXPECT_EQ(scalar(con, "SELECT COUNT(*) FROM shot_understandings"), "2");
    // The skipped shot keeps its row, with the understanding columns still unset.
    EXPECT_EQ(scalar(vec, fmt::format("SELECT COUNT(*) FROM shots WHERE video_id = {} AND schema_version IS NULL", id)), "1");
    vec.close();
    con.close();

    auto completed = events(lines, "task-execution-completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(json::to_string(completed[0]), R"({"mediaFilePath":null,"outcome":null,"relativePath":"shot.mp4","taskId":")" +
                                                 task_id + R"(","taskType":"shot_visual_understanding","workspaceId":1})");
    auto updated = events(lines, "task-execution-updated");
    ASSERT_FALSE(updated.empty());
    EXPECT_EQ(updated.back()["progress"], 1.0);
    // Progress counts only the shots that have key frames: one of two gives 0.5, where one of
    // three would give about 0.33. The value 0.5 is exact in binary, so == holds.
    bool half = false;
    for (const auto& u : updated) half = half || u["progress"] == 0.5;
    EXPECT_TRUE(half) << "the first of two stored shots reports 50 %";
    EXPECT_TRUE(events(lines, "task-execution-failed").empty());
  }
}

// The three runs share one queue, hence ids 1 to 3, and each setup step gets the task one stage
// further. use_models is never called, so the second run also shows that absent key frames are
// reported ahead of an absent model.
TEST_F(ShotUnderstandingTaskTest, FailuresBeforeTheShotsAreTheResultAndLaterOnesAreAnnounced) {
  ASSERT_TRUE(make_video(root / "shot.mp4", 1.0));
  lightweight_index({"shot.mp4"});
  const std::int64_t id = media_id("shot.mp4");
  ASSERT_NE(id, 0);

  // Not indexed: the text, no event.
  auto lines = run_task("other.mp4", "deep", "1");
  EXPECT_EQ(row_of(lines, "1")["errorMessage"], "Index this video before running AI video understanding");
  EXPECT_TRUE(events(lines, "task-execution-failed").empty());

  // Shots without key frames: announced.
  write_shots(id, false);
  lines = run_task("shot.mp4", "light", "2");
  EXPECT_EQ(row_of(lines, "2")["errorMessage"], "One or more shots have no keyframes available for video understanding");
  auto failed = events(lines, "task-execution-failed");
  // lines holds the output of the latest run alone, so the count is for this task and not a
  // running total.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["errorMessage"], "One or more shots have no keyframes available for video understanding");

  // No model file anywhere: the model search's text, announced, nothing stored.
  write_shots(id, true);
  lines = run_task("shot.mp4", "deep", "3");
  // With neither model variable set, the message names the default file that was searched for.
  EXPECT_EQ(row_of(lines, "3")["errorMessage"], "LFM2.5-VL model not found: LFM2.5-VL-3B-Q4_K_M.gguf");
  EXPECT_EQ(events(lines, "task-execution-failed").size(), 1u);
  auto con = content();
  // Covers all three tasks at once, since none of them may leave an understanding behind.
  EXPECT_EQ(scalar(con, "SELECT COUNT(*) FROM shot_understandings"), "0");
  con.close();
}

}  // namespace
}  // namespace brelvo::views_test
