#include "core/kernels/gemm.h"
#include "core/kernels/gemm_q8.h"
#include "core/kernels/gemm_tiles.h"
#include "core/kernels/simd_math.h"

#include <cblas.h>

#if defined(__x86_64__)
#include "core/kernels/intrinsics.h"
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/diagnostics/imatrix.h"
#include "core/runtime/env.h"
#include "graph-ops/extra_ops.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-impl.h"
#include "ggml.h"

namespace orvikasr::core_gemm {
namespace {

constexpr int kQ8Block = 32;  // values per Q8_0 block

// The node's work queue: two counters in the unused tail of the node's own
// parameter words (ggml keeps its custom-operation record, 24 bytes, in the
// first ones), as core_matvec does: zero when the node is built, and set
// back to zero by the last thread out of the node.
constexpr int kNextWord = 12;
constexpr int kDoneWord = 13;
// What the tiles do to their rows after the product: 0 nothing beyond the
// bias, kGeluErf the erf-GELU of product plus bias.
constexpr int kEpilogueWord = 11;
constexpr int32_t kGeluErf = 1;

bool switch_on() {
  static const bool on = orvikasr_env::flag("ORVIKASR_CORE_GEMM", orvikasr_env::Rule::kOnUnlessFirstCharZero);
  return on;
}

struct Q8Block {
  uint16_t d;
  int8_t qs[kQ8Block];
};
static_assert(sizeof(Q8Block) == 34, "Q8_0 block layout");

#if defined(__x86_64__)
bool cpu_has_avx2() { return core_simd_math::cpu_has_avx2_fma_f16c(); }

// One Q8_0 row to floats: each value times its block's scale, exactly as
// ggml's own conversion (one rounding of the product).
__attribute__((target("avx2,fma,f16c"))) void q8_row_avx2(const Q8Block* b, float* out, int64_t k) {
  for (int64_t i = 0; i < k / kQ8Block; ++i) {
    const __m256 d = _mm256_set1_ps(_cvtsh_ss(b[i].d));
    for (int j = 0; j < kQ8Block; j += 8) {
      const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b[i].qs + j));
      const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q));
      _mm256_storeu_ps(out + i * kQ8Block + j, _mm256_mul_ps(v, d));
    }
  }
}
// row[j] += bias[j]: one rounding each, the bits of the scalar loop.
__attribute__((target("avx2"))) void add_bias_avx2(float* row, const float* bias, int64_t n) {
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) _mm256_storeu_ps(row + j, _mm256_add_ps(_mm256_loadu_ps(row + j), _mm256_loadu_ps(bias + j)));
  for (; j < n; ++j) row[j] += bias[j];
}
#else
bool cpu_has_avx2() { return false; }
void q8_row_avx2(const Q8Block*, float*, int64_t) {}
void add_bias_avx2(float*, const float*, int64_t) {}
#endif

void add_bias(float* row, const float* bias, int64_t n) {
  if (cpu_has_avx2()) {
    add_bias_avx2(row, bias, n);
    return;
  }
  for (int64_t j = 0; j < n; ++j) row[j] += bias[j];
}

// Row r of `a` as k floats in `out` (or a pointer into `a` itself for F32).
const float* row_as_f32(const ggml_tensor* a, int64_t r, float* out) {
  const char* p = static_cast<const char*>(a->data) + r * a->nb[1];
  const int64_t k = a->ne[0];
  switch (a->type) {
    case GGML_TYPE_F32:
      return reinterpret_cast<const float*>(p);
    case GGML_TYPE_F16:
      ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(p), out, k);
      return out;
    case GGML_TYPE_BF16:
      ggml_cpu_bf16_to_fp32(reinterpret_cast<const ggml_bf16_t*>(p), out, k);
      return out;
    case GGML_TYPE_Q8_0:
      if (cpu_has_avx2()) {
        q8_row_avx2(reinterpret_cast<const Q8Block*>(p), out, k);
        return out;
      }
      [[fallthrough]];
    default:
      ggml_get_type_traits(a->type)->to_float(p, out, k);
      return out;
  }
}

