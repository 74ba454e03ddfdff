// The two products of an attention tile on BF16 pairs (AVX-512 BF16): each
// instruction multiplies sixteen lanes of two BF16 pairs and adds both
// products to F32 sums, twice the multiplies of an F32 FMA. The queries,
// keys, values and weights are rounded to BF16 (to nearest, ties to even:
// 8 bits of mantissa), every sum stays in F32 and runs over its pairs in
// order, so an output depends on its own row and column alone, never on the
// tiling or the thread count.
//
// Keys and values are packed once per head (pack_keys, pack_values); a
// tile rounds its own rows (round_row) and runs `scores` and
// `weighted_values` against the packs. Only where cpu_has_avx512_bf16().
// Where the machine also has the matrix tiles (core_matrix_tiles), the
// BF16 products of widths a multiple of 32 run on them against the same
// packs: the same rounded values, each sum in F32 over 32 values per
// instruction in a fixed order, so an output again depends on its own row
// and column alone (its bits differ from the AVX-512 form's).
//
// The same tiles run in F32 as well (the overloads on float): packs of the
// values as they are, one FMA a product, each sum over its values in order,
// so an output again depends on its own row and column alone. They run in
// an AVX-512 form where the machine has AVX-512 (F, BW, DQ and VL: BF16 is
// not needed) and in an AVX2 form on the other machines with AVX2 and FMA
// (f32_tiles()); each lane takes the same FMAs in the same order in both,
// so the two give the same bits.
#pragma once

#include <cstdint>
#include <vector>

#include "core/kernels/cache_lines.h"

namespace orvikasr::core_bf16 {

// Keys per block of a key pack.
constexpr int64_t kKeyBlock = 16;

// Rows one call of the score and value tiles takes, in every form: a
// caller whose row counts are a multiple of it leaves no call short.
constexpr int64_t kRowsPerCall = 6;

// Rounded BF16 values as their 16 bits.
using Bf16 = uint16_t;

// A pack of them, on whole cache lines (the matrix tiles load from it).
using Pack = core_cache_lines::LineVector<Bf16>;
// The F32 form's packs, on whole cache lines too.
using Pack32 = core_cache_lines::LineVector<float>;

// `n` rows of `width` floats (row i at rows + i * ld) as a key pack: per
// block of 16 rows and pair of columns, the 16 rows' two values side by
// side ([blocks][pairs][16][2]), rows past n and the column past an odd
// width zero.
void pack_keys(const float* rows, int64_t ld, int64_t n, int64_t width, Pack& out);

// `n` rows of `width` floats as a value pack: per pair of rows and block of
// 16 columns, the 16 columns' two values side by side ([pairs][blocks][16][2]),
// the row past an odd n and the columns past the width zero.
void pack_values(const float* rows, int64_t ld, int64_t n, int64_t width, Pack& out);

// x[0, n) rounded into out[0, n).
void round_row(const float* x, int64_t n, Bf16* out);

// A softmax row's weights: out[j] = e^(s[j] - mx) rounded, for j < n (the
// short e^x of core_simd_math, exp16_nonpositive_short, within 6e-6 of
// e^x: a weight is e^x rounded to nearest, or its neighbour where e^x lies
// that near a rounding boundary); returns the sum of the unrounded ones (in
// F32, in a fixed order).
float exp_round_row(const float* s, int64_t n, float mx, Bf16* out);

// The softmax weights of `rows` rows of scores at once (row r's n scores at
// s + r * ls): exp_round_row of each against its largest into the pairs of
// out + r * ldo, its first weight at `lead` (0 or 1) and the values of the
// row's `width` (at least lead + n) before and after its weights zero, and
// inv[r] one over its sum; a row with every score -inf gets zero weights
// and inv[r] 0. The same weights and sums as row_max and exp_round_row row
// by row, with no call a row.
void softmax_round_rows(const float* s, int64_t ls, int64_t rows, int64_t n, Bf16* out, int64_t ldo, int64_t lead,
                        int64_t width, float* inv);

// out[r * ldo + j] = scale * q_r . key(16 * b0 + j) for the keys of blocks
// [b0, b1) of `keys` (pack_keys of rows `width` wide): q_r the r-th of
// `rows` rounded rows, q + r * ldq, each of `width` values and, where the
// width is odd, a zero after them.
void scores(const Bf16* q, int64_t ldq, int64_t rows, int64_t width, const Pack& keys, int64_t b0, int64_t b1,
            float scale, float* out, int64_t ldo);

// out[r * ldo + c] = sum over pairs t of [0, pairs) of the r-th row's pair t
// (p + r * ldp + 2t) times rows 2(t0 + t) and 2(t0 + t) + 1 of `values`
// (pack_values of rows `width` wide), for c < width.
void weighted_values(const Bf16* p, int64_t ldp, int64_t rows, int64_t t0, int64_t pairs, const Pack& values,
                     int64_t width, float* out, int64_t ldo);

// Whether the F32 tiles below run on this machine (AVX2 and FMA at least,
// under the kernels' instruction-set cap).
bool f32_tiles();

// Whether the BF16 products above of rows `width` wide outrun the F32 tiles
// on this machine: where they run on the matrix tiles, or where its pair
// instruction multiplies at least 1.25 times as many values a second as
// its FMA (a pair instruction taking under 1.6 times an FMA's time, both
// timed once a process over chains that wait on nothing, the best of
// several tries each, interleaved). The Xeon with AMX the engine is
// measured on, its tiles off, issues the pair instruction at a third to a
// quarter of its FMA's rate: there the pairs ran the attention of GigaAM's
// 16 heads of 48 at 0.6 times the F32 tiles' rate.
bool pairs_outrun_f32(int64_t width);

// An F32 key pack: per block of 16 rows and column, the 16 rows' values
// side by side ([blocks][width][16]), rows past n zero.
void pack_keys(const float* rows, int64_t ld, int64_t n, int64_t width, Pack32& out);

// An F32 value pack: the n rows, each padded with zeros to whole blocks of
// 16 columns ([n][blocks][16]).
void pack_values(const float* rows, int64_t ld, int64_t n, int64_t width, Pack32& out);

// out[r * ldo + j] = scale * q_r . key(16 * b0 + j) for the keys of blocks
// [b0, b1) of an F32 key pack: q_r = q + r * ldq, `width` values.
void scores(const float* q, int64_t ldq, int64_t rows, int64_t width, const Pack32& keys, int64_t b0, int64_t b1,
            float scale, float* out, int64_t ldo);

// out[r * ldo + c] = sum over j of [0, count) of p[r * ldp + j] times
// column c of row first + j of an F32 value pack, for c < width.
void weighted_values(const float* p, int64_t ldp, int64_t rows, int64_t first, int64_t count, const Pack32& values,
                     int64_t width, float* out, int64_t ldo);

namespace detail {
// The two forms of the F32 tiles, for their tests: whether one runs here,
// and the products in it (as scores and weighted_values above).
enum class F32Form { kAvx512, kAvx2 };
bool f32_form_runs(F32Form form);
void scores_in(F32Form form, const float* q, int64_t ldq, int64_t rows, int64_t width, const Pack32& keys, int64_t b0,
               int64_t b1, float scale, float* out, int64_t ldo);
void weighted_values_in(F32Form form, const float* p, int64_t ldp, int64_t rows, int64_t first, int64_t count,
                        const Pack32& values, int64_t width, float* out, int64_t ldo);
}  // namespace detail

}  // namespace orvikasr::core_bf16
