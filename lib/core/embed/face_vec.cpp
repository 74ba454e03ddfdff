/*
 * Loads a detector and a recogniser as one move-only pair, turns image files into faces with
 * embeddings, groups those faces across frames and writes a thumbnail per group. Models are opened
 * by load or load_files; extract then gives one result per image, cluster_face_results writes ids
 * into a list of such results, and save_face_cluster_thumbnails reads those ids, so it has to run
 * after clustering. A face is addressed by its frame index and its place in that frame, so neither
 * order may change between steps. The classes at the end adapt this to the indexing layer by
 * copying between the two record types.
 */
#include "core/embed/face_vec.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/embed/face_cluster.hpp"
#include "core/embed/face_image.hpp"
#include "core/embed/run_embed.hpp"
#include "core/indexing/analysis/face_models.hpp"
#include "core/worker/model_resolution.hpp"
#include "locales/locales.hpp"
#include "orvikembed.h"

namespace brelvo::face_vec {

namespace fs = std::filesystem;

namespace {

std::string shown_face_path(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// Callers pass the bare key: "invalid_threads" is looked up as "face_vec.error.invalid_threads".
std::string face_error(std::string_view key, const locales::Args& args) {
  return locales::message_with_args(std::string("face_vec.error.") + std::string(key), args);
}

// One model handle through the embedding library, checked for its kind.
Result<orvikembed_face_model*> load_face_handle(const fs::path& path, std::int32_t threads, bool detector) {
  const std::string_view kind = detector ? "face detector" : "face recognition";
  const std::string key = detector ? "load_detector_failed" : "load_recognizer_failed";
  // Whatever step fails below, the caller gets one catalogue message that names the model's role,
  // with the embedding layer's own text inside it.
  auto fail = [&](const run_embed::EmbedError& e) { return err(face_error(key, {{"error", e.text}})); };
  if (auto e = run_embed::require_file(path, false)) return fail(*e);
  auto c = run_embed::path_cstring(path, detector ? "face detector model path" : "face recognition model path");
  if (run_embed::failed(c)) return fail(run_embed::error_of(c));
  orvikembed_face_model* h = orvikembed_face_init(std::get<std::string>(c).c_str(), threads);
  if (h == nullptr) return fail(run_embed::EmbedError::load_failed(kind, path, orvikembed_last_error()));
  const std::int32_t dim = orvikembed_face_dim(h);
  // The reported dimension tells the two kinds apart: a detector gives 0, a recogniser a positive
  // number. Swapped files are therefore refused here. Nothing owns the handle yet, so it is freed
  // before the error returns.
  if (detector ? dim != 0 : dim <= 0) {
    orvikembed_face_free(h);
    return fail(run_embed::EmbedError::dimension_mismatch(kind, path, dim));
  }
  return h;
}

Status check_face_options(const FaceVectorizerOptions& o) {
  // Both ends, 0 and 1, are allowed. The finite test is needed for NaN, which would slip through
  // the two comparisons because each of them is false for it.
  if (!std::isfinite(o.confidence_threshold) || o.confidence_threshold < 0.0f || o.confidence_threshold > 1.0f) {
    return err(face_error("invalid_confidence_threshold", {{"value", json::format_f32(o.confidence_threshold)}}));
  }
  if (o.detector_size < 0) return err(face_error("invalid_detector_size", {{"value", std::to_string(o.detector_size)}}));
  if (o.threads < 0) return err(face_error("invalid_threads", {{"value", std::to_string(o.threads)}}));
  return ok_status();
}

}  // namespace

// Loading, the missing-model check and the recogniser's name go through this one lookup, so they
// agree on which file is meant.
Result<fs::path> resolve_face_model(const AppContext* app, std::string_view file_name, std::string_view env_var,
                                    std::string_view label) {
  return worker::find_model_file(app, file_name, label, {std::string(env_var)});
}

// Both handles are taken out of the source, leaving null there, so that its destructor does not
// release models this object now owns.
FaceVectorizer::FaceVectorizer(FaceVectorizer&& o) noexcept
    : recognizer_(std::exchange(o.recognizer_, nullptr)),
      dimension_(o.dimension_),
      detector_(std::exchange(o.detector_, nullptr)),
      options_(o.options_) {}

FaceVectorizer& FaceVectorizer::operator=(FaceVectorizer&& o) noexcept {
  // Without this test a self-move would free both models and then keep the dangling pointers. For
  // another object, the models held so far are released before the new ones are taken over.
  if (this != &o) {
    orvikembed_face_free(detector_);
    orvikembed_face_free(recognizer_);
    recognizer_ = std::exchange(o.recognizer_, nullptr);
    detector_ = std::exchange(o.detector_, nullptr);
    dimension_ = o.dimension_;
    options_ = o.options_;
  }
  return *this;
}

FaceVectorizer::~FaceVectorizer() {
  // A moved-from object arrives here with two null handles, so this code counts on the library's
  // free function accepting null.
  orvikembed_face_free(detector_);  // the detector first
  orvikembed_face_free(recognizer_);
}

Result<FaceVectorizer> FaceVectorizer::load(const AppContext* app, const FaceVectorizerOptions& options) {
  BRELVO_CHECK(check_face_options(options));  // before any file is looked for
  auto det = resolve_face_model(app, kScrfdModelFile, kScrfdModelEnv, "[SCRFD]");
  if (!det) return err(face_error("load_detector_failed", {{"error", det.error()}}));
  auto rec = resolve_face_model(app, kAuraFaceModelFile, kAuraFaceModelEnv, "[AuraFace]");
  if (!rec) return err(face_error("load_recognizer_failed", {{"error", rec.error()}}));
  // The settings are checked once more in there, because load_files is also a public entry of its
  // own.
  return load_files(*det, *rec, options);
}

Result<FaceVectorizer> FaceVectorizer::load_files(const fs::path& detector, const fs::path& recognizer,
                                                  const FaceVectorizerOptions& options) {
  BRELVO_CHECK(check_face_options(options));
  FaceVectorizer v;
  v.options_ = options;
  BRELVO_TRY(orvikembed_face_model * det, load_face_handle(detector, options.threads, true));
  // The handle is stored at once so that v owns it before the next step that can return early.
  v.detector_ = det;
  orvikembed_accept_biometric_use();
  BRELVO_TRY(orvikembed_face_model * rec, load_face_handle(recognizer, options.threads, false));  // v frees det
  v.recognizer_ = rec;
  // The recogniser's dimension was found positive in load_face_handle, so the cast cannot wrap.
  // From here on it is the length each face embedding must have.
  v.dimension_ = static_cast<std::size_t>(orvikembed_face_dim(v.recognizer_));
  return v;
}

// The flag is raised for a decoding failure alone. A missing file or a failed pipeline leaves it
// false, which lets a caller skip one bad picture yet still stop on a real fault.
Result<FaceImageResult> FaceVectorizer::extract(const fs::path& image, bool* undecodable) {
  if (undecodable) *undecodable = false;
  std::error_code ec;
  if (!fs::is_regular_file(image, ec)) return err(face_error("image_not_found", {{"path", shown_face_path(image)}}));
  // The decoded pixels serve two purposes: they prove that the file is readable and they give the
  // frame size. The pipeline below is handed the path, not these pixels.
  auto decoded = decode_image(image);
  if (!decoded) {
    if (undecodable) *undecodable = true;
    return err(face_error("decode_image_failed", {{"path", shown_face_path(image)}, {"error", decoded.error()}}));
  }
  auto faces = run_embed::detect_and_embed_faces(detector_, recognizer_, dimension_, image, options_.detector_size,
                                                 options_.confidence_threshold);
  if (run_embed::failed(faces)) return err(face_error("pipeline_failed", {{"error", run_embed::error_of(faces).text}}));
  FaceImageResult out;
  out.dimension = dimension_;
  out.width = decoded->width;
  out.height = decoded->height;
  for (auto& f : std::get<std::vector<run_embed::EmbeddedFace>>(faces)) {
    FaceDetection d;
    d.embedding = std::move(f.embedding);
    d.x = f.x;
    d.y = f.y;
    d.width = f.width;
    d.height = f.height;
    std::copy(std::begin(f.landmarks), std::end(f.landmarks), d.landmarks.begin());
    d.score = f.score;
    out.faces.push_back(std::move(d));
  }
  return out;
}

// Old ids are cleared on each face before clustering starts, including faces that are then left
// out. If clustering fails, the results therefore hold no ids at all rather than stale ones.
Result<std::size_t> cluster_face_results(std::vector<FaceImageResult>& results, float distance_threshold) {
  std::vector<std::vector<float>> embeddings;
  std::vector<std::size_t> groups;
  std::vector<std::pair<std::size_t, std::size_t>> where;
  for (std::size_t i = 0; i < results.size(); ++i) {
    FaceImageResult& r = results[i];
    for (std::size_t k = 0; k < r.faces.size(); ++k) {
      FaceDetection& f = r.faces[k];
      f.cluster_id.reset();
      // A frame without a size would make the coverage below a division by zero; its faces simply
      // stay without an id.
      if (r.width == 0 || r.height == 0) continue;
      const float W = static_cast<float>(r.width), H = static_cast<float>(r.height);
      // The box is cut to the frame first, so parts outside the picture do not count towards its
      // coverage.
      const float left = std::min(std::max(f.x, 0.0f), W), right = std::min(std::max(f.x + f.width, 0.0f), W);
      const float top = std::min(std::max(f.y, 0.0f), H), bottom = std::min(std::max(f.y + f.height, 0.0f), H);
      const float coverage = std::max(right - left, 0.0f) * std::max(bottom - top, 0.0f) / (W * H);
      // In a 1920 × 1080 frame the limit is 0.003 × 2073600, about 6221 pixels: a 78 × 80 box
      // (6240) takes part, a 78 × 79 box (6162) does not. The finite test catches NaN boxes, since
      // NaN passes through the min and max calls above and is never less than the limit.
      if (!std::isfinite(coverage) || coverage < kMinFaceCoverage) continue;
      // The three lists grow together, so entry c of each describes the same face; groups carries
      // the frame number that keeps two faces of one frame apart.
      embeddings.push_back(f.embedding);
      groups.push_back(i);
      where.emplace_back(i, k);
    }
  }
  BRELVO_TRY(auto ids, face_cluster::cluster_embeddings(embeddings, groups, distance_threshold));
  std::size_t clusters = 0;
  for (std::size_t c = 0; c < ids.size(); ++c) {
    results[where[c].first].faces[where[c].second].cluster_id = ids[c];
    // The count is the highest id plus one, which relies on ids running from 0 without gaps: ids
    // 0, none, 1, 0 give 2.
    if (ids[c]) clusters = std::max<std::size_t>(clusters, *ids[c] + 1);
  }
  return clusters;
}

Result<std::map<std::uint32_t, fs::path>> save_face_cluster_thumbnails(std::span<const FaceImageResult> results,
                                                                       std::span<const fs::path> images,
                                                                       const fs::path& output_dir,
                                                                       std::string_view prefix) {
  // Entry i of results was taken from images[i], so lists of different length cannot be matched
  // up.
  if (results.size() != images.size()) {
    return err(face_error("invalid_cluster_thumbnail_inputs",
                          {{"results", std::to_string(results.size())}, {"images", std::to_string(images.size())}}));
  }
  std::error_code ec;
  fs::create_directories(output_dir, ec);
  if (ec) {
    return err(face_error("create_thumbnail_directory_failed",
                          {{"path", shown_face_path(output_dir)}, {"error", ec.message()}}));
  }
  const std::string marker = std::string(prefix) + "-cluster-";
  {
    fs::directory_iterator it(output_dir, ec), end;
    if (ec) {
      return err(face_error("read_thumbnail_directory_failed",
                            {{"path", shown_face_path(output_dir)}, {"error", ec.message()}}));
    }
    // Names are gathered first and removed afterwards, so the directory does not change under the
    // iterator.
    std::vector<fs::path> stale;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().native();
      // Just the two ends of the name are compared, so with the prefix "p" both
      // "p-cluster-0007.png" and "p-cluster-old.png" are removed.
      if (text::is_valid_utf8(name) && name.starts_with(marker) && name.ends_with(".png")) stale.push_back(it->path());
    }
    // The error is tested again after the loop because a failed increment may also turn the
    // iterator into the end one, which leaves the loop by its normal condition.
    if (ec) {
      return err(face_error("read_thumbnail_directory_failed",
                            {{"path", shown_face_path(output_dir)}, {"error", ec.message()}}));
    }
    for (const fs::path& p : stale) {
      // A link is removed itself, never followed.
      if (!fs::remove(p, ec) && ec) {
        return err(face_error("remove_stale_thumbnail_failed", {{"path", shown_face_path(p)}, {"error", ec.message()}}));
      }
    }
  }
  // The best-scoring face of each cluster (the earlier on equal scores).
  std::map<std::uint32_t, std::pair<std::size_t, const FaceDetection*>> best;
  // The map keeps pointers into results, so the records must stay in place until the thumbnails
  // are written.
  for (std::size_t i = 0; i < results.size(); ++i) {
    for (const FaceDetection& f : results[i].faces) {
      if (!f.cluster_id) continue;
      auto found = best.find(*f.cluster_id);
      if (found == best.end() || f.score > found->second.second->score) best[*f.cluster_id] = {i, &f};
    }
  }
  std::map<std::uint32_t, fs::path> out;
  // Clusters are handled in ascending id. The first failure ends the run, and thumbnails written
  // up to then stay on disk.
  for (const auto& [id, chosen] : best) {
    const fs::path& image_path = images[chosen.first];
    const FaceDetection& f = *chosen.second;
    auto image = decode_image(image_path);
    if (!image) {
      return err(face_error("decode_image_failed", {{"path", shown_face_path(image_path)}, {"error", image.error()}}));
    }
    const auto invalid = [&] { return err(face_error("invalid_face_crop", {{"path", shown_face_path(image_path)}})); };
    if (image->width == 0 || image->height == 0) return invalid();
    const double cx = static_cast<double>(f.x) + f.width / 2.0, cy = static_cast<double>(f.y) + f.height / 2.0;
    // The longer side decides the square. A 40 × 60 box at (100, 50) has its centre at (120, 80)
    // and a side of 72, so the crop runs from 84 to 156 across and from 44 to 116 down.
    const double side = std::max<double>(f.width, f.height) * 1.2;
    // These tests have to come before the conversions to integers below, which are undefined for
    // NaN and for values out of range.
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(side) || side <= 0) return invalid();
    const double half = side / 2;
    const double W = image->width, H = image->height;
    // Rounding goes outwards, down on the left and top and up on the right and bottom, so no part
    // of the square is lost. With the same box at x = 0 the left edge -16 becomes 0 and the crop
    // is 56 × 72, which is then scaled to the square thumbnail.
    const double left = std::clamp(std::floor(cx - half), 0.0, W), top = std::clamp(std::floor(cy - half), 0.0, H);
    const double right = std::clamp(std::ceil(cx + half), 0.0, W), bottom = std::clamp(std::ceil(cy + half), 0.0, H);
    const auto cw = static_cast<std::uint32_t>(right - left), ch = static_cast<std::uint32_t>(bottom - top);
    // A box lying wholly outside the picture has both edges clamped to the same border and ends up
    // here.
    if (cw == 0 || ch == 0) return invalid();
    const RgbImage thumb = resize_lanczos3(
        crop(*image, static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top), cw, ch), kThumbnailSide,
        kThumbnailSide);
    // The id is padded to at least four digits: 7 gives "0007", while 12345 keeps its five.
    const fs::path path = output_dir / fmt::format("{}{:04}.png", marker, id);
    if (auto saved = save_png(thumb, path); !saved) {
      return err(face_error("save_thumbnail_failed", {{"path", shown_face_path(path)}, {"error", saved.error()}}));
    }
    out.emplace(id, path);
  }
  return out;
}

