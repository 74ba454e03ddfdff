#include "models/db/schemas.hpp"

namespace brelvo::db {

// The task queue runs this on the application database before anything else
// may have created the file's tables; the content schema holds the same text.
std::string_view task_executions_table_sql() {
  static constexpr std::string_view kSql = R"sql(
CREATE TABLE IF NOT EXISTS task_executions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_space_id INTEGER,
    media_file_id INTEGER,
    task_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    engine_name TEXT,
    parameters_json TEXT,
    result_json TEXT,
    error_message TEXT,
    progress REAL,
    queued_at INTEGER,
    started_at INTEGER,
    completed_at INTEGER,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY (project_space_id) REFERENCES project_spaces(id) ON DELETE SET NULL,
    FOREIGN KEY (media_file_id) REFERENCES media_files(id) ON DELETE SET NULL
);
)sql";
  return kSql;
}

}  // namespace brelvo::db
