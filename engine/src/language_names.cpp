/*
 * Turns a language code into a name by a linear scan of a small static table.
 */
#include "language_names.h"

#include <utility>

namespace orvikasr {

std::string language_name_for_code(const std::string& code) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"en", "English"},    {"de", "German"},     {"fr", "French"},   {"es", "Spanish"}, {"it", "Italian"},
      {"pt", "Portuguese"}, {"ru", "Russian"},    {"ja", "Japanese"}, {"ko", "Korean"},  {"zh", "Chinese"},
      {"nl", "Dutch"},      {"pl", "Polish"},     {"tr", "Turkish"},  {"ar", "Arabic"},  {"hi", "Hindi"},
      {"uk", "Ukrainian"},  {"vi", "Vietnamese"},
  };
  for (const auto& [c, name] : kNames) {
    if (code == c) return name;
  }
  // An empty code or a longer tag such as "en-US" equals no entry and comes back as it was given.
  return code;
}

}  // namespace orvikasr
