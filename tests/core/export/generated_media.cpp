/*
 * Builds a table of short clips with known properties and parses XML, time values and file URLs
 * back into plain values for comparison. One ffmpeg run makes nearly the whole table, and a second
 * run copies the phone clip with its turn added. Table and folder are function-local statics, so
 * the first call pays for the encoding and later calls in the same process get the same objects.
 * The XML readers are regular expressions that share one entity decoder, so they suit simple
 * generated documents and not XML at large; whether a document is well formed or valid is left to
 * xmllint.
 */
#include "generated_media.hpp"

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/process.hpp"
#include "testkit/shared_media.hpp"
#include "testkit/testkit.hpp"

namespace fs = std::filesystem;

namespace brelvo::export_test {

bool ffmpeg_make(const std::vector<std::string>& inputs_and_codecs, const fs::path& out) {
  return testkit::copy_shared_media(inputs_and_codecs, out);
}

namespace {

// Fails the running test through EXPECT and also returns the outcome, so the caller can stop
// without an exception. With the log level at error, the text shown on failure is ffmpeg's
// complaint and not its usual chatter.
bool run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-y", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = process::run_capture(argv);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_text : r.error());
  return r && r->status.success();
}

// The whole table in one run of ffmpeg (each start costs seconds on a loaded
// machine): the sources once as inputs, each file an output mapping its own.
std::vector<MediaCase> make_table(const fs::path& dir) {
  // The enumerators are the input numbers ffmpeg gives the sources, so their order must match the
  // list below: k23976 is input 0 and k16k is input 8. A source inserted in one place alone would
  // shift each later -map to the wrong input.
  enum Input { k23976, k25, k2997, k60, k30, kPortrait, k48k, k44k, k16k };
  std::vector<std::string> args;
  for (const char* source :
       {"testsrc=size=64x48:rate=24000/1001", "testsrc=size=64x48:rate=25", "testsrc=size=64x48:rate=30000/1001",
        "testsrc=size=64x48:rate=60", "testsrc=size=64x48:rate=30", "testsrc=size=36x64:rate=25",
        "sine=frequency=440:sample_rate=48000", "sine=frequency=440:sample_rate=44100",
        "sine=frequency=440:sample_rate=16000"}) {
    args.insert(args.end(), {"-f", "lavfi", "-i", source});
  }
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  std::vector<MediaCase> table;
  // Appends one output to the shared command line and its expectations to the table. ffmpeg
  // applies options to the next output file named, so the maps, the length and the codecs must all
  // come before the path. The case is moved into the table last because its path is read until
  // then.
  const auto output = [&](MediaCase c, std::optional<Input> video, std::optional<Input> audio,
                          const std::vector<std::string>& options = {}) {
    if (video) args.insert(args.end(), {"-map", fmt::format("{}:v", static_cast<int>(*video))});
    if (audio) args.insert(args.end(), {"-map", fmt::format("{}:a", static_cast<int>(*audio))});
    args.insert(args.end(), {"-t", "3"});
    args.insert(args.end(), options.begin(), options.end());
    if (video) args.insert(args.end(), h264.begin(), h264.end());
    // A WAV output names no codec and takes the one ffmpeg picks for that container; AAC is asked
    // for elsewhere.
    if (audio && c.path.extension() != ".wav") args.insert(args.end(), {"-c:a", "aac"});
    // The "file:" prefix makes ffmpeg take the rest as a plain file name, so a colon in it is not
    // read as a protocol.
    args.push_back("file:" + c.path.string());
    table.push_back(std::move(c));
  };
  output({"23.976 fps", dir / "film 23.976.mp4", true, true, 24000, 1001, 64, 48, 48000, false}, k23976, k48k);
  output({"25 fps", dir / "pal.mov", true, true, 25, 1, 64, 48, 44100, false}, k25, k44k);
  output({"29.97 fps, XML metacharacters", dir / "a<b>&c\"d'e 29.97.mp4", true, true, 30000, 1001, 64, 48, 48000, false},
         k2997, k48k);
  output({"60 fps", dir / "sixty.mp4", true, true, 60, 1, 64, 48, 48000, false}, k60, k48k);
  output({"video only", dir / "silent.mkv", true, false, 30, 1, 64, 48, std::nullopt, false}, k30, std::nullopt);
  output({"portrait", dir / "portrait.mp4", true, true, 25, 1, 36, 64, 48000, false}, kPortrait, k48k);
  // A file without a picture has no frame rate of its own; the expected editing rate is then 30/1,
  // with no width or height.
  output({"sound alone, WAV", dir / "voice.wav", false, true, 30, 1, std::nullopt, std::nullopt, 16000, false},
         std::nullopt, k16k);
  output({"sound alone, AAC", dir / "voice.m4a", false, true, 30, 1, std::nullopt, std::nullopt, 44100, false},
         std::nullopt, k44k);
  // A phone's recording: about 30 frames per second with frames missing
  // (a variable rate), stored as a landscape picture turned by 90 degrees
  // (the turn is the container's, set when the recording is copied).
  const fs::path raw = dir / "phone-raw.mp4";
  // The select filter drops frames whose number modulo 37 is 5: of the 90 frames in three seconds,
  // 5, 42 and 79 go and 87 stay. The vfr mode leaves the gaps in the timestamps; a constant rate
  // would fill them with repeated frames.
  args.insert(args.end(), {"-map", fmt::format("{}:v", static_cast<int>(k30)), "-map",
                           fmt::format("{}:a", static_cast<int>(k48k)), "-t", "3", "-vf",
                           "select='not(eq(mod(n\\,37)\\,5))'", "-fps_mode", "vfr"});
  args.insert(args.end(), h264.begin(), h264.end());
  args.insert(args.end(), {"-c:a", "aac", "file:" + raw.string()});
  // An empty table tells callers that nothing can be relied on, since a failed run may have
  // written some of the files.
  if (!run_ffmpeg(args)) return {};
  // Width and height are those of the turned picture: 64x48 as stored is shown as 48x64.
  const MediaCase phone{"variable-rate phone video", dir / "phone.mp4", true, true, 30, 1, 48, 64, 48000, true};
  // The streams are copied, not encoded again, so the uneven frame times survive. If this run
  // fails, the test is already marked as failed and the table goes without the phone clip.
  if (run_ffmpeg({"-i", "file:" + raw.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", "file:" + phone.path.string()})) {
    table.push_back(phone);
  }
  return table;
}

std::string decode_entities(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    // An ampersand with no semicolon after it is kept as a plain character.
    const auto semi = s.find(';', i);
    if (semi == std::string::npos) {
      out.push_back(s[i]);
      continue;
    }
    const std::string name = s.substr(i + 1, semi - i - 1);
    if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (!name.empty() && name[0] == '#') {
      // "&#x41;" gives the name "#x41", whose digits start at index 2 and are read in base 16,
      // making 65, an "A"; "&#65;" starts at index 1 and is read in base 10.
      const unsigned long cp = name.size() > 1 && (name[1] == 'x' || name[1] == 'X') ? std::stoul(name.substr(2), nullptr, 16)
                                                                                      : std::stoul(name.substr(1));
      if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
      } else {
        out += "?";  // not written by the writers
      }
    } else {
      // An unknown entity is put back as it stood, so a comparison shows it.
      out += "&" + name + ";";
    }
    // Stops on the semicolon; the loop's own increment then steps past it.
    i = semi;
  }
  return out;
}

}  // namespace

