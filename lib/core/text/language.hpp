// The language a user chose for a transcription, read once from its tag.
//
// Every text rule asks this reader which language a tag names, so that one
// tag means the same language to all of them: case does not matter, "_"
// counts as "-", a region ("zh-TW", "en_GB") or script ("zh-Hant") subtag
// after the language keeps the language, "auto" is detection, and the
// names users type ("english", "中文", "日本語" …) count as their codes.
// The tag alone says nothing about the script of a text: a rule that
// depends on the script looks at the characters of the text.
#pragma once

#include <string>
#include <string_view>

namespace brelvo::language {

struct Tag {
  // The two-letter code in lower case ("zh", "en", "ko" …), "auto" for
  // detection, empty for a blank tag; an unknown language keeps its first
  // subtag as written, lower-cased.
  std::string code;
  std::string script;  // "hant", "latn" … when the tag has one
  std::string region;  // "tw", "gb", "419" … when the tag has one

  bool is(std::string_view c) const { return code == c; }
  bool is_auto() const { return code == "auto"; }
  bool is_chinese() const { return code == "zh"; }
  bool is_english() const { return code == "en"; }
  bool is_japanese() const { return code == "ja"; }
  bool is_korean() const { return code == "ko"; }
  bool is_german() const { return code == "de"; }
  // A language whose script writes a space between words and whose
  // sentences end in . ! ? (en, de, it, fr, es, pt, ru).
  bool is_spaced() const;
};

Tag parse(std::string_view tag);

}  // namespace brelvo::language
