// A helper process tree that looks like the DaVinci plug-in to the
// process listing, for the tests that close it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/davinci/plugin_processes.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::testkit {

// A helper process tree that looks like the plug-in: a shell started as
// "electron" on the plug-in's main.js, with two children. A tree named
// "electron" holds the plug-in processes' lock while it lives.
struct HelperTree {
  std::optional<testkit::MachineLock> lock;
  testkit::TempDir tmp;
  pid_t pid = -1;
  std::vector<std::uint32_t> kids;  // as first seen, killed at the end whatever happened
  explicit HelperTree(const char* name = "electron") {
    if (std::string_view(name) == "electron") lock.emplace(kPluginProcessesLock);
    std::filesystem::create_symlink("/bin/sh", tmp.path() / name);
    const std::string exe = (tmp.path() / name).string();
    const std::string main_js = (tmp.path() / "com.quornit.brelvo" / "main.js").string();
    pid = ::fork();
    if (pid == 0) {
      // Nothing of the test's output stays open in the tree.
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const char* argv[] = {exe.c_str(), "-c", "/bin/sleep 30 & /bin/sleep 30 & wait", main_js.c_str(), nullptr};
      ::execv(exe.c_str(), const_cast<char* const*>(argv));
      ::_exit(127);
    }
  }
  ~HelperTree() {
    for (std::uint32_t child : kids) {
      auto e = davinci_processes::read_process("/proc", child);
      if (e && e->comm == "sleep") ::kill(static_cast<pid_t>(child), SIGKILL);
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::vector<std::uint32_t> children() const {
    std::vector<std::uint32_t> out;
    auto all = davinci_processes::list_processes();
    if (!all) return out;
    for (const auto& e : *all) {
      if (e.ppid == static_cast<std::uint32_t>(pid) && !e.exited) out.push_back(e.pid);
    }
    return out;
  }
  // Waits for both children; a machine busy with other work can take
  // seconds to start them, so the wait is long and ends as soon as they are there.
  bool started() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      const std::vector<std::uint32_t> now = children();
      if (now.size() == 2) {
        const_cast<HelperTree*>(this)->kids = now;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

inline bool alive(std::uint32_t pid) {
  auto e = davinci_processes::read_process("/proc", pid);
  return e && !e->exited;
}

}  // namespace brelvo::testkit
