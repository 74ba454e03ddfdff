// What the suite's tests share: raw float files for the numpy references,
// running a reference, and test audio.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace glm_gemma_test {

namespace fs = std::filesystem;

using Floats = std::unique_ptr<float, decltype(&std::free)>;

template <typename T>
inline void write_raw(const fs::path& p, const std::vector<T>& v) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

inline std::vector<float> read_floats(const fs::path& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  if (!f) return {};
  std::vector<float> v(static_cast<size_t>(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

inline bool python_has_numpy() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// Every tensor of `m` as NAME.bin and the JSON object of their shapes.
inline std::string write_tensors(const orvikasr_testkit::GgufModel& m, const fs::path& dir) {
  std::string shapes;
  for (const auto& t : m.tensors()) {
    write_raw(dir / (t.name + ".bin"), m.values(t.name));
    std::string dims;
    for (int64_t d : t.shape) dims += (dims.empty() ? "" : ",") + std::to_string(d);
    shapes += (shapes.empty() ? "" : ",") + ("\"" + t.name + "\":[" + dims + "]");
  }
  return "{" + shapes + "}";
}

// Runs the suite's numpy reference; true when it exited with 0.
inline bool run_reference(const char* what, const fs::path& dir) {
  const std::string cmd =
      std::string("/usr/bin/python3 ") + GLM_GEMMA_TEST_DIR + "/reference_glm_gemma.py " + what + " " + dir.string();
  return std::system(cmd.c_str()) == 0;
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

// Deterministic noise of `seconds` at 16 kHz.
inline std::vector<float> noise(double seconds, uint32_t seed = 7, float amplitude = 0.2f) {
  std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
  uint32_t x = seed;
  for (float& v : pcm) {
    x = x * 1664525u + 1013904223u;
    v = amplitude * (static_cast<float>(x >> 8) / 16777216.0f - 0.5f);
  }
  return pcm;
}

inline std::vector<float> random_values(size_t n, uint32_t seed, float scale) {
  std::vector<float> v(n);
  uint32_t x = seed;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = scale * (2.0f * static_cast<float>(x >> 8) / 16777216.0f - 1.0f);
  }
  return v;
}

}  // namespace glm_gemma_test
