// Export speed beside its floor. A generated 60 s 1280x720 30 fps video
// with sound is exported three ways (one kept range over the whole file,
// the same file as ten kept ranges, and an audio export to mp3); each time
// is printed beside ffmpeg decoding the same input to "-f null" (the decode
// floor no export can beat) and beside a plain ffmpeg encode of the whole
// file with the same encoder settings (what the export adds is the trims,
// the concat and the progress reading). Never run by ctest:
//   cmake --build build --target export_bench && build/tests/core/export/export_bench
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "checked_source.hpp"
#include "common/process.hpp"
#include "core/export/media_export.hpp"
#include "locales/locales.hpp"
#include "testkit/testkit.hpp"

namespace fs = std::filesystem;
using namespace brelvo;

namespace {

double seconds_of(const std::function<bool()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!f()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/ffmpeg", "-y", "-loglevel", "error"});
  auto r = process::run_capture(args);
  if (!r || !r->status.success()) std::fprintf(stderr, "ffmpeg: %s\n", r ? r->stderr_text.c_str() : r.error().c_str());
  return r && r->status.success();
}

}  // namespace

int main() {
  locales::set_current_locale("en");
  testkit::TempDir tmp;
  const fs::path src = tmp.path() / "source.mp4";
  constexpr double kSeconds = 60.0;
  if (!ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000", "-t", fmt::format("{}", kSeconds), "-c:v", "libx264", "-preset",
               "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", src.string()})) {
    return 1;
  }
  const double decode = seconds_of([&] { return ffmpeg({"-i", src.string(), "-f", "null", "-"}); });
  const double encode = seconds_of([&] {
    return ffmpeg({"-i", src.string(), "-c:v", "libx264", "-preset", "fast", "-b:v", "8M", "-c:a", "aac", "-b:a",
                   "192k", (tmp.path() / "plain.mp4").string()});
  });
  std::printf("source: %.0f s of 1280x720 at 30 fps with AAC sound\n", kSeconds);
  std::printf("%-34s %8.2f s  %6.1fx real time\n", "ffmpeg -f null (decode floor)", decode, kSeconds / decode);
  std::printf("%-34s %8.2f s  %6.1fx real time\n", "ffmpeg libx264 encode, whole file", encode, kSeconds / encode);

  struct Run {
    const char* name;
    export_media::ExportMediaRequest request;
  };
  std::vector<Run> runs;
  export_media::ExportMediaRequest whole;
  whole.media_file_path = src.string();
  whole.mode = export_media::ExportMode::Delete;
  whole.format = "mp4";
  whole.output_file_path = (tmp.path() / "whole.mp4").string();
  runs.push_back({"export_media mp4, one range", whole});
  export_media::ExportMediaRequest ten = whole;
  ten.mode = export_media::ExportMode::Highlight;
  for (int i = 0; i < 10; ++i) ten.segments.push_back({fmt::format("{}", i * 6), fmt::format("{}", i * 6 + 5.5)});
  ten.output_file_path = (tmp.path() / "ten.mp4").string();
  runs.push_back({"export_media mp4, ten ranges (55 s)", ten});
  export_media::ExportMediaRequest audio = whole;
  audio.format = "mp3";
  audio.output_file_path = (tmp.path() / "audio.mp3").string();
  runs.push_back({"export_media mp3, one range", audio});
  for (const auto& run : runs) {
    std::string error;
    const double t = seconds_of([&] {
      auto r = export_media::export_media_with_progress(export_test::source_of(run.request.media_file_path),
                                                        run.request, {}, export_guard::ExportGuard::anywhere());
      if (!r) error = r.error();
      return r.ok();
    });
    if (t < 0) {
      std::fprintf(stderr, "%s: %s\n", run.name, error.c_str());
      return 1;
    }
    std::printf("%-34s %8.2f s  %6.1fx real time  %5.2fx the decode floor  %5.2fx the plain encode\n", run.name, t,
                kSeconds / t, t / decode, t / encode);
  }
  return 0;
}
