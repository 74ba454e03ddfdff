// WeMM's picture preparation against wemm_picture_reference.py, a numpy pass
// of the published pipeline (the qwen-vl-utils reader, then Qwen's image
// processor, both resizing with PIL's bicubic filter): the prepared pixels,
// to the 8-bit value, on a table of pictures that need resizing in each way
// the budgets and the rounding of sides to whole tokens can ask, of every PNG
// colour type and its transparency; and the picture the pipeline refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "embed_fixture.hpp"
#include "orvikembed.h"
#include "wemm_picture.h"

namespace {

namespace fs = std::filesystem;
using embed_test::quoted;
using embed_test::run_command;
using embed_test::TempDir;

// The published model's tokens: 16-pixel patches merged 2 × 2.
constexpr int32_t kSide = 32;

struct Case {
  const char* name;
  int32_t width, height;
  const char* kind;  // the PNG's colour type, as the script names it
  const char* shows;
};

const Case kCases[] = {
    {"wide", 1000, 120, "rgb", "both sides rounded to whole tokens, shrinking across and stretching down"},
    {"tall", 90, 700, "rgba", "an alpha channel laid on white"},
    {"tiny", 20, 13, "grey", "below the reader's 4 tokens, then below the processor's 64: two enlargements"},
    {"huge", 2400, 1800, "rgb", "beyond the budget: scaled down at its aspect, the filter widened"},
    {"half", 80, 48, "rgb", "sides of 2.5 and 1.5 tokens, rounded to even as Python rounds"},
    {"exact", 512, 384, "rgb", "whole tokens within the budget: left as it is"},
    {"grey_alpha", 300, 200, "grey_alpha", "a grey picture's alpha dropped, as PIL's conversion drops it"},
    {"palette", 200, 150, "palette", "palette entries' transparency dropped"},
    {"extreme", 6400, 30, "rgb", "more than 200 times as wide as it is tall: refused"},
};

std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WemmPicture, PicturesArePreparedAsThePublishedReaderAndProcessorPrepareThem) {
  TempDir dir;
  std::string cmd = "/usr/bin/python3 " + quoted(EMBED_TEST_DIR "/wemm_picture_reference.py") + " " + quoted(dir.path) +
                    " " + std::to_string(kSide) + " " + std::to_string(orvikembed::wemm_picture::kMaxTokens);
  for (const Case& c : kCases) {
    cmd += " " + std::string(c.name) + ":" + std::to_string(c.width) + ":" + std::to_string(c.height) + ":" + c.kind;
  }
  ASSERT_EQ(run_command(cmd), 0) << cmd;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.shows);
    const fs::path png = dir.path / (std::string(c.name) + ".png");
    orvikembed::RgbImage got;
    const bool ok = orvikembed::wemm_picture::prepare(png.c_str(), kSide, got);
    if (fs::exists(dir.path / (std::string(c.name) + ".refused"))) {
      EXPECT_FALSE(ok);
      EXPECT_NE(std::string(orvikembed_last_error()).find("more than 200 times as long as it is wide"),
                std::string::npos)
          << orvikembed_last_error();
      continue;
    }
    ASSERT_TRUE(ok) << orvikembed_last_error();
    int32_t height = 0, width = 0;
    std::ifstream(dir.path / (std::string(c.name) + ".size")) >> height >> width;
    ASSERT_EQ(got.height, height);
    ASSERT_EQ(got.width, width);
    EXPECT_EQ(got.width % kSide, 0);
    EXPECT_EQ(got.height % kSide, 0);
    EXPECT_LE(int64_t{got.width} * got.height, orvikembed::wemm_picture::kMaxTokens * kSide * kSide);
    // Both sides compute PIL's fixed-point sums: the same 8-bit values.
    const std::vector<uint8_t> want = read_bytes(dir.path / (std::string(c.name) + ".want"));
    ASSERT_EQ(got.pixels.size(), want.size());
    size_t differing = 0, first = want.size();
    for (size_t i = 0; i < want.size(); ++i) {
      if (got.pixels[i] != want[i]) {
        if (differing++ == 0) first = i;
      }
    }
    EXPECT_EQ(differing, 0u) << "first at value " << first << ": " << int{got.pixels[first]} << " for "
                             << int{want[first]};
  }
}

}  // namespace
