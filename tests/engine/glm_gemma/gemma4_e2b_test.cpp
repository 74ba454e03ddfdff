// Gemma-4 E2B on tiny models written by the test: the decoder's tied
// embedding carries a planned transcript, the encoder is random. Loading
// with the inferred full layers and the key/value donors, the front end,
// the encoder and a decoder step against numpy, prompts and instructions,
// greedy, sampled and beam decoding, the cache, the refusals and the
// session route.
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/kit/audio_probe.hpp"
#include "engine/kit/edit_refusals.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/session_run.hpp"
#include "engine/kit/speech.hpp"
#include "engine/kit/thread_table.hpp"
#include "families/gemma4_e2b/gemma4_e2b.h"
#include "family_registry.h"
#include "gemma4_e2b_model.hpp"
#include "orvikasr.h"
#include "reference_io.hpp"
#include "testkit/testkit.hpp"

namespace gemma4_e2b_tests {

namespace {

using glm_gemma_test::Floats;
using orvikasr_testkit::GgufModel;
namespace gd = orvikasr::gemma4_e2b_detail;

using gemma4_e2b_test::kPad;
using gemma4_e2b_test::kEos;
using gemma4_e2b_test::kBos;
using gemma4_e2b_test::kSot;
using gemma4_e2b_test::kEot;
using gemma4_e2b_test::kAudioSoft;
using gemma4_e2b_test::kUserTok;
using gemma4_e2b_test::kNl;
using gemma4_e2b_test::kAudioOpen;
using gemma4_e2b_test::kAudioClose;
using gemma4_e2b_test::kModelTok;
using gemma4_e2b_test::kHello;
using gemma4_e2b_test::kWorld;
using gemma4_e2b_test::kVocab;
using gemma4_e2b_test::kC;
using gemma4_e2b_test::kEncHeads;
using gemma4_e2b_test::kD;
using gemma4_e2b_test::kHeads;
using gemma4_e2b_test::kKvHeads;
using gemma4_e2b_test::kLocalHd;
using gemma4_e2b_test::kFullHd;
using gemma4_e2b_test::kLayers;
using gemma4_e2b_test::vocabulary;
using gemma4_e2b_test::is_full;
using gemma4_e2b_test::chain_embedding;
using gemma4_e2b_test::kChain;
using gemma4_e2b_test::gemma_file;
struct Free {
  void operator()(gemma4_e2b_context* c) const { gemma4_e2b_free(c); }
};
using Ctx = std::unique_ptr<gemma4_e2b_context, Free>;
struct ResultFree {
  void operator()(gemma4_e2b_result* r) const { gemma4_e2b_result_free(r); }
};
using Result = std::unique_ptr<gemma4_e2b_result, ResultFree>;

}  // namespace

// Each test has its own directory and opens its models through one file name in it, so a later
// open replaces the file of an earlier one. The helpers capture stderr themselves, and googletest
// allows one stderr capture at a time, so a test must end its own capture before it calls open,
// run or text.
class Gemma4E2b : public ::testing::Test {
 protected:
  // Runs once before the first test of a suite, so the session tests find the family's operations
  // installed. The derived thread suite inherits it.
  static void SetUpTestSuite() {
    using orvikasr::family::Slot;
    orvikasr::family::install(Slot::gemma4_e2b, orvikasr::family::builtin_ops(Slot::gemma4_e2b));
  }
  // A null result means that either the write or the load failed. If the write fails, the log is
  // left untouched, so tests that expect a refusal also look for its message. Temperature 0
  // selects greedy decoding.
  Ctx open(const GgufModel& m, std::string* log = nullptr, float temperature = 0.0f, int verbosity = 0) {
    const auto path = dir_.path() / "gemma.gguf";
    if (!m.write(path)) return Ctx(nullptr);
    gemma4_e2b_context_params p = gemma4_e2b_context_default_params();
    p.n_threads = 2;
    p.use_gpu = false;
    p.verbosity = verbosity;
    p.temperature = temperature;
    testing::internal::CaptureStderr();
    Ctx c(gemma4_e2b_init_from_file(path.c_str(), p));
    const std::string err = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = err;
    return c;
  }
  // The caller owns the result, which is null when the transcription fails. The log, if asked for,
  // is replaced and not appended to.
  static Result run(gemma4_e2b_context* c, const std::vector<float>& pcm, std::string* log = nullptr) {
    testing::internal::CaptureStderr();
    Result r(gemma4_e2b_transcribe_with_probs(c, pcm.data(), static_cast<int>(pcm.size())));
    const std::string err = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = err;
    return r;
  }
  // The marker keeps a failed run apart from an empty transcript, and no string is built from a
  // null result.
  static std::string text(gemma4_e2b_context* c, const std::vector<float>& pcm) {
    Result r = run(c, pcm);
    return r != nullptr ? std::string(r->text) : std::string("<null>");
  }
  brelvo::testkit::TempDir dir_;
};

TEST_F(Gemma4E2b, TinyModelLoadsWithInferredFullLayersAndDonors) {
  std::string log;
  Ctx c = open(gemma_file(), &log, 0.0f, 1);
  ASSERT_NE(c, nullptr) << log;
  // The file carries no mask, so the kinds come from the query widths: 16 outputs over two heads
  // is 8 per head on layers 0 and 2, 32 outputs is 16 per head on layers 1 and 3.
  EXPECT_EQ(gd::full_layer_mask(*c), (std::vector<int32_t>{0, 1, 0, 1}));
  EXPECT_EQ(gd::head_dims(*c), (std::pair<int, int>{kLocalHd, kFullHd}));
  EXPECT_NE(log.find("inferred layer_full_mask: 2 full / 4 total (local head_dim=8, full head_dim=16)"),
            std::string::npos)
      << log;
  // Here -1 marks a layer without a donor. Layer 2 is local and reads layer 0; layer 3 is full and
  // reads layer 1.
  EXPECT_EQ(gd::kv_donors(*c), (std::vector<int32_t>{-1, -1, 0, 1}));
  EXPECT_NE(log.find("kv-share 2/4 layers reuse donor K/V"), std::string::npos) << log;
  EXPECT_EQ(gd::special_ids(*c), (std::vector<int32_t>{kBos, kEos, kPad, kSot, kEot, kAudioSoft}));
  EXPECT_EQ(gd::token_id(c.get(), "model"), kModelTok);
  // An unknown piece and a null context both give -1, so a caller can't tell them apart by the
  // value.
  EXPECT_EQ(gd::token_id(c.get(), "nothing"), -1);
  EXPECT_EQ(gd::token_id(nullptr, "model"), -1);
  EXPECT_STREQ(gemma4_e2b_token_text(c.get(), kHello), "\xE2\x96\x81hello");
  // These are the ids just outside both ends of the vocabulary.
  for (int id : {-1, kVocab}) EXPECT_STREQ(gemma4_e2b_token_text(c.get(), id), "") << id;
}

TEST_F(Gemma4E2b, DonorsFollowTheLayerKinds) {
  // An explicit mask and sharing: each shared layer reads the last unshared
  // layer of its own kind; sharing every layer leaves no donors.
  struct Case {
    uint32_t shared;
    std::vector<int32_t> mask;
    std::vector<int32_t> donors;
  };
  // With one shared layer, only layer 3 has a donor: among layers 0 to 2, the last full one is 1.
  // A count of 9 exceeds the four layers and gives the same empty list as 4.
  const Case cases[] = {
      {2, {0, 1, 0, 1}, {-1, -1, 0, 1}},   {1, {0, 1, 0, 1}, {-1, -1, -1, 1}},  {0, {0, 1, 0, 1}, {-1, -1, -1, -1}},
      {4, {0, 1, 0, 1}, {-1, -1, -1, -1}}, {9, {0, 1, 0, 1}, {-1, -1, -1, -1}},
  };
  for (const Case& k : cases) {
    GgufModel m = gemma_file();
    m.set_u32("gemma4e2b.llm.num_kv_shared_layers", k.shared);
    m.set_i32_array("gemma4e2b.llm.layer_full_mask", k.mask);
    m.set_u32("gemma4e2b.llm.head_dim", kLocalHd).set_u32("gemma4e2b.llm.global_head_dim", kFullHd);
    // The tiny file has no keys or values for layers 2 and 3, and a layer without a donor needs
    // its own or the load is refused. The loop adds them from layer 2 up to the first layer with a
    // donor: none for a count of 2, layer 2 for 1, both for 0, 4 and 9.
    for (int il = 2; il < kLayers && k.donors[static_cast<size_t>(il)] < 0; ++il) {
      const std::string b = "llm.layers." + std::to_string(il) + ".";
      const int64_t hd = is_full(il) ? kFullHd : kLocalHd;
      m.add_tensor(b + "attn.k.weight", {kD, kKvHeads * hd}, GGML_TYPE_F32, 0.3f);
      m.add_tensor(b + "attn.v.weight", {kD, kKvHeads * hd}, GGML_TYPE_F32, 0.3f);
    }
    std::string log;
    Ctx c = open(m, &log);
    ASSERT_NE(c, nullptr) << k.shared << ": " << log;
    EXPECT_EQ(gd::kv_donors(*c), k.donors) << k.shared;
    EXPECT_EQ(log.find("inferred"), std::string::npos) << "an explicit mask is kept";
  }
}

// Frames follow (n - 161) / 160 + 1 once n reaches 161, and there are none below. So 480000
// samples give 479839 / 160 = 2998, plus 1, and one more sample completes frame 3000.
TEST_F(Gemma4E2b, FrontEndFramesTablesAndMask) {
  const std::vector<float> window = gd::hann_window();
  const std::vector<float> fb = gd::filterbank();
  for (const auto& [n, frames] :
       std::vector<std::pair<int, int>>{{160, 0}, {161, 1}, {321, 2}, {480000, 2999}, {480001, 3000}, {720000, 4499}}) {
    // The buffer is longer than n, so a pass that reads by the buffer's length and not by n would
    // give a different frame count.
    const std::vector<float> pcm = glm_gemma_test::noise(n / 16000.0 + 1.0);
    // Starting at -1 proves that the call writes the count even when it is zero.
    int got = -1;
    const std::vector<float> mel = gd::compute_mel(pcm.data(), n, window.data(), fb.data(), &got);
    EXPECT_EQ(got, frames) << n;
    EXPECT_EQ(mel.size(), static_cast<size_t>(frames) * 128) << n;
  }
  // The filterbank: triangles peaking at 1, the first bin in no filter.
  EXPECT_EQ(fb.size(), 257u * 128u);
  float peak = 0.0f;
  for (float v : fb) peak = std::max(peak, v);
  EXPECT_LE(peak, 1.0f);
  EXPECT_GT(peak, 0.5f);
  // A Hann window that is 0 at the start and exactly 1 at sample 160 has a period of 320 samples.
  EXPECT_FLOAT_EQ(window[0], 0.0f);
  EXPECT_FLOAT_EQ(window[160], 1.0f);
  // Position table rows for positions 12 .. 0: the last row is sin 0, cos 0.
  const std::vector<float> pos = gd::position_table(16, 12);
  ASSERT_EQ(pos.size(), 13u * 16u);
  for (int k = 0; k < 8; ++k) {
    EXPECT_FLOAT_EQ(pos[12 * 16 + k], 0.0f);
    EXPECT_FLOAT_EQ(pos[12 * 16 + 8 + k], 1.0f);
  }
  // Row r stands for position 12 - r, and the first sine column runs at rate 1, so the table opens
  // with sin 12.
  EXPECT_NEAR(pos[0], std::sin(12.0f), 1e-6f);
  // T = 13 frames: two blocks; block 0's first twelve key slots lie before
  // the audio, block 1's slots for frames 13..23 after it.
  const std::vector<float> mask = gd::pad_mask(13, 12, 13);
  // Each block has 24 slots: twelve frames of left context, then its own twelve. Slot j of block b
  // stands for frame 12 * b - 12 + j, so block 0 starts at frame -12 and block 1 at frame 0. Minus
  // or plus infinity marks a slot that holds no audio.
  ASSERT_EQ(mask.size(), 2u * 24u);
  for (int j = 0; j < 24; ++j) {
    EXPECT_EQ(std::isinf(mask[static_cast<size_t>(j)]), j < 12) << "block 0 slot " << j;
    EXPECT_EQ(std::isinf(mask[24 + static_cast<size_t>(j)]), j >= 13) << "block 1 slot " << j;
  }
}

TEST_F(Gemma4E2b, LogMelMatchesTheNumpyPass) {
  // Without numpy the comparison is skipped, so a run on such a machine says nothing about the
  // values.
  if (!glm_gemma_test::python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  std::vector<float> pcm = glm_gemma_test::noise(0.3, 5, 0.05f);
  // The slow sine, about 127 Hz at 16 kHz, puts a strong low peak over the noise floor, so the
  // comparison covers both loud and quiet bins.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] += 0.3f * std::sin(0.05f * static_cast<float>(i));
  const std::vector<float> window = gd::hann_window();
  const std::vector<float> fb = gd::filterbank();
  int frames = 0;
  const std::vector<float> mel =
      gd::compute_mel(pcm.data(), static_cast<int>(pcm.size()), window.data(), fb.data(), &frames);
  // The frame count must hold before the sizes are compared, since both passes lay out 128 values
  // per frame.
  ASSERT_EQ(frames, (static_cast<int>(pcm.size()) - 161) / 160 + 1);
  const auto dir = dir_.path();
  // The front end uses no model weights, so the reference gets an empty tensor list.
  std::ofstream(dir / "config.json") << "{\"shapes\":{}}";
  glm_gemma_test::write_raw(dir / "in.bin", pcm);
  ASSERT_TRUE(glm_gemma_test::run_reference("gemma_mel", dir));
  const std::vector<float> ref = glm_gemma_test::read_floats(dir / "out.bin");
  ASSERT_EQ(ref.size(), mel.size());
  EXPECT_LT(glm_gemma_test::max_abs_diff(mel.data(), ref.data(), ref.size()), 2e-3f);
}

// Thirteen is one more than the chunk of 12, so the frames fall into two blocks and the last one
// needs the left context of the block before it. Twelve or fewer would leave that path untested.
TEST_F(Gemma4E2b, EncoderMatchesTheNumpyPassAtThirteenFrames) {
  if (!glm_gemma_test::python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  const GgufModel m = gemma_file();
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  const int frames = 50;  // 25, then 13 frames after the stem
  // Random values stand in for a spectrogram, so an error in the front end can't show up here.
  const std::vector<float> mel = glm_gemma_test::random_values(static_cast<size_t>(frames) * 128, 17, 1.5f);
  int T = 0, width = 0;
  const std::vector<float> got = gd::encode(*c, mel, frames, &T, &width);
  ASSERT_EQ(T, 13);
  ASSERT_EQ(width, kD);
  const auto dir = dir_.path();
  // Each clamp list reads input minimum, input maximum, output minimum, output maximum, with null
  // for a bound the file lacks. The values repeat those in gemma_file and must change with them.
  std::ofstream(dir / "config.json")
      << "{\"d\":" << kC << ",\"heads\":" << kEncHeads << ",\"chunk\":12,\"left\":13,\"eps\":1e-6,\"residual\":0.5,"
      << "\"cap\":50.0,\"layers\":1,\"clamps\":{\"audio.layers.0.ffn1.up\":[-1.0,1.0,null,null],"
      << "\"audio.layers.0.attn.q\":[null,null,null,0.5],\"audio.layers.0.conv.gate_proj\":[null,null,-0.2,null]},"
      << "\"shapes\":" << glm_gemma_test::write_tensors(m, dir) << "}";
  glm_gemma_test::write_raw(dir / "in.bin", mel);
  ASSERT_TRUE(glm_gemma_test::run_reference("gemma_encoder", dir));
  const std::vector<float> ref = glm_gemma_test::read_floats(dir / "out.bin");
  ASSERT_EQ(ref.size(), got.size());
  const float scale = glm_gemma_test::max_abs(ref);
  // The tolerance is a fraction of this scale, so the scale must first be shown to be well away
  // from zero.
  ASSERT_GT(scale, 0.1f);
  // All F32: single-precision rounding of these few layers stays near 4e-7 of the scale.
  EXPECT_LT(glm_gemma_test::max_abs_diff(got.data(), ref.data(), ref.size()), 1e-5f * scale);
}

// One context runs the same six rows twice, first as one batch and then row by row over the same
// cache positions. Both must give the same logits for the last row, and the batch must also match
// the reference.
TEST_F(Gemma4E2b, DecoderStepMatchesTheNumpyPassAndPrefillEqualsSteps) {
  const GgufModel m = gemma_file(true);
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  const int n = 6;
  const std::vector<int32_t> ids = {kBos, kSot, kUserTok, kPad, kPad, kNl};
  // The decoder's input rows are random and don't come from the ids, which serve only to pick the
  // per-layer embeddings.
  const std::vector<float> x = glm_gemma_test::random_values(static_cast<size_t>(n) * kD, 23, 1.0f);
  ASSERT_TRUE(gd::kv_init(*c, n));
  // Six positions would fit in far less, but 4096 is the smallest cache made.
  EXPECT_EQ(gd::kv_capacity(*c), 4096);
  // The returned rows go unused; the call is needed for the ids it leaves in the context. It must
  // come before the run, and with the same tokens, or the run would use the per-layer rows of an
  // earlier call.
  Floats emb(gd::embed_tokens(*c, ids.data(), n), &std::free);  // sets the per-layer ids
  ASSERT_NE(emb, nullptr);
  Floats batch(gd::run_llm_kv(*c, x.data(), n, 0), &std::free);
  ASSERT_NE(batch, nullptr);
  Floats single(nullptr, &std::free);
  // Step i writes position i again and sees positions 0 to i, so the last step has the same view
  // as the last row of the batch. The embedding call renews the stored id for each step.
  for (int i = 0; i < n; ++i) {
    Floats row(gd::embed_tokens(*c, &ids[static_cast<size_t>(i)], 1), &std::free);
    single.reset(gd::run_llm_kv(*c, x.data() + static_cast<size_t>(i) * kD, 1, i));
    ASSERT_NE(single, nullptr) << i;
  }
  EXPECT_LT(glm_gemma_test::max_abs_diff(batch.get(), single.get(), kVocab), 2e-3f);
  // A run past the cache prints the overflow line.
  testing::internal::CaptureStderr();
  // Positions 4095 and 4096 are asked for and only the first exists, so the run returns null.
  EXPECT_EQ(gd::run_llm_kv(*c, x.data(), 2, 4095), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("gemma4_e2b: kv overflow (4095 + 2 > 4096)"),
            std::string::npos);
  // A cache once made keeps its capacity.
  EXPECT_TRUE(gd::kv_init(*c, 5000));
  EXPECT_EQ(gd::kv_capacity(*c), 4096);

  // The skip comes this late so that the checks on steps, overflow and capacity above run without
  // numpy as well.
  if (!glm_gemma_test::python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  const auto dir = dir_.path();
  // The mask and donor lists are written out by hand here and must match what the loader derives
  // from the same file.
  std::ofstream(dir / "config.json") << "{\"d\":" << kD << ",\"heads\":" << kHeads << ",\"kv_heads\":" << kKvHeads
                                     << ",\"eps\":1e-6,\"layers\":" << kLayers << ",\"hd\":" << kLocalHd
                                     << ",\"global_hd\":" << kFullHd << ",\"prf\":0.25,\"theta\":10000.0,"
                                     << "\"theta_full\":1000000.0,\"softcap\":30.0,\"full\":[0,1,0,1],"
                                     << "\"donors\":[-1,-1,0,1],\"shapes\":" << glm_gemma_test::write_tensors(m, dir)
                                     << "}";
  glm_gemma_test::write_raw(dir / "in.bin", x);
  glm_gemma_test::write_raw(dir / "ids.bin", ids);
  ASSERT_TRUE(glm_gemma_test::run_reference("gemma_decoder", dir));
  const std::vector<float> ref = glm_gemma_test::read_floats(dir / "out.bin");
  ASSERT_EQ(ref.size(), static_cast<size_t>(n) * kVocab);
  // The reference returns logits for every row, the decoder for the last row only, so the
  // comparison takes row n - 1.
  const float* last = ref.data() + static_cast<size_t>(n - 1) * kVocab;
  const float scale = glm_gemma_test::max_abs(std::vector<float>(last, last + kVocab));
  ASSERT_GT(scale, 0.5f);
  // The key/value cache holds F16 (11-bit mantissa, 4.9e-4 relative per key and value); through the
  // attention that lands near 5e-4 of the logits' scale.
  EXPECT_LT(glm_gemma_test::max_abs_diff(batch.get(), last, kVocab), 2e-3f * scale);
}

// The capacity is the prompt length plus 512, but at least 4096: 3584 + 512 is exactly 4096, and
// one more token gives 4097.
TEST(Gemma4E2bArithmetic, CacheCapacity) {
  for (const auto& [P, cap] : std::vector<std::pair<int, int>>{{1, 4096}, {3584, 4096}, {3585, 4097}, {5000, 5512}}) {
    EXPECT_EQ(gd::kv_capacity_for(P), cap) << P;
  }
}

TEST_F(Gemma4E2b, InstructionsAndThePrompt) {
  Ctx c = open(gemma_file());
  ASSERT_NE(c, nullptr);
  // The arguments after the context are the translate flag, the source language and the target. A
  // null target falls back to English.
  const std::string tr = gd::instruction(*c, true, "zh", nullptr);
  // Counts occurrences by searching again one character after each hit, so overlapping matches
  // would count too.
  auto count = [](const std::string& s, const std::string& w) {
    size_t n = 0;
    for (size_t at = s.find(w); at != std::string::npos; at = s.find(w, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(tr, "Chinese"), 2u) << tr;
  EXPECT_EQ(count(tr, "English"), 3u) << tr;
  // With translation off, the source language fills both places in the sentence.
  EXPECT_NE(
      gd::instruction(*c, false, "de", nullptr).find("Transcribe the following speech segment in German into German"),
      std::string::npos);
  EXPECT_NE(gd::instruction(*c, false, nullptr, nullptr).find("in its original language into its original language"),
            std::string::npos);
  // The flag marks a source language. Empty and auto mean that it isn't known, and a code without
  // a name is used as it stands.
  const std::pair<const char*, const char*> names[] = {
      {"", "its original language"}, {"auto", "its original language"}, {"ja", "Japanese"}, {"xx", "xx"}};
  for (const auto& [code, name] : names) EXPECT_EQ(gd::language_name(code, true), name) << code;
  EXPECT_EQ(gd::language_name(nullptr, false), "English");
  // Blanks count as an instruction and override the translate flag and both languages; only an
  // empty string brings the built-in wording back.
  gemma4_e2b_set_ask(c.get(), "   ");
  EXPECT_EQ(gd::instruction(*c, true, "zh", "fr"), "   ");
  gemma4_e2b_set_ask(c.get(), "");
  EXPECT_NE(gd::instruction(*c, false, "de", nullptr), "");
  // The prompt around two placeholders with the instruction "hello".
  gemma4_e2b_set_ask(c.get(), "hello");
  // Receives the index of the first audio placeholder. Five tokens stand before it (start, turn,
  // user, newline, audio opening), so it is 5.
  int a = -1;
  const std::vector<int32_t> ids = gd::prompt_ids(*c, gd::instruction(*c, false, nullptr, nullptr), 2, &a);
  const std::vector<int32_t> want = {kBos, kSot, kUserTok, kNl, kAudioOpen, kAudioSoft, kAudioSoft, kAudioClose};
  EXPECT_EQ(a, 5);
  ASSERT_GE(ids.size(), 8u);
  EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + 8), std::vector<int32_t>(want.begin(), want.begin() + 8));
  // The prompt ends in the newline, the chain's first token. That is why the first token decoded
  // after it is hello; another last token would break the planned transcript.
  const std::vector<int32_t> tail = {kEot, kSot, kModelTok, kNl};
  EXPECT_EQ(std::vector<int32_t>(ids.end() - 4, ids.end()), tail);
}

// The planned text depends on the last prompt token and not on the audio or the instruction, so
// noise will do as input and both values of the flag give the same words.
TEST_F(Gemma4E2b, BothEntryPointsGiveTheChainText) {
  Ctx c = open(gemma_file());
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = glm_gemma_test::noise(1.0);
  Result r = run(c.get(), pcm);
  ASSERT_NE(r, nullptr);
  // The pieces carry a word-start mark before each word; the text shows a space between the words
  // and none in front.
  EXPECT_STREQ(r->text, "hello world");
  // The end of the turn leaves no trace in the ids.
  ASSERT_EQ(r->n_tokens, 2);
  EXPECT_EQ(r->token_ids[0], kHello);
  EXPECT_EQ(r->token_ids[1], kWorld);
  EXPECT_GT(r->token_probs[0], 0.0f);
  EXPECT_EQ(text(c.get(), pcm), "hello world");  // the cache is reused
  for (int flag : {0, 1}) {
    testing::internal::CaptureStderr();
    // The returned string belongs to the caller and is released with free, as it comes through the
    // C interface.
    std::unique_ptr<char, decltype(&std::free)> t(
        gemma4_e2b_transcribe_ex(c.get(), pcm.data(), static_cast<int>(pcm.size()), flag, "de", nullptr), &std::free);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(t, nullptr) << flag;
    EXPECT_STREQ(t.get(), "hello world") << flag;
  }
  // Empty and too short input.
  EXPECT_EQ(gemma4_e2b_transcribe_with_probs(c.get(), pcm.data(), 0), nullptr);
  std::string log;
  // A hundred samples are fewer than the 161 needed for one frame, so the spectrogram is empty and
  // the call fails with its message.
  const std::vector<float> tiny(100, 0.1f);
  EXPECT_EQ(run(c.get(), tiny, &log), nullptr);
  EXPECT_NE(log.find("gemma4_e2b: mel computation failed"), std::string::npos) << log;
}

TEST_F(Gemma4E2b, SampledGreedyAndBeamDecoding) {
  const std::vector<float> pcm = glm_gemma_test::noise(1.0);
  {
    // Sampling at a low temperature from the chain's peaked logits.
    Ctx c = open(gemma_file(), nullptr, 0.05f);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(text(c.get(), pcm), "hello world");
  }
  Ctx c = open(gemma_file());
  ASSERT_NE(c, nullptr);
  // A size of zero is raised to 1, which is greedy decoding.
  gemma4_e2b_set_beam_size(c.get(), 0);
  EXPECT_EQ(gd::beam_size(*c), 1);
  gemma4_e2b_set_beam_size(c.get(), 4);
  // The second round shows that the beam size outlasts a transcription and that the cache can be
  // used again after a beam search.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(gd::beam_size(*c), 4) << call;
    EXPECT_EQ(text(c.get(), pcm), "hello world") << call;
  }
}

TEST_F(Gemma4E2b, StopRulesFirstTokenAndTheCap) {
  const std::vector<float> pcm = glm_gemma_test::noise(1.0);
  {
    // The end of the turn directly follows the newline, so decoding stops at its first token. The
    // result is still there, but with empty text, no tokens and a null id array.
    Ctx c = open(gemma_file(false, {kNl, kEot}));
    ASSERT_NE(c, nullptr);
    Result r = run(c.get(), pcm);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->text, "");
    EXPECT_EQ(r->n_tokens, 0);
    EXPECT_EQ(r->token_ids, nullptr);
  }
  // A loop never meets the end of the turn: 256 tokens.
  GgufModel m = gemma_file(false, {kNl, kHello, kWorld});
  std::vector<float> table = m.values("llm.embed_tokens.weight");
  // world -> hello closes the loop: hello's row gains world's second unit.
  table[static_cast<size_t>(kHello) * kD + 3] = 27.0f;
  m.add_tensor("llm.embed_tokens.weight", {kD, kVocab}, GGML_TYPE_F32, table);
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  Result r = run(c.get(), pcm);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->n_tokens, 256);
}

// Every case makes one change to a file that loads, so the refusal and its message can be traced
// to that change.
TEST_F(Gemma4E2b, FilesTheGraphsCannotRunAreRefusedAtOpen) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> breaks;
    const char* message;
  };
  const Case cases[] = {
      {"vocabulary unlike the embedding", [](GgufModel& m) { m.set_u32("gemma4e2b.llm.vocab_size", kVocab + 1); },
       "gemma4e2b.llm.vocab_size"},
      {"query of a third width",
       [](GgufModel& m) {
         // Two heads over 24 outputs would be 12 each, neither the local 8 nor the full 16.
         m.reshape_tensor("llm.layers.2.attn.q_proj.weight", {kD, 24});
       },
       "llm.layers.2.attn.q_proj.weight"},
      {"missing encoder attention", [](GgufModel& m) { m.drop_tensor("audio.layers.0.attn.rel_k.weight"); },
       "attn.rel_k"},
      {"depthwise kernel of three taps",
       [](GgufModel& m) {
         m.reshape_tensor("audio.layers.0.conv.dw_conv.weight", {3, kC});
       },
       "audio.layers.0.conv.dw_conv.weight"},
      {"stem projection for other bins",
       [](GgufModel& m) {
         // The stem delivers 4 * 32 = 128 values per frame, so a projection from 100 can't take
         // them.
         m.reshape_tensor("audio.subsample.input_proj.weight", {100, kC});
       },
       "audio.subsample.input_proj.weight"},
      {"per-layer embedding rows short",
       [](GgufModel& m) {
         // Sixty rows leave ids 60 to 63 without a per-layer embedding.
         m.reshape_tensor("llm.embed_tokens_per_layer.weight", {256 * kLayers, kVocab - 4});
       },
       "llm.embed_tokens_per_layer.weight"},
      {"per-layer embedding of other width",
       [](GgufModel& m) {
         // The decoder takes 256 values per layer from each row, and these rows hold half of that.
         m.reshape_tensor("llm.embed_tokens_per_layer.weight", {128 * kLayers, kVocab});
       },
       "llm.embed_tokens_per_layer.weight"},
      {"unshared layer without keys", [](GgufModel& m) { m.drop_tensor("llm.layers.1.attn.k.weight"); },
       "decoder layer 1 is incomplete"},
      {"mask of floats",
       [](GgufModel& m) {
         // The values equal a valid mask; only the element type is changed.
         m.set_f32_array("gemma4e2b.llm.layer_full_mask", {0, 1, 0, 1});
       },
       "layer_full_mask"},
      {"encoder heads not dividing the width", [](GgufModel& m) { m.set_u32("gemma4e2b.audio.num_heads", 3); },
       "gemma4e2b.audio.num_heads"},
      {"clamp of two values",
       [](GgufModel& m) { m.add_tensor("audio.layers.0.attn.k.input_min", {2}, GGML_TYPE_F32, 1.0f); },
       "audio.layers.0.attn.k.input_min"},
      {"missing token embedding", [](GgufModel& m) { m.drop_tensor("llm.embed_tokens.weight"); },
       "llm.embed_tokens.weight"},
      // No width or no vocabulary is named as such, not as a range.
      {"encoder of no width", [](GgufModel& m) { m.set_u32("gemma4e2b.audio.hidden_size", 0); },
       "gemma4_e2b: invalid model metadata\n"},
      {"vocabulary of no pieces", [](GgufModel& m) { m.set_u32("gemma4e2b.llm.vocab_size", 0); },
       "gemma4_e2b: invalid model metadata\n"},
  };
  for (const Case& k : cases) {
    GgufModel m = gemma_file();
    k.breaks(m);
    std::string log;
    Ctx c = open(m, &log);
    EXPECT_EQ(c, nullptr) << k.what;
    // The message matters as much as the null, since a failed write or a refusal for some other
    // reason would also return null.
    EXPECT_NE(log.find(k.message), std::string::npos) << k.what << ": " << log;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(gemma4_e2b_init_from_file((dir_.path() / "none.gguf").c_str(), gemma4_e2b_context_default_params()),
            nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("gemma4_e2b: failed to open"), std::string::npos);
  // Both release functions must accept null and do nothing with it.
  gemma4_e2b_free(nullptr);
  gemma4_e2b_result_free(nullptr);
}

