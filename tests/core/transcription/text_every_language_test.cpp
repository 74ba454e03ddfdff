// Words as spoken in every language, through brelvo-invoke with only real
// parts and no test-only setting: for each speech language the settings page
// (local) and the remote transcription form offer, and the scripts a
// recogniser detects on its own (Vietnamese, Arabic and Hebrew with digits,
// Devanagari with its marks, Thai, Lao, Khmer and Myanmar without spaces,
// kana beside Latin, emoji), each shape of reply (one sentence a segment; two
// and three sentences in one segment ending in . ! ?; a sentence across two
// segments; an empty segment and one of punctuation alone; words with and
// without their leading blank; apostrophes, hyphens and quotes inside and
// around words), each kind of number (digits said one by one, compound
// numbers, grouping and decimal commas, dates), speaker recognition on and
// off, both paths (the local worker with a synthetic recogniser whose
// decoder writes the given text in pieces that cut characters apart, and
// remote transcription against a loopback service answering with the given
// words, at an ordinary and the shortest line length), the stored segment
// texts and words say the spoken words with their spacing: nothing glued,
// nothing added up, no word cut into letters, only the number writing the
// language's normalisation asks for.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "spoken_road.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = brelvo::json;
namespace text = brelvo::text;

// One segment of the service's answer: its text and its words.
struct Reply {
  std::string text;
  std::vector<std::string> words;
};

struct Spoken {
  const char* name;
  // What was said; the recogniser writes it whole.
  std::string said;
  // The service's segments.
  std::vector<Reply> replies;
  // Languages of the remote form and of the settings page this text runs
  // with.
  std::vector<std::string> remote;
  std::vector<std::string> local;
  // Written the way the language's normalisation writes numbers, where it
  // differs from `said` ({language, text}).
  std::vector<std::pair<std::string, std::string>> written = {};
  bool spaced = true;  // a script with spaces between words
};

// Words with the blank before each word but the first, as a service that
// marks word starts sends them.
std::vector<std::string> lead(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) out.push_back((i == 0 ? "" : " ") + words[i]);
  return out;
}
Reply leading(const std::string& said, const std::vector<std::string>& words) { return {said, lead(words)}; }
Reply bare(const std::string& said, std::vector<std::string> words) { return {said, std::move(words)}; }

const std::vector<std::string> kEn = {"auto", "en"};

