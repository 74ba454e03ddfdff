#include "core/kernels/matvec.h"
#include "core/kernels/simd_math.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include "core/kernels/intrinsics.h"
#endif

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/diagnostics/imatrix.h"
#include "core/kernels/gemm.h"
#include "core/runtime/env.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-impl.h"
#include "ggml.h"

namespace orvikasr::core_matvec {
namespace {

constexpr int kBlock = 32;  // values per Q8_0 block

// The layout of one Q8_0 block: an F16 scale, then 32 signed values.
struct Block {
  uint16_t d;
  int8_t qs[kBlock];
};
static_assert(sizeof(Block) == 34, "Q8_0 block layout");

bool switch_on() {
  static const bool on = orvikasr_env::flag("ORVIKASR_CORE_MATVEC_FAST", orvikasr_env::Rule::kOnUnlessFirstCharZero);
  return on;
}

#if defined(__x86_64__)

bool cpu_has_kernel() { return core_simd_math::cpu_has_avx2_fma_f16c(); }

// The kernel's functions are built for AVX2, FMA and F16C (and only called
// after the check above); clang takes the target through an attribute
// pragma, GCC through its own.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#endif

// The eight lane sums of one block's 32 products, as ggml forms them (the
// sign trick, then pairs of pairs); the integers are exact, so any
// instruction sequence that forms the same lanes gives the same floats.
inline __m256 block_lanes(const int8_t* xq, __m256i y) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq));
  const __m256i ax = _mm256_sign_epi8(x, x);
  const __m256i sy = _mm256_sign_epi8(y, x);
  const __m256i pairs = _mm256_maddubs_epi16(ax, sy);
  return _mm256_cvtepi32_ps(_mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
}

inline float lanes_sum(__m256 v) {
  __m128 r = _mm256_extractf128_ps(v, 1);
  r = _mm_add_ps(r, _mm256_castps256_ps128(v));
  r = _mm_add_ps(r, _mm_movehl_ps(r, r));
  r = _mm_add_ss(r, _mm_movehdup_ps(r));
  return _mm_cvtss_f32(r);
}

inline __m256 scale(const Block& x, float dy) { return _mm256_set1_ps(_cvtsh_ss(x.d) * dy); }

// One row's sum, accumulated as ggml's kernel does.
inline float row_dot(const Block* x, int nb, const Block* y, const float* dy) {
  __m256 a = _mm256_setzero_ps();
  for (int b = 0; b < nb; ++b) {
    const __m256i yq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y[b].qs));
    a = _mm256_fmadd_ps(scale(x[b], dy[b]), block_lanes(x[b].qs, yq), a);
  }
  return lanes_sum(a);
}

// Rows [r0, r1) of w (row_bytes apart, nb blocks each) against the quantised
// row y with its scales dy. The range is cut into four runs of consecutive
// rows that advance side by side: four independent sums in flight, and four
// long sequential streams for the hardware to fetch ahead.
void rows_avx2(const uint8_t* w, size_t row_bytes, int nb, const Block* y, const float* dy, float* out, int64_t r0,
               int64_t r1) {
  const int64_t quarter = (r1 - r0) / 4;
  const auto row = [&](int64_t r) { return reinterpret_cast<const Block*>(w + static_cast<size_t>(r) * row_bytes); };
  for (int64_t i = 0; i < quarter; ++i) {
    const int64_t r = r0 + i;
    const Block* x0 = row(r);
    const Block* x1 = row(r + quarter);
    const Block* x2 = row(r + 2 * quarter);
    const Block* x3 = row(r + 3 * quarter);
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int b = 0; b < nb; ++b) {
      const __m256i yq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y[b].qs));
      a0 = _mm256_fmadd_ps(scale(x0[b], dy[b]), block_lanes(x0[b].qs, yq), a0);
      a1 = _mm256_fmadd_ps(scale(x1[b], dy[b]), block_lanes(x1[b].qs, yq), a1);
      a2 = _mm256_fmadd_ps(scale(x2[b], dy[b]), block_lanes(x2[b].qs, yq), a2);
      a3 = _mm256_fmadd_ps(scale(x3[b], dy[b]), block_lanes(x3[b].qs, yq), a3);
    }
    out[r] = lanes_sum(a0);
    out[r + quarter] = lanes_sum(a1);
    out[r + 2 * quarter] = lanes_sum(a2);
    out[r + 3 * quarter] = lanes_sum(a3);
  }
  for (int64_t r = r0 + 4 * quarter; r < r1; ++r) out[r] = row_dot(row(r), nb, y, dy);
}

float half_to_float(uint16_t h) { return _cvtsh_ss(h); }

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// The node's work queue: two counters in the unused tail of the node's own
// parameter words (ggml keeps its custom-operation record, 24 bytes, in the
// first ones). They start at zero when the node is built, and the last
// thread out of the node sets them back to zero, so a graph computed again
// finds them ready: no thread enters the node again before ggml's barrier
// after it.
constexpr int kNextWord = 12;
constexpr int kDoneWord = 13;

// Rows per chunk: large enough for long runs, small enough for every thread
// to take several chunks (the threads that finish early take more).
int64_t chunk_rows(int64_t n, int nth) {
  int64_t c = n / (static_cast<int64_t>(nth) * 4);
  c = c < 16 ? 16 : (c > 256 ? 256 : c);
  return (c + 3) / 4 * 4;
}

