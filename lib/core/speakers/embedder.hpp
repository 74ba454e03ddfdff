// The speaker embedder of speaker identification and voiceprint creation:
// the two engine model families behind one handle (TitaNet, 192 floats,
// through the engine session's wrappers; WeSpeaker ResNet, 256 floats,
// directly), the vector helpers every speaker stage uses, the mapping from
// the user's speaker-model setting to a model file, key and path, and the
// audio window embedded for one clause.
//
// An embedder is used from one thread at a time; the engine parallelises
// each call with the thread count given at creation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_context.hpp"
#include "common/result.hpp"

namespace brelvo::speakers {

inline constexpr std::string_view kTitanetModelFile = "titanet-large.gguf";
inline constexpr std::string_view kWespeakerModelFile = "wespeaker-resnet34-voxceleb.gguf";
inline constexpr std::int32_t kTitanetDim = 192;
inline constexpr std::int32_t kWespeakerDim = 256;
inline constexpr std::uint32_t kSampleRate = 16000;

enum class EmbedderKind { TitaNet = 0, WeSpeaker = 1 };

// The kind a model file name selects: WeSpeaker when its lower-cased file
// name contains "wespeaker", "resnet34" or "voxceleb", else TitaNet (also
// for a path without a file name).
EmbedderKind embedder_kind_for_path(const std::filesystem::path& model_path);

// The bindings' error texts.
namespace binding_error {
inline constexpr std::string_view kPathNul = "path contains interior NUL byte";
inline constexpr std::string_view kNameNul = "speaker name contains interior NUL byte";
inline constexpr std::string_view kInitNull = "speaker embedder init returned null";
inline constexpr std::string_view kDbLoadNull = "orvikasr_speaker_db_load returned null";
inline constexpr std::string_view kEmptySamples = "audio samples must not be empty";
inline constexpr std::string_view kExtractFailed = "speaker embedder embedding extraction failed";
inline constexpr std::string_view kEnrollFailed = "orvikasr_speaker_db_enroll failed";
}  // namespace binding_error

class SpeakerEmbedder {
 public:
  // "failed to load TitaNet embedder: <e>" / "failed to load WeSpeaker
  // embedder: <e>" with a binding error text.
  static Result<SpeakerEmbedder> create(const std::filesystem::path& model_path, std::int32_t threads);

  SpeakerEmbedder(SpeakerEmbedder&&) noexcept;
  SpeakerEmbedder& operator=(SpeakerEmbedder&&) noexcept;
  ~SpeakerEmbedder();

  EmbedderKind kind() const { return kind_; }
  std::int32_t dim() const { return kind_ == EmbedderKind::TitaNet ? kTitanetDim : kWespeakerDim; }

  // The raw embedding (callers normalise it). Errors: "TitaNet embedding
  // failed: <e>" / "WeSpeaker embedding failed: <e>".
  Result<std::vector<float>> embed(std::span<const float> samples);

  // The binding-level call: error texts are the bare binding errors.
  Result<std::vector<float>> embed_raw(std::span<const float> samples);

 private:
  SpeakerEmbedder(EmbedderKind kind, void* handle) : kind_(kind), handle_(handle) {}
  EmbedderKind kind_;
  void* handle_ = nullptr;
};

// The engine's speaker database. Its loader and enrolment entry points are
// removed, so loading always fails with `binding_error::kDbLoadNull` and
// enrolment with `binding_error::kEnrollFailed`.
struct SpeakerDb;
using SpeakerDbPtr = std::unique_ptr<SpeakerDb, void (*)(SpeakerDb*)>;
Result<SpeakerDbPtr> load_speaker_db(const std::filesystem::path& path);
std::int32_t speaker_db_count(SpeakerDb& db);
std::optional<std::pair<std::string, float>> speaker_db_match(SpeakerDb& db, std::span<const float> embedding192,
                                                              float threshold);
Status enroll_speaker(const std::filesystem::path& db_path, std::string_view name, std::span<const float> embedding192);

// Scales to unit length in place; a vector of norm at most the double
// epsilon (or empty) is left unchanged.
void normalize(std::vector<float>& v);
// 0 for empty or different lengths or a degenerate norm.
float cosine_similarity(std::span<const float> a, std::span<const float> b);
// Hardware threads, capped at 8; 4 when unknown.
std::int32_t available_parallelism_threads();

// Setting -> model file name ("wespeaker-resnet34-voxceleb.gguf" for blank).
std::string speaker_model_file_name(std::string_view setting);
// Setting -> lower-case model key naming the per-model store folders.
std::string speaker_model_key_from_option(const std::optional<std::string>& setting);
// An existing absolute file named by the setting, else the model search
// (env BRELVO_SPEAKER_MODEL_PATH, ZEBONE_SPEAKER_MODEL_PATH,
// TITANET_MODEL_PATH, then the model roots); its failure is the translated
// `speaker.error.model_not_found`.
Result<std::filesystem::path> resolve_speaker_embedder_model_path(const AppContext* app,
                                                                  const std::optional<std::string>& setting);

struct SampleRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const SampleRange&) const = default;
};
// The half-open sample window embedded for a clause, at least
// `min_window_s` (and 0.5 s) wide where the audio allows it.
std::optional<SampleRange> build_embedding_sample_range(std::size_t total, double start_s, double end_s,
                                                        double min_window_s);

}  // namespace brelvo::speakers
