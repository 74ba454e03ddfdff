// The Whisper-family recogniser's C entry points: its own model file ("lmgg"
// magic; a GGUF file is refused), the tokenizer and language table, the
// context and its recognition state, the log-mel front end, the encoder and
// decoder passes and language detection, and the small voice-activity
// detector that ships as a separate file of the same container.
//
// Ownership: whisper_init_* return a context the caller releases with
// whisper_free; the context owns its default state. Every free function
// accepts null. Failures return null, false or a negative code after one line
// on standard error; no exception crosses these functions.
// A context serves one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct whisper_context;
struct whisper_state;
struct whisper_vad_context;

typedef int32_t whisper_token;

// Alignment-head presets of the DTW token times.
enum whisper_alignment_heads_preset {
  ORVIKASR_AHEADS_NONE = 0,
  ORVIKASR_AHEADS_TOP_LAYERS = 1,
  ORVIKASR_AHEADS_LISTED = 2,
  ORVIKASR_AHEADS_TINY_EN = 3,
  ORVIKASR_AHEADS_TINY = 4,
  ORVIKASR_AHEADS_BASE_EN = 5,
  ORVIKASR_AHEADS_BASE = 6,
  ORVIKASR_AHEADS_SMALL_EN = 7,
  ORVIKASR_AHEADS_SMALL = 8,
  ORVIKASR_AHEADS_MEDIUM_EN = 9,
  ORVIKASR_AHEADS_MEDIUM = 10,
  ORVIKASR_AHEADS_LARGE_V1 = 11,
  ORVIKASR_AHEADS_LARGE_V2 = 12,
  ORVIKASR_AHEADS_LARGE_V3 = 13,
  ORVIKASR_AHEADS_LARGE_V3_TURBO = 14,
};

struct whisper_alignment_head {
  int32_t text_layer;
  int32_t head;
};

struct whisper_aheads {
  size_t n_heads;
  const whisper_alignment_head* heads;
};

struct whisper_context_params {
  bool use_gpu;
  bool flash_attn;
  int32_t gpu_device;
  bool dtw_token_timestamps;
  int32_t dtw_aheads_preset;  // whisper_alignment_heads_preset
  int32_t dtw_n_top;
  whisper_aheads dtw_aheads;
  size_t dtw_work_mem;
};

// A byte source for the loaders. `read` returns the number of bytes actually
// read (fewer at the end of the data); `remaining` the bytes left, or -1 when
// unknown.
struct whisper_model_reader {
  void* context;
  size_t (*read)(void* ctx, void* output, size_t read_size);
  bool (*eof)(void* ctx);
  void (*close)(void* ctx);
  int64_t (*remaining)(void* ctx);
};

whisper_context_params whisper_context_default_params(void);

whisper_context* whisper_init_from_file_with_params(const char* path, whisper_context_params params);
whisper_context* whisper_init_from_file_with_params_no_state(const char* path, whisper_context_params params);
whisper_context* whisper_init_with_params_no_state(whisper_model_reader* loader, whisper_context_params params);
whisper_state* whisper_init_state(whisper_context* ctx);
void whisper_free_state(whisper_state* state);
void whisper_free(whisper_context* ctx);

// Tokenizer and tables.
int whisper_tokenize(whisper_context* ctx, const char* text, whisper_token* tokens, int n_max_tokens);
const char* whisper_token_to_str(whisper_context* ctx, whisper_token token);  // null for an unknown id
whisper_token whisper_token_eot(whisper_context* ctx);
whisper_token whisper_token_sot(whisper_context* ctx);
whisper_token whisper_token_beg(whisper_context* ctx);
int whisper_n_vocab(whisper_context* ctx);
int whisper_is_multilingual(whisper_context* ctx);
int whisper_lang_id(const char* lang);
const char* whisper_lang_str(int id);
int whisper_lang_max_id(void);

// Log-mel of 16 kHz mono samples into the state (always 0).
int whisper_pcm_to_mel_with_state(whisper_context* ctx, whisper_state* state, const float* samples, int n_samples,
                                  int n_threads);
// The state's spectrogram: band-major n_mel x n_frames values.
const float* whisper_state_mel(whisper_state* state, int* n_mel, int* n_frames);

