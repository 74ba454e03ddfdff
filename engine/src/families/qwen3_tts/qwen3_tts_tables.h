// The Qwen3 TTS context, its codec and their tables, for the loaders and
// their tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/llm_decoder.h"
#include "core/decoding/kv_cache.h"
#include "core/files/loader_frame.h"
#include "families/qwen3_tts/qwen3_tts.h"

namespace orvikasr::qwen3_tts {

inline constexpr uint32_t kMinVocab = 151677;
inline constexpr int32_t kTalkerCtx = 4096;
inline constexpr int32_t kCodePredCtx = 16;
inline constexpr int32_t kGraphNodes = 4096;

struct Hparams {
  uint32_t n_layers = 28;
  uint32_t d_model = 1024;
  uint32_t n_heads = 16;
  uint32_t n_kv_heads = 8;
  uint32_t head_dim = 128;
  uint32_t ff_dim = 3072;
  uint32_t vocab = 3072;
  uint32_t text_vocab = 151936;
  uint32_t text_hidden = 2048;
  uint32_t n_code_groups = 16;
  uint32_t max_pos = 32768;
  float rope_theta = 1000000.0f;
  float rms_eps = 1e-6f;
  bool rope_interleaved = true;
  std::vector<int32_t> mrope_section;

  uint32_t cp_layers = 5;
  uint32_t cp_d_model = 1024;
  uint32_t cp_heads = 16;
  uint32_t cp_kv_heads = 8;
  uint32_t cp_code_groups = 16;
  uint32_t cp_vocab = 2048;
  uint32_t cp_max_length = 20;
  uint32_t spk_enc_dim = 1024;
  uint32_t spk_sample_rate = 24000;

  uint32_t tts_bos = 151672;
  uint32_t tts_eos = 151673;
  uint32_t tts_pad = 151671;
  uint32_t im_start = 151644;
  uint32_t im_end = 151645;
  uint32_t assistant = 77091;
  uint32_t codec_bos = 2149;
  uint32_t codec_eos = 2150;
  uint32_t codec_pad = 2148;
  uint32_t codec_think = 2154;
  uint32_t codec_nothink = 2155;
  uint32_t codec_think_bos = 2156;
  uint32_t codec_think_eos = 2157;

  std::string model_type = "base";
  std::vector<std::string> spk_names;
  std::vector<int32_t> spk_token_ids;
  std::vector<int32_t> spk_dialect_token_ids;
  std::vector<std::string> language_names;
  std::vector<int32_t> language_ids;
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
};

// The 20 ids whose texts are fixed whatever the file's list says.
struct FixedToken {
  int32_t id;
  const char* text;
};
extern const FixedToken kFixedTokens[20];

// The talker's and code predictor's layer (no projection biases; `qkv` the
// fused copy, null unless fused).
using Layer = core_llm::Layer;

struct Talker {
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* text_embd = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;
};

struct CodePredGlobals {
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* mtp_w = nullptr;
  ggml_tensor* mtp_b = nullptr;
};

struct CodePredStream {
  ggml_tensor* embd = nullptr;
  ggml_tensor* head = nullptr;
};

struct EmbeddingCache {
  ggml_type type = GGML_TYPE_F32;
  int32_t rows = 0;
  int32_t width = 0;
  size_t row_bytes = 0;
  std::vector<uint8_t> data;
};

// Host copy of a whole tensor with its layout; false for a null tensor,
// which leaves the record as it was.
bool cache_embedding(EmbeddingCache& cache, const ggml_tensor* t);
// dst <- src through F32 rows (the same type is copied unchanged); false
// when the sizes do not add up or a conversion does not exist.
bool copy_tensor_convert(ggml_tensor* dst, const ggml_tensor* src);

// Owned tensors on one buffer.
struct Prepared {
  ggml_context_ptr ctx;
  ggml_backend_buffer_ptr buf;
};

const std::vector<core_frame::KeyRow<Hparams>>& key_table();
const std::vector<core_frame::TensorRow<Talker>>& talker_table();
const std::vector<core_frame::TensorRow<Layer>>& layer_table();
const std::vector<core_frame::TensorRow<CodePredGlobals>>& code_pred_table();
const std::vector<core_frame::TensorRow<Layer>>& code_pred_layer_table();
// The int32 arrays of the file; a key stored with another element type
// refuses the file (its data are never read as int32).
bool read_i32_arrays(const gguf_context* g, Hparams& hp, const char* tag);
// The vocabulary: the list padded to kMinVocab, the last-wins map, the 20
// fixed ids and the merge ranks.
void build_vocab(Hparams& hp, std::unordered_map<std::string, int32_t>& ids,
                 std::unordered_map<std::string, int32_t>& merges);

}  // namespace orvikasr::qwen3_tts

