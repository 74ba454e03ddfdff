// The MiMo recogniser: the prompt's stream matrix and its text tokens, the
// input embedding's masks, loading and its refusals, the chain transcript
// through the audio tokenizer, the caps and stop rules, decoding through the
// one-group prefill on a second backend, and the session route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio_code_io.hpp"
#include "core/runtime/env.h"
#include "core/text/bpe.h"
#include "engine/kit/edit_refusals.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/session_run.hpp"
#include "engine/kit/successor_chain.hpp"
#include "families/mimo_asr/mimo_asr.h"
#include "family_registry.h"
#include "mimo_asr_model.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace mimo_asr_test {

using orvikasr_testkit::GgufModel;
using orvikasr_testkit::SuccessorChain;


// unique_ptr does not call its deleter on a null pointer, so a refused open needs no special
// handling here.
struct Free {
  void operator()(mimo_asr_context* c) const { mimo_asr_free(c); }
};
using Ctx = std::unique_ptr<mimo_asr_context, Free>;
struct ResultFree {
  void operator()(mimo_asr_result* r) const { mimo_asr_result_free(r); }
};
using Result = std::unique_ptr<mimo_asr_result, ResultFree>;

// Each test gets its own temporary directory and vocabulary. Contexts and results are locals of
// the test bodies, so they are released before the fixture removes the directory that holds their
// files.
class MimoAsr : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    using orvikasr::family::Slot;
    // Runs once, before the first test's SetUp.
    orvikasr::family::install(Slot::mimo_asr, orvikasr::family::builtin_ops(Slot::mimo_asr));
  }
  void SetUp() override {
    vocab_ = make_vocab();
    // The tokenizer file is written for each test, but a context uses it only after its path has
    // been set.
    ASSERT_TRUE(audio_code_test::mimo_tokenizer_model().write(tokenizer_path()));
  }
  void TearDown() override {
    // Runs even when an ASSERT has left the test body early, so a forced CPU or a quantised cache
    // cannot carry over into the next test.
    for (const char* v : {"ORVIKASR_MIMO_FORCE_CPU", "ORVIKASR_KV_QUANT"}) unsetenv(v);
  }
  std::string tokenizer_path() const { return (dir_.path() / "mimo-tokenizer.gguf").string(); }
  // The prompt ends with the bytes of "<english>": its last token is '>'.
  std::vector<int32_t> plan(const std::string& text) const {
    // The chain needs a link out of the prompt, so the plan starts at its last token. Byte ids
    // equal the byte values, so plan("hi") is {62, 104, 105, 262}. The text must not contain '>'
    // or repeat a character with a different follower.
    std::vector<int32_t> p = {vocab_.byte('>')};
    for (char ch : text) p.push_back(vocab_.byte(ch));
    p.push_back(vocab_.id("<|im_end|>"));
    return p;
  }
  // Writes the model and opens it, returning null when either step fails. The captured log is
  // handed over in both open outcomes, which lets the refusal tests read why a file was turned
  // down.
  Ctx open(const GgufModel& m, std::string* log = nullptr, bool use_gpu = false, int verbosity = 0) {
    // The name is fixed, so a second open in the same test overwrites the first model's file.
    const auto path = dir_.path() / "mimo.gguf";
    if (!m.write(path)) return Ctx(nullptr);
    mimo_asr_context_params p = mimo_asr_context_default_params();
    p.n_threads = 2;
    p.use_gpu = use_gpu;
    p.verbosity = verbosity;
    // GoogleTest allows one stderr capture at a time, so it must be collected before this function
    // returns and before run() starts its own.
    testing::internal::CaptureStderr();
    Ctx c(mimo_asr_init_from_file(path.c_str(), p));
    const std::string err = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = err;
    return c;
  }
  // A null result is passed on rather than asserted, because some tests expect the transcription
  // to fail.
  static Result run(mimo_asr_context* c, const std::vector<float>& pcm, std::string* log = nullptr) {
    testing::internal::CaptureStderr();
    Result r(mimo_asr_transcribe_with_probs(c, pcm.data(), static_cast<int>(pcm.size())));
    const std::string err = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = err;
    return r;
  }
  Vocab vocab_;
  brelvo::testkit::TempDir dir_;
};

