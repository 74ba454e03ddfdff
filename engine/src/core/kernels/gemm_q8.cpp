#include "core/kernels/gemm_q8.h"

#include "core/kernels/cache_lines.h"
#include "core/kernels/gemm.h"
#include "core/kernels/gemm_tiles.h"
#include "core/kernels/matrix_tiles.h"
#include "core/kernels/simd_math.h"
#include "graph-ops/extra_ops.h"

#if defined(__x86_64__)
#include "core/kernels/intrinsics.h"
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "ggml-cpu.h"
#include "ggml-impl.h"
#include "ggml.h"

namespace orvikasr::core_gemm_q8 {
namespace {

constexpr int kBlock = 32;  // values per block, in the weights and the rounded rows

// One Q8_0 block of the weight: an F16 scale, then 32 signed values.
struct WeightBlock {
  uint16_t d;
  int8_t qs[kBlock];
};
static_assert(sizeof(WeightBlock) == 34, "Q8_0 block layout");

// One rounded block of an activation row: value i is d * (q[i] - 128) in
// the VNNI forms (whose instructions take the row's bytes unsigned) and
// d * int8_t(q[i]) in the AVX2 form.
struct RowBlock {
  float d;
  uint8_t q[kBlock];
};
static_assert(sizeof(RowBlock) == kRowBlockBytes, "rounded block layout");

// Activation rows per kernel call, at most: six in the AVX-512 form (its 32
// registers hold six rows' accumulators for 32 columns), four in the AVX
// forms (16 registers).
constexpr int kMaxRows = 6;
int rows_per_call(Form f) { return f == Form::kAvx512Vnni ? 6 : 4; }

// Where a kernel call puts its sums: row r's `cols` values (the call's
// columns, at most its width) at out[r], each plus bias[j] when bias is not
// null (one rounding, as a separate addition makes), then through the
// GELU `gelu` names (core_simd_math's vector forms, while the sums are
// still in registers): the erf form, or ggml's tanh form read from
// `table` (op_gelu_tanh's). With `gated` (the AVX-512 VNNI kernel only)
// the call's two groups hold the same columns of a gate and of an up
// weight, and row r's `cols` (at most 16) values are silu(gate) x up.
struct Out {
  float* const* rows;
  const float* bias;
  int64_t cols;
  Gelu gelu;
  const float* table;
  bool gated = false;
};

// Words of the nodes' parameters past ggml's custom-operation record (24
// bytes): the product's epilogue, the form, and the product's work queue
// (zero when the node is built, set back to zero by the last thread out of
// the node).
constexpr int kEpilogueWord = 10;  // kGeluErf: the erf-GELU of product plus bias
constexpr int32_t kGeluErf = 1;
constexpr int32_t kGeluTable = 4;  // ggml's tanh-form GELU (its table) of product plus bias
constexpr int32_t kSilu = 8;       // SiLU of product plus bias
constexpr int kFormWord = 11;
constexpr int kNextWord = 12;
constexpr int kDoneWord = 13;
constexpr int kPackWord = 14;  // two words: the weight's pack when the node was built, or null
// A bit of the epilogue word beside kGeluErf: the product's output is the
// rounded rows of its result (feed_forward's first product), in place of
// the F32 values.
constexpr int32_t kRoundedOut = 2;
// Another: the node is gated_feed_forward's first, src[3] the up weight
// (no bias), its output the rounded rows of silu(gate) x up.
constexpr int32_t kGated = 16;
// Another: the ReLU of product plus bias (pointwise_planes's nodes).
constexpr int32_t kRelu = 32;

// The packed weight of one tile, per group of `lanes` columns and block:
// the 32 values as 8 words of 4 bytes across the lanes ([8][lanes][4]),
// then per lane the correction of the unsigned rows (-128 x the block's
// sum, VNNI forms only: their rows' bytes are offset) and the F32 scale.
// The AVX2 form's records hold no correction: a product of a few rows
// streams its weights from memory, and the words it never read were a
// tenth of them.
int64_t lanes_of(Form f) { return f == Form::kAvx512Vnni ? 16 : 8; }
int64_t groups_per_call(Form f) { return f == Form::kAvx512Vnni ? 2 : 1; }
// Bytes per lane and block: the values, the correction where the rows are
// offset, the scale.
int64_t lane_bytes(bool offset) { return kBlock + (offset ? 8 : 4); }
int64_t record_bytes(Form f) { return lanes_of(f) * lane_bytes(f != Form::kAvx2); }

Form read_form(const ggml_tensor* t) { return static_cast<Form>(t->op_params[kFormWord]); }

Gelu gelu_of(const ggml_tensor* t) {
  const int32_t e = t->op_params[kEpilogueWord];
  return (e & kGeluErf) != 0     ? Gelu::kErf
         : (e & kGeluTable) != 0 ? Gelu::kTanhTable
         : (e & kSilu) != 0      ? Gelu::kSilu
                                 : Gelu::kNone;
}

int32_t epilogue_bit(Gelu gelu) {
  switch (gelu) {
    case Gelu::kErf:
      return kGeluErf;
    case Gelu::kTanhTable:
      return kGeluTable;
    case Gelu::kSilu:
      return kSilu;
    case Gelu::kNone:
      break;
  }
  return 0;
}

#if defined(__x86_64__)

// r[i] (row i's eight words) becomes r[w] (word w of the eight rows).
__attribute__((target("avx2,fma"))) inline void transpose8(__m256i r[8]) {
  __m256 t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(_mm256_castsi256_ps(r[2 * i]), _mm256_castsi256_ps(r[2 * i + 1]));
    t[2 * i + 1] = _mm256_unpackhi_ps(_mm256_castsi256_ps(r[2 * i]), _mm256_castsi256_ps(r[2 * i + 1]));
  }
  for (int i = 0; i < 2; ++i) {
    u[4 * i] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
    u[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
    u[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
    u[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_castps_si256(_mm256_permute2f128_ps(u[i], u[i + 4], 0x20));
    r[i + 4] = _mm256_castps_si256(_mm256_permute2f128_ps(u[i], u[i + 4], 0x31));
  }
}

// One group's records for blocks [0, nb): `cols` (at most `lanes`, 8 or
// 16) weight rows from `row0`, `stride` bytes apart, eight rows at a time
// loaded whole and transposed into the words the kernels read; the lanes
// past `cols` are written as zeros (every byte of the records is written).
__attribute__((target("avx2,fma,f16c"))) void pack_group(const uint8_t* row0, int64_t stride, int64_t cols,
                                                         int64_t lanes, int64_t nb, bool offset, uint8_t* out) {
  const int64_t rec = lanes * lane_bytes(offset);
  const int64_t scales = offset ? kBlock + 4 : kBlock;  // where the scales start, in bytes per lane
  const __m256i ones8 = _mm256_set1_epi8(1);
  const __m256i ones16 = _mm256_set1_epi16(1);
  for (int64_t b = 0; b < nb; ++b) {
    const int64_t at = b * static_cast<int64_t>(sizeof(WeightBlock));
    uint8_t* r = out + b * rec;
    for (int64_t h = 0; h * 8 < lanes; ++h) {
      __m256i v[8];
      float d[8] = {};
      for (int i = 0; i < 8; ++i) {
        const int64_t lane = h * 8 + i;
        if (lane < cols) {
          const uint8_t* blk = row0 + lane * stride + at;
          // The eight rows are eight streams; the prefetcher alone leaves
          // the loads waiting on memory.
          _mm_prefetch(reinterpret_cast<const char*>(blk) + 8 * sizeof(WeightBlock), _MM_HINT_T0);
          v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 2));
          uint16_t half = 0;
          std::memcpy(&half, blk, 2);
          d[i] = _cvtsh_ss(half);
        } else {
          v[i] = _mm256_setzero_si256();
        }
      }
      transpose8(v);
      __m256i sum = _mm256_setzero_si256();
      for (int word = 0; word < kBlock / 4; ++word) {
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, v[word]), ones16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + (word * lanes + h * 8) * 4), v[word]);
      }
      if (offset) {
        const __m256i corr = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(sum, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + kBlock * lanes + h * 8 * 4), corr);
      }
      _mm256_storeu_ps(reinterpret_cast<float*>(r + scales * lanes + h * 8 * 4), _mm256_loadu_ps(d));
    }
  }
}

#endif

// Columns [c0, c0 + nc) of w packed for form f: whole groups of lanes (the
// last padded with zero columns), rounded up to the groups a kernel call
// takes. Packing is linear in the weight's size while the products are that
// times the rows, so for the few rows of a text query it is a large share
// of the call: the rows are moved by whole vectors.
void pack_weights(const ggml_tensor* w, int64_t c0, int64_t nc, Form f, std::vector<uint8_t>& out) {
  const int64_t lanes = lanes_of(f);
  const int64_t per_call = groups_per_call(f);
  const int64_t nb = w->ne[0] / kBlock;
  const int64_t rec = record_bytes(f);
  int64_t groups = (nc + lanes - 1) / lanes;
  groups = (groups + per_call - 1) / per_call * per_call;
  // Not zeroed first: the groups write all of their bytes, and only the
  // groups that round the count up to a call's are zeros (the pack of a
  // tile is made for every tile, so clearing it first was a large share of
  // the packing).
  out.resize(static_cast<size_t>(groups * nb * rec));
  const int64_t filled = (nc + lanes - 1) / lanes;
  std::memset(out.data() + filled * nb * rec, 0, static_cast<size_t>((groups - filled) * nb * rec));
#if defined(__x86_64__)
  const bool offset = f != Form::kAvx2;
  const auto* first = static_cast<const uint8_t*>(w->data) + c0 * static_cast<int64_t>(w->nb[1]);
  const auto stride = static_cast<int64_t>(w->nb[1]);
  for (int64_t g = 0; g * lanes < nc; ++g) {
    pack_group(first + g * lanes * stride, stride, std::min(lanes, nc - g * lanes), lanes, nb, offset,
               out.data() + g * nb * rec);
  }
#endif
}

