// The checked workspace file: a name that reaches a folder the workspace
// keeps out of its tree is refused whichever way it gets there, and a
// boundary's own refusal texts replace the default ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/workspace/workspace_file.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::workspace_file_test {
namespace {

namespace fs = std::filesystem;
using brelvo::workspace::WorkspaceFile;

// Places the workspace in a subfolder of the temporary directory, which leaves room beside it for
// files that are outside the root but still cleaned up.
class WorkspaceFileTest : public ::testing::Test {
 protected:
  // The folder has to exist before canonical is called, since that fails on a missing path. The
  // two links give harmless names to a file inside ".brelvo" and to ".brelvo" itself.
  void SetUp() override {
    fs::create_directories(dir / "ws");
    root = fs::canonical(dir / "ws");
    for (const char* name : {"a.mp4", ".brelvo/indexes/audio/1-a.wav", "sub/.git/b.mp4", "sub/.brelvo/c.mp4",
                             ".hidden/d.mp4", "sub/.brelvo-notes/e.mp4"}) {
      testkit::write_file(root / name, "x");
    }
    fs::create_symlink(root / ".brelvo" / "indexes" / "audio" / "1-a.wav", root / "extract.wav");
    fs::create_symlink(root / ".brelvo", root / "data");
  }
  testkit::TempDir dir;
  fs::path root;
};

// Hidden folders are matched by exact name at any depth: "sub/.git" is refused, while ".hidden"
// and ".brelvo-notes" pass although they start with a dot or with a kept-out name.
TEST_F(WorkspaceFileTest, RefusesFilesInTheFoldersTheTreeHides) {
  struct Case {
    fs::path media;
    fs::path folder;  // empty: accepted
  } cases[] = {
      {root / "a.mp4", {}},
      {root / ".hidden" / "d.mp4", {}},
      {root / "sub" / ".brelvo-notes" / "e.mp4", {}},
      {root / ".brelvo" / "indexes" / "audio" / "1-a.wav", root / ".brelvo"},
      {root / "sub" / ".git" / "b.mp4", root / "sub" / ".git"},
      {root / "sub" / ".brelvo" / "c.mp4", root / "sub" / ".brelvo"},
      // A plain name that leads into the data folder is judged by where it leads.
      {root / "extract.wav", root / ".brelvo"},
      {root / "data" / "indexes" / "audio" / "1-a.wav", root / ".brelvo"},
      {root / "sub" / ".." / ".brelvo" / "indexes" / "audio" / "1-a.wav", root / ".brelvo"},
  };
  for (const Case& c : cases) {
    auto file = WorkspaceFile::inside(root, c.media);
    if (c.folder.empty()) {
      EXPECT_TRUE(file) << c.media << ": " << file.error();
      continue;
    }
    ASSERT_FALSE(file) << c.media;
    // The message shows the resolved file, not the name that was passed:
    // "data/indexes/audio/1-a.wav" is reported under ".brelvo".
    EXPECT_EQ(file.error(), "Media file " + fs::canonical(c.media).string() + " is in the hidden folder " +
                                c.folder.string() + " of workspace " + root.string());
  }
}

TEST_F(WorkspaceFileTest, ABoundaryNamesItsOwnRefusals) {
  WorkspaceFile::Refusals own;
  own.root_unresolved = [](const fs::path& p, const std::string& e) { return "root " + p.string() + ": " + e; };
  own.file_unresolved = [](const fs::path& p, const std::string& e) { return "file " + p.string() + ": " + e; };
  own.outside = [](const fs::path& p, const fs::path& r) { return "outside " + p.string() + " " + r.string(); };
  testkit::write_file(dir / "out.mp4", "x");
  // Taking the text from the error category keeps the comparisons below independent of the
  // platform's wording.
  const std::string missing = std::error_code(ENOENT, std::generic_category()).message();
  // The root is resolved before the file, so a missing root is reported even though the media file
  // exists.
  EXPECT_EQ(WorkspaceFile::inside(dir / "nope", root / "a.mp4", own).error(),
            "root " + (dir / "nope").string() + ": " + missing);
  EXPECT_EQ(WorkspaceFile::inside(root, root / "gone.mp4", own).error(),
            "file " + (root / "gone.mp4").string() + ": " + missing);
  // The callback receives the resolved file and root.
  EXPECT_EQ(WorkspaceFile::inside(root, dir / "out.mp4", own).error(),
            "outside " + fs::canonical(dir / "out.mp4").string() + " " + root.string());
  // The explicit length 8 keeps the NUL and the "x" after it; without it the string would end at
  // "/a.mp4", which names an existing file. This refusal keeps its fixed text, as none of the
  // three callbacks covers it.
  EXPECT_EQ(WorkspaceFile::inside(root, fs::path(root.native() + std::string("/a.mp4\0x", 8)), own).error(),
            "Workspace relative path cannot contain NUL characters");
  // Without texts of its own the defaults stand.
  EXPECT_EQ(WorkspaceFile::inside(root, root / "gone.mp4").error(), "Failed to resolve media file path: " + missing);
}

}  // namespace
}  // namespace brelvo::workspace_file_test
