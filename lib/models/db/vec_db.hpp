// The workspace vector database (".brelvo/vec.sqlite") and the sqlite-vec
// extension its `vec0` tables need.
//
// sqlite-vec ships as the loadable library "vec0.so", looked for beside the
// executable first and then in the build's dependency folder. It is loaded
// once per process and registered as an automatic extension, so every SQLite
// connection opened afterwards, to any file, has `vec0`. If it cannot be
// loaded, vector databases fail to open with that text while content
// databases keep working; a failed registration is not tried again.
//
// `vec0` tables ignore OR REPLACE and OR IGNORE (a second insert of a row id
// is a UNIQUE error): write an upsert as a DELETE and an INSERT in one
// transaction. Vectors are written as JSON array text (`vector_to_json`); a
// nearest-neighbour query takes its vector as a float32 blob.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "models/db/pool.hpp"

namespace brelvo::vec_db {

// Registers sqlite-vec on the first call; every call returns that outcome.
Status ensure_sqlite_vec_extension_registered();

// `root`/.brelvo/vec.sqlite, with the root used as given.
std::filesystem::path workspace_vector_database_path_for_root(const std::filesystem::path& root);

// The way every vector database is opened: the extension, the schema step
// with the vector schema, then a one-connection pool (created when missing).
// Each step's error text comes back unchanged.
Result<db::Pool> open_vector_database(const std::filesystem::path& path);

// `[v0,v1,...]` with each value in the shortest text that reads back as the
// same 32-bit float. Fails for a value that is not finite.
Result<std::string> vector_to_json(std::span<const float> values);

namespace detail {
// The places looked in for vec0.so, in order.
std::vector<std::filesystem::path> extension_candidates();
// `ensure_sqlite_vec_extension_registered` with other candidates; whichever
// of the two runs first in the process decides the outcome.
Status ensure_registered_from(const std::vector<std::filesystem::path>& candidates);
}  // namespace detail

}  // namespace brelvo::vec_db
