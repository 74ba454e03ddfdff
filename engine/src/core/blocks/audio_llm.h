// What the audio-LLM recognisers share (an audio encoder, an adapter to the
// language model's width, a prompt with the audio rows spliced in, and a
// decoder on the shared step): the context core that holds the backends,
// weights, scheduler, cache, vocabulary and language model; the binding of
// the encoder and decoder layers through a family's suffix tables and the
// checks of what was bound; the loading steps (backends, weights with the
// decoder layers split between GPU and CPU, scheduler) for the families
// that keep their own members; the encoder graph's inputs, frame stacking
// and its pass; the splice of the audio rows into the embedded prompt;
// greedy decoding with the loop fix and the rules a family adds to it
// (stop ids, suppressions, penalties, its own cache reservation); the
// decoding with per-token probabilities (greedy or sampled, beam) over a
// family's C steps and its result record; and the caller text's tokenizer.
// A family file keeps its names, its graphs, its prompt, its rules and any
// search of its own (a beam search after `prefill`).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/mel.h"
#include "core/blocks/audio_transformer_encoder.h"
#include "core/blocks/llm_decoder.h"
#include "core/decoding/beam_decode.h"
#include "core/decoding/kv_cache.h"
#include "core/decoding/llm_decode_loops.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/gguf_loader.h"
#include "core/files/key_table.h"
#include "core/files/loader_frame.h"
#include "core/files/tensor_binder.h"
#include "core/runtime/context_params.h"
#include "core/text/bpe.h"
#include "core/text/tekken.h"
#include "core/transcript/token_result.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

namespace orvikasr::core_audio_llm {

// ------------------------------------------------------------------ binding

// Tensors are bound through core_frame::Binder (core/files/tensor_binder.h),
// which a family makes over its weight map or takes from `Core::binder`.

// The encoder layers `prefix` + index + "." + suffix, one suffix per slot of
// core_audio_encoder::Layer (null: the layer has no such tensor); a slot
// marked in `optional` may be absent.
void bind_encoder(core_frame::Binder& b, std::vector<core_audio_encoder::Layer>& layers, uint32_t n,
                  const std::string& prefix, const char* const (&suffixes)[core_audio_encoder::kLayerSlots],
                  const bool* optional = nullptr);

// The decoder layers `prefix` + index + "." + suffix, one suffix per slot of
// `llm_layer_slot` (attention norm, Q, K, V, output, Q norm, K norm,
// feed-forward norm, gate, up, down; null: the layer has no such tensor); a
// slot marked in `optional` may be absent.
void bind_decoder(core_frame::Binder& b, std::vector<core_llm::Layer>& layers, uint32_t n, const std::string& prefix,
                  const char* const (&suffixes)[11], const bool* optional = nullptr);
// The decoder layers' names in the common llama-style files (those of
// core_llm::bind_layer: no Q or K norm).
inline constexpr const char* kPlainDecoderSuffixes[11] = {
    "attn_norm.weight", "attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_output.weight", nullptr, nullptr,
    "ffn_norm.weight",  "ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"};

// The optional projection biases of the decoder layers bound above: the
// query, key and value biases `prefix` + index + "." + suffix (null: the
// layer has no such bias).
void bind_decoder_biases(core_frame::Binder& b, std::vector<core_llm::Layer>& layers, const std::string& prefix,
                         const char* const (&suffixes)[3]);

// A tensor that is present, of shape `ne` and of a type fit for `use`;
// false after a message naming it.
bool need(ggml_tensor* t, std::initializer_list<int64_t> ne, core_gguf::TensorUse use, const char* tag);

// Every encoder layer of width `d` (the feed-forward width read from the up
// projection): norms, projections and feed-forward tensors against their
// shapes and types, the attention biases where the layer has them. False
// after the first layer with a refused tensor.
bool check_encoder(const std::vector<core_audio_encoder::Layer>& layers, int64_t d, const char* tag);

// Shape and type checks that go on after a refusal, so that every tensor a
// file gets wrong is named (core_gguf::check_tensor_shape's and
// check_tensor_type's lines); a null tensor passes (binding has named it).
// `ok` is false once one check failed.
struct Checker {
  const char* tag;
  bool ok = true;

