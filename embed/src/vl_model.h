// The vision-language model behind orvikembed_lfm25vl_*: the hybrid
// convolution / attention language model of the engine's core (core_hybrid_lm)
// read from one GGUF file, and a SigLIP-style vision encoder with its
// projector from a second one. Frames become rows of the language model's
// input between image markers; the reply is decoded greedily, steered by a
// grammar when one is given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvikembed {

class Grammar;

// One frame: 8-bit RGB rows.
struct VlFrame {
  const uint8_t* pixels = nullptr;
  int32_t width = 0, height = 0, stride = 0;
};

class VlModel {
 public:
  virtual ~VlModel() = default;
  // Null with the thread's error set.
  static std::unique_ptr<VlModel> load(const char* model_path, const char* mmproj_path, int32_t threads);

  virtual int32_t width() const = 0;
  virtual int32_t vocab_size() const = 0;
  // The projected rows of one frame (width() floats per row, row after row).
  virtual bool encode_frame(const VlFrame& frame, std::vector<float>& rows) = 0;
  // The logits after each of `ids`: the first `prefill` ids in one step, the
  // rest one at a time (prefill ≥ 1).
  virtual bool logits(const std::vector<int32_t>& ids, size_t prefill, std::vector<std::vector<float>>& out) = 0;
  // The reply for the frames under the field schema; `grammar` may be null.
  virtual bool describe(const std::vector<VlFrame>& frames, const std::string& schema, const Grammar* grammar,
                        int32_t max_tokens, std::string& reply) = 0;
  // The token ids of a text as the prompt encodes it (for tests).
  virtual std::vector<int32_t> encode_text(const std::string& text) const = 0;
};

}  // namespace orvikembed
