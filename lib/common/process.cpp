#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

extern char** environ;

namespace brelvo::process {
namespace {

using Clock = std::chrono::steady_clock;

std::string os_text(int e) { return std::system_category().message(e); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// write() that turns a closed reading end into EPIPE instead of a
// process-wide SIGPIPE: the signal is blocked on this thread for the call and
// a SIGPIPE it raised is consumed before unblocking.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;

  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

ExitStatus from_wait_status(int st) {
  if (WIFEXITED(st)) return ExitStatus{WEXITSTATUS(st), 0};
  if (WIFSIGNALED(st)) return ExitStatus{-1, WTERMSIG(st)};
  return ExitStatus{};
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Pipe ends opened for a spawn, closed on every early return.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

// Everything a forked child needs, prepared before the fork: after it only
// async-signal-safe calls run.
struct ForkPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;  // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
  const char* cwd = nullptr;
  pid_t parent = 0;
};

[[noreturn]] void report_and_exit(int report_fd, int e) {
  (void)!::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

[[noreturn]] void run_forked_child(const ForkPlan& plan, int report_fd) {
  auto fail = [&](int e) { report_and_exit(report_fd, e); };
  // The parent's death: SIGKILL. A parent gone before this line is caught
  // by the parent check right after.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != plan.parent) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  (void)::setpgid(0, 0);
  int in = plan.stdin_fd >= 0 ? plan.stdin_fd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = plan.stdout_fd >= 0 ? plan.stdout_fd : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in < 0 || out < 0) fail(errno);
  if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(plan.stderr_fd, STDERR_FILENO) < 0) {
    fail(errno);
  }
  // Descriptors other code opened without close-on-exec stay behind too;
  // the report pipe closes itself at the exec.
  if (report_fd > STDERR_FILENO + 1) (void)::close_range(STDERR_FILENO + 1, static_cast<unsigned>(report_fd) - 1, 0);
  (void)::close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail(errno);
  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(report_fd, errno);
}

// fork and exec with the death signal set in between (posix_spawn has no
// step for it); the child's errno when it could not start.
int spawn_forked(const ForkPlan& plan, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Every signal blocked across the fork, so none runs one of this
  // process's handlers in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    run_forked_child(plan, report[1]);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return fork_errno;
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return child_errno;
  }
  return 0;
}

}  // namespace

std::string ExitStatus::text() const {
  if (signal != 0) {
    const char* abbrev = sigabbrev_np(signal);
    if (abbrev != nullptr) return fmt::format("killed by signal {} (SIG{})", signal, abbrev);
    return fmt::format("killed by signal {}", signal);
  }
  return fmt::format("exit code {}", code);
}

struct Child::State {
  pid_t pid = -1;

  // Reaping and signalling: a pid is only signalled while it is known not to
  // have been reaped, so a recycled pid can never be hit.
  std::mutex reap_mu;
  bool reaped = false;
  std::optional<std::string> reap_error;
  ExitStatus status;

  int stdin_fd = -1;

  int stdout_fd = -1;
  std::string out_buf;
  size_t out_pos = 0;   // start of unread data in out_buf
  size_t out_scan = 0;  // where the search for the next newline resumes
  bool skipping_line = false;  // inside a line too long to return
  size_t out_limit = 0;        // the most unread output held (see Options)
  bool out_keep_tail = false;
  bool out_over = false;       // output past `out_limit` was dropped

  int stderr_fd = -1;
  int wake_read = -1, wake_write = -1;
  std::thread drain;
  mutable std::mutex err_mu;
  std::string err_tail;
  size_t tail_limit = 0;
  std::function<void(std::string_view)> on_line;
  std::string line_buf;
  bool after_cr = false;

  ~State() {
    if (pid > 0) {
      kill_group(SIGKILL);
      reap_blocking();
    }
    stop_drain();
    close_fd(stdin_fd);
    close_fd(stdout_fd);
    close_fd(stderr_fd);
    close_fd(wake_read);
    close_fd(wake_write);
  }

  void kill_group(int sig) {
    std::lock_guard lock(reap_mu);
    if (reaped || pid <= 0) return;
    ::kill(-pid, sig);
    ::kill(pid, sig);  // in case the child left its group
  }

  void record(int wait_status) {
    status = from_wait_status(wait_status);
    reaped = true;
  }