  void shape(const ggml_tensor* t, std::initializer_list<int64_t> ne);
  void type(const ggml_tensor* t, core_gguf::TensorUse use);
  // A vector of n F32 values; an [in, out] matrix of a product's types.
  void vec(const ggml_tensor* t, int64_t n);
  void mat(const ggml_tensor* t, int64_t in, int64_t out);
  // The two-convolution stem over `n_mels` bands to width `d`: kernels of
  // three taps, their biases.
  void conv1d_stem(const ggml_tensor* w1, const ggml_tensor* b1, const ggml_tensor* w2, const ggml_tensor* b2,
                   int64_t n_mels, int64_t d);
  // Every encoder layer of width `d` (the feed-forward width read from the
  // up projection).
  void encoder(const std::vector<core_audio_encoder::Layer>& layers, int64_t d);
  // Two projections with biases from width `in` to `out` through the inner
  // width read from the first.
  void mlp(const ggml_tensor* w1, const ggml_tensor* b1, const ggml_tensor* w2, const ggml_tensor* b2, int64_t in,
           int64_t out);
};

// An encoder whose heads times their width make its width; false after
// "<tag>: <what> <heads> x head_dim <head_dim> differs from d_model <d>".
bool heads_make_width(const char* tag, const char* what, uint32_t heads, uint32_t head_dim, uint32_t d_model);

// Every fixed id of the file within the embedding rows and the logits of
// `m` (core_llm::check_id's line for each that is not); false when one is
// not.
bool check_ids(const core_llm::Model& m, const char* tag, std::initializer_list<std::pair<const char*, int64_t>> ids);

// A gated projection's three matrices from width `in` to `out` (the inner
// width read from the gate); false after a message.
bool check_gated(ggml_tensor* gate, ggml_tensor* up, ggml_tensor* down, int64_t in, int64_t out, const char* tag);

// A gated projection, down x (silu(gate x) * (up x)), bound from `prefix` +
// "gate.weight", "up.weight" and "down.weight".
struct Gated {
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
};
Gated bind_gated(core_frame::Binder& b, const std::string& prefix);
inline bool check_gated(const Gated& p, int64_t in, int64_t out, const char* tag) {
  return check_gated(p.gate, p.up, p.down, in, out, tag);
}

// The Whisper-style front of an audio encoder, bound under `prefix`: the
// two convolutions "conv.1." and "conv.2." (weight and bias), the position
// table "embed_positions", the final norm "ln_post." (weight and bias), and
// the bank and window of the log-mel when the file carries them
// ("mel_filters", "mel_window").
struct EncoderFront {
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
  ggml_tensor *mel_filters = nullptr, *mel_window = nullptr;
};
EncoderFront bind_encoder_front(core_frame::Binder& b, const std::string& prefix);

// An encoder width that the heads divide; false after a message.
bool whole_heads(const char* tag, uint32_t d_model, uint32_t heads);

// The decoder's hyper-parameters as a recogniser's file gives them. A
// context takes them as a base, with its family's defaults.
struct LlmKeys {
  uint32_t llm_layers = 0;
  uint32_t llm_hidden = 0;
  uint32_t llm_heads = 0;
  uint32_t llm_kv_heads = 0;
  uint32_t llm_head_dim = 0;
  uint32_t llm_ffn = 0;
  uint32_t vocab_size = 0;
  uint32_t max_pos = 0;
  float rope_theta = 0.0f;
  float rms_eps = 0.0f;
};
// The key rows `prefix` + suffix, one suffix per member of LlmKeys in its
// order (null: the file has no such key), with the ranges the shared step
// supports.
std::vector<core_keys::Key<LlmKeys>> llm_keys(const std::string& prefix, const char* const (&suffixes)[10]);

// ----------------------------------------------------------------- loading
// (A CPU backend with the GPU choice beside it: core_frame::cpu_and_gpu_backends.)

// The main backend in `main` (the engine's GPU backend with `use_gpu` when
// there is one, else a CPU backend) and a second CPU backend in `cpu`, the
// CPU ones with `n_threads`. False after "<tag>: cannot create a compute
// backend".
bool open_main_and_cpu(ggml_backend_ptr& main, ggml_backend_ptr& cpu, int32_t n_threads, bool use_gpu, const char* tag);

// The C interface's open: `open()`'s context, or null after "<tag>: out of
// memory while loading '<path>'" when an allocation on the way fails.
template <class Open>
auto open_or_null(const char* path, const char* tag, Open&& open) -> decltype(open()) {
  try {
    return open();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory while loading '%s'\n", tag, path);
    return nullptr;
  }
}

// The weights on `main`. With a `main` that is not a CPU backend, a `prefix`
// and ORVIKASR_N_GPU_LAYERS = n (0 <= n < n_layers), the layers `prefix`<i>
// from n on load on `cpu` instead, and the split is said on standard error.
// False after "<tag>: failed to load weights from '<path>'" (the path bare
// with `quote_path` false).
bool load_weights_split(const char* path, ggml_backend_t main, ggml_backend_t cpu, const char* prefix,
                        uint32_t n_layers, const char* tag, core_gguf::WeightLoad& wl, bool quote_path = true);

// The frame loads of a recogniser whose decoder layers "blk.<i>." are split
// by ORVIKASR_N_GPU_LAYERS: a CPU backend from the GPU choice is replaced by
// the one the frame opened; graphs of `nodes` nodes.
core_frame::FrameSetup decoder_split_setup(const char* tag, size_t nodes);

// The load of a recogniser on the loader frame (`setup` from
// decoder_split_setup) whose file carries a tekken tokenizer: the backends,
// the file's keys (`read`) and their checks (`check`), the special pieces
// "tokenizer.tekken.specials" (as many as `n_specials` says, read by `read`)
// into `tok`, then the weights with the decoder's `n_layers` (read by
// `read`). `unreadable` (when given) tells a file whose metadata does not
// open. False at the first step that fails.
struct TekkenFrame {
  std::function<void(const gguf_context*)> read;
  std::function<bool()> check;
  std::function<void()> unreadable;
  const uint32_t* n_specials = nullptr;
  const uint32_t* n_layers = nullptr;
};
bool load_tekken_frame(core_frame::FrameCore& fc, core_frame::FrameSetup& setup, const char* path, int32_t n_threads,
                       bool use_gpu, core_tekken::Tokenizer& tok, const TekkenFrame& s);
// The byte blob "tokenizer.tekken.vocab_tensor" of the loaded weights into
// `tok`, at most `max_records` pieces; a file without it keeps no pieces.
// The blob is F32 (and 1-D with `one_dim`): else false after "<tag>: tensor
// 'tokenizer.tekken.vocab_tensor' is not F32" (or "... is not a 1-D F32
// tensor").
bool load_tekken_blob(const core_frame::FrameCore& fc, core_tekken::Tokenizer& tok, uint32_t max_records,
                      bool one_dim, const char* tag);
// The frame's scheduler with the importance-matrix collector hooked in.
bool frame_scheduler(core_frame::FrameCore& fc, const core_frame::FrameSetup& setup);
// The load's summary line of such a recogniser: "<tag>: loaded <path>  (audio
// <n> layers, llm <n> layers, vocab <n>, tekken <n> specials + <n> BPE)", the
// tekken counts as the file's keys state them.
void say_tekken_loaded(const char* tag, const char* path, uint32_t audio_layers, uint32_t llm_layers,
                       uint32_t vocab_size, uint32_t n_specials, uint32_t n_vocab);

// The scheduler over `main` and, when `main` is not a CPU backend, `cpu`
// for what it cannot run, with the importance-matrix collector hooked in;
// `meta` (when given) sized for graphs of `nodes`. False after "<tag>:
// cannot create the backend scheduler".
bool open_sched(ggml_backend_sched_ptr& sched, std::vector<uint8_t>* meta, ggml_backend_t main, ggml_backend_t cpu,
                size_t nodes, const char* tag);

// ---------------------------------------------------------- the audio side

// The inputs of an encoder graph: the log-mel frames [n_frames, n_mels]
// ("mel") and the frame positions, I32 [n] ("enc_positions"), that
// `fill_positions` sets to 0..n-1 once the graph is allocated (a null
// tensor is skipped: an encoder without rotary positions makes none).
ggml_tensor* mel_input(ggml_context* g, int64_t n_frames, int64_t n_mels);
ggml_tensor* position_input(ggml_context* g, int64_t n);
void fill_positions(ggml_tensor* pos);

// One pass of an encoder graph ending at `out`: the frames `mel` into its
// input `in` (as many floats as `in` holds), the positions into `pos` (null:
// none), `out` computed (on run_graph's threads) into a malloc'ed host copy.
// Null after run_graph's line or when out of memory.
float* run_encoder(ggml_backend_sched_t sched, ggml_cgraph* gf, ggml_tensor* in, const float* mel, ggml_tensor* pos,
                   ggml_tensor* out, const char* tag, int32_t n_threads);

// The C interface's copy of computed log-mel features: `mel` malloc'ed,
// its `n_mels` bands and `n_frames` frames told through the out pointers.
// Null when there is no frame (after "<tag>: <n_samples> samples are too
// short for one frame of features") or no memory.
float* mel_copy(const std::vector<float>& mel, int32_t n_mels, int32_t n_frames, int32_t n_samples, const char* tag,
                int32_t* out_n_mels, int32_t* out_n_frames);

// The log-mel of `pcm` by `p` with the window (n_fft values) and the bank
// ([n_mels, n_fft / 2 + 1], the bins of each frequency side by side) the
// file carries as F32 tensors, copied out as mel_copy does.
float* file_bank_mel(const float* pcm, int32_t n_samples, const ggml_tensor* window, const ggml_tensor* bank,
                     const core_mel::Params& p, const char* tag, int32_t* out_n_mels, int32_t* out_n_frames);

// The first n * k rows of `x` [d, T] stacked k side by side: [d * k, n].
ggml_tensor* stack_frames(ggml_context* g, ggml_tensor* x, int64_t k, int64_t n);

// One pass of a graph on `sched`: reset, allocate `gf`, let `set_inputs`
// fill its inputs, compute on `n_threads` CPU threads less those the rest
// of the machine takes (core_threads::for_compute; 0 leaves the backends'
// counts as they were set). False after "<tag>: failed to alloc <what>
// graph" or "<tag>: <what> graph compute failed".
bool run_graph(ggml_backend_sched_t sched, ggml_cgraph* gf, const std::function<void()>& set_inputs, const char* tag,
               const char* what, int32_t n_threads);

// --------------------------------------------------------------- the prompt

// The positions from `from` on that hold `placeholder`, at most `at_most`.
std::vector<size_t> placeholder_slots(const std::vector<int32_t>& ids, int32_t placeholder, size_t from,
                                      size_t at_most);
// Writes row j of `rows` (`width` floats each) over row slots[j] of the
// embedded prompt `emb`.
void splice_rows(float* emb, const std::vector<size_t>& slots, const float* rows, size_t width);

// A 2-D convolution stem: three 3x3 kernels over `n_mels` bands with `C`
// channels, their biases, and the projection of the flattened channels
// (C times the bands left after three stride-2 steps) to width `d`.
bool check_conv2d_stem(ggml_tensor* const (&w)[3], ggml_tensor* const (&b)[3], ggml_tensor* proj, int64_t n_mels,
                       int64_t C, int64_t d, const char* tag);

// Writes (id, text) entries over the token list (ids past the list are
// skipped), moving the map entry of the replaced text.
void overlay_specials(std::vector<std::string>& tokens, core_bpe::Vocab& map,
                      const std::vector<std::pair<int32_t, const char*>>& specials);

// The token list of "tokenizer.ggml.tokens", the map from piece to id and the
// ranks of "tokenizer.ggml.merges"; of equal pieces the first keeps its id
// with `first_wins`, else the last, and so for equal merges with
// `merges_first_wins`. With a `cap` (a vocabulary size the file gives) the
// list holds exactly `cap` pieces: pieces past it are dropped and never
// indexed, pieces the file lacks stay empty and unindexed.
inline constexpr size_t kNoCap = static_cast<size_t>(-1);
void read_bpe(const gguf_context* g, std::vector<std::string>& vocab, core_bpe::Vocab& map, core_bpe::Merges& merges,
              bool first_wins, bool merges_first_wins, size_t cap = kNoCap);
inline void read_bpe(const gguf_context* g, std::vector<std::string>& vocab, core_bpe::Vocab& map,
                     core_bpe::Merges& merges, bool first_wins) {
  read_bpe(g, vocab, map, merges, first_wins, first_wins);
}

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
  const char* tag = "audio_llm";
  // With `pieces` the printed steps also show each id's stored piece
  // (" token='<piece>'", "?" outside the list).
  const std::vector<std::string>* pieces = nullptr;
  // A second id that ends the answer (not kept); -1: none.
  int32_t eos2 = -1;
  // With `strict_finite` a row with a NaN or a plus infinity ends the answer
  // too, told by llm_report_not_finite's line (minus infinity marks an id
  // ruled out).
  bool strict_finite = false;
  // With `keep_width` the ids are read from the first n_vocab scores of
  // every row (a file's vocabulary within wider logits), else from as many
  // as each step gives.
  bool keep_width = false;
  // The family's rules on a row before its id is read (suppressions,
  // penalties): the row, its width, the step and the ids so far.
  std::function<void(float* logits, int32_t n, int32_t step, const std::vector<int32_t>& ids)> adjust;
  // Called after each pass of the decoder that gave logits (the prompt pass
  // of `answer` included), with its rows and first position.
  std::function<void(int32_t n, int32_t n_past)> stepped;
  // Set (when given) when a pass of the decoder failed: the ids so far are
  // returned all the same.
  bool* broke = nullptr;
};
std::vector<int32_t> greedy(const core_llm::Model& m, const core_llm::Runner& r, core_kv_cache::Cache& kv,
                            float* logits, int32_t n_vocab, const Greedy& g);

