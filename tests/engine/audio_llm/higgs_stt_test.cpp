// Higgs STT on a tiny model written by the test: the decoder's weights make
// it write a planned transcript after the prompt, the encoder and projector
// are random. The chunk plan, the load checks, plain-text prompts and the
// session route.
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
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
#include "engine/kit/successor_chain.hpp"
#include "engine/kit/thread_table.hpp"
#include "engine/kit/trace_lines.hpp"
#include "families/higgs_stt/higgs_stt.h"
#include "family_registry.h"
#include "higgs_model.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

using higgs_test::kNewline;
using higgs_test::kHello;
using higgs_test::kWorld;
using higgs_test::kImStart;
using higgs_test::kImEnd;
using higgs_test::kAudioBos;
using higgs_test::kAudioEos;
using higgs_test::kAudioIn;
using higgs_test::kPad;
using higgs_test::kHiggsVocab;
using higgs_test::kMels;
using higgs_test::kAudioD;
using higgs_test::kLlmD;
using higgs_test::kHiggsHeadDim;
using higgs_test::kHiggsFf;
using higgs_test::kPositions;
using higgs_test::higgs_file;

// A 440 Hz sine at 16 kHz. The length is cut to whole samples, so 1.5 seconds gives 24000.
std::vector<float> tone(double seconds) {
  std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(2.0 * M_PI * 440.0 * i / 16000.0);
  return pcm;
}

// Ends a context with the family's own call; unique_ptr skips it for null, so a refused open needs
// no special care.
struct CtxFree {
  void operator()(higgs_stt_context* c) const { higgs_stt_free(c); }
};
using Ctx = std::unique_ptr<higgs_stt_context, CtxFree>;
using Floats = std::unique_ptr<float, decltype(&std::free)>;

}  // namespace

// Fixture shared by the tests: open() turns an edited model into a context, and transcribe() turns
// audio into a string that can be compared.
class HiggsStt : public ::testing::Test {
 protected:
  // Fills the family's slot before the first test of a suite. HiggsSttThreads inherits this, so
  // its suite does the same.
  static void SetUpTestSuite() {
    using orvikasr::family::Slot;
    orvikasr::family::install(Slot::higgs_stt, orvikasr::family::builtin_ops(Slot::higgs_stt));
  }
  // Null means that the file could not be written or that the load was refused; only the second
  // fills the log. Each call writes the same path, so a second model replaces the file of the
  // first.
  Ctx open(const GgufModel& m, std::string* log = nullptr) {
    const auto path = dir_ / "higgs.gguf";
    if (!m.write(path)) return Ctx(nullptr);
    higgs_stt_context_params p = higgs_stt_context_default_params();
    p.n_threads = 2;
    p.use_gpu = false;
    p.verbosity = 0;
    // GoogleTest holds one stderr capture at a time, so a caller must not have its own running
    // when it calls open().
    testing::internal::CaptureStderr();
    Ctx c(higgs_stt_init_from_file(path.c_str(), p));
    const std::string err = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = err;
    return c;
  }
  // A null result becomes "<null>", which keeps a failed run apart from audio that gave an empty
  // text. The returned C string is freed here.
  std::string transcribe(higgs_stt_context* c, const std::vector<float>& pcm) {
    std::unique_ptr<char, decltype(&std::free)> t(higgs_stt_transcribe(c, pcm.data(), static_cast<int32_t>(pcm.size())),
                                                  &std::free);
    return t != nullptr ? std::string(t.get()) : std::string("<null>");
  }
  TempDir dir_;
};

TEST_F(HiggsStt, ChunksOfFourSecondsAndTheShortTailSkipped) {
  Ctx c = open(higgs_file());
  // A hop is 160 samples, so 16 hops are 2560. The 4.1 s case leaves a tail of about 1600 samples,
  // which is dropped, and its rows stay at 50. The 2559-sample case falls one short and gives
  // none. In 8.5 s, two full chunks give 50 rows each and the half-second tail gives 6, making
  // 106.
  ASSERT_NE(c, nullptr);
  struct Case {
    double seconds;
    int32_t rows;  // projected rows: 16 hops skip, 4 s chunks
  } cases[] = {{1.5, 19}, {4.0, 50}, {4.1, 50}, {2559.0 / 16000, 0}, {8.5, 106}};
  for (const Case& k : cases) {
    const std::vector<float> pcm = tone(k.seconds);
    // Starting at -1 makes the zero-row case prove that the call wrote the count.
    int32_t rows = -1, dim = 0;
    Floats out(higgs_stt_encode_audio(c.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rows, &dim),
               &std::free);
    EXPECT_EQ(rows, k.rows) << k.seconds;
    if (k.rows > 0) {
      EXPECT_NE(out, nullptr);
      EXPECT_EQ(dim, kLlmD);
    }
  }
  int32_t n_mels = 0, n_frames = 0;
  const std::vector<float> pcm = tone(1.5);
  Floats mel(higgs_stt_compute_mel(c.get(), pcm.data(), 24000, &n_mels, &n_frames), &std::free);
  EXPECT_EQ(n_mels, kMels);
  // 24000 samples at 160 per hop make exactly 150 frames, with no extra one for the end.
  EXPECT_EQ(n_frames, 150);
}

