// Nemotron on small files written by the test: the attention-context presets
// and their window masks, the language map, the front end's frame counts,
// the streaming encoder's caches (and its frames against the full-context
// encoder where the two must agree), the greedy decoders against each other
// (batched and default, plain loops and BLAS, step graphs and host steps),
// the results and words, the refusals, and transcription through the
// session.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/blocks/fastconformer.h"
#include "core/blocks/transducer.h"
#include "core/kernels/simd_math.h"
#include "engine/kit/conformer_nodes.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "families/nemotron/nemotron_impl.h"
#include "models.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using nemo_giga_test::NemotronCtx;
using nemo_giga_test::NemotronOptions;
using orvikasr::nemotron_decoded_token;
using orvikasr_testkit::GgufModel;

// The frames a query frame sees in a T x T mask.
std::vector<int32_t> seen(const std::vector<float>& mask, int32_t T, int32_t query) {
  // The mask is row-major with T entries per query. An entry of exactly 0.0f leaves the key
  // visible and any other value hides it, so the comparison is deliberately exact.
  std::vector<int32_t> v;
  for (int32_t j = 0; j < T; ++j) {
    if (mask[static_cast<size_t>(query) * T + j] == 0.0f) v.push_back(j);
  }
  return v;
}

// Both ends are included, so range(4, 63) holds 60 frames; the result is empty when b is below a.
std::vector<int32_t> range(int32_t a, int32_t b) {
  std::vector<int32_t> v;
  for (int32_t i = a; i <= b; ++i) v.push_back(i);
  return v;
}

// The four windows share a left context of 56 frames, cut into whole chunks: 14 of 4, 56 of 1, 8
// of 7 and 4 of 14. A query sees its entire chunk, later frames included. With preset 3 and T =
// 80, frame 79 lies in the chunk 70..83, which the input's end cuts to 70..79, and four chunks
// earlier gives the start at 14.
TEST(NemotronMask, PresetWindowsSeeTheirChunkAndTheChunksBefore) {
  struct Case {
    int preset;
    int32_t T, query;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {0, 80, 5, range(0, 7)},                                 // chunk 1 of 4 frames: its chunk and the one before
      {0, 80, 60, range(4, 63)},                               // chunk 15 and the 14 before it
      {0, 80, 0, range(0, 3)},    {1, 80, 70, range(14, 70)},  // one frame per chunk: itself and 56 before
      {1, 80, 3, range(0, 3)},    {2, 80, 9, range(0, 13)},    // chunks of 7, eight before
      {3, 80, 20, range(0, 27)},                               // chunks of 14, four before
      {3, 80, 79, range(14, 79)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "preset " << c.preset << " query " << c.query);
    // The window sizes come from the library's own preset tables, so a changed table entry fails
    // here just as a changed mask rule does.
    const std::vector<float> m =
        orvikasr::fc_chunk_mask(c.T, orvikasr::kNemotronLeft[c.preset], orvikasr::kNemotronRight[c.preset]);
    EXPECT_EQ(seen(m, c.T, c.query), c.want);
  }
}

// Fixture for tests that load a model file. Its open() writes to the same name each time, so tests
// that keep two contexts alive together call open_nemotron with file names of their own.
class NemotronFile : public testing::Test {
 protected:
  TempDir dir_;
  nemotron_context* open(const GgufModel& m, bool gpu = false) {
    return nemo_giga_test::open_nemotron(m, dir_ / "m.gguf", gpu);
  }
};