// Columns [c0, c0 + nc) of gate and of up side by side for the AVX-512
// VNNI kernel, whose call takes two groups: group 2g holds the gate's
// columns c0 + 16g .. c0 + 16g + 15 and group 2g + 1 the up's same ones.
void pack_gated(const ggml_tensor* gate, const ggml_tensor* up, int64_t c0, int64_t nc, std::vector<uint8_t>& out) {
  constexpr int64_t kLanes = 16;
  const int64_t nb = gate->ne[0] / kBlock;
  const int64_t group_bytes = nb * record_bytes(Form::kAvx512Vnni);
  const int64_t groups = (nc + kLanes - 1) / kLanes;
  out.resize(static_cast<size_t>(2 * groups * group_bytes));
#if defined(__x86_64__)
  for (int64_t g = 0; g < groups; ++g) {
    const ggml_tensor* halves[2] = {gate, up};
    for (int half = 0; half < 2; ++half) {
      const auto stride = static_cast<int64_t>(halves[half]->nb[1]);
      const auto* first = static_cast<const uint8_t*>(halves[half]->data) + (c0 + g * kLanes) * stride;
      pack_group(first, stride, std::min(kLanes, nc - g * kLanes), kLanes, nb, true,
                 out.data() + (2 * g + half) * group_bytes);
    }
  }
#endif
}

// The whole weights packed by Packs, by the address of their values.
struct Pack {
  Form form = Form::kNone;
  bool conv = false;  // a convolution kernel's taps (Packs::add_conv), not a matrix
  int64_t k = 0, n = 0;
  std::vector<uint8_t> bytes;  // pack_weights of all n columns
};

struct PackTable {
  std::shared_mutex mutex;
  std::unordered_map<const void*, std::unique_ptr<const Pack>> packs;
  std::atomic<int64_t> count{0};  // a product node skips the lock while there are none
};

PackTable& pack_table() {
  static PackTable* t = new PackTable;  // (outlives every model freed at exit)
  return *t;
}

// The pack of w for form f, or null: looked up once as the node is built.
// A pack stays until the Packs that made it is destroyed, which its model
// does only when none of its graphs is left to run.
const Pack* find_any_pack(const ggml_tensor* w, Form f) {
  PackTable& t = pack_table();
  if (w == nullptr || w->data == nullptr || t.count.load(std::memory_order_acquire) == 0) return nullptr;
  std::shared_lock lock(t.mutex);
  const auto it = t.packs.find(w->data);
  if (it == t.packs.end()) return nullptr;
  const Pack* p = it->second.get();
  return p->form == f ? p : nullptr;
}

const Pack* find_pack(const ggml_tensor* w, Form f) {
  const Pack* p = find_any_pack(w, f);
  return p != nullptr && !p->conv && p->k == w->ne[0] && p->n == w->ne[1] ? p : nullptr;
}

const Pack* find_conv_pack(const ggml_tensor* kernel, Form f) {
  const Pack* p = find_any_pack(kernel, f);
  const int64_t taps = kernel != nullptr ? kernel->ne[0] * kernel->ne[1] * kernel->ne[2] : 0;
  return p != nullptr && p->conv && p->k == taps && p->n == kernel->ne[3] ? p : nullptr;
}

// Registers p under `key` (the values it was made from); false where the
// key has a pack already.
bool keep_pack(const void* key, std::unique_ptr<Pack> p) {
  PackTable& t = pack_table();
  std::unique_lock lock(t.mutex);
  if (!t.packs.emplace(key, std::move(p)).second) return false;
  t.count.fetch_add(1, std::memory_order_release);
  return true;
}

const Pack* read_pack(const ggml_tensor* t) {
  const Pack* p = nullptr;
  std::memcpy(&p, &t->op_params[kPackWord], sizeof(p));
  return p;
}

#if defined(__x86_64__)

// The largest lane of a block's four vectors of magnitudes, by one tree of
// maxima (where a NaN lands depends on it: a maximum with a NaN gives its
// second operand).
__attribute__((target("avx2,fma"))) inline float largest_of(__m256 a, __m256 b, __m256 c, __m256 d) {
  const __m256 m = _mm256_max_ps(_mm256_max_ps(a, b), _mm256_max_ps(c, d));
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_movehdup_ps(h));
  return _mm_cvtss_f32(h);
}

// The rounding of one row (the same arithmetic in every form: the scale is
// the block's largest magnitude / 127, each value the nearest integer of
// value x 127 / largest magnitude, ties to even).
__attribute__((target("avx2,fma"))) void round_row_avx2(const float* x, RowBlock* out, int64_t nb, bool offset) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256i lo = _mm256_set1_epi32(-127);
  const __m256i hi = _mm256_set1_epi32(127);
  for (int64_t b = 0; b < nb; ++b) {
    __m256 v[4];
#pragma GCC unroll 8
    for (int j = 0; j < 4; ++j) v[j] = _mm256_loadu_ps(x + b * kBlock + 8 * j);
    const float amax = largest_of(_mm256_andnot_ps(sign, v[0]), _mm256_andnot_ps(sign, v[1]),
                                  _mm256_andnot_ps(sign, v[2]), _mm256_andnot_ps(sign, v[3]));
    out[b].d = amax / 127.0f;
    const __m256 id = _mm256_set1_ps(amax > 0.0f ? 127.0f / amax : 0.0f);
    __m256i q[4];
#pragma GCC unroll 8
    for (int j = 0; j < 4; ++j) {
      const __m256 r = _mm256_round_ps(_mm256_mul_ps(v[j], id), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      q[j] = _mm256_min_epi32(_mm256_max_epi32(_mm256_cvtps_epi32(r), lo), hi);
    }
    // 32 lanes of 32 bits to 32 bytes in order (the packs work per 128-bit
    // half, the permutation puts the halves back).
    __m256i p = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    p = _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    if (offset) p = _mm256_xor_si256(p, _mm256_set1_epi8(static_cast<char>(0x80)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[b].q), p);
  }
}

// Sixteen values v x id to their nearest integers, clamped to [-127, 127],
// as bytes.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) inline __m128i rounded_bytes16(__m512 v, __m512 id) {
  constexpr __mmask16 kAll = 0xFFFF;  // (the masked forms: GCC warns on the plain ones' undefined source)
  const __m512 r =
      _mm512_maskz_roundscale_ps(kAll, _mm512_mul_ps(v, id), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512i q = _mm512_maskz_cvtps_epi32(kAll, r);
  return _mm512_cvtsepi32_epi8(_mm512_min_epi32(_mm512_max_epi32(q, _mm512_set1_epi32(-127)), _mm512_set1_epi32(127)));
}

// round_row_avx2 sixteen values a step, with its bits: the largest
// magnitude by its tree of maxima, each value's integer clamped as there
// and narrowed to a byte with saturation, which leaves [-127, 127] as it
// is.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma"))) void round_row_avx512(const float* x,
                                                                                             RowBlock* out, int64_t nb,
                                                                                             bool offset) {
  const __m512 sign = _mm512_set1_ps(-0.0f);
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(offset ? 0x80 : 0));
  for (int64_t b = 0; b < nb; ++b) {
    const __m512 v0 = _mm512_loadu_ps(x + b * kBlock);
    const __m512 v1 = _mm512_loadu_ps(x + b * kBlock + 16);
    const __m512 a0 = _mm512_andnot_ps(sign, v0);
    const __m512 a1 = _mm512_andnot_ps(sign, v1);
    const float amax = largest_of(_mm512_castps512_ps256(a0), _mm512_extractf32x8_ps(a0, 1), _mm512_castps512_ps256(a1),
                                  _mm512_extractf32x8_ps(a1, 1));
    out[b].d = amax / 127.0f;
    const __m512 id = _mm512_set1_ps(amax > 0.0f ? 127.0f / amax : 0.0f);
    const __m256i p =
        _mm256_inserti128_si256(_mm256_castsi128_si256(rounded_bytes16(v0, id)), rounded_bytes16(v1, id), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[b].q), _mm256_xor_si256(p, flip));
  }
}

void round_row(const float* x, RowBlock* out, int64_t nb, bool offset) {
  static const bool wide = core_simd_math::kernels_may_use(core_simd_math::Isa::kAvx512);
  if (wide) {
    round_row_avx512(x, out, nb, offset);
  } else {
    round_row_avx2(x, out, nb, offset);
  }
}

inline int32_t word_of(const RowBlock& x, int word) {
  int32_t v = 0;
  std::memcpy(&v, x.q + 4 * word, 4);
  return v;
}