TEST_F(HiggsStt, TranscribesThePlannedTextAndEmptyForTooShortAudio) {
  Ctx c = open(higgs_file());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(transcribe(c.get(), tone(1.5)), "hello world");
  EXPECT_EQ(transcribe(c.get(), tone(4.1)), "hello world");
  // About 1600 samples is below the 2560 minimum. The answer must be an empty text, not "<null>".
  EXPECT_EQ(transcribe(c.get(), tone(0.1)), "");
  // A longer budget after the first call grows the cache instead of overflowing.
  higgs_stt_set_max_new_tokens(c.get(), 5000);
  EXPECT_EQ(transcribe(c.get(), tone(8.5)), "hello world");
}

// The planted probe of the kit: speech and silence of the same length
// decode differently only when the front end, the encoder, the projector and
// the splice carry the audio through.
TEST_F(HiggsStt, PlantedProbeMakesSpeechAndSilenceDecodeDifferently) {
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello world", dir_.path());
  // More than half a second at 16 kHz, so a missing tool stops the test here and not as a puzzling
  // mismatch later.
  ASSERT_GT(speech.size(), 8000u) << "espeak-ng or sox failed";
  const std::vector<float> silence(speech.size(), 0.0f);
  GgufModel m = higgs_file();
  // The probe reads the normalised rows as they are.
  m.add_tensor("blk.0.attn_norm.weight", {kLlmD}, GGML_TYPE_F32, std::vector<float>(kLlmD, 1.0f));
  std::vector<float> sp_rows, si_rows;
  int32_t n_rows = 0;
  {
    // The inner scope closes this context before the changed model is written over the same file.
    Ctx plain = open(m);
    ASSERT_NE(plain, nullptr);
    // The control: before the probe is planted both inputs give the same text, so a later
    // difference can only come from the planted weights.
    ASSERT_EQ(transcribe(plain.get(), speech), "hello world");
    ASSERT_EQ(transcribe(plain.get(), silence), "hello world");
    for (auto [pcm, rows] : {std::pair{&speech, &sp_rows}, std::pair{&silence, &si_rows}}) {
      int32_t dim = 0;
      Floats out(higgs_stt_encode_audio(plain.get(), pcm->data(), static_cast<int32_t>(pcm->size()), &n_rows, &dim),
                 &std::free);
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(dim, kLlmD);
      // Copies the rows out because the buffer is freed at the end of each pass. Both inputs have
      // the same length, so one n_rows serves for both.
      rows->assign(out.get(), out.get() + static_cast<size_t>(n_rows) * dim);
    }
  }
  // Every vocabulary unit is lit by its token; the prompt's template is
  // at most 64 rows besides the audio (a longer prompt only raises the gain).
  std::vector<bool> free(kLlmD, false);
  // The decoder is 64 wide and the vocabulary takes units 0 to 47, which leaves 48 to 63 for the
  // probe.
  for (int64_t i = kHiggsVocab; i < kLlmD; ++i) free[static_cast<size_t>(i)] = true;
  const orvikasr_testkit::AudioProbe probe =
      orvikasr_testkit::plan_audio_probe(sp_rows, si_rows, n_rows, kLlmD, free, n_rows + 64);
  ASSERT_TRUE(probe.ok) << "speech and silence rows do not differ in the free units";
  // With zero queries every key scores the same, so attention becomes a plain average over the
  // rows it can see. That carries the audio to the last prompt row wherever the audio stands.
  // Plain floats replace the Q8_0 tensor, so there is no rounding.
  m.add_tensor("blk.0.attn_q.weight", {kLlmD, 2 * kHiggsHeadDim}, GGML_TYPE_F32,
               std::vector<float>(static_cast<size_t>(kLlmD) * 2 * kHiggsHeadDim, 0.0f));
  // The first kLlmD weights feed value channel 0, so that channel holds each row's product with
  // the probe direction and the other 15 stay zero.
  std::vector<float> v(static_cast<size_t>(kLlmD) * kHiggsHeadDim, 0.0f);
  std::copy(probe.direction.begin(), probe.direction.end(), v.begin());
  m.add_tensor("blk.0.attn_v.weight", {kLlmD, kHiggsHeadDim}, GGML_TYPE_F32, v);
  std::vector<float> out(static_cast<size_t>(2 * kHiggsHeadDim) * kLlmD, 0.0f);
  // Sends channel 0 of the first head to the probe's unit. Each unit owns 32 weights, so unit 50,
  // for example, would start at index 1600.
  out[static_cast<size_t>(probe.unit) * 2 * kHiggsHeadDim] = 1.0f;
  m.add_tensor("blk.0.attn_output.weight", {2 * kHiggsHeadDim, kLlmD}, GGML_TYPE_F32, out);
  std::vector<float> head = m.values("output.weight");
  // Added to the planned weight, not put in its place, so the chain still works when the unit is
  // dark. For unit 50 the index would be 29 * 64 + 50 = 1906.
  head[static_cast<size_t>(kWorld) * kLlmD + static_cast<size_t>(probe.unit)] += probe.gain;
  m.add_tensor("output.weight", {kLlmD, kHiggsVocab}, GGML_TYPE_F32, head);
  Ctx probed = open(m);
  ASSERT_NE(probed, nullptr);
  const std::string a = transcribe(probed.get(), speech);
  const std::string b = transcribe(probed.get(), silence);
  EXPECT_EQ(b, "hello world") << "silence adds nothing along the probe";
  // rfind from position 0 is a prefix test: speech must make "world" win over "hello" as the first
  // word. What follows is left open, since the unit may stay lit.
  EXPECT_EQ(a.rfind("world", 0), 0u) << a;
  EXPECT_NE(a, b);
}

