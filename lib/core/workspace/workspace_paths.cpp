/*
 * Turns workspace locations named by callers into checked filesystem paths, and reads indexing and
 * model-folder settings with a fallback for missing values. A relative media path passes through
 * normalisation, the ambiguity check, canonicalisation, containment and the file-type test in that
 * order, each step relying on the earlier ones. The duration probes end in one helper and differ
 * in how the file is tied to its workspace.
 */
#include "core/workspace/workspace_paths.hpp"

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "common/app_context.hpp"
#include "common/text.hpp"
#include "core/media_probe/media_probe.hpp"
#include "core/shot_comprehend/text_fields.hpp"
#include "core/stores/config_store.hpp"
#include "core/workspace/workspace_file.hpp"
#include "models/db/database.hpp"
#include "models/workspace/workspace.hpp"

namespace fs = std::filesystem;

namespace brelvo::workspace {
namespace {

std::string shown(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// Three cases collapse into none: the read failed, nothing is stored, or the stored value is not
// an object. Callers therefore need just one fallback.
std::optional<json::Value> indexing_settings(const AppContext& ctx) {
  auto value = config_store::get_config_value(ctx, "settings.indexing");
  if (!value || !value->has_value() || !(*value)->is_object()) return std::nullopt;
  return **value;
}

// Returns a value only for a real JSON boolean; the string "true" counts as absent. Keeping absent
// apart from false lets each caller choose its own default.
std::optional<bool> indexing_flag(const AppContext& ctx, const char* name) {
  auto settings = indexing_settings(ctx);
  if (!settings) return std::nullopt;
  auto it = settings->find(name);
  if (it == settings->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Expects a path that has already been checked against its workspace. A missing or negative
// duration becomes an error instead of a number, and 1500 ms gives 1.5.
Result<double> probe_duration_seconds(const fs::path& canonical) {
  BRELVO_TRY(media_probe::MediaProbe probe, media_probe::MediaProbe::from_path(canonical));
  if (!probe.duration_ms) return err("Media duration is unavailable");
  const double seconds = static_cast<double>(*probe.duration_ms) / 1000.0;
  if (!std::isfinite(seconds) || seconds < 0.0) return err("Media duration is unavailable");
  return seconds;
}

}  // namespace

// Walks both paths in step, so "/a/bc" is not within "/a/b" although its text starts the same. A
// path that runs out of segments before the root does is outside.
bool path_is_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator of the root shows up as an empty last segment.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Canonicalising comes first, so a missing path fails there and the directory test sees the target
// of a link.
Result<fs::path> resolve_workspace_root_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return err(fmt::format("Failed to resolve workspace directory {}: {}", shown(path), ec.message()));
  auto status = fs::status(canonical, ec);
  if (ec) return err(fmt::format("Failed to inspect workspace directory {}: {}", shown(canonical), ec.message()));
  if (!fs::is_directory(status)) return err("Workspace path must point to a directory: " + shown(canonical));
  return canonical;
}

// Only the root has to exist; whether the database file is there is left to the caller.
Result<fs::path> workspace_content_database_path(const fs::path& workspace_path) {
  BRELVO_TRY(fs::path root, resolve_workspace_root_path(workspace_path));
  return root / models::workspace::kMetadataDirName / "db.sqlite";
}

Result<fs::path> workspace_vector_database_path(const fs::path& workspace_path) {
  BRELVO_TRY(fs::path root, resolve_workspace_root_path(workspace_path));
  return root / models::workspace::kMetadataDirName / "vec.sqlite";
}

Status refuse_nul_in_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return err(std::string(kRelativePathNulError));
  return ok_status();
}

// Checks the segments but returns the trimmed text itself: " /clips//a.mp4/ " gives
// "clips//a.mp4". The "/" trimming also keeps a later join from seeing an absolute path.
Result<std::string> normalize_workspace_relative_path(std::string_view relative_path) {
  std::string_view trimmed = text::trim(relative_path);
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Input made of white space or slashes alone ends here, so the loop below has at least one real
  // segment.
  if (trimmed.empty()) return err("Workspace relative path cannot be empty");
  // A NUL ends the path for the system calls: "..\0x" would act on "..".
  BRELVO_CHECK(refuse_nul_in_path(trimmed));
  // Segments as a path library would see them: repeated separators collapse
  // and inner "." segments vanish, but a leading "." or any ".." is refused.
  bool first = true;
  size_t start = 0;
  // The last segment sets end to the size and start one past it, which ends the loop.
  while (start <= trimmed.size()) {
    size_t end = trimmed.find('/', start);
    if (end == std::string_view::npos) end = trimmed.size();
    std::string_view segment = trimmed.substr(start, end - start);
    if (!segment.empty()) {
      // "./a" and "a/../b" are refused, while "a/./b" passes.
      if (segment == ".." || (segment == "." && first)) {
        return err("Workspace relative path contains invalid segments");
      }
      first = false;
    }
    start = end + 1;
  }
  return std::string(trimmed);
}

// Expects the output of normalize_workspace_relative_path. Folders are listed only for segments
// that hold the replacement character, so ordinary paths return without touching the disk.
Status ensure_unambiguous_relative_path(const fs::path& root, std::string_view normalized) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (normalized.find(kReplacement) == std::string_view::npos) return ok_status();
  fs::path dir = root;
  size_t start = 0;
  while (start <= normalized.size()) {
    size_t end = normalized.find('/', start);
    if (end == std::string_view::npos) end = normalized.size();
    const std::string segment(normalized.substr(start, end - start));
    start = end + 1;
    // Normalised text may still hold empty and "." segments, which name no entry.
    if (segment.empty() || segment == ".") continue;
    if (segment.find(kReplacement) != std::string::npos) {
      std::error_code ec;
      // The error-code forms of the constructor and increment keep a folder that cannot be listed
      // from throwing; the listing just stops.
      for (fs::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec)) {
        const std::string name = it->path().filename().native();  // a copy: filename() is a temporary
        // Only invalid names can collide: a file whose valid name really contains U+FFFD is not a
        // match for itself.
        if (!text::is_valid_utf8(name) && text::from_utf8_lossy(name) == segment) {
          return err(fmt::format(
              "Workspace relative path {} is ambiguous: an entry named alike in {} is not valid UTF-8; rename it "
              "in the file manager first",
              normalized, shown(dir)));
        }
      }
    }
    dir /= segment;
  }
  return ok_status();
}

