// Dolphin: loading and its checks, the E-Branchformer encoder, the CTC head
// and the full-sequence attention decoder as graphs, and the decoding: CTC
// prefix beam, language and region detection, rescoring, text.
#include "families/dolphin/dolphin.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/audio/kaldi.h"
#include "core/decoding/ctc_beam.h"
#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/key_table.h"
#include "core/files/loader_frame.h"
#include "core/kernels/conv2d.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/context_params.h"
#include "families/dolphin/dolphin_impl.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"
#include "graph-ops/extra_ops.h"

namespace orvikasr::dolphin_impl {

// Turns 16 kHz samples into text with one model file. init opens the backends, reads and checks
// the keys, loads the weights and binds them by name; the graph code relies on those shape checks.
// A transcription then goes from filterbank features through run_encoder to ctc_log_probs, whose
// beam yields candidates, and decoder_log_probs detects a missing language or region and scores
// each candidate. The graphs share one scheduler and one metadata arena, so each result is copied
// to host memory before the next graph is built.
struct Hparams {
  int32_t n_mels = 80, d_model = 768, enc_heads = 12, enc_layers = 12, enc_ffn = 3072;
  int32_t cgmlp_units = 3072, cgmlp_kernel = 31, merge_kernel = 31;
  int32_t dec_heads = 12, dec_layers = 12, dec_ffn = 3072;
  int32_t vocab = 0, blank_id = 0, sos_id = 2, eos_id = 3, asr_id = 4, notimestamp_id = 109;
  int32_t frame_length_ms = 25, frame_shift_ms = 10;
  bool causal = true;
};

// Encoder block suffixes, in record order.
constexpr const char* kEncNames[] = {
    "norm_ff_macaron.weight", "norm_ff_macaron.bias", "ffm.w1.weight",     "ffm.w1.bias",         "ffm.w2.weight",
    "ffm.w2.bias",            "norm_mha.weight",      "norm_mha.bias",     "attn.q.weight",       "attn.q.bias",
    "attn.k.weight",          "attn.k.bias",          "attn.v.weight",     "attn.v.bias",         "attn.o.weight",
    "attn.o.bias",            "attn.pos.weight",      "attn.pos_bias_u",   "attn.pos_bias_v",     "norm_mlp.weight",
    "norm_mlp.bias",          "cgmlp.proj1.weight",   "cgmlp.proj1.bias",  "cgmlp.csgu_norm.weight",
    "cgmlp.csgu_norm.bias",   "cgmlp.csgu_conv.weight", "cgmlp.csgu_conv.bias", "cgmlp.proj2.weight",
    "cgmlp.proj2.bias",       "merge_conv.weight",    "merge_conv.bias",   "merge_proj.weight",   "merge_proj.bias",
    "norm_ff.weight",         "norm_ff.bias",         "ff.w1.weight",      "ff.w1.bias",          "ff.w2.weight",
    "ff.w2.bias",             "norm_final.weight",    "norm_final.bias"};
// Taken from the list itself, so a name added there also lengthens each block's record and needs a
// matching enumerator in Enc.
constexpr int kEncCount = sizeof(kEncNames) / sizeof(kEncNames[0]);

// Weight and bias of a projection must stay neighbours, weight first, because check_dec walks the
// attention entries in pairs.
constexpr const char* kDecNames[] = {
    "norm1.weight",        "norm1.bias",         "self_attn.q.weight", "self_attn.q.bias",  "self_attn.k.weight",
    "self_attn.k.bias",    "self_attn.v.weight", "self_attn.v.bias",   "self_attn.o.weight", "self_attn.o.bias",
    "norm2.weight",        "norm2.bias",         "src_attn.q.weight",  "src_attn.q.bias",   "src_attn.k.weight",
    "src_attn.k.bias",     "src_attn.v.weight",  "src_attn.v.bias",    "src_attn.o.weight", "src_attn.o.bias",
    "norm3.weight",        "norm3.bias",         "ff.w1.weight",       "ff.w1.bias",        "ff.w2.weight",
    "ff.w2.bias"};
constexpr int kDecCount = sizeof(kDecNames) / sizeof(kDecNames[0]);

// Positions in kEncNames, which must list the same parts in the same order: kPosW is 16, and entry
// 16 is "attn.pos.weight". Nothing ties the two together at compile time.
enum Enc {
  kNffmW, kNffmB, kFfmW1, kFfmB1, kFfmW2, kFfmB2, kNmhaW, kNmhaB, kQw, kQb, kKw, kKb, kVw, kVb, kOw, kOb, kPosW,
  kPosU, kPosV, kNmlpW, kNmlpB, kP1w, kP1b, kCsNw, kCsNb, kCsCw, kCsCb, kP2w, kP2b, kMcW, kMcB, kMpW, kMpB, kNffW,
  kNffB, kFfW1, kFfB1, kFfW2, kFfB2, kNfinW, kNfinB
};
// Positions in kDecNames, under the same rule: kSqW is 2, "self_attn.q.weight", and kXqW is 12,
// "src_attn.q.weight".
enum Dec {
  kN1w, kN1b, kSqW, kSqB, kSkW, kSkB, kSvW, kSvB, kSoW, kSoB, kN2w, kN2b, kXqW, kXqB, kXkW, kXkB, kXvW, kXvB, kXoW,
  kXoB, kN3w, kN3b, kDfW1, kDfB1, kDfW2, kDfB2
};

}  // namespace orvikasr::dolphin_impl

// The tensor members borrow from frame.weights and own nothing.
struct dolphin_context {
  dolphin_context_params params{};
  orvikasr::dolphin_impl::Hparams hp;
  // Copies in host memory, because run_encoder normalises the features on the CPU before it
  // uploads them.
  std::vector<float> cmvn_mean, cmvn_istd;
  ggml_tensor *sub_c0w = nullptr, *sub_c0b = nullptr, *sub_c1w = nullptr, *sub_c1b = nullptr, *sub_ow = nullptr,
              *sub_ob = nullptr, *enc_pe = nullptr, *enc_nw = nullptr, *enc_nb = nullptr, *ctc_w = nullptr,
              *ctc_b = nullptr, *dec_emb = nullptr, *dec_pe = nullptr, *dec_nw = nullptr, *dec_nb = nullptr,
              *dec_ow = nullptr, *dec_ob = nullptr;
  // Indexed by block, then by an Enc or Dec value.
  std::vector<std::vector<ggml_tensor*>> enc_layers, dec_layers;
  std::vector<std::string> vocab_pieces;
  std::map<std::string, int32_t> token_to_id;
  // The backends (the GPU one null when the CPU computes), the weights, the
  // scheduler and the graph metadata, released in that reverse order.
  orvikasr::core_frame::FrameCore frame;
  // The GPU when one is open, else the CPU. The weights are loaded onto this one.
  ggml_backend_t backend() const { return frame.main; }
};

