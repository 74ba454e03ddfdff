// The lightweight index of a 10-minute video (probe, records, 16 kHz audio
// extract, waveform peaks) beside the floor it cannot beat: the index's own
// ffmpeg work on the same file, run bare (the 16 kHz mono WAV extract, then
// the 8 kHz mono decode of that WAV that the peaks are drawn from, its
// samples thrown away). Both figures are media seconds per wall-clock
// second; the ratio shows what the index adds over its ffmpeg children.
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

void BM_IndexFfmpegFloor(benchmark::State& state) {
  auto& m = media();
  const fs::path wav = m.root / "floor.wav";
  const std::string ffmpeg = indexing::test::ffmpeg_path().string();
  for (auto _ : state) {
    auto extract = process::run_capture({ffmpeg, "-nostdin", "-loglevel", "error", "-i", "file:" + m.video.string(),
                                         "-vn", "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", "-y",
                                         "file:" + wav.string()});
    if (!extract || !extract->status.success()) state.SkipWithError("ffmpeg audio extract failed");
    auto peaks = process::run_capture({ffmpeg, "-nostdin", "-loglevel", "error", "-i", "file:" + wav.string(), "-vn",
                                       "-ac", "1", "-ar", "8000", "-f", "s16le", "-acodec", "pcm_s16le", "-y",
                                       "/dev/null"});
    if (!peaks || !peaks->status.success()) state.SkipWithError("ffmpeg 8 kHz decode failed");
  }
  fs::remove(wav);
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

// Rates over wall time: the work happens in ffmpeg children, not in this
// process's CPU time.
BENCHMARK(BM_IndexFfmpegFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LightweightIndex)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
