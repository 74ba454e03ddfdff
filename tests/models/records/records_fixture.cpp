/*
 * Opens a content database through the pool of the program and then a second, direct connection to
 * the same file, through which test rows are inserted and read back. The row builders format SQL
 * text, pass strings through quote() and return the new row id, which the next builder takes:
 * workspace, then media, then transcript, then segment. The connection has to be open before any
 * builder runs, and teardown releases it before the pool.
 */
#include "records_fixture.hpp"

#include <fmt/core.h>

#include "models/db/database.hpp"

namespace brelvo::records::test {

// Doubles each single quote and wraps the result, so a'b becomes 'a''b'. An empty string gives '',
// which is an empty text and not NULL.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

void ContentDbTest::SetUp() {
  db_path = dir.path() / "ws" / ".brelvo" / "db.sqlite";
  auto pool = db::open_content_database(db_path);
  // A fatal assertion merely returns from SetUp, leaving pool_ and conn empty. TearDown still runs
  // then, which is why it tests pool_ before closing it.
  ASSERT_TRUE(pool) << pool.error();
  pool_.emplace(std::move(*pool));
  conn.emplace(db::test::open_existing(db_path));
}

void ContentDbTest::TearDown() {
  // Both handles on the file are released before the base class tears down.
  conn.reset();
  if (pool_) pool_->close();
  pool_.reset();
  DbTest::TearDown();
}

std::int64_t ContentDbTest::exec(const std::string& sql) {
  auto r = conn->execute(sql);
  // A non-fatal check is used because ASSERT macros cannot appear in a function that returns a
  // value.
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error());
  // The id means something right after an INSERT. After an UPDATE or a CREATE TRIGGER it is still
  // that of an earlier insert.
  return conn->last_insert_rowid();
}

std::string ContentDbTest::scalar(const std::string& sql) { return db::test::scalar(*conn, sql); }

std::int64_t ContentDbTest::add_workspace(const std::string& name) {
  return exec(
      fmt::format("INSERT INTO project_spaces (name, local_path) VALUES ({}, {})", quote(name), quote("/ws/" + name)));
}

std::int64_t ContentDbTest::add_media(std::int64_t workspace_id, const std::string& file_path,
                                      const std::optional<std::string>& relative_path) {
  const std::string name = std::filesystem::path(file_path).filename().string();
  const std::int64_t id = exec(fmt::format(
      "INSERT INTO media_files (project_space_id, file_path, file_name, media_type) VALUES ({}, {}, {}, 'video')",
      workspace_id, quote(file_path), quote(name)));
  // Without a relative path no metadata row is written at all, which lets tests cover files that
  // lack one.
  if (relative_path) {
    exec(
        fmt::format("INSERT INTO media_file_metadata (media_file_id, metadata_key, metadata_value) "
                    "VALUES ({}, 'relative_path', {})",
                    id, quote(*relative_path)));
  }
  return id;
}

std::int64_t ContentDbTest::add_transcript(std::int64_t media_id, std::int64_t updated_at,
                                           const std::optional<std::string>& raw_result_json,
                                           const std::string& task_type) {
  // The workspace is read from the media row, so a transcript cannot end up in a different
  // workspace from its file.
  const std::string ws = scalar(fmt::format("SELECT project_space_id FROM media_files WHERE id = {}", media_id));
  return exec(
      fmt::format("INSERT INTO transcripts (project_space_id, media_file_id, task_type, raw_result_json, updated_at) "
                  "VALUES ({}, {}, {}, {}, {})",
                  ws, media_id, quote(task_type), raw_result_json ? quote(*raw_result_json) : "NULL", updated_at));
}

std::int64_t ContentDbTest::add_segment(std::int64_t transcript_id, int index, std::int64_t start_ms,
                                        std::int64_t end_ms, const std::string& text,
                                        std::optional<std::int64_t> speaker_id, const std::string& vad_ids) {
  // A missing speaker becomes the bare word NULL, while vad_ids is stored as quoted JSON text.
  return exec(fmt::format(
      "INSERT INTO transcript_segments (transcript_id, speaker_id, segment_index, start_ms, end_ms, text, vad_ids) "
      "VALUES ({}, {}, {}, {}, {}, {}, {})",
      transcript_id, speaker_id ? std::to_string(*speaker_id) : "NULL", index, start_ms, end_ms, quote(text),
      quote(vad_ids)));
}

}  // namespace brelvo::records::test
