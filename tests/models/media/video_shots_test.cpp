// Shots, key frames and their vectors through the real sqlite-vec extension.
#include "models/shots/video_shots.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "media_fixture.hpp"
#include "models/faces/face_occurrences.hpp"

namespace brelvo::models::video_shots {
namespace {

using test::face;
using test::frame_vector;
using test::keyframe;
using test::shot;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how a video's shots, key frames and frame vectors are replaced, listed, updated, searched
// and highlighted. Replacement validates all its input first and then swaps the rows as a whole,
// taking the video's faces with it and recomputing the persons who lose some. Faces refer to
// stored shots, so tests store shots before faces. Some calls take the pool and others the file
// path, and both reach the same database.
class VideoShotsTest : public test::VectorDbTest {
 protected:
  // Faces on every shot of the video, in cluster `cluster`, assigned to `person`.
  void store_faces(std::int64_t video_id, int shots, std::int64_t cluster, std::int64_t person,
                   std::vector<float> vector) {
    // One face for each shot index from 0 up, all with the same vector, so those shots must
    // already be stored.
    std::vector<face_embeddings::VideoFaceOccurrenceInput> faces;
    for (int i = 0; i < shots; ++i) faces.push_back(face(i, cluster, vector));
    auto r = face_embeddings::replace_video_face_occurrences(pool(), video_id, faces);
    // ASSERT leaves only this helper, not the calling test, which then goes on with incomplete
    // data.
    ASSERT_TRUE(r.ok()) << r.error();
    auto a = face_embeddings::assign_face_cluster_person(path(), video_id, cluster, person);
    ASSERT_TRUE(a.ok()) << a.error();
  }
};

TEST_F(VideoShotsTest, ReplacementClearsTheVideosFacesAndRefreshesItsPersons) {
  store_shots(1, 2);
  store_shots(2, 1);
  // The two videos use different axes, so person 7's vector later shows which faces it was
  // computed from.
  store_faces(1, 2, 0, 7, test::face_vector(512, {1.0f}));
  store_faces(2, 1, 0, 7, test::face_vector(512, {0.0f, 1.0f}));
  // Person 8 has faces in video 1 only.
  {
    db::Connection c = conn();
    // Moves the face of shot 1 to person 8 by hand. This does not touch person_embeddings, hence
    // the refresh below; person 7 keeps a face in each video.
    ASSERT_TRUE(c.execute("UPDATE face_occurrences SET person_id = 8 WHERE video_id = 1 AND shot_id = "
                          "(SELECT id FROM shots WHERE video_id = 1 AND shot_index = 1)")
                    .ok());
    auto refreshed = face_embeddings::refresh_person_embedding(pool(), 8);
    ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  }
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM person_embeddings"), "2");

  // Video 1 goes from two shots to one, and no faces are given for the new shot.
  auto r = replace_video_shots(pool(), 1, std::vector{shot(0)}, std::vector{keyframe(0, "middle", 10)});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->shot_count, 1u);
  EXPECT_EQ(r->keyframe_count, 1u);

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_occurrences WHERE video_id = 1"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_clusters WHERE video_id = 1"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_embeddings"), "1");  // video 2's face
  // One vector of the new key frame and one still held by video 2.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM keyframe_embeddings"), "2");
  // Person 7 now rests on video 2's face alone; person 8 has none left.
  EXPECT_EQ(scalar("SELECT vec_to_json(embedding) FROM person_embeddings WHERE person_id = 7").substr(0, 22),
            "[0.000000,1.000000,0.0");
  // A person without faces loses the row altogether; no old or zero vector stays behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM person_embeddings WHERE person_id = 8"), "0");
}

TEST_F(VideoShotsTest, EmptyReplacementClearsEverythingOfTheVideo) {
  store_shots(1, 2);
  store_shots(2, 1);
  store_faces(1, 2, 3, 4, test::face_vector(512, {1.0f}));

  // Empty lists are valid input and act as a delete for this video.
  auto r = replace_video_shots(pool(), 1, {}, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->shot_count, 0u);
  EXPECT_EQ(r->keyframe_count, 0u);
  for (const char* table : {"shots", "keyframes", "face_occurrences", "face_clusters"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table + " WHERE video_id = 1"), "0") << table;
  }
  // What is left is video 2's key frame. Video 1 had the only faces, so no face or person vector
  // remains.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM keyframe_embeddings"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_embeddings"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM person_embeddings"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM shots WHERE video_id = 2"), "1");
}

