// The piano transcription loader: optional tensors, the stored filterbank
// (transposed, at any float type) or, when it is absent or of the wrong
// size, the engine's HTK filterbank checked against numpy, the window and
// the session route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/trace_lines.hpp"
#include "key_sweep.hpp"
#include "ggml-cpu.h"
#include "families/piano_transcription/piano_transcription.h"
#include "families/piano_transcription/piano_transcription_context.h"
#include "music_reference.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace piano_tests {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

GgufModel piano_model() {
  GgufModel m("piano");
  m.set_u32("piano.n_fft", 32).set_u32("piano.n_mels", 6).set_u32("piano.fmax", 7000);
  m.add_tensor("piano.note.frame.fc.weight", {4, 4}).add_tensor("piano.pedal.frame.gru.bias_hh_l1_reverse", {4});
  return m;
}

struct Loaded {
  piano_transcription_context* ctx = nullptr;
  std::string err;
};

Loaded load_piano(const GgufModel& m, const TempDir& dir) {
  EXPECT_TRUE(m.write(dir / "m.gguf"));
  piano_transcription_params p = piano_transcription_default_params();
  p.use_gpu = true;  // changes nothing
  testing::internal::CaptureStderr();
  Loaded l;
  l.ctx = piano_transcription_init_from_file((dir / "m.gguf").string().c_str(), &p);
  l.err = testing::internal::GetCapturedStderr();
  return l;
}

ggml_tensor* find(const piano_transcription_context* c, const std::string& name) {
  for (size_t i = 0; i < c->names.size(); ++i) {
    if (c->names[i] == name) return c->tensors[i];
  }
  return nullptr;
}

TEST(Piano, OptionalTensorsAndTheHtkBankAgainstNumpy) {
  if (!music_reference::numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  TempDir dir;
  Loaded l = load_piano(piano_model(), dir);
  ASSERT_NE(l.ctx, nullptr) << l.err;
  EXPECT_EQ(l.err, "piano: loaded model (6 mels, 88 classes, 100 fps)\n");
  EXPECT_NE(find(l.ctx, "piano.note.frame.fc.weight"), nullptr);
  EXPECT_NE(find(l.ctx, "piano.pedal.frame.gru.bias_hh_l1_reverse"), nullptr);
  EXPECT_EQ(find(l.ctx, "piano.note.onset.fc.weight"), nullptr);
  EXPECT_EQ(l.ctx->names.size(), 4u + 1u + 4u * 63u + 2u * 10u + 4u + 3u * 63u);
  EXPECT_TRUE(ggml_backend_is_cpu(l.ctx->backend.get()));
  EXPECT_FALSE(l.ctx->stored_filterbank);
  const std::vector<float> want = music_reference::run("melfb 16000 32 6 30 7000", dir / "fb.f32");
  ASSERT_EQ(l.ctx->filterbank.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(l.ctx->filterbank[i], want[i], 1e-5) << i;
  ASSERT_EQ(l.ctx->window.size(), 32u);
  EXPECT_NEAR(l.ctx->window[16], 1.0f, 1e-7);
  piano_transcription_free(l.ctx);
}

TEST(Piano, DefaultsGiveTheFullSizeBank) {
  if (!music_reference::numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  TempDir dir;
  GgufModel m("piano");
  m.add_tensor("piano.note.frame.fc.weight", {4, 4});
  Loaded l = load_piano(m, dir);
  ASSERT_NE(l.ctx, nullptr) << l.err;
  const std::vector<float> want = music_reference::run("melfb 16000 2048 229 30 8000", dir / "fb.f32");
  ASSERT_EQ(l.ctx->filterbank.size(), 229u * 1025u);
  ASSERT_EQ(want.size(), l.ctx->filterbank.size());
  for (size_t i = 0; i < want.size(); i += 7) ASSERT_NEAR(l.ctx->filterbank[i], want[i], 1e-5) << i;
  piano_transcription_free(l.ctx);
}

TEST(Piano, StoredFilterbankIsTransposedOrReplacedWhenItsSizeIsWrong) {
  struct Case {
    ggml_type type;
    std::vector<int64_t> shape;
    bool stored;
    float tol;
    const char* line;  // the whole line a bank left unread prints
  };
  const Case cases[] = {
      {GGML_TYPE_F32, {6, 17}, true, 0.0f, nullptr},
      {GGML_TYPE_F16, {6, 17}, true, 1e-3f, nullptr},
      {GGML_TYPE_BF16, {6, 17}, true, 1e-2f, nullptr},
      // one bin short
      {GGML_TYPE_F32, {6, 16}, false, 0.0f,
       "piano: piano.note.logmel.melW holds 96 values, expected 102; using the HTK filterbank"},
      // one bin long: never read past the end
      {GGML_TYPE_F32, {6, 18}, false, 0.0f,
       "piano: piano.note.logmel.melW holds 108 values, expected 102; using the HTK filterbank"},
      // integers have no float conversion
      {GGML_TYPE_I32, {6, 17}, false, 0.0f, "piano: unsupported tensor type 26"},
      {GGML_TYPE_I8, {6, 17}, false, 0.0f, "piano: unsupported tensor type 24"}};
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = piano_model();
    m.add_tensor("piano.note.logmel.melW", c.shape, c.type, 1.0f);
    Loaded l = load_piano(m, dir);
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_EQ(l.ctx->stored_filterbank, c.stored) << l.err;
    ASSERT_EQ(l.ctx->filterbank.size(), 6u * 17u);
    if (c.stored) {
      const std::vector<float> v = m.values("piano.note.logmel.melW");
      for (size_t mel = 0; mel < 6; ++mel) {
        for (size_t k = 0; k < 17; ++k) EXPECT_NEAR(l.ctx->filterbank[mel * 17 + k], v[k * 6 + mel], c.tol);
      }
    } else {
      EXPECT_TRUE(orvikasr_testkit::has_line(l.err, c.line)) << l.err;
    }
    piano_transcription_free(l.ctx);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(piano_transcription_init_from_file("/nonexistent/p.gguf", nullptr), nullptr);
  testing::internal::GetCapturedStderr();
  piano_transcription_free(nullptr);
}

TEST(PianoSession, OpensAndClosesUnderItsNames) {
  TempDir dir;
  ASSERT_TRUE(piano_model().write(dir / "m.gguf"));
  for (const char* name : {"piano-transcription", "piano_transcription"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    orvikasr_session_close(s);
  }
}

TEST(PianoSweep, EveryKeyAndVectorEditIsRefusedOrOpens) {
  TempDir dir;
  music_reference::sweep_opens_or_refuses(piano_model(), "piano-transcription", dir.path());
}

TEST(PianoSweep, EachTensorDroppedOrRetypedOpensOrRefuses) {
  TempDir dir;
  music_reference::tensor_sweep_opens_or_refuses(piano_model(), "piano-transcription", dir.path(),
                                                 {});  // every lookup is optional
}

}  // namespace piano_tests
