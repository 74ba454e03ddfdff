// The fused attention of the encoders and of prefill (declared in
// core_attention.h): one CPU node over all heads of a layer. Its tiles are
// (head, block of query rows); each runs on the ggml thread that took it: a
// single-threaded sgemm of the block's queries against the keys of the head
// they may see (its key/value head under grouped-query attention: all keys,
// or the span of a band or of chunks), the mask and a row softmax in F32,
// and a second sgemm against the values, read in place through the views'
// strides (F16 keys and values converted per head), where the machine has
// no AVX2 and FMA. Elsewhere the two products (and the position term's) run
// on the engine's own tiles (bf16_products) instead, against packs of the
// head's keys and values (those the run reads, where queries see some of
// them) made by each thread that takes a run of its tiles:
// in F32 (in their AVX-512 or their AVX2 form, the same bits), or where the
// node is asked to and the machine's BF16 pairs outrun those, on the pairs,
// the softmax's weights then rounded as they leave the exponential. On two
// threads of an AVX2 machine (Zen 3) the F32 tiles run the attention of the
// FastConformer (8 heads of 128, 375 frames, relative positions), GigaAM
// (16 heads of 48, 750 frames) and Qwen3-ASR encoders about 1.4 times as
// fast as sgemm's tiles did (their node profiles over 30 s). The tiles
// depend on the shapes and the reach alone and every output row is formed
// inside one tile, so the result does not depend on the number of threads.
#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/kernels/attention.h"
#include "core/kernels/bf16_products.h"
#include "core/kernels/cache_lines.h"
#include "core/kernels/gemm.h"
#include "core/kernels/simd_math.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-impl.h"
#include "ggml.h"

namespace orvikasr::core_attention {
namespace {

constexpr int64_t kQueryRows = 256;  // query rows per tile, at most
// The same in the packed forms, whose tiles are made to keep their scores,
// weights and the head's packs in the second-level cache.
constexpr int64_t kPackedQueryRows = 64;
// Where each query sees only some of the keys, a tile of r rows reads r - 1
// keys more per query than it sees (and r - 1 more position rows on each
// side), so its rows are a fifth of the keys a query sees, at least
// kLimitedRows: on the streaming encoders' reach (about 60 keys) twice as
// fast as tiles of 60 rows, measured on 2 threads.
constexpr int64_t kLimitedRows = 8;
constexpr int64_t kLimitedShare = 5;

// Parameter words of the node (after ggml's 24-byte custom-op record): the
// scale's bits; the keys each query sees; then the work queue as in
// core_matvec.
constexpr int kBf16Word = 7;  // a Bf16Pairs: when the products run on BF16 pairs (0: never)
constexpr int kScaleWord = 8;
constexpr int kReachWord = 9;  // a Reach::Form, then its two numbers
constexpr int kNextWord = 12;
constexpr int kDoneWord = 13;

// The keys query frame f (of the keys' frames) sees: all of them; a band
// from `a` frames before f to `b` after it; or, by chunks of `a` frames,
// f's own chunk and the `b` chunks before it.
struct Reach {
  enum Form : int32_t { kAll = 0, kBand = 1, kChunks = 2 };
  Form form = kAll;
  int64_t a = 0, b = 0;

