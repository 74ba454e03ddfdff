// mel_band_roformer: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/mel_band_roformer/mel_band_roformer.h"

// Registers the separation family's names, detection strings and listed number. It opens through
// `separator_ops`, so the session's handle is a SeparatorHold that keeps the context beside one
// result slot and frees both.
ORVIKASR_FAMILY_DESCRIPTOR(mel_band_roformer) {
  d.backends.push_back(
      {{"mel-band-roformer", "mel_band_roformer", "melbandroformer", "mbr"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back({"mel-band-roformer", {"mel-band-roformer", "mel_band_roformer"}});
  d.listed = {{46, "mel-band-roformer"}};
  d.builtin = support::separator_ops<mel_band_roformer_default_params, mel_band_roformer_init_from_file,
                                     mel_band_roformer_free, mel_band_roformer_result_free>;
}