TEST_F(VideoShotsTest, KeyframeVectorsAreStoredAsGiven) {
  // A vector far from unit length, with a negative and a very small part, would show any scaling
  // or rounding on the way in.
  std::vector<float> v = frame_vector({0.1f, -2.5f, 1e-7f});
  // A value in the last place catches a vector that is cut short or padded.
  v[2047] = 0.55f;
  ASSERT_TRUE(replace_video_shots(pool(), 1, std::vector{shot(0)}, std::vector{keyframe(0, "middle", 1, v)}).ok());
  db::Connection c = conn();
  auto blob = c.query_one<db::Blob>("SELECT embedding FROM keyframe_embeddings");
  ASSERT_TRUE(blob.ok()) << blob.error();
  ASSERT_EQ(blob->size(), 2048 * sizeof(float));
  // The bytes are compared, not the numbers within a tolerance: 2048 floats must come back bit for
  // bit.
  EXPECT_EQ(std::memcmp(blob->data(), v.data(), blob->size()), 0);
}

// One input that replacement must refuse. The message leaves out the common prefix, which the test
// adds.
struct BadInput {
  const char* name;
  std::int64_t video_id;
  std::vector<VideoShotInput> shots;
  std::vector<KeyframeInput> keyframes;
  std::string message;
};

// GoogleTest finds this by argument type, so it has to stay in the namespace of BadInput; without
// it a failing case would be shown as raw bytes.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

// Each case starts from valid input and breaks one rule, so its message can only come from that
// rule.
std::vector<BadInput> bad_inputs() {
  // The altered shot comes second, behind a valid one, so a check of the first shot alone would
  // not be enough.
  auto with = [](auto f) {
    VideoShotInput s = shot(1);
    f(s);
    return std::vector{shot(0), s};
  };
  auto frame = [](auto f) {
    KeyframeInput k = keyframe(0, "middle", 5);
    f(k);
    return std::vector{k};
  };
  const std::string shot1 = "invalid or duplicate shot 1 for video 3";
  std::vector<float> with_nan = frame_vector({});
  // The bad value sits deep in the vector, so looking at the first few numbers does not find it.
  with_nan[1000] = std::numeric_limits<float>::quiet_NaN();
  // The key frame message gives the actual vector length whatever the cause. A blank path
  // therefore still reports 2048, and only the short vector reports 2047.
  return {
      {"VideoIdZero", 0, {shot(0)}, {}, "video_id must be greater than zero"},
      {"DuplicateIndex", 3, with([](auto& s) { s.shot_index = 0; }), {}, "invalid or duplicate shot 0 for video 3"},
      {"NegativeIndex", 3, with([](auto& s) { s.shot_index = -1; }), {}, "invalid or duplicate shot -1 for video 3"},
      {"EndPtsEqualsStart", 3, with([](auto& s) { s.end_pts = s.start_pts; }), {}, shot1},
      {"NegativeStartMs", 3, with([](auto& s) { s.start_ms = -1; }), {}, shot1},
      {"EndMsBeforeStart", 3, with([](auto& s) { s.end_ms = s.start_ms - 1; }), {}, shot1},
      {"SourceInOtherCase", 3, with([](auto& s) { s.segment_source = "Scene"; }), {}, shot1},
      {"KeyframeOfUnknownShot",
       3,
       {shot(0)},
       frame([](auto& k) { k.shot_index = 9; }),
       "invalid keyframe for shot 9 in video 3: embedding dimensions=2048"},
      {"BlankThumbnail",
       3,
       {shot(0)},
       frame([](auto& k) { k.thumbnail_path = " \t"; }),
       "invalid keyframe for shot 0 in video 3: embedding dimensions=2048"},
      {"NegativePts",
       3,
       {shot(0)},
       frame([](auto& k) { k.pts = -1; }),
       "invalid keyframe for shot 0 in video 3: embedding dimensions=2048"},
      {"ShortEmbedding",
       3,
       {shot(0)},
       frame([](auto& k) { k.embedding.resize(2047); }),
       "invalid keyframe for shot 0 in video 3: embedding dimensions=2047"},
      {"NaNInEmbedding",
       3,
       {shot(0)},
       frame([&](auto& k) { k.embedding = with_nan; }),
       "invalid keyframe for shot 0 in video 3: embedding dimensions=2048"},
  };
}

