/*
 * Finds a video's scene cuts while frames arrive, then splits the scenes further at speech pauses
 * or by length. A `StreamingSceneDetector` is made by `create`, fed in time order through `push`,
 * which keeps just the previous frame's HSV planes and the cut times, and used up by `finish`,
 * which turns the cuts into adjoining scenes. `refine_scenes_with_vads` converts those scenes to
 * seconds, lets `build_segments` split them and converts the pieces back.
 */
#include "core/video/scene_detect.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace brelvo::run_scenesdetect {

namespace {

constexpr int kHsvShift = 12;

// Fixed-point reciprocals, scaled by 2^12, that replace each pixel's divisions with a
// multiplication and a shift. Entry 0 stays 0, so black (v = 0) gets saturation 0 and grey (diff =
// 0) gets hue 0.
struct HsvTables {
  std::array<int, 256> sdiv{};
  std::array<int, 256> hdiv{};
  HsvTables() {
    for (int i = 1; i < 256; ++i) {
      sdiv[i] = static_cast<int>(std::lround((255 << kHsvShift) / (1.0 * i)));
      hdiv[i] = static_cast<int>(std::lround((180 << kHsvShift) / (6.0 * i)));
    }
  }
};

const HsvTables& hsv_tables() {
  static const HsvTables tables;
  return tables;
}

std::string text_of(double v) { return fmt::format("{}", v); }

}  // namespace

std::string_view segment_source_text(SegmentSource s) {
  switch (s) {
    case SegmentSource::Vad:
      return "vad";
    case SegmentSource::Forced:
      return "forced";
    case SegmentSource::Scene:
      break;
  }
  return "scene";
}

// OpenCV's fixed-point conversion of an 8-bit BGR pixel (hue range 180).
void bgr_to_hsv(std::uint8_t b8, std::uint8_t g8, std::uint8_t r8, std::uint8_t out[3]) {
  const HsvTables& t = hsv_tables();
  const int b = b8, g = g8, r = r8;
  const int v = std::max({b, g, r});
  const int vmin = std::min({b, g, r});
  const int diff = v - vmin;
  const int vr = v == r ? -1 : 0;
  const int vg = v == g ? -1 : 0;
  // Adding half of 2^12 before the shift rounds to nearest. With v = 100 and vmin = 50: (50 x
  // 10445 + 2048) >> 12 = 128.
  const int s = (diff * t.sdiv[v] + (1 << (kHsvShift - 1))) >> kHsvShift;
  // Red starts at 0, green at 2 x diff and blue at 4 x diff, on a circle of 6 x diff that `hdiv`
  // scales to 180. Pure blue gives 4 x 255 = 1020, and (1020 x 482 + 2048) >> 12 = 120.
  int h = (vr & (g - b)) + (~vr & ((vg & (b - r + 2 * diff)) + ((~vg) & (r - g + 4 * diff))));
  h = (h * t.hdiv[diff] + (1 << (kHsvShift - 1))) >> kHsvShift;
  // Red-led pixels with more blue than green come out negative: magenta (255, 0, 255) gives -30
  // and wraps to 150.
  h += h < 0 ? 180 : 0;
  out[0] = static_cast<std::uint8_t>(std::clamp(h, 0, 179));
  out[1] = static_cast<std::uint8_t>(std::clamp(s, 0, 255));
  out[2] = static_cast<std::uint8_t>(v);
}

Result<StreamingSceneDetector> StreamingSceneDetector::create(const SceneDetectionConfig& config) {
  if (!std::isfinite(config.threshold) || config.threshold < 0.0) {
    return err(fmt::format("scene detection threshold must be finite and non-negative: {}", text_of(config.threshold)));
  }
  StreamingSceneDetector d;
  d.threshold_ = config.threshold;
  // A larger number of seconds would overflow the product, so it saturates. Just under that limit
  // the nanoseconds can still push the sum past INT64_MAX, hence the second clamp below.
  const std::uint64_t us = config.min_scene_seconds > static_cast<std::uint64_t>(INT64_MAX / 1000000)
                               ? static_cast<std::uint64_t>(INT64_MAX)
                               : config.min_scene_seconds * 1000000 + config.min_scene_nanos / 1000;
  d.min_scene_us_ = static_cast<std::int64_t>(std::min<std::uint64_t>(us, INT64_MAX));
  return d;
}

