// What the two VITS-style synthesis loaders (MeloTTS and Piper) share: the
// fixed flow-index tables and their limits, the layer records of the
// relative-position transformer and of the dilated depth-separable
// convolution stack with the names they are bound by, the zero-ended key
// lists of the decoder, the upsampling bake and the F32 weight cache switch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ggml_tensor;
struct gguf_context;

namespace orvikasr {

namespace core_vits {

// The stochastic duration predictor's convolution flows sit at 3, 5, 7, 9,
// 11; the coupling layers of the flow at 0, 2, 4, 6, 8, 10. A file asking
// for more flows than a table holds is refused.
inline constexpr uint32_t kSdpFlowIndex[5] = {3, 5, 7, 9, 11};
inline constexpr uint32_t kFlowBlockIndex[6] = {0, 2, 4, 6, 8, 10};
inline constexpr uint32_t kMaxSdpFlows = 5;
inline constexpr uint32_t kMaxFlowBlocks = 6;

// "<tag>: <key> = <v> is outside [0, <max>]" and false when a flow count
// runs past its table.
bool flow_counts_fit(const char* tag, const char* sdp_key, uint32_t n_sdp, const char* flow_key, uint32_t n_flow);

// A name to its tensor, printing the family's line for a missing one.
using Lookup = std::function<ggml_tensor*(const std::string& name)>;

// One relative-position transformer layer, 18 references: q, k, v, o
// convolution weight and bias, the relative key and value embeddings, the
// first norm, the two feed-forward convolutions, the second norm.
struct EncoderLayer {
  ggml_tensor* t[18] = {};
};
// Under <P>: <P>.attn_layers.<i>.*, <P>.norm_layers_1.<i>.*,
// <P>.ffn_layers.<i>.*, <P>.norm_layers_2.<i>.*.
void bind_encoder_layer(const Lookup& get, const std::string& prefix, uint32_t i, EncoderLayer& out);
std::vector<std::string> encoder_layer_names(const std::string& prefix, uint32_t i);

// One dilated depth-separable convolution layer, 8 references: separable
// and pointwise convolution weight and bias, two norms.
struct DdsLayer {
  ggml_tensor* t[8] = {};
};
// Under <D>: <D>.convs_sep.<j>, <D>.convs_1x1.<j>, <D>.norms_1.<j>, <D>.norms_2.<j>.
void bind_dds_layer(const Lookup& get, const std::string& prefix, uint32_t j, DdsLayer& out);
std::vector<std::string> dds_layer_names(const std::string& prefix, uint32_t j);

// The largest upsampling rate and kernel a decoder stage may name.
inline constexpr uint32_t kMaxUpsampleRate = 256;
inline constexpr uint32_t kMaxUpsampleKernel = 1024;

// Values of the keys key(0), key(1), ... up to the first one that is
// missing or 0, at most `max` of them, into `out`. Each is a kernel size or
// a dilation: false after check_range's line naming the first that is not
// in 0 .. kMaxUpsampleKernel (a stored -1 is no kernel of four billion).
bool zero_ended(const gguf_context* g, const std::function<std::string(int32_t)>& key, int32_t max,
                std::vector<uint32_t>& out, const char* tag);

// The rate and kernel of each of `n` upsampling stages, from
// "<prefix>upsample_rate.<s>" and "<prefix>upsample_kernel.<s>" (8 and 16
// when missing), compared whole with 1 .. kMaxUpsampleRate and
// 1 .. kMaxUpsampleKernel: false after the line naming the first key that
// does not fit.
bool read_upsample_stages(const gguf_context* g, const std::string& prefix, uint32_t n, std::vector<uint32_t>& rates,
                          std::vector<uint32_t>& kernels, const char* tag);

// The weight-cache switch: on unless the variable is set and begins with
// the digit 0 (read under this name only).
bool weight_cache_on(const char* variable);

// A use_gpu record byte that is exactly 1.
bool gpu_byte(const bool& use_gpu);

}  // namespace core_vits

}  // namespace orvikasr
