/*
 * Embeds subtitle passages and search queries with one text model, after resolving where its file
 * lies. Passages go through vectorize_subtitle_texts_with_progress, which loads an embedder for
 * the batch, while the encoder class sends its queries to the embedder that search_models keeps.
 * Results carry a model name and dimension, so that vectors can be told apart by their origin. The
 * only state held between calls here is the mutex-guarded cache of model names.
 */
#include "core/embed/subtitle_to_vec.hpp"

#include <chrono>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/embed/run_embed.hpp"
#include "core/embed/search_models.hpp"
#include "core/model_files/gguf_header.hpp"
#include "core/worker/model_resolution.hpp"
#include "locales/locales.hpp"

namespace brelvo::subtitle_to_vec {

namespace {

constexpr log::Target kSubtitleToVecLog{"brelvo::embed::subtitle_to_vec"};

std::uint32_t elapsed_since(std::chrono::steady_clock::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The count stops at 4294967295 ms, about 49.7 days, where a plain cast would wrap to a small
  // number.
  return static_cast<std::uint32_t>(std::min<long long>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// Adapts the free functions below to the encoder interface. It holds only the borrowed `app_` and
// resolves the model again on each call, so a model installed later is found without a new
// encoder.
class E5SubtitleEncoder final : public transcription::SubtitleTextEncoder {
 public:
  explicit E5SubtitleEncoder(const AppContext* app) : app_(app) {}

  Result<transcripts::PassageVectors> embed_passages(std::span<const std::string> texts) override {
    // The empty observer turns progress reports off. One blank text fails the whole batch.
    BRELVO_TRY(auto result, vectorize_subtitle_texts_with_progress(texts, {}, app_));
    transcripts::PassageVectors out;
    out.model = result.model;
    out.vectors.reserve(result.embeddings.size());
    for (auto& e : result.embeddings) out.vectors.push_back(std::move(e.embedding));
    return out;
  }

  // Queries go to the search's kept embedder: no load per query.
  Result<std::vector<float>> embed_query(std::string_view query) override {
    if (text::trim(query).empty()) return err(vectorization_error("subtitle query cannot be empty"));
    BRELVO_TRY(std::filesystem::path model, resolve_subtitle_embedding_model_path(app_));
    return search_models::embed_query(model, query);
  }

  vec_db::VectorModel vector_model(std::size_t dimension) const override {
    auto path = resolve_subtitle_embedding_model_path(app_);
    // A model that is not found gives a default VectorModel here, not an error, so callers must be
    // ready for it.
    return path ? subtitle_vector_model(*path, dimension) : vec_db::VectorModel{};
  }

  std::string model_path() const override {
    auto path = resolve_subtitle_embedding_model_path(app_);
    return path ? text::from_utf8_lossy(path->native()) : std::string();
  }

 private:
  const AppContext* app_;
};

// What a model file's name was read as, for the file as it was then.
struct NamedFile {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified;
  std::string name;
};

// Starts from the file name and lets a non-blank "general.name" string replace it. The result is
// cached under the path and counts only while size and modification time stay the same.
std::string model_name_of(const std::filesystem::path& model) {
  static std::mutex lock;
  static std::map<std::filesystem::path, NamedFile> names;
  std::error_code ec;
  // Both stamps are taken before the metadata is read. If the file is replaced during the read,
  // the cached stamps are the old ones, and the next call sees the difference and reads again.
  const std::uintmax_t size = std::filesystem::file_size(model, ec);
  const auto modified = ec ? std::filesystem::file_time_type() : std::filesystem::last_write_time(model, ec);
  {
    // The lock covers the map alone and is not held while the file is read. Two threads may
    // therefore read the same file at once, which costs time but leaves one entry.
    std::lock_guard<std::mutex> hold(lock);
    auto it = names.find(model);
    if (!ec && it != names.end() && it->second.size == size && it->second.modified == modified) return it->second.name;
  }
  std::string name = text::from_utf8_lossy(model.filename().native());
  auto walked = model_files::walk_gguf_metadata_file(
      model, [&](std::string_view key, std::uint32_t type, model_files::GgufValueReader& value) -> Result<
                                                                                                  model_files::GgufWalk> {
        if (key != "general.name" || type != model_files::kGgufTypeString) return model_files::GgufWalk::kNext;
        BRELVO_TRY(std::string given, value.text());
        if (!text::trim(given).empty()) name = std::string(text::trim(given));
        return model_files::GgufWalk::kStop;
      });
  if (!walked) kSubtitleToVecLog.warn("Subtitle model metadata not read: {}", walked.error());
  // Without valid stamps there is nothing to compare later, so the name is returned but not
  // cached.
  if (!ec) {
    std::lock_guard<std::mutex> hold(lock);
    names[model] = {size, modified, name};
  }
  return name;
}

}  // namespace

vec_db::VectorModel subtitle_vector_model(const std::filesystem::path& model, std::size_t dimension) {
  return {model_name_of(model), dimension};
}

std::string vectorization_error(std::string_view message) {
  return locales::message_with_args("subtitle_vectorization.error.failed", {{"error", std::string(message)}});
}

Result<std::filesystem::path> resolve_subtitle_embedding_model_path(const AppContext* app) {
  worker::ModelPathRequest request = worker::model_file_request(app, kSubtitleModelFile, "[subtitle embedding]");
  request.not_found_message = vectorization_error(fmt::format("model {} was not found", kSubtitleModelFile));
  return worker::find_model_path(request);
}

Result<std::vector<float>> embed_subtitle_query(std::string_view query, const AppContext* app) {
  // A blank query is refused before the costly model load.
  if (text::trim(query).empty()) return err(vectorization_error("subtitle query cannot be empty"));
  BRELVO_TRY(std::filesystem::path model, resolve_subtitle_embedding_model_path(app));
  auto loaded = run_embed::DenseTextEmbedder::load(model, run_embed::library_thread_count());
  if (run_embed::failed(loaded)) return err(vectorization_error(run_embed::error_of(loaded).text));
  return embed_subtitle_query_with(std::get<run_embed::DenseTextEmbedder>(loaded), query);
}

Result<std::vector<float>> embed_subtitle_query_with(run_embed::DenseTextEmbedder& embedder, std::string_view query) {
  const std::string trimmed(text::trim(query));
  if (trimmed.empty()) return err(vectorization_error("subtitle query cannot be empty"));
  // The prefix is part of what the model reads: "  hello " is embedded as "query: hello". Stored
  // texts get kPassagePrefix instead, and the two must not be swapped.
  auto vector = embedder.embed(std::string(kQueryPrefix) + trimmed);
  if (run_embed::failed(vector)) return err(vectorization_error(run_embed::error_of(vector).text));
  auto& v = std::get<std::vector<float>>(vector);
  // A different length means the loaded file is not the expected kind of model, and its vector
  // could not be compared with 384-value ones.
  if (v.size() != kQueryVectorLength) {
    return err(vectorization_error(
        fmt::format("subtitle query embedding must contain {} values, got {}", kQueryVectorLength, v.size())));
  }
  return std::move(v);
}

Result<transcription::SubtitleVectorizationResult> vectorize_subtitle_texts_with_progress(
    std::span<const std::string> texts, const ProgressObserver& observer, const AppContext* app) {
  if (texts.empty()) return err(vectorization_error("subtitle text list cannot be empty"));
  std::vector<std::string> trimmed;
  trimmed.reserve(texts.size());
  // All texts are checked before the model is loaded, so a blank one late in the list costs no
  // embedding work.
  for (const std::string& t : texts) {
    std::string_view v = text::trim(t);
    if (v.empty()) return err(vectorization_error("subtitle text cannot be empty"));
    trimmed.emplace_back(v);
  }
  const auto start = std::chrono::steady_clock::now();
  BRELVO_TRY(std::filesystem::path model, resolve_subtitle_embedding_model_path(app));
  const std::string model_text = text::from_utf8_lossy(model.native());
  kSubtitleToVecLog.info("Subtitle vectorization started: model={}, subtitle_count={}", model_text, texts.size());
  auto loaded = run_embed::DenseTextEmbedder::load(model, run_embed::library_thread_count());
  if (run_embed::failed(loaded)) return err(vectorization_error(run_embed::error_of(loaded).text));
  auto& embedder = std::get<run_embed::DenseTextEmbedder>(loaded);
  // `n` and the progress counters are 32 bits wide, so the count must fit before the cast below.
  if (texts.size() >= (std::size_t{1} << 32)) return err(vectorization_error("too many subtitle passages"));
  const auto n = static_cast<std::uint32_t>(texts.size());
  if (observer) observer({0, n, 0, 0});
  transcription::SubtitleVectorizationResult out;
  out.model_path = model_text;
  out.embeddings.reserve(texts.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    auto vector = embedder.embed(std::string(kPassagePrefix) + trimmed[i]);
    // The first failure drops the vectors already made; a caller gets one vector per text or none.
    if (run_embed::failed(vector)) return err(vectorization_error(run_embed::error_of(vector).text));
    // The result keeps the text as it was given, while the vector comes from its trimmed form.
    out.embeddings.push_back({texts[i], std::move(std::get<std::vector<float>>(vector))});
    if (observer) {
      // For three texts the percentages are 33, 66 and 100. The product is taken in 64 bits
      // because (i + 1) * 100 would overflow 32 bits from 42949673 texts on.
      observer(
          {i + 1, n, static_cast<std::uint8_t>(static_cast<std::uint64_t>(i + 1) * 100 / n), elapsed_since(start)});
    }
  }
  const std::size_t dim = embedder.dimension().value_or(0);
  if (dim >= (std::size_t{1} << 32)) {
    return err(vectorization_error("the embedding dimension exceeds the unsigned 32-bit range"));
  }
  out.dimension = static_cast<std::uint32_t>(dim);
  out.model = subtitle_vector_model(model, out.embeddings.empty() ? dim : out.embeddings.front().embedding.size());
  out.elapsed_ms = elapsed_since(start);
  kSubtitleToVecLog.info("Subtitle vectorization completed: model={}, subtitle_count={}, dimension={}, elapsed_ms={}",
                         model_text, texts.size(), out.dimension, out.elapsed_ms);
  return out;
}

std::shared_ptr<transcription::SubtitleTextEncoder> make_subtitle_text_encoder(const AppContext* app) {
  return std::make_shared<E5SubtitleEncoder>(app);
}

}  // namespace brelvo::subtitle_to_vec
