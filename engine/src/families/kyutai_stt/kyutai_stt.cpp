// Kyutai STT: loading on the audio-LLM core's context and the family's
// checks, the rate conversion, the codec graph (causal convolutions,
// windowed Transformer, downsampling, the quantiser groups' projections),
// the host quantiser, the text LM's step per codec frame on the shared
// decoder step, greedy and beam decoding and the emission of pieces.
#include "families/kyutai_stt/kyutai_stt.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/audio/resample.h"
#include "core/blocks/audio_llm.h"
#include "core/blocks/codec_transformer_layer.h"
#include "core/blocks/llm_decoder.h"
#include "core/decoding/beam_decode.h"
#include "core/decoding/kv_cache.h"
#include "core/decoding/kv_snapshot_pool.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/joined_weights.h"
#include "core/files/key_table.h"
#include "core/kernels/attention.h"
#include "core/kernels/graph_conv.h"
#include "core/kernels/graph_ops.h"
#include "core/kernels/rvq.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "core/text/spm.h"
#include "core/transcript/token_result.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr::kyutai_stt_impl {

// Turns one PCM signal into text. The signal is brought to the codec's rate, one graph encodes all
// of it into two projections per frame, a host-side residual search turns these into a code stream
// per codebook, and the text LM takes one step per frame, choosing greedily or by beam. Loading
// runs before that: keys, checks, vocabulary, then tensors bound by name and shape. The scheduler,
// the LM cache and the beam record sit in the context and are rewritten by a transcription, so
// calls on one context must not overlap.
constexpr const char* kTag = "kyutai_stt";
constexpr int32_t kDefaultRate = 16000;
constexpr float kEps = 1e-5f;

struct Conv {
  ggml_tensor* w = nullptr;  // [K, C_in, C_out]
  ggml_tensor* b = nullptr;  // [C_out] or null
};

using CodecLayer = core_codec_tf::Layer;

// The convolutional encoder in order: the first convolution, four residual
// blocks each followed by its downsampling, and the last convolution.
struct Seanet {
  Conv first;
  Conv blk1[4], blk3[4], down[4];
  Conv last;
};
// Samples per step of the four stages: 4 * 5 * 6 * 8 = 960, and the later downsampling by 2 makes
// 1920 samples per codec frame. At 24000 Hz that is 12.5 frames a second, the default frame_rate.
// codec_frames and run_codec both use this table and have to agree.
constexpr int32_t kStageStride[4] = {4, 5, 6, 8};
// Positions in the tensor names "mimi.encoder.model.N". Blocks sit at 1, 4, 7, 10 and their
// downsampling two further on; the index between them binds no tensor.
constexpr int32_t kBlockEntry[4] = {1, 4, 7, 10};
constexpr int32_t kDownEntry[4] = {3, 6, 9, 12};

// What the last beam search left behind: snapshot slots created, slots still held afterwards and
// the most held at once. decode_beam writes it and last_beam reads it; greedy decoding leaves it
// alone.
struct BeamRecord {
  int32_t slots = 0, in_use_after = 0, peak = 0;
};

}  // namespace orvikasr::kyutai_stt_impl

struct kyutai_stt_context {
  kyutai_stt_context_params params{};

  // These initial values are what a file gets when it leaves a key out. The LM reads n_q code
  // streams, which the quantiser has to supply: 1 semantic plus 31 acoustic make the default 32.
  uint32_t dim = 2048, n_heads = 16, n_layers = 16, text_card = 8000, card = 2048, n_q = 32, lm_context = 750;
  float max_period = 100000.0f, hidden_scale = 4.125f;
  int32_t pad_id = 3;
  float delay_s = 0.5f, silence_s = 0.0f;
  std::vector<std::string> languages;
  uint32_t enc_dim = 512, enc_heads = 8, enc_layers = 8, cdim = 256, n_sem = 1, n_ac = 31, codec_rate = 24000;
  int32_t enc_window = 250;
  float frame_rate = 12.5f;
  // Derived in read_keys and not keys of their own: 2048 / 16 = 128 and 512 / 8 = 64 with the
  // defaults. A change to dim or to a head count has to be followed by the same derivation.
  int32_t head_dim = 128, enc_head_dim = 64, ffn_hidden = 5632;

  // The backends (the main one and a CPU one beside it), weights, scheduler,
  // graph metadata, the cache of one transcription, the vocabulary
  // (text_card + 1 pieces) and the text LM as the shared step sees it: the
  // text embedding, the final norm, the text output projection and the
  // layers.
  orvikasr::core_audio_llm::Core core;

  orvikasr::kyutai_stt_impl::Seanet seanet;
  std::vector<orvikasr::kyutai_stt_impl::CodecLayer> enc;
  orvikasr::kyutai_stt_impl::Conv downsample, proj_first, proj_rest, out_first, out_rest;
  std::vector<ggml_tensor*> books_first, books_rest;
  std::vector<ggml_tensor*> audio_emb;
  // core.layers keeps raw pointers to these views, so this context has to stay alive as long as
  // the layers are used.
  ggml_context_ptr views;  // the LM's q/k/v and gate/up views of the fused weights
  orvikasr::kyutai_stt_impl::BeamRecord beam;
};

