// What an export's ffmpeg said when it failed: the full disk named before
// the encoder's closing statistics that follow it, an output with nothing
// encoded told apart.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/export/ffmpeg_render.hpp"

namespace brelvo::ffmpeg_render {
namespace {

TEST(RenderFailure, TheCauseBeforeTheClosingStatistics) {
  struct Case {
    const char* what;
    std::string stderr_text;
    std::string line;
    bool full_disk;
    bool nothing_encoded;
  };
  const std::string full =
      "[mp4 @ 0x55d0a1] Starting second pass: moving the moov atom to the beginning of the file\n"
      "av_interleaved_write_frame(): No space left on device\n"
      "Error writing trailer of /proc/7/fd/9/.talk-1.mp4: No space left on device\n"
      "frame=  100 fps=0.0 q=-1.0 Lsize=    1024kB\n"
      "[aac @ 0x55d0a2] Qavg: 60060.562\n"
      "Conversion failed!\n";
  const std::string empty =
      "size=       0kB time=00:00:00.00 bitrate=N/A speed=   0x\n"
      "video:0kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown\n"
      "Output file is empty, nothing was encoded (check -ss / -t / -frames parameters if used)\n";
  for (const Case& c : std::vector<Case>{
           {"a full disk", full, "av_interleaved_write_frame(): No space left on device", true, false},
           {"statistics after the reason", "[libmp3lame @ 0x1] Error while opening encoder\n[aac @ 0x2] Qavg: 12.5\n",
            "[libmp3lame] Error while opening encoder", false, false},
           {"nothing encoded", empty,
            "Output file is empty, nothing was encoded (check -ss / -t / -frames parameters if used)", false, true},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure_line(c.stderr_text), c.line);
    EXPECT_EQ(reports_full_disk(c.stderr_text), c.full_disk);
    EXPECT_EQ(reports_nothing_encoded(c.stderr_text), c.nothing_encoded);
  }
}

}  // namespace
}  // namespace brelvo::ffmpeg_render
