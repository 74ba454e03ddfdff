// The check the vector search tests share: two lists of nearest subtitle
// vectors hold the same ids in the same order at the same distances, to
// the bit.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/subtitle_embeddings/subtitle_embeddings.hpp"

namespace brelvo::vector_hits_test {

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
