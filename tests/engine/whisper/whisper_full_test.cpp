// whisper_full on tiny random models written by the tests, with the logits
// callback scripting the token stream; and a transcription through the
// engine session of a model whose weights spell out a fixed stream.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "decode_fixture.hpp"
#include "families/whisper/whisper_impl.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace fs = std::filesystem;
using decode_test::Ids;

namespace {

// The stream of a window: token k of the window is script[k], end-of-text
// after it. Tokens are counted from the start of each window.
struct Script {
  // A step reads its token here only when choices holds nothing for that step.
  std::vector<int32_t> tokens;
  // Has to be set before a run, since the default 0 is the id of an ordinary text token in these
  // models.
  int32_t eot = 0;
  // Several equally likely tokens at one step (ids), keyed by step.
  std::vector<std::vector<int32_t>> choices;
};

// Overwrites whatever the model computed, so the stream does not depend on the weights. One finite
// logit gives its token probability 1 after the softmax; n equal ones give each 1/n. The user
// pointer is the Script itself, which has to outlive the run.
void scripted(whisper_context* ctx, whisper_state*, const whisper_token_data*, int n_tokens, float* logits,
              void* user) {
  const auto* s = static_cast<const Script*>(user);
  const int n_vocab = whisper_n_vocab(ctx);
  for (int i = 0; i < n_vocab; ++i) logits[i] = -std::numeric_limits<float>::infinity();
  // The number of tokens already decoded in this window serves as the step index, so the script
  // starts over with each window.
  const size_t k = static_cast<size_t>(n_tokens);
  if (k < s->choices.size() && !s->choices[k].empty()) {
    for (int32_t id : s->choices[k]) logits[id] = 0.0f;
  } else if (k < s->tokens.size()) {
    logits[s->tokens[k]] = 0.0f;
  } else {
    logits[s->eot] = 0.0f;
  }
}

// A sine of 0.05 radians a sample, about 127 Hz at 16 kHz.
std::vector<float> tone(double seconds, double amplitude = 0.3) {
  std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<float>(amplitude * std::sin(0.05 * i));
  return pcm;
}

using brelvo::testkit::TempDir;

whisper_context* load(const fs::path& path, bool dtw = false) {
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  p.flash_attn = false;
  if (dtw) {
    p.dtw_token_timestamps = true;
    p.dtw_aheads_preset = ORVIKASR_AHEADS_TOP_LAYERS;
    p.dtw_n_top = 1;
  }
  // The load log is captured and dropped. Googletest allows one stderr capture at a time, so a
  // caller must not hold one open around this call.
  testing::internal::CaptureStderr();
  whisper_context* ctx = whisper_init_from_file_with_params(path.c_str(), p);
  testing::internal::GetCapturedStderr();
  return ctx;
}

// One model and one context serve the whole suite, so results and counters of an earlier test are
// still in the state when the next begins. A test that reads a counter has to compare it with its
// value before the run.
class WhisperFull : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    decode_test::tiny_model(0, ids_).write(dir_->path() / "model.bin");
    ctx_ = load(dir_->path() / "model.bin");
  }
  static void TearDownTestSuite() {
    whisper_free(ctx_);
    delete dir_;
  }
  // A failed load fails each test here, before its body can use the null context.
  void SetUp() override { ASSERT_NE(ctx_, nullptr); }

  // The returned parameters point at s, so the script must stay alive and in place until the run
  // ends. Tokens may still be changed after this call, as they are read at each step.
  whisper_full_params params(Script& s) {
    whisper_full_params p = whisper_full_default_params(ORVIKASR_DECODE_GREEDY);
    p.n_threads = 2;
    p.logits_filter_callback = scripted;
    p.logits_filter_callback_user_data = &s;
    s.eot = ids_.eot;
    return p;
  }
  // Runs and returns the code with the log text.
  std::pair<int, std::string> run(const whisper_full_params& p, const std::vector<float>& pcm) {
    testing::internal::CaptureStderr();
    const int rc = whisper_full(ctx_, p, pcm.data(), static_cast<int>(pcm.size()));
    return {rc, testing::internal::GetCapturedStderr()};
  }

  static TempDir* dir_;
  static Ids ids_;
  static whisper_context* ctx_;
};

