#include "invoke_client.hpp"

#include <fstream>

#include "common/process.hpp"

namespace brelvo::testkit {

namespace {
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
  options.env = std::move(env);
  options.stdin_mode = process::Stdio::Pipe;
  BRELVO_TRY(process::Output output,
             process::run_capture({BRELVO_INVOKE_PATH, "--data-dir", data_dir.string()}, options, requests));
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
  options.env = std::move(env);
  options.stdin_mode = process::Stdio::Pipe;
  options.stdout_mode = process::Stdio::Null;
  options.die_with_parent = true;
  BRELVO_TRY(process::Child child,
             process::Child::spawn({BRELVO_INVOKE_PATH, "--data-dir", data_dir.string()}, options));
  BRELVO_CHECK(child.write_stdin(requests));
  return child;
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