namespace {

namespace an = indexing::analysis;

class LoadedVectorizer final : public an::LoadedFaceModels {
 public:
  explicit LoadedVectorizer(FaceVectorizer v) : v_(std::move(v)) {}
  // A picture that cannot be decoded becomes a successful result carrying the reason in
  // `unreadable`, so one bad frame need not end the pass; other errors are returned as errors.
  Result<an::FaceImageResult> extract(const fs::path& image) override {
    bool undecodable = false;
    auto got = v_.extract(image, &undecodable);
    an::FaceImageResult out;
    if (!got && undecodable) {
      out.unreadable = got.error();
      return out;
    }
    BRELVO_TRY(FaceImageResult r, std::move(got));
    out.width = r.width;
    out.height = r.height;
    for (auto& f : r.faces) {
      // The values are matched by position, so their order must follow the fields of DetectedFace;
      // the last one says that no cluster is known yet.
      out.faces.push_back(an::DetectedFace{f.x, f.y, f.width, f.height, f.score, std::move(f.embedding), std::nullopt});
    }
    return out;
  }

 private:
  FaceVectorizer v_;
};

// The layer's records carry no landmarks; clustering and thumbnails need
// only the boxes, scores and embeddings.
std::vector<FaceImageResult> to_face_vec(std::span<const an::FaceImageResult> frames) {
  std::vector<FaceImageResult> out;
  out.reserve(frames.size());
  // Frames and faces are copied in order and none is dropped, so the indices (i, k) name the same
  // face on both sides. Writing the ids back depends on this.
  for (const auto& fr : frames) {
    FaceImageResult r;
    r.width = fr.width;
    r.height = fr.height;
    for (const auto& f : fr.faces) {
      FaceDetection d;
      d.embedding = f.embedding;
      d.cluster_id = f.cluster_id;
      d.x = f.x, d.y = f.y, d.width = f.width, d.height = f.height, d.score = f.score;
      r.faces.push_back(std::move(d));
    }
    out.push_back(std::move(r));
  }
  return out;
}

class LibraryFaceModels final : public an::FaceModels {
 public:
  explicit LibraryFaceModels(const AppContext* app) : app_(app) {}

