// The shared audio encoder tower: its FFT and windowed-attention pieces, the
// front end and encoder against the numpy reference, the token layout of the
// chunked stem (gather, padding, masks and windows), key prefixes and the
// refusals of malformed files.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "engine/kit/semantic_edits.hpp"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "orvik_audio/src/audio_tower.h"
#include "qwen3_asr_model.hpp"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using qwen3_asr_test::max_abs;
using qwen3_asr_test::max_abs_diff;
using qwen3_asr_test::reference;

// Each test builds a small GGUF model in memory, writes it to a temporary folder and opens it
// through the tower's C interface, then compares rows, token counts or stderr text with what is
// expected. The results come back as heap buffers the caller frees and the context as a raw
// pointer, so small owners wrap both and an early return from an ASSERT still releases them.
// Environment switches are set after a tower is open, so the encode calls themselves have to pick
// them up. The FFT and windowed-attention pieces are tested without a model, against plain
// double-precision loops.
struct TowerDeleter {
  void operator()(orvik_audio_context* c) const { orvik_audio_free(c); }
};
using Tower = std::unique_ptr<orvik_audio_context, TowerDeleter>;

// Owns one buffer returned by the C interface, which is released with free(), not delete. A null
// pointer is fine, so a refused call needs no special case. Keep it as a plain local: a copy would
// hold the same pointer and free it again.
struct Floats {
  float* p = nullptr;
  ~Floats() { std::free(p); }
};

// Two CPU threads and no log, so captured stderr holds errors and not the load summary. The prefix
// is stored as a pointer, so the caller's string must outlive the init call; a null one leaves the
// default key lookup in force.
orvik_audio_params quiet_params(const char* kv_prefix) {
  orvik_audio_params p = orvik_audio_params_default();
  p.verbosity = 0;
  p.n_threads = 2;
  p.use_gpu = false;
  p.kv_prefix = kv_prefix;
  return p;
}

// Null means either that the file could not be written or that the loader refused it. A test that
// opens two models in one folder must give them different names, or the second write lands on the
// first file.
Tower open_tower(const GgufModel& m, const TempDir& dir, const char* kv_prefix = "qwen3asr.audio.",
                 const char* name = "tower.gguf") {
  const auto path = dir / name;
  if (!m.write(path)) return nullptr;
  const orvik_audio_params p = quiet_params(kv_prefix);
  return Tower(orvik_audio_init_from_file(path.string().c_str(), &p));
}

// Repeatable pseudo-random input of 16 bands, stored band after band: band m starts at m *
// n_frames. The same seed gives the same values on any machine, since unsigned arithmetic wraps
// modulo 2^32.
std::vector<float> mel_input(int32_t n_frames, uint32_t seed = 7) {
  std::vector<float> mel(static_cast<size_t>(16 * n_frames));
  uint32_t s = seed;
  for (float& v : mel) {
    s = s * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly; dividing by 2^24 gives [0, 1), which is stretched to
    // [-1, 1.5).
    v = static_cast<float>(s >> 8) / static_cast<float>(1u << 24) * 2.5f - 1.0f;
  }
  return mel;
}

// A copy of one encoder result, row after row: token t starts at rows[t * dim]. Empty rows stand
// for a refused call.
struct Encoded {
  std::vector<float> rows;
  int32_t n_tokens = 0;
  int32_t dim = 0;
};

Encoded encode(orvik_audio_context* t, const std::vector<float>& mel, int32_t n_mels, int32_t n_frames) {
  Encoded e;
  Floats out;
  out.p = orvik_audio_encode(t, mel.data(), n_mels, n_frames, &e.n_tokens, &e.dim);
  // The cast comes first so that the product is formed in size_t, not in 32 bits. The copy must be
  // made here, because the buffer is freed when this function returns.
  if (out.p != nullptr) e.rows.assign(out.p, out.p + static_cast<size_t>(e.n_tokens) * e.dim);
  return e;
}

// ---------------------------------------------------------------------------

std::vector<std::complex<double>> direct_dft(const std::vector<float>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> X(n);
  for (size_t k = 0; k < n; ++k) {
    // The sum starts from the zeros the vector is filled with. The angle begins with a double, so
    // k * j / n is never an integer product or an integer division.
    for (size_t j = 0; j < n; ++j) X[k] += static_cast<double>(x[j]) * std::polar(1.0, -2.0 * M_PI * k * j / n);
  }
  return X;
}

// The parameter is the transform length n.
class TowerFft : public ::testing::TestWithParam<int> {};

