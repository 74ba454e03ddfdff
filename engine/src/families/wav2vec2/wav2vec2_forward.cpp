// The wav2vec2 forward pass from 16 kHz PCM to CTC logits: the graph route
// (feature extractor layer by layer and the whole encoder as ggml graphs on
// the model's backend, each stage with a host fallback) and the host route.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "core/diagnostics/dev_dump.h"
#include "core/diagnostics/stage_timer.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "families/wav2vec2/wav2vec2.h"
#include "families/wav2vec2/wav2vec2_blocks.h"
#include "ggml-alloc.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace orvikasr {
namespace wav2vec2_detail {
namespace {
// Bit mask of forced failures; zero bits leave the stages alone.
std::atomic<uint32_t> g_faults{kFaultNone};
}
// Two of the bits concern routes in the blocks code and are passed on as flags. The others are
// tested through faults() at the start of the stage they break.
void set_faults_for_tests(uint32_t f) {
  g_faults.store(f);
  ctc_blocks_detail::set_linear_backend_failure_for_tests((f & kFaultLinearBackend) != 0);
  ctc_blocks_detail::set_grouped_conv_failure_for_tests((f & kFaultPosConvBackend) != 0);
}
uint32_t faults() { return g_faults.load(); }
}  // namespace wav2vec2_detail

namespace {

using Clock = std::chrono::steady_clock;
using wav2vec2_detail::faults;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool bench_switch() {
  // Read once per process, so changing the variable later has no effect on this switch.
  static const bool on = orvikasr_env::get_flag("ORVIKASR_WAV2VEC2_BENCH", nullptr);
  return on;
}

// Prints the elapsed time of a scope when the bench switch is on.
struct BenchScope : core_stage_timer::Timer {
  explicit BenchScope(const char* stage) : Timer(bench_switch, "wav2vec2_bench", stage) {}
};

// Looked up on every call; an empty result means no stage is dumped.
std::string dump_dir() {
  const char* d = orvikasr_env::get("ORVIKASR_WAV2VEC2_DUMP_DIR", nullptr);
  return d != nullptr ? std::string(d) : std::string();
}

// A stage's values as <dir>/<name>.bin, emptied first; never written through
// a link or into anything but a regular file.
bool dump(const std::string& dir, const char* name, const float* data, size_t count, std::string& file) {
  file = dir + "/" + name + ".bin";
  FILE* f = core_dev_dump::open(file.c_str(), core_dev_dump::Mode::kTruncate);
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, sizeof(float), count, f) == count;
  // The file is closed before ok is looked at, so a short write doesn't leak the handle, and an
  // error while flushing also counts as a failure.
  return std::fclose(f) == 0 && ok;
}

// The tanh approximation of GELU, kept in step with gelu_graph so both routes give matching
// values. For x = 1 the tanh argument is about 0.8336 and the result about 0.841.
float gelu(float x) { return 0.5f * x * (1.0f + std::tanh(0.7978846f * (x + 0.044715f * x * x * x))); }

void gelu_all(std::vector<float>& v) {
  for (float& x : v) x = gelu(x);
}

// Normalises `rows` rows of `width` values at a stride of `stride` between
// the values of a row (1: contiguous rows) and `row_step` between rows.
void w2v_layer_norm(float* x, int64_t rows, int64_t width, int64_t stride, int64_t row_step, const float* scale,
                const float* shift, float eps) {
  // Mean and squared deviations are accumulated in double, since a row may be a whole channel over
  // time with many thousands of values.
  for (int64_t r = 0; r < rows; ++r) {
    float* v = x + r * row_step;
    double sum = 0.0;
    for (int64_t i = 0; i < width; ++i) sum += v[i * stride];
    const double mean = sum / static_cast<double>(width);
    double sq = 0.0;
    for (int64_t i = 0; i < width; ++i) {
      const double d = v[i * stride] - mean;
      sq += d * d;
    }
    // eps sits inside the root, so a constant row gives a finite factor and comes out as zeros
    // before scale and shift.
    const float inv = static_cast<float>(1.0 / std::sqrt(sq / static_cast<double>(width) + eps));
    const float mu = static_cast<float>(mean);
    for (int64_t i = 0; i < width; ++i) {
      float y = (v[i * stride] - mu) * inv;
      // scale and shift go together: shift is read whenever scale is given. Both are indexed by
      // the position within the row.
      if (scale != nullptr) y = y * scale[i] + shift[i];
      v[i * stride] = y;
    }
  }
}

// Shifts and scales the whole clip to zero mean and unit variance, in double until the final cast.
// n must be positive, which the callers check.
std::vector<float> normalise_pcm(const float* pcm, int64_t n) {
  double s = 0.0, s2 = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    s += pcm[i];
    s2 += static_cast<double>(pcm[i]) * pcm[i];
  }
  const double mu = s / static_cast<double>(n);
  // The mean of squares minus the squared mean can come out slightly negative through rounding,
  // which would spoil the square root.
  const double var = std::max(s2 / static_cast<double>(n) - mu * mu, 0.0);
  // The small constant keeps the factor finite for silence, which then normalises to zeros.
  const double inv = 1.0 / std::sqrt(var + 1e-7);
  std::vector<float> x(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) x[i] = static_cast<float>((pcm[i] - mu) * inv);
  return x;
}

const float* f32(const wav2vec2_model& m, const ggml_tensor* t) { return wav2vec2_tensor_f32(m, t); }

