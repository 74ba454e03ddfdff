// Vector forms of e^x and of the erf-GELU for the CPU nodes of core (the
// fused attentions' softmax, the convolution stem's epilogue), eight lanes
// at a time on x86-64 with AVX2 and FMA (the GELU also sixteen at a time on
// AVX-512, with the same bits); callers check cpu_has_avx2_fma() and keep a
// scalar form for other machines.
//
// Which instruction set the engine's own kernels take is decided here, once
// per process: the widest the machine has, or narrower with the switch
// ORVIKASR_CPU_ISA ("avx2": no AVX-512 and no VNNI form of either encoding;
// "baseline": no vector form that needs more than x86-64 itself). An AVX-512
// machine with "avx2" runs the kernels an AVX2 machine runs, so its tests
// check both paths. A kernel with a wider form asks `kernel_isa()` (or the
// cpu_has_* checks below, which honour the cap) before it takes it.
#pragma once

#if defined(__x86_64__)
#include <cpuid.h>
#include "core/kernels/intrinsics.h"
#endif

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/runtime/env.h"

namespace orvikasr::core_simd_math {

// The instruction sets the kernels tell apart, narrowest first.
enum class Isa : int32_t {
  kBaseline = 0,  // x86-64 without AVX2 (or another architecture)
  kAvx2 = 1,      // AVX2, FMA and F16C
  kAvx512 = 2,    // AVX-512 F, BW, DQ and VL besides
};

// The cap a value of ORVIKASR_CPU_ISA puts on `machine`: never wider than
// the machine; null, empty or an unknown value leaves it as it is.
inline Isa capped_isa(const char* value, Isa machine) {
  if (value == nullptr) return machine;
  Isa cap = machine;
  if (std::strcmp(value, "baseline") == 0) cap = Isa::kBaseline;
  if (std::strcmp(value, "avx2") == 0) cap = Isa::kAvx2;
  return static_cast<int32_t>(cap) < static_cast<int32_t>(machine) ? cap : machine;
}

#if defined(__x86_64__)
// AVX2 through the compiler's check (which also asks whether the system
// saves the wide registers); FMA and F16C straight from CPUID leaf 1, since
// not every compiler's check knows "f16c".
inline bool machine_has_avx2_fma_f16c() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return __builtin_cpu_supports("avx2") && (c & bit_FMA) != 0 && (c & bit_F16C) != 0;
}

inline Isa machine_isa() {
  if (!machine_has_avx2_fma_f16c()) return Isa::kBaseline;
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  return avx512 ? Isa::kAvx512 : Isa::kAvx2;
}

// VNNI (8-bit dot products) in its AVX-512 and its VEX encoding: only where
// the cap leaves the wide forms on, since an AVX2 machine has neither.
inline bool machine_has_avx512_vnni() { return __builtin_cpu_supports("avx512vnni"); }
// Pairs of BF16 products summed into F32 lanes (AVX-512 BF16).
inline bool machine_has_avx512_bf16() { return __builtin_cpu_supports("avx512bf16"); }
inline bool machine_has_avx_vnni() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 1, &a, &b, &c, &d)) return false;
  return (a & (1u << 4)) != 0;
}
#else
inline Isa machine_isa() { return Isa::kBaseline; }
inline bool machine_has_avx512_vnni() { return false; }
inline bool machine_has_avx512_bf16() { return false; }
inline bool machine_has_avx_vnni() { return false; }
#endif

// The instruction set the kernels may take in this process.
inline Isa kernel_isa() {
  static const Isa isa = capped_isa(orvikasr_env::value("ORVIKASR_CPU_ISA"), machine_isa());
  return isa;
}

inline bool kernels_may_use(Isa isa) { return static_cast<int32_t>(kernel_isa()) >= static_cast<int32_t>(isa); }

// False when the switch narrows the kernels to AVX2 or less: then no
// extension beyond AVX2 is taken, whatever its encoding.
inline bool extensions_allowed() {
  static const bool ok = capped_isa(orvikasr_env::value("ORVIKASR_CPU_ISA"), Isa::kAvx512) == Isa::kAvx512;
  return ok;
}

