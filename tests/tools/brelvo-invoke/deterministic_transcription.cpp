/*
 * Stands in for the speaker, subtitle vector and audio analysis steps of transcription without
 * loading a model. Speaker recognition does real storage work: it resolves the workspace, writes
 * the relabelled transcript through the content and vector databases and returns what it reads
 * back. The encoder derives vectors from the bytes of the text, so passages and queries can be
 * compared. Audio analysis just reports progress and succeeds.
 */
#include "deterministic_transcription.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "core/transcripts/persistence.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "models/db/vec_db.hpp"
#include "models/subtitle_embeddings/subtitle_embeddings.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::testkit {
namespace {

using transcription::StoredTranscriptRecord;

// Each byte adds 1 to a slot chosen by its value and position, so order matters: before the
// modulo, "ab" hits 3007 and 3039, "ba" 3038 and 3008.
std::vector<float> text_vector(std::string_view text) {
  std::vector<float> v(models::subtitle_embeddings::kSubtitleEmbeddingDimension, 0.0f);
  for (std::size_t i = 0; i < text.size(); ++i) {
    v[(static_cast<unsigned char>(text[i]) * 31 + i) % v.size()] += 1.0f;
  }
  // Keeps the norm above zero. Empty text has no bytes to count and so becomes the unit vector of
  // axis 0, where the division would otherwise be by zero.
  v[0] += 0.5f;
  // Holds the sum of squares; the root is taken in the division below.
  double norm = 0;
  for (float x : v) norm += double(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// Passages and queries go through the same function with no prefix added here, so an identical
// string gives an identical vector by either route.
class DeterministicEncoder final : public transcription::SubtitleTextEncoder {
 public:
  std::string model_path() const override { return "deterministic-e5"; }
  Result<transcripts::PassageVectors> embed_passages(std::span<const std::string> texts) override {
    transcripts::PassageVectors out;
    for (const auto& t : texts) out.vectors.push_back(text_vector(t));
    out.model = vector_model(models::subtitle_embeddings::kSubtitleEmbeddingDimension);
    return out;
  }
  Result<std::vector<float>> embed_query(std::string_view query) override { return text_vector(query); }
  vec_db::VectorModel vector_model(std::size_t dimension) const override { return {model_path(), dimension}; }
};

// Cancellation is looked at once, before any work; a cancel that arrives later does not stop the
// run. Each failing step returns its error at once, so progress reaches 100 only after the
// transcript is stored.
Result<StoredTranscriptRecord> one_speaker(const transcription::SpeakerRecognitionRequest& request) {
  if (request.cancel && request.cancel->load()) return err("Task paused");
  BRELVO_TRY(auto workspace, models::workspace::load_workspace(request.app_database, request.workspace_id));
  const std::filesystem::path root = workspace.local_path;
  BRELVO_TRY(const brelvo::workspace::WorkspaceFile media,
             brelvo::workspace::WorkspaceFile::inside(root, request.media_path));
  // Starts from the segments in the request, not from the stored row, and overwrites whatever
  // speaker they carried.
  transcript::Transcript transcript = transcripts::build_transcript_from_stored(request.segments);
  for (auto& s : transcript.segments) s.speaker_id = "speaker-1";
  BRELVO_TRY(db::Pool content,
             transcripts::open_workspace_pool(transcripts::workspace_hidden_database_path(root), db::content_schema_sql()));
  BRELVO_TRY(db::Pool vectors, transcripts::open_workspace_pool(vec_db::workspace_vector_database_path_for_root(root),
                                                       vec_db::vector_schema_sql()));
  // As the real run stores its result: marks and pauses follow their text.
  transcripts::PersistOptions persist;
  persist.marks_follow_text = true;
  BRELVO_CHECK(
      transcripts::persist_transcript(content, vectors, request.workspace_id, media, transcript, std::nullopt, persist));
  if (request.progress) request.progress(100);
  // Read back from the database, so the caller gets the record as stored and not the transcript
  // built above. The pools are closed before the missing-row check, so that error path leaves
  // neither open.
  BRELVO_TRY(auto record, transcripts::query_stored_transcript(content, media));
  content.close();
  vectors.close();
  if (!record) return err("Transcript row was not found after speaker recognition");
  return std::move(*record);
}

}  // namespace

std::shared_ptr<transcription::TranscriptionServices> make_deterministic_transcription_services() {
  auto services = std::make_shared<transcription::TranscriptionServices>();
  services->recognize_speakers = one_speaker;
  services->subtitle_encoder = std::make_shared<DeterministicEncoder>();
  // Asked for both kinds, it reports "sound_events" and then "emotions", each at 100; asked for
  // one, it reports that one. It produces no analysis results.
  services->analyze_audio = [](const transcription::AudioAnalysisRequest& request) -> Status {
    if (request.progress) request.progress(request.sound_events ? "sound_events" : "emotions", 100);
    if (request.progress && request.sound_events && request.emotions) request.progress("emotions", 100);
    return ok_status();
  };
  return services;
}

}  // namespace brelvo::testkit