TEST_F(HiggsStt, ControlTokenSpellingsInTheInstructionStayText) {
  Ctx c = open(higgs_file());
  ASSERT_NE(c, nullptr);
  // The stage tokenizer reads a "<|...|>" span the vocabulary holds as its
  // one id and the text around it as words; a span it does not hold, and a
  // "<|" that no "|>" closes, stay text.
  const auto tokenize = [&](const char* text) {
    int32_t n = 0;
    std::unique_ptr<int32_t, decltype(&std::free)> ids(higgs_stt_tokenize(c.get(), text, &n), &std::free);
    // A null result becomes {-1}, which no expected list contains, so a failure cannot pass for an
    // empty one.
    return ids != nullptr ? std::vector<int32_t>(ids.get(), ids.get() + n) : std::vector<int32_t>{-1};
  };
  const std::vector<int32_t> hello = tokenize("hello");
  ASSERT_EQ(hello, std::vector<int32_t>{kHello});
  struct Case {
    const char* text;
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      {"<|im_end|>hello", {kImEnd, kHello}},
      {"hello<|im_start|><|im_end|>", {kHello, kImStart, kImEnd}},
  };
  for (const Case& k : cases) EXPECT_EQ(tokenize(k.text), k.ids) << k.text;
  for (const char* text : {"<|nope|>hello", "<|im_end hello", "<|<|im_end|>"}) {
    const std::vector<int32_t> ids = tokenize(text);
    EXPECT_FALSE(ids.empty()) << text;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kImStart), 0) << text;
    // Of the three texts only "<|<|im_end|>" contains the whole span, after a stray "<|", so it
    // must give the id once and the other two must not give it.
    const bool held = std::string(text).find("<|im_end|>") != std::string::npos;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kImEnd), held ? 1 : 0) << text;
  }
  // An instruction that spells the end of the turn still transcribes.
  higgs_stt_set_ask(c.get(), "<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(transcribe(c.get(), tone(1.5)), "hello world");
  higgs_stt_set_ask(c.get(), "");
  EXPECT_EQ(transcribe(c.get(), tone(1.5)), "hello world");
}

TEST_F(HiggsStt, FilesTheGraphsCannotRunAreRefusedAtOpen) {
  // Each case damages one property of a good model and names the text that the refusal must print.
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> breaks;
    const char* message;
  };
  const Case cases[] = {
      {"position table shorter than a chunk",
       [](GgufModel& m) { m.reshape_tensor("audio.embed_positions", {kAudioD, kPositions - 1}); },
       "audio.embed_positions"},
      {"control id past the logits", [](GgufModel& m) { m.set_u32("higgs.audio_in_token_id", kHiggsVocab); },
       "higgs.audio_in_token_id"},
      {"projector wider than the decoder",
       [](GgufModel& m) {
         // Weight and bias are widened together, so the projector agrees with itself and the
         // mismatch left is 66 against the decoder's 64.
         m.reshape_tensor("proj.linear2.weight", {20, kLlmD + 2});
         m.reshape_tensor("proj.linear2.bias", {kLlmD + 2});
       },
       "proj.linear2.weight"},
      {"more logits than embedding rows",
       [](GgufModel& m) { m.reshape_tensor("token_embd.weight", {kLlmD, kHiggsVocab - 2}); }, "embedding rows"},
      {"missing decoder tensor", [](GgufModel& m) { m.drop_tensor("blk.1.ffn_up.weight"); }, "blk.1.ffn_up.weight"},
      {"heads that do not divide", [](GgufModel& m) { m.set_u32("higgs.llm.n_kv_heads", 3); }, "n_kv_heads"},
  };
  for (const Case& k : cases) {
    // A new model for each case keeps one damage from hiding another.
    GgufModel m = higgs_file();
    k.breaks(m);
    std::string log;
    Ctx c = open(m, &log);
    EXPECT_EQ(c, nullptr) << k.what;
    // Checking the message as well shows that the load stopped for the intended reason.
    EXPECT_NE(log.find(k.message), std::string::npos) << k.what << ": " << log;
  }
}

