// Highlight detection and the agent bridges with real parts: a workspace
// with a stored transcript in its SQLite files, the user's own endpoint
// saved with its key, a scripted loopback LLM server; the
// "ai_highlight_detection" task through brelvo-invoke storing highlight
// rows, the bridge commands through brelvo-invoke and in process, and the
// bridge refusing a file or folder swapped for a link and a file that is
// not a regular file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "commands/agent_highlights/agent_highlights_commands.hpp"
#include "common/app_context.hpp"
#include "core/transcripts/persistence.hpp"
#include "core/transcripts/store_fixture.hpp"
#include "invoke_client.hpp"
#include "test_http_server.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::testkit {
namespace {

namespace tt = brelvo::transcripts_test;
namespace ah = brelvo::commands::agent_highlights;
namespace fs = std::filesystem;

// Builds a chat completion reply with one choice. The content is itself JSON text, so dump()
// escapes it and it arrives as a string inside the outer document, to be parsed a second time by
// the caller. array() is called by name to make `choices` a list holding one object whatever the
// inner braces would be taken for.
std::string chat(const std::string& content) {
  nlohmann::json body;
  body["choices"] = nlohmann::json::array({{{"message", {{"content", content}}}}});
  body["usage"] = {{"total_tokens", 12}, {"prompt_tokens", 10}, {"completion_tokens", 2}};
  return body.dump();
}

// Shared ground for the tests that go through the harness. store_transcript() has to come first
// where a test uses `media`, `ids` or `media_id`: they are empty until then, and
// mark_third_deleted() indexes ids[2] without a check. It is meant to run once per test, since a
// second call would append to `ids`.
class HighlightInvoke : public tt::StoreTest {
 protected:
  // Four segments; the third gets a deletion mark.
  void store_transcript() {
    media = add_media("talk.mp4");
    // Each segment lasts two seconds, so a time in an expected row tells which segments it covers:
    // 0-4 is the first two, 6-8 the last. The emoji take two UTF-16 units each, which keeps text
    // handling honest about characters and units.
    ASSERT_TRUE(transcripts::persist_transcript(
        *content, *vectors, workspace_id, checked(media),
        tt::transcript_of({tt::segment(0, 2, "😀 开场白", std::string("Ann"), false),
                           tt::segment(2, 4, "今天说重点🌏", std::nullopt, false),
                           tt::segment(4, 6, "这句删掉了", std::nullopt, false),
                           tt::segment(6, 8, "最后 the end", std::nullopt, false)}),
        std::string("zh")));
    // Read back in segment_index order, so ids[i] belongs to the i-th segment above whatever ids
    // the database gave out. They are kept as text because they are mostly spliced into JSON and
    // SQL.
    for (int i = 0; i < 4; ++i)
      ids.push_back(content_scalar("SELECT id FROM transcript_segments ORDER BY segment_index LIMIT 1 OFFSET " +
                                   std::to_string(i)));
    media_id = content_scalar("SELECT id FROM media_files WHERE file_path = '" + media.string() + "'");
  }
  // Marks two of the five characters of the third segment, units 0 to 2. A partial mark is enough
  // to keep the entire segment away from highlight detection, which the tests below depend on. The
  // request ends in a newline because the harness input holds one request per line.
  std::string mark_third_deleted() const {
    return "{\"cmd\":\"mark_transcript_text_ranges_deleted\",\"args\":{\"workspaceId\":" + std::to_string(workspace_id) +
           ",\"mediaFilePath\":" + nlohmann::json(media.string()).dump() + ",\"ranges\":[{\"segmentId\":" + ids[2] +
           ",\"startOffset\":0,\"endOffset\":2,\"text\":\"这句\"}]}}\n";
  }
  // Has to stand before the enqueue request in the input: with an enabled endpoint of the user's
  // own, the task goes there and needs no account token.
  std::string save_endpoint(const TestHttpServer& llm) const {
    return "{\"cmd\":\"save_llm_endpoint_settings\",\"args\":{\"settings\":{\"apiUrl\":\"" + llm.base() +
           "/v1\",\"model\":\"tiny\",\"enabled\":true},\"apiKey\":\"sk-own\"}}\n";
  }
  fs::path media;
  std::vector<std::string> ids;
  std::string media_id;
};

// Follows one task from the enqueue request to the stored rows. Overall 250 is capped at 100 and
// stored as 1.0, content 80 becomes 0.8, and standalone -3 is raised to 0 and stored as
// context_score. The title is built from the text of the covered segments joined by a space, so
// the reply's own title does not show up in the rows.
TEST_F(HighlightInvoke, TheTaskStoresTheHighlightRows) {
  store_transcript();
  // An older generated highlight is replaced; a manual one stays.
  content_exec("INSERT INTO highlights (video_id, start_time, end_time, score, highlight_type, source, selected) VALUES (" +
               media_id + ", 1, 2, 0.5, 'other', 'llm', 1), (" + media_id + ", 3, 4, 0.5, 'quote', 'manual', 1)");
  TestHttpServer llm;
  // The first candidate spans all four segments, including the one with deleted text; the second
  // starts at the last segment and ends at the second one, so its ends are the wrong way round.
  llm.set_fallback(json_reply(
      200, chat("{\"highlights\":[{\"start_segment_id\":" + ids[0] + ",\"end_segment_id\":" + ids[3] +
                ",\"type\":\"insight\",\"title\":\"ignored\",\"scores\":{\"overall\":250,\"content\":80,"
                "\"standalone\":-3}},{\"start_segment_id\":" + ids[3] + ",\"end_segment_id\":" + ids[1] + "}]}")));
  // The order matters: the endpoint and the deletion mark must be stored before the task is
  // queued, as it may start at once. The wait names both end states, so a failing task ends it too
  // and its error can be read from the list, which is asked for last and therefore answers on the
  // last line.
  const std::string requests =
      save_endpoint(llm) + mark_third_deleted() +
      "{\"cmd\":\"enqueue_ai_highlight_detection_task\",\"args\":{\"workspaceId\":" + std::to_string(workspace_id) +
      ",\"mediaFilePath\":" + nlohmann::json(media.string()).dump() +
      ",\"authToken\":\"account-token-5\",\"customHighlightRules\":\" funny bits \"}}\n"
      "{\"wait\":{\"taskId\":\"1\",\"status\":[\"completed\",\"failed\"]}}\n"
      "{\"cmd\":\"list_task_executions\"}\n";
  std::string err_text;
  auto lines = invoke(requests, &err_text);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"completed\""), std::string::npos) << lines.back() << "\n" << err_text;
  // The deleted segment cuts the candidate in two; the reversed one is dropped.
  EXPECT_EQ(content_column("SELECT start_time || '-' || end_time || ':' || score || ':' || highlight_type || ':' || "
                           "COALESCE(title, '') || ':' || content_score || ':' || context_score || ':' || source || ':' || selected "
                           "FROM highlights ORDER BY start_time"),
            (std::vector<std::string>{"0.0-4.0:1.0:insight:😀 开场白 今天说重点🌏:0.8:0.0:llm:1",
                                      "3.0-4.0:0.5:quote::0.0:0.0:manual:1",
                                      "6.0-8.0:1.0:insight:最后 the end:0.8:0.0:llm:1"}));
  auto got = llm.requests();
  // One request is enough here, as all the eligible segments fit into a single chunk.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("authorization"), "Bearer sk-own");
  // The enqueue request carried an account token, but the user's endpoint gets just the user's own
  // key. The account token must not travel to a third party.
  EXPECT_FALSE(got[0].has_header("x-api-token"));
  EXPECT_EQ(got[0].body.find("这句删掉了"), std::string::npos);  // the segment with deleted text is not offered
  EXPECT_NE(got[0].body.find("high_recall_candidates"), std::string::npos);
  EXPECT_NE(got[0].body.find("funny bits"), std::string::npos);
  // The account token must not end up in the log output either.
  EXPECT_EQ(err_text.find("account-token-5"), std::string::npos);
  // Events are printed among the command answers, at no fixed position, so the lines are searched.
  // Both strings must be on the same line, or the completion of some other kind of task could pass
  // for this one.
  bool completed = false;
  for (const auto& l : lines)
    if (l.find("\"task-execution-completed\"") != std::string::npos &&
        l.find("\"ai_highlight_detection\"") != std::string::npos)
      completed = true;
  EXPECT_TRUE(completed);
}

