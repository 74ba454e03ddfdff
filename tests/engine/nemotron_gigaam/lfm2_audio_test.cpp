// LFM2 audio on small files written by the tests: the front end's frame
// counts and FFT, the encoder and adapter and the hybrid language model
// against the numpy passes of reference_layers.py, the attention forms and
// fused projections against each other, the convolution states of a prefill
// against a row-by-row run, the cache's capacity, the prompt tables and the
// greedy decoding, the refusals, and transcription through the session.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/kit/capped_child.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "families/lfm2_audio/lfm2_audio_impl.h"
#include "models.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace lfm2_audio_tests {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using nemo_giga_test::Lfm2AudioCtx;
using nemo_giga_test::Lfm2AudioOptions;
using orvikasr_testkit::GgufModel;

// 708 starts every chain: it is the prompt's last id.
const std::vector<std::pair<int32_t, int32_t>> kHelloWorld = {{708, 40}, {40, 41}, {41, 42}, {42, 2}};

// Asks the same interpreter that numpy() starts, so a yes here holds for the reference runs too.
// Tests that need it are skipped without it.
bool has_numpy() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// Opens at the end so that tellg gives the size, then goes back to the start to read. A missing
// file gives an empty vector, which the size checks of the callers turn into a failure.
std::vector<float> read_floats(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  if (!f) return {};
  const auto n = static_cast<size_t>(f.tellg()) / sizeof(float);
  std::vector<float> v(n);
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(float)));
  return v;
}

float max_abs(const std::vector<float>& v) {
  float m = 0.0f;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m;
}

// Vectors of different lengths are infinitely far apart, so a missing or short output fails any
// tolerance. The loop stops at the shorter one and stays within both.
float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float m = a.size() == b.size() ? 0.0f : std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// Runs one pass of the reference script over the model file and returns the floats it wrote. n
// tells the script how many frames or rows the input holds. The two data files have fixed names in
// the test's directory, so each call replaces those of the call before. A failing script gives an
// empty vector without reading any output file.
std::vector<float> numpy(const TempDir& dir, const std::string& mode, const std::filesystem::path& model,
                         const std::vector<float>& in, int32_t n) {
  const auto in_path = dir / "in.f32";
  const auto out_path = dir / "out.f32";
  // The stream is a temporary that closes at the end of this statement, so the data is complete on
  // disk before the script starts.
  std::ofstream(in_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size() * sizeof(float)));
  const std::string cmd = "/usr/bin/python3 '" NEMO_GIGA_TEST_DIR "/reference_layers.py' " + mode + " '" +
                          model.string() + "' '" + in_path.string() + "' " + std::to_string(n) + " '" +
                          out_path.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  return read_floats(out_path);
}

// Takes ownership of a buffer the library allocated: copies n floats and frees it. A null pointer
// gives an empty vector, whatever n is.
std::vector<float> take(float* p, size_t n) {
  std::vector<float> v;
  if (p != nullptr) v.assign(p, p + n);
  std::free(p);
  return v;
}

// Encoder frames of `pcm`, T' and width through the out-parameters.
std::vector<float> encode(lfm2_audio_context* ctx, const std::vector<float>& pcm, int& T, int& d) {
  int32_t frames = 0;
  const std::vector<float> mel =
      orvikasr::lfm2_audio_compute_mel(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), frames);
  // Set to zero first because a refused encoder call can leave both untouched. Audio too short for
  // a frame returns here with T and d at 0.
  T = 0;
  d = 0;
  if (mel.empty()) return {};
  float* enc = lfm2_audio_run_encoder(ctx, mel.data(), frames, 16, &T, &d);
  return take(enc, static_cast<size_t>(T) * d);
}

// A null transcript comes back as "(null)", so the tests can tell a failed call from a successful
// one whose text is empty. A null prompt and a max_new of 0 ask for the defaults.
std::string transcribe(lfm2_audio_context* ctx, const std::vector<float>& pcm, const char* prompt = nullptr,
                       int max_new = 0) {
  char* t = lfm2_audio_transcribe(ctx, pcm.data(), static_cast<int>(pcm.size()), prompt, max_new);
  if (t == nullptr) return "(null)";
  std::string s = t;
  std::free(t);
  return s;
}

// Opening writes the model to m.gguf, and path() names that same file so the reference script can
// read what the context was opened from. A further open in the same test replaces the file.
class Lfm2AudioFile : public ::testing::Test {
 protected:
  lfm2_audio_context* open(const GgufModel& m) { return nemo_giga_test::open_lfm2_audio(m, dir_ / "m.gguf"); }
  std::filesystem::path path() const { return dir_ / "m.gguf"; }
  TempDir dir_;
};

