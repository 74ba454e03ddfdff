/*
 * Runs ffmpeg as a child process to cut ranges out of an audio file or to decode a whole one, in
 * both cases to 16 kHz mono 16-bit PCM. Each call finds the program first, waits for it, and turns
 * a failed start or a failing exit into an error text.
 */
#include "core/worker/ffmpeg.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/wav.hpp"
#include "core/ffmpeg/ffmpeg_binary.hpp"
#include "core/worker/run_folder.hpp"
#include "locales/locales.hpp"

namespace brelvo::worker {
namespace fs = std::filesystem;

std::string ffmpeg_file_argument(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // When no absolute path can be formed, the path goes in as given, still behind "file:".
  return "file:" + (ec ? path : abs).string();
}

Result<std::vector<std::pair<fs::path, double>>> split_audio_file_batch(const fs::path& audio,
                                                                        const std::vector<TimeRange>& ranges,
                                                                        const fs::path& out_dir) {
  std::vector<std::pair<fs::path, double>> out;
  if (ranges.empty()) return out;
  BRELVO_TRY(const fs::path ffmpeg, find_ffmpeg_binary());
  if (!text::is_valid_utf8(audio.string())) return err(fmt::format("音频路径无法转换为 UTF-8：{}", audio.string()));
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    // Written as a negation so that NaN bounds fail too, as does an empty range such as 2.0-2.0.
    // Ranges are checked one by one, after the earlier ones have been cut.
    if (!(r.start < r.end)) return err(fmt::format("无效音频切段范围：{:.3f}-{:.3f}", r.start, r.end));
    const fs::path segment = out_dir / fmt::format("segment_{:04}.wav", i);
    process::Options options;
    options.stdin_mode = process::Stdio::Null;
    options.stdout_mode = process::Stdio::Null;
    // Both times stand before -i and so are positions in the input: 1.5 and 4.0 give 2.5 s of
    // sound. They are rounded to milliseconds, while the start paired with the file is not.
    auto child = process::run_capture(
        {ffmpeg.string(), "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-ss", fmt::format("{:.3f}", r.start),
         "-to", fmt::format("{:.3f}", r.end), "-i", ffmpeg_file_argument(audio), "-ar", "16000", "-ac", "1", "-c:a",
         "pcm_s16le", ffmpeg_file_argument(segment)},
        options);
    if (!child) return err(fmt::format("执行 FFmpeg 音频切段失败：{}", child.error()));
    if (!child->status.success()) {
      return err(fmt::format("FFmpeg 音频切段失败：{}: {}", child->status.text(),
                             text::trim(text::from_utf8_lossy(child->stderr_text))));
    }
    out.emplace_back(segment, r.start);
  }
  return out;
}

Result<fs::path> decoded_wav(const fs::path& audio, std::string_view prefix, std::optional<files::TempDir>& temp) {
  // Here the result is the caller's own file and `temp` is untouched, so the returned path must
  // not be deleted as if it were a copy.
  if (wav::read_wav_header(audio)) return audio;
  BRELVO_TRY(const fs::path ffmpeg, find_ffmpeg_binary());
  BRELVO_TRY(auto dir, create_owned_temp_folder(prefix));
  const fs::path out = dir / "audio.wav";
  process::Options options;
  options.stdout_mode = process::Stdio::Null;
  auto run = process::run_capture({ffmpeg.string(), "-nostdin", "-v", "error", "-y", "-i", ffmpeg_file_argument(audio),
                                   "-vn", "-af", brelvo::ffmpeg::kAudioOnMediaClock, "-ac", "1", "-ar", "16000", "-c:a",
                                   "pcm_s16le", "-f", "wav",
                                   ffmpeg_file_argument(out)},
                                  options);
  // A null `run` means there is no ffmpeg output to quote, so the error of the call itself is
  // returned.
  if (!run || !run->status.success()) {
    static const log::Target kDecodeLog{"brelvo::worker::ffmpeg"};
    if (run) kDecodeLog.warn("ffmpeg could not decode {}: {}", audio.string(), run->stderr_text);
    return err(run ? text::last_line(run->stderr_text) : run.error());
  }
  // Handed over only on success; until then the local `dir` owns the folder and removes it on an
  // error return. The returned path is good only as long as `temp` keeps the folder.
  temp = std::move(dir);
  return out;
}

}  // namespace brelvo::worker
