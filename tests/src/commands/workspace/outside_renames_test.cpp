// A rename made outside the application (a shell's mv, a file manager)
// while the workspace is open: the workspace's watcher, started as the
// explorer page starts it, takes the transcript, its edits and the index
// row along with the file, exactly as the tree's own rename does; what is
// not a rename from one place of the workspace to another stays what it
// looks like. Real inotify on the workspace folder, the records written by
// the application's own code, every wait on a condition.
#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "common/app_context.hpp"
#include "core/directory_watcher/directory_watcher.hpp"
#include "core/directory_watcher/inotify_watcher.hpp"
#include "core/workspace_tree/workspace_tree.hpp"
#include "edited_media.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

class OutsideRenamesTest : public EditedMediaTest {
 protected:
  void TearDown() override {
    if (session) {
      auto ended = session->finish();
      ASSERT_TRUE(ended) << ended.error();
      EXPECT_EQ(*ended, 0) << session->stderr_tail();
    }
  }

  // brelvo-invoke with workspace 1 open and its tree listed, which starts
  // the workspace's watcher as the explorer page does.
  void start_watching() {
    auto started = testkit::InvokeSession::start(data, extra_env);
    ASSERT_TRUE(started) << started.error();
    session.emplace(std::move(*started));
    ASSERT_TRUE(ask(request("open_workspace", {{"localPath", root.string()}})).contains("ok"));
    const json::Value tree = ask(request("list_workspace_tree", {{"workspaceId", 1}}));
    ASSERT_TRUE(tree.contains("ok")) << json::to_string(tree);
  }

  json::Value ask(const std::string& line) { return ask_session(*session, line); }

  // Waits until the transcript the page reads for `relative` is the one of
  // media row `id`.
  void wait_records_at(const std::string& relative, std::int64_t id) {
    json::Value wait = json::Value::object();
    wait["wait"] = {{"cmd", "get_media_transcript"},
                    {"args", {{"workspaceId", 1}, {"mediaFilePath", (root / relative).string()}}},
                    {"until", {{"mediaFileId", id}}}};
    const json::Value answer = ask(json::to_string(wait));
    ASSERT_TRUE(answer.contains("waited")) << relative << ": " << json::to_string(answer);
  }

  // Renames the marker file and waits for its records to follow it: the
  // watcher reports changes in order, so by then it has handled every
  // change made before.
  void settle() {
    const std::string next = marker == "marker-a.wav" ? "marker-b.wav" : "marker-a.wav";
    fs::rename(root / marker, root / next);
    marker = next;
    wait_records_at(marker, marker_id);
  }

  void store_with_marker(const std::vector<std::string>& relative_paths) {
    ASSERT_TRUE(make_wav(root / marker));
    std::vector<std::string> all = relative_paths;
    all.push_back(marker);
    store_edited_transcripts(all);
    marker_id = media_id(marker);
    ASSERT_NE(marker_id, 0);
  }

  // a.wav and c.wav with their records (and the marker's, when asked): their
  // media ids in `a_id` and `c_id`.
  void store_a_and_c(bool with_marker) {
    ASSERT_TRUE(make_wav(root / "a.wav"));
    ASSERT_TRUE(make_wav(root / "c.wav"));
    if (with_marker) {
      store_with_marker({"a.wav", "c.wav"});
    } else {
      store_edited_transcripts({"a.wav", "c.wav"});
    }
    a_id = media_id("a.wav");
    c_id = media_id("c.wav");
    ASSERT_TRUE(a_id != 0 && c_id != 0 && a_id != c_id);
  }

  // Where the media row `id` is now: its stored path.
  std::string path_of(std::int64_t id) {
    auto pool = content();
    const std::string path = scalar(pool, fmt::format("SELECT file_path FROM media_files WHERE id = {}", id));
    pool.close();
    return path;
  }

  std::string media_count() {
    auto pool = content();
    const std::string n = scalar(pool, "SELECT COUNT(*) FROM media_files");
    pool.close();
    return n;
  }

  std::optional<testkit::InvokeSession> session;
  std::string marker = "marker-a.wav";
  std::int64_t marker_id = 0;
  std::int64_t a_id = 0;
  std::int64_t c_id = 0;
};

