// What the workspace keeps about its media files is keyed by each file's
// path: the media row of the content database, and through its id the
// transcript, marks, deleted pauses, speakers, index rows, vectors, shots,
// key frames, faces and the derived audio and peaks (whose own paths are
// stored, so they stay where they are). A rename or move in the tree moves
// that key with the file, so the file keeps all of it under its new name;
// so does a rename made outside the application that the workspace's
// watcher sees.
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

// Re-keys the records of `source` to `target` after something other than
// this process's tree moved the entry there (a shell, a file manager), in
// one transaction, by the same rule as `move_with_media_records`. A move the
// tree made itself took its records along already: when the watcher reports
// it, however late and whatever the tree did since, it is left alone, so no
// record moves twice. A source without records changes nothing.
Status carry_records_of_outside_move(const std::filesystem::path& root, const std::filesystem::path& source,
                                     const std::filesystem::path& target);

}  // namespace brelvo::file_tree
