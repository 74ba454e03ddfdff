// Highlight detection: the reply reader, the eligibility of segments (UTF-16
// units of texts with emoji), the normalisation of candidate spans, the
// stored rows, and a run against a scripted loopback LLM server; and the
// agent bridge's duplicate-range checks with their move from characters of
// the trimmed text to UTF-16 units of the stored text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "commands/agent_highlights/agent_highlights_commands.hpp"
#include "common/text.hpp"
#include "core/ai_review/highlight_segments.hpp"
#include "core/ai_review/highlight_task.hpp"
#include "core/ai_review/identify_highlights.hpp"
#include "models/highlights/highlights.hpp"
#include "test_http_server.hpp"

namespace brelvo::identify_highlight_segments {
namespace {

namespace ih = ai_identify_highlights;

// The speaker, the emotion and the sound events keep their defaults; tests that need them set them
// afterwards.
HighlightSegment seg(std::int64_t id, double start, double end, std::string text) {
  HighlightSegment s;
  s.id = id;
  s.start = start;
  s.end = end;
  s.text = std::move(text);
  return s;
}

// Reason, title and scores stay at their defaults, so a candidate differs from another only by its
// ids and type.
LlmHighlight cand(std::int64_t a, std::int64_t b, std::string type = "insight") {
  LlmHighlight h;
  h.start_segment_id = a;
  h.end_segment_id = b;
  h.type = std::move(type);
  return h;
}

TEST(HighlightReply, EachReplyFormReadsOrFails) {
  struct Case {
    std::string reply;
    std::optional<std::size_t> count;  // none: unreadable
    std::string error_part;
  };
  // The fence may be marked json or JSON, but not Json, and its closing marks may be absent.
  // Objects can also be written as arrays of their values in order, so "[[]]" is a reply with an
  // empty list. Ids must be integers: 101.0 is refused although it is whole. Unknown keys such as
  // start and end are ignored, but a key given twice fails the reply.
  const Case cases[] = {
      {"```json\n{\"highlights\":[]}\n```", 0, ""},
      {"```JSON {\"highlights\":[{\"start_segment_id\":1,\"end_segment_id\":2}]}```", 1, ""},
      {"{}", 0, ""},
      {"[[]]", 0, ""},
      {"  {\"highlights\":[[1,2]]}  ", 1, ""},
      {"```json\n{\"highlights\":[]}", 0, ""},  // no closing fence
      {"```Json\n{\"highlights\":[]}\n```", std::nullopt, "Failed to parse highlight detection response"},
      {"{\"highlights\":[{\"start_segment_id\":1,", std::nullopt, "EOF while parsing"},  // truncated
      {"{\"highlights\":[{\"start_segment_id\":101.0,\"end_segment_id\":2}]}", std::nullopt, "invalid type"},
      {"{\"highlights\":[{\"start_segment_id\":\"101\",\"end_segment_id\":2}]}", std::nullopt, "invalid type"},
      {"{\"highlights\":[{\"start_segment_id\":1,\"end_segment_id\":2,\"scores\":{\"overall\":\"9\"}}]}", std::nullopt,
       "invalid type"},
      {"{\"highlights\":[{\"start_segment_id\":1,\"end_segment_id\":2,\"start\":12,\"end\":30}]}", 1, ""},
      {"{\"highlights\":[{\"start_segment_id\":1}]}", std::nullopt, "missing field `end_segment_id`"},
      {"{\"highlights\":[{\"start_segment_id\":1,\"end_segment_id\":2,\"type\":\"a\",\"type\":\"b\"}]}", std::nullopt,
       "duplicate field `type`"},
      {"{\"highlights\":[]} trailing", std::nullopt, "trailing characters"},
      {"sorry, no JSON here", std::nullopt, "Failed to parse"},
  };
  for (const auto& c : cases) {
    auto r = ih::parse_highlight_response(c.reply, "en");
    // A count of 0 is a readable reply without highlights, so the test asks whether a count is
    // present, not whether it is above zero.
    if (c.count) {
      ASSERT_TRUE(r) << c.reply << ": " << r.error();
      EXPECT_EQ(r->size(), *c.count) << c.reply;
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.reply << ": " << r.error();
    }
  }
  auto zh = ih::parse_highlight_response("nope", "zh");
  // The Chinese locale changes the opening of the message; the search with position 0 accepts it
  // only at the very start.
  ASSERT_FALSE(zh);
  EXPECT_EQ(zh.error().rfind("解析高光识别响应失败", 0), 0u) << zh.error();
  // The array form: missing trailing values take their defaults.
  auto arr = ih::parse_highlight_response("{\"highlights\":[[3,4,1.5]]}", "en");
  ASSERT_TRUE(arr) << arr.error();
  // Only three values were given, so the type falls back to "other".
  EXPECT_EQ((*arr)[0].type, "other");
  EXPECT_EQ((*arr)[0].end_segment_id, 4);
}

TEST(HighlightSegments, EligibilityCountsUtf16UnitsOfTheStoredText) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::int64_t, std::int64_t>> deleted;
    bool eligible;
  };
  // One real deletion, even of a single unit, makes the whole segment ineligible. Ranges that are
  // empty, reversed or past the end delete nothing and are ignored. "a😀" has three units, so 2..3
  // is inside it although the text has just two characters.
  const Case cases[] = {
      {"a😀", {{2, 3}}, false},   // the emoji's second unit: 2 < 3 units
      {"a😀", {{3, 5}}, true},    // past the end
      {"你好😀", {{1, 1}}, true},  // empty range
      {"你好😀", {{2, 1}}, true},  // reversed range
      {"你好😀", {{0, 2}}, false},
      {"   ", {}, false},
      {" 🎉 干杯 ", {}, true},
  };
  for (const auto& c : cases) {
    TranscriptRowView row{7, "  Ann ", c.text, 1.0, 2.0, c.deleted};
    auto s = build_highlight_segment(row, {}, {});
    EXPECT_EQ(s.has_value(), c.eligible) << c.text;
    // A segment refused because of a deletion gives its time to the excluded ranges, which later
    // split highlights. A blank text is refused too but excludes no time.
    EXPECT_EQ(excluded_time_range(row).has_value(), !c.eligible && !text::trim(c.text).empty()) << c.text;
    if (s) {
      // The blanks are removed only from the result. Deleted ranges are checked against the text
      // as stored.
      EXPECT_EQ(s->text, std::string(text::trim(c.text)));
      EXPECT_EQ(s->speaker, "Ann");
    }
  }
  // Unusable times.
  for (auto [a, b] : std::vector<std::pair<double, double>>{{-1, 2}, {2, 2}, {3, 2}, {std::nan(""), 2}, {0, INFINITY}}) {
    // With usable times this deletion would give an excluded range, as in the cases above. Its
    // absence shows that a negative start, an empty or reversed span, NaN and infinity are each
    // turned away.
    TranscriptRowView row{1, "", "text", a, b, {{0, 1}}};
    EXPECT_FALSE(build_highlight_segment(row, {}, {})) << a << "-" << b;
    EXPECT_FALSE(excluded_time_range(row)) << a << "-" << b;
  }
}