namespace orvikasr::kyutai_stt_impl {
namespace {

using Ctx = kyutai_stt_context;
using Streams = std::vector<std::vector<int32_t>>;

// Lets init hold a half-loaded context in a unique_ptr, so each early return there releases it.
struct CtxFree {
  void operator()(Ctx* c) const { kyutai_stt_free(c); }
};

bool bench_on() {
  // Held in a static, so the environment is looked at once, on the first call; changing the
  // variable later in the process has no effect.
  static const bool on = core_audio_llm::bench_switch("ORVIKASR_KYUTAI_STT_BENCH", "KYUTAI_STT_BENCH");
  return on;
}

bool rvq_fast() {
  static const bool on = core_audio_llm::switch_on("ORVIKASR_KYUTAI_RVQ_FAST");
  return on;
}

// Stage timer: one line per stage when the bench switch is on.
struct Stage : orvikasr::core_stage_timer::Timer {
  explicit Stage(const char* stage) : Timer(bench_on, "kyutai_stt_bench", stage) {}
};

// ---------------------------------------------------------------- loading

// The hyper-parameters the file may set, each into its member, with the
// values the graphs support; a missing key keeps the member's default.
const std::vector<core_keys::Key<Ctx>>& key_rows() {
  using core_keys::floats;
  using core_keys::ints;
  using core_keys::up_to;
  // read_keys and check_keys share this table, which keeps a key's name, member and range
  // together. n_q has no range here because its limit is the sum of two other keys, tested in
  // check_keys.
  static const std::vector<core_keys::Key<Ctx>> keys = {
      {"kyutai.dim", &Ctx::dim, ints<Ctx>(2, 65536)},
      {"kyutai.num_heads", &Ctx::n_heads, up_to<Ctx>(1, &Ctx::dim)},
      {"kyutai.num_layers", &Ctx::n_layers, ints<Ctx>(1, 1024)},
      {"kyutai.text_card", &Ctx::text_card, ints<Ctx>(1, 1u << 20)},
      {"kyutai.existing_text_padding_id", &Ctx::pad_id, core_keys::below<Ctx>(&Ctx::text_card, "kyutai.text_card")},
      // Frames the encoder's attention looks back over (0: all of them).
      {"kyutai.mimi.encoder_context", &Ctx::enc_window, ints<Ctx>(0, 1u << 20)},
      {"kyutai.card", &Ctx::card, ints<Ctx>(1, 1u << 20)},
      {"kyutai.n_q", &Ctx::n_q},
      {"kyutai.context", &Ctx::lm_context},
      {"kyutai.max_period", &Ctx::max_period, floats<Ctx>(0.0f, false, 1e12f)},
      {"kyutai.hidden_scale", &Ctx::hidden_scale},
      {"kyutai.stt.audio_delay_seconds", &Ctx::delay_s, floats<Ctx>(0.0f, true, 3600.0f)},
      {"kyutai.stt.audio_silence_prefix_seconds", &Ctx::silence_s, floats<Ctx>(0.0f, true, 60.0f)},
      {"kyutai.mimi.encoder_dim", &Ctx::enc_dim, ints<Ctx>(2, 65536)},
      {"kyutai.mimi.encoder_num_heads", &Ctx::enc_heads, up_to<Ctx>(1, &Ctx::enc_dim)},
      {"kyutai.mimi.encoder_num_layers", &Ctx::enc_layers, ints<Ctx>(0, 256)},
      {"kyutai.mimi.codebook_dim", &Ctx::cdim, ints<Ctx>(1, 65536)},
      {"kyutai.mimi.n_q_semantic", &Ctx::n_sem, ints<Ctx>(0, 256)},
      {"kyutai.mimi.n_q_acoustic", &Ctx::n_ac, ints<Ctx>(0, 256)},
      {"kyutai.mimi.sample_rate", &Ctx::codec_rate, ints<Ctx>(1000, 1000000)},
      {"kyutai.mimi.frame_rate", &Ctx::frame_rate, floats<Ctx>(0.0f, false, 100000.0f)},
  };
  return keys;
}

void read_keys(Ctx& c, const gguf_context* g) {
  core_keys::read(g, key_rows(), c);
  c.languages = core_gguf::kv_str_array(g, "kyutai.languages");
  // Without a language list the layer count decides: fewer than 48 layers, as with the default 16,
  // gives English and French, otherwise English alone.
  if (c.languages.empty()) {
    c.languages = c.n_layers < 48 ? std::vector<std::string>{"en", "fr"} : std::vector<std::string>{"en"};
  }
  // Zero heads are refused by check_keys, but that can judge only values already read, so the
  // division is guarded here.
  c.head_dim = c.n_heads > 0 ? static_cast<int32_t>(c.dim / c.n_heads) : 0;
  c.enc_head_dim = c.enc_heads > 0 ? static_cast<int32_t>(c.enc_dim / c.enc_heads) : 0;
  if (c.dim == 2048) {
    c.ffn_hidden = 5632;
  } else {
    // Only the summary line prints it; a scale no file should hold gives 0.
    const float h = c.hidden_scale * static_cast<float>(c.dim) * 2.0f / 3.0f;
    // Rounds up to a multiple of 256: dim 1000 with scale 4.125 gives 2750, then (2750 + 255) /
    // 256 = 11 and 11 * 256 = 2816. The range test comes before the cast, because converting a NaN
    // or too large float to an integer is undefined.
    c.ffn_hidden = std::isfinite(h) && h > 0.0f && h < 1e9f ? (static_cast<int32_t>(h) + 255) / 256 * 256 : 0;
  }
}

// Piece i of the vocabulary for i up to text_card; missing entries stay empty.
void read_vocab(Ctx& c, const gguf_context* g) {
  std::vector<std::string>& vocab = c.core.vocab;
  // Sized from text_card rather than from the file's token list, so an id from 0 to text_card has
  // an entry whatever the list's length. Surplus tokens are ignored.
  vocab.assign(static_cast<size_t>(c.text_card) + 1, std::string());
  const std::vector<std::string> tokens = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  for (size_t i = 0; i < tokens.size() && i < vocab.size(); ++i) vocab[i] = tokens[i];
}

bool check_divides(const char* width_key, uint32_t width, const char* heads_key, uint32_t heads) {
  // Zero is tested first, since the remainder would divide by it. 2048 over 16 heads gives 128 and
  // passes; 96 over 32 gives 3 and fails, because an odd head width leaves one value without a
  // partner to rotate with.
  if (heads == 0 || width % heads != 0 || (width / heads) % 2 != 0) {
    std::fprintf(stderr, "kyutai_stt: %s = %u is not an even multiple of %s = %u (rotary positions pair head values)\n",
                 width_key, width, heads_key, heads);
    return false;
  }
  return true;
}

bool check_keys(const Ctx& c) {
  bool ok = core_keys::check(key_rows(), c, kTag, false);
  // The chain stops at the first failing group, so the divisions and the stream count below are
  // judged with values that passed their own ranges.
  ok = ok && check_divides("kyutai.dim", c.dim, "kyutai.num_heads", c.n_heads) &&
       check_divides("kyutai.mimi.encoder_dim", c.enc_dim, "kyutai.mimi.encoder_num_heads", c.enc_heads);
  // The LM embeds one code of each of its streams at every frame: the
  // quantiser must make that many.
  if (ok && c.n_q > c.n_sem + c.n_ac) {
    std::fprintf(stderr,
                 "kyutai_stt: kyutai.n_q = %u exceeds the %u code streams of the quantiser "
                 "(kyutai.mimi.n_q_semantic %u + kyutai.mimi.n_q_acoustic %u)\n",
                 c.n_q, c.n_sem + c.n_ac, c.n_sem, c.n_ac);
    ok = false;
  }
  return ok;
}

// A convolution with c_in inputs; its outputs through c_out (checked against
// `want_out` when that is positive).
bool bind_conv(core_frame::Binder& b, Conv& conv, const std::string& name, int64_t c_in, int64_t& c_out,
               int64_t want_out) {
  // The weight is required and the bias optional; a null bias is kept and conv1d then skips the
  // addition.
  conv.w = b.req(name + ".weight");
  conv.b = b.opt(name + ".bias");
  if (conv.w == nullptr) return false;
  const ggml_tensor* w = conv.w;
  if (ggml_n_dims(w) > 3 || w->ne[0] < 1 || w->ne[1] != c_in || (want_out > 0 && w->ne[2] != want_out)) {
    std::fprintf(stderr, "kyutai_stt: tensor '%s.weight' has shape [%lld, %lld, %lld]; it needs %lld inputs%s\n",
                 name.c_str(), static_cast<long long>(w->ne[0]), static_cast<long long>(w->ne[1]),
                 static_cast<long long>(w->ne[2]), static_cast<long long>(c_in),
                 want_out > 0 ? (" and " + std::to_string(want_out) + " outputs").c_str() : "");
    return false;
  }
  if (!core_gguf::check_tensor_type(w, core_gguf::TensorUse::kConvKernel, kTag)) return false;
  // Written after the weight has passed its checks, so a refused weight leaves the caller's
  // channel count as it was. The bias then needs one value per output.
  c_out = w->ne[2];
  return conv.b == nullptr || core_audio_llm::need(conv.b, {c_out}, core_gguf::TensorUse::kElementwise, kTag);
}

bool bind_codec(Ctx& c, core_frame::Binder& bn) {
  // Binding follows the signal's path. ch carries the channel count from one convolution to the
  // next, so a tensor that does not fit its predecessor is caught here and not when the graph is
  // built.
  const int64_t C = c.enc_dim;
  int64_t ch = 0;
  Seanet& s = c.seanet;
  if (!bind_conv(bn, s.first, "mimi.encoder.model.0.conv2", 1, ch, 0)) return false;
  for (int i = 0; i < 4; ++i) {
    const std::string b = "mimi.encoder.model." + std::to_string(kBlockEntry[i]);
    int64_t hidden = 0, back = 0;
    // The hidden width of a block is free, but blk3 has to return to ch channels because run_codec
    // adds the block's output to its input.
    if (!bind_conv(bn, s.blk1[i], b + ".blk1", ch, hidden, 0) ||
        !bind_conv(bn, s.blk3[i], b + ".blk3", hidden, back, ch)) {
      return false;
    }
    // ch is both input and output: c_in is passed by value and c_out by reference, so the old
    // count is still compared after the new one is stored.
    if (!bind_conv(bn, s.down[i], "mimi.encoder.model." + std::to_string(kDownEntry[i]) + ".conv2", ch, ch, 0)) {
      return false;
    }
  }
  int64_t out = 0;
  if (!bind_conv(bn, s.last, "mimi.encoder.model.14.conv2", ch, out, C)) return false;
  using core_gguf::TensorUse;
  bool ok = true;
  // A mismatch clears ok instead of returning, so the remaining tensors of the same layer are
  // still looked at before the loop stops.
  const auto need = [&](const std::string& name, std::initializer_list<int64_t> ne, TensorUse use) -> ggml_tensor* {
    ggml_tensor* t = bn.req(name);
    if (core_audio_llm::need(t, ne, use, kTag)) return t;
    ok = false;
    return nullptr;
  };
  const auto optional = [&](const std::string& name, std::initializer_list<int64_t> ne) -> ggml_tensor* {
    ggml_tensor* t = bn.opt(name);
    if (t != nullptr && !core_audio_llm::need(t, ne, TensorUse::kElementwise, kTag)) ok = false;
    return t;
  };
  c.enc.assign(c.enc_layers, {});
  for (uint32_t i = 0; i < c.enc_layers && ok; ++i) {
    const std::string p = "mimi.enc_tfm.layers." + std::to_string(i) + ".";
    CodecLayer& l = c.enc[i];
    l.norm1_w = need(p + "norm1.weight", {C}, TensorUse::kElementwise);
    l.norm1_b = optional(p + "norm1.bias", {C});
    l.attn_in = need(p + "attn.qkv_w", {C, 3 * C}, TensorUse::kMatrix);
    l.attn_out = need(p + "attn.out_w", {C, C}, TensorUse::kMatrix);
    l.scale1 = optional(p + "ls1", {C});
    l.norm2_w = need(p + "norm2.weight", {C}, TensorUse::kElementwise);
    l.norm2_b = optional(p + "norm2.bias", {C});
    l.ffn1 = bn.req(p + "ffn_up_w");
    // The feed-forward width comes from the file itself. ffn_up_w sets F, and ffn_down_w has to
    // mirror it as [F, C]; a missing tensor gives F = 0 and fails the check on the next line.
    const int64_t F = l.ffn1 != nullptr ? l.ffn1->ne[1] : 0;
    if (!core_audio_llm::need(l.ffn1, {C, F}, TensorUse::kMatrix, kTag)) ok = false;
    l.ffn2 = need(p + "ffn_down_w", {F, C}, TensorUse::kMatrix);
    l.scale2 = optional(p + "ls2", {C});
  }
  if (!ok) return false;
  int64_t dn = 0, pf = 0, pr = 0;
  if (!bind_conv(bn, c.downsample, "mimi.downsample.conv3", C, dn, C) ||
      !bind_conv(bn, c.proj_first, "mimi.quantizer.rvq_first.input_proj", C, pf, c.cdim) ||
      !bind_conv(bn, c.proj_rest, "mimi.quantizer.rvq_rest.input_proj", C, pr, c.cdim)) {
    return false;
  }
  // Bound for completeness; transcription does not decode codes back.
  c.out_first.w = bn.opt("mimi.quantizer.rvq_first.output_proj.weight");
  c.out_rest.w = bn.opt("mimi.quantizer.rvq_rest.output_proj.weight");
  const auto books = [&](const char* group, uint32_t n, std::vector<ggml_tensor*>& out_books) {
    out_books.assign(n, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
      const std::string name =
          std::string("mimi.quantizer.") + group + ".vq.layers." + std::to_string(i) + "._codebook.embedding";
      ggml_tensor* t = bn.req(name);
      if (t == nullptr) return false;
      // F32 is required because read_books copies the raw bytes into a float vector. The row width
      // has to equal codebook_dim, which is what the two projections produce per frame.
      if (t->type != GGML_TYPE_F32 || ggml_n_dims(t) > 2 || t->ne[0] != static_cast<int64_t>(c.cdim) || t->ne[1] < 1) {
        std::fprintf(stderr,
                     "kyutai_stt: codebook '%s' is %s [%lld, %lld]; it needs F32 codes of "
                     "kyutai.mimi.codebook_dim = %u values\n",
                     name.c_str(), ggml_type_name(t->type), static_cast<long long>(t->ne[0]),
                     static_cast<long long>(t->ne[1]), c.cdim);
        return false;
      }
      out_books[i] = t;
    }
    return true;
  };
  // The LM pairs stream i with embedding i, so the order within a group comes from the layer
  // number and the semantic group goes first when encoding.
  return books("rvq_first", c.n_sem, c.books_first) && books("rvq_rest", c.n_ac, c.books_rest);
}

bool bind_lm(Ctx& c, core_frame::Binder& bn) {
  using core_gguf::TensorUse;
  const int64_t D = c.dim;
  c.audio_emb.assign(c.n_q, nullptr);
  for (uint32_t i = 0; i < c.n_q; ++i) {
    const std::string name = "lm.emb." + std::to_string(i) + ".weight";
    ggml_tensor* e = bn.req(name);
    if (e == nullptr) return false;
    // Frame 0 reads every stream's initial code, `card` itself.
    if (ggml_n_dims(e) > 2 || e->ne[0] != D || e->ne[1] < static_cast<int64_t>(c.card) + 1) {
      std::fprintf(stderr,
                   "kyutai_stt: tensor '%s' has shape [%lld, %lld]; it needs %lld values per row and at least %u rows "
                   "(kyutai.card %u and the initial code)\n",
                   name.c_str(), static_cast<long long>(e->ne[0]), static_cast<long long>(e->ne[1]),
                   static_cast<long long>(D), c.card + 1, c.card);
      return false;
    }
    if (!core_gguf::check_tensor_type(e, TensorUse::kHostFloats, kTag)) return false;
    c.audio_emb[i] = e;
  }
  c.core.embd = bn.req("lm.text_emb.weight");
  c.core.final_norm = bn.req("lm.out_norm.alpha");
  c.core.output = bn.req("lm.text_linear.weight");
  if (c.core.embd == nullptr || c.core.final_norm == nullptr || c.core.output == nullptr) return false;
  // One row more than there are text tokens: decoding starts from id text_card, so with the
  // default of 8000 it reads row 8000.
  if (c.core.embd->ne[1] < static_cast<int64_t>(c.text_card) + 1) {
    std::fprintf(stderr,
                 "kyutai_stt: tensor 'lm.text_emb.weight' has %lld rows; it needs kyutai.text_card + 1 = %u (the "
                 "initial text token)\n",
                 static_cast<long long>(c.core.embd->ne[1]), c.text_card + 1);
    return false;
  }
  if (!core_gguf::check_tensor_type(c.core.embd, TensorUse::kHostFloats, kTag)) return false;
  // Exactly text_card outputs, so a chosen id runs from 0 to text_card - 1. The initial token can
  // be fed in but not predicted.
  if (c.core.output->ne[1] != static_cast<int64_t>(c.text_card)) {
    std::fprintf(stderr, "kyutai_stt: tensor 'lm.text_linear.weight' has %lld outputs but kyutai.text_card is %u\n",
                 static_cast<long long>(c.core.output->ne[1]), c.text_card);
    return false;
  }
  ggml_init_params ip{};
  // Header space for five views per layer (q, k, v, gate, up) and a few spare: 16 layers need 80 +
  // 8. no_alloc is set because the views point into the weights' own memory.
  ip.mem_size = ggml_tensor_overhead() * (5 * static_cast<size_t>(c.n_layers) + 8);
  ip.no_alloc = true;
  c.views.reset(ggml_init(ip));
  if (c.views == nullptr) return false;
  c.core.layers.assign(c.n_layers, {});
  for (uint32_t i = 0; i < c.n_layers; ++i) {
    const std::string p = "lm.transformer.layers." + std::to_string(i) + ".";
    core_llm::Layer& l = c.core.layers[i];
    l.attn_norm = bn.req(p + "norm1.alpha");
    l.qkv = bn.req(p + "attn.qkv_w");
    l.out = bn.req(p + "attn.out_w");
    l.ffn_norm = bn.req(p + "norm2.alpha");
    ggml_tensor* gin = bn.req(p + "gating_in_w");
    l.down = bn.req(p + "gating_out_w");
    if (l.attn_norm == nullptr || l.qkv == nullptr || l.out == nullptr || l.ffn_norm == nullptr || gin == nullptr ||
        l.down == nullptr) {
      return false;
    }
    if (!core_gguf::check_tensor_shape(l.qkv, {D, 3 * D}, kTag) ||
        !core_gguf::check_tensor_type(l.qkv, TensorUse::kMatrix, kTag) ||
        !core_gguf::check_tensor_type(gin, TensorUse::kMatrix, kTag)) {
      return false;
    }
    // Integer halving, then 2 * H compared with the row count, catches odd sizes: 11265 rows give
    // H = 5632 and 11264 does not match.
    const int64_t H = gin->ne[1] / 2;
    if (ggml_n_dims(gin) > 2 || gin->ne[0] != D || H < 1 || gin->ne[1] != 2 * H) {
      std::fprintf(stderr, "kyutai_stt: tensor '%sgating_in_w' has shape [%lld, %lld]; it needs [%lld, 2 H]\n",
                   p.c_str(), static_cast<long long>(gin->ne[0]), static_cast<long long>(gin->ne[1]),
                   static_cast<long long>(D));
      return false;
    }
    // Row views of the fused weights: q, k, v for the checks (the step
    // multiplies by the fused matrix), gate and up for the feed-forward.
    std::vector<ggml_tensor*> qkv, gate_up;
    if (!core_joined::split_rows(c.views.get(), l.qkv, {D, D, D}, qkv) ||
        !core_joined::split_rows(c.views.get(), gin, {H, H}, gate_up)) {
      return false;
    }
    l.q = qkv[0];
    l.k = qkv[1];
    l.v = qkv[2];
    l.gate = gate_up[0];
    l.up = gate_up[1];
  }
  // The head count is passed twice, as query heads and as key/value heads, so no heads are shared
  // between queries. This needs head_dim from read_keys.
  c.core.shape = core_llm::shape_of(c.dim, c.n_heads, c.n_heads, c.head_dim, c.lm_context, c.max_period, kEps);
  c.core.shape.rope_mode = 0;  // adjacent pairs
  return core_llm::check_model(c.core.model(), kTag);
}

// ---------------------------------------------------------------- codec

// Output length of a causal convolution of kernel k and stride s over l
// samples; 0 when no whole output results.
int64_t conv_len(int64_t l, int64_t k, int64_t s) {
  // Must match the padding in conv1d. With l = 10, k = 8, s = 4 the padded length is 14 and (14 -
  // 8) / 4 + 1 = 2 outputs. A kernel no longer than its stride gets no padding, so l = 3, k = 4, s
  // = 5 gives 0.
  const int64_t padded = l + (k > s ? k - s : 0);
  return padded < k ? 0 : (padded - k) / s + 1;
}

// Causal convolution: K - s zeros in front, none behind; x [L, C_in].
ggml_tensor* conv1d(ggml_context* g, const Conv& conv, ggml_tensor* x, int32_t s) {
  const int64_t K = conv.w->ne[0];
  if (K > s) x = ggml_pad_ext(g, x, static_cast<int>(K - s), 0, 0, 0, 0, 0, 0, 0);
  ggml_tensor* y = core_graph_conv::conv1d(g, core_graph_ops::as_f32(g, conv.w), x, s, 0, 1);
  // Drops the trailing dimension of the result to leave [L_out, C_out]. The bias is shaped [1,
  // C_out] so that the addition repeats it along time.
  y = ggml_reshape_2d(g, y, y->ne[0], y->ne[1]);
  if (conv.b != nullptr) y = ggml_add(g, y, ggml_reshape_2d(g, conv.b, 1, conv.b->ne[0]));
  return y;
}

// The layer norm; a file may leave its bias out.
ggml_tensor* layer_norm(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return core_graph_ops::layer_norm(g, x, w, b, kEps);
}

// The codec frame count of n samples (0 when too short for one frame).
int64_t codec_frames(const Ctx& c, int64_t n) {
  const Seanet& s = c.seanet;
  // Repeats the chain of convolutions in run_codec with the same order and strides; a change in
  // one has to be made in the other. When a kernel is at least as long as its stride, conv_len
  // comes to l / s rounded down, so 24000 samples shrink to 6000, 1200, 200, 25 and finally 12
  // frames.
  int64_t l = conv_len(n, s.first.w->ne[0], 1);
  for (int i = 0; i < 4; ++i) {
    l = conv_len(l, s.blk1[i].w->ne[0], 1);
    l = conv_len(l, s.blk3[i].w->ne[0], 1);
    l = conv_len(l, s.down[i].w->ne[0], kStageStride[i]);
  }
  l = conv_len(l, s.last.w->ne[0], 1);
  // The quantiser projections keep the length (stride 1, causal padding).
  return conv_len(l, c.downsample.w->ne[0], 2);
}

bool run_codec(Ctx& c, const std::vector<float>& pcm, std::vector<float>& first, std::vector<float>& rest, int32_t& T) {
  T = 0;
  const int64_t N = static_cast<int64_t>(pcm.size());
  const ggml_context_ptr gctx(c.core.graph_context());
  ggml_context* g = gctx.get();
  if (g == nullptr) return false;
  ggml_cgraph* gf = ggml_new_graph_custom(g, c.core.graph_nodes, false);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, N, 1);
  ggml_set_name(in, "pcm_input");
  ggml_set_input(in);
  const Seanet& s = c.seanet;
  ggml_tensor* x = conv1d(g, s.first, in, 1);
  for (int i = 0; i < 4; ++i) {
    ggml_tensor* r = conv1d(g, s.blk1[i], ggml_elu(g, x), 1);
    r = conv1d(g, s.blk3[i], ggml_elu(g, r), 1);
    // The shapes agree because a stride of 1 with K - 1 zeros in front keeps the length, and
    // bind_codec made blk3 return to the input's channel count.
    x = ggml_add(g, x, r);
    x = conv1d(g, s.down[i], ggml_elu(g, x), kStageStride[i]);
  }
  x = conv1d(g, s.last, ggml_elu(g, x), 1);
  // The Transformer's matrix products need channels innermost, while the convolutions need time
  // innermost. ggml_cont writes the transposed view out in order; the reverse step follows after
  // the layers.
  x = ggml_cont(g, ggml_transpose(g, x));  // [C, T_enc]
  ggml_set_name(x, "seanet_out");
  const int64_t C = c.enc_dim, H = c.enc_heads, hd = c.enc_head_dim, Te = x->ne[1];
  ggml_tensor* pos = ggml_cast(g, ggml_arange(g, 0.0f, static_cast<float>(Te), 1.0f), GGML_TYPE_I32);
  ggml_tensor* mask = nullptr;
  // With no Transformer layers nothing would use the mask, so it would get no memory in the graph
  // and the write further down would fail. It is also left out when the environment variable has a
  // value, which lets frames attend to later ones.
  if (!c.enc.empty() && orvikasr_env::value("ORVIKASR_MIMI_NONCAUSAL") == nullptr) {
    mask = ggml_new_tensor_2d(g, GGML_TYPE_F16, Te, Te);
    ggml_set_name(mask, "mimi_causal_mask");
    ggml_set_input(mask);
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  for (const CodecLayer& l : c.enc) {
    ggml_tensor* h = layer_norm(g, x, l.norm1_w, l.norm1_b);
    ggml_tensor* qkv = ggml_mul_mat(g, l.attn_in, h);  // [3C, T_enc]
    const size_t es = ggml_element_size(qkv);
    // The fused product holds q, k and v one after the other in a column of 3C values: k = 0, 1, 2
    // picks the one starting at k * C and splits it into heads.
    const auto part = [&](int64_t k) {
      ggml_tensor* t = ggml_cont(g, ggml_view_2d(g, qkv, C, Te, qkv->nb[1], static_cast<size_t>(k * C) * es));
      return ggml_reshape_3d(g, t, hd, H, Te);
    };
    const auto rope = [&](ggml_tensor* t) {
      return ggml_rope_ext(g, t, pos, nullptr, static_cast<int>(hd), 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    };
    // Rotation comes before the permutation, because ggml_rope_ext expects the position in the
    // third dimension. Queries and keys are rotated; values are not.
    ggml_tensor* q = ggml_cont(g, ggml_permute(g, rope(part(0)), 0, 2, 1, 3));
    ggml_tensor* k = ggml_cont(g, ggml_permute(g, rope(part(1)), 0, 2, 1, 3));
    ggml_tensor* v = ggml_cont(g, ggml_permute(g, part(2), 0, 2, 1, 3));
    ggml_tensor* a = core_attention::attend(g, q, k, v, mask, C, Te, true, scale);
    ggml_tensor* o = ggml_mul_mat(g, l.attn_out, a);
    if (l.scale1 != nullptr) o = ggml_mul(g, o, l.scale1);
    x = ggml_add(g, x, o);
    h = layer_norm(g, x, l.norm2_w, l.norm2_b);
    ggml_tensor* f = ggml_mul_mat(g, l.ffn2, ggml_gelu(g, ggml_mul_mat(g, l.ffn1, h)));
    if (l.scale2 != nullptr) f = ggml_mul(g, f, l.scale2);
    x = ggml_add(g, x, f);
  }
  ggml_set_name(x, "enc_transformer_out");
  x = ggml_cont(g, ggml_transpose(g, x));  // [T_enc, C]
  x = conv1d(g, c.downsample, x, 2);
  ggml_set_name(x, "downsampled");
  ggml_tensor* pf = conv1d(g, c.proj_first, x, 1);
  ggml_tensor* pr = conv1d(g, c.proj_rest, x, 1);
  ggml_set_name(pf, "rvq_first_proj");
  ggml_set_name(pr, "rvq_rest_proj");
  ggml_set_output(pf);
  ggml_set_output(pr);
  ggml_build_forward_expand(gf, pf);
  ggml_build_forward_expand(gf, pr);
  // The scheduler is shared with other graphs of this context, so its previous assignment has to
  // be cleared before this graph is allocated. Inputs have no memory until that is done, which is
  // why the samples and the mask are written afterwards.
  ggml_backend_sched_reset(c.core.sched.get());
  if (!orvikasr::core_sched::alloc_graph(c.core.sched.get(), gf)) {
    std::fprintf(stderr, "kyutai_stt: failed to alloc mimi encoder graph\n");
    return false;
  }
  ggml_backend_tensor_set(in, pcm.data(), 0, pcm.size() * sizeof(float));
  if (mask != nullptr) {
    // A window of 0 means the whole past, so it becomes Te.
    const int64_t W = c.enc_window >= 1 ? c.enc_window : Te;
    std::vector<ggml_fp16_t> m(static_cast<size_t>(Te * Te), ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    for (int64_t i = 0; i < Te; ++i) {
      // Row i is the frame that looks, column j the frame it looks at. With a window of 250, frame
      // 300 sees columns 51 to 300, itself included; the others stay at minus infinity.
      for (int64_t j = std::max<int64_t>(0, i - W + 1); j <= i; ++j) m[static_cast<size_t>(i * Te + j)] = zero;
    }
    ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(ggml_fp16_t));
  }
  if (!c.core.compute_allocated(gf)) {
    std::fprintf(stderr, "kyutai_stt: mimi encoder compute failed\n");
    return false;
  }
  // The frame count is taken from the first projection and used for both. That holds since both
  // run with stride 1 over the same input and keep its length.
  T = static_cast<int32_t>(pf->ne[0]);
  const int64_t cd = c.cdim;
  // [T, cdim] with time innermost into frame-major rows.
  const auto read = [&](ggml_tensor* t, std::vector<float>& out) {
    std::vector<float> raw(static_cast<size_t>(T * cd));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size() * sizeof(float));
    out.assign(raw.size(), 0.0f);
    for (int64_t d = 0; d < cd; ++d) {
      // Values of one dimension lie together in the tensor, while the quantiser walks frame by
      // frame. With T = 3, dimension 1 of frame 2 is read from 1 * 3 + 2 = 5 and stored at 2 * cd
      // + 1.
      for (int64_t f = 0; f < T; ++f) out[static_cast<size_t>(f * cd + d)] = raw[static_cast<size_t>(d * T + f)];
    }
  };
  read(pf, first);
  read(pr, rest);
  if (c.params.verbosity >= 2) {
    std::fprintf(stderr, "kyutai_stt: mimi encode: %lld samples → %d frames (cdim=%lld)\n", static_cast<long long>(N),
                 T, static_cast<long long>(cd));
  }
  return true;
}

// Eight running sums side by side, so that the products of one code do not
// wait on each other (the search reads every code of every stage per frame).
float squared_distance(const float* a, const float* b, int32_t n) {
  float acc[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  int32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    for (int u = 0; u < 8; ++u) {
      const float d = a[j + u] - b[j + u];
      acc[u] += d * d;
    }
  }
  float tail = 0.0f;
  // The values left over when n is not a multiple of 8: n = 20 takes two rounds above and four
  // here.
  for (; j < n; ++j) {
    const float d = a[j] - b[j];
    tail += d * d;
  }
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7])) + tail;
}

