// The shared front end and block: low-frame-rate rows, CMVN, the position
// table, the SANM block against numpy (with flash attention against the
// explicit product), and Paraformer's CIF predictor and text assembly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/blocks/sanm.h"
#include "families/paraformer/paraformer_impl.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "sanm_models.hpp"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::TempDir;
using namespace orvikasr;

// Frames whose values name their index: frame f holds f * 100 + bin.
std::vector<float> indexed_frames(int32_t n, int32_t bins) {
  std::vector<float> f(static_cast<size_t>(n) * bins);
  for (int32_t i = 0; i < n; ++i) {
    // Values stay below 2^24, so every one is exact in float and the tests can compare with
    // EXPECT_EQ. Frame 93, bin 2 holds 9302.
    for (int32_t b = 0; b < bins; ++b) f[static_cast<size_t>(i) * bins + b] = static_cast<float>(i * 100 + b);
  }
  return f;
}

// In the table rows is n_frames / lfr_n rounded up: 97, 98 and 100 frames with a hop of 6 all give
// 17. last_row must hold lfr_m entries, because the check loop indexes it up to lfr_m - 1.
struct LfrCase {
  int32_t n_frames, lfr_m, lfr_n, rows;
  std::vector<int32_t> last_row;  // source frame of each stacked frame of the last row
};

// With lfr_m 7 the window reaches three frames to the left, so row 16 starts at source frame 16 *
// 6 - 3 = 93. With 100 frames it ends at 99; with 98 frames the slots past frame 97 repeat 97.
// With lfr_m 2 and hop 3, row 1 starts at frame 3 with no left padding.
TEST(SanmFrontEnd, LfrRowsAndTheirFrames) {
  const std::vector<LfrCase> cases = {
      {100, 7, 6, 17, {93, 94, 95, 96, 97, 98, 99}},
      {98, 7, 6, 17, {93, 94, 95, 96, 97, 97, 97}},
      {97, 7, 6, 17, {93, 94, 95, 96, 96, 96, 96}},
      {1, 7, 6, 1, {0, 0, 0, 0, 0, 0, 0}},
      {5, 1, 1, 5, {4}},
      {6, 2, 3, 2, {3, 4}},
  };
  const int32_t bins = 3;
  for (const LfrCase& c : cases) {
    SCOPED_TRACE(c.n_frames);
    const std::vector<float> frames = indexed_frames(c.n_frames, bins);
    // Starts at a value that is no valid row count, so the assertion below shows that the call
    // wrote it.
    int32_t t = -1;
    const std::vector<float> out = core_sanm::apply_lfr(frames.data(), c.n_frames, bins, c.lfr_m, c.lfr_n, t);
    ASSERT_EQ(t, c.rows);
    ASSERT_EQ(out.size(), static_cast<size_t>(c.rows) * bins * c.lfr_m);
    // The output is row-major: each row is lfr_m source frames of `bins` values laid end to end.
    // The row count and size are asserted first, since this address would be out of bounds if they
    // were wrong.
    const float* last = &out[static_cast<size_t>(c.rows - 1) * bins * c.lfr_m];
    for (int32_t k = 0; k < c.lfr_m; ++k) {
      for (int32_t b = 0; b < bins; ++b) EXPECT_EQ(last[k * bins + b], static_cast<float>(c.last_row[k] * 100 + b));
    }
    if (c.lfr_m == 7) {
      // The first row repeats frame 0 three times in front.
      for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(out[static_cast<size_t>(k) * bins], 0.0f);
    }
  }
  // lfr 1/1 leaves the frames as they are.
  const std::vector<float> frames = indexed_frames(9, bins);
  int32_t t = 0;
  EXPECT_EQ(core_sanm::apply_lfr(frames.data(), 9, bins, 1, 1, t), frames);
}

