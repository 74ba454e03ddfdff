// Latency of the workspace subtitle search on 100 hours of indexed speech
// (100 files of one hour, 600 segments of 20 words each: 60,000 segments,
// 1.2 million words), stored through the project's own persist path with
// 384-value vectors, searched with the E5 and reranker layouts at their
// published shapes (random weights). Prints p50/p95 of a word query, a
// semantic query and a faceted query (the facets command and a filtered
// search), the reranker's share on its own, beside the same FTS5 query run
// directly in SQLite. Never run by ctest:
//   cmake --build build --target search_bench && taskset -c 0,1 build/tests/embed/search_bench
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "commands/search/search_commands.hpp"
#include "core/embed/run_embed.hpp"
#include "core/embed/search_subtitle.hpp"
#include "core/transcripts/persistence.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "embed_fixture.hpp"
#include "models/db/schemas.hpp"
#include "models/db/vec_db.hpp"
#include "models/subtitle_search/subtitle_search.hpp"
#include "models/workspace/workspace.hpp"
#include "testkit/testkit.hpp"

namespace {
namespace fs = std::filesystem;
using namespace brelvo;

constexpr int kFiles = 100;
constexpr int kSegmentsPerFile = 600;
constexpr int kWordsPerSegment = 20;
constexpr int kRuns = 20;

class HashEmbedder final : public commands::transcription::SubtitleEmbedder {
 public:
  Result<std::vector<std::vector<float>>> embed_passages(std::span<const std::string> texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) {
      std::mt19937 rng(static_cast<std::uint32_t>(std::hash<std::string>{}(t)));
      std::normal_distribution<float> n;
      std::vector<float> v(384);
      for (float& x : v) x = n(rng);
      out.push_back(std::move(v));
    }
    return out;
  }
};

struct Stats {
  double p50 = 0, p95 = 0;
};

Stats time_runs(const std::function<void()>& f) {
  std::vector<double> ms;
  f();  // warm the caches
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[(ms.size() * 95) / 100 >= ms.size() ? ms.size() - 1 : (ms.size() * 95) / 100]};
}

void print(const char* name, const Stats& s) { fmt::print("{:<44} p50 {:9.2f} ms   p95 {:9.2f} ms\n", name, s.p50, s.p95); }

}  // namespace

