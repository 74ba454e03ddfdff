// OmniASR: a wav2vec2-style recogniser on raw 16 kHz PCM (strided
// convolutions, a projection, a grouped positional convolution and a pre-norm
// transformer encoder) ending in a CTC head decoded greedily.
//
// One model-file format carries two variants ("omniasr.model_type"): 0 ends
// in the CTC head; 1 projects the encoder frames into a decoder-only
// language model (the shared decoder step, adjacent-pair rotary positions)
// that decodes each segment of at most 15 s after a prefix of the frames,
// the language markers, the segment marker and the start token.
//
// Loading checks every count and every tensor shape the encoder graph uses,
// so a loaded context never reaches a graph it cannot build. A context
// serves one call at a time.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "core/blocks/audio_llm.h"
#include "core/blocks/llm_decoder.h"
#include "core/decoding/kv_cache.h"
#include "core/files/gguf_loader.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

struct omniasr_context_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t max_new_tokens = 512;
  int32_t verbosity = 1;
  const char* language = nullptr;  // copied by the context
  bool use_gpu = true;
  float temperature = 0.0f;
  int32_t beam_size = 1;
};

// Timing of one transcription call (ggml's microsecond clock), zeroed at its
// start; the prefill and decode fields only for the language-model variant.
struct omniasr_perf {
  int64_t total_us = 0;
  int64_t normalize_us = 0;
  int64_t enc_alloc_us = 0;
  int64_t enc_compute_us = 0;
  int64_t enc_read_us = 0;
  int64_t prefill_alloc_us = 0;
  int64_t prefill_compute_us = 0;
  int64_t decode_alloc_us = 0;
  int64_t decode_compute_us = 0;
  int64_t readback_us = 0;
  int32_t decode_steps = 0;
  int32_t enc_nodes = 0;
  int32_t prefill_nodes = 0;
  int32_t decode_nodes = 0;
};

namespace orvikasr::omniasr {
// One layer of the convolution stack: the kernel, its bias, the layer norm.
struct ConvLayer {
  ggml_tensor* conv_w = nullptr;
  ggml_tensor* conv_b = nullptr;
  ggml_tensor* ln_w = nullptr;
  ggml_tensor* ln_b = nullptr;
};

// The tensors the encoder graph reads, bound and checked at load. The
// positional convolution is used when the file holds both its kernel and
// its bias; the CTC head only by the CTC variant, the projection into the
// decoder only by the language-model one.
struct Weights {
  std::vector<ConvLayer> cnn;
  ggml_tensor* post_ln_w = nullptr;
  ggml_tensor* post_ln_b = nullptr;
  ggml_tensor* proj_w = nullptr;
  ggml_tensor* proj_b = nullptr;
  ggml_tensor* pos_conv_w = nullptr;
  ggml_tensor* pos_conv_b = nullptr;
  std::vector<core_audio_encoder::Layer> enc;
  ggml_tensor* enc_ln_w = nullptr;
  ggml_tensor* enc_ln_b = nullptr;
  ggml_tensor* enc_proj_w = nullptr;
  ggml_tensor* enc_proj_b = nullptr;
  ggml_tensor* ctc_w = nullptr;
  ggml_tensor* ctc_b = nullptr;
};
}  // namespace orvikasr::omniasr

struct omniasr_context {
  int32_t d_model = 1024;
  int32_t d_ffn = 4096;
  int32_t n_heads = 16;
  int32_t n_enc_layers = 24;
  int32_t n_cnn_layers = 7;
  int32_t vocab_size = 9812;
  int32_t bos_id = 0;
  int32_t eos_id = 2;
  int32_t pad_id = 1;
  int32_t unk_id = 3;
  int32_t head_dim = 64;
  int32_t model_type = 0;
  int32_t n_special_tokens = 0;
  int32_t d_dec = 4096;
  int32_t d_ffn_dec = 2816;
  int32_t n_heads_dec = 8;
  int32_t n_dec_layers = 12;
  int32_t head_dim_dec = 512;
  int32_t n_langs = 0;
  float segment_secs = 15.0f;
  // The backends, weights, scheduler, vocabulary, and for the
  // language-model variant its decoder (the layers "dec.<i>.") and cache.
  orvikasr::core_audio_llm::Core core;
  std::vector<std::string>& vocab = core.vocab;
  orvikasr::core_kv_cache::Cache& kv = core.kv;
  std::vector<int32_t> cnn_strides;
  std::vector<std::string> lang_codes;
  int32_t n_threads = 4;
  int32_t verbosity = 1;
  std::string language;
  bool use_gpu = true;
  int32_t beam_size = 1;
  int32_t max_new_tokens = 512;
  float temperature = 0.0f;
  uint64_t seed = 0;
  int32_t ctc_vocab = 0;  // output width of the CTC head
  // The language rows (language-model variant), read through the decoder's
  // lookup.
  ggml_tensor* lang_emb = nullptr;
  orvikasr::omniasr::Weights w;
  omniasr_perf* perf = nullptr;  // the running call's record, set for that call only

  omniasr_context() = default;
  omniasr_context(const omniasr_context&) = delete;
  omniasr_context& operator=(const omniasr_context&) = delete;
};

