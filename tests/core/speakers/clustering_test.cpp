/*
 * Feeds `cluster_embeddings` and `cluster_embedding_confidences` small hand-made vectors whose
 * cosines are known in advance, so the expected labels can be worked out on paper. Rows go into
 * one flat float buffer, which is passed on with the row count and row length. Several cases sit
 * just on either side of a limit, so a slight change to a constant or comparison in the clustering
 * flips them.
 */
#include "core/speakers/clustering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace brelvo::speakers {
namespace {

// Rows lie end to end in `data`, and `count` divides by `dim`: `dim` must not be zero, and a row
// of another length would shift the rows after it.
struct Rows {
  std::size_t dim;
  std::vector<float> data;
  void add(std::vector<float> r, std::size_t times = 1) {
    for (std::size_t i = 0; i < times; ++i) data.insert(data.end(), r.begin(), r.end());
  }
  std::size_t count() const { return data.size() / dim; }
};

std::size_t distinct(const std::vector<std::int32_t>& labels) { return std::set(labels.begin(), labels.end()).size(); }

// The `false` leaves the number of clusters to the algorithm; the 3 after it is the count used
// when that flag is true, so it does not force three clusters here.
std::vector<std::int32_t> automatic(const Rows& r, float threshold, std::int32_t max_speakers = 8) {
  auto labels = cluster_embeddings(r.data, r.count(), r.dim, max_speakers, false, 3, threshold);
  EXPECT_TRUE(labels.ok()) << labels.error();
  return labels.ok() ? *labels : std::vector<std::int32_t>{};
}

// Two tight groups whose centroids meet at cosine c: the last merge of the
// history has the gap 1 - c at two clusters.
Rows two_groups(std::size_t count, float c) {
  Rows r{2, {}};
  r.add({1.0f, 0.0f}, count / 2);
  r.add({c, std::sqrt(1.0f - c * c)}, count - count / 2);
  return r;
}

TEST(Clustering, TrivialCountsAndInvalidBuffers) {
  EXPECT_TRUE(cluster_embeddings({}, 0, 4, 8, false, 3, 0.5f)->empty());
  // A single row gets label 0 although 2 floats cannot hold 7 dimensions: that answer comes before
  // the buffer check, which the two-row calls below do reach.
  EXPECT_EQ(*cluster_embeddings(std::vector<float>{1, 2}, 1, 7, 8, false, 3, 0.5f), std::vector<std::int32_t>{0});
  for (std::size_t dim : {std::size_t{0}, std::size_t{3}}) {
    auto bad = cluster_embeddings(std::vector<float>{1, 0, 0, 1}, 2, dim, 8, false, 3, 0.5f);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Invalid speaker embedding buffer");
  }
}

TEST(Clustering, TwoClausesAtExactlyTheThresholdShareALabel) {
  Rows r{2, {}};
  r.add({1.0f, 0.0f});
  // The cosine with the first row is 0.6 itself, so the comparison must include equality; one
  // float step higher already splits the pair.
  r.add({0.6f, 0.8f});
  EXPECT_EQ(automatic(r, 0.6f), (std::vector<std::int32_t>{0, 0}));
  EXPECT_EQ(automatic(r, std::nextafter(0.6f, 1.0f)), (std::vector<std::int32_t>{0, 1}));
}

TEST(Clustering, HighMeanSimilarityShortcutsToOneSpeaker) {
  Rows r{2, {}};
  r.add({1.0f, 0.0f}, 2);
  r.add({0.9f, std::sqrt(1.0f - 0.81f)});
  // mean similarity (1 + 0.9 + 0.9) / 3 = 0.933 >= 0.5 + 0.18
  EXPECT_EQ(automatic(r, 0.5f), (std::vector<std::int32_t>{0, 0, 0}));
}

// Nineteen rows split at a gap of 0.05 but not at 0.0499, while twenty rows already split at
// 0.035. The shortcut would need a mean similarity of 0.9 + 0.18 = 1.08, which no cosine reaches.
TEST(Clustering, MinimumGapDependsOnTheClauseCount) {
  struct Case {
    std::size_t count;
    float c;
    std::size_t speakers;
  };
  // Threshold 0.9: no shortcut, and the fallback would merge everything.
  for (const Case& k : {Case{19, 0.95f, 2}, Case{19, 0.9501f, 1}, Case{20, 0.965f, 2}, Case{19, 0.965f, 1}}) {
    SCOPED_TRACE(testing::Message() << k.count << " clauses, cosine " << k.c);
    const auto labels = automatic(two_groups(k.count, k.c), 0.9f);
    EXPECT_EQ(distinct(labels), k.speakers);
    EXPECT_EQ(labels.front(), 0);
  }
}

// Groups A, B, C of two rows; B and C meet at cos 0.891 (the m = 3
// candidate scores 1 - 0.891 - 0.009 = 0.10), A meets their centroid at s2
// (the m = 2 candidate scores 0.891 - s2 - 0.031).
Rows three_groups(float s2) {
  const float cos2t = 0.891f;
  // B and C lean equally to both sides of the x axis: ct² - st² = 0.9455 - 0.0545 = 0.891. Their
  // centroid therefore points along x, and A's first coordinate is its cosine to it.
  const float ct = std::sqrt((1.0f + cos2t) / 2.0f), st = std::sqrt(1.0f - ct * ct);
  Rows r{3, {}};
  r.add({s2, 0.0f, std::sqrt(1.0f - s2 * s2)}, 2);
  r.add({ct, st, 0.0f}, 2);
  r.add({ct, -st, 0.0f}, 2);
  return r;
}

TEST(Clustering, LaterCandidateMustBeatTheBestByMoreThanTheMargin) {
  // Against the 0.10 of three clusters, a lead of 0.005 is too small to switch to two, and a lead
  // of 0.011 is enough.
  EXPECT_EQ(automatic(three_groups(0.755f), 0.9f), (std::vector<std::int32_t>{0, 0, 1, 1, 2, 2}));  // 0.105
  EXPECT_EQ(automatic(three_groups(0.749f), 0.9f), (std::vector<std::int32_t>{0, 0, 1, 1, 1, 1}));  // 0.111
}

TEST(Clustering, FallbackKeepsDissimilarClausesApartUpToTheCap) {
  Rows r{10, {}};
  for (std::size_t i = 0; i < 10; ++i) {
    std::vector<float> v(10, 0.0f);
    v[i] = 1.0f;
    r.add(v);
  }
  // The ten rows are mutually orthogonal, so similarity alone would join none of them; a maximum
  // of 0 acts as 8.
  EXPECT_EQ(distinct(automatic(r, 0.5f, 0)), 8u);
  EXPECT_EQ(distinct(automatic(r, 0.5f, 4)), 4u);
}

TEST(Clustering, LabelsFollowFirstOccurrence) {
  Rows r{2, {}};
  r.add({0.0f, 1.0f});
  r.add({1.0f, 0.0f}, 2);
  r.add({0.0f, 1.0f});
  EXPECT_EQ(automatic(r, 0.5f), (std::vector<std::int32_t>{0, 1, 1, 0}));
}

TEST(Clustering, FixedCountSeedsFarthestPointsAndCapsAtTheClauseCount) {
  Rows r{2, {}};
  r.add({1.0f, 0.0f});
  r.add({0.0f, 1.0f});
  EXPECT_EQ(*cluster_embeddings(r.data, 2, 2, 8, true, 3, 0.5f), (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(*cluster_embeddings(r.data, 2, 2, 8, true, 0, 0.5f), (std::vector<std::int32_t>{0, 0}));
  Rows four{2, {}};
  four.add({1.0f, 0.0f});
  four.add({0.0f, 1.0f});
  four.add({0.99f, 0.141f});
  four.add({0.1f, 0.995f});
  // Row 1 is farthest from row 0 (cosine 0), so these two are the seeds; row 2 then joins row 0 at
  // 0.99 and row 3 joins row 1 at 0.995.
  EXPECT_EQ(*cluster_embeddings(four.data, 4, 2, 8, true, 2, 0.5f), (std::vector<std::int32_t>{0, 1, 0, 1}));
}

TEST(Clustering, ConfidencesAreCosinesToTheClusterCentroid) {
  Rows r{2, {}};
  r.add({1.0f, 0.0f});
  r.add({0.0f, 1.0f});
  r.add({1.0f, 0.0f});
  const std::vector<std::int32_t> labels{0, 0, 1};
  const auto conf = cluster_embedding_confidences(r.data, labels, 2);
  ASSERT_EQ(conf.size(), 3u);
  // The centroid of (1, 0) and (0, 1) lies at 45 degrees to both, hence the cosine 0.707.
  EXPECT_NEAR(*conf[0], std::sqrt(0.5f), 1e-6);
  EXPECT_NEAR(*conf[1], std::sqrt(0.5f), 1e-6);
  EXPECT_NEAR(*conf[2], 1.0f, 1e-6);
  // Three labels of dimension 2 need six floats; with three, no row gets a confidence.
  for (const auto& c : cluster_embedding_confidences(std::vector<float>{1, 0, 0}, labels, 2)) EXPECT_FALSE(c);
}

}  // namespace
}  // namespace brelvo::speakers
