// The tiles of the engine's product nodes (core_gemm, core_gemm_q8): all
// activation rows of a row block against a block of weight rows, a function
// of the shapes alone so that no result depends on the thread count.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace orvikasr::core_gemm {

struct Tiles {
  int64_t row_blocks = 0;  // activation row blocks
  int64_t rows = 0;        // activation rows per block (the last may be short)
  int64_t cols = 0;        // weight rows per tile (the last may be short)
  int64_t count = 0;       // tiles, column-block-major: tile t is column block t / row_blocks
};

constexpr int64_t kTileCols = 64;
constexpr int64_t kWideTileCols = 128;
constexpr int64_t kMinWideTiles = 16;
constexpr int64_t kMaxTileRows = 512;  // activation rows per tile, at most

// m activation rows against n weight rows: row blocks of at most 512 rows,
// and the wide tiles when the product still has enough of them for every
// thread of a large machine.
inline Tiles tiles_for(int64_t m, int64_t n) {
  Tiles t;
  t.row_blocks = (m + kMaxTileRows - 1) / kMaxTileRows;
  t.rows = (m + t.row_blocks - 1) / t.row_blocks;
  const int64_t wide_blocks = (n + kWideTileCols - 1) / kWideTileCols;
  t.cols = t.row_blocks * wide_blocks >= kMinWideTiles ? kWideTileCols : kTileCols;
  t.count = t.row_blocks * ((n + t.cols - 1) / t.cols);
  return t;
}

// The float tiles of a large product (thousands of rows: a batch of packed
// pairs, a long encoder input) are broad instead: each tile packs its
// activation rows once for all of its columns and its weight rows once for
// all of its rows, so the packing's share of a tile falls as 1/cols +
// 1/rows. Columns in blocks of at most 256, rows cut until there are
// kMinWideTiles tiles, as long as a tile keeps 128 rows; otherwise the tiles
// above.
inline Tiles broad_tiles_for(int64_t m, int64_t n) {
  constexpr int64_t kBroadTileCols = 256;
  constexpr int64_t kMinBroadTileRows = 128;
  const int64_t base_row_blocks = (m + kMaxTileRows - 1) / kMaxTileRows;
  const int64_t split = (n + kBroadTileCols - 1) / kBroadTileCols;
  const int64_t even = ((n + split - 1) / split + 15) / 16 * 16;  // split blocks as even as 16s make them
  for (int64_t cols : {even, kWideTileCols}) {
    cols = cols < n ? cols : n;
    const int64_t col_blocks = (n + cols - 1) / cols;
    const int64_t wanted = (kMinWideTiles + col_blocks - 1) / col_blocks;
    const int64_t row_blocks = wanted > base_row_blocks ? wanted : base_row_blocks;
    if (m / row_blocks < kMinBroadTileRows) continue;
    Tiles t;
    t.row_blocks = row_blocks;
    t.rows = (m + row_blocks - 1) / row_blocks;
    t.cols = cols;
    t.count = row_blocks * col_blocks;
    return t;
  }
  return tiles_for(m, n);
}

}  // namespace orvikasr::core_gemm
