// Subtitle texts and search queries as vectors of the multilingual E5 small
// text model ("multilingual-e5-small-q8_0.gguf", 384 values): stored texts
// are embedded as "passage: " + text, queries as "query: " + query. Every
// call finds the model through the application's model search, loads it,
// embeds and releases it; nothing is kept between calls. Blocking. Every
// error text is the catalogue's "Subtitle vectorization failed: {{error}}".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/transcription/optional_stages.hpp"
#include "core/transcription/services.hpp"
#include "core/transcription/subtitle_vectors.hpp"

namespace brelvo::run_embed {
class DenseTextEmbedder;
}

namespace brelvo::subtitle_to_vec {

// The one name the model search and the optional-stage check both use.
inline constexpr std::string_view kSubtitleModelFile = transcription::kSubtitleEmbeddingModelFile;
inline constexpr std::string_view kPassagePrefix = "passage: ";
inline constexpr std::string_view kQueryPrefix = "query: ";
inline constexpr std::size_t kQueryVectorLength = 384;

struct SubtitleVectorizationProgress {
  std::uint32_t completed = 0;
  std::uint32_t total = 0;
  std::uint8_t progress_percent = 0;
  std::uint32_t elapsed_ms = 0;
};
BRELVO_JSON_RECORD(SubtitleVectorizationProgress, json::field<&Self::completed>("completed"),
                   json::field<&Self::total>("total"), json::field<&Self::progress_percent>("progressPercent"),
                   json::field<&Self::elapsed_ms>("elapsedMs"));

using ProgressObserver = std::function<void(const SubtitleVectorizationProgress&)>;

std::string vectorization_error(std::string_view message);
// The model through the application's one model search (its model folders;
// without an application, the default data folder's "models" and the
// install locations).
Result<std::filesystem::path> resolve_subtitle_embedding_model_path(const AppContext* app = nullptr);
// The model a vector of `dimension` values from the model file at `model`
// records: the name the file gives itself ("general.name" of its GGUF
// metadata; two files of one file name may hold other models), else its
// file name. The file's metadata is read once for each size and
// modification time.
vec_db::VectorModel subtitle_vector_model(const std::filesystem::path& model, std::size_t dimension);
// Exactly 384 floats.
Result<std::vector<float>> embed_subtitle_query(std::string_view query, const AppContext* app = nullptr);
// The same with an embedder already loaded from the model file.
Result<std::vector<float>> embed_subtitle_query_with(run_embed::DenseTextEmbedder& embedder, std::string_view query);
// One vector per text in input order; `observer` (may be empty) hears
// {0, n} first and then each text as it is done.
Result<transcription::SubtitleVectorizationResult> vectorize_subtitle_texts_with_progress(
    std::span<const std::string> texts, const ProgressObserver& observer, const AppContext* app = nullptr);

// The subtitle text encoder the shell lends the transcriptions; `app`
// (borrowed for the encoder's life) decides where the model is looked for.
std::shared_ptr<transcription::SubtitleTextEncoder> make_subtitle_text_encoder(const AppContext* app = nullptr);

}  // namespace brelvo::subtitle_to_vec