TEST_P(TowerFft, MatchesTheDirectTransform) {
  const int n = GetParam();
  std::vector<float> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = std::sin(0.37f * i) + 0.25f * std::cos(2.1f * i * i);
  // The transform is told n but no buffer sizes, so all the room it may use has to be there
  // beforehand. The test itself fills the first n inputs and reads the first 2n outputs.
  std::vector<float> in(static_cast<size_t>(4 * n));
  std::copy(x.begin(), x.end(), in.begin());
  std::vector<float> out(static_cast<size_t>(8 * n));
  orvik_audio_fft(in.data(), n, out.data());
  const auto ref = direct_dft(x);
  double worst = 0.0;
  for (int k = 0; k < n; ++k) {
    // The output interleaves real and imaginary parts: bin 3 is out[6] and out[7].
    worst = std::max(worst, std::abs(std::complex<double>(out[2 * k], out[2 * k + 1]) - ref[static_cast<size_t>(k)]));
  }
  // The allowed error grows with the number of summed terms: 2e-4 for n = 1, 0.08 for n = 400.
  EXPECT_LT(worst, 2e-4 * n) << "n=" << n;
  // Real input: bin k and bin n - k are complex conjugates.
  for (int k = 1; k < n; ++k) {
    EXPECT_NEAR(out[2 * k], out[2 * (n - k)], 1e-3 * n);
    // For even n the middle bin is its own partner, so its imaginary part has to be near zero:
    // with n = 50, bin 25 is compared with minus itself.
    EXPECT_NEAR(out[2 * k + 1], -out[2 * (n - k) + 1], 1e-3 * n);
  }
}

// Covers the trivial length, odd lengths and lengths that halve down to an odd one: 50 once to 25,
// 400 four times to 25.
INSTANTIATE_TEST_SUITE_P(Lengths, TowerFft, ::testing::Values(1, 2, 7, 25, 50, 400));

// The windowed-attention fragment against a plain per-window computation.
TEST(TowerWindowedAttention, AttendsOnlyInsideEachWindow) {
  // Gives 8 values per token and 6 tokens in 2 windows: tokens 0-2 and 3-5.
  constexpr int kHd = 4, kHeads = 2, kD = kHd * kHeads, kL = 3, kWin = 2, kT = kL * kWin;
  const float scale = 0.5f;
  std::vector<float> q(kD * kT), k(kD * kT), v(kD * kT);
  for (int i = 0; i < kD * kT; ++i) {
    q[static_cast<size_t>(i)] = std::sin(0.3f * i);
    k[static_cast<size_t>(i)] = std::cos(0.7f * i);
    v[static_cast<size_t>(i)] = 0.1f * (i % 11) - 0.4f;
  }
  ggml_init_params ip{};
  // The other fields stay zero, so no_alloc is off: ggml reserves the pool itself and places
  // tensor data in it, which lets the lambda below write through t->data at once.
  ip.mem_size = 16 * 1024 * 1024;
  ggml_context* g = ggml_init(ip);
  auto tensor = [&](const std::vector<float>& src) {
    ggml_tensor* t = ggml_new_tensor_2d(g, GGML_TYPE_F32, kD, kT);
    std::copy(src.begin(), src.end(), static_cast<float*>(t->data));
    return t;
  };
  ggml_tensor* out =
      orvik_audio_windowed_attention(g, kHd, kHeads, kD, scale, tensor(q), tensor(k), tensor(v), kL, kWin);
  ggml_cgraph* gf = ggml_new_graph(g);
  ggml_build_forward_expand(gf, out);
  ASSERT_EQ(ggml_graph_compute_with_ctx(g, gf, 1), GGML_STATUS_SUCCESS);
  ASSERT_EQ(out->ne[0], kD);
  ASSERT_EQ(out->ne[1], kT);
  const float* o = static_cast<const float*>(out->data);
  for (int t = 0; t < kT; ++t) {
    // First token of the window t lies in: t = 4 gives (4 / 3) * 3 = 3, so token 4 attends to
    // tokens 3-5.
    const int w0 = (t / kL) * kL;
    for (int h = 0; h < kHeads; ++h) {
      std::vector<double> p(kL);
      double sum = 0.0, mx = -1e30;
      for (int j = 0; j < kL; ++j) {
        double s = 0.0;
        // Each head owns kHd neighbouring values of a row: token 4, head 1 reads q[36] to q[39].
        for (int e = 0; e < kHd; ++e) s += q[t * kD + h * kHd + e] * k[(w0 + j) * kD + h * kHd + e];
        p[static_cast<size_t>(j)] = s * scale;
        mx = std::max(mx, p[static_cast<size_t>(j)]);
      }
      // Subtracting the largest score keeps the biggest exponential at 1, so none can overflow;
      // the softmax is unchanged. The loop also overwrites the scores in p, which are weights once
      // divided by sum.
      for (double& x : p) sum += (x = std::exp(x - mx));
      for (int e = 0; e < kHd; ++e) {
        double acc = 0.0;
        for (int j = 0; j < kL; ++j) acc += p[static_cast<size_t>(j)] / sum * v[(w0 + j) * kD + h * kHd + e];
        EXPECT_NEAR(o[t * kD + h * kHd + e], acc, 1e-5) << "token " << t << " head " << h;
      }
    }
  }
  ggml_free(g);
}

