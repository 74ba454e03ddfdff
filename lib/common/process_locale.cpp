/*
 * Adopts the environment's locale, then corrects its character classes and number format, using
 * the codeset check to decide whether a fallback is needed.
 */
#include "common/process_locale.hpp"

#include <langinfo.h>

#include <clocale>
#include <cstring>

namespace brelvo::process_locale {

bool character_classes_are_utf8() {
  const char* codeset = ::nl_langinfo(CODESET);
  return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

std::string init_from_environment() {
  const bool from_environment = std::setlocale(LC_ALL, "") != nullptr;
  if (!from_environment || !character_classes_are_utf8()) {
    for (const char* fallback : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (std::setlocale(LC_CTYPE, fallback) != nullptr && character_classes_are_utf8()) break;
    }
  }
  // Has to follow the LC_ALL call, which would overwrite it.
  std::setlocale(LC_NUMERIC, "C");
  const char* in_effect = std::setlocale(LC_CTYPE, nullptr);
  // Copied, since a later setlocale call may overwrite the returned string.
  return in_effect ? std::string(in_effect) : std::string();
}

}  // namespace brelvo::process_locale
