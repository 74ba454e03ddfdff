// Shots (list, search at the distance threshold, marking) and highlights
// (list, delete, per-file listing) through the dispatcher.
#include <cmath>

#include "models/shots/video_shots.hpp"
#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;
namespace shots = models::video_shots;

// Shots and highlights are written straight into the workspace databases and then read, searched,
// marked or deleted through dispatcher requests. ShotsTest places key frames at chosen distances
// from the test query, so the search order can be worked out by hand; HighlightsTest builds on it
// and adds highlight rows of its own. Files have to be indexed first, because the rows hang on
// their media file ids. Requests joined into one run are answered in order and see the changes
// made by those before them.
class ShotsTest : public ViewsTest {
 protected:
  // Shots 0..n-1 of the video, one key frame each at cosine distance
  // `distances[k]` from the unit vector of axis 0 (the test query).
  void write_shots(std::int64_t video_id, const std::vector<double>& distances) {
    std::vector<shots::VideoShotInput> rows;
    std::vector<shots::KeyframeInput> frames;
    for (std::size_t k = 0; k < distances.size(); ++k) {
      const auto i = static_cast<std::int64_t>(k);
      // Each shot lasts one second, given in two units: shot 2 runs from 2000000 to 3000000 and
      // from 2000 to 3000 ms.
      rows.push_back({"scene", i, i * 1000000, (i + 1) * 1000000, i * 1000, (i + 1) * 1000});
      shots::KeyframeInput f;
      f.sample_position = "middle";
      // Only the path is stored and no image is written. The video id keeps the names of two
      // videos apart.
      f.thumbnail_path =
          (root / ".brelvo" / ("thumb-" + std::to_string(video_id) + "-" + std::to_string(k) + ".jpg")).string();
      f.embedding.assign(shots::kKeyframeEmbeddingDimension, 0.0f);
      // Cosine distance is 1 minus the cosine, so 0.6 gives c = 0.4. The second component is then
      // the root of 0.84, about 0.917, which brings the length back to 1 (0.16 + 0.84). Distances
      // must lie between 0 and 2, or the root has no real value.
      const double c = 1.0 - distances[k];
      f.embedding[0] = static_cast<float>(c);
      f.embedding[1] = static_cast<float>(std::sqrt(1.0 - c * c));
      f.model = {"clip-vit-large-patch14.gguf", shots::kKeyframeEmbeddingDimension};
      f.shot_index = i;
      // The key frame sits in the middle of its shot: 1500000 and 1500 ms for shot 1.
      f.pts = i * 1000000 + 500000;
      f.timestamp_ms = i * 1000 + 500;
      frames.push_back(std::move(f));
    }
    auto pool = vectors();
    auto r = shots::replace_video_shots(pool, video_id, rows, frames);
    // ASSERT leaves only this helper; the calling test goes on with the failure recorded.
    ASSERT_TRUE(r) << r.error();
    pool.close();
  }
  // Database ids in shot order, so element k belongs to shot k. Tests need them because the
  // marking requests take ids, not shot indexes.
  std::vector<std::int64_t> shot_ids(std::int64_t video_id) {
    auto pool = vectors();
    std::vector<std::int64_t> ids;
    auto c = pool.acquire();
    EXPECT_TRUE(c);
    auto stmt = (*c)->prepare("SELECT id FROM shots WHERE video_id = ?1 ORDER BY shot_index");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_all(video_id));
    EXPECT_TRUE(stmt->for_each([&](const db::Row& row) { ids.push_back(row.i64(0)); }));
    return ids;
  }
  // Takes the extra members by value and adds the workspace and path to that copy, so the caller's
  // object stays as it was.
  static json::Value at(const std::string& path, json::Value extra = json::Value::object()) {
    extra["workspaceId"] = 1;
    extra["relativePath"] = path;
    return extra;
  }
  // Keeps the order of the answer, so a comparison checks the ranking as well as the selection.
  static std::vector<int> indexes(const json::Value& answer) {
    std::vector<int> out;
    for (const auto& s : answer["ok"]) out.push_back(s["shotIndex"]);
    return out;
  }
};

