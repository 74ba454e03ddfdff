// The platform's file-system watcher, in the one place that knows inotify:
// a recursive watch of one directory whose callback receives either an
// error text or an event made of a kind and a list of paths.
//
// Watches are added for every folder below the root, and for each folder
// created or moved in later (before its event is delivered, so a walk of it
// inside the callback sees what the watch will not report). A paired
// IN_MOVED_FROM/IN_MOVED_TO becomes one rename event with both paths, and
// so does an IN_MOVED_FROM whose entry went into a folder made an instant
// before, too soon for its watch to see it (paired with the one entry of
// the same name that folder's walk found); an unpaired half becomes a
// rename "from" (moved out) or "to" (moved in).
//
// The callback runs on the watcher's own thread, one event at a time.
// Destroying the watcher stops that thread and waits for a callback in
// progress to return.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "common/result.hpp"

namespace brelvo::directory_watcher {

enum class WatchEventKind { Access, Create, Modify, Remove, Any, Other };
enum class ModifyKind { Any, Data, Metadata, Rename, Other };
enum class RenameMode { Any, To, From, Both, Other };

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Any;
  ModifyKind modify = ModifyKind::Any;  // for Modify
  RenameMode rename = RenameMode::Any;  // for Modify / Rename
  std::vector<std::filesystem::path> paths;
};

using WatchCallback = std::function<void(Result<WatchEvent>)>;
// Folders for which no watch is added (their own entry is still reported by
// the parent's watch), e.g. trees whose changes the caller ignores anyway.
using SkipDirectory = std::function<bool(const std::filesystem::path&)>;

class RecursiveWatcher {
 public:
  // Errors: "inotify_init1: ..." and the first failure to watch the root.
  static Result<std::unique_ptr<RecursiveWatcher>> start(const std::filesystem::path& root, WatchCallback callback,
                                                         SkipDirectory skip = {});
  ~RecursiveWatcher();
  RecursiveWatcher(const RecursiveWatcher&) = delete;
  RecursiveWatcher& operator=(const RecursiveWatcher&) = delete;

  struct Impl;

 private:
  explicit RecursiveWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brelvo::directory_watcher
