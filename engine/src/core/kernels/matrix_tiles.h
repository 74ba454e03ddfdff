// The products of a Q8_0 weight on the matrix tiles (AMX-BF16): for many
// activation rows, the tiles' BF16 products run several times the 8-bit
// dot products' multiplies per cycle, and a sum runs over the whole inner
// dimension in the tiles without a scale per block of 32.
//
// The activation rows are rounded to BF16 (to nearest, ties to even: each
// value moves by at most 2^-9 of itself, where the 8-bit rounding moves it
// by up to half its block's step); the weight's values d x q are rounded to
// BF16 as a panel of 32 weight rows is laid out for the tiles, once per
// panel and block of rows. Each output is the F32 sum of its products over
// k in one fixed order (32 values per instruction, the blocks in order), so
// it depends on its own row and column alone, never on the tiling or the
// thread count. The tiles flush subnormal inputs and results to zero.
//
// Layouts:
// - rounded rows: blocks of 16 rows, the rows padded with zeros to a
//   multiple of 32; block j holds, per block of 32 values, the 16 rows'
//   values: [k / 32][16][32], each block of 32 one tile of rows.
// - panel: 32 weight rows (output columns) of k values as two halves of 16
//   rows, per block of 32 values; a half holds, per pair of values p
//   (values 2p and 2p + 1 of each row), the 16 rows' pairs side by side:
//   [k / 32][2][16][16][2]. The sums come out with the rows down and the
//   weight rows across, as the outputs lie.
//
// A product takes two row blocks against one panel at a time: four 16 x 16
// tiles of sums, held in the tiles over the whole inner dimension.
//
// Only where available(): AMX-TILE and AMX-BF16, AVX-512 BF16 under the
// kernels' cap, the system's leave to use the tile registers, and the
// switch ORVIKASR_MATRIX_TILES (on unless it begins with '0').
#pragma once

#include <cstdint>

#include "core/kernels/gemm_q8.h"

namespace orvikasr::core_matrix_tiles {

constexpr int64_t kBlockRows = 16;  // rows per block of the rounded rows
constexpr int64_t kPanelRows = 32;  // weight rows per panel
constexpr int64_t kPairRows = 32;   // activation rows a product takes at a time

bool available();

// Rows of the rounded form of `rows` rows: padded to a multiple of 32.
inline int64_t padded_rows(int64_t rows) { return (rows + kPairRows - 1) / kPairRows * kPairRows; }

// Values per block of rounded rows of width k.
inline int64_t block_values(int64_t k) { return kBlockRows * k; }

// One block of rounded rows: `rows` (at most 16; those past them zero) rows
// of k values (k a multiple of 32), row i at x + i * ldx, into out
// (block_values(k) values).
void round_block(const float* x, int64_t ldx, int64_t rows, int64_t k, uint16_t* out);

// A panel from 32 weight rows of Q8_0 blocks (nb blocks each): rows[i] row
// i's blocks, or null for a row of zeros.
void weight_panel(const void* const rows[kPanelRows], int64_t nb, uint16_t* out);

// A panel weight_panel makes, left to be made beside a `sums` call (block b
// of it after the call's b-th tile products): its 32 rows' blocks as for
// weight_panel, and where it goes.
struct PanelJob {
  const void* rows[kPanelRows] = {};
  uint16_t* out = nullptr;  // null: none
};

// Sets the tiles up on the calling thread before its first `sums`, and
// gives them back after its last (done() frees the tiles' state, which the
// system would save at every switch of the thread).
void begin();
void done();

// What becomes of one `sums` call's sums (its first `valid_rows`, at most
// 32, of the two blocks' rows are real, and its first `valid_cols`, at most
// 32, of the panel's rows):
// - kRows: F32 outputs, row r and column c (of the 32 x 32) at
//   out[r * ldo + c], plus bias[c] when given (one rounding), then through
//   `gelu`;
// - kPairs: the outputs as rounded rows of the next product (its inner
//   dimension `width`, the panel's rows at columns c0, c0 + 32 of it, c0 a
//   multiple of 32): plus bias, through `gelu`, written into `rows` (the
//   first of the two blocks), the rows past valid_rows as zeros;
// - kGatedPairs: the same for a gated panel, its first half a gate's 16
//   rows and its second the up's same 16: the outputs silu(gate) x up at
//   columns c0, c0 + 16 (c0 a multiple of 16).
struct Epilogue {
  enum class Kind { kNone, kRows, kPairs, kGatedPairs };
  Kind kind = Kind::kNone;
  const float* sums = nullptr;  // a `sums` call's out
  int64_t valid_rows = 0;
  int64_t valid_cols = 0;
  const float* bias = nullptr;
  core_gemm_q8::Gelu gelu = core_gemm_q8::Gelu::kNone;
  const float* table = nullptr;
  float* out = nullptr;
  int64_t ldo = 0;
  uint16_t* rows = nullptr;
  int64_t width = 0;
  int64_t c0 = 0;
};

// The sums of a panel (nb blocks) against two consecutive blocks of rounded
// rows (`rows`, the first's values): out[t] for t = 2 x block + half, row
// i of the block's rows, lane j the half's weight row j ([4][16][16]).
// Between its tile products it runs `beside`, the epilogue of an earlier
// call (whose sums are not `out`), a few rows at a time: the vector units
// work on it while the tiles compute. It makes `make`, a panel of nb
// blocks, beside them the same way (none where its out is null), a block
// after each of the call's tile products.
void sums(const uint16_t* panel, const uint16_t* rows, int64_t nb, float* out, const Epilogue& beside,
          const PanelJob& make);

// An epilogue whole (nothing for kNone).
void finish(const Epilogue& e);

// The two products of an attention tile in core_bf16's BF16 form, on the
// tiles (widths a multiple of 16; each sets the tiles up and gives them
// back itself):
// - scores: out[r * ldo + j] = scale x q_r . key(16 x b0 + j) for the keys
//   of blocks [b0, b1) of a key pack (core_bf16::pack_keys: per block of 16
//   keys, [pairs][16][2], the pairs padded with zeros to a multiple of 16),
//   q_r the r-th of `rows` rounded rows (q + r x ldq, `width` values): the
//   sum in F32, then one product by the scale.
// - values: out[r * ldo + c] = the sum over pairs t of [0, pairs) of row r's
//   pair t (p + r x ldp + 2t) times the value pack's pair t0 + t
//   (core_bf16::pack_values: [pairs][blocks][16][2]), for c < width.
void attention_scores(const uint16_t* q, int64_t ldq, int64_t rows, int64_t width, const uint16_t* keys, int64_t b0,
                      int64_t b1, float scale, float* out, int64_t ldo);
void attention_values(const uint16_t* p, int64_t ldp, int64_t rows, int64_t t0, int64_t pairs, const uint16_t* values,
                      int64_t width, float* out, int64_t ldo);

}  // namespace orvikasr::core_matrix_tiles
