// OmniASR: loading with every bound checked, the encoder as one ggml graph
// from normalised PCM to CTC logits, and the greedy CTC text.
#include "families/omniasr/omniasr.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/decoding/ctc_beam.h"
#include "core/diagnostics/dev_dump.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/gguf_arrays.h"
#include "core/files/key_checks.h"
#include "core/files/key_table.h"
#include "core/files/tensor_binder.h"
#include "core/kernels/attention.h"
#include "core/kernels/graph_conv.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "core/text/spm.h"
#include "core/transcript/token_result.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace {

using orvikasr::core_gguf::TensorUse;

// Opens a model file and turns mono PCM into text. Loading reads and ranges the keys, loads the
// weights, binds and checks the tensors and then makes the scheduler. A transcription normalises
// the samples, computes one encoder graph and copies its output to host memory; a CTC model then
// takes greedy ids from the logits, while a language model decodes from the frames. Both end in
// ids_text and a malloc'd string. The scheduler and the pointer to the running call's timing
// record sit in the context, so calls on one context must not overlap.
constexpr const char* kTag = "omniasr";
constexpr int32_t kMaxCnnLayers = 16;
// Sizes both the encoder graph and the scheduler made at load. The two must stay together, because
// a scheduler cannot take a graph larger than it was made for.
constexpr int32_t kGraphNodes = 65536;
// Frames of one encoder pass: over twenty minutes at the model's 50 a second.
constexpr int64_t kMaxEncoderFrames = int64_t{1} << 16;
// Tensor records of the encoder graph's meta context: about 45 per layer
// (the float GELUs take six nodes each) at the largest layer count a file
// may give.
constexpr size_t kGraphTensors = 16384;
constexpr float kEps = 1e-5f;

struct StageTimer : orvikasr::core_stage_timer::Timer {
  explicit StageTimer(const char* stage) : Timer(orvikasr::omniasr::bench_on, "omniasr_bench", stage) {}
};

// Joins the parts without adding a dot, so the caller supplies the dots: "cnn.", 0 and
// ".conv.weight" make "cnn.0.conv.weight".
std::string layer_name(const char* prefix, int32_t i, const char* suffix) {
  return std::string(prefix) + std::to_string(i) + suffix;
}

// A layer beyond the end of the list has stride 2. The key check, the graph and frame_count all
// ask here, which keeps their idea of the frame count the same.
int32_t stride_of(const omniasr_context& c, int32_t i) {
  return i < static_cast<int32_t>(c.cnn_strides.size()) ? c.cnn_strides[static_cast<size_t>(i)] : 2;
}

void say_missing(const char* tag, const std::string& name) {
  std::fprintf(stderr, "%s: tensor '%s' is missing\n", tag, name.c_str());
}

using Ctx = omniasr_context;
using orvikasr::core_keys::ints;

// The encoder's keys and the variant; the decoder's keys, read for the
// language-model variant only.
const std::vector<orvikasr::core_keys::Key<Ctx>>& encoder_keys() {
  static const std::vector<orvikasr::core_keys::Key<Ctx>> keys = {
      {"omniasr.d_model", &Ctx::d_model, ints<Ctx>(1, 16384)},
      {"omniasr.d_ffn", &Ctx::d_ffn, ints<Ctx>(1, 1u << 20)},
      {"omniasr.n_heads", &Ctx::n_heads, ints<Ctx>(1, 1024)},
      {"omniasr.n_enc_layers", &Ctx::n_enc_layers, ints<Ctx>(1, 256)},
      {"omniasr.n_cnn_layers", &Ctx::n_cnn_layers, ints<Ctx>(1, kMaxCnnLayers)},
      {"omniasr.vocab_size", &Ctx::vocab_size, ints<Ctx>(1, 1u << 24)},
      {"omniasr.bos_id", &Ctx::bos_id, ints<Ctx>(0, 1u << 24)},
      {"omniasr.eos_id", &Ctx::eos_id, ints<Ctx>(0, 1u << 24)},
      {"omniasr.pad_id", &Ctx::pad_id, ints<Ctx>(0, 1u << 24)},
      {"omniasr.unk_id", &Ctx::unk_id, ints<Ctx>(0, 1u << 24)},
      // 0 ends in the CTC head, 1 in the language model.
      {"omniasr.model_type", &Ctx::model_type, ints<Ctx>(0, 1)},
      {"omniasr.n_special_tokens", &Ctx::n_special_tokens},
  };
  return keys;
}

const std::vector<orvikasr::core_keys::Key<Ctx>>& decoder_keys() {
  static const std::vector<orvikasr::core_keys::Key<Ctx>> keys = {
      {"omniasr.d_dec", &Ctx::d_dec, ints<Ctx>(1, 65536)},
      {"omniasr.d_ffn_dec", &Ctx::d_ffn_dec, ints<Ctx>(1, 1u << 20)},
      {"omniasr.n_heads_dec", &Ctx::n_heads_dec, ints<Ctx>(1, 1024)},
      {"omniasr.n_dec_layers", &Ctx::n_dec_layers, ints<Ctx>(1, 256)},
      {"omniasr.head_dim_dec", &Ctx::head_dim_dec, ints<Ctx>(2, 4096)},
      {"omniasr.n_langs", &Ctx::n_langs, ints<Ctx>(0, 1u << 20)},
  };
  return keys;
}

bool read_keys(const gguf_context* g, omniasr_context& c) {
  using orvikasr::core_keys::check;
  using orvikasr::core_keys::read;
  read(g, encoder_keys(), c);
  if (!check(encoder_keys(), c, kTag)) return false;
  // This is the value used when the file gives no head_dim of its own; the read below may replace
  // it.
  c.head_dim = c.d_model / c.n_heads;
  if (!orvikasr::core_gguf::kv_ranged(g, "omniasr.head_dim", 1, c.d_model, c.head_dim, kTag)) return false;
  // Integer division can lose a remainder: a width of 1000 with 16 heads gives 62, and 62 * 16 is
  // 992, which is refused. The graph reshapes a frame of d_model values into heads and back, so
  // the product has to match exactly.
  if (static_cast<int64_t>(c.head_dim) * c.n_heads != c.d_model) {
    std::fprintf(stderr, "%s: %d heads of %d values do not make the width %d\n", kTag, c.n_heads, c.head_dim,
                 c.d_model);
    return false;
  }
  if (c.model_type == 1) {
    read(g, decoder_keys(), c);
    if (!check(decoder_keys(), c, kTag)) return false;
  }

  if (gguf_find_key(g, "omniasr.cnn_strides") >= 0) {
    if (!orvikasr::core_gguf_arrays::read_i32_array(g, "omniasr.cnn_strides", kTag, c.cnn_strides)) return false;
  } else {
    // These strides multiply to 5 * 2^6 = 320, so 16000 samples give about 50 frames.
    c.cnn_strides = {5, 2, 2, 2, 2, 2, 2};
  }
  // Goes over the layers and not over the list, so defaulted strides are tested too and surplus
  // entries are ignored. The lower bound matters because frame_count divides by the stride.
  for (int32_t i = 0; i < c.n_cnn_layers; ++i) {
    const int32_t s = stride_of(c, i);
    if (s < 1 || s > 4096) {
      std::fprintf(stderr, "%s: convolution stride %d of layer %d is outside 1 .. 4096\n", kTag, s, i);
      return false;
    }
  }
  c.vocab = orvikasr::core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  c.lang_codes = orvikasr::core_gguf::kv_str_array(g, "omniasr.lang_codes");
  return true;
}

