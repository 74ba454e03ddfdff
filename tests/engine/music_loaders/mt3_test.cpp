// The MT3 loader: architecture and variant refusals, the event codec table,
// the integer arrays at any width, relative-bias tensors, the tensor checks,
// the FFT and mel bank against numpy, the switches and the session route.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "key_sweep.hpp"
#include "families/mt3/mt3.h"
#include "families/mt3/mt3_context.h"
#include "music_reference.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace mt3_tests {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
namespace m3 = orvikasr::mt3;

const char* const kEnc[9] = {"attn_rms.weight", "attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_o.weight",
                             "ffn_rms.weight",  "ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"};
const char* const kDec[14] = {"attn_rms.weight", "attn_q.weight",  "attn_k.weight",  "attn_v.weight",  "attn_o.weight",
                              "cross_rms.weight", "cross_q.weight", "cross_k.weight", "cross_v.weight", "cross_o.weight",
                              "ffn_rms.weight",  "ffn_gate.weight", "ffn_up.weight",  "ffn_down.weight"};

GgufModel mt3_model() {
  GgufModel m("mt3");
  m.set_u32("mt3.d_model", 8).set_u32("mt3.d_kv", 4).set_u32("mt3.d_ff", 16).set_u32("mt3.n_heads", 2);
  m.set_u32("mt3.encoder.n_layers", 1).set_u32("mt3.decoder.n_layers", 2).set_u32("mt3.vocab_size", 32);
  m.set_str("mt3.pos_embed", "sinusoidal").set_u32("mt3.use_relative_attention_bias", 0);
  m.set_f32("mt3.attn_logit_scale", 1.0f);
  m.set_u32("mt3.spectrogram.n_fft", 16).set_u32("mt3.spectrogram.num_mel_bins", 4);
  m.set_u32("mt3.spectrogram.sample_rate", 16000);
  m.set_str_array("mt3.codec.event_types", {"shift", "pitch", "velocity", "tie", "program", "drum", "other"});
  m.set_i32_array("mt3.codec.event_min_values", {0, 21, 0, 0, 0, 35, -2});
  m.set_i32_array("mt3.codec.event_max_values", {99, 108, 1, 0, 127, 81, 2});
  m.add_tensor("pos_embd.weight", {8, 16}).add_tensor("token_embd.weight", {8, 32}).add_tensor("lm_head.weight", {8, 32});
  m.add_tensor("enc.inp_proj.weight", {4, 8}).add_tensor("enc.final_rms.weight", {8});
  m.add_tensor("dec.final_rms.weight", {8});
  for (const char* s : kEnc) m.add_tensor(std::string("enc.blk.0.") + s, {8, 8});
  for (int i = 0; i < 2; ++i) {
    for (const char* s : kDec) m.add_tensor("dec.blk." + std::to_string(i) + "." + s, {8, 8});
  }
  return m;
}

struct Loaded {
  mt3_context* ctx = nullptr;
  std::string err;
};

Loaded load_mt3(const GgufModel& m, const TempDir& dir, int32_t verbosity = 1) {
  EXPECT_TRUE(m.write(dir / "m.gguf"));
  mt3_params p = mt3_default_params();
  p.verbosity = verbosity;
  testing::internal::CaptureStderr();
  Loaded l;
  l.ctx = mt3_init_from_file((dir / "m.gguf").string().c_str(), &p);
  l.err = testing::internal::GetCapturedStderr();
  return l;
}

TEST(Mt3, LoadsWithTheCodecTableAndSummary) {
  TempDir dir;
  Loaded l = load_mt3(mt3_model(), dir);
  ASSERT_NE(l.ctx, nullptr) << l.err;
  const struct {
    const char* name;
    int32_t kind, lo, hi, first;
  } want[] = {{"shift", 0, 0, 99, 0},     {"pitch", 1, 21, 108, 100}, {"velocity", 2, 0, 1, 188}, {"tie", 3, 0, 0, 190},
              {"program", 4, 0, 127, 191}, {"drum", 5, 35, 81, 319},  {"other", 6, -2, 2, 366}};
  ASSERT_EQ(l.ctx->codec.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(l.ctx->codec[i].name, want[i].name);
    EXPECT_EQ(l.ctx->codec[i].kind, want[i].kind) << i;
    EXPECT_EQ(l.ctx->codec[i].min_value, want[i].lo) << i;
    EXPECT_EQ(l.ctx->codec[i].max_value, want[i].hi) << i;
    EXPECT_EQ(l.ctx->codec[i].first_id, want[i].first) << i;
  }
  EXPECT_EQ(l.ctx->n_classes, 371);
  EXPECT_NE(l.err.find("mt3: d=8 d_kv=4 enc=1L dec=2L heads=2 ff=16 vocab=32 pos=sinusoidal scale=1.000\n"),
            std::string::npos)
      << l.err;
  EXPECT_NE(l.err.find("mt3: mel 4 bins 20..7600 Hz n_fft=16 hop=128, 256-frame segments (2.048 s), codec 371 classes\n"),
            std::string::npos)
      << l.err;
  EXPECT_EQ(l.ctx->enc.size(), 1u);
  EXPECT_EQ(l.ctx->dec.size(), 2u);
  EXPECT_NE(l.ctx->dec[1].t[13], nullptr);
  EXPECT_EQ(l.ctx->plan.n, 16);
  EXPECT_EQ(l.ctx->window.size(), 16u);
  EXPECT_EQ(l.ctx->mel.n_freqs, 9);
  EXPECT_FALSE(l.ctx->diff);
  mt3_free(l.ctx);
}