// R rows against two groups of 16 columns. Six rows fill the registers
// (24 accumulators, the two weight words and a broadcast) and share each
// weight load among more rows than four would.
template <int R>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni"))) void kernel_avx512_vnni(
    const uint8_t* g0, const uint8_t* g1, int64_t nb, const RowBlock* const* x, const Out& out) {
  constexpr int64_t kRec = 16 * (kBlock + 8);
  constexpr __mmask16 kAll = 0xFFFF;  // (the masked conversion: GCC warns on the plain one's undefined source)
  __m512 f0[R], f1[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) f0[r] = f1[r] = _mm512_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    const uint8_t* p0 = g0 + b * kRec;
    const uint8_t* p1 = g1 + b * kRec;
    __m512i i0[R], i1[R];
    const __m512i c0 = _mm512_loadu_si512(p0 + 16 * kBlock);
    const __m512i c1 = _mm512_loadu_si512(p1 + 16 * kBlock);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      i0[r] = c0;
      i1[r] = c1;
    }
#pragma GCC unroll 8
    for (int word = 0; word < kBlock / 4; ++word) {
      const __m512i w0 = _mm512_loadu_si512(p0 + 64 * word);
      const __m512i w1 = _mm512_loadu_si512(p1 + 64 * word);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const __m512i xb = _mm512_set1_epi32(word_of(x[r][b], word));
        i0[r] = _mm512_dpbusd_epi32(i0[r], xb, w0);
        i1[r] = _mm512_dpbusd_epi32(i1[r], xb, w1);
      }
    }
    const __m512 s0 = _mm512_loadu_ps(reinterpret_cast<const float*>(p0 + 16 * (kBlock + 4)));
    const __m512 s1 = _mm512_loadu_ps(reinterpret_cast<const float*>(p1 + 16 * (kBlock + 4)));
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 dx = _mm512_set1_ps(x[r][b].d);
      f0[r] = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(kAll, i0[r]), _mm512_mul_ps(s0, dx), f0[r]);
      f1[r] = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(kAll, i1[r]), _mm512_mul_ps(s1, dx), f1[r]);
    }
  }
  const int64_t c = out.cols;
  const auto m0 = static_cast<__mmask16>(c >= 16 ? 0xFFFF : (1u << c) - 1);
  const auto m1 = static_cast<__mmask16>(c >= 32 ? 0xFFFF : c <= 16 ? 0 : (1u << (c - 16)) - 1);
  if (out.gated) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      _mm512_mask_storeu_ps(out.rows[r], m0, _mm512_mul_ps(core_simd_math::silu16(f0[r]), f1[r]));
    }
    return;
  }
  if (out.bias != nullptr) {
    const __m512 b0 = _mm512_maskz_loadu_ps(m0, out.bias);
    const __m512 b1 = _mm512_maskz_loadu_ps(m1, out.bias + 16);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      f0[r] = _mm512_add_ps(f0[r], b0);
      f1[r] = _mm512_add_ps(f1[r], b1);
    }
  }
  if (out.gelu == Gelu::kErf) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      f0[r] = core_simd_math::gelu_erf16(f0[r]);
      f1[r] = core_simd_math::gelu_erf16(f1[r]);
    }
  } else if (out.gelu == Gelu::kTanhTable) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      f0[r] = core_simd_math::gelu_table16(out.table, f0[r]);
      f1[r] = core_simd_math::gelu_table16(out.table, f1[r]);
    }
  } else if (out.gelu == Gelu::kSilu) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      f0[r] = core_simd_math::silu16(f0[r]);
      f1[r] = core_simd_math::silu16(f1[r]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    _mm512_mask_storeu_ps(out.rows[r], m0, f0[r]);
    _mm512_mask_storeu_ps(out.rows[r] + 16, m1, f1[r]);
  }
}

// The eight columns of an AVX call to its rows (the first `cols` of them).
// Inlined, so that the sums stay in their registers; a call of all eight
// columns stores them whole, since a masked store costs AMD's cores (Zen 3)
// several times a plain one, and on the short rows of the encoders' widths
// (24 blocks) the calls' masked stores took a twentieth of a product.
template <int R>
__attribute__((target("avx2,fma"), always_inline)) inline void store8(__m256* f, const Out& out) {
  const auto c = static_cast<int32_t>(std::min<int64_t>(out.cols, 8));
  const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(c), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  if (out.bias != nullptr) {
    const __m256 b = c == 8 ? _mm256_loadu_ps(out.bias) : _mm256_maskload_ps(out.bias, mask);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) f[r] = _mm256_add_ps(f[r], b);
  }
  if (out.gelu == Gelu::kErf) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) f[r] = core_simd_math::gelu_erf8(f[r]);
  } else if (out.gelu == Gelu::kTanhTable) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) f[r] = core_simd_math::gelu_table8(out.table, f[r]);
  } else if (out.gelu == Gelu::kSilu) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) f[r] = core_simd_math::silu8(f[r]);
  }
  if (c == 8) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) _mm256_storeu_ps(out.rows[r], f[r]);
    return;
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) _mm256_maskstore_ps(out.rows[r], mask, f[r]);
}

// R rows against one group of 8 columns, AVX-VNNI: out[r * 8 + j].
template <int R>
__attribute__((target("avx2,fma,avxvnni"))) void kernel_avx_vnni(const uint8_t* g0, const uint8_t*, int64_t nb,
                                                                 const RowBlock* const* x, const Out& out) {
  constexpr int64_t kRec = 8 * (kBlock + 8);
  __m256 f[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) f[r] = _mm256_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    const uint8_t* p = g0 + b * kRec;
    __m256i acc[R];
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * kBlock));
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r] = c;
#pragma GCC unroll 8
    for (int word = 0; word < kBlock / 4; ++word) {
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * word));
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        acc[r] = _mm256_dpbusd_avx_epi32(acc[r], _mm256_set1_epi32(word_of(x[r][b], word)), w);
      }
    }
    const __m256 s = _mm256_loadu_ps(reinterpret_cast<const float*>(p + 8 * (kBlock + 4)));
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      f[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[r]), _mm256_mul_ps(s, _mm256_set1_ps(x[r][b].d)), f[r]);
    }
  }
  store8<R>(f, out);
}

// R rows against one group of 8 columns, AVX2: the bytes' products in
// pairs (|w| unsigned times x with w's sign, at most 2 x 128 x 127 and so
// never saturated), the pairs' pairs in 32 bits.
template <int R>
__attribute__((target("avx2,fma"))) void kernel_avx2(const uint8_t* g0, const uint8_t*, int64_t nb,
                                                     const RowBlock* const* x, const Out& out) {
  constexpr int64_t kRec = 8 * (kBlock + 4);  // no correction words
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 f[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) f[r] = _mm256_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    const uint8_t* p = g0 + b * kRec;
    __m256i acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_si256();
    // The words one at a time: unrolled, GCC takes all eight weight words
    // and their magnitudes ahead and spills them (16 registers).
#pragma GCC unroll 1
    for (int word = 0; word < kBlock / 4; ++word) {
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * word));
      const __m256i aw = _mm256_sign_epi8(w, w);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const __m256i xs = _mm256_sign_epi8(_mm256_set1_epi32(word_of(x[r][b], word)), w);
        acc[r] = _mm256_add_epi32(acc[r], _mm256_madd_epi16(_mm256_maddubs_epi16(aw, xs), ones));
      }
    }
    const __m256 s = _mm256_loadu_ps(reinterpret_cast<const float*>(p + 8 * kBlock));
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      f[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[r]), _mm256_mul_ps(s, _mm256_set1_ps(x[r][b].d)), f[r]);
    }
  }
  store8<R>(f, out);
}

using Kernel = void (*)(const uint8_t*, const uint8_t*, int64_t, const RowBlock* const*, const Out&);

Kernel kernel_for(Form f, int rows) {
  static const Kernel k512[kMaxRows] = {kernel_avx512_vnni<1>, kernel_avx512_vnni<2>, kernel_avx512_vnni<3>,
                                        kernel_avx512_vnni<4>, kernel_avx512_vnni<5>, kernel_avx512_vnni<6>};
  static const Kernel kvnni[4] = {kernel_avx_vnni<1>, kernel_avx_vnni<2>, kernel_avx_vnni<3>, kernel_avx_vnni<4>};
  static const Kernel kavx2[4] = {kernel_avx2<1>, kernel_avx2<2>, kernel_avx2<3>, kernel_avx2<4>};
  switch (f) {
    case Form::kAvx512Vnni:
      return k512[rows - 1];
    case Form::kAvxVnni:
      return kvnni[rows - 1];
    default:
      return kavx2[rows - 1];
  }
}

#else

void round_row(const float*, RowBlock*, int64_t, bool) {}
using Kernel = void (*)(const uint8_t*, const uint8_t*, int64_t, const RowBlock* const*, const Out&);
Kernel kernel_for(Form, int) { return nullptr; }

#endif

// dst = the rounded rows of src[0], the rows split evenly over the threads
// (the tiles' form: its blocks of 16 rows, those past the rows zero).
void run_round(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const int64_t rows = ggml_nrows(x);
  if (read_form(dst) == Form::kMatrixTiles) {
    namespace mt = core_matrix_tiles;
    const int64_t k = x->ne[0];
    const int64_t blocks = ggml_nrows(dst) / mt::kBlockRows;
    const int64_t ldx = x->nb[1] / static_cast<int64_t>(sizeof(float));
    for (int64_t b = blocks * ith / nth; b < blocks * (ith + 1) / nth; ++b) {
      const int64_t r0 = b * mt::kBlockRows;
      mt::round_block(static_cast<const float*>(x->data) + r0 * ldx, ldx, std::clamp<int64_t>(rows - r0, 0, 16), k,
                      static_cast<uint16_t*>(dst->data) + b * mt::block_values(k));
    }
    return;
  }
  const int64_t nb = x->ne[0] / kBlock;
  const bool offset = read_form(dst) != Form::kAvx2;
  const int64_t r0 = rows * ith / nth;
  const int64_t r1 = rows * (ith + 1) / nth;
  for (int64_t r = r0; r < r1; ++r) {
    round_row(reinterpret_cast<const float*>(static_cast<const char*>(x->data) + r * x->nb[1]),
              reinterpret_cast<RowBlock*>(static_cast<char*>(dst->data) + r * dst->nb[1]), nb, offset);
  }
}

