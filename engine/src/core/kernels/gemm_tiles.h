// The tiles of the engine's product nodes (core_gemm, core_gemm_q8): all
// activation rows of a row block against 64 or 128 weight rows, a function
// of the shapes alone so that no result depends on the thread count.
#pragma once

#include <cstdint>

namespace orvikasr::core_gemm {

struct Tiles {
  int64_t row_blocks = 0;  // activation row blocks
  int64_t rows = 0;        // activation rows per block (the last may be short)
  int64_t cols = 0;        // weight rows per tile (the last may be short)
  int64_t count = 0;       // tiles, column-block-major: tile t is column block t / row_blocks
};

// m activation rows against n weight rows: row blocks of at most 512 rows,
// and the wide tiles when the product still has enough of them for every
// thread of a large machine.
inline Tiles tiles_for(int64_t m, int64_t n) {
  constexpr int64_t kTileCols = 64;
  constexpr int64_t kWideTileCols = 128;
  constexpr int64_t kMinWideTiles = 16;
  constexpr int64_t kMaxTileRows = 512;
  Tiles t;
  t.row_blocks = (m + kMaxTileRows - 1) / kMaxTileRows;
  t.rows = (m + t.row_blocks - 1) / t.row_blocks;
  const int64_t wide_blocks = (n + kWideTileCols - 1) / kWideTileCols;
  t.cols = t.row_blocks * wide_blocks >= kMinWideTiles ? kWideTileCols : kTileCols;
  t.count = t.row_blocks * ((n + t.cols - 1) / t.cols);
  return t;
}

}  // namespace orvikasr::core_gemm