#if defined(__x86_64__)
// The F32 tiles' own kernel on AVX-512: a tile's weight rows are packed 32
// at a time into panels of k rows of 32 floats (converted from F16 or BF16
// on the way, transposed 16 x 16 in registers), and six activation rows at
// a time pass over a panel, each value broadcast against the panel's two
// vectors: 12 accumulators, each output summed in order over the whole
// inner dimension by fused multiply-adds. No copy of the activation rows
// and one of the weight rows, where the single-threaded sgemm converted
// the weight rows and then packed both operands again.
constexpr int kPanelRows = 6;

bool f32_tiles_apply(const ggml_tensor* a) {
  return panel_products() && (a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16 || a->type == GGML_TYPE_BF16);
}

// 16 values of a row of `a` from column k0 as F32 (the first `count`, the
// rest zero).
__attribute__((target("avx512f,avx512bw,avx512vl,f16c"))) inline __m512 load16(const char* row, ggml_type t, int64_t k0,
                                                                               __mmask16 m) {
  switch (t) {
    case GGML_TYPE_F16:
      return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, reinterpret_cast<const uint16_t*>(row) + k0));
    case GGML_TYPE_BF16:
      return _mm512_castsi512_ps(_mm512_slli_epi32(
          _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, reinterpret_cast<const uint16_t*>(row) + k0)), 16));
    default:
      return _mm512_maskz_loadu_ps(m, reinterpret_cast<const float*>(row) + k0);
  }
}

// Rows c0 .. c0 + cols - 1 of `a` (cols at most 32) as a panel: k rows of
// 32 floats, the columns past `cols` zero.
__attribute__((target("avx512f,avx512bw,avx512vl,f16c"))) void pack_panel(const ggml_tensor* a, int64_t c0,
                                                                          int64_t cols, float* panel) {
  const int64_t k = a->ne[0];
  const auto* base = static_cast<const char*>(a->data);
  const auto stride = static_cast<int64_t>(a->nb[1]);
  for (int64_t k0 = 0; k0 < k; k0 += 16) {
    const int64_t count = std::min<int64_t>(16, k - k0);
    const auto m = static_cast<__mmask16>((1u << count) - 1);
    for (int h = 0; h < 2; ++h) {
      __m512 r[16];
      for (int i = 0; i < 16; ++i) {
        const int64_t c = h * 16 + i;
        r[i] = c < cols ? load16(base + (c0 + c) * stride, a->type, k0, m) : _mm512_setzero_ps();
      }
      core_simd_math::transpose16(r);
      for (int64_t j = 0; j < count; ++j) _mm512_storeu_ps(panel + (k0 + j) * kPanelCols + h * 16, r[j]);
    }
  }
}

// R activation rows (x[r], k values each) against a panel: out[r][0 ..
// cols - 1].
template <int R>
__attribute__((target("avx512f"))) void panel_kernel(const float* panel, int64_t k, const float* const* x,
                                                     float* const* out, int64_t cols) {
  __m512 a0[R], a1[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) a0[r] = a1[r] = _mm512_setzero_ps();
#pragma GCC unroll 4
  for (int64_t i = 0; i < k; ++i) {
    const __m512 w0 = _mm512_loadu_ps(panel + i * kPanelCols);
    const __m512 w1 = _mm512_loadu_ps(panel + i * kPanelCols + 16);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 xb = _mm512_set1_ps(x[r][i]);
      a0[r] = _mm512_fmadd_ps(xb, w0, a0[r]);
      a1[r] = _mm512_fmadd_ps(xb, w1, a1[r]);
    }
  }
  const auto m0 = static_cast<__mmask16>(cols >= 16 ? 0xFFFF : (1u << cols) - 1);
  const auto m1 = static_cast<__mmask16>(cols >= 32 ? 0xFFFF : cols <= 16 ? 0 : (1u << (cols - 16)) - 1);
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    _mm512_mask_storeu_ps(out[r], m0, a0[r]);
    _mm512_mask_storeu_ps(out[r] + 16, m1, a1[r]);
  }
}

using PanelKernel = void (*)(const float*, int64_t, const float* const*, float* const*, int64_t);