// Bytes a tile fetches for the next one while it runs.
struct Ahead {
  const uint8_t* at = nullptr;
  int64_t bytes = 0;
};

// Packed weight bytes of one panel of a tile's columns, at most (unless a
// single call's groups take more): half the second-level cache.
constexpr int64_t kPanelBytes = 256 * 1024;

// One tile's kernel calls: its `nc` columns, packed in `groups` (whole
// calls' groups of `nb` blocks), against its `nr` rounded rows (row r's
// blocks at row_at(r), its outputs from out_at(r)), plus bias[j] for column
// j when given. The columns go in panels whose packed weights stay in the
// second-level cache; within a panel each call's rows pass over all of its
// column calls before the next rows, so that a row's outputs are written
// as one run of cache lines (written call by call down the rows, every
// store missed the cache and the stores held the calls up). Each output
// sums its blocks in the same order either way, and takes the F32 tiles'
// epilogue: the bias, then the GELU.
//
// With `rounded_at` (row r's rounded blocks from the tile's first column;
// nc a multiple of 32) the F32 outputs go to a scratch of the thread
// instead, and once a call's rows have passed a panel they are rounded
// there as quantize_rows rounds a product's output, for form `rounded`.
//
// With `ahead`, the tile's passes fetch those bytes (the packed weights of
// the tile that follows) into the second-level cache a share at a time,
// so that its first rows do not wait on them.
//
// With `gated` (pack_gated's groups, the AVX-512 VNNI form) each call's
// two groups give 16 columns of silu(gate) x up.
template <class RowAt, class OutAt, class RoundedAt>
void tile_calls(Form f, const uint8_t* groups, int64_t nb, int64_t nc, int64_t nr, const float* bias, Gelu gelu,
                RowAt row_at, OutAt out_at, RoundedAt rounded_at, Form rounded, Ahead ahead = {}, bool gated = false) {
  constexpr bool kRounded = !std::is_same_v<RoundedAt, std::nullptr_t>;
  const int64_t lanes = lanes_of(f);
  const int64_t call_cols = gated ? lanes : lanes * groups_per_call(f);  // output columns per call
  const int64_t group_bytes = nb * record_bytes(f);
  const int64_t call_bytes = groups_per_call(f) * group_bytes;
  int64_t panel_cols = call_cols * std::max<int64_t>(1, kPanelBytes / call_bytes);
  panel_cols = std::max<int64_t>(kBlock, panel_cols / kBlock * kBlock);  // whole blocks of a row's rounding
  const int64_t row_step = rows_per_call(f);
  const float* table = gelu == Gelu::kTanhTable ? op_gelu_tanh_table() : nullptr;
  thread_local std::vector<float> scratch;
  if constexpr (kRounded) scratch.resize(static_cast<size_t>(kMaxRows * std::min(panel_cols, nc)));
  const int64_t passes = (nc + panel_cols - 1) / panel_cols * ((nr + row_step - 1) / row_step);
  const int64_t lines = (ahead.bytes + 63) / 64;
  const int64_t per_pass = (lines + passes - 1) / std::max<int64_t>(passes, 1);
  int64_t line = 0;
  for (int64_t pc = 0; pc < nc; pc += panel_cols) {
    const int64_t pend = std::min(nc, pc + panel_cols);
    for (int64_t rr = 0; rr < nr; rr += row_step) {
      for (int64_t e = std::min(lines, line + per_pass); line < e; ++line) {
        __builtin_prefetch(ahead.at + line * 64, 0, 2);
      }
      const int rows = static_cast<int>(std::min<int64_t>(row_step, nr - rr));
      const RowBlock* x[kMaxRows];
      float* rows_out[kMaxRows];
      for (int r = 0; r < rows; ++r) x[r] = row_at(rr + r);
      for (int64_t cc = pc; cc < pend; cc += call_cols) {
        const uint8_t* g0 = groups + (cc / call_cols) * call_bytes;
        for (int r = 0; r < rows; ++r) {
          if constexpr (kRounded) {
            rows_out[r] = scratch.data() + r * (pend - pc) + (cc - pc);
          } else {
            rows_out[r] = out_at(rr + r) + cc;
          }
        }
        kernel_for(f, rows)(
            g0, g0 + group_bytes, nb, x,
            Out{rows_out, bias != nullptr ? bias + cc : nullptr, std::min(call_cols, nc - cc), gelu, table, gated});
      }
      if constexpr (kRounded) {
        for (int r = 0; r < rows; ++r) {
          round_row(scratch.data() + r * (pend - pc), rounded_at(rr + r) + pc / kBlock, (pend - pc) / kBlock,
                    rounded != Form::kAvx2);
        }
      }
    }
  }
}

// Tiles per thread a product of several threads has at least, where its
// rows allow: the threads take the tiles one at a time as they come free,
// so a thread that starts late or runs on a slower core (a busy one beside
// it) is evened out over the rounds, where with one or two rounds the
// product waits for the slowest. A FastConformer's products of 1,024
// columns over 375 rows came as 8 tiles, one round of 8 threads; in four
// rounds they took a tenth to a quarter less time on a shared machine.
// Each tile packs its own columns, so the cut stops at kMinRoundRows rows
// a tile, which its products still repay the packing many times over.
constexpr int64_t kMinRounds = 4;
constexpr int64_t kMinRoundRows = 64;

// The tiles of a product of m rows and n columns on nth threads: those of
// the F32 tiles (core_gemm::tiles_for), with the rows cut into as many
// blocks as kMinRounds rounds of the threads need (of kMinRoundRows rows
// at least), then into up to nth more where that fills the threads' last
// round better (21 tiles on 8 threads leave 3 of the third round's 8
// idle, 24 none), by 2 % at least (each tile packs its own columns, so
// more tiles pack more), while a tile keeps 48 rows; the tile rows a
// multiple of 12 (every form's rows per call). An output sums its blocks
// the same way in any tile.
core_gemm::Tiles product_tiles(int64_t m, int64_t n, int nth) {
  core_gemm::Tiles t = core_gemm::tiles_for(m, n);
  const int64_t col_blocks = t.count / t.row_blocks;
  const auto threads = static_cast<int64_t>(std::max(1, nth));
  if (threads > 1 && t.row_blocks * col_blocks < kMinRounds * threads) {
    const int64_t want = std::min((kMinRounds * threads + col_blocks - 1) / col_blocks, m / kMinRoundRows);
    if (want > t.row_blocks) {
      t.rows = ((m + want - 1) / want + 11) / 12 * 12;
      t.row_blocks = (m + t.rows - 1) / t.rows;
    }
  }
  auto fill = [&](int64_t row_blocks) {
    const int64_t count = row_blocks * col_blocks;
    return static_cast<double>(count) / static_cast<double>((count + threads - 1) / threads * threads);
  };
  double best = fill(t.row_blocks);
  for (int64_t want = t.row_blocks + 1; want <= t.row_blocks + threads; ++want) {
    const int64_t rows = ((m + want - 1) / want + 11) / 12 * 12;
    const int64_t row_blocks = (m + rows - 1) / rows;
    if (rows < 48 || row_blocks <= t.row_blocks) continue;
    if (fill(row_blocks) > best + 0.02) {
      best = fill(row_blocks);
      t.row_blocks = row_blocks;
      t.rows = rows;
    }
  }
  t.count = t.row_blocks * col_blocks;
  return t;
}

// Rounded weight panels a tile of a tiles' product holds, at most: they
// stay in the second-level cache beside the 32 rows that pass over them,
// and each 32 rows brought in from the shared cache serve up to eight
// panels (four took a fifth longer on 2 threads, their rows read twice).
constexpr int64_t kTileGroupBytes = 1 << 20;
constexpr int64_t kTileGroupPanels = 8;
// Rows a block of a tiles' product keeps before its group of panels is
// narrowed.
constexpr int64_t kTileWideRows = 384;

