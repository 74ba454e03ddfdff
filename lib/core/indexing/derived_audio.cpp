/*
 * Names, writes, reuses and removes the files an index run derives from a media file: a 16 kHz
 * mono WAV, a JSON list of waveform peaks and the folders of key frames. The path functions fix
 * where each file lives below .brelvo/indexes, and the removal functions rely on those names. The
 * WAV goes through a locked temporary that is renamed only after its length is checked. Peaks come
 * from a raw 8 kHz stream that ffmpeg writes to a pipe, reduced window by window. Both writers
 * first sweep their folder once per process for leftovers of dead runs.
 */
#include "core/indexing/derived_audio.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/dir_handle.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "common/wav.hpp"
#include "core/ffmpeg/ffmpeg_binary.hpp"
#include "core/indexing/index_record.hpp"
#include "locales/locales.hpp"

namespace brelvo::indexing {

namespace fs = std::filesystem;

namespace {

// Used for the window arithmetic and written into the JSON; the "-ar" argument of the peaks
// command spells the same rate as text, so the two must change together.
constexpr std::uint32_t kPeakSampleRate = 8000;
// At 20 peaks a second the lower bound holds up to 100 s of audio and the upper one is reached at
// 10,000 s; between them the count follows the duration.
constexpr std::size_t kMinPeaks = 2000;
constexpr std::size_t kMaxPeaks = 200000;
// Streams up to this many bytes are kept whole and reduced at the end.
constexpr std::size_t kWholeStreamBytes = 1 << 20;

constexpr log::Target kDerivedAudioLog{"brelvo::indexing"};

std::string msg(std::string_view key, locales::Args args) { return locales::message_with_args(key, args); }

fs::path indexes_dir(const fs::path& root) { return root / ".brelvo" / "indexes"; }

std::string media_stem(const fs::path& media_path) {
  return safe_file_stem(text::from_utf8_lossy(media_path.stem().native()), "media");
}

// `key` selects the message for this folder, which is filled with a path and an error. A folder
// that already exists counts as success.
Status create_dirs(const fs::path& dir, std::string_view key) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(msg(key, {{"path", display_path(dir)}, {"error", ec.message()}}));
  return ok_status();
}

// A complete peaks file that still describes `audio_path`: one written no
// earlier than the audio (a media file replaced under the same name, or an
// extract written again, is newer than the peaks of its old content) and,
// when the run knows the duration, for that duration (a copy that kept its
// old modification time still differs in length).
bool reusable_peaks(const fs::path& target, const fs::path& audio_path, std::optional<double> duration_seconds) {
  std::error_code ec;
  const auto peaks_time = fs::last_write_time(target, ec);
  if (ec) return false;
  const auto audio_time = fs::last_write_time(audio_path, ec);
  // Equal times pass, since a coarse file clock can give the audio and its peaks the same stamp.
  if (ec || peaks_time < audio_time) return false;
  auto text = files::read_file(target, kMaxPeaksFileBytes);
  if (!text) return false;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return false;
  auto data = v->find("data");
  if (data == v->end() || !data->is_array()) return false;
  for (const auto& p : *data) {
    if (!p.is_number()) return false;
  }
  auto duration = v->find("duration");
  if (duration == v->end() || !(duration->is_number() || duration->is_null())) return false;
  // Without a known duration, age and structure decide alone. A non-finite duration matches only a
  // stored null, which is how waveform_peaks_json writes it.
  if (!duration_seconds) return true;
  if (!std::isfinite(*duration_seconds)) return duration->is_null();
  // The stored duration is written as the text that reads back as the same
  // double, so an unchanged duration compares equal.
  return duration->is_number() && duration->get<double>() == *duration_seconds;
}

// Whether this process meets `path` here for the first time.
bool first_sweep_of(const fs::path& path) {
  static std::mutex mu;
  static std::set<fs::path> swept;
  static pid_t owner = 0;
  // The lock covers both the owner check and the insert, so when two threads ask about one folder,
  // exactly one gets true. Paths are compared as written: two spellings of one folder count as
  // two.
  std::lock_guard lock(mu);
  if (owner != ::getpid()) {  // a forked copy is a process of its own
    owner = ::getpid();
    swept.clear();
  }
  return swept.insert(path).second;
}

// Removes, once per folder and process, the temporaries that runs which
// are gone left behind (a live writer holds its file locked).
void remove_derived_orphans_once(const fs::path& dir) {
  // The folder is marked before the sweep starts, so a second caller returns at once, possibly
  // while the first is still removing files.
  if (!first_sweep_of(dir)) return;
  if (const std::size_t n = files::remove_stale_temporaries_in(dir); n > 0) {
    kDerivedAudioLog.info("Removed {} unfinished derived file(s) of earlier runs in {}", n, display_path(dir));
  }
}

// Twenty peaks per second, rounded up and kept within the bounds: 50 s asks for 1000 and gets
// 2000, 600 s gives 12,000. NaN and anything below one second count as one second.
std::size_t peak_target_count(double d) {
  d = std::isnan(d) ? 1.0 : std::max(d, 1.0);
  const double target_d = std::ceil(d * 20.0);
  // The comparison comes before the cast because converting a double that is infinite or too large
  // for size_t is undefined.
  const std::size_t target =
      target_d >= static_cast<double>(kMaxPeaks) ? kMaxPeaks : static_cast<std::size_t>(target_d);
  return std::clamp(target, kMinPeaks, kMaxPeaks);
}

// Samples per peak, rounded up so that the peaks never exceed the target: 4,800,000 samples for
// 12,000 peaks give 400, and 100 samples more give 401. The result is at least 1, which
// PeakWindowReducer needs to close a window.
std::size_t peak_window_for(std::size_t samples, std::size_t target) {
  return std::max<std::size_t>((samples + target - 1) / target, 1);
}

// Shared by the WAV extract and the peaks stream, so that neither ffmpeg keeps running once the
// process that started it is gone.
process::Options derived_ffmpeg_options() {
  process::Options o;
  o.die_with_parent = true;
  return o;
}

}  // namespace

