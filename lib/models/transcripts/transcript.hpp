// The transcript document: what a transcription returns and what the
// `transcripts.raw_result_json` column holds whole. Plain values with their
// JSON mapping (camelCase keys; unknown keys skipped; a key given twice fails
// the whole document).
//
// Reading is what the record layer relies on: the VAD rebuild reads a stored
// document and takes only its `vad_segments`; a text that does not read as a
// `Transcript` counts as no transcript there. Writing does not yet round the
// times to milliseconds as stored documents do, so do not store documents
// written from these records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace brelvo::transcript {

// One recognised word; times in seconds. "text" is accepted for "word" and
// "probability" for "confidence" on reading.
struct WordTimestamp {
  std::string word;
  double start = 0.0;
  double end = 0.0;
  std::optional<float> confidence;
};
BRELVO_JSON_RECORD(WordTimestamp,
    json::field<&Self::word>("word").alias("text"),
    json::field<&Self::start>("start"),
    json::field<&Self::end>("end"),
    json::field<&Self::confidence>("confidence").alias("probability"));

// One voice-activity span in seconds.
struct VadSegment {
  double start = 0.0;
  double end = 0.0;
};
BRELVO_JSON_RECORD(VadSegment,
    json::field<&Self::start>("start"),
    json::field<&Self::end>("end"));

struct Segment {
  std::optional<std::string> speaker_id;
  double start = 0.0;
  double end = 0.0;
  std::string text;
  std::optional<std::vector<WordTimestamp>> words;
};
BRELVO_JSON_RECORD(Segment,
    json::field<&Self::speaker_id>("speakerId"),
    json::field<&Self::start>("start"),
    json::field<&Self::end>("end"),
    json::field<&Self::text>("text"),
    json::field<&Self::words>("words"));

struct Sample {
  double start = 0.0;
  double end = 0.0;
};
BRELVO_JSON_RECORD(Sample,
    json::field<&Self::start>("start"),
    json::field<&Self::end>("end"));

struct ColorModifier {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
};
BRELVO_JSON_RECORD(ColorModifier,
    json::field<&Self::r>("r"),
    json::field<&Self::g>("g"),
    json::field<&Self::b>("b"),
    json::field<&Self::a>("a"));

struct Speaker {
  std::string name;
  Sample sample;
  ColorModifier fill;
  ColorModifier outline;
  ColorModifier border;
};
BRELVO_JSON_RECORD(Speaker,
    json::field<&Self::name>("name"),
    json::field<&Self::sample>("sample"),
    json::field<&Self::fill>("fill"),
    json::field<&Self::outline>("outline"),
    json::field<&Self::border>("border"));

struct Transcript {
  std::uint64_t processing_time_sec = 0;
  std::vector<Segment> segments;
  std::vector<VadSegment> vad_segments;
  std::vector<Speaker> speakers;
  std::string srt;
  std::string last_updated;
};
BRELVO_JSON_RECORD(Transcript,
    json::field<&Self::processing_time_sec>("processingTimeSec"),
    json::field<&Self::segments>("segments"),
    json::field<&Self::vad_segments>("vadSegments").or_default(),
    json::field<&Self::speakers>("speakers"),
    json::field<&Self::srt>("srt").or_default(),
    json::field<&Self::last_updated>("lastUpdated").or_default());

}  // namespace brelvo::transcript
