// Makes a workspace's content database agree with the id the application
// knows for the workspace before media rows are written: a `project_spaces`
// row with the expected id describes this folder, and content rows that an
// older row for the same folder still holds are moved over to it.
//
// The repair runs in one transaction with deferred foreign-key checks and
// rolls back on any failure, leaving the database as it was. It turns
// foreign-key enforcement on for its connection first when it is off: the
// repair deletes the older row only after moving its rows, and the deferred
// checks at commit are what catch a row left behind.
//
// All calls block on the caller's pool (one connection).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "models/db/pool.hpp"

namespace brelvo::db {
class Transaction;
}

namespace brelvo::indexing {

// A one-connection pool on the file (created when missing); the first
// connection is opened here. Fails with the catalogue's open text.
Result<db::Pool> open_index_database(const std::filesystem::path& path);

Status ensure_workspace_record(const db::Pool& db, std::int64_t workspace_id, std::string_view name,
                               const std::filesystem::path& folder);

// Repairs only when no row with the id exists; writes nothing otherwise.
Status verify_workspace_record_before_upsert(const db::Pool& db, std::int64_t workspace_id, std::string_view name,
                                             const std::filesystem::path& folder);

// Where a workspace is opened: when its folder already holds a content
// database that does not describe this folder under this id (the folder was
// copied or moved with its ".brelvo", or the application database is a new
// one), the repair brings the records to this folder and id. Where the
// database holds no row for this folder but exactly one for another, that is
// the folder's earlier place: the row takes this folder, and every stored
// path below the earlier root (media files, derived files, thumbnails of key
// frames and faces, paths inside stored JSON) is rebased onto this one, in
// the content database and in the folder's vector database alike, in one
// transaction over both files: a failure leaves both as they were. A
// database that already describes the folder under the id, or none at all,
// is left untouched.
Status carry_workspace_records_to(const std::filesystem::path& root, std::int64_t workspace_id, std::string_view name);

// Moves the rows of the seven content tables from `from_id` to `to_id`.
Status migrate_workspace_rows(db::Transaction& tx, std::int64_t from_id, std::int64_t to_id);

}  // namespace brelvo::indexing
