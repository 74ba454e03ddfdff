/*
 * Builds synthetic model files and test audio for benchmarks, and computes and formats the figures
 * they are compared with. Tensor lists are filled through bench_sink or add_conv2d_stem, then
 * write_random_model writes the metadata and appends the data tensor by tensor. Values come from
 * one seeded stream, so the order of the list is part of what determines the file's contents.
 */
#include "engine/kit/bench_kit.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "gguf.h"

namespace engine_bench {

bool switch_on(const char* name) {
  // Only the first character is looked at, so "01" counts as off just as "0" does.
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

bool small_mode() { return switch_on("BRELVO_BENCH_SMALL"); }

namespace {

void fill_bench_tensor(const BenchTensor& t, F32Signs signs, std::vector<uint8_t>& bytes, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  if (t.type == GGML_TYPE_Q8_0) {
    // Blocks of a half-precision scale and 32 signed bytes.
    const ggml_fp16_t scale = ggml_fp32_to_fp16(0.002f);
    // A Q8_0 block is 2 + 32 = 34 bytes. Each weight byte keeps the low 8 bits of one draw, so
    // every block advances the stream by 32.
    for (size_t i = 0; i + 34 <= bytes.size(); i += 34) {
      std::memcpy(&bytes[i], &scale, 2);
      for (size_t j = 2; j < 34; ++j) bytes[i + j] = static_cast<uint8_t>(rng());
    }
  } else if (t.type == GGML_TYPE_F16) {
    for (size_t i = 0; i + 2 <= bytes.size(); i += 2) {
      const ggml_fp16_t h = ggml_fp32_to_fp16(t.scale * u(rng));
      std::memcpy(&bytes[i], &h, 2);
    }
  } else {
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      // Ones draw nothing from the stream.
      const float f = t.scale == 0.0f                ? 1.0f
                      : signs == F32Signs::kPositive ? t.scale * std::fabs(u(rng))
                                                     : t.scale * u(rng);
      std::memcpy(&bytes[i], &f, 4);
    }
  }
}

}  // namespace

bool write_random_model(const std::string& path, const BenchTensors& tensors,
                        const std::function<void(gguf_context*)>& keys, F32Signs signs) {
  ggml_init_params ip{};
  // With no_alloc the context holds tensor headers only, so its size depends on the number of
  // tensors and not on their shapes; the 8 extra headers are headroom.
  ip.mem_size = ggml_tensor_overhead() * (tensors.size() + 8);
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  gguf_context* g = gguf_init_empty();
  if (keys) keys(g);
  for (const BenchTensor& t : tensors) {
    ggml_tensor* x = ggml_new_tensor(ctx, t.type, static_cast<int>(t.shape.size()), t.shape.data());
    ggml_set_name(x, t.name.c_str());
    gguf_add_tensor(g, x);
  }
  // The last argument asks for metadata alone. The file is then reopened for appending, so the
  // tensor data starts right where the padded metadata ends.
  bool ok = gguf_write_to_file(g, path.c_str(), true);
  FILE* f = ok ? std::fopen(path.c_str(), "ab") : nullptr;
  ok = f != nullptr;
  std::mt19937 rng(9);
  std::vector<uint8_t> bytes;
  size_t at = 0;
  for (size_t i = 0; ok && i < tensors.size(); ++i) {
    const size_t offset = gguf_get_tensor_offset(g, static_cast<int64_t>(i));
    const size_t n = gguf_get_tensor_size(g, static_cast<int64_t>(i));
    // Offsets count from the start of the data section, as `at` does. Two Q8_0 blocks end at 68,
    // so with an alignment of 32 the next tensor starts at 96 and 28 zero bytes go between.
    if (offset > at) {
      const std::vector<uint8_t> pad(offset - at, 0);
      ok = std::fwrite(pad.data(), 1, pad.size(), f) == pad.size();
    }
    bytes.assign(n, 0);
    fill_bench_tensor(tensors[i], signs, bytes, rng);
    ok = ok && std::fwrite(bytes.data(), 1, n, f) == n;
    at = offset + n;
  }
  // The data end padded to the alignment, as ggml's reader wants the last
  // tensor's bytes too.
  const size_t align = gguf_get_alignment(g);
  if (ok && at % align != 0) {
    const std::vector<uint8_t> pad(align - at % align, 0);
    ok = std::fwrite(pad.data(), 1, pad.size(), f) == pad.size();
  }
  // fclose stands before `ok` so that the file is closed after an earlier failure too; its own
  // result counts because buffered bytes may be written only then.
  if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  gguf_free(g);
  ggml_free(ctx);
  return ok;
}

// The callbacks hold a reference to `t`, which must outlive the sink. The 0 scale of a matrix is
// not used, as Q8_0 blocks take their fixed scale; for a gain it selects ones.
orvikasr_testkit::BlockSink bench_sink(BenchTensors& t) {
  orvikasr_testkit::BlockSink sink;
  sink.mat = [&t](const std::string& name, int64_t in, int64_t out) {
    t.push_back({name, {in, out}, GGML_TYPE_Q8_0, 0.0f});
  };
  sink.bias = [&t](const std::string& name, int64_t n) { t.push_back({name, {n}, GGML_TYPE_F32, 0.02f}); };
  sink.gain = [&t](const std::string& name, int64_t n) { t.push_back({name, {n}, GGML_TYPE_F32, 0.0f}); };
  return sink;
}

double decoder_layer_params(double width, double q_heads, double kv_heads, double head_dim, double inter) {
  // Width 8, 2 query heads, 1 key/value head, head size 4 and inter 16 give 128 for q, k and v, 64
  // for the output and 384 for the feed-forward: 576.
  return width * (q_heads * head_dim + 2.0 * kv_heads * head_dim) + q_heads * head_dim * width + 3.0 * width * inter;
}

double q8_step_bytes(double layers, double layer_params, double width, double head_rows) {
  // 34 bytes hold 32 weights. Two layers of 576 and a head of 10 rows of width 8 are 1232 weights,
  // or 1309 bytes.
  return 34.0 / 32.0 * (layers * layer_params + width * head_rows);
}

void add_conv2d_stem(BenchTensors& t, const std::string& prefix, int64_t channels, int64_t mels, int64_t width,
                     const char* out_name) {
  t.push_back({prefix + "conv1.weight", {3, 3, 1, channels}, GGML_TYPE_F16, 0.3f});
  t.push_back({prefix + "conv2.weight", {3, 3, channels, channels}, GGML_TYPE_F16, 0.02f});
  t.push_back({prefix + "conv3.weight", {3, 3, channels, channels}, GGML_TYPE_F16, 0.02f});
  for (int i = 1; i <= 3; ++i) {
    t.push_back({prefix + "conv" + std::to_string(i) + ".bias", {channels}, GGML_TYPE_F32, 0.02f});
  }
  // The bins are divided by 8 rounding up, as three halvings that round up would leave them: 80
  // mels give 10, 100 give 13.
  t.push_back({prefix + out_name + ".weight", {channels * ((mels + 7) / 8), width}, GGML_TYPE_Q8_0, 0.0f});
}

void set_token_list(gguf_context* g, int64_t n) {
  std::vector<std::string> vocab(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) vocab[static_cast<size_t>(i)] = "t" + std::to_string(i);
  std::vector<const char*> ptrs;
  ptrs.reserve(vocab.size());
  // The pointers are taken once all strings are in place, since assigning to a string may move its
  // characters.
  for (const std::string& s : vocab) ptrs.push_back(s.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), static_cast<int>(ptrs.size()));
}

BenchDir::BenchDir(const std::string& name)
    : dir_(std::filesystem::temp_directory_path() / (name + "." + std::to_string(getpid()))) {
  std::filesystem::create_directories(dir_);
}

BenchDir::~BenchDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(dir_, ec);
}

std::vector<float> tone_with_noise(size_t samples) {
  std::vector<float> pcm(samples);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = 0.2f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16000.0)) + noise(rng);
  }
  return pcm;
}

std::string beside(double figure, double limit, int width, int precision, int ratio_width) {
  char out[96];
  std::snprintf(out, sizeof(out), "%*.*f %*.*f %*.2f", width, precision, figure, width, precision, limit, ratio_width,
                figure / limit);
  return out;
}

}  // namespace engine_bench
