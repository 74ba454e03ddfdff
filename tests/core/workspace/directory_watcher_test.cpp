/*
 * Checks, on real temporary folders, which tree-change events and index tasks a directory watcher
 * produces. The fixture starts with an encoded clip and an audio file outside the watched root; a
 * test starts a watcher on the root and then changes files there. Tree changes land in the event
 * sink held by the context, while videos to index go through an enqueue callback, backed by a real
 * task queue and database in the first test and by a recorder afterwards. Results arrive
 * asynchronously, so a test polls for the change it expects before it counts, and often sleeps
 * past the debounce to show that nothing more follows. The last test needs no watcher: it passes
 * hand-built events straight to the mapping functions.
 */
#include "core/directory_watcher/directory_watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/task_queue/task_queue_manager.hpp"
#include "fixtures.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "models/workspace/workspace.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::directory_watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::TempDir;

// Polls until `done` holds; generous, since machines under load are slow.
template <class F>
bool eventually(F done, std::chrono::seconds limit = 30s) {
  // The steady clock keeps the limit right even if the system time is changed during a test.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// Takes the place of the task queue and keeps what the watcher would have enqueued. The callback
// may run on another thread than the test's, so each access to the list takes the mutex.
struct RecordingQueue {
  std::mutex mu;
  std::vector<task_queue::NewTaskExecution> tasks;
  // The returned callback holds a pointer to this object, which must therefore outlive the watcher
  // state. The fixture owns the queue and the tests keep their state local, so the state goes
  // first.
  DirectoryWatcherState::Enqueue fn() {
    return [this](const task_queue::NewTaskExecution& t) -> Result<std::int64_t> {
      std::lock_guard lock(mu);
      tasks.push_back(t);
      // The new length serves as the task id: the first task gets 1, the second 2.
      return static_cast<std::int64_t>(tasks.size());
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return tasks.size();
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& t : tasks) {
      out.push_back(nlohmann::json::parse(*t.parameters_json)["relativePath"].get<std::string>());
    }
    // Sorted because the order in which tasks arrive is not part of what the tests compare.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Three separate folders: only ws is watched, so encoding into media and copying into stage_dir
// raise no changes. Declaration order matters here, since members are initialised in that order:
// root is resolved from ws, and stage is taken from stage_dir.
class Watcher : public ::testing::Test {
 protected:
  // The root is resolved through symbolic links, so that paths built from it can be compared as
  // text with the absolute paths in the payloads.
  Watcher() : root(fs::canonical(ws.path())) { ctx.events = &events; }
  void SetUp() override {
    ASSERT_TRUE(testing_ws::make_clip(media / "clip.mp4", {"-c:v", "libx264", "-c:a", "aac"}));
    ASSERT_TRUE(testing_ws::make_audio(media / "tone.wav"));
  }
  std::vector<RecordingEventSink::Event> changes() { return events.events_named(kWorkspaceTreeChangedEvent); }
  // Matches the whole relative path, not a prefix: asking for "batch" leaves out a change of
  // "batch/a.mp4".
  std::vector<nlohmann::json> changes_for(const std::string& rel) {
    std::vector<nlohmann::json> out;
    for (const auto& e : changes()) {
      if (e.payload["relativePath"] == rel) out.push_back(e.payload);
    }
    return out;
  }
  // Moves a finished file in, as a copy tool that writes beside and renames does.
  void move_in(const fs::path& from, const std::string& rel) {
    // A rename does not create missing parents, so they must exist before the move.
    fs::create_directories((root / rel).parent_path());
    fs::copy_file(from, stage / fs::path(rel).filename(), fs::copy_options::overwrite_existing);
    // The file shows up under its final name in one step and already complete, so the watcher
    // cannot see it half written. This needs both temporary folders on one filesystem.
    fs::rename(stage / fs::path(rel).filename(), root / rel);
  }
  TempDir ws;
  TempDir media;
  TempDir stage_dir;
  fs::path stage = stage_dir.path();
  fs::path root;
  RecordingEventSink events;
  AppContext ctx;
  RecordingQueue queue;
};

TEST_F(Watcher, NewVideoGivesOneUpsertAndOneLightweightTaskRow) {
  TempDir app;
  task_queue::TaskQueueOptions options;
  options.database_path = app / "db.sqlite";
  // The application database holds the content schema, as at start-up.
  ASSERT_TRUE(db::open_database_with_schema(options.database_path, db::content_schema_sql()).ok());
  auto workspace = models::workspace::register_workspace(options.database_path, root.string());
  ASSERT_TRUE(workspace.ok()) << workspace.error();
  const std::int32_t id = workspace->id;
  auto manager = task_queue::TaskQueueManager::create(options);
  ASSERT_TRUE(manager.ok()) << manager.error();
  std::shared_ptr<task_queue::TaskQueueManager> queue_manager = *manager;
  std::mutex mu;
  std::vector<std::string> enqueue_errors;
  // Declared after the queue manager, the mutex and the error list, which the callback uses by
  // reference, so the state is destroyed before them.
  DirectoryWatcherState state(ctx, [&](const task_queue::NewTaskExecution& t) {
    auto id = queue_manager->enqueue(t);
    if (!id) {
      std::lock_guard lock(mu);
      enqueue_errors.push_back(id.error());
    }
    return id;
  });
  // Made before the watch begins, so that the clip, not a new folder around it, is the change
  // reported.
  fs::create_directories(root / "shoot");
  ASSERT_TRUE(state.ensure_watcher(id, root).ok());

  move_in(media / "clip.mp4", "shoot/clip.mp4");
  auto rows = [&] {
    auto list = queue_manager->store().list_executions();
    // A failed read of the store counts as no rows, so the poll simply tries again.
    return list.ok() ? *list : std::vector<task_queue::TaskExecutionRecord>{};
  };
  ASSERT_TRUE(eventually([&] { return !rows().empty(); }))
      << ::testing::PrintToString(enqueue_errors) << " events: " << changes().size();
  // Quiet for longer than the debounce: nothing more arrives.
  std::this_thread::sleep_for(2s);
  // Read afresh after the quiet time; the rows seen by the poll could not show a late second task.
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].task_type, "workspace_index");
  EXPECT_EQ(all[0].engine_name, std::optional<std::string>("workspace-indexer"));
  EXPECT_EQ(all[0].project_space_id, std::optional<std::int64_t>(id));
  // Compared as text, so the order of the keys and the absence of spaces count too.
  EXPECT_EQ(all[0].parameters_json,
            std::optional<std::string>(R"({"lightweight":true,"relativePath":"shoot/clip.mp4","workspaceId":)" +
                                       std::to_string(id) + "}"));

  auto upserts = changes_for("shoot/clip.mp4");
  ASSERT_EQ(upserts.size(), 1u);
  EXPECT_EQ(upserts[0]["changeType"], "upsert");
  EXPECT_EQ(upserts[0]["workspaceId"], id);
  EXPECT_EQ(upserts[0]["node"]["absolutePath"], (root / "shoot" / "clip.mp4").string());
  queue_manager->shutdown();
}

TEST_F(Watcher, WritesInProgressRestartTheDebounce) {
  DirectoryWatcherState state(ctx, queue.fn());
  ASSERT_TRUE(state.ensure_watcher(1, root).ok());
  const std::string bytes = testkit::read_file(media / "clip.mp4");
  {
    std::ofstream out(root / "slow.mp4", std::ios::binary);
    // Rounded up so that there are at most four writes: 1000 bytes give a step of 251, with writes
    // at 0, 251, 502 and 753, the last of 247 bytes. With the pauses the file stays open for about
    // 1.6 s, longer than a single gap.
    const size_t step = bytes.size() / 4 + 1;
    for (size_t off = 0; off < bytes.size(); off += step) {
      out.write(bytes.data() + off, static_cast<std::streamsize>(std::min(step, bytes.size() - off)));
      out.flush();
      std::this_thread::sleep_for(400ms);  // each gap shorter than the debounce
    }
  }
  ASSERT_TRUE(eventually([&] { return queue.size() > 0; }));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(queue.size(), 1u);
  // No exact number here: tree changes are not held until the writing stops as the index task is,
  // so a slow write may give several.
  EXPECT_GE(changes_for("slow.mp4").size(), 1u);
}

TEST_F(Watcher, CopyInPlaceSendsOneUpsertPerWindowEndingWithTheFinalSize) {
  DirectoryWatcherState state(ctx, queue.fn());
  ASSERT_TRUE(state.ensure_watcher(1, root).ok());
  // 1.5 MB written in 64 KiB pieces straight into its final name.
  const std::string piece(64 * 1024, 'x');
  // 24 pieces of 65536 bytes make 1572864 bytes in all.
  constexpr int kPieces = 24;
  {
    std::ofstream out(root / "copy.wav", std::ios::binary);
    for (int i = 0; i < kPieces; ++i) {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      out.flush();
      std::this_thread::sleep_for(10ms);  // as a copy tool paces its writes
    }
  }
  const std::uint64_t size = piece.size() * kPieces;
  // Waits for the size in the latest upsert, since the first one can go out while the file is
  // still growing.
  ASSERT_TRUE(eventually([&] {
    auto upserts = changes_for("copy.wav");
    return !upserts.empty() && upserts.back()["node"]["size"] == size;
  })) << changes_for("copy.wav").size();
  std::this_thread::sleep_for(2500ms);  // more than two windows: nothing further
  auto upserts = changes_for("copy.wav");
  // The first at once, the rest folded into the one that ends the window.
  EXPECT_LE(upserts.size(), 2u);
  EXPECT_EQ(upserts.back()["node"]["size"], size);
  for (const auto& u : upserts) EXPECT_EQ(u["changeType"], "upsert");

  // A later change opens a new window; a remove goes out at once.
  testkit::write_file(root / "copy.wav", "short");
  // "short" is 5 bytes. Calling back() is valid because the upserts checked above stay in the
  // recorded list.
  ASSERT_TRUE(eventually([&] { return changes_for("copy.wav").back()["node"]["size"] == 5; }));
  fs::remove(root / "copy.wav");
  ASSERT_TRUE(eventually([&] { return changes_for("copy.wav").back()["changeType"] == "remove"; }));
  // Long enough for an upsert still held from the window that "short" opened to come out; it must
  // not follow the remove and bring the file back.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(changes_for("copy.wav").back()["changeType"], "remove");
}

TEST_F(Watcher, ChangePayloadKeepsTheDeclaredMemberOrder) {
  DirectoryWatcherState state(ctx, queue.fn());
  ASSERT_TRUE(state.ensure_watcher(7, root).ok());
  move_in(media / "tone.wav", "tone.wav");
  ASSERT_TRUE(eventually([&] { return !changes_for("tone.wav").empty(); }));
  // The raw text is needed because nlohmann::json sorts object keys when it parses, which would
  // hide the order in which they were sent.
  const std::string text = changes()[0].payload_json;
  EXPECT_EQ(
      text.rfind(R"({"workspaceId":7,"changeType":"upsert","relativePath":"tone.wav","node":{"id":"tone.wav",)", 0), 0u)
      << text;
}

TEST_F(Watcher, AudioHiddenFoldersAndOtherFilesStaySilent) {
  DirectoryWatcherState state(ctx, queue.fn());
  fs::create_directories(root / ".git");
  fs::create_directories(root / ".brelvo");
  ASSERT_TRUE(state.ensure_watcher(1, root).ok());
  move_in(media / "clip.mp4", ".git/hidden.mp4");
  move_in(media / "clip.mp4", ".brelvo/hidden.mp4");
  testkit::write_file(root / "sub" / ".DS_Store", "x");
  testkit::write_file(root / "notes.txt", "x");
  // Moved in after the files that must stay silent, so waiting for its upsert also gives their
  // changes time to show.
  move_in(media / "tone.wav", "tone.wav");
  ASSERT_TRUE(eventually([&] { return !changes_for("tone.wav").empty(); }));
  // Creating the text file is not reported but deleting it is, which is why a single remove is
  // expected for it below.
  fs::remove(root / "notes.txt");
  ASSERT_TRUE(eventually([&] { return !changes_for("notes.txt").empty(); }));
  std::this_thread::sleep_for(2s);

  EXPECT_EQ(queue.size(), 0u);
  // Any other path fails, including the folder "sub" made around the .DS_Store file.
  for (const auto& e : changes()) {
    const std::string rel = e.payload["relativePath"];
    EXPECT_TRUE(rel == "tone.wav" || rel == "notes.txt") << rel;
  }
  auto removed = changes_for("notes.txt");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["changeType"], "remove");
  EXPECT_TRUE(removed[0]["node"].is_null());
}

