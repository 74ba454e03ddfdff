// FireRed ASR: loading and its checks, the filterbank and host subsampling,
// the conformer layers as two graphs each with the attention in the graph or
// on the host, the decoder step on the host over cached projection graphs,
// greedy and beam search, and the CTC fallback.
#include "families/firered_asr/firered_asr.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "core/audio/kaldi.h"
#include "core/diagnostics/stage_timer.h"
#include "core/decoding/ctc_beam.h"
#include "core/decoding/loopfix.h"
#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/key_table.h"
#include "core/files/loader_frame.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/context_params.h"
#include "core/runtime/env.h"
#include "core/text/spm.h"
#include "core/transcript/token_result.h"
#include "families/firered_asr/firered_asr_impl.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"
#include "graph-ops/extra_ops.h"

namespace orvikasr::firered_impl {

// The initial values hold until read_keys stores the file's. n_head_dec of 0 means the encoder's
// head count, and head_dim is derived, not read: 1280 / 20 = 64.
struct Hparams {
  int32_t d_model = 1280, n_head = 20, d_inner = 5120, n_layers_enc = 16, n_layers_dec = 16, idim = 80, odim = 8667;
  int32_t subsample = 4, kernel_size = 33, pe_maxlen = 5000, sos_id = 3, eos_id = 4, blank_id = 0, pad_id = 2;
  int32_t n_head_dec = 0, head_dim = 0;
};

// Positions in a layer's tensor vector, in the same order as kEncNames, so a change to one must be
// made in both. The order matters beyond the names: each norm's bias follows its weight, because
// bind checks i + 1, and macaron reads six neighbours from kF1n or kF2n.
enum Enc {
  kF1n, kF1nb, kF1a, kF1ab, kF1b, kF1bb, kLnQ, kLnQb, kLnK, kLnKb, kLnV, kLnVb, kWq, kWk, kWv, kFc, kLinPos, kPosU,
  kPosV, kPreLn, kPreLnb, kPw1, kDw, kBn, kBnb, kPw2, kF2n, kF2nb, kF2a, kF2ab, kF2b, kF2bb, kLn, kLnb, kEncCount
};
constexpr const char* kEncNames[kEncCount] = {
    "ffn1.net.0.weight", "ffn1.net.0.bias",   "ffn1.net.1.weight", "ffn1.net.1.bias",  "ffn1.net.4.weight",
    "ffn1.net.4.bias",   "mhsa.ln_q.weight",  "mhsa.ln_q.bias",    "mhsa.ln_k.weight", "mhsa.ln_k.bias",
    "mhsa.ln_v.weight",  "mhsa.ln_v.bias",    "mhsa.w_qs.weight",  "mhsa.w_ks.weight", "mhsa.w_vs.weight",
    "mhsa.fc.weight",    "mhsa.lin_pos.weight", "mhsa.pos_bias_u", "mhsa.pos_bias_v",  "conv.pre_ln.weight",
    "conv.pre_ln.bias",  "conv.pw1.weight",   "conv.dw.weight",    "conv.bn.weight",   "conv.bn.bias",
    "conv.pw2.weight",   "ffn2.net.0.weight", "ffn2.net.0.bias",   "ffn2.net.1.weight", "ffn2.net.1.bias",
    "ffn2.net.4.weight", "ffn2.net.4.bias",   "ln.weight",         "ln.bias"};

// The decoder's counterpart, parallel to kDecNames. Here too a bias sits right after its weight,
// which the checks in bind rely on.
enum Dec {
  kSn, kSnb, kSq, kSqb, kSk, kSv, kSvb, kSfc, kSfcb, kXn, kXnb, kXq, kXqb, kXk, kXv, kXvb, kXfc, kXfcb, kMn, kMnb, kW1,
  kW1b, kW2, kW2b, kDecCount
};
constexpr const char* kDecNames[kDecCount] = {
    "sattn_norm.weight", "sattn_norm.bias", "sattn.w_qs.weight", "sattn.w_qs.bias", "sattn.w_ks.weight",
    "sattn.w_vs.weight", "sattn.w_vs.bias", "sattn.fc.weight",   "sattn.fc.bias",   "xattn_norm.weight",
    "xattn_norm.bias",   "xattn.w_qs.weight", "xattn.w_qs.bias", "xattn.w_ks.weight", "xattn.w_vs.weight",
    "xattn.w_vs.bias",   "xattn.fc.weight",  "xattn.fc.bias",    "mlp_norm.weight", "mlp_norm.bias",
    "mlp.w_1.weight",    "mlp.w_1.bias",     "mlp.w_2.weight",   "mlp.w_2.bias"};

// Names the biases that a file may omit; bind leaves such an entry null and the graphs then skip
// the addition. The other entries, the two position biases among them, are required.
bool optional_enc(int i) {
  return i == kF1nb || i == kF1ab || i == kF1bb || i == kLnQb || i == kLnKb || i == kLnVb || i == kPreLnb ||
         i == kBnb || i == kF2nb || i == kF2ab || i == kF2bb || i == kLnb;
}
bool optional_dec(int i) {
  return i == kSnb || i == kSqb || i == kSvb || i == kSfcb || i == kXnb || i == kXqb || i == kXvb || i == kXfcb ||
         i == kMnb || i == kW1b || i == kW2b;
}

// One prepared projection y = W x (+ b) over n rows.
struct MatvecGraph {
  // ctx holds the tensor and graph records, alloc the memory behind them. vi, vo and graph point
  // into ctx, so they are valid just as long as it is. The weight and bias belong to the model and
  // must outlive this graph.
  ggml_context_ptr ctx;
  ggml_cgraph* graph = nullptr;
  ggml_gallocr_ptr alloc;
  ggml_tensor* vi = nullptr;
  ggml_tensor* vo = nullptr;
};

// The full shape of a projection: weight, bias, rows, input and output width.
using MatvecKey = std::tuple<const ggml_tensor*, const ggml_tensor*, int32_t, int32_t, int32_t>;

}  // namespace orvikasr::firered_impl

// Holds the model and the working state of its calls. Tensor pointers are borrowed from
// frame.weights. The scheduler, the graph metadata, the matvec cache and the counters are shared
// by the calls on one context without a lock, so calls must not overlap.
struct firered_asr_context {
  firered_asr_context_params params{};
  orvikasr::firered_impl::Hparams hp;
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr, *out_w = nullptr,
              *out_b = nullptr, *enc_pe = nullptr;
  // One vector per layer, indexed by Enc or Dec; absent optional tensors are null. dec stays empty
  // when the file has no complete decoder head, and transcribe then goes straight to the CTC path.
  std::vector<std::vector<ggml_tensor*>> enc, dec;
  ggml_tensor *dec_emb = nullptr, *dec_pe = nullptr, *dec_norm_w = nullptr, *dec_norm_b = nullptr, *dec_prj = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
  // Either both hold idim values or both are empty, in which case encode leaves the features
  // unnormalised.
  std::vector<float> cmvn_mean, cmvn_std;
  std::vector<std::string> vocab;
  bool matvec_cache_enabled = true;
  bool bench = false;
  // Totals over the context's life, collected when bench is on; a later transcription adds to the
  // earlier ones.
  double matvec_time_us = 0.0;
  int64_t matvec_calls = 0;
  // Released in reverse order.
  // The CPU backend, the weights, the scheduler and the graph metadata.
  orvikasr::core_frame::FrameCore frame;
  std::map<orvikasr::firered_impl::MatvecKey, orvikasr::firered_impl::MatvecGraph> matvec_graphs;
};

