// Every routing row of the dispatcher (the setters called before the family
// call, and the call's arguments), the hot-word instruction frame, the
// instruction texts, and the conversion of each output shape.
#include "families/vibevoice/vibevoice_output.h"
#include "output_convert.h"
#include "prompts.h"
#include "session_fixture.hpp"

using namespace orvikasr;

namespace {

using brelvo::testkit::ScopedEnv;
using fake::Slot;
using orvikasr::family::ScoredOutput;
using orvikasr::family::TimedOutput;
using session_test::ResultPtr;
using session_test::SessionPtr;
using session_test::SessionTest;
using session_test::tok;

// One second of constant samples at 16 kHz. The row table therefore expects 16000 in the logged
// calls, and the tests below expect 100 centiseconds as the end of the input. The vector is
// static, so the returned reference stays valid and the samples are built once.
const std::vector<float>& one_second() {
  static const std::vector<float> pcm(16000, 0.05f);
  return pcm;
}

// Returns the fake's log in its original order, without the entries that end in ".open", so a test
// can compare what a transcription drives as one exact list.
std::vector<std::string> calls_after_open(fake::World& w) {
  std::vector<std::string> out;
  for (const auto& c : w.calls()) {
    // The length test has to come first: for an entry shorter than five characters, size() - 5
    // would wrap round and compare would throw std::out_of_range.
    if (c.size() < 5 || c.compare(c.size() - 5, 5, ".open") != 0) out.push_back(c);
  }
  return out;
}

// One routing row: the backend name given to open, the language given to transcribe (null for
// none), and the family calls expected, setters included, in the order they must happen.
struct RowCase {
  const char* backend;
  const char* language;
  std::vector<std::string> calls;
};
// googletest finds this overload by argument lookup and prints it when a row fails. A null
// language is spelled out, because streaming a null char pointer is undefined.
void PrintTo(const RowCase& c, std::ostream* os) {
  *os << c.backend << " " << (c.language != nullptr ? c.language : "null");
}

// SessionTest is already a test fixture, so the parameter comes in through WithParamInterface.
// TestWithParam would bring in testing::Test a second time.
class RowTest : public SessionTest, public ::testing::WithParamInterface<RowCase> {};

// The fake is primed so that each family's route can produce a result, then the log is emptied and
// one second is transcribed. The comparison covers the whole list, so an extra, missing or
// reordered setter fails the row as surely as a wrong argument.
TEST_P(RowTest, RowCallsTheFamilyAsItWantsToBeDriven) {
  const RowCase& c = GetParam();
  SessionPtr s = open(c.backend);
  ASSERT_NE(s, nullptr);
  w().w2v_info = {4, {320}, 0};
  // The wav2vec2 routes need logits that are not empty: CtcFramesOfWav2vec2 shows that cleared
  // logits give a null result.
  w().w2v_logits.assign(8, 0.0f);
  // A text is enough for the CTC route. A default-constructed output has none, and the session
  // then returns null.
  w().ctc_out = orvikasr::family::CtcDecodeOutput{std::string("ok"), {}, {}, {}, {}, {}, {}};
  w().clear_log();
  ResultPtr r = transcribe(s.get(), one_second(), c.language);
  // EXPECT and not ASSERT, so that a row without a result still shows its call list.
  EXPECT_NE(r, nullptr) << c.backend;
  EXPECT_EQ(calls_after_open(w()), c.calls) << c.backend;
}

// Matched character for character against the log, in which the fake puts string arguments between
// single quotes. The code "de" must arrive here as the language's English name.
const char* const kHiggsDe =
    "higgs_stt.set_ask('Transcribe the speech in German. Output only the spoken words in lowercase with no "
    "punctuation.')";
const char* const kHiggsFr =
    "higgs_stt.set_ask('Transcribe the speech in French. Output only the spoken words in lowercase with no "
    "punctuation.')";

// Rows with the same backend differ by language and show how it travels: canary gets it as an
// argument and falls back to 'en', nemotron through a setter that is skipped for null, higgs as a
// worded instruction that "auto" turns into null, while xasr and paraformer drop it. Other rows
// pin names that share a family, such as hubert and data2vec on wav2vec2. A limit of 0 is still
// passed on, and vibevoice sees 24000 samples because its input is resampled from 16 kHz.
INSTANTIATE_TEST_SUITE_P(
    Rows, RowTest,
    ::testing::Values(
        RowCase{"xasr", "de", {"xasr.transcribe_text(16000,null)"}},
        RowCase{"gigaam", nullptr, {"gigaam.set_max_new_tokens(0)", "gigaam.transcribe_timed(16000,null,0)"}},
        RowCase{"canary", nullptr, {"canary.set_max_new_tokens(0)", "canary.transcribe_timed(16000,'en',0)"}},
        RowCase{"canary", "de", {"canary.set_max_new_tokens(0)", "canary.transcribe_timed(16000,'de',0)"}},
        RowCase{
            "whisper", nullptr, {"whisper.whisper_full(16000,lang=null,threads=2,ts=1,tr=0,print=0,thr=24/-10/6/2)"}},
        RowCase{"whisper", "de", {"whisper.whisper_full(16000,lang='de',threads=2,ts=1,tr=0,print=0,thr=24/-10/6/2)"}},
        RowCase{"dolphin", "de", {"dolphin.transcribe_text(16000,'de')"}},
        RowCase{"parakeet", nullptr, {"parakeet.transcribe_segments(16000,0)"}},
        RowCase{"reazonspeech", nullptr, {"parakeet.transcribe_segments(16000,0)"}},
        RowCase{"nemotron", nullptr, {"nemotron.transcribe_timed(16000,null,0)"}},
        RowCase{"nemotron", "de", {"nemotron.set_language('de')", "nemotron.transcribe_timed(16000,null,0)"}},
        RowCase{"lfm2-audio", nullptr, {"lfm2_audio.transcribe_text(16000,null)"}},
        RowCase{"lfm2-audio", "auto", {"lfm2_audio.transcribe_text(16000,'auto')"}},
        RowCase{
            "canary-qwen", "de", {"canary_qwen.set_max_new_tokens(0)", "canary_qwen.transcribe_timed(16000,null,0)"}},
        RowCase{
            "miniomni2",
            "de",
            {"mini_omni2.set_ask(null)", "mini_omni2.set_max_new_tokens(0)", "mini_omni2.transcribe_text(16000,null)"}},
        RowCase{
            "higgs_stt", "de", {kHiggsDe, "higgs_stt.set_max_new_tokens(0)", "higgs_stt.transcribe_text(16000,null)"}},
        RowCase{
            "higgs-stt", "fr", {kHiggsFr, "higgs_stt.set_max_new_tokens(0)", "higgs_stt.transcribe_text(16000,null)"}},
        RowCase{
            "higgs-stt",
            "auto",
            {"higgs_stt.set_ask(null)", "higgs_stt.set_max_new_tokens(0)", "higgs_stt.transcribe_text(16000,null)"}},
        RowCase{"cohere",
                nullptr,
                {"cohere.set_max_new_tokens(0)", "cohere.set_frequency_penalty(0)",
                 "cohere.transcribe_timed(16000,'en',0)"}},
        RowCase{"hubert", nullptr, {"wav2vec2.ctc_model_logits(16000,2)"}},
        RowCase{"data2vec", nullptr, {"wav2vec2.ctc_model_logits(16000,2)"}},
        RowCase{"vibevoice", nullptr, {"vibevoice.transcribe_scored(24000,null)"}},
        RowCase{"voxtral4b",
                nullptr,
                {"voxtral4b.stream_open", "voxtral4b.stream_feed(16000)", "voxtral4b.stream_flush",
                 "voxtral4b.stream_close"}},
        RowCase{"fastconformer-ctc", nullptr, {"canary_ctc.ctc_logits(16000)"}},
        RowCase{"glm",
                "en",
                {"glm_asr.set_ask(null)", "glm_asr.set_max_new_tokens(0)", "glm_asr.transcribe_scored(16000,null)"}},
        RowCase{"glm_asr",
                "de",
                {"glm_asr.set_ask('Please transcribe in German.')", "glm_asr.set_max_new_tokens(0)",
                 "glm_asr.transcribe_scored(16000,null)"}},
        RowCase{
            "kyutai", "de", {"kyutai_stt.set_input_sample_rate(16000)", "kyutai_stt.transcribe_scored(16000,null)"}},
        RowCase{"firered-asr", nullptr, {"firered_asr.transcribe_scored(16000,null)"}},
        RowCase{"moonshine", nullptr, {"moonshine.set_max_new_tokens(0)", "moonshine.transcribe_scored(16000,null)"}},
        RowCase{"omniasr-ctc", nullptr, {"omniasr.transcribe_scored(16000,null)"}},
        RowCase{"granite_nle", nullptr, {"granite_nle.transcribe_text(16000,null)"}},
        RowCase{"funasr",
                "de",
                {"funasr.set_language('de')", "funasr.set_max_new_tokens(0)", "funasr.transcribe_text(16000,null)"}},
        RowCase{"paraformer", "de", {"paraformer.transcribe_text(16000,null)"}},
        RowCase{"ark", "xx", {"ark_asr.set_ask('Transcribe the audio in xx.')", "ark_asr.transcribe_text(16000,null)"}},
        RowCase{"sensevoice", "de", {"sensevoice.transcribe_text(16000,'de')"}},
        RowCase{"moonshine-streaming", nullptr, {"moonshine_streaming.transcribe_scored(16000,null)"}},
        RowCase{"gemma4-e2b", "de", {"gemma4_e2b.set_ask(null)", "gemma4_e2b.transcribe_scored(16000,null)"}},
        RowCase{"mimo",
                "de",
                {"mimo_asr.set_ask('Please transcribe this audio in German.')", "mimo_asr.set_max_new_tokens(0)",
                 "mimo_asr.transcribe_scored(16000,null)"}},
        RowCase{"mimo",
                "auto",
                {"mimo_asr.set_ask(null)", "mimo_asr.set_max_new_tokens(0)", "mimo_asr.transcribe_scored(16000,null)"}},
        RowCase{
            "ark", "tlh", {"ark_asr.set_ask('Transcribe the audio in tlh.')", "ark_asr.transcribe_text(16000,null)"}},
        RowCase{"lfm2-audio", "de", {"lfm2_audio.transcribe_text(16000,'de')"}},
        RowCase{"moss-audio", nullptr, {"moss_audio.transcribe_text(16000,'Transcribe this audio.')"}},
        RowCase{"moss-audio", "de", {"moss_audio.transcribe_text(16000,'Transcribe this audio in German.')"}},
        RowCase{"hojo", nullptr, {"hojo_asr.set_max_new_tokens(0)", "hojo_asr.transcribe_text(16000,null)"}},
        RowCase{"moss-transcribe",
                "en",
                {"moss_transcribe.set_max_new_tokens(0)", "moss_transcribe.transcribe_text(16000,null)"}},
        RowCase{"moss-diarize",
                nullptr,
                {"moss_diarize.set_ask(null)", "moss_diarize.set_max_new_tokens(0)",
                 "moss_diarize.transcribe_text(16000,null)"}}));

// These backends open, yet transcribing with them must give null quietly: nothing on stderr and no
// call into a family.
TEST_F(SessionTest, LoaderFamiliesTranscribeNothing) {
  for (const char* name : {"bark", "sidon", "kokoro", "htdemucs", "m2m100", "qwen3-tts"}) {
    SessionPtr s = open(name);
    ASSERT_NE(s, nullptr);
    w().clear_log();
    // Capture starts after open, so messages from opening don't count. It must be ended by
    // GetCapturedStderr before the next name starts another, since googletest allows one stderr
    // capture at a time.
    testing::internal::CaptureStderr();
    EXPECT_EQ(transcribe(s.get(), one_second()), nullptr) << name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(calls_after_open(w()).empty()) << name;
  }
}

TEST_F(SessionTest, OmniAsrFallsBackToPlainText) {
  SessionPtr s = open("omniasr-llm");
  // The scored call succeeds here but carries no text, and that is what sends this family on to
  // the plain call. The lists in the fake work as queues, with one entry used up per call.
  w().scored = {ScoredOutput{std::nullopt, {}, {}}};
  w().texts = {std::string("fallback")};
  ResultPtr r = transcribe(s.get(), one_second());
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(orvikasr_session_result_segment_text(r.get(), 0), "fallback");
  // The scored call must be tried first, and the plain one must follow with the same samples.
  EXPECT_EQ(calls_after_open(w()),
            (std::vector<std::string>{"omniasr.transcribe_scored(16000,null)", "omniasr.transcribe_text(16000,null)"}));
}

// Hot words reach these families as a sentence put in front of the session's instruction. That
// combined text may last for one transcription, so each step checks both what the family was given
// and what s->ask holds afterwards.
TEST_F(SessionTest, HotWordInstructionIsInPlaceForOneCallOnly) {
  SessionPtr s = open("mini-omni2");
  ASSERT_EQ(orvikasr_session_set_hotwords(s.get(), "alpha, beta", 0.0f), 0);
  ASSERT_NE(transcribe(s.get(), one_second()), nullptr);
  // The sentence ends in a space because the session's own instruction is appended to it. With an
  // empty instruction the space stays at the end.
  EXPECT_TRUE(w().logged("mini_omni2.set_ask('The following words may appear in the audio: alpha, beta. ')"));
  EXPECT_EQ(s->ask, "");

  // A failing family: the instruction is taken back all the same.
  w().texts = {std::nullopt};
  // The queued nullopt makes the family call fail. Without the restore on this path, the hot-word
  // sentence would still be in s->ask at the next call and would be added a second time.
  EXPECT_EQ(transcribe(s.get(), one_second()), nullptr);
  EXPECT_EQ(s->ask, "");

  // An earlier instruction follows the hot-word sentence and comes back afterwards.
  s->ask = "Be brief.";
  // The log still holds the first call's set_ask, so it is cleared before the combined text is
  // looked for.
  w().clear_log();
  ASSERT_NE(transcribe(s.get(), one_second()), nullptr);
  EXPECT_TRUE(w().logged("mini_omni2.set_ask('The following words may appear in the audio: alpha, beta. Be brief.')"));
  EXPECT_EQ(s->ask, "Be brief.");

  // The instruction replaces the language-specific texts.
  SessionPtr g = open("glm");
  orvikasr_session_set_hotwords(g.get(), "gamma", 1.0f);
  w().clear_log();
  // With "de" and no hot words, glm is asked 'Please transcribe in German.' as the row table
  // shows. Here the hot-word text must win over that wording.
  ASSERT_NE(transcribe(g.get(), one_second(), "de"), nullptr);
  EXPECT_TRUE(w().logged("glm_asr.set_ask('The following words may appear in the audio: gamma. ')"));
  SessionPtr m = open("moss-audio");
  orvikasr_session_set_hotwords(m.get(), "gamma", 1.0f);
  w().clear_log();
  ASSERT_NE(transcribe(m.get(), one_second(), "de"), nullptr);
  // This family takes its instruction as the argument of the transcribe call, not through a
  // setter, so the hot-word text has to show up there.
  EXPECT_TRUE(w().logged("moss_audio.transcribe_text(16000,'The following words may appear in the audio: gamma. ')"));
  SessionPtr l = open("lfm2-audio");
  orvikasr_session_set_hotwords(l.get(), "gamma", 1.0f);
  w().clear_log();
  ASSERT_NE(transcribe(l.get(), one_second(), "de"), nullptr);
  // The same argument carries the bare language code 'de' when there are no hot words, so here the
  // instruction takes the place of the language.
  EXPECT_TRUE(w().logged("lfm2_audio.transcribe_text(16000,'The following words may appear in the audio: gamma. ')"));
}

// --- Output shapes -------------------------------------------------------------

TEST_F(SessionTest, TimedWordsKeepFamilyTimes) {
  SessionPtr s = open("nemotron");
  // Two queued results for two transcriptions: the first has text without tokens, the second
  // tokens without text. Each must still give a segment.
  w().timed = {TimedOutput{std::string("no tokens"), {}},
               TimedOutput{std::nullopt, {tok("a", 12, 30, 0.0f), tok("b", 40, 55, 0.7f)}}};
  ResultPtr r = transcribe(s.get(), one_second());
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(orvikasr_session_result_segment_text(r.get(), 0), "no tokens");
  // Without tokens there is no time to take, and the end stays 0. It is not filled in with the
  // length of the input.
  EXPECT_EQ(orvikasr_session_result_segment_t1(r.get(), 0), 0);
  EXPECT_EQ(orvikasr_session_result_n_words(r.get(), 0), 0);
  r = transcribe(s.get(), one_second());
  // A missing text becomes an empty string; it is not rebuilt from the tokens "a" and "b".
  EXPECT_STREQ(orvikasr_session_result_segment_text(r.get(), 0), "");
  EXPECT_EQ(orvikasr_session_result_segment_t0(r.get(), 0), 12);
  // The segment runs from the first token's start to the last token's end, 12 to 55, inside the
  // 100 centiseconds of input.
  EXPECT_EQ(orvikasr_session_result_segment_t1(r.get(), 0), 55);
  // A token probability of exactly 0 is reported as 1, while other values such as 0.7 pass through
  // unchanged.
  EXPECT_FLOAT_EQ(orvikasr_session_result_word_p(r.get(), 0, 0), 1.0f);
  EXPECT_FLOAT_EQ(orvikasr_session_result_word_p(r.get(), 0, 1), 0.7f);
  w().timed = {std::nullopt};
  EXPECT_EQ(transcribe(s.get(), one_second()), nullptr);
}

TEST_F(SessionTest, TimedTokensAreGroupedAndCohereIsLoopFixed) {
  SessionPtr c = open("canary");
  // A leading space opens a new word: " Hel" and "lo" join into "Hello", which runs from 0 to 20,
  // and " world" is the second word.
  w().timed = {TimedOutput{std::string("Hello world"), {tok(" Hel", 0, 10), tok("lo", 10, 20), tok(" world", 30, 40)}}};
  ResultPtr r = transcribe(c.get(), one_second());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(orvikasr_session_result_segment_t0(r.get(), 0), 0);
  // Here the segment covers the whole second of input, although the last token ends at 40. The
  // nemotron segment above takes its end from the tokens instead.
  EXPECT_EQ(orvikasr_session_result_segment_t1(r.get(), 0), 100);
  ASSERT_EQ(orvikasr_session_result_n_words(r.get(), 0), 2);
  EXPECT_STREQ(orvikasr_session_result_word_text(r.get(), 0, 0), "Hello");
  EXPECT_EQ(orvikasr_session_result_word_t1(r.get(), 0, 0), 20);

  SessionPtr co = open("cohere");
  TimedOutput looped{std::string("go go go go go"), {}};
  // Tokens loop along with the text, at 0 to 5, 10 to 15 and so on up to 40 to 45. The repeats
  // must be cut in both places, or the words would no longer match the text: five become three in
  // each.
  for (int i = 0; i < 5; ++i) looped.tokens.push_back(tok(" go", i * 10, i * 10 + 5));
  w().timed = {looped};
  r = transcribe(co.get(), one_second());
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(orvikasr_session_result_segment_text(r.get(), 0), "go go go");
  EXPECT_EQ(orvikasr_session_result_n_words(r.get(), 0), 3);
}

TEST_F(SessionTest, UntimedTokensSpanTheWholeInput) {
  SessionPtr s = open("canary-qwen");
  // Times of -1 mark tokens without timing, so the session has to spread the words over the input
  // itself. Four repeats also trigger the loop cut to three.
  w().timed = {TimedOutput{
      std::string("yes yes yes yes"),
      {tok(" yes", -1, -1, 0.5f), tok(" yes", -1, -1, 0.5f), tok(" yes", -1, -1, 0.5f), tok(" yes", -1, -1, 0.5f)}}};
  ResultPtr r = transcribe(s.get(), one_second());
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(orvikasr_session_result_segment_text(r.get(), 0), "yes yes yes");
  ASSERT_EQ(orvikasr_session_result_n_words(r.get(), 0), 3);
  EXPECT_EQ(orvikasr_session_result_word_t0(r.get(), 0, 0), 0);
  // The third word ends at 100, so the spreading works on the words left after the cut. Had the
  // dropped fourth word kept a share of the time, the third would end earlier.
  EXPECT_EQ(orvikasr_session_result_word_t1(r.get(), 0, 2), 100);
}

// `piece` is the raw vocabulary text of token 7, with the family's own mark for the start of a
// word. `word` is what must be left once the mark is gone and token 8, "x", is joined on.
struct PieceCase {
  const char* backend;
  std::string piece;
  const char* word;
};
void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.backend; }

