// Cohere's context and the steps its entry point is made of, shared by the
// family's sources and its tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/blocks/cross_decoder.h"
#include "core/blocks/fastconformer.h"
#include "core/decoding/kv_cache.h"
#include "core/files/gguf_loader.h"
#include "core/kernels/busy_pass.h"
#include "families/cohere/cohere.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

// Wall times of one call, for the performance report (verbosity 2).
struct cohere_timings {
  double features_ms = 0.0, enc_build_ms = 0.0, enc_alloc_ms = 0.0, enc_compute_ms = 0.0, enc_read_ms = 0.0;
  double cross_copy_ms = 0.0;
  int32_t enc_nodes = 0;
  size_t sched_bytes = 0;
  int32_t n_runs = 0;  // decoder runs: the prompt pass and every step
  double prompt_ms = 0.0, steps_ms = 0.0, step_min_ms = 0.0, step_max_ms = 0.0;
  // The decoder runs' graph build, allocation, compute and logits read, and
  // the node counts of the prompt pass and of a step.
  double dec_build_ms = 0.0, dec_alloc_ms = 0.0, dec_compute_ms = 0.0, dec_read_ms = 0.0;
  int32_t prompt_nodes = 0, step_nodes = 0;
  // The scheduler's reserve for the largest step graph, once per decode.
  double reserve_ms = 0.0;
  int32_t reserves = 0;  // reserves that succeeded
};

struct cohere_context {
  cohere_context_params params{};
  int32_t n_threads = 4;  // the effective count (the thread switch wins)
  // ORVIKASR_COHERE_LEGACY_SA (any value, read at load): the decoder's
  // self-attention by explicit scores and soft-max instead of the fused kernel.
  bool legacy_sa = false;

  // Structural keys (all required) and the slice limit.
  uint32_t vocab_size = 0;
  uint32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_head_dim = 0, enc_ffn_dim = 0, conv_kernel = 0;
  uint32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_head_dim = 0, dec_ffn_dim = 0, max_ctx = 0;
  uint32_t n_mels = 0, n_fft = 0, hop_length = 0, win_length = 0;
  uint32_t max_clip_s = 35;

  std::vector<std::string> supported_languages;  // normalised codes
  std::vector<std::string> vocab;
  std::map<std::string, int32_t> token_to_id;  // a repeated piece maps to its later id

  // Released in reverse order: caches, scheduler, prepared weights, file
  // weights, then the backends.
  ggml_backend_ptr cpu_backend_own;
  ggml_backend_ptr backend_own;
  ggml_backend_t backend = nullptr;
  ggml_backend_t cpu_backend = nullptr;
  orvikasr::core_gguf::WeightLoad weights;
  orvikasr::fc_prepared prepared;
  ggml_backend_sched_ptr sched;

  std::vector<float> mel_fb;  // n_mels rows of n_fft/2 + 1 weights
  std::vector<float> window;  // win_length values
  orvikasr::fc_subsampler pre;
  std::vector<orvikasr::fc_layer> enc_layers;
  ggml_tensor* proj_w = nullptr;  // enc.proj: d -> D
  ggml_tensor* proj_b = nullptr;
  std::vector<orvikasr::core_xdec::Layer> dec_layers;
  orvikasr::core_xdec::Model dec;

  std::vector<uint8_t> graph_meta;
  orvikasr::core_kv_cache::Cache self_cache;
  orvikasr::core_xdec::CrossCache cross_cache;
  orvikasr::core_xdec::AttentionRecord attention;
  int32_t T_enc = 0;

  cohere_timings timings;  // zeroed by every call

  int32_t max_new_tokens = 0;  // 0: no limit of its own
  float frequency_penalty = 0.0f;
  int32_t beam_size = 1;

  // The decoding steps' threads where the machine's load caps them
  // (core_busy); last, so that it goes first and its threads stop reading
  // the weights and the caches before they go.
  std::unique_ptr<orvikasr::core_busy::Pool> busy;
};

