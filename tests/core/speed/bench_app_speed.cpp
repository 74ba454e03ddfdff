// The application's hot paths beside the floor each is measured against
// (never run by ctest):
//
// - reading a stored transcript of 2 and 8 hours (written through the
//   store's own persist path, English with Chinese segments mixed in) as
//   the front end gets it, beside the floor of the same rows fetched with
//   plain SQLite statements plus the writing of that JSON: "x_floor" should
//   stay at or below 1.5 ("record_path_ms": the record read and written
//   again, the path it replaced);
// - smart removal of the stored two hours run again over the marks an
//   earlier run stored (it finds the same and stores nothing), beside the
//   transcript's rows fetched with plain statements and the text stages
//   run on its segments: "x_floor" at or below 1.5;
// - the tree search of a 10,000-file workspace, beside a plain directory
//   walk that reads every entry's metadata and sorts each folder's names:
//   "x_floor" at or below 1.5;
// - the per-file subtitle vector search in workspaces of 10,000 and
//   100,000 vectors (files of 500 segments): the two times should lie within
//   1.5 of each other; the full candidate scan it replaced is printed beside
//   them.
//
//   cmake --build build --target app_speed_bench && build/tests/core/speed/app_speed_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/app_context.hpp"
#include "core/text/remove_words/remove_words.hpp"
#include "core/transcripts/persistence.hpp"
#include "core/transcripts/smart_removal.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "models/workspace/workspace.hpp"
#include "core/workspace_tree/workspace_tree.hpp"
#include "models/db/schemas.hpp"
#include "models/db/sqlite.hpp"
#include "models/db/vec_db.hpp"
#include "models/subtitle_embeddings/subtitle_embeddings.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brelvo;
namespace se = models::subtitle_embeddings;