omniasr_context_params omniasr_context_default_params();
// Null (with the reason on standard error) when the file cannot be used.
omniasr_context* omniasr_init_from_file(const char* path, const omniasr_context_params* params);
void omniasr_free(omniasr_context* ctx);
void omniasr_set_beam_size(omniasr_context* ctx, int32_t n);
// The piece of a vocabulary entry; "" for a null context or an id out of range.
const char* omniasr_token_text(const omniasr_context* ctx, int32_t id);

// malloc'd text (free with free), or null for bad arguments, a failed graph
// or a text empty after trimming.
char* omniasr_transcribe(omniasr_context* ctx, const float* pcm, int32_t n_samples);
// The same, and the T x V logits (frame-major, malloc'd) with V and T in the
// given destinations; each destination is cleared first.
char* omniasr_transcribe_with_logits(omniasr_context* ctx, const float* pcm, int32_t n_samples, float** logits,
                                     int32_t* n_vocab, int32_t* n_frames);

// Tokens of the language-model variant with one probability each.
struct omniasr_result {
  char* text = nullptr;
  int32_t* token_ids = nullptr;
  float* probs = nullptr;
  int32_t n_tokens = 0;
};
// Null for the CTC variant, bad arguments or an empty text.
omniasr_result* omniasr_transcribe_with_probs(omniasr_context* ctx, const float* pcm, int32_t n_samples);
void omniasr_result_free(omniasr_result* result);

// (Re)creates the decoder cache for `capacity` positions; false (after a
// message) when it cannot be allocated: the cache is then absent.
bool omniasr_kv_alloc(omniasr_context* ctx, int32_t capacity);

// The performance report of one call over n_samples of 16 kHz audio on
// standard error, every line beginning "omniasr:"; null is ignored.
void omniasr_perf_report(const omniasr_perf* perf, int32_t n_samples);

namespace orvikasr::omniasr {
// The language id: the position in the file's codes + 1, short codes through
// their long forms; 417 when none is given or found.
int32_t language_id(const omniasr_context& ctx, const std::string& language);
// Runs n rows of decoder input at positions n_past.. and returns the logits
// of the last (empty on failure); the pass's times go to the running call's
// record as the prefill or as one decode step.
std::vector<float> decoder_logits(omniasr_context& ctx, const float* rows, int32_t n, int32_t n_past,
                                  bool prefill = false);
// Decoder input rows of token ids (empty when an id is outside the rows).
std::vector<float> token_rows(omniasr_context& ctx, const std::vector<int32_t>& ids);
// The segments (first frame, frame count) T encoder frames are decoded in.
std::vector<std::pair<int32_t, int32_t>> segment_plan(const omniasr_context& ctx, int32_t T);
// The decoded ids of encoder frames (T x d_dec, frame-major), with their
// probabilities.
std::vector<int32_t> decode_frames(omniasr_context& ctx, const std::vector<float>& frames, int32_t T,
                                   std::vector<float>* probs);

// Frames the convolution stack gives for n samples (0 when too short).
int64_t frame_count(const omniasr_context& ctx, int64_t n_samples);
// Greedy CTC over T x V frame-major logits: the argmax of every frame (first
// maximum wins), emitted when not the blank (0) and not equal to the previous
// frame's argmax.
std::vector<int32_t> ctc_greedy(const float* logits, int32_t V, int32_t T);
// The text of emitted ids: special and out-of-vocabulary ids skipped, the
// word mark U+2581 turned into a space, outer spaces trimmed; `untrimmed`,
// when given, gets the length before the trim.
std::string ids_text(const omniasr_context& ctx, const std::vector<int32_t>& ids, size_t* untrimmed = nullptr);
// Mean 0, variance 1 (epsilon 1e-5), in place.
void normalize_pcm(std::vector<float>& x);

// Developer switches, all off by default:
// - ORVIKASR_OMNIASR_DUMP_DIR (bare OMNIASR_DUMP_DIR, deprecated): a writable
//   directory that receives the call's intermediate tensors as raw float32
//   files "<dir>/<name>.bin" (pcm_norm, cnn_out, proj_out, pos_conv_out,
//   enc_layer_<i>, logits or encoder_output), each told on standard error.
//   Read at every call; a value that is not a writable directory is refused
//   with a message and nothing is written.
// - ORVIKASR_OMNIASR_BENCH (bare OMNIASR_BENCH, deprecated): set, non-empty
//   and not beginning with '0' (read once per process), the stages
//   "pcm_normalize" and "encoder" print their wall time; set to any
//   non-empty value ("0" included) it also asks for the performance report,
//   which verbosity 2 or more prints too.
// The dump directory of this call: empty when dumping is off or refused.
std::string dump_dir();
bool bench_on();
bool perf_report_wanted(int32_t verbosity);
// Writes n floats to "<dir>/<name>.bin" (a regular file, never through a
// link); false when it cannot.
bool dump_floats(const std::string& dir, const char* name, const float* data, size_t n, std::string* path);
namespace detail {
void reset_switches_for_tests();  // the bench switch is read again at its next use
}  // namespace detail
}  // namespace orvikasr::omniasr
