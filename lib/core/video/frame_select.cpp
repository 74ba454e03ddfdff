/*
 * Reduces a video to a few telling frames per scene, in two stages that work on packed BGR pixels
 * and microsecond times. The collector scores each pushed frame and keeps at most two per run of
 * frames in the same 0.2 s bucket, as JPEG to save memory. A decoded candidate has the type the
 * selector takes; the selector lays target times over the scenes, lets candidates compete for
 * them, and at the end drops near-duplicates by perceptual hash. Both stages expect frames in
 * ascending time, and both `finish` methods consume their object.
 */
#include "core/video/frame_select.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include <fmt/format.h>

namespace brelvo::video_to_vec {

namespace {

constexpr std::int64_t kBucketUs = 200000;
constexpr std::int64_t kSegmentUs = 12000000;
constexpr std::int64_t kSlotReachUs = 200000;
constexpr int kJpegQuality = 85;
// Two frames count as the same picture when at most 4 of their 64 hash bits differ.
constexpr int kDuplicateBits = 4;

// Sole owner of a TurboJPEG handle, so every early return releases it. Copying is deleted because
// two owners would destroy the same handle twice.
struct TjHandle {
  tjhandle h = nullptr;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

std::string tj_error(tjhandle h) {
  const char* e = tjGetErrorStr2(h);
  return e ? std::string(e) : std::string("unknown libjpeg-turbo error");
}

// floor(a * b / c) without overflow for the sizes met here.
std::int64_t mul_div(std::int64_t a, std::int64_t b, std::int64_t c) {
  return static_cast<std::int64_t>(static_cast<__int128>(a) * b / c);
}

// Cosine table of the 8 lowest DCT frequencies over 32 samples, built once on first use. It
// carries no normalising factors, so row 0 is all ones and the sums are only meaningful relative
// to each other.
const std::array<std::array<double, 32>, 8>& dct_table() {
  static const auto table = [] {
    std::array<std::array<double, 32>, 8> t{};
    for (int u = 0; u < 8; ++u) {
      for (int x = 0; x < 32; ++x) t[u][x] = std::cos(std::numbers::pi * u * (2 * x + 1) / 64.0);
    }
    return t;
  }();
  return table;
}

// A higher score wins; on equal scores the frame nearer the target does, and on equal distance the
// held one stays. With a target of 500000, a frame at 550000 replaces an equally scored one at
// 400000 (50000 against 100000 away).
bool better_for_slot(const FrameCandidate& c, const CandidateSlot& slot) {
  if (!slot.candidate) return true;
  const FrameCandidate& held = *slot.candidate;
  if (c.score > held.score) return true;
  if (c.score == held.score) {
    const auto dc = c.time_us > slot.target_us ? c.time_us - slot.target_us : slot.target_us - c.time_us;
    const auto dh = held.time_us > slot.target_us ? held.time_us - slot.target_us : slot.target_us - held.time_us;
    return dc < dh;
  }
  return false;
}

}  // namespace

// Scores a frame by how much its brightness varies between sampled neighbours, less penalties for
// poor exposure. Minus infinity marks a frame whose size, stride and buffer do not fit together;
// `push` relies on that mark before it reads any row. The buffer must hold the full stride for the
// last row too.
FrameQuality frame_quality(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                           std::uint32_t stride) {
  FrameQuality q{-std::numeric_limits<float>::infinity(), false};
  if (width == 0 || height == 0 || std::uint64_t{stride} < std::uint64_t{width} * 3 ||
      pixels.size() < std::uint64_t{stride} * height) {
    return q;
  }
  const std::uint64_t area = std::uint64_t{width} * height;
  // The sampling step in both directions, at least 1. For 1920x1080, 2073600 / 65536 gives 31, so
  // 62 columns by 35 rows are read.
  const std::uint32_t e = area / 65536 > 1 ? static_cast<std::uint32_t>(area / 65536) : 1u;
  std::vector<double> above;
  std::vector<double> row;
  double luma_sum = 0.0;
  double gradient_sum = 0.0;
  std::uint64_t dark = 0;
  std::uint64_t bright = 0;
  std::uint64_t n = 0;
  for (std::uint64_t y = 0; y < height; y += e) {
    row.clear();
    const std::uint8_t* line = pixels.data() + y * stride;
    for (std::uint64_t x = 0; x < width; x += e) {
      const std::uint8_t* p = line + x * 3;
      const double l = 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2];
      if (l < 12.0) ++dark;
      if (l > 248.0) ++bright;
      if (!row.empty()) gradient_sum += std::abs(l - row.back());
      // `row` does not hold the current sample yet, so its size is the column index of the sample
      // directly above.
      if (!above.empty()) gradient_sum += std::abs(l - above[row.size()]);
      luma_sum += l;
      row.push_back(l);
      ++n;
    }
    // The finished row becomes the one above; the swap lets both buffers keep their capacity.
    above.swap(row);
  }
  if (n == 0) return q;
  const double count = static_cast<double>(n);
  const double mean = luma_sum / count;
  const double gradient = gradient_sum / count;
  const double dark_share = static_cast<double>(dark) / count;
  const double bright_share = static_cast<double>(bright) / count;
  // Rules out flat, almost black and almost white frames. This is a separate verdict from the
  // score: a frame can score best in its bucket and still not be informative.
  q.informative = gradient >= 0.25 && mean > 4.0 && mean < 251.0 && dark_share < 0.97 && bright_share < 0.97;
  // Distance from mid-grey costs up to 10 points and clipped samples up to 40. A gradient of 6, a
  // mean of 64 and a dark share of 0.1 give 6 - 4.98 - 4, about -2.98, so good frames may well be
  // negative.
  q.score = static_cast<float>(gradient - 10.0 * std::abs(mean - 127.5) / 127.5 - 40.0 * (dark_share + bright_share));
  return q;
}

// Needs rows without padding, as the collector's copy makes them: the pitch of 0 passed below
// means exactly width * 3 bytes per row.
Result<SparseFrameCandidate> SparseFrameCandidate::encode(const FrameCandidate& frame, bool informative) {
  const auto fail = [](const std::string& why) {
    return err(fmt::format("failed to compress a sparse frame candidate: {}", why));
  };
  if (frame.width == 0 || frame.height == 0 || frame.width > 65535 || frame.height > 65535 ||
      frame.pixels.size() < std::size_t{frame.width} * frame.height * 3) {
    return fail(fmt::format("a {}x{} frame with {} bytes cannot be encoded", frame.width, frame.height,
                            frame.pixels.size()));
  }
  TjHandle h(tjInitCompress());
  if (!h.h) return fail(tj_error(nullptr));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // BGR input is the same as exchanging blue and red and encoding RGB.
  const int rc = tjCompress2(h.h, frame.pixels.data(), static_cast<int>(frame.width), 0,
                             static_cast<int>(frame.height), TJPF_BGR, &out, &size, TJSAMP_420, kJpegQuality, 0);
  // Takes the buffer the library allocated before the result is checked, so it is also freed when
  // compression fails.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> held(out, [](unsigned char* p) { tjFree(p); });
  if (rc != 0) return fail(tj_error(h.h));
  SparseFrameCandidate c;
  c.jpeg.assign(out, out + size);
  c.time_us = frame.time_us;
  c.width = frame.width;
  c.height = frame.height;
  c.score = frame.score;
  c.informative = informative;
  return c;
}

// Size comes from the JPEG header rather than the stored fields, and it is read first so the pixel
// buffer can be sized before decompression. The hash stays 0 until the selector's `finish`
// computes it. The informative flag is not carried over; `push_candidate` takes it as its own
// argument.
Result<FrameCandidate> SparseFrameCandidate::decode() const {
  const auto fail = [](const std::string& why) {
    return err(fmt::format("failed to decode a sparse frame candidate: {}", why));
  };
  TjHandle h(tjInitDecompress());
  if (!h.h) return fail(tj_error(nullptr));
  int w = 0, hgt = 0, sub = 0, space = 0;
  if (tjDecompressHeader3(h.h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &hgt, &sub, &space) != 0) {
    return fail(tj_error(h.h));
  }
  if (w <= 0 || hgt <= 0 || w > 65535 || hgt > 65535) return fail(fmt::format("image size {}x{}", w, hgt));
  FrameCandidate f;
  f.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(hgt) * 3);
  if (tjDecompress2(h.h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), f.pixels.data(), w, 0, hgt, TJPF_BGR,
                    0) != 0) {
    return fail(tj_error(h.h));
  }
  f.time_us = time_us;
  f.width = static_cast<std::uint32_t>(w);
  f.height = static_cast<std::uint32_t>(hgt);
  f.score = score;
  f.hash = 0;
  return f;
}