TempDir* WhisperFull::dir_ = nullptr;
Ids WhisperFull::ids_;
whisper_context* WhisperFull::ctx_ = nullptr;

TEST_F(WhisperFull, ScriptedStreamBecomesTimedSegments) {
  Script s;
  s.tokens = {ids_.beg, 0, 1, ids_.ts(100)};  // T0 " hello" " world" T100
  whisper_full_params p = params(s);
  p.token_timestamps = true;
  std::vector<int> progress;
  p.progress_callback = [](whisper_context*, whisper_state*, int pr, void* u) {
    static_cast<std::vector<int>*>(u)->push_back(pr);
  };
  p.progress_callback_user_data = &progress;
  const auto [rc, log] = run(p, tone(5.0));
  ASSERT_EQ(rc, 0) << log;
  ASSERT_EQ(whisper_full_n_segments(ctx_), 1);
  EXPECT_STREQ(whisper_full_get_segment_text(ctx_, 0), " hello world");
  EXPECT_EQ(whisper_full_get_segment_t0(ctx_, 0), 0);
  // Times are in units of 10 ms and a timestamp token counts 20 ms, so T100 is 2.00 s, or 200.
  EXPECT_EQ(whisper_full_get_segment_t1(ctx_, 0), 200);
  // The two timestamp tokens are kept in the segment and end-of-text is not, which puts " hello"
  // at index 1 and " world" at index 2.
  ASSERT_EQ(whisper_full_n_tokens(ctx_, 0), 4);
  const whisper_token_data hello = whisper_full_get_token_data(ctx_, 0, 1);
  const whisper_token_data world = whisper_full_get_token_data(ctx_, 0, 2);
  EXPECT_EQ(hello.id, 0);
  EXPECT_NEAR(hello.p, 1.0f, 1e-6);
  EXPECT_GE(hello.t0, 0);
  // Neighbouring words may overlap by one unit of 10 ms.
  EXPECT_LE(hello.t1, world.t0 + 1);
  EXPECT_LE(world.t1, 200);
  EXPECT_STREQ(whisper_full_get_token_text(ctx_, 0, 2), " world");
  EXPECT_EQ(whisper_full_lang_id(ctx_), 0);  // "en"
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0);
  EXPECT_GE(progress.back(), 100);
}

TEST_F(WhisperFull, TwoWindowsAndBeamSearch) {
  Script s;
  s.tokens = {ids_.beg, 2, ids_.ts(1000)};  // "a" until 20 s: every window ends there
  whisper_full_params p = params(s);
  const auto [rc, log] = run(p, tone(35.0));
  ASSERT_EQ(rc, 0) << log;
  ASSERT_EQ(whisper_full_n_segments(ctx_), 2);
  EXPECT_EQ(whisper_full_get_segment_t0(ctx_, 1), 3000);  // the first window was consumed whole
  // The script restarts in the second window, so T1000 falls 20 s after that window's start: 3000
  // + 2000 = 5000, beyond the 35 s of audio.
  EXPECT_EQ(whisper_full_get_segment_t1(ctx_, 1), 5000);

  // These parameters bypass the params helper, yet s.eot is already set by the call above. With
  // one finite token a step, the three beams have only one stream to follow.
  whisper_full_params b = whisper_full_default_params(ORVIKASR_DECODE_BEAM_SEARCH);
  b.n_threads = 2;
  b.beam_size = 3;
  b.logits_filter_callback = scripted;
  b.logits_filter_callback_user_data = &s;
  const auto [rc2, log2] = run(b, tone(5.0));
  ASSERT_EQ(rc2, 0) << log2;
  ASSERT_EQ(whisper_full_n_segments(ctx_), 1);
  EXPECT_STREQ(whisper_full_get_segment_text(ctx_, 0), "a");
}