const Spoken kTexts[] = {
    {"en_one_sentence_a_segment",
     "We go home. Then we eat.",
     {leading("We go home.", {"We", "go", "home."}), leading("Then we eat.", {"Then", "we", "eat."})},
     kEn,
     kEn},
    {"en_two_sentences_leading_blanks",
     "We go home. Then we eat.",
     {leading("We go home. Then we eat.", {"We", "go", "home.", "Then", "we", "eat."})},
     kEn,
     kEn},
    {"en_three_sentences_leading_blanks",
     "I am here! Are you there? Yes we are.",
     {leading("I am here! Are you there? Yes we are.", {"I", "am", "here!", "Are", "you", "there?", "Yes", "we", "are."})},
     kEn,
     kEn},
    {"en_three_sentences_bare_words",
     "I am here! Are you there? Yes we are.",
     {bare("I am here! Are you there? Yes we are.",
           {"I", "am", "here", "!", "Are", "you", "there", "?", "Yes", "we", "are", "."})},
     kEn,
     kEn},
    {"en_digit_runs",
     "Call me at one two three four. One two, three four five.",
     {leading("Call me at one two three four. One two, three four five.",
              {"Call", "me", "at", "one", "two", "three", "four.", "One", "two,", "three", "four", "five."})},
     kEn,
     kEn,
     {{"en", "Call me at 1234. 12, 345."}}},
    {"en_compound_numbers_and_groups",
     "We have twenty one cats and three hundred and five dogs in two thousand twenty four, for 1,000 dollars.",
     {bare("We have twenty one cats and three hundred and five dogs in two thousand twenty four, for 1,000 dollars.",
           {"We", "have", "twenty", "one", "cats", "and", "three", "hundred", "and", "five", "dogs", "in", "two",
            "thousand", "twenty", "four", ",", "for", "1,000", "dollars", "."})},
     kEn,
     kEn,
     {{"en", "We have 21 cats and 305 dogs in 2024, for 1,000 dollars."}}},
    {"de_two_sentences",
     "Wir gehen nach Hause. Dann essen wir.",
     {leading("Wir gehen nach Hause. Dann essen wir.", {"Wir", "gehen", "nach", "Hause.", "Dann", "essen", "wir."})},
     {"de"},
     {"auto"}},
    {"fr_two_sentences",
     "Nous rentrons chez nous. Puis nous mangeons!",
     {leading("Nous rentrons chez nous. Puis nous mangeons!",
              {"Nous", "rentrons", "chez", "nous.", "Puis", "nous", "mangeons!"})},
     {"fr"},
     {"auto"}},
    {"es_two_sentences",
     "Vamos a casa. Luego comemos?",
     {leading("Vamos a casa. Luego comemos?", {"Vamos", "a", "casa.", "Luego", "comemos?"})},
     {"es"},
     {"auto"}},
    {"ru_two_sentences",
     "Мы идём домой. Потом мы едим.",
     {leading("Мы идём домой. Потом мы едим.", {"Мы", "идём", "домой.", "Потом", "мы", "едим."})},
     {"ru"},
     {"auto"}},
    {"ko_two_sentences_bare_words",
     "안녕하세요 여러분. 반갑습니다 정말.",
     {bare("안녕하세요 여러분. 반갑습니다 정말.", {"안녕하세요", "여러분", ".", "반갑습니다", "정말", "."})},
     {"ko", "auto"},
     {"auto"}},
    {"ko_leading_blanks",
     "안녕하세요 여러분. 반갑습니다 정말.",
     {leading("안녕하세요 여러분. 반갑습니다 정말.", {"안녕하세요", "여러분.", "반갑습니다", "정말."})},
     {"ko"},
     {"auto"}},
    {"zh_two_sentences_and_digits",
     "我们今天讨论剪辑。号码是一二三四。",
     {bare("我们今天讨论剪辑。号码是一二三四。", {"我们", "今天", "讨论", "剪辑", "。", "号码", "是", "一二三四", "。"})},
     {"auto", "zh"},
     {"auto", "zh"},
     {{"zh", "我们今天讨论剪辑。号码是1234。"}},
     false},
    {"ja_two_sentences",
     "今日は晴れです。明日は雨です。",
     {bare("今日は晴れです。明日は雨です。", {"今日", "は", "晴れ", "です", "。", "明日", "は", "雨", "です", "。"})},
     {"ja"},
     {"auto", "ja"},
     {},
     false},
    {"ja_kana_and_latin",
     "今日はiPhoneを買いました。",
     {bare("今日はiPhoneを買いました。", {"今日", "は", "iPhone", "を", "買い", "ました", "。"})},
     {"ja"},
     {"auto", "ja"},
     {},
     false},
    {"zh_latin_and_grouped_digits",
     "我有3个iPhone，价格是1,000元。",
     {bare("我有3个iPhone，价格是1,000元。", {"我", "有", "3", "个", "iPhone", "，", "价格", "是", "1,000", "元", "。"})},
     {"zh"},
     {"zh"},
     {},
     false},
    {"ko_latin_and_digits",
     "저는 iPhone 3대를 샀어요. 좋아요!",
     {bare("저는 iPhone 3대를 샀어요. 좋아요!", {"저는", "iPhone", "3대를", "샀어요", ".", "좋아요", "!"})},
     {"ko"},
     {"auto"}},
    {"vi_diacritics",
     "Tôi đang học tiếng Việt. Rất vui được gặp bạn!",
     {leading("Tôi đang học tiếng Việt. Rất vui được gặp bạn!",
              {"Tôi", "đang", "học", "tiếng", "Việt.", "Rất", "vui", "được", "gặp", "bạn!"})},
     {"auto"},
     {"auto"}},
    {"de_umlauts_and_eszett",
     "Die Größe ist schön. Übermorgen regnet es!",
     {bare("Die Größe ist schön. Übermorgen regnet es!",
           {"Die", "Größe", "ist", "schön", ".", "Übermorgen", "regnet", "es", "!"})},
     {"de"},
     {"auto"}},
    {"fr_apostrophes_and_hyphens",
     "L'homme d'aujourd'hui est-il là? C'est peut-être vrai.",
     {bare("L'homme d'aujourd'hui est-il là? C'est peut-être vrai.",
           {"L'homme", "d'aujourd'hui", "est-il", "là", "?", "C'est", "peut-être", "vrai", "."})},
     {"fr"},
     {"auto"}},
    {"en_curly_apostrophes_and_quotes",
     "Don’t say “never”, it’s well-known.",
     {bare("Don’t say “never”, it’s well-known.", {"Don’t", "say", "“", "never", "”", ",", "it’s", "well-known", "."})},
     kEn,
     kEn},
    {"en_straight_quotes",
     "He said \"yes\" twice.",
     {bare("He said \"yes\" twice.", {"He", "said", "\"", "yes", "\"", "twice", "."})},
     kEn,
     kEn},
    {"en_emoji",
     "Great job 👍 thanks 🎉",
     {leading("Great job 👍 thanks 🎉", {"Great", "job", "👍", "thanks", "🎉"})},
     kEn,
     kEn},
    {"en_empty_and_punctuation_only_segments",
     "We go home. Then we eat.",
     {leading("We go home.", {"We", "go", "home."}), bare("", {}), bare("...", {"..."}),
      leading("Then we eat.", {"Then", "we", "eat."})},
     kEn,
     kEn},
    {"ru_sentence_across_segments",
     "Мы идём, а потом едим. Хорошо?",
     {bare("Мы идём,", {"Мы", "идём", ","}), bare("а потом едим. Хорошо?", {"а", "потом", "едим", ".", "Хорошо", "?"})},
     {"ru"},
     {"auto"}},
    {"ar_right_to_left_with_digits",
     "لدي 3 كتب و 25 قلما. شكرا!",
     {bare("لدي 3 كتب و 25 قلما. شكرا!", {"لدي", "3", "كتب", "و", "25", "قلما", ".", "شكرا", "!"})},
     {"auto"},
     {"auto"}},
    {"he_right_to_left_with_digits",
     "יש לי 3 ספרים ו 12 עטים.",
     {leading("יש לי 3 ספרים ו 12 עטים.", {"יש", "לי", "3", "ספרים", "ו", "12", "עטים."})},
     {"auto"},
     {"auto"}},
    {"hi_devanagari_marks",
     "नमस्ते दुनिया। मैं ठीक हूँ।",
     {bare("नमस्ते दुनिया। मैं ठीक हूँ।", {"नमस्ते", "दुनिया", "।", "मैं", "ठीक", "हूँ", "।"})},
     {"auto"},
     {"auto"}},
    {"th_without_spaces",
     "สวัสดีครับวันนี้อากาศดีมาก",
     {leading("สวัสดีครับวันนี้อากาศดีมาก", {"สวัสดี", "ครับ", "วันนี้", "อากาศ", "ดี", "มาก"})},
     {"auto"},
     {"auto"},
     {},
     false},
    {"lo_without_spaces",
     "ສະບາຍດີເຈົ້າ",
     {leading("ສະບາຍດີເຈົ້າ", {"ສະບາຍດີ", "ເຈົ້າ"})},
     {"auto"},
     {"auto"},
     {},
     false},
    {"km_without_spaces",
     "សួស្តីបង",
     {leading("សួស្តីបង", {"សួស្តី", "បង"})},
     {"auto"},
     {"auto"},
     {},
     false},
    {"my_without_spaces",
     "မင်္ဂလာပါခင်ဗျာ",
     {leading("မင်္ဂလာပါခင်ဗျာ", {"မင်္ဂလာပါ", "ခင်ဗျာ"})},
     {"auto"},
     {"auto"},
     {},
     false},
    {"en_number_separators",
     "It costs 3,14 or 1 000 euros on 2026-12-31 at a cabaret.",
     {bare("It costs 3,14 or 1 000 euros on 2026-12-31 at a cabaret.",
           {"It", "costs", "3,14", "or", "1", "000", "euros", "on", "2026-12-31", "at", "a", "cabaret", "."})},
     kEn,
     kEn},
};

