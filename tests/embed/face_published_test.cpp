// The face converter on graphs built like the published exports
// (make_face_export.py --published: SCRFD-10G's detector with grouped and
// depthwise convolutions, Concat, a PAFPN neck resized through shape
// arithmetic, shared heads put channels last; an IResNet / MobileFaceNet
// recogniser): converted by scripts/convert_face_model.py and run by the
// library against that script's numpy evaluation of the ONNX graphs. Graphs
// a node list would compute wrongly (a convolution reading transposed
// values, a head reshaped in convolution order, a Resize to a size that is
// no whole multiple) are refused by the converter, naming the node.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "embed_fixture.hpp"
#include "face_model.h"
#include "testkit/shared_media.hpp"

namespace {

using embed_test::quoted;
using embed_test::read_floats;
using embed_test::run_command;
using embed_test::TempDir;
namespace oe = orvikembed;

constexpr int kDetectorSide = 64;
constexpr int kHeadAnchors = 2;

const char* const kFacePython = "/usr/bin/python3 ";

std::string face_convert_command(const std::filesystem::path& dir, const std::string& kind, const std::string& in,
                            const std::string& out, const std::string& extra) {
  return kFacePython + quoted(EMBED_FACE_CONVERTER) + " --kind " + kind + " --onnx " + quoted(dir / in) + " --out " +
         quoted(dir / out) + " " + extra;
}

// The exports, their numpy results and the converted files, made once for
// the build tree and shared by the suite's test processes (ctest starts one
// per test); the tests only read them.
class PublishedFaceGraphs : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string key = brelvo::testkit::python_script_bytes(
        {EMBED_TEST_DIR, std::filesystem::path(EMBED_FACE_CONVERTER).parent_path()});
    for (const std::string& c : commands("DIR")) key += c + '\n';
    dir_ = brelvo::testkit::shared_folder(key, [](const std::filesystem::path& d) {
      for (const std::string& c : commands(d))
        if (run_command(c) != 0) return false;
      return true;
    });
  }
  static std::vector<std::string> commands(const std::filesystem::path& d) {
    return {kFacePython + quoted(EMBED_TEST_DIR "/make_face_export.py") + " " + quoted(d) + " " +
                std::to_string(kDetectorSide) + " --published",
            face_convert_command(d, "scrfd", "det.onnx", "det.gguf", "--input-size 64"),
            face_convert_command(d, "arcface", "rec.onnx", "rec.gguf", ""),
            face_convert_command(d, "arcface", "rec.onnx", "rec16.gguf", "--type f16")};
  }
  void SetUp() override { ASSERT_FALSE(dir_.empty()) << "the exports or their conversion failed"; }
  static std::filesystem::path path(const char* name) { return dir_ / name; }

  static inline std::filesystem::path dir_;
};

TEST_F(PublishedFaceGraphs, TheDetectorsHeadsMatchTheNumpyEvaluation) {
  auto model = oe::load_face_model(path("det.gguf").c_str(), 2);
  ASSERT_NE(model, nullptr) << oe::last_error();
  std::vector<oe::NodeOutput> outs;
  ASSERT_TRUE(model->forward(oe::PlanarImage{kDetectorSide, kDetectorSide, 3, read_floats(path("det_input.f32"))}, outs))
      << oe::last_error();
  const std::vector<float> want = read_floats(path("det_expected.f32"));
  // The library lists score, box and landmarks per stride; the file holds
  // all scores, then all boxes, then all landmarks, each [A·c][y][x].
  ASSERT_EQ(outs.size(), 9u);
  const int strides[3] = {8, 16, 32};
  const int per_anchor[3] = {1, 4, 10};
  size_t at = 0;
  for (int kind = 0; kind < 3; ++kind) {
    for (int level = 0; level < 3; ++level) {
      const oe::NodeOutput& o = outs[static_cast<size_t>(level * 3 + kind)];
      EXPECT_EQ(o.w, kDetectorSide / strides[level]);
      EXPECT_EQ(o.h, kDetectorSide / strides[level]);
      ASSERT_EQ(o.c, kHeadAnchors * per_anchor[kind]);
      ASSERT_LE(at + o.values.size(), want.size());
      for (size_t k = 0; k < o.values.size(); ++k) {
        // f32 sums of a few hundred terms through about twenty layers
        ASSERT_NEAR(o.values[k], want[at + k], 1e-4f) << "stride " << strides[level] << " head " << kind << " value "
                                                      << k;
      }
      at += o.values.size();
    }
  }
  EXPECT_EQ(at, want.size());
}