namespace orvikasr::dolphin_impl {
namespace {

constexpr const char* kTag = "dolphin";
// One node limit for the metadata arena, the scheduler and every graph; raising it for one raises
// it for all. More encoder or decoder layers mean more nodes in a graph.
constexpr size_t kNodes = 16384;
constexpr float kEps = 1e-5f;

using core_keys::ints;

// The hyper-parameters with the ranges the graphs support; the ids are
// checked against the vocabulary after it.
const std::vector<core_keys::Key<Hparams>>& key_table() {
  // Keys without a range are judged elsewhere or not at all: the token ids need the vocabulary
  // size, and the feed-forward widths are taken from the tensors themselves in check_enc and
  // check_dec. cgmlp_units starts at 2 because the gating block cuts it in half.
  static const std::vector<core_keys::Key<Hparams>> keys = {
      {"dolphin.n_mels", &Hparams::n_mels, ints<Hparams>(1, 512)},
      {"dolphin.d_model", &Hparams::d_model, ints<Hparams>(1, 16384)},
      {"dolphin.enc_heads", &Hparams::enc_heads, ints<Hparams>(1, 1024)},
      {"dolphin.enc_layers", &Hparams::enc_layers, ints<Hparams>(1, 512)},
      {"dolphin.enc_ffn", &Hparams::enc_ffn},
      {"dolphin.cgmlp_units", &Hparams::cgmlp_units, ints<Hparams>(2, 65536)},
      {"dolphin.cgmlp_kernel", &Hparams::cgmlp_kernel, ints<Hparams>(1, 255)},
      {"dolphin.merge_kernel", &Hparams::merge_kernel, ints<Hparams>(1, 255)},
      {"dolphin.dec_heads", &Hparams::dec_heads, ints<Hparams>(1, 1024)},
      {"dolphin.dec_layers", &Hparams::dec_layers, ints<Hparams>(1, 512)},
      {"dolphin.dec_ffn", &Hparams::dec_ffn},
      {"dolphin.vocab", &Hparams::vocab, ints<Hparams>(1, 4000000)},
      {"dolphin.blank_id", &Hparams::blank_id},
      {"dolphin.sos_id", &Hparams::sos_id},
      {"dolphin.eos_id", &Hparams::eos_id},
      {"dolphin.asr_id", &Hparams::asr_id},
      {"dolphin.notimestamp_id", &Hparams::notimestamp_id},
      {"dolphin.frame_length_ms", &Hparams::frame_length_ms, ints<Hparams>(1, 200)},
      {"dolphin.frame_shift_ms", &Hparams::frame_shift_ms, ints<Hparams>(1, 200)},
      {"dolphin.causal", &Hparams::causal},
  };
  return keys;
}

// The order matters: the table's range check has to pass before the tests below subtract from
// vocab or divide by a head count.
bool read_keys(dolphin_context& c, const char* path) {
  const gguf_context_ptr g(core_gguf::open_metadata(path));
  if (g == nullptr) return false;
  Hparams& h = c.hp;
  const gguf_context* G = g.get();
  core_keys::read(G, key_table(), h);
  c.vocab_pieces = core_gguf::kv_str_array(G, "tokenizer.ggml.tokens");
  // When a piece occurs twice, the later id wins.
  for (size_t i = 0; i < c.vocab_pieces.size(); ++i) c.token_to_id[c.vocab_pieces[i]] = static_cast<int32_t>(i);
  if (!core_keys::check(key_table(), h, kTag)) return false;
  auto in = [](const char* k, int32_t v, uint64_t lo, uint64_t hi) {
    // The cast turns a negative id into a huge one, -1 into 4294967295, so the upper limit refuses
    // it too.
    return core_gguf::check_range(kTag, k, static_cast<uint32_t>(v), lo, hi);
  };
  // vocab is at least 1 here, so the subtraction cannot wrap.
  const uint64_t top = static_cast<uint64_t>(h.vocab) - 1;
  if (!in("dolphin.blank_id", h.blank_id, 0, top) || !in("dolphin.sos_id", h.sos_id, 0, top) ||
      !in("dolphin.eos_id", h.eos_id, 0, top) || !in("dolphin.asr_id", h.asr_id, 0, top) ||
      !in("dolphin.notimestamp_id", h.notimestamp_id, 0, top)) {
    return false;
  }
  for (const char* k : {"dolphin.enc_heads", "dolphin.dec_heads"}) {
    // Index 8 is the first letter after "dolphin.", 'e' or 'd', and tells the two keys apart.
    const int32_t heads = k[8] == 'e' ? h.enc_heads : h.dec_heads;
    // A remainder would break the reshape of d_model into heads of d / H values. With the
    // defaults, 768 / 12 = 64.
    if (h.d_model % heads != 0) {
      std::fprintf(stderr, "dolphin: '%s' = %d does not divide d_model %d\n", k, heads, h.d_model);
      return false;
    }
  }
  // The gating block splits these units into two equal halves.
  if (h.cgmlp_units % 2 != 0) {
    std::fprintf(stderr, "dolphin: 'dolphin.cgmlp_units' = %d is odd\n", h.cgmlp_units);
    return false;
  }
  // With equal counts, an id below vocab is also an index into vocab_pieces; transcription uses it
  // that way for the language and region codes.
  if (c.vocab_pieces.size() != static_cast<size_t>(h.vocab)) {
    std::fprintf(stderr, "dolphin: 'dolphin.vocab' = %d, but the file lists %zu pieces\n", h.vocab,
                 c.vocab_pieces.size());
    return false;
  }
  return true;
}

using core_gguf::TensorUse;

bool typed(const ggml_tensor* t, TensorUse use) { return core_gguf::check_tensor_type(t, use, kTag); }
bool shaped(const ggml_tensor* t, std::initializer_list<int64_t> ne) { return core_gguf::check_tensor_shape(t, ne, kTag); }
// A bias, norm weight or position bias: one dimension of n values, in a type that elementwise
// operations take.
bool vec(const ggml_tensor* t, int64_t n) { return typed(t, TensorUse::kElementwise) && shaped(t, {n}); }
// In ggml order the input width comes first: a weight {a, b} maps rows of a values to rows of b.
bool mat(const ggml_tensor* t, int64_t a, int64_t b) { return typed(t, TensorUse::kMatrix) && shaped(t, {a, b}); }

// Every shape follows from d_model, the gating units and the kernel sizes, except the two
// feed-forward widths, which need only agree within their own pair. With the defaults U = 3072 and
// hu = 1536, so proj1 is {768, 3072} and proj2 {1536, 768}.
bool check_enc(const std::vector<ggml_tensor*>& L, const Hparams& h) {
  const int64_t d = h.d_model, U = h.cgmlp_units, hu = U / 2;
  // Reads the tensors before any check, so the entries must not be null; bind returns earlier when
  // one is missing.
  const int64_t fe = L[kFfmW1]->ne[1], fe2 = L[kFfW1]->ne[1];
  return vec(L[kNffmW], d) && vec(L[kNffmB], d) && mat(L[kFfmW1], d, fe) && vec(L[kFfmB1], fe) &&
         mat(L[kFfmW2], fe, d) && vec(L[kFfmB2], d) && vec(L[kNmhaW], d) && vec(L[kNmhaB], d) &&
         mat(L[kQw], d, d) && vec(L[kQb], d) && mat(L[kKw], d, d) && vec(L[kKb], d) && mat(L[kVw], d, d) &&
         vec(L[kVb], d) && mat(L[kOw], d, d) && vec(L[kOb], d) && mat(L[kPosW], d, d) && vec(L[kPosU], d) &&
         vec(L[kPosV], d) && vec(L[kNmlpW], d) && vec(L[kNmlpB], d) && mat(L[kP1w], d, U) && vec(L[kP1b], U) &&
         vec(L[kCsNw], hu) && vec(L[kCsNb], hu) && typed(L[kCsCw], TensorUse::kElementwise) &&
         shaped(L[kCsCw], {h.cgmlp_kernel, hu}) && vec(L[kCsCb], hu) && mat(L[kP2w], hu, d) && vec(L[kP2b], d) &&
         typed(L[kMcW], TensorUse::kElementwise) && shaped(L[kMcW], {h.merge_kernel, 2 * d}) &&
         vec(L[kMcB], 2 * d) && mat(L[kMpW], 2 * d, d) && vec(L[kMpB], d) && vec(L[kNffW], d) &&
         vec(L[kNffB], d) && mat(L[kFfW1], d, fe2) && vec(L[kFfB1], fe2) && mat(L[kFfW2], fe2, d) &&
         vec(L[kFfB2], d) && vec(L[kNfinW], d) && vec(L[kNfinB], d);
}

bool check_dec(const std::vector<ggml_tensor*>& L, const Hparams& h) {
  const int64_t d = h.d_model, fd = L[kDfW1]->ne[1];
  bool ok = vec(L[kN1w], d) && vec(L[kN1b], d) && vec(L[kN2w], d) && vec(L[kN2b], d) && vec(L[kN3w], d) &&
            vec(L[kN3b], d) && mat(L[kDfW1], d, fd) && vec(L[kDfB1], fd) && mat(L[kDfW2], fd, d) &&
            vec(L[kDfB2], d);
  // Steps over weight and bias pairs from query to output. Self and cross attention need the same
  // shapes because the encoder output is d_model wide as well.
  for (int i = kSqW; ok && i <= kSoB; i += 2) ok = mat(L[i], d, d) && vec(L[i + 1], d);
  for (int i = kXqW; ok && i <= kXoB; i += 2) ok = mat(L[i], d, d) && vec(L[i + 1], d);
  return ok;
}

// Every tensor is required; the shapes must let every graph run.
bool bind(dolphin_context& c) {
  const auto& t = c.frame.weights.tensors;
  const Hparams& h = c.hp;
  bool ok = true;
  // Notes a failure and carries on, so one run looks up every required name instead of stopping at
  // the first that is missing.
  auto req = [&](const std::string& name) {
    ggml_tensor* x = core_gguf::require(t, name.c_str(), kTag);
    if (x == nullptr) ok = false;
    return x;
  };
  ggml_tensor* mean = req("enc.cmvn.mean");
  ggml_tensor* istd = req("enc.cmvn.istd");
  c.sub_c0w = req("enc.sub.conv0.weight");
  c.sub_c0b = req("enc.sub.conv0.bias");
  c.sub_c1w = req("enc.sub.conv1.weight");
  c.sub_c1b = req("enc.sub.conv1.bias");
  c.sub_ow = req("enc.sub.out.weight");
  c.sub_ob = req("enc.sub.out.bias");
  c.enc_pe = req("enc.pe");
  c.enc_nw = req("enc.norm_out.weight");
  c.enc_nb = req("enc.norm_out.bias");
  c.ctc_w = req("ctc.weight");
  c.ctc_b = req("ctc.bias");
  c.dec_emb = req("dec.embed.weight");
  c.dec_pe = req("dec.pe");
  c.dec_nw = req("dec.norm_out.weight");
  c.dec_nb = req("dec.norm_out.bias");
  c.dec_ow = req("dec.out.weight");
  c.dec_ob = req("dec.out.bias");
  // Sized before the loops, which assign by index.
  c.enc_layers.assign(static_cast<size_t>(h.enc_layers), std::vector<ggml_tensor*>(kEncCount));
  c.dec_layers.assign(static_cast<size_t>(h.dec_layers), std::vector<ggml_tensor*>(kDecCount));
  for (int32_t i = 0; i < h.enc_layers; ++i) {
    for (int k = 0; k < kEncCount; ++k) {
      c.enc_layers[static_cast<size_t>(i)][static_cast<size_t>(k)] =
          req("enc.blk." + std::to_string(i) + "." + kEncNames[k]);
    }
  }
  for (int32_t i = 0; i < h.dec_layers; ++i) {
    for (int k = 0; k < kDecCount; ++k) {
      c.dec_layers[static_cast<size_t>(i)][static_cast<size_t>(k)] =
          req("dec.blk." + std::to_string(i) + "." + kDecNames[k]);
    }
  }
  // From here on the code reads through the pointers, so none may be null.
  if (!ok) return false;
  const int64_t d = h.d_model, V = h.vocab;
  if (!typed(mean, TensorUse::kHostFloats) || !typed(istd, TensorUse::kHostFloats) ||
      ggml_nelements(mean) != h.n_mels || ggml_nelements(istd) != h.n_mels) {
    std::fprintf(stderr, "dolphin: tensor 'enc.cmvn.mean' or 'enc.cmvn.istd' does not hold %d values\n", h.n_mels);
    return false;
  }
  // Copied out of the weights now, in the order of the mel bins.
  c.cmvn_mean = core_host_weights::tensor_floats(mean);
  c.cmvn_istd = core_host_weights::tensor_floats(istd);
  // The stem: two 3 x 3 kernels of stride 2, 3 x 3 x 1 x C then 3 x 3 x C x C,
  // over n_mels bins. A kernel of another size is a kernel read the wrong way
  // round (a 4 x 3 one is refused, not run with its taps mixed up).
  if (!typed(c.sub_c0w, TensorUse::kConvKernel) || !typed(c.sub_c1w, TensorUse::kConvKernel)) return false;
  constexpr int64_t kw = 3;
  // The channel count comes from the first kernel; no key holds it, and the other stem shapes must
  // agree with it.
  const int64_t C = c.sub_c0w->ne[3];
  // Mel bins left after each stride-2 convolution without padding: 80 gives (80 - 3) / 2 + 1 = 39,
  // then (39 - 3) / 2 + 1 = 19. The stem's output projection therefore takes C x 19 values per
  // frame.
  const int64_t f1 = (h.n_mels - kw) / 2 + 1;
  const int64_t fp = (f1 - kw) / 2 + 1;
  if (!shaped(c.sub_c0w, {kw, kw, 1, C}) || !vec(c.sub_c0b, C) || !shaped(c.sub_c1w, {kw, kw, C, C}) ||
      !vec(c.sub_c1b, C)) {
    return false;
  }
  // The smallest bin count that passes is 7: it leaves 3 bins after the first convolution and 1
  // after the second.
  if (kw > h.n_mels || f1 < kw || fp < 1) {
    std::fprintf(stderr, "dolphin: the subsampling kernels do not fit %d mel bins\n", h.n_mels);
    return false;
  }
  // The number of rows is free here. It caps the input length, which run_encoder and
  // decoder_log_probs test for each call.
  for (const ggml_tensor* pe : {c.enc_pe, c.dec_pe}) {
    if (pe->ne[0] != d || ggml_n_dims(pe) > 2) {
      std::fprintf(stderr, "dolphin: tensor '%s' must hold rows of %lld values, not [%lld, %lld, %lld]\n",
                   ggml_get_name(pe), static_cast<long long>(d), static_cast<long long>(pe->ne[0]),
                   static_cast<long long>(pe->ne[1]), static_cast<long long>(pe->ne[2]));
      return false;
    }
  }
  if (!mat(c.sub_ow, C * fp, d) || !vec(c.sub_ob, d) || !typed(c.enc_pe, TensorUse::kElementwise) ||
      c.enc_pe->ne[0] != d || ggml_n_dims(c.enc_pe) > 2 || !typed(c.dec_pe, TensorUse::kElementwise) ||
      c.dec_pe->ne[0] != d || ggml_n_dims(c.dec_pe) > 2 || !vec(c.enc_nw, d) || !vec(c.enc_nb, d) ||
      !mat(c.ctc_w, d, V) || !vec(c.ctc_b, V) || !mat(c.dec_emb, d, V) || !vec(c.dec_nw, d) ||
      !vec(c.dec_nb, d) || !mat(c.dec_ow, d, V) || !vec(c.dec_ob, V)) {
    return false;
  }
  for (const auto& L : c.enc_layers) {
    if (!check_enc(L, h)) return false;
  }
  for (const auto& L : c.dec_layers) {
    if (!check_dec(L, h)) return false;
  }
  return true;
}

// Multi-head attention over heads already cut: q [hd, H, Tq], k and v
// [hd, H, Tk]; `add` [Tk, Tq, H or 1] is added to the scores before the
// scale. Gives [hd * H, Tq].
ggml_tensor* attention(ggml_context* g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* add, float scale) {
  const int64_t hd = q->ne[0], H = q->ne[1], Tq = q->ne[2];
  // Brings the head axis outermost, so that one batched product handles all heads at once.
  ggml_tensor* Q = ggml_permute(g, q, 0, 2, 1, 3);
  ggml_tensor* K = ggml_permute(g, k, 0, 2, 1, 3);
  ggml_tensor* s = ggml_mul_mat(g, K, Q);  // [Tk, Tq, H]
  // Takes both uses of `add`: position scores in the encoder and the causal mask in the decoder.
  // Minus infinity stays minus infinity under the positive scale, so a masked key ends with weight
  // zero.
  if (add != nullptr) s = ggml_add(g, s, add);
  s = ggml_soft_max_ext(g, s, nullptr, scale, 0.0f);
  // ggml_mul_mat sums over the first dimension of both operands, so the values need the key axis
  // in front. ggml_cont is needed because its first operand may not be a transposed view.
  ggml_tensor* Vt = ggml_cont(g, ggml_permute(g, v, 1, 2, 0, 3));  // [Tk, hd, H]
  ggml_tensor* o = ggml_mul_mat(g, Vt, s);                          // [hd, Tq, H]
  // Puts the heads of one frame next to each other in memory, so the reshape below joins them into
  // a row of hd x H values.
  o = ggml_cont(g, ggml_permute(g, o, 0, 2, 1, 3));                 // [hd, H, Tq]
  return ggml_reshape_2d(g, o, hd * H, Tq);
}

ggml_tensor* ln(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return core_graph_ops::layer_norm(g, x, w, b, kEps);
}

ggml_tensor* lin(ggml_context* g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  return core_graph_ops::linear(g, w, b, x);
}

// Depthwise causal convolution of x [C, T] with `pad` frames `front` [C,
// pad] in front (null: zeros), taps w [K, C]: [C, T].
ggml_tensor* causal_dw(ggml_context* g, ggml_tensor* x, ggml_tensor* front, ggml_tensor* w, ggml_tensor* b) {
  const int64_t C = x->ne[0], K = w->ne[0];
  // K - 1 frames in front make the output as long as the input and let frame t see only frames t -
  // K + 1 to t. With K = 31 that is the current frame and 30 before it.
  ggml_tensor* frames = K > 1 && front != nullptr ? ggml_concat(g, front, x, 1) : x;  // [C, K-1+T] or [C, T]
  if (!ggml_is_contiguous(frames)) frames = ggml_cont(g, frames);
  ggml_tensor* taps = ggml_is_contiguous(w) ? w : ggml_cont(g, w);
  // The operation adds zeros itself only when no `front` was joined on; doing both would lengthen
  // the output.
  const int left = K > 1 && front == nullptr ? static_cast<int>(K - 1) : 0;
  ggml_tensor* y = op_depthwise_time(g, ggml_reshape_2d(g, frames, C, frames->ne[1]), ggml_reshape_2d(g, taps, K, C),
                                     nullptr, left, 0);  // [C, T]
  return ggml_add(g, y, b);
}

// Maps [d, T] to [d, T]: a half-weighted feed-forward step, then attention and a convolutional
// gating branch side by side on the same input, their merge, a second half-weighted feed-forward
// step and a closing norm. Each step but the norm adds to its input. Attention has no mask and
// sees the whole recording; the two convolutions look backwards only.
ggml_tensor* enc_block(ggml_context* g, ggml_tensor* x, ggml_tensor* P, const std::vector<ggml_tensor*>& L,
                       const Hparams& h) {
  const int64_t d = h.d_model, H = h.enc_heads, hd = d / H, T = x->ne[1];
  ggml_tensor* f = lin(g, L[kFfmW2], L[kFfmB2], ggml_silu(g, lin(g, L[kFfmW1], L[kFfmB1], ln(g, x, L[kNffmW], L[kNffmB]))));
  x = ggml_add(g, x, ggml_scale(g, f, 0.5f));
  // Attention with the key's own position row.
  ggml_tensor* hn = ln(g, x, L[kNmhaW], L[kNmhaB]);
  ggml_tensor* q = ggml_reshape_3d(g, lin(g, L[kQw], L[kQb], hn), hd, H, T);
  ggml_tensor* k = ggml_reshape_3d(g, lin(g, L[kKw], L[kKb], hn), hd, H, T);
  ggml_tensor* v = ggml_reshape_3d(g, lin(g, L[kVw], L[kVb], hn), hd, H, T);
  ggml_tensor* p = ggml_reshape_3d(g, ggml_mul_mat(g, L[kPosW], P), hd, H, T);
  // The scores are (q + u) . k + (q + v) . p, with u and v the two learned biases. The first
  // product is formed inside attention and the second passed in as `add`, so both get the same
  // scale.
  ggml_tensor* qu = ggml_add(g, q, ggml_reshape_3d(g, L[kPosU], hd, H, 1));
  ggml_tensor* qw = ggml_add(g, q, ggml_reshape_3d(g, L[kPosV], hd, H, 1));
  // One position score for each key, query and head, the shape that attention expects for `add`.
  ggml_tensor* pos = ggml_mul_mat(g, ggml_permute(g, p, 0, 2, 1, 3), ggml_permute(g, qw, 0, 2, 1, 3));  // [Tk, Tq, H]
  ggml_tensor* a = lin(g, L[kOw], L[kOb], attention(g, qu, k, v, pos, 1.0f / std::sqrt(static_cast<float>(hd))));
  // Convolutional gating MLP.
  const int64_t hu = h.cgmlp_units / 2;
  ggml_tensor* gm = ggml_gelu_erf(g, lin(g, L[kP1w], L[kP1b], ln(g, x, L[kNmlpW], L[kNmlpB])));
  // The channels split into two halves: the first multiplies, the second is normed and convolved
  // before it. With 3072 units, z begins 1536 values into each row.
  ggml_tensor* r = ggml_view_2d(g, gm, hu, T, gm->nb[1], 0);
  // The view keeps the row stride of the full width, so ggml_cont packs it into rows of hu values.
  ggml_tensor* z = ggml_cont(g, ggml_view_2d(g, gm, hu, T, gm->nb[1], static_cast<size_t>(hu) * ggml_element_size(gm)));
  z = ln(g, z, L[kCsNw], L[kCsNb]);
  ggml_tensor* front = nullptr;
  if (h.cgmlp_kernel > 1) {
    // Padded frames are zeros before the norm, so they come out as its bias.
    ggml_tensor* shape = ggml_new_tensor_2d(g, GGML_TYPE_F32, hu, h.cgmlp_kernel - 1);
    front = ggml_repeat(g, ggml_reshape_2d(g, L[kCsNb], hu, 1), shape);
  }
  z = causal_dw(g, z, front, L[kCsCw], L[kCsCb]);
  ggml_tensor* m = lin(g, L[kP2w], L[kP2b], ggml_mul(g, ggml_cont(g, r), z));
  // Merge of the two branches.
  ggml_tensor* cat = ggml_concat(g, a, m, 0);  // [2d, T]
  // Padded with zeros, unlike the gating branch: no norm stands directly before this convolution.
  cat = ggml_add(g, cat, causal_dw(g, cat, nullptr, L[kMcW], L[kMcB]));
  x = ggml_add(g, x, lin(g, L[kMpW], L[kMpB], cat));
  f = lin(g, L[kFfW2], L[kFfB2], ggml_silu(g, lin(g, L[kFfW1], L[kFfB1], ln(g, x, L[kNffW], L[kNffB]))));
  x = ggml_add(g, x, ggml_scale(g, f, 0.5f));
  return ln(g, x, L[kNfinW], L[kNfinB]);
}

// Length after a stride-2 convolution without padding. 98 frames and a kernel of 3 give 48, and 48
// give 23. The short case is separate because integer division rounds towards zero: n = 2, k = 3
// would otherwise yield 1.
int64_t sub_len(int64_t n, int64_t k) { return n < k ? 0 : (n - k) / 2 + 1; }

// Built at the first graph and kept for the later ones. With a GPU the CPU comes second, for the
// operations the GPU does not take; without one both entries are the CPU and only the first is
// passed.
bool ensure_sched(dolphin_context& c) {
  if (c.frame.sched != nullptr) return true;
  ggml_backend_t backends[2] = {c.backend(), c.frame.cpu.get()};
  const int n_backends = c.frame.gpu != nullptr ? 2 : 1;
  c.frame.sched.reset(orvikasr::core_sched::new_sched(backends, nullptr, n_backends, kNodes, kTag));
  return c.frame.sched != nullptr;
}

// Resets the scheduler and allocates `gf`; false on failure.
bool alloc(dolphin_context& c, ggml_cgraph* gf) {
  if (!ensure_sched(c)) return false;
  // Drops the previous graph's allocation, so results have to be read back before the next call of
  // alloc.
  ggml_backend_sched_reset(c.frame.sched.get());
  return orvikasr::core_sched::alloc_graph(c.frame.sched.get(), gf);
}

bool compute(dolphin_context& c, ggml_cgraph* gf) {
  return ggml_backend_sched_graph_compute(c.frame.sched.get(), gf) == GGML_STATUS_SUCCESS;
}

std::vector<float> rows_log_softmax(std::vector<float> v, int32_t V) {
  // Handles whole rows only.
  for (size_t off = 0; off + static_cast<size_t>(V) <= v.size(); off += static_cast<size_t>(V)) {
    log_softmax_row(v.data() + off, V);
  }
  return v;
}

dolphin_context* init(const char* path, dolphin_context_params params) {
  // Owned by the unique_ptr until release, so each early return frees what was built so far.
  std::unique_ptr<dolphin_context> c(new (std::nothrow) dolphin_context());
  if (c == nullptr) return nullptr;
  c->params = params;
  // Zero or a negative count means 4 threads.
  const int32_t n_threads = params.n_threads >= 1 ? params.n_threads : 4;
  const core_frame::FrameSetup setup = core_frame::gpu_beside_cpu(kTag, static_cast<int32_t>(kNodes));
  if (!c->frame.open_backends(setup, n_threads, params.use_gpu)) return nullptr;
  // Space for the headers of kNodes tensors and one graph, no tensor data. Each graph is built in
  // this same memory, so only one can exist at a time.
  c->frame.compute_meta.resize(ggml_tensor_overhead() * kNodes + ggml_graph_overhead_custom(kNodes, false));
  // The chain fixes the order, keys, then weights, then binding, and stops at the first failure.
  // bind needs the layer counts from the keys.
  if (!read_keys(*c, path) || !core_gguf::load_weights(path, c->backend(), kTag, c->frame.weights) || !bind(*c)) {
    std::fprintf(stderr, "dolphin: failed to load '%s'\n", path);
    return nullptr;
  }
  if (params.verbosity >= 1) {
    std::fprintf(stderr, "dolphin: %u enc / %u dec layers, d=%u, vocab %u, backend %s\n",
                 static_cast<unsigned>(c->hp.enc_layers), static_cast<unsigned>(c->hp.dec_layers),
                 static_cast<unsigned>(c->hp.d_model), static_cast<unsigned>(c->hp.vocab),
                 ggml_backend_name(c->backend()));
  }
  return c.release();
}

bool is_special(int32_t id, const std::string& piece, int32_t ts_id) {
  // With a known "<30.00>" id, everything up to and including it counts as special, whatever its
  // spelling, and everything above it as text. Only without that piece do the angle brackets
  // decide.
  if (ts_id >= 0) return id <= ts_id;
  return piece.size() >= 2 && piece.front() == '<' && piece.back() == '>';
}

void put_code(char (&dst)[32], const std::string& piece) {
  // Strips the first and last character, "<zh>" to "zh"; a piece shorter than two is kept whole.
  // snprintf cuts at 31 bytes and always ends the string.
  const std::string code = piece.size() >= 2 ? piece.substr(1, piece.size() - 2) : piece;
  std::snprintf(dst, sizeof(dst), "%s", code.c_str());
}

}  // namespace

// Subtracting the maximum first keeps the exponentials at or below 1. For {1000, 1000} the sum is
// 2, c is about 1000.693, and both entries become about -0.693, where exp(1000) itself would
// overflow.
void log_softmax_row(float* row, int32_t n) {
  if (n <= 0) return;
  float m = row[0];
  for (int32_t i = 1; i < n; ++i) m = std::max(m, row[i]);
  double s = 0.0;
  for (int32_t i = 0; i < n; ++i) s += std::exp(static_cast<double>(row[i] - m));
  const float c = m + static_cast<float>(std::log(s));
  for (int32_t i = 0; i < n; ++i) row[i] -= c;
}

bool run_encoder(dolphin_context& c, const std::vector<float>& feats, int32_t T, std::vector<float>& out,
                 int32_t& t_out) {
  const Hparams& h = c.hp;
  // Dimension 1 of the kernels is time, dimension 0 the mel axis. These lengths must match what
  // the convolutions below produce, because t2 fixes the reshape.
  const int64_t t1 = sub_len(T, c.sub_c0w->ne[1]);
  const int64_t t2 = sub_len(t1, c.sub_c1w->ne[1]);
  t_out = static_cast<int32_t>(t2);
  if (t2 < 1) return false;
  // Each encoder frame takes its own row of the table, so a recording that is too long is refused
  // here, before a view is cut past the end.
  if (t2 > c.enc_pe->ne[1]) {
    std::fprintf(stderr, "dolphin: input of %lld encoder frames runs past the %lld rows of the position table\n",
                 static_cast<long long>(t2), static_cast<long long>(c.enc_pe->ne[1]));
    return false;
  }
  const ggml_context_ptr g(core_graph_ops::meta_ctx(c.frame.compute_meta));
  if (g == nullptr) return false;
  ggml_context* G = g.get();
  ggml_cgraph* gf = ggml_new_graph_custom(G, kNodes, false);
  ggml_tensor* in = ggml_new_tensor_2d(G, GGML_TYPE_F32, h.n_mels, T);
  ggml_set_name(in, "feats");
  ggml_set_input(in);
  const int64_t C = c.sub_c0w->ne[3];
  // ggml's convolution layout is width, height, channels, batch: mel bins, time, one channel.
  ggml_tensor* x = ggml_reshape_4d(G, in, h.n_mels, T, 1, 1);
  x = core_conv2d::conv2d_f32(G, c.sub_c0w, x, 2, 2, 0, 0);
  // The bias gets the shape {1, 1, C}, so ggml_add repeats one value per channel over all bins and
  // frames.
  x = ggml_relu(G, ggml_add(G, x, ggml_reshape_3d(G, c.sub_c0b, 1, 1, C)));
  x = core_conv2d::conv2d_f32(G, c.sub_c1w, x, 2, 2, 0, 0);
  x = ggml_relu(G, ggml_add(G, x, ggml_reshape_3d(G, c.sub_c1b, 1, 1, C)));  // [F', T', C]
  const int64_t fp = x->ne[0];
  // Moves time outermost, so each frame becomes one run of F' x C values, with the mel bins
  // varying fastest. bind demanded this width of sub_ow.
  x = ggml_cont(G, ggml_permute(G, x, 0, 2, 1, 3));  // [F', C, T']
  x = ggml_reshape_2d(G, x, fp * C, t2);
  x = ggml_scale(G, lin(G, c.sub_ow, c.sub_ob, x), std::sqrt(static_cast<float>(h.d_model)));
  // The first t2 rows, shared by all blocks; each block projects them with its own weights.
  ggml_tensor* P = ggml_view_2d(G, c.enc_pe, h.d_model, t2, c.enc_pe->nb[1], 0);
  for (const auto& L : c.enc_layers) x = enc_block(G, x, P, L, h);
  x = ln(G, x, c.enc_nw, c.enc_nb);
  ggml_set_name(x, "enc_out");
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
  if (!ensure_sched(c)) return false;
  if (!alloc(c, gf)) {
    std::fprintf(stderr, "dolphin: encoder graph alloc failed\n");
    return false;
  }
  // istd is multiplied, as it already holds the inverse deviation.
  std::vector<float> norm(static_cast<size_t>(h.n_mels) * static_cast<size_t>(T));
  for (int32_t t = 0; t < T; ++t) {
    for (int32_t m = 0; m < h.n_mels; ++m) {
      const size_t i = static_cast<size_t>(t) * h.n_mels + m;
      norm[i] = (feats[i] - c.cmvn_mean[static_cast<size_t>(m)]) * c.cmvn_istd[static_cast<size_t>(m)];
    }
  }
  // Must follow alloc: before it the input tensor has no memory to write to.
  ggml_backend_tensor_set(in, norm.data(), 0, norm.size() * sizeof(float));
  if (!compute(c, gf)) {
    std::fprintf(stderr, "dolphin: encoder compute failed\n");
    return false;
  }
  // t2 rows of d_model values, in the layout that ctc_log_probs and decoder_log_probs upload
  // again.
  out.resize(static_cast<size_t>(t2) * static_cast<size_t>(h.d_model));
  ggml_backend_tensor_get(x, out.data(), 0, out.size() * sizeof(float));
  return true;
}

// T receives the number of rows, each n_mels wide, or 0 when there are none. At 16000 Hz the
// default window of 25 ms is 400 samples and the shift 160, so one second gives (16000 - 400) /
// 160 + 1 = 98 frames, and after subsampling 23 encoder frames.
std::vector<float> features(const dolphin_context& c, const float* pcm, int32_t n, int32_t& T) {
  const Hparams& h = c.hp;
  core_kaldi::FbankParams fp;
  fp.sample_rate = 16000;
  fp.num_mel_bins = h.n_mels;
  fp.frame_length_ms = h.frame_length_ms;
  fp.frame_shift_ms = h.frame_shift_ms;
  fp.low_freq = 20.0f;
  fp.high_freq = 0.0f;
  fp.preemph_coeff = 0.97f;
  fp.energy_floor = 1.1920929e-07f;
  fp.remove_dc_offset = true;
  fp.scale_to_int16 = true;
  fp.window_type = 0;
  // Only windows that lie wholly inside the samples count, so input shorter than one window has no
  // frame.
  fp.snip_edges = true;
  fp.mel_domain_banks = true;
  int rows = 0;
  std::vector<float> feats = core_kaldi::compute_fbank(pcm, n, fp, rows);
  T = rows > 0 ? rows : 0;
  return feats;
}

// Gives t_enc rows of vocab log probabilities, or an empty vector on any failure; callers test for
// empty. The computation starts from the host copy of the encoder output, since that graph's
// memory is gone by now.
std::vector<float> ctc_log_probs(dolphin_context& c, const std::vector<float>& enc, int32_t t_enc) {
  const Hparams& h = c.hp;
  if (t_enc < 1 || enc.size() != static_cast<size_t>(t_enc) * h.d_model) return {};
  const ggml_context_ptr g(core_graph_ops::meta_ctx(c.frame.compute_meta));
  if (g == nullptr) return {};
  ggml_cgraph* gf = ggml_new_graph_custom(g.get(), kNodes, false);
  ggml_tensor* in = ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, h.d_model, t_enc);
  ggml_set_name(in, "enc");
  ggml_set_input(in);
  ggml_tensor* y = lin(g.get(), c.ctc_w, c.ctc_b, in);
  ggml_set_name(y, "ctc");
  ggml_set_output(y);
  ggml_build_forward_expand(gf, y);
  if (!alloc(c, gf)) return {};
  ggml_backend_tensor_set(in, enc.data(), 0, enc.size() * sizeof(float));
  if (!compute(c, gf)) return {};
  std::vector<float> out(static_cast<size_t>(t_enc) * static_cast<size_t>(h.vocab));
  ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  return rows_log_softmax(std::move(out), h.vocab);
}

