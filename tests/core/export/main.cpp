// The timeline suite's entry point: the messages are checked in English.
#include <gtest/gtest.h>

#include "locales/locales.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  brelvo::locales::set_current_locale("en");
  return RUN_ALL_TESTS();
}