TEST(Mt3, Refusals) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    const char* line;
  };
  const Case cases[] = {
      {"architecture", [](GgufModel& m) { m.set_str("general.architecture", "t5"); }, "has architecture 't5', expected 'mt3'"},
      {"pos embed", [](GgufModel& m) { m.set_str("mt3.pos_embed", "learned"); },
       "mt3: mt3.pos_embed = 'learned' but this runtime implements only the fixed sinusoidal (FixedEmbed) path. Refusing to load.\n"},
      {"pos embed missing", [](GgufModel& m) { m.drop_key("mt3.pos_embed"); }, "mt3: mt3.pos_embed = ''"},
      {"rel bias", [](GgufModel& m) { m.set_u32("mt3.use_relative_attention_bias", 1); },
       "mt3: mt3.use_relative_attention_bias = 1. This runtime has no relative-attention-bias path"},
      {"rel bias missing", [](GgufModel& m) { m.drop_key("mt3.use_relative_attention_bias"); },
       "mt3: mt3.use_relative_attention_bias = 1."},
      {"scale missing", [](GgufModel& m) { m.drop_key("mt3.attn_logit_scale"); },
       "mt3: mt3.attn_logit_scale missing or non-positive (0); refusing to guess.\n"},
      {"scale negative", [](GgufModel& m) { m.set_f32("mt3.attn_logit_scale", -1.0f); }, "non-positive (-1)"},
      {"scale nan", [](GgufModel& m) { m.set_f32("mt3.attn_logit_scale", NAN); }, "non-positive (nan)"},
      {"n_fft not a power of two", [](GgufModel& m) { m.set_u32("mt3.spectrogram.n_fft", 400); },
       "mt3: mt3.spectrogram.n_fft = 400 is not a power of two"},
      {"n_fft zero", [](GgufModel& m) { m.set_u32("mt3.spectrogram.n_fft", 0); }, "n_fft = 0 is not a power of two"},
      {"codec names missing", [](GgufModel& m) { m.drop_key("mt3.codec.event_types"); },
       "mt3: mt3.codec.event_{types,min_values,max_values} missing or inconsistent\n"},
      {"codec min missing", [](GgufModel& m) { m.drop_key("mt3.codec.event_min_values"); }, "missing or inconsistent"},
      {"codec short", [](GgufModel& m) { m.truncate_key("mt3.codec.event_max_values", 6); }, "missing or inconsistent"},
      {"codec floats", [](GgufModel& m) { m.set_f32_array("mt3.codec.event_min_values", {0, 21, 0, 0, 0, 35, -2}); },
       "mt3: mt3.codec.event_min_values must be an integer array\n"},
      {"codec scalar", [](GgufModel& m) { m.set_u32("mt3.codec.event_max_values", 3); },
       "mt3: mt3.codec.event_max_values must be an integer array\n"},
      {"codec reversed", [](GgufModel& m) { m.set_i32_array("mt3.codec.event_max_values", {99, 108, 1, 0, 127, 81, -3}); },
       "mt3: codec range 'other' has bounds -2..-3"},
      {"first not shift",
       [](GgufModel& m) {
         m.set_str_array("mt3.codec.event_types", {"pitch", "shift", "velocity", "tie", "program", "drum", "other"});
       },
       "mt3: codec range 0 must be 'shift' at codec id 0 (event_codec:57-59)\n"},
      {"classes", [](GgufModel& m) { m.set_u32("mt3.codec.num_classes", 370); },
       "mt3: codec num_classes mismatch: metadata 370, ranges sum to 371\n"},
      {"rel bias tensor", [](GgufModel& m) { m.add_tensor("dec.blk.0.attn_rel_b.weight", {2, 32}); },
       "mt3: tensor 'dec.blk.0.attn_rel_b.weight' present but mt3.use_relative_attention_bias = 0."},
      {"rel_bias tensor", [](GgufModel& m) { m.add_tensor("enc.rel_bias", {2, 32}); }, "mt3: tensor 'enc.rel_bias' present"},
      {"global missing", [](GgufModel& m) { m.drop_tensor("lm_head.weight").drop_tensor("dec.final_rms.weight"); },
       "mt3: required tensor 'lm_head.weight' not found\nmt3: required tensor 'dec.final_rms.weight' not found\n"},
      {"pos width", [](GgufModel& m) { m.reshape_tensor("pos_embd.weight", {4, 16}); },
       "mt3: pos_embd.weight has ne[0]=4, expected d_model=8\n"},
      {"pos type", [](GgufModel& m) { m.retype_tensor("pos_embd.weight", GGML_TYPE_F16); },
       "mt3: pos_embd.weight must be F32 (the FixedEmbed table is not quantisable)\n"},
      {"encoder layer", [](GgufModel& m) { m.drop_tensor("enc.blk.0.ffn_up.weight"); },
       "mt3: required tensor 'enc.blk.0.ffn_up.weight' not found\n"},
      {"decoder layer", [](GgufModel& m) { m.drop_tensor("dec.blk.1.cross_v.weight"); },
       "mt3: required tensor 'dec.blk.1.cross_v.weight' not found\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = mt3_model();
    c.edit(m);
    Loaded l = load_mt3(m, dir);
    EXPECT_EQ(l.ctx, nullptr) << c.what;
    EXPECT_NE(l.err.find(c.line), std::string::npos) << c.what << "\n" << l.err;
    mt3_free(l.ctx);
  }
}

