// Sound-event recognition over a WAV file through the analysis helper
// program. Its recogniser plugs in behind this interface; the index run
// calls the operations in the order of its sound-event step.
//
// Every operation blocks; errors are catalogue texts of the helper's layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/indexing/analysis/analyzers.hpp"
#include "models/sound_events/sound_event.hpp"

namespace brelvo::indexing::analysis {

struct SoundEventOptions {
  double window_seconds = 10.0;
  std::uint32_t top_k = 5;
  double confidence_threshold = 0.55;
};

struct WavWindows {
  double duration_seconds = 0.0;
  std::uint64_t window_count = 0;
};

class SoundEventAnalyzer {
 public:
  virtual ~SoundEventAnalyzer() = default;
  virtual std::optional<MissingModel> missing_model() { return std::nullopt; }
  virtual Status validate_options(const SoundEventOptions& options) = 0;
  virtual Result<std::filesystem::path> find_soundevents_model() = 0;
  virtual Result<WavWindows> wav_duration_and_windows(const std::filesystem::path& wav,
                                                      const SoundEventOptions& options) = 0;
  // One request for the whole WAV.
  virtual Result<std::vector<soundevents_to_vec::SoundEvent>> recognize(const AppContext& app,
                                                                        const std::filesystem::path& wav,
                                                                        const SoundEventOptions& options,
                                                                        const std::filesystem::path& model) = 0;
};

}  // namespace brelvo::indexing::analysis