// The bytes of the ids (ids outside the list skipped), then the word-loop
// fix unless `no_loopfix` is on.
std::string ids_text(const std::vector<std::string>& vocab, const std::vector<int32_t>& ids);
std::string loop_fix(const std::string& text, const char* no_loopfix_switch, const char* tag, int32_t verbosity);

// The checks a recogniser's language model passes at load: the step's shapes, the
// logits the file announces within the output rows, every fixed prompt id
// within the embedding rows and the logits. False after a message.
bool check_llm(const core_llm::Model& m, const char* tag, uint32_t vocab_size,
               const std::vector<std::pair<const char*, int64_t>>& ids);

// A malloc'ed copy (with its NUL); null when allocation fails.
char* c_copy(const std::string& text);

// A malloc'ed copy of `n` values (room for one at least); null when
// allocation fails.
template <typename T>
T* malloc_copy(const T* data, size_t n) {
  auto* out = static_cast<T*>(std::malloc(std::max<size_t>(n, 1) * sizeof(T)));
  if (out != nullptr && n > 0) std::memcpy(out, data, n * sizeof(T));
  return out;
}

// What an audio-LLM recogniser's context holds besides its audio side: the
// backends, weights, scheduler, cache, vocabulary and the language model as
// the shared step sees it. Members are released in reverse order (the
// scheduler and buffers before the backends).
struct Core {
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
  const char* tag = "audio_llm";
  // The runner's name in the quantisation audit (null: the tag) and whether
  // one id is read on the host (core_llm::runner_of).
  const char* audit = nullptr;
  bool host_embed_row = true;
  // The runner's texts for a pass that cannot be allocated or computed
  // (null: core_llm::Runner's own).
  const char* alloc_failed = nullptr;
  const char* compute_failed = nullptr;
  // Whether such a pass fails without a line (core_llm::Runner::quiet).
  bool quiet_passes = false;
  // The node budget of the runner's step graphs.
  size_t graph_nodes = core_llm::kGraphNodes;