TEST(Mt3, CodecArraysOfOtherIntegerWidthsAreConverted) {
  for (const gguf_type t : {GGUF_TYPE_INT16, GGUF_TYPE_INT64, GGUF_TYPE_INT8}) {
    TempDir dir;
    GgufModel m = mt3_model();
    m.key("mt3.codec.event_min_values")->arr_type = t;
    m.key("mt3.codec.event_max_values")->arr_type = t == GGUF_TYPE_INT8 ? GGUF_TYPE_INT16 : t;
    Loaded l = load_mt3(m, dir, 0);
    ASSERT_NE(l.ctx, nullptr) << t << "\n" << l.err;
    EXPECT_EQ(l.ctx->n_classes, 371);
    EXPECT_EQ(l.ctx->codec[6].min_value, -2);
    mt3_free(l.ctx);
  }
  TempDir dir;
  GgufModel m = mt3_model();
  m.key("mt3.codec.event_max_values")->arr_type = GGUF_TYPE_INT64;
  m.key("mt3.codec.event_max_values")->nums[6] = 5e9;
  Loaded l = load_mt3(m, dir, 0);
  EXPECT_EQ(l.ctx, nullptr);
  EXPECT_NE(l.err.find("mt3: mt3.codec.event_max_values[6] does not fit in 32 bits"), std::string::npos) << l.err;
}

TEST(Mt3, RangeKinds) {
  const std::pair<const char*, int32_t> cases[] = {{"shift", 0}, {"pitch", 1},   {"velocity", 2}, {"tie", 3},
                                                   {"program", 4}, {"drum", 5}, {"Shift", 6},    {"", 6}};
  for (const auto& [n, k] : cases) EXPECT_EQ(m3::range_kind(n), k) << n;
}

TEST(Mt3, FftMatchesNumpy) {
  if (!music_reference::numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  for (const int32_t n : {2, 8, 64}) {
    TempDir dir;
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> in(2 * n);
    for (float& v : in) v = u(rng);
    music_reference::write_floats(dir / "in.f32", in);
    const std::vector<float> want = music_reference::run("fft '" + (dir / "in.f32").string() + "'", dir / "out.f32");
    ASSERT_EQ(want.size(), in.size());
    const m3::FftPlan plan = m3::make_fft_plan(n);
    std::vector<double> re(n), im(n);
    for (int32_t i = 0; i < n; ++i) {
      re[i] = in[2 * i];
      im[i] = in[2 * i + 1];
    }
    m3::fft(plan, re, im);
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_NEAR(re[i], want[2 * i], 1e-4) << n << " " << i;
      EXPECT_NEAR(im[i], want[2 * i + 1], 1e-4) << n << " " << i;
    }
  }
  const m3::FftPlan p8 = m3::make_fft_plan(8);
  EXPECT_EQ(p8.bitrev, (std::vector<int32_t>{0, 4, 2, 6, 1, 5, 3, 7}));
}