TEST_F(Lfm2AudioFile, FrameCountsOfTheFrontEndAndTheSubsampler) {
  Lfm2AudioCtx ctx(open(nemo_giga_test::lfm2_audio_model(Lfm2AudioOptions{})));
  ASSERT_TRUE(ctx);
  struct Case {
    int32_t samples;
    int32_t mel;
    int enc;
  };
  // 1 s: 100 mel frames, 50, 25 and 13 after the three stride-2 stages.
  const Case cases[] = {{159, 0, 0}, {160, 1, 1}, {16000, 100, 13}, {12800, 80, 10}, {1280, 8, 1}, {1440, 9, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> pcm = nemo_giga_test::noise(static_cast<size_t>(c.samples));
    int32_t frames = -1;
    const std::vector<float> mel = orvikasr::lfm2_audio_compute_mel(ctx.ctx, pcm.data(), c.samples, frames);
    EXPECT_EQ(frames, c.mel);
    EXPECT_EQ(mel.size(), static_cast<size_t>(c.mel) * 16);
    int T = 0, d = 0;
    const std::vector<float> enc = encode(ctx.ctx, pcm, T, d);
    EXPECT_EQ(T, c.enc);
    EXPECT_EQ(enc.size(), static_cast<size_t>(c.enc) * 16);
    for (float v : enc) ASSERT_TRUE(std::isfinite(v));
  }
  // Too short for a frame: no transcript.
  EXPECT_EQ(transcribe(ctx.ctx, nemo_giga_test::noise(159)), "(null)");
}

TEST(Lfm2AudioFft, ImpulseAndSizesThatAreNoPowerOfTwo) {
  std::vector<float> impulse(512, 0.0f), out(1024);
  impulse[0] = 1.0f;
  orvikasr::lfm2_audio_fft(impulse.data(), 512, out.data());
  for (int k = 0; k < 512; ++k) {
    ASSERT_FLOAT_EQ(out[2 * k], 1.0f) << k;
    ASSERT_FLOAT_EQ(out[2 * k + 1], 0.0f) << k;
  }
  // 400, 320 and 15 have odd factors, 1 is the smallest size, and 512 is a pure power of two. An
  // implementation that just halves its input would fail on the first three.
  for (int n : {400, 320, 15, 1, 512}) {
    SCOPED_TRACE(n);
    const std::vector<float> x = nemo_giga_test::noise(static_cast<size_t>(n), 7, 1.0f);
    std::vector<float> got(2 * static_cast<size_t>(n));
    orvikasr::lfm2_audio_fft(x.data(), n, got.data());
    for (int k = 0; k < n; ++k) {
      std::complex<double> want = 0.0;
      // The transform written out from its definition in double precision, n terms for each bin,
      // serves as the reference. The output under test is interleaved, real part first.
      for (int j = 0; j < n; ++j) want += static_cast<double>(x[j]) * std::polar(1.0, -2.0 * M_PI * k * j / n);
      ASSERT_NEAR(got[2 * k], want.real(), 1e-3) << k;
      ASSERT_NEAR(got[2 * k + 1], want.imag(), 1e-3) << k;
    }
  }
}

TEST_F(Lfm2AudioFile, EncoderAndAdapterMatchNumpy) {
  if (!has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  Lfm2AudioCtx ctx(open(nemo_giga_test::lfm2_audio_model(Lfm2AudioOptions{})));
  ASSERT_TRUE(ctx);
  for (int32_t samples : {16000, 1280}) {  // 13 frames, and one frame (a single relative position)
    SCOPED_TRACE(samples);
    const std::vector<float> pcm = nemo_giga_test::noise(static_cast<size_t>(samples));
    int32_t frames = 0;
    // The script gets the mel made by the C++ front end, so this comparison covers the encoder and
    // adapter and not the front end.
    const std::vector<float> mel = orvikasr::lfm2_audio_compute_mel(ctx.ctx, pcm.data(), samples, frames);
    int T = 0, d = 0, w = 0;
    float* e = lfm2_audio_run_encoder(ctx.ctx, mel.data(), frames, 16, &T, &d);
    const std::vector<float> enc = take(e, static_cast<size_t>(T) * 16);
    ASSERT_FALSE(enc.empty());
    std::vector<float> got = enc;
    float* a = lfm2_audio_run_adapter(ctx.ctx, enc.data(), T, d, &w);
    const std::vector<float> ad = take(a, static_cast<size_t>(T) * 16);
    EXPECT_EQ(w, 16);
    // The encoder's values come first and the adapter's behind them, the order in which the script
    // writes its result. A single tolerance relative to the largest reference value then covers
    // both.
    got.insert(got.end(), ad.begin(), ad.end());
    const std::vector<float> want = numpy(dir_, "lfm2", path(), mel, frames);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LT(max_diff(got, want), 1e-3f * std::max(1.0f, max_abs(want)));
  }
}

TEST_F(Lfm2AudioFile, LanguageModelPrefillMatchesNumpy) {
  if (!has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  Lfm2AudioOptions o;
  // The logits have one entry for each embedding row, so this sets the size of the output compared
  // below.
  o.embed_rows = 48104;
  Lfm2AudioCtx ctx(open(nemo_giga_test::lfm2_audio_model(o)));
  ASSERT_TRUE(ctx);
  const int32_t n = 7;
  // Seven random rows of width 16 go in as embeddings, so no token lookup and no audio take part.
  // The step returns the logits and the hidden state of the last row, which are joined for the
  // comparison.
  const std::vector<float> rows = nemo_giga_test::noise(static_cast<size_t>(n) * 16, 12, 1.0f);
  orvikasr::lfm2_audio_reset(ctx.ctx);
  const orvikasr::lfm2_audio_step_result r = orvikasr::lfm2_audio_backbone_step(ctx.ctx, rows.data(), n);
  ASSERT_EQ(r.logits.size(), 48104u);
  std::vector<float> got = r.logits;
  got.insert(got.end(), r.last_hidden.begin(), r.last_hidden.end());
  const std::vector<float> want = numpy(dir_, "lfm2lm", path(), rows, n);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_LT(max_diff(got, want), 2e-3f * std::max(1.0f, max_abs(want)));
}

TEST_F(Lfm2AudioFile, AttentionFormsAgree) {
  Lfm2AudioCtx ctx(open(nemo_giga_test::lfm2_audio_model(Lfm2AudioOptions{})));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = nemo_giga_test::noise(12800);  // T' = 10
  int T = 0, d = 0;
  const std::vector<float> base = encode(ctx.ctx, pcm, T, d);
  ASSERT_EQ(T, 10);
  struct Case {
    const char* name;
    const char* tiled;
    const char* block;
    const char* no_flash;
  };
  // Ten queries in tiles of 4 are padded to 12 and make three tiles; tiles of 3 make four. A block
  // size of 0 or one that is no number falls back to 512, which holds all queries in one tile. A
  // null stands for a variable left unset.
  const Case cases[] = {
      {"tiles of 4 over 12 padded queries", "1", "4", nullptr},
      {"tiles of 3", "1", "3", nullptr},
      {"one tile (block 0 means 512)", "1", "0", nullptr},
      {"block as text means 512", "1", "many", nullptr},
      {"manual", nullptr, nullptr, "1"},
      {"tiles and manual", "1", "4", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The context stays open while the variables change, so the attention form has to be chosen at
    // each encode.
    ScopedEnv a("ORVIKASR_FC_TILED_ATTN", c.tiled);
    ScopedEnv b("ORVIKASR_FC_TILED_BLOCK", c.block);
    ScopedEnv f("ORVIKASR_FC_NO_FLASH", c.no_flash);
    int T2 = 0;
    const std::vector<float> got = encode(ctx.ctx, pcm, T2, d);
    ASSERT_EQ(T2, 10);
    EXPECT_LT(max_diff(got, base), 2e-3f * std::max(1.0f, max_abs(base)));
  }
}

TEST_F(Lfm2AudioFile, FusedProjectionsEqualSeparateOnes) {
  const GgufModel m = nemo_giga_test::lfm2_audio_model(Lfm2AudioOptions{});
  const std::vector<float> pcm = nemo_giga_test::noise(16000);
  std::vector<float> outs[2];
  for (int fused = 0; fused < 2; ++fused) {
    SCOPED_TRACE(fused);
    // The projections are joined while the file is opened, so the variable has to be set around
    // the open and not around the encode. Left unset, they are joined.
    ScopedEnv e("ORVIKASR_FC_FUSED_QKV", fused ? nullptr : "0");
    Lfm2AudioCtx ctx(nemo_giga_test::open_lfm2_audio(m, dir_ / ("f" + std::to_string(fused) + ".gguf")));
    ASSERT_TRUE(ctx);
    // One fused projection for each of the two encoder layers, or none with the switch off.
    EXPECT_EQ(ctx->prepared.n_fused, fused ? 2 : 0);
    for (const orvikasr::fc_layer& l : ctx->layers) EXPECT_EQ(l.qkv_weight != nullptr, fused == 1);
    int T = 0, d = 0;
    outs[fused] = encode(ctx.ctx, pcm, T, d);
    ASSERT_EQ(T, 13);
  }
  EXPECT_LT(max_diff(outs[0], outs[1]), 1e-4f * std::max(1.0f, max_abs(outs[0])));
  // A layer whose query has a bias while its key has none keeps separate
  // projections.
  GgufModel odd = m;
  // Three projections can share one product just when they agree on having a bias. The choice is
  // made layer by layer: layer 0 of this file is still fused.
  odd.drop_tensor("encoder.layers.1.attn.k.bias");
  Lfm2AudioCtx ctx(nemo_giga_test::open_lfm2_audio(odd, dir_ / "odd.gguf"));
  ASSERT_TRUE(ctx);
  EXPECT_NE(ctx->layers[0].qkv_weight, nullptr);
  EXPECT_EQ(ctx->layers[1].qkv_weight, nullptr);
}

TEST_F(Lfm2AudioFile, PrefillEqualsRowByRowSteps) {
  struct Case {
    const char* types;
    uint32_t conv;
  };
  // c stands for a convolution layer and a for an attention layer. The kernels of 2, 3 and 4 taps
  // need 1, 2 and 3 earlier rows, so the same row counts meet states of different lengths, with
  // and without an attention cache beside them.
  const Case cases[] = {{"cac", 3}, {"ccc", 3}, {"cc", 4}, {"ac", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types);
    Lfm2AudioOptions o;
    o.layer_types = c.types;
    o.lm_conv = c.conv;
    Lfm2AudioCtx ctx(open(nemo_giga_test::lfm2_audio_model(o)));
    ASSERT_TRUE(ctx);
    for (int32_t n : {1, 2, 6}) {  // fewer, as many and more rows than the state keeps
      SCOPED_TRACE(n);
      const std::vector<float> rows = nemo_giga_test::noise(static_cast<size_t>(n) * 16, 40 + n, 1.0f);
      orvikasr::lfm2_audio_reset(ctx.ctx);
      const orvikasr::lfm2_audio_step_result once = orvikasr::lfm2_audio_backbone_step(ctx.ctx, rows.data(), n);
      ASSERT_FALSE(once.logits.empty());
      EXPECT_EQ(ctx->state.n_past, n);
      // A copy, because the reset and the single steps below write to the same state in the
      // context.
      const std::vector<std::vector<float>> states = ctx->state.conv;
      orvikasr::lfm2_audio_reset(ctx.ctx);
      orvikasr::lfm2_audio_step_result step;
      // A step returns the logits of its last row, so the result of the final single step is the
      // one that has to equal the prefill's. The earlier steps matter through the cache and the
      // convolution states they leave behind.
      for (int32_t i = 0; i < n; ++i) step = orvikasr::lfm2_audio_backbone_step(ctx.ctx, rows.data() + 16 * i, 1);
      ASSERT_FALSE(step.logits.empty());
      EXPECT_EQ(ctx->state.n_past, n);
      const float scale = std::max(1.0f, max_abs(once.logits));
      EXPECT_LT(max_diff(once.logits, step.logits), 1e-3f * scale);
      EXPECT_LT(max_diff(once.last_hidden, step.last_hidden), 1e-3f);
      ASSERT_EQ(states.size(), ctx->state.conv.size());
      // Comparing the states as well catches an error that the logits would not show until the
      // next step.
      for (size_t l = 0; l < states.size(); ++l) EXPECT_LT(max_diff(states[l], ctx->state.conv[l]), 1e-4f) << l;
    }
  }
}

TEST_F(Lfm2AudioFile, LayerTypesBackendChoiceAndPointwiseRepack) {
  struct TypeCase {
    const char* written;  // the layers the file holds
    const char* key;      // the layer-type string it names
    int32_t attention;
  };
  // A key shorter than the layer count leaves the remaining layers as convolutions: "c" for three
  // layers gives three convolutions and no attention.
  const TypeCase types[] = {{"cac", "cac", 1}, {"ccc", "", 0}, {"ccc", "c", 0}, {"aca", "aca", 2}, {"aaa", "aaa", 3}};
  const std::vector<float> pcm = nemo_giga_test::noise(8000);
  for (const TypeCase& c : types) {
    SCOPED_TRACE(c.written + std::string(" as '") + c.key + "'");
    Lfm2AudioOptions o;
    o.layer_types = c.written;
    GgufModel m = nemo_giga_test::lfm2_audio_model(o);
    m.set_str("lfm2audio.lfm_layer_types", c.key);
    Lfm2AudioCtx ctx(open(m));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(orvikasr::core_hybrid_lm::attention_layers(ctx->lm), c.attention);
    // The context keeps one convolution state for each layer that is no attention layer, so "aca"
    // leaves one and "aaa" none.
    EXPECT_EQ(ctx->state.conv.size(), 3u - static_cast<size_t>(c.attention));
    EXPECT_NE(transcribe(ctx.ctx, pcm, nullptr, 3), "(null)");
  }
  // The CPU switch only matters with use_gpu; without a GPU device the GPU
  // choice is a CPU backend of its own.
  const GgufModel m = nemo_giga_test::lfm2_audio_model(Lfm2AudioOptions{});
  struct BackendCase {
    bool gpu;
    const char* cpu_switch;
    bool own_cpu;  // the main backend is the context's CPU backend
  };
  const BackendCase backends[] = {
      {false, nullptr, true}, {false, "0", true}, {true, "1", true}, {true, "0", false}, {true, nullptr, false}};
  for (const BackendCase& c : backends) {
    SCOPED_TRACE(std::to_string(c.gpu) + (c.cpu_switch ? c.cpu_switch : "-"));
    // The backend is chosen while the file is opened, so the variable is set around the open.
    ScopedEnv e("ORVIKASR_LFM2_AUDIO_CPU", c.cpu_switch);
    Lfm2AudioCtx ctx(nemo_giga_test::open_lfm2_audio(m, path(), c.gpu));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->backend == ctx->cpu_backend, c.own_cpu);
  }
  // F16 pointwise weights become Q8_0 only when asked for (or in a
  // quantised model).
  Lfm2AudioOptions half;
  // Q8_0 stores blocks of 32 values, so a row must be a multiple of 32 long; the width of 16 used
  // elsewhere in these tests could not be repacked.
  half.d_model = 32;
  half.n_heads = 4;
  GgufModel f16 = nemo_giga_test::lfm2_audio_model(half);
  for (uint32_t l = 0; l < half.enc_layers; ++l) {
    const std::string p = "encoder.layers." + std::to_string(l) + ".conv.";
    f16.retype_tensor(p + "pw1.weight", GGML_TYPE_F16).retype_tensor(p + "pw2.weight", GGML_TYPE_F16);
  }
  struct RepackCase {
    const char* value;
    int32_t repacked;
  };
  // Two pointwise weights in each of two layers make 4 repacked tensors. Unset and "0" both leave
  // them as they are.
  const RepackCase repacks[] = {{nullptr, 0}, {"1", 4}, {"0", 0}};
  std::vector<float> outs[3];
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(repacks[i].value ? repacks[i].value : "unset");
    ScopedEnv e("ORVIKASR_FC_PW_Q8", repacks[i].value);
    Lfm2AudioCtx ctx(nemo_giga_test::open_lfm2_audio(f16, path()));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->prepared.n_repacked, repacks[i].repacked);
    int T = 0, d = 0;
    outs[i] = encode(ctx.ctx, pcm, T, d);
    ASSERT_FALSE(outs[i].empty());
  }
  // Unset and "0" run the same weights and have to agree closely. The repacked weights are rounded
  // to 8 bits, so their output may lie up to 5 percent of the largest value away.
  EXPECT_LT(max_diff(outs[0], outs[2]), 1e-6f);
  EXPECT_LT(max_diff(outs[0], outs[1]), 0.05f * std::max(1.0f, max_abs(outs[0])));
}

TEST(Lfm2AudioBudget, DecodingStopsAtTheCacheCapacity) {
  struct Case {
    int32_t prompt;
    int32_t asked;
    int32_t budget;
  };
  // The budget is the smaller of the wanted count and the room left in 2048 positions; a wanted
  // count of 0 or less means 512. So 2000 positions leave 48, and 1537 leave 511 where 1536 still
  // leave the full 512. A full cache gives 0, and a prompt beyond it gives a negative number, so
  // the two can be told apart.
  const Case cases[] = {{32, 0, 512}, {32, -3, 512}, {32, 5, 5},    {2000, 0, 48},    {2040, 100, 8},
                        {2047, 0, 1}, {2048, 0, 0},  {2049, 0, -1}, {1536, 512, 512}, {1537, 512, 511}};
  for (const Case& c : cases) {
    EXPECT_EQ(orvikasr::lfm2_audio_budget(c.prompt, c.asked), c.budget) << c.prompt << " " << c.asked;
  }
}

TEST_F(Lfm2AudioFile, TheCacheRefusesWhatItCannotHold) {
  Lfm2AudioCtx ctx(open(nemo_giga_test::lfm2_audio_model(Lfm2AudioOptions{})));
  ASSERT_TRUE(ctx);
  const std::vector<float> rows = nemo_giga_test::noise(static_cast<size_t>(2049) * 16, 2, 1.0f);
  orvikasr::lfm2_audio_reset(ctx.ctx);
  testing::internal::CaptureStderr();
  // One row more than the capacity is refused as a whole, and the position stays at 0. The refusal
  // must not leave a partly filled cache behind.
  EXPECT_TRUE(orvikasr::lfm2_audio_backbone_step(ctx.ctx, rows.data(), 2049).logits.empty());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx->state.n_past, 0);
  // 2047 rows and one more fill the cache to its last position. The next row is refused and the
  // position stays at 2048.
  ASSERT_FALSE(orvikasr::lfm2_audio_backbone_step(ctx.ctx, rows.data(), 2047).logits.empty());
  ASSERT_FALSE(orvikasr::lfm2_audio_backbone_step(ctx.ctx, rows.data(), 1).logits.empty());
  EXPECT_EQ(ctx->state.n_past, 2048);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(orvikasr::lfm2_audio_backbone_step(ctx.ctx, rows.data(), 1).logits.empty());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx->state.n_past, 2048);
}

