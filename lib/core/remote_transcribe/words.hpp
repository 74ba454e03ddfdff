// Word- and text-level rules of remote transcription results: joining word
// texts into a line with language-aware spacing, the display length of a
// line, where a line ends, fillers per language, Chinese unit words written
// as symbols, and spaced-out letters joined. Also the language classes of
// the language the user chose for the service.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/word_join.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::remote_transcribe {

// Trimmed and lower-cased; "zh" when blank.
std::string normalized_language(std::string_view language);
bool is_japanese_language(std::string_view language);
bool is_korean_language(std::string_view language);
// en, de, it, fr, es, pt, ru (with a region after "-" or "_") and their names.
bool is_spaced_language(std::string_view language);
bool is_english_language(std::string_view language);

struct LanguageClasses {
  bool japanese = false;
  bool korean = false;
  bool spaced = false;
  bool english = false;
};
LanguageClasses language_classes(std::string_view language);

}  // namespace brelvo::remote_transcribe

namespace brelvo::remote_transcript_words {

using transcript::Segment;
using transcript::WordTimestamp;

using word_join::is_ascii_punctuation;
using word_join::is_fullwidth_punctuation;
using word_join::is_ideographic_or_syllabic;
// Word texts joined with the spacing of their script (`word_join`).
using word_join::join_word_texts;
// The same, and for space-separated languages a space after ! , : ; ? that
// a letter follows directly.
std::string text_from_words(const std::vector<WordTimestamp>& words, bool spaced_language);

// Words of a text without CJK or Thai script (at least 1), else its
// characters other than white space and Thai combining marks.
std::size_t text_units(std::string_view text);

// White space and , ， . 。 ! ！ ? ？ ; ； : ： 、 ) ） " only (the empty text too).
bool is_punctuation_only(std::string_view text);

// The last word's end, or the end of the last spoken word when a long
// final 。！？!.? follows it; 0 for no words.
double segment_end_from_words(const std::vector<WordTimestamp>& words);

// Whether cutting the list before `index` splits a number (3 | .5, 3. | 5).
bool splits_number(const std::vector<WordTimestamp>& words, std::size_t index);

// 5kg, 3.5GB (white space removed first).
bool is_number_with_letters(std::string_view text);
bool needs_space_between(std::string_view left, std::size_t pos, std::string_view right);
std::string insert_boundary_spaces(std::string_view text);

bool is_filler_word(std::string_view text, std::string_view language);

// 五米 → 5m, 3 公里 → 3 km, 2.5毫升 → 2.5mL; 一米 stays.
std::string normalize_unit_expressions(std::string_view text);

// A B C → ABC in texts; single-letter words run together into one word.
std::vector<Segment> collapse_spaced_letters(std::vector<Segment> segments);

}  // namespace brelvo::remote_transcript_words