TEST(HighlightSegments, EmotionAndSoundEventsThatOverlap) {
  TranscriptRowView row{1, "", "话", 10.0, 20.0, {}};
  // The row runs from 10 to 20. "eu" has the highest confidence but starts at 20, where the row
  // ends, so it does not overlap. The blank label is passed over despite its 0.99. That leaves
  // "hap" and "sad" level at 0.8, ahead of "ang".
  const std::vector<LabelledSpan> emotions = {{"hap", 0, 11, 0.8}, {" sad ", 15, 16, 0.8}, {"ang", 19, 30, 0.5},
                                              {"  ", 12, 13, 0.99}, {"eu", 20, 25, 1.0}};
  // Labels are trimmed and scores are brought into 0..1: 1.7 becomes 1.0 and NaN becomes 0.0.
  // Unlike the emotion, of which one is chosen, the overlapping sounds are listed together in
  // their given order.
  const std::vector<LabelledSpan> sounds = {{"Laughter", 5, 10, 0.9}, {" Music ", 9, 11, 1.7},
                                            {"Applause", 19.5, 21, std::nan("")}};
  auto s = build_highlight_segment(row, emotions, sounds);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->emotion);
  EXPECT_EQ(s->emotion->label, "sad");  // equal confidence: the later row
  EXPECT_EQ(s->emotion->score, 0.8);
  ASSERT_EQ(s->audio_events.size(), 2u);  // the one ending at the start is not listed
  EXPECT_EQ(s->audio_events[0], (HighlightAudioEvent{"Music", 1.0}));
  EXPECT_EQ(s->audio_events[1], (HighlightAudioEvent{"Applause", 0.0}));
}

