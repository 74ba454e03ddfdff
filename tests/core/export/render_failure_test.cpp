// What an export's ffmpeg said when it failed: the full disk named before
// the encoder's closing statistics that follow it, an output with nothing
// encoded told apart.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/export/ffmpeg_render.hpp"

namespace brelvo::ffmpeg_render {
namespace {

// Runs samples of ffmpeg's standard error through failure_line, which picks the one line to show,
// and through reports_full_disk and reports_nothing_encoded, which classify the same text. The
// first test gives all three functions the raw text, so each case fixes both the message and its
// class. The second test hands failure_line a list of address and path pairs as well, and checks
// that what it returns speaks of the user's paths.
TEST(RenderFailure, TheCauseBeforeTheClosingStatistics) {
  struct Case {
    const char* what;
    std::string stderr_text;
    std::string line;
    bool full_disk;
    bool nothing_encoded;
  };
  // Two lines name the full disk, and the first is expected. The muxer's note ahead of it and the
  // Qavg and "Conversion failed!" lines behind it must all be passed over.
  const std::string full =
      "[mp4 @ 0x55d0a1] Starting second pass: moving the moov atom to the beginning of the file\n"
      "av_interleaved_write_frame(): No space left on device\n"
      "Error writing trailer of /proc/7/fd/9/.talk-1.mp4: No space left on device\n"
      "frame=  100 fps=0.0 q=-1.0 Lsize=    1024kB\n"
      "[aac @ 0x55d0a2] Qavg: 60060.562\n"
      "Conversion failed!\n";
  // Here the reason comes last, behind the size and stream statistics, so taking the first line
  // would be as wrong as taking the last one is for the full disk.
  const std::string empty =
      "size=       0kB time=00:00:00.00 bitrate=N/A speed=   0x\n"
      "video:0kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown\n"
      "Output file is empty, nothing was encoded (check -ss / -t / -frames parameters if used)\n";
  // A component's tag keeps its name but loses its pointer: "[libmp3lame @ 0x1]" becomes
  // "[libmp3lame]".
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

// The addresses ffmpeg was handed (a descriptor's path of a hidden partial,
// with or without "file:") read as the paths the user chose; the container
// complaint is the reason, not the "Invalid argument" after it.
TEST(RenderFailure, AddressesReadAsTheChosenPaths) {
  // The first entry carries "file:", yet the third case expects the bare address to be replaced
  // too, at both places where it stands in the line.
  const std::vector<ShownAs> names = {{"file:/proc/7/fd/9/.x-1.txt", "/ws/x.txt"},
                                      {"file:/proc/7/fd/4/talk.mp4", "/ws/talk.mp4"}};
  struct Case {
    const char* what;
    std::string stderr_text;
    std::string line;
  };
  // The last case covers the fallback: its indentation and line end are trimmed, and the address
  // is still replaced.
  for (const Case& c : std::vector<Case>{
           {"no container for the extension (5.x)",
            "[NULL @ 0x56] Unable to find a suitable output format for 'file:/proc/7/fd/9/.x-1.txt'\n"
            "file:/proc/7/fd/9/.x-1.txt: Invalid argument\n",
            "[NULL] Unable to find a suitable output format for '/ws/x.txt'"},
           {"no container for the extension (later releases)",
            "[out#0 @ 0x56] Unable to choose an output format for 'file:/proc/7/fd/9/.x-1.txt'; use a standard "
            "extension for the filename or specify the format manually.\n"
            "[out#0 @ 0x56] Error initializing the muxer for file:/proc/7/fd/9/.x-1.txt: Invalid argument\n"
            "Error opening output file file:/proc/7/fd/9/.x-1.txt.\n",
            "[out#0] Unable to choose an output format for '/ws/x.txt'; use a standard extension for the filename or "
            "specify the format manually."},
           {"the address without its prefix, twice",
            "/proc/7/fd/9/.x-1.txt: Permission denied /proc/7/fd/9/.x-1.txt\n",
            "/ws/x.txt: Permission denied /ws/x.txt"},
           {"the source's address", "file:/proc/7/fd/4/talk.mp4: Invalid data found when processing input\n",
            "/ws/talk.mp4: Invalid data found when processing input"},
           {"no line qualifies, the whole text", "    Stream #0:0 -> /proc/7/fd/9/.x-1.txt\n",
            "Stream #0:0 -> /ws/x.txt"},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure_line(c.stderr_text, names), c.line);
  }
}

}  // namespace
}  // namespace brelvo::ffmpeg_render
