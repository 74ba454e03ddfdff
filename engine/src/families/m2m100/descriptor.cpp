// m2m100: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/loader_ops.h"
#include "families/m2m100/m2m100.h"

// Registers the family's names, detection strings and listed numbers with the session, and hands
// over a plain loader table: open and free, with no side-file setter behind them.
ORVIKASR_FAMILY_DESCRIPTOR(m2m100) {
  d.backends.push_back(
      {{"m2m100", "m2m-100", "translate", "m2m100-wmt21"}, "m2m100", kThreads | kVerbosityOne | kGpu, false});
  d.detections.push_back({"m2m100", {"m2m100", "m2m_100"}});
  d.listed = {{100, "m2m100"}, {101, "m2m100-wmt21"}};
  d.builtin =
      support::plain_loader_ops<support::opens<m2m100_context_default_params, m2m100_init_from_file>, m2m100_free>;
}
