// Mini-Omni2 on small GGUF files written here: the loader's refusals, the
// direct-DFT mel and the encoder against an independent numpy pass, the
// prompt geometry, the chain decode to the stop token, the budget held to
// the cache, a failed cache allocation, and the session under every name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/kit/audio_probe.hpp"
#include "engine/kit/capped_child.hpp"
#include "engine/kit/family_files.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/speech.hpp"
#include "engine/kit/successor_chain.hpp"
#include "engine/kit/thread_table.hpp"
#include "families/mini_omni2/mini_omni2.h"
#include "mini_omni2_model.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace mini_omni2_tests {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using orvikasr_testkit::numpy_present;
using orvikasr_testkit::read_floats;
using orvikasr_testkit::SuccessorChain;
using orvikasr_testkit::write_floats;
namespace mo = orvikasr::mini_omni2;

using mini_omni2_test::kA;
using mini_omni2_test::kMels;
using mini_omni2_test::kD;
using mini_omni2_test::kRows;
using mini_omni2_test::kText;
using mini_omni2_test::Options;
using mini_omni2_test::model;

// Owns one raw context and frees it at the end of the scope. It may hold null after a refused
// load, so tests check it before use; freeing null is accepted. Copying is deleted because two
// owners would free the same context twice.
struct Ctx {
  mini_omni2_context* ctx = nullptr;
  explicit Ctx(mini_omni2_context* c) : ctx(c) {}
  ~Ctx() { mini_omni2_free(ctx); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  explicit operator bool() const { return ctx != nullptr; }
  mini_omni2_context* operator->() const { return ctx; }
};

// Goes through the file loader with the default parameters, whose temperature of 0 makes decoding
// greedy and the expected texts exact. The file name is fixed, so a test that needs a second model
// file uses a second folder. The loader's messages land in err when it is given.
mini_omni2_context* open(const GgufModel& m, const TempDir& dir, std::string* err = nullptr) {
  const auto path = dir / "m.gguf";
  return orvikasr_testkit::open_captured(m, path, mini_omni2_context_default_params(), mini_omni2_init_from_file, err,
                                         0);
}

// The seed fixes the sequence, so a test gets the same samples on each run, and with the default
// seed a longer signal begins with the samples of a shorter one.
std::vector<float> noise(int32_t n, uint32_t seed = 5, float sd = 0.3f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, sd);
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) x = d(rng);
  return v;
}

// The audio tensors for the numpy pass (the decoder is not needed there).
std::filesystem::path export_audio(const GgufModel& m, const TempDir& dir) {
  // Each audio tensor becomes a raw float file named after it, and the manifest gives its name and
  // shape in ggml order, such as "audio.conv1.weight 3 8 8". The manifest is flushed when the
  // stream is destroyed on return, so the script may run only after this function has ended.
  const auto tdir = dir / "tensors";
  std::filesystem::create_directories(tdir);
  std::ofstream manifest(tdir / "manifest.txt");
  for (const auto& t : m.tensors()) {
    if (t.name.rfind("audio.", 0) != 0) continue;
    manifest << t.name;
    for (int64_t n : t.shape) manifest << ' ' << n;
    manifest << '\n';
    write_floats(tdir / (t.name + ".f32"), m.values(t.name));
  }
  return tdir;
}

// Runs the reference script and reads its result back. The arguments must name want.f32 in the
// same folder as the output. A failed run gives an empty vector, not the want.f32 left by an
// earlier call, and the callers' size check then fails.
std::vector<float> numpy(const std::string& args, const TempDir& dir) {
  const std::string cmd = "/usr/bin/python3 '" OMNI_TEST_DIR "/reference_mini_omni2.py' " + args;
  if (std::system(cmd.c_str()) != 0) return {};
  return read_floats(dir / "want.f32");
}

// Largest absolute difference over the common length. Two vectors of different length, or an empty
// one, can give a small gap, so callers assert equal sizes first.
float worst_gap(const std::vector<float>& a, const std::vector<float>& b) {
  float w = 0.0f;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) w = std::max(w, std::fabs(a[i] - b[i]));
  return w;
}

