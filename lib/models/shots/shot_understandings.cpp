/*
 * Checks that a shot's answer is valid JSON, then upserts it through one pooled connection, giving
 * each failure the localized persistence text.
 */
#include "models/shots/shot_understandings.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "locales/locales.hpp"
#include "models/db/pool.hpp"
#include "models/db/sqlite.hpp"

namespace brelvo::models::shot_understandings {

std::string persistence_error(std::string_view inner) {
  return locales::message_with_args("shot_comprehend_to_vec.error.persist_understanding",
                                    {{"error", std::string(inner)}});
}

Status save_shot_understanding(const db::Pool& pool, std::int64_t shot_id, std::string_view result_json) {
  if (shot_id < 1) return err(persistence_error("shot_id must be greater than zero"));
  // The parsed value is only a syntax check and is dropped; the original text is bound below.
  if (auto parsed = json::parse(result_json); !parsed) return err(persistence_error(parsed.error()));

  auto conn = pool.acquire();
  if (!conn) return err(persistence_error(conn.error()));
  // One upsert covers first and repeated saves, so no prior read or explicit transaction is
  // needed.
  auto changed = (*conn)->execute(
      "INSERT INTO shot_understandings (shot_id, result_json) VALUES (?1, ?2) "
      "ON CONFLICT(shot_id) DO UPDATE SET result_json = excluded.result_json, updated_at = unixepoch()",
      shot_id, result_json);
  if (!changed) return err(persistence_error(changed.error()));
  return ok_status();
}

}  // namespace brelvo::models::shot_understandings