// A bound tensor with exactly these dimensions (a null one has been named
// by the binder); an optional one passes when absent.
void need(ggml_tensor* t, std::initializer_list<int64_t> ne, TensorUse use, bool& ok) {
  // ok is only ever cleared here and never set, so a caller can run a row of checks and look at
  // the result once. A null tensor clears it as well.
  if (t == nullptr || !orvikasr::core_audio_llm::need(t, ne, use, kTag)) ok = false;
}
void may(ggml_tensor* t, std::initializer_list<int64_t> ne, TensorUse use, bool& ok) {
  if (t != nullptr && !orvikasr::core_audio_llm::need(t, ne, use, kTag)) ok = false;
}

// The decoder's layer tensors, below "dec.<i>" (no biases).
constexpr orvikasr::core_llm::LayerNames kDecLayer = {
    .attn_norm = ".attn_ln.weight",
    .q = ".attn.q_proj.weight",
    .k = ".attn.k_proj.weight",
    .v = ".attn.v_proj.weight",
    .out = ".attn.out.weight",
    .ffn_norm = ".ffn_ln.weight",
    .gate = ".ffn.gate.weight",
    .up = ".ffn.up.weight",
    .down = ".ffn.down.weight",
};

// The encoder layers' tensors below "enc.<i>.", in the slots of the shared
// encoder layer; every bias may be absent.
constexpr const char* kEncSuffixes[orvikasr::core_audio_encoder::kLayerSlots] = {
    "attn_ln.weight",     "attn_ln.bias",     "attn.q_proj.weight", "attn.q_proj.bias",
    "attn.k_proj.weight", "attn.k_proj.bias", "attn.v_proj.weight", "attn.v_proj.bias",
    "attn.out.weight",    "attn.out.bias",    "ffn_ln.weight",      "ffn_ln.bias",
    "ffn.up.weight",      "ffn.up.bias",      "ffn.down.weight",    "ffn.down.bias"};
// Runs parallel to kEncSuffixes, where weights and biases alternate: slot 0 is a required weight,
// slot 1 its optional bias. A change of order in one array has to be made in the other.
constexpr bool kEncOptional[orvikasr::core_audio_encoder::kLayerSlots] = {
    false, true, false, true, false, true, false, true, false, true, false, true, false, true, false, true};

// The decoder of the language-model variant: its tensors through the shared
// step's checks, the projection and embeddings against its width, and every
// id the decoding feeds or looks for.
bool bind_language_model(omniasr_context& c, orvikasr::core_frame::Binder& b) {
  bool ok = true;
  const int64_t Dd = c.d_dec;
  orvikasr::omniasr::Weights& w = c.w;
  w.enc_proj_w = b.req("enc_proj.weight");
  w.enc_proj_b = b.opt("enc_proj.bias");
  need(w.enc_proj_w, {c.d_model, Dd}, TensorUse::kMatrix, ok);
  may(w.enc_proj_b, {Dd}, TensorUse::kElementwise, ok);
  ggml_tensor* emb = b.req("tok_emb.weight");
  // The row count comes from the tensor itself, because it may be larger than vocab_size, as the
  // test at the end of this function allows for. If the tensor is missing, the zero is never used
  // as a size, since need refuses the null.
  const int64_t rows = emb != nullptr ? emb->ne[1] : 0;
  need(emb, {Dd, rows}, TensorUse::kMatrix, ok);
  c.lang_emb = b.opt("lang_emb.weight");
  // The table's row count is compared with itself and so passes with any value; it is the width
  // that is tied to the decoder.
  if (c.lang_emb != nullptr) need(c.lang_emb, {Dd, c.lang_emb->ne[1]}, TensorUse::kMatrix, ok);
  if (!ok) return false;
  orvikasr::core_audio_llm::Core& k = c.core;
  k.layers.resize(static_cast<size_t>(c.n_dec_layers));
  for (int32_t i = 0; i < c.n_dec_layers; ++i) {
    // The lookups are optional ones, so a missing layer tensor does not stop the binding here;
    // check_model below judges the assembled layers.
    orvikasr::core_llm::bind_layer(k.layers[static_cast<size_t>(i)], kDecLayer,
                                   [&](const char* s) { return b.opt(layer_name("dec.", i, s)); });
  }
  k.embd = emb;
  k.final_norm = b.opt("dec_ln.weight");
  k.output = b.opt("lm_head.weight");
  k.shape = orvikasr::core_llm::shape_of(c.d_dec, c.n_heads_dec, c.n_heads_dec, c.head_dim_dec, 4096, 10000.0f, kEps);
  k.shape.rope_mode = GGML_ROPE_TYPE_NORMAL;
  // Has to follow the assignments to the layers, embedding, output and shape, since the checks
  // below look at the core through this model.
  const orvikasr::core_llm::Model m = k.model();
  if (!orvikasr::core_llm::check_model(m, "omniasr-llm")) return false;
  if (!orvikasr::core_llm::check_id(m, "omniasr-llm", "omniasr.bos_id", c.bos_id) ||
      !orvikasr::core_llm::check_id(m, "omniasr-llm", "omniasr.eos_id", c.eos_id)) {
    return false;
  }
  // Applies when the file gives no special token count. With a vocab_size of 10000, an embedding
  // of exactly 10003 rows sets the count to 3; any other difference leaves it at 0.
  if (c.n_special_tokens == 0 && rows == static_cast<int64_t>(c.vocab_size) + 3) {
    c.n_special_tokens = 3;
    if (c.verbosity >= 1)
      std::fprintf(stderr, "omniasr: auto-detected streaming variant (tok_emb=%lld = vocab+3)\n",
                   static_cast<long long>(rows));
  }
  return true;
}

