// The scene vectorisation run on a generated video with a small CLIP image
// tower written by the test: scenes, saved key frames and representatives,
// vectors, the six progress stages, model resolution and the failures that
// end a run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/video/video_to_vec.hpp"
#include "embed_fixture.hpp"
#include "scenes_fixture.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
namespace vv = brelvo::video_to_vec;
namespace an = brelvo::indexing::analysis;
using brelvo::testkit::ScopedEnv;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class SceneRun : public ::testing::Test {
 protected:
  void SetUp() override {
    video = dir.path() / "media" / "cuts.mp4";
    ASSERT_TRUE(scenes_test::make_cut_video(video));
    model = dir.path() / "models" / "clip-vit-large-patch14.gguf";
    fs::create_directories(model.parent_path());
    ASSERT_TRUE(embed_test::clip_vision_model().write(model));
  }
  vv::VideoToVecRequest request(const std::string& model_name) const {
    vv::VideoToVecRequest r;
    r.video_path = video;
    r.output_dir = dir.path() / "frames" / "a" / "b";
    r.model_name = model_name;
    r.expected_frames = 160;
    return r;
  }
  brelvo::testkit::TempDir dir;
  fs::path video;
  fs::path model;
};

TEST_F(SceneRun, ScenesKeyFramesRepresentativesAndVectors) {
  const fs::path scratch = dir.path() / "tmp";
  fs::create_directories(scratch);
  ScopedEnv tmp("TMPDIR", scratch.c_str());
  ScopedEnv env("BRELVO_CLIP_IMAGE_MODEL", model.c_str());
  std::vector<an::VideoVectorProgress> seen;
  auto r = vv::video_to_vec_with_vads_and_progress(nullptr, request("clip-vit-large-patch14.gguf"),
                                                   [&](const an::VideoVectorProgress& p) -> brelvo::Status {
                                                     seen.push_back(p);
                                                     return brelvo::ok_status();
                                                   });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->model_path, model);
  EXPECT_EQ(r->dimension, 16u);
  // Four colour blocks of 1.6 s, no speech: four whole scenes.
  ASSERT_EQ(r->scenes.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_LE(std::llabs(r->scenes[i].start_us - (i == 0 ? 0 : scenes_test::kCutTimesUs[i - 1])), 40000) << i;
    EXPECT_EQ(r->scenes[i].source, brelvo::run_scenesdetect::SegmentSource::Scene);
  }
  ASSERT_EQ(r->representatives.size(), 4u);
  // 1.6 s scenes have one segment with picks 2: one or two key frames each.
  ASSERT_GE(r->keyframes.size(), 4u);
  ASSERT_LE(r->keyframes.size(), 8u);
  std::int64_t last = -1;
  for (const auto& k : r->keyframes) {
    EXPECT_GT(k.time_us, last);
    last = k.time_us;
    EXPECT_EQ(k.time_ms, k.time_us / 1000);
    EXPECT_GE(k.time_us, r->scenes[k.scene_index].start_us);
    EXPECT_LT(k.time_us, r->scenes[k.scene_index].end_us);
    EXPECT_EQ(k.path.filename().string(),
              fmt::format("scene_{:05}_segment_001_frame_{:03}_{}.png", k.scene_index + 1, k.frame_ordinal + 1,
                          vv::format_frame_timestamp(k.time_us)));
    EXPECT_TRUE(fs::is_regular_file(k.path));
    ASSERT_EQ(k.embedding.size(), 16u);
    double norm = 0;
    for (float v : k.embedding) norm += double(v) * v;
    EXPECT_NEAR(norm, 1.0, 1e-4);
    auto png = vv::read_png_rgb(k.path);
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(png->width, 320u);
    EXPECT_EQ(png->height, 180u);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r->representatives[i].scene_index, i);
    EXPECT_TRUE(fs::is_regular_file(r->representatives[i].path));
    EXPECT_NE(r->representatives[i].path.filename().string().find("_representative_"), std::string::npos);
  }
  // The block colours reach the files in RGB order: the first scene is red.
  auto first = vv::read_png_rgb(r->representatives[0].path);
  ASSERT_TRUE(first);
  EXPECT_GT(first->rgb[0], 180);
  EXPECT_LT(first->rgb[2], 80);

  // Stages in order, percents rising to 100; the decode reports after frames
  // 1, 31, 61, ... with 160 expected.
  ASSERT_FALSE(seen.empty());
  std::vector<std::uint64_t> decode_counts;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i) {
      EXPECT_GE(seen[i].stage, seen[i - 1].stage);
      EXPECT_GE(seen[i].overall_percent, seen[i - 1].overall_percent);
    }
    if (seen[i].stage == an::VideoVectorStage::DetectingScenes && seen[i].overall_percent < 25) {
      decode_counts.push_back(seen[i].completed);
      EXPECT_LE(seen[i].overall_percent, 24);
    }
  }
  EXPECT_EQ(decode_counts, (std::vector<std::uint64_t>{0, 1, 31, 61, 91, 121, 151}));
  EXPECT_EQ(seen.back().stage, an::VideoVectorStage::Completed);
  EXPECT_EQ(seen.back().overall_percent, 100);
  // The CLIP inputs lived in a private folder that is gone.
  EXPECT_TRUE(names_in(scratch).empty());
}

