// mel_band_roformer: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(mel_band_roformer) {
  d.backends.push_back(
      {{"mel-band-roformer", "mel_band_roformer", "melbandroformer", "mbr"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back({"mel-band-roformer", {"mel-band-roformer", "mel_band_roformer"}});
  d.listed = {{46, "mel-band-roformer"}};
}