Status SparseFrameCollector::push(std::span<const std::uint8_t> pixels, std::int64_t pts, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t stride) {
  // Negative times fall into bucket 0. Time 399999 belongs to bucket 1 and 400000 to bucket 2.
  const std::uint64_t bucket = static_cast<std::uint64_t>(std::max<std::int64_t>(pts, 0) / kBucketUs);
  // Only a change of bucket is noticed, so the winners of the old one must be stored before this
  // frame competes. If that fails, the open bucket stays as it was.
  if (open_bucket_ && *open_bucket_ != bucket) BRELVO_CHECK(flush());
  open_bucket_ = bucket;
  const FrameQuality q = frame_quality(pixels, width, height, stride);
  // Called only for a frame that wins a place, which spares copying the rest. Rows are packed one
  // by one to leave out the stride padding.
  auto copy = [&]() {
    FrameCandidate c;
    const std::uint64_t row = std::uint64_t{width} * 3;
    // Minus infinity means the row bounds were not verified, so such a frame is kept without
    // pixels.
    if (q.score != -std::numeric_limits<float>::infinity()) {
      c.pixels.resize(row * height);
      for (std::uint32_t y = 0; y < height; ++y) {
        std::copy_n(pixels.data() + std::size_t{y} * stride, row, c.pixels.data() + y * row);
      }
    }
    c.time_us = pts;
    c.width = width;
    c.height = height;
    c.score = q.score;
    return c;
  };
  // The first frame of a bucket is taken whatever its score, even minus infinity; afterwards only
  // a strictly higher score replaces it, so the earlier of two equals stays.
  const bool overall = !best_overall_ || q.score > best_overall_->score;
  const bool informative = q.informative && (!best_informative_ || q.score > best_informative_->score);
  if (overall || informative) {
    FrameCandidate c = copy();
    if (overall && informative) {
      best_informative_ = c;
      best_overall_ = std::move(c);
    } else if (overall) {
      best_overall_ = std::move(c);
    } else {
      best_informative_ = std::move(c);
    }
  }
  return ok_status();
}