void direct_search(std::vector<float>& residual, int32_t T, int32_t dim, const std::vector<float>& book,
                   std::vector<int32_t>& codes) {
  const int32_t K = static_cast<int32_t>(book.size() / static_cast<size_t>(dim));
  codes.assign(static_cast<size_t>(T), 0);
  for (int32_t f = 0; f < T && K > 0; ++f) {
    float* r = residual.data() + static_cast<size_t>(f) * dim;
    int32_t best = 0;
    float best_d = INFINITY;
    for (int32_t k = 0; k < K; ++k) {
      const float* e = book.data() + static_cast<size_t>(k) * dim;
      const float d2 = squared_distance(r, e, dim);
      // The strict comparison gives a tie to the lowest index. A distance that is NaN never wins,
      // so a frame of NaN values keeps code 0.
      if (d2 < best_d) {
        best_d = d2;
        best = k;
      }
    }
    const float* e = book.data() + static_cast<size_t>(best) * dim;
    // Takes the chosen entry out of the frame in place, so the next codebook works on what
    // remains. A frame {3, 1} with entries {2, 0} and {0, 0} has distances 2 and 10, picks code 0
    // and leaves {1, 1}.
    for (int32_t j = 0; j < dim; ++j) r[j] -= e[j];
    codes[static_cast<size_t>(f)] = best;
  }
}