// Presets count from 0, so a file that offers 3 refuses "3". Out-of-range numbers leave preset 0
// and print no preset line. "abc" also ends at preset 0 but does print the line, as an accepted
// value does.
TEST_F(NemotronFile, ContextPresetSwitchKeepsOnlyPresetsTheFileOffers) {
  struct Case {
    const char* value;
    uint32_t n_presets;
    int32_t want;
    bool line;
  };
  const Case cases[] = {
      {"2", 4, 2, true},  {"7", 4, 0, false}, {"-1", 4, 0, false},    {"abc", 4, 0, true},
      {"3", 3, 0, false}, {"1", 4, 1, true},  {nullptr, 4, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    // Set before the file is opened, because the preset is checked straight after loading with no
    // call in between that could read the variable.
    ScopedEnv env("ORVIKASR_NEMOTRON_CONTEXT_PRESET", c.value);
    GgufModel m = nemo_giga_test::nemotron_model(NemotronOptions{});
    m.set_u32("nemotron.n_att_context_presets", c.n_presets);
    testing::internal::CaptureStderr();
    NemotronCtx ctx(open(m));
    // Taken before the assertion, so that a failed load ends the capture as well and its messages
    // can be shown.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ctx) << err;
    EXPECT_EQ(ctx->preset, c.want);
    EXPECT_EQ(err.find("nemotron: context preset") != std::string::npos, c.line) << err;
  }
}

// The file's list wins over the built-in locales: "en-US" gives 5 here although it is 0 without
// the list. Short codes are not touched by it, so "en" stays 0. A locale also matches in all lower
// case, but "ZH-CN" and "EN" are unknown.
TEST_F(NemotronFile, LanguageMapTakesTheFileListsThenLocalesThenShortCodes) {
  GgufModel m = nemo_giga_test::nemotron_model(NemotronOptions{});
  m.set_str_array("nemotron.prompt_langs", {"en-US", "xx-YY", ""});
  // 77 lies beyond the model's 8 prompts and is still stored as given; the map does not check ids
  // against the prompt count. The empty name paired with 9 never becomes a usable code.
  m.set_i32_array("nemotron.prompt_ids", {5, 77, 9});
  NemotronCtx ctx(open(m));
  ASSERT_TRUE(ctx);
  struct Case {
    const char* code;
    int32_t id;
    bool known;
  };
  const Case cases[] = {
      {"en-US", 5, true}, {"en-us", 5, true},  {"en", 0, true},      {"xx-yy", 77, true}, {"zh-CN", 4, true},
      {"zh-cn", 4, true}, {"ZH-CN", 0, false}, {"EN", 0, false},     {"es", 3, true},     {"pt", 13, true},
      {"zh-TW", 5, true}, {"auto", 101, true}, {"nn-NO", 104, true}, {"", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A value no case expects, so that a call which leaves the id alone cannot pass by keeping the
    // previous case's result. Unknown codes must actively write 0.
    ctx->prompt_id = -7;
    testing::internal::CaptureStderr();
    nemotron_set_language(ctx.ctx, c.code);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx->prompt_id, c.id);
    EXPECT_EQ(err.find("unknown language") != std::string::npos, !c.known) << err;
  }
  // A null code has to end with id 0, and a null context has to be accepted without a crash.
  nemotron_set_language(ctx.ctx, nullptr);
  nemotron_set_language(nullptr, "en");
  EXPECT_EQ(ctx->prompt_id, 0);
}

// A bad pair of lists is dropped as a whole and loading still succeeds. The built-in ids 0 and 9
// then apply; had the first pair been used, "en-US" would give 5, and the float list would give 6
// for "de-DE".
TEST_F(NemotronFile, PromptListsOfUnequalLengthOrFloatIdsAreIgnored) {
  for (int variant = 0; variant < 2; ++variant) {
    GgufModel m = nemo_giga_test::nemotron_model(NemotronOptions{});
    m.set_str_array("nemotron.prompt_langs", {"en-US", "de-DE"});
    if (variant == 0) {
      m.set_i32_array("nemotron.prompt_ids", {5});
    } else {
      m.set_f32_array("nemotron.prompt_ids", {5.0f, 6.0f});
    }
    NemotronCtx ctx(open(m));
    ASSERT_TRUE(ctx);
    nemotron_set_language(ctx.ctx, "en-US");
    EXPECT_EQ(ctx->prompt_id, 0);
    nemotron_set_language(ctx.ctx, "de-DE");
    EXPECT_EQ(ctx->prompt_id, 9);
  }
}

// Recomputes the prompt kernel in double precision from the weights put in the file: the encoder
// frame and a one-hot prompt vector are joined, go through a linear layer with ReLU, then through
// a second linear layer back to the encoder width.
TEST_F(NemotronFile, PromptKernelMatchesAHandComputedFrame) {
  NemotronOptions o;
  GgufModel m = nemo_giga_test::nemotron_model(o);
  NemotronCtx ctx(open(m));
  ASSERT_TRUE(ctx);
  const int32_t D = static_cast<int32_t>(o.d_model), P = static_cast<int32_t>(o.num_prompts),
                M = static_cast<int32_t>(o.prompt_mid);
  const std::vector<float> w0 = m.values("prompt_kernel.0.weight"), b0 = m.values("prompt_kernel.0.bias"),
                           w2 = m.values("prompt_kernel.2.weight"), b2 = m.values("prompt_kernel.2.bias");
  const std::vector<float> frames = nemo_giga_test::uniform(static_cast<size_t>(2 * D), -1.0f, 1.0f, 21);
  for (int32_t id : {0, 3, 101}) {  // 101 ("auto") lies outside the 8 prompts: no one-hot entry
    SCOPED_TRACE(id);
    ctx->prompt_id = id;
    // The kernel overwrites its input, so each id starts from a fresh copy, and `frames` stays
    // unchanged for the reference below.
    std::vector<float> enc = frames;
    orvikasr::nemotron_apply_prompt_kernel(ctx.ctx, enc, 2, D);
    for (int32_t t = 0; t < 2; ++t) {
      // The input has D + P = 24 values: 16 from frame t, then 8 prompt slots at zero. Id 3 sets
      // element 19, while 101 would fall outside the vector and sets nothing.
      std::vector<double> u(frames.begin() + t * D, frames.begin() + (t + 1) * D);
      u.resize(static_cast<size_t>(D + P), 0.0);
      if (id < P) u[static_cast<size_t>(D + id)] = 1.0;
      std::vector<double> h(static_cast<size_t>(M));
      for (int32_t k = 0; k < M; ++k) {
        double s = b0[k];
        // Weights are stored by output row: row k of the first matrix starts at k * 24, and row n
        // of the second at n * 12.
        for (int32_t j = 0; j < D + P; ++j) s += w0[static_cast<size_t>(k * (D + P) + j)] * u[j];
        h[k] = std::max(0.0, s);
      }
      for (int32_t n = 0; n < D; ++n) {
        double y = b2[n];
        for (int32_t k = 0; k < M; ++k) y += w2[static_cast<size_t>(n * M + k)] * h[k];
        EXPECT_NEAR(enc[static_cast<size_t>(t * D + n)], y, 1e-4);
      }
    }
  }
}

// The encoder length follows from three halving stages. 16000 samples give 1 + 100 = 101 mel
// frames, then 51, 26 and 14. A single sample still gives one frame, since 1 / 2 + 1 is 1 at each
// stage.
TEST_F(NemotronFile, FrontEndFrameCounts) {
  NemotronCtx ctx(open(nemo_giga_test::nemotron_model(NemotronOptions{})));
  ASSERT_TRUE(ctx);
  struct Case {
    int32_t samples, mel, enc;
  };
  // Centred frames: 1 + n / hop; each causal stage maps n to n / 2 + 1.
  const Case cases[] = {{1, 1, 1}, {159, 1, 1}, {160, 2, 2}, {16000, 101, 14}, {8000, 51, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> pcm = nemo_giga_test::noise(static_cast<size_t>(c.samples));
    int32_t t_mel = 0;
    const std::vector<float> mel = orvikasr::nemotron_compute_mel(ctx.ctx, pcm.data(), c.samples, t_mel);
    EXPECT_EQ(t_mel, c.mel);
    std::vector<float> enc;
    int32_t T = 0, W = 0;
    // 16 is the model's mel band count; the width of 16 expected below is d_model, which has the
    // same value in these options.
    ASSERT_TRUE(orvikasr::nemotron_encode_full(ctx.ctx, mel.data(), 16, t_mel, enc, T, W));
    EXPECT_EQ(T, c.enc);
    EXPECT_EQ(W, 16);
  }
}

// The whole-input encoder joins each output norm to the next layer's first
// norm in one pass and runs each convolution module (causal, with its
// layer norm) as one node, on F32 and on 8-bit weights.
TEST_F(NemotronFile, EachLayersFirstNormRunsInThePassOfTheLayerBeforesOutputNormAndItsConvolutionModuleInOne) {
  if (!orvikasr::core_simd_math::cpu_has_avx2_fma()) GTEST_SKIP() << "the joined nodes need AVX2 and FMA";
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    NemotronOptions o;
    o.matrix_type = type;
    // The widths are multiples of 32, because Q8_0 stores rows in blocks of 32 values. Four heads
    // of 8 fill the width of 32, so d_model and head_dim have to change together.
    o.d_model = 32;
    o.head_dim = 8;
    o.ff = 64;
    o.n_layers = 3;
    NemotronCtx ctx(open(nemo_giga_test::nemotron_model(o)));
    ASSERT_TRUE(ctx);
    const std::vector<float> pcm = nemo_giga_test::noise(16000);
    int32_t t_mel = 0, T = 0, W = 0;
    const std::vector<float> mel = orvikasr::nemotron_compute_mel(ctx.ctx, pcm.data(), 16000, t_mel);
    std::vector<float> enc;
    engine_kit::ConformerNodes seen(ctx->layers, static_cast<int64_t>(ctx->d_model));
    // The watcher sees the nodes as the scheduler evaluates them, so it is attached after the mel
    // step and just before the encoder runs.
    ggml_backend_sched_set_eval_callback(ctx->sched.get(), engine_kit::ConformerNodes::watch, &seen);
    const bool ran = orvikasr::nemotron_encode_full(ctx.ctx, mel.data(), 16, t_mel, enc, T, W);
    // Detached before any assertion can leave the block, as the scheduler belongs to the context
    // and would otherwise keep a pointer to a local object.
    ggml_backend_sched_set_eval_callback(ctx->sched.get(), nullptr, nullptr);
    ASSERT_TRUE(ran);
    // One entry for each of the three layers; without this count the check below could pass on a
    // graph the watcher never recognised.
    ASSERT_EQ(seen.first.size(), 3u);
    seen.expect_joined_layers_and_one_node_modules();
  }
}

// Follows the attention cache across separate calls. It grows by the frames fed, also when the
// last call brings less than a whole chunk, and stops at the 56 frames of left context.
TEST_F(NemotronFile, StreamingCachesGrowByChunksAndStopAtTheLeftContext) {
  NemotronOptions o;
  o.n_layers = 1;
  NemotronCtx ctx(open(nemo_giga_test::nemotron_model(o)));
  ASSERT_TRUE(ctx);
  const int32_t D = 16;
  std::vector<orvikasr::nemotron_stream_layer_state> states;
  std::vector<float> out;
  // Preset 0: chunks of 4. Ten frames in three calls of 4, 4 and 2.
  const std::vector<float> frames = nemo_giga_test::uniform(static_cast<size_t>(60 * D), -1.0f, 1.0f, 4);
  const int32_t parts[] = {4, 4, 2};
  const int32_t want[] = {4, 8, 10};
  int32_t at = 0;
  for (int i = 0; i < 3; ++i) {
    // The last argument is true only for the first call, which starts the states afresh; the later
    // calls continue from them, and so the cache reads 4, 8, 10.
    ASSERT_TRUE(
        orvikasr::nemotron_encode_streaming(ctx.ctx, frames.data() + at * D, parts[i], D, out, &states, i == 0));
    at += parts[i];
    EXPECT_EQ(states[0].cached, want[i]);
    // The cache is a flat array of `cached` frames with D values each, so its size has to move
    // with the count: 10 frames are 160 floats.
    EXPECT_EQ(states[0].attn.size(), static_cast<size_t>(want[i] * D));
  }
  // Preset 1: one frame per chunk; the cache stops at 56.
  ctx->preset = 1;
  // Starting afresh discards the 10 frames left by the calls above. Then 60 single-frame chunks
  // run and the cache is held at 56 frames, or 896 floats.
  ASSERT_TRUE(orvikasr::nemotron_encode_streaming(ctx.ctx, frames.data(), 60, D, out, &states, true));
  EXPECT_EQ(states[0].cached, 56);
  EXPECT_EQ(states[0].attn.size(), static_cast<size_t>(56 * D));
}

// A kernel of 9 needs 8 earlier frames, but a chunk of preset 0 has 4. After the second chunk the
// cache holds four zero frames followed by that chunk; the first chunk is not kept in front of it.
TEST_F(NemotronFile, ShortChunksKeepZerosAndTheChunkInTheConvolutionCache) {
  NemotronOptions o;
  o.n_layers = 1;
  o.kernel = 9;
  NemotronCtx ctx(open(nemo_giga_test::nemotron_model(o)));
  ASSERT_TRUE(ctx);
  const int32_t D = 16;
  const std::vector<float> frames = nemo_giga_test::uniform(static_cast<size_t>(8 * D), -1.0f, 1.0f, 6);
  std::vector<orvikasr::nemotron_stream_layer_state> states;
  std::vector<float> out;
  ASSERT_TRUE(orvikasr::nemotron_encode_streaming(ctx.ctx, frames.data(), 8, D, out, &states, true));
  const std::vector<float>& conv = states[0].conv;
  ASSERT_EQ(conv.size(), static_cast<size_t>(8 * D));
  // The leading half must be exactly zero, as these frames are filled in rather than computed.
  for (int32_t f = 0; f < 4; ++f) {
    for (int32_t k = 0; k < D; ++k) EXPECT_EQ(conv[static_cast<size_t>(f * D + k)], 0.0f) << f;
  }
  // The second half has to carry real values, or a cache left entirely at zero would pass the loop
  // above.
  float energy = 0.0f;
  for (size_t i = 4 * D; i < conv.size(); ++i) energy += std::fabs(conv[i]);
  EXPECT_GT(energy, 0.0f);
  // The history counts all frames fed so far, both chunks of 4, and not just those the convolution
  // cache still holds.
  EXPECT_EQ(states[0].history, 8);
}

TEST_F(NemotronFile, StreamingMatchesTheFullContextEncoderWhenChunksCoverTheKernel) {
  // With K - 1 <= chunk and the cache as long as the window, every frame sees
  // the same keys and convolution inputs on both paths.
  NemotronOptions o;
  // K - 1 = 4 equals the chunk of preset 0, the largest kernel for which the convolution cache
  // holds real frames throughout. With 9 the two encoders would differ.
  o.kernel = 5;
  NemotronCtx ctx(open(nemo_giga_test::nemotron_model(o)));
  ASSERT_TRUE(ctx);
  // 24000 samples give 151 mel frames and, after the halvings 76 and 39, 20 encoder frames. That
  // is five chunks, well inside the left context, so nothing drops out of the cache.
  const std::vector<float> pcm = nemo_giga_test::noise(16000 * 3 / 2);
  int32_t t_mel = 0;
  const std::vector<float> mel =
      orvikasr::nemotron_compute_mel(ctx.ctx, pcm.data(), static_cast<int32_t>(pcm.size()), t_mel);
  std::vector<float> full, pre, streamed;
  int32_t T = 0, W = 0, Tp = 0;
  ASSERT_TRUE(orvikasr::nemotron_encode_full(ctx.ctx, mel.data(), 16, t_mel, full, T, W));
  // The streaming encoder takes subsampled frames rather than mel, so the subsampler runs
  // separately here; its frame count must match the full encoder's before values can be compared.
  ASSERT_TRUE(orvikasr::nemotron_pre_encode(ctx.ctx, mel.data(), t_mel, pre, Tp));
  ASSERT_EQ(Tp, T);
  ASSERT_TRUE(orvikasr::nemotron_encode_streaming(ctx.ctx, pre.data(), Tp, 16, streamed, nullptr, true));
  ASSERT_EQ(streamed.size(), full.size());
  float worst = 0.0f;
  for (size_t i = 0; i < full.size(); ++i) worst = std::max(worst, std::fabs(full[i] - streamed[i]));
  EXPECT_LT(worst, 1e-3f);
}

// Runs both kernels, since 9 exceeds the chunk and so also tests the zero-filled convolution cache
// in the device form. 23 frames make five chunks of 4 and a last one of 3.
TEST_F(NemotronFile, DeviceStreamingCachesGiveTheHostFormsFrames) {
  // A second CPU backend stands in for a GPU: the two-slot device form runs
  // only there, only when asked for, and only with the context's own states.
  for (uint32_t kernel : {5u, 9u}) {
    SCOPED_TRACE(kernel);
    NemotronOptions o;
    o.kernel = kernel;
    const GgufModel m = nemo_giga_test::nemotron_model(o);
    NemotronCtx dev(nemo_giga_test::open_nemotron(m, dir_ / "dev.gguf", true));
    NemotronCtx host(nemo_giga_test::open_nemotron(m, dir_ / "host.gguf", false));
    ASSERT_TRUE(dev);
    ASSERT_TRUE(host);
    // If both names meant the same backend, the device form would not run and the comparison would
    // only test the host form against itself.
    ASSERT_NE(dev->backend, dev->cpu_backend);
    const std::vector<float> frames = nemo_giga_test::uniform(static_cast<size_t>(23 * 16), -1.0f, 1.0f, 8);
    // Stays set for all the cases, so the two that expect the host form show that the variable
    // alone does not select the device form.
    ScopedEnv on("ORVIKASR_NEMOTRON_GPU_STREAM_CACHE", "1");
    struct Case {
      const char* name;
      nemotron_context* ctx;
      bool own_states;
      bool device;
    };
    std::vector<orvikasr::nemotron_stream_layer_state> states;
    const Case cases[] = {{"device", dev.ctx, true, true},
                          {"caller's states", dev.ctx, false, false},
                          {"CPU only", host.ctx, true, false}};
    std::vector<float> want;
    // The reference comes from the CPU-only context with the caller's states. These are passed
    // again in a later case, where the starting flag makes their contents irrelevant.
    ASSERT_TRUE(orvikasr::nemotron_encode_streaming(host.ctx, frames.data(), 23, 16, want, &states, true));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<float> got;
      testing::internal::CaptureStderr();
      ASSERT_TRUE(orvikasr::nemotron_encode_streaming(c.ctx, frames.data(), 23, 16, got,
                                                      c.own_states ? nullptr : &states, true));
      const std::string err = testing::internal::GetCapturedStderr();
      // Equal frames cannot tell which form ran, so the log line is what proves it, in both
      // directions.
      EXPECT_EQ(err.find("GPU-cache chunked encoder done") != std::string::npos, c.device) << err;
      ASSERT_EQ(got.size(), want.size());
      float worst = 0.0f;
      for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
      EXPECT_LT(worst, 1e-4f);
    }
  }
}

