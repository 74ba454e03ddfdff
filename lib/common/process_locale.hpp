// The process's C locale, set once at start by every executable (the
// desktop application, its transcription worker, brelvo-invoke) before
// anything else runs.
//
// Libraries that turn wide file names into bytes (MediaInfoLib among them)
// do so through the C library's multibyte conversion, which in the "C"
// locale knows nothing but ASCII: "Réunion.mkv" would not open. So the
// locale comes from the environment (LANG, LC_ALL, ...); when that fails or
// does not use UTF-8, the character classes fall back to a UTF-8 locale.
// Numbers stay in the "C" form whatever the environment says, since the
// C library's number reading and printing feed file formats and children's
// arguments.
#pragma once

#include <string>

namespace brelvo::process_locale {

// Sets the locale as above; gives the name of the character-class locale
// in effect (for a log line).
std::string init_from_environment();

// Whether the character-class locale in effect uses UTF-8.
bool character_classes_are_utf8();

}  // namespace brelvo::process_locale
