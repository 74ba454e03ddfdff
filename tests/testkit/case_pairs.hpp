// A word as stored and as a user types it, in another case, for each script
// whose letters have cases (and two without, which must match as before).
// Every search that ignores case finds each row's text for its query.
#pragma once

#include <string_view>

namespace testkit {

struct CasePair {
  std::string_view script;  // for the test's message
  std::string_view stored;
  std::string_view typed;
};

inline constexpr CasePair kCasePairs[] = {
    {"Latin with diacritics", "ÜBERMORGEN", "übermorgen"},
    {"Latin, the text in small letters", "übermorgen", "ÜBERMORGEN"},
    {"Greek, a final sigma typed", "ΑΘΗΝΑΣ", "αθηνας"},
    {"Greek, the final sigma typed as a sigma", "ΑΘΗΝΑΣ", "αθηνασ"},
    {"Greek, a final sigma stored", "αθηνας", "ΑΘΗΝΑΣ"},
    {"Cyrillic", "Москва", "МОСКВА"},
    {"Cyrillic, the text in capitals", "МОСКВЕ", "москве"},
    {"Armenian", "ԵՐԵՎԱՆ", "երեվան"},
    {"Turkish dotted capital I", "İSTANBUL", "istanbul"},
    {"German capital sharp s", "STRAẞE", "straße"},
    {"Full-width Latin", "ＡＢＣ", "ａｂｃ"},
    {"CJK unchanged", "东京塔", "东京塔"},
    {"digits", "2024", "2024"},
};

}  // namespace testkit
