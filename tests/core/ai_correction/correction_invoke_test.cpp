// The correction task, its review file and the apply through brelvo-invoke,
// with the user's own LLM endpoint played by a loopback server written here,
// a workspace's SQLite files on disk and nothing standing in.
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "commands/ai_correction/ai_correction_commands.hpp"
#include "common/text.hpp"
#include "core/transcripts/persistence.hpp"
#include "locales/locales.hpp"
#include "store_fixture.hpp"
#include "test_http_server.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"

namespace brelvo::transcripts_test {
namespace {

namespace fs = std::filesystem;

transcript::Segment worded(double start, const std::string& text, const std::vector<std::string>& words) {
  transcript::Segment s;
  s.start = start;
  s.end = start + 1;
  s.text = text;
  std::vector<transcript::WordTimestamp> ws;
  for (std::size_t i = 0; i < words.size(); ++i) {
    ws.push_back({words[i], start + 0.1 * static_cast<double>(i), start + 0.1 * static_cast<double>(i + 1), 0.5f});
  }
  s.words = std::move(ws);
  return s;
}

// The body of a chat completion with one choice. The token counts are the same for each reply, so
// the totals in a review tell how many replies were added up. The doubled braces matter: they make
// "choices" an array holding one object.
std::string chat_reply(const std::string& content) {
  nlohmann::json body = {{"choices", {{{"message", {{"content", content}}}}}},
                         {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 3}, {"total_tokens", 13}}}};
  return body.dump();
}

