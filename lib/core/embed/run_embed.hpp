// Owning handles of the embedding library (embed/include/orvikembed.h): each
// wrapper checks its inputs before the native call and the library's output
// after it, copies every result into memory of its own, and reports every
// failure as one `EmbedError` with a fixed English text. A wrapper may move
// between threads but serves one at a time; nothing here logs or retries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct orvikembed_ctx;
struct orvikembed_vit;
struct orvikembed_wemm;
struct orvikembed_face_model;

namespace brelvo::run_embed {

enum class EmbedErrorKind {
  ModelNotFound,
  ImageNotFound,
  InteriorNul,
  InvalidInput,
  LoadFailed,
  DimensionMismatch,
  InferenceFailed,
  InvalidDimension,
  DecodeImage,
};

struct EmbedError {
  EmbedErrorKind kind = EmbedErrorKind::InvalidInput;
  std::string text;

  static EmbedError model_not_found(const std::filesystem::path& path);
  static EmbedError image_not_found(const std::filesystem::path& path);
  static EmbedError interior_nul(std::string_view label);
  static EmbedError invalid_input(std::string message);
  // The library's reason, when it gave one, follows the fixed text in brackets.
  static EmbedError load_failed(std::string_view model_kind, const std::filesystem::path& path,
                                std::string_view reason = {});
  static EmbedError dimension_mismatch(std::string_view model_kind, const std::filesystem::path& path,
                                       std::int32_t reported);
  static EmbedError inference_failed(std::string_view label);
  static EmbedError invalid_dimension(std::int32_t dimension);
  static EmbedError decode_image(const std::filesystem::path& path, std::string_view error);
};

// A value or the error.
template <class T>
using EmbedResult = std::variant<T, EmbedError>;
using EmbedStatus = std::optional<EmbedError>;

template <class T>
bool failed(const EmbedResult<T>& r) {
  return std::holds_alternative<EmbedError>(r);
}
template <class T>
const EmbedError& error_of(const EmbedResult<T>& r) {
  return std::get<EmbedError>(r);
}

EmbedStatus validate_thread_count(std::int32_t threads);
// The path names an existing regular file (a folder does not count).
EmbedStatus require_file(const std::filesystem::path& path, bool is_image);
// The path or text with invalid UTF-8 replaced; a NUL inside → InteriorNul.
EmbedResult<std::string> path_cstring(const std::filesystem::path& path, std::string_view label);
EmbedResult<std::string> text_cstring(std::string_view text, std::string_view label);
// In order: null → InferenceFailed(label); length <= 0 or (check and
// length != expected) → InvalidDimension(length); copied; a non-finite
// value → InferenceFailed(label).
EmbedResult<std::vector<float>> copy_embedding(const float* data, std::int32_t length, bool check, std::size_t expected,
                                               std::string_view label);

// Sentence embeddings of short texts. The dimension is fixed by the first
// successful embedding.
class DenseTextEmbedder {
 public:
  static EmbedResult<DenseTextEmbedder> load(const std::filesystem::path& model, std::int32_t threads);
  EmbedResult<std::vector<float>> embed(std::string_view text);
  std::optional<std::size_t> dimension() const { return dimension_; }
  // The threads of the next calls, at most those it loaded with (0: those).
  void set_call_threads(std::int32_t threads);

  DenseTextEmbedder(DenseTextEmbedder&& o) noexcept;
  DenseTextEmbedder& operator=(DenseTextEmbedder&& o) noexcept;
  ~DenseTextEmbedder();

 private:
  explicit DenseTextEmbedder(orvikembed_ctx* h) : handle_(h) {}
  orvikembed_ctx* handle_ = nullptr;
  std::optional<std::size_t> dimension_;
};

// Relevance scores of documents against a query, higher is more relevant.
class TextReranker {
 public:
  static EmbedResult<TextReranker> load(const std::filesystem::path& model, std::int32_t threads);
  EmbedResult<std::vector<float>> rerank(std::string_view query, std::span<const std::string> documents);
  // The threads of the next calls, at most those it loaded with (0: those).
  void set_call_threads(std::int32_t threads);

  TextReranker(TextReranker&& o) noexcept;
  TextReranker& operator=(TextReranker&& o) noexcept;
  ~TextReranker();

 private:
  explicit TextReranker(orvikembed_ctx* h) : handle_(h) {}
  orvikembed_ctx* handle_ = nullptr;
};

// WeMM multimodal embeddings: pictures and texts in one vector space. The
// dimension is the one the library reports at load; every result must have
// it.
class WemmEmbedder {
 public:
  static EmbedResult<WemmEmbedder> load(const std::filesystem::path& model, const std::filesystem::path& projector,
                                        std::int32_t threads);
  EmbedResult<std::vector<float>> encode_text(std::string_view text);
  // `instruction`, when given, follows the picture in the prompt.
  EmbedResult<std::vector<float>> encode_image(const std::filesystem::path& image,
                                               std::optional<std::string_view> instruction = std::nullopt);
  std::size_t dimension() const { return dimension_; }

  WemmEmbedder(WemmEmbedder&& o) noexcept;
  WemmEmbedder& operator=(WemmEmbedder&& o) noexcept;
  ~WemmEmbedder();

 private:
  WemmEmbedder(orvikembed_wemm* h, std::size_t dim) : handle_(h), dimension_(dim) {}
  EmbedResult<std::vector<float>> finish_embedding(const float* data, std::int32_t length, std::string_view label);
  orvikembed_wemm* handle_ = nullptr;
  std::size_t dimension_ = 0;
};

// CLIP image embeddings. The dimension reported at load holds until the
// first encoding confirms the length actually returned.
class VitImageEmbedder {
 public:
  static EmbedResult<VitImageEmbedder> load(const std::filesystem::path& model, std::int32_t threads);
  EmbedResult<std::vector<float>> encode_file(const std::filesystem::path& image);
  std::size_t dimension() const { return dimension_; }
  bool dimension_confirmed() const { return confirmed_; }

  VitImageEmbedder(VitImageEmbedder&& o) noexcept;
  VitImageEmbedder& operator=(VitImageEmbedder&& o) noexcept;
  ~VitImageEmbedder();

 private:
  VitImageEmbedder(orvikembed_vit* h, std::size_t dim) : handle_(h), dimension_(dim) {}
  orvikembed_vit* handle_ = nullptr;
  std::size_t dimension_ = 0;
  bool confirmed_ = false;
};

// One face of the library's face pipeline: its values unchanged, the
// embedding copied and checked against the recogniser's dimension.
struct EmbeddedFace {
  std::vector<float> embedding;
  float landmarks[10] = {};
  float x = 0, y = 0, width = 0, height = 0;
  float score = 0;
};

// A threshold in [0, 1] (finite), then a detector size >= 0 (0 = the model's).
EmbedStatus validate_face_options(std::int32_t detector_size, float threshold);
// One pass of the face pipeline over an image file; the handles are the
// caller's (borrowed).
EmbedResult<std::vector<EmbeddedFace>> detect_and_embed_faces(orvikembed_face_model* detector,
                                                              orvikembed_face_model* recognizer, std::size_t dimension,
                                                              const std::filesystem::path& image,
                                                              std::int32_t detector_size, float threshold);

// min(hardware parallelism, 8), or 4 when it cannot be determined.
std::int32_t library_thread_count();
// The threads the models the subtitle search keeps loaded open with: the
// physical cores of the process's affinity mask. Each call then runs on the
// count the times of its own calls choose at the load of the moment
// (cpu::PassTimes), at most these.
std::int32_t search_thread_count();

}  // namespace brelvo::run_embed
