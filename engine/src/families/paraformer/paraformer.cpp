// Paraformer: loading and its checks, the encoder graph over the shared SANM
// block, the CIF predictor on the host, the one-pass decoder graph and the
// text assembly.
#include "families/paraformer/paraformer.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/blocks/sanm.h"
#include "core/diagnostics/imatrix.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/key_table.h"
#include "core/files/loader_frame.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "families/paraformer/paraformer_impl.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr::paraformer_impl {
namespace {

// Turns audio samples into text without feeding tokens back. Loading opens the backends, checks
// the keys, reads the weights, then binds and shape-checks the tensors; the graph code relies on
// those checks and does not repeat them. A call then runs features, encoder graph, token
// predictor, decoder graph and text assembly, passing plain float vectors between the stages. Both
// graphs use the context's one scheduler and one metadata buffer, so a context can serve only one
// call at a time.
constexpr const char* kTag = "paraformer";
// Shared limit for the encoder graph, the decoder graph, the scheduler and the size of
// compute_meta. These have to agree, so a deeper model needs a change here and nowhere else.
constexpr size_t kNodes = 32768;

}  // namespace

// Tensors of one decoder block, borrowed from the frame's weights. decode uses them in the order
// norm1, ffn1, ffn_norm, ffn2, norm2, fsmn, norm3, then q, kv and out. The biases ffn1_b, q_b,
// kv_b and out_b may be null; the rest are set once bind has succeeded.
struct DecLayer {
  ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr, *ffn1_w = nullptr, *ffn1_b = nullptr;
  ggml_tensor *ffn_norm_w = nullptr, *ffn_norm_b = nullptr, *ffn2_w = nullptr;
  ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr, *fsmn_w = nullptr, *norm3_w = nullptr, *norm3_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *kv_w = nullptr, *kv_b = nullptr, *out_w = nullptr, *out_b = nullptr;
};

// An extra feed-forward stage after the last decoder block, with neither memory nor attention. Its
// fields mean something only while has_post is true.
struct DecPost {
  ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr, *ffn1_w = nullptr, *ffn1_b = nullptr;
  ggml_tensor *ffn_norm_w = nullptr, *ffn_norm_b = nullptr, *ffn2_w = nullptr;
};

// n_mels and eps have no row in key_table, so they keep the values given here whatever the file
// says.
struct Hparams {
  int32_t n_mels = 80, lfr_m = 7, lfr_n = 6;
  int32_t d_model = 512, n_heads = 4, n_enc_blocks0 = 1, n_enc_blocks = 49, sanm_kernel = 11;
  int32_t n_dec_blocks = 16, vocab_size = 8404;
  float eps = 1e-5f;
  // Width of one stacked feature row: 80 mels times 7 frames gives 560 with the defaults.
  int32_t d_lfr() const { return n_mels * lfr_m; }
};

namespace {

// Seconds of a stage on standard error when ORVIKASR_PARAFORMER_BENCH is on.
bool bench_on() {
  // The environment is read once, at the first timed stage; changing the variable later has no
  // effect in the same process.
  static const bool on = orvikasr_env::truth(orvikasr_env::get("ORVIKASR_PARAFORMER_BENCH", "PARAFORMER_BENCH"),
                                             orvikasr_env::Rule::kFirstCharNotZero);
  return on;
}

struct StageTimer : orvikasr::core_stage_timer::Timer {
  explicit StageTimer(const char* stage) : Timer(bench_on, "paraformer_bench", stage) {}
};

}  // namespace

// Gives each of the T encoder frames a weight between 0 and 1: a convolution over the previous,
// current and next frame, a ReLU, then a weighted sum and a sigmoid. H holds T rows of D floats.
// The work per frame is D * D * 3 products, 786432 for D = 512, all on the calling thread.
std::vector<float> cif_alphas(const CifWeights& w, const float* H, int32_t T, int32_t D) {
  // A negative T would turn into a huge size_t, so it is cut to 0 and gives an empty result.
  std::vector<float> alphas(static_cast<size_t>(T > 0 ? T : 0));
  std::vector<float> g(static_cast<size_t>(D));
  for (int32_t t = 0; t < T; ++t) {
    // A neighbour beyond either end counts as a row of zeros, which keeps one weight for each
    // frame, even when T is 1.
    const float* prev = t > 0 ? H + static_cast<size_t>(t - 1) * D : nullptr;
    const float* cur = H + static_cast<size_t>(t) * D;
    const float* next = t + 1 < T ? H + static_cast<size_t>(t + 1) * D : nullptr;
    for (int32_t o = 0; o < D; ++o) {
      float s = w.conv_b[static_cast<size_t>(o)];
      // The taps vary fastest, then the inputs, then the outputs, so the taps for output o and
      // input i start at (o * D + i) * 3. For D = 512, o = 2 and i = 5 that is 3087. bind checks
      // all three dimensions because a swapped order would still fit in size.
      const float* wo = &w.conv_w[static_cast<size_t>(o) * D * 3];
      for (int32_t i = 0; i < D; ++i) {
        const float* k = wo + static_cast<size_t>(i) * 3;
        if (prev != nullptr) s += k[0] * prev[i];
        s += k[1] * cur[i];
        if (next != nullptr) s += k[2] * next[i];
      }
      g[static_cast<size_t>(o)] = s > 0.0f ? s : 0.0f;
    }
    float z = w.out_b;
    for (int32_t o = 0; o < D; ++o) z += w.out_w[static_cast<size_t>(o)] * g[static_cast<size_t>(o)];
    alphas[static_cast<size_t>(t)] = 1.0f / (1.0f + std::exp(-z));
  }
  return alphas;
}

