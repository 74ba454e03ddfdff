// The workspace subtitle search through brelvo-invoke: transcripts stored by
// the project's persist path (with the fixture's deterministic passage
// vectors), the real vector table and full-text index, the E5-layout query
// encoder and a cross-encoder reranker written by the test; and the ranking
// rules on tables of cases.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "commands/search/search_commands.hpp"
#include "common/cpu_cores.hpp"
#include "common/text.hpp"
#include "core/embed/search_models.hpp"
#include "core/embed/run_embed.hpp"
#include "core/embed/subtitle_to_vec.hpp"
#include "core/transcripts/persistence.hpp"
#include "core/transcripts/store_fixture.hpp"
#include "embed_fixture.hpp"
#include "models/db/vec_db.hpp"
#include "models/subtitle_embeddings/subtitle_embeddings.hpp"
#include "models/subtitle_search/subtitle_search.hpp"
#include "testkit/case_pairs.hpp"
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
      {"every score below -1.5: only the texts holding the query stay",
       {result("a", -10.49f), result("the cat", -10.6f), result("b", -10.5f)},
       {"the cat", "a", "b"},
       {"the cat"}},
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

class SubtitleSearchInvoke : public tt::StoreTest {
 protected:
  void SetUp() override {
    tt::StoreTest::SetUp();
    fs::create_directories(models_dir);
    ASSERT_TRUE(embed_test::write_e5_subtitle_model(models_dir / "multilingual-e5-small-q8_0.gguf"));
    ASSERT_TRUE(embed_test::bert_model("bert-rerank").write(models_dir / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf"));
    ::setenv("BRELVO_MODEL_DIR", models_dir.string().c_str(), 1);
    env = {{"BRELVO_MODEL_DIR", models_dir.string()}};

    // Stored passages get the fixture's deterministic vectors (the E5
    // passage path has its own suite and costs seconds per load); queries go
    // through the real E5-layout encoder.
    tt::TestEmbedder embedder{tt::e5_file_model()};
    brelvo::transcripts::PersistOptions options;
    options.embedder = &embedder;
    const fs::path a = add_media("a.mp4");
    const fs::path b = add_media("b.mp4");
    ASSERT_TRUE(brelvo::transcripts::persist_transcript(
        *content, *vectors, workspace_id, checked(a),
        tt::transcript_of({tt::segment(0, 1, "hello world", "Alice"), tt::segment(1, 2, "the cat", "Bob"),
                           tt::segment(2, 3, "un able élan"), tt::segment(3, 4, "Hello cats", "Alice")}),
        std::string("en"), options));
    ASSERT_TRUE(brelvo::transcripts::persist_transcript(
        *content, *vectors, workspace_id, checked(b),
        tt::transcript_of({tt::segment(0, 1, "world of the cat"), tt::segment(1, 2, "中 文 hello")}), std::string("en"),
        options));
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

  // The answers, one per request (the first orders the reranked searches
  // tell on the way left out).
  std::vector<std::string> run(const std::string& requests) {
    auto r = brelvo::testkit::run_brelvo_invoke(dir / "app", requests, env);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
    std::erase_if(r->lines, [](const std::string& l) {
      return l.rfind(R"({"event":"workspace-subtitle-search-preliminary")", 0) == 0;
    });
    return r->lines;
  }

  std::string search(const std::string& extra) {
    return fmt::format(R"({{"cmd":"search_workspace_subtitles","args":{{"request":{{"workspaceId":{}{}}}}}}})",
                       workspace_id, extra) +
           "\n";
  }

  static std::vector<WorkspaceSubtitleSearchResult> results(const std::string& line) {
    return tt::ok_value<cs::WorkspaceSubtitleSearchResponse>(line).results;
  }
  static cs::SubtitleSearchKind kind(const std::string& line) {
    return tt::ok_value<cs::WorkspaceSubtitleSearchResponse>(line).search_kind;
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
  EXPECT_EQ(kind(lines[0]), cs::SubtitleSearchKind::kWordsAndMeaningReranked);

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
  EXPECT_EQ(lines[5], R"({"ok":{"searchKind":"words_and_meaning_reranked","results":[]}})");
  EXPECT_EQ(texts(results(lines[6])), (std::vector<std::string>{"hello world"}));
  EXPECT_TRUE(results(lines[7]).empty()) << lines[7];
  EXPECT_EQ(texts(results(lines[8])), (std::vector<std::string>{"the cat"}));
  EXPECT_TRUE(results(lines[9]).empty()) << lines[9];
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
      {std::stoll(keep), tt::test_vector("world of the cat"), std::stoll(b_id), tt::e5_file_model()}};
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
  auto first = run(std::string(
      R"({"cmd":"search_workspace_subtitles","args":{"request":{"workspaceId":77,"query":"cat","onlyHighlights":false}}})"
      "\n"
      R"({"cmd":"get_workspace_subtitle_search_facets","args":{"workspaceId":77}})" "\n"));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].rfind(R"({"error":)", 0), 0u);
  EXPECT_EQ(first[0], first[1]);  // the workspace's own error, unwrapped, alike for both

  // A model file the library refuses is an error, not a quiet word search.
  {
    std::ofstream broken(models_dir / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf", std::ios::trunc);
    broken << "GGUF";
  }
  auto refused = run(search(R"(,"query":"cat","onlyHighlights":false)"));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].rfind(R"({"error":"Subtitle search failed: failed to load text reranker model)", 0), 0u)
      << refused[0];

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

// Without any model file the search is the full-text word search: the
// matches of the latest transcripts, best match first, with the filters;
// each model joins as soon as its file is there, and the answer says which
// search ran.
TEST_F(SubtitleSearchInvoke, WordSearchWithoutModels) {
  fs::remove(models_dir / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf");
  fs::remove(models_dir / "multilingual-e5-small-q8_0.gguf");
  const std::string alice = content_scalar("SELECT id FROM speakers WHERE display_name = 'Alice'");
  const auto lines = run(search(R"(,"query":"cat","onlyHighlights":false)") +
                         search(R"(,"query":"hello","onlyHighlights":false,"speakerId":)" + alice) +
                         search(R"(,"query":"cat","onlyHighlights":false,"emotion":"happy")") +
                         search(R"(,"query":"cat","onlyHighlights":false,"audioEventId":"/m/0bt9lr")") +
                         search(R"(,"query":"cat","onlyHighlights":true)") +
                         search(R"(,"query":"harbour","onlyHighlights":false)") +
                         search(R"(,"query":"cat","onlyHighlights":false,"limit":1)") +
                         search(R"(,"query":"ELAN","onlyHighlights":false)"));
  ASSERT_EQ(lines.size(), 8u);
  for (const auto& line : lines) EXPECT_EQ(kind(line), cs::SubtitleSearchKind::kWords) << line;
  // "cat" as a word: "Hello cats" is no match of the words; the stale
  // transcript's "stale cat" never shows.
  const auto all = results(lines[0]);
  std::vector<std::string> found = texts(all);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"the cat", "world of the cat"}));
  for (const auto& r : all) {
    EXPECT_FALSE(r.vector_distance.has_value());
    EXPECT_FALSE(r.rerank_score.has_value());
  }
  // The best match first: the shorter text holds the word more densely.
  EXPECT_EQ(all.front().text, "the cat");
  // Alice's two "hello" segments, not b's "中 文 hello" (no speaker); equal
  // matches in segment order.
  EXPECT_EQ(texts(results(lines[1])), (std::vector<std::string>{"hello world", "Hello cats"}));
  EXPECT_EQ(texts(results(lines[2])), (std::vector<std::string>{"the cat"}));
  EXPECT_EQ(texts(results(lines[3])), (std::vector<std::string>{"the cat"}));
  EXPECT_EQ(texts(results(lines[4])), (std::vector<std::string>{"the cat"}));
  EXPECT_TRUE(results(lines[5]).empty());
  EXPECT_EQ(texts(results(lines[6])), (std::vector<std::string>{"the cat"}));
  EXPECT_EQ(texts(results(lines[7])), (std::vector<std::string>{"un able élan"}));