TEST_F(OutsideRenamesTest, RenamesInsideTheWorkspaceCarryTheRecords) {
  fs::create_directories(root / "clips");
  ASSERT_TRUE(make_wav(root / "clips" / "a.wav", 2.0));
  ASSERT_TRUE(make_wav(root / "clips" / "b.wav", 2.0));
  store_with_marker({"clips/a.wav", "clips/b.wav"});
  const std::int64_t a = media_id("clips/a.wav");
  const std::int64_t b = media_id("clips/b.wav");
  ASSERT_TRUE(a != 0 && b != 0 && a != b);
  fs::create_directories(root / "deep");
  start_watching();

  struct Step {
    const char* what;
    std::function<void()> act;
    std::string a_at;  // where each file's records are afterwards
    std::string b_at;
  };
  auto mv = [&](const std::string& from, const std::string& to) { fs::rename(root / from, root / to); };
  const std::vector<Step> steps = {
      {"a file renamed in its folder", [&] { mv("clips/a.wav", "clips/a-take2.wav"); }, "clips/a-take2.wav",
       "clips/b.wav"},
      {"a file moved to another folder", [&] { mv("clips/a-take2.wav", "deep/a.wav"); }, "deep/a.wav", "clips/b.wav"},
      {"a folder renamed, with the media below it", [&] { mv("clips", "takes"); }, "deep/a.wav", "takes/b.wav"},
      {"a folder moved into another", [&] { mv("takes", "deep/takes"); }, "deep/a.wav", "deep/takes/b.wav"},
      {"a file renamed away and back at once",
       [&] {
         mv("deep/a.wav", "deep/x.wav");
         mv("deep/x.wav", "deep/a.wav");
       },
       "deep/a.wav", "deep/takes/b.wav"},
      {"a folder moved up under a name its old one begins with", [&] { mv("deep/takes", "deep-takes"); }, "deep/a.wav",
       "deep-takes/b.wav"},
      {"a burst of renames",
       [&] {
         std::string at_a = "deep/a.wav";
         std::string at_b = "deep-takes/b.wav";
         for (int i = 0; i < 10; ++i) {
           const std::string next_a = fmt::format("deep/a-{}.wav", i);
           const std::string next_b = fmt::format("deep-takes/b-{}.WAV", i);
           mv(at_a, next_a);
           mv(at_b, next_b);
           at_a = next_a;
           at_b = next_b;
         }
       },
       "deep/a-9.wav", "deep-takes/b-9.WAV"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    settle();
    wait_records_at(s.a_at, a);
    wait_records_at(s.b_at, b);
    EXPECT_EQ(media_count(), "3");
  }

  // A name that is not media takes the records along, and the name given
  // back finds them again.
  mv("deep/a-9.wav", "deep/a-9.wav.bak");
  settle();
  EXPECT_EQ(path_of(a), (root / "deep" / "a-9.wav.bak").string());
  mv("deep/a-9.wav.bak", "deep/a-9.wav");
  wait_records_at("deep/a-9.wav", a);

  // What the page reads: the edits are there, and the index lists the new
  // names only.
  expect_transcript_at("deep/a-9.wav");
  expect_transcript_at("deep-takes/b-9.WAV");
  EXPECT_EQ(indexed_paths(), (std::set<std::string>{"deep/a-9.wav", "deep-takes/b-9.WAV", marker}));
}

TEST_F(OutsideRenamesTest, WhatIsNotARenameInsideTheWorkspaceLeavesTheRecordsWhereTheyWere) {
  for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav", "e.wav", "plain.wav"}) {
    ASSERT_TRUE(make_wav(root / name));
  }
  store_with_marker({"a.wav", "b.wav", "c.wav", "d.wav", "e.wav"});
  const std::int64_t a = media_id("a.wav");
  const std::int64_t b = media_id("b.wav");
  const std::int64_t c = media_id("c.wav");
  const std::int64_t d = media_id("d.wav");
  const std::int64_t e = media_id("e.wav");
  fs::create_directories(base / "outside");
  fs::create_directories(root / ".brelvo" / "kept");
  fs::create_directories(root / "sub" / ".git");
  start_watching();

  struct Step {
    const char* what;
    std::string from;  // below the base folder
    std::string to;
    std::int64_t id;
    std::string stored_at;  // below the base folder
  };
  const std::vector<Step> steps = {
      {"moved out of the workspace", "ws/a.wav", "outside/a.wav", a, "ws/a.wav"},
      {"moved in from outside under another name", "outside/a.wav", "ws/a-again.wav", a, "ws/a.wav"},
      {"moved into the workspace's data folder", "ws/b.wav", "ws/.brelvo/kept/b.wav", b, "ws/b.wav"},
      {"moved into a repository's history", "ws/c.wav", "ws/sub/.git/c.wav", c, "ws/c.wav"},
      {"moved back from the history", "ws/sub/.git/c.wav", "ws/c-back.wav", c, "ws/c.wav"},
      {"a file without records renamed", "ws/plain.wav", "ws/plain-2.wav", d, "ws/d.wav"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    fs::rename(base / s.from, base / s.to);
    settle();
    EXPECT_EQ(path_of(s.id), (base / s.stored_at).string());
    EXPECT_EQ(media_count(), "6");
  }

  // Onto an existing name: the file that was there is gone, and so is what
  // described it; the moved file keeps its own records under the name.
  fs::rename(root / "d.wav", root / "e.wav");
  wait_records_at("e.wav", d);
  EXPECT_EQ(media_count(), "5");
  EXPECT_EQ(path_of(e), "<null>");
  expect_transcript_at("e.wav");
}

TEST_F(OutsideRenamesTest, TheLightIndexOfTheNewNameFindsTheMovedRecords) {
  ASSERT_TRUE(make_video(root / "interview.mp4", 2.0));
  store_with_marker({"interview.mp4"});
  const std::int64_t id = media_id("interview.mp4");
  fs::create_directories(root / "final");
  start_watching();

  // Renamed, and renamed again before the debounce ended.
  fs::rename(root / "interview.mp4", root / "interview-2.mp4");
  fs::rename(root / "interview-2.mp4", root / "final" / "interview-cut.mp4");
  wait_records_at("final/interview-cut.mp4", id);
  const json::Value done = ask(R"({"wait":{"event":"task-execution-completed","count":1}})");
  ASSERT_TRUE(done.contains("waited")) << json::to_string(done);

  // One light index, of the last name; none of the name it had for a moment.
  const json::Value tasks = ask(request("list_task_executions", json::Value::object()));
  ASSERT_TRUE(tasks.contains("ok")) << json::to_string(tasks);
  ASSERT_EQ(tasks["ok"].size(), 1u) << json::to_string(tasks);
  EXPECT_EQ(tasks["ok"][0]["taskType"], "workspace_index");
  json::Value settled = json::Value::object();
  settled["wait"] = {{"taskId", tasks["ok"][0]["id"]}, {"status", json::Value::array({"completed", "failed"})}};
  const json::Value ended = ask(json::to_string(settled));
  EXPECT_EQ(ended["status"], "completed") << json::to_string(ended);
  EXPECT_EQ(tasks["ok"][0]["parametersJson"],
            R"({"lightweight":true,"relativePath":"final/interview-cut.mp4","workspaceId":1})");

  // One row, the same one, indexed under its new name with its transcript.
  EXPECT_EQ(media_count(), "2");
  EXPECT_EQ(media_id("final/interview-cut.mp4"), id);
  EXPECT_EQ(media_id("interview.mp4"), 0);
  {
    auto pool = content();
    EXPECT_EQ(scalar(pool, fmt::format("SELECT metadata_value FROM media_file_metadata WHERE media_file_id = {} "
                                       "AND metadata_key = 'index_status'",
                                       id)),
              "lightweight_completed");
    pool.close();
  }
  const json::Value shown =
      ask(request("get_media_transcript",
                  {{"workspaceId", 1}, {"mediaFilePath", (root / "final" / "interview-cut.mp4").string()}}));
  ASSERT_TRUE(shown.contains("ok")) << json::to_string(shown);
  EXPECT_EQ(shown["ok"]["mediaFileId"], id);
  ASSERT_EQ(shown["ok"]["segments"].size(), 2u);
  ASSERT_EQ(shown["ok"]["segments"][0]["deletedRanges"].size(), 1u);
  EXPECT_EQ(shown["ok"]["segments"][0]["deletedRanges"][0]["text"], "hello");
  const json::Value listed = ask(request("list_indexed_workspace_media_paths", {{"workspaceId", 1}}));
  ASSERT_TRUE(listed.contains("ok")) << json::to_string(listed);
  std::set<std::string> paths;
  for (const auto& p : listed["ok"]) paths.insert(p.get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{"final/interview-cut.mp4", marker}));
}