// Works in two parts. The named edits must be refused at open. The wider sweep may end in a
// refusal or in a model that loads, and a loaded model must get through one encoder pass and one
// decoder step without bringing the process down.
TEST_F(Gemma4E2b, SemanticEditsAreRefusedAndTheSweepNeverAborts) {
  namespace kit = orvikasr_testkit;
  const GgufModel base = gemma_file();
  const auto named =
      kit::join({kit::retyped(base, kit::tensors_matching(base, {"norm", "_ln"}), {GGML_TYPE_F16}),
                 kit::bad_norm_eps("gemma4e2b.llm.rms_norm_eps"), kit::bad_layer_count("gemma4e2b.llm.num_layers"),
                 kit::bad_layer_count("gemma4e2b.audio.num_layers")});
  orvikasr_testkit::expect_edits_refused(
      base, named, [&](const orvikasr_testkit::GgufModel& m, std::string* log) { return open(m, log); });
  // Fifty frames of 128 bins come out of the stem as 13, enough for two attention blocks.
  const std::vector<float> mel = glm_gemma_test::random_values(50 * 128, 3, 1.0f);
  for (const auto& e : kit::kit_edits(base)) {
    GgufModel m = base;
    e.apply(m);
    Ctx c = open(m);
    // A refusal is a valid outcome of the sweep, so there is nothing left to run.
    if (c == nullptr) continue;
    testing::internal::CaptureStderr();
    int T = 0, w = 0;
    gd::encode(*c, mel, 50, &T, &w);
    const int32_t ids[2] = {kBos, kNl};
    Floats emb(gd::embed_tokens(*c, ids, 2), &std::free);
    // The run may return null, which free accepts. No values are checked, only that the calls come
    // back.
    if (emb != nullptr && gd::kv_init(*c, 2)) std::free(gd::run_llm_kv(*c, emb.get(), 2, 0));
    testing::internal::GetCapturedStderr();
  }
}

