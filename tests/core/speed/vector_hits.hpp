// What the vector search tests share: seeded vectors of the subtitle
// width, and the check that two lists of nearest subtitle vectors hold the
// same ids in the same order at the same distances, to the bit.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "models/subtitle_embeddings/subtitle_embeddings.hpp"

namespace brelvo::vector_hits_test {

// 384 values of a standard normal distribution.
inline std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(models::subtitle_embeddings::kSubtitleEmbeddingDimension);
  for (float& x : v) x = d(rng);
  return v;
}

inline void expect_same_hits(const std::vector<models::subtitle_embeddings::SubtitleEmbeddingHit>& got,
                             const std::vector<models::subtitle_embeddings::SubtitleEmbeddingHit>& expected,
                             const std::string& what) {
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].segment_id, expected[i].segment_id) << what << " #" << i;
    EXPECT_EQ(got[i].distance, expected[i].distance) << what << " #" << i;
  }
}

}  // namespace brelvo::vector_hits_test