// Returns the kernel as floats in the order it is stored, for the host convolution. Half-precision
// weights are fetched through the backend, so they may live in device memory, and are widened one
// by one.
std::vector<float> kernel_f32(const wav2vec2_model& m, const ggml_tensor* w) {
  std::vector<float> k(static_cast<size_t>(ggml_nelements(w)));
  if (w->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> h(k.size());
    ggml_backend_tensor_get(w, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    for (size_t i = 0; i < k.size(); ++i) k[i] = ggml_fp16_to_fp32(h[i]);
  } else {
    std::memcpy(k.data(), f32(m, w), k.size() * sizeof(float));
  }
  return k;
}

// One feature-extractor layer on the host, channel-major in and out.
std::vector<float> cnn_layer_host(const wav2vec2_model& m, int32_t i, const std::vector<float>& in, int64_t c_in,
                                  int64_t t_in, int64_t& t_out) {
  const wav2vec2_conv_layer& L = m.conv_layers[i];
  const int64_t c_out = m.conv_dim[i];
  // Integer division drops a last incomplete step: 16000 values with kernel 10 and stride 5 give
  // 15990 / 5 + 1 = 3199. The graph version uses the same formula, so a fallback yields the same
  // length.
  t_out = (t_in - m.conv_kernel[i]) / m.conv_stride[i] + 1;
  std::vector<float> out(static_cast<size_t>(c_out * t_out));
  const std::vector<float> k = kernel_f32(m, L.weight);
  wav2vec2_conv1d_cpu(in.data(), k.data(), f32(m, L.bias), out.data(), static_cast<int32_t>(c_in),
                      static_cast<int32_t>(c_out), m.conv_kernel[i], m.conv_stride[i], static_cast<int32_t>(t_in));
  if (L.has_norm) {
    const float* s = f32(m, L.norm_weight);
    const float* b = f32(m, L.norm_bias);
    if (m.feat_extract_norm_type == 1) {
      // The data is channel-major, so the values of one frame lie t_out apart and consecutive
      // frames start one value apart.
      w2v_layer_norm(out.data(), t_out, c_out, t_out, 1, s, b, m.layer_norm_eps);  // each frame over its channels
    } else {
      // Here a row is a channel, but the learned scale and shift hold one value per channel rather
      // than per time step. They can't be passed to the helper and are applied in the loop below.
      w2v_layer_norm(out.data(), c_out, t_out, 1, t_out, nullptr, nullptr, m.layer_norm_eps);  // each channel over time
      for (int64_t c = 0; c < c_out; ++c) {
        for (int64_t t = 0; t < t_out; ++t) out[c * t_out + t] = out[c * t_out + t] * s[c] + b[c];
      }
    }
  }
  gelu_all(out);
  return out;
}

ggml_tensor* gelu_graph(ggml_context* ctx, ggml_tensor* x) {
  // The tanh form in single precision (ggml's own GELU reads a half-precision table).
  ggml_tensor* x3 = ggml_mul(ctx, ggml_sqr(ctx, x), x);
  ggml_tensor* inner = ggml_scale(ctx, ggml_add(ctx, x, ggml_scale(ctx, x3, 0.044715f)), 0.7978846f);
  ggml_tensor* t = ggml_tanh(ctx, inner);
  return ggml_add(ctx, ggml_scale(ctx, x, 0.5f), ggml_scale(ctx, ggml_mul(ctx, x, t), 0.5f));
}

// Normalises along the first dimension, the features of a frame in most uses here, then applies
// the learned scale and shift by broadcasting them over the remaining dimensions.
ggml_tensor* ln_graph(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

ggml_tensor* add_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  return b != nullptr ? ggml_add(ctx, x, b) : x;
}

// One feature-extractor layer as a graph on the scheduler; false on failure.
bool cnn_layer_graph(const wav2vec2_model& m, ggml_backend_sched_t sched, int32_t i, const std::vector<float>& in,
                     int64_t c_in, int64_t t_in, std::vector<float>& out, int64_t& t_out) {
  if ((faults() & wav2vec2_detail::kFaultCnnGraph) != 0) return false;
  const wav2vec2_conv_layer& L = m.conv_layers[i];
  const int64_t c_out = m.conv_dim[i], K = m.conv_kernel[i];
  t_out = (t_in - K) / m.conv_stride[i] + 1;
  // The context holds only headers and the graph; tensor data comes from the scheduler, so its
  // size doesn't depend on the length of the audio.
  ggml_init_params params{30 * ggml_tensor_overhead() + ggml_graph_overhead() + (2u << 20), nullptr, true};
  const ggml_context_ptr ctx_owner(ggml_init(params));
  ggml_context* ctx = ctx_owner.get();
  if (ctx == nullptr) return false;
  // ggml's first dimension is the contiguous one, so [t_in, c_in] matches the channel-major vector
  // and the upload needs no transposition.
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, t_in, c_in);
  ggml_set_name(x, "cnn_in");
  ggml_set_input(x);
  // Gathers the K*c_in inputs under the kernel into one column per output frame, so the product
  // with the flattened kernel below performs the convolution.
  ggml_tensor* cols = ggml_im2col(ctx, L.weight, x, m.conv_stride[i], 0, 0, 0, 1, 0, false, GGML_TYPE_F32);
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, L.weight, K * c_in, c_out),
                                ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2]));  // [C_out, T_out]
  y = add_bias(ctx, y, L.bias);
  // Records which layout y is in, since the two kinds of normalisation leave it in different ones
  // and the result has to be channel-major either way.
  bool time_major = false;
  if (L.has_norm) {
    if (m.feat_extract_norm_type == 1) {
      y = ln_graph(ctx, y, L.norm_weight, L.norm_bias, m.layer_norm_eps);
    } else {
      // ggml_norm works along the first dimension, so time has to be moved there to normalise each
      // channel over its frames. The weights then become [1, C_out], which repeats one value per
      // channel along time.
      y = ggml_norm(ctx, ggml_cont(ctx, ggml_transpose(ctx, y)), m.layer_norm_eps);  // [T_out, C_out]
      y = ggml_add(ctx, ggml_mul(ctx, y, ggml_reshape_2d(ctx, L.norm_weight, 1, c_out)),
                   ggml_reshape_2d(ctx, L.norm_bias, 1, c_out));
      time_major = true;
    }
  }
  y = gelu_graph(ctx, y);
  // Brings the result to [T_out, C_out], the layout cnn_layer_host returns, so the next layer may
  // run on either route.
  if (!time_major) y = ggml_cont(ctx, ggml_transpose(ctx, y));
  ggml_set_name(y, "cnn_out");
  ggml_set_output(y);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, y);
  ggml_backend_sched_reset(sched);
  bool ok = orvikasr::core_sched::alloc_graph(sched, gf);
  if (ok) {
    // The input tensor gets its memory from the allocation above, so the copy has to come after
    // it.
    ggml_backend_tensor_set(x, in.data(), 0, ggml_nbytes(x));
    ok = ggml_backend_sched_graph_compute(sched, gf) == GGML_STATUS_SUCCESS;
  }
  if (ok) {
    // out is resized and written only after a successful compute; on failure the caller recomputes
    // the layer from the unchanged input.
    out.resize(static_cast<size_t>(c_out * t_out));
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  }
  // The tensors disappear with the context on return, so the scheduler lets go of them first.
  ggml_backend_sched_reset(sched);
  return ok;
}