// Adds a parameter to the shots fixture, so the cases run with the same database and helpers.
class VideoShotsValidationTest : public VideoShotsTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(VideoShotsValidationTest, FailsBeforeAnyRowChanges) {
  // Gives video 3 a row that a refused replacement could wrongly delete.
  store_shots(3, 1);
  // The ids are compared instead of a count, so that rows swapped for the same number of new ones
  // can show as well.
  const std::string before = scalar("SELECT group_concat(id) FROM shots");
  const BadInput& c = GetParam();
  auto r = replace_video_shots(pool(), c.video_id, c.shots, c.keyframes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to persist video shot vectors: " + c.message);
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM shots"), before);
}

// The short names become part of the test names, where GoogleTest accepts no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, VideoShotsValidationTest, ::testing::ValuesIn(bad_inputs()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoShotsTest, EndMsEqualToStartPasses) {
  VideoShotInput s = shot(0);
  // A very short shot can round to the same millisecond at both ends, so equality is allowed here,
  // while end_pts must be greater than start_pts.
  s.end_ms = s.start_ms;
  EXPECT_TRUE(validate_video_shot_index(1, std::vector{s}, {}).ok());
  EXPECT_TRUE(validate_video_shot_index(1, {}, {}).ok());
}

TEST_F(VideoShotsTest, ShotListPrefersTheMiddleFrameAndCollectsClusters) {
  std::vector shots{shot(0), shot(1)};
  // The "start" frame is earlier and listed first, so picking the middle one shows that the
  // position decides and not the time. Shot 1 gets no frame and must be listed without a
  // thumbnail.
  std::vector frames{keyframe(0, "start", 10), keyframe(0, "middle", 500)};
  ASSERT_TRUE(replace_video_shots(pool(), 1, shots, frames).ok());
  // Cluster 3 appears twice and one face has no cluster, so the shot must report just 3 and 7.
  std::vector<face_embeddings::VideoFaceOccurrenceInput> faces{face(0, 3), face(0, 7), face(0, 3),
                                                               face(0, std::nullopt)};
  ASSERT_TRUE(face_embeddings::replace_video_face_occurrences(pool(), 1, faces).ok());

  auto list = list_video_shots(path(), 1);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  const VideoShotSummaryRecord& first = (*list)[0];
  EXPECT_EQ(first.shot_index, 0);
  EXPECT_EQ(first.thumbnail_path, "/thumbs/0-middle.jpg");
  // Sorted in a copy because the test does not rely on the order in which clusters are collected.
  std::vector<std::int32_t> clusters = first.face_cluster_ids;
  std::sort(clusters.begin(), clusters.end());
  EXPECT_THAT(clusters, ElementsAre(3, 7));
  EXPECT_FALSE(first.is_highlighted);
  EXPECT_EQ(first.segment_source, "scene");
  EXPECT_EQ(first.people_count, 0);
  EXPECT_EQ(first.summary, std::nullopt);

  const VideoShotSummaryRecord& second = (*list)[1];
  EXPECT_EQ(second.thumbnail_path, std::nullopt);
  EXPECT_THAT(second.face_cluster_ids, IsEmpty());

  // A video without shots gives an empty list; only an id that cannot be valid is an error.
  auto none = list_video_shots(path(), 2);
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_EQ(list_video_shots(path(), 0).error(),
            "Failed to persist video shot vectors: video_id must be greater than zero");
}

TEST(VideoShotSummary, FaceClusterIdsKeepOnlyWholeNumbers) {
  struct Case {
    const char* text;
    std::vector<std::int32_t> ids;
  };
  // Parts that are not whole numbers are skipped without an error. In "3, 7" the space spoils the
  // second part, one leading sign is accepted but "+-1" is not, and 2147483648 is one more than 32
  // bits can hold.
  for (const Case& c : std::vector<Case>{{"3,7", {3, 7}},
                                         {"", {}},
                                         {"3, 7", {3}},
                                         {"+4,-2,+-1,x,,9", {4, -2, 9}},
                                         {"2147483648,2147483647", {2147483647}}}) {
    VideoShotSummaryQueryRow row;
    row.face_cluster_ids = c.text;
    // Any value other than zero has to count as highlighted, not just 1.
    row.is_highlighted = 2;
    VideoShotSummaryRecord r = to_summary_record(row);
    EXPECT_EQ(r.face_cluster_ids, c.ids) << c.text;
    EXPECT_TRUE(r.is_highlighted);
  }
}

