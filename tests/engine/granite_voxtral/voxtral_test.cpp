// Voxtral on tiny models written by the test: a successor chain makes the
// decoder write a planned transcript after the prompt, the encoder and
// projector are random. Loading and its refusals, the tokenizer through the
// model file, the front end's frame counts, the encoder against numpy, the
// bucketed single-token step against the per-call step, and the session
// route with the planted audio probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/kit/audio_probe.hpp"
#include "engine/kit/edit_refusals.hpp"
#include "engine/kit/family_files.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/session_run.hpp"
#include "engine/kit/speech.hpp"
#include "engine/kit/successor_chain.hpp"
#include "engine/kit/thread_table.hpp"
#include "families/voxtral/voxtral.h"
#include "family_registry.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"
#include "voxtral_model.hpp"

namespace voxtral_tests {

namespace {

namespace fs = std::filesystem;
using orvikasr_testkit::GgufModel;
using orvikasr_testkit::lcg_noise;
using orvikasr_testkit::max_abs_diff;
using orvikasr_testkit::read_floats;
using orvikasr_testkit::SuccessorChain;
using orvikasr_testkit::write_raw;
using Floats = std::unique_ptr<float, decltype(&std::free)>;
using Ids = std::unique_ptr<int32_t, decltype(&std::free)>;

using voxtral_test::kMels;
using voxtral_test::kEncD;
using voxtral_test::kEncHeads;
using voxtral_test::kD;
using voxtral_test::kHeads;
using voxtral_test::kKvHeads;
using voxtral_test::kHd;
using voxtral_test::kLayers;
using voxtral_test::kN;
using voxtral_test::kEos;
using voxtral_test::records;
using voxtral_test::rank_id;
using voxtral_test::kVocab;
using voxtral_test::blob_values;
using voxtral_test::default_chain;
using voxtral_test::voxtral_file;

// unique_ptr skips its deleter for a null pointer, so the Ctx of a refused load needs no special
// care.
struct Free {
  void operator()(voxtral_context* c) const { voxtral_free(c); }
};
using Ctx = std::unique_ptr<voxtral_context, Free>;

}  // namespace

// Contexts are locals of the test bodies, so they are freed before the fixture and the directory
// member that holds their model files are destroyed.
class Voxtral : public ::testing::Test {
 protected:
  // gtest runs this once before the first test of a suite. VoxtralThreads inherits it, so the
  // family is installed for that suite as well.
  static void SetUpTestSuite() {
    using orvikasr::family::Slot;
    orvikasr::family::install(Slot::voxtral, orvikasr::family::builtin_ops(Slot::voxtral));
  }
  // The switches belong to the whole process, and some tests leave them set at their end. A failed
  // ASSERT also returns from a test early, but TearDown still runs, so the next test starts with
  // all three unset.
  void TearDown() override {
    for (const char* v : {"ORVIKASR_VOXTRAL_STEP_CACHE", "ORVIKASR_VOXTRAL_STEP_BUCKET", "ORVIKASR_VOXTRAL_FUSED_QKV"}) {
      unsetenv(v);
    }
  }
  Ctx open(const GgufModel& m, std::string* log = nullptr, int verbosity = 0) {
    // A file of its own per context: the weights may be mapped from it.
    const auto path = dir_.path() / ("voxtral-" + std::to_string(files_++) + ".gguf");
    // A refused file comes back as a null Ctx and not as a test failure, so callers check the
    // pointer themselves. The post-increment names the files voxtral-0.gguf, voxtral-1.gguf and so
    // on within one test.
    return Ctx(orvikasr_testkit::open_captured(m, path, voxtral_context_default_params(), voxtral_init_from_file, log,
                                               verbosity));
  }
  // The encoder rows of some audio (the mel cut or padded to 3000 frames).
  static std::vector<float> encode(voxtral_context* c, const std::vector<float>& pcm) {
    int32_t n_mels = 0, frames = 0;
    Floats mel(voxtral_compute_mel(c, pcm.data(), static_cast<int32_t>(pcm.size()), &n_mels, &frames), &std::free);
    // The encoder takes 3000 frames and nothing else, so audio over 30 s ends here with an empty
    // result. Callers notice it by comparing the size with 375 * kD.
    if (mel == nullptr || frames != 3000) return {};
    int32_t rows = 0, dim = 0;
    Floats enc(voxtral_run_encoder(c, mel.get(), n_mels, frames, &rows, &dim), &std::free);
    if (enc == nullptr) return {};
    // The rows are copied out because enc frees the C buffer when it goes out of scope.
    return std::vector<float>(enc.get(), enc.get() + static_cast<size_t>(rows) * dim);
  }
  brelvo::testkit::TempDir dir_;
  int files_ = 0;
};

// A good file must load and state its summary, and each broken one must give a null context
// together with a message that names the cause.
TEST_F(Voxtral, LoadsAndRefusesBrokenFilesWithoutAborting) {
  std::string log;
  Ctx ok = open(voxtral_file(), &log, 1);
  ASSERT_NE(ok, nullptr) << log;
  EXPECT_NE(log.find("voxtral: loaded"), std::string::npos) << log;
  // The summary states the tekken counts of the file's keys (the blob holds
  // 105 pieces).
  EXPECT_NE(log.find("tekken 8 specials + 150000 BPE)\n"), std::string::npos) << log;
  // Only the key changes here. The blob keeps its 105 pieces, so a summary that says 120 shows
  // that the number comes from the key.
  GgufModel capped = voxtral_file();
  capped.set_u32("tokenizer.tekken.n_vocab", 120);
  std::string capped_log;
  Ctx capped_ctx = open(capped, &capped_log, 1);
  ASSERT_NE(capped_ctx, nullptr) << capped_log;
  EXPECT_NE(capped_log.find("tekken 8 specials + 120 BPE)\n"), std::string::npos) << capped_log;

  // Each edit sets one part of the file at odds with the rest. Three heads of 4, for example, make
  // 12 where the encoder width is 8, and a projector input of 24 disagrees with the 32 of
  // proj1.weight. The message is matched as a substring, so a key name is enough.
  const struct {
    const char* what;
    std::function<void(GgufModel&)> edit;
    const char* message;
  } cases[] = {
      {"missing encoder tensor", [](GgufModel& m) { m.drop_tensor("audio.blk.0.attn_k.weight"); },
       "required tensor 'audio.blk.0.attn_k.weight' not found"},
      {"missing decoder tensor", [](GgufModel& m) { m.drop_tensor("blk.1.ffn_gate.weight"); },
       "required tensor 'blk.1.ffn_gate.weight' not found"},
      {"missing positions", [](GgufModel& m) { m.drop_tensor("audio.embed_positions"); }, "audio.embed_positions"},
      {"short mel bank", [](GgufModel& m) { m.reshape_tensor("audio.mel_filters", {kMels, 200}); }, "mel_filters"},
      {"short mel window", [](GgufModel& m) { m.reshape_tensor("audio.mel_window", {200}); }, "mel_window"},
      {"positions of another length", [](GgufModel& m) { m.reshape_tensor("audio.embed_positions", {kEncD, 1000}); },
       "audio.embed_positions"},
      {"projector width", [](GgufModel& m) { m.set_u32("voxtral.proj.in_dim", 3 * kEncD); }, "voxtral.proj.in_dim"},
      {"projector output", [](GgufModel& m) { m.set_u32("voxtral.proj.out_dim", kD + 1); }, "voxtral.proj.out_dim"},
      {"heads", [](GgufModel& m) { m.set_u32("voxtral.audio.n_heads", 3); }, "voxtral.audio.n_heads"},
      {"vocabulary width", [](GgufModel& m) { m.set_u32("voxtral.llm.vocab_size", kVocab + 1); }, "vocab_size"},
      {"more specials than ids", [](GgufModel& m) { m.set_u32("tokenizer.tekken.n_specials", 4); }, "n_specials"},
      {"blob value not a byte",
       [](GgufModel& m) {
         // The first record is a single space, stored as 1, 0, 32, so index 2 is its character and
         // not part of its length. 300 is above the largest byte value, 255.
         std::vector<float> b = blob_values(records());
         b[2] = 300.0f;
         m.add_tensor("tokenizer.tekken.vocab_tensor", {static_cast<int64_t>(b.size())}, GGML_TYPE_F32, b);
       },
       "not a byte"},
      {"blob not F32", [](GgufModel& m) { m.retype_tensor("tokenizer.tekken.vocab_tensor", GGML_TYPE_F16); },
       "'tokenizer.tekken.vocab_tensor' is not F32"},
      {"no decoder layers", [](GgufModel& m) { m.set_u32("voxtral.llm.n_layers", 0); }, "voxtral.llm.n_layers"},
  };
  for (const auto& c : cases) {
    // A fresh model for each case keeps the edits from adding up, so a refusal can be put down to
    // one change.
    GgufModel m = voxtral_file();
    c.edit(m);
    std::string err;
    EXPECT_EQ(open(m, &err), nullptr) << c.what;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
  }
  // Not a GGUF file at all.
  const auto junk = dir_.path() / "junk.gguf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the loader opens it.
  std::ofstream(junk) << "not a model";
  // Captured only to keep the expected complaints out of the test output. The text is dropped; the
  // null results are what counts.
  testing::internal::CaptureStderr();
  EXPECT_EQ(voxtral_init_from_file(junk.c_str(), voxtral_context_default_params()), nullptr);
  EXPECT_EQ(voxtral_init_from_file(nullptr, voxtral_context_default_params()), nullptr);
  testing::internal::GetCapturedStderr();
}

// Two groups of edits are tried. Those in the named list must be refused. Those from kit_edits may
// be accepted, and then the front end, encoder, tokenizer and decoder are each run once on the
// edited file, where a refusal is fine but an abort would end the test program.
TEST_F(Voxtral, SemanticEditsAreRefusedOrRunWithoutAborting) {
  namespace kit = orvikasr_testkit;
  const GgufModel base = voxtral_file();
  // Norm and bias tensors stored as F16, bad norm epsilons and bad layer counts of both stacks
  // form the group that has to be refused.
  const auto named = kit::join({kit::retyped(base, kit::tensors_matching(base, {"norm", "bias"}), {GGML_TYPE_F16}),
                                kit::bad_norm_eps("voxtral.llm.rms_norm_eps"),
                                kit::bad_layer_count("voxtral.audio.n_layers"),
                                kit::bad_layer_count("voxtral.llm.n_layers")});
  orvikasr_testkit::expect_edits_refused(
      base, named, [&](const orvikasr_testkit::GgufModel& m, std::string* log) { return open(m, log); });
  // Every step of an accepted file runs.
  const std::vector<float> pcm = lcg_noise(8000, 5, 0.2f);
  for (const auto& e : kit::kit_edits(base)) {
    GgufModel m = base;
    e.apply(m);
    Ctx c = open(m);
    // Refusing an edited file is a valid outcome here, so the loop just goes on to the next edit.
    if (c == nullptr) continue;
    testing::internal::CaptureStderr();
    int32_t n_mels = 0, frames = 0, rows = 0, dim = 0;
    Floats mel(voxtral_compute_mel(c.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &n_mels, &frames), &std::free);
    // The result is freed at once, since only the run matters. std::free accepts null, so an
    // encoder that refuses needs no extra check.
    if (mel != nullptr) std::free(voxtral_run_encoder(c.get(), mel.get(), n_mels, frames, &rows, &dim));
    int32_t n = 0;
    Ids ids(voxtral_tokenize(c.get(), "<s>hello", &n), &std::free);
    // The decoder runs only when both the ids and a cache of 16 cells exist. The few pieces of
    // "<s>hello" fit in it even if each letter became a token of its own.
    if (ids != nullptr && voxtral_kv_init(c.get(), 16) != 0) {
      Floats emb(voxtral_embed_tokens(c.get(), ids.get(), n), &std::free);
      // Both count outputs are null here, unlike in the other tests, so this call also covers a
      // caller who does not ask for them.
      if (emb != nullptr) std::free(voxtral_run_llm_kv(c.get(), emb.get(), n, 0, nullptr, nullptr));
    }
    testing::internal::GetCapturedStderr();
  }
}

// Ids are checked in both directions, text to ids and id to text, on a vocabulary whose tail is
// damaged.
TEST_F(Voxtral, TokenizerThroughTheModelFile) {
  GgufModel m = voxtral_file();
  // The last record runs past the blob: the walk stops before it.
  std::vector<float> b = blob_values(records());
  // The added record announces 40 + 0 * 256 = 40 bytes, but only the two of "hi" follow.
  for (float v : {40.0f, 0.0f, 104.0f, 105.0f}) b.push_back(v);
  m.add_tensor("tokenizer.tekken.vocab_tensor", {static_cast<int64_t>(b.size())}, GGML_TYPE_F32, b);
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  int32_t n = 0;
  // Special tokens are found inside the text, and their ids are their places in kSpecials: 1, 3
  // and 5.
  Ids ids(voxtral_tokenize(c.get(), "<s>[INST][BEGIN_AUDIO]", &n), &std::free);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::vector<int32_t>(ids.get(), ids.get() + n), (std::vector<int32_t>{1, 3, 5}));
  Ids plain(voxtral_tokenize_plain(c.get(), "[INST]hello", &n), &std::free);
  ASSERT_GT(n, 1);
  // The plain call does not look for specials. "[INST]" is spelled out in ordinary pieces, so no
  // id falls below kN = 8, while "hello" at the end still merges into the one id 106.
  for (int32_t i = 0; i < n; ++i) EXPECT_GE(plain.get()[i], kN);
  EXPECT_EQ(plain.get()[n - 1], rank_id("hello"));
  // Empty text yields null and a count of 0. The count still held the previous call's value, so
  // the next check also shows that it is written.
  EXPECT_EQ(voxtral_tokenize(c.get(), "", &n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(voxtral_tokenize(nullptr, "a", &n), nullptr);
  int32_t len = -1;
  const char* hello = voxtral_token_text(c.get(), rank_id("hello"), &len);
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(std::string(hello, static_cast<size_t>(len)), "hello");
  // Id 8 + 105 = 113 is the first past the vocabulary, and the one the cut-off record would have
  // had. A null text comes with length 0.
  EXPECT_EQ(voxtral_token_text(c.get(), kN + static_cast<int32_t>(records().size()), &len), nullptr);
  EXPECT_EQ(len, 0);
  const char* eos = voxtral_token_text(c.get(), kEos, &len);
  ASSERT_NE(eos, nullptr);
  EXPECT_EQ(std::string(eos, static_cast<size_t>(len)), "</s>");
}

TEST_F(Voxtral, FrontEndFramesAndTheEncodersFixedShape) {
  Ctx c = open(voxtral_file());
  ASSERT_NE(c, nullptr);
  // At 160 samples per frame, 159 samples do not fill one frame and are refused. Anything from 160
  // to 480000 samples is padded to 3000 frames, and longer audio keeps its own count: 480160 / 160
  // = 3001 and 640000 / 160 = 4000.
  const struct {
    int32_t samples;
    int32_t frames;  // 0: refused
  } cases[] = {{159, 0}, {160, 3000}, {16000, 3000}, {480000, 3000}, {480160, 3001}, {640000, 4000}};
  for (const auto& k : cases) {
    const std::vector<float> pcm = lcg_noise(static_cast<size_t>(k.samples), 3, 0.2f);
    int32_t n_mels = 0, frames = 0;
    testing::internal::CaptureStderr();
    Floats mel(voxtral_compute_mel(c.get(), pcm.data(), k.samples, &n_mels, &frames), &std::free);
    testing::internal::GetCapturedStderr();
    if (k.frames == 0) {
      EXPECT_EQ(mel, nullptr) << k.samples;
      continue;
    }
    ASSERT_NE(mel, nullptr) << k.samples;
    EXPECT_EQ(n_mels, kMels);
    EXPECT_EQ(frames, k.frames) << k.samples;
    // gtest allows one stderr capture at a time, so the front end's capture has to be ended before
    // the encoder's begins.
    testing::internal::CaptureStderr();
    int32_t rows = 0, dim = 0;
    Floats enc(voxtral_run_encoder(c.get(), mel.get(), n_mels, frames, &rows, &dim), &std::free);
    const std::string err = testing::internal::GetCapturedStderr();
    if (frames == 3000) {
      ASSERT_NE(enc, nullptr) << err;
      // One row stands for eight mel frames: 3000 / 8 = 375. The rows have the decoder's width,
      // kD, because the projector has already been applied.
      EXPECT_EQ(rows, 375);
      EXPECT_EQ(dim, kD);
    } else {
      // 40 s is refused before any graph is built.
      EXPECT_EQ(enc, nullptr) << k.samples;
      EXPECT_NE(err.find("encoder expects (8, 3000) mel, got (8, " + std::to_string(frames) + ")"), std::string::npos)
          << err;
    }
  }
  // A model without its mel tables refuses the front end.
  GgufModel m = voxtral_file();
  // Dropping the bank does not stop the load, while a bank of the wrong shape does. The lack shows
  // only once a mel is asked for.
  m.drop_tensor("audio.mel_filters");
  Ctx bare = open(m);
  ASSERT_NE(bare, nullptr);
  const std::vector<float> pcm(16000, 0.1f);
  int32_t a = 0, b = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(voxtral_compute_mel(bare.get(), pcm.data(), 16000, &a, &b), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("missing audio.mel_filters"), std::string::npos);
}

// The encoder and projector run here and in a Python script on the same weights and the same
// input. Tensors, shapes and input pass through files in the test's directory, and the script's
// result is read back from out.bin.
TEST_F(Voxtral, EncoderMatchesTheNumpyReference) {
  if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no numpy";
  const GgufModel m = voxtral_file();
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  // Noise takes the place of a mel spectrogram, so the front end has no part in the comparison.
  const std::vector<float> mel = lcg_noise(static_cast<size_t>(kMels) * 3000, 11, 1.0f);
  int32_t rows = 0, dim = 0;
  Floats enc(voxtral_run_encoder(c.get(), mel.data(), kMels, 3000, &rows, &dim), &std::free);
  ASSERT_NE(enc, nullptr);
  const fs::path dir = dir_.path();
  std::string shapes;
  for (const auto& t : m.tensors()) {
    // rfind with position 0 tests for a prefix. Only encoder and projector tensors are written;
    // the decoder and the tokenizer have no part in the reference.
    if (t.name.rfind("audio.", 0) != 0 && t.name.rfind("proj", 0) != 0) continue;
    write_raw(dir / (t.name + ".bin"), m.values(t.name));
    std::string dims;
    for (int64_t d : t.shape) dims += (dims.empty() ? "" : ",") + std::to_string(d);
    // Builds one JSON entry per tensor, such as "audio.conv.1.weight":[3,8,8], with the dimensions
    // in the order add_tensor was given. Commas go before every entry but the first.
    shapes += (shapes.empty() ? "" : ",") + ("\"" + t.name + "\":[" + dims + "]");
  }
  std::ofstream(dir / "config.json") << "{\"n_mels\":" << kMels << ",\"heads\":" << kEncHeads
                                     << ",\"layers\":1,\"shapes\":{" << shapes << "}}";
  write_raw(dir / "in.bin", mel);
  const std::string cmd =
      std::string("/usr/bin/python3 ") + GRANITE_VOXTRAL_TEST_DIR + "/reference_voxtral.py encoder " + dir.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::vector<float> ref = read_floats(dir / "out.bin");
  ASSERT_EQ(ref.size(), static_cast<size_t>(rows) * dim);
  float scale = 0.0f;
  for (float v : ref) scale = std::max(scale, std::abs(v));
  // The tolerance below is relative to the largest reference value. Without this floor a reference
  // of nearly zeros would make the comparison say very little.
  ASSERT_GT(scale, 0.1f);
  EXPECT_LT(max_abs_diff(enc.get(), ref.data(), ref.size()), 2e-3f * scale);
}

// Two contexts on the same file get the same inputs, one with the step cache off and one with it
// on, and their logits are compared after each call. The counters then show which path really ran.
TEST_F(Voxtral, BucketedStepGraphsEqualThePerCallStep) {
  const GgufModel m = voxtral_file();
  Ctx off = open(m);
  Ctx on = open(m);
  ASSERT_NE(off, nullptr);
  ASSERT_NE(on, nullptr);
  testing::internal::CaptureStderr();
  // The switch is read when the cache is made.
  ASSERT_EQ(voxtral_kv_init(off.get(), 64), 1);
  // Set after the first cache is made and unset after the second, so only `on` gets the step
  // graphs.
  setenv("ORVIKASR_VOXTRAL_STEP_CACHE", "1", 1);
  ASSERT_EQ(voxtral_kv_init(on.get(), 64), 1);
  unsetenv("ORVIKASR_VOXTRAL_STEP_CACHE");
  const int32_t n_prompt = 5;
  const std::vector<float> prompt = lcg_noise(static_cast<size_t>(n_prompt) * kD, 5, 1.0f);
  const std::vector<float> rows = lcg_noise(static_cast<size_t>(24) * kD, 9, 1.0f);
  int32_t r = 0, v1 = 0, v2 = 0;
  Floats a(voxtral_run_llm_kv(off.get(), prompt.data(), n_prompt, 0, &r, &v1), &std::free);
  Floats b(voxtral_run_llm_kv(on.get(), prompt.data(), n_prompt, 0, &r, &v2), &std::free);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(v1, kVocab);
  EXPECT_LT(max_abs_diff(a.get(), b.get(), static_cast<size_t>(kVocab)), 1e-5f);
  // Positions 5..28 cross the buckets of 16 and 32.
  for (int32_t i = 0; i < 24; ++i) {
    // The single rows are noise and not embeddings of chosen tokens. What matters is that both
    // contexts receive the same row at the same position.
    const float* row = rows.data() + static_cast<size_t>(i) * kD;
    Floats x(voxtral_run_llm_kv(off.get(), row, 1, n_prompt + i, &r, &v1), &std::free);
    Floats y(voxtral_run_llm_kv(on.get(), row, 1, n_prompt + i, &r, &v2), &std::free);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    EXPECT_LT(max_abs_diff(x.get(), y.get(), static_cast<size_t>(kVocab)), 1e-3f) << "n_past " << n_prompt + i;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // A step at n_past needs n_past + 1 cells, so positions 5 to 15 fit a length of 16 and 16 to 28
  // one of 32. That makes two graphs for 24 steps, and none in the context without the cache.
  EXPECT_EQ(orvikasr::voxtral_detail::step_graphs_built(off.get()), 0);
  EXPECT_EQ(orvikasr::voxtral_detail::step_graphs_built(on.get()), 2) << err;
  // Each bucket built is reported.
  for (const char* line : {"voxtral: step-graph cache ACTIVE \xE2\x80\x94 built bucket Lk=16 (width=16, 1 built)\n",
                           "voxtral: step-graph cache ACTIVE \xE2\x80\x94 built bucket Lk=32 (width=16, 2 built)\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << err;
  }
  // A second, larger request keeps a cache that is ready and at least as long.
  EXPECT_EQ(voxtral_kv_init(on.get(), 32), 1);
  EXPECT_EQ(orvikasr::voxtral_detail::kv_capacity(on.get()), 64);
  // A step past the cache is refused, not written.
  testing::internal::CaptureStderr();
  // Two tokens at 63 would need cells 63 and 64, but a cache of 64 ends at cell 63.
  EXPECT_EQ(voxtral_run_llm_kv(off.get(), rows.data(), 2, 63, &r, &v1), nullptr);
  testing::internal::GetCapturedStderr();
  // Width 1: every position its own graph, at most four kept.
  setenv("ORVIKASR_VOXTRAL_STEP_CACHE", "1", 1);
  // This and the step cache switch stay set to the end of the test; TearDown clears them.
  setenv("ORVIKASR_VOXTRAL_STEP_BUCKET", "1", 1);
  Ctx narrow = open(m);
  ASSERT_NE(narrow, nullptr);
  testing::internal::CaptureStderr();
  ASSERT_EQ(voxtral_kv_init(narrow.get(), 16), 1);
  for (int32_t i = 0; i < 6; ++i) {
    Floats y(voxtral_run_llm_kv(narrow.get(), rows.data() + static_cast<size_t>(i) * kD, 1, i, &r, &v2), &std::free);
    ASSERT_NE(y, nullptr);
  }
  testing::internal::GetCapturedStderr();
  // The built counter includes graphs that were dropped again. Six positions build six graphs, of
  // which four are still held.
  EXPECT_EQ(orvikasr::voxtral_detail::step_graphs_built(narrow.get()), 6);
  EXPECT_EQ(orvikasr::voxtral_detail::step_graphs_kept(narrow.get()), 4);
}

// Checks that joining the Q, K and V weights leaves the logits unchanged within a small tolerance,
// and that layers are joined only when the file allows it.
TEST_F(Voxtral, FusedProjectionsGiveTheSameLogits) {
  const GgufModel m = voxtral_file();
  Ctx plain = open(m);
  // This switch acts while the file is loaded, so it is set between the two opens. It stays on for
  // the mixed file below too.
  setenv("ORVIKASR_VOXTRAL_FUSED_QKV", "1", 1);
  Ctx fused = open(m);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(fused, nullptr);
  EXPECT_EQ(orvikasr::voxtral_detail::fused_layers(plain.get()), 0);
  EXPECT_EQ(orvikasr::voxtral_detail::fused_layers(fused.get()), kLayers);
  GgufModel mixed = voxtral_file();
  mixed.retype_tensor("blk.1.attn_k.weight", GGML_TYPE_F16);
  Ctx mixed_ctx = open(mixed);
  ASSERT_NE(mixed_ctx, nullptr);
  // Only layer 1 has a K weight of another type, yet layer 0 is not joined either: one layer that
  // does not fit leaves the whole model with separate projections.
  EXPECT_EQ(orvikasr::voxtral_detail::fused_layers(mixed_ctx.get()), 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(voxtral_kv_init(plain.get(), 16), 1);
  ASSERT_EQ(voxtral_kv_init(fused.get(), 16), 1);
  const std::vector<float> x = lcg_noise(static_cast<size_t>(3) * kD, 2, 1.0f);
  int32_t r = 0, v = 0;
  Floats a(voxtral_run_llm_kv(plain.get(), x.data(), 3, 0, &r, &v), &std::free);
  Floats b(voxtral_run_llm_kv(fused.get(), x.data(), 3, 0, &r, &v), &std::free);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_LT(max_abs_diff(a.get(), b.get(), static_cast<size_t>(kVocab)), 1e-4f);
}

// In the first half the chain writes "hello world" whatever the audio holds, which tests the route
// through the session. In the second half the weights are changed so that the audio rows alter the
// text, which tests that they reach the decoder.
TEST_F(Voxtral, TranscribesThroughTheSessionAndTheProbeSeparatesSpeechFromSilence) {
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello world", dir_.path());
  ASSERT_GT(speech.size(), 8000u) << "espeak-ng or sox failed";
  // Equal lengths give both recordings the same prompt layout, so a difference in the text can
  // come only from the content of the rows.
  const std::vector<float> silence(speech.size(), 0.0f);
  GgufModel m = voxtral_file();
  // Writes the model to one fixed path, overwriting the file of the call before, and returns the
  // text of a single session run on it.
  const auto session_text = [&](const GgufModel& file, const std::vector<float>& pcm, const char* backend) {
    const auto path = dir_.path() / "voxtral-tiny.gguf";
    EXPECT_TRUE(file.write(path));
    const orvikasr_testkit::SessionRun run = orvikasr_testkit::transcribe_once(path, backend, pcm);
    if (backend[0] == '\0' && !run.backend.empty()) {
      EXPECT_EQ(run.backend, "voxtral");
    }
    // The conditional covers the whole `||`. Text that starts with '<' or comes with at least one
    // word entry is returned as it is. Otherwise a marker is added, so text without word entries
    // cannot equal the expected transcript.
    return run.text.starts_with('<') || run.words >= 1 ? run.text : run.text + "<no words>";
  };
  for (const char* backend : {"", "voxtral"}) EXPECT_EQ(session_text(m, speech, backend), "hello world") << backend;

  // The probe: speech rows light the free units, silence rows do not.
  std::vector<float> sp_rows, si_rows;
  {
    Ctx plain = open(m);
    ASSERT_NE(plain, nullptr);
    sp_rows = encode(plain.get(), speech);
    si_rows = encode(plain.get(), silence);
    ASSERT_EQ(sp_rows.size(), static_cast<size_t>(375 * kD));
    ASSERT_EQ(si_rows.size(), sp_rows.size());
  }
  // The prompt: 3 prefix ids, the audio rows, "[/INST]", "lang:en" (la n g : en) and "[TRANSCRIBE]".
  const int32_t n_prompt = 3 + 375 + 7;
  // From the two sets of rows the planner chooses a direction in the rows, a unit the chain leaves
  // free and a gain. The weights below build a path from that direction to that unit and on to one
  // logit.
  const orvikasr_testkit::AudioProbe probe =
      orvikasr_testkit::plan_audio_probe(sp_rows, si_rows, 375, kD, default_chain().free_units(kD), n_prompt);
  ASSERT_TRUE(probe.ok) << "speech and silence rows do not differ in the free units";
  // With all queries zero, each score in layer 0 is equal and the softmax is uniform, so a
  // position takes the plain mean of the values it can see.
  m.add_tensor("blk.0.attn_q.weight", {kD, kHeads * kHd}, GGML_TYPE_F32,
               std::vector<float>(static_cast<size_t>(kD * kHeads * kHd), 0.0f));
  std::vector<float> v(static_cast<size_t>(kD * kKvHeads * kHd), 0.0f);
  // Only the first row of V is filled, so value 0 of head 0 is the product of the input with the
  // probe direction and all other values are zero.
  std::copy(probe.direction.begin(), probe.direction.end(), v.begin());
  m.add_tensor("blk.0.attn_v.weight", {kD, kKvHeads * kHd}, GGML_TYPE_F32, v);
  std::vector<float> out(static_cast<size_t>(kHeads * kHd * kD), 0.0f);
  // Each output unit owns a row of kHeads * kHd = 32 inputs. The single 1 copies value 0 of head 0
  // into the probe's unit and touches no other unit.
  out[static_cast<size_t>(probe.unit) * kHeads * kHd] = 1.0f;
  m.add_tensor("blk.0.attn_output.weight", {kHeads * kHd, kD}, GGML_TYPE_F32, out);
  std::vector<float> head = m.values("output.weight");
  // The gain lets the probe's unit raise the logit of "world", id 110. Adding to the entry keeps
  // the chain's own weights in that row.
  head[static_cast<size_t>(rank_id("world")) * kD + static_cast<size_t>(probe.unit)] += probe.gain;
  m.add_tensor("output.weight", {kD, kVocab}, GGML_TYPE_F32, head);
  const std::string a = session_text(m, speech, "");
  const std::string b = session_text(m, silence, "");
  EXPECT_EQ(b, "hello world") << "silence adds nothing along the probe";
  // With speech the raised logit wins at the first step, so the text opens with "world" and skips
  // "hello". Silence leaves the chain's order as it was.
  EXPECT_EQ(a.rfind("world", 0), 0u) << a;
  EXPECT_NE(a, b);
}

// The family through the session at every thread count and with the
// activation recorder on.
class VoxtralThreads : public Voxtral {};

// The model goes through the whole session route, and the helper compares the results bit for bit,
// not within a tolerance.
TEST_F(VoxtralThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  const std::filesystem::path path = dir_ / "threads.gguf";
  ASSERT_TRUE(voxtral_file().write(path));
  const std::vector<float> pcm = orvikasr_testkit::espeak_pcm("hello world", path.parent_path());
  ASSERT_GT(pcm.size(), 8000u) << "espeak-ng or sox failed";
  thread_table::expect_session_same_bits(path.string(), "", pcm);
}

}  // namespace voxtral_tests