// A scheduler over the model's backend and, when that is not the CPU, a CPU
// backend of its own; CPU work uses n_threads threads. `sched` is declared
// after the backend it uses, so it is destroyed first.
struct W2vScheduler {
  // Stays null when the model's own backend is the CPU, or when the second backend could not be
  // created.
  ggml_backend_ptr extra_cpu;
  ggml_backend_sched_ptr sched;

  W2vScheduler(const wav2vec2_model& m, int32_t n_threads, size_t graph_size) {
    // The order matters to the ggml scheduler: earlier backends take priority, and the CPU goes
    // last to pick up operations the first one doesn't support.
    std::vector<ggml_backend_t> backends = {m.backend.get()};
    if (ggml_backend_is_cpu(m.backend.get())) {
      ggml_backend_cpu_set_n_threads(m.backend.get(), std::max(1, n_threads));
    } else {
      extra_cpu.reset(ggml_backend_cpu_init());
      if (extra_cpu != nullptr) {
        ggml_backend_cpu_set_n_threads(extra_cpu.get(), std::max(1, n_threads));
        backends.push_back(extra_cpu.get());
      }
    }
    sched.reset(orvikasr::core_sched::new_sched(backends.data(), nullptr, static_cast<int>(backends.size()), graph_size,
                                                "wav2vec2"));
  }
  // Frees both now, the scheduler first.
  void reset() {
    sched.reset();
    extra_cpu.reset();
  }
};

// The feature extractor: T x C_last frame-major, or empty.
std::vector<float> feature_extractor(const wav2vec2_model& m, std::vector<float> x, int64_t n, int32_t n_threads,
                                     bool graph, bool bench, bool verbose, int64_t& T, int64_t& C) {
  // Created only for the graph route and shared by the layers. Without it sched stays null and the
  // loop runs each layer on the host.
  std::optional<W2vScheduler> scheduler;
  if (graph) scheduler.emplace(m, n_threads, 128);
  ggml_backend_sched_t sched = scheduler.has_value() ? scheduler->sched.get() : nullptr;
  if (sched != nullptr && verbose) {
    const bool extra = scheduler->extra_cpu != nullptr;
    std::fprintf(stderr, "wav2vec2: CNN scheduler: %d backend(s) [%s%s]\n", extra ? 2 : 1,
                 ggml_backend_name(m.backend.get()), extra ? ", CPU" : "");
  }
  int64_t c = 1, t = n;
  for (int32_t i = 0; i < m.num_feat_extract_layers; ++i) {
    std::vector<float> y;
    int64_t t_out = 0;
    // The choice is made per layer, so one failing layer is recomputed on the host while the next
    // one tries the graph again. Because both routes read x and leave it alone, the retry starts
    // from the same values.
    if (sched == nullptr || !cnn_layer_graph(m, sched, i, x, c, t, y, t_out)) {
      if (sched != nullptr && bench) {
        std::fprintf(stderr, "wav2vec2: CNN layer %u ggml failed, manual fallback\n", static_cast<unsigned>(i));
      }
      y = cnn_layer_host(m, i, x, c, t, t_out);
    }
    x = std::move(y);
    c = m.conv_dim[i];
    t = t_out;
  }
  // Released before the encoder builds a scheduler of its own, so the buffers of the two don't
  // exist at the same time.
  scheduler.reset();
  std::vector<float> frames(static_cast<size_t>(t * c));
  for (int64_t ch = 0; ch < c; ++ch) {
    // Turns channels of frames into frames of channels, as the projection expects. With c = 512,
    // frame 2 of channel 3 lands at 2 * 512 + 3 = 1027.
    for (int64_t f = 0; f < t; ++f) frames[f * c + ch] = x[ch * t + f];
  }
  T = t;
  C = c;
  return frames;
}