// The VNNI forms, under the same cap.
inline bool cpu_has_avx512_vnni() {
  static const bool ok = kernels_may_use(Isa::kAvx512) && machine_has_avx512_vnni();
  return ok;
}
// The BF16 products, under the same cap.
inline bool cpu_has_avx512_bf16() {
  static const bool ok = kernels_may_use(Isa::kAvx512) && machine_has_avx512_bf16();
  return ok;
}
inline bool cpu_has_avx_vnni() {
  static const bool ok = extensions_allowed() && kernels_may_use(Isa::kAvx2) && machine_has_avx_vnni();
  return ok;
}

#if defined(__x86_64__)
inline bool cpu_has_avx2_fma() { return kernels_may_use(Isa::kAvx2); }
inline bool cpu_has_avx2_fma_f16c() { return kernels_may_use(Isa::kAvx2); }

// Lanes [lo, hi) of a 16-lane mask, lo and hi clamped to [0, 16].
inline __mmask16 lanes_between(int64_t lo, int64_t hi) {
  lo = lo < 0 ? 0 : lo > 16 ? 16 : lo;
  hi = hi < 0 ? 0 : hi > 16 ? 16 : hi;
  return static_cast<__mmask16>(hi > lo ? ((1u << hi) - 1u) & ~((1u << lo) - 1u) : 0u);
}
// The first n lanes of a 16-lane mask: none for n <= 0, all for n >= 16.
inline __mmask16 first_lanes(int64_t n) { return lanes_between(0, n); }

// e^x of x clamped from above (`below`: x, or x at most 88.4) by Cephes'
// single-precision polynomial, within 2 ulp; lanes of x below -87.3 (and
// -inf) give exactly 0.
__attribute__((target("avx2,fma"))) inline __m256 exp8_of(__m256 x, __m256 below) {
  const __m256 lo = _mm256_set1_ps(-87.33654f);
  const __m256 under = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
  x = _mm256_max_ps(below, lo);
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  const __m256 y = _mm256_add_ps(_mm256_fmadd_ps(_mm256_mul_ps(p, r), r, r), _mm256_set1_ps(1.0f));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_andnot_ps(under, _mm256_mul_ps(y, _mm256_castsi256_ps(e)));
}

// e^x, within 2 ulp; lanes below -87.3 (and -inf) give exactly 0.
__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x) {
  return exp8_of(x, _mm256_min_ps(x, _mm256_set1_ps(88.37626f)));
}

// exp8 for x <= 0 (and -inf), with its bits: the clamp from above cannot
// bite there, and a softmax row's exponentials (every one of them at or
// below the row's largest) spend a tenth of their time on it. A NaN gives
// e^-87.3, as exp16_nonpositive's does.
__attribute__((target("avx2,fma"))) inline __m256 exp8_nonpositive(__m256 x) { return exp8_of(x, x); }

// 0.5 x (1 + erf(x / sqrt 2)), erf by Abramowitz and Stegun 7.1.26 (within
// 1.5e-7 of erf).
__attribute__((target("avx2,fma"))) inline __m256 gelu_erf8(__m256 x) {
  const __m256 z = _mm256_mul_ps(x, _mm256_set1_ps(0.70710678118654752f));
  const __m256 sign = _mm256_and_ps(z, _mm256_set1_ps(-0.0f));
  const __m256 a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), z);
  const __m256 t =
      _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(_mm256_set1_ps(0.3275911f), a, _mm256_set1_ps(1.0f)));
  __m256 p = _mm256_set1_ps(1.061405429f);
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
  p = _mm256_mul_ps(p, t);
  const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(a, a)));
  const __m256 erf_abs = _mm256_fnmadd_ps(p, e, _mm256_set1_ps(1.0f));
  const __m256 erf = _mm256_or_ps(erf_abs, sign);
  return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), x), _mm256_add_ps(_mm256_set1_ps(1.0f), erf));
}

