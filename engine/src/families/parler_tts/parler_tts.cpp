// The Parler-TTS loader: exact-type keys, two vocabularies, every tensor
// optional, the DAC upsampling kernels prepared through their type's
// to-float routine, and two schedulers.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/runtime/compute_alloc.h"
#include "families/parler_tts/parler_tts_tables.h"

namespace orvikasr::parler_tts {

using core_frame::table_words::kConv, core_frame::table_words::kExact, core_frame::table_words::KeyRow,
    core_frame::table_words::kHost, core_frame::table_words::kMat, core_frame::table_words::kOpt,
    core_frame::table_words::range, core_frame::table_words::TensorRow;
using core_text_encoder::PreNormLayer;

namespace {
constexpr const char* kTag = "parler_tts";
constexpr auto kNorm = kConv;  // F32, F16 or BF16, converted in the graph
// Upper bound for the model widths in the key table, 65536; it stops a damaged header from asking
// for absurd sizes.
constexpr double kMaxDim = 1 << 16;
constexpr double kMaxLayers = 1024;
}  // namespace

// Maps each metadata key to the Hparams field it fills, with the range accepted for it. Widths,
// head counts and vocabulary sizes start at 1, while layer and codebook counts may be 0, so a file
// without one of the parts can still describe itself. Rows with {} state no range here, among them
// the token ids and the flags. The rows are built on the first call and shared afterwards, so the
// returned reference stays valid.
const std::vector<KeyRow<Hparams>>& key_table() {
  static const std::vector<KeyRow<Hparams>> rows = {
      {"parler.t5enc.d_model", &Hparams::t5_d_model, range(1, kMaxDim), kExact},
      {"parler.t5enc.d_kv", &Hparams::t5_d_kv, range(1, 4096), kExact},
      {"parler.t5enc.d_ff", &Hparams::t5_d_ff, range(1, 1 << 18), kExact},
      {"parler.t5enc.n_heads", &Hparams::t5_n_heads, range(1, 1024), kExact},
      {"parler.t5enc.n_layers", &Hparams::t5_n_layers, range(0, kMaxLayers), kExact},
      {"parler.t5enc.vocab_size", &Hparams::t5_vocab_size, range(1, 1 << 24), kExact},
      {"parler.t5enc.rel_attn_num_buckets", &Hparams::t5_buckets, range(1, 4096), kExact},
      {"parler.t5enc.rel_attn_max_distance", &Hparams::t5_max_distance, range(1, 1 << 20), kExact},
      {"parler.t5enc.feed_forward_proj", &Hparams::t5_ff_proj, {}, kExact},
      {"parler.decoder.hidden_size", &Hparams::dec_hidden, range(1, kMaxDim), kExact},
      {"parler.decoder.num_layers", &Hparams::dec_layers, range(0, kMaxLayers), kExact},
      {"parler.decoder.num_heads", &Hparams::dec_heads, range(1, 1024), kExact},
      {"parler.decoder.num_kv_heads", &Hparams::dec_kv_heads, range(1, 1024), kExact},
      {"parler.decoder.num_cross_kv_heads", &Hparams::dec_cross_kv_heads, range(1, 1024), kExact},
      {"parler.decoder.ffn_dim", &Hparams::dec_ffn, range(1, 1 << 18), kExact},
      {"parler.decoder.vocab_size", &Hparams::dec_vocab, range(1, 1 << 24), kExact},
      {"parler.decoder.num_codebooks", &Hparams::dec_codebooks, range(0, 64), kExact},
      {"parler.decoder.max_position_embeddings", &Hparams::dec_max_pos, range(1, 1 << 24), kExact},
      {"parler.decoder.bos_token_id", &Hparams::dec_bos, {}, kExact},
      {"parler.decoder.eos_token_id", &Hparams::dec_eos, {}, kExact},
      {"parler.decoder.pad_token_id", &Hparams::dec_pad, {}, kExact},
      {"parler.decoder.max_generation", &Hparams::dec_max_generation, range(0, 1 << 24), kExact},
      {"parler.decoder.use_fused_lm_heads", &Hparams::dec_fused_lm_heads, {}, kExact},
      {"parler.decoder.rope_embeddings", &Hparams::dec_rope, {}, kExact},
      {"parler.dac.n_codebooks", &Hparams::dac_codebooks, range(0, 64), kExact},
      {"parler.dac.codebook_size", &Hparams::dac_codebook_size, range(1, 1 << 20), kExact},
      {"parler.dac.codebook_dim", &Hparams::dac_codebook_dim, range(1, 4096), kExact},
      {"parler.dac.hidden_size", &Hparams::dac_hidden, range(1, kMaxDim), kExact},
      {"parler.dac.sample_rate", &Hparams::dac_sample_rate, range(1, 1 << 20), kExact},
      {"parler.dac.hop_length", &Hparams::dac_hop, range(1, 1 << 20), kExact},
      {"tokenizer.ggml.tokens", &Hparams::tokens, range(0, 1 << 24), kExact},
      {"tokenizer.ggml.scores", &Hparams::scores, range(0, 1 << 24), kExact},
      {"parler.tokenizer.is_bpe", &Hparams::is_bpe, {}, kExact},
      {"parler.desc_tokenizer.tokens", &Hparams::desc_tokens, range(0, 1 << 24), kExact},
      {"parler.desc_tokenizer.scores", &Hparams::desc_scores, range(0, 1 << 24), kExact},
  };
  return rows;
}

// Row order matters here: load passes the name of the first row to holds_model, so the token
// embedding should stay in front. A missing tensor passes the loader, but t5_complete demands all
// three before the encoder runs.
const std::vector<TensorRow<T5Globals>>& t5_global_table() {
  static const std::vector<TensorRow<T5Globals>> rows = {
      {"t5enc.embed.weight", &T5Globals::embed, kOpt, 0, kMat},
      {"t5enc.rel_bias.weight", &T5Globals::rel_bias, kOpt, 0, kMat},
      {"t5enc.final_rms.weight", &T5Globals::final_rms, kOpt, 0, kNorm},
  };
  return rows;
}

// The %d in a name stands for the layer number, and load binds t5_n_layers layers. These rows fill
// the text encoder's shared PreNormLayer type, so the file's "rms" names land in its norm fields.
// As with the globals, kOpt only defers the demand: t5_complete rejects a layer that lacks one of
// these nine tensors.
const std::vector<TensorRow<PreNormLayer>>& t5_layer_table() {
  static const std::vector<TensorRow<PreNormLayer>> rows = {
      {"t5enc.blk.%d.attn_q.weight", &PreNormLayer::q, kOpt, 0, kMat},
      {"t5enc.blk.%d.attn_k.weight", &PreNormLayer::k, kOpt, 0, kMat},
      {"t5enc.blk.%d.attn_v.weight", &PreNormLayer::v, kOpt, 0, kMat},
      {"t5enc.blk.%d.attn_o.weight", &PreNormLayer::o, kOpt, 0, kMat},
      {"t5enc.blk.%d.attn_rms.weight", &PreNormLayer::attn_norm, kOpt, 0, kNorm},
      {"t5enc.blk.%d.ffn_gate.weight", &PreNormLayer::gate, kOpt, 0, kMat},
      {"t5enc.blk.%d.ffn_up.weight", &PreNormLayer::up, kOpt, 0, kMat},
      {"t5enc.blk.%d.ffn_down.weight", &PreNormLayer::down, kOpt, 0, kMat},
      {"t5enc.blk.%d.ffn_rms.weight", &PreNormLayer::ffn_norm, kOpt, 0, kNorm},
  };
  return rows;
}

// One Codebook pairs the input embedding and the output head of the same index. Their number comes
// from parler.decoder.num_codebooks, not from the codec's own count.
const std::vector<TensorRow<Codebook>>& codebook_table() {
  static const std::vector<TensorRow<Codebook>> rows = {
      {"dec.embed.%d.weight", &Codebook::embed, kOpt, 0, kHost},
      {"dec.lm_head.%d.weight", &Codebook::lm_head, kOpt, 0, kHost},
  };
  return rows;
}

// The final norm has a weight and a bias, unlike the T5 encoder's norm, which has a weight alone.
// A decoder field stays null when the file lacks its tensor, so code that uses one has to test it
// first.
const std::vector<TensorRow<DecoderGlobals>>& decoder_global_table() {
  static const std::vector<TensorRow<DecoderGlobals>> rows = {
      {"dec.embed_prompts.weight", &DecoderGlobals::embed_prompts, kOpt, 0, kHost},
      {"dec.pos_embed.weight", &DecoderGlobals::pos_embed, kOpt, 0, kHost},
      {"dec.final_norm.weight", &DecoderGlobals::final_norm_w, kOpt, 0, kHost},
      {"dec.final_norm.bias", &DecoderGlobals::final_norm_b, kOpt, 0, kHost},
  };
  return rows;
}

// Each decoder layer has self-attention, cross-attention and a two-matrix feed-forward part. The
// three norms carry a bias, while the attention projections and fc1 and fc2 have only a weight, so
// no bias rows exist for them.
const std::vector<TensorRow<DecoderLayer>>& decoder_layer_table() {
  static const std::vector<TensorRow<DecoderLayer>> rows = {
      {"dec.blk.%d.self_attn_q.weight", &DecoderLayer::self_q, kOpt, 0, kHost},
      {"dec.blk.%d.self_attn_k.weight", &DecoderLayer::self_k, kOpt, 0, kHost},
      {"dec.blk.%d.self_attn_v.weight", &DecoderLayer::self_v, kOpt, 0, kHost},
      {"dec.blk.%d.self_attn_o.weight", &DecoderLayer::self_o, kOpt, 0, kHost},
      {"dec.blk.%d.self_attn_norm.weight", &DecoderLayer::self_norm_w, kOpt, 0, kHost},
      {"dec.blk.%d.self_attn_norm.bias", &DecoderLayer::self_norm_b, kOpt, 0, kHost},
      {"dec.blk.%d.cross_attn_q.weight", &DecoderLayer::cross_q, kOpt, 0, kHost},
      {"dec.blk.%d.cross_attn_k.weight", &DecoderLayer::cross_k, kOpt, 0, kHost},
      {"dec.blk.%d.cross_attn_v.weight", &DecoderLayer::cross_v, kOpt, 0, kHost},
      {"dec.blk.%d.cross_attn_o.weight", &DecoderLayer::cross_o, kOpt, 0, kHost},
      {"dec.blk.%d.cross_attn_norm.weight", &DecoderLayer::cross_norm_w, kOpt, 0, kHost},
      {"dec.blk.%d.cross_attn_norm.bias", &DecoderLayer::cross_norm_b, kOpt, 0, kHost},
      {"dec.blk.%d.fc1.weight", &DecoderLayer::fc1, kOpt, 0, kHost},
      {"dec.blk.%d.fc2.weight", &DecoderLayer::fc2, kOpt, 0, kHost},
      {"dec.blk.%d.ffn_norm.weight", &DecoderLayer::ffn_norm_w, kOpt, 0, kHost},
      {"dec.blk.%d.ffn_norm.bias", &DecoderLayer::ffn_norm_b, kOpt, 0, kHost},
  };
  return rows;
}

// Bound once for each codec codebook, as counted by parler.dac.n_codebooks. That key is separate
// from the decoder's codebook count, which sizes the embeddings and heads.
const std::vector<TensorRow<Quantizer>>& quantizer_table() {
  static const std::vector<TensorRow<Quantizer>> rows = {
      {"dac.quant.%d.weight", &Quantizer::codebook, kOpt, 0, kHost},
      {"dac.quant_proj.%d.weight", &Quantizer::proj_w, kOpt, 0, kHost},
      {"dac.quant_proj.%d.bias", &Quantizer::proj_b, kOpt, 0, kHost},
  };
  return rows;
}

// The codec decoder's tensors outside its numbered blocks: the entry convolution, then the last
// activation and the closing convolution.
const std::vector<TensorRow<DacGlobals>>& dac_global_table() {
  static const std::vector<TensorRow<DacGlobals>> rows = {
      {"dac.dec.in_conv.weight", &DacGlobals::in_conv_w, kOpt, 0, kHost},
      {"dac.dec.in_conv.bias", &DacGlobals::in_conv_b, kOpt, 0, kHost},
      {"dac.dec.out_snake.alpha", &DacGlobals::out_snake, kOpt, 0, kHost},
      {"dac.dec.out_conv.weight", &DacGlobals::out_conv_w, kOpt, 0, kHost},
      {"dac.dec.out_conv.bias", &DacGlobals::out_conv_b, kOpt, 0, kHost},
  };
  return rows;
}

// The second number in a name is the position inside the block: 0 is the activation before
// upsampling, 1 the upsampling convolution, and 2 to 4 are three units with the same layout, each
// holding two alpha and convolution pairs. The block number is written with %u, not the %d of the
// other tables. The number of blocks is the constant kDacBlocks, since no key gives it.
// prepare_kernels later reads up_w from these rows.
const std::vector<TensorRow<DacBlock>>& dac_block_table() {
  static const std::vector<TensorRow<DacBlock>> rows = {
      {"dac.dec.blk.%u.0.alpha", &DacBlock::snake, kOpt, 0, kHost},
      {"dac.dec.blk.%u.1.weight", &DacBlock::up_w, kOpt, 0, kHost},
      {"dac.dec.blk.%u.1.bias", &DacBlock::up_b, kOpt, 0, kHost},
      {"dac.dec.blk.%u.2.alpha0", &DacBlock::u2_alpha0, kOpt, 0, kHost},
      {"dac.dec.blk.%u.2.conv0.weight", &DacBlock::u2_conv0_w, kOpt, 0, kHost},
      {"dac.dec.blk.%u.2.conv0.bias", &DacBlock::u2_conv0_b, kOpt, 0, kHost},
      {"dac.dec.blk.%u.2.alpha1", &DacBlock::u2_alpha1, kOpt, 0, kHost},
      {"dac.dec.blk.%u.2.conv1.weight", &DacBlock::u2_conv1_w, kOpt, 0, kHost},
      {"dac.dec.blk.%u.2.conv1.bias", &DacBlock::u2_conv1_b, kOpt, 0, kHost},
      {"dac.dec.blk.%u.3.alpha0", &DacBlock::u3_alpha0, kOpt, 0, kHost},
      {"dac.dec.blk.%u.3.conv0.weight", &DacBlock::u3_conv0_w, kOpt, 0, kHost},
      {"dac.dec.blk.%u.3.conv0.bias", &DacBlock::u3_conv0_b, kOpt, 0, kHost},
      {"dac.dec.blk.%u.3.alpha1", &DacBlock::u3_alpha1, kOpt, 0, kHost},
      {"dac.dec.blk.%u.3.conv1.weight", &DacBlock::u3_conv1_w, kOpt, 0, kHost},
      {"dac.dec.blk.%u.3.conv1.bias", &DacBlock::u3_conv1_b, kOpt, 0, kHost},
      {"dac.dec.blk.%u.4.alpha0", &DacBlock::u4_alpha0, kOpt, 0, kHost},
      {"dac.dec.blk.%u.4.conv0.weight", &DacBlock::u4_conv0_w, kOpt, 0, kHost},
      {"dac.dec.blk.%u.4.conv0.bias", &DacBlock::u4_conv0_b, kOpt, 0, kHost},
      {"dac.dec.blk.%u.4.alpha1", &DacBlock::u4_alpha1, kOpt, 0, kHost},
      {"dac.dec.blk.%u.4.conv1.weight", &DacBlock::u4_conv1_w, kOpt, 0, kHost},
      {"dac.dec.blk.%u.4.conv1.bias", &DacBlock::u4_conv1_b, kOpt, 0, kHost},
  };
  return rows;
}

namespace {

// Fills the text, lookup and score members from one pair of lists, so that they describe the same
// vocabulary. The special ids and the BPE flag are left to the caller, because the two
// vocabularies differ in them.
void fill_vocab(Vocab& v, const std::vector<std::string>& tokens, const std::vector<float>& scores) {
  v.tokens = tokens;
  v.ids = core_frame::last_wins(tokens);
  v.scores = scores;
}

// Builds converted copies of the upsampling kernels and hands each one back to its block. It has
// no result to report: with no kernels, or when the build fails, up_kernels is left as it was and
// loading goes on. It needs the codec blocks bound and the main backend open.
void prepare_kernels(parler_tts_context& c) {
  std::vector<const ggml_tensor*> sources;
  // Remembers which block each source came from, because blocks without a kernel leave gaps. With
  // kernels in blocks 0 and 2 only, blocks is {0, 2}, and copies[1] goes to up_kernels[2].
  std::vector<int32_t> blocks;
  for (int32_t b = 0; b < kDacBlocks; ++b) {
    if (c.dac_blocks[static_cast<size_t>(b)].up_w != nullptr) {
      sources.push_back(c.dac_blocks[static_cast<size_t>(b)].up_w);
      blocks.push_back(b);
    }
  }
  if (sources.empty() || !c.upsample.build(sources, c.frame.main, kTag)) return;
  for (size_t i = 0; i < blocks.size(); ++i) c.up_kernels[static_cast<size_t>(blocks[i])] = c.upsample.copies[i];
}

// Runs in a fixed order: keys, vocabularies, backends, weights, binding, kernels, schedulers. Each
// step uses what an earlier one stored in the context, and the first failure returns false,
// leaving the context partly filled.
bool load(parler_tts_context& c, const char* path) {
  if (c.params.verbosity > 0) std::fprintf(stderr, "parler_tts: loading '%s'\n", path);
  // Only the metadata is read at this point, so a file with bad keys is refused before a backend
  // is opened or weights are loaded.
  gguf_context_ptr meta = core_gguf::open_metadata(path);
  if (!meta) {
    std::fprintf(stderr, "parler_tts: failed to open '%s'\n", path);
    return false;
  }
  if (!core_frame::read_keys(meta.get(), key_table(), c.hp, kTag)) return false;
  // The values now live in c.hp, so the metadata can go before the same path is opened again for
  // the weights.
  meta.reset();
  // A substring test, so a value such as "gated-gelu" sets the flag and "relu" does not.
  c.gated = c.hp.t5_ff_proj.find("gated") != std::string::npos;
  fill_vocab(c.vocab, c.hp.tokens, c.hp.scores);
  // The special ids are fixed here and not read from the file. description_ids puts start_id in
  // front of the pieces it gets from this vocabulary.
  c.vocab.start_id = 1;
  c.vocab.end_id = 2;
  c.vocab.unk_id = 0;
  c.vocab.bpe = c.hp.is_bpe;
  fill_vocab(c.desc_vocab, c.hp.desc_tokens, c.hp.desc_scores);
  // This vocabulary numbers its special pieces differently: 1 ends a text and 2 is the unknown
  // piece, where the first vocabulary uses 2 and 0. Mixing the two sets would give valid-looking
  // but wrong ids.
  c.desc_vocab.start_id = 1;
  c.desc_vocab.end_id = 1;
  c.desc_vocab.unk_id = 2;
  // The lists were copied into the two vocabularies, so the duplicates are dropped. From here on
  // the token lists in c.hp are empty, and code must read c.vocab and c.desc_vocab.
  c.hp.tokens.clear();
  c.hp.scores.clear();
  c.hp.desc_tokens.clear();
  c.hp.desc_scores.clear();

  // The same setup serves the backends, the weights and the first scheduler, so its fields are
  // filled before the first use.
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  // Well above the 16384 nodes the description encoder allows its graph, and equal to the size
  // given to the decoder scheduler below.
  setup.node_budget = 65536;
  // Comes before the weights are loaded, since they need a backend to be placed on.
  if (!c.frame.open_backends(setup, c.params.n_threads, c.params.use_gpu)) return false;
  if (!c.frame.load(setup, path)) return false;
  // A reference into the frame, not a copy; the bound tensor pointers are taken from this map, so
  // the frame must outlive them.
  const auto& map = c.frame.weights.tensors;
  if (c.params.verbosity > 0) std::fprintf(stderr, "parler_tts: loaded %zu tensors\n", map.size());
  // Each tensor may be absent, but a file of this family holds its encoder,
  // its decoder or its codec.
  if (!core_frame::holds_model(map, {"t5enc.", "dec.", "dac."}, t5_global_table().front().name, kTag)) return false;
  // The chain stops at the first table that fails, so later tables stay unbound. Layer counts come
  // from the keys read above, which is why read_keys must run first; only the codec blocks use a
  // constant.
  if (!core_frame::bind_globals(map, t5_global_table(), c.t5, kTag).ok ||
      !core_frame::bind_layers(map, t5_layer_table(), c.hp.t5_n_layers, c.t5_layers, kTag).ok ||
      !core_frame::bind_layers(map, codebook_table(), c.hp.dec_codebooks, c.codebooks, kTag).ok ||
      !core_frame::bind_globals(map, decoder_global_table(), c.dec, kTag).ok ||
      !core_frame::bind_layers(map, decoder_layer_table(), c.hp.dec_layers, c.dec_layers, kTag).ok ||
      !core_frame::bind_layers(map, quantizer_table(), c.hp.dac_codebooks, c.quantizers, kTag).ok ||
      !core_frame::bind_globals(map, dac_global_table(), c.dac, kTag).ok ||
      !core_frame::bind_layers(map, dac_block_table(), kDacBlocks, c.dac_blocks, kTag).ok) {
    return false;
  }
  // Must follow the binding of the codec blocks, because it looks for their up_w tensors.
  prepare_kernels(c);
  if (c.params.verbosity > 0) {
    // The casts make the arguments match %d whatever integer type the fields have.
    std::fprintf(stderr, "parler_tts: T5 enc  d=%d h=%d L=%d d_kv=%d d_ff=%d\n", static_cast<int>(c.hp.t5_d_model),
                 static_cast<int>(c.hp.t5_n_heads), static_cast<int>(c.hp.t5_n_layers),
                 static_cast<int>(c.hp.t5_d_kv), static_cast<int>(c.hp.t5_d_ff));
    std::fprintf(stderr, "parler_tts: decoder d=%d h=%d L=%d ffn=%d cb=%d vocab=%d\n",
                 static_cast<int>(c.hp.dec_hidden), static_cast<int>(c.hp.dec_heads),
                 static_cast<int>(c.hp.dec_layers), static_cast<int>(c.hp.dec_ffn),
                 static_cast<int>(c.hp.dec_codebooks), static_cast<int>(c.hp.dec_vocab));
    std::fprintf(stderr, "parler_tts: DAC     cb=%d cbsz=%d sr=%d hop=%d\n", static_cast<int>(c.hp.dac_codebooks),
                 static_cast<int>(c.hp.dac_codebook_size), static_cast<int>(c.hp.dac_sample_rate),
                 static_cast<int>(c.hp.dac_hop));
  }
  if (!c.frame.make_scheduler(setup)) return false;
  c.frame.compute_meta.clear();  // sized by the description encoder
  // Order is priority for the ggml scheduler, which also expects the CPU backend last, so the main
  // backend goes first and the CPU takes what it can't run.
  ggml_backend_t list[2] = {c.frame.main, c.frame.cpu.get()};
  // Without a GPU the main backend is the CPU backend itself; a count of 1 keeps it from being
  // listed twice.
  const int n = c.frame.main == c.frame.cpu.get() ? 1 : 2;
  // A second scheduler, separate from c.frame.sched, which each description resets and allocates
  // anew. Work planned on this one is therefore untouched by a new description.
  c.decode_sched.reset(orvikasr::core_sched::new_sched(list, nullptr, n, 65536, kTag));
  if (!c.decode_sched) {
    std::fprintf(stderr, "parler_tts: failed to create the decoder scheduler\n");
    return false;
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::parler_tts

extern "C" {

parler_tts_context_params parler_tts_context_default_params(void) {
  // Starts from the defaults shared by the families, then sets the one field that is specific
  // here.
  auto p = orvikasr::core_frame::frame_params<parler_tts_context_params>(false);
  p.guidance = 1.0f;
  return p;
}

// Gives the shared opener three steps: one that prepares the context, one that loads the file, and
// the function that frees it. The seed is settled before loading, so it doesn't depend on the
// file.
parler_tts_context* parler_tts_init_from_file(const char* path, parler_tts_context_params params) {
  return orvikasr::core_frame::init_from_file<parler_tts_context>(
      path, "parler_tts",
      [&](parler_tts_context& c) {
        // Has to be stored before load runs, because load takes the thread count, the GPU choice
        // and the verbosity from c.params.
        c.params = params;
        if (params.seed != 0) {
          // Only the low 32 bits count: seeds 1 and 4294967297 give the same sequence. 4294967296
          // isn't 0, so it takes this branch and seeds the generator with 0 instead of a random
          // value.
          c.rng.seed(static_cast<uint32_t>(params.seed & 0xFFFFFFFFu));
        } else {
          // The random_device constructor throws where the named device can't be opened, and a
          // missing device shouldn't stop the model from loading.
          try {
            std::random_device dev("/dev/urandom");
            c.rng.seed(dev());
          } catch (...) {
            // The fallback uses the clock's tick count, cut to its low 32 bits, so runs still
            // differ.
            c.rng.seed(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
          }
        }
      },
      [](parler_tts_context& c, const char* p) { return orvikasr::parler_tts::load(c, p); }, parler_tts_free);
}

// Deleting null does nothing, so a failed init's result may be passed in. The context's members
// release what they own in their destructors, and pointers taken from the context end with it.
void parler_tts_free(parler_tts_context* ctx) { delete ctx; }

}  // extern "C"