// Events and answers come out as lines of one list, so a test that cares whether an event
// appeared, but not where, searches all of them.
bool any_line_has(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

class CorrectionInvokeTest : public StoreTest {
 protected:
  // Stores one transcript whose special segments lie in different batches: index 0 in the first,
  // 35 in the second and 60 alone in the third. The other segments have texts that no edit in the
  // shared reply names.
  void SetUp() override {
    StoreTest::SetUp();
    media = add_media("talk.mp4");
    // 61 segments make three batches: 30, 30 and 1.
    std::vector<transcript::Segment> segments;
    // Index 0 has separate words, so that an edit's effect on word texts can be seen; the segments
    // added below have their whole text as a single word.
    segments.push_back(worded(0, "用酷打跑wisper模型", {"用", "酷打", "跑", "wisper", "模型"}));
    for (int k = 1; k < 61; ++k) {
      const std::string text = k == 35 ? "the GPPU runs" : k == 60 ? "最后一句" : fmt::format("第{}句 line {}", k, k);
      segments.push_back(worded(k, text, {text}));
    }
    ASSERT_TRUE(transcripts::persist_transcript(*content, *vectors, workspace_id, checked(media),
                                                            transcript_of(std::move(segments)), "zh"));
    // Marks "wisper" as deleted. 用酷打跑 takes offsets 0 to 3, so the word runs from 4 to 10. The
    // offsets have to fit the text above, because the apply test works out from them where the
    // mark must move.
    content_exec("INSERT INTO transcript_deleted_text_ranges (transcript_id, segment_id, start_offset, end_offset, text) "
                 "SELECT transcript_id, id, 4, 10, 'wisper' FROM transcript_segments WHERE segment_index = 0");
    ids = content_column("SELECT id FROM transcript_segments ORDER BY segment_index");
    ASSERT_EQ(ids.size(), 61u);
  }

  // Every batch gets the same reply; each accepts the edits of its own
  // segments and skips the others.
  std::string all_batches_reply() const {
    // Doubled braces come out as single ones; {0}, {1} and {2} are the ids of segments 0, 35 and
    // 60. The edit from 最后 to 最后 changes nothing on purpose: it must neither become a row nor use
    // up a row number.
    return fmt::format(
        R"({{"corrections":[{{"segment_id":{0},"wrong":"酷打","correct":"CUDA"}},)"
        R"({{"segment_id":{0},"wrong":"wisper","correct":"Whisper"}},)"
        R"({{"segment_id":{1},"wrong":"GPPU","correct":"GPU"}},{{"segment_id":{2},"wrong":"最后","correct":"最后"}},)"
        R"({{"segment_id":{2},"wrong":"一句","correct":"一段"}}]}})",
        ids[0], ids[35], ids[60]);
  }

  // Stores an enabled endpoint that offers the model "tiny", under the same supplier id and model
  // name the enqueue request uses. It has to come before the enqueue, which is refused while no
  // such endpoint is set. Requests are one line each, hence the newline at the end.
  std::string supplier_request(const std::string& url) const {
    nlohmann::json entry = {{"supplier_id", "custom"}, {"enabled", true},          {"models", {"tiny"}},
                            {"api_url", url},          {"api_key", "sk-loopback"}};
    return nlohmann::json{{"cmd", "set_config_value"},
                          {"args", {{"key", "model_supplier"}, {"value", nlohmann::json::array({entry})}}}}
               .dump() +
           "\n";
  }

  // The token is a distinctive text, so a test can search the sent requests and the database file
  // for it. The blanks around the manuscript check that it is trimmed before it reaches the model.
  std::string enqueue_request(const std::string& token = "account-token-1") const {
    return nlohmann::json{{"cmd", "enqueue_ai_correction_task"},
                          {"args",
                           {{"workspaceId", workspace_id},
                            {"mediaFilePath", media.string()},
                            {"authToken", token},
                            {"model", "tiny"},
                            {"language", "zh"},
                            {"supplierId", "custom"},
                            {"manuscript", "  CUDA and Whisper  "}}}}
               .dump() +
           "\n";
  }

  // Put between the enqueue and whatever reads the result, so that the later requests see a
  // finished task. Failed and aborted are listed too, because otherwise a task that fails would
  // never meet the condition.
  static std::string wait_task(const std::string& id) {
    return R"({"wait":{"taskId":")" + id + R"(","status":["completed","failed","aborted"]}})" "\n";
  }

  // One string of all that an apply may touch: segment texts, words, the plain text, deletion
  // marks and the update times. The times are in it so that a write leaving the texts equal can
  // show as well. ifnull is needed because joining NULL with || gives NULL, and group_concat skips
  // such a row.
  std::string transcript_state() {
    return content_scalar("SELECT group_concat(id || '|' || text || '|' || ifnull(words_json,'') || '|' || updated_at, "
                          "'#') FROM (SELECT * FROM transcript_segments ORDER BY id)") +
           content_scalar("SELECT plain_text || updated_at FROM transcripts") +
           content_scalar("SELECT group_concat(start_offset || ',' || end_offset || text) FROM "
                          "transcript_deleted_text_ranges");
  }

  // The apply request of the review made from an agent's answer that
  // replaces `wrong` by `correct` in segment `seg` of `m`, as the editor
  // stores a typed edit; empty (and a failure) when no one-row review comes
  // of it.
  std::string apply_of_agent_edit(const fs::path& m, const std::string& seg, const std::string& wrong,
                                  const std::string& correct) {
    // The review is made in the test process but applied through invoke. Both use the same data
    // folder, and the review file written there is what carries it across.
    AppContext app;
    app.app_data_dir = dir / "app";
    namespace ac = commands::ai_correction;
    auto session = ac::prepare_agent_correction(app, app_db, workspace_id, m.string(), "");
    if (!session) {
      ADD_FAILURE() << session.error();
      return "";
    }
    // The session file is the form of the answer: just ai_result is filled in, while the session
    // id and the segments go back as they were, since the import refuses a document in which they
    // differ.
    auto answer = nlohmann::json::parse(testkit::read_file(*session));
    answer["ai_result"] = {{"corrections", {{{"segment_id", std::stoi(seg)}, {"wrong", wrong}, {"correct", correct}}}}};
    auto review = ac::import_agent_correction(app, *session, answer.dump());
    // The request below selects the first row alone, so a review of several rows would leave part
    // of the edit out. The failed import is tested first because rows can be read from a
    // successful one only.
    if (!review || review->rows.size() != 1) {
      ADD_FAILURE() << (review ? "not one row" : review.error());
      return "";
    }
    return nlohmann::json{{"cmd", "apply_ai_correction"},
                          {"args", {{"taskId", review->task_id}, {"selectedKeys", {review->rows[0].key}}}}}
               .dump() +
           "\n";
  }

  fs::path media;
  // Segment ids as text, ordered by segment index, so ids[35] belongs to the segment with "GPPU".
  std::vector<std::string> ids;
};

TEST_F(CorrectionInvokeTest, TaskMakesAReviewAndApplyWritesTheSelectedRows) {
  testkit::TestHttpServer llm;
  llm.set_fallback(testkit::json_reply(200, chat_reply(all_batches_reply())));
  // One run takes all four requests in order. The task id is known beforehand to be "1", as this
  // is the first task in a new database.
  auto lines = invoke(supplier_request(llm.base() + "/v1") + enqueue_request() + wait_task("1") +
                      "{\"cmd\":\"list_pending_ai_corrections\"}\n");
  ASSERT_FALSE(lines.empty());

  // Three batches, 30 + 30 + 1 segments, to the user's endpoint with its key
  // and never the account token.
  auto got = llm.requests();
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& r : got) {
    EXPECT_EQ(r.header("authorization"), "Bearer sk-loopback");
    EXPECT_FALSE(r.has_header("x-api-token"));
    EXPECT_EQ(r.body.find("account-token-1"), std::string::npos);
    auto body = nlohmann::json::parse(r.body);
    // The client puts its JSON instruction before the batch.
    const std::string user_text = body["messages"][1]["content"][0]["text"].get<std::string>();
    auto user = nlohmann::json::parse(user_text.substr(user_text.find("{\"segments\"")));
    sizes.push_back(user["segments"].size());
    EXPECT_NE(body["messages"][0]["content"][0]["text"].get<std::string>().find(R"("manuscript":"CUDA and Whisper")"),
              std::string::npos);
  }
  // Sorted because the test does not depend on the order in which the batches arrive.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 30, 30}));
  // The stored parameters hold no token.
  EXPECT_EQ(testkit::read_file(dir / "app" / "db.sqlite").find("account-token-1"), std::string::npos);

  ASSERT_TRUE(any_line_has(lines, "\"event\":\"ai-correction-ready\"")) << lines.back();
  auto list = nlohmann::json::parse(lines.back());
  ASSERT_TRUE(list.contains("ok")) << lines.back();
  ASSERT_EQ(list["ok"].size(), 1u);
  const auto review = list["ok"][0];
  EXPECT_EQ(review["taskId"], "1");
  EXPECT_EQ(review["relativePath"], "talk.mp4");
  // The usage of the three replies is added up: 3 * 10 tokens in and 3 * 3 out.
  EXPECT_EQ(review["inputTokens"], 30);
  EXPECT_EQ(review["outputTokens"], 9);
  std::vector<std::string> keys;
  for (const auto& row : review["rows"]) {
    // A row's key is the segment id and the row's number within that segment, counted from 0. The
    // start is an offset into the uncorrected text: "wisper" stays at 4 although the row before it
    // makes the text two characters longer.
    keys.push_back(row["key"].get<std::string>() + " " + row["wrong"].get<std::string>() + ">" +
                   row["correct"].get<std::string>() + " " + std::to_string(row["start"].get<int>()));
  }
  // The unchanged edit of the last segment is skipped when the reply is read.
  EXPECT_EQ(keys, (std::vector<std::string>{ids[0] + ":0 酷打>CUDA 1", ids[0] + ":1 wisper>Whisper 4",
                                            ids[35] + ":0 GPPU>GPU 4", ids[60] + ":0 一句>一段 2"}));
  EXPECT_TRUE(fs::exists(dir / "app" / "ai-corrections" / "1.json"));

  // Apply two of the rows: the first segment's text, its word texts and its
  // deletion mark follow; the other rows are dropped with the review.
  const std::string apply = nlohmann::json{{"cmd", "apply_ai_correction"},
                                           {"args", {{"taskId", "1"}, {"selectedKeys", {ids[0] + ":0", ids[0] + ":1"}}}}}
                                .dump() +
                            "\n";
  // A second run, so the review it applies comes from the file the first one left.
  auto applied = invoke(apply + "{\"cmd\":\"list_pending_ai_corrections\"}\n");
  ASSERT_FALSE(applied.empty());
  EXPECT_TRUE(any_line_has(applied, "\"event\":\"ai-correction-applied\""));
  EXPECT_EQ(applied.back(), "{\"ok\":[]}");
  EXPECT_EQ(content_scalar("SELECT text FROM transcript_segments WHERE segment_index = 0"), "用CUDA跑Whisper模型");
  // The row of this segment was in the review but not selected, so its text stays as it was.
  EXPECT_EQ(content_scalar("SELECT text FROM transcript_segments WHERE segment_index = 35"), "the GPPU runs");
  auto words = nlohmann::json::parse(content_scalar("SELECT words_json FROM transcript_segments WHERE segment_index = 0"));
  std::vector<std::string> texts;
  for (const auto& w : words) texts.push_back(w["word"].get<std::string>());
  EXPECT_EQ(texts, (std::vector<std::string>{"用", "CUDA", "跑", "Whisper", "模型"}));
  // 用CUDA跑 is 1 + 4 + 1 = 6 characters and "Whisper" has 7, so the mark moves from 4..10 to 6..13.
  // Its stored text follows the correction too.
  EXPECT_EQ(content_scalar("SELECT start_offset || ',' || end_offset || ',' || text FROM transcript_deleted_text_ranges"),
            "6,13,Whisper");
  EXPECT_TRUE(content_scalar("SELECT plain_text FROM transcripts").starts_with("用CUDA跑Whisper模型\n第1句 line 1\n"));
  EXPECT_FALSE(fs::exists(dir / "app" / "ai-corrections" / "1.json"));
}