TEST_F(ShotsTest, SearchKeepsShotsUpToDistanceSixTenthsNearestFirst) {
  ASSERT_TRUE(make_video(root / "clip.mp4"));
  ASSERT_TRUE(make_video(root / "far.mp4"));
  lightweight_index({"clip.mp4", "far.mp4"});
  // The nearest shot is stored last and two shots tie exactly on the limit, so neither storage
  // order nor a strict comparison would give the expected result.
  write_shots(media_id("clip.mp4"), {0.61, 0.60, 0.60, 0.59});
  write_shots(media_id("far.mp4"), {0.61, 0.61});
  // The deterministic analysis flag supplies the text encoder the search needs. A file without an
  // index gives an empty list, while a blank query is an error.
  auto a = answers(run(request("search_workspace_video_shots", at("clip.mp4", {{"query", " sunset "}})) +
                           request("search_workspace_video_shots", at("far.mp4", {{"query", "sunset"}})) +
                           request("search_workspace_video_shots", at("clip.mp4", {{"query", " \t "}})) +
                           request("search_workspace_video_shots", at("none.mp4", {{"query", "sunset"}})) +
                           request("list_workspace_video_shots", at("clip.mp4")),
                       /*deterministic_analysis=*/true));
  ASSERT_EQ(a.size(), 5u);
  // Shot 3 at 0.59 comes first, shots 1 and 2 at 0.60 follow in shot order, and shot 0 at 0.61 is
  // dropped.
  EXPECT_EQ(indexes(a[0]), (std::vector<int>{3, 1, 2})) << json::to_string(a[0]);
  EXPECT_EQ(json::to_string(a[1]), R"({"ok":[]})");
  EXPECT_EQ(json::to_string(a[2]), R"({"error":"brelvo.search.shot.error.empty_query"})");
  EXPECT_EQ(json::to_string(a[3]), R"({"ok":[]})");
  // The plain list ignores distance: all four shots come back in shot order.
  EXPECT_EQ(indexes(a[4]), (std::vector<int>{0, 1, 2, 3}));
  const json::Value& first = a[4]["ok"][0];
  EXPECT_EQ(first["startMs"], 0);
  EXPECT_EQ(first["endMs"], 1000);
  EXPECT_EQ(first["isHighlighted"], false);
  EXPECT_EQ(first["segmentSource"], "scene");
  EXPECT_EQ(first["thumbnailPath"],
            (root / ".brelvo" / ("thumb-" + std::to_string(media_id("clip.mp4")) + "-0.jpg")).string());
  EXPECT_EQ(json::to_string(first["faceClusterIds"]), "[]");

  // Without a text encoder the search says so.
  auto b = answers(run(request("search_workspace_video_shots", at("clip.mp4", {{"query", "sunset"}}))));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(json::to_string(b[0]), R"({"error":"brelvo.search.shot.error.embedding_failed"})");
}

