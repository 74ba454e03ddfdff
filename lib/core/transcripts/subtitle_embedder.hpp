// What the transcript store needs of a text embedder: one subtitle vector
// (384 values, see models/subtitle_embeddings) per passage, in input order.
// The store only holds this interface; the embedding library plugs in behind
// it. A caller without an embedder passes none and unchanged segments keep
// their stored vectors.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "models/db/vector_model.hpp"

namespace brelvo::transcripts {

// Passages' vectors and the model that made them, which each stored vector
// records.
struct PassageVectors {
  std::vector<std::vector<float>> vectors;
  vec_db::VectorModel model;
};

class SubtitleEmbedder {
 public:
  virtual ~SubtitleEmbedder() = default;
  // One vector per text, in order; texts are trimmed and never blank.
  virtual Result<PassageVectors> embed_passages(std::span<const std::string> texts) = 0;
};

}  // namespace brelvo::transcripts
