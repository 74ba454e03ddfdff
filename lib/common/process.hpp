// Child processes: start a program from an argument vector (never through a
// shell, so no argument is ever parsed as shell syntax), talk to it over
// pipes, and make sure it is killed and reaped on every path.
//
//   auto child = process::Child::spawn({"ffprobe", "-v", "error", path}, {});
//   if (!child) return child.error();          // e.g. executable not found
//   while (auto line = child->read_line(64 * 1024)) {  // stdout, one line at a time
//     if (!*line) return line->error();                 // a line longer than that
//     use(**line);
//   }
//   BRELVO_TRY(auto status, child->wait());
//   if (!status.success()) log(status.text(), child->stderr_tail());
//
// Contract:
// - argv[0] without a '/' is looked up in PATH (the child's PATH when the
//   options set one, otherwise this process's); with a '/' it is used as is,
//   a relative one taken from this process's working folder. Arguments and
//   environment entries containing NUL bytes are refused.
// - Standard error is always piped and read on a thread of its own, so a
//   child that floods it never blocks; the last `stderr_tail_bytes` are kept
//   and an optional callback sees each line. Standard input and output are
//   pipes or /dev/null as the options say.
// - Every pipe is close-on-exec and the child closes all other descriptors,
//   so children started at the same time from other threads inherit nothing.
// - The child leads a process group of its own; `kill` and `terminate`
//   signal the whole group, so helpers it started die with it. With
//   `die_with_parent` it also gets SIGKILL when this process ends in any way
//   (a SIGKILL included), so no helper keeps writing after the application
//   is gone. Linux ties that signal to the thread that started the child:
//   the thread must outlive the child, as it does when it waits for it.
// - One thread owns a Child (reading, writing, waiting). `kill` may be called
//   from any other thread at any time, e.g. to cancel a blocked `read_line`.
// - Destroying a Child whose process still runs kills it (SIGKILL) and reaps
//   it; no zombie and no descriptor outlives the object. A moved-from Child
//   may only be destroyed or assigned to.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace brelvo::process {

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code, -1 when a signal ended the child
  int signal = 0;  // the terminating signal, 0 when the child exited

  bool success() const { return signal == 0 && code == 0; }
  // "exit code 3", "killed by signal 9 (SIGKILL)".
  std::string text() const;
};

enum class Stdio { Null, Pipe };

struct Options {
  std::optional<std::filesystem::path> cwd;
  bool clear_env = false;                                // start from an empty environment
  std::vector<std::string> unset_env;                    // names removed from it
  std::vector<std::pair<std::string, std::string>> env;  // set or replaced, in order
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  // The most standard output this process holds unread for the child: what
  // `wait`, `communicate` and `read_to_end` gather (and so what
  // `run_capture` returns). Output past it is still read, so the child can
  // finish, but dropped; the output then counts as too large, which
  // `read_to_end`, `run_capture` and the last `read_line` report in words.
  // With `keep_stdout_tail` the last `stdout_limit_bytes` are kept in its
  // place and nothing fails: for output that only ever feeds a message.
  // Output read line by line or with `read_some` is bounded by those calls.
  size_t stdout_limit_bytes = 64 * 1024 * 1024;
  bool keep_stdout_tail = false;
  size_t stderr_tail_bytes = 64 * 1024;
  // Called on the stderr thread for each line, without its terminator; "\n",
  // "\r\n" and a lone "\r" (progress meters) all end a line.
  std::function<void(std::string_view)> on_stderr_line;
  bool die_with_parent = false;  // SIGKILL to the child when this process ends
};

class Child {
 public:
  // Starts the program; a failure to start carries the system's reason.
  static Result<Child> spawn(const std::vector<std::string>& argv, const Options& options = {});

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;  // kills and reaps the process it held
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const;

  // Writes all of `bytes` to the child's standard input (blocking). Fails
  // when stdin is not a pipe, was closed, or the child stopped reading.
  Status write_stdin(std::string_view bytes);
  // Sends end-of-file to the child. Idempotent.
  void close_stdin();

