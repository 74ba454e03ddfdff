// Gemma-4 E2B: loading with the derived tables and its checks, the log-mel
// front end, the conformer encoder, the decoder on the shared step (local
// and full layers, per-layer embeddings, shared keys and values), the
// prompt, greedy, sampled or beam decoding, and the transcription calls.
#include "families/gemma4_e2b/gemma4_e2b.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/blocks/audio_llm.h"
#include "core/blocks/llm_decoder.h"
#include "core/decoding/beam_decode.h"
#include "core/decoding/kv_cache.h"
#include "core/decoding/llm_decode_loops.h"
#include "core/files/gguf_loader.h"
#include "core/kernels/conv2d.h"
#include "core/kernels/fft.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/context_params.h"
#include "core/runtime/env.h"
#include "core/text/bpe.h"
#include "core/transcript/token_result.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"
#include "language_names.h"

namespace orvikasr::gemma4_e2b_impl {

constexpr const char* kTag = "gemma4_e2b";
constexpr size_t kLlmNodes = 32768;
constexpr size_t kSchedNodes = 40960;
constexpr size_t kEncNodes = 131072;
// Together with kEncNodes this sizes the metadata arena that encode() allocates; a graph with more
// tensors than this would not fit there.
constexpr size_t kEncTensors = 32768;
constexpr int kMels = 128;
// At a hop of 160 samples and 16 kHz this is 30 seconds of audio; transcribe_impl hands the
// encoder no frames beyond it.
constexpr int kMaxFrames = 3000;
// The bound on new tokens in both the greedy and the beam loop. It stays below the 512 positions
// that kv_capacity_for leaves free behind the prompt it is given.
constexpr int kMaxTokens = 256;
constexpr int kPleDim = 256;

// Bounds around one linear layer, on its input and on its output. An infinite bound means no
// limit, and clamped() leaves a clamp out of the graph when both bounds of a pair are infinite, so
// a model without these scalars pays nothing for them.
struct Clamp {
  float in_min = -INFINITY, in_max = INFINITY, out_min = -INFINITY, out_max = INFINITY;
};

// Null pointers carry meaning here: a null ffn1_up, conv_gate or ffn2_up switches that whole
// module off in encode(), and a null out_ln or per_dim_scale drops that one step. The attention
// tensors have no such branch, and check_model refuses a layer that lacks one.
struct EncLayer {
  ggml_tensor *ffn1_pre = nullptr, *ffn1_up = nullptr, *ffn1_down = nullptr, *ffn1_post = nullptr;
  Clamp c_ffn1_up, c_ffn1_down;
  ggml_tensor* attn_pre = nullptr;
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
  ggml_tensor* per_dim_scale = nullptr;
  ggml_tensor* rel_k = nullptr;
  ggml_tensor* attn_post = nullptr;
  Clamp c_q, c_k, c_v, c_o;
  ggml_tensor *conv_pre = nullptr, *conv_gate = nullptr, *conv_dw = nullptr, *conv_ln = nullptr, *conv_out = nullptr;
  Clamp c_gate, c_out;
  ggml_tensor *ffn2_pre = nullptr, *ffn2_up = nullptr, *ffn2_down = nullptr, *ffn2_post = nullptr;
  Clamp c_ffn2_up, c_ffn2_down;
  ggml_tensor* out_ln = nullptr;
};

}  // namespace orvikasr::gemma4_e2b_impl

// The decoder's keys (core_audio_llm::LlmKeys) with this family's defaults,
// the encoder's and the decoder's own; the decoder layers, backends,
// weights, scheduler, first cache and vocabulary in `core`.
struct gemma4_e2b_context : orvikasr::core_audio_llm::LlmKeys {
  gemma4_e2b_context() : LlmKeys{35, 1536, 8, 1, 256, 6144, 262144, 131072, 10000.0f, 1e-6f} {}

  // Hyper-parameters.
  uint32_t a_hidden = 1024, a_layers = 12, a_heads = 8, a_kernel = 5, a_chunk = 12, a_left = 13, a_out = 1536;
  float a_residual = 0.5f, a_cap = 50.0f;
  uint32_t global_head_dim = 256, sliding_window = 512, n_kv_shared = 0;
  float rope_theta_full = 1000000.0f, partial_rotary = 0.25f, softcap = 30.0f;
  bool double_wide_mlp = false, k_eq_v = false;
  // Derived by read_keys as a_hidden / a_heads, with the defaults 1024 / 8 = 128; check_ranges
  // refuses a division that leaves a remainder.
  int32_t a_head_dim = 0;

  // These are starting values: init() replaces them with the ids of the matching vocabulary
  // pieces. A negative id means the model has no such token, and prompt_ids then leaves it out or
  // puts a substitute in its place.
  int32_t bos = 2, eos = 1, pad = 0, start_of_turn = -1, end_of_turn = -1, audio_soft = -1;
  // One entry per decoder layer, 1 for a full layer and 0 for a local one. The entries are
  // compared with each other and with 1, so they must stay normalized to these two values.
  std::vector<int32_t> full_layer_mask;
  // For each decoder layer the index of the earlier layer whose keys and values it reads, or -1
  // when it computes its own.
  std::vector<int32_t> kv_donor;

  ggml_tensor *sub_conv0 = nullptr, *sub_norm0 = nullptr, *sub_conv1 = nullptr, *sub_norm1 = nullptr,
              *sub_proj = nullptr;
  ggml_tensor *out_proj = nullptr, *out_proj_b = nullptr, *embed_proj = nullptr;
  ggml_tensor *embed_per_layer = nullptr, *ple_model_proj = nullptr, *ple_proj_norm = nullptr;
  std::vector<orvikasr::gemma4_e2b_impl::EncLayer> enc;
  // Runs parallel to core.layers: entry i holds the options of layer i, so both vectors are sized
  // together in bind().
  std::vector<orvikasr::core_llm::LayerOptions> dec_opts;
  orvikasr::core_llm::Options opts;

  orvikasr::core_audio_llm::Core core;

  int32_t verbosity = 1;
  float temperature = 0.0f;
  int32_t beam = 1;
  std::string ask;
  std::string path;
  // The encoder graph's metadata arena, allocated on the first encode() and reused afterwards.
  std::vector<uint8_t> enc_meta;
  std::vector<float> window;
  std::vector<float> fb;
  // The token ids behind the rows of the next decoder step, from which the per-layer embeddings
  // are looked up. They must match the rows in number and order, which is why embed_tokens,
  // generate and run_llm_kv all maintain them.
  std::vector<int32_t> ple_ids;
  // The full layers' cache when their heads are wider than the local ones.
  orvikasr::core_kv_cache::Cache kv_full;
  bool has_full_cache = false;

  // The decoder as the shared step runs it: the core's layers (the output
  // head tied to the embedding) with this family's layer options.
  orvikasr::core_llm::Model llm() {
    // The model holds raw pointers into this context's vectors, so it is valid only until dec_opts
    // or ple_ids is resized or reassigned. Callers therefore finish their changes to ple_ids first
    // and ask for a new model at each step.
    opts.layers = dec_opts.data();
    opts.ple_ids = ple_ids.data();
    opts.second_cache = has_full_cache ? &kv_full : nullptr;
    orvikasr::core_llm::Model m = core.model();
    m.options = &opts;
    return m;
  }
};

namespace orvikasr::gemma4_e2b_impl {

namespace {

using core_graph_ops::copy_text;
using core_graph_ops::meta_ctx;
using Floats = std::unique_ptr<float, decltype(&std::free)>;

// The variable is read once per process; changing it after the first model has been opened has no
// effect.
bool embed_fast() {
  static const bool on =
      orvikasr_env::flag("ORVIKASR_GEMMA4_E2B_EMBED_FAST", orvikasr_env::Rule::kOnUnlessFirstCharZero);
  return on;
}

// The bench switch: present (any value) turns the stage lines on; the timer
// lines need a value that does not begin with '0'.
struct BenchSwitch {
  bool present = false;
  bool timers = false;
};

// The newer variable wins, and the older one is consulted, with a warning, only when the newer is
// unset. An empty value or "0" still counts as present: it turns the stage lines on and leaves the
// timer lines off.
const BenchSwitch& bench() {
  static std::once_flag once;
  static BenchSwitch b;
  std::call_once(once, [] {
    const char* v = orvikasr_env::value("ORVIKASR_GEMMA4_E2B_BENCH");
    if (v == nullptr) {
      v = orvikasr_env::value("GEMMA4_E2B_BENCH");
      if (v != nullptr) orvikasr_env::warn_deprecated("GEMMA4_E2B_BENCH", "ORVIKASR_GEMMA4_E2B_BENCH");
    }
    b.present = v != nullptr;
    b.timers = v != nullptr && v[0] != '\0' && v[0] != '0';
  });
  return b;
}

// Measures from construction to the end of the enclosing scope, so the extra braces around single
// calls in generate() and transcribe_impl() decide what is timed. Only the label's pointer is
// kept, so the text must outlive the timer; the callers pass literals. Copying is disabled because
// each copy would print its own line.
class BenchTimer {
 public:
  explicit BenchTimer(const char* label) : label_(label), start_(std::chrono::steady_clock::now()) {}
  ~BenchTimer() {
    if (!bench().timers) return;
    std::fprintf(stderr, "  gemma4_e2b_bench: %-22s %.2f ms\n", label_, ms());
  }
  double ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  }
  BenchTimer(const BenchTimer&) = delete;
  BenchTimer& operator=(const BenchTimer&) = delete;

