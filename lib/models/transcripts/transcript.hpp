// The transcript document: what a transcription returns and what the
// `transcripts.raw_result_json` column holds whole. Plain values with their
// JSON mapping (camelCase keys; unknown keys skipped; a key given twice fails
// the whole document).
//
// Writing: every key, in declared order, also when empty or null. The times
// of segments, words and VAD spans go through `timestamp_format` (rounded to
// whole milliseconds, halves away from zero, then the shortest decimal that
// reads back: 1.0004 -> 1.0, 1.0005 -> 1.001, -0.0004 -> -0.0, 12 -> 12.0);
// speaker sample bounds and the 32-bit confidence are written unrounded;
// a value that is not finite is written as null.
//
// Reading: any JSON number for a time (2 reads as 2.0; null is refused),
// only a non-negative integer for `processingTimeSec`; "text" is accepted
// for "word" and "probability" for "confidence", and an object holding both
// names of one field fails with "duplicate field `word`". A missing required
// key fails with "missing field `<key>`"; `vadSegments`, `srt` and
// `lastUpdated` may be absent. No relation between values is checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace brelvo::transcript {

// The time rule of the writer: seconds rounded to whole milliseconds, halves
// away from zero, keeping the sign of a zero. NaN and the infinities pass
// through (and are written as null).
double timestamp_format(double seconds);

// Seconds as whole milliseconds (x 1000, halves away from zero): the form the
// database keeps. NaN gives 0; a value beyond 64 bits saturates.
std::int64_t seconds_to_millis(double seconds);

// The codec of a time member: read as any number, written by the time rule.
struct TimeCodec : json::Codec<double> {
  static void write(json::Writer& w, const double& seconds);
};

// One recognised word; times in seconds. "text" is accepted for "word" and
// "probability" for "confidence" on reading.
struct WordTimestamp {
  std::string word;
  double start = 0.0;
  double end = 0.0;
  std::optional<float> confidence;
};
BRELVO_JSON_RECORD(WordTimestamp, json::field<&Self::word>("word").alias("text"),
                   json::field<&Self::start, TimeCodec>("start"), json::field<&Self::end, TimeCodec>("end"),
                   json::field<&Self::confidence>("confidence").alias("probability"));

// One voice-activity span in seconds.
struct VadSegment {
  double start = 0.0;
  double end = 0.0;
};
BRELVO_JSON_RECORD(VadSegment, json::field<&Self::start, TimeCodec>("start"),
                   json::field<&Self::end, TimeCodec>("end"));

struct Segment {
  std::optional<std::string> speaker_id;
  double start = 0.0;
  double end = 0.0;
  std::string text;
  std::optional<std::vector<WordTimestamp>> words;
};
BRELVO_JSON_RECORD(Segment, json::field<&Self::speaker_id>("speakerId"), json::field<&Self::start, TimeCodec>("start"),
                   json::field<&Self::end, TimeCodec>("end"), json::field<&Self::text>("text"),
                   json::field<&Self::words>("words"));

struct Sample {
  double start = 0.0;
  double end = 0.0;
};
BRELVO_JSON_RECORD(Sample, json::field<&Self::start>("start"), json::field<&Self::end>("end"));

struct ColorModifier {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
};
BRELVO_JSON_RECORD(ColorModifier, json::field<&Self::r>("r"), json::field<&Self::g>("g"), json::field<&Self::b>("b"),
                   json::field<&Self::a>("a"));

struct Speaker {
  std::string name;
  Sample sample;
  ColorModifier fill;
  ColorModifier outline;
  ColorModifier border;
};
BRELVO_JSON_RECORD(Speaker, json::field<&Self::name>("name"), json::field<&Self::sample>("sample"),
                   json::field<&Self::fill>("fill"), json::field<&Self::outline>("outline"),
                   json::field<&Self::border>("border"));

struct Transcript {
  std::uint64_t processing_time_sec = 0;
  std::vector<Segment> segments;
  std::vector<VadSegment> vad_segments;
  std::vector<Speaker> speakers;
  std::string srt;
  std::string last_updated;
};
BRELVO_JSON_RECORD(Transcript, json::field<&Self::processing_time_sec>("processingTimeSec"),
                   json::field<&Self::segments>("segments"),
                   json::field<&Self::vad_segments>("vadSegments").or_default(),
                   json::field<&Self::speakers>("speakers"), json::field<&Self::srt>("srt").or_default(),
                   json::field<&Self::last_updated>("lastUpdated").or_default());

}  // namespace brelvo::transcript
