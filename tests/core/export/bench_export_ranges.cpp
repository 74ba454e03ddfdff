// What the number of kept ranges costs a media export, beside the plain
// encode of the same source (the floor: ffmpeg encoding the whole file with
// the export's encoder settings, no trims). The source is 10 s of 320x240
// video at 25 fps with AAC sound; N ranges are spread evenly over it, each
// keeping half of its slot (5 s kept in all). ctest runs the smallest case:
//   cmake --build build --target export_ranges_bench && build/tests/core/export/export_ranges_bench
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "checked_source.hpp"
#include "common/process.hpp"
#include "core/export/media_export.hpp"
#include "locales/locales.hpp"
#include "testkit/testkit.hpp"

namespace fs = std::filesystem;
using namespace brelvo;

namespace {

constexpr double kSourceSeconds = 10.0;

bool run_ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/ffmpeg", "-hide_banner", "-y", "-loglevel", "error"});
  auto r = process::run_capture(args);
  return r && r->status.success();
}

const fs::path& folder() {
  static const testkit::TempDir dir;
  return dir.path();
}

const fs::path& source() {
  static const fs::path path = [] {
    const fs::path p = folder() / "source.mp4";
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000", "-t", fmt::format("{}", kSourceSeconds), "-c:v", "libx264",
                "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", p.string()});
    return p;
  }();
  return path;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The plain encode's time, measured once.
double plain_encode_seconds() {
  static const double seconds = [] {
    const auto t0 = std::chrono::steady_clock::now();
    run_ffmpeg({"-i", source().string(), "-c:v", "libx264", "-preset", "fast", "-b:v", "8M", "-c:a", "aac", "-b:a",
                "192k", (folder() / "plain.mp4").string()});
    return seconds_since(t0);
  }();
  return seconds;
}

void BM_PlainEncode(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!run_ffmpeg({"-i", source().string(), "-c:v", "libx264", "-preset", "fast", "-b:v", "8M", "-c:a", "aac",
                     "-b:a", "192k", (folder() / "plain-again.mp4").string()})) {
      state.SkipWithError("ffmpeg failed");
    }
    state.SetIterationTime(seconds_since(t0));
  }
  state.counters["x_realtime"] = benchmark::Counter(kSourceSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ExportRanges(benchmark::State& state) {
  const auto ranges = static_cast<int>(state.range(0));
  export_media::ExportMediaRequest request;
  request.media_file_path = source().string();
  request.output_file_path = (folder() / fmt::format("cut-{}.mp4", ranges)).string();
  request.mode = export_media::ExportMode::Highlight;
  request.format = "mp4";
  request.replace_existing = true;
  const double slot = kSourceSeconds / ranges;
  for (int i = 0; i < ranges; ++i) {
    request.segments.push_back({fmt::format("{:.6f}", i * slot), fmt::format("{:.6f}", i * slot + slot / 2)});
  }
  const double floor = plain_encode_seconds();
  const auto guard = export_guard::ExportGuard::anywhere();
  const auto source = export_test::source_of(request.media_file_path, guard);
  double last = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = export_media::export_media_with_progress(source, request, {}, guard);
    last = seconds_since(t0);
    if (!r) state.SkipWithError(r.error().substr(0, 200).c_str());
    state.SetIterationTime(last);
  }
  state.counters["ranges"] = ranges;
  state.counters["plain_encode_s"] = floor;
  state.counters["x_plain_encode"] = last / floor;
}

}  // namespace

BENCHMARK(BM_PlainEncode)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ExportRanges)->Arg(10)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  locales::set_current_locale("en");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