// One server plays both the accounting service and the model, so its request list also proves the
// order: start, model call, end. No endpoint is saved in this test, which is what sends the task
// to the built-in service.
TEST_F(HighlightInvoke, TheBuiltInServiceGetsTheTokenAndTheAccounting) {
  store_transcript();
  TestHttpServer service;  // the maker's service: task accounting and its LLM
  service.script({json_reply(200, R"({"success":true,"result":{"id":77}})"),
                  json_reply(200, chat("{\"highlights\":[{\"start_segment_id\":" + ids[1] + ",\"end_segment_id\":" + ids[1] +
                                       ",\"type\":\"reveal\"}]}")),
                  json_reply(200, R"({"success":true})")});
  auto enqueue = [&](const std::string& token) {
    return "{\"cmd\":\"enqueue_ai_highlight_detection_task\",\"args\":{\"workspaceId\":" + std::to_string(workspace_id) +
           ",\"mediaFilePath\":" + nlohmann::json(media.string()).dump() + ",\"authToken\":\"" + token +
           "\",\"customHighlightRules\":\"\"}}\n";
  };
  // The request without a token is refused and uses up no task id, so the second one is task 1,
  // the id the wait names.
  const std::string requests = enqueue("") + enqueue("account-token-9") +
                               "{\"wait\":{\"taskId\":\"1\",\"status\":[\"completed\",\"failed\"]}}\n"
                               "{\"cmd\":\"list_task_executions\"}\n";
  // Starts the harness directly because this run needs an environment variable set for it.
  auto run = run_brelvo_invoke(dir / "app", requests, {{"PUBLIC_API_BASE_URL", service.base()}});
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_FALSE(run->lines.empty());
  // Without a token the maker's service cannot run it: refused before
  // anything is queued, with the AI actions' one text.
  EXPECT_EQ(run->lines[0], "{\"error\":\"Set up an LLM endpoint in Settings first: the AI actions run on it.\"}");
  const auto tasks = nlohmann::json::parse(run->lines.back())["ok"];
  ASSERT_EQ(tasks.size(), 1u) << run->lines.back();
  EXPECT_EQ(tasks[0]["status"], "completed") << run->lines.back() << run->stderr_text;
  auto got = service.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].target, "/api/task/start_v2");
  EXPECT_EQ(got[0].header("authorization"), "Bearer account-token-9");
  EXPECT_NE(got[0].body.find("\"type\":\"identify_highlights\""), std::string::npos) << got[0].body;
  EXPECT_NE(got[0].body.find("\"model_name\":\"qwen3.8-omni-flash\""), std::string::npos) << got[0].body;
  // rfind with position 0 is a starts-with test; the rest of the path is left open.
  EXPECT_EQ(got[1].target.rfind("/api/zebone-llm/v1", 0), 0u) << got[1].target;
  EXPECT_NE(got[1].body.find("\"thinking\":true"), std::string::npos);  // the built-in model thinks lightly
  EXPECT_EQ(got[2].target, "/api/task/end");
  EXPECT_NE(got[2].body.find("\"status\":\"completed\""), std::string::npos) << got[2].body;
  // One model call was made, so the end request reports 1. It also carries the highlights that
  // were found, as the next check shows.
  EXPECT_NE(got[2].body.find("\"call_nums\":1"), std::string::npos) << got[2].body;
  EXPECT_NE(got[2].body.find("\"highlight_type\":\"reveal\""), std::string::npos) << got[2].body;
  // The reply gave no title, so the row gets the text of the single segment it covers.
  EXPECT_EQ(content_column("SELECT highlight_type || ':' || title FROM highlights"),
            (std::vector<std::string>{"reveal:今天说重点🌏"}));
}

