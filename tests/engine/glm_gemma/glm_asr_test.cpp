// GLM-ASR on tiny models written by the test: a successor chain makes the
// decoder write a planned transcript after the prompt, the encoder and
// adapter are random. Windows and valid rows, the prompt, the stop rules,
// greedy and beam decoding, the clean-up, the tokenizer, the encoder and a
// decoder step against numpy, the load checks and the session route.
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
#include "engine/kit/successor_chain.hpp"
#include "engine/kit/thread_table.hpp"
#include "families/glm_asr/glm_asr.h"
#include "family_registry.h"
#include "glm_asr_model.hpp"
#include "orvikasr.h"
#include "reference_io.hpp"
#include "testkit/testkit.hpp"

namespace glm_asr_tests {

namespace {

using glm_gemma_test::Floats;
using orvikasr_testkit::GgufModel;
using orvikasr_testkit::SuccessorChain;

using glm_asr_test::kVocab;
using glm_asr_test::kLineBreak;
using glm_asr_test::kHello;
using glm_asr_test::kWorld;
using glm_asr_test::kEnd;
using glm_asr_test::kUser;
using glm_asr_test::kAudio;
using glm_asr_test::kAudioBegin;
using glm_asr_test::kAudioEnd;
using glm_asr_test::kAssistant;
using glm_asr_test::kMels;
using glm_asr_test::kEncD;
using glm_asr_test::kEncHeads;
using glm_asr_test::kD;
using glm_asr_test::kHeads;
using glm_asr_test::kKvHeads;
using glm_asr_test::kHd;
using glm_asr_test::kFf;
using glm_asr_test::kLayers;
using glm_asr_test::vocabulary;
using glm_asr_test::default_chain;
using glm_asr_test::glm_file;

// Lets unique_ptr release a context through the library's own call, so a failed ASSERT that leaves
// the test early does not leak it.
struct Free {
  void operator()(glm_asr_context* c) const { glm_asr_free(c); }
};
using Ctx = std::unique_ptr<glm_asr_context, Free>;
// A result owns its text and arrays and goes back through its own release call, not through
// std::free as the plain float and int buffers do.
struct ResultFree {
  void operator()(glm_asr_result* r) const { glm_asr_result_free(r); }
};
using Result = std::unique_ptr<glm_asr_result, ResultFree>;

}  // namespace

// Shared ground of the model tests: each test builds a GgufModel, edits it if needed, opens it
// through a file in its own temporary directory and drives the C interface. The helpers capture
// stderr themselves and GoogleTest allows one stderr capture at a time, so a test must not call
// them while a capture of its own is running.
class GlmAsr : public ::testing::Test {
 protected:
  // Fills the family's registry slot before the first test of the suite. GlmAsrThreads inherits
  // this and, being a suite of its own, runs it again.
  static void SetUpTestSuite() {
    using orvikasr::family::Slot;
    orvikasr::family::install(Slot::glm_asr, orvikasr::family::builtin_ops(Slot::glm_asr));
  }
  // Environment variables belong to the whole process, so one left set would change later tests.
  // GoogleTest calls this after a fatal assertion too, which an unsetenv at the end of a test body
  // would miss.
  void TearDown() override {
    for (const char* v :
         {"ORVIKASR_GLM_ASR_DEBUG", "ORVIKASR_GLM_ASR_SINGLE_WINDOW", "ORVIKASR_GLM_ASR_LEGACY_PROMPT"}) {
      unsetenv(v);
    }
  }
  // Writes the model and loads it on the CPU with two threads. The file name is fixed, so a second
  // call in the same test replaces the file. A failed write gives a null context and leaves the
  // log untouched; a refused load gives a null context with the loader's messages in the log.
  Ctx open(const GgufModel& m, std::string* log = nullptr, int verbosity = 0) {
    const auto path = dir_.path() / "glm.gguf";
    if (!m.write(path)) return Ctx(nullptr);
    glm_asr_context_params p = glm_asr_context_default_params();
    p.n_threads = 2;
    p.use_gpu = false;
    p.verbosity = verbosity;
    // The capture brackets just the load, and ends before the log is handed out, so refusal tests
    // see the messages of this load and no others.
    testing::internal::CaptureStderr();
    Ctx c(glm_asr_init_from_file(path.c_str(), &p));
    const std::string err = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = err;
    return c;
  }
  // Transcribes with stderr captured. The result may be null, which is what the caller has to
  // check before reading it.
  static Result run(glm_asr_context* c, const std::vector<float>& pcm, std::string* log = nullptr) {
    testing::internal::CaptureStderr();
    Result r(glm_asr_transcribe_with_probs(c, pcm.data(), static_cast<int>(pcm.size())));
    const std::string err = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = err;
    return r;
  }
  // A null result becomes the marker "<null>", so that a failed run shows up as a text mismatch
  // instead of a null dereference.
  static std::string text(glm_asr_context* c, const std::vector<float>& pcm) {
    Result r = run(c, pcm);
    return r != nullptr ? std::string(r->text) : std::string("<null>");
  }
  // GoogleTest makes a new fixture object for each test, so tests do not see each other's model
  // files.
  brelvo::testkit::TempDir dir_;
};

TEST(GlmAsrArithmetic, ValidRowsWindowsAndCacheSizes) {
  namespace d = orvikasr::glm_asr_detail;
  // Mel frames of a window -> the audio rows it keeps.
  for (const auto& [h, v] : std::vector<std::pair<int, int>>{
           {3001, 375}, {3000, 375}, {1501, 187}, {1001, 125}, {101, 12}, {9, 1}, {1, 1}, {100000, 375}}) {
    // The table fits one row per eight mel frames, rounded down, with at least 1 and at most 375:
    // 1501 / 8 = 187.6 gives 187, a single frame still gives 1, and 100000 frames give 375.
    EXPECT_EQ(d::valid_rows(h), v) << h;
  }
  // A window is 480000 samples, 30 s at 16 kHz. One sample more starts a second window, and the
  // count stops at 21, which is 10080000 samples.
  for (const auto& [n, w] : std::vector<std::pair<int64_t, int>>{
           {1, 1}, {480000, 1}, {480001, 2}, {720000, 2}, {10080000, 21}, {10080001, 21}, {20000000, 21}}) {
    EXPECT_EQ(d::window_count(n), w) << n;
  }
  // The reference sizing max(P, 3568) + 528, raised to hold every token the
  // decoding may write after the prompt.
  const struct {
    int P, L, want;
  } sizes[] = {{10, 512, 4096},   {3568, 512, 4096}, {3584, 512, 4112}, {3585, 512, 4113},
               {100, 8000, 8100}, {4000, 1, 4528},   {3584, 1000, 4584}};
  // Both terms are covered. P = 3585 gives 3585 + 528 = 4113, more than 3585 + 512. P = 100 with L
  // = 8000 needs 8100, more than 3568 + 528 = 4096.
  for (const auto& s : sizes) EXPECT_EQ(d::kv_positions(s.P, s.L), s.want) << s.P << " " << s.L;
}

TEST(GlmAsrArithmetic, CleanUpOfTheModelsPreambles) {
  // The pairs pin down how the steps combine: a known opening is cut, blanks go at both ends, and
  // then a matching pair of quotes or one closing full stop is removed. A text that still ends in
  // a quote does not end in a full stop, so the stop inside the quotes stays.
  const std::pair<const char*, const char*> cases[] = {
      {"The transcription of the audio is hello world.", "hello world"},
      {"The spoken content of the audio is: fine", ": fine"},
      {"The content of the input audio is  \"Yes.\"", "Yes."},  // the quote ends it: the full stop stays
      {"  \"Yes.\"  ", "Yes."},
      {"Yes.", "Yes"},
      {"'ok'", "ok"},
      {"\"x'", "\"x'"},  // different quote characters stay
      {"\"", "\""},      // one byte: no pair
      {"\t\n\r ", ""},
      {"a..", "a."},  // one full stop only
      {"The transcription of the audio is", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(orvikasr::glm_asr_detail::clean_text(in), want) << in;
}

// Follows the default chain from the last prompt token: line break, hello, world, end. The end
// token is neither counted nor written, so two tokens remain.
TEST_F(GlmAsr, ChainTextWithProbabilitiesAndTokenTexts) {
  Ctx c = open(glm_file());
  ASSERT_NE(c, nullptr);
  Result r = run(c.get(), glm_gemma_test::noise(2.0));
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "hello world");
  ASSERT_EQ(r->n_tokens, 2);
  EXPECT_EQ(r->token_ids[0], kHello);
  EXPECT_EQ(r->token_ids[1], kWorld);
  // The chain makes the planned successor clearly the likeliest token, so a probability of one
  // half or less would mean that the wrong value was reported.
  for (int i = 0; i < 2; ++i) {
    EXPECT_GT(r->token_probs[i], 0.5f);
    EXPECT_LE(r->token_probs[i], 1.0f);
  }
  EXPECT_STREQ(glm_asr_token_text(c.get(), kWorld), "\xC4\xA0world");
  // One id below the range and the first one above it: both give an empty string, not a null
  // pointer.
  for (int id : {-1, kVocab}) EXPECT_STREQ(glm_asr_token_text(c.get(), id), "") << id;
  EXPECT_STREQ(glm_asr_token_text(nullptr, 0), "");
  // The sample pointer is valid here, so the count alone causes the null result.
  for (int n : {0, -3}) {
    const std::vector<float> pcm(16, 0.0f);
    EXPECT_EQ(glm_asr_transcribe_with_probs(c.get(), pcm.data(), n), nullptr) << n;
  }
}

TEST_F(GlmAsr, FortyFiveSecondsGiveTwoAudioBlocksOfTheirValidRows) {
  Ctx c = open(glm_file());
  ASSERT_NE(c, nullptr);
  // The row count is not part of the result; with this variable set it can be read from the log.
  setenv("ORVIKASR_GLM_ASR_DEBUG", "1", 1);
  struct Case {
    double seconds;
    int rows;
  };
  // 45 s: 375 rows of the full window and 187 of the 15 s tail; 60 s: two
  // full windows; 5 s alone.
  for (const Case& k : {Case{45.0, 562}, Case{60.0, 750}, Case{5.0, 62}}) {
    std::string log;
    Result r = run(c.get(), glm_gemma_test::noise(k.seconds), &log);
    ASSERT_NE(r, nullptr) << k.seconds;
    EXPECT_STREQ(r->text, "hello world") << k.seconds;
    // The opening text "(N_enc=" belongs to the search: looking for "62)" alone would also match
    // 562.
    EXPECT_NE(log.find("(N_enc=" + std::to_string(k.rows) + ")"), std::string::npos) << k.seconds << ": " << log;
  }
  // The single-window switch keeps all 375 rows of a padded window.
  setenv("ORVIKASR_GLM_ASR_SINGLE_WINDOW", "1", 1);
  // The debug variable is still set, so the log shows the count again: 375 for the same five
  // seconds that gave 62 above.
  std::string log;
  Result r = run(c.get(), glm_gemma_test::noise(5.0), &log);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(log.find("(N_enc=375)"), std::string::npos) << log;
}

TEST_F(GlmAsr, PromptLayoutAroundTheAudioBlocks) {
  Ctx c = open(glm_file());
  ASSERT_NE(c, nullptr);
  // The list holds the audio rows of each window: 3 and 2 give one block with three audio ids and
  // one with two, each between its own begin and end ids.
  const std::vector<int32_t> ids = orvikasr::glm_asr_detail::prompt_ids(*c, {3, 2});
  const std::vector<int32_t> want = {
      kUser, kLineBreak, kAudioBegin, kAudio, kAudio, kAudio, kAudioEnd, kAudioBegin, kAudio, kAudio,     kAudioEnd,
      kUser, 10,         14215,       1700,   8091,   643,    14812,     1636,        2815,   kAssistant, kLineBreak};
  EXPECT_EQ(ids, want);
  // An instruction the tokenizer encodes replaces the default one.
  glm_asr_set_ask(c.get(), "hello world");
  // Through the merges the instruction becomes the two ids hello and world, which stand where the
  // seven default ids stood.
  const std::vector<int32_t> asked = orvikasr::glm_asr_detail::prompt_ids(*c, {1});
  const std::vector<int32_t> want_asked = {kUser,      kLineBreak, kAudioBegin, kAudio,     kAudioEnd, kUser,
                                           kLineBreak, kHello,     kWorld,      kAssistant, kLineBreak};
  EXPECT_EQ(asked, want_asked);
  // The legacy layout: no line breaks, and no default instruction.
  glm_asr_set_ask(c.get(), nullptr);
  // The null instruction set just before brings back the default state; otherwise "hello world"
  // would still be the instruction in this layout.
  setenv("ORVIKASR_GLM_ASR_LEGACY_PROMPT", "1", 1);
  const std::vector<int32_t> legacy = orvikasr::glm_asr_detail::prompt_ids(*c, {1});
  const std::vector<int32_t> want_legacy = {kUser, kAudioBegin, kAudio, kAudioEnd, kUser, kAssistant};
  EXPECT_EQ(legacy, want_legacy);
}

// Special entries match as whole pieces, and text between them goes through the merges.
TEST_F(GlmAsr, TokenizerSpecialsAndPlainText) {
  Ctx c = open(glm_file());
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* text;
    std::vector<int32_t> ids;
  };
  // In "<|nope|>" the letters n, o, p and e are places 13, 14, 15 and 4 of the alphabet, hence
  // 213, 214, 215 and 204.
  const Case cases[] = {
      {"hello world", {kHello, kWorld}},
      {"<|user|>hello", {kUser, kHello}},
      {"<|user|><|assistant|>", {kUser, kAssistant}},
      {"<|nope|>", {213, 214, 215, 204}},  // no such entry: plain text, of which only the letters have pieces
      {"\n", {kLineBreak}},
      {"", {}},
  };
  for (const Case& k : cases) {
    // Starts at -1 so that the empty text has to write its 0; a count left alone would fail the
    // check.
    int n = -1;
    // The array is released with std::free, and the pointer may be null when there are no ids,
    // which the copy below allows for.
    std::unique_ptr<int, decltype(&std::free)> ids(glm_asr_tokenize(c.get(), k.text, &n), &std::free);
    EXPECT_EQ(n, static_cast<int>(k.ids.size())) << k.text;
    const std::vector<int32_t> got =
        ids != nullptr ? std::vector<int32_t>(ids.get(), ids.get() + n) : std::vector<int32_t>();
    EXPECT_EQ(got, k.ids) << k.text;
  }
  // With a null text the call returns null and does not write the count.
  int untouched = 77;
  EXPECT_EQ(glm_asr_tokenize(c.get(), nullptr, &untouched), nullptr);
  EXPECT_EQ(untouched, 77);
}

// Pieces the file lists past glmasr.llm.vocab_size are neither pieces of
// an id nor matched by the tokenizer: no id past the logits reaches the
// prompt.
TEST_F(GlmAsr, PiecesPastTheVocabularySizeAreDropped) {
  // The metadata keeps vocab_size at kVocab, so the appended piece gets id 59264, the first one
  // without a logit.
  GgufModel m = glm_file();
  std::vector<std::string> v = glm_asr_test::vocabulary();
  v.push_back("<|extra|>");
  m.set_str_array("tokenizer.ggml.tokens", v);
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(glm_asr_token_text(c.get(), kVocab), "");
  int n = -1;
  std::unique_ptr<int, decltype(&std::free)> ids(glm_asr_tokenize(c.get(), "<|user|><|extra|>", &n), &std::free);
  // A fatal check, because the next line reads the first id. What the unknown "<|extra|>" turns
  // into is left open, as long as each id stays below kVocab.
  ASSERT_GE(n, 1);
  EXPECT_EQ(ids.get()[0], kUser);
  for (int i = 0; i < n; ++i) EXPECT_LT(ids.get()[i], kVocab) << i;
}

TEST_F(GlmAsr, WithoutMergesOnlyWholeSpecialsEncode) {
  Ctx c = open(glm_file(default_chain(), false), nullptr, 1);
  ASSERT_NE(c, nullptr);
  // One special entry replaces the default instruction (the line break before it yields nothing).
  glm_asr_set_ask(c.get(), "<|observation|>");
  // 59255 is the id of "<|observation|>" and 14215 the first id of the default instruction, so the
  // two counts tell which of them the prompt holds.
  const std::vector<int32_t> special = orvikasr::glm_asr_detail::prompt_ids(*c, {1});
  EXPECT_EQ(std::count(special.begin(), special.end(), 59255), 1);
  EXPECT_EQ(std::count(special.begin(), special.end(), 14215), 0);
  // Ordinary text encodes to nothing: the notice and the default instruction.
  glm_asr_set_ask(c.get(), "Please transcribe in German.");
  // Started after the instruction is set, so the notice has to come from building the prompt.
  testing::internal::CaptureStderr();
  const std::vector<int32_t> plain = orvikasr::glm_asr_detail::prompt_ids(*c, {1});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("not encodable"), std::string::npos) << log;
  EXPECT_EQ(std::count(plain.begin(), plain.end(), 14215), 1);
}

