// Segment clean-up after a transcription: shortening over-long texts,
// dropping non-verbal marker segments ("[music]", "♪") and collapsing runs
// of near-identical neighbouring segments that looping recognisers produce.
// Every step is off unless its ORVIKASR_SEG_* switch is set; the config is
// rebuilt from the environment at every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvikasr {

namespace core_seg_hygiene {

struct Config {
  size_t max_chars = 0;  // ORVIKASR_SEG_MAX_CHARS; 0 = off
  double min_keep_ratio = 0.75;
  bool drop_nonverbal = false;    // ORVIKASR_SEG_DROP_NONVERBAL
  bool merge_repeats = false;     // ORVIKASR_SEG_MERGE_REPEATS
  double merge_similarity = 0.9;  // ORVIKASR_SEG_MERGE_SIMILARITY
  int64_t merge_gap_cs = 200;     // ORVIKASR_SEG_MERGE_GAP_CS
  int32_t merge_min_run = 3;      // ORVIKASR_SEG_MERGE_MIN_RUN
};

struct Segment {
  std::string text;
  int64_t t0 = 0;
  int64_t t1 = 0;
};

Config config_from_env();

// Shortens, drops and merges; `dropped` receives the number of dropped segments.
std::vector<Segment> apply(const std::vector<Segment>& segs, const Config& cfg, int32_t& dropped);

// The text cut to max_chars code points, preferably after a sentence mark.
std::string cap_chars(const std::string& text, const Config& cfg);

bool looks_nonverbal(const std::string& text);

std::vector<Segment> merge_repeats(const std::vector<Segment>& segs, const Config& cfg);

// The form in which the recognisers compare a word heard twice where two
// windows overlap: ASCII letters lower-cased, ASCII digits kept, every other
// ASCII byte dropped, bytes from 0x80 up kept.
std::string word_key(const std::string& text);

namespace detail {
bool is_note_only(const std::string& text);
std::string trim(const std::string& text);
std::string strip_brackets(const std::string& text);
double similarity(const std::string& a, const std::string& b);
}  // namespace detail

}  // namespace core_seg_hygiene

}  // namespace orvikasr
