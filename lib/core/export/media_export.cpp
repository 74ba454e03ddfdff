#include "core/export/media_export.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/media_probe/media_probe.hpp"
#include "locales/locales.hpp"

namespace fs = std::filesystem;

namespace brelvo::export_media {
namespace {

std::string shown(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

std::string path_message(std::string_view key, const fs::path& path) {
  return locales::message_with_args(key, {{"path", shown(path)}});
}
std::string path_error(std::string_view key, std::string_view path, std::string_view error) {
  return locales::message_with_args(key, {{"path", std::string(path)}, {"error", std::string(error)}});
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_webm(std::string_view format) { return format == "webm"; }

// Digits with one optional leading "+", inside 32 bits, greater than 0.
std::optional<std::uint32_t> dimension(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v == 0 || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::string seconds6(double s) { return fmt::format("{:.6f}", s); }


}  // namespace

Result<std::string> normalize_output_format(std::string_view format) {
  const std::string f = lower_ascii(text::trim(format));
  for (std::string_view known : {"mp4", "mov", "mkv", "webm", "mp3", "wav", "m4a", "aac", "ogg", "flac"}) {
    if (f == known) return f;
  }
  return err(locales::message_with_args("export.error.unsupported_format", {{"format", f}}));
}

ExportOutputKind output_kind_for_format(std::string_view canonical) {
  return canonical == "mp4" || canonical == "mov" || canonical == "mkv" || canonical == "webm" ? ExportOutputKind::Video
                                                                                                 : ExportOutputKind::Audio;
}

Result<Resolution> parse_resolution(std::string_view text_in) {
  const std::string t = lower_ascii(text::trim(text_in));
  const auto x = t.find('x');
  const auto fail = [&] {
    return err(locales::message_with_args("export.error.invalid_resolution", {{"resolution", std::string(text_in)}}));
  };
  if (x == std::string::npos) return fail();
  const auto w = dimension(std::string_view(t).substr(0, x));
  const auto h = dimension(std::string_view(t).substr(x + 1));
  if (!w || !h) return fail();
  return Resolution{*w, *h};
}

Result<fs::path> resolve_source_path(std::string_view path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) return err(path_error("export.error.invalid_media_path", path, ec.message()));
  const auto st = fs::status(canonical, ec);
  if (ec) return err(path_error("export.error.invalid_media_path", shown(canonical), ec.message()));
  if (!fs::is_regular_file(st)) return err(path_message("export.error.media_not_file", canonical));
  return canonical;
}

Result<ExportProbe> probe_media(const fs::path& source) {
  BRELVO_TRY(media_probe::MediaProbe probe, media_probe::MediaProbe::from_path(source));
  if (!probe.duration_ms || *probe.duration_ms <= 0) {
    return err(path_message("export.error.media_duration_unavailable", source));
  }
  ExportProbe out{*probe.duration_ms, !probe.video_streams.empty(), !probe.audio_streams.empty()};
  if (out.has_video) {
    const auto& v = probe.video_streams.front();
    out.odd_size = (v.width && *v.width % 2 != 0) || (v.height && *v.height % 2 != 0);
  }
  return out;
}

Status validate_media_probe(const fs::path& source, const ExportProbe& probe, ExportOutputKind kind) {
  if (kind == ExportOutputKind::Audio && !probe.has_audio) {
    return err(path_message("export.error.media_missing_audio", source));
  }
  if (kind == ExportOutputKind::Video && !probe.has_video) {
    return err(path_message("export.error.media_missing_video", source));
  }
  return ok_status();
}

fs::path resolve_output_path(const fs::path& source, const std::optional<std::string>& output_file_path,
                             std::string_view format) {
  if (output_file_path) return fs::path(*output_file_path);
  const fs::path folder = source.has_parent_path() ? source.parent_path() : fs::path(".");
  const std::string stem_raw = source.stem().native();
  const std::string stem = !stem_raw.empty() && text::is_valid_utf8(stem_raw) ? stem_raw : "export";
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return folder / fmt::format("{}-export-{}.{}", stem, secs < 0 ? 0 : secs, format);
}

bool needs_even_size(ExportOutputKind kind, std::string_view format) {
  return kind == ExportOutputKind::Video && !is_webm(format);
}

namespace {

// One stream's part of a graph: how its chains read and what they are called.
struct StreamChains {
  bool video = false;
  std::string tail;  // the video chains' end (size, aspect, pixel format)
};

// One range's chain; a flat graph (`reset_base`) gives each its own time
// base and the video tail, a grouped one does both once for all.
std::string kept_chain(const StreamChains& s, std::string_view from, const TimeRange& r, std::size_t i,
                       bool reset_base) {
  const std::string start = seconds6(r.start);
  const std::string end = seconds6(r.end);
  if (s.video) {
    return fmt::format("{}{}trim=start={}:end={},setpts=PTS-STARTPTS{}[v{}]", from,
                       reset_base ? "settb=expr=1/1000000,setpts=PTS-STARTPTS," : "", start, end,
                       reset_base ? s.tail : std::string(), i);
  }
  return fmt::format("{}{}atrim=start={}:end={},asetpts=PTS-STARTPTS[a{}]", from,
                     reset_base ? "asettb=expr=1/1000000,asetpts=PTS-STARTPTS," : "", start, end, i);
}

std::string concat_filter(const std::string& labels, std::size_t n, ExportOutputKind kind, bool has_audio,
                          std::string_view suffix) {
  if (kind == ExportOutputKind::Audio) return fmt::format("{}concat=n={}:v=0:a=1[aout{}]", labels, n, suffix);
  if (has_audio) return fmt::format("{}concat=n={}:v=1:a=1[vout{}][aout{}]", labels, n, suffix, suffix);
  return fmt::format("{}concat=n={}:v=1:a=0[vout{}]", labels, n, suffix);
}

}  // namespace

std::string build_filter_complex(const std::vector<TimeRange>& ranges, const ExportProbe& probe,
                                 ExportOutputKind kind, const std::optional<Resolution>& resolution, bool even_size) {
  std::string tail;
  if (resolution) {
    std::uint32_t w = resolution->width;
    std::uint32_t h = resolution->height;
    if (even_size) {
      w = std::max<std::uint32_t>(2, w - w % 2);
      h = std::max<std::uint32_t>(2, h - h % 2);
    }
    tail = fmt::format(
        ",scale={0}:{1}:force_original_aspect_ratio=decrease,pad={0}:{1}:(ow-iw)/2:(oh-ih)/2:black,setsar=1,"
        "format=yuv420p",
        w, h);
  } else if (even_size && probe.odd_size) {
    tail = ",scale=trunc(iw/2)*2:trunc(ih/2)*2,setsar=1,format=yuv420p";
  } else {
    tail = ",setsar=1,format=yuv420p";
  }
  std::vector<StreamChains> streams;
  if (kind == ExportOutputKind::Video && probe.has_video) streams.push_back({true, tail});
  if (probe.has_audio) streams.push_back({false, {}});
  const auto label = [](const StreamChains& s, std::size_t i) { return fmt::format("[{}{}]", s.video ? 'v' : 'a', i); };
  const auto join = [](const std::vector<std::string>& chains) {
    std::string graph;
    for (std::size_t i = 0; i < chains.size(); ++i) {
      if (i) graph += ';';
      graph += chains[i];
    }
    return graph;
  };

  std::vector<std::string> chains;
  if (ranges.size() <= kFlatGraphRanges) {
    // Every chain reads the input stream itself.
    std::string labels;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      for (const auto& s : streams) {
        chains.push_back(kept_chain(s, s.video ? "[0:v]" : "[0:a]", ranges[i], i, true));
        labels += label(s, i);
      }
    }
    chains.push_back(concat_filter(labels, ranges.size(), kind, probe.has_audio, ""));
    return join(chains);
  }

  // Groups of about the square root of the count: one split of each stream
  // into the groups, a coarse trim to each group's span split again into its
  // ranges, each range's own trim, and the group's concat written right
  // after its ranges, so that every label is used soon after it is made.
  const std::size_t size = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(ranges.size()))));
  const std::size_t groups = (ranges.size() + size - 1) / size;
  for (const auto& s : streams) {
    std::string outs;
    for (std::size_t g = 0; g < groups; ++g) outs += fmt::format("[{}g{}]", s.video ? 'v' : 'a', g);
    chains.push_back(s.video ? fmt::format("[0:v]settb=expr=1/1000000,setpts=PTS-STARTPTS,split={}{}", groups, outs)
                             : fmt::format("[0:a]asettb=expr=1/1000000,asetpts=PTS-STARTPTS,asplit={}{}", groups, outs));
  }
  std::string group_labels;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t first = g * size;
    const std::size_t last = std::min(ranges.size(), first + size) - 1;
    for (const auto& s : streams) {
      const char k = s.video ? 'v' : 'a';
      std::string outs;
      for (std::size_t i = first; i <= last; ++i) outs += fmt::format("[{}r{}]", k, i);
      chains.push_back(fmt::format("[{}g{}]{}trim=start={}:end={},{}split={}{}", k, g, s.video ? "" : "a",
                                   seconds6(ranges[first].start), seconds6(ranges[last].end), s.video ? "" : "a",
                                   last - first + 1, outs));
    }
    std::string labels;
    for (std::size_t i = first; i <= last; ++i) {
      for (const auto& s : streams) {
        chains.push_back(kept_chain(s, fmt::format("[{}r{}]", s.video ? 'v' : 'a', i), ranges[i], i, false));
        labels += label(s, i);
      }
    }
    const std::string suffix = fmt::format("g{}", g);
    chains.push_back(concat_filter(labels, last - first + 1, kind, probe.has_audio, suffix));
    for (const auto& s : streams) group_labels += fmt::format("[{}out{}]", s.video ? 'v' : 'a', suffix);
  }
  // The video tail once, on the joined picture.
  std::string last = concat_filter(group_labels, groups, kind, probe.has_audio, "");
  const bool video = !streams.empty() && streams.front().video;
  if (video) {
    last.replace(last.rfind("[vout]"), 6, "[vjoin]");
    last += ";[vjoin]" + tail.substr(1) + "[vout]";
  }
  chains.push_back(std::move(last));
  return join(chains);
}

