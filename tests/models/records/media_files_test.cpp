// Media rows, their metadata and the file-level visual understanding.
#include "models/media_files/media_files.hpp"

#include <gtest/gtest.h>

#include "records_fixture.hpp"

namespace brelvo::models::media_files {
namespace {

using records::test::ContentDbTest;

// Each test runs on its own temporary content database holding one workspace, whose id is in ws.
// Writes go through pool(), while scalar() and exec() use a separate direct connection, so the
// assertions look at stored rows and not at what the tested functions report.
class MediaFilesTest : public ContentDbTest {
 protected:
  void SetUp() override {
    // The base class opens the connection that add_workspace() inserts through, so it has to run
    // first.
    ContentDbTest::SetUp();
    ws = add_workspace();
  }
  // The file name is a.mp4 whatever the path, so rows differ by path alone. The MIME type and
  // duration stay unset for a test to fill in.
  MediaFileUpsert file(const std::string& path) {
    MediaFileUpsert f;
    f.project_space_id = ws;
    f.file_path = path;
    f.file_name = "a.mp4";
    f.file_extension = "mp4";
    f.media_type = "video";
    f.file_size_bytes = 10;
    f.import_source = "workspace_batch_index";
    return f;
  }
  // Renders rows as key=value:type, joined by commas. The ordered subquery fixes the sequence, so
  // results can be compared as one string. A row whose value is NULL would drop out of the text,
  // because || yields NULL and group_concat skips it.
  std::string metadata_rows(int64_t id) {
    return scalar(
        "SELECT group_concat(metadata_key || '=' || metadata_value || ':' || value_type, ',') FROM "
        "(SELECT * FROM media_file_metadata WHERE media_file_id = " +
        std::to_string(id) + " ORDER BY metadata_key)");
  }
  int64_t ws = 0;
};

TEST_F(MediaFilesTest, UpsertOfTheSamePathUpdatesInPlaceAndKeepsItsFirstTimes) {
  auto first = upsert_media_file(pool(), file("/w/a.mp4"), 100);
  ASSERT_TRUE(first) << first.error();
  MediaFileUpsert changed = file("/w/a.mp4");
  changed.file_size_bytes = 20;
  changed.mime_type = "video/mp4";
  changed.duration_ms = 1500;
  changed.import_source = "workspace_lightweight_index";
  auto second = upsert_media_file(pool(), changed, 200);
  ASSERT_TRUE(second) << second.error();
  // The id must survive the second upsert, since metadata, category and scene rows refer to the
  // file by it.
  EXPECT_EQ(*second, *first);
  // imported_at and created_at stay at 100 from the first call and updated_at moves to 200. Every
  // column in the chain must be non-null, because a single NULL turns the whole || expression into
  // NULL.
  EXPECT_EQ(scalar("SELECT imported_at || ',' || created_at || ',' || updated_at || ',' || file_size_bytes || ',' || "
                   "mime_type || ',' || duration_ms || ',' || import_source FROM media_files"),
            "100,100,200,20,video/mp4,1500,workspace_lightweight_index");
  EXPECT_EQ(find_media_file_id_by_path(pool(), "/w/a.mp4").value(), *first);
  // Path lookup is case-sensitive, and an unknown path is a successful empty result, not an error.
  EXPECT_EQ(find_media_file_id_by_path(pool(), "/W/A.mp4").value(), std::nullopt);
}

TEST_F(MediaFilesTest, MetadataValueTypes) {
  // Accepted forms include a missing digit group on one side of the point, a signed exponent, and
  // infinity or NaN in any of the cases shown.
  for (std::string_view v : {"42", "-1.5e3", ".5", "5.", "inf", "-Infinity", "NaN", "+7E+2"}) {
    EXPECT_EQ(metadata_value_type(v), "number") << v;
  }
  // Nothing is trimmed, so " 42" is text. A lone point, an exponent without digits or without a
  // mantissa, a cut-off "infinit" and hexadecimal all fail to be numbers.
  for (std::string_view v : {"", " 42", "42 ", "1,5", "abc", ".", "1e", "e5", "infinit", "0x10"}) {
    EXPECT_EQ(metadata_value_type(v), "text") << v;
  }
}

TEST_F(MediaFilesTest, ReplaceMetadataReplacesAllRowsAndAnEmptyMapClearsThem) {
  const int64_t id = *upsert_media_file(pool(), file("/w/a.mp4"), 100);
  ASSERT_TRUE(replace_media_metadata(pool(), {{"relative_path", "a.mp4"}, {"old", "1"}}, id, 100));
  // The key old is absent from this map, so its row must go, while 12.5 is classified as a number
  // when it is stored.
  ASSERT_TRUE(replace_media_metadata(pool(), {{"relative_path", "a.mp4"}, {"size", "12.5"}}, id, 200));
  EXPECT_EQ(metadata_rows(id), "relative_path=a.mp4:text,size=12.5:number");
  // relative_path has the same value in both maps, yet its time is 200 as well: rows are written
  // anew, not kept when unchanged.
  EXPECT_EQ(scalar("SELECT MIN(created_at) FROM media_file_metadata"), "200");
  ASSERT_TRUE(replace_media_metadata(pool(), {}, id, 300));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_file_metadata"), "0");
}

TEST_F(MediaFilesTest, AFailedMetadataReplacementKeepsThePreviousRows) {
  const int64_t id = *upsert_media_file(pool(), file("/w/a.mp4"), 100);
  ASSERT_TRUE(replace_media_metadata(pool(), {{"index_status", "completed"}, {"relative_path", "a.mp4"}}, id, 100));
  // The trigger refuses one key and lets deletes and other inserts through, so the replacement can
  // fail partway. RAISE(ABORT) undoes just the failing statement. Earlier statements are undone
  // only if the whole replacement runs in a transaction that rolls back.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON media_file_metadata WHEN NEW.metadata_key = 'peaks_json_path' "
      "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  auto st = replace_media_metadata(
      pool(), {{"derived_audio_path", "x.wav"}, {"peaks_json_path", "p.json"}, {"relative_path", "a.mp4"}}, id, 200);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Failed to insert media metadata row peaks_json_path: disk trouble");
  // index_status is not in the refused map, so its presence shows that the old rows came back, and
  // derived_audio_path must not have stayed behind.
  EXPECT_EQ(metadata_rows(id), "index_status=completed:text,relative_path=a.mp4:text");
}

TEST_F(MediaFilesTest, LoadsOnlyCompletedAssetsOfTheWorkspace) {
  const int64_t done = add_media(ws, "/w/done.mp4", "clips/done.mp4");
  const int64_t plain = add_media(ws, "/w/plain.mp4", "plain.mp4");
  const int64_t busy = add_media(ws, "/w/busy.mp4", "busy.mp4");
  // The same relative path in a second workspace must not be confused with the asset of ws.
  const int64_t other_ws = add_media(add_workspace("other"), "/o/done.mp4", "clips/done.mp4");
  (void)other_ws;
  // These rows decide which files load: done has a completed status, busy an unfinished one, and
  // plain has no status row. The note with a NULL value covers reading a null as text.
  exec("INSERT INTO media_file_metadata (media_file_id, metadata_key, metadata_value) VALUES (" + std::to_string(done) +
       ", 'index_status', 'lightweight_completed'), (" + std::to_string(done) +
       ", 'derived_audio_path', '/w/.brelvo/a.wav'), (" + std::to_string(done) + ", 'note', NULL), (" +
       std::to_string(busy) + ", 'index_status', 'in_progress')");
  exec("UPDATE media_files SET duration_ms = 4200 WHERE id = " + std::to_string(done));

  auto found = load_indexed_media_asset(db_path, ws, "clips/done.mp4");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  const IndexedMediaRecord& r = **found;
  EXPECT_EQ(r.id, done);
  EXPECT_EQ(r.relative_path, "clips/done.mp4");
  EXPECT_EQ(r.duration_ms, 4200);
  EXPECT_EQ(r.derived_audio_path, "/w/.brelvo/a.wav");
  // A key without a row gives an empty optional, unlike the NULL note below, which is present and
  // reads as an empty string.
  EXPECT_EQ(r.peaks_json_path, std::nullopt);
  EXPECT_EQ(r.metadata.at("note"), "");
  // Four entries: relative_path from add_media() plus the three rows inserted above for this file.
  EXPECT_EQ(r.metadata.size(), 4u);

  // A file without an index_status row still counts as loadable. The result is an expected value
  // around an optional, hence the two checks before it is dereferenced twice.
  auto without_status = load_indexed_media_asset(db_path, ws, "plain.mp4");
  ASSERT_TRUE(without_status && without_status->has_value());
  EXPECT_EQ((**without_status).id, plain);
  // An asset still in progress is reported as not found, not as a failure.
  EXPECT_EQ(load_indexed_media_asset(db_path, ws, "busy.mp4").value(), std::nullopt);
}

TEST_F(MediaFilesTest, VisualUnderstandingReplacesTypeCategoriesAndScenes) {
  const int64_t id = *upsert_media_file(pool(), file("/w/a.mp4"), 100);
  // business appears twice and nope has no category row, so four given codes should leave two
  // links.
  FileVideoUnderstanding u{"A talk", "interview", {"business", "nope", "business", "technology"}, {"office"}};
  ASSERT_TRUE(save_media_visual_understanding(pool(), u, id));
  EXPECT_EQ(scalar("SELECT summary || ',' || (SELECT code FROM content_types WHERE id = content_type_id) FROM "
                   "media_files"),
            "A talk,interview");
  EXPECT_EQ(scalar("SELECT group_concat(c.code, ',') FROM (SELECT c.code FROM media_file_categories m JOIN "
                   "categories c ON c.id = m.category_id ORDER BY c.code) c"),
            "business,technology");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_file_scenes"), "1");

  // The second save has an unknown type, no categories and one unknown scene. It must clear what
  // the first save wrote instead of merging with it, and drop bogus without failing.
  FileVideoUnderstanding next{"Other", "no-such-type", {}, {"beach", "bogus"}};
  ASSERT_TRUE(save_media_visual_understanding(pool(), next, id));
  // An unknown type code stores NULL, so the earlier interview does not linger beside the new
  // summary.
  EXPECT_EQ(scalar("SELECT content_type_id IS NULL FROM media_files"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_file_categories"), "0");
  EXPECT_EQ(scalar("SELECT s.code FROM media_file_scenes m JOIN scenes s ON s.id = m.scene_id"), "beach");
}

}  // namespace
}  // namespace brelvo::models::media_files
