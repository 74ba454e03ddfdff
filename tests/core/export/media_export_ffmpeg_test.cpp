// The media export's own ffmpeg runs: no banner, a failure told by ffmpeg's
// last meaningful line (not its whole standard error), and odd picture
// sizes made even for the H.264 encoder.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checked_source.hpp"
#include "common/process.hpp"
#include "core/export/frame_export.hpp"
#include "core/export/media_export.hpp"
#include "generated_media.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::export_media {
namespace {

namespace fs = std::filesystem;

// Asks for the first video stream alone, so index 0 of the JSON is the picture even in a file with
// sound. When ffprobe cannot be run the size is 0x0, which matches no expected size.
std::pair<int, int> picture_size(const fs::path& file) {
  auto r = process::run_capture({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "stream=width,height", "-of", "json", file.string()});
  EXPECT_TRUE(r && r->status.success());
  if (!r) return {0, 0};
  const auto j = nlohmann::json::parse(r->stdout_text);
  return {j["streams"][0]["width"], j["streams"][0]["height"]};
}

// A request that keeps 0.2 to 0.9 seconds, inside the one-second clips of these tests. The format
// is the output's extension without its dot, "mp4" for "cut.mp4", so the output name must have an
// extension.
ExportMediaRequest cut(const fs::path& source, const fs::path& output) {
  ExportMediaRequest r;
  r.media_file_path = source.string();
  r.output_file_path = output.string();
  r.mode = ExportMode::Highlight;
  r.segments = {{"0.2", "0.9"}};
  r.format = output.extension().string().substr(1);
  return r;
}

// The table fixes which line is chosen. A closing "Conversion failed!" is passed over for the line
// before it, a component's memory address and a carriage return are dropped, and text of blanks
// gives an empty line. After a signal, both remaining lines are kept. A line of 2000 characters is
// cut to 512.
TEST(FfmpegFailureLine, TheLastLineThatSaysWhy) {
  struct Case {
    std::string stderr_text;
    std::string line;
  };
  const std::string banner =
      "ffmpeg version 5.1 Copyright (c) 2000-2022 the FFmpeg developers\n  built with gcc 12\n"
      "  configuration: --prefix=/usr --enable-gpl\n  libavutil      57. 28.100 / 57. 28.100\n";
  for (const auto& c : std::vector<Case>{
           {banner + "Input #0, mov,mp4, from 'a.mp4':\n  Duration: 00:00:01.00\n    Stream #0:0: Video: h264\n"
                     "Stream mapping:\n  Stream #0:0 -> #0:0 (h264 (native) -> h264 (libx264))\n"
                     "[libx264 @ 0x55e42a41aa40] width not divisible by 2 (641x361)\n"
                     "Error initializing output stream 0:0 -- Error while opening encoder\nConversion failed!\n",
            "Error initializing output stream 0:0 -- Error while opening encoder"},
           {"[h264_vaapi @ 0x7f00aa] No VA display found for device /dev/dri/renderD128.\r\n", 
            "[h264_vaapi] No VA display found for device /dev/dri/renderD128."},
           {"frame=   10 fps=0.0 q=-1.0 size=       0kB\nExiting normally, received signal 2.\n",
            "frame=   10 fps=0.0 q=-1.0 size=       0kB\nExiting normally, received signal 2."},
           {"   \n", ""},
           {std::string(2000, 'x') + "\n", std::string(512, 'x')},
       }) {
    EXPECT_EQ(ffmpeg_render::failure_line(c.stderr_text), c.line);
  }
}

class MediaExportFfmpeg : public ::testing::Test {
 protected:
  // Resolves symbolic links in the temporary path, because the tests compare whole error messages
  // that contain it.
  void SetUp() override { base = fs::canonical(tmp.path()); }
  // Writes a shell script that stands in for ffmpeg and makes it executable. The name is fixed, so
  // a second call in the same test would replace the first script.
  fs::path fake(const std::string& body) {
    const fs::path p = base / "fake-ffmpeg";
    testkit::write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  testkit::TempDir tmp;
  fs::path base;
};

TEST_F(MediaExportFfmpeg, AFailureCarriesFfmpegsLineNotItsBanner) {
  const fs::path src = base / "a.mp4";
  // The one-second clip the other export suites use too (made once for all).
  ASSERT_TRUE(export_test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-f", "lavfi", "-i",
                                        "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:v", "libx264",
                                        "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                                       src));
  // ffmpeg's banner alone is some 3.7 KB: a fake that prints one unless told
  // not to, then fails.
  const fs::path args = base / "args";
  // The script records its arguments one per line, which lets the test look for the flag itself.
  // Its case pattern puts spaces around the list, so the flag is found as a whole word even at
  // either end. The filler and the two error lines go to standard error, and exit 1 makes the run
  // a failure.
  const auto ffmpeg = fake("printf '%s\\n' \"$@\" > '" + args.string() +
                           "'\ncase \" $* \" in *' -hide_banner '*) ;; *) head -c 3700 /dev/zero | tr '\\0' b >&2;; esac\n"
                           "echo '[libx264 @ 0x5599] width not divisible by 2 (641x361)' >&2\n"
                           "echo 'Conversion failed!' >&2\nexit 1\n");
  auto r = export_media_with_progress(export_test::source_of(src.string()), cut(src, base / "cut.mp4"), {},
                                      export_guard::ExportGuard::anywhere(),
                                      ffmpeg_render::RenderTools{ffmpeg, std::nullopt});
  // Of the script's output, the filler would show if the flag were missing, "Conversion failed!"
  // is skipped, and "@ 0x5599" is taken out of the component's name.
  EXPECT_EQ(r.error(), "ffmpeg export failed for " + src.string() + ": [libx264] width not divisible by 2 (641x361)");
  // The line break in the search text ends the recorded argument, so a longer argument starting
  // the same way would not match.
  EXPECT_NE(testkit::read_file(args).find("-hide_banner\n"), std::string::npos);

  // The real ffmpeg refusing a bit rate: one short line.
  auto request = cut(src, base / "bad.mp4");
  // No tools are passed from here on, so this is the installed ffmpeg with its real wording. The
  // test therefore checks the shape of the message: one line, nothing from the banner, and a size
  // with room for the 512-character cap and the prefix naming the source.
  request.bitrate = "no-such-rate";
  r = export_media_with_progress(export_test::source_of(src.string()), request, {},
                                 export_guard::ExportGuard::anywhere());
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().size(), 600u) << r.error();
  EXPECT_EQ(r.error().find("configuration:"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find('\n'), std::string::npos) << r.error();

  // The frame export too.
  export_media::ExportVideoFrameRequest frame{src.string(), base.string(), 0.5, std::nullopt};
  // Given the same failing script, the frame export must pick the same line; only its prefix
  // differs.
  auto png = export_frame::export_video_frame(export_test::source_of(src.string()), frame,
                                              export_guard::ExportGuard::anywhere(), ffmpeg);
  EXPECT_EQ(png.error(), "Failed to export frame for " + src.string() + ": [libx264] width not divisible by 2 (641x361)");
}

// The source is made as yuv444p because libx264 refuses odd sizes in yuv420p, and without an odd
// source there would be nothing to round. Rounding goes down: 161x91 becomes 160x90.
TEST_F(MediaExportFfmpeg, OddPicturesBecomeEvenForH264) {
  const fs::path src = base / "odd.mp4";
  // Odd both ways, and small: the encode's cost grows with the picture.
  ASSERT_TRUE(export_test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=161x91:rate=25", "-t", "1", "-c:v",
                                        "libx264", "-pix_fmt", "yuv444p"},
                                       src));
  const auto guard = export_guard::ExportGuard::anywhere();
  struct Case {
    std::string name;
    std::optional<std::string> resolution;
    std::pair<int, int> size;
  };
  // An H.264 output is evened whether the odd size comes from the source or from the request. The
  // WebM row keeps 161x91, which shows that the rounding belongs to the encoder and not to the
  // export as a whole.
  for (const auto& c : std::vector<Case>{{"as.mp4", std::nullopt, {160, 90}},
                                         {"asked.mov", std::string("161x91"), {160, 90}},
                                         {"webm.webm", std::nullopt, {161, 91}}}) {
    SCOPED_TRACE(c.name);
    auto request = cut(src, base / c.name);
    request.resolution = c.resolution;
    auto r = export_media_with_progress(export_test::source_of(src.string()), request, {}, guard);
    ASSERT_TRUE(r) << r.error();
    // Measured on the written file, so it covers the filter graph and the encoder together.
    EXPECT_EQ(picture_size(base / c.name), c.size);
  }
}

}  // namespace
}  // namespace brelvo::export_media
