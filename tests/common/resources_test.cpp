/*
 * Builds small folder trees in temporary directories and checks which path the lookup returns: the
 * name directly under the base, then under its resources folder, otherwise nothing.
 */
#include "common/resources.hpp"

#include <gtest/gtest.h>

#include "testkit/testkit.hpp"

namespace brelvo {
namespace {

TEST(BundledResource, DirectPlaceWinsOverResourcesFolder) {
  testkit::TempDir dir;
  testkit::write_file(dir / "fsts/a.fst", "x");
  testkit::write_file(dir / "resources/fsts/a.fst", "y");
  EXPECT_EQ(resolve_bundled_resource("fsts", dir.path()), dir / "fsts");
}

TEST(BundledResource, FoundUnderResources) {
  testkit::TempDir dir;
  testkit::write_file(dir / "resources/fsts/a.fst", "y");
  EXPECT_EQ(resolve_bundled_resource("fsts", dir.path()), dir.path() / "resources" / "fsts");
}

TEST(BundledResource, EmptyNameIsTheDirectoryItself) {
  testkit::TempDir dir;
  auto found = resolve_bundled_resource("", dir.path());
  ASSERT_TRUE(found.has_value());
  // Compares the identity of the two directories, not their spelling, so a trailing separator in
  // the result does not matter.
  EXPECT_TRUE(std::filesystem::equivalent(*found, dir.path()));
}

TEST(BundledResource, DanglingLinkDoesNotCount) {
  testkit::TempDir dir;
  // The target is never created, so the entry exists but leads nowhere, and the lookup has to go
  // on to the resources folder.
  std::filesystem::create_symlink(dir / "nowhere", dir / "fsts");
  testkit::write_file(dir / "resources/fsts/a.fst", "y");
  EXPECT_EQ(resolve_bundled_resource("fsts", dir.path()), dir.path() / "resources" / "fsts");
}

TEST(BundledResource, MissingGivesNothing) {
  testkit::TempDir dir;
  EXPECT_EQ(resolve_bundled_resource("fsts", dir.path()), std::nullopt);
}

TEST(BundledResource, DefaultDirectoryIsTheExecutableFolder) {
  auto dir = bundled_resource_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
}

}  // namespace
}  // namespace brelvo