// Stores the bucket's best informative frame and, if it has another time, the best overall. When
// one frame is both, it is stored once, marked informative.
Status SparseFrameCollector::flush() {
  std::optional<std::int64_t> informative_time;
  if (best_informative_) {
    BRELVO_TRY(auto c, SparseFrameCandidate::encode(*best_informative_, true));
    informative_time = c.time_us;
    candidates_.push_back(std::move(c));
  }
  if (best_overall_ && !(informative_time && *informative_time == best_overall_->time_us)) {
    // A frame that scored minus infinity has no pixels to keep.
    if (!best_overall_->pixels.empty()) {
      BRELVO_TRY(auto c, SparseFrameCandidate::encode(*best_overall_, false));
      candidates_.push_back(std::move(c));
    }
  }
  best_informative_.reset();
  best_overall_.reset();
  return ok_status();
}

// The last bucket is still open when the frames end, so it is flushed first. Sorting is needed
// because a bucket stores its informative frame first, even when the other one is earlier.
Result<std::vector<SparseFrameCandidate>> SparseFrameCollector::finish() && {
  BRELVO_CHECK(flush());
  std::stable_sort(candidates_.begin(), candidates_.end(),
                   [](const SparseFrameCandidate& a, const SparseFrameCandidate& b) { return a.time_us < b.time_us; });
  return std::move(candidates_);
}

// Scenes must be non-empty, start at 0 or later and follow each other without gap or overlap. The
// selector's forward-only scene cursor depends on this order. An empty list passes.
Status validate_scenes(std::span<const run_scenesdetect::DetectedScene> scenes) {
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const auto& s = scenes[i];
    if (s.start_us < 0 || s.start_us >= s.end_us || (i > 0 && s.start_us != scenes[i - 1].end_us)) {
      return err(fmt::format("scene {} has an invalid time range: {}..{} microseconds", i, s.start_us, s.end_us));
    }
  }
  return ok_status();
}

