// The face models of the embedding library: an SCRFD-style detector and an
// ArcFace-style recogniser exported as ONNX by make_face_export.py,
// converted by scripts/convert_face_model.py, and run against that script's
// numpy evaluation of the ONNX graphs; the anchor decoding, suppression and
// alignment against tables; the face pipeline and its refusals through the C
// interface; the record layout as C sees it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "embed_fixture.hpp"
#include "face_model.h"
#include "orvikembed.h"
#include "testkit/shared_media.hpp"

extern "C" void face_record_layout_from_c(size_t out[6]);

namespace {

using embed_test::TempDir;
namespace oe = orvikembed;

constexpr int kSide = 64;

std::vector<float> floats(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<float> v;
  float x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  return v;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// The exports, their numpy results and the converted files, made once for
// the build tree and shared by the suite's test processes (ctest starts one
// per test); a test writes what it makes into a folder of its own.
class FaceModels : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string key = brelvo::testkit::python_script_bytes(
        {EMBED_TEST_DIR, std::filesystem::path(EMBED_FACE_CONVERTER).parent_path()});
    for (const std::string& c : commands("DIR")) key += c + '\n';
    dir_ = brelvo::testkit::shared_folder(key, [](const std::filesystem::path& d) {
      for (const std::string& c : commands(d))
        if (run(c) != 0) return false;
      return true;
    });
  }
  // The commands that write the exports, their numpy results and the
  // converted files into `dir`.
  static std::vector<std::string> commands(const std::filesystem::path& dir) {
    const std::string d = dir.string();
    const auto convert = [&](const std::string& kind, const std::string& in, const std::string& out,
                             const std::string& extra) {
      return "/usr/bin/python3 '" EMBED_FACE_CONVERTER "' --kind " + kind + " --onnx '" + d + "/" + in + "' --out '" +
             d + "/" + out + "' " + extra;
    };
    return {"/usr/bin/python3 '" EMBED_TEST_DIR "/make_face_export.py' '" + d + "' " + std::to_string(kSide),
            convert("scrfd", "det.onnx", "det.gguf", "--input-size 64"), convert("arcface", "rec.onnx", "rec.gguf", ""),
            convert("arcface", "rec.onnx", "rec16.gguf", "--type f16")};
  }
  void SetUp() override { ASSERT_FALSE(dir_.empty()) << "the exports or their conversion failed"; }
  static std::filesystem::path path(const char* name) { return dir_ / name; }

  // The shared folder: only read.
  static inline std::filesystem::path dir_;
  // What a test writes.
  TempDir own_;
};

struct Face {
  orvikembed_face_model* p;
  explicit Face(const std::filesystem::path& path) : p(orvikembed_face_init(path.c_str(), 1)) {}
  ~Face() { orvikembed_face_free(p); }
};

oe::PlanarImage planar_input(const std::filesystem::path& p, int side) {
  return oe::PlanarImage{side, side, 3, floats(p)};
}

TEST_F(FaceModels, TheDetectorsHeadsMatchTheNumpyEvaluation) {
  auto model = oe::load_face_model(path("det.gguf").c_str(), 2);
  ASSERT_NE(model, nullptr) << oe::last_error();
  EXPECT_EQ(model->dim(), 0);
  std::vector<oe::NodeOutput> outs;
  ASSERT_TRUE(model->forward(planar_input(path("det_input.f32"), kSide), outs)) << oe::last_error();
  const std::vector<float> want = floats(path("det_expected.f32"));
  // The library lists score, box and landmarks per stride; the file holds
  // all scores, then all boxes, then all landmarks.
  ASSERT_EQ(outs.size(), 9u);
  std::vector<size_t> offset(9, 0);
  size_t at = 0;
  for (int kind = 0; kind < 3; ++kind) {
    for (int level = 0; level < 3; ++level) {
      offset[static_cast<size_t>(level * 3 + kind)] = at;
      at += outs[static_cast<size_t>(level * 3 + kind)].values.size();
    }
  }
  ASSERT_EQ(at, want.size());
  const int strides[3] = {8, 16, 32};
  const int per_anchor[3] = {1, 4, 10};
  for (size_t i = 0; i < 9; ++i) {
    const auto& o = outs[i];
    EXPECT_EQ(o.w, kSide / strides[i / 3]);
    EXPECT_EQ(o.c, 2 * per_anchor[i % 3]);
    for (size_t k = 0; k < o.values.size(); ++k) {
      ASSERT_NEAR(o.values[k], want[offset[i] + k], 1e-4f) << "head " << i << " value " << k;
    }
  }
}