// Runs the whole sequence anew on each call, without a cache. Row i of the result holds the log
// probabilities of the token that follows ids[i], so L ids give L rows of vocab values. Empty on
// any failure.
std::vector<float> decoder_log_probs(dolphin_context& c, const std::vector<int32_t>& ids, const std::vector<float>& enc,
                                     int32_t t_enc) {
  const Hparams& h = c.hp;
  const int64_t L = static_cast<int64_t>(ids.size());
  if (L < 1 || t_enc < 1 || enc.size() != static_cast<size_t>(t_enc) * h.d_model) return {};
  if (L > c.dec_pe->ne[1]) {
    std::fprintf(stderr, "dolphin: a decoder sequence of %lld tokens runs past the %lld rows of its position table\n",
                 static_cast<long long>(L), static_cast<long long>(c.dec_pe->ne[1]));
    return {};
  }
  // The ids index the embedding table in ggml_get_rows, so each must lie inside it.
  for (int32_t id : ids) {
    if (id < 0 || id >= h.vocab) return {};
  }
  const ggml_context_ptr g(core_graph_ops::meta_ctx(c.frame.compute_meta));
  if (g == nullptr) return {};
  ggml_context* G = g.get();
  ggml_cgraph* gf = ggml_new_graph_custom(G, kNodes, false);
  ggml_tensor* in_ids = ggml_new_tensor_1d(G, GGML_TYPE_I32, L);
  ggml_set_name(in_ids, "ids");
  ggml_set_input(in_ids);
  ggml_tensor* mem = ggml_new_tensor_2d(G, GGML_TYPE_F32, h.d_model, t_enc);
  ggml_set_name(mem, "mem");
  ggml_set_input(mem);
  ggml_tensor* mask = ggml_new_tensor_2d(G, GGML_TYPE_F32, L, L);
  ggml_set_name(mask, "mask");
  ggml_set_input(mask);
  const int64_t d = h.d_model, H = h.dec_heads, hd = d / H;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* x = ggml_scale(G, ggml_get_rows(G, c.dec_emb, in_ids), std::sqrt(static_cast<float>(d)));
  x = ggml_add(G, x, ggml_view_2d(G, c.dec_pe, d, L, c.dec_pe->nb[1], 0));
  for (const auto& W : c.dec_layers) {
    // Each of the three sublayers norms its input and adds its output to the unnormed x.
    ggml_tensor* hn = ln(G, x, W[kN1w], W[kN1b]);
    ggml_tensor* q = ggml_reshape_3d(G, lin(G, W[kSqW], W[kSqB], hn), hd, H, L);
    ggml_tensor* k = ggml_reshape_3d(G, lin(G, W[kSkW], W[kSkB], hn), hd, H, L);
    ggml_tensor* v = ggml_reshape_3d(G, lin(G, W[kSvW], W[kSvB], hn), hd, H, L);
    x = ggml_add(G, x, lin(G, W[kSoW], W[kSoB], attention(G, q, k, v, mask, scale)));
    hn = ln(G, x, W[kN2w], W[kN2b]);
    q = ggml_reshape_3d(G, lin(G, W[kXqW], W[kXqB], hn), hd, H, L);
    // Keys and values come from the encoder output and the queries from the text, so the scores
    // are t_enc by L and need no mask.
    k = ggml_reshape_3d(G, lin(G, W[kXkW], W[kXkB], mem), hd, H, t_enc);
    v = ggml_reshape_3d(G, lin(G, W[kXvW], W[kXvB], mem), hd, H, t_enc);
    x = ggml_add(G, x, lin(G, W[kXoW], W[kXoB], attention(G, q, k, v, nullptr, scale)));
    hn = ln(G, x, W[kN3w], W[kN3b]);
    x = ggml_add(G, x, lin(G, W[kDfW2], W[kDfB2], ggml_relu(G, lin(G, W[kDfW1], W[kDfB1], hn))));
  }
  ggml_tensor* y = lin(G, c.dec_ow, c.dec_ob, ln(G, x, c.dec_nw, c.dec_nb));
  ggml_set_name(y, "logits");
  ggml_set_output(y);
  ggml_build_forward_expand(gf, y);
  if (!alloc(c, gf)) return {};
  ggml_backend_tensor_set(in_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(mem, enc.data(), 0, enc.size() * sizeof(float));
  std::vector<float> m(static_cast<size_t>(L * L), 0.0f);
  for (int64_t i = 0; i < L; ++i) {
    // Row i is the query and j the key, so later tokens are hidden: for L = 3 the first row is 0,
    // -inf, -inf and the last all zeros. Without it a token's score would depend on the token it
    // is meant to predict.
    for (int64_t j = i + 1; j < L; ++j) m[static_cast<size_t>(i * L + j)] = -std::numeric_limits<float>::infinity();
  }
  ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
  if (!compute(c, gf)) return {};
  std::vector<float> out(static_cast<size_t>(L) * static_cast<size_t>(h.vocab));
  ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  return rows_log_softmax(std::move(out), h.vocab);
}

// `raw` gets all valid pieces, `text` only the ordinary ones with each mark turned into a space.
// Both are overwritten.
void assemble_text(const std::vector<int32_t>& tokens, const std::vector<std::string>& pieces,
                   const std::map<std::string, int32_t>& token_to_id, std::string& text, std::string& raw) {
  static const std::string kMark = "\xE2\x96\x81";
  const auto ts = token_to_id.find("<30.00>");
  const int32_t ts_id = ts != token_to_id.end() ? ts->second : -1;
  raw.clear();
  std::string joined;
  for (int32_t id : tokens) {
    // Ids outside the piece list add nothing to either string.
    if (id < 0 || static_cast<size_t>(id) >= pieces.size()) continue;
    const std::string& p = pieces[static_cast<size_t>(id)];
    raw += p;
    if (!is_special(id, p, ts_id)) joined += p;
  }
  text.clear();
  // Works on the joined string, so a mark whose bytes are spread over two pieces is still found.
  for (size_t i = 0; i < joined.size();) {
    if (joined.compare(i, kMark.size(), kMark) == 0) {
      text.push_back(' ');
      i += kMark.size();
    } else {
      text.push_back(joined[i++]);
    }
  }
  size_t lead = 0;
  while (lead < text.size() && text[lead] == ' ') ++lead;
  // Removes spaces at the front only; those at the end stay.
  text.erase(0, lead);
}

}  // namespace orvikasr::dolphin_impl

