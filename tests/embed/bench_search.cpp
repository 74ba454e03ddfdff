// Latency of the workspace subtitle search on 100 hours of indexed speech:
// 10,000 media files, 100 of them transcribed (one hour each, 600 segments
// of 20 words: 60,000 segments, 1.2 million words), stored through the
// project's own persist path with 384-value vectors, searched with the E5
// text embedder and the DeBERTa-v2 reranker at their published sizes (12
// layers x 384, Q8_0, random weights written here). Each search command runs by turns with
// its floor, the same retrieval done directly with SQLite, a plain scan of
// the stored vectors read once into memory and the embedding library
// (models loaded once, the same thread count), and prints p50/p95 of both
// in wall time:
//
//   word      a query that is a word of the texts
//   semantic  a question none of the texts holds
//   faceted   the semantic query with a speaker and an emotion filter
//   words only: the word query with no model file present
//   unspaced  the word joined to two ideographs, with no model file: no
//             indexed word holds it, so every segment's text is folded
//             and searched for it; the floor searches the texts lowered
//             by SQLite's own lower(), ASCII letters only
//   facets    the facet lists of the workspace
//
// each with and without the reranker (its file present or not). At the end
// a table of the three model cases (no model, the embedder, the embedder
// and the reranker) beside their floors with the reranker's share of the
// 8-bit dot-product ceiling (int8_limit.hpp), the first query of the
// process (sent as the workspace opens, and after the opening's loads)
// beside the next ones and each of the opening's parts alone (p50 and p95
// over 20 openings), the reranker's layer products on one thread at a
// pair's rows and at a whole call's and lanes of a pair's rows side by side
// (over every layer's weights, and over one layer's as often), and the
// reranker's pass at each thread count beside its limit (its FLOPs at that
// count's Q8_0 block rate), the parts it cuts the call into and the weight
// bytes they read, and the count the search's calls settled on (with --threads=rule the kept
// models open with the mask's physical cores and each call runs on the
// count their own calls' times choose; the floors' calls run on the count
// of the search's last call). Goals on a quiet 8-core machine with
// --threads=rule: p95 under 200 ms with every model, and under 400 ms with
// --busy=16 (twice as many busy processes as cores).
// Never run by ctest at full size:
//   cmake --build build --target search_bench && build/tests/embed/search_bench [--threads=N|rule] [--busy=N]
// `--small` builds a workspace of three files and tiny models and runs each
// case a few times; `--keep=DIR` builds the workspace in DIR and reuses it
// when DIR holds one already; `--parts=SECONDS` prints only a part's cost
// on one thread beside its rows, then runs a part of one pair for that
// long (for a profiler). The reranked cases print the pairs' FLOPs at
// the sgemm rate measured at the same thread count ("rerank_limit_ms")
// beside the library's own pass ("x_limit_direct") and the search's share
// ("x_limit_path": the reranked search less its retrieval floor); goal 1.5.
// "best_score" is the reranker's best score of the pairs: the random
// weights saturate its pooler, so every pair scores about the same, far
// below -1.5, and the relevance rule (nothing below max(best - 0.75, -1.5))
// leaves only the results whose text holds the query: none for the semantic
// and faceted queries.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/search/search_commands.hpp"
#include "common/cpu_cores.hpp"
#include "core/embed/run_embed.hpp"
#include "core/embed/search_models.hpp"
#include "core/embed/subtitle_to_vec.hpp"
#include "core/kernels/gemm_q8.h"
#include "core/transcripts/persistence.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "cross_encoder.h"
#include "embed_fixture.hpp"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "int8_limit.hpp"
#include "models/db/schemas.hpp"
#include "models/db/sqlite.hpp"
#include "models/db/vec_db.hpp"
#include "models/media_files/media_files.hpp"
#include "models/subtitle_embeddings/vector_memory.hpp"
#include "models/subtitle_search/subtitle_search.hpp"
#include "models/workspace/workspace.hpp"
#include "sgemm_limit.hpp"
#include "testkit/testkit.hpp"

namespace {
namespace fs = std::filesystem;
using namespace brelvo;
namespace cs = commands::search;
namespace ss = models::subtitle_search;

struct Size {
  int transcribed = 100;
  int other_files = 9900;
  int segments = 600;
  int words = 20;
  embed_test::Shape model;
  int runs = 30;           // per case without the reranker
  int reranked_runs = 10;  // with it
};

Size full_size() {
  Size s;
  s.model.layers = 12;
  s.model.width = 384;
  s.model.heads = 12;
  s.model.ff = 1536;
  s.model.context = 512;
  return s;
}

Size small_size() {
  Size s;
  s.transcribed = 3;
  s.other_files = 20;
  s.segments = 40;
  s.model.layers = 1;
  s.model.width = 384;
  s.model.heads = 12;
  s.model.ff = 128;
  s.model.context = 64;
  s.runs = 3;
  s.reranked_runs = 2;
  return s;
}

// Stored passages get deterministic unit vectors: embedding 60,000 texts
// with the published model would take the better part of an hour and
// measures nothing of the search. They are recorded as the search's own
// model's, since the search ranks only the vectors of the model that embeds
// the query.
class HashEmbedder final : public transcripts::SubtitleEmbedder {
 public:
  explicit HashEmbedder(vec_db::VectorModel model) : model_(std::move(model)) {}
  Result<transcripts::PassageVectors> embed_passages(std::span<const std::string> texts) override {
    transcripts::PassageVectors passages{{}, model_};
    auto& out = passages.vectors;
    for (const auto& t : texts) {
      std::mt19937 rng(static_cast<std::uint32_t>(std::hash<std::string>{}(t)));
      std::normal_distribution<float> n;
      std::vector<float> v(384);
      double norm = 0;
      for (float& x : v) {
        x = n(rng);
        norm += static_cast<double>(x) * x;
      }
      for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
      out.push_back(std::move(v));
    }
    return passages;
  }

 private:
  vec_db::VectorModel model_;
};

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) fail(fmt::format("{}: {}", what, r.error()));
  return std::move(*r);
}
void must(Status s, const char* what) {
  if (!s) fail(fmt::format("{}: {}", what, s.error()));
}

const char* const kSpeakers[] = {"Anna", "Ben", "Carla", "Dev"};
const char* const kEmotions[] = {"neu", "hap", "sad", "ang"};
// The passages' words: w0 … w4999, picked with a Zipf-like spread.
constexpr int kVocabulary = 5000;

struct Workspace {
  std::optional<testkit::TempDir> temporary;
  fs::path base;
  fs::path models;
  fs::path app_db;
  fs::path root;
  std::int32_t id = 0;
  std::int64_t speaker = 0;  // the faceted query's speaker
  std::string word;          // a word of middling frequency
};

// The workspace of an earlier run kept in `keep`, when there is one.
void write_models(const fs::path& dir, const Size& size);

// The model the search's embedder records for its vectors.
vec_db::VectorModel search_vector_model(const fs::path& models) {
  return subtitle_to_vec::subtitle_vector_model(models / "multilingual-e5-small-q8_0.gguf",
                                                subtitle_to_vec::kQueryVectorLength);
}

