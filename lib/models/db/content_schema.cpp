/*
 * Assembles one SQL script that creates the content tables of a SQLite database, fills three
 * vocabularies and adds the indexes. The script is joined from text constants and table bodies,
 * and the joins matter: some pieces start with the semicolon that ends the statement before them.
 * build_content_schema fixes the order and content_schema_sql keeps the finished text. The
 * statements written here can run again on a filled database, because they skip what already
 * exists; for the same reason an edited column list does not reach a table that is already there.
 */
#include <string>

#include "models/db/schema_parts.hpp"
#include "models/db/schemas.hpp"

namespace brelvo::db {

namespace schema_parts {

// Gives the table text from its name to the closing bracket, without CREATE TABLE in front or a
// semicolon behind; the caller supplies both. A row with end_time equal to start_time is accepted,
// unlike in soundevents and highlights. Both confidence columns may be NULL or lie in 0.0 to 1.0,
// while valence, arousal and dominance have no range check. segment_index is unique per video and
// not per transcript, so a second transcript of video 7 cannot add another row with index 0.
// Deleting the video deletes its rows; deleting a transcript or speaker only clears the reference.
std::string_view vads_table() {
  // The last line of the literal holds two brackets: the first closes the column list, the second
  // belongs to the raw-string end mark.
  static constexpr std::string_view kSql = R"sql(vads (
    id INTEGER PRIMARY KEY,
    video_id INTEGER NOT NULL,
    transcript_id INTEGER,
    segment_index INTEGER NOT NULL,
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    speaker_id INTEGER,
    confidence REAL,
    channel_index INTEGER,
    emotion TEXT,
    emotion_confidence REAL,
    valence REAL,
    arousal REAL,
    dominance REAL,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY (video_id) REFERENCES media_files(id) ON DELETE CASCADE,
    FOREIGN KEY (transcript_id) REFERENCES transcripts(id) ON DELETE SET NULL,
    FOREIGN KEY (speaker_id) REFERENCES speakers(id) ON DELETE SET NULL,
    CHECK (end_time >= start_time),
    CHECK (confidence IS NULL OR (confidence >= 0.0 AND confidence <= 1.0)),
    CHECK (emotion_confidence IS NULL OR (emotion_confidence >= 0.0 AND emotion_confidence <= 1.0)),
    UNIQUE (video_id, segment_index)
))sql";
  return kSql;
}

// Links files to scenes, many to many, in the same form as vads_table: no CREATE words and no
// semicolon. The pair is the primary key, so file 4 can be linked to scene 9 once, and to other
// scenes as well. That key's index starts with media_file_id, which serves finding the scenes of
// one file. Deleting either end removes the link and leaves the other end in place.
std::string_view media_file_scenes_table() {
  static constexpr std::string_view kSql = R"sql(media_file_scenes (
    media_file_id INTEGER NOT NULL,
    scene_id INTEGER NOT NULL,
    PRIMARY KEY (media_file_id, scene_id),
    FOREIGN KEY (media_file_id) REFERENCES media_files(id) ON DELETE CASCADE,
    FOREIGN KEY (scene_id) REFERENCES scenes(id) ON DELETE CASCADE
))sql";
  return kSql;
}

}  // namespace schema_parts

namespace {

constexpr std::string_view kVocabularyTables = R"sql(PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS project_spaces (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    local_path TEXT NOT NULL UNIQUE,
    description TEXT,
    cover_image_path TEXT,
    color TEXT,
    is_archived INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);

CREATE TABLE IF NOT EXISTS content_types (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    code TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS categories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    code TEXT NOT NULL UNIQUE,
    name_zh TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS scenes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    code TEXT NOT NULL UNIQUE,
    name_zh TEXT NOT NULL,
    description_zh TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS media_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_space_id INTEGER NOT NULL,
    file_path TEXT NOT NULL UNIQUE,
    file_name TEXT NOT NULL,
    file_extension TEXT,
    media_type TEXT NOT NULL,
    mime_type TEXT,
    file_size_bytes INTEGER,
    duration_ms INTEGER,
    proxy_video_path TEXT,
    summary TEXT,
    content_type_id INTEGER,
    checksum_sha256 TEXT,
    import_source TEXT,
    imported_at INTEGER NOT NULL DEFAULT (unixepoch()),
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY (project_space_id) REFERENCES project_spaces(id) ON DELETE CASCADE,
    FOREIGN KEY (content_type_id) REFERENCES content_types(id) ON DELETE SET NULL
);

