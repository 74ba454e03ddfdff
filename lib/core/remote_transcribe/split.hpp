// The long sentence-level segments of the remote service turned into
// subtitle lines: words cut at sentence marks per language, segments split
// at punctuation, short English lead-ins ending in a comma merged with the
// next line, and lines longer than the chosen length split at good places.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/remote_transcribe/words.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::remote_transcript_split {

using transcript::Segment;
using transcript::WordTimestamp;

std::vector<WordTimestamp> split_japanese_word(const WordTimestamp& word);
std::vector<WordTimestamp> split_korean_word(const WordTimestamp& word);
std::vector<WordTimestamp> split_spaced_word(const WordTimestamp& word);
// The word's time shared among the pieces by character count.
std::vector<WordTimestamp> distribute_word_times(const WordTimestamp& word, const std::vector<std::string>& pieces);

std::vector<Segment> split_segment_at_punctuation(const Segment& segment,
                                                  const remote_transcribe::LanguageClasses& classes);
std::vector<Segment> merge_comma_segments(std::vector<Segment> segments);
std::vector<Segment> split_long_segment(const Segment& segment, std::size_t max_line_length);
// Whether a line may break before word `index`: not beside 、, nor inside a
// number, written in digits (3 | .5) or said in English words (two |
// thousand, three hundred | and five).
bool keeps_break_at(const std::vector<WordTimestamp>& words, std::size_t index);

}  // namespace brelvo::remote_transcript_split