 private:
  const char* label_;
  std::chrono::steady_clock::time_point start_;
};

// Lets init() hold the half-built context in a unique_ptr, so that each early return releases
// whatever has been loaded so far.
struct CtxFree {
  void operator()(gemma4_e2b_context* c) const { gemma4_e2b_free(c); }
};

// Computes log(1 + e^v). Above 20 the 1 adds about 2e-9, less than a float near 20 can resolve, so
// v itself is returned and e^v cannot overflow; below -20 the logarithm equals e^v to float
// precision. softplus(0) is 0.6931.
float softplus(float v) {
  if (v > 20.0f) return v;
  if (v < -20.0f) return std::exp(v);
  return std::log1p(std::exp(v));
}

using Ctx = gemma4_e2b_context;
using core_audio_llm::LlmKeys;
using core_keys::floats;
using core_keys::ints;

// The keys with the ranges the graphs support: the encoder's, the decoder's
// shared rows, then the decoder's own (the full layers' head size defaults
// to the local one).
const std::vector<core_keys::Key<Ctx>>& audio_table() {
  // conv_kernel_size and output_proj_dims carry no range here: check_model takes the kernel length
  // and the output width from the tensors themselves.
  static const std::vector<core_keys::Key<Ctx>> keys = {
      {"gemma4e2b.audio.hidden_size", &Ctx::a_hidden, ints<Ctx>(1, 1u << 16)},
      {"gemma4e2b.audio.num_layers", &Ctx::a_layers, ints<Ctx>(1, 1024)},
      {"gemma4e2b.audio.num_heads", &Ctx::a_heads, ints<Ctx>(1, 1024)},
      {"gemma4e2b.audio.conv_kernel_size", &Ctx::a_kernel},
      {"gemma4e2b.audio.chunk_size", &Ctx::a_chunk, ints<Ctx>(1, 4096)},
      {"gemma4e2b.audio.context_left", &Ctx::a_left, ints<Ctx>(1, 4096)},
      {"gemma4e2b.audio.output_proj_dims", &Ctx::a_out},
      {"gemma4e2b.audio.residual_weight", &Ctx::a_residual, floats<Ctx>(-1e6f, true, 1e6f)},
      {"gemma4e2b.audio.attention_logit_cap", &Ctx::a_cap, floats<Ctx>(0.0f, false, 1e9f)},
  };
  return keys;
}

const std::vector<core_keys::Key<LlmKeys>>& llm_table() {
  static const std::vector<core_keys::Key<LlmKeys>> keys = [] {
    // The names are matched by position in llm_keys, so their order must not change. The three
    // rows narrowed below get tighter limits than the shared table gives them.
    const char* const names[10] = {"num_layers",        "hidden_size", "num_heads",
                                   "num_kv_heads",      "head_dim",    "intermediate_size",
                                   "vocab_size",        "max_position_embeddings",
                                   "rope_theta",        "rms_norm_eps"};
    std::vector<core_keys::Key<LlmKeys>> rows = core_audio_llm::llm_keys("gemma4e2b.llm.", names);
    core_keys::narrow(rows, "gemma4e2b.llm.head_dim", ints<LlmKeys>(1, 1u << 14));
    core_keys::narrow(rows, "gemma4e2b.llm.max_position_embeddings", ints<LlmKeys>(1, 1u << 26));
    core_keys::narrow(rows, "gemma4e2b.llm.rope_theta", floats<LlmKeys>(0.0f, true, 1e12f));
    return rows;
  }();
  return keys;
}

const std::vector<core_keys::Key<Ctx>>& decoder_table() {
  static const std::vector<core_keys::Key<Ctx>> keys = {
      {"gemma4e2b.llm.global_head_dim", &Ctx::global_head_dim, ints<Ctx>(1, 1u << 14)},
      {"gemma4e2b.llm.sliding_window", &Ctx::sliding_window},
      {"gemma4e2b.llm.num_kv_shared_layers", &Ctx::n_kv_shared},
      {"gemma4e2b.llm.rope_theta_full", &Ctx::rope_theta_full, floats<Ctx>(0.0f, true, 1e12f)},
      {"gemma4e2b.llm.partial_rotary_factor", &Ctx::partial_rotary, floats<Ctx>(0.0f, true, 1.0001f)},
      {"gemma4e2b.llm.final_logit_softcapping", &Ctx::softcap, core_keys::finite<Ctx>()},
      {"gemma4e2b.llm.use_double_wide_mlp", &Ctx::double_wide_mlp},
      {"gemma4e2b.llm.attention_k_eq_v", &Ctx::k_eq_v},
  };
  return keys;
}

// Runs before any range check, so nothing here may rely on sensible values; that is why the
// division for a_head_dim tests for zero heads.
void read_keys(gemma4_e2b_context& c, const gguf_context* g) {
  core_keys::read(g, audio_table(), c);
  core_keys::read(g, llm_table(), static_cast<LlmKeys&>(c));
  // This has to stand between the two reads: after the decoder's shared keys, so that it copies
  // the file's local head size, and before decoder_table, so that a global_head_dim key in the
  // file can still replace it. infer_full_layers relies on the two being equal when the file gives
  // no separate size.
  c.global_head_dim = c.llm_head_dim;
  core_keys::read(g, decoder_table(), c);
  c.a_head_dim = c.a_heads > 0 ? static_cast<int32_t>(c.a_hidden / c.a_heads) : 0;
}

// Values no graph can run: refused before anything is sized from them.
bool check_ranges(const gemma4_e2b_context& c, const gguf_context* g) {
  // Each check is called before "&& ok" is evaluated, so one load reports the problems of all
  // three tables and not just the first.
  bool ok = core_keys::check(audio_table(), c, kTag);
  ok = core_keys::check(llm_table(), static_cast<const LlmKeys&>(c), kTag) && ok;
  ok = core_keys::check(decoder_table(), c, kTag) && ok;
  // Leaves before the products and remainders below, which are meant for values already in range.
  if (!ok) return false;
  // Integer division drops a remainder, and multiplying back reveals it: 1024 values over 8 heads
  // give 128 * 8 = 1024, whereas 6 heads give 170 * 6 = 1020 and the file is refused.
  if (c.a_head_dim * c.a_heads != c.a_hidden) {
    std::fprintf(stderr,
                 "gemma4_e2b: gemma4e2b.audio.hidden_size %u is not a multiple of gemma4e2b.audio.num_heads %u\n",
                 c.a_hidden, c.a_heads);
    ok = false;
  }
  if (c.llm_heads % c.llm_kv_heads != 0) {
    std::fprintf(stderr, "gemma4_e2b: gemma4e2b.llm.num_heads %u is not a multiple of gemma4e2b.llm.num_kv_heads %u\n",
                 c.llm_heads, c.llm_kv_heads);
    ok = false;
  }
  // The mask is optional, but when present its element type has to be settled here, because
  // read_tables casts the raw array data to int32_t.
  const int64_t mk = gguf_find_key(g, "gemma4e2b.llm.layer_full_mask");
  if (mk >= 0 && (gguf_get_kv_type(g, mk) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, mk) != GGUF_TYPE_INT32)) {
    std::fprintf(stderr, "gemma4_e2b: gemma4e2b.llm.layer_full_mask is not an array of 32-bit integers\n");
    ok = false;
  }
  return ok;
}

// Needs the layer count to have passed check_ranges, since the mask is sized from it. A mask array
// shorter than the decoder leaves the remaining layers local, and surplus entries are ignored.
void read_tables(gemma4_e2b_context& c, const gguf_context* g) {
  c.full_layer_mask.assign(c.llm_layers, 0);
  const int64_t mk = gguf_find_key(g, "gemma4e2b.llm.layer_full_mask");
  if (mk >= 0) {
    const auto* v = static_cast<const int32_t*>(gguf_get_arr_data(g, mk));
    const size_t n = std::min<size_t>(gguf_get_arr_n(g, mk), c.llm_layers);
    for (size_t i = 0; i < n; ++i) c.full_layer_mask[i] = v[i] != 0 ? 1 : 0;
  }
  // Of equal pieces the first keeps its id; of equal merges the last its rank.
  core_audio_llm::read_bpe(g, c.core.vocab, c.core.map, c.core.merges, true, false);
}

// A missing tensor is not an error at this point: it stays null, is mentioned at verbosity 2, and
// check_model decides later whether the graphs can do without it.
ggml_tensor* find(gemma4_e2b_context& c, const std::string& name) {
  ggml_tensor* t = core_gguf::try_get(c.core.wl.tensors, name.c_str());
  if (t == nullptr && c.verbosity >= 2) std::fprintf(stderr, "gemma4_e2b: tensor '%s' not found\n", name.c_str());
  return t;
}

// An absent scalar yields the caller's default and is no failure. A tensor of the wrong type or
// size, or one holding NaN, clears `ok` but lets loading go on, so that all bad scalars are
// reported in one run. `ok` is never set back to true here.
float scalar_of(gemma4_e2b_context& c, const std::string& name, float missing, bool& ok) {
  ggml_tensor* t = core_gguf::try_get(c.core.wl.tensors, name.c_str());
  if (t == nullptr) return missing;
  if (t->type != GGML_TYPE_F32 || ggml_nelements(t) != 1) {
    std::fprintf(stderr, "gemma4_e2b: tensor '%s' is not one F32 value\n", name.c_str());
    ok = false;
    return missing;
  }
  float v = missing;
  ggml_backend_tensor_get(t, &v, 0, sizeof v);
  if (std::isnan(v)) {
    std::fprintf(stderr, "gemma4_e2b: tensor '%s' holds NaN\n", name.c_str());
    ok = false;
    return missing;
  }
  return v;
}

// Reads the four bounds of one linear layer under names such as "audio.layers.3.attn.q.input_min".
// A bound that is absent becomes the infinity that means no limit on its side.
Clamp load_clamp(gemma4_e2b_context& c, uint32_t layer, const char* name, bool& ok) {
  char buf[128];
  auto n = [&](const char* part) {
    std::snprintf(buf, sizeof buf, "audio.layers.%u.%s.%s", layer, name, part);
    return std::string(buf);
  };
  Clamp r;
  r.in_min = scalar_of(c, n("input_min"), -INFINITY, ok);
  r.in_max = scalar_of(c, n("input_max"), INFINITY, ok);
  r.out_min = scalar_of(c, n("output_min"), -INFINITY, ok);
  r.out_max = scalar_of(c, n("output_max"), INFINITY, ok);
  return r;
}

// The encoder layer's tensors and clamps, "audio.layers.<i>." + name.
struct EncSlot {
  // Pairs a member of EncLayer with its tensor name, so that bind() fills a layer in one loop. A
  // new encoder tensor needs a member, a row in the table below and, if the graph cannot run
  // without it, a test in check_model.
  ggml_tensor* EncLayer::*tensor;
  const char* suffix;
};
constexpr EncSlot kEncSlots[] = {
    {&EncLayer::ffn1_pre, "ffn1.pre_ln.weight"},   {&EncLayer::ffn1_up, "ffn1.up.weight"},
    {&EncLayer::ffn1_down, "ffn1.down.weight"},    {&EncLayer::ffn1_post, "ffn1.post_ln.weight"},
    {&EncLayer::attn_pre, "attn_pre_ln.weight"},   {&EncLayer::q, "attn.q.weight"},
    {&EncLayer::k, "attn.k.weight"},               {&EncLayer::v, "attn.v.weight"},
    {&EncLayer::o, "attn.o.weight"},               {&EncLayer::per_dim_scale, "attn.per_dim_scale"},
    {&EncLayer::rel_k, "attn.rel_k.weight"},       {&EncLayer::attn_post, "attn_post_ln.weight"},
    {&EncLayer::conv_pre, "conv.pre_ln.weight"},   {&EncLayer::conv_gate, "conv.gate_proj.weight"},
    {&EncLayer::conv_dw, "conv.dw_conv.weight"},   {&EncLayer::conv_ln, "conv.conv_ln.weight"},
    {&EncLayer::conv_out, "conv.out_proj.weight"}, {&EncLayer::ffn2_pre, "ffn2.pre_ln.weight"},
    {&EncLayer::ffn2_up, "ffn2.up.weight"},        {&EncLayer::ffn2_down, "ffn2.down.weight"},
    {&EncLayer::ffn2_post, "ffn2.post_ln.weight"}, {&EncLayer::out_ln, "out_ln.weight"},
};
struct ClampSlot {
  Clamp EncLayer::*clamp;
  const char* name;
};
constexpr ClampSlot kClampSlots[] = {
    {&EncLayer::c_ffn1_up, "ffn1.up"},   {&EncLayer::c_ffn1_down, "ffn1.down"}, {&EncLayer::c_q, "attn.q"},
    {&EncLayer::c_k, "attn.k"},          {&EncLayer::c_v, "attn.v"},            {&EncLayer::c_o, "attn.o"},
    {&EncLayer::c_gate, "conv.gate_proj"}, {&EncLayer::c_out, "conv.out_proj"}, {&EncLayer::c_ffn2_up, "ffn2.up"},
    {&EncLayer::c_ffn2_down, "ffn2.down"},
};

