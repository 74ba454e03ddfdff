// A workspace folder that arrives somewhere else with its ".brelvo" (a cp -a,
// a mv, a backup restored on another machine) opens with its transcripts,
// marks and speakers, while the original keeps its own and neither writes
// into the other. The records are made by the application's own commands in
// a real workspace; the copies are real folder copies; every read goes
// through brelvo-invoke.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "edited_media.hpp"
#include "models/db/database.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

struct Arrival {
  const char* name;
  int hops;         // copies in a row, each opened before the next is made
  bool moved;       // the first hop is a move: the original folder is gone
  bool fresh_data;  // opened with a new application data folder
  bool created;     // the page's "create" is pointed at it, not "open"
};

const Arrival kArrivals[] = {
    {"copied", 1, false, false, false},
    {"copied_twice", 2, false, false, false},
    {"moved", 1, true, false, false},
    {"moved_then_copied", 2, true, false, false},
    {"restored_on_another_machine", 1, false, true, false},
    {"copied_then_created_as_workspace", 1, false, false, true},
};

const std::vector<std::string> kMedia = {"a.wav", "clips/b.wav"};

class CopiedWorkspaceTest : public EditedMediaTest, public ::testing::WithParamInterface<Arrival> {
 protected:
  void SetUp() override {
    EditedMediaTest::SetUp();
    fs::create_directories(root / "clips");
    for (const std::string& m : kMedia) ASSERT_TRUE(make_wav(root / m));
    store_edited_transcripts(kMedia);
    // A speaker of the workspace, kept by the workspace's id.
    auto pool = content();
    exec(pool, "INSERT INTO speakers (project_space_id, display_name) VALUES (1, 'Obi-Wan')");
    pool.close();
    // A face found in the first file, with its thumbnail in ".brelvo".
    const fs::path thumbnail = root / ".brelvo" / "face" / "1" / "0.jpg";
    fs::create_directories(thumbnail.parent_path());
    ASSERT_TRUE(files::write_file_atomic(thumbnail, "thumbnail"));
    auto vec = vectors();
    exec(vec,
         "INSERT INTO shots (id, video_id, shot_index, start_pts, end_pts, start_ms, end_ms) "
         "VALUES (1, 1, 0, 0, 10, 0, 400)");
    exec(vec, fmt::format("INSERT INTO face_occurrences (id, video_id, shot_id, pts, timestamp_ms, bbox_x, bbox_y, "
                          "bbox_w, bbox_h, detection_score, thumbnail_path) "
                          "VALUES (1, 1, 1, 5, 200, 0.1, 0.1, 0.5, 0.5, 0.9, '{}')",
                          thumbnail.string()));
    exec(vec, "INSERT INTO face_clusters (occurrence_id, video_id, cluster_id) VALUES (1, 1, 0)");
    vec.close();
  }

  // One brelvo-invoke on `data_dir`, asked request by request.
  class Session {
   public:
    explicit Session(const fs::path& data_dir) {
      auto started = testkit::InvokeSession::start(data_dir);
      EXPECT_TRUE(started) << started.error();
      if (started) session_.emplace(std::move(*started));
    }
    ~Session() {
      if (!session_) return;
      auto ended = session_->finish();
      EXPECT_TRUE(ended) << ended.error();
      if (ended) {
        EXPECT_EQ(*ended, 0) << session_->stderr_tail();
      }
    }
    json::Value ask(const std::string& line) { return session_ ? ask_session(*session_, line) : json::Value(); }
    // Opens the folder as a workspace: its id.
    std::int64_t open(const fs::path& folder) {
      const json::Value opened = ask(request("open_workspace", {{"localPath", folder.string()}}));
      EXPECT_TRUE(opened.contains("ok")) << folder << ": " << json::to_string(opened);
      return opened.contains("ok") ? opened["ok"]["id"].get<std::int64_t>() : 0;
    }
    // Creates a workspace in the folder, which finds the folder's own.
    std::int64_t create(const fs::path& folder) {
      const json::Value made =
          ask(request("create_workspace", {{"name", "Fresh name"}, {"parentPath", folder.string()}}));
      EXPECT_TRUE(made.contains("ok")) << folder << ": " << json::to_string(made);
      if (!made.contains("ok")) return 0;
      EXPECT_EQ(made["ok"]["openedExisting"], true);
      return made["ok"]["workspace"]["id"].get<std::int64_t>();
    }

   private:
    std::optional<testkit::InvokeSession> session_;
  };

  // The face page's thumbnail of the workspace's one face cluster: a file
  // of the folder's own ".brelvo".
  static void expect_face_thumbnail_in(Session& s, std::int64_t id, const fs::path& folder) {
    const json::Value clusters = s.ask(request("list_workspace_face_clusters", {{"workspaceId", id}}));
    ASSERT_TRUE(clusters.contains("ok")) << json::to_string(clusters);
    ASSERT_EQ(clusters["ok"].size(), 1u) << json::to_string(clusters);
    const std::string thumbnail = clusters["ok"][0]["thumbnailPath"].get<std::string>();
    EXPECT_EQ(thumbnail, (folder / ".brelvo" / "face" / "1" / "0.jpg").string());
    EXPECT_TRUE(fs::is_regular_file(thumbnail)) << thumbnail;
  }

  static std::string read_request(std::int64_t id, const fs::path& file) {
    return request("get_media_transcript", {{"workspaceId", id}, {"mediaFilePath", file.string()}});
  }

