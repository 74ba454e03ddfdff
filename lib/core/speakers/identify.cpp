/*
 * Gives the segments of a transcript their speakers: audio and model are loaded, the segments cut
 * into clauses, and a clause that yields an embedding becomes one turn. Embeddings, voiceprint
 * matches and turns are collected in step, so one index means the same clause in all three when
 * the cluster labels are written back. The clauses themselves are kept whole, and the merged turns
 * are laid over them at the end. The entry point that takes the model from the options merely
 * resolves its path and hands over to the one that does the work.
 */
#include "core/speakers/identify.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"
#include "core/speakers/clauses.hpp"
#include "core/speakers/clustering.hpp"
#include "core/speakers/embedder.hpp"
#include "core/speakers/profiles.hpp"
#include "core/worker/voice_activity.hpp"
#include "locales/locales.hpp"

namespace brelvo::speakers {
namespace fs = std::filesystem;

// With 1 of 4 clauses this gives 20 + 15 = 35, and with the last one 80, which stays below the 84
// reported for clustering. A total of 0 counts as 1, so nothing is divided by zero.
std::uint8_t extracting_percent(std::size_t current, std::size_t total) {
  const double t = static_cast<double>(std::max<std::size_t>(total, 1));
  return static_cast<std::uint8_t>(20 + text::round_half_away_from_zero(static_cast<double>(current) / t * 60.0));
}

Result<transcript::Transcript> identify_speakers_for_transcript_with_options_and_progress(
    const AppContext* app, const fs::path& audio_path, const transcript::Transcript& input,
    const SpeakerRecognitionOptions& options, const SpeakerProgressFn& progress) {
  BRELVO_TRY(auto model, resolve_speaker_embedder_model_path(app, options.speaker_model));
  return identify_speakers_for_transcript_at_model_path_with_options_and_progress(audio_path, input, model, options,
                                                                                  progress);
}

Result<transcript::Transcript> identify_speakers_for_transcript_at_model_path_with_options_and_progress(
    const fs::path& audio_path, const transcript::Transcript& input, const fs::path& model_path,
    const SpeakerRecognitionOptions& options, const SpeakerProgressFn& progress) {
  // The callback may be empty, and calling an empty std::function throws, so reports go through
  // this check.
  auto report = [&](std::string message, std::uint8_t percent) {
    if (progress) progress({std::move(message), percent});
  };
  // With nothing to label the input is returned before audio or model is touched, so a missing
  // file causes no error here.
  if (input.segments.empty()) {
    report(locales::message("speaker.progress.empty_transcript"), 100);
    return input;
  }
  report(locales::message("speaker.progress.loading_audio"), 8);
  BRELVO_TRY(auto samples, worker::get_vads::load_audio_as_mono_16k_f32(audio_path));
  if (samples.empty()) {
    return err(locales::message_with_args("speaker.error.empty_audio",
                                          {{"audio_path", text::from_utf8_lossy(audio_path.string())}}));
  }
  std::error_code ec;
  if (!fs::is_regular_file(model_path, ec)) {
    std::string name = model_path.filename().string();
    // The message needs a readable name, so an empty or non-UTF-8 one is replaced.
    if (name.empty() || !text::is_valid_utf8(name)) name = std::string(kTitanetModelFile);
    return err(locales::message_with_args("speaker.error.model_not_found", {{"model_filename", name}}));
  }
  report(locales::message("speaker.progress.loading_model"), 16);
  BRELVO_TRY(auto embedder, SpeakerEmbedder::create(model_path, available_parallelism_threads()));

  std::vector<LoadedVoiceprint> voiceprints;
  SpeakerDbPtr titanet_db(nullptr, nullptr);
  if (options.voiceprint_matching) {
    if (embedder.kind() == EmbedderKind::TitaNet) {
      if (options.speaker_db_dir && fs::exists(*options.speaker_db_dir, ec)) {
        auto db = load_speaker_db(*options.speaker_db_dir);
        if (!db) {
          return err(fmt::format("failed to load speaker db {}: {}", options.speaker_db_dir->string(), db.error()));
        }
        if (speaker_db_count(**db) > 0) titanet_db = std::move(*db);
      }
    } else {
      // The length is fixed to that of a WeSpeaker embedding, because a voiceprint of another
      // length could not be compared with the clauses.
      BRELVO_TRY(auto loaded, load_generic_speaker_profiles(options.speaker_db_dir, kWespeakerDim));
      voiceprints = std::move(loaded);
    }
  }
  SpeakerNameMap names;
  if (options.speaker_db_dir) {
    BRELVO_TRY(auto map, load_speaker_name_map_from_db_dir(*options.speaker_db_dir));
    names = std::move(map);
  }

  std::vector<transcript::Segment> clauses;
  for (const auto& segment : input.segments) {
    auto parts = split_segment_into_speaker_clauses(segment);
    clauses.insert(clauses.end(), parts.begin(), parts.end());
  }
  const std::size_t total = std::max<std::size_t>(clauses.size(), 1);
  std::vector<float> buffer;
  std::vector<SpeakerMatch> matches;
  std::vector<SpeakerTurn> turns;
  for (std::size_t k = 0; k < clauses.size(); ++k) {
    report(locales::message_with_args("speaker.progress.extracting_segment",
                                      {{"current", std::to_string(k + 1)}, {"total", std::to_string(total)}}),
           extracting_percent(k + 1, total));
    const auto& clause = clauses[k];
    auto range = build_embedding_sample_range(samples.size(), clause.start, clause.end, options.min_embedding_window_s);
    // A clause without a sample window is passed over, as is one whose embedding fails: it gets no
    // turn but stays in `clauses`. The run fails below only if no clause at all gave a turn.
    if (!range) continue;
    auto embedding = embedder.embed(std::span<const float>(samples.data() + range->begin, range->end - range->begin));
    if (!embedding) continue;
    normalize(*embedding);
    SpeakerMatch match;
    if (embedder.kind() == EmbedderKind::WeSpeaker) {
      if (!voiceprints.empty()) {
        match.match = match_generic_speaker_profiles(voiceprints, *embedding, options.voiceprint_match_threshold);
      }
    } else if (titanet_db && embedding->size() == static_cast<std::size_t>(kTitanetDim)) {
      if (auto m = speaker_db_match(*titanet_db, *embedding, options.voiceprint_match_threshold)) {
        match.match = std::pair{display_speaker_name(names, m->first), std::clamp(m->second, 0.0f, 1.0f)};
      }
    }
    // The three containers grow together, after the last `continue`: row i of the buffer starts at
    // i x dim and belongs to matches[i] and turns[i]. Adding to one of them earlier would shift
    // the labels onto other clauses.
    buffer.insert(buffer.end(), embedding->begin(), embedding->end());
    matches.push_back(std::move(match));
    // An end before the start is raised to the start. The cluster stays -1 until the labels are
    // written in below.
    turns.push_back({std::nullopt, std::nullopt, clause.start, std::max(clause.end, clause.start), -1});
  }
  if (turns.empty()) return err(locales::message("speaker.error.no_valid_segments"));

  report(locales::message("speaker.progress.clustering"), 84);
  // A requested count is brought into 2 to 100, so 1 becomes 2 and 500 becomes 100. Without one, 8
  // and 3 are passed to the clustering below.
  const auto configured = options.speaker_count ? std::optional<std::int32_t>(static_cast<std::int32_t>(
                                                      std::clamp<std::uint32_t>(*options.speaker_count, 2, 100)))
                                                : std::nullopt;
  const std::size_t dim = static_cast<std::size_t>(embedder.dim());
  BRELVO_TRY(auto labels,
             cluster_embeddings(buffer, turns.size(), dim, configured.value_or(8), !options.auto_speaker_count,
                                configured.value_or(3), options.clustering_threshold));
  const auto confidences = cluster_embedding_confidences(buffer, labels, dim);
  for (std::size_t i = 0; i < turns.size(); ++i) {
    turns[i].cluster = labels[i];
    turns[i].confidence = confidences[i];
  }
  // This needs the cluster of each turn, so it runs after the labels are in. A named cluster
  // replaces both label and confidence of its turns; the others keep the confidence from
  // clustering.
  const auto named = speaker_ids_by_cluster(turns, matches);
  for (auto& t : turns) {
    if (auto it = named.find(t.cluster); it != named.end()) {
      t.label = it->second.first;
      t.confidence = it->second.second;
    }
  }
  const auto merged = merge_speaker_turns(turns, 0.3, 0.2);

  report(locales::message("speaker.progress.writing_labels"), 94);
  auto labelled = assign_speaker_ids_to_segments(std::move(clauses), merged);
  // Copying the input keeps whatever else it carries. Segments are replaced first, since the
  // speaker list is derived from them.
  transcript::Transcript out = input;
  out.segments = merge_speaker_labeled_sentence_clauses(labelled);
  out.speakers = speaker_profiles_from_segments(out.segments);
  report(locales::message("speaker.progress.completed"), 100);
  return out;
}

}  // namespace brelvo::speakers
