// The two models of the analysis helper against independent numpy passes
// (reference_models.py) on files written by the test: the audio tagger on a
// window longer than its time positions and on one shorter than a patch, the
// emotion classifier on speech; and the refusals of files that do not fit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "analysis_fixture.hpp"
#include "audio_tagger.hpp"
#include "emotion_classifier.hpp"
#include "testkit/testkit.hpp"

namespace {
namespace fs = std::filesystem;
using namespace brelvo;

// The generator starts from a fixed seed, so a given n yields the same samples on every run, and
// the model and the numpy pass can be fed one shared vector.
std::vector<float> tone_and_noise(std::size_t n) {
  std::vector<float> pcm(n);
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, which is well defined and is what keeps the sequence
    // going.
    seed = seed * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly, so dividing by 2^24 gives 0 up to
    // just below 1 and the subtraction centres the noise on zero.
    const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    // The sum stays within about 0.35 of zero: 0.3 from the sine and at most 0.05 from the noise.
    pcm[i] = 0.3f * std::sin(0.07f * static_cast<float>(i)) + 0.1f * noise;
  }
  return pcm;
}

// The model keeps its random head, so all 527 scores depend on the weights and a mistake in one
// layer is likely to show in the comparison.
TEST(AnalysisModels, TheTaggerMatchesTheNumpyPass) {
  testkit::TempDir dir;
  const fs::path path = dir / "tagger.gguf";
  ASSERT_TRUE(analysis_test::tagger_model().write(path));
  auto tagger = analysis::AudioTagger::load(path.string());
  ASSERT_TRUE(tagger) << tagger.error();
  for (std::size_t n : {24000u, 800u}) {  // 9 patches cut to the 8 positions; less than one patch
    SCOPED_TRACE(n);
    const auto pcm = tone_and_noise(n);
    const auto scores = (*tagger)->window_scores(pcm);
    const auto ref = analysis_test::reference("tagger", path, pcm, dir.path());
    // Both sizes are asserted first because the loop below indexes the two vectors together.
    ASSERT_EQ(scores.size(), 527u);
    ASSERT_EQ(ref.size(), 527u);
    double worst = 0.0;
    // Only the largest difference is kept, so a mismatch is reported once per length instead of up
    // to 527 times.
    for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(double(scores[i]) - ref[i]));
    EXPECT_LT(worst, 1e-4);
  }
}

TEST(AnalysisModels, TheEmotionClassifierMatchesTheNumpyPass) {
  testkit::TempDir dir;
  const fs::path path = dir / "emotion.gguf";
  ASSERT_TRUE(analysis_test::emotion_model().write(path));
  auto classifier = analysis::EmotionClassifier::load(path.string(), 2);
  ASSERT_TRUE(classifier) << classifier.error();
  EXPECT_EQ((*classifier)->labels(), analysis_test::kEmotionLabels);
  const auto pcm = tone_and_noise(12000);
  auto scores = (*classifier)->classify(pcm);
  ASSERT_TRUE(scores) << scores.error();
  const auto ref = analysis_test::reference("emotion", path, pcm, dir.path());
  ASSERT_EQ(ref.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(scores->probabilities[i], ref[i], 1e-4) << i;
  // The reported class must be the position of the largest reference probability, counted from the
  // start of the label list.
  EXPECT_EQ(scores->best, static_cast<std::size_t>(std::max_element(ref.begin(), ref.end()) - ref.begin()));
  EXPECT_FALSE((*classifier)->classify(std::vector<float>(100, 0.1f)));  // shorter than one frame
}

// Each row spoils one property of an otherwise loadable tagger, so the exact error text shows
// which check refused it.
TEST(AnalysisModels, FilesThatDoNotFitAreRefusedWithTheirReason) {
  testkit::TempDir dir;
  struct Row {
    const char* what;
    orvikasr_testkit::GgufModel model;
    const char* reason;
  };
  analysis_test::TaggerShape odd;
  // 24 bands divided by 16 leave a remainder of 8, so the bands cannot be cut into whole patches.
  odd.n_mels = 24;  // not a multiple of the patch
  std::vector<Row> rows;
  rows.push_back({"bands", analysis_test::tagger_model(odd), "n_mels 24 is not a multiple of the patch size 16"});
  rows.push_back({"head", analysis_test::tagger_model().drop_tensor("head.weight"), "the model lacks the tensor head.weight"});
  // Only the metadata changes here; the tensors are still those of two layers. The expected text
  // shows the count being refused by its range, not by a search for a missing layer.
  rows.push_back({"layers", analysis_test::tagger_model().set_u32("audio_tagger.block_count", 3000000),
                  "audio_tagger.block_count = 3000000 lies outside 0..64"});
  // The joint query, key and value matrix needs 3 * 32 = 96 outputs for an embedding of 32. The
  // spoiled block is the second of two, so the shape check has to reach past the first.
  rows.push_back({"shape", analysis_test::tagger_model().reshape_tensor("blk.1.attn_qkv.weight", {32, 32}),
                  "tensor blk.1.attn_qkv.weight has shape [32, 32], expected [32, 96]"});
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path p = dir / (std::string(r.what) + ".gguf");
    ASSERT_TRUE(r.model.write(p));
    auto t = analysis::AudioTagger::load(p.string());
    // The error may be read only once the load is known to have failed, hence the assertion before
    // it.
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), r.reason);
  }
  const fs::path no_labels = dir / "nolabels.gguf";
  ASSERT_TRUE(analysis_test::emotion_model().drop_key("emotion.labels").write(no_labels));
  auto e = analysis::EmotionClassifier::load(no_labels.string(), 1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "the model lacks the text list emotion.labels");
  // The text begins with the four letters of the GGUF magic, so a check of those alone would let
  // it through.
  testkit::write_file(dir / "junk.gguf", "GGUF but not really");
  EXPECT_FALSE(analysis::AudioTagger::load((dir / "junk.gguf").string()));
}

}  // namespace

