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

#include "engine/kit/family_files.hpp"
#include "engine/kit/gguf_model.hpp"

namespace glm_gemma_test {

namespace fs = std::filesystem;

using orvikasr_testkit::max_abs_diff;
using orvikasr_testkit::read_floats;
using orvikasr_testkit::write_raw;
inline bool python_has_numpy() { return orvikasr_testkit::numpy_present(); }

using Floats = std::unique_ptr<float, decltype(&std::free)>;

// Every tensor of `m` as NAME.bin and the JSON object of their shapes.
inline std::string write_tensors(const orvikasr_testkit::GgufModel& m, const fs::path& dir) {
  return orvikasr_testkit::write_tensor_files(m, dir);
}

// Runs the suite's numpy reference; true when it exited with 0.
inline bool run_reference(const char* what, const fs::path& dir) {
  const std::string cmd =
      std::string("/usr/bin/python3 ") + GLM_GEMMA_TEST_DIR + "/reference_glm_gemma.py " + what + " " + dir.string();
  return std::system(cmd.c_str()) == 0;
}

using orvikasr_testkit::max_abs;

// Deterministic noise of `seconds` at 16 kHz.
inline std::vector<float> noise(double seconds, uint32_t seed = 7, float amplitude = 0.2f) {
  return orvikasr_testkit::lcg_pcm(seconds, seed, amplitude);
}

inline std::vector<float> random_values(size_t n, uint32_t seed, float scale) {
  return orvikasr_testkit::lcg_noise(n, seed, scale);
}

}  // namespace glm_gemma_test
