// The export hardening suite's entry point: messages in English, and the
// locale taken from the environment (a UTF-8 one when it names none), as
// the application's processes set it, so non-ASCII names reach the media
// inspector intact.
#include <clocale>
#include <cstring>

#include <gtest/gtest.h>

#include "locales/locales.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* locale = std::setlocale(LC_ALL, "");
  if (locale == nullptr || (std::strstr(locale, "UTF-8") == nullptr && std::strstr(locale, "utf8") == nullptr)) {
    std::setlocale(LC_ALL, "C.UTF-8");
  }
  brelvo::locales::set_current_locale("en");
  return RUN_ALL_TESTS();
}
