// The lightweight index of a 10-minute video (probe, records, 16 kHz audio
// extract, waveform peaks) beside the floor it cannot beat: one plain
// ffmpeg decode of the same file (`ffmpeg -i file -f null -`). Both figures
// are printed; the ratio shows what the index adds over decoding.
//
//   cmake --build build --target indexing_bench && build/tests/core/indexing/indexing_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "common/process.hpp"
#include "core/indexing/index_run.hpp"
#include "core/indexing/progress_event.hpp"
#include "indexing_fixture.hpp"
#include "models/db/database.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brelvo;

struct TenMinuteVideo {
  TenMinuteVideo() {
    root = fs::canonical(tmp.path());
    video = root / "ten-minutes.mp4";
    auto out = process::run_capture({indexing::test::ffmpeg_path().string(),
                                     "-nostdin",
                                     "-y",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc=size=320x240:rate=25:duration=600",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "sine=frequency=440:duration=600:sample_rate=44100",
                                     "-shortest",
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     "ultrafast",
                                     "-c:a",
                                     "aac",
                                     "file:" + video.string()});
    if (!out || !out->status.success()) std::fprintf(stderr, "could not make the 10-minute video\n");
  }
  testkit::TempDir tmp;
  fs::path root;
  fs::path video;
};

TenMinuteVideo& media() {
  static TenMinuteVideo m;
  return m;
}

void BM_FfmpegDecodeFloor(benchmark::State& state) {
  auto& m = media();
  for (auto _ : state) {
    auto out = process::run_capture({indexing::test::ffmpeg_path().string(), "-nostdin", "-loglevel", "error", "-i",
                                     "file:" + m.video.string(), "-f", "null", "-"});
    if (!out || !out->status.success()) state.SkipWithError("ffmpeg decode failed");
  }
  state.counters["media_s_per_wall_s"] = benchmark::Counter(600.0 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_LightweightIndex(benchmark::State& state) {
  auto& m = media();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(m.root / ".brelvo");
    auto pool = db::open_content_database(m.root / ".brelvo" / "db.sqlite");
    state.ResumeTiming();
    indexing::LightweightIndexRequest req{&*pool, 1, "Bench", m.root, m.video, indexing::test::ffmpeg_path()};
    auto r = indexing::index_media_file_lightweight(req, {});
    if (!r) state.SkipWithError(r.error().c_str());
    state.PauseTiming();
    pool->close();
    state.ResumeTiming();
  }
  state.counters["media_s_per_wall_s"] = benchmark::Counter(600.0 * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_FfmpegDecodeFloor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LightweightIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