Result<SceneFrameSelector> SceneFrameSelector::create(std::span<const run_scenesdetect::DetectedScene> scenes) {
  BRELVO_CHECK(validate_scenes(scenes));
  SceneFrameSelector sel;
  sel.scenes_.assign(scenes.begin(), scenes.end());
  for (const auto& scene : scenes) {
    const std::int64_t d = scene.end_us - scene.start_us;
    // Rounds up, so no segment exceeds 12 s; the sum is made in 128 bits so that it cannot
    // overflow. A 30 s scene gives 3 segments of 10 s.
    std::int64_t w = static_cast<std::int64_t>((static_cast<__int128>(d) + kSegmentUs - 1) / kSegmentUs);
    if (w < 1) w = 1;
    std::vector<SceneSegment> segments;
    for (std::int64_t k = 0; k < w; ++k) {
      // Both ends are derived from k * d / w, so neighbouring segments meet exactly and the last
      // one ends with the scene, with no rounding drift.
      const std::int64_t offset = mul_div(k, d, w);
      const std::int64_t start = scene.start_us + offset;
      const std::int64_t length = mul_div(k + 1, d, w) - offset;
      std::uint64_t picks = length <= 2000000 ? 2 : length <= 5000000 ? 4 : length <= 10000000 ? 6 : 8;
      SceneSegment seg;
      seg.segment_index = static_cast<std::uint64_t>(k);
      seg.picks = picks;
      const auto parts = static_cast<std::int64_t>(4 * picks);
      // Twice as many slots as picks leaves room for empty slots and duplicates. Targets are the
      // middles of equal cells: 10 s with 6 picks has 12 slots, the first at 416666 and 1250000
      // after the segment start.
      for (std::int64_t j = 0; j < static_cast<std::int64_t>(2 * picks); ++j) {
        seg.slots.push_back({start + mul_div(2 * j + 1, length, parts), std::nullopt});
      }
      segments.push_back(std::move(seg));
    }
    sel.segments_.push_back(std::move(segments));
  }
  sel.scene_best_.resize(scenes.size());
  return sel;
}

// The scene cursor never moves back, so a candidate earlier than the current scene is dropped. A
// time equal to a scene's end belongs to the next scene.
void SceneFrameSelector::push_candidate(const FrameCandidate& candidate, bool informative) {
  while (current_scene_ < scenes_.size() && candidate.time_us >= scenes_[current_scene_].end_us) ++current_scene_;
  if (current_scene_ >= scenes_.size()) return;
  if (candidate.time_us < scenes_[current_scene_].start_us) return;
  // Kept whether informative or not, as the fallback for a scene whose slots all stay empty.
  auto& best = scene_best_[current_scene_];
  if (!best || candidate.score > best->score) best = candidate;
  if (!informative) return;
  for (auto& seg : segments_[current_scene_]) {
    for (auto& slot : seg.slots) {
      const std::int64_t gap =
          slot.target_us > candidate.time_us ? slot.target_us - candidate.time_us : candidate.time_us - slot.target_us;
      // One frame can fill several slots of a short segment: with targets at 50000, 150000, 250000
      // and 350000, a frame at 200000 reaches all four. `finish` removes the repeats by hash.
      if (gap <= kSlotReachUs && better_for_slot(candidate, slot)) slot.candidate = candidate;
    }
  }
}

// Picks evenly spaced indices including the first and last: 6 items and 4 picks give 0, 1, 3, 5.
// With n above picks the indices never repeat, which matters because the caller moves the items
// out. Fewer than 2 picks returns every index and avoids dividing by zero.
std::vector<std::size_t> spread_positions(std::size_t n, std::size_t picks) {
  std::vector<std::size_t> out;
  if (n <= picks || picks < 2) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  for (std::size_t i = 0; i < picks; ++i) out.push_back(i * (n - 1) / (picks - 1));
  return out;
}

