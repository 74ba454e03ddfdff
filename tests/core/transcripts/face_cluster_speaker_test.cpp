// Naming the person of a face cluster: the line the log keeps of each
// association that changed faces, and none for one that changed nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/transcription/workspace_speakers.hpp"
#include "core/transcripts/store_fixture.hpp"
#include "testkit/log_capture.hpp"

namespace {
namespace tt = brelvo::transcripts_test;

// Seeds face rows straight into the vector store, then names, renames and clears clusters through
// the application database and compares the log lines each call leaves. The faces have to be
// stored before any association, because a cluster exists here only through its rows. One helper
// wraps a single association in its own log capture and hands back both its success and its lines.
// A table of cases drives that helper in order against the same stored rows.
class FaceClusterSpeakerTest : public tt::StoreTest {
 protected:
  // Two faces of cluster 0 of video 1 and one of cluster 1.
  void store_faces() {
    auto conn = vectors->acquire();
    ASSERT_TRUE(conn) << conn.error();
    // Ids 1 and 2 fall in cluster 0 and id 3 in cluster 1, which is where the occurrence counts 2
    // and 1 in the expected lines come from.
    for (int id = 1; id <= 3; ++id) {
      auto s = (*conn)->execute_script(
          fmt::format("INSERT INTO face_occurrences (id, video_id, pts, timestamp_ms, bbox_x, bbox_y, bbox_w, bbox_h, "
                      "detection_score) VALUES ({0}, 1, {0}, {0}000, 0.1, 0.1, 0.2, 0.2, 0.9);"
                      "INSERT INTO face_clusters (occurrence_id, video_id, cluster_id) VALUES ({0}, 1, {1});",
                      id, id == 3 ? 1 : 0));
      ASSERT_TRUE(s) << s.error();
    }
  }

  // The lines one association logs about face clusters.
  std::vector<std::string> logged_lines(std::int32_t cluster, std::optional<std::int32_t> speaker, bool* ok) {
    // The capture must be alive before the call and is local to it, so a case sees the lines of
    // its own association and not those of the case before.
    brelvo::testkit::LogCapture capture;
    auto r = brelvo::transcription::assign_face_cluster_speaker(app_db, workspace_id, 1, cluster, speaker);
    *ok = static_cast<bool>(r);
    return capture.containing("Face cluster");
  }
};

TEST_F(FaceClusterSpeakerTest, EachChangedAssociationIsLoggedWithItsFaceCount) {
  store_faces();
  auto anna = brelvo::transcription::create_workspace_speaker(app_db, workspace_id, "Anna");
  ASSERT_TRUE(anna) << anna.error();
  const std::int32_t id = anna->id;
  struct Case {
    const char* name;
    std::int32_t cluster;
    std::optional<std::int32_t> speaker;
    bool ok;
    std::string line;  // empty: nothing is logged
  };
  // The cases share state: "name cleared" works on the two faces the first case named, so it still
  // counts 2 occurrences. Cluster 7 has no rows, and id + 100 names no speaker since only one was
  // created.
  const std::vector<Case> cases = {
      {"two faces named", 0, id, true,
       fmt::format("Face cluster speaker association updated: workspace_id={}, video_id=1, cluster_id=0, "
                   "speaker_id={}, occurrences=2",
                   workspace_id, id)},
      {"one face named", 1, id, true,
       fmt::format("Face cluster speaker association updated: workspace_id={}, video_id=1, cluster_id=1, "
                   "speaker_id={}, occurrences=1",
                   workspace_id, id)},
      {"name cleared", 0, std::nullopt, true,
       fmt::format("Face cluster speaker association updated: workspace_id={}, video_id=1, cluster_id=0, "
                   "speaker_id=none, occurrences=2",
                   workspace_id)},
      {"no such cluster", 7, id, false, ""},
      {"no such speaker", 0, id + 100, false, ""},
  };
  for (const Case& c : cases) {
    bool ok = false;
    const std::vector<std::string> lines = logged_lines(c.cluster, c.speaker, &ok);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find(" INFO "), std::string::npos) << lines[0];
    // Only the end of the line is compared, as what the logger puts in front varies; the captured
    // line keeps its newline.
    EXPECT_TRUE(lines[0].ends_with(c.line + "\n")) << c.name << ": " << lines[0];
  }
}

}  // namespace