// Compares the whole mel matrix with the reference. The lengths give 25, 27 and 300 frames, so the
// last one lies above the 256-frame limit and takes the threaded path.
TEST(MiniOmni2Features, DftMelMatchesNumpy) {
  if (!numpy_present()) GTEST_SKIP() << "python3-numpy is not installed";
  TempDir dir;
  const GgufModel m = model();
  Ctx ctx(open(m, dir));
  ASSERT_TRUE(ctx);
  const auto tdir = export_audio(m, dir);
  // Fewer than 256 frames run serially, more on threads: both against numpy.
  for (int32_t n : {4000, 4321, 48000}) {
    SCOPED_TRACE(n);
    const std::vector<float> pcm = noise(n, static_cast<uint32_t>(n));
    int32_t M = 0, F = 0;
    float* mel = mini_omni2_compute_mel(ctx.ctx, pcm.data(), n, &M, &F);
    ASSERT_NE(mel, nullptr);
    EXPECT_EQ(M, kMels);
    // One frame per 160 whole samples: 4321 gives 27, and the odd sample left over adds none.
    EXPECT_EQ(F, n / 160);
    const std::vector<float> got(mel, mel + static_cast<size_t>(M) * F);
    // The returned buffer belongs to the caller and comes from malloc, so it is released with free
    // once its M * F values are copied.
    std::free(mel);
    write_floats(dir / "pcm.f32", pcm);
    const std::vector<float> want =
        numpy("'" + tdir.string() + "' mel '" + (dir / "pcm.f32").string() + "' '" + (dir / "want.f32").string() + "'",
              dir);
    ASSERT_EQ(want.size(), got.size());
    EXPECT_LT(worst_gap(got, want), 2e-4f);
  }
}

