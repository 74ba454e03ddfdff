/*
 * Fills the label table from the built-in catalogue and sorts labels into coarse categories by
 * keyword. The write path parses and counts the catalogue before it touches the database, then
 * runs one prepared upsert per label inside a single transaction. The category is not part of the
 * catalogue document: it is worked out from the English name at write time, so a change to the
 * keyword lists reaches the table with the next run.
 */
#include "models/sound_events/sound_event_labels.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "models/db/pool.hpp"
#include "models/db/sqlite.hpp"

namespace brelvo::models::sound_event_labels {

namespace {

// One entry of the catalogue's label list. The JSON key for event_id is eventId; the other keys
// equal the member names.
struct SoundEventLabelSeed {
  std::int64_t index = 0;
  std::string event_id;
  std::string en;
  std::string zh;
};
BRELVO_JSON_RECORD(SoundEventLabelSeed, json::field<&Self::index>("index"), json::field<&Self::event_id>("eventId"),
                   json::field<&Self::en>("en"), json::field<&Self::zh>("zh"));

struct SoundEventLabelCatalog {
  std::vector<SoundEventLabelSeed> labels;
};
BRELVO_JSON_RECORD(SoundEventLabelCatalog, json::field<&Self::labels>("labels"));

// Keywords must be lower case, because category_for_label lowers the label but not the keywords.
// The views point at string literals, so a category can be handed out without a copy.
struct CategoryRule {
  std::string_view category;
  std::vector<std::string_view> keywords;
};

// Order matters: a label with keywords of several lists takes the first.
const std::array<CategoryRule, 11>& category_rules() {
  // "Car alarm" becomes vehicle, since car is tested before alarm. "Chanting" passes the music
  // list, whose chant matches whole words only, and ends in crowd. Plurals and inflected forms
  // therefore need entries of their own.
  static const std::array<CategoryRule, 11> rules{{
      {"speech", {"speech", "narration", "monologue", "babbling", "conversation"}},
      {"music", {"music",     "singing",  "choir",     "chant",   "musical instrument", "piano",   "guitar",
                 "drum",      "violin",   "trumpet",   "organ",   "accordion",          "harp",    "flute",
                 "saxophone", "keyboard", "orchestra", "rapping", "beatboxing",         "yodeling"}},
      {"animal",
       {"dog", "cat", "bird", "animal", "insect", "horse", "livestock", "frog", "snake", "roar", "growling", "whale",
        "dolphin", "mouse", "rat", "bee"}},
      {"vehicle",
       {"car", "vehicle", "motorcycle", "bus", "train", "rail", "aircraft", "airplane", "helicopter", "boat", "ship",
        "watercraft", "bicycle", "skateboard", "engine"}},
      {"household",
       {"door", "drawer", "cutlery", "dishes", "toilet", "vacuum", "washing", "blender", "microwave", "refrigerator",
        "dishwasher", "frying", "cooking", "glass", "typing"}},
      {"nature",
       {"rain", "thunder", "lightning", "wind", "water", "stream", "ocean", "waves", "fire", "crackle", "eruption",
        "weather"}},
      {"alarm", {"alarm", "siren", "bell", "beep", "bleep", "buzzer"}},
      {"crowd", {"crowd", "cheering", "applause", "clapping", "chanting"}},
      {"impact", {"impact", "thump", "smash", "crash", "knock", "slap", "hit"}},
      {"human",
       {"chuckle", "cry",    "sobbing",   "sigh",       "gasp",   "cough",   "sneeze",  "breathing", "snoring",
        "burp",    "hiccup", "fart",      "whistle",    "shout",  "yell",    "whoop",   "human",     "laughter",
        "laugh",   "bellow", "screaming", "whispering", "giggle", "snicker", "whimper", "wail",      "moan"}},
      {"machine",
       {"machine", "tools", "drill", "sawing", "hammer", "printer", "computer", "camera", "chain saw", "mechanism",
        "gear", "electric", "motor"}},
  }};
  return rules;
}

// Compares byte ranges and ignores the locale, so the bytes of a multi-byte UTF-8 character do not
// count as letters.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool matches_any_keyword(std::string_view lowered, std::span<const std::string_view> keywords) {
  for (std::string_view keyword : keywords) {
    // An empty keyword would be found at the search position itself, so from would not advance and
    // the loop could run forever.
    if (keyword.empty()) continue;
    std::size_t from = 0;
    while (true) {
      const std::size_t at = lowered.find(keyword, from);
      if (at == std::string_view::npos) break;
      const std::size_t end = at + keyword.size();
      const bool starts_word = at == 0 || !ascii_letter(lowered[at - 1]);
      const bool ends_word = end == lowered.size() || !ascii_letter(lowered[end]);
      if (starts_word && ends_word) return true;
      // A hit inside a longer word does not end the search. In "carpet car" the keyword car is
      // first found at 0, where the p after it rules it out; the search goes on from 3 and finds
      // the whole word at 7.
      from = end;
    }
  }
  return false;
}

std::string_view category_for_label(std::string_view english_label) {
  std::string lowered(english_label);
  // Lowers ASCII letters only and leaves other bytes as they are, which is enough for the ASCII
  // keywords.
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const CategoryRule& rule : category_rules()) {
    if (matches_any_keyword(lowered, rule.keywords)) return rule.category;
  }
  return "other";
}

Status ensure_sound_event_label_catalog(const db::Pool& pool) {
  auto catalog = json::read_record<SoundEventLabelCatalog>(builtin_label_catalog());
  if (!catalog) return err(fmt::format("Failed to parse the AudioSet label catalog: {}", catalog.error()));
  // Checked before a connection is taken, so a catalogue of the wrong length changes nothing in
  // the table.
  if (catalog->labels.size() != kAudioSetLabelCount) {
    return err(fmt::format("Expected {} AudioSet labels, found {}", kAudioSetLabelCount, catalog->labels.size()));
  }

  auto conn = pool.acquire();
  if (!conn) return err(fmt::format("Failed to start AudioSet label initialization: {}", conn.error()));
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return err(fmt::format("Failed to start AudioSet label initialization: {}", tx.error()));
  // The update list leaves out threshold, so the default bound as ?6 matters for new rows only: a
  // row set to 0.8 stays at 0.8.
  auto stmt = (*conn)->prepare(
      "INSERT INTO sound_event_labels (model_index, audioset_id, english_name, chinese_name, category, threshold, "
      "searchable, enabled) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, 1) "
      "ON CONFLICT(model_index) DO UPDATE SET audioset_id = excluded.audioset_id, "
      "english_name = excluded.english_name, chinese_name = excluded.chinese_name, category = excluded.category");
  if (!stmt) return err(fmt::format("Failed to initialize an AudioSet label: {}", stmt.error()));
  for (const SoundEventLabelSeed& label : catalog->labels) {
    stmt->reset();
    Status bound = stmt->bind_all(label.index, label.event_id, label.en, label.zh, category_for_label(label.en),
                                  kDefaultThreshold);
    if (!bound) return err(fmt::format("Failed to initialize an AudioSet label: {}", bound.error()));
    if (auto ran = stmt->run(); !ran) {
      return err(fmt::format("Failed to initialize an AudioSet label: {}", ran.error()));
    }
  }
  // Reached only when each label has been written; an error above returns without committing.
  if (Status s = tx->commit(); !s) return err(fmt::format("Failed to save AudioSet labels: {}", s.error()));
  return ok_status();
}

}  // namespace brelvo::models::sound_event_labels
