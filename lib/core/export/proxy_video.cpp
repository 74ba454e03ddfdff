#include "core/export/proxy_video.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "core/ffmpeg/ffmpeg_binary.hpp"

namespace fs = std::filesystem;

namespace brelvo::create_proxy_video {
namespace {

constexpr log::Target kLog{"brelvo::proxy_video"};
constexpr std::string_view kSoftwareEncoder = "libx264";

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

fs::path temporary_proxy_path(const fs::path& proxy) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return proxy.parent_path() /
         fmt::format(".proxy-video-{}-{}.mp4", static_cast<unsigned>(::getpid()), ns < 0 ? 0 : ns);
}

std::vector<std::string> encode_args(const fs::path& ffmpeg, const fs::path& source, const fs::path& out,
                                     std::string_view encoder) {
  return {shown(ffmpeg),
          "-y",
          "-i",
          shown(source),
          "-progress",
          "pipe:1",
          "-nostats",
          "-map",
          "0:v:0",
          "-map",
          "0:a:0?",
          "-c:v",
          std::string(encoder),
          "-preset",
          "fast",
          "-b:v",
          "2M",
          "-r",
          "30",
          "-c:a",
          "aac",
          "-b:a",
          "128k",
          "-bf",
          "0",
          "-pix_fmt",
          "yuv420p",
          "-movflags",
          "+faststart",
          "-vf",
          "scale='if(gte(iw,ih),960,-2)':'if(gte(iw,ih),-2,960)',format=yuv420p,setsar=1",
          shown(out)};
}

struct Attempt {
  bool success = false;
  std::string stderr_text;
};

Result<Attempt> run_attempt(const fs::path& ffmpeg, const fs::path& source, const fs::path& tmp,
                            std::string_view encoder, std::optional<std::int64_t> duration_ms,
                            const ProgressFn& progress) {
  process::Options options;
  options.stdout_mode = process::Stdio::Pipe;
  options.die_with_parent = true;  // a render never outlives the application
  auto child = process::Child::spawn(encode_args(ffmpeg, source, tmp, encoder), options);
  if (!child) return err(fmt::format("Failed to start ffmpeg for proxy video {}: {}", shown(source), child.error()));
  std::uint8_t last = 0;
  while (auto line = child->read_line()) {
    auto pct = parse_ffmpeg_progress_percent(*line, duration_ms);
    if (pct && *pct > last) {
      last = *pct;
      if (progress) progress(*pct);
    }
  }
  auto status = child->wait();
  if (!status) {
    return err(fmt::format("Failed to wait for ffmpeg proxy video process {}: {}", shown(source), status.error()));
  }
  Attempt a;
  a.success = status->success();
  a.stderr_text = std::string(text::trim(text::from_utf8_lossy(child->stderr_tail())));
  return a;
}

Result<std::string> finalize(const fs::path& tmp, const fs::path& proxy) {
  std::error_code ec;
  if (fs::symlink_status(proxy, ec).type() != fs::file_type::not_found && !ec) {
    if (!fs::remove(proxy, ec) && ec) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return err(fmt::format("Failed to replace existing proxy video {}: {}", shown(proxy), ec.message()));
    }
  }
  fs::rename(tmp, proxy, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return err(fmt::format("Failed to finalize proxy video {}: {}", shown(proxy), ec.message()));
  }
  return std::string(kSoftwareEncoder);
}

}  // namespace

Status ensure_mp4_path(const fs::path& proxy) {
  const std::string name = proxy.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || lower_ascii(name.substr(dot + 1)) != "mp4") {
    return err("Proxy video path must use an .mp4 extension: " + shown(proxy));
  }
  return ok_status();
}

Result<bool> should_regenerate_proxy_video(const fs::path& source, const fs::path& proxy) {
  std::error_code ec;
  (void)fs::status(proxy, ec);
  if (ec) return true;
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
  if (!duration_ms || *duration_ms < 1 || line.size() < 12) return std::nullopt;
  if (!line.starts_with("out_time_ms=") && !line.starts_with("out_time_us=")) return std::nullopt;
  std::string_view rest = line.substr(12);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty() || rest.front() == '+') return std::nullopt;
  std::int64_t micros = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), micros);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  double ratio = static_cast<double>(micros / 1000) / static_cast<double>(*duration_ms);
  if (ratio < 0.0) ratio = 0.0;
  if (ratio > 0.99) ratio = 0.99;
  return static_cast<std::uint8_t>(std::round(ratio * 100.0));
}

Result<std::string> render_proxy_video(const fs::path& source, const fs::path& proxy,
                                       std::optional<std::int64_t> duration_ms, const ProgressFn& progress) {
  if (!proxy.has_parent_path() || proxy.filename().empty()) {
    return err("Proxy video path has no parent directory: " + shown(proxy));
  }
  const fs::path dir = proxy.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(fmt::format("Failed to create proxy video directory {}: {}", shown(dir), ec.message()));
  BRELVO_TRY(fs::path ffmpeg, find_ffmpeg_binary::find_ffmpeg_binary());
  const fs::path tmp = temporary_proxy_path(proxy);
  kLog.info("Starting proxy video encode for {} with encoder {}", shown(source), kSoftwareEncoder);
  BRELVO_TRY(Attempt a, run_attempt(ffmpeg, source, tmp, kSoftwareEncoder, duration_ms, progress));
  if (!a.success) {
    const std::string detail = a.stderr_text.empty() ? "ffmpeg exited with a non-zero status" : a.stderr_text;
    kLog.warn("Proxy video encode failed for {} with encoder {} gpu_scale=false: {}", shown(source), kSoftwareEncoder,
              detail);
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return err(fmt::format("Failed to create proxy video for {}: {}: {}", shown(source), kSoftwareEncoder, detail));
  }
  kLog.info("Proxy video encode succeeded for {} with encoder {}", shown(source), kSoftwareEncoder);
  return finalize(tmp, proxy);
}

std::uint64_t unix_timestamp_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace brelvo::create_proxy_video