  std::optional<an::MissingModel> missing_model() override {
    // The detector is looked for first, and the search stops at the first model not found, so one
    // missing file is reported at a time.
    for (const auto& [file, env, label] : {std::tuple{kScrfdModelFile, kScrfdModelEnv, "[SCRFD]"},
                                           std::tuple{kAuraFaceModelFile, kAuraFaceModelEnv, "[AuraFace]"}}) {
      auto found = resolve_face_model(app_, file, env, label);
      if (!found) return an::MissingModel{std::string(file), found.error()};
    }
    return std::nullopt;
  }

  std::string recognizer_model() override {
    auto found = resolve_face_model(app_, kAuraFaceModelFile, kAuraFaceModelEnv, "[AuraFace]");
    // An empty string means that the recogniser was not found; the reason is dropped here and is
    // available from missing_model.
    return found ? text::from_utf8_lossy(found->filename().native()) : std::string();
  }

  Result<std::unique_ptr<an::LoadedFaceModels>> load(const an::FaceModelSettings& s) override {
    // The settings are matched by position with FaceVectorizerOptions: threshold, detector size,
    // threads.
    BRELVO_TRY(FaceVectorizer v, FaceVectorizer::load(app_, {s.confidence_threshold, s.detector_size, s.threads}));
    return std::unique_ptr<an::LoadedFaceModels>(std::make_unique<LoadedVectorizer>(std::move(v)));
  }

