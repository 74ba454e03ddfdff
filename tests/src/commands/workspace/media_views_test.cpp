// Index assets, sound events, emotion clips and category videos.
#include <fmt/format.h>

#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

// Each test prepares files and database rows first and then sends its requests through ask,
// because the answers show the state found when that run starts.
class MediaViewsTest : public ViewsTest {
 protected:
  // Joins all the calls into one input and runs them together, so the answer at position i belongs
  // to calls[i]. The tests assert the number of answers before they index into it.
  std::vector<json::Value> ask(const std::vector<std::pair<std::string, json::Value>>& calls) {
    std::string requests;
    for (const auto& [cmd, args] : calls) requests += request(cmd, args);
    return answers(run(requests));
  }
  // The path goes into the arguments unchanged, which lets a test send a spelling such as
  // "/clip.mp4" and see how it is treated.
  static json::Value at(const std::string& path) { return {{"workspaceId", 1}, {"relativePath", path}}; }
};

TEST_F(MediaViewsTest, AssetWaveformVadAndPathsOfALightweightIndex) {
  ASSERT_TRUE(make_video(root / "clip.mp4"));
  ASSERT_TRUE(make_wav(root / "sub" / "voice.wav"));
  ASSERT_TRUE(make_video(root / "busy.mp4"));
  lightweight_index({"clip.mp4", "sub/voice.wav", "busy.mp4"});
  {
    // One file still being indexed counts as not indexed.
    auto pool = content();
    // The status is one key/value row per file, so the condition needs both the key and the file
    // id; with the key alone all three files would become unfinished.
    exec(pool,
         "UPDATE media_file_metadata SET metadata_value = 'in_progress' WHERE metadata_key = 'index_status' "
         "AND media_file_id = " +
             std::to_string(media_id("busy.mp4")));
    pool.close();
  }
  // Answers are checked by position: 0 to 3 concern the finished files, 4 to 6 the busy one, 7 a
  // leading slash, 8 and 9 durations by absolute path, 10 an unknown workspace. A call added in
  // the middle shifts every index after it.
  auto a = ask(
      {{"get_workspace_media_index_asset", at("clip.mp4")},
       {"get_workspace_media_waveform", at("clip.mp4")},
       {"get_workspace_media_vad_ranges", at("clip.mp4")},
       {"list_indexed_workspace_media_paths", {{"workspaceId", 1}}},
       {"get_workspace_media_index_asset", at("busy.mp4")},
       {"get_workspace_media_waveform", at("busy.mp4")},
       {"get_workspace_media_vad_ranges", at("busy.mp4")},
       {"get_workspace_media_index_asset", at("/clip.mp4")},
       {"get_workspace_media_duration_seconds", {{"workspaceId", 1}, {"mediaFilePath", (root / "clip.mp4").string()}}},
       {"get_workspace_media_duration_seconds", {{"workspaceId", 1}, {"mediaFilePath", (base / "data").string()}}},
       {"get_workspace_media_index_asset", {{"workspaceId", 7}, {"relativePath", "clip.mp4"}}}});
  ASSERT_EQ(a.size(), 11u);
  const json::Value& asset = a[0]["ok"];
  EXPECT_EQ(asset["mediaFileId"], media_id("clip.mp4"));
  EXPECT_EQ(asset["relativePath"], "clip.mp4");
  EXPECT_EQ(asset["mediaType"], "video");
  EXPECT_TRUE(asset["durationMs"].is_number_integer());
  EXPECT_TRUE(asset["peaksJsonPath"].is_string());
  EXPECT_EQ(asset["metadata"]["index_status"], "lightweight_completed");
  const json::Value& wave = a[1]["ok"];
  EXPECT_FALSE(wave["peaks"].empty());
  EXPECT_NEAR(wave["durationSeconds"].get<double>(), 1.0, 0.1);
  // A finished file without speech and an unfinished file both answer an empty list here, so only
  // the asset and waveform answers, null for busy.mp4, tell the two apart.
  EXPECT_EQ(json::to_string(a[2]), R"({"ok":[]})");
  EXPECT_EQ(json::to_string(a[3]), R"({"ok":["clip.mp4","sub/voice.wav"]})");
  EXPECT_EQ(json::to_string(a[4]), R"({"ok":null})");
  EXPECT_EQ(json::to_string(a[5]), R"({"ok":null})");
  EXPECT_EQ(json::to_string(a[6]), R"({"ok":[]})");
  EXPECT_EQ(json::to_string(a[7]), R"({"ok":null})");  // the lookup compares the path exactly
  EXPECT_NEAR(a[8]["ok"].get<double>(), 1.0, 0.1);
  // The data folder lies beside the workspace folder, not in it, and the refusal is about that
  // place rather than about it being no media file.
  EXPECT_EQ(json::to_string(a[9]), R"({"error":"Media file must belong to the active workspace"})");
  EXPECT_TRUE(a[10].contains("error"));
}

