/*
 * Brings a database file up to the current table layout through a fixed list of steps on one
 * connection. The steps test the file itself, by catalogue queries or IF EXISTS clauses, so a
 * change already made is not made again and the list can run on a new file, an old one or one
 * where an earlier run stopped halfway. The first error ends the list with a text naming what
 * failed. Steps that rebuild a table or move its rows use a transaction of their own; none spans
 * the whole list, so finished steps stay applied.
 */
#include "models/db/migrations.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/log.hpp"
#include "models/db/pool.hpp"
#include "models/db/schema_parts.hpp"
#include "models/db/sqlite.hpp"

namespace brelvo::db {

namespace {

inline constexpr log::Target kLog{"brelvo::db"};

// Both fields go unquoted into an ALTER TABLE text, so they must be constants of the program. The
// definition must also suit a table that already holds rows.
struct ColumnDef {
  std::string_view name;
  std::string_view definition;
};

// While foreign keys are enforced, SQLite adds a REFERENCES column only if its default is NULL, so
// content_type_id must not gain a NOT NULL or a DEFAULT value.
constexpr ColumnDef kMediaFileAdditions[] = {
    {"summary", "TEXT"},
    {"content_type_id", "INTEGER REFERENCES content_types(id) ON DELETE SET NULL"},
};

// For a vads table that already has the newer time columns; one that still has start_ms is rebuilt
// instead. Existing rows read NULL in these columns.
constexpr ColumnDef kVadsAdditions[] = {
    {"speaker_id", "INTEGER REFERENCES speakers(id) ON DELETE SET NULL"},
    {"emotion", "TEXT"},
    {"emotion_confidence", "REAL"},
    {"valence", "REAL"},
    {"arousal", "REAL"},
    {"dominance", "REAL"},
};

// SQLite adds a NOT NULL column only with a non-NULL default. Shots stored earlier therefore read
// 'scene' as segment_source and 0 as is_highlighted, which also satisfies the CHECK.
constexpr ColumnDef kShotAdditions[] = {
    {"segment_source", "TEXT NOT NULL DEFAULT 'scene'"},
    {"asr_text", "TEXT"},
    {"is_highlighted", "INTEGER NOT NULL DEFAULT 0 CHECK (is_highlighted IN (0, 1))"},
    {"summary", "TEXT"},
    {"scene_primary", "TEXT"},
    {"primary_subject_type", "TEXT"},
    {"primary_action", "TEXT"},
    {"primary_emotion", "TEXT"},
    {"people_count", "INTEGER DEFAULT 0"},
    {"shot_size", "TEXT"},
    {"ocr_text", "TEXT"},
    {"schema_version", "TEXT"},
    {"visual_model", "TEXT"},
};

// These columns are dropped with their contents; no step copies the values elsewhere first.
constexpr std::string_view kRetiredShotColumns[] = {
    "description", "narrative_role", "subject_count", "camera_angle", "camera_view", "tags_text", "content_type",
};

// Table and column names below are constants of this file; the catalogue
// queries bind them all the same.
Result<bool> table_exists(Connection& c, std::string_view table) {
  // sqlite_master lists virtual tables with type 'table' too, so they are found like ordinary
  // ones.
  BRELVO_TRY(std::int64_t n,
             c.query_one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", table));
  return n > 0;
}

Result<bool> column_exists(Connection& c, std::string_view table, std::string_view column) {
  BRELVO_TRY(std::int64_t n,
             c.query_one<std::int64_t>("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2", table, column));
  return n > 0;
}

Error failed(std::string_view what, const std::string& error) { return err(fmt::format("{}: {}", what, error)); }

Status add_column(Connection& c, std::string_view table, const ColumnDef& col) {
  // Identifiers and column definitions cannot be bound as parameters, so the statement is put
  // together as text.
  return c.execute_script(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, col.name, col.definition));
}

// Adds each missing column of `columns` to `table`; the errors name the
// column as "<table>.<column>".
template <std::size_t N>
Status add_missing_columns(Connection& c, std::string_view table, const ColumnDef (&columns)[N],
                           std::string_view inspect_text, std::string_view add_text) {
  // No transaction surrounds the loop. If the fourth column fails, the first three stay, and the
  // next run passes over them and goes on with the fourth.
  for (const ColumnDef& col : columns) {
    auto present = column_exists(c, table, col.name);
    // The caller's two text arguments follow the column name: " column" yields "Failed to inspect
    // shots.summary column: ..." and needs its leading blank.
    if (!present)
      return err(fmt::format("Failed to inspect {}.{}{}: {}", table, col.name, inspect_text, present.error()));
    if (*present) continue;
    if (Status s = add_column(c, table, col); !s) {
      return err(fmt::format("Failed to add {}.{}{}: {}", table, col.name, add_text, s.error()));
    }
  }
  return ok_status();
}

// 1
Status drop_retired_shot_understanding_tables(Connection& c) {
  // IF EXISTS lets this succeed on files that lack some of the tables and on repeated runs.
  Status s = c.execute_script(
      "DROP TABLE IF EXISTS shot_actions;\n"
      "DROP TABLE IF EXISTS shot_objects;\n"
      "DROP TABLE IF EXISTS shot_subjects;");
  if (!s) return failed("Failed to remove deprecated shot understanding tables", s.error());
  return ok_status();
}

// 2
Status add_proxy_path_column(Connection& c) {
  auto has_table = table_exists(c, "media_files");
  if (!has_table) return failed("Failed to inspect media_files table", has_table.error());
  // A file without the table has nothing to migrate here. Answering ok and not an error lets the
  // rest of the list run on it.
  if (!*has_table) return ok_status();
  auto has_column = column_exists(c, "media_files", "proxy_video_path");
  if (!has_column) return failed("Failed to inspect media_files.proxy_video_path column", has_column.error());
  if (*has_column) return ok_status();
  if (Status s = add_column(c, "media_files", {"proxy_video_path", "TEXT"}); !s) {
    return failed("Failed to add media_files.proxy_video_path column", s.error());
  }
  return ok_status();
}

// 3
Status add_media_classification(Connection& c) {
  auto has_table = table_exists(c, "media_files");
  if (!has_table) return failed("Failed to inspect media_files table", has_table.error());
  if (!*has_table) return ok_status();
  // Must come before the statements below: the first of them indexes content_type_id, which an old
  // table gets only here.
  BRELVO_CHECK(add_missing_columns(c, "media_files", kMediaFileAdditions, " column", " column"));
  // Order counts: media_file_scenes has to exist before its index. IF NOT EXISTS covers an index
  // that is already there but not a missing table, so media_file_categories must exist before this
  // step runs.
  const std::string statements[] = {
      "CREATE INDEX IF NOT EXISTS idx_media_files_content_type_id ON media_files(content_type_id)",
      "CREATE INDEX IF NOT EXISTS idx_media_file_categories_category_id ON media_file_categories(category_id)",
      "CREATE TABLE IF NOT EXISTS " + std::string(schema_parts::media_file_scenes_table()),
      "CREATE INDEX IF NOT EXISTS idx_media_file_scenes_scene_id ON media_file_scenes(scene_id)",
  };
  for (const std::string& sql : statements) {
    if (Status s = c.execute_script(sql); !s) return failed("Failed to create media classification index", s.error());
  }
  return ok_status();
}

struct LegacyWord {
  std::int64_t id = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string word;
  std::optional<double> confidence;
};

// An integer column of a legacy row: NULL reads as 0; a value of another
// kind makes the row unreadable.
std::optional<std::int64_t> legacy_integer(const Row& row, int i) {
  // SQLite types each value and not the column. In an INTEGER column '12' is stored as the integer
  // 12, but 'abc' stays text and 1.5 stays real, and those two end in the default case.
  switch (row.type(i)) {
    case ValueType::Null:
      return 0;
    case ValueType::Integer:
      return row.i64(i);
    default:
      return std::nullopt;
  }
}

// Moves the words from one row each into a JSON array on their segment: read and group the rows,
// serialize the groups, then update the segments and drop the old table in one transaction. The
// old table's presence is what says the work is still to do, so updates and drop must take effect
// together.
Status fold_legacy_words(Connection& c) {
  auto has_words = table_exists(c, "transcript_words");
  if (!has_words) return failed("Failed to inspect legacy transcript words table", has_words.error());
  if (!*has_words) return ok_status();

  // Segment id to its words, in read order; std::map walks ids ascending.
  std::map<std::int64_t, nlohmann::json> words_by_segment;
  std::size_t unreadable = 0;
  {
    // The surrounding block ends this statement's life before the DROP further down, because
    // SQLite refuses to drop a table that an unfinished SELECT is reading. Sorting by id after
    // word_index gives words with equal indexes a fixed order.
    auto stmt = c.prepare(
        "SELECT segment_id, id, word, start_ms, end_ms, confidence FROM transcript_words "
        "ORDER BY word_index, id");
    if (!stmt) return failed("Failed to load legacy transcript words", stmt.error());
    Status s = stmt->for_each([&](const Row& row) {
      // A word without a segment id has no row to go to. NULL is passed over silently, while text,
      // a real or a blob counts as unreadable.
      if (row.type(0) != ValueType::Integer) {
        if (!row.is_null(0)) ++unreadable;
        return;
      }
      const auto id = legacy_integer(row, 1);
      const auto start = legacy_integer(row, 3);
      const auto end = legacy_integer(row, 4);
      const ValueType word_type = row.type(2);
      // One bad number or a word of the wrong type rejects the whole row; a NULL word is accepted.
      if (!id || !start || !end || (word_type != ValueType::Text && word_type != ValueType::Null)) {
        ++unreadable;
        return;
      }
      nlohmann::json confidence = nullptr;
      const ValueType ct = row.type(5);
      // An odd confidence does not cost the word. Anything but a finite number becomes JSON null,
      // as JSON has no form for infinity or NaN.
      if (ct == ValueType::Integer || ct == ValueType::Real) {
        const double v = row.f64(5);
        if (std::isfinite(v)) confidence = v;
      }
      // operator[] inserts a JSON null for a segment met for the first time, which is turned into
      // an empty array before the first word is added.
      nlohmann::json& list = words_by_segment[row.i64(0)];
      if (list.is_null()) list = nlohmann::json::array();
      // The nested pairs build one object per word. A word with id 7 spoken from 1200 to 1500 ms
      // gets id 7, startMs 1200 and endMs 1500; times stay in milliseconds.
      list.push_back(
          {{"confidence", confidence}, {"endMs", *end}, {"id", *id}, {"startMs", *start}, {"word", row.text(2)}});
    });
    if (!s) return failed("Failed to load legacy transcript words", s.error());
  }
  // Skipped words do not stop the migration. They are not carried over, and their rows go when the
  // table is dropped.
  if (unreadable > 0) {
    kLog.warn("Skipped {} legacy transcript words whose values are not of their column's kind", unreadable);
  }

  std::map<std::int64_t, std::string> serialized;
  // Serializing before the transaction begins keeps the time the file is locked for writing down
  // to the updates and the drop.
  for (const auto& [segment_id, list] : words_by_segment) serialized[segment_id] = json::to_string(list);

  auto tx = Transaction::begin(c);
  if (!tx) return failed("Failed to start transcript words migration", tx.error());
  {
    // Replaces the whole words_json of a segment. Segments without legacy words are not touched
    // and keep what they have.
    auto update = c.prepare("UPDATE transcript_segments SET words_json = ?1 WHERE id = ?2");
    if (!update) return failed("Failed to migrate transcript segment words", update.error());
    for (const auto& [segment_id, json] : serialized) {
      if (Status s = update->bind_all(json, segment_id); !s) {
        return failed("Failed to migrate transcript segment words", s.error());
      }
      // Only a failed statement counts as an error. Words whose segment no longer exists update
      // zero rows, and the loop goes on.
      if (auto changed = update->run(); !changed) {
        return failed("Failed to migrate transcript segment words", changed.error());
      }
    }
  }
  // Inside the same transaction as the updates: were it committed apart from them, a failure
  // between the two could lose the words or leave the fold to run again.
  if (Status s = c.execute_script("DROP TABLE transcript_words"); !s) {
    return failed("Failed to remove legacy transcript words table", s.error());
  }
  if (Status s = tx->commit(); !s) return failed("Failed to commit transcript words migration", s.error());
  return ok_status();
}

// 4
Status migrate_segment_words(Connection& c) {
  auto has_table = table_exists(c, "transcript_segments");
  if (!has_table) return failed("Failed to inspect transcript segments table", has_table.error());
  if (!*has_table) return ok_status();
  auto has_column = column_exists(c, "transcript_segments", "words_json");
  if (!has_column) return failed("Failed to inspect transcript_segments.words_json", has_column.error());
  // The column must be there before the fold, whose UPDATE writes to it. If the fold fails later,
  // the next run finds the column present and still folds, since that depends on the old table
  // alone.
  if (!*has_column) {
    if (Status s = add_column(c, "transcript_segments", {"words_json", "TEXT"}); !s) {
      return failed("Failed to add transcript_segments.words_json", s.error());
    }
  }
  return fold_legacy_words(c);
}

// 5, 6 and 7: one column added to a table that lacks it.
struct SingleColumnStep {
  // Each step brings its own error texts because their wording differs; some end in "table" or
  // "column" and others in the bare name.
  std::string_view table;
  ColumnDef column;
  std::string_view inspect_table_error;
  std::string_view inspect_column_error;
  std::string_view add_error;
};

// The column's presence is the only record that the step has run. A column that exists with
// another definition is therefore left as it is.
Status add_single_column(Connection& c, const SingleColumnStep& step) {
  auto has_table = table_exists(c, step.table);
  if (!has_table) return failed(step.inspect_table_error, has_table.error());
  if (!*has_table) return ok_status();
  auto has_column = column_exists(c, step.table, step.column.name);
  if (!has_column) return failed(step.inspect_column_error, has_column.error());
  if (*has_column) return ok_status();
  if (Status s = add_column(c, step.table, step.column); !s) return failed(step.add_error, s.error());
  return ok_status();
}

// The default '[]' is valid JSON of type array and so passes the CHECK, which rows already in the
// table need for the column to be accepted.
constexpr SingleColumnStep kSegmentVadIds{
    "transcript_segments",
    {"vad_ids", "TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(vad_ids) AND json_type(vad_ids) = 'array')"},
    "Failed to inspect transcript segments table",
    "Failed to inspect transcript_segments.vad_ids",
    "Failed to add transcript_segments.vad_ids"};

// Ranges stored before the column existed read 'manual', one of the three values the CHECK allows.
constexpr SingleColumnStep kRemovalType{
    "transcript_deleted_text_ranges",
    {"removal_type", "TEXT NOT NULL DEFAULT 'manual' CHECK (removal_type IN ('manual', 'duplicate', 'filler'))"},
    "Failed to inspect deleted text ranges table",
    "Failed to inspect transcript_deleted_text_ranges.removal_type",
    "Failed to add transcript_deleted_text_ranges.removal_type"};

// Nullable without a default, as a REFERENCES column must be when added with foreign keys
// enforced. Old highlights have no tag, and deleting a tag later sets this back to NULL.
constexpr SingleColumnStep kHighlightTag{"transcript_highlighted_text_ranges",
                                         {"tag_id", "INTEGER REFERENCES tags(id) ON DELETE SET NULL"},
                                         "Failed to inspect transcript_highlighted_text_ranges table",
                                         "Failed to inspect transcript_highlighted_text_ranges.tag_id column",
                                         "Failed to add transcript_highlighted_text_ranges.tag_id column"};

// Older rows say nothing of who set their speaker: they count as set by a
// recognition run, which a later run may replace.
constexpr SingleColumnStep kSpeakerSetByHand{
    "transcript_segments",
    {"speaker_set_by_hand", "INTEGER NOT NULL DEFAULT 0 CHECK (speaker_set_by_hand IN (0, 1))"},
    "Failed to inspect transcript segments table",
    "Failed to inspect transcript_segments.speaker_set_by_hand",
    "Failed to add transcript_segments.speaker_set_by_hand"};

// Deleting a speaker once left the choice of it on its segments, which then
// had no speaker, yet no recognition run would label them: a choice of no
// one is no choice.
Status forget_choices_of_deleted_speakers(Connection& c) {
  // Both columns are needed by the UPDATE. A missing table shows no columns either, so no separate
  // table test is needed before returning.
  for (std::string_view column : {"speaker_set_by_hand", "speaker_id"}) {
    auto has_column = column_exists(c, "transcript_segments", column);
    if (!has_column) {
      return failed(fmt::format("Failed to inspect transcript_segments.{}", column), has_column.error());
    }
    if (!*has_column) return ok_status();
  }
  // A row with the flag 1 and no speaker goes to 0; one with the flag 1 and speaker 4 keeps its
  // choice. Cleared rows no longer match, so repeating this changes nothing.
  auto cleared = c.execute(
      "UPDATE transcript_segments SET speaker_set_by_hand = 0 WHERE speaker_set_by_hand = 1 AND speaker_id IS NULL");
  if (!cleared) return failed("Failed to clear the speaker choices of deleted speakers", cleared.error());
  return ok_status();
}

Status rebuild_legacy_vads(Connection& c) {
  // Rename, create, copy and drop form one unit. Committed singly, a stop after the rename would
  // leave the rows in vads_legacy, where migrate_vads does not look.
  auto tx = Transaction::begin(c);
  if (!tx) return failed("Failed to start vads migration", tx.error());
  if (Status s = c.execute_script("ALTER TABLE vads RENAME TO vads_legacy"); !s) {
    return failed("Failed to rename legacy vads table", s.error());
  }
  if (Status s = c.execute_script("CREATE TABLE " + std::string(schema_parts::vads_table())); !s) {
    return failed("Failed to create migrated vads table", s.error());
  }
  // media_file_id becomes video_id, and milliseconds become seconds. The divisor is 1000.0 because
  // SQLite divides integers without a fraction: 1500 / 1000 would give 1 where 1500 / 1000.0 gives
  // 1.5. Speaker and emotion values have no source here and start as NULL.
  if (Status s = c.execute_script(
          "INSERT INTO vads (id, video_id, transcript_id, segment_index, start_time, end_time, speaker_id, "
          "confidence, channel_index, emotion, emotion_confidence, valence, arousal, dominance, created_at) "
          "SELECT id, media_file_id, transcript_id, segment_index, start_ms / 1000.0, end_ms / 1000.0, NULL, "
          "confidence, channel_index, NULL, NULL, NULL, NULL, NULL, created_at FROM vads_legacy");
      !s) {
    return failed("Failed to migrate legacy vads rows", s.error());
  }
  // Indexes follow a renamed table and vanish with it. This drop frees their names, so
  // migrate_vads can create them on the new table afterwards.
  if (Status s = c.execute_script("DROP TABLE vads_legacy"); !s) {
    return failed("Failed to remove legacy vads table", s.error());
  }
  if (Status s = tx->commit(); !s) return failed("Failed to commit vads migration", s.error());
  return ok_status();
}

// 8
Status migrate_vads(Connection& c) {
  auto has_table = table_exists(c, "vads");
  if (!has_table) return failed("Failed to inspect vads table", has_table.error());
  // Three cases: a missing table is created at once in its current form, one with start_ms is
  // rebuilt, and any other gets the columns it lacks.
  if (!*has_table) {
    if (Status s = c.execute_script("CREATE TABLE " + std::string(schema_parts::vads_table())); !s) {
      return failed("Failed to create vads table", s.error());
    }
  } else {
    auto legacy = column_exists(c, "vads", "start_ms");
    if (!legacy) return failed("Failed to inspect legacy vads columns", legacy.error());
    if (*legacy) {
      BRELVO_CHECK(rebuild_legacy_vads(c));
    } else {
      for (const ColumnDef& col : kVadsAdditions) {
        auto present = column_exists(c, "vads", col.name);
        if (!present) return err(fmt::format("Failed to inspect vads.{}: {}", col.name, present.error()));
        if (*present) continue;
        if (Status s = add_column(c, "vads", col); !s) {
          return err(fmt::format("Failed to add vads.{}: {}", col.name, s.error()));
        }
      }
    }
  }
  // Runs after all three cases, because a created or rebuilt table has no indexes yet and
  // speaker_id or emotion may have been added just above.
  for (std::string_view sql : {"CREATE INDEX IF NOT EXISTS idx_vads_video_id ON vads(video_id)",
                               "CREATE INDEX IF NOT EXISTS idx_vads_speaker_id ON vads(speaker_id)",
                               "CREATE INDEX IF NOT EXISTS idx_vads_emotion ON vads(emotion)"}) {
    if (Status s = c.execute_script(sql); !s) return failed("Failed to create vads index", s.error());
  }
  return ok_status();
}

// 9
Status resize_keyframe_vectors(Connection& c) {
  auto sql = c.query_optional<std::optional<std::string>>("SELECT sql FROM sqlite_master WHERE name = ?1",
                                                          std::string_view("keyframe_embeddings"));
  if (!sql) return failed("Failed to inspect keyframe_embeddings table", sql.error());
  // The outer optional is empty when the table does not exist; the inner one stands for a NULL in
  // the sql column, which is read below as an empty text.
  if (!*sql) return ok_status();
  std::string compact;
  for (char ch : sql->value().value_or("")) {
    // The cast to unsigned char is needed because isspace and tolower are undefined for negative
    // values, which a plain char may hold.
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    compact.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  // Blanks and case are gone, so "embedding FLOAT[2048]" and "embedding float[ 2048 ]" both match.
  // A table declared with float[1024] does not and is rebuilt.
  if (compact.find("embeddingfloat[2048]") != std::string::npos) return ok_status();

  auto tx = Transaction::begin(c);
  if (!tx) return failed("Failed to start keyframe embedding migration", tx.error());
  // The stored vectors have another length and cannot be carried over, so the new table starts
  // empty. The transaction keeps the old table if creating the new one fails.
  if (Status s = c.execute_script("DROP TABLE keyframe_embeddings"); !s) {
    return failed("Failed to drop incompatible keyframe embeddings", s.error());
  }
  // Needs the vec0 module on this connection. The step gets this far only when the table already
  // exists in the file.
  if (Status s = c.execute_script("CREATE VIRTUAL TABLE keyframe_embeddings USING vec0(embedding float[2048])"); !s) {
    return failed("Failed to create 2048-dimensional keyframe embeddings", s.error());
  }
  if (Status s = tx->commit(); !s) return failed("Failed to commit keyframe embedding migration", s.error());
  kLog.info("Rebuilt keyframe_embeddings with 2048-float vectors; the old vectors were dropped");
  return ok_status();
}

// 10
Status drop_retired_keyframe_vectors(Connection& c) {
  if (Status s = c.execute_script("DROP TABLE IF EXISTS keyframe_embeddings_wemm"); !s) {
    return failed("Failed to remove legacy WeMM embedding table", s.error());
  }
  return ok_status();
}

// Key frames and faces stored before their vectors named the model that
// made them get none: a search takes them as another model's, to be
// indexed again.
constexpr ColumnDef kVectorModelAdditions[] = {
    {"embedding_model", "TEXT"},
    {"embedding_dimension", "INTEGER"},
};

// Tests for the table first, since column_exists would report a missing table as a missing column
// and the ALTER would then fail.
Status add_vector_model_columns(Connection& c, std::string_view table) {
  auto has_table = table_exists(c, table);
  if (!has_table) return failed(fmt::format("Failed to inspect {} table", table), has_table.error());
  if (!*has_table) return ok_status();
  return add_missing_columns(c, table, kVectorModelAdditions, " column", " column");
}

// 11
Status add_shot_columns(Connection& c) {
  auto has_table = table_exists(c, "shots");
  if (!has_table) return failed("Failed to inspect shots table", has_table.error());
  if (!*has_table) return ok_status();
  return add_missing_columns(c, "shots", kShotAdditions, " column", " column");
}

Status drop_shot_column(Connection& c, std::string_view column, std::string_view remove_prefix) {
  auto present = column_exists(c, "shots", column);
  if (!present) return err(fmt::format("Failed to inspect shots.{} column: {}", column, present.error()));
  // Makes a repeated run pass over columns an earlier run has removed.
  if (!*present) return ok_status();
  // SQLite refuses to drop a column that an index, view, trigger or constraint elsewhere still
  // uses. Such a refusal comes back as this step's error and ends the list.
  if (Status s = c.execute_script(fmt::format("ALTER TABLE shots DROP COLUMN {}", column)); !s) {
    return err(fmt::format("{}shots.{} column: {}", remove_prefix, column, s.error()));
  }
  return ok_status();
}

// 12
Status drop_shot_visual_json(Connection& c) {
  auto has_table = table_exists(c, "shots");
  if (!has_table) return failed("Failed to inspect shots table", has_table.error());
  if (!*has_table) return ok_status();
  // The last argument opens the error text directly before the column name, so it needs its
  // trailing blank.
  return drop_shot_column(c, "visual_json", "Failed to remove ");
}

// 13
Status drop_retired_shot_columns(Connection& c) {
  auto has_table = table_exists(c, "shots");
  if (!has_table) return failed("Failed to inspect shots table", has_table.error());
  if (!*has_table) return ok_status();
  // Each column is tested and dropped by itself, so after a failure the next run takes up the
  // columns that are left.
  for (std::string_view column : kRetiredShotColumns) {
    BRELVO_CHECK(drop_shot_column(c, column, "Failed to remove deprecated "));
  }
  return ok_status();
}

// 14
// The segment ids of the content database beside a vector database, with
// the media file each belongs to; empty when there is none or it cannot be
// read (those vectors then wait in partition 0, which searches still read).
std::map<std::int64_t, std::int64_t> segment_media_files(const Connection& vectors) {
  std::map<std::int64_t, std::int64_t> out;
  // A vector database at ".brelvo/vec.sqlite" leads to ".brelvo/db.sqlite" in the same folder.
  const std::filesystem::path content = vectors.path().parent_path() / "db.sqlite";
  std::error_code ec;
  if (vectors.path().empty() || !std::filesystem::is_regular_file(content, ec)) return out;
  ConnectOptions options;
  // Read-only, so looking up the owners neither creates nor changes the neighbouring file.
  options.mode = OpenMode::ReadOnly;
  auto conn = Connection::open(content, options);
  Status read = conn ? Status(ok_status()) : Status(err(conn.error()));
  if (read) {
    auto stmt = conn->prepare(
        "SELECT ts.id, t.media_file_id FROM transcript_segments ts JOIN transcripts t ON t.id = ts.transcript_id");
    // Pairs read before a failure stay in the map. The failure is only logged, so it does not stop
    // the vectors from being partitioned.
    read = stmt ? stmt->for_each([&](const Row& r) { out[r.i64(0)] = r.i64(1); }) : Status(err(stmt.error()));
  }
  if (!read) kLog.warn("Subtitle vectors keep no media file: {} could not be read: {}", content.string(), read.error());
  return out;
}

Status partition_subtitle_vectors(Connection& c) {
  auto sql = c.query_optional<std::optional<std::string>>("SELECT sql FROM sqlite_master WHERE name = ?1",
                                                          std::string_view("subtitle_embeddings"));
  if (!sql) return failed("Failed to inspect subtitle_embeddings table", sql.error());
  if (!*sql) return ok_status();
  std::string compact;
  for (char ch : sql->value().value_or("")) {
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    compact.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  // A media_file_id declared as "integer partition key" reads "integerpartitionkey" here, which
  // shows that the table already has its new form.
  if (compact.find("partitionkey") != std::string::npos) return ok_status();

  // Collected before the transaction begins, so this file is not locked while the other one is
  // read.
  const std::map<std::int64_t, std::int64_t> owners = segment_media_files(c);
  auto tx = Transaction::begin(c);
  if (!tx) return failed("Failed to start subtitle vector migration", tx.error());
  // vec0 cannot rename its tables: the vectors wait in a temporary table
  // while the table is made again.
  for (std::string_view step :
       {"CREATE TEMP TABLE subtitle_embeddings_carry (id INTEGER PRIMARY KEY, embedding BLOB NOT NULL)",
        "CREATE TEMP TABLE subtitle_embeddings_owner (id INTEGER PRIMARY KEY, media_file_id INTEGER NOT NULL)",
        "INSERT INTO subtitle_embeddings_carry (id, embedding) SELECT rowid, embedding FROM subtitle_embeddings",
        "DROP TABLE subtitle_embeddings"}) {
    // The copy into the carry table has to precede the DROP, which removes the only other copy of
    // the vectors. Until the commit, none of it is final.
    if (Status s = c.execute_script(step); !s) return failed("Failed to move subtitle vectors aside", s.error());
  }
  if (Status s = c.execute_script("CREATE VIRTUAL TABLE " + std::string(schema_parts::subtitle_embeddings_table()));
      !s) {
    return failed("Failed to create partitioned subtitle vectors", s.error());
  }
  {
    auto insert = c.prepare("INSERT INTO subtitle_embeddings_owner (id, media_file_id) VALUES (?1, ?2)");
    if (!insert) return failed("Failed to record subtitle vector owners", insert.error());
    // Writes an owner for every segment found, with or without a vector; the join below picks out
    // those that are needed.
    for (const auto& [segment, media_file] : owners) {
      insert->reset();
      if (Status s = insert->bind_all(segment, media_file); !s) {
        return failed("Failed to record subtitle vector owners", s.error());
      }
      if (auto r = insert->run(); !r) return failed("Failed to record subtitle vector owners", r.error());
    }
  }
  // The rowid is kept, so a vector still belongs to the same segment. With vectors 11 and 12 and
  // an owner 3 known for 11 only, the LEFT JOIN gives 11 partition 3 and COALESCE gives 12
  // partition 0; an inner join would lose 12.
  auto moved = c.execute(
      "INSERT INTO subtitle_embeddings (rowid, media_file_id, embedding) SELECT c.id, COALESCE(o.media_file_id, 0), "
      "c.embedding FROM subtitle_embeddings_carry c LEFT JOIN subtitle_embeddings_owner o ON o.id = c.id ORDER BY "
      "c.id");
  if (!moved) return failed("Failed to restore subtitle vectors", moved.error());
  // Temporary tables last as long as their connection, and a pooled one may live on after this
  // step, so they would linger with a second copy of every vector.
  if (Status s = c.execute_script("DROP TABLE subtitle_embeddings_carry; DROP TABLE subtitle_embeddings_owner"); !s) {
    return failed("Failed to drop the carried subtitle vectors", s.error());
  }
  if (Status s = tx->commit(); !s) return failed("Failed to commit subtitle vector migration", s.error());
  kLog.info("Partitioned {} subtitle vectors by media file", *moved);
  return ok_status();
}

}  // namespace

// Runs the steps in order and stops at the first error. A file that carries the current mark never
// gets here, so a step added to this list reaches such files only once kSchemaMigrationsRevision
// changes, which changes the mark.
Status apply_schema_migrations(Connection& c) {
  BRELVO_CHECK(drop_retired_shot_understanding_tables(c));
  BRELVO_CHECK(add_proxy_path_column(c));
  BRELVO_CHECK(add_media_classification(c));
  BRELVO_CHECK(migrate_segment_words(c));
  BRELVO_CHECK(add_single_column(c, kSegmentVadIds));
  BRELVO_CHECK(add_single_column(c, kRemovalType));
  BRELVO_CHECK(add_single_column(c, kHighlightTag));
  BRELVO_CHECK(add_single_column(c, kSpeakerSetByHand));
  // If the line above has just added the column, every flag is 0 and nothing is cleared. The step
  // matters for files that already had it.
  BRELVO_CHECK(forget_choices_of_deleted_speakers(c));
  BRELVO_CHECK(migrate_vads(c));
  BRELVO_CHECK(resize_keyframe_vectors(c));
  BRELVO_CHECK(drop_retired_keyframe_vectors(c));
  BRELVO_CHECK(add_vector_model_columns(c, "keyframes"));
  BRELVO_CHECK(add_vector_model_columns(c, "face_occurrences"));
  BRELVO_CHECK(add_shot_columns(c));
  BRELVO_CHECK(drop_shot_visual_json(c));
  BRELVO_CHECK(drop_retired_shot_columns(c));
  BRELVO_CHECK(partition_subtitle_vectors(c));
  return ok_status();
}

Status apply_schema_migrations(const Pool& pool) {
  // One connection is borrowed for the whole list, because transactions and temporary tables
  // belong to the connection that made them.
  BRELVO_TRY(PooledConnection conn, pool.acquire());
  return apply_schema_migrations(*conn);
}

}  // namespace brelvo::db
