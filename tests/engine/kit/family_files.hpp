// What the family suites do around a model file: raw float files exchanged
// with the numpy passes beside them, a fixed-seed noise signal, a family's
// C context opened from a written file with its log captured, and a
// parameterised case's name made fit for GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace orvikasr_testkit {

// `n` values of type T written as they lie in memory.
template <typename T>
void write_raw(const std::filesystem::path& p, const T* v, size_t n) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v), static_cast<std::streamsize>(n * sizeof(T)));
}

template <typename T>
void write_raw(const std::filesystem::path& p, const std::vector<T>& v) {
  write_raw(p, v.data(), v.size());
}

inline void write_floats(const std::filesystem::path& p, const std::vector<float>& v) { write_raw(p, v); }

// The floats a file holds; empty when it cannot be read.
inline std::vector<float> read_floats(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  if (!f) return {};
  std::vector<float> v(static_cast<size_t>(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

// Every tensor of `m` whose name `take` accepts (all without one) written as
// dir/NAME.bin in its float values; the JSON object of their shapes,
// {"NAME":[d0,d1,...],...}, for the numpy pass to read them back.
inline std::string write_tensor_files(const GgufModel& m, const std::filesystem::path& dir,
                                      const std::function<bool(const std::string&)>& take = {}) {
  std::string shapes;
  for (const auto& t : m.tensors()) {
    if (take && !take(t.name)) continue;
    write_raw(dir / (t.name + ".bin"), m.values(t.name));
    std::string dims;
    for (int64_t d : t.shape) dims += (dims.empty() ? "" : ",") + std::to_string(d);
    shapes += (shapes.empty() ? "" : ",") + ("\"" + t.name + "\":[" + dims + "]");
  }
  return "{" + shapes + "}";
}

// Uniform noise in [-amplitude, amplitude] from a linear congruential
// sequence: the same samples on every machine.
inline std::vector<float> lcg_noise(size_t n, uint32_t seed, float amplitude) {
  std::vector<float> v(n);
  uint32_t x = seed;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = amplitude * (2.0f * static_cast<float>(x >> 8) / 16777216.0f - 1.0f);
  }
  return v;
}

// `seconds` of noise at 16 kHz in [-amplitude/2, amplitude/2) from the same
// linear congruential sequence.
inline std::vector<float> lcg_pcm(double seconds, uint32_t seed, float amplitude) {
  std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
  uint32_t x = seed;
  for (float& v : pcm) {
    x = x * 1664525u + 1013904223u;
    v = amplitude * (static_cast<float>(x >> 8) / 16777216.0f - 0.5f);
  }
  return pcm;
}

inline float max_abs(const std::vector<float>& v) {
  float m = 0.0f;
  for (float x : v) m = std::max(m, std::abs(x));
  return m;
}

inline float max_abs_diff(const float* a, const float* b, size_t n) {
  float m = 0.0f;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// Whether the numpy passes can run here (they are skipped otherwise).
inline bool numpy_present() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// A family's default parameters on the CPU with two threads, quiet.
template <typename Params>
Params cpu_params(Params p) {
  p.n_threads = 2;
  p.use_gpu = false;
  p.verbosity = 0;
  return p;
}

// The `n` floats a family handed back in memory it allocated (null: none),
// copied and the memory freed.
inline std::vector<float> taken_floats(float* a, size_t n) {
  std::vector<float> out;
  if (a != nullptr) out.assign(a, a + n);
  std::free(a);
  return out;
}

// Writes `m` to `path` and opens it through the family's `init` on the CPU
// with two threads; what the family printed meanwhile goes to `log` when
// given. Null when the file could not be written or the family refused it.
template <typename Context, typename Params>
Context* open_captured(const GgufModel& m, const std::filesystem::path& path, Params p,
                       Context* (*init)(const char*, Params), std::string* log = nullptr, int verbosity = 0) {
  if (!m.write(path)) return nullptr;
  p.n_threads = 2;
  p.use_gpu = false;
  p.verbosity = verbosity;
  testing::internal::CaptureStderr();
  Context* c = init(path.c_str(), p);
  const std::string err = testing::internal::GetCapturedStderr();
  if (log != nullptr) *log = err;
  return c;
}

// A case's description as a GoogleTest name: letters and digits kept, the
// rest turned into '_'.
inline std::string case_name(std::string n) {
  for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
}

}  // namespace orvikasr_testkit