std::unique_ptr<Workspace> reuse(const fs::path& keep, const Size& size) {
  auto w = std::make_unique<Workspace>();
  w->base = keep;
  w->models = keep / "models";
  w->root = keep / "ws";
  w->app_db = keep / "app" / "db.sqlite";
  if (!fs::exists(keep / "built")) return nullptr;
  w->id = std::atoi(testkit::read_file(keep / "built").c_str());
  if (w->id <= 0) return nullptr;
  auto conn = must(db::Connection::open(w->root / ".brelvo" / "db.sqlite"), "content");
  w->speaker = must(conn.query_one<std::int64_t>("SELECT id FROM speakers WHERE display_name = 'Ben'"), "speaker");
  w->word = "w40";
  write_models(w->models, size);
  // A workspace kept by an older build may hold vectors another model's
  // name records: the search would rank none of them.
  must(vec_db::ensure_sqlite_vec_extension_registered(), "vec0");
  auto vectors = must(db::Connection::open(w->root / ".brelvo" / "vec.sqlite"), "vectors");
  const vec_db::VectorModel model = search_vector_model(w->models);
  auto ours = vectors.query_one<std::int64_t>("SELECT count(*) FROM vector_models WHERE name = ?1 AND dimension = ?2",
                                              model.name, static_cast<std::int64_t>(model.dimension));
  if (!ours || *ours == 0) {
    fmt::print("the kept workspace's vectors name another model than '{}': building it again\n", model.name);
    return nullptr;
  }
  fmt::print("reusing the workspace in {}\n", keep.string());
  return w;
}

