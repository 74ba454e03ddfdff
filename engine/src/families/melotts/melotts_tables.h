// The MeloTTS context, its tensor records and its text-table readers (the
// scanners of the compact JSON its metadata keys hold), for the loader and
// its tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/blocks/vits.h"
#include "core/files/host_weights.h"
#include "core/files/loader_frame.h"
#include "families/melotts/melotts.h"

struct bert_encoder_context;

namespace orvikasr::melotts {

struct Hparams {
  uint32_t hidden_channels = 192, inter_channels = 192, filter_channels = 768, n_heads = 2, head_dim = 96;
  uint32_t n_layers_enc = 6, n_layers_trans_flow = 3, n_flow_blocks = 4, n_upsample_stages = 5;
  uint32_t upsample_initial_channel = 512, num_symbols = 112, num_tones = 11, num_languages = 3;
  uint32_t n_speakers = 256, gin_channels = 256, sample_rate = 44100, n_sdp_flows = 4, sdp_num_bins = 10;
  uint32_t n_sdp_dds_layers = 3;
  float noise_scale = 0.667f, length_scale = 1.0f, noise_w = 0.8f, sdp_ratio = 0.0f;
};

using core_vits::DdsLayer;
using core_vits::EncoderLayer;

struct SdpFlow {
  ggml_tensor *pre_w = nullptr, *pre_b = nullptr;
  std::vector<DdsLayer> layers;
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
};

struct FlowBlock {
  ggml_tensor *pre_w = nullptr, *pre_b = nullptr, *post_w = nullptr, *post_b = nullptr;
  ggml_tensor *spk_w = nullptr, *spk_b = nullptr;
  std::vector<EncoderLayer> layers;
};

struct UpsampleStage {
  ggml_tensor *w = nullptr, *b = nullptr;
  ggml_tensor* baked = nullptr;  // [Cin, K * Cout] F32, null until baked
};

struct Resblock {
  ggml_tensor* t[12] = {};  // convs1.0..2 weight, bias; convs2.0..2 weight, bias
};

// The twelve G2P arrays, in file order.
inline constexpr const char* kG2pArrays[12] = {"enc_emb",  "dec_emb",  "enc_w_ih", "enc_w_hh", "enc_b_ih", "enc_b_hh",
                                               "dec_w_ih", "dec_w_hh", "dec_b_ih", "dec_b_hh", "fc_w",     "fc_b"};

struct TextTables {
  std::map<std::string, std::vector<std::vector<std::string>>> dictionary;
  std::map<std::string, int32_t> symbol_ids;
  std::vector<std::string> symbols;
  int32_t tone_offset = 0;
  bool g2p_ready = false;
  std::vector<std::string> graphemes, phonemes;
  std::map<std::string, int32_t> grapheme_ids;
  std::vector<float> g2p[12];
  int32_t g2p_hidden = 256;
};

// Readers of the compact JSON forms. None fails: malformed text ends the
// reading and keeps what was read.
std::vector<std::string> parse_string_array(const std::string& text);
std::vector<std::string> json_string_array(const std::string& text, const std::string& key);
std::vector<float> json_float_array(const std::string& text, const std::string& key);
void read_dictionary(const std::string& text, std::map<std::string, std::vector<std::vector<std::string>>>& out);
// Symbols (with tone_offset 7), dictionary and G2P; the lines of a
// verbosity of 1 or more.
void build_text_tables(TextTables& t, const std::string& symbols, const std::string& dict, const std::string& g2p,
                       int32_t verbosity);

}  // namespace orvikasr::melotts

struct melotts_context {
  orvikasr::melotts::Hparams hp;
  std::vector<uint32_t> upsample_rates, upsample_kernels, resblock_kernels;
  std::vector<std::vector<uint32_t>> resblock_dilations;
  // enc_p: emb, tone_emb, language_emb, bert_proj w/b, ja_bert_proj w/b, proj w/b, spk_emb_linear w/b.
  ggml_tensor* enc[11] = {};
  std::vector<orvikasr::melotts::EncoderLayer> enc_layers;
  ggml_tensor* emb_g = nullptr;
  // sdp: pre w/b, proj w/b, cond w/b.
  ggml_tensor* sdp[6] = {};
  std::vector<orvikasr::melotts::DdsLayer> sdp_layers;
  ggml_tensor *sdp_flow0_m = nullptr, *sdp_flow0_logs = nullptr;
  std::vector<orvikasr::melotts::SdpFlow> sdp_flows;
  // dp: conv_1 w/b, norm_1 g/b, conv_2 w/b, norm_2 g/b, proj w/b, cond w/b.
  ggml_tensor* dp[12] = {};
  std::vector<orvikasr::melotts::FlowBlock> flow;
  ggml_tensor *dec_pre_w = nullptr, *dec_pre_b = nullptr, *dec_cond_w = nullptr, *dec_cond_b = nullptr;
  std::vector<orvikasr::melotts::UpsampleStage> ups;
  std::vector<orvikasr::melotts::Resblock> resblocks;
  ggml_tensor* dec_post_w = nullptr;
  orvikasr::melotts::TextTables text;
  int32_t missing = 0;  // required tensors the file lacks

  // Owned in free order from the bottom up: the BERT encoder goes first.
  orvikasr::core_frame::FrameCore frame;
  orvikasr::core_frame::UpsampleSet baked;
  float noise_scale = 0, length_scale = 0, noise_w = 0, sdp_ratio = 0;
  uint32_t param_u32_0 = 0;
  int32_t verbosity = 1;
  int32_t n_threads = 4;
  uint32_t param_u32_1 = 0;
  orvikasr::core_host_weights::F32HostCache cache;
  bert_encoder_context* bert = nullptr;

  melotts_context() = default;
  melotts_context(const melotts_context&) = delete;
  melotts_context& operator=(const melotts_context&) = delete;
  ~melotts_context();
};