void quantise(const float* frames, int32_t T, int32_t dim, const std::vector<std::vector<float>>& books, bool fast,
              Streams& streams) {
  if (books.empty()) return;
  if (fast && T > 0) {
    std::vector<const float*> embeds;
    std::vector<int> ks;
    bool whole = true;
    for (const auto& b : books) {
      // The fast search takes bare pointers and row counts, so it is tried only when no book is
      // empty and each holds whole rows.
      whole = whole && !b.empty() && b.size() % static_cast<size_t>(dim) == 0;
      embeds.push_back(b.data());
      ks.push_back(static_cast<int>(b.size() / static_cast<size_t>(dim)));
    }
    // Collected apart from streams, so a fast search that fails has added nothing and the direct
    // search below can start afresh.
    Streams out;
    if (whole && core_rvq::encode_euclidean_per_stage(frames, T, dim, embeds.data(), ks.data(),
                                                      static_cast<int>(books.size()), out)) {
      for (auto& s : out) streams.push_back(std::move(s));
      return;
    }
  }
  // A working copy, because direct_search subtracts from it while the caller's frames must stay
  // intact: encode_codes may hand them out afterwards.
  std::vector<float> residual(frames, frames + static_cast<size_t>(T) * dim);
  for (const auto& b : books) {
    std::vector<int32_t> codes;
    direct_search(residual, T, dim, b, codes);
    streams.push_back(std::move(codes));
  }
}