// y[i] = gelu_erf(y[i] + b) for n values.
// ggml's tanh-form GELU on eight lanes from `table` (its value of every
// half-precision input, widened: op_gelu_tanh_table), by ggml's rule: 0 at
// or below -10, x at or above 10, else the table value of x rounded to half
// precision (a NaN reads the table's).
__attribute__((target("avx2,fma,f16c"))) inline __m256 gelu_table8(const float* table, __m256 v) {
  const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 g = _mm256_i32gather_ps(table, _mm256_cvtepu16_epi32(h), 4);
  g = _mm256_blendv_ps(g, v, _mm256_cmp_ps(v, _mm256_set1_ps(10.0f), _CMP_GE_OQ));
  return _mm256_andnot_ps(_mm256_cmp_ps(v, _mm256_set1_ps(-10.0f), _CMP_LE_OQ), g);
}

// x / (1 + e^-x) on eight lanes, with exp8: within a few ulp of SiLU, x
// itself where e^-x is below the smallest float, and -0 below -88.37626,
// where exp8 stops growing (so the quotient is never a NaN, nor x over a
// huge value).
__attribute__((target("avx2,fma"))) inline __m256 silu8(__m256 x) {
  const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), x));
  const __m256 y = _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
  return _mm256_blendv_ps(y, _mm256_set1_ps(-0.0f), _mm256_cmp_ps(x, _mm256_set1_ps(-88.37626f), _CMP_LT_OQ));
}

__attribute__((target("avx2,fma"))) inline void bias_gelu_erf_avx2(float* y, int64_t n, float b) {
  const __m256 bb = _mm256_set1_ps(b);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, gelu_erf8(_mm256_add_ps(_mm256_loadu_ps(y + i), bb)));
  if (i < n) {
    alignas(32) float tail[8] = {0};
    for (int64_t j = i; j < n; ++j) tail[j - i] = y[j] + b;
    _mm256_store_ps(tail, gelu_erf8(_mm256_load_ps(tail)));
    for (int64_t j = i; j < n; ++j) y[j] = tail[j - i];
  }
}

// y[i] = gelu_erf(y[i] + b[i]) for n values (b may be null).
__attribute__((target("avx2,fma"))) inline void bias_gelu_erf_row_avx2(float* y, const float* b, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(y + i);
    if (b != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(b + i));
    _mm256_storeu_ps(y + i, gelu_erf8(v));
  }
  if (i < n) {
    alignas(32) float tail[8] = {0};
    for (int64_t j = i; j < n; ++j) tail[j - i] = b != nullptr ? y[j] + b[j] : y[j];
    _mm256_store_ps(tail, gelu_erf8(_mm256_load_ps(tail)));
    for (int64_t j = i; j < n; ++j) y[j] = tail[j - i];
  }
}

// The sum of a softmax row's eight running sums, added pairwise, and then
// its tail's `count` numerators (tail[0, count)), each stored into s in turn
// and added in order: the end of both exp_row forms.
__attribute__((target("avx2"))) inline float finish_exp_row(__m256 acc, const float* tail, int64_t count, float* s) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  for (int64_t t = 0; t < count; ++t) {
    s[t] = tail[t];
    sum += tail[t];
  }
  return sum;
}

// A softmax row's numerators in place, s[j] = e^(s[j] - mx), eight lanes at
// a time, for mx at least every s[j] (the row's largest, or a running
// largest of earlier values and these); returns their sum (the lanes'
// partial sums added pairwise, then the tail in order).
__attribute__((target("avx2,fma"))) inline float exp_row_avx2(float* s, int64_t n, float mx) {
  const __m256 m = _mm256_set1_ps(mx);
  __m256 acc = _mm256_setzero_ps();
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 e = exp8_nonpositive(_mm256_sub_ps(_mm256_loadu_ps(s + j), m));
    _mm256_storeu_ps(s + j, e);
    acc = _mm256_add_ps(acc, e);
  }
  alignas(32) float tail[8] = {0};
  if (j < n) {
    std::memcpy(tail, s + j, sizeof(float) * static_cast<size_t>(n - j));
    for (int64_t t = n - j; t < 8; ++t) tail[t] = -std::numeric_limits<float>::infinity();
    _mm256_store_ps(tail, exp8_nonpositive(_mm256_sub_ps(_mm256_load_ps(tail), m)));
  }
  const float sum = finish_exp_row(acc, tail, n - j, s + j);
  _mm256_zeroupper();  // (see row_max_avx512)
  return sum;
}

