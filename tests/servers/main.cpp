// The web-service clients suite's entry point. The message locale is process-wide and
// several tests switch it (through the language key or directly), so every
// test starts from the default English locale whatever ran before it.
#include <gtest/gtest.h>

#include "locales/locales.hpp"

namespace {

class DefaultLocaleBeforeEachTest final : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { brelvo::locales::set_current_locale("en"); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new DefaultLocaleBeforeEachTest);
  return RUN_ALL_TESTS();
}