class PieceTest : public SessionTest, public ::testing::WithParamInterface<PieceCase> {};

// The segment text comes from the family as it is, while the words are built from token ids
// through the piece lookup. The two are checked apart, which is why "text" and "hix" need not
// agree.
TEST_P(PieceTest, ScoredTokensUseTheFamilysPieceRule) {
  const PieceCase& c = GetParam();
  SessionPtr s = open(c.backend);
  // Token 9 gets no piece, so it must add nothing to the word, neither letters nor probability.
  w().pieces = {{7, c.piece}, {8, "x"}};
  w().scored = {ScoredOutput{std::string("text"), {7, 8, 9}, {0.5f, 0.25f, 1.0f}}};
  ResultPtr r = transcribe(s.get(), one_second());
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(orvikasr_session_result_segment_text(r.get(), 0), "text");
  ASSERT_EQ(orvikasr_session_result_n_words(r.get(), 0), 1) << c.backend;
  EXPECT_STREQ(orvikasr_session_result_word_text(r.get(), 0, 0), c.word);
  // Scored outputs carry no times, and the word says so with -1 instead of an estimate.
  EXPECT_EQ(orvikasr_session_result_word_t0(r.get(), 0, 0), -1);
  // The mean of the two tokens that have pieces: (0.5 + 0.25) / 2 = 0.375. Counting token 9 as
  // well would give about 0.583.
  EXPECT_NEAR(orvikasr_session_result_word_p(r.get(), 0, 0), 0.375f, 1e-6f);
}