// Pins the frame count at its edges. 159 samples are one short of a frame and give null, 160 give
// exactly one, and 321 give two because the remainder is dropped.
TEST(MiniOmni2Features, FrameCounts) {
  TempDir dir;
  Ctx ctx(open(model(), dir));
  ASSERT_TRUE(ctx);
  struct Case {
    int32_t n;
    int32_t frames;  // 0: no features
  };
  const Case cases[] = {{480000, 3000}, {16000, 100}, {159, 0}, {160, 1}, {321, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::vector<float> pcm = noise(c.n);
    int32_t M = -1, F = -1;
    float* mel = mini_omni2_compute_mel(ctx.ctx, pcm.data(), c.n, &M, &F);
    if (c.frames == 0) {
      EXPECT_EQ(mel, nullptr);
      continue;
    }
    ASSERT_NE(mel, nullptr);
    EXPECT_EQ(F, c.frames);
    std::free(mel);
  }
  // The out pointers are null as well, so the refusal must not write through them.
  EXPECT_EQ(mini_omni2_compute_mel(ctx.ctx, nullptr, 100, nullptr, nullptr), nullptr);
  // The temporary vector lives until the end of the full expression, so its data pointer is valid
  // during the call.
  EXPECT_EQ(mini_omni2_compute_mel(nullptr, noise(400).data(), 400, nullptr, nullptr), nullptr);
}

// Runs the same random features through the C++ encoder and the script, for one and two layers.
// The features skip the mel step, so a gap here comes from the encoder alone.
TEST(MiniOmni2Encoder, MatchesNumpy) {
  if (!numpy_present()) GTEST_SKIP() << "python3-numpy is not installed";
  for (int32_t layers : {1, 2}) {
    SCOPED_TRACE(layers);
    TempDir dir;
    Options o;
    o.audio_layers = layers;
    const GgufModel m = model(o);
    Ctx ctx(open(m, dir));
    ASSERT_TRUE(ctx);
    const auto tdir = export_audio(m, dir);
    for (int32_t frames : {21, 40}) {  // an odd count gives (n + 1) / 2 frames
      SCOPED_TRACE(frames);
      const std::vector<float> feats = noise(kMels * frames, 7, 0.8f);
      int32_t n = 0, w = 0;
      float* out = mini_omni2_run_encoder(ctx.ctx, feats.data(), kMels, frames, &n, &w);
      ASSERT_NE(out, nullptr);
      // The frame count is halved and rounded up: 21 frames give 11 and 40 give 20.
      EXPECT_EQ(n, (frames + 1) / 2);
      EXPECT_EQ(w, kA);
      const std::vector<float> got(out, out + static_cast<size_t>(n) * w);
      std::free(out);
      write_floats(dir / "feats.f32", feats);
      // The literal 2 is the audio head count and must match num_heads in model(); the layer count
      // passed must match the tensors exported above.
      const std::vector<float> want = numpy("'" + tdir.string() + "' encoder '" + (dir / "feats.f32").string() + "' " +
                                                std::to_string(kMels) + " " + std::to_string(frames) + " 2 " +
                                                std::to_string(layers) + " '" + (dir / "want.f32").string() + "'",
                                            dir);
      ASSERT_EQ(want.size(), got.size());
      // The fused attention reads keys and values in half precision.
      EXPECT_LT(worst_gap(got, want), 2e-2f);
    }
  }
}

// The output length is bounded by the positional table. 3000 frames halve to exactly 1500, while
// 3100 would halve to 1550 and are held to 1500.
TEST(MiniOmni2Encoder, ThirtySecondsGiveFifteenHundredFrames) {
  TempDir dir;
  Ctx ctx(open(model(), dir));
  ASSERT_TRUE(ctx);
  const std::vector<float> feats = noise(kMels * 3000, 2);
  int32_t n = 0, w = 0;
  float* out = mini_omni2_run_encoder(ctx.ctx, feats.data(), kMels, 3000, &n, &w);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(n, 1500);
  std::free(out);
  // A longer run keeps the positional table's 1500 rows.
  const std::vector<float> longer = noise(kMels * 3100, 2);
  out = mini_omni2_run_encoder(ctx.ctx, longer.data(), kMels, 3100, &n, &w);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(n, 1500);
  std::free(out);
  // Nine bins against the model's eight are refused. The buffer holds 24000 values and this call
  // claims 27000, so the check has to come before the data is read.
  EXPECT_EQ(mini_omni2_run_encoder(ctx.ctx, feats.data(), kMels + 1, 3000, &n, &w), nullptr);
}

// Checks the prompt's arithmetic without loading a model: audio length to frames, frames to the
// eight id streams, and prompt length to the number of tokens that may be generated.
TEST(MiniOmni2Prompt, GeometryAndStreams) {
  struct Case {
    int64_t n;
    int32_t T;
  };
  // The expected values follow n / 320 + 1, held to the second argument: 16000 gives 51, a single
  // sample still gives 1, and 480000 would give 1501 but is held to 1500.
  const Case cases[] = {{16000, 51}, {320, 2}, {640000, 1500}, {480000, 1500}, {1, 1}};
  for (const Case& c : cases) EXPECT_EQ(mo::audio_frames(c.n, 1500), c.T) << c.n;
  const auto s = mo::prompt_streams(51);
  ASSERT_EQ(s.size(), 8u);
  for (const auto& ids : s) EXPECT_EQ(ids.size(), 54u);  // P = T + 3
  EXPECT_EQ(s[0].front(), 156098);
  EXPECT_EQ(s[0][1], 156097);
  EXPECT_EQ(s[0][52], 156096);
  EXPECT_EQ(s[6].back(), 181057);
  // This is the highest id checked here, so the embedding table needs at least 181059 rows; a
  // table of 181000 is among the refusals below.
  EXPECT_EQ(s[6].front(), 181058);
  EXPECT_EQ(s[7].front(), 151938);
  EXPECT_EQ(s[7][51], 151937);
  EXPECT_EQ(s[7][52], 151936);
  EXPECT_EQ(s[7].back(), 151940);
  // The budget never runs the cache past its rows: the k-th token is fed at
  // P + k - 1.
  EXPECT_EQ(mo::token_budget(512, 54, 4096), 512);
  // The last token is never fed back, so rows - P + 1 tokens fit: 4096 - 1503 + 1 = 2594, and 64 -
  // 54 + 1 = 11. A prompt longer than the cache leaves 0.
  EXPECT_EQ(mo::token_budget(5000, 1503, 4096), 2594);
  EXPECT_EQ(mo::token_budget(5000, 54, 64), 11);
  EXPECT_EQ(mo::token_budget(1, 54, 64), 1);
  EXPECT_EQ(mo::token_budget(9, 70, 64), 0);
}

// Covers the two ends of a decode step: choosing an id from logits and turning ids into text.
TEST(MiniOmni2Prompt, SamplingAndText) {
  const std::vector<float> logits = {0.5f, 3.0f, 3.0f, -1.0f};
  // Indices 1 and 2 tie at 3.0 and the lower one wins. A temperature of zero or below means greedy
  // choice, and an empty row of logits gives -1.
  EXPECT_EQ(mo::sample_token(logits.data(), 4, 0.0f), 1);
  EXPECT_EQ(mo::sample_token(logits.data(), 4, -1.0f), 1);
  EXPECT_EQ(mo::sample_token(logits.data(), 0, 1.0f), -1);
  // Draws at a positive temperature are random, so only their range is checked.
  for (int i = 0; i < 20; ++i) {
    const int32_t t = mo::sample_token(logits.data(), 4, 1.0f);
    EXPECT_GE(t, 0);
    EXPECT_LT(t, 4);
  }
  TempDir dir;
  Ctx ctx(open(model(), dir));
  ASSERT_TRUE(ctx);
  // The file names only seven pieces, yet the table is filled up to one entry per embedding row,
  // so a generated id in that range can be looked up.
  EXPECT_EQ(ctx->tokens.size(), static_cast<size_t>(kRows));
  // Pieces 4, 5 and 6 join, with the two-byte word marker turned into a space. Text ends at the
  // stop token, so the 4 behind it is dropped.
  EXPECT_EQ(mo::tokens_to_text(*ctx.ctx, {4, 5, 6, mo::kStop, 4}), "hello world");
  EXPECT_EQ(mo::tokens_to_text(*ctx.ctx, {mo::kStop, 4}), "");
  // Ids below zero or past the table are skipped and do not end the text.
  EXPECT_EQ(mo::tokens_to_text(*ctx.ctx, {4, -3, 999999, 5}), "hello");
}

// Follows the default chain from the text-close id to 4 "hel", 5 "lo" and then the stop token,
// which adds no text. The same context then serves the setters and the null arguments.
TEST(MiniOmni2Transcribe, ChainStopsAtTheStopToken) {
  TempDir dir;
  std::string err;
  Ctx ctx(open(model(), dir, &err));
  ASSERT_TRUE(ctx) << err;
  const std::vector<float> pcm = noise(16000);
  char* text = mini_omni2_transcribe(ctx.ctx, pcm.data(), 16000);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "hello");
  std::free(text);
  // A budget of one keeps only the prefill's token; the ask text changes
  // nothing.
  mini_omni2_set_ask(ctx.ctx, "say something else");
  EXPECT_EQ(ctx->ask, "say something else");
  mini_omni2_set_max_new_tokens(ctx.ctx, 1);
  text = mini_omni2_transcribe(ctx.ctx, pcm.data(), 16000);
  EXPECT_STREQ(text, "hel");
  std::free(text);
  // Budgets below one are ignored and leave the earlier value of 1 in place.
  for (int32_t n : {0, -4}) {
    mini_omni2_set_max_new_tokens(ctx.ctx, n);
    EXPECT_EQ(ctx->max_new_tokens, 1);
  }
  mini_omni2_set_ask(ctx.ctx, nullptr);
  EXPECT_EQ(ctx->ask, "");
  EXPECT_EQ(mini_omni2_transcribe(ctx.ctx, nullptr, 10), nullptr);
  EXPECT_EQ(mini_omni2_transcribe(ctx.ctx, pcm.data(), 0), nullptr);
  EXPECT_EQ(mini_omni2_transcribe(nullptr, pcm.data(), 10), nullptr);
  // The setters and the free function accept a null context and do nothing.
  mini_omni2_set_ask(nullptr, "x");
  mini_omni2_set_max_new_tokens(nullptr, 3);
  mini_omni2_free(nullptr);
}

