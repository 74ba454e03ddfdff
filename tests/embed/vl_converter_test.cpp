// The vision-language model's converter: a tiny random LFM2-VL checkpoint
// in the publisher's layout (make_vl_checkpoint.py: config.json,
// model.safetensors, tokenizer.json) converted by scripts/convert_vl_model.py
// and opened by the library, against that script's numpy pass over the
// checkpoint itself: the projected rows of a frame, the logits after every
// id of a prompt (prefill and single steps), the tokenizer's merges; the
// default q8_0 conversion close to it; the converter's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "embed_fixture.hpp"
#include "orvikembed.h"
#include "testkit/shared_media.hpp"
#include "vl_model.h"

namespace {

namespace fs = std::filesystem;
using embed_test::quoted;
using embed_test::read_floats;
using embed_test::run_command;
using embed_test::TempDir;

constexpr int32_t kFrameSide = 28;  // four patches of 7 a side, scaled from the checkpoint's 2 × 2 grid
const char* const kVlPython = "/usr/bin/python3 ";

std::string vl_convert_command(const fs::path& dir, const std::string& suffix, const std::string& extra) {
  return kVlPython + quoted(EMBED_VL_CONVERTER) + " --checkpoint " + quoted(dir) + " --model " +
         quoted(dir / ("lm" + suffix + ".gguf")) + " --mmproj " + quoted(dir / ("mmproj" + suffix + ".gguf")) + " " +
         extra;
}

class VlCheckpoint : public testing::Test {
 protected:
  // The checkpoint, both conversions and the numpy pass are made once for
  // the build tree and shared by the suite's test processes (ctest starts
  // one per test); the tests only read them.
  static void SetUpTestSuite() {
    std::mt19937 rng(7);
    pixels_.resize(static_cast<size_t>(kFrameSide) * kFrameSide * 3);
    for (auto& p : pixels_) p = static_cast<uint8_t>(rng() & 0xFF);
    std::string key =
        brelvo::testkit::python_script_bytes({EMBED_TEST_DIR, fs::path(EMBED_VL_CONVERTER).parent_path()});
    for (const std::string& c : commands("DIR")) key += c + '\n';
    key.append(pixels_.begin(), pixels_.end());
    dir_ = brelvo::testkit::shared_folder(key, [](const fs::path& d) {
      std::ofstream(d / "px.raw", std::ios::binary)
          .write(reinterpret_cast<const char*>(pixels_.data()), static_cast<std::streamsize>(pixels_.size()));
      for (const std::string& c : commands(d))
        if (run_command(c) != 0) return false;
      return true;
    });
  }
  static std::vector<std::string> commands(const fs::path& d) {
    const std::string script = kVlPython + quoted(EMBED_TEST_DIR "/make_vl_checkpoint.py") + " " + quoted(d);
    return {script + " " + quoted(d / "px.raw") + " 28 " + ids_text(),
            vl_convert_command(d, "", "--type f32 --image-size 28"), vl_convert_command(d, "-q8", "--image-size 28")};
  }
  void SetUp() override {
    ASSERT_FALSE(dir_.empty()) << "the checkpoint, its conversion or the numpy pass failed";
    // The reference is exact: the cache keeps full precision.
    setenv("ORVIKASR_KV_QUANT", "f32", 1);
  }
  void TearDown() override { unsetenv("ORVIKASR_KV_QUANT"); }

  static std::unique_ptr<orvikembed::VlModel> open(const std::string& suffix) {
    return orvikembed::VlModel::load((dir_ / ("lm" + suffix + ".gguf")).c_str(),
                                     (dir_ / ("mmproj" + suffix + ".gguf")).c_str(), 1);
  }
  // <|startoftext|> <|im_start|> "hell" o <|image_start|> <|image_end|> ! <|im_end|>
  static const std::vector<int32_t>& ids() {
    static const std::vector<int32_t> v{259, 260, 258, 111, 262, 263, 33, 261};
    return v;
  }
  static std::string ids_text() {
    std::string s;
    for (int32_t id : ids()) s += (s.empty() ? "" : ",") + std::to_string(id);
    return s;
  }