// Encoder pass over the state's spectrogram from `offset` frames; 0 on success.
int whisper_encode_with_state(whisper_context* ctx, whisper_state* state, int offset, int n_threads);
// Decoder pass over n_tokens tokens after n_past positions; 0 on success, 1
// on failure. The logits of the last token are then whisper_get_logits_from_state.
int whisper_decode_with_state(whisper_context* ctx, whisper_state* state, const whisper_token* tokens, int n_tokens,
                              int n_past, int n_threads);
// The n_vocab logits of the last token of the last decoder pass (the row of
// the last batch row that asked for logits); null before any pass.
float* whisper_get_logits_from_state(whisper_state* state);
// Language detection at offset_ms; the language id, or -1 (offset before the
// audio), -2 (past it), -6 (encoder failure), -7 (decoder failure).
int whisper_lang_auto_detect_with_state(whisper_context* ctx, whisper_state* state, int offset_ms, int n_threads,
                                        float* lang_probs);
whisper_state* whisper_context_state(whisper_context* ctx);

// Voice-activity detector.
struct whisper_vad_context_params {
  int32_t n_threads;
  bool use_gpu;
  int32_t gpu_device;
};

struct whisper_vad_params {
  float threshold;
  int32_t min_speech_ms;
  int32_t min_silence_ms;
  float max_speech_s;
  int32_t speech_padding_ms;
  float overlap_s;
};

struct whisper_vad_segment {
  int64_t start;  // centiseconds
  int64_t end;
};

struct whisper_vad_segments;

whisper_vad_context_params whisper_vad_default_context_params(void);
whisper_vad_params whisper_vad_default_params(void);
whisper_vad_context* whisper_vad_init_from_file_with_params(const char* path, whisper_vad_context_params params);
whisper_vad_context* whisper_vad_init_with_params(whisper_model_reader* loader, whisper_vad_context_params params);
void whisper_vad_free(whisper_vad_context* vctx);
bool whisper_vad_detect_speech(whisper_vad_context* vctx, const float* samples, int n_samples);
int whisper_vad_n_probs(whisper_vad_context* vctx);
const float* whisper_vad_probs(whisper_vad_context* vctx);
whisper_vad_segments* whisper_vad_segments_from_probs(whisper_vad_context* vctx, whisper_vad_params params);
int whisper_vad_segments_n_segments(const whisper_vad_segments* segments);
const whisper_vad_segment* whisper_vad_segments_at(const whisper_vad_segments* segments, int i);
void whisper_vad_free_segments(whisper_vad_segments* segments);

// The speech-only pre-pass: `filtered` receives a malloc'ed buffer of the
// speech samples (the caller frees it; left as it was when there is no
// speech), the state a map from processed to source times. False on failure.
bool whisper_vad(whisper_context* ctx, whisper_state* state, const char* vad_model_path, whisper_vad_params params,
                 const float* samples, int n_samples, float** filtered, int* n_filtered);
// The state's time map of the last pre-pass: n points of {processed, source}
// centiseconds.
int whisper_state_vad_time_map(whisper_state* state, const int64_t** pairs);

// --- Full transcription -------------------------------------------------

enum whisper_decoding_strategy {
  ORVIKASR_DECODE_GREEDY = 0,
  ORVIKASR_DECODE_BEAM_SEARCH = 1,
};

struct whisper_token_data {
  whisper_token id;
  whisper_token timestamp_id;  // the most probable timestamp token at this step
  float p;
  float log_p;
  float timestamp_p;
  float timestamp_p_sum;
  int64_t t0;  // centiseconds; -1 until set
  int64_t t1;
  int64_t t_dtw;  // alignment time; -1 until set
  float voice_length;
};

struct whisper_token_alternative {
  whisper_token id;
  float p;
};

// Grammar elements: a rule is an array of elements ended by a RULE_END
// element; alternatives are separated by NEXT_ALT.
enum whisper_gretype {
  ORVIKASR_GRETYPE_RULE_END = 0,
  ORVIKASR_GRETYPE_NEXT_ALT = 1,
  ORVIKASR_GRETYPE_RULE_CALL = 2,
  ORVIKASR_GRETYPE_CHAR = 3,
  ORVIKASR_GRETYPE_CHAR_NOT = 4,
  ORVIKASR_GRETYPE_CHAR_RANGE_UPPER = 5,
  ORVIKASR_GRETYPE_CHAR_EXTRA = 6,
};