TEST(Mt3, MelBankMatchesNumpy) {
  if (!music_reference::numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  struct Case {
    int32_t n_mels, n_freqs;
    double sr, lo, hi;
  };
  const Case cases[] = {{4, 9, 16000, 20, 7600}, {16, 129, 16000, 20, 7600}, {40, 33, 22050, 0, 11025},
                        {8, 1025, 16000, 20, 7600}};
  for (const Case& c : cases) {
    TempDir dir;
    char args[256];
    std::snprintf(args, sizeof(args), "htkmel %d %d %g %g %g", c.n_mels, c.n_freqs, c.sr, c.lo, c.hi);
    const std::vector<float> want = music_reference::run(args, dir / "mel.f32");
    ASSERT_EQ(want.size(), static_cast<size_t>(c.n_mels * c.n_freqs)) << args;
    const m3::MelBank b = m3::make_mel_bank(c.n_mels, c.n_freqs, c.sr, c.lo, c.hi);
    for (int32_t i = 0; i < c.n_mels; ++i) {
      for (int32_t j = 0; j < c.n_freqs; ++j) {
        const float got = (j >= b.first[i] && j < b.first[i] + b.count[i]) ? b.weights[b.offset[i] + j - b.first[i]]
                                                                          : 0.0f;
        ASSERT_NEAR(got, want[i * c.n_freqs + j], 1e-5) << args << " band " << i << " bin " << j;
      }
      if (b.count[i] > 0) {
        EXPECT_NE(b.weights[b.offset[i]], 0.0f);
        EXPECT_NE(b.weights[b.offset[i] + b.count[i] - 1], 0.0f);
      }
    }
  }
  const m3::MelBank one = m3::make_mel_bank(3, 1, 16000, 20, 7600);
  EXPECT_EQ(one.count, (std::vector<int32_t>{0, 0, 0}));
  EXPECT_TRUE(one.weights.empty());
}

TEST(Mt3DeathTest, SwitchesAdjustTheLimits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  ASSERT_TRUE(mt3_model().write(dir / "m.gguf"));
  const std::string path = (dir / "m.gguf").string();
  struct Case {
    const char* steps;
    const char* segments;
    const char* diff;
    int32_t want_steps, want_segments;
    bool want_diff;
  };
  const Case cases[] = {{"64", "3", "1", 64, 3, true}, {"0", "-2", "0", 7, 0, false}, {"abc", "", "", 7, 0, false}};
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          setenv("ORVIKASR_MT3_MAX_DECODE_STEPS", c.steps, 1);
          setenv("ORVIKASR_MT3_MAX_SEGMENTS", c.segments, 1);
          setenv("ORVIKASR_MT3_DIFF", c.diff, 1);
          mt3_params p = mt3_default_params();
          p.verbosity = 0;
          p.max_decode_steps = 7;
          mt3_context* ctx = mt3_init_from_file(path.c_str(), &p);
          const bool ok = ctx != nullptr && ctx->params.max_decode_steps == c.want_steps &&
                          ctx->params.max_segments == c.want_segments && ctx->diff == c.want_diff;
          mt3_free(ctx);
          std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << c.steps << " " << c.segments << " " << c.diff;
  }
}

TEST(Mt3Session, OpensAndClosesUnderItsName) {
  TempDir dir;
  ASSERT_TRUE(mt3_model().write(dir / "m.gguf"));
  testing::internal::CaptureStderr();
  orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), "mt3", 2);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(s, nullptr) << err;
  orvikasr_session_close(s);
  GgufModel bad = mt3_model();
  bad.set_u32("mt3.use_relative_attention_bias", 1);
  ASSERT_TRUE(bad.write(dir / "bad.gguf"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr_session_open_explicit((dir / "bad.gguf").string().c_str(), "mt3", 1), nullptr);
  testing::internal::GetCapturedStderr();
}

TEST(Mt3Sweep, EveryKeyAndVectorEditIsRefusedOrOpens) {
  TempDir dir;
  music_reference::sweep_opens_or_refuses(mt3_model(), "mt3", dir.path());
}

TEST(Mt3Sweep, EachTensorDroppedOrRetypedOpensOrRefuses) {
  TempDir dir;
  music_reference::tensor_sweep_opens_or_refuses(mt3_model(), "mt3", dir.path(),
                                                 music_reference::all_tensors(mt3_model()));
}

}  // namespace mt3_tests
