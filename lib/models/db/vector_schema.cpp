/*
 * Builds the SQL text that creates the vector database: ordinary tables for search documents,
 * shots, key frames and faces, vec0 tables for vectors and an FTS5 index. The text is two constant
 * scripts with the subtitle vector table, defined in a function of its own, joined between them.
 * Each creation statement skips what already exists, so a second run keeps the rows of those
 * tables. For the same reason, a column or vector width edited here does not change a table that a
 * database already has.
 */
#include "models/db/schemas.hpp"

#include <string>

#include "models/db/schema_parts.hpp"

namespace brelvo::db::schema_parts {

// Gives the table name, module and columns without the CREATE words or a closing semicolon; the
// user of the text adds both. The table accepts vectors of exactly 384 values.
std::string_view subtitle_embeddings_table() {
  // Partitioned by the media file of the segment, so that the nearest
  // vectors of one file are found among that file's vectors alone.
  static constexpr std::string_view kSql = R"sql(subtitle_embeddings USING vec0(
    media_file_id integer partition key,
    embedding float[384] distance_metric=cosine
))sql";
  return kSql;
}

}  // namespace brelvo::db::schema_parts

namespace brelvo::vec_db {

namespace {

constexpr std::string_view kBeforeSubtitleVectors = R"sql(PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS media_search_documents (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_space_id INTEGER,
    media_file_id INTEGER,
    source_table TEXT NOT NULL,
    source_record_id INTEGER,
    document_type TEXT NOT NULL,
    title TEXT,
    content_text TEXT NOT NULL,
    summary_text TEXT,
    language TEXT,
    speaker_name TEXT,
    tag_names_json TEXT,
    time_start_ms INTEGER,
    time_end_ms INTEGER,
    thumbnail_path TEXT,
    metadata_json TEXT,
    search_weight REAL NOT NULL DEFAULT 1.0,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    UNIQUE (source_table, source_record_id, document_type)
);

CREATE INDEX IF NOT EXISTS idx_media_search_documents_media_file_id ON media_search_documents(media_file_id);
CREATE INDEX IF NOT EXISTS idx_media_search_documents_project_space_id ON media_search_documents(project_space_id);
CREATE INDEX IF NOT EXISTS idx_media_search_documents_document_type ON media_search_documents(document_type);
CREATE INDEX IF NOT EXISTS idx_media_search_documents_time_range ON media_search_documents(time_start_ms, time_end_ms);

DROP TABLE IF EXISTS media_search_document_embeddings;

CREATE TABLE IF NOT EXISTS shots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    video_id INTEGER NOT NULL,
    shot_index INTEGER NOT NULL,
    start_pts INTEGER NOT NULL,
    end_pts INTEGER NOT NULL,
    start_ms INTEGER NOT NULL,
    end_ms INTEGER NOT NULL,
    segment_source TEXT NOT NULL DEFAULT 'scene',
    asr_text TEXT,
    is_highlighted INTEGER NOT NULL DEFAULT 0 CHECK (is_highlighted IN (0, 1)),
    summary TEXT,
    scene_primary TEXT,
    primary_subject_type TEXT,
    primary_action TEXT,
    primary_emotion TEXT,
    people_count INTEGER DEFAULT 0,
    shot_size TEXT,
    ocr_text TEXT,
    schema_version TEXT,
    visual_model TEXT,
    UNIQUE (video_id, shot_index)
);

CREATE INDEX IF NOT EXISTS idx_shots_video_id ON shots(video_id);
CREATE INDEX IF NOT EXISTS idx_shots_video_pts ON shots(video_id, start_pts, end_pts);

CREATE TABLE IF NOT EXISTS keyframes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    video_id INTEGER NOT NULL,
    shot_id INTEGER NOT NULL,
    sample_position TEXT NOT NULL,
    pts INTEGER NOT NULL,
    timestamp_ms INTEGER NOT NULL,
    thumbnail_path TEXT NOT NULL,
    embedding_model TEXT,
    embedding_dimension INTEGER,
    FOREIGN KEY (shot_id) REFERENCES shots(id) ON DELETE CASCADE,
    UNIQUE (shot_id, sample_position)
);

CREATE INDEX IF NOT EXISTS idx_keyframes_video_id ON keyframes(video_id);
CREATE INDEX IF NOT EXISTS idx_keyframes_shot_id ON keyframes(shot_id);
CREATE INDEX IF NOT EXISTS idx_keyframes_video_timestamp ON keyframes(video_id, timestamp_ms);

