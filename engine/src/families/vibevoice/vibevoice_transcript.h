// Parsing of the VibeVoice recogniser's structured transcript: a sequence of
// brace-delimited, loosely JSON-like records with start, end, speaker and
// content. The parser is tolerant (case-insensitive keys, bare values, text
// between records ignored) and never fails as a whole: malformed input ends
// parsing and the records completed so far are returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvikasr {

struct vibevoice_item {
  double start = -1.0;  // seconds; -1 when absent or unparsable
  double end = -1.0;
  std::string text;
};

std::vector<vibevoice_item> parse_vibevoice_transcript(const std::string& text);

// For each item, the ascending indices of the tokens whose text overlaps the
// item's content in the concatenated token text (searched forward from the
// previous match, then from the start).
std::vector<std::vector<int32_t>> align_items_to_tokens(const std::vector<vibevoice_item>& items,
                                                        const std::vector<std::string>& token_texts);

// Parser pieces, each on the input text with a byte cursor.
bool parse_json_string(const std::string& text, size_t& cursor, std::string& out);
std::string read_bare_value(const std::string& text, size_t& cursor);
bool iequals_ascii(const std::string& a, const char* b);
bool parse_hex4(const std::string& text, size_t pos, int32_t& out);
void append_utf8(std::string& out, uint32_t cp);

namespace core_vibevoice {
// "[silence]", "[BLANK_AUDIO]", "[no speech]" ... (brackets required).
bool is_non_speech_marker(const std::string& text);
}  // namespace core_vibevoice

}  // namespace orvikasr
