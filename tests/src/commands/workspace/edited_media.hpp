// A workspace whose media carry what a user made of them (a stored
// transcript with an edit, an index row), and the readers that tell where
// those records are after the files were renamed or moved.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "views_fixture.hpp"

namespace brelvo::views_test {

class EditedMediaTest : public ViewsTest {
 protected:
  // Indexes the files lightly (one run), stores a transcript of two segments
  // for each ("hello there", "general kenobi") and marks "hello" deleted.
  void store_edited_transcripts(const std::vector<std::string>& relative_paths);

  json::Value transcript_of(const std::filesystem::path& file);
  std::set<std::string> indexed_paths();

  // The transcript and its mark are found at `relative`, under the media row
  // whose relative path it is.
  void expect_transcript_at(const std::string& relative);
  // As above, and `relative` is the only indexed path (each read in a run of
  // its own: after a restart).
  void expect_carried_to(const std::filesystem::path& file, const std::string& relative);
};

}  // namespace brelvo::views_test
