// The shared audio tower with Q8_0 matrices gives the same bits on 1, 2 and
// 8 threads: its products, attention and stem sum every value in an order
// fixed by the shapes alone. Its compute buffer is made when it opens, and
// no encoding of up to 30 s grows it; the open runs one layer of a window
// on its threads, so that the first encoding allocates nothing on them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/kernels/gemm_q8.h"
#include "core/runtime/compute_warm.h"
#include "orvik_audio/src/audio_tower.h"
#include "qwen3_asr_model.hpp"
#include "testkit/testkit.hpp"
#include "worker_allocations.hpp"

namespace {

using orvikasr_testkit::GgufModel;

struct Encoded {
  std::vector<float> rows;
  int32_t n_tokens = 0;
};

Encoded encode(orvik_audio_context* t, const std::vector<float>& mel, int32_t n_frames) {
  Encoded e;
  int32_t dim = 0;
  float* out = orvik_audio_encode(t, mel.data(), 16, n_frames, &e.n_tokens, &dim);
  if (out != nullptr) e.rows.assign(out, out + static_cast<size_t>(e.n_tokens) * dim);
  std::free(out);
  return e;
}

std::vector<float> mel_input(int32_t n_frames) {
  std::vector<float> mel(static_cast<size_t>(16 * n_frames));
  uint32_t s = 7;
  for (float& v : mel) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(s >> 8) / static_cast<float>(1u << 24) * 2.5f - 1.0f;
  }
  return mel;
}

struct TowerDeleter {
  void operator()(orvik_audio_context* c) const { orvik_audio_free(c); }
};

// The tower of the file at `path` on the CPU with `threads` threads (null
// when it does not open).
std::unique_ptr<orvik_audio_context, TowerDeleter> open_tower(const std::filesystem::path& path, int threads) {
  orvik_audio_params p = orvik_audio_params_default();
  p.verbosity = 0;
  p.use_gpu = false;
  p.kv_prefix = "qwen3asr.audio.";
  p.n_threads = threads;
  return std::unique_ptr<orvik_audio_context, TowerDeleter>(orvik_audio_init_from_file(path.string().c_str(), &p));
}

TEST(TowerThreads, Q8EncoderGivesTheSameBitsOnOneTwoAndEightThreads) {
  ASSERT_FALSE(qwen3_asr_test::reference().empty()) << "fixtures/reference.bin missing";
  brelvo::testkit::TempDir dir;
  // Every matrix whose rows hold whole Q8_0 blocks.
  GgufModel m = qwen3_asr_test::reference_model(true);
  std::vector<std::string> names = {"audio.proj1.weight", "audio.proj2.weight"};
  for (int i = 0; i < 2; ++i) {
    for (const char* s : {"attn_q", "attn_k", "attn_v", "attn_out", "ffn_up", "ffn_down"}) {
      names.push_back("audio.blk." + std::to_string(i) + "." + s + ".weight");
    }
  }
  int n_q8 = 0;
  for (const std::string& n : names) {
    const auto* t = m.tensor(n);
    ASSERT_NE(t, nullptr) << n;
    if (t->shape[0] % 32 != 0) continue;
    m.retype_tensor(n, GGML_TYPE_Q8_0);
    ++n_q8;
  }
  ASSERT_GE(n_q8, 8);
  const auto path = dir / "q8.gguf";
  ASSERT_TRUE(m.write(path));
  // 130 tokens: several query tiles of every attention kernel.
  const std::vector<float> mel = mel_input(1000);
  std::vector<Encoded> runs;
  for (int threads : {1, 2, 8}) {
    std::unique_ptr<orvik_audio_context, TowerDeleter> t = open_tower(path, threads);
    ASSERT_TRUE(t);
    runs.push_back(encode(t.get(), mel, 1000));
    ASSERT_EQ(runs.back().n_tokens, 130);
  }
  EXPECT_GT(qwen3_asr_test::max_abs(runs[0].rows), 0.1);
  for (size_t r = 1; r < runs.size(); ++r) {
    ASSERT_EQ(runs[0].rows.size(), runs[r].rows.size());
    EXPECT_EQ(0, std::memcmp(runs[0].rows.data(), runs[r].rows.data(), runs[0].rows.size() * sizeof(float))) << r;
  }
}

// The buffer the open made holds a 30 s window: neither the first call nor
// the ones after it allocate (the allocator's high-water mark stays where
// the open left it), and a short input after a long one reuses it too.
TEST(TowerWarmBuffers, TheOpenAllocatesTheComputeBufferAndNoCallGrowsIt) {
  brelvo::testkit::TempDir dir;
  GgufModel m = qwen3_asr_test::reference_model(true);
  const auto path = dir / "tower.gguf";
  ASSERT_TRUE(m.write(path));
  std::unique_ptr<orvik_audio_context, TowerDeleter> t = open_tower(path, 2);
  ASSERT_TRUE(t);
  ggml_backend_sched* sched = orvikasr::audio_tower_scheduler(t.get());
  const size_t opened = orvikasr::core_warm::compute_buffer_bytes(sched);
  EXPECT_GT(opened, 0u) << "the open left the compute buffer to the first call";
  for (int32_t frames : {3000, 3000, 1000, 2999}) {
    SCOPED_TRACE(frames);
    const Encoded e = encode(t.get(), mel_input(frames), frames);
    ASSERT_GT(e.n_tokens, 0);
    EXPECT_EQ(opened, orvikasr::core_warm::compute_buffer_bytes(sched));
  }
}

