/*
 * Turns a video into scene boundaries, saved PNG frames and, on request, one vector per saved
 * keyframe. Decoded frames feed a scene detector and a candidate collector together; once the
 * scenes are final, a selector picks frames from the candidates, the picks are written to disk,
 * and the embedder reads them back by path. Model choice goes through serving_model_name for shot
 * indexing and for shot text queries alike, so both sides use the same model while the installed
 * files stay the same. The text encoder is shared process-wide behind a mutex, while each run
 * loads its own image encoder.
 */
#include "core/video/video_to_vec.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/embed/run_embed.hpp"
#include "core/image/rgb_image.hpp"
#include "core/video/video_to_images.hpp"
#include "core/worker/model_resolution.hpp"
#include "locales/locales.hpp"
#include "core/worker/run_folder.hpp"

namespace brelvo::video_to_vec {
namespace fs = std::filesystem;
namespace an = indexing::analysis;

namespace {

constexpr double kSceneThreshold = 27.0;
// Counted in decoded frames: with this value the detection stage reports at frames 1, 31, 61 and
// so on.
constexpr std::uint64_t kProgressEveryFrames = 30;

std::string shown(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// Together with the process id this makes every temporary CLIP input name distinct within the
// process, which write_private_file relies on because it refuses an existing name.
std::atomic<std::uint64_t> g_clip_input_counter{0};

Status report(const VideoVectorProgressFn& progress, an::VideoVectorStage stage, std::uint64_t current,
              std::optional<std::uint64_t> total, std::uint8_t percent) {
  // An empty callback counts as success, so callers report without checking for one. An error
  // returned by a real callback is passed back and ends the run.
  if (!progress) return ok_status();
  VideoVectorProgress p;
  p.stage = stage;
  p.overall_percent = percent;
  p.completed = current;
  p.total = total;
  return progress(p);
}

// Adds the prefix only to a failure; a success passes through unchanged, so it can wrap every
// report call made outside the frame callback.
Status progress_failed(Status s) {
  if (s) return s;
  return err(fmt::format("progress callback failed: {}", s.error()));
}

// Maps step i of n onto the percent range from base to base + span, rounding down: share(50, 10,
// 3, 4) is 50 + 30 / 4 = 57. A step past n is capped at the end of the range, and n = 0 counts as
// finished, which also avoids the division by zero.
std::uint8_t share(std::uint64_t base, std::uint64_t span, std::uint64_t i, std::uint64_t n) {
  if (n == 0) return static_cast<std::uint8_t>(base + span);
  return static_cast<std::uint8_t>(base + std::min(n, i) * span / n);
}

// Creates the file for the owner only and fails when the name already exists, even as a symbolic
// link. After a failed write the partial file stays behind; embed_frame removes it.
Status write_private_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is taken before close, which may overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      return err(why);
    }
    // write may accept fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a write error only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return err(std::strerror(errno));
  return ok_status();
}

Result<fs::path> find(const AppContext* app, std::string_view file, std::string_view label,
                      std::vector<std::string> env) {
  return worker::find_model_file(app, file, label, std::move(env));
}

}  // namespace

// ---- names and files ----

std::string format_frame_timestamp(std::int64_t time_us) {
  // A negative time is shown as zero, in the name only; the stored time keeps its sign. As an
  // example, 3723000045 microseconds become 01-02-03-000045. Hours are not wrapped at 24.
  const std::uint64_t t = time_us < 0 ? 0 : static_cast<std::uint64_t>(time_us);
  return fmt::format("{:02}-{:02}-{:02}-{:06}", t / 3600000000ULL, (t / 60000000ULL) % 60, (t / 1000000ULL) % 60,
                     t % 1000000ULL);
}

// Indexes count from zero inside the program and from one in names: scene 0, segment 1, ordinal 2
// at 1500000 microseconds gives scene_00001_segment_002_frame_003_00-00-01-500000.png. The zero
// padding keeps names in order when sorted as text, as long as the numbers fit their widths.
std::string selected_frame_name(const SelectedSceneFrame& f) {
  return fmt::format("scene_{:05}_segment_{:03}_frame_{:03}_{}.png", f.scene_index + 1, f.segment_index + 1,
                     f.frame_ordinal + 1, format_frame_timestamp(f.candidate.time_us));
}

std::string representative_frame_name(const SceneRepresentative& r) {
  return fmt::format("scene_{:05}_representative_{}.png", r.scene_index + 1, format_frame_timestamp(r.candidate.time_us));
}

