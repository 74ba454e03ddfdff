// Opening a model file through the session in a forked child: its standard
// error comes back through a pipe, its address space is capped and its peak
// resident memory is measured, so that a loader that aborts, hangs, or
// sizes a table by a claim, fails the case instead of the test process.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/kit/capped_child.hpp"
#include "orvikasr.h"

namespace families_test {

// AddressSanitizer reserves terabytes of address space for its shadow memory
// and keeps that shadow resident, so under it a child runs without the
// address cap and its peak resident set is not held to a limit; the
// refusals by name are checked all the same.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Longer than any open of a small file takes on a loaded machine.
constexpr unsigned kChildSeconds = 600;

struct ChildOpen {
  bool opened = false;
  bool exited = false;  // a normal exit (no signal)
  long peak_kb = 0;     // the child's peak resident set beyond what it shared with its parent at the fork
  std::string err;
};

inline constexpr const char* kInheritedLine = "child: inherited kB ";

// A child started on an open of `path` under `backend` (its address space
// capped at `address_cap` bytes beyond what it has mapped at the fork, so
// that what the parent mapped before, which depends on the tests it ran
// first, takes nothing from the open's room), and its end: standard error read to its
// end, the exit status and the peak memory. Several children may run at
// once; each is finished in turn (they write little, so none waits long on
// a full pipe).
struct Child {
  pid_t pid = -1;
  int fd = -1;
};

inline Child start_child(const std::filesystem::path& path, const char* backend, uint64_t address_cap) {
  Child c;
  int fds[2];
  if (pipe(fds) != 0) return c;
  orvikasr_testkit::end_openmp_team();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    // The pages the child shares with its parent at the fork are counted
    // in its resident set; the first line says how many, so that the peak
    // is what the open itself took.
    long resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      long size = 0;
      if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = 0;
      std::fclose(statm);
    }
    std::fprintf(stderr, "%s%ld\n", kInheritedLine, resident * (sysconf(_SC_PAGESIZE) / 1024));
    std::fflush(stderr);
    long mapped = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &mapped) != 1) mapped = 0;
      std::fclose(statm);
    }
    if (!kAddressSanitizer) {
      const uint64_t room = static_cast<uint64_t>(mapped) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + address_cap;
      rlimit cap{room, room};
      setrlimit(RLIMIT_AS, &cap);
    }
    // An open that hangs ends as a signal, and its case fails.
    alarm(kChildSeconds);
    orvikasr_session* s = orvikasr_session_open_explicit(path.string().c_str(), backend, 1);
    const bool ok = s != nullptr;
    orvikasr_session_close(s);
    _exit(ok ? 0 : 3);
  }
  close(fds[1]);
  c.pid = pid;
  c.fd = fds[0];
  return c;
}

inline ChildOpen finish_child(const Child& c) {
  ChildOpen r;
  if (c.fd < 0) return r;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(c.fd, buf, sizeof(buf));
    if (n > 0) {
      r.err.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(c.fd);
  int status = 0;
  rusage ru{};
  long inherited = 0;
  if (r.err.rfind(kInheritedLine, 0) == 0) {
    const size_t end = r.err.find('\n');
    inherited = std::strtol(r.err.c_str() + std::strlen(kInheritedLine), nullptr, 10);
    r.err.erase(0, end == std::string::npos ? r.err.size() : end + 1);
  }
  if (c.pid > 0 && wait4(c.pid, &status, 0, &ru) == c.pid) {
    r.exited = WIFEXITED(status);
    r.opened = r.exited && WEXITSTATUS(status) == 0;
    r.peak_kb = ru.ru_maxrss - inherited;
  }
  return r;
}

// `what` as a test's name: every character but letters and digits an
// underscore.
inline std::string case_name(std::string what) {
  for (char& ch : what) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return what;
}

// Opens `path` under `backend` in one child and waits for its end.
inline ChildOpen open_in_child(const std::filesystem::path& path, const char* backend, uint64_t address_cap) {
  return finish_child(start_child(path, backend, address_cap));
}

}  // namespace families_test