// A backbone pass whose graph the address space cannot hold ends with the
// family's own line and an empty step. The feed-forward's activations of
// 2047 rows are 64 MB each; the host's own arrays of the pass (the rows and
// the 8 MB mask) fit under the cap, set once the scheduler is made.
TEST_F(Lfm2AudioFile, ABackbonePassThatCannotBeAllocatedSaysSo) {
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under the address sanitizer";
  Lfm2AudioOptions o;
  o.lm_ff = 8192;
  // The file is written before the child starts, so a failed write ends the test here and is not
  // taken for an allocation failure.
  ASSERT_TRUE(nemo_giga_test::lfm2_audio_model(o).write(path()));
  // The exit code tells where the child stopped: 11 the model did not open, 12 the first step
  // failed, 13 the cap could not be set, 1 the large pass succeeded in spite of the cap, 0 the
  // pass gave the expected empty step.
  const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_in_child(dir_ / "child.err", [&] {
    lfm2_audio_context_params p = lfm2_audio_context_default_params();
    p.use_gpu = false;
    p.n_threads = 1;
    p.verbosity = 0;
    Lfm2AudioCtx ctx(lfm2_audio_init_from_file(path().c_str(), p));
    if (!ctx) return 11;
    const std::vector<float> rows = nemo_giga_test::noise(static_cast<size_t>(2047) * 16, 2, 1.0f);
    // One row first: the scheduler and its small buffers exist before the cap.
    if (orvikasr::lfm2_audio_backbone_step(ctx.ctx, rows.data(), 1).logits.empty()) return 12;
    // Takes the warm-up row out of the state, so the large pass starts at position 0.
    orvikasr::lfm2_audio_reset(ctx.ctx);
    // 32 MB is less than one of the 64 MB activations, so the graph's buffer cannot be had
    // whatever else is free.
    if (!orvikasr_testkit::cap_address_space(32u << 20)) return 13;
    return orvikasr::lfm2_audio_backbone_step(ctx.ctx, rows.data(), 2047).logits.empty() ? 0 : 1;
  });
  // A child ended by a signal has no meaningful exit code, so this is checked first and reports
  // the signal.
  ASSERT_TRUE(end.exited) << "signal " << end.signal << "\n" << end.err;
  ASSERT_EQ(end.code, 0) << end.err;
  EXPECT_NE(end.err.find("lfm2_audio: backbone gallocr alloc failed\n"), std::string::npos) << end.err;
}