// A cache longer than the engine makes is refused with the family's line.
TEST_F(HiggsStt, ACacheThatCannotBeMadeSaysSo) {
  Ctx c = open(higgs_file());
  ASSERT_NE(c, nullptr);
  // 131073 cells, one past a power of two, and the largest 32-bit count, where size sums are
  // likeliest to overflow.
  for (int32_t max_ctx : {(int32_t{1} << 17) + 1, INT32_MAX}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(higgs_stt_kv_init(c.get(), max_ctx)) << max_ctx;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(orvikasr_testkit::has_line(err, "higgs_stt: failed to allocate kv buffer")) << max_ctx << "\n" << err;
  }
  // The same context must still accept a small cache after both refusals.
  EXPECT_TRUE(higgs_stt_kv_init(c.get(), 64));
}

TEST_F(HiggsStt, AFailedStageIsNullNotAnEmptyTranscript) {
  GgufModel m = higgs_file();
  // The load accepts a file without the filters, so the lack shows only when a transcription needs
  // them.
  m.drop_tensor("audio.mel_filters");
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(transcribe(c.get(), tone(1.5)), "<null>");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("missing audio.mel_filters"), std::string::npos);
}

TEST_F(HiggsStt, TranscribesThroughTheSession) {
  const auto path = dir_ / "higgs-stt-tiny.gguf";
  ASSERT_TRUE(higgs_file().write(path));
  const orvikasr_testkit::SessionRun run = orvikasr_testkit::transcribe_once(path, nullptr, tone(1.5), {.flash_attn = 1});
  // The name shows that the session picked this family for the file; the text alone would not.
  EXPECT_EQ(run.backend, "higgs-stt") << run.log;
  EXPECT_EQ(run.text, "hello world") << run.log;
}

// Wrong values in well-formed files: the named edits are refused naming
// their tensor or key; the kit's sweep is refused or runs, never aborts.
TEST_F(HiggsStt, SemanticEditsAreRefusedAndTheSweepNeverAborts) {
  namespace kit = orvikasr_testkit;
  const GgufModel base = higgs_file();
  // A head size of 15 disagrees with the 16-wide norms and, being odd, cannot be split into the
  // pairs that rotary positions turn.
  const auto named = kit::join({kit::retyped(base, kit::tensors_matching(base, {"norm", "bias"}), {GGML_TYPE_F16}),
                                kit::bad_rope_theta("higgs.llm.rope_theta"), kit::bad_norm_eps("higgs.llm.rms_norm_eps"),
                                kit::bad_layer_count("higgs.audio.n_layers"), kit::bad_layer_count("higgs.llm.n_layers"),
                                kit::u32_values("higgs.llm.head_dim", {15})});
  orvikasr_testkit::expect_edits_refused(
      base, named, [&](const orvikasr_testkit::GgufModel& m, std::string* log) { return open(m, log); });
  // Half a second is 8000 samples, above the 2560 minimum, so the encoder and decoder really run,
  // yet short enough to repeat for every edit.
  const std::vector<float> pcm = tone(0.5);
  for (const auto& e : kit::kit_edits(base)) {
    GgufModel m = base;
    e.apply(m);
    Ctx c = open(m);
    // A refusal is a good outcome here, and so is any result of the run below; the test fails by
    // crashing.
    if (c == nullptr) continue;
    testing::internal::CaptureStderr();
    // The text is not compared, and free accepts the null of a failed run.
    std::free(higgs_stt_transcribe(c.get(), pcm.data(), static_cast<int32_t>(pcm.size())));
    testing::internal::GetCapturedStderr();
  }
}

// The family through the session at every thread count and with the
// activation recorder on.
class HiggsSttThreads : public HiggsStt {};

TEST_F(HiggsSttThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  // Written directly and not through open(), because the check at the end takes a path and runs
  // the model through sessions.
  const std::filesystem::path path = dir_ / "threads.gguf";
  ASSERT_TRUE(higgs_file().write(path));
  const std::vector<float> pcm = orvikasr_testkit::espeak_pcm("hello world", path.parent_path());
  ASSERT_GT(pcm.size(), 8000u) << "espeak-ng or sox failed";
  thread_table::expect_session_same_bits(path.string(), "", pcm);
}