// Three marks for a word start are covered: U+0120 from byte-level vocabularies, U+2581, and a
// plain space. A hex escape in a C++ literal takes every hex digit that follows it, so a sample
// word starting with a to f would need the literal split after the escape.
INSTANTIATE_TEST_SUITE_P(
    Rules, PieceTest,
    ::testing::Values(PieceCase{"glm", "\xc4\xa0hi", "hix"},  // byte-level "Ġhi"
                      PieceCase{"mimo", "\xc4\xa0hi", "hix"}, PieceCase{"kyutai", "\xe2\x96\x81hi", "hix"},  // "▁hi"
                      PieceCase{"firered", "\xe2\x96\x81hi", "hix"}, PieceCase{"omniasr", "\xe2\x96\x81hi", "hix"},
                      PieceCase{"gemma4-e2b", "\xe2\x96\x81hi", "hix"}, PieceCase{"moonshine", " hi", "hix"},
                      PieceCase{"moonshine-streaming", " hi", "hix"}));

// Unlike omniasr-llm above, this family has no plain-text call to fall back on. A result without
// text and no result at all both end in null.
TEST_F(SessionTest, ScoredResultWithoutTextFails) {
  SessionPtr s = open("firered");
  w().scored = {ScoredOutput{std::nullopt, {1}, {1.0f}}};
  EXPECT_EQ(transcribe(s.get(), one_second()), nullptr);
  w().scored = {std::nullopt};
  EXPECT_EQ(transcribe(s.get(), one_second()), nullptr);
}

