// The Irodori TTS loader: keys read with their ranges (a negative count
// refuses the file), the tokenizer tables, every weight on the main backend
// and the network bound by name, a missing tensor named and left empty. The
// DAC-VAE codec goes to the codec backend chosen here.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include "core/files/key_checks.h"

#include "core/files/loader_frame.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "families/irodori_tts/irodori_tts_tables.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::irodori_tts {

namespace {
// Loads the Irodori TTS network and, by a separate call, its DAC-VAE codec. load_irodori chooses
// the backends, reads the hyper-parameters and tokenizer from the metadata, then loads the weights
// and binds them into numbered slots. The hyper-parameters decide how many blocks are bound and
// whether the caption and duration parts are looked up. irodori_tts_set_codec_path runs afterwards
// on the finished context, because it uses the codec backend and verbosity stored there. A missing
// network tensor leaves a null pointer, so code that runs the network must allow for one.
constexpr const char* kTag = "irodori_tts";

// One metadata key, the member it fills and its inclusive range. The member's current value serves
// as the default.
struct IntKey {
  const char* key;
  int32_t Hparams::*member;
  int32_t lo, hi;
};
struct FloatKey {
  const char* key;
  float Hparams::*member;
  float lo, hi;
};
constexpr int32_t kDim = 1 << 16;
constexpr int32_t kCount = 1024;

// The stored integer at full width, so that a 64-bit value is ranged, not
// cut to 32 bits; another type keeps the default.
int64_t int_value(const gguf_context* g, const char* key, int64_t def) {
  long double v = 0;
  if (!core_gguf::kv_integer(g, key, v)) return def;
  // Brought within the int64 limits first, because casting a floating value outside the target's
  // range is undefined.
  return static_cast<int64_t>(
      std::clamp<long double>(v, static_cast<long double>(INT64_MIN), static_cast<long double>(INT64_MAX)));
}

// The range is tested on the 64-bit value before it is narrowed: 4294967297 is refused as a layer
// count, where a cut to 32 bits would turn it into 1. On failure the member keeps its old value.
bool read_int(const gguf_context* g, const IntKey& k, Hparams& hp) {
  const int64_t v = int_value(g, k.key, hp.*k.member);
  if (v < k.lo || v > k.hi) {
    std::fprintf(stderr, "[irodori] %s = %lld is outside [%d, %d]\n", k.key, static_cast<long long>(v), k.lo, k.hi);
    return false;
  }
  hp.*k.member = static_cast<int32_t>(v);
  return true;
}

bool read_float(const gguf_context* g, const FloatKey& k, Hparams& hp) {
  const float v = core_gguf::kv_f32(g, k.key, hp.*k.member);
  // Written as a negated "inside" test so that NaN is refused too; v < lo || v > hi would let it
  // through.
  if (!(v >= k.lo && v <= k.hi)) {
    std::fprintf(stderr, "[irodori] %s = %g is outside [%g, %g]\n", k.key, static_cast<double>(v),
                 static_cast<double>(k.lo), static_cast<double>(k.hi));
    return false;
  }
  hp.*k.member = v;
  return true;
}
}  // namespace

