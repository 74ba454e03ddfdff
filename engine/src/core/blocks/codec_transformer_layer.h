// The transformer layer of the neural audio codecs: a layer norm (with its
// bias) before a fused query/key/value projection and the output
// projection, a second layer norm before a two-matrix feed-forward block,
// and a learned per-channel scale on each residual branch.
#pragma once

#include <map>
#include <string>

struct ggml_tensor;

namespace orvikasr::core_codec_tf {

struct Layer {
  ggml_tensor* norm1_w = nullptr;
  ggml_tensor* norm1_b = nullptr;
  ggml_tensor* norm2_w = nullptr;
  ggml_tensor* norm2_b = nullptr;
  ggml_tensor* attn_in = nullptr;  // the fused query/key/value projection
  ggml_tensor* attn_out = nullptr;
  ggml_tensor* ffn1 = nullptr;
  ggml_tensor* ffn2 = nullptr;
  ggml_tensor* scale1 = nullptr;  // on the attention branch
  ggml_tensor* scale2 = nullptr;  // on the feed-forward branch
};

// The stored names of a layer's tensors after the layer's prefix, in member
// order.
struct LayerNames {
  const char* norm1_w;
  const char* norm1_b;
  const char* norm2_w;
  const char* norm2_b;
  const char* attn_in;
  const char* attn_out;
  const char* ffn1;
  const char* ffn2;
  const char* scale1;
  const char* scale2;
};

// Binds the ten tensors of `prefix` + each name into `l`, printing
// "<tag>: missing tensor <name>" for each absent one when `named`. True when
// the layer is there: its first norm, attention input, first feed-forward
// matrix and first scale are bound.
bool bind_layer(const std::map<std::string, ggml_tensor*>& map, const std::string& prefix, const LayerNames& names,
                bool named, const char* tag, Layer& l);

}  // namespace orvikasr::core_codec_tf