TEST_F(FaceModels, TheRecognizerMatchesTheNumpyEvaluationInF32AndCloselyInF16) {
  const std::vector<float> want = floats(path("rec_expected.f32"));
  ASSERT_EQ(want.size(), 16u);
  for (const char* file : {"rec.gguf", "rec16.gguf"}) {
    auto model = oe::load_face_model(path(file).c_str(), 1);
    ASSERT_NE(model, nullptr) << oe::last_error();
    EXPECT_EQ(model->dim(), 16);
    std::vector<oe::NodeOutput> outs;
    ASSERT_TRUE(model->forward(planar_input(path("rec_input.f32"), 112), outs)) << oe::last_error();
    ASSERT_EQ(outs.size(), 1u);
    ASSERT_EQ(outs[0].values.size(), want.size());
    const float tol = std::string(file) == "rec.gguf" ? 1e-4f : 2e-2f;
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(outs[0].values[k], want[k], tol) << file << " value " << k;
  }
}

// One stride of 8 over a 2 × 2 map with two anchors, values set by hand.
struct Heads {
  oe::NodeOutput score{2, 2, 2, std::vector<float>(8, 0.0f)};
  oe::NodeOutput bbox{2, 2, 8, std::vector<float>(32, 1.0f)};
  oe::NodeOutput kps{2, 2, 20, std::vector<float>(80, 0.0f)};
  static size_t at(int x, int y, int c) { return static_cast<size_t>(x + 2 * (y + 2 * c)); }
};

TEST(FaceDecoding, AnchorsDecodeToTheHandMadeTable) {
  Heads h;
  h.score.values[Heads::at(1, 0, 0)] = 0.9f;  // anchor (y0, x1, a0)
  h.score.values[Heads::at(0, 1, 1)] = 0.6f;  // anchor (y1, x0, a1)
  h.score.values[Heads::at(1, 1, 1)] = 0.4f;  // below the threshold
  // (y0, x1, a0): distances 1, 2, 3, 4; first landmark offset (0.5, -0.25)
  for (int j = 0; j < 4; ++j) h.bbox.values[Heads::at(1, 0, j)] = static_cast<float>(j + 1);
  h.kps.values[Heads::at(1, 0, 0)] = 0.5f;
  h.kps.values[Heads::at(1, 0, 1)] = -0.25f;
  const auto got = oe::decode_anchors({{8, &h.score, &h.bbox, &h.kps}}, 2, 0.5f, 2.0f);
  ASSERT_EQ(got.size(), 2u);
  struct Row {
    float x1, y1, x2, y2, score, lx, ly;
  };
  // centre (8, 0) and (0, 8), every value over the scale 2
  const Row want[] = {{(8 - 8) / 2.0f, (0 - 16) / 2.0f, (8 + 24) / 2.0f, (0 + 32) / 2.0f, 0.9f, (8 + 4) / 2.0f,
                       (0 - 2) / 2.0f},
                      {(0 - 8) / 2.0f, (8 - 8) / 2.0f, (0 + 8) / 2.0f, (8 + 8) / 2.0f, 0.6f, 0.0f, 4.0f}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FLOAT_EQ(got[i].x1, want[i].x1) << i;
    EXPECT_FLOAT_EQ(got[i].y1, want[i].y1) << i;
    EXPECT_FLOAT_EQ(got[i].x2, want[i].x2) << i;
    EXPECT_FLOAT_EQ(got[i].y2, want[i].y2) << i;
    EXPECT_FLOAT_EQ(got[i].score, want[i].score) << i;
    EXPECT_FLOAT_EQ(got[i].landmarks[0], want[i].lx) << i;
    EXPECT_FLOAT_EQ(got[i].landmarks[1], want[i].ly) << i;
  }
}

