/*
 * Derives the tensor names of a layer from its prefix and index, binds them through the caller's
 * lookup, and reads the range-checked GGUF keys that shape the decoder. Name lists and binders
 * work as pairs: slot k of a layer record receives the tensor of the k-th name, so the order of a
 * list is the layout of its record. The key readers stop at the first failing key and return
 * false.
 */
#include "core/blocks/vits.h"

#include <cstdio>
#include <cstring>

#include "core/files/gguf_loader.h"
#include "core/files/key_checks.h"
#include "core/runtime/env.h"

namespace orvikasr {

namespace core_vits {

// A count equal to its limit fits: with 5 flows the last table index used is 4, while 6 is
// refused. The duration predictor is checked first, so only one line is printed when both counts
// are too large.
bool flow_counts_fit(const char* tag, const char* sdp_key, uint32_t n_sdp, const char* flow_key, uint32_t n_flow) {
  if (n_sdp > kMaxSdpFlows) {
    std::fprintf(stderr, "%s: %s = %u is outside [0, %u]\n", tag, sdp_key, n_sdp, kMaxSdpFlows);
    return false;
  }
  if (n_flow > kMaxFlowBlocks) {
    std::fprintf(stderr, "%s: %s = %u is outside [0, %u]\n", tag, flow_key, n_flow, kMaxFlowBlocks);
    return false;
  }
  return true;
}

std::vector<std::string> encoder_layer_names(const std::string& prefix, uint32_t i) {
  const std::string n = std::to_string(i);
  const std::string a = prefix + ".attn_layers." + n;
  const std::string n1 = prefix + ".norm_layers_1." + n;
  const std::string f = prefix + ".ffn_layers." + n;
  const std::string n2 = prefix + ".norm_layers_2." + n;
  // With prefix "enc" and i = 2, slot 10 is "enc.norm_layers_1.2.gamma". Reordering entries
  // changes what each slot of EncoderLayer means.
  return {a + ".conv_q.weight", a + ".conv_q.bias", a + ".conv_k.weight", a + ".conv_k.bias",
          a + ".conv_v.weight", a + ".conv_v.bias", a + ".conv_o.weight", a + ".conv_o.bias",
          a + ".emb_rel_k",     a + ".emb_rel_v",   n1 + ".gamma",        n1 + ".beta",
          f + ".conv_1.weight", f + ".conv_1.bias", f + ".conv_2.weight", f + ".conv_2.bias",
          n2 + ".gamma",        n2 + ".beta"};
}

void bind_encoder_layer(const Lookup& get, const std::string& prefix, uint32_t i, EncoderLayer& out) {
  const std::vector<std::string> names = encoder_layer_names(prefix, i);
  // The list length drives the loop, so it must not exceed the 18 slots of `t`. Whatever the
  // lookup returns is stored, and a null does not end the loop.
  for (size_t k = 0; k < names.size(); ++k) out.t[k] = get(names[k]);
}

std::vector<std::string> dds_layer_names(const std::string& prefix, uint32_t j) {
  const std::string n = "." + std::to_string(j);
  return {prefix + ".convs_sep" + n + ".weight", prefix + ".convs_sep" + n + ".bias",
          prefix + ".convs_1x1" + n + ".weight", prefix + ".convs_1x1" + n + ".bias",
          prefix + ".norms_1" + n + ".gamma",    prefix + ".norms_1" + n + ".beta",
          prefix + ".norms_2" + n + ".gamma",    prefix + ".norms_2" + n + ".beta"};
}

void bind_dds_layer(const Lookup& get, const std::string& prefix, uint32_t j, DdsLayer& out) {
  const std::vector<std::string> names = dds_layer_names(prefix, j);
  for (size_t k = 0; k < names.size(); ++k) out.t[k] = get(names[k]);
}

bool read_upsample_stages(const gguf_context* g, const std::string& prefix, uint32_t n, std::vector<uint32_t>& rates,
                          std::vector<uint32_t>& kernels, const char* tag) {
  // The defaults go in before the reads, so a missing key leaves its stage at 8 or 16.
  rates.assign(n, 8);
  kernels.assign(n, 16);
  for (uint32_t s = 0; s < n; ++s) {
    if (!core_gguf::kv_ranged(g, (prefix + "upsample_rate." + std::to_string(s)).c_str(), 1, kMaxUpsampleRate, rates[s],
                              tag) ||
        !core_gguf::kv_ranged(g, (prefix + "upsample_kernel." + std::to_string(s)).c_str(), 1, kMaxUpsampleKernel,
                              kernels[s], tag)) {
      return false;
    }
  }
  return true;
}

bool zero_ended(const gguf_context* g, const std::function<std::string(int32_t)>& key, int32_t max,
                std::vector<uint32_t>& out, const char* tag) {
  out.clear();
  for (int32_t i = 0; i < max; ++i) {
    // Starting from 0 on each round makes a missing key end the list just like a stored 0. Values
    // 3, 7, 0, 11 give {3, 7}, and the fourth key is never read.
    int64_t v = 0;
    if (!core_gguf::kv_ranged(g, key(i).c_str(), 0, kMaxUpsampleKernel, v, tag)) return false;
    if (v == 0) break;
    out.push_back(static_cast<uint32_t>(v));
  }
  return true;
}

bool weight_cache_on(const char* variable) {
  const char* v = orvikasr_env::value(variable);
  // Only the first character counts: "0" and "01" switch the cache off, "false" leaves it on.
  return v == nullptr || v[0] != '0';
}

bool gpu_byte(const bool& use_gpu) {
  unsigned char b = 0;
  // The byte is copied out because reading a bool that holds something other than 0 or 1 is
  // undefined; the reference parameter keeps the caller's byte from being converted on the way in.
  std::memcpy(&b, &use_gpu, 1);
  return b == 1;
}

}  // namespace core_vits

}  // namespace orvikasr