void panel_rows(const float* panel, int64_t k, const float* x, int64_t ldx, int64_t rows, float* out, int64_t ldo,
                int64_t cols) {
  static const PanelKernel kernels[kPanelRows] = {panel_kernel<1>, panel_kernel<2>, panel_kernel<3>,
                                                  panel_kernel<4>, panel_kernel<5>, panel_kernel<6>};
  for (int64_t rr = 0; rr < rows; rr += kPanelRows) {
    const int n = static_cast<int>(std::min<int64_t>(kPanelRows, rows - rr));
    const float* xr[kPanelRows];
    float* o[kPanelRows];
    for (int r = 0; r < n; ++r) {
      xr[r] = x + (rr + r) * ldx;
      o[r] = out + (rr + r) * ldo;
    }
    kernels[n - 1](panel, k, xr, o, cols);
  }
}

// dst rows r0 .. r0 + nr - 1, columns c0 .. c0 + nc - 1 = the rows of `b`
// (x, ldb floats apart) times weight rows c0 ..: a panel at a time, packed
// just before its rows pass over it (so that it is still in the
// second-level cache).
void f32_tile(const ggml_tensor* a, const float* x, int64_t ldb, int64_t r0, int64_t nr, int64_t c0, int64_t nc,
              float* d, int64_t ldd) {
  const int64_t k = a->ne[0];
  thread_local std::vector<float> panel;
  panel.resize(static_cast<size_t>(k * kPanelCols));
  for (int64_t g = 0; g < nc; g += kPanelCols) {
    const int64_t cols = std::min(kPanelCols, nc - g);
    pack_panel(a, c0 + g, cols, panel.data());
    panel_rows(panel.data(), k, x + r0 * ldb, ldb, nr, d + r0 * ldd + c0 + g, ldd, cols);
  }
}
#else
bool f32_tiles_apply(const ggml_tensor*) { return false; }
void panel_rows(const float*, int64_t, const float*, int64_t, int64_t, float*, int64_t, int64_t) {}
void f32_tile(const ggml_tensor*, const float*, int64_t, int64_t, int64_t, int64_t, int64_t, float*, int64_t) {}
#endif

// dst [n, m] = a [k, n] x b [k, m]: the tiles of one node, taken one at a time.
void run(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const int64_t k = a->ne[0];
  const int64_t n = a->ne[1];
  const int64_t m = ggml_nrows(b);
  const Tiles tl = broad_tiles_for(m, n);
  const int64_t row_blocks = tl.row_blocks;
  const int64_t tile_rows = tl.rows;
  const int64_t tile_cols = tl.cols;
  const int64_t tiles = tl.count;
  const bool dense_f32 = a->type == GGML_TYPE_F32;
  const bool own_tiles = f32_tiles_apply(a);
  thread_local std::vector<float> w;
  if (!dense_f32 && !own_tiles) w.resize(static_cast<size_t>(tile_cols * k));
  // Each tile's product runs on this thread alone.
  blas_on_calling_thread();
  const auto* bx = static_cast<const float*>(b->data);
  auto* d = static_cast<float*>(dst->data);
  const float* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  const bool gelu = dst->op_params[kEpilogueWord] == kGeluErf;
  const auto ldb = static_cast<int>(b->nb[1] / sizeof(float));
  const auto ldd = static_cast<int>(dst->nb[1] / sizeof(float));
  std::atomic_ref<int32_t> next(dst->op_params[kNextWord]);
  std::atomic_ref<int32_t> done(dst->op_params[kDoneWord]);
  int64_t converted = -1;  // the column block whose rows `w` holds
  for (int64_t t = ith; t < tiles; t = nth + next.fetch_add(1, std::memory_order_relaxed)) {
    // Column-block-major order: a thread that takes consecutive tiles keeps
    // its converted weight rows.
    const int64_t cb = t / row_blocks;
    const int64_t rb = t % row_blocks;
    const int64_t c0 = cb * tile_cols;
    const int64_t nc = c0 + tile_cols < n ? tile_cols : n - c0;
    const int64_t r0 = rb * tile_rows;
    const int64_t nr = r0 + tile_rows < m ? tile_rows : m - r0;
    if (own_tiles) {
      f32_tile(a, bx, ldb, r0, nr, c0, nc, d, ldd);
    } else {
      const float* wp = nullptr;
      int ldw = 0;
      if (dense_f32) {
        wp = reinterpret_cast<const float*>(static_cast<const char*>(a->data) + c0 * a->nb[1]);
        ldw = static_cast<int>(a->nb[1] / sizeof(float));
      } else {
        if (converted != cb) {
          for (int64_t j = 0; j < nc; ++j) row_as_f32(a, c0 + j, w.data() + j * k);
          converted = cb;
        }
        wp = w.data();
        ldw = static_cast<int>(k);
      }
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(nr), static_cast<int>(nc),
                  static_cast<int>(k), 1.0f, bx + r0 * ldb, ldb, wp, ldw, 0.0f, d + r0 * ldd + c0, ldd);
    }
    // The bias (and the activation) while the tile's rows are in cache.
    for (int64_t r = 0; r < nr && (bias != nullptr || gelu); ++r) {
      float* row = d + (r0 + r) * ldd + c0;
      if (gelu) {
        core_simd_math::bias_gelu_erf_row(row, bias != nullptr ? bias + c0 : nullptr, nc);
      } else {
        add_bias(row, bias + c0, nc);
      }
    }
  }
  if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == nth) {
    next.store(0, std::memory_order_relaxed);
    done.store(0, std::memory_order_release);
  }
}