// Positional convolution stack; h is T x H frame-major and gets the stack's output added.
void positional_stack(const wav2vec2_model& m, std::vector<float>& h, int64_t T) {
  const int64_t H = m.hidden_size;
  std::vector<float> cur(static_cast<size_t>(H * T));
  for (int64_t t = 0; t < T; ++t) {
    // The grouped convolutions take channel-major input, so the stack works on a transposed copy
    // and h keeps the original values for the sum at the end.
    for (int64_t c = 0; c < H; ++c) cur[c * T + t] = h[t * H + c];
  }
  std::vector<float> next(cur.size());
  for (int32_t j = 0; j < m.n_pos_conv_layers; ++j) {
    // The first layer may come from the single tensor pair or from the arrays; later layers are
    // taken from the arrays.
    const ggml_tensor* w = j == 0 && m.pos_conv_w != nullptr ? m.pos_conv_w : m.pos_conv_ws[j];
    const ggml_tensor* b = j == 0 && m.pos_conv_w != nullptr ? m.pos_conv_b : m.pos_conv_bs[j];
    if (w == nullptr) {
      std::fprintf(stderr, "[wav2vec2] pos_conv layer %d weight missing\n", j);
      break;
    }
    // The kernel width is read from the weight itself, so the layers of a stack may differ in
    // width.
    const auto K = static_cast<int32_t>(w->ne[0]);
    const int32_t G = m.num_conv_pos_embedding_groups;
    // The backend version leaves next untouched when it fails, and the host version rewrites every
    // value, so nothing is mixed between the two.
    if (!wav2vec2_grouped_conv_backend(cur.data(), next.data(), static_cast<int32_t>(H), K, G, static_cast<int32_t>(T),
                                       f32(m, w), f32(m, b), m.backend.get())) {
      wav2vec2_grouped_conv_cpu(cur.data(), f32(m, w), f32(m, b), next.data(), static_cast<int32_t>(H), K, G,
                                static_cast<int32_t>(T));
    }
    // A stack of several layers normalises each frame over its H channels, without learned scale
    // or shift. The stride is T because next is still channel-major.
    if (m.n_pos_conv_layers > 1) w2v_layer_norm(next.data(), T, H, T, 1, nullptr, nullptr, m.layer_norm_eps);
    gelu_all(next);
    // The output becomes the input of the next layer, and the old input serves as its scratch
    // buffer.
    cur.swap(next);
  }
  // The residual sum is formed once for the whole stack, not per layer.
  for (int64_t t = 0; t < T; ++t) {
    for (int64_t c = 0; c < H; ++c) h[t * H + c] += cur[c * T + t];
  }
}

// Feature projection and positional stack: T x H, or empty.
std::vector<float> project(const wav2vec2_model& m, std::vector<float>& feats, int64_t T, int64_t C,
                           std::vector<uint8_t>& arena, int32_t n_threads) {
  // Normalises feats in place, so the caller must be finished with the raw features, including
  // dumping them, before calling.
  w2v_layer_norm(feats.data(), T, C, 1, C, f32(m, m.fp_ln_w), f32(m, m.fp_ln_b), m.layer_norm_eps);
  const int64_t H = m.hidden_size;
  std::vector<float> h(static_cast<size_t>(T * H), 0.0f);
  if (!wav2vec2_linear(arena, m.fp_w, f32(m, m.fp_b), feats.data(), h.data(), static_cast<int32_t>(C),
                       static_cast<int32_t>(H), static_cast<int32_t>(T), n_threads, m.backend.get())) {
    return {};
  }
  return h;
}

// One encoder layer as ggml operations on x [H, T].
ggml_tensor* encoder_layer(ggml_context* ctx, const wav2vec2_model& m, const wav2vec2_layer& L, ggml_tensor* x,
                           int64_t T) {
  // Builds one layer for both the whole-encoder graph and the per-layer fallback, so a change here
  // affects the two alike. heads must divide H: with H = 768 and 12 heads, d is 64.
  const int64_t H = m.hidden_size, heads = m.num_attention_heads, d = H / heads;
  // Selects where the norms go: before attention and feed-forward, or after each residual sum. The
  // same ln1 and ln2 weights serve in both arrangements.
  const bool pre = m.do_stable_layer_norm != 0;
  const float eps = m.layer_norm_eps;
  ggml_tensor* a = pre ? ln_graph(ctx, x, L.ln1_w, L.ln1_b, eps) : x;
  auto proj = [&](ggml_tensor* w, ggml_tensor* b) {
    ggml_tensor* y = ggml_add(ctx, ggml_mul_mat(ctx, w, a), b);
    // Splits the H features into heads and moves the head dimension outward, so that the products
    // below run once per head.
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, y, d, heads, T), 0, 2, 1, 3));  // [d, T, heads]
  };
  ggml_tensor* q = proj(L.q_w, L.q_b);
  ggml_tensor* k = proj(L.k_w, L.k_b);
  ggml_tensor* v = ggml_add(ctx, ggml_mul_mat(ctx, L.v_w, a), L.v_b);
  ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T_key, T_query, heads]
  // The softmax runs over the first dimension, the keys, so the weights of each query sum to 1.
  // For d = 64 the scores are first scaled by 1 / 8.
  ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, 1.0f / std::sqrt(static_cast<float>(d)), 0.0f);
  // ggml_mul_mat sums over the first dimension of both operands, so the values need time there to
  // be combined with the weights over the key frames.
  ggml_tensor* vt =
      ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, v, d, heads, T), 1, 2, 0, 3));  // [T, d, heads]
  ggml_tensor* c = ggml_mul_mat(ctx, vt, probs);                                            // [d, T_query, heads]
  // Puts the heads of a frame side by side again. The permuted tensor is not contiguous, so it is
  // copied before the reshape.
  c = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, c, 0, 2, 1, 3)), H, T);
  x = ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, L.out_w, c), L.out_b));
  ggml_tensor* f = nullptr;
  if (pre) {
    f = ln_graph(ctx, x, L.ln2_w, L.ln2_b, eps);
  } else {
    // In this arrangement the normalised sum replaces x, and thus is both the feed-forward input
    // and its residual.
    x = ln_graph(ctx, x, L.ln1_w, L.ln1_b, eps);
    f = x;
  }
  f = gelu_graph(ctx, ggml_add(ctx, ggml_mul_mat(ctx, L.fc1_w, f), L.fc1_b));
  x = ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, L.fc2_w, f), L.fc2_b));
  if (!pre) x = ln_graph(ctx, x, L.ln2_w, L.ln2_b, eps);
  return x;
}