struct whisper_grammar_element {
  uint32_t type;   // whisper_gretype
  uint32_t value;  // code point or rule index
};

typedef void (*whisper_new_segment_callback)(whisper_context* ctx, whisper_state* state, int n_new, void* user_data);
typedef void (*whisper_progress_callback)(whisper_context* ctx, whisper_state* state, int progress, void* user_data);
typedef bool (*whisper_encoder_begin_callback)(whisper_context* ctx, whisper_state* state, void* user_data);
typedef bool (*whisper_abort_callback)(void* data);
typedef void (*whisper_logits_filter_callback)(whisper_context* ctx, whisper_state* state,
                                               const whisper_token_data* tokens, int n_tokens, float* logits,
                                               void* user_data);

struct whisper_full_params {
  int32_t strategy;  // whisper_decoding_strategy
  int32_t n_threads;
  int32_t max_prompt_tokens;
  int32_t offset_ms;
  int32_t duration_ms;
  bool translate;
  bool reset_context;
  bool no_timestamps;
  bool single_segment;
  bool keep_special_tokens;
  bool spare_flag_a;
  bool print_segments;
  bool print_segment_times;
  bool token_timestamps;
  float timestamp_prob_threshold;
  float timestamp_prob_sum_threshold;
  int32_t max_segment_length;
  bool split_on_word;
  int32_t max_tokens_per_window;
  bool spare_flag_b;
  int32_t audio_ctx;
  bool speaker_turn_detect;
  const char* suppress_regex;
  const char* initial_prompt;
  bool keep_initial_prompt;
  const whisper_token* prompt_tokens;
  int32_t prompt_token_count;
  const char* language;
  bool detect_language;
  bool suppress_blank;
  bool suppress_non_speech;
  float temperature;
  float max_first_timestamp;
  float length_penalty;
  float temperature_step;
  float entropy_threshold;
  float logprob_threshold;
  float no_speech_threshold;
  int32_t greedy_best_of;
  int32_t beam_size;
  float spare_beam_value;
  whisper_new_segment_callback new_segment_callback;
  void* new_segment_callback_user_data;
  whisper_progress_callback progress_callback;
  void* progress_callback_user_data;
  whisper_encoder_begin_callback encoder_begin_callback;
  void* encoder_begin_callback_user_data;
  whisper_abort_callback abort_callback;
  void* abort_callback_user_data;
  whisper_logits_filter_callback logits_filter_callback;
  void* logits_filter_callback_user_data;
  const whisper_grammar_element* const* grammar_rules;
  size_t grammar_rule_count;
  size_t start_rule_index;
  float grammar_penalty;
  bool vad;
  const char* vad_model_path;
  whisper_vad_params vad_params;
  int32_t n_token_alternatives;
  bool grammar_penalize_eot;
};

// Result codes of whisper_full beyond the model's own: an unknown language
// (-2), a grammar that cannot be run (-10), a suppression pattern that does
// not compile (-11).
whisper_full_params whisper_full_default_params(int32_t strategy);
int whisper_full(whisper_context* ctx, whisper_full_params params, const float* samples, int n_samples);
int whisper_full_with_state(whisper_context* ctx, whisper_state* state, whisper_full_params params,
                            const float* samples, int n_samples);

// Results of the last run (valid until the next run or the free).
int whisper_full_n_segments(whisper_context* ctx);
int whisper_full_lang_id(whisper_context* ctx);
int64_t whisper_full_get_segment_t0(whisper_context* ctx, int i);
int64_t whisper_full_get_segment_t1(whisper_context* ctx, int i);
int64_t whisper_full_get_segment_t1_from_state(whisper_state* state, int i);
const char* whisper_full_get_segment_text(whisper_context* ctx, int i);
int whisper_full_n_tokens(whisper_context* ctx, int i);
const char* whisper_full_get_token_text(whisper_context* ctx, int i, int j);
whisper_token_data whisper_full_get_token_data(whisper_context* ctx, int i, int j);
int whisper_full_get_token_n_alts(whisper_context* ctx, int i, int j);
whisper_token whisper_full_get_token_alt_id(whisper_context* ctx, int i, int j, int k);
float whisper_full_get_token_alt_p(whisper_context* ctx, int i, int j, int k);
float whisper_full_get_segment_no_speech_prob(whisper_context* ctx, int i);

}  // extern "C"