// Adds up the weights frame by frame and emits one row of D floats each time the sum reaches 1;
// the row is the weighted sum of the frames since the last one. A frame can emit at most one
// token, which fits weights of at most 1, as the sigmoid gives. The result holds n_tokens rows.
std::vector<float> cif_fire(const std::vector<float>& alphas, const float* H, int32_t T, int32_t D,
                            int32_t& n_tokens) {
  n_tokens = 0;
  std::vector<float> out;
  std::vector<float> f(static_cast<size_t>(D), 0.0f);
  float acc = 0.0f;
  for (int32_t t = 0; t < T; ++t) {
    const float a = alphas[static_cast<size_t>(t)];
    const float* h = H + static_cast<size_t>(t) * D;
    acc += a;
    if (acc >= 1.0f) {
      // The firing frame is shared by two tokens, and p is the part that brings the sum to exactly
      // 1. With weights 0.6 and 0.7, acc is 1.3 and p is 0.4: the token is 0.6 of the first frame
      // plus 0.4 of the second, and 0.3 of the second is carried on.
      const float p = a - acc + 1.0f;
      for (int32_t i = 0; i < D; ++i) f[static_cast<size_t>(i)] += p * h[i];
      out.insert(out.end(), f.begin(), f.end());
      ++n_tokens;
      acc -= 1.0f;
      // Assigns instead of adding: this clears the sum just emitted and starts the next token with
      // the rest of the same frame.
      for (int32_t i = 0; i < D; ++i) f[static_cast<size_t>(i)] = acc * h[i];
    } else {
      for (int32_t i = 0; i < D; ++i) f[static_cast<size_t>(i)] += a * h[i];
    }
  }
  // What is left at the end becomes a last token only above 0.45: a rest of 0.5 is emitted, one of
  // 0.4 is dropped. The row is not scaled up, so its weights sum to acc and not to 1.
  if (acc > 0.45f) {
    out.insert(out.end(), f.begin(), f.end());
    ++n_tokens;
  }
  return out;
}

std::vector<float> cif_predict(const CifWeights& w, const float* H, int32_t T, int32_t D, int32_t& n_tokens) {
  return cif_fire(cif_alphas(w, H, T, D), H, T, D, n_tokens);
}

namespace {

// Compares byte ranges, so the locale plays no part and the bytes of a multi-byte UTF-8 character
// are never taken for letters.
bool ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// Takes the best id of each row and joins the pieces. A piece ending in "@@" continues into the
// next one, and a space goes in only between two ASCII letters of separate words: "he@@", "llo",
// "world" gives "hello world", while Chinese pieces are joined without spaces.
std::string assemble_text(const float* logits, int32_t n, int32_t V, const std::vector<std::string>& vocab) {
  std::string text;
  bool prev_cont = false;
  for (int32_t r = 0; r < n; ++r) {
    const float* row = logits + static_cast<size_t>(r) * V;
    int32_t id = 0;
    float best = -1e30f;
    for (int32_t v = 0; v < V; ++v) {
      // The strict comparison lets the lowest id win a tie. A row in which nothing exceeds the
      // start value, one full of NaN for instance, keeps id 0 and is skipped below.
      if (row[v] > best) {
        best = row[v];
        id = v;
      }
    }
    // The first three ids and the last one add no text, and the size test guards the lookup, as
    // the token list may be shorter than V. Skipping leaves prev_cont alone, so such a row between
    // "he@@" and "llo" does not break the word.
    if (id < 3 || id == V - 1 || id >= static_cast<int32_t>(vocab.size())) continue;
    const std::string& piece = vocab[static_cast<size_t>(id)];
    const bool cont = piece.size() >= 2 && piece.compare(piece.size() - 2, 2, "@@") == 0;
    if (!text.empty() && !prev_cont && !piece.empty() && ascii_letter(static_cast<unsigned char>(piece[0])) &&
        ascii_letter(static_cast<unsigned char>(text.back()))) {
      text.push_back(' ');
    }
    text.append(piece, 0, cont ? piece.size() - 2 : piece.size());
    prev_cont = cont;
  }
  return text;
}

}  // namespace orvikasr::paraformer_impl

// Everything one loaded model needs. The tensor pointers are borrowed from frame.weights and stay
// valid only as long as it does, so they must not be freed one by one; the predictor's weights and
// the CMVN values are host copies.
struct paraformer_context {
  orvikasr::paraformer_impl::Hparams hp;
  std::vector<float> cmvn_shift, cmvn_scale;  // both empty or both of d_lfr values
  const ggml_tensor* cmvn_shift_tensor = nullptr;  // as the file holds it, for the front end's size line
  std::vector<orvikasr::core_sanm::Layer> enc0, enc;
  ggml_tensor *enc_norm_w = nullptr, *enc_norm_b = nullptr;
  ggml_tensor *cif_conv_w = nullptr, *cif_conv_b = nullptr, *cif_out_w = nullptr, *cif_out_b = nullptr;
  std::vector<orvikasr::paraformer_impl::DecLayer> dec;
  orvikasr::paraformer_impl::DecPost post;
  bool has_post = false;
  ggml_tensor *dec_norm_w = nullptr, *dec_norm_b = nullptr, *dec_out_w = nullptr, *dec_out_b = nullptr;
  orvikasr::paraformer_impl::CifWeights cif;  // host copy, converted once at load
  std::vector<std::string> vocab;
  int32_t n_threads = 4;
  int32_t verbosity = 0;
  bool flash_attn = true;
  // Released in reverse order: scheduler, weights, then the backends.
  // The backends (the GPU one null when the CPU computes), the weights, the
  // scheduler (made at the first call) and the graph metadata.
  orvikasr::core_frame::FrameCore frame;
  // Reads main, so it follows the switch that choose_backend may make; the weights and the
  // scheduler both take their backend from here.
  ggml_backend_t backend() const { return frame.main; }
};

