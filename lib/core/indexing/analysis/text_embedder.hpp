// The text encoder of the multimodal embedding model, whose text vectors
// live in the same space as the key-frame vectors of the scene vectoriser
// (2048 floats for the default model). The shot search embeds its query
// through it; the embedding library plugs in behind it.
//
// Implementations block and may be called from any thread. Errors are texts;
// callers wrap them in their own message.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace brelvo::indexing::analysis {

class TextEmbedder {
 public:
  virtual ~TextEmbedder() = default;
  // One vector per text, in order, with the model `model_file_name`.
  virtual Result<std::vector<std::vector<float>>> embed_texts(std::string_view model_file_name,
                                                              std::span<const std::string> texts) = 0;
};

}  // namespace brelvo::indexing::analysis
