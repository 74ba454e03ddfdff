// The single write path of a finished transcription: `persist_transcript`
// stores one `Transcript` for one media file of a workspace, checked by the
// caller (`workspace::WorkspaceFile`).
//
// In the content database, in ONE transaction (all or nothing): the media
// file row (registered or refreshed), the file's transcription row (created,
// or the newest one overwritten in place: same id and `created_at`), its VAD
// spans (only when the file has none yet; existing rows are re-linked), the
// speakers named by the transcript, and one new segment row per segment
// (new ids, times in ms, words as stored JSON with ids running across the
// transcript).
//
// The user's cut decisions survive a new persist of the same text: a new
// segment whose position and trimmed text equal an old segment's takes over
// that segment's deleted and highlighted text ranges, and deleted-gap keys
// are renamed to the new ids; keys naming a segment that is gone are dropped.
// With `marks_follow_text` (the speaker recognition run, which cuts and joins
// segments at speaker turns but keeps their text) the marks and every kind of
// pause key follow their text into whichever new segments hold it
// (`marks_follow_text.hpp`), so only what the new text changes is lost.
//
// Afterwards, in the vector database: the subtitle vectors of the old
// segments are dropped; a carried-over segment gets its old vector under its
// new id, the other segments are embedded when an embedder is given; then
// the file's search documents are rebuilt (one transaction). A failure there
// leaves the committed transcript in place and is returned.
//
// Blocking; takes one connection of each pool at a time and never two of
// one pool, so one-connection pools are fine. Errors are texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "core/transcripts/subtitle_embedder.hpp"
#include "core/workspace/workspace_file.hpp"
#include "models/db/pool.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::transcripts {

inline constexpr std::string_view kEngineName = "orvikasr";
inline constexpr std::string_view kEngineVersion = "2.7.1";
inline constexpr std::string_view kImportSource = "local_transcription";

struct PersistOptions {
  SubtitleEmbedder* embedder = nullptr;  // none: only carried vectors are written
  bool marks_follow_text = false;
};

Status persist_transcript(const db::Pool& content_pool, const db::Pool& vector_pool, std::int64_t project_space_id,
                          const workspace::WorkspaceFile& media, const transcript::Transcript& transcript,
                          const std::optional<std::string>& language, const PersistOptions& options = {});

}  // namespace brelvo::transcripts
