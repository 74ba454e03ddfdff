// Short media made with ffmpeg once for the whole suite (testkit's shared
// media), and the helpers the export suites share to read what the writers
// wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>


namespace brelvo::export_test {

// The file ffmpeg (quiet) makes with the arguments, made once for the suite
// and copied to `out`.
bool ffmpeg_make(const std::vector<std::string>& inputs_and_codecs, const std::filesystem::path& out);

// One generated file and what a timeline of it must say.
struct MediaCase {
  std::string label;
  std::filesystem::path path;
  bool video = false;
  bool audio = false;
  std::uint32_t rate_num = 30;  // the editing rate the writers must count on
  std::uint32_t rate_den = 1;
  std::optional<std::uint32_t> width;  // as shown (rotation applied)
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> sample_rate;
  bool variable_rate = false;  // the rate is the nearest editing one, not exact
};

// The table (made on first use, in a folder that lives as long as the
// program): 23.976, 25, 29.97 and 60 fps with sound, 30 fps without sound, a
// variable-rate phone video stored sideways (rotation 90), a portrait video,
// sound alone as WAV and as AAC, and a name with XML metacharacters.
const std::vector<MediaCase>& media_table();
// The folder the table lives in.
const std::filesystem::path& media_folder();

// An element of a line-per-element XML document: its name and attributes
// (entities decoded).
struct XmlElement {
  std::string name;
  std::map<std::string, std::string> attributes;
};
std::vector<XmlElement> xml_elements(const std::string& text);
// The text of the elements named `name` (entities decoded), in order.
std::vector<std::string> xml_texts(const std::string& text, const std::string& name);
std::string decode_xml(const std::string& text);

// A time attribute "a/bs" or "as" as a fraction; none when malformed.
struct Fraction {
  std::int64_t num = 0;
  std::int64_t den = 1;
  double value() const { return static_cast<double>(num) / static_cast<double>(den); }
};
std::optional<Fraction> fcpxml_time(const std::string& text);

// xmllint's verdict: empty when the document passes, else its report.
// `dtd`: validate against that document type as well.
std::string xmllint_failure(const std::string& text, const std::optional<std::filesystem::path>& dtd = std::nullopt);

// The path a "file://" URL names (percent-decoded).
std::string path_of_file_url(const std::string& url);

}  // namespace brelvo::export_test
