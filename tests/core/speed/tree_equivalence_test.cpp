// The workspace tree scan and search against a plain reference walk that
// follows the listing rules literally: every entry's metadata read (links
// not followed), nodes built, media files and folders with media kept, each
// folder sorted by comparing lower-cased names inside the comparator. Both
// must give the same JSON on a real folder with names that sort and fold
// differently (letter case, accents, final sigma, dotted capital I, sharp s,
// invalid UTF-8, a backslash), links, ignored and hidden folders.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/workspace_tree/workspace_tree.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::app_speed_test {
namespace {

namespace fs = std::filesystem;
using file_tree::WorkspaceTreeNode;

// Times before 1970 give no value. The nanoseconds are cut, not rounded, to whole milliseconds: 1
// s and 2'999'999 ns give 1002.
std::optional<double> ms(const statx_timestamp& t) {
  if (t.tv_sec < 0) return std::nullopt;
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec / 1'000'000);
}

// Builds the tree bottom-up: a folder's children are complete before it is decided whether the
// folder stays, so a chain of folders without media disappears from its deepest level upward.
std::vector<WorkspaceTreeNode> reference_children(const fs::path& root, const fs::path& dir,
                                                  const std::string& relative) {
  std::vector<WorkspaceTreeNode> nodes;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string raw = e.path().filename().string();
    // The test uses the raw name and comes before the metadata read and the recursion, so an
    // ignored folder is never entered.
    if (file_tree::is_ignored_workspace_entry(raw)) continue;
    struct statx sx {};
    // Without following links, a link to a folder has the type of a link. It is therefore treated
    // as a file, kept or dropped by its name, and not descended into.
    EXPECT_EQ(statx(AT_FDCWD, e.path().c_str(), AT_SYMLINK_NOFOLLOW,
                    STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &sx),
              0);
    WorkspaceTreeNode n;
    n.name = text::from_utf8_lossy(raw);
    std::string shown = n.name;
    // Only the path is rewritten, not the name: the entry x\y.mp4 keeps that name but gets the
    // relative path x/y.mp4, which also serves as its id.
    std::replace(shown.begin(), shown.end(), '\\', '/');
    n.relative_path = relative.empty() ? shown : relative + "/" + shown;
    n.id = n.relative_path;
    n.absolute_path = text::from_utf8_lossy((root / n.relative_path).string());
    n.is_directory = S_ISDIR(sx.stx_mode);
    if (!n.is_directory) n.size = sx.stx_size;
    // The mask tells which times the file system supplied. A missing birth time, or one before
    // 1970, falls back to the modification time.
    n.modified_at = (sx.stx_mask & STATX_MTIME) ? ms(sx.stx_mtime) : std::nullopt;
    n.created_at = (sx.stx_mask & STATX_BTIME) ? ms(sx.stx_btime) : std::nullopt;
    if (!n.created_at) n.created_at = n.modified_at;
    // The recursion opens the entry's real path, because the shown path may have replaced bytes or
    // slashes and need not exist on disk.
    if (n.is_directory) n.children = reference_children(root, e.path(), n.relative_path);
    const bool keep = n.is_directory ? !n.children.empty() : file_tree::is_supported_media_path(n.name);
    if (keep) nodes.push_back(std::move(n));
  }
  // Folders come first, then lower-cased names in byte order. Names that fold alike, such as Clips
  // and clips, are decided by their original bytes, so Clips precedes clips.
  std::stable_sort(nodes.begin(), nodes.end(), [](const WorkspaceTreeNode& a, const WorkspaceTreeNode& b) {
    if (a.is_directory != b.is_directory) return a.is_directory;
    const std::string la = text::to_lower(a.name);
    const std::string lb = text::to_lower(b.name);
    if (la != lb) return la < lb;
    if (a.name != b.name) return a.name < b.name;
    return a.relative_path < b.relative_path;
  });
  return nodes;
}

