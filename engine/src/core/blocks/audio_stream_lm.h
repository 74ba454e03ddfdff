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

#include "core/blocks/llm_decoder.h"
#include "core/files/loader_frame.h"
#include "core/text/bpe.h"

namespace orvikasr::core_moss {

struct LlmLayer {
  ggml_tensor* attn_norm = nullptr;
  ggml_tensor* wq = nullptr;
  ggml_tensor* wk = nullptr;
  ggml_tensor* wv = nullptr;
  ggml_tensor* wo = nullptr;
  ggml_tensor* q_norm = nullptr;
  ggml_tensor* k_norm = nullptr;
  ggml_tensor* ffn_norm = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
};

// One code stream: its audio embedding table and its audio output head.
struct AudioStream {
  ggml_tensor* embed = nullptr;
  ggml_tensor* head = nullptr;
};

// "llm.blk.%u." + the eleven layer tensors, in layer order.
const std::vector<core_frame::TensorRow<LlmLayer>>& llm_layer_table();
// "moss.audio_embed.%u.weight", then "moss.audio_head.%u.weight".
const std::vector<core_frame::TensorRow<AudioStream>>& audio_stream_table();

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

// Writes (id, text) entries over the token list (ids past the list are
// skipped), moving the map entry of the replaced text.
void overlay_specials(std::vector<std::string>& tokens, core_bpe::Vocab& map,
                      const std::vector<std::pair<int32_t, const char*>>& specials);

// Caller text as ids: "<|name|>" pieces the map holds become their ids, the
// rest is plain byte-level BPE word by word.
std::vector<int32_t> tokenize(const core_bpe::Vocab& map, const core_bpe::Merges& merges, const std::string& text);

// The id of the largest finite logit (first wins); -1 when none is finite.
int32_t argmax_finite(const float* logits, int32_t n);

// Greedy decoding after the prompt pass: `logits` (taken over) are the
// prompt's, the prompt fills `n_prompt` positions. Stops at `eos` (not
// kept), at `budget` ids, at logits with no finite value, or when a step
// fails.
struct Greedy {
  int32_t budget = 512;
  int32_t eos = 0;
  int32_t n_prompt = 0;
  int32_t verbosity = 0;
  int32_t print_steps = 0;  // steps printed at verbosity >= print_level
  int32_t print_level = 1;
  const char* tag = "moss";
};
std::vector<int32_t> greedy(const core_llm::Model& m, const core_llm::Runner& r, core_kv_cache::Cache& kv,
                            float* logits, int32_t n_vocab, const Greedy& g);

// The bytes of the ids (ids outside the list skipped), then the word-loop
// fix unless `no_loopfix` is on.
std::string ids_text(const std::vector<std::string>& vocab, const std::vector<int32_t>& ids);
std::string loop_fix(const std::string& text, const char* no_loopfix_switch, const char* tag, int32_t verbosity);

// The checks a MOSS language model passes at load: the step's shapes, the
// logits the file announces within the output rows, every fixed prompt id
// within the embedding rows and the logits. False after a message.
bool check_llm(const core_llm::Model& m, const char* tag, uint32_t vocab_size,
               const std::vector<std::pair<const char*, int64_t>>& ids);

// A malloc'ed copy (with its NUL); null when allocation fails.
char* c_copy(const std::string& text);

// What a MOSS recogniser's context holds besides its audio side: the
// backends, weights, scheduler, cache, vocabulary and the language model as
// the shared step sees it. Members are released in reverse order (the
// scheduler and buffers before the backends).
struct AsrCore {
  ggml_backend_ptr main;
  ggml_backend_ptr cpu;  // null when the main backend is the CPU backend
  core_gguf::WeightLoad wl;
  ggml_backend_sched_ptr sched;
  std::vector<uint8_t> meta;
  core_kv_cache::Cache kv;
  std::vector<std::string> vocab;
  core_bpe::Vocab map;
  core_bpe::Merges merges;
  std::vector<core_llm::Layer> layers;
  ggml_tensor* embd = nullptr;
  ggml_tensor* final_norm = nullptr;
  ggml_tensor* output = nullptr;
  core_llm::Shape shape;
  int32_t n_threads = 4;
  const char* tag = "moss";

  // The main backend (a GPU one when asked and present, else the CPU with
  // n_threads; `force_cpu_switch` on keeps the CPU) and a second CPU
  // backend for what the main one cannot run. False when none is created.
  bool open_backends(bool use_gpu, const char* force_cpu_switch);
  // The encoder's attention: the fused flash kernel unless `manual_switch`
  // is on or the main backend is a Vulkan one; `flash_switch` on wins over
  // both. With `say_vulkan` the Vulkan choice is explained on standard error.
  bool encoder_flash(const char* flash_switch, const char* manual_switch, bool say_vulkan) const;
  // The scheduler over the backends and the graph metadata buffer.
  bool make_sched(size_t graph_nodes);
  core_llm::Model model() const;
  core_llm::Runner runner();
  // A zeroed cache of `max_ctx` positions (the earlier one released first);
  // the type follows ORVIKASR_KV_QUANT. A cache that is large enough is
  // cleared and kept.
  bool kv_reserve(int32_t max_ctx);
  // Resets the scheduler, allocates `gf`, lets `set_inputs` fill the inputs
  // and computes; false after "<tag>: <what> alloc failed" or "... compute
  // failed".
  bool compute(ggml_cgraph* gf, const std::function<void()>& set_inputs, const char* what);
  // A no-alloc ggml context over `meta`.
  ggml_context_ptr graph_context();
};

// The recognisers' small shared helpers: a developer switch that is on when
// its value starts with '1'; the shared decoder layer's eleven tensor slots
// in the order of the families' suffix tables (attention norm, Q, K, V,
// output, Q norm, K norm, feed-forward norm, gate, up, down); a host copy of
// `n` floats of a computed tensor (malloc'd, at least one element; null when
// out of memory).
bool switch_on(const char* name);
// A tensor that is present, of shape `ne` and of a type fit for `use`;
// false after a message naming it.
bool need(ggml_tensor* t, std::initializer_list<int64_t> ne, core_gguf::TensorUse use, const char* tag);
// The adapters' gated projection: down x (silu(gate x) * (up x)).
ggml_tensor* gated_mlp(ggml_context* g, ggml_tensor* gate, ggml_tensor* up, ggml_tensor* down, ggml_tensor* x);
// The graph size of the recognisers' graphs.
inline constexpr size_t kGraphNodes = 16384;
ggml_tensor** llm_layer_slot(core_llm::Layer& l, int i);
float* copy_floats_out(ggml_tensor* t, size_t n);

}  // namespace orvikasr::core_moss