  static Reach of(const ggml_tensor* dst) {
    Reach r;
    r.form = static_cast<Form>(dst->op_params[kReachWord]);
    r.a = dst->op_params[kReachWord + 1];
    r.b = dst->op_params[kReachWord + 2];
    return r;
  }
  void store(ggml_tensor* dst) const {
    dst->op_params[kReachWord] = form;
    dst->op_params[kReachWord + 1] = static_cast<int32_t>(a);
    dst->op_params[kReachWord + 2] = static_cast<int32_t>(b);
  }
  // The first and last key frame f sees (before clipping to the keys).
  int64_t first(int64_t f) const { return form == kBand ? f - a : (f / a - b) * a; }
  int64_t last(int64_t f) const { return form == kBand ? f + b : (f / a) * a + a - 1; }
  // Keys a query sees, at most.
  int64_t width() const { return form == kBand ? a + b + 1 : (b + 1) * a; }
};

// Query rows per tile for n queries: at most kQueryRows, the tiles of equal
// size; where queries see only some keys, fewer (a whole number of chunks
// in the chunked form). Where every query sees every key, the packed forms'
// tiles take whole calls of the engine's tiles (the last tile shorter): 63
// rows left each tile a call of three, which runs at half the rate of six.
// A row's keys are then the same in every tile, so its bits are too.
int64_t tile_rows(int64_t n, const Reach& reach, int64_t most, bool packed) {
  int64_t target = most;
  if (reach.form != Reach::kAll) target = std::clamp(reach.width() / kLimitedShare, kLimitedRows, most);
  int64_t rows = (n + target - 1) / target;
  rows = (n + rows - 1) / rows;
  if (reach.form == Reach::kChunks) rows = std::min(n, (rows + reach.a - 1) / reach.a * reach.a);
  if (packed && reach.form == Reach::kAll) {
    const int64_t call = core_bf16::kRowsPerCall;
    rows = std::min(n, (rows + call - 1) / call * call);
  }
  return rows;
}

using core_simd_math::exp_row;

// Rows of one head of k or v ([hd, L, heads] view) as F32: a pointer into
// the tensor for F32, else a conversion into `buf`; `ld` is the row stride.
const float* head_rows(const ggml_tensor* t, int64_t head, std::vector<float>& buf, int& ld) {
  const char* base = static_cast<const char*>(t->data) + head * t->nb[2];
  const int64_t hd = t->ne[0];
  const int64_t L = t->ne[1];
  if (t->type == GGML_TYPE_F32) {
    ld = static_cast<int>(t->nb[1] / sizeof(float));
    return reinterpret_cast<const float*>(base);
  }
  buf.resize(static_cast<size_t>(L * hd));
  for (int64_t r = 0; r < L; ++r) {
    ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(base + r * t->nb[1]), buf.data() + r * hd, hd);
  }
  ld = static_cast<int>(hd);
  return buf.data();
}

// Where a tile's scores lie: row r's score of key first + j at
// out[r * stride + lead + j].
struct AlignedScores {
  int64_t stride = 0, lead = 0;
};

// The products a tile runs on: the library's sgemm, or the engine's tiles
// against packs of the head in F32 or on BF16 pairs.
enum class Products { kBlas, kF32, kBf16 };

// The packs of one key/value head, and of one head's positions.
struct HeadPacks {
  core_bf16::Pack32 keys, values, positions;
  core_bf16::Pack keys16, values16, positions16;
};

// Rows [first, end) of a head as a pack holds them: from the block that
// holds `first` to the one that holds end - 1, cut at `rows`. The blocks
// are those a pack of all the rows holds, so every product over them keeps
// its bits.
struct PackedSpan {
  int64_t base = 0, end = 0;
  static PackedSpan of(int64_t first, int64_t end, int64_t rows) {
    const int64_t block = core_bf16::kKeyBlock;
    return {first / block * block, std::min(rows, (end + block - 1) / block * block)};
  }
  bool operator==(const PackedSpan& o) const { return base == o.base && end == o.end; }
};

// The keys of blocks [first / 16, (first + count + 15) / 16) of a pack,
// the products' row stride and where the row's first key lies in it.
AlignedScores aligned(int64_t first, int64_t count) {
  const int64_t b0 = first / core_bf16::kKeyBlock;
  const int64_t b1 = (first + count + core_bf16::kKeyBlock - 1) / core_bf16::kKeyBlock;
  return {(b1 - b0) * core_bf16::kKeyBlock, first - b0 * core_bf16::kKeyBlock};
}

// scale * the tile's `nq` rows (rows + r * ld, each `hd` wide) against keys
// [first, first + count): with sgemm over `keys` (key j at keys + j * ldk);
// on the F32 tiles against `pack32`, and on BF16 pairs with the rows rounded
// into `rounded` (`ld_rounded` apart) against `pack16`, both over whole key
// blocks.
AlignedScores tile_scores(Products form, const float* rows, int ld, int64_t nq, int64_t hd, int64_t ld_rounded,
                          core_bf16::Bf16* rounded, const core_bf16::Pack32& pack32, const core_bf16::Pack& pack16,
                          int64_t base, const float* keys, int ldk, int64_t first, int64_t count, float scale,
                          float* out) {
  if (form == Products::kBlas) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(nq), static_cast<int>(count),
                static_cast<int>(hd), scale, rows, ld, keys + first * ldk, ldk, 0.0f, out, static_cast<int>(count));
    return {count, 0};
  }
  first -= base;  // the packs hold the rows from `base`, a whole block
  const AlignedScores a = aligned(first, count);
  const int64_t b0 = first / core_bf16::kKeyBlock;
  const int64_t b1 = b0 + a.stride / core_bf16::kKeyBlock;
  if (form == Products::kF32) {
    core_bf16::scores(rows, ld, nq, hd, pack32, b0, b1, scale, out, a.stride);
    return a;
  }
  for (int64_t r = 0; r < nq; ++r) core_bf16::round_row(rows + r * ld, hd, rounded + r * ld_rounded);
  core_bf16::scores(rounded, ld_rounded, nq, hd, pack16, b0, b1, scale, out, a.stride);
  return a;
}