TEST_F(WhisperFull, FallbackClimbsTheLadder) {
  Script s;
  // Three steps keep the mean log probability under -1 even if the certain end-of-text is counted:
  // 3 * -1.386 / 4 = -1.04. Two steps would give 2 * -1.386 / 3 = -0.92.
  s.choices = {{15, 16, 17, 18}, {15, 16, 17, 18}, {15, 16, 17, 18}};  // each ln(1/4) < -1
  whisper_full_params p = params(s);
  p.no_timestamps = true;
  whisper_state* st = whisper_context_state(ctx_);
  // The counter carries on from the suite's earlier runs on the shared state, so only its growth
  // is checked.
  const int before = st->n_fail_p;
  const auto [rc, log] = run(p, tone(3.0));
  ASSERT_EQ(rc, 0) << log;
  EXPECT_EQ(st->n_fail_p - before, 5);  // six temperatures, the last is taken
  ASSERT_EQ(whisper_full_n_segments(ctx_), 1);
  // Without timestamp tokens the segment ends with the 30 s window, at 3000, and not with the 3 s
  // of audio.
  EXPECT_EQ(whisper_full_get_segment_t1(ctx_, 0), 3000);
}

TEST_F(WhisperFull, RefusalsAndEmptyRuns) {
  Script s;
  s.tokens = {ids_.beg, 0, ids_.ts(50)};
  whisper_full_params ok = params(s);
  const std::vector<float> pcm = tone(2.0);
  // Leaves a segment behind, so that the zero counts that follow show old results being cleared
  // rather than never made.
  ASSERT_EQ(run(ok, pcm).first, 0);
  ASSERT_EQ(whisper_full_n_segments(ctx_), 1);

  // No audio: no segments, nothing of the previous run.
  EXPECT_EQ(whisper_full(ctx_, ok, pcm.data(), 0), 0);
  EXPECT_EQ(whisper_full_n_segments(ctx_), 0);

  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below cannot capture; that is why the grammar
    // arrays they use are static.
    void (*change)(whisper_full_params&);
    int code;
    const char* message;
  };
  // Rule 0 begins by calling rule 0, the shortest left recursion there is: expanding it would
  // never reach a character.
  static const whisper_grammar_element left[] = {{ORVIKASR_GRETYPE_RULE_CALL, 0}, {ORVIKASR_GRETYPE_RULE_END, 0}};
  static const whisper_grammar_element* left_rules[] = {left};
  const Case cases[] = {
      {"too many decoders", [](whisper_full_params& p) { p.greedy_best_of = 9; }, -4, "too many decoders"},
      {"audio_ctx", [](whisper_full_params& p) { p.audio_ctx = 2000; }, -5, "audio_ctx is larger"},
      {"language", [](whisper_full_params& p) { p.language = "xx"; }, -2, "unknown language"},
      {"regex", [](whisper_full_params& p) { p.suppress_regex = "(["; }, -11, "suppress_regex"},
      {"grammar",
       [](whisper_full_params& p) {
         p.grammar_rules = left_rules;
         p.grammar_rule_count = 1;
       },
       -10, "left-recursive"},
  };
  for (const Case& c : cases) {
    // A good run before each case puts a segment in place, so the count of zero at the end proves
    // that the refused run removed it.
    ASSERT_EQ(run(ok, pcm).first, 0);
    whisper_full_params p = ok;
    c.change(p);
    const auto [rc, log] = run(p, pcm);
    EXPECT_EQ(rc, c.code) << c.what;
    EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
    EXPECT_EQ(whisper_full_n_segments(ctx_), 0) << c.what;
  }

  // 50 ms: too short, a success without segments.
  const auto [rc, log] = run(ok, std::vector<float>(800, 0.1f));
  EXPECT_EQ(rc, 0);
  // The log gives 40 ms for these 800 samples, one 10 ms frame less than their length.
  EXPECT_NE(log.find("input is too short - 40 ms"), std::string::npos) << log;
  EXPECT_EQ(whisper_full_n_segments(ctx_), 0);
  // An offset past the audio reports the negative stretch.
  whisper_full_params off = ok;
  off.offset_ms = 60000;
  const auto [rc2, log2] = run(off, tone(2.0));
  EXPECT_EQ(rc2, 0);
  // Starting at 60 s in 2 s of audio leaves roughly -58 s, so the test looks for the minus sign
  // and not for an exact figure.
  EXPECT_NE(log2.find("input is too short - -"), std::string::npos) << log2;
}

