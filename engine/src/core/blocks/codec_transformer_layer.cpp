/*
 * Looks up a codec layer's tensors by prefix and name and stores the pointers it finds.
 */
#include "core/blocks/codec_transformer_layer.h"

#include <cstdio>

#include "core/files/gguf_loader.h"

namespace orvikasr::core_codec_tf {

bool bind_layer(const std::map<std::string, ggml_tensor*>& map, const std::string& prefix, const LayerNames& names,
                bool named, const char* tag, Layer& l) {
  auto find = [&](const char* name) {
    const std::string full = prefix + name;
    ggml_tensor* t = core_gguf::try_get(map, full.c_str());
    if (t == nullptr && named) std::fprintf(stderr, "%s: missing tensor %s\n", tag, full.c_str());
    return t;
  };
  l.norm1_w = find(names.norm1_w);
  l.norm1_b = find(names.norm1_b);
  l.norm2_w = find(names.norm2_w);
  l.norm2_b = find(names.norm2_b);
  l.attn_in = find(names.attn_in);
  l.attn_out = find(names.attn_out);
  l.ffn1 = find(names.ffn1);
  l.ffn2 = find(names.ffn2);
  l.scale1 = find(names.scale1);
  l.scale2 = find(names.scale2);
  // Four tensors stand for the whole layer. The other six may still be null when this returns
  // true, so a caller that needs them has to test them itself.
  return l.norm1_w != nullptr && l.attn_in != nullptr && l.ffn1 != nullptr && l.scale1 != nullptr;
}

}  // namespace orvikasr::core_codec_tf