// Accepts a folder that already exists and leaves its contents alone. The first check is there to
// give a plainer message when the path names a file; missing parent folders are created.
Status prepare_output_directory(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) {
    return err(fmt::format("frame output path is a file: {}", shown(path)));
  }
  fs::create_directories(path, ec);
  if (ec) return err(fmt::format("failed to create frame output directory {}: {}", shown(path), ec.message()));
  if (!fs::is_directory(path, ec)) {
    return err(fmt::format("failed to create frame output directory {}: not a directory", shown(path)));
  }
  return ok_status();
}

Status write_frame_png(std::uint64_t scene_index, const FrameCandidate& c, const fs::path& path) {
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(std::uint64_t{c.width}, std::uint64_t{c.height}, &expected) ||
      __builtin_mul_overflow(expected, std::uint64_t{3}, &expected)) {
    // A product that overflows becomes the largest value, so the size comparison below fails
    // instead of passing on a wrapped number.
    expected = UINT64_MAX;
  }
  if (c.pixels.size() != expected) {
    return err(fmt::format("scene {} frame buffer has {} bytes; expected {}", scene_index, c.pixels.size(), expected));
  }
  RgbImage rgb{c.width, c.height, c.pixels};
  // Candidates hold BGR as ffmpeg delivered it, while the encoder takes RGB, so the first and
  // third byte of each pixel trade places. This is done on a copy; the candidate stays BGR.
  for (std::size_t i = 0; i + 2 < rgb.rgb.size(); i += 3) std::swap(rgb.rgb[i], rgb.rgb[i + 2]);
  auto bytes = encode_png_rgb(rgb);
  if (!bytes) return err(fmt::format("failed to save scene frame {}: {}", shown(path), bytes.error()));
  // A new file renamed into place: a link planted at the name is replaced,
  // never followed.
  if (auto failure = files::replace_file(path, *bytes, 0644)) {
    return err(fmt::format("failed to save scene frame {}: {}", shown(path), failure->message));
  }
  return ok_status();
}

// Scales the image so that its shorter side is exactly kClipInputSide, then cuts the square out of
// the middle. For 320x180 the height becomes kClipInputSide and the width 320 / 180 of that,
// rounded down, so the left and right edges are lost.
Result<RgbImage> clip_input(const RgbImage& image) {
  const std::uint32_t s = std::min(image.width, image.height);
  if (s == 0) return err(std::string("the image has a side of zero pixels"));
  // The product is formed in 64 bits before dividing. The shorter side divides out exactly and the
  // longer one is never below it, so the two subtractions for left and top cannot go under zero.
  const auto w = static_cast<std::uint32_t>(std::uint64_t{image.width} * kClipInputSide / s);
  const auto h = static_cast<std::uint32_t>(std::uint64_t{image.height} * kClipInputSide / s);
  const RgbImage scaled = resize_lanczos3(image, w, h);
  // An odd surplus is split unevenly: with 5 spare columns, 2 are dropped on the left and 3 on the
  // right.
  const std::uint32_t left = (w - kClipInputSide) / 2;
  const std::uint32_t top = (h - kClipInputSide) / 2;
  RgbImage out{kClipInputSide, kClipInputSide, std::vector<std::uint8_t>(std::size_t{kClipInputSide} * kClipInputSide * 3)};
  for (std::uint32_t y = 0; y < kClipInputSide; ++y) {
    std::memcpy(out.rgb.data() + std::size_t{y} * kClipInputSide * 3,
                scaled.rgb.data() + (std::size_t{top + y} * w + left) * 3, std::size_t{kClipInputSide} * 3);
  }
  return out;
}

// ---- model resolution ----

bool is_wemm_model_file(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!text::is_valid_utf8(name) || name.size() < 15) return false;
  std::string head = name.substr(0, 15);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "wemm-embedding-";
}

