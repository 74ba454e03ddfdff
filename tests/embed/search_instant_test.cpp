// What keeps the subtitle search fast between queries: the vectors of the
// workspace held in memory answer as sqlite-vec does on the same table and
// follow every write (the same distances to the bit); the per-file semantic search keeps its embedder
// loaded and looks its model up once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <thread>

#include "commands/search/search_commands.hpp"
#include "common/cpu_cores.hpp"
#include "common/thread_start.hpp"
#include "core/speed/vector_hits.hpp"
#include "core/transcripts/persistence.hpp"
#include "core/transcripts/store_fixture.hpp"
#include "embed_fixture.hpp"
#include "models/db/vec_db.hpp"
#include "models/subtitle_embeddings/subtitle_embeddings.hpp"
#include "models/subtitle_embeddings/vector_memory.hpp"
#include "models/transcripts/stored_transcript.hpp"
#include "orvikembed.h"
#include "testkit/testkit.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"

namespace {
namespace fs = std::filesystem;
namespace se = brelvo::models::subtitle_embeddings;
namespace tt = brelvo::transcripts_test;

using brelvo::vector_hits_test::random_vector;
// The model the stored rows record and the queries embed with.
const brelvo::vec_db::VectorModel kModel{"text-model.gguf", se::kSubtitleEmbeddingDimension};

// sqlite-vec's own answer: the k nearest of the table, or of one partition.
std::vector<se::SubtitleEmbeddingHit> vec0_nearest(brelvo::db::Pool& pool, const std::vector<float>& q, int k,
                                                   std::optional<std::int64_t> partition = std::nullopt) {
  std::vector<se::SubtitleEmbeddingHit> hits;
  auto conn = pool.acquire();
  EXPECT_TRUE(conn) << conn.error();
  if (!conn) return hits;
  const std::string sql =
      std::string("SELECT rowid, distance FROM subtitle_embeddings WHERE embedding MATCH ?1 AND k = ?2") +
      (partition ? " AND media_file_id = ?3" : "") + " ORDER BY distance";
  auto stmt = (*conn)->prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error();
  if (!stmt) return hits;
  const brelvo::db::BlobRef blob{q.data(), q.size() * sizeof(float)};
  EXPECT_TRUE(stmt->bind(1, blob));
  EXPECT_TRUE(stmt->bind(2, static_cast<std::int64_t>(k)));
  if (partition) {
    EXPECT_TRUE(stmt->bind(3, *partition));
  }
  auto st = stmt->for_each([&](const brelvo::db::Row& r) { hits.push_back({r.i64(0), r.get<float>(1)}); });
  EXPECT_TRUE(st) << st.error();
  return hits;
}

using brelvo::vector_hits_test::expect_same_hits;

class VectorMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    se::release_vectors_in_memory();
    ASSERT_TRUE(brelvo::vec_db::ensure_sqlite_vec_extension_registered());
    auto opened = brelvo::vec_db::open_vector_database(db);
    ASSERT_TRUE(opened) << opened.error();
    pool.emplace(std::move(*opened));
    // 3,000 seeded vectors over three partitions (0: no known file).
    std::vector<se::SubtitleEmbeddingRow> rows;
    for (std::int64_t id = 1; id <= 3000; ++id) rows.push_back({id, random_vector(rng), id % 3, kModel});
    auto written = se::upsert_subtitle_embeddings(*pool, rows);
    ASSERT_TRUE(written) << written.error();
  }
  void TearDown() override {
    se::release_vectors_in_memory();
    if (pool) pool->close();
  }

  void expect_as_vec0(const std::string& what, int k = 100) {
    for (int q = 0; q < 5; ++q) {
      const std::vector<float> query = random_vector(rng);
      auto memory = se::nearest_in_memory(db, query, kModel, static_cast<std::size_t>(k));
      ASSERT_TRUE(memory) << memory.error();
      expect_same_hits(memory->hits, vec0_nearest(*pool, query, k), what + " query " + std::to_string(q));
    }
  }

  brelvo::testkit::TempDir dir;
  fs::path db = dir.path() / "vectors.sqlite";
  std::optional<brelvo::db::Pool> pool;
  std::mt19937 rng{117};
};

TEST_F(VectorMemory, TheScanFindsTheNeighboursSqliteVecFinds) {
  expect_as_vec0("read from the file");
  EXPECT_EQ(se::vectors_in_memory(db), 3000u);

  // Within one file's partition (and the unknown one), among candidates.
  const std::vector<float> query = random_vector(rng);
  std::vector<std::int64_t> candidates;
  for (std::int64_t id = 1; id <= 3000; id += 2) candidates.push_back(id);
  auto per_file = se::search_subtitle_embeddings(db, query, kModel, 1, candidates, 20);
  ASSERT_TRUE(per_file) << per_file.error();
  std::vector<se::SubtitleEmbeddingHit> want;
  for (std::int64_t partition : {1, 0}) {
    for (const auto& h : vec0_nearest(*pool, query, 3000, partition)) {
      if (h.segment_id % 2 == 1) want.push_back(h);
    }
  }
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.distance < b.distance; });
  want.resize(20);
  expect_same_hits(per_file->hits, want, "one file's candidates");
}

