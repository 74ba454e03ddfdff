/*
 * Classifies a code point by the general category ICU's tables give it.
 */
#include "common/marks.hpp"

#include <unicode/uchar.h>

namespace brelvo::text {

bool is_combining_mark(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
      return true;
    // Unassigned code points land here too.
    default:
      return false;
  }
}

}  // namespace brelvo::text
