/*
 * Finds the persons in a video from its key frames. video_face_rows drives the pass: ffmpeg writes
 * one picture per key frame, the face models read the pictures, the faces of the whole video are
 * clustered, and face_occurrences_of reshapes the resulting rows for the vector database. Key
 * frames, pictures and results are parallel lists tied by index, so an unreadable picture leaves
 * an empty result instead of a gap. The temporary folder has to outlive the thumbnail step, which
 * still gets the picture paths.
 */
#include "core/indexing/face_pass.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "core/indexing/analysis/face_models.hpp"
#include "core/indexing/derived_audio.hpp"
#include "core/indexing/index_record.hpp"
#include "locales/locales.hpp"
#include "core/worker/run_folder.hpp"

namespace brelvo::indexing {

namespace fs = std::filesystem;

namespace {

inline constexpr log::Target kFacePassLog{"brelvo::indexing"};
constexpr int kDetectionFrameSide = 640;
constexpr double kMaxCosineDistance = 0.5;

}  // namespace

std::string face_frame_file_name(std::size_t index, std::int64_t pts) {
  // The index keeps names apart when two key frames share a time, and the padding keeps them in
  // frame order: index 2 at 1500000 gives frame-00002-000001500000.png.
  return fmt::format("frame-{:05}-{:012}.png", index, std::max<std::int64_t>(pts, 0));
}

Result<TemporaryFaceFrameDirectory> TemporaryFaceFrameDirectory::create(std::string_view) {
  // A random name from mkdtemp (mode 0700) rather than the clock: a shared
  // temporary folder must not hold predictable names. It is named after
  // this process, so the next start sweeps it after a kill.
  const std::string prefix = fmt::format("{}{}_", worker::kFaceFramesPrefix, ::getpid());
  // create_owned_temp_folder makes the real name; `prefix` goes only into the error text, where
  // there is no finished path to show.
  auto dir = worker::create_owned_temp_folder(worker::kFaceFramesPrefix);
  if (!dir) {
    return err(locales::message_with_args("index.error.create_video_scene_frame_directory_failed",
                                          {{"path", prefix}, {"error", dir.error()}}));
  }
  return TemporaryFaceFrameDirectory(std::move(*dir));
}

Status extract_face_detection_frame(const fs::path& ffmpeg, const brelvo::workspace::WorkspaceFile& file,
                                    const fs::path& output, double seconds) {
  const fs::path& video = file.path();
  const std::string ts = fmt::format("{:.6f}", seconds);
  // The longer side becomes 640 and -2 lets ffmpeg work out the other one, in proportion and even:
  // 1920x1080 gives 640x360, 1080x1920 gives 360x640. A smaller video is scaled up as well. The
  // backslashes keep the commas inside if() from ending the filter.
  const std::string filter = fmt::format("scale=w=if(gte(iw\\,ih)\\,{}\\,-2):h=if(gte(iw\\,ih)\\,-2\\,{})",
                                         kDetectionFrameSide, kDetectionFrameSide);
  process::Options options;
  options.stdout_mode = process::Stdio::Null;
  // -ss stands before -i, so ffmpeg seeks in the input instead of decoding everything before the
  // wanted time. -nostdin keeps it off the application's input, and -y overwrites without asking.
  auto out = process::run_capture({ffmpeg.native(), "-nostdin", "-ss", ts, "-i", ffmpeg_file_arg(video), "-vf", filter,
                                   "-frames:v", "1", "-y", ffmpeg_file_arg(output)},
                                  options);
  if (!out) {
    return err(locales::message_with_args("index.error.extract_video_frame_failed",
                                          {{"path", display_path(video)}, {"timestamp", ts}, {"error", out.error()}}));
  }
  if (!out->status.success()) {
    return err(locales::message_with_args(
        "index.error.ffmpeg_frame_extraction_failed",
        {{"path", display_path(video)}, {"timestamp", ts}, {"error", text::from_utf8_lossy(out->stderr_text)}}));
  }
  return ok_status();
}

std::optional<NormalizedFaceBox> normalized_face_box(float x, float y, float width, float height,
                                                     std::uint32_t image_width, std::uint32_t image_height) {
  if (image_width == 0 || image_height == 0) return std::nullopt;
  const double w = image_width, h = image_height;
  const double left = std::clamp<double>(x, 0.0, w);
  const double top = std::clamp<double>(y, 0.0, h);
  // The far edge is added up before clipping, so a face that sticks out loses only the part
  // outside: x -10 and width 60 in a picture 200 wide give left 0 and right 50, stored as x 0 and
  // width 0.25.
  const double right = std::clamp<double>(static_cast<double>(x) + width, 0.0, w);
  const double bottom = std::clamp<double>(static_cast<double>(y) + height, 0.0, h);
  // clamp turns an infinite value into an edge but lets NaN through, and NaN would pass the next
  // test too, as its comparisons are false.
  for (double v : {left, top, right, bottom}) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  if (right <= left || bottom <= top) return std::nullopt;
  return NormalizedFaceBox{left / w, top / h, (right - left) / w, (bottom - top) / h};
}

FaceOccurrences face_occurrences_of(std::vector<VideoFaceRow> rows, std::string_view model) {
  FaceOccurrences out;
  out.rows.reserve(rows.size());
  std::set<std::uint32_t> clusters;
  for (auto& r : rows) {
    models::face_embeddings::VideoFaceOccurrenceInput o;
    o.cluster_id = r.cluster_id;
    o.thumbnail_path = std::move(r.thumbnail_path);
    // The length is read before the next line moves the embedding away; the other way round it
    // would be recorded as 0.
    o.model = {std::string(model), r.embedding.size()};
    o.embedding = std::move(r.embedding);
    o.shot_index = r.keyframe.shot_index;
    o.pts = r.keyframe.pts;
    o.timestamp_ms = r.keyframe.timestamp_ms;
    o.bbox_x = r.box.x;
    o.bbox_y = r.box.y;
    o.bbox_w = r.box.width;
    o.bbox_h = r.box.height;
    o.detection_score = r.detection_score;
    clusters.insert(r.cluster_id);
    out.rows.push_back(std::move(o));
  }
  out.clusters = clusters.size();
  return out;
}

Result<std::vector<VideoFaceRow>> video_face_rows(analysis::FaceModels& faces, std::span<const FaceKeyframe> keyframes,
                                                  const fs::path& ffmpeg,
                                                  const brelvo::workspace::WorkspaceFile& video,
                                                  const fs::path& thumbnail_dir, std::string_view label,
                                                  const FaceProgressFn& progress) {
  const std::size_t n = keyframes.size();
  const std::uint64_t total = 2 * static_cast<std::uint64_t>(n);
  BRELVO_CHECK(progress(0, total));
  if (n == 0) {
    BRELVO_CHECK(faces.save_face_cluster_thumbnails({}, {}, thumbnail_dir, label));
    return std::vector<VideoFaceRow>{};
  }
  BRELVO_TRY(TemporaryFaceFrameDirectory tmp, TemporaryFaceFrameDirectory::create(label));

  std::vector<fs::path> frames;
  frames.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const FaceKeyframe& k = keyframes[i];
    fs::path frame = tmp.path() / face_frame_file_name(i, k.pts);
    BRELVO_CHECK(extract_face_detection_frame(ffmpeg, video, frame,
                                              static_cast<double>(std::max<std::int64_t>(k.pts, 0)) / 1000000.0));
    kFacePassLog.debug("High-resolution face frame extracted: frame={}/{}, shot_index={}, pts={}, image={}", i + 1, n,
                       k.shot_index, k.pts, display_path(frame));
    frames.push_back(std::move(frame));
    BRELVO_CHECK(progress(i + 1, total));
  }