// The tile's nq query rows (rows + r * ld, hd wide) plus `bias` (hd
// values) in `out`, hd apart, with ld set to that: the one F32 addition a
// node of its own makes. The rows themselves where bias is null.
const float* biased_rows(const float* rows, int& ld, int64_t nq, int64_t hd, const float* bias,
                         std::vector<float>& out) {
  if (bias == nullptr) return rows;
  out.resize(static_cast<size_t>(nq * hd));
  for (int64_t r = 0; r < nq; ++r) {
    std::memcpy(out.data() + r * hd, rows + r * ld, static_cast<size_t>(hd) * sizeof(float));
    core_simd_math::add_row(out.data() + r * hd, bias, hd);
  }
  ld = static_cast<int>(hd);
  return out.data();
}

// Whether the node runs its products on BF16 pairs: where it lets them and
// they outrun the F32 tiles at its head width (or it asks for them always).
bool pairs_taken(const ggml_tensor* dst) {
  switch (static_cast<Bf16Pairs>(dst->op_params[kBf16Word])) {
    case Bf16Pairs::kAlways:
      return core_simd_math::cpu_has_avx512_bf16();
    case Bf16Pairs::kWhereFaster:
      return core_bf16::pairs_outrun_f32(dst->src[0]->ne[0]);
  }
  return false;
}