TEST_F(VideoShotsTest, PoolListsGiveThumbnailsTimesAndMiddleFrames) {
  std::vector shots{shot(0), shot(1), shot(2)};
  // The frames are given out of time order, with shot 1's middle frame before its start, so the
  // readers must sort them.
  std::vector frames{keyframe(1, "middle", 1500), keyframe(1, "start", 1100), keyframe(0, "start", 5),
                     keyframe(0, "end", 800)};
  ASSERT_TRUE(replace_video_shots(pool(), 1, shots, frames).ok());
  // Older rows may hold blank paths; the readers skip them.
  ASSERT_TRUE(conn().execute("UPDATE keyframes SET thumbnail_path = '  ' WHERE sample_position = 'end'").ok());

  auto thumbs = list_video_shot_thumbnails(pool(), 1);
  ASSERT_TRUE(thumbs.ok()) << thumbs.error();
  ASSERT_EQ(thumbs->size(), 3u);
  EXPECT_THAT((*thumbs)[0].thumbnail_paths, ElementsAre("/thumbs/0-start.jpg"));
  EXPECT_THAT((*thumbs)[1].thumbnail_paths, ElementsAre("/thumbs/1-start.jpg", "/thumbs/1-middle.jpg"));
  // A shot without frames keeps its place in the list, with no paths.
  EXPECT_THAT((*thumbs)[2].thumbnail_paths, IsEmpty());
  EXPECT_EQ((*thumbs)[2].shot_index, 2);

  auto times = list_video_keyframe_times(pool(), 1);
  ASSERT_TRUE(times.ok()) << times.error();
  std::vector<std::int64_t> stamps;
  // Packs shot and time into one number, which works while times stay below 100000: shot 1 at 1100
  // ms becomes 101100.
  for (const KeyframeTime& t : *times) stamps.push_back(t.shot_index * 100000 + t.timestamp_ms);
  // The frame at 800 ms is still listed, since its blank path matters only to the thumbnail
  // readers.
  EXPECT_THAT(stamps, ElementsAre(5, 800, 101100, 101500));

  auto middle = list_middle_keyframe_thumbnails(pool(), 1);
  ASSERT_TRUE(middle.ok()) << middle.error();
  // Only shots with a middle frame get an entry. Shot 0 has other frames and is left out, with no
  // substitute chosen.
  ASSERT_EQ(middle->size(), 1u);
  EXPECT_EQ(middle->begin()->second, "/thumbs/1-middle.jpg");
  // The key is the database id of the shot, not its index within the video.
  EXPECT_EQ(middle->begin()->first, (*thumbs)[1].shot_id);

  for (auto error : {list_video_shot_thumbnails(pool(), 0).ok(), list_video_keyframe_times(pool(), -1).ok(),
                     list_middle_keyframe_thumbnails(pool(), 0).ok()}) {
    EXPECT_FALSE(error);
  }
}

TEST_F(VideoShotsTest, VisualFieldsGoOnlyToTheVideosShot) {
  store_shots(1, 1);
  store_shots(2, 1);
  const std::int64_t shot_of_2 = std::stoll(scalar("SELECT id FROM shots WHERE video_id = 2"));
  // The values are matched to fields by position, and the shot id comes last.
  ShotVisualUpdate u{"A man walks", "street", "walking", "wide", "EXIT", "v2", "qwen", shot_of_2};
  EXPECT_TRUE(update_shot_visual_fields(pool(), 2, u).ok());
  EXPECT_EQ(scalar("SELECT summary || '|' || scene_primary || '|' || visual_model FROM shots WHERE video_id = 2"),
            "A man walks|street|qwen");

  // The shot exists but belongs to video 2, so finding the id alone must not be enough.
  auto wrong = update_shot_visual_fields(pool(), 1, u);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(),
            "Failed to persist video shot vectors: shot " + std::to_string(shot_of_2) + " does not belong to video 1");
  u.shot_id = 0;
  EXPECT_EQ(update_shot_visual_fields(pool(), 1, u).error(),
            "Failed to persist video shot vectors: video_id and shot_id must be greater than zero");
}