// The same distances in the same order, and at each distance the same
// rows (rows of equal distance come in either's own order).
void expect_same_neighbours(std::vector<se::SubtitleEmbeddingHit> got, std::vector<se::SubtitleEmbeddingHit> want,
                            const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  auto by_distance_then_id = [](const se::SubtitleEmbeddingHit& a, const se::SubtitleEmbeddingHit& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.segment_id < b.segment_id;
  };
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].distance, want[i].distance) << what << " #" << i;
  // The last distance may have more rows than the k taken: those taken may
  // differ there.
  const float last = want.empty() ? 0.0f : want.back().distance;
  std::erase_if(got, [&](const auto& h) { return h.distance == last; });
  std::erase_if(want, [&](const auto& h) { return h.distance == last; });
  std::sort(got.begin(), got.end(), by_distance_then_id);
  std::sort(want.begin(), want.end(), by_distance_then_id);
  expect_same_hits(got, want, what);
}

// A table of a few tens of thousands of rows is read by several threads,
// each over its own run of rows: every row is seen once, with the same
// distance, and the nearest 4,096 are sqlite-vec's.
TEST_F(VectorMemory, AScanOverSeveralThreadsFindsWhatSqliteVecFinds) {
  std::vector<se::SubtitleEmbeddingRow> rows;
  for (std::int64_t id = 3001; id <= 3 * 8192 + 503; ++id) rows.push_back({id, random_vector(rng), id % 3, kModel});
  ASSERT_TRUE(se::upsert_subtitle_embeddings(*pool, rows));
  for (int q = 0; q < 3; ++q) {
    SCOPED_TRACE(q);
    const std::vector<float> query = random_vector(rng);
    auto all = se::nearest_in_memory(db, query, kModel, 4096);
    ASSERT_TRUE(all) << all.error();
    expect_same_neighbours(all->hits, vec0_nearest(*pool, query, 4096), "the whole table");
    EXPECT_EQ(se::vectors_in_memory(db), 3u * 8192u + 503u);
    // With a filter, within one partition.
    auto one = se::nearest_in_memory(db, query, kModel, 4096, [](std::int64_t, std::int64_t media) { return media == 2; });
    ASSERT_TRUE(one) << one.error();
    expect_same_neighbours(one->hits, vec0_nearest(*pool, query, 4096, 2), "one partition");
  }
}

TEST_F(VectorMemory, TheCopyFollowsEveryWrite) {
  ASSERT_TRUE(se::load_vectors_into_memory(db));
  // New rows, replaced rows and removed rows, through the store's writers.
  std::vector<se::SubtitleEmbeddingRow> rows;
  for (std::int64_t id = 2990; id <= 3100; ++id) rows.push_back({id, random_vector(rng), 1, kModel});
  ASSERT_TRUE(se::upsert_subtitle_embeddings(*pool, rows));
  std::vector<std::int64_t> gone;
  for (std::int64_t id = 1; id <= 500; ++id) gone.push_back(id);
  ASSERT_TRUE(se::delete_subtitle_embeddings(*pool, gone));
  EXPECT_EQ(se::vectors_in_memory(db), 3100u - 500u);
  expect_as_vec0("after the writes");
  // Read again from the file, with its freed and reused slots.
  se::release_vectors_in_memory();
  ASSERT_TRUE(se::load_vectors_into_memory(db));
  EXPECT_EQ(se::vectors_in_memory(db), 3100u - 500u);
  expect_as_vec0("read again after the writes");

  // A file put in the place of the old one is read anew.
  pool->close();
  pool.reset();
  const fs::path other = dir.path() / "other.sqlite";
  {
    auto fresh = brelvo::vec_db::open_vector_database(other);
    ASSERT_TRUE(fresh) << fresh.error();
    std::vector<se::SubtitleEmbeddingRow> few;
    for (std::int64_t id = 1; id <= 40; ++id) few.push_back({id, random_vector(rng), 0, kModel});
    ASSERT_TRUE(se::upsert_subtitle_embeddings(*fresh, few));
    fresh->close();
  }
  fs::rename(other, db);
  auto reopened = brelvo::vec_db::open_vector_database(db);
  ASSERT_TRUE(reopened) << reopened.error();
  pool.emplace(std::move(*reopened));
  auto memory = se::nearest_in_memory(db, random_vector(rng), kModel, 100);
  ASSERT_TRUE(memory) << memory.error();
  EXPECT_EQ(memory->hits.size(), 40u);
  expect_as_vec0("a replaced file");
}

