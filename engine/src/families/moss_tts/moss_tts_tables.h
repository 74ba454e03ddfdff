// The MOSS TTS context, its codec and their tables, for the loaders and
// their tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/audio_stream_lm.h"
#include "core/blocks/codec_transformer_layer.h"
#include "core/files/loader_frame.h"
#include "families/moss_tts/moss_tts.h"

namespace orvikasr::moss_tts {

struct Hparams {
  uint32_t llm_hidden = 4096;
  uint32_t llm_layers = 36;
  uint32_t llm_heads = 32;
  uint32_t llm_kv_heads = 8;
  uint32_t llm_head_dim = 128;
  uint32_t llm_ffn = 12288;
  uint32_t llm_vocab = 155648;
  uint32_t llm_max_pos = 40960;
  float llm_rope_theta = 1000000.0f;
  float llm_rms_eps = 1e-6f;
  uint32_t n_vq = 32;
  uint32_t audio_vocab = 1024;
  uint32_t audio_pad_code = 1024;
  uint32_t sampling_rate = 24000;
  uint32_t downsample_rate = 1920;
  uint32_t tok_audio_start = 151652;
  uint32_t tok_audio_end = 151653;
  uint32_t tok_audio_user_slot = 151654;
  uint32_t tok_audio_gen_slot = 151656;
  uint32_t tok_audio_delay_slot = 151662;
  uint32_t tok_im_start = 151644;
  uint32_t tok_im_end = 151645;
  uint32_t tok_pad = 151643;
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
};

using Globals = core_audio_stream_lm::LlmGlobals;

const std::vector<core_frame::KeyRow<Hparams>>& key_table();
const std::vector<core_frame::TensorRow<Globals>>& global_table();

}  // namespace orvikasr::moss_tts

namespace orvikasr::moss_tts_codec {

inline constexpr int kCodebooks = 32;
inline constexpr int kCodebookRows = 1024;
inline constexpr int kCodeWidth = 8;

// One stage of the codec's transformer ladder.
struct StageRow {
  int32_t in_dim;
  int32_t d_model;
  int32_t n_heads;
  int32_t ffn_dim;
  int32_t n_layers;
  int32_t out_dim;
  int32_t patch;
  int32_t module;
  int32_t rate_x10;
};
extern const StageRow kDecoderRows[4];
extern const StageRow kEncoderRows[4];

using Layer = core_codec_tf::Layer;

struct Stage {
  StageRow row{};
  ggml_tensor* iproj = nullptr;  // null when in_dim == d_model
  ggml_tensor* oproj = nullptr;  // null when d_model == out_dim
  std::vector<Layer> layers;
};

using Projection = core_audio_stream_lm::Projection;

struct Codec {
  ggml_backend_t backend = nullptr;      // borrowed from the owning context
  ggml_backend_sched_t sched = nullptr;  // borrowed from the owning context
  core_gguf::WeightLoad weights;
  ggml_context_ptr derived_ctx;
  ggml_backend_buffer_ptr derived_buf;
  std::array<Projection, kCodebooks> q_oproj{};  // [8, 512] and [512]
  Projection oproj;                              // [512, 768] and [768]
  std::array<Projection, kCodebooks> q_iproj{};  // [512, 8] and [8]
  Projection iproj;                              // [768, 512] and [512]
  std::array<ggml_tensor*, kCodebooks> unit_codebooks{};  // [8, 1024], rows of unit length
  bool encoder_ready = false;
  std::array<ggml_tensor*, kCodebooks> codebooks{};
  Stage dec[4];
  Stage enc[4];
  std::vector<uint8_t> compute_meta;
};

// Null after a line (nothing printed for a null path or backend).
Codec* load(const char* path, ggml_backend_t backend, ggml_backend_sched_t sched, int32_t verbosity);
void free(Codec* codec);

// Rows of kCodeWidth values scaled to unit length (a zero row stays zero);
// false unless `book` holds kCodebookRows such rows.
bool unit_rows(std::vector<float>& book);

struct CodecRelease {
  void operator()(Codec* c) const { free(c); }
};

}  // namespace orvikasr::moss_tts_codec

struct moss_tts_context {
  moss_tts_context_params params{};
  orvikasr::moss_tts::Hparams hp;
  std::unordered_map<std::string, int32_t> token_ids;
  std::unordered_map<std::string, int32_t> merge_ranks;
  std::string codec_path;
  bool codec_loaded = false;
  orvikasr::core_frame::FrameCore frame;
  orvikasr::moss_tts::Globals g;
  std::vector<orvikasr::core_audio_stream_lm::LlmLayer> layers;
  std::vector<orvikasr::core_audio_stream_lm::AudioStream> streams;
  // Borrows the frame's backend and scheduler: declared after it, released first.
  std::unique_ptr<orvikasr::moss_tts_codec::Codec, orvikasr::moss_tts_codec::CodecRelease> codec;
};
