// Every suite's environment: the test folders' root is made before the
// first test, so that the children of every test (a death test's, a forked
// one, this binary started again) find it and never make a root of their
// own, which nothing would remove; and once the last test has run, nothing
// but the kit's folders is left in it by the tests or the programs they
// started (the root, their TMPDIR, hides what they leave only for as long
// as it is the root that is removed).
#include <gtest/gtest.h>

#include "testkit/testkit.hpp"

namespace {

class TestRootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { brelvo::testkit::test_root(); }
  void TearDown() override {
    if (!brelvo::testkit::owns_test_root()) return;
    for (const auto& stray : brelvo::testkit::strays_in_test_root()) {
      ADD_FAILURE() << "left in the temporary folder after the tests: " << stray;
    }
  }
};

[[maybe_unused]] ::testing::Environment* const test_root_environment =
    ::testing::AddGlobalTestEnvironment(new TestRootEnvironment);

}  // namespace
