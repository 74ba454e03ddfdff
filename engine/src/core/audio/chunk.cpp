/*
 * Splits a sample range into contiguous slices, either at fixed lengths or at the quietest frame
 * near each nominal cut. The energy path turns seconds into sample counts, lets energy_slices
 * choose the boundaries and passes each pair through make_slice, which adds the times. It falls
 * back to the fixed path when a length is not positive. Nothing is kept between calls.
 */
#include "core/audio/chunk.h"

#include <cmath>

namespace orvikasr {

namespace core_chunk {

namespace {

double frame_rms(const float* p, size_t len) {
  double acc = 0.0;
  for (size_t i = 0; i < len; ++i) acc += static_cast<double>(p[i]) * static_cast<double>(p[i]);
  return std::sqrt(acc / static_cast<double>(len));
}

}  // namespace

// Greedy, left to right: each cut becomes the next start, so an early cut shifts every later
// window.
std::vector<std::pair<size_t, size_t>> energy_slices(const float* pcm, size_t n, size_t max_chunk, size_t search,
                                                     size_t frame) {
  std::vector<std::pair<size_t, size_t>> out;
  if (n == 0) return out;
  // Without samples to measure, or with nothing to split, the whole range is one slice.
  if (max_chunk == 0 || max_chunk >= n || pcm == nullptr) {
    out.emplace_back(0, n);
    return out;
  }
  size_t start = 0;
  for (;;) {
    const size_t nominal = start + max_chunk;
    if (nominal >= n) {
      out.emplace_back(start, n);
      break;
    }
    // A search as long as the chunk would reach back before this slice, so the window is clamped
    // to its start.
    const size_t w = search >= max_chunk ? start : nominal - search;
    const size_t len = nominal - w;
    size_t cut = w;
    if (frame > 0 && len > frame) {
      double best = INFINITY;
      // Only whole frames are measured, and the strict comparison keeps the earliest of equal
      // ones. With max_chunk 400, search 100 and frame 50, the first cut is 300 or 350.
      for (size_t off = 0; off + frame <= len; off += frame) {
        const double rms = frame_rms(pcm + w + off, frame);
        if (rms < best) {
          best = rms;
          cut = w + off;
        }
      }
    } else {
      cut = w + len / 2;
    }
    // A clamped window can put the cut on start itself; taking the nominal end instead avoids an
    // empty slice and an endless loop.
    const size_t end = cut > start ? cut : nominal;
    out.emplace_back(start, end);
    start = end;
  }
  return out;
}

}  // namespace core_chunk

namespace {

// Truncates to whole centiseconds: sample 24000 at 16 kHz gives 150.
int64_t to_cs(int64_t sample, int32_t sample_rate) {
  return static_cast<int64_t>(static_cast<double>(sample) / static_cast<double>(sample_rate) * 100.0);
}

orvikasr_chunk_slice make_slice(int64_t start, int64_t end, int32_t sample_rate) {
  orvikasr_chunk_slice s;
  s.start = static_cast<int32_t>(start);
  s.end = static_cast<int32_t>(end);
  s.t0 = to_cs(start, sample_rate);
  s.t1 = to_cs(end, sample_rate);
  return s;
}

}  // namespace

std::vector<orvikasr_chunk_slice> orvikasr_fixed_chunk_slices(int32_t n_samples, int32_t sample_rate,
                                                              int32_t chunk_seconds) {
  std::vector<orvikasr_chunk_slice> out;
  if (n_samples <= 0 || sample_rate <= 0) return out;
  // 64-bit: a long chunk at a high rate does not fit 32 bits.
  const int64_t n = n_samples;
  const int64_t len = chunk_seconds > 0 ? static_cast<int64_t>(sample_rate) * chunk_seconds : n;
  if (len >= n) {
    out.push_back(make_slice(0, n, sample_rate));
    return out;
  }
  // The last slice takes the remainder: 10 samples in fours give [0,4), [4,8), [8,10).
  for (int64_t s = 0; s < n; s += len) out.push_back(make_slice(s, s + len < n ? s + len : n, sample_rate));
  return out;
}

std::vector<orvikasr_chunk_slice> orvikasr_energy_chunk_slices(const float* pcm, int32_t n_samples, int32_t sample_rate,
                                                               int32_t chunk_seconds, float search_seconds) {
  std::vector<orvikasr_chunk_slice> out;
  if (pcm == nullptr || n_samples <= 0 || sample_rate <= 0) return out;
  if (chunk_seconds <= 0 || search_seconds <= 0.0f) {
    return orvikasr_fixed_chunk_slices(n_samples, sample_rate, chunk_seconds);
  }
  const size_t max_chunk = static_cast<size_t>(chunk_seconds) * static_cast<size_t>(sample_rate);
  const size_t search = static_cast<size_t>(static_cast<float>(sample_rate) * search_seconds);
  // Rates below 10 Hz give a frame of 0, and energy_slices then cuts mid-window.
  const size_t frame = static_cast<size_t>(static_cast<double>(sample_rate) * 0.1);
  for (const auto& [s, e] : core_chunk::energy_slices(pcm, static_cast<size_t>(n_samples), max_chunk, search, frame)) {
    out.push_back(make_slice(static_cast<int64_t>(s), static_cast<int64_t>(e), sample_rate));
  }
  return out;
}

}  // namespace orvikasr