// A thread that cannot be started (out of memory) while others of the same
// read or scan already run leaves the work to the threads that did start:
// the answer is still sqlite-vec's, and the process lives on.
TEST_F(VectorMemory, AThreadThatCannotStartLeavesItsWorkToTheOthers) {
  if (brelvo::cpu::physical_cores() < 2) GTEST_SKIP() << "one core: a large table is read and scanned by one thread";
  std::vector<se::SubtitleEmbeddingRow> rows;
  for (std::int64_t id = 3001; id <= 3 * 8192 + 503; ++id) rows.push_back({id, random_vector(rng), id % 3, kModel});
  ASSERT_TRUE(se::upsert_subtitle_embeddings(*pool, rows));
  struct Case {
    const char* name;
    bool read_first;  // the copy is read before starts fail, so only the scan meets them
    int fail_from;    // the first start that throws, counted from 1 (a scan of
                      // two cores or more starts its second thread first)
    bool every;       // every start from then on throws, else that one only
  };
  const Case cases[] = {
      {"the read's second thread", false, 2, false},
      {"every thread after the read's first", false, 2, true},
      {"the scan's second thread", true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    se::release_vectors_in_memory();
    if (c.read_first) {
      ASSERT_TRUE(se::load_vectors_into_memory(db));
    }
    int starts = 0;
    brelvo::thread_start::set_check_for_tests([&] {
      ++starts;
      if (starts == c.fail_from || (c.every && starts > c.fail_from)) throw std::bad_alloc();
    });
    const std::vector<float> query = random_vector(rng);
    auto all = se::nearest_in_memory(db, query, kModel, 4096);
    brelvo::thread_start::set_check_for_tests({});
    ASSERT_TRUE(all) << all.error();
    EXPECT_GE(starts, c.fail_from);
    expect_same_neighbours(all->hits, vec0_nearest(*pool, query, 4096), "the whole table");
    EXPECT_EQ(se::vectors_in_memory(db), 3u * 8192u + 503u);
  }
}

// The copy a read of the file makes (each chunk's live places, read by a
// few connections side by side for a large table) holds exactly the rows a
// plain read through vec0 gives: their values, partitions and models,
// whatever writes left freed and reused places behind, whatever the
// partitions' chunks share of a block of the copy, in either journal mode.
struct ReadShape {
  const char* name;
  std::int64_t rows;       // written as ids 1..rows
  std::int64_t deleted;    // then ids 1..deleted deleted
  std::int64_t rewritten;  // then ids deleted+1..deleted+rewritten written again, of another model
  std::int64_t partitions = 4;
  std::int64_t holes = 0;  // then every holes-th id deleted (none at 0)
  bool wal = false;        // the file in write-ahead-log mode
};

void PrintTo(const ReadShape& c, std::ostream* os) { *os << c.name; }

class VectorRead : public ::testing::TestWithParam<ReadShape> {
 protected:
  void TearDown() override { se::release_vectors_in_memory(); }
  brelvo::testkit::TempDir dir;
  fs::path db = dir.path() / "vectors.sqlite";
  std::mt19937 rng{5};
};

TEST_P(VectorRead, TheCopyHoldsWhatAPlainReadGives) {
  const ReadShape& c = GetParam();
  se::release_vectors_in_memory();
  ASSERT_TRUE(brelvo::vec_db::ensure_sqlite_vec_extension_registered());
  auto pool = brelvo::vec_db::open_vector_database(db);
  ASSERT_TRUE(pool) << pool.error();
  if (c.wal) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE((*conn)->execute_script("PRAGMA journal_mode = WAL"));
  }
  const brelvo::vec_db::VectorModel other{"other-model.gguf", se::kSubtitleEmbeddingDimension};
  std::vector<se::SubtitleEmbeddingRow> rows;
  for (std::int64_t id = 1; id <= c.rows; ++id) {
    // Every seventh row records no model.
    rows.push_back(
        {id, random_vector(rng), id % c.partitions, id % 7 == 0 ? brelvo::vec_db::VectorModel{} : kModel});
  }
  ASSERT_TRUE(se::upsert_subtitle_embeddings(*pool, rows));
  std::vector<std::int64_t> gone;
  for (std::int64_t id = 1; id <= c.deleted; ++id) gone.push_back(id);
  for (std::int64_t id = c.deleted + 1; c.holes > 0 && id <= c.rows; ++id) {
    if (id % c.holes == 0) gone.push_back(id);
  }
  ASSERT_TRUE(se::delete_subtitle_embeddings(*pool, gone));
  std::vector<se::SubtitleEmbeddingRow> again;
  for (std::int64_t id = c.deleted + 1; id <= c.deleted + c.rewritten; ++id) {
    again.push_back({id, random_vector(rng), 9, other});
  }
  ASSERT_TRUE(se::upsert_subtitle_embeddings(*pool, again));

  // The plain read: every row through vec0, with its partition and model.
  std::vector<std::int64_t> ids;
  std::map<std::int64_t, std::int64_t> partition;
  {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn) << conn.error();
    auto stmt = (*conn)->prepare("SELECT rowid, media_file_id FROM subtitle_embeddings");
    ASSERT_TRUE(stmt) << stmt.error();
    ASSERT_TRUE(stmt->for_each([&](const brelvo::db::Row& r) {
      ids.push_back(r.i64(0));
      partition[r.i64(0)] = r.i64(1);
    }));
  }
  auto plain = se::load_subtitle_embeddings(db, ids);
  ASSERT_TRUE(plain) << plain.error();
  std::sort(plain->begin(), plain->end(), [](const auto& a, const auto& b) { return a.segment_id < b.segment_id; });

  // Read with the writer's connection still open (as the application
  // keeps it), which a file in write-ahead-log mode needs to be read.
  auto copy = se::rows_in_memory(db);
  pool->close();
  ASSERT_TRUE(copy) << copy.error();
  ASSERT_EQ(copy->size(), plain->size());
  EXPECT_EQ(se::vectors_in_memory(db), plain->size());
  for (std::size_t i = 0; i < plain->size(); ++i) {
    const auto& want = (*plain)[i];
    const auto& got = (*copy)[i];
    ASSERT_EQ(got.segment_id, want.segment_id) << i;
    EXPECT_EQ(got.embedding, want.embedding) << want.segment_id;
    EXPECT_EQ(got.media_file_id, partition.at(want.segment_id)) << want.segment_id;
    EXPECT_EQ(got.model, want.model) << want.segment_id;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, VectorRead,
    ::testing::Values(ReadShape{"Empty", 0, 0, 0}, ReadShape{"OneRow", 1, 0, 0},
                      ReadShape{"AllDeleted", 40, 40, 0}, ReadShape{"SeveralChunks", 3000, 0, 0},
                      ReadShape{"DeletedAndRewritten", 3000, 700, 300},
                      ReadShape{"LaidOutByThreads", 2 * 8192 + 77, 1000, 500},
                      // Partitions of a few rows each: most blocks of the copy hold
                      // rows of two chunks, read by different connections.
                      ReadShape{"ManySmallPartitions", 2 * 8192 + 5, 0, 0, 37},
                      ReadShape{"HolesInEveryChunk", 2 * 8192 + 300, 0, 40, 6, 3},
                      ReadShape{"WriteAheadLog", 2 * 8192 + 77, 1000, 500, 4, 5, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A large file read while another connection changes it, or while another
// file is renamed over its path, again and again: every copy holds one
// state of one file. Every row's values follow from its id, but the first
// value of each of a set of rows spread over all the chunks records the
// transaction that last wrote them all; a copy put together from two states
// holds two of them.
struct ChangeCase {
  const char* name;
  const char* journal;
  bool replaced;  // whole files renamed over the path, rather than rows written
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class VectorReadWhileChanged : public ::testing::TestWithParam<ChangeCase> {
 protected:
  // Enough rows for several readers, in a file small enough to copy often.
  static constexpr std::int64_t kRows = 8192 + 100;
  static constexpr std::int64_t kPartitions = 2;
  static bool marked(std::int64_t id) { return id % 97 == 0; }
  static std::vector<float> values_of(std::int64_t id, std::int64_t generation) {
    std::mt19937 seeded(static_cast<std::uint32_t>(id));
    std::vector<float> v = random_vector(seeded);
    if (marked(id)) v[0] = static_cast<float>(generation);
    return v;
  }
  // Writes generation `g` into the marked rows of the file, in one
  // transaction.
  static void write_generation(brelvo::db::Connection& conn, std::int64_t g) {
    auto tx = brelvo::db::Transaction::begin(conn);
    ASSERT_TRUE(tx) << tx.error();
    auto stmt = conn.prepare("UPDATE subtitle_embeddings SET embedding = ?1 WHERE rowid = ?2");
    ASSERT_TRUE(stmt) << stmt.error();
    for (std::int64_t id = 1; id <= kRows; ++id) {
      if (!marked(id)) continue;
      const std::vector<float> v = values_of(id, g);
      stmt->reset();
      ASSERT_TRUE(stmt->bind_all(brelvo::db::BlobRef{v.data(), v.size() * sizeof(float)}, id));
      auto run = stmt->run();
      ASSERT_TRUE(run) << run.error();
    }
    ASSERT_TRUE(tx->commit());
  }
  // A file of every row at generation `g`.
  void write_file(const fs::path& path, std::int64_t g, const char* journal) {
    auto pool = brelvo::vec_db::open_vector_database(path);
    ASSERT_TRUE(pool) << pool.error();
    {
      auto conn = pool->acquire();
      ASSERT_TRUE(conn) << conn.error();
      ASSERT_TRUE((*conn)->execute_script(fmt::format("PRAGMA journal_mode = {}", journal)));
    }
    std::vector<se::SubtitleEmbeddingRow> rows;
    for (std::int64_t id = 1; id <= kRows; ++id) rows.push_back({id, values_of(id, g), id % kPartitions, kModel});
    ASSERT_TRUE(se::upsert_subtitle_embeddings(*pool, rows));
    pool->close();
  }
  // Every row as one state of the file has it, the marked ones all of one
  // generation.
  static void expect_one_state(const std::vector<se::SubtitleEmbeddingRow>& copy) {
    std::optional<float> generation;
    EXPECT_EQ(copy.size(), static_cast<std::size_t>(kRows));
    for (std::size_t i = 0; i < copy.size(); ++i) {
      const auto& row = copy[i];
      EXPECT_EQ(row.segment_id, static_cast<std::int64_t>(i) + 1);
      EXPECT_EQ(row.media_file_id, row.segment_id % kPartitions) << row.segment_id;
      EXPECT_EQ(row.model, kModel) << row.segment_id;
      if (row.embedding.size() != se::kSubtitleEmbeddingDimension) {
        ADD_FAILURE() << row.segment_id;
        continue;
      }
      if (!marked(row.segment_id)) {
        EXPECT_EQ(row.embedding, values_of(row.segment_id, 0)) << row.segment_id;
        continue;
      }
      if (!generation) generation = row.embedding[0];
      EXPECT_EQ(row.embedding[0], *generation) << "row " << row.segment_id << " of another state";
      std::vector<float> want = values_of(row.segment_id, 0);
      want[0] = row.embedding[0];
      EXPECT_EQ(row.embedding, want) << row.segment_id;
    }
  }
  void TearDown() override { se::release_vectors_in_memory(); }
  brelvo::testkit::TempDir dir;
  fs::path db = dir.path() / "vectors.sqlite";
};

TEST_P(VectorReadWhileChanged, EveryCopyHoldsOneStateOfOneFile) {
  const ChangeCase& c = GetParam();
  se::release_vectors_in_memory();
  ASSERT_TRUE(brelvo::vec_db::ensure_sqlite_vec_extension_registered());
  const fs::path first = dir.path() / "first.sqlite", second = dir.path() / "second.sqlite";
  ASSERT_NO_FATAL_FAILURE(write_file(c.replaced ? first : db, 1, c.journal));
  if (c.replaced) {
    ASSERT_NO_FATAL_FAILURE(write_file(second, 2, c.journal));
    fs::copy_file(first, db);
  }

  // The changes go on, each one counted, until the reads are done.
  std::atomic<bool> reading{true};
  std::atomic<std::int64_t> changes{0};
  std::mutex lock;
  std::condition_variable changed;
  std::string failure;
  std::thread changer([&] {
    const auto fail = [&](const std::string& what) {
      std::lock_guard<std::mutex> hold(lock);
      failure = what;
      reading = false;
      changed.notify_all();
    };
    std::optional<brelvo::db::Connection> conn;
    if (!c.replaced) {
      auto opened = brelvo::db::Connection::open(db, {brelvo::db::OpenMode::ReadWrite});
      if (!opened) return fail(opened.error());
      conn.emplace(std::move(*opened));
    }
    for (std::int64_t g = 2; reading; ++g) {
      if (c.replaced) {
        const fs::path next = dir.path() / "next.sqlite";
        std::error_code ec;
        // A new copy of one of the two files, renamed over the path.
        fs::copy_file(g % 2 == 0 ? second : first, next, fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::rename(next, db, ec);
        if (ec) return fail(ec.message());
      } else {
        write_generation(*conn, g);
        if (::testing::Test::HasFatalFailure()) return fail("a write failed");
      }
      {
        std::lock_guard<std::mutex> hold(lock);
        ++changes;
      }
      changed.notify_all();
    }
  });
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return changes > 0 || !reading; });
  }
  const std::int64_t before = changes;
  std::string unread;
  for (int i = 0; i < 16 && reading && !::testing::Test::HasFailure(); ++i) {
    se::release_vectors_in_memory();
    auto copy = se::rows_in_memory(db);
    if (!copy) {
      unread = copy.error();
      break;
    }
    expect_one_state(*copy);
  }
  reading = false;
  changer.join();
  EXPECT_EQ(unread, "");
  EXPECT_EQ(failure, "");
  EXPECT_GT(changes.load(), before) << "nothing changed while the file was read";
}

INSTANTIATE_TEST_SUITE_P(Changes, VectorReadWhileChanged,
                         ::testing::Values(ChangeCase{"RowsWrittenInRollbackMode", "DELETE", false},
                                           ChangeCase{"RowsWrittenInWriteAheadLogMode", "WAL", false},
                                           ChangeCase{"FilesRenamedOverThePath", "DELETE", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The search models through brelvo-invoke, on a transcript of three
// segments stored by the persist path.
class SearchModelsInvoke : public tt::StoreTest {
 protected:
  void SetUp() override {
    tt::StoreTest::SetUp();
    fs::create_directories(models_dir);
    ASSERT_TRUE(embed_test::write_e5_subtitle_model(models_dir / "multilingual-e5-small-q8_0.gguf"));
    tt::TestEmbedder embedder{tt::e5_file_model()};
    brelvo::transcripts::PersistOptions options;
    options.embedder = &embedder;
    media = add_media("a.mp4");
    ASSERT_TRUE(brelvo::transcripts::persist_transcript(
        *content, *vectors, workspace_id, checked(media),
        tt::transcript_of(
            {tt::segment(0, 1, "hello world"), tt::segment(1, 2, "the cat"), tt::segment(2, 3, "un able")}),
        std::string("en"), options));
  }

  std::string per_file_search(const std::string& query) const {
    return fmt::format(
        R"({{"cmd":"search_subtitle_segments_by_embedding","args":{{"workspaceId":{},"mediaFilePath":"{}","query":"{}","limit":5}}}})"
        "\n",
        workspace_id, media.string(), query);
  }

  fs::path models_dir = dir / "models";
  fs::path media;
};

// The workspace search's request for `query` (of the command's default
// limit, or `limit` results).
std::string workspace_search(std::int64_t workspace_id, std::string_view query, std::optional<int> limit = {}) {
  return fmt::format(
      R"({{"cmd":"search_workspace_subtitles","args":{{"request":{{"workspaceId":{},"query":"{}","onlyHighlights":false{}}}}}}})"
      "\n",
      workspace_id, query, limit ? fmt::format(R"(,"limit":{})", *limit) : std::string());
}

// The harness's lines that answer requests (no events, no shell notes).
std::vector<std::string> answers_of(const std::vector<std::string>& lines) {
  std::vector<std::string> answers;
  for (const auto& l : lines) {
    if (l.rfind("{\"event\"", 0) != 0 && l.rfind("{\"shell\"", 0) != 0) answers.push_back(l);
  }
  return answers;
}

constexpr std::string_view kBothLoadedOnce =
    R"({"searchModels":{"embedderLoaded":true,"embedderLoads":1,"rerankerLoaded":true,"rerankerLoads":1}})";

// The per-file semantic search: three queries, one load of the embedder
// and one line of its model lookup.
TEST_F(SearchModelsInvoke, ThePerFileSearchKeepsTheEmbedderLoadedAndLooksTheModelUpOnce) {
  std::string requests;
  for (const char* q : {"hello", "the cat", "world"}) requests += per_file_search(q);
  requests += "{\"searchModels\":{}}\n";
  auto r = brelvo::testkit::run_brelvo_invoke(dir / "app", requests, {{"BRELVO_MODEL_DIR", models_dir.string()}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
  ASSERT_EQ(r->lines.size(), 4u) << r->stderr_text;
  for (std::size_t i = 0; i < 3; ++i) {
    auto hits = tt::ok_value<std::vector<brelvo::models::transcripts::SubtitleSemanticSearchResult>>(r->lines[i]);
    EXPECT_EQ(hits.size(), 3u) << r->lines[i];
  }
  EXPECT_EQ(r->lines[3],
            R"({"searchModels":{"embedderLoaded":true,"embedderLoads":1,"rerankerLoaded":false,"rerankerLoads":0}})")
      << r->stderr_text;
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = r->stderr_text.find(what); at != std::string::npos; at = r->stderr_text.find(what, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("[subtitle embedding]"), 1u) << r->stderr_text;
  EXPECT_EQ(count("zebasr merged roots"), 1u) << r->stderr_text;
}

// Opening the workspace loads both models beside the window; the first
// search loads nothing.
TEST_F(SearchModelsInvoke, OpeningTheWorkspaceLoadsTheModels) {
  ASSERT_TRUE(embed_test::bert_model("bert-rerank").write(models_dir / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf"));
  const std::string requests =
      fmt::format(R"({{"cmd":"complete_workspace_selection","args":{{"workspaceId":{},"openFirstMedia":false}}}})",
                  workspace_id) +
      "\n" + R"({"searchModels":{"until":{"embedderLoaded":true,"rerankerLoaded":true}}})" + "\n" +
      per_file_search("hello") + "{\"searchModels\":{}}\n";
  auto r = brelvo::testkit::run_brelvo_invoke(dir / "app", requests, {{"BRELVO_MODEL_DIR", models_dir.string()}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
  const std::vector<std::string> answers = answers_of(r->lines);
  ASSERT_EQ(answers.size(), 4u) << r->stderr_text;
  EXPECT_EQ(answers[0], R"({"ok":null})");
  EXPECT_EQ(answers[1], kBothLoadedOnce) << r->stderr_text;
  EXPECT_EQ(tt::ok_value<std::vector<brelvo::models::transcripts::SubtitleSemanticSearchResult>>(answers[2]).size(),
            3u)
      << answers[2];
  EXPECT_EQ(answers[3], kBothLoadedOnce);
}

// A search that comes with the opening, before its loads are done, meets
// them: it answers as the same search after them does, and neither model is
// loaded twice.
TEST_F(SearchModelsInvoke, ASearchThatComesWithTheOpeningLoadsNothingTwice) {
  ASSERT_TRUE(embed_test::bert_model("bert-rerank").write(models_dir / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf"));
  const std::string requests =
      fmt::format(R"({{"cmd":"complete_workspace_selection","args":{{"workspaceId":{},"openFirstMedia":false}}}})",
                  workspace_id) +
      "\n" + workspace_search(workspace_id, "hello") +
      R"({"searchModels":{"until":{"embedderLoaded":true,"rerankerLoaded":true}}})" + "\n" +
      workspace_search(workspace_id, "hello") + "{\"searchModels\":{}}\n";
  auto r = brelvo::testkit::run_brelvo_invoke(dir / "app", requests, {{"BRELVO_MODEL_DIR", models_dir.string()}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
  const std::vector<std::string> answers = answers_of(r->lines);
  ASSERT_EQ(answers.size(), 5u) << r->stderr_text;
  EXPECT_EQ(answers[0], R"({"ok":null})");
  for (std::size_t i : {1u, 3u}) {
    auto answer = brelvo::json::parse(answers[i]);
    ASSERT_TRUE(answer) << answers[i];
    EXPECT_EQ((*answer)["ok"]["searchKind"], "words_and_meaning_reranked") << answers[i];
    EXPECT_FALSE((*answer)["ok"]["results"].empty()) << answers[i];
  }
  // The same order and the same scores, bit for bit.
  EXPECT_EQ(answers[1], answers[3]);
  EXPECT_EQ(answers[2], kBothLoadedOnce) << r->stderr_text;
  EXPECT_EQ(answers[4], kBothLoadedOnce) << r->stderr_text;
}

// A model file added through the add-model command while the workspace is
// open loads then, beside the page, not in the first search that uses it.
TEST_F(SearchModelsInvoke, AModelAddedWhileTheWorkspaceIsOpenLoadsBeforeItsFirstSearch) {
  const fs::path source = dir / "downloads" / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf";
  fs::create_directories(source.parent_path());
  ASSERT_TRUE(embed_test::bert_model("bert-rerank").write(source));
  const std::string requests =
      fmt::format(R"({{"cmd":"complete_workspace_selection","args":{{"workspaceId":{},"openFirstMedia":false}}}})",
                  workspace_id) +
      "\n" + R"({"searchModels":{"until":{"embedderLoaded":true}}})" + "\n" +
      fmt::format(R"({{"choose":"{}"}})", source.string()) + "\n" + R"({"cmd":"add_local_model_file","args":{}})" +
      "\n" + R"({"searchModels":{"until":{"rerankerLoaded":true}}})" + "\n" + workspace_search(workspace_id, "hello") +
      "{\"searchModels\":{}}\n";
  auto r = brelvo::testkit::run_brelvo_invoke(dir / "app", requests, {{"BRELVO_MODEL_DIR", models_dir.string()}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
  const std::vector<std::string> answers = answers_of(r->lines);
  ASSERT_EQ(answers.size(), 7u) << r->stderr_text;
  EXPECT_EQ(answers[1],
            R"({"searchModels":{"embedderLoaded":true,"embedderLoads":1,"rerankerLoaded":false,"rerankerLoads":0}})")
      << r->stderr_text;
  auto added = brelvo::json::parse(answers[3]);
  ASSERT_TRUE(added) << answers[3];
  EXPECT_EQ((*added)["ok"]["fileName"], "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf") << answers[3];
  EXPECT_EQ(answers[4], kBothLoadedOnce) << r->stderr_text;
  auto searched = brelvo::json::parse(answers[5]);
  ASSERT_TRUE(searched) << answers[5];
  EXPECT_EQ((*searched)["ok"]["searchKind"], "words_and_meaning_reranked") << answers[5];
  EXPECT_EQ(answers[6], kBothLoadedOnce) << r->stderr_text;
}

// A search whose hundred neighbours the DeBERTa reranker scores on all the
// machine's lanes, cut into rounds of shorter and shorter parts, ranks them
// by the scores each pair has alone on one thread: the same scores, in
// their order.
TEST_F(SearchModelsInvoke, TheRerankedOrderIsTheOrderOfEachPairsOwnScore) {
  embed_test::Shape shape;
  shape.context = 64;
  const fs::path reranker = models_dir / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf";
  ASSERT_TRUE(embed_test::deberta_model(shape, GGML_TYPE_Q8_0).write(reranker));
  const char* words[] = {"hello", "world", "worlds", "wor", "ld", "s", "hellos", "d"};
  std::vector<brelvo::transcript::Segment> segments;
  for (int i = 0; i < 100; ++i) {
    // 14 to 30 words, every text its own.
    std::string text = words[i % 8] + std::string(" ") + words[(i / 8) % 8];
    for (int w = 0; w < 12 + (i * 5) % 17; ++w) text += std::string(" ") + words[(i * 3 + w * w) % 8];
    segments.push_back(tt::segment(10 + i, 11 + i, text));
  }
  tt::TestEmbedder embedder{tt::e5_file_model()};
  brelvo::transcripts::PersistOptions options;
  options.embedder = &embedder;
  ASSERT_TRUE(brelvo::transcripts::persist_transcript(*content, *vectors, workspace_id, checked(add_media("b.mp4")),
                                                      tt::transcript_of(segments), std::string("en"), options));
  const std::string query = "dd";  // in no text: the scores alone order them
  auto r = brelvo::testkit::run_brelvo_invoke(dir / "app", workspace_search(workspace_id, query, 50),
                                              {{"BRELVO_MODEL_DIR", models_dir.string()}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
  ASSERT_EQ(answers_of(r->lines).size(), 1u) << r->stderr_text;
  const auto answer =
      tt::ok_value<brelvo::commands::search::WorkspaceSubtitleSearchResponse>(answers_of(r->lines).front());
  EXPECT_EQ(answer.search_kind, brelvo::commands::search::SubtitleSearchKind::kWordsAndMeaningReranked);
  ASSERT_GE(answer.results.size(), 2u) << r->lines.front();

  orvikembed_ctx* one = orvikembed_init(reranker.c_str(), 1);
  ASSERT_NE(one, nullptr) << orvikembed_last_error();
  for (std::size_t i = 0; i < answer.results.size(); ++i) {
    const auto& hit = answer.results[i];
    SCOPED_TRACE(hit.text);
    const char* doc = hit.text.c_str();
    float alone = NAN;
    ASSERT_EQ(orvikembed_rerank_batch(one, query.c_str(), &doc, 1, &alone), 1) << orvikembed_last_error();
    ASSERT_TRUE(hit.rerank_score.has_value());
    EXPECT_FLOAT_EQ(*hit.rerank_score, alone);
    if (i > 0) {
      EXPECT_GE(*answer.results[i - 1].rerank_score, *hit.rerank_score) << "out of order";
    }
  }
  orvikembed_free(one);
}

// With the reranker, the search tells the page its word-and-vector order
// before the reranker runs, and answers with the reranked order; without
// it there is no first order to tell.
TEST_F(SearchModelsInvoke, TheFirstOrderComesBeforeTheRerankedAnswer) {
  const std::string search = workspace_search(workspace_id, "hello");
  const fs::path reranker = models_dir / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf";
  ASSERT_TRUE(embed_test::bert_model("bert-rerank").write(reranker));
  auto r = brelvo::testkit::run_brelvo_invoke(dir / "app", search, {{"BRELVO_MODEL_DIR", models_dir.string()}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
  ASSERT_EQ(r->lines.size(), 2u) << r->lines.front();
  auto event = brelvo::json::parse(r->lines[0]);
  ASSERT_TRUE(event) << r->lines[0];
  EXPECT_EQ((*event)["event"], "workspace-subtitle-search-preliminary");
  const auto& first = (*event)["payload"];
  EXPECT_EQ(first["workspaceId"], workspace_id);
  EXPECT_EQ(first["query"], "hello");
  EXPECT_EQ(first["searchKind"], "words_and_meaning_reranked");
  ASSERT_EQ(first["results"].size(), 3u) << r->lines[0];
  // The text holding the query first, then by vector distance; no scores yet.
  EXPECT_EQ(first["results"][0]["text"], "hello world");
  for (const auto& hit : first["results"]) {
    EXPECT_TRUE(hit["rerankScore"].is_null()) << hit;
    EXPECT_FALSE(hit["vectorDistance"].is_null()) << hit;
  }
  EXPECT_LE(first["results"][1]["vectorDistance"].get<double>(), first["results"][2]["vectorDistance"].get<double>());
  const auto answer = tt::ok_value<brelvo::commands::search::WorkspaceSubtitleSearchResponse>(r->lines[1]);
  ASSERT_FALSE(answer.results.empty()) << r->lines[1];
  for (const auto& hit : answer.results) EXPECT_TRUE(hit.rerank_score.has_value()) << r->lines[1];

  fs::remove(reranker);
  r = brelvo::testkit::run_brelvo_invoke(dir / "app", search, {{"BRELVO_MODEL_DIR", models_dir.string()}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->lines.size(), 1u) << r->stderr_text;
  EXPECT_EQ(tt::ok_value<brelvo::commands::search::WorkspaceSubtitleSearchResponse>(r->lines[0]).search_kind,
            brelvo::commands::search::SubtitleSearchKind::kWordsAndMeaning);
}

}  // namespace