bool is_mark(char32_t c) {
  static constexpr std::u32string_view kMarks = U".,!?;:。，！？；：、\"“”«»।؟،";
  return kMarks.find(c) != std::u32string_view::npos;
}

// What a reader takes a text to say, with its spacing: punctuation left out
// (a line split drops the mark it splits at) except a comma or point between
// digits, white space as one blank between words of a spaced script and
// none in a script without spaces.
std::string said(std::string_view s, bool spaced) {
  const std::u32string t = text::decode(s);
  const auto digit = [&](std::size_t i) { return i < t.size() && t[i] >= U'0' && t[i] <= U'9'; };
  std::u32string out;
  bool blank = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char32_t c = t[i];
    if (is_mark(c) && !((c == U',' || c == U'.') && i > 0 && digit(i - 1) && digit(i + 1))) continue;
    if (text::is_whitespace(c)) {
      blank = true;
      continue;
    }
    if (blank && spaced && !out.empty()) out.push_back(U' ');
    blank = false;
    out.push_back(c);
  }
  return text::encode(out);
}

// Punctuation at either end of a word goes.
std::u32string without_outer_punctuation(std::u32string w) {
  while (!w.empty() && text::is_punctuation(w.back())) w.pop_back();
  std::size_t lead = 0;
  while (lead < w.size() && text::is_punctuation(w[lead])) ++lead;
  return w.substr(lead);
}

