// Real-time factor and peak memory of `brelvo orvikasr-worker` on a
// 10-minute espeak-ng recording (phrases with pauses, detector spans) with
// the synthetic Qwen3-ASR model. The floor beside it is ffmpeg decoding the
// same file to nothing: the least any run that reads the audio through
// ffmpeg can take.
#include <sys/resource.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "common/process.hpp"
#include "testkit/testkit.hpp"
#include "worker_fixture.hpp"

namespace {
namespace fs = std::filesystem;

constexpr double kSeconds = 600.0;

// Built once on first use and shared by later calls. The folder object is allocated and not
// deleted, so the recording stays for the life of the process. An empty path tells the caller that
// the WAV could not be written.
const fs::path& recording() {
  static brelvo::testkit::TempDir* dir = new brelvo::testkit::TempDir();
  static fs::path path = [] {
    auto parts = worker_test::speech_parts({"the quick brown fox jumps over the lazy dog",
                                            "hello world, how are you today", "we transcribe ten minutes of speech"},
                                           1.2, dir->path());
    std::vector<float> all;
    // The phrases repeat until there are at least 600 * 16000 = 9,600,000 samples, then the
    // surplus is cut, so the last phrase may end midway.
    while (static_cast<double>(all.size()) < kSeconds * 16000)
      all.insert(all.end(), parts.samples.begin(), parts.samples.end());
    all.resize(static_cast<size_t>(kSeconds * 16000));
    const fs::path p = dir->path() / "ten-minutes.wav";
    return worker_test::write_wav(p, all) ? p : fs::path();
  }();
  return path;
}

void BM_WorkerTenMinutes(benchmark::State& state) {
  const auto& m = worker_test::models();
  const fs::path audio = recording();
  if (audio.empty() || m.asr.empty()) {
    state.SkipWithError("speech or model files could not be made");
    return;
  }
  brelvo::testkit::TempDir tmp;
  const std::string request = worker_test::request_json(audio.string(), m.asr.string(), m.alignment.string(), "auto");
  double wall = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto run = worker_test::run_worker(request,
                                       {tmp.path(), std::nullopt, {{"ZEBONE_FIRERED_VAD_MODEL_PATH", m.vad.string()}}});
    // Overwritten on each pass, so the counters describe the last run; with one iteration that is
    // the only one.
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (run.exit_code != 0) state.SkipWithError("the worker failed");
  }
  rusage ru{};
  // Gives the largest resident size of a single waited-for child so far, not a sum. It is read
  // before the ffmpeg floor run so that ffmpeg cannot raise it. Linux reports KiB, hence the
  // division by 1024 below.
  getrusage(RUSAGE_CHILDREN, &ru);
  const auto t0 = std::chrono::steady_clock::now();
  auto floor_run = brelvo::process::run_capture(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", "file:" + audio.string(), "-f", "null", "-"});
  const double floor = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["real_time_factor"] = wall / kSeconds;
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  // A floor of 0 means that ffmpeg could not be run, not that decoding took no time.
  state.counters["ffmpeg_decode_floor_rtf"] = floor_run ? floor / kSeconds : 0.0;
}
BENCHMARK(BM_WorkerTenMinutes)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