TEST(FaceDecoding, SuppressionKeepsTheBestOfEachOverlapInScoreOrder) {
  auto box = [](float x1, float y1, float x2, float y2, float s) {
    oe::FaceBox b;
    b.x1 = x1, b.y1 = y1, b.x2 = x2, b.y2 = y2, b.score = s;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<oe::FaceBox> in;
    float iou;
    std::vector<float> kept_scores;
  };
  const Case cases[] = {
      // IoU of the first two: 80 / 120 = 0.667
      {"overlap above the threshold goes", {box(0, 0, 10, 10, 0.7f), box(2, 0, 12, 10, 0.9f)}, 0.4f, {0.9f}},
      // IoU 40 / 160 = 0.25
      {"overlap below the threshold stays", {box(0, 0, 10, 10, 0.7f), box(6, 0, 16, 10, 0.9f)}, 0.4f, {0.9f, 0.7f}},
      {"a box suppressed by a kept one only",
       {box(0, 0, 10, 10, 0.9f), box(5, 0, 15, 10, 0.8f), box(10, 0, 20, 10, 0.7f)},
       0.3f,
       {0.9f, 0.7f}},
      {"equal scores keep the earlier", {box(0, 0, 10, 10, 0.5f), box(1, 0, 11, 10, 0.5f)}, 0.4f, {0.5f}},
      {"disjoint boxes all stay", {box(0, 0, 1, 1, 0.2f), box(5, 5, 6, 6, 0.3f)}, 0.0f, {0.3f, 0.2f}},
  };
  for (const Case& c : cases) {
    const auto got = oe::suppress(c.in, c.iou);
    ASSERT_EQ(got.size(), c.kept_scores.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i].score, c.kept_scores[i]) << c.name;
  }
  const auto tie = oe::suppress({box(0, 0, 10, 10, 0.5f), box(1, 0, 11, 10, 0.5f)}, 0.4f);
  EXPECT_FLOAT_EQ(tie[0].x1, 0.0f);
}

TEST(FaceDecoding, AlignmentMapsTheLandmarksOntoTheReference) {
  const std::array<float, 10> ref = {38.2946f, 51.6963f, 73.5318f, 51.5014f, 56.0252f,
                                     71.7366f, 41.5493f, 92.3655f, 70.7299f, 92.2041f};
  auto m = oe::alignment_transform(ref);
  const float identity[6] = {1, 0, 0, 0, 1, 0};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(m[static_cast<size_t>(i)], identity[i], 1e-4f);
  // Twice as large, shifted by (100, 40): the transform halves and shifts back.
  std::array<float, 10> big{};
  for (int i = 0; i < 5; ++i) {
    big[static_cast<size_t>(2 * i)] = ref[static_cast<size_t>(2 * i)] * 2 + 100;
    big[static_cast<size_t>(2 * i + 1)] = ref[static_cast<size_t>(2 * i + 1)] * 2 + 40;
  }
  m = oe::alignment_transform(big);
  EXPECT_NEAR(m[0], 0.5f, 1e-5f);
  EXPECT_NEAR(m[1], 0.0f, 1e-5f);
  EXPECT_NEAR(m[2], -50.0f, 1e-3f);
  EXPECT_NEAR(m[5], -20.0f, 1e-3f);
  // The warp of an image whose pixel value is its column reads the columns
  // under the transform (x = 2u + 100 at scale 0.5).
  oe::RgbImage img{400, 300, {}};
  img.pixels.resize(400 * 300 * 3);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x)
      for (int c = 0; c < 3; ++c) img.pixels[static_cast<size_t>((y * 400 + x) * 3 + c)] = static_cast<uint8_t>(x % 256);
  const oe::RgbImage crop = oe::warp_face(img, m);
  ASSERT_EQ(crop.width, 112);
  EXPECT_EQ(crop.pixels[static_cast<size_t>((10 * 112 + 20) * 3)], 140);  // 2·20 + 100
  EXPECT_EQ(crop.pixels[static_cast<size_t>((10 * 112 + 70) * 3)], (2 * 70 + 100) % 256);
}