// Turns a configured name into a model file: an absolute path to a regular file first, then the
// CLIP image model, then a search by bare file name. The name is trimmed first, and a blank one is
// an error.
Result<fs::path> resolve_video_embedding_model_path(const AppContext* app, std::string_view model_name) {
  const std::string name(text::trim(model_name));
  if (name.empty()) return err(std::string("video embedding model not found: "));
  // A path is taken as is only when it is absolute: a relative name that
  // happens to name a file in the working folder never stands in for a model.
  std::error_code ec;
  // An absolute name that is no regular file falls through and ends as not found at the parent
  // folder check below.
  if (fs::path(name).is_absolute() && fs::is_regular_file(fs::path(name), ec)) return fs::path(name);
  if (name == kClipImageModelFile) {
    if (auto found = find(app, kClipImageModelFile, "[CLIP image]", {std::string(kClipImageModelEnv)})) return *found;
    // This search only improves the message: a user who has just the text half of CLIP is told
    // which file is lacking. The text model is never returned.
    if (auto text_model = find(app, "clip-text-large-q8_0.gguf", "[CLIP text]", {"BRELVO_CLIP_TEXT_MODEL"})) {
      return err(fmt::format(
          "{} is a CLIP text-only model and cannot encode images; install the matching image tower at {} or set {}",
          shown(*text_model), kClipImageModelFile, kClipImageModelEnv));
    }
    return err(fmt::format("video embedding model not found: {}", kClipImageModelFile));
  }
  // A name of the search is a file name, never a path that leads elsewhere.
  if (fs::path(name).has_parent_path()) return err(fmt::format("video embedding model not found: {}", name));
  if (is_wemm_model_file(name)) {
    if (auto found = find(app, name, "[WeMM]", {"BRELVO_WEMM_MODEL"})) return *found;
  } else if (auto found = find(app, name, "[video embedding]", {})) {
    return *found;
  }
  return err(fmt::format("video embedding model not found: {}", name));
}

// A projector in the model's own folder wins over the general search and over the environment
// variable, so a matching pair installed together stays together.
Result<fs::path> resolve_wemm_projector_path(const AppContext* app, const fs::path& model_path) {
  constexpr std::string_view kProjector = kWemmProjectorFile;
  const fs::path beside = model_path.parent_path() / kProjector;
  std::error_code ec;
  if (fs::is_regular_file(beside, ec)) return beside;
  worker::ModelPathRequest request = worker::model_file_request(app, kProjector, "[WeMM mmproj]", {"BRELVO_WEMM_MMPROJ"});
  request.extra_roots.push_back(model_path.parent_path());
  if (auto found = worker::find_model_path(request)) return *found;
  return err(fmt::format("WeMM vision projector not found: {}; set {} to the matching mmproj GGUF", shown(beside),
                         "BRELVO_WEMM_MMPROJ"));
}

// Decides which model really runs for a configured name. A WeMM name is kept only if both the
// model and its projector resolve, and otherwise becomes the CLIP image model. The CLIP name is in
// turn raised to kWemmModelFile when that pair is installed. Other names come back trimmed. The
// CLIP file itself is not looked up here, so the result may still fail to resolve.
std::string serving_model_name(const AppContext* app, std::string_view model_name) {
  const std::string name(text::trim(model_name));
  const bool wemm = is_wemm_model_file(name);
  if (!wemm && name != kClipImageModelFile) return name;
  const std::string candidate = wemm ? name : std::string(kWemmModelFile);
  auto model = resolve_video_embedding_model_path(app, candidate);
  if (model && resolve_wemm_projector_path(app, *model)) return candidate;
  return wemm ? std::string(kClipImageModelFile) : name;
}

namespace {

// The process's one WeMM text encoder, shared by every shot query.
struct WemmTextSlot {
  std::mutex lock;
  fs::path model, projector;
  std::optional<run_embed::WemmEmbedder> handle;
};

// Built on first use, which the language makes thread-safe, and kept until the process ends.
WemmTextSlot& wemm_text_slot() {
  static WemmTextSlot slot;
  return slot;
}

}  // namespace