  // The transcript reads as it was stored and edited (plus the second
  // segment's mark when `with_second_mark`).
  static void expect_edited(const json::Value& answer, const std::string& where, bool with_second_mark) {
    ASSERT_TRUE(answer.contains("ok")) << where << ": " << json::to_string(answer);
    const json::Value& t = answer["ok"];
    ASSERT_TRUE(t.is_object()) << where << ": " << json::to_string(answer);
    ASSERT_EQ(t["segments"].size(), 2u) << where;
    EXPECT_EQ(t["segments"][0]["text"], "hello there") << where;
    ASSERT_EQ(t["segments"][0]["deletedRanges"].size(), 1u) << where;
    EXPECT_EQ(t["segments"][0]["deletedRanges"][0]["text"], "hello") << where;
    EXPECT_EQ(t["segments"][1]["deletedRanges"].size(), with_second_mark ? 1u : 0u) << where;
  }

  std::string scalar_in(const fs::path& folder, const std::string& sql) {
    auto pool = db::open_content_database(folder / ".brelvo" / "db.sqlite");
    EXPECT_TRUE(pool) << pool.error();
    if (!pool) return {};
    const std::string v = scalar(*pool, sql);
    pool->close();
    return v;
  }

  // The folder's database holds only its own workspace row and every
  // record under it, with every stored path below the folder.
  void expect_records_belong_to(const fs::path& folder, std::int64_t id) {
    const std::string f = folder.string();
    EXPECT_EQ(scalar_in(folder, "SELECT COUNT(*) FROM project_spaces"), "1") << f;
    EXPECT_EQ(scalar_in(folder, "SELECT local_path FROM project_spaces WHERE id = " + std::to_string(id)), f);
    for (const char* table : {"media_files", "transcripts", "speakers"}) {
      EXPECT_EQ(scalar_in(folder, fmt::format("SELECT COUNT(*) FROM {} WHERE project_space_id <> {}", table, id)), "0")
          << f << " " << table;
    }
    for (const auto& [table, column] :
         {std::pair{"media_files", "file_path"}, std::pair{"media_file_metadata", "metadata_value"}}) {
      const std::string outside =
          fmt::format("SELECT COUNT(*) FROM {0} WHERE {1} LIKE '/%' AND substr({1}, 1, {2}) <> '{3}/'", table, column,
                      f.size() + 1, f);
      EXPECT_EQ(scalar_in(folder, outside), "0") << f << " " << table << "." << column;
    }
    EXPECT_EQ(scalar_in(folder, "SELECT COUNT(*) FROM media_files"), std::to_string(kMedia.size())) << f;
  }
};

TEST_P(CopiedWorkspaceTest, OpensWithItsOwnRecordsAndLeavesTheOriginalItsOwn) {
  const Arrival& arrival = GetParam();
  const fs::path original = root;
  const fs::path arrival_data = arrival.fresh_data ? base / "data-elsewhere" : data;
  // The original is open in the same process when it is still there.
  const bool original_open = !arrival.moved && !arrival.fresh_data;
  fs::path place = original;
  std::int64_t id = 0;
  std::optional<int> segment_of_copy;
  for (int hop = 0; hop < arrival.hops; ++hop) {
    const fs::path next = base / fmt::format("arrived-{}", hop);
    if (arrival.moved && hop == 0) {
      fs::rename(place, next);
    } else {
      fs::copy(place, next, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    place = next;
    Session s(arrival_data);
    const std::int64_t original_id = original_open ? s.open(original) : 0;
    id = arrival.created ? s.create(place) : s.open(place);
    ASSERT_NE(id, 0);
    ASSERT_NE(id, original_id);
    // A new application database gives the copy the id its records carry.
    if (arrival.fresh_data) {
      EXPECT_EQ(id, 1);
    }
    for (const std::string& m : kMedia) expect_edited(s.ask(read_request(id, place / m)), (place / m).string(), false);
    if (original_open) expect_edited(s.ask(read_request(original_id, original / "a.wav")), original.string(), false);
    expect_records_belong_to(place, id);
    expect_face_thumbnail_in(s, id, place);
    if (original_open) expect_face_thumbnail_in(s, original_id, original);
    EXPECT_EQ(scalar_in(place, "SELECT display_name FROM speakers"), "Obi-Wan");
    const json::Value t = s.ask(read_request(id, place / "a.wav"));
    ASSERT_TRUE(t.contains("ok") && t["ok"].is_object()) << json::to_string(t);
    segment_of_copy = t["ok"]["segments"][1]["id"].get<int>();
  }
  ASSERT_TRUE(segment_of_copy);

  // An edit in the arrived folder stays there, and a reopen finds it again.
  {
    Session s(arrival_data);
    ASSERT_EQ(s.open(place), id);
    const json::Value marked = s.ask(request(
        "mark_transcript_text_ranges_deleted",
        {{"workspaceId", id},
         {"mediaFilePath", (place / "a.wav").string()},
         {"ranges",
          json::Value::array(
              {{{"segmentId", *segment_of_copy}, {"startOffset", 0}, {"endOffset", 7}, {"text", "general"}}})}}));
    ASSERT_TRUE(marked.contains("ok")) << json::to_string(marked);
  }
  {
    Session s(arrival_data);
    ASSERT_EQ(s.open(place), id);
    expect_edited(s.ask(read_request(id, place / "a.wav")), place.string(), true);
  }
  expect_records_belong_to(place, id);

  if (!arrival.moved) {
    Session s(data);
    ASSERT_EQ(s.open(original), 1);
    expect_edited(s.ask(read_request(1, original / "a.wav")), original.string(), false);
    expect_records_belong_to(original, 1);
  } else {
    EXPECT_FALSE(fs::exists(original));
  }
}

INSTANTIATE_TEST_SUITE_P(Arrivals, CopiedWorkspaceTest, ::testing::ValuesIn(kArrivals),
                         [](const ::testing::TestParamInfo<Arrival>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brelvo::views_test