// Checks how prompt text becomes ids: known special tokens are kept whole, and the text between
// them is cut into pieces and merged.
TEST_F(MimoAsr, TextSegmentsKeepSpecialsAndCutPiecesAtWhitespace) {
  Ctx c = open(mimo_model(vocab_, plan("hi")));
  ASSERT_NE(c, nullptr);
  namespace d = orvikasr::mimo_asr_detail;
  const Vocab& v = vocab_;
  struct Case {
    const char* text;
    std::vector<int32_t> want;
  };
  // In "a  b" the first space stands alone and the second joins the b, giving the merged token
  // 259. "<|foo|>" is not in the vocabulary, so it is spelled out byte by byte, and an empty text
  // gives no ids.
  const std::vector<Case> cases = {
      {"<|im_start|>user\n", {v.id("<|im_start|>"), v.id("user"), v.byte('\n')}},
      {"a  b",
       {v.byte('a'), v.byte(' '),
        v.id("\xC4\xA0"
             "b")}},
      {"<|foo|>x",
       {v.byte('<'), v.byte('|'), v.byte('f'), v.byte('o'), v.byte('o'), v.byte('|'), v.byte('>'), v.byte('x')}},
      {"<|im_end|>\n", {v.id("<|im_end|>"), v.byte('\n')}},
      {"us<|eot|>", {v.id("us"), v.id("<|eot|>")}},
      {"", {}},
  };
  for (const Case& k : cases) EXPECT_EQ(d::text_ids(c.get(), k.text), k.want) << k.text;
}

