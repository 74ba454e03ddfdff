// The start-up sweep of the partial outputs that killed exports recorded:
// only a file or folder of the partials' naming that is still the very one
// the export made is removed, and only once its process is gone.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/export/export_guard.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::export_guard {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

struct Case {
  const char* what;
  std::string name;  // of the partial in the user's folder
  bool folder = false;
  bool live_owner = false;
  bool replaced_since = false;  // the user put a file of their own at the name
  bool removed = false;
};

class PartialsSweep : public ::testing::TestWithParam<Case> {};

TEST_P(PartialsSweep, RemovesOnlyWhatAnEndedExportMade) {
  const Case& c = GetParam();
  testkit::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path folder = tmp.path() / "shoot";
  fs::create_directories(data / kPartialsFolderName);
  fs::create_directories(folder);
  const fs::path partial = folder / c.name;
  if (c.folder) {
    fs::create_directories(partial);
    testkit::write_file(partial / "part-00001.mkv", "part");
  } else {
    testkit::write_file(partial, "half an export");
  }
  struct stat st {};
  ASSERT_EQ(::lstat(partial.c_str(), &st), 0);
  if (c.replaced_since) {
    // A new file moved onto the name: the one the export made is gone (made
    // while the old one still lived, so it cannot reuse its inode).
    testkit::write_file(folder / "mine", "mine");
    fs::rename(folder / "mine", partial);
  }
  const pid_t owner = c.live_owner ? ::getppid() : ended_pid();
  const fs::path record = data / kPartialsFolderName / fmt::format("{}-0.json", owner);
  testkit::write_file(record, fmt::format(R"({{"path":"{}","device":{},"inode":{},"folder":{}}})", partial.string(),
                                          static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                          c.folder ? "true" : "false"));

  EXPECT_EQ(sweep_abandoned_partials(data), c.removed ? 1u : 0u);
  EXPECT_EQ(fs::exists(partial), !c.removed);
  // A live export keeps its record; every other record has served.
  EXPECT_EQ(fs::exists(record), c.live_owner);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PartialsSweep,
    ::testing::Values(Case{"a killed export's partial", ".talk-1797704662123456789.mp4", false, false, false, true},
                      Case{"a killed export's parts folder", ".brelvo-parts-4242-1797704662123456789", true, false,
                           false, true},
                      Case{"an export still under way", ".talk-1797704662123456789.mp4", false, true, false, false},
                      Case{"a file of the user's now at the name", ".talk-1797704662123456789.mp4", false, false, true,
                           false},
                      Case{"a name that is not a partial's", "talk.mp4", false, false, false, false},
                      Case{"a folder that is not a parts folder", ".talk-1797704662123456789.d", true, false, false,
                           false}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string n;
      for (const char* p = info.param.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return n;
    });

TEST(PartialsSweepRecords, ARecordOfAPartialThatIsGoneIsDropped) {
  testkit::TempDir tmp;
  const fs::path data = tmp.path();
  fs::create_directories(data / kPartialsFolderName);
  const fs::path record = data / kPartialsFolderName / fmt::format("{}-3.json", ended_pid());
  testkit::write_file(record, R"({"path":"/nowhere/.a-1.mp4","device":1,"inode":2,"folder":false})");
  const fs::path garbage = data / kPartialsFolderName / fmt::format("{}-4.json", ended_pid());
  testkit::write_file(garbage, "not a record");
  // Far larger than a record (sparse: no disk): dropped unread.
  const fs::path huge = data / kPartialsFolderName / fmt::format("{}-5.json", ended_pid());
  testkit::write_file(huge, "");
  fs::resize_file(huge, std::uintmax_t{1} << 40);
  EXPECT_EQ(sweep_abandoned_partials(data), 0u);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(garbage));
  EXPECT_FALSE(fs::exists(huge));
}

}  // namespace
}  // namespace brelvo::export_guard
