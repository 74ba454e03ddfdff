#include "core/text/language.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/remote_transcribe/format.hpp"
#include "core/remote_transcribe/split.hpp"
#include "core/remote_transcribe/words.hpp"
#include "core/speakers/clauses.hpp"
#include "core/text/numbers/english_numbers.hpp"
#include "core/text/numbers/number_normalisation.hpp"
#include "core/text/word_join.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "core/utils/cn_format.hpp"

namespace brelvo {
namespace {

using transcript::Segment;
using transcript::WordTimestamp;

TEST(LanguageTag, OneReadingOfEveryForm) {
  struct Case {
    const char* tag;
    const char* code;
    const char* script;
    const char* region;
  };
  const Case cases[] = {
      {"zh", "zh", "", ""},
      {" ZH-TW ", "zh", "", "tw"},
      {"zh_Hant_TW", "zh", "hant", "tw"},
      {"zh-Hans", "zh", "hans", ""},
      {"cn", "zh", "", ""},
      {"中文", "zh", "", ""},
      {"en", "en", "", ""},
      {"en_GB", "en", "", "gb"},
      {"EN-us", "en", "", "us"},
      {"english", "en", "", ""},
      {"ja-JP", "ja", "", "jp"},
      {"jp", "ja", "", ""},
      {"日本語", "ja", "", ""},
      {"ko-KR", "ko", "", "kr"},
      {"한국어", "ko", "", ""},
      {"de-AT", "de", "", "at"},
      {"es-419", "es", "", "419"},
      {"sr-Latn-RS", "sr", "latn", "rs"},
      {"Auto", "auto", "", ""},
      {"  ", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const language::Tag t = language::parse(c.tag);
    EXPECT_EQ(t.code, c.code);
    EXPECT_EQ(t.script, c.script);
    EXPECT_EQ(t.region, c.region);
  }
  EXPECT_TRUE(language::parse("fr-CA").is_spaced());
  EXPECT_TRUE(language::parse("ru").is_spaced());
  EXPECT_FALSE(language::parse("ko").is_spaced());
  EXPECT_FALSE(language::parse("zh").is_spaced());
}

// Every rule that asks which language a tag names answers alike.
TEST(LanguageTag, EveryRuleReadsATagAlike) {
  namespace fmt_rules = remote_transcript_format;
  namespace numbers = brelvo::numbers;
  for (const char* tag : {"zh", "zh-TW", "zh_hant", "ZH-CN", "cn"}) {
    SCOPED_TRACE(tag);
    EXPECT_TRUE(fmt_rules::is_zh_language(tag));
    EXPECT_EQ(numbers::classify_language(tag), wetext::Language::kChinese);
    // The Chinese tidying runs: spelled-out letters are joined.
    EXPECT_EQ(utils::cn_format("我用 A B C 剪辑", tag), utils::cn_format("我用 A B C 剪辑", "zh"));
    EXPECT_NE(utils::cn_format("我用 A B C 剪辑", tag), "我用 A B C 剪辑");
  }
  for (const char* tag : {"en", "en-GB", "en_us", "English"}) {
    SCOPED_TRACE(tag);
    EXPECT_TRUE(fmt_rules::is_en_language(tag));
    EXPECT_TRUE(remote_transcribe::language_classes(tag).english);
    EXPECT_TRUE(remote_transcribe::language_classes(tag).spaced);
    EXPECT_EQ(numbers::classify_language(tag), wetext::Language::kEnglish);
    EXPECT_EQ(utils::cn_format("A B C", tag), "A B C");
  }
  for (const char* tag : {"ja", "ja-JP", "JA_jp", "jp"}) {
    SCOPED_TRACE(tag);
    EXPECT_TRUE(fmt_rules::is_ja_language(tag));
    EXPECT_TRUE(remote_transcribe::language_classes(tag).japanese);
    EXPECT_EQ(numbers::classify_language(tag), wetext::Language::kJapanese);
  }
  for (const char* tag : {"ko", "ko-KR", "ko_kr"}) {
    SCOPED_TRACE(tag);
    EXPECT_TRUE(remote_transcribe::language_classes(tag).korean);
    EXPECT_FALSE(remote_transcribe::language_classes(tag).spaced);
    EXPECT_EQ(numbers::classify_language(tag), std::nullopt);
  }
  for (const char* tag : {"de", "de-CH", "de_at"}) {
    SCOPED_TRACE(tag);
    EXPECT_TRUE(fmt_rules::is_de_language(tag));
    EXPECT_TRUE(remote_transcribe::language_classes(tag).spaced);
  }
  EXPECT_TRUE(fmt_rules::is_zh_language("auto"));
  EXPECT_EQ(numbers::classify_language("auto"), std::nullopt);
}

std::vector<WordTimestamp> words_of(const std::vector<std::string>& texts) {
  std::vector<WordTimestamp> out;
  double t = 0;
  for (const std::string& w : texts) {
    out.push_back({w, t, t + 0.5, std::nullopt});
    t += 0.5;
  }
  return out;
}

std::vector<std::string> texts_of(const std::vector<WordTimestamp>& words) {
  std::vector<std::string> out;
  for (const WordTimestamp& w : words) out.push_back(w.word);
  return out;
}

TEST(WordJoin, EachScriptKeepsItsSpacing) {
  struct Case {
    std::vector<std::string> words;
    const char* joined;
  };
  const Case cases[] = {
      // Korean writes a space between words, bare or with their own blank.
      {{"안녕하세요", "여러분", "."}, "안녕하세요 여러분."},
      {{"안녕하세요", " 여러분."}, "안녕하세요 여러분."},
      {{"저는", "Brelvo", "를", "써요"}, "저는 Brelvo 를 써요"},
      // Han and kana run together.
      {{"我们", "今天", "讨论", "。"}, "我们今天讨论。"},
      {{"今日", "は", "晴れ"}, "今日は晴れ"},
      // Every ideograph: Extension B and later, compatibility ideographs,
      // also beside the common ones, and kana of every block.
      {{"𠀀", "𪛟", "𫝀", "𰀀"}, "𠀀𪛟𫝀𰀀"},
      {{"我", "𠮷", "们"}, "我𠮷们"},
      {{"豈", "﫿", "字"}, "豈﫿字"},
      {{"ｶ", "ﾞ", "ｷ"}, "ｶﾞｷ"},
      {{"ㇰ", "𛀁", "カ"}, "ㇰ𛀁カ"},
      // Thai, Lao, Khmer and Myanmar run together too; beside Latin a space.
      {{"สวัสดี", "ครับ"}, "สวัสดีครับ"},
      {{"ສະບາຍ", "ດີ"}, "ສະບາຍດີ"},
      {{"សួស្តី", "បង"}, "សួស្តីបង"},
      {{"မင်္ဂလာ", "ပါ"}, "မင်္ဂလာပါ"},
      {{"ສະບາຍ", "Brelvo"}, "ສະບາຍ Brelvo"},
      {{"𠀀", "CUDA"}, "𠀀 CUDA"},
      // Curly quotes and brackets attach to the side they close or open.
      {{"He", "said", "\u201C", "quoted", "\u201D", "."}, "He said \u201Cquoted\u201D."},
      {{"a", "(", "note", ")", "here"}, "a (note) here"},
      {{"Il", "dit", "\u00AB", "oui", "\u00BB"}, "Il dit \u00ABoui\u00BB"},
      {{"it", "\u2019s"}, "it\u2019s"},
      // Numbers keep their groups.
      {{"costs", "1", ",", "000", "now"}, "costs 1,000 now"},
      // Straight double quotes open and close like the curly ones.
      {{"He", "said", "\"", "yes", "\"", "."}, "He said \"yes\"."},
      {{"\"", "Go", "\"", ",", "she", "said", "\"", "now", "\""}, "\"Go\", she said \"now\""},
      {{"He", " said", " \"yes\"."}, "He said \"yes\"."},
      // The marks of Arabic and of Devanagari end a clause against their
      // word, digits in Arabic text keep their place.
      {{"لدي", "3", "كتب", "،", "شكرا", "؟"}, "لدي 3 كتب، شكرا؟"},
      {{"नमस्ते", "दुनिया", "।", "मैं", "ठीक", "हूँ", "।"}, "नमस्ते दुनिया। मैं ठीक हूँ।"},
      {{"יש", "לי", "3", "ספרים", "."}, "יש לי 3 ספרים."},
      // The scripts without spaces lose the blanks a recogniser wrote
      // between their words, as their bare words do.
      {{"ສະບາຍ", " ດີ"}, "ສະບາຍດີ"},
      {{"សួស្តី", " បង"}, "សួស្តីបង"},
      {{"မင်္ဂလာ", " ပါ"}, "မင်္ဂလာပါ"},
      {{"สวัสดี", " ครับ", " OK"}, "สวัสดีครับ OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.joined);
    EXPECT_EQ(word_join::join_word_texts(words_of(c.words)), c.joined);
  }
}

// A merge of stored segments joins its word rows with the spacing of their
// script.
TEST(StoredWordRows, EachScriptKeepsItsSpacing) {
  namespace tr = transcripts;
  const auto joined = [](std::initializer_list<const char*> words) {
    std::vector<tr::TranscriptWordRow> rows;
    std::int64_t id = 0;
    for (const char* w : words) rows.push_back({id++, w, 0, 0, std::nullopt});
    return tr::build_transcript_text_from_word_rows(rows);
  };
  EXPECT_EQ(joined({"Мы", "идём", "домой", "."}), "Мы идём домой.");
  EXPECT_EQ(joined({"안녕하세요", "여러분", "."}), "안녕하세요 여러분.");
  EXPECT_EQ(joined({"Grüße", "über", "alles"}), "Grüße über alles");
  EXPECT_EQ(joined({"我们", "今天", "。"}), "我们今天。");
  EXPECT_EQ(joined({"今日", "は", "晴れ"}), "今日は晴れ");
  EXPECT_EQ(joined({"ສະ", "ບາຍ", "ດີ"}), "ສະບາຍດີ");
  EXPECT_EQ(joined({"សួ", "ស្តី"}), "សួស្តី");
  EXPECT_EQ(joined({"မင်္ဂ", "လာ"}), "မင်္ဂလာ");
  EXPECT_EQ(joined({"\U00020000", "\U00020001", "Brelvo"}), "\U00020000\U00020001 Brelvo");
}

TEST(SpeakerClauses, KoreanKeepsItsSpaces) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"안녕하세요", " 여러분.", " 반갑습니다."},
        std::vector<std::string>{"안녕하세요", "여러분", ".", "반갑습니다", "."}}) {
    Segment s;
    s.text = "안녕하세요 여러분. 반갑습니다.";
    s.words = words_of(words);
    s.end = 0.5 * static_cast<double>(words.size());
    const auto clauses = speakers::split_segment_into_speaker_clauses(s);
    ASSERT_EQ(clauses.size(), 2u);
    EXPECT_EQ(clauses[0].text, "안녕하세요 여러분.");
    EXPECT_EQ(clauses[1].text, "반갑습니다.");
  }
}