TEST_F(SessionTest, CtcFramesOfWav2vec2) {
  SessionPtr s = open("wav2vec2");
  // The strides multiply to 5 * 2 * 2 * 5 * 2 * 5 = 1000, which sets the frame length used for the
  // times below.
  w().w2v_info = {4, {5, 2, 2, 5, 2, 5}, 0};  // 1000 samples per frame: 6.25 cs
  // Zeros will do, as the decoded tokens are scripted in w2v_tokens; the logits just must not be
  // empty.
  w().w2v_logits.assign(4 * 50, 0.0f);
  w().w2v_tokens = {{" ", 1.0f, 0, 0}, {"h", 0.9f, 3, 4}, {"i", 0.8f, 5, 5}, {" ", 1.0f, 6, 6}};
  ResultPtr r = transcribe(s.get(), one_second());
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(orvikasr_session_result_segment_text(r.get(), 0), "hi");
  EXPECT_EQ(w().w2v_beam_width, 1);  // the session's width: greedy
  // Each record is one word, blanks included, frames to centiseconds.
  const struct {
    const char* text;
    // Centiseconds, rounded down, with the end frame included. For "h" in frames 3 to 4 the start
    // is 3 * 6.25 = 18.75, so 18, and the end is (4 + 1) * 6.25 = 31.25, so 31.
    int64_t t0, t1;
  } words[] = {{" ", 0, 6}, {"h", 18, 31}, {"i", 31, 37}, {" ", 37, 43}};
  ASSERT_EQ(orvikasr_session_result_n_words(r.get(), 0), 4);
  for (int32_t j = 0; j < 4; ++j) {
    EXPECT_STREQ(orvikasr_session_result_word_text(r.get(), 0, j), words[j].text) << j;
    EXPECT_EQ(orvikasr_session_result_word_t0(r.get(), 0, j), words[j].t0) << j;
    EXPECT_EQ(orvikasr_session_result_word_t1(r.get(), 0, j), words[j].t1) << j;
  }
  EXPECT_FLOAT_EQ(orvikasr_session_result_word_p(r.get(), 0, 1), 0.9f);
  // The width is read from the session at each call, so a change after opening takes effect on the
  // next transcription.
  s->beam_size = 4;
  r = transcribe(s.get(), one_second());
  EXPECT_EQ(w().w2v_beam_width, 4);

  // Blanks alone are a valid outcome: the text is trimmed to nothing, but a result is still
  // returned. Null is kept for failure, such as the empty logits that follow.
  w().w2v_tokens = {{" ", 1.0f, 0, 0}, {" ", 1.0f, 1, 1}};
  r = transcribe(s.get(), one_second());
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(orvikasr_session_result_segment_text(r.get(), 0), "");
  w().w2v_logits.clear();
  EXPECT_EQ(transcribe(s.get(), one_second()), nullptr);
}