TEST_F(PublishedFaceGraphs, TheRecognizerMatchesTheNumpyEvaluationInF32AndCloselyInF16) {
  const std::vector<float> want = read_floats(path("rec_expected.f32"));
  ASSERT_EQ(want.size(), 16u);
  for (const char* file : {"rec.gguf", "rec16.gguf"}) {
    auto model = oe::load_face_model(path(file).c_str(), 1);
    ASSERT_NE(model, nullptr) << oe::last_error();
    EXPECT_EQ(model->dim(), 16);
    std::vector<oe::NodeOutput> outs;
    ASSERT_TRUE(model->forward(oe::PlanarImage{112, 112, 3, read_floats(path("rec_input.f32"))}, outs))
        << oe::last_error();
    ASSERT_EQ(outs.size(), 1u);
    ASSERT_EQ(outs[0].values.size(), want.size());
    // f16 kernels round each weight to 11 bits
    const float tol = std::string(file) == "rec.gguf" ? 1e-4f : 2e-2f;
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(outs[0].values[k], want[k], tol) << file << " value " << k;
  }
}

TEST(PublishedFaceGraphRefusals, GraphsANodeListWouldComputeWronglyAreRefusedNamingTheNode) {
  TempDir dir;
  ASSERT_EQ(run_command(kFacePython + quoted(EMBED_TEST_DIR "/make_face_export.py") + " " + quoted(dir.path) +
                        " --refusals"),
            0);
  struct Case {
    const char* name;
    const char* says;
  };
  const Case cases[] = {
      {"conv_after_transpose", "reshaped or transposed"},
      {"per_channel_after_transpose", "reshaped or transposed"},
      {"transpose_not_channels_last", "does not put the channels last"},
      {"resize_to_own_size", "does not scale by one whole factor"},
      {"resize_to_computed_size", "neither constant scales nor the size of another value"},
      {"dilated", "dilated convolution"},
      {"head_without_transpose", "without putting its channels last"},
  };
  // One Python for every case: the converter's command line run in turn,
  // each case's exit status and message on a line of the log.
  const std::filesystem::path driver = dir.path / "drive.py";
  {
    std::ofstream py(driver);
    py << "import contextlib, io, os, sys\n"
          "sys.path.insert(0, os.path.dirname(sys.argv[1]))\n"
          "import convert_face_model as c\n"
          "d = sys.argv[2]\n"
          "for case in sys.argv[3:]:\n"
          "    err = io.StringIO()\n"
          "    with contextlib.redirect_stderr(err):\n"
          "        rc = c.main(['--kind', 'scrfd', '--onnx', f'{d}/bad_{case}.onnx', '--out', f'{d}/{case}.gguf',\n"
          "                     '--strides', '8'])\n"
          "    print(case, rc, err.getvalue().strip().replace('\\n', ' '))\n";
  }
  std::string cmd = kFacePython + quoted(driver) + " " + quoted(EMBED_FACE_CONVERTER) + " " + quoted(dir.path);
  for (const Case& c : cases) cmd += std::string(" ") + c.name;
  ASSERT_EQ(run_command(cmd + " > " + quoted(dir.path / "log")), 0);
  std::ifstream log(dir.path / "log");
  std::map<std::string, std::string> said;
  for (std::string line; std::getline(log, line);) said[line.substr(0, line.find(' '))] = line;
  for (const Case& c : cases) {
    ASSERT_TRUE(said.count(c.name)) << c.name;
    const std::string& line = said[c.name];
    EXPECT_EQ(line.find(std::string(c.name) + " 1 "), 0u) << line;
    EXPECT_NE(line.find(c.says), std::string::npos) << line;
    EXPECT_FALSE(std::filesystem::exists(dir.path / (std::string(c.name) + ".gguf"))) << c.name;
  }
}

}  // namespace
