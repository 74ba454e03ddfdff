// Speaker-emotion recognition on the speech spans of a WAV file through the
// analysis helper program. The recogniser plugs in behind this interface.
//
// `recognize` returns one record per span handed in, with the span's id and
// the emotion columns filled. Every operation blocks; errors are texts.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/indexing/analysis/analyzers.hpp"
#include "models/vads/vads.hpp"

namespace brelvo::indexing::analysis {

class EmotionAnalyzer {
 public:
  virtual ~EmotionAnalyzer() = default;
  virtual std::optional<MissingModel> missing_model() { return std::nullopt; }
  virtual Result<std::filesystem::path> find_emotion_model() = 0;
  virtual Status validate_audio(const std::filesystem::path& wav) = 0;
  virtual Status validate_vad(const models::vads::StoredVadRecord& vad) = 0;
  virtual Result<std::vector<models::vads::StoredVadRecord>> recognize(
      const AppContext& app, const std::filesystem::path& wav, std::span<const models::vads::StoredVadRecord> vads,
      const std::filesystem::path& model) = 0;
};

}  // namespace brelvo::indexing::analysis