std::vector<std::vector<float>> read_books(const std::vector<ggml_tensor*>& books) {
  std::vector<std::vector<float>> out;
  for (ggml_tensor* t : books) {
    // Copies a codebook from wherever the backend keeps it into host memory. The byte count fits
    // since bind_codec accepts nothing but F32 books.
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<float> to_codec_rate(const Ctx& c, const float* pcm, int32_t n) {
  // An unset rate of 0 is read as 16000 Hz.
  const int32_t rate = c.params.input_sample_rate > 0 ? c.params.input_sample_rate : kDefaultRate;
  std::vector<float> x;
  if (rate == static_cast<int32_t>(c.codec_rate)) {
    x.assign(pcm, pcm + n);
    if (c.params.verbosity >= 1) std::fprintf(stderr, "kyutai_stt: input already at %d Hz, no resample\n", rate);
  } else {
    Stage st{"resample"};
    x = core_resample::linear(pcm, n, rate, static_cast<int32_t>(c.codec_rate));
    if (c.params.verbosity >= 1) {
      std::fprintf(stderr, "kyutai_stt: resampled %d → %zu samples (%dk → %uk)\n", n, x.size(), rate / 1000,
                   c.codec_rate / 1000);
    }
  }
  if (c.silence_s > 0.0f) {
    // The silence is added after the conversion, so its length is counted at the codec's rate: 0.5
    // s at 24000 Hz puts 12000 zeros in front.
    const auto zeros = static_cast<size_t>(c.silence_s * static_cast<float>(c.codec_rate));
    x.insert(x.begin(), zeros, 0.0f);
  }
  return x;
}

// Codes of the converted signal; T = 0 when it is too short for one frame.
bool encode_codes(Ctx& c, const std::vector<float>& x, Streams& streams, int32_t& T, std::vector<float>* first_out,
                  std::vector<float>* rest_out) {
  Stage st{"mimi_encode"};
  streams.clear();
  T = 0;
  // Too short a signal is not an error. It gives one empty stream per codebook and T = 0, and no
  // graph is built for it.
  if (codec_frames(c, static_cast<int64_t>(x.size())) < 1) {
    streams.assign(static_cast<size_t>(c.n_sem + c.n_ac), {});
    return true;
  }
  std::vector<float> first, rest;
  if (!run_codec(c, x, first, rest, T)) {
    std::fprintf(stderr, "kyutai_stt: mimi encode failed\n");
    return false;
  }
  const bool fast = rvq_fast();
  // The semantic group has to come first, because quantise appends and lm_step pairs stream i with
  // embedding i. Each group starts from its own projection; the second does not continue from the
  // first one's residual.
  quantise(first.data(), T, static_cast<int32_t>(c.cdim), read_books(c.books_first), fast, streams);
  quantise(rest.data(), T, static_cast<int32_t>(c.cdim), read_books(c.books_rest), fast, streams);
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "kyutai_stt: mimi encoded %d frames, %zu codebooks\n", T, streams.size());
  }
  // Moved out last, since quantise reads these buffers through raw pointers.
  if (first_out != nullptr) *first_out = std::move(first);
  if (rest_out != nullptr) *rest_out = std::move(rest);
  return true;
}