std::vector<std::string> build_map_args(const ExportProbe& probe, ExportOutputKind kind) {
  if (kind == ExportOutputKind::Audio) return {"-map", "[aout]"};
  if (probe.has_audio) return {"-map", "[vout]", "-map", "[aout]"};
  return {"-map", "[vout]"};
}

std::vector<std::string> build_codec_args(ExportOutputKind kind, std::string_view format,
                                          const std::optional<std::string>& bitrate, std::string_view encoder) {
  std::vector<std::string> out;
  if (kind == ExportOutputKind::Video) {
    out = {"-c:v", std::string(encoder)};
    if (encoder == ffmpeg_render::kSoftwareEncoder) {
      out.insert(out.end(), {"-preset", "fast"});
    }
    out.insert(out.end(), {"-b:v", bitrate.value_or("8M"), "-c:a", is_webm(format) ? "libopus" : "aac", "-b:a", "192k"});
    return out;
  }
  std::string codec = "aac";
  bool takes_rate = true;
  if (format == "mp3") {
    codec = "libmp3lame";
  } else if (format == "wav") {
    codec = "pcm_s16le";
    takes_rate = false;
  } else if (format == "ogg") {
    codec = "libvorbis";
  } else if (format == "flac") {
    codec = "flac";
    takes_rate = false;
  }
  out = {"-c:a", codec};
  if (takes_rate) out.insert(out.end(), {"-b:a", bitrate.value_or("192k")});
  return out;
}

