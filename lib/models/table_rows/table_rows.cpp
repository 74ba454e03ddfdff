/*
 * Writes a SELECT at run time from the table's own column list and lets SQLite turn each row into
 * a JSON object. Values can be bound but names cannot, so the table name is first matched against
 * a fixed list and the names are then quoted into the statement text. The column list has to be
 * read before the select can be written, and both statements run on the same pooled connection.
 */
#include "models/table_rows/table_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "models/db/pool.hpp"
#include "models/db/sqlite.hpp"

namespace brelvo::models::agent_highlights {

namespace {

// Doubles every `quote` inside the text and wraps it in them: an SQL string
// literal for '\'' and an identifier for '"'.
std::string sql_quoted(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    out.push_back(c);
    // With '\'' the text a'b comes out as 'a''b', so a quote inside a name cannot end the literal
    // early.
    if (c == quote) out.push_back(quote);
  }
  out.push_back(quote);
  return out;
}

}  // namespace

std::string_view row_key_column(RowKey key) {
  switch (key) {
    case RowKey::Id:
      return "id";
    case RowKey::VideoId:
      return "video_id";
    case RowKey::MediaFileId:
      return "media_file_id";
    case RowKey::ShotId:
      return "shot_id";
    case RowKey::TranscriptId:
      return "transcript_id";
  }
  return "id";
}

Result<json::Value> load_table_rows_as_json(const db::Pool& pool, std::string_view table, RowKey key,
                                            std::int64_t value) {
  if (std::find(kDumpableTables.begin(), kDumpableTables.end(), table) == kDumpableTables.end()) {
    return err(fmt::format("table {} cannot be read as rows", table));
  }
  BRELVO_TRY(db::PooledConnection c, pool.acquire());

  std::vector<std::string> columns;
  {
    BRELVO_TRY(db::Statement info, c->prepare("SELECT name FROM pragma_table_info(?1)"));
    BRELVO_CHECK(info.bind_all(table));
    BRELVO_CHECK(info.for_each([&](const db::Row& row) { columns.push_back(row.text(0)); }));
  }
  json::Value out = json::Value::array();
  if (columns.empty()) return out;
  // SQLite reads a double-quoted name that is no column as a text literal,
  // which would silently match nothing.
  const std::string_view key_column = row_key_column(key);
  if (std::find(columns.begin(), columns.end(), key_column) == columns.end()) {
    return err(fmt::format("table {} has no column {}", table, key_column));
  }

  // Each column gives a key and a value: id and name become 'id', "id",'name', "name".
  std::string pieces;
  for (const std::string& column : columns) {
    if (!pieces.empty()) pieces.push_back(',');
    pieces += sql_quoted(column, '\'');
    pieces += ", ";
    pieces += sql_quoted(column, '"');
  }
  BRELVO_TRY(db::Statement select, c->prepare(fmt::format("SELECT json_object({}) FROM {} WHERE {} = ?1", pieces,
                                                          sql_quoted(table, '"'), sql_quoted(key_column, '"'))));
  BRELVO_CHECK(select.bind_all(value));
  BRELVO_CHECK(select.for_each([&](const db::Row& row) -> Status {
    BRELVO_TRY(json::Value object, json::parse(row.text_view(0)));
    out.push_back(std::move(object));
    return ok_status();
  }));
  return out;
}

}  // namespace brelvo::models::agent_highlights
