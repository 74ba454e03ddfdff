// xmeml version 5 from fixed templates; also the intermediate file of the
// DRT export. xmeml states a rate as a whole time base with an NTSC flag
// (30 and TRUE for 29.97), so its frames are counted on that rate: for the
// editing rates it is the media's own, for any other rate the nearest one
// xmeml can state, so that no clip drifts from its range.
#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/export/timeline_export.hpp"

namespace brelvo::export_timeline {

std::string render_xmeml(const TimelineInput& in) {
  const auto& m = in.media;
  const auto timebase = static_cast<std::uint32_t>(std::max(1.0, text::round_half_away_from_zero(m.fps)));
  const bool ntsc = m.fps_den == 1001;
  const double xmeml_rate = ntsc ? timebase * 1000.0 / 1001.0 : static_cast<double>(timebase);
  const auto frames = to_frame_ranges(in.ranges, xmeml_rate);
  std::int64_t total = 0;
  for (const auto& f : frames) total += f.count;
  const auto media_frames = static_cast<std::int64_t>(text::round_half_away_from_zero(m.duration * xmeml_rate));
  const std::string rate =
      fmt::format("<rate><timebase>{}</timebase><ntsc>{}</ntsc></rate>", timebase, ntsc ? "TRUE" : "FALSE");
  const std::string clip = escape_xml(in.clip_name);
  const std::string url = escape_xml(in.media_url);

  const auto clipitems = [&](std::string_view type, bool carries_file) {
    std::string lines;
    std::int64_t running = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      const std::string name = frames.size() == 1 ? clip : fmt::format("{}_{:02}", clip, i + 1);
      const std::string file =
          (i == 0 && carries_file)
              ? fmt::format("<file id=\"file-1\"><name>{}</name><pathurl>{}</pathurl><duration>{}</duration>{}</file>",
                            clip, url, media_frames, rate)
              : std::string("<file id=\"file-1\" />");
      lines += fmt::format(
          "      <clipitem id=\"{0}-clipitem-{1}\"><name>{2}</name><duration>{3}</duration>{4}<start>{5}</start>"
          "<end>{6}</end><in>{7}</in><out>{8}</out>{9}<sourcetrack><mediatype>{0}</mediatype>"
          "<trackindex>1</trackindex></sourcetrack></clipitem>\n",
          type, i + 1, name, media_frames, rate, running, running + f.count, f.start, f.start + f.count, file);
      running += f.count;
    }
    return lines;
  };

  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"5\">\n";
  out += fmt::format("  <sequence id=\"sequence-1\"><name>{}</name><duration>{}</duration>{}<media>\n",
                     escape_xml(in.timeline_name), total, rate);
  if (m.has_video) {
    out += fmt::format(
        "    <video><format><samplecharacteristics>{}{}{}<pixelaspectratio>square</pixelaspectratio>"
        "</samplecharacteristics></format><track>\n",
        rate, m.width ? fmt::format("<width>{}</width>", *m.width) : "",
        m.height ? fmt::format("<height>{}</height>", *m.height) : "");
    out += clipitems("video", true);
    out += "    </track></video>\n";
  }
  if (m.has_audio) {
    out += fmt::format(
        "    <audio><format><samplecharacteristics><depth>16</depth><samplerate>{}</samplerate>"
        "</samplecharacteristics></format><track>\n",
        m.sample_rate.value_or(48000));
    out += clipitems("audio", !m.has_video);
    out += "    </track></audio>\n";
  }
  out += "  </media></sequence>\n</xmeml>\n";
  return out;
}

}  // namespace brelvo::export_timeline