// Replaces each character other than an ASCII letter, digit or hyphen with one underscore, so "My
// clip" becomes "My_clip". The output is pure ASCII, which is why its byte size can be compared
// with a limit in characters. The fallback is used only for an empty stem; a stem of nothing but
// replaced characters stays a row of underscores.
std::string safe_file_stem(std::string_view stem, std::string_view fallback) {
  std::string out;
  for (char32_t c : text::decode(text::from_utf8_lossy(stem))) {
    // A derived name adds an id, a hash or a temporary suffix to the stem,
    // and a folder allows 255 bytes a name: the stem keeps its first
    // characters only (the id or the hash tells two such files apart).
    if (out.size() == kDerivedStemCharacters) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out.empty() ? std::string(fallback) : out;
}

// Media 7 at "/v/My clip.mp4" gives "7-My_clip.wav". The id keeps files apart whose stems become
// equal after replacement or shortening.
fs::path derived_audio_output_path(const fs::path& root, std::int64_t media_id, const fs::path& media_path) {
  return indexes_dir(root) / "audio" / fmt::format("{}-{}.wav", media_id, media_stem(media_path));
}

// No media id is involved: the name is the hash of the whole path, so the same path leads to the
// same file again and a moved media file gets a new one.
fs::path lightweight_derived_audio_output_path(const fs::path& root, const fs::path& media_path) {
  return indexes_dir(root) / "audio" / "lightweight" /
         fmt::format("{:x}.wav", hash::siphash13_str(media_path.native()));
}

fs::path waveform_output_dir(const fs::path& root) { return indexes_dir(root) / "peaks"; }

// The folder name must begin with the id and a hyphen, because remove_earlier_derived_files finds
// a media file's older folders by that prefix.
fs::path video_scene_frames_output_dir(const fs::path& root, std::int64_t media_id, const fs::path& media_path) {
  return indexes_dir(root) / "video-shots" / fmt::format("{}-{}", media_id, media_stem(media_path));
}

// Key frames sit one level deeper than the other derived files, so each media folder is swept
// separately. Symbolic links are passed over, which keeps the sweep inside the index. A missing
// folder ends the loop before it starts.
void remove_scene_frame_orphans_once(const fs::path& root) {
  const fs::path shots = indexes_dir(root) / "video-shots";
  if (!first_sweep_of(shots)) return;
  std::error_code ec;
  for (fs::directory_iterator it(shots, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) remove_derived_orphans_once(it->path());
  }
}

// Deletes the PNG files directly in the folder whose names are not kept; an empty set therefore
// clears all of them. Other file types, links and subfolders stay.
void remove_unlisted_scene_frames(const fs::path& frames_dir, const std::set<fs::path>& kept) {
  std::set<fs::path> kept_names;
  for (const fs::path& p : kept) {
    // This compares the paths as text, so a kept path counts only if its parent is spelled exactly
    // like `frames_dir`.
    if (p.parent_path() == frames_dir) kept_names.insert(p.filename());
  }
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(frames_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_regular_file(kind) || it->is_symlink(kind) || it->path().extension() != ".png") continue;
    if (kept_names.contains(it->path().filename())) continue;
    std::error_code gone;
    if (fs::remove(it->path(), gone)) ++removed;
  }
  if (removed > 0) {
    kDerivedAudioLog.info("Removed {} key frame(s) of an earlier index in {}", removed, display_path(frames_dir));
  }
}

