// The test suites' temporary folders: nothing of them outlives the process
// that made the first one, whatever its children do.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;

using brelvo::testkit::run_this_binary_again;

// Run only as a child, then as its child: a folder kept to the end of the
// process, one the test removes, and (in the child) a grandchild that ends
// without unwinding. Prints the kept folders.
TEST(TestFoldersChild, DISABLED_KeepsFoldersAndEndsWithoutUnwinding) {
  static TempDir* kept = new TempDir();
  { TempDir scoped; }
  std::printf("kept %s\n", kept->path().c_str());
  if (std::getenv("BRELVO_TEMP_DIR_GRANDCHILD") != nullptr) {
    std::fflush(stdout);
    std::_Exit(0);
  }
  std::fputs(run_this_binary_again("BRELVO_TEMP_DIR_GRANDCHILD=1",
                                   "--gtest_also_run_disabled_tests --gtest_filter=TestFoldersChild.* 2>/dev/null")
                 .c_str(),
             stdout);
}

TEST(TestFolders, WhatAProcessAndItsChildrenLeaveGoesWithItsRoot) {
  const std::string out = run_this_binary_again(
      "-u BRELVO_TEST_TMP_ROOT", "--gtest_also_run_disabled_tests --gtest_filter=TestFoldersChild.* 2>/dev/null");
  std::vector<fs::path> kept;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("kept ", 0) == 0) kept.emplace_back(line.substr(5));
  }
  ASSERT_EQ(kept.size(), 2u) << out;
  EXPECT_NE(kept[0], kept[1]);
  EXPECT_EQ(kept[0].parent_path(), kept[1].parent_path()) << "the grandchild's folder is in the child's root";
  for (const fs::path& p : kept) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(kept[0].parent_path())) << kept[0].parent_path();
}

// The shapes of the children tests have, each run as a test of its own in
// a process of its own (BRELVO_TEST_FOLDER_SHAPE names it): each child makes
// a folder of the kit and ends without unwinding, so that only the root can
// remove it.
const std::map<std::string, std::function<void()>, std::less<>>& folder_shapes() {
  static const auto* shapes = new std::map<std::string, std::function<void()>, std::less<>>{
      {"threadsafe death test",
       [] {
         GTEST_FLAG_SET(death_test_style, "threadsafe");
         EXPECT_EXIT(
             {
               TempDir dir;
               brelvo::testkit::write_file(dir / "made", "by the child");
               std::_Exit(3);
             },
             ::testing::ExitedWithCode(3), "");
       }},
      {"forking death test",
       [] {
         GTEST_FLAG_SET(death_test_style, "fast");
         EXPECT_EXIT(
             {
               TempDir dir;
               std::_Exit(3);
             },
             ::testing::ExitedWithCode(3), "");
       }},
      {"forked child ending with _exit",
       [] {
         const pid_t pid = ::fork();
         ASSERT_GE(pid, 0);
         if (pid == 0) {
           TempDir dir;
           brelvo::testkit::write_file(dir / "made", "by the child");
           ::_exit(0);
         }
         int status = 0;
         ASSERT_EQ(::waitpid(pid, &status, 0), pid);
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       }},
      {"this binary started again, ending without unwinding",
       [] {
         int status = -1;
         run_this_binary_again("BRELVO_TEST_FOLDER_SHAPE=child-ending-without-unwinding",
                               "--gtest_also_run_disabled_tests --gtest_filter=TestFolderShapes.DISABLED_Run "
                               ">/dev/null 2>&1",
                               &status);
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
       }},
      {"child-ending-without-unwinding",
       [] {
         TempDir dir;
         brelvo::testkit::write_file(dir / "made", "by the child");
         std::_Exit(4);
       }},
      {"a temporary file of a shell the test started", [] { EXPECT_EQ(std::system("mktemp >/dev/null"), 0); }},
      {"a folder kept to the end of the process",
       [] {
         static TempDir* kept = new TempDir();
         brelvo::testkit::write_file(*kept / "kept", "to the end");
       }},
  };
  return *shapes;
}

TEST(TestFolderShapes, DISABLED_Run) {
  const char* name = std::getenv("BRELVO_TEST_FOLDER_SHAPE");
  ASSERT_NE(name, nullptr);
  const auto shape = folder_shapes().find(name);
  ASSERT_NE(shape, folder_shapes().end()) << name;
  shape->second();
}

// Each shape run as the first test process, in a temporary folder of its
// own: it passes, except where it leaves something in the temporary folder
// outside the kit's folders, and leaves nothing there either way.
TEST(TestFolders, NoChildOfATestLeavesAnythingInTheTemporaryFolder) {
  const struct {
    const char* shape;
    bool passes;
  } cases[] = {
      {"threadsafe death test", true},
      {"forking death test", true},
      {"forked child ending with _exit", true},
      {"this binary started again, ending without unwinding", true},
      {"a folder kept to the end of the process", true},
      // The root takes it, but it is what would be left in the user's
      // temporary folder, and the run says so.
      {"a temporary file of a shell the test started", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    TempDir tmp;
    int status = -1;
    const std::string out = run_this_binary_again(
        "-u BRELVO_TEST_TMP_ROOT TMPDIR=" + tmp.path().string() + " 'BRELVO_TEST_FOLDER_SHAPE=" + c.shape + "'",
        "--gtest_also_run_disabled_tests --gtest_filter=TestFolderShapes.DISABLED_Run 2>&1", &status);
    EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.passes) << out;
    EXPECT_EQ(out.find("left in the temporary folder after the tests: ") != std::string::npos, !c.passes) << out;
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) left.push_back(e.path().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << out;
  }
}

}  // namespace