// (2, 4, 2, 1) has length 5, so its cosine distance to the first axis is
// exactly 1 - 2/5.
TEST_F(VideoShotsTest, SearchKeepsShotsUpToTheMaximumDistance) {
  const float c61 = 0.39f;
  std::vector shots{shot(0), shot(1), shot(2)};
  std::vector frames{keyframe(0, "middle", 1, frame_vector({2.0f, 4.0f, 2.0f, 1.0f})),
                     keyframe(1, "middle", 2, frame_vector({c61, std::sqrt(1.0f - c61 * c61)})),
                     keyframe(2, "middle", 3, frame_vector({0.0f, 1.0f})),
                     keyframe(2, "start", 4, frame_vector({1.0f, 1.0f}))};
  ASSERT_TRUE(replace_video_shots(pool(), 1, shots, frames).ok());
  const std::vector<float> query = frame_vector({1.0f});

  auto found = search_video_shots(path(), 1, query, test::frame_model(), 10, kShotSearchMaxDistance);
  ASSERT_TRUE(found.ok()) << found.error();
  std::vector<std::int64_t> order;
  for (const auto& s : found->shots) order.push_back(s.shot_index);
  // Shot 2's nearest frame is its "start" one, at 1 - 1/sqrt(2).
  EXPECT_THAT(order, ElementsAre(2, 0));

  // Raising the limit to 0.62 takes in shot 1 at 0.61, so the limit alone had kept it out.
  auto wider = search_video_shots(path(), 1, query, test::frame_model(), 10, 0.62f);
  ASSERT_TRUE(wider.ok());
  EXPECT_EQ(wider->shots.size(), 3u);
  // Two is the largest cosine distance there is, so nothing but the video id can empty this
  // result.
  EXPECT_TRUE(search_video_shots(path(), 2, query, test::frame_model(), 10, 2.0f)->shots.empty());
}

TEST_F(VideoShotsTest, SearchTiesGoToTheLowerShotIndex) {
  // Shot 4 is stored before shot 2 and both match the query exactly. With a limit of 1 the tie
  // must be settled before the list is cut.
  std::vector shots{shot(4), shot(2), shot(3)};
  std::vector frames{keyframe(4, "middle", 1, frame_vector({1.0f})), keyframe(2, "middle", 2, frame_vector({1.0f})),
                     keyframe(3, "middle", 3, frame_vector({0.0f, 1.0f}))};
  ASSERT_TRUE(replace_video_shots(pool(), 1, shots, frames).ok());
  auto best = search_video_shots(path(), 1, frame_vector({1.0f}), test::frame_model(), 1, 0.6f);
  ASSERT_TRUE(best.ok()) << best.error();
  ASSERT_EQ(best->shots.size(), 1u);
  EXPECT_EQ(best->shots[0].shot_index, 2);
}

// The stored key frames of video 1 against a query of the fixture's model:
// only vectors of that model (name and width) rank; a video whose vectors
// are all another's says so instead of ranking them.
struct StoredModels {
  const char* name;
  std::vector<std::optional<VectorModel>> frames;  // per shot; none: a frame without a vector
  std::vector<std::int64_t> ranked;
  // True when the video has vectors but none of the query's model; having no vectors at all leaves
  // it false.
  bool other_model;
};

void PrintTo(const StoredModels& c, std::ostream* os) { *os << c.name; }

class SearchByModel : public VideoShotsTest, public ::testing::WithParamInterface<StoredModels> {};

TEST_P(SearchByModel, OnlyTheQueryModelsVectorsRank) {
  const StoredModels& c = GetParam();
  std::vector<VideoShotInput> shots;
  std::vector<KeyframeInput> frames;
  for (std::size_t i = 0; i < c.frames.size(); ++i) {
    const auto index = static_cast<std::int64_t>(i);
    shots.push_back(shot(index));
    KeyframeInput k = keyframe(index, "middle", index + 1);
    if (c.frames[i]) {
      k.model = *c.frames[i];
    } else {
      // An empty vector is accepted and stores a frame that search cannot find, whereas one of the
      // wrong length is refused.
      k.embedding.clear();
    }
    frames.push_back(std::move(k));
  }
  ASSERT_TRUE(replace_video_shots(pool(), 1, shots, frames).ok());
  auto found = search_video_shots(path(), 1, frame_vector({1.0f}), test::frame_model(), 10, 0.6f);
  ASSERT_TRUE(found.ok()) << found.error();
  std::vector<std::int64_t> order;
  for (const auto& s : found->shots) order.push_back(s.shot_index);
  EXPECT_EQ(order, c.ranked);
  EXPECT_EQ(found->other_model, c.other_model);
}

const VectorModel kOwn = test::frame_model();
// As wide as the query vector, so only the name can keep these frames out of the ranking.
const VectorModel kOtherName{"clip-vit-large-patch14.gguf", 2048};
const VectorModel kOtherWidth{"frame-model.gguf", 768};
const VectorModel kUnnamed{"", 2048};

