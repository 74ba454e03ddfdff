/*
 * Makes the scene tests' inputs by running ffmpeg or filling BGR buffers in memory, runs Python
 * scripts for their output, and checks the shape of stored vectors. Both video makers create the
 * output's folder first, then pass an argument list through one ffmpeg helper. That helper and the
 * Python runner record a gtest failure themselves besides reporting it in the return value, so the
 * tool's error text shows even when a caller ignores the result.
 */
#include "scenes_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/process.hpp"

namespace scenes_test {
namespace fs = std::filesystem;

namespace {
bool ffmpeg(std::vector<std::string> args) {
  // The shared options go in front, so callers list only inputs, filters and the output. -y
  // overwrites a file that is already there, and -nostdin keeps ffmpeg from reading the test's
  // input.
  args.insert(args.begin(), {"ffmpeg", "-y", "-nostdin", "-loglevel", "error"});
  auto r = brelvo::process::run_capture(args);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_text : r.error());
  return r && r->status.success();
}
}  // namespace

bool make_cut_video(const fs::path& out) {
  fs::create_directories(out.parent_path());
  std::vector<std::string> args;
  // The filter graph names inputs by position: the four colours are 0 to 3, testsrc2 is 4 and the
  // tone is 5. Adding or removing a colour shifts the numbers used below.
  for (const char* c : {"0xdd2222", "0x101080", "0x20c020", "0x808080"}) {
    args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("color=c={}:s=320x180:r=25:d=1.6", c)});
  }
  args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc2=s=96x64:r=25:d=6.4", "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=6.4", "-filter_complex",
                           "[0][1][2][3]concat=n=4:v=1:a=0[bg];[bg][4]overlay=x='20+t*30':y=40[v]", "-map", "[v]",
                           "-map", "5", "-c:v", "libx264", "-crf", "16", "-pix_fmt", "yuv420p", "-c:a", "aac", "-t",
                           "6.4", out.string()});
  return ffmpeg(args);
}

bool make_pattern_video(const fs::path& out, int width, int height, int rate, double seconds) {
  fs::create_directories(out.parent_path());
  return ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=s={}x{}:r={}:d={}", width, height, rate, seconds), "-c:v",
                 "libx264", "-pix_fmt", "yuv420p", out.string()});
}

std::vector<std::uint8_t> solid_frame(std::uint32_t width, std::uint32_t height, std::uint8_t b, std::uint8_t g,
                                      std::uint8_t r) {
  std::vector<std::uint8_t> out(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < out.size(); i += 3) {
    out[i] = b;
    out[i + 1] = g;
    out[i + 2] = r;
  }
  return out;
}

std::vector<std::uint8_t> noise_frame(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::vector<std::uint8_t> out(std::size_t{width} * height * 3);
  // A xorshift state of 0 would stay 0 and give a black frame; the added 1 lets seed 0 start at 1.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

std::string run_reference(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(SCENES_TEST_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = brelvo::process::run_capture(argv);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_text : r.error());
  return r && r->status.success() ? r->stdout_text : std::string();
}

bool unit_head_zero_tail(const std::string& vector_json, std::size_t head, std::size_t width, std::string& why) {
  auto values = brelvo::json::parse(vector_json);
  if (!values || values->size() != width) {
    why = "not a list of " + std::to_string(width) + " values: " + vector_json.substr(0, 80);
    return false;
  }
  double h = 0, tail = 0;
  for (std::size_t i = 0; i < values->size(); ++i) {
    const double v = (*values)[i].get<double>();
    (i < head ? h : tail) += v * v;
  }
  // The sums are of squares, so unit length gives 1 without a root. The head may be off by 1e-4
  // for rounding, but the tail must be exactly zero.
  if (std::fabs(h - 1.0) > 1e-4 || tail != 0.0) {
    why = "head energy " + std::to_string(h) + ", tail energy " + std::to_string(tail);
    return false;
  }
  return true;
}

}  // namespace scenes_test
