// Runs the command harness (brelvo-invoke) as a child process for black-box
// tests: requests in, answer and event lines out.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "common/result.hpp"

namespace brelvo::testkit {

struct InvokeRun {
  int exit_code = -1;
  std::vector<std::string> lines;  // standard output, one entry per line
  std::string stderr_text;
};

// Feeds `requests` (JSON lines) to `brelvo-invoke --data-dir data_dir`. The
// child starts from an empty environment plus `env`, so the environment
// profile it reads is the built-in one and what the test sets; only the
// test's own CPU-path switches (ORVIKASR_CPU_ISA, OPENBLAS_CORETYPE) go
// along. BRELVO_INVOKE_PATH in the test's environment names the harness to
// start in place of the one built beside the tests (a suite's AVX2 variant
// starts the harness's AVX2 build).
Result<InvokeRun> run_brelvo_invoke(const std::filesystem::path& data_dir, std::string_view requests,
                                    std::vector<std::pair<std::string, std::string>> env = {});

// brelvo-invoke started on `requests` with its standard input left open, so
// that it (and the tasks it queued) keeps running until the test ends it,
// say with a SIGKILL to its pid, as a killed application would end.
Result<process::Child> start_brelvo_invoke(const std::filesystem::path& data_dir, std::string_view requests,
                                           std::vector<std::pair<std::string, std::string>> env = {});

// brelvo-invoke talked to request by request, for a test that changes the
// world between two requests (frees a port, replaces a file).
class InvokeSession {
 public:
  static Result<InvokeSession> start(const std::filesystem::path& data_dir,
                                     std::vector<std::pair<std::string, std::string>> env = {});
  // Sends one request line and gives its answer line ({"ok": ...},
  // {"error": ...} or a harness request's {"waited": ...}); the lines
  // printed before it (events, shell lines) go to `before` when given.
  Result<std::string> ask(std::string_view request, std::vector<std::string>* before = nullptr);
  // Ends the input and waits for the harness to end: its exit code.
  Result<int> finish();
  std::string stderr_tail() const { return child_.stderr_tail(); }

 private:
  explicit InvokeSession(process::Child child) : child_(std::move(child)) {}
  process::Child child_;
};

// The non-empty lines of a file.
std::vector<std::string> read_lines(const std::filesystem::path& path);

}  // namespace brelvo::testkit
