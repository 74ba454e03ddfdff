#include "core/directory_watcher/directory_watcher.hpp"

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/runtime_asio.hpp"
#include "common/text.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "core/workspace_tree/moved_records.hpp"

namespace fs = std::filesystem;

namespace brelvo::directory_watcher {
namespace {

constexpr log::Target kLog{"brelvo::directory_watcher"};

double now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  return static_cast<double>(duration_cast<milliseconds>(since).count());
}

// The first segment below the root is ".git" or ".brelvo", or the entry is a
// ".DS_Store".
bool is_ignored_watch_path(const fs::path& root, const fs::path& path) {
  if (path.filename() == ".DS_Store") return true;
  auto relative = file_tree::relative_path_text(root, path);
  if (!relative || relative->empty()) return false;
  const std::string first = relative->substr(0, relative->find('/'));
  return file_tree::is_data_folder_name(first);
}

std::optional<WorkspaceTreeChangeEvent> upsert_for(std::int32_t id, const fs::path& root, const fs::path& path) {
  if (is_ignored_watch_path(root, path)) return std::nullopt;
  auto node = file_tree::build_workspace_tree_node_for_path(root, path);
  if (!node || !node->has_value()) return std::nullopt;
  WorkspaceTreeChangeEvent event;
  event.workspace_id = id;
  event.change_type = WorkspaceTreeChangeType::Upsert;
  event.relative_path = (*node)->relative_path;
  event.node = std::move(**node);
  event.generated_at = now_ms();
  return event;
}

std::optional<WorkspaceTreeChangeEvent> remove_for(std::int32_t id, const fs::path& root, const fs::path& path) {
  if (is_ignored_watch_path(root, path)) return std::nullopt;
  auto relative = file_tree::relative_path_text(root, path);
  if (!relative || relative->empty()) return std::nullopt;
  WorkspaceTreeChangeEvent event;
  event.workspace_id = id;
  event.change_type = WorkspaceTreeChangeType::Remove;
  event.relative_path = *relative;
  event.generated_at = now_ms();
  return event;
}

bool is_rename(const WatchEvent& e) { return e.kind == WatchEventKind::Modify && e.modify == ModifyKind::Rename; }

// Below the root and in no folder the tree hides: a place whose media the
// workspace keeps records of.
bool holds_records(const fs::path& root, const fs::path& path) {
  auto relative = file_tree::relative_path_text(root, path);
  if (!relative || relative->empty()) return false;
  for (const fs::path& segment : fs::path(*relative)) {
    if (file_tree::is_ignored_workspace_entry(segment.native())) return false;
  }
  return true;
}

// A rename from one place of the workspace to another, made outside the
// application: the records of the media follow the file (every file below a
// folder), as for the tree's own rename, before the light index of the new
// name looks for them. Moves into or out of the workspace, or of its hidden
// folders, stay what they look like: an entry created, an entry removed.
void carry_moved_records(std::int32_t workspace_id, const fs::path& root, const WatchEvent& event) {
  if (!is_rename(event) || event.rename != RenameMode::Both || event.paths.size() < 2) return;
  const fs::path& from = event.paths[0];
  const fs::path& to = event.paths[1];
  if (!holds_records(root, from) || !holds_records(root, to)) return;
  if (Status carried = file_tree::carry_records_of_outside_move(root, from, to); !carried) {
    kLog.warn("Failed to carry records for workspace {} from {} to {}: {}", workspace_id,
              text::from_utf8_lossy(from.native()), text::from_utf8_lossy(to.native()), carried.error());
  }
}

}  // namespace

std::vector<WorkspaceTreeChangeEvent> build_workspace_tree_change_events(std::int32_t id, const fs::path& root,
                                                                         const WatchEvent& event) {
  std::vector<WorkspaceTreeChangeEvent> out;
  auto push = [&](std::optional<WorkspaceTreeChangeEvent> e) {
    if (e) out.push_back(std::move(*e));
  };
  switch (event.kind) {
    case WatchEventKind::Create:
      for (const auto& p : event.paths) push(upsert_for(id, root, p));
      break;
    case WatchEventKind::Remove:
      for (const auto& p : event.paths) push(remove_for(id, root, p));
      break;
    case WatchEventKind::Modify:
      if (is_rename(event) && event.rename == RenameMode::To) {
        if (!event.paths.empty()) push(upsert_for(id, root, event.paths.front()));
      } else if (is_rename(event) && event.rename == RenameMode::From) {
        if (!event.paths.empty()) push(remove_for(id, root, event.paths.front()));
      } else if (is_rename(event) && event.rename == RenameMode::Both && event.paths.size() >= 2) {
        push(remove_for(id, root, event.paths[0]));
        push(upsert_for(id, root, event.paths[1]));
      } else {
        for (const auto& p : event.paths) push(upsert_for(id, root, p));
      }
      break;
    case WatchEventKind::Access:
    case WatchEventKind::Any:
    case WatchEventKind::Other:
      break;
  }
  return out;
}

