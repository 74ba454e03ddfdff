// VibeVoice: two causal convolutional speech encoders (acoustic and
// semantic) at 24 kHz, two connectors into the width of a Qwen-style
// decoder, and that decoder, which writes the transcript after a fixed chat
// prompt whose speech placeholders carry the summed connector rows.
//
// Offline models encode the whole buffer (long audio in chunks with a
// re-encoded left context, cut at whole encoder frames), prefill the prompt
// and decode greedily with each token's probability. Streaming models
// consume overlapping windows of encoder frames into one growing context,
// each answered with a short text that ends at the chunk-end token.
//
// Loading refuses files whose tensors the graphs cannot run and files whose
// embedding rows do not hold the fixed ids of the prompts. Calls on one
// context are serialised by its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/blocks/llm_decoder.h"
#include "core/decoding/kv_cache.h"
#include "core/files/gguf_loader.h"
#include "core/text/bpe.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

struct vibevoice_context_params {
  int32_t n_threads = 4;       // below 1: 4
  int32_t max_new_tokens = 0;  // 0 or below: the automatic limit
  int32_t verbosity = 1;
  bool use_gpu = true;
  int32_t reserved_a = 20;  // not read by recognition
  int32_t seed = 0;         // 0: 42
  int32_t reserved_b = 0;   // not read by recognition
  bool flash_attn = true;   // not read: the decoder always uses the fused attention
};

struct vibevoice_context {
  int32_t d_lm = 1536;
  int32_t n_lm_layers = 28;
  int32_t n_heads = 12;
  int32_t n_kv_heads = 2;
  int32_t d_ffn = 8960;
  int32_t vocab_size = 151936;
  int32_t head_dim = 128;
  float rope_theta = 1000000.0f;
  int32_t vae_dim_acoustic = 64;
  int32_t vae_dim_semantic = 128;
  int32_t n_encoder_stages = 7;
  int32_t n_filters = 32;
  int32_t total_downsample = 3200;
  int32_t has_decoder = 0;
  int32_t tts_n_layers = 0;
  bool asr_streaming = false;
  int32_t chunk_frames = 22;
  int32_t lookahead_frames = 4;
  int32_t frame_samples = 3200;
  int32_t sample_rate = 24000;
  int32_t max_position_embeddings = 65536;
  bool normalize_audio = true;
  int32_t text_chunk_end_id = 151665;
  int32_t speech_start_id = 151646;
  int32_t speech_end_id = 151647;
  std::vector<int32_t> encoder_ratios;
  std::vector<int32_t> encoder_depths;
  std::vector<std::string> tokens;
  orvikasr::core_bpe::Vocab token_to_id;
  orvikasr::core_bpe::Merges merge_ranks;
  bool ternary = false;     // the file holds TQ1_0 or TQ2_0 weights
  bool has_encoders = false;  // at_enc.* and st_enc.* tensors are present
  int32_t encoder_stride = 1;  // samples per encoder frame: the product of the strides used
  vibevoice_context_params params;
  orvikasr::core_gguf::WeightLoad weights;
  ggml_backend_ptr backend_owner;
  ggml_backend_ptr backend_cpu_owner;
  ggml_backend_sched_ptr sched_owner;
  ggml_backend_t backend = nullptr;
  ggml_backend_t backend_cpu = nullptr;
  ggml_backend_sched_t sched = nullptr;
  std::vector<uint8_t> compute_meta;
  std::vector<orvikasr::core_llm::Layer> lm_layers;
  orvikasr::core_llm::Model llm;
  orvikasr::core_kv_cache::Cache kv;  // the offline cache; grows only
  std::mutex lock;
  // The one-token embedding lookup, built at its first use and kept; once it
  // fails, every lookup takes the general path.
  struct EmbedGraph {
    std::vector<uint8_t> meta;
    ggml_context_ptr ctx;
    ggml_gallocr_ptr alloc;
    ggml_cgraph* gf = nullptr;
    ggml_tensor* ids = nullptr;
    ggml_tensor* out = nullptr;
    ggml_backend_t backend = nullptr;
  };
  std::unique_ptr<EmbedGraph> embed_graph;
  bool embed_graph_failed = false;

  vibevoice_context() = default;
  vibevoice_context(const vibevoice_context&) = delete;
  vibevoice_context& operator=(const vibevoice_context&) = delete;
  ~vibevoice_context();
};

vibevoice_context_params vibevoice_context_default_params();
// Null (with the reason on standard error) when the file cannot be used.
vibevoice_context* vibevoice_init_from_file(const char* path, const vibevoice_context_params* params);
void vibevoice_free(vibevoice_context* ctx);

// T x d_lm speech features (malloc'd, frame-major) of 24 kHz samples.
float* vibevoice_encode_speech(vibevoice_context* ctx, const float* samples, int32_t n, int32_t* out_frames,
                               int32_t* out_width);

struct vibevoice_result {
  char* text = nullptr;
  int32_t* token_ids = nullptr;
  float* probs = nullptr;
  int32_t n_tokens = 0;  // 0 for streaming models
};
// Null for bad arguments, a failed step or an empty text.
vibevoice_result* vibevoice_transcribe_with_probs_and_context(vibevoice_context* ctx, const float* samples, int32_t n,
                                                              const char* context);
void vibevoice_result_free(vibevoice_result* result);
// The id's piece in byte-encoder form; "" for a null context or an id out of
// range.
const char* vibevoice_token_text(const vibevoice_context* ctx, int32_t id);