TEST_F(CorrectionInvokeTest, StaleReviewsAndUnknownKeysAreRefused) {
  testkit::TestHttpServer llm;
  llm.set_fallback(testkit::json_reply(200, chat_reply(all_batches_reply())));
  auto lines = invoke(supplier_request(llm.base() + "/v1") + enqueue_request() + wait_task("1"));
  ASSERT_TRUE(fs::exists(dir / "app" / "ai-corrections" / "1.json"));
  // Changes a segment that the selected row below does not touch. The apply is still refused, so a
  // review goes stale as a whole and not row by row.
  content_exec("UPDATE transcript_segments SET text = 'the GPPU ran' WHERE segment_index = 35");
  // Taken after the update above, so that the comparisons below show the effect of the applies
  // alone.
  const std::string before = transcript_state();
  // Four refusals, answered in this order: a stale transcript, a key the review does not have,
  // task id 0 and an id that is no number. The second is refused for its key although the
  // transcript is stale as well, so the key is checked first. Id 0 is refused even with no keys,
  // where a valid id would dismiss a review.
  auto refused = invoke(
      nlohmann::json{{"cmd", "apply_ai_correction"}, {"args", {{"taskId", "1"}, {"selectedKeys", {ids[0] + ":0"}}}}}
          .dump() +
      "\n" +
      nlohmann::json{{"cmd", "apply_ai_correction"}, {"args", {{"taskId", "1"}, {"selectedKeys", {"nope:0"}}}}}.dump() +
      "\n" + R"({"cmd":"apply_ai_correction","args":{"taskId":"0","selectedKeys":[]}})" "\n" +
      R"({"cmd":"apply_ai_correction","args":{"taskId":"x1","selectedKeys":[]}})" "\n");
  EXPECT_EQ(refused, (std::vector<std::string>{
                         "{\"error\":\"Subtitles have changed. Run AI correction again.\"}",
                         "{\"error\":\"Invalid AI correction parameters or result\"}",
                         "{\"error\":\"Invalid AI correction parameters or result\"}",
                         "{\"error\":\"AI correction failed: invalid digit found in string\"}"}));
  EXPECT_EQ(transcript_state(), before);
  EXPECT_TRUE(fs::exists(dir / "app" / "ai-corrections" / "1.json"));
  // No key dismisses the review.
  auto dismissed = invoke(R"({"cmd":"apply_ai_correction","args":{"taskId":"+001","selectedKeys":[]}})" "\n"
                          R"({"cmd":"list_pending_ai_corrections"})" "\n");
  // "+001" names review 1, because the id is read as a number. Dismissing works although the
  // review is stale, and it leaves the transcript alone.
  EXPECT_EQ(dismissed, (std::vector<std::string>{"{\"ok\":null}", "{\"ok\":[]}"}));
  EXPECT_EQ(transcript_state(), before);
}