TEST_F(OutsideRenamesTest, TheTreesOwnRenamesSeenByTheWatcherMoveNothingTwice) {
  ASSERT_NO_FATAL_FAILURE(store_a_and_c(true));
  start_watching();

  // Renamed there and back and on again in the tree while the watcher sees
  // each one: the records end where the file is, and no rename failed.
  auto rename = [&](const std::string& from, const std::string& to) {
    const json::Value answer =
        ask(request("rename_workspace_tree_entry", {{"workspaceId", 1}, {"relativePath", from}, {"nextName", to}}));
    EXPECT_TRUE(answer.contains("ok")) << json::to_string(answer);
  };
  rename("a.wav", "b.wav");
  rename("b.wav", "a.wav");
  rename("a.wav", "b.wav");
  // The old name taken by another file at once.
  rename("c.wav", "a.wav");
  settle();
  wait_records_at("b.wav", a_id);
  wait_records_at("a.wav", c_id);
  EXPECT_EQ(media_count(), "3");
}

TEST_F(OutsideRenamesTest, AWatcherThatReportsTheTreesOwnRenamesLateMovesNothingTwice) {
  ASSERT_NO_FATAL_FAILURE(store_a_and_c(false));

  // The tree renames a.wav to b.wav and gives c.wav the freed name before the
  // watcher has reported either.
  ASSERT_TRUE(file_tree::rename_workspace_tree_entry(root, "a.wav", "b.wav"));
  ASSERT_TRUE(file_tree::rename_workspace_tree_entry(root, "c.wav", "a.wav"));
  RecordingEventSink sink;
  AppContext app;
  app.events = &sink;
  directory_watcher::DirectoryWatcherState watcher(
      app, [](const task_queue::NewTaskExecution&) -> Result<std::int64_t> { return 1; });
  auto renamed = [&](const std::string& from, const std::string& to) {
    using namespace directory_watcher;
    return WatchEvent{WatchEventKind::Modify, ModifyKind::Rename, RenameMode::Both, {root / from, root / to}};
  };
  watcher.handle_notify_result(1, root, renamed("a.wav", "b.wav"));
  watcher.handle_notify_result(1, root, renamed("c.wav", "a.wav"));
  EXPECT_EQ(path_of(a_id), (root / "b.wav").string());
  EXPECT_EQ(path_of(c_id), (root / "a.wav").string());

  // A rename made elsewhere after them still takes its records along.
  fs::rename(root / "b.wav", root / "d.wav");
  watcher.handle_notify_result(1, root, renamed("b.wav", "d.wav"));
  EXPECT_EQ(path_of(a_id), (root / "d.wav").string());
  expect_transcript_at("d.wav");
  expect_transcript_at("a.wav");
}

