/*
 * Encodes a source video into a small MP4 with the first H.264 encoder that works, and tells
 * whether an existing one is out of date. One render_proxy_video makes the folder and finds the
 * tools, then hands over to the other, which loops over the encoders. Every attempt writes the
 * same temporary file, which a failed one removes before the next begins. The render calls neither
 * ensure_mp4_path nor should_regenerate_proxy_video, so a caller who needs those checks runs them
 * first.
 */
#include "core/export/proxy_video.hpp"

#include <unistd.h>

#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/export/ffmpeg_render.hpp"

namespace fs = std::filesystem;

namespace brelvo::create_proxy_video {
namespace {

constexpr log::Target kLog{"brelvo::proxy_video"};

std::string shown(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Result<fs::file_time_type> modified(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return err(ec.message());
  return t;
}

// The name must end in .mp4: the arguments carry no -f, so ffmpeg picks the container from the
// extension. The process id and the nanosecond clock keep parallel encodes apart.
fs::path temporary_proxy_path(const fs::path& proxy) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return proxy.parent_path() /
         fmt::format(".proxy-video-{}-{}.mp4", static_cast<unsigned>(::getpid()), ns < 0 ? 0 : ns);
}

}  // namespace

std::vector<std::string> proxy_encode_args(const fs::path& ffmpeg, const fs::path& source, const fs::path& out,
                                           const ffmpeg_render::VideoEncoder& encoder) {
  const bool vaapi = encoder.device.has_value();
  std::vector<std::string> a = {shown(ffmpeg), std::string(ffmpeg_render::kHideBanner), "-y"};
  if (vaapi) a.insert(a.end(), {"-vaapi_device", shown(*encoder.device)});
  // The whitelist keeps ffmpeg to local files. The question mark in 0:a:0? makes sound optional,
  // so a silent source still encodes, while one without a picture fails.
  a.insert(a.end(), {"-protocol_whitelist", "file", "-i", ffmpeg_render::file_address(source), "-progress", "pipe:1",
                     "-nostats", "-map", "0:v:0", "-map", "0:a:0?", "-c:v", encoder.name});
  if (!vaapi) a.insert(a.end(), {"-preset", "fast"});
  a.insert(a.end(), {"-b:v", "2M", "-r", "30", "-c:a", "aac", "-b:a", "128k", "-bf", "0"});
  // The hardware encoder takes frames uploaded to its device.
  if (!vaapi) a.insert(a.end(), {"-pix_fmt", "yuv420p"});
  // The longer side becomes 960 and -2 derives the other, keeping the proportions and an even
  // number: 1920x1080 gives 960x540, 1080x1920 gives 540x960, and a smaller 640x360 is enlarged to
  // 960x540. The quotes stop the commas inside if() from ending the filter. For VA-API the upload
  // comes last, since the filters before it work on frames in ordinary memory.
  a.insert(a.end(), {"-movflags", "+faststart", "-vf",
                     std::string("scale='if(gte(iw,ih),960,-2)':'if(gte(iw,ih),-2,960)',format=yuv420p,setsar=1") +
                         (vaapi ? ",format=nv12,hwupload" : ""),
                     ffmpeg_render::file_address(out)});
  return a;
}

Status ensure_mp4_path(const fs::path& proxy) {
  const std::string name = proxy.filename().native();
  const auto dot = name.rfind('.');
  // The last dot counts, so "a.mp4.tmp" fails; a dot in first place marks a hidden name, so ".mp4"
  // alone fails too.
  if (dot == std::string::npos || dot == 0 || lower_ascii(name.substr(dot + 1)) != "mp4") {
    return err("Proxy video path must use an .mp4 extension: " + shown(proxy));
  }
  return ok_status();
}

Result<bool> should_regenerate_proxy_video(const fs::path& source, const fs::path& proxy) {
  std::error_code ec;
  (void)fs::status(proxy, ec);
  // Answered before the source is looked at, so an unreadable source is an error only when there
  // is a proxy to compare it with.
  if (ec || !fs::exists(proxy, ec)) return true;
  auto src = modified(source);
  if (!src)
    return err(fmt::format("Failed to inspect source video modification time {}: {}", shown(source), src.error()));
  auto prx = modified(proxy);
  if (!prx)
    return err(fmt::format("Failed to inspect proxy video modification time {}: {}", shown(proxy), prx.error()));
  return *src > *prx;
}

std::optional<std::uint8_t> parse_ffmpeg_progress_percent(std::string_view line,
                                                          std::optional<std::int64_t> duration_ms) {
  return ffmpeg_render::parse_ffmpeg_progress_percent(line, duration_ms);
}

Result<std::string> render_proxy_video(const fs::path& source, const fs::path& proxy,
                                       std::optional<std::int64_t> duration_ms, const ProgressFn& progress,
                                       const ffmpeg_render::RenderTools& tools) {
  const fs::path tmp = temporary_proxy_path(proxy);
  const ffmpeg_render::AttemptTexts texts{
      [&](const std::string& e) { return fmt::format("Failed to start ffmpeg for proxy video {}: {}", shown(source), e); },
      [&](const std::string& e) { return fmt::format("Failed to read ffmpeg proxy progress for {}: {}", shown(source), e); },
      [&](const std::string& e) {
        return fmt::format("Failed to wait for ffmpeg proxy video process {}: {}", shown(source), e);
      }};
  std::string last_failure;
  for (const auto& encoder : ffmpeg_render::h264_encoders(tools.vaapi_device)) {
    kLog.info("Starting proxy video encode for {} with encoder {}", shown(source), encoder.name);
    // Starts again at 0 for each encoder, so the caller may see the percentage fall back when a
    // second encoder takes over. Within one encode 0 itself is not reported.
    std::uint8_t last = 0;
    const auto on_percent = [&](std::uint8_t p) -> Status {
      if (p > last) {
        last = p;
        if (progress) progress(p);
      }
      return ok_status();
    };
    // Two kinds of failure part here: an error from run_attempt ends the whole render, while an
    // outcome without success only moves on to the next encoder.
    BRELVO_TRY(ffmpeg_render::AttemptOutcome a,
               ffmpeg_render::run_attempt(
                   proxy_encode_args(tools.ffmpeg, source, tmp, encoder),
                   [&tmp] {
                     std::error_code ignored;
                     fs::remove(tmp, ignored);
                   },
                   duration_ms, on_percent, texts));
    // A good exit status is not enough: without this check an attempt that left no output would go
    // on to the rename.
    if (a.success && !ffmpeg_render::wrote_output(tmp)) {
      a.success = false;
      a.stderr_text = "ffmpeg wrote no output file";
    }
    if (!a.success) {
      const std::string detail =
          a.stderr_text.empty() ? "ffmpeg exited with a non-zero status" : ffmpeg_render::failure_line(a.stderr_text);
      kLog.warn("Proxy video encode failed for {} with encoder {} gpu_scale=false: {}", shown(source), encoder.name,
                detail);
      // Overwritten by each failure, so the final error names just the last encoder tried; earlier
      // reasons are in the log.
      last_failure = fmt::format("{}: {}", encoder.name, detail);
      std::error_code ignored;
      fs::remove(tmp, ignored);
      continue;
    }
    kLog.info("Proxy video encode succeeded for {} with encoder {}", shown(source), encoder.name);
    kLog.info("Proxy video GPU scaling for {} enabled=false", shown(source));
    if (encoder.device) {
      kLog.info("Proxy video for {} is using hardware encoder {}", shown(source), encoder.name);
    } else {
      kLog.warn("Proxy video for {} fell back to software encoder {}", shown(source), encoder.name);
    }
    // The old proxy stays until this one rename replaces it.
    std::error_code probe;
    // Asked before the move, since a successful move leaves a file there either way. It only picks
    // the error text; symlink_status does not follow links, so a dangling link counts as an
    // existing proxy.
    const bool had_proxy = fs::symlink_status(proxy, probe).type() != fs::file_type::not_found;
    if (Status s = ffmpeg_render::replace_target(tmp, proxy); !s) {
      if (had_proxy) return err(fmt::format("Failed to replace existing proxy video {}: {}", shown(proxy), s.error()));
      return err(fmt::format("Failed to finalize proxy video {}: {}", shown(proxy), s.error()));
    }
    return encoder.name;
  }
  return err(fmt::format("Failed to create proxy video for {}: {}", shown(source), last_failure));
}

Result<std::string> render_proxy_video(const fs::path& source, const fs::path& proxy,
                                       std::optional<std::int64_t> duration_ms, const ProgressFn& progress) {
  // A bare "proxy.mp4" is refused for lacking a folder, and "folder/" for lacking a file name.
  if (!proxy.has_parent_path() || proxy.filename().empty()) {
    return err("Proxy video path has no parent directory: " + shown(proxy));
  }
  const fs::path dir = proxy.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(fmt::format("Failed to create proxy video directory {}: {}", shown(dir), ec.message()));
  BRELVO_TRY(ffmpeg_render::RenderTools tools, ffmpeg_render::RenderTools::detect());
  return render_proxy_video(source, proxy, duration_ms, progress, tools);
}

std::uint64_t unix_timestamp_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace brelvo::create_proxy_video
