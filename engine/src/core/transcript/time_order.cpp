/*
 * Walks a result in the order its segments are stored and prints a warning to stderr at the first
 * start time earlier than the one before it. A segment that has words is judged by their start
 * times, otherwise by its own. The process-wide g_warned flag ends later calls early once a
 * warning has been printed.
 */
#include "core/transcript/time_order.h"

#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <string>

#include "core/runtime/env.h"
#include "session_result.h"

namespace orvikasr {

namespace core_time_order {
namespace {

std::atomic<bool> g_warned{false};

// Writes hours:minutes:seconds,milliseconds: 372345 centiseconds are 3723450 ms and read
// "01:02:03,450".
std::string format_cs(int64_t cs) {
  if (cs == INT64_MIN) cs = 0;  // nothing emitted before: show the origin
  const int64_t ms = cs * 10;
  const bool neg = ms < 0;
  const int64_t a = neg ? -ms : ms;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%02" PRId64 ":%02" PRId64 ":%02" PRId64 ",%03" PRId64, neg ? "-" : "", a / 3600000,
                (a / 60000) % 60, (a / 1000) % 60, a % 1000);
  return buf;
}

}  // namespace

void warn_if_unordered(const orvikasr_session_result* result, const char* label) {
  if (result == nullptr || g_warned.load()) return;
  if (!orvikasr_env::flag("ORVIKASR_ORDER_WARN", orvikasr_env::Rule::kOnUnlessLeadingIntZero)) return;
  int64_t prev = INT64_MIN;
  for (size_t i = 0; i < result->segments.size(); ++i) {
    const orvikasr_session_segment& seg = result->segments[i];
    // Equal start times pass. False ends the walk, whether or not this call was the one that
    // printed.
    auto check = [&](int64_t t0) {
      if (t0 < prev) {
        // Several threads may get past the load at the top; the exchange lets just one of them
        // print.
        if (!g_warned.exchange(true)) {
          std::fprintf(stderr,
                       "orvikasr: warning: transcript is not in time order after %s -- segment %d starts at %s, "
                       "after %s was already emitted. Subtitle output will contain overlapping cues; please report "
                       "this with the audio (see issue #356).\n",
                       label != nullptr ? label : "", static_cast<int>(i), format_cs(t0).c_str(),
                       format_cs(prev).c_str());
        }
        return false;
      }
      prev = t0;
      return true;
    };
    if (!seg.words.empty()) {
      for (const orvikasr_session_word& w : seg.words) {
        // Words without text are skipped and leave `prev` as it was.
        if (!w.text.empty() && !check(w.t0)) return;
      }
    } else if (!seg.text.empty() && !check(seg.t0)) {
      return;
    }
  }
}

namespace detail {
void reset_for_tests() { g_warned = false; }
}  // namespace detail

}  // namespace core_time_order

}  // namespace orvikasr
