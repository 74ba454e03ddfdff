// The OmniVoice loader: exact-typed keys, its own GGUF reads on one backend,
// the required tensors, the tokenizer tables, and the audio tokenizer with
// its own backend and F32 copies of the decoder's convolutions.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/files/gguf_loader.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "families/omnivoice/omnivoice_tables.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::omnivoice {

using namespace core_frame::table_words;

namespace {
constexpr const char* kTag = "omnivoice";
}  // namespace

// Ties each metadata key to its Hparams field and accepted range. load reads these before binding
// any tensor, because n_layers decides how many layer rows are looked up. The table is built on
// first use and lives for the whole process, so the returned reference stays valid.
const std::vector<KeyRow<Hparams>>& key_table() {
  static const std::vector<KeyRow<Hparams>> rows = {
      {"omnivoice.llm.n_layers", &Hparams::n_layers, range(1, 1024), kExact},
      {"omnivoice.llm.d_model", &Hparams::d_model, range(1, 1 << 16), kExact},
      {"omnivoice.llm.n_heads", &Hparams::n_heads, range(1, 1024), kExact},
      {"omnivoice.llm.n_kv_heads", &Hparams::n_kv_heads, range(1, 1024), kExact},
      {"omnivoice.llm.head_dim", &Hparams::head_dim, range(1, 4096), kExact},
      {"omnivoice.llm.ff_dim", &Hparams::ff_dim, range(1, 1 << 18), kExact},
      {"omnivoice.llm.vocab_size", &Hparams::vocab_size, range(1, 1 << 24), kExact},
      {"omnivoice.llm.max_pos", &Hparams::max_pos, range(1, 1 << 24), kExact},
      {"omnivoice.llm.rope_theta", &Hparams::rope_theta, range(1e-3, 1e12), kExact},
      {"omnivoice.llm.rms_norm_eps", &Hparams::rms_norm_eps, range(1e-12, 1.0), kExact},
      {"omnivoice.llm.tie_word_embeddings", &Hparams::tie_word_embeddings, {}, kExact},
      {"omnivoice.audio.vocab_size", &Hparams::audio_vocab_size, range(1, 1 << 20), kExact},
      {"omnivoice.audio.mask_id", &Hparams::mask_id, {}, kExact},
      {"omnivoice.audio.n_codebooks", &Hparams::n_codebooks, range(1, 256), kExact},
      {"omnivoice.eos_token_id", &Hparams::eos_token, {}, kExact},
      {"omnivoice.pad_token_id", &Hparams::pad_token, {}, kExact},
      {"tokenizer.ggml.tokens", &Hparams::tokens, range(0, 1 << 24), kExact},
      {"tokenizer.ggml.merges", &Hparams::merges, range(0, 1 << 24), kExact},
      {"omnivoice.special_token_names", &Hparams::special_names, range(0, 1 << 20), kExact},
  };
  return rows;
}

const std::vector<TensorRow<Globals>>& global_table() {
  // Required, with the family's own lines (see check_required).
  static const std::vector<TensorRow<Globals>> rows = {
      {"llm.token_embd.weight", &Globals::token_embd, kOpt},
      {"llm.output_norm.weight", &Globals::output_norm, kOpt, 0, kVec},
      {"audio_embd.weight", &Globals::audio_embd, kOpt},
      {"audio_output.weight", &Globals::audio_output, kOpt},
  };
  return rows;
}

const std::vector<TensorRow<Layer>>& layer_table() {
  // All optional here; the query projection is required, checked after binding.
  static const std::vector<TensorRow<Layer>> rows = core_llm::layer_rows("llm.blk.%u.", core_llm::kGgufNames, kOpt);
  return rows;
}

