// Canary-CTC: the loader's accepted and refused files, the result codes of
// the logits, the bucketed graph against the plain one, and the greedy
// decode table with its byte ranges.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "canary_model.hpp"
#include "core/blocks/fastconformer.h"
#include "engine/kit/semantic_edits.hpp"
#include "testkit/testkit.hpp"

namespace canary_ctc_suite {
namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using canary_test::CtcCtx;
using canary_test::Options;
using orvikasr_testkit::GgufModel;

// Three bytes in UTF-8, but a single space or nothing in decoded text, so the byte offsets
// expected below are not sums of piece lengths.
const std::string kMark = "\xE2\x96\x81";

// The position in this list is the token id. Seven pieces take ids 0 to 6 and the blank follows as
// 7, which makes the head 8 wide. The decode table and the "vocab=7" log line depend on both the
// order and the count.
std::vector<std::string> pieces() { return {kMark + "the", kMark + "cat", "s", "<unk>", kMark, "<", kMark + "ab"}; }

// Returns what the loader printed to standard error, with the context, or null after a refusal,
// left in out. GoogleTest allows one capture of a stream at a time, so a caller must not already
// be capturing standard error.
std::string capture_open(const GgufModel& m, const TempDir& dir, CtcCtx& out) {
  testing::internal::CaptureStderr();
  out.ctx = canary_test::open_ctc(m, dir / "m.gguf");
  return testing::internal::GetCapturedStderr();
}

// One edit to a valid model and what must come of it. Each string in says has to occur somewhere
// in the loader's output and none in never may; order and surrounding text are not checked.
struct LoadCase {
  const char* name;
  std::function<void(GgufModel&)> edit;
  bool opens;
  std::vector<std::string> says;
  std::vector<std::string> never;
};

TEST(CanaryCtcLoad, TableOfFiles) {
  const std::vector<LoadCase> cases = {
      {"valid",
       [](GgufModel&) {},
       true,
       {"canary_ctc: vocab=7  d_model=32  n_layers=1  n_heads=4  ff=24", "BN folded into conv_dw weights for 1 layers",
        "fused Q/K/V projections for 1 layers"},
       {"layer_norm"}},
      {"missing tensors listed, then refused",
       [](GgufModel& m) { m.drop_tensor("encoder.layers.0.attn.pos_bias_u").drop_tensor("ctc.bias"); },
       false,
       {"required tensor 'encoder.layers.0.attn.pos_bias_u' not found", "required tensor 'ctc.bias' not found",
        "2 required tensor(s) missing"},
       {}},
      {"layer-norm variant needs no running statistics",
       [](GgufModel& m) {
         // The flag and the dropped tensors belong together: the file lacks both running
         // statistics, and only the layer-norm setting makes that acceptable. The absence of "BN
         // folded" in the log shows that folding was skipped.
         m.set_u32("canary_ctc.conv_norm_layer", 1);
         m.drop_tensor("encoder.layers.0.conv.bn.running_mean").drop_tensor("encoder.layers.0.conv.bn.running_var");
       },
       true,
       {"conv norm is layer_norm"},
       {"BN folded", "not found"}},
      {"depthwise weight in a block type",
       [](GgufModel& m) { m.retype_tensor("encoder.layers.0.conv.dw.weight", GGML_TYPE_Q8_0); },
       false,
       {"conv.dw.weight"},
       {"BN folded"}},
      {"blank beyond the head",
       [](GgufModel& m) { m.set_u32("canary_ctc.blank_id", 8); },
       false,
       {"canary_ctc.blank_id"},
       {}},
      {"filterbank of the wrong size",
       [](GgufModel& m) {
         // Only the band count is wrong: 257 bins are right for a 512-point transform (512 / 2 +
         // 1), but the model's front end works with 16 bands, not 8.
         m.add_tensor("preprocessor.fb", {257, 8}, GGML_TYPE_F32, 0.1f);
       },
       false,
       {"preprocessor.fb"},
       {}},
      {"window of the wrong size",
       [](GgufModel& m) { m.add_tensor("preprocessor.window", {200}, GGML_TYPE_F32, 0.1f); },
       false,
       {"preprocessor.window"},
       {}},
      {"n_fft not a power of two", [](GgufModel& m) { m.set_u32("canary_ctc.n_fft", 400); }, false, {"n_fft"}, {}},
      {"head narrower than the model",
       [](GgufModel& m) {
         // The 8 outputs fit the seven pieces and the blank; the input width of 16 does not fit
         // the model width of 32, so that dimension alone must cause the refusal.
         m.add_tensor("ctc.weight", {16, 8}, GGML_TYPE_F32, 0.5f);
       },
       false,
       {"ctc.weight"},
       {}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The model is built anew for each case, so one case's edit cannot leak into the next.
    GgufModel m = canary_test::ctc_model(Options{}, pieces());
    c.edit(m);
    CtcCtx ctx;
    const std::string err = capture_open(m, dir, ctx);
    EXPECT_EQ(static_cast<bool>(ctx), c.opens) << err;
    for (const std::string& s : c.says) EXPECT_NE(err.find(s), std::string::npos) << s << "\n" << err;
    for (const std::string& s : c.never) EXPECT_EQ(err.find(s), std::string::npos) << s << "\n" << err;
  }
}

// Runs a table of damaged or odd files through the loader. An edit that carries a name must be
// refused with that name in the message. For the others either outcome passes, but a file that
// opens is also run through the logits and the decoder, so a crash there fails the test too.
TEST(CanaryCtcLoad, SemanticEditsNeverAbort) {
  const GgufModel base = canary_test::ctc_model(Options{}, pieces());
  const auto norms = orvikasr_testkit::tensors_matching(base, {"norm", "bias"});
  const auto table = orvikasr_testkit::join({orvikasr_testkit::retyped(base, norms, {GGML_TYPE_F16, GGML_TYPE_Q8_0}),
                                             orvikasr_testkit::u32_values("canary_ctc.n_layers", {3000000u}),
                                             orvikasr_testkit::kit_edits(base)});
  const std::vector<float> pcm = canary_test::noise(8000);
  for (const auto& e : table) {
    SCOPED_TRACE(e.name);
    TempDir dir;
    GgufModel m = base;
    e.apply(m);
    CtcCtx ctx;
    const std::string err = capture_open(m, dir, ctx);
    if (!e.names.empty()) {
      EXPECT_FALSE(ctx);
      EXPECT_NE(err.find(e.names), std::string::npos) << err;
    }
    if (ctx) {
      float* logits = nullptr;
      int t = 0, v = 0;
      // A non-zero code is acceptable here, since the point is to get through the call. The logits
      // are released on both paths, and free does nothing when the pointer is still null.
      if (canary_ctc_compute_logits(ctx.ctx, pcm.data(), static_cast<int>(pcm.size()), &logits, &t, &v) == 0) {
        canary_ctc_decode_result_free(canary_ctc_greedy_decode_with_probs(ctx.ctx, logits, t, v));
      }
      std::free(logits);
    }
  }
}

// The starting values are ones a successful call would not give, so an output that was never
// written shows up as 99 or -7 instead of passing for a zero.
struct Logits {
  int rc = 99;
  std::vector<float> v;
  int T = -7, V = -7;
};

// Copies the T * V floats, one row of V per frame, and frees the callee's buffer, so callers own
// nothing. After a failure v stays empty and rc tells why; callers check rc before using the rest.
Logits logits_of(canary_ctc_context* ctx, const std::vector<float>& pcm) {
  Logits out;
  float* p = nullptr;
  out.rc = canary_ctc_compute_logits(ctx, pcm.data(), static_cast<int>(pcm.size()), &p, &out.T, &out.V);
  if (out.rc == 0) out.v.assign(p, p + static_cast<size_t>(out.T) * out.V);
  std::free(p);
  return out;
}

TEST(CanaryCtcLogits, CodesAndFrameCounts) {
  TempDir dir;
  const std::vector<float> one_second = canary_test::noise(16000);
  {
    CtcCtx ctx(canary_test::open_ctc(canary_test::ctc_model(Options{}, pieces()), dir / "a.gguf"));
    ASSERT_TRUE(ctx);
    const Logits l = logits_of(ctx.ctx, one_second);
    EXPECT_EQ(l.rc, 0);
    // 101 mel frames -> 51 -> 26 -> 13 encoder frames; vocabulary + blank.
    EXPECT_EQ(l.T, 13);
    // Each of the three subsampling stages halves the frame count, rounding up; the width is the
    // seven pieces plus the blank.
    EXPECT_EQ(l.V, 8);
    for (float x : l.v) ASSERT_TRUE(std::isfinite(x));
    // Too short for one frame, and no samples at all.
    float* p = reinterpret_cast<float*>(0x1);
    int t = -7, v = -7;
    // A failed call must leave its outputs alone. The pointer value 0x1 is a marker that is only
    // compared, never read through or freed.
    EXPECT_EQ(canary_ctc_compute_logits(ctx.ctx, one_second.data(), 0, &p, &t, &v), -1);
    EXPECT_EQ(p, reinterpret_cast<float*>(0x1));
    EXPECT_EQ(t, -7);
    // One encoder frame covers 8 mel frames of 160 samples: 1280 samples at 16 kHz are 80 ms, or 8
    // centiseconds.
    EXPECT_EQ(canary_ctc_frame_dur_cs(ctx.ctx), 8);
  }
  {
    GgufModel m = canary_test::ctc_model(Options{}, pieces());
    // The window is optional for opening but needed for computing: the file loads, and the logits
    // call then returns -1 without printing anything.
    m.drop_tensor("preprocessor.window");
    CtcCtx ctx(canary_test::open_ctc(m, dir / "b.gguf"));
    ASSERT_TRUE(ctx);
    testing::internal::CaptureStderr();
    float* p = reinterpret_cast<float*>(0x1);
    int t = -7, v = -7;
    EXPECT_EQ(canary_ctc_compute_logits(ctx.ctx, one_second.data(), 16000, &p, &t, &v), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(p, reinterpret_cast<float*>(0x1));
    EXPECT_EQ(v, -7);
  }
  {
    // No conformer layer at all: the head reads the subsampled features.
    ScopedEnv none("ORVIKASR_FC_MAX_LAYERS", "0");
    CtcCtx ctx(canary_test::open_ctc(canary_test::ctc_model(Options{}, pieces()), dir / "c.gguf"));
    ASSERT_TRUE(ctx);
    const Logits l = logits_of(ctx.ctx, one_second);
    EXPECT_EQ(l.rc, 0);
    // The frame count is the same as with a layer, since it is settled by the subsampling alone.
    EXPECT_EQ(l.T, 13);
  }
}

TEST(CanaryCtcLogits, BucketedFramesMatchThePlainGraph) {
  TempDir dir;
  const GgufModel m = canary_test::ctc_model(Options{}, pieces());
  // The order of opening matters. This context opens before ORVIKASR_FC_BUCKET is set, yet it
  // computes while the variable is set, so the comparison rests on the bucket size being read at
  // open time.
  CtcCtx plain(canary_test::open_ctc(m, dir / "a.gguf"));
  ASSERT_TRUE(plain);
  ScopedEnv bucket("ORVIKASR_FC_BUCKET", "64");
  CtcCtx bucketed(canary_test::open_ctc(m, dir / "b.gguf"));
  ASSERT_TRUE(bucketed);
  // The same bucketed graphs with the subsampler's first stages as separate
  // nodes: the fused node masks the padded frames as they do.
  CtcCtx staged(canary_test::open_ctc(m, dir / "c.gguf"));
  ASSERT_TRUE(staged);
  // 101 mel frames padded to 128, then 90 frames in the same graph, then 56.
  for (size_t n : {16000u, 14300u, 8900u}) {
    // With a hop of 160, 14300 samples give 89 + 1 frames and 8900 give 55 + 1. The first two
    // lengths therefore pad to 128 and share a graph, while 56 pads to 64 and needs another one.
    SCOPED_TRACE(n);
    const std::vector<float> pcm = canary_test::noise(n, static_cast<uint32_t>(n));
    const Logits a = logits_of(plain.ctx, pcm);
    const Logits b = logits_of(bucketed.ctx, pcm);
    Logits c;
    {
      // Set around the compute call, not the open, and removed again at the end of the block so
      // that the next length's plain and bucketed runs use the fused node.
      ScopedEnv separate("ORVIKASR_FC_FUSED_STAGES", "0");
      c = logits_of(staged.ctx, pcm);
    }
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(b.rc, 0);
    ASSERT_EQ(c.rc, 0);
    ASSERT_EQ(b.v.size(), c.v.size());
    // The tolerance is relative for logits above 1 in size and absolute below, so values near zero
    // do not demand impossible precision.
    for (size_t i = 0; i < b.v.size(); ++i) ASSERT_NEAR(b.v[i], c.v[i], 1e-4f * std::max(1.0f, std::fabs(c.v[i]))) << i;
    ASSERT_EQ(a.T, b.T);
    ASSERT_EQ(a.V, b.V);
    float worst = 0.0f, scale = 0.0f;
    for (size_t i = 0; i < a.v.size(); ++i) {
      worst = std::max(worst, std::fabs(a.v[i] - b.v[i]));
      scale = std::max(scale, std::fabs(a.v[i]));
    }
    // The padded frames reach the valid ones only through the subsampling's
    // border taps and the rounding of the masked attention.
    EXPECT_LT(worst, 0.05f * std::max(scale, 1.0f)) << "worst " << worst << " of " << scale;
  }
}

TEST(CanaryCtcLogits, ProfileReportsEveryNodeAndChangesNothing) {
  TempDir dir;
  CtcCtx ctx(canary_test::open_ctc(canary_test::ctc_model(Options{}, pieces()), dir / "m.gguf"));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = canary_test::noise(16000);
  // The unprofiled run comes first, on the same context, so the variable set afterwards has to
  // take effect at compute time.
  const Logits plain = logits_of(ctx.ctx, pcm);
  ASSERT_EQ(plain.rc, 0);
  ScopedEnv profile("ORVIKASR_FC_PROFILE", "1");
  testing::internal::CaptureStderr();
  const Logits profiled = logits_of(ctx.ctx, pcm);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(profiled.rc, 0);
  // Exact equality is intended: profiling may observe the nodes but must not alter a single value.
  EXPECT_EQ(profiled.v, plain.v);
  EXPECT_NE(err.find("  cc_profile: total "), std::string::npos) << err;
  EXPECT_NE(err.find("MUL_MAT f32 [32x"), std::string::npos) << err;
  // The shares add up to about 100 %.
  double sum = 0.0;
  size_t at = 0;
  // Finds each percent sign and steps back over the digits and dots before it, so "12.5%" adds
  // 12.5. A sign with no number directly before it adds nothing.
  while ((at = err.find("%", at + 1)) != std::string::npos) {
    size_t b = at;
    while (b > 0 && (std::isdigit(static_cast<unsigned char>(err[b - 1])) || err[b - 1] == '.')) --b;
    if (b < at) sum += std::atof(err.substr(b, at - b).c_str());
  }
  // The slack absorbs the rounding of the printed shares.
  EXPECT_NEAR(sum, 100.0, 1.5) << err;
}

bool python_has_numpy() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// Compares the whole network with a numpy pass over the same GGUF file, once for each way the
// convolution module can be set up. Both sides start from the same mel features, so a difference
// points to the encoder or the head, not to the front end.
TEST(CanaryCtcLogits, MatchNumpyInEveryConvolutionVariant) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  struct Variant {
    const char* name;
    std::function<void(GgufModel&)> edit;
  };
  const std::vector<Variant> variants = {
      {"batch norm folded", [](GgufModel&) {}},
      {"layer norm in the graph", [](GgufModel& m) { m.set_u32("canary_ctc.conv_norm_layer", 1); }},
      {"scaled input, F16 depthwise",
       [](GgufModel& m) {
         m.set_u32("canary_ctc.xscaling", 2);
         // Both layers are converted, as the model here has two. F16 is accepted for this weight,
         // whereas the load table expects Q8_0 to be refused.
         m.retype_tensor("encoder.layers.0.conv.dw.weight", GGML_TYPE_F16);
         m.retype_tensor("encoder.layers.1.conv.dw.weight", GGML_TYPE_F16);
       }},
  };
  Options o;
  o.enc_layers = 2;
  const std::vector<float> pcm = canary_test::noise(12000);
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    TempDir dir;
    GgufModel m = canary_test::ctc_model(o, pieces());
    v.edit(m);
    CtcCtx ctx(canary_test::open_ctc(m, dir / "m.gguf"));
    ASSERT_TRUE(ctx);
    const Logits got = logits_of(ctx.ctx, pcm);
    ASSERT_EQ(got.rc, 0);
    // The same front end: 75 + 1 frames.
    int32_t t_mel = 0;
    // Uses the window and filterbank stored in the model under test, so these features match the
    // ones the logits call computed from the same samples.
    const std::vector<float> mel = orvikasr::fc_compute_mel(pcm.data(), 12000, m.values("preprocessor.window"),
                                                            m.values("preprocessor.fb"), 512, 160, 16, true, t_mel);
    ASSERT_EQ(t_mel, 76);
    std::ofstream(dir / "mel.f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(mel.data()), static_cast<std::streamsize>(mel.size() * sizeof(float)));
    // The single quotes keep paths with spaces in one piece for the shell. The mel file is already
    // complete here, because its temporary stream closed with the statement above.
    const std::string cmd = "/usr/bin/python3 '" CANARY_TEST_DIR "/reference.py' ctc '" + (dir / "m.gguf").string() +
                            "' '" + (dir / "mel.f32").string() + "' " + std::to_string(t_mel) + " '" +
                            (dir / "out.f32").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(dir / "out.f32", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> want(bytes.size() / sizeof(float));
    std::memcpy(want.data(), bytes.data(), want.size() * sizeof(float));
    // The sizes must agree before the values are compared by index. 76 mel frames halve to 38, 19
    // and 10, and 10 frames of 8 logits make 80 floats.
    ASSERT_EQ(got.v.size(), want.size());
    float worst = 0.0f;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got.v[i] - want[i]));
    // The flash path rounds the position term to 16 bits inside its mask.
    EXPECT_LT(worst, 5e-3f);
  }
}

// The five arrays run in parallel, one entry for each token kept. t0 and t1 are the first and last
// frame of its run, both inclusive; offs and lens are bytes into the final text, after the leading
// space is gone.
struct DecodeCase {
  const char* name;
  std::vector<int32_t> best;  // per frame
  std::string text;
  std::vector<int32_t> ids, t0, t1, offs, lens;
};

TEST(CanaryCtcDecode, TableOfRuns) {
  TempDir dir;
  // Pieces: 0 ▁the, 1 ▁cat, 2 s, 3 <unk>, 4 ▁, 5 <, 6 ▁ab; blank 7.
  GgufModel m = canary_test::ctc_model(Options{}, pieces());
  CtcCtx ctx(canary_test::open_ctc(m, dir / "m.gguf"));
  ASSERT_TRUE(ctx);
  const int32_t B = 7;
  // In the first case frames 0 and 1 merge into one "s", the blank at frame 2 ends that run, and
  // frame 3 starts a second "s". Frames 4 and 5 give " cat", 4 bytes at offset 2, because the mark
  // became a space. Ids 0 and 4 show the other extreme: the final space is trimmed from the text,
  // but its token stays with offset 3 and length 0.
  const std::vector<DecodeCase> cases = {
      {"repeats merge inside a run only",
       {2, 2, B, 2, 1, 1},
       "ss cat",
       {2, 2, 1},
       {0, 3, 4},
       {1, 3, 5},
       {0, 1, 2},
       {1, 1, 4}},
      {"first word loses its space", {0, 0, 1}, "the cat", {0, 1}, {0, 2}, {1, 2}, {0, 3}, {3, 4}},
      {"control pieces leave no trace", {0, 3, 3, 1}, "the cat", {0, 1}, {0, 3}, {0, 3}, {0, 3}, {3, 4}},
      {"a one-byte < is text", {5, B, 2}, "<s", {5, 2}, {0, 2}, {0, 2}, {0, 1}, {1, 1}},
      {"a lone space at the end keeps its entry", {0, 4}, "the", {0, 4}, {0, 1}, {0, 1}, {0, 3}, {3, 0}},
      {"all blank", {B, B, B}, "", {}, {}, {}, {}, {}},
      {"word-start piece with three letters", {6, B, 0}, "ab the", {6, 0}, {0, 2}, {0, 2}, {0, 2}, {2, 4}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int T = static_cast<int>(c.best.size()), V = 8;
    std::vector<float> logits(static_cast<size_t>(T * V), 0.0f);
    // One logit of 5 among zeros makes the intended id the clear winner of its frame.
    for (int t = 0; t < T; ++t) logits[static_cast<size_t>(t * V + c.best[static_cast<size_t>(t)])] = 5.0f;
    canary_ctc_decode_result* r = canary_ctc_greedy_decode_with_probs(ctx.ctx, logits.data(), T, V);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->text), c.text);
    // Checked with ASSERT because the loop below indexes the expected arrays by this count.
    ASSERT_EQ(r->n_tokens, static_cast<int32_t>(c.ids.size()));
    for (int32_t i = 0; i < r->n_tokens; ++i) {
      EXPECT_EQ(r->token_ids[i], c.ids[static_cast<size_t>(i)]) << i;
      EXPECT_EQ(r->t0[i], c.t0[static_cast<size_t>(i)]) << i;
      EXPECT_EQ(r->t1[i], c.t1[static_cast<size_t>(i)]) << i;
      EXPECT_EQ(r->byte_offsets[i], c.offs[static_cast<size_t>(i)]) << i;
      EXPECT_EQ(r->byte_lengths[i], c.lens[static_cast<size_t>(i)]) << i;
      // The softmax of one 5 and seven zeros: 148.4 / (148.4 + 7), about 0.955. Every frame has
      // the same peak, so a merged run has this value whether its frames are averaged or one is
      // picked.
      const double p = std::exp(5.0) / (std::exp(5.0) + V - 1);
      EXPECT_NEAR(r->probs[i], p, 1e-5) << i;
    }
    // All blanks is a success with nothing in it: the result itself is not null, its text is empty
    // and its id array is null.
    if (r->n_tokens == 0) {
      EXPECT_EQ(r->token_ids, nullptr);
    }
    canary_ctc_decode_result_free(r);
  }
}