TEST_F(WhisperFull, LanguageDetectionAndTimeMap) {
  Script s;
  s.tokens = {ids_.beg, 0, ids_.ts(50)};
  whisper_full_params p = params(s);
  const std::vector<float> pcm = tone(2.0);
  whisper_state* st = whisper_context_state(ctx_);
  // Language ids start at 0, so the highest id plus one is the number of probabilities.
  std::vector<float> probs(static_cast<size_t>(whisper_lang_max_id() + 1));
  testing::internal::CaptureStderr();
  // Detection reads the spectrogram held in the state, so this has to come first. The id found
  // here is the reference for the two runs below.
  whisper_pcm_to_mel_with_state(ctx_, st, pcm.data(), static_cast<int>(pcm.size()), 2);
  const int detected = whisper_lang_auto_detect_with_state(ctx_, st, 0, 2, probs.data());
  testing::internal::GetCapturedStderr();
  ASSERT_GE(detected, 0);

  // Asks for German and for detection at once: detection wins, and the run stops after it without
  // decoding a segment.
  p.language = "de";
  p.detect_language = true;
  auto [rc, log] = run(p, pcm);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(whisper_full_lang_id(ctx_), detected);
  EXPECT_EQ(whisper_full_n_segments(ctx_), 0);
  EXPECT_NE(log.find("auto-detected language"), std::string::npos);

  p.detect_language = false;
  p.language = "auto";
  std::tie(rc, log) = run(p, pcm);
  EXPECT_EQ(rc, 0) << log;
  EXPECT_EQ(whisper_full_lang_id(ctx_), detected);
  EXPECT_EQ(whisper_full_n_segments(ctx_), 1);

  // A time map left by an earlier run does not move this run's times.
  st->vad_time_map = {0, 1000, 100, 2000};
  st->has_vad_time_map = true;
  p.language = "en";
  ASSERT_EQ(run(p, pcm).first, 0);
  EXPECT_FALSE(st->has_vad_time_map);
  EXPECT_EQ(whisper_full_get_segment_t0(ctx_, 0), 0);
}

TEST_F(WhisperFull, AlternativesAndCallbacks) {
  Script s;
  s.tokens = {ids_.beg, 0, ids_.ts(50)};
  // The empty entry lets step 0 fall back to the timestamp in tokens. Step 1 uses the pair, and
  // step 2 lies past the end of choices, so it reads tokens again.
  s.choices = {{}, {0, 1}};  // " hello" or " world", equally likely
  whisper_full_params p = params(s);
  p.n_token_alternatives = 2;
  int segments = 0;
  p.new_segment_callback = [](whisper_context*, whisper_state*, int n, void* u) { *static_cast<int*>(u) += n; };
  p.new_segment_callback_user_data = &segments;
  int encoders = 0;
  // Answers true on the first call only. The refusal at the second window ends the run with code
  // 0, and that call is counted too, hence two calls for one segment.
  p.encoder_begin_callback = [](whisper_context*, whisper_state*, void* u) { return ++*static_cast<int*>(u) == 1; };
  p.encoder_begin_callback_user_data = &encoders;
  ASSERT_EQ(run(p, tone(40.0)).first, 0);
  ASSERT_EQ(whisper_full_n_segments(ctx_), 1);  // the second window was refused
  EXPECT_EQ(segments, 1);
  EXPECT_EQ(encoders, 2);
  // Two alternatives are requested but one comes back: " hello" is the token taken, which leaves "
  // world" as the only other one with any probability.
  EXPECT_EQ(whisper_full_get_token_n_alts(ctx_, 0, 1), 1);
  EXPECT_EQ(whisper_full_get_token_alt_id(ctx_, 0, 1, 0), 1);
  EXPECT_NEAR(whisper_full_get_token_alt_p(ctx_, 0, 1, 0), 0.5f, 1e-5);
}

