/*
 * Runs sound-event and emotion recognition on one indexed media file and stores the outcome in the
 * workspace's content database. analyze_media_audio resolves the workspace, finds the media
 * record, picks and decodes the audio, and then runs the requested kinds one after the other, each
 * saving its own results. The two adapter classes at the end offer the same helper clients to the
 * index run through its analyzer interfaces, leaving the order of checks and the saving to their
 * caller.
 */
#include "core/audio_analysis/media_audio_analysis.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/audio_analysis/emotion_to_vec.hpp"
#include "core/audio_analysis/soundevents_to_vec.hpp"
#include "core/worker/ffmpeg.hpp"
#include "core/worker/run_folder.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "locales/locales.hpp"
#include "models/db/pool.hpp"
#include "models/media_files/media_files.hpp"
#include "models/sound_events/sound_events.hpp"
#include "models/vads/vads.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::audio_analysis {
namespace fs = std::filesystem;

namespace {

// The derived WAV when it lies inside the root, else the media file itself.
Result<fs::path> analysed_audio(const fs::path& root, const models::media_files::IndexedMediaRecord& media,
                                std::string_view relative_path) {
  if (media.derived_audio_path && !media.derived_audio_path->empty()) {
    std::error_code ec;
    // canonical resolves symbolic links and ".." parts, so the containment test below sees the
    // file's real place. It fails for a missing file, and the media file is then used instead.
    const fs::path derived = fs::canonical(fs::path(*media.derived_audio_path), ec);
    if (!ec && brelvo::workspace::path_is_within(root, derived) && fs::is_regular_file(derived, ec)) return derived;
    // Existing audio outside the root is an error, not a reason to fall back; a folder inside the
    // root, for example, does fall through to the media file.
    if (!ec && !brelvo::workspace::path_is_within(root, derived)) {
      return err(fmt::format("The derived audio of {} lies outside its workspace", relative_path));
    }
  }
  return brelvo::workspace::resolve_workspace_media_file_path(root, relative_path);
}

}  // namespace