TEST_F(MediaViewsTest, WaveformPeaksFileIsReadAsStoredAndKeptInsideTheRoot) {
  ASSERT_TRUE(make_video(root / "clip.mp4"));
  lightweight_index({"clip.mp4"});
  const std::string id = std::to_string(media_id("clip.mp4"));
  // Changes the metadata row that the index run stored. That row must exist already, since an
  // UPDATE that matches nothing would leave the command without the new path and raise no error
  // here.
  auto point_at = [&](const fs::path& p) {
    auto pool = content();
    exec(pool, "UPDATE media_file_metadata SET metadata_value = '" + p.string() +
                   "' WHERE metadata_key = 'peaks_json_path' AND media_file_id = " + id);
    pool.close();
  };
  struct Case {
    const char* name;
    std::string file;
    std::string answer;
  };
  // With nested data only the first inner array counts, so [0.2] is dropped, and unknown keys are
  // ignored. In a flat array "a" is skipped and 3 comes back as 3.0. A duration of 0 or a missing
  // one becomes null, but a string fails the whole file: column 25 is the closing quote of "2".
  const Case cases[] = {
      {"first channel of nested data", R"({"data":[[0.1,0.5],[0.2]],"duration":2.5,"other":"x"})",
       R"({"ok":{"peaks":[0.1,0.5],"durationSeconds":2.5}})"},
      {"numbers kept, others skipped", R"({"data":[0.1,"a",3],"duration":0})",
       R"({"ok":{"peaks":[0.1,3.0],"durationSeconds":null}})"},
      {"no data", R"({})", R"({"ok":{"peaks":[],"durationSeconds":null}})"},
      {"duration of the wrong kind", R"({"data":[],"duration":"2"})",
       R"({"error":"Failed to parse waveform peaks file: invalid type: string \"2\", expected f64 at line 1 column 25"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::write_file(root / ".brelvo" / "p.json", c.file);
    point_at(root / ".brelvo" / "p.json");
    auto a = ask({{"get_workspace_media_waveform", at("clip.mp4")}});
    ASSERT_EQ(a.size(), 1u);
    // Compares the answer as text, so the order of the keys and 3.0 as against 3 count too.
    EXPECT_EQ(raw.back(), c.answer);
  }
  // A file far larger than any waveform (a media file, say) is refused
  // before it is read; one byte less is read (and here does not parse).
  const fs::path big = root / ".brelvo" / "big.json";
  // The limit is 64 * 1,048,576 = 67,108,864 bytes and is itself allowed: 67,108,865 is refused,
  // 67,108,864 is read.
  const std::uintmax_t cap = std::uintmax_t{64} << 20;
  for (const std::uintmax_t size : {cap + 1, cap}) {
    SCOPED_TRACE(size);
    testkit::write_file(big, "");
    // The file was just emptied, so the added bytes all read as zeros. That is not JSON, which is
    // why the file of exactly the allowed size still ends in an error.
    fs::resize_file(big, size);  // sparse: no disk taken
    point_at(big);
    auto a = ask({{"get_workspace_media_waveform", at("clip.mp4")}});
    ASSERT_EQ(a.size(), 1u);
    // Doubled braces are fmt's way to write a literal one; the three single pairs take the path,
    // the actual size and the limit.
    const std::string refused = fmt::format(R"({{"error":"Failed to read waveform peaks file {}: {} bytes, more than a waveform's {}"}})",
                                            big.string(), size, cap);
    if (size > cap) {
      EXPECT_EQ(raw.back(), refused);
    } else {
      // Only the size refusal is ruled out here; the wording of the parse error is left open.
      EXPECT_NE(raw.back(), refused);
      EXPECT_TRUE(a[0].contains("error"));
    }
  }
  // A link inside the workspace that leads to a file outside it.
  testkit::write_file(base / "outside.json", R"({"data":[1]})");
  // The link's own path is inside the root and the file it leads to holds valid peaks, so only the
  // resolved place can cause the refusal. The error names the target, not the link.
  fs::create_symlink(base / "outside.json", root / "link.json");
  point_at(root / "link.json");
  auto a = ask({{"get_workspace_media_waveform", at("clip.mp4")}});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(json::to_string(a[0]), R"({"error":"Waveform peaks file is outside the workspace root: )" +
                                       (base / "outside.json").string() + "\"}");
}

