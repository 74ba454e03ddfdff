/*
 * Binds front-end command names to functions of the transcript and transcription core. The bodies
 * hold no logic of their own: they pass on the workspace id, the media path and the command's own
 * arguments, and return what the core call returns. The database path is looked up inside a body,
 * at each call, so registering the commands touches no database. Editing commands need no more
 * than that path and their arguments, while smart removal, transcription and the embedding
 * commands also take the command context, for the application handle or the services the shell
 * lent.
 */
#include "commands/transcription/transcription_commands.hpp"

#include <string>

#include "bindings/registry.hpp"
#include "commands/transcription/transcription_types.hpp"
#include "core/transcription/subtitle_vectors.hpp"
#include "core/transcription/transcribe_media.hpp"
#include "core/transcripts/segment_edits.hpp"
#include "core/transcripts/smart_removal.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "core/transcripts/transcript_edits.hpp"
#include "models/db/database.hpp"

namespace brelvo::commands::transcription {

namespace {

// The parts the shell lent, or none of them.
const brelvo::transcription::TranscriptionServices& lent_services(const bindings::CommandContext& ctx) {
  // Static because the function returns a reference: a plain local would be gone by the time the
  // caller used it. C++ initialises it once, even when several worker threads arrive here
  // together.
  static const brelvo::transcription::TranscriptionServices kNone;
  // The state lookup gives a null pointer when the shell lent no services, and the fallback above
  // then stands in, so callers can use the result without a null check of their own.
  const auto* lent = ctx.state<brelvo::transcription::TranscriptionServices>();
  return lent ? *lent : kNone;
}

}  // namespace

void register_transcription_commands(bindings::Registry& registry) {
  registry.add("get_media_transcript", [](std::int32_t workspace_id, std::string media_file_path) {
    return transcripts::load_workspace_media_transcript_json(db::workspace_database_path(), workspace_id, media_file_path);
  });

  using Ranges = std::vector<models::transcripts::TranscriptTextRangeInput>;
  namespace marks = models::transcript_marks;
  // Builds one command body per table and action, so the four commands below share a single
  // implementation. The inner lambda outlives this call inside the registry, hence the capture by
  // value. The captured `table` is still just a view, so the text behind it must last as long as
  // the registry; pass constants such as the two used here, not a temporary string.
  auto ranges_body = [](std::string_view table, transcripts::MarkAction action) {
    return [table, action](std::int32_t workspace_id, std::string media_file_path, Ranges ranges) {
      return transcripts::update_transcript_text_range_marks(db::workspace_database_path(), workspace_id, media_file_path, ranges,
                                                table, action);
    };
  };
  // Two tables times two actions give the four range commands. Table and action are fixed at
  // registration and do not come from the front end, which supplies just the ranges.
  registry.add("mark_transcript_text_ranges_deleted", ranges_body(marks::kDeletedTextRangesTable, transcripts::MarkAction::kMark));
  registry.add("unmark_transcript_text_ranges_deleted",
               ranges_body(marks::kDeletedTextRangesTable, transcripts::MarkAction::kUnmark));
  // Same body as for deletion, with the highlight table in place of the deletion table; the two
  // kinds of mark are told apart by nothing but this argument.
  registry.add("mark_transcript_text_ranges_highlighted",
               ranges_body(marks::kHighlightedTextRangesTable, transcripts::MarkAction::kMark));
  registry.add("unmark_transcript_text_ranges_highlighted",
               ranges_body(marks::kHighlightedTextRangesTable, transcripts::MarkAction::kUnmark));

  // The counterpart of `ranges_body` for gaps. Gaps are addressed by string keys instead of
  // segment offsets, and there is no table to choose, so the action is the one thing captured.
  auto gaps_body = [](transcripts::MarkAction action) {
    return [action](std::int32_t workspace_id, std::string media_file_path, std::vector<std::string> gap_keys) {
      return transcripts::update_transcript_deleted_gaps(db::workspace_database_path(), workspace_id, media_file_path, gap_keys,
                                            action);
    };
  };
  registry.add("mark_transcript_gaps_deleted", gaps_body(transcripts::MarkAction::kMark));
  registry.add("unmark_transcript_gaps_deleted", gaps_body(transcripts::MarkAction::kUnmark));
  // Reads the gap keys for the media file; the two commands above change them through the same
  // workspace id and path.
  registry.add("get_transcript_deleted_gap_keys", [](std::int32_t workspace_id, std::string media_file_path) {
    return transcripts::get_transcript_deleted_gap_keys(db::workspace_database_path(), workspace_id, media_file_path);
  });

  registry.add("update_transcript_timeline_region_times",
               [](std::int32_t workspace_id, std::string media_file_path,
                  std::vector<models::transcript_marks::TranscriptTimelineRegionTime> regions) {
                 return transcripts::update_transcript_timeline_region_times(db::workspace_database_path(), workspace_id,
                                                                media_file_path, regions);
               });
  registry.add("get_transcript_timeline_region_times", [](std::int32_t workspace_id, std::string media_file_path) {
    return transcripts::get_transcript_timeline_region_times(db::workspace_database_path(), workspace_id, media_file_path);
  });

  registry.add("split_transcript_segment_at_word", [](std::int32_t workspace_id, std::string media_file_path,
                                                      std::int32_t word_id) {
    return transcripts::split_transcript_segment_at_word(db::workspace_database_path(), workspace_id, media_file_path, word_id);
  });
  // The two ids are of the same type, so the compiler would not notice them being swapped: keep
  // left before right both here and in the call.
  registry.add("merge_transcript_segments", [](std::int32_t workspace_id, std::string media_file_path,
                                               std::int32_t left_segment_id, std::int32_t right_segment_id) {
    return transcripts::merge_transcript_segments(db::workspace_database_path(), workspace_id, media_file_path, left_segment_id,
                                     right_segment_id);
  });
  registry.add("smart_remove_transcript_words",
               [](const bindings::CommandContext& ctx, std::int32_t workspace_id, std::string media_file_path) {
                 // Made afresh for each call and kept on the stack, so no vector state carries
                 // over from one removal to the next.
                 transcripts::WorkspaceSubtitleVectors vectors;
                 return transcripts::smart_remove_transcript_words(db::workspace_database_path(), ctx.app(), workspace_id,
                                                      media_file_path, vectors);
               });

  registry.add("transcribe_media_file",
               [](const bindings::CommandContext& ctx, std::int32_t workspace_id, std::string media_file_path) {
                 // Runs the transcription inside the command, so the caller gets its answer when
                 // the work has ended. The services come as a reference from `lent_services`, the
                 // fallback included, which leaves it to the core function to deal with a part
                 // that was not lent.
                 return brelvo::transcription::transcribe_media_file(
                     ctx.app(), lent_services(ctx), db::workspace_database_path(), workspace_id, media_file_path);
               });
  registry.add(
      "vectorize_subtitle_texts",
      [](const bindings::CommandContext& ctx, std::vector<std::string> subtitle_texts) {
        // `get()` hands over a plain pointer: the encoder still belongs to the lent services. The
        // application handle goes along as a pointer too, unlike in the search command below,
        // which passes none.
        return brelvo::transcription::vectorize_subtitle_texts(&ctx.app(), lent_services(ctx).subtitle_encoder.get(),
                                                               subtitle_texts);
      },
      "Vectorizes subtitle passages with multilingual-e5-small. Consumers can\n"
      "subscribe to `subtitle-vectorization-progress` and\n"
      "`subtitle-vectorization-log` for live execution updates.");
  registry.add(
      "search_subtitle_segments_by_embedding", [](const bindings::CommandContext& ctx, std::int32_t workspace_id,
                                                  std::string media_file_path, std::string query, std::uint32_t limit) {
        // The search takes the encoder as well as the database, because the query arrives as text
        // while the stored segments are compared by embedding. `limit` is unsigned, so a negative
        // count has no representation here.
        return brelvo::transcription::search_subtitle_segments_by_embedding(lent_services(ctx).subtitle_encoder.get(),
                                                                            db::workspace_database_path(), workspace_id,
                                                                            media_file_path, query, limit);
      });
}

}  // namespace brelvo::commands::transcription