// Returns one vector per text in input order, or a single error for the whole batch. Blank texts
// are refused before any model is resolved or loaded.
Result<std::vector<std::vector<float>>> embed_wemm_texts(const AppContext* app, std::string_view model_name,
                                                         std::span<const std::string> texts) {
  // Every failure speaks of indexing spoken content for video shots.
  auto fail = [](std::string why) {
    return err(locales::message_with_args("index.error.asr_vectorization_failed", {{"error", std::move(why)}}));
  };
  for (const auto& t : texts) {
    if (text::trim(t).empty()) return fail("embedding text cannot be empty");
  }
  auto model = resolve_video_embedding_model_path(app, model_name);
  if (!model) return fail(fmt::format("WeMM model was not found: {}", model.error()));
  if (!is_wemm_model_file(*model)) return fail(fmt::format("unsupported embedding model: {}", model_name));
  auto projector = resolve_wemm_projector_path(app, *model);
  if (!projector) return fail(fmt::format("WeMM projector was not found: {}", projector.error()));
  WemmTextSlot& slot = wemm_text_slot();
  // Held through loading and encoding, so two queries never load the model twice or use the handle
  // at once; the second waits for the first.
  std::lock_guard<std::mutex> hold(slot.lock);
  // A different model or projector path replaces the loaded encoder; otherwise it is reused. Only
  // paths are compared, not file contents.
  if (!slot.handle || slot.model != *model || slot.projector != *projector) {
    // The new encoder is loaded before the old one is dropped, so a failed load leaves the slot's
    // handle and paths as they were. Both are in memory for a moment.
    auto loaded = run_embed::WemmEmbedder::load(*model, *projector, run_embed::library_thread_count());
    if (run_embed::failed(loaded)) {
      return fail(fmt::format("failed to load WeMM model: {}", run_embed::error_of(loaded).text));
    }
    slot.handle.reset();
    slot.handle.emplace(std::move(std::get<run_embed::WemmEmbedder>(loaded)));
    slot.model = *model;
    slot.projector = *projector;
  }
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto v = slot.handle->encode_text(t);
    if (run_embed::failed(v)) return fail(run_embed::error_of(v).text);
    out.push_back(std::move(std::get<std::vector<float>>(v)));
  }
  return out;
}

namespace {

// Sends each batch of query texts to the encoder that matches the model serving the shots, chosen
// afresh on every call. The clip encoder may be null, which is an error only when a batch needs
// it. The app pointer is not owned and must outlive this object.
class ShotTextEmbedder final : public an::TextEmbedder {
 public:
  ShotTextEmbedder(const AppContext* app, std::shared_ptr<an::TextEmbedder> clip) : app_(app), clip_(std::move(clip)) {}

  Result<std::vector<std::vector<float>>> embed_texts(std::string_view model_file_name,
                                                      std::span<const std::string> texts) override {
    const std::string serving = serving_model_name(app_, model_file_name);
    if (is_wemm_model_file(serving)) return embed_wemm_texts(app_, serving, texts);
    if (!clip_) return err(std::string("no text encoder for ") + serving);
    return clip_->embed_texts(serving, texts);
  }

 private:
  const AppContext* app_;
  std::shared_ptr<an::TextEmbedder> clip_;
};

}  // namespace

std::shared_ptr<an::TextEmbedder> make_shot_text_embedder(const AppContext* app, std::shared_ptr<an::TextEmbedder> clip) {
  return std::make_shared<ShotTextEmbedder>(app, std::move(clip));
}

// ---- the image model ----

struct FrameEmbedder::State {
  std::optional<run_embed::WemmEmbedder> wemm;
  std::optional<run_embed::VitImageEmbedder> clip;
  std::optional<files::TempDir> scratch;  // the CLIP inputs, 0700
  std::uint64_t dimension = 0;
};

// These members are defined here because unique_ptr needs the complete State to destroy it.
FrameEmbedder::FrameEmbedder() : s_(std::make_unique<State>()) {}
FrameEmbedder::FrameEmbedder(FrameEmbedder&&) noexcept = default;
FrameEmbedder& FrameEmbedder::operator=(FrameEmbedder&&) noexcept = default;
FrameEmbedder::~FrameEmbedder() = default;

// A moved-from embedder has no state and reports 0.
std::uint64_t FrameEmbedder::dimension() const { return s_ ? s_->dimension : 0; }

// The file name decides which encoder opens the model: a WeMM name also needs its projector, and
// everything else is loaded as a CLIP image model.
Result<FrameEmbedder> FrameEmbedder::load(const AppContext* app, const fs::path& model_path) {
  if (is_wemm_model_file(model_path)) {
    BRELVO_TRY(fs::path projector, resolve_wemm_projector_path(app, model_path));
    auto loaded = run_embed::WemmEmbedder::load(model_path, projector, 0);
    if (run_embed::failed(loaded)) {
      return err(fmt::format("failed to load WeMM model {}: {}", shown(model_path), run_embed::error_of(loaded).text));
    }
    FrameEmbedder e;
    e.s_->wemm.emplace(std::move(std::get<run_embed::WemmEmbedder>(loaded)));
    e.s_->dimension = e.s_->wemm->dimension();
    return e;
  }
  auto loaded = run_embed::VitImageEmbedder::load(model_path, 0);
  if (run_embed::failed(loaded)) {
    return err(fmt::format("failed to load CLIP image model {}: {}", shown(model_path), run_embed::error_of(loaded).text));
  }
  FrameEmbedder e;
  e.s_->clip.emplace(std::move(std::get<run_embed::VitImageEmbedder>(loaded)));
  e.s_->dimension = e.s_->clip->dimension();
  return e;
}

