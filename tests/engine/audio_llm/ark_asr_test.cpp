// Ark ASR on a tiny model written by the test: the decoder writes a planned
// transcript after the assistant token, the encoder and adapter are random.
// Windows and their carried context, repeat collapse, load checks and the
// session route; a probe planted on the speech rows.
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ark_model.hpp"
#include "engine/kit/audio_probe.hpp"
#include "engine/kit/edit_refusals.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/session_run.hpp"
#include "engine/kit/speech.hpp"
#include "engine/kit/thread_table.hpp"
#include "families/ark_asr/ark_asr.h"
#include "family_registry.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace {

using ark_test::kArkHello;
using ark_test::kArkWorld;
using ark_test::kArkEos;
using ark_test::kArkVocab;
using ark_test::kArkD;
using ark_test::ark_file;

}  // namespace

class ArkAsr : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    using orvikasr::family::Slot;
    orvikasr::family::install(Slot::ark_asr, orvikasr::family::builtin_ops(Slot::ark_asr));
  }
  void TearDown() override {
    for (const char* v : {"ORVIKASR_ARKASR_NO_CHUNK_CONTEXT", "ORVIKASR_ARKASR_MAX_SINGLE_PASS_S",
                          "ORVIKASR_ARKASR_DEBUG_GEN", "ORVIKASR_ARKASR_TIMING"}) {
      unsetenv(v);
    }
  }
  struct Free {
    void operator()(ark_asr_context* c) const { ark_asr_free(c); }
  };
  using Ctx = std::unique_ptr<ark_asr_context, Free>;
  Ctx open(const orvikasr_testkit::GgufModel& m, std::string* log = nullptr) {
    const auto path = dir_ / "ark.gguf";
    if (!m.write(path)) return Ctx(nullptr);
    ark_asr_context_params p = ark_asr_context_default_params();
    p.n_threads = 2;
    p.use_gpu = false;
    p.verbosity = 0;
    testing::internal::CaptureStderr();
    Ctx c(ark_asr_init_from_file(path.c_str(), &p));
    const std::string err = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = err;
    return c;
  }
  static std::vector<float> noise(double seconds) {
    std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
    uint32_t x = 7;
    for (float& v : pcm) {
      x = x * 1664525u + 1013904223u;
      v = 0.2f * (static_cast<float>(x >> 8) / 16777216.0f - 0.5f);
    }
    return pcm;
  }
  static std::string run(ark_asr_context* c, const std::vector<float>& pcm) {
    std::unique_ptr<char, decltype(&std::free)> t(ark_asr_transcribe(c, pcm.data(), static_cast<int32_t>(pcm.size())),
                                                  &std::free);
    return t != nullptr ? std::string(t.get()) : std::string("<null>");
  }
  brelvo::testkit::TempDir dir_;
};

TEST_F(ArkAsr, OnePassAndThirtySecondWindowsWithCarriedContext) {
  Ctx c = open(ark_file());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(run(c.get(), noise(2.0)), "hello world");
  // 31 s: windows of 30 s and 1 s. The second window's prompt ends with the
  // first window's last ids ("hello world"); the end of the answer is barred
  // from its first step, so the plan's runner-up "world" comes before it.
  // Without the carried context the second window writes both words again.
  const std::vector<float> long_audio = noise(31.0);
  EXPECT_EQ(run(c.get(), long_audio), "hello world world");
  setenv("ORVIKASR_ARKASR_NO_CHUNK_CONTEXT", "0", 1);
  EXPECT_EQ(run(c.get(), long_audio), "hello world hello world");
  unsetenv("ORVIKASR_ARKASR_NO_CHUNK_CONTEXT");
  // 30 s and 100 samples: the tail window is shorter than one hop, has no
  // frame of features and is passed over instead of failing the recording.
  std::vector<float> with_tail = noise(30.0);
  with_tail.resize(with_tail.size() + 100, 0.0f);
  EXPECT_EQ(run(c.get(), with_tail), "hello world");
  // A lower single-pass limit sends 15 s through the window path: one window.
  setenv("ORVIKASR_ARKASR_MAX_SINGLE_PASS_S", "10", 1);
  EXPECT_EQ(run(c.get(), noise(15.0)), "hello world");
}