// The abort callback is asked after every encoder and decoder pass; true
// fails that pass with its own code, keeping the windows decoded before.
TEST_F(WhisperFull, AbortCallbackEndsTheRunAtThePassItStops) {
  Script s;
  s.tokens = {ids_.beg, 0, ids_.ts(50)};
  struct Counts {
    int calls = 0, stop_at = 0;
  };
  struct Case {
    int stop_at;  // the call that answers true; 0: never
    int code;
    const char* message;
  };
  // Call 1 follows the encoder pass, 2 the prompt pass, 3 the first step.
  const Case cases[] = {
      {1, -6, "whisper_full_with_state: failed to encode\n"},
      {2, -8, "whisper_full_with_state: failed to decode\n"},
      {3, -9, "whisper_full_with_state: failed to decode\n"},
      {0, 0, nullptr},
  };
  for (const Case& c : cases) {
    whisper_full_params p = params(s);
    Counts counts;
    counts.stop_at = c.stop_at;
    p.abort_callback = [](void* u) {
      auto* k = static_cast<Counts*>(u);
      // The count is raised before the comparison, so the first call is number 1 and a stop_at of
      // 0 never matches.
      return ++k->calls == k->stop_at;
    };
    p.abort_callback_user_data = &counts;
    const auto [rc, log] = run(p, tone(2.0));
    EXPECT_EQ(rc, c.code) << c.stop_at << ": " << log;
    if (c.message != nullptr) {
      EXPECT_NE(log.find(c.message), std::string::npos) << c.stop_at << ": " << log;
      // Equality shows that the callback is not asked again once it has answered true.
      EXPECT_EQ(counts.calls, c.stop_at);
      EXPECT_EQ(whisper_full_n_segments(ctx_), 0) << c.stop_at;
    } else {
      EXPECT_GE(counts.calls, 4);  // encoder, prompt and every step
      EXPECT_EQ(whisper_full_n_segments(ctx_), 1);
    }
  }

  // Stopped at the second window's encoder pass: the first window's segment stays.
  Script two;
  two.tokens = {ids_.beg, 2, ids_.ts(1000)};
  whisper_full_params p = params(two);
  int encoders = 0;
  p.encoder_begin_callback = [](whisper_context*, whisper_state*, void* u) {
    ++*static_cast<int*>(u);
    return true;
  };
  p.encoder_begin_callback_user_data = &encoders;
  // Shares the encoder counter instead of counting its own calls, whose number depends on the
  // decoder steps. The counter reaches 2 just before the second window's encoder pass, so the
  // first question after that pass is answered with true.
  p.abort_callback = [](void* u) { return *static_cast<int*>(u) == 2; };
  p.abort_callback_user_data = &encoders;
  const auto [rc, log] = run(p, tone(35.0));
  EXPECT_EQ(rc, -6) << log;
  EXPECT_EQ(encoders, 2);
  ASSERT_EQ(whisper_full_n_segments(ctx_), 1);
  EXPECT_STREQ(whisper_full_get_segment_text(ctx_, 0), "a");
}

TEST(WhisperFullSpeakers, PadShiftAndGate) {
  TempDir dir;
  Ids ids;
  decode_test::tiny_model(2, ids).write(dir.path() / "model.bin");
  whisper_context* ctx = load(dir.path() / "model.bin");
  ASSERT_NE(ctx, nullptr);
  ASSERT_TRUE(ctx->vocab.tiron_available);
  Script s;
  // The speaker token comes before the opening timestamp, and its text stays in the segment's
  // text.
  s.tokens = {ids.spk, ids.beg, 2, ids.ts(50)};
  s.eot = ids.eot;
  whisper_full_params p = whisper_full_default_params(ORVIKASR_DECODE_GREEDY);
  p.n_threads = 2;
  p.token_timestamps = true;
  p.logits_filter_callback = scripted;
  p.logits_filter_callback_user_data = &s;
  std::vector<float> pcm = tone(2.0);
  testing::internal::CaptureStderr();
  int rc = whisper_full(ctx, p, pcm.data(), static_cast<int>(pcm.size()));
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0) << log;
  ASSERT_EQ(whisper_full_n_segments(ctx), 1);
  EXPECT_STREQ(whisper_full_get_segment_text(ctx, 0), "<|speaker1|>a");
  EXPECT_EQ(whisper_full_get_segment_t0(ctx, 0), 0);
  EXPECT_EQ(whisper_full_get_segment_t1(ctx, 0), 25);  // 1.00 s on the padded line, 0.75 s earlier
  // Moving T0 back by 0.75 s would give -75, so start times have to be held at 0.
  for (int j = 0; j < whisper_full_n_tokens(ctx, 0); ++j) EXPECT_GE(whisper_full_get_token_data(ctx, 0, j).t0, 0);

  // Silence: the window is skipped without an encoder pass.
  const int encodes = ctx->state->n_encode;
  std::vector<float> quiet(32000, 0.0f);
  testing::internal::CaptureStderr();
  rc = whisper_full(ctx, p, quiet.data(), static_cast<int>(quiet.size()));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(whisper_full_n_segments(ctx), 0);
  EXPECT_EQ(ctx->state->n_encode, encodes);
  whisper_free(ctx);
}

