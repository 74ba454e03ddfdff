// Words as they were spoken, through brelvo-invoke with only real parts: for
// each language setting ("auto", "en", "zh"), each kind of text (English
// sentences with punctuation, Chinese, mixed Chinese and English, numbers
// with grouping commas), each path (the local worker with a synthetic
// recogniser whose decoder writes the given text, and remote transcription
// against a loopback service answering with the given words) and speaker
// recognition on (with the speaker model) and off, the stored segment texts
// and words hold the spoken words: none glued to the next, none split, every
// grouping comma kept.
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

struct Spoken {
  const char* name;
  const char* text;
  // The service's words (bare, punctuation as words of its own).
  std::vector<std::string> words;
};

const Spoken kTexts[] = {
    {"english",
     "I have a dog. This is a test, I mean it jumps.",
     {"I", "have", "a", "dog", ".", "This", "is", "a", "test", ",", "I", "mean", "it", "jumps", "."}},
    {"chinese", "我们今天讨论剪辑的流程。", {"我们", "今天", "讨论", "剪辑", "的", "流程", "。"}},
    {"mixed", "我们用 Brelvo 剪辑 the interview。", {"我们", "用", "Brelvo", "剪辑", "the", "interview", "。"}},
    {"numbers",
     "It costs 1,000 dollars and 12,345 euros, not 1,000,000.",
     {"It", "costs", "1,000", "dollars", "and", "12,345", "euros", ",", "not", "1,000,000", "."}},
};

bool is_han_or_kana(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x30FF);
}
bool is_latin_or_digit(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

// What a reader takes a text to say: each CJK character, and each run of
// Latin letters and digits (with the commas that group digits, unless
// `grouping` is false); spacing and the other punctuation left out.
std::vector<std::string> units(std::string_view s, bool grouping = true) {
  const std::u32string t = text::decode(s);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < t.size();) {
    if (is_han_or_kana(t[i])) {
      out.push_back(text::encode(t.substr(i++, 1)));
      continue;
    }
    if (!is_latin_or_digit(t[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < t.size()) {
      if (is_latin_or_digit(t[j])) {
        ++j;
      } else if (grouping && t[j] == U',' && j > i && t[j - 1] >= U'0' && t[j - 1] <= U'9' && j + 1 < t.size() &&
                 t[j + 1] >= U'0' && t[j + 1] <= U'9') {
        ++j;
      } else {
        break;
      }
    }
    out.push_back(text::encode(t.substr(i, j - i)));
    i = j;
  }
  return out;
}

using Row = spoken_road::Row<Spoken>;

class TextFidelity : public spoken_road::SpokenRoad, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    SpokenRoad::SetUp();
    set_up_speech(GetParam().spoken->text, GetParam().speakers);
  }

  // The service's answer: one segment of the spoken words spread over the
  // speech.
  std::string answer() const {
    const auto& words = GetParam().spoken->words;
    json::Value list = json::Value::array();
    const double from = 0.5, step = (clip_seconds - 1.0) / static_cast<double>(words.size());
    for (std::size_t i = 0; i < words.size(); ++i)
      list.push_back({{"word", words[i]}, {"start", from + step * i}, {"end", from + step * (i + 1)}});
    json::Value seg = {
        {"start", from}, {"end", clip_seconds - 0.5}, {"text", GetParam().spoken->text}, {"words", list}};
    return json::to_string(json::Value{{"success", true}, {"result", {{"segments", json::Value::array({seg})}}}});
  }
};

TEST_P(TextFidelity, StoredTextsAndWordsAreTheSpokenWords) {
  const Row& row = GetParam();
  const std::vector<std::string> languages = {"auto", "en", "zh"};
  std::vector<brelvo::testkit::ScriptedReply> script;
  for (std::size_t i = 0; i < languages.size(); ++i)
    for (auto& step : service_steps(answer())) script.push_back(std::move(step));
  service.script(script);

  std::string requests = index_request();
  int task = 1;
  std::vector<std::string> runs;  // what each stored transcript came from
  for (const std::string& language : languages) {
    requests += local_run(language, task);
    runs.push_back("local " + language);
    requests += remote_run(language, row.speakers, 20, task);
    runs.push_back("remote " + language);
  }
  const std::vector<json::Value> transcripts = stored_transcripts(requests);
  ASSERT_EQ(transcripts.size(), runs.size()) << last_stderr;

  const std::vector<std::string> spoken = units(row.spoken->text);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    SCOPED_TRACE(runs[k]);
    const json::Value& segments = transcripts[k]["segments"];
    ASSERT_FALSE(segments.empty());
    std::string all;
    for (const json::Value& seg : segments) {
      const std::string t = seg["text"].get<std::string>();
      all += t + " ";
      if (row.speakers) {
        EXPECT_TRUE(seg["speakerName"].is_string()) << json::to_string(seg);
      }
      if (!seg.contains("words") || !seg["words"].is_array() || seg["words"].empty()) continue;
      std::string words;
      for (const json::Value& w : seg["words"]) words += w["word"].get<std::string>() + " ";
      // A number's groups may be words of their own ("1", ",", "000").
      EXPECT_EQ(units(words, false), units(t, false)) << json::to_string(seg);
    }
    EXPECT_EQ(units(all), spoken) << json::to_string(segments);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TextFidelity,
                         ::testing::ValuesIn(spoken_road::rows_with_and_without_speakers(kTexts)),
                         spoken_road::RowName());

}  // namespace