TEST(HighlightNormalization, CandidatesBecomeWholeSegmentsInOrder) {
  // The distances between the segments drive the cases: 1, 2 and 3 touch, 3 and 4 are 0.4 s apart,
  // 4 and 5 are 0.6 s apart, and 5 and 7 touch. No segment has the id 6.
  const std::vector<HighlightSegment> segs = {seg(1, 10, 12, "😀 开场"), seg(2, 12, 15, "世界🌏"), seg(3, 15, 20, "三"),
                                              seg(4, 20.4, 25, "四"),   seg(5, 25.6, 30, "五"),   seg(7, 30, 31, "七")};
  struct Case {
    std::string name;
    std::vector<LlmHighlight> in;
    std::vector<TimeRange> excluded;
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> out;  // ids and title
  };
  // Overlapping spans get a title from all their segments, while spans joined across a short gap
  // keep the title of the earlier one, here "三". In the last case 12..20 without 12.5..16 leaves
  // 12..12.5 and 16..20. Segment 2 needs 12..15 and segment 3 needs 15..20, so neither fits a
  // piece and nothing remains.
  const Case cases[] = {
      {"reversed and unknown ids are dropped", {cand(7, 5), cand(1, 99), cand(42, 42)}, {}, {}},
      {"one segment", {cand(2, 2)}, {}, {{2, 2, "世界🌏"}}},
      {"overlap merges in the first pass", {cand(2, 3), cand(1, 2)}, {}, {{1, 3, "😀 开场 世界🌏 三"}}},
      {"a gap of 0.4 s merges in the second pass", {cand(3, 3), cand(4, 4)}, {}, {{3, 4, "三"}}},
      {"a gap of 0.6 s stays apart", {cand(4, 4), cand(5, 5)}, {}, {{4, 4, "四"}, {5, 5, "五"}}},
      {"an excluded range splits and keeps the pieces apart",
       {cand(1, 3)},
       {{12, 15}},
       {{1, 1, "😀 开场"}, {3, 3, "三"}}},
      {"a piece holding no whole segment is dropped", {cand(2, 3)}, {{12.5, 16}}, {}},
  };
  for (const auto& c : cases) {
    auto got = normalize_highlights(c.in, segs, c.excluded);
    ASSERT_EQ(got.size(), c.out.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start_segment_id, std::get<0>(c.out[i])) << c.name;
      EXPECT_EQ(got[i].end_segment_id, std::get<1>(c.out[i])) << c.name;
      // A missing title is replaced by a marker, so that it fails the comparison with a readable
      // message.
      EXPECT_EQ(got[i].title.value_or("<none>"), std::get<2>(c.out[i])) << c.name;
    }
  }
  // The merged span runs to the last segment's end; times are boundaries.
  auto merged = normalize_highlights({cand(3, 3), cand(4, 4)}, segs, {});
  ASSERT_EQ(merged.size(), 1u);
  // The time from 20 to 20.4 belongs to no segment but lies inside the merged span.
  EXPECT_EQ(merged[0].start, 15.0);
  EXPECT_EQ(merged[0].end, 25.0);
}

