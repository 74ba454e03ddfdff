// Hostile input against the file commands: NUL bytes in relative paths and
// names, a folder swapped for a symbolic link while deletes and moves run,
// names that are not valid UTF-8, names too long for the file system.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "commands/workspace/file_tree_commands.hpp"
#include "common/dir_handle.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "core/workspace_tree/workspace_tree.hpp"
#include "models/workspace/workspace.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::file_tree {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

std::string with_nul(std::string_view before, std::string_view after) {
  std::string s(before);
  s.push_back('\0');
  s += after;
  return s;
}

// Every file and folder below `dir`, as relative texts, sorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Hardening : public ::testing::Test {
 protected:
  Hardening() {
    fs::create_directories(base.path() / "parent" / "ws");
    root = fs::canonical(base.path() / "parent" / "ws");
    testkit::write_file(base.path() / "parent" / "neighbour.mp4", "outside");
    testkit::write_file(root / "a.mp4", "a");
    testkit::write_file(root / "sub" / "b.mp4", "b");
    testkit::write_file(root / "dst" / "keep.mp4", "k");
  }
  TempDir base;
  fs::path root;
};

// Each operation with a NUL at a place where the system calls would cut the
// text short: "..\0x" is ".." for them, "sub/..\0x" the workspace itself.
TEST_F(Hardening, NulInAnyPathOrNameIsRefusedByEveryFileCommand) {
  const std::string kPath = "Workspace relative path cannot contain NUL characters";
  const std::string kName = "Workspace entry name cannot contain NUL characters";
  struct Case {
    std::string what;
    std::function<std::optional<std::string>()> run;  // the error, none on success
    std::string expected;
  };
  auto error_of = [](const auto& r) -> std::optional<std::string> {
    if (r.ok()) return std::nullopt;
    return r.error();
  };
  const std::vector<std::string> paths = {with_nul("..", "x"), with_nul("sub/..", "x"), with_nul("a.mp4", ""),
                                          with_nul("", "a.mp4"), with_nul("sub", "/b.mp4")};
  std::vector<Case> cases;
  for (const std::string& p : paths) {
    cases.push_back({"delete", [&, p] { return error_of(delete_workspace_tree_entry(root, p)); }, kPath});
    cases.push_back({"rename", [&, p] { return error_of(rename_workspace_tree_entry(root, p, "n.mp4")); }, kPath});
    cases.push_back({"move source", [&, p] { return error_of(move_workspace_tree_entry(root, p, "dst", {})); }, kPath});
    cases.push_back(
        {"move target", [&, p] { return error_of(move_workspace_tree_entry(root, "a.mp4", p, {})); }, kPath});
    cases.push_back({"file manager",
                     [&, p] { return error_of(commands::workspace::resolve_workspace_file_manager_target(root, p)); },
                     kPath});
    cases.push_back({"media file",
                     [&, p] { return error_of(brelvo::workspace::resolve_workspace_media_file_path(root, p)); },
                     kPath});
  }
  for (const std::string& n : {with_nul("..", ""), with_nul("x", "/../../neighbour.mp4"), with_nul("b", ".mp4")}) {
    cases.push_back({"rename name", [&, n] { return error_of(rename_workspace_tree_entry(root, "a.mp4", n)); }, kName});
    cases.push_back({"move name",
                     [&, n] {
                       return error_of(
                           move_workspace_tree_entry(root, "a.mp4", "dst", std::optional<std::string_view>(n)));
                     },
                     kName});
  }
  const auto before_outside = listing(base.path());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto error = cases[i].run();
    ASSERT_TRUE(error.has_value()) << "case " << i << " (" << cases[i].what << ") succeeded";
    EXPECT_EQ(*error, cases[i].expected) << "case " << i << " (" << cases[i].what << ")";
  }
  EXPECT_EQ(listing(base.path()), before_outside);
}

TEST_F(Hardening, NulInWorkspaceAndModelFolderPathsIsRefused) {
  auto ws = models::workspace::resolve_existing_directory(with_nul(root.string(), "/junk"), "Workspace path");
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error(), "Workspace path cannot contain NUL characters");
}

