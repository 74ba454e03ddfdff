// Live changes of open workspaces: one recursive watcher per workspace id
// that reports every change inside the folder to the front end as
// "workspace-tree-changed", and enqueues a lightweight "workspace_index"
// task for each video that was created or moved in, once the file has been
// quiet for the debounce (1 s): each further change to it while it is still
// being written restarts the wait. Audio files are never indexed this way.
//
// A file or folder renamed or moved from one place inside the workspace to
// another (by a shell, a file manager) takes the records of its media along,
// as a rename in the tree does, before anything else is made of the change:
// its transcript, edits, speakers and index rows stay the file's, and the
// light index of the new name finds them.
//
// Upserts are sent at most once per path per debounce window: the first at
// once, and changes to the same path within the window (a file copied in
// place writes many times) folded into one upsert when the window ends,
// carrying the node as it is then. Removes are sent at once and end the
// windows of their path and of everything below it, and the waits of the
// indexes there: a video renamed again within its debounce is indexed
// under its last name only.
//
// One `DirectoryWatcherState` per process, owned by the shell. Watchers run
// until the state is destroyed; a later `ensure_watcher` with another root
// for the same id replaces the old one. The watcher's callback runs on its
// own thread: it builds the change events, schedules the automatic indexes
// and emits, in that order, before it returns. Delayed enqueues run on the
// asynchronous run time. Nothing in the callback is reported back: failures
// are logged as warnings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/directory_watcher/inotify_watcher.hpp"
#include "core/task_queue/task_execution.hpp"
#include "core/workspace_tree/workspace_tree.hpp"

namespace brelvo {
class Runtime;
}

namespace brelvo::directory_watcher {

enum class WorkspaceTreeChangeType { Upsert, Remove };
BRELVO_JSON_ENUM(WorkspaceTreeChangeType, {WorkspaceTreeChangeType::Upsert, "upsert"},
                 {WorkspaceTreeChangeType::Remove, "remove"});

struct WorkspaceTreeChangeEvent {
  std::int32_t workspace_id = 0;
  WorkspaceTreeChangeType change_type = WorkspaceTreeChangeType::Upsert;
  std::string relative_path;
  std::optional<file_tree::WorkspaceTreeNode> node;  // null for a remove
  double generated_at = 0.0;                         // ms
};
BRELVO_JSON_RECORD(WorkspaceTreeChangeEvent, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::change_type>("changeType"), json::field<&Self::relative_path>("relativePath"),
                   json::field<&Self::node>("node"), json::field<&Self::generated_at>("generatedAt"));

inline constexpr const char* kWorkspaceTreeChangedEvent = "workspace-tree-changed";

// The change events of one watcher event (`root` canonical).
std::vector<WorkspaceTreeChangeEvent> build_workspace_tree_change_events(std::int32_t workspace_id,
                                                                         const std::filesystem::path& root,
                                                                         const WatchEvent& event);

// A created or renamed video that is not hidden (a name starting with "." is
// a render's temporary file), or one with an index already pending.
bool should_schedule_auto_index(const WatchEvent& event, const file_tree::WorkspaceTreeNode& node,
                                bool already_pending);

// The node and all its descendants, a node before its children.
std::vector<const file_tree::WorkspaceTreeNode*> collect_workspace_tree_nodes(const file_tree::WorkspaceTreeNode& node);

// {"lightweight":true,"relativePath":...,"workspaceId":...}
std::string build_auto_index_parameters_json(std::int32_t workspace_id, const std::string& relative_path);

class DirectoryWatcherState {
 public:
  // Puts a task into the queue (TaskQueueManager::enqueue in the shell).
  using Enqueue = std::function<Result<std::int64_t>(const task_queue::NewTaskExecution&)>;

  struct Options {
    std::chrono::milliseconds debounce{1000};
    Runtime* runtime = nullptr;  // null: the process-wide run time
  };

  // `app` must outlive the state (its event sink is borrowed).
  DirectoryWatcherState(AppContext app, Enqueue enqueue, Options options);
  DirectoryWatcherState(AppContext app, Enqueue enqueue)
      : DirectoryWatcherState(std::move(app), std::move(enqueue), Options{}) {}
  ~DirectoryWatcherState();
  DirectoryWatcherState(const DirectoryWatcherState&) = delete;
  DirectoryWatcherState& operator=(const DirectoryWatcherState&) = delete;

  // Idempotent for an unchanged root.
  Status ensure_watcher(std::int32_t workspace_id, const std::filesystem::path& root);

  std::size_t watcher_count() const;

  // The watcher's callback; public so that tests can feed it events.
  void handle_notify_result(std::int32_t workspace_id, const std::filesystem::path& root, Result<WatchEvent> result);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  struct Watchers;
  std::unique_ptr<Watchers> watchers_;  // destroyed first: stops the callbacks
};

}  // namespace brelvo::directory_watcher