// The decoder layer's names, "llm.layers.<i>." + name (or the second name
// when the first is absent), in the order of core_audio_llm::llm_layer_slot;
// then the layer options'.
const char* const kLlmNames[11][2] = {
    {"attn_norm.weight", nullptr},    {"attn.q.weight", "attn.q_proj.weight"},
    {"attn.k.weight", "attn.k_proj.weight"}, {"attn.v.weight", "attn.v_proj.weight"},
    {"attn.o_proj.weight", "attn.o.weight"}, {"attn.q_norm.weight", nullptr},
    {"attn.k_norm.weight", nullptr},  {"pre_ffn_norm.weight", nullptr},
    {"ffn.gate.weight", nullptr},     {"ffn.up.weight", nullptr},
    {"ffn.down.weight", nullptr},
};
struct OptionSlot {
  ggml_tensor* core_llm::LayerOptions::*tensor;
  const char* suffix;
};
constexpr OptionSlot kOptionSlots[] = {
    {&core_llm::LayerOptions::post_attn_norm, "post_attn_norm.weight"},
    {&core_llm::LayerOptions::post_ffn_norm, "post_ffn_norm.weight"},
    {&core_llm::LayerOptions::ple_gate, "ple_gate.weight"},
    {&core_llm::LayerOptions::ple_proj, "ple_proj.weight"},
    {&core_llm::LayerOptions::ple_post_norm, "post_ple_norm.weight"},
    {&core_llm::LayerOptions::layer_scalar, "layer_scalar"},
};

// Looks up the tensors the graphs may use and stores the pointers. The result is false only for a
// bad clamp scalar; absent tensors are left null for check_model, which knows which of them are
// optional.
bool bind(gemma4_e2b_context& c) {
  bool ok = true;
  c.sub_conv0 = find(c, "audio.subsample.conv0.weight");
  c.sub_norm0 = find(c, "audio.subsample.norm0.weight");
  c.sub_conv1 = find(c, "audio.subsample.conv1.weight");
  c.sub_norm1 = find(c, "audio.subsample.norm1.weight");
  c.sub_proj = find(c, "audio.subsample.input_proj.weight");
  c.out_proj = find(c, "audio.output_proj.weight");
  c.out_proj_b = find(c, "audio.output_proj.bias");
  c.embed_proj = find(c, "audio.embed_proj.weight");
  c.core.embd = find(c, "llm.embed_tokens.weight");
  // The output head is the embedding matrix itself, so its row count also fixes the number of
  // logits.
  c.core.output = c.core.embd;
  c.embed_per_layer = find(c, "llm.embed_tokens_per_layer.weight");
  c.ple_model_proj = find(c, "llm.per_layer_model_projection.weight");
  c.ple_proj_norm = find(c, "llm.per_layer_projection_norm.weight");
  c.core.final_norm = find(c, "llm.norm.weight");
  // The results of these two lookups are dropped; they matter only for the message at verbosity 2.
  // The front end runs on the window and filters that init() computes.
  find(c, "audio.mel_window");
  find(c, "audio.mel_filters");
  c.enc.resize(c.a_layers);
  for (uint32_t i = 0; i < c.a_layers; ++i) {
    char buf[128];
    EncLayer& l = c.enc[i];
    for (const EncSlot& slot : kEncSlots) {
      std::snprintf(buf, sizeof buf, "audio.layers.%u.%s", i, slot.suffix);
      l.*slot.tensor = find(c, buf);
    }
    for (const ClampSlot& slot : kClampSlots) l.*slot.clamp = load_clamp(c, i, slot.name, ok);
  }
  c.core.layers.resize(c.llm_layers);
  c.dec_opts.resize(c.llm_layers);
  for (uint32_t i = 0; i < c.llm_layers; ++i) {
    char buf[128];
    auto t = [&](const char* suffix, const char* alt) {
      std::snprintf(buf, sizeof buf, "llm.layers.%u.%s", i, suffix);
      ggml_tensor* x = core_gguf::try_get(c.core.wl.tensors, buf);
      if (x == nullptr && alt != nullptr) {
        std::snprintf(buf, sizeof buf, "llm.layers.%u.%s", i, alt);
        x = core_gguf::try_get(c.core.wl.tensors, buf);
      }
      // The buffer holds the last name tried, so for a tensor with two spellings the message shows
      // the second one.
      if (x == nullptr && c.verbosity >= 2) std::fprintf(stderr, "gemma4_e2b: tensor '%s' not found\n", buf);
      return x;
    };
    for (int k = 0; k < 11; ++k) {
      *core_audio_llm::llm_layer_slot(c.core.layers[i], k) = t(kLlmNames[k][0], kLlmNames[k][1]);
    }
    core_llm::LayerOptions& lo = c.dec_opts[i];
    for (const OptionSlot& slot : kOptionSlots) lo.*slot.tensor = t(slot.suffix, nullptr);
  }
  return ok;
}

// Fills the mask from the tensor shapes when it has no full layer so far. The second dimension of
// a query matrix is heads times head size, so with 8 heads a local size of 256 shows as 2048 and a
// full size of 512 as 4096; the layers with the widest query become full. If all queries are
// equally wide there is nothing to tell apart and the mask stays zero. Donors, layer options and
// the decoder's shape depend on the result, so this must come before them.
void infer_full_layers(gemma4_e2b_context& c) {
  if (std::find(c.full_layer_mask.begin(), c.full_layer_mask.end(), 1) != c.full_layer_mask.end()) return;
  int64_t lo = -1, hi = -1;
  for (const core_llm::Layer& l : c.core.layers) {
    if (l.q == nullptr) continue;
    lo = lo < 0 ? l.q->ne[1] : std::min(lo, l.q->ne[1]);
    hi = std::max(hi, l.q->ne[1]);
  }
  if (lo < 0 || lo >= hi) return;
  // Equal sizes mean the file gave no separate size for the full layers, so both are taken from
  // the shapes. Sizes that already differ are kept.
  if (c.llm_head_dim == c.global_head_dim) {
    c.llm_head_dim = c.llm_heads > 0 ? static_cast<uint32_t>(lo / c.llm_heads) : 0;
    c.global_head_dim = c.llm_heads > 0 ? static_cast<uint32_t>(hi / c.llm_heads) : 0;
  }
  int n_full = 0;
  for (size_t i = 0; i < c.core.layers.size(); ++i) {
    if (c.core.layers[i].q != nullptr && c.core.layers[i].q->ne[1] == hi) {
      c.full_layer_mask[i] = 1;
      ++n_full;
    }
  }
  std::fprintf(stderr,
               "gemma4_e2b: inferred layer_full_mask: %d full / %u total (local head_dim=%u, full head_dim=%u)\n",
               n_full, c.llm_layers, c.llm_head_dim, c.global_head_dim);
}

// Folds the constant part of the query scaling into the weights, so that attention_block needs a
// single multiplication. The tensors are overwritten in place, which means this may run once per
// load only: a second pass would apply the softplus to values already transformed.
bool rewrite_query_scales(gemma4_e2b_context& c) {
  const float inv = 1.0f / std::sqrt(static_cast<float>(c.a_head_dim));
  for (EncLayer& l : c.enc) {
    ggml_tensor* t = l.per_dim_scale;
    if (t == nullptr || ggml_nelements(t) != c.a_head_dim) continue;
    if (t->type != GGML_TYPE_F32) {
      std::fprintf(stderr, "gemma4_e2b: tensor '%s' is stored as %s, but F32 is needed\n", ggml_get_name(t),
                   ggml_type_name(t->type));
      return false;
    }
    std::vector<float> v(static_cast<size_t>(c.a_head_dim));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    // 0.6931472 is softplus(0), so a stored zero gives exactly the usual 1/sqrt(d) scale: with d =
    // 128 it becomes 0.0884.
    for (float& x : v) x = softplus(x) * inv / 0.6931472f;
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
  }
  return true;
}

// The last n_kv_shared layers each borrow from the nearest earlier layer of the same kind outside
// the shared group. With 6 layers, 2 shared and the mask 0 0 1 0 0 1, layer 4 takes layer 3 and
// layer 5 takes layer 2. A layer without a match keeps -1, and a shared count that is zero or not
// below the layer count disables sharing.
void assign_donors(gemma4_e2b_context& c) {
  c.kv_donor.assign(c.llm_layers, -1);
  const uint32_t S = c.n_kv_shared;
  if (S >= 1 && S < c.llm_layers) {
    const uint32_t F = c.llm_layers - S;
    for (uint32_t L = F; L < c.llm_layers; ++L) {
      // The search starts below F, so a donor has always run earlier in the same step and never
      // borrows itself.
      for (int32_t j = static_cast<int32_t>(F) - 1; j >= 0; --j) {
        if (c.full_layer_mask[static_cast<size_t>(j)] == c.full_layer_mask[L]) {
          c.kv_donor[L] = j;
          break;
        }
      }
    }
  }
  if (c.verbosity >= 1 && S != 0) {
    const auto n = std::count_if(c.kv_donor.begin(), c.kv_donor.end(), [](int32_t d) { return d >= 0; });
    std::fprintf(stderr, "gemma4_e2b: kv-share %d/%u layers reuse donor K/V\n", static_cast<int>(n), c.llm_layers);
  }
}

// Translates the keys, the mask and the donors into the options the shared decoder step reads, so
// it must follow infer_full_layers and assign_donors.
void layer_options(gemma4_e2b_context& c) {
  // A second cache is needed only if the head sizes differ and some layer is really full;
  // otherwise all layers share the first one. Donors have the same mask value as their borrowers,
  // so both always point to the same cache.
  c.has_full_cache = c.global_head_dim != c.llm_head_dim &&
                     std::find(c.full_layer_mask.begin(), c.full_layer_mask.end(), 1) != c.full_layer_mask.end();
  for (size_t i = 0; i < c.dec_opts.size(); ++i) {
    core_llm::LayerOptions& lo = c.dec_opts[i];
    const bool full = c.full_layer_mask[i] != 0;
    lo.head_dim = static_cast<int32_t>(full ? c.global_head_dim : c.llm_head_dim);
    // Full layers rotate only a part of each head: 0.25 of 256 values is 64. The lower bound of 1
    // covers factors so small that the product rounds to zero.
    lo.n_rot = full ? std::max(1, static_cast<int>(std::lround(c.partial_rotary * c.global_head_dim)))
                    : static_cast<int32_t>(c.llm_head_dim);
    lo.rope_theta = full ? c.rope_theta_full : c.rope_theta;
    lo.cache = full && c.has_full_cache ? 1 : 0;
    lo.kv_donor = c.kv_donor[i];
  }
  c.opts.attn_scale = 1.0f;
  c.opts.v_norm = true;
  c.opts.act = core_llm::FfnAct::kGeluTanh;
  // Zero stands for no soft cap, so a negative key is folded into it.
  c.opts.logit_softcap = c.softcap > 0.0f ? c.softcap : 0.0f;
  // With the default width of 1536 this multiplies token embeddings by about 39.2. The audio rows
  // are copied in after embedding and do not receive this factor.
  c.opts.embed_scale = std::sqrt(static_cast<float>(c.llm_hidden));
  c.opts.ple_embd = c.embed_per_layer;
  c.opts.ple_model_proj = c.ple_model_proj;
  c.opts.ple_proj_norm = c.ple_proj_norm;
  c.opts.ple_dim = kPleDim;
}