// run_product in the matrix tiles' form. The work is cut into tiles of a
// group of panels (32 weight rows each; 16 of the gate's and 16 of the
// up's, gated) by a block of rows, taken one at a time: each rounds its
// panels of weights once, then passes its rows over them 32 at a time, each
// 32 over every panel of the group while they are in cache. Where that
// gives the threads too few tiles, the rows are cut into blocks of no fewer
// than kTileWideRows, then the groups narrowed, then the rows cut further
// (each block rounds its panels again). Narrowing first cost 8 threads a
// tenth to a fifth of a product's time on 750 rows and more: each 32 rows
// are then read into the cache for half the panels.
void run_tiles(ggml_tensor* dst, int ith, int nth) {
  namespace mt = core_matrix_tiles;
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* xq = dst->src[2];
  const int32_t epilogue = dst->op_params[kEpilogueWord];
  const bool gated = (epilogue & kGated) != 0;
  const bool rounded_out = (epilogue & kRoundedOut) != 0;
  const ggml_tensor* up = gated ? dst->src[3] : nullptr;
  const float* bias = !gated && dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
  const Gelu gelu = gelu_of(dst);
  const float* table = gelu == Gelu::kTanhTable ? op_gelu_tanh_table() : nullptr;
  const int64_t k = w->ne[0];
  const int64_t nb = k / kBlock;
  const int64_t n = w->ne[1];
  // The real rows: the F32 rows of a first product, the output's otherwise.
  const int64_t m = rounded_out ? ggml_nrows(dst->src[1]) : ggml_nrows(dst);
  const int64_t padded = ggml_nrows(xq);
  const int64_t panel_cols = gated ? mt::kPanelRows / 2 : mt::kPanelRows;
  const int64_t panels = (n + panel_cols - 1) / panel_cols;
  const int64_t panel_values = nb * 2 * 512;
  const auto want = 3 * static_cast<int64_t>(nth);
  int64_t group = std::clamp<int64_t>(kTileGroupBytes / (2 * panel_values), 1, kTileGroupPanels);
  int64_t chunk = padded;
  const auto items_of = [&] { return (padded + chunk - 1) / chunk * ((panels + group - 1) / group); };
  // Half the block, in whole pairs of blocks of rows.
  const auto halved = [&] { return (chunk / 2 + mt::kPairRows - 1) / mt::kPairRows * mt::kPairRows; };
  while (chunk >= 2 * kTileWideRows && items_of() < want) chunk = halved();
  while (group > 1 && items_of() < want) group /= 2;
  while (chunk > 2 * mt::kPairRows && items_of() < want) chunk = std::max<int64_t>(2 * mt::kPairRows, halved());
  const int64_t groups = (panels + group - 1) / group;
  const int64_t chunks = (padded + chunk - 1) / chunk;
  const int64_t items = chunks * groups;
  const auto* rows = static_cast<const uint16_t*>(xq->data);
  thread_local core_cache_lines::LineVector<uint16_t> panel;
  panel.resize(static_cast<size_t>(group * panel_values));
  // Two sums buffers: a call's epilogue runs beside the next call's
  // products, which fill the other.
  alignas(64) float sums[2][4 * 256];
  const int64_t ldd = dst->nb[1] / static_cast<int64_t>(sizeof(float));
  std::atomic_ref<int32_t> next(dst->op_params[kNextWord]);
  std::atomic_ref<int32_t> done(dst->op_params[kDoneWord]);
  bool started = false;
  for (int64_t t = ith; t < items; t = nth + next.fetch_add(1, std::memory_order_relaxed)) {
    if (!started) {
      mt::begin();
      started = true;
    }
    const int64_t p0 = t % groups * group;
    const int64_t p1 = std::min(panels, p0 + group);
    const int64_t r0 = t / groups * chunk;
    const int64_t r1 = std::min(padded, r0 + chunk);
    // Panel p of the group to make: its rows, and its place.
    const auto job = [&](int64_t p) {
      mt::PanelJob j;
      if (p >= p1) return j;
      for (int64_t i = 0; i < mt::kPanelRows; ++i) {
        const ggml_tensor* src = gated && i >= panel_cols ? up : w;
        const int64_t c = p * panel_cols + i % panel_cols;
        j.rows[i] = c < n ? static_cast<const char*>(src->data) + c * src->nb[1] : nullptr;
      }
      j.out = panel.data() + (p - p0) * panel_values;
      return j;
    };
    // The first panel now; each later one beside the first rows' sums of
    // the panel before it.
    const mt::PanelJob first = job(p0);
    mt::weight_panel(first.rows, nb, first.out);
    mt::Epilogue pending;
    int cur = 0;
    for (int64_t r = r0; r < r1; r += mt::kPairRows) {
      const uint16_t* pair = rows + r / mt::kBlockRows * mt::block_values(k);
      const int64_t valid = std::clamp<int64_t>(m - r, 0, mt::kPairRows);
      for (int64_t p = p0; p < p1; ++p) {
        const int64_t c0 = p * panel_cols;
        mt::sums(panel.data() + (p - p0) * panel_values, pair, nb, sums[cur], pending,
                 r == r0 ? job(p + 1) : mt::PanelJob{});
        mt::Epilogue e;
        e.sums = sums[cur];
        e.valid_rows = valid;
        e.c0 = c0;
        if (rounded_out) {
          e.kind = gated ? mt::Epilogue::Kind::kGatedPairs : mt::Epilogue::Kind::kPairs;
          e.rows = static_cast<uint16_t*>(dst->data) + r / mt::kBlockRows * mt::block_values(n);
          e.width = n;
        } else {
          e.kind = valid > 0 ? mt::Epilogue::Kind::kRows : mt::Epilogue::Kind::kNone;
          e.valid_cols = std::min<int64_t>(mt::kPanelRows, n - c0);
          e.out = static_cast<float*>(dst->data) + r * ldd + c0;
          e.ldo = ldd;
        }
        if (!gated) {
          e.bias = bias != nullptr ? bias + c0 : nullptr;
          e.gelu = gelu;
          e.table = table;
        }
        pending = e;
        cur ^= 1;
      }
    }
    mt::finish(pending);
  }
  if (started) mt::done();
  if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == nth) {
    next.store(0, std::memory_order_relaxed);
    done.store(0, std::memory_order_release);
  }
}

// dst [n, m] = w [k, n] x rows [k, m]: src[0] the weight, src[1] the F32
// rows (for the activation recorder), src[2] their rounded blocks, src[3]
// the bias or none (gated: the up weight). The tiles are taken one at a
// time.
void run_product(ggml_tensor* dst, int ith, int nth, void*) {
  if (read_form(dst) == Form::kMatrixTiles) {
    run_tiles(dst, ith, nth);
    return;
  }
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* xq = dst->src[2];
  const bool gated = (dst->op_params[kEpilogueWord] & kGated) != 0;
  const ggml_tensor* up = gated ? dst->src[3] : nullptr;
  const float* bias = !gated && dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
  const Gelu gelu = gelu_of(dst);
  const bool rounded_out = (dst->op_params[kEpilogueWord] & kRoundedOut) != 0;
  const Form f = read_form(dst);
  const int64_t nb = w->ne[0] / kBlock;
  const int64_t n = w->ne[1];
  const int64_t m = ggml_nrows(xq);
  const core_gemm::Tiles tl = product_tiles(m, n, nth);
  const int64_t row_blocks = tl.row_blocks;
  const int64_t tile_rows = tl.rows;
  const int64_t tile_cols = tl.cols;
  const int64_t tiles = tl.count;
  const int64_t lanes = lanes_of(f);
  const int64_t group_bytes = nb * record_bytes(f);
  thread_local std::vector<uint8_t> packed;
  const Pack* pre = read_pack(dst);
  auto* d = static_cast<float*>(dst->data);
  const int64_t ldd = dst->nb[1] / static_cast<int64_t>(sizeof(float));
  std::atomic_ref<int32_t> next(dst->op_params[kNextWord]);
  std::atomic_ref<int32_t> done(dst->op_params[kDoneWord]);
  int64_t packed_block = -1;  // the column block `packed` holds
  for (int64_t t = ith; t < tiles; t = nth + next.fetch_add(1, std::memory_order_relaxed)) {
    // Column-block-major order: a thread that takes consecutive tiles keeps
    // its packed weight rows.
    const int64_t cb = t / row_blocks;
    const int64_t rb = t % row_blocks;
    const int64_t c0 = cb * tile_cols;
    const int64_t nc = std::min(tile_cols, n - c0);
    const int64_t r0 = rb * tile_rows;
    const int64_t nr = std::min(tile_rows, m - r0);
    // The tile's groups: in the weight's pack (tiles start at whole calls'
    // columns), else packed here.
    const uint8_t* groups = nullptr;
    if (pre != nullptr) {
      groups = pre->bytes.data() + (c0 / lanes) * group_bytes;
    } else {
      if (packed_block != cb) {
        if (gated) {
          pack_gated(w, up, c0, nc, packed);
        } else {
          pack_weights(w, c0, nc, f, packed);
        }
        packed_block = cb;
      }
      groups = packed.data();
    }
    const float* tile_bias = bias != nullptr ? bias + c0 : nullptr;
    // On one thread the next tile is the next column block's (its pack
    // follows this one's): fetched during this one, since a tile's first
    // pass over weights not yet in the cache waits on them. A batch of a
    // hundred or so rows makes few passes over each tile to hide that in.
    Ahead ahead;
    if (pre != nullptr && nth == 1 && rb == row_blocks - 1 && c0 + tile_cols < n) {
      const int64_t next_cols = std::min(tile_cols, n - c0 - tile_cols);
      ahead.at = pre->bytes.data() + ((c0 + tile_cols) / lanes) * group_bytes;
      ahead.bytes = (next_cols + lanes - 1) / lanes * group_bytes;
    }
    auto row_at = [&](int64_t r) {
      return reinterpret_cast<const RowBlock*>(static_cast<const char*>(xq->data) + (r0 + r) * xq->nb[1]);
    };
    if (rounded_out) {
      tile_calls(
          f, groups, nb, nc, nr, tile_bias, gelu, row_at, nullptr,
          [&](int64_t r) {
            return reinterpret_cast<RowBlock*>(static_cast<char*>(dst->data) + (r0 + r) * dst->nb[1]) + c0 / kBlock;
          },
          f, ahead, gated);
    } else {
      tile_calls(
          f, groups, nb, nc, nr, tile_bias, gelu, row_at, [&](int64_t r) { return d + (r0 + r) * ldd + c0; }, nullptr,
          f, ahead);
    }
  }
  if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == nth) {
    next.store(0, std::memory_order_relaxed);
    done.store(0, std::memory_order_release);
  }
}