// Checks the whole prompt matrix: nine rows, the text first and then one for each audio channel,
// with four columns to a group.
TEST_F(MimoAsr, PromptLayoutOfEightFrames) {
  Ctx c = open(mimo_model(vocab_, plan("hi")));
  ASSERT_NE(c, nullptr);
  namespace d = orvikasr::mimo_asr_detail;
  std::vector<int32_t> codes(8 * 8);
  for (int f = 0; f < 8; ++f) {
    // Codes go in frame by frame, while the matrix holds one row per channel. The value f * 10 +
    // ch tells which frame and channel a cell came from; the largest, 77, is still a real code in
    // the 128-code channels.
    for (int ch = 0; ch < 8; ++ch) codes[static_cast<size_t>(f * 8 + ch)] = f * 10 + ch;
  }
  int cols = 0;
  const auto s = d::prompt_streams(c.get(), codes.data(), 8, cols);
  ASSERT_EQ(cols % kGroup, 0);
  ASSERT_EQ(s.size(), static_cast<size_t>(9 * cols));
  // The text row, one token per group.
  std::vector<int32_t> text;
  for (int g = 0; g < cols / kGroup; ++g) {
    text.push_back(s[static_cast<size_t>(g * kGroup)]);
    // The text row holds a token only in the first column of a group; the other three columns are
    // filled with -100.
    for (int j = 1; j < kGroup; ++j) ASSERT_EQ(s[static_cast<size_t>(g * kGroup + j)], -100);
  }
  std::vector<int32_t> want = d::text_ids(c.get(), "<|im_start|>user\n");
  const size_t audio_at = want.size();
  // Eight frames at four per group make two audio groups, hence two placeholders between the start
  // and end markers.
  for (const char* t : {"<|sosp|>", "<|empty|>", "<|empty|>", "<|eosp|>"}) want.push_back(vocab_.id(t));
  for (const char* seg : {"Please transcribe this audio file", "<|im_end|>\n", "<|im_start|>assistant\n",
                          "<think>\n\n</think>\n<english>"}) {
    const auto ids = d::text_ids(c.get(), seg);
    want.insert(want.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(text, want);
  // The audio rows: empty codes everywhere but the two audio groups.
  const int32_t empty[8] = {1024, 1024, 128, 128, 128, 128, 128, 128};
  for (int ch = 0; ch < 8; ++ch) {
    const int32_t* row = s.data() + static_cast<size_t>(ch + 1) * cols;
    for (int col = 0; col < cols; ++col) {
      // audio_at is the group of "<|sosp|>", so the audio starts one group later. The opening text
      // is 3 tokens, which puts the audio in groups 4 and 5, columns 16 to 23; column 17 is frame
      // 1.
      const int frame = col - static_cast<int>(audio_at + 1) * kGroup;
      const int32_t expect = frame >= 0 && frame < 8 ? frame * 10 + ch : empty[ch];
      ASSERT_EQ(row[col], expect) << "channel " << ch << " column " << col;
    }
  }
  // The instruction segment follows the ask text; an empty ask restores the default.
  mimo_asr_set_ask(c.get(), "Please transcribe this audio in French.");
  int cols2 = 0;
  d::prompt_streams(c.get(), codes.data(), 8, cols2);
  // The new ask has 39 bytes against 33 and no merge applies to either, so it takes six more
  // groups, and the column count alone shows the change.
  EXPECT_NE(cols2, cols);
  mimo_asr_set_ask(c.get(), "");
  d::prompt_streams(c.get(), codes.data(), 8, cols2);
  EXPECT_EQ(cols2, cols);
}

// Checks the two masks of the input embedding on single groups: codes must not leak into text
// positions, and they must count at a placeholder.
TEST_F(MimoAsr, EmptyCodesAndTextPositionsContributeNoAudio) {
  Ctx c = open(mimo_model(vocab_, plan("hi")));
  ASSERT_NE(c, nullptr);
  namespace d = orvikasr::mimo_asr_detail;
  const int32_t empty[8] = {1024, 1024, 128, 128, 128, 128, 128, 128};
  // Builds one group of nine rows by four columns. A negative code stands for each channel's own
  // empty code, since no single number is empty in all of them.
  const auto group = [&](int32_t text, int32_t code) {
    std::vector<int32_t> s(9 * kGroup, -100);
    s[0] = text;
    for (int ch = 0; ch < 8; ++ch) {
      for (int j = 0; j < kGroup; ++j) s[static_cast<size_t>((ch + 1) * kGroup + j)] = code < 0 ? empty[ch] : code;
    }
    return s;
  };
  const int32_t placeholder = vocab_.id("<|empty|>"), letter = vocab_.byte('q');
  // A text group: its token's embedding, whatever the codes.
  const auto a = d::input_embeddings(c.get(), group(letter, 3), kGroup);
  const auto b = d::input_embeddings(c.get(), group(letter, -1), kGroup);
  ASSERT_EQ(a.size(), static_cast<size_t>(kHidden));
  // Exact equality is meant: codes under a text token must add nothing at all, not merely little.
  EXPECT_EQ(a, b);
  // An audio group: codes change it; every code empty is the same as the projected silence of no codes.
  const auto e1 = d::input_embeddings(c.get(), group(placeholder, 3), kGroup);
  const auto e2 = d::input_embeddings(c.get(), group(placeholder, 4), kGroup);
  const auto e0 = d::input_embeddings(c.get(), group(placeholder, -1), kGroup);
  EXPECT_GT(audio_code_test::max_abs_diff(e1.data(), e2.data(), e1.size()), 1e-3f);
  EXPECT_GT(audio_code_test::max_abs_diff(e1.data(), e0.data(), e1.size()), 1e-3f);
  // Columns not a multiple of the group are refused.
  EXPECT_TRUE(d::input_embeddings(c.get(), std::vector<int32_t>(9 * 3, 0), 3).empty());
}

// Compares the embedding of one audio group with a separate numpy computation. The two sides share
// only the tensors and settings written to the temporary directory, and the test is skipped where
// numpy is absent.
TEST_F(MimoAsr, AudioGroupEmbeddingMatchesNumpy) {
  if (!audio_code_test::python_has_numpy()) GTEST_SKIP() << "numpy is not installed";
  const GgufModel m = mimo_model(vocab_, plan("hi"));
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  // Codes per channel and frame; some equal the channel's empty code.
  const int32_t codes[8][kGroup] = {{5, 1024, 77, 1000}, {0, 1, 2, 3},     {128, 9, 127, 64}, {3, 3, 3, 3},
                                    {100, 128, 128, 0},  {11, 22, 33, 44}, {1, 128, 2, 128},  {127, 126, 125, 124}};
  // The placeholder in the text row makes this an audio group; with an ordinary token the codes
  // would be ignored and nothing would be compared.
  std::vector<int32_t> s(9 * kGroup, -100);
  s[0] = vocab_.id("<|empty|>");
  std::string rows;
  for (int ch = 0; ch < 8; ++ch) {
    std::string row;
    for (int j = 0; j < kGroup; ++j) {
      s[static_cast<size_t>((ch + 1) * kGroup + j)] = codes[ch][j];
      row += (j ? "," : "") + std::to_string(codes[ch][j]);
    }
    // Builds a JSON array of rows; channel 0 becomes [5,1024,77,1000].
    rows += (ch ? ",[" : "[") + row + "]";
  }
  audio_code_test::write_tensors(m, dir_.path());
  // These settings must match the audio keys set in mimo_model. The temporary stream closes at the
  // end of the statement, so the file is complete before the reference reads it.
  std::ofstream(dir_ / "cfg.json") << "{\"codes\": [" << rows
                                   << "], \"layers\": 2, \"heads\": 2, \"head_dim\": 4, \"eps\": 1e-6, "
                                      "\"theta\": 10000.0}";
  ASSERT_TRUE(audio_code_test::run_reference("mimo_embed", dir_.path()));
  const auto want = audio_code_test::read_floats(dir_ / "embed.bin");
  const auto got = orvikasr::mimo_asr_detail::input_embeddings(c.get(), s, kGroup);
  ASSERT_EQ(got.size(), want.size());
  // Rules out a reference that is close to zero everywhere, against which an equally empty result
  // would pass.
  ASSERT_GT(audio_code_test::max_abs(want), 0.1f);
  // The tolerance grows with the reference's peak and has a small fixed part: a peak of 0.5 allows
  // 6e-5.
  EXPECT_LT(audio_code_test::max_abs_diff(got.data(), want.data(), got.size()),
            1e-4f * audio_code_test::max_abs(want) + 1e-5f);
}

// Follows one context through its states: no tokenizer path, a path that fails to load, a working
// path, then several caps. The order matters, since each step relies on what the earlier ones left
// in the context.
TEST_F(MimoAsr, ChainTranscriptThroughTheTokenizer) {
  Ctx c = open(mimo_model(vocab_, plan("hi you")));
  ASSERT_NE(c, nullptr);
  const auto pcm = audio_code_test::noise(0.5, 3, 0.3f);
  std::string log;
  Result none = run(c.get(), pcm, &log);
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(log.find("tokenizer path not set"), std::string::npos) << log;
  // A null path and a null context are both reported as -1.
  EXPECT_EQ(mimo_asr_set_tokenizer_path(c.get(), nullptr), -1);
  EXPECT_EQ(mimo_asr_set_tokenizer_path(nullptr, "x"), -1);

  // A path that does not open: null, and the next call tries again.
  ASSERT_EQ(mimo_asr_set_tokenizer_path(c.get(), (dir_.path() / "absent.gguf").c_str()), 0);
  EXPECT_EQ(run(c.get(), pcm, &log), nullptr);
  EXPECT_NE(log.find("failed to load tokenizer"), std::string::npos) << log;

  ASSERT_EQ(mimo_asr_set_tokenizer_path(c.get(), tokenizer_path().c_str()), 0);
  Result r = run(c.get(), pcm, &log);
  ASSERT_NE(r, nullptr) << log;
  EXPECT_STREQ(r->text, "hi you");
  ASSERT_EQ(r->n_tokens, 6);  // the stop token is dropped
  for (int i = 0; i < r->n_tokens; ++i) {
    EXPECT_EQ(r->token_ids[i], vocab_.byte("hi you"[i]));
    // The planned successor should win clearly at each step, so a probability of one half or less
    // would mean the chain is being disturbed.
    EXPECT_GT(r->probs[i], 0.5f);
    EXPECT_LE(r->probs[i], 1.0f);
  }
  EXPECT_STREQ(mimo_asr_token_text(c.get(), vocab_.id("<|im_end|>")), "<|im_end|>");
  // Ids outside the vocabulary and a null context give an empty string, not a null pointer.
  EXPECT_STREQ(mimo_asr_token_text(c.get(), -1), "");
  EXPECT_STREQ(mimo_asr_token_text(c.get(), 100000), "");
  EXPECT_STREQ(mimo_asr_token_text(nullptr, 0), "");

  // Caps: 1 token from the prefill alone, 3 tokens, 0 leaves the cap as it was.
  struct Cap {
    int cap;
    const char* text;
  };
  // The order of the cases matters: the cap of 0 gives "hi " only because 3 was set just before
  // it. 256 leaves room for all six characters and the stop token.
  for (const Cap& k : {Cap{1, "h"}, Cap{3, "hi "}, Cap{0, "hi "}, Cap{256, "hi you"}}) {
    mimo_asr_set_max_new_tokens(c.get(), k.cap);
    Result rr = run(c.get(), pcm);
    ASSERT_NE(rr, nullptr);
    EXPECT_STREQ(rr->text, k.text) << k.cap;
  }
  // A second, shorter call reuses the cache.
  Result again = run(c.get(), audio_code_test::noise(0.2, 4, 0.3f));
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again->text, "hi you");
}

// Compares runs with the diagnostic switches on against a plain run of the same context and audio.
// The switches may add log lines, but text, ids and probabilities must stay the same.
TEST_F(MimoAsr, StageStatisticsSwitchOnlyPrints) {
  Ctx c = open(mimo_model(vocab_, plan("hi you")));
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(mimo_asr_set_tokenizer_path(c.get(), tokenizer_path().c_str()), 0);
  const auto pcm = audio_code_test::noise(0.5, 3, 0.3f);
  std::string log;
  Result plain = run(c.get(), pcm, &log);
  ASSERT_NE(plain, nullptr) << log;
  EXPECT_EQ(log.find("mimo_dump:"), std::string::npos) << "never on by default";
  for (const char* name : {"ORVIKASR_MIMO_ASR_DUMP_STAGES", "MIMO_ASR_DUMP_STAGES"}) {
    SCOPED_TRACE(name);
    brelvo::testkit::ScopedEnv on(name, "");  // any value, the empty one included
    // Keeps the bare name's warning out of this loop; the diagnostics loop below is where it is
    // checked.
    brelvo::testkit::ScopedEnv quiet("ORVIKASR_SUPPRESS_ENV_DEPRECATION", "1");
    Result r = run(c.get(), pcm, &log);
    ASSERT_NE(r, nullptr) << log;
    EXPECT_STREQ(r->text, plain->text);
    ASSERT_EQ(r->n_tokens, plain->n_tokens);
    for (int i = 0; i < r->n_tokens; ++i) {
      EXPECT_EQ(r->token_ids[i], plain->token_ids[i]);
      // Exact float equality is intended, since printing the stages must not alter the arithmetic.
      EXPECT_EQ(r->probs[i], plain->probs[i]);
    }
    // One line per stage of the prefill, in order.
    size_t at = 0;
    for (const char* stage : {"prefill_audio_features", "prefill_text_embeds", "prefill_inputs_embeds",
                              "prefill_last_hidden", "prefill_text_logits_step0"}) {
      // Each search starts just past the previous hit, so a stage that was printed too early is
      // not found and the order is checked along with the presence.
      const size_t next = log.find(std::string("mimo_dump: ") + stage, at);
      ASSERT_NE(next, std::string::npos) << stage << ": " << log;
      at = next + 1;
    }
    // The last hidden state is the final norm's row that the logits come from.
    EXPECT_NE(log.find("mimo_dump: prefill_last_hidden          n=" + std::to_string(mimo_asr_test::kHidden) + " "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[not found]"), std::string::npos) << log;
    EXPECT_NE(log.find("mimo_dump: prefill_text_logits_step0    n="), std::string::npos) << log;
    EXPECT_NE(log.find(" nan=0 inf=0 first4=["), std::string::npos) << log;
  }
  // The diagnostics switch alone keeps the last hidden state apart without
  // printing the stages or changing the result; its bare name still works,
  // with the warning that names the prefixed one.
  for (const char* name : {"ORVIKASR_MIMO_ASR_DIAG", "MIMO_ASR_DIAG"}) {
    SCOPED_TRACE(name);
    brelvo::testkit::ScopedEnv on(name, "1");
    // Forgets the warnings already given in this process, so that the bare name's warning can
    // appear in this run's log.
    orvikasr::orvikasr_env::detail::reset_warned_for_tests();
    Result r = run(c.get(), pcm, &log);
    ASSERT_NE(r, nullptr) << log;
    EXPECT_STREQ(r->text, plain->text);
    ASSERT_EQ(r->n_tokens, plain->n_tokens);
    for (int i = 0; i < r->n_tokens; ++i) EXPECT_EQ(r->probs[i], plain->probs[i]);
    EXPECT_EQ(log.find("mimo_dump:"), std::string::npos) << log;
    const bool bare = std::string(name) == "MIMO_ASR_DIAG";
    // Checks both directions: the bare name must bring up the prefixed one in the log, and the
    // prefixed name must not.
    EXPECT_EQ(log.find("ORVIKASR_MIMO_ASR_DIAG") != std::string::npos, bare) << log;
  }
}

// Checks which tokens end the decoding and how the text is cleaned, using a separate model for
// each case because the chain is stored in the weights.
TEST_F(MimoAsr, StopsAtTheFirstImEndAndCleansPlaceholders) {
  struct Case {
    std::vector<int32_t> after;  // tokens after the prompt's '>'
    const char* text;
    int n_tokens;
  };
  const Vocab& v = vocab_;
  const int32_t im_end = v.id("<|im_end|>");
  // The second plan goes on to 'b' after the stop, so a decoder that ran past it would show "ab".
  // In the third, the placeholder, the leading space and "<|eot|>" vanish from the text but still
  // count, giving 5 tokens for "ok". The fourth shows that "<|endoftext|>" stops the decoding too.
  // An immediate stop is an empty result, not a null one.
  const std::vector<Case> cases = {
      {{im_end}, "", 0},
      {{v.byte('a'), im_end, v.byte('b')}, "a", 1},
      {{v.id("<|empty|>"), v.byte(' '), v.byte('o'), v.byte('k'), v.id("<|eot|>"), im_end}, "ok", 5},
      {{v.byte('x'), v.id("<|endoftext|>")}, "x", 1},
  };
  for (const Case& k : cases) {
    // The plan is put together by hand because the fixture's plan() would append "<|im_end|>" to
    // each case.
    std::vector<int32_t> p = {v.byte('>')};
    p.insert(p.end(), k.after.begin(), k.after.end());
    Ctx c = open(mimo_model(v, p));
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(mimo_asr_set_tokenizer_path(c.get(), tokenizer_path().c_str()), 0);
    Result r = run(c.get(), audio_code_test::noise(0.3, 6, 0.3f));
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->text, k.text);
    EXPECT_EQ(r->n_tokens, k.n_tokens);
  }
}

// Runs the same chain along both decoding routes, which must give the same text.
TEST_F(MimoAsr, DecodesThroughThePrefillOnASecondBackendAndWithA8BitCache) {
  // use_gpu with no GPU: a second CPU backend, the weights split, decoding through the one-group prefill.
  Ctx gpu = open(mimo_model(vocab_, plan("up now")), nullptr, true);
  ASSERT_NE(gpu, nullptr);
  EXPECT_TRUE(orvikasr::mimo_asr_detail::decodes_through_prefill(gpu.get()));
  ASSERT_EQ(mimo_asr_set_tokenizer_path(gpu.get(), tokenizer_path().c_str()), 0);
  Result r = run(gpu.get(), audio_code_test::noise(0.4, 8, 0.3f));
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "up now");
  // Forced onto the CPU: the single-token steps.
  setenv("ORVIKASR_MIMO_FORCE_CPU", "0", 1);
  setenv("ORVIKASR_KV_QUANT", "q8_0", 1);
  // use_gpu is still true, so the change of route comes from the variable and not from the
  // parameters.
  Ctx cpu = open(mimo_model(vocab_, plan("up now")), nullptr, true);
  ASSERT_NE(cpu, nullptr);
  EXPECT_FALSE(orvikasr::mimo_asr_detail::decodes_through_prefill(cpu.get()));
  ASSERT_EQ(mimo_asr_set_tokenizer_path(cpu.get(), tokenizer_path().c_str()), 0);
  Result q = run(cpu.get(), audio_code_test::noise(0.4, 8, 0.3f));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q->text, "up now");
}

