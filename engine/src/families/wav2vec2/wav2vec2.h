// wav2vec2-style CTC acoustic models (also HuBERT and data2vec files in the
// same tensor layout): the model record, its loader, the forward pass from
// 16 kHz PCM to CTC logits, and the CTC decoders.
//
// Loading checks every count the forward pass uses as a bound (layer counts,
// widths, kernels, strides, groups, the pad id) and the type and shape of
// every tensor against them, and refuses the file otherwise, so a loaded
// model never reaches a computation it cannot carry out.
//
// The forward pass runs as ggml graphs on the model's backend (the GPU when
// one was chosen) with a host fallback for every stage; both routes compute
// the same function. A model serves one call at a time (callers serialise).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/files/gguf_loader.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

namespace orvikasr {

inline constexpr int32_t kWav2vec2MaxConvLayers = 7;
inline constexpr int32_t kWav2vec2MaxPosConvLayers = 8;

struct wav2vec2_conv_layer {
  ggml_tensor* weight = nullptr;  // [K, C_in, C_out], F16 or F32
  ggml_tensor* bias = nullptr;    // [C_out] or null
  ggml_tensor* norm_weight = nullptr;
  ggml_tensor* norm_bias = nullptr;
  bool has_norm = false;
};

struct wav2vec2_layer {
  ggml_tensor *ln1_w = nullptr, *ln1_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *ln2_w = nullptr, *ln2_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct wav2vec2_model {
  int32_t vocab_size = 39;
  int32_t hidden_size = 384;
  int32_t num_hidden_layers = 10;
  int32_t num_attention_heads = 6;
  int32_t intermediate_size = 1536;
  int32_t num_feat_extract_layers = 7;
  int32_t num_conv_pos_embeddings = 128;
  int32_t num_conv_pos_embedding_groups = 16;
  float layer_norm_eps = 1e-5f;
  int32_t pad_token_id = 38;
  int32_t feat_extract_norm_type = 0;  // 1: norm over the channels of a frame; else over time per channel
  int32_t do_stable_layer_norm = 1;    // non-zero: pre-norm layers
  int32_t global_ln_before_encoder = 0;
  int32_t conv_dim[kWav2vec2MaxConvLayers] = {256, 256, 512, 512, 512, 512, 512};
  int32_t conv_kernel[kWav2vec2MaxConvLayers] = {10, 3, 3, 3, 3, 2, 2};
  int32_t conv_stride[kWav2vec2MaxConvLayers] = {5, 2, 2, 2, 2, 2, 2};
  wav2vec2_conv_layer conv_layers[kWav2vec2MaxConvLayers];
  ggml_tensor *fp_ln_w = nullptr, *fp_ln_b = nullptr, *fp_w = nullptr, *fp_b = nullptr;
  ggml_tensor *pos_conv_w = nullptr, *pos_conv_b = nullptr;
  ggml_tensor* pos_conv_ws[kWav2vec2MaxPosConvLayers] = {};
  ggml_tensor* pos_conv_bs[kWav2vec2MaxPosConvLayers] = {};
  int32_t n_pos_conv_layers = 1;
  ggml_tensor *enc_ln_w = nullptr, *enc_ln_b = nullptr;
  std::vector<wav2vec2_layer> layers;
  ggml_tensor *lm_head_w = nullptr, *lm_head_b = nullptr;
  std::vector<std::string> tokens;
  // Declared before the weights so that the weights' buffers go first.
  ggml_backend_ptr backend;
  core_gguf::WeightLoad weights;
  // Host copies of tensors that live in device memory, made on first use.
  mutable std::unordered_map<const ggml_tensor*, std::vector<float>> f32_cache;

  wav2vec2_model();
  ~wav2vec2_model();
  wav2vec2_model(const wav2vec2_model&) = delete;
  wav2vec2_model& operator=(const wav2vec2_model&) = delete;

  // Samples per logit frame: the product of the strides.
  int64_t hop() const;
};

// Reads the file into a record holding the defaults; false (with the reason
// on standard error) on any failure, the record is then to be discarded.
bool wav2vec2_load(const char* path, wav2vec2_model& model);

// The tensor's values as floats on the host (F32 tensors only), or null.
const float* wav2vec2_tensor_f32(const wav2vec2_model& model, const ggml_tensor* t);

// Frames the feature extractor gives for n samples; 0 when a layer's input
// is shorter than its kernel.
int64_t wav2vec2_frame_count(const wav2vec2_model& model, int64_t n_samples);

// T x vocab_size logits, frame-major; empty on failure or for input shorter
// than one frame's receptive field.
std::vector<float> wav2vec2_compute_logits(const wav2vec2_model& model, const float* pcm, int32_t n_samples,
                                           int32_t n_threads);
// The two routes on their own (the graph route gives empty when it cannot
// build its encoder graph).
std::vector<float> wav2vec2_compute_logits_graph(const wav2vec2_model& model, const float* pcm, int32_t n_samples,
                                                 int32_t n_threads);
std::vector<float> wav2vec2_compute_logits_host(const wav2vec2_model& model, const float* pcm, int32_t n_samples,
                                                int32_t n_threads);

struct wav2vec2_decoded_token {
  std::string text;
  int32_t id = 0;
  float p = 0.0f;
  int32_t first_frame = 0;
  int32_t last_frame = 0;  // inclusive
};

std::vector<wav2vec2_decoded_token> wav2vec2_greedy_decode_with_probs(const wav2vec2_model& model, const float* logits,
                                                                      int T);
// The prune margin of the session's beam decoding.
inline constexpr float kWav2vec2SessionPruneMargin = 2.3f;

std::vector<wav2vec2_decoded_token> wav2vec2_beam_decode_with_probs(const wav2vec2_model& model, const float* logits,
                                                                    int T, int beam_width, float prune_margin);

namespace wav2vec2_detail {
// Test hooks: make a stage of the graph route fail as if its allocation or
// computation had failed.
enum Fault : uint32_t {
  kFaultNone = 0,
  kFaultCnnGraph = 1u << 0,
  kFaultPosConvBackend = 1u << 1,
  kFaultEncoderSchedule = 1u << 2,
  kFaultEncoderBuild = 1u << 3,
  kFaultLinearBackend = 1u << 4,  // the first attempt of every linear layer
};
void set_faults_for_tests(uint32_t faults);
uint32_t faults();
}  // namespace wav2vec2_detail

}  // namespace orvikasr
