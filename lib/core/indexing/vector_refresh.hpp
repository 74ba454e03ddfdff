// What an index run does about vectors that another model made: stored
// vectors record their model (`vec_db::VectorModel`), and a run with other
// models in use makes them again, so that every search finds them once
// more. Videos whose key frames or faces name another model are indexed
// again by a workspace's indexing even when their index is complete; the
// subtitles whose vectors another model made (or an unknown one, stored
// before vectors named their model) are embedded again with the encoder in
// use. The re-index decides by the models' names: a width is known only
// once a model ran, and the searches refuse a width that differs. Blocking.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "core/transcription/services.hpp"
#include "models/db/pool.hpp"

namespace brelvo::indexing {

// The media file ids of the workspace's videos that hold a key-frame vector
// named otherwise than `frames_model`, or a face named otherwise than
// `faces_model` (a blank name checks nothing of that kind).
Result<std::set<std::int64_t>> videos_of_other_models(const db::Pool& vectors, std::string_view frames_model,
                                                      std::string_view faces_model);

// Embeds again with `encoder` the non-blank subtitles of the workspace (of
// the one media file when given) whose stored vectors another model made
// than the one the encoder records now; returns how many. Nothing when the
// encoder's model is not known (its file is missing).
Result<std::size_t> refresh_other_model_subtitles(const db::Pool& content, const db::Pool& vectors,
                                                  std::int64_t workspace_id, std::optional<std::int64_t> media_file_id,
                                                  transcription::SubtitleTextEncoder& encoder);

}  // namespace brelvo::indexing