  // The main backend (a GPU one when asked and present, else the CPU with
  // n_threads; `force_cpu_switch` on keeps the CPU) and a second CPU
  // backend for what the main one cannot run. False when none is created.
  bool open_backends(bool use_gpu, const char* force_cpu_switch);
  // The CPU backend with n_threads and, when asked and present, a GPU
  // backend beside it (core_frame::cpu_and_gpu_backends, whose line tells a
  // failure): the GPU one becomes the main backend and the CPU one the
  // second, else the CPU one is the main backend alone.
  bool open_cpu_and_gpu(bool use_gpu);
  // The encoder's attention: the fused flash kernel unless `manual_switch`
  // is on or the main backend is a Vulkan one; `flash_switch` on wins over
  // both. With `say_vulkan` the Vulkan choice is explained on standard error.
  bool encoder_flash(const char* flash_switch, const char* manual_switch, bool say_vulkan) const;
  // The scheduler over the backends and the graph metadata buffer.
  bool make_sched(size_t graph_nodes);
  // The same with the importance-matrix collector hooked in (open_sched).
  bool make_sched_imatrix(size_t graph_nodes);
  // The CPU backend for what is asked to stay on the CPU (the cache under
  // ORVIKASR_KV_ON_CPU): the second one, or the main one when that is the CPU.
  ggml_backend_t cpu_or_main() const { return cpu != nullptr ? cpu.get() : main.get(); }
  core_llm::Model model() const;
  core_llm::Runner runner();
  // A zeroed cache of `max_ctx` positions (the earlier one released first);
  // the type follows ORVIKASR_KV_QUANT. A cache that is large enough is
  // cleared and kept.
  bool kv_reserve(int32_t max_ctx);
  // Resets the scheduler, allocates `gf`, lets `set_inputs` fill the inputs
  // and computes on n_threads less the cores the rest of the machine takes
  // (an encoder's or a projector's floor); false after "<tag>: <what> alloc
  // failed" or "... compute failed".
  bool compute(ggml_cgraph* gf, const std::function<void()>& set_inputs, const char* what);
  // Computes `gf`, allocated on the scheduler and its inputs set, on
  // n_threads less the cores the rest of the machine takes (with an
  // encoder's floor): what `compute` runs, for a family that allocates and
  // fills a graph its own way. False when the compute fails.
  bool compute_allocated(ggml_cgraph* gf);
  // A no-alloc ggml context over `meta`.
  ggml_context_ptr graph_context();
  // One pass of a graph over `n` rows of `width` floats (the input named
  // `names.in`): `build` gives the output (named `names.out`) from the
  // input, which compute fills from `rows` (`what` names the pass in its
  // lines). A malloc'd copy of the output's first `out_values` values, or
  // null.
  struct RowsNames {
    const char* in;
    const char* out;
  };
  float* rows_pass(const float* rows, int64_t width, int64_t n, size_t out_values, RowsNames names,
                   const std::function<ggml_tensor*(ggml_context*, ggml_tensor*)>& build, const char* what);
  // The C interface's pieces: the embedded rows of `n` ids (null for no
  // ids); one cached step over `n` embedded rows from position `n_past`,
  // giving the last row's logits with one row of `vocab_size` logits told
  // through `out_rows` and `out_vocab` (null without embeddings or cache).
  float* embed_ids(const int32_t* ids, int32_t n);
  float* step_rows(const float* embeddings, int32_t n, int32_t n_past, uint32_t vocab_size, int32_t* out_rows,
                   int32_t* out_vocab);

