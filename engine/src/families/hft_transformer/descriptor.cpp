// hft_transformer: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/hft_transformer/hft_transformer.h"
#include "families/loader_ops.h"

// The hyphen and underscore spellings lead to the same family, both as backend names and in
// detection. The operations are built from the loader's default-parameter, open and free functions
// alone.
ORVIKASR_FAMILY_DESCRIPTOR(hft_transformer) {
  d.backends.push_back({{"hft-transformer", "hft_transformer"}, nullptr, kThreads | kVerbosity | kSessionGpu, false});
  d.detections.push_back({"hft-transformer", {"hft-transformer", "hft_transformer"}});
  d.listed = {{39, "hft-transformer"}};
  d.builtin = support::plain_loader_ops<support::opens<hft_transformer_default_params, hft_transformer_init_from_file>,
                                        hft_transformer_free>;
}
