// The lightweight index of a 10-minute video (probe, records, 16 kHz audio
// extract, waveform peaks) beside the floor it cannot beat: the index's own
// ffmpeg work run by hand (the audio extract, then the 8 kHz decode of the
// extract that the peaks read). Both are timed on the wall clock, since the
// work happens in ffmpeg, not in this process; the ratio shows what the
// index adds over its ffmpeg runs.
//
// Beside it, the peak memory of the index process (children not counted)
// for a 2-minute and a 60-minute video: the peaks pass streams its samples,
// so the 60-minute figure stays within 1.2x of the 2-minute one instead of
// growing by the 57.6 MB of 8 kHz samples an hour holds.
//
//   cmake --build build --target indexing_bench && build/tests/core/indexing/indexing_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "common/process.hpp"
#include "core/indexing/derived_audio.hpp"
#include "core/indexing/index_run.hpp"
#include "core/indexing/progress_event.hpp"
#include "indexing_fixture.hpp"
#include "models/db/database.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brelvo;

// A `minutes` long video with a tone: 320x240 at 25 frames a second for the
// speed figures, 32x32 at one frame a second for the memory figures (the
// index never decodes the picture).
struct Video {
  Video(int minutes, bool small) {
    root = fs::canonical(tmp.path());
    video = root / fmt::format("{}-minutes.mkv", minutes);
    const int seconds = minutes * 60;
    const std::string picture = small ? fmt::format("testsrc=size=32x32:rate=1:duration={}", seconds)
                                      : fmt::format("testsrc=size=320x240:rate=25:duration={}", seconds);
    auto out = process::run_capture({indexing::test::ffmpeg_path().string(),
                                     "-nostdin",
                                     "-y",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     picture,
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     fmt::format("sine=frequency=440:duration={}:sample_rate=44100", seconds),
                                     "-shortest",
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     "ultrafast",
                                     "-c:a",
                                     small ? "mp2" : "aac",
                                     "file:" + video.string()});
    if (!out || !out->status.success()) std::fprintf(stderr, "could not make the %d-minute video\n", minutes);
  }
  testkit::TempDir tmp;
  fs::path root;
  fs::path video;
};

Video& ten_minutes() {
  static Video v(10, false);
  return v;
}

Status lightweight_index(const fs::path& root, const fs::path& video) {
  fs::remove_all(root / ".brelvo");
  auto pool = db::open_content_database(root / ".brelvo" / "db.sqlite");
  if (!pool) return err(pool.error());
  indexing::LightweightIndexRequest req{&*pool, 1, "Bench", indexing::test::ffmpeg_path()};
  auto r = indexing::index_media_file_lightweight(indexing::test::checked(root, video), req, {});
  pool->close();
  if (!r) return err(r.error());
  return ok_status();
}

void BM_IndexFfmpegFloor(benchmark::State& state) {
  auto& m = ten_minutes();
  const std::string ffmpeg = indexing::test::ffmpeg_path().string();
  const fs::path wav = m.root / "floor.wav";
  for (auto _ : state) {
    auto extract =
        process::run_capture({ffmpeg, "-nostdin", "-i", "file:" + m.video.string(), "-vn", "-acodec", "pcm_s16le",
                              "-ar", "16000", "-ac", "1", "-y", "-f", "wav", "file:" + wav.string()});
    auto peaks = process::run_capture({ffmpeg, "-nostdin", "-i", "file:" + wav.string(), "-vn", "-ac", "1", "-ar",
                                       "8000", "-f", "s16le", "-acodec", "pcm_s16le", "-"});
    if (!extract || !extract->status.success() || !peaks || !peaks->status.success()) {
      state.SkipWithError("ffmpeg failed");
    }
  }
  state.counters["media_s_per_wall_s"] = benchmark::Counter(600.0 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_LightweightIndex(benchmark::State& state) {
  auto& m = ten_minutes();
  for (auto _ : state) {
    if (auto s = lightweight_index(m.root, m.video); !s) state.SkipWithError(s.error().c_str());
  }
  state.counters["media_s_per_wall_s"] = benchmark::Counter(600.0 * state.iterations(), benchmark::Counter::kIsRate);
}

// The peak resident size (KiB) of a process that runs one lightweight index.
long index_peak_kib(const Video& v) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(lightweight_index(v.root, v.video) ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

void BM_LightweightIndexPeakMemory(benchmark::State& state) {
  static Video two(2, true);
  static Video sixty(60, true);
  long short_kib = 0, long_kib = 0;
  for (auto _ : state) {
    short_kib = index_peak_kib(two);
    long_kib = index_peak_kib(sixty);
    if (short_kib <= 0 || long_kib <= 0) state.SkipWithError("the index failed");
  }
  state.counters["peak_kib_2min"] = static_cast<double>(short_kib);
  state.counters["peak_kib_60min"] = static_cast<double>(long_kib);
  state.counters["ratio_60_to_2"] = short_kib > 0 ? static_cast<double>(long_kib) / static_cast<double>(short_kib) : 0;
  state.counters["ratio_target"] = 1.2;
  // What holding the 8 kHz stream whole would have added for the hour.
  state.counters["whole_stream_kib_60min"] = 60.0 * 60.0 * 16000.0 / 1024.0;
}

BENCHMARK(BM_IndexFfmpegFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LightweightIndex)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LightweightIndexPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
