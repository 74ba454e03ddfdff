#include "core/davinci/plugin_processes.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/davinci/plugin_install.hpp"
#include "locales/locales.hpp"

namespace brelvo::davinci_processes {
namespace fs = std::filesystem;
namespace {

constexpr log::Target kProcLog{"brelvo::davinci_processes"};

std::optional<std::string> read_small(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::uint32_t> parse_pid(std::string_view t) {
  if (t.empty() || t.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::string command_failed() { return locales::message("davinci_plugin.error.process_command_failed"); }

std::uint32_t self_pid(const ProcessOptions& o) {
  return o.own_pid != 0 ? o.own_pid : static_cast<std::uint32_t>(::getpid());
}

// SIGKILL to `pid` when it is still the process `expected` (0: signalled;
// ESRCH: it had gone; another errno: failed).
int kill_if_same(const fs::path& proc_root, const ProcessEntry& expected) {
  const long pidfd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(expected.pid), 0);
  if (pidfd < 0 && errno == ESRCH) return ESRCH;
  // With a pidfd held the pid cannot pass to another process before the
  // check below; without one (an old kernel) the gap is the check's length.
  auto now = read_process(proc_root, expected.pid);
  if (!now || !same_process(*now, expected)) {
    if (pidfd >= 0) ::close(static_cast<int>(pidfd));
    return ESRCH;
  }
  int rc = 0;
  if (pidfd >= 0) {
    rc = ::syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), SIGKILL, nullptr, 0) == 0 ? 0 : errno;
    ::close(static_cast<int>(pidfd));
  } else {
    rc = ::kill(static_cast<pid_t>(expected.pid), SIGKILL) == 0 ? 0 : errno;
  }
  return rc;
}

}  // namespace

Result<bool> kill_if_same_process(const fs::path& proc_root, const ProcessEntry& listed) {
  const int rc = kill_if_same(proc_root, listed);
  if (rc == 0) return true;
  if (rc == ESRCH) return false;
  return Error{command_failed()};
}

bool same_process(const ProcessEntry& a, const ProcessEntry& b) {
  return a.pid == b.pid && a.start_time == b.start_time;
}

std::optional<ProcessEntry> read_process(const fs::path& proc_root, std::uint32_t pid) {
  const fs::path dir = proc_root / std::to_string(pid);
  auto stat = read_small(dir / "stat");
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // state, ppid, ... starttime is the 20th field after the name.
  if (fields.size() < 20) return std::nullopt;
  ProcessEntry e;
  e.pid = pid;
  auto ppid = parse_pid(fields[1]);
  if (!ppid) return std::nullopt;
  e.ppid = *ppid;
  e.exited = fields[0] == "Z" || fields[0] == "X";
  try {
    e.start_time = std::stoull(fields[19]);
  } catch (...) {
    return std::nullopt;
  }
  auto comm = read_small(dir / "comm");
  if (!comm) return std::nullopt;
  while (!comm->empty() && (comm->back() == '\n')) comm->pop_back();
  e.comm = text::from_utf8_lossy(*comm);
  auto cmdline = read_small(dir / "cmdline").value_or("");
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  e.args = text::from_utf8_lossy(cmdline);
  return e;
}

Result<std::vector<ProcessEntry>> list_processes(const ProcessOptions& options) {
  std::error_code ec;
  std::vector<std::uint32_t> pids;
  for (fs::directory_iterator it(options.proc_root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto pid = parse_pid(it->path().filename().string())) pids.push_back(*pid);
  }
  if (ec) return Error{command_failed()};
  std::sort(pids.begin(), pids.end());
  std::vector<ProcessEntry> out;
  for (std::uint32_t pid : pids) {
    if (auto e = read_process(options.proc_root, pid)) out.push_back(std::move(*e));
  }
  return out;
}

bool is_plugin_process(const ProcessEntry& entry) {
  std::string comm = entry.comm;
  std::replace(comm.begin(), comm.end(), '\\', '/');
  comm = text::to_lower(comm);
  const std::string base = comm.substr(comm.find_last_of('/') == std::string::npos ? 0 : comm.find_last_of('/') + 1);
  if (base != "electron" && base != "electron.exe") return false;
  std::string args = entry.args;
  std::replace(args.begin(), args.end(), '\\', '/');
  for (std::string_view id : davinci_plugin::kPluginIds) {
    const std::string needle = "/" + std::string(id) + "/main.js";
    for (auto at = args.find(needle); at != std::string::npos; at = args.find(needle, at + 1)) {
      const std::size_t after = at + needle.size();
      if (after == args.size()) return true;
      const char c = args[after];
      if (c == '"' || c == '\'') return true;
      if (text::is_whitespace(text::decode_at(args, after).cp)) return true;
    }
  }
  return false;
}

std::vector<std::uint32_t> collect_plugin_process_ids(const std::vector<ProcessEntry>& processes,
                                                      std::uint32_t own_pid) {
  std::set<std::uint32_t> found;
  for (const ProcessEntry& e : processes) {
    if (e.pid != own_pid && is_plugin_process(e)) found.insert(e.pid);
  }
  for (bool added = true; added;) {
    added = false;
    for (const ProcessEntry& e : processes) {
      if (found.count(e.ppid) && e.pid != own_pid && found.insert(e.pid).second) added = true;
    }
  }
  return {found.begin(), found.end()};
}

Result<std::uint32_t> close_plugin_processes(const ProcessOptions& options) {
  const std::uint32_t own = self_pid(options);
  BRELVO_TRY(std::vector<ProcessEntry> first, list_processes(options));
  std::vector<std::uint32_t> targets = collect_plugin_process_ids(first, own);
  std::map<std::uint32_t, const ProcessEntry*> by_pid;
  for (const ProcessEntry& e : first) by_pid.emplace(e.pid, &e);
  auto depth = [&](std::uint32_t pid) {
    std::size_t d = 0;
    for (auto it = by_pid.find(pid); it != by_pid.end() && d <= first.size(); it = by_pid.find(it->second->ppid)) ++d;
    return d;
  };
  std::stable_sort(targets.begin(), targets.end(), [&](std::uint32_t a, std::uint32_t b) { return depth(a) < depth(b); });
  std::uint32_t killed = 0;
  for (std::uint32_t pid : targets) {
    const ProcessEntry& listed = *by_pid.at(pid);
    if (listed.exited) continue;
    const int rc = kill_if_same(options.proc_root, listed);
    if (rc == ESRCH) continue;
    if (rc != 0) {
      auto now = read_process(options.proc_root, pid);
      if (now && same_process(*now, listed) && !now->exited) return Error{command_failed()};
      continue;
    }
    kProcLog.info("Killed DaVinci plugin process {} ({})", pid, listed.comm);
    if (options.on_killed) options.on_killed(pid);
    ++killed;
  }
  for (int check = 0;; ++check) {
    BRELVO_TRY(std::vector<ProcessEntry> now, list_processes(options));
    std::vector<ProcessEntry> alive;
    for (ProcessEntry& e : now) {
      if (!e.exited) alive.push_back(std::move(e));
    }
    bool remaining = !collect_plugin_process_ids(alive, own).empty();
    for (std::uint32_t pid : targets) {
      for (const ProcessEntry& e : alive) remaining = remaining || same_process(e, *by_pid.at(pid));
    }
    if (!remaining) return killed;
    if (check >= options.checks) return Error{locales::message("davinci_plugin.error.process_close_failed")};
    std::this_thread::sleep_for(options.check_interval);
  }
}

}  // namespace brelvo::davinci_processes
