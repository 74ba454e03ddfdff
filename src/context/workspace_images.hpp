// The application origin's one route to files on disk: images (key frames,
// face thumbnails) inside an open workspace's hidden data folder ".brelvo".
//
//   brelvo-app://localhost/workspace-image?path=<percent-encoded absolute path>
//
// The path must be absolute, without "." or ".." parts, end in ".png",
// ".jpg" or ".jpeg", and the file it opens (links in it resolved) must lie
// inside one of the given data folders (canonical paths) and begin with a
// PNG or JPEG signature. A refusal answers 403 and a missing file 404, each
// with a short plain text; nothing else on disk is ever served.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "context/assets.hpp"

namespace brelvo::context {

inline constexpr std::string_view kWorkspaceImageRoute = "/workspace-image";
inline constexpr std::string_view kWorkspaceDataFolderName = ".brelvo";
inline constexpr std::size_t kMaxWorkspaceImageBytes = std::size_t{32} << 20;

// `query` is the text after "?" (may be empty).
HttpResponse serve_workspace_image(std::string_view query, std::span<const std::filesystem::path> data_folders,
                                   std::string_view origin);

// The ".brelvo" folders among the folders a scope grants (canonical forms of
// those that exist).
std::vector<std::filesystem::path> workspace_data_folders(std::span<const std::filesystem::path> granted);

}  // namespace brelvo::context
