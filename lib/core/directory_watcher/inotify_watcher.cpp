#include "core/directory_watcher/inotify_watcher.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace brelvo::directory_watcher {
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::error_code(errno, std::generic_category()).message();
}

}  // namespace

struct RecursiveWatcher::Impl {
  int fd = -1;
  int stop_fd = -1;
  WatchCallback callback;
  SkipDirectory skip;
  std::map<int, fs::path> paths;  // watch descriptor -> folder; watcher thread only after start
  std::thread thread;

  // A rename whose IN_MOVED_TO may still come.
  struct PendingFrom {
    std::uint32_t cookie = 0;
    fs::path path;
    bool is_dir = false;
  };
  std::optional<PendingFrom> pending_from;

  // Entries found by the walk of a folder created or moved in. They came
  // before the folder was watched, so one renamed into it that quickly (a
  // shell's `mkdir x && mv a.wav x/`) has no IN_MOVED_TO: its IN_MOVED_FROM
  // is paired with the entry of the same name and kind found there.
  struct Arrival {
    fs::path path;
    bool is_dir = false;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<Arrival> arrivals;  // oldest first
  // How long an arrival waits for its IN_MOVED_FROM, and how many are kept
  // (a large folder copied in walks many entries; only the newest matter).
  static constexpr std::chrono::seconds kArrivalKept{1};
  static constexpr std::size_t kArrivalsKept = 4096;

  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Watches `dir` and every folder below it. Only the root's own failure
  // counts; a sub-folder that vanished meanwhile is skipped.
  Status add_tree(const fs::path& dir, bool is_root) {
    if (!is_root && skip && skip(dir)) return ok_status();
    const int wd = inotify_add_watch(fd, dir.c_str(), kMask);
    if (wd < 0) {
      if (is_root) return err(errno_text("inotify_add_watch"));
      return ok_status();
    }
    paths[wd] = dir;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code sec;
      const bool sub_dir = it->symlink_status(sec).type() == fs::file_type::directory;
      if (!is_root) arrived(it->path(), sub_dir);
      if (sub_dir) (void)add_tree(it->path(), false);
    }
    return ok_status();
  }

  void forget_old_arrivals() {
    const auto oldest = std::chrono::steady_clock::now() - kArrivalKept;
    while (!arrivals.empty() && arrivals.front().at < oldest) arrivals.pop_front();
  }

  void arrived(const fs::path& path, bool is_dir) {
    forget_old_arrivals();
    if (arrivals.size() >= kArrivalsKept) arrivals.pop_front();
    arrivals.push_back({path, is_dir, std::chrono::steady_clock::now()});
  }

  // An entry reported by its own event needs no pairing by name.
  void reported(const fs::path& path) {
    if (arrivals.empty()) return;
    std::erase_if(arrivals, [&](const Arrival& a) { return a.path == path; });
  }

  // The one arrival that `from` can have become: same name, same kind.
  std::optional<fs::path> take_arrival_for(const PendingFrom& from) {
    forget_old_arrivals();
    auto match = arrivals.end();
    for (auto it = arrivals.begin(); it != arrivals.end(); ++it) {
      if (it->is_dir != from.is_dir || it->path.filename() != from.path.filename()) continue;
      if (match != arrivals.end()) return std::nullopt;  // more than one: no guess
      match = it;
    }
    if (match == arrivals.end()) return std::nullopt;
    fs::path to = match->path;
    arrivals.erase(match);
    return to;
  }

  // After a folder moved inside the tree, its descendants' watches name the
  // old place.
  void rebase(const fs::path& from, const fs::path& to) {
    const std::string prefix = from.native();
    for (auto& [wd, p] : paths) {
      const std::string& s = p.native();
      if (s == prefix ||
          (s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0 && s[prefix.size()] == '/')) {
        p = fs::path(to.native() + s.substr(prefix.size()));
      }
    }
  }