// Reads the lists in order and stops at the first value out of range, so hp may be partly filled
// when this returns false. On true, each member read here lies within its range, which bind_model
// relies on when it sizes vectors from the counts.
bool read_hparams(const gguf_context* g, Hparams& hp) {
  using H = Hparams;
  // Layer counts may be 0, which later gives an empty vector; the model widths and head counts
  // start at 1. Switches are read as integers limited to 0 and 1.
  const IntKey ints[] = {
      {"irodori.latent_dim", &H::latent_dim, 1, kDim},       {"irodori.latent_patch_size", &H::latent_patch, 1, 1024},
      {"irodori.model_dim", &H::model_dim, 1, kDim},         {"irodori.num_layers", &H::num_layers, 0, kCount},
      {"irodori.num_heads", &H::num_heads, 1, kCount},       {"irodori.text_dim", &H::text_dim, 1, kDim},
      {"irodori.text_layers", &H::text_layers, 0, kCount},   {"irodori.text_heads", &H::text_heads, 1, kCount},
      {"irodori.text_vocab_size", &H::text_vocab, 1, 1 << 24}, {"irodori.speaker_dim", &H::speaker_dim, 1, kDim},
      {"irodori.speaker_layers", &H::speaker_layers, 0, kCount}, {"irodori.speaker_heads", &H::speaker_heads, 1, kCount},
      {"irodori.speaker_patch_size", &H::speaker_patch, 1, 1024}, {"irodori.timestep_embed_dim", &H::timestep_dim, 1, kDim},
      {"irodori.adaln_rank", &H::adaln_rank, 1, kDim},       {"irodori.use_duration_predictor", &H::use_duration, 0, 1},
      {"irodori.duration_aux_dim", &H::duration_aux_dim, 0, kDim}, {"irodori.duration_hidden_dim", &H::duration_hidden, 1, kDim},
      {"irodori.duration_layers", &H::duration_layers, 0, kCount}, {"irodori.ode_steps", &H::ode_steps, 1, 1 << 16},
  };
  // The ratios and norm_eps must be above zero, whereas the guidance scales may be zero or
  // negative.
  const FloatKey f1[] = {{"irodori.mlp_ratio", &H::mlp_ratio, 1e-3f, 1e3f},
                         {"irodori.text_mlp_ratio", &H::text_mlp_ratio, 1e-3f, 1e3f},
                         {"irodori.speaker_mlp_ratio", &H::speaker_mlp_ratio, 1e-3f, 1e3f},
                         {"irodori.norm_eps", &H::norm_eps, 1e-12f, 1.0f},
                         {"irodori.cfg_scale_text", &H::cfg_text, -1e6f, 1e6f},
                         {"irodori.cfg_scale_speaker", &H::cfg_speaker, -1e6f, 1e6f}};
  // Holds use_caption, so this list has to be read before the caption lists are considered.
  const IntKey tail[] = {{"irodori.sample_rate", &H::sample_rate, 1000, 384000},
                         {"irodori.codec_hop_length", &H::codec_hop, 1, 1 << 20},
                         {"irodori.use_caption_condition", &H::use_caption, 0, 1}};
  const IntKey cap[] = {{"irodori.caption_dim", &H::caption_dim, 1, kDim},
                        {"irodori.caption_layers", &H::caption_layers, 0, kCount},
                        {"irodori.caption_heads", &H::caption_heads, 1, kCount},
                        {"irodori.caption_vocab_size", &H::caption_vocab, 1, 1 << 24}};
  const FloatKey capf[] = {{"irodori.caption_mlp_ratio", &H::caption_mlp_ratio, 1e-3f, 1e3f},
                           {"irodori.cfg_scale_caption", &H::cfg_caption, -1e6f, 1e6f}};
  for (const IntKey& k : ints) {
    if (!read_int(g, k, hp)) return false;
  }
  for (const FloatKey& k : f1) {
    if (!read_float(g, k, hp)) return false;
  }
  for (const IntKey& k : tail) {
    if (!read_int(g, k, hp)) return false;
  }
  // Without caption conditioning the caption keys are not even looked at: their members keep the
  // defaults, and a bad value among them does not refuse the file.
  if (hp.use_caption != 0) {
    for (const IntKey& k : cap) {
      if (!read_int(g, k, hp)) return false;
    }
    for (const FloatKey& k : capf) {
      if (!read_float(g, k, hp)) return false;
    }
  }
  return true;
}