// Two tasks fail for different reasons in one run. A segment id of 1.5 makes the whole reply
// unreadable instead of being rounded, and the second video has no transcript to work on. Neither
// may leave a highlight row behind.
TEST_F(HighlightInvoke, TheTaskFailsWithoutATranscriptOrAReadableReply) {
  store_transcript();
  const fs::path other = add_media("other.mp4");
  TestHttpServer llm;
  llm.set_fallback(json_reply(200, chat("{\"highlights\":[{\"start_segment_id\":1.5,\"end_segment_id\":2}]}")));
  auto enqueue = [&](const fs::path& p) {
    return "{\"cmd\":\"enqueue_ai_highlight_detection_task\",\"args\":{\"workspaceId\":" + std::to_string(workspace_id) +
           ",\"mediaFilePath\":" + nlohmann::json(p.string()).dump() +
           ",\"authToken\":\"\",\"customHighlightRules\":\"\"}}\n";
  };
  // Each task is waited for before the next is queued, so the ids 1 and 2 match the two videos.
  // The empty tokens are accepted because an endpoint is saved first. Both errors are then read
  // from the task list on the last line.
  const std::string requests = save_endpoint(llm) + enqueue(media) +
                               "{\"wait\":{\"taskId\":\"1\",\"status\":[\"completed\",\"failed\"]}}\n" + enqueue(other) +
                               "{\"wait\":{\"taskId\":\"2\",\"status\":[\"completed\",\"failed\"]}}\n"
                               "{\"cmd\":\"list_task_executions\"}\n";
  auto lines = invoke(requests);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Failed to parse highlight detection response: invalid type: floating point"), std::string::npos)
      << lines.back();
  EXPECT_NE(lines.back().find("Index this video before highlighting its shots."), std::string::npos) << lines.back();
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM highlights"), "0");
}

