// Canary-CTC: the model file and context, the logits graph (with the bucketed
// form that pads the input to a multiple of a fixed length and masks the
// padding) and the greedy CTC decode.
#include "families/canary_ctc/canary_ctc.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/blocks/fastconformer.h"
#include "core/blocks/fastconformer_model.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/compute_threads.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

// Turns 16-bit-rate-independent samples into CTC logits and logits into text with per-token times.
// canary_ctc_init_from_file hands cc_load to the shared loader, which fills this context;
// canary_ctc_compute_logits then computes the mel, builds or reuses a graph, fills its named
// inputs and copies the logits out; canary_ctc_greedy_decode_with_probs needs only those logits
// and the context's vocabulary and blank id. Computing changes the scheduler and cached graph held
// here without a lock, so computations on one context must not overlap. Decoding only reads the
// context.
struct canary_ctc_context {
  canary_ctc_context_params params{};
  int32_t n_threads = 4;

  uint32_t sample_rate = 16000, n_mels = 128, n_fft = 512, win_length = 400, hop_length = 160;
  uint32_t d_model = 1024, n_layers = 24, n_heads = 8, head_dim = 128, ff_dim = 4096;
  uint32_t subsampling_factor = 8, subsampling_channels = 256, conv_kernel = 9;
  // With these starting values the blank is the entry after the 16384 vocabulary pieces, so a row
  // of logits must hold at least 16385 values; cc_check_model tests this for the loaded model.
  uint32_t vocab_size = 16384, blank_id = 16384, frame_dur_cs = 8;
  uint32_t xscaling = 0, conv_norm_layer = 0;

  std::vector<std::string> vocab;
  std::vector<float> fb;
  std::vector<float> window;

  // Released in reverse order: graphs, scheduler, prepared weights, file
  // weights, then the backends.
  ggml_backend_ptr cpu_backend_own;
  ggml_backend_ptr backend_own;
  // The plain handles are the ones used for work, while the two owning pointers above control
  // lifetime. Both handles may name the same object when the main backend is the CPU.
  ggml_backend_t backend = nullptr;
  ggml_backend_t cpu_backend = nullptr;
  orvikasr::core_gguf::WeightLoad weights;
  orvikasr::fc_prepared prepared;
  ggml_backend_sched_ptr sched;

  orvikasr::fc_subsampler pre;
  std::vector<orvikasr::fc_layer> layers;
  ggml_tensor* ctc_w = nullptr;
  ggml_tensor* ctc_b = nullptr;

  bool manual_attention = false;
  int32_t bucket = 0;  // ORVIKASR_FC_BUCKET as read when the context was made

  std::vector<uint8_t> graph_meta;
  // The graph and its tensor headers live inside meta, so the three change together in
  // cc_build_graph. t_mel is the padded length the graph was built for, -1 when there is none. The
  // graph is reused only in bucketed mode.
  struct {
    ggml_context_ptr ctx;  // headers of the graph, laid in `meta`
    ggml_cgraph* graph = nullptr;
    int32_t t_mel = -1;
    std::vector<uint8_t> meta;
  } encoder_graph_cache;
};