TEST_F(SceneRun, FailuresEndTheRun) {
  const std::string image_model = "clip-vit-large-patch14.gguf";
  // A file where the frames folder should be: before any decode.
  {
    auto req = request(model.string());
    req.video_path = dir.path() / "missing.mp4";
    brelvo::testkit::write_file(dir.path() / "file", "x");
    req.output_dir = dir.path() / "file";
    auto r = vv::video_to_vec_with_vads_and_progress(nullptr, req, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "frame output path is a file: " + (dir.path() / "file").string());
  }
  {
    auto req = request(model.string());
    req.video_path = dir.path() / "missing.mp4";
    auto r = vv::video_to_vec_with_vads_and_progress(nullptr, req, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "video frame decoding failed: video file not found: " + req.video_path.string());
  }
  // A progress answer that fails on the first report of stage 2: the key
  // frame written before it stays.
  {
    auto req = request(model.string());
    auto r = vv::video_to_vec_with_vads_and_progress(nullptr, req, [](const an::VideoVectorProgress& p) -> brelvo::Status {
      if (p.stage == an::VideoVectorStage::SavingFrames) return brelvo::err(std::string("stop here"));
      return brelvo::ok_status();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "progress callback failed: stop here");
    EXPECT_EQ(names_in(req.output_dir).size(), 1u);
  }
  // During the decode the text ends the decode.
  {
    auto req = request(model.string());
    auto r = vv::video_to_vec_with_vads_and_progress(nullptr, req, [](const an::VideoVectorProgress& p) -> brelvo::Status {
      if (p.completed == 31) return brelvo::err(std::string("__task_execution_aborted__"));
      return brelvo::ok_status();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "video frame decoding failed: decoded frame callback failed: __task_execution_aborted__");
  }
  // Only the text tower installed.
  {
    const fs::path text_model = dir.path() / "text" / "clip-text-large-q8_0.gguf";
    brelvo::testkit::write_file(text_model, "GGUF");
    ScopedEnv none("BRELVO_CLIP_IMAGE_MODEL", (dir.path() / "nowhere.gguf").c_str());
    ScopedEnv text("BRELVO_CLIP_TEXT_MODEL", text_model.c_str());
    auto r = vv::resolve_video_embedding_model_path(nullptr, image_model);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text_model.string() +
                             " is a CLIP text-only model and cannot encode images; install the matching image tower at "
                             "clip-vit-large-patch14.gguf or set BRELVO_CLIP_IMAGE_MODEL");
  }
  // A model the library refuses.
  {
    const fs::path broken = dir.path() / "broken.gguf";
    brelvo::testkit::write_file(broken, "GGUF");
    auto r = vv::video_to_vec_with_vads_and_progress(nullptr, request(broken.string()), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("failed to load CLIP image model " + broken.string() + ": ", 0), 0u) << r.error();
  }
}

TEST(SceneModelNames, ResolutionTable) {
  brelvo::testkit::TempDir dir;
  const fs::path wemm = dir.path() / "WeMM-Embedding-2B-Q4_K_M.gguf";
  brelvo::testkit::write_file(wemm, "GGUF");
  EXPECT_TRUE(vv::is_wemm_model_file("WeMM-Embedding-2B-Q4_K_M.gguf"));
  EXPECT_TRUE(vv::is_wemm_model_file("/x/wemm-embedding-other.gguf"));
  EXPECT_FALSE(vv::is_wemm_model_file("wemm-embed.gguf"));
  EXPECT_FALSE(vv::is_wemm_model_file("clip-vit-large-patch14.gguf"));
  EXPECT_FALSE(vv::is_wemm_model_file(std::string("wemm-embedding-\xff.gguf")));
  // A path to an existing file is taken as is.
  auto as_is = vv::resolve_video_embedding_model_path(nullptr, "  " + wemm.string() + " ");
  ASSERT_TRUE(as_is);
  EXPECT_EQ(*as_is, wemm);
  // A relative name naming a file in the working folder is searched for
  // like any other name.
  {
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    brelvo::testkit::write_file(dir.path() / "planted.gguf", "GGUF");
    auto planted = vv::resolve_video_embedding_model_path(nullptr, "planted.gguf");
    fs::current_path(cwd);
    ASSERT_FALSE(planted);
    EXPECT_EQ(planted.error(), "video embedding model not found: planted.gguf");
  }
  auto blank = vv::resolve_video_embedding_model_path(nullptr, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "video embedding model not found: ");
  // A WeMM model without its projector fails before it is opened; with the
  // projector beside it the search is not needed.
  ScopedEnv no_proj("BRELVO_WEMM_MMPROJ", nullptr);
  auto load = vv::FrameEmbedder::load(nullptr, wemm);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error(), "WeMM vision projector not found: " + (dir.path() / "mmproj-WeMM-Embedding-2B-BF16.gguf").string() +
                              "; set BRELVO_WEMM_MMPROJ to the matching mmproj GGUF");
  brelvo::testkit::write_file(dir.path() / "mmproj-WeMM-Embedding-2B-BF16.gguf", "GGUF");
  auto proj = vv::resolve_wemm_projector_path(nullptr, wemm);
  ASSERT_TRUE(proj);
  EXPECT_EQ(*proj, dir.path() / "mmproj-WeMM-Embedding-2B-BF16.gguf");
}