// The words of a line of a script with spaces, as a reader counts them.
std::vector<std::string> line_words(std::string_view line) {
  std::vector<std::string> out;
  std::u32string word;
  const auto keep = [&] {
    if (std::u32string w = without_outer_punctuation(word); !w.empty()) out.push_back(text::encode(w));
    word.clear();
  };
  for (char32_t c : text::decode(line)) {
    if (text::is_whitespace(c))
      keep();
    else
      word.push_back(c);
  }
  keep();
  return out;
}

// The stored words of a segment read against the line's words `line`: a
// number's groups stored apart ("3", ",", "14") are one word where the line
// writes them as one, a word of punctuation alone is none.
std::vector<std::string> stored_words(const json::Value& words, const std::vector<std::string>& line) {
  std::vector<std::string> trimmed;
  for (const json::Value& w : words) trimmed.emplace_back(text::trim(w["word"].get<std::string>()));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    std::string w = trimmed[i];
    const std::size_t k = out.size();
    while (k < line.size() && w != line[k] && i + 2 < trimmed.size() &&
           (trimmed[i + 1] == "," || trimmed[i + 1] == ".") && line[k].rfind(w + trimmed[i + 1] + trimmed[i + 2], 0) == 0) {
      w += trimmed[i + 1] + trimmed[i + 2];
      i += 2;
    }
    if (std::u32string kept = without_outer_punctuation(text::decode(w)); !kept.empty()) out.push_back(text::encode(kept));
  }
  return out;
}

// The words of a stored segment run together.
std::string words_text(const json::Value& words) {
  std::string out;
  for (const json::Value& w : words) out += w["word"].get<std::string>();
  return out;
}

using Row = spoken_road::Row<Spoken>;