// Audio long enough to fill the cache: a hop of 16 samples keeps the input
// short (T' audio frames need about 8 T' mel frames).
TEST_F(Lfm2AudioFile, LongAudioIsRefusedAndDecodingIsCappedAtCapacity) {
  Lfm2AudioOptions o;
  o.hop = 16;
  // The test depends on the number of frames and not on the encoder's depth, and a single layer
  // keeps the long input cheaper.
  o.enc_layers = 1;
  // 40 and 41 follow each other for ever.
  Lfm2AudioCtx ctx(open(nemo_giga_test::lfm2_audio_chain(o, {{708, 40}, {40, 41}, {41, 40}})));
  ASSERT_TRUE(ctx);
  struct Case {
    int32_t mel_frames;
    const char* text;
  };
  // 16161 mel frames: 2021 audio frames, 2040 positions with the prompt,
  // room for 8 tokens. 16233 mel frames: 2030 audio frames, 2049 positions.
  const Case cases[] = {{16161, " hello world hello world hello world hello world"}, {16233, "(null)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mel_frames);
    const std::vector<float> pcm = nemo_giga_test::noise(static_cast<size_t>(c.mel_frames) * 16);
    testing::internal::CaptureStderr();
    const std::string got = transcribe(ctx.ctx, pcm);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.text);
    if (std::string(c.text) == "(null)") {
      EXPECT_NE(err.find("2049 positions, more than the 2048"), std::string::npos) << err;
    }
  }
}

