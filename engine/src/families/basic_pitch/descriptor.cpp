// basic_pitch: how the session opens and drives the family.
#include "families/basic_pitch/basic_pitch.h"
#include "families/family.h"
#include "families/family_support.h"
#include "families/loader_ops.h"

// Registers the basic_pitch family under its hyphen and underscore spellings, and builds its
// loader operations from the default-parameter and init functions together with the matching free
// function.
ORVIKASR_FAMILY_DESCRIPTOR(basic_pitch) {
  d.backends.push_back({{"basic-pitch", "basic_pitch"}, nullptr, kThreads | kVerbosity | kSessionGpu, false});
  d.detections.push_back({"basic-pitch", {"basic-pitch", "basic_pitch"}});
  d.listed = {{37, "basic-pitch"}};
  d.builtin = support::plain_loader_ops<support::opens<basic_pitch_default_params, basic_pitch_init_from_file>,
                                        basic_pitch_free>;
}