// ---------------------------------------------------------------------------

class TowerReference : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the at() lookups in the tests
  // don't run on an empty reference.
  void SetUp() override { ASSERT_FALSE(reference().empty()) << "fixtures/reference.bin missing"; }
  TempDir dir_;
};

TEST_F(TowerReference, LogMelMatchesTheReference) {
  Tower t = open_tower(qwen3_asr_test::reference_model(true), dir_);
  ASSERT_TRUE(t);
  const auto& pcm = reference().at("in:pcm").values;
  const auto& ref = reference().at("out:mel").values;
  int32_t n_mels = 0, n_frames = 0;
  Floats mel;
  mel.p = orvik_audio_compute_mel(t.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &n_mels, &n_frames);
  ASSERT_NE(mel.p, nullptr);
  EXPECT_EQ(n_mels, 16);
  EXPECT_EQ(n_frames, static_cast<int32_t>(pcm.size() / 160));  // the last frame is dropped
  // An absolute bound over all n_mels * n_frames values, unlike the encoder checks, whose bound
  // follows the size of the reference.
  EXPECT_LT(max_abs_diff(mel.p, ref, static_cast<size_t>(n_mels) * n_frames), 1e-4);
}

TEST_F(TowerReference, EncoderGathersValidTokensAndMatchesTheReference) {
  Tower t = open_tower(qwen3_asr_test::reference_model(true), dir_);
  ASSERT_TRUE(t);
  const auto& mel = reference().at("in:enc_mel").values;
  const auto& ref = reference().at("out:tower").values;
  // 250 frames: chunks of 100, 100 and 50 keep 13 + 13 + 7 of 39 tokens.
  const Encoded e = encode(t.get(), mel, 16, 250);
  // The counts match three halvings that round up: 100 -> 50 -> 25 -> 13 and 50 -> 25 -> 13 -> 7.
  ASSERT_EQ(e.n_tokens, 33);
  ASSERT_EQ(e.dim, 48);
  // The bound scales with the largest reference value, and the added 1 keeps it from shrinking to
  // nothing when the reference is small.
  EXPECT_LT(max_abs_diff(e.rows.data(), ref, e.rows.size()), 1e-4 * (1.0 + max_abs(ref)));
}

TEST_F(TowerReference, KeepPadFramesSwitchKeepsAllChunkTokens) {
  Tower t = open_tower(qwen3_asr_test::reference_model(true), dir_);
  ASSERT_TRUE(t);
  const auto& mel = reference().at("in:enc_mel").values;
  {
    ScopedEnv env("ORVIK_AUDIO_KEEP_PAD_FRAMES", "1");
    // All three chunks now count in full, 3 x 13, including the 6 tokens that come from padding
    // the 50-frame chunk. The same open tower must then go back to 33 in the next block.
    EXPECT_EQ(encode(t.get(), mel, 16, 250).n_tokens, 39);
  }
  {
    ScopedEnv env("ORVIK_AUDIO_KEEP_PAD_FRAMES", "yes");  // integer value 0
    EXPECT_EQ(encode(t.get(), mel, 16, 250).n_tokens, 33);
  }
}

TEST_F(TowerReference, DefaultKeyPrefixFallsBackToTheQwen3AsrKeys) {
  // The file has "qwen3asr.audio.d_model" but no "orvik_audio.d_model": mel
  // keys come from "qwen3asr." (16 bands) and encoder keys from "qwen3asr.audio.".
  Tower t = open_tower(qwen3_asr_test::reference_model(false), dir_, nullptr);
  ASSERT_TRUE(t);
  const auto& ref = reference().at("out:tower").values;
  // Matching the same reference as the explicit prefix shows that the fallback found the right
  // values, not merely enough keys to open.
  const Encoded e = encode(t.get(), reference().at("in:enc_mel").values, 16, 250);
  ASSERT_EQ(e.n_tokens, 33);
  EXPECT_LT(max_abs_diff(e.rows.data(), ref, e.rows.size()), 1e-4 * (1.0 + max_abs(ref)));
}

