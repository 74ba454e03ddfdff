/*
 * Admits a media path into a workspace by resolving it and the root to canonical form, then
 * testing containment and hidden folders on the resolved paths. The checks run in a fixed order
 * and the first failure decides the error text. The object then carries the results, so its
 * accessors need no further disk access.
 */
#include "core/workspace/workspace_file.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/core.h>

#include "common/text.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "core/workspace_tree/workspace_tree.hpp"

namespace brelvo::workspace {

namespace fs = std::filesystem;

Result<WorkspaceFile> WorkspaceFile::inside(const fs::path& root, const fs::path& media) {
  // Empty callbacks test false, so this form gives the default texts.
  return inside(root, media, Refusals{});
}

Result<WorkspaceFile> WorkspaceFile::inside(const fs::path& root, const fs::path& media, const Refusals& refusals) {
  BRELVO_CHECK(refuse_nul_in_path(media.native()));
  std::error_code ec;
  WorkspaceFile out;
  out.root_ = fs::canonical(root, ec);
  if (ec) {
    if (refusals.root_unresolved) return err(refusals.root_unresolved(root, ec.message()));
    return err("Failed to resolve workspace root: " + ec.message());
  }
  out.path_ = fs::canonical(media, ec);
  if (ec) {
    if (refusals.file_unresolved) return err(refusals.file_unresolved(media, ec.message()));
    return err("Failed to resolve media file path: " + ec.message());
  }
  // Both sides must be canonical here, otherwise a link or ".." could make an outside file look
  // contained.
  if (!path_is_within(out.root_, out.path_)) {
    if (refusals.outside) return err(refusals.outside(out.path_, out.root_));
    return err(fmt::format("Media file {} is outside workspace {}", out.path_.string(), out.root_.string()));
  }
  fs::path folder = out.root_;
  // Walks the resolved path, so a link with an ordinary name that leads into a hidden folder is
  // refused too. `folder` grows along the way to name the offending level in the error.
  for (const fs::path& segment : out.path_.lexically_relative(out.root_)) {
    folder /= segment;
    if (file_tree::is_ignored_workspace_entry(segment.native())) {
      return err(fmt::format("Media file {} is in the hidden folder {} of workspace {}", out.path_.string(),
                             folder.string(), out.root_.string()));
    }
  }
  // The key replaces bad bytes, whereas relative_path() fails on them.
  out.key_ = text::from_utf8_lossy(out.path_.string());
  out.given_ = media;
  return out;
}

Result<std::string> WorkspaceFile::relative_path() const {
  const fs::path rel = path_.lexically_relative(root_);
  // lexically_relative gives "." when both paths are equal.
  std::string out = rel == "." ? std::string() : rel.generic_string();
  if (!text::is_valid_utf8(out)) {
    return err("Failed to convert media path to workspace-relative path: " + path_.string());
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace brelvo::workspace