namespace {

using Map = std::map<std::string, ggml_tensor*>;

// The position here is the slot in EncoderLayer::t, so a new name must not shift the others: slot
// 5 is attn.gate for the text, speaker and caption encoders alike.
const char* const kEncEndings[12] = {"attn_norm", "attn.wq", "attn.wk",     "attn.wv",  "attn.wo",  "attn.gate",
                                     "attn.q_norm", "attn.k_norm", "mlp_norm", "mlp.w1", "mlp.w2", "mlp.w3"};
// Nine names for one modulation: down, up weight and up bias for shift, then scale, then gate.
// bind_model uses the list twice per block, at two offsets.
const char* const kModEndings[9] = {"shift_down", "shift_up.w", "shift_up.b", "scale_down", "scale_up.w",
                                    "scale_up.b", "gate_down",  "gate_up.w",  "gate_up.b"};

ggml_tensor* req(const Map& m, const std::string& n) { return core_gguf::require(m, n.c_str(), kTag); }

// Replaces whatever out held with n layers and fills each by name: layer 0 of the text encoder
// takes irodori.text_enc.blk.0.attn_norm into slot 0. With n = 0 the vector ends up empty.
void bind_encoder(const Map& m, const std::string& prefix, int32_t n, std::vector<EncoderLayer>& out) {
  out.assign(static_cast<size_t>(n), EncoderLayer{});
  for (int32_t i = 0; i < n; ++i) {
    const std::string p = prefix + std::to_string(i) + ".";
    for (int k = 0; k < 12; ++k) out[static_cast<size_t>(i)].t[k] = req(m, p + kEncEndings[k]);
  }
}

// Needs the weights loaded and hp read. It reports no result: a required tensor that is missing is
// named by req and its slot stays null, while the binding goes on.
void bind_model(irodori_tts_context& c) {
  const Map& m = c.weights.tensors;
  const bool cap = c.hp.use_caption != 0;
  c.text_emb = req(m, "irodori.text_enc.emb");
  c.text_norm = req(m, "irodori.text_norm");
  bind_encoder(m, "irodori.text_enc.blk.", c.hp.text_layers, c.text_layers);
  c.spk_in_w = req(m, "irodori.spk_enc.in_proj.w");
  c.spk_in_b = req(m, "irodori.spk_enc.in_proj.b");
  c.spk_norm = req(m, "irodori.spk_norm");
  bind_encoder(m, "irodori.spk_enc.blk.", c.hp.speaker_layers, c.spk_layers);
  if (cap) {
    c.cap_emb = req(m, "irodori.cap_enc.emb");
    c.cap_norm = req(m, "irodori.cap_norm");
    bind_encoder(m, "irodori.cap_enc.blk.", c.hp.caption_layers, c.cap_layers);
  }
  // The numbers in the names go up by two, but the slots are packed: cond.4.w lands in c.cond[2].
  const char* cond[3] = {"irodori.cond.0.w", "irodori.cond.2.w", "irodori.cond.4.w"};
  for (int i = 0; i < 3; ++i) c.cond[i] = req(m, cond[i]);
  const char* lat[5] = {"irodori.in_proj.w", "irodori.in_proj.b", "irodori.out_norm", "irodori.out_proj.w",
                        "irodori.out_proj.b"};
  for (int i = 0; i < 5; ++i) c.latent[i] = req(m, lat[i]);
  c.blocks.assign(static_cast<size_t>(c.hp.num_layers), DitBlock{});
  // The two caption names stand last, at 11 and 12, because the loop below skips them by index.
  const char* attn[13] = {"attn.wq",      "attn.wk",      "attn.wv",     "attn.wo",     "attn.gate",
                          "attn.q_norm",  "attn.k_norm",  "attn.wk_text", "attn.wv_text", "attn.wk_spk",
                          "attn.wv_spk",  "attn.wk_cap",  "attn.wv_cap"};
  for (int32_t i = 0; i < c.hp.num_layers; ++i) {
    const std::string p = "irodori.dit.blk." + std::to_string(i) + ".";
    DitBlock& b = c.blocks[static_cast<size_t>(i)];
    for (int k = 0; k < 13; ++k) {
      // Skipped slots stay null instead of being closed up, so the later offsets hold with and
      // without captions.
      if (k >= 11 && !cap) continue;
      b.t[k] = req(m, p + attn[k]);
    }
    // Layout of a block: 0 to 12 attention, 13 to 21 adaln_attn, 22 to 30 adaln_mlp, 31 to 33 mlp.
    // For example adaln_attn.scale_up.w is ending 4 and so goes to slot 17.
    for (int k = 0; k < 9; ++k) b.t[13 + k] = req(m, p + "adaln_attn." + kModEndings[k]);
    for (int k = 0; k < 9; ++k) b.t[22 + k] = req(m, p + "adaln_mlp." + kModEndings[k]);
    for (int k = 0; k < 3; ++k) b.t[31 + k] = req(m, p + "mlp.w" + std::to_string(k + 1));
  }
  // Everything below belongs to the duration predictor; a tensor that each model needs must be
  // bound above this return.
  if (c.hp.use_duration == 0) return;
  c.dur[0] = req(m, "irodori.dur.input_proj.w");
  c.dur[1] = req(m, "irodori.dur.input_proj.b");
  c.dur[2] = req(m, "irodori.dur.null_speaker");
  // Optional, unlike its neighbours: null when the file has no such tensor.
  c.dur[3] = core_gguf::try_get(m, "irodori.dur.null_caption");
  c.dur_blocks.assign(static_cast<size_t>(c.hp.duration_layers), DurationBlock{});
  const char* dn[8] = {"norm", "mlp.w1", "mlp.w2", "mlp.w3", "mod.w", "mod.b", "cap_mod.w", "cap_mod.b"};
  for (int32_t i = 0; i < c.hp.duration_layers; ++i) {
    const std::string p = "irodori.dur.blk." + std::to_string(i) + ".";
    for (int k = 0; k < 8; ++k) {
      // Slots 0 to 5 are required; the caption modulation in 6 and 7 is looked up as optional.
      c.dur_blocks[static_cast<size_t>(i)].t[k] =
          k < 6 ? req(m, p + dn[k]) : core_gguf::try_get(m, (p + dn[k]).c_str());
    }
  }
  const char* out[3] = {"irodori.dur.out_norm", "irodori.dur.out_proj.w", "irodori.dur.out_proj.b"};
  for (int i = 0; i < 3; ++i) c.dur_out[i] = req(m, out[i]);
}

// Fills the tokenizer members from the metadata. None of its cases refuses the file: no tokens
// means the byte fallback, merges select BPE, scores without merges mean unigram, and neither
// gives a warning.
void build_tokenizer(irodori_tts_context& c, const gguf_context* g) {
  std::vector<std::string> tokens = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  // Read before the early return, so the two ids are stored even for a file without tokens. -1
  // marks an absent id, which load_irodori handles later.
  c.bos_id = core_gguf::kv_i32(g, "tokenizer.ggml.bos_token_id", -1);
  c.pad_id = core_gguf::kv_i32(g, "tokenizer.ggml.pad_token_id", -1);
  if (tokens.empty()) {
    if (c.verbosity >= 1) std::fprintf(stderr, "[irodori] WARNING: no tokenizer in GGUF, using byte fallback\n");
    return;
  }
  c.vocab = std::move(tokens);
  // Built from c.vocab, because tokens has been moved from on the line above.
  c.token_ids = core_frame::last_wins(c.vocab);
  std::vector<int32_t> bytes(256);
  // The byte table is all or nothing: one missing name leaves c.byte_tokens empty, so a reader
  // need not expect gaps in it.
  bool all = true;
  for (int b = 0; b < 256 && all; ++b) {
    char name[8];
    // Byte 10 becomes "<0x0A>": six characters and the terminator, which fit the buffer of 8. The
    // hex digits must be upper case to match the vocabulary.
    std::snprintf(name, sizeof(name), "<0x%02X>", b);
    auto it = c.token_ids.find(name);
    if (it == c.token_ids.end()) all = false;
    else bytes[static_cast<size_t>(b)] = it->second;
  }
  if (all) c.byte_tokens = std::move(bytes);
  std::vector<float> scores = core_gguf::kv_f32_array(g, "tokenizer.ggml.scores");
  if (!scores.empty()) c.scores = std::move(scores);
  // Merges take precedence: when they are present bpe is set even if scores were stored as well.
  const std::vector<std::string> merges = core_gguf::kv_str_array(g, "tokenizer.ggml.merges");
  if (!merges.empty()) {
    // Keyed by the merge text, through the same helper that maps token text to ids.
    c.merge_ranks = core_frame::last_wins(merges);
    c.bpe = true;
    if (c.verbosity >= 1) {
      std::fprintf(stderr, "[irodori] tokenizer: %zu tokens, %zu BPE merges, bos=%d, pad=%d\n", c.vocab.size(),
                   merges.size(), c.bos_id, c.pad_id);
    }
  } else if (c.verbosity >= 1) {
    if (!c.scores.empty()) {
      std::fprintf(stderr, "[irodori] tokenizer: %zu tokens, %zu scores (unigram), bos=%d, pad=%d\n", c.vocab.size(),
                   c.scores.size(), c.bos_id, c.pad_id);
    } else {
      std::fprintf(stderr,
                   "[irodori] WARNING: tokenizer has vocab but no scores/merges — reconvert GGUF with updated "
                   "converter\n");
    }
  }
}

bool first_char_on(const char* name) {
  return orvikasr_env::truth(orvikasr_env::value(name), orvikasr_env::Rule::kFirstCharNotZero);
}

// Sets main and codec_backend to the CPU first, so that each early return leaves both usable.
// c.cpu must already exist.
void choose_backends(irodori_tts_context& c, bool gpu_asked) {
  c.main = c.cpu.get();
  c.codec_backend = c.cpu.get();
  if (!gpu_asked || first_char_on("ORVIKASR_IRODORI_CPU")) return;
  ggml_backend_ptr g(orvikasr_init_gpu_backend());
  // The engine may hand back a CPU backend. It is dropped in favour of c.cpu, which already has
  // the caller's thread count.
  if (!g || ggml_backend_is_cpu(g.get())) return;
  c.gpu = std::move(g);
  c.main = c.gpu.get();
  c.codec_backend = c.main;
  ggml_backend_dev_t dev = ggml_backend_get_device(c.main);
  ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
  const bool vulkan = reg != nullptr && std::strcmp(ggml_backend_reg_name(reg), "Vulkan") == 0;
  // On Vulkan the codec goes to the CPU by default; on other GPUs it does so only when CODEC_CPU
  // is set. CODEC_GPU overrides both, so with the two switches set the codec stays on the GPU.
  if (!first_char_on("ORVIKASR_IRODORI_CODEC_GPU") && (vulkan || first_char_on("ORVIKASR_IRODORI_CODEC_CPU"))) {
    c.codec_backend = c.cpu.get();
  }
}

// Runs the steps in the order they depend on each other: backends, metadata, weights, binding,
// token check. A false return can leave c partly filled.
bool load_irodori(irodori_tts_context& c, const char* path, const irodori_tts_params& p) {
  c.cpu.reset(ggml_backend_cpu_init());
  if (!c.cpu) {
    std::fprintf(stderr, "[irodori] failed to init CPU backend\n");
    return false;
  }
  ggml_backend_cpu_set_n_threads(c.cpu.get(), c.n_threads);
  bool gpu_byte = false;
  unsigned char byte = 0;
  // The flag is read as a raw byte, because a C caller may have left something other than 0 or 1
  // in it and reading that as a bool is undefined. Only the exact value 1 asks for the GPU.
  std::memcpy(&byte, &p.use_gpu, 1);
  gpu_byte = byte == 1;
  choose_backends(c, gpu_byte);
  if (c.verbosity >= 1) {
    if (c.main != c.cpu.get()) {
      std::fprintf(stderr, "[irodori] backend: %s (codec on %s)\n", ggml_backend_name(c.main),
                   c.codec_backend == c.cpu.get() ? "CPU" : ggml_backend_name(c.codec_backend));
    }
    std::fprintf(stderr, "[irodori] loading model: %s\n", path);
  }
  {
    // The inner block closes the metadata before the weights are loaded; what is needed later has
    // been copied into c.
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) {
      std::fprintf(stderr, "[irodori] failed to open GGUF metadata: %s\n", path);
      return false;
    }
    if (!read_hparams(meta.get(), c.hp)) return false;
    build_tokenizer(c, meta.get());
  }
  if (c.verbosity >= 1) {
    std::fprintf(stderr, "[irodori] model: dim=%d, layers=%d, heads=%d, text_dim=%d, text_layers=%d, latent_dim=%d\n",
                 c.hp.model_dim, c.hp.num_layers, c.hp.num_heads, c.hp.text_dim, c.hp.text_layers, c.hp.latent_dim);
  }
  if (!core_gguf::load_weights(path, c.main, kTag, c.weights)) {
    std::fprintf(stderr, "[irodori] failed to load weights\n");
    return false;
  }
  // A missing tensor is named and the load goes on, but a file without any
  // tensor under "irodori." is no model of this family.
  if (!core_frame::holds_model(c.weights.tensors, {"irodori."}, "irodori.text_enc.emb", kTag)) return false;
  // Must follow read_hparams and load_weights: the counts come from the first, the names from the
  // second.
  bind_model(c);
  // Any negative id falls back to 1. This comes before the check below, so that the fallback is
  // also tested against the text embedding.
  if (c.bos_id < 0) c.bos_id = 1;
  // A pad id of -1 (the default) names no token; any other looks up a text row.
  if (c.text_emb != nullptr &&
      !core_gguf::check_token_ids(c.text_emb, kTag,
                                  {{"tokenizer.ggml.bos_token_id", c.bos_id},
                                   {"tokenizer.ggml.pad_token_id", c.pad_id == -1 ? 0 : c.pad_id}})) {
    return false;
  }
  if (c.verbosity >= 1) std::fprintf(stderr, "[irodori] model loaded successfully\n");
  return true;
}

}  // namespace

}  // namespace orvikasr::irodori_tts