  // The reranker alone joins the words; then the embedder brings the
  // meaning (the vectors): "Hello cats" is found as a neighbour.
  ASSERT_TRUE(embed_test::bert_model("bert-rerank").write(models_dir / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf"));
  auto reranked = run(search(R"(,"query":"cat","onlyHighlights":false)"));
  ASSERT_EQ(reranked.size(), 1u);
  EXPECT_EQ(kind(reranked[0]), cs::SubtitleSearchKind::kWordsReranked);
  for (const auto& r : results(reranked[0])) EXPECT_TRUE(r.rerank_score.has_value());
  ASSERT_TRUE(embed_test::write_e5_subtitle_model(models_dir / "multilingual-e5-small-q8_0.gguf"));
  auto full = run(search(R"(,"query":"cat","onlyHighlights":false)"));
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(kind(full[0]), cs::SubtitleSearchKind::kWordsAndMeaningReranked);
  const auto meaning = texts(results(full[0]));
  EXPECT_NE(std::find(meaning.begin(), meaning.end(), "Hello cats"), meaning.end()) << full[0];
}

// The full-text index keeps a run of characters of a script written
// without spaces as one word: a word inside such a run is found in the
// text itself, after the indexed matches; words of spaced scripts are
// matched as words, as before.
TEST_F(SubtitleSearchInvoke, AWordInsideAnUnspacedRunIsFoundWithoutModels) {
  fs::remove(models_dir / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf");
  fs::remove(models_dir / "multilingual-e5-small-q8_0.gguf");
  const fs::path c = add_media("c.mp4");
  ASSERT_TRUE(brelvo::transcripts::persist_transcript(
      *content, *vectors, workspace_id, checked(c),
      tt::transcript_of({tt::segment(0, 1, "今天我们去公园散步"), tt::segment(1, 2, "公园"),
                         tt::segment(2, 3, "こんにちは世界"), tt::segment(3, 4, "학교에 갔어요"),
                         tt::segment(4, 5, "สวัสดีครับ"), tt::segment(5, 6, "Go to 公园 NOW"),
                         tt::segment(6, 7, "ສະບາຍດີເພື່ອນ"), tt::segment(7, 8, "សួស្តីបងប្អូន"), tt::segment(8, 9, "ｺﾝﾆﾁﾊｾｶｲ"),
                         tt::segment(9, 10, "\U00020000\U00020001\U0002A6DF")}),
      std::string("zh"), {}));
  struct Case {
    const char* query;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      // The segment that is the word itself, then those holding it.
      {"公园", {"公园", "Go to 公园 NOW", "今天我们去公园散步"}},
      {"我们", {"今天我们去公园散步"}},
      {"世界", {"こんにちは世界"}},
      {"학교", {"학교에 갔어요"}},
      {"สวัสดี", {"สวัสดีครับ"}},
      {"ບາຍດີ", {"ສະບາຍດີເພື່ອນ"}},
      {"បង", {"សួស្តីបងប្អូន"}},
      {"ｾｶｲ", {"ｺﾝﾆﾁﾊｾｶｲ"}},
      {"\U00020001", {"\U00020000\U00020001\U0002A6DF"}},
      {"公园 now", {"Go to 公园 NOW"}},
      {"散步了", {}},
      {"hel", {}},
  };
  std::string requests;
  for (const Case& k : cases) {
    requests += search(fmt::format(R"(,"query":"{}","onlyHighlights":false)", k.query));
  }
  const auto lines = run(requests);
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].query);
    EXPECT_EQ(kind(lines[i]), cs::SubtitleSearchKind::kWords) << lines[i];
    EXPECT_EQ(texts(results(lines[i])), cases[i].found) << lines[i];
  }
}