// The open ran one layer of a 30 s window on the session's threads: the
// first encoding of that length finds their scratch rows sized and
// allocates nothing on them, on 2 threads and on 8.
TEST(TowerWarmBuffers, TheFirstEncodingAllocatesNothingOnTheComputeThreads) {
  brelvo::testkit::TempDir dir;
  GgufModel m = qwen3_asr_test::reference_model(true);
  const auto path = dir / "tower.gguf";
  ASSERT_TRUE(m.write(path));
  const std::vector<float> mel = mel_input(3000);
  for (const int threads : {2, 8}) {
    SCOPED_TRACE(threads);
    std::unique_ptr<orvik_audio_context, TowerDeleter> t = open_tower(path, threads);
    ASSERT_TRUE(t);
    worker_allocations::arm();
    const Encoded e = encode(t.get(), mel, 3000);
    const size_t allocations = worker_allocations::disarm();
    ASSERT_GT(e.n_tokens, 0);
    EXPECT_EQ(allocations, 0u);
  }
}

// A tower with Q8_0 matrices packs its stem's two large kernels at open
// and runs them on 8-bit products; with F32 matrices it packs nothing. Its
// encoding stays within the 8-bit rounding of the F32 file's, gives the
// same bits on 1, 2 and 8 threads, and its first encoding allocates
// nothing on the compute threads.
TEST(TowerEightBitStem, PackedAtOpenWithinTheRoundingSameBitsAndNoAllocations) {
  brelvo::testkit::TempDir dir;
  std::vector<std::filesystem::path> paths;
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
    qwen3_asr_test::TinyOptions o;
    o.matrix_type = type;
    o.conv_channels = 64;
    paths.push_back(dir / (std::string("stem-") + ggml_type_name(type) + ".gguf"));
    ASSERT_TRUE(qwen3_asr_test::tiny_model(o).gguf.write(paths.back()));
  }
  constexpr int32_t kMels = 128, kFrames = 3000;
  std::vector<float> mel(static_cast<size_t>(kMels) * kFrames);
  uint32_t seed = 11;
  for (float& v : mel) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.5f - 1.0f;
  }
  auto encode_all = [&](orvik_audio_context* t) {
    Encoded e;
    int32_t dim = 0;
    float* out = orvik_audio_encode(t, mel.data(), kMels, kFrames, &e.n_tokens, &dim);
    if (out != nullptr) e.rows.assign(out, out + static_cast<size_t>(e.n_tokens) * dim);
    std::free(out);
    return e;
  };
  std::vector<float> f32;
  {
    std::unique_ptr<orvik_audio_context, TowerDeleter> t = open_tower(paths[0], 2);
    ASSERT_TRUE(t);
    EXPECT_EQ(orvikasr::audio_tower_stem_packed_bytes(t.get()), 0u);
    f32 = encode_all(t.get()).rows;
    ASSERT_FALSE(f32.empty());
  }
  std::vector<float> first;
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    std::unique_ptr<orvik_audio_context, TowerDeleter> t = open_tower(paths[1], threads);
    ASSERT_TRUE(t);
    // Two kernels of 9 x 64 taps and 64 channels, the form's bytes a block.
    EXPECT_GE(orvikasr::audio_tower_stem_packed_bytes(t.get()),
              2u * 64 * (9 * 64 / 32) *
                  static_cast<size_t>(orvikasr::core_gemm_q8::packed_block_bytes(orvikasr::core_gemm_q8::form())));
    worker_allocations::arm();
    const Encoded e = encode_all(t.get());
    EXPECT_EQ(worker_allocations::disarm(), 0u);
    ASSERT_EQ(e.rows.size(), f32.size());
    if (first.empty()) {
      first = e.rows;
      double err = 0, ref = 0;
      for (size_t i = 0; i < f32.size(); ++i) {
        err += (e.rows[i] - f32[i]) * static_cast<double>(e.rows[i] - f32[i]);
        ref += f32[i] * static_cast<double>(f32[i]);
      }
      EXPECT_LT(std::sqrt(err / ref), 0.03) << "8-bit weights and activations against F32";
      EXPECT_GT(std::sqrt(err / ref), 0.0);
    } else {
      EXPECT_EQ(0, std::memcmp(first.data(), e.rows.data(), first.size() * sizeof(float)));
    }
  }
}

}  // namespace