  // The file's metadata: `read` fills the family's keys, and the token list
  // (with the merge ranks when `with_merges`) goes to `vocab`. False when
  // the file does not open (after core_gguf's message).
  bool read_metadata(const char* path, bool with_merges, const std::function<void(const gguf_context*)>& read);
  // The map from piece to id over `vocab` (a later duplicate wins), with the
  // fixed special pieces written over their ids.
  void index_vocab(const std::vector<std::pair<int32_t, const char*>>& specials);
  // The weights on the main backend.
  bool load_weights(const char* path);
  // The first steps of a recogniser's load: its tag and thread count, then
  // the backends (open_backends).
  bool open(const char* family_tag, int32_t threads, bool use_gpu, const char* force_cpu_switch);
  // The file's keys (`read`, see read_metadata) and their checks (`check`,
  // which names what it refuses), the map over the token list with the
  // fixed `specials` (index_vocab), then the weights. False at the first
  // step that fails.
  bool load(const char* path, bool with_merges, const std::function<void(const gguf_context*)>& read,
            const std::function<bool()>& check, const std::vector<std::pair<int32_t, const char*>>& specials);
  // The load of a recogniser that reads its own vocabulary, in two steps a
  // family may part (to open its backends between them): `read_file`, the
  // keys (`read`), their checks (`check`) and the token lists (`tokens`) on
  // the file's metadata; `load_file_weights`, the weights on the main
  // backend, the decoder layers `split_prefix`<i> split between GPU and CPU
  // by ORVIKASR_N_GPU_LAYERS (load_weights_split, whose line tells a
  // failure; without a prefix and with `no_weights` given, the weights
  // whole and the family's line). `unreadable` (when given) adds the
  // family's line to core_gguf's when the file does not open. False at the
  // first step that fails.
  struct FileSteps {
    std::function<void(const gguf_context*)> read;
    std::function<bool()> check;
    std::function<void(const gguf_context*)> tokens;
    const char* split_prefix = nullptr;
    const uint32_t* n_layers = nullptr;  // the decoder's layer count, read by `read`
    std::function<void()> unreadable;
    std::function<void()> no_weights;
  };
  bool read_file(const char* path, const FileSteps& s);
  bool load_file_weights(const char* path, const FileSteps& s);
  bool load_file(const char* path, const FileSteps& s) { return read_file(path, s) && load_file_weights(path, s); }
  // A binder over the loaded weights (`missing_line`: see core_frame::Binder).
  core_frame::Binder binder(void (*missing_line)(const char* tag, const std::string& name) = nullptr) const;
  // The decoder's shape as the shared step sees it.
  void set_shape(const LlmKeys& k);
  // The token embedding, the final norm, the output projection (the
  // embedding when the file has none, unless `output_required`) and `n`
  // decoder layers (see bind_decoder).
  void bind_llm(core_frame::Binder& b, const char* embd_name, const char* norm_name, const char* output_name,
                uint32_t n, const std::string& prefix, const char* const (&suffixes)[11], const bool* optional,
                bool output_required = false);
};