namespace {

// Guards deletion: true only for a regular file strictly below the indexes folder. Normalising
// first resolves "..", so "indexes/audio/../../x.wav" comes out as "../x.wav" and is refused. The
// status is read without following links, so a link is refused too.
bool is_index_file_of(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_normal().lexically_relative(indexes_dir(root).lexically_normal());
  if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") return false;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  return !ec && fs::is_regular_file(st);
}

}  // namespace

// Removes what an earlier index left and the current one does not list. Older frame folders are
// touched only when `frames_dir` is given, and that folder itself is spared. Failed removals are
// neither counted nor reported, so the run goes on.
void remove_earlier_derived_files(const fs::path& root, std::int64_t media_id,
                                  const std::optional<fs::path>& frames_dir, const std::vector<fs::path>& earlier,
                                  const std::vector<fs::path>& current) {
  std::size_t removed = 0;
  for (const fs::path& p : earlier) {
    if (std::find(current.begin(), current.end(), p) != current.end() || !is_index_file_of(root, p)) continue;
    std::error_code gone;
    if (fs::remove(p, gone)) ++removed;
  }
  if (frames_dir) {
    // The hyphen belongs to the prefix: for media 7 it matches "7-clip" but not "71-clip".
    const std::string prefix = fmt::format("{}-", media_id);
    std::error_code ec;
    for (fs::directory_iterator it(indexes_dir(root) / "video-shots", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (!it->is_directory(kind) || it->is_symlink(kind) || it->path() == *frames_dir ||
          it->path().filename().native().rfind(prefix, 0) != 0) {
        continue;
      }
      remove_unlisted_scene_frames(it->path(), {});
      std::error_code gone;
      if (fs::remove(it->path(), gone)) ++removed;  // only once empty
    }
  }
  if (removed > 0) kDerivedAudioLog.info("Removed {} file(s) of an earlier index of media file {}", removed, media_id);
}

// The hash covers the full path, so equal stems in different folders get different peaks files. An
// empty stem or one that is not valid UTF-8 is named "audio", and the hash still tells such files
// apart.
std::string waveform_file_name(const fs::path& audio_path) {
  const std::string raw_stem = audio_path.stem().native();
  std::string stem = (raw_stem.empty() || !text::is_valid_utf8(raw_stem)) ? std::string("audio") : raw_stem;
  std::uint64_t h = hash::siphash13_str(text::from_utf8_lossy(audio_path.native()));
  return fmt::format("{}_waveform_{:016x}.peaks.json", safe_file_stem(stem, "audio"), h);
}

// The "file:" prefix stops ffmpeg from reading a name with a colon as a protocol or one with a
// leading hyphen as an option. If the absolute path cannot be formed, the path is used as given.
std::string ffmpeg_file_arg(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return "file:" + (ec ? path : abs).native();
}

// Until the final rename, `output_wav` keeps its earlier content, so a failed run leaves a
// previous extract in place. `source_seconds` serves only the length check, which is skipped when
// it is absent or not finite.
Status extract_audio_track(const fs::path& ffmpeg, const brelvo::workspace::WorkspaceFile& media,
                           const fs::path& output_wav, std::optional<double> source_seconds) {
  const fs::path& media_path = media.path();
  const fs::path dir = output_wav.has_parent_path() ? output_wav.parent_path() : fs::path(".");
  if (output_wav.has_parent_path()) {
    BRELVO_CHECK(create_dirs(dir, "index.error.create_derived_audio_directory_failed"));
  }
  remove_derived_orphans_once(dir);
  auto failed = [&](const std::string& why) {
    return err(msg("index.error.extract_audio_failed", {{"path", display_path(media_path)}, {"error", why}}));
  };
  // The temporary name of the shared writer's pattern, locked while ffmpeg
  // writes, so only a dead run's leftover is ever taken for stale.
  fs::path tmp = output_wav;
  // "7-clip.wav" becomes "7-clip.<uuid>.tmp" in the same folder, which keeps the later rename
  // within one file system.
  tmp.replace_extension();
  tmp += "." + uuid::new_v4() + ".tmp";
  // O_EXCL refuses a name that already exists, and O_CLOEXEC keeps the descriptor out of ffmpeg,
  // so the lock ends with this process and not with a child.
  files::UniqueFd lock(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!lock) return failed(std::system_category().message(errno));
  (void)::flock(lock.get(), LOCK_EX);
  // Unlinks the temporary on every return before `keep` is set. It is declared after the lock and
  // so destroyed first: the file disappears while still locked.
  struct Discard {
    const fs::path& path;
    bool keep = false;
    ~Discard() {
      if (!keep) ::unlink(path.c_str());
    }
  } discard{tmp};

  // "-y" is needed because the temporary already exists, and "-f wav" because its name no longer
  // tells ffmpeg the format.
  auto out = process::run_capture(
      {ffmpeg.native(), "-nostdin", "-hide_banner", "-loglevel", "error", "-i", ffmpeg_file_arg(media_path), "-vn",
       "-af", brelvo::ffmpeg::kAudioOnMediaClock, "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", "-y", "-f",
       "wav", ffmpeg_file_arg(tmp)},
      [] {
        auto o = derived_ffmpeg_options();
        o.stdout_mode = process::Stdio::Null;
        return o;
      }());
  if (!out) return failed(out.error());
  if (!out->status.success()) {
    return err(msg("index.error.ffmpeg_audio_extraction_failed",
                   {{"path", display_path(media_path)}, {"error", text::from_utf8_lossy(out->stderr_text)}}));
  }
  // ffmpeg can exit with success after decoding only part of a damaged file, so the length is
  // checked as well. The allowance is 2 s or 5 percent, whichever is larger: a 20 s source needs
  // 18 s, a 60 s source 57 s. A longer extract is accepted.
  auto held = wav::wav_duration_seconds(tmp);
  if (!held) return failed(held.error());
  if (source_seconds && std::isfinite(*source_seconds) &&
      *held < *source_seconds - std::max(2.0, 0.05 * *source_seconds)) {
    return failed(fmt::format("the extract holds {:.3f} s of the {:.3f} s of the source", *held, *source_seconds));
  }
  if (::rename(tmp.c_str(), output_wav.c_str()) != 0) return failed(std::system_category().message(errno));
  discard.keep = true;
  return ok_status();
}

// Reads `count` little-endian 16-bit samples. The open window lives in the members, so a stream
// may be cut into calls at any sample without changing the peaks.
void PeakWindowReducer::feed(const unsigned char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    // Converting to float before taking the absolute value avoids integer trouble at -32768, which
    // gives a peak just above 1.
    m_ = std::max(m_, std::abs(static_cast<float>(s)) / 32767.0f);
    if (++in_window_ == window_) {
      peaks_.push_back(m_);
      m_ = 0.0f;
      in_window_ = 0;
    }
  }
}