// One context runs both forms on the same frames. The device copy of the weights must be absent
// after the host form and present after the device form, so it is made on first use and not at
// load.
TEST_F(NemotronFile, DevicePromptKernelGivesTheHostFormsFrames) {
  const GgufModel m = nemo_giga_test::nemotron_model(NemotronOptions{});
  NemotronCtx dev(nemo_giga_test::open_nemotron(m, dir_ / "dev.gguf", true));
  ASSERT_TRUE(dev);
  const std::vector<float> frames = nemo_giga_test::uniform(static_cast<size_t>(5 * 16), -1.0f, 1.0f, 12);
  dev->prompt_id = 2;
  // Two copies, because each call writes its result over its input.
  std::vector<float> host = frames, device = frames;
  orvikasr::nemotron_apply_prompt_kernel(dev.ctx, host, 5, 16);
  EXPECT_EQ(dev->prompt_dev_w0, nullptr);
  {
    ScopedEnv on("ORVIKASR_NEMOTRON_GPU_PROMPT", "1");
    orvikasr::nemotron_apply_prompt_kernel(dev.ctx, device, 5, 16);
  }
  EXPECT_NE(dev->prompt_dev_w0, nullptr);
  for (size_t i = 0; i < host.size(); ++i) EXPECT_NEAR(device[i], host[i], 1e-4f) << i;
}