// The convolution node's strides and borders (s0, s1, p0, p1), in the
// words before the epilogue's.
constexpr int kConvGeomWord = 6;

// Output positions per convolution tile: a multiple of every form's rows
// per call, whose gathered blocks (48 x 135 x 36 bytes for a 3 x 3 kernel
// over 480 channels) stay in the second-level cache beside one call's
// packed kernel while the calls' columns pass over them.
constexpr int64_t kConvTilePositions = 48;

// dst [OC, OW, OH, N] = the convolution of src[0]'s pack over src[1] [IC,
// W, H, N] (its rounded blocks in src[2]), plus src[3] when given. Tiles of
// consecutive output positions, taken one at a time.
void run_conv(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* k = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const ggml_tensor* xq = dst->src[2];
  const float* bias = dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
  const Gelu gelu = gelu_of(dst);
  const Form f = read_form(dst);
  const Pack* pack = read_pack(dst);
  const int32_t* geom = dst->op_params + kConvGeomWord;
  const int64_t s0 = geom[0], s1 = geom[1], p0 = geom[2], p1 = geom[3];
  const int64_t kw = k->ne[0], kh = k->ne[1];
  const int64_t blocks = x->ne[0] / kBlock;  // rounded blocks per input position
  const int64_t iw = x->ne[1], ih = x->ne[2];
  const int64_t oc = dst->ne[0], ow = dst->ne[1], oh = dst->ne[2];
  const int64_t positions = ow * oh * dst->ne[3];
  const int64_t nb = kw * kh * blocks;
  const int64_t tiles = (positions + kConvTilePositions - 1) / kConvTilePositions;
  const size_t segment = static_cast<size_t>(blocks) * sizeof(RowBlock);
  thread_local std::vector<RowBlock> patches;
  patches.resize(static_cast<size_t>(kConvTilePositions * nb));
  auto* d = static_cast<float*>(dst->data);
  const auto* rounded = static_cast<const char*>(xq->data);
  std::atomic_ref<int32_t> next(dst->op_params[kNextWord]);
  std::atomic_ref<int32_t> done(dst->op_params[kDoneWord]);
  for (int64_t t = ith; t < tiles; t = nth + next.fetch_add(1, std::memory_order_relaxed)) {
    const int64_t first = t * kConvTilePositions;
    const int64_t np = std::min(kConvTilePositions, positions - first);
    // Each position's taps, (ky, kx) major as the pack's: a tap outside
    // the image is a block of scale zero, which adds nothing.
    for (int64_t i = 0; i < np; ++i) {
      const int64_t pos = first + i;
      const int64_t ox = pos % ow, oy = pos / ow % oh, b = pos / (ow * oh);
      RowBlock* row = patches.data() + i * nb;
      for (int64_t ky = 0; ky < kh; ++ky) {
        const int64_t sy = oy * s1 - p1 + ky;
        for (int64_t kx = 0; kx < kw; ++kx) {
          const int64_t sx = ox * s0 - p0 + kx;
          RowBlock* seg = row + (ky * kw + kx) * blocks;
          if (sy < 0 || sy >= ih || sx < 0 || sx >= iw) {
            std::memset(static_cast<void*>(seg), 0, segment);
          } else {
            std::memcpy(static_cast<void*>(seg), rounded + ((b * ih + sy) * iw + sx) * xq->nb[1], segment);
          }
        }
      }
    }
    tile_calls(
        f, pack->bytes.data(), nb, oc, np, bias, gelu, [&](int64_t r) { return patches.data() + r * nb; },
        [&](int64_t r) { return d + (first + r) * oc; }, nullptr, f);
  }
  if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == nth) {
    next.store(0, std::memory_order_relaxed);
    done.store(0, std::memory_order_release);
  }
}

// Output positions per pointwise tile: a multiple of every form's rows per
// call, whose gathered values, rounded blocks and sums (48 x 256 x 4 bytes
// each for 256 channels) stay in the first two levels of the cache.
constexpr int64_t kPointwiseTilePositions = 48;

#if defined(__x86_64__)
// dst row j (at dst + j * ds) = column j of the m rows of src (row i at
// src + i * ss), for the first n columns (m, n at most 16), through the
// ReLU when asked: 16 x 16 values through the registers, whole rows of
// sixteen loaded and stored at a time.
template <bool kRelu>
__attribute__((target("avx512f"))) void transpose16(const float* src, int64_t ss, float* dst, int64_t ds, int m,
                                                    int n) {
  const auto nm = static_cast<__mmask16>(n >= 16 ? 0xFFFF : (1u << n) - 1);
  const auto mm = static_cast<__mmask16>(m >= 16 ? 0xFFFF : (1u << m) - 1);
  __m512 r[16], t[16];
  // Rows past m load nothing (an empty mask reads no memory).
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) r[i] = _mm512_maskz_loadu_ps(i < m ? nm : 0, src + (i < m ? i : 0) * ss);
#pragma GCC unroll 16
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
#pragma GCC unroll 16
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_shuffle_ps(t[i], t[i + 2], 0x44);
    r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], 0xEE);
    r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
#pragma GCC unroll 16
  for (int h = 0; h < 16; h += 8) {
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) {
      t[h + i] = _mm512_shuffle_f32x4(r[h + i], r[h + i + 4], 0x88);
      t[h + i + 4] = _mm512_shuffle_f32x4(r[h + i], r[h + i + 4], 0xDD);
    }
  }
#pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
    r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xDD);
  }
  const __m512 zero = _mm512_setzero_ps();
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) {
    // max(v, 0) gives 0 for NaN and for -0, as v > 0 ? v : 0 does.
    if (j < n) _mm512_mask_storeu_ps(dst + j * ds, mm, kRelu ? _mm512_max_ps(r[j], zero) : r[j]);
  }
}

// Rows a, b, c, d become, in each 128-bit lane, the columns of the 4 x 4
// block that lane held.
__attribute__((target("avx2,fma"))) inline void transpose_lanes(__m256& a, __m256& b, __m256& c, __m256& d) {
  const __m256 ab_lo = _mm256_unpacklo_ps(a, b), ab_hi = _mm256_unpackhi_ps(a, b);
  const __m256 cd_lo = _mm256_unpacklo_ps(c, d), cd_hi = _mm256_unpackhi_ps(c, d);
  a = _mm256_shuffle_ps(ab_lo, cd_lo, 0x44);
  b = _mm256_shuffle_ps(ab_lo, cd_lo, 0xEE);
  c = _mm256_shuffle_ps(ab_hi, cd_hi, 0x44);
  d = _mm256_shuffle_ps(ab_hi, cd_hi, 0xEE);
}

// The same through AVX2's registers, 8 x 8 values at a time (m, n at most
// 8): whole rows of eight loaded and stored, a part block through rows of
// zeros. Each row's halves go to the lanes first (rows i and i + 4 share a
// register), then each lane's 4 x 4 block is transposed in place.
template <bool kRelu>
__attribute__((target("avx2,fma"))) void transpose8(const float* src, int64_t ss, float* dst, int64_t ds, int m,
                                                   int n) {
  __m256 r[8], t[8];
  if (m == 8 && n == 8) {
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * ss);
  } else {
    alignas(32) float part[8][8] = {};
    for (int i = 0; i < m; ++i) std::memcpy(part[i], src + i * ss, static_cast<size_t>(n) * sizeof(float));
    for (int i = 0; i < 8; ++i) r[i] = _mm256_load_ps(part[i]);
  }
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm256_permute2f128_ps(r[i], r[i + 4], 0x20);      // columns 0..3 of rows i, i + 4
    t[i + 4] = _mm256_permute2f128_ps(r[i], r[i + 4], 0x31);  // columns 4..7
  }
  transpose_lanes(t[0], t[1], t[2], t[3]);
  transpose_lanes(t[4], t[5], t[6], t[7]);
  // t[j] is now column j of the block. max(v, 0) gives 0 for NaN and for
  // -0, as v > 0 ? v : 0 does.
  const __m256 zero = _mm256_setzero_ps();
  for (int j = 0; j < n; ++j) {
    const __m256 v = kRelu ? _mm256_max_ps(t[j], zero) : t[j];
    if (m == 8) {
      _mm256_storeu_ps(dst + j * ds, v);
    } else {
      alignas(32) float row[8];
      _mm256_store_ps(row, v);
      std::memcpy(dst + j * ds, row, static_cast<size_t>(m) * sizeof(float));
    }
  }
}

// A block of m rows of src into n rows of dst, as transpose16 or transpose8.
using Transpose = void (*)(const float* src, int64_t ss, float* dst, int64_t ds, int m, int n);

