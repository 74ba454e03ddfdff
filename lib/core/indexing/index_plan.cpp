/*
 * Turns the indexing settings into switches, a folder into a sorted list of media files, and a
 * run's finished work into progress events. The media type rests on the lower-cased extension
 * alone, and both the folder walk and the path tests go through the same lookup, so they agree on
 * what counts as media. A file's unit total comes from its media type and switches; the reporter
 * later caps what a run reports at the total held in its context. No state is kept between calls.
 */
#include "core/indexing/index_plan.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "core/indexing/index_record.hpp"
#include "core/indexing/progress_event.hpp"
#include "locales/locales.hpp"

namespace brelvo::indexing {

namespace fs = std::filesystem;

namespace {

// A value of another JSON type counts as absent: the string "true" or the number 1 gives the
// fallback, not true.
bool read_flag(const json::Value* settings, const char* key, bool fallback) {
  if (!settings || !settings->is_object()) return fallback;
  auto it = settings->find(key);
  if (it == settings->end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

// Entries are lower case and without the dot, because the lookup compares them exactly.
constexpr std::array<std::string_view, 10> kVideoExtensions = {"mp4", "mov", "mkv", "avi", "webm",
                                                               "m4v", "flv", "wmv", "mpg", "mpeg"};
constexpr std::array<std::string_view, 9> kAudioExtensions = {"mp3", "wav",  "m4a",  "aac", "flac",
                                                              "ogg", "opus", "aiff", "wma"};

std::string io_error(std::string_view key, const fs::path& path, const std::error_code& ec) {
  return locales::message_with_args(key, {{"path", display_path(path)}, {"error", ec.message()}});
}

// Appends to `out` as it goes, so after an error `out` holds what was found up to then.
Status walk(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return err(io_error("index.error.read_workspace_directory_failed", folder, ec));
  // A failed step may leave the iterator at its end, which closes the loop without an error, so
  // `ec` is tested again after the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    const std::string name = text::from_utf8_lossy(entry.filename().native());
    // Tested before the entry's status is read, so a hidden folder such as the workspace's own
    // ".brelvo" is neither examined nor entered.
    if (!name.empty() && name.front() == '.') continue;
    // The status is that of the link itself, so a linked folder is not entered and cannot lead the
    // walk in circles. A link with a media extension is still collected.
    fs::file_status st = fs::symlink_status(entry, ec);
    if (ec) return err(io_error("index.error.read_workspace_entry_metadata_failed", entry, ec));
    if (fs::is_directory(st)) {
      BRELVO_CHECK(walk(entry, out));
    } else if (detect_media_type(file_extension(entry))) {
      out.push_back(entry);
    }
  }
  if (ec) return err(io_error("index.error.read_workspace_entry_failed", folder, ec));
  return ok_status();
}

}  // namespace

bool configured_auto_video_understanding(const json::Value* settings) {
  return read_flag(settings, "autoVideoUnderstanding", true);
}
bool configured_auto_analyze_sound_events(const json::Value* settings) {
  return read_flag(settings, "autoAnalyzeSoundEvents", false);
}
bool configured_auto_recognize_speaker_emotions(const json::Value* settings) {
  return read_flag(settings, "autoRecognizeSpeakerEmotions", true);
}
std::optional<std::uint32_t> configured_scene_detection_sample_fps(const json::Value* settings) {
  if (settings && settings->is_object()) {
    auto it = settings->find("sceneDetectionMode");
    // The match is case-sensitive: "Precise" gives the default rate.
    if (it != settings->end() && it->is_string() && it->get<std::string>() == "precise") return std::nullopt;
  }
  return kDefaultSceneSampleFps;
}

std::optional<std::string> detect_media_type(std::optional<std::string_view> extension) {
  if (!extension) return std::nullopt;
  if (std::find(kVideoExtensions.begin(), kVideoExtensions.end(), *extension) != kVideoExtensions.end()) {
    return std::string("video");
  }
  if (std::find(kAudioExtensions.begin(), kAudioExtensions.end(), *extension) != kAudioExtensions.end()) {
    return std::string("audio");
  }
  return std::nullopt;
}

bool is_supported_media_path(const fs::path& path) { return detect_media_type(file_extension(path)).has_value(); }

// An empty optional is unequal to "video", so a path without a known extension gives false.
bool is_supported_video_path(const fs::path& path) { return detect_media_type(file_extension(path)) == "video"; }

Result<std::vector<fs::path>> collect_media_files(const fs::path& folder) {
  std::vector<fs::path> out;
  BRELVO_CHECK(walk(folder, out));
  // std::filesystem::path compares component by component, each byte-wise.
  std::stable_sort(out.begin(), out.end());
  return out;
}

// A video with faces and understanding takes 6 + 101 + 102 + 24 = 233 units; audio with sound
// events takes 6 + 100 = 106. The face and understanding switches add nothing unless the type is
// "video".
std::uint32_t index_steps_for_media_type(std::string_view media_type, bool faces, bool understanding, bool sound_events,
                                         bool emotions) {
  std::uint32_t units = 6;
  if (media_type == "video") {
    units += 101;
    if (faces) units += 102;
    if (understanding) units += 24;
  }
  if (sound_events) units += 100;
  if (emotions) units += 100;
  return units;
}

std::optional<std::int64_t> modified_timestamp(fs::file_time_type modified) {
  auto sys = std::chrono::file_clock::to_sys(modified);
  // The cast cuts toward zero, so a time less than a second before 1970 becomes 0 and is kept.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  if (secs < 0) return std::nullopt;
  return secs;
}

fs::path workspace_hidden_database_path(const fs::path& root) { return root / ".brelvo" / "db.sqlite"; }

Status report_file_progress(const IndexProgressContext& ctx, std::uint32_t units, std::string_view label) {
  if (!ctx.sink) return ok_status();
  const std::uint32_t done = std::min(ctx.file_total_units, units);
  IndexProgressEvent event;
  if (ctx.batch) {
    // The position is counted across the whole batch: with 214 units before this file and 6 done
    // in it, the event carries 220 against the batch's total steps.
    event = build_index_progress_event(ctx.workspace_id, kPhaseFileProgress, ctx.batch->discovered, ctx.batch->indexed,
                                       ctx.batch->failed, ctx.batch->total_steps,
                                       static_cast<std::int32_t>(ctx.units_before + done), ctx.current_file_path,
                                       ctx.current_media_type, std::string(label), std::nullopt);
  } else {
    event = build_index_progress_event(ctx.workspace_id, kPhaseFileProgress, 1, 0, 0,
                                       static_cast<std::int32_t>(ctx.file_total_units), static_cast<std::int32_t>(done),
                                       ctx.current_file_path, ctx.current_media_type, std::string(label), std::nullopt);
  }
  return ctx.sink->report(event);
}

}  // namespace brelvo::indexing