namespace orvikasr::firered_impl {
namespace {

constexpr const char* kTag = "firered_asr";
// Serves both as the scheduler's node budget and as the size of the encoder graphs; the two must
// stay matched.
constexpr size_t kNodes = 16384;
constexpr float kEps = 1e-5f;

// The stage timers' switch: ORVIKASR_FIRERED_BENCH (or the bare legacy
// name) non-empty and not beginning with "0", decided once per process.
bool stage_timers_on() {
  // The environment is read at the first call and later changes have no effect, whereas bench_set
  // looks it up on each call.
  static const bool on = orvikasr_env::truth(orvikasr_env::get("ORVIKASR_FIRERED_BENCH", nullptr),
                                             orvikasr_env::Rule::kFirstCharNotZero);
  return on;
}

struct StageTimer : core_stage_timer::Timer {
  explicit StageTimer(const char* stage) : Timer(stage_timers_on, "firered_bench", stage) {}
};

// The timing prints of the decoding: the switch set to any value.
bool bench_set() { return orvikasr_env::get("ORVIKASR_FIRERED_BENCH", nullptr) != nullptr; }

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

using core_keys::ints;

// The hyper-parameters with the ranges the graphs support; the decoder's
// head count 0 means the encoder's.
const std::vector<core_keys::Key<Hparams>>& key_table() {
  // idim is pinned to 80, since the subsampling and its 608-wide projection are built for 80 bins.
  // The special ids must lie below odim; sos_id, for one, is looked up in the embedding, which has
  // odim rows.
  static const std::vector<core_keys::Key<Hparams>> keys = {
      {"firered.d_model", &Hparams::d_model, ints<Hparams>(1, 16384)},
      {"firered.n_head", &Hparams::n_head, ints<Hparams>(1, 1024)},
      {"firered.d_inner", &Hparams::d_inner, ints<Hparams>(1, 1000000)},
      {"firered.n_layers_enc", &Hparams::n_layers_enc, ints<Hparams>(0, 512)},
      {"firered.n_layers_dec", &Hparams::n_layers_dec, ints<Hparams>(0, 512)},
      {"firered.idim", &Hparams::idim, ints<Hparams>(80, 80)},
      {"firered.odim", &Hparams::odim, ints<Hparams>(1, 4000000)},
      {"firered.subsample", &Hparams::subsample},
      {"firered.kernel_size", &Hparams::kernel_size, ints<Hparams>(1, 255)},
      {"firered.pe_maxlen", &Hparams::pe_maxlen, ints<Hparams>(1, 1000000)},
      {"firered.sos_id", &Hparams::sos_id, core_keys::below<Hparams>(&Hparams::odim, "firered.odim")},
      {"firered.eos_id", &Hparams::eos_id, core_keys::below<Hparams>(&Hparams::odim, "firered.odim")},
      {"firered.blank_id", &Hparams::blank_id, core_keys::below<Hparams>(&Hparams::odim, "firered.odim")},
      {"firered.pad_id", &Hparams::pad_id, core_keys::below<Hparams>(&Hparams::odim, "firered.odim")},
      {"firered.n_head_dec", &Hparams::n_head_dec, ints<Hparams>(0, 1024)},
  };
  return keys;
}

// Reads the metadata alone and must run before bind, which sizes its layer vectors and shape
// checks by these values.
bool read_keys(firered_asr_context& c, const char* path) {
  const gguf_context_ptr g(core_gguf::open_metadata(path));
  if (g == nullptr) {
    std::fprintf(stderr, "firered_asr: failed to open '%s'\n", path);
    return false;
  }
  Hparams& h = c.hp;
  const gguf_context* G = g.get();
  core_keys::read(G, key_table(), h);
  if (!core_keys::check(key_table(), h, kTag)) return false;
  // The zero is replaced before the next test, which would otherwise divide by it.
  if (h.n_head_dec == 0) h.n_head_dec = h.n_head;
  // Whole heads need d_model divisible by both counts. The kernel must be odd so that (k - 1) / 2
  // on each side keeps the length: 33 taps pad 16 + 16 for the 32 rows they consume, while 32 taps
  // would pad 15 + 15 for 31.
  if (h.d_model % h.n_head != 0 || h.d_model % h.n_head_dec != 0 || h.kernel_size % 2 == 0) {
    std::fprintf(stderr, "firered_asr: the heads do not divide 'firered.d_model' %d, or 'firered.kernel_size' %d is even\n",
                 h.d_model, h.kernel_size);
    return false;
  }
  h.head_dim = h.d_model / h.n_head;
  const std::vector<std::string> pieces = core_gguf::kv_str_array(G, "tokenizer.ggml.tokens");
  // The vocabulary gets exactly odim entries: surplus pieces are dropped and missing ones stay
  // empty, so each id the output layer can yield has an entry.
  c.vocab.assign(static_cast<size_t>(h.odim), std::string());
  for (size_t i = 0; i < pieces.size() && i < c.vocab.size(); ++i) c.vocab[i] = pieces[i];
  return true;
}

using core_gguf::TensorUse;
// Null counts as well typed; callers test an optional tensor for null before they ask for its
// shape.
bool typed(const ggml_tensor* t, TensorUse u) { return t == nullptr || core_gguf::check_tensor_type(t, u, kTag); }
bool shaped(const ggml_tensor* t, std::initializer_list<int64_t> ne) { return core_gguf::check_tensor_shape(t, ne, kTag); }
bool vec(const ggml_tensor* t, int64_t n) { return typed(t, TensorUse::kElementwise) && shaped(t, {n}); }
bool mat(const ggml_tensor* t, int64_t a, int64_t b) { return typed(t, TensorUse::kMatrix) && shaped(t, {a, b}); }
// A kernel with more than two dimensions counts with its first two merged.
int64_t in_width(const ggml_tensor* t) { return ggml_n_dims(t) > 2 ? t->ne[0] * t->ne[1] : t->ne[0]; }
// For a kernel of shape [1, 1280, 2560] the input width is 1280 and the output width 3276800 /
// 1280 = 2560.
int64_t out_width(const ggml_tensor* t) { return ggml_nelements(t) / in_width(t); }

// Works in two passes: the tensors are looked up by name, then their shapes are checked against
// Hparams. The graphs and host loops index by those dimensions, so a newly used tensor needs its
// check here as well.
bool bind(firered_asr_context& c) {
  const auto& t = c.frame.weights.tensors;
  const Hparams& h = c.hp;
  bool ok = true;
  // A miss clears ok but does not stop the search, so the remaining names are still looked up.
  auto req = [&](const std::string& n) {
    ggml_tensor* x = core_gguf::require(t, n.c_str(), kTag);
    ok = ok && x != nullptr;
    return x;
  };
  auto opt = [&](const std::string& n) { return core_gguf::try_get(t, n.c_str()); };
  c.conv0_w = req("enc.preproc.conv.0.weight");
  c.conv0_b = req("enc.preproc.conv.0.bias");
  c.conv2_w = req("enc.preproc.conv.2.weight");
  c.conv2_b = req("enc.preproc.conv.2.bias");
  c.out_w = req("enc.preproc.out.weight");
  c.out_b = opt("enc.preproc.out.bias");
  c.enc_pe = req("enc.pe.pe");
  c.ctc_w = req("ctc.weight");
  c.ctc_b = opt("ctc.bias");
  c.enc.assign(static_cast<size_t>(h.n_layers_enc), std::vector<ggml_tensor*>(kEncCount));
  for (int32_t l = 0; l < h.n_layers_enc; ++l) {
    for (int k = 0; k < kEncCount; ++k) {
      const std::string n = "enc." + std::to_string(l) + "." + kEncNames[k];
      c.enc[static_cast<size_t>(l)][static_cast<size_t>(k)] = optional_enc(k) ? opt(n) : req(n);
    }
  }
  c.dec_emb = opt("dec.emb.weight");
  c.dec_prj = opt("dec.prj.weight");
  // The decoder counts as present when the embedding, the output projection and a layer count
  // above 0 are there. From then on its other weights are required; without it dec stays empty and
  // the file serves as a CTC model.
  if (c.dec_emb != nullptr && c.dec_prj != nullptr && h.n_layers_dec > 0) {
    c.dec_pe = req("dec.pe.pe");
    c.dec_norm_w = req("dec.norm_out.weight");
    c.dec_norm_b = opt("dec.norm_out.bias");
    c.dec.assign(static_cast<size_t>(h.n_layers_dec), std::vector<ggml_tensor*>(kDecCount));
    for (int32_t l = 0; l < h.n_layers_dec; ++l) {
      for (int k = 0; k < kDecCount; ++k) {
        const std::string n = "dec." + std::to_string(l) + "." + kDecNames[k];
        c.dec[static_cast<size_t>(l)][static_cast<size_t>(k)] = optional_dec(k) ? opt(n) : req(n);
      }
    }
  }
  // The shape checks below dereference the required tensors, so a null among them has to end here.
  if (!ok) return false;
  const int64_t d = h.d_model, V = h.odim;
  // CMVN: both or neither, idim F32 values each.
  ggml_tensor* mean = opt("cmvn.mean");
  ggml_tensor* sd = opt("cmvn.std");
  // If just one of the two exists it is ignored and no normalisation takes place.
  if (mean != nullptr && sd != nullptr) {
    for (ggml_tensor* v : {mean, sd}) {
      if (v->type != GGML_TYPE_F32 || ggml_nelements(v) != h.idim) {
        std::fprintf(stderr, "firered_asr: tensor '%s' must hold %d F32 values\n", ggml_get_name(v), h.idim);
        return false;
      }
    }
    c.cmvn_mean = core_host_weights::tensor_floats(mean);
    c.cmvn_std = core_host_weights::tensor_floats(sd);
  }
  // Two stride-2 convolutions turn 80 bins into 39 and then 19; 32 channels times 19 give the 608
  // inputs that the projection must take.
  if (!typed(c.conv0_w, TensorUse::kHostFloats) || !shaped(c.conv0_w, {3, 3, 1, 32}) || !vec(c.conv0_b, 32) ||
      !typed(c.conv2_w, TensorUse::kHostFloats) || !shaped(c.conv2_w, {3, 3, 32, 32}) || !vec(c.conv2_b, 32) ||
      !mat(c.out_w, 608, d) || (c.out_b != nullptr && !vec(c.out_b, d)) || !mat(c.ctc_w, d, V) ||
      (c.ctc_b != nullptr && !vec(c.ctc_b, V)) || !typed(c.enc_pe, TensorUse::kElementwise)) {
    return false;
  }
  // Relative positions run from -(T - 1) to T - 1, so 5000 rows of audio need 9999 table rows.
  // encode rejects longer input, which keeps run_encoder's view inside the table.
  const int64_t need = 2 * static_cast<int64_t>(h.pe_maxlen) - 1;
  if (c.enc_pe->ne[0] != d || ggml_n_dims(c.enc_pe) > 2 || c.enc_pe->ne[1] < need) {
    std::fprintf(stderr, "firered_asr: tensor 'enc.pe.pe' must hold at least %lld rows of %lld values\n",
                 static_cast<long long>(need), static_cast<long long>(d));
    return false;
  }
  for (const auto& L : c.enc) {
    // The feed-forward widths come from the tensors, not from d_inner; the check is that the
    // second matrix takes what the first one gives.
    const int64_t fi1 = L[kF1a]->ne[1], fi2 = L[kF2a]->ne[1];
    // The gated unit halves the first kernel's outputs: 2560 outputs give C = 1280 channels, which
    // the depthwise kernel, the norm and the second kernel must match.
    const int64_t two_c = out_width(L[kPw1]), C = two_c / 2;
    bool lok = vec(L[kF1n], d) && (L[kF1nb] == nullptr || vec(L[kF1nb], d)) && mat(L[kF1a], d, fi1) &&
               (L[kF1ab] == nullptr || vec(L[kF1ab], fi1)) && mat(L[kF1b], fi1, d) &&
               (L[kF1bb] == nullptr || vec(L[kF1bb], d)) && vec(L[kF2n], d) &&
               (L[kF2nb] == nullptr || vec(L[kF2nb], d)) && mat(L[kF2a], d, fi2) &&
               (L[kF2ab] == nullptr || vec(L[kF2ab], fi2)) && mat(L[kF2b], fi2, d) &&
               (L[kF2bb] == nullptr || vec(L[kF2bb], d));
    for (int i : {kLnQ, kLnK, kLnV, kPreLn, kLn}) lok = lok && vec(L[i], d) && (L[i + 1] == nullptr || vec(L[i + 1], d));
    for (int i : {kWq, kWk, kWv, kFc, kLinPos}) lok = lok && mat(L[i], d, d);
    // The convolution module's kernels, each named when its rows are not the
    // width they read (a transposed kernel holds as many values).
    auto fits = [](const ggml_tensor* t, bool ok, const char* what) {
      if (!ok) {
        std::fprintf(stderr, "firered_asr: tensor '%s' of shape [%lld, %lld, %lld] is not %s\n", ggml_get_name(t),
                     static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                     static_cast<long long>(t->ne[2]), what);
      }
      return ok;
    };
    lok = lok && vec(L[kPosU], d) && vec(L[kPosV], d) && typed(L[kPw1], TensorUse::kMatrix) &&
          fits(L[kPw1], in_width(L[kPw1]) == d && two_c % 2 == 0, "rows of d_model inputs") &&
          typed(L[kDw], TensorUse::kElementwise) &&
          fits(L[kDw], ggml_nelements(L[kDw]) == h.kernel_size * C && L[kDw]->ne[0] == h.kernel_size,
               "kernel_size taps per channel") &&
          vec(L[kBn], C) && (L[kBnb] == nullptr || vec(L[kBnb], C)) && typed(L[kPw2], TensorUse::kMatrix) &&
          fits(L[kPw2], in_width(L[kPw2]) == C && out_width(L[kPw2]) == d, "rows of the channels into d_model");
    if (!lok) {
      std::fprintf(stderr, "firered_asr: an encoder layer's tensors do not fit 'firered.d_model' %lld\n",
                   static_cast<long long>(d));
      return false;
    }
  }
  if (!c.dec.empty()) {
    if (!mat(c.dec_emb, d, V) || !mat(c.dec_prj, d, V) || !typed(c.dec_pe, TensorUse::kHostFloats) ||
        !vec(c.dec_norm_w, d) || (c.dec_norm_b != nullptr && !vec(c.dec_norm_b, d))) {
      return false;
    }
    if (c.dec_pe->ne[0] != d) {
      std::fprintf(stderr, "firered_asr: tensor 'dec.pe.pe' must hold rows of %lld values, not %lld\n",
                   static_cast<long long>(d), static_cast<long long>(c.dec_pe->ne[0]));
      return false;
    }
    for (const auto& L : c.dec) {
      const int64_t f = L[kW1]->ne[1];
      bool lok = mat(L[kW1], d, f) && (L[kW1b] == nullptr || vec(L[kW1b], f)) && mat(L[kW2], f, d) &&
                 (L[kW2b] == nullptr || vec(L[kW2b], d));
      for (int i : {kSn, kXn, kMn}) lok = lok && vec(L[i], d) && (L[i + 1] == nullptr || vec(L[i + 1], d));
      for (int i : {kSq, kSv, kSfc, kXq, kXv, kXfc}) lok = lok && mat(L[i], d, d) && (L[i + 1] == nullptr || vec(L[i + 1], d));
      // The key projections stand apart from the loop above, because the entry after them is the
      // value weight and not a bias.
      lok = lok && mat(L[kSk], d, d) && mat(L[kXk], d, d);
      if (!lok) return false;
    }
  }
  return true;
}

// ggml_norm works along the first dimension, so each row of d values is normalised by itself, then
// scaled and shifted; the shift is left out when b is null.
ggml_tensor* ln(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  x = ggml_mul(g, ggml_norm(g, x, kEps), w);
  return b != nullptr ? ggml_add(g, x, b) : x;
}

// A kernel stored with extra dimensions, such as [1, 1280, 2560], is viewed as a [1280, 2560]
// matrix, which makes a convolution of width 1 a plain matrix product.
ggml_tensor* lin(ggml_context* g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  if (ggml_n_dims(w) > 2) w = ggml_reshape_2d(g, w, in_width(w), out_width(w));
  return core_graph_ops::linear(g, w, b, x);
}

// The half-step feed-forward x + 0.5 * ffn(x). t points at six consecutive entries: norm weight
// and bias, first matrix and bias, second matrix and bias. A missing bias is a null in its place,
// so the positions do not move.
ggml_tensor* macaron(ggml_context* g, ggml_tensor* x, ggml_tensor* const* t) {
  ggml_tensor* y = lin(g, t[4], t[5], ggml_silu(g, lin(g, t[2], t[3], ln(g, x, t[0], t[1]))));
  return ggml_add(g, x, ggml_scale(g, y, 0.5f));
}

// The tensor has no memory yet; its data can be set once run has allocated the graph.
ggml_tensor* input(ggml_context* g, const char* name, int64_t a, int64_t b) {
  ggml_tensor* t = ggml_new_tensor_2d(g, GGML_TYPE_F32, a, b);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// The output flag keeps the allocator from reusing this tensor's memory for later nodes, so get
// can still read it once the graph has been computed.
void out(ggml_cgraph* gf, ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_output(t);
  ggml_build_forward_expand(gf, t);
}

// Allocates the graph and computes nothing. Callers follow a fixed order: run, set the inputs,
// compute, get the outputs. The reset drops the previous graph's placement, so results of an
// earlier graph must have been copied out by then.
bool run(firered_asr_context& c, ggml_cgraph* gf) {
  ggml_backend_sched_reset(c.frame.sched.get());
  return orvikasr::core_sched::alloc_graph(c.frame.sched.get(), gf);
}

// t must hold F32 values; v is resized to its element count.
void get(ggml_tensor* t, std::vector<float>& v) {
  v.resize(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
}

// Copies as many bytes as t holds, so v must have at least that many values.
void set(ggml_tensor* t, const std::vector<float>& v) { ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t)); }

// Q, K, V rows (T x d), P rows (2T - 1 x d): the attention with the
// position row of key j for query i at (T - 1) - i + j, online softmax.
void host_attention(const std::vector<float>& Q, const std::vector<float>& K, const std::vector<float>& V,
                    const std::vector<float>& P, const std::vector<float>& u, const std::vector<float>& w, int32_t T,
                    int32_t H, int32_t hd, std::vector<float>& o) {
  const int32_t d = H * hd;
  o.assign(static_cast<size_t>(T) * d, 0.0f);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  std::vector<float> qu(static_cast<size_t>(hd)), qv(static_cast<size_t>(hd)), acc(static_cast<size_t>(hd));
  for (int32_t h = 0; h < H; ++h) {
    for (int32_t i = 0; i < T; ++i) {
      for (int32_t e = 0; e < hd; ++e) {
        const float q = Q[static_cast<size_t>(i) * d + h * hd + e];
        // The whole score is (q + u) * k + (q + w) * p: u biases the match with the key's content,
        // w the match with its relative position.
        qu[static_cast<size_t>(e)] = q + u[static_cast<size_t>(h * hd + e)];
        qv[static_cast<size_t>(e)] = q + w[static_cast<size_t>(h * hd + e)];
      }
      // One pass over the keys that stores no scores: m is the largest score so far, s the sum of
      // the weights and acc the weighted values, both relative to exp(m). The in-graph version
      // needs T x T x H scores at once, which is what this path avoids.
      float m = -std::numeric_limits<float>::infinity(), s = 0.0f;
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (int32_t j = 0; j < T; ++j) {
        const float* k = &K[static_cast<size_t>(j) * d + h * hd];
        const float* p = &P[static_cast<size_t>(T - 1 - i + j) * d + h * hd];
        float sc = 0.0f;
        for (int32_t e = 0; e < hd; ++e) sc += qu[static_cast<size_t>(e)] * k[e] + qv[static_cast<size_t>(e)] * p[e];
        sc *= scale;
        const float m2 = std::max(m, sc);
        // When a larger score arrives, f shrinks what has been summed. Scores 1 then 3: the first
        // step gives s = 1, the second f = exp(-2) = 0.135 and s = 1.135, the same as exp(1 - 3) +
        // exp(3 - 3). On the first key f is exp(-inf) = 0, which leaves nothing of the start
        // values.
        const float f = std::exp(m - m2), e2 = std::exp(sc - m2);
        s = s * f + e2;
        const float* v = &V[static_cast<size_t>(j) * d + h * hd];
        for (int32_t e = 0; e < hd; ++e) acc[static_cast<size_t>(e)] = acc[static_cast<size_t>(e)] * f + e2 * v[e];
        m = m2;
      }
      for (int32_t e = 0; e < hd; ++e) o[static_cast<size_t>(i) * d + h * hd + e] = acc[static_cast<size_t>(e)] / s;
    }
  }
}

}  // namespace

// Applies two 3x3 convolutions with stride 2 and ReLU as plain loops over float copies of the
// kernels. feats holds rows x 80 values; the result holds t_sub rows of 608, and is empty when the
// input is too short for one row.
std::vector<float> subsample(firered_asr_context& c, const std::vector<float>& feats, int32_t rows, int32_t& t_sub) {
  const std::vector<float> k0 = core_host_weights::tensor_floats(c.conv0_w), b0 = core_host_weights::tensor_floats(c.conv0_b);
  const std::vector<float> k2 = core_host_weights::tensor_floats(c.conv2_w), b2 = core_host_weights::tensor_floats(c.conv2_b);
  const int32_t cols = 80;
  // There is no padding here: 106 rows give 52 and then 25, 7 rows give 3 and then 1, and 6 rows
  // give 2 and then 0. The test for fewer than 3 rows keeps the division away from negative
  // numbers.
  const int32_t r1 = rows < 3 ? 0 : (rows - 3) / 2 + 1, c1 = (cols - 3) / 2 + 1;
  const int32_t r2 = r1 < 3 ? 0 : (r1 - 3) / 2 + 1, c2 = (c1 - 3) / 2 + 1;
  t_sub = r2;
  if (r2 < 1) return {};
  std::vector<float> y1(static_cast<size_t>(32) * r1 * c1);
  for (int32_t o = 0; o < 32; ++o) {
    for (int32_t t = 0; t < r1; ++t) {
      for (int32_t f = 0; f < c1; ++f) {
        float s = b0[static_cast<size_t>(o)];
        for (int32_t a = 0; a < 3; ++a) {
          for (int32_t b = 0; b < 3; ++b) s += k0[static_cast<size_t>((o * 3 + a) * 3 + b)] * feats[static_cast<size_t>(2 * t + a) * cols + 2 * f + b];
        }
        y1[(static_cast<size_t>(o) * r1 + t) * c1 + f] = std::max(s, 0.0f);
      }
    }
  }
  std::vector<float> out(static_cast<size_t>(r2) * 32 * c2);
  for (int32_t o = 0; o < 32; ++o) {
    for (int32_t t = 0; t < r2; ++t) {
      for (int32_t f = 0; f < c2; ++f) {
        float s = b2[static_cast<size_t>(o)];
        for (int32_t i = 0; i < 32; ++i) {
          for (int32_t a = 0; a < 3; ++a) {
            for (int32_t b = 0; b < 3; ++b) {
              s += k2[static_cast<size_t>(((o * 32 + i) * 3 + a) * 3 + b)] *
                   y1[(static_cast<size_t>(i) * r1 + 2 * t + a) * c1 + 2 * f + b];
            }
          }
        }
        // Time comes first, then channel, then frequency, so that each output row is the flat
        // 608-value vector the projection reads.
        out[static_cast<size_t>(t) * 32 * c2 + static_cast<size_t>(o) * c2 + f] = std::max(s, 0.0f);
      }
    }
  }
  return out;
}

// Returns T rows of d_model values, or an empty vector when a graph fails. Each layer runs as two
// graphs: A holds the first feed-forward and the attention, B the rest. The split leaves room for
// computing the attention on the host in between; x carries the activations from layer to layer.
std::vector<float> run_encoder(firered_asr_context& c, const std::vector<float>& sub, int32_t T, bool host_attention_on) {
  const Hparams& h = c.hp;
  const int32_t d = h.d_model, H = h.n_head, hd = h.head_dim;
  std::vector<float> x;
  {
    // Each graph is built over the same compute_meta, so its context ends with its scope and
    // results cross to the next graph in host vectors.
    const ggml_context_ptr g(core_graph_ops::meta_ctx(c.frame.compute_meta));
    ggml_cgraph* gf = ggml_new_graph_custom(g.get(), kNodes, false);
    ggml_tensor* in = input(g.get(), "inp", 608, T);
    ggml_tensor* y = lin(g.get(), c.out_w, c.out_b, in);
    out(gf, y, "proj");
    if (!run(c, gf)) {
      std::fprintf(stderr, "firered_asr: proj graph alloc failed (T=%d flat_dim=%d)\n", T, 608);
      return {};
    }
    set(in, sub);
    if (ggml_backend_sched_graph_compute(c.frame.sched.get(), gf) != GGML_STATUS_SUCCESS) return {};
    get(y, x);
  }
  const int64_t R = c.enc_pe->ne[1];
  // The view takes 2T - 1 rows centred on row R / 2. With R = 9999 and T = 100 it starts at 4999 -
  // 99 = 4900 and ends at 5098. For T above pe_maxlen the offset could go negative.
  const size_t pe_off = static_cast<size_t>(R / 2 - (T - 1)) * c.enc_pe->nb[1];
  for (size_t l = 0; l < c.enc.size(); ++l) {
    const std::vector<ggml_tensor*>& L = c.enc[l];
    std::vector<float> attn, ffn1;
    {
      const ggml_context_ptr g(core_graph_ops::meta_ctx(c.frame.compute_meta));
      ggml_context* G = g.get();
      ggml_cgraph* gf = ggml_new_graph_custom(G, kNodes, false);
      ggml_tensor* xin = input(G, "x_in", d, T);
      ggml_tensor* pe = ggml_view_2d(G, c.enc_pe, d, 2 * T - 1, c.enc_pe->nb[1], pe_off);
      ggml_tensor* f1 = macaron(G, xin, &L[kF1n]);
      ggml_tensor* Q = ggml_mul_mat(G, L[kWq], ln(G, f1, L[kLnQ], L[kLnQb]));
      ggml_tensor* K = ggml_mul_mat(G, L[kWk], ln(G, f1, L[kLnK], L[kLnKb]));
      ggml_tensor* V = ggml_mul_mat(G, L[kWv], ln(G, f1, L[kLnV], L[kLnVb]));
      ggml_tensor* P = ggml_mul_mat(G, L[kLinPos], pe);
      // f1 is an output in both modes, since graph B starts from it and adds the attention to it.
      out(gf, f1, "ffn1_out");
      ggml_tensor* att = nullptr;
      if (!host_attention_on) {
        ggml_tensor* Qh = ggml_reshape_3d(G, Q, hd, H, T);
        // The permutes bring the head to the third dimension, so that one ggml_mul_mat treats the
        // H heads as a batch.
        ggml_tensor* qu = ggml_permute(G, ggml_add(G, Qh, ggml_reshape_3d(G, L[kPosU], hd, H, 1)), 0, 2, 1, 3);
        ggml_tensor* qv = ggml_permute(G, ggml_add(G, Qh, ggml_reshape_3d(G, L[kPosV], hd, H, 1)), 0, 2, 1, 3);
        ggml_tensor* Kh = ggml_permute(G, ggml_reshape_3d(G, K, hd, H, T), 0, 2, 1, 3);
        ggml_tensor* Ph = ggml_permute(G, ggml_reshape_3d(G, P, hd, H, 2 * T - 1), 0, 2, 1, 3);
        ggml_tensor* ac = ggml_mul_mat(G, Kh, qu);     // [T, T, H]
        ggml_tensor* bdraw = ggml_mul_mat(G, Ph, qv);  // [2T - 1, T, H]
        const size_t es = ggml_element_size(bdraw);
        // Reads the relative scores through a skewed view instead of moving them. The row stride
        // is one element short, so query i starts at column T - 1 - i: with T = 3, query 0 reads
        // columns 2 to 4 and query 2 columns 0 to 2, the same pairing as in host_attention.
        ggml_tensor* bd = ggml_cont(G, ggml_view_3d(G, bdraw, T, T, H, bdraw->nb[1] - es, bdraw->nb[2],
                                                    static_cast<size_t>(T - 1) * es));
        ggml_tensor* wts = ggml_soft_max_ext(G, ggml_add(G, ac, bd), nullptr, 1.0f / std::sqrt(static_cast<float>(hd)), 0.0f);
        // The values are laid out with time first, as ggml_mul_mat sums over the first dimension,
        // which in wts is the key index.
        ggml_tensor* Vt = ggml_cont(G, ggml_permute(G, ggml_reshape_3d(G, V, hd, H, T), 1, 2, 0, 3));  // [T, hd, H]
        att = ggml_cont(G, ggml_permute(G, ggml_mul_mat(G, Vt, wts), 0, 2, 1, 3));
        att = ggml_reshape_2d(G, att, d, T);
        out(gf, att, "attn_out");
      } else {
        // For host attention the four projections become outputs, and att stays null, which later
        // selects the branch that calls host_attention.
        out(gf, Q, "Q");
        out(gf, K, "K");
        out(gf, V, "V");
        out(gf, P, "P");
      }
      if (!run(c, gf)) {
        std::fprintf(stderr, "firered_asr: layer %zu graph A alloc failed\n", l);
        return {};
      }
      set(xin, x);
      if (ggml_backend_sched_graph_compute(c.frame.sched.get(), gf) != GGML_STATUS_SUCCESS) return {};
      get(f1, ffn1);
      if (att != nullptr) {
        get(att, attn);
      } else {
        std::vector<float> q, k, v, p;
        get(Q, q);
        get(K, k);
        get(V, v);
        get(P, p);
        host_attention(q, k, v, p, core_host_weights::tensor_floats(L[kPosU]), core_host_weights::tensor_floats(L[kPosV]),
                       T, H, hd, attn);
      }
    }
    {
      const ggml_context_ptr g(core_graph_ops::meta_ctx(c.frame.compute_meta));
      ggml_context* G = g.get();
      ggml_cgraph* gf = ggml_new_graph_custom(G, kNodes, false);
      ggml_tensor* xin = input(G, "x_in", d, T);
      ggml_tensor* ain = input(G, "attn_in", d, T);
      // The attention arrives without its output projection in both modes; kFc is applied here,
      // and the sum goes onto the feed-forward output, not onto the layer's input.
      ggml_tensor* r = ggml_add(G, xin, ggml_mul_mat(G, L[kFc], ain));
      ggml_tensor* y = lin(G, L[kPw1], nullptr, ln(G, r, L[kPreLn], L[kPreLnb]));  // [2C, T]
      const int64_t C = y->ne[0] / 2;
      // Splits the 2C outputs of each row: the first half is the signal and the second, through a
      // sigmoid, its gate.
      ggml_tensor* a = ggml_cont(G, ggml_view_2d(G, y, C, T, y->nb[1], 0));
      ggml_tensor* b = ggml_cont(G, ggml_view_2d(G, y, C, T, y->nb[1], static_cast<size_t>(C) * ggml_element_size(y)));
      ggml_tensor* glu = ggml_mul(G, a, ggml_sigmoid(G, b));
      // Equal padding on both sides keeps T rows, which the residual addition below needs.
      const int pad = (h.kernel_size - 1) / 2;
      ggml_tensor* dw = ggml_reshape_2d(G, L[kDw], h.kernel_size, C);
      ggml_tensor* cv = op_depthwise_time(G, glu, dw, nullptr, pad, pad);  // [C, T]
      // Whatever its tensor name, this norm is applied as a layer norm over the C channels of each
      // row, with no running statistics.
      cv = ggml_silu(G, ln(G, cv, L[kBn], L[kBnb]));
      r = ggml_add(G, r, lin(G, L[kPw2], nullptr, cv));
      r = macaron(G, r, &L[kF2n]);
      r = ln(G, r, L[kLn], L[kLnb]);
      out(gf, r, "layer_out");
      if (!run(c, gf)) {
        std::fprintf(stderr, "firered_asr: layer %zu graph B alloc failed\n", l);
        return {};
      }
      set(xin, ffn1);
      set(ain, attn);
      if (ggml_backend_sched_graph_compute(c.frame.sched.get(), gf) != GGML_STATUS_SUCCESS) return {};
      get(r, x);
    }
  }
  return x;
}

namespace {

// y (n x out) = x (n x in) W^T (+ b), on the CPU backend; cached by the
// full shape when the cache is on and `cache` asks for it.
// y = x W^T (+ b) for n rows on the CPU backend; false when the product
// could not be built or computed (y is then left as it was).
bool matvec(firered_asr_context& c, ggml_tensor* w, ggml_tensor* b, const float* x, float* y, int32_t n, int32_t in,
            int32_t out_dim, bool cache = true) {
  const auto t0 = std::chrono::steady_clock::now();
  // The context holds records only, hence room for eight tensors and a graph; the data memory
  // comes from the allocator on the CPU backend. w and b are used where they lie, not copied.
  auto build = [&](MatvecGraph& m) {
    ggml_init_params ip{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    m.ctx.reset(ggml_init(ip));
    if (!m.ctx) return false;
    m.vi = ggml_new_tensor_2d(m.ctx.get(), GGML_TYPE_F32, in, n);
    m.vo = core_graph_ops::linear(m.ctx.get(), w, b, m.vi);
    m.graph = ggml_new_graph(m.ctx.get());
    ggml_build_forward_expand(m.graph, m.vo);
    m.alloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(c.frame.cpu.get())));
    return m.alloc != nullptr && ggml_gallocr_alloc_graph(m.alloc.get(), m.graph);
  };
  // The graph is fixed and just its input changes, so a cached one can be run again with new rows.
  auto exec = [&](MatvecGraph& m) {
    ggml_backend_tensor_set(m.vi, x, 0, static_cast<size_t>(n) * in * sizeof(float));
    if (ggml_backend_graph_compute(c.frame.cpu.get(), m.graph) != GGML_STATUS_SUCCESS) return false;
    ggml_backend_tensor_get(m.vo, y, 0, static_cast<size_t>(n) * out_dim * sizeof(float));
    return true;
  };
  bool done = false;
  if (cache && c.matvec_cache_enabled) {
    // The row count is part of the key because the tensors are sized by it. A beam of 3 can thus
    // leave up to three graphs per projection, for 1, 2 and 3 live hypotheses.
    const MatvecKey k{w, b, n, in, out_dim};
    auto it = c.matvec_graphs.find(k);
    if (it == c.matvec_graphs.end()) {
      MatvecGraph m;
      // A graph that could not be built is not stored, so the next call tries again.
      if (!build(m)) return false;
      it = c.matvec_graphs.emplace(k, std::move(m)).first;
    }
    done = exec(it->second);
  } else {
    MatvecGraph m;
    done = build(m) && exec(m);
  }
  // The time covers building the graph when it was not cached, so the first calls weigh more in
  // the average.
  if (c.bench) {
    c.matvec_time_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    ++c.matvec_calls;
  }
  return done;
}

// Normalises one row in place. The sums run in double precision; kEps sits under the root, so a
// row of equal values becomes zeros plus the bias instead of a division by zero.
void host_ln(float* x, int32_t d, const std::vector<float>& w, const std::vector<float>& b) {
  double mu = 0.0, var = 0.0;
  for (int32_t i = 0; i < d; ++i) mu += x[i];
  mu /= d;
  for (int32_t i = 0; i < d; ++i) var += (x[i] - mu) * (x[i] - mu);
  var /= d;
  const double inv = 1.0 / std::sqrt(var + kEps);
  for (int32_t i = 0; i < d; ++i) {
    x[i] = static_cast<float>(w[static_cast<size_t>(i)] * (x[i] - mu) * inv + (b.empty() ? 0.0f : b[static_cast<size_t>(i)]));
  }
}

// An empty vector stands for a missing bias, which host_ln tests for.
std::vector<float> floats_or_empty(const ggml_tensor* t) {
  return t != nullptr ? core_host_weights::tensor_floats(t) : std::vector<float>();
}

// Multi-head attention of one query over n positions of keys and values
// (d floats each), in double precision.
void attend(const float* q, const float* K, const float* V, int32_t n, int32_t H, int32_t hd, float* o) {
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
  const int32_t d = H * hd;
  std::vector<double> s(static_cast<size_t>(n));
  for (int32_t h = 0; h < H; ++h) {
    double m = -std::numeric_limits<double>::infinity();
    for (int32_t j = 0; j < n; ++j) {
      double a = 0.0;
      for (int32_t e = 0; e < hd; ++e) a += static_cast<double>(q[h * hd + e]) * K[static_cast<size_t>(j) * d + h * hd + e];
      s[static_cast<size_t>(j)] = a * scale;
      m = std::max(m, s[static_cast<size_t>(j)]);
    }
    double z = 0.0;
    // With the maximum subtracted, the largest weight is exp(0) = 1, so finite scores cannot
    // overflow and z is at least 1. This needs n of at least 1.
    for (int32_t j = 0; j < n; ++j) z += (s[static_cast<size_t>(j)] = std::exp(s[static_cast<size_t>(j)] - m));
    for (int32_t e = 0; e < hd; ++e) {
      double a = 0.0;
      for (int32_t j = 0; j < n; ++j) a += s[static_cast<size_t>(j)] * V[static_cast<size_t>(j) * d + h * hd + e];
      o[h * hd + e] = static_cast<float>(a / z);
    }
  }
}

}  // namespace