CREATE TABLE IF NOT EXISTS media_file_categories (
    media_file_id INTEGER NOT NULL,
    category_id INTEGER NOT NULL,
    PRIMARY KEY (media_file_id, category_id),
    FOREIGN KEY (media_file_id) REFERENCES media_files(id) ON DELETE CASCADE,
    FOREIGN KEY (category_id) REFERENCES categories(id) ON DELETE CASCADE
);

)sql";

// The leading semicolon ends the media_file_scenes statement that the builder puts before this
// text. INSERT OR IGNORE skips a row whose code is already stored, so a changed name or
// description in these lists does not update an existing database, and a seed row deleted there
// comes back on the next run. It also drops a row that breaks NOT NULL without an error. Ids
// follow list order only in a new database, where talking_head gets 1 and other gets 18; a code
// later added in the middle gets different ids in old and new databases, so refer to rows by code.
constexpr std::string_view kSeeds = R"sql(;

INSERT OR IGNORE INTO content_types (code) VALUES
    ('talking_head'),
    ('interview'),
    ('conversation'),
    ('podcast'),
    ('speech'),
    ('presentation'),
    ('tutorial'),
    ('screen_recording'),
    ('vlog'),
    ('documentary'),
    ('news'),
    ('movie_tv'),
    ('animation'),
    ('gaming'),
    ('music'),
    ('commercial'),
    ('surveillance'),
    ('other');

INSERT OR IGNORE INTO categories (code, name_zh) VALUES
    ('business', '商务'),
    ('technology', '科技'),
    ('education', '教育'),
    ('finance', '财经'),
    ('sports', '体育'),
    ('travel', '旅行'),
    ('food', '美食'),
    ('fashion', '时尚'),
    ('beauty', '美妆'),
    ('lifestyle', '生活'),
    ('entertainment', '娱乐'),
    ('music', '音乐'),
    ('gaming', '游戏'),
    ('automotive', '汽车'),
    ('nature', '自然'),
    ('city', '城市'),
    ('architecture', '建筑'),
    ('animal', '动物'),
    ('health', '健康'),
    ('fitness', '健身'),
    ('culture', '文化'),
    ('art', '艺术'),
    ('science', '科学'),
    ('history', '历史'),
    ('product', '产品'),
    ('event', '活动');