// The decoding after the audio side: the prompt embedded through `r`, the
// audio rows written over its slots, the cache reserved for the prompt and
// the budget, one prompt pass of `m` and greedy decoding (`g`, whose
// n_prompt is set here) over `n_vocab` scores a row (0: as many as the
// prompt pass gives). `failed` tells which step failed when the result is
// empty because of a failure.
enum class AnswerStep { kNone, kEmbed, kCache, kPrefill };
struct Prompted {
  const std::vector<int32_t>& ids;
  const std::vector<size_t>& slots;
  const float* rows = nullptr;  // slots.size() rows of the model's width
  // The prompt pass's layer options (its injections), when it has any.
  const core_llm::Options* prefill_options = nullptr;
  // The prompt pass's own texts for a graph that cannot be allocated or
  // computed (null: the runner's).
  const char* prefill_alloc_failed = nullptr;
  const char* prefill_compute_failed = nullptr;
  // Shown the prompt's embeddings once the audio rows are spliced in (a
  // family's diagnostics), with their row count.
  std::function<void(const float* embeddings, int32_t n_rows)> spliced = {};
  // The family's own reservation of the cache for `n` positions (its C
  // interface's kv_init), when it keeps one; else Core::kv_reserve.
  std::function<bool(int32_t n)> reserve = {};
};
std::vector<int32_t> answer(Core& core, const core_llm::Model& m, const core_llm::Runner& r, const Prompted& p,
                            Greedy g, int32_t n_vocab, AnswerStep& failed);

// The steps of `answer` before its decoding, for a family that decodes in
// its own way after them (a beam search): the prompt embedded, the audio
// rows spliced in, the cache reserved for the prompt and `budget` ids (by
// `reserve` when the family keeps its own reservation, else
// Core::kv_reserve) and the prompt pass. The prompt's logits (malloc'ed),
// their count in `n_vocab`; null with `failed` set.
float* prefill(Core& core, const core_llm::Model& m, const core_llm::Runner& r, const Prompted& p, int32_t budget,
               const std::function<void(int32_t n, int32_t n_past)>& stepped, int32_t& n_vocab, AnswerStep& failed);

// A transcript: `answer` on the core's model and runner, the text of the
// ids told at verbosity 1 or more ("<tag>: <n> tokens: \"<text>\"", at most
// `shown` bytes of it), then the loop fix under `no_loopfix_switch`. A
// malloc'ed text, or null when a step of the prompt failed.
char* transcript(Core& core, const Prompted& p, const Greedy& g, int32_t n_vocab, size_t shown,
                 const char* no_loopfix_switch);