// Q8_0 weights take the 8-bit products wherever the machine has a form of
// them.
bool on_8bit_products(const ggml_tensor* w) {
  return w->type == GGML_TYPE_Q8_0 && core_gemm_q8::form() != core_gemm_q8::Form::kNone;
}

bool convertible(ggml_type t) {
  return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16 || t == GGML_TYPE_Q8_0;
}

}  // namespace

bool panel_products() {
  static const bool avx512 = core_simd_math::kernels_may_use(core_simd_math::Isa::kAvx512);
  return avx512;
}

void panel_product(const float* panel, int64_t k, const float* x, int64_t ldx, int64_t rows, float* out, int64_t ldo,
                   int64_t cols) {
  panel_rows(panel, k, x, ldx, rows, out, ldo, cols);
}

void blas_on_calling_thread() {
  if (openblas_get_num_threads() != 1) openblas_set_num_threads(1);
}

bool plain_host_weight(const ggml_tensor* w) {
  if (w == nullptr) return false;
  // A reshape of a weight has no buffer of its own until the graph is
  // allocated; its values are those of the tensor it views.
  if (w->buffer == nullptr && w->view_src != nullptr) w = w->view_src;
  if (w->buffer == nullptr) return false;
  return ggml_backend_buffer_is_host(w->buffer) && w->extra == nullptr;
}

bool applies(const ggml_tensor* w, const ggml_tensor* x) {
  if (w == nullptr || x == nullptr || !convertible(w->type) || x->type != GGML_TYPE_F32) return false;
  if (w->ne[2] != 1 || w->ne[3] != 1 || !ggml_is_contiguous(w) || w->ne[0] % ggml_blck_size(w->type) != 0) {
    return false;
  }
  if (x->ne[0] != w->ne[0] || !ggml_is_contiguous(x)) return false;
  // A weight packed at load takes the node at any count of rows.
  if (ggml_nrows(x) < kMinRows && !core_gemm_q8::has_pack(w)) return false;
  // Plain host memory only: a weight on a device stays with that backend's
  // product, and one rearranged for a CPU kernel has another layout.
  if (!plain_host_weight(w)) return false;
  return switch_on();
}

bool is_product_node(const ggml_tensor* t) {
  if (t == nullptr || t->op != GGML_OP_CUSTOM) return false;
  if (core_gemm_q8::is_product_node(t)) return true;
  ggml_custom_op_params p{};
  std::memcpy(&p, t->op_params, sizeof(p));
  return p.fun == run;
}

ggml_tensor* product(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
  ggml_tensor* args[2] = {a, b};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[1], b->ne[1], b->ne[2], b->ne[3], args, 2, run, GGML_N_TASKS_MAX,
                        nullptr);
}

ggml_tensor* mul_mat_bias(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  if (b == nullptr) return mul_mat(ctx, w, x);
  const bool fits = b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == w->ne[1];
  if (!fits || !applies(w, x)) return ggml_add(ctx, ggml_mul_mat(ctx, w, x), b);
  if (on_8bit_products(w)) return core_gemm_q8::mul_mat(ctx, w, x, b);
  ggml_tensor* args[3] = {w, x, b};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, 3, run, GGML_N_TASKS_MAX,
                        nullptr);
}

