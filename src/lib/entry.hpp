// The process entry's two roles: started by the application itself with the
// single argument "orvikasr-worker" the executable is the transcription
// worker; otherwise it is the desktop application. The role is chosen before
// anything else runs, so the worker never sets up logging or the shell.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace brelvo::shell {

inline constexpr std::string_view kWorkerArgument = "orvikasr-worker";

// True when the first argument after the program name is exactly
// "orvikasr-worker".
bool is_worker_invocation(std::span<const char* const> argv);

// Runs the worker and gives its exit code when this is a worker invocation;
// nothing otherwise.
std::optional<int> run_transcription_worker_if_requested(std::span<const char* const> argv);

// The desktop application; returns the process exit code.
int run(std::span<const char* const> argv);

}  // namespace brelvo::shell