// Each table row changes one thing in a copy of a working model and gives a piece of text that
// ties the refusal to that change. The open must turn these files down, so that no graph is built
// on them.
TEST_F(MimoAsr, RefusesFilesNoGraphCanRun) {
  using orvikasr_testkit::SemanticEdit;
  const GgufModel base = mimo_model(vocab_, plan("hi"));
  // The working values here are 8 channels and 268 vocabulary entries, so 4, 9 and 100 each
  // disagree with the tensors or the token list.
  std::vector<SemanticEdit> table = orvikasr_testkit::join({
      orvikasr_testkit::retyped(base, {"llm.final_norm.weight", "audio.norm.weight", "audio.blk.1.attn.q.bias"}),
      orvikasr_testkit::bad_rope_theta("mimo_asr.llm.rope_theta"),
      orvikasr_testkit::bad_norm_eps("mimo_asr.llm.rms_norm_eps"),
      orvikasr_testkit::bad_layer_count("mimo_asr.llm.num_layers"),
      orvikasr_testkit::u32_values("mimo_asr.audio.channels", {4, 9}),
      orvikasr_testkit::u32_values("mimo_asr.llm.vocab_size", {100}),
  });
  // With 1024 rows the valid indices end at 1023, while the empty code of this channel is 1024 and
  // would be looked up past the end.
  table.push_back({"first code table without the empty code's row",
                   [](GgufModel& m) {
                     m.reshape_tensor("audio.emb.0.weight", {kInDim, 1024});
                   },
                   "audio.emb.0.weight"});
  // The same edge in a small table: 128 rows end at index 127, and the empty code is 128.
  table.push_back({"last code table without the empty code's row",
                   [](GgufModel& m) {
                     m.reshape_tensor("audio.emb.7.weight", {kInDim, 128});
                   },
                   "audio.emb.7.weight"});
  table.push_back(
      {"missing code table", [](GgufModel& m) { m.drop_tensor("audio.emb.3.weight"); }, "audio.emb.3.weight"});
  table.push_back({"third audio block without its key bias",
                   [](GgufModel& m) { m.drop_tensor("audio.blk.1.attn.k.bias"); }, "audio.blk.1"});
  table.push_back({"decoder layer without its value bias",
                   [](GgufModel& m) { m.drop_tensor("model.layers.1.attn.v.bias"); }, "model.layers.1"});
  // A joined projection is read in place of the separate ones: without its
  // bias, or of another height, the layer has none.
  const auto joined = [](GgufModel& m, int64_t rows, bool with_bias) {
    m.add_tensor("model.layers.0.attn.qkv.weight", {kHidden, rows}, GGML_TYPE_F32, 0.1f);
    if (with_bias) m.add_tensor("model.layers.0.attn.qkv.bias", {rows}, GGML_TYPE_F32, 0.1f);
  };
  table.push_back({"decoder layer with a joined projection but no joined bias",
                   [joined](GgufModel& m) { joined(m, 384, false); }, "missing tensors in model.layers.0.*"});
  table.push_back({"decoder layer with a joined projection of another height",
                   [joined](GgufModel& m) { joined(m, 320, true); }, "'model.layers.0.attn.qkv.*' hold 320 rows"});
  table.push_back({"vocabulary without the special tokens",
                   [this](GgufModel& m) {
                     // The first 260 entries are the bytes and the merged words, so the cut
                     // removes just the special tokens. Filling up with "x" to 268 keeps the count
                     // equal to the vocabulary size, so the refusal must come from the missing
                     // token.
                     std::vector<std::string> t(vocab_.tokens.begin(), vocab_.tokens.begin() + 260);
                     t.resize(vocab_.tokens.size(), "x");
                     m.set_str_array("tokenizer.ggml.tokens", t);
                   },
                   "<|empty|>"});
  table.push_back({"group projection of another width",
                   [](GgufModel& m) {
                     // Three frames of width 8 give 24 inputs, where a group of four needs 32.
                     m.reshape_tensor("audio.group_proj.weight", {kInDim * 3, kHidden});
                   },
                   "audio.group_proj.weight"});
  orvikasr_testkit::expect_edits_refused(
      base, table, [&](const orvikasr_testkit::GgufModel& m, std::string* log) { return open(m, log); });
  // A file without merges still opens.
  GgufModel no_merges = base;
  no_merges.drop_key("tokenizer.ggml.merges");
  EXPECT_NE(open(no_merges), nullptr);
  // The kit's sweep: refused or run, never an abort.
  for (const SemanticEdit& e : orvikasr_testkit::kit_edits(base)) {
    GgufModel m = base;
    e.apply(m);
    Ctx c = open(m);
    // A refusal is an accepted outcome in this sweep, so it moves on to the next edit.
    if (c == nullptr) continue;
    mimo_asr_set_tokenizer_path(c.get(), tokenizer_path().c_str());
    // An edit may break the chain so that the stop token never comes; the small cap keeps such a
    // run short.
    mimo_asr_set_max_new_tokens(c.get(), 4);
    // The result is dropped on purpose, since an edited model may transcribe anything or nothing;
    // what counts is that the call returns.
    run(c.get(), audio_code_test::noise(0.2));
  }
}

