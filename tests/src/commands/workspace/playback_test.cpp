// The playback path: the proxy and preview decisions, the derived file
// locations, real ffmpeg previews and proxies, and their clean-up.
#include <algorithm>
#include <fstream>

#include "commands/workspace/views.hpp"
#include "core/export/proxy_video.hpp"
#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;
using namespace commands::workspace;

// The playback rules are checked first as plain functions, on assets built here from a metadata
// map alone and on paths and file times that need no video. PlaybackTest then sends whole requests
// through the harness: it makes clips with ffmpeg, indexes them, edits the stored metadata to
// steer the decision and looks at the answer, the events and the files on disk. Its indexing step
// has to precede those edits, because they change rows the index wrote.
indexing::IndexedMediaAsset asset_with(std::map<std::string, std::string> metadata) {
  indexing::IndexedMediaAsset a;
  a.metadata = std::move(metadata);
  return a;
}

// The two expectations are independent, so a row may expect both: the 4:2:2 row answers yes to
// proxy and to preview.
struct Decision {
  const char* name;
  std::map<std::string, std::string> metadata;
  bool proxy;
  bool preview;
};

TEST(PlaybackDecisions, ProxyAndPreviewRulesOnTheIndexedMetadata) {
  // The baseline sits on the last values that still play the source, width 3839 and bit rate
  // 50000. A row that changes one key therefore shows that this key alone tips the decision.
  const std::map<std::string, std::string> plain = {{"width", "3839"},
                                                    {"bitrate_kbps", "50000"},
                                                    {"video_codec", "h264"},
                                                    {"container_brand", "mp42"},
                                                    {"file_extension", "mp4"}};
  // Copies the baseline on each call, so no row sees another row's change.
  auto with = [&](std::string key, std::string value) {
    auto m = plain;
    m[key] = value;
    return m;
  };
  // The two limits differ in kind: width 3840 already makes a proxy, while bit rate 50000 does not
  // and 50001 does. Width text must be a whole number, so "3840.0" is not read up to the dot as
  // 3840.
  const Decision table[] = {
      {"plain h264 mp4 plays the source", plain, false, false},
      {"width 3840 makes a proxy", with("width", "3840"), true, false},
      {"width with a plus sign counts", with("width", "+3840"), true, false},
      {"a fractional width counts as 0", with("width", "3840.0"), false, false},
      {"bit rate above 50000 makes a proxy", with("bitrate_kbps", "50001"), true, false},
      {"ProRes makes a proxy", with("video_codec", "Apple ProRes 422"), true, false},
      {"4:2:2 chroma makes a proxy", with("video_codec", "h264 4:2:2"), true, true},
      {"10-bit HEVC makes a proxy", with("video_codec", "hevc main 10"), true, false},
      {"8-bit HEVC plays the source", with("video_codec", "hevc main"), false, false},
      {"h264 in MOV (any case) gets a preview", with("file_extension", "MOV"), false, true},
      {"h264 in a QuickTime brand gets a preview", with("container_brand", "QuickTime qt"), false, true},
      {"4:4:4 chroma gets a preview", with("video_codec", "hevc 4:4:4"), false, true},
      {"no metadata plays the source", {}, false, false},
  };
  for (const Decision& d : table) {
    // The rows share the two checks below, so a failure needs the row's name to be traced back.
    SCOPED_TRACE(d.name);
    EXPECT_EQ(should_use_proxy_video(asset_with(d.metadata)), d.proxy);
    EXPECT_EQ(should_use_compatible_video_preview(asset_with(d.metadata)), d.preview);
  }
  // A file with no indexed asset gets the same two answers as the row with empty metadata.
  EXPECT_FALSE(should_use_proxy_video(std::nullopt));
  EXPECT_FALSE(should_use_compatible_video_preview(std::nullopt));
}

