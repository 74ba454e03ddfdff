// Pieces the MOSS speech language models share: the language model's layer
// and audio-stream tensor tables (every tensor named when missing, none
// failing the load) and the codecs' weight-normalised projections, rebuilt
// once at load into plain F16 matrices.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "core/blocks/audio_llm.h"
#include "core/blocks/llm_decoder.h"
#include "core/blocks/llm_layer.h"
#include "core/files/loader_frame.h"
#include "core/text/bpe.h"

namespace orvikasr::core_audio_stream_lm {

using LlmLayer = core_llm::Layer;

// One code stream: its audio embedding table and its audio output head.
struct AudioStream {
  ggml_tensor* embed = nullptr;
  ggml_tensor* head = nullptr;
};

// "llm.blk.%u." + the eleven layer tensors, in layer order.
const std::vector<core_frame::TensorRow<LlmLayer>>& llm_layer_table();
// "moss.audio_embed.%u.weight", then "moss.audio_head.%u.weight".
const std::vector<core_frame::TensorRow<AudioStream>>& audio_stream_table();

// The backbone keys of the MOSS speech generators, `<p>.llm.hidden_size`
// to `<p>.llm.rms_norm_eps` under the family's prefix, into members of these
// names.
template <typename HP>
std::vector<core_frame::KeyRow<HP>> llm_keys(const std::string& p) {
  using core_frame::kept_name;
  using core_frame::range;
  constexpr double kMaxDim = 1 << 20;
  return {
      {kept_name(p + ".llm.hidden_size"), &HP::llm_hidden, range(1, kMaxDim)},
      {kept_name(p + ".llm.num_layers"), &HP::llm_layers, range(0, 4096)},
      {kept_name(p + ".llm.num_heads"), &HP::llm_heads, range(1, 4096)},
      {kept_name(p + ".llm.num_kv_heads"), &HP::llm_kv_heads, range(1, 4096)},
      {kept_name(p + ".llm.head_dim"), &HP::llm_head_dim, range(1, 4096)},
      {kept_name(p + ".llm.intermediate_size"), &HP::llm_ffn, range(1, kMaxDim)},
      {kept_name(p + ".llm.vocab_size"), &HP::llm_vocab, range(1, 1 << 24)},
      {kept_name(p + ".llm.max_position_embeddings"), &HP::llm_max_pos, range(1, 1 << 24)},
      {kept_name(p + ".llm.rope_theta"), &HP::llm_rope_theta, range(1e-3, 1e12)},
      {kept_name(p + ".llm.rms_norm_eps"), &HP::llm_rms_eps, range(1e-12, 1.0)},
  };
}

// The keys of the audio-token side that the MOSS speech generators read
// alike, into members of these names: the number of code streams, the
// audio vocabulary and its pad code, the sampling and downsampling rates,
// the marker tokens and the BPE tokenizer's lists.
template <typename HP>
std::vector<core_frame::KeyRow<HP>> audio_token_keys() {
  using core_frame::range;
  return {
      {"moss.n_vq", &HP::n_vq, range(0, 64)},
      {"moss.audio_vocab_size", &HP::audio_vocab, range(1, 1 << 20)},
      {"moss.audio_pad_code", &HP::audio_pad_code},
      {"moss.sampling_rate", &HP::sampling_rate, range(1000, 384000)},
      {"moss.downsample_rate", &HP::downsample_rate, range(1, 1 << 20)},
      {"moss.token.audio_start", &HP::tok_audio_start},
      {"moss.token.audio_end", &HP::tok_audio_end},
      {"moss.token.audio_user_slot", &HP::tok_audio_user_slot},
      {"moss.token.audio_gen_slot", &HP::tok_audio_gen_slot},
      {"moss.token.im_start", &HP::tok_im_start},
      {"moss.token.im_end", &HP::tok_im_end},
      {"moss.token.pad", &HP::tok_pad},
      {"tokenizer.ggml.tokens", &HP::tokens, range(0, 1 << 24)},
      {"tokenizer.ggml.merges", &HP::merges, range(0, 1 << 24)},
  };
}

// The language model's globals of the MOSS speech generators: the token
// embedding (a missing one fails the load), the final norm and the output
// head (named when missing), into members of these names (a `LlmGlobals`
// or a record built on one).
struct LlmGlobals {
  ggml_tensor* embed = nullptr;
  ggml_tensor* final_norm = nullptr;
  ggml_tensor* lm_head = nullptr;  // never tied to the embedding
};

template <typename G = LlmGlobals>
std::vector<core_frame::TensorRow<G>> llm_global_rows() {
  constexpr auto kNamed = core_frame::TensorKind::kReported;
  return {
      {"llm.embed.weight", &G::embed, core_frame::TensorKind::kFatal},
      {"llm.final_norm.weight", &G::final_norm, kNamed, 0, core_gguf::TensorUse::kElementwise},
      {"llm.lm_head.weight", &G::lm_head, kNamed},
  };
}

// A rebuilt weight-norm projection: weight [in, out] and bias [out], F16,
// both allocated by the caller.
struct Projection {
  ggml_tensor* w = nullptr;
  ggml_tensor* b = nullptr;
};

// prefix + "wp0" (one magnitude per output), prefix + "wp1" (outputs rows of
// `n_in` directions) and the optional prefix + "bias" into `dst`:
// w[o] = g[o] * v[o] / |v[o]| (a zero row stays zero), the bias zero-filled
// past the values the file holds. Every stored type goes through its own
// to-float routine. False when wp0 or wp1 is absent, holds the wrong count,
// or has a type without a float conversion.
bool rebuild_projection(const std::map<std::string, ggml_tensor*>& map, const std::string& prefix, int64_t n_in,
                        int64_t n_out, const Projection& dst, const char* tag);

// The opening steps of a MOSS loader: the backends (without a GPU the main
// backend is a CPU backend of its own, with the context's thread count),
// the key table into `c.hp`, the last-wins token and merge maps, and the
// weights on the main backend. False after the failing step's message.
bool open_backends(core_frame::FrameCore& frame, const core_frame::FrameSetup& setup, int32_t n_threads, bool use_gpu);
template <typename Ctx, typename HP>
bool open_and_load(Ctx& c, const char* path, const core_frame::FrameSetup& setup,
                   const std::vector<core_frame::KeyRow<HP>>& keys) {
  if (!open_backends(c.frame, setup, c.params.n_threads, c.params.use_gpu)) return false;
  gguf_context_ptr meta = core_gguf::open_metadata(path);
  if (!meta) return false;
  if (!core_frame::read_keys(meta.get(), keys, c.hp, setup.tag)) return false;
  meta.reset();
  if (!c.hp.tokens.empty()) c.token_ids = core_frame::last_wins(c.hp.tokens);
  c.merge_ranks = core_frame::last_wins(c.hp.merges);
  return core_gguf::load_weights(path, c.frame.main, setup.tag, c.frame.weights);
}

// ------------------------------------------------------------------
// The MOSS recognisers (transcription, diarisation): their log-mel front
// end, the chunk and window arithmetic of their encoders, the prompt
// pieces, and greedy decoding on the shared decoder step.

// Log-mel of 16 kHz PCM: periodic Hann of 400, Slaney bank, log10 power
// clamped to max - 8 and scaled (v + 4) / 4, band-major [n_mels][T]. T is
// n / 160 frames (one frame for audio shorter than a hop), or with
// `every_frame` all 1 + n / 160 frames of the centred STFT. Empty when the
// audio gives no frame.
std::vector<float> log_mel(const float* pcm, int32_t n_samples, int32_t n_mels, int32_t n_threads, int32_t& n_frames,
                           bool every_frame = false);

// Tokens the convolution stem keeps of a chunk of `v` frames when chunks are
// `chunk` frames long; the chunk arithmetic over T frames; the attention
// block in tokens (0: one block); the additive [N][N] block mask.
int64_t chunk_tokens(int64_t v, int64_t chunk);
int64_t encoder_tokens(int64_t n_frames, int64_t chunk);
int64_t block_tokens(uint32_t n_window, uint32_t n_window_infer);
std::vector<float> block_mask(int64_t n_tokens, int64_t block);

// Diarisation windows: 30 s of samples each, and the encoder frames a window
// of `valid` samples keeps.
inline constexpr int64_t kWindowSamples = 30 * 16000;
int64_t window_frames(int64_t valid, uint32_t merge);

// The audio section of the diarisation prompt: `n_audio` placeholders with
// the spoken-out second counts every `every_s` seconds between them (`digit`
// holds the ids of '0'..'9').
std::vector<int32_t> audio_section(int32_t n_audio, int32_t placeholder, uint32_t every_s, float per_second,
                                   const std::vector<int32_t>& digit);

// The MOSS audio model file that transcription and question answering
// both read: the encoder's and adapter's keys under the family's prefix,
// with the published model's defaults, and the special ids of its prompt.
// A context takes them as a base (with core_audio_llm::LlmKeys, whose keys
// are `prefix` + kLlmKeySuffixes).
struct AudioModelKeys {
  // The encoder: bands, layers, width, heads, feed-forward width (read
  // only), stem channels, position table rows, output width, norm epsilon.
  uint32_t n_mels = 128, enc_layers = 32, d_model = 1280, enc_heads = 20, enc_ffn = 5120;
  uint32_t stem_channels = 480, max_source_pos = 1500, output_dim = 1280;
  float enc_eps = 1e-5f;
  // The adapter's inner width, shown in the load summary.
  uint32_t adapter_hidden = 8192;
  // The prompt's special ids.
  uint32_t bos_id = 151643, eos_id = 151645, audio_start_id = 151669, audio_end_id = 151670;
};
// The key rows of both: "<prefix>.enc.num_mel_bins" ... "<prefix>.audio_end_id"
// and the decoder's "<prefix>.llm.num_layers" ... "<prefix>.llm.rms_norm_eps",
// with the ranges the graphs support. `check` also refuses an encoder width
// the heads do not divide.
struct AudioModelTables {
  std::vector<core_keys::Key<AudioModelKeys>> model;
  std::vector<core_keys::Key<core_audio_llm::LlmKeys>> llm;

  void read(const gguf_context* g, AudioModelKeys& m, core_audio_llm::LlmKeys& l) const;
  bool check(const AudioModelKeys& m, const core_audio_llm::LlmKeys& l, const char* tag) const;
};
AudioModelTables audio_model_tables(const std::string& prefix);
// The three 3x3 convolutions of the stem, "enc.conv1" .. "enc.conv3" with
// ".weight" and ".bias".
void bind_conv2d_stem(core_frame::Binder& b, ggml_tensor* (&w)[3], ggml_tensor* (&bias)[3]);

// The C interface's log-mel (log_mel above): a malloc'ed copy with its band
// and frame counts (either out pointer may be null); null for no input or
// no frame.
float* log_mel_out(const float* pcm, int32_t n_samples, uint32_t n_mels, int32_t n_threads, int32_t* out_n_mels,
                   int32_t* out_n_frames);

// The MOSS vocabulary's special pieces and caller text, and the decoding
// pieces, are the audio-LLM recognisers' (core_audio_llm).
using core_audio_llm::argmax_finite;
using core_audio_llm::loop_fix;
using core_audio_llm::overlay_specials;
using core_audio_llm::tokenize;

}  // namespace orvikasr::core_audio_stream_lm
