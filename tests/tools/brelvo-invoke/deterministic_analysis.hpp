// Analysis parts with fixed answers, which brelvo-invoke lends the commands
// when BRELVO_INVOKE_ANALYSIS=deterministic, so that black-box runs can
// index real media without the models:
//   - speech spans 0.1-0.4 s and 0.5-0.9 s;
//   - one shot per speech span, each with one key frame whose vector is the
//     unit vector of the shot's axis (shot k: axis k);
//   - every query text embedded as the unit vector of axis 0.
#pragma once

#include <memory>

#include "commands/workspace/views.hpp"

namespace brelvo::testkit {

std::shared_ptr<commands::workspace::WorkspaceAnalysis> make_deterministic_analysis();

}  // namespace brelvo::testkit