// ---------------------------------------------------------------- LM

bool kv_init(Ctx& c, int32_t T) {
  Stage st{"kv_init"};
  const auto delay = static_cast<int32_t>(c.delay_s * c.frame_rate);
  // One position per frame plus the delay in frames and some spare. For 125 frames with a delay of
  // 0.5 s at 12.5 frames a second: 6.25 is cut to 6, and 125 + 6 + 64 = 195. lm_step refuses a
  // position at or past the cache's length.
  const int32_t len = T + delay + 64;
  if (!core_kv_cache::init(c.core.kv, kTag, c.core.main.get(), c.core.cpu.get(), c.head_dim, len,
                           static_cast<int>(c.n_heads), static_cast<int>(c.n_layers))) {
    std::fprintf(stderr, "kyutai_stt: KV cache init failed\n");
    return false;
  }
  return true;
}

// Releases the cache of one transcription on every way out.
struct CacheRelease {
  core_kv_cache::Cache& kv;
  ~CacheRelease() { core_kv_cache::free(kv); }
};

// One LM step at `pos`: the text token and the frame's codes (the initial
// codes at frame 0) into the logits.
bool lm_step(Ctx& c, int32_t token, const Streams& streams, int32_t frame, int32_t pos, std::vector<float>& logits) {
  const int64_t D = c.dim;
  // text_card itself is allowed, being the initial token with its own embedding row. The position
  // has to lie inside the cache that kv_init sized.
  if (token < 0 || token > static_cast<int32_t>(c.text_card) || pos < 0 || pos >= c.core.kv.max_ctx) return false;
  std::vector<float> x(static_cast<size_t>(D)), row(static_cast<size_t>(D));
  if (!core_host_weights::row_floats(c.core.embd, token, x.data())) return false;
  for (uint32_t i = 0; i < c.n_q; ++i) {
    int32_t code = static_cast<int32_t>(c.card);
    if (frame > 0) {
      const std::vector<int32_t>& s = streams[i];
      if (static_cast<size_t>(frame) >= s.size()) return false;
      code = s[static_cast<size_t>(frame)];
    }
    if (!core_host_weights::row_floats(c.audio_emb[i], code, row.data())) return false;
    // The input of a step is one vector: the text row plus a row from each of the n_q audio
    // embeddings, 33 rows with the defaults.
    for (int64_t j = 0; j < D; ++j) x[static_cast<size_t>(j)] += row[static_cast<size_t>(j)];
  }
  int32_t nv = 0;
  float* out = core_llm::step(c.core.model(), c.core.runner(), c.core.kv, x.data(), 1, pos, &nv);
  if (out == nullptr) return false;
  logits.assign(out, out + nv);
  // The step returns memory that this function has to free with std::free, so the logits are
  // copied out first.
  std::free(out);
  return true;
}

struct Emission {
  std::string text;
  std::vector<int32_t>* ids = nullptr;
  std::vector<float>* probs = nullptr;
};

void emit(const Ctx& c, Emission& e, int32_t t, float p) {
  const std::vector<std::string>& vocab = c.core.vocab;
  // Id 0, the padding id and ids outside the vocabulary leave no trace in the text or the lists.
  // The decoders still feed them back as the previous token, which keeps one token per frame.
  if (t == 0 || t == c.pad_id || t < 0 || static_cast<size_t>(t) >= vocab.size()) return;
  e.text += core_spm::marks_to_spaces(vocab[static_cast<size_t>(t)]);
  // Ids and probabilities grow together or not at all, so entry j of one belongs to entry j of the
  // other.
  if (e.ids != nullptr && e.probs != nullptr) {
    e.ids->push_back(t);
    e.probs->push_back(p);
  }
}