// Random decoder weights and random frames: a mix of tokens and blanks.
struct DecodeRun {
  // The order of members matters: `dir` is declared before `ctx` because the context's initialiser
  // writes its file there, and the context is then freed before the directory object goes.
  TempDir dir;
  NemotronCtx ctx;
  std::vector<float> frames;
  int32_t T = 40;
  explicit DecodeRun(uint32_t pred_layers, uint32_t seed = 5)
      : ctx(nemo_giga_test::open_nemotron(
            [&] {
              // The options are built inside the initialiser list because the context wrapper can
              // be neither copied nor assigned later.
              NemotronOptions o;
              o.pred_layers = pred_layers;
              o.seed = seed;
              o.n_layers = 1;
              return nemo_giga_test::nemotron_model(o);
            }(),
            dir / "d.gguf")) {
    // The frames use a seed next to the model's, so another seed changes weights and input
    // together.
    frames = nemo_giga_test::uniform(static_cast<size_t>(T * 16), -2.0f, 2.0f, seed + 1);
  }
};

void expect_same_tokens(const std::vector<nemotron_decoded_token>& a, const std::vector<nemotron_decoded_token>& b,
                        float tol) {
  // A fatal failure here returns from this helper only, not from the calling test; it keeps the
  // loop from reading past the shorter list. Ids and frame spans must match exactly, and only the
  // probability has a tolerance.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].id, b[i].id) << i;
    EXPECT_EQ(a[i].f0, b[i].f0) << i;
    EXPECT_EQ(a[i].f1, b[i].f1) << i;
    EXPECT_NEAR(a[i].p, b[i].p, tol) << i;
  }
}