  // The next line of standard output without "\n" (a "\r" before it is
  // dropped too); the last line may lack its newline. Nothing at the end of
  // output. Blocks until a line or the end arrives.
  //
  // A line longer than `max_bytes` is an error, returned as soon as that
  // many bytes of it have arrived, so a child that writes without end never
  // makes this process hold more than about `max_bytes`. The rest of that
  // line is skipped: the next call returns the line after it.
  std::optional<Result<std::string>> read_line(std::size_t max_bytes);
  // Calls `on_line` for every remaining line; the error of the first line
  // longer than `max_bytes`, which ends the reading.
  Status for_each_line(std::size_t max_bytes, const std::function<void(std::string_view)>& on_line);
  // All remaining standard output; an error, as soon as it is known, when
  // that is more than `stdout_limit_bytes` (unless `keep_stdout_tail`, which
  // returns its end).
  Result<std::string> read_to_end();
  // The standard output that has arrived since the last read (waiting for
  // some when none has); nothing at the end of output. For streams too long
  // to hold whole.
  std::optional<std::string> read_some();

  // The last bytes of standard error read so far, cut at a character
  // boundary. Complete once `wait` has returned, and by then every line has
  // gone to `on_stderr_line` too.
  std::string stderr_tail() const;

  // Closes stdin and waits for the child to end. Standard output is read
  // meanwhile into a buffer of at most `stdout_limit_bytes` (so a child
  // blocked on a full pipe can finish); `read_line` and `read_to_end` still
  // return it afterwards. The result is kept: calling again returns the
  // same status.
  Result<ExitStatus> wait();
  // `wait`, but first feeds `input` to stdin while reading stdout, so
  // neither side can fill its pipe and stall the other. Input the child does
  // not read before it exits is dropped.
  Result<ExitStatus> communicate(std::string_view input);
  // The status when the child has ended (and been reaped now), nothing while
  // it runs. Standard output stays readable afterwards.
  std::optional<ExitStatus> try_wait();

  // SIGKILL to the child's group unless it has been reaped; safe from any
  // thread. Does not reap: `wait` (or the destructor) does.
  void kill();
  // SIGTERM, up to `grace` for the child to end, then SIGKILL; reaps it.
  Result<ExitStatus> terminate(std::chrono::milliseconds grace);

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// The outcome of a short command run to its end.
struct Output {
  ExitStatus status;
  std::string stdout_text;  // at most `stdout_limit_bytes`
  std::string stderr_text;  // at most `stderr_tail_bytes`, the end kept
};

// Runs a command to its end and collects its output. `input`, when given, is
// written to its standard input (alongside reading its output, so large
// inputs and outputs cannot deadlock) and stdin is then closed. A non-zero
// exit is not an error here: look at `status`. Standard output longer than
// `stdout_limit_bytes` is (unless `keep_stdout_tail`); a caller that does
// not read it sets `stdout_mode` to `Stdio::Null`.
Result<Output> run_capture(const std::vector<std::string>& argv, Options options = {},
                           std::optional<std::string_view> input = std::nullopt);

// The path an executable name resolves to through `search_path` (a
// colon-separated folder list; this process's PATH when absent, and
// "/usr/local/bin:/usr/bin:/bin" when that is unset). Empty list entries are
// skipped rather than meaning the current folder. A name containing '/' is
// returned as is when it names an executable file.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     std::optional<std::string_view> search_path = std::nullopt);

// Makes a write past the file-size limit (RLIMIT_FSIZE, as `ulimit -f` sets
// it) fail with EFBIG, as a write to a full disk fails with ENOSPC, in place
// of the SIGXFSZ that would end the process: the store that was writing
// reports its error and keeps what it held. Every executable calls it once
// at start, before any thread runs; children start with the default action
// again.
void fail_writes_past_file_size_limit();

}  // namespace brelvo::process