// The row x (k values) quantised into the calling thread's blocks and
// their scales, as ggml's product quantises it.
struct Quantised {
  std::vector<Block> yq;
  std::vector<float> dy;
};
const Quantised& quantised(const float* x, int64_t k) {
  thread_local Quantised q;
  const auto nb = static_cast<size_t>(k / kBlock);
  q.yq.resize(nb);
  q.dy.resize(nb);
  ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float(x, q.yq.data(), k);
  for (size_t b = 0; b < nb; ++b) q.dy[b] = half_to_float(q.yq[b].d);
  return q;
}

// The node's kernel: src[0] the weight, src[1] the row; every thread
// quantises the row itself (as ggml's product does, block by block), takes
// chunk `ith` first and then the next chunk nobody has taken.
void run(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const int64_t k = w->ne[0];
  const int64_t n = w->ne[1];
  const int nb = static_cast<int>(k / kBlock);
  const Quantised& q = quantised(static_cast<const float*>(x->data), k);
  const int64_t rows = chunk_rows(n, nth);
  const int64_t chunks = (n + rows - 1) / rows;
  std::atomic_ref<int32_t> next(dst->op_params[kNextWord]);
  std::atomic_ref<int32_t> done(dst->op_params[kDoneWord]);
  for (int64_t c = ith; c < chunks; c = nth + next.fetch_add(1, std::memory_order_relaxed)) {
    const int64_t r0 = c * rows;
    const int64_t r1 = r0 + rows < n ? r0 + rows : n;
    rows_avx2(static_cast<const uint8_t*>(w->data), w->nb[1], nb, q.yq.data(), q.dy.data(),
              static_cast<float*>(dst->data), r0, r1);
  }
  if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == nth) {
    next.store(0, std::memory_order_relaxed);
    done.store(0, std::memory_order_release);
  }
}

#else

// Other machines keep ggml's product.
bool cpu_has_kernel() { return false; }
void run(ggml_tensor*, int, int, void*) {}

#endif

}  // namespace

bool applies(const ggml_tensor* w, const ggml_tensor* x) {
  if (w == nullptr || x == nullptr || w->type != GGML_TYPE_Q8_0 || x->type != GGML_TYPE_F32) return false;
  if (w->ne[2] != 1 || w->ne[3] != 1 || !ggml_is_contiguous(w) || w->ne[0] % kBlock != 0) return false;
  if (x->ne[0] != w->ne[0] || x->ne[1] != 1 || x->ne[2] != 1 || x->ne[3] != 1 || !ggml_is_contiguous(x)) return false;
  if (ggml_type_size(GGML_TYPE_Q8_0) != sizeof(Block) || ggml_blck_size(GGML_TYPE_Q8_0) != kBlock) return false;
  // The node runs on the CPU backend: a weight in device memory stays with
  // ggml's product on its own backend.
  if (w->buffer == nullptr || !ggml_backend_buffer_is_host(w->buffer)) return false;
  return cpu_has_kernel() && switch_on();
}

bool is_product_node(const ggml_tensor* t) {
  if (t == nullptr || t->op != GGML_OP_CUSTOM) return false;
  ggml_custom_op_params p{};
  std::memcpy(&p, t->op_params, sizeof(p));
  return p.fun == run;
}

bool rows_of(const ggml_tensor* node, Rows& out) {
  if (!is_product_node(node)) return false;
  const ggml_tensor* w = node->src[0];
  out.w = static_cast<const uint8_t*>(w->data);
  out.row_bytes = w->nb[1];
  out.k = w->ne[0];
  out.n = w->ne[1];
  return true;
}

namespace {
// quantise_row's layout: the blocks, then their scales as floats.
size_t scales_at(int64_t k) { return (static_cast<size_t>(k / kBlock) * sizeof(Block) + 3) / 4 * 4; }
}  // namespace

size_t quantised_bytes(int64_t k) { return scales_at(k) + static_cast<size_t>(k / kBlock) * sizeof(float); }

void quantise_row(const float* x, int64_t k, void* into) {
#if defined(__x86_64__)
  auto* blocks = static_cast<Block*>(into);
  auto* scales = reinterpret_cast<float*>(static_cast<uint8_t*>(into) + scales_at(k));
  ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float(x, blocks, k);
  for (int64_t b = 0; b < k / kBlock; ++b) scales[b] = half_to_float(blocks[b].d);
#else
  (void)x, (void)k, (void)into;
#endif
}

void rows(const Rows& r, const void* quantised, int64_t r0, int64_t r1, float* out) {
#if defined(__x86_64__)
  const auto* blocks = static_cast<const Block*>(quantised);
  const auto* scales = reinterpret_cast<const float*>(static_cast<const uint8_t*>(quantised) + scales_at(r.k));
  rows_avx2(r.w, r.row_bytes, static_cast<int>(r.k / kBlock), blocks, scales, out - r0, r0, r1);
#else
  (void)r, (void)quantised, (void)r0, (void)r1, (void)out;
#endif
}

ggml_tensor* mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  if (!applies(w, x)) return core_gemm::mul_mat(ctx, w, x);
  ggml_tensor* args[2] = {w, x};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], 1, 1, 1, args, 2, run, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace orvikasr::core_matvec