// WeMM encodes the saved image directly. For CLIP the image is read, cropped by clip_input,
// written to a private temporary PNG and encoded from that file, since the encoder takes a path.
Result<std::vector<float>> FrameEmbedder::embed_frame(const fs::path& image_path) {
  if (s_->wemm) {
    auto v = s_->wemm->encode_image(image_path);
    if (run_embed::failed(v)) return err(run_embed::error_of(v).text);
    return std::move(std::get<std::vector<float>>(v));
  }
  if (!s_->clip) return err(std::string("no image model is open"));
  auto image = read_png_rgb(image_path);
  if (!image) {
    return err(fmt::format("failed to load scene frame for CLIP preprocessing {}: {}", shown(image_path), image.error()));
  }
  auto input = clip_input(*image);
  if (!input) {
    return err(fmt::format("failed to load scene frame for CLIP preprocessing {}: {}", shown(image_path), input.error()));
  }
  if (!s_->scratch) {
    auto dir = worker::create_owned_temp_folder(worker::kClipInputPrefix);
    if (!dir) return err(fmt::format("failed to save temporary CLIP input {}: {}", "(private folder)", dir.error()));
    s_->scratch.emplace(std::move(*dir));
  }
  const fs::path tmp = *s_->scratch / fmt::format("brelvo-clip-input-{}-{}.png", ::getpid(),
                                                  g_clip_input_counter.fetch_add(1));
  auto bytes = encode_png_rgb(*input);
  Status written = bytes ? write_private_file(tmp, *bytes) : Status(err(bytes.error()));
  if (!written) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return err(fmt::format("failed to save temporary CLIP input {}: {}", shown(tmp), written.error()));
  }
  auto v = s_->clip->encode_file(tmp);
  std::error_code ec;
  // Removed before the result is looked at, so the file goes away on success and on failure alike.
  fs::remove(tmp, ec);
  if (run_embed::failed(v)) return err(run_embed::error_of(v).text);
  auto out = std::move(std::get<std::vector<float>>(v));
  // The length of the vector actually produced replaces the one announced at load.
  s_->dimension = out.size();
  return out;
}

// ---- the run ----