// Closes a last, partly filled window, and returns at least one peak even if nothing was fed. The
// peaks are moved out, so the reducer is spent afterwards.
std::vector<float> PeakWindowReducer::finish() && {
  if (in_window_ > 0 || peaks_.empty()) peaks_.push_back(m_);
  return std::move(peaks_);
}

// Reduces a stream held in memory. One second is 8000 samples for a target of 2000, so each window
// has 4 samples and 2000 peaks come out.
std::vector<float> reduce_waveform_peaks(std::string_view samples, double duration_seconds) {
  const std::size_t count = samples.size() / 2;
  const std::size_t target = peak_target_count(duration_seconds);
  PeakWindowReducer reducer(peak_window_for(count, target));
  reducer.feed(reinterpret_cast<const unsigned char*>(samples.data()), count);
  return std::move(reducer).finish();
}

// JSON has no infinity or NaN, so such a duration is written as null. reusable_peaks reads "data"
// and "duration" back, so a change to either must be made in both places.
std::string waveform_peaks_json(std::span<const float> peaks, double duration_seconds) {
  std::string out = "{\"channels\":1,\"data\":[";
  out.reserve(out.size() + peaks.size() * 12 + 64);
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    if (i) out.push_back(',');
    out += json::format_f64(static_cast<double>(peaks[i]));
  }
  out += "],\"duration\":";
  out += std::isfinite(duration_seconds) ? json::format_f64(duration_seconds) : std::string("null");
  out += fmt::format(",\"sample_rate\":{},\"version\":1}}", kPeakSampleRate);
  return out;
}