// Every tensor the graphs use, against the sizes they are built from.
bool check_model(gemma4_e2b_context& c) {
  using core_gguf::TensorUse;
  // Collects failures so that several mismatches are reported in one run. The function returns
  // early only where later checks would read a missing tensor or calculate with a wrong size.
  core_audio_llm::Checker ck{kTag};
  auto need = [&](const ggml_tensor* t, const std::string& what) {
    if (t == nullptr) {
      std::fprintf(stderr, "gemma4_e2b: %s is missing\n", what.c_str());
      ck.ok = false;
    }
    return t != nullptr;
  };
  const int64_t C = c.a_hidden, d = c.a_head_dim;
  // Stem: the frequency bins and channels after each step.
  int64_t freq = kMels, chans = 1;
  // Follows the shape through the stem the way stem() builds it, with padding 1 and stride 2, so
  // that a mismatch is reported by name here and not while a graph is being built.
  for (auto [conv, norm] : {std::pair{c.sub_conv0, c.sub_norm0}, std::pair{c.sub_conv1, c.sub_norm1}}) {
    if (conv == nullptr) continue;
    // The last condition keeps the kernel within the padded bins; without it the size calculated
    // below would have no meaning.
    if (conv->ne[2] != chans || conv->ne[0] < 1 || conv->ne[1] < 1 || conv->ne[0] > freq + 2) {
      std::fprintf(stderr, "gemma4_e2b: tensor '%s' does not take %lld channels of %lld bins\n", ggml_get_name(conv),
                   static_cast<long long>(chans), static_cast<long long>(freq));
      return false;
    }
    ck.type(conv, TensorUse::kConvKernel);
    // A kernel of 3 turns 128 bins into (128 + 2 - 3) / 2 + 1 = 64, and a second one turns those
    // into 32. The stem's width per frame is then 32 times the last channel count.
    freq = (freq + 2 - conv->ne[0]) / 2 + 1;
    chans = conv->ne[3];
    ck.vec(norm, chans);
  }
  int64_t width = chans * freq;
  if (c.sub_proj != nullptr) {
    ck.mat(c.sub_proj, width, C);
    width = C;
  }
  if (width != C) {
    std::fprintf(stderr, "gemma4_e2b: the stem gives %lld values per frame, the encoder takes %lld\n",
                 static_cast<long long>(width), static_cast<long long>(C));
    return false;
  }
  for (size_t i = 0; i < c.enc.size(); ++i) {
    const EncLayer& l = c.enc[i];
    const std::string at = "encoder layer " + std::to_string(i) + " ";
    // The return on a missing tensor protects the shape checks that follow, which read these
    // pointers.
    if (!need(l.attn_pre, at + "attn_pre_ln") || !need(l.q, at + "attn.q") || !need(l.k, at + "attn.k") ||
        !need(l.v, at + "attn.v") || !need(l.o, at + "attn.o") || !need(l.rel_k, at + "attn.rel_k") ||
        !need(l.attn_post, at + "attn_post_ln")) {
      return false;
    }
    for (const ggml_tensor* t : {l.q, l.k, l.v, l.o, l.rel_k}) {
      ck.mat(t, C, C);
    }
    for (const ggml_tensor* t : {l.attn_pre, l.attn_post, l.out_ln}) {
      ck.vec(t, C);
    }
    if (l.per_dim_scale != nullptr) ck.type(l.per_dim_scale, TensorUse::kElementwise);
    for (auto [pre, up, down, post] : {std::tuple{l.ffn1_pre, l.ffn1_up, l.ffn1_down, l.ffn1_post},
                                       std::tuple{l.ffn2_pre, l.ffn2_up, l.ffn2_down, l.ffn2_post}}) {
      // The same test that encode() uses: without the upward projection the module is absent, and
      // its other tensors are not required.
      if (up == nullptr) continue;
      if (!need(pre, at + "feed-forward pre_ln") || !need(down, at + "feed-forward down") ||
          !need(post, at + "feed-forward post_ln")) {
        return false;
      }
      // The inner width is free: it is read from the first matrix, and the second one only has to
      // agree with it.
      const int64_t F = up->ne[1];
      ck.shape(up, {C, F});
      ck.shape(down, {F, C});
      ck.shape(pre, {C});
      ck.shape(post, {C});
      for (const ggml_tensor* t : {up, down}) ck.type(t, TensorUse::kMatrix);
      for (const ggml_tensor* t : {pre, post}) ck.type(t, TensorUse::kElementwise);
    }
    if (l.conv_gate != nullptr) {
      if (!need(l.conv_pre, at + "conv.pre_ln") || !need(l.conv_dw, at + "conv.dw_conv") ||
          !need(l.conv_ln, at + "conv.conv_ln") || !need(l.conv_out, at + "conv.out_proj")) {
        return false;
      }
      ck.shape(l.conv_gate, {C, 2 * C});
      // The module pads four frames in front: a kernel of five taps keeps the length.
      ck.shape(l.conv_dw, {5, C});
      ck.shape(l.conv_out, {C, C});
      for (const ggml_tensor* t : {l.conv_pre, l.conv_ln}) {
        ck.vec(t, C);
      }
      for (const ggml_tensor* t : {l.conv_gate, l.conv_out}) ck.type(t, TensorUse::kMatrix);
      ck.type(l.conv_dw, TensorUse::kElementwise);
    }
  }
  (void)d;
  int64_t out_w = C;
  if (c.out_proj != nullptr) {
    // The width is taken from the tensor and carried on to embed_proj. Whether the final width
    // equals the decoder's is checked in generate(), before audio rows are copied.
    out_w = c.out_proj->ne[1];
    ck.shape(c.out_proj, {C, out_w});
    ck.shape(c.out_proj_b, {out_w});
    ck.type(c.out_proj, TensorUse::kMatrix);
    ck.type(c.out_proj_b, TensorUse::kElementwise);
  }
  if (c.embed_proj != nullptr) {
    ck.mat(c.embed_proj, out_w, c.embed_proj->ne[1]);
  }
  if (!ck.ok) return false;
  // The decoder: the shared step's checks over its options.
  if (c.core.embd == nullptr || c.core.final_norm == nullptr) {
    std::fprintf(stderr, "gemma4_e2b: llm.embed_tokens.weight and llm.norm.weight are needed\n");
    return false;
  }
  // The decoding loops read vocab_size logits, and the tied head yields one per embedding row, so
  // the two counts have to be equal or the scores would be read past their end.
  if (c.core.embd->ne[1] != static_cast<int64_t>(c.vocab_size)) {
    std::fprintf(stderr,
                 "gemma4_e2b: gemma4e2b.llm.vocab_size = %u but tensor 'llm.embed_tokens.weight' holds %lld rows\n",
                 c.vocab_size, static_cast<long long>(c.core.embd->ne[1]));
    return false;
  }
  ck.ok = core_llm::check_model(c.llm(), kTag) && ck.ok;
  const std::pair<const char*, int32_t> ids[] = {{"bos", c.bos},
                                                 {"eos", c.eos},
                                                 {"pad", c.pad},
                                                 {"<start_of_turn>", c.start_of_turn},
                                                 {"<end_of_turn>", c.end_of_turn},
                                                 {"audio placeholder", c.audio_soft}};
  // Only the upper limit is tested, because a negative id is the regular sign for a token the
  // vocabulary does not have.
  for (const auto& [name, id] : ids) {
    if (id >= static_cast<int64_t>(c.vocab_size)) {
      std::fprintf(stderr, "gemma4_e2b: the %s id %d lies outside the vocabulary of %u\n", name, id, c.vocab_size);
      ck.ok = false;
    }
  }
  return ck.ok;
}

// The order is fixed by dependencies: keys are checked before anything is sized from them, tensors
// are bound before shapes are inferred, and the inferred mask comes before donors and layer
// options. Any failure returns null, and the owner frees what exists up to then.
gemma4_e2b_context* init(const char* path, const gemma4_e2b_context_params& params) {
  std::unique_ptr<gemma4_e2b_context, CtxFree> owner(new gemma4_e2b_context());
  gemma4_e2b_context* c = owner.get();
  c->verbosity = params.verbosity;
  c->temperature = params.temperature;
  {
    // The block closes the metadata before the weights are loaded; all that is needed from it has
    // been copied into the context by then.
    const gguf_context_ptr g(core_gguf::open_metadata(path));
    if (g == nullptr) {
      std::fprintf(stderr, "gemma4_e2b: failed to open '%s'\n", path);
      return nullptr;
    }
    read_keys(*c, g.get());
    // No encoder width or no vocabulary: said as such, before the ranges.
    if (c->a_hidden == 0 || c->vocab_size == 0) {
      std::fprintf(stderr, "gemma4_e2b: invalid model metadata\n");
      return nullptr;
    }
    if (!check_ranges(*c, g.get())) return nullptr;
    read_tables(*c, g.get());
  }
  core_audio_llm::Core& core = c->core;
  if (!core.open(kTag, params.n_threads >= 1 ? params.n_threads : 4, params.use_gpu, nullptr)) return nullptr;
  core.audit = "gemma4-e2b";
  core.host_embed_row = embed_fast();
  core.graph_nodes = kLlmNodes;
  if (!core_audio_llm::load_weights_split(path, core.main.get(), core.cpu.get(), "llm.layers.", c->llm_layers, kTag,
                                          core.wl)) {
    return nullptr;
  }
  if (!bind(*c)) return nullptr;
  infer_full_layers(*c);
  // Has to follow infer_full_layers, which may have replaced the local head size.
  core.shape = core_llm::shape_of(c->llm_hidden, c->llm_heads, c->llm_kv_heads, c->llm_head_dim, c->max_pos,
                                  c->rope_theta, c->rms_eps);
  if (c->a_head_dim < 1) return nullptr;
  assign_donors(*c);
  // Special ids: a later match overwrites an earlier one.
  for (size_t i = 0; i < core.vocab.size(); ++i) {
    // Several spellings map to one role. Pieces that match none leave the starting value of that
    // role, so the table in check_model still has to compare each id with the vocabulary size.
    const std::string& t = core.vocab[i];
    const auto id = static_cast<int32_t>(i);
    if (t == "<pad>") c->pad = id;
    if (t == "<bos>") c->bos = id;
    if (t == "<eos>" || t == "</s>") c->eos = id;
    if (t == "<|turn>" || t == "<start_of_turn>") c->start_of_turn = id;
    if (t == "<turn|>" || t == "<end_of_turn>") c->end_of_turn = id;
    if (t == "<|audio|>" || t == "<audio_soft_token>" || t == "<audio>") c->audio_soft = id;
  }
  layer_options(*c);
  // Gives llm() a non-empty id list before check_model asks for the decoder for the first time,
  // and uses the bos id just settled.
  c->ple_ids.assign(1, c->bos);
  // The scales are rewritten only after the model has passed its checks; the short-circuit keeps a
  // refused model from being modified.
  if (!check_model(*c) || !rewrite_query_scales(*c)) return nullptr;
  if (!core_audio_llm::open_sched(core.sched, nullptr, core.main.get(), core.cpu.get(), kSchedNodes, kTag)) {
    return nullptr;
  }
  core.meta.assign(0x800000, 0);
  c->path = path;
  // The window and the filters do not depend on the audio, so they are computed once per context
  // and shared by all its calls.
  c->window = gemma4_e2b_detail::hann_window();
  c->fb = gemma4_e2b_detail::filterbank();
  if (c->verbosity >= 1) {
    std::fprintf(stderr, "gemma4_e2b: audio %uL×%u, llm %uL×%u, vocab %u\n", c->a_layers, c->a_hidden, c->llm_layers,
                 c->llm_hidden, c->vocab_size);
    std::fprintf(stderr, "gemma4_e2b: bos=%d eos=%d start_of_turn=%d end_of_turn=%d audio_soft=%d\n", c->bos, c->eos,
                 c->start_of_turn, c->end_of_turn, c->audio_soft);
  }
  return owner.release();
}