// In the last case a single vector of the right model is enough to rank shot 1 and keep the flag
// false, although shot 0 belongs to another model.
INSTANTIATE_TEST_SUITE_P(
    Models, SearchByModel,
    ::testing::Values(StoredModels{"Own", {kOwn, kOwn}, {0, 1}, false},
                      StoredModels{"OtherName", {kOtherName, kOtherName}, {}, true},
                      StoredModels{"OtherWidth", {kOtherWidth}, {}, true},
                      StoredModels{"Unnamed", {kUnnamed, kUnnamed}, {}, true},
                      StoredModels{"NoVectors", {std::nullopt, std::nullopt}, {}, false},
                      StoredModels{"OwnBesideOther", {kOtherName, kOwn, std::nullopt}, {1}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoShotsTest, SearchRefusesBadArguments) {
  const std::string prefix = "Failed to persist video shot vectors: ";
  // The length is right, so the refusal must come from the infinite value, and the message still
  // says 2048.
  std::vector<float> inf = frame_vector({std::numeric_limits<float>::infinity()});
  EXPECT_EQ(search_video_shots(path(), 0, frame_vector({1.0f}), test::frame_model(), 1, 0.6f).error(),
            prefix + "video_id must be greater than zero");
  EXPECT_EQ(search_video_shots(path(), 1, std::vector<float>(10, 1.0f), test::frame_model(), 1, 0.6f).error(),
            prefix + "invalid query embedding dimensions=10");
  EXPECT_EQ(search_video_shots(path(), 1, inf, test::frame_model(), 1, 0.6f).error(), prefix + "invalid query embedding dimensions=2048");
  EXPECT_EQ(search_video_shots(path(), 1, frame_vector({1.0f}), test::frame_model(), 0, 0.6f).error(),
            prefix + "search limit must be greater than zero");
  // Values just outside each end of the range, and a NaN, for which every ordered comparison is
  // false; a check written only as "below zero or above two" would let it through.
  for (float d : {-0.1f, 2.01f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(search_video_shots(path(), 1, frame_vector({1.0f}), test::frame_model(), 1, d).error(),
              prefix + "maximum cosine distance must be between zero and two");
  }
}

TEST_F(VideoShotsTest, HighlightingMarksEveryDistinctShotOrNone) {
  store_shots(1, 3);
  store_shots(2, 1);
  db::Connection c = conn();
  // Reads the row id of a shot by video and index. The result is used unchecked, so the shot must
  // have been stored.
  auto id_of = [&](int video, int index) {
    return *c.query_one<std::int64_t>("SELECT id FROM shots WHERE video_id = ?1 AND shot_index = ?2", video, index);
  };
  const std::int64_t a = id_of(1, 0), b = id_of(1, 2), other = id_of(2, 0);

  // b is passed twice, and the returned count is of distinct shots, so it is 2 and not 3.
  auto r = set_shots_highlighted(path(), 1, std::vector{b, a, b}, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 2);
  // The inner query sorts the flags before they are joined, so "101" reads as shots 0, 1 and 2.
  EXPECT_EQ(scalar("SELECT group_concat(is_highlighted, '') FROM (SELECT is_highlighted FROM shots "
                   "WHERE video_id = 1 ORDER BY shot_index)"),
            "101");

  // Shot a was highlighted above and does belong to video 1. It must stay highlighted, because one
  // foreign shot stops the whole change.
  auto mixed = set_shots_highlighted(path(), 1, std::vector{other, a}, false);
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error(), "Shot " + std::to_string(other) + " does not belong to video 1.");
  EXPECT_EQ(scalar("SELECT is_highlighted FROM shots WHERE id = " + std::to_string(a)), "1");

  EXPECT_EQ(set_shots_highlighted(path(), 0, std::vector{a}, true).error(),
            "The video ID for shot highlighting must be greater than zero.");
  // The zero comes after a valid id, so checking only the first one would miss it.
  EXPECT_EQ(set_shots_highlighted(path(), 1, std::vector<std::int64_t>{a, 0}, true).error(),
            "Every shot ID must be greater than zero.");
}

TEST_F(VideoShotsTest, HighlightingNothingLeavesTheFileAlone) {
  // Not even the directory exists, so opening a database here would either fail or leave something
  // behind. An empty list has to return 0 before the file is touched.
  const auto missing = dir.path() / "other" / "vec.sqlite";
  auto r = set_shots_highlighted(missing, 1, {}, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 0);
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

}  // namespace
}  // namespace brelvo::models::video_shots