TEST_F(SessionTest, CtcFramesOfCanaryCtcStayInsideTheText) {
  SessionPtr s = open("canary-ctc");
  w().ctc_frame_cs = 8;
  // After the text come ids, probabilities, first and last frames, then each piece's offset and
  // length in the text. Offset 0 with length 6 is " hello" and offset 6 with length 6 is " world".
  // The second piece has length 0, and the fourth starts at 40 in a text of 12 bytes, so reading
  // it would run past the end.
  w().ctc_out = orvikasr::family::CtcDecodeOutput{std::string(" hello world"),
                                                  {1, 2, 3, 4},
                                                  {0.5f, 0.5f, 0.5f, 0.5f},
                                                  {0, 3, 5, 9},
                                                  {1, 4, 6, 9},
                                                  {0, 0, 6, 40},
                                                  {6, 0, 6, 3}};
  ResultPtr r = transcribe(s.get(), one_second());
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(orvikasr_session_result_segment_text(r.get(), 0), " hello world");
  ASSERT_EQ(orvikasr_session_result_n_words(r.get(), 0), 2);  // the empty and the out-of-range pieces are dropped
  // The word loses its leading space, while the segment text above keeps it.
  EXPECT_STREQ(orvikasr_session_result_word_text(r.get(), 0, 0), "hello");
  EXPECT_EQ(orvikasr_session_result_word_t0(r.get(), 0, 0), 0);
  // The last frame is included: (1 + 1) * 8 = 16. For " world", frames 5 to 6 give 40 and (6 + 1)
  // * 8 = 56.
  EXPECT_EQ(orvikasr_session_result_word_t1(r.get(), 0, 0), 16);
  EXPECT_EQ(orvikasr_session_result_word_t0(r.get(), 0, 1), 40);
  EXPECT_EQ(orvikasr_session_result_word_t1(r.get(), 0, 1), 56);
  w().ctc_out = orvikasr::family::CtcDecodeOutput{};
  EXPECT_EQ(transcribe(s.get(), one_second()), nullptr);
  w().ctc_rc = 1;
  EXPECT_EQ(transcribe(s.get(), one_second()), nullptr);
}