TEST_F(TowerReference, RefusesWrongBandCountsAndEmptyInput) {
  Tower t = open_tower(qwen3_asr_test::reference_model(true), dir_);
  ASSERT_TRUE(t);
  const std::vector<float> mel(80 * 100, 0.0f);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(encode(t.get(), mel, 80, 100).rows.empty());
  // Reading the captured text also ends the capture, so the refusals below write to the real
  // stderr and are judged by their null results alone.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("orvik_audio: mel mismatch (80 vs 16)"), std::string::npos);
  EXPECT_TRUE(encode(t.get(), mel, 16, 0).rows.empty());
  EXPECT_EQ(orvik_audio_encode(t.get(), nullptr, 16, 10, nullptr, nullptr), nullptr);
  const float pcm[4] = {};
  EXPECT_EQ(orvik_audio_compute_mel(t.get(), pcm, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(orvik_audio_compute_mel(nullptr, pcm, 4, nullptr, nullptr), nullptr);
}

TEST_F(TowerReference, DumpsStagesIntoTheNamedFolder) {
  Tower t = open_tower(qwen3_asr_test::reference_model(true), dir_);
  ASSERT_TRUE(t);
  const auto dumps = dir_ / "dumps";
  std::filesystem::create_directory(dumps);
  ScopedEnv env("ORVIK_AUDIO_DUMP_STAGES", dumps.string().c_str());
  const Encoded e = encode(t.get(), reference().at("in:enc_mel").values, 16, 250);
  ASSERT_EQ(e.n_tokens, 33);
  for (const char* name : {"ln_post_out", "proj1_out", "enc_blk00_out", "enc_blk01_out"}) {
    const auto f = dumps / (std::string(name) + ".f32");
    ASSERT_TRUE(std::filesystem::exists(f)) << name;
    // The stages are dumped at the model width of 32, not the output width of 48, and after the
    // gather: 33 x 32 floats are 4224 bytes.
    EXPECT_EQ(std::filesystem::file_size(f), 33u * 32u * sizeof(float)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dumps / "enc_blk02_out.f32"));
}

// ---------------------------------------------------------------------------
// Masks and windows, on a model whose attention mode comes from its keys.

GgufModel with_mode(uint32_t mode) {
  GgufModel m = qwen3_asr_test::reference_model(true);
  m.set_u32("qwen3asr.audio.attn_window_mode", mode);
  return m;
}

TEST_F(TowerReference, BlockMaskKeepsWindowsApart) {
  Tower block = open_tower(with_mode(1), dir_, "qwen3asr.audio.", "block.gguf");
  Tower full = open_tower(with_mode(0), dir_, "qwen3asr.audio.", "full.gguf");
  ASSERT_TRUE(block && full);
  // 1000 frames: 130 tokens; windows of 104 = 8 chunks x 13 tokens.
  const std::vector<float> mel = mel_input(1000);
  const Encoded b = encode(block.get(), mel, 16, 1000);
  const Encoded f = encode(full.get(), mel, 16, 1000);
  ASSERT_EQ(b.n_tokens, 130);
  ASSERT_EQ(f.n_tokens, 130);
  // Tokens 0-103 see only frames 0-799, so they equal the encoding of those
  // frames alone (800 frames: one full window, no gather).
  std::vector<float> first(16 * 800);
  // The bands must be copied one by one because the row length changes from 1000 to 800. Taking
  // the first 12800 values in one piece would give bands 0-11 and part of band 12.
  for (int m = 0; m < 16; ++m) std::copy_n(mel.begin() + m * 1000, 800, first.begin() + m * 800);
  const Encoded head = encode(block.get(), first, 16, 800);
  ASSERT_EQ(head.n_tokens, 104);
  const std::vector<float> block_head(b.rows.begin(), b.rows.begin() + 104 * 48);
  EXPECT_LT(max_abs_diff(head.rows.data(), block_head, block_head.size()), 1e-4);
  // Full attention mixes the windows.
  EXPECT_GT(max_abs_diff(f.rows.data(), b.rows, b.rows.size()), 1e-3);
}

TEST_F(TowerReference, WindowedAttentionEqualsTheBlockMask) {
  Tower block = open_tower(with_mode(1), dir_, "qwen3asr.audio.", "block.gguf");
  Tower plain = open_tower(with_mode(0), dir_, "qwen3asr.audio.", "plain.gguf");
  ASSERT_TRUE(block && plain);
  const std::vector<float> mel = mel_input(1000, 11);
  // Encoded before the switch is set, so it is a baseline for both comparisons below.
  const Encoded b = encode(block.get(), mel, 16, 1000);
  // Stays set until the test ends, so it also covers the second mode 1 encoding.
  ScopedEnv env("ORVIK_AUDIO_WINDOWED_ATTN", "1");
  const Encoded w = encode(plain.get(), mel, 16, 1000);  // windows of 104 and 26 tokens
  ASSERT_EQ(w.n_tokens, 130);
  EXPECT_LT(max_abs_diff(w.rows.data(), b.rows, b.rows.size()), 1e-4);
  // In mode 1 the switch changes nothing.
  const Encoded b2 = encode(block.get(), mel, 16, 1000);
  // Tighter than the bound above: here the same model and input are simply run again, while the
  // windowed path computes its result in another way.
  EXPECT_LT(max_abs_diff(b2.rows.data(), b.rows, b.rows.size()), 1e-6);
}

// ---------------------------------------------------------------------------
// Optional and required parts of the file.

// The kit's semantic edits on the tower's own keys and tensors: refused with
// the key or tensor named, the sweep refused or run, never aborted.
TEST_F(TowerReference, SemanticEditsAreRefusedOrRunNeverAborted) {
  namespace kit = orvikasr_testkit;
  const GgufModel base = qwen3_asr_test::reference_model(true);
  std::vector<std::string> vectors;
  for (const std::string& n : kit::tensors_matching(base, {"norm", "bias"})) {
    // The decoder's tensors are not the tower's; the stem casts its biases.
    if (n.rfind("audio.", 0) == 0 && n.rfind("audio.conv.", 0) != 0) vectors.push_back(n);
  }
  const auto named = kit::join({kit::retyped(base, vectors), kit::bad_layer_count("qwen3asr.audio.n_layers"),
                                kit::u32_values("qwen3asr.audio.max_source_pos", {0, 4000000000u}),
                                kit::u32_values("qwen3asr.audio.n_window", {0, 3000000}),
                                kit::u32_values("qwen3asr.audio.hop_length", {0})});
  const auto& mel = reference().at("in:enc_mel").values;
  for (const auto& e : kit::join({named, kit::kit_edits(base)})) {
    SCOPED_TRACE(e.name);
    // A fresh copy for each edit, so that edits don't pile up and a failure belongs to the one
    // named in the trace.
    GgufModel m = base;
    e.apply(m);
    testing::internal::CaptureStderr();
    Tower t = open_tower(m, dir_);
    // An edit the loader accepts must also survive both stages, since a bad value may do its harm
    // only when a graph is built or run. The results are not compared.
    if (t) {
      const float pcm[1600] = {};
      Floats a;
      a.p = orvik_audio_compute_mel(t.get(), pcm, 1600, nullptr, nullptr);
      encode(t.get(), mel, orvik_audio_n_mels(t.get()), 250);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // An edit without an expected name may be refused or run; getting here is its whole test. The
    // capture has to be ended before this line, as gtest allows one stderr capture at a time.
    if (e.names.empty()) continue;
    EXPECT_FALSE(t);
    EXPECT_NE(err.find(e.names), std::string::npos) << err;
  }
}

TEST_F(TowerReference, OptionalTensorsMayBeAbsent) {
  GgufModel no_bias = qwen3_asr_test::reference_model(true);
  no_bias.drop_tensor("audio.conv_out.bias");
  Tower t = open_tower(no_bias, dir_, "qwen3asr.audio.", "nobias.gguf");
  ASSERT_TRUE(t);
  EXPECT_EQ(encode(t.get(), reference().at("in:enc_mel").values, 16, 250).n_tokens, 33);

  GgufModel no_mel = qwen3_asr_test::reference_model(true);
  // The filters are needed by the mel front end alone, so the file opens and the error comes from
  // the first mel call.
  no_mel.drop_tensor("audio.mel_filters");
  Tower m = open_tower(no_mel, dir_, "qwen3asr.audio.", "nomel.gguf");
  ASSERT_TRUE(m);
  // 1600 samples make 10 frames of 160, so the refusal can't be blamed on input that is too short.
  const std::vector<float> pcm(1600, 0.1f);
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvik_audio_compute_mel(m.get(), pcm.data(), 1600, nullptr, nullptr), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("GGUF missing mel_filters / mel_window"), std::string::npos);
}

// One malformed-file case: the test name, the edit made to a good model and a part of the error
// expected. The edit is a plain function pointer, so its lambda can't capture anything.
struct Refusal {
  const char* name;
  void (*edit)(GgufModel&);
  const char* message;
};

class TowerRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(TowerRefuses, MalformedFiles) {
  TempDir dir;
  GgufModel m = qwen3_asr_test::reference_model(true);
  GetParam().edit(m);
  testing::internal::CaptureStderr();
  Tower t = open_tower(m, dir);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(t);
  // The message matters as much as the null tower: open_tower also returns null when the temporary
  // file can't be written, and that must not pass for a refusal.
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
}

// Case names become gtest names, so they must be unique and hold only letters, digits and
// underscores. Each edit breaks one agreement between keys and shapes: 12 position rows, for
// example, are one short of the 13 tokens a 100-frame chunk yields.
INSTANTIATE_TEST_SUITE_P(
    Cases, TowerRefuses,
    ::testing::Values(Refusal{"missing_layer_tensor", [](GgufModel& m) { m.drop_tensor("audio.blk.1.ffn_up.bias"); },
                              "orvik_audio: required tensor 'audio.blk.1.ffn_up.bias' missing"},
                      Refusal{"position_rows_too_few",
                              [](GgufModel& m) { m.set_u32("qwen3asr.audio.max_source_pos", 12); },
                              "13 tokens per chunk exceed the 12 position rows"},
                      Refusal{"wrong_projection_shape",
                              [](GgufModel& m) {
                                // With 2 heads of 16 the projection needs 32 outputs, so 16
                                // contradicts the keys.
                                m.reshape_tensor("audio.blk.0.attn_q.weight", {32, 16});
                              },
                              "tensor 'audio.blk.0.attn_q.weight' has shape"},
                      Refusal{"band_count_against_stem", [](GgufModel& m) { m.set_u32("qwen3asr.audio.n_mels", 32); },
                              "tensor 'audio.conv_out.weight' has shape"},
                      Refusal{"stem_not_halving",
                              [](GgufModel& m) {
                                m.reshape_tensor("audio.conv.2.weight", {5, 5, 4, 4});
                              },
                              "the convolutions give"}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST(TowerOpen, UnreadableFileAndNullPath) {
  EXPECT_EQ(orvik_audio_init_from_file(nullptr, nullptr), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvik_audio_init_from_file("/nonexistent/tower.gguf", nullptr), nullptr);
  // The message shows that null parameters were accepted and that the call failed at opening the
  // file, not earlier.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("orvik_audio: cannot open /nonexistent/tower.gguf"),
            std::string::npos);
  // Freeing null must do nothing, as the test has no other way to notice a fault than a crash.
  orvik_audio_free(nullptr);
}

TEST(TowerOpen, DefaultsAndLoadSummary) {
  const orvik_audio_params p = orvik_audio_params_default();
  EXPECT_EQ(p.n_threads, 4);
  EXPECT_EQ(p.verbosity, 1);
  EXPECT_TRUE(p.use_gpu);
  EXPECT_EQ(p.tensor_prefix, nullptr);
  EXPECT_EQ(p.kv_prefix, nullptr);
  TempDir dir;
  const auto path = dir / "m.gguf";
  ASSERT_TRUE(qwen3_asr_test::reference_model(true).write(path));
  orvik_audio_params loud = quiet_params("qwen3asr.audio.");
  // The load summary is expected at verbosity 1, which open_tower would silence; hence the direct
  // init call here.
  loud.verbosity = 1;
  testing::internal::CaptureStderr();
  Tower t(orvik_audio_init_from_file(path.string().c_str(), &loud));
  // Taken before the ASSERT, so that the capture is ended even when the open fails.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(t);
  // These are the figures the other tests rely on: 2 heads x 16 = width 32 in the dumps, 48 values
  // per encoded row and 16 bands.
  EXPECT_NE(err.find("orvik_audio: loaded dialect=qwen_omni d_model=32 layers=2 heads=2 head_dim=16 output_dim=48 "
                     "n_mels=16 n_window=50"),
            std::string::npos)
      << err;
}

}  // namespace
