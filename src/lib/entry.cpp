#include "lib/entry.hpp"

#include <cstdio>

#include "common/log.hpp"
#include "core/text/numbers/number_normalisation.hpp"
#include "env/app_env.hpp"

namespace brelvo::shell {
namespace {
constexpr log::Target kLog{"brelvo::shell"};
}

bool is_worker_invocation(std::span<const char* const> argv) {
  return argv.size() >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == kWorkerArgument;
}

std::optional<int> run_transcription_worker_if_requested(std::span<const char* const> argv) {
  if (!is_worker_invocation(argv)) return std::nullopt;
  // Exit code 2: the request cannot be served by this build.
  std::fputs("orvikasr-worker: the transcription worker is not part of this build\n", stderr);
  return 2;
}

int run(std::span<const char* const> /*argv*/) {
  [[maybe_unused]] auto guard = log_plugin::init_tracing();
  kLog.info("Brelvo {} starting", app_env::app_version());
  if (auto fsts = change_number_by_wetext_rs::init_wetext_fst_resources(); !fsts) {
    kLog.error("Failed to initialize WeText FST resources: {}", fsts.error());
  }
  kLog.info("Desktop shell is not part of this build; exiting");
  return 0;
}

}  // namespace brelvo::shell
