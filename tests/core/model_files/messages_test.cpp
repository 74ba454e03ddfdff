// What a failed transcription tells the user: a catalogue text in the
// configured language with at most one line of the child's own words, never
// ffmpeg's banner and standard error (those go to the log). On media made
// by ffmpeg: a video without an audio track, and a file that is no media.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/process.hpp"
#include "common/text.hpp"
#include "core/worker/local_transcribe.hpp"
#include "locales/locales.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
namespace lt = brelvo::worker::local_transcribe;

class LocaleGuard {
 public:
  explicit LocaleGuard(std::string_view locale) : before_(brelvo::locales::current_locale()) {
    brelvo::locales::set_current_locale(locale);
  }
  ~LocaleGuard() { brelvo::locales::set_current_locale(before_); }

 private:
  std::string before_;
};

TEST(TranscriptionMessages, AVideoWithoutAudioSaysSoInOneLine) {
  brelvo::testkit::TempDir tmp;
  const fs::path video = tmp / "broll.mp4";
  auto made = brelvo::process::run_capture({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                            "color=c=blue:s=64x64:r=10", "-t", "1", "-an", "-c:v", "libx264",
                                            "-pix_fmt", "yuv420p", video.string()});
  ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_text : made.error());
  const fs::path junk = tmp / "junk.mp4";
  brelvo::testkit::write_file(junk, std::string(4096, 'j'));
  for (const char* locale : {"en", "zh"}) {
    SCOPED_TRACE(locale);
    LocaleGuard guard(locale);
    auto none = lt::normalize_audio_cli(video);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), brelvo::locales::message_with_args("transcript.error.no_audio_stream",
                                                               {{"path", video.string()}}));
    auto bad = lt::normalize_audio_cli(junk);
    ASSERT_FALSE(bad);
    const std::string lead = brelvo::locales::message_with_args("transcript.error.audio_normalize_failed",
                                                                {{"path", junk.string()}, {"error", ""}});
    EXPECT_TRUE(bad.error().starts_with(lead)) << bad.error();
    EXPECT_GT(bad.error().size(), lead.size());  // ffmpeg's own last line follows
    for (const std::string& e : {none.error(), bad.error()}) {
      EXPECT_EQ(e.find('\n'), std::string::npos) << e;
      EXPECT_EQ(e.find("ffmpeg version"), std::string::npos) << e;
      EXPECT_LT(brelvo::text::char_count(e), 2 * brelvo::text::kOneLineChars) << e;
    }
  }
  EXPECT_EQ(brelvo::locales::translate("brelvo.transcript.error.no_audio_stream", "zh"), "{{path}} 没有可转录的音轨");
}

TEST(OneLine, FirstAndLastLinesOfALongerText) {
  struct Row {
    std::string text, first, last;
  } rows[] = {
      {"", "", ""},
      {" \n\r\n  ", "", ""},
      {"only", "only", "only"},
      {"\n  banner line \nmiddle\r\n last words  \n\n", "banner line", "last words"},
      {"a\rprogress 50%\rprogress 100%", "a", "progress 100%"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(brelvo::text::first_line(r.text), r.first) << r.text;
    EXPECT_EQ(brelvo::text::last_line(r.text), r.last) << r.text;
  }
  // Cut at a character, with an ellipsis.
  EXPECT_EQ(brelvo::text::first_line("中文中文中文", 4), "中文中文…");
  EXPECT_EQ(brelvo::text::last_line(std::string(500, 'x')).size(), brelvo::text::kOneLineChars + std::string("…").size());
  EXPECT_EQ(brelvo::text::first_line("ok \xff bytes"), "ok \xEF\xBF\xBD bytes");
}

}  // namespace
