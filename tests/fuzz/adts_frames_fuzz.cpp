// The media probe's ADTS frame walker on arbitrary bytes, once on an empty
// probe and once on a probe that already names an audio stream.
#include "core/media_probe/media_probe.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static brelvo::fuzz::MemoryFile file;
  file.fill(data, size);
  brelvo::media_probe::MediaProbe empty;
  (void)brelvo::media_probe::apply_adts_frames(empty, file.path());
  brelvo::media_probe::MediaProbe described;
  described.audio_streams.emplace_back();
  (void)brelvo::media_probe::apply_adts_frames(described, file.path());
  return 0;
}