TEST_F(Watcher, FolderMovedInCarriesItsVideos) {
  DirectoryWatcherState state(ctx, queue.fn());
  ASSERT_TRUE(state.ensure_watcher(1, root).ok());
  fs::create_directories(stage / "batch");
  fs::copy_file(media / "clip.mp4", stage / "batch" / "a.mp4");
  fs::copy_file(media / "clip.mp4", stage / "batch" / "b.mkv");
  fs::copy_file(media / "tone.wav", stage / "batch" / "c.wav");
  // The filled folder arrives by one rename, so its files have no creation of their own inside the
  // root; the watcher has to look into the folder to find the videos.
  fs::rename(stage / "batch", root / "batch");
  ASSERT_TRUE(eventually([&] { return queue.size() >= 2; }));
  std::this_thread::sleep_for(2s);
  // The audio file is missing from the tasks but is still counted among the three children of the
  // folder's node.
  EXPECT_EQ(queue.paths(), (std::vector<std::string>{"batch/a.mp4", "batch/b.mkv"}));
  auto upserts = changes_for("batch");
  ASSERT_EQ(upserts.size(), 1u);
  EXPECT_EQ(upserts[0]["node"]["children"].size(), 3u);

  // Renamed inside the workspace: a remove of the old path, an upsert of the new.
  fs::rename(root / "batch" / "a.mp4", root / "batch" / "a2.mp4");
  ASSERT_TRUE(eventually([&] { return !changes_for("batch/a2.mp4").empty(); }));
  // Checked without polling: the remove of the old path has to be recorded no later than the
  // upsert of the new one.
  ASSERT_EQ(changes_for("batch/a.mp4").size(), 1u);
  EXPECT_EQ(changes_for("batch/a.mp4")[0]["changeType"], "remove");
  ASSERT_TRUE(eventually([&] { return queue.size() >= 3; }));
}

