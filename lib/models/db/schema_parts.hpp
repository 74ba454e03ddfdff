// Table definitions that the content schema and the migrations share, so that
// a table rebuilt or added by a migration is the very table a fresh file gets.
// Each is the text after "CREATE TABLE [IF NOT EXISTS] ".
#pragma once

#include <string_view>

namespace brelvo::db::schema_parts {

std::string_view vads_table();
std::string_view media_file_scenes_table();
// The vector database's subtitle vectors (text after "CREATE VIRTUAL TABLE
// [IF NOT EXISTS] ").
std::string_view subtitle_embeddings_table();

}  // namespace brelvo::db::schema_parts