  void deliver(WatchEvent event) { callback(std::move(event)); }

  void deliver_rename(const fs::path& from, const fs::path& to, bool is_dir) {
    if (is_dir) rebase(from, to);
    WatchEvent e;
    e.kind = WatchEventKind::Modify;
    e.modify = ModifyKind::Rename;
    e.rename = RenameMode::Both;
    e.paths = {from, to};
    deliver(std::move(e));
  }

  void flush_pending_from() {
    if (!pending_from) return;
    const PendingFrom from = *pending_from;
    pending_from.reset();
    if (auto to = take_arrival_for(from)) {
      deliver_rename(from.path, *to, from.is_dir);
      return;
    }
    WatchEvent e;
    e.kind = WatchEventKind::Modify;
    e.modify = ModifyKind::Rename;
    e.rename = RenameMode::From;
    e.paths = {from.path};
    deliver(std::move(e));
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      flush_pending_from();
      callback(err("inotify event queue overflowed; some changes were not reported"));
      return;
    }
    if (ev.mask & IN_IGNORED) {
      paths.erase(ev.wd);
      return;
    }
    auto dir_it = paths.find(ev.wd);
    if (dir_it == paths.end()) return;
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return;  // reported by the parent's watch
    const fs::path path = ev.len > 0 ? dir_it->second / ev.name : dir_it->second;
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;

    if (ev.mask & (IN_MOVED_TO | IN_CREATE)) reported(path);
    if (ev.mask & IN_MOVED_TO) {
      if (pending_from && pending_from->cookie == ev.cookie) {
        const fs::path from = pending_from->path;
        pending_from.reset();
        deliver_rename(from, path, is_dir);
        return;
      }
      flush_pending_from();
      if (is_dir) (void)add_tree(path, false);
      WatchEvent e;
      e.kind = WatchEventKind::Modify;
      e.modify = ModifyKind::Rename;
      e.rename = RenameMode::To;
      e.paths = {path};
      deliver(std::move(e));
      return;
    }
    flush_pending_from();
    if (ev.mask & IN_MOVED_FROM) {
      pending_from = PendingFrom{ev.cookie, path, is_dir};
      return;
    }
    WatchEvent e;
    e.paths = {path};
    if (ev.mask & IN_CREATE) {
      if (is_dir) (void)add_tree(path, false);
      e.kind = WatchEventKind::Create;
    } else if (ev.mask & IN_DELETE) {
      e.kind = WatchEventKind::Remove;
    } else if (ev.mask & IN_MODIFY) {
      e.kind = WatchEventKind::Modify;
      e.modify = ModifyKind::Data;
    } else if (ev.mask & IN_ATTRIB) {
      e.kind = WatchEventKind::Modify;
      e.modify = ModifyKind::Metadata;
    } else {
      return;
    }
    deliver(std::move(e));
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      // A lone IN_MOVED_FROM waits a moment for its IN_MOVED_TO; with
      // nothing pending, wait for as long as it takes.
      const int timeout = pending_from ? 20 : -1;
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        callback(err(errno_text("poll")));
        return;
      }
      if (fds[1].revents) return;
      if (ready == 0) {
        flush_pending_from();
        continue;
      }
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        callback(err(errno_text("read")));
        return;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
        handle(*ev);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
};

RecursiveWatcher::RecursiveWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecursiveWatcher::~RecursiveWatcher() = default;

Result<std::unique_ptr<RecursiveWatcher>> RecursiveWatcher::start(const fs::path& root, WatchCallback callback,
                                                                  SkipDirectory skip) {
  auto impl = std::make_unique<Impl>();
  impl->callback = std::move(callback);
  impl->skip = std::move(skip);
  impl->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) return err(errno_text("inotify_init1"));
  impl->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return err(errno_text("eventfd"));
  BRELVO_CHECK(impl->add_tree(root, true));
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(std::move(impl)));
}

}  // namespace brelvo::directory_watcher
