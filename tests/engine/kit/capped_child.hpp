// A call made in a forked child whose address space is capped a little
// above what the child has mapped once it has opened what it needs, so that
// a graph too large for the cap fails to allocate while the host arrays
// around it still fit. The child's standard error goes to a file and comes
// back as text with its exit status.
#pragma once

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace orvikasr_testkit {

// AddressSanitizer's shadow memory does not fit under an address cap.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressCapUnavailable = true;
#else
constexpr bool kAddressCapUnavailable = false;
#endif

// The malloc arenas of threads that have ended (in a forked child: of every
// thread but the caller) keep the rest of their 64 MiB heap reserved and
// inaccessible. That reserve already counts as mapped, and an allocation
// that fails in the main arena is retried there, where the heap grows by
// making the reserve writable, which no address cap sees. Unmapping the
// reserve leaves such a heap unable to grow, as it is when it has reached
// its size, so what the cap refuses stays refused. Returns the bytes
// released.
inline uint64_t release_arena_reserves() {
  constexpr uint64_t kArenaHeap = 64u << 20;  // glibc's HEAP_MAX_SIZE on 64-bit
  struct Range {
    uint64_t begin, end;
  };
  std::vector<Range> reserves;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  uint64_t prev_begin = 0, prev_end = 0;
  bool prev_heap_rw = false;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string span, perms, offset, device, inode, name;
    in >> span >> perms >> offset >> device >> inode >> name;
    const size_t dash = span.find('-');
    if (dash == std::string::npos) continue;
    const uint64_t begin = std::strtoull(span.c_str(), nullptr, 16);
    const uint64_t end = std::strtoull(span.c_str() + dash + 1, nullptr, 16);
    const bool anonymous = inode == "0" && name.empty();
    if (anonymous && perms == "---p" && prev_heap_rw && prev_end == begin && end % kArenaHeap == 0 &&
        end - prev_begin == kArenaHeap) {
      reserves.push_back({begin, end});
    }
    prev_heap_rw = anonymous && perms == "rw-p" && begin % kArenaHeap == 0;
    prev_begin = begin;
    prev_end = end;
  }
  uint64_t released = 0;
  for (const Range& r : reserves) {
    if (::munmap(reinterpret_cast<void*>(r.begin), r.end - r.begin) == 0) released += r.end - r.begin;
  }
  return released;
}

// Caps the calling process's address space at what it maps now plus
// `slack` bytes, the arenas' reserves released first; false when that
// cannot be read or set.
inline bool cap_address_space(uint64_t slack) {
  release_arena_reserves();
  std::ifstream status("/proc/self/status");
  std::string line;
  uint64_t mapped_kb = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) mapped_kb = std::strtoull(line.c_str() + 7, nullptr, 10);
  }
  if (mapped_kb == 0) return false;
  const rlimit cap{(mapped_kb << 10) + slack, (mapped_kb << 10) + slack};
  return ::setrlimit(RLIMIT_AS, &cap) == 0;
}

// OpenMP's runtime (ggml's compute threads) is not fork-safe: a child has
// only the thread that forked it, but the runtime keeps its record of the
// team it ran before, and the child's next parallel region can wait for
// ever at a barrier for threads it does not have (a recogniser run in the
// parent, then one in the child, does). Ending the team before the fork
// leaves the child (and this process, which starts a new team at its next
// region) a runtime without one. Declared weak, so that a tree without
// OpenMP links too.
extern "C" int omp_pause_resource_all(int kind) __attribute__((weak));
inline void end_openmp_team() {
  constexpr int kPauseHard = 2;  // omp_pause_hard
  if (omp_pause_resource_all != nullptr) omp_pause_resource_all(kPauseHard);
}

struct ChildEnd {
  bool exited = false;  // a normal exit, no signal
  int code = -1;
  int signal = 0;
  std::string err;
};

// Runs `body` in a child and waits for it; its return value is the child's
// exit code. `err_path` receives the child's standard error.
inline ChildEnd run_in_child(const std::filesystem::path& err_path, const std::function<int()>& body) {
  ChildEnd end;
  std::fflush(stderr);
  end_openmp_team();
  const pid_t pid = ::fork();
  if (pid < 0) return end;
  if (pid == 0) {
    if (std::freopen(err_path.c_str(), "w", stderr) == nullptr) ::_exit(120);
    const int code = body();
    std::fflush(stderr);
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return end;
  std::ifstream in(err_path);
  end.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : -1;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return end;
}

// A decoder pass too large for the cap: in a child, `open` loads what the
// pass needs (false: exit 11), the address space is capped `slack` bytes
// above it (exit 14 when that cannot be set), and `pass` runs (exit 0 when
// it failed as it should, 1 when it ran).
inline ChildEnd run_pass_past_the_cap(const std::filesystem::path& err_path, const std::function<bool()>& open,
                                      const std::function<bool()>& pass_failed, uint64_t slack = 192u << 20) {
  return run_in_child(err_path, [&] {
    if (!open()) return 11;
    if (!cap_address_space(slack)) return 14;
    return pass_failed() ? 0 : 1;
  });
}

}  // namespace orvikasr_testkit
