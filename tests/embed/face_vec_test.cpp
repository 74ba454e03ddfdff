// The application's face layer over the library: the vectorizer on the
// hand-made models (faces where the picture is bright, refusals that name
// the model), the clustering rule on planted embeddings, and the cluster
// thumbnails on PNG files written here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/embed/face_cluster.hpp"
#include "core/embed/face_image.hpp"
#include "core/embed/face_vec.hpp"
#include "core/indexing/analysis/face_models.hpp"
#include "embed_fixture.hpp"
#include "face_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace fv = brelvo::face_vec;
using embed_test::TempDir;

// The default box lies inside the default frame and is large enough to be clustered, so a case
// spells out a position or size only where it matters.
fv::FaceDetection face(std::vector<float> e, float x = 100, float y = 100, float w = 100, float h = 100,
                       float score = 0.9f) {
  fv::FaceDetection f;
  f.embedding = std::move(e);
  f.x = x, f.y = y, f.width = w, f.height = h, f.score = score;
  return f;
}

// The frame's size matters as much as its faces: clustering judges a box against it, and a size of
// 0 x 0 stands for an empty frame.
fv::FaceImageResult frame(std::vector<fv::FaceDetection> faces, std::uint32_t w = 1920, std::uint32_t h = 1080) {
  fv::FaceImageResult r;
  r.faces = std::move(faces);
  r.width = w;
  r.height = h;
  return r;
}

// Keeps the nesting of frames and faces and carries missing ids along, so one comparison checks
// both who was grouped and who was left out.
std::vector<std::vector<std::optional<std::uint32_t>>> ids_of(const std::vector<fv::FaceImageResult>& frames) {
  std::vector<std::vector<std::optional<std::uint32_t>>> out;
  for (const auto& f : frames) {
    out.emplace_back();
    for (const auto& d : f.faces) out.back().push_back(d.cluster_id);
  }
  return out;
}

using Ids = std::vector<std::vector<std::optional<std::uint32_t>>>;
constexpr std::nullopt_t kNone = std::nullopt;