// The embedder (E5-small's layout) and the reranker (mxbai-rerank-xsmall's:
// DeBERTa-v2 with 6 heads of 64) in 8-bit matrices, written at every start
// so that a kept workspace measures the models of this build. The
// reranker's vocabulary holds the passages' and the queries' words whole.
void write_models(const fs::path& dir, const Size& size) {
  fs::create_directories(dir);
  // A stopped run may have left one aside: the new files stand for both.
  fs::remove(dir / "reranker.aside");
  fs::remove(dir / "embedder.aside");
  embed_test::Shape rerank = size.model;
  rerank.heads = 6;
  std::vector<std::string> words;
  for (int i = 0; i < kVocabulary; ++i) words.push_back(fmt::format("w{}", i));
  for (std::string_view w : {"where", "did", "they", "talk", "about", "the", "harbour", "at", "night"}) {
    words.emplace_back(w);
  }
  if (!embed_test::bert_model("bert", size.model, GGML_TYPE_Q8_0).write(dir / "multilingual-e5-small-q8_0.gguf") ||
      !embed_test::deberta_model(rerank, GGML_TYPE_Q8_0, words).write(dir / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf")) {
    fail("could not write the models");
  }
}

std::unique_ptr<Workspace> build(const Size& size, const std::optional<fs::path>& keep) {
  if (keep) {
    if (auto w = reuse(*keep, size)) return w;
  }
  auto w = std::make_unique<Workspace>();
  if (keep) {
    fs::remove_all(*keep);
    fs::create_directories(*keep);
    w->base = *keep;
  } else {
    w->temporary.emplace();
    w->base = w->temporary->path();
  }
  w->models = w->base / "models";
  write_models(w->models, size);
  fs::create_directories(w->base / "ws");
  w->root = fs::canonical(w->base / "ws");
  w->app_db = w->base / "app" / "db.sqlite";
  auto ws = must(models::workspace::register_workspace(w->app_db, w->root.string()), "workspace");
  w->id = ws.id;
  auto content = must(transcripts::open_workspace_pool(w->root / ".brelvo" / "db.sqlite",
                                                                   db::content_schema_sql()),
                      "content database");
  auto vectors = must(vec_db::open_vector_database(w->root / ".brelvo" / "vec.sqlite"), "vector database");
  {
    auto c = must(content.acquire(), "content connection");
    must(c->execute("INSERT INTO project_spaces (id, name, local_path) VALUES (?1, 'ws', ?2)", ws.id,
                    w->root.string()),
         "workspace row");
  }

  // Words from a 5,000-word vocabulary with a Zipf-like spread; the query
  // word ranks 40th (about 1 segment in 12 holds it).
  std::mt19937 rng(7);
  std::vector<double> weights(kVocabulary);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  w->word = "w40";
  HashEmbedder embedder(search_vector_model(w->models));
  transcripts::PersistOptions options;
  options.embedder = &embedder;
  const auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < size.transcribed; ++f) {
    const fs::path media = w->root / fmt::format("day{:02}/take{:03}.mp4", f / 10, f);
    testkit::write_file(media, "media");
    transcript::Transcript t;
    for (int s = 0; s < size.segments; ++s) {
      transcript::Segment seg;
      seg.start = s * 6.0;
      seg.end = s * 6.0 + 5.5;
      seg.speaker_id = kSpeakers[(s / 7 + f) % 4];
      std::vector<transcript::WordTimestamp> words;
      for (int k = 0; k < size.words; ++k) {
        const std::string token = fmt::format("w{}", pick(rng));
        seg.text += (k ? " " : "") + token;
        words.push_back({token, seg.start + k * 0.25, seg.start + k * 0.25 + 0.25, 0.9f});
      }
      seg.words = std::move(words);
      t.segments.push_back(std::move(seg));
    }
    must(transcripts::persist_transcript(
             content, vectors, ws.id, must(brelvo::workspace::WorkspaceFile::inside(w->root, media), "media file"), t,
             std::string("en"), options),
         "persist");
  }
  // The files without a transcript, as the index registers them.
  for (int f = 0; f < size.other_files; ++f) {
    models::media_files::MediaFileUpsert m;
    m.project_space_id = ws.id;
    const std::string relative = fmt::format("archive/{:03}/clip{:05}.mov", f / 100, f);
    m.file_path = (w->root / relative).string();
    m.file_name = fs::path(relative).filename().string();
    m.file_extension = "mov";
    m.media_type = "video";
    m.import_source = "workspace_lightweight_index";
    const std::int64_t id = must(models::media_files::upsert_media_file(content, m, 1700000000), "media file");
    must(models::media_files::replace_media_metadata(content, {{"relative_path", relative}}, id, 1700000000),
         "metadata");
  }
  // Speakers with voice profiles, one VAD span per segment with its
  // emotion, a sound event every minute.
  {
    auto c = must(content.acquire(), "content connection");
    must(c->execute("UPDATE speakers SET voice_profile_json = '{\"v\":1}'"), "profiles");
    must(c->execute("INSERT INTO vads (video_id, segment_index, start_time, end_time, emotion) "
                    "SELECT t.media_file_id, s.segment_index, s.start_ms / 1000.0, s.end_ms / 1000.0, "
                    "CASE s.segment_index % 4 WHEN 0 THEN 'neu' WHEN 1 THEN 'hap' WHEN 2 THEN 'sad' ELSE 'ang' END "
                    "FROM transcript_segments s JOIN transcripts t ON t.id = s.transcript_id"),
         "vads");
    must(c->execute("UPDATE transcript_segments SET vad_ids = (SELECT json_array(v.id) FROM vads v JOIN transcripts "
                    "t ON t.media_file_id = v.video_id WHERE t.id = transcript_segments.transcript_id AND "
                    "v.segment_index = transcript_segments.segment_index)"),
         "vad ids");
    must(c->execute("INSERT INTO soundevents (video_id, start_time, end_time, event_id, event_index, label, "
                    "confidence) SELECT t.media_file_id, s.start_ms / 1000.0, s.start_ms / 1000.0 + 2, "
                    "'/m/0bt9lr', s.segment_index, 'Dog', 0.9 FROM transcript_segments s JOIN transcripts t ON "
                    "t.id = s.transcript_id WHERE s.segment_index % 10 = 0"),
         "sound events");
    w->speaker = must(c->query_one<std::int64_t>("SELECT id FROM speakers WHERE display_name = 'Ben'"), "speaker");
  }
  content.close();
  vectors.close();
  testkit::write_file(w->base / "built", std::to_string(w->id));
  fmt::print("built {} media files, {} transcribed: {} segments of {} words, in {:.1f} s (persist path, vectors "
             "included)\n",
             size.transcribed + size.other_files, size.transcribed, size.transcribed * size.segments, size.words,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return w;
}

Workspace* g_ws = nullptr;
Size g_size;
int g_threads = 2;
bool g_rule = false;  // --threads=rule: the search's own choice per call

// The floors' own models, loaded once with the search's thread count.
struct DirectModels {
  std::optional<run_embed::DenseTextEmbedder> embedder;
  std::optional<run_embed::TextReranker> reranker;
};
DirectModels& direct() {
  static DirectModels m;
  if (!m.embedder) {
    auto e = run_embed::DenseTextEmbedder::load(g_ws->models / "multilingual-e5-small-q8_0.gguf", g_threads);
    auto r = run_embed::TextReranker::load(g_ws->models / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf", g_threads);
    if (run_embed::failed(e) || run_embed::failed(r)) fail("could not load the floors' models");
    m.embedder.emplace(std::move(std::get<run_embed::DenseTextEmbedder>(e)));
    m.reranker.emplace(std::move(std::get<run_embed::TextReranker>(r)));
  }
  return m;
}

// The reranker's file in place or away (renamed aside, so that the model
// search does not find it).
void set_reranker(bool present) {
  const fs::path in = g_ws->models / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf";
  const fs::path aside = g_ws->models / "reranker.aside";
  if (present && fs::exists(aside)) fs::rename(aside, in);
  if (!present && fs::exists(in)) fs::rename(in, aside);
}
void set_embedder(bool present) {
  const fs::path in = g_ws->models / "multilingual-e5-small-q8_0.gguf";
  const fs::path aside = g_ws->models / "embedder.aside";
  if (present && fs::exists(aside)) fs::rename(aside, in);
  if (!present && fs::exists(in)) fs::rename(in, aside);
}

// The direct retrieval: plain connections, plain statements.
struct Direct {
  db::Connection vec;
  db::Connection content;

  // Both files mapped, as the search's own connection reads them.
  static Direct open() {
    must(vec_db::ensure_sqlite_vec_extension_registered(), "vec0");
    Direct d{must(db::Connection::open(g_ws->root / ".brelvo" / "vec.sqlite"), "vec"),
             must(db::Connection::open(g_ws->root / ".brelvo" / "db.sqlite"), "content")};
    const std::string map = fmt::format("PRAGMA mmap_size = {}", ss::kSearchMapBytes);
    must(d.vec.execute_script(map), "map");
    must(d.content.execute_script(map), "map");
    return d;
  }

  // The first column of every row of a statement, as ids.
  template <class... Args>
  static std::vector<std::int64_t> ids_of(db::Connection& conn, const char* sql, const char* what, Args&&... args) {
    std::vector<std::int64_t> ids;
    auto stmt = must(conn.prepare(sql), what);
    must(stmt.bind_all(std::forward<Args>(args)...), "bind");
    must(stmt.for_each([&](const db::Row& r) { ids.push_back(r.i64(0)); }), what);
    return ids;
  }
  std::vector<std::int64_t> words(const std::string& query, int limit) {
    return ids_of(vec,
                  "SELECT d.source_record_id FROM media_search_fts f JOIN media_search_documents d ON d.id = f.rowid "
                  "WHERE media_search_fts MATCH ?1 AND d.project_space_id = ?2 AND d.document_type = "
                  "'transcript_segment' ORDER BY f.rank LIMIT ?3",
                  "fts", ss::word_match_expression(query), g_ws->id, limit);
  }
  // The segments whose text, lowered by SQLite, holds the query.
  std::vector<std::int64_t> containing(const std::string& query, int limit) {
    return ids_of(content,
                  "SELECT s.id FROM media_files mf JOIN transcripts t ON t.media_file_id = mf.id JOIN "
                  "transcript_segments s ON s.transcript_id = t.id WHERE mf.project_space_id = ?1 AND "
                  "instr(lower(s.text), ?2) > 0 LIMIT ?3",
                  "contains", g_ws->id, query, limit);
  }
  // Every stored vector, read once with its length: the floor's plain scan.
  std::vector<std::int64_t> ids;
  std::vector<float> values;
  std::vector<float> lengths;
  static float dot(const float* a, const float* b, std::size_t n) {
    // Eight partial sums, which the compiler keeps in one vector register.
    float part[8] = {};
    for (std::size_t j = 0; j < n; j += 8) {
      for (int l = 0; l < 8; ++l) part[l] += a[j + l] * b[j + l];
    }
    float sum = 0;
    for (float p : part) sum += p;
    return sum;
  }
  void read_vectors() {
    if (!ids.empty()) return;
    auto stmt = must(vec.prepare("SELECT rowid, embedding FROM subtitle_embeddings"), "vectors");
    must(stmt.for_each([&](const db::Row& r) {
      const db::Blob b = r.blob(1);
      ids.push_back(r.i64(0));
      const float* f = reinterpret_cast<const float*>(b.data());
      const std::size_t n = b.size() / sizeof(float);
      values.insert(values.end(), f, f + n);
      lengths.push_back(std::sqrt(dot(f, f, n)));
    }),
         "vector rows");
  }
  // The k nearest by cosine distance: one pass over the vectors, a partial
  // sort of the distances.
  std::vector<std::pair<std::int64_t, float>> nearest(const std::vector<float>& q, int k) {
    read_vectors();
    const std::size_t dim = q.size();
    const float q_length = std::sqrt(dot(q.data(), q.data(), dim));
    std::vector<std::pair<std::int64_t, float>> out(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out[i] = {ids[i], 1.0f - dot(q.data(), &values[i * dim], dim) / (q_length * lengths[i])};
    }
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(k), out.size());
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), out.end(),
                      [](const auto& a, const auto& b) { return a.second < b.second; });
    out.resize(n);
    return out;
  }
  struct Row {
    std::string text;
    std::optional<std::int64_t> speaker;
    std::string vad_ids;
  };
  // The rows of the hits, one primary-key lookup each.
  std::vector<Row> rows(const std::vector<std::int64_t>& ids) {
    std::vector<Row> out;
    auto stmt = must(content.prepare("SELECT s.text, s.speaker_id, s.vad_ids, s.start_ms, s.end_ms, mf.file_name FROM "
                                     "transcript_segments s JOIN transcripts t ON t.id = s.transcript_id JOIN "
                                     "media_files mf ON mf.id = t.media_file_id WHERE s.id = ?1"),
                     "rows");
    for (std::int64_t id : ids) {
      stmt.reset();
      must(stmt.bind_all(id), "bind");
      must(stmt.for_each([&](const db::Row& r) { out.push_back({r.text(0), r.opt_i64(1), r.text(2)}); }), "row");
    }
    return out;
  }
  std::optional<db::Statement> emotion;
  bool happy(const Row& r) {
    if (!emotion) {
      // CROSS JOIN: from the segment's few VAD ids, never from every 'hap'
      // row of the emotion index.
      emotion.emplace(must(content.prepare("SELECT 1 FROM json_each(?1) j CROSS JOIN vads v ON v.id = j.value WHERE "
                                           "v.emotion = 'hap'"),
                           "emotion"));
    }
    emotion->reset();
    must(emotion->bind_all(r.vad_ids), "bind");
    return must(emotion->step(), "emotion row");
  }
};

