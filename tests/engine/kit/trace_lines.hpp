// The engine's trace lines as a test expects them, formatted from the values
// the call returned: printf text, and the minimum, maximum and mean of an
// array summed in its order as the engine sums it.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

namespace orvikasr_testkit {

inline std::string printf_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string printf_text(const char* format, ...) {
  va_list a;
  va_start(a, format);
  va_list b;
  va_copy(b, a);
  const int n = std::vsnprintf(nullptr, 0, format, a);
  va_end(a);
  std::string s(static_cast<size_t>(std::max(n, 0)), '\0');
  std::vsnprintf(s.data(), s.size() + 1, format, b);
  va_end(b);
  return s;
}

// Whether `line` (without its newline) is one whole line of `log`: a line the
// engine printed with more or less text around it does not count.
inline bool has_line(const std::string& log, const std::string& line) {
  size_t start = 0;
  while (start <= log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    if (log.compare(start, end - start, line) == 0 && end - start == line.size()) return true;
    start = end + 1;
  }
  return false;
}

struct MinMaxMean {
  float lo = 0.0f;
  float hi = 0.0f;
  double mean = 0.0;
};

inline MinMaxMean min_max_mean(const float* v, size_t n) {
  MinMaxMean r;
  if (n == 0) return r;
  r.lo = r.hi = v[0];
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    r.lo = std::min(r.lo, v[i]);
    r.hi = std::max(r.hi, v[i]);
    sum += v[i];
  }
  r.mean = sum / static_cast<double>(n);
  return r;
}

}  // namespace orvikasr_testkit
