/*
 * Cuts shots out of one source file, either joined into a single MP4 or as one MP4 per shot, by
 * handing each output to the media export. Both public entries lead to run, which has the guard
 * check source and folder, normalizes the name and the shots, and then starts the exports one
 * after another. The first error, including one from the progress sink, ends the work, and files
 * finished before it stay in place.
 */
#include "core/export/shot_export.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/text.hpp"
#include "locales/locales.hpp"

namespace fs = std::filesystem;

namespace brelvo::export_shots {
namespace {

Status report(const ShotProgressSink& sink, std::uint8_t percent, std::uint32_t current, std::uint32_t total,
              std::string message) {
  if (!sink) return ok_status();
  return sink(ExportShotsProgressEvent{percent, current, total, std::move(message)});
}

// Three decimals keep every millisecond: 1234 becomes "1.234" and 5 becomes "0.005".
std::string ms_seconds(std::int32_t ms) { return fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0); }

export_guard::FolderTexts shot_texts() {
  return {[](const std::string& path, const std::string& e) {
            return locales::message_with_args("export_shots.error.create_output_directory_failed",
                                              {{"path", path}, {"error", e}});
          },
          export_media::media_export_texts().finalize_failed};
}

Result<ExportShotsResult> run(const brelvo::workspace::WorkspaceFile& checked, const ExportShotsRequest& request,
                              const ShotProgressSink& sink, const export_guard::ExportGuard& guard,
                              const std::optional<ffmpeg_render::RenderTools>& tools) {
  BRELVO_TRY(fs::path folder, resolve_output_directory(request.output_directory));
  // The source's place and the folder's are checked before the folder is
  // made.
  {
    // Both objects live only in this block and are released before the exports, which go through
    // the guard again. What remains is the path the guard answered, and the outputs are built on
    // that instead of the request's text.
    BRELVO_TRY(export_guard::SourceFile source, guard.open_source(checked));
    BRELVO_TRY(export_guard::OutputFolder held, guard.open_folder(folder, source, shot_texts()));
    folder = held.path();
  }
  BRELVO_TRY(std::string stem, normalize_file_stem(request.file_name));
  BRELVO_TRY(std::vector<ExportShotInput> shots, normalize_shots(request.shots));
  const auto total = static_cast<std::uint32_t>(shots.size());
  BRELVO_CHECK(report(sink, 0, 0, total, locales::message("export_shots.progress.preparing")));

  // completed and runs place this export's share on the percentage scale, while current is the
  // shot number shown beside it. They differ when shots are merged, as a single run then stands
  // for all shots.
  const auto export_one = [&](const fs::path& output, std::vector<export_media::ExportSegmentInput> segments,
                              std::size_t completed, std::size_t runs,
                              std::uint32_t current) -> Result<export_media::ExportMediaResult> {
    export_media::ExportMediaRequest media;
    media.media_file_path = request.media_file_path;
    media.output_file_path = text::from_utf8_lossy(output.native());
    media.mode = export_media::ExportMode::Highlight;
    media.segments = std::move(segments);
    media.format = "mp4";
    const export_media::ProgressCallback progress = [&](const export_media::ExportProgressEvent& e) {
      return report(sink, mapped_percent(e.progress_percent, completed, runs), current, total, e.message);
    };
    return tools ? export_media::export_media_with_progress(checked, media, progress, guard, *tools)
                 : export_media::export_media_with_progress(checked, media, progress, guard);
  };

  ExportShotsResult result;
  if (request.merge_shots) {
    std::vector<export_media::ExportSegmentInput> segments;
    for (const auto& s : shots) segments.push_back(to_segment(s));
    // With one run and none completed, the media export's percentages pass unchanged, its own 100
    // included, so this branch returns without a closing report.
    BRELVO_TRY(auto done, export_one(folder / (stem + ".mp4"), std::move(segments), 0, 1, total));
    result.output_file_paths.push_back(std::move(done.output_file_path));
    return result;
  }
  for (std::size_t i = 0; i < shots.size(); ++i) {
    BRELVO_TRY(auto done, export_one(folder / shot_output_name(stem, shots[i]), {to_segment(shots[i])}, i,
                                     shots.size(), static_cast<std::uint32_t>(i + 1)));
    result.output_file_paths.push_back(std::move(done.output_file_path));
  }
  BRELVO_CHECK(report(sink, 100, total, total, locales::message("export_shots.progress.completed")));
  return result;
}

}  // namespace