// A probe planted in the decoder's layer makes the first token depend on
// the adapter rows: speech and silence of the same length decode
// differently only when the mel, the encoder, the adapter and the averaged
// splice carry the audio.
TEST(MiniOmni2Transcribe, PlantedProbeMakesSpeechAndSilenceDiffer) {
  TempDir dir;
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello world", dir.path());
  ASSERT_GT(speech.size(), 8000u) << "espeak-ng or sox failed";
  // Both signals use the same n, cut to 30 s, so they get the same T and the same prompt length;
  // only their content can change the text.
  const int32_t n = static_cast<int32_t>(std::min<size_t>(speech.size(), 480000));
  const std::vector<float> silence(speech.size(), 0.0f);
  GgufModel m = model();
  std::vector<std::vector<float>> rows;
  int32_t T = 0;
  {
    // This context runs the unedited model by hand to collect adapter rows. Its scope ends before
    // the decoder weights are changed.
    Ctx ctx(open(m, dir));
    ASSERT_TRUE(ctx);
    for (const auto* pcm : {&speech, &silence}) {
      // The signal is padded with zeros to the full 30 s window before the mel, but only the first
      // T encoder frames, those that cover the n real samples, go on to the adapter.
      std::vector<float> window(480000, 0.0f);
      std::copy(pcm->begin(), pcm->begin() + n, window.begin());
      int32_t M = 0, F = 0, E = 0, W = 0, An = 0, Aw = 0;
      float* mel = mini_omni2_compute_mel(ctx.ctx, window.data(), 480000, &M, &F);
      ASSERT_NE(mel, nullptr);
      float* enc = mini_omni2_run_encoder(ctx.ctx, mel, M, F, &E, &W);
      ASSERT_NE(enc, nullptr);
      T = mo::audio_frames(n, E);
      float* ad = mini_omni2_run_adapter(ctx.ctx, enc, T, W, &An, &Aw);
      ASSERT_NE(ad, nullptr);
      rows.emplace_back(ad, ad + static_cast<size_t>(T) * Aw);
      std::free(mel);
      std::free(enc);
      std::free(ad);
    }
  }
  // Planned with the same rows and chain as in model(), so the free units are those that the
  // one-hot embeddings leave unused. A probe on a used unit would disturb the chain itself.
  const SuccessorChain chain = SuccessorChain::plan(kRows, Options{}.chain);
  const orvikasr_testkit::AudioProbe probe =
      orvikasr_testkit::plan_audio_probe(rows[0], rows[1], T, kD, chain.free_units(kD), T + 3);
  ASSERT_TRUE(probe.ok) << "speech and silence rows do not differ in the free units";
  const std::string p = "llm.blk.0.";
  // With zero queries and no query bias all attention scores are equal, so each position takes the
  // plain mean of the values it can see. The value bias goes too, since it would add a constant
  // that does not depend on the audio.
  m.add_tensor(p + "attn_q.weight", {kD, kD}, GGML_TYPE_F32, std::vector<float>(kD * kD, 0.0f));
  m.drop_tensor(p + "attn_q.bias");
  m.drop_tensor(p + "attn_v.bias");
  std::vector<float> v(static_cast<size_t>(kD) * 4, 0.0f);
  // Fills the first of the four value rows, so the head's first value measures how far a row
  // points along the probe direction; the other three stay zero.
  std::copy(probe.direction.begin(), probe.direction.end(), v.begin());
  m.add_tensor(p + "attn_v.weight", {kD, 4}, GGML_TYPE_F32, v);
  std::vector<float> out(static_cast<size_t>(kD) * kD, 0.0f);
  // Row probe.unit of the output matrix reads input 0, the first value of the first head, and
  // writes it to the free unit. The other outputs are zero.
  out[static_cast<size_t>(probe.unit) * kD] = 1.0f;
  m.add_tensor(p + "attn_out.weight", {kD, kD}, GGML_TYPE_F32, out);
  std::vector<float> head = m.values("lm_head.weight");
  // Adds the gain to token 5's row at the probe unit, so the logit of "lo" rises with the audio
  // signal in that unit while the chain's own entries stay as planned.
  head[static_cast<size_t>(5) * kD + static_cast<size_t>(probe.unit)] += probe.gain;
  m.add_tensor("lm_head.weight", {kD, kText}, GGML_TYPE_F16, head);
  TempDir dir2;
  Ctx ctx(open(m, dir2));
  ASSERT_TRUE(ctx);
  auto run = [&](const std::vector<float>& pcm) {
    char* t = mini_omni2_transcribe(ctx.ctx, pcm.data(), n);
    // A failed call becomes "<null>", so it shows up as a text mismatch and not as a crash when
    // the string is built.
    std::string text = t != nullptr ? t : "<null>";
    std::free(t);
    return text;
  };
  // The probe holds for every step: speech keeps the forced token.
  mini_omni2_set_max_new_tokens(ctx.ctx, 3);
  EXPECT_EQ(run(silence), "hello") << "silence adds nothing along the probe";
  // Silence follows the chain and stops after two tokens. Speech forces token 5 at each of the
  // three steps allowed, including the one where the chain would stop.
  EXPECT_EQ(run(speech), "lololo");
}

