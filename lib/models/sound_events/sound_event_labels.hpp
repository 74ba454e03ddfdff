// The sound-event label catalogue of a workspace content database: for each
// output index of the sound-event recogniser, its AudioSet identifier, English
// and Chinese names, a coarse category, a detection threshold and the
// `searchable` and `enabled` flags (table `sound_event_labels`).
//
// The program carries the catalogue as a built-in JSON document of the 527
// AudioSet classes in index order. `ensure_sound_event_label_catalog` writes
// it into the table before anything reads the table; it is idempotent,
// rewrites only the identity columns (ids, names, category) and keeps the
// threshold and flags that users or earlier runs set. Error texts are fixed
// English texts ending with the underlying error. Blocks.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace brelvo::db {
class Pool;
}

namespace brelvo::models::sound_event_labels {

inline constexpr std::size_t kAudioSetLabelCount = 527;
inline constexpr double kDefaultThreshold = 0.55;

// {"version":1,"labels":[{"index":..,"eventId":..,"en":..,"zh":..},...]}
std::string_view builtin_label_catalog();

// The category of an English label: "speech", "music", "animal", "vehicle",
// "household", "nature", "alarm", "crowd", "impact", "human", "machine"
// (keyword lists tested in this order) or "other".
std::string_view category_for_label(std::string_view english_label);

// True when a keyword occurs in `lowered` as a whole word: the bytes beside
// the occurrence are not ASCII letters (digits, punctuation, spaces and
// multi-byte characters count as boundaries).
bool matches_any_keyword(std::string_view lowered, std::span<const std::string_view> keywords);

Status ensure_sound_event_label_catalog(const db::Pool& pool);

}  // namespace brelvo::models::sound_event_labels