// Each entry breaks one argument and keeps the others usable: null frames, no frames, no bins,
// zero stack width, negative hop. A refusal must give an empty vector and also set the row count
// to 0, so t starts at 99.
TEST(SanmFrontEnd, LfrRefusesBadArgumentsWithNoRows) {
  const std::vector<float> frames = indexed_frames(4, 2);
  struct Bad {
    const float* frames;
    int32_t n, bins, m, hop;
  };
  for (const Bad& b : {Bad{nullptr, 4, 2, 7, 6}, Bad{frames.data(), 0, 2, 7, 6}, Bad{frames.data(), 4, 0, 7, 6},
                       Bad{frames.data(), 4, 2, 0, 6}, Bad{frames.data(), 4, 2, 7, -1}}) {
    int32_t t = 99;
    EXPECT_TRUE(core_sanm::apply_lfr(b.frames, b.n, b.bins, b.m, b.hop, t).empty());
    EXPECT_EQ(t, 0);
  }
}

// The normalisation works in place, with one shift and one scale per bin reused for each frame.
// Frame 0 gives (1 + 10) * 2 = 22 and (2 - 1) * 0.5 = 0.5; frame 1 gives 26 and 1.5.
TEST(SanmFrontEnd, CmvnAddsTheShiftThenScales) {
  std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f};
  const std::vector<float> shift = {10.0f, -1.0f};
  const std::vector<float> scale = {2.0f, 0.5f};
  core_sanm::apply_cmvn(x.data(), 2, 2, shift.data(), scale.data());
  // (x + shift) * scale, not x * scale + shift.
  EXPECT_EQ(x, (std::vector<float>{22.0f, 0.5f, 26.0f, 1.5f}));
  // A zero shift and unit scale must return the same floats exactly. The values span tiny to huge,
  // so a detour through some other offset or scale would show up as rounding.
  std::vector<float> y = {0.1f, -7.25f, 3.3e-8f, 1e20f};
  const std::vector<float> before = y;
  const std::vector<float> zero(2, 0.0f), one(2, 1.0f);
  core_sanm::apply_cmvn(y.data(), 2, 2, zero.data(), one.data());
  EXPECT_EQ(y, before);
}

// A window needs 400 samples, and 399 give no row rather than a padded one. One window gives one
// row of 7 * 80 = 560 values in which all seven stacked frames are the same frame, as there is no
// neighbour to stack.
TEST(SanmFrontEnd, FeaturesNeedOneWholeFrame) {
  const std::vector<float> pcm = sanm_test::noise(400);
  core_sanm::FrontEnd fe;
  int32_t t = -1;
  EXPECT_TRUE(core_sanm::features(pcm.data(), 399, fe, t).empty());
  EXPECT_EQ(t, 0);
  const std::vector<float> one = core_sanm::features(pcm.data(), 400, fe, t);
  ASSERT_EQ(t, 1);
  ASSERT_EQ(one.size(), 560u);
  for (int k = 1; k < 7; ++k) {
    for (int b = 0; b < 80; ++b) EXPECT_EQ(one[static_cast<size_t>(k) * 80 + b], one[static_cast<size_t>(b)]);
  }
  // 100 frames: 400 + 99 * 160 samples.
  const std::vector<float> longer = sanm_test::noise(400 + 99 * 160);
  // 100 frames at the default hop round up to 17 rows, the same count as the 100-frame case of the
  // stacking table.
  core_sanm::features(longer.data(), static_cast<int32_t>(longer.size()), fe, t);
  EXPECT_EQ(t, 17);
}

// Each row of width 8 holds four sines and then four cosines. The rates fall from exp(0) = 1 at i
// = 0 to exp(-9.2103405), about 0.0001, at i = 3, and row t is evaluated at position t + 1.
TEST(SanmFrontEnd, PositionsCountFromOne) {
  const std::vector<float> pe = core_sanm::pos_table(8, 3);
  const float c = -9.2103405f / 3.0f;
  for (int t = 0; t < 3; ++t) {
    for (int i = 0; i < 4; ++i) {
      const float w = std::exp(c * static_cast<float>(i));
      EXPECT_NEAR(pe[static_cast<size_t>(t) * 8 + i], std::sin((t + 1) * w), 1e-6f);
      EXPECT_NEAR(pe[static_cast<size_t>(t) * 8 + 4 + i], std::cos((t + 1) * w), 1e-6f);
    }
  }
  EXPECT_NEAR(pe[0], std::sin(1.0f), 1e-6f);  // not sin(0)
  // Width 5 has room for two sines and two cosines, so the last column stays 0: index 4 in row 0
  // and index 9 in row 1. Width 1 has no pair at all and the whole table is 0.
  const std::vector<float> odd = core_sanm::pos_table(5, 2);
  EXPECT_EQ(odd[4], 0.0f);
  EXPECT_EQ(odd[9], 0.0f);
  for (float v : core_sanm::pos_table(1, 4)) EXPECT_EQ(v, 0.0f);
}