INSERT OR IGNORE INTO scenes (code, name_zh, description_zh) VALUES
    ('office', '办公室', '公司、工位、会议办公区'),
    ('meeting_room', '会议室', '会议、讨论、洽谈用的房间'),
    ('classroom', '教室', '课堂、培训室、讲台前'),
    ('studio', '摄影棚/演播室', '摄影棚、直播间、演播厅'),
    ('home', '家庭住宅', '无法进一步确定具体房间'),
    ('living_room', '客厅', '沙发、电视、家庭起居空间'),
    ('bedroom', '卧室', '床铺、卧房、休息空间'),
    ('kitchen', '厨房', '灶台、烹饪、备餐区域'),
    ('bathroom', '浴室/卫生间', '洗漱台、浴缸、卫生间'),
    ('restaurant', '餐厅', '饭店、餐馆、用餐区'),
    ('cafe', '咖啡馆', '咖啡店、茶饮店、休闲座位'),
    ('bar', '酒吧', '酒吧、夜店、吧台'),
    ('shop', '商店', '门店、专卖店、零售柜台'),
    ('supermarket', '超市', '超市、便利店货架'),
    ('mall', '商场', '购物中心、商场中庭'),
    ('hotel', '酒店', '酒店大堂、客房、前台'),
    ('gym', '健身房', '健身器械、训练馆'),
    ('hospital', '医院', '病房、诊室、医疗场所'),
    ('laboratory', '实验室', '实验台、科研设备'),
    ('factory', '工厂', '生产线、车间厂房'),
    ('warehouse', '仓库', '货架、仓储、物流区'),
    ('workshop', '工作坊', '手工、维修、创作工坊'),
    ('stage', '舞台', '演出、表演、舞台灯光'),
    ('auditorium', '礼堂/报告厅', '报告厅、剧场观众席'),
    ('exhibition', '展厅', '展览、展台、博物馆展厅'),
    ('airport', '机场', '航站楼、登机口、停机坪'),
    ('station', '车站', '火车站、地铁站、汽车站'),
    ('vehicle_interior', '交通工具内部', '汽车、火车、飞机内部'),
    ('street', '街道', '街头、人行道、街景'),
    ('city', '城市', '泛城市环境'),
    ('building_exterior', '建筑外观', '楼宇外立面、建筑外景'),
    ('residential_area', '住宅小区', '小区、居民楼、社区'),
    ('parking_lot', '停车场', '露天停车场、地下车库'),
    ('park', '公园', '城市公园、绿地'),
    ('plaza', '广场', '城市广场、开阔的公共空间'),
    ('sports_field', '运动场', '球场、田径场'),
    ('stadium', '体育场馆', '体育馆、看台、赛场'),
    ('playground', '游乐场', '儿童游乐区、操场'),
    ('road', '道路', '公路、高速、乡间道路'),
    ('bridge', '桥梁', '桥上、桥梁外景'),
    ('countryside', '乡村', '村庄、田园风光'),
    ('farm', '农场', '农田、牧场、果园'),
    ('forest', '森林', '树林、丛林'),
    ('mountain', '山地', '山峰、山路、高原'),
    ('grassland', '草原', '草地、草原'),
    ('desert', '沙漠', '沙丘、戈壁'),
    ('beach', '海滩', '沙滩、海边'),
    ('ocean', '海洋', '海面、远海'),
    ('lake', '湖泊', '湖边、湖面'),
    ('river', '河流', '河边、溪流'),
    ('waterfall', '瀑布', '瀑布、跌水'),
    ('snow', '雪景', '雪地、冰雪环境'),
    ('sky', '天空', '天空、云层、高空航拍'),
    ('underwater', '水下', '水下、潜水画面'),
    ('virtual', '虚拟场景', '游戏、CG、虚拟空间'),
    ('screen', '屏幕内容', '录屏、PPT、网页等'),
    ('unknown', '未知', '无法判断');

CREATE TABLE IF NOT EXISTS media_file_metadata (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    media_file_id INTEGER NOT NULL,
    metadata_key TEXT NOT NULL,
    metadata_value TEXT,
    value_type TEXT NOT NULL DEFAULT 'text',
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY (media_file_id) REFERENCES media_files(id) ON DELETE CASCADE,
    UNIQUE (media_file_id, metadata_key)
);

CREATE TABLE IF NOT EXISTS shot_understandings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    shot_id INTEGER NOT NULL UNIQUE,
    result_json TEXT NOT NULL CHECK (json_valid(result_json)),
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);

CREATE TABLE IF NOT EXISTS transcripts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_space_id INTEGER NOT NULL,
    media_file_id INTEGER NOT NULL,
    language TEXT,
    task_type TEXT NOT NULL DEFAULT 'transcription',
    engine_name TEXT,
    engine_version TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    plain_text TEXT,
    raw_result_json TEXT,
    started_at INTEGER,
    completed_at INTEGER,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY (project_space_id) REFERENCES project_spaces(id) ON DELETE CASCADE,
    FOREIGN KEY (media_file_id) REFERENCES media_files(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS transcript_segments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    transcript_id INTEGER NOT NULL,
    speaker_id INTEGER,
    segment_index INTEGER NOT NULL,
    start_ms INTEGER NOT NULL,
    end_ms INTEGER NOT NULL,
    text TEXT NOT NULL,
    words_json TEXT,
    vad_ids TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(vad_ids) AND json_type(vad_ids) = 'array'),
    confidence REAL,
    language TEXT,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    speaker_set_by_hand INTEGER NOT NULL DEFAULT 0 CHECK (speaker_set_by_hand IN (0, 1)),
    FOREIGN KEY (transcript_id) REFERENCES transcripts(id) ON DELETE CASCADE,
    FOREIGN KEY (speaker_id) REFERENCES speakers(id) ON DELETE SET NULL,
    UNIQUE (transcript_id, segment_index)
);