// Clauses of stored words (which carry no blanks) keep the spacing of the
// segment's text: "12, 345" said as two numbers is not "12,345".
TEST(SpeakerClauses, ClauseTextsKeepTheSegmentsSpacing) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
    std::vector<std::string> clauses;
  };
  const Case cases[] = {
      {"Call me at 1234! Then 12, 345.",
       {"Call", "me", "at", "1234", "!", "Then", "12", ",", "345", "."},
       {"Call me at 1234!", "Then 12, 345."}},
      {"It costs 1,000 now, yes", {"It", "costs", "1", ",", "000", "now", ",", "yes"}, {"It costs 1,000 now,", "yes"}},
      // Characters timed one by one, the blanks stored empty.
      {"안녕하세요 여러분. 반갑습니다.",
       {"안", "녕", "하", "세", "요", "", "여", "러", "분", ".", "", "반", "갑", "습", "니", "다", "."},
       {"안녕하세요 여러분.", "반갑습니다."}},
      {"Мы идём. Потом", {"М", "ы", "", "и", "д", "ё", "м", ".", "", "П", "о", "т", "о", "м"}, {"Мы идём.", "Потом"}},
      // Words that do not spell the text are joined by their script.
      {"We go, then", {"We", "went", ",", "then"}, {"We went,", "then"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Segment s;
    s.text = c.text;
    s.words = words_of(c.words);
    s.end = s.words->back().end;
    std::vector<std::string> got;
    for (const Segment& clause : speakers::split_segment_into_speaker_clauses(s)) got.push_back(clause.text);
    EXPECT_EQ(got, c.clauses);
  }
  // Without the segment's text the character words still join by their
  // blanks.
  EXPECT_EQ(word_join::join_word_texts(words_of({"М", "ы", "", "и", "д", "ё", "м"})), "Мы идём");
  EXPECT_EQ(word_join::join_word_texts(words_of({"你", "好", " ", "世", "界"})), "你好 世界");
}

// The sentence split of a spaced language: words that carry their leading
// blank keep it when the closing mark is cut off.
TEST(RemoteSentenceSplit, PiecesKeepTheirWordsSpacing) {
  struct Case {
    const char* language;
    std::vector<std::string> words;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"en", {" We", " go", " home.", " Then", " we", " eat."}, {"We go home", "Then we eat."}},
      {"en", {" I", " am", " here!", " You", " are", " there."}, {"I am here", "You are there."}},
      {"en", {" One.", " Two?", " Three!"}, {"One", "Two", "Three"}},
      {"en", {"We", "go", "home", ".", "Then", "we", "eat", "."}, {"We go home", "Then we eat."}},
      {"de", {" Wir", " gehen", " nach", " Hause.", " Dann", " essen", " wir."},
       {"Wir gehen nach Hause", "Dann essen wir."}},
      {"ru", {" Мы", " идём", " домой.", " Потом", " едим."}, {"Мы идём домой", "Потом едим."}},
      {"fr-CA", {" Nous", " rentrons.", " Puis", " mangeons."}, {"Nous rentrons", "Puis mangeons."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.lines.front());
    Segment seg;
    seg.words = words_of(c.words);
    for (const std::string& w : c.words) seg.text += w;
    seg.end = seg.words->back().end;
    const auto lines =
        remote_transcript_split::split_segment_at_punctuation(seg, remote_transcribe::language_classes(c.language));
    std::vector<std::string> got;
    for (const Segment& s : lines) got.push_back(s.text);
    EXPECT_EQ(got, c.lines);
    // The words of a line say the same as its text.
    for (const Segment& s : lines) {
      ASSERT_TRUE(s.words);
      EXPECT_EQ(word_join::join_word_texts(*s.words), s.text);
    }
  }
  // The cut word keeps its blank in the stored words too.
  const auto split = remote_transcript_split::split_spaced_word({" home.", 1.0, 2.0, std::nullopt});
  EXPECT_EQ(texts_of(split), (std::vector<std::string>{" home", "."}));
}

TEST(EnglishNumbers, SeparateNumberWordsAreNeverAddedUp) {
  namespace numbers = brelvo::numbers;
  const std::pair<const char*, const char*> cases[] = {
      {"Call me at one two three four.", "Call me at 1234."},
      {"One two, three four five.", "12, 345."},
      {"zero one two", "012"},
      {"nineteen ninety four", "1994"},
      {"twenty one twenty two", "2122"},
      {"twenty one", "21"},
      {"three hundred and five", "305"},
      {"two thousand twenty four", "2024"},
      {"one thousand and five", "1005"},
      {"five hundred thousand", "500000"},
      {"twelve three", "123"},
      // Numbers of a hundred or more said side by side, and an "and" that
      // joins two numbers, are not read.
      {"one hundred two hundred", "one hundred two hundred"},
      {"one and two", "one and two"},
      {"a billion billion", "a billion billion"},
      {"three point one four", "3.14"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(numbers::apply_english_number_rules(in), out) << in;

  const auto words = numbers::convert_english_word_runs(words_of({" at", " one", " two", " three", " four"}));
  EXPECT_EQ(texts_of(words), (std::vector<std::string>{" at", " 1234"}));
  EXPECT_DOUBLE_EQ(words[1].start, 0.5);
  EXPECT_DOUBLE_EQ(words[1].end, 2.5);
  EXPECT_EQ(texts_of(numbers::convert_english_word_runs(words_of({"one", "hundred", "and", "five", "people"}))),
            (std::vector<std::string>{"105", "people"}));
  EXPECT_EQ(numbers::parse_english_number_words({"one", "two"}), std::nullopt);
  EXPECT_EQ(numbers::parse_english_number_words({"twenty", "five"}), 25u);
}

}  // namespace
}  // namespace brelvo