TEST_F(SessionTest, WhisperSegmentsDropSpecialTokens) {
  SessionPtr s = open("whisper");
  orvikasr::family::RunSegment seg{" Hi there", 100, 250, {}};
  // Each token holds id, probability, start, end and text. The timestamp mark, the end mark and
  // the token with null text must not become words, which leaves "Hi" and "there".
  seg.tokens = {{50364, 1.0f, 100, 100, "[_TT_0]"},
                {10, 0.9f, 100, 150, " Hi"},
                {11, 0.8f, 150, 160, nullptr},
                {12, 0.7f, 160, 250, " there"},
                {50257, 1.0f, 250, 250, "<|endoftext|>"}};
  // The second segment has a null text and no tokens. It must stay in the result with an empty
  // string, so that the segment count matches the family's.
  w().whisper_out = {seg, orvikasr::family::RunSegment{nullptr, 250, 300, {}}};
  ResultPtr r = transcribe(s.get(), one_second());
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(orvikasr_session_result_n_segments(r.get()), 2);
  EXPECT_EQ(orvikasr_session_result_segment_t0(r.get(), 0), 100);
  ASSERT_EQ(orvikasr_session_result_n_words(r.get(), 0), 2);
  EXPECT_STREQ(orvikasr_session_result_word_text(r.get(), 0, 1), "there");
  EXPECT_STREQ(orvikasr_session_result_segment_text(r.get(), 1), "");
  w().whisper_rc = -1;
  EXPECT_EQ(transcribe(s.get(), one_second()), nullptr);
}