bool should_schedule_auto_index(const WatchEvent& event, const file_tree::WorkspaceTreeNode& node,
                                bool already_pending) {
  if (node.is_directory || !file_tree::is_supported_video_path(fs::path(node.absolute_path))) return false;
  // A hidden name is a render's temporary file (the exports write one beside
  // their target and rename it when done): the rename is indexed instead.
  if (fs::path(node.absolute_path).filename().native().starts_with('.')) return false;
  if (event.kind == WatchEventKind::Create || is_rename(event)) return true;
  return already_pending;
}

std::vector<const file_tree::WorkspaceTreeNode*> collect_workspace_tree_nodes(
    const file_tree::WorkspaceTreeNode& node) {
  std::vector<const file_tree::WorkspaceTreeNode*> out;
  std::vector<const file_tree::WorkspaceTreeNode*> stack{&node};
  while (!stack.empty()) {
    const auto* n = stack.back();
    stack.pop_back();
    out.push_back(n);
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(&*it);
  }
  return out;
}

std::string build_auto_index_parameters_json(std::int32_t workspace_id, const std::string& relative_path) {
  // A free-form value writes its keys in ascending order, which is the
  // stored order of these parameters.
  json::Value v = json::Value::object();
  v["lightweight"] = true;
  v["relativePath"] = relative_path;
  v["workspaceId"] = workspace_id;
  return json::to_string(v);
}

struct DirectoryWatcherState::Core {
  AppContext app;
  Enqueue enqueue;
  Options options;
  std::mutex pending_mu;
  std::map<std::pair<std::int32_t, std::string>, std::uint64_t> pending;
  std::atomic<std::uint64_t> generation{0};
  // Upsert windows: a path whose upsert went out less than one debounce ago,
  // and whether it changed again since.
  struct UpsertWindow {
    fs::path root;
    fs::path path;
    bool changed_again = false;
  };
  std::mutex window_mu;
  std::map<std::pair<std::int32_t, std::string>, UpsertWindow> windows;
  // Delayed tasks may outlive the state; once it is gone they do nothing.
  std::shared_mutex alive_mu;
  bool stopped = false;

  std::uint64_t next_generation() {
    std::uint64_t current = generation.load();
    for (;;) {
      const std::uint64_t next = current == std::numeric_limits<std::uint64_t>::max() ? current : current + 1;
      if (generation.compare_exchange_weak(current, next)) return next;
    }
  }
};

struct DirectoryWatcherState::Watchers {
  struct Entry {
    fs::path root;
    std::unique_ptr<RecursiveWatcher> watcher;
  };
  mutable std::mutex mu;
  std::map<std::int32_t, Entry> entries;
};