// The tiles of run_pointwise with `side` x `side` blocks through `gather`
// (planes into rows of channels) and `scatter` (sums back into planes).
void pointwise_tiles(ggml_tensor* dst, int ith, int nth, int64_t side, Transpose gather, Transpose scatter) {
  const ggml_tensor* x = dst->src[1];
  const float* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  const Form f = read_form(dst);
  const Pack* pack = read_pack(dst);
  const int64_t ic = pack->k, oc = pack->n;
  const int64_t plane = x->ne[0] * x->ne[1];
  const int64_t blocks = ic / kBlock;
  const int64_t tiles = (plane + kPointwiseTilePositions - 1) / kPointwiseTilePositions;
  // The rows of gathered values and of sums a line longer than their
  // channels: a power-of-two row length puts a column's values in a few of
  // the cache's sets, which they then take turns to hold.
  const int64_t in_row = ic + 16, out_row = oc + 16;
  thread_local std::vector<float> gathered;
  thread_local std::vector<RowBlock> rounded;
  thread_local std::vector<float> sums;
  gathered.resize(static_cast<size_t>(kPointwiseTilePositions * in_row));
  rounded.resize(static_cast<size_t>(kPointwiseTilePositions * blocks));
  sums.resize(static_cast<size_t>(kPointwiseTilePositions * out_row));
  const auto* src = static_cast<const float*>(x->data);
  auto* d = static_cast<float*>(dst->data);
  std::atomic_ref<int32_t> next(dst->op_params[kNextWord]);
  std::atomic_ref<int32_t> done(dst->op_params[kDoneWord]);
  for (int64_t t = ith; t < tiles; t = nth + next.fetch_add(1, std::memory_order_relaxed)) {
    const int64_t first = t * kPointwiseTilePositions;
    const int64_t np = std::min(kPointwiseTilePositions, plane - first);
    // The tile's runs of each plane into its positions' rows of channels.
    for (int64_t c = 0; c < ic; c += side) {
      const int m = static_cast<int>(std::min(side, ic - c));
      for (int64_t i = 0; i < np; i += side) {
        const int n = static_cast<int>(std::min(side, np - i));
        gather(src + c * plane + first + i, plane, gathered.data() + i * in_row + c, in_row, m, n);
      }
    }
    for (int64_t i = 0; i < np; ++i) {
      round_row(gathered.data() + i * in_row, rounded.data() + i * blocks, blocks, f != Form::kAvx2);
    }
    auto row_at = [&](int64_t r) { return rounded.data() + r * blocks; };
    auto out_at = [&](int64_t r) { return sums.data() + r * out_row; };
    tile_calls(f, pack->bytes.data(), blocks, oc, np, bias, Gelu::kNone, row_at, out_at, nullptr, f);
    // And the sums back into the output's planes.
    for (int64_t i = 0; i < np; i += side) {
      for (int64_t c = 0; c < oc; c += side) {
        const int m = static_cast<int>(std::min(side, np - i));
        const int n = static_cast<int>(std::min(side, oc - c));
        scatter(sums.data() + i * out_row + c, out_row, d + c * plane + first + i, plane, m, n);
      }
    }
  }
  if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == nth) {
    next.store(0, std::memory_order_relaxed);
    done.store(0, std::memory_order_release);
  }
}

// dst [W, H, OC] = the 1 x 1 convolution of src[0]'s pack over src[1] [W,
// H, IC] (channel planes), plus src[2] when given, through the ReLU when
// the epilogue asks. Tiles of consecutive positions, taken one at a time;
// the planes pass through 16 x 16 blocks in the AVX-512 VNNI form and 8 x 8
// ones in the AVX forms, the sums the same bits in every form.
void run_pointwise(ggml_tensor* dst, int ith, int nth, void*) {
  const bool relu = (dst->op_params[kEpilogueWord] & kRelu) != 0;
  if (read_form(dst) == Form::kAvx512Vnni) {
    pointwise_tiles(dst, ith, nth, 16, transpose16<false>, relu ? transpose16<true> : transpose16<false>);
  } else {
    pointwise_tiles(dst, ith, nth, 8, transpose8<false>, relu ? transpose8<true> : transpose8<false>);
  }
}
#else
void run_pointwise(ggml_tensor*, int, int, void*) {}
#endif

void set_form(ggml_tensor* t, Form f) { t->op_params[kFormWord] = static_cast<int32_t>(f); }

}  // namespace

Form form() {
  static const Form f = [] {
    if (core_simd_math::cpu_has_avx512_vnni()) return Form::kAvx512Vnni;
    if (core_simd_math::cpu_has_avx_vnni()) return Form::kAvxVnni;
    if (core_simd_math::cpu_has_avx2_fma()) return Form::kAvx2;
    return Form::kNone;
  }();
  return f;
}

Form tile_form(int64_t rows) {
  return rows >= kTileMinRows && core_matrix_tiles::available() ? Form::kMatrixTiles : form();
}

namespace {

// The form a builder takes for f and its weights (see tile_form).
Form chosen_form(Form f, int64_t rows, std::initializer_list<const ggml_tensor*> weights) {
  if (f != Form::kAuto) return f;
  for (const ggml_tensor* w : weights) {
    if (find_pack(w, form()) != nullptr) return form();
  }
  return tile_form(rows);
}

}  // namespace

Form form_of(const ggml_tensor* node) { return read_form(node); }

ggml_tensor* quantize_rows(ggml_context* ctx, ggml_tensor* x, Form f) {
  // Products of the same rows (a layer's query, key and value) share one
  // rounding node: its blocks depend on the rows and the form alone.
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
    if (t->op != GGML_OP_CUSTOM || t->src[0] != x || read_form(t) != f) continue;
    ggml_custom_op_params p{};
    std::memcpy(&p, t->op_params, sizeof(p));
    if (p.fun == run_round) return t;
  }
  ggml_tensor* args[1] = {x};
  const bool tiles = f == Form::kMatrixTiles;
  ggml_tensor* t = ggml_custom_4d(ctx, GGML_TYPE_I8, tiles ? 2 * x->ne[0] : kRowBlockBytes * (x->ne[0] / kBlock),
                                  tiles ? core_matrix_tiles::padded_rows(ggml_nrows(x)) : ggml_nrows(x), 1, 1, args, 1,
                                  run_round, GGML_N_TASKS_MAX, nullptr);
  set_form(t, f);
  return t;
}

ggml_tensor* mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, Form f) {
  f = chosen_form(f, ggml_nrows(x), {w});
  ggml_tensor* args[4] = {w, x, quantize_rows(ctx, x, f), b};
  ggml_tensor* t = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args,
                                  b != nullptr ? 4 : 3, run_product, GGML_N_TASKS_MAX, nullptr);
  set_form(t, f);
  static_assert(sizeof(const Pack*) == 2 * sizeof(int32_t), "a pointer in two parameter words");
  const Pack* pack = find_pack(w, f);
  std::memcpy(&t->op_params[kPackWord], &pack, sizeof(pack));
  return t;
}

ggml_tensor* mul_mat_gelu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, Form f, Gelu gelu) {
  ggml_tensor* t = mul_mat(ctx, w, x, b, f);
  t->op_params[kEpilogueWord] = epilogue_bit(gelu);
  return t;
}

namespace {

// The first product of a feed-forward: its output the rounded rows of
// `w`'s product with x (an I8 tensor of quantize_rows's layout, for form
// f), with `epilogue`'s bits; `fourth` the bias or, gated, the up weight.
ggml_tensor* hidden_rows(ggml_context* ctx, ggml_tensor* w, ggml_tensor* fourth, ggml_tensor* x, Form f,
                         int32_t epilogue, const Pack* pack) {
  ggml_tensor* args[4] = {w, x, quantize_rows(ctx, x, f), fourth};
  ggml_tensor* hidden =
      f == Form::kMatrixTiles
          ? ggml_custom_4d(ctx, GGML_TYPE_I8, 2 * w->ne[1], core_matrix_tiles::padded_rows(ggml_nrows(x)), 1, 1, args,
                           fourth != nullptr ? 4 : 3, run_product, GGML_N_TASKS_MAX, nullptr)
          : ggml_custom_4d(ctx, GGML_TYPE_I8, kRowBlockBytes * (w->ne[1] / kBlock), x->ne[1], x->ne[2], x->ne[3], args,
                           fourth != nullptr ? 4 : 3, run_product, GGML_N_TASKS_MAX, nullptr);
  set_form(hidden, f);
  hidden->op_params[kEpilogueWord] = epilogue | kRoundedOut;
  std::memcpy(&hidden->op_params[kPackWord], &pack, sizeof(pack));
  return hidden;
}

// The second product of a feed-forward over the rounded rows `hidden`.
ggml_tensor* product_of_hidden(ggml_context* ctx, ggml_tensor* down, ggml_tensor* down_b, ggml_tensor* hidden,
                               const ggml_tensor* x, Form f) {
  // src[1] is no F32 activation here, so the node is none of
  // is_product_node's.
  ggml_tensor* args2[4] = {down, hidden, hidden, down_b};
  ggml_tensor* t = ggml_custom_4d(ctx, GGML_TYPE_F32, down->ne[1], x->ne[1], x->ne[2], x->ne[3], args2,
                                  down_b != nullptr ? 4 : 3, run_product, GGML_N_TASKS_MAX, nullptr);
  set_form(t, f);
  const Pack* down_pack = find_pack(down, f);
  std::memcpy(&t->op_params[kPackWord], &down_pack, sizeof(down_pack));
  return t;
}

}  // namespace

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* up, ggml_tensor* up_b, ggml_tensor* down, ggml_tensor* down_b,
                          ggml_tensor* x, Form f, Gelu gelu) {
  f = chosen_form(f, ggml_nrows(x), {up, down});
  ggml_tensor* hidden = hidden_rows(ctx, up, up_b, x, f, epilogue_bit(gelu), find_pack(up, f));
  return product_of_hidden(ctx, down, down_b, hidden, x, f);
}