namespace orvikasr::irodori_codec {

// Each width is half the one before: 1536 gives 1536, 768, 384, 192 and 96. A width below 16 would
// make the last entry 0, which is why load_codec refuses a smaller decoder_dim.
std::array<int32_t, 5> channel_widths(int32_t d) { return {d / 1, d / 2, d / 4, d / 8, d / 16}; }

namespace {

constexpr const char* kTag = "dacvae_codec";
using Map = std::map<std::string, ggml_tensor*>;

ggml_tensor* req(const Map& m, const std::string& n) { return core_gguf::require(m, n.c_str(), kTag); }
// The counterpart of req for tensors a file may leave out: absent gives null.
ggml_tensor* opt(const Map& m, const std::string& n) { return core_gguf::try_get(m, n.c_str()); }

// Fills k from the codec file, the decoder always and the encoder when the file has one. On false
// k may be half filled; the caller discards it.
bool load_codec(Codec& k, const char* path, ggml_backend_t backend, int32_t verbosity) {
  int32_t codebook_dim = 32, blocks_read = 4;
  {
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) {
      std::fprintf(stderr, "[irodori] failed to open codec GGUF: %s\n", path);
      return false;
    }
    // These fallbacks apply to absent keys; the values are checked together after the log line, so
    // a refused file still shows what it held.
    k.sample_rate = core_gguf::kv_i32(meta.get(), "dacvae.sample_rate", 48000);
    k.hop_length = core_gguf::kv_i32(meta.get(), "dacvae.hop_length", 1920);
    codebook_dim = core_gguf::kv_i32(meta.get(), "dacvae.codebook_dim", 32);
    k.latent_dim = core_gguf::kv_i32(meta.get(), "dacvae.latent_dim", 1024);
    k.decoder_dim = core_gguf::kv_i32(meta.get(), "dacvae.decoder_dim", 1536);
    blocks_read = core_gguf::kv_i32(meta.get(), "dacvae.n_decoder_blocks", 4);
  }
  if (verbosity >= 1) {
    std::fprintf(stderr, "[irodori] codec: sr=%d, hop=%d, codebook_dim=%d, decoder_dim=%d, blocks=%d\n",
                 k.sample_rate, k.hop_length, codebook_dim, k.decoder_dim, blocks_read);
  }
  // Counts and widths from the file are refused when they cannot be sizes.
  if (k.sample_rate < 1000 || k.sample_rate > 384000 || k.hop_length < 1 || k.latent_dim < 1 ||
      k.latent_dim > (1 << 16) || k.decoder_dim < 16 || k.decoder_dim > (1 << 16) || blocks_read < 0) {
    std::fprintf(stderr, "[irodori] codec: invalid DAC-VAE metadata in %s\n", path);
    return false;
  }
  // A larger count is cut to the limit, not refused, as it bounds the indexing of k.blocks below.
  k.n_decoder_blocks = blocks_read < kMaxDecoderBlocks ? blocks_read : kMaxDecoderBlocks;
  // Fixed here, not read from the file. They multiply to 12 * 10 * 8 * 2 = 1920, the default
  // hop_length, which at 48000 samples per second makes 25 latent frames per second.
  k.strides = {12, 10, 8, 2};
  k.channels = channel_widths(k.decoder_dim);
  if (!core_gguf::load_weights(path, backend, kTag, k.weights)) {
    std::fprintf(stderr, "[irodori] failed to load codec weights\n");
    return false;
  }
  const Map& m = k.weights.tensors;
  // Here and in the encoder, the weights are required and the biases optional.
  k.out_proj_w = req(m, "dacvae.out_proj.w");
  k.out_proj_b = opt(m, "dacvae.out_proj.b");
  k.in_conv_w = req(m, "dacvae.dec.in_conv.w");
  k.in_conv_b = opt(m, "dacvae.dec.in_conv.b");
  // Positions of the three residual units within a decoder block's sequence: unit 2 of block 1 has
  // the prefix dacvae.dec.blk.1.block.8. Positions 0 and 1 are the activation and the transposed
  // convolution.
  const int units[3] = {4, 5, 8};
  for (int b = 0; b < k.n_decoder_blocks; ++b) {
    const std::string p = "dacvae.dec.blk." + std::to_string(b) + ".block.";
    DecoderBlock& blk = k.blocks[b];
    blk.alpha = opt(m, p + "0.alpha");
    blk.tconv_w = opt(m, p + "1.weight");
    blk.tconv_b = opt(m, p + "1.bias");
    for (int u = 0; u < 3; ++u) {
      for (size_t e = 0; e < std::size(core_dac::kUnitParts); ++e) {
        // Entry e of kUnitParts and of kSequenceNames must describe the same part, as the index is
        // their only link.
        blk.units[u].*core_dac::kUnitParts[e].member =
            opt(m, p + std::to_string(units[u]) + "." + core_dac::kSequenceNames[e]);
      }
    }
  }
  k.pre[0] = opt(m, "dacvae.wm_model.encoder_block.pre.0.alpha");
  k.pre[1] = opt(m, "dacvae.wm_model.encoder_block.pre.1.weight");
  k.pre[2] = opt(m, "dacvae.wm_model.encoder_block.pre.1.bias");
  // The presence of this one weight decides whether the file counts as having an encoder; without
  // it the whole section is skipped and the codec can still decode.
  if (opt(m, "dacvae.enc.in_conv.w") != nullptr) {
    if (gguf_context_ptr meta = core_gguf::open_metadata(path)) {
      const int32_t d = core_gguf::kv_i32(meta.get(), "dacvae.encoder_dim", 64);
      // An unusable width is ignored and the previous value kept, unlike the decoder's metadata,
      // which refuses the file. A failed reopening has the same effect.
      if (d >= 1 && d <= (1 << 16)) k.encoder_dim = d;
    }
    // The decoder strides reversed, so the encoder shortens the signal by the same factor of 1920.
    k.encoder_strides = {2, 8, 10, 12};
    k.enc_in_w = req(m, "dacvae.enc.in_conv.w");
    k.enc_in_b = opt(m, "dacvae.enc.in_conv.b");
    k.enc_blocks.assign(k.encoder_strides.size(), EncoderBlock{});
    // Must follow the order of kUnitParts. Entries 2 and 5 are the biases, which the loop treats
    // as optional.
    const char* re[6] = {"alpha0", "conv0.w", "conv0.b", "alpha1", "conv1.w", "conv1.b"};
    for (size_t b = 0; b < k.enc_blocks.size(); ++b) {
      const std::string p = "dacvae.enc.blk" + std::to_string(b) + ".";
      EncoderBlock& blk = k.enc_blocks[b];
      for (int u = 0; u < 3; ++u) {
        for (int e = 0; e < 6; ++e) {
          const std::string n = p + "res" + std::to_string(u) + "." + re[e];
          blk.units[u].*core_dac::kUnitParts[e].member = (e == 2 || e == 5) ? opt(m, n) : req(m, n);
        }
      }
      blk.down_alpha = req(m, p + "down_snake.alpha");
      blk.down_w = req(m, p + "down.w");
      blk.down_b = opt(m, p + "down.b");
    }
    k.enc_out[0] = req(m, "dacvae.enc.out_snake.alpha");
    k.enc_out[1] = req(m, "dacvae.enc.out_conv.w");
    k.enc_out[2] = opt(m, "dacvae.enc.out_conv.b");
    k.enc_proj_w = req(m, "dacvae.enc.in_proj.w");
    k.enc_proj_b = opt(m, "dacvae.enc.in_proj.b");
    // Says that the file has an encoder; a required tensor missing from it has been named by req
    // and is null.
    k.encoder = true;
    if (verbosity >= 1) std::fprintf(stderr, "[irodori] DAC-VAE encoder loaded (voice cloning enabled)\n");
  }
  const char* fc = orvikasr_env::value("ORVIKASR_IRODORI_FASTCONV");
  // On unless the value begins with 0: an unset variable and an empty one both leave it on.
  const bool fast = fc == nullptr || fc[0] != '0';
  // The convolution weights handed to shadow.build. Some may be null, since pre[1] and the block
  // weights are bound as optional.
  std::vector<ggml_tensor*> list = {k.in_conv_w, k.pre[1], k.out_proj_w};
  for (const DecoderBlock& b : k.blocks) {
    list.push_back(b.tconv_w);
    for (const Unit& u : b.units) {
      list.push_back(u.conv1_w);
      list.push_back(u.conv2_w);
    }
  }
  // Has to follow the binding, and uses the backend that holds the codec weights.
  k.shadow.build(backend, list, fast);
  if (verbosity >= 1) std::fprintf(stderr, "[irodori] DAC-VAE codec loaded (%d decoder blocks)\n", k.n_decoder_blocks);
  return true;
}

}  // namespace

}  // namespace orvikasr::irodori_codec