// The chain text alone can't show that audio reaches the decoder. This test rewires layer 0 so
// that a direction found in the encoder rows raises one extra token: speech must then start with
// that token, while silence still gives the planned text.
TEST_F(Gemma4E2b, PlantedProbeMakesSpeechAndSilenceDecodeDifferently) {
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello world", dir_.path());
  ASSERT_GT(speech.size(), 8000u) << "espeak-ng or sox failed";
  // The silence has the same length as the speech, so both give the same T and the same prompt
  // length P.
  const std::vector<float> silence(speech.size(), 0.0f);
  // Only the chain's tokens light units, so units 5..31 are free; the probe
  // reads a small multiple of its direction, so that the value norm (one
  // non-zero value of eight against the epsilon) stays linear.
  constexpr double kEps = 1e-6, kScale = 1e-4;
  constexpr int32_t kProbeTok = 50;
  GgufModel m = gemma_file();
  std::vector<float> table = chain_embedding(kChain);
  // Zero rows also keep the prompt's text tokens out of the free units, so that only the audio
  // rows can feed the probe.
  for (int32_t t = 0; t < kVocab; ++t) {
    if (std::find(kChain.begin(), kChain.end(), t) != kChain.end()) continue;
    std::fill(table.begin() + t * kD, table.begin() + (t + 1) * kD, 0.0f);
  }
  m.add_tensor("llm.embed_tokens.weight", {kD, kVocab}, GGML_TYPE_F32, table);
  std::vector<float> sp_rows, si_rows;
  int T = 0, P = 0;
  {
    Ctx plain = open(m);
    ASSERT_NE(plain, nullptr);
    // Before the probe is planted both inputs give the same text, so a later difference must come
    // from the probe.
    ASSERT_EQ(text(plain.get(), speech), "hello world");
    ASSERT_EQ(text(plain.get(), silence), "hello world");
    for (auto [pcm, rows] : {std::pair{&speech, &sp_rows}, std::pair{&silence, &si_rows}}) {
      int frames = 0, width = 0;
      const std::vector<float> window = gd::hann_window(), fb = gd::filterbank();
      std::vector<float> mel =
          gd::compute_mel(pcm->data(), static_cast<int>(pcm->size()), window.data(), fb.data(), &frames);
      *rows = gd::encode(*plain, mel, std::min(frames, 3000), &T, &width);
      ASSERT_EQ(width, kD);
    }
    int a = 0;
    // The full prompt, with its T audio placeholders, sets the number of rows over which the
    // attention averages.
    P = static_cast<int>(gd::prompt_ids(*plain, gd::instruction(*plain, false, nullptr, nullptr), T, &a).size());
  }
  std::vector<bool> free_units(kD, false);
  // The four chain tokens use units 0 to 4, which leaves 5 to 31 for the probe.
  for (int u = static_cast<int>(kChain.size()) + 1; u < kD; ++u) free_units[static_cast<size_t>(u)] = true;
  const orvikasr_testkit::AudioProbe probe = orvikasr_testkit::plan_audio_probe(sp_rows, si_rows, T, kD, free_units, P);
  ASSERT_TRUE(probe.ok) << "speech and silence rows do not differ in the free units";
  // What the probe adds at its unit of the last prompt row, as the step
  // computes it: the normalised rows along the direction, the value norm,
  // the uniform average over the prompt.
  auto added = [&](const std::vector<float>& rows) {
    // The sum covers the audio rows only, while the average below divides by the whole prompt: the
    // text rows have nothing in the free units but still take their share of the attention.
    double sum = 0.0;
    for (int t = 0; t < T; ++t) {
      const float* r = rows.data() + static_cast<size_t>(t) * kD;
      double ms = 0.0, z = 0.0;
      for (int i = 0; i < kD; ++i) ms += static_cast<double>(r[i]) * r[i] / kD;
      for (int i = 0; i < kD; ++i) z += probe.direction[static_cast<size_t>(i)] * r[i];
      z *= kScale / std::sqrt(ms + kEps);
      sum += z / std::sqrt(z * z / kLocalHd + kEps);
    }
    return sum / P;
  };
  const double on_speech = added(sp_rows), on_silence = added(si_rows);
  ASSERT_GT(std::fabs(on_speech), 20.0 * std::fabs(on_silence)) << on_speech << " " << on_silence;
  // The chain's first logit after the final norm is 3 x 4; the probe token's
  // must beat it four times over on speech.
  const double gain = 4.0 * 12.0 * std::sqrt(2.0) / std::fabs(on_speech);
  // Zero queries score every key alike, so each prompt row gets the same weight, 1 / P.
  m.add_tensor("llm.layers.0.attn.q_proj.weight", {kD, kHeads * kLocalHd}, GGML_TYPE_F32,
               std::vector<float>(static_cast<size_t>(kD * kHeads * kLocalHd), 0.0f));
  std::vector<float> v(static_cast<size_t>(kD * kKvHeads * kLocalHd), 0.0f);
  // Fills only the first of the eight value outputs, which then holds the row's projection on the
  // probe direction; the others stay zero.
  for (int i = 0; i < kD; ++i) {
    v[static_cast<size_t>(i)] = static_cast<float>(kScale * probe.direction[static_cast<size_t>(i)]);
  }
  m.add_tensor("llm.layers.0.attn.v.weight", {kD, kKvHeads * kLocalHd}, GGML_TYPE_F32, v);
  std::vector<float> out(static_cast<size_t>(kHeads * kLocalHd * kD), 0.0f);
  // Output row probe.unit reads column 0, the first value of the first head. Both heads share one
  // set of values, so reading one head counts the probe once. The sign makes the contribution of
  // speech positive, whichever way the direction points.
  out[static_cast<size_t>(probe.unit) * kHeads * kLocalHd] = on_speech > 0 ? 1.0f : -1.0f;
  m.add_tensor("llm.layers.0.attn.o_proj.weight", {kHeads * kLocalHd, kD}, GGML_TYPE_F32, out);
  // The probe token had a zero row until now, so the probe's unit alone can raise it.
  table[static_cast<size_t>(kProbeTok) * kD + static_cast<size_t>(probe.unit)] = static_cast<float>(gain);
  m.add_tensor("llm.embed_tokens.weight", {kD, kVocab}, GGML_TYPE_F32, table);
  Ctx probed = open(m);
  ASSERT_NE(probed, nullptr);
  Result a = run(probed.get(), speech);
  const std::string b = text(probed.get(), silence);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(b, "hello world") << "silence adds nothing along the probe";
  ASSERT_GE(a->n_tokens, 1);
  // Only the first token is checked, since the plan covers the step after the prompt and not what
  // follows the probe token.
  EXPECT_EQ(a->token_ids[0], kProbeTok);
  EXPECT_NE(std::string(a->text), b);
}

// Here the model is reached through the public session and not through the family's own functions.
// The reported backend name shows that the file was routed to this family.
TEST_F(Gemma4E2b, TranscribesThroughTheSession) {
  const auto path = dir_.path() / "gemma4-e2b-tiny.gguf";
  ASSERT_TRUE(gemma_file().write(path));
  const orvikasr_testkit::SessionRun run = orvikasr_testkit::transcribe_once(path, nullptr, glm_gemma_test::noise(1.5));
  EXPECT_EQ(run.backend, "gemma4-e2b") << run.log;
  EXPECT_EQ(run.text, "hello world") << run.log;
}

// The family through the session at every thread count and with the
// activation recorder on.
class Gemma4E2bThreads : public Gemma4E2b {};

// The transcript alone could hide small numeric differences between thread counts, so the helper
// compares the session's results bit for bit.
TEST_F(Gemma4E2bThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  const std::filesystem::path path = dir_ / "threads.gguf";
  ASSERT_TRUE(gemma_file().write(path));
  const std::vector<float> pcm = glm_gemma_test::noise(1.5);
  thread_table::expect_session_same_bits(path.string(), "", pcm);
}

}  // namespace gemma4_e2b_tests