// In --threads=rule, the count of the search's last call of that model.
int path_call_threads(const search_models::ModelState& m) {
  return g_rule && m.call_threads > 0 ? m.call_threads : g_threads;
}

std::vector<float> embed_directly(const std::string& query) {
  direct().embedder->set_call_threads(path_call_threads(search_models::state().embedder));
  auto v = direct().embedder->embed("query: " + query);
  if (run_embed::failed(v)) fail("direct embedding");
  return std::get<std::vector<float>>(v);
}

// Words split at spaces: the test vocabulary holds none of the texts'
// words, so WordPiece makes each one token.
double word_count(const std::string& text) {
  double n = 0;
  bool in_word = false;
  for (char ch : text) {
    const bool space = ch == ' ';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

// Multiply-adds twice over of one cross-encoder pass of `t` tokens:
// projections, feed-forward and attention with DeBERTa's two relative terms
// (one more dot of every query and key each); past the last attention only
// the first token goes on through the output projection and the
// feed-forward (the other rows' are never formed).
double encoder_flops(const embed_test::Shape& s, double t) {
  const double h = s.width, ff = s.ff;
  return s.layers * (8 * h * h * t + 4 * h * ff * t + 8 * t * t * h) - (2 * h * h + 4 * h * ff) * (t - 1);
}

// The sgemm rate at the search's thread count (a product of the size the
// packed pairs make: about 2,400 token rows by the model's width).
double sgemm_gflops() {
  static const double rate = [] {
    const std::int64_t m = 2400, n = 1536, k = 384;
    return 2.0 * m * n * k / engine_bench::sgemm_seconds(m, n, k, g_threads) / 1e9;
  }();
  return rate;
}

struct Reranked {
  double ms = 0;
  double flops = 0;
  std::size_t pairs = 0;
  float best = 0;  // the best score: below -1.5 only the texts holding the query stay
};

// The reranker's pass over at most 100 pairs ([CLS] query [SEP] text [SEP]).
Reranked rerank_directly(const std::string& query, const std::vector<Direct::Row>& rows) {
  std::vector<std::string> docs;
  for (const auto& r : rows) docs.push_back(r.text);
  if (docs.size() > 100) docs.resize(100);
  Reranked out;
  out.pairs = docs.size();
  for (const auto& d : docs) out.flops += encoder_flops(g_size.model, word_count(query) + word_count(d) + 3);
  direct().reranker->set_call_threads(path_call_threads(search_models::state().reranker));
  const auto t0 = std::chrono::steady_clock::now();
  auto scores = direct().reranker->rerank(query, docs);
  out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (run_embed::failed(scores)) fail("direct reranking");
  const auto& got = std::get<std::vector<float>>(scores);
  if (!got.empty()) out.best = *std::max_element(got.begin(), got.end());
  return out;
}

enum class Query { kWord, kSemantic, kFaceted, kUnspaced };
const char* const kSemanticQuery = "where did they talk about the harbour at night";

struct Case {
  Query query;
  bool embedder;
  bool reranker;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Floor and path by turns, each iteration, in wall time (the path hands its
// model work to other threads); the path's time is the benchmark's.
template <class Floor, class Path>
void time_by_turns(benchmark::State& state, Floor&& floor, Path&& path) {
  std::vector<double> path_ms, floor_ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    floor();
    floor_ms.push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    path();
    path_ms.push_back(ms_since(t0));
    state.SetIterationTime(path_ms.back() / 1000.0);
  }
  state.counters["p50_ms"] = percentile(path_ms, 0.5);
  state.counters["p95_ms"] = percentile(path_ms, 0.95);
  state.counters["floor_p50_ms"] = percentile(floor_ms, 0.5);
  state.counters["floor_p95_ms"] = percentile(floor_ms, 0.95);
  state.counters["x_floor_p50"] = percentile(path_ms, 0.5) / percentile(floor_ms, 0.5);
}

// The 8-bit dot-product ceiling at the search's thread count.
double int8_gops() {
  static const double rate = engine_bench::int8_ops_per_second(g_threads) / 1e9;
  return rate;
}

// What each case measured, for the summary of the three model cases.
struct Measured {
  double p50 = 0, p95 = 0, floor_p50 = 0, floor_p95 = 0;
  double int8_share_direct = 0, int8_share_path = 0;
  bool reranked = false;
};
std::map<std::string, Measured>& measured() {
  static std::map<std::string, Measured> m;
  return m;
}

void run_case(benchmark::State& state, const Case& c, const std::string& name) {
  set_reranker(c.reranker);
  set_embedder(c.embedder);
  commands::workspace::ViewContext ctx{AppContext{}, g_ws->app_db, nullptr};
  cs::WorkspaceSubtitleSearchRequest request;
  request.workspace_id = g_ws->id;
  request.query = c.query == Query::kWord       ? g_ws->word
                  : c.query == Query::kUnspaced ? g_ws->word + "之后"
                                                : kSemanticQuery;
  if (c.query == Query::kFaceted) {
    request.speaker_id = static_cast<std::int32_t>(g_ws->speaker);
    request.emotion = "happy";
  }
  std::size_t found = 0;
  std::vector<double> rerank_ms;
  double rerank_flops = 0;
  std::size_t pairs = 0;
  float best_score = 0;
  auto path = [&] {
    auto r = cs::search_workspace_subtitles(ctx, request);
    if (!r) fail(r.error());
    found = r->results.size();
  };
  Direct d = Direct::open();
  auto floor = [&] {
    std::vector<std::int64_t> ids = d.words(request.query, static_cast<int>(cs::kMaxWordMatches));
    if (c.query == Query::kUnspaced) {
      for (std::int64_t id : d.containing(request.query, static_cast<int>(cs::kMaxWordMatches))) ids.push_back(id);
    }
    std::vector<Direct::Row> rows;
    if (c.embedder) {
      const std::vector<float> q = embed_directly(request.query);
      const bool faceted = c.query == Query::kFaceted;
      auto near = d.nearest(q, faceted ? 4096 : static_cast<int>(cs::kMaxNeighbours));
      std::vector<std::int64_t> near_ids;
      for (const auto& [id, dist] : near) near_ids.push_back(id);
      if (faceted) {
        for (const auto& r : d.rows(near_ids)) {
          if (r.speaker == g_ws->speaker && d.happy(r)) rows.push_back(r);
          if (rows.size() >= cs::kMaxNeighbours) break;
        }
      } else {
        rows = d.rows(near_ids);
      }
    }
    for (auto& r : d.rows(ids)) rows.push_back(std::move(r));
    if (c.reranker) {
      const Reranked r = rerank_directly(request.query, rows);
      rerank_ms.push_back(r.ms);
      rerank_flops = r.flops;
      pairs = r.pairs;
      best_score = r.best;
    }
    benchmark::DoNotOptimize(rows.size());
  };
  path();  // loads the kept models
  // With the embedder and no reranker the nearest vectors always come back:
  // none means the search ranked none of the stored vectors, and the case
  // would time a search that skips its vector half.
  if (c.query == Query::kSemantic && c.embedder && !c.reranker && found == 0) {
    fail("the search by meaning found no stored vector");
  }
  floor();
  rerank_ms.clear();
  time_by_turns(state, floor, path);
  if (c.reranker) {
    // The pairs' FLOPs at the measured sgemm rate beside the library's own
    // pass and the whole reranked search less its retrieval.
    const double limit_ms = rerank_flops / (sgemm_gflops() * 1e9) * 1e3;
    const double direct_ms = percentile(rerank_ms, 0.5);
    const double retrieval_ms = state.counters["floor_p50_ms"] - direct_ms;
    state.counters["pairs"] = static_cast<double>(pairs);
    state.counters["best_score"] = best_score;
    state.counters["rerank_gflop"] = rerank_flops / 1e9;
    state.counters["sgemm_gflops"] = sgemm_gflops();
    state.counters["rerank_limit_ms"] = limit_ms;
    state.counters["rerank_direct_p50_ms"] = direct_ms;
    state.counters["x_limit_direct"] = direct_ms / limit_ms;
    state.counters["x_limit_path"] = (state.counters["p50_ms"] - retrieval_ms) / limit_ms;
    // The pairs' FLOPs over their time, as a share of the 8-bit ceiling.
    if (int8_gops() > 0) {
      state.counters["int8_gops"] = int8_gops();
      state.counters["int8_share_direct"] = rerank_flops / (direct_ms * 1e6) / int8_gops();
      state.counters["int8_share_path"] =
          rerank_flops / (std::max(1e-3, state.counters["p50_ms"] - retrieval_ms) * 1e6) / int8_gops();
    }
  }
  Measured m;
  m.p50 = state.counters["p50_ms"];
  m.p95 = state.counters["p95_ms"];
  m.floor_p50 = state.counters["floor_p50_ms"];
  m.floor_p95 = state.counters["floor_p95_ms"];
  m.reranked = c.reranker;
  if (c.reranker && int8_gops() > 0) {
    m.int8_share_direct = state.counters["int8_share_direct"];
    m.int8_share_path = state.counters["int8_share_path"];
  }
  measured()[name] = m;
  state.counters["results"] = static_cast<double>(found);
  const search_models::SearchModelsState models_now = search_models::state();
  const search_models::ModelState& model = models_now.reranker.loaded ? models_now.reranker : models_now.embedder;
  state.counters["threads"] = model.call_threads > 0 ? model.call_threads : model.threads;
}

void run_facets(benchmark::State& state) {
  commands::workspace::ViewContext ctx{AppContext{}, g_ws->app_db, nullptr};
  Direct d = Direct::open();
  auto floor = [&] {
    std::size_t n = 0;
    for (const char* sql :
         {"SELECT id, display_name FROM speakers WHERE project_space_id = ?1 AND TRIM(voice_profile_json) <> ''",
          "SELECT DISTINCT v.emotion FROM vads v JOIN media_files mf ON mf.id = v.video_id WHERE mf.project_space_id "
          "= ?1",
          "SELECT se.event_id, MIN(se.label) FROM soundevents se JOIN media_files mf ON mf.id = se.video_id WHERE "
          "mf.project_space_id = ?1 GROUP BY se.event_id"}) {
      auto stmt = must(d.content.prepare(sql), "facet");
      must(stmt.bind_all(g_ws->id), "bind");
      must(stmt.for_each([&](const db::Row&) { ++n; }), "facet rows");
    }
    benchmark::DoNotOptimize(n);
  };
  auto path = [&] {
    if (auto r = cs::get_workspace_subtitle_search_facets(ctx, g_ws->id); !r) fail(r.error());
  };
  path();
  floor();
  time_by_turns(state, floor, path);
}

// `n` processes that spin until this one ends: the loaded machine of the
// goal (twice as many busy processes as cores).
void start_busy_processes(int n) {
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() == 1) ::_exit(0);
      volatile std::uint64_t spin = 0;
      for (;;) spin = spin + 1;
    }
  }
  if (n > 0) fmt::print("{} busy processes started\n", n);
}

