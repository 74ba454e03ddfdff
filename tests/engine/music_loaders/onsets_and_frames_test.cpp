// The Onsets and Frames loader and the weight-type probe: the probe through
// a stand-in accelerator (with more weight types than a fixed pool would
// hold), the fall-back to the CPU, the gate order, the filterbank length,
// the window, binding order, host copies and the session route.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/runtime/backend_probe.h"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/standin_backend.hpp"
#include "families/onsets_and_frames/onsets_and_frames.h"
#include "families/onsets_and_frames/onsets_and_frames_context.h"
#include "key_sweep.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace oaf_tests {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

GgufModel oaf_model(ggml_type r_type = GGML_TYPE_F32) {
  GgufModel m("onsets-and-frames");
  m.set_u32("oaf.n_fft", 16).set_u32("oaf.n_mels", 4);
  for (const char* h : {"oaf.onset", "oaf.offset", "oaf.activation", "oaf.velocity"}) {
    for (int k = 0; k < 3; ++k) {
      m.add_tensor(std::string(h) + ".conv" + std::to_string(k) + ".weight", {3, 3, 1, 2});
      m.add_tensor(std::string(h) + ".conv" + std::to_string(k) + ".bias", {2});
    }
    m.add_tensor(std::string(h) + ".fc.weight", {8, 4}).add_tensor(std::string(h) + ".fc.bias", {4});
  }
  for (const char* h : {"oaf.onset", "oaf.offset", "oaf.frame"}) {
    for (const char* d : {".lstm.fwd", ".lstm.rev"}) {
      m.add_tensor(std::string(h) + d + ".W", {6, 16});
      m.add_tensor(std::string(h) + d + ".R", {4, 16}, r_type, 1.0f);
      m.add_tensor(std::string(h) + d + ".b", {32});
    }
  }
  for (const char* h : {"oaf.onset", "oaf.offset", "oaf.activation", "oaf.velocity", "oaf.frame"}) {
    m.add_tensor(std::string(h) + ".head.weight", {8, 3}).add_tensor(std::string(h) + ".head.bias", {3});
  }
  m.add_tensor("oaf.mel_fb", {9, 4});
  return m;
}

struct Loaded {
  onsets_and_frames_context* ctx = nullptr;
  std::string err;
};

Loaded load_oaf(const GgufModel& m, const TempDir& dir, bool use_gpu = false) {
  EXPECT_TRUE(m.write(dir / "m.gguf"));
  onsets_and_frames_params p = onsets_and_frames_default_params();
  p.use_gpu = use_gpu;
  testing::internal::CaptureStderr();
  Loaded l;
  l.ctx = onsets_and_frames_init_from_file((dir / "m.gguf").string().c_str(), &p);
  l.err = testing::internal::GetCapturedStderr();
  return l;
}

