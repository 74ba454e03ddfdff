// The parent side's preparation of a local transcription: the model file
// for a model id in the parent's search roots, and the audio normalised to
// 16 kHz mono 16-bit PCM for the worker.
//
// The normalised file is written into a private folder (mkdtemp, 0700) that
// the returned value owns and removes when it is destroyed, so two runs on
// one input never share a file and nothing is left in the shared temporary
// folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_context.hpp"
#include "common/fs.hpp"
#include "common/result.hpp"

namespace brelvo::worker::local_transcribe {

inline constexpr std::string_view kDefaultModelId = "qwen3-asr-0.6b-q8_0";

std::optional<std::string> config_string(const AppContext* app, std::string_view key);
std::optional<std::filesystem::path> configured_model_directory(const AppContext* app);
std::optional<std::filesystem::path> default_model_directory(const AppContext* app);
// BRELVO_MODEL_DIR, ZEBONE_MODEL_DIR, the configured folder and the
// application's "models" folder, sorted and without duplicates.
std::vector<std::filesystem::path> model_search_roots(const AppContext* app);
std::vector<std::string> build_model_filename_candidates(std::string_view model_id);
// "transcript.error.model_missing_named" when no root holds a candidate, directly or in a
// folder named after the id.
Result<std::filesystem::path> find_model_path(const AppContext* app, std::string_view model_id);

struct NormalizedAudio {
  files::TempDir folder;
  std::filesystem::path wav;  // "brelvo_normalize_cli_<hash>.wav" inside it
};
Result<NormalizedAudio> normalize_audio_cli(const std::filesystem::path& input);

}  // namespace brelvo::worker::local_transcribe
