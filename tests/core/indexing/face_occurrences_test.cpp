// The face pass's rows as the vector database takes them: each member in its
// column, and the persons counted once however many faces show them.
#include <gtest/gtest.h>

#include <vector>

#include "core/indexing/face_pass.hpp"

namespace brelvo::indexing {
namespace {

// The four box numbers all differ, so two swapped columns would show. The embedding has two
// values, which keeps the expected vector short.
VideoFaceRow row(std::uint32_t cluster, std::int64_t shot, std::int64_t pts, float first) {
  VideoFaceRow r;
  r.cluster_id = cluster;
  r.thumbnail_path = "/ws/.brelvo/face/" + std::to_string(cluster) + ".png";
  r.embedding = {first, 0.5f};
  r.keyframe = {shot, pts, pts / 1000};
  r.box = {0.1, 0.2, 0.3, 0.4};
  r.detection_score = 0.875;
  return r;
}

TEST(FaceOccurrences, EveryMemberInItsColumn) {
  const auto out = face_occurrences_of({row(3, 7, 83416666, 0.25f)}, "face-model.gguf");
  ASSERT_EQ(out.rows.size(), 1u);
  const auto& o = out.rows[0];
  EXPECT_EQ(o.cluster_id, 3);
  EXPECT_EQ(o.thumbnail_path, "/ws/.brelvo/face/3.png");
  EXPECT_EQ(o.embedding, (std::vector<float>{0.25f, 0.5f}));
  // The call is given only the model's name, so the 2 has to come from the row's embedding, {0.25,
  // 0.5}.
  EXPECT_EQ(o.model, (vec_db::VectorModel{"face-model.gguf", 2}));
  EXPECT_EQ(o.shot_index, 7);
  EXPECT_EQ(o.pts, 83416666);
  // 83416666 / 1000 is an integer division in row(), so the .666 is dropped.
  EXPECT_EQ(o.timestamp_ms, 83416);
  EXPECT_DOUBLE_EQ(o.bbox_x, 0.1);
  EXPECT_DOUBLE_EQ(o.bbox_y, 0.2);
  EXPECT_DOUBLE_EQ(o.bbox_w, 0.3);
  EXPECT_DOUBLE_EQ(o.bbox_h, 0.4);
  EXPECT_DOUBLE_EQ(o.detection_score, 0.875);
  EXPECT_EQ(out.clusters, 1u);
}

TEST(FaceOccurrences, PersonsCountedOnceInTheRowsOrder) {
  struct Case {
    std::vector<std::uint32_t> clusters;
    std::size_t persons;
  };
  // {2, 0, 2, 1} repeats an id with another one between: counting changes of id would give 4, not
  // 3. {5} rules out the highest id plus one, which would give 6.
  for (const auto& c : std::vector<Case>{{{}, 0}, {{0, 0, 0}, 1}, {{2, 0, 2, 1}, 3}, {{5}, 1}}) {
    std::vector<VideoFaceRow> rows;
    // Each row gets its own pts, so rows of the same cluster can be told apart and a changed order
    // is seen below.
    for (std::size_t i = 0; i < c.clusters.size(); ++i) rows.push_back(row(c.clusters[i], 1, 1000 * (i + 1), 0.f));
    const auto out = face_occurrences_of(std::move(rows), "face-model.gguf");
    EXPECT_EQ(out.clusters, c.persons) << c.clusters.size();
    ASSERT_EQ(out.rows.size(), c.clusters.size());
    for (std::size_t i = 0; i < c.clusters.size(); ++i) {
      EXPECT_EQ(out.rows[i].cluster_id, c.clusters[i]);
      EXPECT_EQ(out.rows[i].pts, static_cast<std::int64_t>(1000 * (i + 1)));
    }
  }
}

}  // namespace
}  // namespace brelvo::indexing
