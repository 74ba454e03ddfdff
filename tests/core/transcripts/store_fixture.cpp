/*
 * Builds a temporary workspace with an app database, a content database and a vector database, and
 * gives tests helpers to run requests against it and query the results. The two workspace pools
 * stay open for direct access until a test or the teardown closes them, while requests go through
 * the invoke tool, which is pointed at the same app directory. Free functions supply predictable
 * transcripts and vectors, so expected values can be worked out by hand.
 */
#include "store_fixture.hpp"

#include <cmath>

#include <fmt/core.h>

#include "core/transcripts/stored_transcripts.hpp"
#include "models/db/schemas.hpp"
#include "models/db/vec_db.hpp"
#include "models/workspace/workspace.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"

namespace brelvo::transcripts_test {

namespace fs = std::filesystem;

void StoreTest::SetUp() {
  fs::create_directories(dir / "ws");
  // canonical fails on a path that does not exist, so the directory is created first. Every later
  // path derives from this resolved root, free of symbolic links.
  root = fs::canonical(dir / "ws");
  app_db = dir / "app" / "db.sqlite";
  auto ws = models::workspace::register_workspace(app_db, root.string());
  ASSERT_TRUE(ws) << ws.error();
  workspace_id = ws->id;
  content_db = root / ".brelvo" / "db.sqlite";
  vector_db = root / ".brelvo" / "vec.sqlite";
  auto c = transcripts::open_workspace_pool(content_db, db::content_schema_sql());
  ASSERT_TRUE(c) << c.error();
  content = std::move(*c);
  auto v = vec_db::open_vector_database(vector_db);
  ASSERT_TRUE(v) << v.error();
  vectors = std::move(*v);
  // The content database gets its own row for the workspace, under the id that registration
  // returned. This has to follow the opening of the content pool, which content_exec uses.
  content_exec(fmt::format("INSERT INTO project_spaces (id, name, local_path) VALUES ({}, 'ws', '{}')", workspace_id,
                           root.string()));
}

// Runs even when an assertion ended SetUp early, so either pool may still be null here.
void StoreTest::TearDown() {
  if (content) content->close();
  if (vectors) vectors->close();
}

fs::path StoreTest::add_media(const std::string& relative, const std::string& bytes) {
  const fs::path p = root / relative;
  testkit::write_file(p, bytes);
  return p;
}

namespace {

// Reads the first column of each row as text, with SQL NULL as "NULL". Errors are recorded with
// EXPECT because ASSERT cannot be used in a function that returns a value; the rows read so far
// are then returned.
std::vector<std::string> column(const db::Pool& pool, const std::string& sql) {
  std::vector<std::string> out;
  auto conn = pool.acquire();
  EXPECT_TRUE(conn) << conn.error();
  if (!conn) return out;
  auto stmt = (*conn)->prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error() << " in " << sql;
  if (!stmt) return out;
  Status st = stmt->for_each([&](const db::Row& row) { out.push_back(row.is_null(0) ? "NULL" : row.text(0)); });
  EXPECT_TRUE(st) << st.error();
  return out;
}

}  // namespace

// If the tool cannot be run, the result is empty and stderr_text is left untouched. A nonzero exit
// code fails the test but still hands back the lines.
std::vector<std::string> StoreTest::invoke(const std::string& requests, std::string* stderr_text) {
  auto r = testkit::run_brelvo_invoke(dir / "app", requests);
  EXPECT_TRUE(r) << r.error();
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
  if (stderr_text) *stderr_text = r->stderr_text;
  return r->lines;
}

std::string StoreTest::content_scalar(const std::string& sql) {
  auto rows = column(*content, sql);
  return rows.empty() ? "<none>" : rows[0];
}
std::string StoreTest::vector_scalar(const std::string& sql) {
  auto rows = column(*vectors, sql);
  return rows.empty() ? "<none>" : rows[0];
}
std::vector<std::string> StoreTest::content_column(const std::string& sql) { return column(*content, sql); }

void StoreTest::content_exec(const std::string& sql) {
  auto conn = content->acquire();
  ASSERT_TRUE(conn) << conn.error();
  auto r = (*conn)->execute(sql);
  ASSERT_TRUE(r) << r.error() << " in " << sql;
}

transcript::Segment segment(double start, double end, const std::string& text, std::optional<std::string> speaker,
                            bool with_words) {
  transcript::Segment s;
  s.speaker_id = std::move(speaker);
  s.start = start;
  s.end = end;
  s.text = text;
  if (with_words) {
    std::vector<std::string> pieces;
    std::string cur;
    // Only the ASCII space separates words, and runs of spaces yield no empty pieces. Chinese text
    // without spaces becomes a single word.
    for (char c : text) {
      if (c == ' ') {
        if (!cur.empty()) pieces.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) pieces.push_back(cur);
    std::vector<transcript::WordTimestamp> words;
    // Words share the duration equally: "the the the end" from 0 to 1 gives steps of 0.25, so the
    // second word runs from 0.25 to 0.5. Text without words would otherwise divide by zero.
    const double step = pieces.empty() ? 0 : (end - start) / static_cast<double>(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      words.push_back(
          {pieces[i], start + step * static_cast<double>(i), start + step * static_cast<double>(i + 1), 0.5f});
    }
    s.words = std::move(words);
  }
  return s;
}

transcript::Transcript transcript_of(std::vector<transcript::Segment> segments) {
  transcript::Transcript t;
  t.processing_time_sec = 3;
  t.segments = std::move(segments);
  return t;
}

// The hash runs on from byte to byte and each byte raises one slot, so equal texts give equal
// vectors and texts with a common beginning share the slots of that part.
std::vector<float> test_vector(const std::string& text) {
  std::vector<float> v(384, 0.0f);
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h = (h ^ c) * 16777619u;
    v[h % 384] += 1.0f;
  }
  // Keeps the norm above zero for empty text, which then becomes 1 in slot 0 after scaling to unit
  // length.
  v[0] += 0.5f;
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

vec_db::VectorModel test_vector_model() { return {"test-vectors", 384}; }
vec_db::VectorModel e5_file_model() { return {"multilingual-e5-small-q8_0.gguf", 384}; }

// Returns one vector per text in input order and appends each text to seen, which accumulates over
// calls, so tests can check what was embedded.
Result<transcripts::PassageVectors> TestEmbedder::embed_passages(std::span<const std::string> texts) {
  transcripts::PassageVectors out;
  out.model = model;
  for (const std::string& t : texts) {
    seen.push_back(t);
    out.vectors.push_back(test_vector(t));
  }
  return out;
}

}  // namespace brelvo::transcripts_test
