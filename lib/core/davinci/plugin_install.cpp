/*
 * Installs, removes and describes the plug-in folder under a root directory. install_archive
 * finishes its checks of version, key and signature before it touches the disk, then creates a
 * staging folder and lets unpack_and_swap extract into it and exchange folders by rename. Cleaning
 * up staging, and a last attempt to restore the backup, stay with install_archive, whichever step
 * failed. Installing and deleting both use leftover_name to find versioned folders, so a change to
 * that rule alters what both of them erase.
 */
#include "core/davinci/plugin_install.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "core/stores/signed_archive.hpp"
#include "locales/locales.hpp"

namespace brelvo::davinci_plugin {
namespace fs = std::filesystem;
namespace {

constexpr log::Target kInstallLog{"brelvo::davinci_plugin"};

std::string install_msg(std::string_view key) { return locales::message(key); }

// Accepts 1 to 64 ASCII letters, digits, dots, hyphens and underscores: "1.2.0-beta_1" passes,
// "1.2/3" and "1.0+7" do not. The same rule serves the requested version, the suffix of leftover
// folders and the version read from package.json.
bool version_alphabet(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The released identifier, ".", and a version: what older installers left.
bool leftover_name(std::string_view name) {
  // The dot is part of the prefix, so "com.quornit.brelvo.1.2.0" matches while
  // "com.quornit.brelvo" and "com.quornit.brelvo_dev" do not. Staging and backup names begin with
  // a dot and do not match either.
  const std::string prefix = std::string(kPluginId) + ".";
  return name.starts_with(prefix) && version_alphabet(name.substr(prefix.size()));
}

// Looks at the entry itself, so a symbolic link whose destination is gone still counts as existing
// and gets moved aside or removed like a folder.
bool exists_nofollow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The plug-in folder inside staging, or the failure text.
Result<fs::path> find_source(const fs::path& staging) {
  // Tries the folder named after the plug-in, then the top of staging, then a single subfolder of
  // another name. Loose files beside that subfolder are ignored, but a second subfolder makes the
  // choice ambiguous and fails.
  if (has_plugin_files(staging / std::string(kPluginId))) return staging / std::string(kPluginId);
  if (has_plugin_files(staging)) return staging;
  std::error_code ec;
  std::optional<fs::path> folder;
  fs::directory_iterator it(staging, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // The link itself is examined, so a link to a directory is not taken for the plug-in folder.
    const auto st = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_directory(st)) continue;
    if (folder) return Error{install_msg("davinci_plugin.error.archive_structure_invalid")};
    folder = it->path();
  }
  if (ec) return Error{path_error("davinci_plugin.error.scan_failed", staging, ec.message())};
  if (!folder || !has_plugin_files(*folder)) return Error{install_msg("davinci_plugin.error.archive_structure_invalid")};
  return *folder;
}

std::string extract_error_text(const signed_archive::ExtractError& e) {
  using Kind = signed_archive::ExtractError::Kind;
  switch (e.kind) {
    case Kind::kUnsafe:
      return install_msg("davinci_plugin.error.archive_unsafe");
    case Kind::kTooLarge:
      return install_msg("davinci_plugin.error.archive_too_large");
    case Kind::kWrite:
      return path_error("davinci_plugin.error.extract_failed", e.path, e.message);
    case Kind::kInvalid:
      break;
  }
  return error_with_message("davinci_plugin.error.archive_invalid", e.message);
}

Status remove_leftovers(const fs::path& root, const fs::path& target) {
  std::error_code ec;
  // Paths are gathered first and removed afterwards, because deleting entries during the scan
  // leaves it unspecified whether the iterator still meets them.
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && leftover_name(it->path().filename().string())) doomed.push_back(it->path());
  }
  if (ec) return Error{path_error("davinci_plugin.error.install_failed", target, ec.message())};
  for (const fs::path& p : doomed) {
    fs::remove_all(p, ec);
    if (ec) return Error{path_error("davinci_plugin.error.install_failed", target, ec.message())};
  }
  return {};
}

