/*
 * Builds a workspace whose files carry a user's work, then tells where that work is found later.
 * The transcript is written straight into the two databases, while the deletion mark goes through
 * the application's command, since it needs a segment id that only a read of the stored transcript
 * gives. The readers each ask in a run of their own and feed the combined checks, which tie a
 * file's transcript, its mark and its index row to one relative path.
 */
#include "edited_media.hpp"

#include "core/transcripts/persistence.hpp"
#include "core/workspace/workspace_file.hpp"
#include "models/transcripts/transcript.hpp"

namespace fs = std::filesystem;

namespace brelvo::views_test {

// A fatal assertion here ends only this method, so a caller that must not go on after a failure
// has to check for it.
void EditedMediaTest::store_edited_transcripts(const std::vector<std::string>& relative_paths) {
  lightweight_index(relative_paths);
  transcript::Transcript t;
  // The segments have no ids yet; the marks further down take theirs from the stored transcript.
  t.segments = {{std::nullopt, 0.0, 1.0, "hello there", std::nullopt},
                {std::nullopt, 1.0, 2.0, "general kenobi", std::nullopt}};
  {
    // One pair of pools serves the whole list and is closed before the run below reads the same
    // databases.
    auto c = content();
    auto v = vectors();
    for (const std::string& relative : relative_paths) {
      auto file = brelvo::workspace::WorkspaceFile::inside(root, root / relative);
      ASSERT_TRUE(file) << file.error();
      auto st = transcripts::persist_transcript(c, v, 1, *file, t, "en");
      ASSERT_TRUE(st.ok()) << relative << ": " << st.error();
    }
    c.close();
    v.close();
  }
  std::string reads;
  for (const std::string& relative : relative_paths) {
    reads += request("get_media_transcript", {{"workspaceId", 1}, {"mediaFilePath", (root / relative).string()}});
  }
  const auto stored = answers(run(reads));
  ASSERT_EQ(stored.size(), relative_paths.size());
  std::string marks;
  // Answers pair with paths by position, so the reads must be asked in the order of
  // relative_paths.
  for (std::size_t i = 0; i < relative_paths.size(); ++i) {
    ASSERT_TRUE(stored[i].contains("ok")) << json::to_string(stored[i]);
    ASSERT_EQ(stored[i]["ok"]["segments"].size(), 2u);
    const int first_segment = stored[i]["ok"]["segments"][0]["id"].get<int>();
    // The end offset is exclusive: 0 to 5 in "hello there" covers characters 0 to 4, which is
    // "hello".
    marks += request(
        "mark_transcript_text_ranges_deleted",
        {{"workspaceId", 1},
         {"mediaFilePath", (root / relative_paths[i]).string()},
         {"ranges", json::Value::array(
                        {{{"segmentId", first_segment}, {"startOffset", 0}, {"endOffset", 5}, {"text", "hello"}}})}});
  }
  const auto edited = answers(run(marks));
  ASSERT_EQ(edited.size(), relative_paths.size());
  for (const auto& e : edited) ASSERT_TRUE(e.contains("ok")) << json::to_string(e);
}

json::Value EditedMediaTest::transcript_of(const fs::path& file) {
  auto lines = answers(run(request("get_media_transcript", {{"workspaceId", 1}, {"mediaFilePath", file.string()}})));
  EXPECT_EQ(lines.size(), 1u);
  // No answer gives a null value, which the is_object check in expect_transcript_at turns into a
  // failure.
  return lines.empty() ? json::Value() : lines[0]["ok"];
}

std::set<std::string> EditedMediaTest::indexed_paths() {
  auto lines = answers(run(request("list_indexed_workspace_media_paths", {{"workspaceId", 1}})));
  std::set<std::string> out;
  // A failed listing reads as an empty set, which cannot equal the one path expect_carried_to
  // wants.
  if (lines.size() != 1 || !lines[0].contains("ok")) return out;
  for (const auto& p : lines[0]["ok"]) out.insert(p.get<std::string>());
  return out;
}

void EditedMediaTest::expect_transcript_at(const std::string& relative) {
  const json::Value moved = transcript_of(root / relative);
  ASSERT_TRUE(moved.is_object()) << relative << ": " << json::to_string(moved);
  ASSERT_EQ(moved["segments"].size(), 2u);
  EXPECT_EQ(moved["segments"][0]["text"], "hello there");
  ASSERT_EQ(moved["segments"][0]["deletedRanges"].size(), 1u);
  EXPECT_EQ(moved["segments"][0]["deletedRanges"][0]["text"], "hello");
  EXPECT_EQ(media_id(relative), moved["mediaFileId"].get<std::int64_t>());
}

void EditedMediaTest::expect_carried_to(const fs::path& file, const std::string& relative) {
  EXPECT_EQ(file, root / relative);
  // A fatal failure in there returns only to this method, so the indexed paths are compared as
  // well.
  expect_transcript_at(relative);
  EXPECT_EQ(indexed_paths(), std::set<std::string>{relative});
}

}  // namespace brelvo::views_test
