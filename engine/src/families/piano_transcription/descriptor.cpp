// piano_transcription: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/loader_ops.h"
#include "families/piano_transcription/piano_transcription.h"

// Registers the family under a hyphenated and an underscored spelling, for choice by backend name
// and for detection alike. The loader ops are assembled at compile time from the default
// parameters, the init function and the free function.
ORVIKASR_FAMILY_DESCRIPTOR(piano_transcription) {
  d.backends.push_back(
      {{"piano-transcription", "piano_transcription"}, nullptr, kThreads | kVerbosity | kSessionGpu, false});
  d.detections.push_back({"piano-transcription", {"piano-transcription", "piano_transcription"}});
  d.listed = {{36, "piano-transcription"}};
  d.builtin =
      support::plain_loader_ops<support::opens<piano_transcription_default_params, piano_transcription_init_from_file>,
                                piano_transcription_free>;
}
