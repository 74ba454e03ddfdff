#include "core/export/frame_export.hpp"

#include <chrono>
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
#include "locales/locales.hpp"

namespace fs = std::filesystem;

namespace brelvo::export_frame {
namespace {

std::string shown(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

std::string path_error(std::string_view key, std::string_view path, std::string_view error) {
  return locales::message_with_args(key, {{"path", std::string(path)}, {"error", std::string(error)}});
}

Result<std::string> run(const export_media::ExportVideoFrameRequest& request, const std::optional<fs::path>& given) {
  const double t = request.timestamp_seconds;
  if (!std::isfinite(t) || t < 0.0) return err(locales::message("export_frame.error.invalid_timestamp"));
  std::error_code ec;
  const fs::path source = fs::canonical(fs::path(request.media_file_path), ec);
  if (ec) return err(path_error("export_frame.error.invalid_media_path", request.media_file_path, ec.message()));
  if (!fs::is_regular_file(source, ec)) {
    return err(locales::message_with_args("export_frame.error.media_not_file", {{"path", shown(source)}}));
  }
  const std::string folder(text::trim(request.output_directory));
  if (folder.empty()) return err(locales::message("export_frame.error.output_directory_required"));
  fs::create_directories(folder, ec);
  if (ec) return err(path_error("export_frame.error.create_output_directory_failed", folder, ec.message()));

  const std::string stem_raw = source.stem().native();
  const std::string stem =
      text::is_valid_utf8(stem_raw) && !text::trim(stem_raw).empty() ? stem_raw : std::string("video");
  const fs::path output = fs::path(folder) / fmt::format("{}_{}.png", stem, frame_timestamp_file_component(t));
  fs::path ffmpeg;
  if (given) {
    ffmpeg = *given;
  } else {
    BRELVO_TRY(ffmpeg, find_ffmpeg_binary::find_ffmpeg_binary());
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const fs::path temporary = output.parent_path() / fmt::format(".{}-{}.png", stem, ns < 0 ? 0 : ns);
  process::Options options;
  options.stdout_mode = process::Stdio::Null;
  options.die_with_parent = true;
  auto out = process::run_capture({shown(ffmpeg), "-protocol_whitelist", "file", "-i",
                                   ffmpeg_render::file_address(source), "-ss", fmt::format("{:.6f}", t), "-frames:v",
                                   "1", "-update", "1", "-y", ffmpeg_render::file_address(temporary)},
                                  options);
  if (!out) return err(path_error("export_frame.error.ffmpeg_start_failed", shown(source), out.error()));
  if (!out->status.success()) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return err(path_error("export_frame.error.ffmpeg_failed", shown(source), text::from_utf8_lossy(out->stderr_text)));
  }
  if (!ffmpeg_render::wrote_output(temporary)) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return err(locales::message_with_args("export_frame.error.no_frame_written",
                                          {{"path", shown(source)}, {"timestamp", fmt::format("{:.3f}", t)}}));
  }
  if (Status s = ffmpeg_render::replace_target(temporary, output); !s) {
    return err(path_error("export_frame.error.ffmpeg_failed", shown(source), s.error()));
  }
  return shown(output);
}

}  // namespace

std::string frame_timestamp_file_component(double seconds) {
  const double s = std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0);
  const double ms_d = text::round_half_away_from_zero(s * 1000.0);
  const std::uint64_t ms = ms_d >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(ms_d);
  return fmt::format("{:02}-{:02}-{:02}-{:03}", ms / 3'600'000, (ms % 3'600'000) / 60'000, (ms % 60'000) / 1000,
                     ms % 1000);
}

Result<std::string> export_video_frame(const export_media::ExportVideoFrameRequest& request) {
  return run(request, std::nullopt);
}

Result<std::string> export_video_frame(const export_media::ExportVideoFrameRequest& request, const fs::path& ffmpeg) {
  return run(request, ffmpeg);
}

}  // namespace brelvo::export_frame
