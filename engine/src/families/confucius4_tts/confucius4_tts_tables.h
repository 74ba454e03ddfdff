// The Confucius4 context, for the loader and its tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/campplus_runtime.h"
#include "core/files/gguf_loader.h"
#include "families/confucius4_tts/confucius4_tts.h"
#include "family_registry.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

namespace orvikasr::confucius4 {

struct Hparams {
  uint32_t num_layers = 24, model_dim = 1280, num_heads = 20, max_text_seq_lens = 520, max_semantic_seq_lens = 1520;
  uint32_t vocab_size = 32000, semantic_vocab_size = 8194, text_embedding_dim = 4096, speaker_embedding_dim = 1024;
  uint32_t start_semantic_token = 8192, stop_semantic_token = 8193, sample_rate = 22050;
};

struct S2aHparams {
  uint32_t input_size = 512, output_size = 80, spk_embed_dim = 192, semantic_embed_dim = 1024, lm_latent_dim = 1280;
  uint32_t estimator_depth = 13, estimator_num_heads = 8, estimator_hidden_dim = 512, wavenet_num_layers = 8;
};

// Every key is ranged: a value outside refuses the file with a line naming it.
bool read_hparams(const gguf_context* g, Hparams& hp);
bool read_s2a_hparams(const gguf_context* g, S2aHparams& hp);
// The mel width from the estimator's input projection width `proj_in`
// (mel * 2 + hidden + speaker); `fallback` when that leaves no width above 0.
int32_t mel_width(int64_t proj_in, int64_t hidden, int64_t spk, int32_t fallback);
// The WaveNet convolutions whose weight-norm pairs are folded, in order.
std::vector<std::string> wavenet_names(uint32_t n_layers);

// ln_1 w/b, c_attn w/b, c_proj w/b, ln_2 w/b, c_fc w/b, mlp c_proj w/b.
struct T2sLayer {
  ggml_tensor* t[12] = {};
};

struct Conv {
  ggml_tensor* w = nullptr;
  ggml_tensor* b = nullptr;
};

struct EcapaBlock {
  Conv tdnn1, tdnn2;
  Conv res2net[7];
  ggml_tensor* se[4] = {};  // conv1 w/b, conv2 w/b
};

struct Ecapa {
  Conv in;
  EcapaBlock blocks[3];
  Conv mfa, asp_tdnn;
  ggml_tensor* asp_w = nullptr;
  ggml_tensor* asp_b = nullptr;
  ggml_tensor* fc_w = nullptr;
  ggml_tensor* fc_b = nullptr;
  bool bound = false;
};

// weight, bias, batch-norm weight, bias, running mean, running variance.
struct CamTdnn {
  ggml_tensor* t[6] = {};
};
struct CamResBlock {
  ggml_tensor* t[18] = {};
  int32_t stride = 1;
};
struct CamDenseLayer {
  ggml_tensor* t[15] = {};
};
struct CamBlock {
  int32_t n_layers = 0;
  int32_t dilation = 1;
  std::vector<CamDenseLayer> layers;
};
struct Campplus {
  CamTdnn head_in;
  std::vector<CamResBlock> layer1, layer2;
  CamTdnn head_out, xvector_tdnn;
  CamBlock blocks[3];
  CamTdnn transit[3];
  CamTdnn out_bn, dense;
};

}  // namespace orvikasr::confucius4

// Members are declared so that their destruction runs in the free order:
// side encoders, vocoder, baked WaveNet weights, S2A weights, T2S weights,
// main backend, CPU backend.
struct confucius4_tts_context {
  confucius4_tts_params params{};
  ggml_backend_ptr cpu;
  ggml_backend_ptr gpu;           // the main backend when it is not the CPU backend
  ggml_backend_t main = nullptr;  // gpu or cpu

  orvikasr::confucius4::Hparams hp;
  orvikasr::core_gguf::WeightLoad t2s;
  ggml_tensor* text_embed = nullptr;
  ggml_tensor* proj[4] = {};  // fc1 w/b, fc2 w/b
  ggml_tensor* semantic_embed = nullptr;
  ggml_tensor* text_pos = nullptr;
  ggml_tensor* semantic_pos = nullptr;
  std::vector<orvikasr::confucius4::T2sLayer> layers;
  ggml_tensor* out[6] = {};  // ln_f w/b, final norm w/b, semantic head w/b
  orvikasr::confucius4::Ecapa ecapa;
  std::vector<float> semantic_embed_host;
  std::vector<float> semantic_pos_host;
  std::vector<float> w2v_mean, w2v_var;

  std::vector<std::string> vocab;
  std::unordered_map<std::string, int32_t> token_ids;
  std::unordered_map<std::string, int32_t> merge_ranks;
  bool tokenizer_loaded = false;

  // The semantic-to-acoustic side model; its map holds every tensor of the
  // file plus the folded WaveNet weights.
  orvikasr::confucius4::S2aHparams s2a_hp;
  int32_t mel_dim = 0;
  orvikasr::core_gguf::WeightLoad s2a;
  ggml_context_ptr baked_ctx;
  ggml_backend_buffer_ptr baked_buf;
  int32_t n_folded = 0;
  ggml_tensor* s2a_in[6] = {};  // embedding, out-projection w/b, encoder projection w/b, prompt condition
  bool s2a_loaded = false;
  orvikasr::confucius4::Campplus campplus;
  orvikasr::core_campplus::cb_campplus_runtime campplus_runtime;
  bool campplus_bound = false;

  // IndexTTS's BigVGAN vocoder and the Sidon w2v-BERT encoder, opened through
  // the family registry.
  orvikasr::family::Part vocoder;
  orvikasr::family::Part w2v;
};
