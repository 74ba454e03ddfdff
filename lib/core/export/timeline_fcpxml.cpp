// FCPXML 1.10 from fixed line templates, valid against the format's document
// type: the asset names its file only through its `media-rep`, and the
// sequence always refers to a format, so an audio-only timeline gets one at
// 30 frames per second (the rate its times are counted on) in a 1920 x 1080
// frame.
#include <cstdlib>
#include <numeric>

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/export/timeline_export.hpp"

namespace brelvo::export_timeline {
namespace {

// Frames as a reduced rational number of seconds: "3/2s", "0/1s".
std::string fcpxml_time(std::int64_t frames, const TimelineMediaInfo& media) {
  // One frame lasts fps_den/fps_num seconds, so frames * fps_den over fps_num is exact and no
  // rounding builds up from clip to clip. At 30/1, 45 frames give 45/30, reduced to "3/2s"; at
  // 30000/1001 they give 45045/30000, reduced to "3003/2000s". fps_num has to be non-zero.
  const std::int64_t a = frames * static_cast<std::int64_t>(media.fps_den);
  if (a == 0) return "0/1s";
  const auto num = static_cast<std::int64_t>(media.fps_num);
  const std::int64_t g = std::gcd(std::llabs(a), num);
  return fmt::format("{}/{}s", a / g, num / g);
}

std::string fcpxml_audio_rate(const std::optional<std::uint32_t>& rate) {
  // The result is a whole attribute with its leading space, ready to paste after another one. An
  // unknown rate, or one without a case here such as 22050, gives an empty string and the asset
  // simply has no audioRate.
  if (!rate) return {};
  switch (*rate) {
    case 44100:
      return R"( audioRate="44.1k")";
    case 48000:
      return R"( audioRate="48k")";
    case 96000:
      return R"( audioRate="96k")";
    default:
      return {};
  }
}

}  // namespace

std::string render_fcpxml(const TimelineInput& in) {
  const auto& m = in.media;
  const auto frames = to_frame_ranges(in.ranges, m);
  // The sequence lasts as long as its clips together, not as long as the media.
  std::int64_t total = 0;
  for (const auto& f : frames) total += f.count;
  const auto media_frames = static_cast<std::int64_t>(text::round_half_away_from_zero(m.duration * m.fps));
  const std::string clip = escape_xml(in.clip_name);
  const std::string url = escape_xml(in.media_url);
  const std::string timeline = escape_xml(in.timeline_name);
  // Only the asset drops its format when there is no picture; the sequence below refers to r1 in
  // either case, so r1 is always written.
  const std::string asset_format = m.has_video ? R"( format="r1")" : "";

  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE fcpxml>\n<fcpxml version=\"1.10\">\n  <resources>\n";
  // The fixed frame size is for media without a picture. A video whose width or height is unknown
  // gets no such attribute instead of an invented value.
  const auto width = m.has_video ? m.width : std::optional<std::uint32_t>(1920);
  const auto height = m.has_video ? m.height : std::optional<std::uint32_t>(1080);
  out += fmt::format(R"(    <format id="r1" frameDuration="{}/{}s"{}{} />)", m.fps_den, m.fps_num,
                     width ? fmt::format(R"( width="{}")", *width) : "",
                     height ? fmt::format(R"( height="{}")", *height) : "");
  out += "\n";
  out += fmt::format(
      R"(    <asset id="r2" name="{}" uid="{}" start="0s" duration="{}" hasVideo="{}" hasAudio="{}"{}{}>)", clip, url,
      fcpxml_time(media_frames, m), m.has_video ? 1 : 0, m.has_audio ? 1 : 0, asset_format,
      fcpxml_audio_rate(m.sample_rate));
  out += "\n";
  out += fmt::format(R"(      <media-rep kind="original-media" src="{}" />)", url);
  out += "\n    </asset>\n  </resources>\n  <library>\n";
  out += fmt::format("    <event name=\"{}\">\n      <project name=\"{}\">\n", timeline, timeline);
  out += fmt::format(R"(        <sequence duration="{}" tcStart="0s" tcFormat="NDF" format="r1">)",
                     fcpxml_time(total, m));
  out += "\n          <spine>\n";
  // Clips lie end to end: `offset` is the place in the sequence and `start` the place in the
  // media. Counts of 30 and 45 give offsets 0 and 30 and a total of 75.
  std::int64_t running = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    // The number is added to the raw name and the result escaped once; numbering `clip` instead
    // would escape it twice.
    const std::string name = in.ranges.size() == 1 ? clip : escape_xml(numbered_clip_name(in.clip_name, i + 1));
    out += fmt::format(R"(            <asset-clip name="{}" ref="r2" offset="{}" start="{}" duration="{}" />)", name,
                       fcpxml_time(running, m), fcpxml_time(f.start, m), fcpxml_time(f.count, m));
    out += "\n";
    running += f.count;
  }
  out += "          </spine>\n        </sequence>\n      </project>\n    </event>\n  </library>\n</fcpxml>\n";
  return out;
}

}  // namespace brelvo::export_timeline
