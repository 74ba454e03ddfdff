// The transcription entry: argument checks, the language check of
// single-language backends, auto-chunking at quiet points with slice times
// shifted onto the whole input (untimed words kept untimed, no time past
// the input's end), lost slices, loop repair and long inputs.
#include <algorithm>
#include <limits>

#include "session_fixture.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using fake::Slot;
using session_test::ResultPtr;
using session_test::SessionPtr;
using session_test::SessionTest;
using session_test::tok;

// The sample counts the family saw, in call order.
std::vector<int32_t> text_call_lengths(fake::World& w) {
  // The fake world logs calls as strings, and a text call holds the name of the family, then
  // ".transcribe_text(" and the sample count. Entries without that marker, such as opens or
  // transcribe_segments calls, are skipped, so an empty list means no text call was made.
  std::vector<int32_t> out;
  for (const auto& c : w.calls()) {
    const size_t p = c.find(".transcribe_text(");
    // 17 is the length of the marker searched for above, so the substring begins at the first
    // digit of the count. stoi stops at the first character that is no digit, which leaves out
    // whatever follows the number.
    if (p != std::string::npos) out.push_back(std::stoi(c.substr(p + 17)));
  }
  return out;
}

// Four unusable inputs: no session, no samples, a count of zero and a negative count. Besides the
// null result, the silence is part of the contract here, unlike the refusals tested further down,
// which have to explain themselves on standard error.
TEST_F(SessionTest, NullArgumentsGiveNullSilently) {
  SessionPtr s = open("paraformer");
  const std::vector<float> pcm(1600, 0.0f);
  // The capture starts after the session is open, so nothing that opening prints can disturb the
  // comparison with an empty string.
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr_session_transcribe(nullptr, pcm.data(), 1600), nullptr);
  EXPECT_EQ(orvikasr_session_transcribe(s.get(), nullptr, 1600), nullptr);
  EXPECT_EQ(orvikasr_session_transcribe(s.get(), pcm.data(), 0), nullptr);
  EXPECT_EQ(orvikasr_session_transcribe_lang(s.get(), pcm.data(), -5, "en"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A NaN or an infinity anywhere in the audio is refused before any family
// sees it; huge finite samples still reach the family.
struct NonFiniteCase {
  // Shown by PrintTo and used as the suffix of the test name, so it has to be unique and made of
  // letters, digits and underscores.
  const char* name;
  float value;
  // Index of the sample that gets the value; the test buffer has 16000 samples, so 15999 is the
  // largest that fits.
  size_t at;
  bool refused;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const NonFiniteCase& c, std::ostream* os) { *os << c.name; }

class NonFiniteTest : public SessionTest, public ::testing::WithParamInterface<NonFiniteCase> {};

// Plants one special value in an otherwise quiet second of audio and checks both ends: what the
// caller gets and what the family's call log holds.
TEST_P(NonFiniteTest, NonFiniteSamplesNeverReachTheFamily) {
  const NonFiniteCase& c = GetParam();
  SessionPtr s = open("paraformer");
  ASSERT_NE(s, nullptr);
  std::vector<float> pcm(16000, 0.01f);
  pcm[c.at] = c.value;
  testing::internal::CaptureStderr();
  ResultPtr r = transcribe(s.get(), pcm);
  const std::string err = testing::internal::GetCapturedStderr();
  // Both checks work in two directions. A refused case needs a null result and no text call, while
  // the huge finite case needs a result and a logged call.
  EXPECT_EQ(r == nullptr, c.refused);
  EXPECT_EQ(text_call_lengths(w()).empty(), c.refused);
  if (c.refused) {
    EXPECT_NE(err.find("non-finite sample"), std::string::npos) << err;
    // The space after the index is needed: for index 1, "at sample 1" without it would also match
    // a message that names sample 15999.
    EXPECT_NE(err.find("at sample " + std::to_string(c.at) + " "), std::string::npos) << err;
  }
}

// The first and the last index catch a scan that starts late or stops early, and the negated NaN
// differs from the plain one in its sign bit. 1e30 is finite in a float, but its square is not, so
// a check that summed squares in float would wrongly refuse it.
INSTANTIATE_TEST_SUITE_P(
    Samples, NonFiniteTest,
    ::testing::Values(NonFiniteCase{"nan_first", std::numeric_limits<float>::quiet_NaN(), 0, true},
                      NonFiniteCase{"nan_last", -std::numeric_limits<float>::quiet_NaN(), 15999, true},
                      NonFiniteCase{"inf", std::numeric_limits<float>::infinity(), 7000, true},
                      NonFiniteCase{"minus_inf", -std::numeric_limits<float>::infinity(), 1, true},
                      NonFiniteCase{"huge_finite", 1e30f, 7000, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct LanguageCase {
  const char* backend;
  const char* model_name;
  // Null is a case of its own: the session gets a null language pointer.
  const char* language;
  bool accepted;
};
// A null char pointer must not be streamed, hence the replacement text.
void PrintTo(const LanguageCase& c, std::ostream* os) {
  *os << c.backend << " " << c.model_name << " " << (c.language != nullptr ? c.language : "null");
}

class LanguageTest : public SessionTest, public ::testing::WithParamInterface<LanguageCase> {};

// Opens by explicit backend and path, because the file name takes part in the decision: with the
// moonshine backend "de" is refused for moonshine-base.gguf and accepted for
// moonshine-base-de.gguf.
TEST_P(LanguageTest, SingleLanguageBackendsRefuseOthers) {
  const LanguageCase& c = GetParam();
  const std::string path = (dir_ / c.model_name).string();
  SessionPtr s(orvikasr_session_open_explicit(path.c_str(), c.backend, 1));
  ASSERT_NE(s, nullptr);
  testing::internal::CaptureStderr();
  ResultPtr r = transcribe(s.get(), std::vector<float>(1600, 0.1f), c.language);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r != nullptr, c.accepted) << c.backend << " " << (c.language ? c.language : "null");
  // "-only" is the part of the refusal that names the backend's single language. An accepted
  // language must leave no such text, and a refused one must print it, so a null result for some
  // other reason does not pass.
  EXPECT_EQ(err.find("-only") != std::string::npos, !c.accepted) << err;
}

// gigaam takes its language as a code, as a full name, as "auto" or as null, and refuses the
// unknown code "xx" just like the known "en". For moonshine the language suffix may follow a
// hyphen or an underscore. The paraformer row shows a backend without the restriction.
INSTANTIATE_TEST_SUITE_P(
    Table, LanguageTest,
    ::testing::Values(LanguageCase{"gigaam", "m.gguf", "ru", true}, LanguageCase{"gigaam", "m.gguf", "russian", true},
                      LanguageCase{"gigaam", "m.gguf", "xx", false}, LanguageCase{"gigaam", "m.gguf", "en", false},
                      LanguageCase{"gigaam", "m.gguf", "auto", true}, LanguageCase{"gigaam", "m.gguf", "", true},
                      LanguageCase{"gigaam", "m.gguf", nullptr, true},
                      LanguageCase{"moonshine", "moonshine-base.gguf", "de", false},
                      LanguageCase{"moonshine", "moonshine-base.gguf", "english", true},
                      LanguageCase{"moonshine", "moonshine-base.gguf", "auto", true},
                      LanguageCase{"moonshine", "moonshine-base-de.gguf", "de", true},
                      LanguageCase{"moonshine", "moonshine_ar.gguf", "ar", true},
                      LanguageCase{"moonshine-streaming", "stream.gguf", "fr", false},
                      LanguageCase{"moss-transcribe", "m.gguf", "en", true},
                      LanguageCase{"moss-transcribe", "m.gguf", "de", false},
                      LanguageCase{"paraformer", "m.gguf", "de", true}));

// Pins the whole refusal message, then the behaviour of the check when full language names cannot
// be looked up.
TEST_F(SessionTest, RefusalMessageAndTextComparisonWithoutLanguageTable) {
  SessionPtr s = open("moss-transcribe");
  testing::internal::CaptureStderr();
  EXPECT_EQ(transcribe(s.get(), std::vector<float>(1600, 0.1f), "de"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "orvikasr[session]: backend 'moss-transcribe' is en-only and cannot transcribe 'de'; set language to "
            "'en' or 'auto', or pick a multilingual backend\n");

  // Without the Whisper language table, only the two-letter code itself passes.
  const orvikasr::family::FamilyOps* whisper = orvikasr::family::install(Slot::whisper, nullptr);
  // The whisper slot is empty by now; install returned the table that was there, and it is kept
  // for putting back.
  SessionPtr g = open("gigaam");
  testing::internal::CaptureStderr();
  const bool full_name = transcribe(g.get(), std::vector<float>(1600, 0.1f), "russian") != nullptr;
  const bool code = transcribe(g.get(), std::vector<float>(1600, 0.1f), "ru") != nullptr;
  testing::internal::GetCapturedStderr();
  // The two outcomes are held in bools so that the saved table is back in its slot before any
  // check on them runs.
  orvikasr::family::install(Slot::whisper, whisper);
  EXPECT_FALSE(full_name);
  EXPECT_TRUE(code);
}

// The tone lasts 45 s, or 720000 samples, which is above the 30 s that pass uncut. The 1600 zeros
// form the one planted quiet place, so the cut is predictable: slices of 436800 and 283200
// samples.
TEST_F(SessionTest, LongInputIsCutAtThePlantedQuietFrame) {
  SessionPtr s = open("paraformer");
  std::vector<float> pcm = session_test::tone(45.0);
  const size_t quiet = 436800;  // 27.3 s: a frame of the search window that starts at 25 s
  std::fill(pcm.begin() + quiet, pcm.begin() + quiet + 1600, 0.0f);
  // The fake family hands out these texts one per call, in order, so the text of a segment tells
  // which slice it came from.
  w().texts = {std::string("first"), std::string("second")};
  ResultPtr r = transcribe(s.get(), pcm);
  ASSERT_NE(r, nullptr);
  // The first length equals the start of the zeros: the cut falls before the quiet frame, and the
  // silence goes to the second slice.
  EXPECT_EQ(text_call_lengths(w()), (std::vector<int32_t>{436800, 720000 - 436800}));
  ASSERT_EQ(orvikasr_session_result_n_segments(r.get()), 2);
  EXPECT_STREQ(orvikasr_session_result_segment_text(r.get(), 1), "second");
  // Times are in hundredths of a second: 436800 * 100 / 16000 = 2730. The second segment starts
  // where the first ends and stops at 4500, the end of the whole input rather than of its own
  // slice.
  EXPECT_EQ(orvikasr_session_result_segment_t0(r.get(), 0), 0);
  EXPECT_EQ(orvikasr_session_result_segment_t1(r.get(), 0), 2730);
  EXPECT_EQ(orvikasr_session_result_segment_t0(r.get(), 1), 2730);
  EXPECT_EQ(orvikasr_session_result_segment_t1(r.get(), 1), 4500);
}

// Inputs that must reach the family in one piece: one exactly at the limit, longer ones with
// chunking switched off, and long ones for backends that take the whole input in a segments call.
TEST_F(SessionTest, WhenInputIsNotSliced) {
  {
    SessionPtr s = open("paraformer");
    ASSERT_NE(transcribe(s.get(), session_test::tone(30.0)), nullptr);  // exactly 480000 samples
    // 30 s is still one call, so the limit itself counts as short enough.
    EXPECT_EQ(text_call_lengths(w()), std::vector<int32_t>{480000});
  }
  {
    ScopedEnv off("ORVIKASR_SESSION_AUTOCHUNK", "0");
    // The log outlives the sessions of this test, so it is cleared before each further part;
    // otherwise the call of the part before would be in the list too.
    w().clear_log();
    SessionPtr s = open("paraformer");
    ASSERT_NE(transcribe(s.get(), session_test::tone(40.0)), nullptr);
    EXPECT_EQ(text_call_lengths(w()), std::vector<int32_t>{640000});
  }
  {
    ScopedEnv off("ORVIKASR_SESSION_AUTOCHUNK", "off");  // no leading integer: off
    w().clear_log();
    SessionPtr s = open("paraformer");
    ASSERT_NE(transcribe(s.get(), session_test::tone(40.0)), nullptr);
    EXPECT_EQ(text_call_lengths(w()), std::vector<int32_t>{640000});
  }
  // Both names end up in the same family, as the log shows. Ten minutes, 600 * 16000 = 9600000
  // samples, arrive in a single call although chunking is left on. The log is cleared before the
  // open, which is why the open entry is expected as well.
  for (const char* name : {"parakeet", "reazonspeech"}) {
    w().clear_log();
    SessionPtr s = open(name);
    ASSERT_NE(transcribe(s.get(), session_test::tone(600.0)), nullptr);
    EXPECT_EQ(w().calls(), (std::vector<std::string>{"parakeet.open", "parakeet.transcribe_segments(9600000,0)"}));
  }
}

// The session is opened before the variable is set and the chunk length still changes, so the
// switch is not fixed at open time.
TEST_F(SessionTest, ChunkLengthSwitches) {
  SessionPtr s = open("paraformer");
  {
    ScopedEnv c("ORVIKASR_SESSION_CHUNK_SECONDS", "2");  // raised to 5
    ASSERT_NE(transcribe(s.get(), session_test::tone(12.0)), nullptr);
    const std::vector<int32_t> lens = text_call_lengths(w());
    // Five seconds are 80000 samples, and 192000 / 80000 = 2.4, so three slices are the fewest
    // possible. Cuts at quiet points may make slices shorter and add more, hence a lower bound.
    ASSERT_GE(lens.size(), 3u);
    int64_t sum = 0;
    for (int32_t n : lens) {
      EXPECT_LE(n, 80000);
      sum += n;
    }
    // The lengths add up to 12 s of input, so the slices neither drop samples nor send some twice.
    EXPECT_EQ(sum, 192000);
  }
  // Moonshine's 20 s chunks only with the per-backend switch.
  SessionPtr m = open("moonshine");
  // The chunk length variable went out of scope with the block above, so the 25 s input is
  // measured against the usual 30 s and stays whole.
  w().clear_log();
  ASSERT_NE(transcribe(m.get(), session_test::tone(25.0)), nullptr);
  EXPECT_EQ(w().calls().size(), 2u);  // set_max_new_tokens + one call
  // With this switch the same 25 s exceed moonshine's 20 s and are cut in two. Each slice logs a
  // token limit and a call, so the log grows from two entries to four.
  ScopedEnv per("ORVIKASR_SESSION_PERBACKEND_CHUNK", "1");
  w().clear_log();
  ASSERT_NE(transcribe(m.get(), session_test::tone(25.0)), nullptr);
  EXPECT_EQ(w().calls().size(), 4u);  // two slices
}

TEST_F(SessionTest, LostSlicesAreReportedAndAllLostGivesNull) {
  SessionPtr s = open("paraformer");
  // An empty optional makes that call of the family fail; here the first slice is lost and the
  // second survives.
  w().texts = {std::nullopt, std::string("kept")};
  testing::internal::CaptureStderr();
  ResultPtr r = transcribe(s.get(), session_test::tone(45.0));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(r, nullptr);
  // The lost slice leaves no empty segment behind, so the surviving one has index 0.
  ASSERT_EQ(orvikasr_session_result_n_segments(r.get()), 1);
  EXPECT_STREQ(orvikasr_session_result_segment_text(r.get(), 0), "kept");
  // The surviving text keeps its place in the input instead of moving to zero. A plain tone has no
  // planted quiet place, so only the start of the cut search, 25 s, is certain.
  EXPECT_GE(orvikasr_session_result_segment_t0(r.get(), 0), 2500);
  EXPECT_NE(err.find("1 of 2 slices failed"), std::string::npos) << err;

  w().texts = {std::nullopt, std::nullopt};
  testing::internal::CaptureStderr();
  // With nothing left there is no result at all, and the message still counts the slices.
  EXPECT_EQ(transcribe(s.get(), session_test::tone(45.0)), nullptr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("2 of 2 slices failed"), std::string::npos) << err;

  // Unsliced input: a failing family gives null.
  w().texts = {std::nullopt};
  EXPECT_EQ(transcribe(s.get(), session_test::tone(3.0)), nullptr);
}

TEST_F(SessionTest, SlicedPathRepairsWordLoopsAndShiftsWords) {
  SessionPtr s = open("gigaam");
  // Runs for each slice and returns the same output, with times counted from the start of the
  // slice: four rounds of two words, the last ending at 390, well inside both slices.
  w().on_timed = [](const float*, int32_t, int64_t) {
    orvikasr::family::TimedOutput out{std::string("hello world hello world hello world hello world"), {}};
    for (int i = 0; i < 4; ++i) {
      out.tokens.push_back(tok("hello", 100 * i, 100 * i + 40));
      out.tokens.push_back(tok("world", 100 * i + 50, 100 * i + 90));
    }
    return std::optional<orvikasr::family::TimedOutput>(out);
  };
  ResultPtr r = transcribe(s.get(), session_test::tone(45.0), "ru");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(orvikasr_session_result_n_segments(r.get()), 2);
  // Four rounds of "hello world" shrink to two, and text and word list are cut alike: 4 words
  // remain of 8.
  EXPECT_STREQ(orvikasr_session_result_segment_text(r.get(), 0), "hello world hello world");
  EXPECT_EQ(orvikasr_session_result_n_words(r.get(), 0), 4);
  const int64_t offset = orvikasr_session_result_segment_t0(r.get(), 1);
  EXPECT_GE(offset, 2500);
  // Word 1 sits at 50 within its slice, so on the whole input it has to be the start of the second
  // segment plus 50.
  EXPECT_EQ(orvikasr_session_result_word_t0(r.get(), 1, 1), offset + 50);

  // The same input with the repair switched off keeps all 8 words, which shows that the shorter
  // list above comes from the repair and not from slicing.
  ScopedEnv off("ORVIKASR_NGRAM_LOOPFIX_OFF", "1");
  ResultPtr raw = transcribe(s.get(), session_test::tone(45.0));
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(orvikasr_session_result_n_words(raw.get(), 0), 8);
}

// A time of -1 marks a word without timing. Shifting it like a real time would turn it into, say,
// -1 + 2500 = 2499, which a caller could not tell from a measured value.
TEST_F(SessionTest, SlicedPathLeavesUntimedWordsUntimed) {
  SessionPtr s = open("gigaam");
  w().on_timed = [](const float*, int32_t, int64_t) {
    return std::optional<orvikasr::family::TimedOutput>(
        orvikasr::family::TimedOutput{std::string("timed untimed"), {tok("timed", 10, 40), tok("untimed", -1, -1)}});
  };
  ResultPtr r = transcribe(s.get(), session_test::tone(45.0), "ru");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(orvikasr_session_result_n_segments(r.get()), 2);
  // The second slice is the telling one, since the offset of the first is zero and a shift would
  // leave -1 unchanged there.
  for (int32_t seg = 0; seg < 2; ++seg) {
    SCOPED_TRACE(seg);
    ASSERT_EQ(orvikasr_session_result_n_words(r.get(), seg), 2);
    EXPECT_EQ(orvikasr_session_result_word_t0(r.get(), seg, 1), -1);
    EXPECT_EQ(orvikasr_session_result_word_t1(r.get(), seg, 1), -1);
  }
  EXPECT_GE(orvikasr_session_result_word_t0(r.get(), 1, 0), 2500 + 10);
}

TEST_F(SessionTest, NoTimePassesTheEndOfTheAudio) {
  // Timestamp tokens of a decoder may run far beyond a short input.
  SessionPtr s = open("gigaam");
  // The audio lasts 4 s, or 400 hundredths. The first word crosses that end and the second lies
  // wholly behind it.
  w().timed = {orvikasr::family::TimedOutput{std::string("over run"), {tok("over", 100, 900), tok("run", 1000, 1308)}}};
  ResultPtr r = transcribe(s.get(), session_test::tone(4.0), "ru");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(orvikasr_session_result_n_segments(r.get()), 1);
  EXPECT_EQ(orvikasr_session_result_segment_t1(r.get(), 0), 400);
  EXPECT_EQ(orvikasr_session_result_word_t0(r.get(), 0, 0), 100);
  EXPECT_EQ(orvikasr_session_result_word_t1(r.get(), 0, 0), 400);
  // Start and end are both clamped to 400: the late word is kept with zero length, and its end
  // does not come before its start.
  EXPECT_EQ(orvikasr_session_result_word_t0(r.get(), 0, 1), 400);
  EXPECT_EQ(orvikasr_session_result_word_t1(r.get(), 0, 1), 400);
}

TEST_F(SessionTest, LongInputTimesUseSixtyFourBits) {
  ScopedEnv off("ORVIKASR_SESSION_AUTOCHUNK", "0");
  SessionPtr s = open("paraformer");
  // 23 minutes are 22080000 samples, and times 100 that is 2208000000, above the 32-bit maximum of
  // 2147483647; 22 minutes would still fit. With chunking off, a single segment has to carry the
  // full length, 138000.
  const std::vector<float> pcm(static_cast<size_t>(23 * 60 * 16000), 0.0f);  // n * 100 > INT32_MAX
  ResultPtr r = transcribe(s.get(), pcm);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(orvikasr_session_result_segment_t1(r.get(), 0), 23 * 60 * 100);
}

// Index mistakes and null results give harmless values instead of a crash. Texts come back as an
// empty string rather than null, times and counts as 0.
TEST_F(SessionTest, AccessorsGiveNeutralValuesOutOfRange) {
  SessionPtr s = open("gigaam");
  w().timed = {orvikasr::family::TimedOutput{std::string("a b"), {tok("a", 0, 10, 0.5f), tok("b", 20, 30, 0.0f)}}};
  ResultPtr r = transcribe(s.get(), std::vector<float>(1600, 0.1f));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(orvikasr_session_result_n_words(r.get(), 0), 2);
  EXPECT_FLOAT_EQ(orvikasr_session_result_word_p(r.get(), 0, 1), 1.0f);  // p <= 0 reads as 1
  // The result has words 0 and 1, so index 2 is the first one outside. It reads as -1, distinct
  // from the 1 that an existing word without a usable probability gets.
  EXPECT_FLOAT_EQ(orvikasr_session_result_word_p(r.get(), 0, 2), -1.0f);
  EXPECT_EQ(orvikasr_session_result_segment_t0(r.get(), -1), 0);
  EXPECT_EQ(orvikasr_session_result_segment_t1(r.get(), 1), 0);
  EXPECT_STREQ(orvikasr_session_result_segment_text(r.get(), 5), "");
  EXPECT_STREQ(orvikasr_session_result_word_text(r.get(), 0, -1), "");
  EXPECT_EQ(orvikasr_session_result_word_t0(r.get(), 1, 0), 0);
  EXPECT_EQ(orvikasr_session_result_word_t1(nullptr, 0, 0), 0);
  EXPECT_EQ(orvikasr_session_result_n_segments(nullptr), 0);
  EXPECT_EQ(orvikasr_session_result_n_words(r.get(), 3), 0);
  // A result outlives its session.
  s.reset();
  // The session is already gone here, so the result must own its strings instead of pointing into
  // the session.
  EXPECT_STREQ(orvikasr_session_result_word_text(r.get(), 0, 0), "a");
}

}  // namespace