extern "C" {

dolphin_context_params dolphin_context_default_params(void) {
  auto p = orvikasr::core_params::context_defaults<dolphin_context_params>(true);
  p.beam_size = 10;
  return p;
}

dolphin_context* dolphin_init_from_file(const char* path, dolphin_context_params params) {
  if (path == nullptr) return nullptr;
  return orvikasr::dolphin_impl::init(path, params);
}

void dolphin_free(dolphin_context* ctx) { delete ctx; }

// Adds the brackets itself: "zh" looks up "<zh>" by exact match. Null, an empty code and an
// unknown one all give -1, which transcription treats as "detect it".
int32_t dolphin_token_id(const dolphin_context* ctx, const char* code) {
  if (ctx == nullptr || code == nullptr || code[0] == '\0') return -1;
  const auto it = ctx->token_to_id.find(std::string("<") + code + ">");
  return it == ctx->token_to_id.end() ? -1 : it->second;
}

// Nothing is returned in part: a failure at any step gives null. The result and its three buffers
// belong to the caller, who releases them through dolphin_result_free.
dolphin_result* dolphin_transcribe_ex(dolphin_context* ctx, const float* samples, int32_t n_samples,
                                      const char* language, const char* region) {
  using namespace orvikasr;
  using namespace orvikasr::dolphin_impl;
  if (ctx == nullptr || samples == nullptr || n_samples < 1) return nullptr;
  dolphin_context& c = *ctx;
  const Hparams& h = c.hp;
  int32_t T = 0;
  const std::vector<float> feats = features(c, samples, n_samples, T);
  if (T <= 0) {
    std::fprintf(stderr, "dolphin: %d samples are too short for one feature frame\n", n_samples);
    return nullptr;
  }
  std::vector<float> enc;
  int32_t t_enc = 0;
  if (!run_encoder(c, feats, T, enc, t_enc)) return nullptr;
  if (t_enc < 1) {
    std::fprintf(stderr, "dolphin: %d feature frames are too short for one encoder frame\n", T);
    return nullptr;
  }
  const std::vector<float> ctc = ctc_log_probs(c, enc, t_enc);
  if (ctc.empty()) return nullptr;
  if (!std::all_of(ctc.begin(), ctc.end(), [](float v) { return !std::isnan(v); })) {
    // The model's numbers broke down: no hypothesis can be trusted.
    std::fprintf(stderr, "dolphin: the CTC scores are not finite; nothing was transcribed\n");
    return nullptr;
  }
  // A beam size below 1 means 10. The beam also sets the cost, as each candidate it returns takes
  // one full decoder pass below.
  const int32_t K = c.params.beam_size >= 1 ? c.params.beam_size : 10;
  const std::vector<core_ctc_beam::Scored> cands = core_ctc_beam::nbest_topk(ctc.data(), t_enc, h.vocab, h.blank_id, K);
  if (cands.empty()) return nullptr;
  int32_t lang = dolphin_token_id(ctx, language);
  int32_t reg = dolphin_token_id(ctx, region);
  if (lang < 0 || reg < 0) {
    // Reads the missing codes off the decoder: language follows sos, region follows the language.
    // With neither given this takes two passes, with the language given one.
    std::vector<int32_t> seq{h.sos_id};
    if (lang >= 0) seq.push_back(lang);
    while (seq.size() < 3) {
      const std::vector<float> lp = decoder_log_probs(c, seq, enc, t_enc);
      if (lp.empty()) return nullptr;
      // Only the last row matters, as it predicts the token after the sequence so far.
      const float* last = lp.data() + (seq.size() - 1) * static_cast<size_t>(h.vocab);
      int32_t best = 0;
      // A strict comparison keeps the lowest id on a tie.
      for (int32_t v = 1; v < h.vocab; ++v) {
        if (last[v] > last[best]) best = v;
      }
      seq.push_back(best);
    }
    lang = seq[1];
    // The region is predicted whenever this branch runs, so one given without a recognised
    // language is replaced.
    reg = seq[2];
  }
  // Five tokens. The scoring below counts on that length: row 4, the row of the last one, predicts
  // the first token of a candidate.
  const std::vector<int32_t> prompt{h.sos_id, lang, reg, h.asr_id, h.notimestamp_id};
  size_t best = 0;
  double best_score = -std::numeric_limits<double>::infinity();
  for (size_t j = 0; j < cands.size(); ++j) {
    std::vector<int32_t> seq = prompt;
    seq.insert(seq.end(), cands[j].prefix.begin(), cands[j].prefix.end());
    const std::vector<float> lp = decoder_log_probs(c, seq, enc, t_enc);
    if (lp.empty()) return nullptr;
    const size_t n = cands[j].prefix.size();
    double s = 0.0;
    // Token i of the candidate is predicted by row 4 + i, and the end token by row 4 + n. For a
    // candidate of two tokens, rows 4 and 5 score the tokens and row 6 the end.
    for (size_t i = 0; i < n; ++i) s += lp[(4 + i) * static_cast<size_t>(h.vocab) + static_cast<size_t>(cands[j].prefix[i])];
    // An empty candidate is scored by this term alone.
    s += lp[(4 + n) * static_cast<size_t>(h.vocab) + static_cast<size_t>(h.eos_id)];
    if (c.params.verbosity >= 2) {
      std::fprintf(stderr, "dolphin: hyp %zu ctc=%.4f att=%.4f len=%zu\n", j, cands[j].score, s, n);
    }
    // The attention score alone decides; the CTC score has only chosen the candidates. The sum is
    // not divided by the length, and on a tie the earlier candidate stays.
    if (s > best_score) {
      best_score = s;
      best = j;
    }
  }
  // Leaves out sos but keeps the other four prompt tokens, so n_tokens is 4 plus the candidate's
  // length.
  std::vector<int32_t> tokens(prompt.begin() + 1, prompt.end());
  tokens.insert(tokens.end(), cands[best].prefix.begin(), cands[best].prefix.end());
  std::string text, raw;
  assemble_text(tokens, c.vocab_pieces, c.token_to_id, text, raw);
  // Zeroed memory, so dolphin_result_free can release a result with some buffers still null.
  auto* r = static_cast<dolphin_result*>(std::calloc(1, sizeof(dolphin_result)));
  if (r == nullptr) return nullptr;
  r->text = core_graph_ops::copy_text(text);
  r->raw_text = core_graph_ops::copy_text(raw);
  // At least four tokens are present, so the size is not zero and a null pointer really means
  // failure.
  r->tokens = static_cast<int32_t*>(std::malloc(tokens.size() * sizeof(int32_t)));
  if (r->text == nullptr || r->raw_text == nullptr || r->tokens == nullptr) {
    dolphin_result_free(r);
    return nullptr;
  }
  std::memcpy(r->tokens, tokens.data(), tokens.size() * sizeof(int32_t));
  r->n_tokens = static_cast<int32_t>(tokens.size());
  put_code(r->language, c.vocab_pieces[static_cast<size_t>(lang)]);
  put_code(r->region, c.vocab_pieces[static_cast<size_t>(reg)]);
  return r;
}

// Uses free to match malloc and calloc, and accepts a null result as well as null members.
void dolphin_result_free(dolphin_result* r) {
  if (r == nullptr) return;
  std::free(r->text);
  std::free(r->raw_text);
  std::free(r->tokens);
  std::free(r);
}

}  // extern "C"