// CPU time of this thread (user and system), in seconds: the work measured
// here runs in this thread alone, and on a shared machine this clock varies
// far less than the wall clock.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs the floor and the path by turns, each iteration, and reports both
// (thread CPU time per call) and their ratio beside the benchmark's own
// wall-clock figure (which includes the floor's turns).
template <class Floor, class Path>
void run_against_floor(benchmark::State& state, Floor&& floor, Path&& path) {
  floor();
  path();  // warm both
  double floor_total = 0;
  double path_total = 0;
  for (auto _ : state) {
    double start = thread_seconds();
    floor();
    floor_total += thread_seconds() - start;
    start = thread_seconds();
    path();
    path_total += thread_seconds() - start;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floor_total / n * 1000.0;
  state.counters["path_ms"] = path_total / n * 1000.0;
  state.counters["x_floor"] = path_total / floor_total;
}

// ---- transcript read ----

struct StoredTranscript {
  explicit StoredTranscript(int hours) {
    root = fs::canonical(tmp.path());
    media = root / "long.mp4";
    testkit::write_file(media, "not decoded");
    auto content_pool = transcripts::open_workspace_pool(root / ".brelvo" / "db.sqlite", db::content_schema_sql());
    auto vector_pool = vec_db::open_vector_database(root / ".brelvo" / "vec.sqlite");
    if (!content_pool || !vector_pool) std::abort();
    {
      auto c = content_pool->acquire();
      if (!c || !(*c)->execute("INSERT INTO project_spaces (id, name, local_path) VALUES (1, 'ws', ?1)",
                               root.string())) {
        std::abort();
      }
    }
    // About 10,000 words an hour, 10 words a segment; every fourth segment
    // is Chinese.
    const char* english[] = {"so", "we", "cut", "the", "second", "take", "here", "and", "keep", "it,"};
    const char* chinese[] = {"我们", "把", "第二", "条", "剪", "掉", "然后", "保留", "这", "段"};
    transcript::Transcript t;
    const int segments = hours * 1000;
    for (int s = 0; s < segments; ++s) {
      transcript::Segment seg;
      seg.start = s * 3.6;
      seg.end = seg.start + 3.5;
      seg.speaker_id = s % 7 == 0 ? "Anna" : "Ben";
      std::vector<transcript::WordTimestamp> words;
      const bool zh = s % 4 == 3;
      for (int w = 0; w < 10; ++w) {
        const std::string word = zh ? chinese[w] : english[(w + s) % 10];
        if (!seg.text.empty() && !zh) seg.text += ' ';
        seg.text += word;
        words.push_back({word, seg.start + w * 0.35, seg.start + w * 0.35 + 0.3, 0.9f});
      }
      seg.words = std::move(words);
      t.segments.push_back(std::move(seg));
    }
    if (!transcripts::persist_transcript(*content_pool, *vector_pool, 1, checked(), t, std::string("en"))) std::abort();
    content_pool->close();
    vector_pool->close();
    pool.emplace(std::move(*transcripts::open_workspace_pool(root / ".brelvo" / "db.sqlite", db::content_schema_sql())));
  }
  testkit::TempDir tmp;
  fs::path root;
  fs::path media;
  brelvo::workspace::WorkspaceFile checked() const {
    return brelvo::workspace::WorkspaceFile::inside(root, media).value();
  }
  std::optional<db::Pool> pool;
};

StoredTranscript& stored(int hours) {
  static std::map<int, std::unique_ptr<StoredTranscript>> made;
  auto& slot = made[hours];
  if (!slot) slot = std::make_unique<StoredTranscript>(hours);
  return *slot;
}

// The fetch half of the floor: the same statements on a plain connection,
// every column value copied out.
std::size_t fetch_rows(const fs::path& database, const std::string& media_key) {
  auto conn = db::Connection::open(database);
  if (!conn) std::abort();
  std::vector<std::string> texts;
  std::vector<std::int64_t> numbers;
  const auto copy_row = [&](const db::Row& r, int columns) {
    for (int i = 0; i < columns; ++i) {
      if (r.is_null(i)) continue;
      if (r.type(i) == db::ValueType::Integer) {
        numbers.push_back(r.i64(i));
      } else {
        texts.emplace_back(r.text_view(i));
      }
    }
  };
  auto head = conn->prepare(
      "SELECT t.id, t.media_file_id, t.language, t.status, t.plain_text, t.updated_at FROM transcripts t JOIN "
      "media_files mf ON mf.id = t.media_file_id WHERE mf.file_path = ?1 AND t.task_type = 'transcription' ORDER "
      "BY t.updated_at DESC, t.id DESC LIMIT 1");
  if (!head || !head->bind_all(media_key) || !head->step().value_or(false)) std::abort();
  const std::int64_t id = head->row().i64(0);
  copy_row(head->row(), 6);
  struct Query {
    std::string sql;
    int columns;
  };
  const Query queries[] = {
      {"SELECT DISTINCT s.id, s.display_name FROM speakers s JOIN transcript_segments ts ON ts.speaker_id = s.id "
       "WHERE ts.transcript_id = ?1 ORDER BY s.display_name COLLATE NOCASE ASC, s.id ASC",
       2},
      {"SELECT ts.id, ts.segment_index, ts.speaker_id, s.display_name, ts.start_ms, ts.end_ms, ts.text, "
       "ts.words_json FROM transcript_segments ts LEFT JOIN speakers s ON s.id = ts.speaker_id WHERE "
       "ts.transcript_id = ?1 ORDER BY ts.segment_index ASC, ts.id ASC",
       8},
      {"SELECT id, segment_id, start_offset, end_offset FROM transcript_deleted_text_ranges WHERE transcript_id = ?1",
       4},
      {"SELECT id, segment_id, start_offset, end_offset FROM transcript_highlighted_text_ranges WHERE "
       "transcript_id = ?1",
       4},
  };
  for (const Query& q : queries) {
    auto stmt = conn->prepare(q.sql);
    if (!stmt || !stmt->bind_all(id)) std::abort();
    if (!stmt->for_each([&](const db::Row& r) { copy_row(r, q.columns); })) std::abort();
  }
  return texts.size() + numbers.size();
}

void BM_TranscriptRead(benchmark::State& state) {
  StoredTranscript& s = stored(static_cast<int>(state.range(0)));
  const std::string key = s.media.string();
  const fs::path database = s.root / ".brelvo" / "db.sqlite";
  const auto file = s.checked();
  auto answer = transcripts::query_stored_transcript(*s.pool, file);
  if (!answer || !*answer) std::abort();
  std::size_t bytes = 0;
  run_against_floor(
      state,
      [&] {
        benchmark::DoNotOptimize(fetch_rows(database, key));
        bytes = json::write_record(**answer).size();
      },
      [&] {
        // What get_media_transcript answers: the stored words served as
        // stored.
        auto json = transcripts::query_stored_transcript_json(*s.pool, file);
        if (!json || !*json) std::abort();
        benchmark::DoNotOptimize(json::write_record(**json));
      });
  state.counters["json_MB"] = static_cast<double>(bytes) / 1e6;
  // The record read and written again, as the reads did before.
  double start = thread_seconds();
  constexpr int kRecordRuns = 3;
  for (int i = 0; i < kRecordRuns; ++i) {
    auto record = transcripts::query_stored_transcript(*s.pool, file);
    if (!record || !*record) std::abort();
    benchmark::DoNotOptimize(json::write_record(**record));
  }
  state.counters["record_path_ms"] = (thread_seconds() - start) / kRecordRuns * 1000.0;
}

// ---- smart removal ----

// A workspace without subtitle vectors: the text stages alone find retakes.
class NoVectors final : public transcripts::SubtitleVectorSource {
 public:
  Result<std::vector<se::SubtitleEmbeddingRow>> load(const fs::path&, std::span<const std::int64_t>) override {
    return std::vector<se::SubtitleEmbeddingRow>{};
  }
};

// A run of smart removal on the stored two hours whose marks an earlier run
// stored already (the run finds the same and stores nothing), beside its
// floor: the transcript's rows fetched with plain statements and the text
// stages run on its segments.
void BM_SmartRemoval(benchmark::State& state) {
  StoredTranscript& s = stored(2);
  const fs::path app_db = s.root / "app.sqlite";
  static const std::int32_t workspace = [&] {
    auto ws = models::workspace::register_workspace(app_db, s.root.string());
    if (!ws || ws->id != 1) std::abort();
    return ws->id;
  }();
  AppContext app;
  app.app_data_dir = s.root / "app";
  fs::create_directories(app.app_data_dir);
  auto record = transcripts::query_stored_transcript(*s.pool, s.checked());
  if (!record || !*record) std::abort();
  const std::vector<remove_words::RemoveWordsSegment> segments = transcripts::removal_segments(**record);
  std::vector<std::optional<std::int32_t>> speakers;
  for (const auto& seg : (*record)->segments) speakers.push_back(seg.speaker_id);
  const remove_words::RemoveWordsSettings settings = remove_words::remove_words_settings_from(std::nullopt);
  const fs::path database = s.root / ".brelvo" / "db.sqlite";
  NoVectors vectors;
  std::size_t ranges = 0;
  run_against_floor(
      state,
      [&] {
        benchmark::DoNotOptimize(fetch_rows(database, s.media.string()));
        remove_words::RemoveWordsAnalysis analysis = remove_words::analyze_transcript_segments(segments, settings);
        remove_words::add_vector_assisted_duplicates(analysis.text_ranges, segments, speakers, {}, settings);
        remove_words::finalize_retakes(analysis.text_ranges, segments, speakers, settings);
        ranges = analysis.text_ranges.size();
      },
      [&] {
        auto r = transcripts::smart_remove_transcript_words(app_db, app, workspace, s.media, vectors);
        if (!r) std::abort();
        benchmark::DoNotOptimize(json::write_record(*r));
      });
  state.counters["ranges"] = static_cast<double>(ranges);
}

// ---- tree search ----

struct TenThousandFiles {
  TenThousandFiles() {
    root = fs::canonical(tmp.path());
    for (int d = 0; d < 100; ++d) {
      const fs::path folder = root / fmt::format("{} Day {:02}", d % 3 ? "Shoot" : "Interview", d);
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f) {
        const char* ext = f % 5 == 0 ? "WAV" : (f % 2 ? "mp4" : "MOV");
        std::FILE* out = std::fopen((folder / fmt::format("Clip {:04}.{}", d * 100 + f, ext)).c_str(), "w");
        if (!out) std::abort();
        std::fclose(out);
      }
    }
  }
  testkit::TempDir tmp;
  fs::path root;
};