// Scores the frame against the previous one and records a cut if one is due. Each check comes
// before the first change of state, so a refused frame leaves the detector as it was. Equal
// timestamps are accepted.
Status StreamingSceneDetector::push(const SceneFrame& frame) {
  if (previous_pts_ && frame.pts < *previous_pts_) {
    return err(fmt::format("decoded frame timestamps are not monotonic: {} followed {}", *previous_pts_, frame.pts));
  }
  const std::uint64_t row = std::uint64_t{frame.width} * 3;
  if (row > std::numeric_limits<std::uint32_t>::max()) {
    return err(fmt::format("invalid decoded frame: frame width {} overflows the row size", frame.width));
  }
  if (frame.stride < row) {
    return err(fmt::format("invalid decoded frame: stride {} is smaller than width x 3 ({})", frame.stride, row));
  }
  const std::uint64_t need = std::uint64_t{frame.stride} * frame.height;
  if (frame.pixels.size() < need) {
    return err(fmt::format("invalid decoded frame: data length {} is smaller than stride x height ({})",
                           frame.pixels.size(), need));
  }
  if (!first_pts_) first_pts_ = frame.pts;

  const std::size_t n = std::size_t{frame.width} * frame.height;
  // Rows are stored without the stride's padding, so frames with different strides still compare
  // pixel by pixel.
  current_hsv_.resize(n * 3);
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    const std::uint8_t* src = frame.pixels.data() + std::size_t{y} * frame.stride;
    std::uint8_t* dst = current_hsv_.data() + std::size_t{y} * frame.width * 3;
    for (std::uint32_t x = 0; x < frame.width; ++x) bgr_to_hsv(src[3 * x], src[3 * x + 1], src[3 * x + 2], dst + 3 * x);
  }
  last_score_.reset();
  // The first frame has nothing to compare with and takes neither branch, which leaves it without
  // a score.
  if (previous_hsv_.size() == current_hsv_.size() && n > 0) {
    std::uint64_t sum[3] = {0, 0, 0};
    for (std::size_t i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) {
        const int d = int{current_hsv_[3 * i + c]} - int{previous_hsv_[3 * i + c]};
        sum[c] += static_cast<std::uint64_t>(d < 0 ? -d : d);
      }
    }
    const double pixels = static_cast<double>(n);
    const double score = (sum[0] / pixels + sum[1] / pixels + sum[2] / pixels) / 3.0;
    last_score_ = score;
    // An assumed cut one minimum length back lets the first scored frame cut at once: with 1 s and
    // a frame at 40000, it lies at -960000.
    if (!last_cut_) last_cut_ = frame.pts - min_scene_us_;
    if (score >= threshold_ && frame.pts - *last_cut_ >= min_scene_us_) {
      last_cut_ = frame.pts;
      // Frames may share a timestamp. A cut at the first frame's time or at the last listed cut
      // would make an empty scene, so it is not listed, though `last_cut_` still moves.
      if (frame.pts > *first_pts_ && (cuts_.empty() || cuts_.back() != frame.pts)) cuts_.push_back(frame.pts);
    }
  } else if (!previous_hsv_.empty() && previous_hsv_.size() != current_hsv_.size()) {
    // A change of frame size is no content change the score can measure:
    // it is scored as a full cut.
    last_score_ = 255.0;
    if (!last_cut_) last_cut_ = frame.pts - min_scene_us_;
    if (frame.pts - *last_cut_ >= min_scene_us_) {
      last_cut_ = frame.pts;
      if (frame.pts > *first_pts_ && (cuts_.empty() || cuts_.back() != frame.pts)) cuts_.push_back(frame.pts);
    }
  }
  previous_hsv_.swap(current_hsv_);
  previous_pts_ = frame.pts;
  return ok_status();
}

// Without frames there are no scenes. With a first frame at 0, cuts at 2000000 and 5000000 and an
// end of 5000000, the second cut is dropped and two scenes remain.
std::vector<DetectedScene> StreamingSceneDetector::finish(std::int64_t end_us) && {
  std::vector<DetectedScene> out;
  if (!first_pts_) return out;
  const std::int64_t first = *first_pts_;
  // The end lies at least 1 us after the first frame so that the scene is not empty, except at
  // INT64_MAX, where adding 1 would overflow.
  const std::int64_t end = std::max(end_us, first == INT64_MAX ? first : first + 1);
  std::vector<std::int64_t> bounds = {first};
  for (std::int64_t c : cuts_) {
    if (c > first && c < end) bounds.push_back(c);
  }
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    out.push_back({bounds[i], i + 1 < bounds.size() ? bounds[i + 1] : end, SegmentSource::Scene});
  }
  return out;
}

Result<std::vector<DetectedScene>> refine_scenes_with_vads(std::span<const DetectedScene> scenes,
                                                           std::span<const VoiceSpan> spans,
                                                           const segment_builder::SegmentBuildConfig& config) {
  std::vector<segment_builder::SceneSeconds> seconds;
  seconds.reserve(scenes.size());
  for (const auto& s : scenes) {
    seconds.push_back({static_cast<double>(s.start_us) / 1000000.0, static_cast<double>(s.end_us) / 1000000.0});
  }
  auto pieces = segment_builder::build_segments(seconds, spans, config);
  if (!pieces) return err(fmt::format("segment refinement failed: {}", pieces.error()));
  std::vector<DetectedScene> out;
  out.reserve(pieces->size());
  for (const auto& p : *pieces) {
    // Rounding, not truncating, undoes small errors from the trip through seconds. Neighbouring
    // pieces share one boundary value, so they still meet exactly.
    out.push_back({static_cast<std::int64_t>(std::llround(p.start * 1000000.0)),
                   static_cast<std::int64_t>(std::llround(p.end * 1000000.0)), p.source});
  }
  return out;
}

}  // namespace brelvo::run_scenesdetect

