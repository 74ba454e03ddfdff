// The workspace subtitle search through brelvo-invoke: transcripts stored by
// the project's persist path (with the fixture's deterministic passage
// vectors), the real vector table and full-text index, the E5-layout query
// encoder and a cross-encoder reranker written by the test; and the ranking
// rules on tables of cases.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "commands/search/search_commands.hpp"
#include "core/embed/run_embed.hpp"
#include "core/embed/subtitle_to_vec.hpp"
#include "core/transcripts/persistence.hpp"
#include "core/transcripts/store_fixture.hpp"
#include "embed_fixture.hpp"
#include "models/subtitle_embeddings/subtitle_embeddings.hpp"
#include "models/subtitle_search/subtitle_search.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"

namespace {
namespace fs = std::filesystem;
namespace tt = brelvo::transcripts_test;
namespace json = brelvo::json;
namespace cs = brelvo::commands::search;
using cs::WorkspaceSubtitleSearchResult;


WorkspaceSubtitleSearchResult result(const std::string& text, std::optional<float> score,
                                     std::optional<float> distance = 0.5f) {
  WorkspaceSubtitleSearchResult r;
  r.text = text;
  r.rerank_score = score;
  r.vector_distance = distance;
  return r;
}

std::vector<std::string> texts(const std::vector<WorkspaceSubtitleSearchResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.text);
  return out;
}

TEST(SubtitleSearchRanking, SortAndRelevanceRules) {
  struct Case {
    const char* name;
    std::vector<WorkspaceSubtitleSearchResult> in;
    std::vector<std::string> sorted;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"cut-off is best minus 0.75",
       {result("a", 1.2f), result("b", 2.0f), result("c", 1.3f)},
       {"b", "c", "a"},
       {"b", "c"}},
      {"cut-off never below -1.5",
       {result("a", -1.0f), result("b", -1.6f), result("c", -1.5f)},
       {"a", "c", "b"},
       {"a", "c"}},
      {"a text holding the query in another letter case comes first and stays",
       {result("x", 3.0f), result("The CAT sat", -9.0f), result("y", 2.5f)},
       {"The CAT sat", "x", "y"},
       {"The CAT sat", "x", "y"}},
      {"equal containment and score: smaller distance first",
       {result("p", 1.0f, 0.4f), result("q", 1.0f, 0.2f), result("r", 1.0f, std::nullopt)},
       {"q", "p", "r"},
       {"q", "p", "r"}},
      {"equal everything keeps the input order",
       {result("m", 1.0f, 0.3f), result("n", 1.0f, 0.3f)},
       {"m", "n"},
       {"m", "n"}},
      {"empty stays empty", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rs = c.in;
    cs::sort_subtitle_results(rs, "cat");
    EXPECT_EQ(texts(rs), c.sorted);
    cs::retain_relevant_subtitle_results(rs, "cat");
    EXPECT_EQ(texts(rs), c.kept);
  }
}

TEST(SubtitleSearchRanking, NormalizedFilter) {
  EXPECT_EQ(cs::normalized_filter(std::nullopt), std::nullopt);
  EXPECT_EQ(cs::normalized_filter(std::string(" \t ")), std::nullopt);
  EXPECT_EQ(cs::normalized_filter(std::string("  hap ")), "hap");
}

brelvo::models::subtitle_search::SubtitleSearchCandidate candidate(std::int64_t id) {
  brelvo::models::subtitle_search::SubtitleSearchCandidate c;
  c.segment_id = id;
  c.text = "t" + std::to_string(id);
  return c;
}