TEST_F(ShotsTest, MarkAndUnmarkAreAllOrNothing) {
  ASSERT_TRUE(make_video(root / "clip.mp4"));
  ASSERT_TRUE(make_video(root / "other.mp4"));
  lightweight_index({"clip.mp4", "other.mp4"});
  write_shots(media_id("clip.mp4"), {0.1, 0.2, 0.3});
  write_shots(media_id("other.mp4"), {0.1});
  const auto ids = shot_ids(media_id("clip.mp4"));
  // Belongs to another video, so it is a valid shot id that clip.mp4 must not accept.
  const auto foreign = shot_ids(media_id("other.mp4")).at(0);
  ASSERT_EQ(ids.size(), 3u);
  auto list = [&](std::vector<std::int64_t> v) { return json::Value(v); };
  // The order matters: the first list shows the state after the two refused requests, the second
  // the state after the successful unmark.
  auto a = answers(run(
      request("mark_workspace_video_shots_highlighted", at("clip.mp4", {{"shotIds", list({ids[0], ids[0], ids[2]})}})) +
      request("mark_workspace_video_shots_highlighted", at("clip.mp4", {{"shotIds", json::Value::array()}})) +
      request("mark_workspace_video_shots_highlighted", at("clip.mp4", {{"shotIds", list({ids[1], 0})}})) +
      request("unmark_workspace_video_shots_highlighted", at("clip.mp4", {{"shotIds", list({ids[0], foreign})}})) +
      request("list_workspace_video_shots", at("clip.mp4")) +
      request("unmark_workspace_video_shots_highlighted", at("clip.mp4", {{"shotIds", list({ids[0]})}})) +
      request("list_workspace_video_shots", at("clip.mp4")) +
      request("mark_workspace_video_shots_highlighted", at("loose.mp4", {{"shotIds", list({ids[0]})}})) +
      request("list_workspace_video_shots", at("loose.mp4"))));
  ASSERT_EQ(a.size(), 9u);
  // The repeated id counts once, so three ids give 2.
  EXPECT_EQ(json::to_string(a[0]), R"({"ok":2})");
  EXPECT_EQ(json::to_string(a[1]), R"({"ok":0})");
  // One zero id refuses the whole request; shot 1, named beside it, is still unmarked in the list
  // below.
  EXPECT_EQ(json::to_string(a[2]), R"({"error":"Every shot ID must be greater than zero."})");
  EXPECT_EQ(json::to_string(a[3]), R"({"error":"Shot )" + std::to_string(foreign) + " does not belong to video " +
                                       std::to_string(media_id("clip.mp4")) + ".\"}");
  // The list is in shot order, so position k is the flag of shot k.
  auto flags = [](const json::Value& answer) {
    std::vector<bool> out;
    for (const auto& s : answer["ok"]) out.push_back(s["isHighlighted"]);
    return out;
  };
  EXPECT_EQ(flags(a[4]), (std::vector<bool>{true, false, true}));  // the failed unmark changed nothing
  EXPECT_EQ(json::to_string(a[5]), R"({"ok":1})");
  EXPECT_EQ(flags(a[6]), (std::vector<bool>{false, false, true}));
  // Marking needs an indexed video, whereas listing the shots of the same file succeeds with
  // nothing in it.
  EXPECT_EQ(json::to_string(a[7]), R"({"error":"Index this video before highlighting its shots."})");
  EXPECT_EQ(json::to_string(a[8]), R"({"ok":[]})");
}

class HighlightsTest : public ShotsTest {
 protected:
  // Times go in as seconds and come back as milliseconds, so 1.5 is listed as 1500.0. The emotion
  // score alone is 0.25 among scores of 0.5, which would expose it being swapped with one of them.
  std::int64_t add(std::int64_t video, double start, double end, const std::string& source, int selected) {
    auto pool = content();
    auto c = pool.acquire();
    EXPECT_TRUE(c);
    auto id = (*c)->query_one<std::int64_t>(
        "INSERT INTO highlights (video_id, start_time, end_time, score, highlight_type, title, reason, content_score, "
        "emotion_score, audio_score, visual_score, novelty_score, context_score, social_score, reaction_score, source, "
        "selected) VALUES (?1, ?2, ?3, 0.8, 'moment', 'T', 'R', 0.5, 0.25, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, ?4, ?5) "
        "RETURNING id",
        video, start, end, source, selected);
    EXPECT_TRUE(id) << id.error();
    // On a failed insert the error is already recorded, and 0 is returned in place of an id.
    return id ? *id : 0;
  }
};