TEST(PlaybackPaths, ProxyKeepsTheSourceExtensionSoTwinsNeverShareOne) {
  const fs::path root = "/w";
  auto mov = proxy_video_output_path(root, "clips/a.mov");
  // Outer slashes are dropped before the path is joined, then ".mp4" is appended to the whole
  // name. Replacing the extension instead would send a.mov and a.mp4 to the same a.mp4.
  auto mp4 = proxy_video_output_path(root, "/clips/a.mp4/");
  ASSERT_TRUE(mov && mp4);
  EXPECT_EQ(*mov, fs::path("/w/.brelvo/proxy/v2/clips/a.mov.mp4"));
  EXPECT_EQ(*mp4, fs::path("/w/.brelvo/proxy/v2/clips/a.mp4.mp4"));
  // A ".." segment is refused, not resolved, even where the result would stay inside the workspace
  // as it does here.
  EXPECT_EQ(proxy_video_output_path(root, "clips/../a.mov").error(),
            "Workspace relative path contains invalid segments");
  // Nothing is left of this path once blanks and slashes are gone, so it counts as empty.
  EXPECT_EQ(proxy_video_output_path(root, " / ").error(), "Workspace relative path cannot be empty");
  // Previews hash the path exactly as received.
  EXPECT_NE(video_preview_output_path(root, "clips/a.mov"), video_preview_output_path(root, "/clips/a.mov"));
  EXPECT_EQ(video_preview_output_path(root, "a").parent_path(), fs::path("/w/.brelvo/previews"));
  // Only the length is checked: 18 fixed characters plus 16 for the hash give 34, even for a
  // one-letter path.
  EXPECT_EQ(video_preview_output_path(root, "a").filename().string().size(),
            std::string("video-preview-.mp4").size() + 16);
}

TEST(PlaybackPaths, FreshnessComparesModificationTimes) {
  testkit::TempDir tmp;
  const fs::path src = tmp / "src.mov", derived = tmp / "derived.mp4";
  testkit::write_file(src, "s");
  EXPECT_TRUE(*should_regenerate_video_preview(src, derived));  // missing
  testkit::write_file(derived, "d");
  // The derived file is given the source's exact time, since two writes in quick succession may or
  // may not end up with equal times.
  const auto t = fs::last_write_time(src);
  fs::last_write_time(derived, t);
  EXPECT_FALSE(*should_regenerate_video_preview(src, derived));  // equal times are fresh
  // The result wraps an optional: an absent or stale proxy is a success holding no path, and an
  // error is kept for a failed check.
  EXPECT_EQ(existing_proxy_video_path(src, derived)->value(), derived);
  fs::last_write_time(derived, t - std::chrono::seconds(1));
  EXPECT_TRUE(*should_regenerate_video_preview(src, derived));
  EXPECT_FALSE(existing_proxy_video_path(src, derived)->has_value());
  // The derived file still exists here, but without a source time there is nothing to compare, so
  // the answer is an error and not true or false.
  fs::remove(src);
  EXPECT_NE(
      should_regenerate_video_preview(src, derived).error().find("Failed to inspect source video modification time"),
      std::string::npos);
}

TEST(ProxyVideo, ProgressLinesAndProxyNames) {
  using create_proxy_video::parse_ffmpeg_progress_percent;
  // The duration is in milliseconds, and an empty percent means that the line yields no
  // percentage.
  struct Line {
    const char* line;
    std::optional<std::int64_t> duration;
    std::optional<int> percent;
  };
  // Both time keys carry microseconds, so 5000000 is 5000 ms, or 50 percent of 10000 ms. The
  // 99000000 row would come to 990 percent and is held at 99, and a negative time is held at 0. A
  // zero or absent duration gives no percentage, and neither does a number too large for 64 bits.
  const Line lines[] = {
      {"out_time_us=5000000", 10000, 50},
      {"out_time_ms=5000000", 10000, 50},
      {"out_time_us=+5000000", 10000, 50},
      {"out_time_us=N/A", 10000, {}},
      {"out_time_us=", 10000, {}},
      {"out_time_us=-", 10000, {}},
      {"out_time_us=99000000", 10000, 99},
      {"out_time_us=-5", 10000, 0},
      {"out_time_us=5000000", 0, {}},
      {"out_time_us=5000000", {}, {}},
      {"frame=12", 10000, {}},
      {"out_time_us=99999999999999999999", 10000, {}},
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(l.line);
    auto got = parse_ffmpeg_progress_percent(l.line, l.duration);
    EXPECT_EQ(got.has_value(), l.percent.has_value());
    // The check above lets the test go on after a mismatch, so both optionals are tested before
    // they are read.
    if (got && l.percent) {
      EXPECT_EQ(*got, *l.percent);
    }
  }
  EXPECT_TRUE(create_proxy_video::ensure_mp4_path("/w/clip.MP4"));
  // The last extension decides, so "clip.mp4.part" fails. "/w/.mp4" fails too, because a name that
  // consists of a leading dot and letters has no extension.
  for (const char* bad : {"/w/clip.mov", "/w/clip.mp4.part", "/w/clip", "/w/.mp4"}) {
    EXPECT_EQ(create_proxy_video::ensure_mp4_path(bad).error(),
              std::string("Proxy video path must use an .mp4 extension: ") + bad);
  }
}

