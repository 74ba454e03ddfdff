// The Beat This loader: the required filterbank (read through its type's
// to-float routine), the grouped tensors and where a failure stops the
// lookups, the head counts, the debug line (in a process of its own) and
// the session route.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "key_sweep.hpp"
#include "families/beat_this/beat_this.h"
#include "families/beat_this/beat_this_context.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace beat_this_tests {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// Builds small synthetic model files, loads them through beat_this_init or a session, and compares
// the resulting context or the captured stderr text with what is expected. beat_model composes the
// full tensor set from attention and feed_forward; tests use it whole or drop tensors from it.
// load_beat writes the model, loads it and returns both the context and the log text, and its
// caller must free the context. Network tensors hold only four values, because these tests check
// names, order and head counts rather than layer sizes.
void attention(GgufModel& m, const std::string& p) {
  for (const char* s : {".norm.gamma", ".to_qkv.weight", ".to_gates.weight", ".to_gates.bias", ".to_out.0.weight"}) {
    m.add_tensor(p + s, {4});
  }
}
void feed_forward(GgufModel& m, const std::string& p) {
  for (const char* s : {".net.0.gamma", ".net.1.weight", ".net.1.bias", ".net.4.weight", ".net.4.bias"}) {
    m.add_tensor(p + s, {4});
  }
}

// The full set is 136 tensors: the filterbank, 4 for the stem, 22 for each of 3 blocks, 5 single
// ones and 10 for each of 6 layers. fb_type changes only how the filterbank is stored.
GgufModel beat_model(ggml_type fb_type = GGML_TYPE_F32) {
  GgufModel m("beat-this");
  // The first dimension is the contiguous one in ggml, so this is 128 rows of 513 values; 513 is
  // 1024 / 2 + 1, the bins of a 1024-point transform.
  m.add_tensor("aux.mel_filterbank", {513, 128}, fb_type, 0.5f);
  for (const char* s : {"frontend.stem.bn1d.scale", "frontend.stem.bn1d.offset", "frontend.stem.conv2d.weight",
                        "frontend.stem.conv2d.bias"}) {
    m.add_tensor(s, {4});
  }
  for (int b = 0; b < 3; ++b) {
    const std::string p = "frontend.blocks." + std::to_string(b);
    attention(m, p + ".partial.attnF");
    feed_forward(m, p + ".partial.ffF");
    attention(m, p + ".partial.attnT");
    feed_forward(m, p + ".partial.ffT");
    m.add_tensor(p + ".conv2d.weight", {4}).add_tensor(p + ".conv2d.bias", {4});
  }
  for (const char* s : {"frontend.linear.weight", "frontend.linear.bias", "transformer_blocks.norm.gamma",
                        "task_heads.beat_downbeat_lin.weight", "task_heads.beat_downbeat_lin.bias"}) {
    m.add_tensor(s, {4});
  }
  for (int j = 0; j < 6; ++j) {
    const std::string p = "transformer_blocks.layers." + std::to_string(j);
    attention(m, p + ".0");
    feed_forward(m, p + ".1");
  }
  return m;
}

// ctx is null after a refused load. Nothing here frees it, so a test that gets a context has to
// release it.
struct Loaded {
  beat_this_context* ctx = nullptr;
  std::string err;
};

Loaded load_beat(const GgufModel& m, const TempDir& dir, int32_t threads = 2) {
  // An ASSERT cannot be used in a function that returns a value, so a failed write is recorded and
  // the load still runs.
  EXPECT_TRUE(m.write(dir / "m.gguf"));
  // Capture starts after the write, so err holds only what the load printed.
  testing::internal::CaptureStderr();
  Loaded l;
  l.ctx = beat_this_init((dir / "m.gguf").string().c_str(), threads);
  l.err = testing::internal::GetCapturedStderr();
  return l;
}