namespace brelvo::segment_builder {

using run_scenesdetect::SegmentSource;

namespace {

bool good(double v) { return std::isfinite(v) && v >= 0.0; }

void add(std::vector<SegmentPiece>& out, double start, double end, SegmentSource source) {
  out.push_back({0, start, end, end - start, source});
}

}  // namespace

// Treats each scene by itself: one with speech is cut only at pauses, however long it is, and one
// without is cut by length. Spans may be unsorted and may overlap.
Result<std::vector<SegmentPiece>> build_segments(std::span<const SceneSeconds> scenes,
                                                 std::span<const run_scenesdetect::VoiceSpan> spans,
                                                 const SegmentBuildConfig& c) {
  if (!good(c.forced_split_length) || !good(c.min_tail_length) || !good(c.max_unsplit_length) ||
      !good(c.max_merged_length) || !good(c.min_pause) || c.min_tail_length > c.forced_split_length ||
      c.forced_split_length > c.max_unsplit_length || c.max_unsplit_length > c.max_merged_length) {
    return err(std::string("invalid SceneDetect + VAD segment configuration"));
  }
  auto bad = [](double s, double e) { return !std::isfinite(s) || !std::isfinite(e) || s < 0.0 || e <= s; };
  for (const auto& s : scenes) {
    if (bad(s.start, s.end)) return err(std::string("scene and VAD boundaries must be finite, non-negative, and increasing"));
  }
  for (const auto& s : spans) {
    if (bad(s.start, s.end)) return err(std::string("scene and VAD boundaries must be finite, non-negative, and increasing"));
  }
  // A forced length of 0 would never advance; such a configuration passes
  // the checks above only with every length 0, and then a scene without
  // speech stays whole.
  std::vector<SegmentPiece> out;
  for (const auto& scene : scenes) {
    const double s = scene.start;
    const double e = scene.end;
    std::vector<std::pair<double, double>> clipped;
    // A span that crosses a scene boundary counts in both scenes, each with its own part; one that
    // only touches the scene is dropped.
    for (const auto& v : spans) {
      const double a = std::max(v.start, s);
      const double b = std::min(v.end, e);
      if (b > a) clipped.emplace_back(a, b);
    }
    std::stable_sort(clipped.begin(), clipped.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::pair<double, double>> merged;
    for (const auto& span : clipped) {
      if (!merged.empty() && span.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, span.second);
      } else {
        merged.push_back(span);
      }
    }
    if (!merged.empty()) {
      double u = s;
      for (std::size_t i = 0; i + 1 < merged.size(); ++i) {
        const auto& a = merged[i];
        const auto& b = merged[i + 1];
        // The pause must exceed the minimum by more than a microsecond, so floating-point noise on
        // a pause of exactly 0.3 s does not cut. Speech at 1-4 s and 5-8 s in a scene of 0-10 s
        // gives 0-4.5 (vad) and 4.5-10 (scene).
        if (b.first - a.second - c.min_pause > 0.000001) {
          const double cut = (a.second + b.first) / 2.0;
          if (u < cut && cut < e) {
            add(out, u, cut, SegmentSource::Vad);
            u = cut;
          }
        }
      }
      if (u < e) add(out, u, e, SegmentSource::Scene);
      continue;
    }
    if (e - s <= c.max_unsplit_length || c.forced_split_length <= 0.0) {
      add(out, s, e, SegmentSource::Scene);
      continue;
    }
    const std::size_t first_piece = out.size();
    // With the defaults a 24 s scene first becomes 0-10 and 10-20, both forced, and 20-24. The 4 s
    // tail is under 5 s and 10-24 is within 25 s, so the result is 0-10 (forced) and 10-24
    // (scene).
    double u = s;
    double cut = std::min(s + c.forced_split_length, e);
    add(out, u, cut, SegmentSource::Forced);
    while (e - cut > c.forced_split_length) {
      u = cut;
      cut = std::min(cut + c.forced_split_length, e);
      add(out, u, cut, SegmentSource::Forced);
    }
    if (cut < e) add(out, cut, e, SegmentSource::Scene);
    const std::size_t pieces = out.size() - first_piece;
    if (pieces >= 2) {
      SegmentPiece& last = out.back();
      SegmentPiece& previous = out[out.size() - 2];
      if (last.duration < c.min_tail_length && last.end - previous.start <= c.max_merged_length) {
        previous.end = last.end;
        previous.duration = previous.end - previous.start;
        previous.source = SegmentSource::Scene;
        out.pop_back();
      }
    }
  }
  // Numbered last, across all scenes, because merging a tail removes a piece.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].index = i;
  return out;
}

}  // namespace brelvo::segment_builder