TEST(NemotronDecode, BatchedEqualsDefaultAndBothShowSeveralTokensOnAFrame) {
  for (uint32_t layers : {1u, 2u}) {
    for (uint32_t seed : {5u, 17u, 29u}) {
      SCOPED_TRACE(testing::Message() << layers << " layers, seed " << seed);
      DecodeRun r(layers, seed);
      ASSERT_TRUE(r.ctx);
      const auto a = orvikasr::nemotron_decode_greedy(r.ctx.ctx, r.frames.data(), r.T, 16);
      const auto b = orvikasr::nemotron_decode_batched(r.ctx.ctx, r.frames.data(), r.T, 16);
      // Two empty results would compare as equal, so at least one token is required for the
      // comparison to mean anything.
      EXPECT_FALSE(a.empty());
      expect_same_tokens(a, b, 1e-5f);
    }
  }
}

TEST(NemotronDecode, PlainLoopsEqualBlas) {
  DecodeRun r(2);
  ASSERT_TRUE(r.ctx);
  // 0 selects BLAS, 1 the plain loops, and -1 hands the choice back. The setting belongs to no
  // context and would outlast this test, so it is put back before the comparisons.
  orvikasr::core_transducer::detail::set_force_scalar_for_tests(0);
  const auto blas = orvikasr::nemotron_decode_greedy(r.ctx.ctx, r.frames.data(), r.T, 16);
  const auto blas_b = orvikasr::nemotron_decode_batched(r.ctx.ctx, r.frames.data(), r.T, 16);
  orvikasr::core_transducer::detail::set_force_scalar_for_tests(1);
  const auto plain = orvikasr::nemotron_decode_greedy(r.ctx.ctx, r.frames.data(), r.T, 16);
  const auto plain_b = orvikasr::nemotron_decode_batched(r.ctx.ctx, r.frames.data(), r.T, 16);
  orvikasr::core_transducer::detail::set_force_scalar_for_tests(-1);
  EXPECT_FALSE(blas.empty());
  expect_same_tokens(blas, plain, 1e-5f);
  expect_same_tokens(blas_b, plain_b, 1e-5f);
}

TEST(NemotronDecode, StepGraphsEqualHostSteps) {
  for (uint32_t layers : {1u, 2u}) {
    SCOPED_TRACE(layers);
    DecodeRun r(layers);
    ASSERT_TRUE(r.ctx);
    std::vector<nemotron_decoded_token> host, cached, per_step;
    {
      // Each mode's variable lives in a block of its own, so the host setting is gone before the
      // graph setting is made.
      ScopedEnv mode("ORVIKASR_NEMOTRON_GGML_DECODE", "0");
      EXPECT_FALSE(orvikasr::nemotron_step_graphs_wanted(r.ctx.ctx));
      host = orvikasr::nemotron_decode_greedy(r.ctx.ctx, r.frames.data(), r.T, 16);
    }
    {
      ScopedEnv mode("ORVIKASR_NEMOTRON_GGML_DECODE", "1");
      EXPECT_TRUE(orvikasr::nemotron_step_graphs_wanted(r.ctx.ctx));
      cached = orvikasr::nemotron_decode_greedy(r.ctx.ctx, r.frames.data(), r.T, 16);
      // Adds to the variable above, which still holds: the step graphs stay on and are used per
      // step instead of cached. All three results must agree.
      ScopedEnv per("ORVIKASR_RNNT_GGML_PERSTEP", "1");
      per_step = orvikasr::nemotron_decode_greedy(r.ctx.ctx, r.frames.data(), r.T, 16);
    }
    EXPECT_FALSE(host.empty());
    expect_same_tokens(host, cached, 1e-4f);
    expect_same_tokens(host, per_step, 1e-4f);
  }
}

