// The MOSS-TTS local context, its codec and their tables, for the loaders
// and their tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/audio_stream_lm.h"
#include "core/blocks/codec_transformer_layer.h"
#include "core/blocks/gpt2_layer.h"
#include "core/files/loader_frame.h"
#include "families/moss_tts_local/moss_tts_local.h"

namespace orvikasr::moss_tts_local {

// Defines the data a MOSS-TTS local model is loaded into: hyper-parameters, tensor slots, codec
// stages and the context that owns them. Rows of key_table() address Hparams fields, and the
// tensor tables do the same for Globals and the layer structs, so a field and its row have to
// change together. The codec is a separate object with its own weights, yet it runs on the backend
// and scheduler held by the context's frame.
struct Hparams {
  uint32_t llm_hidden = 2560;
  uint32_t llm_layers = 36;
  uint32_t llm_heads = 32;
  uint32_t llm_kv_heads = 8;
  // Kept as its own value because it does not follow from the width: 32 heads of 128 make 4096,
  // while llm_hidden / llm_heads would give 80.
  uint32_t llm_head_dim = 128;
  uint32_t llm_ffn = 9728;
  uint32_t llm_vocab = 151936;
  uint32_t llm_max_pos = 32768;
  float llm_rope_theta = 1000000.0f;
  float llm_rms_eps = 1e-6f;
  uint32_t local_layers = 1;
  uint32_t local_hidden = 2560;
  uint32_t local_heads = 32;
  uint32_t local_ffn = 9728;
  float local_rope_base = 1000000.0f;
  float local_ln_eps = 1e-6f;
  uint32_t n_vq = 12;
  uint32_t audio_vocab = 1024;
  // With the defaults this equals audio_vocab, one past the last real code 1023, so padding cannot
  // be mistaken for audio.
  uint32_t audio_pad_code = 1024;
  uint32_t sampling_rate = 48000;
  // Samples per code frame: 48000 / 3840 gives 12.5 frames a second, or 80 ms each.
  uint32_t downsample_rate = 3840;
  uint32_t tok_audio_start = 151669;
  uint32_t tok_audio_end = 151670;
  uint32_t tok_audio_user_slot = 151654;
  uint32_t tok_audio_gen_slot = 151656;
  uint32_t tok_im_start = 151644;
  uint32_t tok_im_end = 151645;
  uint32_t tok_pad = 151643;
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
};

struct Globals : core_audio_stream_lm::LlmGlobals {
  ggml_tensor* local_final_norm_w = nullptr;
  ggml_tensor* local_final_norm_b = nullptr;
  ggml_tensor* local_text_head = nullptr;
};

using LlmLayer = core_audio_stream_lm::LlmLayer;

using LocalLayer = core_gpt2::Layer;

using Codebook = core_audio_stream_lm::AudioStream;

const std::vector<core_frame::KeyRow<Hparams>>& key_table();
const std::vector<core_frame::TensorRow<Globals>>& global_table();
inline const std::vector<core_frame::TensorRow<LlmLayer>>& llm_layer_table() {
  return core_audio_stream_lm::llm_layer_table();
}
const std::vector<core_frame::TensorRow<LocalLayer>>& local_layer_table();
inline const std::vector<core_frame::TensorRow<Codebook>>& codebook_table() {
  return core_audio_stream_lm::audio_stream_table();
}

}  // namespace orvikasr::moss_tts_local

namespace orvikasr::moss_tts_local_codec {

// Fixes the size of the codec's per-codebook arrays at compile time, while Hparams::n_vq is a
// run-time value, so an index into them has to stay below 12.
inline constexpr int kCodebooks = 12;

// One stage row: input, model, heads, ffn, layers, output, regroup, name number, ninth.
struct StageRow {
  int32_t v[9];
  // The accessors depend on the column order given above: layers is the fifth value, v[4], and the
  // name number the eighth, v[7].
  int32_t layers() const { return v[4]; }
  int32_t name_number() const { return v[7]; }
};
extern const StageRow kDecoderRows[6];
extern const StageRow kEncoderRows[6];

using StageLayer = core_codec_tf::Layer;

struct Stage {
  StageRow row{};
  ggml_tensor* iproj = nullptr;
  ggml_tensor* oproj = nullptr;
  std::vector<StageLayer> layers;
};

using Projection = core_audio_stream_lm::Projection;

// The raw tensor pointers own nothing; the smart pointers and the weights object do. Members are
// destroyed in reverse order, so dec_buf and enc_buf go before rebuild_ctx.
struct Codec {
  ggml_backend_t backend = nullptr;      // borrowed from the owning context
  ggml_backend_sched_t sched = nullptr;  // borrowed from the owning context
  core_gguf::WeightLoad weights;
  ggml_context_ptr rebuild_ctx;
  ggml_backend_buffer_ptr dec_buf;
  ggml_backend_buffer_ptr enc_buf;
  std::array<Projection, kCodebooks> q_oproj{};
  Projection oproj;
  std::array<ggml_tensor*, kCodebooks> codebooks{};
  bool encoder_available = false;
  std::array<Projection, kCodebooks> q_iproj{};
  Projection iproj;
  Stage dec[6];
  Stage enc[6];
  std::vector<uint8_t> compute_meta;
};

// Null after a line (nothing printed for a null path or backend).
Codec* load(const char* path, ggml_backend_t backend, ggml_backend_sched_t sched, int32_t verbosity);
void free(Codec* codec);


// Inside this namespace the unqualified free finds the Codec overload, not the C library's.
// unique_ptr skips its deleter for a null pointer.
struct CodecRelease {
  void operator()(Codec* c) const { free(c); }
};

}  // namespace orvikasr::moss_tts_local_codec

struct moss_tts_local_context {
  moss_tts_local_context_params params{};
  orvikasr::moss_tts_local::Hparams hp;
  std::unordered_map<std::string, int32_t> token_ids;
  std::unordered_map<std::string, int32_t> merge_ranks;
  std::string codec_path;
  bool codec_loaded = false;
  orvikasr::core_frame::FrameCore frame;
  orvikasr::moss_tts_local::Globals g;
  std::vector<orvikasr::moss_tts_local::LlmLayer> llm;
  std::vector<orvikasr::moss_tts_local::LocalLayer> local;
  std::vector<orvikasr::moss_tts_local::Codebook> codebooks;
  // Borrows the frame's backend and scheduler: declared after it, released first.
  std::unique_ptr<orvikasr::moss_tts_local_codec::Codec, orvikasr::moss_tts_local_codec::CodecRelease> codec;
};