// Each case plants embeddings whose cosine distances are known, then compares the number of
// clusters and the id of every face. The three axes a, b and c are at distance 1 from one another.
// The vector a2 is longer than a and slightly turned, at a distance of about 0.0003, so it joins a
// only if length is ignored.
TEST(FaceClusters, PlantedEmbeddingsGiveTheExpectedPersons) {
  const std::vector<float> a{1, 0, 0}, b{0, 1, 0}, c{0, 0, 1}, a2{2, 0.05f, 0};
  struct Case {
    const char* name;
    std::vector<fv::FaceImageResult> frames;
    float threshold;
    std::size_t clusters;
    Ids ids;
  };
  // A person needs faces in three frames. Distance 2 is the largest there is, so at that threshold
  // only the one-face-per-frame rule can keep faces apart. The box at x = -90 keeps 10 x 100
  // pixels inside the frame, too few to count. At threshold 0, {1, 0.01, 0} is about 0.00005 away
  // and stays out, while {3, 0, 0} and {5, 0, 0} join. In the dense case c is seen first but only
  // twice, so it uses up no id: a gets 0 and b gets 1.
  const Case cases[] = {
      {"one person in two frames only: no cluster", {frame({face(a)}), frame({face(a)})}, 0.5f, 0, {{kNone}, {kNone}}},
      {"one person in three frames", {frame({face(a)}), frame({face(a2)}), frame({face(a)})}, 0.5f, 1, {{0}, {0}, {0}}},
      {"two faces of one frame never join, even at 2",
       {frame({face(a), face(a, 500)}), frame({face(a)}), frame({face(a)})},
       2.0f,
       1,
       {{0, kNone}, {0}, {0}}},
      {"a 10 x 10 face of a 1920 x 1080 frame is left out; 100 x 100 is kept",
       {frame({face(a, 0, 0, 10, 10), face(b)}), frame({face(a, 0, 0, 10, 10), face(b)}),
        frame({face(a, 0, 0, 10, 10), face(b)})},
       0.5f,
       1,
       {{kNone, 0}, {kNone, 0}, {kNone, 0}}},
      {"only the inside of a box partly outside counts",
       {frame({face(a, -90, 100, 100, 100)}), frame({face(a, -90, 100, 100, 100)}),
        frame({face(a, -90, 100, 100, 100)})},
       2.0f,
       0,
       {{kNone}, {kNone}, {kNone}}},
      {"threshold 0 links only the same direction",
       {frame({face({1, 0, 0})}), frame({face({3, 0, 0})}), frame({face({1, 0.01f, 0})}), frame({face({5, 0, 0})})},
       0.0f,
       1,
       {{0}, {0}, {kNone}, {0}}},
      {"dense ids by first appearance: sizes 2, 5, 3",
       {frame({face(c), face(a, 400), face(b, 700)}), frame({face(c), face(a, 400), face(b, 700)}),
        frame({face(a, 400), face(b, 700)}), frame({face(a, 400)}), frame({face(a, 400)})},
       0.1f,
       2,
       {{kNone, 0, 1}, {kNone, 0, 1}, {0, 1}, {0}, {0}}},
      {"an empty frame contributes nothing", {frame({face(a)}, 0, 0), frame({face(a)}), frame({face(a)})}, 0.5f, 0,
       {{kNone}, {kNone}, {kNone}}},
  };
  for (const Case& tc : cases) {
    // The table is const and clustering writes the ids into the frames it is given, so each case
    // works on a copy.
    auto frames = tc.frames;
    // Earlier ids are cleared first.
    for (auto& f : frames)
      for (auto& d : f.faces) d.cluster_id = 99;
    // The returned number counts the clusters that were kept; the ids themselves are written into
    // the frames.
    auto n = fv::cluster_face_results(frames, tc.threshold);
    ASSERT_TRUE(n.ok()) << tc.name << ": " << n.error();
    EXPECT_EQ(*n, tc.clusters) << tc.name;
    EXPECT_EQ(ids_of(frames), tc.ids) << tc.name;
  }
}

// A refused call must also leave no ids behind, so every face starts with the id 5 and must have
// none afterwards. A caller therefore cannot mistake ids from an earlier run for the result of a
// failed one.
TEST(FaceClusters, BadThresholdsAndEmbeddingsAreRefusedWithTheirText) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<fv::FaceImageResult> frames;
    float threshold;
    const char* text;
  };
  // The face number in a message counts through all frames and not within one: in the fourth case
  // the only face of the second frame is face 1. The first embedding sets the expected length,
  // which is why that message says 3 dimensions and expects 2.
  const Case cases[] = {
      {{frame({face({1, 0})})}, 2.5f, "Face cluster cosine distance threshold must be between 0 and 2: 2.5"},
      {{frame({face({1, 0})})}, -0.1f, "Face cluster cosine distance threshold must be between 0 and 2: -0.1"},
      {{frame({face({1, 0}), face({}, 400)})}, 0.5f, "Face embedding 1 is empty"},
      {{frame({face({1, 0})}), frame({face({1, 0, 0})})}, 0.5f, "Face embedding 1 has 3 dimensions; expected 2"},
      {{frame({face({nan, 0})})}, 0.5f, "Face embedding 0 contains non-finite values"},
      {{frame({face({0, 0})})}, 0.5f, "Face embedding 0 is a zero vector"},
  };
  for (const Case& tc : cases) {
    auto frames = tc.frames;
    for (auto& f : frames)
      for (auto& d : f.faces) d.cluster_id = 5;
    auto n = fv::cluster_face_results(frames, tc.threshold);
    ASSERT_FALSE(n.ok()) << tc.text;
    // The whole text is compared, including how the threshold is printed, so a change of wording
    // has to be made here too.
    EXPECT_EQ(n.error(), tc.text);
    for (const auto& f : frames)
      for (const auto& d : f.faces) EXPECT_FALSE(d.cluster_id.has_value()) << tc.text;
  }
  // The lower-level function takes embeddings and their frame numbers as two separate lists, so it
  // is called directly to give it lists of different lengths.
  const std::vector<std::vector<float>> two{{1, 0}, {0, 1}};
  const std::vector<std::size_t> one{0};
  auto r = brelvo::face_cluster::cluster_embeddings(two, one, 0.5f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Face clustering received 2 embeddings but 1 frame groups");
}