// Every tensor the CTC graph reads, bound and checked with its dimensions
// against the keys and the tensors before it.
bool bind_tensors(omniasr_context& c) {
  orvikasr::core_frame::Binder b = c.core.binder(say_missing);
  orvikasr::omniasr::Weights& w = c.w;
  bool ok = true;
  // Carries the channel count along the stack. PCM has one channel, so the first kernel must take
  // 1; from then on a kernel must take what the layer before it gives, and the projection after
  // the stack must take the last count.
  int64_t channels = 1;
  w.cnn.assign(static_cast<size_t>(c.n_cnn_layers), {});
  for (int32_t i = 0; i < c.n_cnn_layers && ok; ++i) {
    orvikasr::omniasr::ConvLayer& l = w.cnn[static_cast<size_t>(i)];
    l.conv_w = b.req(layer_name("cnn.", i, ".conv.weight"));
    // Returns at once, because the next lines read the kernel's dimensions.
    if (l.conv_w == nullptr) return false;
    l.conv_b = b.opt(layer_name("cnn.", i, ".conv.bias"));
    l.ln_w = b.req(layer_name("cnn.", i, ".ln.weight"));
    l.ln_b = b.opt(layer_name("cnn.", i, ".ln.bias"));
    const int64_t out = l.conv_w->ne[2];
    // No key states the kernel length or the output channels, so these are taken from the tensor
    // and pass as they are. The input channels are what this line really tests.
    need(l.conv_w, {l.conv_w->ne[0], channels, out}, TensorUse::kConvKernel, ok);
    may(l.conv_b, {out}, TensorUse::kElementwise, ok);
    need(l.ln_w, {out}, TensorUse::kElementwise, ok);
    may(l.ln_b, {out}, TensorUse::kElementwise, ok);
    channels = out;
  }
  if (!ok) return false;
  const int64_t D = c.d_model;
  // The norm after the stack under either of its two names, the first one
  // when the file holds its weight.
  for (const char* ln : {"encoder_frontend.post_extract_ln", "post_extract_ln"}) {
    ggml_tensor* lw = b.opt(std::string(ln) + ".weight");
    ggml_tensor* lb = b.opt(std::string(ln) + ".bias");
    may(lw, {channels}, TensorUse::kElementwise, ok);
    may(lb, {channels}, TensorUse::kElementwise, ok);
    if (lw != nullptr) {
      w.post_ln_w = lw;
      w.post_ln_b = lb;
    }
  }
  w.proj_w = b.req("proj.weight");
  w.proj_b = b.opt("proj.bias");
  need(w.proj_w, {channels, D}, TensorUse::kMatrix, ok);
  may(w.proj_b, {D}, TensorUse::kElementwise, ok);
  ggml_tensor* pw = b.opt("pos_conv.weight");
  ggml_tensor* pb = b.opt("pos_conv.bias");
  // The graph uses the positional convolution only with both tensors, so a file with one of them
  // is treated like a file with neither.
  if (pw != nullptr && pb != nullptr) {
    const int64_t P = pw->ne[1];
    // P is the number of input channels per group. A width of 1024 with P = 64 makes 16 groups. P
    // must be tested before the modulo, which would otherwise divide by zero.
    if (P < 1 || pw->ne[2] != D || D % P != 0) {
      std::fprintf(stderr, "%s: positional convolution [%lld, %lld, %lld] does not fit the width %d\n", kTag,
                   static_cast<long long>(pw->ne[0]), static_cast<long long>(pw->ne[1]),
                   static_cast<long long>(pw->ne[2]), c.d_model);
      return false;
    }
    need(pw, {pw->ne[0], P, D}, TensorUse::kConvKernel, ok);
    need(pb, {D}, TensorUse::kElementwise, ok);
    w.pos_conv_w = pw;
    w.pos_conv_b = pb;
  }
  orvikasr::core_audio_llm::bind_encoder(b, w.enc, static_cast<uint32_t>(c.n_enc_layers), "enc.", kEncSuffixes,
                                         kEncOptional);
  for (const orvikasr::core_audio_encoder::Layer& l : w.enc) {
    if (!ok) break;
    need(l.attn_norm_w, {D}, TensorUse::kElementwise, ok);
    may(l.attn_norm_b, {D}, TensorUse::kElementwise, ok);
    // The four projections are square because the heads together fill the whole width, as
    // read_keys has made sure.
    for (ggml_tensor* m : {l.q_w, l.k_w, l.v_w, l.out_w}) need(m, {D, D}, TensorUse::kMatrix, ok);
    for (ggml_tensor* v : {l.q_b, l.k_b, l.v_b, l.out_b}) may(v, {D}, TensorUse::kElementwise, ok);
    need(l.ffn_norm_w, {D}, TensorUse::kElementwise, ok);
    may(l.ffn_norm_b, {D}, TensorUse::kElementwise, ok);
    // The inner width is taken from the first matrix, and the second must accept it; the d_ffn key
    // is not consulted. A missing matrix gives 0 here, and need then refuses the null.
    const int64_t F = l.up_w != nullptr ? l.up_w->ne[1] : 0;
    need(l.up_w, {D, F}, TensorUse::kMatrix, ok);
    may(l.up_b, {F}, TensorUse::kElementwise, ok);
    need(l.down_w, {F, D}, TensorUse::kMatrix, ok);
    may(l.down_b, {D}, TensorUse::kElementwise, ok);
  }
  w.enc_ln_w = b.req("enc_ln.weight");
  w.enc_ln_b = b.opt("enc_ln.bias");
  need(w.enc_ln_w, {D}, TensorUse::kElementwise, ok);
  may(w.enc_ln_b, {D}, TensorUse::kElementwise, ok);
  // The language-model variant ends here: the CTC head is neither looked up nor required. The test
  // of ok comes first, so the decoder is not bound on top of a faulty encoder.
  if (c.model_type == 1) return ok && bind_language_model(c, b);
  w.ctc_w = b.req("ctc.weight");
  w.ctc_b = b.opt("ctc.bias");
  const int64_t V = w.ctc_w != nullptr ? w.ctc_w->ne[1] : 0;
  need(w.ctc_w, {D, V}, TensorUse::kMatrix, ok);
  may(w.ctc_b, {V}, TensorUse::kElementwise, ok);
  // The head's own output count is kept apart from vocab_size, because it is the length of one
  // frame in the logits and the decoding steps through them by it.
  c.ctc_vocab = static_cast<int32_t>(V);
  return ok;
}

using orvikasr::core_graph_ops::as_f32;

ggml_tensor* layer_norm(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return orvikasr::core_graph_ops::layer_norm(g, x, w, b, kEps);
}

ggml_tensor* linear(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  // The shared function takes the weight and bias before the input, the reverse of this wrapper.
  // All of them are tensor pointers, so the compiler would not notice a swap.
  return orvikasr::core_graph_ops::linear(g, w, b, x);
}

// Convolution of x (time x channels) with kernel [K, C_in, C_out] in float
// precision; the result is time x C_out.
ggml_tensor* conv1d(ggml_context* g, ggml_tensor* kernel, ggml_tensor* x, int stride, int pad) {
  return orvikasr::core_graph_conv::conv1d(g, as_f32(g, kernel), x, stride, pad, 1);
}

// The encoder layers whose outputs a dump keeps: 0, 1, every multiple of 4
// and the last, in increasing order.
std::vector<int32_t> dumped_layers(int32_t n_layers) {
  // For 24 layers the list is 0, 1, 4, 8, 12, 16, 20, 23. build_graph marks tensors by this list
  // and dump_graph looks them up by it, so both see the same layers.
  std::vector<int32_t> out;
  for (int32_t i = 0; i < n_layers; ++i) {
    if (i <= 1 || i % 4 == 0 || i + 1 == n_layers) out.push_back(i);
  }
  return out;
}

// Keeps a tensor for the dump: named and marked as an output, so that the
// allocator leaves its values in place.
void keep_for_dump(ggml_tensor* t, const char* name, bool dumping) {
  // The name is set in any case, because the dump and the statistics find the tensor by it.
  // Without the output mark its memory may be reused by later nodes, and the values read
  // afterwards would be those of another tensor.
  ggml_set_name(t, name);
  if (dumping) ggml_set_output(t);
}