TEST_F(ArkAsr, ARowWithEveryTokenBarredEndsTheDecode) {
  // Every piece but the end is a control piece the decoder bars, and the end
  // is barred from the first step: the first row has no token to choose, so
  // the decode ends there with no text, saying why, instead of writing the
  // first id of the vocabulary.
  std::vector<std::string> v(static_cast<size_t>(kArkVocab));
  for (int i = 0; i < kArkVocab; ++i) v[static_cast<size_t>(i)] = "<|t" + std::to_string(i) + "|>";
  v[ark_test::kArkUser] = "<|user|>";
  v[ark_test::kArkBoa] = "<|begin_of_audio|>";
  v[ark_test::kArkEoa] = "<|end_of_audio|>";
  v[ark_test::kArkAssistant] = "<|assistant|>";
  v[ark_test::kArkAudio] = "<|audio|>";
  v[kArkEos] = "<|im_end|>";
  orvikasr_testkit::GgufModel m = ark_file();
  m.set_str_array("tokenizer.ggml.tokens", v);
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  testing::internal::CaptureStderr();
  const std::string text = run(c.get(), noise(2.0));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "");
  EXPECT_NE(err.find("ark_asr: the decoder's scores are not finite; the transcript ends after 0 tokens"),
            std::string::npos)
      << err;
}

size_t ark_count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ArkAsr, DebugAndTimingSwitchesOnlyPrint) {
  Ctx c = open(ark_file());
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = noise(2.0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(c.get(), pcm), "hello world");
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("[ark-"), std::string::npos) << "never on by default";

  // Present with any value, the empty one included.
  setenv("ORVIKASR_ARKASR_DEBUG_GEN", "", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(c.get(), pcm), "hello world");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ark_count(err, "[ark-instr] \"Please transcribe this audio.\" -> "), 1u) << err;
  EXPECT_NE(err.find(" tokens: "), std::string::npos) << err;
  EXPECT_NE(err.find("(a)"), std::string::npos) << "each id beside its piece: " << err;
  // hello, world and the end: two tokens once the end is dropped.
  EXPECT_NE(err.find("[ark-gen] window 2.0s: 2 tokens, first_tok=" + std::to_string(kArkHello) +
                     " (im_end=" + std::to_string(kArkEos) + ") raw='hello world'\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("[ark-timing]"), std::string::npos);
  unsetenv("ORVIKASR_ARKASR_DEBUG_GEN");

  setenv("ORVIKASR_ARKASR_TIMING", "1", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(c.get(), pcm), "hello world");
  err = testing::internal::GetCapturedStderr();
  // The prompt pass, then one step after each of the two words.
  EXPECT_EQ(ark_count(err, "[ark-timing] T="), 3u) << err;
  EXPECT_EQ(ark_count(err, " n_past=0 build+alloc="), 1u) << err;
  EXPECT_EQ(ark_count(err, "[ark-timing] T=1 n_past="), 2u) << err;
  EXPECT_EQ(ark_count(err, "% build)\n"), 3u) << err;
  EXPECT_EQ(err.find("[ark-gen]"), std::string::npos);
}

TEST_F(ArkAsr, AnEmptyLongSinglePassIsRetriedInWindowsWithItsNoteAtVerbosityOne) {
  // The plan's words read as a lone full stop, which the clean-up removes: a
  // pass always ends empty. With no single-pass limit 31 s take one pass,
  // and its empty text sends the audio through the 30 s windows.
  std::vector<std::string> v = ark_test::ark_vocabulary();
  v[kArkHello] = ".";
  v[kArkWorld] = "";
  orvikasr_testkit::GgufModel m = ark_file();
  m.set_str_array("tokenizer.ggml.tokens", v);
  const auto path = dir_ / "ark-dot.gguf";
  ASSERT_TRUE(m.write(path));
  setenv("ORVIKASR_ARKASR_MAX_SINGLE_PASS_S", "0", 1);
  const std::string note =
      "ark_asr: single pass produced no text for 31.0 s of audio; retrying with 30 s windows (issue #253)\n";
  struct Case {
    int32_t verbosity;
    double seconds;
    size_t notes;
  };
  for (const Case& k : {Case{1, 31.0, 1}, Case{0, 31.0, 0}, Case{1, 20.0, 0}}) {
    ark_asr_context_params p = ark_asr_context_default_params();
    p.n_threads = 2;
    p.use_gpu = false;
    p.verbosity = k.verbosity;
    testing::internal::CaptureStderr();
    Ctx c(ark_asr_init_from_file(path.c_str(), &p));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(c, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(c.get(), noise(k.seconds)), "") << k.verbosity << " " << k.seconds;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ark_count(err, note), k.notes) << "verbosity " << k.verbosity << ", " << k.seconds << " s: " << err;
    // Only the 31 s pass is retried (the retry needs more than 30 s).
    EXPECT_EQ(ark_count(err, "retrying"), k.notes) << err;
  }
}