int main() {
  testkit::TempDir dir;
  const fs::path models = dir.path() / "models";
  fs::create_directories(models);
  embed_test::Shape published;
  published.layers = 12;
  published.width = 384;
  published.heads = 12;
  published.ff = 1536;
  published.context = 512;
  if (!embed_test::bert_model("bert", published, GGML_TYPE_Q8_0).write(models / "multilingual-e5-small-q8_0.gguf") ||
      !embed_test::bert_model("bert-rerank", published, GGML_TYPE_Q8_0)
           .write(models / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf")) {
    fmt::print(stderr, "could not write the models\n");
    return 1;
  }
  ::setenv("BRELVO_MODEL_DIR", models.c_str(), 1);

  fs::create_directories(dir.path() / "ws");
  const fs::path root = fs::canonical(dir.path() / "ws");
  const fs::path app_db = dir.path() / "app" / "db.sqlite";
  auto ws = models::workspace::register_workspace(app_db, root.string());
  if (!ws) return fmt::print(stderr, "{}\n", ws.error()), 1;
  fmt::print("workspace {} at {}\n", ws->id, root.string());
  auto content =
      commands::transcription::open_workspace_pool(root / ".brelvo" / "db.sqlite", db::content_schema_sql());
  auto vectors = vec_db::open_vector_database(root / ".brelvo" / "vec.sqlite");
  if (!content || !vectors) return fmt::print(stderr, "could not open the databases\n"), 1;
  {
    auto c = content->acquire();
    if (!c) return fmt::print(stderr, "{}\n", c.error()), 1;
    if (auto r = (*c)->execute("INSERT INTO project_spaces (id, name, local_path) VALUES (?1, 'ws', ?2)", ws->id,
                               root.string());
        !r) {
      return fmt::print(stderr, "{}\n", r.error()), 1;
    }
  }

  // Words from a 5,000-word vocabulary with a Zipf-like spread.
  std::mt19937 rng(7);
  std::vector<double> weights(5000);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  HashEmbedder embedder;
  commands::transcription::PersistOptions options;
  options.embedder = &embedder;
  const auto build0 = std::chrono::steady_clock::now();
  for (int f = 0; f < kFiles; ++f) {
    const fs::path media = root / fmt::format("day{:02}/take{:03}.mp4", f / 10, f);
    testkit::write_file(media, "media");
    transcript::Transcript t;
    for (int s = 0; s < kSegmentsPerFile; ++s) {
      transcript::Segment seg;
      seg.start = s * 6.0;
      seg.end = s * 6.0 + 5.5;
      std::vector<transcript::WordTimestamp> words;
      for (int w = 0; w < kWordsPerSegment; ++w) {
        const std::string token = fmt::format("w{}", word(rng));
        seg.text += (w ? " " : "") + token;
        words.push_back({token, seg.start + w * 0.25, seg.start + w * 0.25 + 0.25, 0.9f});
      }
      seg.words = std::move(words);
      t.segments.push_back(std::move(seg));
    }
    if (auto st = commands::transcription::persist_transcript(*content, *vectors, ws->id, media, t,
                                                               std::string("en"), options);
        !st) {
      return fmt::print(stderr, "{}\n", st.error()), 1;
    }
  }
  {
    auto c = content->acquire();
    if (!c) return fmt::print(stderr, "{}\n", c.error()), 1;
    if (auto r = (*c)->execute("INSERT INTO vads (video_id, segment_index, start_time, end_time, emotion) "
                               "SELECT id, 0, 0, 6, 'hap' FROM media_files");
        !r) {
      return fmt::print(stderr, "{}\n", r.error()), 1;
    }
    if (auto r = (*c)->execute(
            "UPDATE transcript_segments SET vad_ids = (SELECT json_array(v.id) FROM vads v JOIN transcripts t ON "
            "t.media_file_id = v.video_id WHERE t.id = transcript_segments.transcript_id) "
            "WHERE segment_index % 10 = 0");
        !r) {
      return fmt::print(stderr, "{}\n", r.error()), 1;
    }
  }
  content->close();
  vectors->close();
  fmt::print("built {} segments of {} words in {} files in {:.1f} s (persist path, vectors included)\n",
             kFiles * kSegmentsPerFile, kWordsPerSegment, kFiles,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - build0).count());
  fmt::print("hardware threads {}, library threads {}\n", std::thread::hardware_concurrency(),
             run_embed::library_thread_count());

  commands::workspace::ViewContext ctx{AppContext{}, app_db, nullptr};
  auto search = [&](std::string query, std::optional<std::string> emotion) {
    commands::search::WorkspaceSubtitleSearchRequest r;
    r.workspace_id = ws->id;
    r.query = std::move(query);
    r.emotion = std::move(emotion);
    auto out = commands::search::search_workspace_subtitles(ctx, r);
    if (!out) {
      fmt::print(stderr, "{}\n", out.error());
      std::exit(1);
    }
    return out->size();
  };
  const std::string word_query = "w40";
  const std::string semantic_query = "where did they talk about the harbour";
  fmt::print("word query '{}': {} results; semantic query: {} results\n", word_query, search(word_query, {}),
             search(semantic_query, {}));

  print("word query (command)", time_runs([&] { search(word_query, {}); }));
  print("semantic query (command)", time_runs([&] { search(semantic_query, {}); }));
  print("faceted query: emotion filter (command)", time_runs([&] { search(semantic_query, "happy"); }));
  print("facets (command)", time_runs([&] {
          if (!commands::search::get_workspace_subtitle_search_facets(ctx, ws->id)) std::exit(1);
        }));

  // The parts on their own: the reranker on 100 texts, the FTS5 lookup as
  // the command runs it, and the bare FTS5 query in SQLite.
  std::vector<std::string> docs;
  for (int i = 0; i < 100; ++i) {
    std::string d;
    for (int w = 0; w < kWordsPerSegment; ++w) d += fmt::format("{}w{}", w ? " " : "", word(rng));
    docs.push_back(std::move(d));
  }
  print("  reranker share: 100 texts in one batch", time_runs([&] {
          if (!search_subtitle::rerank_subtitle_documents(semantic_query, docs)) std::exit(1);
        }));
  const fs::path vec_db_path = root / ".brelvo" / "vec.sqlite";
  print("  word matches of the command (FTS5)", time_runs([&] {
          if (!models::subtitle_search::load_word_match_segment_ids(vec_db_path, ws->id, word_query)) std::exit(1);
        }));
  auto pool = db::Pool::open(vec_db_path, {});
  if (!pool) return 1;
  print("  same FTS5 query directly in SQLite", time_runs([&] {
          auto c = pool->acquire();
          auto stmt = (*c)->prepare(
              "SELECT d.source_record_id FROM media_search_fts f JOIN media_search_documents d ON d.id = f.rowid "
              "WHERE media_search_fts MATCH ?1 AND d.project_space_id = ?2 AND d.document_type = "
              "'transcript_segment' ORDER BY f.rank");
          if (!stmt || !stmt->bind_all(models::subtitle_search::word_match_expression(word_query), ws->id)) {
            std::exit(1);
          }
          std::size_t n = 0;
          if (!stmt->for_each([&](const db::Row&) { ++n; })) std::exit(1);
        }));
  pool->close();
  return 0;
}