class TextEveryLanguage : public spoken_road::SpokenRoad, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    SpokenRoad::SetUp();
    set_up_speech(GetParam().spoken->said, GetParam().speakers);
    // Japanese takes an alignment model of its own.
    fs::copy_file(worker_test::models().alignment, models / "wav2vec2-large-xlsr-53-japanese-q8_0.gguf");
  }

  // The service's answer: the segments spread over the speech, their words
  // evenly over each.
  std::string answer() const {
    const auto& replies = GetParam().spoken->replies;
    const double from = 0.5, span = (clip_seconds - 1.0) / static_cast<double>(replies.size());
    json::Value segs = json::Value::array();
    for (std::size_t s = 0; s < replies.size(); ++s) {
      const double start = from + span * static_cast<double>(s);
      const auto& words = replies[s].words;
      const double step = span / static_cast<double>(words.size());
      json::Value list = json::Value::array();
      for (std::size_t i = 0; i < words.size(); ++i)
        list.push_back({{"word", words[i]},
                        {"start", start + step * static_cast<double>(i)},
                        {"end", start + step * static_cast<double>(i + 1)}});
      segs.push_back({{"start", start}, {"end", start + span}, {"text", replies[s].text}, {"words", list}});
    }
    return json::to_string(json::Value{{"success", true}, {"result", {{"segments", segs}}}});
  }

  // What the stored texts must say for `language`.
  std::string expected(const std::string& language) const {
    const Spoken& s = *GetParam().spoken;
    for (const auto& [lang, written] : s.written)
      if (lang == language) return said(written, s.spaced);
    return said(s.said, s.spaced);
  }
};

TEST_P(TextEveryLanguage, StoredTextsAndWordsSayTheSpokenWords) {
  const Row& row = GetParam();
  const Spoken& spoken = *row.spoken;
  // An ordinary line length and the shortest the form allows, which cuts
  // the lines between the words of every sentence.
  const int line_lengths[] = {40, 5};
  std::vector<brelvo::testkit::ScriptedReply> script;
  for (std::size_t i = 0; i < spoken.remote.size() * std::size(line_lengths); ++i)
    for (auto& step : service_steps(answer())) script.push_back(std::move(step));
  service.script(script);

  std::string requests = index_request();
  int task = 1;
  struct Run {
    std::string name;
    std::string language;
  };
  std::vector<Run> runs;
  for (const std::string& language : spoken.local) {
    requests += local_run(language, task);
    runs.push_back({"local " + language, language});
  }
  for (const std::string& language : spoken.remote)
    for (const int line_length : line_lengths) {
      requests += remote_run(language, row.speakers, line_length, task);
      runs.push_back({fmt::format("remote {} lines of {}", language, line_length), language});
    }
  const std::vector<json::Value> transcripts = stored_transcripts(requests);
  ASSERT_EQ(transcripts.size(), runs.size()) << last_stderr;

  for (std::size_t k = 0; k < runs.size(); ++k) {
    SCOPED_TRACE(runs[k].name);
    const json::Value& segments = transcripts[k]["segments"];
    ASSERT_FALSE(segments.empty());
    std::string all;
    for (const json::Value& seg : segments) {
      const std::string t = seg["text"].get<std::string>();
      all += t + " ";
      // A line of no duration has no voice to recognise.
      if (row.speakers && seg["endMs"] != seg["startMs"]) {
        EXPECT_TRUE(seg["speakerName"].is_string()) << json::to_string(seg);
      }
      if (!seg.contains("words") || !seg["words"].is_array() || seg["words"].empty()) continue;
      // The words hold what the line says (stored words carry no blanks, and
      // a number's groups may be words of their own: "1", ",", "000").
      std::string from_words = said(words_text(seg["words"]), false);
      std::string line = said(t, false);
      std::erase(from_words, ',');
      std::erase(line, ',');
      EXPECT_EQ(from_words, line) << json::to_string(seg);
      // In a script with spaces each stored word is one of the line's words:
      // none cut into letters or pieces, none run into the next.
      if (spoken.spaced) {
        EXPECT_EQ(stored_words(seg["words"], line_words(t)), line_words(t)) << json::to_string(seg);
      }
    }
    EXPECT_EQ(said(all, spoken.spaced), expected(runs[k].language)) << json::to_string(segments);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TextEveryLanguage,
                         ::testing::ValuesIn(spoken_road::rows_with_and_without_speakers(kTexts)),
                         spoken_road::RowName());

}  // namespace