// The encoder graph from "pcm" (n x 1) to the logits (V x T).
ggml_tensor* build_graph(const omniasr_context& c, ggml_context* g, int32_t n_samples, bool dumping) {
  ggml_tensor* pcm = ggml_new_tensor_2d(g, GGML_TYPE_F32, n_samples, 1);
  ggml_set_name(pcm, "pcm");
  // The mark gives the tensor memory of its own at allocation; run_encoder writes the samples into
  // it after that and before computing.
  ggml_set_input(pcm);
  const orvikasr::omniasr::Weights& w = c.w;
  ggml_tensor* x = pcm;  // time x channels
  for (int32_t i = 0; i < c.n_cnn_layers; ++i) {
    const orvikasr::omniasr::ConvLayer& l = w.cnn[static_cast<size_t>(i)];
    // There is no padding, so t frames become (t - K) / stride + 1, the same formula that
    // frame_count uses.
    x = conv1d(g, l.conv_w, x, stride_of(c, i), 0);
    // Bias and layer norm work along the first dimension, so the channels have to come first.
    // ggml_transpose only makes a view, and ggml_cont lays it out contiguously.
    x = ggml_cont(g, ggml_transpose(g, x));  // channels x time
    if (l.conv_b != nullptr) x = ggml_add(g, x, l.conv_b);
    x = layer_norm(g, x, l.ln_w, l.ln_b);
    x = orvikasr::core_graph_ops::gelu_tanh_f32(g, x);
    // The next convolution wants time first again. After the last layer the channels stay in
    // front, which is what the norm and the projection below need.
    if (i + 1 < c.n_cnn_layers) x = ggml_cont(g, ggml_transpose(g, x));
  }
  // The CTC variant's statistics at verbosity 2 read these two as well.
  const bool stats = dumping || (c.model_type == 0 && c.verbosity >= 2);
  keep_for_dump(x, "cnn_out", stats);
  if (w.post_ln_w != nullptr) x = layer_norm(g, x, w.post_ln_w, w.post_ln_b);
  x = linear(g, x, w.proj_w, w.proj_b);
  keep_for_dump(x, "proj_out", stats);
  const int64_t T = x->ne[1];
  const int64_t D = c.d_model;

  ggml_tensor* pw = w.pos_conv_w;
  ggml_tensor* pb = w.pos_conv_b;
  if (pw != nullptr && pb != nullptr) {
    const int64_t K = pw->ne[0];
    const int64_t P = pw->ne[1];
    const int64_t G = D / P;
    ggml_tensor* xt = ggml_cont(g, ggml_transpose(g, x));  // time x channels
    ggml_tensor* kernel = as_f32(g, pw);
    ggml_tensor* joined = nullptr;
    // A grouped convolution carried out as G plain ones. With a width of 1024 and P = 64, group 1
    // reads channels 64 to 127 and uses the kernels of outputs 64 to 127, so input and kernel
    // views start at the same gi * P.
    for (int64_t gi = 0; gi < G; ++gi) {
      ggml_tensor* part = ggml_view_2d(g, xt, T, P, xt->nb[1], static_cast<size_t>(gi * P) * xt->nb[1]);
      ggml_tensor* k =
          ggml_view_3d(g, kernel, K, P, P, kernel->nb[1], kernel->nb[2], static_cast<size_t>(gi * P) * kernel->nb[2]);
      // Padding by K / 2 on both sides keeps the length for an odd kernel: T + 126 - 127 + 1 = T
      // for K = 127. For K = 128 the result is T + 1 frames, and the view below drops the last
      // one.
      ggml_tensor* y = conv1d(g, k, ggml_cont(g, part), 1, static_cast<int>(K / 2));
      y = ggml_view_2d(g, y, T, P, y->nb[1], 0);  // an even kernel gives one frame more
      y = ggml_cont(g, ggml_transpose(g, y));     // P x time
      // Joining along the channel dimension in group order puts the outputs back in their places,
      // so the bias of D values can be added once to the whole.
      joined = joined == nullptr ? y : ggml_concat(g, joined, y, 0);
    }
    joined = ggml_add(g, joined, pb);
    // The convolution's result is added to the frames and does not replace them, so a model
    // without it simply carries on with x.
    x = ggml_add(g, x, orvikasr::core_graph_ops::gelu_tanh_f32(g, joined));
    keep_for_dump(x, "pos_conv_out", dumping);
  }

  const int64_t H = c.n_heads;
  const int64_t hd = c.head_dim;
  // The usual scaling of dot-product attention: heads of 64 values give 1 / 8 = 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const std::vector<int32_t> kept = dumped_layers(c.n_enc_layers);
  for (int32_t i = 0; i < c.n_enc_layers; ++i) {
    const orvikasr::core_audio_encoder::Layer& l = w.enc[static_cast<size_t>(i)];
    // The norm is applied to the branch, while the unnormalised x is added back afterwards. The
    // sums therefore leave the last layer without a norm, which enc_ln supplies after the loop.
    ggml_tensor* a = layer_norm(g, x, l.attn_norm_w, l.attn_norm_b);
    ggml_tensor* q = linear(g, a, l.q_w, l.q_b);
    ggml_tensor* k = linear(g, a, l.k_w, l.k_b);
    ggml_tensor* v = linear(g, a, l.v_w, l.v_b);
    // The reshape splits a frame into H heads of hd values; the permutation then puts time before
    // the heads, so that attention runs over the frames separately for each head.
    q = ggml_permute(g, ggml_reshape_3d(g, q, hd, H, T), 0, 2, 1, 3);  // hd x T x H
    k = ggml_permute(g, ggml_reshape_3d(g, k, hd, H, T), 0, 2, 1, 3);
    v = ggml_permute(g, ggml_reshape_3d(g, v, hd, H, T), 0, 2, 1, 3);
    // ggml's fused attention: no T x T score matrix per head, so the
    // buffers grow with the audio's length, not with its square.
    ggml_tensor* o = orvikasr::core_attention::flash_attn(g, q, k, v, nullptr, scale, GGML_PREC_F32);  // hd x H x T
    // Joins the heads again. The element count fits because hd * H equals D, which read_keys has
    // enforced.
    o = ggml_reshape_2d(g, o, D, T);
    ggml_tensor* h1 = ggml_add(g, x, linear(g, o, l.out_w, l.out_b));
    ggml_tensor* f = layer_norm(g, h1, l.ffn_norm_w, l.ffn_norm_b);
    f = orvikasr::core_graph_ops::gelu_tanh_f32(g, linear(g, f, l.up_w, l.up_b));
    f = linear(g, f, l.down_w, l.down_b);
    x = ggml_add(g, h1, f);
    if (dumping && std::find(kept.begin(), kept.end(), i) != kept.end()) {
      keep_for_dump(x, orvikasr::core_gguf::format_layer_name("enc_layer_%d", i).c_str(), true);
    }
  }
  x = layer_norm(g, x, w.enc_ln_w, w.enc_ln_b);
  if (c.model_type == 1) {
    // The decoder's projection of the frames joins the encoder graph.
    x = linear(g, x, w.enc_proj_w, w.enc_proj_b);
    // The frames carry a different name from the CTC output, so dump_graph finds no "logits" in
    // this variant; transcribe dumps them from host memory as "encoder_output".
    ggml_set_name(x, "enc_out");
    ggml_set_output(x);
    return x;
  }
  x = linear(g, x, w.ctc_w, w.ctc_b);
  ggml_set_name(x, "logits");
  ggml_set_output(x);
  return x;
}

// One call's diagnostics: the timing record, the dump directory (empty: no
// dumps) and the "encoder" stage timer, which runs to the end of the call.
struct CallDiagnostics {
  omniasr_perf perf;
  std::string dump_dir;
  std::optional<StageTimer> encoder_timer;
};

