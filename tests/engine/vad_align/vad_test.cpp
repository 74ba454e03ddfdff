// The FireRed voice-activity detector: loading and its refusals, the front
// end against the numpy reference (fixtures/vad.bin), the network (scalar
// equal to BLAS, memory taps, chunked equal to whole), the span state
// machine, progress, a detection fed in pieces against the one pass, and
// speech of espeak-ng between sox silences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/speech.hpp"
#include "families/firered_vad/firered_vad_impl.h"
#include "firered_vad.h"
#include "kernel_support.hpp"
#include "testkit/testkit.hpp"
#include "vad_model.hpp"

namespace {

namespace fv = orvikasr::firered_vad;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// Frees the context when its owner goes out of scope, also when a failed ASSERT returns from the
// test early.
struct CtxFree {
  void operator()(firered_vad_context* c) const { firered_vad_free(c); }
};
using CtxPtr = std::unique_ptr<firered_vad_context, CtxFree>;

// The file is read once and kept for the whole run, so the returned reference stays valid. An
// unknown key records a failure and gives an empty array rather than ending the run.
const std::vector<float>& fixture(const char* key) {
  static const auto f = kernels_test::load_fixture_at(std::string(VAD_ALIGN_FIXTURE_DIR) + "/vad.bin");
  const auto it = f.find(key);
  if (it == f.end()) {
    ADD_FAILURE() << "fixture array missing: " << key;
    static const std::vector<float> empty;
    return empty;
  }
  return it->second.values;
}

// Each test gets its own directory. The scalar and chunk overrides are set without a context, so
// they outlast a test unless they are put back.
class Vad : public ::testing::Test {
 protected:
  // Writes `m` over the same vad.gguf on each call and opens it. Null means either that the write
  // failed, in which case `err` is left as it was, or that the loader refused the file. GoogleTest
  // allows one stderr capture at a time, so a caller must not hold one open around this call.
  CtxPtr load(const GgufModel& m, std::string* err = nullptr) {
    const auto path = dir_ / "vad.gguf";
    if (!m.write(path)) return nullptr;
    testing::internal::CaptureStderr();
    CtxPtr c(firered_vad_init(path.string().c_str()));
    const std::string e = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = e;
    return c;
  }
  // Runs after a failed ASSERT as well, so a forced path or a small chunk length can't leak into
  // the next test.
  void TearDown() override {
    fv::detail::set_force_scalar_for_tests(-1);
    fv::detail::set_chunk_frames_for_tests(0);
  }
  TempDir dir_;
};

// ---------------------------------------------------------------------------
// Loading

TEST_F(Vad, FileWithoutKeysLoadsTheDefaultShape) {
  // No keys are written, so the loader has only its own defaults to go by, and the tensors must
  // have the default shape to fit them.
  CtxPtr c = load(vad_test::random_model({}, false));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->R, 8);
  EXPECT_EQ(c->H, 256);
  EXPECT_EQ(c->P, 128);
  EXPECT_EQ(c->N1, 20);
  EXPECT_EQ(c->N2, 20);
  EXPECT_EQ(c->S1, 1);
  EXPECT_EQ(c->S2, 1);
  EXPECT_EQ(c->idim, 80);
  EXPECT_EQ(c->odim, 1);
  // One block fewer than R, as the first stage is not a block; each look-ahead filter holds P * N2
  // = 128 * 20 values.
  EXPECT_EQ(c->blocks.size(), 7u);
  EXPECT_EQ(c->blocks[6].lookahead.size(), 128u * 20u);
}

TEST_F(Vad, SingleStageModelReadsNoBlockTensors) {
  GgufModel m = vad_test::random_model({1, 16, 8, 3, 2, 1, 1});
  m.add_tensor("dfsmn.fsmns.0.fc1.0.weight", {3, 3}, GGML_TYPE_F16);  // would be refused if read
  CtxPtr c = load(m);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->blocks.empty());
}

// One edit to a small valid model and the texts its refusal must print. The texts are matched as
// substrings, so a case may give only the start of a line. `edit` is a plain function pointer, so
// the lambdas can't capture anything.
struct RefusalCase {
  const char* name;
  void (*edit)(GgufModel&);
  std::vector<std::string> messages;  // in order
};

