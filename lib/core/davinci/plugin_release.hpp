// The DaVinci Resolve plug-in as the maker publishes it: a JSON release
// descriptor at DAVINCI_PLUGIN_RELEASE_URL, naming the version and the ZIP
// archive of each platform, all on the trusted download host. The archive
// carries a detached signature beside it ("<archive URL>.sig", hexadecimal
// Ed25519ph over the whole archive), checked before anything is unpacked.
//
// Every request is one HTTPS GET to the trusted host: no redirect is
// followed, no proxy is used, the peer's certificate is checked, and each
// request has a connect and an overall time-out; bodies are read with a size
// cap counted as they stream in. Every error is a finished catalogue text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::davinci_plugin {

inline constexpr std::string_view kTrustedDownloadHost = "download.brelvo.app";
inline constexpr std::uint64_t kMaxArchiveBytes = 104857600;  // 100 MiB
inline constexpr std::uint64_t kMaxDescriptorBytes = 1 << 20;
inline constexpr std::uint64_t kMaxSignatureBytes = 4096;
// The plug-in archive's signing key: hexadecimal Ed25519 public key, no
// built-in value.
inline constexpr std::string_view kPublicKeySetting = "settings.davinci_plugin_public_key";

struct DavinciPluginReleaseManifest {
  std::string version;
  std::string windows_url;
  std::string mac_url;
  std::optional<std::string> url;
};
BRELVO_JSON_RECORD(DavinciPluginReleaseManifest, json::field<&Self::version>("version"),
                   json::field<&Self::windows_url>("windows_url"), json::field<&Self::mac_url>("mac_url"),
                   json::field<&Self::url>("url"));

struct DavinciPluginRelease {
  std::string version;
  std::string download_url;
};

// How requests reach the host. The application uses the defaults (the
// system's trust store and resolver); a test harness may name its own
// certificate authority and where the trusted host resolves.
struct HttpOptions {
  std::optional<std::string> ca_file;
  std::vector<std::string> resolve;  // "host:port:address" entries
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds descriptor_timeout{30000};
  std::chrono::milliseconds archive_timeout{300000};
};

Result<DavinciPluginRelease> fetch_latest_release(const HttpOptions& http = {});
// The release of one platform key: "macos" (mac_url), "windows"
// (windows_url), anything else `url`.
Result<DavinciPluginRelease> release_for_platform(DavinciPluginReleaseManifest manifest, std::string_view platform);
// The key of this build's platform, as the descriptor names it.
std::string_view current_platform_key();
Status validate_release(const DavinciPluginRelease& release);
Status validate_download_url(std::string_view url);
// The archive, at most 100 MiB.
Result<std::vector<unsigned char>> download_archive(const DavinciPluginRelease& release, const HttpOptions& http = {});
// The archive's detached signature text.
Result<std::string> download_signature(const DavinciPluginRelease& release, const HttpOptions& http = {});

// `key`'s text with {{error}} filled.
std::string error_with_message(std::string_view key, std::string_view error);

}  // namespace brelvo::davinci_plugin