// exp16's two halves for x in [-87.3, 88.4]: n = x log2(e) to the
// nearest integer, and the polynomial's e^(x - n ln 2).
__attribute__((target("avx512f,avx512dq"))) inline __m512 exp16_of_rest(__m512 x, __m512& n) {
  constexpr __mmask16 kAll = 0xFFFF;
  n = _mm512_maskz_roundscale_ps(kAll, _mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                 _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  return _mm512_add_ps(_mm512_fmadd_ps(_mm512_mul_ps(p, r), r, r), _mm512_set1_ps(1.0f));
}

// exp8 and gelu_erf8 on sixteen lanes: the same operations in the same
// order, so each lane gives the bits the eight-lane forms give. (The
// masked forms under a full mask: GCC warns on the plain ones' undefined
// source.)
__attribute__((target("avx512f,avx512dq"))) inline __m512 exp16(__m512 x) {
  constexpr __mmask16 kAll = 0xFFFF;
  const __m512 lo = _mm512_set1_ps(-87.33654f);
  const __mmask16 under = _mm512_cmp_ps_mask(x, lo, _CMP_LT_OQ);
  x = _mm512_maskz_max_ps(kAll, _mm512_maskz_min_ps(kAll, x, _mm512_set1_ps(88.37626f)), lo);
  __m512 n;
  const __m512 y = exp16_of_rest(x, n);
  const __m512i e =
      _mm512_maskz_slli_epi32(kAll, _mm512_add_epi32(_mm512_maskz_cvtps_epi32(kAll, n), _mm512_set1_epi32(127)), 23);
  return _mm512_maskz_mul_ps(static_cast<__mmask16>(~under), y, _mm512_castsi512_ps(e));
}

// exp16 for x <= 0 (and -inf), with the same bits: its clamp from above
// cannot bite there, and its power of two goes in by one vscalefps rather
// than an exponent built in integers and multiplied in (the same exact
// product, so the same rounding): four operations fewer a vector.
__attribute__((target("avx512f,avx512dq"))) inline __m512 exp16_nonpositive(__m512 x) {
  constexpr __mmask16 kAll = 0xFFFF;
  const __m512 lo = _mm512_set1_ps(-87.33654f);
  const __mmask16 under = _mm512_cmp_ps_mask(x, lo, _CMP_LT_OQ);
  __m512 n;
  const __m512 y = exp16_of_rest(_mm512_maskz_max_ps(kAll, x, lo), n);
  return _mm512_maskz_scalef_ps(static_cast<__mmask16>(~under), y, n);
}

// e^x for x <= 0 (and -inf) on sixteen lanes, for values rounded to BF16
// next: 2^(x log2 e) as 2^n times 2^f, f in [-1/2, 1/2], its degree-5
// Taylor polynomial taken in pairs of terms, so that the longest chain is
// three multiply-adds rather than six; within 6e-6 of e^x (a BF16 step is
// 2^-8 to 2^-7 of its value). Lanes below -87.3 (and -inf) give exactly 0;
// a NaN gives e^-87.3, as exp16_nonpositive's does.
__attribute__((target("avx512f,avx512dq"))) inline __m512 exp16_nonpositive_short(__m512 x) {
  constexpr __mmask16 kAll = 0xFFFF;
  const __m512 lo = _mm512_set1_ps(-87.33654f);
  const __mmask16 under = _mm512_cmp_ps_mask(x, lo, _CMP_LT_OQ);
  const __m512 t = _mm512_mul_ps(_mm512_maskz_max_ps(kAll, x, lo), _mm512_set1_ps(1.44269504088896341f));
  const __m512 n = _mm512_maskz_roundscale_ps(kAll, t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512 f = _mm512_sub_ps(t, n);
  const __m512 f2 = _mm512_mul_ps(f, f);
  const __m512 a = _mm512_fmadd_ps(f, _mm512_set1_ps(0.69314718f), _mm512_set1_ps(1.0f));
  const __m512 b = _mm512_fmadd_ps(f, _mm512_set1_ps(0.055504109f), _mm512_set1_ps(0.24022651f));
  const __m512 c = _mm512_fmadd_ps(f, _mm512_set1_ps(0.0013333558f), _mm512_set1_ps(0.0096181291f));
  const __m512 p = _mm512_fmadd_ps(f2, _mm512_fmadd_ps(f2, c, b), a);
  return _mm512_maskz_scalef_ps(static_cast<__mmask16>(~under), p, n);
}

// r[i] (row i's 16 values) becomes r[j] (value j of the 16 rows).
__attribute__((target("avx512f"))) inline void transpose16(__m512 r[16]) {
  __m512 t[16], u[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 4; ++i) {
    u[4 * i] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
    u[4 * i + 1] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
    u[4 * i + 2] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
    u[4 * i + 3] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
  }
  // u[4i + q] holds, in its 128-bit lane L, value 4L + q of rows 4i .. 4i + 3.
  for (int q = 0; q < 4; ++q) {
    const __m512 v0 = _mm512_shuffle_f32x4(u[q], u[4 + q], 0x88);
    const __m512 w0 = _mm512_shuffle_f32x4(u[q], u[4 + q], 0xDD);
    const __m512 v1 = _mm512_shuffle_f32x4(u[8 + q], u[12 + q], 0x88);
    const __m512 w1 = _mm512_shuffle_f32x4(u[8 + q], u[12 + q], 0xDD);
    r[q] = _mm512_shuffle_f32x4(v0, v1, 0x88);
    r[8 + q] = _mm512_shuffle_f32x4(v0, v1, 0xDD);
    r[4 + q] = _mm512_shuffle_f32x4(w0, w1, 0x88);
    r[12 + q] = _mm512_shuffle_f32x4(w0, w1, 0xDD);
  }
}

__attribute__((target("avx512f,avx512dq"))) inline __m512 gelu_erf16(__m512 x) {
  const __m512 z = _mm512_mul_ps(x, _mm512_set1_ps(0.70710678118654752f));
  const __m512 sign = _mm512_and_ps(z, _mm512_set1_ps(-0.0f));
  const __m512 a = _mm512_andnot_ps(_mm512_set1_ps(-0.0f), z);
  const __m512 t =
      _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_fmadd_ps(_mm512_set1_ps(0.3275911f), a, _mm512_set1_ps(1.0f)));
  __m512 p = _mm512_set1_ps(1.061405429f);
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.453152027f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.421413741f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.284496736f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.254829592f));
  p = _mm512_mul_ps(p, t);
  const __m512 e = exp16(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_mul_ps(a, a)));
  const __m512 erf_abs = _mm512_fnmadd_ps(p, e, _mm512_set1_ps(1.0f));
  const __m512 erf = _mm512_or_ps(erf_abs, sign);
  return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), x), _mm512_add_ps(_mm512_set1_ps(1.0f), erf));
}

