// The streamed waveform peaks against the whole-stream reduction they
// replace: the same file text for media that takes each road through the
// streaming pass (kept whole, a predicted window, no duration, a duration
// that is off and needs the second read).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "core/indexing/derived_audio.hpp"
#include "indexing_fixture.hpp"

namespace brelvo::indexing {
namespace {

namespace fs = std::filesystem;

// The peaks file as the whole-stream pass wrote it: all of ffmpeg's
// samples in memory, reduced at once.
std::string whole_stream_peaks(const fs::path& audio, std::optional<double> duration) {
  auto out = process::run_capture({test::ffmpeg_path().string(), "-nostdin", "-i", ffmpeg_file_arg(audio), "-vn", "-ac",
                                   "1", "-ar", "8000", "-f", "s16le", "-acodec", "pcm_s16le", "-"});
  EXPECT_TRUE(out && out->status.success());
  if (!out) return {};
  const double d = duration ? *duration : static_cast<double>(out->stdout_text.size() / 2) / 8000.0;
  return waveform_peaks_json(reduce_waveform_peaks(out->stdout_text, d), d);
}

TEST(PeaksStream, StreamedPeaksEqualTheWholeStreamReduction) {
  testkit::TempDir dir;
  struct Case {
    const char* what;
    double seconds;
    std::optional<double> duration;
  };
  const Case cases[] = {
      {"short enough to keep whole", 20, 20.0},       {"the probed duration", 95, 95.0},
      {"a probed duration a little off", 130, 130.6}, {"a duration off by more than a window (second read)", 95, 95.7},
      {"no duration, under 100 s", 95, std::nullopt}, {"no duration, over 100 s", 130, std::nullopt},
      {"a duration far off (second read)", 95, 30.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A tone whose loudness swells and falls, with noise, so that every
    // window has its own peak.
    const fs::path audio = dir.path() / fmt::format("tone-{}.wav", c.seconds);
    if (!fs::exists(audio)) {
      ASSERT_TRUE(
          test::run_ffmpeg({"-filter_complex",
                            fmt::format("sine=f=330:r=16000:d={0},volume='0.5+0.45*sin(2*PI*0.37*t)':eval=frame[a];"
                                        "anoisesrc=r=16000:a=0.05:d={0}[b];[a][b]amix=inputs=2",
                                        c.seconds),
                            "-c:a", "pcm_s16le", "file:" + audio.string()}));
    }
    const fs::path peaks_dir = dir.path() / "peaks";
    fs::remove_all(peaks_dir);
    auto streamed = generate_waveform_peaks_json(test::ffmpeg_path(), audio, peaks_dir, c.duration);
    ASSERT_TRUE(streamed.ok()) << streamed.error();
    EXPECT_EQ(files::read_file(*streamed).value(), whole_stream_peaks(audio, c.duration));
  }
}

TEST(PeaksStream, AReducerFedInPiecesEqualsOneFedAtOnce) {
  std::string samples;
  for (int i = 0; i < 10007; ++i) {
    const auto v = static_cast<std::uint16_t>((i * 7919) % 65536);
    samples.push_back(static_cast<char>(v & 0xff));
    samples.push_back(static_cast<char>(v >> 8));
  }
  const auto once = reduce_waveform_peaks(samples, 1.0);
  for (std::size_t piece : {1u, 3u, 40u, 4999u}) {
    PeakWindowReducer r(6);  // ceil(10007 / 2000)
    const auto* p = reinterpret_cast<const unsigned char*>(samples.data());
    for (std::size_t at = 0; at < 10007; at += piece) r.feed(p + 2 * at, std::min(piece, 10007 - at));
    EXPECT_EQ(std::move(r).finish(), once) << piece;
  }
}

}  // namespace
}  // namespace brelvo::indexing