CREATE TABLE IF NOT EXISTS transcript_deleted_text_ranges (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    transcript_id INTEGER NOT NULL,
    segment_id INTEGER NOT NULL,
    start_offset INTEGER NOT NULL,
    end_offset INTEGER NOT NULL,
    text TEXT NOT NULL,
    removal_type TEXT NOT NULL DEFAULT 'manual' CHECK (removal_type IN ('manual', 'duplicate', 'filler')),
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY (transcript_id) REFERENCES transcripts(id) ON DELETE CASCADE,
    FOREIGN KEY (segment_id) REFERENCES transcript_segments(id) ON DELETE CASCADE,
    UNIQUE (transcript_id, segment_id, start_offset, end_offset)
);

CREATE TABLE IF NOT EXISTS transcript_deleted_gaps (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    transcript_id INTEGER NOT NULL,
    gap_key TEXT NOT NULL,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY (transcript_id) REFERENCES transcripts(id) ON DELETE CASCADE,
    UNIQUE (transcript_id, gap_key)
);

CREATE TABLE IF NOT EXISTS transcript_highlighted_text_ranges (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    transcript_id INTEGER NOT NULL,
    segment_id INTEGER NOT NULL,
    tag_id INTEGER,
    start_offset INTEGER NOT NULL,
    end_offset INTEGER NOT NULL,
    text TEXT NOT NULL,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY (transcript_id) REFERENCES transcripts(id) ON DELETE CASCADE,
    FOREIGN KEY (segment_id) REFERENCES transcript_segments(id) ON DELETE CASCADE,
    FOREIGN KEY (tag_id) REFERENCES tags(id) ON DELETE SET NULL,
    UNIQUE (transcript_id, segment_id, start_offset, end_offset)
);

CREATE TABLE IF NOT EXISTS transcript_timeline_region_times (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    transcript_id INTEGER NOT NULL,
    region_type TEXT NOT NULL CHECK (region_type IN ('deleted', 'highlighted')),
    region_id TEXT NOT NULL,
    start_ms INTEGER NOT NULL,
    end_ms INTEGER NOT NULL,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY (transcript_id) REFERENCES transcripts(id) ON DELETE CASCADE,
    UNIQUE (transcript_id, region_type, region_id)
);

)sql";

// The leading semicolon ends the vads statement. SQLite treats NULLs as distinct in a UNIQUE
// constraint, so two tags named "a" in project space 3 collide, while two with a NULL
// project_space_id do not; speakers follow the same rule. event_id in soundevents is not a foreign
// key to sound_event_labels, so events can be stored before the labels are filled. In highlights
// only score is held to 0.0 to 1.0, not the part scores. operation_logs uses SET NULL for its
// references, so a log row outlives the project space, file or transcript it names.
constexpr std::string_view kRecordTables = R"sql(;

CREATE TABLE IF NOT EXISTS tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_space_id INTEGER,
    name TEXT NOT NULL,
    color TEXT,
    description TEXT,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY (project_space_id) REFERENCES project_spaces(id) ON DELETE CASCADE,
    UNIQUE (project_space_id, name)
);

CREATE TABLE IF NOT EXISTS speakers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_space_id INTEGER,
    display_name TEXT NOT NULL,
    speaker_code TEXT,
    face_image_path TEXT,
    face_embedding_json TEXT,
    voice_profile_json TEXT,
    notes TEXT,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY (project_space_id) REFERENCES project_spaces(id) ON DELETE CASCADE,
    UNIQUE (project_space_id, display_name)
);

CREATE TABLE IF NOT EXISTS audio_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    media_file_id INTEGER NOT NULL,
    transcript_id INTEGER,
    event_type TEXT NOT NULL,
    label TEXT NOT NULL,
    start_ms INTEGER NOT NULL,
    end_ms INTEGER NOT NULL,
    confidence REAL,
    payload_json TEXT,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY (media_file_id) REFERENCES media_files(id) ON DELETE CASCADE,
    FOREIGN KEY (transcript_id) REFERENCES transcripts(id) ON DELETE SET NULL
);

CREATE TABLE IF NOT EXISTS soundevents (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    video_id INTEGER NOT NULL,
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    event_id TEXT NOT NULL,
    event_index INTEGER NOT NULL,
    label TEXT NOT NULL,
    confidence REAL NOT NULL,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY (video_id) REFERENCES media_files(id) ON DELETE CASCADE,
    CHECK (end_time > start_time),
    CHECK (confidence >= 0.0 AND confidence <= 1.0),
    UNIQUE (video_id, start_time, end_time, event_id)
);