TEST(Lfm2AudioPrompt, PrefixChoiceArgmaxAndPieces) {
  struct PrefixCase {
    const char* prompt;
    size_t size;
  };
  // The English prefix is chosen for the lower-case forms, also when "english" stands inside a
  // longer prompt. Upper-case letters do not match, so "EN" and "English" get the default, as do a
  // null prompt and other languages.
  const PrefixCase prefixes[] = {
      {nullptr, 17}, {"fr", 17}, {"English", 17}, {"", 17}, {"en", 16}, {"english", 16}, {"speak english please", 16},
      {"EN", 17}};
  for (const PrefixCase& c : prefixes) {
    EXPECT_EQ(orvikasr::lfm2_audio_prefix(c.prompt).size(), c.size) << (c.prompt ? c.prompt : "(null)");
  }
  const auto& def = orvikasr::lfm2_audio_default_prefix();
  const auto& en = orvikasr::lfm2_audio_english_prefix();
  // The default prefix has two ids where the English one has a single id, at position 9. From
  // there on the two lists are the same, six ids each, which the shifted comparison checks.
  EXPECT_EQ(def[9], 41035);
  EXPECT_EQ(def[10], 3391);
  EXPECT_EQ(en[9], 48103);
  EXPECT_EQ(std::vector<int32_t>(def.begin() + 11, def.end()), std::vector<int32_t>(en.begin() + 10, en.end()));
  EXPECT_EQ(orvikasr::lfm2_audio_suffix(), (std::vector<int32_t>{7, 708}));

  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct ArgCase {
    std::vector<float> logits;
    int32_t best;
  };
  // The first of equal maxima wins, so 1 3 3 2 gives index 1. Values that are not finite are
  // passed over, even a positive infinity, and a vector without a finite value gives -1, as an
  // empty one does.
  const ArgCase args[] = {{{1, 3, 3, 2}, 1}, {{nan, 1, inf, 0.5f}, 1}, {{nan, -inf}, -1}, {{}, -1}, {{-5, -2}, 1}};
  for (const ArgCase& c : args) EXPECT_EQ(orvikasr::lfm2_audio_argmax(c.logits), c.best);

  // A context with nothing but a vocabulary, because turning an id into text needs no model.
  lfm2_audio_context ctx;
  // The bytes C4 A0 are the vocabulary's sign for a space. The literal with the letter b is split
  // in two because a hex escape takes in all hex digits that follow it, and b is one.
  ctx.vocab = {"\xC4\xA0hello",
               "<|im_end|>",
               "<",
               ">",
               "a\xC4\xA0"
               "b",
               ""};
  // A whole piece in angle brackets gives no text, while a single bracket is ordinary text. Ids 6
  // and -1 lie outside the six pieces and give an empty string.
  const std::pair<int32_t, std::string> pieces[] = {{0, " hello"}, {1, ""}, {2, "<"}, {3, ">"},
                                                    {4, "a b"},    {5, ""}, {6, ""},  {-1, ""}};
  for (const auto& [id, text] : pieces) EXPECT_EQ(orvikasr::lfm2_audio_piece_text(&ctx, id), text) << id;
}