// The three model cases of the semantic query (the word query where no
// model is there) beside their floors, and the reranker's share of the
// 8-bit ceiling.
void print_model_cases() {
  const struct {
    const char* label;
    const char* name;
  } rows[] = {{"no model (words only)", "word/words_only"},
              {"embedder", "semantic"},
              {"embedder + reranker", "semantic/reranked"}};
  fmt::print("\nmodel case                  p50 ms   p95 ms   floor p50   floor p95\n");
  for (const auto& r : rows) {
    auto it = measured().find(r.name);
    if (it == measured().end()) continue;
    const Measured& m = it->second;
    fmt::print("{:<26} {:8.1f} {:8.1f} {:11.1f} {:11.1f}\n", r.label, m.p50, m.p95, m.floor_p50, m.floor_p95);
  }
  if (auto it = measured().find("semantic/reranked"); it != measured().end() && int8_gops() > 0) {
    fmt::print(
        "reranker at {:.1f} % of the 8-bit ceiling ({:.0f} GOPS on {} threads) in its own pass, {:.1f} % "
        "within the search\n",
        100 * it->second.int8_share_direct, int8_gops(), g_threads, 100 * it->second.int8_share_path);
  }
}

// GB/s of one thread copying `bytes` from memory to memory (the best of
// three): what reading a file held in the page cache can reach.
double memory_copy_gbps(std::size_t bytes) {
  std::vector<char> from(bytes, 1), to(bytes, 0);
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, static_cast<double>(bytes) / s / 1e9);
  }
  if (to[bytes / 2] != 1) fail("memory copy");
  return best;
}