// Upper bound for the nodes of the whole encoder graph. It sizes the context, the graph and the
// scheduler, so the three have to change together.
constexpr size_t kEncoderNodes = 16384;

// The raw pointers refer to headers inside ctx, whose memory is an arena owned by the caller. They
// are valid while both live, and the arena must not be resized meanwhile.
struct EncoderGraph {
  ggml_context_ptr ctx;
  ggml_cgraph* gf = nullptr;
  ggml_tensor* in = nullptr;
  // Set only when the global norm comes before the layers; readers have to check for null.
  ggml_tensor* after_ln = nullptr;
  ggml_tensor* logits = nullptr;
};

bool build_encoder_graph(const wav2vec2_model& m, int64_t T, std::vector<uint8_t>& arena, EncoderGraph& g) {
  if ((faults() & wav2vec2_detail::kFaultEncoderBuild) != 0) return false;
  const size_t size = kEncoderNodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(kEncoderNodes, false);
  if (arena.size() < size) arena.resize(size);
  // The arena holds headers and the graph but no tensor data, so its size is the same for any T.
  ggml_init_params params{size, arena.data(), true};
  g.ctx.reset(ggml_init(params));
  if (g.ctx == nullptr) return false;
  ggml_context* ctx = g.ctx.get();
  g.gf = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  g.in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, m.hidden_size, T);
  ggml_set_name(g.in, "hidden_in");
  ggml_set_input(g.in);
  ggml_tensor* x = g.in;
  if (m.global_ln_before_encoder != 0) {
    x = ln_graph(ctx, x, m.enc_ln_w, m.enc_ln_b, m.layer_norm_eps);
    ggml_set_name(x, "after_global_ln");
    // Marked as an output so its memory isn't reused by later operations and it can still be read
    // for a dump after the compute.
    ggml_set_output(x);
    ggml_build_forward_expand(g.gf, x);
    g.after_ln = x;
  }
  for (const wav2vec2_layer& L : m.layers) x = encoder_layer(ctx, m, L, x, T);
  // The global norm is applied exactly once, either before the layers or, here, after them.
  if (m.global_ln_before_encoder == 0) x = ln_graph(ctx, x, m.enc_ln_w, m.enc_ln_b, m.layer_norm_eps);
  x = add_bias(ctx, ggml_mul_mat(ctx, m.lm_head_w, x), m.lm_head_b);
  ggml_set_name(x, "logits");
  ggml_set_output(x);
  ggml_build_forward_expand(g.gf, x);
  g.logits = x;
  return true;
}

// The encoder one layer at a time on the CPU, then the head; empty on failure.
std::vector<float> encoder_per_layer(const wav2vec2_model& m, std::vector<float> h, int64_t T, int32_t n_threads,
                                     std::vector<uint8_t>& arena, double& layers_ms, double& head_ms) {
  // Takes h by value and advances it layer by layer, so the memory for intermediate values is
  // bounded by a single layer rather than the whole encoder.
  const int64_t H = m.hidden_size, F = m.intermediate_size, heads = m.num_attention_heads;
  const auto t0 = Clock::now();
  if (m.global_ln_before_encoder != 0) {
    w2v_layer_norm(h.data(), T, H, 1, H, f32(m, m.enc_ln_w), f32(m, m.enc_ln_b), m.layer_norm_eps);
  }
  // Unlike the whole graph, these contexts also hold the tensor data. The T * heads * 8 part
  // covers scores and probabilities, two float tensors of T x T x heads, so it grows with the
  // square of the length. With H = 768, F = 3072, 12 heads and T = 100 the first term is
  // 11,404,800 bytes.
  const size_t size = static_cast<size_t>((H * 120 + F * 4 + T * heads * 8) * T) + 200 * ggml_tensor_overhead() +
                      ggml_graph_overhead_custom(512, false) + (32u << 20);
  std::vector<uint8_t> layer_arena(size);
  std::vector<uint8_t> work;
  for (const wav2vec2_layer& L : m.layers) {
    // Every layer starts a fresh context over the same arena, overwriting the previous layer's
    // tensors; h carries the result across.
    ggml_init_params params{layer_arena.size(), layer_arena.data(), false};
    const ggml_context_ptr ctx_owner(ggml_init(params));
    ggml_context* ctx = ctx_owner.get();
    if (ctx == nullptr) return {};
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T);
    std::memcpy(x->data, h.data(), h.size() * sizeof(float));
    ggml_tensor* y = encoder_layer(ctx, m, L, x, T);
    ggml_set_name(y, "layer_out");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 512, false);
    ggml_build_forward_expand(gf, y);
    ggml_cplan plan = ggml_graph_plan(gf, std::max(1, n_threads), nullptr);
    // The work buffer is kept between layers and grows only when a plan asks for more.
    if (work.size() < plan.work_size) work.resize(plan.work_size);
    plan.work_data = work.data();
    const bool ok = ggml_graph_compute(gf, &plan) == GGML_STATUS_SUCCESS;
    // Copied out before the context and its arena are used again by the next layer.
    if (ok) std::memcpy(h.data(), y->data, h.size() * sizeof(float));
    if (!ok) return {};
  }
  layers_ms = ms_since(t0);
  const auto t1 = Clock::now();
  if (m.global_ln_before_encoder == 0) {
    w2v_layer_norm(h.data(), T, H, 1, H, f32(m, m.enc_ln_w), f32(m, m.enc_ln_b), m.layer_norm_eps);
  }
  std::vector<float> logits(static_cast<size_t>(T * m.vocab_size), 0.0f);
  // Only the layers are tied to the CPU here; the head still tries the model's backend and has its
  // own fallback.
  if (!wav2vec2_linear(arena, m.lm_head_w, f32(m, m.lm_head_b), h.data(), logits.data(), static_cast<int32_t>(H),
                       m.vocab_size, static_cast<int32_t>(T), n_threads, m.backend.get())) {
    return {};
  }
  head_ms = ms_since(t1);
  return logits;
}

