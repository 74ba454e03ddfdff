// Storage that starts on a cache line. The matrix tiles load 16 rows of 64
// bytes at a time: from rows that straddle two lines each load takes twice
// the lines, and the tile products run at about half their speed, so the
// buffers the kernels make for the tiles (weight panels, the attention's
// packs and rounded rows) are these, their rows a whole number of lines
// apart. (The rows of a graph's tensors come from the scheduler's buffers,
// which place every tensor on a line: core_sched::kComputeAlignment.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace orvikasr::core_cache_lines {

constexpr size_t kLineBytes = 64;

template <typename T>
struct LineAllocator {
  using value_type = T;
  LineAllocator() = default;
  template <typename U>
  LineAllocator(const LineAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(kLineBytes))); }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p, std::align_val_t(kLineBytes)); }
  template <typename U>
  bool operator==(const LineAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename T>
using LineVector = std::vector<T, LineAllocator<T>>;

// n values of T rounded up to a whole number of cache lines.
template <typename T>
constexpr int64_t whole_lines(int64_t n) {
  constexpr auto per_line = static_cast<int64_t>(kLineBytes / sizeof(T));
  return (n + per_line - 1) / per_line * per_line;
}

}  // namespace orvikasr::core_cache_lines
