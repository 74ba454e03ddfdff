// Registered speakers: voiceprint files ("<code>.spkr": a JSON object with
// "name" and "embedding"), voice samples and the name map
// "speaker-names.json" (code -> display name), in two stores with the same
// conventions: the workspace store <root>/.brelvo/speakers, which
// identification reads, and the application-wide store under a base folder,
// one sub-folder per model key in "speaker-voiceprints" and
// "speaker-samples", which the listing, renaming and deleting work on.
//
// Codes and names become file names, so only safe ones are used: a code
// read from a name map must have the code's own form ("speaker-<hex>-<hex>"),
// other names pass through `sanitize_speaker_file_stem`, and a model key
// that would leave its folder is refused. Samples are named by code, so a
// rename never lands on another speaker's sample; a sample named by the old
// display name is still found and is moved to the code's name on rename.
//
// No locking: the name map is read, changed and written back as is.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::speakers {

using SpeakerNameMap = std::map<std::string, std::string>;

struct RegisteredSpeakerProfile {
  std::string name;
  std::optional<std::string> sample_path;
  std::string speaker_model;
};
BRELVO_JSON_RECORD(RegisteredSpeakerProfile, json::field<&Self::name>("name"),
                   json::field<&Self::sample_path>("samplePath"), json::field<&Self::speaker_model>("speakerModel"));

struct LoadedVoiceprint {
  std::string display_name;
  std::vector<float> embedding;  // unit length
};

inline constexpr std::string_view kNameMapFile = "speaker-names.json";

std::filesystem::path workspace_speaker_db_dir(const std::filesystem::path& workspace_root);

// "speaker-" then two groups of lower-case hex digits joined by "-".
bool is_speaker_code(std::string_view code);

Result<SpeakerNameMap> load_speaker_name_map_from_db_dir(const std::filesystem::path& folder);
Status save_speaker_name_map(const std::filesystem::path& folder, const SpeakerNameMap& map);
std::string display_speaker_name(const SpeakerNameMap& map, const std::string& code);
std::string sanitize_speaker_file_stem(std::string_view name);
std::filesystem::path speaker_sample_path(const std::filesystem::path& samples_folder, std::string_view name);
Result<std::string> resolve_speaker_code(const std::filesystem::path& voiceprint_folder, std::string_view name_or_code);

Result<std::vector<RegisteredSpeakerProfile>> list_registered_speaker_profiles(
    const std::filesystem::path& root, const std::optional<std::string>& model_setting);
Result<RegisteredSpeakerProfile> rename_registered_speaker(const std::filesystem::path& root,
                                                           std::string_view name_or_code, std::string_view new_name,
                                                           const std::optional<std::string>& model_setting);
Status delete_registered_speaker(const std::filesystem::path& root, std::string_view name_or_code,
                                 const std::optional<std::string>& model_setting);

// Voiceprints of `dim` numbers of a workspace store (none for a missing
// folder); unreadable files are skipped.
Result<std::vector<LoadedVoiceprint>> load_generic_speaker_profiles(const std::optional<std::filesystem::path>& folder,
                                                                    std::size_t dim);
std::optional<std::pair<std::string, float>> match_generic_speaker_profiles(
    const std::vector<LoadedVoiceprint>& voiceprints, std::span<const float> embedding, float threshold);

}  // namespace brelvo::speakers
