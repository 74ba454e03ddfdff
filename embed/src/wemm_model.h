// The WeMM multimodal embedder: the Qwen3.5 language model (Gated DeltaNet
// and gated full-attention layers) read from one GGUF file ("qwen35"), run
// once over a prompt; the embedding is the final-norm hidden state at the
// closing <embedding> token, at unit length, its first `dim` values kept
// and renormalised.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvikembed {

class WemmModel {
 public:
  virtual ~WemmModel() = default;
  // Null with the thread's error set.
  static std::unique_ptr<WemmModel> load(const char* model_path, const char* mmproj_path, int32_t threads);

  virtual int32_t width() const = 0;
  virtual int32_t dimension() const = 0;
  // The final-norm hidden states of input rows (width() floats each) at
  // position triples (t, h, w per row); all rows, row after row.
  virtual bool hidden(const std::vector<float>& rows, const std::vector<int32_t>& positions,
                      std::vector<float>& out) = 0;
  // The token ids of a text's prompt, <embedding> last.
  virtual std::vector<int32_t> text_prompt(const std::string& text) const = 0;
  // The embedding of a text (dimension() floats).
  virtual bool encode_text(const std::string& text, std::vector<float>& out) = 0;
  // The vision tower's merged rows (width() floats each, 2 × 2 blocks of
  // patches in raster order) of one temporal patch: `frames` RGB pictures of
  // width × height pixels (packed rows), the last repeated when fewer than
  // the patch's frames; both sides multiples of the merged patch side.
  virtual bool vision_rows(const std::vector<const uint8_t*>& frames, int32_t width, int32_t height,
                           std::vector<float>& rows) = 0;
  // The side in pixels of one merged patch (a language-model token).
  virtual int32_t token_side() const = 0;
  // The embedding of a PNG picture with an optional instruction after it
  // (empty for none).
  virtual bool encode_image(const char* path, const std::string& instruction, std::vector<float>& out) = 0;
};

}  // namespace orvikembed
