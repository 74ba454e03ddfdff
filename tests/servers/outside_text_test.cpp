// Texts from outside stored and shown without control characters: the one
// sanitiser, then each source that hands such a text on (a service's error
// text, a remote transcription answer, an LLM's highlight reasons, AI
// corrections and duplicate-take texts, the DaVinci plug-in's error report).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/ai_correction/ai_correction.hpp"
#include "core/ai_review/highlight_segments.hpp"
#include "core/ai_review/identify_duplicates.hpp"
#include "core/remote_transcribe/result.hpp"
#include "core/server/socket_server.hpp"
#include "servers/service_error.hpp"

namespace brelvo {
namespace {

// NUL, BEL, ESC, DEL, a C1 control, a right-to-left override, an isolate.
const std::string kHostile = std::string("a\0b", 3) + "\a\x1b[31m\x7f\xc2\x9b\u202e\u2066c";
// What must be left of kHostile. ESC goes but the printable [31m behind it stays: single
// characters are dropped, not whole terminal sequences.
const std::string kClean = "ab[31mc";

// Works on decoded code points, because a C1 control or a direction override takes several bytes
// in UTF-8 and no single byte identifies it.
bool has_unsafe(std::string_view s) {
  for (char32_t c : text::decode(s))
    if (text::is_unsafe_outside_char(c)) return true;
  return false;
}

// Carriage return goes while line feed stays, so CRLF shrinks to LF. A byte that is not UTF-8 is
// replaced by U+FFFD rather than dropped, and empty text stays empty.
TEST(OutsideText, ControlAndBidiCharactersGoTabAndLineFeedStay) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {kHostile, kClean},
      {"line one\nline two\tcol", "line one\nline two\tcol"},
      {"crlf\r\nend", "crlf\nend"},
      {"\u202aembedded\u202c \u2067isolate\u2069", "embedded isolate"},
      {"中文 ok \u200f", "中文 ok \u200f"},  // a mark reorders nothing around it
      {"bad \xff byte", "bad \uFFFD byte"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text::outside_text(c.in), c.out) << c.in;
}

// One call does both jobs: the control characters go and the listed secret becomes ***.
TEST(OutsideText, ServiceErrorTexts) {
  const std::string shown = servers::service_error_text("failed: " + kHostile + " key=secret-value", {"secret-value"});
  EXPECT_EQ(shown, "failed: " + kClean + " key=***");
}

// The segment text, the speaker and the individual words are separate fields of the answer, so
// each is checked for itself.
TEST(OutsideText, RemoteTranscriptionAnswers) {
  json::Value answer = {{"segments",
                         {{{"start", 0},
                           {"end", 1},
                           {"text", "hi " + kHostile},
                           {"speaker_id", "\u202espk"},
                           {"words", {{{"word", kHostile}, {"start", 0}, {"end", 1}}}}}}}};
  auto segments = remote_transcribe::parse_result(answer, 2.0);
  ASSERT_TRUE(segments.ok()) << segments.error();
  ASSERT_EQ(segments->size(), 1u);
  EXPECT_EQ((*segments)[0].text, "hi " + kClean);
  EXPECT_EQ((*segments)[0].speaker_id, "spk");
  // The word list is optional; it must be present before the next line reads its first entry.
  ASSERT_TRUE((*segments)[0].words);
  EXPECT_EQ((*segments)[0].words->at(0).word, kClean);

  // With an empty segments array the result is built from the srt text, which needs the same
  // cleaning.
  json::Value srt = {{"segments", json::Value::array()},
                     {"srt", "1\n00:00:00,000 --> 00:00:01,000\nfrom\x1b srt\a\n\n"}};
  auto from_srt = remote_transcribe::parse_result(srt, 2.0);
  ASSERT_TRUE(from_srt.ok()) << from_srt.error();
  EXPECT_EQ((*from_srt)[0].text, "from srt");
}

// The highlight spans the single segment with id 1, so exactly one result is expected.
TEST(OutsideText, HighlightTitlesAndReasons) {
  namespace hl = identify_highlight_segments;
  hl::HighlightSegment seg;
  seg.id = 1;
  seg.start = 0;
  seg.end = 1;
  seg.text = "好";
  hl::LlmHighlight h;
  h.start_segment_id = 1;
  h.end_segment_id = 1;
  h.reason = "because " + kHostile;
  h.title = kHostile;
  const auto out = hl::normalize_highlights({h}, {seg}, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].reason, "because " + kClean);
  // Holds if the title was dropped as well as if it was kept in cleaned form; its wording is not
  // fixed here.
  EXPECT_FALSE(out[0].title && has_unsafe(*out[0].title));
}