// The first search of a process beside the next ones: a query sent as the
// workspace opens, while the opening's loads (vectors and both models, as
// the window's opening starts them) run beside it, then the opening's loads
// alone and the first and the next queries after them.
void first_query_after_opening() {
  set_reranker(true);
  set_embedder(true);
  const fs::path vectors = g_ws->root / ".brelvo" / "vec.sqlite";
  const fs::path embedder = g_ws->models / "multilingual-e5-small-q8_0.gguf";
  const fs::path reranker = g_ws->models / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf";
  commands::workspace::ViewContext ctx{AppContext{}, g_ws->app_db, nullptr};
  cs::WorkspaceSubtitleSearchRequest request;
  request.workspace_id = g_ws->id;
  request.query = kSemanticQuery;
  const auto query_ms = [&] {
    const auto q0 = std::chrono::steady_clock::now();
    if (auto r = cs::search_workspace_subtitles(ctx, request); !r) fail(r.error());
    return ms_since(q0);
  };
  // The opening as the window starts it, several times over: its loads on
  // a worker, and the query beside them.
  // Enough openings that the p95 is not the single slowest of them.
  const int openings = g_size.transcribed <= 3 ? 3 : 20;
  std::vector<double> with_opening, with_opening_loads;
  for (int i = 0; i < openings; ++i) {
    search_models::release_all();
    search_models::hold_for_workspace(g_ws->id);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread opening([&] { search_models::preload(g_ws->id, vectors, embedder, reranker); });
    with_opening.push_back(query_ms());
    opening.join();
    with_opening_loads.push_back(ms_since(t0));
  }
  // The read alone, beside what reading its bytes from memory costs at the
  // bandwidth one copy of them gets now (the file is in the page cache).
  search_models::release_all();
  std::vector<double> reads;
  for (int i = 0; i < 3; ++i) {
    models::subtitle_embeddings::release_vectors_in_memory();
    const auto v0 = std::chrono::steady_clock::now();
    must(models::subtitle_embeddings::load_vectors_into_memory(vectors), "vectors into memory");
    reads.push_back(ms_since(v0));
  }
  const std::size_t rows = models::subtitle_embeddings::vectors_in_memory(vectors);
  const double vector_bytes = static_cast<double>(rows) * models::subtitle_embeddings::kSubtitleEmbeddingDimension * 4;
  const double file_bytes = static_cast<double>(fs::file_size(vectors));
  const double copy_gbps = memory_copy_gbps(static_cast<std::size_t>(std::max(file_bytes, 64e6)));
  fmt::print(
      "{} vectors read into memory in {:.0f} ms (best of 3; {:.0f} MB of vectors in a {:.0f} MB file); the limit: "
      "the file's bytes at the {:.1f} GB/s of a memory copy now, {:.0f} ms (the read takes {:.1f}x that)\n",
      rows, *std::min_element(reads.begin(), reads.end()), vector_bytes / 1e6, file_bytes / 1e6, copy_gbps,
      file_bytes / copy_gbps / 1e6, *std::min_element(reads.begin(), reads.end()) / (file_bytes / copy_gbps / 1e6));
  models::subtitle_embeddings::release_vectors_in_memory();
  // Each model's load alone, at the count the search opens it with: the
  // parts the opening runs side by side.
  const std::int32_t open_threads = g_rule ? run_embed::search_thread_count() : g_threads;
  const auto best_load_ms = [&](auto load) {
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
      const auto m0 = std::chrono::steady_clock::now();
      auto loaded = load();
      const double ms = ms_since(m0);
      if (run_embed::failed(loaded)) fail("a model's load: " + run_embed::error_of(loaded).text);
      best = std::min(best, ms);
    }
    return best;
  };
  const double embedder_ms = best_load_ms([&] { return run_embed::DenseTextEmbedder::load(embedder, open_threads); });
  const double reranker_ms = best_load_ms([&] { return run_embed::TextReranker::load(reranker, open_threads); });
  fmt::print(
      "each part of the opening alone (best of 3): the vectors {:.0f} ms, the embedder's load {:.0f} ms, the "
      "reranker's load {:.0f} ms ({} threads)\n",
      *std::min_element(reads.begin(), reads.end()), embedder_ms, reranker_ms, open_threads);
  const auto l0 = std::chrono::steady_clock::now();
  search_models::hold_for_workspace(g_ws->id);
  search_models::preload(g_ws->id, vectors, embedder, reranker);
  const double loads = ms_since(l0);
  const double first = query_ms();
  std::vector<double> next;
  for (int i = 0; i < 3; ++i) next.push_back(query_ms());
  fmt::print(
      "a query sent as the workspace opens: p50 {:.1f} ms, p95 {:.1f} ms over {} openings (min {:.1f}, max {:.1f}; "
      "goal: p95 under 300 ms); the opening's loads beside it done in {:.0f} ms (p50); the loads alone take {:.0f} "
      "ms; after them the first query {:.1f} ms, the next ones {:.1f} ms\n",
      percentile(with_opening, 0.5), percentile(with_opening, 0.95), openings,
      *std::min_element(with_opening.begin(), with_opening.end()),
      *std::max_element(with_opening.begin(), with_opening.end()), percentile(with_opening_loads, 0.5),
      loads, first, fmt::join(next, " ms, "));
}

// The Q8_0 bytes of the reranker's layer weights.
double layer_weight_bytes() {
  const embed_test::Shape& s = g_size.model;
  const double h = s.width, ff = s.ff;
  return s.layers * (3 * h * h + h * h + 2 * h * ff) * 34.0 / 32.0;
}

// The CPU time of the process so far.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The reranker's pass of the semantic query's 100 pairs at each thread
// count at the current load, beside the count the search's kept reranker
// runs its calls on (its last call's and the fastest its calls measured).
void thread_sweep() {
  const search_models::ModelState kept = search_models::state().reranker;
  const int physical = cpu::physical_cores();
  const int free = cpu::free_cores_now();
  const int chosen = kept.call_threads > 0 ? kept.call_threads : g_threads;
  Direct d = Direct::open();
  const std::vector<float> q = embed_directly(kSemanticQuery);
  std::vector<std::int64_t> ids;
  for (const auto& [id, dist] : d.nearest(q, static_cast<int>(cs::kMaxNeighbours))) ids.push_back(id);
  std::vector<std::string> docs;
  for (const auto& r : d.rows(ids)) docs.push_back(r.text);
  const int runs = g_size.reranked_runs;
  std::vector<int> counts = cpu::probe_counts(physical);
  if (std::find(counts.begin(), counts.end(), chosen) == counts.end()) counts.push_back(chosen);
  std::sort(counts.begin(), counts.end());
  // The pass's limit at each count: its FLOPs at the rate of the Q8_0
  // block step on that many threads (the most a product of Q8_0 weights
  // reaches here, int8_limit.hpp), the attention's FLOPs counted at it too.
  double flops = 0;
  std::int64_t rows = 0;  // every word is a token of the bench's vocabulary
  for (const std::string& doc : docs) {
    flops += encoder_flops(g_size.model, word_count(kSemanticQuery) + word_count(doc) + 3);
    rows += static_cast<std::int64_t>(word_count(kSemanticQuery) + word_count(doc) + 3);
  }
  fmt::print(
      "\nreranker pass of {} pairs ({:.1f} GFLOP) by thread count (p50 of {} runs, load now {:.1f}), beside its limit "
      "at the Q8_0 block rate of that many threads:\n",
      docs.size(), flops / 1e9, runs, [] {
        double l = 0;
        std::ifstream("/proc/loadavg") >> l;
        return l;
      }());
  int fastest = 1;
  double best = 1e30;
  for (int t : counts) {
    auto loaded = run_embed::TextReranker::load(g_ws->models / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf", t);
    if (run_embed::failed(loaded)) fail("reranker at a thread count");
    auto& reranker = std::get<run_embed::TextReranker>(loaded);
    std::vector<double> ms;
    double cpu_ms = 0;  // the process's CPU time in the timed passes
    for (int i = 0; i < runs + 1; ++i) {
      const double c0 = process_cpu_ms();
      const auto t0 = std::chrono::steady_clock::now();
      if (run_embed::failed(reranker.rerank(kSemanticQuery, docs))) fail("reranking");
      if (i > 0) {
        ms.push_back(ms_since(t0));
        cpu_ms += process_cpu_ms() - c0;
      }
    }
    const double p50 = percentile(ms, 0.5);
    const double rate = engine_bench::q8_block_ops_per_second(t);
    const double limit_ms = rate > 0 ? flops / rate * 1e3 : 0;
    // The CPU time a pass took over the threads' wall time: well below 1,
    // the threads waited (for the cores the machine's other work held, or
    // for the last batch), not the products.
    double wall_ms = 0;
    for (const double m : ms) wall_ms += m;
    fmt::print(
        "  {:3} threads {:9.1f} ms (min {:.1f}, max {:.1f}; CPU {:.0f} ms a pass, {:.2f} of threads x wall); limit "
        "{:.1f} ms at {:.0f} GOPS: {:.2f}x the limit{}\n",
        t, p50, *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()),
        cpu_ms / static_cast<double>(ms.size()), cpu_ms / (wall_ms * t), limit_ms, rate / 1e9,
        limit_ms > 0 ? p50 / limit_ms : 0.0, t == chosen ? "   <- the search's count" : "");
    // Each part of a call runs every layer on its own rows, so it reads all
    // the weights (packed: the form's bytes a block over the 34 of Q8_0).
    const std::vector<std::int64_t> parts = orvikembed::batch_rows(rows, t);
    const double packed_share =
        static_cast<double>(orvikasr::core_gemm_q8::packed_block_bytes(orvikasr::core_gemm_q8::form())) / 34.0;
    fmt::print("{:15}{} parts of {} to {} rows: {:.2f} GB of packed weights read a pass ({:.1f} MB each)\n", "",
               parts.size(), parts.empty() ? 0 : *std::min_element(parts.begin(), parts.end()),
               parts.empty() ? 0 : *std::max_element(parts.begin(), parts.end()),
               static_cast<double>(parts.size()) * layer_weight_bytes() * packed_share / 1e9,
               layer_weight_bytes() * packed_share / 1e6);
    if (p50 < best) {
      best = p50;
      fastest = t;
    }
  }
  fmt::print(
      "fastest measured here: {} threads; the search's calls: {} (free cores {} of {}, fastest by its own "
      "calls {}{})\n",
      fastest, chosen, free, physical, kept.fastest, g_rule ? "" : "; the count is fixed");
}

