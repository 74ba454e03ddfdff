#include "invoke_client.hpp"

#include <cstdlib>
#include <fstream>

#include "common/process.hpp"

namespace brelvo::testkit {

namespace {

// The harness to start: the one BRELVO_INVOKE_PATH names (a suite's AVX2
// variant names the AVX2 build), else the one built beside the tests.
const char* harness_path() {
  const char* named = std::getenv("BRELVO_INVOKE_PATH");
  return named != nullptr && *named != '\0' ? named : BRELVO_INVOKE_PATH;
}

// The child's environment: `env`, the switches that narrow the CPU path of
// the test's own process, so that the harness computes on the path the test
// runs on, and the test's temporary folder, so that what the harness and
// its workers leave there goes with the test's. A value `env` sets wins.
std::vector<std::pair<std::string, std::string>> child_env(std::vector<std::pair<std::string, std::string>> env) {
  for (const char* name : {"ORVIKASR_CPU_ISA", "OPENBLAS_CORETYPE", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    bool set = false;
    for (const auto& [k, v] : env) set = set || k == name;
    if (!set) env.emplace_back(name, value);
  }
  return env;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}
}  // namespace

Result<InvokeRun> run_brelvo_invoke(const std::filesystem::path& data_dir, std::string_view requests,
                                    std::vector<std::pair<std::string, std::string>> env) {
  process::Options options;
  options.clear_env = true;
  options.env = child_env(std::move(env));
  options.stdin_mode = process::Stdio::Pipe;
  BRELVO_TRY(process::Output output,
             process::run_capture({harness_path(), "--data-dir", data_dir.string()}, options, requests));
  InvokeRun run;
  run.exit_code = output.status.code;
  run.lines = split_lines(output.stdout_text);
  run.stderr_text = std::move(output.stderr_text);
  return run;
}

Result<process::Child> start_brelvo_invoke(const std::filesystem::path& data_dir, std::string_view requests,
                                           std::vector<std::pair<std::string, std::string>> env) {
  process::Options options;
  options.clear_env = true;
  options.env = child_env(std::move(env));
  options.stdin_mode = process::Stdio::Pipe;
  options.stdout_mode = process::Stdio::Null;
  options.die_with_parent = true;
  BRELVO_TRY(process::Child child,
             process::Child::spawn({harness_path(), "--data-dir", data_dir.string()}, options));
  BRELVO_CHECK(child.write_stdin(requests));
  return child;
}

Result<InvokeSession> InvokeSession::start(const std::filesystem::path& data_dir,
                                           std::vector<std::pair<std::string, std::string>> env) {
  process::Options options;
  options.clear_env = true;
  options.env = child_env(std::move(env));
  options.stdin_mode = process::Stdio::Pipe;
  options.die_with_parent = true;
  BRELVO_TRY(process::Child child,
             process::Child::spawn({harness_path(), "--data-dir", data_dir.string()}, options));
  return InvokeSession(std::move(child));
}

Result<std::string> InvokeSession::ask(std::string_view request, std::vector<std::string>* before) {
  BRELVO_CHECK(child_.write_stdin(std::string(request) + "\n"));
  // An answer may carry a whole transcript or workspace listing.
  constexpr std::size_t kAnswerLineBytes = std::size_t{256} << 20;
  while (std::optional<Result<std::string>> line = child_.read_line(kAnswerLineBytes)) {
    if (!*line) return std::move(*line).take_error();
    for (std::string_view answer : {R"({"ok":)", R"({"error":)", R"({"waited":)"}) {
      if ((*line)->starts_with(answer)) return std::move(**line);
    }
    if (before) before->push_back(std::move(**line));
  }
  return Error{"brelvo-invoke ended before it answered " + std::string(request) + ": " + child_.stderr_tail()};
}

Result<int> InvokeSession::finish() {
  child_.close_stdin();
  BRELVO_TRY(process::ExitStatus status, child_.wait());
  return status.code;
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace brelvo::testkit