TEST(HighlightNormalization, TypeReasonTitleAndScores) {
  const std::vector<HighlightSegment> segs = {seg(1, 0, 1, "早上好"), seg(2, 1, 2, "🌅 日出")};
  // Types are trimmed but compared with their case. "  Funny " therefore becomes "other", while "
  // funny  " below is recognised.
  LlmHighlight h = cand(1, 2, "  Funny ");
  // A reason of blanks counts as missing and is replaced by a fixed word.
  h.reason = "   ";
  // This title is discarded: the result is built from the texts of the segments, joined by a
  // space.
  h.title = "the LLM's own title";
  // Each score is limited to 0..100 and NaN becomes 0, so -5 gives 0 and 250 gives 100.
  h.scores = {-5, 250, std::nan(""), 50, 100, 250};
  LlmHighlight spaced = cand(1, 1, "  funny  ");
  auto a = normalize_highlights({h}, segs, {});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].highlight_type, "other");
  EXPECT_EQ(a[0].reason, "llm_highlight");
  EXPECT_EQ(a[0].title, "早上好 🌅 日出");
  EXPECT_EQ(a[0].scores, (HighlightScores{0, 100, 0, 50, 100, 100}));
  EXPECT_EQ(normalize_highlights({spaced}, segs, {})[0].highlight_type, "funny");

  // The stored row holds scores from 0 to 1, a hundredth of the normalised ones: 50 becomes 0.5.
  // This relies on the limits applied before, since 250 would otherwise be stored as 2.5.
  auto row = to_highlight_row(a[0]);
  EXPECT_EQ(row.score, 1.0);
  EXPECT_EQ(row.content_score, 0.0);
  EXPECT_EQ(row.emotion_score, 1.0);
  EXPECT_EQ(row.audio_score, 0.0);
  EXPECT_EQ(row.context_score, 0.5);
  EXPECT_EQ(row.social_score, 1.0);
  // These three scores of the row get no value from the candidate and stay at 0.
  EXPECT_EQ(row.visual_score + row.novelty_score + row.reaction_score, 0.0);
  EXPECT_EQ(row.source, "llm");
  // A new highlight starts out selected.
  EXPECT_TRUE(row.selected);
}

TEST(HighlightInput, CompactJsonWithKeysInOrder) {
  ih::IdentifyHighlightsRequest rq;
  rq.segments = {seg(5, 1, 2.5, "你好\"😀")};
  rq.segments[0].speaker = "A";
  rq.segments[0].audio_events = {{"Music", 0.5}};
  // The text holds a quote and an emoji: the quote must be escaped, while the emoji stays as plain
  // UTF-8.
  auto input = ih::build_highlight_input(rq);
  ASSERT_TRUE(input);
  // The whole string is compared, so key order and number format count too. Keys come out in
  // alphabetical order, a whole number of seconds is written as 1.0, a missing emotion is null and
  // absent rules are an empty string.
  EXPECT_EQ(*input,
            "{\"custom_highlight_rules\":\"\",\"segments\":[{\"audio_events\":[{\"label\":\"Music\",\"score\":0.5}],"
            "\"emotion\":null,\"end\":2.5,\"id\":5,\"speaker\":\"A\",\"start\":1.0,\"text\":\"你好\\\"😀\"}],"
            "\"selection_mode\":\"high_recall_candidates\"}");
}

// Wraps the content in the shape of a chat completion reply. The content is stored as a string, so
// JSON inside it is escaped and must be parsed a second time by the reader. The token counts
// always add up: 10 in total is 9 for the prompt and 1 for the answer.
std::string chat(const std::string& content, int tokens = 10) {
  nlohmann::json body;
  body["choices"] = nlohmann::json::array({{{"message", {{"content", content}}}}});
  body["usage"] = {{"total_tokens", tokens}, {"prompt_tokens", tokens - 1}, {"completion_tokens", 1}};
  return body.dump();
}