std::vector<std::string> build_format_specific_args(ExportOutputKind kind, std::string_view format) {
  if (kind == ExportOutputKind::Video && (format == "mp4" || format == "mov" || format == "mkv")) {
    return {"-movflags", "+faststart"};
  }
  return {};
}

std::vector<ffmpeg_render::VideoEncoder> export_encoders(ExportOutputKind kind, std::string_view format,
                                                         const std::optional<fs::path>& vaapi_device) {
  if (kind == ExportOutputKind::Audio) return {ffmpeg_render::VideoEncoder{}};
  if (is_webm(format)) return {ffmpeg_render::VideoEncoder{"libvpx-vp9", std::nullopt}};
  return ffmpeg_render::h264_encoders(vaapi_device);
}

std::string attempt_graph(const RenderJob& job, const ffmpeg_render::VideoEncoder& encoder) {
  std::string graph = build_filter_complex(job.ranges, job.probe, job.kind, job.resolution,
                                           needs_even_size(job.kind, job.format));
  if (job.kind == ExportOutputKind::Video && encoder.device.has_value()) {
    // The hardware encoder takes frames uploaded to its device.
    const auto at = graph.rfind("[vout]");
    graph.replace(at, 6, "[vcat]");
    graph += ";[vcat]format=nv12,hwupload[vout]";
  }
  return graph;
}