namespace {

using G = TokenizerGlobals;

// Every row is optional, so an absent tensor leaves a null field instead of failing the bind.
// load_tokenizer then insists only on fc2_w, dec_conv1_w and the codebook embeddings; code that
// uses another field has to allow for null. The two pos_conv parametrizations are the magnitude
// and direction parts of a PyTorch weight-normalised kernel, not two kernels.
const std::vector<TensorRow<G>>& tokenizer_global_table() {
  static const std::vector<TensorRow<G>> rows = {
      {"fc2.weight", &G::fc2_w, kOpt},
      {"fc2.bias", &G::fc2_b, kOpt, 0, kVec},
      {"acoustic_decoder.conv1.weight", &G::dec_conv1_w, kOpt, 0, kConv},
      {"acoustic_decoder.conv1.bias", &G::dec_conv1_b, kOpt, 0, kVec},
      {"acoustic_decoder.snake1.alpha", &G::dec_snake1, kOpt, 0, kVec},
      {"acoustic_decoder.conv2.weight", &G::dec_conv2_w, kOpt, 0, kConv},
      {"acoustic_decoder.conv2.bias", &G::dec_conv2_b, kOpt, 0, kVec},
      {"fc.weight", &G::fc_w, kOpt},
      {"fc.bias", &G::fc_b, kOpt, 0, kVec},
      {"acoustic_encoder.conv1.weight", &G::enc_conv1_w, kOpt, 0, kConv},
      {"acoustic_encoder.conv1.bias", &G::enc_conv1_b, kOpt, 0, kVec},
      {"acoustic_encoder.snake1.alpha", &G::enc_snake1, kOpt, 0, kVec},
      {"acoustic_encoder.conv2.weight", &G::enc_conv2_w, kOpt, 0, kConv},
      {"acoustic_encoder.conv2.bias", &G::enc_conv2_b, kOpt, 0, kVec},
      {"sem.feat_proj_ln.weight", &G::sem_feat_ln_w, kOpt, 0, kVec},
      {"sem.feat_proj_ln.bias", &G::sem_feat_ln_b, kOpt, 0, kVec},
      {"sem.feat_proj.weight", &G::sem_feat_proj_w, kOpt},
      {"sem.feat_proj.bias", &G::sem_feat_proj_b, kOpt, 0, kVec},
      {"sem.pos_conv.parametrizations.weight.original0", &G::sem_pos_conv_g, kOpt, 0, kHost},
      {"sem.pos_conv.parametrizations.weight.original1", &G::sem_pos_conv_v, kOpt, 0, kHost},
      {"sem.pos_conv.bias", &G::sem_pos_conv_b, kOpt, 0, kVec},
      {"sem.enc_ln.weight", &G::sem_enc_ln_w, kOpt, 0, kVec},
      {"sem.enc_ln.bias", &G::sem_enc_ln_b, kOpt, 0, kVec},
      {"encoder_semantic.conv.weight", &G::enc_sem_conv, kOpt, 0, kConv},
  };
  return rows;
}

// The %d is the quantizer index, 0 to 7 as load_tokenizer binds them. Only embed is checked
// afterwards; the projections may stay null.
const std::vector<TensorRow<Quantizer>>& quantizer_table() {
  static const std::vector<TensorRow<Quantizer>> rows = {
      {"quantizer.quantizers.%d.codebook.embed", &Quantizer::embed, kOpt},
      {"quantizer.quantizers.%d.project_out.weight", &Quantizer::out_w, kOpt},
      {"quantizer.quantizers.%d.project_out.bias", &Quantizer::out_b, kOpt, 0, kVec},
      {"quantizer.quantizers.%d.project_in.weight", &Quantizer::in_w, kOpt},
      {"quantizer.quantizers.%d.project_in.bias", &Quantizer::in_b, kOpt, 0, kVec},
  };
  return rows;
}

// The decoder's conv_t1 and the encoder's conv1 land in the same CodecBlock fields, so one type
// serves both coders. Whoever reads conv_w must know which coder the block belongs to.
const std::vector<TensorRow<CodecBlock>>& block_table(bool decoder) {
  static const std::vector<TensorRow<CodecBlock>> dec = {
      {"acoustic_decoder.block.%d.snake1.alpha", &CodecBlock::snake, kOpt, 0, kVec},
      {"acoustic_decoder.block.%d.conv_t1.weight", &CodecBlock::conv_w, kOpt, 0, kConv},
      {"acoustic_decoder.block.%d.conv_t1.bias", &CodecBlock::conv_b, kOpt, 0, kVec},
  };
  static const std::vector<TensorRow<CodecBlock>> enc = {
      {"acoustic_encoder.block.%d.snake1.alpha", &CodecBlock::snake, kOpt, 0, kVec},
      {"acoustic_encoder.block.%d.conv1.weight", &CodecBlock::conv_w, kOpt, 0, kConv},
      {"acoustic_encoder.block.%d.conv1.bias", &CodecBlock::conv_b, kOpt, 0, kVec},
  };
  return decoder ? dec : enc;
}

// The residual units' rows: "<coder>.block.%d.res_unit<u>.<part>".
const std::vector<TensorRow<ResUnit>>& unit_table(bool decoder, int unit) {
  using Tables = std::array<std::array<std::vector<TensorRow<ResUnit>>, 3>, 2>;
  // Builds all six tables once. The first index is 0 for the encoder and 1 for the decoder, the
  // order the final lookup relies on. The unit argument indexes the array directly, so it must be
  // 0, 1 or 2.
  static const Tables tables = [] {
    Tables t;
    for (int d = 0; d < 2; ++d) {
      for (int u = 0; u < 3; ++u) {
        // Units count from 0 here but from 1 in the file: d = 1 and u = 2 give
        // "acoustic_decoder.block.%d.res_unit3.". The %d stays in the prefix for the block index,
        // which is filled in at binding.
        const std::string p = std::string(d == 1 ? "acoustic_decoder" : "acoustic_encoder") + ".block.%d.res_unit" +
                              std::to_string(u + 1) + ".";
        t[d][u] = core_dac::unit_rows(p, kOpt);
      }
    }
    return t;
  }();
  return tables[decoder ? 1 : 0][unit];
}

// Only convolution weights and layer-norm tensors are listed; a bias on the convolution itself
// would not be bound.
const std::vector<TensorRow<SemConv>>& sem_conv_table() {
  static const std::vector<TensorRow<SemConv>> rows = {
      {"sem.conv.%d.conv.weight", &SemConv::conv, kOpt, 0, kConv},
      {"sem.conv.%d.ln.weight", &SemConv::ln_w, kOpt, 0, kVec},
      {"sem.conv.%d.ln.bias", &SemConv::ln_b, kOpt, 0, kVec},
  };
  return rows;
}

const std::vector<TensorRow<SemBlock>>& sem_block_table() {
  using S = SemBlock;
  static const std::vector<TensorRow<S>> rows = {
      {"sem.blk.%d.attn_q.weight", &S::q_w, kOpt},
      {"sem.blk.%d.attn_q.bias", &S::q_b, kOpt, 0, kVec},
      {"sem.blk.%d.attn_k.weight", &S::k_w, kOpt},
      {"sem.blk.%d.attn_k.bias", &S::k_b, kOpt, 0, kVec},
      {"sem.blk.%d.attn_v.weight", &S::v_w, kOpt},
      {"sem.blk.%d.attn_v.bias", &S::v_b, kOpt, 0, kVec},
      {"sem.blk.%d.attn_output.weight", &S::o_w, kOpt},
      {"sem.blk.%d.attn_output.bias", &S::o_b, kOpt, 0, kVec},
      {"sem.blk.%d.ln.weight", &S::ln_w, kOpt, 0, kVec},
      {"sem.blk.%d.ln.bias", &S::ln_b, kOpt, 0, kVec},
      {"sem.blk.%d.fc1.weight", &S::fc1_w, kOpt},
      {"sem.blk.%d.fc1.bias", &S::fc1_b, kOpt, 0, kVec},
      {"sem.blk.%d.fc2.weight", &S::fc2_w, kOpt},
      {"sem.blk.%d.fc2.bias", &S::fc2_b, kOpt, 0, kVec},
      {"sem.blk.%d.ffn_ln.weight", &S::ffn_ln_w, kOpt, 0, kVec},
      {"sem.blk.%d.ffn_ln.bias", &S::ffn_ln_b, kOpt, 0, kVec},
  };
  return rows;
}

// Only the block index is a placeholder, so the two residual units are written out as separate
// fields. Their convolutions are bound without biases, unlike the block's closing convolution.
const std::vector<TensorRow<SemConvBlock>>& sem_conv_block_table() {
  using S = SemConvBlock;
  static const std::vector<TensorRow<S>> rows = {
      {"encoder_semantic.conv_blocks.%d.res_units.0.conv1.weight", &S::unit0_conv1, kOpt, 0, kConv},
      {"encoder_semantic.conv_blocks.%d.res_units.0.conv2.weight", &S::unit0_conv2, kOpt, 0, kConv},
      {"encoder_semantic.conv_blocks.%d.res_units.1.conv1.weight", &S::unit1_conv1, kOpt, 0, kConv},
      {"encoder_semantic.conv_blocks.%d.res_units.1.conv2.weight", &S::unit1_conv2, kOpt, 0, kConv},
      {"encoder_semantic.conv_blocks.%d.conv.weight", &S::conv_w, kOpt, 0, kConv},
      {"encoder_semantic.conv_blocks.%d.conv.bias", &S::conv_b, kOpt, 0, kVec},
  };
  return rows;
}

// Repeats a layer table for n indices, filling the index into each name and keeping kind and use.
// The five quantizer rows with n = 8 give 40 entries, all rows of index 0 first.
template <typename T>
void expand(std::vector<core_frame::RowInfo>& out, const std::vector<TensorRow<T>>& rows, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    for (const core_frame::RowInfo& r : core_frame::describe(rows)) {
      out.push_back({core_gguf::format_layer_name(r.name.c_str(), i), r.kind, r.use});
    }
  }
}