// dst [hd * heads, n] from q [hd, n, heads], k and v [hd, L, kv_heads]
// (query head h reads key/value head h / (heads / kv_heads)).
void run(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  const ggml_tensor* mask = dst->src[3];
  const ggml_tensor* qp_rel = dst->src[4];  // position queries, or null
  const ggml_tensor* pos = dst->src[5];     // relative positions, or null
  // The biases of the two queries' rows, or null ([hd * heads] each).
  const float* bias_u = dst->src[6] != nullptr ? static_cast<const float*>(dst->src[6]->data) : nullptr;
  const float* bias_v = dst->src[7] != nullptr ? static_cast<const float*>(dst->src[7]->data) : nullptr;
  float scale = 0.0f;
  std::memcpy(&scale, &dst->op_params[kScaleWord], sizeof(float));
  const int64_t hd = q->ne[0];
  const int64_t n = q->ne[1];  // queries
  const int64_t heads = q->ne[2];
  const int64_t L = k->ne[1];  // keys
  const int64_t group = heads / k->ne[2];
  const Reach reach = Reach::of(dst);
  const bool limited = reach.form != Reach::kAll;
  const bool packed = core_bf16::f32_tiles();
  const bool bf16 = pairs_taken(dst);
  const Products form = bf16 ? Products::kBf16 : packed ? Products::kF32 : Products::kBlas;
  const int64_t shift = L - n;  // query i is key frame shift + i
  const int64_t rows = tile_rows(n, reach, packed ? kPackedQueryRows : kQueryRows, packed);
  const int64_t blocks = (n + rows - 1) / rows;
  auto* op = static_cast<float*>(dst->data);
  const auto ldq = static_cast<int>(q->nb[1] / sizeof(float));
  const auto ldo = static_cast<int>(dst->nb[1] / sizeof(float));
  // (in the packed forms the scores' rows lie whole key blocks apart, so
  // each starts a cache line)
  thread_local core_bf16::Pack32 s;
  thread_local std::vector<float> inv;
  thread_local std::vector<float> kbuf;
  thread_local std::vector<float> vbuf;
  thread_local std::vector<float> mrow;
  thread_local core_bf16::Pack32 rel;
  thread_local std::vector<float> biased;
  s.resize(static_cast<size_t>(rows * L));
  // A tile's rows i0 .. i0+nq-1 read position rows n-i0-nq .. n-i0+L-2.
  if (pos != nullptr) rel.resize(static_cast<size_t>(rows * (L + rows - 1)));
  inv.resize(static_cast<size_t>(rows));
  if (mask != nullptr && mask->type == GGML_TYPE_F16) mrow.resize(static_cast<size_t>(L));
  core_gemm::blas_on_calling_thread();
  std::atomic_ref<int32_t> next(dst->op_params[kNextWord]);
  std::atomic_ref<int32_t> done(dst->op_params[kDoneWord]);
  // The packed forms' packs of the held heads, and the BF16 form's rounded
  // rows.
  thread_local HeadPacks packs;
  // (their rows whole cache lines apart, as the tiles load them)
  thread_local core_bf16::Pack qrows;
  thread_local core_bf16::Pack prows;
  const int64_t ld_rounded = core_cache_lines::whole_lines<core_bf16::Bf16>((hd + 1) / 2 * 2);
  if (packed) {
    // A row's scores start up to 15 keys before its first (the keys' block).
    s.resize(static_cast<size_t>(rows * (L + 2 * core_bf16::kKeyBlock)));
    if (pos != nullptr) rel.resize(static_cast<size_t>(rows * (L + rows + 2 * core_bf16::kKeyBlock)));
  }
  if (bf16) {
    qrows.assign(static_cast<size_t>(rows * ld_rounded), 0);
    // Its weights start one before it (the pair).
    prows.resize(static_cast<size_t>(rows * core_cache_lines::whole_lines<core_bf16::Bf16>(L + 2)));
  }
  int64_t held = -1;  // the key/value head whose rows kp and vp point at
  PackedSpan held_keys;   // the rows of it the key and value packs hold
  int64_t held_pos = -1;  // the head of the positions' pack
  PackedSpan held_positions;
  const float* kp = nullptr;
  const float* vp = nullptr;
  int ldk = 0;
  int ldv = 0;
  // The threads take runs of a head's tiles, a run at a time: a thread packs
  // a head's keys, values and positions once for a run of its tiles rather
  // than for each tile it takes, with runs enough (three a thread) to even
  // the threads out (one run of no tiles a head where there are no queries).
  const int64_t wanted = (3 * nth + heads - 1) / std::max<int64_t>(heads, 1);
  const int64_t runs_per_head = std::clamp<int64_t>(wanted, 1, std::max<int64_t>(blocks, 1));
  const int64_t runs = heads * runs_per_head;
  // The keys the queries [i0, i0 + nq) may see: all, or those of the first
  // query's first to the last query's last.
  const auto first_key = [&](int64_t i0) { return limited ? std::max<int64_t>(0, reach.first(shift + i0)) : 0; };
  const auto end_key = [&](int64_t i0, int64_t nq) {
    return limited ? std::min<int64_t>(L, reach.last(shift + i0 + nq - 1) + 1) : L;
  };
  for (int64_t u = ith; u < runs; u = nth + next.fetch_add(1, std::memory_order_relaxed)) {
    const int64_t run_head = u / runs_per_head;
    const int64_t run_part = u % runs_per_head;
    const int64_t t_begin = run_head * blocks + run_part * blocks / runs_per_head;
    const int64_t t_end = run_head * blocks + (run_part + 1) * blocks / runs_per_head;
    if (t_begin == t_end) continue;
    // Where queries see some of the keys, the run packs only the keys,
    // values and position rows its tiles read: a pack of the whole head was
    // most of a run's work (Nemotron's chunks over 30 s on 8 threads: 2.5 ms
    // a layer, now 1.5).
    const int64_t run_i0 = (t_begin % blocks) * rows;
    const int64_t run_i1 = std::min(n, ((t_end - 1) % blocks) * rows + rows);
    const PackedSpan key_span = PackedSpan::of(first_key(run_i0), end_key(run_i0, run_i1 - run_i0), L);
    if (run_head / group != held) {
      held = run_head / group;
      held_keys = {-1, -1};
      kp = head_rows(k, held, kbuf, ldk);
      vp = head_rows(v, held, vbuf, ldv);
    }
    if (packed && !(key_span == held_keys)) {
      held_keys = key_span;
      const int64_t b = key_span.base, c = key_span.end - key_span.base;
      if (bf16) {
        core_bf16::pack_keys(kp + b * ldk, ldk, c, hd, packs.keys16);
        core_bf16::pack_values(vp + b * ldv, ldv, c, hd, packs.values16);
      } else {
        core_bf16::pack_keys(kp + b * ldk, ldk, c, hd, packs.keys);
        core_bf16::pack_values(vp + b * ldv, ldv, c, hd, packs.values);
      }
    }
    if (pos != nullptr && packed) {
      // Tile i0's position rows: n - i0 - nq + ka to n - i0 + kb - 2. Where
      // every key is seen, a head's tiles read nearly all of them, and a
      // thread keeps the head's whole pack for its next run of the head.
      int64_t p0 = limited ? pos->ne[1] : 0, p1 = limited ? 0 : pos->ne[1];
      for (int64_t t = t_begin; t < t_end && limited; ++t) {
        const int64_t i0 = (t % blocks) * rows;
        const int64_t nq = std::min(rows, n - i0);
        p0 = std::min(p0, n - i0 - nq + first_key(i0));
        p1 = std::max(p1, n - i0 + end_key(i0, nq) - 1);
      }
      const PackedSpan span = PackedSpan::of(p0, p1, pos->ne[1]);
      if (run_head != held_pos || !(span == held_positions)) {
        held_pos = run_head;
        held_positions = span;
        const auto ldp = static_cast<int>(pos->nb[1] / sizeof(float));
        const auto* pp =
            reinterpret_cast<const float*>(static_cast<const char*>(pos->data) + run_head * pos->nb[2]) + span.base * ldp;
        if (bf16) {
          core_bf16::pack_keys(pp, ldp, span.end - span.base, hd, packs.positions16);
        } else {
          core_bf16::pack_keys(pp, ldp, span.end - span.base, hd, packs.positions);
        }
      }
    }
    for (int64_t t = t_begin; t < t_end; ++t) {
      const int64_t h = t / blocks;
      const int64_t i0 = (t % blocks) * rows;
      const int64_t nq = i0 + rows < n ? rows : n - i0;
      const int64_t ka = first_key(i0);
      const int64_t kb = end_key(i0, nq);
      const int64_t lw = kb - ka;
      const auto* qp = reinterpret_cast<const float*>(static_cast<const char*>(q->data) + h * q->nb[2]);
      int ldt = ldq;
      const float* qt = biased_rows(qp + i0 * ldq, ldt, nq, hd, bias_u != nullptr ? bias_u + h * hd : nullptr, biased);
      // Row r's scores are s[r * ls + lead, + lw).
      const AlignedScores sa = tile_scores(form, qt, ldt, nq, hd, ld_rounded, qrows.data(), packs.keys, packs.keys16,
                                           held_keys.base, kp, ldk, ka, lw, scale, s.data());
      const int64_t ls = sa.stride;
      const int64_t lead = sa.lead;
      const int64_t rel_width = lw + nq - 1;
      // Row r's position terms are rel[r * lr + rel_lead + (nq - 1 - r), + lw).
      int64_t lr = rel_width;
      int64_t rel_lead = 0;
      if (pos != nullptr) {
        // The position term of every (row, key) pair of the tile: the band of
        // position rows the tile's queries see, one product.
        auto ldr = static_cast<int>(qp_rel->nb[1] / sizeof(float));
        const auto ldp = static_cast<int>(pos->nb[1] / sizeof(float));
        const auto* rq = reinterpret_cast<const float*>(static_cast<const char*>(qp_rel->data) + h * qp_rel->nb[2]);
        const auto* pp = reinterpret_cast<const float*>(static_cast<const char*>(pos->data) + h * pos->nb[2]);
        const int64_t first = n - i0 - nq + ka;  // the first position row the tile reads
        const float* rt =
            biased_rows(rq + i0 * ldr, ldr, nq, hd, bias_v != nullptr ? bias_v + h * hd : nullptr, biased);
        const AlignedScores ra = tile_scores(form, rt, ldr, nq, hd, ld_rounded, qrows.data(), packs.positions,
                                             packs.positions16, held_positions.base, pp, ldp, first, rel_width, scale,
                                             rel.data());
        lr = ra.stride;
        rel_lead = ra.lead;
      }
      // The BF16 form's weights go by pairs of keys from the pair that holds
      // key ka: a zero before ka where it is odd, and after kb - 1 where kb is.
      const int64_t t0 = ka / 2;
      const int64_t pairs = (kb + 1) / 2 - t0;
      const int64_t lp = core_cache_lines::whole_lines<core_bf16::Bf16>(2 * pairs);  // their rows' stride
      for (int64_t r = 0; r < nq; ++r) {
        float* row = s.data() + r * ls + lead;
        // The keys of the tile's span this query sees, [lo, hi): all, or its
        // reach's; the others are set to -inf.
        int64_t lo = 0, hi = lw;
        if (limited) {
          lo = std::clamp<int64_t>(reach.first(shift + i0 + r) - ka, 0, lw);
          hi = std::clamp<int64_t>(reach.last(shift + i0 + r) - ka + 1, lo, lw);
        }
        if (pos != nullptr) {
          // Key ka+j of query i0+r sits at position row n-1-(i0+r)+ka+j.
          core_simd_math::add_row(row + lo, rel.data() + r * lr + rel_lead + (nq - 1 - r) + lo, hi - lo);
        }
        if (mask != nullptr) {
          const char* mp = static_cast<const char*>(mask->data) + (i0 + r) * mask->nb[1];
          if (mask->type != GGML_TYPE_F16) {
            core_simd_math::add_row(row + lo, reinterpret_cast<const float*>(mp) + ka + lo, hi - lo);
          } else if (core_simd_math::cpu_has_avx2_fma_f16c()) {
            core_simd_math::add_f16_row_avx2(row + lo, reinterpret_cast<const uint16_t*>(mp) + ka + lo, hi - lo);
          } else {
            ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(mp) + ka + lo, mrow.data(), hi - lo);
            core_simd_math::add_row(row + lo, mrow.data(), hi - lo);
          }
        }
        if (limited) {
          core_simd_math::fill_row(row, lo, -std::numeric_limits<float>::infinity());
          core_simd_math::fill_row(row + hi, lw - hi, -std::numeric_limits<float>::infinity());
        }
        if (bf16) continue;  // its softmax runs over the tile's rows below
        const float mx = core_simd_math::row_max(row, lw);
        if (mx == -std::numeric_limits<float>::infinity()) {  // every key masked
          std::memset(row, 0, sizeof(float) * static_cast<size_t>(lw));
          inv[static_cast<size_t>(r)] = 0.0f;
          continue;
        }
        inv[static_cast<size_t>(r)] = 1.0f / exp_row(row, lw, mx);
      }
      if (bf16) {
        core_bf16::softmax_round_rows(s.data() + lead, ls, nq, lw, prows.data(), lp, ka - 2 * t0, 2 * pairs,
                                      inv.data());
      }
      float* o = op + i0 * ldo + h * hd;
      if (bf16) {
        core_bf16::weighted_values(prows.data(), lp, nq, t0 - held_keys.base / 2, pairs, packs.values16, hd, o, ldo);
      } else if (packed) {
        core_bf16::weighted_values(s.data() + lead, ls, nq, ka - held_keys.base, lw, packs.values, hd, o, ldo);
      } else {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(nq), static_cast<int>(hd),
                    static_cast<int>(lw), 1.0f, s.data(), static_cast<int>(lw), vp + ka * ldv, ldv, 0.0f, o, ldo);
      }
      for (int64_t r = 0; r < nq; ++r) core_simd_math::scale_row(o + r * ldo, hd, inv[static_cast<size_t>(r)]);
    }
  }
  if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == nth) {
    next.store(0, std::memory_order_relaxed);
    done.store(0, std::memory_order_release);
  }
}

