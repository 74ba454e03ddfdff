// The recognised sound events of a media file (table `soundevents` of the
// workspace content database; `video_id` is the media file id).
//
// A replacement filters the recogniser's events through the label catalogue
// (unknown index, disabled label or confidence below the label's threshold:
// dropped), stores the catalogue's identifier and English name in place of
// the recogniser's texts, checks the kept events and replaces the file's
// stored events with them in one transaction. Speech and silence (by
// identifier or by index) are never stored and never listed.
//
// Errors are catalogue texts: `soundevents.error.invalid_video_id`,
// `soundevents.error.invalid_event`, `persistence_error` of a database
// failure; a label catalogue failure comes back with its own text. Blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/sound_events/sound_event.hpp"

namespace brelvo::db {
class Pool;
class Statement;
}  // namespace brelvo::db

namespace brelvo::models::soundevents {

inline constexpr std::string_view kSpeechEventId = "/m/09x0r";
inline constexpr std::string_view kSilenceEventId = "/m/028v0c";
inline constexpr std::int64_t kSpeechEventIndex = 0;
inline constexpr std::int64_t kSilenceEventIndex = 500;

// One stored row.
struct SoundEventRecord {
  std::int64_t id = 0;
  std::int64_t video_id = 0;
  double start_time = 0.0;  // seconds
  double end_time = 0.0;
  std::string event_id;
  std::int64_t event_index = 0;
  std::string label;
  double confidence = 0.0;
};

// False for speech and silence, by identifier or by index.
bool is_meaningful_sound_event(std::string_view event_id, std::int64_t event_index);

// The media file id, then every event: finite times with 0 <= start < end,
// non-blank identifier and label, index 0 or more, confidence in 0..1.
Status validate_soundevents(std::int64_t video_id, std::span<const soundevents_to_vec::SoundEvent> events);

// "Failed to persist sound events: <error>" in the current locale.
std::string persistence_error(std::string_view error);

// Returns the number of events stored; no kept event still clears the file.
Result<std::size_t> replace_video_sound_events(const db::Pool& pool, std::int64_t video_id,
                                               std::span<const soundevents_to_vec::SoundEvent> events);

// By start time, then confidence descending, then index.
Result<std::vector<SoundEventRecord>> list_video_sound_events(const db::Pool& pool, std::int64_t video_id);

// Reads the rows of a statement selecting the eight columns by name; a
// missing column or a value of another storage class fails (bare text).
Result<std::vector<SoundEventRecord>> map_sound_event_rows(db::Statement& rows);

}  // namespace brelvo::models::soundevents