// ------------------------------------------------- decoding with probabilities
// The recognisers that hand out a probability result decode through their
// own C steps: `embed` (ctx, ids, n) gives the embedded rows and `step`
// (ctx, rows, n, n_past) the logits of the last one, both malloc'ed, null
// on failure.

// Ids with the probability of each.
struct Scored {
  std::vector<int32_t> ids;
  std::vector<float> probs;
};

// Token by token after a prompt of `n_prompt` positions, from the first
// pick (made from the prompt's logits): the last id is embedded and run at
// the next position and `pick` (logits) chooses the next (id,
// probability), until an id for which `is_end` holds (kept) or `budget`
// ids. A failed step ends the decoding; so do logits with no finite value,
// after llm_report_not_finite's line under `tag`.
template <typename Ctx, typename Embed, typename Step, typename Pick, typename IsEnd>
Scored scored_greedy(Ctx* ctx, std::pair<int32_t, float> first, int32_t n_prompt, int32_t budget, int32_t n_vocab,
                     const char* tag, Embed&& embed, Step&& step, Pick&& pick, IsEnd&& is_end) {
  using Floats = std::unique_ptr<float, decltype(&std::free)>;
  Scored out;
  out.ids.push_back(first.first);
  out.probs.push_back(first.second);
  while (out.ids.size() < static_cast<size_t>(budget) && !is_end(out.ids.back())) {
    const int32_t last = out.ids.back();
    Floats row(embed(ctx, &last, 1), &std::free);
    if (row == nullptr) break;
    const auto at = n_prompt + static_cast<int32_t>(out.ids.size()) - 1;
    Floats logits(step(ctx, row.get(), 1, at), &std::free);
    if (logits == nullptr) break;
    if (!llm_logits_usable(logits.get(), n_vocab)) {
      llm_report_not_finite(tag, out.ids.size());
      break;
    }
    const std::pair<int32_t, float> next = pick(logits.get());
    out.ids.push_back(next.first);
    out.probs.push_back(next.second);
  }
  return out;
}

// Beam search after a prompt of `n_prompt` positions
// (core_beam_decode::run_with_probs): each hypothesis's whole token list is
// embedded and run from position `n_prompt` on.
template <typename Ctx, typename Embed, typename Step>
Scored beam_after_prompt(Ctx* ctx, const float* first, const core_beam_decode::Config& cfg, int32_t n_prompt,
                         Embed&& embed, Step&& step) {
  using Floats = std::unique_ptr<float, decltype(&std::free)>;
  Floats held(nullptr, &std::free);
  auto after = [&](Ctx* c, const std::vector<int32_t>& tokens) -> const float* {
    const auto n = static_cast<int32_t>(tokens.size());
    Floats rows(embed(c, tokens.data(), n), &std::free);
    if (rows == nullptr) return nullptr;
    held.reset(step(c, rows.get(), n, n_prompt));
    return held.get();
  };
  core_beam_decode::Result r = core_beam_decode::run_with_probs(ctx, first, after, cfg);
  return Scored{std::move(r.tokens), std::move(r.probs)};
}

// A probability result {text, token_ids, probs or token_probs, n_tokens}
// (R, calloc'ed) that takes `text` over, with copies of the ids and their
// probabilities (0 where none was given; no ids: null arrays). Null, with
// everything released (`free_result` on a partly built record), when
// `text` is null or an allocation fails.
template <typename R>
R* scored_result(char* text, const Scored& s, void (*free_result)(R*)) {
  return core_token_result::make(text, s.ids, s.probs, free_result);
}

// The recognisers' small shared helpers: a developer switch that is on when
// its value starts with '1'; the shared decoder layer's eleven tensor slots
// in the order of the families' suffix tables (attention norm, Q, K, V,
// output, Q norm, K norm, feed-forward norm, gate, up, down); a host copy of
// `n` floats of a computed tensor (malloc'd, at least one element; null when
// out of memory).
bool switch_on(const char* name);
// The adapters' gated projection: down x (silu(gate x) * (up x)).
ggml_tensor* gated_mlp(ggml_context* g, ggml_tensor* gate, ggml_tensor* up, ggml_tensor* down, ggml_tensor* x);
// The graph size of the recognisers' graphs.
inline constexpr size_t kGraphNodes = 16384;
ggml_tensor** llm_layer_slot(core_llm::Layer& l, int i);
float* copy_floats_out(ggml_tensor* t, size_t n);

// ------------------------------------------------------- the C entry points
// The recognisers' parameter records hold n_threads, verbosity and use_gpu,
// with the defaults 4, 1 and false.
template <typename P>
P default_params() {
  return core_params::context_defaults<P>(false);
}