// Binds one coder's blocks, then their residual units. The units are bound one unit number at a
// time across all blocks and then copied into place, so units[u] of block b comes from entry b of
// pass u. The blocks must be bound first, because the copies go into that vector.
bool bind_codec_blocks(const std::map<std::string, ggml_tensor*>& map, bool decoder, int32_t n,
                       std::vector<CodecBlock>& blocks) {
  if (!core_frame::bind_layers(map, block_table(decoder), static_cast<uint32_t>(n), blocks, kTag).ok) return false;
  for (int u = 0; u < 3; ++u) {
    std::vector<ResUnit> units;
    if (!core_frame::bind_layers(map, unit_table(decoder, u), static_cast<uint32_t>(n), units, kTag).ok) return false;
    for (int32_t b = 0; b < n; ++b) blocks[static_cast<size_t>(b)].units[u] = units[static_cast<size_t>(b)];
  }
  return true;
}

}  // namespace

// Lists the tensor names the audio tokenizer can bind, from the default TokenizerShape and without
// opening a file. load_tokenizer binds with literal counts (8, 5, 7, 12, 2), so a change to either
// side has to be made in both.
std::vector<core_frame::RowInfo> tokenizer_rows() {
  const TokenizerShape s;
  std::vector<core_frame::RowInfo> out = core_frame::describe(tokenizer_global_table());
  expand(out, quantizer_table(), s.n_quantizers);
  for (const bool dec : {true, false}) {
    expand(out, block_table(dec), 5);
    for (int u = 0; u < 3; ++u) expand(out, unit_table(dec, u), 5);
  }
  expand(out, sem_conv_table(), s.sem_conv_layers);
  expand(out, sem_block_table(), s.sem_blocks);
  expand(out, sem_conv_block_table(), s.sem_conv_blocks);
  return out;
}

