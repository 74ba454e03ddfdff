// The TabCNN loader: the tuning parser, the head check, the required
// tensors, the constant-Q kernels against numpy and the session route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "key_sweep.hpp"
#include "families/tabcnn/tabcnn.h"
#include "families/tabcnn/tabcnn_context.h"
#include "music_reference.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace tabcnn_tests {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
namespace tc = orvikasr::tabcnn;

// Order matters: tabcnn_model gives the first eight a common shape and adds the two head tensors
// itself, so the head names have to stay last. Refusals walks the whole list.
const char* const kNames[10] = {"conv0.weight", "conv0.bias",    "conv1.weight", "conv1.bias", "conv2.weight",
                                "conv2.bias",   "dense0.weight", "dense0.bias",  "head.weight", "head.bias"};

// The default of 126 head rows is 6 strings * 21 classes, the loader's fallback counts. A test
// that passes another number has to set num_classes to match, or expect a refusal.
GgufModel tabcnn_model(int64_t head_rows = 126) {
  GgufModel m("tabcnn");
  // Eight bins at four per octave from 220 Hz reach 220 * 2^(7/4), about 740 Hz, well under the
  // 4000 Hz Nyquist limit of the 8000 Hz rate.
  m.set_u32("tabcnn.n_bins", 8).set_u32("tabcnn.bins_per_octave", 4).set_f32("tabcnn.fmin_hz", 220.0f);
  m.set_u32("tabcnn.sample_rate", 8000);
  // A plain 4 x 4 shape is enough for these eight; the head is the one whose size is compared with
  // the metadata.
  for (int k = 0; k < 8; ++k) m.add_tensor(kNames[k], {4, 4});
  m.add_tensor("head.weight", {4, head_rows}).add_tensor("head.bias", {head_rows});
  return m;
}

// The caller frees ctx with tabcnn_free; it is null after a refusal, and err then tells why.
struct Loaded {
  tabcnn_context* ctx = nullptr;
  std::string err;
};

Loaded load_tab(const GgufModel& m, const TempDir& dir, int32_t threads = 2) {
  EXPECT_TRUE(m.write(dir / "m.gguf"));
  testing::internal::CaptureStderr();
  Loaded l;
  l.ctx = tabcnn_init((dir / "m.gguf").string().c_str(), threads);
  l.err = testing::internal::GetCapturedStderr();
  return l;
}

TEST(TabcnnTuning, Names) {
  // The number is 12 * (octave + 1) plus the pitch class: E2 is 12 * 3 + 4 = 40, and Cb4 is 60 - 1
  // = 59. Just the lowercase b is a flat, so in EB2 the octave text is "B2", which reads as 0 and
  // gives 12 + 4 = 16; Ex ends up at 16 the same way. A name with nothing after the letter and its
  // accidentals gives -1.
  const std::pair<const char*, int32_t> cases[] = {
      {"E2", 40}, {"A2", 45}, {"Bb2", 46}, {"F#3", 54}, {"e2", 40},  {"D3", 50}, {"G3", 55},  {"B3", 59},
      {"E4", 64}, {"EB2", 16}, {"H2", -1}, {"", -1},    {"E", -1},   {"E#", -1}, {"C-1", 0},  {"Cb4", 59},
      {"C##4", 62}, {"g0", 19}, {"1E", -1}, {"Ex", 16},
  };
  for (const auto& [name, midi] : cases) EXPECT_EQ(tc::parse_pitch(name), midi) << "'" << name << "'";
}

TEST(TabcnnTuning, ListsLongerOrShorterThanTheStrings) {
  // Names beyond the sixth string are dropped, and missing ones are filled with -1, the value
  // parse_pitch gives for a name it cannot read.
  EXPECT_EQ(tc::parse_tuning({"E2", "A2", "D3", "G3", "B3", "E4", "A4", "D5"}, 6),
            (std::vector<int32_t>{40, 45, 50, 55, 59, 64}));
  EXPECT_EQ(tc::parse_tuning({"E2", "A2", "D3", "G3"}, 6), (std::vector<int32_t>{40, 45, 50, 55, -1, -1}));
  EXPECT_EQ(tc::parse_tuning({}, 6), std::vector<int32_t>(6, -1));
}

TEST(Tabcnn, LoadsTuningAndTheDefaultSilentClass) {
  TempDir dir;
  // 120 rows are 6 strings * 20 classes, so num_classes has to be 20 for the head check to pass.
  // The silent class is not set and defaults to the last one, 19; the untuned model below has 21
  // classes and gets 20.
  GgufModel m = tabcnn_model(120);
  m.set_u32("tabcnn.num_classes", 20);
  m.set_str_array("tabcnn.tuning", {"e2", "A2", "D3", "G3", "B3", "E4"});
  // A thread count of 0 asks for the default, which is 4.
  Loaded l = load_tab(m, dir, 0);
  ASSERT_NE(l.ctx, nullptr) << l.err;
  EXPECT_EQ(l.ctx->hp.silent_class, 19u);
  EXPECT_EQ(l.ctx->n_threads, 4);
  EXPECT_EQ(l.ctx->tuning, (std::vector<int32_t>{40, 45, 50, 55, 59, 64}));
  EXPECT_EQ(l.ctx->kernels.size(), 8u);
  EXPECT_EQ(l.err, "");  // no debug line without the switch
  tabcnn_free(l.ctx);
  GgufModel untuned = tabcnn_model();
  Loaded u = load_tab(untuned, dir);
  ASSERT_NE(u.ctx, nullptr) << u.err;
  EXPECT_EQ(u.ctx->tuning, std::vector<int32_t>(6, -1));
  EXPECT_EQ(u.ctx->hp.silent_class, 20u);
  tabcnn_free(u.ctx);
}