Result<VideoVectorization> video_to_vec_with_vads_and_progress(const AppContext* app, const VideoToVecRequest& req,
                                                               const VideoVectorProgressFn& progress) {
  using Stage = an::VideoVectorStage;
  // The folder is prepared first, so an unusable output path fails before any decoding. The run is
  // strictly staged after that, and an early error leaves the PNGs already written in place.
  BRELVO_CHECK(prepare_output_directory(req.output_dir));
  BRELVO_CHECK(progress_failed(report(progress, Stage::DetectingScenes, 0, req.expected_frames, 0)));

  run_scenesdetect::SceneDetectionConfig config;
  config.threshold = kSceneThreshold;
  auto made = run_scenesdetect::StreamingSceneDetector::create(config);
  if (!made) return err(fmt::format("failed to configure scene detector: {}", made.error()));
  run_scenesdetect::StreamingSceneDetector detector = std::move(*made);
  SparseFrameCollector collector;

  std::uint64_t reported = 0;
  auto on_frame = [&](const video_to_images::DecodedFrame& f) -> Status {
    // The pixels are valid only during this call, so neither the detector nor the collector may
    // hold on to the span. An error from either stops the decode.
    BRELVO_CHECK(detector.push({f.pixels, f.pts, f.width, f.height, f.stride}));
    BRELVO_CHECK(collector.push(f.pixels, f.pts, f.width, f.height, f.stride));
    const std::uint64_t count = f.index + 1;
    // Frame 1 always reports, so progress shows at once; later reports wait for
    // kProgressEveryFrames more frames.
    if (f.index == 0 || count - reported >= kProgressEveryFrames) {
      std::uint8_t percent = 10;
      if (req.expected_frames && *req.expected_frames != 0) {
        // Detection fills 0 to 24 percent: 150 of 300 expected frames give 12. The count is
        // capped, so a video with more frames than expected stays at 24. Without an expected count
        // the value stays at 10.
        percent = static_cast<std::uint8_t>(std::min(*req.expected_frames, count) * 24 / *req.expected_frames);
      }
      BRELVO_CHECK(report(progress, Stage::DetectingScenes, count, req.expected_frames, percent));
      reported = count;
    }
    return ok_status();
  };
  auto decoded = video_to_images::decode_video_frames_with_sample_fps(req.video_path, req.sample_fps, on_frame);
  if (!decoded) return err(fmt::format("video frame decoding failed: {}", decoded.error()));

  // The end time is known only once the decode is over, so the scene list cannot be completed
  // earlier. That is why candidates are gathered during the decode and matched to scenes
  // afterwards.
  const std::vector<run_scenesdetect::DetectedScene> found = std::move(detector).finish(decoded->end_time);
  auto refined = run_scenesdetect::refine_scenes_with_vads(found, req.voice_segments, {});
  if (!refined) return err(fmt::format("failed to configure scene detector: {}", refined.error()));
  BRELVO_CHECK(validate_scenes(*refined));
  BRELVO_TRY(std::vector<SparseFrameCandidate> candidates, std::move(collector).finish());
  BRELVO_CHECK(progress_failed(
      report(progress, Stage::DetectingScenes, decoded->frame_count, decoded->frame_count, 25)));

  BRELVO_TRY(SceneFrameSelector selector, SceneFrameSelector::create(*refined));
  for (const auto& c : candidates) {
    // Candidates are unpacked one at a time, so this loop never holds all of them as full frames.
    BRELVO_TRY(FrameCandidate frame, c.decode());
    selector.push_candidate(frame, c.informative);
  }
  candidates.clear();
  SceneFrameSelection selection = std::move(selector).finish();
  BRELVO_CHECK(progress_failed(report(progress, Stage::ExtractingFrames, refined->size(), refined->size(), 50)));

  std::vector<SavedSceneFrame> saved;
  const std::uint64_t n = selection.selected.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    const SelectedSceneFrame& f = selection.selected[i];
    const fs::path path = req.output_dir / selected_frame_name(f);
    BRELVO_CHECK(write_frame_png(f.scene_index, f.candidate, path));
    // Only the path and the figures are kept, without pixels; the embedding stage reads the image
    // back from disk.
    saved.push_back({path, f.scene_index, f.segment_index, f.frame_ordinal, f.candidate.time_us, f.candidate.hash,
                     f.candidate.score});
    BRELVO_CHECK(progress_failed(report(progress, Stage::SavingFrames, i + 1, n, share(50, 10, i + 1, n))));
  }
  VideoVectorization out;
  for (const auto& r : selection.representatives) {
    const fs::path path = req.output_dir / representative_frame_name(r);
    BRELVO_CHECK(write_frame_png(r.scene_index, r.candidate, path));
    // Microseconds become milliseconds rounded down, also below zero: -1500 divides to -1 with
    // remainder -500, so one more is taken off and the result is -2. Keyframe times below follow
    // the same rule.
    out.representatives.push_back({path, r.candidate.time_us, r.candidate.time_us / 1000 -
                                                                  (r.candidate.time_us % 1000 < 0 ? 1 : 0),
                                   r.scene_index, r.candidate.hash, r.candidate.score});
  }
  // Frees the selected frames' pixels before the image model takes its memory.
  selection = {};

  BRELVO_CHECK(progress_failed(report(progress, Stage::LoadingImageModel, 0, 1, 60)));
  // Stays empty when no embedding is wanted. The keyframes are then still listed, with empty
  // vectors, and the dimension is 0.
  std::optional<FrameEmbedder> embedder;
  if (req.embed_frames) {
    BRELVO_TRY(out.model_path, resolve_video_embedding_model_path(app, req.model_name));
    BRELVO_TRY(embedder, FrameEmbedder::load(app, out.model_path));
  }
  BRELVO_CHECK(progress_failed(report(progress, Stage::LoadingImageModel, 1, 1, 65)));

  const std::uint64_t k = saved.size();
  for (std::uint64_t i = 0; i < k; ++i) {
    const SavedSceneFrame& f = saved[i];
    SceneFrameEmbedding e;
    if (embedder) {
      auto v = embedder->embed_frame(f.path);
      if (!v) return err(fmt::format("failed to embed scene frame {}: {}", shown(f.path), v.error()));
      e.embedding = std::move(*v);
    }
    e.path = f.path;
    e.time_us = f.time_us;
    e.time_ms = f.time_us / 1000 - (f.time_us % 1000 < 0 ? 1 : 0);
    e.scene_index = f.scene_index;
    e.segment_index = f.segment_index;
    e.frame_ordinal = f.frame_ordinal;
    e.hash = f.hash;
    e.score = f.score;
    out.keyframes.push_back(std::move(e));
    // Ends at 65 + 34 = 99, which leaves 100 to the Completed report.
    BRELVO_CHECK(progress_failed(report(progress, Stage::EmbeddingFrames, i + 1, k, share(65, 34, i + 1, k))));
  }
  BRELVO_CHECK(progress_failed(report(progress, Stage::Completed, k, k, 100)));
  // Read after the loop, because embedding a CLIP frame can update the dimension.
  out.dimension = embedder ? embedder->dimension() : 0;
  out.scenes = std::move(*refined);
  return out;
}

