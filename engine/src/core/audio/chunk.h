// Cutting long audio into slices at quiet points, so that no recogniser sees
// more than a bounded span: each cut lies at the quietest frame (lowest RMS)
// of a search window just before the nominal cut. Slices are contiguous,
// cover the input without gaps and are at most the chunk length long. Pure
// functions, reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvikasr {

namespace core_chunk {

// Slices [start, end) in samples. `frame` must be at least 1 (a frame of 0
// is treated as a window too short to search).
std::vector<std::pair<size_t, size_t>> energy_slices(const float* pcm, size_t n, size_t max_chunk, size_t search,
                                                     size_t frame);

}  // namespace core_chunk

// A slice with its times: samples [start, end) and centiseconds.
struct orvikasr_chunk_slice {
  int32_t start = 0;
  int32_t end = 0;
  int64_t t0 = 0;
  int64_t t1 = 0;
};

// Fixed-length slices of chunk_seconds (the whole input when that is 0 or less).
std::vector<orvikasr_chunk_slice> orvikasr_fixed_chunk_slices(int32_t n_samples, int32_t sample_rate,
                                                              int32_t chunk_seconds);

// Energy-cut slices with a search window of search_seconds before each cut
// and 0.1 s frames; fixed slices when either length is 0 or less.
std::vector<orvikasr_chunk_slice> orvikasr_energy_chunk_slices(const float* pcm, int32_t n_samples, int32_t sample_rate,
                                                               int32_t chunk_seconds, float search_seconds);

}  // namespace orvikasr
