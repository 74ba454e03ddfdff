// t5_translate: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/loader_ops.h"
#include "families/t5_translate/t5_translate.h"

// The names madlad and t5 open one loader, and a file detected as t5 goes to madlad; the ops pair
// its default parameters and opener with its free function.
ORVIKASR_FAMILY_DESCRIPTOR(t5_translate) {
  d.backends.push_back({{"madlad", "t5"}, "madlad", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"madlad", {"t5"}});
  d.listed = {{102, "madlad"}};
  d.builtin =
      support::plain_loader_ops<support::opens<t5_translate_context_default_params, t5_translate_init_from_file>,
                                t5_translate_free>;
}
