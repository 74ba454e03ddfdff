// The workspace index batch: indexes the video files under one folder of a
// workspace one after another with the full index run, and reports the
// run-level phases "started", "file_started", "file_completed",
// "file_failed" and "completed" beside the files' own "file_progress".
//
// It skips a video whose full index is stored for the file as it is now: the
// status "completed" (or none), or "partially_completed" from a run that
// completed with only skipped steps none of which would run now (its switch
// off or its model still missing), and the size and modification time the
// index read still those of the file. A video changed since, one whose run
// stopped, one indexed lightly and one whose vectors another model made are
// indexed again. A link to a video of the workspace is indexed as that video,
// once a batch.
//
// A failing file never stops the batch: it is counted, listed and reported,
// and the next file starts. A failing report does: the batch ends at once
// with the sink's text (the task queue's abort sentinel among them). Errors
// before the loop (ffmpeg, the walk, the databases, the workspace record,
// the indexed paths) end the batch before any event. Blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/indexing/analysis/analyzers.hpp"
#include "core/indexing/index_run.hpp"

namespace brelvo::indexing {

class IndexProgressSink;

struct IndexingFailure {
  std::string file_path;
  std::string message;
};
BRELVO_JSON_RECORD(IndexingFailure, json::field<&Self::file_path>("filePath"), json::field<&Self::message>("message"));

struct BatchIndexResult {
  std::int32_t workspace_id = 0;
  std::int32_t discovered_count = 0;
  std::int32_t indexed_count = 0;
  std::int32_t created_count = 0;
  std::int32_t updated_count = 0;
  std::int32_t failed_count = 0;
  std::vector<IndexingFailure> failures;
  std::vector<IndexedMediaFile> items;
};
BRELVO_JSON_RECORD(BatchIndexResult, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::discovered_count>("discoveredCount"),
                   json::field<&Self::indexed_count>("indexedCount"), json::field<&Self::created_count>("createdCount"),
                   json::field<&Self::updated_count>("updatedCount"), json::field<&Self::failed_count>("failedCount"),
                   json::field<&Self::failures>("failures"), json::field<&Self::items>("items"));

// Where the batch finds ffmpeg; its error text ends the batch unchanged.
using FfmpegLocator = std::function<Result<std::filesystem::path>()>;

struct WorkspaceBatchRequest {
  IndexProgressSink* sink = nullptr;
  std::optional<std::uint32_t> scene_sample_fps = kDefaultSceneSampleFps;
  std::int64_t workspace_id = 0;
  std::string workspace_name;
  std::filesystem::path workspace_root;  // canonical
  std::filesystem::path folder;          // canonical: the root or a folder under it
  std::filesystem::path content_db_path;
  std::filesystem::path vector_db_path;
  std::string scene_vector_model = std::string(kSceneVectorModel);
  const AppContext* app = nullptr;
  bool recognize_faces = false;
  bool video_understanding = false;
  bool analyze_sound_events = false;
  bool recognize_speaker_emotions = false;
  analysis::Analyzers analyzers;
  FfmpegLocator locate_ffmpeg;
  // Embeds again the subtitles whose vectors another model made (none:
  // they stay as they are).
  transcription::SubtitleTextEncoder* subtitle_encoder = nullptr;
};

Result<BatchIndexResult> index_workspace_batch(const WorkspaceBatchRequest& request);

}  // namespace brelvo::indexing