// WithParamInterface adds only the parameter; Vad already brings the one ::testing::Test base.
class VadRefusal : public Vad, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(VadRefusal, RefusesTheFileWithItsReasons) {
  // R 2, H 16, P 8, N1 3, N2 2. The sizes in the expected messages follow from these: P = 8 for
  // the fc2 bias, N1 * P = 24 for a look-back filter, P * H = 128 for a block's fc1 weight.
  GgufModel m = vad_test::random_model({2, 16, 8, 3, 2, 1, 1});
  GetParam().edit(m);
  std::string err;
  CtxPtr c = load(m, &err);
  EXPECT_EQ(c, nullptr);
  // Each search starts where the last match ended, which is what checks the order. A missing line
  // doesn't move `at`, so the lines after it are still looked for and reported.
  size_t at = 0;
  for (const std::string& line : GetParam().messages) {
    const size_t pos = err.find(line, at);
    EXPECT_NE(pos, std::string::npos) << "missing, or out of order: " << line << "\nstderr:\n" << err;
    if (pos != std::string::npos) at = pos + line.size();
  }
}

// A tensor of the wrong type is reported twice, once for its type and once as holding 0 floats,
// the same count a missing tensor gets. The stride 4000000000 is above the int32_t maximum of
// 2147483647, and the width 1 << 40 needs a 64-bit key, so both test the range check before any
// narrowing.
INSTANTIATE_TEST_SUITE_P(
    Edits, VadRefusal,
    ::testing::Values(
        RefusalCase{"idim_81",
                    [](GgufModel& m) { m.set_u32("firered_vad.idim", 81); },
                    {"firered_vad.idim = 81 is outside the supported range 80 .. 80"}},
        RefusalCase{"no_stage", [](GgufModel& m) { m.set_u32("firered_vad.R", 0); }, {"firered_vad.R = 0 is outside"}},
        RefusalCase{"huge_stride",
                    [](GgufModel& m) { m.set_u32("firered_vad.S1", 4000000000u); },
                    {"firered_vad.S1 = 4000000000 is outside"}},
        RefusalCase{"huge_width", [](GgufModel& m) { m.set_u64("firered_vad.H", 1ull << 40); }, {"firered_vad.H"}},
        RefusalCase{"f16_tensor",
                    [](GgufModel& m) { m.retype_tensor("dfsmn.fc2.0.bias", GGML_TYPE_F16); },
                    {"firered_vad: tensor 'dfsmn.fc2.0.bias' has unsupported type f16 (expected F32)",
                     "firered_vad: tensor 'dfsmn.fc2.0.bias' has 0 floats, expected 8"}},
        RefusalCase{"missing_tensor",
                    [](GgufModel& m) { m.drop_tensor("cmvn.std"); },
                    {"firered_vad: tensor 'cmvn.std' has 0 floats, expected 80"}},
        RefusalCase{"wrong_sizes_in_table_order",
                    [](GgufModel& m) {
                      // The edits run from the end of the table to its start, while the messages
                      // are expected from start to end. This shows that the loader reports in its
                      // own order and goes on after the first wrong size.
                      m.reshape_tensor("out.bias", {2});
                      m.reshape_tensor("dfsmn.fsmns.0.fsmn.lookback_filter.weight", {4, 8});
                      m.reshape_tensor("dfsmn.fc1.0.bias", {15});
                    },
                    {"tensor 'dfsmn.fc1.0.bias' has 15 floats, expected 16",
                     "tensor 'dfsmn.fsmns.0.fsmn.lookback_filter.weight' has 32 floats, expected 24",
                     "tensor 'out.bias' has 2 floats, expected 1"}},
        RefusalCase{"block_count_above_tensors",
                    [](GgufModel& m) { m.set_u32("firered_vad.R", 3); },
                    {"tensor 'dfsmn.fsmns.1.fc1.0.weight' has 0 floats, expected 128"}},
        RefusalCase{"no_tensors",
                    [](GgufModel& m) {
                      m = GgufModel();
                      m.set_str("x", "y");
                      m.drop_key("x");
                    },
                    {"firered_vad: the model's 0 tensors hold no data"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The kit's semantic edits: every weight is read on the host as F32, every
// count bounds an array; a file with wrong values is refused with the tensor
// or key named, and the kit's own sweep is refused or run, never aborted.
TEST_F(Vad, SemanticEditsAreRefusedOrRunNeverAborted) {
  namespace kit = orvikasr_testkit;
  // R 3, so the edits also reach tensors of two blocks.
  const GgufModel base = vad_test::random_model(vad_test::kReferenceShape);
  // These edits must be refused with `e.names` in the message. They are joined below with the
  // kit's general edits, for which a load may also succeed.
  const auto named = kit::join({kit::retyped(base, kit::tensors_matching(base, {"bias", "cmvn"})),
                                kit::retyped(base, {"dfsmn.fc1.0.weight", "out.weight"}),
                                kit::bad_layer_count("firered_vad.R"), kit::u32_values("firered_vad.idim", {81}),
                                kit::u32_values("firered_vad.N1", {3000000}), kit::u32_values("firered_vad.S2", {0})});
  ASSERT_FALSE(named.empty());
  const std::vector<float> pcm = kernels_test::test_signal(16000);
  for (const auto& e : kit::join({named, kit::kit_edits(base)})) {
    SCOPED_TRACE(e.name);
    GgufModel m = base;
    e.apply(m);
    std::string err;
    CtxPtr c = load(m, &err);
    // A file that loads must also survive a detection. The return code is ignored, since failing
    // is allowed here, and `spans` starts null so that the free is harmless if nothing was stored.
    if (c) {
      firered_vad_segment* spans = nullptr;
      int n = 0;
      testing::internal::CaptureStderr();
      firered_vad_detect(c.get(), pcm.data(), static_cast<int>(pcm.size()), &spans, &n, 0.5f, 0.1f, 0.1f);
      testing::internal::GetCapturedStderr();
      std::free(spans);
    }
    // No name means that both outcomes are accepted; only a named edit has to be refused.
    if (e.names.empty()) continue;
    EXPECT_FALSE(c);
    EXPECT_NE(err.find(e.names), std::string::npos) << err;
  }
}

TEST_F(Vad, MissingFileAndNullPathFailAndFreeAcceptsNull) {
  // One capture spans both failing calls, so the check below asks for some message, not for one
  // from each.
  testing::internal::CaptureStderr();
  EXPECT_EQ(firered_vad_init((dir_ / "absent.gguf").string().c_str()), nullptr);
  EXPECT_EQ(firered_vad_init(nullptr), nullptr);
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
  firered_vad_free(nullptr);
}

// ---------------------------------------------------------------------------
// Front end

TEST(VadFrontEnd, FrameCounts) {
  // A frame is 400 samples and the shift 160. From 400 samples on, the count is (n - 400) / 160 +
  // 1 rounded down: 560 gives 2 and 16000 gives 97 + 1 = 98. From 241 to 399 samples there is
  // still one frame, and up to 240 none.
  const std::pair<int64_t, int64_t> cases[] = {{0, 0},   {240, 0}, {241, 1}, {399, 1},
                                               {400, 1}, {559, 1}, {560, 2}, {16000, 98}};
  for (const auto& [n, frames] : cases) EXPECT_EQ(fv::frame_count(n), frames) << n << " samples";
}

TEST(VadFrontEnd, MatchesTheNumpyReference) {
  const std::vector<float> sig = kernels_test::test_signal(16000);
  // The last two arguments are the first frame and the number of frames; 98 is all that 16000
  // samples hold.
  const std::vector<float> got = fv::features(sig.data(), 16000, 0, 98);
  const std::vector<float>& want = fixture("fbank_16000");
  ASSERT_EQ(got.size(), want.size());
  // Log energies; float32 arithmetic against float64.
  EXPECT_LT(kernels_test::max_abs_diff(got, want), 2e-3);
}

TEST(VadFrontEnd, ShortInputIsZeroPaddedToOneFrame) {
  // 241 samples is the shortest input with a frame; the other 159 of its 400 samples count as
  // zeros.
  const std::vector<float> sig = kernels_test::test_signal(241);
  const std::vector<float> got = fv::features(sig.data(), 241, 0, 1);
  EXPECT_LT(kernels_test::max_abs_diff(got, fixture("fbank_241")), 2e-3);
}

TEST(VadFrontEnd, SilenceGivesTheEnergyFloor) {
  const std::vector<float> zeros(560, 0.0f);
  const std::vector<float> got = fv::features(zeros.data(), 560, 0, 2);
  ASSERT_EQ(got.size(), 160u);
  // The energy is held at a floor before the logarithm, so silence gives about -15.94 in each of
  // the 2 * 80 values and not minus infinity.
  for (float v : got) EXPECT_FLOAT_EQ(v, std::log(1.1920929e-7f));
}

TEST(VadFrontEnd, AnyRangeOfFramesEqualsTheSameFramesOfTheWhole) {
  const std::vector<float> sig = kernels_test::test_signal(16000);
  const std::vector<float> whole = fv::features(sig.data(), 16000, 0, 98);
  const std::vector<float> part = fv::features(sig.data(), 16000, 37, 20);
  ASSERT_EQ(part.size(), 20u * 80u);
  // Equal to the bit, not merely close: a frame may not depend on where the requested range
  // starts. Frame 37 of the whole begins at value 37 * 80 = 2960.
  for (size_t i = 0; i < part.size(); ++i) ASSERT_EQ(part[i], whole[37 * 80 + i]) << i;
}

// ---------------------------------------------------------------------------
// Network

TEST(VadNetwork, MemoryTapsFollowStridesAndVanishOutsideTheInput) {
  // S1 = 2, N1 = 3: frame t gets LB0*x[t-4] + LB1*x[t-2] + LB2*x[t]; one look-ahead tap x[t+1].
  const std::vector<float> x = {1, 2, 3, 4, 5, 6};
  // Each tap weighs a different power of ten, so a wrong sum shows in its digits which tap was
  // misplaced.
  const float lb[3] = {100.0f, 10.0f, 1.0f};
  const float la[1] = {1000.0f};
  std::vector<float> y(6);
  fv::fsmn_memory(x.data(), y.data(), lb, la, 6, 1, 3, 2, 1, 1);
  // The first term is the frame itself, which the stage adds to its taps. Frame 4 has x = 5: 5 + 1
  // * 5 + 10 * 3 + 100 * 1 + 1000 * 6 = 6140. Frames 0 to 3 lack one or both earlier taps, and
  // frame 5 has nothing ahead.
  const float want[6] = {1 + 1 + 2000,    2 + 2 + 3000, 3 + 3 + 10 + 4000, 4 + 4 + 20 + 5000, 5 + 5 + 30 + 100 + 6000,
                         6 + 6 + 40 + 200};
  for (int t = 0; t < 6; ++t) EXPECT_FLOAT_EQ(y[t], want[t]) << "frame " << t;

  // One frame: no look-ahead, and the look-back reduces to its last tap.
  float y1 = 0.0f;
  const float x1 = 3.0f;
  fv::fsmn_memory(&x1, &y1, lb, la, 1, 1, 3, 2, 1, 1);
  EXPECT_FLOAT_EQ(y1, 3.0f + 3.0f);
}

TEST(VadNetwork, ScalarLinearEqualsBlasAndHandlesEmptyShapes) {
  // 37 rows of 80 inputs to 19 outputs; the three sizes differ, so swapped dimensions would show.
  const std::vector<float> x = kernels_test::lcg(1, 37 * 80, 1.0);
  const std::vector<float> w = kernels_test::lcg(2, 19 * 80, 0.125);
  const std::vector<float> b = kernels_test::lcg(3, 19, 1.0);
  std::vector<float> ys(37 * 19), yb(37 * 19);
  fv::linear_scalar(x.data(), w.data(), b.data(), ys.data(), 37, 80, 19);
  fv::linear_blas(x.data(), w.data(), b.data(), yb.data(), 37, 80, 19);
  EXPECT_LT(kernels_test::max_abs_diff(ys, yb), 1e-5);
  // No inputs: every row is the bias.
  std::vector<float> y0(2 * 19, -1.0f);
  // The output starts at -1, so a call that returned early without writing the bias would be
  // caught.
  fv::linear_blas(x.data(), w.data(), b.data(), y0.data(), 2, 0, 19);
  for (int i = 0; i < 2 * 19; ++i) EXPECT_EQ(y0[i], b[i % 19]);
}

TEST_F(Vad, NetworkMatchesTheNumpyReference) {
  CtxPtr c = load(vad_test::reference_model());
  ASSERT_NE(c, nullptr);
  // Runs the whole path, from front end to output layer, on the signal the fixture was computed
  // from.
  const std::vector<float> sig = kernels_test::test_signal(16000);
  const std::vector<float> p = fv::probabilities(*c, sig.data(), 16000, 0, nullptr, nullptr, nullptr);
  EXPECT_LT(kernels_test::max_abs_diff(p, fixture("prob_16000")), 1e-4);
}

TEST_F(Vad, ScalarPathGivesTheBlasProbabilities) {
  CtxPtr c = load(vad_test::random_model({3, 32, 16, 5, 4, 1, 2}));
  ASSERT_NE(c, nullptr);
  const std::vector<float> sig = kernels_test::test_signal(16000);
  // 0 forces BLAS and 1 the scalar code; both are set explicitly so the comparison doesn't depend
  // on the default choice. The results are only close, as the two may add in a different order.
  fv::detail::set_force_scalar_for_tests(0);
  const std::vector<float> blas = fv::probabilities(*c, sig.data(), 16000, 0, nullptr, nullptr, nullptr);
  fv::detail::set_force_scalar_for_tests(1);
  const std::vector<float> scalar = fv::probabilities(*c, sig.data(), 16000, 0, nullptr, nullptr, nullptr);
  ASSERT_EQ(blas.size(), 98u);
  EXPECT_LT(kernels_test::max_abs_diff(blas, scalar), 1e-5);
}

TEST_F(Vad, ChunkedRecordingGivesTheProbabilitiesOfOnePass) {
  CtxPtr c = load(vad_test::random_model({4, 32, 16, 5, 4, 2, 3}));
  ASSERT_NE(c, nullptr);
  const std::vector<float> sig = kernels_test::test_signal(96000);
  for (int32_t scalar : {1, 0}) {
    fv::detail::set_force_scalar_for_tests(scalar);
    // 96000 samples give 598 frames, far below the chunk length of 1 << 20, so this is a single
    // pass.
    const std::vector<float> whole = fv::probabilities(*c, sig.data(), 96000, 1 << 20, nullptr, nullptr, nullptr);
    ASSERT_EQ(whole.size(), 598u);
    // 37 frames make many chunks with a short last one, 300 make two, and 597 leave a single frame
    // for the last. The look-back alone reaches (5 - 1) * 2 = 8 frames per stage, 32 over the
    // four, so a chunk that ignored its neighbours would differ near its edges. Equality is exact
    // within each path.
    for (int64_t chunk : {37, 300, 597}) {
      const std::vector<float> parts = fv::probabilities(*c, sig.data(), 96000, chunk, nullptr, nullptr, nullptr);
      ASSERT_EQ(parts.size(), whole.size());
      for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(parts[i], whole[i]) << "chunk " << chunk << " frame " << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Spans

struct SpanCase {
  const char* name;
  std::vector<std::pair<int, bool>> runs;  // (frames, speech)
  std::vector<std::pair<float, float>> spans;
};

class VadSpans : public ::testing::TestWithParam<SpanCase> {};

// Speech frames sit exactly on the threshold of 0.4 and the others just below it, so every case
// also checks that the comparison includes the threshold. The two 0.2 s limits are 20 frames of 10
// ms.
TEST_P(VadSpans, StateMachine) {
  std::vector<float> prob;
  for (const auto& [n, speech] : GetParam().runs)
    prob.insert(prob.end(), static_cast<size_t>(n), speech ? 0.4f : 0.39999f);
  const std::vector<firered_vad_segment> got =
      fv::decide_spans(prob.data(), static_cast<int64_t>(prob.size()), 0.4f, 0.2f, 0.2f);
  ASSERT_EQ(got.size(), GetParam().spans.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Compared without a tolerance: the expected times come from f() below, in the same single
    // precision.
    EXPECT_EQ(got[i].start, GetParam().spans[i].first) << i;
    EXPECT_EQ(got[i].end, GetParam().spans[i].second) << i;
  }
}

// Seconds at which a frame starts. The multiplication is done in float on purpose: the cases
// around 20 frames depend on its rounding, and a double or a division by 100 could give another
// last bit.
constexpr float f(int frame) { return static_cast<float>(frame) * 0.01f; }

// The times are sums of the runs. With 19 silent frames the span runs on from 2 to 2 + 25 + 19 +
// 25 = 71. With 20 it closes back at 27, where the silence began, and the next one opens at 27 +
// 20 = 47 and ends at 72.
INSTANTIATE_TEST_SUITE_P(
    Frames, VadSpans,
    ::testing::Values(
        SpanCase{"speech_19_never_opens", {{5, false}, {19, true}, {30, false}}, {}},
        SpanCase{"speech_20_opens_at_its_first_frame", {{5, false}, {20, true}, {30, false}}, {{f(5), f(25)}}},
        SpanCase{"silence_19_does_not_close",
                 {{2, false}, {25, true}, {19, false}, {25, true}, {25, false}},
                 {{f(2), f(71)}}},
        SpanCase{"silence_20_closes_at_its_first_frame",
                 {{2, false}, {25, true}, {20, false}, {25, true}, {25, false}},
                 {{f(2), f(27)}, {f(47), f(72)}}},
        SpanCase{"speech_at_exactly_the_threshold_counts", {{30, true}}, {{f(0), f(30)}}},
        SpanCase{"speech_to_the_end_closes_at_the_last_frame_unchecked", {{40, false}, {20, true}}, {{f(40), f(60)}}},
        SpanCase{"all_silence", {{100, false}}, {}},
        // 20 frames from 0 end at 0.19999999 in single precision: below 0.2, dropped.
        SpanCase{"exact_20_from_frame_0_dropped", {{20, true}, {20, false}}, {}},
        SpanCase{"exact_20_from_frame_2_kept", {{2, false}, {20, true}, {20, false}}, {{f(2), f(22)}}},
        SpanCase{"21_from_frame_0_kept", {{21, true}, {20, false}}, {{f(0), f(21)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Detection

struct Progress {
  // Filled by record(), which gets this object back through the `user` pointer; repeated or
  // unordered values would stay visible.
  std::vector<int32_t> seen;
  static void record(int32_t done, int32_t total, void* user) {
    EXPECT_EQ(total, 100);
    static_cast<Progress*>(user)->seen.push_back(done);
  }
};

TEST_F(Vad, DetectionReportsEveryMilestoneInOrder) {
  CtxPtr c = load(vad_test::random_model({3, 16, 8, 3, 2, 1, 1}));
  ASSERT_NE(c, nullptr);
  // 241 samples are one frame, so the whole sequence comes from the smallest input that succeeds.
  const std::vector<float> pcm = kernels_test::test_signal(241);
  Progress p;
  // Neither start value can be a result. The call has to overwrite the pointer, or the free below
  // would be handed an invalid address.
  firered_vad_segment* spans = reinterpret_cast<firered_vad_segment*>(1);
  int n = -5;
  ASSERT_EQ(
      firered_vad_detect_with_progress(c.get(), pcm.data(), 241, &spans, &n, Progress::record, &p, 0.4f, 0.2f, 0.2f),
      0);
  EXPECT_EQ(p.seen, (std::vector<int32_t>{0, 8, 12, 20, 28, 36, 60, 84, 90, 96, 99, 100}));
  std::free(spans);
}

TEST_F(Vad, DetectionFailuresStoreNullAndReportOnlyTheStart) {
  CtxPtr c = load(vad_test::random_model({2, 16, 8, 3, 2, 1, 1}));
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm(240, 0.1f);
  // `out_ok` false passes a null count pointer; the spans pointer is given in every case.
  struct Case {
    const firered_vad_context* ctx;
    const float* pcm;
    int n;
    bool out_ok;
  };
  const Case cases[] = {{c.get(), pcm.data(), 240, true},  // fewer than one frame
                        {nullptr, pcm.data(), 240, true},
                        {c.get(), nullptr, 240, true},
                        {c.get(), pcm.data(), 0, true},
                        {c.get(), pcm.data(), 240, false}};
  for (const Case& k : cases) {
    Progress p;
    firered_vad_segment* spans = reinterpret_cast<firered_vad_segment*>(1);
    int n = 7;
    EXPECT_EQ(firered_vad_detect_with_progress(k.ctx, k.pcm, k.n, &spans, k.out_ok ? &n : nullptr, Progress::record, &p,
                                               0.4f, 0.2f, 0.2f),
              -1);
    // The outputs are cleared on failure too, so a caller may free the array without looking at
    // the return code.
    EXPECT_EQ(spans, nullptr);
    if (k.out_ok) {
      EXPECT_EQ(n, 0);
    }
    // The callback has already seen 0 when the arguments are refused, and nothing follows it.
    EXPECT_EQ(p.seen, std::vector<int32_t>{0});
  }
}

// Noise bursts and digital silences of lengths around the detector's 20-frame
// rules, so spans open, close and get dropped all over the recording.
std::vector<float> bursts(size_t total) {
  std::vector<float> pcm;
  uint32_t x = 12345;
  bool tone = false;
  while (pcm.size() < total) {
    x = x * 1103515245u + 12345u;
    // 12 to 51 frames of 160 samples, so runs fall on both sides of the 20-frame limits. The
    // unsigned state wraps modulo 2^32, which makes the sequence the same on every platform.
    const size_t frames = 12 + (x >> 16) % 40;
    for (size_t i = 0; i < frames * 160 && pcm.size() < total; ++i) {
      x = x * 1103515245u + 12345u;
      // The top 24 bits fit a float exactly; divided by 2^24 and shifted they lie in [-0.5, 0.5).
      // The recording starts with silence, as `tone` is false at first.
      pcm.push_back(tone ? static_cast<float>(x >> 8) / 16777216.0f - 0.5f : 0.0f);
    }
    tone = !tone;
  }
  return pcm;
}

// Copies the times out so that the array can be freed and two results compared with ==.
std::vector<std::pair<float, float>> as_pairs(const firered_vad_segment* s, int n) {
  std::vector<std::pair<float, float>> out;
  for (int i = 0; i < n; ++i) out.emplace_back(s[i].start, s[i].end);
  return out;
}

// Frees the stream at the end of its scope. The tests declare it after the context, so it is
// destroyed first.
struct StreamFree {
  void operator()(firered_vad_stream* s) const { firered_vad_stream_free(s); }
};
using StreamPtr = std::unique_ptr<firered_vad_stream, StreamFree>;

// Pieces of one sample, of a frame shift, of a frame, of odd lengths and of
// the whole: every way of cutting gives the spans of the one pass to the bit,
// the last chunk short or whole.
TEST_F(Vad, StreamInPiecesGivesTheSpansOfOnePass) {
  CtxPtr c = load(vad_test::energy_model());
  ASSERT_NE(c, nullptr);
  // Set before the one pass and before any stream is opened, so both sides work with chunks of 300
  // frames.
  fv::detail::set_chunk_frames_for_tests(300);
  // 160000 samples are 998 frames, three chunks and 98 frames more. The second length is 901
  // frames, just one past the third chunk.
  for (size_t total : {size_t{160000}, size_t{(3 * 300 + 1) * 160 + 240}}) {
    const std::vector<float> pcm = bursts(total);
    firered_vad_segment* whole = nullptr;
    int n_whole = 0;
    ASSERT_EQ(firered_vad_detect(c.get(), pcm.data(), static_cast<int>(total), &whole, &n_whole, 0.4f, 0.2f, 0.2f), 0);
    const auto expected = as_pairs(whole, n_whole);
    std::free(whole);
    // Spans open and close in every chunk of 300 frames, not only the first.
    ASSERT_GE(expected.size(), 5u);
    // A chunk of 300 frames lasts 3 s, so the last span has to start after the first two chunks.
    ASSERT_GT(expected.back().first, 3.0f * 2);
    for (size_t piece : {size_t{1}, size_t{160}, size_t{400}, size_t{4001}, size_t{77777}, total}) {
      StreamPtr s(firered_vad_stream_open(c.get(), 0.4f, 0.2f, 0.2f));
      ASSERT_NE(s, nullptr);
      for (size_t at = 0; at < total; at += piece) {
        // The last piece is cut to what is left, so each round pushes exactly `total` samples.
        const size_t n = std::min(piece, total - at);
        ASSERT_EQ(firered_vad_stream_push(s.get(), pcm.data() + at, static_cast<int>(n)), 0);
      }
      firered_vad_segment* spans = nullptr;
      int n = 0;
      ASSERT_EQ(firered_vad_stream_finish(s.get(), &spans, &n), 0);
      EXPECT_EQ(as_pairs(spans, n), expected) << "total " << total << " piece " << piece;
      std::free(spans);
    }
  }
}

TEST_F(Vad, StreamRefusesMisuse) {
  CtxPtr c = load(vad_test::energy_model());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(firered_vad_stream_open(nullptr, 0.4f, 0.2f, 0.2f), nullptr);
  firered_vad_stream_free(nullptr);
  const std::vector<float> pcm(240, 0.1f);
  firered_vad_segment* spans = reinterpret_cast<firered_vad_segment*>(1);
  int n = 7;
  {
    // Fewer samples than one frame, as the one pass refuses them.
    StreamPtr s(firered_vad_stream_open(c.get(), 0.4f, 0.2f, 0.2f));
    // A push can't tell whether more samples will come, so a short input is accepted here and
    // refused only by finish.
    EXPECT_EQ(firered_vad_stream_push(s.get(), pcm.data(), 240), 0);
    // A null pointer is accepted only with a count of 0; a null with samples, or a negative count,
    // is refused.
    EXPECT_EQ(firered_vad_stream_push(s.get(), nullptr, 0), 0);
    EXPECT_EQ(firered_vad_stream_push(s.get(), nullptr, 5), -1);
    EXPECT_EQ(firered_vad_stream_push(s.get(), pcm.data(), -1), -1);
    EXPECT_EQ(firered_vad_stream_finish(s.get(), &spans, &n), -1);
    EXPECT_EQ(spans, nullptr);
    EXPECT_EQ(n, 0);
  }
  {
    // Finished once: no more samples, no second finish.
    StreamPtr s(firered_vad_stream_open(c.get(), 0.4f, 0.2f, 0.2f));
    EXPECT_EQ(firered_vad_stream_push(s.get(), pcm.data(), 240), 0);
    // The 241st sample completes the shortest input with a frame, so this finish succeeds where
    // the one above failed.
    EXPECT_EQ(firered_vad_stream_push(s.get(), pcm.data(), 1), 0);
    ASSERT_EQ(firered_vad_stream_finish(s.get(), &spans, &n), 0);
    std::free(spans);
    EXPECT_EQ(firered_vad_stream_push(s.get(), pcm.data(), 1), -1);
    // The array of the first finish is already freed, so nothing is freed after this refused call.
    EXPECT_EQ(firered_vad_stream_finish(s.get(), &spans, &n), -1);
  }
}

TEST_F(Vad, HandSetDetectorFindsEspeakSpeechBetweenSoxSilences) {
  CtxPtr c = load(vad_test::energy_model());
  ASSERT_NE(c, nullptr);
  std::vector<float> pcm = orvikasr_testkit::espeak_pcm("the quick brown fox jumps", dir_.path(), 1.0, 1.5);
  ASSERT_GT(pcm.size(), 48000u) << "espeak-ng or sox failed";
  // Marks where the second recording is joined on, so that the sound of each part can be measured
  // separately.
  const size_t first_part = pcm.size();
  const std::vector<float> second = orvikasr_testkit::espeak_pcm("over the lazy dog", dir_.path(), 0.0, 1.0);
  ASSERT_FALSE(second.empty());
  pcm.insert(pcm.end(), second.begin(), second.end());

  // Where the sound really is: first and last non-zero sample of each part.
  auto bounds = [&](size_t from, size_t to) {
    // Shrinks the range to [a, b), b one past the last non-zero sample, and returns it in seconds
    // at 16 kHz. This relies on the silences being exactly 0. A range with no sound ends with a
    // equal to b.
    size_t a = from, b = to;
    while (a < to && pcm[a] == 0.0f) ++a;
    while (b > a && pcm[b - 1] == 0.0f) --b;
    return std::pair<double, double>(static_cast<double>(a) / 16000.0, static_cast<double>(b) / 16000.0);
  };
  const auto one = bounds(0, first_part), two = bounds(first_part, pcm.size());

  fv::detail::set_chunk_frames_for_tests(300);  // several chunks over the recording
  firered_vad_segment* spans = nullptr;
  int n = 0;
  ASSERT_EQ(firered_vad_detect(c.get(), pcm.data(), static_cast<int>(pcm.size()), &spans, &n, 0.4f, 0.2f, 0.2f), 0);
  // An ASSERT, because the checks below index both spans.
  ASSERT_EQ(n, 2);
  // 0.05 s is 5 frame shifts. The edges can't be exact, as a frame covers 25 ms and the memory
  // taps of this model reach two frames to either side.
  EXPECT_NEAR(spans[0].start, one.first, 0.05);
  EXPECT_NEAR(spans[0].end, one.second, 0.05);
  EXPECT_NEAR(spans[1].start, two.first, 0.05);
  EXPECT_NEAR(spans[1].end, two.second, 0.05);
  std::free(spans);

  // Digital silence alone: success with no span and a null array.
  const std::vector<float> quiet(32000, 0.0f);
  // Not null beforehand, so the check below proves that the call stored the null itself.
  spans = reinterpret_cast<firered_vad_segment*>(1);
  ASSERT_EQ(firered_vad_detect(c.get(), quiet.data(), 32000, &spans, &n, 0.4f, 0.2f, 0.2f), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(spans, nullptr);
}

}  // namespace