// --- The block against numpy ---------------------------------------------

bool python_has_numpy() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// Raw floats in host byte order with no header, so the reader has to know the shape. The temporary
// stream closes at the end of the statement, and the file is therefore complete before the Python
// process starts.
void write_f32(const std::filesystem::path& p, const std::vector<float>& v) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

// Opening at the end makes tellg return the file size. A file that cannot be opened gives an empty
// vector, and bytes beyond a multiple of four are ignored.
std::vector<float> read_f32(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  if (!f) return {};
  const auto n = static_cast<size_t>(f.tellg());
  std::vector<float> v(n / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

// Vectors of different length count as 1e30 apart, so a missing or short result fails whatever
// bound the caller uses.
float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 1e30f;
  float m = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// heads must divide d, because run() takes d / heads as the head width. The table sets residual
// only where in_dim equals d, since the input can be added to the output only when both have the
// same width.
struct BlockCase {
  const char* name;
  int32_t in_dim, d, heads, kernel, T;
  bool residual, biases;
};

// Runs one block on the CPU from host arrays; the arrays are written to
// `dir` for the numpy pass as they go in.
class BlockRun {
 public:
  BlockRun(const BlockCase& c, const std::filesystem::path& dir) : c_(c), dir_(dir) {
    // Zero-initialised parameters leave no_alloc false, so each tensor gets its data inside the
    // context and t->data can be written directly. The 64 MiB must hold the weights, the graphs
    // and the results of both run() calls.
    ggml_init_params ip{};
    ip.mem_size = 64 * 1024 * 1024;
    ctx_ = ggml_init(ip);
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    // Draws are uniform in offset ± scale / 2: norm weights lie in 0.75 to 1.25 and x in -2 to 2.
    // All tensors share one seeded generator, so adding or reordering a make call changes the
    // values of every later tensor.
    auto make = [&](const char* name, std::vector<int64_t> shape, float scale, float offset = 0.0f) {
      ggml_tensor* t = shape.size() == 1   ? ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, shape[0])
                       : shape.size() == 2 ? ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, shape[0], shape[1])
                                           : ggml_new_tensor_3d(ctx_, GGML_TYPE_F32, shape[0], shape[1], shape[2]);
      std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
      for (float& x : v) x = offset + scale * u(rng);
      std::memcpy(t->data, v.data(), v.size() * sizeof(float));
      write_f32(dir_ / (std::string(name) + ".f32"), v);
      return t;
    };
    x_ = make("x", {c.in_dim, c.T}, 4.0f);
    l_.norm1_w = make("norm1_w", {c.in_dim}, 0.5f, 1.0f);
    l_.norm1_b = make("norm1_b", {c.in_dim}, 0.2f);
    l_.norm2_w = make("norm2_w", {c.d}, 0.5f, 1.0f);
    l_.norm2_b = make("norm2_b", {c.d}, 0.2f);
    // ggml puts the fastest-running dimension first, so a matrix is given as {input width, output
    // width}. This one maps in_dim to 3 * d, the queries, keys and values side by side.
    l_.qkv_w = make("qkv_w", {c.in_dim, 3 * c.d}, 1.0f);
    l_.out_w = make("out_w", {c.d, c.d}, 1.0f);
    // One set of `kernel` taps per model channel: the memory filter runs along time and does not
    // mix channels.
    l_.fsmn_w = make("fsmn_w", {c.kernel, 1, c.d}, 1.0f);
    l_.ffn1_w = make("ffn1_w", {c.d, 2 * c.d}, 1.0f);
    l_.ffn2_w = make("ffn2_w", {2 * c.d, c.d}, 1.0f);
    // Without biases these files are never written. The numpy command line carries no flag for
    // them, so their absence is all the script can go by.
    if (c.biases) {
      l_.qkv_b = make("qkv_b", {3 * c.d}, 0.5f);
      l_.out_b = make("out_b", {c.d}, 0.5f);
      l_.ffn1_b = make("ffn1_b", {2 * c.d}, 0.5f);
      l_.ffn2_b = make("ffn2_b", {c.d}, 0.5f);
    }
  }
  ~BlockRun() { ggml_free(ctx_); }
  // The destructor frees ctx_, so a copied object would free the same context twice.
  BlockRun(const BlockRun&) = delete;
  BlockRun& operator=(const BlockRun&) = delete;

  // Builds a new graph on the same weights and input each time, so calls with flash false and true
  // differ only in the attention path. Failures use EXPECT because gtest's ASSERT macros need a
  // function returning void.
  std::vector<float> run(bool flash) {
    core_sanm::LayerParams p;
    p.in_dim = c_.in_dim;
    p.d_model = c_.d;
    p.n_heads = c_.heads;
    p.head_dim = c_.d / c_.heads;
    p.kernel = c_.kernel;
    p.flash_attn = flash;
    EXPECT_TRUE(core_sanm::check_layer(l_, p, "test", 0));
    ggml_tensor* y = core_sanm::sanm_encoder_layer(ctx_, x_, c_.T, l_, p, c_.residual);
    ggml_cgraph* gf = ggml_new_graph(ctx_);
    ggml_build_forward_expand(gf, y);
    // The work buffer for the two threads also comes out of ctx_, on top of the graph's own
    // tensors.
    EXPECT_EQ(ggml_graph_compute_with_ctx(ctx_, gf, 2), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(y)));
    std::memcpy(out.data(), y->data, out.size() * sizeof(float));
    return out;
  }

  // Passes the shapes as positional arguments, in the order in_dim, d, heads, kernel, T, residual.
  // It reads the tensor files the constructor wrote, and a failed script gives an empty vector,
  // which the caller asserts against.
  std::vector<float> numpy() const {
    const std::string cmd = "/usr/bin/python3 '" SANM_TEST_DIR "/reference_sanm.py' block '" + dir_.string() + "' " +
                            std::to_string(c_.in_dim) + " " + std::to_string(c_.d) + " " + std::to_string(c_.heads) +
                            " " + std::to_string(c_.kernel) + " " + std::to_string(c_.T) + " " +
                            (c_.residual ? "1" : "0");
    if (std::system(cmd.c_str()) != 0) return {};
    return read_f32(dir_ / "out.f32");
  }

 private:
  BlockCase c_;
  std::filesystem::path dir_;
  ggml_context* ctx_ = nullptr;
  ggml_tensor* x_ = nullptr;
  core_sanm::Layer l_;
};

