// The DaVinci Resolve plug-in on disk: installed as the folder
// "com.quornit.brelvo" under Resolve's workflow-integration plug-in folder
// (the root). An archive is installed only when its signature verifies; it
// is unpacked into a hidden staging folder under the root (names checked,
// links and devices refused, written bytes capped), the plug-in found in it,
// and swapped into place with the previous installation kept as a hidden
// backup until the new one is in place: on any failure the old installation
// is back where it was.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/davinci/plugin_release.hpp"

namespace brelvo::davinci_plugin {

inline constexpr std::string_view kPluginId = "com.quornit.brelvo";
inline constexpr std::string_view kDevPluginId = "com.quornit.brelvo_dev";
inline constexpr std::array<std::string_view, 2> kPluginIds = {kPluginId, kDevPluginId};
// Resolve's plug-in folder on this system, unless the setting names another.
inline constexpr std::string_view kDefaultPluginRoot = "/opt/resolve/Workflow Integration Plugins";
inline constexpr std::string_view kPluginRootSetting = "settings.davinci_plugin_directory";
inline constexpr std::uint64_t kMaxExtractedBytes = 209715200;  // 200 MiB

struct DavinciPluginInstallation {
  std::optional<std::string> latest_version;
  std::optional<std::string> download_url;
  std::vector<std::string> installed_versions;
  std::string plugin_directory;
};
BRELVO_JSON_RECORD(DavinciPluginInstallation, json::field<&Self::latest_version>("latestVersion"),
                   json::field<&Self::download_url>("downloadUrl"),
                   json::field<&Self::installed_versions>("installedVersions"),
                   json::field<&Self::plugin_directory>("pluginDirectory"));

// The root: the setting's value when it is an absolute path, else the
// default.
std::filesystem::path plugin_root_directory(const std::optional<std::string>& configured);
Result<std::filesystem::path> ensure_plugin_directory(const std::filesystem::path& root);
bool has_plugin_files(const std::filesystem::path& folder);
bool is_plugin_installed(const std::filesystem::path& root);

struct InstallLimits {
  std::uint64_t max_extracted_bytes = kMaxExtractedBytes;
};

// Verifies `signature_hex` over the bytes with `public_key_hex`, then
// unpacks and swaps the plug-in into root/"com.quornit.brelvo".
Status install_archive(const std::filesystem::path& root, std::string_view version,
                       std::span<const unsigned char> archive, std::string_view signature_hex,
                       std::string_view public_key_hex, const InstallLimits& limits = {});
Status delete_installed(const std::filesystem::path& root);
DavinciPluginInstallation build_installation(const std::filesystem::path& root,
                                             const std::optional<DavinciPluginRelease>& release);

// `key`'s text with {{path}} and {{error}} filled.
std::string path_error(std::string_view key, const std::filesystem::path& path, std::string_view error);

}  // namespace brelvo::davinci_plugin