// Collects the decoder's convolution kernels that get F32 copies: the outer two, each block's own,
// and two per residual unit. Encoder kernels are not included. Entries can be null, since of these
// only dec_conv1_w is required at load.
std::vector<ggml_tensor*> shadow_list(const Tokenizer& t) {
  std::vector<ggml_tensor*> out = {t.g.dec_conv1_w, t.g.dec_conv2_w};
  for (const CodecBlock& b : t.dec_blocks) {
    out.push_back(b.conv_w);
    for (const ResUnit& u : b.units) {
      out.push_back(u.conv1_w);
      out.push_back(u.conv2_w);
    }
  }
  return out;
}

// Decides where the codec runs. use_gpu off wins over everything. An unset or empty value follows
// the main backend, so "CUDA0" gives yes and "Vulkan0" no. Any other value counts as yes unless it
// begins with '0'.
bool codec_wants_gpu(bool use_gpu, const char* value, const char* main_name) {
  if (!use_gpu) return false;
  if (value == nullptr || value[0] == '\0') return main_name != nullptr && std::strstr(main_name, "CUDA") != nullptr;
  return value[0] != '0';
}

namespace {

// Returns null when ggml cannot create the backend; both callers test for that. The caller owns
// the result.
ggml_backend_t cpu_backend(int32_t threads) {
  ggml_backend_t b = ggml_backend_cpu_init();
  if (b != nullptr) ggml_backend_cpu_set_n_threads(b, threads);
  return b;
}

bool is_cpu(ggml_backend_t b) { return b != nullptr && core_frame::is_cpu_name(ggml_backend_name(b)); }

// Turns the null fields left by optional binding into the family's own messages. Missing global
// tensors are all reported in one run, while the layer check stops at the first layer without a
// query projection.
bool check_required(const omnivoice_context& c) {
  bool first_three = true;
  for (const auto& [name, t] :
       {std::pair{"llm.token_embd.weight", c.g.token_embd}, std::pair{"llm.output_norm.weight", c.g.output_norm},
        std::pair{"audio_embd.weight", c.g.audio_embd}}) {
    if (t == nullptr) {
      std::fprintf(stderr, "omnivoice: required tensor missing: %s\n", name);
      first_three = false;
    }
  }
  if (c.g.audio_output == nullptr) {
    std::fprintf(stderr, "omnivoice: required tensor missing: audio_output.weight\n");
    return false;
  }
  // This failure is held back until audio_output has been looked at, so its message is printed as
  // well.
  if (!first_three) return false;
  for (size_t il = 0; il < c.layers.size(); ++il) {
    if (c.layers[il].q == nullptr) {
      std::fprintf(stderr, "omnivoice: required tensor missing: llm.blk.%zu.attn_q.weight\n", il);
      return false;
    }
  }
  return true;
}

// An unset or empty variable keeps v. Any other text replaces it with whatever strtof reads, which
// is 0 for text that does not start with a number.
float env_float(const char* name, float v) {
  if (const char* s = orvikasr_env::get(name, nullptr); s != nullptr && s[0] != '\0') return std::strtof(s, nullptr);
  return v;
}

// Metadata comes first: keys, arrays, tensor names and the required-tensor check all run before a
// backend is chosen or weight data is read. An unusable file is therefore refused cheaply. Binding
// only stores tensor pointers; their contents arrive with weights.load.
bool load(omnivoice_context& c, const char* path) {
  if (!c.weights.open(
          path, kTag,
          {"failed to open %s", "failed to allocate weight buffer", "cannot reopen %s", "short read for %s"})) {
    return false;
  }
  const gguf_context* g = c.weights.gguf.get();
  if (!core_frame::read_keys(g, key_table(), c.hp, kTag)) return false;
  std::vector<int32_t> weights;
  bool present = false;
  if (!core_frame::read_i32_array(g, "omnivoice.audio.codebook_weights", weights, present, kTag)) return false;
  // Without the key, codebook_weights keeps the value the context already had.
  if (present) c.codebook_weights.assign(weights.begin(), weights.end());
  std::vector<int32_t> special_ids;
  bool have_ids = false;
  if (!core_frame::read_i32_array(g, "omnivoice.special_token_ids", special_ids, have_ids, kTag)) return false;
  const bool have_names = gguf_find_key(g, "omnivoice.special_token_names") >= 0;
  // Names and ids are paired by index further down, so fewer ids than names would read past the
  // end of special_ids. Three names with two ids are refused; surplus ids are ignored.
  if (have_names && have_ids && special_ids.size() < c.hp.special_names.size()) {
    std::fprintf(stderr, "omnivoice: %zu special token names but only %zu special token ids\n",
                 c.hp.special_names.size(), special_ids.size());
    return false;
  }
  if (c.verbosity > 0) {
    std::fprintf(stderr, "omnivoice: LLM %uL d=%u heads=%u/%u hd=%u ff=%u vocab=%u\n", c.hp.n_layers, c.hp.d_model,
                 c.hp.n_heads, c.hp.n_kv_heads, c.hp.head_dim, c.hp.ff_dim, c.hp.vocab_size);
    std::fprintf(stderr, "omnivoice: Audio %u codebooks vocab=%u mask=%u\n", c.hp.n_codebooks, c.hp.audio_vocab_size,
                 c.hp.mask_id);
  }
  const auto& map = c.weights.tensors;
  if (!core_frame::bind_globals(map, global_table(), c.g, kTag).ok) return false;
  if (!core_frame::bind_layers(map, layer_table(), c.hp.n_layers, c.layers, kTag).ok) return false;
  if (!check_required(c)) return false;

  const bool force_cpu =
      orvikasr_env::truth(orvikasr_env::value("ORVIKASR_OMNIVOICE_CPU"), orvikasr_env::Rule::kFirstCharNotZero);
  if (!force_cpu && c.use_gpu) c.backend.reset(core_frame::gpu_backend());
  // The CPU backend serves both when the GPU is not wanted and when no GPU backend could be had.
  if (!c.backend) c.backend.reset(cpu_backend(c.n_threads));
  if (!c.backend) {
    std::fprintf(stderr, "omnivoice: failed to init backend\n");
    return false;
  }
  // Tests the backend's name rather than the path taken above, so the thread count is also set if
  // gpu_backend returned a CPU backend.
  if (is_cpu(c.backend.get())) ggml_backend_cpu_set_n_threads(c.backend.get(), c.n_threads);
  if (c.verbosity > 0) std::fprintf(stderr, "omnivoice: compute backend = %s\n", ggml_backend_name(c.backend.get()));
  if (!c.weights.load(
          path, c.backend.get(), kTag,
          {"failed to open %s", "failed to allocate weight buffer", "cannot reopen %s", "short read for %s"})) {
    return false;
  }
  // The key is looked up as well as the list, so a file with an empty token array still takes this
  // branch and reports 0 tokens.
  if (!c.hp.tokens.empty() || gguf_find_key(g, "tokenizer.ggml.tokens") >= 0) {
    c.tokens = c.hp.tokens;
    c.token_ids = core_frame::last_wins(c.hp.tokens);
    if (c.verbosity > 0) std::fprintf(stderr, "omnivoice: loaded %d tokens\n", static_cast<int32_t>(c.tokens.size()));
  }
  if (gguf_find_key(g, "tokenizer.ggml.merges") >= 0) {
    c.merge_ranks = core_frame::last_wins(c.hp.merges);
    if (c.verbosity > 0) {
      std::fprintf(stderr, "omnivoice: loaded %d merges\n", static_cast<int32_t>(c.hp.merges.size()));
    }
  }
  if (have_names && have_ids) {
    // If a name occurs twice, the later id replaces the earlier one.
    for (size_t i = 0; i < c.hp.special_names.size(); ++i) c.special_ids[c.hp.special_names[i]] = special_ids[i];
    if (c.verbosity > 0) {
      std::fprintf(stderr, "omnivoice: loaded %d special tokens\n", static_cast<int32_t>(c.hp.special_names.size()));
    }
  }
  // The pieces now live in c.tokens and the merges in merge_ranks, so the copies in hp are dropped
  // to avoid holding large lists twice.
  c.hp.tokens.clear();
  c.hp.merges.clear();
  // Must come after the last gguf_find_key call; g is not to be used from here on.
  c.weights.close_metadata();
  if (c.verbosity > 0) {
    std::fprintf(stderr, "omnivoice: loaded %s (%.2f GB)\n", path, static_cast<double>(c.weights.size()) / 1e9);
  }
  return true;
}

// Assembles the new tokenizer in a local object and moves it into the context only at the end. A
// failure at any step therefore leaves the context with no tokenizer rather than a half-loaded
// one; the earlier one is gone either way.
bool load_tokenizer(omnivoice_context& c, const char* path) {
  // The earlier tokenizer, its backend and its F32 copies go first.
  c.tokenizer.reset();
  c.tokenizer_loaded = false;
  auto t = std::make_unique<Tokenizer>();
  const core_frame::OwnWords words{"failed to open tokenizer %s", "failed to allocate tokenizer weight buffer",
                                   "cannot reopen tokenizer %s", "short read in tokenizer for %s"};
  if (!t->file.open(path, kTag, words)) return false;
  const auto& map = t->file.tensors;
  // These counts are fixed and not read from the file. They match the literals passed to the
  // binders below.
  c.shape.n_quantizers = 8;
  c.shape.n_dec_blocks = 5;
  if (!core_frame::bind_globals(map, tokenizer_global_table(), t->g, kTag).ok ||
      !core_frame::bind_layers(map, quantizer_table(), 8, t->quantizers, kTag).ok ||
      !bind_codec_blocks(map, true, 5, t->dec_blocks) || !bind_codec_blocks(map, false, 5, t->enc_blocks) ||
      !core_frame::bind_layers(map, sem_conv_table(), 7, t->sem_convs, kTag).ok ||
      !core_frame::bind_layers(map, sem_block_table(), 12, t->sem_blocks, kTag).ok ||
      !core_frame::bind_layers(map, sem_conv_block_table(), 2, t->sem_conv_blocks, kTag).ok) {
    return false;
  }
  // Only reported here; the return for it follows the conv1 check, so a file lacking both tensors
  // gets both messages.
  if (t->g.fc2_w == nullptr) std::fprintf(stderr, "omnivoice: tokenizer missing fc2.weight\n");
  if (t->g.dec_conv1_w == nullptr) {
    std::fprintf(stderr, "omnivoice: tokenizer missing acoustic_decoder.conv1.weight\n");
    return false;
  }
  if (t->g.fc2_w == nullptr) return false;
  // Each of the eight codebooks must be present; the message names the first one missing and
  // loading stops there.
  for (size_t q = 0; q < t->quantizers.size(); ++q) {
    if (t->quantizers[q].embed == nullptr) {
      std::fprintf(stderr, "omnivoice: tokenizer missing quantizer.%zu.codebook.embed\n", q);
      return false;
    }
  }
  const char* gpu_switch = orvikasr_env::get("ORVIKASR_OMNIVOICE_CODEC_GPU", nullptr);
  // The codec gets a backend of its own, separate from the language model's, so the model can run
  // on the GPU while the codec stays on the CPU. The variable is ignored when the context has the
  // GPU turned off.
  if (codec_wants_gpu(c.use_gpu, c.use_gpu ? gpu_switch : nullptr, ggml_backend_name(c.backend.get()))) {
    t->backend.reset(core_frame::gpu_backend());
  }
  if (!t->backend) t->backend.reset(cpu_backend(c.n_threads));
  if (!t->backend) {
    std::fprintf(stderr, "omnivoice: failed to init tokenizer backend\n");
    return false;
  }
  if (is_cpu(t->backend.get())) ggml_backend_cpu_set_n_threads(t->backend.get(), c.n_threads);
  if (c.verbosity > 0) std::fprintf(stderr, "omnivoice: codec backend = %s\n", ggml_backend_name(t->backend.get()));
  if (!t->file.load(path, t->backend.get(), kTag, words)) return false;
  t->file.close_metadata();
  const bool fastconv = orvikasr_env::truth(orvikasr_env::get("ORVIKASR_OMNIVOICE_CODEC_FASTCONV", nullptr),
                                            orvikasr_env::Rule::kOnUnlessFirstCharZero);
  // Must follow file.load, because the copies are made from the loaded kernels, and it uses the
  // same backend as the tokenizer's weights.
  t->shadow.build(t->backend.get(), shadow_list(*t), fastconv);
  if (c.verbosity > 0) {
    std::fprintf(stderr, "omnivoice: tokenizer loaded %s (%.2f MB, %d quantizers)\n", path,
                 static_cast<double>(t->file.size()) / 1e6, c.shape.n_quantizers);
  }
  // The flag is set only after the move, so tokenizer_loaded is never true without a complete
  // tokenizer behind it.
  c.tokenizer = std::move(t);
  c.tokenizer_loaded = true;
  return true;
}

}  // namespace

}  // namespace orvikasr::omnivoice

