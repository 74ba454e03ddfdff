// The foreground transcription of one media file (`transcribe_media_file`):
// the local run, then speaker identification on the recognition audio, then
// the subtitle vectors; the answer is the transcript with its speakers. A
// failure after the local run leaves its transcript stored. It cannot be
// cancelled.
//
// The recognition audio of a media file is the 16 kHz extract the index made
// for it when that file exists, otherwise the media file itself.
//
// Blocking; errors are texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/transcription/local_run.hpp"
#include "core/transcription/services.hpp"
#include "core/workspace/workspace_file.hpp"

namespace brelvo::transcription {

// The audio extract the index recorded for the file when it is there, else
// the file as its caller named it.
Result<std::filesystem::path> resolve_media_audio_path(const brelvo::workspace::WorkspaceFile& media,
                                                       const std::filesystem::path& content_database,
                                                       std::int32_t workspace_id);

// Checks the workspace and the path, makes sure the content schema is in
// place, then `resolve_media_audio_path`.
Result<std::string> load_speaker_recognition_audio_path(const std::filesystem::path& app_database,
                                                        std::int32_t workspace_id,
                                                        const std::filesystem::path& media_path);

Result<StoredTranscriptRecord> transcribe_media_file(const AppContext& app, const TranscriptionServices& services,
                                                     const std::filesystem::path& app_database,
                                                     std::int32_t workspace_id, const std::filesystem::path& media_path,
                                                     const WorkerLaunch& launch = {});

}  // namespace brelvo::transcription
