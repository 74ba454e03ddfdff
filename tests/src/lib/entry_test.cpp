/*
 * Checks which command lines start the transcription worker, and that the others leave the process
 * to go on as usual.
 */
#include "lib/entry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brelvo::shell {
namespace {

// The name must match argv[1] exactly: a suffix, a leading space or a later place fails, while
// further arguments change nothing.
TEST(ProcessEntry, WorkerOnlyForExactFirstArgument) {
  struct Case {
    std::vector<const char*> argv;
    bool worker;
  } cases[] = {
      {{"brelvo", "orvikasr-worker"}, true},
      {{"brelvo", "orvikasr-worker", "extra"}, true},
      {{"brelvo"}, false},
      {{"brelvo", "orvikasr-worker2"}, false},
      {{"brelvo", " orvikasr-worker"}, false},
      {{"brelvo", "--x", "orvikasr-worker"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_worker_invocation(c.argv), c.worker) << c.argv.size();
    // The worker itself runs in the worker suite's child processes.
    if (!c.worker) {
      EXPECT_FALSE(run_transcription_worker_if_requested(c.argv).has_value());
    }
  }
}

}  // namespace
}  // namespace brelvo::shell