namespace orvikasr::paraformer_impl {
namespace {

// Only ever clears ok and never sets it, so bind can look up every name, print each missing one
// and test the flag once. An absent optional tensor gives null without a message.
ggml_tensor* lookup(paraformer_context& c, const std::string& name, bool required, bool& ok) {
  ggml_tensor* t = core_gguf::try_get(c.frame.weights.tensors, name.c_str());
  if (t == nullptr && required) {
    std::fprintf(stderr, "paraformer: missing tensor '%s'\n", name.c_str());
    ok = false;
  }
  return t;
}

// The pattern must take an integer and then a string, in that order; a name longer than 127
// characters would be cut.
std::string fmt(const char* pattern, int32_t i, const char* suffix) {
  char name[128];
  std::snprintf(name, sizeof(name), pattern, i, suffix);
  return name;
}

using core_keys::ints;

// The hyper-parameters with the ranges the front end and the blocks support.
const std::vector<core_keys::Key<Hparams>>& key_table() {
  // The bounds keep derived sizes small: with 80 mels and lfr_m at most 64, a feature row has at
  // most 5120 values. The lower bound of 1 on n_heads matters too, since d_model is divided by it
  // later.
  static const std::vector<core_keys::Key<Hparams>> keys = {
      {"paraformer.d_model", &Hparams::d_model, ints<Hparams>(1, 16384)},
      {"paraformer.n_heads", &Hparams::n_heads, ints<Hparams>(1, 1024)},
      {"paraformer.n_enc_blocks0", &Hparams::n_enc_blocks0, ints<Hparams>(0, 512)},
      {"paraformer.n_enc_blocks", &Hparams::n_enc_blocks, ints<Hparams>(0, 512)},
      {"paraformer.sanm_kernel", &Hparams::sanm_kernel, ints<Hparams>(1, 255)},
      {"paraformer.n_dec_blocks", &Hparams::n_dec_blocks, ints<Hparams>(0, 512)},
      {"paraformer.vocab_size", &Hparams::vocab_size, ints<Hparams>(1, 4000000)},
      {"paraformer.lfr_m", &Hparams::lfr_m, ints<Hparams>(1, 64)},
      {"paraformer.lfr_n", &Hparams::lfr_n, ints<Hparams>(1, 64)},
  };
  return keys;
}

bool read_keys(paraformer_context& c, const char* path) {
  const gguf_context_ptr g(core_gguf::open_metadata(path));
  if (g == nullptr) {
    // The file's weights cannot be read either: the load fails as a weight
    // load does.
    std::fprintf(stderr, "paraformer: failed to load '%s'\n", path);
    return false;
  }
  Hparams& h = c.hp;
  core_keys::read(g.get(), key_table(), h);
  // Has to come before the values are used: bind sizes its block vectors from these counts and
  // divides by n_heads.
  if (!core_keys::check(key_table(), h, kTag)) return false;
  // Either count may be 0 alone, but not both: the first encoder block is what brings the feature
  // width down to d_model.
  if (h.n_enc_blocks0 + h.n_enc_blocks < 1) {
    std::fprintf(stderr, "paraformer: the file has no encoder block\n");
    return false;
  }
  c.vocab = core_gguf::kv_str_array(g.get(), "tokenizer.tokens");
  return true;
}

// Null passes, so the same test serves the optional biases; a required tensor that is missing has
// already stopped bind by then.
bool vec_ok(const ggml_tensor* t, int64_t n) {
  return t == nullptr || (core_gguf::check_tensor_type(t, core_gguf::TensorUse::kElementwise, kTag) &&
                          core_gguf::check_tensor_shape(t, {n}, kTag));
}

// Unlike vec_ok, this has no case for null, so it is meant for tensors looked up as required. The
// input width comes first because ggml stores it in ne[0].
bool mat_ok(const ggml_tensor* t, int64_t in, int64_t out) {
  return core_gguf::check_tensor_type(t, core_gguf::TensorUse::kMatrix, kTag) &&
         core_gguf::check_tensor_shape(t, {in, out}, kTag);
}

bool fsmn_ok(const ggml_tensor* t, int64_t d) {
  if (!core_gguf::check_tensor_type(t, core_gguf::TensorUse::kConvKernel, kTag)) return false;
  const int64_t K = t->ne[0];
  // The taps are in ne[0], and only the total size is tested beyond that, so the channels may sit
  // in any later dimension. 11 taps for 512 channels need 5632 values. An odd count gives the
  // kernel a middle tap.
  if (K < 1 || K % 2 == 0 || ggml_nelements(t) != K * d) {
    std::fprintf(stderr, "paraformer: tensor '%s' is not an odd number of taps for each of %lld channels\n",
                 t->name, static_cast<long long>(d));
    return false;
  }
  return true;
}

// Binds every tensor and checks the shapes the graphs rely on; false (after
// a message naming the tensor) when the pass could not run.
bool bind(paraformer_context& c) {
  const Hparams& h = c.hp;
  const int64_t D = h.d_model;
  const int64_t d_lfr = h.d_lfr();
  bool ok = true;
  ggml_tensor* shift = lookup(c, "paraformer.cmvn_shift", false, ok);
  ggml_tensor* scale = lookup(c, "paraformer.cmvn_scale", false, ok);
  // Normalisation needs both tensors, each F32 and of the right length. Otherwise both vectors
  // stay empty and the load goes on; a lone tensor is passed over without the warning.
  if (shift != nullptr && scale != nullptr) {
    if (shift->type == GGML_TYPE_F32 && scale->type == GGML_TYPE_F32 && ggml_nelements(shift) == d_lfr &&
        ggml_nelements(scale) == d_lfr) {
      c.cmvn_shift.resize(static_cast<size_t>(d_lfr));
      c.cmvn_scale.resize(static_cast<size_t>(d_lfr));
      // Read through the backend call because the weights may lie in GPU memory, where the data
      // pointer cannot be read directly.
      ggml_backend_tensor_get(shift, c.cmvn_shift.data(), 0, static_cast<size_t>(d_lfr) * sizeof(float));
      ggml_backend_tensor_get(scale, c.cmvn_scale.data(), 0, static_cast<size_t>(d_lfr) * sizeof(float));
    } else {
      std::fprintf(stderr,
                   "paraformer: warning: the CMVN tensors are not F32 vectors of %lld values; the features pass "
                   "without CMVN\n",
                   static_cast<long long>(d_lfr));
    }
  }
  c.cmvn_shift_tensor = shift;
  c.enc0.resize(static_cast<size_t>(h.n_enc_blocks0));
  c.enc.resize(static_cast<size_t>(h.n_enc_blocks));
  for (int32_t i = 0; i < h.n_enc_blocks0; ++i) {
    // The call stands before "&& ok" so that it is made for every block, even after an earlier one
    // failed; the other way round would skip it.
    ok = core_sanm::bind_layer(c.frame.weights.tensors, "paraformer.enc0.blk.%d.%s", i, kTag,
                               c.enc0[static_cast<size_t>(i)]) &&
         ok;
  }
  for (int32_t i = 0; i < h.n_enc_blocks; ++i) {
    ok = core_sanm::bind_layer(c.frame.weights.tensors, "paraformer.enc.blk.%d.%s", i, kTag,
                               c.enc[static_cast<size_t>(i)]) &&
         ok;
  }
  c.enc_norm_w = lookup(c, "paraformer.enc.after_norm.w", true, ok);
  c.enc_norm_b = lookup(c, "paraformer.enc.after_norm.b", true, ok);
  c.cif_conv_w = lookup(c, "paraformer.cif.conv.w", true, ok);
  c.cif_conv_b = lookup(c, "paraformer.cif.conv.b", true, ok);
  c.cif_out_w = lookup(c, "paraformer.cif.out.w", true, ok);
  c.cif_out_b = lookup(c, "paraformer.cif.out.b", true, ok);
  c.dec.resize(static_cast<size_t>(h.n_dec_blocks));
  for (int32_t i = 0; i < h.n_dec_blocks; ++i) {
    DecLayer& l = c.dec[static_cast<size_t>(i)];
    const char* p = "paraformer.dec.blk.%d.%s";
    l.norm1_w = lookup(c, fmt(p, i, "norm1.w"), true, ok);
    l.norm1_b = lookup(c, fmt(p, i, "norm1.b"), true, ok);
    l.fsmn_w = lookup(c, fmt(p, i, "fsmn.w"), true, ok);
    l.norm2_w = lookup(c, fmt(p, i, "norm2.w"), true, ok);
    l.norm2_b = lookup(c, fmt(p, i, "norm2.b"), true, ok);
    l.q_w = lookup(c, fmt(p, i, "cross.q.w"), true, ok);
    l.q_b = lookup(c, fmt(p, i, "cross.q.b"), false, ok);
    l.kv_w = lookup(c, fmt(p, i, "cross.kv.w"), true, ok);
    l.kv_b = lookup(c, fmt(p, i, "cross.kv.b"), false, ok);
    l.out_w = lookup(c, fmt(p, i, "cross.out.w"), true, ok);
    l.out_b = lookup(c, fmt(p, i, "cross.out.b"), false, ok);
    l.norm3_w = lookup(c, fmt(p, i, "norm3.w"), true, ok);
    l.norm3_b = lookup(c, fmt(p, i, "norm3.b"), true, ok);
    l.ffn1_w = lookup(c, fmt(p, i, "ffn.l1.w"), true, ok);
    l.ffn1_b = lookup(c, fmt(p, i, "ffn.l1.b"), false, ok);
    l.ffn_norm_w = lookup(c, fmt(p, i, "ffn.norm.w"), true, ok);
    l.ffn_norm_b = lookup(c, fmt(p, i, "ffn.norm.b"), true, ok);
    l.ffn2_w = lookup(c, fmt(p, i, "ffn.l2.w"), true, ok);
  }
  // One tensor decides whether the stage exists. Once norm1.w is there, the others become
  // required, apart from the bias of ffn.l1; without it decode leaves the stage out.
  c.has_post = core_gguf::try_get(c.frame.weights.tensors, "paraformer.dec.post.norm1.w") != nullptr;
  if (c.has_post) {
    c.post.norm1_w = lookup(c, "paraformer.dec.post.norm1.w", true, ok);
    c.post.norm1_b = lookup(c, "paraformer.dec.post.norm1.b", true, ok);
    c.post.ffn1_w = lookup(c, "paraformer.dec.post.ffn.l1.w", true, ok);
    c.post.ffn1_b = lookup(c, "paraformer.dec.post.ffn.l1.b", false, ok);
    c.post.ffn_norm_w = lookup(c, "paraformer.dec.post.ffn.norm.w", true, ok);
    c.post.ffn_norm_b = lookup(c, "paraformer.dec.post.ffn.norm.b", true, ok);
    c.post.ffn2_w = lookup(c, "paraformer.dec.post.ffn.l2.w", true, ok);
  }
  c.dec_norm_w = lookup(c, "paraformer.dec.after_norm.w", true, ok);
  c.dec_norm_b = lookup(c, "paraformer.dec.after_norm.b", true, ok);
  c.dec_out_w = lookup(c, "paraformer.dec.output.w", true, ok);
  c.dec_out_b = lookup(c, "paraformer.dec.output.b", false, ok);
  // The checks below read through these pointers, ffn1_w->ne[1] for one, so a missing required
  // tensor has to end the bind here.
  if (!ok) return false;

  // Shapes and types, block by block.
  core_sanm::LayerParams lp;
  lp.d_model = h.d_model;
  lp.n_heads = h.n_heads;
  lp.head_dim = h.d_model / h.n_heads;
  lp.kernel = h.sanm_kernel;
  for (size_t i = 0; i < c.enc0.size(); ++i) {
    // Only the first block takes the stacked features, 560 wide with the defaults; later blocks
    // take d_model. encode has to use the same rule.
    lp.in_dim = i == 0 ? h.d_lfr() : h.d_model;
    if (!core_sanm::check_layer(c.enc0[i], lp, kTag, static_cast<int32_t>(i))) return false;
  }
  for (size_t i = 0; i < c.enc.size(); ++i) {
    // With no enc0 blocks, the first block of this list is the one that reads the features.
    lp.in_dim = c.enc0.empty() && i == 0 ? h.d_lfr() : h.d_model;
    if (!core_sanm::check_layer(c.enc[i], lp, kTag, static_cast<int32_t>(i))) return false;
  }
  if (!vec_ok(c.enc_norm_w, D) || !vec_ok(c.enc_norm_b, D)) return false;
  const int64_t V = h.vocab_size;
  for (const DecLayer& l : c.dec) {
    // The feed-forward width has no key: it is read from the first matrix, and the rest of the
    // block must agree with it.
    const int64_t F = l.ffn1_w->ne[1];
    // The kv matrix must give 2 * D outputs, 1024 for D = 512, because decode cuts its result into
    // a key half and a value half.
    if (!vec_ok(l.norm1_w, D) || !vec_ok(l.norm1_b, D) || !mat_ok(l.ffn1_w, D, F) || !vec_ok(l.ffn1_b, F) ||
        !vec_ok(l.ffn_norm_w, F) || !vec_ok(l.ffn_norm_b, F) || !mat_ok(l.ffn2_w, F, D) || !vec_ok(l.norm2_w, D) ||
        !vec_ok(l.norm2_b, D) || !fsmn_ok(l.fsmn_w, D) || !vec_ok(l.norm3_w, D) || !vec_ok(l.norm3_b, D) ||
        !mat_ok(l.q_w, D, D) || !vec_ok(l.q_b, D) || !mat_ok(l.kv_w, D, 2 * D) || !vec_ok(l.kv_b, 2 * D) ||
        !mat_ok(l.out_w, D, D) || !vec_ok(l.out_b, D)) {
      return false;
    }
  }
  if (c.has_post) {
    const DecPost& p = c.post;
    const int64_t F = p.ffn1_w->ne[1];
    if (!vec_ok(p.norm1_w, D) || !vec_ok(p.norm1_b, D) || !mat_ok(p.ffn1_w, D, F) || !vec_ok(p.ffn1_b, F) ||
        !vec_ok(p.ffn_norm_w, F) || !vec_ok(p.ffn_norm_b, F) || !mat_ok(p.ffn2_w, F, D)) {
      return false;
    }
  }
  if (!vec_ok(c.dec_norm_w, D) || !vec_ok(c.dec_norm_b, D) || !mat_ok(c.dec_out_w, D, V) ||
      !vec_ok(c.dec_out_b, V)) {
    return false;
  }
  for (ggml_tensor* t : {c.cif_conv_w, c.cif_conv_b, c.cif_out_w, c.cif_out_b}) {
    if (!core_gguf::check_tensor_type(t, core_gguf::TensorUse::kHostFloats, kTag)) return false;
  }
  // The predictor's kernel is read on the host as taps x inputs x outputs:
  // every dimension is checked, since a permuted kernel holds as many values.
  if (!core_gguf::check_tensor_shape(c.cif_conv_w, {3, D, D}, kTag) ||
      !core_gguf::check_tensor_shape(c.cif_conv_b, {D}, kTag) ||
      !core_gguf::check_tensor_shape(c.cif_out_w, {D}, kTag) ||
      !core_gguf::check_tensor_shape(c.cif_out_b, {1}, kTag)) {
    std::fprintf(stderr, "paraformer: the CIF tensors do not match d_model %lld\n", static_cast<long long>(D));
    return false;
  }
  // The predictor runs on the host whichever backend holds the weights, so its tensors are turned
  // into float vectors once here and not at every call.
  c.cif.conv_w = core_host_weights::tensor_floats(c.cif_conv_w);
  c.cif.conv_b = core_host_weights::tensor_floats(c.cif_conv_b);
  c.cif.out_w = core_host_weights::tensor_floats(c.cif_out_w);
  const std::vector<float> ob = core_host_weights::tensor_floats(c.cif_out_b);
  // cif_alphas indexes these vectors without bounds checks, so the converted lengths are tested
  // too.
  if (c.cif.conv_w.size() != static_cast<size_t>(D * D * 3) || ob.size() != 1) return false;
  c.cif.out_b = ob[0];
  return true;
}

// Moves the context to a GPU when one is wanted and found. The environment switch, when set,
// overrules use_gpu both ways: a nonzero number forces the attempt, 0 prevents it. Each early
// return leaves the frame's backends as open_backends made them, so failing to get a GPU is not an
// error.
void choose_backend(paraformer_context& c, bool use_gpu) {
  const char* sw = orvikasr_env::value("ORVIKASR_PARAFORMER_GPU");
  const bool forced = sw != nullptr && orvikasr_env::leading_int(sw) != 0;
  const bool attempt = sw != nullptr ? forced : use_gpu;
  if (!attempt) return;
  ggml_backend_ptr b(orvikasr_init_gpu_backend());
  // A CPU backend coming back from the GPU start-up is turned down, since the frame already has
  // its own; the smart pointer releases it.
  if (b == nullptr || ggml_backend_is_cpu(b.get())) return;
  const char* name = ggml_backend_name(b.get());
  const bool metal = name != nullptr && (std::strncmp(name, "MTL", 3) == 0 || std::strncmp(name, "Metal", 5) == 0);
  // Metal is used only when the switch asks for it; use_gpu alone is not enough there.
  if (metal && !forced) {
    if (c.verbosity >= 1) {
      std::fprintf(stderr,
                   "paraformer: GPU default limited to CUDA/Vulkan (Metal neutral); set ORVIKASR_PARAFORMER_GPU=1 to "
                   "force\n");
    }
    return;
  }
  if (c.verbosity >= 1) std::fprintf(stderr, "paraformer: GPU backend enabled (%s)\n", name != nullptr ? name : "?");
  c.frame.gpu = std::move(b);
  // main only borrows what gpu owns. This has to happen before the weights are loaded, because
  // they are placed on backend().
  c.frame.main = c.frame.gpu.get();
}

// Runs `gf` on the scheduler after `load` fills its inputs; false after the
// message of the failing step.
template <typename Load>
bool run_graph(paraformer_context& c, ggml_cgraph* gf, const char* alloc_msg, const char* compute_msg,
               const char* stage, Load load) {
  // The scheduler still holds the allocation of the graph before, as the encoder and decoder share
  // it, so it is cleared first.
  ggml_backend_sched_reset(c.frame.sched.get());
  if (!orvikasr::core_sched::alloc_graph(c.frame.sched.get(), gf)) {
    std::fprintf(stderr, "%s", alloc_msg);
    return false;
  }
  // Input tensors get their memory from the allocation above, so they can be filled only after it
  // and before the compute. The timer starts later, so neither step counts towards the stage.
  if (!load()) return false;
  StageTimer timer(stage);
  if (ggml_backend_sched_graph_compute(c.frame.sched.get(), gf) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "%s", compute_msg);
    return false;
  }
  return true;
}

// Encoder output, T_lfr rows of d_model, or empty after a message.
std::vector<float> encode(paraformer_context& c, const std::vector<float>& feats, int32_t t_lfr) {
  const Hparams& h = c.hp;
  // decode builds its graph in the same metadata buffer, so no tensor made here may be used after
  // this call; the result leaves as a host vector.
  const ggml_context_ptr g(core_graph_ops::meta_ctx(c.frame.compute_meta));
  if (g == nullptr) return {};
  ggml_cgraph* gf = ggml_new_graph_custom(g.get(), kNodes, false);
  // ggml puts the fastest dimension first, so a frame's values lie side by side, in the same order
  // as the rows of feats.
  ggml_tensor* in = ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, h.d_lfr(), t_lfr);
  ggml_set_name(in, "features");
  ggml_set_input(in);
  ggml_tensor* pe = ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, h.d_lfr(), t_lfr);
  ggml_set_name(pe, "enc_pe");
  ggml_set_input(pe);
  ggml_tensor* x = core_sanm::encoder_input(g.get(), in, pe, h.d_model);
  core_sanm::LayerParams lp;
  lp.d_model = h.d_model;
  lp.n_heads = h.n_heads;
  lp.head_dim = h.d_model / h.n_heads;
  lp.kernel = h.sanm_kernel;
  lp.eps = h.eps;
  lp.flash_attn = c.flash_attn;
  // The flag runs on through both loops, so exactly one block gets the feature width, whichever
  // list it is in.
  bool first = true;
  for (const core_sanm::Layer& l : c.enc0) {
    lp.in_dim = first ? h.d_lfr() : h.d_model;
    x = core_sanm::sanm_encoder_layer(g.get(), x, t_lfr, l, lp, false);
    first = false;
  }
  for (const core_sanm::Layer& l : c.enc) {
    lp.in_dim = first ? h.d_lfr() : h.d_model;
    // The last argument is true when the block's input and output are equally wide. For a first
    // block in this list that takes 560 values and gives 512 it is false.
    x = core_sanm::sanm_encoder_layer(g.get(), x, t_lfr, l, lp, !first || h.d_lfr() == h.d_model);
    first = false;
  }
  x = core_sanm::norm(g.get(), x, c.enc_norm_w, c.enc_norm_b, h.eps);
  ggml_set_name(x, "encoder_output");
  ggml_set_output(x);
  // Adds to the graph every node the output depends on; without it gf would be empty.
  ggml_build_forward_expand(gf, x);
  const std::vector<float> table = core_sanm::pos_table(h.d_lfr(), t_lfr);
  if (!run_graph(c, gf, "paraformer: sched alloc encoder graph failed\n", "paraformer: encoder graph compute failed\n",
                 "encoder", [&] {
                   const size_t lfr_bytes = feats.size() * sizeof(float);
                   // Writing more bytes than a tensor holds makes ggml abort the process, so the
                   // sizes are compared first and a mismatch becomes an ordinary failure.
                   if (ggml_nbytes(in) < lfr_bytes) {
                     std::fprintf(stderr,
                                  "paraformer: input tensor too small: %zu bytes vs %zu lfr bytes (T=%d, D=%d)\n",
                                  ggml_nbytes(in), lfr_bytes, t_lfr, h.d_lfr());
                     return false;
                   }
                   if (c.verbosity >= 2) {
                     std::fprintf(stderr, "paraformer: encoder input OK: T_lfr=%d, D_lfr=%d, bytes=%zu\n", t_lfr,
                                  h.d_lfr(), lfr_bytes);
                   }
                   ggml_backend_tensor_set(in, feats.data(), 0, lfr_bytes);
                   ggml_backend_tensor_set(pe, table.data(), 0, table.size() * sizeof(float));
                   if (c.verbosity >= 2) std::fprintf(stderr, "paraformer: running encoder graph...\n");
                   return true;
                 })) {
    return {};
  }
  if (c.verbosity >= 2) std::fprintf(stderr, "paraformer: encoder done\n");
  // The output is looked up by name, as a graph whose last node is not the
  // encoder's (a debug tap, say) still names it.
  ggml_tensor* res = ggml_graph_get_tensor(gf, "encoder_output");
  if (res == nullptr) {
    std::fprintf(stderr, "paraformer: encoder_output tensor not found in graph\n");
    return {};
  }
  // Bytes of t_lfr rows of floats: 512 values and 100 rows make 204800. Reading more than the
  // tensor holds would abort, hence the test before the copy.
  const size_t expect = static_cast<size_t>(h.d_model) * sizeof(float) * static_cast<size_t>(t_lfr);
  if (c.verbosity >= 2) {
    std::fprintf(stderr, "paraformer: enc_result ne=(%lld, %lld), type=%d, nbytes=%zu, expect=%zu\n",
                 static_cast<long long>(res->ne[0]), static_cast<long long>(res->ne[1]), static_cast<int>(res->type),
                 ggml_nbytes(res), expect);
  }
  if (ggml_nbytes(res) < expect) {
    std::fprintf(stderr, "paraformer: encoder_output size mismatch: got %zu, expected %zu (D=%d, T=%d)\n",
                 ggml_nbytes(res), expect, static_cast<int>(h.d_model), t_lfr);
    return {};
  }
  std::vector<float> out(static_cast<size_t>(h.d_model) * static_cast<size_t>(t_lfr));
  ggml_backend_tensor_get(res, out.data(), 0, out.size() * sizeof(float));
  return out;
}