// `init` (path, params), where running out of memory is a failed load; a
// failed load says "<tag>: failed to load model from <path>" (the path in
// single quotes with `quoted`). A null path gives null silently.
template <typename Ctx, typename P>
Ctx* open(const char* path, P params, Ctx* (*init)(const char*, P), const char* tag, bool quoted) {
  if (path == nullptr) return nullptr;
  Ctx* c = nullptr;
  try {
    c = init(path, params);
  } catch (const std::bad_alloc&) {
    c = nullptr;
  }
  if (c == nullptr) {
    std::fprintf(stderr, quoted ? "%s: failed to load model from '%s'\n" : "%s: failed to load model from %s\n", tag,
                 path);
  }
  return c;
}

// `f()`, whose buffers grow with the input's length: running out of memory
// is a failed call, "<tag>: out of memory for <n> <what>", and null.
template <typename F>
auto guarded(const char* tag, int64_t n, const char* what, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory for %d %s\n", tag, static_cast<int>(n), what);
    return nullptr;
  }
}

// A stage timing switch read from the environment: `name`, else the
// legacy name with a deprecation warning; on when non-empty and not
// beginning with '0'. The family keeps the answer for the process.
bool bench_switch(const char* name, const char* legacy);

// The stages of one transcription, each timed under the family's switch
// ("  <bench_tag>: <stage> <ms> ms", core_stage_timer), a null result told
// as "<tag>: <stage> failed" when `say_failure`.
struct Stages {
  bool (*on)();
  const char* bench_tag;
  const char* tag;

  template <typename F>
  auto run(const char* stage, bool say_failure, F&& f) const -> decltype(f()) {
    core_stage_timer::Timer t(on, bench_tag, stage);
    auto out = f();
    t.stop();
    if (out == nullptr && say_failure) std::fprintf(stderr, "%s: %s failed\n", tag, stage);
    return out;
  }
};

// A transcription call: the argument check (null context or samples, or
// fewer than one sample: null, silently), the "total" stage, the line
// "<tag>: <n> samples (<s> s)" at verbosity 1 or more, then `body` (context,
// verbosity) with running out of memory a failed call.
template <typename Ctx, typename Body>
char* transcription(Ctx* ctx, const float* samples, int32_t n_samples, const Stages& stages, Body&& body) {
  if (ctx == nullptr || samples == nullptr || n_samples < 1) return nullptr;
  return guarded(stages.tag, n_samples, "samples", [&]() -> char* {
    core_stage_timer::Timer total(stages.on, stages.bench_tag, "total");
    const int32_t v = ctx->params.verbosity;
    if (v >= 1) std::fprintf(stderr, "%s: %d samples (%.1f s)\n", stages.tag, n_samples, n_samples / 16000.0);
    return body(*ctx, v);
  });
}

// The language-model steps of the C interface on a context that holds a
// Core (`core`) and its logits count (`vocab_size`): the cache of
// `max_ctx` positions (1, or 0 on failure), the embedded rows of `n` ids,
// one cached step (Core::step_rows). A null context fails.
template <typename Ctx>
int kv_init(Ctx* ctx, int32_t max_ctx) {
  return ctx != nullptr && ctx->core.kv_reserve(max_ctx) ? 1 : 0;
}
template <typename Ctx>
float* embed_tokens(Ctx* ctx, const int32_t* ids, int32_t n) {
  return ctx != nullptr ? ctx->core.embed_ids(ids, n) : nullptr;
}
template <typename Ctx>
float* run_llm_kv(Ctx* ctx, const float* embeddings, int32_t n, int32_t n_past, int32_t* out_rows,
                  int32_t* out_vocab) {
  if (ctx == nullptr) return nullptr;
  return ctx->core.step_rows(embeddings, n, n_past, ctx->vocab_size, out_rows, out_vocab);
}

// The step functions of a context that keeps its own decoder: the embedded
// rows of `n` ids (null for no ids); the logits of a step (`logits`, null
// when it failed) handed out as one row of `n_vocab` through `out_rows` and
// `out_vocab`.
float* embed_rows(const core_llm::Model& m, const core_llm::Runner& r, const int32_t* ids, int32_t n);
float* one_row(float* logits, int32_t n_vocab, int32_t* out_rows, int32_t* out_vocab);

// The token-text call: the stored piece of `id`, owned by the context; ""
// for a null context or an id outside the token list.
template <typename Ctx>
const char* token_text(const Ctx* ctx, int32_t id) {
  if (ctx == nullptr || id < 0 || static_cast<size_t>(id) >= ctx->core.vocab.size()) return "";
  return ctx->core.vocab[static_cast<size_t>(id)].c_str();
}

// The token budget's setter: a value below 1 (or a null context) changes
// nothing.
template <typename Ctx>
void set_budget(Ctx* ctx, int32_t n) {
  if (ctx != nullptr && n >= 1) ctx->max_new_tokens = n;
}

}  // namespace orvikasr::core_audio_llm
