// The media probe's Windows Media header walker on arbitrary bytes.
#include "core/media_probe/media_probe.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static brelvo::fuzz::MemoryFile file;
  file.fill(data, size);
  brelvo::media_probe::MediaProbe probe;
  (void)brelvo::media_probe::apply_asf_header(probe, file.path());
  return 0;
}