TEST_F(MediaViewsTest, SoundEventsAndEmotionClipsOfFixtureRows) {
  ASSERT_TRUE(make_video(root / "clip.mp4"));
  lightweight_index({"clip.mp4"});
  const std::string id = std::to_string(media_id("clip.mp4"));
  auto pool = content();
  // Inserted out of time order on purpose. Speech and Silence are left out despite their 0.99, and
  // the rest come by start time: Music at 0.5, then Vehicle and Dog, both at 2.0. Vehicle is both
  // shorter and more confident than Dog, so these rows do not show which of the two settles the
  // tie.
  exec(pool,
       "INSERT INTO soundevents (video_id, start_time, end_time, event_id, event_index, label, confidence) VALUES "
       "(" +
           id +
           ", 2.0, 3.0, '/m/0bt9lr', 74, 'Dog', 0.7), "
           "(" +
           id +
           ", 1.0, 2.0, '/m/09x0r', 0, 'Speech', 0.99), "
           "(" +
           id +
           ", 1.0, 2.0, '/m/028v0c', 500, 'Silence', 0.99), "
           "(" +
           id +
           ", 2.0, 2.5, '/m/07yv9', 300, 'Vehicle', 0.9), "
           "(" +
           id + ", 0.5, 1.0, '/m/04rlf', 137, 'Music', 0.6)");
  // Only segments 0 and 5 come back. ' hap ' is trimmed to "hap"; 'happy' and 'NEU' have the same
  // 0.8 confidence, so it is not confidence that drops them. 'sad' has no confidence at all. The
  // missing valence of 'eu' and the gap at index 4 do no harm.
  exec(pool,
       "INSERT INTO vads (video_id, segment_index, start_time, end_time, emotion, emotion_confidence, valence, "
       "created_at) VALUES "
       "(" +
           id +
           ", 0, 0.0, 1.0, ' hap ', 0.8, 0.5, 0), "
           "(" +
           id +
           ", 1, 1.0, 2.0, 'happy', 0.8, NULL, 0), "
           "(" +
           id +
           ", 2, 2.0, 3.0, 'NEU', 0.8, NULL, 0), "
           "(" +
           id +
           ", 3, 3.0, 4.0, 'sad', NULL, NULL, 0), "
           "(" +
           id + ", 5, 5.0, 6.0, 'eu', 1.0, NULL, 0)");
  pool.close();
  auto a = ask({{"list_workspace_sound_events", at("clip.mp4")},
                {"list_workspace_emotion_clips", at("clip.mp4")},
                {"list_workspace_sound_events", at("nothing.mp4")},
                {"list_workspace_emotion_clips", at("nothing.mp4")}});
  ASSERT_EQ(a.size(), 4u);
  std::vector<std::string> labels;
  for (const auto& e : a[0]["ok"]) labels.push_back(e["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"Music", "Vehicle", "Dog"}));
  EXPECT_EQ(a[0]["ok"][2]["eventIndex"], 74);
  ASSERT_EQ(a[1]["ok"].size(), 2u);
  EXPECT_EQ(a[1]["ok"][0]["startTime"], 0.0);
  EXPECT_EQ(a[1]["ok"][0]["emotion"], "hap");
  EXPECT_EQ(a[1]["ok"][0]["valence"], 0.5);
  EXPECT_TRUE(a[1]["ok"][0]["arousal"].is_null());
  EXPECT_EQ(a[1]["ok"][1]["emotion"], "eu");
  // A path with no media row gives an empty list, not an error.
  EXPECT_EQ(json::to_string(a[2]), R"({"ok":[]})");
  EXPECT_EQ(json::to_string(a[3]), R"({"ok":[]})");
}

TEST_F(MediaViewsTest, IdsBeyondThirtyTwoBitsFailInsteadOfWrapping) {
  ASSERT_TRUE(make_video(root / "clip.mp4"));
  lightweight_index({"clip.mp4"});
  const std::string id = std::to_string(media_id("clip.mp4"));
  auto pool = content();
  // 4294967297 is 2^32 + 1, which cut to 32 bits would be 1, an id that looks real. The request
  // must fail rather than hand that out.
  exec(pool,
       "INSERT INTO soundevents (id, video_id, start_time, end_time, event_id, event_index, label, confidence) "
       "VALUES (4294967297, " +
           id + ", 1.0, 2.0, '/m/0bt9lr', 74, 'Dog', 0.7)");
  // Copies the real row so that the id, 2^32 + 2, is the unusual part; the path gets a suffix to
  // keep it distinct from the original's.
  exec(pool,
       "INSERT INTO media_files (id, project_space_id, file_path, file_name, file_extension, media_type, "
       "mime_type, file_size_bytes, duration_ms, import_source, imported_at, created_at, updated_at) "
       "SELECT 4294967298, project_space_id, file_path || '.big', 'big.mp4', file_extension, media_type, "
       "mime_type, file_size_bytes, duration_ms, import_source, imported_at, created_at, updated_at "
       "FROM media_files WHERE id = " +
           id);
  // The copy's file_path ends in "clip.mp4.big", so this row is what carries the relative path
  // "big.mp4" that the request asks for.
  exec(pool,
       "INSERT INTO media_file_metadata (media_file_id, metadata_key, metadata_value, value_type, created_at, "
       "updated_at) VALUES (4294967298, 'relative_path', 'big.mp4', 'text', 0, 0)");
  pool.close();
  auto a = ask({{"get_workspace_media_index_asset", at("big.mp4")}, {"list_workspace_sound_events", at("clip.mp4")}});
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(json::to_string(a[0]), R"({"error":"out of range integral type conversion attempted"})");
  EXPECT_EQ(json::to_string(a[1]), R"({"error":"out of range integral type conversion attempted"})");
}

TEST_F(MediaViewsTest, CategoryVideosAreFullyIndexedAndOrderedByUpdateTimeInSeconds) {
  ASSERT_TRUE(make_video(root / "a.mp4"));
  ASSERT_TRUE(make_video(root / "b.mp4"));
  ASSERT_TRUE(make_video(root / "light.mp4"));
  lightweight_index({"a.mp4", "b.mp4", "light.mp4"});
  auto pool = content();
  const std::string a_id = std::to_string(media_id("a.mp4")), b_id = std::to_string(media_id("b.mp4"));
  // light.mp4 keeps its lightweight status, and its absence from the list below shows that a light
  // index is not enough.
  exec(pool,
       "UPDATE media_file_metadata SET metadata_value = 'completed' WHERE metadata_key = 'index_status' AND "
       "media_file_id IN (" +
           a_id + ", " + b_id + ")");
  // a.mp4 carries a millisecond stamp of an earlier writer (1.8e9 s), b.mp4
  // a later one in seconds: b.mp4 is the more recent.
  exec(pool, "UPDATE media_files SET updated_at = 1800000000000 WHERE id = " + a_id);
  // Compared as stored, 1800000000000 would beat 1900000000 and put a.mp4 first. Brought to
  // seconds it is 1800000000, the smaller, so b.mp4 leads.
  exec(pool, "UPDATE media_files SET updated_at = 1900000000 WHERE id = " + b_id);
  exec(pool, "INSERT INTO media_file_categories (media_file_id, category_id) SELECT " + a_id +
                 ", id FROM categories ORDER BY id LIMIT 2");
  // Uses the same order by id as the insert above, so this is the code of the first category given
  // to a.mp4.
  const std::string category = scalar(pool, "SELECT code FROM categories ORDER BY id LIMIT 1");
  pool.close();
  auto vec = vectors();
  vec.close();
  auto a = ask({{"list_workspace_category_videos", {{"workspaceId", 1}}}});
  ASSERT_EQ(a.size(), 1u);
  const json::Value& list = a[0]["ok"];
  ASSERT_EQ(list.size(), 2u) << json::to_string(a[0]);
  EXPECT_EQ(list[0]["relativePath"], "b.mp4");
  EXPECT_EQ(list[1]["relativePath"], "a.mp4");
  // A video without categories is still listed, with an empty array.
  EXPECT_EQ(json::to_string(list[0]["categories"]), "[]");
  EXPECT_EQ(list[1]["categories"].size(), 2u);
  EXPECT_EQ(list[1]["categories"][0], category);
  EXPECT_TRUE(list[0]["thumbnailPath"].is_null());
  // The size is sent as a floating-point number although it counts whole bytes, unlike the asset's
  // integer durationMs.
  EXPECT_TRUE(list[0]["fileSizeBytes"].is_number_float());
}

}  // namespace
}  // namespace brelvo::views_test
