// Canary's context and the steps its entry points are made of, shared by the
// family's sources and its tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/cross_decoder.h"
#include "core/blocks/fastconformer.h"
#include "core/decoding/kv_cache.h"
#include "core/files/gguf_loader.h"
#include "core/kernels/busy_pass.h"
#include "families/canary/canary.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

struct ggml_cgraph;

struct canary_context {
  canary_context_params params{};
  int32_t n_threads = 4;

  uint32_t sample_rate = 16000, n_mels = 128, n_fft = 512, win_length = 400, hop_length = 160;
  uint32_t d_model = 1024, enc_n_layers = 32, dec_n_layers = 8, n_heads = 8, head_dim = 128, ff_dim = 4096;
  uint32_t subsampling_factor = 8, subsampling_channels = 256, conv_kernel = 9;
  uint32_t vocab_size = 16384, max_dec_ctx = 1024, frame_dur_cs = 8;

  std::vector<std::string> vocab;
  std::unordered_map<std::string, int32_t> piece_ids;
  std::vector<int32_t> folded_ids;  // per id: the smallest id of the same piece up to ASCII case

  // Released in reverse order: caches and graphs, scheduler, prepared
  // weights, file weights, then the backends.
  ggml_backend_ptr cpu_backend_own;
  ggml_backend_ptr backend_own;
  ggml_backend_t backend = nullptr;
  ggml_backend_t cpu_backend = nullptr;
  orvikasr::core_gguf::WeightLoad weights;
  orvikasr::fc_prepared prepared;
  ggml_backend_sched_ptr sched;

  std::vector<float> fb;
  std::vector<float> window;
  orvikasr::fc_subsampler pre;
  std::vector<orvikasr::fc_layer> enc_layers;
  std::vector<orvikasr::core_xdec::Layer> dec_layers;
  orvikasr::core_xdec::Model dec;

  std::vector<uint8_t> graph_meta;
  struct {
    ggml_context_ptr ctx;
    ggml_cgraph* graph = nullptr;
    std::vector<uint8_t> arena;
    int32_t t_mel = 0;
  } encoder_graph;
  orvikasr::fc_call_buffers encoder_calls;  // the encoder's output and position table
  orvikasr::core_kv_cache::Cache self_cache;
  orvikasr::core_xdec::CrossCache cross_cache;
  orvikasr::core_xdec::AttentionRecord attention_record;

  int32_t beam_size = 1;
  int32_t max_new_tokens = 0;  // 0: 256

  // The decoding steps' threads where the machine's load caps them
  // (core_busy); last, so that it goes first and its threads stop reading
  // the weights and the caches before they go.
  std::unique_ptr<orvikasr::core_busy::Pool> busy;
};

namespace orvikasr {

// Frame-major mel frames (n_mels each); empty after a message when the model
// has no filterbank or window.
std::vector<float> canary_compute_mel(canary_context* ctx, const float* pcm, int32_t n_samples, int32_t& t_mel);
// Encoder frames (d_model each) of t_mel mel frames; empty on failure. They
// live in the session (ctx->encoder_calls) until its next encoding.
const std::vector<float>& canary_run_encoder(canary_context* ctx, const float* mel, int32_t n_mels, int32_t t_mel,
                                             int32_t& n_enc);
// Creates the scheduler and makes its compute buffer for an encoding of
// the longest window (40 s) at open; false when it cannot be allocated.
bool canary_warm_encoder(canary_context* ctx);
// Rebuilds the cross cache of one window; false when it could not be built.
bool canary_build_cross_cache(canary_context* ctx, const float* enc, int32_t n_enc);
// Logits of the last of n_tokens ids at positions n_past..; empty on failure.
std::vector<float> canary_decoder_step(canary_context* ctx, const int32_t* ids, int32_t n_tokens, int32_t n_past);
// Decodes one window's encoder frames into a result (null on failure).
canary_result* canary_finish_from_encoder(canary_context* ctx, const float* enc, int32_t n_enc, const char* src,
                                          const char* tgt, bool punctuation, int64_t t_offset_cs);

// The encoder frame of each of n tokens from the captured cross-attention
// rows (row i-1 for token i, row 0 for token 0; F frames of H heads each,
// head-major): the best path through the head-averaged weights, centred per
// frame over the tokens, whose frames never go back.
std::vector<int32_t> canary_token_frames(const std::vector<std::vector<float>>& rows, int32_t n, int32_t F, int32_t H);

// The display text of a piece: control pieces "<...>" print nothing, the
// word-start mark U+2581 at the front becomes a space.
std::string canary_token_text(const std::string& piece);
// `text` cut to at most `max_bytes` bytes without splitting a UTF-8 character.
std::string canary_cut_utf8(const std::string& text, size_t max_bytes);
// Tokens grouped into words (punctuation-only tokens join the open word).
std::vector<canary_word> canary_group_words(const canary_token* tokens, int32_t n);

// Where the head of a new window (b) repeats the tail of the text so far (a).
struct canary_seam {
  int32_t a_start = 0;
  int32_t b_start = 0;
  int32_t length = 0;
};
canary_seam canary_seam_overlap(const std::vector<int32_t>& a, const std::vector<int32_t>& b);

// The windows of a streamed transcription of n samples at SR samples per
// second (window_s below 1: automatic, overlap_s below 0: 1 s); one window
// over everything when the input is transcribed in one call.
struct canary_window {
  int64_t start = 0;
  int64_t end = 0;  // exclusive
};
std::vector<canary_window> canary_window_plan(int64_t n, int64_t SR, int32_t window_s, int32_t overlap_s);

// What a streamed transcription has gathered so far.
struct canary_stream_accum {
  std::vector<canary_token> tokens;
  std::vector<canary_word> words;  // legacy mode
  std::string text;                // legacy mode
  int32_t windows = 0;             // windows that gave a result
};

// The legacy merge of one window's result R (taken over and freed): the
// longest common run of case-folded ids over the last K tokens, the optional
// word-level de-duplication of the overlap (Oc centiseconds; `dedup`), the
// text join and the words after the seam. `off` is the window's offset.
void canary_legacy_merge(const canary_context* ctx, canary_stream_accum& acc, canary_result* R, int32_t K, int64_t off,
                         int64_t Oc, bool dedup);

// Bounded Levenshtein distance (limit + 1 once it is exceeded) and the loose
// word match of the legacy seam.
int canary_bounded_edit_distance(const std::string& a, const std::string& b, int limit);
bool canary_words_match(const std::string& a, const std::string& b);
std::vector<std::string> canary_split_words(const std::string& s);

// The text join of the legacy merge: a comma, colon or semicolon at the end
// of `acc` followed by ! . or ? at the start of `next` is replaced by it.
void canary_join_text(std::string& acc, const std::string& next);

}  // namespace orvikasr
