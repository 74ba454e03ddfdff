/*
 * Keeps registered speakers as plain files: a profile and a voice sample named by the speaker's
 * code, and one JSON map that gives codes their display names. Renaming and deleting first turn
 * the caller's name or code into a code, and then change the files and the map. The map is the
 * state all of them share: a missing one counts as empty, while a malformed one stops the
 * operation. For identification the profiles are loaded as unit vectors, and the matcher picks the
 * best one for an embedding.
 */
#include "core/speakers/profiles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/speakers/embedder.hpp"
#include "core/speakers/voiceprint_file.hpp"
#include "core/stores/pretty_json.hpp"

namespace brelvo::speakers {
namespace fs = std::filesystem;
namespace {

// Upper-case digits are refused, so a code has a single spelling, as its file name does.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The two folders of one model key. Keeping them per key separates voiceprints made by different
// models, whose embeddings cannot be compared.
struct StoreFolders {
  std::string key;
  fs::path voiceprints;
  fs::path samples;
};

// A model key is a file stem; "." and ".." (from a setting such as "..")
// would name a folder outside the store.
Result<StoreFolders> store_folders(const fs::path& root, const std::optional<std::string>& setting) {
  std::string key = speaker_model_key_from_option(setting);
  // The key becomes one path component below the root. A slash would add further levels, and a NUL
  // would cut the path short at the system call.
  if (key.empty() || key == "." || key == ".." || key.find('/') != std::string::npos ||
      key.find('\0') != std::string::npos) {
    return err("Invalid speaker model: " + (setting ? *setting : std::string()));
  }
  return StoreFolders{key, root / "speaker-voiceprints" / key, root / "speaker-samples" / key};
}

// Looks at the directory entry itself without following links, so a symbolic link whose target is
// gone still counts as existing and can be found for removal.
bool exists_file(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string path_text(const fs::path& p) { return text::from_utf8_lossy(p.string()); }

// The sample of a code, else one named by the display name (older stores).
std::optional<fs::path> existing_sample(const fs::path& samples, const std::string& code,
                                        std::string_view display_name) {
  const fs::path by_code = speaker_sample_path(samples, code);
  if (exists_file(by_code)) return by_code;
  const fs::path by_name = speaker_sample_path(samples, display_name);
  if (exists_file(by_name)) return by_name;
  return std::nullopt;
}

// Reads the whole folder before anything is done with it and returns the entries in the file
// system's order, so a caller that needs a fixed order must sort.
Result<std::vector<fs::directory_entry>> read_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return err(fmt::format("Failed to read speaker db directory {}: {}", folder.string(), ec.message()));
  std::vector<fs::directory_entry> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return err(fmt::format("Failed to read speaker profile: {}", ec.message()));
    out.push_back(*it);
  }
  // A failed increment makes the iterator equal to the end, which leaves the loop before the check
  // inside it can run; this one reports the error.
  if (ec) return err(fmt::format("Failed to read speaker profile: {}", ec.message()));
  return out;
}

bool is_spkr(const fs::path& p) { return p.extension() == ".spkr"; }

}  // namespace

fs::path workspace_speaker_db_dir(const fs::path& workspace_root) { return workspace_root / ".brelvo" / "speakers"; }