TEST(SceneFrameFiles, NamesAndTimestamps) {
  EXPECT_EQ(vv::format_frame_timestamp(3725500000), "01-02-05-500000");
  EXPECT_EQ(vv::format_frame_timestamp(-5), "00-00-00-000000");
  EXPECT_EQ(vv::format_frame_timestamp(400LL * 3600000000LL), "400-00-00-000000");
  vv::SelectedSceneFrame f;
  f.candidate.time_us = 754000000;
  f.scene_index = 11;
  f.segment_index = 1;
  f.frame_ordinal = 2;
  EXPECT_EQ(vv::selected_frame_name(f), "scene_00012_segment_002_frame_003_00-12-34-000000.png");
  f.scene_index = 123456;
  f.candidate.time_us = 3725500000;
  f.segment_index = 0;
  f.frame_ordinal = 0;
  EXPECT_EQ(vv::selected_frame_name(f), "scene_123457_segment_001_frame_001_01-02-05-500000.png");
  vv::SceneRepresentative r;
  r.scene_index = 0;
  r.candidate.time_us = 3725500000;
  EXPECT_EQ(vv::representative_frame_name(r), "scene_00001_representative_01-02-05-500000.png");

  brelvo::testkit::TempDir dir;
  vv::FrameCandidate c;
  c.width = 4;
  c.height = 2;
  c.pixels.assign(23, 0);
  auto bad = vv::write_frame_png(3, c, dir.path() / "x.png");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "scene 3 frame buffer has 23 bytes; expected 24");
  // A link planted at the name is replaced, not followed.
  const fs::path outside = dir.path() / "outside.txt";
  brelvo::testkit::write_file(outside, "keep");
  fs::create_symlink(outside, dir.path() / "y.png");
  c.pixels.assign(24, 0);
  ASSERT_TRUE(vv::write_frame_png(3, c, dir.path() / "y.png"));
  EXPECT_EQ(brelvo::testkit::read_file(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "y.png"));
}

TEST(ClipInput, ShorterSideTo224AndTheCentreCut) {
  // Left half red, right half blue: 320x180 scales to 398x224, whose centre
  // cut starts at column 87, so the edge (source column 160, scaled 199)
  // lies at column 112 of the input.
  vv::RgbImage img{320, 180, std::vector<std::uint8_t>(320 * 180 * 3)};
  for (std::uint32_t y = 0; y < 180; ++y) {
    for (std::uint32_t x = 0; x < 320; ++x) {
      std::uint8_t* p = img.rgb.data() + (y * 320 + x) * 3;
      p[0] = x < 160 ? 255 : 0;
      p[2] = x < 160 ? 0 : 255;
    }
  }
  EXPECT_EQ(vv::resize_lanczos3(img, 398, 224).width, 398u);
  auto in = vv::clip_input(img);
  ASSERT_TRUE(in);
  ASSERT_EQ(in->width, 224u);
  ASSERT_EQ(in->height, 224u);
  auto at = [&](std::uint32_t x) { return in->rgb.data() + (100 * 224 + x) * 3; };
  EXPECT_EQ(at(100)[0], 255);
  EXPECT_EQ(at(100)[2], 0);
  EXPECT_EQ(at(124)[0], 0);
  EXPECT_EQ(at(124)[2], 255);
  EXPECT_GT(at(111)[0], 128);
  EXPECT_LT(at(113)[0], 128);
  // Portrait frames cut the centre rows.
  vv::RgbImage tall{180, 320, std::vector<std::uint8_t>(180 * 320 * 3, 7)};
  auto t = vv::clip_input(tall);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width, 224u);
  EXPECT_EQ(t->rgb[0], 7);
  vv::RgbImage empty{0, 10, {}};
  EXPECT_FALSE(vv::clip_input(empty));
}

}  // namespace