TEST_F(HighlightsTest, ListDeleteAndListAcrossFiles) {
  // Two names differ only in case, so the workspace must lie on a case-sensitive file system;
  // elsewhere they would be one file.
  for (const char* name : {"b.mp4", "A.mp4", "a.mp4"}) ASSERT_TRUE(make_video(root / name));
  lightweight_index({"b.mp4", "A.mp4", "a.mp4"});
  const std::int64_t b = media_id("b.mp4"), upper = media_id("A.mp4"), lower = media_id("a.mp4");
  // The later highlight is inserted first, so a list ordered by id would differ from the expected
  // order by start time.
  const std::int64_t late = add(b, 1.5, 3.25, "auto", 1);
  const std::int64_t early = add(b, 0.5, 1.0, "llm", 1);
  const std::int64_t unselected = add(b, 4.0, 5.0, "auto", 0);
  // Selected, yet absent from the list because its source is "user"; the row before it is absent
  // because it is not selected. That leaves two of the four highlights of b.mp4.
  const std::int64_t user = add(b, 6.0, 7.0, "user", 1);
  const std::int64_t on_upper = add(upper, 1.0, 2.0, "auto", 1);
  const std::int64_t on_lower = add(lower, 1.0, 2.0, "llm", 1);
  auto ids = [](std::vector<std::int64_t> v) { return json::Value{{"highlightIds", v}}; };
  auto a = answers(run(
      request("list_workspace_video_highlights", at("b.mp4")) +
      request("delete_workspace_video_highlights", at("b.mp4", ids({unselected, unselected, user, on_upper, 99999}))) +
      request("delete_workspace_video_highlights", at("b.mp4", ids({}))) +
      request("delete_workspace_video_highlights", at("loose.mp4", ids({late}))) +
      request("list_workspace_highlight_files", {{"workspaceId", 1}}) +
      request("list_workspace_video_highlights", at("loose.mp4"))));
  ASSERT_EQ(a.size(), 6u);
  ASSERT_EQ(a[0]["ok"].size(), 2u) << json::to_string(a[0]);
  EXPECT_EQ(a[0]["ok"][0]["id"], early);
  // The raw line is searched because it shows the order of the members and the form of the
  // numbers, such as 1500.0 and not 1500.
  EXPECT_NE(
      raw[0].find(R"({"id":)" + std::to_string(late) +
                  R"(,"startMs":1500.0,"endMs":3250.0,"score":0.8,"highlightType":"moment","title":"T","reason":"R",)"
                  R"("contentScore":0.5,"emotionScore":0.25,"audioScore":0.5,"visualScore":0.5,"noveltyScore":0.5,)"
                  R"("contextScore":0.5,"socialScore":0.5,"reactionScore":0.5,"source":"auto"})"),
      std::string::npos)
      << raw[0];
  EXPECT_EQ(json::to_string(a[1]), R"({"ok":1})");  // only the unselected machine highlight of b.mp4
  EXPECT_EQ(json::to_string(a[2]), R"({"ok":0})");
  EXPECT_EQ(json::to_string(a[3]), R"({"error":"Index this video before highlighting its shots."})");
  const json::Value& files = a[4]["ok"];
  ASSERT_EQ(files.size(), 3u) << json::to_string(a[4]);
  // "A.mp4" and "a.mp4" compare equal without case: by media file id.
  const bool upper_first = upper < lower;
  // Which of the twins has the lower id is not assumed: the expected order follows from the ids
  // read above.
  EXPECT_EQ(files[0]["mediaFileId"], upper_first ? upper : lower);
  EXPECT_EQ(files[1]["mediaFileId"], upper_first ? lower : upper);
  EXPECT_EQ(files[2]["relativePath"], "b.mp4");
  EXPECT_EQ(files[2]["fileName"], "b.mp4");
  EXPECT_EQ(files[2]["filePath"], (root / "b.mp4").string());
  ASSERT_EQ(files[2]["highlights"].size(), 2u);
  EXPECT_EQ(files[2]["highlights"][0]["id"], early);
  EXPECT_EQ(files[0]["highlights"][0]["id"], upper_first ? on_upper : on_lower);
  // For a file without an index this list is an error, although the shot list is merely empty.
  EXPECT_TRUE(a[5].contains("error"));
  auto pool = content();
  // The delete request named this id, so the row itself is checked as well as the count.
  EXPECT_EQ(scalar(pool, "SELECT count(*) FROM highlights WHERE id = " + std::to_string(user)), "1");
  pool.close();
}

}  // namespace
}  // namespace brelvo::views_test