  // The shared folder: only read.
  static inline fs::path dir_;
  static inline std::vector<uint8_t> pixels_;
};

TEST_F(VlCheckpoint, TheFramesRowsMatchTheNumpyPassOfTheCheckpoint) {
  const std::vector<float> want = read_floats(dir_ / "rows.f32");
  for (const char* suffix : {"", "-q8"}) {
    SCOPED_TRACE(*suffix ? "q8_0" : "f32");
    auto m = open(suffix);
    ASSERT_NE(m, nullptr) << orvikembed_last_error();
    ASSERT_EQ(m->width(), 32);
    std::vector<float> rows;
    ASSERT_TRUE(m->encode_frame({pixels_.data(), kFrameSide, kFrameSide, kFrameSide * 3}, rows)) << orvikembed_last_error();
    ASSERT_EQ(rows.size(), want.size());  // 4 rows of 32
    // f32: sums of at most 64 terms; q8_0 / f16 weights keep 8 to 11 bits
    const float tol = *suffix ? 5e-2f : 1e-4f;
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_NEAR(rows[i], want[i], tol) << "value " << i;
  }
}

TEST_F(VlCheckpoint, TheLogitsMatchTheNumpyPassAfterPrefillAndEachStep) {
  const std::vector<float> want = read_floats(dir_ / "logits.f32");
  for (const char* suffix : {"", "-q8"}) {
    SCOPED_TRACE(*suffix ? "q8_0" : "f32");
    auto m = open(suffix);
    ASSERT_NE(m, nullptr) << orvikembed_last_error();
    const auto v = static_cast<size_t>(m->vocab_size());
    ASSERT_EQ(v, 267u);  // the tokenizer's 264 tokens and the table's three unused rows
    ASSERT_EQ(want.size(), ids().size() * v);
    const size_t prefill = 3;
    std::vector<std::vector<float>> got;
    ASSERT_TRUE(m->logits(ids(), prefill, got)) << orvikembed_last_error();
    ASSERT_EQ(got.size(), ids().size() - prefill + 1);
    const float tol = *suffix ? 0.15f : 1e-4f;  // logits up to about 5
    for (size_t r = 0; r < got.size(); ++r) {
      const size_t pos = prefill - 1 + r;
      for (size_t j = 0; j < v; ++j) ASSERT_NEAR(got[r][j], want[pos * v + j], tol) << "position " << pos << " token " << j;
    }
  }
}

TEST_F(VlCheckpoint, TheTokenizersMergesAndControlTokensCarryOver) {
  auto m = open("");
  ASSERT_NE(m, nullptr) << orvikembed_last_error();
  // h e -> he, l l -> ll, he ll -> hell; "o" and " " stay bytes
  EXPECT_EQ(m->encode_text("hello"), (std::vector<int32_t>{258, 111}));
  // the space goes with the word after it, as byte 32's character
  EXPECT_EQ(m->encode_text("hell hello"), (std::vector<int32_t>{258, 32, 258, 111}));
}

TEST(VlCheckpointRefusals, CheckpointsTheLibraryCannotRunAreRefusedWithTheReason) {
  TempDir dir;
  const fs::path& d = dir.path;
  ASSERT_EQ(run_command(kVlPython + quoted(EMBED_TEST_DIR "/make_vl_checkpoint.py") + " " + quoted(d)), 0);
  struct Case {
    const char* name;
    std::string extra;
    const char* says;
  };
  const Case cases[] = {
      {"an image that is no multiple of two patches", "--image-size 21", "not a multiple"},
      {"fewer patches than the position grid", "--image-size 0", "fewer patches"},
  };
  for (const Case& c : cases) {
    const fs::path log = d / "log";
    EXPECT_NE(run_command(vl_convert_command(d, "", c.extra) + " 2> " + quoted(log)), 0) << c.name;
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(c.says), std::string::npos) << c.name << ": " << text;
    EXPECT_FALSE(fs::exists(d / "lm.gguf")) << c.name;
  }
}

}  // namespace
