// The DaVinci Resolve plug-in's own processes: Electron started on the
// plug-in's "main.js", and everything started below it. They are listed from
// /proc, never through a program found on PATH, and each is sent SIGKILL
// only after it is checked to be the very process listed first (same pid
// and same start time, so a pid taken over meanwhile is left alone; the
// signal goes through a pidfd where the kernel has them, which closes the
// gap between the check and the signal).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace brelvo::davinci_processes {

struct ProcessEntry {
  std::string comm;  // the command name (/proc/<pid>/comm)
  std::string args;  // the command line, arguments joined by spaces
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
  bool exited = false;           // a zombie: ended, waiting for its parent
};

// The same process: same pid and same start time.
bool same_process(const ProcessEntry& a, const ProcessEntry& b);

struct ProcessOptions {
  std::filesystem::path proc_root = "/proc";
  std::uint32_t own_pid = 0;  // 0: this process
  int checks = 20;
  std::chrono::milliseconds check_interval{50};
  std::function<void(std::uint32_t pid)> on_killed;  // told each pid signalled, in order
};

// Every process, in ascending pid order.
Result<std::vector<ProcessEntry>> list_processes(const ProcessOptions& options = {});
// One process's entry from its /proc folder; nothing when it is gone or
// unreadable.
std::optional<ProcessEntry> read_process(const std::filesystem::path& proc_root, std::uint32_t pid);
bool is_plugin_process(const ProcessEntry& entry);
// The plug-in processes and all their descendants (this process never
// among them), ascending.
std::vector<std::uint32_t> collect_plugin_process_ids(const std::vector<ProcessEntry>& processes,
                                                      std::uint32_t own_pid);
// SIGKILL to the process `listed` names, when it is still that process
// (same pid and start time); false when it had gone or is another one.
// An error when the signal could not be sent.
Result<bool> kill_if_same_process(const std::filesystem::path& proc_root, const ProcessEntry& listed);
// Kills them, parents first, and waits until they are gone; the number
// killed. Blocks and sleeps.
Result<std::uint32_t> close_plugin_processes(const ProcessOptions& options = {});

}  // namespace brelvo::davinci_processes