bool heads_view(const ggml_tensor* t, bool allow_f16) {
  if (t == nullptr || t->ne[3] != 1) return false;
  if (t->type == GGML_TYPE_F32) return t->nb[0] == sizeof(float) && t->nb[1] % sizeof(float) == 0;
  return allow_f16 && t->type == GGML_TYPE_F16 && t->nb[0] == sizeof(ggml_fp16_t);
}

bool rows_of_floats(const ggml_tensor* t, int64_t width) {
  return t != nullptr && t->type == GGML_TYPE_F32 && t->ne[0] == width && t->ne[2] == 1 && t->ne[3] == 1 &&
         t->nb[0] == sizeof(float) && t->nb[1] % sizeof(float) == 0;
}

// [hd, n, heads] view of head-interleaved rows [hd * heads, n].
ggml_tensor* as_heads(ggml_context* ctx, ggml_tensor* t, int64_t head_dim, int64_t n_heads) {
  return ggml_view_3d(ctx, t, head_dim, t->ne[1], n_heads, t->nb[1], static_cast<size_t>(head_dim) * sizeof(float), 0);
}

}  // namespace

bool fused_attention_applies(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                             const ggml_tensor* mask) {
  if (!heads_view(q, false) || !heads_view(k, true) || !heads_view(v, true)) return false;
  if (k->ne[0] != q->ne[0] || v->ne[0] != q->ne[0] || k->ne[1] != v->ne[1] || k->ne[2] != v->ne[2]) return false;
  if (k->ne[2] < 1 || q->ne[2] % k->ne[2] != 0) return false;
  if (mask != nullptr) {
    if (mask->type != GGML_TYPE_F32 && mask->type != GGML_TYPE_F16) return false;
    if (mask->ne[0] != k->ne[1] || mask->ne[1] < q->ne[1] || mask->ne[2] != 1 || mask->ne[3] != 1 ||
        !ggml_is_contiguous_rows(mask)) {
      return false;
    }
  }
  return true;
}