// Expects q already lower-cased. Children are visited before their parent is tested, so
// descendants' ids stand before the parent's in both lists; the tests compare that order too.
std::vector<WorkspaceTreeNode> reference_filter(const std::vector<WorkspaceTreeNode>& nodes, const std::string& q,
                                                file_tree::WorkspaceTreeSearchResult& out) {
  std::vector<WorkspaceTreeNode> kept;
  for (const WorkspaceTreeNode& n : nodes) {
    std::vector<WorkspaceTreeNode> children = reference_filter(n.children, q, out);
    const bool matches = text::to_lower(n.name).find(q) != std::string::npos ||
                         text::to_lower(n.relative_path).find(q) != std::string::npos;
    if (matches) out.matched_ids.push_back(n.id);
    // A folder that does not match stays as long as something below it does. A folder that matches
    // alone stays with no children and is not listed as expanded.
    if (!matches && children.empty()) continue;
    WorkspaceTreeNode copy = n;
    copy.children = std::move(children);
    if (copy.is_directory && !copy.children.empty()) out.expanded_ids.push_back(copy.id);
    kept.push_back(std::move(copy));
  }
  return kept;
}

class TreeEquivalence : public ::testing::Test {
 protected:
  TreeEquivalence() {
    // Resolves links in the temporary folder's own path, so both walks start from the same
    // spelling of the root.
    root = fs::canonical(dir.path());
    for (const char* name :
         {"B.mp4", "a.mp4", "Z/clip.mov", "été.mp3", "Été.wav", "ÉTÉ.flac", "ΟΔΟΣ.mp4", "οδος.mp4", "ß.mp4",
          "SS.mp4", "İstanbul.mp4", "istanbul.mp4", "x\\y.mp4", "bad\xff.mp4", ".hidden/v.mp4", ".git/v.mp4",
          ".brelvo/db.mp4", "notes.txt", "UPPER.MP4", "noext", ".mp4", "deep/a/b/c.m4a", "deep/a/readme.md",
          "Clips/Take 2.MOV", "clips/take 1.mov", "only-text/a.txt", "中文/视频.mp4", "中文/音频.wav"}) {
      testkit::write_file(root / name, name);
    }
    fs::create_directories(root / "empty");
    fs::create_symlink(root / "a.mp4", root / "link.mp4");
    fs::create_directory_symlink(root / "Z", root / "dirlink");
    // This link to a folder carries a media file's name, so a walk that followed links would show
    // it as a folder instead of judging it by its name.
    fs::create_directory_symlink(root / "Z", root / "dirlink.mkv");
  }
  testkit::TempDir dir;
  fs::path root;
};

TEST_F(TreeEquivalence, ScanEqualsTheReferenceWalk) {
  auto snapshot = file_tree::scan_workspace_tree(root);
  ASSERT_TRUE(snapshot) << snapshot.error();
  const std::vector<WorkspaceTreeNode> expected = reference_children(root, root, "");
  EXPECT_EQ(json::write_record(snapshot->nodes), json::write_record(expected));
  // Two empty trees would also compare equal, so the reference must have found something.
  EXPECT_FALSE(expected.empty());
}

TEST_F(TreeEquivalence, SearchEqualsTheReferenceFilter) {
  const std::vector<WorkspaceTreeNode> all = reference_children(root, root, "");
  // The queries cover trimming, folding of accents and both small sigmas, and a query without
  // hits. A slash can match only through the relative path, a backslash only through the name.
  for (const char* query : {"  clip ", "A", "é", "ÉT", "b/c", "mp4", "zzz", "σ", "ς", "İ", "ss", "视频", "\\", "/"}) {
    auto got = file_tree::search_workspace_tree(root, query);
    ASSERT_TRUE(got) << got.error();
    file_tree::WorkspaceTreeSearchResult expected;
    expected.query = std::string(text::trim(query));
    const std::vector<WorkspaceTreeNode> kept = reference_filter(all, text::to_lower(expected.query), expected);
    EXPECT_EQ(got->query, expected.query);
    EXPECT_EQ(got->matched_ids, expected.matched_ids) << query;
    EXPECT_EQ(got->expanded_ids, expected.expanded_ids) << query;
    EXPECT_EQ(json::write_record(got->snapshot.nodes), json::write_record(kept)) << query;
    EXPECT_EQ(got->match_count, static_cast<std::int32_t>(expected.matched_ids.size()));
  }
}

}  // namespace
}  // namespace brelvo::app_speed_test