void choose(const Ctx& c, const std::vector<float>& logits, int32_t& id, float& prob) {
  const int32_t n = static_cast<int32_t>(logits.size());
  id = 0;
  for (int32_t i = 1; i < n; ++i) {
    // A strict comparison, so the lowest id wins a tie.
    if (logits[static_cast<size_t>(i)] > logits[static_cast<size_t>(id)]) id = i;
  }
  if (c.params.temperature <= 0.0f) {
    float sum = 0.0f;
    // Subtracting the largest logit keeps every exponent at or below 0, so the exponentials cannot
    // overflow, and the winner's own term is 1. For logits {2, 0} the sum is 1 + 0.135 and the
    // probability 0.88.
    for (float l : logits) sum += std::exp(l - logits[static_cast<size_t>(id)]);
    prob = sum > 0.0f ? 1.0f / sum : 0.0f;
    return;
  }
  const float m = logits[static_cast<size_t>(id)];
  std::vector<float> p(logits.size());
  float sum = 0.0f;
  for (size_t i = 0; i < p.size(); ++i) {
    p[i] = std::exp((logits[i] - m) / c.params.temperature);
    sum += p[i];
  }
  for (float& v : p) v /= sum;
  const float r = static_cast<float>(std::rand()) / 2147483648.0f;
  float run = 0.0f;
  // Preset to the last id for the case where rounding leaves the running sum below r. With
  // probabilities {0.5, 0.3, 0.2} and r = 0.6, the sum reaches 0.8 at id 1 and stops there.
  id = n - 1;
  for (int32_t i = 0; i < n; ++i) {
    run += p[static_cast<size_t>(i)];
    if (run >= r) {
      id = i;
      break;
    }
  }
  // The probability reported here is the one after scaling by the temperature, unlike the greedy
  // branch, which reports it unscaled.
  prob = p[static_cast<size_t>(id)];
}

void decode_greedy(Ctx& c, const Streams& streams, int32_t T, Emission& e) {
  // The first step is fed the initial token, id text_card. After that each frame is fed the token
  // chosen for the frame before.
  int32_t prev = static_cast<int32_t>(c.text_card);
  std::vector<float> logits;
  for (int32_t f = 0; f < T; ++f) {
    // The frame number doubles as the cache position. A failed step ends the loop, but what was
    // emitted up to then stays in e.
    if (!lm_step(c, prev, streams, f, f, logits)) {
      std::fprintf(stderr, "kyutai_stt: LM step failed at frame %d\n", f);
      return;
    }
    int32_t id = 0;
    float p = 0.0f;
    choose(c, logits, id, p);
    if (c.params.verbosity >= 2 && (f < 5 || f % 20 == 0)) {
      std::fprintf(stderr, "  [frame %d] text_token=%d logit=%.4f\n", f, id, logits[static_cast<size_t>(id)]);
    }
    emit(c, e, id, p);
    prev = id;
  }
}

// Beam search: each hypothesis holds a saved copy of the caches; a copy is
// released as soon as no hypothesis holds it.
bool decode_beam(Ctx& c, const Streams& streams, int32_t T, Emission& e) {
  std::vector<float> first;
  // Frame 0 is the same for all hypotheses, so it runs once before the search and its logits seed
  // the beam.
  if (!lm_step(c, static_cast<int32_t>(c.text_card), streams, 0, 0, first)) {
    std::fprintf(stderr, "kyutai_stt: beam prefill (frame 0) failed\n");
    return false;
  }
  // Covers the key and value tensors of the cache. It has to outlive the snapshots, since their
  // deleter gives the slot back to it.
  core_kv_snapshot_pool::Pool pool({c.core.kv.k, c.core.kv.v});
  struct Snap {
    int32_t slot = -1;
    int32_t next = 0;  // the position of the next step
  };
  struct State {
    Ctx* c;
    const Streams* streams;
    core_kv_snapshot_pool::Pool* pool;
    int32_t pos = 1;
    std::vector<float> logits;
    int32_t peak = 0;
  } st{&c, &streams, &pool, 1, {}, 0};
  // Saves the cache with the position of the next step. Hypotheses that branch from one point
  // share the snapshot through the shared_ptr, and the slot is returned when the last holder lets
  // go. A negative slot becomes a null pointer.
  const auto take = [](State* s) -> std::shared_ptr<Snap> {
    const int32_t slot = s->pool->save();
    if (slot < 0) return nullptr;
    s->peak = std::max(s->peak, static_cast<int32_t>(s->pool->n_in_use()));
    core_kv_snapshot_pool::Pool* pool = s->pool;
    return std::shared_ptr<Snap>(new Snap{slot, s->pos}, [pool](Snap* p) {
      pool->release(p->slot);
      delete p;
    });
  };
  // Position and cache have to go back together: the position selects both the cache entry to
  // write and the frame whose codes are read.
  const auto restore = [](State* s, const Snap& snap) {
    s->pos = snap.next;
    return s->pool->restore(snap.slot);
  };
  const auto step = [](State* s, int32_t token) {
    if (!lm_step(*s->c, token, *s->streams, s->pos, s->pos, s->logits)) return false;
    // Advanced after success, so a failed step leaves the position as it was.
    ++s->pos;
    return true;
  };
  const auto logits = [](State* s) -> const float* { return s->logits.empty() ? nullptr : s->logits.data(); };
  core_beam_decode::Config cfg;
  cfg.max_new_tokens = T;
  // No vocabulary id equals -1, so no token ends a hypothesis early; the limit is the budget of T
  // tokens, in line with one per frame.
  cfg.eos_id = -1;
  cfg.n_vocab = static_cast<int32_t>(first.size());
  cfg.beam_size = c.params.beam_size;
  const core_beam_decode::Result r =
      core_beam_decode::run_with_probs_branched(&st, first.data(), take, restore, step, logits, cfg);
  c.beam.slots = static_cast<int32_t>(pool.n_slots());
  c.beam.in_use_after = static_cast<int32_t>(pool.n_in_use());
  c.beam.peak = st.peak;
  // Text is emitted after the search has settled on one sequence, since hypotheses may still be
  // dropped before that.
  for (size_t j = 0; j < r.tokens.size(); ++j) emit(c, e, r.tokens[j], r.probs[j]);
  return true;
}

char* transcribe_impl(Ctx& c, const float* pcm, int32_t n, std::vector<int32_t>* ids, std::vector<float>* probs) {
  if (pcm == nullptr || n < 1) return nullptr;
  const int32_t rate = c.params.input_sample_rate > 0 ? c.params.input_sample_rate : kDefaultRate;
  // One graph encodes the whole signal: at most an hour of it at the codec rate.
  const double seconds = static_cast<double>(n) / rate + c.silence_s;
  if (seconds > 3600.0) {
    std::fprintf(stderr, "kyutai_stt: %d samples at %d Hz are %.0f s; one call takes at most 3600 s\n", n, rate,
                 seconds);
    return nullptr;
  }
  const std::vector<float> x = to_codec_rate(c, pcm, n);
  Streams streams;
  int32_t T = 0;
  if (!encode_codes(c, x, streams, T, nullptr, nullptr)) return nullptr;
  // The cache is sized by the frame count, so it can be created only after encoding. The release
  // object follows straight away and covers the returns below.
  if (!kv_init(c, T)) return nullptr;
  const CacheRelease release{c.core.kv};
  Emission e;
  e.ids = ids;
  e.probs = probs;
  bool ok = true;
  {
    Stage st{"lm_decode"};
    if (c.params.beam_size < 2) {
      decode_greedy(c, streams, T, e);
    } else {
      ok = decode_beam(c, streams, T, e);
    }
  }
  // No text, as after silence, returns null just as a failure does; the caller cannot tell the two
  // apart from the pointer.
  if (!ok || e.text.empty()) return nullptr;
  return core_graph_ops::copy_text(e.text);
}

}  // namespace
}  // namespace orvikasr::kyutai_stt_impl