// The family answers with a JSON list. Each entry becomes a segment with times in centiseconds
// held inside the input, and the tokens supply the words.
TEST_F(SessionTest, VibeVoiceTranscriptBecomesTimedSegments) {
  SessionPtr s = open("vibevoice");
  orvikasr_session_set_hotwords(s.get(), "Brelvo", 1.0f);
  w().pieces = {{1, "Hello"}, {2, "\xc4\xa0there"}, {3, "<|speaker|>"}, {4, "Bye"}};
  const std::string transcript =
      R"([{"Start":1.234,"End":-1,"Content":"Hello there"},{"Start":2,"End":12.0,"Content":"Bye"},)"
      R"({"Start":3,"End":2,"Content":"Bye"},{"Start":4,"End":5,"Content":"[silence]"}])";
  // Ten seconds, so times are held at 1000 centiseconds, and the family gets 160000 * 24000 /
  // 16000 = 240000 samples.
  const std::vector<float> ten_s(160000, 0.01f);
  w().scored = {ScoredOutput{transcript, {1, 2, 3, 4}, {0.9f, 0.8f, 1.0f, 0.7f}}};
  ResultPtr r = transcribe(s.get(), ten_s);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(w().logged("vibevoice.transcribe_scored(240000,'Brelvo')"));
  // Four entries give three segments, because "[silence]" is dropped.
  ASSERT_EQ(orvikasr_session_result_n_segments(r.get()), 3);
  EXPECT_STREQ(orvikasr_session_result_segment_text(r.get(), 0), "Hello there");
  EXPECT_EQ(orvikasr_session_result_segment_t0(r.get(), 0), 123);
  // An end of -1 counts as unknown and becomes the end of the input.
  EXPECT_EQ(orvikasr_session_result_segment_t1(r.get(), 0), 1000);
  EXPECT_EQ(orvikasr_session_result_n_words(r.get(), 0), 2);
  EXPECT_EQ(orvikasr_session_result_segment_t1(r.get(), 1), 1000);  // clamped to the slice
  EXPECT_EQ(orvikasr_session_result_segment_t0(r.get(), 2), 300);
  EXPECT_EQ(orvikasr_session_result_segment_t1(r.get(), 2), 300);  // end before start

  // Times far past the slice are clamped to it; NaN and infinities count as
  // absent. None may turn into an arbitrary integer on the way.
  w().scored = {ScoredOutput{R"([{"Start":1e300,"End":1e300,"Content":"Far"},)"
                             R"({"Start":nan,"End":inf,"Content":"Odd"},{"Start":2,"End":-inf,"Content":"Low"}])",
                             {1}, {0.9f}}};
  r = transcribe(s.get(), ten_s);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(orvikasr_session_result_n_segments(r.get()), 3);
  // 1e300 seconds fits no integer type, and converting such a double is undefined in C++. The
  // value therefore has to be limited while it is still floating point.
  EXPECT_EQ(orvikasr_session_result_segment_t0(r.get(), 0), 1000);
  EXPECT_EQ(orvikasr_session_result_segment_t1(r.get(), 0), 1000);
  for (int32_t i = 1; i < 3; ++i) {
    // For entries with unusable numbers the start is checked by its bounds alone; the end must be
    // that of the input.
    EXPECT_GE(orvikasr_session_result_segment_t0(r.get(), i), 0) << i;
    EXPECT_LE(orvikasr_session_result_segment_t0(r.get(), i), orvikasr_session_result_segment_t1(r.get(), i)) << i;
    EXPECT_EQ(orvikasr_session_result_segment_t1(r.get(), i), 1000) << i;
  }

  // Set last, so the parsed transcripts above run without it. With it on, the JSON comes back
  // untouched as one segment over the whole input.
  ScopedEnv raw("ORVIKASR_VIBEVOICE_RAW_TRANSCRIPT", "1");
  w().scored = {ScoredOutput{transcript, {1, 2}, {0.9f, 0.8f}}};
  r = transcribe(s.get(), ten_s);
  ASSERT_EQ(orvikasr_session_result_n_segments(r.get()), 1);
  EXPECT_EQ(std::string(orvikasr_session_result_segment_text(r.get(), 0)), transcript);
  EXPECT_EQ(orvikasr_session_result_segment_t1(r.get(), 0), 1000);
}