TEST(NemotronDecode, ProjectionOnTheModelBackendEqualsTheHostProjection) {
  TempDir dir;
  NemotronOptions o;
  o.n_layers = 1;
  const GgufModel m = nemo_giga_test::nemotron_model(o);
  NemotronCtx host(nemo_giga_test::open_nemotron(m, dir / "h.gguf", false));
  NemotronCtx dev(nemo_giga_test::open_nemotron(m, dir / "d.gguf", true));
  ASSERT_TRUE(host);
  ASSERT_TRUE(dev);
  const std::vector<float> frames = nemo_giga_test::uniform(static_cast<size_t>(30 * 16), -2.0f, 2.0f, 31);
  const auto want = orvikasr::nemotron_decode_greedy(host.ctx, frames.data(), 30, 16);
  // Set only after the host reference has been decoded, so that `want` comes from the default
  // path.
  ScopedEnv joint("ORVIKASR_NEMOTRON_GPU_JOINT", "1");
  ScopedEnv timing("ORVIKASR_NEMOTRON_DECODE_TIMING", "");
  testing::internal::CaptureStderr();
  const auto got = orvikasr::nemotron_decode_greedy(dev.ctx, frames.data(), 30, 16);
  const std::string err = testing::internal::GetCapturedStderr();
  // This first check shows that timing lines are printed at all; only then does the missing host
  // projection line below prove that the projection ran on the model's backend.
  EXPECT_NE(err.find("nemotron: rnnt_decode"), std::string::npos) << err;
  EXPECT_EQ(err.find("nemotron_bench: joint_enc_proj"), std::string::npos) << err;  // no host projections
  EXPECT_FALSE(want.empty());
  expect_same_tokens(want, got, 1e-4f);
}

TEST(NemotronDecode, AFrameThatNeverEndsGivesTenTokensInBothDecoders) {
  // A chain longer than ten tokens on the first frame: both decoders cap it.
  TempDir dir;
  NemotronOptions o;
  // The chain has 13 tokens and would run entirely on the first frame, but each decoder stops
  // after ten and moves on. What the remaining frames yield is not checked.
  NemotronCtx ctx(nemo_giga_test::open_nemotron(
      nemo_giga_test::nemotron_chain(o, {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0}), dir / "c.gguf"));
  ASSERT_TRUE(ctx);
  const std::vector<float> frames(static_cast<size_t>(3 * 16), 0.5f);
  for (int batched = 0; batched < 2; ++batched) {
    SCOPED_TRACE(batched);
    const auto toks = batched ? orvikasr::nemotron_decode_batched(ctx.ctx, frames.data(), 3, 16)
                              : orvikasr::nemotron_decode_greedy(ctx.ctx, frames.data(), 3, 16);
    int32_t at_first = 0;
    for (const auto& t : toks) {
      if (t.f0 == 0) {
        ++at_first;
        // A token emitted on frame f0 ends at f0 + 1, however many tokens share that frame.
        EXPECT_EQ(t.f1, 1);
      }
    }
    EXPECT_EQ(at_first, 10);
  }
}

TEST(NemotronResult, TextTokensAndWordsFromDecodedPieces) {
  TempDir dir;
  NemotronOptions o;
  // A long piece and Cyrillic pieces that straddle the byte limits.
  std::string longp = "\xE2\x96\x81";
  for (int i = 0; i < 22; ++i) longp += "\xD0\xB6";  // 44 bytes of "ж"
  std::string tail;
  for (int i = 0; i < 24; ++i) tail += "\xD1\x8F";  // 48 bytes of "я"
  o.vocab = {"\xE2\x96\x81he", "llo", "\xE2\x96\x81world", "x", longp, tail};
  NemotronCtx ctx(nemo_giga_test::open_nemotron(nemo_giga_test::nemotron_model(o), dir / "r.gguf"));
  ASSERT_TRUE(ctx);
  // Times advance 8 units per encoder frame from the offset. In the second case the word runs from
  // 500 + 3 * 8 = 524 to 500 + 5 * 8 = 540. Id 99 is outside the vocabulary: it counts as a token
  // with empty text and does not extend the word.
  struct Case {
    std::vector<nemotron_decoded_token> toks;
    int64_t offset;
    std::string text;
    std::vector<std::string> words;
    std::vector<int64_t> t0, t1;
    std::vector<std::string> token_texts;
  };
  const Case cases[] = {
      {{{0, 0, 1, 0.5f}, {1, 1, 2, 0.7f}, {2, 3, 4, 0.9f}},
       0,
       "hello world",
       {"hello", "world"},
       {0, 24},
       {16, 32},
       {" he", "llo", " world"}},
      {{{1, 3, 4, 1.0f}, {3, 4, 5, 1.0f}, {99, 5, 6, 1.0f}}, 500, "llox", {"llox"}, {524}, {540}, {"llo", "x", ""}},
      {{}, 0, "", {}, {}, {}, {}},
      // 44 + 48 bytes: the second piece does not fit the word; the token text
      // of the long piece is cut at a character boundary below 47 bytes.
      {{{4, 0, 1, 0.2f}, {5, 1, 2, 0.4f}}, 0, longp.substr(3) + tail, {longp.substr(3)}, {0}, {16}, {}},
  };
  // Indexed, because the last case has extra checks. There the word ends at 16, so the second
  // piece still counts for its time although its text was left out.
  for (size_t ci = 0; ci < std::size(cases); ++ci) {
    SCOPED_TRACE(ci);
    const Case& c = cases[ci];
    nemotron_result* r = orvikasr::nemotron_build_result(ctx.ctx, c.toks, c.offset);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->text), c.text.size() > 0 && c.text[0] == ' ' ? c.text.substr(1) : c.text);
    ASSERT_EQ(r->n_words, static_cast<int32_t>(c.words.size()));
    for (int32_t i = 0; i < r->n_words; ++i) {
      EXPECT_EQ(std::string(r->words[i].text), c.words[i]);
      EXPECT_EQ(r->words[i].t0, c.t0[i]);
      EXPECT_EQ(r->words[i].t1, c.t1[i]);
    }
    EXPECT_EQ(r->n_tokens, static_cast<int32_t>(c.toks.size()));
    // An empty list is a null pointer with a count of zero, not an empty allocation.
    EXPECT_EQ(r->tokens == nullptr, c.toks.empty());
    EXPECT_EQ(r->words == nullptr, c.words.empty());
    for (size_t i = 0; i < c.token_texts.size(); ++i) EXPECT_EQ(std::string(r->tokens[i].text), c.token_texts[i]);
    if (ci == 3) {
      const std::string t0 = r->tokens[0].text;
      EXPECT_EQ(t0.size(), 45u);                              // " " and 22 two-byte letters
      EXPECT_EQ(std::string(r->tokens[1].text).size(), 46u);  // 23 letters: the 24th would be cut in half
      // The word's probability is the mean over both its tokens, (0.2 + 0.4) / 2, including the
      // one whose text did not fit.
      EXPECT_NEAR(r->words[0].p, 0.3f, 1e-6f);
    }
    nemotron_result_free(r);
  }
  nemotron_result_free(nullptr);
}