// Any failing step returns at once with its error, so the cheap lookups come before decoding and
// the helper runs. When both kinds are requested, sound events are already stored by the time
// emotions begin, and a later emotion error does not undo them.
Result<MediaAudioAnalysisCounts> analyze_media_audio(const MediaAudioAnalysisRequest& request) {
  auto report = [&](std::string_view kind, std::uint32_t percent) {
    if (request.progress) request.progress(kind, percent);
  };
  BRELVO_TRY(auto workspace, models::workspace::load_workspace(request.app_database, request.workspace_id));
  BRELVO_TRY(fs::path root, brelvo::workspace::resolve_workspace_root_path(workspace.local_path));
  BRELVO_TRY(fs::path content, brelvo::workspace::workspace_content_database_path(root));
  // A NUL would cut the path short in C-level file calls, so it is refused before the path is
  // normalised.
  BRELVO_CHECK(brelvo::workspace::refuse_nul_in_path(request.relative_path));
  BRELVO_TRY(std::string relative, brelvo::workspace::normalize_workspace_relative_path(request.relative_path));
  BRELVO_TRY(auto media, models::media_files::load_indexed_media_asset(content, request.workspace_id, relative));
  if (!media) return err(locales::message("emotion.error.media_not_indexed"));
  std::vector<models::vads::StoredVadRecord> vads;
  // Segments are loaded before decoding, so a failure to load them costs no decoding work.
  if (request.emotions) {
    BRELVO_TRY(vads, models::vads::load_or_rebuild_video_vads(content, media->id));
  }
  BRELVO_TRY(fs::path found, analysed_audio(root, *media, relative));
  // The helper reads WAV only: a file without the index's extract (an MP3,
  // AAC or a video transcribed before it was indexed) is read through its
  // decoded audio, removed again on every way out.
  std::optional<files::TempDir> decoded;
  auto wav = worker::decoded_wav(found, worker::kAnalysisAudioPrefix, decoded);
  if (!wav) {
    return err(locales::message_with_args("emotion.error.audio_unreadable",
                                          {{"path", text::from_utf8_lossy(found.native())}, {"error", wav.error()}}));
  }
  const fs::path audio = *wav;

  MediaAudioAnalysisCounts counts;
  if (request.sound_events) {
    db::PoolOptions options;
    options.max_connections = 1;
    // Opened before the helper runs, so an unreadable database is reported without first spending
    // the recognition time.
    auto pool = db::Pool::open(content, options);
    if (!pool) {
      return err(locales::message_with_args("index.error.open_sqlite_database_failed",
                                            {{"path", text::from_utf8_lossy(content.native())},
                                             {"error", pool.error()}}));
    }
    BRELVO_TRY(fs::path model, soundevents_to_vec::find_soundevents_model(request.app));
    const soundevents_to_vec::RecognitionOptions recognition{};
    // Options and WAV header are checked before the request, so bad input fails here without
    // starting or occupying the helper.
    BRELVO_CHECK(soundevents_to_vec::validate_options(recognition));
    report(kSoundEventsKind, 5);
    BRELVO_CHECK(soundevents_to_vec::wav_duration_and_windows(audio, recognition.window_seconds));
    report(kSoundEventsKind, 15);
    BRELVO_TRY(auto events, soundevents_to_vec::sidecar().recognize(audio, recognition, model));
    report(kSoundEventsKind, 95);
    std::vector<soundevents_to_vec::SoundEvent> kept;
    for (auto& e : events) {
      // Both the event's id and its index go into the decision; dropped events are not counted in
      // sound_event_count either.
      if (models::soundevents::is_meaningful_sound_event(e.event_id, e.event_index)) kept.push_back(std::move(e));
    }
    report(kSoundEventsKind, 98);
    // Called with an empty list too, when recognition found nothing meaningful.
    BRELVO_CHECK(models::soundevents::replace_video_sound_events(*pool, media->id, kept));
    counts.sound_event_count = kept.size();
    report(kSoundEventsKind, 100);
    pool->close();
  }

  if (request.emotions) {
    BRELVO_TRY(fs::path model, emotion_to_vec::find_emotion_model(request.app));
    std::vector<models::vads::StoredVadRecord> results;
    // Without segments the audio is not validated and the helper is not asked; the save below
    // still runs with an empty list. The model lookup above comes first, so a missing model is an
    // error even then.
    if (vads.empty()) {
      report(kEmotionsKind, 100);
    } else {
      BRELVO_CHECK(emotion_to_vec::validate_audio(audio));
      std::vector<emotion_to_vec::VadWire> wires;
      wires.reserve(vads.size());
      for (const auto& v : vads) {
        wires.push_back(emotion_to_vec::to_wire(v));
        // One segment with an invalid time range fails the whole request before anything is sent.
        BRELVO_CHECK(emotion_to_vec::validate_vad(wires.back()));
      }
      report(kEmotionsKind, 5);
      report(kEmotionsKind, 15);
      BRELVO_TRY(auto recognised, emotion_to_vec::emotion_sidecar().recognize(wires, audio, model));
      // recognize has already normalised these records, and normalising again leaves them as they
      // are.
      for (auto& r : recognised) results.push_back(emotion_to_vec::from_wire(emotion_to_vec::normalize_emotion_result(r)));
      report(kEmotionsKind, 95);
      report(kEmotionsKind, 100);
    }
    BRELVO_TRY(counts.updated_count, models::vads::save_vad_emotion_analysis(content, results, media->id));
  }
  return counts;
}