// Each graph tensor kept for the dump, in the order of the list, as raw
// float32 with its first values told; names absent from the graph are
// skipped.
void dump_graph(const omniasr_context& c, ggml_cgraph* gf, const std::string& dir) {
  std::vector<std::string> names = {"cnn_out", "proj_out", "pos_conv_out"};
  for (const int32_t i : dumped_layers(c.n_enc_layers)) {
    names.push_back(orvikasr::core_gguf::format_layer_name("enc_layer_%d", i));
  }
  names.emplace_back("logits");
  for (const std::string& name : names) {
    ggml_tensor* t = ggml_graph_get_tensor(gf, name.c_str());
    // The values are copied as raw floats, so another type cannot be read this way, and a tensor
    // without a buffer has no values to read.
    if (t == nullptr || t->type != GGML_TYPE_F32 || t->buffer == nullptr) continue;
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    std::string path;
    // dump_floats has already told the reason, so one failed file costs its own dump and the rest
    // go on.
    if (!orvikasr::omniasr::dump_floats(dir, name.c_str(), v.data(), v.size(), &path)) continue;
    float first[8] = {};
    // The array starts as zeros, so a tensor with fewer than eight values prints zeros for the
    // remainder.
    for (size_t k = 0; k < 8 && k < v.size(); ++k) first[k] = v[k];
    std::fprintf(stderr, "  DUMP %s [%lld, %lld] first8: [%.4f, %.4f, %.4f, %.4f, %.4f, %.4f, %.4f, %.4f]\n",
                 name.c_str(), static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), first[0], first[1],
                 first[2], first[3], first[4], first[5], first[6], first[7]);
  }
}

// The CTC variant's statistics of its graph: the first values of the
// extractor's, the projection's and the head's outputs, and frame 0's best
// token beside the blank.
void print_ctc_stats(ggml_cgraph* gf) {
  for (const char* name : {"cnn_out", "proj_out", "logits"}) {
    ggml_tensor* t = ggml_graph_get_tensor(gf, name);
    if (t == nullptr || t->type != GGML_TYPE_F32 || t->buffer == nullptr) {
      std::fprintf(stderr, "  %s: NOT FOUND\n", name);
      continue;
    }
    float first[5] = {};
    // The count is cut to the tensor's size, since reading past its end is not allowed; what is
    // not read prints as 0.
    const size_t n = std::min<size_t>(5, static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, first, 0, n * sizeof(float));
    std::fprintf(stderr, "  %s: ne=[%lld,%lld], data[:5]=[%.4f,%.4f,%.4f,%.4f,%.4f]\n", name,
                 static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), first[0], first[1], first[2],
                 first[3], first[4]);
  }
  ggml_tensor* logits = ggml_graph_get_tensor(gf, "logits");
  if (logits == nullptr || logits->buffer == nullptr || logits->ne[0] < 1) return;
  std::vector<float> row(static_cast<size_t>(logits->ne[0]));
  // The logits hold the V scores of a frame next to each other, so the first V floats are exactly
  // frame 0.
  ggml_backend_tensor_get(logits, row.data(), 0, row.size() * sizeof(float));
  size_t best = 0;
  for (size_t v = 1; v < row.size(); ++v) {
    // The strict comparison keeps the lowest id when scores are equal. The search starts at 1 with
    // best at 0, so the blank wins a tie.
    if (row[v] > row[best]) best = v;
  }
  std::fprintf(stderr, "  logits frame 0: argmax=%d (%.4f), blank(0)=%.4f\n", static_cast<int>(best), row[best], row[0]);
}

// Tells one dumped host array.
void dump_array(const std::string& dir, const char* name, const std::vector<float>& v) {
  std::string path;
  if (orvikasr::omniasr::dump_floats(dir, name, v.data(), v.size(), &path)) {
    std::fprintf(stderr, "  DUMP: %s [%d] → %s\n", name, static_cast<int>(v.size()), path.c_str());
  }
}

// The logits (T x V, frame-major) of the whole input, or the encoder frames
// of the language-model variant; empty on failure.
std::vector<float> run_encoder(omniasr_context& c, const float* pcm, int32_t n_samples, int32_t* frames,
                               CallDiagnostics& diag) {
  *frames = 0;
  // normalize_pcm works in place and the caller's samples are const, so the call works on a copy.
  std::vector<float> norm(pcm, pcm + n_samples);
  {
    StageTimer timer("pcm_normalize");
    const int64_t t0 = ggml_time_us();
    orvikasr::omniasr::normalize_pcm(norm);
    diag.perf.normalize_us += ggml_time_us() - t0;
  }
  const bool dumping = !diag.dump_dir.empty();
  if (dumping) dump_array(diag.dump_dir, "pcm_norm", norm);
  // The graph's records live in this buffer, and the context below is created with no_alloc set,
  // so tensor data is not counted here. The buffer is declared before the context and is therefore
  // destroyed after it.
  std::vector<uint8_t> meta(ggml_tensor_overhead() * kGraphTensors + ggml_graph_overhead_custom(kGraphNodes, false));
  ggml_init_params ip = {meta.size(), meta.data(), true};
  ggml_context_ptr g(ggml_init(ip));
  if (!g) {
    std::fprintf(stderr, "omniasr: no memory for the encoder's graph\n");
    return {};
  }
  ggml_cgraph* gf = ggml_new_graph_custom(g.get(), kGraphNodes, false);
  // Building makes records only, so the number of frames can be read from the result's shape and
  // refused before any tensor memory is taken.
  ggml_tensor* logits = build_graph(c, g.get(), n_samples, dumping);
  // The strides decide how many frames a stretch of audio gives; an encoder
  // pass takes a stated number at most, whatever a file's strides make of it.
  if (logits->ne[1] > kMaxEncoderFrames) {
    std::fprintf(stderr, "omniasr: %d samples give %lld encoder frames, more than the %lld of one pass (omniasr.cnn_strides)\n",
                 n_samples, static_cast<long long>(logits->ne[1]), static_cast<long long>(kMaxEncoderFrames));
    return {};
  }
  // Collects the nodes the result depends on, so the node count is meaningful only after this
  // step.
  ggml_build_forward_expand(gf, logits);
  diag.perf.enc_nodes = ggml_graph_n_nodes(gf);
  diag.encoder_timer.emplace("encoder");
  int64_t t0 = ggml_time_us();
  ggml_backend_sched_t sched = c.core.sched.get();
  // The scheduler is shared with earlier calls and still holds the state of the last graph, also
  // when a call returned early on a failure. It has to be cleared before a new graph is allocated.
  ggml_backend_sched_reset(sched);
  if (!orvikasr::core_sched::alloc_graph(sched, gf)) {
    std::fprintf(stderr, "omniasr: graph alloc failed\n");
    return {};
  }
  diag.perf.enc_alloc_us += ggml_time_us() - t0;
  // "pcm" has no memory until the graph has been allocated, so the samples go in here. The tensor
  // was made with n_samples values, the size of norm.
  ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "pcm"), norm.data(), 0, norm.size() * sizeof(float));
  if (c.verbosity >= 1) std::fprintf(stderr, "omniasr: %d samples, computing graph...\n", n_samples);
  t0 = ggml_time_us();
  if (ggml_backend_sched_graph_compute(sched, gf) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "omniasr: graph compute failed\n");
    return {};
  }
  diag.perf.enc_compute_us += ggml_time_us() - t0;
  if (dumping) dump_graph(c, gf, diag.dump_dir);
  if (c.model_type == 0 && c.verbosity >= 2) print_ctc_stats(gf);
  t0 = ggml_time_us();
  // The copy is frame after frame: score v of frame t sits at t * V + v, with ne[0] as V.
  std::vector<float> out(static_cast<size_t>(ggml_nelements(logits)));
  ggml_backend_tensor_get(logits, out.data(), 0, out.size() * sizeof(float));
  diag.perf.enc_read_us += ggml_time_us() - t0;
  *frames = static_cast<int32_t>(logits->ne[1]);
  // Releases the graph's allocation for the next user of the scheduler. The dumps, the statistics
  // and the copy above read tensor memory and must stay before it.
  ggml_backend_sched_reset(sched);
  return out;
}