// A linear layer with the clamps of its record.
ggml_tensor* clamped(ggml_context* g, ggml_tensor* w, ggml_tensor* x, const Clamp& k) {
  // ggml_clamp works in place on a view of its argument, so the input is copied first; otherwise
  // the limits of one layer would change the values that other layers read from the same tensor.
  // The product below is new and has no other reader, so it can be clamped directly. One finite
  // bound is enough to add the step.
  if (std::isfinite(k.in_min) || std::isfinite(k.in_max)) x = ggml_clamp(g, ggml_cont(g, x), k.in_min, k.in_max);
  ggml_tensor* y = ggml_mul_mat(g, w, x);
  if (std::isfinite(k.out_min) || std::isfinite(k.out_max)) y = ggml_clamp(g, y, k.out_min, k.out_max);
  return y;
}

// RMS normalization over the first dimension, that is over the values of one frame. A null weight
// leaves out only the learned scale.
ggml_tensor* rms(ggml_context* g, ggml_tensor* x, ggml_tensor* w, float eps) {
  ggml_tensor* y = ggml_rms_norm(g, x, eps);
  return w != nullptr ? ggml_mul(g, y, w) : y;
}

// Pre-norm, widening with SiLU, narrowing, post-norm, and then an addition weighted by a_residual.
// With the default of 0.5, the two feed-forward modules around the attention each contribute half
// a step.
ggml_tensor* ffn_block(ggml_context* g, const gemma4_e2b_context& c, ggml_tensor* x, ggml_tensor* pre, ggml_tensor* up,
                       ggml_tensor* down, ggml_tensor* post, const Clamp& cu, const Clamp& cd) {
  ggml_tensor* y = rms(g, x, pre, c.rms_eps);
  y = ggml_silu(g, clamped(g, up, y, cu));
  y = clamped(g, down, y, cd);
  return ggml_add(g, x, ggml_scale(g, rms(g, y, post, c.rms_eps), c.a_residual));
}

// Chunked local self-attention with relative positions over x [C, T].
ggml_tensor* attention_block(ggml_context* g, const gemma4_e2b_context& c, const EncLayer& l, ggml_tensor* x,
                             ggml_tensor* pos_enc, ggml_tensor* pad_mask, int64_t T) {
  // a_left counts the query's own frame, so L is one less. With a chunk of 12 and a_left of 13, L
  // = 12 and each block looks at R = 24 frames: 12 before it and its own 12. For T = 750, B = 761
  // / 12 = 63 blocks, the last one only partly filled.
  const int64_t C = c.a_hidden, d = c.a_head_dim, H = c.a_heads, gs = c.a_chunk, L = c.a_left - 1, R = L + gs;
  const int64_t B = (T + gs - 1) / gs;
  ggml_tensor* xn = rms(g, x, l.attn_pre, 1e-6f);
  ggml_tensor* q = ggml_reshape_3d(g, clamped(g, l.q, ggml_cont(g, xn), l.c_q), d, H, T);
  ggml_tensor* k = ggml_reshape_3d(g, clamped(g, l.k, ggml_cont(g, xn), l.c_k), d, H, T);
  ggml_tensor* v = ggml_reshape_3d(g, clamped(g, l.v, ggml_cont(g, xn), l.c_v), d, H, T);
  // The values are the ones prepared by rewrite_query_scales, which already contain 1/sqrt(d);
  // that is why the scores get no further scaling by the head size.
  if (l.per_dim_scale != nullptr) q = ggml_mul(g, q, l.per_dim_scale);
  // This is softplus(1) / softplus(0), about 1.895: a fixed counterpart for the keys to the
  // learned scale of the queries.
  k = ggml_scale(g, k, std::log1p(2.7182817f) / 0.6931472f);
  // Relative keys [d, g + 1, H]: row r is relative position g - r.
  ggml_tensor* P = ggml_mul_mat(g, l.rel_k, pos_enc);  // [C, g + 1]
  // Moves the heads to the third dimension, so that the product with the queries runs separately
  // for each head.
  P = ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, P, d, H, gs + 1), 0, 2, 1, 3));
  // Queries [d, g, H, B]; keys and values padded by L in front and to the
  // last block's end behind, then the R frames of each block.
  ggml_tensor* qp = ggml_pad_ext(g, q, 0, 0, 0, 0, 0, static_cast<int>(B * gs - T), 0, 0);
  // T is filled up to whole blocks first: 750 frames become 756, and the six extra rows are cut
  // off again at the end.
  qp = ggml_cont(g, ggml_permute(g, ggml_reshape_4d(g, qp, d, H, gs, B), 0, 2, 1, 3));  // [d, g, H, B]
  // The windows overlap: the padded frames number at least R B so that the
  // strided view stays inside them (the frames past B g + L are never read).
  const int64_t behind = std::max(B * gs + L, R * B) - L - T;
  // Block b starts at padded frame b g, which is real frame b g - L, so neighbouring blocks share
  // L frames. With T = 750, `behind` is max(768, 1512) - 12 - 750 = 750. The copy after the
  // permutation gives the overlapping windows storage of their own.
  auto blocks = [&](ggml_tensor* t) {
    ggml_tensor* p = ggml_cont(g, ggml_pad_ext(g, t, 0, 0, 0, 0, static_cast<int>(L), static_cast<int>(behind), 0, 0));
    ggml_tensor* w = ggml_view_4d(g, p, d, H, R, B, p->nb[1], p->nb[2], p->nb[2] * gs, 0);
    return ggml_cont(g, ggml_permute(g, w, 0, 2, 1, 3));  // [d, R, H, B]
  };
  ggml_tensor* kb = blocks(k);
  ggml_tensor* vb = blocks(v);
  ggml_tensor* s = ggml_mul_mat(g, kb, qp);  // [R, g, H, B]
  // The variable is looked up whenever this block is built, and its mere presence, whatever the
  // value, removes the relative term.
  if (orvikasr_env::value("ORVIKASR_NO_REL_POS") == nullptr) {
    ggml_tensor* P4 = ggml_reshape_4d(g, P, d, gs + 1, H, 1);
    ggml_tensor* r = ggml_mul_mat(g, P4, qp);  // [g + 1, g, H, B]
    // Each query's row padded to g + h values, the rows laid end to end, the
    // first g R values read back as g rows of R.
    r = ggml_cont(g, ggml_pad_ext(g, r, 0, static_cast<int>(L), 0, 0, 0, 0, 0, 0));  // [g + h, g, H, B]
    // A row holds g + 1 + L = R + 1 values, one more than is read back, so each query's values
    // move one column further right than those of the query before. With g = L = 12, value 5 of
    // query 3 lies at 3 * 25 + 5 = 80 = 3 * 24 + 8, which is column 8. That key is 12 + 3 - 8 = 7
    // frames before the query, and row 5 of the position table is indeed position 12 - 5 = 7.
    const int64_t row = r->ne[0];
    ggml_tensor* flat = ggml_reshape_3d(g, r, row * gs, H, B);
    flat = ggml_cont(g, ggml_view_3d(g, flat, R * gs, H, B, flat->nb[1], flat->nb[2], 0));
    s = ggml_add(g, s, ggml_reshape_4d(g, flat, R, gs, H, B));
  }
  // Limits the scores smoothly to plus or minus a_cap. The mask must be added afterwards: passed
  // through tanh, minus infinity would become just -a_cap and the masked frames would still
  // receive weight.
  s = ggml_scale(g, ggml_tanh(g, ggml_scale(g, s, 1.0f / c.a_cap)), c.a_cap);
  // The mask differs only by block and is broadcast over queries and heads. Since (B - 1) g is
  // less than T, each block holds at least one real frame, so no soft-max row consists of minus
  // infinity alone.
  s = ggml_add(g, s, ggml_reshape_4d(g, pad_mask, R, 1, 1, B));
  s = ggml_soft_max(g, s);
  ggml_tensor* vt = ggml_cont(g, ggml_permute(g, vb, 1, 0, 2, 3));  // [R, d, H, B]
  ggml_tensor* o = ggml_mul_mat(g, vt, s);                          // [d, g, H, B]
  o = ggml_cont(g, ggml_permute(g, o, 0, 2, 1, 3));                 // [d, H, g, B]
  o = ggml_reshape_2d(g, o, C, gs * B);
  // With the permutation above, the blocks lie one after another in time order, so the first T
  // rows are the real frames and the rest is padding.
  o = ggml_view_2d(g, o, C, T, o->nb[1], 0);
  o = clamped(g, l.o, ggml_cont(g, o), l.c_o);
  return ggml_add(g, x, rms(g, o, l.attn_post, 1e-6f));
}

// A gated convolution: the first projection doubles the width, and the sigmoid of the second half
// weights the first half. The depthwise filter is then written as five shifted products, summed
// over the taps, so it needs no convolution operator. The residual is added at full weight, unlike
// in ffn_block.
ggml_tensor* conv_block(ggml_context* g, const gemma4_e2b_context& c, const EncLayer& l, ggml_tensor* x, int64_t T) {
  const int64_t C = c.a_hidden;
  ggml_tensor* y = clamped(g, l.conv_gate, rms(g, x, l.conv_pre, c.rms_eps), l.c_gate);  // [2C, T]
  ggml_tensor* a = ggml_cont(g, ggml_view_2d(g, y, C, T, y->nb[1], 0));
  ggml_tensor* b = ggml_cont(g, ggml_view_2d(g, y, C, T, y->nb[1], static_cast<size_t>(C) * ggml_element_size(y)));
  y = ggml_mul(g, a, ggml_sigmoid(g, b));
  // Four zero frames in front and none behind make the filter causal: output t reads frames t - 4
  // to t. For t = 0 only the last tap meets a real frame.
  ggml_tensor* yp = ggml_pad_ext(g, ggml_cont(g, y), 0, 0, 4, 0, 0, 0, 0, 0);  // [C, T + 4]
  // Transposed so that each tap's C channel weights lie contiguously and can be taken as a
  // one-dimensional view.
  ggml_tensor* wt = ggml_cont(g, ggml_transpose(g, l.conv_dw));                // [C, 5]
  ggml_tensor* acc = nullptr;
  for (int64_t j = 0; j < 5; ++j) {
    ggml_tensor* shifted = ggml_view_2d(g, yp, C, T, yp->nb[1], static_cast<size_t>(j) * yp->nb[1]);
    ggml_tensor* tap = ggml_view_1d(g, wt, C, static_cast<size_t>(j) * wt->nb[1]);
    ggml_tensor* term = ggml_mul(g, shifted, tap);
    acc = acc == nullptr ? term : ggml_add(g, acc, term);
  }
  y = ggml_silu(g, rms(g, acc, l.conv_ln, c.rms_eps));
  y = clamped(g, l.conv_out, y, l.c_out);
  return ggml_add(g, x, y);
}