extern "C" {

omnivoice_context_params omnivoice_context_default_params(void) {
  return orvikasr::core_frame::frame_params<omnivoice_context_params>(false);
}

// Null params mean the defaults. The first callback fills in the settings and the second loads the
// file, in that order, because load reads the thread count, verbosity and GPU choice from the
// context.
omnivoice_context* omnivoice_init_from_file(const char* path, const omnivoice_context_params* params) {
  const omnivoice_context_params p = params != nullptr ? *params : omnivoice_context_default_params();
  return orvikasr::core_frame::init_from_file<omnivoice_context>(
      path, "omnivoice",
      [&](omnivoice_context& c) {
        using orvikasr::omnivoice::env_float;
        c.n_threads = orvikasr::core_frame::frame_threads(p.n_threads);
        c.verbosity = p.verbosity;
        c.use_gpu = p.use_gpu;
        c.flash_attn = p.flash_attn;
        // Out-of-range settings fall back to defaults instead of failing: 0 steps become 32 and a
        // guidance of 0 becomes 2.0. A caller therefore cannot turn guidance off through the
        // params.
        c.num_steps = p.num_steps < 1 ? 32 : p.num_steps;
        c.guidance = p.guidance > 0 ? p.guidance : 2.0f;
        c.class_temp = p.class_temp > 0 ? p.class_temp : 0.0f;
        c.pos_temp = p.pos_temp > 0 ? p.pos_temp : 5.0f;
        c.synth_f1 = p.synth_f1 > 0 ? p.synth_f1 : 5.0f;
        c.synth_f2 = p.synth_f2 > 0 ? p.synth_f2 : 0.1f;
        c.seed = p.seed == 0 ? 42 : p.seed;
        // The environment overrides the caller's params and is taken as read, without the
        // positive-value test above. "0" in the guidance variable really sets 0.
        c.guidance = env_float("ORVIKASR_OMNIVOICE_GUIDANCE", c.guidance);
        c.pos_temp = env_float("ORVIKASR_OMNIVOICE_POS_TEMP", c.pos_temp);
        c.class_temp = env_float("ORVIKASR_OMNIVOICE_CLASS_TEMP", c.class_temp);
        if (const char* s = orvikasr::orvikasr_env::get("ORVIKASR_OMNIVOICE_NUM_STEPS", nullptr)) {
          // Only a positive number replaces the step count, so "0" keeps the current one. Values
          // too large for 32 bits are capped at INT32_MAX before the cast.
          const int64_t n = orvikasr::orvikasr_env::leading_int(s);
          if (n > 0) c.num_steps = static_cast<int32_t>(n > INT32_MAX ? INT32_MAX : n);
        }
      },
      [](omnivoice_context& c, const char* pth) { return orvikasr::omnivoice::load(c, pth); }, omnivoice_free);
}

// Returns 0 on success and -1 otherwise. Null arguments leave the present tokenizer in place, but
// a failed load loses it. The path is stored before the attempt, so tokenizer_path names the last
// file tried, not necessarily one that loaded.
int32_t omnivoice_set_tokenizer_path(omnivoice_context* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return -1;
  ctx->tokenizer_path = path;
  bool ok = false;
  try {
    ok = orvikasr::omnivoice::load_tokenizer(*ctx, path);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    ctx->tokenizer.reset();
    ctx->tokenizer_loaded = false;
    std::fprintf(stderr, "omnivoice: failed to load tokenizer from %s\n", path);
    return -1;
  }
  return 0;
}

// Null is accepted, since deleting a null pointer does nothing.
void omnivoice_free(omnivoice_context* ctx) { delete ctx; }

}  // extern "C"