TEST(NemotronFft, ImpulseAndConstant) {
  // The output interleaves real and imaginary parts, so 512 bins need 1024 floats, with bin k at
  // 2k and 2k + 1.
  std::vector<float> in(512, 0.0f), out(1024);
  in[0] = 1.0f;
  orvikasr::nemotron_fft(in.data(), 512, out.data());
  for (int k = 0; k < 512; ++k) {
    EXPECT_NEAR(out[2 * k], 1.0f, 1e-6f);
    EXPECT_NEAR(out[2 * k + 1], 0.0f, 1e-6f);
  }
  // A constant input puts its whole sum, 512, in bin 0 and cancels in the others. The tolerance is
  // wider than for the impulse because rounding grows with sums of this size.
  std::fill(in.begin(), in.end(), 1.0f);
  orvikasr::nemotron_fft(in.data(), 512, out.data());
  EXPECT_NEAR(out[0], 512.0f, 1e-3f);
  for (int k = 1; k < 512; ++k) EXPECT_NEAR(std::hypot(out[2 * k], out[2 * k + 1]), 0.0f, 1e-3f) << k;
}

TEST_F(NemotronFile, OneLayerPredictorAndNoConvNormLoad) {
  NemotronOptions o;
  o.pred_layers = 1;
  o.conv_ln = false;
  o.prompt = false;
  GgufModel m = nemo_giga_test::nemotron_model(o);
  NemotronCtx ctx(open(m));
  ASSERT_TRUE(ctx);
  // Optional parts that the file lacks stay null in the context, and the transcription below shows
  // that the graphs are built without them.
  EXPECT_EQ(ctx->pred_w.lstm[1][0], nullptr);
  EXPECT_EQ(ctx->layers[0].conv_norm_weight, nullptr);
  const std::vector<float> pcm = nemo_giga_test::noise(8000);
  nemotron_result* r = nemotron_transcribe_ex(ctx.ctx, pcm.data(), 8000, 0);
  ASSERT_NE(r, nullptr);
  nemotron_result_free(r);
  // No samples, a null buffer and a null context each give a null result.
  EXPECT_EQ(nemotron_transcribe_ex(ctx.ctx, pcm.data(), 0, 0), nullptr);
  EXPECT_EQ(nemotron_transcribe_ex(ctx.ctx, nullptr, 10, 0), nullptr);
  EXPECT_EQ(nemotron_transcribe_ex(nullptr, pcm.data(), 10, 0), nullptr);
}

