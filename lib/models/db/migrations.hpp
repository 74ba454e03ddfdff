// Brings database files written by older versions up to the current tables.
//
// The same run serves every schema (application, content and vector
// databases): each step first reads the file's own catalogue and does
// nothing when its table is absent, so a current file only has its
// catalogue read and the idempotent drops and index statements run. The
// legacy words fold, the legacy VAD rebuild, the key-frame vector rebuild and
// the partitioning of the subtitle vectors by media file (each vector keeps
// its row; the media file comes from the content database "db.sqlite"
// beside the vector database, and a vector whose segment is not found there
// goes to partition 0) each run in one transaction; every other statement commits on its own, so
// a failure leaves the earlier steps applied and the next run continues
// where the file stands.
//
// Called by the schema step (`db::open_database_with_schema`) right after the
// schema script, under its process-wide lock. A vector database needs
// sqlite-vec registered. Errors name the failed step and end with SQLite's
// text.
#pragma once

#include <cstdint>

#include "common/result.hpp"

namespace brelvo::db {

// The revision of the steps below. A file that the schema step brought up to
// date carries a mark made from its schema text and this number, and is not
// touched again (see `db::open_database_with_schema`): raise it with every
// step added or changed, so that older files run the steps once more.
inline constexpr std::uint32_t kSchemaMigrationsRevision = 5;

class Pool;
class Connection;

Status apply_schema_migrations(const Pool& pool);
Status apply_schema_migrations(Connection& conn);

}  // namespace brelvo::db