const fs::path& media_folder() {
  // Declared before the path that is computed from it, and static so that the folder outlives the
  // tests using its files. The canonical form resolves symbolic links, so the table's paths can be
  // compared as text with resolved ones.
  static const testkit::TempDir dir;
  static const fs::path path = fs::canonical(dir.path());
  return path;
}

const std::vector<MediaCase>& media_table() {
  // A failed build is kept too: later calls in the process return the same empty table and do not
  // run ffmpeg again.
  static const std::vector<MediaCase> table = make_table(media_folder());
  return table;
}

std::string decode_xml(const std::string& text) { return decode_entities(text); }

std::vector<XmlElement> xml_elements(const std::string& text) {
  // The name must start with a letter, so closing tags, declarations and comments do not match.
  // Values must stand in double quotes and may hold a ">".
  static const std::regex element(R"re(<([A-Za-z][\w.-]*)((?:\s+[\w:.-]+="[^"]*")*)\s*/?>)re");
  static const std::regex attribute(R"re(([\w:.-]+)="([^"]*)")re");
  std::vector<XmlElement> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), element); it != std::sregex_iterator(); ++it) {
    XmlElement e;
    e.name = (*it)[1];
    // Copied into a named string because the inner iterator keeps pointing into it throughout its
    // loop; a temporary would be gone by then.
    const std::string attrs = (*it)[2];
    for (auto a = std::sregex_iterator(attrs.begin(), attrs.end(), attribute); a != std::sregex_iterator(); ++a) {
      e.attributes[(*a)[1]] = decode_entities((*a)[2]);
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> xml_texts(const std::string& text, const std::string& name) {
  // Matches elements with no attributes and no child elements, since the text may not contain "<".
  // The name goes into the pattern unescaped.
  const std::regex content("<" + name + ">([^<]*)</" + name + ">");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), content); it != std::sregex_iterator(); ++it) {
    out.push_back(decode_entities((*it)[1]));
  }
  return out;
}

std::optional<Fraction> fcpxml_time(const std::string& text) {
  // "1001/24000s" becomes 1001 over 24000 and "5s" becomes 5 over 1, while "5" is refused for want
  // of the unit. The denominator may not begin with 0, so value() cannot divide by zero.
  static const std::regex form(R"re(^(-?[0-9]+)(?:/([1-9][0-9]*))?s$)re");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  Fraction f;
  f.num = std::stoll(m[1]);
  f.den = m[2].matched ? std::stoll(m[2]) : 1;
  return f;
}

std::string xmllint_failure(const std::string& text, const std::optional<fs::path>& dtd) {
  testkit::TempDir dir;
  const auto path = dir / "doc.xml";
  testkit::write_file(path, text);
  std::vector<std::string> args = {"/usr/bin/xmllint", "--noout", "--nonet"};
  if (dtd) args.insert(args.end(), {"--dtdvalid", dtd->string()});
  args.push_back(path.string());
  auto r = process::run_capture(args);
  if (!r) return r.error();
  // A warning on standard error counts as a failure even when xmllint exits with 0.
  if (r->status.success() && r->stderr_text.empty()) return {};
  // A silent failure still gets words, because an empty string means that the document passed.
  return r->stderr_text.empty() ? std::string("xmllint failed") : r->stderr_text;
}

std::string path_of_file_url(const std::string& url) {
  if (url.rfind("file://", 0) != 0) return {};
  std::string out;
  for (std::size_t i = 7; i < url.size(); ++i) {
    // An escape needs two characters after the percent sign; a percent sign too near the end is
    // copied as it is.
    if (url[i] == '%' && i + 2 < url.size()) {
      out.push_back(static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(url[i]);
    }
  }
  return out;
}

}  // namespace brelvo::export_test
