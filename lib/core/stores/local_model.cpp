/*
 * Prepares, opens and deletes from model folders, with path checks ahead of each effect on disk.
 * Preparing a folder resolves the path, tests it against the protected folders, creates it, tests
 * it again and only then adds it to the scope; opening runs that whole sequence first. Deleting
 * goes the other way: it collects the configured and default folders as roots, requires the file
 * to lie below one of them, and works through directory handles from that root down. The
 * protected-folder test serves both sides, so a root that could not be prepared is not accepted
 * for deletion either.
 */
#include "core/stores/local_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/core.h>

#include "common/dir_handle.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/stores/config_store.hpp"
#include "core/stores/file_replace.hpp"

namespace brelvo::local_model {
namespace {

constexpr log::Target kLog{"brelvo::commands::local_model"};

namespace fs = std::filesystem;

// Folders refused as they are (their subfolders are fine).
constexpr std::array<std::string_view, 8> kRefusedFolders = {"/",    "/home", "/mnt", "/media",
                                                             "/opt", "/srv",  "/tmp", "/root"};
// Folders refused together with everything below them.
constexpr std::array<std::string_view, 14> kSystemTrees = {"/bin",   "/boot",  "/dev",    "/etc",  "/lib",
                                                           "/lib32", "/lib64", "/libx32", "/proc", "/run",
                                                           "/sbin",  "/sys",   "/usr",    "/var"};
// Below a system tree but where users keep their own data.
constexpr std::array<std::string_view, 2> kUserTreesInSystemTrees = {"/run/media", "/var/home"};

// Compares whole path components, not characters, so "/usr/lib" is within "/usr" but "/usr2" is
// not. The test is purely lexical and a path is within itself; callers pass resolved paths, since
// a ".." or a link would make the answer meaningless.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last element of a root with a trailing slash
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_strictly_within(const fs::path& path, const fs::path& root) { return path != root && is_within(path, root); }

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  // A relative HOME would resolve against the working directory, so it counts as no home at all.
  if (home == nullptr || *home != '/') return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(home, ec);
  // With "/" as home every other path would lie strictly within it, and is_protected_directory
  // would then let "/etc" through as a folder below the home.
  if (ec || canonical == fs::path("/")) return std::nullopt;
  return canonical;
}

std::string os_text(const std::error_code& ec) { return ec.message(); }

// The extension of the last component, as the front end's file names mean
// it: none for "name" and ".hidden", "" for "name.".
std::optional<std::string_view> file_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Without this, the last dot of ".." would yield an empty extension instead of none.
  if (name == "..") return std::nullopt;
  // Only the last dot counts: "a.tar.zip" gives "zip". A dot at position 0 marks a hidden name,
  // not an extension.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The model folders a file may be deleted from, canonical.
std::vector<fs::path> model_roots(const AppContext& ctx) {
  // Holds at most two folders, the configured one first. Both may name the same folder, which does
  // no harm because the caller takes the first match.
  std::vector<fs::path> roots;
  for (const auto& candidate : {configured_model_directory(ctx), default_model_directory(ctx)}) {
    if (!candidate) continue;
    std::error_code ec;
    fs::path canonical = fs::canonical(*candidate, ec);
    // canonical fails for a folder that does not exist, so that candidate is dropped. A configured
    // folder such as "/etc" is dropped as well, so a setting alone cannot open a system tree to
    // deletion.
    if (ec || is_protected_directory(canonical)) continue;
    roots.push_back(std::move(canonical));
  }
  return roots;
}

}  // namespace

Status AllowListFileScope::allow_directory(const fs::path& dir, bool recursive) {
  std::lock_guard lock(mu_);
  // One entry per folder: a repeated call can widen it to recursive but never narrows it. Allowing
  // a folder with true and later with false leaves it recursive. Folders are matched by path
  // equality, hence the need for canonical paths.
  for (auto& e : entries_) {
    if (e.dir == dir) {
      e.recursive = e.recursive || recursive;
      return ok_status();
    }
  }
  entries_.push_back({dir, recursive});
  return ok_status();
}