// gelu_table8 on sixteen lanes.
__attribute__((target("avx512f,avx512dq"))) inline __m512 gelu_table16(const float* table, __m512 v) {
  const __m256i h = _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 g = _mm512_i32gather_ps(_mm512_cvtepu16_epi32(h), table, 4);
  g = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, _mm512_set1_ps(10.0f), _CMP_GE_OQ), g, v);
  return _mm512_maskz_mov_ps(static_cast<__mmask16>(~_mm512_cmp_ps_mask(v, _mm512_set1_ps(-10.0f), _CMP_LE_OQ)), g);
}

// silu8 on sixteen lanes: the same bits.
__attribute__((target("avx512f,avx512dq"))) inline __m512 silu16(__m512 x) {
  const __m512 e = exp16(_mm512_sub_ps(_mm512_setzero_ps(), x));
  const __m512 y = _mm512_div_ps(x, _mm512_add_ps(_mm512_set1_ps(1.0f), e));
  return _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(x, _mm512_set1_ps(-88.37626f), _CMP_LT_OQ), _mm512_set1_ps(-0.0f));
}

// bias_gelu_erf_row_avx2 sixteen lanes at a time (the tail under a mask):
// the same bits.
__attribute__((target("avx512f,avx512dq"))) inline void bias_gelu_erf_row_avx512(float* y, const float* b, int64_t n) {
  for (int64_t i = 0; i < n; i += 16) {
    const auto m = static_cast<__mmask16>(n - i >= 16 ? 0xFFFF : (1u << (n - i)) - 1);
    __m512 v = _mm512_maskz_loadu_ps(m, y + i);
    if (b != nullptr) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(m, b + i));
    _mm512_mask_storeu_ps(y + i, m, gelu_erf16(v));
  }
}
// bias_gelu_erf_avx2 sixteen lanes at a time (the tail under a mask), with
// its bits.
__attribute__((target("avx512f,avx512dq"))) inline void bias_gelu_erf_avx512(float* y, int64_t n, float b) {
  const __m512 bb = _mm512_set1_ps(b);
  for (int64_t i = 0; i < n; i += 16) {
    const auto m = static_cast<__mmask16>(n - i >= 16 ? 0xFFFF : (1u << (n - i)) - 1);
    _mm512_mask_storeu_ps(y + i, m, gelu_erf16(_mm512_add_ps(_mm512_maskz_loadu_ps(m, y + i), bb)));
  }
}
// exp_row_avx2 sixteen lanes at a time: each half's exponentials go into
// the eight running sums in the order the eight-lane form adds them (the
// low half's values j .. j + 7, then the high half's j + 8 .. j + 15), so
// the numerators and their sum have its bits. (The masked forms under a
// full mask, as in exp16.)
__attribute__((target("avx512f,avx512dq"))) inline float exp_row_avx512(float* s, int64_t n, float mx) {
  const __m512 m = _mm512_set1_ps(mx);
  __m256 acc = _mm256_setzero_ps();
  int64_t j = 0;
  for (; j + 16 <= n; j += 16) {
    const __m512 e = exp16_nonpositive(_mm512_sub_ps(_mm512_loadu_ps(s + j), m));
    _mm512_storeu_ps(s + j, e);
    acc = _mm256_add_ps(acc, _mm512_maskz_extractf32x8_ps(0xFF, e, 0));
    acc = _mm256_add_ps(acc, _mm512_maskz_extractf32x8_ps(0xFF, e, 1));
  }
  if (j + 8 <= n) {
    const __m512 e = exp16_nonpositive(_mm512_sub_ps(_mm512_maskz_loadu_ps(0x00FF, s + j), m));
    _mm512_mask_storeu_ps(s + j, 0x00FF, e);
    acc = _mm256_add_ps(acc, _mm512_maskz_extractf32x8_ps(0xFF, e, 0));
    j += 8;
  }
  alignas(64) float tail[16];
  const auto k = static_cast<__mmask16>((1u << (n - j)) - 1);  // fewer than eight left
  const __m512 x = _mm512_mask_loadu_ps(_mm512_set1_ps(-std::numeric_limits<float>::infinity()), k, s + j);
  _mm512_store_ps(tail, exp16_nonpositive(_mm512_sub_ps(x, m)));
  const float sum = finish_exp_row(acc, tail, n - j, s + j);
  _mm256_zeroupper();  // (see row_max_avx512)
  return sum;
}

