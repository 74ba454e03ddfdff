// The requests of the media, shot and frame exports as the front end sends
// them (which file, where the result goes, the ranges or shots to cut), and
// the results and progress records they answer. The export tasks store the
// requests unchanged in their parameters.
//
// Every request may carry "replaceExisting" (a boolean, absent when not
// given, then false): true lets the export replace a file an earlier export
// wrote at its output. Without it such a file is refused with
// "export.error.output_exists", which the page answers by asking the user;
// a file no export wrote is never replaced.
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
  std::optional<bool> replace_existing;
};
BRELVO_JSON_RECORD(ExportMediaRequest, json::field<&Self::media_file_path>("mediaFilePath"),
                   json::field<&Self::output_file_path>("outputFilePath"), json::field<&Self::mode>("mode"),
                   json::field<&Self::segments>("segments"), json::field<&Self::resolution>("resolution"),
                   json::field<&Self::bitrate>("bitrate"), json::field<&Self::format>("format"),
                   json::field<&Self::replace_existing>("replaceExisting").skip_if_none());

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
  std::optional<bool> replace_existing;
};
BRELVO_JSON_RECORD(ExportShotsRequest, json::field<&Self::media_file_path>("mediaFilePath"),
                   json::field<&Self::output_directory>("outputDirectory"), json::field<&Self::file_name>("fileName"),
                   json::field<&Self::merge_shots>("mergeShots"), json::field<&Self::shots>("shots"),
                   json::field<&Self::replace_existing>("replaceExisting").skip_if_none());

struct ExportMediaResult {
  std::string output_file_path;
  std::string format;  // the normalised format
};
BRELVO_JSON_RECORD(ExportMediaResult, json::field<&Self::output_file_path>("outputFilePath"),
                   json::field<&Self::format>("format"));

// One progress report of a media export ("media-export-progress").
struct ExportProgressEvent {
  std::uint8_t progress_percent = 0;
  std::string phase;
  std::string message;  // in the user's language
  std::optional<std::string> output_file_path;
};
BRELVO_JSON_RECORD(ExportProgressEvent, json::field<&Self::progress_percent>("progressPercent"),
                   json::field<&Self::phase>("phase"), json::field<&Self::message>("message"),
                   json::field<&Self::output_file_path>("outputFilePath"));

struct ExportShotsResult {
  std::vector<std::string> output_file_paths;
};
BRELVO_JSON_RECORD(ExportShotsResult, json::field<&Self::output_file_paths>("outputFilePaths"));

// One progress report of a shot export ("shot-export-progress").
struct ExportShotsProgressEvent {
  std::uint8_t progress_percent = 0;
  std::uint32_t current_shot = 0;
  std::uint32_t total_shots = 0;
  std::string message;
};
BRELVO_JSON_RECORD(ExportShotsProgressEvent, json::field<&Self::progress_percent>("progressPercent"),
                   json::field<&Self::current_shot>("currentShot"), json::field<&Self::total_shots>("totalShots"),
                   json::field<&Self::message>("message"));

struct ExportVideoFrameRequest {
  std::string media_file_path;
  std::string output_directory;
  double timestamp_seconds = 0.0;
  std::optional<bool> replace_existing;
  // The file the user named in a save dialog; ".png" is added to a name
  // without an extension. None: "<stem>_<time>.png" in `output_directory`.
  std::optional<std::string> output_file_path;
};
BRELVO_JSON_RECORD(ExportVideoFrameRequest, json::field<&Self::media_file_path>("mediaFilePath"),
                   json::field<&Self::output_directory>("outputDirectory"),
                   json::field<&Self::timestamp_seconds>("timestampSeconds"),
                   json::field<&Self::replace_existing>("replaceExisting").skip_if_none(),
                   json::field<&Self::output_file_path>("outputFilePath").skip_if_none());

}  // namespace brelvo::export_media
