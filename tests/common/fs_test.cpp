/*
 * Exercises file replacement, bounded reading and self-removing temporary folders on the real file
 * system, each test inside a testkit::TempDir of its own. A write is judged by the bytes read
 * back, by the mode bits and by listing the folder afterwards, so a leftover temporary file shows
 * up as an extra name. The unqualified TempDir is the class under test, while testkit::TempDir
 * only holds the fixtures.
 */
#include "common/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "testkit/testkit.hpp"

namespace brelvo::files {
namespace {

namespace stdfs = std::filesystem;

// Hidden names are listed too. The iteration order is unspecified, so a caller expecting more than
// one name has to sort first.
std::vector<std::string> entries(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A failed
// stat leaves the zeroed struct, hence mode 0, which no test here expects.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, CreatesAndReplacesLeavingNoTemporaryFile) {
  testkit::TempDir dir;
  const auto target = dir / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "first").ok());
  EXPECT_EQ(testkit::read_file(target), "first");
  // The explicit length carries the NUL along: 6 bytes, the NUL and 8 more make 15. Built from the
  // bare literal, the string would end after "second".
  ASSERT_TRUE(write_file_atomic(target, std::string("second\0with nul", 15)).ok());
  EXPECT_EQ(testkit::read_file(target), std::string("second\0with nul", 15));
  ASSERT_TRUE(write_file_atomic(target, "").ok());
  EXPECT_EQ(testkit::read_file(target), "");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteFileAtomic, KeepsThePermissionsOfTheFileItReplaces) {
  testkit::TempDir dir;
  const auto target = dir / "private.txt";
  testkit::write_file(target, "old");
  // A new file usually gets 0644 under umask 022, or 0600 from mkstemp, so 0640 can be told apart
  // from both.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(write_file_atomic(target, "new").ok());
  EXPECT_EQ(mode_of(target), 0640u);
}

TEST(WriteFileAtomic, FailureReportsThePathAndRemovesTheTemporaryFile) {
  testkit::TempDir dir;
  stdfs::create_directory(dir / "occupied");  // a folder cannot be renamed over
  auto s = write_file_atomic(dir / "occupied", "data");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("occupied"), std::string::npos) << s.error();
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"occupied"});

  // A missing parent folder is an error; it is not created on the way.
  EXPECT_FALSE(write_file_atomic(dir / "missing" / "x.txt", "data").ok());
}

TEST(ReplaceFile, GivesTheRequestedModeAndReportsTheFailingStage) {
  testkit::TempDir dir;
  const auto target = dir / "vault.bin";
  testkit::write_file(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  // The result is an optional failure, so an empty one means success. The requested 0600 wins over
  // the 0644 of the file being replaced, where write_file_atomic keeps the old mode.
  EXPECT_FALSE(replace_file(target, "secret", 0600).has_value());
  EXPECT_EQ(testkit::read_file(target), "secret");
  EXPECT_EQ(mode_of(target), 0600u);

  stdfs::create_directory(dir / "occupied");
  testkit::write_file(dir / "occupied" / "keep", "x");
  // Here the data can be written and only the last step fails, because a file cannot be renamed
  // over a folder. With the parent missing, as below, it already stops at the write.
  auto renamed = replace_file(dir / "occupied", "data");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->stage, ReplaceStage::kRename);
  auto written = replace_file(dir / "missing" / "x.txt", "data");
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->stage, ReplaceStage::kWrite);
  EXPECT_FALSE(written->message.empty());

  auto names = entries(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"occupied", "vault.bin"}));
}

TEST(ReadFile, ReadsBytesAndReportsFailures) {
  testkit::TempDir dir;
  const std::string bytes("a\0b\xFF", 4);
  testkit::write_file(dir / "f.bin", bytes);
  auto r = read_file(dir / "f.bin");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, bytes);

  auto missing = read_file(dir / "nope.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("nope.txt"), std::string::npos);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  // On Linux a folder can be opened read-only and fails only when read, so an error after opening
  // has to be reported too.
  EXPECT_FALSE(read_file(dir.path()).ok());
}

// A bounded read takes a file up to its bound and refuses one larger before
// holding it: a sparse file whose size says so, and a device that never
// ends, which only counting what was read can stop.
TEST(ReadFile, RefusesAFileLargerThanItsBound) {
  testkit::TempDir dir;
  // 64 << 20 is 67108864, the number spelled out in the expected message below.
  constexpr std::size_t kBound = std::size_t{64} << 20;
  struct Case {
    const char* name;
    std::optional<std::uintmax_t> sparse_size;  // none: /dev/zero
    bool fits;
  };
  const Case cases[] = {
      {"empty", 0, true},
      {"exactly the bound", kBound, true},
      {"one byte over", kBound + 1, false},
      {"far over", std::uintmax_t{1} << 40, false},
      {"a device without end", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::path path = "/dev/zero";
    if (c.sparse_size) {
      path = dir / "sparse.bin";
      testkit::write_file(path, "");
      // Growing the file this way writes no data, so on a file system with sparse files even the
      // 2^40 byte case takes almost no disk space.
      stdfs::resize_file(path, *c.sparse_size);
    }
    auto r = read_file(path, kBound);
    if (c.fits) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->size(), *c.sparse_size);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "cannot read " + path.string() + ": the file is larger than 67108864 bytes");
    }
  }
}

TEST(TempDirTest, PrivateUnderTmpdirAndRemovedWithItsContent) {
  testkit::TempDir parent;
  // Has to be set before create runs, which takes its parent folder from TMPDIR.
  testkit::ScopedEnv tmpdir("TMPDIR", parent.path().c_str());
  stdfs::path kept;
  {
    auto t = TempDir::create("job-");
    ASSERT_TRUE(t.ok()) << t.error();
    kept = t->path();
    EXPECT_EQ(kept.parent_path(), parent.path());
    EXPECT_TRUE(kept.filename().string().starts_with("job-"));
    EXPECT_EQ(mode_of(kept), 0700u);
    // A file in a subfolder makes the removal at the end of the scope recursive.
    testkit::write_file(*t / "sub" / "file.txt", "x");
  }
  EXPECT_FALSE(stdfs::exists(kept));
}

TEST(TempDirTest, NamesDifferAndMovesTransferOwnership) {
  testkit::TempDir parent;
  auto a = TempDir::create_in(parent.path());
  auto b = TempDir::create_in(parent.path());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->path(), b->path());

  const stdfs::path pa = a->path();
  {
    TempDir moved = std::move(*a);
    // The emptied path marks the source as owning nothing, so its destructor cannot remove the
    // folder that moved now holds.
    EXPECT_TRUE(a->path().empty());
    EXPECT_TRUE(stdfs::is_directory(pa));
    const stdfs::path pb = b->path();
    moved = std::move(*b);  // the folder it held goes now
    EXPECT_FALSE(stdfs::exists(pa));
    EXPECT_TRUE(stdfs::is_directory(pb));
  }
  // The end of the scope removed the second folder through moved, and a and b still exist here
  // without owning one.
  EXPECT_TRUE(entries(parent.path()).empty());
}

TEST(TempDirTest, MissingParentIsAnError) {
  testkit::TempDir parent;
  EXPECT_FALSE(TempDir::create_in(parent / "absent").ok());
}

}  // namespace
}  // namespace brelvo::files