namespace {

// Adapts the process-wide sound-event client to the index run's interface. It holds no state
// besides the context pointer used for the model lookup, so several instances share one helper.
class SidecarSoundEvents final : public indexing::analysis::SoundEventAnalyzer {
 public:
  explicit SidecarSoundEvents(const AppContext* app) : app_(app) {}
  Status validate_options(const indexing::analysis::SoundEventOptions& options) override {
    return soundevents_to_vec::validate_options(convert(options));
  }
  Result<fs::path> find_soundevents_model() override { return soundevents_to_vec::find_soundevents_model(app_); }
  // Any lookup failure counts as a missing model, and the lookup's error text is passed on as the
  // explanation.
  std::optional<indexing::analysis::MissingModel> missing_model() override {
    auto found = find_soundevents_model();
    if (found) return std::nullopt;
    return indexing::analysis::MissingModel{std::string(soundevents_to_vec::kSoundEventModelFile), found.error()};
  }
  Result<indexing::analysis::WavWindows> wav_duration_and_windows(
      const fs::path& wav, const indexing::analysis::SoundEventOptions& options) override {
    BRELVO_TRY(auto w, soundevents_to_vec::wav_duration_and_windows(wav, convert(options).window_seconds));
    return indexing::analysis::WavWindows{w.duration_seconds, w.window_count};
  }
  Result<std::vector<soundevents_to_vec::SoundEvent>> recognize(const AppContext&, const fs::path& wav,
                                                                const indexing::analysis::SoundEventOptions& options,
                                                                const fs::path& model) override {
    return soundevents_to_vec::sidecar().recognize(wav, convert(options), model);
  }

 private:
  // Fractions of a second are cut off: 10.9 becomes 10. Anything below 1, such as 0.5 or a
  // negative number, and NaN become 0, so the cast to an unsigned integer never sees a value it
  // cannot hold on that side.
  static soundevents_to_vec::RecognitionOptions convert(const indexing::analysis::SoundEventOptions& o) {
    soundevents_to_vec::RecognitionOptions r;
    r.window_seconds = o.window_seconds >= 1.0 ? static_cast<std::uint64_t>(o.window_seconds) : 0;
    r.top_k = o.top_k;
    r.confidence_threshold = static_cast<float>(o.confidence_threshold);
    return r;
  }
  // Not owned; the context must outlive the analyzer whenever it is not null.
  const AppContext* app_;
};

// The emotion counterpart of the adapter above, converting between stored records and their wire
// form at each call.
class SidecarEmotions final : public indexing::analysis::EmotionAnalyzer {
 public:
  explicit SidecarEmotions(const AppContext* app) : app_(app) {}
  Result<fs::path> find_emotion_model() override { return emotion_to_vec::find_emotion_model(app_); }
  std::optional<indexing::analysis::MissingModel> missing_model() override {
    auto found = find_emotion_model();
    if (found) return std::nullopt;
    return indexing::analysis::MissingModel{std::string(emotion_to_vec::kEmotionModelFile), found.error()};
  }
  Status validate_audio(const fs::path& wav) override { return emotion_to_vec::validate_audio(wav); }
  Status validate_vad(const models::vads::StoredVadRecord& vad) override {
    // Goes through the wire form so that the index run and the task apply the same range rule.
    return emotion_to_vec::validate_vad(emotion_to_vec::to_wire(vad));
  }
  // Sends the segments as given: the audio and range checks are separate methods that the caller
  // runs beforehand. The returned records are already normalised.
  Result<std::vector<models::vads::StoredVadRecord>> recognize(const AppContext&, const fs::path& wav,
                                                               std::span<const models::vads::StoredVadRecord> vads,
                                                               const fs::path& model) override {
    std::vector<emotion_to_vec::VadWire> wires;
    for (const auto& v : vads) wires.push_back(emotion_to_vec::to_wire(v));
    BRELVO_TRY(auto recognised, emotion_to_vec::emotion_sidecar().recognize(wires, wav, model));
    std::vector<models::vads::StoredVadRecord> out;
    for (const auto& r : recognised) out.push_back(emotion_to_vec::from_wire(r));
    return out;
  }

 private:
  const AppContext* app_;
};

}  // namespace

std::shared_ptr<indexing::analysis::SoundEventAnalyzer> make_sidecar_sound_event_analyzer(const AppContext* app) {
  return std::make_shared<SidecarSoundEvents>(app);
}

std::shared_ptr<indexing::analysis::EmotionAnalyzer> make_sidecar_emotion_analyzer(const AppContext* app) {
  return std::make_shared<SidecarEmotions>(app);
}

}  // namespace brelvo::audio_analysis