// The call's text as the C interface hands it out; null, with the reason,
// for a text that is empty or that cannot be had.
char* malloc_text(const std::string& text, int32_t n_samples, int32_t verbosity) {
  if (text.empty()) {
    if (verbosity >= 1) std::fprintf(stderr, "omniasr: %d samples gave no text\n", n_samples);
    return nullptr;
  }
  // Allocated with malloc because the string leaves through the C interface; the extra byte holds
  // the terminator that the memcpy brings along.
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) {
    std::fprintf(stderr, "omniasr: no memory for a text of %zu bytes\n", text.size());
    return nullptr;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// The common path of the public calls. A null return stands for bad arguments, a failure and an
// empty text alike. The optional outputs belong to one variant each: logits_out and frames_out are
// filled for a CTC model, ids_out and probs_out for a language model, and the others stay as the
// caller left them.
char* transcribe(omniasr_context* ctx, const float* pcm, int32_t n_samples, std::vector<float>* logits_out,
                 int32_t* frames_out, std::vector<int32_t>* ids_out = nullptr,
                 std::vector<float>* probs_out = nullptr) {
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  // Has to come before the graph is built, because a convolution cannot run on an input shorter
  // than its kernel.
  if (orvikasr::omniasr::frame_count(*ctx, n_samples) < 1) {
    if (ctx->verbosity >= 1) std::fprintf(stderr, "omniasr: %d samples are too short for one frame\n", n_samples);
    return nullptr;
  }
  const int64_t started = ggml_time_us();
  CallDiagnostics diag;
  diag.dump_dir = orvikasr::omniasr::dump_dir();
  // The call's record, seen by the decoding of the language-model variant.
  struct PerfHook {
    omniasr_context& c;
    // The record is a local of this call, so the context must not keep its address. The destructor
    // clears it on each way out, and since the hook is declared after diag it runs while the
    // record still exists.
    ~PerfHook() { c.perf = nullptr; }
  } hook{*ctx};
  ctx->perf = &diag.perf;
  int32_t T = 0;
  std::vector<float> logits = run_encoder(*ctx, pcm, n_samples, &T, diag);
  if (logits.empty()) return nullptr;
  // A lambda so that the total is taken when it is called, with the decoding and the text
  // included.
  auto report = [&] {
    diag.perf.total_us = ggml_time_us() - started;
    if (orvikasr::omniasr::perf_report_wanted(ctx->verbosity)) omniasr_perf_report(&diag.perf, n_samples);
  };
  if (ctx->model_type == 1) {
    if (!diag.dump_dir.empty()) dump_array(diag.dump_dir, "encoder_output", logits);
    if (ctx->verbosity >= 1)
      std::fprintf(stderr, "omniasr-llm: encoder done [%d, %d], running decoder...\n", ctx->d_dec, T);
    const std::vector<int32_t> ids = orvikasr::omniasr::decode_frames(*ctx, logits, T, probs_out);
    // The ids are stored before the text is made, so the caller has them even when the text turns
    // out empty.
    if (ids_out != nullptr) *ids_out = ids;
    char* text = malloc_text(orvikasr::omniasr::ids_text(*ctx, ids), n_samples, ctx->verbosity);
    report();
    return text;
  }
  const int32_t V = ctx->ctc_vocab;
  if (ctx->verbosity >= 1) std::fprintf(stderr, "omniasr: logits [%d, %d], CTC decoding...\n", V, T);
  const std::vector<int32_t> ids = orvikasr::omniasr::ctc_greedy(logits.data(), V, T);
  size_t untrimmed = 0;
  const std::string text = orvikasr::omniasr::ids_text(*ctx, ids, &untrimmed);
  if (ctx->verbosity >= 1) std::fprintf(stderr, "omniasr: decoded %zu tokens → %zu chars\n", ids.size(), untrimmed);
  // The matrix is moved and not copied, so this has to wait until ctc_greedy has read it. It is
  // handed over even if the text is empty, as for silence.
  if (logits_out != nullptr) {
    *logits_out = std::move(logits);
    *frames_out = T;
  }
  char* out = malloc_text(text, n_samples, ctx->verbosity);
  // The CTC path reports only a call that gave text, whereas the language-model path above reports
  // in both cases.
  if (out != nullptr) report();
  return out;
}

}  // namespace

omniasr_context_params omniasr_context_default_params() { return omniasr_context_params{}; }