// The window size depends on the total sample count, which is known only when the stream ends. To
// avoid decoding twice, short streams are kept whole and long ones are reduced with several likely
// windows at once; a second pass runs only if none of them was right.
Result<fs::path> generate_waveform_peaks_json(const fs::path& ffmpeg, const fs::path& audio_path,
                                              const fs::path& peaks_dir, std::optional<double> duration_seconds) {
  std::error_code ec;
  const fs::file_status audio_status = fs::status(audio_path, ec);
  if (ec || !fs::exists(audio_status)) {
    return err(msg("index.error.audio_file_missing", {{"path", display_path(audio_path)}}));
  }
  BRELVO_CHECK(create_dirs(peaks_dir, "index.error.create_waveform_output_directory_failed"));
  const fs::path target = peaks_dir / waveform_file_name(audio_path);
  // Reuse only a complete peaks file of the audio as it is now; anything
  // else is computed again.
  if (fs::is_regular_file(target, ec) && reusable_peaks(target, audio_path, duration_seconds)) return target;

  remove_derived_orphans_once(peaks_dir);
  // Raw samples without a header go to standard output, so every byte the reader gets is sample
  // data.
  const std::vector<std::string> argv = {ffmpeg.native(),
                                         "-nostdin",
                                         "-hide_banner",
                                         "-loglevel",
                                         "error",
                                         "-i",
                                         ffmpeg_file_arg(audio_path),
                                         "-vn",
                                         "-ac",
                                         "1",
                                         "-ar",
                                         "8000",
                                         "-f",
                                         "s16le",
                                         "-acodec",
                                         "pcm_s16le",
                                         "-"};
  // One pass of ffmpeg's samples into `sink` (whole samples; a trailing odd
  // byte is dropped); the byte count.
  auto stream = [&](const std::function<void(const unsigned char*, std::size_t)>& sink) -> Result<std::uint64_t> {
    auto child = process::Child::spawn(argv, derived_ffmpeg_options());
    if (!child) {
      return err(msg("index.error.execute_ffmpeg_waveform_failed",
                     {{"path", display_path(audio_path)}, {"error", child.error()}}));
    }
    std::uint64_t bytes = 0;
    std::string carry;
    while (auto chunk = child->read_some()) {
      bytes += chunk->size();
      std::string_view piece = *chunk;
      // A chunk may end in the middle of a sample. With chunks of 3 and 5 bytes, the first yields
      // one sample and carries a byte, which the second completes before yielding two more.
      if (!carry.empty()) {
        carry.push_back(piece.front());
        piece.remove_prefix(1);
        sink(reinterpret_cast<const unsigned char*>(carry.data()), 1);
        carry.clear();
      }
      sink(reinterpret_cast<const unsigned char*>(piece.data()), piece.size() / 2);
      if (piece.size() % 2) carry.assign(1, piece.back());
    }
    // The exit status is checked only after the pipe is drained; it alone tells a complete stream
    // from one that broke off.
    auto status = child->wait();
    if (!status) {
      return err(msg("index.error.execute_ffmpeg_waveform_failed",
                     {{"path", display_path(audio_path)}, {"error", status.error()}}));
    }
    if (!status->success()) {
      return err(msg("index.error.ffmpeg_waveform_failed",
                     {{"path", display_path(audio_path)}, {"error", text::from_utf8_lossy(child->stderr_tail())}}));
    }
    return bytes;
  };

  // The windows the duration predicts (and 400, the window of every
  // stream between 100 s and 10,000 s when no duration is given).
  std::vector<PeakWindowReducer> candidates;
  // Skips duplicates and zero; zero arises from w - 1 when the predicted window is 1.
  auto add_candidate = [&](std::size_t w) {
    if (w == 0) return;
    for (const auto& c : candidates) {
      if (c.window() == w) return;
    }
    candidates.emplace_back(w);
  };
  if (duration_seconds && std::isfinite(*duration_seconds) && *duration_seconds > 0) {
    const auto expected = static_cast<std::size_t>(std::llround(*duration_seconds * kPeakSampleRate));
    const std::size_t w = peak_window_for(expected, peak_target_count(*duration_seconds));
    // The neighbours absorb small differences between the stated and the decoded length. For 600 s
    // the prediction is 400, but 4,800,100 decoded samples need 401.
    add_candidate(w);
    add_candidate(w - 1);
    add_candidate(w + 1);
  } else if (!duration_seconds) {
    add_candidate(400);
  }
  std::string whole;
  bool too_long = false;
  BRELVO_TRY(std::uint64_t bytes, stream([&](const unsigned char* p, std::size_t n) {
               // The limit equals 524,288 samples, about 65.5 s. Once a piece would exceed it, the
               // buffer is released and `too_long` stays set, so a partial copy is never reduced.
               if (!too_long && whole.size() + 2 * n <= kWholeStreamBytes) {
                 whole.append(reinterpret_cast<const char*>(p), 2 * n);
               } else if (!too_long) {
                 too_long = true;
                 std::string().swap(whole);
               }
               // Candidates are fed from the first sample, even while the stream still fits in
               // memory, because they cannot catch up later.
               for (auto& c : candidates) c.feed(p, n);
               // A window that gives more peaks than any file may have is wrong.
               std::erase_if(candidates, [](const PeakWindowReducer& c) { return c.size() > kMaxPeaks; });
             }));
  if (bytes < 2) return err(msg("index.error.waveform_no_samples", {{"path", display_path(audio_path)}}));
  const std::size_t samples = static_cast<std::size_t>(bytes / 2);
  const double d = duration_seconds ? *duration_seconds : static_cast<double>(samples) / kPeakSampleRate;
  // The true window: the sample count is the decoded one, while the target follows the given
  // duration if there is one. reduce_waveform_peaks arrives at the same window from `whole` and
  // `d`, so all three branches give the same kind of result.
  const std::size_t window = peak_window_for(samples, peak_target_count(d));
  std::vector<float> peaks;
  if (!too_long) {
    peaks = reduce_waveform_peaks(whole, d);
  } else if (auto it = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const PeakWindowReducer& c) { return c.window() == window; });
             it != candidates.end()) {
    peaks = std::move(*it).finish();
  } else {
    // The duration was off: once more, with the window known.
    candidates.clear();
    PeakWindowReducer exact(window);
    BRELVO_TRY(std::uint64_t again, stream([&](const unsigned char* p, std::size_t n) { exact.feed(p, n); }));
    // The window was computed from the first pass's length, so peaks from a stream of another
    // length would not fit it.
    if (again != bytes) {
      return err(msg("index.error.ffmpeg_waveform_failed",
                     {{"path", display_path(audio_path)}, {"error", "the decoded length changed between two reads"}}));
    }
    peaks = std::move(exact).finish();
  }
  std::string text = waveform_peaks_json(peaks, d);
  if (auto w = files::write_file_atomic(target, text); !w) {
    return err(msg("index.error.write_waveform_json_failed", {{"path", display_path(target)}, {"error", w.error()}}));
  }
  return target;
}

}  // namespace brelvo::indexing