TEST(WhisperFullAlignment, TextTokensGetAlignmentTimes) {
  TempDir dir;
  Ids ids;
  decode_test::tiny_model(0, ids).write(dir.path() / "model.bin");
  whisper_context* ctx = load(dir.path() / "model.bin", true);
  ASSERT_NE(ctx, nullptr);
  Script s;
  s.tokens = {ids.beg, 0, 1, ids.ts(100)};
  s.eot = ids.eot;
  whisper_full_params p = whisper_full_default_params(ORVIKASR_DECODE_GREEDY);
  p.n_threads = 2;
  p.logits_filter_callback = scripted;
  p.logits_filter_callback_user_data = &s;
  std::vector<int> notified;
  p.new_segment_callback = [](whisper_context*, whisper_state*, int i, void* u) {
    static_cast<std::vector<int>*>(u)->push_back(i);
  };
  p.new_segment_callback_user_data = &notified;
  std::vector<float> pcm = tone(5.0);
  testing::internal::CaptureStderr();
  const int rc = whisper_full(ctx, p, pcm.data(), static_cast<int>(pcm.size()));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0) << log;
  ASSERT_EQ(whisper_full_n_segments(ctx), 1);
  // With alignment times on, the callback receives 0 for the first segment, where
  // AlternativesAndCallbacks adds up a 1 for its only one.
  EXPECT_EQ(notified, std::vector<int>{0});
  const whisper_token_data a = whisper_full_get_token_data(ctx, 0, 1), b = whisper_full_get_token_data(ctx, 0, 2);
  // Timestamp tokens are not aligned and keep -1.
  EXPECT_EQ(whisper_full_get_token_data(ctx, 0, 0).t_dtw, -1);
  EXPECT_GE(a.t_dtw, 0);
  EXPECT_LE(a.t_dtw, 200);
  // The attention weights are random, so exact times mean nothing here. The second word may have
  // no time at all; if it has one, it must not precede the first or pass the segment's end at 200.
  EXPECT_TRUE(b.t_dtw == -1 || (b.t_dtw >= a.t_dtw && b.t_dtw <= 200));
  whisper_free(ctx);
}