TEST(FaceRecord, TheLayoutIsTheSameFromC) {
  size_t c[6];
  face_record_layout_from_c(c);
  EXPECT_EQ(c[0], sizeof(orvikembed_face));
  EXPECT_EQ(c[1], offsetof(orvikembed_face, score));
  EXPECT_EQ(c[2], offsetof(orvikembed_face, landmarks));
  EXPECT_EQ(c[3], offsetof(orvikembed_face, embedding));
  EXPECT_EQ(c[4], offsetof(orvikembed_face, embedding_dim));
  EXPECT_EQ(c[5], offsetof(orvikembed_face, reserved));
  EXPECT_EQ(c[0], 80u);
}

TEST_F(FaceModels, ThePipelineEmbedsOnlyAfterTheBiometricAcceptance) {
  Face det(path("det.gguf")), rec(path("rec.gguf"));
  ASSERT_NE(det.p, nullptr) << orvikembed_last_error();
  ASSERT_NE(rec.p, nullptr) << orvikembed_last_error();
  const auto png = own_.path / "accept.png";
  ASSERT_TRUE(embed_test::write_png(png, kSide, kSide, std::vector<uint8_t>(kSide * kSide * 3, 200)));
  int32_t count = 0;
  EXPECT_EQ(orvikembed_face_pipeline(det.p, rec.p, png.c_str(), kSide, &count, 0.0f), nullptr);
  EXPECT_EQ(count, -1);
  EXPECT_NE(std::string(orvikembed_last_error()).find("orvikembed_accept_biometric_use"), std::string::npos);
  EXPECT_EQ(orvikembed_accept_biometric_use(), 1);
  EXPECT_NE(orvikembed_face_pipeline(det.p, rec.p, png.c_str(), kSide, &count, 0.0f), nullptr) << orvikembed_last_error();
  EXPECT_GT(count, 0);
}