TEST(SubtitleSearchRanking, JoinKeepsNeighboursThenWordMatchesWithinTheRerankBudget) {
  std::vector<brelvo::models::subtitle_search::SubtitleSearchCandidate> cands;
  for (int i = 1; i <= 200; ++i) cands.push_back(candidate(i));
  // 100 neighbours (ids 1..100), an unknown id among them; 60 word matches
  // (ids 101..160, then 5 that are neighbours, and one that is no candidate).
  std::vector<std::pair<std::int64_t, float>> neighbours;
  for (int i = 1; i <= 100; ++i) neighbours.emplace_back(i, 0.01f * static_cast<float>(i));
  neighbours.insert(neighbours.begin() + 3, {999, 0.0f});
  std::vector<std::int64_t> words = {5, 999};
  for (int i = 101; i <= 160; ++i) words.push_back(i);
  auto hits = cs::join_subtitle_hits(cands, neighbours, words);
  ASSERT_EQ(hits.size(), cs::kMaxNeighbours);
  // 50 word matches are kept (5 and 101..149); the 50 nearest others stay.
  std::set<std::int64_t> ids;
  for (const auto& h : hits) ids.insert(h.candidate.segment_id);
  EXPECT_EQ(ids.size(), hits.size());
  EXPECT_TRUE(ids.count(5) && ids.count(149) && !ids.count(150) && !ids.count(999));
  EXPECT_TRUE(ids.count(51) && !ids.count(52));
  EXPECT_EQ(hits[4].candidate.segment_id, 5);
  EXPECT_FLOAT_EQ(hits[4].distance, 0.05f);
  EXPECT_EQ(hits[51].candidate.segment_id, 101);
  EXPECT_TRUE(std::isnan(hits[51].distance));
  // No word matches: the neighbours exactly.
  auto plain = cs::join_subtitle_hits(cands, neighbours, {});
  ASSERT_EQ(plain.size(), 100u);
  EXPECT_EQ(plain.front().candidate.segment_id, 1);
}

// The E5 layout at its published width with one small layer.
bool write_subtitle_model(const fs::path& path) {
  embed_test::Shape s;
  s.layers = 1;
  s.width = 384;
  s.heads = 12;
  s.ff = 128;
  s.context = 64;
  return embed_test::bert_model("bert", s, GGML_TYPE_Q8_0).write(path);
}

