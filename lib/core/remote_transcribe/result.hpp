// The service's answer read into segments, and the segments turned into the
// transcript the store keeps.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/remote_transcribe/format.hpp"
#include "core/remote_transcribe/options.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::remote_transcribe {

// "HH:MM:SS,mmm" (or with a full stop) in seconds; anything else fails.
std::optional<double> parse_srt_timestamp(std::string_view text);

// How far past the clip's end a time of the answer may lie (and is then
// pulled back to the end): the service's rounding and the MP3 encoder's
// padding.
inline constexpr double kResultTimeSlackSeconds = 1.0;
// The bound of every time when the clip's length is not known (what the
// store's 32-bit milliseconds hold).
inline constexpr double kMaxResultSeconds = 2147483.0;
// The most segments, words (in all) and bytes of one text an answer may have.
inline constexpr std::size_t kMaxResultSegments = 200000;
inline constexpr std::size_t kMaxResultWords = 2000000;
inline constexpr std::size_t kMaxResultTextBytes = 65536;

// Segments from "segments" when it is a non-empty array, else from the SRT
// text in "srt". A segment end that is missing takes the next segment's start,
// the last one `fallback_end` (the clip's length). The answer is checked
// whole: every time of a segment or word, from either source, finite, not
// negative, not past the clip's length by more than the slack (such a time
// is pulled back to it), start <= end, segments in the order of their
// starts, and the counts within the bounds above; otherwise
// `remote_transcription.invalid_result` for the whole answer. No segment at
// all: `remote_transcription.empty_result`. Sub-word pieces of a script
// written with spaces (" hel" + "lo", " Grö" + "ße") are joined into one
// word when the service writes the words' blanks itself; bare words ("I",
// "have") stay apart. A segment with words and no text takes its words
// joined as its text.
Result<std::vector<transcript::Segment>> parse_result(const json::Value& result, double fallback_end);

// Trailing 。！？ of texts and final punctuation words go; segments split
// at punctuation, short English lead-ins merged, long lines split; then the
// formatting pass with the local transcription settings (`settings`, the
// stored value or none); the texts are tidied for the language; with a
// range, the times move onto the media's time line; one voice span per
// segment. Fails only when the formatting pass fails.
Result<transcript::Transcript> post_process(std::vector<transcript::Segment> segments,
                                            const RemoteTranscriptionOptions& options,
                                            const std::optional<json::Value>& settings);
Result<transcript::Transcript> post_process(std::vector<transcript::Segment> segments,
                                            const RemoteTranscriptionOptions& options,
                                            const std::optional<json::Value>& settings,
                                            const remote_transcript_format::NumberNormaliser& numbers);

}  // namespace brelvo::remote_transcribe