namespace orvikasr {

// The normalised form of a language text: white space dropped, letters
// lower-cased, cut at the first '-' or '_'.
std::string cohere_normalise_language(const char* text);

// The language a call runs in and the note to print (empty: none). Codes
// longer than a language token can carry are refused like unsupported ones.
struct cohere_language {
  std::string language;
  std::string note;
};
cohere_language cohere_resolve_language(const std::vector<std::string>& supported, const char* requested);

// Longest language code a prompt token is built from.
inline constexpr size_t kCohereMaxLanguage = 27;

// Frame-major mel features (n_mels each) and their count; empty when the
// input has no frame.
std::vector<float> cohere_compute_mel(cohere_context* ctx, const float* pcm, int32_t n, int32_t& t_mel);

// The encoder over t_mel mel frames: the projected frames (D each) and, when
// asked, the output before the projection (d each) and every layer's output
// (d each per layer). Empty on failure. With ORVIKASR_COHERE_PROF set the
// run times every node and prints the time per operation class.
std::vector<float> cohere_run_encoder(cohere_context* ctx, const float* mel, int32_t t_mel, int32_t& t_enc,
                                      std::vector<float>* preproj = nullptr,
                                      std::vector<std::vector<float>>* blocks = nullptr);

// The developer log of ORVIKASR_COHERE_DEBUG (legacy COHERE_DEBUG; read once
// per process): printf-style lines on standard error, flushed after each.
bool cohere_debug_on();
void cohere_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A developer dump file: int32 values, then n floats; false (with a message)
// when the file cannot be opened or written.
bool cohere_dump_floats(const char* path, const std::vector<int32_t>& header, const float* values, size_t n);

// The encode step: mel, encoder and the cross keys and values of every
// decoder layer; false after a message.
bool cohere_encode(cohere_context* ctx, const float* pcm, int32_t n);

// The logits after n_tokens ids at positions offset.. (a causal mask among
// them); empty on failure.
std::vector<float> cohere_run_decoder(cohere_context* ctx, const int32_t* ids, int32_t n_tokens, int32_t offset);

// The task prompt for a language token id (pieces missing from the
// vocabulary are left out).
std::vector<int32_t> cohere_prompt(const cohere_context* ctx, int32_t language_id);

// Tokens a decode may generate after a prompt of n_prompt ids.
int32_t cohere_budget(int32_t max_new_tokens, int32_t max_ctx, int32_t n_prompt);

// The decoding of one pass: generated ids (no end token) with their
// probabilities; false when the prompt cannot be built or run.
bool cohere_decode(cohere_context* ctx, const std::string& language, std::vector<int32_t>& ids,
                   std::vector<float>& probs);

// One greedy choice over the logits (with the frequency penalty applied to
// the counts of the tokens so far): the lowest index of the largest value and
// its probability under the penalised logits.
int32_t cohere_greedy_pick(const std::vector<float>& logits, const std::vector<int32_t>& counts, float penalty,
                           float& p);

// Generated tokens as text pieces: entries, the index of the token that
// completed each, and the whole transcript.
struct cohere_pieces {
  std::vector<cohere_token_data> entries;
  std::vector<int32_t> token_index;
  std::string text;
};
cohere_pieces cohere_tokens_to_pieces(const cohere_context* ctx, const std::vector<int32_t>& ids,
                                      const std::vector<float>& probs);

// Times of the entries: the attention path when the rows cover every
// generated token (n_generated), else the character share of the duration.
// True when the attention path timed them.
bool cohere_time_entries(cohere_pieces& pieces, const core_xdec::AttentionRecord& rec, int32_t n_generated,
                         int64_t duration_cs, int64_t t_offset);

// The alignment attention of ORVIKASR_COHERE_DUMP_ATTN: int32 entries,
// heads and frames, then each entry's row (heads x frames floats); false
// when a row is missing or the file cannot be written.
bool cohere_dump_attention(const char* path, const cohere_pieces& pieces, const core_xdec::AttentionRecord& rec);

// The performance report of a pass on standard error: stages, decoder runs,
// with ORVIKASR_COHERE_GAPS or ORVIKASR_COHERE_BENCH (or their legacy names)
// the time no stage accounts for, and the buffers.
void cohere_report(const cohere_context* ctx, int32_t n_samples, double total_ms);

// Slice length in seconds for a clip limit.
int32_t cohere_slice_seconds(uint32_t max_clip_s);

}  // namespace orvikasr