// The state of one transcription: host copies of the decoder's norms, and the keys and values made
// from the encoder output. What differs between hypotheses lives in Hyp, so the whole beam shares
// this one.
struct DecoderState {
  int32_t t_sub = 0;
  // ORVIKASR_FIRERED_BEAM_F32 with a beam: the step's projections as host
  // products over float copies of the weights, made at first use.
  bool f32 = false;
  std::map<const ggml_tensor*, std::vector<float>> f32_copies;
  std::vector<float> norm_w, norm_b;
  // The outer index is the norm's place in the layer: 0 before self-attention, 1 before
  // cross-attention, 2 before the feed-forward. The inner index is the layer.
  std::vector<std::vector<float>> ln_w[3], ln_b[3];
  std::vector<std::vector<float>> cross_k, cross_v;
};

std::unique_ptr<DecoderState, void (*)(DecoderState*)> make_state(firered_asr_context& c, const std::vector<float>& enc,
                                                                  int32_t t_sub) {
  std::unique_ptr<DecoderState, void (*)(DecoderState*)> s(new DecoderState(), [](DecoderState* p) { delete p; });
  const int32_t d = c.hp.d_model;
  s->t_sub = t_sub;
  s->norm_w = core_host_weights::tensor_floats(c.dec_norm_w);
  s->norm_b = floats_or_empty(c.dec_norm_b);
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& L : c.dec) {
    const int idx[3] = {kSn, kXn, kMn};
    for (int k = 0; k < 3; ++k) {
      s->ln_w[k].push_back(core_host_weights::tensor_floats(L[static_cast<size_t>(idx[k])]));
      s->ln_b[k].push_back(floats_or_empty(L[static_cast<size_t>(idx[k] + 1)]));
    }
    // The encoder output does not change during the search, so each layer's cross keys and values
    // are made once here. The last argument keeps these graphs out of the cache, which would
    // otherwise gain entries for every new t_sub.
    std::vector<float> k(static_cast<size_t>(t_sub) * d), v(static_cast<size_t>(t_sub) * d);
    const bool keys = matvec(c, L[kXk], nullptr, enc.data(), k.data(), t_sub, d, d, false);
    if (!keys || !matvec(c, L[kXv], L[kXvb], enc.data(), v.data(), t_sub, d, d, false)) {
      // The layer attends to zeros; decoding goes on.
      std::fprintf(stderr, "firered_asr: WARNING: K/V precompute failed for layer %d\n",
                   static_cast<int>(s->cross_k.size()));
      std::fill(k.begin(), k.end(), 0.0f);
      std::fill(v.begin(), v.end(), 0.0f);
    }
    s->cross_k.push_back(std::move(k));
    s->cross_v.push_back(std::move(v));
  }
  if (c.params.verbosity > 0 || bench_set()) {
    std::fprintf(stderr, "firered_asr: decoder weights cached + K/V pre-computed in %.1fms\n", ms_since(t0));
  }
  return s;
}