// Steps 4 to 8 of an installation; the caller cleans up.
Status unpack_and_swap(const fs::path& root, const fs::path& staging, const fs::path& target, const fs::path& backup,
                       std::span<const unsigned char> archive, const InstallLimits& limits) {
  signed_archive::Limits l;
  // One figure feeds all three caps, so a single entry may use up the whole allowance.
  l.max_entry_bytes = limits.max_extracted_bytes;
  l.max_total_bytes = limits.max_extracted_bytes;
  l.max_declared_bytes = limits.max_extracted_bytes;
  l.names = signed_archive::NameRule::kWithinRoot;
  // Extraction and the search for the source come before any change to target, so a bad archive
  // leaves the present installation untouched.
  if (auto bad = signed_archive::extract_zip_bytes(archive, staging, l)) return Error{extract_error_text(*bad)};
  BRELVO_TRY(fs::path source, find_source(staging));
  std::error_code ec;
  // A rename cannot replace a folder that has contents, so the old one has to move aside first.
  if (exists_nofollow(target)) {
    fs::rename(target, backup, ec);
    if (ec) return Error{path_error("davinci_plugin.error.install_failed", target, ec.message())};
  }
  // The source may be staging itself, when the archive holds the files at its top; staging is then
  // gone after this rename, which is why install_archive tests for it before removing it.
  fs::rename(source, target, ec);
  if (ec) {
    const std::string why = ec.message();
    // The restore has its own error code, and the reported reason stays that of the failed swap.
    std::error_code ignored;
    if (exists_nofollow(backup)) fs::rename(backup, target, ignored);
    return Error{path_error("davinci_plugin.error.install_failed", target, why)};
  }
  if (exists_nofollow(backup)) {
    fs::remove_all(backup, ec);
    if (ec) return Error{path_error("davinci_plugin.error.install_failed", backup, ec.message())};
  }
  return remove_leftovers(root, target);
}

}  // namespace

std::string path_error(std::string_view key, const fs::path& path, std::string_view error) {
  return locales::message_with_args(key, {{"path", text::from_utf8_lossy(path.string())}, {"error", std::string(error)}});
}

fs::path plugin_root_directory(const std::optional<std::string>& configured) {
  if (configured) {
    // Blanks around the value are dropped before the test: " /srv/plugins " is used as
    // "/srv/plugins", while "~/plugins" falls back to the default because the tilde is not
    // expanded.
    const std::string_view t = text::trim(*configured);
    if (!t.empty() && t.front() == '/') return fs::path(std::string(t));
  }
  return fs::path(std::string(kDefaultPluginRoot));
}

Result<fs::path> ensure_plugin_directory(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  // The second test renews ec, so an empty code inside the branch means that the path exists but
  // is something other than a directory.
  if (ec || !fs::is_directory(root, ec)) {
    return Error{path_error("davinci_plugin.error.create_directory_failed", root,
                            ec ? ec.message() : std::string("not a directory"))};
  }
  return root;
}

bool has_plugin_files(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "manifest.xml", ec) && fs::is_regular_file(folder / "package.json", ec);
}

bool is_plugin_installed(const fs::path& root) {
  // Either identifier counts. delete_installed leaves the kDevPluginId folder alone, so this can
  // still be true after a deletion.
  for (std::string_view id : kPluginIds) {
    if (has_plugin_files(root / std::string(id))) return true;
  }
  return false;
}