TEST_F(ArkAsr, EncoderRowsPerWindow) {
  Ctx c = open(ark_file());
  ASSERT_NE(c, nullptr);
  for (const auto& [seconds, rows] : std::vector<std::pair<double, int32_t>>{{30.0, 375}, {1.0, 12}, {0.02, 0}}) {
    const std::vector<float> pcm = noise(seconds);
    int32_t n_mels = 0, n_frames = 0, dim = 0, n_audio = -1;
    std::unique_ptr<float, decltype(&std::free)> mel(
        ark_asr_compute_mel(c.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &n_mels, &n_frames), &std::free);
    ASSERT_NE(mel, nullptr) << seconds;
    std::unique_ptr<float, decltype(&std::free)> enc(ark_asr_encode(c.get(), mel.get(), n_frames, &dim, &n_audio),
                                                     &std::free);
    EXPECT_EQ(n_audio, rows) << seconds;
    if (rows > 0) {
      EXPECT_EQ(dim, kArkD);
    }
  }
}

TEST(ArkAsrCollapse, RepeatedBlocks) {
  const std::pair<const char*, const char*> cases[] = {
      {"a b a b a b c", "a b c"},                    // three copies of a two-word block
      {"one two three four one two three four", "one two three four"},  // two copies of four words
      {"yes yes no maybe", "yes yes no maybe"},      // two copies of one word stay
      {"go  go go", "go  go go"},                    // three words or fewer: unchanged, spacing kept
      {"x   y z w", "x   y z w"},                    // nothing qualifies: spacing kept
      {"la la la la la end", "la end"},
  };
  for (const auto& [in, want] : cases) {
    std::unique_ptr<char, decltype(&std::free)> out(ark_asr_collapse_repeats(in), &std::free);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out.get(), want) << in;
  }
}