TEST(BeatThis, LoadsDefaultsFilterbankWindowAndHeads) {
  for (const ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16}) {
    TempDir dir;
    const GgufModel m = beat_model(t);
    // Zero threads asks for the default, which the next checks expect to be 4.
    Loaded l = load_beat(m, dir, 0);
    ASSERT_NE(l.ctx, nullptr) << ggml_type_name(t) << "\n" << l.err;
    EXPECT_EQ(l.ctx->n_threads, 4);
    EXPECT_EQ(l.ctx->hp.sample_rate, 22050u);
    EXPECT_EQ(l.ctx->hp.hop_length, 441u);
    EXPECT_EQ(l.ctx->hp.mel_bins, 128u);
    EXPECT_EQ(l.ctx->fb_rows, 128);
    ASSERT_EQ(l.ctx->filterbank.size(), 128u * 513u);
    const std::vector<float> want = m.values("aux.mel_filterbank");
    // F32 must survive exactly. For magnitudes below 2, rounding costs at most about 0.0005 in F16
    // and 0.004 in BF16, so each tolerance leaves some room.
    const float tol = t == GGML_TYPE_F32 ? 0.0f : t == GGML_TYPE_F16 ? 1e-3f : 1e-2f;
    // 97 shares no factor with 513, so the samples fall on different columns from row to row.
    for (size_t i = 0; i < want.size(); i += 97) EXPECT_NEAR(l.ctx->filterbank[i], want[i], tol) << i;
    ASSERT_EQ(l.ctx->window.size(), 1024u);
    // A periodic Hann window gives 0.5 * (1 - cos(2 * pi * 256 / 1024)) = 0.5 here; the symmetric
    // form, dividing by 1023, would be off by about 0.0008 and fail.
    EXPECT_NEAR(l.ctx->window[256], 0.5, 1e-6);
    // All attention tensors in the fixture have the same shape, so these differing counts must
    // come from a group's position, not from its tensors.
    EXPECT_EQ(l.ctx->blocks[0].attn_f.heads, 1);
    EXPECT_EQ(l.ctx->blocks[2].attn_t.heads, 4);
    EXPECT_EQ(l.ctx->layers[5].attn.heads, 16);
    EXPECT_EQ(l.err, "");
    beat_this_free(l.ctx);
  }
}

TEST(BeatThis, RefusesAFileWithoutTheFilterbankBeforeTheNetwork) {
  TempDir dir;
  GgufModel m = beat_model();
  // Both are missing, but only the filterbank may be reported, which proves that it is checked
  // before the stem.
  m.drop_tensor("aux.mel_filterbank").drop_tensor("frontend.stem.bn1d.scale");
  Loaded l = load_beat(m, dir);
  EXPECT_EQ(l.ctx, nullptr);
  EXPECT_NE(l.err.find("beat_this: model has no aux.mel_filterbank — reconvert with --filterbank\n"), std::string::npos)
      << l.err;
  EXPECT_EQ(l.err.find("frontend.stem"), std::string::npos) << l.err;
}

