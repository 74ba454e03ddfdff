#include "generated_media.hpp"

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/process.hpp"
#include "testkit/testkit.hpp"

namespace fs = std::filesystem;

namespace brelvo::export_test {

bool ffmpeg_make(const std::vector<std::string>& inputs_and_codecs, const fs::path& out) {
  std::vector<std::string> args = {"/usr/bin/ffmpeg", "-hide_banner", "-y", "-loglevel", "error"};
  args.insert(args.end(), inputs_and_codecs.begin(), inputs_and_codecs.end());
  args.push_back("file:" + out.string());
  auto r = process::run_capture(args);
  EXPECT_TRUE(r && r->status.success()) << out << ": " << (r ? r->stderr_text : r.error());
  return r && r->status.success();
}

namespace {

std::vector<std::string> video_in(const std::string& size, const std::string& rate) {
  return {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=" + rate};
}
std::vector<std::string> tone_in(int sample_rate) {
  return {"-f", "lavfi", "-i", fmt::format("sine=frequency=440:sample_rate={}", sample_rate)};
}
std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<std::string> kH264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
const std::vector<std::string> kSeconds = {"-t", "3"};

std::vector<MediaCase> make_table(const fs::path& dir) {
  std::vector<MediaCase> t;
  const auto add = [&](MediaCase c, const std::vector<std::string>& args) {
    if (ffmpeg_make(args, c.path)) t.push_back(std::move(c));
  };
  add({"23.976 fps", dir / "film 23.976.mp4", true, true, 24000, 1001, 64, 48, 48000, false},
      join({video_in("64x48", "24000/1001"), tone_in(48000), kSeconds, kH264, {"-c:a", "aac"}}));
  add({"25 fps", dir / "pal.mov", true, true, 25, 1, 64, 48, 44100, false},
      join({video_in("64x48", "25"), tone_in(44100), kSeconds, kH264, {"-c:a", "aac"}}));
  add({"29.97 fps, XML metacharacters", dir / "a<b>&c\"d'e 29.97.mp4", true, true, 30000, 1001, 64, 48, 48000, false},
      join({video_in("64x48", "30000/1001"), tone_in(48000), kSeconds, kH264, {"-c:a", "aac"}}));
  add({"60 fps", dir / "sixty.mp4", true, true, 60, 1, 64, 48, 48000, false},
      join({video_in("64x48", "60"), tone_in(48000), kSeconds, kH264, {"-c:a", "aac"}}));
  add({"video only", dir / "silent.mkv", true, false, 30, 1, 64, 48, std::nullopt, false},
      join({video_in("64x48", "30"), kSeconds, kH264}));
  add({"portrait", dir / "portrait.mp4", true, true, 25, 1, 36, 64, 48000, false},
      join({video_in("36x64", "25"), tone_in(48000), kSeconds, kH264, {"-c:a", "aac"}}));
  add({"sound alone, WAV", dir / "voice.wav", false, true, 30, 1, std::nullopt, std::nullopt, 16000, false},
      join({tone_in(16000), kSeconds}));
  add({"sound alone, AAC", dir / "voice.m4a", false, true, 30, 1, std::nullopt, std::nullopt, 44100, false},
      join({tone_in(44100), kSeconds, {"-c:a", "aac"}}));
  // A phone's recording: about 30 frames per second with frames missing
  // (a variable rate), stored as a landscape picture turned by 90 degrees.
  const fs::path raw = dir / "phone-raw.mp4";
  if (ffmpeg_make(join({video_in("64x48", "30"), tone_in(48000), kSeconds, {"-vf", "select='not(eq(mod(n\\,37)\\,5))'"},
                        {"-fps_mode", "vfr"}, kH264, {"-c:a", "aac"}}),
                  raw)) {
    add({"variable-rate phone video", dir / "phone.mp4", true, true, 30, 1, 48, 64, 48000, true},
        {"-i", "file:" + raw.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  }
  return t;
}

std::string decode_entities(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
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
      const unsigned long cp = name.size() > 1 && (name[1] == 'x' || name[1] == 'X') ? std::stoul(name.substr(2), nullptr, 16)
                                                                                      : std::stoul(name.substr(1));
      if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
      } else {
        out += "?";  // not written by the writers
      }
    } else {
      out += "&" + name + ";";
    }
    i = semi;
  }
  return out;
}

}  // namespace

const fs::path& media_folder() {
  static const testkit::TempDir dir;
  static const fs::path path = fs::canonical(dir.path());
  return path;
}

const std::vector<MediaCase>& media_table() {
  static const std::vector<MediaCase> table = make_table(media_folder());
  return table;
}

std::string decode_xml(const std::string& text) { return decode_entities(text); }

std::vector<XmlElement> xml_elements(const std::string& text) {
  static const std::regex element(R"re(<([A-Za-z][\w.-]*)((?:\s+[\w:.-]+="[^"]*")*)\s*/?>)re");
  static const std::regex attribute(R"re(([\w:.-]+)="([^"]*)")re");
  std::vector<XmlElement> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), element); it != std::sregex_iterator(); ++it) {
    XmlElement e;
    e.name = (*it)[1];
    const std::string attrs = (*it)[2];
    for (auto a = std::sregex_iterator(attrs.begin(), attrs.end(), attribute); a != std::sregex_iterator(); ++a) {
      e.attributes[(*a)[1]] = decode_entities((*a)[2]);
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> xml_texts(const std::string& text, const std::string& name) {
  const std::regex content("<" + name + ">([^<]*)</" + name + ">");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), content); it != std::sregex_iterator(); ++it) {
    out.push_back(decode_entities((*it)[1]));
  }
  return out;
}

std::optional<Fraction> fcpxml_time(const std::string& text) {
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
  if (r->status.success() && r->stderr_text.empty()) return {};
  return r->stderr_text.empty() ? std::string("xmllint failed") : r->stderr_text;
}

std::string path_of_file_url(const std::string& url) {
  if (url.rfind("file://", 0) != 0) return {};
  std::string out;
  for (std::size_t i = 7; i < url.size(); ++i) {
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