// Going from 16 to 24 kHz turns 4 samples into 6, and output i reads input position i * 2 / 3.
// Output 1 lies at 0.667 between 0 and 1; output 5 lies at 3.33, beyond the last index 3.
TEST(VibeVoiceResample, LinearInterpolationTo24k) {
  const float in[4] = {0.0f, 1.0f, 2.0f, 3.0f};
  const std::vector<float> out = resample_to_24k(in, 4, 16000);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_FLOAT_EQ(out[1], 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(out[5], 3.0f);  // the last input sample is reused past the end
}

TEST_F(SessionTest, Voxtral4bStreamText) {
  SessionPtr s = open("voxtral4b");
  w().stream_text = "streamed words";
  // The stream reports seconds, the result holds centiseconds: 0.5 becomes 50.
  w().stream_start = 0.5;
  w().stream_end = 1.257;
  ResultPtr r = transcribe(s.get(), one_second());
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(orvikasr_session_result_segment_text(r.get(), 0), "streamed words");
  EXPECT_EQ(orvikasr_session_result_segment_t0(r.get(), 0), 50);
  // The stream's end of 1.257 s lies past the second of input: held at its end.
  EXPECT_EQ(orvikasr_session_result_segment_t1(r.get(), 0), 100);
  w().stream_flush_rc = 0;  // text was produced, but decoding did not complete
  w().clear_log();
  // Text from an unfinished stream must not pass for a full transcript, so the result is null even
  // though stream_text is still set.
  EXPECT_EQ(transcribe(s.get(), one_second()), nullptr);
  // The stream has to be closed on the failing path too. The log was cleared just before, so this
  // entry belongs to the failed call.
  EXPECT_TRUE(w().logged("voxtral4b.stream_close"));
}

// --- Instruction texts ------------------------------------------------------------

TEST(Instructions, FirstApplicableColumnWins) {
  const InstructionWording full{
      .before = "Say it in ", .after = ", please.", .without_language = "Say it.", .implied_language = "en"};
  // Fields left out keep their defaults: the sentence ends in "." as "In English." shows, no
  // language is implied, and without a language there is no instruction.
  const InstructionWording bare{.before = "In "};
  struct Case {
    const InstructionWording* wording;
    const char* ask;
    const char* language;
    // nullopt means that no instruction is given, which is different from an empty one.
    std::optional<std::string> want;
  };
  for (const Case& c : {
           // The cases follow the order of precedence. The caller's own text wins even over a
           // language, the implied language gives nothing, another language is put into the
           // sentence by name, and "auto", an empty string and null all count as no language.
           Case{&full, "Ask.", "de", "Ask."},
           Case{&full, "Ask.", nullptr, "Ask."},
           Case{&full, "", "fr", "Say it in French, please."},
           Case{&full, "", "tlh", "Say it in tlh, please."},  // a code without a name stands for itself
           Case{&full, "", "en", std::nullopt},
           Case{&full, "", "auto", "Say it."},
           Case{&full, "", "", "Say it."},
           Case{&full, "", nullptr, "Say it."},
           Case{&bare, "", "en", "In English."},
           Case{&bare, "", "auto", std::nullopt},
           Case{&bare, "", nullptr, std::nullopt},
       }) {
    EXPECT_EQ(worded_instruction(*c.wording, c.ask, c.language), c.want)
        << "'" << c.ask << "' " << (c.language != nullptr ? c.language : "null");
  }
}

}  // namespace