// The stem over mel [128, frames]: [C, T].
ggml_tensor* stem(ggml_context* g, const gemma4_e2b_context& c, ggml_tensor* mel) {
  ggml_tensor* x = ggml_reshape_4d(g, mel, mel->ne[0], mel->ne[1], 1, 1);  // [F, T, 1, 1]
  for (auto [conv, norm] : {std::pair{c.sub_conv0, c.sub_norm0}, std::pair{c.sub_conv1, c.sub_norm1}}) {
    if (conv == nullptr) continue;
    ggml_tensor* w = conv;
    x = core_conv2d::conv2d_f32(g, w, x, 2, 2, 1, 1, 1, 1);  // [F', T', Cout, 1]
    if (norm != nullptr) {
      // ggml_norm works along the first dimension, so the channels are moved there; each time and
      // frequency position is normalized over its channels alone.
      ggml_tensor* t = ggml_cont(g, ggml_permute(g, x, 1, 2, 0, 3));  // [Cout, F', T']
      t = ggml_mul(g, ggml_norm(g, t, c.rms_eps), norm);
      x = ggml_cont(g, ggml_permute(g, t, 2, 0, 1, 3));  // back to [F', T', Cout]
    }
    x = ggml_relu(g, x);
  }
  // One vector per frame: channels fastest, frequency slowest.
  const int64_t F = x->ne[0], T = x->ne[1], Ch = x->ne[2];
  // The flattening order has to match the one sub_proj was trained with; another order would keep
  // the shapes valid and still give wrong values.
  ggml_tensor* t = ggml_cont(g, ggml_permute(g, x, 1, 2, 0, 3));  // [Ch, F, T]
  t = ggml_reshape_2d(g, t, Ch * F, T);
  if (c.sub_proj != nullptr) t = ggml_mul_mat(g, c.sub_proj, t);
  return t;
}

}  // namespace

}  // namespace orvikasr::gemma4_e2b_impl

namespace orvikasr::gemma4_e2b_detail {

using namespace orvikasr::gemma4_e2b_impl;

// Divides by 320 and not by 319, which makes the window periodic: it starts at 0, reaches 1 at
// sample 160 and does not return to 0 at its last sample.
std::vector<float> hann_window() {
  std::vector<float> w(320);
  for (int n = 0; n < 320; ++n) {
    w[static_cast<size_t>(n)] = 0.5f * (1.0f - std::cos(2.0f * static_cast<float>(M_PI) * n / 320.0f));
  }
  return w;
}

// Builds 128 triangles over 257 frequency bins, stored bin by bin, so the weight of filter i at
// bin j is at j * 128 + i; compute_mel reads it with the same index. The triangles peak at 1 and
// are not normalized by area.
std::vector<float> filterbank() {
  std::vector<double> f(130);
  for (int k = 0; k < 130; ++k) {
    // The 130 edges are evenly spaced on the mel scale from 0 to the mel value of 8000 Hz.
    // Triangle i uses edges i, i + 1 and i + 2, hence two edges more than filters.
    const double m = 2840.023046708319 * k / 129.0;
    f[static_cast<size_t>(k)] = 700.0 * (std::pow(10.0, m / 2595.0) - 1.0);
  }
  std::vector<float> fb(257 * 128, 0.0f);
  for (int j = 0; j < 257; ++j) {
    const double hz = j == 256 ? 8000.0 : j * 16000.0 / 512.0;
    for (int i = 0; i < 128; ++i) {
      const double lo = f[static_cast<size_t>(i)], ce = f[static_cast<size_t>(i) + 1],
                   hi = f[static_cast<size_t>(i) + 2];
      double w = 0.0;
      if (ce > lo && hz >= lo && hz <= ce) {
        w = (hz - lo) / (ce - lo);
      } else if (hi > ce && hz > ce && hz <= hi) {
        w = (hi - hz) / (hi - ce);
      }
      fb[static_cast<size_t>(j) * 128 + i] = static_cast<float>(w);
    }
  }
  return fb;
}

// Returns log-mel rows of 128 values, one row per 10 ms. The window covers 320 samples and the
// rest of the 512-point transform is zero. Frame k starts at sample 160 k - 160, so the first half
// of frame 0 lies before the audio and is filled with zeros.
std::vector<float> compute_mel(const float* pcm, int n, const float* window, const float* fbank, int* n_frames) {
  *n_frames = 0;
  // One frame needs 161 samples; anything shorter gives no frames, which the caller reports as a
  // failure.
  if (pcm == nullptr || n < 161) return {};
  // One second, n = 16000, gives 15839 / 160 + 1 = 99 frames.
  const int frames = (n - 161) / 160 + 1;
  std::vector<float> out(static_cast<size_t>(frames) * kMels);
  // The work buffers stay allocated per thread, so repeated calls do not allocate them again and
  // contexts on different threads do not share them.
  thread_local std::vector<float> frame, spec;
  frame.assign(512, 0.0f);
  spec.assign(1024, 0.0f);
  for (int k = 0; k < frames; ++k) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    for (int i = 0; i < 320; ++i) {
      // Calculated in 64 bits, because the sample position is formed from a product that should
      // not depend on the range of int.
      const int64_t at = 160LL * k - 160 + i;
      frame[static_cast<size_t>(i)] = at >= 0 && at < n ? pcm[at] * window[i] : 0.0f;
    }
    core_fft::real_dft(frame.data(), 512, spec.data());
    float mag[257];
    for (int j = 0; j < 257; ++j)
      mag[j] = std::hypot(spec[2 * static_cast<size_t>(j)], spec[2 * static_cast<size_t>(j) + 1]);
    float* row = out.data() + static_cast<size_t>(k) * kMels;
    for (int i = 0; i < kMels; ++i) {
      float sum = 0.0f;
      for (int j = 0; j < 257; ++j) sum += mag[j] * fbank[static_cast<size_t>(j) * kMels + i];
      // The offset keeps the logarithm finite: digital silence gives log(0.001), about -6.9.
      row[i] = std::log(sum + 0.001f);
    }
  }
  *n_frames = frames;
  return out;
}

// Rows run from the farthest position to the nearest: row 0 is position gs and row gs is position
// 0, whose sines are 0 and cosines 1. The sines fill the first half of a row and the cosines the
// second; an odd width leaves the last column zero. attention_block depends on this descending
// order for its shift.
std::vector<float> position_table(int W, int gs) {
  const int half = W / 2;
  const float cst = 9.2103405f / static_cast<float>(std::max(half - 1, 1));
  std::vector<float> t(static_cast<size_t>(gs + 1) * W, 0.0f);
  for (int r = 0; r <= gs; ++r) {
    const float p = static_cast<float>(gs - r);
    for (int k = 0; k < half; ++k) {
      const float a = p * std::exp(-k * cst);
      t[static_cast<size_t>(r) * W + k] = std::sin(a);
      t[static_cast<size_t>(r) * W + half + k] = std::cos(a);
    }
  }
  return t;
}

// Marks, for each block, which of its R frames exist. With T = 750, gs = 12 and left = 13, the
// first 12 columns of block 0 are frames -12 to -1 and are masked; block 62 covers frames 732 to
// 755, so its columns from 18 on are masked.
std::vector<float> pad_mask(int T, int gs, int left) {
  const int L = left - 1, R = L + gs, B = (T + gs - 1) / gs;
  std::vector<float> m(static_cast<size_t>(R) * B);
  for (int b = 0; b < B; ++b) {
    for (int j = 0; j < R; ++j) {
      const int t = b * gs - L + j;
      m[static_cast<size_t>(b) * R + j] = t >= 0 && t < T ? 0.0f : -INFINITY;
    }
  }
  return m;
}

// Guarantees at least 512 positions behind a prompt of P tokens: 900 gives 4096, and 4000 gives
// 4512. Both branches meet at P = 3584.
int kv_capacity_for(int P) { return P > 3584 ? P + 512 : 4096; }

// An unset or "auto" language has no name to print, so the source becomes a general phrase and the
// target falls back to English.
std::string language_name(const char* code, bool source) {
  if (code == nullptr || code[0] == '\0' || std::strcmp(code, "auto") == 0) {
    return source ? "its original language" : "English";
  }
  return language_name_for_code(code);
}

// A text set through gemma4_e2b_set_ask replaces the whole instruction, including the request to
// translate and both languages.
std::string instruction(const gemma4_e2b_context& c, bool translate, const char* source, const char* target) {
  if (!c.ask.empty()) return c.ask;
  const std::string S = language_name(source, true);
  if (translate) {
    const std::string G = language_name(target == nullptr || target[0] == '\0' ? "en" : target, false);
    return "Transcribe the following speech segment in " + S + ", then translate it into " + G +
           ".\nWhen formatting the answer, first output the transcription in " + S +
           ", then one newline, then output the string '" + G + ": ', then the translation in " + G + ".";
  }
  return "Transcribe the following speech segment in " + S + " into " + S +
         " text.\n\nFollow these specific instructions for formatting the answer:\n* Only output the transcription, "
         "with no newlines.\n* When transcribing numbers, write the digits, i.e. write 1.7 and not one point seven, "
         "and write 3 instead of three.";
}

// Looks for the whole text as one vocabulary entry, without any merging; -1 means there is none.
int32_t token_id(const gemma4_e2b_context* c, const char* text) {
  if (c == nullptr || text == nullptr) return -1;
  auto it = c->core.map.find(text);
  return it != c->core.map.end() ? it->second : -1;
}

// Lays out a user turn with the audio first and the instruction behind it, then opens the model's
// turn. Pieces that the vocabulary lacks are skipped, so the position of the audio varies and is
// reported through audio_at.
std::vector<int32_t> prompt_ids(const gemma4_e2b_context& c, const std::string& instr, int n_audio, int* audio_at) {
  std::vector<int32_t> ids;
  auto piece = [&](const char* t) {
    const int32_t id = token_id(&c, t);
    if (id >= 0) ids.push_back(id);
  };
  auto special = [&](int32_t id) {
    if (id >= 0) ids.push_back(id);
  };
  ids.push_back(c.bos >= 0 ? c.bos : 2);
  special(c.start_of_turn);
  piece("user");
  piece("\n");
  piece("<|audio>");
  *audio_at = static_cast<int>(ids.size());
  // Reserves one token per encoder row. The id mainly holds the place, since generate() overwrites
  // the embeddings of these rows, so the pad id can stand in when there is no audio token.
  ids.insert(ids.end(), static_cast<size_t>(std::max(n_audio, 0)), c.audio_soft >= 0 ? c.audio_soft : c.pad);
  piece("<audio|>");
  const std::vector<int32_t> t = core_bpe::encode_words(c.core.map, c.core.merges, instr);
  ids.insert(ids.end(), t.begin(), t.end());
  special(c.end_of_turn);
  special(c.start_of_turn);
  piece("model");
  piece("\n");
  return ids;
}

