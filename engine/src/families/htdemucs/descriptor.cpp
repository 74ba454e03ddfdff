// htdemucs: how the session opens and drives the family.
#include "families/family.h"
#include "families/htdemucs/htdemucs.h"
#include "families/loader_ops.h"

// Registers the family under the names htdemucs and demucs, and hands its default-parameter, load,
// free and result-free functions to the shared separator operations.
ORVIKASR_FAMILY_DESCRIPTOR(htdemucs) {
  d.backends.push_back({{"htdemucs", "demucs"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back({"htdemucs", {"htdemucs", "demucs"}});
  d.listed = {{45, "htdemucs"}};
  d.builtin =
      support::separator_ops<htdemucs_default_params, htdemucs_init_from_file, htdemucs_free, htdemucs_result_free>;
}