ggml_tensor* lin(ggml_context* g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  return core_graph_ops::linear(g, w, b, x);
}

// Logits, N rows of vocab_size, or empty after a message.
std::vector<float> decode(paraformer_context& c, const std::vector<float>& enc, int32_t t_lfr,
                          const std::vector<float>& acoustic, int32_t n_tok) {
  const Hparams& h = c.hp;
  const int64_t D = h.d_model;
  const ggml_context_ptr g(core_graph_ops::meta_ctx(c.frame.compute_meta));
  if (g == nullptr) return {};
  ggml_cgraph* gf = ggml_new_graph_custom(g.get(), kNodes, false);
  // One column for each predicted token: all tokens go through the graph together and no chosen
  // token is fed back.
  ggml_tensor* emb = ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, D, n_tok);
  ggml_set_name(emb, "acoustic_embeds");
  ggml_set_input(emb);
  ggml_tensor* E = ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, D, t_lfr);
  ggml_set_name(E, "enc_for_decoder");
  ggml_set_input(E);
  ggml_tensor* x = emb;
  const size_t es = sizeof(float);
  // Each block runs its feed-forward part first, then the memory step, then the attention over the
  // encoder output. This order differs from the usual one, and the numbers of the norms follow it.
  for (const DecLayer& l : c.dec) {
    ggml_tensor* a = core_sanm::norm(g.get(), x, l.norm1_w, l.norm1_b, h.eps);
    ggml_tensor* f = ggml_relu(g.get(), lin(g.get(), l.ffn1_w, l.ffn1_b, a));
    f = core_sanm::norm(g.get(), f, l.ffn_norm_w, l.ffn_norm_b, h.eps);
    ggml_tensor* y = ggml_mul_mat(g.get(), l.ffn2_w, f);
    y = core_sanm::norm(g.get(), y, l.norm2_w, l.norm2_b, h.eps);
    // Three terms are added: the block's input, the normalised feed-forward output and the memory
    // filter applied to that output. The feed-forward part therefore has no sum of its own before
    // the filter.
    ggml_tensor* x1 = ggml_add(g.get(), ggml_add(g.get(), x, y), core_sanm::fsmn(g.get(), y, l.fsmn_w));
    ggml_tensor* z = core_sanm::norm(g.get(), x1, l.norm3_w, l.norm3_b, h.eps);
    ggml_tensor* q = lin(g.get(), l.q_w, l.q_b, z);
    ggml_tensor* kv = lin(g.get(), l.kv_w, l.kv_b, E);  // [2D, T]
    // Each row of kv holds D key values and then D value values. Both views step by the full row,
    // and the second starts D floats in, 2048 bytes for D = 512. ggml_cont then packs each half
    // into a tensor without gaps.
    ggml_tensor* k = ggml_cont(g.get(), ggml_view_2d(g.get(), kv, D, t_lfr, kv->nb[1], 0));
    ggml_tensor* v = ggml_cont(g.get(), ggml_view_2d(g.get(), kv, D, t_lfr, kv->nb[1], static_cast<size_t>(D) * es));
    ggml_tensor* att = core_sanm::attention(g.get(), q, k, v, h.n_heads, c.flash_attn);
    x = ggml_add(g.get(), x1, lin(g.get(), l.out_w, l.out_b, att));
  }
  if (c.has_post) {
    const DecPost& p = c.post;
    ggml_tensor* a = core_sanm::norm(g.get(), x, p.norm1_w, p.norm1_b, h.eps);
    ggml_tensor* f = ggml_relu(g.get(), lin(g.get(), p.ffn1_w, p.ffn1_b, a));
    f = core_sanm::norm(g.get(), f, p.ffn_norm_w, p.ffn_norm_b, h.eps);
    // Replaces x instead of adding to it, unlike in the blocks above.
    x = ggml_mul_mat(g.get(), p.ffn2_w, f);
  }
  x = core_sanm::norm(g.get(), x, c.dec_norm_w, c.dec_norm_b, h.eps);
  ggml_tensor* logits = lin(g.get(), c.dec_out_w, c.dec_out_b, x);
  ggml_set_name(logits, "logits");
  ggml_set_output(logits);
  ggml_build_forward_expand(gf, logits);
  if (!run_graph(c, gf, "paraformer: sched alloc decoder graph failed\n", "paraformer: decoder graph compute failed\n",
                 "decoder", [&] {
                   // An input no node reads (no decoder block) has no buffer.
                   if (emb->buffer != nullptr) {
                     ggml_backend_tensor_set(emb, acoustic.data(), 0, acoustic.size() * sizeof(float));
                   }
                   if (E->buffer != nullptr) ggml_backend_tensor_set(E, enc.data(), 0, enc.size() * sizeof(float));
                   return true;
                 })) {
    return {};
  }
  // One row of vocab_size scores for each token: 20 tokens with the default vocabulary of 8404
  // make 168080 floats, laid out as assemble_text reads them.
  std::vector<float> out(static_cast<size_t>(h.vocab_size) * static_cast<size_t>(n_tok));
  ggml_backend_tensor_get(logits, out.data(), 0, out.size() * sizeof(float));
  return out;
}

