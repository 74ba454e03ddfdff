// The complete structured answer of the vision model for each shot, one JSON
// document per shot, in the workspace's content database. The shot id is a
// `shots.id` of the vector database, a reference only the application keeps;
// rows of replaced shots stay behind unreached.
//
// Errors read "Failed to store the complete shot understanding result: <why>"
// in the current locale. Blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace brelvo::db {
class Pool;
}

namespace brelvo::models::shot_understandings {

std::string persistence_error(std::string_view inner);

// Stores `result_json` byte for byte as the shot's document, replacing an
// earlier one (its `created_at` stays, `updated_at` is refreshed). The text
// must be JSON; it is checked before the database is touched.
Status save_shot_understanding(const db::Pool& pool, std::int64_t shot_id, std::string_view result_json);

}  // namespace brelvo::models::shot_understandings