namespace orvikasr {
namespace {

using core_gguf::TensorUse;

constexpr const char* kCtcTag = "canary_ctc";
// One limit shared by the graph, the memory for its headers and the scheduler; raising it in one
// place only would leave the others too small.
constexpr int kCtcNodes = 16384;

// Unset, empty or starting with "0" means off; any other text means on. The variable is looked up
// at each call.
bool cc_on(const char* name) {
  const char* v = orvikasr_env::value(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

bool cc_bench() {
  // Read once per process, unlike cc_on, so later changes of the environment have no effect on the
  // timers.
  static const bool on = [] {
    const char* v = orvikasr_env::get("ORVIKASR_CANARY_CTC_BENCH", "CANARY_CTC_BENCH");
    return v != nullptr && v[0] != '\0' && v[0] != '0';
  }();
  return on;
}

struct cc_timer : core_stage_timer::Timer {
  explicit cc_timer(const char* stage) : Timer(cc_bench, "canary_ctc_bench", stage) {}
};

// Room for headers and the graph structure only. Tensor data is not counted because the graph
// context is created without data allocation.
size_t cc_meta_size() { return ggml_tensor_overhead() * kCtcNodes + ggml_graph_overhead_custom(kCtcNodes, false); }

// One table serves both cc_load, which reads the metadata through it, and cc_check_keys, which
// checks the values, so a key added here takes part in both.
const std::vector<core_keys::Key<canary_ctc_context>>& cc_keys() {
  using C = canary_ctc_context;
  using core_keys::ints;
  static const std::vector<core_keys::Key<C>> kKeys = [] {
    std::vector<core_keys::Key<C>> k = fc_encoder_keys<C>("canary_ctc.");
    fc_unchecked(k, "canary_ctc.subsampling_factor");
    k.push_back({"canary_ctc.vocab_size", &C::vocab_size});
    k.push_back({"canary_ctc.blank_id", &C::blank_id});
    k.push_back({"canary_ctc.frame_dur_cs", &C::frame_dur_cs, ints<C>(1, 10000)});
    k.push_back({"canary_ctc.xscaling", &C::xscaling});
    k.push_back({"canary_ctc.conv_norm_layer", &C::conv_norm_layer});
    return k;
  }();
  return kKeys;
}

bool cc_check_keys(const canary_ctc_context& c) {
  return fc_check_pow2(kCtcTag, "canary_ctc.n_fft", c.n_fft) &&
         fc_check_odd(kCtcTag, "canary_ctc.conv_kernel", c.conv_kernel) && core_keys::check(cc_keys(), c, kCtcTag);
}

// Runs after all tensors are bound and before any graph is built, so a mismatched file is refused
// at load time instead of failing inside ggml.
bool cc_check_model(const canary_ctc_context& c) {
  const fc_dims dims = fc_encoder_dims(c);
  if (!fc_check_encoder(c.pre, static_cast<int32_t>(c.n_mels), static_cast<int32_t>(c.subsampling_channels), c.layers,
                        dims, kCtcTag)) {
    return false;
  }
  if (!core_gguf::check_tensor_type(c.ctc_w, TensorUse::kMatrix, kCtcTag) ||
      !core_gguf::check_tensor_type(c.ctc_b, TensorUse::kElementwise, kCtcTag)) {
    return false;
  }
  // ggml_mul_mat needs the matrix's first dimension to equal the width of the encoder output. The
  // second dimension is the number of logits, and the bias must have one value for each of them.
  if (c.ctc_w->ne[0] != c.d_model || c.ctc_w->ne[2] != 1 || c.ctc_w->ne[3] != 1 ||
      ggml_nelements(c.ctc_b) != c.ctc_w->ne[1]) {
    std::fprintf(stderr, "%s: tensors 'ctc.weight' / 'ctc.bias' do not map %u values to one logit per entry\n", kCtcTag,
                 c.d_model);
    return false;
  }
  // The decoder finds blanks by comparing the best index with blank_id. An id outside the row
  // would never be the best, and blanks would no longer be recognised.
  if (c.blank_id >= c.ctc_w->ne[1]) {
    std::fprintf(stderr, "%s: canary_ctc.blank_id %u lies outside the %lld logits of 'ctc.weight'\n", kCtcTag,
                 c.blank_id, static_cast<long long>(c.ctc_w->ne[1]));
    return false;
  }
  return fc_check_front_tables(c.fb, c.window, c.n_mels, c.n_fft, c.win_length, kCtcTag);
}

// The order matters: backends first, since weights are loaded onto them; metadata and its checks
// before the large weight load; binding before the shape checks; and weight preparation last, on
// tensors known to fit. Each failed step returns false.
bool cc_load(canary_ctc_context& c, const char* path) {
  // A CPU main backend is also the CPU backend: one object, one thread pool.
  if (!fc_open_backends(true, c.n_threads, true, c.backend_own, c.cpu_backend_own, c.backend, c.cpu_backend)) {
    return false;
  }

  gguf_context_ptr meta = core_gguf::open_metadata(path);
  if (!meta) return false;
  const gguf_context* g = meta.get();
  core_keys::read(g, cc_keys(), c);
  c.vocab = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  // Keys and vocabulary have been copied into the context by now, so the metadata can be released
  // before the weights are read.
  meta.reset();
  if (!cc_check_keys(c)) return false;

  if (!fc_load_weights(path, c.backend, kCtcTag, c.weights)) return false;
  fc_binder b{c.weights.tensors, kCtcTag};
  // The layer-norm variant normalises after the depthwise convolution with
  // the "bn" weight and bias and has no running statistics.
  std::vector<fc_role> roles = fc_default_roles();
  if (c.conv_norm_layer != 0) {
    roles.erase(std::remove_if(
                    roles.begin(), roles.end(),
                    [](const fc_role& r) { return r.member == &fc_layer::bn_mean || r.member == &fc_layer::bn_var; }),
                roles.end());
  }
  if (!b.encoder(false, c.fb, c.window, c.pre, c.n_layers, roles, c.layers, c.n_mels, c.n_fft)) return false;
  for (fc_layer& l : c.layers) {
    if (c.conv_norm_layer != 0) {
      // The tensors move to the layer-norm fields and all four batch-norm fields are cleared, so a
      // layer shows which normalisation it has by which pointers are set. The copies must come
      // before the clearing.
      l.conv_norm_weight = l.bn_w;
      l.conv_norm_bias = l.bn_b;
      l.bn_w = l.bn_b = l.bn_mean = l.bn_var = nullptr;
    }
  }
  c.ctc_w = b.req("ctc.weight");
  c.ctc_b = b.req("ctc.bias");
  // cc_check_model dereferences the CTC tensors, so a missing one has to be caught here first.
  if (!b.complete()) return false;
  if (!cc_check_model(c)) return false;
  std::fprintf(stderr, "%s: vocab=%u  d_model=%u  n_layers=%u  n_heads=%u  ff=%u\n", kCtcTag, c.vocab_size, c.d_model,
               c.n_layers, c.n_heads, c.ff_dim);
  c.manual_attention = fc_gpu_manual_attention(c.backend);
  if (c.manual_attention) {
    std::fprintf(stderr, "%s: manual attention on %s (ORVIKASR_FC_GPU_MANUAL_ATTN)\n", kCtcTag,
                 ggml_backend_name(c.backend));
  }
  if (c.conv_norm_layer != 0) {
    std::fprintf(stderr, "%s: conv norm is layer_norm \xE2\x80\x94 applied in-graph, no BN folding\n", kCtcTag);
  }
  const fc_dims dims = fc_encoder_dims(c);
  // Folding the normalisation into the convolution is asked for only in the batch-norm variant;
  // layer norm depends on the input and has to stay in the graph.
  fc_prepare_weights(c.layers, dims, c.backend, kCtcTag, c.prepared,
                     fc_prepare_options{c.conv_norm_layer == 0, fc_fused_projections::kQueriesKeysValues});
  fc_prepare_subsampler(c.pre, c.layers, c.prepared);
  if (const char* v = orvikasr_env::value("ORVIKASR_FC_BUCKET"); v != nullptr && v[0] != '\0') {
    // Clamped to 0 to 65536 mel frames. Zero, also reached by a negative number, turns bucketing
    // off.
    c.bucket = static_cast<int32_t>(std::clamp<int64_t>(orvikasr_env::leading_int(v), 0, 1 << 16));
  }
  return true;
}

// Tile length for tiled attention: unset or below 1 gives 512, and larger requests stop at
// 1048576.
int32_t cc_tile() {
  const char* v = orvikasr_env::value("ORVIKASR_FC_TILED_BLOCK");
  const int64_t t = v != nullptr ? orvikasr_env::leading_int(v) : 0;
  return t < 1 ? 512 : static_cast<int32_t>(std::min<int64_t>(t, 1 << 20));
}

// The name is what ties the graph to its data: canary_ctc_compute_logits and cc_fill_masks look
// inputs up by it, so a rename must be made on both sides.
ggml_tensor* cc_input(ggml_context* g, const char* name, int64_t a, int64_t b) {
  ggml_tensor* t = ggml_new_tensor_2d(g, GGML_TYPE_F32, a, b);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Builds the graph for exactly t_mel frames into the context's cache, replacing the old one. No
// input data is written here; that happens after the scheduler has allocated storage.
ggml_cgraph* cc_build_graph(canary_ctc_context& c, int32_t t_mel, bool bucketed) {
  auto& cache = c.encoder_graph_cache;
  // The old graph and its context lie in meta, so both are dropped before the buffer is rewritten.
  // The null graph also keeps a failed build from leaving a stale pointer.
  cache.graph = nullptr;
  cache.ctx.reset();
  cache.meta.assign(cc_meta_size(), 0);
  ggml_init_params ip{cache.meta.size(), cache.meta.data(), true};
  cache.ctx.reset(ggml_init(ip));
  ggml_context* g = cache.ctx.get();
  if (g == nullptr) return nullptr;
  ggml_cgraph* graph = ggml_new_graph_custom(g, kCtcNodes, false);
  ggml_tensor* mel = cc_input(g, "mel", c.n_mels, t_mel);
  ggml_tensor* m0 = nullptr;
  ggml_tensor* m1 = nullptr;
  if (bucketed) {
    // The mask lengths follow the time axis after halving once and twice, rounding up: 800 mel
    // frames give 400 and 200, and 799 give the same.
    m0 = ggml_new_tensor_4d(g, GGML_TYPE_F32, 1, (t_mel - 1) / 2 + 1, 1, 1);
    ggml_set_name(m0, "stage_mask_t0");
    ggml_set_input(m0);
    m1 = ggml_new_tensor_4d(g, GGML_TYPE_F32, 1, (t_mel - 1) / 4 + 1, 1, 1);
    ggml_set_name(m1, "stage_mask_t1");
    ggml_set_input(m1);
  }
  ggml_tensor* x = fc_build_subsampler(g, c.pre, mel, static_cast<int32_t>(c.subsampling_channels), m0, m1);
  // The frame count is taken from the subsampler's real output, so the position table and masks
  // agree with it by construction.
  const int32_t T = static_cast<int32_t>(x->ne[1]);
  if (c.xscaling != 0) x = ggml_scale(g, x, std::sqrt(static_cast<float>(c.d_model)));
  // Relative positions run from -(T - 1) to T - 1, hence 2T - 1 rows: 199 for T = 100.
  ggml_tensor* pos = cc_input(g, "pos_enc", c.d_model, 2 * static_cast<int64_t>(T) - 1);
  ggml_tensor* pad = nullptr;
  ggml_tensor* tm = nullptr;
  if (bucketed) {
    pad = cc_input(g, "pad_mask", T, T);
    tm = cc_input(g, "time_mask", 1, T);
  }
  fc_layer_params p;
  p.d_model = static_cast<int32_t>(c.d_model);
  p.n_heads = static_cast<int32_t>(c.n_heads);
  p.head_dim = static_cast<int32_t>(c.head_dim);
  p.conv_kernel = static_cast<int32_t>(c.conv_kernel);
  // These switches are fixed into the graph as it is built. Without bucketing that is at each
  // call; a cached bucketed graph keeps the settings it was built with until the padded length
  // changes.
  p.manual_attention = c.manual_attention || cc_on("ORVIKASR_FC_NO_FLASH");
  p.windowed_switch = false;
  // Tiling is used only for graphs without padding masks.
  p.tiled = !bucketed && cc_on("ORVIKASR_FC_TILED_ATTN");
  p.tile = cc_tile();
  p.attn_cont = cc_on("ORVIKASR_FC_ATTN_CONT");
  size_t n_run = c.layers.size();
  if (const char* v = orvikasr_env::value("ORVIKASR_FC_MAX_LAYERS")) {
    // A limit of 0 or less runs no encoder layer, and the CTC head is applied straight to the
    // subsampler output.
    n_run = std::min<size_t>(n_run, static_cast<size_t>(std::max<int64_t>(orvikasr_env::leading_int(v), 0)));
  }
  for (size_t i = 0; i < n_run; ++i) x = fc_build_conformer_layer(g, x, pos, T, c.layers[i], p, pad, nullptr, tm);
  // Raw scores, one column per frame and no softmax; the greedy decoder normalises the rows
  // itself.
  ggml_tensor* logits = ggml_add(g, ggml_mul_mat(g, c.ctc_w, x), c.ctc_b);
  ggml_set_name(logits, "ctc_logits");
  ggml_set_output(logits);
  ggml_build_forward_expand(graph, logits);
  return graph;
}

// The per-node profile (ORVIKASR_FC_PROFILE): the scheduler evaluates the
// graph node by node and every node's time goes to its label.
struct cc_profile {
  std::chrono::steady_clock::time_point last;
  std::map<std::string, std::pair<double, long long>> by_label;  // total ms, count
  bool magnitudes = false;                                       // ORVIKASR_FC_PROF_FP
  int64_t rows = 5;                                              // ORVIKASR_FC_PROF_FP_COLS
};

// Read at every call, like the layer limit, so that one process can profile
// a single run.
bool cc_profile_on() { return cc_on("ORVIKASR_FC_PROFILE"); }

// The scheduler calls this twice per node: first with ask set, where true requests the node's
// result, then once it is computed. Returning true the second time lets the evaluation go on.
bool cc_profile_eval(ggml_tensor* t, bool ask, void* user) {
  if (ask) return true;
  auto* p = static_cast<cc_profile*>(user);
  // Limited to two-dimensional float tensors with packed elements, because each row is read as one
  // block of ne[0] floats. The width limit of 512 leaves small tensors out.
  if (p->magnitudes && t->type == GGML_TYPE_F32 && t->ne[0] >= 512 && t->ne[1] >= p->rows && t->ne[2] == 1 &&
      t->nb[0] == 4) {
    double sum = 0.0;
    std::vector<float> row(static_cast<size_t>(t->ne[0]));
    for (int64_t r = 0; r < p->rows; ++r) {
      ggml_backend_tensor_get(t, row.data(), static_cast<size_t>(r) * t->nb[1], row.size() * sizeof(float));
      for (float v : row) sum += std::fabs(v);
    }
    std::fprintf(stderr, "FP %-14s [%lldx%lldx%lld] %.10e\n", ggml_op_name(t->op), static_cast<long long>(t->ne[0]),
                 static_cast<long long>(t->ne[1]), static_cast<long long>(t->ne[2]), p->rows < 1 ? 0.0 : sum);
  }
  const auto now = std::chrono::steady_clock::now();
  // A node's time is the interval since the previous callback, so the caller has to set last just
  // before the computation starts.
  const double ms = std::chrono::duration<double, std::milli>(now - p->last).count();
  p->last = now;
  char label[192];
  // Copies are labelled by types and shape and matrix products by both operand shapes, so that
  // costly sizes show up as separate rows; other operations share one row per kind.
  if ((t->op == GGML_OP_CPY || t->op == GGML_OP_CONT || t->op == GGML_OP_DUP) && t->src[0] != nullptr) {
    std::snprintf(label, sizeof(label), "%s %s\xE2\x86\x92%s [%lldx%lldx%lld]", ggml_op_name(t->op),
                  ggml_type_name(t->src[0]->type), ggml_type_name(t->type), static_cast<long long>(t->ne[0]),
                  static_cast<long long>(t->ne[1]), static_cast<long long>(t->ne[2]));
  } else if (t->op == GGML_OP_MUL_MAT && t->src[0] != nullptr && t->src[1] != nullptr) {
    std::snprintf(label, sizeof(label), "MUL_MAT %s [%lldx%lld]@[%lldx%lld]", ggml_type_name(t->src[0]->type),
                  static_cast<long long>(t->src[0]->ne[0]), static_cast<long long>(t->src[0]->ne[1]),
                  static_cast<long long>(t->src[1]->ne[0]), static_cast<long long>(t->src[1]->ne[1]));
  } else {
    std::snprintf(label, sizeof(label), "%s", ggml_op_name(t->op));
  }
  auto& e = p->by_label[label];
  e.first += ms;
  e.second += 1;
  return true;
}

void cc_profile_report(const cc_profile& p) {
  std::vector<std::pair<std::string, std::pair<double, long long>>> rows(p.by_label.begin(), p.by_label.end());
  // The map is ordered by label, so the entries are copied out to be listed by time, longest
  // first.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  double total = 0.0;
  for (const auto& r : rows) total += r.second.first;
  std::fprintf(stderr, "  cc_profile: %-52s %9s %6s %6s\n", "op", "ms", "%", "n");
  for (const auto& r : rows) {
    std::fprintf(stderr, "  cc_profile: %-52s %9.2f %5.1f%% %6lld\n", r.first.c_str(), r.second.first,
                 total > 0 ? 100.0 * r.second.first / total : 0.0, r.second.second);
  }
  std::fprintf(stderr, "  cc_profile: total %.2f ms\n", total);
}

// Fills the four masks for n_valid real frames, which must be at least 1. Returns -5 if a mask is
// not part of the graph, as happens with a layer limit of 0, where nothing uses pad_mask, or if
// the real frames do not fit.
int cc_fill_masks(ggml_cgraph* graph, int32_t n_valid) {
  ggml_tensor* pad = ggml_graph_get_tensor(graph, "pad_mask");
  ggml_tensor* tm = ggml_graph_get_tensor(graph, "time_mask");
  ggml_tensor* m0 = ggml_graph_get_tensor(graph, "stage_mask_t0");
  ggml_tensor* m1 = ggml_graph_get_tensor(graph, "stage_mask_t1");
  if (pad == nullptr || tm == nullptr || m0 == nullptr || m1 == nullptr) return -5;
  const int64_t T = pad->ne[0];
  // Three halvings, each rounding up, equal one division by 8 rounded up: 730 frames give 92, so
  // in a graph padded to 800 frames (T = 100) steps 92 to 99 are padding.
  const int64_t t_valid = (n_valid - 1) / 8 + 1;
  if (t_valid > T) return -5;
  // Writes 1 for the first n steps and 0 for the rest. The masks have shape 1 x L, so the length
  // is in ne[1].
  auto ones = [](ggml_tensor* t, int64_t n) {
    const int64_t L = t->ne[1];
    std::vector<float> v(static_cast<size_t>(L), 0.0f);
    std::fill(v.begin(), v.begin() + std::min(n, L), 1.0f);
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
  };
  ones(m0, (n_valid - 1) / 2 + 1);
  ones(m1, (n_valid - 1) / 4 + 1);
  ones(tm, t_valid);
  std::vector<float> pm(static_cast<size_t>(T * T), 0.0f);
  for (int64_t r = 0; r < T; ++r) {
    // This mask is added to attention scores, where minus infinity becomes weight 0: no step, real
    // or padded, attends to padding. Since t_valid is at least 1, each row keeps a finite entry
    // and its softmax stays defined.
    for (int64_t k = t_valid; k < T; ++k) pm[static_cast<size_t>(r * T + k)] = -INFINITY;
  }
  ggml_backend_tensor_set(pad, pm.data(), 0, pm.size() * sizeof(float));
  return 0;
}

}  // namespace
}  // namespace orvikasr

extern "C" {

canary_ctc_context_params canary_ctc_context_default_params(void) {
  canary_ctc_context_params p{};
  const unsigned hw = std::thread::hardware_concurrency();
  // At most four threads by default: a machine with 2 hardware threads gets 2, one with 16 gets 4.
  p.n_threads = hw < 4 ? static_cast<int32_t>(hw) : 4;
  p.verbosity = 1;
  return p;
}

canary_ctc_context* canary_ctc_init_from_file(const char* path, canary_ctc_context_params params) {
  return orvikasr::fc_init_from_file<canary_ctc_context>(path, params, orvikasr::kCtcTag, nullptr, orvikasr::cc_load);
}

// Deleting a null pointer does nothing, so null is accepted; the members then release in the order
// noted at the struct.
void canary_ctc_free(canary_ctc_context* ctx) { delete ctx; }

int32_t canary_ctc_frame_dur_cs(const canary_ctc_context* ctx) {
  return ctx == nullptr ? 8 : static_cast<int32_t>(ctx->frame_dur_cs);
}

// Returns 0 with out_t rows of out_v floats in a malloc'd buffer that the caller must free.
// Failures return -1 for bad arguments or no mel frames, -2 for graph, scheduler or memory, -3 for
// the computation, -4 for missing logits and -5 for masks; the outputs are written only on
// success.
int canary_ctc_compute_logits(canary_ctc_context* ctx, const float* pcm, int n_samples, float** out_logits, int* out_t,
                              int* out_v) {
  if (ctx == nullptr || pcm == nullptr || n_samples <= 0 || out_logits == nullptr || out_t == nullptr ||
      out_v == nullptr) {
    return -1;
  }
  canary_ctc_context& c = *ctx;
  int32_t t_mel = 0;
  std::vector<float> mel;
  {
    orvikasr::cc_timer timer("mel");
    mel = orvikasr::fc_compute_mel(pcm, n_samples, c.window, c.fb, static_cast<int32_t>(c.n_fft),
                                   static_cast<int32_t>(c.hop_length), static_cast<int32_t>(c.n_mels), true, t_mel);
  }
  if (mel.empty() || t_mel < 1) return -1;
  const int32_t n_valid = t_mel;
  const int32_t W = c.bucket;
  const bool bucketed = W > 0;
  if (bucketed) {
    // Rounds up to a multiple of W: 730 frames with W = 400 give 400 * ((730 + 399) / 400) = 800.
    // Recordings of similar length then share one graph.
    t_mel = W * ((n_valid + W - 1) / W);
    // Frames are stored one after another, so growing the vector adds zero frames at the end and
    // leaves the real ones in place.
    mel.resize(static_cast<size_t>(t_mel) * c.n_mels, 0.0f);
  }
  if (!c.sched) {
    ggml_backend_t list[2] = {c.backend, c.cpu_backend};
    // When the main backend is the CPU, it is listed once instead of twice. The scheduler is
    // created on first use and kept for later calls.
    const int n = c.backend == c.cpu_backend ? 1 : 2;
    c.sched.reset(orvikasr::core_sched::new_sched(list, nullptr, n, orvikasr::kCtcNodes, orvikasr::kCtcTag));
    if (!c.sched) return -2;
  }
  if (c.graph_meta.empty()) c.graph_meta.assign(orvikasr::cc_meta_size(), 0);
  orvikasr::cc_timer timer("encoder+ctc");
  auto& cache = c.encoder_graph_cache;
  ggml_cgraph* graph = nullptr;
  // The padded length alone identifies a cached graph, because the bucket size and the model do
  // not change after loading.
  if (bucketed && cache.graph != nullptr && cache.t_mel == t_mel) {
    graph = cache.graph;
  } else {
    graph = orvikasr::cc_build_graph(c, t_mel, bucketed);
    cache.graph = graph;
    // A failed build leaves -1, which no real length equals.
    cache.t_mel = graph != nullptr ? t_mel : -1;
  }
  if (graph == nullptr) return -2;
  // Declared before the guard below, so it is destroyed after the callback that points to it has
  // been removed.
  orvikasr::cc_profile prof;
  const bool profiling = orvikasr::cc_profile_on();
  if (profiling) ggml_backend_sched_set_eval_callback(c.sched.get(), orvikasr::cc_profile_eval, &prof);
  // The callback points at this call's record: removed on every way out.
  struct Unhook {
    ggml_backend_sched_t sched;
    bool on;
    ~Unhook() {
      if (on) ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
    }
  } unhook{c.sched.get(), profiling};
  // Drops the previous call's allocation. Inputs get storage only in the allocation that follows,
  // so all of them must be written after it, at each call, even when the graph is a cached one.
  ggml_backend_sched_reset(c.sched.get());
  if (!orvikasr::core_sched::alloc_graph(c.sched.get(), graph)) return -2;
  ggml_tensor* mel_t = ggml_graph_get_tensor(graph, "mel");
  ggml_backend_tensor_set(mel_t, mel.data(), 0, mel.size() * sizeof(float));
  ggml_tensor* logits = ggml_graph_get_tensor(graph, "ctc_logits");
  // With no encoder layers nothing uses the position table, so it is absent from the graph and the
  // lookup gives null.
  if (ggml_tensor* pos = ggml_graph_get_tensor(graph, "pos_enc")) {
    // Inverts the 2T - 1 used when the graph was built: 199 rows give 100.
    const int32_t Z = static_cast<int32_t>((pos->ne[1] + 1) / 2);
    const std::vector<float> table = orvikasr::fc_position_table(static_cast<int32_t>(c.d_model), Z);
    ggml_backend_tensor_set(pos, table.data(), 0, table.size() * sizeof(float));
  }
  if (bucketed) {
    const int rc = orvikasr::cc_fill_masks(graph, n_valid);
    if (rc != 0) return rc;
  }
  if (profiling) {
    // These two settings are read at the first profiled call and then stay fixed for the process,
    // unlike the profile switch itself.
    static const bool fp = orvikasr::cc_on("ORVIKASR_FC_PROF_FP");
    static const int64_t fp_rows = [] {
      const char* v = orvikasr::orvikasr_env::value("ORVIKASR_FC_PROF_FP_COLS");
      return v != nullptr && v[0] != '\0' ? orvikasr::orvikasr_env::leading_int(v) : 5;
    }();
    prof.magnitudes = fp;
    prof.rows = fp_rows;
    // Set as late as possible so that the first node is not charged for allocation and input
    // filling.
    prof.last = std::chrono::steady_clock::now();
  }
  orvikasr::core_threads::set_sched_threads(c.sched.get(), c.n_threads, orvikasr::core_threads::kEncodeFloor);
  const ggml_status status = ggml_backend_sched_graph_compute(c.sched.get(), graph);
  if (profiling && status == GGML_STATUS_SUCCESS) orvikasr::cc_profile_report(prof);
  if (status != GGML_STATUS_SUCCESS) return -3;
  if (logits == nullptr) return -4;
  const int64_t V = logits->ne[0];
  int64_t T = logits->ne[1];
  // Padded steps sit at the end, so shortening T drops exactly those: 92 of 100 rows remain for
  // 730 real frames.
  if (bucketed) T = std::min<int64_t>(T, (n_valid - 1) / 8 + 1);
  auto* out = static_cast<float*>(std::malloc(static_cast<size_t>(V * T) * sizeof(float)));
  if (out == nullptr) return -2;
  ggml_backend_tensor_get(logits, out, 0, static_cast<size_t>(V * T) * sizeof(float));
  *out_logits = out;
  *out_t = static_cast<int>(T);
  *out_v = static_cast<int>(V);
  return 0;
}

// Takes the best entry of each frame, merges equal neighbours and drops blanks. v must be the row
// width returned with the logits. Returns null for missing input, an empty matrix or failed
// allocation; otherwise the caller releases the result with canary_ctc_decode_result_free.
canary_ctc_decode_result* canary_ctc_greedy_decode_with_probs(const canary_ctc_context* ctx, const float* logits, int t,
                                                              int v) {
  if (ctx == nullptr || logits == nullptr || t < 1 || v < 1) return nullptr;
  struct Tok {
    int32_t id;
    float p;
    int32_t a, b;
    std::string text;
  };
  std::vector<int32_t> best(static_cast<size_t>(t));
  std::vector<float> prob(static_cast<size_t>(t));
  for (int f = 0; f < t; ++f) {
    const float* row = logits + static_cast<size_t>(f) * v;
    int32_t k = 0;
    for (int i = 1; i < v; ++i) {
      // On equal scores the lowest index wins.
      if (row[i] > row[k]) k = i;
    }
    const float m = row[k];
    float s = 0.0f;
    // The softmax value of the best entry is 1 / sum(exp(x - max)). Subtracting the maximum keeps
    // the exponents at or below 0, so exp cannot overflow. Scores 2, 1, 0 give 1 / (1 + 0.368 +
    // 0.135) = 0.665.
    for (int i = 0; i < v; ++i) s += std::exp(row[i] - m);
    best[static_cast<size_t>(f)] = k;
    prob[static_cast<size_t>(f)] = 1.0f / s;
  }
  std::vector<Tok> toks;
  toks.reserve(static_cast<size_t>(t / 4 + 1));
  int32_t run_id = best[0];
  int32_t run_start = 0;
  for (int f = 1; f <= t; ++f) {
    // One step past the end, -1 differs from any index and closes the last run, which would
    // otherwise be lost.
    const int32_t k = f < t ? best[static_cast<size_t>(f)] : -1;
    if (k == run_id) continue;
    const int32_t id = run_id;
    // Best entries blank, 5, 5, blank, 5 give two tokens, at frames 1-2 and 4-4: repeats merge,
    // but a blank between them keeps them apart. Ids without a vocabulary entry are skipped as
    // well.
    if (id != static_cast<int32_t>(ctx->blank_id) && id >= 0 && static_cast<size_t>(id) < ctx->vocab.size()) {
      const std::string& piece = ctx->vocab[static_cast<size_t>(id)];
      bool keep = true;
      std::string text;
      if (piece.size() >= 3 && piece.compare(0, 3, "\xE2\x96\x81") == 0) {
        // The three-byte prefix becomes a plain space, so joining the pieces gives text with its
        // word gaps in place.
        text = " " + piece.substr(3);
      } else if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') {
        // Pieces wrapped in angle brackets are left out of the token list as well as the text.
        keep = false;
      } else {
        text = piece;
      }
      // A token carries the probability of its run's first frame, not a mean or maximum, and its
      // last frame is inclusive.
      if (keep) toks.push_back({id, prob[static_cast<size_t>(run_start)], run_start, f - 1, std::move(text)});
    }
    run_id = k;
    run_start = f;
  }
  std::string full;
  std::vector<int32_t> offs, lens;
  for (const Tok& tk : toks) {
    // Offsets are first taken in the untrimmed text, in bytes, and moved to the trimmed text when
    // the result is filled.
    offs.push_back(static_cast<int32_t>(full.size()));
    lens.push_back(static_cast<int32_t>(tk.text.size()));
    full += tk.text;
  }
  const size_t j0 = full.find_first_not_of(' ');
  const size_t j = j0 == std::string::npos ? 0 : j0;
  const std::string trimmed =
      j0 == std::string::npos ? std::string() : full.substr(j, full.find_last_not_of(' ') - j + 1);
  // Zeroed, so that canary_ctc_decode_result_free can clean up when only some of the arrays were
  // allocated. With no tokens the arrays stay null and the text is empty.
  auto* r = static_cast<canary_ctc_decode_result*>(std::calloc(1, sizeof(canary_ctc_decode_result)));
  if (r == nullptr) return nullptr;
  r->text = strdup(trimmed.c_str());
  if (r->text == nullptr) {
    std::free(r);
    return nullptr;
  }
  const int32_t n = static_cast<int32_t>(toks.size());
  r->n_tokens = n;
  if (n > 0) {
    const size_t bytes = static_cast<size_t>(n) * sizeof(int32_t);
    r->token_ids = static_cast<int32_t*>(std::malloc(bytes));
    r->probs = static_cast<float*>(std::malloc(static_cast<size_t>(n) * sizeof(float)));
    r->t0 = static_cast<int32_t*>(std::malloc(bytes));
    r->t1 = static_cast<int32_t*>(std::malloc(bytes));
    r->byte_offsets = static_cast<int32_t*>(std::malloc(bytes));
    r->byte_lengths = static_cast<int32_t*>(std::malloc(bytes));
    if (r->token_ids == nullptr || r->probs == nullptr || r->t0 == nullptr || r->t1 == nullptr ||
        r->byte_offsets == nullptr || r->byte_lengths == nullptr) {
      canary_ctc_decode_result_free(r);
      return nullptr;
    }
    // End of the trimmed text, counted in the untrimmed one.
    const int64_t E = static_cast<int64_t>(j) + static_cast<int64_t>(trimmed.size());
    for (int32_t i = 0; i < n; ++i) {
      const Tok& tk = toks[static_cast<size_t>(i)];
      r->token_ids[i] = tk.id;
      r->probs[i] = tk.p;
      r->t0[i] = tk.a;
      r->t1[i] = tk.b;
      const int64_t off = offs[static_cast<size_t>(i)];
      const int64_t len = lens[static_cast<size_t>(i)];
      // Clips each token to the trimmed range. For " hello" and " world", j = 1 and E = 12: the
      // first gets offset 0 and length 6 - 1 = 5, the second offset 5 and length 6 with its space.
      // A token made only of trimmed spaces gets length 0.
      const int64_t s = std::max<int64_t>(off, static_cast<int64_t>(j));
      r->byte_offsets[i] = static_cast<int32_t>(std::max<int64_t>(s - static_cast<int64_t>(j), 0));
      r->byte_lengths[i] = static_cast<int32_t>(std::max<int64_t>(std::min(E, off + len) - s, 0));
    }
  }
  return r;
}

// Accepts null and partly filled results, since free ignores null pointers.
void canary_ctc_decode_result_free(canary_ctc_decode_result* r) {
  if (r == nullptr) return;
  std::free(r->text);
  std::free(r->token_ids);
  std::free(r->probs);
  std::free(r->t0);
  std::free(r->t1);
  std::free(r->byte_offsets);
  std::free(r->byte_lengths);
  std::free(r);
}

}  // extern "C"