class PlaybackTest : public ViewsTest {
 protected:
  std::vector<json::Value> play(const std::string& relative_path) {
    return run(request("get_workspace_video_playback_path", {{"workspaceId", 1}, {"relativePath", relative_path}}));
  }
  // A helper that returns a value cannot use ASSERT, so a wrong count is recorded as a failure and
  // the empty case is caught before a[0] is read.
  std::string answer(const std::vector<json::Value>& lines) {
    auto a = texts(lines);
    EXPECT_EQ(a.size(), 1u);
    return a.empty() ? std::string() : a[0];
  }
  // Several plays in one run of the harness (each start costs seconds on a
  // loaded machine); their answers in order, as `answer` gives them.
  std::vector<json::Value> play_all(const std::vector<std::string>& relative_paths) {
    std::string requests;
    for (const auto& p : relative_paths) {
      requests += request("get_workspace_video_playback_path", {{"workspaceId", 1}, {"relativePath", p}});
    }
    return run(requests);
  }
  // Failures get the prefix "error: ", which lets a test compare successes and failures as plain
  // strings. Progress events among the lines are left out.
  static std::vector<std::string> texts(const std::vector<json::Value>& lines) {
    std::vector<std::string> out;
    for (const auto& a : answers(lines)) {
      out.push_back(a.contains("ok") ? a["ok"].get<std::string>() : "error: " + a["error"].get<std::string>());
    }
    return out;
  }
  // This is an UPDATE, so it changes nothing when the index stored no such key for the file. The
  // value goes into the SQL as written and must not contain a single quote.
  void set_metadata(const std::string& relative_path, const std::string& key, const std::string& value) {
    auto pool = content();
    exec(pool, "UPDATE media_file_metadata SET metadata_value = '" + value + "' WHERE metadata_key = '" + key +
                   "' AND media_file_id = " + std::to_string(media_id(relative_path)));
    pool.close();
  }
};