TEST_F(ArkAsr, FilesTheGraphsCannotRunAreRefusedAtOpen) {
  struct Case {
    const char* what;
    std::function<void(orvikasr_testkit::GgufModel&)> breaks;
    const char* message;
  };
  const Case cases[] = {
      {"adapter narrower than the decoder",
       [](orvikasr_testkit::GgufModel& m) {
         m.reshape_tensor("adapter.fc2.weight", {20, kArkD - 8});
         m.reshape_tensor("adapter.fc2.bias", {kArkD - 8});
       },
       "adapter.fc2.weight"},
      {"vocabulary wider than the embedding",
       [](orvikasr_testkit::GgufModel& m) { m.set_u32("arkasr.llm.vocab_size", kArkVocab + 1); }, "vocab_size"},
      {"audio id outside the embedding",
       [](orvikasr_testkit::GgufModel& m) { m.set_u32("arkasr.audio_token_id", 5000); }, "arkasr.audio_token_id"},
      {"missing mel window", [](orvikasr_testkit::GgufModel& m) { m.drop_tensor("enc.mel_window"); },
       "missing required tensors"},
      {"odd rotary width", [](orvikasr_testkit::GgufModel& m) { m.set_u32("arkasr.whisper.rot_dim", 3); },
       "rot_dim"},
  };
  for (const Case& k : cases) {
    orvikasr_testkit::GgufModel m = ark_file();
    k.breaks(m);
    std::string log;
    Ctx c = open(m, &log);
    EXPECT_EQ(c, nullptr) << k.what;
    EXPECT_NE(log.find(k.message), std::string::npos) << k.what << ": " << log;
  }
}

TEST_F(ArkAsr, TranscribesThroughTheSession) {
  const auto path = dir_ / "ark-asr-tiny.gguf";
  ASSERT_TRUE(ark_file().write(path));
  const orvikasr_testkit::SessionRun run = orvikasr_testkit::transcribe_once(path, nullptr, noise(2.0));
  EXPECT_EQ(run.backend, "ark-asr") << run.log;
  EXPECT_EQ(run.text, "hello world") << run.log;
}

TEST_F(ArkAsr, SemanticEditsAreRefusedAndTheSweepNeverAborts) {
  namespace kit = orvikasr_testkit;
  const orvikasr_testkit::GgufModel base = ark_file();
  const auto named =
      kit::join({kit::retyped(base, kit::tensors_matching(base, {"norm", "bias", "_ln"}), {GGML_TYPE_F16}),
                 kit::bad_rope_theta("arkasr.llm.rope_theta"), kit::bad_rope_theta("arkasr.whisper.rope_theta"),
                 kit::bad_norm_eps("arkasr.llm.rms_norm_eps"), kit::bad_norm_eps("arkasr.whisper.ln_eps"),
                 kit::bad_layer_count("arkasr.whisper.num_layers"), kit::bad_layer_count("arkasr.llm.num_layers"), kit::u32_values("arkasr.llm.head_dim", {15})});
  orvikasr_testkit::expect_edits_refused(
      base, named, [&](const orvikasr_testkit::GgufModel& m, std::string* log) { return open(m, log); });
  const std::vector<float> pcm = noise(0.5);
  for (const auto& e : kit::kit_edits(base)) {
    orvikasr_testkit::GgufModel m = base;
    e.apply(m);
    Ctx c = open(m);
    if (c == nullptr) continue;
    testing::internal::CaptureStderr();
    std::free(ark_asr_transcribe(c.get(), pcm.data(), static_cast<int32_t>(pcm.size())));
    testing::internal::GetCapturedStderr();
  }
}

// The family through the session at every thread count and with the
// activation recorder on.
class ArkAsrThreads : public ArkAsr {};

TEST_F(ArkAsrThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  const std::filesystem::path path = dir_ / "threads.gguf";
  ASSERT_TRUE(ark_file().write(path));
  const std::vector<float> pcm = orvikasr_testkit::espeak_pcm("hello world", path.parent_path());
  ASSERT_GT(pcm.size(), 8000u) << "espeak-ng or sox failed";
  thread_table::expect_session_same_bits(path.string(), "", pcm);
}

