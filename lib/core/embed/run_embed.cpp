/*
 * Wraps the C embedding library in C++ owners that report failures as values, each a kind with a
 * readable text. The loaders share one path: the files and thread count are checked, the path is
 * made a C string, the library opens a handle, and a null handle becomes an error. Calls then
 * check their input, run the model and copy the numbers out of the library's memory through
 * copy_embedding, or into a local buffer for reranking. The handle moves with its owner and is
 * freed by the last one. The face function at the end differs in that it borrows its two models
 * from the caller.
 */
#include "core/embed/run_embed.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/cpu_cores.hpp"
#include "common/text.hpp"
#include "orvikembed.h"

namespace brelvo::run_embed {

namespace {

std::string shown(const std::filesystem::path& p) { return text::from_utf8_lossy(p.native()); }

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

}  // namespace

EmbedError EmbedError::model_not_found(const std::filesystem::path& path) {
  return {EmbedErrorKind::ModelNotFound, fmt::format("model file not found: {}", shown(path))};
}
EmbedError EmbedError::image_not_found(const std::filesystem::path& path) {
  return {EmbedErrorKind::ImageNotFound, fmt::format("image file not found: {}", shown(path))};
}
// The label names the offending input, not its content, so the same text serves paths, queries and
// documents.
EmbedError EmbedError::interior_nul(std::string_view label) {
  return {EmbedErrorKind::InteriorNul, fmt::format("{} contains an interior NUL byte", label)};
}
EmbedError EmbedError::invalid_input(std::string message) { return {EmbedErrorKind::InvalidInput, std::move(message)}; }
EmbedError EmbedError::load_failed(std::string_view model_kind, const std::filesystem::path& path,
                                   std::string_view reason) {
  std::string t = fmt::format("failed to load {} model: {}", model_kind, shown(path));
  // The library's reason is added in brackets, and the brackets are left out when there is none.
  if (!reason.empty()) t += fmt::format(" ({})", text::from_utf8_lossy(reason));
  return {EmbedErrorKind::LoadFailed, std::move(t)};
}
// This is for a file that opened but holds the wrong kind of model: a recogniser of dimension 512
// given as the detector reads "expected face detector model at ..., reported dimension 512".
EmbedError EmbedError::dimension_mismatch(std::string_view model_kind, const std::filesystem::path& path,
                                          std::int32_t reported) {
  return {EmbedErrorKind::DimensionMismatch,
          fmt::format("expected {} model at {}, reported dimension {}", model_kind, shown(path), reported)};
}
EmbedError EmbedError::inference_failed(std::string_view label) {
  return {EmbedErrorKind::InferenceFailed, fmt::format("{} inference failed", label)};
}
EmbedError EmbedError::invalid_dimension(std::int32_t dimension) {
  return {EmbedErrorKind::InvalidDimension,
          fmt::format("native inference returned an invalid embedding dimension: {}", dimension)};
}
EmbedError EmbedError::decode_image(const std::filesystem::path& path, std::string_view error) {
  return {EmbedErrorKind::DecodeImage, fmt::format("failed to decode image {}: {}", shown(path), error)};
}

EmbedStatus validate_thread_count(std::int32_t threads) {
  // An empty status means success here and in the other checks, so callers write `if (auto e =
  // ...) return *e`.
  if (threads < 0) return EmbedError::invalid_input("thread count must be zero (automatic) or positive");
  return std::nullopt;
}

EmbedStatus require_file(const std::filesystem::path& path, bool is_image) {
  std::error_code ec;
  // With an error code the call does not throw: a directory, a missing file and a path that cannot
  // be examined all give false and are reported as not found.
  if (std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return is_image ? EmbedError::image_not_found(path) : EmbedError::model_not_found(path);
}

EmbedResult<std::string> text_cstring(std::string_view s, std::string_view label) {
  std::string out = text::from_utf8_lossy(s);
  // A C string ends at its first NUL, so "ab", NUL, "cd" would reach the library as "ab" without
  // any sign of the loss. Such input is refused instead.
  if (out.find('\0') != std::string::npos) return EmbedError::interior_nul(label);
  return out;
}

EmbedResult<std::string> path_cstring(const std::filesystem::path& path, std::string_view label) {
  return text_cstring(path.native(), label);
}

// Each embedding the library returns passes through here and leaves as a vector of its own.
// `check` switches the comparison with `expected` on; when it is false, `expected` is ignored.
EmbedResult<std::vector<float>> copy_embedding(const float* data, std::int32_t length, bool check, std::size_t expected,
                                               std::string_view label) {
  if (data == nullptr) return EmbedError::inference_failed(label);
  // This has to precede the cast below, where a negative length would turn into a huge unsigned
  // one.
  if (length <= 0) return EmbedError::invalid_dimension(length);
  // With 512 expected, a length of 256 is refused and the error names 256, the length received.
  if (check && static_cast<std::size_t>(length) != expected) return EmbedError::invalid_dimension(length);
  std::vector<float> out(data, data + length);
  // One NaN or infinity spoils any distance computed from the vector later, so the whole embedding
  // is rejected.
  for (float v : out) {
    if (!std::isfinite(v)) return EmbedError::inference_failed(label);
  }
  return out;
}

std::int32_t library_thread_count() {
  const unsigned hw = std::thread::hardware_concurrency();
  // The standard library returns 0 when it cannot tell the number of threads; 4 is used then.
  // Otherwise the count is capped at 8: 6 stays 6 and 16 becomes 8.
  if (hw == 0) return 4;
  return static_cast<std::int32_t>(hw < 8 ? hw : 8);
}

std::int32_t search_thread_count() { return static_cast<std::int32_t>(cpu::physical_cores()); }

// ---- DenseTextEmbedder ----

EmbedResult<DenseTextEmbedder> DenseTextEmbedder::load(const std::filesystem::path& model, std::int32_t threads) {
  if (auto e = require_file(model, false)) return *e;
  if (auto e = validate_thread_count(threads)) return *e;
  auto path = path_cstring(model, "text embedding model path");
  if (failed(path)) return error_of(path);
  orvikembed_ctx* h = orvikembed_init(std::get<std::string>(path).c_str(), threads);
  // The library's last error is read right after the failed call, before another call could
  // replace it.
  if (h == nullptr) return EmbedError::load_failed("text embedding", model, orvikembed_last_error());
  return DenseTextEmbedder(h);
}

EmbedResult<std::vector<float>> DenseTextEmbedder::embed(std::string_view input) {
  // The model is given the trimmed text, so surrounding blanks do not influence the embedding;
  // input made of blanks alone counts as empty.
  const std::string t = trimmed(input);
  if (t.empty()) return EmbedError::invalid_input("text embedding input cannot be empty");
  auto c = text_cstring(t, "text");
  if (failed(c)) return error_of(c);
  std::int32_t n = 0;
  const float* v = orvikembed_encode(handle_, std::get<std::string>(c).c_str(), &n);
  // The length is not known at load time. The first successful call accepts what the model returns
  // and records it, and later calls must match it: after a 768 the next result has to be 768 too.
  // A failed call leaves the record as it was.
  auto out = copy_embedding(v, n, dimension_.has_value(), dimension_.value_or(0), "text embedding");
  if (!failed(out)) dimension_ = std::get<std::vector<float>>(out).size();
  return out;
}

void DenseTextEmbedder::set_call_threads(std::int32_t threads) {
  // There is no way to report an error from here, so a negative number is turned into 0 rather
  // than refused.
  orvikembed_set_threads(handle_, std::max(0, threads));
}

DenseTextEmbedder::DenseTextEmbedder(DenseTextEmbedder&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), dimension_(o.dimension_) {}
DenseTextEmbedder& DenseTextEmbedder::operator=(DenseTextEmbedder&& o) noexcept {
  // On a self-move the handle would be freed and then stored again as a dangling pointer, to be
  // freed a second time by the destructor. The other owners below follow the same pattern.
  if (this != &o) {
    orvikembed_free(handle_);
    handle_ = std::exchange(o.handle_, nullptr);
    dimension_ = o.dimension_;
  }
  return *this;
}
DenseTextEmbedder::~DenseTextEmbedder() { orvikembed_free(handle_); }

// ---- TextReranker ----

EmbedResult<TextReranker> TextReranker::load(const std::filesystem::path& model, std::int32_t threads) {
  if (auto e = require_file(model, false)) return *e;
  if (auto e = validate_thread_count(threads)) return *e;
  auto path = path_cstring(model, "text reranker model path");
  if (failed(path)) return error_of(path);
  orvikembed_ctx* h = orvikembed_init(std::get<std::string>(path).c_str(), threads);
  if (h == nullptr) return EmbedError::load_failed("text reranker", model, orvikembed_last_error());
  // Embedding models and rerankers are opened by the same library call, so a successful open does
  // not prove the kind. No TextReranker exists yet to own the handle, hence the explicit free.
  if (orvikembed_is_reranker(h) != 1) {
    orvikembed_free(h);
    return EmbedError::load_failed("text reranker", model, "the model is not a reranker");
  }
  return TextReranker(h);
}

EmbedResult<std::vector<float>> TextReranker::rerank(std::string_view query, std::span<const std::string> documents) {
  // The query is tested before the documents, so a blank query is an error even with an empty
  // list. An empty list with a proper query gives an empty result without running the model.
  if (trimmed(query).empty()) return EmbedError::invalid_input("reranking query cannot be empty");
  if (documents.empty()) return std::vector<float>();
  for (const auto& d : documents) {
    // One blank document fails the whole request, so a result has exactly one score for each
    // document passed in.
    if (trimmed(d).empty()) return EmbedError::invalid_input("reranking document cannot be empty");
  }
  // Trimming served the blank test alone; the query and the documents go to the model with their
  // outer spaces.
  auto q = text_cstring(query, "reranking query");
  if (failed(q)) return error_of(q);
  std::vector<std::string> docs;
  docs.reserve(documents.size());
  for (const auto& d : documents) {
    auto c = text_cstring(d, "reranking document");
    if (failed(c)) return error_of(c);
    docs.push_back(std::move(std::get<std::string>(c)));
  }
  // The library takes the count as a signed 32-bit number, so a larger list has to be stopped
  // before the cast below.
  if (docs.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return EmbedError::invalid_input("too many reranking documents");
  }
  std::vector<const char*> ptrs;
  ptrs.reserve(docs.size());
  // These pointers lead into the strings of docs, which must not be changed or moved until the
  // batch call has returned.
  for (const auto& d : docs) ptrs.push_back(d.c_str());
  const auto n = static_cast<std::int32_t>(docs.size());
  // Starting from NaN exposes gaps: a score the library left unwritten fails the finite test below
  // instead of passing as a plausible 0.
  std::vector<float> scores(docs.size(), std::numeric_limits<float>::quiet_NaN());
  const std::int32_t written =
      orvikembed_rerank_batch(handle_, std::get<std::string>(q).c_str(), ptrs.data(), n, scores.data());
  // A partial batch is treated as a failure, and none of its scores are returned.
  if (written != n) return EmbedError::inference_failed("text reranking");
  for (float s : scores) {
    if (!std::isfinite(s)) return EmbedError::inference_failed("text reranking");
  }
  return scores;
}

void TextReranker::set_call_threads(std::int32_t threads) { orvikembed_set_threads(handle_, std::max(0, threads)); }

TextReranker::TextReranker(TextReranker&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
TextReranker& TextReranker::operator=(TextReranker&& o) noexcept {
  if (this != &o) {
    orvikembed_free(handle_);
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}
TextReranker::~TextReranker() { orvikembed_free(handle_); }

// ---- WemmEmbedder ----

EmbedResult<WemmEmbedder> WemmEmbedder::load(const std::filesystem::path& model, const std::filesystem::path& projector,
                                             std::int32_t threads) {
  if (auto e = validate_thread_count(threads)) return *e;
  if (auto e = require_file(model, false)) return *e;
  if (auto e = require_file(projector, false)) return *e;
  auto m = path_cstring(model, "WeMM model path");
  if (failed(m)) return error_of(m);
  auto p = path_cstring(projector, "WeMM projector path");
  if (failed(p)) return error_of(p);
  orvikembed_wemm* h = orvikembed_wemm_init(std::get<std::string>(m).c_str(), std::get<std::string>(p).c_str(), threads);
  if (h == nullptr) return EmbedError::load_failed("WeMM multimodal", model, orvikembed_last_error());
  // The dimension is asked for at load, so even the first embedding has a length to be checked
  // against, unlike in DenseTextEmbedder.
  const std::int32_t dim = orvikembed_wemm_embedding_dim(h);
  if (dim <= 0) {
    // The early return happens before a WemmEmbedder takes the handle, so it is released by hand.
    orvikembed_wemm_free(h);
    return EmbedError::invalid_dimension(dim);
  }
  return WemmEmbedder(h, static_cast<std::size_t>(dim));
}

EmbedResult<std::vector<float>> WemmEmbedder::encode_text(std::string_view text) {
  // Blank text is refused, but text that passes is sent untrimmed.
  if (trimmed(text).empty()) return EmbedError::invalid_input("WeMM text embedding input cannot be empty");
  auto c = text_cstring(text, "WeMM text");
  if (failed(c)) return error_of(c);
  std::int32_t n = 0;
  const float* v = orvikembed_wemm_encode_text(handle_, std::get<std::string>(c).c_str(), &n);
  return finish_embedding(v, n, "WeMM text embedding");
}

EmbedResult<std::vector<float>> WemmEmbedder::encode_image(const std::filesystem::path& image,
                                                           std::optional<std::string_view> instruction) {
  if (auto e = require_file(image, true)) return *e;
  auto c = path_cstring(image, "image path");
  if (failed(c)) return error_of(c);
  // Declared outside the block so that the string outlives it and its pointer is valid during the
  // call below. Without an instruction the library gets a null pointer; an empty instruction is
  // passed on as an empty string.
  std::optional<std::string> told;
  if (instruction) {
    auto i = text_cstring(*instruction, "WeMM image instruction");
    if (failed(i)) return error_of(i);
    told = std::move(std::get<std::string>(i));
  }
  std::int32_t n = 0;
  const float* v =
      orvikembed_wemm_encode_image(handle_, std::get<std::string>(c).c_str(), told ? told->c_str() : nullptr, &n);
  return finish_embedding(v, n, "WeMM image embedding");
}

EmbedResult<std::vector<float>> WemmEmbedder::finish_embedding(const float* data, std::int32_t length,
                                                               std::string_view label) {
  // A result goes through the usual checks with the length fixed at load. A null result is handled
  // apart because this kind of handle keeps its own error text, which says more than the general
  // inference message.
  if (data != nullptr) return copy_embedding(data, length, true, dimension_, label);
  const char* why = orvikembed_wemm_last_error(handle_);
  // Both a null and an empty reason fall back to a fixed text, so the message never ends in a bare
  // colon.
  const std::string reason = why != nullptr && *why != '\0' ? text::from_utf8_lossy(why) : "unknown native error";
  return EmbedError::invalid_input(fmt::format("{} failed: {}", label, reason));
}

WemmEmbedder::WemmEmbedder(WemmEmbedder&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), dimension_(o.dimension_) {}
WemmEmbedder& WemmEmbedder::operator=(WemmEmbedder&& o) noexcept {
  if (this != &o) {
    orvikembed_wemm_free(handle_);
    handle_ = std::exchange(o.handle_, nullptr);
    dimension_ = o.dimension_;
  }
  return *this;
}
WemmEmbedder::~WemmEmbedder() { orvikembed_wemm_free(handle_); }

// ---- VitImageEmbedder ----

EmbedResult<VitImageEmbedder> VitImageEmbedder::load(const std::filesystem::path& model, std::int32_t threads) {
  if (auto e = validate_thread_count(threads)) return *e;
  if (auto e = require_file(model, false)) return *e;
  auto path = path_cstring(model, "model path");
  if (failed(path)) return error_of(path);
  orvikembed_vit* h = orvikembed_vit_init(std::get<std::string>(path).c_str(), threads);
  if (h == nullptr) return EmbedError::load_failed("CLIP/SigLIP image", model, orvikembed_last_error());
  const std::int32_t dim = orvikembed_vit_dim(h);
  if (dim <= 0) {
    orvikembed_vit_free(h);
    return EmbedError::invalid_dimension(dim);
  }
  return VitImageEmbedder(h, static_cast<std::size_t>(dim));
}

EmbedResult<std::vector<float>> VitImageEmbedder::encode_file(const std::filesystem::path& image) {
  if (auto e = require_file(image, true)) return *e;
  auto c = path_cstring(image, "image path");
  if (failed(c)) return error_of(c);
  std::int32_t n = 0;
  const float* v = orvikembed_vit_encode_file(handle_, std::get<std::string>(c).c_str(), &n);
  // The length check is off here because the dimension from load is provisional, and the function
  // compares it itself below.
  auto out = copy_embedding(v, n, false, 0, "image embedding");
  if (failed(out)) return out;
  const std::size_t len = std::get<std::vector<float>>(out).size();
  // The first image that succeeds settles the dimension. If load reported 768 and the first
  // embedding has 512 values, 512 is recorded as confirmed and a later 768 is refused.
  if (confirmed_ && len != dimension_) return EmbedError::invalid_dimension(n);
  dimension_ = len;
  confirmed_ = true;
  return out;
}

VitImageEmbedder::VitImageEmbedder(VitImageEmbedder&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), dimension_(o.dimension_), confirmed_(o.confirmed_) {}
VitImageEmbedder& VitImageEmbedder::operator=(VitImageEmbedder&& o) noexcept {
  if (this != &o) {
    orvikembed_vit_free(handle_);
    handle_ = std::exchange(o.handle_, nullptr);
    dimension_ = o.dimension_;
    // The flag must travel with the dimension, or the new owner would accept a different length
    // once more.
    confirmed_ = o.confirmed_;
  }
  return *this;
}
VitImageEmbedder::~VitImageEmbedder() { orvikembed_vit_free(handle_); }

EmbedStatus validate_face_options(std::int32_t detector_size, float threshold) {
  // The limits are those the face vectoriser applies at load; they are tested here too because
  // this layer can be called with any values. NaN needs the finite test, as it fails neither
  // comparison.
  if (!std::isfinite(threshold) || threshold < 0.0f || threshold > 1.0f) {
    return EmbedError::invalid_input("face confidence threshold must be between 0 and 1");
  }
  if (detector_size < 0) return EmbedError::invalid_input("face detector size must be zero (model default) or positive");
  return std::nullopt;
}

// The result is complete or an error: if one face has a bad embedding, the faces already copied
// are dropped as well. Neither model is freed here.
EmbedResult<std::vector<EmbeddedFace>> detect_and_embed_faces(orvikembed_face_model* detector,
                                                              orvikembed_face_model* recognizer, std::size_t dimension,
                                                              const std::filesystem::path& image,
                                                              std::int32_t detector_size, float threshold) {
  if (auto e = validate_face_options(detector_size, threshold)) return *e;
  if (auto e = require_file(image, true)) return *e;
  auto path = path_cstring(image, "image path");
  if (failed(path)) return error_of(path);
  std::int32_t count = 0;
  const orvikembed_face* records = orvikembed_face_pipeline(detector, recognizer, std::get<std::string>(path).c_str(),
                                                            detector_size, &count, threshold);
  // A null list with a count of 0 is an image without faces and gives an empty vector. A negative
  // count must be caught before the cast in reserve, where it would become enormous.
  if (count < 0 || (records == nullptr && count != 0)) return EmbedError::inference_failed("face detection and embedding");
  std::vector<EmbeddedFace> faces;
  faces.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    const orvikembed_face& r = records[i];
    // The library's record is only read; its embedding is copied and must have the recogniser's
    // dimension, so the faces of different images can be compared.
    auto embedding = copy_embedding(r.embedding, r.embedding_dim, true, dimension, "face embedding");
    if (failed(embedding)) return error_of(embedding);
    EmbeddedFace f;
    f.embedding = std::move(std::get<std::vector<float>>(embedding));
    std::copy(std::begin(r.landmarks), std::end(r.landmarks), std::begin(f.landmarks));
    f.x = r.x;
    f.y = r.y;
    f.width = r.width;
    f.height = r.height;
    f.score = r.score;
    faces.push_back(std::move(f));
  }
  return faces;
}

}  // namespace brelvo::run_embed