TenThousandFiles& tree() {
  static TenThousandFiles t;
  return t;
}

// The floor: every entry's metadata read, each folder's names sorted.
std::size_t plain_walk(int dir_fd) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) std::abort();
  std::vector<std::string> names;
  std::size_t count = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    names.emplace_back(name);
    ++count;
    if (S_ISDIR(st.st_mode)) {
      const int child = ::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child >= 0) count += plain_walk(child);
    }
  }
  std::sort(names.begin(), names.end());
  ::closedir(dir);
  return count;
}

// One keystroke's search, with the writing of its answer.
void BM_TreeSearch(benchmark::State& state) {
  const fs::path& root = tree().root;
  run_against_floor(
      state, [&] { benchmark::DoNotOptimize(plain_walk(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))); },
      [&] {
        auto r = file_tree::search_workspace_tree(root, "clip 12");
        if (!r) std::abort();
        benchmark::DoNotOptimize(json::write_record(*r));
      });
}

// ---- per-file vector search ----

struct VectorWorkspace {
  explicit VectorWorkspace(int vectors) {
    path = tmp.path() / ".brelvo" / "vec.sqlite";
    auto pool = vec_db::open_vector_database(path);
    if (!pool) std::abort();
    pool->close();
    auto c = db::Connection::open(path);
    if (!c || !c->execute_script("BEGIN")) std::abort();
    auto insert = c->prepare("INSERT INTO subtitle_embeddings (rowid, media_file_id, embedding) VALUES (?1, ?2, ?3)");
    if (!insert) std::abort();
    std::mt19937 rng(3);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(se::kSubtitleEmbeddingDimension);
    for (int id = 1; id <= vectors; ++id) {
      for (float& x : v) x = d(rng);
      insert->reset();
      if (!insert->bind_all(id, (id - 1) / 500 + 1, db::BlobRef{v.data(), v.size() * sizeof(float)}) ||
          !insert->run()) {
        std::abort();
      }
    }
    // Every vector of one model, the one the query names.
    if (!c->execute("INSERT INTO vector_models (id, name, dimension) VALUES (1, ?1, ?2)", model.name,
                    static_cast<std::int64_t>(model.dimension)) ||
        !c->execute_script("INSERT INTO subtitle_embedding_models (segment_id, model_id) "
                           "SELECT rowid, 1 FROM subtitle_embeddings")) {
      std::abort();
    }
    if (!c->execute_script("COMMIT")) std::abort();
    for (int id = 1; id <= 500; ++id) candidates.push_back(id + 500 * 7);  // the eighth file
    query.resize(se::kSubtitleEmbeddingDimension);
    for (float& x : query) x = d(rng);
  }
  vec_db::VectorModel model{"bench-model.gguf", se::kSubtitleEmbeddingDimension};
  testkit::TempDir tmp;
  fs::path path;
  std::vector<std::int64_t> candidates;
  std::vector<float> query;
};