// Runs the stages in order and stops at the first one that yields nothing. An empty string stands
// both for audio without tokens and for a failed stage; the messages on standard error tell them
// apart.
std::string transcribe(paraformer_context& c, const float* pcm, int32_t n) {
  const Hparams& h = c.hp;
  int32_t t_lfr = 0;
  std::vector<float> feats;
  {
    StageTimer timer("fbank+lfr");
    core_sanm::FrontEnd fe;
    fe.n_mels = h.n_mels;
    fe.lfr_m = h.lfr_m;
    fe.lfr_n = h.lfr_n;
    // These point into the context and are not copied; two empty vectors are the state bind leaves
    // when there is no usable CMVN.
    fe.cmvn_shift = &c.cmvn_shift;
    fe.cmvn_scale = &c.cmvn_scale;
    feats = core_sanm::features(pcm, n, fe, t_lfr);
    // Each pass's front end tells the stored shift's size beside the one
    // its rows need.
    if (c.verbosity >= 2 && t_lfr > 0 && c.cmvn_shift_tensor != nullptr) {
      std::fprintf(stderr, "paraformer: CMVN shift nbytes=%zu, D_lfr=%d, expect=%zu\n",
                   ggml_nbytes(c.cmvn_shift_tensor), h.d_lfr(), static_cast<size_t>(h.d_lfr()) * sizeof(float));
    }
  }
  // Too few samples for a single row end the call here, before a scheduler is made or a graph is
  // built.
  if (t_lfr < 1) return "";
  // Made at the first call that has features and kept for later ones; a failure leaves it null, so
  // the next call tries again.
  if (c.frame.sched == nullptr) {
    // The scheduler prefers earlier entries and expects the CPU last, as the fallback for
    // operations the GPU lacks. Without a GPU the count is 1, so the CPU is not listed twice.
    ggml_backend_t backends[2] = {c.backend(), c.frame.cpu.get()};
    c.frame.sched.reset(
        orvikasr::core_sched::new_sched(backends, nullptr, c.frame.gpu != nullptr ? 2 : 1, kNodes, kTag));
    if (c.frame.sched == nullptr) {
      std::fprintf(stderr, "paraformer: cannot create the backend scheduler\n");
      return "";
    }
    orvikasr_imatrix_install(c.frame.sched.get());
  }
  const std::vector<float> enc = encode(c, feats, t_lfr);
  if (enc.empty()) return "";
  int32_t n_tok = 0;
  std::vector<float> acoustic;
  {
    StageTimer timer("cif_predict");
    acoustic = cif_predict(c.cif, enc.data(), t_lfr, h.d_model, n_tok);
  }
  if (c.verbosity >= 1) std::fprintf(stderr, "paraformer: CIF predicted %d tokens from T_lfr=%d\n", n_tok, t_lfr);
  // With no token predicted there would be no columns to decode, so silence ends here with an
  // empty text.
  if (n_tok < 1) return "";
  const std::vector<float> logits = decode(c, enc, t_lfr, acoustic, n_tok);
  if (logits.empty()) return "";
  StageTimer timer("argmax");
  return assemble_text(logits.data(), n_tok, h.vocab_size, c.vocab);
}

