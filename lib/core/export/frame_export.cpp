/*
 * Writes one picture of a video as a PNG file and returns its path. Both public overloads lead to
 * run, which checks the time, opens the source and then the output through the guard, finds
 * ffmpeg, and lets it write to a temporary name. If that leaves no bytes although the time lies
 * inside the duration, a second pass looks for the last picture before it. Only a temporary file
 * that holds bytes is committed, so the guard must hold source and output open until the end.
 */
#include "core/export/frame_export.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/text.hpp"
#include "core/export/ffmpeg_render.hpp"
#include "core/ffmpeg/ffmpeg_binary.hpp"
#include "core/media_probe/media_probe.hpp"
#include "locales/locales.hpp"

namespace fs = std::filesystem;

namespace brelvo::export_frame {
namespace {

std::string shown(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

std::string path_error(std::string_view key, std::string_view path, std::string_view error) {
  return locales::message_with_args(key, {{"path", std::string(path)}, {"error", std::string(error)}});
}

export_guard::FolderTexts frame_texts() {
  return {[](const std::string& path, const std::string& e) {
            return path_error("export_frame.error.create_output_directory_failed", path, e);
          },
          [](const std::string& path, const std::string& e) {
            return path_error("export_frame.error.ffmpeg_failed", path, e);
          }};
}

// How far before the asked time the last frame is looked for.
constexpr double kLastFrameWindowSeconds = 2.0;

// Whether `t` lies inside the file's duration, as the probe gives it.
bool inside_duration(const fs::path& media, double t) {
  auto probe = media_probe::MediaProbe::from_path(media);
  // A failed probe or an unknown duration counts as outside, so no second pass is made. The
  // comparison is strict: for 8000 ms, 7.99 s is inside and 8.0 s is not.
  return probe && probe->duration_ms && t * 1000.0 < static_cast<double>(*probe->duration_ms);
}

Result<std::string> run(const brelvo::workspace::WorkspaceFile& checked,
                        const export_media::ExportVideoFrameRequest& request, const export_guard::ExportGuard& guard,
                        const std::optional<fs::path>& given) {
  const double t = request.timestamp_seconds;
  // Refused before any file is opened; NaN needs the isfinite test, since it would pass t < 0.0.
  if (!std::isfinite(t) || t < 0.0) return err(locales::message("export_frame.error.invalid_timestamp"));
  const fs::path& canonical = checked.path();
  BRELVO_TRY(export_guard::SourceFile source, guard.open_source(checked));
  // A name of blanks alone trims to empty and counts as not given; the folder is then used.
  const std::string named = request.output_file_path ? std::string(text::trim(*request.output_file_path)) : "";
  const std::string folder(text::trim(request.output_directory));
  // Either one is enough, and the file name wins when both are given.
  if (folder.empty() && named.empty()) return err(locales::message("export_frame.error.output_directory_required"));
  std::optional<export_guard::OutputFile> opened;
  if (!named.empty()) {
    // The file named in the save dialog, a PNG whatever the name says.
    fs::path file(named);
    // "shot" becomes "shot.png", while "shot.jpg" keeps its name although the picture in it is a
    // PNG.
    if (!file.has_extension() || file.stem().empty()) file += ".png";
    BRELVO_TRY(opened, guard.open_output(file, source, frame_texts()));
  } else {
    BRELVO_TRY(export_guard::OutputFolder held, guard.open_folder(folder, source, frame_texts()));
    const std::string stem_raw = canonical.stem().native();
    // A stem that is blank or not valid UTF-8 is replaced by "video", so the name always has a
    // readable part before the time.
    const std::string stem =
        text::is_valid_utf8(stem_raw) && !text::trim(stem_raw).empty() ? stem_raw : std::string("video");
    // For "clip.mp4" at 83.25 s the name asked for is "clip_00-01-23-250.png"; the suffix is
    // passed apart from the stem.
    BRELVO_TRY(opened, held.file(export_guard::fitted_file_name(
                           stem, fmt::format("_{}.png", frame_timestamp_file_component(t)))));
  }
  export_guard::OutputFile& out = *opened;
  fs::path ffmpeg;
  if (given) {
    ffmpeg = *given;
  } else {
    // Looked up only after the request and output have been accepted, so a bad time or folder is
    // reported ahead of a missing ffmpeg.
    BRELVO_TRY(ffmpeg, ffmpeg::find_ffmpeg_binary());
  }
  auto started = out.start_temporary("png");
  if (!started) return err(path_error("export_frame.error.ffmpeg_failed", shown(canonical), started.error()));
  const std::string temporary = *started;
  process::Options options;
  options.stdout_mode = process::Stdio::Null;
  options.die_with_parent = true;
  // Runs ffmpeg once with the given input and seek arguments. Both passes write to the same
  // temporary name, which is why "-y" is there, and a success here means only exit code 0: whether
  // a picture was written is checked by the caller.
  const auto cut = [&](std::vector<std::string> timing) -> Status {
    std::vector<std::string> argv = {shown(ffmpeg), std::string(ffmpeg_render::kHideBanner), "-protocol_whitelist",
                                     "file"};
    // The caller supplies "-i" along with "-ss" because their order changes the meaning: "-ss"
    // after the input decodes and drops pictures up to the time, before it seeks in the input.
    argv.insert(argv.end(), timing.begin(), timing.end());
    argv.insert(argv.end(), {"-update", "1", "-y", "file:" + out.child_path(temporary)});
    auto run = process::run_capture(argv, options);
    if (!run) return err(path_error("export_frame.error.ffmpeg_start_failed", shown(canonical), run.error()));
    if (!run->status.success()) {
      out.discard(temporary);
      return err(path_error("export_frame.error.ffmpeg_failed", shown(canonical),
                            ffmpeg_render::failure_line(text::from_utf8_lossy(run->stderr_text))));
    }
    return ok_status();
  };
  // Exit 0 with no picture is possible here, when no frame starts at or after t, so the result is
  // judged by holds_bytes below.
  BRELVO_CHECK(cut({"-i", source.child_address(), "-ss", fmt::format("{:.6f}", t), "-frames:v", "1"}));
  // A time inside the duration but after the start of the last frame (7.99 s
  // of an 8.00 s video) is that last frame: the frames of the last moments
  // are decoded, each written over the one before.
  if (!out.holds_bytes(temporary) && inside_duration(canonical, t)) {
    // Without "-frames:v 1" every picture from the window's start is written, and "-update 1"
    // leaves the last one in the file. For t = 7.99 decoding starts at 5.99 s; for t = 0.5 the
    // start is held at 0.
    BRELVO_CHECK(cut({"-ss", fmt::format("{:.6f}", std::max(0.0, t - kLastFrameWindowSeconds)), "-i",
                      source.child_address(), "-map", "0:v:0"}));
  }
  if (!out.holds_bytes(temporary)) {
    out.discard(temporary);
    return err(locales::message_with_args("export_frame.error.no_frame_written",
                                          {{"path", shown(canonical)}, {"timestamp", fmt::format("{:.3f}", t)}}));
  }
  // The last step, reached only with bytes in the temporary file; an error from the guard is
  // returned as it is.
  BRELVO_CHECK(out.commit(temporary));
  return shown(out.path());
}

}  // namespace

std::string frame_timestamp_file_component(double seconds) {
  // NaN is caught first because std::max cannot be relied on to turn it into 0.
  const double s = std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0);
  const double ms_d = text::round_half_away_from_zero(s * 1000.0);
  // Converting a double beyond the integer's range is undefined, so huge and infinite times become
  // the largest value instead. The literal rounds to 2^64 as a double, the first value that does
  // not fit.
  const std::uint64_t ms = ms_d >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(ms_d);
  // 3725.25 s is 3725250 ms: 1 hour, 2 minutes, 5 seconds and 250 ms, written "01-02-05-250".
  return fmt::format("{:02}-{:02}-{:02}-{:03}", ms / 3'600'000, (ms % 3'600'000) / 60'000, (ms % 60'000) / 1000,
                     ms % 1000);
}

Result<std::string> export_video_frame(const brelvo::workspace::WorkspaceFile& source,
                                       const export_media::ExportVideoFrameRequest& request,
                                       const export_guard::ExportGuard& guard) {
  return run(source, request, guard, std::nullopt);
}

Result<std::string> export_video_frame(const brelvo::workspace::WorkspaceFile& source,
                                       const export_media::ExportVideoFrameRequest& request,
                                       const export_guard::ExportGuard& guard, const fs::path& ffmpeg) {
  return run(source, request, guard, ffmpeg);
}

}  // namespace brelvo::export_frame