// "speaker-1a2b-3c" passes. "speaker-12" fails for want of a second group, "speaker-1A-2" for the
// capital, and "speaker-1-2-3" because the part after the first dash, "2-3", is not all hex.
bool is_speaker_code(std::string_view code) {
  constexpr std::string_view kPrefix = "speaker-";
  if (code.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view rest = code.substr(kPrefix.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view a = rest.substr(0, dash), b = rest.substr(dash + 1);
  auto hex = [](std::string_view s) {
    // Sixteen hex digits are as many as a 64-bit number can need.
    return !s.empty() && s.size() <= 16 && std::all_of(s.begin(), s.end(), is_lower_hex);
  };
  return hex(a) && hex(b);
}

Result<SpeakerNameMap> load_speaker_name_map_from_db_dir(const fs::path& folder) {
  const fs::path file = folder / std::string(kNameMapFile);
  std::error_code ec;
  // A store without a map is normal: names then come from the file stems or the profiles.
  if (!fs::exists(file, ec) || ec) return SpeakerNameMap{};
  // A name per speaker: far below this for any workspace.
  auto bytes = files::read_file(file, std::size_t{16} << 20);
  if (!bytes) return err(fmt::format("Failed to read speaker name map {}: {}", file.string(), bytes.error()));
  auto value = json::parse_strict(*bytes);
  if (!value) return err(fmt::format("Failed to parse speaker name map {}: {}", file.string(), value.error()));
  if (!value->is_object()) {
    return err(fmt::format("Failed to parse speaker name map {}: invalid type: expected a map", file.string()));
  }
  SpeakerNameMap map;
  for (auto it = value->begin(); it != value->end(); ++it) {
    // One value of the wrong type refuses the whole map. Skipping it would lose the entry for good
    // at the next save, which writes back just what was loaded.
    if (!it->is_string()) {
      return err(fmt::format("Failed to parse speaker name map {}: invalid type: expected a string for {}",
                             file.string(), it.key()));
    }
    map[it.key()] = it->get<std::string>();
  }
  return map;
}

Status save_speaker_name_map(const fs::path& folder, const SpeakerNameMap& map) {
  std::error_code ec;
  // Creates the folder when needed, so the first name can be saved into a store that does not
  // exist yet; an existing folder is no error.
  fs::create_directories(folder, ec);
  if (ec) return err(fmt::format("Failed to create speaker db dir {}: {}", folder.string(), ec.message()));
  json::Value value = json::Value::object();
  for (const auto& [k, v] : map) value[k] = v;
  const fs::path file = folder / std::string(kNameMapFile);
  // The file is replaced as a whole, so `map` must hold all entries and not just the changed one.
  if (auto st = files::write_file_atomic(file, stores::to_pretty_string(value)); !st) {
    return err(fmt::format("Failed to write speaker name map {}: {}", file.string(), st.error()));
  }
  return ok_status();
}

// A code without an entry is its own display name.
std::string display_speaker_name(const SpeakerNameMap& map, const std::string& code) {
  auto it = map.find(code);
  return it == map.end() ? code : it->second;
}

// Works on code points, so a character of several bytes becomes one underscore: "Zoë B" gives
// "Zo__B". Underscores at both ends are then cut, so " Ann Lee!" gives "Ann_Lee". A name with
// nothing left becomes "speaker", hence the result is never empty and holds no dot or slash.
// Different names can share a stem.
std::string sanitize_speaker_file_stem(std::string_view name) {
  std::string out;
  for (char32_t c : text::decode(name)) {
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  const auto b = out.find_first_not_of('_');
  if (b == std::string::npos) return "speaker";
  const auto e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

fs::path speaker_sample_path(const fs::path& samples_folder, std::string_view name) {
  return samples_folder / (sanitize_speaker_file_stem(name) + ".wav");
}

// Display names are tried before codes. The map is ordered by code, so of two speakers with the
// same display name the one with the lower code is found.
Result<std::string> resolve_speaker_code(const fs::path& voiceprint_folder, std::string_view name_or_code) {
  BRELVO_TRY(auto map, load_speaker_name_map_from_db_dir(voiceprint_folder));
  for (const auto& [code, display] : map) {
    // A key of any other form would be a path, not a code.
    if (display == name_or_code && is_speaker_code(code)) return code;
  }
  // No display name fits, so the argument is taken as a file stem. The profile must exist, which
  // also finds speakers that have no entry in the map.
  std::string code = sanitize_speaker_file_stem(name_or_code);
  if (exists_file(voiceprint_folder / (code + ".spkr"))) return code;
  return err(fmt::format("Speaker profile not found: {}", name_or_code));
}

Result<std::vector<RegisteredSpeakerProfile>> list_registered_speaker_profiles(
    const fs::path& root, const std::optional<std::string>& model_setting) {
  BRELVO_TRY(auto folders, store_folders(root, model_setting));
  std::error_code ec;
  // No folder means that nobody has been registered for this model yet, which is an empty list and
  // not an error.
  if (!fs::is_directory(folders.voiceprints, ec)) return std::vector<RegisteredSpeakerProfile>{};
  BRELVO_TRY(auto map, load_speaker_name_map_from_db_dir(folders.voiceprints));
  BRELVO_TRY(auto entries, read_folder(folders.voiceprints));
  std::vector<std::pair<std::string, std::string>> named;  // display name, code
  for (const auto& entry : entries) {
    const fs::path& p = entry.path();
    if (!is_spkr(p)) continue;
    const std::string stem = p.stem().string();
    if (!text::is_valid_utf8(stem)) continue;
    named.emplace_back(display_speaker_name(map, stem), stem);
  }
  // Sorts by display name and then by code, so the list does not depend on the order of the
  // folder.
  std::sort(named.begin(), named.end());
  std::vector<RegisteredSpeakerProfile> out;
  for (const auto& [display, code] : named) {
    auto sample = existing_sample(folders.samples, code, display);
    out.push_back({display, sample ? std::optional(path_text(*sample)) : std::nullopt, folders.key});
  }
  return out;
}

Result<RegisteredSpeakerProfile> rename_registered_speaker(const fs::path& root, std::string_view name_or_code,
                                                           std::string_view new_name,
                                                           const std::optional<std::string>& model_setting) {
  // Trimmed before the check, so a name of blanks is refused as well.
  const std::string name(text::trim(new_name));
  if (name.empty()) return err("Speaker name cannot be empty");
  BRELVO_TRY(auto folders, store_folders(root, model_setting));
  BRELVO_TRY(auto code, resolve_speaker_code(folders.voiceprints, name_or_code));
  BRELVO_TRY(auto map, load_speaker_name_map_from_db_dir(folders.voiceprints));
  // Only the map entry and perhaps the sample's file name change. The profile keeps its code, so a
  // rename cannot collide with another profile, and a speaker without an entry gets one here.
  map[code] = name;
  BRELVO_CHECK(save_speaker_name_map(folders.voiceprints, map));
  const fs::path target = speaker_sample_path(folders.samples, code);
  const fs::path legacy = speaker_sample_path(folders.samples, name_or_code);
  // When the caller passed the code itself both paths are equal and there is nothing to move. A
  // sample already standing under the code wins, and the old one is then left where it is.
  if (!exists_file(target) && legacy != target && exists_file(legacy)) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return err(fmt::format("Failed to create speaker sample directory: {}", ec.message()));
    // Never over another file: the code's name is this speaker's own.
    if (::renameat2(AT_FDCWD, legacy.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      return err(fmt::format("Failed to rename speaker sample {} to {}: {}", legacy.string(), target.string(),
                             std::error_code(errno, std::generic_category()).message()));
    }
  }
  return RegisteredSpeakerProfile{name, exists_file(target) ? std::optional(path_text(target)) : std::nullopt,
                                  folders.key};
}

Status delete_registered_speaker(const fs::path& root, std::string_view name_or_code,
                                 const std::optional<std::string>& model_setting) {
  BRELVO_TRY(auto folders, store_folders(root, model_setting));
  // This also reads the name map, so a malformed map ends the call before any file has been
  // removed.
  BRELVO_TRY(auto code, resolve_speaker_code(folders.voiceprints, name_or_code));
  std::error_code ec;
  const fs::path profile = folders.voiceprints / (code + ".spkr");
  // remove returns false without an error when the file vanished after the check; that is the
  // wanted state and not a failure.
  if (exists_file(profile) && !fs::remove(profile, ec) && ec) {
    return err(fmt::format("Failed to delete speaker profile {}: {}", profile.string(), ec.message()));
  }
  // The sample may stand under the code or under the name given by the caller. If both paths are
  // the same, the second pass finds nothing left.
  for (const fs::path& sample :
       {speaker_sample_path(folders.samples, code), speaker_sample_path(folders.samples, name_or_code)}) {
    if (exists_file(sample) && !fs::remove(sample, ec) && ec) {
      return err(fmt::format("Failed to delete speaker sample {}: {}", sample.string(), ec.message()));
    }
  }
  BRELVO_TRY(auto map, load_speaker_name_map_from_db_dir(folders.voiceprints));
  // The entry goes last, so after a failed removal above the display name still leads to the
  // speaker and the call can be repeated.
  map.erase(code);
  return save_speaker_name_map(folders.voiceprints, map);
}

Result<std::vector<LoadedVoiceprint>> load_generic_speaker_profiles(const std::optional<fs::path>& folder,
                                                                    std::size_t dim) {
  std::vector<LoadedVoiceprint> out;
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return out;
  BRELVO_TRY(auto map, load_speaker_name_map_from_db_dir(*folder));
  BRELVO_TRY(auto entries, read_folder(*folder));
  for (const auto& entry : entries) {
    const fs::path& p = entry.path();
    // A directory or other special entry named like a profile is passed over.
    if (!is_spkr(p) || !entry.is_regular_file(ec)) continue;
    // One embedding and a name; a file far larger is not a voiceprint.
    auto bytes = files::read_file(p, std::size_t{1} << 20);
    if (!bytes) continue;
    auto profile = read_voiceprint_file(*bytes);
    // A profile made with another model has another length: one of 192 numbers is skipped when 256
    // are asked for.
    if (!profile || profile->embedding.size() != dim) continue;
    const std::string stem = p.stem().string();
    // The file stem is the code by which the map is searched. Where the stem is not valid UTF-8,
    // the name inside the file takes its place.
    std::string key = text::is_valid_utf8(stem) ? stem : profile->name;
    std::string display;
    if (auto it = map.find(key); it != map.end()) {
      display = it->second;
    } else {
      // Without a map entry the profile's own name is shown, and the key if that name is blank.
      display = std::string(text::trim(profile->name));
      if (display.empty()) display = key;
    }
    std::vector<float> emb = std::move(profile->embedding);
    // Gives the unit length that LoadedVoiceprint promises, whatever scale the file holds.
    normalize(emb);
    out.push_back({std::move(display), std::move(emb)});
  }
  return out;
}

std::optional<std::pair<std::string, float>> match_generic_speaker_profiles(
    const std::vector<LoadedVoiceprint>& voiceprints, std::span<const float> embedding, float threshold) {
  std::optional<std::pair<std::string, float>> best;
  for (const auto& v : voiceprints) {
    if (v.embedding.size() != embedding.size()) continue;
    // An opposite direction counts as 0, so the score handed back lies between 0 and 1.
    const float score = std::clamp(cosine_similarity(v.embedding, embedding), 0.0f, 1.0f);
    // The threshold itself still matches: with 0.7, a score of exactly 0.7 is accepted.
    if (score < threshold) continue;
    // On equal scores the name that sorts first wins, so the result does not depend on the order
    // in which the folder was read.
    if (!best || score > best->second || (score == best->second && v.display_name <= best->first)) {
      best = std::pair{v.display_name, score};
    }
  }
  return best;
}

}  // namespace brelvo::speakers