  bool try_reap() {
    std::lock_guard lock(reap_mu);
    if (reaped) return true;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      record(st);
    } else if (r < 0) {
      // Someone else reaped it (SIGCHLD ignored, or a stray waitpid(-1)).
      reap_error = fmt::format("cannot wait for process {}: {}", pid, os_text(errno));
      reaped = true;
    }
    return reaped;
  }

  void reap_blocking() {
    {
      std::lock_guard lock(reap_mu);
      if (reaped) return;
    }
    // Wait without reaping so the pid stays ours (a zombie) until the
    // status is taken under the lock; kill() may run meanwhile.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(reap_mu);
    if (reaped) return;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      record(st);
    } else {
      reap_error = fmt::format("cannot wait for process {}: {}", pid, os_text(errno));
      reaped = true;
    }
  }

  // --- standard error, on the drain thread ---

  void emit_line() {
    if (on_line) on_line(line_buf);
    line_buf.clear();
  }

  void consume_stderr(const char* data, size_t n) {
    {
      std::lock_guard lock(err_mu);
      if (tail_limit > 0) {
        err_tail.append(data, n);
        if (err_tail.size() > 2 * tail_limit) err_tail.erase(0, err_tail.size() - tail_limit);
      }
    }
    if (!on_line) return;
    for (size_t i = 0; i < n; ++i) {
      const char c = data[i];
      if (c == '\n') {
        if (after_cr) {
          after_cr = false;  // the "\n" of "\r\n": the line went out at "\r"
          continue;
        }
        emit_line();
      } else if (c == '\r') {
        after_cr = true;
        emit_line();
      } else {
        after_cr = false;
        line_buf.push_back(c);
        // A line without end must not grow without bound.
        if (line_buf.size() >= 64 * 1024) emit_line();
      }
    }
  }

  void drain_loop() {
    set_nonblocking(stderr_fd);
    pollfd fds[2] = {{stderr_fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
    char buf[16 * 1024];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool done = false;
      for (;;) {
        const ssize_t n = ::read(stderr_fd, buf, sizeof buf);
        if (n > 0) {
          consume_stderr(buf, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        done = n == 0 || errno != EAGAIN;
        break;
      }
      // A stop request comes after the child was reaped: everything it wrote
      // is in the pipe and has just been read. A descendant that keeps the
      // pipe open must not hold us here.
      if (done || (fds[1].revents & POLLIN) != 0) break;
    }
    if (!line_buf.empty()) emit_line();
  }

  void stop_drain() {
    if (!drain.joinable()) return;
    if (wake_write >= 0) {
      const char b = 1;
      while (::write(wake_write, &b, 1) < 0 && errno == EINTR) {
      }
    }
    drain.join();
    close_fd(stderr_fd);
  }

  // --- standard output, on the owner's thread ---

  // Reads once from stdout into the buffer; false at end of output.
  bool fill() {
    if (stdout_fd < 0) return false;
    if (out_pos > 0) {
      // Drop what has been consumed so a long stream read line by line
      // keeps only its unfinished line.
      out_buf.erase(0, out_pos);
      out_scan = out_scan > out_pos ? out_scan - out_pos : 0;
      out_pos = 0;
    }
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(stdout_fd, buf, sizeof buf);
      if (n > 0) {
        out_buf.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      close_fd(stdout_fd);
      return false;
    }
  }

  // Holds the unread output to `out_limit`: past it, the end is kept or
  // the excess dropped, and the output is marked as too large. While output
  // still arrives a kept end may grow to twice the limit, so that it is
  // moved once per limit's worth rather than on every read.
  void bound_unread(bool final = false) {
    const size_t unread = out_buf.size() - out_pos;
    if (unread <= out_limit) return;
    out_over = true;
    if (out_keep_tail) {
      if (!final && unread - out_limit <= out_limit) return;
      out_buf.erase(0, out_buf.size() - out_limit);
      out_pos = out_scan = 0;
    } else {
      out_buf.resize(out_pos + out_limit);
      out_scan = std::min(out_scan, out_buf.size());
    }
  }

  bool fill_bounded() {
    const bool more = fill();
    bound_unread();
    return more;
  }

  std::string too_much() const {
    return fmt::format("process {} wrote more than {} bytes to its standard output", pid, out_limit);
  }

  // After the child is reaped: takes what is left in the pipe without
  // waiting for descendants that may still hold it open. One that keeps
  // writing is not followed past a few pipes' worth.
  void finish_stdout() {
    if (stdout_fd < 0) return;
    set_nonblocking(stdout_fd);
    char buf[64 * 1024];
    size_t taken = 0;
    while (taken < 16 * sizeof buf) {
      const ssize_t n = ::read(stdout_fd, buf, sizeof buf);
      if (n > 0) {
        out_buf.append(buf, static_cast<size_t>(n));
        bound_unread();
        taken += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    close_fd(stdout_fd);
  }

  // Moves data both ways until the child is reaped or `deadline` passes:
  // pending `input` into stdin (closed once written or refused) and stdout
  // into the buffer. True when the child has been reaped.
  bool pump(std::string_view& input, std::optional<Clock::time_point> deadline) {
    if (input.empty()) close_fd(stdin_fd);
    if (stdin_fd >= 0) set_nonblocking(stdin_fd);
    for (;;) {
      // Checked on every turn: a descendant that inherited stdout may keep
      // it busy long after the child itself has gone.
      if (try_reap()) return true;
      int timeout_ms = 100;
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return false;
        timeout_ms = static_cast<int>(std::min<long long>(left, 100));
      }
      if (stdout_fd < 0 && stdin_fd < 0) {
        if (!deadline) {
          reap_blocking();
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 10)));
        continue;
      }
      pollfd fds[2];
      nfds_t n = 0;
      int out_slot = -1, in_slot = -1;
      if (stdout_fd >= 0) {
        out_slot = static_cast<int>(n);
        fds[n++] = {stdout_fd, POLLIN, 0};
      }
      if (stdin_fd >= 0) {
        in_slot = static_cast<int>(n);
        fds[n++] = {stdin_fd, POLLOUT, 0};
      }
      const int r = ::poll(fds, n, timeout_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        // Not expected with descriptors we own; stop using them rather
        // than spin, and fall back to a plain wait.
        close_fd(stdin_fd);
        close_fd(stdout_fd);
        continue;
      }
      if (r == 0) continue;
      if (out_slot >= 0 && fds[out_slot].revents != 0) fill_bounded();
      if (in_slot >= 0 && fds[in_slot].revents != 0) {
        if ((fds[in_slot].revents & (POLLERR | POLLHUP)) != 0) {
          input = {};
        } else {
          const ssize_t w = write_no_sigpipe(stdin_fd, input.data(), input.size());
          if (w > 0) {
            input.remove_prefix(static_cast<size_t>(w));
          } else if (w < 0 && errno != EAGAIN) {
            input = {};  // the child stopped reading
          }
        }
        if (input.empty()) close_fd(stdin_fd);
      }
    }
  }

  Result<ExitStatus> finish() {
    stop_drain();
    finish_stdout();
    bound_unread(true);
    std::lock_guard lock(reap_mu);
    if (reap_error) return err(*reap_error);
    return status;
  }
};

Child::Child(std::unique_ptr<State> state) : s_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

int Child::pid() const { return s_->pid; }

Result<Child> Child::spawn(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty() || argv[0].empty()) return err("cannot start a process: empty command");
  for (const auto& a : argv) {
    if (has_nul(a)) return err(fmt::format("cannot start {}: an argument contains a NUL byte", argv[0]));
  }

  // The environment of the child.
  std::vector<std::string> env;
  if (!options.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  auto drop = [&env](std::string_view name) {
    std::erase_if(env, [&](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
  };
  for (const auto& name : options.unset_env) drop(name);
  std::optional<std::string> child_path;
  for (const auto& [name, value] : options.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return err(fmt::format("cannot start {}: invalid environment variable name or value '{}'", argv[0], name));
    }
    drop(name);
    env.push_back(name + "=" + value);
    if (name == "PATH") child_path = value;
  }

  // The program file.
  std::filesystem::path program;
  if (argv[0].find('/') != std::string::npos) {
    std::error_code ec;
    program = std::filesystem::absolute(argv[0], ec);
    if (ec) program = argv[0];
  } else {
    auto found = find_executable(argv[0], child_path ? std::optional<std::string_view>(*child_path) : std::nullopt);
    if (!found) return err(fmt::format("cannot start {}: {}", argv[0], os_text(ENOENT)));
    program = *found;
  }

  auto state = std::make_unique<State>();
  state->tail_limit = options.stderr_tail_bytes;
  state->out_limit = options.stdout_limit_bytes;
  state->out_keep_tail = options.keep_stdout_tail;
  state->on_line = options.on_stderr_line;

  Pipe in, out, errp, wake;
  if ((options.stdin_mode == Stdio::Pipe && !in.open()) || (options.stdout_mode == Stdio::Pipe && !out.open()) ||
      !errp.open() || !wake.open()) {
    return err(fmt::format("cannot start {}: {}", argv[0], os_text(errno)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  if (options.stdin_mode == Stdio::Pipe) {
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.stdout_mode == Stdio::Pipe) {
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, errp.write, STDERR_FILENO);
  // Descriptors other code opened without close-on-exec stay behind too.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::string cwd;
  if (options.cwd) {
    cwd = options.cwd->string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }

  // A clean signal state: the spawning thread may block signals, and
  // ignored signals (SIGPIPE above all) would otherwise carry over.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  cenv.reserve(env.size() + 1);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  if (options.die_with_parent) {
    ForkPlan plan;
    plan.program = program.c_str();
    plan.argv = cargv.data();
    plan.envp = cenv.data();
    plan.stdin_fd = options.stdin_mode == Stdio::Pipe ? in.read : -1;
    plan.stdout_fd = options.stdout_mode == Stdio::Pipe ? out.write : -1;
    plan.stderr_fd = errp.write;
    plan.cwd = options.cwd ? cwd.c_str() : nullptr;
    plan.parent = ::getpid();
    rc = spawn_forked(plan, pid);
  } else {
    rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, cargv.data(), cenv.data());
  }
  if (rc != 0) {
    std::error_code ec;
    const bool cwd_fault = rc == ENOENT || rc == ENOTDIR || rc == EACCES;
    if (options.cwd && cwd_fault && !std::filesystem::is_directory(*options.cwd, ec)) {
      return err(fmt::format("cannot start {} in {}: {}", argv[0], cwd, os_text(rc)));
    }
    return err(fmt::format("cannot start {}: {}", argv[0], os_text(rc)));
  }

  state->pid = pid;
  std::swap(state->stdin_fd, in.write);
  std::swap(state->stdout_fd, out.read);
  std::swap(state->stderr_fd, errp.read);
  std::swap(state->wake_read, wake.read);
  std::swap(state->wake_write, wake.write);
  // The child's ends of the pipes close with the Pipe objects, so end of
  // file arrives when the child (and its descendants) close theirs.
  State* raw = state.get();
  state->drain = std::thread([raw] { raw->drain_loop(); });
  return Child(std::move(state));
}

Status Child::write_stdin(std::string_view bytes) {
  if (s_->stdin_fd < 0) return err("the process's standard input is not open");
  while (!bytes.empty()) {
    const ssize_t n = write_no_sigpipe(s_->stdin_fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EAGAIN) {
        pollfd p{s_->stdin_fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return err(fmt::format("cannot write to process {}: {}", s_->pid, os_text(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

void Child::close_stdin() { close_fd(s_->stdin_fd); }

std::optional<Result<std::string>> Child::read_line(std::size_t max_bytes) {
  State& s = *s_;
  const auto too_long = [&] {
    return Result<std::string>(
        err(fmt::format("process {} wrote a line longer than {} bytes to its standard output", s.pid, max_bytes)));
  };
  for (;;) {
    if (s.skipping_line) {
      const size_t nl = s.out_buf.find('\n', s.out_pos);
      if (nl == std::string::npos) {
        // Dropped as it arrives: the rest of an endless line is never held.
        s.out_pos = s.out_scan = s.out_buf.size();
        if (s.fill()) continue;
        s.skipping_line = false;
        s.out_over = false;  // what was dropped belonged to that line
        return std::nullopt;
      }
      s.out_pos = s.out_scan = nl + 1;
      s.skipping_line = false;
    }
    const size_t nl = s.out_buf.find('\n', std::max(s.out_scan, s.out_pos));
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > s.out_pos && s.out_buf[end - 1] == '\r') --end;
      const size_t start = s.out_pos;
      s.out_pos = s.out_scan = nl + 1;
      if (end - start > max_bytes) return too_long();
      return Result<std::string>(s.out_buf.substr(start, end - start));
    }
    // One byte more than the limit may still be the "\r" of a "\r\n".
    if (s.out_buf.size() - s.out_pos > max_bytes + 1) {
      s.out_pos = s.out_scan = s.out_buf.size();
      s.skipping_line = true;
      return too_long();
    }
    s.out_scan = s.out_buf.size();
    if (s.fill()) continue;
    if (s.out_over && !s.out_keep_tail) {
      // What `wait` kept ends inside output it had to drop: no last line.
      s.out_over = false;
      s.out_buf.clear();
      s.out_pos = s.out_scan = 0;
      return Result<std::string>(err(s.too_much()));
    }
    if (s.out_pos < s.out_buf.size()) {
      std::string line = s.out_buf.substr(s.out_pos);
      s.out_buf.clear();
      s.out_pos = s.out_scan = 0;
      if (line.size() > max_bytes) return too_long();
      return Result<std::string>(std::move(line));
    }
    return std::nullopt;
  }
}

Status Child::for_each_line(std::size_t max_bytes, const std::function<void(std::string_view)>& on_line) {
  while (auto line = read_line(max_bytes)) {
    if (!*line) return std::move(*line).take_error();
    on_line(**line);
  }
  return ok_status();
}

Result<std::string> Child::read_to_end() {
  State& s = *s_;
  s.bound_unread();
  while (!s.out_over || s.out_keep_tail) {
    if (!s.fill_bounded()) break;
  }
  s.bound_unread(true);
  if (s.out_over && !s.out_keep_tail) {
    // Later reads start after the output that was too large.
    s.out_over = false;
    s.out_buf.clear();
    s.out_pos = s.out_scan = 0;
    return err(s.too_much());
  }
  std::string rest = s.out_buf.substr(s.out_pos);
  s.out_buf.clear();
  s.out_pos = s.out_scan = 0;
  return rest;
}

std::optional<std::string> Child::read_some() {
  State& s = *s_;
  while (s.out_pos >= s.out_buf.size()) {
    if (!s.fill()) return std::nullopt;
  }
  std::string chunk = s.out_buf.substr(s.out_pos);
  s.out_buf.clear();
  s.out_pos = s.out_scan = 0;
  return chunk;
}

std::string Child::stderr_tail() const {
  std::lock_guard lock(s_->err_mu);
  std::string_view tail = s_->err_tail;
  if (tail.size() > s_->tail_limit) tail.remove_prefix(tail.size() - s_->tail_limit);
  // Start on a character, not inside one.
  size_t skip = 0;
  while (skip < tail.size() && skip < 3 && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) ++skip;
  return std::string(tail.substr(skip));
}

Result<ExitStatus> Child::wait() {
  std::string_view none;
  s_->pump(none, std::nullopt);
  return s_->finish();
}

Result<ExitStatus> Child::communicate(std::string_view input) {
  s_->pump(input, std::nullopt);
  return s_->finish();
}

std::optional<ExitStatus> Child::try_wait() {
  if (!s_->try_reap()) return std::nullopt;
  s_->stop_drain();
  std::lock_guard lock(s_->reap_mu);
  return s_->status;  // the default (code -1, no signal) when unknown
}

void Child::kill() { s_->kill_group(SIGKILL); }

Result<ExitStatus> Child::terminate(std::chrono::milliseconds grace) {
  s_->kill_group(SIGTERM);
  std::string_view none;
  if (!s_->pump(none, Clock::now() + grace)) s_->kill_group(SIGKILL);
  return wait();
}

Result<Output> run_capture(const std::vector<std::string>& argv, Options options,
                           std::optional<std::string_view> input) {
  options.stdin_mode = input ? Stdio::Pipe : Stdio::Null;
  BRELVO_TRY(Child child, Child::spawn(argv, options));
  BRELVO_TRY(ExitStatus status, input ? child.communicate(*input) : child.wait());
  Output out;
  out.status = status;
  BRELVO_TRY(out.stdout_text, child.read_to_end());
  out.stderr_text = child.stderr_tail();
  return out;
}

std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     std::optional<std::string_view> search_path) {
  auto runnable = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty() || has_nul(name)) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    if (runnable(p)) return p;
    return std::nullopt;
  }
  std::string_view dirs;
  if (search_path) {
    dirs = *search_path;
  } else if (const char* env = std::getenv("PATH")) {
    dirs = env;
  } else {
    dirs = "/usr/local/bin:/usr/bin:/bin";
  }
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (runnable(candidate)) return candidate;
  }
  return std::nullopt;
}

void fail_writes_past_file_size_limit() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace brelvo::process