ggml_tensor* fused_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                             float scale, bool causal) {
  ggml_tensor* args[4] = {q, k, v, mask};
  ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0] * q->ne[2], q->ne[1], 1, 1, args,
                                    mask != nullptr ? 4 : 3, run, GGML_N_TASKS_MAX, nullptr);
  std::memcpy(&out->op_params[kScaleWord], &scale, sizeof(float));
  if (causal) Reach{Reach::kBand, k->ne[1], 0}.store(out);  // every earlier key and none after
  ggml_set_name(out, "fused_attention");
  return out;
}

bool fused_rel_attention_applies(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                                 const ggml_tensor* mask, const ggml_tensor* q_pos, const ggml_tensor* pos) {
  if (!fused_attention_applies(q, k, v, mask) || k->ne[2] != q->ne[2]) return false;
  if (!heads_view(q_pos, false) || !heads_view(pos, false)) return false;
  if (q_pos->ne[0] != q->ne[0] || q_pos->ne[1] != q->ne[1] || q_pos->ne[2] != q->ne[2]) return false;
  return q->ne[1] <= k->ne[1] && pos->ne[0] == q->ne[0] && pos->ne[1] == 2 * k->ne[1] - 1 && pos->ne[2] == q->ne[2];
}

bool query_biases_apply(const ggml_tensor* q, const QueryBiases& biases) {
  for (const ggml_tensor* b : {biases.u, biases.v}) {
    if (b != nullptr &&
        (b->type != GGML_TYPE_F32 || !ggml_is_contiguous(b) || ggml_nelements(b) != q->ne[0] * q->ne[2])) {
      return false;
    }
  }
  return true;
}