TEST_F(PlaybackTest, SourcePreviewAndProxyWithRealFfmpeg) {
  ASSERT_TRUE(make_video(root / "clip.mp4"));
  ASSERT_TRUE(make_video(root / "clip.mov"));
  ASSERT_TRUE(make_video(root / "loose.mp4"));
  lightweight_index({"clip.mp4", "clip.mov"});

  // Plain H.264 in MP4 and a file without an index play from the source;
  // H.264 in MOV gets a compatible preview.
  const auto first = texts(play_all({"clip.mp4", "loose.mp4", "../clip.mp4", "clip.mov"}));
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], (root / "clip.mp4").string());
  EXPECT_EQ(first[1], (root / "loose.mp4").string());
  EXPECT_EQ(first[2], "error: Workspace relative path contains invalid segments");
  const std::string preview = first[3];
  ASSERT_EQ(fs::path(preview).parent_path(), root / ".brelvo" / "previews");
  ASSERT_TRUE(fs::is_regular_file(preview));
  // Made once: the next runs return it as it is.
  const auto made = fs::last_write_time(preview);

  // A 4K source gets a proxy, with its progress events, recorded on the row.
  set_metadata("clip.mp4", "width", "3840");
  // The decision reads the stored width, so the clip itself need not be 4K.
  auto lines = play("clip.mp4");
  const fs::path proxy = root / ".brelvo" / "proxy" / "v2" / "clip.mp4.mp4";
  EXPECT_EQ(answer(lines), proxy.string());
  ASSERT_TRUE(fs::is_regular_file(proxy));
  auto progress = events(lines, "workspace-proxy-video-progress");
  // Four is the shortest full run: started, progress 0, progress 100, completed. The indexing
  // below relies on it.
  ASSERT_GE(progress.size(), 4u);
  // Members in the record's order.
  const std::string started =
      R"({"event":"workspace-proxy-video-progress","payload":{"workspaceId":1,"relativePath":"clip.mp4","progressPercent":0,"phase":"started"}})";
  const std::string completed =
      R"({"event":"workspace-proxy-video-progress","payload":{"workspaceId":1,"relativePath":"clip.mp4","progressPercent":100,"phase":"completed"}})";
  // Searching the raw lines also checks the order of the members.
  EXPECT_NE(std::find(raw.begin(), raw.end(), started), raw.end());
  EXPECT_NE(std::find(raw.begin(), raw.end(), completed), raw.end());
  EXPECT_EQ(progress.front()["phase"], "started");
  EXPECT_EQ(progress[1]["phase"], "progress");
  EXPECT_EQ(progress[1]["progressPercent"], 0);
  EXPECT_EQ(progress[progress.size() - 2]["progressPercent"], 100);
  EXPECT_EQ(progress.back()["phase"], "completed");
  // Covers the events between progress 0 and progress 100, whose percentages must strictly rise.
  // The bound is written as i + 2 so that the unsigned size is never subtracted from; with four
  // events the loop does not run.
  for (std::size_t i = 2; i + 2 < progress.size(); ++i) {
    EXPECT_GT(progress[i]["progressPercent"], progress[i - 1]["progressPercent"]);
    EXPECT_LT(progress[i]["progressPercent"], 100);
  }
  {
    auto pool = content();
    EXPECT_EQ(
        scalar(pool, "SELECT proxy_video_path FROM media_files WHERE id = " + std::to_string(media_id("clip.mp4"))),
        proxy.string());
    // The same unit as the index writes: Unix seconds.
    EXPECT_EQ(scalar(pool, "SELECT updated_at < 100000000000 FROM media_files WHERE id = " +
                               std::to_string(media_id("clip.mp4"))),
              "1");
    pool.close();
  }
  // A fresh proxy is returned at once, whatever the rules say now; the twin
  // MOV never picks up the MP4's proxy, and its preview is not made again.
  set_metadata("clip.mp4", "width", "64");
  lines = play_all({"clip.mp4", "clip.mov"});
  const auto last = texts(lines);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0], proxy.string());
  // No progress events means that no proxy was made again.
  EXPECT_TRUE(events(lines, "workspace-proxy-video-progress").empty());
  EXPECT_EQ(last[1], preview);
  // The same path alone would not prove reuse, because a rebuilt preview would get the same hashed
  // name. The unchanged time does.
  EXPECT_EQ(fs::last_write_time(preview), made);
}

TEST_F(PlaybackTest, FailedPreviewLeavesNoFileBehind) {
  ASSERT_TRUE(make_video(root / "broken.mov"));
  lightweight_index({"broken.mov"});
  // Overwritten only after indexing, so the stored metadata still describes H.264 in MOV and the
  // request gets as far as making a preview.
  testkit::write_file(root / "broken.mov", std::string(4096, 'x'));  // no longer a video
  const std::string a = answer(play("broken.mov"));
  // A search from the end limited to position 0 is a prefix test; the text after the colon is left
  // open.
  EXPECT_EQ(a.rfind("error: Failed to create compatible video preview for " + (root / "broken.mov").string() + ": ", 0),
            0u)
      << a;
  const fs::path previews = root / ".brelvo" / "previews";
  // Must hold before the next check, since is_empty throws on a missing folder.
  ASSERT_TRUE(fs::is_directory(previews));
  EXPECT_TRUE(fs::is_empty(previews));
}

TEST_F(PlaybackTest, AudioWithAHugeBitRateCannotHaveAProxy) {
  ASSERT_TRUE(make_wav(root / "voice.wav"));
  lightweight_index({"voice.wav"});
  auto pool = content();
  // Deleting and inserting gives exactly one row whether or not the index stored a bit rate for
  // the audio file; an UPDATE would depend on it. The value 60000 is above the 50000 limit, so the
  // proxy rule says yes and the refusal comes from the media type.
  exec(pool, "DELETE FROM media_file_metadata WHERE metadata_key = 'bitrate_kbps'");
  exec(pool,
       "INSERT INTO media_file_metadata (media_file_id, metadata_key, metadata_value, value_type, "
       "created_at, updated_at) VALUES (" +
           std::to_string(media_id("voice.wav")) + ", 'bitrate_kbps', '60000', 'number', 0, 0)");
  pool.close();
  EXPECT_EQ(answer(play("voice.wav")), "error: Media file " + std::to_string(media_id("voice.wav")) +
                                           " is not a video and cannot generate a proxy");
}

}  // namespace
}  // namespace brelvo::views_test