TEST(WeightProbe, StandinDeviceAnswersPerType) {
  orvikasr_testkit::StandinOptions o;
  o.max_tensor_bytes = 100 * 1024;  // a 256 x 256 F16 (128 KiB) or F32 weight is too big; Q8_0 and Q4_0 fit
  orvikasr_testkit::StandinDevice dev(o);
  ggml_backend_t b = dev.make_backend();
  struct Case {
    std::vector<ggml_type> types;
    bool ok;
    const char* line;
  };
  const Case cases[] = {
      {{}, true, nullptr},
      {{GGML_TYPE_Q8_0}, true, nullptr},
      {{GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_F16}, false, "STANDIN cannot MUL_MAT a f16 weight"},
      {{GGML_TYPE_F32, GGML_TYPE_F16}, false, "STANDIN cannot MUL_MAT a f32 weight"},
      // More types than a pool of 16 headers holds: every one is probed.
      {{GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0,
        GGML_TYPE_F16},
       false, "STANDIN cannot MUL_MAT a f16 weight"},
      {{GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0},
       true, nullptr},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(orvikasr_backend_supports_mul_mat(b, c.types.data(), c.types.size()), c.ok) << c.types.size();
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.line) {
      EXPECT_NE(err.find(std::string("orvikasr_backend_supports_mul_mat: ") + c.line +
                         " — falling back to the CPU backend\n"),
                std::string::npos)
          << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  EXPECT_FALSE(orvikasr_backend_supports_mul_mat(nullptr, nullptr, 0));
  ggml_backend_free(b);
}

orvikasr_testkit::StandinDevice* g_device = nullptr;
ggml_backend_t standin_source() { return g_device->make_backend(); }

TEST(OnsetsAndFrames, ProbeMovesTheModelToTheCpu) {
  struct Case {
    size_t max_bytes;
    bool on_gpu;
  };
  for (const Case& c : {Case{SIZE_MAX, true}, Case{100 * 1024, false}}) {
    orvikasr_testkit::StandinOptions o;
    o.max_tensor_bytes = c.max_bytes;
    orvikasr_testkit::StandinDevice dev(o);
    g_device = &dev;
    orvikasr::onsets_and_frames::set_gpu_source(standin_source);
    TempDir dir;
    Loaded l = load_oaf(oaf_model(), dir, true);
    orvikasr::onsets_and_frames::set_gpu_source(nullptr);
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_EQ(l.ctx->on_gpu, c.on_gpu) << l.err;
    EXPECT_NE(l.err.find(c.on_gpu ? "oaf: backend = STANDIN (GPU)\n" : "oaf: backend = CPU (CPU)\n"),
              std::string::npos)
        << l.err;
    if (!c.on_gpu) {
      EXPECT_NE(l.err.find("cannot MUL_MAT a f32 weight"), std::string::npos) << l.err;
    }
    onsets_and_frames_free(l.ctx);
  }
}

TEST(OnsetsAndFrames, LoadsWithHostCopiesAndTheBuiltWindow) {
  TempDir dir;
  const GgufModel m = oaf_model(GGML_TYPE_F16);
  Loaded l = load_oaf(m, dir);
  ASSERT_NE(l.ctx, nullptr) << l.err;
  EXPECT_NE(l.err.find("oaf: loaded model (4 mels, 88 classes, hop 512, lstm 384)\n"), std::string::npos) << l.err;
  EXPECT_EQ(l.ctx->lstm[2].input_width, 6);
  const std::vector<float> r = m.values("oaf.frame.lstm.rev.R");
  ASSERT_EQ(l.ctx->lstm[2].rev.R_host.size(), r.size());
  for (size_t i = 0; i < r.size(); ++i) EXPECT_NEAR(l.ctx->lstm[2].rev.R_host[i], r[i], 1e-3) << i;
  EXPECT_EQ(l.ctx->lstm[0].fwd.b_host, m.values("oaf.onset.lstm.fwd.b"));
  ASSERT_EQ(l.ctx->window.size(), 16u);
  EXPECT_EQ(l.ctx->window[0], 0.0f);
  EXPECT_NEAR(l.ctx->window[8], 1.0f, 1e-7);
  EXPECT_TRUE(l.ctx->weights.tensors.empty());
  onsets_and_frames_free(l.ctx);

  GgufModel with_window = oaf_model();
  with_window.add_tensor("oaf.window", {16}, GGML_TYPE_F32, std::vector<float>(16, 0.25f));
  Loaded w = load_oaf(with_window, dir);
  ASSERT_NE(w.ctx, nullptr) << w.err;
  EXPECT_EQ(w.ctx->window, std::vector<float>(16, 0.25f));
  onsets_and_frames_free(w.ctx);
}

TEST(OnsetsAndFrames, Refusals) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    const char* line;
    const char* absent;
  };
  const Case cases[] = {
      {"gate order", [](GgufModel& m) { m.set_str("oaf.lstm_gate_order", "ifgo"); },
       "oaf: GGUF declares LSTM gate order 'ifgo'; this runtime implements 'iofc'\n", nullptr},
      {"filterbank missing", [](GgufModel& m) { m.drop_tensor("oaf.mel_fb"); },
       "oaf: GGUF has no oaf.mel_fb — reconvert with models/convert-onsets-and-frames-to-gguf\n", nullptr},
      {"filterbank long", [](GgufModel& m) { m.reshape_tensor("oaf.mel_fb", {37}); }, "oaf: mel_fb is 37 floats, expected 36\n",
       nullptr},
      {"filterbank short", [](GgufModel& m) { m.reshape_tensor("oaf.mel_fb", {35}); }, "oaf: mel_fb is 35 floats, expected 36\n",
       nullptr},
      {"velocity conv1 bias",
       [](GgufModel& m) { m.drop_tensor("oaf.velocity.conv1.bias").drop_tensor("oaf.frame.lstm.fwd.W"); },
       "'oaf.velocity.conv1.bias'", "oaf.frame.lstm"},
      {"a whole convolution pair",
       [](GgufModel& m) { m.drop_tensor("oaf.onset.conv1.weight").drop_tensor("oaf.onset.conv1.bias"); },
       "'oaf.onset.conv1.bias'", "oaf.onset.conv2"},
      {"lstm", [](GgufModel& m) { m.drop_tensor("oaf.offset.lstm.fwd.R").drop_tensor("oaf.offset.lstm.rev.W"); },
       "'oaf.offset.lstm.fwd.R'", "oaf.offset.lstm.rev.W"},
      {"head", [](GgufModel& m) { m.drop_tensor("oaf.frame.head.bias"); }, "'oaf.frame.head.bias'", nullptr},
  };
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = oaf_model();
    c.edit(m);
    Loaded l = load_oaf(m, dir);
    EXPECT_EQ(l.ctx, nullptr) << c.what;
    EXPECT_NE(l.err.find(c.line), std::string::npos) << c.what << "\n" << l.err;
    if (c.absent) {
      EXPECT_EQ(l.err.find(c.absent), std::string::npos) << c.what << "\n" << l.err;
    }
    onsets_and_frames_free(l.ctx);
  }
  onsets_and_frames_free(nullptr);
  EXPECT_EQ(onsets_and_frames_init_from_file(nullptr, nullptr), nullptr);
}