namespace {

// y (n x out) = x (n x in) W^T (+ b): through matvec, or with the host copies.
void project_rows(firered_asr_context& c, DecoderState& s, ggml_tensor* w, ggml_tensor* b, const float* x, float* y,
                  int32_t n, int32_t in, int32_t out) {
  if (!s.f32) {
    matvec(c, w, b, x, y, n, in, out);
    return;
  }
  // A float copy is made once per tensor and transcription. std::map keeps references valid while
  // entries are added, so W survives the copying of b.
  auto copy = [&](const ggml_tensor* t) -> const std::vector<float>& {
    auto it = s.f32_copies.find(t);
    if (it == s.f32_copies.end()) it = s.f32_copies.emplace(t, core_host_weights::tensor_floats(t)).first;
    return it->second;
  };
  const std::vector<float>& W = copy(w);
  const std::vector<float>* B = b != nullptr ? &copy(b) : nullptr;
  if (W.size() < static_cast<size_t>(in) * static_cast<size_t>(out)) return;
  for (int32_t r = 0; r < n; ++r) {
    const float* xr = x + static_cast<size_t>(r) * in;
    for (int32_t o = 0; o < out; ++o) {
      const float* wo = W.data() + static_cast<size_t>(o) * in;
      float acc = 0.0f;
      // The fused form rounds once per term, and the terms are summed in index order.
      for (int32_t i = 0; i < in; ++i) acc = std::fma(xr[i], wo[i], acc);
      y[static_cast<size_t>(r) * out + o] = acc;
    }
    if (B != nullptr && B->size() >= static_cast<size_t>(out)) {
      for (int32_t o = 0; o < out; ++o) y[static_cast<size_t>(r) * out + o] += (*B)[static_cast<size_t>(o)];
    }
  }
}

}  // namespace

