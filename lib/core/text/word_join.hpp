// Word texts put back together into the text of a line, and the script
// classes that decide how: scripts written without spaces between words
// (`scripts::is_unspaced_letter`: Han, kana, Thai, Lao, Khmer, Myanmar) and
// the punctuation that attaches to a neighbour.
//
// Two kinds of word lists reach here. A recogniser that writes its own
// boundaries gives words with their leading blank (" yes", ",", " no", or
// pieces such as " hel" + "lo"): those boundaries are kept. A service that
// gives bare words ("yes", ",", "no") gets the spacing of its script: a
// space between words of scripts with spaces and between Latin and CJK, none
// between CJK characters, punctuation attached to the word before it (and a
// space after it before the next word), an opening bracket or quote to the
// word after it. A blank word, or a word ending in white space, keeps a
// boundary even between ideographs. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/transcripts/transcript.hpp"

namespace brelvo::word_join {

// The remote services' rule: CJK Unified Ideographs and Extension A, Hangul
// syllables, Thai, Hiragana and Katakana.
bool is_ideographic_or_syllabic(char32_t c);
// 、。〈〉《》「」『』【】！（），：；？
bool is_fullwidth_punctuation(char32_t c);
bool is_ascii_punctuation(char32_t c);
// A character of Chinese or Japanese text or of Thai (every ideograph,
// kana, Thai), or the CJK punctuation and full-width forms that go with it:
// where the Chinese tidying and the CJK punctuation of a line apply.
bool is_unspaced_script(char32_t c);
// Whether the text holds any such character.
bool has_unspaced_script(std::string_view text);

std::string join_word_texts(const std::vector<transcript::WordTimestamp>& words);

// Two pieces of a line (clauses of one sentence) joined the same way: each
// trimmed, then the separator their touching characters ask for.
std::string join_texts(std::string_view left, std::string_view right);

}  // namespace brelvo::word_join