// Sends six requests and expects six answers, matched by position, so a printed event or an extra
// line would make the count fail.
TEST_F(HighlightInvoke, BridgeCommandsAnswerThroughTheHarness) {
  store_transcript();
  const std::string args = "{\"workspaceId\":" + std::to_string(workspace_id) +
                           ",\"mediaFilePath\":" + nlohmann::json(media.string()).dump() + ",\"customHighlightRules\":\"x\"}";
  const fs::path elsewhere = dir / "elsewhere.mp4";
  // The file really exists, so the refusals below come from where it lies and from its not being a
  // session, and not from a missing file.
  write_file(elsewhere, "media");
  const std::string outside = "{\"workspaceId\":" + std::to_string(workspace_id) +
                              ",\"mediaFilePath\":" + nlohmann::json(elsewhere.string()).dump() + ",\"customRules\":\"\"}";
  auto lines = invoke("{\"cmd\":\"prepare_agent_highlights\",\"args\":" + args + "}\n" +
                      "{\"cmd\":\"prepare_agent_duplicates\",\"args\":" + outside + "}\n" +
                      "{\"cmd\":\"read_agent_highlights\",\"args\":{\"filePath\":" + nlohmann::json(elsewhere.string()).dump() + "}}\n" +
                      "{\"cmd\":\"apply_agent_highlights\",\"args\":{\"filePath\":\"/nope.json\",\"resultContent\":\"{}\"}}\n" +
                      "{\"cmd\":\"apply_agent_duplicates\",\"args\":{\"filePath\":\"/nope.json\",\"resultContent\":\"{}\"}}\n" +
                      "{\"cmd\":\"cancel_agent_highlights\",\"args\":{\"filePath\":\"/nope.json\"}}\n");
  ASSERT_EQ(lines.size(), 6u);
  // The bridge file lies in the workspace's .brelvo/agent_bridge folder and its name starts with
  // the media id and a dash. What follows differs per session, so just this prefix is compared.
  const std::string prefix = "{\"ok\":\"" + (root / ".brelvo" / "agent_bridge").string() + "/" + media_id + "-";
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "{\"error\":\"AI Agent result processing failed: workspace\"}");
  EXPECT_EQ(lines[2], "{\"error\":\"AI Agent result processing failed: session\"}");
  EXPECT_EQ(lines[3], "{\"error\":\"AI Agent result processing failed: session\"}");
  EXPECT_EQ(lines[4], "{\"error\":\"AI Agent result processing failed: session\"}");
  // Cancelling a path that has no session succeeds with null, so a caller may cancel without
  // knowing whether the session is still open.
  EXPECT_EQ(lines[5], "{\"ok\":null}");
}

