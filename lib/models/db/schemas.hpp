// The schema scripts of the system's SQLite files. Each is one constant,
// idempotent text (CREATE ... IF NOT EXISTS, INSERT OR IGNORE), run whole by
// `db::open_database_with_schema` the first time in a process that a file is
// opened with it; the migrations bring older files up to the same tables.
//
// - content schema: the application database and every workspace content
//   database ("db.sqlite"): 25 tables, their indexes and the seeded
//   classification vocabularies;
// - vector schema: every workspace vector database ("vec.sqlite"): search
//   documents and their FTS5 index, shots, key frames, faces and the `vec0`
//   vector tables (needs sqlite-vec registered first);
// - task-executions table: the task queue's own single CREATE TABLE, the
//   same definition the content schema holds, for the application database.
#pragma once

#include <string_view>

namespace brelvo::db {

std::string_view content_schema_sql();
std::string_view task_executions_table_sql();

}  // namespace brelvo::db

namespace brelvo::vec_db {

std::string_view vector_schema_sql();

}  // namespace brelvo::vec_db