// A word inside a run of an unspaced script is found whatever the case of
// its letters, in every script, as the indexed words are; the results
// carry the texts as they are stored.
TEST_F(SubtitleSearchInvoke, AWordInsideAnUnspacedRunIsFoundWhateverItsCase) {
  fs::remove(models_dir / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf");
  fs::remove(models_dir / "multilingual-e5-small-q8_0.gguf");
  // Each word inside its own run of ideographs: one of them, unique to the
  // row, leads the query, so no query holds another row's text.
  const std::u32string marks = U"一二三四五六七八九十百千万";
  ASSERT_GE(marks.size(), std::size(testkit::kCasePairs));
  std::vector<brelvo::transcript::Segment> segments;
  std::vector<std::string> stored;
  std::string requests;
  for (std::size_t i = 0; i < std::size(testkit::kCasePairs); ++i) {
    const testkit::CasePair& k = testkit::kCasePairs[i];
    const std::string mark = brelvo::text::encode(marks.substr(i, 1));
    stored.push_back("東" + mark + std::string(k.stored) + "行き");
    segments.push_back(tt::segment(static_cast<double>(i), static_cast<double>(i + 1), stored.back()));
    requests += search(fmt::format(R"(,"query":"{}{}","onlyHighlights":false)", mark, k.typed));
  }
  const fs::path c = add_media("c.mp4");
  ASSERT_TRUE(brelvo::transcripts::persist_transcript(*content, *vectors, workspace_id, checked(c),
                                                      tt::transcript_of(segments), std::string("ja"), {}));
  const auto lines = run(requests);
  ASSERT_EQ(lines.size(), stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(testkit::kCasePairs[i].script);
    EXPECT_EQ(kind(lines[i]), cs::SubtitleSearchKind::kWords) << lines[i];
    EXPECT_EQ(texts(results(lines[i])), std::vector<std::string>{stored[i]}) << lines[i];
  }
}

// The reranker scores every pair of a query in one batch call; the scores
// are those of one call per pair on the same model file. The batch packs
// texts of different lengths together, so its sums may run in another
// order: the tolerance allows float32 rounding of that, no more.
TEST(RerankBatch, OneCallScoresAllPairsAsPairByPairCallsDo) {
  brelvo::testkit::TempDir tmp;
  embed_test::Shape shape;
  shape.layers = 2;
  shape.width = 64;
  shape.heads = 4;
  shape.ff = 128;
  shape.context = 64;
  const fs::path model = tmp.path() / "reranker.gguf";
  ASSERT_TRUE(embed_test::bert_model("bert-rerank", shape, GGML_TYPE_Q8_0).write(model));
  const char* words[] = {"hello", "world", "the", "cat", "élan", "中", "文", "unable", ".", ","};
  std::vector<std::string> docs;
  for (std::size_t n : {1u, 2u, 5u, 17u, 3u, 40u, 8u, 1u, 23u, 11u}) {
    std::string d;
    for (std::size_t i = 0; i < n; ++i) d += std::string(i ? " " : "") + words[(i * 7 + n) % std::size(words)];
    docs.push_back(d);
  }
  docs.push_back(docs[3]);  // a repeated text scores as its first copy
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    auto loaded = brelvo::run_embed::TextReranker::load(model, threads);
    ASSERT_FALSE(brelvo::run_embed::failed(loaded));
    auto& reranker = std::get<brelvo::run_embed::TextReranker>(loaded);
    auto batched = reranker.rerank("the cat", docs);
    ASSERT_FALSE(brelvo::run_embed::failed(batched)) << brelvo::run_embed::error_of(batched).text;
    const auto& scores = std::get<std::vector<float>>(batched);
    ASSERT_EQ(scores.size(), docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const std::vector<std::string> one = {docs[i]};
      auto single = reranker.rerank("the cat", one);
      ASSERT_FALSE(brelvo::run_embed::failed(single));
      const float expected = std::get<std::vector<float>>(single)[0];
      EXPECT_NEAR(scores[i], expected, 1e-4 * std::max(1.0f, std::fabs(expected))) << docs[i];
    }
    EXPECT_FLOAT_EQ(scores.back(), scores[3]);
  }
}