ggml_tensor* gated_feed_forward(ggml_context* ctx, ggml_tensor* gate, ggml_tensor* up, ggml_tensor* down,
                                ggml_tensor* x, Form f) {
  f = chosen_form(f, ggml_nrows(x), {gate, up, down});
  if (f == Form::kMatrixTiles) {
    if (gate->ne[0] != up->ne[0] || gate->ne[1] != up->ne[1] || gate->ne[1] % kBlock != 0 ||
        gate->ne[0] % kBlock != 0) {
      return nullptr;
    }
    ggml_tensor* hidden = hidden_rows(ctx, gate, up, x, f, kGated, nullptr);
    return product_of_hidden(ctx, down, nullptr, hidden, x, f);
  }
  if (f != Form::kAvx512Vnni || gate->ne[0] != up->ne[0] || gate->ne[1] != up->ne[1] || gate->ne[1] % kBlock != 0 ||
      gate->nb[1] != up->nb[1] || find_pack(gate, f) != nullptr || find_pack(up, f) != nullptr) {
    return nullptr;
  }
  ggml_tensor* hidden = hidden_rows(ctx, gate, up, x, f, kGated, nullptr);
  return product_of_hidden(ctx, down, nullptr, hidden, x, f);
}

Packs::~Packs() {
  PackTable& t = pack_table();
  std::unique_lock lock(t.mutex);
  for (const void* k : keys_) {
    if (t.packs.erase(k) != 0) t.count.fetch_sub(1, std::memory_order_release);
  }
}

bool Packs::add(const ggml_tensor* w) {
  const Form f = form();
  if (f == Form::kNone || w == nullptr || w->type != GGML_TYPE_Q8_0 || w->data == nullptr) return false;
  if (w->ne[0] % kBlock != 0 || w->ne[1] < 1 || w->ne[2] != 1 || w->ne[3] != 1 || !ggml_is_contiguous(w)) return false;
  if (!core_gemm::plain_host_weight(w)) return false;
  auto p = std::make_unique<Pack>();
  p->form = f;
  p->k = w->ne[0];
  p->n = w->ne[1];
  // Tiles start at multiples of a call's columns, so the groups of all
  // columns serve every tile.
  static_assert(core_gemm::kTileCols % 32 == 0 && core_gemm::kWideTileCols % 32 == 0, "tiles of whole calls");
  pack_weights(w, 0, w->ne[1], f, p->bytes);
  const size_t size = p->bytes.size();
  if (!keep_pack(w->data, std::move(p))) return false;  // packed already, by another owner
  keys_.push_back(w->data);
  bytes_ += size;
  return true;
}

bool Packs::add_conv(const ggml_tensor* kernel) {
  const Form f = form();
  if (f == Form::kNone || kernel == nullptr || kernel->data == nullptr || !ggml_is_contiguous(kernel)) return false;
  if (kernel->type != GGML_TYPE_F32 && kernel->type != GGML_TYPE_F16 && kernel->type != GGML_TYPE_BF16) return false;
  const int64_t kw = kernel->ne[0], kh = kernel->ne[1], ic = kernel->ne[2], oc = kernel->ne[3];
  if (kw < 1 || kh < 1 || oc < 1 || ic < kBlock || ic % kBlock != 0) return false;
  if (!core_gemm::plain_host_weight(kernel)) return false;
  const int64_t taps = kw * kh * ic;
  std::vector<float> values(static_cast<size_t>(taps * oc));
  if (kernel->type == GGML_TYPE_F32) {
    std::memcpy(values.data(), kernel->data, values.size() * sizeof(float));
  } else {
    ggml_get_type_traits(kernel->type)->to_float(kernel->data, values.data(), taps * oc);
  }
  // Output channel o's taps as (ky, kx, c), the channels fastest: the order
  // of the rounded blocks a tile gathers from a channel-fastest image.
  const size_t row_bytes = ggml_row_size(GGML_TYPE_Q8_0, taps);
  std::vector<uint8_t> rounded(row_bytes * static_cast<size_t>(oc));
  std::vector<float> row(static_cast<size_t>(taps));
  for (int64_t o = 0; o < oc; ++o) {
    for (int64_t ky = 0; ky < kh; ++ky) {
      for (int64_t kx = 0; kx < kw; ++kx) {
        for (int64_t c = 0; c < ic; ++c) {
          row[static_cast<size_t>((ky * kw + kx) * ic + c)] =
              values[static_cast<size_t>(((o * ic + c) * kh + ky) * kw + kx)];
        }
      }
    }
    ggml_quantize_chunk(GGML_TYPE_Q8_0, row.data(), rounded.data() + static_cast<size_t>(o) * row_bytes, 0, 1, taps,
                        nullptr);
  }
  ggml_tensor matrix{};  // the rounded rows as the weight pack_weights reads
  matrix.type = GGML_TYPE_Q8_0;
  matrix.ne[0] = taps;
  matrix.ne[1] = oc;
  matrix.ne[2] = matrix.ne[3] = 1;
  matrix.nb[0] = sizeof(WeightBlock);
  matrix.nb[1] = row_bytes;
  matrix.nb[2] = matrix.nb[3] = row_bytes * static_cast<size_t>(oc);
  matrix.data = rounded.data();
  auto p = std::make_unique<Pack>();
  p->form = f;
  p->conv = true;
  p->k = taps;
  p->n = oc;
  pack_weights(&matrix, 0, oc, f, p->bytes);
  const size_t size = p->bytes.size();
  if (!keep_pack(kernel->data, std::move(p))) return false;
  keys_.push_back(kernel->data);
  bytes_ += size;
  return true;
}

int64_t packed_block_bytes(Form f) { return lane_bytes(f != Form::kAvx2); }

bool has_pack(const ggml_tensor* w) {
  if (w != nullptr && w->buffer == nullptr && w->view_src != nullptr) w = w->view_src;
  return form() != Form::kNone && w != nullptr && w->type == GGML_TYPE_Q8_0 && find_pack(w, form()) != nullptr;
}

bool has_conv_pack(const ggml_tensor* kernel) {
  return form() != Form::kNone && find_conv_pack(kernel, form()) != nullptr;
}

ggml_tensor* conv2d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, ggml_tensor* bias, int s0, int s1, int p0,
                    int p1, bool gelu) {
  const Form f = form();
  const Pack* pack = f != Form::kNone ? find_conv_pack(kernel, f) : nullptr;
  if (pack == nullptr || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[0] != kernel->ne[2]) {
    return nullptr;
  }
  if (bias != nullptr &&
      (bias->type != GGML_TYPE_F32 || !ggml_is_contiguous(bias) || ggml_nelements(bias) != kernel->ne[3])) {
    return nullptr;
  }
  const int64_t ow = (x->ne[1] + 2 * p0 - kernel->ne[0]) / s0 + 1;
  const int64_t oh = (x->ne[2] + 2 * p1 - kernel->ne[1]) / s1 + 1;
  if (s0 < 1 || s1 < 1 || p0 < 0 || p1 < 0 || ow < 1 || oh < 1) return nullptr;
  ggml_tensor* args[4] = {kernel, x, quantize_rows(ctx, x, f), bias};
  ggml_tensor* t = ggml_custom_4d(ctx, GGML_TYPE_F32, kernel->ne[3], ow, oh, x->ne[3], args, bias != nullptr ? 4 : 3,
                                  run_conv, GGML_N_TASKS_MAX, nullptr);
  const int32_t geom[4] = {s0, s1, p0, p1};
  std::memcpy(t->op_params + kConvGeomWord, geom, sizeof(geom));
  if (gelu) t->op_params[kEpilogueWord] = kGeluErf;
  set_form(t, f);
  std::memcpy(&t->op_params[kPackWord], &pack, sizeof(pack));
  return t;
}

ggml_tensor* pointwise_planes(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, ggml_tensor* bias, bool relu) {
  const Form f = form();
  const Pack* pack = f != Form::kNone ? find_conv_pack(kernel, f) : nullptr;
  if (pack == nullptr || kernel->ne[0] != 1 || kernel->ne[1] != 1 || x->type != GGML_TYPE_F32 ||
      !ggml_is_contiguous(x) || x->ne[2] != kernel->ne[2] || x->ne[3] != 1) {
    return nullptr;
  }
  if (bias != nullptr &&
      (bias->type != GGML_TYPE_F32 || !ggml_is_contiguous(bias) || ggml_nelements(bias) != kernel->ne[3])) {
    return nullptr;
  }
  ggml_tensor* args[3] = {kernel, x, bias};
  ggml_tensor* t = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], kernel->ne[3], 1, args,
                                  bias != nullptr ? 3 : 2, run_pointwise, GGML_N_TASKS_MAX, nullptr);
  if (relu) t->op_params[kEpilogueWord] = kRelu;
  set_form(t, f);
  std::memcpy(&t->op_params[kPackWord], &pack, sizeof(pack));
  return t;
}

bool is_pointwise_node(const ggml_tensor* t) {
  if (t == nullptr || t->op != GGML_OP_CUSTOM) return false;
  ggml_custom_op_params p{};
  std::memcpy(&p, t->op_params, sizeof(p));
  return p.fun == run_pointwise;
}

bool is_product_node(const ggml_tensor* t) {
  if (t == nullptr || t->op != GGML_OP_CUSTOM || t->src[1] == nullptr || t->src[1]->type != GGML_TYPE_F32) return false;
  ggml_custom_op_params p{};
  std::memcpy(&p, t->op_params, sizeof(p));
  return p.fun == run_product;
}

}  // namespace orvikasr::core_gemm_q8