// A name that is not valid UTF-8 lists with U+FFFD in its place; when a file
// of exactly that text exists too, the shared id must not reach either.
TEST_F(Hardening, LossyNamesNeverActOnAnotherFile) {
  testkit::write_file(root / "\xff.mp4", "raw byte");
  testkit::write_file(root / "\xEF\xBF\xBD.mp4", "real replacement character");
  auto listed = scan_workspace_tree(root);
  ASSERT_TRUE(listed.ok()) << listed.error();
  size_t twins = 0;
  for (const auto& node : listed->nodes) twins += node.id == "\xEF\xBF\xBD.mp4";
  EXPECT_EQ(twins, 2u);

  auto deleted = delete_workspace_tree_entry(root, "\xEF\xBF\xBD.mp4");
  ASSERT_FALSE(deleted.ok());
  EXPECT_NE(deleted.error().find("is ambiguous"), std::string::npos) << deleted.error();
  auto renamed = rename_workspace_tree_entry(root, "\xEF\xBF\xBD.mp4", "x.mp4");
  ASSERT_FALSE(renamed.ok());
  auto moved = move_workspace_tree_entry(root, "a.mp4", "\xEF\xBF\xBD.mp4", std::nullopt);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(testkit::read_file(root / "\xff.mp4"), "raw byte");
  EXPECT_EQ(testkit::read_file(root / "\xEF\xBF\xBD.mp4"), "real replacement character");

  // Without the raw twin the real file is reached as before.
  fs::remove(root / "\xff.mp4");
  EXPECT_TRUE(delete_workspace_tree_entry(root, "\xEF\xBF\xBD.mp4").ok());
  EXPECT_FALSE(fs::exists(root / "\xEF\xBF\xBD.mp4"));
}

TEST_F(Hardening, NamesTooLongAreReportedAsSuch) {
  const std::string long_name = std::string(300, 'n') + ".mp4";
  auto renamed = rename_workspace_tree_entry(root, "a.mp4", long_name);
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error(), "Workspace entry name is too long");
  auto moved = move_workspace_tree_entry(root, "a.mp4", "dst", std::optional<std::string_view>(long_name));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "Workspace entry name is too long");
  EXPECT_TRUE(fs::exists(root / "a.mp4"));
}