ggml_tensor* mul_mat_bias_gelu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  const bool fits = b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == w->ne[1]);
  if (!fits || !applies(w, x)) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    return ggml_gelu_erf(ctx, b != nullptr ? ggml_add(ctx, y, b) : y);
  }
  if (on_8bit_products(w)) return core_gemm_q8::mul_mat_gelu(ctx, w, x, b);
  ggml_tensor* args[3] = {w, x, b};
  ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args,
                                    b != nullptr ? 3 : 2, run, GGML_N_TASKS_MAX, nullptr);
  out->op_params[kEpilogueWord] = kGeluErf;
  return out;
}

namespace {

// Whether feed_forward_gelu's two products go to core_gemm_q8::feed_forward.
bool feed_forward_fuses(const ggml_tensor* up, const ggml_tensor* up_b, const ggml_tensor* down,
                        const ggml_tensor* down_b, const ggml_tensor* x) {
  auto bias_of = [](const ggml_tensor* b, const ggml_tensor* w) {
    return b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == w->ne[1]);
  };
  return applies(up, x) && on_8bit_products(up) && up->ne[1] % 32 == 0 && down != nullptr &&
         down->type == GGML_TYPE_Q8_0 && down->ne[0] == up->ne[1] && down->ne[2] == 1 && down->ne[3] == 1 &&
         ggml_is_contiguous(down) && plain_host_weight(down) && bias_of(up_b, up) && bias_of(down_b, down);
}

}  // namespace

ggml_tensor* feed_forward_gelu(ggml_context* ctx, ggml_tensor* up, ggml_tensor* up_b, ggml_tensor* down,
                               ggml_tensor* down_b, ggml_tensor* x) {
  if (feed_forward_fuses(up, up_b, down, down_b, x)) return core_gemm_q8::feed_forward(ctx, up, up_b, down, down_b, x);
  return mul_mat_bias(ctx, down, down_b, mul_mat_bias_gelu(ctx, up, up_b, x));
}

ggml_tensor* feed_forward_gelu_tanh(ggml_context* ctx, ggml_tensor* up, ggml_tensor* up_b, ggml_tensor* down,
                                    ggml_tensor* down_b, ggml_tensor* x) {
  if (feed_forward_fuses(up, up_b, down, down_b, x)) {
    return core_gemm_q8::feed_forward(ctx, up, up_b, down, down_b, x, core_gemm_q8::Form::kAuto,
                                      core_gemm_q8::Gelu::kTanhTable);
  }
  return mul_mat_bias(ctx, down, down_b, op_gelu_tanh(ctx, mul_mat_bias(ctx, up, up_b, x)));
}

ggml_tensor* feed_forward_silu(ggml_context* ctx, ggml_tensor* up, ggml_tensor* up_b, ggml_tensor* down,
                               ggml_tensor* down_b, ggml_tensor* x) {
  if (feed_forward_fuses(up, up_b, down, down_b, x)) {
    return core_gemm_q8::feed_forward(ctx, up, up_b, down, down_b, x, core_gemm_q8::Form::kAuto,
                                      core_gemm_q8::Gelu::kSilu);
  }
  return mul_mat_bias(ctx, down, down_b, ggml_silu(ctx, mul_mat_bias(ctx, up, up_b, x)));
}

ggml_tensor* feed_forward_swiglu(ggml_context* ctx, ggml_tensor* gate, ggml_tensor* up, ggml_tensor* down,
                                 ggml_tensor* x) {
  if (core_gemm_q8::form() != core_gemm_q8::Form::kAvx512Vnni) return nullptr;
  if (!feed_forward_fuses(gate, nullptr, down, nullptr, x) || !applies(up, x) || !on_8bit_products(up)) return nullptr;
  if (core_gemm_q8::has_pack(gate) || core_gemm_q8::has_pack(up)) return nullptr;
  return core_gemm_q8::gated_feed_forward(ctx, gate, up, down, x);
}

ggml_tensor* mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  if (!applies(w, x)) return ggml_mul_mat(ctx, w, x);
  if (on_8bit_products(w)) return core_gemm_q8::mul_mat(ctx, w, x, nullptr);
  return product(ctx, w, x);
}

}  // namespace orvikasr::core_gemm