CREATE VIRTUAL TABLE IF NOT EXISTS keyframe_embeddings USING vec0(
    embedding float[2048]
);

DROP TABLE IF EXISTS shot_asr_embeddings;

)sql";

// The face_embedding_config row is inserted only when absent, so a width changed later by
// ensure_face_embedding_dimension survives the next run. On a new database its 512 has to equal
// the float[512] of both face vector tables. The box checks test each value alone; x + w and y + h
// are bounded only by the C++ validation. A NULL face_quality passes its check. With occurrence_id
// as primary key a face is in one cluster at most, and cluster numbers may repeat between videos,
// so video and number together name a cluster.
constexpr std::string_view kAfterSubtitleVectors = R"sql(
CREATE TABLE IF NOT EXISTS vector_models (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    dimension INTEGER NOT NULL CHECK (dimension > 0),
    UNIQUE (name, dimension)
);

CREATE TABLE IF NOT EXISTS subtitle_embedding_models (
    segment_id INTEGER PRIMARY KEY,
    model_id INTEGER NOT NULL REFERENCES vector_models(id)
);

CREATE TABLE IF NOT EXISTS face_occurrences (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    video_id INTEGER NOT NULL,
    shot_id INTEGER,
    person_id INTEGER,
    pts INTEGER NOT NULL,
    timestamp_ms INTEGER NOT NULL,
    bbox_x REAL NOT NULL CHECK (bbox_x >= 0.0 AND bbox_x <= 1.0),
    bbox_y REAL NOT NULL CHECK (bbox_y >= 0.0 AND bbox_y <= 1.0),
    bbox_w REAL NOT NULL CHECK (bbox_w > 0.0 AND bbox_w <= 1.0),
    bbox_h REAL NOT NULL CHECK (bbox_h > 0.0 AND bbox_h <= 1.0),
    detection_score REAL NOT NULL CHECK (detection_score >= 0.0 AND detection_score <= 1.0),
    face_quality REAL CHECK (face_quality >= 0.0 AND face_quality <= 1.0),
    yaw REAL,
    pitch REAL,
    roll REAL,
    thumbnail_path TEXT,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    embedding_model TEXT,
    embedding_dimension INTEGER,
    FOREIGN KEY (shot_id) REFERENCES shots(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_face_occurrences_video_time ON face_occurrences(video_id, timestamp_ms);
CREATE INDEX IF NOT EXISTS idx_face_occurrences_shot_id ON face_occurrences(shot_id);
CREATE INDEX IF NOT EXISTS idx_face_occurrences_person_id ON face_occurrences(person_id);

CREATE TABLE IF NOT EXISTS face_clusters (
    occurrence_id INTEGER PRIMARY KEY,
    video_id INTEGER NOT NULL,
    cluster_id INTEGER NOT NULL CHECK (cluster_id >= 0),
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY (occurrence_id) REFERENCES face_occurrences(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_face_clusters_video_cluster ON face_clusters(video_id, cluster_id);

CREATE TABLE IF NOT EXISTS face_embedding_config (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    model_name TEXT NOT NULL,
    dimension INTEGER NOT NULL CHECK (dimension > 0),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);

INSERT OR IGNORE INTO face_embedding_config (id, model_name, dimension) VALUES (1, 'auraface-v1-f16', 512);

CREATE VIRTUAL TABLE IF NOT EXISTS face_embeddings USING vec0(
    occurrence_id INTEGER PRIMARY KEY,
    embedding float[512]
);

CREATE VIRTUAL TABLE IF NOT EXISTS person_embeddings USING vec0(
    person_id INTEGER PRIMARY KEY,
    embedding float[512]
);

CREATE VIRTUAL TABLE IF NOT EXISTS media_search_fts USING fts5(
    title,
    content_text,
    summary_text,
    speaker_name,
    tokenize = 'unicode61'
);
)sql";

}  // namespace

std::string_view vector_schema_sql() {
  // Joined on the first call and kept in a static, so the returned view stays valid after the
  // call. The semicolon added here keeps the subtitle table from running into the first statement
  // of the second script.
  static const std::string kSql = std::string(kBeforeSubtitleVectors) + "CREATE VIRTUAL TABLE IF NOT EXISTS " +
                                  std::string(db::schema_parts::subtitle_embeddings_table()) + ";\n" +
                                  std::string(kAfterSubtitleVectors);
  return kSql;
}

}  // namespace brelvo::vec_db
