/*
 * Checks the forced aligner with hand-written logits, so that each expected word time can be read
 * off a string with one character per frame. `scripted` turns such a string into logits, `align`
 * runs them with the vocabulary of `upper_vocab`, and `expect_word` compares the times in frames.
 * The later alignment tests add synthetic audio from `tone`, which lets the aligner move a word's
 * start or end away from the path. The rest covers the thread that runs an alignment job and the
 * text helpers for ideographs and spaces.
 */
#include "core/alignment/ctc_align.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo::alignment {
namespace {

using transcript::WordTimestamp;

constexpr float kFrame = 0.02f;
// The float widened to double, not the literal 0.02. The two differ by about 4.5e-10, which at
// frame 30 is already some 1.3e-8, more than the 1e-9 that expect_word allows.
const double kF = static_cast<double>(kFrame);

// Blank 0, "|" (space) 1, then the uppercase letters from 2.
CharVocabulary upper_vocab() {
  CharVocabulary v{{U' ', 1}};
  // A is 2 and Z is 27, which makes 28 classes with the blank and the space, the default of
  // `scripted`.
  for (char32_t c = U'A'; c <= U'Z'; ++c) v[c] = 2 + static_cast<std::uint32_t>(c - U'A');
  return v;
}

// Must agree with upper_vocab: 'H' is 2 + 7 = 9 in both. Characters other than '_', '|' and A-Z
// give an index outside the row.
std::uint32_t id(char c) { return c == '_' ? 0 : c == '|' ? 1 : 2 + static_cast<std::uint32_t>(c - 'A'); }

// One frame per character of `script` ("_" the blank, "|" the space, A-Z):
// that class scores 8, every other 0.
Wav2vec2Logits scripted(std::string_view script, std::size_t classes = 28, float frame = kFrame) {
  Wav2vec2Logits lg;
  lg.frames = script.size();
  lg.classes = classes;
  lg.blank = 0;
  lg.frame_duration = frame;
  lg.values.assign(lg.frames * classes, 0.0f);
  // Values are stored frame by frame, so frame t begins at t * classes.
  for (std::size_t t = 0; t < script.size(); ++t) lg.values[t * classes + id(script[t])] = 8.0f;
  return lg;
}

std::vector<WordTimestamp> align(std::string_view text, const Wav2vec2Logits& lg,
                                 const std::vector<float>& samples = {}, const std::vector<SpeechRange>& ranges = {}) {
  auto r = align_words_with_logits(text, samples, upper_vocab(), lg, ranges);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  // An error becomes an empty list after the failed expectation, so a caller's ASSERT_EQ on the
  // size stops the test before it indexes a word.
  return r.ok() ? *r : std::vector<WordTimestamp>{};
}

// `end_frames` is exclusive: a word whose last frame is 8 ends at 9.
void expect_word(const WordTimestamp& w, std::string_view text, double start_frames, double end_frames) {
  EXPECT_EQ(w.word, text);
  EXPECT_NEAR(w.start, start_frames * kF, 1e-9) << text;
  EXPECT_NEAR(w.end, end_frames * kF, 1e-9) << text;
  EXPECT_FALSE(w.confidence.has_value());
}

TEST(CtcAlign, HelloWorldFindsUppercaseLettersAndOneSpaceTarget) {
  //                             0123456789012345678
  const auto words = align("Hello world", scripted("_HHEL_LOO|WWORLD__"));
  ASSERT_EQ(words.size(), 2u);
  // H starts at frame 1 and the last O is frame 8. The word keeps its trailing space as text, but
  // the space's own frame 9 is not part of its time.
  expect_word(words[0], "Hello ", 1, 9);
  expect_word(words[1], "world", 10, 16);
}

TEST(CtcAlign, DoubledLetterNeedsABlankBetween) {
  // Repeated frames of one class collapse into one letter, so "LL" can spell only a single L. Two
  // equal targets need at least three frames.
  EXPECT_EQ(align_words_with_logits("ll", {}, upper_vocab(), scripted("LL"), {}).error(), "CTC 回溯失败");
  const auto words = align("ll", scripted("L_L"));
  ASSERT_EQ(words.size(), 1u);
  expect_word(words[0], "ll", 0, 3);
}

TEST(CtcAlign, TooFewFramesFail) {
  // Five targets, two of them equal neighbours, need at least six frames; three are given.
  auto r = align_words_with_logits("Hello", {}, upper_vocab(), scripted("HEL"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "CTC 回溯失败");
}

TEST(CtcAlign, ATieBetweenLastBlankAndLastTargetEndsOnTheTarget) {
  // The script only sets the shape, two frames of 28 classes. The expected start of 0 also settles
  // the other tie: staying on the letter for both frames wins over blank, then letter.
  Wav2vec2Logits lg = scripted("__");
  std::fill(lg.values.begin(), lg.values.end(), 0.0f);  // every class equally likely
  const auto words = align("a", lg);
  ASSERT_EQ(words.size(), 1u);
  expect_word(words[0], "a", 0, 2);  // ending on the blank would give [0, 1)
}

TEST(CtcAlign, PunctuationIsAWordOfItsOwnAtThePreviousEnd) {
  const auto words = align("ok, go", scripted("OK_GO"));
  ASSERT_EQ(words.size(), 3u);
  expect_word(words[0], "ok", 0, 2);
  expect_word(words[1], ", ", 2, 2);  // the blank after the mark is the boundary before "go"
  expect_word(words[2], "go", 3, 5);
  const auto lead = align("¿go", scripted("GO"));
  ASSERT_EQ(lead.size(), 2u);
  // There is no earlier word whose end it could take.
  expect_word(lead[0], "¿", 0, 0);  // unmapped at the block start: 0
}

TEST(CtcAlign, ApostropheBetweenLettersIsContent) {
  CharVocabulary v = upper_vocab();
  // 28 is the first index after Z, hence the 29 classes used with this vocabulary.
  v[U'\''] = 28;
  Wav2vec2Logits lg = scripted("DON_T", 29);
  // `id` has no character for the apostrophe, so the script holds a blank in its place and the
  // score is moved by hand from class 0 to class 28 of frame 3.
  lg.values[3 * 29 + 0] = 0.0f;
  lg.values[3 * 29 + 28] = 8.0f;  // frame 3 is the apostrophe
  auto r = align_words_with_logits("don't", {}, v, lg, {});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  expect_word((*r)[0], "don't", 0, 5);

  // A leading quote is punctuation even when the vocabulary has it.
  auto tis = align_words_with_logits("'tis", {}, v, scripted("TIS", 29), {});
  ASSERT_TRUE(tis.ok());
  ASSERT_EQ(tis->size(), 1u);  // "'" starts an ASCII word, so it joins it, unaligned
  expect_word((*tis)[0], "'tis", 0, 3);
}

TEST(CtcAlign, IdeographsAreWordsOfTheirOwn) {
  CharVocabulary v{{U'中', 1}, {U'文', 2}};
  Wav2vec2Logits lg;
  lg.frames = 3;
  lg.classes = 3;
  lg.frame_duration = kFrame;
  // Three rows of three: frame 0 favours the blank, frame 1 the first ideograph and frame 2 the
  // second.
  lg.values = {8, 0, 0, 0, 8, 0, 0, 0, 8};
  auto r = align_words_with_logits("中文", {}, v, lg, {});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  expect_word((*r)[0], "中", 1, 2);
  expect_word((*r)[1], "文", 2, 3);
}

// A word of a script written with spaces stays one word, accents, vowel
// signs, points and marks included, whatever the aligner maps of it; the
// letters of scripts without spaces are words of their own, each with its
// marks. Only "A" is in the vocabulary: the rest is timed at its end.
TEST(CtcAlign, WordsOfEveryScriptStayWhole) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"résumé über", {"résumé ", "über"}},
      {"Größe, schön.", {"Größe", ", ", "schön", "."}},
      {"идём домой.", {"идём ", "домой", "."}},
      {"Tiếng Việt", {"Tiếng ", "Việt"}},
      {"नमस्ते दुनिया।", {"नमस्ते ", "दुनिया", "।"}},
      {"안녕하세요 여러분", {"안녕하세요 ", "여러분"}},
      {"iPhone을 써요", {"iPhone을 ", "써요"}},
      {"שָׁלוֹם לְךָ", {"שָׁלוֹם ", "לְךָ"}},
      {"لدي 3 كتب، شكرًا", {"لدي ", "3 ", "كتب", "، ", "شكرًا"}},
      {"خوش‌حال", {"خوش‌حال"}},
      {"don’t ‘stop’", {"don’t ", "‘", "stop", "’"}},
      {"well-known it's", {"well-known ", "it's"}},
      {"2026-12-31 3,14", {"2026-12-31 ", "3", ",", "14"}},
      {"👍🏽 👨‍👩‍👧 ❤️", {"👍🏽 ", "👨‍👩‍👧 ", "❤️"}},
      {"ดีมาก", {"ดี", "ม", "า", "ก"}},
      {"中文3个", {"中", "文", "3", "个"}},
      {"今日はOK", {"今", "日", "は", "OK"}},
  };
  const CharVocabulary v{{U'A', 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The leading "A " supplies the one character that can be aligned. Without it the result would
    // be an empty list and the word split could not be seen.
    auto r = align_words_with_logits(std::string("A ") + c.text, {}, v, scripted("_A_"), {});
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::string> got;
    // Starts at 1 to skip that leading "A ".
    for (std::size_t i = 1; i < r->size(); ++i) got.push_back((*r)[i].word);
    EXPECT_EQ(got, c.words);
    for (const WordTimestamp& w : *r) EXPECT_LE(w.start, w.end) << w.word;
  }
}