bool AllowListFileScope::allows(const fs::path& path) const {
  std::lock_guard lock(mu_);
  // A non-recursive entry matches the folder path alone, not the files in it.
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return path == e.dir || (e.recursive && is_within(path, e.dir)); });
}

std::vector<AllowListFileScope::Entry> AllowListFileScope::entries() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can walk it while other threads add folders.
  return entries_;
}

std::optional<fs::path> default_model_directory(const AppContext& ctx) {
  // Joining an empty path would give the relative "models", which depends on the working
  // directory.
  if (ctx.app_data_dir.empty()) return std::nullopt;
  return ctx.app_data_dir / std::string(kDefaultModelDirName);
}

std::optional<fs::path> configured_model_directory(const AppContext& ctx) {
  auto value = config_store::get_config_value(ctx, config_store::kLocalModelDirectoryKey);
  // Two layers are unwrapped here: the outer one fails on a store error, the inner one is empty
  // when the key has no value.
  if (!value || !value->has_value()) return std::nullopt;
  const json::Value& v = **value;
  kLog.debug("{} = {}", config_store::kLocalModelDirectoryKey, json::to_string(v));
  if (!v.is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(v.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // The path is neither resolved nor checked here; model_roots does both before using it.
  return fs::path(std::string(trimmed));
}

// The order of the tests decides the result, as the exceptions must come before the broader
// refusals. With HOME=/var/lib/ann, "/var/lib/ann" is refused by the first test and
// "/var/lib/ann/models" is accepted by the second, though "/var" is a system tree.
bool is_protected_directory(const fs::path& canonical) {
  const std::optional<fs::path> home = home_folder();
  if (home && canonical == *home) return true;
  if (home && is_strictly_within(canonical, *home)) return false;
  for (std::string_view f : kRefusedFolders) {
    if (canonical == fs::path(f)) return true;
  }
  // Strictly within: "/run/media/ann/usb" is accepted here, while "/run/media" itself falls
  // through and is refused as part of "/run".
  for (std::string_view t : kUserTreesInSystemTrees) {
    if (is_strictly_within(canonical, fs::path(t))) return false;
  }
  for (std::string_view t : kSystemTrees) {
    if (is_within(canonical, fs::path(t))) return true;
  }
  return false;
}

Status allow_local_model_directory_path(const AppContext& ctx, FileScope& scope, std::string_view path) {
  if (path.empty()) return err("Model directory cannot be empty");
  if (path.find('\0') != std::string_view::npos) return err("Model directory cannot contain NUL characters");
  const fs::path dir{std::string(path)};
  std::error_code ec;
  // The error code is ignored on purpose: a missing path is simply not a regular file and goes on
  // to be created.
  if (fs::is_regular_file(fs::status(dir, ec))) return err("Model directory path must point to a directory");

  auto refuse_if_protected = [&](const fs::path& canonical) -> Status {
    if (is_protected_directory(canonical)) {
      return err(
          fmt::format("Model directory {} cannot be the file-system root, the home folder or a system folder", path));
    }
    return ok_status();
  };
  // weakly_canonical resolves the part that exists and keeps the rest, so a folder not yet made
  // can be judged. Checking before create_directories keeps a refused path from leaving new
  // folders in a system tree.
  const fs::path planned = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) return err(fmt::format("Failed to resolve local model directory {}: {}", path, os_text(ec)));
  BRELVO_CHECK(refuse_if_protected(planned));

  fs::create_directories(dir, ec);
  if (ec) return err(fmt::format("Failed to create local model directory {}: {}", path, os_text(ec)));
  const fs::path canonical = fs::canonical(dir, ec);
  if (ec) return err(fmt::format("Failed to resolve local model directory {}: {}", path, os_text(ec)));
  // Checked again because the folder now exists and resolves completely; the result may differ
  // from the planned path if a link changed in between.
  BRELVO_CHECK(refuse_if_protected(canonical));

  if (Status allowed = scope.allow_directory(canonical, true); !allowed) {
    return err(fmt::format("Failed to allow local model directory {} in fs scope: {}", path, allowed.error()));
  }
  return ok_status();
}

Status open_local_model_directory_path(const AppContext& ctx, FileScope& scope, PathOpener& opener,
                                       std::string_view path) {
  // Runs first because it creates the folder, which canonical below needs to exist. If the opener
  // fails later, the folder stays created and allowed.
  BRELVO_CHECK(allow_local_model_directory_path(ctx, scope, path));
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return err(fmt::format("Failed to resolve local model directory {}: {}", path, os_text(ec)));
  const std::string shown = text::from_utf8_lossy(canonical.string());
  if (Status opened = opener.open_path(shown); !opened) {
    return err(fmt::format("Failed to open local model directory {}: {}", shown, opened.error()));
  }
  return ok_status();
}

Status delete_local_model_file_at_path(const AppContext& ctx, std::string_view path) {
  if (path.empty()) return err("Model path cannot be empty");
  // A NUL would end the path early for the system calls.
  if (path.find('\0') != std::string_view::npos) return err("Model path cannot contain NUL characters");
  const std::optional<std::string_view> extension = file_extension(path);
  if (!extension || !text::is_valid_utf8(*extension)) return err("Model path must include a supported file extension");
  std::string lowered(*extension);
  // Lowers ASCII letters only, independent of the locale, so "GGUF" matches "gguf".
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lowered != "bin" && lowered != "zip" && lowered != "gguf" && lowered != "onnx") {
    return err("Unsupported local model file extension");
  }

  // The folder holding the entry is resolved, the entry itself is not: a
  // link is judged, and removed, as the link.
  const fs::path given{std::string(path)};
  std::error_code ec;
  const fs::path absolute = fs::absolute(given, ec);
  const fs::path parent = fs::canonical(absolute.parent_path(), ec);
  if (ec) return err(fmt::format("Failed to inspect local model file: {}", os_text(ec)));
  const fs::path entry = parent / absolute.filename();
  // When neither model folder exists the list is empty and every deletion is refused.
  const std::vector<fs::path> roots = model_roots(ctx);
  const auto root =
      std::find_if(roots.begin(), roots.end(), [&](const fs::path& r) { return is_strictly_within(entry, r); });
  // A trailing slash leaves the file name empty: "/m/a.bin/" passes the extension check, which
  // strips slashes, but is refused here.
  if (absolute.filename().empty() || root == roots.end()) {
    return err("Local model file must lie inside a local model directory");
  }

  // The file is inspected and removed inside a handle on its checked folder,
  // opened from the model folder with no link on the way, so a folder
  // swapped for a link meanwhile cannot redirect the removal.
  files::UniqueFd root_fd;
  files::UniqueFd folder;
  int e = files::open_directory(*root, root_fd);
  if (e == 0) {
    // The parent lies in the root, so the result has no "..": root "/d/models" and parent
    // "/d/models/en" give "en". A file directly in the root gives ".", which is passed on as an
    // empty path.
    const fs::path relative = parent.lexically_relative(*root);
    e = files::open_directory_beneath(root_fd.get(), relative.native() == "." ? "" : relative.native(), folder);
  }
  if (e != 0) return err(fmt::format("Failed to inspect local model file: {}", files::os_error_text(e)));
  const std::string name = absolute.filename().native();
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, 0) != 0) {
    return err(fmt::format("Failed to inspect local model file: {}", files::os_error_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return err("Local model path must point to a file");
  // The name is looked up in the open folder handle rather than by walking the path again. With
  // flags 0, unlinkat does not remove directories.
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
    return err(fmt::format("Failed to delete local model file {}: {}", path, stores::os_error_text(errno)));
  }
  kLog.info("Deleted local model file {}", entry.string());
  return ok_status();
}

}  // namespace brelvo::local_model