// The chain goes straight from the text-close id to the stop token. An empty transcription is a
// success and returns an allocated empty string, unlike a failure, which returns null.
TEST(MiniOmni2Transcribe, FirstStopTokenGivesTheEmptyText) {
  TempDir dir;
  Options o;
  o.chain = {mo::kTextClose, mo::kStop};
  Ctx ctx(open(model(o), dir));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = noise(8000);
  char* text = mini_omni2_transcribe(ctx.ctx, pcm.data(), 8000);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  std::free(text);
}

TEST(MiniOmni2Transcribe, BudgetIsHeldToTheCache) {
  TempDir dir;
  Options o;
  // Token 4 leads to 5 and 5 back to 4, so only the budget can end the decode.
  o.chain = {mo::kTextClose, 4, 5, 4};  // never ends
  Ctx ctx(open(model(o), dir));
  ASSERT_TRUE(ctx);
  // Set before the first transcription, because a cache that already exists keeps its size.
  ctx->cache_rows = 64;
  mini_omni2_set_max_new_tokens(ctx.ctx, 5000);
  const std::vector<float> pcm = noise(16000);  // P = 54: 11 tokens fit
  char* text = mini_omni2_transcribe(ctx.ctx, pcm.data(), 16000);
  ASSERT_NE(text, nullptr);
  // Eleven tokens: five pairs of "hel" and "lo", then one more "hel".
  EXPECT_STREQ(text, "hellohellohellohellohellohel");
  std::free(text);
  // A prompt longer than the cache is refused.
  const std::vector<float> longer = noise(32000);  // P = 104
  testing::internal::CaptureStderr();
  EXPECT_EQ(mini_omni2_transcribe(ctx.ctx, longer.data(), 32000), nullptr);
  testing::internal::GetCapturedStderr();
}