// Feeds the last token of each hypothesis at position pos and returns n rows of odim logits.
// Tokens are not added here, but the key and value lists of each hypothesis grow by one row per
// layer, so a hypothesis must pass through one step per token, with pos counting up from 0.
std::vector<float> step(firered_asr_context& c, DecoderState& s, std::vector<Hyp*>& hyps, int32_t pos,
                        double* logit_ms) {
  const Hparams& h = c.hp;
  // The decoder splits d_model by its own head count, so hd can differ from the encoder's
  // head_dim.
  const int32_t d = h.d_model, H = h.n_head_dec, hd = d / H, n = static_cast<int32_t>(hyps.size());
  std::vector<float> x(static_cast<size_t>(n) * d), hb(x.size()), q(x.size()), k(x.size()), v(x.size()), o(x.size()),
      t(x.size());
  const float sq = std::sqrt(static_cast<float>(d));
  std::vector<float> pe(static_cast<size_t>(d), 0.0f);
  // Past the end of the table the embedding goes in without a position vector.
  const bool has_pe = pos < c.dec_pe->ne[1] && core_host_weights::row_floats(c.dec_pe, pos, pe.data());
  for (int32_t r = 0; r < n; ++r) {
    float* xr = &x[static_cast<size_t>(r) * d];
    core_host_weights::row_floats(c.dec_emb, hyps[static_cast<size_t>(r)]->tokens.back(), xr);
    // The embedding is scaled by sqrt(d_model), about 35.8 for 1280, before the position vector is
    // added.
    for (int32_t i = 0; i < d; ++i) xr[i] = xr[i] * sq + (has_pe ? pe[static_cast<size_t>(i)] : 0.0f);
  }
  // Normalises a copy, so x stays the residual that the sub-layer's result is added to.
  auto norm_rows = [&](int which, size_t l) {
    hb = x;
    for (int32_t r = 0; r < n; ++r) host_ln(&hb[static_cast<size_t>(r) * d], d, s.ln_w[which][l], s.ln_b[which][l]);
  };
  auto add_proj = [&](ggml_tensor* w, ggml_tensor* b) {
    project_rows(c, s, w, b, o.data(), t.data(), n, d, d);
    for (size_t i = 0; i < x.size(); ++i) x[i] += t[i];
  };
  for (size_t l = 0; l < c.dec.size(); ++l) {
    const std::vector<ggml_tensor*>& L = c.dec[l];
    norm_rows(0, l);
    project_rows(c, s, L[kSq], L[kSqb], hb.data(), q.data(), n, d, d);
    project_rows(c, s, L[kSk], nullptr, hb.data(), k.data(), n, d, d);
    project_rows(c, s, L[kSv], L[kSvb], hb.data(), v.data(), n, d, d);
    for (int32_t r = 0; r < n; ++r) {
      Hyp& y = *hyps[static_cast<size_t>(r)];
      for (auto* list : {&y.k[l], &y.v[l]}) {
        // Hypotheses copied from one parent share their lists. A shared list is cloned before the
        // append, since otherwise one branch's row would show up in the other's past; a list with
        // a single owner grows in place.
        if (list->use_count() > 1) *list = std::make_shared<std::vector<float>>(**list);
      }
      y.k[l]->insert(y.k[l]->end(), &k[static_cast<size_t>(r) * d], &k[static_cast<size_t>(r + 1) * d]);
      y.v[l]->insert(y.v[l]->end(), &v[static_cast<size_t>(r) * d], &v[static_cast<size_t>(r + 1) * d]);
      // The row just appended takes part, so at step i the query sees i + 1 positions. Later
      // positions do not exist yet, so no causal mask is needed.
      attend(&q[static_cast<size_t>(r) * d], y.k[l]->data(), y.v[l]->data(),
             static_cast<int32_t>(y.k[l]->size() / static_cast<size_t>(d)), H, hd, &o[static_cast<size_t>(r) * d]);
    }
    add_proj(L[kSfc], L[kSfcb]);
    norm_rows(1, l);
    project_rows(c, s, L[kXq], L[kXqb], hb.data(), q.data(), n, d, d);
    for (int32_t r = 0; r < n; ++r) {
      attend(&q[static_cast<size_t>(r) * d], s.cross_k[l].data(), s.cross_v[l].data(), s.t_sub, H, hd,
             &o[static_cast<size_t>(r) * d]);
    }
    add_proj(L[kXfc], L[kXfcb]);
    norm_rows(2, l);
    const int32_t f = static_cast<int32_t>(L[kW1]->ne[1]);
    std::vector<float> u(static_cast<size_t>(n) * f);
    project_rows(c, s, L[kW1], L[kW1b], hb.data(), u.data(), n, d, f);
    // GELU in its tanh form: z = 1 gives 0.5 * (1 + 0.682) = 0.841.
    for (float& z : u) z = 0.5f * z * (1.0f + std::tanh(0.7978846f * (z + 0.044715f * z * z * z)));
    project_rows(c, s, L[kW2], L[kW2b], u.data(), t.data(), n, f, d);
    for (size_t i = 0; i < x.size(); ++i) x[i] += t[i];
  }
  const auto t_logit = std::chrono::steady_clock::now();
  for (int32_t r = 0; r < n; ++r) host_ln(&x[static_cast<size_t>(r) * d], d, s.norm_w, s.norm_b);
  std::vector<float> logits(static_cast<size_t>(n) * h.odim);
  project_rows(c, s, c.dec_prj, nullptr, x.data(), logits.data(), n, d, h.odim);
  if (logit_ms != nullptr) *logit_ms = ms_since(t_logit);
  return logits;
}