ggml_tensor* fused_rel_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                                 ggml_tensor* q_pos, ggml_tensor* pos, float scale, int32_t left, int32_t right,
                                 const QueryBiases& biases) {
  ggml_tensor* args[8] = {q, k, v, mask, q_pos, pos, biases.u, biases.v};
  const int n_args = biases.u != nullptr || biases.v != nullptr ? 8 : 6;
  ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0] * q->ne[2], q->ne[1], 1, 1, args, n_args, run,
                                    GGML_N_TASKS_MAX, nullptr);
  std::memcpy(&out->op_params[kScaleWord], &scale, sizeof(float));
  if (left >= 0 && right >= 0) Reach{Reach::kBand, left, right}.store(out);
  ggml_set_name(out, "fused_attention_rel");
  return out;
}

ggml_tensor* fused_rel_attention_chunked(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                         ggml_tensor* q_pos, ggml_tensor* pos, float scale, int32_t chunk,
                                         int32_t chunks_left, const QueryBiases& biases) {
  GGML_ASSERT(chunk >= 1 && chunks_left >= 0);
  ggml_tensor* out = fused_rel_attention(ctx, q, k, v, nullptr, q_pos, pos, scale, -1, -1, biases);
  Reach{Reach::kChunks, chunk, chunks_left}.store(out);
  return out;
}