// The query embedder and the reranker load on the first search and serve
// the next ones; a changed model file loads again; closing the workspace
// (or searching another) releases them.
TEST_F(SubtitleSearchInvoke, ModelsStayLoadedWhileTheWorkspaceIsOpen) {
  namespace sm = brelvo::search_models;
  sm::release_all();
  const sm::SearchModelsState before = sm::state();
  EXPECT_FALSE(before.embedder.loaded || before.reranker.loaded);
  brelvo::commands::workspace::ViewContext ctx{brelvo::AppContext{}, app_db, nullptr};
  cs::WorkspaceSubtitleSearchRequest request;
  request.workspace_id = workspace_id;
  request.query = "cat";
  auto search_ok = [&] {
    auto r = cs::search_workspace_subtitles(ctx, request);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->search_kind, cs::SubtitleSearchKind::kWordsAndMeaningReranked);
    EXPECT_FALSE(r->results.empty());
  };
  search_ok();
  search_ok();
  sm::SearchModelsState now = sm::state();
  EXPECT_TRUE(now.embedder.loaded && now.reranker.loaded);
  EXPECT_EQ(now.embedder.loads, before.embedder.loads + 1);
  EXPECT_EQ(now.reranker.loads, before.reranker.loads + 1);
  // Opened with the mask's physical cores; each call on the count the
  // times of its own calls chose, at most those.
  for (const sm::ModelState& m : {now.embedder, now.reranker}) {
    EXPECT_EQ(m.threads, brelvo::cpu::physical_cores());
    EXPECT_GE(m.call_threads, 1);
    EXPECT_LE(m.call_threads, m.threads);
    EXPECT_GE(m.fastest, 1);
  }

  // Another reranker file under the same name (a new file, renamed over).
  embed_test::Shape other;
  other.layers = 1;
  const fs::path fresh = models_dir / "fresh.tmp";
  ASSERT_TRUE(embed_test::bert_model("bert-rerank", other).write(fresh));
  fs::rename(fresh, models_dir / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf");
  search_ok();
  now = sm::state();
  EXPECT_EQ(now.reranker.loads, before.reranker.loads + 2);
  EXPECT_EQ(now.embedder.loads, before.embedder.loads + 1);

  sm::release_for_workspace(workspace_id + 1);  // not the open one
  EXPECT_TRUE(sm::state().reranker.loaded);
  sm::release_for_workspace(workspace_id);
  now = sm::state();
  EXPECT_FALSE(now.embedder.loaded || now.reranker.loaded);
  search_ok();
  EXPECT_EQ(sm::state().embedder.loads, before.embedder.loads + 2);
  sm::hold_for_workspace(workspace_id + 1);
  EXPECT_FALSE(sm::state().embedder.loaded);
}