TEST_F(Lfm2AudioFile, GreedyDecodingFollowsThePlannedChain) {
  Lfm2AudioCtx ctx(open(nemo_giga_test::lfm2_audio_chain(Lfm2AudioOptions{}, kHelloWorld)));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = nemo_giga_test::noise(16000);
  // The prompt ends with 708, whose planned successor is 40; then come 41 and 42, and id 2 stops
  // the decoding without adding text. The planned output does not depend on the audio.
  EXPECT_EQ(transcribe(ctx.ctx, pcm), " hello world!");
  EXPECT_EQ(transcribe(ctx.ctx, pcm, "en"), " hello world!");  // the same after a reset, other prefix
  // The limit counts generated tokens: 1 keeps just the first one, which already comes out of the
  // prefill, and 2 needs one further step.
  EXPECT_EQ(transcribe(ctx.ctx, pcm, nullptr, 1), " hello");
  EXPECT_EQ(transcribe(ctx.ctx, pcm, nullptr, 2), " hello world");
  // A prefill whose best token is the stop token gives an empty text.
  Lfm2AudioCtx stop(open(nemo_giga_test::lfm2_audio_chain(Lfm2AudioOptions{}, {{708, 2}})));
  ASSERT_TRUE(stop);
  EXPECT_EQ(transcribe(stop.ctx, pcm), "");
  // Pieces in angle brackets add nothing, a lone "<" adds itself.
  Lfm2AudioCtx marks(open(nemo_giga_test::lfm2_audio_chain(Lfm2AudioOptions{}, {{708, 44}, {44, 43}, {43, 7}})));
  ASSERT_TRUE(marks);
  EXPECT_EQ(transcribe(marks.ctx, pcm), "<");
}

