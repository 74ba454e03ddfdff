// What the suite's tests share: small model files, raw float files for the
// numpy references, running a reference, and test audio.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/kit/family_files.hpp"
#include "engine/kit/gguf_model.hpp"

namespace audio_code_test {

namespace fs = std::filesystem;

using orvikasr_testkit::max_abs_diff;
using orvikasr_testkit::read_floats;
using orvikasr_testkit::write_raw;
inline bool python_has_numpy() { return orvikasr_testkit::numpy_present(); }

// Every tensor of `m` as NAME.bin and shapes.json.
inline void write_tensors(const orvikasr_testkit::GgufModel& m, const fs::path& dir) {
  // The stream is a temporary that closes at the end of this statement, so shapes.json is complete
  // on disk before a reference script is started. It does not create directories, so `dir` must
  // already exist.
  std::ofstream(dir / "shapes.json") << orvikasr_testkit::write_tensor_files(m, dir);
}

// Blocks until the script has exited, so files it writes into `dir` can be read as soon as this
// returns.
inline bool run_reference(const char* what, const fs::path& dir) {
  const std::string cmd =
      std::string("/usr/bin/python3 ") + AUDIO_CODE_TEST_DIR + "/reference_audio_code.py " + what + " " + dir.string();
  // A script that exits with an error and a shell that cannot be started both give a non-zero
  // status, hence false.
  return std::system(cmd.c_str()) == 0;
}

using orvikasr_testkit::max_abs;

// Deterministic noise of `seconds` at 16 kHz.
inline std::vector<float> noise(double seconds, uint32_t seed = 7, float amplitude = 0.2f) {
  return orvikasr_testkit::lcg_pcm(seconds, seed, amplitude);
}

// A sine at 16 kHz starting from phase zero: 0.5 s gives 8000 samples, and at 1000 Hz the wave
// repeats every 16 of them. A fraction of a sample in the length is cut off.
inline std::vector<float> tone(double seconds, double hz, float amplitude = 0.3f) {
  std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < pcm.size(); ++i) {
    // The phase is computed afresh from `i` in double, so rounding errors do not add up over a
    // long tone.
    pcm[i] =
        amplitude * static_cast<float>(std::sin(2.0 * 3.14159265358979323846 * hz * static_cast<double>(i) / 16000.0));
  }
  return pcm;
}

// A MiMo audio tokenizer of width d with `layers` layers and n_stages
// codebooks of n_codes codes each.
struct MimoTokShape {
  // The attention matrices are d × d and shared out among the heads, so keep `d` a multiple of
  // `heads`: the defaults give 8 / 2 = 4 values per head.
  int64_t d = 8;
  uint32_t layers = 4;
  uint32_t heads = 2;
  int64_t ffn = 16;
  uint32_t stages = 8;
  int64_t codes = 16;
};

// Metadata and tensor shapes are both taken from `s`, so they agree for whatever shape a test asks
// for. The number of codes has no key of its own here and shows only in the codebooks' second
// dimension.
inline orvikasr_testkit::GgufModel mimo_tokenizer_model(const MimoTokShape& s = {}, uint32_t seed = 21) {
  orvikasr_testkit::GgufModel m("mimo_tokenizer", seed);
  const int64_t D = s.d;
  m.set_u32("mimo_tok.d_model", static_cast<uint32_t>(D))
      .set_u32("mimo_tok.encoder_layers", s.layers)
      .set_u32("mimo_tok.encoder_heads", s.heads)
      .set_u32("mimo_tok.num_quantizers", s.stages)
      .set_u32("mimo_tok.encoder_ffn_dim", static_cast<uint32_t>(s.ffn));
  // Dimensions are in ggml's order, innermost first: a kernel of 3, 128 input channels, D output
  // channels.
  m.add_tensor("encoder.conv1.weight", {3, 128, D}, GGML_TYPE_F32, 0.05f)
      .add_tensor("encoder.conv1.bias", {D}, GGML_TYPE_F32, 0.1f)
      .add_tensor("encoder.conv2.weight", {3, D, D}, GGML_TYPE_F32, 0.3f)
      .add_tensor("encoder.conv2.bias", {D}, GGML_TYPE_F32, 0.1f);
  for (uint32_t i = 0; i < s.layers; ++i) {
    const std::string p = "enc.blk." + std::to_string(i) + ".";
    // The key projection has no bias, unlike q, v and o.
    m.add_tensor(p + "attn_norm.weight", {D}, GGML_TYPE_F32, 1.0f)
        .add_tensor(p + "attn_norm.bias", {D}, GGML_TYPE_F32, 0.1f)
        .add_tensor(p + "attn.q.weight", {D, D}, GGML_TYPE_F32, 0.4f)
        .add_tensor(p + "attn.q.bias", {D}, GGML_TYPE_F32, 0.1f)
        .add_tensor(p + "attn.k.weight", {D, D}, GGML_TYPE_F32, 0.4f)
        .add_tensor(p + "attn.v.weight", {D, D}, GGML_TYPE_F32, 0.4f)
        .add_tensor(p + "attn.v.bias", {D}, GGML_TYPE_F32, 0.1f)
        .add_tensor(p + "attn.o.weight", {D, D}, GGML_TYPE_F32, 0.3f)
        .add_tensor(p + "attn.o.bias", {D}, GGML_TYPE_F32, 0.1f)
        .add_tensor(p + "ffn_norm.weight", {D}, GGML_TYPE_F32, 1.0f)
        .add_tensor(p + "ffn_norm.bias", {D}, GGML_TYPE_F32, 0.1f)
        .add_tensor(p + "fc1.weight", {D, s.ffn}, GGML_TYPE_F32, 0.3f)
        .add_tensor(p + "fc1.bias", {s.ffn}, GGML_TYPE_F32, 0.1f)
        .add_tensor(p + "fc2.weight", {s.ffn, D}, GGML_TYPE_F32, 0.3f)
        .add_tensor(p + "fc2.bias", {D}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor("enc.norm.weight", {D}, GGML_TYPE_F32, 1.0f)
      .add_tensor("enc.norm.bias", {D}, GGML_TYPE_F32, 0.1f)
      .add_tensor("encoder.down_sample_layer.0.weight", {2, D, D}, GGML_TYPE_F32, 0.4f)
      .add_tensor("encoder.down_sample_norm.weight", {D}, GGML_TYPE_F32, 1.0f)
      .add_tensor("encoder.down_sample_norm.bias", {D}, GGML_TYPE_F32, 0.1f);
  // One codebook per stage, matching num_quantizers above; by default 8 books, each of 16 vectors
  // of 8 values.
  for (uint32_t q = 0; q < s.stages; ++q) {
    m.add_tensor("encoder.quant.vq.layers." + std::to_string(q) + "._codebook.embed", {D, s.codes}, GGML_TYPE_F32,
                 1.0f);
  }
  return m;
}

}  // namespace audio_code_test