// What one part of a call costs beside its rows: the reranker on one
// thread (each call one part) over the first 1 to 16 of the semantic
// query's pairs, the best of many calls of each, and the line through
// them. Its value at no rows is the work every part does whatever
// its rows: building and placing its graph and each node's set-up. With
// `seconds` the one-pair call runs again for that long after (for a
// profiler).
void part_cost(double seconds) {
  Direct d = Direct::open();
  const std::vector<float> q = embed_directly(kSemanticQuery);
  std::vector<std::int64_t> ids;
  for (const auto& [id, dist] : d.nearest(q, 16)) ids.push_back(id);
  std::vector<std::string> docs;
  for (const auto& r : d.rows(ids)) docs.push_back(r.text);
  auto loaded = run_embed::TextReranker::load(g_ws->models / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf", 1);
  if (run_embed::failed(loaded)) fail("reranker on one thread");
  auto& reranker = std::get<run_embed::TextReranker>(loaded);
  // The calling thread's CPU time: a call on one thread runs there, and the
  // machine's other work then lengthens its wall time, not this.
  const auto thread_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  const auto call_ms = [&](std::size_t pairs) {
    const std::vector<std::string> some(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(pairs));
    const double t0 = thread_ms();
    if (run_embed::failed(reranker.rerank(kSemanticQuery, some))) fail("reranking");
    return thread_ms() - t0;
  };
  std::vector<std::pair<double, double>> points;  // (rows, best ms)
  fmt::print("\na part on one thread (the thread's CPU time, best of the calls of about a second each):\n");
  for (const std::size_t pairs : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{8}, std::size_t{16}}) {
    if (pairs > docs.size()) break;
    double rows = 0;
    for (std::size_t i = 0; i < pairs; ++i) rows += word_count(kSemanticQuery) + word_count(docs[i]) + 3;
    call_ms(pairs);
    double best = 1e30;
    const int calls = static_cast<int>(std::clamp(1000.0 / (0.5 * rows), 5.0, 100.0));
    for (int i = 0; i < calls; ++i) best = std::min(best, call_ms(pairs));
    points.emplace_back(rows, best);
    fmt::print("  {:3} pairs, {:4.0f} rows: {:7.2f} ms ({:.3f} ms a row)\n", pairs, rows, best, best / rows);
  }
  if (points.size() >= 3) {
    // The least-squares line through them all.
    double sr = 0, st = 0, srr = 0, srt = 0;
    for (const auto& [r, t] : points) {
      sr += r;
      st += t;
      srr += r * r;
      srt += r * t;
    }
    const auto n = static_cast<double>(points.size());
    const double per_row = (n * srt - sr * st) / (n * srr - sr * sr);
    fmt::print("  the line through them: {:.3f} ms a row, {:.2f} ms a part at no rows\n", per_row,
               (st - per_row * sr) / n);
  }
  for (const auto s0 = std::chrono::steady_clock::now(); ms_since(s0) < seconds * 1e3;) call_ms(1);
}

// A graph of m rows through each of `ws` in turn (8-bit products; the
// rows of the weights' either width set once), in a context of its own.
struct ProductsGraph {
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  ProductsGraph(const std::vector<ggml_tensor*>& ws, int64_t m, int64_t h, int64_t ff) {
    // The inputs, each product's output and the rows it rounds.
    size_t bytes = static_cast<size_t>(m * (h + ff)) * 4 * 2;
    for (const ggml_tensor* w : ws) bytes += static_cast<size_t>(m * (w->ne[1] + w->ne[0])) * 4;
    ggml_init_params ip{};
    ip.mem_size = bytes + (3 * ws.size() + 64) * ggml_tensor_overhead() + ggml_graph_overhead() + (16 << 20);
    ctx = ggml_init(ip);
    ggml_tensor* xh = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h, m);
    ggml_tensor* xf = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ff, m);
    for (ggml_tensor* x : {xh, xf}) {
      for (int64_t i = 0; i < ggml_nelements(x); ++i)
        static_cast<float*>(x->data)[i] = 0.01f * static_cast<float>(i % 97 - 48);
    }
    graph = ggml_new_graph(ctx);
    for (ggml_tensor* w : ws) {
      ggml_build_forward_expand(graph, orvikasr::core_gemm_q8::mul_mat(ctx, w, w->ne[0] == h ? xh : xf, nullptr));
    }
  }
  ProductsGraph(const ProductsGraph&) = delete;
  ProductsGraph& operator=(const ProductsGraph&) = delete;
  ~ProductsGraph() { ggml_free(ctx); }
  void run() const { ggml_graph_compute_with_ctx(ctx, graph, 1); }
};