// The two fused-kernel cases have heads of 32 / 2 and 16 / 1 = 16 values; the other cases have
// heads of 2 or 4. In the one-frame case a width 5 filter has padding under four of its taps,
// which exposes a shifted centre.
TEST(SanmBlock, MatchesNumpyAndFlashEqualsExplicit) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  const std::vector<BlockCase> cases = {
      {"first block, wider input, no residual", 12, 8, 2, 5, 7, false, true},
      {"main block with residual", 8, 8, 4, 3, 9, true, true},
      {"no biases", 8, 8, 2, 3, 6, true, false},
      {"one frame sees only the centre tap", 8, 8, 2, 5, 1, true, true},
      {"FSMN width 1", 8, 8, 2, 1, 4, false, true},
      {"narrow heads over many frames", 16, 16, 8, 3, 49, true, true},
      {"heads of 16 over many frames (fused kernel)", 32, 32, 2, 3, 53, true, true},
      {"one head of 16, wider input (fused kernel)", 40, 16, 1, 5, 9, false, false},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps tensor files, such as the biases, from leaking into the
    // next case.
    TempDir dir;
    BlockRun r(c, dir.path());
    const std::vector<float> want = r.numpy();
    ASSERT_FALSE(want.empty());
    const std::vector<float> explicit_form = r.run(false);
    const std::vector<float> flash = r.run(true);
    EXPECT_LT(max_diff(explicit_form, want), 1e-3f);
    EXPECT_LT(max_diff(flash, want), 1e-3f);
    // Both forms could lie within 1e-3 of numpy on opposite sides and still be almost 2e-3 apart,
    // so they are also compared directly.
    EXPECT_LT(max_diff(flash, explicit_form), 1e-3f);
  }
}