TEST_F(Watcher, OneWatcherPerWorkspace) {
  DirectoryWatcherState state(ctx, queue.fn());
  ASSERT_TRUE(state.ensure_watcher(1, root).ok());
  // A different spelling of the same folder, which resolves to the root already watched.
  ASSERT_TRUE(state.ensure_watcher(1, ws.path() / ".").ok());
  EXPECT_EQ(state.watcher_count(), 1u);
  TempDir other;
  // Watchers are counted by workspace id, not by folder: id 1 on another folder still leaves one,
  // while id 2 on the first root makes two.
  ASSERT_TRUE(state.ensure_watcher(1, other.path()).ok());
  EXPECT_EQ(state.watcher_count(), 1u);
  ASSERT_TRUE(state.ensure_watcher(2, root).ok());
  EXPECT_EQ(state.watcher_count(), 2u);
  auto missing = state.ensure_watcher(3, root / "missing");
  ASSERT_FALSE(missing.ok());
  // Only the start is compared, as the text after it gives the cause of the failure.
  EXPECT_EQ(missing.error().rfind(
                "Failed to resolve workspace directory " + (root / "missing").string() + " for watcher: ", 0),
            0u);
}

TEST(WatcherEvents, KindMapping) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // These two exist on disk, whereas old.mp4 in the cases below never does.
  testkit::write_file(root / "v.mp4", "x");
  testkit::write_file(root / "t.txt", "x");
  // Turns each change into a short label such as "upsert:v.mp4", so a case can compare kind, path
  // and order at once.
  auto build = [&](WatchEventKind kind, ModifyKind mk, RenameMode rm, std::vector<fs::path> paths) {
    WatchEvent e{kind, mk, rm, std::move(paths)};
    std::vector<std::string> out;
    for (const auto& c : build_workspace_tree_change_events(1, root, e)) {
      out.push_back((c.change_type == WorkspaceTreeChangeType::Upsert ? "upsert:" : "remove:") + c.relative_path);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(build(WatchEventKind::Create, ModifyKind::Any, RenameMode::Any, {root / "v.mp4", root / "t.txt"}),
            V{"upsert:v.mp4"});
  // With Both, the first path is the old name and the second the new one.
  EXPECT_EQ(build(WatchEventKind::Modify, ModifyKind::Rename, RenameMode::Both, {root / "old.mp4", root / "v.mp4"}),
            V({"remove:old.mp4", "upsert:v.mp4"}));
  // The same paths without a known direction: the missing old.mp4 gives nothing, not a remove.
  EXPECT_EQ(build(WatchEventKind::Modify, ModifyKind::Rename, RenameMode::Any, {root / "old.mp4", root / "v.mp4"}),
            V{"upsert:v.mp4"});
  // A text file gives no upsert, yet its remove passes, even though the file is still on disk
  // here.
  EXPECT_EQ(build(WatchEventKind::Modify, ModifyKind::Rename, RenameMode::From, {root / "t.txt"}), V{"remove:t.txt"});
  // Removes are dropped for the root itself, for anything in .brelvo and for .DS_Store.
  EXPECT_EQ(build(WatchEventKind::Remove, ModifyKind::Any, RenameMode::Any,
                  {root, root / ".brelvo" / "db.sqlite", root / "x" / ".DS_Store"}),
            V{});
  EXPECT_EQ(build(WatchEventKind::Access, ModifyKind::Any, RenameMode::Any, {root / "v.mp4"}), V{});
  EXPECT_EQ(build_auto_index_parameters_json(3, "a/b.mp4"),
            R"({"lightweight":true,"relativePath":"a/b.mp4","workspaceId":3})");

  file_tree::WorkspaceTreeNode video;
  // The upper-case extension must still count as a video.
  video.absolute_path = (root / "v.MP4").string();
  file_tree::WorkspaceTreeNode audio;
  audio.absolute_path = (root / "a.wav").string();
  // The paths stay empty because the decision rests on the event's kind, the node and the last
  // argument.
  const WatchEvent create{WatchEventKind::Create, ModifyKind::Any, RenameMode::Any, {}};
  const WatchEvent data{WatchEventKind::Modify, ModifyKind::Data, RenameMode::Any, {}};
  EXPECT_TRUE(should_schedule_auto_index(create, video, false));
  EXPECT_FALSE(should_schedule_auto_index(data, video, false));
  // A data change schedules indexing only when the last argument is true; a creation does so
  // without it.
  EXPECT_TRUE(should_schedule_auto_index(data, video, true));
  EXPECT_FALSE(should_schedule_auto_index(create, audio, false));
  file_tree::WorkspaceTreeNode rendering;
  // A video extension is not enough: this dot-named file is refused even on creation.
  rendering.absolute_path = (root / ".cut-1765848000123456789.mp4").string();
  EXPECT_FALSE(should_schedule_auto_index(create, rendering, false));
}

}  // namespace
}  // namespace brelvo::directory_watcher
