// Stored data on a full disk: the workspace and the application's data
// folder each on a small tmpfs of their own, filled to a few levels, then a
// fresh brelvo-invoke process (a restart) reads the transcript, its deleted
// pause keys and the indexed files, and starts on a full data folder saying
// so. Opening a database that is up to date writes nothing, so a full disk
// keeps everything readable. Mounting needs root; elsewhere the test is
// skipped.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "common/process.hpp"
#include "core/transcripts/persistence.hpp"
#include "models/db/sqlite.hpp"
#include "store_fixture.hpp"

namespace brelvo::transcripts_test {
namespace {

namespace fs = std::filesystem;
using transcripts::persist_transcript;

// A tmpfs mounted for the life of the object.
class Tmpfs {
 public:
  Tmpfs(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    auto out = process::run_capture({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", at.string()});
    if (!out) {
      why_ = out.error();
    } else if (!out->status.success()) {
      why_ = out->status.text() + ": " + out->stderr_text;
    } else {
      mounted_ = true;
    }
  }
  ~Tmpfs() {
    if (mounted_) (void)process::run_capture({"umount", "-l", at_.string()});
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

// Fills the file system of `dir` with one file until nothing more fits,
// then gives `leave` bytes back.
void fill(const fs::path& dir, off_t leave) {
  const fs::path filler = dir / "filler.bin";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << filler;
  const std::string chunk(64 * 1024, 'x');
  off_t written = 0;
  for (;;) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n > 0) {
      written += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ASSERT_EQ(errno, ENOSPC);
  // Byte-sized writes until the last page is taken too.
  while (::write(fd, "x", 1) == 1) ++written;
  ASSERT_EQ(::ftruncate(fd, written > leave ? written - leave : 0), 0);
  ::close(fd);
}

class DiskFullTest : public StoreTest {
 protected:
  void SetUp() override {
    workspace_fs_.emplace(dir / "ws", "8m");
    if (!workspace_fs_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << workspace_fs_->why();
    data_fs_.emplace(dir / "app", "8m");
    if (!data_fs_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << data_fs_->why();
    StoreTest::SetUp();
  }
  void TearDown() override {
    StoreTest::TearDown();
    data_fs_.reset();
    workspace_fs_.reset();
  }

  std::optional<Tmpfs> workspace_fs_;
  std::optional<Tmpfs> data_fs_;
};

std::string req(const std::string& cmd, const nlohmann::json& args) {
  return nlohmann::json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
}

struct FillLevel {
  const char* name;
  bool workspace;  // the workspace's file system filled
  bool data;       // the data folder's
  off_t leave;     // bytes given back after the fill
};

TEST_F(DiskFullTest, StoredDataStaysReadableAndTheHarnessStartsOnAFullDisk) {
  const fs::path media = add_media("clip.mp4");
  ASSERT_TRUE(persist_transcript(*content, *vectors, workspace_id, checked(media),
                                 transcript_of({segment(0, 1, "hello there"), segment(2, 3, "general kenobi")}),
                                 std::string("en")));
  content_exec(fmt::format(
      "INSERT INTO media_file_metadata (media_file_id, metadata_key, metadata_value) "
      "SELECT id, 'relative_path', 'clip.mp4' FROM media_files WHERE file_path = '{}'",
      media.string()));
  // The pause between the two segments, keyed by their row ids.
  const std::string pause_key =
      content_scalar("SELECT MIN(id) FROM transcript_segments") + "-" + content_scalar("SELECT MAX(id) FROM transcript_segments");
  content->close();
  vectors->close();
  const nlohmann::json on_media = {{"workspaceId", workspace_id}, {"mediaFilePath", media.string()}};
  nlohmann::json gaps = on_media;
  gaps["gapKeys"] = {pause_key};
  const std::vector<std::string> marked = invoke(req("mark_transcript_gaps_deleted", gaps));
  ASSERT_EQ(marked.size(), 1u);
  ASSERT_EQ(marked[0].rfind(R"({"ok")", 0), 0u) << marked[0];

  const std::string reads = req("get_media_transcript", on_media) + req("get_transcript_deleted_gap_keys", on_media) +
                            req("list_indexed_workspace_media_paths", {{"workspaceId", workspace_id}}) +
                            req("get_storage_notice", nlohmann::json::object());
  const FillLevel levels[] = {
      {"workspace full", true, false, 0},
      {"workspace full but a page", true, false, 4096},
      {"data folder full", false, true, 0},
      {"data folder full but 64 KB", false, true, 64 * 1024},
      {"both full", true, true, 0},
  };
  for (const FillLevel& level : levels) {
    SCOPED_TRACE(level.name);
    if (level.data) {
      // A task a killed instance left running: the start puts it back in
      // the queue, which writes, and must not stop the start.
      auto app = db::Connection::open(app_db);
      ASSERT_TRUE(app) << app.error();
      ASSERT_TRUE(app->execute("INSERT INTO task_executions (task_type, status, parameters_json) "
                               "VALUES ('workspace_index', 'running', '{}')"));
    }
    if (level.workspace) fill(root, level.leave);
    if (level.data) fill(dir / "app", level.leave);
    std::string stderr_text;
    std::vector<std::string> lines;  // the answers, without the recovered task's events
    for (const std::string& line : invoke(reads, &stderr_text)) {
      if (line.rfind(R"({"ok")", 0) == 0 || line.rfind(R"({"error")", 0) == 0) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 4u) << stderr_text;
    EXPECT_NE(lines[0].find(R"("plainText":"hello there general kenobi")"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], nlohmann::json({{"ok", {pause_key}}}).dump());
    EXPECT_EQ(lines[2], R"({"ok":["clip.mp4"]})");
    // The page asks whether the data folder's disk is full, and says so.
    const std::string full = fmt::format(R"({{"ok":"The disk holding {} is full)", (dir / "app").string());
    if (level.data) {
      EXPECT_NE(stderr_text.find(fmt::format("The disk holding {} is full", (dir / "app").string())),
                std::string::npos)
          << stderr_text;
      EXPECT_EQ(lines[3].rfind(full, 0), 0u) << lines[3];
    } else {
      EXPECT_EQ(lines[3], R"({"ok":null})");
    }
    fs::remove(root / "filler.bin");
    fs::remove(dir / "app" / "filler.bin");
  }
}

}  // namespace
}  // namespace brelvo::transcripts_test