// `root` must already be canonical, as the containment test compares it with a resolved path.
// Ambiguity is checked before the join, while the caller's segments are still separate from any
// link targets.
Result<fs::path> resolve_workspace_media_file_path(const fs::path& root, std::string_view relative_path) {
  BRELVO_TRY(std::string normalized, normalize_workspace_relative_path(relative_path));
  BRELVO_CHECK(ensure_unambiguous_relative_path(root, normalized));
  // `normalized` never starts with "/", so the join cannot replace the root.
  const fs::path joined = root / fs::path(normalized);
  std::error_code ec;
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return err(fmt::format("Failed to resolve workspace media file {}: {}", shown(joined), ec.message()));
  // The text checks cannot see links, so containment is tested again on the resolved path.
  if (!path_is_within(root, canonical)) {
    return err("Workspace media file escapes the workspace root: " + shown(canonical));
  }
  auto status = fs::status(canonical, ec);
  if (ec) return err(fmt::format("Failed to inspect workspace media file {}: {}", shown(canonical), ec.message()));
  if (!fs::is_regular_file(status)) return err("Workspace media path must point to a file: " + shown(canonical));
  return canonical;
}

// Looks up the workspace record first, so the containment test uses the stored folder and not one
// supplied by the caller.
Result<double> probe_workspace_media_duration_seconds(const fs::path& app_database, std::int32_t workspace_id,
                                                      const fs::path& media_path) {
  BRELVO_TRY(models::workspace::WorkspaceRecord record, models::workspace::load_workspace(app_database, workspace_id));
  // file_unresolved stays empty, so a missing media file keeps the default text; the hidden-folder
  // refusal has no override.
  WorkspaceFile::Refusals refusals;
  refusals.root_unresolved = [](const fs::path&, const std::string& e) {
    return "Failed to resolve workspace path: " + e;
  };
  refusals.outside = [](const fs::path&, const fs::path&) {
    return std::string("Media file must belong to the active workspace");
  };
  BRELVO_TRY(const WorkspaceFile media, WorkspaceFile::inside(fs::path(record.local_path), media_path, refusals));
  return probe_duration_seconds(media.path());
}

Result<double> probe_workspace_media_duration_seconds(const WorkspaceFile& media) {
  return probe_duration_seconds(media.path());
}

Result<double> probe_workspace_media_duration_seconds(std::int32_t workspace_id, const fs::path& media_path) {
  return probe_workspace_media_duration_seconds(db::workspace_database_path(), workspace_id, media_path);
}

bool configured_auto_recognize_faces(const AppContext&) { return false; }

bool configured_auto_video_understanding(const AppContext& ctx) {
  // Comparing with an explicit false makes this default to on: absent or malformed settings give
  // true.
  return indexing_flag(ctx, "autoVideoUnderstanding") != std::optional<bool>(false);
}

bool configured_auto_analyze_sound_events(const AppContext& ctx) {
  // The opposite default: only a stored true turns this on.
  return indexing_flag(ctx, "autoAnalyzeSoundEvents") == std::optional<bool>(true);
}

bool configured_auto_recognize_speaker_emotions(const AppContext& ctx) {
  // On unless a stored false turns it off.
  return indexing_flag(ctx, "autoRecognizeSpeakerEmotions") != std::optional<bool>(false);
}

std::optional<std::uint32_t> configured_scene_detection_sample_fps(const AppContext& ctx) {
  auto settings = indexing_settings(ctx);
  if (settings) {
    auto it = settings->find("sceneDetectionMode");
    // None here is a real answer, no cap, and does not mean that the setting is missing; missing
    // or other values reach the 10 below.
    if (it != settings->end() && it->is_string() && it->get<std::string>() == "precise") return std::nullopt;
  }
  return 10u;
}

// Key frames are embedded with CLIP's image tower, in the space of the shot
// search's CLIP text queries.
std::string configured_video_vectorization_model(const AppContext&) { return "clip-vit-large-patch14.gguf"; }

// A failed read, a value that is not a string and a blank string all fall through to the data
// folder.
std::optional<fs::path> configured_local_model_directory(const AppContext& ctx) {
  auto value = config_store::get_config_value(ctx, config_store::kLocalModelDirectoryKey);
  if (value && value->has_value() && (*value)->is_string()) {
    const std::string configured = (*value)->get<std::string>();
    // `trimmed` is a view into `configured`, so the path is built from a copy while that string is
    // alive.
    std::string_view trimmed = text::trim(configured);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  if (ctx.app_data_dir.empty()) return std::nullopt;
  return ctx.app_data_dir / "models";
}

void synchronize_local_model_directory(const AppContext& ctx,
                                       const std::function<void(const std::optional<fs::path>&)>& set_directory) {
  // An empty setter is skipped; otherwise it is called even when no folder is known, with none as
  // the argument.
  if (set_directory) set_directory(configured_local_model_directory(ctx));
}

std::optional<std::string> normalized_ocr_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string cleaned = shot_comprehend::clean_model_text_field(*text);
  // Tested after cleaning, so text that held only removable content also becomes none.
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

}  // namespace brelvo::workspace
