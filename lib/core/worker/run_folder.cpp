#include "core/worker/run_folder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace brelvo::worker {
namespace fs = std::filesystem;
namespace {

std::mutex g_live_mutex;
// Set once the process has removed its own folders on its way out; later
// folders are refused (work still running would leave them behind).
bool g_closing = false;
std::set<fs::path>& live() {
  static auto* s = new std::set<fs::path>();
  return *s;
}

}  // namespace

fs::path temp_root() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? fs::path(t) : fs::path("/tmp");
}

Result<RunFolder> RunFolder::create() {
  BRELVO_TRY(files::TempDir dir, files::TempDir::create(fmt::format("{}{}_", kRunFolderPrefix, ::getpid())));
  {
    std::lock_guard lock(g_live_mutex);
    live().insert(dir.path());
  }
  return RunFolder(std::move(dir));
}

RunFolder::~RunFolder() {
  if (dir_.path().empty()) return;
  std::lock_guard lock(g_live_mutex);
  live().erase(dir_.path());
}

Result<files::TempDir> create_owned_temp_folder(std::string_view prefix) {
  std::lock_guard lock(g_live_mutex);
  if (g_closing) return err(std::string("the application is ending"));
  return files::TempDir::create_in(temp_root(), fmt::format("{}{}_", prefix, ::getpid()));
}

namespace {
// Every kind of folder named after its process.
constexpr std::string_view kOwnedFolderPrefixes[] = {
    kRunFolderPrefix,  kNormalizedAudioPrefix, kSpeakerAudioPrefix,  kAnalysisAudioPrefix,
    kRemoteAudioPrefix, kFaceFramesPrefix,     kClipInputPrefix,     kResolveExportPrefix};
}  // namespace

size_t remove_stale_temporary_folders() {
  size_t removed = 0;
  for (std::string_view prefix : kOwnedFolderPrefixes) {
    removed += remove_stale_run_folders(temp_root(), prefix);
  }
  return removed;
}

size_t remove_own_temporary_folders() {
  std::lock_guard lock(g_live_mutex);
  g_closing = true;
  size_t removed = 0;
  const std::string pid = std::to_string(::getpid()) + "_";
  for (std::string_view prefix : kOwnedFolderPrefixes) {
    const std::string mine = std::string(prefix) + pid;
    std::error_code ec;
    for (fs::directory_iterator it(temp_root(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().rfind(mine, 0) != 0) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
      // Work still running may add a file while the folder is emptied.
      for (int attempt = 0; attempt < 100; ++attempt) {
        std::error_code rm;
        fs::remove_all(it->path(), rm);
        if (!fs::exists(fs::symlink_status(it->path(), rm))) {
          ++removed;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  return removed;
}

size_t remove_stale_run_folders(const fs::path& root, std::string_view prefix) {
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const size_t us = rest.find('_');
    if (us == std::string::npos || us == 0) continue;
    char* endp = nullptr;
    const long pid = std::strtol(rest.substr(0, us).c_str(), &endp, 10);
    if (!endp || *endp != '\0' || pid <= 0) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    if (pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (!rm) ++removed;
  }
  return removed;
}

namespace {
int g_signal_pipe[2] = {-1, -1};

void on_termination_signal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe[1], &b, 1);
}
}  // namespace

void install_termination_cleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Libraries may have started threads of their own before this point, so
    // the signal is caught by a handler (on whichever thread it lands) that
    // only wakes the watcher through a pipe.
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    std::thread([] {
      unsigned char sig = 0;
      while (::read(g_signal_pipe[0], &sig, 1) != 1) {
      }
      {
        std::lock_guard lock(g_live_mutex);
        // The run goes on meanwhile and may add a file while the folder is
        // emptied; it cannot make the folder again, so retry until it is gone.
        for (const auto& p : live()) {
          for (int attempt = 0; attempt < 100; ++attempt) {
            std::error_code ec;
            fs::remove_all(p, ec);
            if (!fs::exists(fs::symlink_status(p, ec))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
      }
      ::_exit(128 + sig);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_termination_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  });
}

}  // namespace brelvo::worker
