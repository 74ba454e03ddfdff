/*
 * Turns an export request into one finished media file by cutting the kept ranges out of a source
 * with ffmpeg. `run_export` drives the order: format and resolution are checked, the source is
 * probed, the ranges are computed and put on frames, and only then are the output and its
 * temporary file opened. `RenderJob` carries the result to `render_export`, which runs either one
 * ffmpeg over the whole job or one per part plus a join. Both ways build their filter graph in
 * `graph_of`, try the encoders in order, and judge each run with `judge_attempt`. The temporary
 * file becomes the output only at the commit.
 */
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
#include "core/export/timeline_export.hpp"
#include "core/media_probe/media_probe.hpp"
#include "locales/locales.hpp"

namespace fs = std::filesystem;

namespace brelvo::export_media {
namespace {

// Bytes that are not UTF-8 are lost here, so the result may no longer name the file; the media
// addresses given to ffmpeg come from the guard's objects instead.
std::string shown(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

std::string path_message(std::string_view key, const fs::path& path) {
  return locales::message_with_args(key, {{"path", shown(path)}});
}
std::string path_error(std::string_view key, std::string_view path, std::string_view error) {
  return locales::message_with_args(key, {{"path", std::string(path)}, {"error", std::string(error)}});
}

// Touches A to Z only, whatever the locale, so the bytes of a multi-byte UTF-8 character pass
// through unchanged.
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
  // Ten digits are enough for any 32-bit number, and at most 9999999999 fits easily in 64 bits, so
  // the sum below cannot overflow before its range is checked. Leading zeros count too:
  // "00000001920" has eleven digits and is refused.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v == 0 || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Fixed notation with microseconds, the same step as the 1/1000000 time base set in the graphs; a
// small bound never turns into an exponent such as "1e-05".
std::string seconds6(double s) { return fmt::format("{:.6f}", s); }


}  // namespace

// Gives the canonical spelling that the later format comparisons rely on: " MP4 " becomes "mp4".
// The error quotes the trimmed, lower-cased text rather than the text as received.
Result<std::string> normalize_output_format(std::string_view format) {
  const std::string f = lower_ascii(text::trim(format));
  for (std::string_view known : {"mp4", "mov", "mkv", "webm", "mp3", "wav", "m4a", "aac", "ogg", "flac"}) {
    if (f == known) return f;
  }
  return err(locales::message_with_args("export.error.unsupported_format", {{"format", f}}));
}

// Expects a name from `normalize_output_format`; whatever is not one of the four video names
// counts as sound, including "MP4" in capitals.
ExportOutputKind output_kind_for_format(std::string_view canonical) {
  return canonical == "mp4" || canonical == "mov" || canonical == "mkv" || canonical == "webm" ? ExportOutputKind::Video
                                                                                                 : ExportOutputKind::Audio;
}

Result<Resolution> parse_resolution(std::string_view text_in) {
  // Lower case lets "1920X1080" split at the same 'x' as "1920x1080". White space is dropped at
  // the ends only: "1920 x 1080" fails because `dimension` takes no blanks.
  const std::string t = lower_ascii(text::trim(text_in));
  const auto x = t.find('x');
  const auto fail = [&] {
    return err(locales::message_with_args("export.error.invalid_resolution", {{"resolution", std::string(text_in)}}));
  };
  if (x == std::string::npos) return fail();
  const auto w = dimension(std::string_view(t).substr(0, x));
  // The split is at the first 'x', so a further one lands in the height: "1x2x3" gives "2x3",
  // which is no number.
  const auto h = dimension(std::string_view(t).substr(x + 1));
  if (!w || !h) return fail();
  return Resolution{*w, *h};
}

Result<ExportProbe> probe_media(const fs::path& source) {
  BRELVO_TRY(media_probe::MediaProbe probe, media_probe::MediaProbe::from_path(source));
  // Later steps clamp the ranges to this duration and measure progress by it, so a missing or zero
  // one ends the export here.
  if (!probe.duration_ms || *probe.duration_ms <= 0) {
    return err(path_message("export.error.media_duration_unavailable", source));
  }
  // The frame rate and the odd-size mark keep their defaults unless the branch below sets them,
  // which needs a video stream.
  ExportProbe out{*probe.duration_ms, !probe.video_streams.empty(), !probe.audio_streams.empty()};
  if (out.has_video) {
    // Only the first video stream decides the size and the rate.
    const auto& v = probe.video_streams.front();
    // One odd side is enough, and an unknown side does not count as odd.
    out.odd_size = (v.width && *v.width % 2 != 0) || (v.height && *v.height % 2 != 0);
    // A variable rate has no frame grid to cut on.
    if (v.frame_rate && v.frame_rate->mode != media_probe::FrameRateMode::Variable) {
      const auto info = export_timeline::timeline_media_info(probe);
      out.fps_num = info.fps_num;
      out.fps_den = info.fps_den;
    }
  }
  return out;
}

namespace {

// The one test for cutting on frames. `picture_frame_ranges` and `picture_trim_margin` both ask
// it, so the half-frame margin is used exactly when the ranges lie on frame times; the two must
// not drift apart. It also keeps zero out of the divisions by the rate.
bool cuts_on_frames(const ExportProbe& probe, ExportOutputKind kind) {
  return kind == ExportOutputKind::Video && probe.has_video && probe.fps_num > 0 && probe.fps_den > 0;
}

}  // namespace

// Moves the ranges onto frame times by way of frame numbers. A sound export, or a picture without
// a usable fixed rate, keeps its ranges as they came.
Result<std::vector<TimeRange>> picture_frame_ranges(const std::vector<TimeRange>& ranges, const ExportProbe& probe,
                                                    ExportOutputKind kind) {
  if (!cuts_on_frames(probe, kind)) return ranges;
  const double num = probe.fps_num;
  const double den = probe.fps_den;
  const double duration = static_cast<double>(probe.duration_ms) / 1000.0;
  std::vector<TimeRange> out;
  for (const auto& f : export_timeline::to_frame_ranges(ranges, num / den)) {
    // Multiplied by the denominator first, so a rate such as 30000/1001 stays exact until the one
    // division: frame 30 starts at 30 * 1001 / 30000 = 1.001 s.
    const double start = static_cast<double>(f.start) * den / num;
    // The last frame may reach past the measured duration, so the end is held to it.
    const double end = std::min(duration, static_cast<double>(f.start + f.count) * den / num);
    // Ranges that were apart in seconds can meet once they are on frames. Two that share a frame
    // edge compute it by the same expression, so the equal case is exact and they become one
    // range.
    if (!out.empty() && start <= out.back().end) {
      out.back().end = std::max(out.back().end, end);
    } else if (start < end) {
      // A range whose start lies at or after the clamped end holds no picture and is dropped; if
      // that leaves nothing, the export fails below.
      out.push_back({start, end});
    }
  }
  if (out.empty()) return err(locales::message("export.error.no_exportable_segments"));
  return out;
}

// Half a frame in seconds, 0.02 at 25 fps. Trimming that much early puts both bounds midway
// between frames, so a slightly rounded time stamp cannot fall on the wrong side. The range 1.0 to
// 2.0 is trimmed from 0.98 to 1.98, which keeps the 25 frames from 1.00 to 1.96 and leaves out the
// one at 2.00.
double picture_trim_margin(const ExportProbe& probe, ExportOutputKind kind) {
  if (!cuts_on_frames(probe, kind)) return 0.0;
  return 0.5 * static_cast<double>(probe.fps_den) / static_cast<double>(probe.fps_num);
}

// A video export needs no sound, while a sound export needs it. Once this has passed, the graph
// has at least one stream to work on.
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
  // A given path is taken as it is; its extension is not compared with the format.
  if (output_file_path) return fs::path(*output_file_path);
  // A bare file name has no parent, so the export goes to the current folder.
  const fs::path folder = source.has_parent_path() ? source.parent_path() : fs::path(".");
  const std::string stem_raw = source.stem().native();
  // A stem that is empty or not UTF-8 is replaced, so the generated name can be shown and reported
  // unchanged.
  const std::string stem = !stem_raw.empty() && text::is_valid_utf8(stem_raw) ? stem_raw : "export";
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // "clip.mov" exported to mp4 at second 1000 of the clock becomes "clip-export-1000.mp4". A clock
  // set before the epoch counts as 0, which keeps a minus sign out of the name.
  return folder / export_guard::fitted_file_name(stem, fmt::format("-export-{}.{}", secs < 0 ? 0 : secs, format));
}

// The H.264 encoders used for mp4, mov and mkv want even sides with 4:2:0 pictures; the VP9
// encoder of webm takes odd ones.
bool needs_even_size(ExportOutputKind kind, std::string_view format) {
  return kind == ExportOutputKind::Video && !is_webm(format);
}

namespace {

// One stream's part of a graph: how its chains read and what they are called.
struct StreamChains {
  bool video = false;
  std::string tail;  // the video chains' end (size, aspect, pixel format)
  double margin = 0.0;  // how far before each end the stream is trimmed
  double shift = 0.0;   // added to each end for this stream
};

// A trim bound `margin` before `at`, never before the start.
std::string trim_at(double at, double margin) { return seconds6(std::max(0.0, at - margin)); }

// One range's chain; a flat graph (`reset_base`) gives each its own time
// base and the video tail, a grouped one does both once for all.
std::string kept_chain(const StreamChains& s, std::string_view from, const TimeRange& r, std::size_t i,
                       bool reset_base) {
  // The stream's shift is applied before the margin, and only then is the bound held at 0.
  const std::string start = trim_at(r.start + s.shift, s.margin);
  const std::string end = trim_at(r.end + s.shift, s.margin);
  if (s.video) {
    // A trim keeps the original times, so the reset after it makes each piece start at 0, as
    // concat expects. At 25 fps the range 1.0 to 2.0 reads
    // "trim=start=0.980000:end=1.980000,setpts=PTS-STARTPTS".
    return fmt::format("{}{}trim=start={}:end={},setpts=PTS-STARTPTS{}[v{}]", from,
                       reset_base ? "settb=expr=1/1000000,setpts=PTS-STARTPTS," : "", start, end,
                       reset_base ? s.tail : std::string(), i);
  }
  return fmt::format("{}{}atrim=start={}:end={},asetpts=PTS-STARTPTS[a{}]", from,
                     reset_base ? "asettb=expr=1/1000000,asetpts=PTS-STARTPTS," : "", start, end, i);
}

// `labels` must list the streams piece by piece with the picture before the sound,
// "[v0][a0][v1][a1]", because concat assigns its inputs by position. An empty `suffix` names the
// final outputs that `build_map_args` maps; a group passes its own.
std::string concat_filter(const std::string& labels, std::size_t n, ExportOutputKind kind, bool has_audio,
                          std::string_view suffix) {
  if (kind == ExportOutputKind::Audio) return fmt::format("{}concat=n={}:v=0:a=1[aout{}]", labels, n, suffix);
  if (has_audio) return fmt::format("{}concat=n={}:v=1:a=1[vout{}][aout{}]", labels, n, suffix, suffix);
  return fmt::format("{}concat=n={}:v=1:a=0[vout{}]", labels, n, suffix);
}

}  // namespace

namespace {

// `grouped`: the grouped layout whatever the count; `from_seek`: the input
// was opened at a seek point whose time is 0 already, so the sound keeps its
// times, `sound_lead` after the ranges' own. The picture keeps them too
// unless it is cut on frames (a reset to its first frame would move it by
// the distance from the seek point to its next frame); cut on frames, the
// seek lies half a frame before the first kept frame, which the reset puts
// at 0, the ranges' own time, however the picture's stamps sit against the
// sound's.
std::string graph_of(const std::vector<TimeRange>& ranges, const ExportProbe& probe, ExportOutputKind kind,
                     const std::optional<Resolution>& resolution, bool even_size, bool grouped, bool from_seek,
                     double sound_lead) {
  // The tail starts with a comma because `kept_chain` appends it to a chain; the grouped layout,
  // where it opens a chain, strips that comma.
  std::string tail;
  if (resolution) {
    std::uint32_t w = resolution->width;
    std::uint32_t h = resolution->height;
    if (even_size) {
      // Rounded down to even, but never to 0: 1921 becomes 1920 and 1 becomes 2.
      w = std::max<std::uint32_t>(2, w - w % 2);
      h = std::max<std::uint32_t>(2, h - h % 2);
    }
    // The picture is fitted inside the box and centred on black, never stretched: 1920x1080 into
    // 1280x1280 is scaled to 1280x720 with 280 lines above and below.
    tail = fmt::format(
        ",scale={0}:{1}:force_original_aspect_ratio=decrease,pad={0}:{1}:(ow-iw)/2:(oh-ih)/2:black,setsar=1,"
        "format=yuv420p",
        w, h);
  } else if (even_size && probe.odd_size) {
    // Without a requested size only an odd source is scaled, by at most one pixel a side:
    // 1921x1081 becomes 1920x1080.
    tail = ",scale=trunc(iw/2)*2:trunc(ih/2)*2,setsar=1,format=yuv420p";
  } else {
    tail = ",setsar=1,format=yuv420p";
  }
  std::vector<StreamChains> streams;
  if (kind == ExportOutputKind::Video && probe.has_video) {
    // The picture has to be pushed first: the label order for concat and the
    // `streams.front().video` test further down both depend on it.
    streams.push_back({true, tail, picture_trim_margin(probe, kind), 0.0});
  }
  // The sound is cut at the exact times, without a margin. Its shift matters only for an input
  // opened at a seek point.
  if (probe.has_audio) streams.push_back({false, {}, 0.0, from_seek ? sound_lead : 0.0});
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
  // These chains each reset their stamps to the stream's first one, so this layout does not fit
  // `from_seek`; `build_part_filter_complex` therefore asks for the grouped one at any count.
  if (!grouped) {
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
  // Rounded up so that a short last group is counted: ten ranges give a size of 4 and three groups
  // of 4, 4 and 2. `ranges` must not be empty, since a size of 0 would be the divisor here.
  const std::size_t groups = (ranges.size() + size - 1) / size;
  for (const auto& s : streams) {
    std::string outs;
    for (std::size_t g = 0; g < groups; ++g) outs += fmt::format("[{}g{}]", s.video ? 'v' : 'a', g);
    // With a seek, the sound keeps its times in either case, and the picture does so only when it
    // has no half-frame margin.
    const bool keep_times = from_seek && !(s.video && s.margin > 0.0);
    const char* reset = keep_times ? "" : s.video ? ",setpts=PTS-STARTPTS" : ",asetpts=PTS-STARTPTS";
    // The finer time base is set before the split, so that all groups inherit it and the short
    // chains of the ranges need not repeat it.
    chains.push_back(s.video ? fmt::format("[0:v]settb=expr=1/1000000{},split={}{}", reset, groups, outs)
                             : fmt::format("[0:a]asettb=expr=1/1000000{},asplit={}{}", reset, groups, outs));
  }
  std::string group_labels;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t first = g * size;
    // Inclusive index. With ten ranges in groups of four, the third group runs from 8 to min(10,
    // 12) - 1 = 9.
    const std::size_t last = std::min(ranges.size(), first + size) - 1;
    for (const auto& s : streams) {
      const char k = s.video ? 'v' : 'a';
      std::string outs;
      for (std::size_t i = first; i <= last; ++i) outs += fmt::format("[{}r{}]", k, i);
      // The span uses the same shift and margin as the ranges' own trims, so it cuts off nothing
      // they keep; this relies on the ranges being sorted. The stamps are not reset here, because
      // the inner trims still count in the times of the whole input.
      chains.push_back(fmt::format("[{}g{}]{}trim=start={}:end={},{}split={}{}", k, g, s.video ? "" : "a",
                                   trim_at(ranges[first].start + s.shift, s.margin),
                                   trim_at(ranges[last].end + s.shift, s.margin),
                                   s.video ? "" : "a",
                                   last - first + 1, outs));
    }
    std::string labels;
    for (std::size_t i = first; i <= last; ++i) {
      for (const auto& s : streams) {
        chains.push_back(kept_chain(s, fmt::format("[{}r{}]", s.video ? 'v' : 'a', i), ranges[i], i, false));
        labels += label(s, i);
      }
    }
    // Group 0 ends in "[voutg0]" and "[aoutg0]", which cannot clash with the final "[vout]" and
    // "[aout]".
    const std::string suffix = fmt::format("g{}", g);
    chains.push_back(concat_filter(labels, last - first + 1, kind, probe.has_audio, suffix));
    for (const auto& s : streams) group_labels += fmt::format("[{}out{}]", s.video ? 'v' : 'a', suffix);
  }
  // The video tail once, on the joined picture.
  std::string last = concat_filter(group_labels, groups, kind, probe.has_audio, "");
  const bool video = !streams.empty() && streams.front().video;
  if (video) {
    // The search includes the closing bracket, so it finds the final output and not a group's
    // "[voutg0]". The picture then passes through the tail under a new name and comes out as
    // "[vout]" again, for example ";[vjoin]setsar=1,format=yuv420p[vout]".
    last.replace(last.rfind("[vout]"), 6, "[vjoin]");
    last += ";[vjoin]" + tail.substr(1) + "[vout]";
  }
  chains.push_back(std::move(last));
  return join(chains);
}

}  // namespace

// For an input read from its start: the ranges are in the source's own times. Above
// `kFlatGraphRanges` the grouped layout takes over.
std::string build_filter_complex(const std::vector<TimeRange>& ranges, const ExportProbe& probe,
                                 ExportOutputKind kind, const std::optional<Resolution>& resolution, bool even_size) {
  return graph_of(ranges, probe, kind, resolution, even_size, ranges.size() > kFlatGraphRanges, false, 0.0);
}

// For an input opened with a seek: the caller has already moved the ranges to the part's own
// origin, and `sound_lead` is the distance from the seek point to that origin.
std::string build_part_filter_complex(const std::vector<TimeRange>& ranges, const ExportProbe& probe,
                                      ExportOutputKind kind, const std::optional<Resolution>& resolution,
                                      bool even_size, double sound_lead) {
  return graph_of(ranges, probe, kind, resolution, even_size, true, true, sound_lead);
}

// The labels must match the final ones of `concat_filter`; the picture comes first, so it is the
// output's first stream.
std::vector<std::string> build_map_args(const ExportProbe& probe, ExportOutputKind kind) {
  if (kind == ExportOutputKind::Audio) return {"-map", "[aout]"};
  if (probe.has_audio) return {"-map", "[vout]", "-map", "[aout]"};
  return {"-map", "[vout]"};
}

// A requested bitrate applies to the picture of a video export, whose sound stays at 192k, and to
// the sound of a sound export. In the video case "-c:a" and what follows must stay last:
// `part_args` cuts the list there, and `join_args` takes the rest from there.
std::vector<std::string> build_codec_args(ExportOutputKind kind, std::string_view format,
                                          const std::optional<std::string>& bitrate, std::string_view encoder) {
  std::vector<std::string> out;
  if (kind == ExportOutputKind::Video) {
    out = {"-c:v", std::string(encoder)};
    // The preset names belong to the software encoder; the others get no preset.
    if (encoder == ffmpeg_render::kSoftwareEncoder) {
      out.insert(out.end(), {"-preset", "fast"});
    }
    out.insert(out.end(), {"-b:v", bitrate.value_or("8M"), "-c:a", is_webm(format) ? "libopus" : "aac", "-b:a", "192k"});
    return out;
  }
  // The default serves "m4a" and "aac", the formats without a branch below.
  std::string codec = "aac";
  bool takes_rate = true;
  if (format == "mp3") {
    codec = "libmp3lame";
  } else if (format == "wav") {
    codec = "pcm_s16le";
    // PCM and FLAC are lossless, so a requested bitrate is ignored for them.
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
    // Puts the index of an mp4 or mov at the front of the file, so that playback can start before
    // all of it has been read.
    return {"-movflags", "+faststart"};
  }
  return {};
}

// The order is the order of the attempts. Sound gets one default entry just to make the loops run
// once; its name is not used, since `build_codec_args` ignores the encoder for sound. For webm
// there is no second encoder to fall back on.
std::vector<ffmpeg_render::VideoEncoder> export_encoders(ExportOutputKind kind, std::string_view format,
                                                         const std::optional<fs::path>& vaapi_device) {
  if (kind == ExportOutputKind::Audio) return {ffmpeg_render::VideoEncoder{}};
  if (is_webm(format)) return {ffmpeg_render::VideoEncoder{"libvpx-vp9", std::nullopt}};
  return ffmpeg_render::h264_encoders(vaapi_device);
}

// Depends on the encoder, so each attempt needs its own graph, whether it is passed inline or
// written to a script.
std::string attempt_graph(const RenderJob& job, const ffmpeg_render::VideoEncoder& encoder) {
  std::string graph = build_filter_complex(job.ranges, job.probe, job.kind, job.resolution,
                                           needs_even_size(job.kind, job.format));
  if (job.kind == ExportOutputKind::Video && encoder.device.has_value()) {
    // The hardware encoder takes frames uploaded to its device.
    const auto at = graph.rfind("[vout]");
    // The last "[vout]" is the graph's output, and a video graph has one in either layout. After
    // the change the graph ends like "[vcat][aout];[vcat]format=nv12,hwupload[vout]", so the
    // mapping stays the same.
    graph.replace(at, 6, "[vcat]");
    graph += ";[vcat]format=nv12,hwupload[vout]";
  }
  return graph;
}

std::vector<std::string> export_attempt_args(const fs::path& ffmpeg, const RenderJob& job,
                                             const ffmpeg_render::VideoEncoder& encoder,
                                             const std::optional<fs::path>& graph_script) {
  // The order matters to ffmpeg: options before "-i" apply to the input, those after it to the
  // output named last. "-y" lets it write over the temporary file without asking.
  std::vector<std::string> a = {shown(ffmpeg), std::string(ffmpeg_render::kHideBanner), "-y"};
  if (job.kind == ExportOutputKind::Video) a.insert(a.end(), {"-hwaccel", "auto"});
  const bool vaapi = job.kind == ExportOutputKind::Video && encoder.device.has_value();
  if (vaapi) a.insert(a.end(), {"-vaapi_device", shown(*encoder.device)});
  // Only the file itself: a playlist or reference file cannot make ffmpeg
  // open addresses or other protocols.
  a.insert(a.end(), {"-protocol_whitelist", "file", "-i", job.source_address, "-progress", "pipe:1", "-nostats"});
  // A script must hold the graph of this same encoder; it is used as it stands, and
  // `attempt_graph` is not called again.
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
  // Without a callback progress is silently skipped. With one, its status is handed back, so a
  // callback that returns a failure stops the export.
  if (!progress) return ok_status();
  ExportProgressEvent e;
  e.progress_percent = percent;
  e.phase = std::string(phase);
  e.message = locales::message(message_key);
  if (output) e.output_file_path = shown(*output);
  return progress(e);
}

namespace {

// A graph for ffmpeg: inline, or as a private script file that lives as long
// as this object.
struct GraphArgument {
  std::optional<files::TempDir> dir;
  std::optional<fs::path> script;
};

// A graph up to `kInlineGraphBytes` leaves both fields empty and goes on the command line. A
// longer one goes into a file, because the system limits how long an argument may be.
Result<GraphArgument> graph_argument(const std::string& graph, const std::string& source) {
  GraphArgument g;
  if (graph.size() <= kInlineGraphBytes) return g;
  auto dir = files::TempDir::create("brelvo-export-graph-");
  if (!dir) return err(path_error("export.error.ffmpeg_start_failed", source, dir.error()));
  g.script = dir->path() / "graph.txt";
  // Readable and writable by the owner alone.
  if (const auto failure = files::replace_file(*g.script, graph, 0600)) {
    return err(path_error("export.error.ffmpeg_start_failed", source, failure->message));
  }
  // The folder moves into the result so that the script is still there when ffmpeg opens it; the
  // caller must keep the object until the run has ended.
  g.dir = std::move(*dir);
  return g;
}

ffmpeg_render::AttemptTexts attempt_texts(const std::string& source) {
  // Each text holds its own copy of `source` and so does not depend on the caller's string.
  return {[source](const std::string& e) { return path_error("export.error.ffmpeg_start_failed", source, e); },
          [source](const std::string& e) { return path_error("export.error.ffmpeg_progress_failed", source, e); },
          [source](const std::string& e) { return path_error("export.error.ffmpeg_wait_failed", source, e); }};
}

// Reports a percent of the rendering band once it rises.
struct RenderingBand {
  // Both references must outlive the band, which is only ever a local of a render function.
  const ProgressCallback& progress;
  const fs::path& output;
  // Starts at the 10 that `run_export` has already reported, so the first event from here is 11 or
  // more.
  std::uint8_t last = 10;
  Status report(double percent) {
    const double mapped = text::round_half_away_from_zero(percent);
    // Held between 10 and 98, because 99 and 100 belong to the finalizing and completed phases.
    const auto m = static_cast<std::uint8_t>(mapped > 98.0 ? 98.0 : mapped < 10.0 ? 10.0 : mapped);
    if (m <= last) return ok_status();
    last = m;
    return emit_progress(progress, m, "rendering", "export.progress.rendering", output);
  }
};

// Why an ended attempt gave no usable file (none: it did). A full disk and
// an output without one encoded packet are named as such and end the export
// (`final`): another encoder mends neither, and an empty file is never taken
// for a success. Anything else is ffmpeg's reason, for the next encoder to try.
struct AttemptVerdict {
  std::optional<std::string> failure;
  bool final = false;
};

// `written`: the address this attempt wrote (the partial, or one part of it).
AttemptVerdict judge_attempt(const RenderJob& job, const ffmpeg_render::AttemptOutcome& outcome, bool holds_bytes,
                             const std::string& written) {
  // Looked at before the exit status, so a full disk is named as such however ffmpeg ended.
  if (ffmpeg_render::reports_full_disk(outcome.stderr_text)) {
    return {path_message("export.error.disk_full", job.output), true};
  }
  if (!outcome.success) {
    // The pairs put the user's paths in place of the addresses ffmpeg was given, so the message
    // does not show the temporary name.
    return {ffmpeg_render::failure_line(outcome.stderr_text,
                                        {{written, shown(job.output)}, {job.source_address, shown(job.source)}}),
            false};
  }
  if (ffmpeg_render::reports_nothing_encoded(outcome.stderr_text)) {
    return {path_message("export.error.no_decodable_stream", job.source), true};
  }
  // A run that ended well but left no bytes still counts as a failure, though not a final one: the
  // next encoder gets its turn.
  if (!holds_bytes) return {path_message("export.error.no_output_written", job.output), false};
  return {};
}

Error attempt_error(const std::string& source, const AttemptVerdict& verdict) {
  // A final verdict always carries a complete catalogue text, so it is not wrapped again. Any
  // other is ffmpeg's own line, set into "export.error.ffmpeg_failed" together with the source.
  if (verdict.final) return err(*verdict.failure);
  return err(path_error("export.error.ffmpeg_failed", source,
                        verdict.failure ? *verdict.failure : std::string("ffmpeg exited with a non-zero status")));
}

// Tries the encoders one after another on the whole job until one leaves a usable file. Only a
// failed verdict moves on to the next; an error from preparing the graph or from `run_attempt`
// itself ends the export at once. If all fail, the last one's reason is reported.
Status render_whole(const ffmpeg_render::RenderTools& tools, const RenderJob& job, const export_guard::OutputFile& out,
                    const std::string& temporary, const ProgressCallback& progress) {
  const std::string source = shown(job.source);
  const auto texts = attempt_texts(source);
  const auto remove_partial = [&] { out.discard(temporary); };
  AttemptVerdict last;
  for (const auto& encoder : export_encoders(job.kind, job.format, tools.vaapi_device)) {
    // A new band for each encoder: after a failed attempt the reported percent starts again from
    // the bottom of the band.
    RenderingBand band{progress, job.output};
    // Spreads ffmpeg's 0 to 100 over 10 to 99, which the band caps at 98: 40 becomes 45.6 and is
    // reported as 46.
    const auto on_percent = [&](std::uint8_t p) { return band.report(p * 0.89 + 10.0); };
    // Declared inside the loop so that a script file lasts through the run below and is gone
    // before the next encoder's graph is written.
    BRELVO_TRY(GraphArgument graph, graph_argument(attempt_graph(job, encoder), source));
    BRELVO_TRY(ffmpeg_render::AttemptOutcome outcome,
               ffmpeg_render::run_attempt(export_attempt_args(tools.ffmpeg, job, encoder, graph.script),
                                          remove_partial, job.probe.duration_ms, on_percent, texts));
    last = judge_attempt(job, outcome, out.holds_bytes(temporary), job.temporary_address);
    if (!last.failure) return ok_status();
    // The next encoder writes into the same partial, which stays recorded.
    out.empty(temporary);
    if (last.final) break;
  }
  return attempt_error(source, last);
}

// Where a part's input is opened: at its first range, or for a picture
// export half a frame before it, so the seek keeps that range's first frame.
double part_begin(const RenderJob& job, const std::vector<TimeRange>& ranges) {
  // At 25 fps a part whose first range starts at 10.0 is opened at 9.98; one that starts at 0 is
  // opened at 0.
  return std::max(0.0, ranges.front().start - picture_trim_margin(job.probe, job.kind));
}

// The arguments of one part: its ranges from a seek to their span, the
// picture in the export's codec and the sound as float PCM, in Matroska.
std::vector<std::string> part_args(const fs::path& ffmpeg, const RenderJob& job,
                                   const ffmpeg_render::VideoEncoder& encoder, const std::vector<TimeRange>& ranges,
                                   const std::string& graph, const std::optional<fs::path>& script,
                                   const std::string& part_address) {
  const double begin = part_begin(job, ranges);
  const double end = ranges.back().end;
  std::vector<std::string> a = {shown(ffmpeg), std::string(ffmpeg_render::kHideBanner), "-y"};
  if (job.kind == ExportOutputKind::Video) a.insert(a.end(), {"-hwaccel", "auto"});
  const bool vaapi = job.kind == ExportOutputKind::Video && encoder.device.has_value();
  if (vaapi) a.insert(a.end(), {"-vaapi_device", shown(*encoder.device)});
  // Seek and length stand before "-i", so only the part's span is read. Ranges of 10 to 12 and 20
  // to 21 at 25 fps give "-ss 9.980000 -t 11.020000"; the gap between them is read too and removed
  // by the graph.
  a.insert(a.end(), {"-protocol_whitelist", "file", "-ss", seconds6(begin), "-t", seconds6(end - begin), "-i",
                     job.source_address, "-progress", "pipe:1", "-nostats"});
  if (script) {
    a.insert(a.end(), {"-filter_complex_script", shown(*script)});
  } else {
    a.insert(a.end(), {"-filter_complex", graph});
  }
  for (auto& s : build_map_args(job.probe, job.kind)) a.push_back(std::move(s));
  if (job.kind == ExportOutputKind::Video) {
    auto codec = build_codec_args(job.kind, job.format, job.bitrate, encoder.name);
    codec.erase(std::find(codec.begin(), codec.end(), "-c:a"), codec.end());  // the picture's part only
    a.insert(a.end(), codec.begin(), codec.end());
  }
  // Uncompressed sound has no encoder padding, so the parts meet without gaps, and the lossy
  // encoding happens once, in the join.
  if (job.probe.has_audio) a.insert(a.end(), {"-c:a", "pcm_f32le"});
  a.insert(a.end(), {"-f", "matroska", part_address});
  return a;
}

// The join of the parts: the picture copied, the sound encoded once.
std::vector<std::string> join_args(const fs::path& ffmpeg, const RenderJob& job, const fs::path& list) {
  // "-safe 0" lets the concat reader accept the full paths in the list, which it would otherwise
  // refuse.
  std::vector<std::string> a = {shown(ffmpeg),         std::string(ffmpeg_render::kHideBanner),
                                "-y",                  "-f",
                                "concat",              "-safe",
                                "0",                   "-protocol_whitelist",
                                "file",                "-i",
                                "file:" + shown(list), "-progress",
                                "pipe:1",              "-nostats"};
  if (job.kind == ExportOutputKind::Video) {
    a.insert(a.end(), {"-map", "0:v"});
    if (job.probe.has_audio) a.insert(a.end(), {"-map", "0:a"});
    // Built only for its sound half. "copy" stands in as the encoder name, and the picture
    // options, with their bitrate, are left out because nothing is encoded again.
    auto codec = build_codec_args(job.kind, job.format, job.bitrate, "copy");
    const auto audio = std::find(codec.begin(), codec.end(), "-c:a");
    a.insert(a.end(), {"-c:v", "copy"});
    if (job.probe.has_audio) a.insert(a.end(), audio, codec.end());
  } else {
    a.insert(a.end(), {"-map", "0:a"});
    // The encoder name has no effect for sound, so an empty one will do.
    for (auto& s : build_codec_args(job.kind, job.format, job.bitrate, "")) a.push_back(std::move(s));
  }
  for (auto& s : build_format_specific_args(job.kind, job.format)) a.push_back(std::move(s));
  a.push_back(job.temporary_address);
  return a;
}

// A line of ffmpeg's concat list naming `path` (quoted as the list wants).
std::string concat_line(const std::string& path) {
  std::string quoted;
  for (char c : path) {
    if (c == '\'') {
      // Inside single quotes nothing can be escaped, so the quote is closed, an escaped one added
      // and the quote opened again: "it's" becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return "file '" + quoted + "'\n";
}

// Renders the ranges in slices, each to its own Matroska file in a temporary folder next to the
// partial output, then joins them into the partial. Each ffmpeg run thus gets a graph of at most
// `kRangesPerPart` ranges.
Status render_in_parts(const ffmpeg_render::RenderTools& tools, const RenderJob& job,
                       const export_guard::OutputFile& out, const std::string& temporary,
                       const ProgressCallback& progress) {
  const std::string source = shown(job.source);
  const auto texts = attempt_texts(source);
  BRELVO_TRY(std::string folder, map_error(out.make_folder(), [&](const std::string& e) {
    return path_error("export.error.ffmpeg_start_failed", source, e);
  }));
  struct RemoveFolder {
    const export_guard::OutputFile& out;
    const std::string& name;
    // Takes the parts away on every return, success included. The object is declared after
    // `folder`, so it is destroyed first and its reference is still valid.
    ~RemoveFolder() { out.remove_folder(name); }
  } remove_folder{out, folder};

  std::vector<std::vector<TimeRange>> parts;
  for (std::size_t i = 0; i < job.ranges.size(); i += kRangesPerPart) {
    parts.emplace_back(job.ranges.begin() + static_cast<std::ptrdiff_t>(i),
                       job.ranges.begin() + static_cast<std::ptrdiff_t>(std::min(job.ranges.size(), i + kRangesPerPart)));
  }
  const bool even = needs_even_size(job.kind, job.format);
  // Shared by all parts and the join, so the percent never falls back, not even when the first
  // part has to be redone with another encoder.
  RenderingBand band{progress, job.output};
  // The parts take the band up to 95; the join the rest.
  const double per_part = 85.0 / static_cast<double>(parts.size());
  std::vector<ffmpeg_render::VideoEncoder> encoders = export_encoders(job.kind, job.format, tools.vaapi_device);
  std::string list;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const auto& ranges = parts[p];
    // The picture's times from the part's first kept frame (which a picture
    // cut on frames puts at 0), the sound's from the seek point before it.
    std::vector<TimeRange> shifted;
    const double begin = part_begin(job, ranges);
    // Example at 25 fps with a first range of 10.0 to 12.0: the input opens at 9.98 and the origin
    // is 10.0, so the range becomes 0 to 2. The picture's first frame is reset to 0 and trimmed up
    // to 1.98. The sound still counts from 9.98, so it gets a lead of 0.02 and is cut from 0.02 to
    // 2.02. Without frame cutting the two points are equal and the lead is 0.
    const double origin = picture_trim_margin(job.probe, job.kind) > 0.0 ? ranges.front().start : begin;
    for (const auto& r : ranges) shifted.push_back({r.start - origin, r.end - origin});
    const std::string name = fmt::format("{}/part-{:05}.mkv", folder, p + 1);
    const std::string address = out.child_path(name);
    // Covers the gaps between the ranges as well. The added millisecond keeps a very short span
    // from being truncated to 0.
    const auto span_ms = static_cast<std::int64_t>((ranges.back().end - begin) * 1000.0) + 1;
    AttemptVerdict last;
    bool done = false;
    // The first part finds the encoder that works; the others keep it, so
    // every part's picture can be copied into one stream.
    for (std::size_t e = 0; e < encoders.size() && !done; ++e) {
      std::string graph =
          build_part_filter_complex(shifted, job.probe, job.kind, job.resolution, even, origin - begin);
      // The same upload step as in `attempt_graph`, here on a part's graph.
      if (job.kind == ExportOutputKind::Video && encoders[e].device.has_value()) {
        graph.replace(graph.rfind("[vout]"), 6, "[vcat]");
        graph += ";[vcat]format=nv12,hwupload[vout]";
      }
      BRELVO_TRY(GraphArgument script, graph_argument(graph, source));
      const auto on_percent = [&](std::uint8_t pc) {
        // With four parts each takes 21.25 percent: the second one half done gives 10 + 21.25 *
        // 1.5 = 41.875, reported as 42.
        return band.report(10.0 + per_part * (static_cast<double>(p) + pc / 100.0));
      };
      // The clean-up callback is empty because `remove_folder` takes the whole folder away and a
      // failed part is discarded below.
      BRELVO_TRY(ffmpeg_render::AttemptOutcome outcome,
                 ffmpeg_render::run_attempt(part_args(tools.ffmpeg, job, encoders[e], ranges, graph, script.script,
                                                      "file:" + address),
                                            [] {}, span_ms, on_percent, texts));
      last = judge_attempt(job, outcome, out.holds_bytes(name), "file:" + address);
      if (!last.failure) {
        done = true;
        // The element is copied before the old list is dropped, and `done` ends the loop before
        // `e` is used again. From the next part on there is no other encoder to try, so a failure
        // there ends the export.
        encoders = {encoders[e]};
      } else {
        out.discard(name);
        // A full disk or a source with nothing to decode would fail the same way with the next
        // encoder.
        if (last.final) break;
      }
    }
    if (!done) return attempt_error(source, last);
    // Added in the order of the parts, which is the order of the joined output.
    list += concat_line(address);
  }

  // The folder must live until the join has run, since ffmpeg reads the list from it.
  auto list_dir = files::TempDir::create("brelvo-export-parts-");
  if (!list_dir) return err(path_error("export.error.ffmpeg_start_failed", source, list_dir.error()));
  const fs::path list_file = list_dir->path() / "parts.txt";
  if (const auto failure = files::replace_file(list_file, list, 0600)) {
    return err(path_error("export.error.ffmpeg_start_failed", source, failure->message));
  }
  double kept = 0;
  // The joined file is as long as the kept ranges together, without the gaps, so the join's
  // progress is measured against that.
  for (const auto& r : job.ranges) kept += r.end - r.start;
  // The last stretch of the band: a join half done gives 96.5, reported as 97.
  const auto on_percent = [&](std::uint8_t pc) { return band.report(95.0 + 3.0 * pc / 100.0); };
  BRELVO_TRY(ffmpeg_render::AttemptOutcome outcome,
             ffmpeg_render::run_attempt(join_args(tools.ffmpeg, job, list_file), [&] { out.discard(temporary); },
                                        static_cast<std::int64_t>(kept * 1000.0) + 1, on_percent, texts));
  const AttemptVerdict joined = judge_attempt(job, outcome, out.holds_bytes(temporary), job.temporary_address);
  if (!joined.failure) return ok_status();
  out.discard(temporary);
  return attempt_error(source, joined);
}

}  // namespace

// Either way the result ends up in `temporary`, and an OK status means that file holds bytes; the
// caller still has to commit it.
Status render_export(const ffmpeg_render::RenderTools& tools, const RenderJob& job,
                     const export_guard::OutputFile& out, const std::string& temporary,
                     const ProgressCallback& progress) {
  if (job.ranges.size() > kRangesPerPart) return render_in_parts(tools, job, out, temporary, progress);
  return render_whole(tools, job, out, temporary, progress);
}

// The first text is for a folder that could not be created, the second for a file that could not
// be put in place.
export_guard::FolderTexts media_export_texts() {
  return {[](const std::string& path, const std::string& e) {
            return path_error("export.error.create_output_dir_failed", path, e);
          },
          [](const std::string& path, const std::string& e) {
            return path_error("export.error.finalize_output_failed", path, e);
          }};
}

namespace {

Result<ExportMediaResult> run_export(const brelvo::workspace::WorkspaceFile& checked,
                                     const ExportMediaRequest& request, const ProgressCallback& progress,
                                     const export_guard::ExportGuard& guard,
                                     const std::optional<ffmpeg_render::RenderTools>& given) {
  BRELVO_CHECK(emit_progress(progress, 0, "preparing", "export.progress.preparing", std::nullopt));
  const fs::path& canonical = checked.path();
  BRELVO_TRY(export_guard::SourceFile source, guard.open_source(checked));
  // Format and resolution are parsed before the probe, so a malformed request fails without the
  // media being read.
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
  BRELVO_TRY(std::vector<TimeRange> requested,
             build_export_ranges(request.mode, request.segments, static_cast<double>(probe.duration_ms) / 1000.0));
  // Has to come after the merge in `build_export_ranges`: the frame step expects sorted ranges,
  // and it may join or drop some more.
  BRELVO_TRY(std::vector<TimeRange> ranges, picture_frame_ranges(requested, probe, kind));
  // Opened only once the request, the media and the ranges have passed, so a refused export leaves
  // nothing at the destination.
  BRELVO_TRY(export_guard::OutputFile out,
             guard.open_output(resolve_output_path(canonical, request.output_file_path, format), source,
                               media_export_texts()));
  const fs::path output = out.path();
  ffmpeg_render::RenderTools tools;
  if (given) {
    tools = *given;
  } else {
    BRELVO_TRY(tools, ffmpeg_render::RenderTools::detect());
  }
  BRELVO_TRY(const std::string temporary, map_error(out.start_temporary(), [&](const std::string& e) {
               return path_error("export.error.finalize_output_failed", shown(output), e);
             }));
  // The partial goes on every way out but the commit, which moves it.
  struct PartialCleanup {
    const export_guard::OutputFile& out;
    const std::string& name;
    bool committed = false;
    // Runs before `temporary` and `out` are destroyed, because it is declared after them.
    ~PartialCleanup() {
      if (!committed) out.discard(name);
    }
  } cleanup{out, temporary};
  // The values follow the field order of `RenderJob`. The "file:" prefix matches the protocol
  // whitelist and keeps a name with a colon from being read as another protocol. `ranges` is moved
  // from and must not be used afterwards.
  RenderJob job{canonical, source.child_address(), "file:" + out.child_path(temporary), output, probe, kind,
                format,    std::move(ranges),      resolution,                            request.bitrate};
  BRELVO_CHECK(emit_progress(progress, 10, "rendering", "export.progress.rendering", output));
  BRELVO_CHECK(render_export(tools, job, out, temporary, progress));
  BRELVO_CHECK(emit_progress(progress, 99, "finalizing", "export.progress.finalizing", output));
  // Set before the call, not after it, so that a failed commit is not followed by a second
  // removal.
  cleanup.committed = true;  // the commit removes the partial itself when it fails
  BRELVO_CHECK(out.commit(temporary));
  BRELVO_CHECK(emit_progress(progress, 100, "completed", "export.progress.completed", output));
  return ExportMediaResult{shown(output), format};
}

}  // namespace

// Looks for ffmpeg on its own, and only after the request has been checked.
Result<ExportMediaResult> export_media_with_progress(const brelvo::workspace::WorkspaceFile& source,
                                                     const ExportMediaRequest& request,
                                                     const ProgressCallback& progress,
                                                     const export_guard::ExportGuard& guard) {
  return run_export(source, request, progress, guard, std::nullopt);
}

// Uses the caller's tools as given, without any detection.
Result<ExportMediaResult> export_media_with_progress(const brelvo::workspace::WorkspaceFile& source,
                                                     const ExportMediaRequest& request,
                                                     const ProgressCallback& progress,
                                                     const export_guard::ExportGuard& guard,
                                                     const ffmpeg_render::RenderTools& tools) {
  return run_export(source, request, progress, guard, tools);
}

}  // namespace brelvo::export_media