// Builds and runs the encoder graph anew for each call, because its shapes follow the number of
// frames. An empty result means failure; otherwise T_out rows of `width` values are returned, the
// width being that of the last projection present.
std::vector<float> encode(gemma4_e2b_context& c, const std::vector<float>& mel, int n_frames, int* T_out, int* width) {
  *T_out = 0;
  *width = 0;
  if (n_frames < 1) return {};
  if (c.enc_meta.empty())
    c.enc_meta.resize(ggml_tensor_overhead() * kEncTensors + ggml_graph_overhead_custom(kEncNodes, false));
  const ggml_context_ptr gctx(meta_ctx(c.enc_meta));
  ggml_context* g = gctx.get();
  if (g == nullptr) return {};
  ggml_cgraph* gf = ggml_new_graph_custom(g, kEncNodes, false);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, kMels, n_frames);
  ggml_set_name(in, "mel");
  ggml_set_input(in);
  ggml_tensor* x = stem(g, c, in);
  // The frame count is read from the stem's actual output, so the mask and the blocks fit whatever
  // the kernels produce. With kernels of 3, 3000 mel frames become 1500 and then 750.
  const int64_t T = x->ne[1];
  const int gs = static_cast<int>(c.a_chunk), L = static_cast<int>(c.a_left) - 1,
            B = static_cast<int>((T + gs - 1) / gs);
  ggml_tensor* pos = ggml_new_tensor_2d(g, GGML_TYPE_F32, c.a_hidden, gs + 1);
  ggml_set_name(pos, "audio_pos_enc");
  ggml_set_input(pos);
  ggml_tensor* mask = ggml_new_tensor_2d(g, GGML_TYPE_F32, L + gs, B);
  ggml_set_name(mask, "audio_pad_mask");
  ggml_set_input(mask);
  for (const EncLayer& l : c.enc) {
    if (l.ffn1_up != nullptr)
      x = ffn_block(g, c, x, l.ffn1_pre, l.ffn1_up, l.ffn1_down, l.ffn1_post, l.c_ffn1_up, l.c_ffn1_down);
    x = attention_block(g, c, l, x, pos, mask, T);
    if (l.conv_gate != nullptr) x = conv_block(g, c, l, x, T);
    if (l.ffn2_up != nullptr)
      x = ffn_block(g, c, x, l.ffn2_pre, l.ffn2_up, l.ffn2_down, l.ffn2_post, l.c_ffn2_up, l.c_ffn2_down);
    if (l.out_ln != nullptr) x = rms(g, x, l.out_ln, c.rms_eps);
  }
  if (c.out_proj != nullptr) {
    x = ggml_mul_mat(g, c.out_proj, x);
    if (c.out_proj_b != nullptr) x = ggml_add(g, x, c.out_proj_b);
  }
  // The normalization in front of this projection has no learned scale, unlike those inside the
  // layers.
  if (c.embed_proj != nullptr) x = ggml_mul_mat(g, c.embed_proj, ggml_rms_norm(g, x, c.rms_eps));
  ggml_set_name(x, "encoder_out");
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
  // Computed up front and copied inside the callback, because the input tensors have no memory
  // until the graph has been allocated.
  const std::vector<float> table = position_table(static_cast<int>(c.a_hidden), gs);
  const std::vector<float> m = pad_mask(static_cast<int>(T), gs, static_cast<int>(c.a_left));
  const bool ran = core_audio_llm::run_graph(
      c.core.sched.get(), gf,
      [&] {
        // Copies only the first n_frames rows; `mel` may hold more, since the caller cuts the
        // count and not the vector.
        ggml_backend_tensor_set(in, mel.data(), 0, sizeof(float) * static_cast<size_t>(n_frames) * kMels);
        ggml_backend_tensor_set(pos, table.data(), 0, table.size() * sizeof(float));
        ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
      },
      kTag, "encoder", c.core.n_threads);
  if (!ran) return {};
  std::vector<float> out(static_cast<size_t>(ggml_nelements(x)));
  ggml_backend_tensor_get(x, out.data(), 0, out.size() * sizeof(float));
  *T_out = static_cast<int>(T);
  *width = static_cast<int>(x->ne[0]);
  return out;
}

// Also records the ids for the per-layer embeddings, so a following run_llm_kv with the same rows
// finds them in place. The assignment comes before llm(), which captures the vector's address. The
// caller owns the returned buffer and releases it with free().
float* embed_tokens(gemma4_e2b_context& c, const int32_t* ids, int n) {
  if (ids == nullptr || n <= 0 || c.core.embd == nullptr) return nullptr;
  c.ple_ids.assign(ids, ids + n);
  return core_llm::embed(c.llm(), c.core.runner(), ids, n);
}

// Allocates on the first call and keeps the cache for later ones, so the capacity is the one
// chosen for the first prompt; run_llm_kv checks each step against it. If the second cache cannot
// be allocated, the first is released as well.
bool kv_init(gemma4_e2b_context& c, int P) {
  core_kv_cache::Cache& kv = c.core.kv;
  if (kv.k != nullptr) return true;
  const int cap = kv_capacity_for(P);
  const int nl = static_cast<int>(c.llm_layers), nkv = static_cast<int>(c.llm_kv_heads);
  if (!core_kv_cache::init(kv, kTag, c.core.main.get(), c.core.cpu.get(), static_cast<int>(c.llm_head_dim), cap, nkv, nl) ||
      (c.has_full_cache && !core_kv_cache::init(c.kv_full, kTag, c.core.main.get(), c.core.cpu.get(),
                                                static_cast<int>(c.global_head_dim), cap, nkv, nl))) {
    std::fprintf(stderr, "gemma4_e2b: failed to alloc kv buffer\n");
    core_kv_cache::free(kv);
    core_kv_cache::free(c.kv_full);
    return false;
  }
  if (c.verbosity >= 1) {
    std::fprintf(stderr, "gemma4_e2b: kv cache %d MiB (hd=%d max_ctx=%d n_kv=%d n_lay=%d)\n",
                 static_cast<int>((ggml_nbytes(kv.k) + ggml_nbytes(kv.v)) >> 20), static_cast<int>(c.llm_head_dim), cap,
                 nkv, nl);
  }
  return true;
}

int kv_capacity(const gemma4_e2b_context& c) { return c.core.kv.k != nullptr ? c.core.kv.max_ctx : 0; }

// Runs n embedded rows at positions n_past to n_past + n - 1 through the decoder and returns the
// logits, or null when there is no input, no cache or no room. The caller releases the buffer with
// free().
float* run_llm_kv(gemma4_e2b_context& c, const float* emb, int n, int n_past) {
  const core_kv_cache::Cache& kv = c.core.kv;
  if (emb == nullptr || n <= 0 || kv.k == nullptr) return nullptr;
  // The sum is formed in 64 bits so that it cannot wrap and slip under the limit.
  if (static_cast<int64_t>(n_past) + n > kv.max_ctx) {
    std::fprintf(stderr, "gemma4_e2b: kv overflow (%d + %d > %d)\n", n_past, n, kv.max_ctx);
    return nullptr;
  }
  if (c.ple_ids.size() != static_cast<size_t>(n)) {
    if (c.verbosity >= 2) {
      std::fprintf(stderr, "gemma4_e2b: ple_token_ids size %zu != n_tokens %d, padding with bos\n", c.ple_ids.size(),
                   n);
    }
    // The decoder reads one id per row, so the list must have exactly n entries; this has to
    // happen before llm() takes its address.
    c.ple_ids.resize(static_cast<size_t>(n), c.bos);
  }
  int32_t nv = 0;
  return core_llm::step(c.llm(), c.core.runner(), c.core.kv, emb, n, n_past, &nv);
}

std::vector<int32_t> full_layer_mask(const gemma4_e2b_context& c) { return c.full_layer_mask; }
std::vector<int32_t> kv_donors(const gemma4_e2b_context& c) { return c.kv_donor; }
std::pair<int, int> head_dims(const gemma4_e2b_context& c) {
  return {static_cast<int>(c.llm_head_dim), static_cast<int>(c.global_head_dim)};
}
int beam_size(const gemma4_e2b_context& c) { return c.beam; }
std::vector<int32_t> special_ids(const gemma4_e2b_context& c) {
  return {c.bos, c.eos, c.pad, c.start_of_turn, c.end_of_turn, c.audio_soft};
}

}  // namespace orvikasr::gemma4_e2b_detail