SceneFrameSelection SceneFrameSelector::finish() && {
  SceneFrameSelection out;
  auto hashed = [](FrameCandidate& c) { c.hash = perceptual_hash(c.pixels, c.width, c.height, c.width * 3); };
  for (std::size_t s = 0; s < scenes_.size(); ++s) {
    std::optional<FrameCandidate> representative;
    std::vector<SelectedSceneFrame> selected;
    for (auto& seg : segments_[s]) {
      std::vector<FrameCandidate> filled;
      for (auto& slot : seg.slots) {
        if (slot.candidate) filled.push_back(std::move(*slot.candidate));
      }
      for (auto& c : filled) {
        hashed(c);
        // Copied before duplicates are dropped and frames moved, so the representative is the best
        // slot frame of the whole scene even if the spread leaves it out.
        if (!representative || c.score > representative->score) representative = c;
      }
      auto by_time = [](const FrameCandidate& a, const FrameCandidate& b) { return a.time_us < b.time_us; };
      std::stable_sort(filled.begin(), filled.end(), by_time);
      std::vector<FrameCandidate> kept;
      for (auto& c : filled) {
        auto near = std::find_if(kept.begin(), kept.end(), [&](const FrameCandidate& k) {
          return std::popcount(k.hash ^ c.hash) <= kDuplicateBits;
        });
        if (near == kept.end()) {
          kept.push_back(std::move(c));
        } else if (c.score > near->score) {
          *near = std::move(c);
        }
      }
      std::stable_sort(kept.begin(), kept.end(), by_time);
      std::uint64_t ordinal = 0;
      for (std::size_t p : spread_positions(kept.size(), seg.picks)) {
        selected.push_back({std::move(kept[p]), s, seg.segment_index, ordinal++});
      }
    }
    if (!representative) {
      // No candidate fell into this scene, so it appears in neither output list.
      if (!scene_best_[s]) continue;
      representative = std::move(*scene_best_[s]);
      hashed(*representative);
    }
    // Happens only when no slot was filled. The representative is copied here because it is moved
    // into its own list below.
    if (selected.empty()) selected.push_back({*representative, s, 0, 0});
    for (auto& f : selected) out.selected.push_back(std::move(f));
    out.representatives.push_back({std::move(*representative), s});
  }
  std::stable_sort(out.selected.begin(), out.selected.end(),
                   [](const SelectedSceneFrame& a, const SelectedSceneFrame& b) {
                     return a.candidate.time_us < b.candidate.time_us;
                   });
  return out;
}

// Hashes coarse structure: a 32x32 brightness grid is reduced to its 8x8 lowest frequencies, each
// giving one bit. Similar pictures therefore differ in few bits, which `finish` counts.
std::uint64_t perceptual_hash(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                              std::uint32_t stride) {
  double grid[32][32];
  for (int i = 0; i < 32; ++i) {
    const std::uint64_t y = std::uint64_t{height} * i / 32;
    for (int j = 0; j < 32; ++j) {
      const std::uint64_t x = std::uint64_t{width} * j / 32;
      const std::uint64_t at = y * stride + x * 3;
      // A sample beyond the buffer counts as black, so a candidate without pixels hashes to 0
      // instead of being read.
      if (at + 3 > pixels.size()) {
        grid[i][j] = 0.0;
        continue;
      }
      const std::uint8_t* p = pixels.data() + at;
      grid[i][j] = 0.299 * p[2] + 0.587 * p[1] + 0.114 * p[0];
    }
  }
  const auto& c = dct_table();
  double rows[8][32];  // sum over x of C[u][x] grid[x][y]
  for (int u = 0; u < 8; ++u) {
    for (int y = 0; y < 32; ++y) {
      double sum = 0.0;
      for (int x = 0; x < 32; ++x) sum += c[u][x] * grid[x][y];
      rows[u][y] = sum;
    }
  }
  double d[8][8];
  std::vector<double> rest;
  rest.reserve(63);
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      double sum = 0.0;
      for (int y = 0; y < 32; ++y) sum += rows[u][y] * c[v][y];
      d[u][v] = sum;
      // The [0][0] term is the sum of the whole grid and would reflect overall brightness, so it
      // stays out of the median, though it still sets bit 0.
      if (u != 0 || v != 0) rest.push_back(sum);
    }
  }
  // Of 63 values, index 31 is the median; only that position needs to be in order.
  std::nth_element(rest.begin(), rest.begin() + 31, rest.end());
  const double m = rest[31];
  std::uint64_t hash = 0;
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      // The term at u = 2, v = 3 sets bit 19. A value equal to the median leaves its bit clear.
      if (d[u][v] > m) hash |= std::uint64_t{1} << (8 * u + v);
    }
  }
  return hash;
}

}  // namespace brelvo::video_to_vec