// The reranker's 8-bit products on one thread at the rows of a part of a
// call on many lanes (a pair, 24 rows) up to a whole call's (2,400 rows of
// a hundred pairs), each through every layer's weights in turn (packed at
// load, as the reranker packs them, 22 MB at its published size, so that
// the weights stream from memory as in a pass), beside the Q8_0 block
// rate of one thread.
void product_rows() {
  const embed_test::Shape& s = g_size.model;
  const int64_t h = s.width, ff = s.ff;
  const std::vector<std::pair<int64_t, int64_t>> shapes = {{h, 3 * h}, {h, h}, {h, ff}, {ff, h}};
  ggml_init_params wp{};
  wp.mem_size = (shapes.size() * s.layers + 1) * ggml_tensor_overhead();
  wp.no_alloc = true;
  ggml_context* wctx = ggml_init(wp);
  std::vector<ggml_tensor*> ws;
  for (uint32_t l = 0; l < s.layers; ++l) {
    for (const auto& [k, n] : shapes) ws.push_back(ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, k, n));
  }
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(wctx, cpu);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-0.05f, 0.05f);
  double weight_bytes = 0, macs_per_row = 0;
  orvikasr::core_gemm_q8::Packs packs;
  bool packed = orvikasr::core_gemm_q8::form() != orvikasr::core_gemm_q8::Form::kNone;
  for (ggml_tensor* w : ws) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(w)));
    for (float& x : v) x = value(rng);
    ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), w->data, 0, w->ne[1], w->ne[0], nullptr);
    packed = packed && packs.add(w);
    weight_bytes += static_cast<double>(ggml_nbytes(w));
    macs_per_row += static_cast<double>(w->ne[0] * w->ne[1]);
  }
  const double rate = engine_bench::q8_block_ops_per_second(1);
  fmt::print(
      "\nthe reranker's layer products on one thread ({} weights, {:.1f} MB Q8_0, packed), beside the Q8_0 block "
      "rate of one thread ({:.0f} GOPS):\n",
      ws.size(), weight_bytes / 1e6, rate / 1e9);
  for (const int64_t m : {int64_t{24}, int64_t{48}, int64_t{192}, int64_t{2400}}) {
    if (!packed) break;
    const ProductsGraph g(ws, m, h, ff);
    // Calls of about a second in all, the best of them.
    const int calls = static_cast<int>(std::clamp<int64_t>(4000 / m, 3, 200));
    double best = 1e30;
    for (int i = 0; i < calls + 1; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      g.run();
      if (i > 0) best = std::min(best, ms_since(t0));
    }
    const double ops = 2.0 * macs_per_row * static_cast<double>(m);
    fmt::print("  {:5} rows {:8.2f} ms ({:.3f} ms a row): {:.0f} GOPS, {:.2f}x the block rate's time\n", m, best,
               best / static_cast<double>(m), ops / (best * 1e6), rate > 0 ? best / (ops / rate * 1e3) : 0.0);
  }
  // Lanes side by side, each its own graph of 24 rows on one thread, as a
  // call's parts run: over every layer's weights (each lane streams them
  // all), and over the first layer's alone as often (the same products, a
  // twelfth of the weight bytes), so that what the lanes lose to reading
  // the weights shows apart from what they lose to sharing the cores.
  std::vector<ggml_tensor*> first_layer;
  for (size_t i = 0; i < ws.size(); ++i) first_layer.push_back(ws[i % shapes.size()]);
  fmt::print("  lanes of 24 rows side by side (best of 3 rounds of 8 calls a lane), ms a call:\n");
  for (const int lanes : {1, 8, 15}) {
    if (!packed) break;
    for (const bool all : {true, false}) {
      std::vector<double> took(static_cast<size_t>(lanes));
      std::vector<std::thread> run;
      for (int l = 0; l < lanes; ++l) {
        run.emplace_back([&, l] {
          const ProductsGraph g(all ? ws : first_layer, 24, h, ff);
          g.run();
          double best = 1e30;
          for (int r = 0; r < 3; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < 8; ++i) g.run();
            best = std::min(best, ms_since(t0) / 8);
          }
          took[static_cast<size_t>(l)] = best;
        });
      }
      for (std::thread& t : run) t.join();
      std::sort(took.begin(), took.end());
      fmt::print("    {:2} lanes, {}: median {:.2f} ms, slowest {:.2f} ms\n", lanes,
                 all ? "every layer's weights" : "one layer's weights ", took[took.size() / 2], took.back());
    }
  }
  ggml_backend_buffer_free(buf);
  ggml_backend_free(cpu);
  ggml_free(wctx);
}

}  // namespace

int main(int argc, char** argv) {
  engine_bench::run_probe_if_asked(argc, argv);
  bool small = false;
  int busy = 0;
  double parts_only = -1;  // --parts=SECONDS: only part_cost, then its one-pair call for that long
  std::optional<fs::path> keep;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--small") == 0) {
      small = true;
    } else if (std::strncmp(argv[i], "--keep=", 7) == 0) {
      keep = fs::absolute(argv[i] + 7);
    } else if (std::strcmp(argv[i], "--threads=rule") == 0) {
      g_threads = run_embed::search_thread_count();
      g_rule = true;
    } else if (std::strncmp(argv[i], "--threads=", 10) == 0) {
      g_threads = std::max(1, std::atoi(argv[i] + 10));
    } else if (std::strncmp(argv[i], "--parts=", 8) == 0) {
      parts_only = std::max(0.0, std::atof(argv[i] + 8));
    } else if (std::strncmp(argv[i], "--busy=", 7) == 0) {
      busy = std::max(0, std::atoi(argv[i] + 7));
    } else {
      rest.push_back(argv[i]);
    }
  }
  g_size = small ? small_size() : full_size();
  start_busy_processes(busy);
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  search_models::set_thread_count(g_rule ? std::nullopt : std::optional<std::int32_t>(g_threads));
  std::unique_ptr<Workspace> ws = build(g_size, keep);
  g_ws = ws.get();
  ::setenv("BRELVO_MODEL_DIR", g_ws->models.c_str(), 1);
  // Both files in place, then the floors' models loaded.
  set_reranker(true);
  set_embedder(true);
  direct();
  const cpu::ThreadChoice choice = cpu::current_thread_choice();
  fmt::print("threads {}{} (physical cores {}, free now {}, the fair-share estimate {})\n", g_threads,
             g_rule ? " to open with, each call on its own count" : "", choice.physical, choice.free, choice.threads);

  struct Named {
    const char* name;
    Case c;
    int runs;
  };
  const Named cases[] = {
      {"word", {Query::kWord, true, false}, g_size.runs},
      {"semantic", {Query::kSemantic, true, false}, g_size.runs},
      {"faceted", {Query::kFaceted, true, false}, g_size.runs},
      {"word/words_only", {Query::kWord, false, false}, g_size.runs},
      {"unspaced/words_only", {Query::kUnspaced, false, false}, g_size.runs},
      {"word/reranked", {Query::kWord, true, true}, g_size.reranked_runs},
      {"semantic/reranked", {Query::kSemantic, true, true}, g_size.reranked_runs},
      {"faceted/reranked", {Query::kFaceted, true, true}, g_size.reranked_runs},
  };
  for (const Named& n : cases) {
    benchmark::RegisterBenchmark((std::string("search/") + n.name).c_str(),
                                 [c = n.c, name = std::string(n.name)](benchmark::State& s) { run_case(s, c, name); })
        ->Iterations(n.runs)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("facets", run_facets)->Iterations(g_size.runs)->UseManualTime()->Unit(
      benchmark::kMillisecond);
  if (parts_only >= 0) {
    part_cost(parts_only);
    return 0;
  }
  first_query_after_opening();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_model_cases();
  product_rows();
  part_cost(0);
  thread_sweep();
  set_reranker(true);
  set_embedder(true);
  search_models::release_all();
  return 0;
}