// The largest of n values (n >= 1), sixteen lanes at a time: row_max_avx2's
// value (the largest does not depend on the order; a NaN is passed over).
// Four running maxima hide the comparisons' latency, and the tail goes in
// under a mask (its other lanes -inf). The upper halves are cleared on the
// way out: the compiler leaves them dirty here, and the SSE code of a
// caller built for the base instruction set then stalls on them.
__attribute__((target("avx512f"))) inline float row_max_avx512(const float* row, int64_t n) {
  const __m512 none = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  __m512 m0 = none, m1 = none, m2 = none, m3 = none;
  int64_t j = 0;
  for (; j + 64 <= n; j += 64) {
    m0 = _mm512_maskz_max_ps(0xFFFF, _mm512_loadu_ps(row + j), m0);
    m1 = _mm512_maskz_max_ps(0xFFFF, _mm512_loadu_ps(row + j + 16), m1);
    m2 = _mm512_maskz_max_ps(0xFFFF, _mm512_loadu_ps(row + j + 32), m2);
    m3 = _mm512_maskz_max_ps(0xFFFF, _mm512_loadu_ps(row + j + 48), m3);
  }
  for (; j + 16 <= n; j += 16) m0 = _mm512_maskz_max_ps(0xFFFF, _mm512_loadu_ps(row + j), m0);
  if (j < n) m1 = _mm512_maskz_max_ps(0xFFFF, _mm512_mask_loadu_ps(none, first_lanes(n - j), row + j), m1);
  const __m512 m =
      _mm512_maskz_max_ps(0xFFFF, _mm512_maskz_max_ps(0xFFFF, m0, m1), _mm512_maskz_max_ps(0xFFFF, m2, m3));
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, m);
  _mm256_zeroupper();
  for (int w = 8; w >= 1; w /= 2) {
    for (int i = 0; i < w; ++i) lanes[i] = lanes[i + w] > lanes[i] ? lanes[i + w] : lanes[i];
  }
  return lanes[0];
}