// Forces the cache allocation to fail, checks that nothing half-built remains, then shows that the
// same context recovers.
TEST(MiniOmni2Transcribe, FailedCacheAllocationLeavesNoCacheBehind) {
  TempDir dir;
  Ctx ctx(open(model(), dir));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = noise(8000);
  {
    // Blocks of 32 do not divide the head width of 4: the cache cannot be made.
    brelvo::testkit::ScopedEnv env("ORVIKASR_KV_QUANT", "q8_0");
    testing::internal::CaptureStderr();
    EXPECT_EQ(mini_omni2_kv_init(ctx.ctx, 4096), 0);
    EXPECT_EQ(mini_omni2_transcribe(ctx.ctx, pcm.data(), 8000), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx->kv.buf, nullptr);
    EXPECT_EQ(ctx->kv.k, nullptr);
    EXPECT_EQ(ctx->kv.v, nullptr);
    const std::vector<float> row(kD, 0.5f);
    // Without a cache the decoder call has to return null and not touch the missing tensors.
    EXPECT_EQ(mini_omni2_run_llm_kv(ctx.ctx, row.data(), 1, 0, nullptr, nullptr), nullptr);
  }
  // The environment override ended with the block above, so this call can build its cache and the
  // context works as usual.
  char* text = mini_omni2_transcribe(ctx.ctx, pcm.data(), 8000);
  EXPECT_STREQ(text, "hello");
  std::free(text);
  // A second init keeps the cache whatever it asks for.
  EXPECT_EQ(mini_omni2_kv_init(ctx.ctx, 8), 1);
  // The request for 8 rows reports success but leaves the 4096 rows made by the transcription.
  EXPECT_EQ(ctx->kv.max_ctx, 4096);
}

// A step whose graph cannot be allocated gives null and no line: the
// transcription returns null after it.
TEST(MiniOmni2Decoder, AStepThatCannotBeAllocatedFailsWithoutALine) {
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under the address sanitizer";
  TempDir dir;
  ASSERT_TRUE(model().write(dir / "m.gguf"));
  // The step's causal mask alone is 128 MB of F16 values, on the host and
  // again in the graph's buffers.
  constexpr int32_t kN = 8192;
  // Set by the setup function below, which loads the model and makes its cache before the pass
  // that is expected to fail.
  mini_omni2_context* c = nullptr;
  const std::vector<float> rows(static_cast<size_t>(kN) * kD, 0.01f);
  const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_pass_past_the_cap(
      dir / "child.err",
      [&] {
        mini_omni2_context_params p = mini_omni2_context_default_params();
        p.n_threads = 1;
        p.verbosity = 0;
        p.use_gpu = false;
        c = mini_omni2_init_from_file((dir / "m.gguf").c_str(), p);
        // One row more than the step needs, so a full cache cannot be the reason for the null
        // result.
        return c != nullptr && mini_omni2_kv_init(c, kN + 1) == 1;
      },
      [&] { return mini_omni2_run_llm_kv(c, rows.data(), kN, 0, nullptr, nullptr) == nullptr; });
  ASSERT_TRUE(end.exited) << "signal " << end.signal << "\n" << end.err;
  ASSERT_EQ(end.code, 0) << end.err;
  EXPECT_EQ(end.err.find("mini_omni2:"), std::string::npos) << end.err;
}

// Feeding four rows at once must give the same final logits as feeding them one by one, which
// checks the causal mask, the positions and the cache writes together.
TEST(MiniOmni2Decoder, PrefillEqualsSteps) {
  TempDir dir;
  Ctx ctx(open(model(), dir));
  ASSERT_TRUE(ctx);
  ASSERT_EQ(mini_omni2_kv_init(ctx.ctx, 16), 1);
  const std::vector<float> rows = noise(4 * kD, 3, 1.0f);
  int32_t nr = 0, nv = 0;
  float* whole = mini_omni2_run_llm_kv(ctx.ctx, rows.data(), 4, 0, &nr, &nv);
  ASSERT_NE(whole, nullptr);
  // A prefill returns logits for its last row only, so they compare directly with those of the
  // fourth single step.
  EXPECT_EQ(nr, 1);
  EXPECT_EQ(nv, kText);
  float* last = nullptr;
  for (int32_t i = 0; i < 4; ++i) {
    std::free(last);
    // The steps restart at position 0 and write over the prefill's cache rows, so step i depends
    // only on rows 0 to i.
    last = mini_omni2_run_llm_kv(ctx.ctx, rows.data() + i * kD, 1, i, nullptr, nullptr);
    ASSERT_NE(last, nullptr);
  }
  float gap = 0.0f;
  // Compares every 97th of the 152000 logits; the bound allows for the different rounding of
  // batched and single-row products.
  for (int32_t v = 0; v < nv; v += 97) gap = std::max(gap, std::fabs(whole[v] - last[v]));
  EXPECT_LT(gap, 2e-3f);
  std::free(whole);
  std::free(last);
}