namespace {

// Erases the entries of `map` (keyed by workspace id and relative path) at
// `relative_path` and below it.
template <class Map>
void erase_at_and_below(Map& map, std::int32_t workspace_id, const std::string& relative_path) {
  const std::string below = relative_path + "/";
  // Paths below sort after the path itself, though not always next to it.
  for (auto it = map.lower_bound({workspace_id, relative_path}); it != map.end() && it->first.first == workspace_id;) {
    const std::string& rel = it->first.second;
    if (rel.compare(0, relative_path.size(), relative_path) != 0) break;
    if (rel == relative_path || rel.compare(0, below.size(), below) == 0) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

void enqueue_auto_index(const std::shared_ptr<DirectoryWatcherState::Core>& core, std::int32_t workspace_id,
                        const std::string& relative_path, std::uint64_t generation) {
  std::shared_lock alive(core->alive_mu);
  if (core->stopped) return;
  {
    std::lock_guard lock(core->pending_mu);
    auto it = core->pending.find({workspace_id, relative_path});
    if (it == core->pending.end() || it->second != generation) return;
    core->pending.erase(it);
  }
  task_queue::NewTaskExecution task;
  task.project_space_id = workspace_id;
  task.task_type = "workspace_index";
  task.engine_name = "workspace-indexer";
  task.parameters_json = build_auto_index_parameters_json(workspace_id, relative_path);
  auto id = core->enqueue ? core->enqueue(task) : Result<std::int64_t>(err("Task queue is not available"));
  if (!id) {
    kLog.warn("Failed to enqueue automatic index for workspace {} path {}: {}", workspace_id, relative_path,
              id.error());
  }
}

void spawn_delayed_enqueue(const std::shared_ptr<DirectoryWatcherState::Core>& core, std::int32_t workspace_id,
                           std::string relative_path, std::uint64_t generation) {
  Runtime& rt = core->options.runtime ? *core->options.runtime : runtime();
  auto timer = std::make_shared<boost::asio::steady_timer>(rt.pools().workers, core->options.debounce);
  Runtime* rtp = &rt;
  timer->async_wait([timer, core, workspace_id, relative_path = std::move(relative_path), generation,
                     rtp](const boost::system::error_code& ec) {
    if (ec) return;
    // The enqueue writes to SQLite: off the worker pool.
    rtp->spawn_blocking([core, workspace_id, relative_path, generation] {
      enqueue_auto_index(core, workspace_id, relative_path, generation);
    });
  });
}

void schedule_auto_indexes(const std::shared_ptr<DirectoryWatcherState::Core>& core, std::int32_t workspace_id,
                           const WatchEvent& event, const std::vector<WorkspaceTreeChangeEvent>& changes) {
  for (const auto& change : changes) {
    if (change.change_type == WorkspaceTreeChangeType::Remove) {
      // Nothing is left to index at a path deleted or renamed away (a video
      // renamed twice within the debounce, say): its index would only fail.
      std::lock_guard lock(core->pending_mu);
      erase_at_and_below(core->pending, workspace_id, change.relative_path);
      continue;
    }
    if (!change.node) continue;
    for (const auto* node : collect_workspace_tree_nodes(*change.node)) {
      std::uint64_t generation = 0;
      {
        std::lock_guard lock(core->pending_mu);
        const auto key = std::make_pair(workspace_id, node->relative_path);
        const bool pending = core->pending.count(key) > 0;
        if (!should_schedule_auto_index(event, *node, pending)) continue;
        generation = core->next_generation();
        core->pending[key] = generation;
      }
      spawn_delayed_enqueue(core, workspace_id, node->relative_path, generation);
    }
  }
}

void close_upsert_windows_at(DirectoryWatcherState::Core& core, std::int32_t workspace_id,
                             const std::string& relative_path) {
  std::lock_guard lock(core.window_mu);
  erase_at_and_below(core.windows, workspace_id, relative_path);
}

// When the window of a path ends: if the path changed again meanwhile, one
// upsert with the node as it is now, and a new window; otherwise the window
// closes.
void end_upsert_window(const std::shared_ptr<DirectoryWatcherState::Core>& core, std::int32_t workspace_id,
                       const std::string& relative_path);

void start_upsert_window_timer(const std::shared_ptr<DirectoryWatcherState::Core>& core, std::int32_t workspace_id,
                               std::string relative_path) {
  Runtime& rt = core->options.runtime ? *core->options.runtime : runtime();
  auto timer = std::make_shared<boost::asio::steady_timer>(rt.pools().workers, core->options.debounce);
  Runtime* rtp = &rt;
  timer->async_wait([timer, core, workspace_id, relative_path = std::move(relative_path),
                     rtp](const boost::system::error_code& ec) {
    if (ec) return;
    // Building the node walks the file system: off the worker pool.
    rtp->spawn_blocking([core, workspace_id, relative_path] { end_upsert_window(core, workspace_id, relative_path); });
  });
}

void end_upsert_window(const std::shared_ptr<DirectoryWatcherState::Core>& core, std::int32_t workspace_id,
                       const std::string& relative_path) {
  std::shared_lock alive(core->alive_mu);
  if (core->stopped) return;
  fs::path root;
  fs::path path;
  {
    std::lock_guard lock(core->window_mu);
    auto it = core->windows.find({workspace_id, relative_path});
    if (it == core->windows.end()) return;
    if (!it->second.changed_again) {
      core->windows.erase(it);
      return;
    }
    it->second.changed_again = false;
    root = it->second.root;
    path = it->second.path;
  }
  auto change = upsert_for(workspace_id, root, path);
  if (!change) {
    std::lock_guard lock(core->window_mu);
    core->windows.erase({workspace_id, relative_path});
    return;
  }
  core->app.emit_record(kWorkspaceTreeChangedEvent, *change);
  start_upsert_window_timer(core, workspace_id, relative_path);
}

// Whether the change goes out now. Removes always do (and end the windows at
// and below their path); an upsert does when its path has no open window,
// and opens one; within a window it is folded into the window's last upsert.
bool send_now(const std::shared_ptr<DirectoryWatcherState::Core>& core, const fs::path& root,
              const WorkspaceTreeChangeEvent& change) {
  if (change.change_type == WorkspaceTreeChangeType::Remove) {
    close_upsert_windows_at(*core, change.workspace_id, change.relative_path);
    return true;
  }
  {
    std::lock_guard lock(core->window_mu);
    auto [it, opened] = core->windows.try_emplace({change.workspace_id, change.relative_path});
    if (!opened) {
      it->second.changed_again = true;
      return false;
    }
    it->second.root = root;
    it->second.path = change.node ? fs::path(change.node->absolute_path) : root / change.relative_path;
  }
  start_upsert_window_timer(core, change.workspace_id, change.relative_path);
  return true;
}

}  // namespace

DirectoryWatcherState::DirectoryWatcherState(AppContext app, Enqueue enqueue, Options options)
    : core_(std::make_shared<Core>()), watchers_(std::make_unique<Watchers>()) {
  core_->app = std::move(app);
  core_->enqueue = std::move(enqueue);
  core_->options = options;
}

DirectoryWatcherState::~DirectoryWatcherState() {
  // Stop every watcher (joining its thread) before the state goes away.
  std::map<std::int32_t, Watchers::Entry> entries;
  {
    std::lock_guard lock(watchers_->mu);
    entries.swap(watchers_->entries);
  }
  entries.clear();
  // Waits for an enqueue in progress; later wake-ups find the state stopped.
  std::unique_lock alive(core_->alive_mu);
  core_->stopped = true;
}

std::size_t DirectoryWatcherState::watcher_count() const {
  std::lock_guard lock(watchers_->mu);
  return watchers_->entries.size();
}

Status DirectoryWatcherState::ensure_watcher(std::int32_t workspace_id, const fs::path& root_path) {
  std::error_code ec;
  fs::path root = fs::canonical(root_path, ec);
  if (ec) {
    return err(fmt::format("Failed to resolve workspace directory {} for watcher: {}",
                           text::from_utf8_lossy(root_path.native()), ec.message()));
  }
  std::unique_ptr<RecursiveWatcher> replaced;
  std::lock_guard lock(watchers_->mu);
  auto it = watchers_->entries.find(workspace_id);
  if (it != watchers_->entries.end() && it->second.root == root) return ok_status();
  auto started = RecursiveWatcher::start(
      root,
      [this, workspace_id, root](Result<WatchEvent> result) {
        handle_notify_result(workspace_id, root, std::move(result));
      },
      // Everything below these is ignored, so watching it would only spend
      // the user's inotify watches (".brelvo" changes with every index write).
      [root](const fs::path& dir) { return dir.parent_path() == root && is_ignored_watch_path(root, dir); });
  if (!started) {
    const bool not_created = started.error().rfind("inotify_init1", 0) == 0 || started.error().rfind("eventfd", 0) == 0;
    const std::string shown_root = text::from_utf8_lossy(root.native());
    if (not_created)
      return err(fmt::format("Failed to create directory watcher for {}: {}", shown_root, started.error()));
    return err(fmt::format("Failed to start directory watcher for {}: {}", shown_root, started.error()));
  }
  if (it != watchers_->entries.end()) replaced = std::move(it->second.watcher);
  watchers_->entries[workspace_id] = Watchers::Entry{root, std::move(*started)};
  return ok_status();
}

void DirectoryWatcherState::handle_notify_result(std::int32_t workspace_id, const fs::path& root,
                                                 Result<WatchEvent> result) {
  if (!result) {
    kLog.warn("Directory watcher error for workspace {} ({}): {}", workspace_id, text::from_utf8_lossy(root.native()),
              result.error());
    return;
  }
  const WatchEvent& event = *result;
  carry_moved_records(workspace_id, root, event);
  auto changes = build_workspace_tree_change_events(workspace_id, root, event);
  schedule_auto_indexes(core_, workspace_id, event, changes);
  for (const auto& change : changes) {
    if (send_now(core_, root, change)) core_->app.emit_record(kWorkspaceTreeChangedEvent, change);
  }
}

}  // namespace brelvo::directory_watcher
