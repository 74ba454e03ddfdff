/*
 * Checks how one media file becomes database values: its path relative to the workspace, its
 * extension and MIME type, the metadata record built from a probe, and the searchable text made
 * from that record. The record tests share one sample probe, and the search tests start from a
 * built record. The last test writes to the workspace's vector database to see that a second write
 * replaces the first.
 */
#include <gtest/gtest.h>

#include "core/indexing/index_record.hpp"
#include "indexing_fixture.hpp"
#include "models/db/sqlite.hpp"

namespace brelvo::indexing {
namespace {

namespace fs = std::filesystem;

TEST(RelativePath, StripsTheRootAndUsesSlashes) {
  EXPECT_EQ(*relative_path("/ws/root", "/ws/root/a/b.mp4"), "a/b.mp4");
  EXPECT_EQ(*relative_path("/ws/root/", "/ws/root/clip.mov"), "clip.mov");
  EXPECT_EQ(*relative_path("/ws", "/ws/odd\\name.mp4"), "odd/name.mp4");
}

// /ws/rootless begins with the characters of /ws/root but is another folder, so the prefix has to
// match by whole path components.
TEST(RelativePath, APathUnderAnotherFolderFails) {
  auto r = relative_path("/ws/root", "/ws/rootless/a.mp4");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to derive workspace-relative path for /ws/rootless/a.mp4: prefix not found");
}

struct MimeCase {
  const char* file;
  const char* media_type;
  std::optional<std::string> extension;
  std::optional<std::string> mime;
};

// The media type takes part in the choice: webm as audio has no MIME type here, while the
// upper-case M4A is lowered first and gives audio/aac. A leading dot marks a hidden name, so
// ".mp4" has no extension, and "a.mp4.part" counts by its last one.
TEST(MimeType, ComesFromTheMediaTypeAndTheLowerCasedExtension) {
  const MimeCase cases[] = {
      {"Clip.MOV", "video", "mov", "video/quicktime"}, {"Song.M4A", "audio", "m4a", "audio/aac"},
      {"x.webm", "audio", "webm", std::nullopt},       {"x.mpeg", "video", "mpeg", "video/mpeg"},
      {"x.opus", "audio", "opus", "audio/ogg"},        {"notes", "video", std::nullopt, std::nullopt},
      {".mp4", "video", std::nullopt, std::nullopt},   {"a.mp4.part", "video", "part", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto ext = file_extension(c.file);
    EXPECT_EQ(ext, c.extension);
    EXPECT_EQ(infer_mime_type(c.media_type, ext ? std::optional<std::string_view>(*ext) : std::nullopt), c.mime);
  }
}

media_probe::MediaProbe video_probe() {
  media_probe::MediaProbe p;
  p.duration_ms = 5000;
  p.bit_rate_kbps = 800;
  media_probe::VideoStreamProbe v;
  v.codec = "h264";
  v.width = 1920;
  v.height = 1080;
  // 30000 / 1001 is about 29.97003, which the record writes as 29.970.
  v.frame_rate = media_probe::FrameRateInfo{30000.0 / 1001.0, 30000, 1001};
  p.video_streams.push_back(v);
  media_probe::AudioStreamProbe a;
  a.codec = "aac";
  a.sample_rate = 48000;
  a.channel_layout = "stereo";
  a.channels = 2;
  p.audio_streams.push_back(a);
  return p;
}

TEST(IndexRecord, BuildsTheBaseKeysFromTheProbe) {
  auto r = build_index_record(7, "a/Clip.mov", "video", "Clip.mov", "mov", "video/quicktime", video_probe(), 1234,
                              1700000000, fs::path("/w/a.wav"), std::nullopt);
  // Whole maps are compared, so an unexpected key fails as well. The layout name "stereo" is
  // stored in place of the channel count 2, and the absent peaks path leaves no key behind.
  const std::map<std::string, std::string> expected = {
      {"audio_channels", "stereo"},
      {"audio_codec", "aac"},
      {"audio_sample_rate", "48000"},
      {"bitrate_kbps", "800"},
      {"derived_audio_path", "/w/a.wav"},
      {"duration_ms", "5000"},
      {"file_extension", "mov"},
      {"file_modified_at", "1700000000"},
      {"file_size_bytes", "1234"},
      {"frame_rate", "29.970"},
      {"height", "1080"},
      {"index_status", "in_progress"},
      {"media_type", "video"},
      {"mime_type", "video/quicktime"},
      {"relative_path", "a/Clip.mov"},
      {"video_codec", "h264"},
      {"width", "1920"},
  };
  EXPECT_EQ(r.metadata, expected);
  EXPECT_EQ(r.metadata_json, expected);
}

TEST(IndexRecord, ChannelCountStandsInForAMissingLayoutAndFrameRateHasThreeDecimals) {
  auto p = video_probe();
  p.audio_streams[0].channel_layout.reset();
  // Just the decimal rate changes and the fraction stays 30000/1001, so a result of 25.000 shows
  // which of the two is written.
  p.video_streams[0].frame_rate->frames_per_second = 25;
  auto r = build_index_record(1, "c.mp4", "video", "c.mp4", "mp4", "video/mp4", p, 1, std::nullopt, std::nullopt,
                              std::nullopt);
  EXPECT_EQ(r.metadata.at("audio_channels"), "2");
  EXPECT_EQ(r.metadata.at("frame_rate"), "25.000");
  EXPECT_FALSE(r.metadata.count("file_modified_at"));
}

TEST(IndexRecord, SyncDropsAClearedDerivedPathFromBothMaps) {
  auto r = build_index_record(1, "c.mp4", "video", "c.mp4", "mp4", "video/mp4", video_probe(), 1, std::nullopt,
                              fs::path("/w/a.wav"), fs::path("/w/p.json"));
  ASSERT_TRUE(r.metadata_json.count("derived_audio_path"));
  // Clearing the field leaves the maps as they were until the sync call, which must erase the old
  // key from both and keep the peaks path that is still set.
  r.derived_audio_path.reset();
  sync_index_record_metadata(r);
  EXPECT_FALSE(r.metadata.count("derived_audio_path"));
  EXPECT_FALSE(r.metadata_json.count("derived_audio_path"));
  EXPECT_EQ(r.metadata_json.at("peaks_json_path"), "/w/p.json");
}

TEST(SearchDocument, TextListsTheDetailsOrSaysThereAreNone) {
  auto r = build_index_record(1, "a/c.mp4", "video", "c.mp4", "mp4", "video/mp4", video_probe(), 1, std::nullopt,
                              std::nullopt, std::nullopt);
  auto [content, details] = build_search_document_text("Demo", r);
  EXPECT_EQ(details, "duration 5000 ms, video codec h264, audio codec aac, resolution 1920x1080");
  EXPECT_EQ(content, "workspace Demo; file c.mp4; relative path a/c.mp4; media type video; " + *details);

  // An empty probe leaves no details, and the text then says so in words instead of ending in an
  // empty list.
  auto bare = build_index_record(2, "x.wav", "audio", "x.wav", "wav", "audio/wav", {}, 1, std::nullopt, std::nullopt,
                                 std::nullopt);
  auto [content2, details2] = build_search_document_text("Demo", bare);
  EXPECT_EQ(details2, std::nullopt);
  EXPECT_EQ(content2, "workspace Demo; file x.wav; relative path x.wav; media type audio; metadata unavailable");
}

TEST(SearchDocument, UpsertKeepsOneRowAndIsFoundByFullTextSearch) {
  test::Workspace ws;
  auto r = build_index_record(5, "talks/keynote.mp4", "video", "keynote.mp4", "mp4", "video/mp4", video_probe(), 1,
                              std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(upsert_media_search_document(ws.vectors(), 1, "Demo", r).ok());
  {
    auto conn = ws.vectors().acquire();
    // 42 is a marker: a second write that deleted the row and inserted it with a new creation time
    // would lose it. The braces end the hold on this connection before the upsert.
    ASSERT_TRUE((*conn)->execute("UPDATE media_search_documents SET created_at = 42").ok());
  }
  r.file_name = "keynote-final.mp4";
  auto second = upsert_media_search_document(ws.vectors(), 1, "Demo", r);
  ASSERT_TRUE(second.ok()) << second.error();

  EXPECT_EQ(ws.count(ws.vectors(), "SELECT COUNT(*) FROM media_search_documents"), 1);
  EXPECT_EQ(ws.count(ws.vectors(), "SELECT created_at FROM media_search_documents"), 42);
  EXPECT_EQ(ws.count(ws.vectors(), "SELECT COUNT(*) FROM media_search_fts"), 1);
  // The full-text row is tied to its document by rowid, so the join also proves that the two still
  // match after the update. The file's codec and name both have to be in the indexed text.
  EXPECT_EQ(ws.count(ws.vectors(),
                     "SELECT d.media_file_id FROM media_search_fts f JOIN media_search_documents d "
                     "ON d.id = f.rowid WHERE media_search_fts MATCH 'h264 AND keynote'"),
            5);
  auto conn = ws.vectors().acquire();
  auto weight = (*conn)->query_one<double>("SELECT search_weight FROM media_search_documents");
  EXPECT_DOUBLE_EQ(*weight, 1.2);
  auto title = (*conn)->query_one<std::string>("SELECT title FROM media_search_fts");
  EXPECT_EQ(*title, "keynote-final.mp4");
}

}  // namespace
}  // namespace brelvo::indexing
