/*
 * Checks the text form of generated version 4 ids, and that two ids made in a row differ.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

namespace brelvo::uuid {
namespace {

TEST(UuidV4, IsLowerCaseHyphenatedVersion4) {
  // The length is asserted first because fixed positions are indexed below.
  const std::string id = new_v4();
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], '4') << id;
  // The variant's top bits are 10, which leaves 8, 9, a or b for this digit.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
}

TEST(UuidV4, SuccessiveIdsDiffer) { EXPECT_NE(new_v4(), new_v4()); }

}  // namespace
}  // namespace brelvo::uuid