TEST(CanaryCtcDecode, EdgesOfTheArguments) {
  TempDir dir;
  CtcCtx ctx(canary_test::open_ctc(canary_test::ctc_model(Options{}, pieces()), dir / "m.gguf"));
  ASSERT_TRUE(ctx);
  const float one = 3.0f;
  // A null context, null logits, no frames and no columns each give null, unlike the empty result
  // that blank frames give.
  EXPECT_EQ(canary_ctc_greedy_decode_with_probs(nullptr, &one, 1, 1), nullptr);
  EXPECT_EQ(canary_ctc_greedy_decode_with_probs(ctx.ctx, nullptr, 1, 1), nullptr);
  EXPECT_EQ(canary_ctc_greedy_decode_with_probs(ctx.ctx, &one, 0, 1), nullptr);
  EXPECT_EQ(canary_ctc_greedy_decode_with_probs(ctx.ctx, &one, 1, 0), nullptr);
  // T = V = 1: id 0 (▁the) with probability 1.
  canary_ctc_decode_result* r = canary_ctc_greedy_decode_with_probs(ctx.ctx, &one, 1, 1);
  ASSERT_NE(r, nullptr);
  // The width passed in need not be that of the head. With one column the blank id 7 is out of
  // reach, so id 0 counts as a token.
  ASSERT_EQ(r->n_tokens, 1);
  EXPECT_FLOAT_EQ(r->probs[0], 1.0f);
  canary_ctc_decode_result_free(r);
  canary_ctc_decode_result_free(nullptr);
  // Equal maxima: the lower id wins.
  const std::vector<float> tie = {0.0f, 2.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  r = canary_ctc_greedy_decode_with_probs(ctx.ctx, tie.data(), 1, 8);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->n_tokens, 1);
  EXPECT_EQ(r->token_ids[0], 1);
  canary_ctc_decode_result_free(r);
  // A file without a token list decodes to nothing.
  GgufModel bare = canary_test::ctc_model(Options{}, {});
  // With no pieces the blank has to move from 7 to 0, since an id beyond the head is refused at
  // load.
  bare.set_u32("canary_ctc.blank_id", 0);
  CtcCtx none(canary_test::open_ctc(bare, dir / "bare.gguf"));
  ASSERT_TRUE(none);
  const std::vector<float> two = {1.0f, 0.0f};
  // Only the first float is read, as T and V are both 1. The best id is then 0, the blank, so the
  // answer is an empty result and not null.
  r = canary_ctc_greedy_decode_with_probs(none.ctx, two.data(), 1, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "");
  EXPECT_EQ(r->n_tokens, 0);
  canary_ctc_decode_result_free(r);
}

}  // namespace
}  // namespace canary_ctc_suite