TEST_F(CorrectionInvokeTest, AFailingVectorWriteLeavesTheTranscriptAsItWas) {
  testkit::TestHttpServer llm;
  llm.set_fallback(testkit::json_reply(200, chat_reply(all_batches_reply())));
  invoke(supplier_request(llm.base() + "/v1") + enqueue_request() + wait_task("1"));
  ASSERT_TRUE(fs::exists(dir / "app" / "ai-corrections" / "1.json"));
  // Taken while both databases still work; the apply must leave exactly this behind.
  const std::string before = transcript_state();
  // Puts a non-empty directory where the vector database was, so that it cannot be opened as a
  // file, whatever rights the test runs with. The handle is closed first, and the file removed
  // first, because a directory cannot be made beneath a regular file.
  vectors->close();
  vectors.reset();
  fs::remove(vector_db);
  fs::create_directories(vector_db / "not-a-database");
  auto lines = invoke(
      nlohmann::json{{"cmd", "apply_ai_correction"}, {"args", {{"taskId", "1"}, {"selectedKeys", {ids[0] + ":0"}}}}}
          .dump() +
      "\n");
  ASSERT_EQ(lines.size(), 1u);
  // Just the start is compared, as the rest of the message depends on how the open fails.
  EXPECT_TRUE(lines[0].starts_with("{\"error\":\"AI correction failed: ")) << lines[0];
  EXPECT_EQ(transcript_state(), before);
  // The review outlives the failure, so the same apply can be tried again.
  EXPECT_TRUE(fs::exists(dir / "app" / "ai-corrections" / "1.json"));
}

TEST_F(CorrectionInvokeTest, RefusedRunsLeaveNoReview) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"reply of another shape", R"({"fixes":[]})", "AI correction failed: Invalid correction result JSON: "},
      {"nothing matches", R"({"corrections":[{"segment_id":999999,"wrong":"a","correct":"b"}]})",
       "AI correction failed: The model returned corrections, but none matched the source subtitles."},
  };
  // The cases share one database, so their tasks are numbered 1 and 2, which is why the wait below
  // uses k + 1. Each pass has a server of its own and stores the endpoint again with that server's
  // address.
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    testkit::TestHttpServer llm;
    llm.set_fallback(testkit::json_reply(200, chat_reply(c.reply)));
    auto lines = invoke(supplier_request(llm.base() + "/v1") + enqueue_request() + wait_task(std::to_string(k + 1)) +
                        "{\"cmd\":\"list_task_executions\"}\n{\"cmd\":\"list_pending_ai_corrections\"}\n");
    ASSERT_GE(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines.back(), "{\"ok\":[]}") << c.name;
    // The task list is the answer before the last. It is searched for the message, because the
    // first case's error goes on with the parser's own words.
    EXPECT_NE(lines[lines.size() - 2].find(c.error), std::string::npos) << c.name << ": " << lines[lines.size() - 2];
  }
}