TEST_F(GlmAsr, StopRulesAndTheTokenCap) {
  // A first token that ends the text: empty text, no tokens, null arrays.
  {
    // The prompt ends with a line break, whose successor here is the end token, so decoding stops
    // before it keeps a token.
    Ctx c = open(glm_file(SuccessorChain::plan(kVocab, {kLineBreak, kEnd})));
    ASSERT_NE(c, nullptr);
    Result r = run(c.get(), glm_gemma_test::noise(1.0));
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->text, "");
    EXPECT_EQ(r->n_tokens, 0);
    EXPECT_EQ(r->token_ids, nullptr);
    EXPECT_EQ(r->token_probs, nullptr);
  }
  // A loop that never ends: the cap decides the token count.
  Ctx c = open(glm_file(SuccessorChain::plan(kVocab, {kLineBreak, kHello, kWorld, kHello})));
  ASSERT_NE(c, nullptr);
  for (const auto& [cap, tokens] : std::vector<std::pair<int, int>>{{1, 1}, {3, 3}, {256, 256}}) {
    glm_asr_set_max_new_tokens(c.get(), cap);
    // Zero is ignored: if it reset or cleared the cap, the token counts below would differ.
    glm_asr_set_max_new_tokens(c.get(), 0);  // keeps the cap
    Result r = run(c.get(), glm_gemma_test::noise(1.0));
    ASSERT_NE(r, nullptr) << cap;
    EXPECT_EQ(r->n_tokens, tokens) << cap;
    EXPECT_EQ(r->token_ids[0], kHello) << cap;
  }
  // The cache is sized for the prompt and every token of a long cap.
  Ctx ends = open(glm_file());
  ASSERT_NE(ends, nullptr);
  // The text still ends after two tokens; the large cap matters for the size of the cache alone.
  glm_asr_set_max_new_tokens(ends.get(), 5000);
  Result r = run(ends.get(), glm_gemma_test::noise(1.0));
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "hello world");
  // One second gives 101 mel frames and 12 audio rows, and 15 further prompt ids make 27. Prompt
  // and cap together exceed the usual 3568 + 528 = 4096 positions.
  EXPECT_GE(orvikasr::glm_asr_detail::kv_capacity(ends.get()), 5000 + 27);
}