namespace {

// A result of 0 means that the command ran and exited with success; the callers compare with
// nothing else.
int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// The steps build on each other: exports are written, converted, compared with the expected
// tensors, then loaded and run.
TEST(AnalysisConverter, SyntheticOnnxExportsBecomeFilesTheHelperRunsLikeNumpy) {
  testkit::TempDir dir;
  const std::string d = dir.path().string();
  // The quote opened here is closed by each command right after the script's path.
  const std::string py = "/usr/bin/python3 '";
  ASSERT_EQ(shell(py + AUDIO_ANALYSIS_TEST_DIR "/make_analysis_exports.py' '" + d + "'"), 0);
  for (const char* kind : {"tagger", "emotion"}) {
    // The output is named after its kind because the tensor check and both loads below open
    // tagger.gguf and emotion.gguf.
    ASSERT_EQ(shell(py + AUDIO_ANALYSIS_CONVERTER "' --kind " + kind + " --heads 4 --onnx '" + d + "/" + kind +
                    ".onnx' --out '" + d + "/" + kind + ".gguf'"),
              0)
        << kind;
  }
  // The tensors the exports say the files must hold (the batch norm folded,
  // the positional convolution's weight norm rebuilt, anonymous linear
  // weights found).
  EXPECT_EQ(shell(py + AUDIO_ANALYSIS_TEST_DIR "/check_converted.py' '" + d + "/expected.npz' '" + d + "/tagger.gguf' '" +
                  d + "/emotion.gguf'"),
            0);
  const auto pcm = tone_and_noise(16000);
  auto tagger = analysis::AudioTagger::load(d + "/tagger.gguf");
  ASSERT_TRUE(tagger) << tagger.error();
  const auto scores = (*tagger)->window_scores(pcm);
  // The reference reads the converted file too, so this comparison covers the inference only;
  // whether the conversion kept the weights is settled by the tensor check above.
  const auto ref = analysis_test::reference("tagger", dir / "tagger.gguf", pcm, dir.path());
  ASSERT_EQ(scores.size(), ref.size());
  // The assertion stops at the first class that differs, while the four emotion values below are
  // each reported.
  for (std::size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(scores[i], ref[i], 1e-4) << i;
  auto classifier = analysis::EmotionClassifier::load(d + "/emotion.gguf", 2);
  ASSERT_TRUE(classifier) << classifier.error();
  auto probs = (*classifier)->classify(pcm);
  ASSERT_TRUE(probs) << probs.error();
  const auto eref = analysis_test::reference("emotion", dir / "emotion.gguf", pcm, dir.path());
  ASSERT_EQ(eref.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(probs->probabilities[i], eref[i], 1e-4) << i;
}

}  // namespace