  Result<std::size_t> cluster_face_results(std::vector<an::FaceImageResult>& frames, double max_distance) override {
    std::vector<FaceImageResult> r = to_face_vec(frames);
    // The namespace is needed because the member of the same name would otherwise hide the free
    // function.
    auto n = face_vec::cluster_face_results(r, static_cast<float>(max_distance));
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Ids are copied back even when clustering failed; they are then all empty, which also
      // clears earlier ids in the caller's frames.
      for (std::size_t k = 0; k < frames[i].faces.size(); ++k) frames[i].faces[k].cluster_id = r[i].faces[k].cluster_id;
    }
    return n;
  }

  Result<std::map<std::uint32_t, fs::path>> save_face_cluster_thumbnails(std::span<const an::FaceImageResult> frames,
                                                                         std::span<const fs::path> images,
                                                                         const fs::path& folder,
                                                                         std::string_view label) override {
    const std::vector<FaceImageResult> r = to_face_vec(frames);
    return face_vec::save_face_cluster_thumbnails(r, images, folder, label);
  }

 private:
  const AppContext* app_;
};

}  // namespace

std::shared_ptr<indexing::analysis::FaceModels> make_face_models(const AppContext* app) {
  return std::make_shared<LibraryFaceModels>(app);
}

}  // namespace brelvo::face_vec