  // The models are loaded only once all frames are extracted, so a failed extraction or an abort
  // before this point costs no model load.
  BRELVO_TRY(auto models, faces.load(analysis::FaceModelSettings{}));
  kFacePassLog.debug("Face models loaded for high-resolution video frames: total_frames={}", n);

  std::vector<analysis::FaceImageResult> results;
  results.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    BRELVO_TRY(analysis::FaceImageResult r, models->extract(frames[i]));
    // One unreadable picture does not end the pass, while an error from extract does. The warning
    // comes before the reset, which clears its text, and the empty result is still pushed so that
    // results[i] stays the answer for frames[i].
    if (r.unreadable) {
      kFacePassLog.warn("Face frame skipped: frame={}/{}, shot_index={}, pts={}, image={}, error={}", i + 1, n,
                        keyframes[i].shot_index, keyframes[i].pts, display_path(frames[i]), *r.unreadable);
      r = analysis::FaceImageResult{};  // no faces, no size: neither clustered nor stored
    }
    kFacePassLog.debug("Face detection completed for keyframe: frame={}/{}, shot_index={}, pts={}, faces={}, image={}",
                       i + 1, n, keyframes[i].shot_index, keyframes[i].pts, r.faces.size(), display_path(frames[i]));
    results.push_back(std::move(r));
    // The second half of the count starts at n: with three key frames, extraction reports 1 to 3
    // of 6 and examination 4 to 6.
    BRELVO_CHECK(progress(n + i + 1, total));
  }

  std::size_t detected = 0;
  for (const auto& r : results) detected += r.faces.size();
  // Clustering takes the results of the whole video at once. Faces that have no cluster id
  // afterwards are the discarded ones in the log and get no row.
  BRELVO_TRY(std::size_t clusters, faces.cluster_face_results(results, kMaxCosineDistance));
  std::size_t indexed = 0;
  for (const auto& r : results) {
    for (const auto& f : r.faces) indexed += f.cluster_id.has_value();
  }
  kFacePassLog.debug(
      "Face clustering completed: detected_faces={}, indexed_faces={}, discarded_faces={}, clusters={}, "
      "max_cosine_distance={}",
      detected, indexed, detected - indexed, clusters, kMaxCosineDistance);

  BRELVO_TRY(auto thumbnails, faces.save_face_cluster_thumbnails(results, frames, thumbnail_dir, label));
  kFacePassLog.debug("Face cluster thumbnails saved: clusters={}, output_dir={}", thumbnails.size(),
                     display_path(thumbnail_dir));

  std::vector<VideoFaceRow> rows;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = results[i];
    for (const auto& f : r.faces) {
      auto box = normalized_face_box(f.x, f.y, f.width, f.height, r.width, r.height);
      // A face whose box has nothing left inside the picture is dropped before the thumbnail
      // lookup, so it can't cause the error below. A kept face whose cluster has no thumbnail ends
      // the pass, as its row would have no picture to name.
      if (!box || !f.cluster_id) continue;
      auto thumb = thumbnails.find(*f.cluster_id);
      if (thumb == thumbnails.end()) {
        return err(locales::message_with_args("index.error.face_cluster_thumbnail_missing",
                                              {{"cluster_id", std::to_string(*f.cluster_id)}}));
      }
      rows.push_back(VideoFaceRow{*f.cluster_id, display_path(thumb->second), f.embedding, keyframes[i], *box,
                                  static_cast<double>(f.score)});
    }
  }
  return rows;
}

}  // namespace brelvo::indexing