CREATE TABLE IF NOT EXISTS sound_event_labels (
    model_index INTEGER PRIMARY KEY,
    audioset_id TEXT NOT NULL UNIQUE,
    english_name TEXT NOT NULL,
    chinese_name TEXT NOT NULL,
    category TEXT NOT NULL CHECK (category IN ('speech', 'human', 'music', 'animal', 'vehicle', 'machine', 'household', 'nature', 'impact', 'alarm', 'crowd', 'other')),
    threshold REAL NOT NULL DEFAULT 0.55 CHECK (threshold >= 0.0 AND threshold <= 1.0),
    searchable INTEGER NOT NULL DEFAULT 1 CHECK (searchable IN (0, 1)),
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1))
);

CREATE TABLE IF NOT EXISTS highlights (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    video_id INTEGER NOT NULL,
    start_time REAL NOT NULL,
    end_time REAL NOT NULL,
    score REAL NOT NULL,
    highlight_type TEXT NOT NULL,
    title TEXT,
    reason TEXT,
    content_score REAL NOT NULL DEFAULT 0,
    emotion_score REAL NOT NULL DEFAULT 0,
    audio_score REAL NOT NULL DEFAULT 0,
    visual_score REAL NOT NULL DEFAULT 0,
    novelty_score REAL NOT NULL DEFAULT 0,
    context_score REAL NOT NULL DEFAULT 0,
    social_score REAL NOT NULL DEFAULT 0,
    reaction_score REAL NOT NULL DEFAULT 0,
    source TEXT NOT NULL DEFAULT 'auto',
    selected INTEGER NOT NULL DEFAULT 0 CHECK (selected IN (0, 1)),
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY (video_id) REFERENCES media_files(id) ON DELETE CASCADE,
    CHECK (end_time > start_time),
    CHECK (score >= 0.0 AND score <= 1.0)
);

CREATE INDEX IF NOT EXISTS idx_highlights_video_score ON highlights(video_id, score DESC, start_time ASC);

CREATE TABLE IF NOT EXISTS operation_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_space_id INTEGER,
    media_file_id INTEGER,
    transcript_id INTEGER,
    action TEXT NOT NULL,
    actor TEXT NOT NULL DEFAULT 'system',
    level TEXT NOT NULL DEFAULT 'info',
    message TEXT NOT NULL,
    payload_json TEXT,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY (project_space_id) REFERENCES project_spaces(id) ON DELETE SET NULL,
    FOREIGN KEY (media_file_id) REFERENCES media_files(id) ON DELETE SET NULL,
    FOREIGN KEY (transcript_id) REFERENCES transcripts(id) ON DELETE SET NULL
);
)sql";