// The kept connection follows the files: a vector database replaced since
// the last search is read anew, not the old file still open.
TEST_F(SubtitleSearchInvoke, AReplacedVectorDatabaseIsReadAnew) {
  brelvo::commands::workspace::ViewContext ctx{brelvo::AppContext{}, app_db, nullptr};
  cs::WorkspaceSubtitleSearchRequest request;
  request.workspace_id = workspace_id;
  request.query = "hello";
  auto before = cs::search_workspace_subtitles(ctx, request);
  ASSERT_TRUE(before) << before.error();
  ASSERT_FALSE(before->results.empty());
  EXPECT_TRUE(std::any_of(before->results.begin(), before->results.end(),
                          [](const auto& r) { return r.vector_distance.has_value(); }));
  vectors->close();
  vectors.reset();
  const fs::path empty = dir / "empty-vec.sqlite";
  auto fresh = brelvo::vec_db::open_vector_database(empty);
  ASSERT_TRUE(fresh) << fresh.error();
  fresh->close();
  fs::rename(empty, vector_db);
  auto after = cs::search_workspace_subtitles(ctx, request);
  ASSERT_TRUE(after) << after.error();
  // No vectors and no full-text rows are left in the new file.
  EXPECT_TRUE(after->results.empty()) << after->results.size();
  brelvo::search_models::release_all();
}

