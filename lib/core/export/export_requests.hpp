// The requests of the media and shot exports as the front end sends them:
// which file, where the result goes, and the ranges or shots to cut. The
// export tasks store them unchanged in their parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace brelvo::export_media {

// "highlight" keeps the segments; "delete" cuts them out and keeps the rest.
enum class ExportMode { Highlight, Delete };
BRELVO_JSON_ENUM(ExportMode, {ExportMode::Highlight, "highlight"}, {ExportMode::Delete, "delete"});

// One range of the source, both ends as time texts ("12.5", "01:30", "1:02:03.250").
struct ExportSegmentInput {
  std::string start;
  std::string end;
};
BRELVO_JSON_RECORD(ExportSegmentInput, json::field<&Self::start>("start"), json::field<&Self::end>("end"));

struct ExportMediaRequest {
  std::string media_file_path;
  std::optional<std::string> output_file_path;
  ExportMode mode = ExportMode::Highlight;
  std::vector<ExportSegmentInput> segments;
  std::optional<std::string> resolution;
  std::optional<std::string> bitrate;
  std::string format;
};
BRELVO_JSON_RECORD(ExportMediaRequest, json::field<&Self::media_file_path>("mediaFilePath"),
                   json::field<&Self::output_file_path>("outputFilePath"), json::field<&Self::mode>("mode"),
                   json::field<&Self::segments>("segments"), json::field<&Self::resolution>("resolution"),
                   json::field<&Self::bitrate>("bitrate"), json::field<&Self::format>("format"));

// One selected shot of a video, in milliseconds.
struct ExportShotInput {
  std::int32_t shot_index = 0;
  std::int32_t start_ms = 0;
  std::int32_t end_ms = 0;
};
BRELVO_JSON_RECORD(ExportShotInput, json::field<&Self::shot_index>("shotIndex"),
                   json::field<&Self::start_ms>("startMs"), json::field<&Self::end_ms>("endMs"));

struct ExportShotsRequest {
  std::string media_file_path;
  std::string output_directory;
  std::string file_name;
  bool merge_shots = false;
  std::vector<ExportShotInput> shots;
};
BRELVO_JSON_RECORD(ExportShotsRequest, json::field<&Self::media_file_path>("mediaFilePath"),
                   json::field<&Self::output_directory>("outputDirectory"), json::field<&Self::file_name>("fileName"),
                   json::field<&Self::merge_shots>("mergeShots"), json::field<&Self::shots>("shots"));

}  // namespace brelvo::export_media