bool fused_encoder_attention_applies(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                                     const ggml_tensor* mask, int64_t head_dim, int64_t n_heads) {
  const int64_t width = head_dim * n_heads;
  if (head_dim < 1 || n_heads < 1) return false;
  if (!rows_of_floats(q, width) || !rows_of_floats(k, width) || !rows_of_floats(v, width)) return false;
  if (k->ne[1] != v->ne[1]) return false;
  if (mask != nullptr) {
    if (mask->type != GGML_TYPE_F32 && mask->type != GGML_TYPE_F16) return false;
    if (mask->ne[0] != k->ne[1] || mask->ne[1] < q->ne[1] || !ggml_is_contiguous_rows(mask)) return false;
  }
  return true;
}

namespace {
bool is_attention_node(const ggml_tensor* t) {
  if (t == nullptr || t->op != GGML_OP_CUSTOM) return false;
  ggml_custom_op_params p{};
  std::memcpy(&p, t->op_params, sizeof(p));
  return p.fun == run;
}
}  // namespace

void bf16_products(ggml_tensor* attention, Bf16Pairs when) {
  if (!is_attention_node(attention)) return;
  attention->op_params[kBf16Word] = static_cast<int32_t>(when);
  // The machine's rates are timed here, as the graph is built, rather than
  // inside its first compute.
  if (when == Bf16Pairs::kWhereFaster) (void)core_bf16::pairs_outrun_f32(attention->src[0]->ne[0]);
}

bool takes_bf16_products(const ggml_tensor* attention) {
  return is_attention_node(attention) && pairs_taken(attention);
}

ggml_tensor* fused_encoder_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                     ggml_tensor* mask, int64_t head_dim, int64_t n_heads, float scale, bool causal) {
  return fused_attention(ctx, as_heads(ctx, q, head_dim, n_heads), as_heads(ctx, k, head_dim, n_heads),
                         as_heads(ctx, v, head_dim, n_heads), mask, scale, causal);
}

}  // namespace orvikasr::core_attention