// Entries are added per weight and shape and are not evicted, so the count tells how well row
// counts repeat between steps.
size_t matvec_graphs(const firered_asr_context& c) { return c.matvec_graphs.size(); }

namespace {

// Strips spaces alone, not tabs or line ends; a text of nothing but spaces becomes empty.
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && s[a] == ' ') ++a;
  while (b > a && s[b - 1] == ' ') --b;
  return s.substr(a, b - a);
}

// On a tie the lowest index wins; n must be at least 1.
int32_t argmax(const float* r, int32_t n) {
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i) {
    if (r[i] > r[best]) best = i;
  }
  return best;
}

// Each list is an empty vector of its own, since step appends to y.k[l] and y.v[l]. tokens starts
// with sos_id while logprobs starts empty, so logprobs[j] belongs to tokens[j + 1].
Hyp fresh(const firered_asr_context& c, float score) {
  Hyp y;
  y.tokens = {c.hp.sos_id};
  y.score = score;
  for (size_t l = 0; l < c.dec.size(); ++l) {
    y.k.push_back(std::make_shared<std::vector<float>>());
    y.v.push_back(std::make_shared<std::vector<float>>());
  }
  return y;
}

// On unless the variable holds a value that the rule takes as true. Greedy search alone acts on
// it.
bool repeat_break_on() {
  return !orvikasr_env::truth(orvikasr_env::get("ORVIKASR_FIRERED_NO_REPEAT_BREAK", nullptr),
                              orvikasr_env::Rule::kFirstCharNotZero);
}