// A folder of the workspace is swapped for a link to a folder outside (and
// back) as fast as the system allows while deletes and moves run through
// it. Every change must land inside the workspace or be refused.
TEST_F(Hardening, FolderSwappedForALinkNeverSendsDeletesOrMovesOutside) {
  const fs::path outside = base.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(root / "swap");
  fs::create_directories(root / "landing");
  for (const char* name : {"victim.mp4", "moved.mp4"}) testkit::write_file(outside / name, "precious");
  fs::create_directories(outside / "victimdir");
  testkit::write_file(outside / "victimdir" / "inner.mp4", "precious");
  fs::create_directory_symlink(outside, root / "swaplink");
  const auto outside_before = listing(outside);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      // Atomic exchange of the real folder and the link, twice per round.
      ::renameat2(AT_FDCWD, (root / "swap").c_str(), AT_FDCWD, (root / "swaplink").c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, (root / "swap").c_str(), AT_FDCWD, (root / "swaplink").c_str(), RENAME_EXCHANGE);
    }
  });
  // Puts the inside files back into whichever name is the real folder now,
  // through a handle on it, so the test itself never writes through the link.
  files::UniqueFd root_fd;
  ASSERT_EQ(files::open_directory(root, root_fd), 0);
  auto put = [](int dir, const char* name) {
    const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, "inside", 6);
    ::close(fd);
  };
  auto refill = [&] {
    for (const char* name : {"swap", "swaplink"}) {
      files::UniqueFd real;
      if (files::open_directory_beneath(root_fd.get(), name, real) != 0) continue;
      files::UniqueFd writable(::openat(real.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!writable) continue;
      put(writable.get(), "victim.mp4");
      put(writable.get(), "moved.mp4");
      (void)::mkdirat(writable.get(), "victimdir", 0755);
      files::UniqueFd sub(::openat(writable.get(), "victimdir", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) put(sub.get(), "inner.mp4");
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t rounds = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    refill();
    (void)delete_workspace_tree_entry(root, "swap/victim.mp4");
    (void)delete_workspace_tree_entry(root, "swap/victimdir");
    (void)move_workspace_tree_entry(root, "swap/moved.mp4", "landing", std::optional<std::string_view>("m.mp4"));
    (void)move_workspace_tree_entry(root, "landing/m.mp4", "swap", std::optional<std::string_view>("back.mp4"));
    ::unlinkat(root_fd.get(), "landing/m.mp4", 0);
    ++rounds;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(rounds, 0u);
  EXPECT_EQ(listing(outside), outside_before);
  EXPECT_EQ(testkit::read_file(outside / "victim.mp4"), "precious");
  EXPECT_EQ(testkit::read_file(outside / "moved.mp4"), "precious");
  EXPECT_EQ(testkit::read_file(outside / "victimdir" / "inner.mp4"), "precious");
}

// Both ways of opening a folder beneath a base refuse what leaves it.
TEST(DirHandle, OpenBeneathRefusesLinksAndEscapes) {
  TempDir dir;
  fs::create_directories(dir.path() / "base" / "a" / "b");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "base" / "link");
  fs::create_directory_symlink(dir.path() / "base" / "a", dir.path() / "base" / "inner");
  files::UniqueFd base;
  ASSERT_EQ(files::open_directory(dir.path() / "base", base), 0);
  struct Case {
    const char* relative;
    bool ok;
  };
  const Case cases[] = {{"", true},         {".", true},     {"a", true},        {"a/b", true},
                        {"a//./b", true},   {"link", false}, {"inner/b", false}, {"..", false},
                        {"a/../..", false}, {"/tmp", false}, {"missing", false}, {"a/b/c", false}};
  for (auto how : {files::BeneathResolve::kBest, files::BeneathResolve::kWalk}) {
    for (const Case& c : cases) {
      files::UniqueFd out;
      const int e = files::open_directory_beneath(base.get(), c.relative, out, how);
      EXPECT_EQ(e == 0, c.ok) << c.relative << " (" << static_cast<int>(how) << "): " << files::os_error_text(e);
    }
  }
}

TEST(DirHandle, RemoveTreeRemovesLinksNotTheirTargets) {
  TempDir dir;
  testkit::write_file(dir.path() / "keep" / "file.mp4", "keep");
  testkit::write_file(dir.path() / "tree" / "x" / "y" / "z.mp4", "gone");
  fs::create_directory_symlink(dir.path() / "keep", dir.path() / "tree" / "x" / "link");
  fs::create_symlink(dir.path() / "keep" / "file.mp4", dir.path() / "tree" / "file-link.mp4");
  files::UniqueFd fd;
  ASSERT_EQ(files::open_directory(dir.path(), fd), 0);
  ASSERT_EQ(files::remove_tree_at(fd.get(), "tree"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "tree")));
  EXPECT_EQ(testkit::read_file(dir.path() / "keep" / "file.mp4"), "keep");
  EXPECT_EQ(files::remove_tree_at(fd.get(), "tree"), ENOENT);
}

// Another program's temporary files come and go while a scan runs: each
// entry below is removed (or swapped) right after its folder listed it and
// before the scan looks at it. The listing and the search go on without it.
TEST_F(Hardening, AnEntryThatVanishesMidScanIsLeftOut) {
  testkit::write_file(root / "gone.mp4", "tmp");
  testkit::write_file(root / "gone-folder" / "inner.mp4", "tmp");
  testkit::write_file(root / "sub" / "gone-too.wav", "tmp");
  testkit::write_file(root / "became-file" / "inner.mp4", "tmp");
  const std::set<std::string> doomed = {"gone.mp4", "gone-folder", "gone-too.wav"};
  int seen = 0;
  detail::set_entry_listed_hook([&](const fs::path& p) {
    const std::string name = p.filename().string();
    if (doomed.contains(name)) {
      ++seen;
      fs::remove_all(p);
    } else if (name == "became-file") {
      // A folder replaced by a media-named file after its listing.
      fs::remove_all(p);
      testkit::write_file(p, "now a file");
    }
  });
  auto snapshot = scan_workspace_tree(root);
  auto search = search_workspace_tree(root, "mp4");
  detail::set_entry_listed_hook({});
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_TRUE(search) << search.error();
  EXPECT_EQ(seen, 3);  // the second scan found them gone already
  std::vector<std::string> ids;
  const std::function<void(const std::vector<WorkspaceTreeNode>&)> walk = [&](const auto& nodes) {
    for (const WorkspaceTreeNode& n : nodes) {
      ids.push_back(n.id);
      walk(n.children);
    }
  };
  walk(snapshot->nodes);
  EXPECT_EQ(ids, (std::vector<std::string>{"dst", "dst/keep.mp4", "sub", "sub/b.mp4", "a.mp4"}));
  EXPECT_EQ(search->matched_ids, (std::vector<std::string>{"dst/keep.mp4", "sub/b.mp4", "a.mp4"}));
}

}  // namespace
}  // namespace brelvo::file_tree
