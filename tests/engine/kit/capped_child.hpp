// A call made in a forked child whose address space is capped a little
// above what the child has mapped once it has opened what it needs, so that
// a graph too large for the cap fails to allocate while the host arrays
// around it still fit. The child's standard error goes to a file and comes
// back as text with its exit status.
#pragma once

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
#include <string>
#include <vector>

namespace orvikasr_testkit {

// AddressSanitizer's shadow memory does not fit under an address cap.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressCapUnavailable = true;
#else
constexpr bool kAddressCapUnavailable = false;
#endif

// Caps the calling process's address space at what it maps now plus
// `slack` bytes; false when that cannot be read or set.
inline bool cap_address_space(uint64_t slack) {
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

// In a child: a decoder pass over `rows` rows of `width` values whose graph
// the address space cannot hold. The cache is made for the rows first
// (`make_cache`, with room for one more), then the cap leaves room for the
// pass's own host arrays but not for its graph's buffers, then `pass` runs.
// 0 when the pass gave no logits, 1 when it gave some, 12 when the cache
// could not be made, 14 when the cap could not be set.
inline int capped_decoder_pass(int32_t rows, int64_t width, const std::function<bool(int32_t)>& make_cache,
                               const std::function<float*(const float*, int32_t)>& pass) {
  if (!make_cache(rows + 1)) return 12;
  const std::vector<float> input(static_cast<size_t>(rows) * static_cast<size_t>(width), 0.01f);
  if (!cap_address_space(192u << 20)) return 14;
  return pass(input.data(), rows) == nullptr ? 0 : 1;
}

}  // namespace orvikasr_testkit