// In process: the whole road of a session, as the front end relays it.
class BridgeSession : public HighlightInvoke {
 protected:
  // Opens a session and returns the path of its file, which serves as the key for the later read,
  // apply and cancel calls. The default rules have spaces around them so that the tests can see
  // them trimmed.
  Result<std::string> prepare(bool duplicates, const std::string& rules = " rules ") {
    return ah::prepare_agent_bridge(app_db, workspace_id, media.string(), rules, duplicates);
  }
  // Plays the agent's part: takes the session's current document and fills in one slot, leaving
  // the rest, session_id included, as it was. The session must still be open. If the read fails,
  // the expectation is recorded and the slot is put into an empty object, so the test goes on
  // without a parse exception.
  std::string result_of(const std::string& path, const char* slot, nlohmann::json value) {
    auto text = ah::read_agent_highlights(path);
    EXPECT_TRUE(text) << text.error();
    auto doc = nlohmann::json::parse(text.value_or("{}"));
    doc[slot] = std::move(value);
    return doc.dump();
  }
  RecordingEventSink events;
  // Takes the address of `events`, so it has to be declared after it: members are built in
  // declaration order and destroyed in reverse.
  AppContext app{&events};
};

// Takes a highlights session from prepare to stored rows. The three refused results come first on
// purpose: a refusal leaves the session open, so the same path can still be applied with a
// corrected result, and only that success ends it.
TEST_F(BridgeSession, HighlightsAreCheckedAndStored) {
  store_transcript();
  auto mark = invoke(mark_third_deleted());
  ASSERT_EQ(mark.size(), 1u);
  auto path = prepare(false);
  ASSERT_TRUE(path) << path.error();
  auto text = ah::read_agent_highlights(*path);
  ASSERT_TRUE(text) << text.error();
  auto doc = nlohmann::json::parse(*text);
  EXPECT_EQ(doc["schema_version"], 1);
  EXPECT_EQ(doc["custom_highlight_rules"], "rules");
  EXPECT_TRUE(doc["highlight_result"].is_null());
  // Three of four: the agent may choose from these, while video_data below still holds all four
  // segments and the mark itself, so it can see the whole context.
  EXPECT_EQ(doc["eligible_segments"].size(), 3u);  // the marked one is left out
  EXPECT_EQ(doc["eligible_segments"][0]["speaker"], "Ann");
  EXPECT_EQ(doc["video_data"]["transcript_segments"].size(), 4u);
  EXPECT_EQ(doc["video_data"]["transcript_deleted_text_ranges"].size(), 1u);
  EXPECT_EQ(doc["video_data"]["media_files"][0]["file_path"], media.string());
  EXPECT_NE(text->find("\n  \"eligible_segments\": [\n"), std::string::npos);  // two-space indentation

  // Ids are kept as text, but the result document needs them as JSON numbers.
  const auto seg = [&](int i) { return std::stoll(ids[static_cast<std::size_t>(i)]); };
  // A candidate naming the segment with deleted text rejects the whole result.
  auto bad = ah::apply_agent_highlights(app, app_db, *path,
                                        result_of(*path, "highlight_result", {{{"start_segment_id", seg(2)}, {"end_segment_id", seg(3)}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Highlight results contain invalid or reversed segment IDs. Ask the AI Agent to correct the result.");
  auto wrong_id = ah::apply_agent_highlights(app, app_db, *path, R"({"session_id":"1-2","highlight_result":[]})");
  ASSERT_FALSE(wrong_id);
  EXPECT_EQ(wrong_id.error(), "AI Agent result processing failed: session_id");
  // Null is the value the slot has in a fresh file, so this is a result the agent never filled in;
  // the error names the slot.
  auto no_slot = ah::apply_agent_highlights(app, app_db, *path, result_of(*path, "highlight_result", nullptr));
  ASSERT_FALSE(no_slot);
  EXPECT_EQ(no_slot.error(), "AI Agent result processing failed: highlight_result");

  auto stored = ah::apply_agent_highlights(
      app, app_db, *path,
      result_of(*path, "highlight_result",
                {{{"start_segment_id", seg(0)}, {"end_segment_id", seg(3)}, {"type", "funny"}, {"scores", {{"overall", 40}}}}}));
  ASSERT_TRUE(stored) << stored.error();
  // The count is of stored rows, not of candidates. One candidate from the first to the last
  // segment is split at the marked one into 0-4 and 6-8, and both parts get the type and the score
  // 40 / 100 = 0.4.
  EXPECT_EQ(*stored, 2u);
  EXPECT_EQ(content_column("SELECT start_time || '-' || end_time || ':' || score || ':' || highlight_type || ':' || title "
                           "FROM highlights ORDER BY start_time"),
            (std::vector<std::string>{"0.0-4.0:0.4:funny:😀 开场白 今天说重点🌏", "6.0-8.0:0.4:funny:最后 the end"}));
  ASSERT_FALSE(events.events().empty());
  EXPECT_EQ(events.events().back().name, "agent-highlights-result");
  // The whole payload is compared as text, so its keys must stay in alphabetical order.
  EXPECT_EQ(events.events().back().payload_json,
            "{\"count\":2,\"error\":null,\"mediaFilePath\":" + nlohmann::json(media.string()).dump() +
                ",\"workspaceId\":" + std::to_string(workspace_id) + "}");
  // The session has ended.
  auto again = ah::read_agent_highlights(*path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "AI Agent result processing failed: session");
}

// There is at most one open session of each kind for this video: the second highlights prepare
// closes the first, and the duplicates session in between is untouched. Closing affects the
// session and not the file, so a path that exists on disk may still be refused.
TEST_F(BridgeSession, ANewerPrepareOrAnEditEndsTheOldSession) {
  store_transcript();
  auto first = prepare(false);
  ASSERT_TRUE(first) << first.error();
  auto dups = prepare(true);
  ASSERT_TRUE(dups) << dups.error();
  auto second = prepare(false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(ah::read_agent_highlights(*first));
  EXPECT_TRUE(ah::read_agent_highlights(*dups));  // the other kind stays open
  EXPECT_TRUE(fs::exists(*first));                // the old file stays on disk
  // A highlights session does not take duplicates, nor the other way round.
  auto crossed = ah::apply_agent_duplicates(app, app_db, *second, "{}");
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error(), "AI Agent result processing failed: session");
  // A deletion since prepare makes the session stale.
  ASSERT_EQ(invoke(mark_third_deleted()).size(), 1u);
  // result_of() can still read the session after the edit. The transcript and its marks are
  // compared with the state at prepare when the result is applied, so the change comes to light
  // here.
  auto stale = ah::apply_agent_highlights(app, app_db, *second, result_of(*second, "highlight_result", nlohmann::json::array()));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "The transcript or deletion marks changed. Start a new AI Agent task.");
  ASSERT_TRUE(ah::cancel_agent_highlights(*second));
  EXPECT_FALSE(ah::read_agent_highlights(*second));
}

// The agent counts offsets in characters, while the stored marks and the event use UTF-16 units,
// so every accepted range has to be converted. An emoji is one character but two units: the 4
// characters of the first range are 2+1+1+1 = 5 units, the 3 of the second 1+1+2 = 4.
TEST_F(BridgeSession, DuplicateRangesBecomeDeletionMarksInUtf16Units) {
  // Stores its own transcript instead of the shared one, so `ids` stays empty here and the two ids
  // are fetched below.
  media = add_media("padded.mp4");
  ASSERT_TRUE(transcripts::persist_transcript(
      *content, *vectors, workspace_id, checked(media),
      tt::transcript_of({tt::segment(0, 2, "😀你好，😀你好世界", std::nullopt, false),
                         tt::segment(2, 4, "不对👋不对，对的", std::nullopt, false)}),
      std::string("zh")));
  const auto id0 = std::stoll(content_scalar("SELECT id FROM transcript_segments ORDER BY segment_index LIMIT 1"));
  const auto id1 = std::stoll(content_scalar("SELECT id FROM transcript_segments ORDER BY segment_index LIMIT 1 OFFSET 1"));
  auto path = prepare(true, "  the manuscript ");
  ASSERT_TRUE(path) << path.error();
  auto doc = nlohmann::json::parse(ah::read_agent_highlights(*path).value_or("{}"));
  // For a duplicates session the rules argument is stored, trimmed, as the manuscript.
  EXPECT_EQ(doc["manuscript"], "the manuscript");
  EXPECT_TRUE(doc.contains("duplicate_result") && doc["duplicate_result"].is_null());

  struct Case {
    nlohmann::json ranges;
    std::string error;
  };
  // In turn: characters 0 to 3 are "😀你好", so the given text does not match; the second range is
  // empty although its text agrees; the third names a segment that does not exist; the last is
  // null where a list is needed.
  const Case refused[] = {
      {nlohmann::json::array({{{"segment_id", id0}, {"start_offset", 0}, {"end_offset", 3}, {"text", "😀你坏"}}}),
       "AI Agent result processing failed: offset/text"},
      {nlohmann::json::array({{{"segment_id", id0}, {"start_offset", 2}, {"end_offset", 2}, {"text", ""}}}),
       "AI Agent result processing failed: offset/text"},
      {nlohmann::json::array({{{"segment_id", 99999}, {"start_offset", 0}, {"end_offset", 1}, {"text", "😀"}}}),
       "AI Agent result processing failed: segment_id"},
      {nullptr, "AI Agent result processing failed: invalid type: null, expected a sequence"},
  };
  for (const auto& c : refused) {
    auto r = ah::apply_agent_duplicates(app, app_db, *path, result_of(*path, "duplicate_result", c.ranges));
    ASSERT_FALSE(r) << c.ranges;
    EXPECT_EQ(r.error(), c.error);
  }
  // Checked after all the refusals: none of them may have stored a mark. The session is still open
  // as well, since the next result goes to the same path.
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM transcript_deleted_text_ranges"), "0");
  // Characters 0..4 "😀你好，" of the first text and 0..3 "不对👋" of the second.
  auto applied = ah::apply_agent_duplicates(
      app, app_db, *path,
      result_of(*path, "duplicate_result",
                {{{"segment_id", id0}, {"start_offset", 0}, {"end_offset", 4}, {"text", "😀你好，"}},
                 {{"segment_id", id1}, {"start_offset", 0}, {"end_offset", 3}, {"text", "不对👋"}}}));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, 2u);
  EXPECT_EQ(content_column("SELECT segment_id || ':' || start_offset || '-' || end_offset || ':' || text FROM "
                           "transcript_deleted_text_ranges ORDER BY segment_id"),
            (std::vector<std::string>{std::to_string(id0) + ":0-5:😀你好，", std::to_string(id1) + ":0-4:不对👋"}));
  ASSERT_FALSE(events.events().empty());
  EXPECT_EQ(events.events().back().name, "ai-duplicate-detection-completed");
  // The front end gets the converted offsets too: end 5, where the agent wrote 4.
  EXPECT_NE(events.events().back().payload_json.find("{\"endOffset\":5,\"segmentId\":" + std::to_string(id0) +
                                               ",\"startOffset\":0,\"text\":\"😀你好，\"}"),
            std::string::npos)
      << events.events().back().payload_json;
}

// Each case opens a new session, replaces its file or folder, and expects the read to fail. The
// shared prefix is checked but not the reason after it, which may differ between the cases.
TEST_F(BridgeSession, ALinkOrASpecialFileInPlaceOfTheBridgeIsRefused) {
  store_transcript();
  const fs::path secret = dir / "secret.txt";
  write_file(secret, "outside the workspace");
  struct Case {
    // Returns void because one of the swaps uses ASSERT_EQ, which leaves the enclosing function
    // with a plain return.
    std::string name;
    std::function<void(const fs::path& file)> swap;
  };
  const Case cases[] = {
      {"the file swapped for a link",
       [&](const fs::path& file) {
         fs::remove(file);
         fs::create_symlink(secret, file);
       }},
      {"the folder swapped for a link to a look-alike folder",
       [&](const fs::path& file) {
         // The decoy holds a regular file with the right name and content, so the link in place of
         // the folder is the one thing left to object to.
         const fs::path decoy = root / "decoy";
         fs::create_directories(decoy);
         fs::copy_file(file, decoy / file.filename());
         const fs::path folder = file.parent_path();
         // The real folder is set aside, not deleted, so that it can be put back for the cases
         // that follow.
         fs::rename(folder, root / ".brelvo" / "agent_bridge.old");
         fs::create_directory_symlink(decoy, folder);
       }},
      {"the file swapped for a folder",
       [&](const fs::path& file) {
         fs::remove(file);
         fs::create_directory(file);
       }},
      {"the file swapped for a fifo",
       [&](const fs::path& file) {
         fs::remove(file);
         // Opening a fifo for reading normally blocks until a writer appears, and there is none
         // here. The read has to refuse it without waiting, or the test would hang.
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    auto path = prepare(false);
    ASSERT_TRUE(path) << c.name << ": " << path.error();
    c.swap(fs::path(*path));
    auto read = ah::read_agent_highlights(*path);
    ASSERT_FALSE(read) << c.name << " read: " << *read;
    EXPECT_EQ(read.error().rfind("AI Agent result processing failed: ", 0), 0u) << read.error();
    // Prepare again: a linked folder is refused, nothing is written through it.
    const fs::path folder = root / ".brelvo" / "agent_bridge";
    if (fs::is_symlink(folder)) {
      // The number of entries in the decoy folder is compared before and after, so a file written
      // through the link would show even if prepare reported an error.
      const auto before = std::distance(fs::directory_iterator(root / "decoy"), fs::directory_iterator());
      auto again = prepare(false);
      ASSERT_FALSE(again) << c.name;
      EXPECT_EQ(std::distance(fs::directory_iterator(root / "decoy"), fs::directory_iterator()), before);
      // fs::remove deletes the link itself and not the folder it points to. The rename can then
      // give the real folder its name back, and the next case starts from a normal bridge folder.
      fs::remove(folder);
      fs::rename(root / ".brelvo" / "agent_bridge.old", folder);
    }
  }
  // A bridge folder that leads out of the workspace is refused at prepare.
  fs::remove_all(root / ".brelvo" / "agent_bridge");
  // The target is an existing folder above or beside the workspace root, so a plain existence
  // check would not refuse it; prepare has to look at where the link leads.
  fs::create_directory_symlink(dir.path(), root / ".brelvo" / "agent_bridge");
  auto out = prepare(false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "AI Agent result processing failed: workspace");
}

}  // namespace
}  // namespace brelvo::testkit