// fmt has to consume two 64-bit integers and then a string, in that order. Except for cnn_out, the
// line appears even if the file could not be written.
void dump_line(const std::string& dir, const char* name, const float* data, size_t count, const char* fmt, int64_t a,
               int64_t b) {
  std::string file;
  const bool ok = dump(dir, name, data, count, file);
  // The feature extractor's line is printed only for a file written.
  if (ok || std::strcmp(name, "cnn_out") != 0) std::fprintf(stderr, fmt, a, b, file.c_str());
}

}  // namespace

std::vector<float> wav2vec2_compute_logits_graph(const wav2vec2_model& m, const float* pcm, int32_t n,
                                                 int32_t n_threads) {
  // Audio too short for a single output frame is refused here, because the later stages assume T
  // of at least 1.
  if (pcm == nullptr || n <= 0 || wav2vec2_frame_count(m, n) < 1) return {};
  const bool bench = orvikasr_env::get_flag("ORVIKASR_WAV2VEC2_BENCH", "WAV2VEC2_BENCH");
  const bool verbose = orvikasr_env::get_flag("ORVIKASR_WAV2VEC2_VERBOSE", "WAV2VEC2_VERBOSE");
  const std::string dir = dump_dir();
  const bool on_cpu = ggml_backend_is_cpu(m.backend.get());
  if (verbose) {
    std::fprintf(stderr, "wav2vec2: backend=%s, gpu=%s, hidden=%d, layers=%d, heads=%d\n",
                 ggml_backend_name(m.backend.get()), on_cpu ? "no" : "yes", m.hidden_size, m.num_hidden_layers,
                 m.num_attention_heads);
    std::fprintf(stderr, "wav2vec2: audio=%d samples (%.1fs)\n", n, n / 16000.0);
  }
  auto t = Clock::now();
  int64_t T = 0, C = 0;
  std::vector<float> feats = feature_extractor(m, normalise_pcm(pcm, n), n, n_threads, true, bench, verbose, T, C);
  const double cnn_ms = ms_since(t);
  if (verbose)
    std::fprintf(stderr, "wav2vec2: CNN done: T=%d C=%d (%.1fms)\n", static_cast<int>(T), static_cast<int>(C), cnn_ms);
  if (!dir.empty()) {
    // Has to come before project, which normalises feats in place.
    dump_line(dir, "cnn_out", feats.data(), feats.size(), "  DUMP: cnn_out [%lld,%lld] → %s\n", C, T);
  }
  std::vector<uint8_t> arena;
  t = Clock::now();
  std::vector<float> h = project(m, feats, T, C, arena, n_threads);
  if (h.empty()) return {};
  const double proj_ms = ms_since(t);
  if (!dir.empty()) {
    dump_line(dir, "feat_proj", h.data(), h.size(), "  DUMP: feat_proj [%lld,%lld] → %s\n", T, m.hidden_size);
  }
  t = Clock::now();
  positional_stack(m, h, T);
  const double pos_ms = ms_since(t);

  // Separate from arena, which may be resized by a linear layer, and declared before g so that it
  // outlives the context stored in it.
  std::vector<uint8_t> graph_arena;
  EncoderGraph g;
  // An empty result here skips the per-layer fallback, which uses neither this graph nor its
  // scheduler; wav2vec2_compute_logits then turns to the host route.
  if (!build_encoder_graph(m, T, graph_arena, g)) return {};
  t = Clock::now();
  W2vScheduler scheduler(m, n_threads, kEncoderNodes);
  ggml_backend_sched_t sched = scheduler.sched.get();
  bool ok = sched != nullptr && (faults() & wav2vec2_detail::kFaultEncoderSchedule) == 0;
  if (ok) {
    ggml_backend_sched_reset(sched);
    ok = orvikasr::core_sched::alloc_graph(sched, g.gf);
  }
  if (ok) {
    // This copies h into the graph, leaving the vector intact for the per-layer fallback if the
    // compute fails.
    ggml_backend_tensor_set(g.in, h.data(), 0, h.size() * sizeof(float));
    ok = ggml_backend_sched_graph_compute(sched, g.gf) == GGML_STATUS_SUCCESS;
  }
  std::vector<float> logits;
  if (ok) {
    if (!dir.empty() && g.after_ln != nullptr) {
      std::vector<float> a(static_cast<size_t>(ggml_nelements(g.after_ln)));
      ggml_backend_tensor_get(g.after_ln, a.data(), 0, a.size() * sizeof(float));
      dump_line(dir, "after_global_ln", a.data(), a.size(), "  DUMP: after_global_ln [%lld,%lld] → %s\n", m.hidden_size,
                T);
    }
    // The tensor is [vocab, T], so the vector holds one row of vocab_size logits per frame, the
    // layout the decoders read.
    logits.resize(static_cast<size_t>(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    if (!dir.empty()) {
      dump_line(dir, "logits", logits.data(), logits.size(), "  DUMP: logits [%lld,%lld] → %s\n", m.vocab_size, T);
    }
  }
  // Released before the per-layer fallback, which needs none of them.
  scheduler.reset();
  // Freed after the scheduler, which may still refer to tensors whose headers live in this
  // context.
  g.ctx.reset();
  // Covers creating the scheduler, allocation, compute, read-back and release, but not building
  // the graph, since t was restarted after that.
  const double enc_ms = ms_since(t);
  if (ok) {
    if (bench) {
      std::fprintf(stderr, "wav2vec2: =========== performance report ===========\n");
      std::fprintf(stderr, "wav2vec2:  audio         %7.2f s\n", n / 16000.0);
      std::fprintf(stderr, "wav2vec2:  CNN extract   %7.1f ms\n", cnn_ms);
      std::fprintf(stderr, "wav2vec2:  feat proj     %7.1f ms\n", proj_ms);
      std::fprintf(stderr, "wav2vec2:  pos conv      %7.1f ms\n", pos_ms);
      std::fprintf(stderr, "wav2vec2:  encoder graph %7.1f ms  (%d layers, sched path)\n", enc_ms, m.num_hidden_layers);
      std::fprintf(stderr, "wav2vec2:  total        %7.1f ms\n", cnn_ms + proj_ms + pos_ms + enc_ms);
      std::fprintf(stderr, "wav2vec2: ================================================\n");
    }
    return logits;
  }
  std::fprintf(stderr, "[wav2vec2] sched path failed (alloc or compute), using per-layer fallback\n");
  double layers_ms = 0.0, head_ms = 0.0;
  // Resumes from the projected and position-encoded h, so the feature extractor isn't run again.
  logits = encoder_per_layer(m, std::move(h), T, n_threads, arena, layers_ms, head_ms);
  if (bench && !logits.empty()) {
    std::fprintf(stderr, "wav2vec2: =========== performance report ===========\n");
    std::fprintf(stderr, "wav2vec2:  audio         %7.2f s\n", n / 16000.0);
    std::fprintf(stderr, "wav2vec2:  CNN extract   %7.1f ms\n", cnn_ms);
    std::fprintf(stderr, "wav2vec2:  feat proj     %7.1f ms\n", proj_ms);
    std::fprintf(stderr, "wav2vec2:  pos conv      %7.1f ms\n", pos_ms);
    std::fprintf(stderr, "wav2vec2:  transformer   %7.1f ms  (%d layers)\n", layers_ms, m.num_hidden_layers);
    std::fprintf(stderr, "wav2vec2:  LN + LM head  %7.1f ms\n", head_ms);
    std::fprintf(stderr, "wav2vec2:  total        %7.1f ms\n", cnn_ms + proj_ms + pos_ms + layers_ms + head_ms);
    std::fprintf(stderr, "wav2vec2: ================================================\n");
  }
  return logits;
}

std::vector<float> wav2vec2_compute_logits_host(const wav2vec2_model& m, const float* pcm, int32_t n,
                                                int32_t n_threads) {
  if (pcm == nullptr || n <= 0 || wav2vec2_frame_count(m, n) < 1) return {};
  int64_t T = 0, C = 0;
  // Passing false for graph keeps the feature extractor on the host. The projection, the
  // positional stack and some linear layers below still try the model's backend first.
  std::vector<float> feats = feature_extractor(m, normalise_pcm(pcm, n), n, n_threads, false, false, false, T, C);
  std::vector<uint8_t> arena;
  std::vector<float> h = project(m, feats, T, C, arena, n_threads);
  if (h.empty()) return {};
  positional_stack(m, h, T);
  const int64_t H = m.hidden_size, F = m.intermediate_size, heads = m.num_attention_heads, d = H / heads;
  const float eps = m.layer_norm_eps;
  const auto Ti = static_cast<int32_t>(T), Hi = static_cast<int32_t>(H), Fi = static_cast<int32_t>(F);
  if (m.global_ln_before_encoder != 0) w2v_layer_norm(h.data(), T, H, 1, H, f32(m, m.enc_ln_w), f32(m, m.enc_ln_b), eps);
  const size_t th = static_cast<size_t>(T * H);
  // Allocated once and reused by all layers; the attention loop clears its part of ctx itself.
  std::vector<float> a(th), q(th), k(th), v(th), ctx(th), o(th), f1(static_cast<size_t>(T * F)), f2(th);
  std::vector<float> w(static_cast<size_t>(T));
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  // Wraps the linear layer with the shared arena and thread count. A null backend selects the CPU
  // route directly.
  auto lin = [&](ggml_tensor* W, ggml_tensor* b, const float* in, float* out, int32_t i, int32_t o_dim,
                 ggml_backend_t backend) {
    std::fill(out, out + static_cast<size_t>(T) * static_cast<size_t>(o_dim), 0.0f);
    return wav2vec2_linear(arena, W, f32(m, b), in, out, i, o_dim, Ti, n_threads, backend);
  };
  for (const wav2vec2_layer& L : m.layers) {
    const bool pre = m.do_stable_layer_norm != 0;
    // Works on a copy so that h remains the residual to which the attention output is added.
    a = h;
    if (pre) w2v_layer_norm(a.data(), T, H, 1, H, f32(m, L.ln1_w), f32(m, L.ln1_b), eps);
    if (!lin(L.q_w, L.q_b, a.data(), q.data(), Hi, Hi, m.backend.get()) ||
        !lin(L.k_w, L.k_b, a.data(), k.data(), Hi, Hi, m.backend.get()) ||
        !lin(L.v_w, L.v_b, a.data(), v.data(), Hi, Hi, m.backend.get())) {
      return {};
    }
    for (int64_t hd = 0; hd < heads; ++hd) {
      for (int64_t tq = 0; tq < T; ++tq) {
        // A head is a slice of d values within a frame's row: with H = 768 and d = 64, head 2 of
        // frame 3 starts at 3 * 768 + 2 * 64 = 2432.
        const float* qv = q.data() + tq * H + hd * d;
        // Running maximum and sum of exponentials.
        float mx = -INFINITY, sum = 0.0f;
        float* out = ctx.data() + tq * H + hd * d;
        std::fill(out, out + d, 0.0f);
        for (int64_t u = 0; u < T; ++u) {
          const float* kv = k.data() + u * H + hd * d;
          float s = 0.0f;
          for (int64_t j = 0; j < d; ++j) s += qv[j] * kv[j];
          s *= scale;
          const float* vv = v.data() + u * H + hd * d;
          // Computes the softmax and the weighted sum in one pass without storing scores. A new
          // maximum rescales what has been gathered, which keeps exponents at or below zero and
          // avoids overflow. For scores 1 and 3, sum goes from 1 to about 0.135 and then 1.135,
          // giving weights of about 0.119 and 0.881. On the first score the factor is
          // exp(-infinity) = 0, applied to zeros.
          if (s > mx) {
            const float c = std::exp(mx - s);
            sum *= c;
            for (int64_t j = 0; j < d; ++j) out[j] *= c;
            mx = s;
          }
          const float e = std::exp(s - mx);
          sum += e;
          for (int64_t j = 0; j < d; ++j) out[j] += e * vv[j];
        }
        // The current maximum itself contributes 1, so for finite scores sum is at least 1 here.
        for (int64_t j = 0; j < d; ++j) out[j] /= sum;
      }
    }
    if (!lin(L.out_w, L.out_b, ctx.data(), o.data(), Hi, Hi, m.backend.get())) return {};
    for (size_t i = 0; i < th; ++i) h[i] += o[i];
    // Points at the feed-forward input: the normalised copy in a, or h itself when the norm
    // follows the sum. h is not changed until both feed-forward products are done.
    const float* fin = nullptr;
    if (pre) {
      a = h;
      w2v_layer_norm(a.data(), T, H, 1, H, f32(m, L.ln2_w), f32(m, L.ln2_b), eps);
      fin = a.data();
    } else {
      w2v_layer_norm(h.data(), T, H, 1, H, f32(m, L.ln1_w), f32(m, L.ln1_b), eps);
      fin = h.data();
    }
    // Both feed-forward products go straight to the CPU route, whatever backend the model uses.
    if (!lin(L.fc1_w, L.fc1_b, fin, f1.data(), Hi, Fi, nullptr)) return {};
    gelu_all(f1);
    if (!lin(L.fc2_w, L.fc2_b, f1.data(), f2.data(), Fi, Hi, nullptr)) return {};
    for (size_t i = 0; i < th; ++i) h[i] += f2[i];
    if (!pre) w2v_layer_norm(h.data(), T, H, 1, H, f32(m, L.ln2_w), f32(m, L.ln2_b), eps);
  }
  if (m.global_ln_before_encoder == 0) w2v_layer_norm(h.data(), T, H, 1, H, f32(m, m.enc_ln_w), f32(m, m.enc_ln_b), eps);
  std::vector<float> logits(static_cast<size_t>(T * m.vocab_size), 0.0f);
  if (!lin(m.lm_head_w, m.lm_head_b, h.data(), logits.data(), Hi, m.vocab_size, m.backend.get())) return {};
  return logits;
}

// An empty vector is the failure signal of both routes, so it triggers the host attempt and, if
// that fails as well, reaches the caller. Invalid input takes the same path and is rejected by
// each route's own check.
std::vector<float> wav2vec2_compute_logits(const wav2vec2_model& m, const float* pcm, int32_t n, int32_t n_threads) {
  // Declared first so that the measured time includes the host attempt when the graph route fails.
  BenchScope scope("compute_logits_total");
  std::vector<float> logits = wav2vec2_compute_logits_graph(m, pcm, n, n_threads);
  if (!logits.empty()) return logits;
  return wav2vec2_compute_logits_host(m, pcm, n, n_threads);
}

}  // namespace orvikasr