TEST_F(GlmAsr, GreedyAndBeamAreDeterministicAndTheWidthPersists) {
  Ctx c = open(glm_file());
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = glm_gemma_test::noise(3.0);
  const std::string greedy = text(c.get(), pcm);
  EXPECT_EQ(greedy, "hello world");
  // The second run on the same context must not be affected by what the first one left in the
  // cache.
  EXPECT_EQ(text(c.get(), pcm), greedy);
  // A width below 1 is raised to 1, which is greedy decoding.
  glm_asr_set_beam_size(c.get(), 0);
  EXPECT_EQ(orvikasr::glm_asr_detail::beam_size(c.get()), 1);
  glm_asr_set_beam_size(c.get(), 4);
  // The width is set once and used twice, so a transcription that put it back to 1 would fail in
  // the second round.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(orvikasr::glm_asr_detail::beam_size(c.get()), 4) << call;
    Result r = run(c.get(), pcm);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->text, "hello world") << call;
    ASSERT_EQ(r->n_tokens, 2);
    EXPECT_GT(r->token_probs[0], 0.5f);
  }
}

TEST_F(GlmAsr, FilesTheGraphsCannotRunAreRefusedAtOpen) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> breaks;
    const char* message;
  };
  // Each case names the text its refusal must contain, so a file refused for another reason still
  // fails the test. The rotary case works on heads of 16 / 2 = 8 values: 0.375 of them is 3, which
  // cannot be split into pairs, while the usual 0.5 gives 4.
  const Case cases[] = {
      {"vocabulary below the fixed prompt ids", [](GgufModel& m) { m.set_u32("glmasr.llm.vocab_size", 59000); },
       "glmasr.llm.vocab_size"},
      {"vocabulary size unlike the head", [](GgufModel& m) { m.set_u32("glmasr.llm.vocab_size", kVocab - 1); },
       "lm_head.weight"},
      {"embedding rows below the head",
       [](GgufModel& m) {
         // The head keeps kVocab rows, so the two vocabulary-wide matrices disagree by eight.
         m.reshape_tensor("llm.token_embd.weight", {kD, kVocab - 8});
       },
       "embedding rows"},
      {"end id outside the vocabulary", [](GgufModel& m) { m.set_i32("glmasr.eos_token_id_1", 70000); },
       "glmasr.eos_token_id_1"},
      {"missing decoder tensor", [](GgufModel& m) { m.drop_tensor("llm.blk.1.ffn.up.weight"); },
       "glm_asr: tensor 'llm.blk.1.ffn.up.weight' not found\n"},
      {"missing encoder tensor", [](GgufModel& m) { m.drop_tensor("audio.blk.0.attn_k.weight"); },
       "glm_asr: tensor 'audio.blk.0.attn_k.weight' not found\n"},
      {"stem kernel for other mel bins",
       [](GgufModel& m) {
         m.reshape_tensor("audio.conv1.weight", {3, 8, kEncD});
       },
       "audio.conv1.weight"},
      {"adapter narrower than the decoder",
       [](GgufModel& m) {
         // Weight and bias shrink together, so the adapter agrees with itself and differs just
         // from the decoder's width: 24 against 32.
         m.reshape_tensor("proj.linear_2.weight", {20, kD - 8});
         m.reshape_tensor("proj.linear_2.bias", {kD - 8});
       },
       "proj.linear_2.weight"},
      {"adapter input unlike four frames",
       [](GgufModel& m) {
         // Three frames of 16 values give 48 inputs where the adapter needs 4 * 16 = 64.
         m.reshape_tensor("proj.linear_1.weight", {3 * kEncD, 20});
       },
       "proj.linear_1.weight"},
      {"odd rotated share", [](GgufModel& m) { m.set_f32("glmasr.audio.partial_rotary_factor", 0.375f); },
       "partial_rotary_factor"},
      {"encoder heads not dividing the width", [](GgufModel& m) { m.set_u32("glmasr.audio.num_heads", 3); },
       "glmasr.audio.num_heads"},
      {"decoder heads against the key/value heads", [](GgufModel& m) { m.set_u32("glmasr.llm.num_kv_heads", 3); },
       "n_kv_heads"},
      {"filterbank for other bins",
       [](GgufModel& m) {
         // A 400-sample frame yields 201 bins, so a bank of 200 does not fit.
         m.reshape_tensor("audio.mel_filters", {200, kMels});
       },
       "audio.mel_filters"},
      {"window longer than the frame", [](GgufModel& m) { m.reshape_tensor("audio.mel_window", {512}); },
       "audio.mel_window"},
  };
  // The model is built anew for each case, so the edits do not add up.
  for (const Case& k : cases) {
    GgufModel m = glm_file();
    k.breaks(m);
    std::string log;
    Ctx c = open(m, &log);
    EXPECT_EQ(c, nullptr) << k.what;
    EXPECT_NE(log.find(k.message), std::string::npos) << k.what << ": " << log;
  }
  std::string log;
  // A file that carries the architecture name and nothing else is refused as well.
  EXPECT_EQ(open(GgufModel("glmasr"), &log), nullptr);
  const auto missing = dir_.path() / "none.gguf";
  testing::internal::CaptureStderr();
  // Null parameters are accepted by the call, so the message is about the missing file.
  EXPECT_EQ(glm_asr_init_from_file(missing.c_str(), nullptr), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("glm_asr: failed to open"), std::string::npos);
  EXPECT_EQ(glm_asr_init_from_file(nullptr, nullptr), nullptr);
  glm_asr_free(nullptr);
}