TEST(SanmBlock, CheckRefusesEvenWidthsAndWrongShapes) {
  BlockCase c{"", 8, 8, 2, 3, 4, true, true};
  TempDir dir;
  BlockRun r(c, dir.path());
  (void)r;
  core_sanm::LayerParams p;
  p.in_dim = 8;
  p.d_model = 8;
  p.n_heads = 2;
  p.kernel = 3;
  core_sanm::Layer none;
  EXPECT_FALSE(core_sanm::check_layer(none, p, "test", 0));
  p.kernel = 4;
  EXPECT_FALSE(core_sanm::check_layer(none, p, "test", 0));
  p.kernel = 3;
  p.n_heads = 3;
  EXPECT_FALSE(core_sanm::check_layer(none, p, "test", 0));
}

// --- CIF ---------------------------------------------------------------

TEST(ParaformerCif, PredictorMatchesNumpy) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  const int32_t D = 6, T = 23;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  paraformer_impl::CifWeights w;
  // The weights and then the frames are drawn from one seeded stream, so the order of the fill
  // calls is part of the test data.
  auto fill = [&](std::vector<float>& v, size_t n, float s) {
    v.resize(n);
    for (float& x : v) x = s * u(rng);
  };
  fill(w.conv_w, static_cast<size_t>(D * D * 3), 0.4f);
  fill(w.conv_b, D, 0.2f);
  fill(w.out_w, D, 0.8f);
  w.out_b = 0.3f;
  std::vector<float> H;
  fill(H, static_cast<size_t>(T * D), 1.0f);
  TempDir dir;
  write_f32(dir / "H.f32", H);
  write_f32(dir / "conv_w.f32", w.conv_w);
  write_f32(dir / "conv_b.f32", w.conv_b);
  write_f32(dir / "out_w.f32", w.out_w);
  write_f32(dir / "out_b.f32", {w.out_b});
  const std::string cmd = "/usr/bin/python3 '" SANM_TEST_DIR "/reference_sanm.py' cif '" + dir.path().string() + "' " +
                          std::to_string(D) + " " + std::to_string(T);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The per-frame weights are compared before the token embeddings, so a failure shows whether the
  // results already differ ahead of the firing step.
  EXPECT_LT(max_diff(paraformer_impl::cif_alphas(w, H.data(), T, D), read_f32(dir / "alphas.f32")), 1e-5f);
  int32_t n = 0;
  const std::vector<float> emb = paraformer_impl::cif_predict(w, H.data(), T, D, n);
  const std::vector<float> want = read_f32(dir / "emb.f32");
  // Guards against a trivial pass: the random weights must produce more than three tokens for the
  // embedding comparison to mean something.
  EXPECT_GT(n, 3);
  EXPECT_EQ(static_cast<size_t>(n) * D, want.size());
  EXPECT_LT(max_diff(emb, want), 1e-4f);
}

struct FireCase {
  const char* name;
  std::vector<float> alphas;
  int32_t tokens;
};

