/*
 * Stores and lists the sound events of a media file. A replacement first brings the label
 * catalogue up to date, then filters the events through it, validates what is left and only then
 * opens the transaction that deletes the old rows and inserts the new ones. Reading goes through a
 * row mapper that finds columns by name and checks their types. Database errors get their
 * localised wording in one place, at the outermost call, so helpers return bare texts.
 */
#include "models/sound_events/sound_events.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <optional>

#include "common/text.hpp"
#include "locales/locales.hpp"
#include "models/db/pool.hpp"
#include "models/db/sqlite.hpp"
#include "models/sound_events/sound_event_labels.hpp"

namespace brelvo::models::soundevents {

namespace {

using soundevents_to_vec::SoundEvent;

// Rewords a database error and works for Status and Result alike. Apply it once per error path:
// wrapping an error that is already wrapped would nest the localised sentence in itself.
template <class R>
R wrap(R r) {
  return map_error(std::move(r), [](const std::string& inner) { return persistence_error(inner); });
}

// The finite checks are needed beside the comparisons, as an infinite end time would pass end >
// start. The end must be strictly later: an event from 2.0 to 2.0 is refused.
bool event_valid(const SoundEvent& e) {
  return std::isfinite(e.start_time) && e.start_time >= 0.0 && std::isfinite(e.end_time) && e.end_time > e.start_time &&
         !text::trim(e.event_id).empty() && e.event_index >= 0 && !text::trim(e.label).empty() &&
         std::isfinite(e.confidence) && e.confidence >= 0.0 && e.confidence <= 1.0;
}

// The recogniser's events that the catalogue keeps, with its identities.
Result<std::vector<SoundEvent>> filter_through_catalogue(db::Connection& c, std::span<const SoundEvent> events) {
  BRELVO_TRY(db::Statement lookup, c.prepare("SELECT audioset_id, english_name, threshold, enabled "
                                             "FROM sound_event_labels WHERE model_index = ?1"));
  std::vector<SoundEvent> kept;
  for (const SoundEvent& e : events) {
    lookup.reset();
    BRELVO_CHECK(lookup.bind_all(e.event_index));
    BRELVO_TRY(bool found, lookup.step());
    // No catalogue row for this index: the event is dropped without an error.
    if (!found) continue;
    const db::Row row = lookup.row();
    std::string event_id = row.text(0);
    const bool enabled = row.i64(3) != 0;
    // A confidence equal to the threshold is kept: at 0.55, an event of 0.55 stays and one of 0.54
    // goes. A NaN confidence compares false and gets past this line, to be refused later by
    // validate_soundevents. The speech and silence test uses the catalogue's identifier, not the
    // recogniser's.
    if (!enabled || e.confidence < row.f64(2) || !is_meaningful_sound_event(event_id, e.event_index)) continue;
    SoundEvent k = e;
    k.event_id = std::move(event_id);
    k.label = row.text(1);
    kept.push_back(std::move(k));
  }
  return kept;
}

// The position in this list is the index that map_sound_event_rows uses for its type checks and
// for filling the record, so the order must change in both places together.
constexpr std::array<std::string_view, 8> kRecordColumns = {"id",       "video_id",    "start_time", "end_time",
                                                            "event_id", "event_index", "label",      "confidence"};

}  // namespace

bool is_meaningful_sound_event(std::string_view event_id, std::int64_t event_index) {
  return event_id != kSpeechEventId && event_id != kSilenceEventId && event_index != kSpeechEventIndex &&
         event_index != kSilenceEventIndex;
}

Status validate_soundevents(std::int64_t video_id, std::span<const SoundEvent> events) {
  if (video_id < 1) return err(locales::message("soundevents.error.invalid_video_id"));
  for (const SoundEvent& e : events) {
    if (!event_valid(e)) return err(locales::message("soundevents.error.invalid_event"));
  }
  return ok_status();
}

std::string persistence_error(std::string_view error) {
  return locales::message_with_args("soundevents.error.persistence_failed", {{"error", std::string(error)}});
}

Result<std::size_t> replace_video_sound_events(const db::Pool& pool, std::int64_t video_id,
                                               std::span<const SoundEvent> events) {
  // This call takes a connection from the pool itself, so it runs before this function acquires
  // its own and does not need a second one at the same time.
  BRELVO_CHECK(sound_event_labels::ensure_sound_event_label_catalog(pool));
  BRELVO_TRY(db::PooledConnection conn, wrap(pool.acquire()));
  db::Connection& c = *conn;
  BRELVO_TRY(std::vector<SoundEvent> kept, wrap(filter_through_catalogue(c, events)));
  // Validation sees the kept events only, so a malformed event that the filter drops does not fail
  // the whole replacement. It also comes before the DELETE, so a refused list leaves the stored
  // rows untouched.
  BRELVO_CHECK(validate_soundevents(video_id, kept));

  BRELVO_TRY(db::Transaction tx, wrap(db::Transaction::begin(c)));
  // Runs even when nothing was kept, which is how an empty result clears the file.
  BRELVO_CHECK(wrap(c.execute("DELETE FROM soundevents WHERE video_id = ?1", video_id)));
  BRELVO_TRY(db::Statement insert,
             wrap(c.prepare("INSERT INTO soundevents (video_id, start_time, end_time, event_id, event_index, label, "
                            "confidence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")));
  for (const SoundEvent& e : kept) {
    insert.reset();
    BRELVO_CHECK(
        wrap(insert.bind_all(video_id, e.start_time, e.end_time, e.event_id, e.event_index, e.label, e.confidence)));
    BRELVO_CHECK(wrap(insert.run()));
  }
  BRELVO_CHECK(wrap(tx.commit()));
  return kept.size();
}

Result<std::vector<SoundEventRecord>> list_video_sound_events(const db::Pool& pool, std::int64_t video_id) {
  if (video_id < 1) return err(locales::message("soundevents.error.invalid_video_id"));
  BRELVO_TRY(db::PooledConnection c, wrap(pool.acquire()));
  // Repeats the test of is_meaningful_sound_event in SQL, so speech or silence rows stay hidden
  // even if something else wrote them.
  BRELVO_TRY(db::Statement stmt,
             wrap(c->prepare("SELECT id, video_id, start_time, end_time, event_id, event_index, label, confidence "
                             "FROM soundevents WHERE video_id = ?1 AND event_id NOT IN (?2, ?3) "
                             "AND event_index NOT IN (?4, ?5) ORDER BY start_time, confidence DESC, event_index")));
  BRELVO_CHECK(wrap(stmt.bind_all(video_id, kSpeechEventId, kSilenceEventId, kSpeechEventIndex, kSilenceEventIndex)));
  return wrap(map_sound_event_rows(stmt));
}

Result<std::vector<SoundEventRecord>> map_sound_event_rows(db::Statement& rows) {
  std::vector<SoundEventRecord> out;
  std::array<int, kRecordColumns.size()> at{};
  bool located = false;
  BRELVO_CHECK(rows.for_each([&](const db::Row& row) -> Status {
    // Column positions are looked up on the first row and reused for the rest. A result without
    // rows is therefore returned empty, with no check of its column names.
    if (!located) {
      for (std::size_t i = 0; i < kRecordColumns.size(); ++i) {
        at[i] = -1;
        for (int col = 0; col < row.column_count(); ++col) {
          if (row.column_name(col) == kRecordColumns[i]) at[i] = col;
        }
        if (at[i] < 0) return err(fmt::format("no column found for name: {}", kRecordColumns[i]));
      }
      located = true;
    }
    // Compares the storage class of this row's value with one or two accepted classes. A NULL
    // matches none of them and fails the whole read.
    auto expect = [&](std::size_t i, db::ValueType a, std::optional<db::ValueType> b = std::nullopt) -> Status {
      const db::ValueType t = row.type(at[i]);
      if (t == a || (b && t == *b)) return ok_status();
      return err(fmt::format("mismatched type for column {}", kRecordColumns[i]));
    };
    using db::ValueType;
    BRELVO_CHECK(expect(0, ValueType::Integer));
    BRELVO_CHECK(expect(1, ValueType::Integer));
    // Times and confidence may also arrive as integers, since SQLite can hold a whole number such
    // as 2 in that class.
    BRELVO_CHECK(expect(2, ValueType::Real, ValueType::Integer));
    BRELVO_CHECK(expect(3, ValueType::Real, ValueType::Integer));
    BRELVO_CHECK(expect(4, ValueType::Text));
    BRELVO_CHECK(expect(5, ValueType::Integer));
    BRELVO_CHECK(expect(6, ValueType::Text));
    BRELVO_CHECK(expect(7, ValueType::Real, ValueType::Integer));
    out.push_back({row.i64(at[0]), row.i64(at[1]), row.f64(at[2]), row.f64(at[3]), row.text(at[4]), row.i64(at[5]),
                   row.text(at[6]), row.f64(at[7])});
    return ok_status();
  }));
  return out;
}

}  // namespace brelvo::models::soundevents