// A 200 × 100 picture: red on the left half, blue on the right.
fv::RgbImage halves() {
  fv::RgbImage img{200, 100, {}};
  img.rgb.resize(200 * 100 * 3);
  // The channel offset picks the colour: 0 is red for x below 100 and 2 is blue from there on. The
  // pixel at x = 150 in row 0 thus has its lit byte at 150 * 3 + 2 = 452.
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = 0; x < 200; ++x) img.rgb[(y * 200 + x) * 3 + (x < 100 ? 0 : 2)] = 255;
  return img;
}

// Covers the choice of face, the crop, the file names and the clean-up of earlier files. Faces,
// images and output files are tied together by position and id: the image at index i belongs to
// the frame at index i, and a file name carries the prefix and the cluster id.
TEST(FaceThumbnails, OnePerClusterFromItsBestFaceAndEarlierOnesReplaced) {
  TempDir dir;
  const fs::path img = dir.path / "frame.png";
  ASSERT_TRUE(fv::save_png(halves(), img).ok());
  const fs::path out = dir.path / "thumbs" / "nested";
  auto with_id = [](fv::FaceDetection f, std::uint32_t id) {
    f.cluster_id = id;
    return f;
  };
  // Cluster 7: the better face is on the right (blue); cluster 0 touches
  // the left edge, so its crop is cut at x = 0 and stretched.
  std::vector<fv::FaceImageResult> frames{
      frame({with_id(face({1}, 120, 20, 40, 40, 0.5f), 7), with_id(face({1}, -10, 30, 30, 30, 0.8f), 0)}, 200, 100),
      frame({with_id(face({1}, 150, 20, 40, 40, 0.9f), 7), with_id(face({1}, 50, 30, 30, 30, 0.8f), 0)}, 200, 100)};
  const std::vector<fs::path> images{img, img};
  fs::create_directories(out);
  // Three files are planted to show how narrow the clean-up is. Only the one with the prefix 42
  // and a cluster number goes; the notes file has no number and the last one has another prefix.
  std::ofstream(out / "42-cluster-0003.png") << "stale";
  std::ofstream(out / "42-cluster-notes.txt") << "kept";
  std::ofstream(out / "43-cluster-0000.png") << "another video";
  auto thumbs = fv::save_face_cluster_thumbnails(frames, images, out, "42");
  ASSERT_TRUE(thumbs.ok()) << thumbs.error();
  // The result is keyed by cluster id, with no entry for the unused ids 1 to 6. The id is padded
  // to four digits in the file name, so cluster 7 becomes 0007.
  ASSERT_EQ(thumbs->size(), 2u);
  EXPECT_EQ(thumbs->at(0), out / "42-cluster-0000.png");
  EXPECT_EQ(thumbs->at(7), out / "42-cluster-0007.png");
  EXPECT_FALSE(fs::exists(out / "42-cluster-0003.png"));
  EXPECT_TRUE(fs::exists(out / "42-cluster-notes.txt"));
  EXPECT_TRUE(fs::exists(out / "43-cluster-0000.png"));
  auto seven = fv::decode_image(thumbs->at(7));
  ASSERT_TRUE(seven.ok()) << seven.error();
  EXPECT_EQ(seven->width, 224u);
  EXPECT_EQ(seven->height, 224u);
  // The chosen face (score 0.9 at x 150) is wholly blue.
  const auto centre = (112u * 224 + 112) * 3;
  // The face spans x 150 to 190. Widened by the same factor as cluster 0's crop (30 to 36, so 40
  // to 48) it covers 146 to 194, still inside the blue half, so the middle pixel has no red in it.
  EXPECT_EQ(seven->rgb[centre + 2], 255);
  EXPECT_EQ(seven->rgb[centre + 0], 0);
  // Cluster 0's first face (equal scores keep the earlier one) is cut at the
  // left edge: crop x 0..23 (of the 36-pixel square) stretched, all red.
  auto zero = fv::decode_image(thumbs->at(0));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->width, 224u);
  // The face spans x -10 to 20, with its centre at 5. The 36-pixel square around it runs from -13
  // to 23, and what lies left of 0 is cut off. The output is still 224 wide, and the test reads
  // column 2 as well as the middle to show that no blank margin was left there.
  EXPECT_EQ(zero->rgb[centre + 0], 255);
  EXPECT_EQ(zero->rgb[(112u * 224 + 2) * 3 + 0], 255);  // the left column is the picture's x = 0

  // A second pass: the first pass's files of that prefix go.
  frames[0].faces[0].cluster_id.reset();
  // The first face of each frame is the one in cluster 7, so clearing both leaves cluster 0 as the
  // only one. Its file is written again, the file of cluster 7 has to disappear, and the other
  // prefix stays untouched.
  frames[1].faces[0].cluster_id.reset();
  auto again = fv::save_face_cluster_thumbnails(frames, images, out, "42");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 1u);
  EXPECT_FALSE(fs::exists(out / "42-cluster-0007.png"));
  EXPECT_TRUE(fs::exists(out / "42-cluster-0000.png"));
  EXPECT_TRUE(fs::exists(out / "43-cluster-0000.png"));

  // Two results with one image cannot be paired, and the message gives both counts.
  auto mismatch = fv::save_face_cluster_thumbnails(frames, std::vector<fs::path>{img}, out, "42");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "Face cluster thumbnail inputs do not match: 2 results and 1 images");
  const fs::path garbage = dir.path / "garbage.png";
  std::ofstream(garbage) << "not a png";
  auto bad = fv::save_face_cluster_thumbnails(frames, std::vector<fs::path>{garbage, garbage}, out, "42");
  ASSERT_FALSE(bad.ok());
  // Only the start of the message is fixed, up to the path and the colon. What follows is the
  // decoder's own text, which the test leaves open.
  EXPECT_EQ(bad.error().rfind("Failed to decode face input image " + garbage.string() + ": ", 0), 0u) << bad.error();
}

