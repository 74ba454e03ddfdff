// Parakeet model files for the parakeet suite: a small FastConformer
// transducer with random weights (optionally a CTC head and an attention
// context), and helpers that script its joint: a joint that passes the
// encoder frames through as logits (so a test writes the logits of every
// frame), and a prediction network whose output names the last token so the
// joint follows a planned chain of tokens whatever the audio.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "families/parakeet/parakeet.h"

namespace parakeet_test {

struct Options {
  uint32_t n_mels = 16;
  uint32_t n_fft = 512;
  uint32_t win_length = 400;
  uint32_t d_model = 16;
  uint32_t n_heads = 4;
  uint32_t head_dim = 4;
  uint32_t n_layers = 2;
  uint32_t ff = 24;
  uint32_t channels = 4;
  uint32_t kernel = 3;
  uint32_t pred_hidden = 8;
  uint32_t pred_layers = 2;
  uint32_t joint_hidden = 8;
  uint32_t n_durations = 5;  // 0: RNN-T
  std::vector<std::string> vocab = {
      "\xE2\x96\x81"
      "the",
      "\xE2\x96\x81"
      "cat",
      ".",
      "\xE2\x96\x81"
      "sat",
      "s",
      "<unk>"};
  bool ctc = false;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type dw_type = GGML_TYPE_F32;
  ggml_type pw_type = GGML_TYPE_COUNT;  // COUNT: matrix_type
  uint32_t seed = 7;
};

// blank = vocab size; joint outputs blank + 1 + n_durations.
orvikasr_testkit::GgufModel model(const Options& o);

// Joint whose logits are relu(frame): d_model = joint_hidden = the joint's
// output count, identity encoder and output projections, no prediction term;
// the CTC head (when asked for) is the identity too.
orvikasr_testkit::GgufModel pass_through(Options o);

// Prediction network and joint that emit `chain` (token ids) from the start
// and then only blanks; every token and the final blank carry `duration`
// (a TDT duration index, or ignored for RNN-T). Encoder output is ignored.
orvikasr_testkit::GgufModel chain(Options o, const std::vector<int32_t>& chain, int32_t duration);

struct Ctx {
  parakeet_context* ctx = nullptr;
  Ctx() = default;
  explicit Ctx(parakeet_context* c) : ctx(c) {}
  ~Ctx() { parakeet_free(ctx); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  parakeet_context* operator->() const { return ctx; }
  explicit operator bool() const { return ctx != nullptr; }
};

// Writes and opens on the CPU with two threads (or `threads`); null on
// failure.
parakeet_context* open(const orvikasr_testkit::GgufModel& m, const std::filesystem::path& file, int32_t threads = 2);

// Deterministic speech-like noise.
std::vector<float> noise(size_t n, uint32_t seed = 3, float amp = 0.3f);

}  // namespace parakeet_test
