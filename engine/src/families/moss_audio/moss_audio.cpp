// MOSS audio: load, the chunked audio encoder with its layer taps, the
// adapter and tap projectors, and the answer decoded greedily on the shared
// decoder step, the tap projections injected into its first layers.
#include "families/moss_audio/moss_audio.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/blocks/audio_llm.h"
#include "core/blocks/audio_stream_lm.h"
#include "core/blocks/audio_transformer_encoder.h"
#include "core/diagnostics/dev_dump.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/gguf_loader.h"
#include "core/files/key_checks.h"
#include "core/files/key_table.h"
#include "core/runtime/env.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"

namespace moss_audio_impl {
namespace {

constexpr const char* kTag = "moss_audio";
// The encoder takes the mel frames in pieces of this length. encode_chunks fills a shorter last
// piece with zeros up to 400 frames, because the graph's input tensor has a fixed time axis.
constexpr int64_t kChunkFrames = 400;
constexpr int64_t kChunkTokens = 50;  // the stem halves time three times
// Bounds the size of one encoder graph: 8 chunks are at most 3200 frames and 400 kept rows, so the
// attention mask holds at most 400 × 400 values. Longer audio runs as several graphs, one after
// another.
constexpr int64_t kChunksPerGraph = 8;
// moss_audio_compute_mel pads shorter audio with zero frames up to this count. 3000 frames make 8
// chunks, seven whole ones and one of 200 frames, so 7 × 50 + 25 = 375 encoder rows, which still
// fit one graph.
constexpr int32_t kMinFrames = 3000;
// Sizes the tap arrays here and the ones callers pass in: the encoder and projection entry points
// write this many pointers, whatever number of taps the model has, so a caller's array needs three
// slots.
constexpr int32_t kMaxTaps = 3;
// Written into the prompt as a constant and not read from the file, so init checks it against the
// vocabulary together with the ids that do come from the file.
constexpr int32_t kImStart = 151644;
// The cap applies to one piece of text given to append_text, not to the whole prompt. The audio
// block and the fixed ids come on top of it.
constexpr int32_t kMaxTextIds = 4096;

}  // namespace

using Gated = orvikasr::core_audio_llm::Gated;

}  // namespace moss_audio_impl

// The MOSS audio model's keys (core_audio_stream_lm::AudioModelKeys) and the
// decoder's (core_audio_llm::LlmKeys), with this family's defaults.
struct moss_audio_context : orvikasr::core_audio_stream_lm::AudioModelKeys, orvikasr::core_audio_llm::LlmKeys {
  moss_audio_context() : LlmKeys{36, 2560, 32, 8, 128, 9728, 151936, 40960, 1000000.0f, 1e-6f} {}

  moss_audio_context_params params{};
  std::string path;
  uint32_t window = 100;
  // Loops index the three-slot tap arrays by this count, so nothing may use it as a bound before
  // check_keys has held it to 0..kMaxTaps. read_keys runs earlier and therefore carries its own
  // bound.
  uint32_t num_taps = 3;
  // Index of the encoder layer whose output each tap copies, compared with the layer number given
  // to the after_layer hook in encode_chunks. Two taps may name the same layer; each then gets its
  // own copy.
  uint32_t tap_layer[moss_audio_impl::kMaxTaps] = {8, 16, 24};
  bool tap_layers_ok = true;  // false once a tap's layer was refused by name
  // Counted apart from num_taps: inject_options lowers it to the number of decoder layers, and
  // process uses no more than kMaxTaps of it, skipping taps that have no projection.
  uint32_t num_inject = 3;
  uint32_t audio_token_id = 151654;
  // process falls back to 512 when this is below 1, so a zero or negative budget does not mean an
  // empty answer.
  int32_t max_new_tokens = 512;
  bool encoder_flash_attn = true;

  // These tensor pointers and those below are filled by the binder in init. Nothing in this struct
  // frees them, and they may be null until init has passed its test for missing tensors.
  ggml_tensor* conv_w[3] = {};
  ggml_tensor* conv_b[3] = {};
  ggml_tensor* stem_w = nullptr;
  ggml_tensor* stem_b = nullptr;
  ggml_tensor* norm_w = nullptr;
  ggml_tensor* norm_b = nullptr;
  // The adapter and the taps have the same gated shape, from d_model to llm_hidden, so their
  // outputs can be laid over decoder rows of the same width.
  moss_audio_impl::Gated adapter;
  moss_audio_impl::Gated taps[moss_audio_impl::kMaxTaps];
  std::vector<orvikasr::core_audio_encoder::Layer> enc;
  std::vector<float> pos_rows;  // the first kChunkTokens rows of the position table

  orvikasr::core_audio_llm::Core core;
};