omniasr_context* omniasr_init_from_file(const char* path, const omniasr_context_params* params) {
  if (path == nullptr) return nullptr;
  // Held by a unique_ptr so that the early returns below release whatever has been loaded;
  // ownership passes to the caller at the release at the end.
  auto c = std::make_unique<omniasr_context>();
  const omniasr_context_params p = params != nullptr ? *params : omniasr_context_default_params();
  // Zero and negative parameters mean the default: 4 threads, a beam of 1, which is also what 1
  // itself gives, and 512 new tokens.
  c->n_threads = p.n_threads < 1 ? 4 : p.n_threads;
  c->verbosity = p.verbosity;
  c->language = p.language != nullptr ? p.language : "";
  c->use_gpu = p.use_gpu;
  c->beam_size = p.beam_size < 2 ? 1 : p.beam_size;
  c->max_new_tokens = p.max_new_tokens < 1 ? 512 : p.max_new_tokens;
  c->temperature = p.temperature;
  {
    // The block closes the metadata before the weights are loaded; what read_keys found has been
    // stored in the context by then.
    gguf_context_ptr g = orvikasr::core_gguf::open_metadata(path);
    if (!g) return nullptr;
    if (!read_keys(g.get(), *c)) return nullptr;
  }
  if (c->model_type != 0 && c->model_type != 1) {
    std::fprintf(stderr, "%s: omniasr.model_type %d is neither 0 (CTC) nor 1 (language model)\n", kTag, c->model_type);
    return nullptr;
  }
  const bool llm = c->model_type == 1;
  if (c->verbosity >= 1) {
    std::fprintf(stderr, "omniasr-%s: enc=%dL d=%d, ", llm ? "LLM" : "CTC", c->n_enc_layers, c->d_model);
    if (llm) {
      std::fprintf(stderr, "dec=%dL d=%d ffn=%d heads=%d, ", c->n_dec_layers, c->d_dec, c->d_ffn_dec, c->n_heads_dec);
    }
    // This line comes before the tensors are bound, so it shows "[streaming]" only when the file
    // itself gives the count; a count detected from the embedding shows up in the message after
    // loading.
    std::fprintf(stderr, "cnn=%d, vocab=%d%s\n", c->n_cnn_layers, c->vocab_size,
                 c->n_special_tokens == 3 ? " [streaming]" : "");
  }
  orvikasr::core_audio_llm::Core& k = c->core;
  // The decoder's graphs are of up to 32768 nodes.
  k.graph_nodes = 32768;
  // Must precede the loading of weights, which places them on the backends opened here.
  if (!k.open(llm ? "omniasr-llm" : "omniasr-ctc", c->n_threads, c->use_gpu, nullptr)) return nullptr;
  const char* layers_env = orvikasr::orvikasr_env::value("ORVIKASR_N_GPU_LAYERS");
  // An unset or empty variable gives -1, which means no split. With 12 decoder layers, 8 puts
  // layers 0 to 7 on the main backend and 8 to 11 on the CPU, while 12 or more takes the plain
  // load below. A CTC model has no such layers and ignores the setting.
  const int32_t n_gpu = layers_env != nullptr && *layers_env != 0 ? std::atoi(layers_env) : -1;
  if (llm && n_gpu >= 0 && n_gpu < c->n_dec_layers) {
    orvikasr::core_gguf::PrefixLimit limit{"dec.", n_gpu};
    if (!orvikasr::core_gguf::load_weights_split(path, k.main.get(), k.cpu_or_main(),
                                                 orvikasr::core_gguf::is_gpu_tensor_with_prefix, &limit, "omniasr-llm",
                                                 k.wl)) {
      return nullptr;
    }
    std::fprintf(stderr, "%s: layer offload: gpu=[0,%d), cpu=[%d,%d) (ORVIKASR_N_GPU_LAYERS=%d)\n", "omniasr-llm",
                 n_gpu, n_gpu, c->n_dec_layers, n_gpu);
  } else if (!k.load_weights(path)) {
    return nullptr;
  }
  // The bound tensors point into the weights just loaded, and the graphs read them without further
  // tests, so a failed check ends the opening here.
  if (!bind_tensors(*c)) return nullptr;
  if (!k.make_sched(kGraphNodes)) return nullptr;
  // The scheduler runs the encoder's graphs of kGraphNodes nodes; the graph
  // metadata buffer serves the decoder's only, and the CTC variant has none.
  std::vector<uint8_t>(llm ? ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(32768, false) : 0)
      .swap(k.meta);
  if (c->verbosity >= 1) {
    std::fprintf(stderr, "omniasr: loaded %zu tensors, %zu vocab\n", k.wl.tensors.size(), c->vocab.size());
    if (c->n_special_tokens == 3) {
      std::fprintf(stderr, "omniasr: streaming mode (segment_secs=%.1f)\n", static_cast<double>(c->segment_secs));
    }
  }
  return c.release();
}

void omniasr_free(omniasr_context* ctx) { delete ctx; }

void omniasr_set_beam_size(omniasr_context* ctx, int32_t n) {
  // The same clamp as at opening: 0, 1 and negative widths all become 1.
  if (ctx != nullptr) ctx->beam_size = n < 2 ? 1 : n;
}

const char* omniasr_token_text(const omniasr_context* ctx, int32_t id) {
  // An id outside the vocabulary gives an empty string and never null. A valid id gives a pointer
  // into the context's vocabulary, which the caller must not free or use after omniasr_free. Word
  // marks are left in, unlike in ids_text.
  if (ctx == nullptr || id < 0 || static_cast<size_t>(id) >= ctx->vocab.size()) return "";
  return ctx->vocab[static_cast<size_t>(id)].c_str();
}

char* omniasr_transcribe(omniasr_context* ctx, const float* pcm, int32_t n_samples) {
  return transcribe(ctx, pcm, n_samples, nullptr, nullptr);
}

char* omniasr_transcribe_with_logits(omniasr_context* ctx, const float* pcm, int32_t n_samples, float** logits,
                                     int32_t* n_vocab, int32_t* n_frames) {
  // The outputs are cleared before anything can fail, so the caller may read them after a null
  // return.
  if (logits != nullptr) *logits = nullptr;
  if (n_vocab != nullptr) *n_vocab = 0;
  if (n_frames != nullptr) *n_frames = 0;
  std::vector<float> matrix;
  int32_t T = 0;
  // The language-model variant has no CTC logits, so it gives its text and leaves the outputs
  // cleared.
  if (ctx != nullptr && ctx->model_type != 0) return omniasr_transcribe(ctx, pcm, n_samples);
  char* text = transcribe(ctx, pcm, n_samples, &matrix, &T);
  // Tests the matrix and not the text: an input that decodes to nothing still yields its logits
  // beside a null text, and the caller has to free them.
  if (logits != nullptr && !matrix.empty()) {
    auto* copy = static_cast<float*>(std::malloc(matrix.size() * sizeof(float)));
    // If this allocation fails the text is still returned, with the logits null and both counts 0,
    // so the counts never describe a matrix that is not there.
    if (copy != nullptr) {
      std::memcpy(copy, matrix.data(), matrix.size() * sizeof(float));
      *logits = copy;
      if (n_vocab != nullptr) *n_vocab = ctx->ctc_vocab;
      if (n_frames != nullptr) *n_frames = T;
    }
  }
  return text;
}

void omniasr_perf_report(const omniasr_perf* perf, int32_t n_samples) {
  if (perf == nullptr) return;
  const omniasr_perf& p = *perf;
  auto ms = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
  // The sample count is turned into seconds at a fixed 16000 samples a second.
  const double audio_s = static_cast<double>(n_samples) / 16000.0;
  std::fprintf(stderr, "omniasr: =========== performance report ===========\n");
  std::fprintf(stderr, "omniasr: audio:            %.2f s\n", audio_s);
  std::fprintf(stderr, "omniasr: normalize:        %.1f ms\n", ms(p.normalize_us));
  std::fprintf(stderr, "omniasr: encoder alloc:    %.1f ms (%d nodes)\n", ms(p.enc_alloc_us), p.enc_nodes);
  std::fprintf(stderr, "omniasr: encoder compute:  %.1f ms\n", ms(p.enc_compute_us));
  std::fprintf(stderr, "omniasr: encoder read:     %.1f ms\n", ms(p.enc_read_us));
  std::fprintf(stderr, "omniasr: prefill alloc:    %.1f ms (%d nodes)\n", ms(p.prefill_alloc_us), p.prefill_nodes);
  std::fprintf(stderr, "omniasr: prefill compute:  %.1f ms\n", ms(p.prefill_compute_us));
  std::fprintf(stderr, "omniasr: decode alloc:     %.1f ms (%d steps, %d nodes)\n", ms(p.decode_alloc_us),
               p.decode_steps, p.decode_nodes);
  std::fprintf(stderr, "omniasr: decode compute:   %.1f ms\n", ms(p.decode_compute_us));
  std::fprintf(stderr, "omniasr: readback:         %.1f ms\n", ms(p.readback_us));
  std::fprintf(stderr, "omniasr: total:            %.1f ms\n", ms(p.total_us));
  if (p.total_us > 0) {
    // Audio time divided by processing time, so larger is faster: 30 s handled in 2 s prints
    // 15.00x. The test above prevents a division by zero.
    std::fprintf(stderr, "omniasr: realtime factor:  %.2fx\n", audio_s / (static_cast<double>(p.total_us) / 1e6));
  }
}