TEST_F(Lfm2AudioFile, FilesNoGraphCanRunAreRefusedNamingTheTensorOrKey) {
  const GgufModel base = nemo_giga_test::lfm2_audio_model(Lfm2AudioOptions{});
  std::vector<orvikasr_testkit::SemanticEdit> edits = orvikasr_testkit::join({
      orvikasr_testkit::retyped(base, {"adapter.norm.bias", "lfm.layers.1.attn.q_layernorm.weight"}, {GGML_TYPE_F16}),
      orvikasr_testkit::bad_layer_count("lfm2audio.enc_n_layers"),
      orvikasr_testkit::bad_layer_count("lfm2audio.lfm_n_layers"),
      orvikasr_testkit::f32_values("lfm2audio.lfm_rope_theta",
                                   {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}),
      orvikasr_testkit::u32_values("lfm2audio.enc_conv_kernel", {4, 0}),
      orvikasr_testkit::u32_values("lfm2audio.lfm_n_kv_heads", {3, 0}),
      orvikasr_testkit::u32_values("lfm2audio.enc_n_heads", {3}),
      orvikasr_testkit::u32_values("lfm2audio.n_fft", {0}),
      orvikasr_testkit::u32_values("lfm2audio.win_length", {513}),
  });
  // The second argument has to appear in the refusal on stderr, which ties the refusal to the
  // tensor or key that was changed.
  auto edit = [&](const char* name, const char* names, std::function<void(GgufModel&)> f) {
    edits.push_back({name, std::move(f), names});
  };
  // 48103 rows hold the ids 0 to 48102, so the English prefix's id 48103 is the first one outside.
  // The table has to cover both prefixes when the file is opened, before a prompt is known.
  edit("prompt id 48103 past the embedding rows", "48103", [](GgufModel& m) {
    m.add_tensor("lfm.embed_tokens.weight", {16, 48103});
  });
  edit("prompt ids past a small table", "lfm.embed_tokens.weight", [](GgufModel& m) {
    m.add_tensor("lfm.embed_tokens.weight", {16, 1000});
  });
  edit("short window", "preprocessor.window", [](GgufModel& m) { m.add_tensor("preprocessor.window", {200}); });
  // 257 bins match a transform of 512 (512 / 2 + 1), so the 8 bands against the model's 16 are
  // what is wrong here.
  edit("filterbank of other bands", "preprocessor.fb", [](GgufModel& m) { m.add_tensor("preprocessor.fb", {257, 8}); });
  // Fewer bands in the key than the file's filterbank has: the bank is
  // refused with both shapes.
  edit("bands key below the filterbank's", "preprocessor.fb", [](GgufModel& m) { m.set_u32("lfm2audio.n_mels", 8); });
  edit("window without filterbank", "preprocessor.fb", [](GgufModel& m) { m.drop_tensor("preprocessor.fb"); });
  edit("no adapter", "adapter.linear1.weight", [](GgufModel& m) { m.drop_tensor("adapter.linear1.weight"); });
  edit("adapter of another width", "adapter.linear1.weight", [](GgufModel& m) {
    m.add_tensor("adapter.linear1.weight", {20, 12});
  });
  edit("no final norm", "lfm.embedding_norm.weight", [](GgufModel& m) { m.drop_tensor("lfm.embedding_norm.weight"); });
  // The key calls layer 0 an attention layer while the file holds a convolution there, so the
  // query projection it looks for is absent.
  edit("attention layer where the file has a convolution", "lfm.layers.0.attn.q_proj.weight",
       [](GgufModel& m) { m.set_str("lfm2audio.lfm_layer_types", "aac"); });
  // The single letter covers layer 0 and the other two count as convolutions, but the file has
  // attention in layer 1.
  edit("convolution layer where the file has attention", "lfm.layers.1.conv.conv.weight", [](GgufModel& m) {
    m.set_str("lfm2audio.lfm_layer_types", "c");
    m.set_u32("lfm2audio.lfm_n_layers", 3);
  });
  edit("query projection of other heads", "attn.q_proj.weight", [](GgufModel& m) {
    m.add_tensor("lfm.layers.1.attn.q_proj.weight", {16, 12});
  });
  // Four taps where the file's convolution layers have three.
  edit("short-convolution of other taps", "conv.conv.weight", [](GgufModel& m) {
    m.add_tensor("lfm.layers.0.conv.conv.weight", {4, 1, 16});
  });
  edit("no positional projection", "attn.pos.weight",
       [](GgufModel& m) { m.drop_tensor("encoder.layers.0.attn.pos.weight"); });
  edit("front stack of other channels", "encoder.pre.out.weight", [](GgufModel& m) {
    m.add_tensor("encoder.pre.out.weight", {24, 16});
  });
  edit("encoder width off its heads", "lfm2audio.enc_d_model",
       [](GgufModel& m) { m.set_u32("lfm2audio.enc_d_model", 18); });
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    // Works on a fresh copy of the base, so a refusal has this one edit as its cause.
    GgufModel m = base;
    e.apply(m);
    testing::internal::CaptureStderr();
    lfm2_audio_context* ctx = open(m);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx, nullptr);
    lfm2_audio_free(ctx);
    EXPECT_NE(err.find("lfm2-audio: failed to load model from"), std::string::npos) << err;
    if (!e.names.empty()) {
      EXPECT_NE(err.find(e.names), std::string::npos) << err;
    }
  }
  // What the file may leave out: the front end (transcription then fails),
  // a rotary base of 0 (no rotation), an F16 short-convolution kernel.
  lfm2_audio_free(nullptr);
  // A model without filterbank and window opens, since the encoder and the language model can run
  // without them. Dropping the filterbank alone is refused above.
  GgufModel bare = base;
  bare.drop_tensor("preprocessor.fb").drop_tensor("preprocessor.window");
  Lfm2AudioCtx no_front(open(bare));
  ASSERT_TRUE(no_front);
  testing::internal::CaptureStderr();
  EXPECT_EQ(transcribe(no_front.ctx, nemo_giga_test::noise(16000)), "(null)");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("missing preprocessor.fb / window"), std::string::npos);
  // Both allowances go into one file; a transcript of any content shows that the graph ran with
  // them.
  GgufModel loose = base;
  loose.set_f32("lfm2audio.lfm_rope_theta", 0.0f).retype_tensor("lfm.layers.0.conv.conv.weight", GGML_TYPE_F16);
  Lfm2AudioCtx ok(open(loose));
  ASSERT_TRUE(ok);
  EXPECT_NE(transcribe(ok.ctx, nemo_giga_test::noise(8000)), "(null)");
  // The 7s are markers: a refused encoder call must leave the caller's values alone. The calls
  // with a null mel, null encoder frames and a null context have to return null without a crash.
  int T = 7, d = 7;
  EXPECT_EQ(lfm2_audio_run_encoder(ok.ctx, nullptr, 10, 16, &T, &d), nullptr);
  EXPECT_EQ(T, 7);
  EXPECT_EQ(d, 7);
  EXPECT_EQ(lfm2_audio_run_adapter(ok.ctx, nullptr, 1, 16, &d), nullptr);
  EXPECT_EQ(lfm2_audio_transcribe(nullptr, nullptr, 0, nullptr, 0), nullptr);
}