// A model whose decoder spells out T0 " hello" " world" T100 end-of-text by
// position: every layer adds nothing, position p's embedding is a large
// Hadamard row, and the token to come after position p has that row as its
// embedding.
void spell_stream(whisper_test::ModelFile& f, const Ids& ids, int prompt_length) {
  const int ts = f.dims.n_text_state;
  std::vector<std::vector<float>> h(static_cast<size_t>(ts), std::vector<float>(static_cast<size_t>(ts)));
  for (int r = 0; r < ts; ++r) {
    // The sign is the parity of the bits shared by r and c. When ts is a power of two, two
    // different rows have a dot product of 0 and a row with itself gives ts, so a position matches
    // exactly one token.
    for (int c = 0; c < ts; ++c) h[r][c] = __builtin_popcount(static_cast<unsigned>(r & c)) % 2 ? -1.0f : 1.0f;
  }
  const std::vector<int32_t> stream = {ids.beg, 0, 1, ids.ts(100), ids.eot};
  for (auto& t : f.tensors) {
    // Zeroing the last projection of self-attention, cross-attention and the feed-forward part
    // makes each block add nothing to its input. The audio then has no influence on the logits.
    const bool out = t.name.find("decoder.blocks") == 0 &&
                     (t.name.find(".out.") != std::string::npos || t.name.find("mlp.2.") != std::string::npos);
    if (out) std::fill(t.values.begin(), t.values.end(), 0.0f);
    if (t.name == "decoder.ln.weight") std::fill(t.values.begin(), t.values.end(), 1.0f);
    if (t.name == "decoder.ln.bias") std::fill(t.values.begin(), t.values.end(), 0.0f);
    if (t.name == "decoder.positional_embedding") {
      std::fill(t.values.begin(), t.values.end(), 0.0f);
      // Row 0 is all ones and layer normalization would flatten it to zero, so position pos uses
      // row pos + 1, which must stay below ts.
      for (int pos = 0; pos + 1 < ts && pos < f.dims.n_text_ctx; ++pos) {
        // The factor 50 drowns the input token's own embedding, whose entries are 1 or -1, so the
        // position alone decides what comes next.
        for (int c = 0; c < ts; ++c) t.values[static_cast<size_t>(pos * ts + c)] = 50.0f * h[pos + 1][c];
      }
    }
    if (t.name == "decoder.token_embedding.weight") {
      // Tokens outside the stream keep a zero embedding. The same matrix produces the logits, so
      // theirs are 0.
      std::fill(t.values.begin(), t.values.end(), 0.0f);
      for (size_t k = 0; k < stream.size(); ++k) {
        // Token k is predicted at the position before its own. With a prompt of 3, T0 is read off
        // position 2 and gets row 3, and end-of-text is read off position 6 and gets row 7.
        const int pos = prompt_length - 1 + static_cast<int>(k);
        for (int c = 0; c < ts; ++c) t.values[static_cast<size_t>(stream[k]) * ts + c] = h[pos + 1][c];
      }
    }
  }
}

TEST(WhisperSession, TranscribesThroughTheEngineSession) {
  TempDir dir;
  Ids ids;
  whisper_test::ModelFile f = decode_test::tiny_model(0, ids);
  // The length must match the prompt that the session sends; with another one the stream would be
  // read from the wrong position.
  spell_stream(f, ids, 3);  // start of transcript, "en", transcribe
  const fs::path path = dir.path() / "ggml-tiny.bin";
  f.write(path);
  testing::internal::CaptureStderr();
  orvikasr_session* session = orvikasr_session_open_explicit(path.c_str(), "whisper", 2);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(session, nullptr) << log;
  const std::vector<float> pcm = tone(3.0);
  testing::internal::CaptureStderr();
  orvikasr_session_result* r = orvikasr_session_transcribe(session, pcm.data(), static_cast<int32_t>(pcm.size()));
  log = testing::internal::GetCapturedStderr();
  ASSERT_NE(r, nullptr) << log;
  ASSERT_EQ(orvikasr_session_result_n_segments(r), 1) << log;
  EXPECT_NE(std::string(orvikasr_session_result_segment_text(r, 0)).find("hello world"), std::string::npos);
  EXPECT_EQ(orvikasr_session_result_segment_t0(r, 0), 0);
  EXPECT_EQ(orvikasr_session_result_segment_t1(r, 0), 200);
  // The timestamp tokens do not count as words.
  ASSERT_EQ(orvikasr_session_result_n_words(r, 0), 2);
  EXPECT_NE(std::string(orvikasr_session_result_word_text(r, 0, 0)).find("hello"), std::string::npos);
  EXPECT_NE(std::string(orvikasr_session_result_word_text(r, 0, 1)).find("world"), std::string::npos);
  const int64_t h0 = orvikasr_session_result_word_t0(r, 0, 0), h1 = orvikasr_session_result_word_t1(r, 0, 0);
  const int64_t w0 = orvikasr_session_result_word_t0(r, 0, 1), w1 = orvikasr_session_result_word_t1(r, 0, 1);
  EXPECT_GE(h0, 0);
  EXPECT_LT(h0, h1);
  EXPECT_LE(h1, w0 + 1);
  EXPECT_LT(w0, w1);
  EXPECT_LE(w1, 200);
  // No callback scripts the logits here, so this probability comes from the weights set by
  // spell_stream.
  EXPECT_GT(orvikasr_session_result_word_p(r, 0, 0), 0.9f);
  orvikasr_session_result_free(r);
  orvikasr_session_close(session);
}

}  // namespace