// The largest of n values (n >= 1): the scalar loop's value, since the
// largest does not depend on the order it is looked for in (a NaN is passed
// over as the scalar comparison passes over it).
__attribute__((target("avx2"))) inline float row_max_avx2(const float* row, int64_t n) {
  __m256 m = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) m = _mm256_max_ps(_mm256_loadu_ps(row + j), m);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, m);
  _mm256_zeroupper();  // (see row_max_avx512)
  float mx = lanes[0];
  for (int i = 1; i < 8; ++i) mx = lanes[i] > mx ? lanes[i] : mx;
  for (; j < n; ++j) mx = row[j] > mx ? row[j] : mx;
  return mx;
}

// row[j] *= f for n values.
__attribute__((target("avx2"))) inline void scale_row_avx2(float* row, int64_t n, float f) {
  const __m256 v = _mm256_set1_ps(f);
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) _mm256_storeu_ps(row + j, _mm256_mul_ps(_mm256_loadu_ps(row + j), v));
  for (; j < n; ++j) row[j] *= f;
}
// row[j] += x[j] for n values (the same sums in any width).
__attribute__((target("avx2"))) inline void add_row_avx2(float* row, const float* x, int64_t n) {
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    _mm256_storeu_ps(row + j, _mm256_add_ps(_mm256_loadu_ps(row + j), _mm256_loadu_ps(x + j)));
  }
  for (; j < n; ++j) row[j] += x[j];
}
// row[j] += the F16 value x[j] (as bits) for n values.
__attribute__((target("avx2,f16c"))) inline void add_f16_row_avx2(float* row, const uint16_t* x, int64_t n) {
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 h = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j)));
    _mm256_storeu_ps(row + j, _mm256_add_ps(_mm256_loadu_ps(row + j), h));
  }
  for (; j < n; ++j) row[j] += _cvtsh_ss(x[j]);
}
// row[j] = v for n values.
__attribute__((target("avx2"))) inline void fill_row_avx2(float* row, int64_t n, float v) {
  const __m256 b = _mm256_set1_ps(v);
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) _mm256_storeu_ps(row + j, b);
  for (; j < n; ++j) row[j] = v;
}
// y[i] = max(y[i] + b, 0), a NaN giving 0 (ggml's ReLU).
__attribute__((target("avx2"))) inline void bias_relu_avx2(float* y, int64_t n, float b) {
  const __m256 bb = _mm256_set1_ps(b), zero = _mm256_setzero_ps();
  int64_t i = 0;
  // max_ps gives its second operand when either is a NaN or both are zeros.
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_max_ps(_mm256_add_ps(_mm256_loadu_ps(y + i), bb), zero));
  for (; i < n; ++i) {
    const float v = y[i] + b;
    y[i] = v > 0.0f ? v : 0.0f;
  }
}
#else
inline bool cpu_has_avx2_fma() { return false; }
inline bool cpu_has_avx2_fma_f16c() { return false; }
inline void bias_gelu_erf_avx2(float*, int64_t, float) {}
inline void bias_gelu_erf_row_avx2(float*, const float*, int64_t) {}
inline void bias_gelu_erf_avx512(float*, int64_t, float) {}
inline void bias_gelu_erf_row_avx512(float*, const float*, int64_t) {}
inline float exp_row_avx2(float*, int64_t, float) { return 0.0f; }
inline float row_max_avx2(const float*, int64_t) { return 0.0f; }
inline float exp_row_avx512(float*, int64_t, float) { return 0.0f; }
inline float row_max_avx512(const float*, int64_t) { return 0.0f; }
inline void scale_row_avx2(float*, int64_t, float) {}
inline void add_row_avx2(float*, const float*, int64_t) {}
inline void add_f16_row_avx2(float*, const uint16_t*, int64_t) {}
inline void fill_row_avx2(float*, int64_t, float) {}
inline void bias_relu_avx2(float*, int64_t, float) {}
#endif

