// A workspace on disk for the transcript store tests: a root folder with its
// hidden content and vector databases, the workspace registered in an
// application database of its own (and mirrored into the content database,
// whose rows refer to it), media files and transcript builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "core/transcripts/subtitle_embedder.hpp"
#include "core/workspace/workspace_file.hpp"
#include "models/db/pool.hpp"
#include "models/db/sqlite.hpp"
#include "models/transcripts/transcript.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::transcripts_test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A file inside the root with some bytes.
  std::filesystem::path add_media(const std::string& relative, const std::string& bytes = "media");

  // A file of this workspace as the transcript store takes it (aborts with
  // the check's error when it is not one).
  brelvo::workspace::WorkspaceFile checked(const std::filesystem::path& media) const {
    return brelvo::workspace::WorkspaceFile::inside(root, media).value();
  }

  // The answers of brelvo-invoke on the app data folder of this workspace,
  // one line per request; its standard error into `stderr_text` when given.
  std::vector<std::string> invoke(const std::string& requests, std::string* stderr_text = nullptr);

  std::string content_scalar(const std::string& sql);
  std::string vector_scalar(const std::string& sql);
  std::vector<std::string> content_column(const std::string& sql);
  void content_exec(const std::string& sql);

  testkit::TempDir dir;
  std::filesystem::path root;  // canonical
  std::filesystem::path app_db;
  std::filesystem::path content_db;
  std::filesystem::path vector_db;
  std::int32_t workspace_id = 0;
  std::optional<db::Pool> content;
  std::optional<db::Pool> vectors;
};

// The `ok` value of one answer line read as T (a failed expectation and a
// default T when it does not read).
template <class T>
T ok_value(const std::string& line) {
  auto v = json::parse(line);
  EXPECT_TRUE(v) << line;
  if (!v) return T{};
  auto rec = json::from_value<T>((*v)["ok"]);
  EXPECT_TRUE(rec) << line;
  return rec ? *rec : T{};
}

// A segment with one word per space-separated piece of `text`, spread evenly
// over [start, end).
transcript::Segment segment(double start, double end, const std::string& text,
                            std::optional<std::string> speaker = std::nullopt, bool with_words = true);
transcript::Transcript transcript_of(std::vector<transcript::Segment> segments);

// Deterministic 384-value vectors from the text's bytes (same text, same
// vector; unit length).
std::vector<float> test_vector(const std::string& text);
// The model the vectors of `TestEmbedder` record.
vec_db::VectorModel test_vector_model();
// What the E5-layout test model file written under the subtitle model's
// name records (it names no model of its own).
vec_db::VectorModel e5_file_model();

class TestEmbedder final : public transcripts::SubtitleEmbedder {
 public:
  // `model`: what its vectors record (the suites that search them with a
  // real model's query name that model).
  explicit TestEmbedder(vec_db::VectorModel model = test_vector_model()) : model(std::move(model)) {}
  Result<transcripts::PassageVectors> embed_passages(std::span<const std::string> texts) override;
  std::vector<std::string> seen;
  vec_db::VectorModel model;
};

}  // namespace brelvo::transcripts_test
