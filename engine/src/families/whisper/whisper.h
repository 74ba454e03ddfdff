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
bool whisper_vad(whisper_context* ctx, whisper_state* state, const char* vad_model_path,
                        whisper_vad_params params, const float* samples, int n_samples, float** filtered,
                        int* n_filtered);
// The state's time map of the last pre-pass: n points of {processed, source}
// centiseconds.
int whisper_state_vad_time_map(whisper_state* state, const int64_t** pairs);

}  // extern "C"
