/*
 * Runs the face pass on a one-second video with real ffmpeg but fake face models, so the frames
 * are really cut while detection and clustering give fixed answers. The pass loads the models, has
 * them read the cut frames, clusters the results, asks for thumbnails and returns a row for a
 * clustered face. The fake keeps the paths and settings it was given and the fixture keeps the
 * progress calls, and the tests compare both once the pass has returned. The helpers that scale a
 * box and name a frame file are tested on their own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/indexing/analysis/face_models.hpp"
#include "core/indexing/face_pass.hpp"
#include "indexing_fixture.hpp"

namespace brelvo::indexing {
namespace {

namespace fs = std::filesystem;

TEST(FaceBox, ClippedToTheFrameAsFractions) {
  auto inside = normalized_face_box(10, 20, 30, 40, 100, 200);
  ASSERT_TRUE(inside);
  EXPECT_DOUBLE_EQ(inside->x, 0.1);
  EXPECT_DOUBLE_EQ(inside->height, 0.2);
  // The box runs from -10 to 20 on both axes. Cutting it at 0 leaves 20 of its 30 pixels, so the
  // width is 20 / 100 = 0.2.
  auto clipped = normalized_face_box(-10, -10, 30, 30, 100, 100);
  ASSERT_TRUE(clipped);
  EXPECT_DOUBLE_EQ(clipped->x, 0.0);
  EXPECT_DOUBLE_EQ(clipped->width, 0.2);
  // No box comes back when nothing of it lies on the frame (x 150 of 100), when the frame has no
  // width, or when a coordinate is not a number.
  EXPECT_FALSE(normalized_face_box(150, 10, 20, 20, 100, 100));
  EXPECT_FALSE(normalized_face_box(1, 1, 1, 1, 0, 100));
  EXPECT_FALSE(normalized_face_box(std::nanf(""), 1, 1, 1, 100, 100));
}

TEST(FaceFrames, FileNamesClampNegativePts) {
  EXPECT_EQ(face_frame_file_name(7, 83416666), "frame-00007-000083416666.png");
  EXPECT_EQ(face_frame_file_name(0, -40), "frame-00000-000000000000.png");
}

// Every frame shows one face with the same embedding; clusters of three or
// more frames get id 0.
class FakeFaces final : public analysis::FaceModels {
 public:
  class Loaded final : public analysis::LoadedFaceModels {
   public:
    // Calls are recorded in the owner, not here, so a test can still read them after the pass has
    // let go of the loaded models. The owner must outlive this object.
    explicit Loaded(FakeFaces& owner) : owner_(owner) {}
    Result<analysis::FaceImageResult> extract(const fs::path& image) override {
      // Recorded before any check, so the list's size is the 1-based number of this call, which
      // unreadable_at is compared with. Its default of 0 therefore never matches.
      owner_.images.push_back(image);
      if (!fs::is_regular_file(image)) return err("Face input image was not found: " + image.string());
      analysis::FaceImageResult r;
      if (owner_.images.size() == owner_.unreadable_at) {
        // An undecodable image is a successful result with its reason in `unreadable` and no
        // faces. A missing file is an error instead.
        r.unreadable = "Failed to decode face input image " + image.string() + ": broken";
        return r;
      }
      r.width = 64;
      r.height = 48;
      r.faces.push_back({8, 8, 20, 20, 0.9f, std::vector<float>(512, 0.1f), std::nullopt});
      r.faces.push_back({200, 8, 20, 20, 0.8f, std::vector<float>(512, 0.1f), std::nullopt});  // off the frame
      return r;
    }

   private:
    FakeFaces& owner_;
  };
  Result<std::unique_ptr<analysis::LoadedFaceModels>> load(const analysis::FaceModelSettings& s) override {
    settings = s;
    return std::unique_ptr<analysis::LoadedFaceModels>(std::make_unique<Loaded>(*this));
  }
  Result<std::size_t> cluster_face_results(std::vector<analysis::FaceImageResult>& frames, double distance) override {
    max_distance = distance;
    // Too few frames leave the faces without a cluster id.
    if (frames.size() < 3) return std::size_t{0};
    for (auto& f : frames) {
      // Only the first face gets an id, and a frame without faces is passed over. The second face
      // of a frame stays unclustered.
      if (!f.faces.empty()) f.faces[0].cluster_id = 0;
    }
    return std::size_t{1};
  }
  Result<std::map<std::uint32_t, fs::path>> save_face_cluster_thumbnails(std::span<const analysis::FaceImageResult> f,
                                                                         std::span<const fs::path>,
                                                                         const fs::path& folder,
                                                                         std::string_view label) override {
    // Counted before the frames are looked at, so a call with no frames counts too.
    ++thumbnail_calls;
    std::map<std::uint32_t, fs::path> out;
    // No picture is written; only the path is made up. The first frame passed in must hold a face,
    // as its first face decides whether there is a cluster.
    if (!f.empty() && f[0].faces[0].cluster_id) out[0] = folder / (std::string(label) + "-cluster-0000.png");
    return out;
  }
  std::vector<fs::path> images;
  std::size_t unreadable_at = 0;  // 1-based call whose image "fails to decode"
  analysis::FaceModelSettings settings;
  double max_distance = 0;
  int thumbnail_calls = 0;
};

class FacePassTest : public ::testing::Test {
 protected:
  // The key frames cut from this clip must lie within its one second, which is why their pts stay
  // below 1000000.
  void SetUp() override { ASSERT_TRUE(test::make_video(video_, 1.0)); }
  testkit::TempDir tmp_;
  // Built from tmp_, so it has to be declared after it.
  fs::path video_ = tmp_.path() / "clip.mp4";
  FakeFaces faces_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
  FaceProgressFn record_ = [this](std::uint64_t d, std::uint64_t t) {
    progress_.push_back({d, t});
    return ok_status();
  };
};

TEST_F(FacePassTest, ThreeKeyFramesOfOnePersonGiveOneClusterOfThreeRows) {
  const FaceKeyframe keyframes[] = {{0, 100000, 100}, {1, 400000, 400}, {2, 800000, 800}};
  auto rows = video_face_rows(faces_, keyframes, test::ffmpeg_path(), test::checked(tmp_.path(), video_),
                              tmp_.path() / "face", "12", record_);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[1].keyframe.shot_index, 1);
  EXPECT_EQ((*rows)[1].thumbnail_path, (tmp_.path() / "face" / "12-cluster-0000.png").string());
  // The face starts at pixel 8 of a frame 64 wide, so x is 0.125.
  EXPECT_DOUBLE_EQ((*rows)[0].box.x, 8.0 / 64);
  // The fake's score is the float 0.9f, which differs from the double 0.9 by about 2e-8, so an
  // exact comparison would fail.
  EXPECT_NEAR((*rows)[0].detection_score, 0.9, 1e-6);
  // The total is two steps for a key frame, so three key frames make 6.
  EXPECT_EQ(progress_.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 6}));
  EXPECT_EQ(progress_.back(), (std::pair<std::uint64_t, std::uint64_t>{6, 6}));
  EXPECT_EQ(faces_.settings.detector_size, 640);
  EXPECT_DOUBLE_EQ(faces_.max_distance, 0.5);
  ASSERT_EQ(faces_.images.size(), 3u);
  EXPECT_EQ(faces_.images[1].filename(), "frame-00001-000000400000.png");
  // The detection frames went with their temporary folder.
  EXPECT_FALSE(fs::exists(faces_.images[0].parent_path()));
}

TEST_F(FacePassTest, AFrameThatCannotBeDecodedIsSkippedAndThePassGoesOn) {
  const FaceKeyframe keyframes[] = {{0, 100000, 100}, {1, 300000, 300}, {2, 500000, 500}, {3, 700000, 700}};
  faces_.unreadable_at = 2;
  auto rows = video_face_rows(faces_, keyframes, test::ffmpeg_path(), test::checked(tmp_.path(), video_),
                              tmp_.path() / "face", "12", record_);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].keyframe.shot_index, 0);
  // The row after the skipped frame must carry shot 2. Pairing results with key frames by position
  // after dropping one would give shot 1.
  EXPECT_EQ((*rows)[1].keyframe.shot_index, 2);
  EXPECT_EQ((*rows)[2].keyframe.shot_index, 3);
  EXPECT_EQ(faces_.images.size(), 4u);
  // The skipped frame still counts towards progress, so the pass ends at 8 of 8.
  EXPECT_EQ(progress_.back(), (std::pair<std::uint64_t, std::uint64_t>{8, 8}));
}

TEST_F(FacePassTest, NoKeyFramesStillClearsTheThumbnails) {
  auto rows = video_face_rows(faces_, {}, test::ffmpeg_path(), test::checked(tmp_.path(), video_), tmp_.path() / "face",
                              "12", record_);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(faces_.thumbnail_calls, 1);
  // With nothing to do, progress is reported once, as 0 of 0.
  EXPECT_EQ(progress_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
}

TEST_F(FacePassTest, APauseAnswerEndsThePassUnchangedAndRemovesTheFrames) {
  const FaceKeyframe keyframes[] = {{0, 100000, 100}, {1, 400000, 400}, {2, 800000, 800}};
  int calls = 0;
  auto rows = video_face_rows(faces_, keyframes, test::ffmpeg_path(), test::checked(tmp_.path(), video_),
                              tmp_.path() / "face", "12", [&](std::uint64_t, std::uint64_t) -> Status {
                                // The first call passes and the second one stops the pass, before
                                // any image has reached the models.
                                if (++calls == 2) return err(std::string("__task_execution_paused__"));
                                return ok_status();
                              });
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), "__task_execution_paused__");
  EXPECT_TRUE(faces_.images.empty());
  // No image path was recorded, so the folder is looked for by name. The pid in the prefix keeps
  // folders of other test processes out of the check.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_EQ(e.path().filename().string().rfind(fmt::format("brelvo_face_frames_{}_", ::getpid()), 0),
              std::string::npos)
        << e.path();
  }
}

TEST_F(FacePassTest, AFrameThatCannotBeCutFailsWithFfmpegsText) {
  testkit::write_file(tmp_.path() / "bad.mp4", "garbage");
  const FaceKeyframe keyframes[] = {{0, 1500000, 1500}};
  auto rows = video_face_rows(faces_, keyframes, test::ffmpeg_path(),
                              test::checked(tmp_.path(), tmp_.path() / "bad.mp4"), tmp_.path() / "face", "12", record_);
  ASSERT_FALSE(rows.ok());
  // Only the start is compared, since the rest is ffmpeg's own wording. The time is the pts in
  // seconds with six decimals: 1500000 gives 1.500000.
  EXPECT_EQ(rows.error().rfind(
                "ffmpeg frame extraction failed for " + (tmp_.path() / "bad.mp4").string() + " at 1.500000s: ", 0),
            0u)
      << rows.error();
}

}  // namespace
}  // namespace brelvo::indexing