TEST_F(FaceModels, ThePipelineEmbedsEachAlignedDetection) {
  orvikembed_accept_biometric_use();
  Face det(path("det.gguf")), rec(path("rec.gguf"));
  ASSERT_NE(det.p, nullptr) << orvikembed_last_error();
  ASSERT_NE(rec.p, nullptr) << orvikembed_last_error();
  EXPECT_EQ(orvikembed_face_dim(det.p), 0);
  EXPECT_EQ(orvikembed_face_dim(rec.p), 16);
  // An image of the detector's size, so that it is not scaled.
  std::mt19937 rng(5);
  std::vector<uint8_t> rgb(kSide * kSide * 3);
  for (auto& v : rgb) v = static_cast<uint8_t>(rng() & 0xff);
  const auto png = own_.path / "frame.png";
  ASSERT_TRUE(embed_test::write_png(png, kSide, kSide, rgb));

  int32_t count = -2;
  const orvikembed_face* faces = orvikembed_face_pipeline(det.p, rec.p, png.c_str(), kSide, &count, 0.0f);
  ASSERT_GT(count, 0) << orvikembed_last_error();
  ASSERT_NE(faces, nullptr);
  // The same detections from the model itself, and each embedding from the
  // recogniser on the crop its landmarks align.
  auto detector = oe::load_face_model(path("det.gguf").c_str(), 1);
  auto recognizer = oe::load_face_model(path("rec.gguf").c_str(), 1);
  oe::RgbImage image{kSide, kSide, rgb};
  std::vector<oe::FaceBox> boxes;
  ASSERT_TRUE(dynamic_cast<oe::FaceDetector&>(*detector).detect(image, kSide, 0.0f, boxes));
  ASSERT_EQ(static_cast<size_t>(count), boxes.size());
  for (int32_t i = 0; i < count; ++i) {
    const auto& f = faces[i];
    const auto& b = boxes[static_cast<size_t>(i)];
    EXPECT_FLOAT_EQ(f.x, b.x1);
    EXPECT_FLOAT_EQ(f.width, b.x2 - b.x1);
    EXPECT_FLOAT_EQ(f.score, b.score);
    if (i > 0) {
      EXPECT_LE(f.score, faces[i - 1].score);
    }
    ASSERT_EQ(f.embedding_dim, 16);
    std::vector<float> want;
    ASSERT_TRUE(dynamic_cast<oe::FaceRecognizer&>(*recognizer)
                    .embed(oe::warp_face(image, oe::alignment_transform(b.landmarks)), want));
    double norm = 0;
    for (int k = 0; k < 16; ++k) {
      EXPECT_NEAR(f.embedding[k], want[static_cast<size_t>(k)], 1e-5f);
      norm += static_cast<double>(f.embedding[k]) * f.embedding[k];
    }
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
  // A threshold above every score finds nothing: null with a count of 0.
  count = -2;
  EXPECT_EQ(orvikembed_face_pipeline(det.p, rec.p, png.c_str(), kSide, &count, 1.0f), nullptr);
  EXPECT_EQ(count, 0);
  // A larger image is fitted into the detector's square: boxes come back in
  // its own pixels (twice the size of the fitted copy).
  std::vector<uint8_t> big(kSide * 2 * kSide * 2 * 3);
  for (int y = 0; y < kSide * 2; ++y)
    for (int x = 0; x < kSide * 2; ++x)
      for (int c = 0; c < 3; ++c)
        big[static_cast<size_t>((y * kSide * 2 + x) * 3 + c)] = rgb[static_cast<size_t>(((y / 2) * kSide + x / 2) * 3 + c)];
  const auto png2 = own_.path / "big.png";
  ASSERT_TRUE(embed_test::write_png(png2, kSide * 2, kSide * 2, big));
  count = 0;
  const orvikembed_face* scaled = orvikembed_face_pipeline(det.p, rec.p, png2.c_str(), kSide, &count, 0.0f);
  ASSERT_GT(count, 0) << orvikembed_last_error();
  float max_x2 = 0;
  for (int32_t i = 0; i < count; ++i) max_x2 = std::max(max_x2, scaled[i].x + scaled[i].width);
  float max_small = 0;
  for (const auto& b : boxes) max_small = std::max(max_small, b.x2);
  EXPECT_GT(max_x2, max_small * 1.5f);
}

TEST_F(FaceModels, BadFilesAndCallsAreRefusedWithAReason) {
  struct Case {
    const char* name;
    std::string file;
    const char* reason;
  };
  const auto truncated = own_.path / "truncated.gguf";
  {
    std::ifstream in(path("det.gguf"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  const auto text = own_.path / "text.gguf";
  std::ofstream(text) << "not a model";
  const Case cases[] = {
      {"missing", (dir_ / "absent.gguf").string(), "not found"},
      {"not GGUF", text.string(), "GGUF"},
      {"truncated", truncated.string(), "truncated"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvikembed_face_init(c.file.c_str(), 1), nullptr) << c.name;
    EXPECT_NE(std::string(orvikembed_last_error()).find(c.reason), std::string::npos)
        << c.name << ": " << orvikembed_last_error();
  }
  EXPECT_EQ(orvikembed_face_init(path("det.gguf").c_str(), -1), nullptr);
  orvikembed_accept_biometric_use();

  Face det(path("det.gguf")), rec(path("rec.gguf"));
  int32_t count = 0;
  // The models in the wrong roles, a bad threshold, an image that is no PNG.
  EXPECT_EQ(orvikembed_face_pipeline(rec.p, det.p, text.c_str(), 0, &count, 0.5f), nullptr);
  EXPECT_EQ(count, -1);
  EXPECT_NE(std::string(orvikembed_last_error()).find("detector"), std::string::npos);
  EXPECT_EQ(orvikembed_face_pipeline(det.p, rec.p, text.c_str(), 0, &count, 1.5f), nullptr);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(orvikembed_face_pipeline(det.p, rec.p, text.c_str(), 0, &count, 0.5f), nullptr);
  EXPECT_EQ(count, -1);
  EXPECT_NE(std::string(orvikembed_last_error()).find("PNG"), std::string::npos) << orvikembed_last_error();
  EXPECT_EQ(orvikembed_face_dim(nullptr), 0);
  orvikembed_face_free(nullptr);
}

}  // namespace