namespace orvikasr::kyutai_stt_detail {

using namespace orvikasr::kyutai_stt_impl;

std::vector<float> codec_input(const kyutai_stt_context* ctx, const float* pcm, int32_t n) {
  if (ctx == nullptr || pcm == nullptr || n < 1) return {};
  // The same conversion a transcription uses, silence prefix included, so its result is what the
  // codec graph would receive.
  return to_codec_rate(*ctx, pcm, n);
}

bool encode(kyutai_stt_context* ctx, const float* pcm, int32_t n, std::vector<std::vector<int32_t>>& streams,
            std::vector<float>* first_proj, std::vector<float>* rest_proj) {
  if (ctx == nullptr || pcm == nullptr || n < 1) return false;
  int32_t T = 0;
  // Stops after the quantiser, without creating a cache or running the LM. The projections come
  // back frame by frame, and a signal too short for one frame returns true without touching them.
  return encode_codes(*ctx, to_codec_rate(*ctx, pcm, n), streams, T, first_proj, rest_proj);
}

void quantise_group(const float* frames, int32_t T, int32_t dim, const std::vector<std::vector<float>>& books,
                    bool fast, std::vector<std::vector<int32_t>>& streams) {
  if (frames == nullptr || T < 0 || dim < 1) return;
  // Appends to streams without clearing it, so two groups can be quantised one after the other
  // into the same list.
  quantise(frames, T, dim, books, fast, streams);
}

bool lm_logits(kyutai_stt_context* ctx, const std::vector<int32_t>& text,
               const std::vector<std::vector<int32_t>>& streams, std::vector<std::vector<float>>& logits) {
  if (ctx == nullptr || streams.size() < ctx->n_q) return false;
  const auto T = static_cast<int32_t>(text.size());
  if (!kv_init(*ctx, T)) return false;
  const CacheRelease release{ctx->core.kv};
  logits.clear();
  bool ok = true;
  // Feeds the given tokens instead of the model's own choices, and row f holds the logits after
  // text[f]. To follow the decoders, text[0] has to be text_card. If a step fails, the last row is
  // empty and the result is false.
  for (int32_t f = 0; f < T && ok; ++f) {
    std::vector<float> l;
    ok = lm_step(*ctx, text[static_cast<size_t>(f)], streams, f, f, l);
    logits.push_back(std::move(l));
  }
  return ok;
}

BeamStats last_beam(const kyutai_stt_context* ctx) {
  BeamStats s;
  // A null context gives the default-constructed record.
  if (ctx != nullptr) {
    s.slots = ctx->beam.slots;
    s.in_use_after = ctx->beam.in_use_after;
    s.peak_in_use = ctx->beam.peak;
  }
  return s;
}

}  // namespace orvikasr::kyutai_stt_detail

extern "C" kyutai_stt_context_params kyutai_stt_context_default_params(void) {
  kyutai_stt_context_params p{};
  p.n_threads = 4;
  p.verbosity = 1;
  p.use_gpu = true;
  p.temperature = 0.0f;
  p.beam_size = 1;
  // 0 stands for the default input rate of 16000 Hz, not for the codec's own rate.
  p.input_sample_rate = 0;
  return p;
}

extern "C" kyutai_stt_context* kyutai_stt_init_from_file(const char* path, const kyutai_stt_context_params* params) {
  using namespace orvikasr::kyutai_stt_impl;
  if (path == nullptr) return nullptr;
  // Owns the context until the last line, so a failure at any stage frees what has been built. The
  // lambdas below keep the bare pointer, which is enough as they are used within this function.
  std::unique_ptr<Ctx, CtxFree> owner(new Ctx());
  Ctx* c = owner.get();
  c->params = params != nullptr ? *params : kyutai_stt_context_default_params();
  // Sizes below 2 all become 1, the greedy decoder, as in the setter.
  if (c->params.beam_size < 2) c->params.beam_size = 1;
  orvikasr::core_audio_llm::Core& k = c->core;
  k.tag = kTag;
  k.audit = "kyutai-stt";
  k.n_threads = c->params.n_threads >= 1 ? c->params.n_threads : 4;
  if (!orvikasr::core_audio_llm::open_main_and_cpu(k.main, k.cpu, k.n_threads, c->params.use_gpu, kTag)) return nullptr;
  orvikasr::core_audio_llm::Core::FileSteps steps;
  steps.read = [c](const gguf_context* g) { read_keys(*c, g); };
  steps.check = [c] { return check_keys(*c); };
  // Needs text_card, which sets the size of the vocabulary table, so the keys have to be read
  // before this step.
  steps.tokens = [c](const gguf_context* g) { read_vocab(*c, g); };
  steps.unreadable = [path] { std::fprintf(stderr, "kyutai_stt: failed to open '%s'\n", path); };
  if (!k.load_file(path, steps)) return nullptr;
  orvikasr::core_frame::Binder binder = k.binder(orvikasr::core_frame::say_tensor_not_found);
  // The codec binds first, then the LM. Both compare shapes with the keys, so they run after the
  // file's keys and weights are in.
  if (!bind_codec(*c, binder) || !bind_lm(*c, binder)) return nullptr;
  if (!k.make_sched(k.graph_nodes)) return nullptr;
  if (c->params.verbosity > 0) {
    std::fprintf(stderr, "kyutai_stt: loaded %u mimi layers + %u LM layers, vocab %u, n_q=%u\n", c->enc_layers,
                 c->n_layers, c->text_card, c->n_q);
    std::fprintf(stderr, "kyutai_stt: dim=%u, heads=%u, head_dim=%d, ffn_hidden=%d\n", c->dim, c->n_heads, c->head_dim,
                 c->ffn_hidden);
  }
  return owner.release();
}

// views is declared after core and so destroyed before it, while the weights it points into still
// exist. A null pointer does nothing.
extern "C" void kyutai_stt_free(kyutai_stt_context* ctx) { delete ctx; }

extern "C" void kyutai_stt_set_beam_size(kyutai_stt_context* ctx, int32_t beam_size) {
  // Takes effect at the next transcription, which reads the size from the context when it starts
  // decoding.
  if (ctx != nullptr) ctx->params.beam_size = beam_size < 2 ? 1 : beam_size;
}

extern "C" void kyutai_stt_set_input_sample_rate(kyutai_stt_context* ctx, int32_t rate) {
  // Negative rates become 0 and so mean 16000 Hz.
  if (ctx != nullptr) ctx->params.input_sample_rate = rate < 0 ? 0 : rate;
}

extern "C" kyutai_stt_result* kyutai_stt_transcribe_with_probs(kyutai_stt_context* ctx, const float* pcm,
                                                               int32_t n_samples) {
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  std::vector<int32_t> ids;
  std::vector<float> probs;
  // The lambda fills ids and probs by reference while it runs, so both vectors have to be complete
  // before they are moved into the result below.
  char* text = orvikasr::core_audio_llm::guarded(orvikasr::kyutai_stt_impl::kTag, n_samples, "samples", [&] {
    return orvikasr::kyutai_stt_impl::transcribe_impl(*ctx, pcm, n_samples, &ids, &probs);
  });
  return orvikasr::core_audio_llm::scored_result(
      text, orvikasr::core_audio_llm::Scored{std::move(ids), std::move(probs)}, kyutai_stt_result_free);
}

extern "C" void kyutai_stt_result_free(kyutai_stt_result* r) { orvikasr::core_token_result::release(r); }

extern "C" const char* kyutai_stt_token_text(kyutai_stt_context* ctx, int32_t id) {
  if (ctx == nullptr || id < 0 || static_cast<size_t>(id) >= ctx->core.vocab.size()) return nullptr;
  // The pointer refers to the context's own string and ends with the context. It is the stored
  // piece with its word marks, whereas the transcript has them turned into spaces; a piece the
  // file did not supply is an empty string.
  return ctx->core.vocab[static_cast<size_t>(id)].c_str();
}