// Builds segments with ids from 100 that follow each other without gaps, one second each. Both the
// endpoint's own key and the account token are set, so a test can see which of them leaves the
// program.
ih::IdentifyHighlightsRequest run_request(const testkit::TestHttpServer& llm, std::size_t segments) {
  ih::IdentifyHighlightsRequest rq;
  for (std::size_t i = 0; i < segments; ++i)
    rq.segments.push_back(seg(static_cast<std::int64_t>(100 + i), static_cast<double>(i), i + 1.0, "句子😀" + std::to_string(i)));
  rq.endpoint = llm.base() + "/v1";
  rq.api_key = "sk-own";
  rq.model = "tiny";
  rq.auth_token = "account-token";
  rq.locale = "en";
  rq.use_custom_llm_endpoint = true;
  return rq;
}

TEST(HighlightRun, ChunksOfFiftyAgainstALoopbackServer) {
  testkit::TestHttpServer llm;
  // Chunk 0 holds ids 100..149, chunk 1 the id 150. Chunk 1 names an id of
  // chunk 0 (dropped: not among its segments) and its own.
  auto rq = run_request(llm, 51);
  // Both chunks get the same reply; each keeps only what names its own segments.
  llm.set_fallback(testkit::json_reply(200, chat(R"({"highlights":[{"start_segment_id":149,"end_segment_id":150},)"
                                                 R"({"start_segment_id":150,"end_segment_id":150,"type":"quote"},)"
                                                 R"({"start_segment_id":101,"end_segment_id":102,"type":"reveal"}]})")));
  // Collects each progress call as a pair of chunks done and chunks in total.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
  auto r = ih::identify_highlights(rq, [&](std::uint32_t d, std::uint32_t t) { progress.emplace_back(d, t); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->chunk_count, 2u);
  // The usage of the two replies is added up: 2 × 10 in total, 2 × 9 for input and 2 × 1 for
  // output.
  EXPECT_EQ(r->tokens, 20u);
  EXPECT_EQ(r->input_tokens, 18u);
  EXPECT_EQ(r->output_tokens, 2u);
  // Progress is reported after a chunk is finished; there is no call with 0 done at the start.
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}, {2, 2}}));
  // Chunk 0 keeps 101..102 (149..150 names an id outside it); chunk 1 keeps 150.
  ASSERT_EQ(r->highlights.size(), 2u);
  EXPECT_EQ(r->highlights[0].start_segment_id, 101);
  // The title comes from ids 101 and 102, whose texts end in 1 and 2 because the ids start at 100.
  EXPECT_EQ(r->highlights[0].title, "句子😀1 句子😀2");
  EXPECT_EQ(r->highlights[1].start_segment_id, 150);
  EXPECT_EQ(r->highlights[1].highlight_type, "quote");
  auto got = llm.requests();
  // One request per chunk: candidates dropped for foreign ids do not cause the chunk to be asked
  // again.
  ASSERT_EQ(got.size(), 2u);
  for (const auto& g : got) {
    EXPECT_EQ(g.header("authorization"), "Bearer sk-own");
    EXPECT_FALSE(g.has_header("x-api-token"));  // the user's own endpoint never gets the account token
    EXPECT_EQ(g.body.find("account-token"), std::string::npos);
  }
}