TEST(BeatThis, WhereAMissingTensorStopsTheLookups) {
  struct Case {
    // Must not be empty, since its first entry labels a failure.
    std::vector<const char*> drop;
    std::vector<const char*> named;      // lines that must appear
    std::vector<const char*> not_named;  // never looked up
  };
  // A not_named entry means something only because a tensor matching it is dropped too. In the
  // first case block 1 reports both its feed-forward bias and its convolution bias, so an
  // incomplete group does not hide the convolution; block 2 and layer 0 also lack tensors but must
  // stay unnamed, because the failed block ends the lookups.
  const Case cases[] = {
      {{"frontend.blocks.1.partial.ffF.net.4.bias", "frontend.blocks.1.conv2d.bias", "frontend.blocks.2.conv2d.bias",
        "transformer_blocks.layers.0.0.norm.gamma"},
       {"'frontend.blocks.1.partial.ffF.net.4.bias'", "'frontend.blocks.1.conv2d.bias'"},
       {"frontend.blocks.2", "transformer_blocks.layers.0"}},
      {{"frontend.blocks.0.partial.attnF.to_qkv.weight", "frontend.blocks.0.partial.attnT.norm.gamma"},
       {"'frontend.blocks.0.partial.attnF.to_qkv.weight'"},
       {"attnT.norm.gamma"}},  // the block stops at its first incomplete group
      {{"frontend.stem.bn1d.scale", "frontend.stem.conv2d.bias"},
       {"'frontend.stem.bn1d.scale'", "'frontend.stem.conv2d.bias'"},
       {}},
      {{"frontend.linear.weight", "task_heads.beat_downbeat_lin.bias"},
       {"'frontend.linear.weight'", "'task_heads.beat_downbeat_lin.bias'"},
       {}},
      {{"transformer_blocks.layers.3.0.to_gates.bias", "transformer_blocks.layers.3.1.net.0.gamma"},
       {"'transformer_blocks.layers.3.0.to_gates.bias'"},
       {"layers.3.1.net.0.gamma"}},  // the feed-forward group is not looked up then
      {{"transformer_blocks.layers.5.1.net.4.weight"}, {"'transformer_blocks.layers.5.1.net.4.weight'"}, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = beat_model();
    for (const char* d : c.drop) m.drop_tensor(d);
    Loaded l = load_beat(m, dir);
    EXPECT_EQ(l.ctx, nullptr) << c.drop[0];
    for (const char* n : c.named) EXPECT_NE(l.err.find(n), std::string::npos) << n << "\n" << l.err;
    for (const char* n : c.not_named) EXPECT_EQ(l.err.find(n), std::string::npos) << n << "\n" << l.err;
    // Normally null here; it releases the context if the non-fatal check above failed.
    beat_this_free(l.ctx);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(beat_this_init("/nonexistent/b.gguf", 1), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("beat_this: cannot open /nonexistent/b.gguf\n"),
            std::string::npos);
  EXPECT_EQ(beat_this_init(nullptr, 1), nullptr);
  beat_this_free(nullptr);
}

TEST(BeatThisDeathTest, DebugLineShowsTheFilterbankShape) {
  // This style re-executes the test binary for the child instead of continuing from a bare fork,
  // so the lines above the exit check run again there, with a directory of their own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  ASSERT_TRUE(beat_model().write(dir / "m.gguf"));
  const std::string path = (dir / "m.gguf").string();
  // The variable is set only in the child, so other tests keep a silent stderr. Its value "0"
  // still has to produce the line, so being set is what counts. A null context exits with 1 and
  // fails the test even if the line was printed.
  EXPECT_EXIT(
      {
        setenv("ORVIKASR_BEAT_THIS_DEBUG", "0", 1);
        beat_this_context* c = beat_this_init(path.c_str(), 1);
        const bool ok = c != nullptr;
        beat_this_free(c);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "beat_this: sr=22050 n_fft=1024 hop=441 mel=128 fb=128x513\n");
}

TEST(BeatThisSession, OpensAndClosesUnderItsNames) {
  TempDir dir;
  ASSERT_TRUE(beat_model().write(dir / "m.gguf"));
  for (const char* name : {"beat-this", "beatthis", "beats"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 2);
    // Read before the assertion, so that the capture has ended and its text can be shown if the
    // open fails.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    orvikasr_session_close(s);
  }
}

TEST(BeatThisSweep, EveryKeyAndVectorEditIsRefusedOrOpens) {
  TempDir dir;
  music_reference::sweep_opens_or_refuses(beat_model(), "beat-this", dir.path());
}

TEST(BeatThisSweep, EachTensorDroppedOrRetypedOpensOrRefuses) {
  TempDir dir;
  // The names come from a second model built by the same function, so they match the tensors of
  // the one being swept.
  music_reference::tensor_sweep_opens_or_refuses(beat_model(), "beat-this", dir.path(),
                                                 music_reference::all_tensors(beat_model()));
}

}  // namespace beat_this_tests