// Weights add up over frames and a token fires when the sum reaches 1.0; what remains at the end
// makes one more token only if it is above 0.45. Seventeen frames of 0.5 sum to 8.5, which is
// eight tokens and a tail of 0.5, so nine.
TEST(ParaformerCif, FiringTable) {
  const std::vector<FireCase> cases = {
      {"sum reaches exactly 1.0 and fires", {0.25f, 0.25f, 0.25f, 0.25f}, 1},
      {"then the next token starts from 0", {0.5f, 0.5f, 0.25f, 0.25f, 0.25f, 0.25f}, 2},
      {"a tail of 0.45 is dropped", {0.45f}, 0},
      {"a tail of 0.4501 is a token", {0.4501f}, 1},
      {"less than 0.45 in all gives nothing", {0.1f, 0.1f, 0.1f, 0.1f}, 0},
      {"one token and a 0.5 tail", {0.75f, 0.75f}, 2},
      {"alpha 0.5 over 17 frames", std::vector<float>(17, 0.5f), 9},
  };
  for (const FireCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t T = static_cast<int32_t>(c.alphas.size());
    // Column 0 is 1 in every frame and column 1 is the frame index, so an embedding would show its
    // total weight and its weighted frame position. This loop checks only the counts and sizes.
    std::vector<float> H(static_cast<size_t>(T) * 2);
    for (int32_t t = 0; t < T; ++t) {
      H[static_cast<size_t>(t) * 2] = 1.0f;
      H[static_cast<size_t>(t) * 2 + 1] = static_cast<float>(t);
    }
    int32_t n = -1;
    const std::vector<float> emb = paraformer_impl::cif_fire(c.alphas, H.data(), T, 2, n);
    EXPECT_EQ(n, c.tokens);
    EXPECT_EQ(emb.size(), static_cast<size_t>(c.tokens) * 2);
  }
  // The frame that fires splits its weight: 0.75 + 0.25 of frame 1, the
  // other 0.5 of frame 1 starts the tail.
  std::vector<float> H = {1.0f, 0.0f, 1.0f, 1.0f};
  int32_t n = 0;
  // Token 0 is 0.75 * (1, 0) + 0.25 * (1, 1) = (1, 0.25). The tail is 0.5 * (1, 1) and is not
  // scaled up to a total weight of 1.
  const std::vector<float> emb = paraformer_impl::cif_fire({0.75f, 0.75f}, H.data(), 2, 2, n);
  ASSERT_EQ(n, 2);
  EXPECT_FLOAT_EQ(emb[0], 1.0f);
  EXPECT_FLOAT_EQ(emb[1], 0.25f);
  EXPECT_FLOAT_EQ(emb[2], 0.5f);
  EXPECT_FLOAT_EQ(emb[3], 0.5f);
}

// With full set, unused ids get the piece "z", so an id that should be dropped would leave a
// visible letter. Without it the vocabulary is shorter than the logits: one piece gives four
// entries, and id 7 has no text.
struct TextCase {
  const char* name;
  std::vector<std::string> pieces;  // the vocabulary ids 3.. in order
  std::vector<int32_t> ids;
  std::string text;
  bool full = true;  // the vocabulary padded to all ten ids
};

TEST(ParaformerText, AssemblyTable) {
  const std::vector<TextCase> cases = {
      {"continuation joins the next piece", {"ab@@", "c", "de"}, {3, 4, 5}, "abc de"},
      {"a digit after letters joins", {"ok", "7"}, {3, 4}, "ok7"},
      {"a bare @@ adds nothing and joins", {"ok", "@@", "go"}, {3, 4, 5}, "okgo"},
      {"words split by a space", {"hel@@", "lo", "world"}, {3, 4, 5}, "hello world"},
      {"no space around other scripts", {"\xE4\xBD\xA0", "ok", "\xE5\xA5\xBD"}, {3, 4, 5},
       "\xE4\xBD\xA0ok\xE5\xA5\xBD"},
      {"special ids never reach the text", {"a", "b"}, {0, 1, 2, 3, 9, 4}, "a b"},
      {"an id past the vocabulary is skipped", {"a"}, {7, 3}, "a", false},
  };
  const int32_t V = 10;  // id 9 is the last id
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> vocab = {"<blank>", "<s>", "</s>"};
    vocab.insert(vocab.end(), c.pieces.begin(), c.pieces.end());
    while (c.full && vocab.size() < 10) vocab.push_back("z");
    std::vector<float> logits(c.ids.size() * V, -1.0f);
    // One value of 3 among -1s makes the listed id the clear maximum of its row, so the table can
    // choose the decoded ids directly.
    for (size_t i = 0; i < c.ids.size(); ++i) logits[i * V + static_cast<size_t>(c.ids[i])] = 3.0f;
    EXPECT_EQ(paraformer_impl::assemble_text(logits.data(), static_cast<int32_t>(c.ids.size()), V, vocab), c.text);
  }
  // Two equal maxima: the lower id.
  const std::vector<std::string> vocab = {"<blank>", "<s>", "</s>", "x", "y", "<unk>"};
  // The width is 6 here, so id 5 is the last id and the tied ids 3 and 4 are both ordinary pieces.
  const std::vector<float> tie = {0, 0, 0, 2, 2, 0};
  EXPECT_EQ(paraformer_impl::assemble_text(tie.data(), 1, 6, vocab), "x");
}

}  // namespace