class SubtitleSearchInvoke : public tt::StoreTest {
 protected:
  void SetUp() override {
    tt::StoreTest::SetUp();
    fs::create_directories(models_dir);
    ASSERT_TRUE(write_subtitle_model(models_dir / "multilingual-e5-small-q8_0.gguf"));
    ASSERT_TRUE(embed_test::bert_model("bert-rerank").write(models_dir / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf"));
    ::setenv("BRELVO_MODEL_DIR", models_dir.string().c_str(), 1);
    env = {{"BRELVO_MODEL_DIR", models_dir.string()}};

    // Stored passages get the fixture's deterministic vectors (the E5
    // passage path has its own suite and costs seconds per load); queries go
    // through the real E5-layout encoder.
    tt::TestEmbedder embedder;
    brelvo::commands::transcription::PersistOptions options;
    options.embedder = &embedder;
    const fs::path a = add_media("a.mp4");
    const fs::path b = add_media("b.mp4");
    ASSERT_TRUE(brelvo::commands::transcription::persist_transcript(
        *content, *vectors, workspace_id, a,
        tt::transcript_of({tt::segment(0, 1, "hello world", "Alice"), tt::segment(1, 2, "the cat", "Bob"),
                           tt::segment(2, 3, "un able élan"), tt::segment(3, 4, "Hello cats", "Alice")}),
        std::string("en"), options));
    ASSERT_TRUE(brelvo::commands::transcription::persist_transcript(
        *content, *vectors, workspace_id, b,
        tt::transcript_of({tt::segment(0, 1, "world of the cat"), tt::segment(1, 2, "中 文 hello")}),
        std::string("en"), options));
    a_id = content_scalar("SELECT id FROM media_files WHERE file_name = 'a.mp4'");
    b_id = content_scalar("SELECT id FROM media_files WHERE file_name = 'b.mp4'");
    // An older transcript of b that the search must not read.
    content_exec(fmt::format(
        "INSERT INTO transcripts (project_space_id, media_file_id, updated_at) VALUES ({}, {}, 1)", workspace_id, b_id));
    content_exec(fmt::format("INSERT INTO transcript_segments (transcript_id, segment_index, start_ms, end_ms, text) "
                             "VALUES ((SELECT max(id) FROM transcripts), 0, 0, 1000, 'stale cat')"));
    // Alice has a voice profile; emotions through the segments' VAD ids.
    content_exec("UPDATE speakers SET voice_profile_json = '{\"v\":1}' WHERE display_name = 'Alice'");
    content_exec(fmt::format("INSERT INTO vads (id, video_id, segment_index, start_time, end_time, emotion) VALUES "
                             "(501, {0}, 0, 0, 1, 'neu'), (502, {0}, 1, 1, 2, 'hap'), (503, {0}, 3, 3, 4, ' '), "
                             "(504, {1}, 0, 0, 1, 'sad'), (505, {1}, 1, 1, 2, 'bored')",
                             a_id, b_id));
    content_exec("UPDATE transcript_segments SET vad_ids = '[501]' WHERE text = 'hello world'");
    content_exec("UPDATE transcript_segments SET vad_ids = '[502, 503]' WHERE text = 'the cat'");
    content_exec("UPDATE transcript_segments SET vad_ids = '[504]' WHERE text = 'world of the cat'");
    // Sound events (seconds): a dog bark over "the cat", speech everywhere.
    content_exec(fmt::format(
        "INSERT INTO soundevents (video_id, start_time, end_time, event_id, event_index, label, confidence) VALUES "
        "({0}, 1.2, 1.5, '/m/0bt9lr', 0, 'Dog', 0.9), ({0}, 0, 4, '/m/09x0r', 1, 'Speech', 0.9), "
        "({1}, 0, 0.5, '/m/028v0c', 0, 'Silence', 0.9), ({1}, 0.1, 0.2, '/m/07pp8cl', 1, 'Bird', 0.9)",
        a_id, b_id));
    // A selected highlight over "the cat", one touching "Hello cats" at its
    // start only, and one not selected.
    content_exec(fmt::format(
        "INSERT INTO highlights (video_id, start_time, end_time, score, highlight_type, selected) VALUES "
        "({0}, 1.5, 2.0, 0.5, 'auto', 1), ({0}, 4.0, 5.0, 0.5, 'auto', 1), ({1}, 0, 1, 0.5, 'auto', 0)",
        a_id, b_id));
  }

  std::vector<std::string> run(const std::string& requests) {
    auto r = brelvo::testkit::run_brelvo_invoke(dir / "app", requests, env);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
    return r->lines;
  }

  std::string search(const std::string& extra) {
    return fmt::format(R"({{"cmd":"search_workspace_subtitles","args":{{"request":{{"workspaceId":{}{}}}}}}})",
                       workspace_id, extra) +
           "\n";
  }

  static std::vector<WorkspaceSubtitleSearchResult> results(const std::string& line) {
    return tt::ok_value<std::vector<WorkspaceSubtitleSearchResult>>(line);
  }

  fs::path models_dir = dir / "models";
  std::vector<std::pair<std::string, std::string>> env;
  std::string a_id, b_id;
};

TEST_F(SubtitleSearchInvoke, ResultsFiltersAndLimits) {
  const auto lines =
      run(search(R"(,"query":" cat ","onlyHighlights":false)") + search(R"(,"query":"cat","onlyHighlights":false,"limit":1)") +
          search(R"(,"query":"cat","onlyHighlights":false,"limit":50)") +
          search(R"(,"query":"cat","onlyHighlights":false,"limit":0)") +
          search(R"(,"query":"cat","onlyHighlights":false,"limit":51)") +
          search(R"(,"query":"   ","onlyHighlights":false,"limit":0)") +
          search(R"(,"query":"cat","onlyHighlights":false,"emotion":" Neutral ")") +
          search(R"(,"query":"cat","onlyHighlights":false,"emotion":"bored")") +
          search(R"(,"query":"cat","onlyHighlights":false,"audioEventId":"/m/0bt9lr")") +
          search(R"(,"query":"cat","onlyHighlights":false,"audioEventId":"/m/09x0r")") +
          search(R"(,"query":"cat","onlyHighlights":true)") +
          search(R"(,"query":"cat","onlyHighlights":false,"speakerId":)" +
                 content_scalar("SELECT id FROM speakers WHERE display_name = 'Alice'")) +
          search(R"(,"query":"cat")") +
          R"({"cmd":"search_workspace_subtitles","args":{"request":[999,"cat",null,null,null,false,null]}})" "\n");
  ASSERT_EQ(lines.size(), 14u);

  // Every segment of the latest transcripts that holds "cat" comes first;
  // the stale transcript's text never shows.
  const auto all = results(lines[0]);
  ASSERT_GE(all.size(), 3u);
  std::vector<std::string> first3 = {all[0].text, all[1].text, all[2].text};
  std::sort(first3.begin(), first3.end());
  EXPECT_EQ(first3, (std::vector<std::string>{"Hello cats", "the cat", "world of the cat"}));
  for (const auto& r : all) {
    EXPECT_NE(r.text, "stale cat");
    ASSERT_TRUE(r.rerank_score.has_value());
    ASSERT_TRUE(r.vector_distance.has_value()) << r.text;  // every segment has a vector here
  }
  for (std::size_t i = 1; i < 3; ++i) EXPECT_GE(*all[i - 1].rerank_score, *all[i].rerank_score);

  // The fields of one result, exactly.
  const auto cat = std::find_if(all.begin(), all.end(), [](const auto& r) { return r.text == "the cat"; });
  ASSERT_NE(cat, all.end());
  EXPECT_EQ(std::to_string(cat->media_file_id), a_id);
  EXPECT_EQ(cat->file_name, "a.mp4");
  EXPECT_EQ(cat->start_ms, 1000);
  EXPECT_EQ(cat->end_ms, 2000);
  EXPECT_EQ(cat->speaker_name, "Bob");
  EXPECT_EQ(cat->emotions, (std::vector<std::string>{"hap"}));
  ASSERT_EQ(cat->audio_events.size(), 1u);
  EXPECT_EQ(cat->audio_events[0].id, "/m/0bt9lr");
  EXPECT_EQ(cat->audio_events[0].label, "Dog");

  // The scores are the reranker's and the distances the vectors' cosine
  // distances, computed here with the library directly.
  auto reranker = brelvo::run_embed::TextReranker::load(models_dir / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf", 1);
  ASSERT_FALSE(brelvo::run_embed::failed(reranker));
  const std::vector<std::string> docs = {cat->text};
  auto scores = std::get<brelvo::run_embed::TextReranker>(reranker).rerank("cat", docs);
  ASSERT_FALSE(brelvo::run_embed::failed(scores));
  EXPECT_NEAR(*cat->rerank_score, std::get<std::vector<float>>(scores)[0], 1e-4);
  auto q = brelvo::subtitle_to_vec::embed_subtitle_query("cat");
  ASSERT_TRUE(q) << q.error();
  const std::vector<float> p = tt::test_vector(cat->text);
  double dot = 0, nq = 0, np = 0;
  for (std::size_t i = 0; i < q->size(); ++i) {
    dot += (*q)[i] * p[i];
    nq += (*q)[i] * (*q)[i];
    np += p[i] * p[i];
  }
  EXPECT_NEAR(*cat->vector_distance, 1.0 - dot / std::sqrt(nq * np), 1e-4);

  EXPECT_EQ(results(lines[1]).size(), 1u);
  EXPECT_EQ(results(lines[2]).size(), all.size());
  EXPECT_EQ(lines[3], R"({"error":"Subtitle search failed: invalid result limit"})");
  EXPECT_EQ(lines[4], R"({"error":"Subtitle search failed: invalid result limit"})");
  EXPECT_EQ(lines[5], R"({"ok":[]})");
  EXPECT_EQ(texts(results(lines[6])), (std::vector<std::string>{"hello world"}));
  EXPECT_EQ(lines[7], R"({"ok":[]})");
  EXPECT_EQ(texts(results(lines[8])), (std::vector<std::string>{"the cat"}));
  EXPECT_EQ(lines[9], R"({"ok":[]})");
  EXPECT_EQ(texts(results(lines[10])), (std::vector<std::string>{"the cat"}));
  for (const auto& r : results(lines[11])) EXPECT_EQ(r.speaker_name, "Alice") << r.text;
  EXPECT_EQ(texts(results(lines[11])).front(), "Hello cats");
  EXPECT_NE(lines[12].find("onlyHighlights"), std::string::npos) << lines[12];
  EXPECT_EQ(lines[13].rfind(R"({"error":)", 0), 0u) << lines[13];
}

TEST_F(SubtitleSearchInvoke, WordMatchesReachTheRankingBesidesTheNeighbours) {
  // Only "world of the cat" keeps its vector: "the cat" is found by its words
  // alone and still ranks first, without a distance.
  {
    auto conn = vectors->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("DELETE FROM subtitle_embeddings"));
  }
  const std::string keep = content_scalar("SELECT id FROM transcript_segments WHERE text = 'world of the cat'");
  // Put one vector back.
  std::vector<brelvo::models::subtitle_embeddings::SubtitleEmbeddingRow> rows = {
      {std::stoll(keep), tt::test_vector("world of the cat"), std::stoll(b_id)}};
  ASSERT_TRUE(brelvo::models::subtitle_embeddings::upsert_subtitle_embeddings(*vectors, rows));

  const auto lines = run(search(R"(,"query":"the cat","onlyHighlights":false)") +
                         search(R"(,"query":"\") OR 1=1 --","onlyHighlights":false)") +
                         search(R"(,"query":"élan","onlyHighlights":false)"));
  ASSERT_EQ(lines.size(), 3u);
  const auto rs = results(lines[0]);
  ASSERT_EQ(rs.size(), 2u) << lines[0];
  std::map<std::string, std::optional<float>> distance;
  for (const auto& r : rs) distance[r.text] = r.vector_distance;
  EXPECT_TRUE(distance.count("the cat") && !distance["the cat"].has_value());
  EXPECT_TRUE(distance.count("world of the cat") && distance["world of the cat"].has_value());
  // A query made of FTS5 syntax is searched as words: no error, no match
  // beyond what its vector finds.
  EXPECT_EQ(lines[1].rfind(R"({"ok":)", 0), 0u) << lines[1];
  for (const auto& r : results(lines[1])) EXPECT_TRUE(r.vector_distance.has_value());
  // A word match whose segment has no vector comes first.
  const auto elan = results(lines[2]);
  ASSERT_FALSE(elan.empty()) << lines[2];
  EXPECT_EQ(elan[0].text, "un able élan");
  EXPECT_FALSE(elan[0].vector_distance.has_value());
}

TEST_F(SubtitleSearchInvoke, FacetsMatchADirectCount) {
  const auto lines = run(
      fmt::format(R"({{"cmd":"get_workspace_subtitle_search_facets","args":{{"workspaceId":{}}}}})"
                  "\n",
                  workspace_id));
  ASSERT_EQ(lines.size(), 1u);
  const std::string alice = content_scalar("SELECT id FROM speakers WHERE display_name = 'Alice'");
  EXPECT_EQ(lines[0], R"({"ok":{"speakers":[{"id":)" + alice +
                          R"(,"label":"Alice"}],"emotions":[{"value":"eu","label":"eu"},{"value":"hap","label":"hap"},)"
                          R"({"value":"sad","label":"sad"}],"audioEvents":[{"value":"/m/07pp8cl","label":"Bird"},)"
                          R"({"value":"/m/0bt9lr","label":"Dog"}]}})");
  auto facets = tt::ok_value<json::Value>(lines[0]);
  EXPECT_EQ(std::to_string(facets["audioEvents"].size()),
            content_scalar("SELECT count(DISTINCT event_id) FROM soundevents WHERE event_id NOT IN "
                           "('/m/09x0r', '/m/028v0c')"));
  EXPECT_EQ(std::to_string(facets["speakers"].size()),
            content_scalar("SELECT count(*) FROM speakers WHERE TRIM(COALESCE(voice_profile_json, '')) <> ''"));
}

TEST_F(SubtitleSearchInvoke, ClearErrors) {
  fs::remove(models_dir / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf");
  auto first = run(search(R"(,"query":"cat","onlyHighlights":false)") +
                   R"({"cmd":"search_workspace_subtitles","args":{"request":{"workspaceId":77,"query":"cat","onlyHighlights":false}}})"
                   "\n" +
                   R"({"cmd":"get_workspace_subtitle_search_facets","args":{"workspaceId":77}})" "\n");
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0],
            R"({"error":"Subtitle search failed: model mxbai-rerank-xsmall-v1-q8_0-g7c.gguf was not found"})");
  EXPECT_EQ(first[1].rfind(R"({"error":)", 0), 0u);
  EXPECT_EQ(first[1], first[2]);  // the workspace's own error, unwrapped, alike for both

  // A vector table of another dimension answers an error, never a crash.
  vectors->close();
  vectors.reset();
  fs::remove(vector_db);
  {
    auto other = brelvo::db::Pool::open(vector_db, {});
    ASSERT_TRUE(other);
    {
      auto c = other->acquire();
      ASSERT_TRUE(c);
      ASSERT_TRUE((*c)->execute("CREATE TABLE media_search_documents (id INTEGER PRIMARY KEY, project_space_id, "
                                "source_table, source_record_id, document_type)"));
      ASSERT_TRUE((*c)->execute("CREATE VIRTUAL TABLE media_search_fts USING fts5(title, content_text)"));
      ASSERT_TRUE((*c)->execute("CREATE TABLE subtitle_embeddings (id INTEGER PRIMARY KEY, embedding BLOB)"));
    }
    other->close();
  }
  ASSERT_TRUE(embed_test::bert_model("bert-rerank").write(models_dir / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf"));
  auto second = run(search(R"(,"query":"zzz","onlyHighlights":false)"));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].rfind(R"({"error":"Subtitle search failed: )", 0), 0u) << second[0];
}

}  // namespace
