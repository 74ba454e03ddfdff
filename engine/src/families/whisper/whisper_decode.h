// Internal records and steps of a full Whisper transcription: the decoding
// records, logits rules, sampling, token times, segment building, grammar and
// the alignment pass. Only the family's own files and its tests include it.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "families/whisper/whisper.h"

struct ggml_tensor;

namespace orvikasr {

namespace whisper_detail {

// --- Grammar ---------------------------------------------------------------
struct PartialUtf8 {
  uint32_t value = 0;
  int32_t bytes_pending = 0;  // -1 after invalid UTF-8
};

// A position inside the grammar's own rules, so that copies stay valid.
struct ElemRef {
  uint32_t rule = 0;
  uint32_t index = 0;
  bool operator==(const ElemRef& o) const { return rule == o.rule && index == o.index; }
};

using GrammarRule = std::vector<whisper_grammar_element>;
using GrammarStack = std::vector<ElemRef>;

struct GrammarState {
  std::vector<GrammarRule> rules;
  std::vector<GrammarStack> stacks;
  PartialUtf8 pending_utf8;
};

struct GrammarOption {
  int32_t id = 0;
  const uint32_t* code_points = nullptr;  // into a 0-terminated array
  PartialUtf8 pending_utf8;
};

// Code points of `text` continuing `partial`, 0-terminated, and the new
// partial state.
std::pair<std::vector<uint32_t>, PartialUtf8> utf8_step_decode(const std::string& text, PartialUtf8 partial);
void grammar_expand_stack(const std::vector<GrammarRule>& rules, const GrammarStack& stack,
                          std::vector<GrammarStack>& new_stacks);
std::vector<GrammarOption> grammar_filter_options(const std::vector<GrammarRule>& rules,
                                                  const std::vector<GrammarStack>& stacks,
                                                  const std::vector<GrammarOption>& candidates);
// Checks the caller's grammar before a run: rule indices in range, element
// types and character sets well formed, no left recursion. "" when it can
// run, else the reason.
std::string grammar_check(const whisper_grammar_element* const* rules, size_t n_rules, size_t start_rule);
// The grammar state at the start of a window.
GrammarState grammar_init(const whisper_grammar_element* const* rules, size_t n_rules, size_t start_rule);
// Advances the state over a token's text.
void grammar_accept_text(GrammarState& g, const std::string& text);

// --- Decoding records --------------------------------------------------------
struct DecodedSequence {
  std::vector<whisper_token_data> tokens;
  std::vector<std::vector<whisper_token_alternative>> token_alternatives;
  int32_t result_length = 0;
  double logprob_sum_all = 0.0;
  double logprob_sum = 0.0;
  double logprob_avg = 0.0;
  double entropy = 0.0;
  double score = 0.0;
};

struct BeamEntry {
  int32_t decoder_index = 0;
  int32_t window_advance = 0;
  bool has_timestamp = false;
  DecodedSequence sequence;
  GrammarState grammar;
};

struct ResultSegment {
  int64_t t0 = 0;
  int64_t t1 = 0;
  std::string text;
  float no_speech_prob = 0.0f;
  std::vector<whisper_token_data> tokens;
  bool speaker_turn_after = false;
  std::vector<std::vector<whisper_token_alternative>> token_alternatives;
};

struct Decoder;

// The vocabulary text of an id ("" for an unknown one); never inserts.
const std::string& token_text(const whisper_context& ctx, int32_t id);

// Logits rules on the decoder's row of the state's logits.
void apply_logit_rules(whisper_context& ctx, whisper_state& state, Decoder& decoder, const whisper_full_params& params,
                       float temperature);
// Compiles the suppression pattern into the state's token set; false when it
// does not compile.
bool prepare_suppress_regex(whisper_context& ctx, whisper_state& state, const char* pattern);
// Log-softmax as the rules compute it.
void log_softmax(const std::vector<float>& logits, std::vector<float>& logprobs);

// One token from the decoder's probabilities.
whisper_token_data pick_token(const whisper_context& ctx, Decoder& decoder, bool best, int n_alternatives,
                              std::vector<whisper_token_alternative>* alternatives);
// beam_size drawn continuations of decoder `index`, appended to `out`.
void beam_candidates(const whisper_context& ctx, Decoder& decoder, int32_t index, int beam_size,
                     std::vector<BeamEntry>& out);
// A draw in [0, 1) from two outputs of the generator (low word first).
double draw_unit(std::mt19937& rng);
// Index of the first cumulative weight above a draw.
int32_t draw_index(const std::vector<float>& probs, std::mt19937& rng);
// Timestamp range end: the first speaker token, or the vocabulary size.
int32_t timestamp_limit(const whisper_context& ctx);

// Token times of segment i of the state; the split of the newest segment.
void compute_token_level_timestamps(whisper_context& ctx, whisper_state& state, int i_segment, float thold_pt,
                                    float thold_ptsum);
int split_long_segment(whisper_context& ctx, whisper_state& state, int max_len, bool split_on_word);
float voice_length_of(const std::string& text);
// The median-filter custom operation (filter width through userdata).
void median_filter(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* userdata);

// Alignment-based token times for the window's last n_new segments.
void dtw_token_timestamps(whisper_context& ctx, whisper_state& state, const whisper_full_params& params, int64_t seek,
                          int64_t end, int32_t window_advance, int n_new);
// The cheapest monotone path through a tokens x positions cost matrix
// (row-major); pairs (token, time), -1 at the borders.
std::vector<std::pair<int32_t, int32_t>> dtw_path(const std::vector<float>& x, int n_tokens, int n_positions);
// t_dtw of the text tokens of the last n_new segments from a path.
void assign_dtw_times(whisper_context& ctx, whisper_state& state, int n_new, int64_t seek,
                      const std::vector<std::pair<int32_t, int32_t>>& path);

std::string timestamp_text(int64_t t);

// One window of the run: its position, the prompt budget, the start
// sequence and the prompt of the accepted temperature.
struct Window {
  int64_t seek = 0;
  int64_t end = 0;
  int32_t budget = 0;
  std::vector<whisper_token> start_seq;
  std::vector<whisper_token> prompt;  // of the accepted temperature
};

std::vector<float> temperature_ladder(const whisper_full_params& p);
// Cuts the decoder's result to its length and scores it; a low entropy fails it.
void rank_decoder(Decoder& d, const whisper_full_params& p, whisper_state& state);
void emit_segment(whisper_context& ctx, whisper_state& state, const whisper_full_params& params, const Decoder& d,
                  int64_t t0, int64_t t1, std::string& text, size_t i0, size_t i1, bool turn);
// The best decoder's tokens as segments, the prompt carry; the window's advance.
int64_t build_segments(whisper_context& ctx, whisper_state& state, const whisper_full_params& params, const Window& w,
                       const Decoder& d);
// A processed time through the state's voice-activity time map.
int64_t map_time(const whisper_state& s, int64_t t);

}  // namespace whisper_detail

}  // namespace orvikasr