VectorWorkspace& vectors(int n) {
  static std::map<int, std::unique_ptr<VectorWorkspace>> made;
  auto& slot = made[n];
  if (!slot) slot = std::make_unique<VectorWorkspace>(n);
  return *slot;
}

void BM_PerFileVectorSearch(benchmark::State& state) {
  VectorWorkspace& w = vectors(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto hits = se::search_subtitle_embeddings(w.path, w.query, w.model, 8, w.candidates, 20);
    if (!hits || hits->hits.size() != 20) std::abort();
  }
}

// The replaced query, every candidate's distance from its row (for scale).
void BM_FullCandidateScan(benchmark::State& state) {
  VectorWorkspace& w = vectors(static_cast<int>(state.range(0)));
  auto c = db::Connection::open(w.path);
  if (!c) std::abort();
  const std::string query_json = vec_db::vector_to_json(w.query).value();
  std::string sql =
      "SELECT rowid, vec_distance_cosine(embedding, ?1) AS distance FROM subtitle_embeddings WHERE rowid IN (";
  for (std::size_t i = 0; i < 400; ++i) sql += (i ? ",?" : "?") + std::to_string(i + 2);
  sql += ") ORDER BY distance ASC LIMIT 20";
  for (auto _ : state) {
    auto stmt = c->prepare(sql);
    if (!stmt || !stmt->bind(1, query_json)) std::abort();
    for (int i = 0; i < 400; ++i) (void)stmt->bind(i + 2, w.candidates[static_cast<std::size_t>(i)]);
    std::size_t n = 0;
    (void)stmt->for_each([&](const db::Row&) { ++n; });
    benchmark::DoNotOptimize(n);
  }
}

BENCHMARK(BM_TranscriptRead)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmartRemoval)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TreeSearch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PerFileVectorSearch)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullCandidateScan)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