// One way to spoil the default model, with the text its error must contain. The edit is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct Refusal {
  const char* name;
  void (*edit)(GgufModel&);
  const char* message;
};

// The edits rely on the default options: two audio layers, so block 1 exists and block 2 does not,
// and an untied head. Most messages name the tensor or key at fault.
const Refusal kRefusals[] = {
    {"missing encoder convolution", [](GgufModel& m) { m.drop_tensor("audio.conv2.weight"); }, "audio.conv2.weight"},
    {"missing layer query", [](GgufModel& m) { m.drop_tensor("audio.blk.1.attn_q.weight"); },
     "audio.blk.1.attn_q.weight"},
    {"missing adapter", [](GgufModel& m) { m.drop_tensor("adapter.proj.weight"); }, "adapter.proj.weight"},
    {"adapter of another width", [](GgufModel& m) { m.reshape_tensor("adapter.proj.weight", {16, kD + 2}); },
     "adapter.proj.weight"},
    {"missing filterbank", [](GgufModel& m) { m.drop_tensor("audio.mel_filters"); }, "audio.mel_filters"},
    {"filterbank turned", [](GgufModel& m) { m.reshape_tensor("audio.mel_filters", {kMels, 201}); },
     "audio.mel_filters"},
    {"window too long", [](GgufModel& m) { m.add_tensor("audio.mel_window", {512}, GGML_TYPE_F32, 0.5f); },
     "audio.mel_window"},
    {"short positional table", [](GgufModel& m) { m.reshape_tensor("audio.positional_embedding", {kA, 100}); },
     "audio.positional_embedding"},
    {"missing output norm", [](GgufModel& m) { m.drop_tensor("llm.output_norm.weight"); }, "llm.output_norm.weight"},
    {"no head and untied",
     [](GgufModel& m) {
       m.drop_tensor("lm_head.weight");
       // Dropping the head alone would load as a tied model, as the tied option does, so the key
       // has to say that the head is not tied.
       m.set_bool("mini_omni2.tie_word_embeddings", false);
     },
     "lm_head.weight"},
    {"embedding rows below the fixed ids",
     [](GgufModel& m) { m.add_tensor("llm.token_embd.weight", {kD, 181000}, GGML_TYPE_F16, 0.1f); }, "181058"},
    {"text head wider than the logits", [](GgufModel& m) { m.set_u32("mini_omni2.text_vocab_size", kText + 1); },
     "text_vocab_size"},
    {"audio heads do not divide", [](GgufModel& m) { m.set_u32("mini_omni2.audio.num_heads", 3); }, "audio heads"},
    {"llm heads against kv heads", [](GgufModel& m) { m.set_u32("mini_omni2.llm.num_kv_heads", 3); }, "n_kv_heads"},
    {"more audio layers than tensors", [](GgufModel& m) { m.set_u32("mini_omni2.audio.num_layers", 3); },
     "audio.blk.2.attn_norm.weight"},
    {"tokens not strings", [](GgufModel& m) { m.set_f32_array("tokenizer.ggml.tokens", {1.0f, 2.0f}); },
     "tokenizer.ggml.tokens"},
};

class MiniOmni2Refusal : public ::testing::TestWithParam<Refusal> {};

// The load must return null and also say why, so a refusal for some other reason fails the test.
TEST_P(MiniOmni2Refusal, IsRefusedWithAMessage) {
  TempDir dir;
  GgufModel m = model();
  GetParam().edit(m);
  std::string err;
  Ctx ctx(open(m, dir, &err));
  EXPECT_FALSE(ctx);
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
}

// Test names in gtest allow only letters, digits and underscores, so the readable case names,
// which contain spaces, are converted first.
INSTANTIATE_TEST_SUITE_P(Files, MiniOmni2Refusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) {
                           return orvikasr_testkit::case_name(i.param.name);
                         });

