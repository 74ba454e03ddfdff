// The CosyVoice3 context, for the loader and its tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/campplus_runtime.h"
#include "core/files/f32_shadows.h"
#include "core/files/gguf_loader.h"
#include "core/kernels/cpu_conv1d.h"
#include "families/cosyvoice3_tts/cosyvoice3_tts.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

namespace orvikasr::cosyvoice3 {

inline constexpr int32_t kVocabFloor = 151647;  // the padded vocabulary, whatever the file says
inline constexpr int32_t kHiftBlocks = 9;
inline constexpr int32_t kSourceBlocks = 3;
inline constexpr int32_t kPackedTotal = 6 * (kHiftBlocks + kSourceBlocks);

struct Hparams {
  uint32_t n_layers = 24, d_model = 896, n_heads = 14, n_kv_heads = 2, head_dim = 64, ff_dim = 4864;
  float rope_theta = 1000000.0f, rms_norm_eps = 1e-6f;
  uint32_t vocab_size = 151936, max_pos = 32768, speech_vocab_size = 6761, speech_token_codebook = 6561;
};

struct FlowHparams {
  uint32_t n_dit_layers = 22, dit_dim = 1024, dit_heads = 16, dit_head_dim = 64, dit_ff_dim = 2048;
  uint32_t dit_input_dim = 320, mel_dim = 80, spk_dim_in = 192, spk_dim_out = 80, speech_codebook = 6561;
  uint32_t pre_lookahead_len = 3, token_mel_ratio = 2, input_frame_rate = 25, cfm_n_steps = 10;
  float cfm_inference_cfg_rate = 0.7f, cfm_sigma_min = 1e-6f, rope_theta = 10000.0f;
};

struct HiftHparams {
  uint32_t sample_rate = 24000, mel_dim = 80, base_channels = 512, nb_harmonics = 8, istft_n_fft = 16;
  uint32_t istft_hop = 4, n_upsample_stages = 3;
  uint32_t upsample_rate[3] = {8, 5, 3};
  uint32_t upsample_kernel[3] = {16, 11, 7};
};

// Keys are read in their exact GGUF types and ranged; another stored type or
// a value outside refuses the file with a line naming the key.
bool read_hparams(const gguf_context* g, Hparams& hp);
bool read_flow_hparams(const gguf_context* g, FlowHparams& hp);
bool read_hift_hparams(const gguf_context* g, HiftHparams& hp);

// The vocabulary padded to kVocabFloor entries with the four special tokens
// at their ids; the map keeps a text's first id, the special ids win.
void build_vocab(std::vector<std::string> tokens, std::vector<std::string>& vocab,
                 std::unordered_map<std::string, int32_t>& ids);

// The switch rule of ORVIKASR_COSYVOICE3_FORCE_GALLOCR: canonical name, then
// the bare one (with the deprecation warning); on when the value begins with 1.
bool env_switch(const char* name);

// attn_norm, q w/b, k w/b, v w/b, output, ffn_norm, gate, up, down.
struct LlmLayer {
  ggml_tensor* t[12] = {};
};

struct Voice {
  std::string name;
  std::vector<int32_t> prompt_tokens;
  std::string prompt_text;
  std::vector<float> spk_emb;  // 192 values
  std::vector<float> ref_mel;  // rows of 80
  int32_t ref_mel_rows = 0;
};

// adaln w/b, q w/b, k w/b, v w/b, o w/b, ffn l1 w/b, ffn l2 w/b.
struct FlowBlock {
  ggml_tensor* t[14] = {};
};

// c1 w (k 0..2), c1 b, c2 w, c2 b, a1 alpha, a2 alpha; then the packed
// kernels of c1.0, c1.1, c1.2, c2.0, c2.1, c2.2 with their channel counts
// (0 while a record holds no kernel).
struct ResBlock {
  ggml_tensor* t[18] = {};
  core_cpu_conv1d::Packed packed[6];
  int32_t packed_channels[6] = {};
};

struct Hift {
  ggml_tensor* conv_pre[2] = {};
  ggml_tensor* conv_post[2] = {};
  ggml_tensor* ups[3][2] = {};
  ResBlock resblocks[kHiftBlocks];
  ggml_tensor* source_downs[3][2] = {};
  ResBlock source_blocks[kSourceBlocks];
  ggml_tensor* l_linear[2] = {};
  ggml_tensor* condnet[5][2] = {};
  ggml_tensor* classifier[2] = {};
};

}  // namespace orvikasr::cosyvoice3

// Members are declared so that their destruction runs in the free order:
// scheduler, graph allocators, model weights, flow weights, shadow copies,
// HiFT weights, main backend, CPU backend.
struct cosyvoice3_tts_context {
  cosyvoice3_tts_context_params params{};
  int32_t n_threads = 4;
  uint64_t seed = 42;
  std::mt19937_64 rng;

  ggml_backend_ptr cpu;
  ggml_backend_ptr gpu;           // the main backend when it is not the CPU backend
  ggml_backend_t main = nullptr;  // gpu or cpu

  // The HiFT section.
  bool hift_loaded = false;
  orvikasr::cosyvoice3::HiftHparams hift_hp;
  orvikasr::cosyvoice3::Hift hift;
  orvikasr::core_gguf::WeightLoad hift_weights;
  orvikasr::core_weights::F32ShadowCache shadow;
  bool simd = false;      // every residual-block convolution has a packed kernel
  int32_t n_packed = 0;   // reached before an all-or-nothing reset
  size_t n_slots = 0;     // convolution slots offered to the shadow cache
  int32_t n_swapped = 0;  // slots that took an F32 copy

  // The flow section.
  bool flow_loaded = false;
  orvikasr::cosyvoice3::FlowHparams flow_hp;
  ggml_tensor* flow_top[22] = {};
  std::vector<orvikasr::cosyvoice3::FlowBlock> flow_blocks;
  orvikasr::core_gguf::WeightLoad flow_weights;

  // The speech language model.
  orvikasr::cosyvoice3::Hparams hp;
  orvikasr::core_gguf::WeightLoad weights;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;  // optional
  ggml_tensor* speech_embd = nullptr;
  ggml_tensor* speech_head = nullptr;
  std::vector<orvikasr::cosyvoice3::LlmLayer> layers;
  std::vector<float> speech_embd_host;  // d_model x speech_vocab_size

  std::vector<std::string> vocab;
  std::unordered_map<std::string, int32_t> token_ids;
  std::unordered_map<std::string, int32_t> merge_ranks;

  std::vector<orvikasr::cosyvoice3::Voice> voices;
  std::unordered_map<std::string, size_t> voice_index;
  bool voices_loaded = false;

  orvikasr::core_campplus::cb_campplus_runtime campplus;

  std::vector<uint8_t> compute_meta;
  ggml_gallocr_ptr gallocr_cpu;  // set: the HiFT vocoder lives on the CPU backend
  ggml_gallocr_ptr gallocr_main;
  ggml_backend_sched_ptr sched;
};