// The planted probe of the kit: speech and silence of the same length
// decode differently only when the front end, the encoder, the adapter and
// the splice into the prompt carry the audio through.
TEST_F(ArkAsr, PlantedProbeMakesSpeechAndSilenceDecodeDifferently) {
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello world", dir_.path());
  ASSERT_GT(speech.size(), 8000u) << "espeak-ng or sox failed";
  const std::vector<float> silence(speech.size(), 0.0f);
  orvikasr_testkit::GgufModel m = ark_file();
  // The probe reads the normalised rows as they are.
  m.add_tensor("dec.blk.0.attn_norm.weight", {kArkD}, GGML_TYPE_F32, std::vector<float>(kArkD, 1.0f));
  std::vector<float> sp_rows, si_rows;
  int32_t n_rows = 0;
  {
    Ctx plain = open(m);
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(run(plain.get(), speech), "hello world");
    ASSERT_EQ(run(plain.get(), silence), "hello world");
    for (auto [pcm, rows] : {std::pair{&speech, &sp_rows}, std::pair{&silence, &si_rows}}) {
      int32_t n_mels = 0, n_frames = 0, dim = 0;
      std::unique_ptr<float, decltype(&std::free)> mel(
          ark_asr_compute_mel(plain.get(), pcm->data(), static_cast<int32_t>(pcm->size()), &n_mels, &n_frames),
          &std::free);
      ASSERT_NE(mel, nullptr);
      std::unique_ptr<float, decltype(&std::free)> out(
          ark_asr_encode(plain.get(), mel.get(), n_frames, &dim, &n_rows), &std::free);
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(dim, kArkD);
      rows->assign(out.get(), out.get() + static_cast<size_t>(n_rows) * dim);
    }
  }
  // The chain's tokens light units 0 to 4 and every other token one unit of
  // its own from 5 on; the units above are lit by no token. The prompt's
  // template (turn and audio marks, the instruction) is at most 64 rows
  // besides the audio (a longer prompt only raises the gain).
  std::vector<bool> free(kArkD, false);
  for (int64_t i = 5 + kArkVocab - 4; i < kArkD; ++i) free[static_cast<size_t>(i)] = true;
  const orvikasr_testkit::AudioProbe probe =
      orvikasr_testkit::plan_audio_probe(sp_rows, si_rows, n_rows, kArkD, free, n_rows + 64);
  ASSERT_TRUE(probe.ok) << "speech and silence rows do not differ in the free units";
  // Zero queries (no bias either): uniform attention over the prompt.
  m.add_tensor("dec.blk.0.attn.q.weight", {kArkD, 32}, GGML_TYPE_F32, std::vector<float>(kArkD * 32, 0.0f));
  m.add_tensor("dec.blk.0.attn.q.bias", {32}, GGML_TYPE_F32, std::vector<float>(32, 0.0f));
  std::vector<float> v(static_cast<size_t>(kArkD) * 16, 0.0f);
  std::copy(probe.direction.begin(), probe.direction.end(), v.begin());
  m.add_tensor("dec.blk.0.attn.v.weight", {kArkD, 16}, GGML_TYPE_F32, v);
  std::vector<float> out(static_cast<size_t>(32) * kArkD, 0.0f);
  out[static_cast<size_t>(probe.unit) * 32] = 1.0f;
  m.add_tensor("dec.blk.0.attn.o.weight", {32, kArkD}, GGML_TYPE_F32, out);
  // The head is the embedding: "world" scores the probe's unit. Once written,
  // "world" lights that unit itself and repeats; the collapse keeps one copy.
  std::vector<float> table = m.values("dec.embed.weight");
  table[static_cast<size_t>(kArkWorld) * kArkD + static_cast<size_t>(probe.unit)] += probe.gain;
  m.add_tensor("dec.embed.weight", {kArkD, kArkVocab}, GGML_TYPE_F32, table);
  Ctx probed = open(m);
  ASSERT_NE(probed, nullptr);
  const std::string a = run(probed.get(), speech);
  const std::string b = run(probed.get(), silence);
  EXPECT_EQ(b, "hello world") << "silence adds nothing along the probe";
  EXPECT_EQ(a.rfind("world", 0), 0u) << a;
  EXPECT_NE(a, b);
}
