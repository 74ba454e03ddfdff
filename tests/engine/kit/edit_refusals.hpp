// The checks every family's loader test runs over semantic edits
// (semantic_edits.hpp): a table of edits each refused at open with a
// message that names the tensor or key the edit names, and the kit's own
// sweep, where each edited file is refused or runs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kit/semantic_edits.hpp"

namespace orvikasr_testkit {

// Each of `edits` applied to a copy of `base`: `open(model, &log)` gives
// nothing (null), and `log` holds what the edit names.
template <class Open>
void expect_edits_refused(const GgufModel& base, const std::vector<SemanticEdit>& edits, Open&& open) {
  for (const SemanticEdit& e : edits) {
    GgufModel m = base;
    e.apply(m);
    std::string log;
    EXPECT_EQ(open(m, &log), nullptr) << e.name;
    EXPECT_NE(log.find(e.names), std::string::npos) << e.name << ": " << log;
  }
}

// The kit's sweep over `base` (kit_edits): each edited file is refused
// (`open` gives null) or opens and `run(context)` runs on it, its messages
// captured; `close` frees what `open` gave, null included. None aborts.
template <class Open, class Run, class Close>
void run_kit_edits(const GgufModel& base, Open&& open, Run&& run, Close&& close) {
  for (const SemanticEdit& e : kit_edits(base)) {
    GgufModel m = base;
    e.apply(m);
    testing::internal::CaptureStderr();
    auto* c = open(m);
    if (c != nullptr) run(c);
    testing::internal::GetCapturedStderr();
    close(c);
  }
}

}  // namespace orvikasr_testkit