TEST(Tabcnn, Refusals) {
  {
    TempDir dir;
    // The same 120 rows without num_classes: the metadata then means 6 * 21 = 126, and the load is
    // refused.
    Loaded l = load_tab(tabcnn_model(120), dir);
    EXPECT_EQ(l.ctx, nullptr);
    EXPECT_NE(l.err.find("tabcnn: head emits 120 but metadata says 6 strings x 21 classes\n"), std::string::npos)
        << l.err;
  }
  for (const char* drop : kNames) {
    TempDir dir;
    GgufModel m = tabcnn_model();
    m.drop_tensor(drop);
    Loaded l = load_tab(m, dir);
    EXPECT_EQ(l.ctx, nullptr) << drop;
    // Two messages are expected, one quoting the tensor that is absent and one for the model as a
    // whole.
    EXPECT_NE(l.err.find(std::string("'") + drop + "'"), std::string::npos) << l.err;
    EXPECT_NE(l.err.find("tabcnn: model is missing required tensors\n"), std::string::npos) << l.err;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(tabcnn_init("/nonexistent/tab.gguf", 1), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("tabcnn: cannot open /nonexistent/tab.gguf\n"),
            std::string::npos);
  EXPECT_EQ(tabcnn_init(nullptr, 1), nullptr);
  tabcnn_free(nullptr);
}

TEST(TabcnnDeathTest, DebugLine) {
  // The threadsafe style runs the test binary again for the child, which repeats the body up to
  // EXPECT_EXIT and so writes a model of its own. The setenv calls happen in that child and do not
  // reach the other tests. The debug variable is set to "0" and the line is still expected: being
  // set is what counts, not the value.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  ASSERT_TRUE(tabcnn_model().write(dir / "m.gguf"));
  const std::string path = (dir / "m.gguf").string();
  EXPECT_EXIT(
      {
        setenv("ORVIKASR_TABCNN_DEBUG", "0", 1);
        setenv("ORVIKASR_TABCNN_NO_GPU", "", 1);
        tabcnn_context* c = tabcnn_init(path.c_str(), 1);
        const bool ok = c != nullptr;
        tabcnn_free(c);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "tabcnn: sr=8000 hop=512 bins=8 bpo=4 fmin=220.000 width=9 strings=6 classes=21 silent=20\n");
}

TEST(Tabcnn, CqtKernelsMatchNumpy) {
  if (!music_reference::numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  struct Case {
    int32_t sr;
    float fmin;
    int32_t n_bins, bpo;
  };
  const Case cases[] = {{8000, 220.0f, 8, 4}, {22050, 32.703197f, 6, 24}, {16000, 1000.0f, 12, 12}};
  for (const Case& c : cases) {
    TempDir dir;
    char args[160];
    // Nine significant digits bring a float back exactly, so numpy starts from the same fmin. The
    // trailing 1.0 has to agree with filter_scale below.
    std::snprintf(args, sizeof(args), "cqt %d %.9g %d %d 1.0", c.sr, static_cast<double>(c.fmin), c.n_bins, c.bpo);
    const std::vector<float> want = music_reference::run(args, dir / "cqt.f32");
    orvikasr::core_cqt::Params p;
    p.sample_rate = c.sr;
    p.fmin = c.fmin;
    p.n_bins = c.n_bins;
    p.bins_per_octave = c.bpo;
    p.filter_scale = 1.0f;
    p.normalize = true;
    const std::vector<orvikasr::core_cqt::Kernel> bank = orvikasr::core_cqt::build_kernels(p);
    ASSERT_EQ(bank.size(), static_cast<size_t>(c.n_bins));
    // A cursor into the reference, which holds for each kernel its length, then that many real
    // parts, then as many imaginary parts.
    size_t at = 0;
    for (const auto& k : bank) {
      ASSERT_LT(at, want.size()) << args;
      // The length is asserted before the samples: with a wrong one the loops below would compare
      // the wrong values, and later kernels would be read from the wrong place.
      ASSERT_EQ(k.length, static_cast<int32_t>(want[at])) << args;
      ++at;
      for (int32_t j = 0; j < k.length; ++j) ASSERT_NEAR(k.real[j], want[at + j], 1e-5) << args << " " << j;
      at += k.length;
      for (int32_t j = 0; j < k.length; ++j) ASSERT_NEAR(k.imag[j], want[at + j], 1e-5) << args << " " << j;
      at += k.length;
    }
    // The whole reference must be used up, otherwise it holds more data than the bank accounts
    // for.
    EXPECT_EQ(at, want.size());
  }
}

TEST(TabcnnSession, OpensAndClosesUnderItsNames) {
  TempDir dir;
  ASSERT_TRUE(tabcnn_model().write(dir / "m.gguf"));
  for (const char* name : {"tabcnn", "tab", "tablature"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    orvikasr_session_close(s);
  }
}

TEST(TabCnnSweep, EveryKeyAndVectorEditIsRefusedOrOpens) {
  TempDir dir;
  music_reference::sweep_opens_or_refuses(tabcnn_model(), "tabcnn", dir.path());
}

TEST(TabCnnSweep, EachTensorDroppedOrRetypedOpensOrRefuses) {
  TempDir dir;
  // The list is taken from the model itself, in line with Refusals, where dropping any one of the
  // ten tensors fails the load.
  music_reference::tensor_sweep_opens_or_refuses(tabcnn_model(), "tabcnn", dir.path(),
                                                 music_reference::all_tensors(tabcnn_model()));
}

}  // namespace tabcnn_tests