Result<fs::path> resolve_output_directory(std::string_view output_directory) {
  const std::string trimmed(text::trim(output_directory));
  if (trimmed.empty()) return err(locales::message("export_shots.error.output_directory_required"));
  return fs::path(trimmed);
}

Result<std::string> normalize_file_stem(std::string_view file_name) {
  const auto invalid = [] { return err(locales::message("export_shots.error.invalid_file_name")); };
  std::string trimmed(text::trim(file_name));
  if (trimmed.empty()) return invalid();
  // One component; a single trailing slash is allowed.
  if (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // "clip/" has become "clip" by now, while "/", "clip//" and "a/b" still hold a slash and are
  // refused, so the result stays a single name inside the folder.
  if (trimmed.empty() || trimmed.find('/') != std::string::npos || trimmed == "." || trimmed == "..") {
    return invalid();
  }
  const fs::path name(trimmed);
  // Only the last extension goes, so "clip.v1.mp4" gives "clip.v1". The second trim matters for
  // "clip .mp4", whose stem ends in a space.
  const std::string stem = name.stem().native();
  if (stem.empty() || !text::is_valid_utf8(stem)) return invalid();
  const std::string out(text::trim(stem));
  if (out.empty()) return invalid();
  return out;
}

Result<std::vector<ExportShotInput>> normalize_shots(const std::vector<ExportShotInput>& shots) {
  if (shots.empty()) return err(locales::message("export_shots.error.no_shots"));
  std::vector<ExportShotInput> sorted = shots;
  // Ordered by start, then by index; the stable sort keeps the request's order for shots equal in
  // both.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ExportShotInput& a, const ExportShotInput& b) {
    return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.shot_index < b.shot_index;
  });
  // One bad range refuses the whole list, so nothing is rendered from a partly valid request. An
  // end equal to its start is an empty shot and is refused too.
  for (const auto& s : sorted) {
    if (s.shot_index < 0 || s.start_ms < 0 || s.end_ms <= s.start_ms) {
      return err(locales::message("export_shots.error.invalid_shot_range"));
    }
  }
  return sorted;
}

export_media::ExportSegmentInput to_segment(const ExportShotInput& shot) {
  return {ms_seconds(shot.start_ms), ms_seconds(shot.end_ms)};
}

// 3723004 ms gives "01-02-03-004". Hours are not wrapped into days and take more digits from 100
// on.
std::string format_shot_time(std::int64_t ms) {
  if (ms < 0) ms = 0;
  return fmt::format("{:02}-{:02}-{:02}-{:03}", ms / 3'600'000, (ms % 3'600'000) / 60'000, (ms % 60'000) / 1000,
                     ms % 1000);
}

// A shot from 1500 to 4000 ms gets the ending "_00-00-01-500_00-00-04-000.mp4".
std::string shot_output_name(std::string_view stem, const ExportShotInput& shot) {
  return export_guard::fitted_file_name(
      stem, fmt::format("_{}_{}.mp4", format_shot_time(shot.start_ms), format_shot_time(shot.end_ms)));
}

// Each run owns an equal share of the scale whatever its length: half of the second of four runs
// is (0.5 + 1) / 4, or 37.5 percent, reported as 38. The cap applies before the value is narrowed
// to 8 bits, and no runs gives 0 instead of a division by zero.
std::uint8_t mapped_percent(std::uint8_t p, std::size_t completed, std::size_t runs) {
  if (runs == 0) return 0;
  const double v = (static_cast<double>(p) / 100.0 + static_cast<double>(completed)) / static_cast<double>(runs) * 100.0;
  return static_cast<std::uint8_t>(std::min(100.0, text::round_half_away_from_zero(v)));
}

Result<ExportShotsResult> export_shots_with_progress(const brelvo::workspace::WorkspaceFile& source,
                                                     const ExportShotsRequest& request, const ShotProgressSink& sink,
                                                     const export_guard::ExportGuard& guard) {
  // Without tools, each export uses the media export's overload that takes none.
  return run(source, request, sink, guard, std::nullopt);
}

Result<ExportShotsResult> export_shots_with_progress(const brelvo::workspace::WorkspaceFile& source,
                                                     const ExportShotsRequest& request, const ShotProgressSink& sink,
                                                     const export_guard::ExportGuard& guard,
                                                     const ffmpeg_render::RenderTools& tools) {
  return run(source, request, sink, guard, tools);
}

}  // namespace brelvo::export_shots