char* transcribe_text(paraformer_context& c, const float* pcm, int32_t n) {
  return core_graph_ops::copy_text(transcribe(c, pcm, n));
}

}  // namespace

}  // namespace orvikasr::paraformer_impl

extern "C" {

paraformer_context_params paraformer_context_default_params(void) {
  // The braces zero the whole struct, so a field that is not set below starts as 0.
  paraformer_context_params p{};
  p.n_threads = 4;
  p.verbosity = 0;
  p.flash_attn = true;
  p.use_gpu = true;
  return p;
}

// Order matters: the backend is chosen before the weights are placed on it, and the keys are read
// before bind checks the tensors against them. The unique_ptr frees a half-built context on every
// early return; on success the caller owns the result and ends it with paraformer_free.
paraformer_context* paraformer_init_from_file(const char* path, paraformer_context_params params) {
  using namespace orvikasr;
  using namespace orvikasr::paraformer_impl;
  if (path == nullptr) return nullptr;
  std::unique_ptr<paraformer_context> c(new (std::nothrow) paraformer_context());
  if (c == nullptr) return nullptr;
  // A count of 0 or below falls back to 4.
  c->n_threads = params.n_threads >= 1 ? params.n_threads : 4;
  c->verbosity = params.verbosity;
  c->flash_attn = params.flash_attn;
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  // The false keeps the frame from choosing a GPU by itself; choose_backend does that next, with
  // its rules for Metal and the environment switch.
  if (!c->frame.open_backends(setup, c->n_threads, false)) return nullptr;
  choose_backend(*c, params.use_gpu);
  if (!read_keys(*c, path)) return nullptr;
  if (!core_gguf::load_weights(path, c->backend(), kTag, c->frame.weights)) {
    std::fprintf(stderr, "paraformer: failed to load '%s'\n", path);
    return nullptr;
  }
  if (!bind(*c)) {
    std::fprintf(stderr, "paraformer: '%s' cannot be used\n", path);
    return nullptr;
  }
  // Room for kNodes tensor headers and the graph's own tables, reserved once for both graphs. It
  // holds descriptions only; the tensor data comes from the scheduler.
  c->frame.compute_meta.resize(ggml_tensor_overhead() * kNodes + ggml_graph_overhead_custom(kNodes, false));
  if (c->verbosity >= 1) {
    std::fprintf(stderr, "paraformer: loaded %zu tensors, vocab %zu, enc %u+%u blocks, dec %u blocks\n",
                 c->frame.weights.tensors.size(), c->vocab.size(), static_cast<unsigned>(c->hp.n_enc_blocks0),
                 static_cast<unsigned>(c->hp.n_enc_blocks), static_cast<unsigned>(c->hp.n_dec_blocks));
  }
  return c.release();
}

void paraformer_free(paraformer_context* ctx) { delete ctx; }

// Null stands for unusable arguments: no context, no samples or a count below 1. A run that finds
// no words passes an empty string to copy_text instead.
char* paraformer_transcribe(paraformer_context* ctx, const float* pcm, int32_t n_samples) {
  if (ctx == nullptr || pcm == nullptr || n_samples <= 0) return nullptr;
  return orvikasr::paraformer_impl::transcribe_text(*ctx, pcm, n_samples);
}

}  // extern "C"
