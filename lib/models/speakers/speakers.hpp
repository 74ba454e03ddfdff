// Speaker records: the named speakers of a workspace (table `speakers` of its
// content database). A display name is unique within its workspace and
// stored trimmed; transcript segments and VAD rows point to speakers by id.
// Every operation works on the caller's pool and blocks; errors are texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "models/db/database.hpp"

namespace brelvo::models::speakers {

// A speaker as the front end sees it.
struct WorkspaceSpeakerRecord {
  std::int32_t id = 0;
  std::string display_name;
  std::int32_t segment_count = 0;  // transcript segments assigned to it
};
BRELVO_JSON_RECORD(WorkspaceSpeakerRecord, json::field<&Self::id>("id"),
                   json::field<&Self::display_name>("displayName"), json::field<&Self::segment_count>("segmentCount"));

// The name trimmed of Unicode white space; blank fails with
// "Speaker name cannot be empty". Callers pass outside names through it.
Result<std::string> normalize_speaker_name(std::string_view name);

// Exact, case-sensitive look-up of a display name in the workspace.
Result<std::optional<std::int64_t>> find_speaker_id(const db::Pool& pool, std::int64_t project_space_id,
                                                    std::string_view display_name);

// Inserts a speaker as given (no trimming, no look-up: a name the workspace
// already has fails on the table's uniqueness). Returns the new id.
Result<std::int64_t> create_speaker(const db::Pool& pool, std::int64_t project_space_id, std::string_view display_name,
                                    std::optional<std::string_view> speaker_code,
                                    std::optional<std::string_view> voice_profile_json);

// The id of the speaker with the normalised name, created when missing.
Result<std::int64_t> find_or_create_speaker(const db::Pool& pool, std::int64_t project_space_id,
                                            std::string_view display_name);
// The same on a connection the caller holds (inside its transaction).
Result<std::int64_t> find_or_create_speaker(db::Connection& conn, std::int64_t project_space_id,
                                            std::string_view display_name);

// The speaker of that workspace with its segment count; none for an id of
// another workspace or no row.
Result<std::optional<WorkspaceSpeakerRecord>> load_workspace_speaker(const db::Pool& pool,
                                                                     std::int64_t project_space_id,
                                                                     std::int64_t speaker_id);

}  // namespace brelvo::models::speakers
