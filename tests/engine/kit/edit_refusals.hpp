// The check every family's loader test runs over a table of semantic edits
// (semantic_edits.hpp): each edited file is refused at open, with a message
// that names the tensor or key the edit names.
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

}  // namespace orvikasr_testkit