// ---- the index's part ----

namespace {

// Adapts the run above to the index's interface, translating the request and result types. It
// keeps no state between calls beyond the app pointer, which it does not own.
class SceneVectorizerRun final : public an::SceneVectorizer {
 public:
  explicit SceneVectorizerRun(const AppContext* app) : app_(app) {}

  std::string serving_model(std::string_view model_file_name) override {
    return serving_model_name(app_, model_file_name);
  }

  // Looks up the model that would really serve, but names the configured one in the answer. A WeMM
  // name without its projector has already become the CLIP model here, so the error text then
  // speaks of the CLIP file.
  std::optional<an::MissingModel> missing_model(std::string_view model_file_name) override {
    auto found = resolve_video_embedding_model_path(app_, serving_model_name(app_, model_file_name));
    if (found) return std::nullopt;
    return an::MissingModel{std::string(text::trim(model_file_name)), found.error()};
  }

  Result<an::SceneVectorResult> video_to_vec_with_vads_and_progress(const an::SceneVectorRequest& request,
                                                                    const an::VideoVectorProgressFn& progress) override {
    VideoToVecRequest req;
    req.video_path = request.video.path();
    req.output_dir = request.frames_dir;
    req.model_name = serving_model_name(app_, request.model_file_name);
    for (const auto& s : request.speech_spans) req.voice_segments.push_back({s.start, s.end});
    req.expected_frames = request.expected_frame_count;
    req.sample_fps = request.sample_fps;
    req.embed_frames = request.embed_frames;
    // The namespace is spelled out because this method has the same name and would hide the free
    // function.
    BRELVO_TRY(VideoVectorization run, video_to_vec::video_to_vec_with_vads_and_progress(app_, req, progress));
    an::SceneVectorResult out;
    out.frames_dir = request.frames_dir;
    out.embedding_length = run.dimension;
    // Records the model that made the vectors, which may differ from the configured name; it is
    // left unset when nothing was embedded.
    if (req.embed_frames) out.embedding_model = req.model_name;
    for (const auto& s : run.scenes) {
      // Any source other than Vad or Forced counts as an ordinary scene cut.
      const an::ShotOrigin origin = s.source == run_scenesdetect::SegmentSource::Vad      ? an::ShotOrigin::Vad
                                    : s.source == run_scenesdetect::SegmentSource::Forced ? an::ShotOrigin::Forced
                                                                                          : an::ShotOrigin::Scene;
      out.shots.push_back({s.start_us, s.end_us, origin});
    }
    for (auto& r : run.representatives) out.representative_keyframes.push_back({std::move(r.path)});
    for (auto& k : run.keyframes) {
      an::SceneKeyframe f;
      f.embedding = std::move(k.embedding);
      f.image_path = std::move(k.path);
      f.segment_number = k.segment_index;
      f.frame_number = k.frame_ordinal;
      f.pts = k.time_us;
      f.timestamp_ms = k.time_ms;
      f.shot_index = static_cast<std::int64_t>(k.scene_index);
      out.keyframes.push_back(std::move(f));
    }
    return out;
  }

 private:
  const AppContext* app_;
};

}  // namespace

std::shared_ptr<an::SceneVectorizer> make_scene_vectorizer(const AppContext* app) {
  return std::make_shared<SceneVectorizerRun>(app);
}

}  // namespace brelvo::video_to_vec