// Each edit breaks one thing in a file that otherwise loads. Opening must give null, print the
// general failure line, and name the tensor or key where the edit states one.
TEST_F(NemotronFile, FilesNoGraphCanRunAreRefusedNamingTheTensorOrKey) {
  const GgufModel base = nemo_giga_test::nemotron_model(NemotronOptions{});
  std::vector<orvikasr_testkit::SemanticEdit> edits = orvikasr_testkit::join({
      orvikasr_testkit::retyped(base, {"encoder.layers.0.norm_ff1.weight", "joint.out.bias"}, {GGML_TYPE_F16}),
      orvikasr_testkit::bad_layer_count("nemotron.n_layers"),
      orvikasr_testkit::u32_values("nemotron.blank_id", {7, 100}),
      orvikasr_testkit::u32_values("nemotron.n_fft", {500}),
  });
  // The second argument is the text the error message must contain. It can be shorter than the
  // full name, as "conv.ln" or "n_heads".
  auto edit = [&](const char* name, const char* names, std::function<void(GgufModel&)> f) {
    edits.push_back({name, std::move(f), names});
  };
  edit("short window", "preprocessor.window", [](GgufModel& m) { m.add_tensor("preprocessor.window", {300}); });
  edit("filterbank of other bands", "preprocessor.fb", [](GgufModel& m) { m.add_tensor("preprocessor.fb", {257, 8}); });
  edit("mel bands beyond the filterbank", "preprocessor.fb", [](GgufModel& m) { m.set_u32("nemotron.n_mels", 20); });
  edit("no joint output", "joint.out.weight", [](GgufModel& m) { m.drop_tensor("joint.out.weight"); });
  edit("no second LSTM layer", "decoder.lstm.1.w_ih", [](GgufModel& m) { m.drop_tensor("decoder.lstm.1.w_ih"); });
  // Four rows are too few: with 6 pieces and the blank, the joint can output 7 ids.
  edit("embedding shorter than the joint", "decoder.embed.weight", [](GgufModel& m) {
    m.add_tensor("decoder.embed.weight", {8, 4});
  });
  edit("half a prompt kernel", "prompt_kernel", [](GgufModel& m) { m.drop_tensor("prompt_kernel.2.bias"); });
  // The kernel's input must be 16 + 8 = 24 wide, the encoder frame plus one slot per prompt, so 20
  // does not fit.
  edit("prompt kernel of another width", "prompt_kernel.0.weight", [](GgufModel& m) {
    m.add_tensor("prompt_kernel.0.weight", {20, 12});
  });
  edit("half a convolution norm", "conv.ln", [](GgufModel& m) { m.drop_tensor("encoder.layers.1.conv.ln.bias"); });
  edit("heads that do not fill the width", "n_heads", [](GgufModel& m) { m.set_u32("nemotron.n_heads", 3); });
  edit("a projection of the wrong width", "encoder.pre.out.weight", [](GgufModel& m) {
    m.add_tensor("encoder.pre.out.weight", {10, 16});
  });
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    // A fresh copy for each edit, so that no earlier damage remains in the file.
    GgufModel m = base;
    e.apply(m);
    testing::internal::CaptureStderr();
    nemotron_context* ctx = open(m);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx, nullptr);
    // The check above does not stop the test, so a context that opened against expectation is
    // still freed before the next edit.
    nemotron_free(ctx);
    EXPECT_NE(err.find("nemotron: failed to load model from"), std::string::npos) << err;
    if (!e.names.empty()) {
      EXPECT_NE(err.find(e.names), std::string::npos) << err;
    }
  }
}

TEST(NemotronSession, TranscribesThePlannedWordsOnBothBackends) {
  TempDir dir;
  const auto path = dir / "chain.gguf";
  // "hello world" and "the" + "s" + ".": ▁he llo ▁world ▁the s .
  ASSERT_TRUE(nemo_giga_test::nemotron_chain(NemotronOptions{}, {0, 1, 2, 3, 4, 5}).write(path));
  const std::vector<float> pcm = nemo_giga_test::noise(16000);
  for (int gpu = 0; gpu < 2; ++gpu) {
    SCOPED_TRACE(gpu);
    orvikasr_session_params p{2, 2, gpu, 0, 0, -1};
    orvikasr_session* s = orvikasr_session_open_with_params(path.c_str(), "nemotron", &p);
    ASSERT_NE(s, nullptr);
    orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size()));
    ASSERT_NE(r, nullptr);
    std::vector<std::string> words;
    // Words are gathered across all segments, so the check does not depend on how the text is
    // split into segments.
    for (int32_t i = 0; i < orvikasr_session_result_n_segments(r); ++i) {
      for (int32_t j = 0; j < orvikasr_session_result_n_words(r, i); ++j) {
        words.emplace_back(orvikasr_session_result_word_text(r, i, j));
        EXPECT_EQ(orvikasr_session_result_word_t0(r, i, j), 0);
      }
    }
    // Only a piece with the leading marker opens a new word, so "s" and "." join "the" as one
    // word.
    EXPECT_EQ(words, (std::vector<std::string>{"hello", "world", "thes."}));
    orvikasr_session_result_free(r);
    orvikasr_session_close(s);
  }
}

TEST(NemotronSession, StreamingPathTranscribesThePlannedWordsToo) {
  TempDir dir;
  NemotronCtx ctx(
      nemo_giga_test::open_nemotron(nemo_giga_test::nemotron_chain(NemotronOptions{}, {0, 1, 2}), dir / "s.gguf"));
  ASSERT_TRUE(ctx);
  // The two variables choose the chunked encoder and the batched decoder, so this covers the pair
  // that the session test above does not request.
  ScopedEnv streaming("ORVIKASR_NEMOTRON_STREAMING", "");
  ScopedEnv batched("ORVIKASR_RNNT_BATCH", "1");
  const std::vector<float> pcm = nemo_giga_test::noise(16000);
  testing::internal::CaptureStderr();
  nemotron_result* r = nemotron_transcribe_ex(ctx.ctx, pcm.data(), static_cast<int32_t>(pcm.size()), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(r, nullptr) << err;
  EXPECT_EQ(std::string(r->text), "hello world");
  // The full encoder would give the same text, so this line is needed to show that the chunked
  // path ran.
  EXPECT_NE(err.find("nemotron: chunked encoder done"), std::string::npos) << err;
  nemotron_result_free(r);
}

}  // namespace

namespace {

// There is no expected result for an edit: it passes if opening refuses the file or if the
// transcription returns. A crash is what this sweep would reveal.
TEST(NemotronSweep, EveryKeyAndVectorEditIsRefusedOrRuns) {
  TempDir dir;
  NemotronOptions o;
  o.n_layers = 1;
  const GgufModel base = nemo_giga_test::nemotron_model(o);
  const std::vector<float> pcm = nemo_giga_test::noise(4000);
  for (const auto& e : orvikasr_testkit::kit_edits(base)) {
    SCOPED_TRACE(e.name);
    GgufModel m = base;
    e.apply(m);
    testing::internal::CaptureStderr();
    nemotron_context* ctx = nemo_giga_test::open_nemotron(m, dir / "s.gguf");
    // A changed file may load and still give no result, so the returned pointer can be null; the
    // free function accepts that.
    if (ctx != nullptr) nemotron_result_free(nemotron_transcribe_ex(ctx, pcm.data(), 4000, 0));
    nemotron_free(ctx);
    // The messages are discarded, but the capture must be closed on each pass because GoogleTest
    // allows only one at a time.
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace
