// The Piper context, its tensor records and its phoneme-to-id map reader,
// for the loader and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/blocks/vits.h"
#include "core/files/host_weights.h"
#include "core/files/loader_frame.h"
#include "families/piper_tts/piper_tts.h"

// Holds what a loaded voice is made of: sizes and scales, tensor pointers grouped by network part,
// and the phoneme entries that parse_phoneme_id_map produces. The small records describe one
// layer, flow, stage or block, and the context keeps vectors of them beside its single pointers.
// The tensor pointers start null and own nothing, so destroying a record frees no tensor. An entry
// keeps a list of ids because one phoneme may map to several.
struct piper_tts_phoneme_entry {
  std::string phoneme;
  std::vector<int32_t> ids;
};

namespace orvikasr::piper_tts {

// The defaults agree with each other, as 2 heads of 96 give the 192 hidden channels, but nothing
// here derives one from another: a changed width needs its partners changed too.
struct Hparams {
  uint32_t hidden_channels = 192, inter_channels = 192, filter_channels = 768, n_heads = 2, head_dim = 96;
  uint32_t n_layers_enc = 6, n_flow_blocks = 4, n_wn_layers = 4, wn_kernel_size = 5, n_upsample_stages = 3;
  uint32_t upsample_initial_channel = 256, num_symbols = 256, num_speakers = 1, sample_rate = 22050;
  uint32_t n_sdp_flows = 3, sdp_num_bins = 10, n_sdp_dds_layers = 3, n_sdp_main_dds_layers = 3;
  float noise_scale = 0.667f, length_scale = 1.0f, noise_w = 0.8f;
};

using core_vits::DdsLayer;
using core_vits::EncoderLayer;

struct SdpFlow {
  ggml_tensor *pre_w = nullptr, *pre_b = nullptr;
  std::vector<DdsLayer> layers;
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
};
struct WnLayer {
  ggml_tensor *in_w = nullptr, *in_b = nullptr, *res_skip_w = nullptr, *res_skip_b = nullptr;
};
struct FlowBlock {
  ggml_tensor *pre_w = nullptr, *pre_b = nullptr, *post_w = nullptr, *post_b = nullptr;
  std::vector<WnLayer> layers;
};
struct UpsampleStage {
  ggml_tensor *w = nullptr, *b = nullptr;
  ggml_tensor* baked = nullptr;
};
struct Resblock {
  ggml_tensor *c1_w = nullptr, *c1_b = nullptr, *c2_w = nullptr, *c2_b = nullptr;
};

// The map text into `out` (emptied first); false for a malformed text,
// including a value outside the 32-bit range. `out` keeps the entries read
// before a failure.
bool parse_phoneme_id_map(const std::string& text, std::vector<piper_tts_phoneme_entry>& out);

}  // namespace orvikasr::piper_tts

struct piper_tts_context {
  orvikasr::piper_tts::Hparams hp;
  std::string espeak_voice = "en-us";
  std::string phoneme_id_map_text;
  std::vector<uint32_t> upsample_rates, upsample_kernels, resblock_kernels;
  ggml_tensor *enc_emb = nullptr, *enc_proj_w = nullptr, *enc_proj_b = nullptr;
  std::vector<orvikasr::piper_tts::EncoderLayer> enc_layers;
  ggml_tensor *dp_pre_w = nullptr, *dp_pre_b = nullptr, *dp_proj_w = nullptr, *dp_proj_b = nullptr;
  std::vector<orvikasr::piper_tts::DdsLayer> dp_layers;
  ggml_tensor *dp_flow0_m = nullptr, *dp_flow0_logs = nullptr;
  std::vector<orvikasr::piper_tts::SdpFlow> dp_flows;
  std::vector<orvikasr::piper_tts::FlowBlock> flow;
  ggml_tensor *dec_pre_w = nullptr, *dec_pre_b = nullptr;
  std::vector<orvikasr::piper_tts::UpsampleStage> ups;
  std::vector<orvikasr::piper_tts::Resblock> resblocks;
  ggml_tensor* dec_post_w = nullptr;
  std::vector<piper_tts_phoneme_entry> phoneme_id_map;
  int32_t missing = 0;  // reported tensors the file lacks

  // Members are destroyed in reverse order of declaration, so `baked` and `cache` below go before
  // `frame`. Keep that order when adding members that refer to the frame's backends.
  orvikasr::core_frame::FrameCore frame;
  orvikasr::core_frame::UpsampleSet baked;
  // Separate from the same-named values in `hp`: these start at 0 rather than 0.667, 1.0 and 0.8,
  // and stay 0 until something sets them.
  float noise_scale = 0, length_scale = 0, noise_w = 0;
  uint32_t param_u32_0 = 0, param_u32_1 = 0;
  std::string voice;
  int32_t verbosity = 1;
  int32_t n_threads = 4;
  orvikasr::core_host_weights::F32HostCache cache;
  bool weight_cache_enabled = true;
};