omniasr_result* omniasr_transcribe_with_probs(omniasr_context* ctx, const float* pcm, int32_t n_samples) {
  // A CTC model is turned away here, before any encoding, because it produces no token
  // probabilities.
  if (ctx == nullptr || pcm == nullptr || n_samples < 1 || ctx->model_type != 1) return nullptr;
  std::vector<int32_t> ids;
  std::vector<float> probs;
  char* text = transcribe(ctx, pcm, n_samples, nullptr, nullptr, &ids, &probs);
  if (text == nullptr) return nullptr;
  orvikasr::core_audio_llm::Scored kept;
  for (size_t i = 0; i < ids.size(); ++i) {
    const int32_t id = ids[i];
    // Leaves out the same four special ids as ids_text, so that they do not appear among the
    // scored tokens of a text that lacks them.
    if (id == ctx->bos_id || id == ctx->eos_id || id == ctx->pad_id || id == ctx->unk_id) continue;
    kept.ids.push_back(id);
    // ids and probs run in parallel by position i, so the index must be that of the unfiltered
    // list. An id without a probability gets 0.
    kept.probs.push_back(i < probs.size() ? probs[i] : 0.0f);
  }
  return orvikasr::core_audio_llm::scored_result(text, kept, omniasr_result_free);
}

void omniasr_result_free(omniasr_result* result) {
  orvikasr::core_token_result::release(result);
}

namespace orvikasr::omniasr {

// Applies the length formula of the convolution stack without building a graph. A layer with a
// kernel of 10 and stride 5 turns 16000 samples into (16000 - 10) / 5 + 1 = 3199 frames, and the
// next layer starts from those.
int64_t frame_count(const omniasr_context& ctx, int64_t n_samples) {
  int64_t t = n_samples;
  for (int32_t i = 0; i < ctx.n_cnn_layers; ++i) {
    const ggml_tensor* w =
        static_cast<size_t>(i) < ctx.w.cnn.size() ? ctx.w.cnn[static_cast<size_t>(i)].conv_w : nullptr;
    const int64_t k = w != nullptr ? w->ne[0] : 1;
    // The division cannot replace this test: for 9 samples and a kernel of 10, (9 - 10) / 5 rounds
    // to 0, and adding 1 would claim a frame that does not exist.
    if (t < k) return 0;
    t = (t - k) / stride_of(ctx, i) + 1;
  }
  return t;
}

std::vector<int32_t> ctc_greedy(const float* logits, int32_t V, int32_t T) {
  // greedy takes the frame count before the vocabulary size, the opposite of this function's own
  // order. The final 0 is the blank id, the one print_ctc_stats shows as well.
  return core_ctc_beam::greedy(logits, T, V, 0);
}

std::string ids_text(const omniasr_context& ctx, const std::vector<int32_t>& ids, size_t* untrimmed) {
  std::string text;
  for (const int32_t id : ids) {
    if (id == ctx.bos_id || id == ctx.eos_id || id == ctx.pad_id || id == ctx.unk_id) continue;
    // Ids without a vocabulary entry add nothing to the text; the test also keeps the index below
    // in range.
    if (id < 0 || static_cast<size_t>(id) >= ctx.vocab.size()) continue;
    text += core_spm::marks_to_spaces(ctx.vocab[static_cast<size_t>(id)]);
  }
  // Taken before the trimming, so it can exceed the length of the returned text.
  if (untrimmed != nullptr) *untrimmed = text.size();
  const size_t a = text.find_first_not_of(' ');
  // A text of nothing but spaces ends here; going on would compute with npos.
  if (a == std::string::npos) return "";
  const size_t b = text.find_last_not_of(' ');
  // Both positions are inclusive, hence the + 1: for "  hi " a is 2 and b is 3, which gives a
  // length of 2.
  return text.substr(a, b - a + 1);
}

namespace {
std::atomic<int> g_bench{-1};  // -1: not read yet
}  // namespace

std::string dump_dir() {
  // Read anew for each call, unlike the timing switch, so dumping can be turned on and off while
  // the process runs.
  const char* d = orvikasr_env::get("ORVIKASR_OMNIASR_DUMP_DIR", nullptr);
  if (d == nullptr || *d == '\0') return {};
  struct stat st {};
  // Creating a file in a directory needs search permission as well as write permission, so both
  // are asked for.
  if (::stat(d, &st) != 0 || !S_ISDIR(st.st_mode) || ::access(d, W_OK | X_OK) != 0) {
    std::fprintf(stderr, "omniasr: dump directory '%s' is not a writable directory; nothing is dumped\n", d);
    return {};
  }
  return d;
}

bool dump_floats(const std::string& dir, const char* name, const float* data, size_t n, std::string* path) {
  *path = dir + "/" + name + ".bin";
  std::FILE* f = core_dev_dump::open(path->c_str(), core_dev_dump::Mode::kTruncate);
  bool ok = f != nullptr;
  if (ok) {
    ok = n == 0 || std::fwrite(data, sizeof(float), n, f) == n;
    // fclose stands on the left so that it runs even after a failed write; the other way round the
    // file would stay open. Its result counts because buffered data may first fail to reach the
    // disk on closing.
    ok = std::fclose(f) == 0 && ok;
  }
  if (!ok) std::fprintf(stderr, "omniasr: cannot write the dump file '%s'\n", path->c_str());
  return ok;
}

bool bench_on() {
  // The environment is read once and the answer kept. Two threads that both see -1 each read the
  // variable and store what they find, so no lock is needed.
  int v = g_bench.load();
  if (v < 0) {
    v = orvikasr_env::truth(orvikasr_env::get("ORVIKASR_OMNIASR_BENCH", nullptr), orvikasr_env::Rule::kFirstCharNotZero)
            ? 1
            : 0;
    g_bench.store(v);
  }
  return v == 1;
}

bool perf_report_wanted(int32_t verbosity) {
  if (verbosity >= 2) return true;
  // A rule of its own, apart from bench_on: any non-empty value asks for the report, and the
  // variable is read again on each call.
  const char* v = orvikasr_env::get("ORVIKASR_OMNIASR_BENCH", nullptr);
  return v != nullptr && *v != '\0';
}

namespace detail {
// Back to -1, so that the next bench_on reads the environment again.
void reset_switches_for_tests() { g_bench.store(-1); }
}  // namespace detail

// Shifts the samples to mean 0 and scales them to a variance of about 1, so the encoder's input
// does not depend on the recording level. For 0.5 and -0.5 the mean is 0 and the variance 0.25,
// the scale is close to 2, and the result is close to 1 and -1.
void normalize_pcm(std::vector<float>& x) {
  if (x.empty()) return;
  // Sums in double, because a float total over many samples would lose the small ones.
  double sum = 0.0;
  for (const float v : x) sum += v;
  const double mean = sum / static_cast<double>(x.size());
  double var = 0.0;
  for (const float v : x) var += (v - mean) * (v - mean);
  var /= static_cast<double>(x.size());
  // The small constant keeps the root above zero. For a constant input the variance is 0 and the
  // scale about 316, but every difference from the mean is 0, so the result is zeros and not NaN.
  const float scale = 1.0f / std::sqrt(static_cast<float>(var) + 1e-5f);
  for (float& v : x) v = static_cast<float>(v - mean) * scale;
}

}  // namespace orvikasr::omniasr