// The attention search; the text (untrimmed) with its ids and probabilities.
std::string attention_search(firered_asr_context& c, const std::vector<float>& enc, int32_t t_sub,
                             std::vector<int32_t>& ids, std::vector<float>& probs) {
  const Hparams& h = c.hp;
  // An odim below 257 selects a short mode: at most two steps, greedy, and the result is the first
  // token that is not special, returned as its bare piece without ids or probabilities.
  const bool big = h.odim >= 257;
  // Allows at most one step per encoder row, with 150 as the ceiling: 40 rows allow 40 steps, 400
  // rows allow 150.
  const int32_t max_len = big ? std::min(t_sub, 150) : 2;
  const int32_t beam = big ? (c.params.beam_size < 2 ? 1 : c.params.beam_size) : 1;
  const bool repeat_break = repeat_break_on();
  auto st = make_state(c, enc, t_sub);
  st->f32 = beam > 1 && orvikasr_env::truth(orvikasr_env::get("ORVIKASR_FIRERED_BEAM_F32", nullptr),
                                            orvikasr_env::Rule::kFirstCharNotZero);
  std::vector<Hyp> slots;
  // The slots start out identical, so expanding them all would fill the beam with copies. The
  // score of -1e9 puts the extra ones below the -1e8 cut further down, and the first step expands
  // slot 0 alone.
  for (int32_t b = 0; b < beam; ++b) slots.push_back(fresh(c, b == 0 ? 0.0f : -1e9f));
  const int32_t verbosity = c.params.verbosity;
  const bool bench = bench_set();
  if (verbosity > 0) {
    std::fprintf(stderr, "firered_asr: decoder starting (max_len=%d, beam=%d, layers=%d)\n", max_len, beam,
                 static_cast<int32_t>(c.dec.size()));
  }
  const auto t_search = std::chrono::steady_clock::now();
  for (int32_t i = 0;; ++i) {
    bool all = true;
    for (const Hyp& y : slots) all = all && y.finished;
    if (all) break;
    if (verbosity >= 2 || (bench && (i <= 2 || i % 20 == 0))) {
      std::fprintf(stderr, "firered_asr: decode step %d/%d (%.1fms elapsed)\n", i, max_len, ms_since(t_search));
    }
    // Greedy search keeps a single slot, computes no softmax and records no logprobs, so its
    // tokens later get a probability of 1.
    if (beam == 1) {
      std::vector<Hyp*> one{&slots[0]};
      const auto t_step = std::chrono::steady_clock::now();
      double logit_ms = 0.0;
      const std::vector<float> lg = step(c, *st, one, i, &logit_ms);
      if (bench && (i <= 2 || i == max_len - 1)) {
        std::fprintf(stderr, "firered: step %d: %.1fms (logit=%.1fms)\n", i, ms_since(t_step), logit_ms);
      }
      const int32_t tok = argmax(lg.data(), h.odim);
      // The end token sets the flag and is not stored.
      if (tok == h.eos_id) {
        slots[0].finished = true;
      } else {
        slots[0].tokens.push_back(tok);
        // The repeated tail stays in tokens; just the search stops.
        if (repeat_break && core_loopfix::tail_repeats(slots[0].tokens, 4, 8)) slots[0].finished = true;
      }
    } else {
      std::vector<Hyp*> live;
      for (Hyp& y : slots) {
        if (!y.finished && y.score > -1e8f) live.push_back(&y);
      }
      if (live.empty()) break;
      const std::vector<float> lg = step(c, *st, live, i);
      struct Cand {
        Hyp* src;
        int32_t token;
        float score, logprob;
      };
      std::vector<Cand> cands;
      // Room for the largest case: with a beam of 3, 3 x 3 extensions and 3 finished hypotheses
      // make 12.
      cands.reserve(static_cast<size_t>(beam) * beam + beam);
      for (size_t r = 0; r < live.size(); ++r) {
        const float* row = &lg[r * static_cast<size_t>(h.odim)];
        // Log-softmax with the maximum taken out, so that the exponentials cannot overflow. Logits
        // 2 and 0 give m = 2, sum = 1.135 and lse = 2.127, hence log-probabilities of -0.127 and
        // -2.127.
        const float m = row[argmax(row, h.odim)];
        float sum = 0.0f;
        for (int32_t v = 0; v < h.odim; ++v) sum += std::exp(row[v] - m);
        const float lse = m + std::log(sum);
        // Keeps the best tokens of the row, sorted downwards by insertion; on a tie the lower id
        // stays ahead. Entries with id -1 are placeholders that remain when odim is smaller than
        // the beam or scores are NaN, and they are dropped below.
        std::vector<std::pair<int32_t, float>> top(static_cast<size_t>(beam), {-1, -1e30f});
        for (int32_t v = 0; v < h.odim; ++v) {
          const float lp = row[v] - lse;
          for (size_t j = 0; j < top.size(); ++j) {
            if (lp > top[j].second) {
              top.insert(top.begin() + static_cast<std::ptrdiff_t>(j), {v, lp});
              top.pop_back();
              break;
            }
          }
        }
        for (const auto& [id, lp] : top) {
          if (id >= 0) cands.push_back({live[r], id, live[r]->score + lp, lp});
        }
      }
      for (Hyp& y : slots) {
        // A finished hypothesis competes with its score unchanged. Scores are plain sums of
        // log-probabilities with no length correction, and eos_id as its token keeps it finished
        // below.
        if (y.finished) cands.push_back({&y, h.eos_id, y.score, 0.0f});
      }
      // The stable sort settles ties by insertion order, which makes the result repeatable:
      // earlier live hypotheses come first and finished ones last.
      std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.score > b.score; });
      if (static_cast<int32_t>(cands.size()) > beam) cands.resize(static_cast<size_t>(beam));
      // Built aside, because the candidates point into slots and one source can have several
      // children; slots is replaced once the copies are made.
      std::vector<Hyp> next;
      for (const Cand& cd : cands) {
        Hyp y = *cd.src;
        y.score = cd.score;
        // Ending costs a log-probability through cd.score but adds neither a token nor a logprob,
        // so the two lists keep their offset of one.
        if (cd.token == h.eos_id) {
          y.finished = true;
        } else {
          y.tokens.push_back(cd.token);
          y.logprobs.push_back(cd.logprob);
          y.finished = false;
        }
        next.push_back(std::move(y));
      }
      slots.swap(next);
      if (slots.empty()) break;
    }
    // The bound is tested after the step, so at least one step runs. Hypotheses that are still
    // unfinished are then ranked along with the finished ones.
    if (i + 1 == std::max(max_len, 1)) break;
  }
  if (c.bench && c.matvec_calls > 0) {
    std::fprintf(stderr, "firered: decoder matvec dispatch: %.1f ms over %ld calls (%.3f ms/call) [cache %s]\n",
                 c.matvec_time_us / 1000.0, static_cast<long>(c.matvec_calls),
                 c.matvec_time_us / 1000.0 / static_cast<double>(c.matvec_calls),
                 c.matvec_cache_enabled ? "ON" : "OFF");
  }
  if (slots.empty()) {
    // Every score was NaN (non-finite logits): no candidate survived.
    std::fprintf(stderr, "firered_asr: the attention search found no candidate (non-finite scores)\n");
    return "";
  }
  size_t best = 0;
  for (size_t j = 1; j < slots.size(); ++j) {
    if (slots[j].score > slots[best].score) best = j;
  }
  const Hyp& b = slots[best];
  if (verbosity > 0) {
    const int32_t produced = static_cast<int32_t>(b.tokens.size()) - 1;
    const double ms = ms_since(t_search);
    std::fprintf(stderr, "firered_asr: decoder produced %d tokens in %.1fms (%.1fms/token)\n", produced, ms,
                 produced >= 1 ? ms / produced : 0.0);
  }
  std::string text;
  const int32_t nv = static_cast<int32_t>(c.vocab.size());
  // Starts at 1 to pass over sos_id. Skipped tokens appear neither in the text nor in ids and
  // probs, which keeps the two parallel.
  for (size_t y = 1; y < b.tokens.size(); ++y) {
    const int32_t id = b.tokens[y];
    const bool skip = id < 0 || id >= nv || id == h.pad_id || id == h.sos_id || id == h.eos_id;
    if (!big) {
      if (!skip && id != h.blank_id) return c.vocab[static_cast<size_t>(id)];
      continue;
    }
    if (skip) continue;
    text += core_spm::marks_to_spaces(c.vocab[static_cast<size_t>(id)]);
    ids.push_back(id);
    // The stored log-probability is turned back into a probability: -0.127 becomes 0.88.
    probs.push_back(y - 1 < b.logprobs.size() ? std::exp(b.logprobs[y - 1]) : 1.0f);
  }
  return text;
}

// Projects the encoder rows to logits in one graph and reads the text off the greedy CTC path.
// failed is set when the graph could not be allocated or computed, which tells that case from
// audio that yields no text.
std::string ctc_path(firered_asr_context& c, const std::vector<float>& enc, int32_t t_sub, bool& failed) {
  const Hparams& h = c.hp;
  const ggml_context_ptr g(core_graph_ops::meta_ctx(c.frame.compute_meta));
  ggml_cgraph* gf = ggml_new_graph_custom(g.get(), 256, false);
  ggml_tensor* in = input(g.get(), "enc_output", h.d_model, t_sub);
  ggml_tensor* y = core_graph_ops::linear(g.get(), c.ctc_w, c.ctc_b, in);
  out(gf, y, "ctc_logits");
  if (!run(c, gf)) {
    std::fprintf(stderr, "firered_asr: failed to alloc CTC graph\n");
    failed = true;
    return "";
  }
  set(in, enc);
  if (ggml_backend_sched_graph_compute(c.frame.sched.get(), gf) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "firered_asr: CTC compute failed\n");
    failed = true;
    return "";
  }
  std::vector<float> lg;
  get(y, lg);
  std::string text;
  const int32_t nv = static_cast<int32_t>(c.vocab.size());
  for (const int32_t a : core_ctc_beam::greedy(lg.data(), t_sub, h.odim, h.blank_id)) {
    if (a < nv && a != h.pad_id && a != h.sos_id && a != h.eos_id) {
      text += core_spm::marks_to_spaces(c.vocab[static_cast<size_t>(a)]);
    }
  }
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "firered_asr: CTC decoded %d frames → %zu chars\n", t_sub, text.size());
    std::string firsts = "  CTC first 20 argmax: [";
    for (int32_t f = 0; f < std::min(t_sub, 20); ++f) {
      firsts += std::to_string(argmax(&lg[static_cast<size_t>(f) * h.odim], h.odim)) + ",";
    }
    std::fprintf(stderr, "%s]\n", firsts.c_str());
  }
  return text;
}

bool host_attention_for(const firered_asr_context& c, int32_t T) {
  // Read once per process: a value beginning with "0" means host attention, another non-empty
  // value means attention in the graph, and an unset or empty one leaves the choice to the size
  // test.
  static const int mode = [] {
    const char* v = orvikasr_env::get("ORVIKASR_FIRERED_GGML_ATTN", nullptr);
    if (v == nullptr || v[0] == '\0') return 2;
    return v[0] == '0' ? 0 : 1;
  }();
  if (mode != 2) return mode == 0;
  // The in-graph path holds one score per query, key and head. With 20 heads the limit of 67108864
  // is passed at T = 1832 (67124480), while T = 1831 (67051220) still runs in the graph.
  const size_t elems = static_cast<size_t>(T) * T * c.hp.n_head;
  if (elems <= 0x4000000u) return false;
  std::fprintf(stderr,
               "firered_asr: T=%d, nh=%d exceed the in-graph attention budget (%zu score elems) — using CPU attention "
               "(set ORVIKASR_FIRERED_GGML_ATTN=1 to force in-graph)\n",
               T, c.hp.n_head, static_cast<size_t>(0x4000000u));
  return true;
}