namespace orvikasr::gemma4_e2b_impl {

namespace {

namespace d = gemma4_e2b_detail;

// Returns a token with its soft-max probability. Without `chosen` it is the highest score, the
// lowest id winning a tie; with it, only the probability of that id is wanted.
std::pair<int32_t, float> argmax_prob(const float* l, int32_t nv, int32_t chosen = -1) {
  int32_t best = 0;
  for (int32_t i = 1; i < nv; ++i) {
    if (l[i] > l[best]) best = i;
  }
  const int32_t at = chosen >= 0 ? chosen : best;
  double sum = 0.0;
  // Dividing by the chosen score inside the sum avoids a separate normalizer: for the logits 2, 1,
  // 0 the sum is 1 + 0.368 + 0.135 = 1.503 and the probability of the first is 0.665.
  for (int32_t i = 0; i < nv; ++i) sum += std::exp(static_cast<double>(l[i]) - l[at]);
  return {at, sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f};
}

// Draws from the soft-max at temperature tau, which must be above zero. Subtracting the maximum
// keeps the exponentials at 1 or below. For the logits 2, 1, 0 with tau 1 the weights add up to
// 1.503; a draw of 0.8 gives the threshold 1.203, which the running sum passes at id 1 with 1.368.
int32_t sample_token(const float* l, int32_t nv, float tau, std::mt19937_64& rng) {
  thread_local std::vector<double> x;
  x.resize(static_cast<size_t>(nv));
  const float inv = 1.0f / tau;
  float m = -INFINITY;
  for (int32_t i = 0; i < nv; ++i) m = std::max(m, l[i] * inv);
  double S = 0.0;
  for (int32_t i = 0; i < nv; ++i) {
    x[static_cast<size_t>(i)] = std::exp(static_cast<double>(l[i] * inv - m));
    S += x[static_cast<size_t>(i)];
  }
  // Written as a negation so that a NaN sum also ends up here and falls back to the highest score.
  if (!(S > 0.0)) return argmax_prob(l, nv).first;
  const double u = static_cast<double>(rng()) * 0x1p-64;
  const double threshold = S * u;
  double run = 0.0;
  for (int32_t i = 0; i < nv; ++i) {
    run += x[static_cast<size_t>(i)];
    if (run >= threshold) return i;
  }
  return nv - 1;
}

using core_audio_llm::Scored;

// The C steps the decoding loops run.
float* embed_step(gemma4_e2b_context* c, const int32_t* ids, int32_t n) { return d::embed_tokens(*c, ids, n); }
float* llm_step(gemma4_e2b_context* c, const float* rows, int32_t n, int32_t n_past) {
  return d::run_llm_kv(*c, rows, n, n_past);
}

// Continues from the token chosen after the prompt. With a temperature above zero the later tokens
// are sampled, while the first remains the highest score, because generate() picks it. The seed is
// drawn only if there is anything left to decode, and stays 0 when the random device cannot be
// read.
Scored greedy(gemma4_e2b_context& c, std::pair<int32_t, float> first, int32_t stop, int n_past) {
  uint32_t seed = 0;
  if (first.first != stop) {
    std::ifstream dev("/dev/urandom", std::ios::binary);
    if (dev) dev.read(reinterpret_cast<char*>(&seed), sizeof seed);
  }
  std::mt19937_64 rng(seed);
  const auto nv = static_cast<int32_t>(c.vocab_size);
  const auto next = [&](const float* logits) {
    const int32_t id = c.temperature > 0.0f ? sample_token(logits, nv, c.temperature, rng) : argmax_prob(logits, nv).first;
    // The probability reported for a sampled token comes from the unscaled logits, so it is
    // comparable across temperatures.
    return std::pair<int32_t, float>{id, argmax_prob(logits, nv, id).second};
  };
  return core_audio_llm::scored_greedy(&c, first, n_past, kMaxTokens, nv, kTag, embed_step, llm_step, next,
                                       [stop](int32_t id) { return id == stop; });
}

// Starts from the prompt's logits and not from a chosen token, since the first step already
// branches. The temperature plays no part here.
Scored beam_search(gemma4_e2b_context& c, const float* first, int32_t stop, int P) {
  core_beam_decode::Config cfg;
  cfg.max_new_tokens = kMaxTokens;
  cfg.eos_ids = {stop};
  cfg.n_vocab = static_cast<int32_t>(c.vocab_size);
  cfg.beam_size = c.beam;
  return core_audio_llm::beam_after_prompt(&c, first, cfg, P, embed_step, llm_step);
}

// Embeds the prompt, replaces the placeholder rows with audio, fills the cache, decodes, and turns
// the ids into text. Null means a failed step; an empty text is a valid result.
char* generate(gemma4_e2b_context& c, const std::vector<int32_t>& prompt, int a, int T, const float* audio, int width,
               std::vector<int32_t>* out_ids, std::vector<float>* out_probs) {
  if (prompt.empty()) return nullptr;
  const bool stages = c.verbosity >= 2 || bench().present;
  if (a < 0 || T < 0 || static_cast<int>(prompt.size()) < a) {
    std::fprintf(stderr, "gemma4_e2b: invalid prompt layout\n");
    return nullptr;
  }
  if (T >= 1 && (audio == nullptr || width <= 0)) {
    std::fprintf(stderr, "gemma4_e2b: missing audio embeddings\n");
    return nullptr;
  }
  const int P = static_cast<int>(prompt.size());
  Floats emb(nullptr, &std::free);
  {
    BenchTimer t("token embed");
    emb.reset(d::embed_tokens(c, prompt.data(), P));
  }
  if (emb == nullptr) {
    std::fprintf(stderr, "gemma4_e2b: failed to embed prompt tokens\n");
    return nullptr;
  }
  if (T >= 1) {
    // The copy below takes llm_hidden values per row, so another width would misalign or overrun
    // the audio. The rows themselves fit because prompt_ids reserved T places from position a.
    if (width != static_cast<int>(c.llm_hidden)) {
      std::fprintf(stderr, "gemma4_e2b: audio dim %d != llm hidden %d — dimension mismatch\n", width,
                   static_cast<int>(c.llm_hidden));
      return nullptr;
    }
    std::memcpy(emb.get() + static_cast<size_t>(a) * c.llm_hidden, audio,
                sizeof(float) * static_cast<size_t>(T) * c.llm_hidden);
    if (stages) std::fprintf(stderr, "gemma4_e2b: prompt: %d tokens, %d audio placeholders\n", P, T);
  }
  // Placeholder rows have no token of their own, so the pad id is used for their per-layer
  // embeddings. This must come after embed_tokens, which stores the unmodified prompt, and before
  // the prefill, which reads the list.
  c.ple_ids = prompt;
  for (int i = a; i < a + T && i < P; ++i) c.ple_ids[static_cast<size_t>(i)] = c.pad;
  if (!d::kv_init(c, P)) {
    std::fprintf(stderr, "gemma4_e2b: kv init failed\n");
    return nullptr;
  }
  BenchTimer total("decode loop");
  Floats logits(nullptr, &std::free);
  {
    BenchTimer t("prefill");
    // Starting at position 0 overwrites what an earlier transcription left in the cache.
    logits.reset(d::run_llm_kv(c, emb.get(), P, 0));
  }
  if (logits == nullptr) {
    std::fprintf(stderr, "gemma4_e2b: prefill failed\n");
    return nullptr;
  }
  const auto nv = static_cast<int32_t>(c.vocab_size);
  const std::pair<int32_t, float> first = argmax_prob(logits.get(), nv);
  if (stages) std::fprintf(stderr, "gemma4_e2b: prefill done, first_token=%d (%.1f ms)\n", first.first, total.ms());
  // The end of the turn normally closes the answer; eos takes over only if the vocabulary has no
  // such piece.
  const int32_t stop = c.end_of_turn >= 0 ? c.end_of_turn : c.eos;
  // Prefill scores that are not finite choose no first token: no text.
  const bool scored = llm_logits_usable(logits.get(), nv);
  if (!scored) llm_report_not_finite("gemma4_e2b", 0);
  // Unusable scores lead to an empty result and thus an empty text, not to null. A beam of 1 goes
  // through the loop that can also sample.
  const Scored gen = !scored      ? Scored{}
                        : c.beam < 2 ? greedy(c, first, stop, P)
                                     : beam_search(c, logits.get(), stop, P);
  if (stages) {
    std::fprintf(stderr, "gemma4_e2b: decoded %d tokens (%.1f ms total)\n", static_cast<int>(gen.ids.size()),
                 total.ms());
  }
  std::string text;
  for (size_t i = 0; i < gen.ids.size(); ++i) {
    const int32_t id = gen.ids[i];
    // Skipped before both the text and the output lists, so control tokens appear in neither.
    if (id == c.bos || id == c.eos || id == c.start_of_turn || id == c.end_of_turn) continue;
    if (id >= 0 && static_cast<size_t>(id) < c.core.vocab.size()) {
      const std::string& piece = c.core.vocab[static_cast<size_t>(id)];
      for (size_t k = 0; k < piece.size(); ++k) {
        // The three-byte word marker becomes one space; k advances by two here and by one more in
        // the loop. Other bytes are copied singly, which keeps multi-byte characters intact.
        if (piece.compare(k, 3, "\xE2\x96\x81") == 0) {
          text += ' ';
          k += 2;
        } else {
          text += piece[k];
        }
      }
    }
    // Ids and probabilities are appended in pairs, so a caller that passes out_ids must pass
    // out_probs too.
    if (out_ids != nullptr) {
      out_ids->push_back(id);
      out_probs->push_back(i < gen.probs.size() ? gen.probs[i] : 0.0f);
    }
  }
  const char* ws = " \n\t\r";
  const size_t b = text.find_first_not_of(ws);
  if (b != std::string::npos) text = text.substr(b, text.find_last_not_of(ws) - b + 1);
  return copy_text(text);
}

// The shared body of both public calls. It returns null for bad arguments and failed stages, and
// stops an allocation failure here so that it does not travel through the C interface.
char* transcribe_impl(gemma4_e2b_context* ctx, const float* pcm, int n, bool translate, const char* source,
                      const char* target, std::vector<int32_t>* ids, std::vector<float>* probs) {
  if (ctx == nullptr || pcm == nullptr || n < 1) return nullptr;
  gemma4_e2b_context& c = *ctx;
  try {
    const bool stages = c.verbosity >= 2 || bench().present;
    BenchTimer total("total");
    if (c.verbosity >= 1) std::fprintf(stderr, "gemma4_e2b: %d samples (%.1fs)\n", n, n / 16000.0);
    int frames = 0;
    std::vector<float> mel;
    {
      BenchTimer t("mel");
      mel = d::compute_mel(pcm, n, c.window.data(), c.fb.data(), &frames);
    }
    if (frames < 1) {
      std::fprintf(stderr, "gemma4_e2b: mel computation failed\n");
      return nullptr;
    }
    // Only the count is reduced; encode() then reads that many rows from the front, so audio
    // beyond the limit is left out of the transcript.
    frames = std::min(frames, kMaxFrames);
    if (stages) std::fprintf(stderr, "gemma4_e2b: mel %dx%d (%.1f ms)\n", kMels, frames, total.ms());
    int T = 0, width = 0;
    const std::vector<float> audio = d::encode(c, mel, frames, &T, &width);
    if (audio.empty()) return nullptr;
    if (stages) std::fprintf(stderr, "gemma4_e2b: encoder done: %dx%d (%.1f ms)\n", width, T, total.ms());
    int a = 0;
    // The prompt can only be built now, because the number of placeholders is the encoder's row
    // count.
    const std::vector<int32_t> prompt = d::prompt_ids(c, d::instruction(c, translate, source, target), T, &a);
    return generate(c, prompt, a, T, audio.data(), width, ids, probs);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "gemma4_e2b: out of memory during transcription\n");
    return nullptr;
  }
}

}  // namespace

}  // namespace orvikasr::gemma4_e2b_impl

namespace orvikasr::gemma4_e2b_impl {

extern "C" gemma4_e2b_context_params gemma4_e2b_context_default_params(void) {
  return orvikasr::core_params::context_defaults<gemma4_e2b_context_params>(true);
}

extern "C" gemma4_e2b_context* gemma4_e2b_init_from_file(const char* path, gemma4_e2b_context_params params) {
  if (path == nullptr) return nullptr;
  return orvikasr::core_audio_llm::open_or_null(path, kTag, [&] { return init(path, params); });
}

extern "C" void gemma4_e2b_free(gemma4_e2b_context* ctx) { delete ctx; }

// Always transcribes in the spoken language: no translation and no source language are passed, so
// only an ask text changes the instruction.
extern "C" gemma4_e2b_result* gemma4_e2b_transcribe_with_probs(gemma4_e2b_context* ctx, const float* pcm,
                                                               int n_samples) {
  std::vector<int32_t> ids;
  std::vector<float> probs;
  char* text = transcribe_impl(ctx, pcm, n_samples, false, nullptr, nullptr, &ids, &probs);
  if (text == nullptr) return nullptr;
  return orvikasr::core_audio_llm::scored_result(text, {std::move(ids), std::move(probs)}, gemma4_e2b_result_free);
}

extern "C" char* gemma4_e2b_transcribe_ex(gemma4_e2b_context* ctx, const float* pcm, int n_samples, int translate,
                                          const char* source_lang, const char* target_lang) {
  return transcribe_impl(ctx, pcm, n_samples, translate != 0, source_lang, target_lang, nullptr, nullptr);
}

extern "C" void gemma4_e2b_result_free(gemma4_e2b_result* r) { orvikasr::core_token_result::release(r); }

extern "C" const char* gemma4_e2b_token_text(const gemma4_e2b_context* ctx, int id) {
  return orvikasr::core_audio_llm::token_text(ctx, id);
}

// Widths below 1 are raised to 1, which selects the greedy loop. The setting stays in force for
// later transcriptions.
extern "C" void gemma4_e2b_set_beam_size(gemma4_e2b_context* ctx, int width) {
  if (ctx != nullptr) ctx->beam = std::max(width, 1);
}

// Null clears the text, after which the built-in instruction is used again.
extern "C" void gemma4_e2b_set_ask(gemma4_e2b_context* ctx, const char* text) {
  if (ctx != nullptr) ctx->ask = text != nullptr ? text : "";
}

}  // namespace orvikasr::gemma4_e2b_impl