// The chain passes through 59255 between hello and world, so the text shows whether that id counts
// as an end: "hello" if it does, "hello world" if it does not.
TEST_F(GlmAsr, EndIdsFollowTheirCount) {
  // Two end ids: the third default (59255) is no longer an end, so a chain
  // through it writes on; four and more: the four listed ids end the text.
  const SuccessorChain chain = SuccessorChain::plan(kVocab, {kLineBreak, kHello, 59255, kWorld, kEnd});
  {
    GgufModel m = glm_file(chain);
    m.set_u32("glmasr.num_eos_tokens", 2);
    m.set_i32("glmasr.eos_token_id_1", kEnd);
    Ctx c = open(m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(text(c.get(), glm_gemma_test::noise(1.0)), "hello world");  // "<|...|>" pieces write nothing
  }
  {
    GgufModel m = glm_file(chain);
    // The count is larger than the four ids that can be listed. The third one is 59255, so
    // decoding goes from the line break to hello and stops there.
    m.set_u32("glmasr.num_eos_tokens", 9);
    m.set_i32("glmasr.eos_token_id_3", 59255);
    Ctx c = open(m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(text(c.get(), glm_gemma_test::noise(1.0)), "hello");
  }
}

TEST_F(GlmAsr, SemanticEditsAreRefusedAndTheSweepNeverAborts) {
  namespace kit = orvikasr_testkit;
  // Listing 256 pieces keeps the file that is written again for each edit small; the tensors are
  // unchanged.
  const GgufModel base = glm_file(default_chain(), true, 256);
  const auto named =
      kit::join({kit::retyped(base, kit::tensors_matching(base, {"norm", "bias"}), {GGML_TYPE_F16}),
                 kit::bad_norm_eps("glmasr.llm.rms_norm_eps"), kit::bad_layer_count("glmasr.audio.num_layers"),
                 kit::bad_layer_count("glmasr.llm.num_layers")});
  // These edits must be refused at load, while the sweep below accepts a refusal as well as a
  // load.
  orvikasr_testkit::expect_edits_refused(
      base, named, [&](const orvikasr_testkit::GgufModel& m, std::string* log) { return open(m, log); });
  // Every graph of an accepted file runs: the front end, the encoder on a
  // short mel, the embedding and a decoder step.
  const std::vector<float> pcm = glm_gemma_test::noise(0.5);
  for (const auto& e : kit::kit_edits(base)) {
    GgufModel m = base;
    e.apply(m);
    Ctx c = open(m);
    // A refusal is a valid outcome here; what is tested is that a file which does load can be used
    // without ending the process.
    if (c == nullptr) continue;
    testing::internal::CaptureStderr();
    int n_mels = 0, h = 0, n_tok = 0, dim = 0;
    Floats mel(glm_asr_compute_mel(c.get(), pcm.data(), static_cast<int>(pcm.size()), &n_mels, &h), &std::free);
    if (mel != nullptr && h >= 64) std::free(glm_asr_run_encoder(c.get(), mel.get(), n_mels, 64, &n_tok, &dim));
    const int ids[2] = {kLineBreak, kHello};
    Floats emb(glm_asr_embed_tokens(c.get(), ids, 2), &std::free);
    // The cache has to exist before a decoder step; eight positions are enough for the two ids at
    // positions 0 and 1.
    if (emb != nullptr && glm_asr_kv_init(c.get(), 8))
      std::free(glm_asr_run_llm_kv(c.get(), emb.get(), 2, 0, nullptr, nullptr));
    // The messages are dropped, but the capture has to end here because open starts its own in the
    // next round.
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(GlmAsr, LogMelMatchesTheNumpyPass) {
  if (!glm_gemma_test::python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  const GgufModel m = glm_file(default_chain(), true, 256);
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  // A tone under noise, 5921 samples: 38 frames, the reflected edges included.
  std::vector<float> pcm = glm_gemma_test::noise(0.370063, 3, 0.05f);
  // Adds a steady tone, 0.07 radians per sample or about 178 Hz at 16 kHz, so the spectrum has a
  // clear peak above the noise.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] += 0.3f * std::sin(0.07f * static_cast<float>(i));
  int n_mels = 0, frames = 0;
  Floats mel(glm_asr_compute_mel(c.get(), pcm.data(), static_cast<int>(pcm.size()), &n_mels, &frames), &std::free);
  ASSERT_NE(mel, nullptr);
  EXPECT_EQ(n_mels, kMels);
  // One frame per 160 samples and one more: 5921 / 160 = 37, so 38 frames.
  EXPECT_EQ(frames, static_cast<int>(pcm.size()) / 160 + 1);
  const auto dir = dir_.path();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the reference script reads it. The same expression writes the tensors and puts their shapes
  // into the config.
  std::ofstream(dir / "config.json") << "{\"shapes\":" << glm_gemma_test::write_tensors(m, dir) << "}";
  glm_gemma_test::write_raw(dir / "in.bin", pcm);
  ASSERT_TRUE(glm_gemma_test::run_reference("glm_mel", dir));
  const std::vector<float> ref = glm_gemma_test::read_floats(dir / "out.bin");
  // Checked first, because the comparison below reads ref.size() values from both buffers.
  ASSERT_EQ(ref.size(), static_cast<size_t>(n_mels) * frames);
  EXPECT_LT(glm_gemma_test::max_abs_diff(mel.get(), ref.data(), ref.size()), 2e-3f);
  // Without the window the front end refuses.
  GgufModel no_window = m;
  // The file still loads without this tensor; the refusal comes when the front end is used.
  no_window.drop_tensor("audio.mel_window");
  Ctx bare = open(no_window);
  ASSERT_NE(bare, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(glm_asr_compute_mel(bare.get(), pcm.data(), static_cast<int>(pcm.size()), &n_mels, &frames), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("mel_filters or mel_window not found"), std::string::npos);
}

TEST_F(GlmAsr, EncoderMatchesTheNumpyPass) {
  if (!glm_gemma_test::python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  const GgufModel m = glm_file();
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  // 64 frames give (64 + 1) / 8 = 8 audio tokens, a whole number of groups.
  const int frames = 64;
  const std::vector<float> mel = glm_gemma_test::random_values(static_cast<size_t>(kMels * frames), 11, 1.0f);
  int n_tokens = 0, dim = 0;
  Floats got(glm_asr_run_encoder(c.get(), mel.data(), kMels, frames, &n_tokens, &dim), &std::free);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(n_tokens, (frames + 1) / 8);
  EXPECT_EQ(dim, kD);
  const auto dir = dir_.path();
  // The rotated share is 4 because a head has 16 / 2 = 8 values and the model file sets the rotary
  // factor to 0.5.
  std::ofstream(dir / "config.json") << "{\"n_mels\":" << kMels << ",\"d\":" << kEncD << ",\"heads\":" << kEncHeads
                                     << ",\"rot\":4,\"layers\":1,\"shapes\":" << glm_gemma_test::write_tensors(m, dir)
                                     << "}";
  glm_gemma_test::write_raw(dir / "in.bin", mel);
  ASSERT_TRUE(glm_gemma_test::run_reference("glm_encoder", dir));
  const std::vector<float> ref = glm_gemma_test::read_floats(dir / "out.bin");
  ASSERT_EQ(ref.size(), static_cast<size_t>(n_tokens) * kD);
  const float scale = glm_gemma_test::max_abs(ref);
  // Guards the relative bound below: with an output near zero, the comparison would say little.
  ASSERT_GT(scale, 0.1f);
  // All F32: single-precision rounding of these few layers stays near 4e-7 of the scale.
  EXPECT_LT(glm_gemma_test::max_abs_diff(got.get(), ref.data(), ref.size()), 1e-5f * scale);
  // A mel of other bins is refused.
  EXPECT_EQ(glm_asr_run_encoder(c.get(), mel.data(), kMels - 1, frames, &n_tokens, &dim), nullptr);
}

TEST_F(GlmAsr, DecoderStepMatchesTheNumpyPassAndPrefillEqualsSteps) {
  GgufModel m = glm_file();
  // Random decoder weights of working size instead of the chain's.
  m.add_tensor("llm.token_embd.weight", {kD, kVocab}, GGML_TYPE_F32, 0.5f);
  // F32 in place of the Q8_0 used by the small files, so quantization does not enter the
  // comparison with numpy.
  m.add_tensor("lm_head.weight", {kD, kVocab}, GGML_TYPE_F32, 0.5f);
  for (int il = 0; il < kLayers; ++il) {
    const std::string b = "llm.blk." + std::to_string(il) + ".";
    // These two matrices lead back into the residual stream, so with random values both attention
    // and feed-forward contribute to the logits.
    m.add_tensor(b + "attn_out.weight", {kHeads * kHd, kD}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(b + "ffn.down.weight", {kFf, kD}, GGML_TYPE_F32, 0.3f);
  }
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  const int n = 6;
  // Six made-up embedding rows go straight into the decoder; the token embedding is not used here.
  const std::vector<float> x = glm_gemma_test::random_values(static_cast<size_t>(n) * kD, 5, 1.0f);
  ASSERT_TRUE(glm_asr_kv_init(c.get(), 16));
  EXPECT_EQ(orvikasr::glm_asr_detail::kv_capacity(c.get()), 16);
  ASSERT_TRUE(glm_asr_kv_init(c.get(), 8));  // smaller: kept
  EXPECT_EQ(orvikasr::glm_asr_detail::kv_capacity(c.get()), 16);
  EXPECT_FALSE(glm_asr_kv_init(c.get(), 0));
  int rows = 0, vocab = 0;
  // All six rows in one call from position 0. Just the logits of the last row come back, hence one
  // row.
  Floats batch(glm_asr_run_llm_kv(c.get(), x.data(), n, 0, &rows, &vocab), &std::free);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(vocab, kVocab);
  Floats single(nullptr, &std::free);
  // The same rows again, one at a time at positions 0 to 5, overwriting the cache entries of the
  // batch. The last step has then seen the same context as the last batch row, so their logits
  // must agree.
  for (int i = 0; i < n; ++i) {
    single.reset(glm_asr_run_llm_kv(c.get(), x.data() + static_cast<size_t>(i) * kD, 1, i, nullptr, nullptr));
    ASSERT_NE(single, nullptr) << i;
  }
  EXPECT_LT(glm_gemma_test::max_abs_diff(batch.get(), single.get(), kVocab), 2e-3f);
  // A run past the cache is refused.
  testing::internal::CaptureStderr();
  // Two rows from position 15 would need 17 positions, and the cache has 16.
  EXPECT_EQ(glm_asr_run_llm_kv(c.get(), x.data(), 2, 15, nullptr, nullptr), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("kv overflow"), std::string::npos);

  // Placed after the checks that need no reference, so these still run where numpy is missing.
  if (!glm_gemma_test::python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  const auto dir = dir_.path();
  std::ofstream(dir / "config.json") << "{\"d\":" << kD << ",\"heads\":" << kHeads << ",\"kv_heads\":" << kKvHeads
                                     << ",\"eps\":1e-5,\"layers\":" << kLayers
                                     << ",\"shapes\":" << glm_gemma_test::write_tensors(m, dir) << "}";
  glm_gemma_test::write_raw(dir / "in.bin", x);
  ASSERT_TRUE(glm_gemma_test::run_reference("glm_decoder", dir));
  const std::vector<float> ref = glm_gemma_test::read_floats(dir / "out.bin");
  ASSERT_EQ(ref.size(), static_cast<size_t>(n) * kVocab);
  // The reference returns logits for all six rows, while the decoder call returned the last one,
  // so the comparison starts five rows in.
  const float* last = ref.data() + static_cast<size_t>(n - 1) * kVocab;
  const float scale = glm_gemma_test::max_abs(std::vector<float>(last, last + kVocab));
  ASSERT_GT(scale, 0.5f);
  // The key/value cache holds F16 (11-bit mantissa, 4.9e-4 relative per key and value); through the
  // attention that lands near 5e-4 of the logits' scale.
  EXPECT_LT(glm_gemma_test::max_abs_diff(batch.get(), last, kVocab), 2e-3f * scale);
}

TEST_F(GlmAsr, TranscribesThroughTheSessionAndTheProbeSeparatesSpeechFromSilence) {
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello world", dir_.path());
  ASSERT_GT(speech.size(), 8000u) << "espeak-ng or sox failed";
  // Same length as the speech, so both give the same number of audio rows and the same prompt
  // length; T and the probe rely on that.
  const std::vector<float> silence(speech.size(), 0.0f);
  GgufModel m = glm_file();
  // Writes the model and transcribes once through the session. With an empty backend name it also
  // checks the family reported by the session, and a text without any words gets a marker that
  // makes the comparison fail.
  const auto session_text = [&](const GgufModel& file, const std::vector<float>& pcm, const char* backend) {
    const auto path = dir_.path() / "glm-asr-tiny.gguf";
    EXPECT_TRUE(file.write(path));
    const orvikasr_testkit::SessionRun run = orvikasr_testkit::transcribe_once(path, backend, pcm);
    if (backend[0] == '\0' && !run.backend.empty()) {
      EXPECT_EQ(run.backend, "glm-asr");
    }
    return run.text.starts_with('<') || run.words >= 1 ? run.text : run.text + "<no words>";
  };
  for (const char* backend : {"", "glm", "glm_asr"}) EXPECT_EQ(session_text(m, speech, backend), "hello world");

  // The probe: speech rows light the free units, silence rows do not.
  std::vector<float> sp_rows, si_rows;
  int T = 0;
  {
    Ctx plain = open(m);
    ASSERT_NE(plain, nullptr);
    for (auto [pcm, rows] : {std::pair{&speech, &sp_rows}, std::pair{&silence, &si_rows}}) {
      int n_mels = 0, h = 0;
      Floats mel(glm_asr_compute_mel(plain.get(), pcm->data(), static_cast<int>(pcm->size()), &n_mels, &h), &std::free);
      ASSERT_NE(mel, nullptr);
      // The encoder gets a full window of 3000 frames, with zeros after the recorded part.
      std::vector<float> full(static_cast<size_t>(n_mels) * 3000, 0.0f);
      for (int b = 0; b < n_mels; ++b) {
        // The mel is stored band by band, so each band moves from offset b * h to b * 3000; one
        // copy of the whole block would shift the later bands.
        std::copy(mel.get() + static_cast<size_t>(b) * h, mel.get() + static_cast<size_t>(b) * h + std::min(h, 3000),
                  full.begin() + static_cast<std::ptrdiff_t>(b) * 3000);
      }
      int n_tok = 0, dim = 0;
      Floats enc(glm_asr_run_encoder(plain.get(), full.data(), n_mels, 3000, &n_tok, &dim), &std::free);
      ASSERT_NE(enc, nullptr);
      // Rows that come from padding are left out, as the probe should see just the rows that reach
      // the prompt.
      T = orvikasr::glm_asr_detail::valid_rows(h);
      rows->assign(enc.get(), enc.get() + static_cast<size_t>(T) * kD);
    }
  }
  // The 15 ids besides the audio rows are three before them and twelve after: the audio end, the
  // user id, a line break, seven instruction ids, the assistant id and a line break.
  const int n_prompt = T + 15;
  const orvikasr_testkit::AudioProbe probe =
      orvikasr_testkit::plan_audio_probe(sp_rows, si_rows, T, kD, default_chain().free_units(kD), n_prompt);
  ASSERT_TRUE(probe.ok) << "speech and silence rows do not differ in the free units";
  // With zero queries all attention scores are equal, so the layer takes the plain mean of the
  // values over the positions it can see.
  m.add_tensor("llm.blk.0.attn_q.weight", {kD, kHeads * kHd}, GGML_TYPE_F32,
               std::vector<float>(static_cast<size_t>(kD * kHeads * kHd), 0.0f));
  std::vector<float> v(static_cast<size_t>(kD * kKvHeads * kHd), 0.0f);
  // Fills the weights of the first value component alone: it measures how far a position points
  // along the probe's direction.
  std::copy(probe.direction.begin(), probe.direction.end(), v.begin());
  m.add_tensor("llm.blk.0.attn_v.weight", {kD, kKvHeads * kHd}, GGML_TYPE_F32, v);
  std::vector<float> out(static_cast<size_t>(kHeads * kHd * kD), 0.0f);
  // Sends that first component, and nothing else, to the chosen free unit of the decoder state.
  out[static_cast<size_t>(probe.unit) * kHeads * kHd] = 1.0f;
  m.add_tensor("llm.blk.0.attn_out.weight", {kHeads * kHd, kD}, GGML_TYPE_F32, out);
  std::vector<float> head = m.values("lm_head.weight");
  // The head row of "world" now reads that unit, so a lit unit raises the logit of "world" above
  // the planned "hello".
  head[static_cast<size_t>(kWorld) * kD + static_cast<size_t>(probe.unit)] += probe.gain;
  m.add_tensor("lm_head.weight", {kD, kVocab}, GGML_TYPE_F32, head);
  const std::string a = session_text(m, speech, "");
  const std::string b = session_text(m, silence, "");
  EXPECT_EQ(b, "hello world") << "silence adds nothing along the probe";
  // Searching backwards from position 0 can match at the start alone, so this asks whether the
  // text begins with "world".
  EXPECT_EQ(a.rfind("world", 0), 0u) << a;
  EXPECT_NE(a, b);
}

// The family through the session at every thread count and with the
// activation recorder on.
class GlmAsrThreads : public GlmAsr {};

// Repeats one spoken input through the session with the default chain model and leaves the
// comparison across thread counts to the shared helper.
TEST_F(GlmAsrThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  const std::filesystem::path path = dir_ / "threads.gguf";
  ASSERT_TRUE(glm_file().write(path));
  const std::vector<float> pcm = orvikasr_testkit::espeak_pcm("hello world", path.parent_path());
  // More than half a second of samples is required, so a failed speech synthesis is reported here
  // and not as a difference between thread counts.
  ASSERT_GT(pcm.size(), 8000u) << "espeak-ng or sox failed";
  thread_table::expect_session_same_bits(path.string(), "", pcm);
}

}  // namespace glm_asr_tests
