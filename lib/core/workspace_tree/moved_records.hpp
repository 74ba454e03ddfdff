// What the workspace keeps about its media files is keyed by each file's
// path: the media row of the content database, and through its id the
// transcript, marks, deleted pauses, speakers, index rows, vectors, shots,
// key frames, faces and the derived audio and peaks (whose own paths are
// stored, so they stay where they are). A rename or move in the tree moves
// that key with the file, so the file keeps all of it under its new name.
#pragma once

#include <filesystem>
#include <functional>

#include "common/result.hpp"

namespace brelvo::file_tree {

// Re-keys the records of `source` (a file, or a folder with every file
// below it) to `target` in one transaction of the workspace's content
// database and runs `move` (the file-system rename: 0, or an errno) before
// that transaction commits. When `move` fails nothing is changed and its
// errno comes back in `move_error` with an ok status; when the records
// cannot be re-keyed the file is not moved (or is moved back), so the files
// and the records are as they were. A workspace that has no content
// database yet only moves the file. All paths are canonical.
Status move_with_media_records(const std::filesystem::path& root, const std::filesystem::path& source,
                               const std::filesystem::path& target, const std::function<int()>& move,
                               const std::function<int()>& move_back, int& move_error);

}  // namespace brelvo::file_tree