// Comes last because CREATE INDEX fails on a table that does not exist, and these indexes reach
// into tables from the earlier pieces, task_executions included. SQLite makes no index for a
// foreign-key column by itself; those here let a cascading delete find child rows without reading
// the whole table. idx_transcripts_media_file_latest sorts one file's transcripts by updated_at,
// then id, so the newest is at the end and equal times still have a fixed order. An index is
// skipped by name, so changed columns need a new name to take effect in an existing database.
constexpr std::string_view kClosingTables = R"sql(
CREATE TABLE IF NOT EXISTS data_statistics (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_space_id INTEGER,
    media_file_id INTEGER,
    stat_scope TEXT NOT NULL,
    stat_name TEXT NOT NULL,
    stat_value REAL NOT NULL,
    stat_unit TEXT,
    bucket_date TEXT,
    payload_json TEXT,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY (project_space_id) REFERENCES project_spaces(id) ON DELETE CASCADE,
    FOREIGN KEY (media_file_id) REFERENCES media_files(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_media_files_project_space_id ON media_files(project_space_id);
CREATE INDEX IF NOT EXISTS idx_media_file_metadata_media_file_id ON media_file_metadata(media_file_id);
CREATE INDEX IF NOT EXISTS idx_transcripts_media_file_id ON transcripts(media_file_id);
CREATE INDEX IF NOT EXISTS idx_transcripts_media_file_latest ON transcripts(media_file_id, updated_at, id);
CREATE INDEX IF NOT EXISTS idx_transcripts_project_space_id ON transcripts(project_space_id);
CREATE INDEX IF NOT EXISTS idx_transcript_segments_transcript_id ON transcript_segments(transcript_id);
CREATE INDEX IF NOT EXISTS idx_transcript_segments_speaker_id ON transcript_segments(speaker_id);
CREATE INDEX IF NOT EXISTS idx_transcript_deleted_text_ranges_transcript_id ON transcript_deleted_text_ranges(transcript_id);
CREATE INDEX IF NOT EXISTS idx_transcript_deleted_text_ranges_segment_id ON transcript_deleted_text_ranges(segment_id);
CREATE INDEX IF NOT EXISTS idx_transcript_deleted_gaps_transcript_id ON transcript_deleted_gaps(transcript_id);
CREATE INDEX IF NOT EXISTS idx_transcript_highlighted_text_ranges_transcript_id ON transcript_highlighted_text_ranges(transcript_id);
CREATE INDEX IF NOT EXISTS idx_transcript_highlighted_text_ranges_segment_id ON transcript_highlighted_text_ranges(segment_id);
CREATE INDEX IF NOT EXISTS idx_tags_project_space_id ON tags(project_space_id);
CREATE INDEX IF NOT EXISTS idx_speakers_project_space_id ON speakers(project_space_id);
CREATE INDEX IF NOT EXISTS idx_audio_events_media_file_id ON audio_events(media_file_id);
CREATE INDEX IF NOT EXISTS idx_soundevents_video_id_time ON soundevents(video_id, start_time, end_time);
CREATE INDEX IF NOT EXISTS idx_soundevents_label ON soundevents(label);
CREATE INDEX IF NOT EXISTS idx_sound_event_labels_category ON sound_event_labels(category);
CREATE INDEX IF NOT EXISTS idx_sound_event_labels_enabled_searchable ON sound_event_labels(enabled, searchable);
CREATE INDEX IF NOT EXISTS idx_operation_logs_project_space_id ON operation_logs(project_space_id);
CREATE INDEX IF NOT EXISTS idx_operation_logs_created_at ON operation_logs(created_at);
CREATE INDEX IF NOT EXISTS idx_task_executions_status ON task_executions(status);
CREATE INDEX IF NOT EXISTS idx_task_executions_project_space_id ON task_executions(project_space_id);
CREATE INDEX IF NOT EXISTS idx_data_statistics_scope_name ON data_statistics(stat_scope, stat_name);
)sql";

// A foreign key may name a table that is created later, since SQLite looks the parent up when rows
// change and not at CREATE TABLE. vads and transcript_segments rely on this for speakers, which
// kRecordTables creates after them. The seeds are inserted midway, but their three tables have no
// foreign keys of their own, so no missing parent can stop them.
std::string build_content_schema() {
  std::string s;
  // Only a starting capacity that spares repeated growth; a longer script still fits. It counts
  // bytes, and each Chinese character in the seeds takes three in UTF-8.
  s.reserve(21000);
  s += kVocabularyTables;
  // The trailing space separates the keywords from the table name that opens the body.
  s += "CREATE TABLE IF NOT EXISTS ";
  s += schema_parts::media_file_scenes_table();
  // After the seed rows this text creates the metadata and transcript tables. vad_ids must be a
  // JSON array, so '{}' is refused though it is valid JSON; its ids are not foreign keys, and
  // deleting a vads row leaves them as they are. The deleted and highlighted ranges are unique by
  // exact offsets: 0 to 5 and 3 to 8 of one segment can both be stored in a table, a second 0 to 5
  // cannot, whatever its removal_type or tag. shot_understandings has no foreign key, so no
  // cascade reaches it.
  s += kSeeds;
  s += "CREATE TABLE IF NOT EXISTS ";
  s += schema_parts::vads_table();
  s += kRecordTables;
  // Unlike the table bodies above, this text has to bring its own CREATE words and final
  // semicolon, because kRecordTables ends with a finished statement and kClosingTables begins with
  // a new one.
  s += task_executions_table_sql();
  s += kClosingTables;
  return s;
}

}  // namespace

// The script is built on the first call and kept; C++ guarantees a single build even when threads
// race for it. The view points into kScript, so a caller may hold it without copying until static
// objects are destroyed at exit. It holds many statements, so a caller has to run it through an
// interface that goes on past the first one, as sqlite3_exec does.
std::string_view content_schema_sql() {
  static const std::string kScript = build_content_schema();
  return kScript;
}

}  // namespace brelvo::db