std::vector<std::string> export_attempt_args(const fs::path& ffmpeg, const RenderJob& job,
                                             const ffmpeg_render::VideoEncoder& encoder,
                                             const std::optional<fs::path>& graph_script) {
  std::vector<std::string> a = {shown(ffmpeg), std::string(ffmpeg_render::kHideBanner), "-y"};
  if (job.kind == ExportOutputKind::Video) a.insert(a.end(), {"-hwaccel", "auto"});
  const bool vaapi = job.kind == ExportOutputKind::Video && encoder.device.has_value();
  if (vaapi) a.insert(a.end(), {"-vaapi_device", shown(*encoder.device)});
  // Only the file itself: a playlist or reference file cannot make ffmpeg
  // open addresses or other protocols.
  a.insert(a.end(), {"-protocol_whitelist", "file", "-i", job.source_address, "-progress", "pipe:1", "-nostats"});
  if (graph_script) {
    a.insert(a.end(), {"-filter_complex_script", shown(*graph_script)});
  } else {
    a.insert(a.end(), {"-filter_complex", attempt_graph(job, encoder)});
  }
  for (auto& s : build_map_args(job.probe, job.kind)) a.push_back(std::move(s));
  for (auto& s : build_codec_args(job.kind, job.format, job.bitrate, encoder.name)) a.push_back(std::move(s));
  for (auto& s : build_format_specific_args(job.kind, job.format)) a.push_back(std::move(s));
  a.push_back(job.temporary_address);
  return a;
}

Status emit_progress(const ProgressCallback& progress, std::uint8_t percent, std::string_view phase,
                     std::string_view message_key, const std::optional<fs::path>& output) {
  if (!progress) return ok_status();
  ExportProgressEvent e;
  e.progress_percent = percent;
  e.phase = std::string(phase);
  e.message = locales::message(message_key);
  if (output) e.output_file_path = shown(*output);
  return progress(e);
}

Status render_export(const ffmpeg_render::RenderTools& tools, const RenderJob& job,
                     const export_guard::OutputFile& out, const std::string& temporary,
                     const ProgressCallback& progress) {
  const std::string source = shown(job.source);
  const ffmpeg_render::AttemptTexts texts{
      [&](const std::string& e) { return path_error("export.error.ffmpeg_start_failed", source, e); },
      [&](const std::string& e) { return path_error("export.error.ffmpeg_progress_failed", source, e); },
      [&](const std::string& e) { return path_error("export.error.ffmpeg_wait_failed", source, e); }};
  const auto remove_partial = [&] { out.discard(temporary); };
  std::optional<std::string> last_failure;
  for (const auto& encoder : export_encoders(job.kind, job.format, tools.vaapi_device)) {
    std::uint8_t last = 10;
    const auto on_percent = [&](std::uint8_t p) -> Status {
      const double mapped = text::round_half_away_from_zero(p * 0.89 + 10.0);
      const auto m = static_cast<std::uint8_t>(mapped > 99.0 ? 99.0 : mapped);
      if (m <= last) return ok_status();
      last = m;
      return emit_progress(progress, m, "rendering", "export.progress.rendering", job.output);
    };
    // A long graph goes to ffmpeg as a private file, removed with its folder.
    const std::string graph = attempt_graph(job, encoder);
    std::optional<files::TempDir> script_dir;
    std::optional<fs::path> script;
    if (graph.size() > kInlineGraphBytes) {
      auto dir = files::TempDir::create("brelvo-export-graph-");
      if (!dir) return err(path_error("export.error.ffmpeg_start_failed", source, dir.error()));
      script = dir->path() / "graph.txt";
      if (const auto failure = files::replace_file(*script, graph, 0600)) {
        return err(path_error("export.error.ffmpeg_start_failed", source, failure->message));
      }
      script_dir = std::move(*dir);
    }
    BRELVO_TRY(ffmpeg_render::AttemptOutcome outcome,
               ffmpeg_render::run_attempt(export_attempt_args(tools.ffmpeg, job, encoder, script), remove_partial,
                                          job.probe.duration_ms, on_percent, texts));
    if (outcome.success) {
      if (out.holds_bytes(temporary)) return ok_status();
      outcome.stderr_text = path_message("export.error.no_output_written", job.output);
    }
    last_failure = ffmpeg_render::failure_line(outcome.stderr_text);
    out.discard(temporary);
  }
  return err(path_error("export.error.ffmpeg_failed", source,
                        last_failure ? *last_failure : std::string("ffmpeg exited with a non-zero status")));
}