// No outcome is expected beyond the process surviving: an edited file may be refused or may
// transcribe up to 4 tokens. The transcript may be null, which free accepts. The trace names the
// edit that was running if one fails.
TEST(Lfm2AudioSweep, EveryKeyAndVectorEditIsRefusedOrRuns) {
  TempDir dir;
  Lfm2AudioOptions o;
  o.enc_layers = 1;
  const GgufModel base = nemo_giga_test::lfm2_audio_model(o);
  const std::vector<float> pcm = nemo_giga_test::noise(4000);
  for (const auto& e : orvikasr_testkit::kit_edits(base)) {
    SCOPED_TRACE(e.name);
    GgufModel m = base;
    e.apply(m);
    testing::internal::CaptureStderr();
    lfm2_audio_context* ctx = nemo_giga_test::open_lfm2_audio(m, dir / "s.gguf");
    if (ctx != nullptr) std::free(lfm2_audio_transcribe(ctx, pcm.data(), 4000, nullptr, 4));
    lfm2_audio_free(ctx);
    testing::internal::GetCapturedStderr();
  }
}

// Joins the texts of all segments without a separator. A session that does not open or a null
// result gives a text in brackets, which cannot contain the expected words and is printed by the
// caller's check.
std::string session_text(const std::filesystem::path& path, int gpu, const std::vector<float>& pcm) {
  orvikasr_session_params p{2, 2, gpu, 0, 0, -1};
  orvikasr_session* s = orvikasr_session_open_with_params(path.c_str(), "lfm2-audio", &p);
  if (s == nullptr) return "(no session)";
  orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size()));
  std::string text = r == nullptr ? "(no result)" : "";
  for (int32_t i = 0; r != nullptr && i < orvikasr_session_result_n_segments(r); ++i) {
    text += orvikasr_session_result_segment_text(r, i);
  }
  orvikasr_session_result_free(r);
  orvikasr_session_close(s);
  return text;
}

TEST(Lfm2AudioSession, TranscribesThePlannedText) {
  TempDir dir;
  const auto path = dir / "lfm2.gguf";
  ASSERT_TRUE(nemo_giga_test::lfm2_audio_chain(Lfm2AudioOptions{}, kHelloWorld).write(path));
  const std::vector<float> pcm = nemo_giga_test::noise(16000);
  // Runs the same file with the GPU setting off and on; the planned chain has to give the same
  // words either way.
  for (int gpu = 0; gpu < 2; ++gpu) {
    SCOPED_TRACE(gpu);
    const std::string text = session_text(path, gpu, pcm);
    // Searches inside the text, so the space in front of "hello" has no bearing on the check.
    EXPECT_NE(text.find("hello world!"), std::string::npos) << text;
  }
}

}  // namespace lfm2_audio_tests