namespace orvikasr::qwen3_tts_codec {

inline constexpr int kRestBooks = 15;
inline constexpr int kUpStages = 2;
inline constexpr int kBlocks = 4;
inline constexpr int kUnits = 3;
inline constexpr int64_t kEncoderBookValues = 524288;  // 2048 entries of 256

struct Hparams {
  uint32_t n_layers = 8;
  uint32_t d_model = 512;
  uint32_t n_heads = 16;
  uint32_t head_dim = 64;
  uint32_t ff_dim = 1024;
  uint32_t n_quantizers = 16;
  uint32_t codebook_size = 2048;
  uint32_t latent_dim = 1024;
  uint32_t decoder_dim = 1536;
  uint32_t sliding_window = 72;
  uint32_t max_pos = 8000;
  float rope_theta = 10000.0f;
  float rms_eps = 1e-5f;
};
const std::vector<core_frame::KeyRow<Hparams>>& key_table();

struct XLayer {
  ggml_tensor* t[11] = {};
};
struct UpStage {
  ggml_tensor* t[11] = {};  // tconv_w first
  ggml_tensor* tconv_mat = nullptr;
};
struct Unit {
  ggml_tensor* t[8] = {};
};
struct Block {
  ggml_tensor* snake_a = nullptr;
  ggml_tensor* snake_b = nullptr;
  ggml_tensor* tconv_w = nullptr;
  ggml_tensor* tconv_b = nullptr;
  ggml_tensor* tconv_mat = nullptr;
  Unit units[kUnits];
};

struct Codec {
  Hparams hp;
  ggml_backend_t backend = nullptr;  // borrowed from the owning context
  core_gguf::WeightLoad weights;
  ggml_tensor* rvq_first_book = nullptr;
  ggml_tensor* rvq_first_proj = nullptr;
  std::array<ggml_tensor*, kRestBooks> rvq_rest_books{};
  ggml_tensor* rvq_rest_proj = nullptr;
  ggml_tensor* pre_conv_w = nullptr;
  ggml_tensor* pre_conv_b = nullptr;
  ggml_tensor* xfmr[5] = {};
  std::vector<XLayer> layers;
  UpStage up[kUpStages];
  ggml_tensor* in_conv_w = nullptr;
  ggml_tensor* in_conv_b = nullptr;
  Block blocks[kBlocks];
  ggml_tensor* out[4] = {};
  core_frame::UpsampleSet tconv;  // the six matrix forms
  orvikasr::qwen3_tts::Prepared baked;
  size_t n_baked = 0;
  std::vector<uint8_t> compute_meta;
  bool encoder_loaded = false;
  std::vector<float> sem_book;
  std::vector<std::vector<float>> ac_books;
  std::vector<uint8_t> encoder_meta;
  // Declared last, released first.
  ggml_backend_sched_ptr sched;
};

// Null after a line; `cpu` is the scheduler's backend, `main` the codec's
// when the backend rules choose it.
Codec* load(const char* path, ggml_backend_t main, ggml_backend_t cpu, int32_t verbosity);
void free(Codec* c);
struct CodecRelease {
  void operator()(Codec* c) const { free(c); }
};

}  // namespace orvikasr::qwen3_tts_codec

struct qwen3_tts_context {
  qwen3_tts_context_params params{};
  orvikasr::qwen3_tts::Hparams hp;
  std::unordered_map<std::string, int32_t> token_ids;
  std::unordered_map<std::string, int32_t> merge_ranks;
  std::string codec_path;
  orvikasr::core_frame::FrameCore frame;
  orvikasr::qwen3_tts::Talker talker;
  std::vector<orvikasr::qwen3_tts::Layer> layers;
  orvikasr::qwen3_tts::CodePredGlobals cp;
  std::vector<orvikasr::qwen3_tts::CodePredStream> cp_streams;  // n_code_groups - 1
  std::vector<orvikasr::qwen3_tts::Layer> cp_layers;
  std::map<std::string, ggml_tensor*> speaker;
  bool speaker_loaded = false;
  std::vector<uint8_t> speaker_meta;
  orvikasr::qwen3_tts::EmbeddingCache talker_embd_cache;
  std::vector<orvikasr::qwen3_tts::EmbeddingCache> cp_embd_cache;
  bool cp_pinned = false;
  bool mtp_fused = false;
  size_t n_fused = 0;
  size_t n_f32_down = 0;
  ggml_tensor* head_slot = nullptr;
  ggml_tensor* pinned_token_embd = nullptr;
  // Prepared copies; released before the frame's weights.
  orvikasr::qwen3_tts::Prepared fused, pin, f32_down, head;
  orvikasr::core_kv_cache::Cache cp_kv;
  orvikasr::core_kv_cache::Cache kv;
  ggml_backend_sched_ptr cpu_sched;
  bool cp_reserved = false;
  // Borrows the frame's backends: declared after it, released first.
  std::unique_ptr<orvikasr::qwen3_tts_codec::Codec, orvikasr::qwen3_tts_codec::CodecRelease> codec;
};

namespace orvikasr::qwen3_tts {
// The code-predictor step graph (last node "logits"); `fixed` < 0: the
// environment decides (ORVIKASR_QWEN3_TTS_O15), 0 off, > 0 on. Built in
// `ctx` when given, else over the frame's graph metadata.
ggml_cgraph* build_code_pred_graph(qwen3_tts_context& c, uint32_t n_past, uint32_t n_tokens, ggml_tensor* head,
                                   ggml_context* ctx, int fixed);
// Whether the code predictor has every tensor the step graph reads, with
// consistent shapes; false after a line naming the first that does not.
bool code_pred_complete(const qwen3_tts_context& c);
}  // namespace orvikasr::qwen3_tts