extern "C" {

// The step count and the three param_f32 values are repeated as fallbacks in
// irodori_tts_init_from_file; keep the two places in step.
irodori_tts_params irodori_tts_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<irodori_tts_params>(false);
  p.n_steps = 40;
  p.cfg_scale_text = 3.0f;
  p.cfg_scale_speaker = 5.0f;
  p.cfg_scale_caption = 3.0f;
  p.param_f32_0 = 1.0f;
  p.param_f32_1 = 1.0f;
  p.param_f32_2 = 30.0f;
  return p;
}

irodori_tts_context* irodori_tts_init_from_file(const char* path, irodori_tts_params params) {
  return orvikasr::core_frame::init_from_file<irodori_tts_context>(
      path, "irodori_tts",
      [&](irodori_tts_context& c) {
        // Zero, negative values and NaN all give the default, since none of them compares greater
        // than 0.
        auto positive = [](float v, float def) { return v > 0.0f ? v : def; };
        c.param_i32_0 = params.param_i32_0;
        // 0 or a negative count means 40 steps, so a zeroed parameter struct still gives a usable
        // number.
        c.n_steps = params.n_steps < 1 ? 40 : params.n_steps;
        // The guidance scales are taken as they come: 0 stays 0 and is not replaced by a default.
        c.cfg_scale_text = params.cfg_scale_text;
        c.cfg_scale_speaker = params.cfg_scale_speaker;
        c.cfg_scale_caption = params.cfg_scale_caption;
        c.param_f32_0 = positive(params.param_f32_0, 1.0f);
        c.param_f32_1 = positive(params.param_f32_1, 1.0f);
        c.param_f32_2 = positive(params.param_f32_2, 30.0f);
        c.verbosity = params.verbosity;
        // Resolved before the load, which sets this count on the CPU backend.
        c.n_threads = orvikasr::core_frame::frame_threads(params.n_threads);
      },
      [&](irodori_tts_context& c, const char* p) { return orvikasr::irodori_tts::load_irodori(c, p, params); },
      irodori_tts_free);
}

// Returns 0, or -1 for a null argument or a codec that does not load. A null argument leaves the
// present codec in place; a failed load leaves none.
int32_t irodori_tts_set_codec_path(irodori_tts_context* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return -1;
  if (ctx->verbosity >= 1) std::fprintf(stderr, "[irodori] loading DAC-VAE codec: %s\n", path);
  // The codec held so far goes first: nothing of it survives a second load.
  ctx->codec.reset();
  // Filled apart from the context and moved in only on success, so ctx->codec is either null or
  // the result of a completed load.
  auto k = std::make_unique<orvikasr::irodori_codec::Codec>();
  if (!orvikasr::irodori_codec::load_codec(*k, path, ctx->codec_backend, ctx->verbosity)) return -1;
  ctx->codec = std::move(k);
  return 0;
}

void irodori_tts_free(irodori_tts_context* ctx) { delete ctx; }

}  // extern "C"