TEST(HighlightRun, AnUnreadableReplyOrNoSegmentFailsTheRun) {
  // The replies are handed out in order. Three segments fit in one chunk, so each run below takes
  // exactly one reply, and the order of the runs must match the script.
  testkit::TestHttpServer llm;
  // A truncated reply is refused by the client itself (a JSON reply was
  // asked for); one that is JSON but not a highlight list by the reader.
  llm.script({testkit::json_reply(200, chat(R"({"highlights":[{"start_segment_id":100,)")),
              testkit::json_reply(200, chat(R"({"highlights":[{"start_segment_id":100.5,"end_segment_id":101}]})")),
              testkit::json_reply(200, chat(R"({"highlights":[{"start_segment_id":100,"end_segment_id":101,"scores":[1,2,3,4,5,6,7]}]})"))});
  auto r = ih::identify_highlights(run_request(llm, 3));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("EOF while parsing"), std::string::npos) << r.error();
  auto typed = ih::identify_highlights(run_request(llm, 3));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().rfind("Failed to parse highlight detection response: invalid type: floating point `100.5`", 0), 0u)
      << typed.error();
  // The scores may be given as an array, but there are six of them, so a seventh value makes the
  // reply unreadable.
  auto long_scores = ih::identify_highlights(run_request(llm, 3));
  ASSERT_FALSE(long_scores);
  EXPECT_EQ(long_scores.error().rfind("Failed to parse highlight detection response: ", 0), 0u) << long_scores.error();

  // Without segments the run ends before it contacts the server, which the empty request list
  // confirms.
  testkit::TestHttpServer quiet;
  auto none = ih::identify_highlights(run_request(quiet, 0));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Run local transcription before AI highlight detection");
  EXPECT_TRUE(quiet.requests().empty());
}

TEST(HighlightModelConfig, TheSelectionThenTheFirstEnabledSupplier) {
  // The models and the model are left out of the entry when not given, so that the resolver meets
  // absent keys and not null or empty values.
  auto entry = [](std::string id, bool enabled, std::string url, nlohmann::json models, std::string model = "") {
    nlohmann::json e = {{"supplier_id", id}, {"enabled", enabled}, {"api_url", url}, {"api_key", ""}};
    if (!models.is_null()) e["models"] = models;
    if (!model.empty()) e["model"] = model;
    return e;
  };
  // The order matters, as the fallback takes the first enabled entry. The first one here is
  // disabled, so that is the second, whose address has blanks to be trimmed. The third lists its
  // models in a different order from its own choice, to tell the two apart.
  const std::vector<json::Value> list = {entry("aliyun-bailian", false, "https://b.example/v1", nullptr, "qwen"),
                                         entry("custom", true, " http://127.0.0.1:9/v1 ", nullptr, "tiny"),
                                         entry("quornit", true, "https://svc.example/api/zebone-llm/v1",
                                               {"qwen3.8-omni-flash", "deepseek-flash"}, "deepseek-flash")};
  struct Case {
    std::optional<nlohmann::json> selection;
    std::string endpoint, model;
    bool user;
  };
  // A selection without a model, or with one that is not listed, takes the first listed model and
  // not the one set in the entry. A selection that names a disabled supplier is set aside, and the
  // result is the same as with no selection.
  const Case cases[] = {
      {std::nullopt, "http://127.0.0.1:9/v1", "tiny", true},
      {nlohmann::json{{"supplier_id", " quornit "}}, "https://svc.example/api/zebone-llm/v1", "qwen3.8-omni-flash", false},
      {nlohmann::json{{"supplier_id", "quornit"}, {"model", "deepseek-flash"}}, "https://svc.example/api/zebone-llm/v1",
       "deepseek-flash", false},
      {nlohmann::json{{"supplier_id", "quornit"}, {"model", "not-allowed"}}, "https://svc.example/api/zebone-llm/v1",
       "qwen3.8-omni-flash", false},
      {nlohmann::json{{"supplier_id", "aliyun-bailian"}}, "http://127.0.0.1:9/v1", "tiny", true},  // disabled
  };
  for (const auto& c : cases) {
    auto r = ai_review::resolve_action_model_config(list, c.selection);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->endpoint, c.endpoint);
    EXPECT_EQ(r->model, c.model);
    // The flag tells a user's own endpoint from the built-in service.
    EXPECT_EQ(r->user_endpoint, c.user);
  }
  // Each of these two entries lacks just one thing, so the message can be tied to it. An address
  // of blanks counts as missing.
  auto no_model = ai_review::resolve_action_model_config({entry("custom", true, "http://h/v1", nullptr)}, std::nullopt);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error(), "AI duplicate detection model is not configured");
  auto no_url = ai_review::resolve_action_model_config({entry("custom", true, "  ", nullptr, "m")}, std::nullopt);
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error(), "AI duplicate detection model endpoint is not configured");
}

}  // namespace
}  // namespace brelvo::identify_highlight_segments