export_guard::FolderTexts media_export_texts() {
  return {[](const std::string& path, const std::string& e) {
            return path_error("export.error.create_output_dir_failed", path, e);
          },
          [](const std::string& path, const std::string& e) {
            return path_error("export.error.finalize_output_failed", path, e);
          }};
}

namespace {

Result<ExportMediaResult> run_export(const ExportMediaRequest& request, const ProgressCallback& progress,
                                     const export_guard::ExportGuard& guard,
                                     const std::optional<ffmpeg_render::RenderTools>& given) {
  BRELVO_CHECK(emit_progress(progress, 0, "preparing", "export.progress.preparing", std::nullopt));
  BRELVO_TRY(fs::path canonical, resolve_source_path(request.media_file_path));
  BRELVO_TRY(export_guard::SourceFile source, guard.open_source(canonical));
  BRELVO_TRY(std::string format, normalize_output_format(request.format));
  const ExportOutputKind kind = output_kind_for_format(format);
  std::optional<Resolution> resolution;
  if (request.resolution) {
    BRELVO_TRY(Resolution r, parse_resolution(*request.resolution));
    resolution = r;
  }
  BRELVO_CHECK(emit_progress(progress, 5, "probing_media", "export.progress.probing_media", std::nullopt));
  BRELVO_TRY(ExportProbe probe, probe_media(canonical));
  BRELVO_CHECK(validate_media_probe(canonical, probe, kind));
  BRELVO_TRY(std::vector<TimeRange> ranges,
             build_export_ranges(request.mode, request.segments, static_cast<double>(probe.duration_ms) / 1000.0));
  BRELVO_TRY(export_guard::OutputFile out,
             guard.open_output(resolve_output_path(canonical, request.output_file_path, format), source,
                               media_export_texts()));
  const fs::path output = out.path();
  const std::string temporary = out.temporary_name();
  RenderJob job{canonical, source.child_address(), "file:" + out.child_path(temporary), output, probe, kind,
                format,    std::move(ranges),      resolution,                            request.bitrate};
  BRELVO_CHECK(emit_progress(progress, 10, "rendering", "export.progress.rendering", output));
  ffmpeg_render::RenderTools tools;
  if (given) {
    tools = *given;
  } else {
    BRELVO_TRY(tools, ffmpeg_render::RenderTools::detect());
  }
  BRELVO_CHECK(render_export(tools, job, out, temporary, progress));
  if (Status s = emit_progress(progress, 99, "finalizing", "export.progress.finalizing", output); !s) {
    out.discard(temporary);
    return err(s.error());
  }
  BRELVO_CHECK(out.commit(temporary));
  BRELVO_CHECK(emit_progress(progress, 100, "completed", "export.progress.completed", output));
  return ExportMediaResult{shown(output), format};
}

}  // namespace

Result<ExportMediaResult> export_media_with_progress(const ExportMediaRequest& request,
                                                     const ProgressCallback& progress,
                                                     const export_guard::ExportGuard& guard) {
  return run_export(request, progress, guard, std::nullopt);
}

Result<ExportMediaResult> export_media_with_progress(const ExportMediaRequest& request,
                                                     const ProgressCallback& progress,
                                                     const export_guard::ExportGuard& guard,
                                                     const ffmpeg_render::RenderTools& tools) {
  return run_export(request, progress, guard, tools);
}

}  // namespace brelvo::export_media