namespace moss_audio_impl {
namespace {

using namespace orvikasr;

// The encoder layer's slots (core_audio_encoder::layer_slot order); the
// key projection has no bias, and the other biases may be absent.
const char* const kEncSuffixes[core_audio_encoder::kLayerSlots] = {
    "attn_norm.weight", "attn_norm.bias", "attn.q.weight",  "attn.q.bias", "attn.k.weight",   nullptr,
    "attn.v.weight",    "attn.v.bias",    "attn.o.weight",  "attn.o.bias", "ffn_norm.weight", "ffn_norm.bias",
    "ffn.fc1.weight",   "ffn.fc1.bias",   "ffn.fc2.weight", "ffn.fc2.bias"};
// Matched by index with kEncSuffixes, so the two arrays must change together. The true entries are
// slots 3, 5, 7 and 9, the biases of the four attention projections; the norm and feed-forward
// biases are required.
constexpr bool kEncOptional[core_audio_encoder::kLayerSlots] = {false, false, false, true,  false, true,  false, true,
                                                                false, true,  false, false, false, false, false, false};
// The binder is given these names by position, so their order is part of the contract with
// bind_decoder and must not be sorted or regrouped.
const char* const kLlmSuffixes[11] = {"attn_norm.weight", "attn.q.weight",      "attn.k.weight",      "attn.v.weight",
                                      "attn.o.weight",    "attn.q_norm.weight", "attn.k_norm.weight", "ffn_norm.weight",
                                      "ffn.gate.weight",  "ffn.up.weight",      "ffn.down.weight"};

// The fixed pieces written over the token list.
const std::vector<std::pair<int32_t, const char*>> kSpecials = {
    {151643, "<|endoftext|>"}, {151644, "<|im_start|>"},  {151645, "<|im_end|>"},
    {151654, "<|AUDIO|>"},     {151669, "<|audio_bos|>"}, {151670, "<|audio_eos|>"}};

using Ctx = moss_audio_context;
using core_keys::ints;

// The keys, and the values the graphs size themselves by (checked before
// anything is bound): the MOSS audio model's, the decoder's, and this
// family's window, taps and audio placeholder.
const core_audio_stream_lm::AudioModelTables& model_tables() {
  static const core_audio_stream_lm::AudioModelTables tables = core_audio_stream_lm::audio_model_tables(kTag);
  return tables;
}

// A key with a range is refused by check_keys when its value lies outside it. The audio
// placeholder has no range here because its limit depends on the vocabulary; init checks it later
// with the other prompt ids.
const std::vector<core_keys::Key<Ctx>>& key_table() {
  static const std::vector<core_keys::Key<Ctx>> keys = {
      {"moss_audio.enc.encoder_attention_window_size", &Ctx::window},
      // Three taps at most: three tap keys, three projectors.
      {"moss_audio.deepstack.num_taps", &Ctx::num_taps, ints<Ctx>(0, kMaxTaps)},
      {"moss_audio.deepstack.num_inject_layers", &Ctx::num_inject, ints<Ctx>(0, 1024)},
      {"moss_audio.audio_token_id", &Ctx::audio_token_id},
  };
  return keys;
}

// The tables' keys, then the layer of each tap the file names.
void read_keys(moss_audio_context& c, const gguf_context* g) {
  // The context is passed twice because it is both the audio model's key set and the decoder's,
  // through its two base classes.
  model_tables().read(g, c, c);
  core_keys::read(g, key_table(), c);
  // num_taps has just been read but not yet range-checked, so the loop is also bounded by the
  // array. A file that says 7 reads three layers here and is then refused by check_keys. kv_ranged
  // is called before the flag is tested, so a bad first tap does not keep the later ones from
  // being looked at.
  for (uint32_t t = 0; t < kMaxTaps && t < c.num_taps; ++t) {
    const std::string key = "moss_audio.deepstack.tap." + std::to_string(t);
    // A layer past the encoder taps nothing (its tap stays zero).
    c.tap_layers_ok = core_gguf::kv_ranged(g, key.c_str(), 0, 4096, c.tap_layer[t], kTag) && c.tap_layers_ok;
  }
}

// Both tables are checked before the results are combined, so one bad value does not hide the
// messages about the rest.
bool check_keys(const moss_audio_context& c) {
  const bool ok = model_tables().check(c, c, kTag) && c.tap_layers_ok;
  return core_keys::check(key_table(), c, kTag) && ok;
}

bool need(ggml_tensor* t, std::initializer_list<int64_t> ne, core_gguf::TensorUse use) {
  return core_audio_llm::need(t, ne, use, kTag);
}

bool check_gated(const Gated& p, int64_t in, int64_t out) {
  return core_audio_llm::check_gated(p.gate, p.up, p.down, in, out, kTag);
}

// Every tensor the graphs use, against the widths the keys give.
bool check_audio(const moss_audio_context& c) {
  using core_gguf::TensorUse;
  const auto d = static_cast<int64_t>(c.d_model);
  // The result is gathered in ok, with the new check written before it in the expression, so that
  // checking goes on after a failure and one load attempt can report several bad tensors. The
  // encoder layers are the exception: a failure up to there returns before the projectors are
  // looked at.
  bool ok = core_audio_llm::check_conv2d_stem(c.conv_w, c.conv_b, c.stem_w, c.n_mels, c.stem_channels, d, kTag);
  ok = need(c.stem_b, {d}, TensorUse::kElementwise) && ok;
  ok = need(c.norm_w, {d}, TensorUse::kElementwise) && need(c.norm_b, {d}, TensorUse::kElementwise) && ok;
  if (!core_audio_llm::check_encoder(c.enc, d, kTag) || !ok) return false;
  ok = check_gated(c.adapter, d, c.llm_hidden) && ok;
  // Only the taps the file declares are bound, so the loop stops at num_taps; the remaining slots
  // hold empty projectors.
  for (uint32_t t = 0; t < c.num_taps; ++t) ok = check_gated(c.taps[t], d, c.llm_hidden) && ok;
  return ok;
}

void free_ctx(moss_audio_context* c) { delete c; }

// Opens the backend, loads the file with its keys checked, binds the tensors, checks their shapes
// and the prompt ids, then prepares the positions and the scheduler. The unique_ptr owns the
// context until the last line, so each early return releases what was built so far and gives the
// caller null.
moss_audio_context* init(const char* path, moss_audio_context_params params) {
  auto owner = std::make_unique<moss_audio_context>();
  moss_audio_context& c = *owner;
  c.params = params;
  c.path = path;
  if (!c.core.open(kTag, params.n_threads, params.use_gpu, "ORVIKASR_MOSS_AUDIO_FORCE_CPU")) return nullptr;
  c.core.alloc_failed = "llm graph alloc failed";
  c.core.compute_failed = "llm graph compute failed";
  c.encoder_flash_attn = c.core.encoder_flash("ORVIKASR_MOSS_AUDIO_ENC_FLASH", "ORVIKASR_MOSS_AUDIO_ENC_MANUAL", true);
  // The two callbacks split reading from checking: the first fills the key fields, the second
  // decides whether they are usable. Binding below relies on it, since enc_layers, llm_layers and
  // num_taps set how many tensors are asked for.
  if (!c.core.load(path, true, [&](const gguf_context* g) { read_keys(c, g); }, [&] { return check_keys(c); },
                   kSpecials)) {
    return nullptr;
  }
  // A missing required tensor is noted in the binder and tested once after all the binding. In
  // between, the pointers may be null, which is why the adapter width test below looks at the
  // pointer first.
  core_frame::Binder b = c.core.binder();
  core_audio_stream_lm::bind_conv2d_stem(b, c.conv_w, c.conv_b);
  c.stem_w = b.req("enc.stem_proj.weight");
  c.stem_b = b.req("enc.stem_proj.bias");
  c.norm_w = b.req("enc.norm.weight");
  c.norm_b = b.req("enc.norm.bias");
  core_audio_llm::bind_encoder(b, c.enc, c.enc_layers, "enc.blk.", kEncSuffixes, kEncOptional);
  c.adapter = core_audio_llm::bind_gated(b, "adapter.");
  // ne[1] of the down projection is its output width, which must equal the decoder's hidden size
  // because adapter rows replace token embeddings. With hidden size 2560 and an adapter of 4096
  // rows, the load stops here with a message that names both numbers.
  if (c.adapter.down != nullptr && c.adapter.down->ne[1] != static_cast<int64_t>(c.llm_hidden)) {
    std::fprintf(stderr,
                 "moss_audio: llm.hidden_size=%u disagrees with adapter down_proj output rows=%d — refusing to load "
                 "(no silent 2560 fallback for a 4096-D checkpoint)\n",
                 c.llm_hidden, static_cast<int>(c.adapter.down->ne[1]));
    return nullptr;
  }
  for (uint32_t t = 0; t < c.num_taps; ++t) {
    c.taps[t] = core_audio_llm::bind_gated(b, "deepstack." + std::to_string(t) + ".");
  }
  c.core.embd = b.req("llm.embed.weight");
  c.core.final_norm = b.req("llm.final_norm.weight");
  c.core.output = b.req("llm.lm_head.weight");
  core_audio_llm::bind_decoder(b, c.core.layers, c.llm_layers, "llm.blk.", kLlmSuffixes);
  // The order matters: the shapes are compared only once no required tensor is missing.
  if (b.missing || !check_audio(c)) return nullptr;
  c.core.set_shape(c);
  // These are the ids build_prompt writes directly and not through the tokenizer. They go to
  // check_llm with vocab_size, each under a name that tells the user which key or constant is at
  // fault.
  std::vector<std::pair<const char*, int64_t>> ids = {{"the turn start (151644)", kImStart},
                                                      {"moss_audio.eos_token_id", c.eos_id},
                                                      {"moss_audio.audio_token_id", c.audio_token_id},
                                                      {"moss_audio.audio_start_id", c.audio_start_id},
                                                      {"moss_audio.audio_end_id", c.audio_end_id}};
  static const char* const kDigitKeys[10] = {
      "the digit 0 (15)", "the digit 1 (16)", "the digit 2 (17)", "the digit 3 (18)", "the digit 4 (19)",
      "the digit 5 (20)", "the digit 6 (21)", "the digit 7 (22)", "the digit 8 (23)", "the digit 9 (24)"};
  // The digit ids 15 to 24 must stay the same as kDigits in build_prompt, which spells the time
  // markers with them. A change there without one here would leave the new ids unchecked.
  for (int dgt = 0; dgt < 10; ++dgt) ids.emplace_back(kDigitKeys[dgt], 15 + dgt);
  if (!core_audio_llm::check_llm(c.core.model(), kTag, c.vocab_size, ids)) return nullptr;
  // Every chunk uses positions 0..49; rows past the table stay zero.
  const std::vector<float> table =
      core_audio_encoder::sinusoids(std::min<uint32_t>(c.max_source_pos, kChunkTokens), c.d_model);
  // encode_chunks uploads this whole vector into a tensor of d_model × 50 values, so its size must
  // be exactly that even when the file's table is shorter. With max_source_pos at 30, rows 0..29
  // are filled and rows 30..49 stay zero.
  c.pos_rows.assign(static_cast<size_t>(kChunkTokens) * c.d_model, 0.0f);
  std::copy_n(table.begin(), std::min(table.size(), c.pos_rows.size()), c.pos_rows.begin());
  std::fprintf(stderr,
               "moss_audio: loaded %u enc layers (d=%u), adapter (hidden=%u), %u deepstack taps, %u LLM layers (d=%u), "
               "vocab=%u\n",
               c.enc_layers, c.d_model, c.adapter_hidden, c.num_taps, c.llm_layers, c.llm_hidden, c.vocab_size);
  // The encoder graphs are created with this same node count, so the two uses of the constant must
  // stay equal.
  if (!c.core.make_sched(orvikasr::core_audio_llm::kGraphNodes)) return nullptr;
  // Ownership passes to the caller here, who gives the context back through moss_audio_free.
  return owner.release();
}

// Stage timing lines, on with ORVIKASR_MOSS_AUDIO_BENCH (or its legacy
// name) set, non-empty and not starting with '0'; printed when the stage
// ends, also on an early return.
bool bench_on() {
  // The variable is read once per process, on the first stage that asks; changing the environment
  // later has no effect. The legacy name is looked up only when the current one is unset, so
  // setting the current one to 0 also silences the legacy one.
  static const bool on = [] {
    const char* v = orvikasr_env::value("ORVIKASR_MOSS_AUDIO_BENCH");
    if (v == nullptr) {
      v = orvikasr_env::value("MOSS_AUDIO_BENCH");
      if (v != nullptr) orvikasr_env::warn_deprecated("MOSS_AUDIO_BENCH", "ORVIKASR_MOSS_AUDIO_BENCH");
    }
    return v != nullptr && v[0] != '\0' && v[0] != '0';
  }();
  return on;
}

// Instances are named locals whose lifetime is the measured span, hence the extra braces around
// the stages in process. Removing such a scope would stretch the timing to the end of the
// function.
struct Stage : orvikasr::core_stage_timer::Timer {
  explicit Stage(const char* stage) : Timer(bench_on, "moss_audio_bench", stage) {}
};

// down x (silu(gate x) * (up x)).
ggml_tensor* gated(ggml_context* g, const Gated& p, ggml_tensor* x) {
  return core_audio_llm::gated_mlp(g, p.gate, p.up, p.down, x);
}

// "moss_audio: mel_pack check: …" of the first chunk: the values at
// positions 0, 400 and 1 of its frames one after another (n_mels values
// each); `mel_major` holds the chunk band by band. A position past the
// chunk reads 0.
void say_mel_pack(const float* mel_major, int64_t n_mels) {
  // p counts values frame by frame while the data lies band by band, so the remainder picks the
  // band and the quotient the frame. With 128 bands, p = 400 is band 16 of frame 3, found at 16 ×
  // 400 + 3 = 6403.
  auto at = [&](int64_t p) {
    if (p >= n_mels * kChunkFrames) return 0.0f;
    return mel_major[(p % n_mels) * kChunkFrames + p / n_mels];
  };
  std::fprintf(stderr, "moss_audio: mel_pack check: [0]=%f [T=%d]=%f [1]=%f\n", static_cast<double>(at(0)),
               static_cast<int>(kChunkFrames), static_cast<double>(at(kChunkFrames)), static_cast<double>(at(1)));
}

// "moss_audio: stem_proj[0] first8=[…] absmax=…" of the first chunk's
// `n` stem values: the first eight (0 past the end) and the value of the
// largest magnitude, its sign kept (the first of equals).
void say_stem(ggml_tensor* stem, int64_t n) {
  // The read length is the smaller of n and the tensor's size, so a stem with fewer values than
  // one full chunk is not read past its end.
  std::vector<float> v(static_cast<size_t>(std::min<int64_t>(n, ggml_nelements(stem))));
  ggml_backend_tensor_get(stem, v.data(), 0, v.size() * sizeof(float));
  float first8[8] = {};
  std::copy_n(v.begin(), std::min<size_t>(8, v.size()), first8);
  float top = 0.0f;
  for (const float x : v) {
    if (std::fabs(x) > std::fabs(top)) top = x;
  }
  std::fprintf(stderr, "moss_audio: stem_proj[0] first8=[%.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f] absmax=%.2f\n",
               static_cast<double>(first8[0]), static_cast<double>(first8[1]), static_cast<double>(first8[2]),
               static_cast<double>(first8[3]), static_cast<double>(first8[4]), static_cast<double>(first8[5]),
               static_cast<double>(first8[6]), static_cast<double>(first8[7]), static_cast<double>(top));
}

// One graph over up to kChunksPerGraph chunks starting at `first`: the kept
// rows of each chunk go to `out` (and the tap outputs to `taps`) after the
// `row` rows written before. Attention stays within a chunk.
bool encode_chunks(moss_audio_context& c, const float* mel, int64_t stride, int64_t n_frames, int64_t first,
                   int64_t count, float* out, float* const* taps, int64_t& row) {
  const int64_t M = c.n_mels;
  const int64_t d = c.d_model;
  // Starts as zeros so that the part of a short last chunk after its real frames is silence-free
  // padding of value 0 and needs no separate fill.
  std::vector<float> batched(static_cast<size_t>(count * M * kChunkFrames), 0.0f);
  std::vector<int32_t> keep;
  for (int64_t j = 0; j < count; ++j) {
    const int64_t start = (first + j) * kChunkFrames;
    // Real frames of this chunk. With 1000 frames, chunk 2 starts at 800 and has 200. It is at
    // least 1 because run_encoder asks only for chunks that begin before n_frames.
    const int64_t v = std::min(kChunkFrames, n_frames - start);
    for (int64_t m = 0; m < M; ++m) {
      // Time runs fastest, then the band, then the chunk, which is the order of the input tensor's
      // dimensions {400, M, 1, count}. The source is stepped by stride instead, since the caller's
      // rows may be longer than their frames.
      float* dst = &batched[static_cast<size_t>((j * M + m) * kChunkFrames)];
      const float* src = mel + m * stride + start;
      std::copy_n(src, v, dst);
    }
    // Three halvings, rounded up, so a partly filled token is kept: 1 frame gives 1 token, 200
    // give 25, 201 give 26 and 400 give 50. run_encoder sizes the output buffers with the same
    // formula, and the two must agree.
    const int64_t tokens = (v + 7) / 8;
    // Indices into the rows of all chunks laid end to end, 50 per chunk. A second chunk with 25
    // tokens contributes 50..74, and its padded rows 75..99 are left out of the encoder.
    for (int64_t t = 0; t < tokens; ++t) keep.push_back(static_cast<int32_t>(j * kChunkTokens + t));
  }
  const auto N = static_cast<int64_t>(keep.size());
  // Every chunk but the last of the audio is whole, so the kept rows fall
  // into blocks of kChunkTokens.
  const bool masked = count > 1;
  // With one whole chunk and one of 25 tokens, N is 75 and the blocks cover rows 0..49 and 50..74.
  // A single chunk has nothing to be separated from, so it runs without a mask.
  const std::vector<float> mask = masked ? core_audio_stream_lm::block_mask(N, kChunkTokens) : std::vector<float>();

  // The context has to outlive the reads at the end of this function, because the stem, the output
  // and the taps are all tensors that belong to it.
  ggml_context_ptr owner = c.core.graph_context();
  ggml_context* g = owner.get();
  if (g == nullptr) return false;
  ggml_cgraph* gf = ggml_new_graph_custom(g, orvikasr::core_audio_llm::kGraphNodes, false);
  ggml_tensor* in_mel = ggml_new_tensor_4d(g, GGML_TYPE_F32, kChunkFrames, M, 1, count);
  ggml_set_name(in_mel, "mel_input");
  ggml_set_input(in_mel);
  // The last dimension is 1, so the addition below repeats the same 50 position rows for each
  // chunk in the batch.
  ggml_tensor* in_pe = ggml_new_tensor_3d(g, GGML_TYPE_F32, d, kChunkTokens, 1);
  ggml_set_name(in_pe, "pos_embed");
  ggml_set_input(in_pe);
  ggml_tensor* in_keep = ggml_new_tensor_1d(g, GGML_TYPE_I32, N);
  ggml_set_input(in_keep);
  ggml_tensor* in_mask = nullptr;
  if (masked) {
    in_mask = ggml_new_tensor_2d(g, GGML_TYPE_F32, N, N);
    ggml_set_name(in_mask, "attn_mask");
    ggml_set_input(in_mask);
  }
  ggml_tensor* x = core_audio_encoder::conv2d_stem(g, in_mel, c.conv_w, c.conv_b, c.stem_w, c.stem_b);
  // The audio's first chunk is traced at verbosity 1: its packed input and
  // its stem projection.
  const bool trace = first == 0 && c.params.verbosity >= 1;
  ggml_tensor* stem = nullptr;
  // The copy hangs beside the path to the encoder output, so it must be expanded into the graph on
  // its own. Marking it as an output keeps its memory from being reused before say_stem reads it.
  if (trace) {
    stem = ggml_cont(g, x);
    ggml_set_name(stem, "enc_post_stem_proj");
    ggml_set_output(stem);
    ggml_build_forward_expand(gf, stem);
  }
  // Positions are added while the rows still lie 50 to a chunk, so each chunk counts from 0. Only
  // then are the chunks flattened and the padded rows dropped. After this step the chunk borders
  // survive in the mask alone.
  x = ggml_add(g, x, in_pe);
  x = ggml_get_rows(g, ggml_reshape_2d(g, ggml_cont(g, x), d, kChunkTokens * count), in_keep);
  core_audio_encoder::Options eo;
  eo.head_dim = c.d_model / c.enc_heads;
  eo.n_heads = c.enc_heads;
  eo.eps = c.enc_eps;
  eo.mask = in_mask;
  eo.attention =
      c.encoder_flash_attn ? core_audio_encoder::Attention::kFlash : core_audio_encoder::Attention::kExplicit;
  // An entry stays null when no tap is wanted or when its layer number is beyond the encoder; the
  // loops below skip such entries.
  ggml_tensor* tap_out[kMaxTaps] = {};
  if (taps != nullptr) {
    // The hook captures this function's locals by reference and is used by the layers call below.
    // It copies a layer's output before the final norm, so even a tap on the last layer differs
    // from the encoder output.
    eo.after_layer = [&](uint32_t i, ggml_tensor* t) {
      for (uint32_t j = 0; j < c.num_taps; ++j) {
        if (c.tap_layer[j] != i) continue;
        tap_out[j] = ggml_cont(g, t);
        ggml_set_name(tap_out[j], ("ds_tap_" + std::to_string(j)).c_str());
        ggml_set_output(tap_out[j]);
      }
    };
  }
  x = core_audio_encoder::layers(g, x, c.enc.data(), c.enc.size(), eo);
  x = core_audio_encoder::head(g, x, c.norm_w, c.norm_b, nullptr, nullptr, nullptr, nullptr, c.enc_eps);
  ggml_set_name(x, "encoder_output");
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
  // No later node reads the tap copies, so building the graph from the encoder output alone would
  // leave them out.
  for (ggml_tensor* t : tap_out) {
    if (t != nullptr) ggml_build_forward_expand(gf, t);
  }
  const bool ok = c.core.compute(
      gf,
      [&] {
        ggml_backend_tensor_set(in_mel, batched.data(), 0, batched.size() * sizeof(float));
        ggml_backend_tensor_set(in_pe, c.pos_rows.data(), 0, c.pos_rows.size() * sizeof(float));
        ggml_backend_tensor_set(in_keep, keep.data(), 0, keep.size() * sizeof(int32_t));
        if (in_mask != nullptr) ggml_backend_tensor_set(in_mask, mask.data(), 0, mask.size() * sizeof(float));
        if (trace) say_mel_pack(batched.data(), M);
      },
      "encoder graph");
  if (!ok) return false;
  if (stem != nullptr) say_stem(stem, d * kChunkTokens);
  // The encoder output and the taps are written at the same row offset, which keeps row r of each
  // buffer about the same stretch of audio. The offset moves on after the reads, ready for the
  // next group of chunks.
  const size_t bytes = static_cast<size_t>(N * d) * sizeof(float);
  const size_t at = static_cast<size_t>(row * d);
  ggml_backend_tensor_get(x, out + at, 0, bytes);
  for (int j = 0; j < kMaxTaps; ++j) {
    if (tap_out[j] != nullptr && taps[j] != nullptr) ggml_backend_tensor_get(tap_out[j], taps[j] + at, 0, bytes);
  }
  row += N;
  return true;
}

// Returns a malloc'd N × d_model array, or null. mel holds n_mels rows, each stride floats apart.
// When taps is given, its first num_taps entries receive arrays of the same size that the caller
// frees, and the others stay null.
float* run_encoder(moss_audio_context& c, const float* mel, int32_t n_mels, int32_t stride, int32_t n_frames,
                   float** taps, int32_t* out_n, int32_t* out_dim) {
  if (taps != nullptr) std::fill(taps, taps + kMaxTaps, nullptr);
  if (n_mels != static_cast<int32_t>(c.n_mels)) {
    std::fprintf(stderr, "moss_audio: %d mel bands given, the model takes %u\n", n_mels, c.n_mels);
    return nullptr;
  }
  // Rows shorter than the frame count would make encode_chunks read a band's last frames from the
  // start of the next band, and the final band past the end of the buffer.
  if (stride < n_frames) {
    std::fprintf(stderr, "moss_audio: a mel row stride of %d is shorter than its %d frames\n", stride, n_frames);
    return nullptr;
  }
  // Rounded up so that a partial chunk counts. For 3000 frames C is 8 and the loop below adds 7 ×
  // 50 + 25, giving N = 375.
  const int64_t C = (static_cast<int64_t>(n_frames) + kChunkFrames - 1) / kChunkFrames;
  int64_t N = 0;
  for (int64_t k = 0; k < C; ++k) N += (std::min(kChunkFrames, n_frames - k * kChunkFrames) + 7) / 8;
  if (c.params.verbosity >= 1) {
    std::fprintf(
        stderr, "moss_audio: encoder chunking: %d chunks of %d frames, total_valid=%d tokens (T_chunk_down=%d)\n",
        static_cast<int>(C), static_cast<int>(kChunkFrames), static_cast<int>(N), static_cast<int>(kChunkTokens));
  }
  const size_t n = static_cast<size_t>(N) * c.d_model;
  // Allocated with malloc because the pointer is handed out through the C interface. The deleter
  // is free to match, and it covers the failing returns before release.
  std::unique_ptr<float, decltype(&std::free)> out(static_cast<float*>(std::malloc(n * sizeof(float))), &std::free);
  if (out == nullptr) return nullptr;
  // A tap whose layer the encoder has not stays zero.
  std::vector<std::unique_ptr<float, decltype(&std::free)>> tap_bufs;
  float* tap_ptrs[kMaxTaps] = {};
  for (uint32_t j = 0; taps != nullptr && j < c.num_taps; ++j) {
    // Needs calloc and not malloc: a tap whose layer number lies past the encoder is not written
    // by encode_chunks, and its buffer is still passed to the projector.
    tap_bufs.emplace_back(static_cast<float*>(std::calloc(n, sizeof(float))), &std::free);
    if (tap_bufs.back() == nullptr) return nullptr;
    tap_ptrs[j] = tap_bufs.back().get();
  }
  int64_t row = 0;
  // With 20 chunks the graphs take 8, 8 and 4. row is carried across the calls, so each graph
  // appends after the rows of the one before.
  for (int64_t k = 0; k < C; k += kChunksPerGraph) {
    const int64_t count = std::min(kChunksPerGraph, C - k);
    if (!encode_chunks(c, mel, stride, n_frames, k, count, out.get(), taps != nullptr ? tap_ptrs : nullptr, row)) {
      std::fprintf(stderr, "moss_audio: encoder graph failed (chunk %d)\n", static_cast<int>(k));
      return nullptr;
    }
  }
  // The taps are handed over only after the last graph has succeeded; on an earlier failure they
  // are freed here and the caller's entries are still null.
  if (taps != nullptr) {
    for (size_t j = 0; j < tap_bufs.size(); ++j) taps[j] = tap_bufs[j].release();
  }
  if (out_n != nullptr) *out_n = static_cast<int32_t>(N);
  if (out_dim != nullptr) *out_dim = static_cast<int32_t>(c.d_model);
  return out.release();
}

// The tap projections of `taps` (n rows each): out[u] for each tap the
// model has; false when the graph fails.
bool project_taps(moss_audio_context& c, const float* const* taps, int32_t n, std::vector<std::vector<float>>& out) {
  // The result has three entries whatever the model's tap count, so callers can index it up to
  // kMaxTaps and treat an empty entry as no projection. A model without taps is a success with
  // three empty entries.
  out.assign(kMaxTaps, {});
  if (c.num_taps == 0) return true;
  ggml_context_ptr owner = c.core.graph_context();
  ggml_context* g = owner.get();
  if (g == nullptr) return false;
  ggml_cgraph* gf = ggml_new_graph_custom(g, 4096, false);
  ggml_tensor* in[kMaxTaps] = {};
  ggml_tensor* y[kMaxTaps] = {};
  // The projections are independent branches of one graph, so each is marked as an output and
  // expanded separately. taps must hold a non-null array of n × d_model values for each tap up to
  // num_taps.
  for (uint32_t u = 0; u < c.num_taps; ++u) {
    in[u] = ggml_new_tensor_2d(g, GGML_TYPE_F32, c.d_model, n);
    ggml_set_name(in[u], ("ds_tap_" + std::to_string(u) + "_in").c_str());
    ggml_set_input(in[u]);
    y[u] = gated(g, c.taps[u], in[u]);
    ggml_set_name(y[u], ("ds_proj_" + std::to_string(u)).c_str());
    ggml_set_output(y[u]);
    ggml_build_forward_expand(gf, y[u]);
  }
  const bool ok = c.core.compute(
      gf,
      [&] {
        for (uint32_t u = 0; u < c.num_taps; ++u) {
          ggml_backend_tensor_set(in[u], taps[u], 0, sizeof(float) * static_cast<size_t>(n) * c.d_model);
        }
      },
      "deepstack merger");
  if (!ok) return false;
  for (uint32_t u = 0; u < c.num_taps; ++u) {
    out[u].resize(static_cast<size_t>(n) * c.llm_hidden);
    ggml_backend_tensor_get(y[u], out[u].data(), 0, out[u].size() * sizeof(float));
  }
  return true;
}

void append_text(const moss_audio_context& c, const char* text, std::vector<int32_t>& ids) {
  std::vector<int32_t> piece;
  core_llm::encode_plain(c.core.map, c.core.merges, text, piece);
  // Keeps the front of an overlong text: 5000 ids become the first 4096. The ids that close the
  // turn are added by build_prompt afterwards, so the cut does not lose them.
  if (piece.size() > static_cast<size_t>(kMaxTextIds)) piece.resize(kMaxTextIds);
  ids.insert(ids.end(), piece.begin(), piece.end());
}

// The chat prompt around `n_audio` placeholders with a time marker every
// two seconds; `audio_at` receives the index of the first audio-block id.
// The caller's text is plain text: a marker written in it stays characters.
std::vector<int32_t> build_prompt(const moss_audio_context& c, int32_t n_audio, const char* prompt, size_t& audio_at) {
  const auto eos = static_cast<int32_t>(c.eos_id);
  // The order is a system turn, then a user turn with the audio block followed by the request,
  // then an opened assistant turn. That last turn has no end id, so what the decoder produces next
  // is the answer. eos_id closes the first two turns as well as ending generation.
  std::vector<int32_t> ids = {kImStart};
  append_text(c, "system\nYou are a helpful assistant.", ids);
  ids.push_back(eos);
  append_text(c, "\n", ids);
  ids.push_back(kImStart);
  append_text(c, "user\n", ids);
  ids.push_back(static_cast<int32_t>(c.audio_start_id));
  // Lets the search for placeholders begin at the audio block, so the ids of the system text
  // before it are not considered.
  audio_at = ids.size();
  static const std::vector<int32_t> kDigits = {15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  // At 12.5 rows per second, a two-second step is 25 placeholders between markers. The markers
  // lengthen the block, so it can hold more ids than n_audio; rows are therefore matched to
  // placeholders and not to plain offsets.
  const std::vector<int32_t> audio =
      core_audio_stream_lm::audio_section(n_audio, static_cast<int32_t>(c.audio_token_id), 2, 12.5f, kDigits);
  ids.insert(ids.end(), audio.begin(), audio.end());
  ids.push_back(static_cast<int32_t>(c.audio_end_id));
  append_text(c, "\n", ids);
  append_text(c, prompt != nullptr ? prompt : "Transcribe this audio.", ids);
  ids.push_back(eos);
  append_text(c, "\n", ids);
  ids.push_back(kImStart);
  append_text(c, "assistant\n", ids);
  return ids;
}

// The environment switch is read once and applies to all contexts of the process.
core_llm::Runner runner(moss_audio_context& c) {
  core_llm::Runner r = c.core.runner();
  // One id is read straight from its embedding row unless
  // ORVIKASR_MOSS_AUDIO_EMBED_FAST starts with '0'.
  static const bool fast = [] {
    const char* v = orvikasr_env::value("ORVIKASR_MOSS_AUDIO_EMBED_FAST");
    return v == nullptr || v[0] != '0';
  }();
  r.host_embed_row = fast;
  return r;
}

// The first layers' injections of a step: none unless one of the first
// min(num_inject, layers) rows is given.
core_llm::Options inject_options(const moss_audio_context& c, const float* const* inject, int32_t n_inject) {
  // The result keeps the caller's inject array and does not copy the rows, so both must live until
  // the decoder step is done. n_inject is cut to the usable layers: 5 rows offered with num_inject
  // 3 and 36 layers give 3.
  core_llm::Options o;
  const int32_t layers = std::min<int32_t>(static_cast<int32_t>(c.num_inject), static_cast<int32_t>(c.llm_layers));
  bool any = false;
  for (int32_t i = 0; inject != nullptr && i < n_inject && i < layers; ++i) any = any || inject[i] != nullptr;
  if (any) {
    o.inject = inject;
    o.n_inject = std::min(n_inject, layers);
  }
  return o;
}

float* llm_step(moss_audio_context& c, const float* embeddings, int32_t n, int32_t n_past, const float* const* inject,
                int32_t n_inject) {
  // A step needs a cache from moss_audio_kv_init; without one the call is refused with a message.
  if (c.core.kv.k == nullptr) {
    std::fprintf(stderr, "moss_audio: kv cache not initialized\n");
    return nullptr;
  }
  core_llm::Model m = c.core.model();
  // o is a local that the model points to, which holds because the step finishes before this
  // function returns. Do not move it into a narrower scope.
  const core_llm::Options o = inject_options(c, inject, n_inject);
  if (o.inject != nullptr) m.options = &o;
  int32_t nv = 0;
  return core_llm::step(m, runner(c), c.core.kv, embeddings, n, n_past, &nv);
}

// Returns the path when features were loaded and an empty string otherwise, which process takes as
// the sign to compute them from the samples. mel is replaced only on success. The file is raw
// floats, read as n_mels rows of equal length.
std::string read_mel_file(const moss_audio_context& c, std::vector<float>& mel, int32_t& frames) {
  // The legacy name counts only while the current one is unset.
  const char* path = orvikasr_env::value("ORVIKASR_MOSS_AUDIO_MEL_FILE");
  if (path == nullptr) {
    path = orvikasr_env::value("MOSS_AUDIO_MEL_FILE");
    if (path != nullptr) orvikasr_env::warn_deprecated("MOSS_AUDIO_MEL_FILE", "ORVIKASR_MOSS_AUDIO_MEL_FILE");
  }
  // An empty current name ends here without a look at the legacy one, so it can be used to switch
  // the legacy setting off.
  if (path == nullptr || path[0] == '\0') return {};
  // A developer's input: a regular file, never through a symbolic link, and
  // hours of features at most (a larger file is no reference of one call).
  constexpr uint64_t kMaxMelFileBytes = uint64_t{512} << 20;
  std::FILE* f = core_dev_dump::open_read(path);
  if (f == nullptr) return {};
  struct stat st {};
  // The size is taken from the open handle and not from the path, so it describes the very file
  // that is read next.
  if (fstat(fileno(f), &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxMelFileBytes) {
    std::fprintf(stderr, "moss_audio: '%s' holds more than the %llu bytes a mel feature file may\n", path,
                 static_cast<unsigned long long>(kMaxMelFileBytes));
    std::fclose(f);
    return {};
  }
  std::vector<float> values(static_cast<size_t>(st.st_size) / sizeof(float));
  // Shrinks the buffer to what was really read, so a short read does not leave trailing zeros that
  // would count as frames.
  values.resize(std::fread(values.data(), sizeof(float), values.size(), f));
  std::fclose(f);
  // The division drops an incomplete last frame count, and the cap of 2^30 keeps the value inside
  // int32_t. Less than one full frame gives 0, which is treated as no file.
  frames = static_cast<int32_t>(std::min<size_t>(values.size() / c.n_mels, 1u << 30));
  if (frames < 1) return {};
  values.resize(static_cast<size_t>(frames) * c.n_mels);
  mel.swap(values);
  return path;
}

// "moss_audio: <what>: <rows> × <width> mean=… absmax=…" of a host array.
void say_rows(const char* what, const float* x, size_t rows, size_t width) {
  double sum = 0.0;
  double absmax = 0.0;
  const size_t n = rows * width;
  for (size_t i = 0; i < n; ++i) {
    sum += x[i];
    absmax = std::max(absmax, std::fabs(static_cast<double>(x[i])));
  }
  std::fprintf(stderr, "moss_audio: %s: %zu × %zu mean=%.6f absmax=%.6f\n", what, rows, width,
               n > 0 ? sum / static_cast<double>(n) : 0.0, absmax);
}

// The adapter once over N × d_model values of N(0, 0.1) (a fixed seed), so
// that its scale can be compared across builds and converters.
void say_adapter_on_noise(moss_audio_context& c, int32_t n, int32_t dim) {
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> x(static_cast<size_t>(n) * static_cast<size_t>(dim));
  for (float& v : x) v = noise(rng);
  // Uses the public adapter entry, the same one process calls, so the figures describe the path
  // that real audio takes. A failure here only skips the line.
  std::unique_ptr<float, decltype(&std::free)> y(moss_audio_run_adapter(&c, x.data(), n, dim, nullptr, nullptr),
                                                 &std::free);
  if (y == nullptr) return;
  double sum = 0.0;
  double absmax = 0.0;
  const size_t count = static_cast<size_t>(n) * c.llm_hidden;
  for (size_t i = 0; i < count; ++i) {
    sum += y.get()[i];
    absmax = std::max(absmax, std::fabs(static_cast<double>(y.get()[i])));
  }
  std::fprintf(stderr, "moss_audio: adapter(N(0,0.1)): mean=%.6f absmax=%.6f\n",
               count > 0 ? sum / static_cast<double>(count) : 0.0, absmax);
}

// "moss_audio: prompt first15: […] last10: […]" of the prompt's ids.
void say_prompt_ids(const std::vector<int32_t>& ids) {
  std::string first;
  std::string last;
  for (size_t i = 0; i < ids.size() && i < 15; ++i) first += (i > 0 ? " " : "") + std::to_string(ids[i]);
  // The comparison guards an unsigned subtraction: with 12 ids the loop starts at 2, and with 10
  // or fewer it starts at 0 instead of wrapping to a huge index.
  for (size_t i = ids.size() > 10 ? ids.size() - 10 : 0; i < ids.size(); ++i) {
    last += (last.empty() ? "" : " ") + std::to_string(ids[i]);
  }
  std::fprintf(stderr, "moss_audio: prompt first15: [%s] last10: [%s]\n", first.c_str(), last.c_str());
}

// Runs mel, encoder, adapter and tap projection, builds the prompt around the encoder's row count,
// then decodes. Large buffers are dropped as soon as the next stage has its own result, which
// keeps the peak memory down.
char* process(moss_audio_context& c, const float* pcm, int32_t n_samples, const char* prompt) {
  const Stage total("total");
  const int32_t v = c.params.verbosity;
  const char* ask = prompt != nullptr ? prompt : "Transcribe this audio.";
  if (v >= 1) {
    std::fprintf(stderr, "moss_audio: processing %d samples (%.1f sec), prompt=\"%s\"\n", n_samples,
                 n_samples / 16000.0, ask);
  }
  std::vector<float> mel;
  int32_t T = 0;
  // A feature file takes the place of the audio completely: pcm is then not looked at, and its
  // frames are used without the padding to kMinFrames.
  const std::string mel_path = read_mel_file(c, mel, T);
  if (!mel_path.empty()) {
    std::fprintf(stderr, "moss_audio: loaded mel from %s (%u × %d)\n", mel_path.c_str(), c.n_mels, T);
  } else {
    const Stage s("mel");
    int32_t n_mels = 0;
    float* m = moss_audio_compute_mel(&c, pcm, n_samples, &n_mels, &T, nullptr);
    if (m == nullptr) {
      std::fprintf(stderr, "moss_audio: mel failed\n");
      return nullptr;
    }
    mel.assign(m, m + static_cast<size_t>(n_mels) * T);
    std::free(m);
  }
  if (v >= 1) std::fprintf(stderr, "moss_audio: %d mel frames\n", T);
  int32_t N = 0;
  int32_t dim = 0;
  float* tap_raw[kMaxTaps] = {};
  float* enc = nullptr;
  {
    const Stage s("encoder");
    // T is passed both as the stride and as the frame count, because the rows in mel are packed
    // without gaps.
    enc = run_encoder(c, mel.data(), static_cast<int32_t>(c.n_mels), T, T, tap_raw, &N, &dim);
  }
  // Swapping with an empty vector gives the memory back at once, where clear would keep the
  // capacity until the function ends.
  std::vector<float>().swap(mel);
  std::unique_ptr<float, decltype(&std::free)> enc_own(enc, &std::free);
  std::vector<std::unique_ptr<float, decltype(&std::free)>> tap_own;
  // The taps are taken into ownership before the encoder result is tested, so the early return
  // below cannot leak them. Null entries are harmless to a unique_ptr.
  for (float* t : tap_raw) tap_own.emplace_back(t, &std::free);
  if (enc == nullptr) {
    std::fprintf(stderr, "moss_audio: encoder failed\n");
    return nullptr;
  }
  if (v >= 1) {
    std::fprintf(stderr, "moss_audio: encoder done: %d tokens × %d dims\n", N, dim);
    say_rows("encoder out", enc, static_cast<size_t>(N), static_cast<size_t>(dim));
  }
  if (v >= 2) say_adapter_on_noise(c, N, dim);
  float* ad = nullptr;
  {
    const Stage s("adapter");
    ad = moss_audio_run_adapter(&c, enc, N, dim, nullptr, nullptr);
  }
  std::unique_ptr<float, decltype(&std::free)> ad_own(ad, &std::free);
  enc_own.reset();
  if (ad == nullptr) return nullptr;
  if (v >= 1) say_rows("adapter out", ad, static_cast<size_t>(N), c.llm_hidden);
  std::vector<std::vector<float>> proj;
  {
    const Stage s("deepstack");
    if (!project_taps(c, tap_raw, N, proj)) proj.assign(kMaxTaps, {});  // the answer goes on without injection
  }
  tap_own.clear();

  size_t audio_at = 0;
  const std::vector<int32_t> ids = build_prompt(c, N, ask, audio_at);
  const auto P = static_cast<int32_t>(ids.size());
  if (v >= 1) {
    std::fprintf(stderr, "moss_audio: prompt: %d ids, %d audio rows\n", P, N);
    say_prompt_ids(ids);
  }
  // The placeholders of the audio block receive the adapter rows and the
  // tap projections in order.
  const size_t H = c.llm_hidden;
  // Prompt positions of the N placeholders, in order: slot i receives encoder row i, both for the
  // adapter rows and for the tap projections.
  const std::vector<size_t> slots = core_audio_llm::placeholder_slots(ids, static_cast<int32_t>(c.audio_token_id),
                                                                      audio_at, static_cast<size_t>(N));
  std::vector<std::vector<float>> full(kMaxTaps);
  const float* inject[kMaxTaps] = {};
  // Each injected layer gets an array as long as the whole prompt, zero except at the audio slots,
  // so text positions carry no tap values. full is sized before the loop and must outlive the
  // decoding, since inject points into its rows.
  for (int u = 0; u < kMaxTaps && u < static_cast<int>(c.num_inject); ++u) {
    if (proj[static_cast<size_t>(u)].empty()) continue;
    full[static_cast<size_t>(u)].assign(static_cast<size_t>(P) * H, 0.0f);
    core_audio_llm::splice_rows(full[static_cast<size_t>(u)].data(), slots, proj[static_cast<size_t>(u)].data(), H);
    inject[u] = full[static_cast<size_t>(u)].data();
  }
  proj.clear();
  const core_llm::Options injected = inject_options(c, inject, kMaxTaps);

  const Stage s("prefill+decode");
  core_audio_llm::Greedy gr;
  gr.budget = c.max_new_tokens >= 1 ? c.max_new_tokens : 512;
  gr.eos = static_cast<int32_t>(c.eos_id);
  gr.verbosity = v;
  gr.print_steps = 5;
  gr.print_level = 1;
  gr.tag = kTag;
  gr.pieces = &c.core.vocab;
  core_audio_llm::Prompted prompted{ids, slots, ad};
  // The injection is attached to the prefill, whose rows cover the prompt; the arrays have P rows
  // and would not fit the single-token steps after it.
  if (injected.inject != nullptr) prompted.prefill_options = &injected;
  prompted.prefill_alloc_failed = "llm prefill alloc failed";
  prompted.prefill_compute_failed = "llm prefill compute failed";
  if (v >= 1) {
    prompted.spliced = [&](const float* embeddings, int32_t rows) {
      if (v >= 2) std::fprintf(stderr, "moss_audio: scattered %zu audio embeds into prompt\n", slots.size());
      say_rows("embeds after scatter", embeddings, static_cast<size_t>(rows), H);
    };
  }
  core_audio_llm::AnswerStep failed = core_audio_llm::AnswerStep::kNone;
  // prompted refers to the prompt, the slots and the adapter rows, so ad_own may be reset only
  // after this call.
  const std::vector<int32_t> out = core_audio_llm::answer(c.core, c.core.model(), runner(c), prompted, gr,
                                                          static_cast<int32_t>(c.vocab_size), failed);
  ad_own.reset();
  // A failure at some step discards the tokens decoded until then: the caller gets null and not a
  // partial transcript.
  if (failed != core_audio_llm::AnswerStep::kNone) return nullptr;
  const std::string text = core_audio_llm::ids_text(c.core.vocab, out);
  if (v >= 1) {
    std::fprintf(stderr, "moss_audio: generated %zu tokens: \"%.*s\"\n", out.size(),
                 static_cast<int>(std::min<size_t>(100, text.size())), text.c_str());
  }
  return core_audio_llm::c_copy(text);
}

}  // namespace
}  // namespace moss_audio_impl

extern "C" {

moss_audio_context_params moss_audio_context_default_params(void) {
  return orvikasr::core_audio_llm::default_params<moss_audio_context_params>();
}

moss_audio_context* moss_audio_init_from_file(const char* path, moss_audio_context_params params) {
  return orvikasr::core_audio_llm::open(path, params, moss_audio_impl::init, "moss_audio", false);
}

void moss_audio_free(moss_audio_context* ctx) { moss_audio_impl::free_ctx(ctx); }

void moss_audio_set_max_new_tokens(moss_audio_context* ctx, int32_t n) {
  orvikasr::core_audio_llm::set_budget(ctx, n);
}

float* moss_audio_compute_mel(moss_audio_context* ctx, const float* pcm, int32_t n_samples, int32_t* out_n_mels,
                              int32_t* out_n_frames, int32_t* out_n_real) {
  // Returns a calloc'd array of n_mels rows with T values each, or null for missing or empty
  // input, a failed allocation or no usable frame. The out parameters are written only on success.
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  const auto M = static_cast<size_t>(ctx->n_mels);
  int32_t real = 0;
  std::vector<float> mel;
  // The function is called through a C interface, which an exception must not cross, so running
  // out of memory becomes a null result.
  try {
    mel = orvikasr::core_audio_stream_lm::log_mel(pcm, n_samples, static_cast<int32_t>(M), ctx->params.n_threads, real,
                                                  true);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (mel.empty() || real < 1) return nullptr;
  // Short audio is widened to 3000 frames, while out_n_real still reports the true count, so a
  // caller can tell padding from sound.
  const int32_t T = std::max(real, moss_audio_impl::kMinFrames);
  auto* out = static_cast<float*>(std::calloc(M * static_cast<size_t>(T), sizeof(float)));
  if (out == nullptr) return nullptr;
  for (size_t m = 0; m < M; ++m) {
    // The source rows are real frames long and the target rows T, so they must be copied one by
    // one. With 500 real frames, band m begins at m × 3000 and its last 2500 values stay zero.
    std::memcpy(out + m * T, &mel[m * static_cast<size_t>(real)], sizeof(float) * static_cast<size_t>(real));
  }
  if (out_n_mels != nullptr) *out_n_mels = static_cast<int32_t>(M);
  if (out_n_frames != nullptr) *out_n_frames = T;
  if (out_n_real != nullptr) *out_n_real = real;
  return out;
}

float* moss_audio_run_encoder(moss_audio_context* ctx, const float* mel, int32_t n_mels, int32_t stride,
                              int32_t n_frames, float** taps, int32_t* out_n, int32_t* out_dim) {
  // Cleared before the arguments are checked, so a caller may free the entries after a refused
  // call too.
  if (taps != nullptr) std::fill(taps, taps + moss_audio_impl::kMaxTaps, nullptr);
  if (ctx == nullptr || mel == nullptr || n_mels < 1 || stride < 1 || n_frames < 1) return nullptr;
  return orvikasr::core_audio_llm::guarded("moss_audio", n_frames, "mel frames", [&] {
    return moss_audio_impl::run_encoder(*ctx, mel, n_mels, stride, n_frames, taps, out_n, out_dim);
  });
}

float* moss_audio_run_adapter(moss_audio_context* ctx, const float* frames, int32_t n, int32_t dim, int32_t* out_n,
                              int32_t* out_width) {
  if (ctx == nullptr || frames == nullptr || n < 1) return nullptr;
  moss_audio_context& c = *ctx;
  // The width is tested first because the pass reads n × dim floats, and a wrong dim would
  // misplace the rows.
  if (dim != static_cast<int32_t>(c.d_model)) {
    std::fprintf(stderr, "moss_audio: adapter input of width %d, the model takes %u\n", dim, c.d_model);
    return nullptr;
  }
  float* out = c.core.rows_pass(
      frames, dim, n, static_cast<size_t>(n) * c.llm_hidden, {"enc_output_in", "adapter_output"},
      [&](ggml_context* g, ggml_tensor* in) { return moss_audio_impl::gated(g, c.adapter, in); }, "adapter graph");
  if (out != nullptr) {
    if (out_n != nullptr) *out_n = n;
    if (out_width != nullptr) *out_width = static_cast<int32_t>(c.llm_hidden);
  }
  return out;
}

// Returns 1 on success and 0 otherwise, with all or none of the arrays handed over. A model
// without taps succeeds and leaves the three entries null. The caller frees what it receives.
int moss_audio_project_taps(moss_audio_context* ctx, const float* const* taps, int32_t n, float** out) {
  if (out != nullptr) std::fill(out, out + moss_audio_impl::kMaxTaps, nullptr);
  if (ctx == nullptr || taps == nullptr || out == nullptr || n < 1) return 0;
  // project_taps uploads from each of these pointers, so one missing tap refuses the whole call.
  for (uint32_t u = 0; u < ctx->num_taps; ++u) {
    if (taps[u] == nullptr) return 0;
  }
  std::vector<std::vector<float>> proj;
  try {
    if (!moss_audio_impl::project_taps(*ctx, taps, n, proj)) return 0;
    for (size_t u = 0; u < proj.size(); ++u) {
      if (proj[u].empty()) continue;
      out[u] = static_cast<float*>(std::malloc(proj[u].size() * sizeof(float)));
      if (out[u] == nullptr) {
        // Gives back the arrays made so far, then clears the entries so that the caller does not
        // see freed pointers.
        for (size_t k = 0; k < u; ++k) std::free(out[k]);
        std::fill(out, out + moss_audio_impl::kMaxTaps, nullptr);
        return 0;
      }
      std::memcpy(out[u], proj[u].data(), proj[u].size() * sizeof(float));
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

// Returns the full length of the prompt even when out is null or too small, so a first call with
// null can be used to size the buffer. With 60 ids and a capacity of 40, 40 are written and 60 is
// returned.
int32_t moss_audio_prompt_ids(moss_audio_context* ctx, int32_t n_audio, const char* prompt, int32_t* out,
                              int32_t capacity) {
  if (ctx == nullptr || n_audio < 0) return 0;
  size_t at = 0;
  const std::vector<int32_t> ids = moss_audio_impl::build_prompt(*ctx, n_audio, prompt, at);
  if (out != nullptr && capacity > 0) std::copy_n(ids.begin(), std::min<size_t>(ids.size(), capacity), out);
  return static_cast<int32_t>(ids.size());
}

// Unlike moss_audio_prompt_ids, this returns the number of ids written, so a result equal to
// capacity may mean that the list was cut.
int32_t moss_audio_tokenize(moss_audio_context* ctx, const char* text, int32_t* out, int32_t capacity) {
  if (ctx == nullptr || text == nullptr || out == nullptr || capacity < 1) return 0;
  const std::vector<int32_t> ids = orvikasr::core_audio_llm::tokenize(ctx->core.map, ctx->core.merges, text);
  const size_t n = std::min<size_t>(ids.size(), static_cast<size_t>(capacity));
  std::copy_n(ids.begin(), n, out);
  return static_cast<int32_t>(n);
}

int moss_audio_kv_init(moss_audio_context* ctx, int32_t capacity) {
  return orvikasr::core_audio_llm::kv_init(ctx, capacity);
}

float* moss_audio_embed_tokens(moss_audio_context* ctx, const int32_t* ids, int32_t n) {
  if (ctx == nullptr || ids == nullptr || n < 1) return nullptr;
  return orvikasr::core_llm::embed(ctx->core.model(), moss_audio_impl::runner(*ctx), ids, n);
}

// n_past is the number of positions the cache already holds before these n rows. An entry of
// inject may be null for a layer without injection; the others follow the layout process builds, n
// rows of llm_hidden values.
float* moss_audio_run_llm_kv_inject(moss_audio_context* ctx, const float* embeddings, int32_t n, int32_t n_past,
                                    const float* const* inject, int32_t n_inject, int32_t* out_vocab) {
  if (ctx == nullptr || embeddings == nullptr || n < 1) return nullptr;
  float* out = moss_audio_impl::llm_step(*ctx, embeddings, n, n_past, inject, n_inject);
  if (out != nullptr && out_vocab != nullptr) *out_vocab = static_cast<int32_t>(ctx->vocab_size);
  return out;
}

float* moss_audio_run_llm_kv(moss_audio_context* ctx, const float* embeddings, int32_t n, int32_t n_past,
                             int32_t* out_rows, int32_t* out_vocab) {
  float* out = moss_audio_run_llm_kv_inject(ctx, embeddings, n, n_past, nullptr, 0, out_vocab);
  if (out != nullptr && out_rows != nullptr) *out_rows = 1;
  return out;
}

// Checks the arguments, then runs process inside the shared guard, so work on the context starts
// only with a valid pointer and at least one sample. A null prompt asks for a plain transcript.
char* moss_audio_process(moss_audio_context* ctx, const float* pcm, int32_t n_samples, const char* prompt) {
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  return orvikasr::core_audio_llm::guarded("moss_audio", n_samples, "samples",
                                           [&] { return moss_audio_impl::process(*ctx, pcm, n_samples, prompt); });
}

}  // extern "C"