TEST(OnsetsAndFramesDeathTest, NoGpuSwitchKeepsTheCpu) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  ASSERT_TRUE(oaf_model().write(dir / "m.gguf"));
  const std::string path = (dir / "m.gguf").string();
  EXPECT_EXIT(
      {
        setenv("ORVIKASR_OAF_NO_GPU", "0", 1);
        orvikasr_testkit::StandinDevice dev;
        g_device = &dev;
        orvikasr::onsets_and_frames::set_gpu_source(standin_source);
        onsets_and_frames_params p = onsets_and_frames_default_params();
        p.use_gpu = true;
        onsets_and_frames_context* c = onsets_and_frames_init_from_file(path.c_str(), &p);
        const bool ok = c != nullptr && !c->on_gpu;
        onsets_and_frames_free(c);
        orvikasr::onsets_and_frames::set_gpu_source(nullptr);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "oaf: backend = CPU \\(CPU\\)");
}

TEST(OnsetsAndFramesSession, OpensAndClosesUnderItsNames) {
  TempDir dir;
  ASSERT_TRUE(oaf_model().write(dir / "m.gguf"));
  for (const char* name : {"onsets-and-frames", "onsets_and_frames"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    orvikasr_session_close(s);
  }
}

TEST(OnsetsAndFramesSweep, EveryKeyAndVectorEditIsRefusedOrOpens) {
  TempDir dir;
  music_reference::sweep_opens_or_refuses(oaf_model(), "onsets-and-frames", dir.path());
}

TEST(OnsetsAndFramesSweep, EachTensorDroppedOrRetypedOpensOrRefuses) {
  TempDir dir;
  music_reference::tensor_sweep_opens_or_refuses(oaf_model(), "onsets-and-frames", dir.path(),
                                                 music_reference::all_tensors(oaf_model()));
}

}  // namespace oaf_tests
