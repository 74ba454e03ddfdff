/*
 * Runs real programs through `Child` and `run_capture` to pin how children are started, fed, read,
 * stopped and reaped. A `Child` is spawned, its pipes are written and read, and `wait` gives an
 * exit code or a signal; `run_capture` does all of that in one call. Many tests wait for a word
 * printed by the child before acting, so the outcome does not hang on timing. The tests of memory
 * bounds and parent death use a further process, because they cap its address space or kill it.
 * They rely on a Linux system with `sh`, `perl` and /proc.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/kit/capped_child.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::process {
namespace {

// Uses EXPECT because the ASSERT macros need a function returning void. The child is moved out to
// the caller, whose scope then decides when it ends.
Child start(const std::vector<std::string>& argv, const Options& options = {}) {
  auto c = Child::spawn(argv, options);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
  return *std::move(c);
}

// The next line in tests whose lines are short: a line too long fails the
// test.
std::optional<std::string> next_line(Child& child) {
  // The result has two layers: the outer one is empty at the end of the output, the inner one
  // holds an error when the line passed the limit.
  auto line = child.read_line(64 * 1024);
  if (!line) return std::nullopt;
  EXPECT_TRUE(*line) << line->error();
  if (!*line) return std::nullopt;
  return **line;
}

TEST(Process, ChildFloodingStderrWhileWritingStdoutFinishes) {
  // About 1 MiB of standard error interleaved with standard output lines;
  // neither pipe may stall the other.
  std::atomic<int> stderr_lines{0};
  Options options;
  // The counter is atomic, so it does not matter on which thread the callback runs while this one
  // reads lines.
  options.on_stderr_line = [&](std::string_view) { ++stderr_lines; };
  // Each of the 2048 error lines is 511 letters and a newline, 512 bytes, which makes 1 MiB. `$| =
  // 1` flushes standard output after each print, so the two streams really alternate.
  Child child =
      start({"perl", "-e", "$| = 1; for my $i (1..2048) { print STDERR ('e' x 511) . \"\\n\"; print \"line $i\\n\"; }"},
            options);
  int lines = 0;
  std::string last;
  while (auto line = next_line(child)) {
    ++lines;
    last = *line;
  }
  auto status = child.wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->success()) << status->text();
  EXPECT_EQ(lines, 2048);
  EXPECT_EQ(last, "line 2048");
  EXPECT_EQ(stderr_lines.load(), 2048);
  const std::string tail = child.stderr_tail();
  // The callback saw each line, but the kept tail stops at the last 64 KiB of the 1 MiB.
  EXPECT_EQ(tail.size(), 64u * 1024);
  EXPECT_TRUE(tail.ends_with("e\n"));
}

TEST(Process, WaitWithoutReadingKeepsLargeStdout) {
  Child child = start({"perl", "-e", "print 'x' x (3 * 1024 * 1024)"});
  auto status = child.wait();  // the child blocks on a full pipe unless wait reads it
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
  // What `wait` took from the pipe must still be there for a later read, all 3 MiB of it.
  auto out = child.read_to_end();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->size(), 3u * 1024 * 1024);
}

TEST(Process, KilledChildReportsSignalNine) {
  Child child = start({"sleep", "100"});
  child.kill();
  auto status = child.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
  // A child ended by a signal has no exit code; -1 stands in its place.
  EXPECT_EQ(status->code, -1);
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->text(), "killed by signal 9 (SIGKILL)");
  EXPECT_EQ(child.wait()->signal, SIGKILL);  // the status is kept
}

TEST(Process, KillFromAnotherThreadEndsABlockedReadAndTheWholeGroup) {
  // The background sleep inherits stdout; killing only the shell would leave
  // the read blocked until the sleep ends.
  Child child = start({"sh", "-c", "sleep 100 & echo started; wait"});
  // The shell prints this after starting the sleep, so the background process exists by the time
  // the kill is sent.
  ASSERT_EQ(next_line(child), std::optional<std::string>("started"));
  std::thread killer([&] { child.kill(); });
  // The read ends when no process holds the write end of the pipe any more, so this returns soon
  // only if the sleep died too.
  EXPECT_EQ(next_line(child), std::nullopt);
  killer.join();
  EXPECT_EQ(child.wait()->signal, SIGKILL);
}

TEST(Process, TerminateSendsSigtermFirst) {
  Child child = start({"sleep", "100"});
  // The grace period is far longer than `sleep` needs to die of the first signal, so SIGTERM in
  // the status shows that SIGKILL was not needed.
  auto status = child.terminate(std::chrono::seconds(10));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGTERM);
}

TEST(Process, TerminateFallsBackToSigkill) {
  Child child = start({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
  // "ready" is printed after the trap is set. Without this wait, SIGTERM could arrive first and
  // end the shell, and the fallback would not be reached.
  ASSERT_EQ(next_line(child), std::optional<std::string>("ready"));
  auto status = child.terminate(std::chrono::milliseconds(200));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(Process, DestructorKillsAndReapsARunningChild) {
  int pid = 0;
  {
    Child child = start({"sleep", "100"});
    // The pid is copied out because the child object is gone when the check below needs it.
    pid = child.pid();
    EXPECT_EQ(child.try_wait(), std::nullopt);
  }
  // Reaped: no zombie is left for this process to collect.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  // ECHILD means this process has no such child left. A zombie would have made `waitpid` return
  // its pid instead.
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, ExitCodes) {
  // Code and signal exclude each other: a normal exit has signal 0, a death by signal has code -1.
  // The last script signals its own shell, so the signal is seen directly and not as an exit code
  // made up by an outer shell.
  struct Case {
    const char* script;
    int code;
    int signal;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, "exit code 0"},
      {"exit 3", 3, 0, "exit code 3"},
      {"exit 255", 255, 0, "exit code 255"},
      {"kill -TERM $$", -1, SIGTERM, "killed by signal 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    auto out = run_capture({"sh", "-c", c.script});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->status.code, c.code) << c.script;
    EXPECT_EQ(out->status.signal, c.signal) << c.script;
    EXPECT_EQ(out->status.success(), c.code == 0) << c.script;
    EXPECT_EQ(out->status.text(), c.text);
  }
}

TEST(Process, StdinRoundTripThroughCat) {
  Options options;
  options.stdin_mode = Stdio::Pipe;
  Child child = start({"cat"}, options);
  ASSERT_TRUE(child.write_stdin("one\r\ntwo\n\nthree").ok());
  // `cat` ends when its input ends. Left open, the input would keep it waiting and the loop below
  // would not finish.
  child.close_stdin();
  std::vector<std::string> lines;
  EXPECT_TRUE(child.for_each_line(64 * 1024, [&](std::string_view l) { lines.emplace_back(l); }).ok());
  // The carriage return goes with its newline, the empty line is kept, and the last line counts
  // without a newline.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
  EXPECT_TRUE(child.wait()->success());
  EXPECT_FALSE(child.write_stdin("late").ok());
}

// Every line at most the limit comes back whole; a longer one is an error
// and the reading goes on with the line after it, wherever the pipe cut the
// output.
TEST(Process, ALineLongerThanTheLimitIsAnErrorAndTheNextLineReadsWhole) {
  constexpr std::size_t kLimit = 100 * 1024;  // past one read of the pipe
  const std::string at_limit(kLimit, 'a');
  const std::string past_limit(kLimit + 1, 'b');
  const std::string far_past(5 * kLimit, 'c');
  // Stands in the expected lists for a read that gave an error, so texts and errors can be
  // compared in one sequence.
  const std::string kTooLong = "<too long>";
  // A carriage return before the newline does not count towards the limit: 102400 bytes followed
  // by `\r\n` still read whole, and one byte more is too long with either line end.
  const struct {
    const char* name;
    std::string output;
    std::vector<std::string> lines;
  } cases[] = {
      {"at the limit", at_limit + "\nnext\n", {at_limit, "next"}},
      {"at the limit before a carriage return", at_limit + "\r\nnext\n", {at_limit, "next"}},
      {"one byte past", past_limit + "\nnext\n", {kTooLong, "next"}},
      {"one byte past before a carriage return", past_limit + "\r\nnext", {kTooLong, "next"}},
      {"many reads past", "first\n" + far_past + "\nnext\n", {"first", kTooLong, "next"}},
      {"two long lines in a row", far_past + "\n" + far_past + "\nlast", {kTooLong, kTooLong, "last"}},
      {"a long last line without its newline", "first\n" + far_past, {"first", kTooLong}},
      {"a short last line without its newline", "first\nlast", {"first", "last"}},
  };
  testkit::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path output = dir.path() / "output";
    testkit::write_file(output, c.output);
    // The output comes from a file through `cat`, so the text needs no quoting in a command and
    // may be far longer than an argument.
    Child child = start({"cat", output.string()});
    std::vector<std::string> lines;
    // The loop ends on the outer layer, the end of output. An error inside it is recorded and
    // reading goes on, which is how the line after a long one is checked.
    while (auto line = child.read_line(kLimit)) {
      if (*line) {
        lines.push_back(**line);
      } else {
        EXPECT_NE(line->error().find("longer than 102400 bytes"), std::string::npos) << line->error();
        lines.push_back(kTooLong);
      }
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_TRUE(child.wait()->success());
  }
}

// A child that writes one line without end: the read fails in words after
// about the limit instead of holding the line, in a process whose address
// space is capped far below what an unbounded read would take, and the
// child is then killed and reaped.
TEST(Process, ALineWithoutEndFailsTheReadWithinItsLimit) {
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under AddressSanitizer";
  testkit::TempDir dir;
  // The address cap applies to the process that sets it, so the body runs in one of its own. Its
  // return values become exit codes: 0 is a pass and the other numbers tell which step went wrong.
  const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_in_child(dir.path() / "stderr", [&] {
    if (!orvikasr_testkit::cap_address_space(std::uint64_t{256} << 20)) return 14;
    auto spawned = Child::spawn({"cat", "/dev/zero"});
    if (!spawned) return 3;
    // The line limit is 16 MiB, or 16777216 bytes, the number in the error text, inside an address
    // space of 256 MiB.
    auto line = spawned->read_line(std::size_t{16} << 20);
    if (!line) return 4;
    if (*line) return 1;
    std::fprintf(stderr, "%s\n", line->error().c_str());
    // `cat` on /dev/zero does not end by itself, so the kill has to come before the wait.
    spawned->kill();
    auto status = spawned->wait();
    if (!status || status->signal != SIGKILL) return 5;
    return line->error().find("longer than 16777216 bytes") != std::string::npos ? 0 : 2;
  });
  ASSERT_TRUE(end.exited) << "signal " << end.signal << ": " << end.err;
  EXPECT_EQ(end.code, 0) << end.err;
}

// Output far larger than its bound, in a process whose address space is
// capped far below what holding it would take: `wait` lets the child
// finish, and every way of reading what is left fails in words or keeps
// only the end, as the options say.
TEST(Process, OutputPastItsBoundIsNeverHeld) {
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under AddressSanitizer";
  // 1 GiB of zeros after two short lines, then a last line.
  const std::string flood = "printf 'one\\ntwo\\n'; head -c 1073741824 /dev/zero; printf '\\nlast\\n'";
  // Each value is one way of meeting the same bound: reading after the child ended, reading while
  // it writes, reading by lines, or letting `run_capture` do it. The endless source checks that
  // the read fails without waiting for an end.
  enum class Read { WaitThenToEnd, ToEndWhileRunning, WaitThenLines, RunCapture, RunCaptureTail, EndlessToEnd };
  struct Case {
    const char* name;
    Read read;
    bool keep_tail;
  };
  const Case cases[] = {
      {"wait, then read_to_end", Read::WaitThenToEnd, false},
      {"read_to_end while it writes", Read::ToEndWhileRunning, false},
      {"wait, then read_line", Read::WaitThenLines, false},
      {"run_capture", Read::RunCapture, false},
      {"run_capture keeping the tail", Read::RunCaptureTail, true},
      {"read_to_end of output without end", Read::EndlessToEnd, false},
  };
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_in_child(dir.path() / "stderr", [&] {
      if (!orvikasr_testkit::cap_address_space(std::uint64_t{256} << 20)) return 14;
      Options options;
      // Past this bound the read fails, unless `keep_stdout_tail` is set; then the call succeeds
      // and holds the last 16 MiB.
      options.stdout_limit_bytes = kLimit;
      options.keep_stdout_tail = c.keep_tail;
      const std::vector<std::string> argv =
          c.read == Read::EndlessToEnd ? std::vector<std::string>{"cat", "/dev/zero"}
                                       : std::vector<std::string>{"sh", "-c", flood};
      // Prints the error so the outer process can show it on failure, and turns it into an exit
      // code: 0 when it names the bound, 2 when it says something else.
      const auto words = [](const std::string& e) {
        std::fprintf(stderr, "%s\n", e.c_str());
        return e.find("more than 16777216 bytes") != std::string::npos ? 0 : 2;
      };
      if (c.read == Read::RunCapture || c.read == Read::RunCaptureTail) {
        auto out = run_capture(argv, options);
        if (!c.keep_tail) return out ? 1 : words(out.error());
        if (!out || !out->status.success()) return 3;
        // The tail must fill the bound exactly and end with the script's last line, which proves
        // that the front was dropped and not the end.
        return out->stdout_text.size() == kLimit && out->stdout_text.ends_with("\nlast\n") ? 0 : 4;
      }
      auto child = Child::spawn(argv, options);
      if (!child) return 3;
      if (c.read == Read::WaitThenLines) {
        auto status = child->wait();
        if (!status || !status->success()) return 5;
        // Both lines lie at the start of the output, inside the part that was kept, so they read
        // normally although the flood passed the bound.
        auto first = child->read_line(64);
        auto second = child->read_line(64);
        if (!first || !*first || **first != "one" || !second || !*second || **second != "two") return 6;
        // The zeros end in what was dropped: no line, however long a line
        // the caller accepts.
        auto cut = child->read_line(std::size_t{64} << 20);
        if (!cut || *cut) return 7;
        // After the error there is nothing more to read. The script's closing "last" lies beyond
        // the bound and must not turn up as a line.
        if (child->read_line(64)) return 8;
        return words(cut->error());
      }
      if (c.read == Read::WaitThenToEnd) {
        auto status = child->wait();
        if (!status || !status->success()) return 5;
      }
      auto out = child->read_to_end();
      if (out) return 1;
      // The endless source is still running here, and `wait` alone would not return.
      child->kill();
      if (!child->wait()) return 5;
      return words(out.error());
    });
    ASSERT_TRUE(end.exited) << "signal " << end.signal << ": " << end.err;
    EXPECT_EQ(end.code, 0) << end.err;
  }
}

// A caller that never reads the output asks for none: the child's standard
// output is /dev/null, not a pipe someone has to drain.
TEST(Process, RunCaptureGivesNoPipeToOutputNobodyReads) {
  Options options;
  options.stdout_mode = Stdio::Null;
  // `$$` is the main shell even inside the command substitution, so the link read is that shell's
  // standard output and not the substitution's own pipe. The answer goes to standard error, which
  // is still captured.
  auto out = run_capture({"sh", "-c", "where=$(readlink /proc/$$/fd/1); echo \"$where\" >&2; echo dropped"}, options);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->stderr_text, "/dev/null\n");
  EXPECT_EQ(out->stdout_text, "");
}

TEST(Process, RunCaptureFeedsLargeInputWhileReadingOutput) {
  std::string input;
  for (int i = 0; i < 100000; ++i) input += "row " + std::to_string(i) + "\n";  // ~1 MB, beyond any pipe buffer
  // `cat` gives back what it gets. If all the input were written before any output was read, both
  // pipes would fill and the two processes would wait for each other.
  auto out = run_capture({"cat"}, {}, input);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->stdout_text, input);
}

TEST(Process, WritingToAChildThatStoppedReadingFailsWithoutSigpipe) {
  Options options;
  options.stdin_mode = Stdio::Pipe;
  Child child = start({"true"}, options);
  // A piped input that was neither written nor closed must not hold up the wait.
  ASSERT_TRUE(child.wait().ok());
  Child reader = start({"sh", "-c", "exec 0<&-; echo closed"}, options);
  // The shell prints this after closing its input, so the write below is sure to find no reader.
  ASSERT_EQ(next_line(reader), std::optional<std::string>("closed"));
  const std::string big(1 << 20, 'x');
  EXPECT_FALSE(reader.write_stdin(big).ok());  // EPIPE, and this process lives on
  EXPECT_TRUE(reader.wait()->success());
}

TEST(Process, StderrIsCapturedAndSplitOnEveryLineEnd) {
  std::vector<std::string> lines;
  Options options;
  options.on_stderr_line = [&](std::string_view l) { lines.emplace_back(l); };
  // For the callback a lone carriage return ends a line, a carriage return with a newline ends one
  // line and not two, and the unfinished "d" is delivered as well. The captured text keeps the
  // original bytes.
  auto out = run_capture({"sh", "-c", "printf 'out'; printf 'a\\rb\\r\\nc\\nd' >&2; exit 2"}, options);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status.code, 2);
  EXPECT_EQ(out->stdout_text, "out");
  EXPECT_EQ(out->stderr_text, "a\rb\r\nc\nd");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(Process, WorkingFolderAndEnvironment) {
  testkit::TempDir dir;
  // The variable is set in this process first, so that its absence in the child can come only from
  // `unset_env`.
  testkit::ScopedEnv home("BRELVO_TEST_REMOVED", "present");
  Options options;
  options.cwd = dir.path();
  // The value looks like a shell command to show that it arrives letter for letter.
  options.env = {{"BRELVO_TEST_VALUE", "a b;$(not run)"}};
  options.unset_env = {"BRELVO_TEST_REMOVED"};
  auto out = run_capture(
      {"sh", "-c", "pwd; printf '%s\\n' \"$BRELVO_TEST_VALUE\"; echo \"${BRELVO_TEST_REMOVED-unset}\""}, options);
  ASSERT_TRUE(out.ok()) << out.error();
  // The temporary folder may lie behind a symbolic link, so the canonical path is compared.
  EXPECT_EQ(out->stdout_text, std::filesystem::canonical(dir.path()).string() + "\na b;$(not run)\nunset\n");

  Options empty;
  // The child's environment is then just what `env` lists. The program is still found, though the
  // child gets no PATH.
  empty.clear_env = true;
  empty.env = {{"ONLY", "1"}};
  auto env = run_capture({"env"}, empty);
  ASSERT_TRUE(env.ok()) << env.error();
  EXPECT_EQ(env->stdout_text, "ONLY=1\n");
}

TEST(Process, ArgumentsAreNeverShellParsed) {
  // `printf` repeats its format for each argument, so each bar marks where one ended. Splitting or
  // expanding would change the count or the text.
  auto out = run_capture({"printf", "%s|", "a b", "$HOME", "*", "; echo no"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_text, "a b|$HOME|*|; echo no|");
}

TEST(Process, StartFailuresAreErrors) {
  auto missing = Child::spawn({"brelvo-no-such-program-6f1c"});
  ASSERT_FALSE(missing.ok());
  // The error must carry both the program's name and the system's reason.
  EXPECT_NE(missing.error().find("brelvo-no-such-program-6f1c"), std::string::npos);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();

  EXPECT_FALSE(run_capture({"/nonexistent/dir/tool"}).ok());
  EXPECT_FALSE(run_capture({}).ok());
  // A program's arguments end at their first NUL, so this one would arrive as "a". It is refused
  // instead of being cut.
  EXPECT_FALSE(run_capture({"echo", std::string("a\0b", 3)}).ok());

  testkit::TempDir dir;
  Options options;
  options.cwd = dir / "absent";
  auto no_cwd = run_capture({"true"}, options);
  ASSERT_FALSE(no_cwd.ok());
  // The error names the missing folder, so it can't be taken for a missing program.
  EXPECT_NE(no_cwd.error().find("absent"), std::string::npos) << no_cwd.error();
}

TEST(Process, ChildInheritsNoStrayDescriptors) {
  testkit::TempDir dir;
  testkit::write_file(dir / "f", "x");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  // Descriptors 0 to 2 are open in the child anyway and would prove nothing.
  ASSERT_GE(fd, 3);
  auto out = run_capture({"sh", "-c", "test -e /proc/self/fd/" + std::to_string(fd) + " && echo open || echo closed"});
  ::close(fd);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_text, "closed\n");
}

TEST(Process, FindExecutable) {
  auto sh = find_executable("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_EQ(find_executable("brelvo-no-such-program-6f1c"), std::nullopt);

  testkit::TempDir a, b;
  testkit::write_file(a / "tool", "#!/bin/sh\n");  // not executable: skipped
  testkit::write_file(b / "tool", "#!/bin/sh\necho from-b\n");
  std::filesystem::permissions(b / "tool", std::filesystem::perms::owner_all);
  // The doubled colon puts an empty entry between the two folders, and the search has to get past
  // it.
  const std::string search = a.path().string() + "::" + b.path().string();
  EXPECT_EQ(find_executable("tool", search), b / "tool");
  // A name with a slash is taken as a path and not searched for, but it must still be executable.
  EXPECT_EQ(find_executable((b / "tool").string()), b / "tool");
  EXPECT_EQ(find_executable((a / "tool").string()), std::nullopt);

  Options options;
  // The PATH given for the child also decides where the program itself is looked up.
  options.env = {{"PATH", search}};
  auto out = run_capture({"tool"}, options);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->stdout_text, "from-b\n");
}

// The fork path that sets the death signal keeps every promise of the
// other path.
TEST(Process, DieWithParentStartsChildrenTheSameWay) {
  testkit::TempDir dir;
  Options options;
  options.die_with_parent = true;
  options.cwd = dir.path();
  options.env = {{"BRELVO_TEST_VALUE", "v"}};
  options.stdin_mode = Stdio::Pipe;
  testkit::write_file(dir / "f", "x");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  auto child = Child::spawn({"sh", "-c",
                             "pwd; echo $BRELVO_TEST_VALUE; test -e /proc/self/fd/" + std::to_string(fd) +
                                 " && echo open || echo closed; cat"},
                            options);
  ::close(fd);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(child->write_stdin("in").ok());
  // The final `cat` in the script waits for the end of its input, and the reading loop below waits
  // for `cat`.
  child->close_stdin();
  std::string out;
  while (auto chunk = child->read_some()) out += *chunk;
  EXPECT_TRUE(child->wait()->success());
  EXPECT_EQ(out, std::filesystem::canonical(dir.path()).string() + "\nv\nclosed\nin");

  Options forked;
  forked.die_with_parent = true;
  testkit::write_file(dir / "not-executable", "#!/bin/sh\n");
  // Here the program is refused after the fork. The reason must still come back as an error from
  // `spawn` and not as a child that exits at once.
  auto refused = Child::spawn({(dir / "not-executable").string()}, forked);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("Permission denied"), std::string::npos) << refused.error();
  forked.cwd = dir / "absent";
  auto no_cwd = run_capture({"true"}, forked);
  ASSERT_FALSE(no_cwd.ok());
  EXPECT_NE(no_cwd.error().find("absent"), std::string::npos) << no_cwd.error();
}

// A child started with the option dies when the process that started it is
// killed outright; one started without it lives on.
TEST(Process, DieWithParentChildIsKilledWithItsParent) {
  // The run without the option is the control: it shows that the sleeper dies because of the
  // option and not merely because its parent did.
  for (bool die : {true, false}) {
    SCOPED_TRACE(die);
    // This pipe carries the sleeper's pid back, since the sleeper is a child of the forked process
    // and not of this one.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t parent = ::fork();
    if (parent == 0) {
      Options o;
      o.die_with_parent = die;
      auto sleeper = Child::spawn({"sleep", "30"}, o);
      const pid_t pid = sleeper ? sleeper->pid() : -1;
      (void)!::write(report[1], &pid, sizeof pid);
      ::pause();
      ::_exit(0);
    }
    ::close(report[1]);
    // The write end was closed here first, so if the forked process dies without reporting, the
    // read ends with too few bytes instead of blocking.
    pid_t sleeper = -1;
    ASSERT_EQ(::read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ::close(report[0]);
    ASSERT_GT(sleeper, 0);
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    bool alive = true;
    // Death by signal takes a moment, so the check repeats for up to 200 times 10 ms, about two
    // seconds.
    for (int i = 0; i < 200 && alive; ++i) {
      std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      // The program name in this file stands in parentheses and may itself contain one, so the
      // search starts from the end. The state letter is two characters further on. A missing file
      // or the state Z, a zombie not yet reaped, counts as dead.
      const auto close = text.rfind(')');
      alive = close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
      if (alive && !die) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(alive, !die);
    // The surviving sleeper has no parent left to end it and would otherwise run on for its 30
    // seconds.
    if (!die) ::kill(sleeper, SIGKILL);
  }
}

}  // namespace
}  // namespace brelvo::process
