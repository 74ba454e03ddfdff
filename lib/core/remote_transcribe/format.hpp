// The last pass over a remote transcription's subtitle lines: start times
// that run backwards repaired, lines split at long pauses, numbers written
// in digits, the language's text rules, fillers and tag questions removed,
// sentence endings stripped or restored, small gaps closed and overlaps cut,
// lines without duration dropped. Steered by the language and by five
// switches of the local transcription settings.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::remote_transcript_format {

using transcript::Segment;
using transcript::WordTimestamp;

bool is_zh_language(std::string_view language);
bool is_ja_language(std::string_view language);
bool is_en_language(std::string_view language);
bool is_de_language(std::string_view language);

struct FormatSwitches {
  bool keep_sentence_ending_punctuation = false;
  bool add_space_between_english_and_cjk = true;
  bool add_space_between_cjk_and_numbers = true;
  bool remove_interjections = true;
  bool auto_plyingup_subtitle = true;
};
// Booleans of a JSON object; anything else keeps the defaults.
FormatSwitches read_format_switches(const std::optional<json::Value>& settings);
bool adds_latin_cjk_space(const std::optional<json::Value>& settings);

bool is_tag_question(std::string_view text);
std::vector<std::size_t> word_gap_split_points(const std::vector<WordTimestamp>& words);
std::vector<std::string> trailing_punctuation_runs(const std::vector<Segment>& segments);
std::vector<Segment> remove_interjections(std::vector<Segment> segments, std::string_view language);
std::vector<Segment> strip_trailing_punctuation(std::vector<Segment> segments);

using NumberNormaliser =
    std::function<Result<std::vector<Segment>>(std::vector<Segment>, std::string_view language)>;
// The process-wide number normalisation; without the grammar files the
// segments are kept as they came rather than the transcript lost.
NumberNormaliser default_number_normaliser();

Result<std::vector<Segment>> format_transcribe_result(std::vector<Segment> segments, std::string_view language,
                                                      const std::optional<json::Value>& settings);
Result<std::vector<Segment>> format_transcribe_result(std::vector<Segment> segments, std::string_view language,
                                                      const std::optional<json::Value>& settings,
                                                      const NumberNormaliser& numbers);

}  // namespace brelvo::remote_transcript_format