namespace brelvo::commands::agent_highlights {
namespace {

TEST(AgentDuplicates, RangesAreCheckedInCharactersOfTheTrimmedText) {
  identify_highlight_segments::HighlightSegment s;
  s.id = 4;
  // Six characters but eight UTF-16 units, as each of the two emoji takes two. Offsets in one unit
  // therefore fail when read as the other.
  s.text = "😀你好👋世界";
  identify_highlight_segments::HighlightSegment big = s;
  // The first value that no longer fits a signed 32-bit integer. The segment is in the list, so
  // the range below fails on the size of its id and not because the id is unknown.
  big.id = std::int64_t{1} << 31;
  const std::vector<identify_highlight_segments::HighlightSegment> segs = {s, big};
  struct Case {
    AgentDuplicateRange range;
    std::string error;  // empty: accepted
  };
  // The range must be non-empty, lie within the six characters and match its text exactly. 5..7 is
  // refused for its end, although cutting it off at 6 would give the right "界".
  const Case cases[] = {
      {{4, 1, 3, "你好"}, ""},
      {{4, 0, 1, "😀"}, ""},
      {{4, 3, 6, "👋世界"}, ""},
      {{4, 2, 2, ""}, "offset/text"},
      {{4, 1, 3, "你们"}, "offset/text"},
      {{4, 5, 7, "界"}, "offset/text"},
      {{5, 0, 1, "😀"}, "segment_id"},
      {{std::int64_t{1} << 31, 0, 1, "😀"}, "out of range integral type conversion attempted"},
  };
  for (const auto& c : cases) {
    auto r = validate_duplicate_range(c.range, segs);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.range.text << ": " << r.error();
      // The accepted range still counts characters of the trimmed text. The change to UTF-16 units
      // is a separate step, tested below.
      EXPECT_EQ(r->start_offset, static_cast<std::int32_t>(c.range.start_offset));
    } else {
      ASSERT_FALSE(r) << c.range.text;
      EXPECT_EQ(r.error(), "AI Agent result processing failed: " + c.error);
    }
  }
}

TEST(AgentDuplicates, CharactersOfTheTrimmedTextBecomeUtf16UnitsOfTheStoredText) {
  struct Case {
    std::string stored;
    TranscriptTextRangeInput range;  // characters of the trimmed text
    std::optional<std::pair<std::int32_t, std::int32_t>> units;
  };
  // The trimmed blanks are added back and each emoji counts twice. In "  😀你好" character 1 becomes
  // 2 + 2 = 4, so 1..3 turns into 4..6. The ideographic space is three bytes but one unit, which
  // moves 0..2 to 1..3. A text that differs or an end past the text gives no range.
  const Case cases[] = {
      {"😀你好👋世界", {4, 1, 3, "你好"}, std::make_pair(2, 4)},
      {"😀你好👋世界", {4, 3, 6, "👋世界"}, std::make_pair(4, 8)},
      {"  😀你好", {4, 1, 3, "你好"}, std::make_pair(4, 6)},  // two spaces trimmed before the emoji
      {"\u3000abc", {4, 0, 2, "ab"}, std::make_pair(1, 3)},  // ideographic space
      {"abc", {4, 1, 3, "bx"}, std::nullopt},
      {"abc", {4, 2, 9, "c"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = to_stored_utf16(c.range, c.stored);
    // Stops the test if just one side has a value, so the units can be read below whenever there
    // is a result.
    ASSERT_EQ(r.has_value(), c.units.has_value()) << c.stored;
    if (r) {
      EXPECT_EQ(r->start_offset, c.units->first) << c.stored;
      EXPECT_EQ(r->end_offset, c.units->second) << c.stored;
      EXPECT_EQ(r->text, c.range.text);
    }
  }
}

}  // namespace
}  // namespace brelvo::commands::agent_highlights