// `mkdir new && mv a.wav new/` in a shell: the folder may not be watched yet
// when the entry lands in it, so no IN_MOVED_TO comes; the rename is still
// one, when the folder's walk found the entry's name there.
TEST(IntoAFolderMadeAnInstantBefore, ARenameStaysARenameWhenTheNameIsKept) {
  struct Case {
    const char* what;
    bool folder;           // the entry moved is a folder (holding a file)
    const char* new_name;  // its name inside the new folder
    bool one_rename;       // reported as one rename, or as moved out
  };
  const std::vector<Case> cases = {
      {"a file keeping its name", false, "a.wav", true},
      {"a folder keeping its name", true, "a.wav", true},
      {"a file under another name", false, "b.wav", false},
  };
  using namespace directory_watcher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    if (c.folder) {
      testkit::write_file(root / "a.wav" / "inside.wav", "x");
    } else {
      testkit::write_file(root / "a.wav", "x");
    }
    std::mutex mu;
    std::condition_variable cv;
    bool gate_open = false;
    std::vector<WatchEvent> seen;
    auto watcher = RecursiveWatcher::start(root, [&](Result<WatchEvent> r) {
      if (!r) return;
      std::unique_lock lock(mu);
      // The watcher reads what follows the gate only once the test has made
      // its changes, so the new folder is watched only after the move.
      if (r->paths.size() == 1 && r->paths[0].filename() == "gate.txt") cv.wait(lock, [&] { return gate_open; });
      seen.push_back(*r);
      cv.notify_all();
    });
    ASSERT_TRUE(watcher) << watcher.error();
    testkit::write_file(root / "gate.txt", "x");
    fs::create_directory(root / "new");
    fs::rename(root / "a.wav", root / "new" / c.new_name);
    std::unique_lock lock(mu);
    gate_open = true;
    cv.notify_all();
    auto renamed = [&](RenameMode mode) {
      for (const WatchEvent& e : seen) {
        if (e.kind == WatchEventKind::Modify && e.modify == ModifyKind::Rename && e.rename == mode &&
            e.paths.front() == root / "a.wav")
          return true;
      }
      return false;
    };
    const RenameMode expected = c.one_rename ? RenameMode::Both : RenameMode::From;
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return renamed(expected); }));
    EXPECT_FALSE(renamed(c.one_rename ? RenameMode::From : RenameMode::Both));
    if (c.one_rename) {
      for (const WatchEvent& e : seen) {
        if (e.rename == RenameMode::Both) {
          EXPECT_EQ(e.paths, (std::vector<fs::path>{root / "a.wav", root / "new" / "a.wav"}));
        }
      }
    }
    lock.unlock();
    watcher->reset();
  }
}

}  // namespace
}  // namespace brelvo::views_test