TEST(CtcAlign, NothingAlignableIsAnEmptySuccess) {
  // Empty text, spaces, punctuation and letters missing from the vocabulary leave no target.
  // Callers get an empty list and must not take it for a failure.
  for (std::string_view text : {"", "   ", "???", "ÉÉ"}) {
    auto r = align_words_with_logits(text, {}, upper_vocab(), scripted("AB"), {});
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_TRUE(r->empty()) << text;
  }
  auto none = align_words_with_logits("hello", {}, CharVocabulary{}, scripted("HELLO"), {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(CtcAlign, RefusesInconsistentLogits) {
  struct Case {
    const char* name;
    Wav2vec2Logits logits;
    const char* error;
  };
  Wav2vec2Logits bad_blank = scripted("AB");
  // Valid classes are 0 to 27, so 28 is the first index outside.
  bad_blank.blank = 28;
  Wav2vec2Logits short_values = scripted("AB");
  // Leaves 55 values where 2 frames of 28 classes need 56; reading the last cell would run past
  // the end.
  short_values.values.pop_back();
  Wav2vec2Logits small_vocab;  // B's index 3 lies outside three classes
  small_vocab.frames = 2;
  small_vocab.classes = 3;
  small_vocab.frame_duration = kFrame;
  // Six values fit 2 x 3 exactly, so the target index is the one thing wrong with this input.
  small_vocab.values.assign(6, 0.0f);
  const Case cases[] = {
      {"blank outside", bad_blank, "CTC 回溯失败"},
      {"values not T x V", short_values, "CTC 回溯失败"},
      {"target outside", small_vocab, "CTC 回溯失败"},
      {"zero frame duration", scripted("AB", 28, 0.0f), "wav2vec2 未返回有效的 frame duration"},
      {"NaN frame duration", scripted("AB", 28, std::nanf("")), "wav2vec2 未返回有效的 frame duration"},
  };
  for (const Case& c : cases) {
    auto r = align_words_with_logits("ab", {}, upper_vocab(), c.logits, {});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// Block audio of `seconds` at 16 kHz: amplitude 0.5 over [from, to), silence elsewhere.
std::vector<float> tone(double seconds, double from, double to) {
  // `to` must not exceed `seconds`, since the loop below writes by index without a check.
  std::vector<float> s(static_cast<std::size_t>(seconds * 16000.0), 0.0f);
  for (std::size_t i = static_cast<std::size_t>(from * 16000); i < static_cast<std::size_t>(to * 16000); ++i) {
    // Flipping the sign at each sample keeps the mean at zero and the level constant at 0.5, so
    // the edges at `from` and `to` are sharp.
    s[i] = (i % 2 == 0) ? 0.5f : -0.5f;
  }
  return s;
}

// "go" aligned at frames 25..29 (0.5 s to 0.6 s).
Wav2vec2Logits go_at_half_second(std::string_view tail = "") {
  // With an empty tail this is 25 + 5 + 70 = 100 frames, or 2 s, the length of the audio the tests
  // pass with it.
  return scripted(std::string(25, '_') + "GGGOO" + std::string(tail) + std::string(70, '_'));
}

TEST(CtcAlign, OnsetMovesBackToWhereTheSoundStarts) {
  const auto samples = tone(2.0, 0.4, 1.9);
  struct Case {
    const char* name;
    std::vector<SpeechRange> ranges;
    double start;
  };
  // The path starts the word at 0.5 s and the sound starts at 0.4 s. A range that begins at 0.45 s
  // shuts out the silence before the sound, so no onset is found and the start stays at 0.5 s; it
  // does not move to 0.45 s.
  const Case cases[] = {
      {"no speech range", {}, 0.4},
      {"range starting inside the sound", {{0.45, 1.0}}, 25 * kF},
      {"range before the sound", {{0.1, 1.0}}, 0.4},
  };
  for (const Case& c : cases) {
    const auto words = align("go", go_at_half_second(), samples, c.ranges);
    ASSERT_EQ(words.size(), 1u) << c.name;
    EXPECT_NEAR(words[0].start, c.start, 1e-9) << c.name;
    EXPECT_NEAR(words[0].end, 30 * kF, 1e-9) << c.name;
  }
}

TEST(CtcAlign, OnsetNeverMovesMoreThanAQuarterSecond) {
  // Silence until 0.1 s, then sound: the quiet level lies before the 0.25 s
  // limit, so the start stays.
  const auto words = align("go", go_at_half_second(), tone(2.0, 0.1, 1.9));
  ASSERT_EQ(words.size(), 1u);
  EXPECT_NEAR(words[0].start, 25 * kF, 1e-9);
}

TEST(CtcAlign, PhraseFinalWordEndsAtTheSilenceAndPinsItsPunctuation) {
  // Sound from 0.5 s for 0.4 s (0.3 s past the aligned end), then silence.
  const auto words = align("go.", go_at_half_second(), tone(2.0, 0.5, 0.9));
  ASSERT_EQ(words.size(), 2u);
  EXPECT_NEAR(words[0].end, 0.9, 1e-9);
  // The full stop has no frames of its own and takes the word's end after that end has moved. Left
  // at 0.6 s it would start before the word it follows is over.
  EXPECT_NEAR(words[1].start, 0.9, 1e-9);
  EXPECT_NEAR(words[1].end, 0.9, 1e-9);

  // Without the full stop the end stays where the path put it.
  const auto open = align("go", go_at_half_second(), tone(2.0, 0.5, 0.9));
  ASSERT_EQ(open.size(), 1u);
  EXPECT_NEAR(open[0].end, 30 * kF, 1e-9);
}

TEST(CtcAlign, EmptySamplesAreRefusedBeforeTheModel) {
  // The model path does not exist, so an aligner that opened the model first would report a
  // different error.
  auto r = align_words_with_wav2vec2("hello", {}, "/nonexistent/model.gguf", false, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "音频样本为空");
}

TEST(CtcAlignThread, RunsTheJobOnANamedThread) {
  std::string name;
  // The job writes `name` through a reference from the other thread. The call below hands back the
  // job's result, so the job has run by the time `name` is read.
  CtcAlignJob job{7, [&name]() -> Result<transcript::Segment> {
                    // pthread_getname_np on Linux needs room for at least 16 bytes, the
                    // terminating zero included.
                    char buf[32] = {};
                    pthread_getname_np(pthread_self(), buf, sizeof buf);
                    name = buf;
                    transcript::Segment s;
                    s.text = "ok";
                    return s;
                  }};
  auto r = spawn_ctc_align_thread(std::move(job));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "ok");
  EXPECT_EQ(name, "zebone-ctc-alig");  // the name cut to Linux's 15 bytes
}

TEST(CtcAlignThread, PassesErrorsAndReportsAThrowingAligner) {
  auto failed = spawn_ctc_align_thread({0, []() -> Result<transcript::Segment> { return err("音频读取失败"); }});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "音频读取失败");
  // An exception that left a std::thread's function would end the process. Here it becomes an
  // error with a fixed text, and "boom" is not passed on.
  auto thrown = spawn_ctc_align_thread({1, []() -> Result<transcript::Segment> { throw std::runtime_error("boom"); }});
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error(), "CTC 线程异常退出");
}

TEST(CtcText, Predicates) {
  EXPECT_TRUE(is_cjk_ideograph(U'中'));
  EXPECT_TRUE(is_cjk_ideograph(0x20000));
  // Ideographs beyond U+FFFF count too, so callers must test whole code points and not UTF-16
  // halves.
  EXPECT_TRUE(is_cjk_ideograph(0x3134F));
  EXPECT_FALSE(is_cjk_ideograph(U'あ'));
  EXPECT_FALSE(is_cjk_ideograph(U'、'));
  for (char32_t c : {U'a', U'Z', U'7', U'é', U'ж', U'\u0301', U'٣'})
    EXPECT_TRUE(is_spaced_script_char(c)) << static_cast<std::uint32_t>(c);
  // Hangul is refused here although the aligner keeps Korean words whole, so this predicate alone
  // does not decide where words split. The last entry shows that a Thai tone mark goes with its
  // script, while U+0301 above is accepted.
  for (char32_t c : {U'ก', U'中', U'あ', U'ア', U'한', U' ', U',', U'\u0E48'}) {
    EXPECT_FALSE(is_spaced_script_char(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(CtcText, RemoveWhitespaceBetweenCjk) {
  // A single space goes only if both neighbours are ideographs; the ideographic space U+3000
  // counts as one. In the fourth case the spaces at both ends go as well, while those around
  // "world" stay because one neighbour is a Latin letter.
  const std::pair<const char*, const char*> cases[] = {
      {"中 文", "中文"},
      {"中\u3000文", "中文"},
      {"中  文", "中  文"},  // two in a row are both kept
      {" 你 好 world 再 见 ", "你好 world 再见"},
      {"a b", "a b"},
      {"中 a", "中 a"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(remove_whitespace_between_cjk(in), out) << in;
}

}  // namespace
}  // namespace brelvo::alignment