TEST_F(CorrectionInvokeTest, AgentSessionCommandsThroughTheDispatcher) {
  // Sessions live as long as the process: a fresh one knows none of them.
  auto lines = invoke(nlohmann::json{{"cmd", "prepare_agent_correction"},
                                     {"args",
                                      {{"workspaceId", workspace_id},
                                       {"mediaFilePath", media.string()},
                                       {"manuscript", "  CUDA  "}}}}
                          .dump() +
                      "\n" + R"({"cmd":"import_agent_correction","args":{"filePath":"/nowhere.json","content":"{}"}})" "\n" +
                      R"({"cmd":"read_agent_correction","args":{"filePath":"/nowhere.json"}})" "\n" +
                      R"({"cmd":"cancel_agent_correction","args":{"filePath":"/nowhere.json"}})" "\n");
  ASSERT_EQ(lines.size(), 4u);
  const std::string path = nlohmann::json::parse(lines[0])["ok"].get<std::string>();
  // The command returns a path with symbolic links resolved, so the expected prefix has to be
  // resolved as well; a temporary folder may lie behind a link.
  EXPECT_TRUE(path.starts_with(fs::canonical(dir / "app").string() + "/ai-corrections/agent_bridge/")) << path;
  // The file is read after the run that made it has ended: the session is gone by then, its file
  // stays.
  auto session = nlohmann::json::parse(testkit::read_file(path));
  EXPECT_TRUE(session["ai_result"].is_null());
  EXPECT_EQ(session["manuscript"], "CUDA");
  EXPECT_EQ(session["schema_version"], 1);
  ASSERT_EQ(session["segments"].size(), 61u);
  EXPECT_EQ(session["segments"][0]["text"], "用酷打跑wisper模型");
  EXPECT_EQ(session["segments"][0]["start"], 0.0);
  // The session file carries no word list here, although five words are stored for this segment.
  EXPECT_TRUE(session["segments"][0]["words"].empty());
  EXPECT_EQ(lines[1], "{\"error\":\"Invalid AI correction parameters or result\"}");
  EXPECT_EQ(lines[2], "{\"error\":\"Invalid AI correction parameters or result\"}");
  // Cancelling a session nobody knows succeeds, while importing into it or reading it is an error.
  EXPECT_EQ(lines[3], "{\"ok\":null}");
}

TEST_F(CorrectionInvokeTest, AgentAnswerIsCheckedAndBecomesAReview) {
  AppContext app;
  app.app_data_dir = dir / "app";
  namespace ac = commands::ai_correction;
  auto path = ac::prepare_agent_correction(app, app_db, workspace_id, media.string(), "");
  ASSERT_TRUE(path) << path.error();
  auto session = nlohmann::json::parse(testkit::read_file(*path));
  const std::string sid = session["session_id"].get<std::string>();
  // Builds an answer from the real session with three parts replaceable, so that each refused case
  // differs from the accepted answer in one part.
  auto answer = [&](nlohmann::json result, nlohmann::json sid_value, nlohmann::json segments) {
    nlohmann::json doc = session;
    doc["ai_result"] = std::move(result);
    doc["session_id"] = std::move(sid_value);
    doc["segments"] = std::move(segments);
    return doc.dump();
  };
  const nlohmann::json good = {
      {"corrections", {{{"segment_id", std::stoi(ids[0])}, {"wrong", "酷打"}, {"correct", "CUDA"}}}}};
  nlohmann::json changed = session["segments"];
  // The edit in the answer is for segment 0, yet a change to segment 3 is enough to have the
  // answer refused.
  changed[3]["text"] = "changed";
  const std::string invalid = "Invalid AI correction parameters or result";
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  // The first case has the same digits as the real id but as a JSON number, so the type has to
  // match too. In the last case the document itself is in order, and its edit names a segment that
  // does not exist, hence the different message.
  const std::vector<Case> refused = {
      {"session id as a number", answer(good, std::stoll(sid), session["segments"]), invalid},
      {"session id off by one character", answer(good, sid + "0", session["segments"]), invalid},
      {"a segment changed", answer(good, sid, changed), invalid},
      {"no result", answer(nullptr, sid, session["segments"]), invalid},
      {"nothing matches",
       answer({{"corrections", {{{"segment_id", 999999}, {"wrong", "x"}, {"correct", "y"}}}}}, sid, session["segments"]),
       "The model returned corrections, but none matched the source subtitles. Retry or check the correction logs."},
  };
  for (const auto& c : refused) {
    auto r = ac::import_agent_correction(app, *path, c.content);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  auto not_json = ac::import_agent_correction(app, *path, "{not json");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().starts_with("AI correction failed: ")) << not_json.error();

  // The session survived the refusals; the right answer becomes a review.
  auto review = ac::import_agent_correction(app, *path, answer(good, sid, session["segments"]));
  ASSERT_TRUE(review) << review.error();
  // The session id becomes the task id, which also names the review file. This lets the regular
  // list and apply commands find the review.
  EXPECT_EQ(review->task_id, sid);
  EXPECT_EQ(review->relative_path, "talk.mp4");
  ASSERT_EQ(review->rows.size(), 1u);
  EXPECT_EQ(review->rows[0].key, ids[0] + ":0");
  EXPECT_TRUE(fs::exists(dir / "app" / "ai-corrections" / (sid + ".json")));
  // A successful import uses the session up: the very same answer is refused the second time. The
  // session's file is left in place.
  EXPECT_FALSE(ac::import_agent_correction(app, *path, answer(good, sid, session["segments"])));
  EXPECT_TRUE(fs::exists(*path));

  // The listing and apply of the regular review flow pick it up.
  auto lines = invoke("{\"cmd\":\"list_pending_ai_corrections\"}\n" +
                      nlohmann::json{{"cmd", "apply_ai_correction"},
                                     {"args", {{"taskId", sid}, {"selectedKeys", {ids[0] + ":0"}}}}}
                          .dump() +
                      "\n");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"taskId\":\"" + sid + "\""), std::string::npos) << lines[0];
  // "wisper" stays, because the agent's answer had an edit for 酷打 alone.
  EXPECT_EQ(content_scalar("SELECT text FROM transcript_segments WHERE segment_index = 0"), "用CUDA跑wisper模型");

  auto again = ac::prepare_agent_correction(app, app_db, workspace_id, media.string(), "");
  ASSERT_TRUE(again);
  // A session file grown far past any session (sparse: no disk) is refused
  // unread.
  const std::string kept = testkit::read_file(*again);
  // One tebibyte against a limit of 67108864 bytes, which is 64 MiB. The content is saved before
  // and written back after, so the cancel below meets an ordinary session file.
  fs::resize_file(*again, std::uintmax_t{1} << 40);
  auto huge = ac::read_agent_correction(*again);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().starts_with("AI correction failed: ")) << huge.error();
  EXPECT_NE(huge.error().find("the file is larger than 67108864 bytes"), std::string::npos) << huge.error();
  testkit::write_file(*again, kept);
  EXPECT_TRUE(ac::cancel_agent_correction(*again));
  EXPECT_FALSE(ac::import_agent_correction(app, *again, "{}"));
  EXPECT_TRUE(ac::cancel_agent_correction("/never/prepared.json"));
}

