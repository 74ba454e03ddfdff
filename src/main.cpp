// Brelvo's process entry: the transcription worker or the desktop application.
#include <span>

#include "lib/entry.hpp"

int main(int argc, char** argv) {
  std::span<const char* const> args(const_cast<const char* const*>(argv), static_cast<size_t>(argc));
  if (auto code = brelvo::shell::run_transcription_worker_if_requested(args)) return *code;
  return brelvo::shell::run(args);
}