// The nearest-neighbour query reads every stored vector: both files of the
// search connection are read through a memory map, not copied through read
// calls on every search.
TEST_F(SubtitleSearchInvoke, TheSearchConnectionMapsBothFiles) {
  auto conn = brelvo::models::subtitle_search::open_search_connection(content_db, vector_db);
  ASSERT_TRUE(conn) << conn.error();
  for (const char* pragma : {"PRAGMA main.mmap_size", "PRAGMA content.mmap_size"}) {
    auto mapped = conn->query_one<std::int64_t>(pragma);
    ASSERT_TRUE(mapped) << mapped.error();
    EXPECT_EQ(*mapped, brelvo::models::subtitle_search::kSearchMapBytes) << pragma;
  }
}

// The statements of the search read what their bound asks for: each is
// driven by the full-text index, vec0's nearest-neighbour query or the list
// of hit ids, and reaches segment and document rows by row id only. The
// statement that lists every segment of the workspace is what the check
// catches.
TEST_F(SubtitleSearchInvoke, TheSearchStatementsReadNoSegmentTheyDoNotReturn) {
  auto conn = brelvo::models::subtitle_search::open_search_connection(content_db, vector_db);
  ASSERT_TRUE(conn) << conn.error();
  struct Plan {
    std::vector<std::string> lines;
    std::vector<std::string> faults;
  };
  auto plan_of = [&](std::string_view sql) {
    Plan p;
    auto stmt = conn->prepare("EXPLAIN QUERY PLAN " + std::string(sql));
    EXPECT_TRUE(stmt) << stmt.error();
    if (!stmt) return p;
    EXPECT_TRUE(stmt->for_each([&](const brelvo::db::Row& row) { p.lines.push_back(row.text(3)); }));
    bool driver_seen = false;
    for (const std::string& line : p.lines) {
      // The tables of segments, transcripts, media files and documents
      // (aliases s, t, mf, d) only ever by their row id.
      for (const char* alias : {"s", "t", "mf", "d"}) {
        const std::string a(alias);
        if (line.rfind("SCAN " + a + " ", 0) == 0 || line == "SCAN " + a) p.faults.push_back(line);
        if (line.rfind("SEARCH " + a + " ", 0) == 0 && line.find("INTEGER PRIMARY KEY (rowid=?)") == std::string::npos) {
          p.faults.push_back(line);
        }
      }
      // The latest transcript of a file from the index alone: a transcript
      // row holds the whole plain text, pages of it.
      if (line.rfind("SEARCH t2 ", 0) == 0 && line.find("COVERING INDEX") == std::string::npos) {
        p.faults.push_back(line);
      }
      if (!driver_seen && (line.rfind("SCAN ", 0) == 0 || line.rfind("SEARCH ", 0) == 0 || line.rfind("MATERIALIZE", 0) == 0)) {
        driver_seen = true;
        const bool bounded = line.find("VIRTUAL TABLE INDEX") != std::string::npos ||
                             line.rfind("MATERIALIZE", 0) == 0;
        if (!bounded) p.faults.push_back("driven by " + line);
      }
    }
    return p;
  };
  const auto statements = brelvo::models::subtitle_search::bounded_search_statements();
  ASSERT_EQ(statements.size(), 3u);
  for (std::string_view sql : statements) {
    const Plan p = plan_of(sql);
    std::string shown;
    for (const auto& l : p.lines) shown += l + "\n";
    EXPECT_TRUE(p.faults.empty()) << shown;
    EXPECT_FALSE(p.lines.empty());
  }
  // The word statement is driven by the full-text index, the check of the
  // nearest vectors (found in memory) by their list of ids.
  const Plan words = plan_of(statements[0]);
  bool fts = false;
  for (const auto& l : words.lines) fts = fts || l.rfind("SCAN media_search_fts VIRTUAL TABLE INDEX", 0) == 0;
  EXPECT_TRUE(fts);
  const Plan nearest = plan_of(statements[1]);
  bool by_ids = false;
  for (const auto& l : nearest.lines) by_ids = by_ids || l.rfind("SCAN j VIRTUAL TABLE INDEX", 0) == 0;
  EXPECT_TRUE(by_ids);
  EXPECT_FALSE(plan_of(brelvo::models::subtitle_search::full_candidate_statement()).faults.empty());
}

}  // namespace