// The correction finds its segment by id 7. The outer list has one entry for the one segment
// passed in, the inner one the single correction.
TEST(OutsideText, AiCorrections) {
  ai_correction::SubtitleSegment seg;
  seg.id = 7;
  seg.text = "the cat sat";
  nlohmann::json reply = {{"corrections", {{{"segment_id", 7}, {"wrong", "cat"}, {"correct", "\u202edog\a"}}}}};
  auto lists = ai_correction::parse_correction_batch(reply.dump(), {seg});
  ASSERT_TRUE(lists.ok()) << lists.error();
  ASSERT_EQ(lists->size(), 1u);
  ASSERT_EQ((*lists)[0].size(), 1u);
  // Without the cleaning, the override and BEL would be written into the subtitle along with the
  // new word.
  EXPECT_EQ((*lists)[0][0].correct, "dog");
  EXPECT_EQ(ai_correction::apply_word_corrections_to_text(seg.text, (*lists)[0]), "the dog sat");
}

TEST(OutsideText, DuplicateTakeTexts) {
  namespace dup = ai_identify_duplicates;
  dup::Chunk chunk{{"好的，我们开始吧", 0, 0, 0}, {"这是第三句话", 1, 0, 0}};
  // The override sits between the two characters. Once it and the ESC are gone, the text is a run
  // of the chunk's second line, the one index 1 points to.
  const std::string reply = nlohmann::json::array({{{"index", 1}, {"text", "第\u202e三\x1b"}}}).dump();
  auto ranges = dup::parse_duplicate_ranges(reply, chunk);
  ASSERT_TRUE(ranges.ok()) << ranges.error();
  ASSERT_EQ(ranges->size(), 1u);
  EXPECT_EQ((*ranges)[0].text, "第三");
  EXPECT_FALSE(has_unsafe((*ranges)[0].text));
}

// Every field of the report carries a character that must go, so a field left out of the cleaning
// fails its own comparison.
TEST(OutsideText, PluginErrorReports) {
  const nlohmann::json report = {{"event", "error\x1b"}, {"app", "resolve\a"}, {"stage", "import\u202e"},
                                 {"method", "m\x7f"},    {"error", kHostile},  {"timestamp", "t\xc2\x9b"}};
  const auto parsed = server::parse_plugin_error_event(report);
  ASSERT_TRUE(parsed);
  // Wrapped in an optional so that the checks below can use the arrow form.
  const auto e = std::optional(server::shown_plugin_error_event(*parsed));
  EXPECT_EQ(e->event, "error");
  EXPECT_EQ(e->app, "resolve");
  EXPECT_EQ(e->stage, "import");
  EXPECT_EQ(e->method, "m");
  EXPECT_EQ(e->error, kClean);
  EXPECT_EQ(e->timestamp, "t");
  // JSON text has to escape controls below U+0020, so this scan cannot see a leftover ESC or BEL;
  // the comparisons above do. It looks for DEL, C1 and direction characters in the serialised
  // event.
  EXPECT_FALSE(has_unsafe(to_json(*e).dump()));
}

}  // namespace
}  // namespace brelvo