Status install_archive(const fs::path& root, std::string_view version, std::span<const unsigned char> archive,
                       std::string_view signature_hex, std::string_view public_key_hex, const InstallLimits& limits) {
  if (!version_alphabet(version)) return Error{install_msg("davinci_plugin.error.version_invalid")};
  // Tested apart from the signature so that an unusable key is reported by the name of its
  // setting, not as a bad signature.
  if (!signed_archive::is_public_key(public_key_hex)) {
    return Error{locales::message_with_args("davinci_plugin.error.signing_key_missing",
                                            {{"key", std::string(kPublicKeySetting)}})};
  }
  if (auto bad = signed_archive::verify_bytes(archive, signature_hex, public_key_hex)) {
    return Error{error_with_message("davinci_plugin.error.signature_invalid", *bad)};
  }
  BRELVO_CHECK(ensure_plugin_directory(root));
  const fs::path target = root / std::string(kPluginId);
  // Staging and backup lie under the root so that the swap is a rename between neighbours, and a
  // fresh UUID keeps separate runs from sharing a folder.
  const fs::path staging = root / ("." + std::string(kPluginId) + ".installing-" + uuid::new_v4());
  const fs::path backup = root / ("." + std::string(kPluginId) + ".backup-" + uuid::new_v4());
  // Plain mkdir fails if anything already has this name, even a link, so extraction starts in a
  // new, empty folder.
  if (::mkdir(staging.c_str(), 0755) != 0) {
    return Error{path_error("davinci_plugin.error.create_directory_failed", staging,
                            std::error_code(errno, std::generic_category()).message())};
  }
  Status done = unpack_and_swap(root, staging, target, backup, archive, limits);
  std::error_code ignored;
  if (exists_nofollow(staging)) fs::remove_all(staging, ignored);
  if (!done) {
    // The backup returns only when nothing stands at target, so a folder already in place is not
    // disturbed.
    if (exists_nofollow(backup) && !exists_nofollow(target)) fs::rename(backup, target, ignored);
    kInstallLog.warn("DaVinci plugin installation failed: {}", done.error());
    return done;
  }
  kInstallLog.info("DaVinci plugin {} installed at {}", version, target.string());
  return {};
}

Status delete_installed(const fs::path& root) {
  std::error_code ec;
  // With no root there is nothing to delete, and that counts as success.
  if (!exists_nofollow(root)) return {};
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = text::from_utf8_lossy(it->path().filename().string());
    // A failed type lookup for one entry stays out of ec, which speaks for the scan alone.
    std::error_code type_ec;
    if (it->is_directory(type_ec) && (name == kPluginId || leftover_name(name))) doomed.push_back(it->path());
  }
  if (ec) return Error{path_error("davinci_plugin.error.scan_failed", root, ec.message())};
  // Stops at the first failure; folders removed before it stay removed, and another call picks up
  // the rest.
  for (const fs::path& p : doomed) {
    fs::remove_all(p, ec);
    if (ec) return Error{path_error("davinci_plugin.error.delete_failed", p, ec.message())};
  }
  return {};
}

DavinciPluginInstallation build_installation(const fs::path& root, const std::optional<DavinciPluginRelease>& release) {
  DavinciPluginInstallation out;
  std::error_code ec;
  const fs::path folder = root / std::string(kPluginId);
  if (exists_nofollow(root) && fs::is_directory(folder, ec)) {
    // This word remains as the version when package.json cannot be read, is not a JSON object, or
    // has no version string that version_alphabet accepts.
    std::string version = "installed";
    if (auto bytes = files::read_file(folder / "package.json", std::size_t{1} << 20)) {
      // The false argument turns exceptions off: malformed text yields a discarded value, tested
      // next.
      nlohmann::json v = nlohmann::json::parse(*bytes, nullptr, false);
      if (!v.is_discarded() && v.is_object()) {
        auto it = v.find("version");
        if (it != v.end() && it->is_string() && version_alphabet(it->get<std::string>())) version = it->get<std::string>();
      }
    }
    out.installed_versions.push_back(std::move(version));
  }
  if (release) {
    out.latest_version = release->version;
    out.download_url = release->download_url;
  }
  out.plugin_directory = text::from_utf8_lossy(root.string());
  return out;
}

}  // namespace brelvo::davinci_plugin