// s[j] = e^(s[j] - mx) for n values (a softmax row's numerators), the vector
// form where the CPU has it; returns their sum.
inline float exp_row(float* s, int64_t n, float mx) {
  if (kernels_may_use(Isa::kAvx512)) return exp_row_avx512(s, n, mx);
  if (cpu_has_avx2_fma()) return exp_row_avx2(s, n, mx);
  float sum = 0.0f;
  for (int64_t j = 0; j < n; ++j) {
    s[j] = std::exp(s[j] - mx);
    sum += s[j];
  }
  return sum;
}

// The largest of a softmax row's n values (n >= 1); the vector form where
// the CPU has it, with the same result.
inline float row_max(const float* row, int64_t n) {
  if (kernels_may_use(Isa::kAvx512)) return row_max_avx512(row, n);
  if (cpu_has_avx2_fma()) return row_max_avx2(row, n);
  float mx = -std::numeric_limits<float>::infinity();
  for (int64_t j = 0; j < n; ++j) mx = row[j] > mx ? row[j] : mx;
  return mx;
}

// row[j] *= f for n values.
inline void scale_row(float* row, int64_t n, float f) {
  if (cpu_has_avx2_fma()) {
    scale_row_avx2(row, n, f);
    return;
  }
  for (int64_t j = 0; j < n; ++j) row[j] *= f;
}

// row[j] += x[j]: the vector form where the CPU has it.
inline void add_row(float* row, const float* x, int64_t n) {
  if (cpu_has_avx2_fma()) {
    add_row_avx2(row, x, n);
    return;
  }
  for (int64_t j = 0; j < n; ++j) row[j] += x[j];
}

// row[j] = v: the vector form where the CPU has it.
inline void fill_row(float* row, int64_t n, float v) {
  if (cpu_has_avx2_fma()) {
    fill_row_avx2(row, n, v);
    return;
  }
  for (int64_t j = 0; j < n; ++j) row[j] = v;
}

// y[i] = max(y[i] + b, 0) as ggml's ReLU gives it (a NaN gives 0): the
// vector form where the CPU has it.
inline void bias_relu(float* y, int64_t n, float b) {
  if (cpu_has_avx2_fma()) {
    bias_relu_avx2(y, n, b);
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    const float v = y[i] + b;
    y[i] = v > 0.0f ? v : 0.0f;
  }
}

// y[i] = gelu_erf(y[i] + b): the vector form where the CPU has it.
inline void bias_gelu_erf(float* y, int64_t n, float b) {
  if (kernels_may_use(Isa::kAvx512)) {
    bias_gelu_erf_avx512(y, n, b);
    return;
  }
  if (cpu_has_avx2_fma()) {
    bias_gelu_erf_avx2(y, n, b);
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    const float x = y[i] + b;
    y[i] = 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f));
  }
}

// y[i] = gelu_erf(y[i] + b[i]) (b may be null): the vector form where the
// CPU has it.
inline void bias_gelu_erf_row(float* y, const float* b, int64_t n) {
  if (kernels_may_use(Isa::kAvx512)) {
    bias_gelu_erf_row_avx512(y, b, n);
    return;
  }
  if (cpu_has_avx2_fma()) {
    bias_gelu_erf_row_avx2(y, b, n);
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    const float x = b != nullptr ? y[i] + b[i] : y[i];
    y[i] = 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f));
  }
}

}  // namespace orvikasr::core_simd_math
