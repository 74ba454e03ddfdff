// The test suites' temporary folders: nothing of them outlives the process
// that made the first one, whatever its children do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

}  // namespace
