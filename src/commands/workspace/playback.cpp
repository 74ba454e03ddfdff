// The playback path of a workspace video: a fresh proxy, a proxy made now, a
// compatible preview, or the source itself.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "commands/workspace/views.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "core/export/proxy_video.hpp"
#include "core/ffmpeg/ffmpeg_binary.hpp"
#include "core/indexing/index_record.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "models/db/sqlite.hpp"
#include "models/media_files/media_files.hpp"

namespace fs = std::filesystem;

namespace brelvo::commands::workspace {
namespace {

constexpr log::Target kLog{"brelvo::workspace"};

// Folds ASCII letters only and leaves other bytes alone, so UTF-8 text stays intact and the result
// does not depend on the locale. The codec, brand and extension tests below compare against
// lower-case literals and rely on this.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A missing key and an empty value look the same to callers: both come back as an empty string,
// which the number parser turns into 0 and which matches none of the codec tests.
std::string meta(const indexing::IndexedMediaAsset& a, const std::string& key) {
  auto it = a.metadata.find(key);
  return it == a.metadata.end() ? std::string() : it->second;
}

// A signed decimal 64-bit integer with an optional sign; anything else is 0.
std::int64_t parse_i64_or_zero(std::string_view s) {
  // std::from_chars does not accept a leading plus, so one is stripped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return 0;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be consumed: "1920" gives 1920, while "1920px" stops early and gives 0.
  // A value too large for 64 bits also gives 0, because from_chars then reports an error.
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Turns the error_code form of last_write_time into a Result, so callers can add which file,
// source or derived, could not be read.
Result<fs::file_time_type> modified(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return err(ec.message());
  return t;
}

// Binds the fields that stay the same across one proxy run, so each emit needs just a percentage
// and a phase. It keeps a reference to the app and must not outlive it; the relative path is
// copied because it arrives as a view.
class ProxyEvents {
 public:
  ProxyEvents(const AppContext& app, std::int32_t workspace_id, std::string_view relative_path)
      : app_(app), workspace_id_(workspace_id), relative_path_(relative_path) {}
  // Exceptions from the event layer become an error Status, so each caller decides how much a lost
  // event matters. The "started" and "completed" events fail the request, while "progress" results
  // are dropped and a render carries on without them.
  Status emit(std::uint8_t percent, std::string_view phase) const {
    try {
      app_.emit_record(kProxyVideoProgressEvent,
                       ProxyVideoProgressEvent{workspace_id_, relative_path_, percent, std::string(phase)});
    } catch (const std::exception& e) {
      return err(std::string(e.what()));
    }
    return ok_status();
  }

 private:
  const AppContext& app_;
  std::int32_t workspace_id_;
  std::string relative_path_;
};

// The proxy step: renders (or reuses) the proxy and records it on the media
// row. Events: "progress" 0, the renderer's rising percentages, 100.
Status make_proxy(const ActiveWorkspace& ws, const indexing::IndexedMediaAsset& asset, const fs::path& proxy,
                  const ProxyEvents& events) {
  // This result lives only for the if statement. The reads and writes below go through the pool
  // opened next.
  if (auto schema = db::open_database_with_schema(ws.content_db, db::content_schema_sql()); !schema) {
    return err(schema.error());
  }
  auto pool = db::open_single_connection_pool(ws.content_db);
  if (!pool) return err("Failed to open proxy video database: " + pool.error());
  const std::int64_t id = asset.media_file_id;
  std::string file_path, media_type;
  std::optional<std::int64_t> duration_ms;
  {
    // The values needed later are copied into locals declared outside this block. The statement
    // and the connection are released at its end, so no connection is held during a long render
    // and the pool's single one is free for the update at the end.
    auto conn = pool->acquire();
    if (!conn) return err(fmt::format("Failed to load media file record {}: {}", id, conn.error()));
    auto stmt = (*conn)->prepare(
        "SELECT id, file_path, media_type, duration_ms, proxy_video_path FROM media_files WHERE id = ?1 LIMIT 1");
    if (!stmt) return err(fmt::format("Failed to load media file record {}: {}", id, stmt.error()));
    if (Status st = stmt->bind_all(id); !st)
      return err(fmt::format("Failed to load media file record {}: {}", id, st.error()));
    // Two failures are told apart here: an error while stepping, and a query that ran but found no
    // row for this id.
    auto has = stmt->step();
    if (!has) return err(fmt::format("Failed to load media file record {}: {}", id, has.error()));
    if (!*has) return err(fmt::format("Media file {} was not found", id));
    const db::Row row = stmt->row();
    file_path = row.text(1);
    media_type = row.text(2);
    duration_ms = row.opt_i64(3);
  }
  if (media_type != "video") return err(fmt::format("Media file {} is not a video and cannot generate a proxy", id));
  // The row's path is stored data: it must still name a regular file inside
  // this workspace before ffmpeg reads it.
  std::error_code ec;
  // Resolving symlinks before the containment test means a link inside the workspace that points
  // elsewhere is judged by its real target. canonical also fails when the file does not exist, so
  // a stale row stops here.
  const fs::path source = fs::canonical(fs::path(file_path), ec);
  if (ec) return err(fmt::format("Failed to inspect source media file {}: {}", file_path, ec.message()));
  if (!brelvo::workspace::path_is_within(ws.root, source)) {
    return err("Workspace media file escapes the workspace root: " + shown(source));
  }
  if (!fs::is_regular_file(source, ec)) return err("Source media file does not exist or is not a file: " + file_path);
  (void)events.emit(0, "progress");

  BRELVO_CHECK(create_proxy_video::ensure_mp4_path(proxy));
  // Staleness is judged against the file named by the media row, which is also the one rendered,
  // rather than the path the caller resolved.
  BRELVO_TRY(bool regenerate, create_proxy_video::should_regenerate_proxy_video(source, proxy));
  if (!regenerate) {
    kLog.info("Reusing existing proxy video for media_file_id={} path={}", id, shown(proxy));
  } else {
    // The callback runs while the renderer works and ignores emit failures, so a lost progress
    // event does not abort the render. The duration may be absent, as the row's column is
    // nullable.
    BRELVO_TRY(std::string encoder,
               create_proxy_video::render_proxy_video(source, proxy, duration_ms,
                                                      [&](std::uint8_t pct) { (void)events.emit(pct, "progress"); }));
    kLog.info("Proxy video ready for media_file_id={} path={} encoder={}", id, shown(proxy), encoder);
  }
  {
    // Unix seconds, the unit every other writer of media_files uses.
    auto conn = pool->acquire();
    if (!conn) return err(fmt::format("Failed to update proxy video path for media file {}: {}", id, conn.error()));
    // Runs after a reuse as well as after a render, so a row that lacks the path of an existing
    // proxy gets it filled in.
    auto r = (*conn)->execute("UPDATE media_files SET proxy_video_path = ?1, updated_at = ?2 WHERE id = ?3",
                              shown(proxy), indexing::unix_now(), id);
    if (!r) return err(fmt::format("Failed to update proxy video path for media file {}: {}", id, r.error()));
  }
  (void)events.emit(100, "progress");
  pool->close();
  return ok_status();
}

}  // namespace

// Decides from indexed metadata alone, without opening the video. A width of 3840 qualifies, 3839
// does not; a bitrate of 50001 kbps qualifies, 50000 does not. Missing or unreadable numbers count
// as 0 and so never trigger a proxy. HEVC needs "10" somewhere in the codec text too, so "HEVC
// Main 10" matches and "HEVC Main" does not.
bool should_use_proxy_video(const std::optional<indexing::IndexedMediaAsset>& asset) {
  if (!asset) return false;
  const std::int64_t width = parse_i64_or_zero(meta(*asset, "width"));
  const std::int64_t bitrate = parse_i64_or_zero(meta(*asset, "bitrate_kbps"));
  const std::string codec = lower(meta(*asset, "video_codec"));
  return width >= 3840 || bitrate > 50000 || contains(codec, "4:2:2") || contains(codec, "prores") ||
         (contains(codec, "hevc") && contains(codec, "10"));
}

// Asked after the proxy test in the playback path, where 4:2:2 has already been sent to a proxy;
// what gets this far is mainly 4:4:4 and H.264 in a QuickTime container. H.264 with another brand
// and extension returns false and plays from its source.
bool should_use_compatible_video_preview(const std::optional<indexing::IndexedMediaAsset>& asset) {
  if (!asset) return false;
  const std::string codec = lower(meta(*asset, "video_codec"));
  if (contains(codec, "4:2:2") || contains(codec, "4:4:4")) return true;
  if (!contains(codec, "h264")) return false;
  return contains(lower(meta(*asset, "container_brand")), "quicktime") ||
         lower(meta(*asset, "file_extension")) == "mov";
}

// Mirrors the source's folders under the proxy directory and appends ".mp4" to the full name:
// "clips/a.mov" becomes "clips/a.mov.mp4". Keeping the old extension stops a.mov and a.mkv in one
// folder from sharing a proxy. A path that fails normalization is an error.
Result<fs::path> proxy_video_output_path(const fs::path& root, std::string_view relative_path) {
  BRELVO_TRY(std::string normalized, brelvo::workspace::normalize_workspace_relative_path(relative_path));
  return root / ".brelvo" / "proxy" / "v2" / fs::path(normalized + ".mp4");
}

// Previews sit in one flat directory, named by a 16-digit hex hash of the relative path. The text
// is hashed exactly as given, so the same file must be asked for with the same spelling to find
// its earlier preview.
fs::path video_preview_output_path(const fs::path& root, std::string_view relative_path) {
  return root / ".brelvo" / "previews" / fmt::format("video-preview-{:016x}.mp4", hash::siphash13_str(relative_path));
}

// Also serves for proxies, through existing_proxy_video_path. A derived file whose status cannot
// be read, such as a missing one, counts as needing work rather than as an error; an unreadable
// source time is an error.
Result<bool> should_regenerate_video_preview(const fs::path& source, const fs::path& derived) {
  std::error_code ec;
  (void)fs::status(derived, ec);
  if (ec) return true;
  auto src = modified(source);
  if (!src) {
    return err(fmt::format("Failed to inspect source video modification time {}: {}", shown(source), src.error()));
  }
  auto d = modified(derived);
  if (!d)
    return err(fmt::format("Failed to inspect preview video modification time {}: {}", shown(derived), d.error()));
  // Equal times count as fresh. With the derived file at 100, a source at 100 is reused and a
  // source at 101 forces a new one.
  return *d < *src;
}

// An empty optional means there is no usable proxy, whether it is missing, not a regular file, or
// older than the source. An error is kept for times that cannot be read.
Result<std::optional<fs::path>> existing_proxy_video_path(const fs::path& source, const fs::path& proxy) {
  std::error_code ec;
  if (!fs::is_regular_file(proxy, ec)) return std::optional<fs::path>();
  BRELVO_TRY(bool stale, should_regenerate_video_preview(source, proxy));
  if (stale) return std::optional<fs::path>();
  return std::optional<fs::path>(proxy);
}

// ffmpeg writes to a temporary name, and the result is renamed into place only after it exits with
// success. A failed or interrupted run therefore cannot leave a partial file under the preview
// name, which the time check would take for a finished one.
Status create_compatible_video_preview(const fs::path& source, const fs::path& preview) {
  BRELVO_TRY(bool regenerate, should_regenerate_video_preview(source, preview));
  if (!regenerate) return ok_status();
  if (!preview.has_parent_path()) return err("Preview file has no parent directory: " + shown(preview));
  const fs::path dir = preview.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(fmt::format("Failed to create preview directory {}: {}", shown(dir), ec.message()));
  BRELVO_TRY(fs::path ffmpeg, ffmpeg::find_ffmpeg_binary());
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (ns < 0) return err("System clock error while preparing preview: clock before 1970");
  // Placed in the preview's own directory so the rename stays within one file system. The process
  // id and nanosecond clock keep concurrent runs on separate files.
  const fs::path tmp = dir / fmt::format(".video-preview-{}-{}.mp4", static_cast<unsigned>(::getpid()), ns);
  process::Options options;
  options.stdout_mode = process::Stdio::Null;
  auto child = process::Child::spawn(
      {shown(ffmpeg), "-y", "-i", shown(source), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
       "-movflags", "+faststart", "-vf", "scale=1920:-2:force_original_aspect_ratio=decrease,format=yuv420p", "-c:a",
       "aac", "-b:a", "128k", shown(tmp)},
      options);
  if (!child) {
    return err(fmt::format("Failed to start ffmpeg for compatible preview {}: {}", shown(source), child.error()));
  }
  auto status = child->wait();
  if (!status || !status->success()) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    std::string detail = std::string(text::trim(text::from_utf8_lossy(child->stderr_tail())));
    // If waiting itself failed there is no exit status to report, so that error replaces whatever
    // ffmpeg printed.
    if (!status) detail = status.error();
    if (detail.empty()) detail = "ffmpeg exited with a non-zero status";
    return err(fmt::format("Failed to create compatible video preview for {}: {}", shown(source), detail));
  }
  fs::rename(tmp, preview, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return err(fmt::format("Failed to finalize compatible preview {}: {}", shown(preview), ec.message()));
  }
  return ok_status();
}

// Tries the cheapest answer first: a fresh proxy on disk, then making a proxy, then a compatible
// preview, then the source. The render and the transcode run inside this call, so it can take as
// long as they do.
Result<std::string> get_workspace_video_playback_path(const ViewContext& ctx, std::int32_t workspace_id,
                                                      std::string_view relative_path) {
  BRELVO_TRY(ActiveWorkspace ws, load_active_workspace(ctx, workspace_id));
  BRELVO_TRY(auto record, models::media_files::load_indexed_media_asset(ws.content_db, ws.record.id, relative_path));
  // Stays empty when the path has no indexed record. Both metadata tests then answer false, so an
  // unindexed video plays from its source unless a fresh proxy already exists.
  std::optional<indexing::IndexedMediaAsset> asset;
  if (record) {
    BRELVO_TRY(asset, indexing::to_indexed_media_asset(*record));
  }
  BRELVO_TRY(fs::path source, brelvo::workspace::resolve_workspace_media_file_path(ws.root, relative_path));
  BRELVO_TRY(fs::path proxy, proxy_video_output_path(ws.root, relative_path));
  BRELVO_TRY(auto fresh, existing_proxy_video_path(source, proxy));
  if (fresh) return shown(*fresh);
  if (should_use_proxy_video(asset)) {
    const ProxyEvents events(ctx.app, workspace_id, relative_path);
    if (auto s = events.emit(0, "started"); !s) return err("Failed to emit proxy video start event: " + s.error());
    // Dereferencing the asset is valid here because should_use_proxy_video returns false for an
    // empty one.
    BRELVO_CHECK(make_proxy(ws, *asset, proxy, events));
    if (auto s = events.emit(100, "completed"); !s) {
      return err("Failed to emit proxy video completion event: " + s.error());
    }
    return shown(proxy);
  }
  if (should_use_compatible_video_preview(asset)) {
    const fs::path preview = video_preview_output_path(ws.root, relative_path);
    BRELVO_CHECK(create_compatible_video_preview(source, preview));
    return shown(preview);
  }
  return shown(source);
}

}  // namespace brelvo::commands::workspace