// A file may store each decoder layer's query, key and value weights and
// biases joined, one block of rows after another: it transcribes as the file
// with the separate ones does.
TEST_F(MimoAsr, JoinedProjectionsTranscribeAsTheSeparateOnes) {
  const GgufModel separate = mimo_model(vocab_, plan("hi you"));
  GgufModel joined = separate;
  for (int i = 0; i < 2; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".attn.";
    for (const char* part : {"weight", "bias"}) {
      std::vector<float> values;
      // The order is part of the format: query fills rows 0 to 127, key 128 to 255 and value 256
      // to 383. Rows are contiguous in ggml, so appending the values stacks the blocks.
      for (const char* name : {"q.", "k.", "v."}) {
        const std::vector<float> v = separate.values(p + name + part);
        values.insert(values.end(), v.begin(), v.end());
        // The separate tensor is removed, so the joined one is the only source left for this
        // projection.
        joined.drop_tensor(p + name + part);
      }
      const std::vector<int64_t> shape =
          std::string(part) == "weight" ? std::vector<int64_t>{kHidden, 384} : std::vector<int64_t>{384};
      joined.add_tensor(p + "qkv." + part, shape, GGML_TYPE_F32, values);
    }
  }
  const auto pcm = audio_code_test::noise(0.5, 3, 0.3f);
  // The results are read after the loop, when the contexts that made them are already freed, so a
  // result must not point into its context.
  std::vector<Result> results;
  // Each context is closed at the end of its pass, before the next open writes over the same model
  // file.
  for (const GgufModel* m : std::vector<const GgufModel*>{&separate, &joined}) {
    std::string log;
    Ctx c = open(*m, &log);
    ASSERT_NE(c, nullptr) << log;
    ASSERT_EQ(mimo_asr_set_tokenizer_path(c.get(), tokenizer_path().c_str()), 0);
    results.push_back(run(c.get(), pcm, &log));
    ASSERT_NE(results.back(), nullptr) << log;
  }
  EXPECT_STREQ(results[1]->text, "hi you");
  EXPECT_STREQ(results[1]->text, results[0]->text);
  ASSERT_EQ(results[1]->n_tokens, results[0]->n_tokens);
  for (int i = 0; i < results[0]->n_tokens; ++i) {
    EXPECT_EQ(results[1]->token_ids[i], results[0]->token_ids[i]);
    // The same products over views of the joined rows: equal up to the
    // kernels' order of summation.
    EXPECT_NEAR(results[1]->probs[i], results[0]->probs[i], 1e-5f);
  }
}