// Builds a context in dependent steps: backend, keys, weights, tensor checks, scheduler. The
// unique_ptr owns it until release, so an early return frees what was set up so far.
firered_asr_context* init(const char* path, firered_asr_context_params params) {
  std::unique_ptr<firered_asr_context> c(new (std::nothrow) firered_asr_context());
  if (c == nullptr) return nullptr;
  c->params = params;
  const int32_t threads = params.n_threads >= 1 ? params.n_threads : 4;
  if (params.verbosity >= 1) {
    std::fprintf(stderr, "firered_asr: init start (verbosity=%d, use_gpu=%d, threads=%d)\n", params.verbosity,
                 params.use_gpu ? 1 : 0, params.n_threads);
  }
  // Graphs of up to kNodes nodes, all on the CPU backend.
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  setup.node_budget = static_cast<int32_t>(kNodes);
  if (!c->frame.open_backends(setup, threads, false)) return nullptr;
  const char* mv = orvikasr_env::get("ORVIKASR_FIRERED_MATVEC_CACHE", nullptr);
  // The cache is on unless the variable begins with "0".
  c->matvec_cache_enabled = !(mv != nullptr && mv[0] == '0');
  c->bench = orvikasr_env::get("ORVIKASR_FIRERED_BENCH", "FIRERED_BENCH") != nullptr;
  // Every graph of this family computes on the CPU backend: a GPU backend
  // is never taken, so the split placement (the encoder's weights on the
  // accelerator) never applies and every weight stays in host memory, which
  // is also what ORVIKASR_FIRERED_ENC_CPU asks for.
  const ggml_backend_t compute = c->frame.cpu.get();
  if (params.verbosity >= 1) {
    std::fprintf(stderr, "firered_asr: backend ready (compute=%s, weights=CPU)\n",
                 compute == c->frame.cpu.get() ? "CPU" : "GPU");
  }
  if (params.verbosity >= 1) {
    std::fprintf(stderr, "firered_asr: decoder matvec cache %s\n", c->matvec_cache_enabled ? "ON" : "OFF");
  }
  if (!read_keys(*c, path)) return nullptr;
  const char* enc_cpu = orvikasr_env::get("ORVIKASR_FIRERED_ENC_CPU", nullptr);
  const bool split = params.use_gpu && compute != c->frame.cpu.get() &&
                     (enc_cpu == nullptr || enc_cpu[0] == '\0' || enc_cpu[0] == '0');
  if (params.verbosity >= 1) {
    std::fprintf(stderr, "firered_asr: loading weights to %s (Q4_K SIMD decoder)...\n",
                 split ? "GPU(enc)+CPU(dec)" : "CPU");
  }
  // Comes after read_keys, so hyper-parameters out of range are refused before the weights are
  // read.
  if (!core_gguf::load_weights(path, c->frame.cpu.get(), kTag, c->frame.weights)) {
    std::fprintf(stderr, "firered_asr: failed to load weights from '%s'\n", path);
    return nullptr;
  }
  if (!bind(*c)) {
    std::fprintf(stderr, "firered_asr: '%s' cannot be used\n", path);
    return nullptr;
  }
  if (!c->frame.make_scheduler(setup)) return nullptr;
  if (params.verbosity >= 1) {
    std::fprintf(stderr, "firered_asr: loaded %d enc + %d dec layers, vocab %d, d_model %d\n", c->hp.n_layers_enc,
                 c->hp.n_layers_dec, c->hp.odim, c->hp.d_model);
  }
  return c.release();
}

}  // namespace

// Takes audio to encoder rows: filterbank, normalisation, zero padding, subsampling, conformer
// layers. t_sub is set to the row count on success alone; otherwise it is 0 and the result is
// empty.
std::vector<float> encode(firered_asr_context& c, const float* pcm, int32_t n, int32_t& t_sub) {
  const Hparams& h = c.hp;
  t_sub = 0;
  std::vector<float> padded;
  // Inputs of 241 to 399 samples are padded with zeros to 400; shorter ones yield nothing. The
  // copy leaves the caller's buffer untouched, and padded must live until compute_fbank has read
  // it.
  if (n < 400) {
    if (n < 241) return {};
    padded.assign(pcm, pcm + n);
    padded.resize(400, 0.0f);
    pcm = padded.data();
    n = 400;
  }
  core_kaldi::FbankParams fp;
  fp.num_mel_bins = 80;
  fp.energy_floor = 1.1920929e-07f;
  int frames = 0;
  std::vector<float> feats;
  {
    StageTimer timer("fbank");
    feats = core_kaldi::compute_fbank(pcm, n, fp, frames);
  }
  if (frames < 1) return {};
  if (c.params.verbosity >= 1) std::fprintf(stderr, "firered_asr: %d fbank frames\n", frames);
  if (c.params.verbosity >= 2 && frames > 100) {
    for (int f : {0, 100}) {
      const float* r = &feats[static_cast<size_t>(f) * 80];
      std::fprintf(stderr, "  fbank t=%d first 5: [%.4f, %.4f, %.4f, %.4f, %.4f]\n", f, r[0], r[1], r[2], r[3], r[4]);
    }
  }
  // Runs before the padding rows are added, so these stay at exactly zero, which is the mean of a
  // normalised bin.
  if (!c.cmvn_mean.empty()) {
    for (int f = 0; f < frames; ++f) {
      for (int k = 0; k < 80; ++k) {
        float& v = feats[static_cast<size_t>(f) * 80 + k];
        v = (v - c.cmvn_mean[static_cast<size_t>(k)]) / c.cmvn_std[static_cast<size_t>(k)];
      }
    }
  }
  // Six zero rows make up for what the unpadded convolutions take from the end: 1 frame becomes 7
  // rows and yields 1 output row, where it would otherwise yield none; 100 frames become 106 and
  // yield 25.
  feats.resize(static_cast<size_t>(frames + 6) * 80, 0.0f);
  int32_t rows = 0;
  std::vector<float> sub;
  {
    StageTimer timer("conv2d_subsample");
    sub = subsample(c, feats, frames + 6, rows);
  }
  if (rows < 1) return {};
  // The message counts 0.04 s per row, so a pe_maxlen of 5000 stands for 200 s.
  if (rows > h.pe_maxlen) {
    std::fprintf(stderr,
                 "firered_asr: input too long (T_sub=%d > pe_maxlen=%d; ~%.1f s of audio after subsampling). Split into "
                 "<%.0f s segments or rely on --vad chunking. Aborting.\n",
                 rows, h.pe_maxlen, rows * 0.04, h.pe_maxlen * 0.04);
    return {};
  }
  if (c.params.verbosity >= 1) std::fprintf(stderr, "firered_asr: subsampled to %d frames (608-dim)\n", rows);
  std::vector<float> enc;
  {
    StageTimer timer("encoder");
    enc = run_encoder(c, sub, rows, host_attention_for(c, rows));
  }
  if (c.params.verbosity >= 1 && enc.size() >= 8) {
    std::fprintf(stderr, "  enc_out t=0 first 8: [%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f]\n", enc[0], enc[1], enc[2],
                 enc[3], enc[4], enc[5], enc[6], enc[7]);
  }
  if (!enc.empty()) t_sub = rows;
  return enc;
}

// The whole transcription; null when it fails.
char* transcribe(firered_asr_context& c, const float* pcm, int32_t n, std::vector<int32_t>& ids, std::vector<float>& probs) {
  int32_t t_sub = 0;
  const std::vector<float> enc = encode(c, pcm, n, t_sub);
  if (enc.empty()) return nullptr;
  StageTimer timer("decoder");
  // The attention search goes first where a decoder is loaded; the CTC path serves files without
  // one and searches that end with no text.
  if (!c.dec.empty()) {
    const std::string text = attention_search(c, enc, t_sub, ids, probs);
    if (!text.empty()) return core_graph_ops::copy_text(trim(text));
    // The search may have left ids whose pieces are empty. They are cleared so as not to accompany
    // a text from the CTC path, which supplies no ids or probabilities of its own.
    ids.clear();
    probs.clear();
  }
  bool failed = false;
  const std::string text = trim(ctc_path(c, enc, t_sub, failed));
  if (failed || text.empty()) return nullptr;
  return core_graph_ops::copy_text(text);
}

}  // namespace orvikasr::firered_impl

extern "C" {

firered_asr_context_params firered_asr_context_default_params(void) {
  auto p = orvikasr::core_params::context_defaults<firered_asr_context_params>(true);
  // With three hypotheses the default is beam search, not greedy.
  p.beam_size = 3;
  return p;
}

firered_asr_context* firered_asr_init_from_file(const char* path, firered_asr_context_params params) {
  if (path == nullptr) return nullptr;
  return orvikasr::firered_impl::init(path, params);
}

// Takes effect with the next transcription, as the search reads the parameter when it starts.
// Values below 2 become 1, which means greedy search.
void firered_asr_set_beam_size(firered_asr_context* ctx, int32_t beam) {
  if (ctx != nullptr) ctx->params.beam_size = beam < 2 ? 1 : beam;
}

void firered_asr_free(firered_asr_context* ctx) { delete ctx; }

// Null arguments or no samples give null. ids and probs are filled together, one probability per
// id, and both stay empty when the text came from the CTC path or the short mode.
firered_asr_result* firered_asr_transcribe_with_probs(firered_asr_context* ctx, const float* pcm, int32_t n_samples) {
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  std::vector<int32_t> ids;
  std::vector<float> probs;
  char* text = orvikasr::firered_impl::transcribe(*ctx, pcm, n_samples, ids, probs);
  return orvikasr::core_token_result::make(text, ids, probs, firered_asr_result_free);
}

void firered_asr_result_free(firered_asr_result* r) { orvikasr::core_token_result::release(r); }

// The pointer belongs to the context and ends with it. The piece is returned raw, whereas
// transcriptions pass it through marks_to_spaces. An id below odim without a piece gives an empty
// string, not null.
const char* firered_asr_token_text(const firered_asr_context* ctx, int32_t id) {
  if (ctx == nullptr || id < 0 || static_cast<size_t>(id) >= ctx->vocab.size()) return nullptr;
  return ctx->vocab[static_cast<size_t>(id)].c_str();
}

}  // extern "C"