// Runs the vectorizer from model files to faces, then its refusals at load and per image, and last
// the index's layer over the same models. The faces found by the first extraction are kept and
// compared with what the layer finds.
TEST(FaceVectorizer, FindsTheBrightSquareAndRefusesModelsInTheWrongRole) {
  TempDir dir;
  const fs::path det = dir.path / "det.gguf", rec = dir.path / "rec.gguf";
  ASSERT_TRUE(embed_test::write_handmade_detector(det));
  ASSERT_TRUE(embed_test::write_handmade_recognizer(rec));
  // 640 × 480, black with a white square at (200, 100) of side 240.
  fv::RgbImage img{640, 480, std::vector<std::uint8_t>(640 * 480 * 3, 0)};
  // The bounds are half open: 100 + 240 = 340 and 200 + 240 = 440, so the last white pixel is at
  // (439, 339).
  for (std::uint32_t y = 100; y < 340; ++y)
    for (std::uint32_t x = 200; x < 440; ++x)
      for (int c = 0; c < 3; ++c) img.rgb[(y * 640 + x) * 3 + static_cast<std::uint32_t>(c)] = 255;
  const fs::path png = dir.path / "square.png";
  ASSERT_TRUE(fv::save_png(img, png).ok());

  auto v = fv::FaceVectorizer::load_files(det, rec, {});
  ASSERT_TRUE(v.ok()) << v.error();
  // The dimension comes from the recogniser, whose embeddings have eight values; each face below
  // must carry a vector of that length.
  EXPECT_EQ(v->dimension(), 8u);
  auto r = v->extract(png);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->width, 640u);
  EXPECT_EQ(r->height, 480u);
  ASSERT_FALSE(r->faces.empty());
  // The number of faces is left open, as several positions on the square may fire. What must hold
  // for each is that its centre lies on the square and that its width is twice kBoxHalf once
  // mapped back to picture pixels.
  for (const auto& f : r->faces) {
    const float cx = f.x + f.width / 2, cy = f.y + f.height / 2;
    EXPECT_GE(cx, 200.0f);
    EXPECT_LE(cx, 440.0f);
    EXPECT_GE(cy, 100.0f);
    EXPECT_LE(cy, 340.0f);
    EXPECT_NEAR(f.width, 2 * embed_test::kBoxHalf, 1e-3f);
    EXPECT_EQ(f.embedding.size(), 8u);
    EXPECT_GT(f.score, 0.5f);
  }

  struct Case {
    const char* name;
    fs::path det, rec;
    fv::FaceVectorizerOptions options;
    std::string text;
  };
  // The role is told from the dimension a model reports: the recogniser gives 8 and the detector
  // 0, and the messages quote that number. The options are, in order, the confidence threshold,
  // the detector size and the thread count; each of the last three cases breaks one and keeps both
  // model files valid.
  const Case cases[] = {
      {"a recogniser as the detector", rec, rec, {}, "Failed to load SCRFD face detector: expected face detector model at " + rec.string() + ", reported dimension 8"},
      {"a detector as the recogniser", det, det, {}, "Failed to load AuraFace recognizer: expected face recognition model at " + det.string() + ", reported dimension 0"},
      {"a missing detector", dir.path / "none.gguf", rec, {}, "Failed to load SCRFD face detector: model file not found: " + (dir.path / "none.gguf").string()},
      {"a threshold above 1", det, rec, {1.5f, 640, 0}, "Face confidence threshold must be between 0 and 1: 1.5"},
      {"a negative size", det, rec, {0.5f, -1, 0}, "Face detector size must be zero or positive: -1"},
      {"negative threads", det, rec, {0.5f, 640, -2}, "Face inference thread count must be zero or positive: -2"},
  };
  for (const Case& tc : cases) {
    auto bad = fv::FaceVectorizer::load_files(tc.det, tc.rec, tc.options);
    ASSERT_FALSE(bad.ok()) << tc.name;
    EXPECT_EQ(bad.error(), tc.text) << tc.name;
  }
  // Per image: a missing file and one that is not a picture.
  auto missing = v->extract(dir.path / "absent.png");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Face input image was not found: " + (dir.path / "absent.png").string());
  std::ofstream(dir.path / "broken.png") << "no";
  // The flag lets a caller tell a picture that cannot be decoded from other failures without
  // reading the message. It starts as false, so the check below proves that extract set it.
  bool undecodable = false;
  auto broken = v->extract(dir.path / "broken.png", &undecodable);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(undecodable);
  EXPECT_EQ(broken.error().rfind("Failed to decode face input image", 0), 0u) << broken.error();

  // The index's face layer, with the files found through the model
  // variables: an undecodable frame is a result to report, not a failure.
  ::setenv("BRELVO_SCRFD_MODEL", det.c_str(), 1);
  ::setenv("BRELVO_AURAFACE_MODEL", rec.c_str(), 1);
  // The variables are set before this point because load is given no paths and has to find both
  // files through them.
  auto layer = fv::make_face_models(nullptr);
  auto loaded = layer->load({});
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  auto skipped = (*loaded)->extract(dir.path / "broken.png");
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  // The same broken file that made the vectorizer fail is a successful result here, with the
  // reason in unreadable and no faces, so one bad frame need not end a run over many.
  ASSERT_TRUE(skipped->unreadable.has_value());
  EXPECT_TRUE(skipped->faces.empty());
  auto square = (*loaded)->extract(png);
  ASSERT_TRUE(square.ok());
  EXPECT_FALSE(square->unreadable.has_value());
  // The layer must find as many faces as the vectorizer did when used directly on the same
  // picture.
  EXPECT_EQ(square->faces.size(), r->faces.size());
  // A file that does not exist is still an error in the layer; only an undecodable one is turned
  // into a result.
  EXPECT_FALSE((*loaded)->extract(dir.path / "absent.png").ok());
}

}  // namespace