// The open's summary at verbosity 1, as written.
TEST_F(MimoAsr, TheOpenSummarisesItsSizesFromVerbosityOne) {
  const GgufModel m = mimo_model(vocab_, plan("hi"));
  for (int verbosity : {0, 1}) {
    std::string log;
    Ctx c = open(m, &log, false, verbosity);
    ASSERT_NE(c, nullptr) << log;
    const std::string line = "mimo_asr: loaded " + std::to_string(m.tensors().size()) +
                             " tensors  llm=2L/128  audio=2L/8 (\u00d78 channels)\n";
    // Checks both levels: the line must appear at verbosity 1 and must be absent at 0.
    EXPECT_EQ(log.find(line) != std::string::npos, verbosity == 1) << log;
  }
}

// Goes through the public session instead of the family's own functions, so backend lookup and the
// handover of the tokenizer path are covered as well.
TEST_F(MimoAsr, TranscribesThroughTheSessionWithItsTokenizerAsTheSideFile) {
  const GgufModel m = mimo_model(vocab_, plan("hi you"));
  const auto path = dir_.path() / "mimo-asr-tiny.gguf";
  ASSERT_TRUE(m.write(path));
  const auto pcm = audio_code_test::noise(0.5, 3, 0.3f);
  // All three spellings must reach this recogniser.
  for (const char* backend : {"mimo-asr", "mimo_asr", "mimo"}) {
    // The tokenizer travels as the session's codec path, taking the place of the direct
    // mimo_asr_set_tokenizer_path call in the other tests.
    const orvikasr_testkit::SessionRun run =
        orvikasr_testkit::transcribe_once(path, backend, pcm, {.codec_path = tokenizer_path()});
    EXPECT_EQ(run.text, "hi you") << backend << run.log;
    EXPECT_GE(run.words, 1) << backend;
  }
}

}  // namespace mimo_asr_test