// A word typed anew in a segment whose stored words leave out the blanks:
// the source text takes neighbouring characters along to be unique, and the
// word that holds the change takes it, its neighbours keep their texts.
TEST_F(CorrectionInvokeTest, TheWordHoldingAChangeTakesItWhenStoredWordsHaveNoBlanks) {
  const fs::path other = add_media("levels.mp4");
  ASSERT_TRUE(transcripts::persist_transcript(
      *content, *vectors, workspace_id, checked(other),
      transcript_of({worded(0, "now check the levels and check the mics",
                            {"now", "check", "the", "levels", "and", "check", "the", "mics"})}),
      "en"));
  // Both texts the cases produce begin with "now check", so this finds the segment by a part the
  // edits leave alone.
  const std::string seg = content_scalar("SELECT id FROM transcript_segments WHERE text LIKE 'now check%'");
  struct Case {
    const char* name;
    std::string wrong, correct;
    std::vector<std::string> words;
  };
  // "check" occurs twice, so the source text reaches into "and" and "the" to name the second one:
  // "d check t" matches nowhere else. The second case undoes the first and works on the transcript
  // that it left, so their order matters.
  const std::vector<Case> cases = {
      {"one word", "d check t", "d test t", {"now", "check", "the", "levels", "and", "test", "the", "mics"}},
      {"back again", "d test t", "d check t", {"now", "check", "the", "levels", "and", "check", "the", "mics"}},
  };
  for (const auto& c : cases) {
    // Made anew in each pass, since the session must show the text as the pass before left it.
    const std::string apply = apply_of_agent_edit(other, seg, c.wrong, c.correct);
    ASSERT_FALSE(apply.empty()) << c.name;
    auto lines = invoke(apply);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(), "{\"ok\":null}") << c.name;
    auto words = nlohmann::json::parse(content_scalar("SELECT words_json FROM transcript_segments WHERE id = " + seg));
    std::vector<std::string> texts;
    for (const auto& w : words) texts.push_back(w["word"].get<std::string>());
    EXPECT_EQ(texts, c.words) << c.name;
  }
}