struct vibevoice_stream;
// Null for a null context, a non-streaming model, a file without merges or a
// failed prefill.
vibevoice_stream* vibevoice_stream_open(vibevoice_context* ctx, const char* context);
using vibevoice_text_callback = void (*)(const char* text, void* user);
// Windows processed by this call; -1 for a refused call, -2 when a window
// failed (its samples stay pending).
int32_t vibevoice_stream_feed(vibevoice_stream* stream, const float* samples, int32_t n, int32_t is_final,
                              vibevoice_text_callback callback, void* user);
void vibevoice_stream_close(vibevoice_stream* stream);

namespace orvikasr::vibevoice {

// The prompt forms of the offline transcription.
enum class PromptForm { kText, kJson, kLegacy };
struct Prompt {
  std::vector<int32_t> ids;
  int32_t speech_at = 0;  // first placeholder
  bool assistant_header = true;
};
// The form the switch ORVIKASR_VIBEVOICE_ASR_PROMPT asks for on this model,
// and whether the assistant header stays.
PromptForm prompt_form(const vibevoice_context& ctx, bool* assistant_header);
// The offline prompt for T speech frames of n samples with an optional
// context text.
Prompt build_prompt(const vibevoice_context& ctx, int32_t T, int64_t n_samples, const char* context, PromptForm form,
                    bool assistant_header);
// The ids of the audio length printed with two decimals.
std::vector<int32_t> duration_ids(int64_t n_samples);
// The streaming prompt text for a context text (null: none).
std::string streaming_prompt(const char* context);

// The frames of one encoder over samples, frame-major, with the frame count
// and width; empty on failure. `chunked` splits long input.
// The folder of ORVIKASR_VIBEVOICE_DUMP_DIR (legacy VIBEVOICE_DUMP_DIR);
// empty when unset or empty. `dump` writes raw little-endian values as
// "<dir>/<name>.bin" through the engine's developer-file opener (never
// through a link, only into a regular file); nothing when `dir` is empty.
std::string dump_dir();
void dump(const std::string& dir, const std::string& name, const void* data, size_t bytes);
template <class T>
void dump(const std::string& dir, const std::string& name, const std::vector<T>& values) {
  dump(dir, name, values.data(), values.size() * sizeof(T));
}

std::vector<float> run_encoder(vibevoice_context& ctx, const char* prefix, const float* samples, int32_t n, int32_t* T,
                               int32_t* D);
std::vector<float> run_encoder_chunked(vibevoice_context& ctx, const char* prefix, const float* samples, int32_t n,
                                       int32_t* T, int32_t* D);
// The chunk and left-context lengths in samples: the switches' seconds when
// set, rounded down to whole encoder frames, else 300 s and 10 s.
void chunk_lengths(const vibevoice_context& ctx, int64_t* chunk, int64_t* context);
std::vector<float> run_connector(vibevoice_context& ctx, const char* prefix, const std::vector<float>& frames, int32_t T,
                                 int32_t D);
// Loudness normalisation of the encoder input, in place.
void normalize_loudness(std::vector<float>& x);
// Standard normal values from the generator, in blocks of 16.
void fill_randn(float* out, int32_t n, std::mt19937& gen);

// The decoder's switches, each read at its first use (a model's load) and
// kept for the process; both also answer to their bare names (deprecated).
// ORVIKASR_VIBEVOICE_ATTN_PREC: the fused attention runs at F32 precision
// unless the value is exactly "default" (then the backend chooses); on when
// unset. ORVIKASR_VIBEVOICE_BITNET_ACT_QUANT: on when the value begins with
// '1'; the inputs of every layer product then go through bitnet_act_quant.
bool attn_prec_f32_enabled();
bool bitnet_act_quant_enabled();
// Per-row 8-bit absmax fake quantization of x's F32 rows as a graph node:
// a = max |x| over the row, s = 127 / max(a, 1e-5), each value becomes
// clamp(round(x s), -128, 127) / s, halves rounded away from zero.
ggml_tensor* bitnet_act_quant(ggml_context* g, ggml_tensor* x);
namespace detail {
void reset_switches_for_tests();  // both switches are read again at the next load
}  // namespace detail

// The decoder over n rows at n_past on `kv`; the logits of the last row
// (empty on failure).
std::vector<float> run_lm(vibevoice_context& ctx, core_kv_cache::Cache& kv, const float* rows, int32_t n,
                          int32_t n_past);
std::vector<float> embed_tokens(vibevoice_context& ctx, const std::vector<int32_t>& ids);
std::vector<int32_t> tokenize_by_vocab(const vibevoice_context& ctx, const std::string& text);
std::vector<int32_t> tokenize_qwen(const vibevoice_context& ctx, const std::string& text);
std::string detokenize_ids(const vibevoice_context& ctx, const std::vector<int32_t>& ids);
// Arg-max (first on ties) and its softmax probability.
int32_t argmax(const std::vector<float>& logits, float* prob);
// A stream's cache holding at least m positions: doubling from 1024, at
// most max_position_embeddings; false (with a message) past that.
bool ensure_stream_kv(vibevoice_context& ctx, core_kv_cache::Cache& kv, int32_t m);
// The whole buffer through a stream; malloc'd text or null.
char* transcribe_streaming(vibevoice_context& ctx, const float* samples, int32_t n, const char* context);

}  // namespace orvikasr::vibevoice
