// A workspace content database in a temporary folder, with a direct
// connection for arranging rows and reading them back, and small builders of
// the rows most record tests need.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "../db/db_fixture.hpp"
#include "models/db/pool.hpp"

namespace brelvo::records::test {

class ContentDbTest : public db::test::DbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs one statement; fails the test on error. Returns the last row id.
  std::int64_t exec(const std::string& sql);
  std::string scalar(const std::string& sql);

  std::int64_t add_workspace(const std::string& name = "ws");
  std::int64_t add_media(std::int64_t workspace_id, const std::string& file_path,
                         const std::optional<std::string>& relative_path = std::nullopt);
  std::int64_t add_transcript(std::int64_t media_id, std::int64_t updated_at,
                              const std::optional<std::string>& raw_result_json = std::nullopt,
                              const std::string& task_type = "transcription");
  std::int64_t add_segment(std::int64_t transcript_id, int index, std::int64_t start_ms, std::int64_t end_ms,
                           const std::string& text, std::optional<std::int64_t> speaker_id = std::nullopt,
                           const std::string& vad_ids = "[]");

  const db::Pool& pool() const { return *pool_; }

  std::filesystem::path db_path;
  std::optional<db::Connection> conn;

 private:
  std::optional<db::Pool> pool_;
};

// SQL text literal of a value ('it''s').
std::string quote(const std::string& s);

}  // namespace brelvo::records::test