TEST_F(CorrectionInvokeTest, EnqueueRefusals) {
  // No endpoint is stored in this run. The first two requests still get errors of their own, so
  // the file and its subtitles are checked before the endpoint. The third is the request that
  // succeeds elsewhere and fails here just for want of an endpoint, and the empty list at the end
  // shows that nothing was queued.
  auto lines = invoke(
      R"({"cmd":"enqueue_ai_correction_task","args":{"workspaceId":1,"mediaFilePath":"/none","authToken":"t","model":"qwen3.8-flash","language":"zh","supplierId":"quornit","manuscript":""}})"
      "\n" +
      nlohmann::json{{"cmd", "enqueue_ai_correction_task"},
                     {"args",
                      {{"workspaceId", workspace_id},
                       {"mediaFilePath", add_media("silent.mp4").string()},
                       {"authToken", ""},
                       {"model", "tiny"},
                       {"language", "zh"},
                       {"supplierId", "custom"},
                       {"manuscript", ""}}}}
          .dump() +
      "\n" + enqueue_request() + "{\"cmd\":\"list_task_executions\"}\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "{\"error\":\"Invalid AI correction parameters or result\"}");
  EXPECT_EQ(lines[1], "{\"error\":\"The current file has no subtitles\"}");
  // No enabled provider with the model: refused before anything is queued.
  EXPECT_EQ(lines[2], "{\"error\":\"Set up an LLM endpoint in Settings first: the AI actions run on it.\"}");
  EXPECT_EQ(lines[3], "{\"ok\":[]}");
  EXPECT_FALSE(fs::exists(dir / "app" / "ai-corrections" / "1.json"));
}

// One word per character, as aligners time Chinese, Japanese and Thai; the
// blanks and punctuation of the text are no words of their own.
std::vector<std::string> chars_of(const std::string& s) {
  std::vector<std::string> out;
  for (char32_t c : text::decode(s)) {
    // Goes by code points and not by bytes, so a Thai vowel sign or tone mark becomes a word of
    // its own, as in เ, อ, ่, อ. 第3集，嗯，很好看 gives seven words, without its commas.
    if (!text::is_whitespace(c) && !text::is_punctuation(c)) out.push_back(text::encode(std::u32string(1, c)));
  }
  return out;
}

// Character-level words corrected the way the editor stores a typed edit
// (an agent answer made a review and applied through brelvo-invoke): each
// word keeps its own characters and times, inserted characters go to the
// word the edit's source text names, nothing is glued onto a neighbour, and
// a Latin word or a number that replaced several characters stays whole.
// Smart removal afterwards deletes just what it deletes on the same
// transcript uncorrected: a filler beside the edit is not widened by it
// (characters inserted after its comma once went into the filler's word,
// and its removal took them along).
TEST_F(CorrectionInvokeTest, CharacterWordsKeepTheirOwnCharactersThroughACorrection) {
  using W = std::vector<std::string>;
  // An insertion goes to the word whose character the source text names: 去 to 早上去 fills the word
  // 去, and 公园 to 公的园 puts 的 into 公. When 今天 becomes CUDA, the first word takes it whole and the
  // second keeps just its comma; when it becomes 明天早, the words read 明 and 天早 with the comma.
  struct Case {
    const char* name;
    std::string text;
    std::string wrong, correct;
    std::string expected;  // the words read back, each ended by '|'
  };
  // The texts hold a filler word that the removal settings below list, so smart removal has
  // something to delete in each of them.
  const std::string zh = "我们今天，嗯，去公园";
  const std::string ja = "えっと、わたしはがくせいです";
  const std::string th = "เอ่อ สวัสดีครับ";
  const std::string mixed = "嗯，我用CUDA跑模型";  // CUDA is one word
  const std::string digits = "第3集，嗯，很好看";
  // Words take the punctuation after them as the store reads them.
  const std::vector<Case> cases = {
      {"zh one character changed", zh, "今", "明", "我|们|明|天，|嗯，|去|公|园|"},
      {"zh inserted before a word", zh, "去", "早上去", "我|们|今|天，|嗯，|早上去|公|园|"},
      {"zh inserted after a word", zh, "园", "园了", "我|们|今|天，|嗯，|去|公|园了|"},
      {"zh inserted after a comma", zh, "，去", "，早上去", "我|们|今|天，|嗯，|早上去|公|园|"},
      {"zh inserted between two characters", zh, "公园", "公的园", "我|们|今|天，|嗯，|去|公的|园|"},
      {"zh characters deleted", zh, "们今天", "们", "我|们||，|嗯，|去|公|园|"},
      {"zh two characters made one Latin word", zh, "今天", "CUDA", "我|们|CUDA|，|嗯，|去|公|园|"},
      {"zh two characters made three", zh, "今天", "明天早", "我|们|明|天早，|嗯，|去|公|园|"},
      {"ja kana changed", ja, "が", "ガ", "え|っ|と、|わ|た|し|は|ガ|く|せ|い|で|す|"},
      {"ja inserted after a filler", ja, "わ", "あのわ", "え|っ|と、|あのわ|た|し|は|が|く|せ|い|で|す|"},
      {"ja characters deleted", ja, "くせいで", "くで", "え|っ|と、|わ|た|し|は|が|く|||で|す|"},
      {"th vowel changed", th, "ดี", "ดิ", "เ|อ|่|อ|ส|ว|ั|ส|ด|ิ|ค|ร|ั|บ|"},
      {"th inserted after a filler", th, "สว", "ขอสว", "เ|อ|่|อ|ขอส|ว|ั|ส|ด|ี|ค|ร|ั|บ|"},
      {"th characters deleted", th, "ดีค", "ค", "เ|อ|่|อ|ส|ว|ั|ส|||ค|ร|ั|บ|"},
      {"mixed Latin word changed", mixed, "CUDA", "GPU", "嗯，|我|用|GPU|跑|模|型|"},
      {"mixed inserted before a word", mixed, "我", "你和我", "嗯，|你和我|用|CUDA|跑|模|型|"},
      {"mixed Latin word made Han", mixed, "CUDA", "显卡", "嗯，|我|用|显卡|跑|模|型|"},
      {"digit changed to two", digits, "3", "12", "第|12|集，|嗯，|很|好|看|"},
      {"digits inserted between a digit and a Han word", digits, "3集", "3至4集", "第|3至4|集，|嗯，|很|好|看|"},
  };
  const std::string settings = R"({"pause":{"minDurationMs":800,"prefixPaddingMs":0,"suffixPaddingMs":0},)"
                               R"("filler":{"words":["嗯","えっと","เอ่อ"],"prefixOffset":0,"suffixOffset":0},)"
                               R"("duplicate":{"minLength":2,"maxFrequency":6,"prefixOffset":0,"suffixOffset":0}})";
  // Stored once, in a run of its own; the runs in the loop below read the setting back from the
  // data folder.
  ASSERT_FALSE(invoke(R"({"cmd":"set_config_value","args":{"key":"settings.remove_words","value":)" + settings + "}}\n")
                   .empty());
  const auto request = [&](const char* cmd, const fs::path& m) {
    return nlohmann::json{{"cmd", cmd}, {"args", {{"workspaceId", workspace_id}, {"mediaFilePath", m.string()}}}}
               .dump() +
           "\n";
  };
  // Collects the texts a removal answer reports as deleted. Texts can be compared between the
  // corrected and the plain transcript, while offsets would shift with the length of the
  // correction.
  const auto deleted = [](const std::string& line) {
    W out;
    const auto answer = nlohmann::json::parse(line);
    for (const auto& d : answer["ok"]["deletedTextRanges"]) out.push_back(d["text"].get<std::string>());
    return out;
  };
  int n = 0;
  for (const auto& c : cases) {
    const W words = c.text == mixed ? W{"嗯", "我", "用", "CUDA", "跑", "模", "型"} : chars_of(c.text);
    // Cuts at each bar and keeps empty pieces: 们||，| gives 们, an empty word and a comma. An
    // emptied word is expected to stay in the list, so two bars in a row are meaningful.
    W expected;
    for (std::size_t at = 0, bar; (bar = c.expected.find('|', at)) != std::string::npos; at = bar + 1)
      expected.push_back(c.expected.substr(at, bar - at));
    // New media for each case, so that no correction works on the result of another. The counter
    // goes up on the next line, after both names have used the same number.
    const fs::path corrected = add_media(fmt::format("corrected-{}.mp4", n));
    const fs::path plain = add_media(fmt::format("plain-{}.mp4", n++));
    std::string seg;
    for (const fs::path& m : {corrected, plain}) {
      ASSERT_TRUE(transcripts::persist_transcript(*content, *vectors, workspace_id, checked(m),
                                                  transcript_of({worded(0, c.text, words)}), "zh"))
          << c.name;
      // Taken right after the corrected file's only segment is stored, while its id is the
      // highest. One pass later the plain file's segment would have that place.
      if (seg.empty()) seg = content_scalar("SELECT max(id) FROM transcript_segments");
    }
    ASSERT_FALSE(seg.empty()) << c.name;
    const std::string apply = apply_of_agent_edit(corrected, seg, c.wrong, c.correct);
    ASSERT_FALSE(apply.empty()) << c.name;
    const auto lines =
        invoke(apply + request("get_media_transcript", corrected) +
               request("smart_remove_transcript_words", corrected) + request("smart_remove_transcript_words", plain));
    // The apply's event, its answer, the read and the two removals.
    ASSERT_EQ(lines.size(), 5u) << c.name;
    EXPECT_EQ(lines[1], "{\"ok\":null}") << c.name;
    const auto read = nlohmann::json::parse(lines[2])["ok"]["segments"][0];
    W got;
    for (const auto& w : read["words"]) got.push_back(w["word"].get<std::string>());
    EXPECT_EQ(got, expected) << c.name << ": " << read["text"];
    // Words emptied by a deletion still count, so the number never changes.
    ASSERT_EQ(read["words"].size(), words.size()) << c.name;
    // Times belong to the word's place and not to its new text: the third word stays at 200 to 300
    // ms even when it is now empty or holds several characters.
    for (std::size_t k = 0; k < words.size(); ++k) {
      EXPECT_EQ(read["words"][k]["startMs"], 100 * k) << c.name << " word " << k;
      EXPECT_EQ(read["words"][k]["endMs"], 100 * (k + 1)) << c.name << " word " << k;
    }
    // What the store keeps is what it reads back.
    W stored;
    const auto stored_words =
        nlohmann::json::parse(content_scalar("SELECT words_json FROM transcript_segments WHERE id = " + seg));
    for (const auto& w : stored_words) stored.push_back(w["word"].get<std::string>());
    EXPECT_EQ(stored, expected) << c.name;
    // Without this, two empty lists would compare equal below and the case would prove nothing.
    EXPECT_FALSE(deleted(lines[4]).empty()) << c.name;
    EXPECT_EQ(deleted(lines[3]), deleted(lines[4])) << c.name;
  }
}

}  // namespace
}  // namespace brelvo::transcripts_test