TEST(MiniOmni2Model, DefaultsTiedHeadAndUnreadableFiles) {
  const mini_omni2_context_params p = mini_omni2_context_default_params();
  EXPECT_EQ(p.n_threads, 4);
  EXPECT_EQ(p.verbosity, 1);
  EXPECT_TRUE(p.use_gpu);
  EXPECT_EQ(p.temperature, 0.0f);
  TempDir dir;
  Options o;
  o.tied = true;
  Ctx tied(open(model(o), dir));
  ASSERT_TRUE(tied);
  // Tied means the very same tensor pointer, not a copy. The logits still cover only kText entries
  // although the table has 181120 rows.
  EXPECT_EQ(tied->llm.output, tied->llm.token_embd);
  EXPECT_EQ(tied->max_new_tokens, 512);
  EXPECT_EQ(tied->hp.text_vocab, kText);
  EXPECT_EQ(tied->hp.llm_head_dim, 4);

  mini_omni2_context_params q = p;
  q.verbosity = 0;
  q.use_gpu = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(mini_omni2_init_from_file((dir / "absent.gguf").c_str(), q), nullptr);
  brelvo::testkit::write_file(dir / "junk.gguf", "GGUF not really");
  EXPECT_EQ(mini_omni2_init_from_file((dir / "junk.gguf").c_str(), q), nullptr);
  ASSERT_TRUE(model().write(dir / "cut.gguf"));
  const auto layout = orvikasr_testkit::read_layout(dir / "cut.gguf");
  // The cut falls 8 bytes before the end of the head's data, so the header still reads well and
  // only the tensor data is incomplete.
  ASSERT_TRUE(orvikasr_testkit::truncate_file(dir / "cut.gguf", layout.end_of("lm_head.weight") - 8));
  EXPECT_EQ(mini_omni2_init_from_file((dir / "cut.gguf").c_str(), q), nullptr);
  EXPECT_EQ(mini_omni2_init_from_file(nullptr, q), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("mini_omni2: failed to open"), std::string::npos) << err;
}

// Applies each edit to a fresh copy of the base model. A changed file may load or be refused, but
// the process has to survive both, including a short transcription if it loads.
TEST(MiniOmni2Model, SemanticEditsAreRefusedOrRunNeverAborted) {
  namespace kit = orvikasr_testkit;
  Options o;
  o.audio_layers = 1;
  const GgufModel base = model(o);
  const auto named = kit::join({kit::retyped(base, kit::tensors_matching(base, {"norm", "bias"})),
                                kit::bad_layer_count("mini_omni2.audio.num_layers"),
                                kit::bad_layer_count("mini_omni2.llm.num_layers"),
                                kit::bad_norm_eps("mini_omni2.llm.rms_norm_eps"),
                                kit::u32_values("mini_omni2.llm.hidden_size", {0, 3000000})});
  const std::vector<float> pcm = noise(1600);
  for (const auto& e : kit::join({named, kit::kit_edits(base)})) {
    SCOPED_TRACE(e.name);
    GgufModel g = base;
    e.apply(g);
    TempDir dir;
    std::string err;
    Ctx ctx(open(g, dir, &err));
    if (ctx) {
      mini_omni2_set_max_new_tokens(ctx.ctx, 2);
      testing::internal::CaptureStderr();
      // The text is not checked and may be null, which free accepts.
      std::free(mini_omni2_transcribe(ctx.ctx, pcm.data(), 1600));
      testing::internal::GetCapturedStderr();
    }
    // Only edits that carry a name must be refused, and the error must contain that name; the
    // others pass once they have run.
    if (e.names.empty()) continue;
    EXPECT_FALSE(ctx);
    EXPECT_NE(err.find(e.names), std::string::npos) << err;
  }
}

// Opens the same file through the public session interface under several spellings and expects one
// segment with the chain's text each time.
TEST(MiniOmni2Session, EveryNameTranscribesTheChain) {
  TempDir dir;
  const auto path = dir / "m.gguf";
  ASSERT_TRUE(model().write(path));
  const std::vector<float> pcm = noise(16000);
  const orvikasr_session_params params = {2, 2, 0, 0, 1, -1};
  for (const char* name : {"mini-omni2", "mini_omni2", "miniomni2", ""}) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_with_params(path.c_str(), name, &params);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr);
    testing::internal::CaptureStderr();
    orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size()));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(orvikasr_session_result_n_segments(r), 1);
    EXPECT_STREQ(orvikasr_session_result_segment_text(r, 0), "hello");
    orvikasr_session_result_free(r);
    orvikasr_session_close(s);
  }
  GgufModel broken = model();
  broken.drop_tensor("adapter.fc_1.weight");
  ASSERT_TRUE(broken.write(dir / "broken.gguf"));
  testing::internal::CaptureStderr();
  // A model that lacks an adapter tensor gives a null session, so the family's refusal reaches the
  // caller of the public interface.
  EXPECT_EQ(orvikasr_session_open_explicit((dir / "broken.gguf").c_str(), "mini-omni2", 2), nullptr);
  testing::internal::GetCapturedStderr();
}

// Mini-Omni2 through the session at every thread count.
TEST(MiniOmni2Threads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  TempDir dir;
  const auto path = dir / "m.gguf";
  ASSERT_TRUE(model().write(path));
  const std::vector<float> pcm = noise(16000);
  thread_table::expect_session_same_bits(path.string(), "mini-omni2", pcm, "Mini-Omni2");
}

}  // namespace mini_omni2_tests
