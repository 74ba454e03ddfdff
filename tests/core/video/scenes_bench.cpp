// Frames per second of the scene pass's first stage (ffmpeg's decode to
// 320x180 BGR, the content score and the frame collector with its JPEG
// candidates) beside the decode floor: ffmpeg alone decoding and scaling the
// same stream into `-f null`. The video is a generated 1080p clip (lavfi
// testsrc2 with a rotating hue), 20 s at 25 frames/s, unless a path is
// given.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "core/video/frame_select.hpp"
#include "core/video/scene_detect.hpp"
#include "core/video/video_to_images.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
}  // namespace

int main(int argc, char** argv) {
  auto dir = brelvo::files::TempDir::create("brelvo-scenes-bench-");
  if (!dir) return 1;
  fs::path video = argc > 1 ? fs::path(argv[1]) : (*dir / "bench.mp4");
  if (argc <= 1) {
    auto made = brelvo::process::run_capture(
        {"ffmpeg", "-y", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
         "testsrc2=s=1920x1080:r=25:d=20,hue=h=t*40", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
         video.string()});
    if (!made || !made->status.success()) {
      std::fprintf(stderr, "could not make the video\n");
      return 1;
    }
  }
  // The floor: ffmpeg's decode and scale of the same stream, discarded.
  auto t0 = Clock::now();
  auto floor = brelvo::process::run_capture(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", "file:" + fs::absolute(video).string(), "-map", "0:v:0",
       "-an", "-vf", brelvo::video_to_images::video_filter(std::nullopt), "-fps_mode", "passthrough", "-pix_fmt",
       "bgr24", "-f", "null", "-"});
  const double floor_s = seconds_since(t0);
  if (!floor || !floor->status.success()) return 1;

  auto detector = *brelvo::run_scenesdetect::StreamingSceneDetector::create({27.0, 1, 0});
  brelvo::video_to_vec::SparseFrameCollector collector;
  t0 = Clock::now();
  auto summary = brelvo::video_to_images::decode_video_frames_with_sample_fps(
      video, std::nullopt, [&](const brelvo::video_to_images::DecodedFrame& f) -> brelvo::Status {
        BRELVO_CHECK(detector.push({f.pixels, f.pts, f.width, f.height, f.stride}));
        return collector.push(f.pixels, f.pts, f.width, f.height, f.stride);
      });
  const double pass_s = seconds_since(t0);
  if (!summary) {
    std::fprintf(stderr, "%s\n", summary.error().c_str());
    return 1;
  }
  auto candidates = std::move(collector).finish();
  const double frames = static_cast<double>(summary->frame_count);
  std::printf("frames %llu, cuts %zu, candidates %zu\n", static_cast<unsigned long long>(summary->frame_count),
              detector.cuts().size(), candidates ? candidates->size() : 0);
  std::printf("scene pass (decode + detection + candidates): %8.1f frames/s\n", frames / pass_s);
  std::printf("ffmpeg decode floor (-f null, same filter):    %8.1f frames/s  (pass at %.0f%% of the floor)\n",
              frames / floor_s, 100.0 * floor_s / pass_s);
  return 0;
}
