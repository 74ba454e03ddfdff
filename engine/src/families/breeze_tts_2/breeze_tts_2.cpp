// The Breeze TTS 2 loader: the frame's steps over the tables below, the
// norm-form check, two RoPE factor tables and the end-of-input embedding on
// the host, three KV caches made whole at load, and the codec opened
// codec-only (a codec that does not load leaves a codes-only context).
#include <cmath>
#include <cstdio>

#include "core/files/frame_store.h"
#include "families/breeze_tts_2/breeze_tts_2_tables.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::breeze_tts_2 {

using namespace core_frame::table_words;

namespace {
// Loads a text encoder, a backbone and a depth decoder from one GGUF file into a
// breeze_tts_2_context, with a KV cache for each. The tables pair file keys and tensor names with
// struct fields, and load_breeze feeds them to the shared frame routines. The order is fixed by
// what each step needs: weights go onto the main backend, the hyper-parameters give the layer
// counts for binding, and the bound key projections are needed to check the cache sizes. The codec
// is opened last, and its failure does not end the load.
constexpr const char* kTag = "breeze_tts_2";
// Shared upper limits for the rows below: kDim is 65536 and bounds model widths, kId is 16777216
// and bounds token ids, vocabulary sizes, positions and list lengths.
constexpr double kDim = 1 << 16;
constexpr double kId = 1 << 24;
}  // namespace

// Built on the first call and kept until the program ends. The lower bound of 1 on num_codebooks
// matters beyond this table: load_breeze binds num_codebooks - 1 heads, and a count of 0 would
// leave no valid number. The two norm-form rows carry no range; load_breeze judges them together.
const std::vector<KeyRow<Hparams>>& key_table() {
  using H = Hparams;
  static const std::vector<KeyRow<Hparams>> rows = {
      {"breeze.te.n_layers", &H::te_layers, range(1, 1024)},
      {"breeze.te.d_model", &H::te_d_model, range(1, kDim)},
      {"breeze.te.n_heads", &H::te_heads, range(1, 1024)},
      {"breeze.te.n_kv_heads", &H::te_kv_heads, range(1, 1024)},
      {"breeze.te.head_dim", &H::te_head_dim, range(1, 4096)},
      {"breeze.te.ff_dim", &H::te_ff, range(1, 1 << 20)},
      {"breeze.te.vocab_size", &H::te_vocab, range(1, kId)},
      {"breeze.te.max_pos", &H::te_max_pos, range(1, kId)},
      {"breeze.te.rms_norm_eps", &H::te_eps, range(1e-12, 1.0)},
      {"breeze.te.embed_scale", &H::te_embed_scale, range(1e-6, 1e6)},
      {"breeze.te.attn_scale", &H::te_attn_scale, range(1e-6, 1e6)},
      {"breeze.te.eoi_token_index", &H::te_eoi_index, range(0, kId)},
      {"breeze.te.sliding_window", &H::te_window, range(0, kId)},
      {"breeze.te.sliding_window_left", &H::te_window_left, range(0, kId)},
      {"breeze.te.sliding_window_right", &H::te_window_right, range(0, kId)},
      {"breeze.te.rope_theta_sliding", &H::te_theta_sliding, range(1e-3, 1e12)},
      {"breeze.te.rope_theta_full", &H::te_theta_full, range(1e-3, 1e12)},
      {"breeze.te.rope_factor_full", &H::te_factor_full, range(1e-6, 1e6)},
      {"breeze.te.norm_unit_offset", &H::te_unit_offset},
      {"breeze.te.norm_weights_pre_offset", &H::te_pre_offset},
      {"breeze.bb.n_layers", &H::bb_layers, range(1, 1024)},
      {"breeze.bb.d_model", &H::bb_d_model, range(1, kDim)},
      {"breeze.bb.n_heads", &H::bb_heads, range(1, 1024)},
      {"breeze.bb.n_kv_heads", &H::bb_kv_heads, range(1, 1024)},
      {"breeze.bb.head_dim", &H::bb_head_dim, range(1, 4096)},
      {"breeze.bb.ff_dim", &H::bb_ff, range(1, 1 << 20)},
      {"breeze.bb.max_pos", &H::bb_max_pos, range(1, kId)},
      {"breeze.bb.rope_theta", &H::bb_theta, range(1e-3, 1e12)},
      {"breeze.bb.rms_norm_eps", &H::bb_eps, range(1e-12, 1.0)},
      {"breeze.dd.n_layers", &H::dd_layers, range(1, 1024)},
      {"breeze.dd.d_model", &H::dd_d_model, range(1, kDim)},
      {"breeze.dd.n_heads", &H::dd_heads, range(1, 1024)},
      {"breeze.dd.n_kv_heads", &H::dd_kv_heads, range(1, 1024)},
      {"breeze.dd.head_dim", &H::dd_head_dim, range(1, 4096)},
      {"breeze.dd.ff_dim", &H::dd_ff, range(1, 1 << 20)},
      {"breeze.dd.max_pos", &H::dd_max_pos, range(1, kId)},
      {"breeze.dd.vocab_size", &H::dd_vocab, range(1, kId)},
      {"breeze.dd.backbone_hidden", &H::dd_backbone_hidden, range(1, kDim)},
      {"breeze.dd.rope_theta", &H::dd_theta, range(1e-3, 1e12)},
      {"breeze.dd.rms_norm_eps", &H::dd_eps, range(1e-12, 1.0)},
      {"breeze.dd.rope_scaling_factor", &H::dd_scaling, range(1e-6, 1e6)},
      {"breeze.dd.rope_low_freq_factor", &H::dd_low, range(1e-9, 1e6)},
      {"breeze.dd.rope_high_freq_factor", &H::dd_high, range(1e-9, 1e6)},
      {"breeze.dd.rope_orig_max_pos", &H::dd_orig_max_pos, range(0, kId)},
      {"breeze.num_codebooks", &H::num_codebooks, range(1, 256)},
      {"breeze.audio_vocab_size", &H::audio_vocab, range(1, kId)},
      {"breeze.hidden_size", &H::hidden, range(1, kDim)},
      {"breeze.audio_token_id", &H::audio_token, range(0, kId)},
      {"breeze.audio_eos_token_id", &H::audio_eos, range(0, kId)},
      {"breeze.codebook_pad_token_id", &H::codebook_pad, range(0, kId)},
      {"breeze.codebook_eos_token_id", &H::codebook_eos, range(0, kId)},
      {"breeze.backbone_eos_token_id", &H::backbone_eos, range(0, kId)},
      {"breeze.lm_head_out", &H::lm_head_out, range(1, kId)},
      {"breeze.bos_token_id", &H::bos, range(0, kId)},
      {"breeze.eos_token_id", &H::eos, range(0, kId)},
      {"breeze.pad_token_id", &H::pad, range(0, kId)},
      {"breeze.reserved_codec_id_lo", &H::reserved_lo, range(0, kId)},
      {"breeze.reserved_codec_id_hi", &H::reserved_hi, range(0, kId)},
      {"breeze.ins_bos_token_id", &H::ins_bos, range(0, kId)},
      {"breeze.ins_eos_token_id", &H::ins_eos, range(0, kId)},
      {"breeze.sampling.temperature", &H::temperature, range(0, 1e6)},
      {"breeze.sampling.depth_temperature", &H::depth_temperature, range(0, 1e6)},
      {"breeze.sampling.top_k", &H::top_k, range(0, kId)},
      {"breeze.sampling.top_p", &H::top_p, range(0, 1)},
      {"breeze.sampling.max_new_tokens", &H::max_new_tokens, range(1, kId)},
      {"breeze.sampling.repetition_penalty", &H::repetition_penalty, range(1e-6, 1e6)},
      {"breeze.sampling.max_seq_len", &H::max_seq_len, range(1, kId)},
      {"breeze.speaker_token_names", &H::speaker_names, range(0, kId)},
      {"tokenizer.ggml.tokens", &H::tokens, range(0, kId)},
      {"tokenizer.ggml.merges", &H::merges, range(0, kId)},
  };
  return rows;
}

// Each stack's own tensors, bound before its layers. The reported ones
// (the embeddings, projections and output norms the layers do not need to
// be walked) are checked once every stack has been bound, so that one pass
// names every missing tensor; the backbone's and the depth decoder's inputs
// end the load before their layers.
const std::vector<TensorRow<Globals>>& te_global_table() {
  using G = Globals;
  // te.eoi_embd is the one optional row: when it is absent the pointer stays null and load_breeze
  // skips the host copy. The kReported rows are tested for null once the other stacks are bound,
  // so a new reported row here also needs a place in that test.
  static const std::vector<TensorRow<Globals>> rows = {
      {"te.token_embd.weight", &G::te_token_embd, kReported},
      {"te.eoi_embd", &G::te_eoi, kOpt, 0, kHost},
      {"te.output_norm.weight", &G::te_output_norm, kReported, 0, kVec},
      {"te_proj.weight", &G::te_proj, kReported},
  };
  return rows;
}

const std::vector<TensorRow<Globals>>& bb_global_table() {
  using G = Globals;
  // The first two rows carry no flag and are therefore not part of the later null test; the output
  // norm is reported and is tested there.
  static const std::vector<TensorRow<Globals>> rows = {
      {"backbone.audio_embd.weight", &G::bb_audio_embd},
      {"backbone.codebook0_head.weight", &G::bb_head0},
      {"backbone.output_norm.weight", &G::bb_output_norm, kReported, 0, kVec},
  };
  return rows;
}

const std::vector<TensorRow<Globals>>& dd_global_table() {
  using G = Globals;
  static const std::vector<TensorRow<Globals>> rows = {
      {"depth.projection.weight", &G::dd_projection},
      {"depth.output_norm.weight", &G::dd_output_norm, kReported, 0, kVec},
  };
  return rows;
}

// %u stands for the layer number, so the query projection of layer 3 is te.blk.3.attn_q.weight.
// This encoder has a norm before and after both attention and feed-forward, which is why it uses
// TeLayer and not the Layer struct the other two stacks share.
const std::vector<TensorRow<TeLayer>>& te_layer_table() {
  using L = TeLayer;
  static const std::vector<TensorRow<TeLayer>> rows = {
      {"te.blk.%u.attn_pre_norm.weight", &L::attn_pre_norm, kReported, 0, kVec},
      {"te.blk.%u.attn_post_norm.weight", &L::attn_post_norm, kReported, 0, kVec},
      {"te.blk.%u.ffn_pre_norm.weight", &L::ffn_pre_norm, kReported, 0, kVec},
      {"te.blk.%u.ffn_post_norm.weight", &L::ffn_post_norm, kReported, 0, kVec},
      {"te.blk.%u.attn_q.weight", &L::q, kFatal},
      {"te.blk.%u.attn_k.weight", &L::k, kReported},
      {"te.blk.%u.attn_v.weight", &L::v, kReported},
      {"te.blk.%u.attn_output.weight", &L::o, kReported},
      {"te.blk.%u.attn_q_norm.weight", &L::q_norm, kReported, 0, kVec},
      {"te.blk.%u.attn_k_norm.weight", &L::k_norm, kReported, 0, kVec},
      {"te.blk.%u.ffn_gate.weight", &L::gate, kReported},
      {"te.blk.%u.ffn_up.weight", &L::up, kReported},
      {"te.blk.%u.ffn_down.weight", &L::down, kFatal},
  };
  return rows;
}

// Fills the same Layer struct as depth_layer_table, so a field renamed or retyped there affects
// both stacks.
const std::vector<TensorRow<Layer>>& backbone_layer_table() {
  using L = Layer;
  static const std::vector<TensorRow<Layer>> rows = {
      {"backbone.blk.%u.attn_norm.weight", &L::attn_norm, kReported, 0, kVec},
      {"backbone.blk.%u.ffn_norm.weight", &L::ffn_norm, kReported, 0, kVec},
      {"backbone.blk.%u.attn_q.weight", &L::q, kFatal},
      {"backbone.blk.%u.attn_k.weight", &L::k, kReported},
      {"backbone.blk.%u.attn_v.weight", &L::v, kReported},
      {"backbone.blk.%u.attn_output.weight", &L::out, kReported},
      {"backbone.blk.%u.attn_q_norm.weight", &L::q_norm, kReported, 0, kVec},
      {"backbone.blk.%u.attn_k_norm.weight", &L::k_norm, kReported, 0, kVec},
      {"backbone.blk.%u.ffn_gate.weight", &L::gate, kReported},
      {"backbone.blk.%u.ffn_up.weight", &L::up, kReported},
      {"backbone.blk.%u.ffn_down.weight", &L::down, kFatal},
  };
  return rows;
}

// Has no norm rows: this table leaves attn_norm, ffn_norm, q_norm and k_norm of a depth layer
// unset. Code that handles Layer for both stacks cannot count on those four pointers.
const std::vector<TensorRow<Layer>>& depth_layer_table() {
  using L = Layer;
  static const std::vector<TensorRow<Layer>> rows = {
      {"depth.blk.%u.attn_q.weight", &L::q, kFatal},
      {"depth.blk.%u.attn_k.weight", &L::k, kReported},
      {"depth.blk.%u.attn_v.weight", &L::v, kReported},
      {"depth.blk.%u.attn_output.weight", &L::out, kReported},
      {"depth.blk.%u.ffn_gate.weight", &L::gate, kReported},
      {"depth.blk.%u.ffn_up.weight", &L::up, kReported},
      {"depth.blk.%u.ffn_down.weight", &L::down, kFatal},
  };
  return rows;
}

// Bound num_codebooks - 1 times, because codebook 0 has its own head among the backbone's tensors:
// 32 codebooks need 31 of these.
const std::vector<TensorRow<CodebookHead>>& head_table() {
  static const std::vector<TensorRow<CodebookHead>> rows = {{"depth.cb_head.%u.weight", &CodebookHead::head}};
  return rows;
}

// Gives one divisor per rotary frequency, following the Llama 3 scaling scheme: 1 for short
// wavelengths, the full scaling factor for long ones and a blend in between. An empty result means
// that no scaling applies, or that the head width or original length cannot support it.
std::vector<float> depth_rope_factors(const Hparams& hp) {
  const uint32_t d = hp.dd_head_dim;
  const float s = hp.dd_scaling, lo = hp.dd_low, hi = hp.dd_high;
  const float l = static_cast<float>(hp.dd_orig_max_pos);
  std::vector<float> out;
  // Written as !(s > 1) so that NaN is refused too, which s <= 1 would let through. Frequencies
  // come in pairs of dimensions, hence the even width.
  if (d < 2 || d % 2 != 0 || !(s > 1.0f) || l < 1.0f) return out;
  out.resize(d / 2);
  for (uint32_t i = 0; i < d / 2; ++i) {
    const float f = std::pow(hp.dd_theta, -2.0f * static_cast<float>(i) / static_cast<float>(d));
    // The wavelength in positions, 2 * pi / f. It grows with i, so the early entries tend to stay
    // unscaled and the late ones get the full factor.
    const float lambda = 6.2831855f / f;
    float scaled = f;
    // With l = 8192, lo = 1 and hi = 4, wavelengths above 8192 are scaled in full, those below
    // 2048 are left alone and those between are blended.
    if (lambda > l / lo) {
      scaled = f * (1.0f / s);
    } else if (lambda >= l / hi) {
      // t runs from 0 at the long end to 1 at the short end. In the same example a wavelength of
      // 4096 gives t = (2 - 1) / 3 = 0.333; with s = 32 the frequency falls to 0.354 of f, so the
      // stored factor is about 2.82.
      const float t = (l / lambda - lo) / (hi - lo);
      scaled = (1.0f - t) * f / s + t * f;
    }
    // Stored as original over scaled, a number to divide the frequency by, not to multiply it
    // with: full scaling by 32 is kept as 32, no scaling as 1.
    out[i] = f / scaled;
  }
  return out;
}

// The full-attention layers of the text encoder use one uniform factor, so the table repeats it: a
// head width of 256 and a factor of 8 give 128 eights. A factor of exactly 1 returns an empty
// table, since dividing by 1 changes nothing.
std::vector<float> full_rope_factors(const Hparams& hp) {
  const uint32_t d = hp.te_head_dim;
  if (d < 2 || d % 2 != 0 || hp.te_factor_full == 1.0f) return {};
  return std::vector<float>(d / 2, hp.te_factor_full);
}

// Makes room for the requested tokens plus 1024 further positions, and can raise the file's
// max_seq_len but not lower it. With max_seq_len 2048, a request for 1500 gives 2524 and one for
// 1000 stays at 2048; zero or a negative request keeps the file's value.
uint32_t backbone_positions(const Hparams& hp, int32_t max_new_tokens) {
  if (max_new_tokens > 0) {
    // Added in 64 bits because the sum can exceed int32. The largest request gives 2147484671,
    // which still fits the uint32 result.
    const uint64_t want = static_cast<uint64_t>(max_new_tokens) + 1024;
    if (hp.max_seq_len < want) return static_cast<uint32_t>(want);
  }
  return hp.max_seq_len;
}

namespace {

// An int32 array, refusing any other element type; `limit` caps the count.
bool read_i32_array(const gguf_context* g, const char* key, size_t limit, std::vector<int32_t>& out) {
  out.clear();
  const int64_t id = gguf_find_key(g, key);
  // A missing key counts as success with an empty list, and the caller decides what that means:
  // layer_types then fails its length test, while speaker_ids simply stays empty.
  if (id < 0) return true;
  // The array test has to come first, since gguf_get_arr_type may be asked about array keys only.
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_INT32) {
    std::fprintf(stderr, "breeze_tts_2: key '%s' is not an array of int32\n", key);
    return false;
  }
  // A longer array is cut to the limit without a message, a shorter one keeps its length. For 34
  // layers, 40 stored entries become 34 and pass the length test in load_breeze, while 30 stay 30
  // and are noticed.
  const size_t n = std::min(gguf_get_arr_n(g, id), limit);
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(g, id));
  out.assign(data, data + n);
  return true;
}

// A plain function, so that load_breeze can hand its address to open_backends, or null when the
// GPU is wanted.
ggml_backend_t new_cpu_backend() { return ggml_backend_cpu_init(); }

bool load_breeze(breeze_tts_2_context& c, const char* path) {
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  // Without a GPU the main backend is a CPU backend object of its own.
  if (!c.frame.open_backends(setup, c.n_threads, true, c.params.use_gpu ? nullptr : new_cpu_backend)) return false;
  // A CPU backend made by new_cpu_backend starts with ggml's default thread count, so it needs the
  // context's count set here. The test leaves out the case where the main backend is the frame's
  // own CPU object.
  if (c.frame.main != c.frame.cpu.get() && ggml_backend_is_cpu(c.frame.main)) {
    ggml_backend_cpu_set_n_threads(c.frame.main, c.n_threads);
  }
  {
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) {
      std::fprintf(stderr, "breeze_tts_2: failed to open '%s'\n", path);
      return false;
    }
    if (!core_frame::read_keys(meta.get(), key_table(), c.hp, kTag)) return false;
    // Must follow read_keys, because te_layers is the limit for the layer-type array.
    if (!read_i32_array(meta.get(), "breeze.te.layer_types", c.hp.te_layers, c.layer_types) ||
        !read_i32_array(meta.get(), "breeze.speaker_token_ids", SIZE_MAX, c.speaker_ids)) {
      return false;
    }
  }
  if (c.layer_types.size() != c.hp.te_layers) {
    std::fprintf(stderr,
                 "breeze_tts_2: breeze.te.layer_types has %zu entries, expected %u — the sliding/full pattern is not "
                 "recoverable from anything else in the file\n",
                 c.layer_types.size(), c.hp.te_layers);
    // The load goes on with type 0 throughout, so no layer counts as full, and the list still has
    // one entry per layer for code that indexes it by layer number.
    c.layer_types.assign(c.hp.te_layers, 0);
  }
  if (!c.hp.tokens.empty()) {
    c.token_ids = core_frame::last_wins(c.hp.tokens);
    c.token_ids.max_load_factor(1.0f);
  }
  c.merge_ranks = core_frame::last_wins(c.hp.merges);
  c.merge_ranks.max_load_factor(1.0f);
  // From here on the tensor map is filled; the binding below stores pointers into these weights,
  // so they must outlive the layers and globals.
  if (!core_gguf::load_weights(path, c.frame.main, kTag, c.frame.weights)) {
    std::fprintf(stderr, "breeze_tts_2: failed to load weights from '%s'\n", path);
    return false;
  }
  const auto& map = c.frame.weights.tensors;
  // One line for any failed binding, after the lines naming the tensors.
  const core_frame::BindWords words{"failed to bind weights", nullptr};
  // The chain stops at the first call that is not ok, so the order decides which stack is named
  // first. All three global tables write to the same c.g, each to its own fields.
  if (!core_frame::bind_globals(map, te_global_table(), c.g, kTag, words).ok ||
      !core_frame::bind_layers(map, te_layer_table(), c.hp.te_layers, c.te_layers, kTag, words).ok ||
      !core_frame::bind_globals(map, bb_global_table(), c.g, kTag, words).ok ||
      !core_frame::bind_layers(map, backbone_layer_table(), c.hp.bb_layers, c.bb_layers, kTag, words).ok ||
      !core_frame::bind_globals(map, dd_global_table(), c.g, kTag, words).ok ||
      !core_frame::bind_layers(map, depth_layer_table(), c.hp.dd_layers, c.dd_layers, kTag, words).ok ||
      !core_frame::bind_layers(map, head_table(), c.hp.num_codebooks - 1, c.heads, kTag, words).ok) {
    return false;
  }
  const Globals& g = c.g;
  // These five are the kReported rows of the three global tables. te_eoi is left out because it
  // may be absent.
  if (g.te_token_embd == nullptr || g.te_proj == nullptr || g.bb_output_norm == nullptr ||
      g.dd_output_norm == nullptr || g.te_output_norm == nullptr) {
    std::fprintf(stderr, "%s: %s\n", kTag, words.failed);
    return false;
  }
  // The flags clash in one combination only: offset norms whose weights lack the folded-in 1. A
  // file without the offset form passes whatever the second flag says.
  if (c.hp.te_unit_offset && !c.hp.te_pre_offset) {
    std::fprintf(stderr,
                 "breeze_tts_2: this GGUF says the text encoder uses Gemma's (1 + w) norm form but does NOT have the "
                 "+1 folded into its weights (breeze.te.norm_weights_pre_offset is unset). Re-convert with a current "
                 "models/convert-breeze-tts-2-to-gguf.py; the q/k norms inside core attention cannot apply the "
                 "offset.\n");
    return false;
  }
  if (!c.frame.make_scheduler(setup)) return false;
  c.dd_rope_factors = depth_rope_factors(c.hp);
  c.te_full_factors = full_rope_factors(c.hp);
  if (c.g.te_eoi != nullptr) {
    // Counted and converted through the type's own routine, never copied raw.
    if (ggml_nelements(c.g.te_eoi) < static_cast<int64_t>(c.hp.te_d_model)) {
      std::fprintf(stderr, "breeze_tts_2: te.eoi_embd holds %lld values, fewer than the text width %u\n",
                   static_cast<long long>(ggml_nelements(c.g.te_eoi)), c.hp.te_d_model);
      return false;
    }
    if (!core_frame::read_floats(c.g.te_eoi, c.eoi, kTag)) return false;
    // Values beyond the text width are dropped. The count test above keeps this resize from
    // filling a short embedding up with zeros.
    c.eoi.resize(c.hp.te_d_model);
  }
  // Multiplies the layer count of the backbone and depth caches below. The byte counts given to
  // projections_justify do not include it, so raising it means changing them as well.
  c.n_seq = 1;
  // A caller's limit of 1 or more wins; zero or a negative value falls back to the limit stored in
  // the file.
  c.new_token_limit = c.params.max_new_tokens >= 1 ? static_cast<uint32_t>(c.params.max_new_tokens)
                                                   : c.hp.max_new_tokens;
  ggml_backend_t cpu = c.frame.cpu.get();
  // Each cache is as wide as the key projections that fill it.
  const uint32_t te_ctx = std::min<uint32_t>(c.hp.te_max_pos, 2048);
  const uint32_t bb_ctx = backbone_positions(c.hp, c.params.max_new_tokens);
  const uint64_t data = core_frame::tensor_data_bytes(map);
  const auto bytes = [](uint32_t head_dim, uint32_t n_ctx, uint32_t kv_heads, uint32_t layers) {
    return 2 * core_frame::kv_bytes(GGML_TYPE_F32, head_dim, n_ctx, kv_heads, layers);
  };
  // All three tests run before the first cache is allocated, so sizes from the file that fail them
  // do not lead to an allocation. The lengths used here must match those passed to init below, or
  // the test would judge a different cache from the one that is made.
  if (!core_kv_cache::projections_justify(kTag, "the text encoder's cache", c.hp.te_head_dim, c.hp.te_kv_heads, 0,
                                          core_kv_cache::key_projections(c.te_layers, &TeLayer::k),
                                          bytes(c.hp.te_head_dim, te_ctx, c.hp.te_kv_heads, c.hp.te_layers), data) ||
      !core_kv_cache::projections_justify(kTag, "the backbone's cache", c.hp.bb_head_dim, c.hp.bb_kv_heads, 0,
                                          core_kv_cache::key_projections(c.bb_layers, &Layer::k),
                                          bytes(c.hp.bb_head_dim, bb_ctx, c.hp.bb_kv_heads, c.hp.bb_layers), data) ||
      !core_kv_cache::projections_justify(
          kTag, "the depth decoder's cache", c.hp.dd_head_dim, c.hp.dd_kv_heads, 0,
          core_kv_cache::key_projections(c.dd_layers, &Layer::k),
          bytes(c.hp.dd_head_dim, c.hp.num_codebooks + 1, c.hp.dd_kv_heads, c.hp.dd_layers), data)) {
    return false;
  }
  if (!core_kv_cache::init(c.te_kv, "breeze_te", c.frame.main, cpu, static_cast<int>(c.hp.te_head_dim),
                           static_cast<int>(te_ctx), static_cast<int>(c.hp.te_kv_heads),
                           static_cast<int>(c.hp.te_layers))) {
    std::fprintf(stderr, "breeze_tts_2: failed to allocate the text-encoder scratch\n");
    return false;
  }
  if (!core_kv_cache::init(c.bb_kv, "breeze_bb", c.frame.main, cpu, static_cast<int>(c.hp.bb_head_dim),
                           static_cast<int>(bb_ctx), static_cast<int>(c.hp.bb_kv_heads),
                           static_cast<int>(c.hp.bb_layers) * c.n_seq)) {
    std::fprintf(stderr, "breeze_tts_2: failed to allocate the backbone KV cache\n");
    return false;
  }
  // The length follows the codebook count and not dd_max_pos: 32 codebooks give 33 positions.
  if (!core_kv_cache::init(c.dd_kv, "breeze_dd", c.frame.main, cpu, static_cast<int>(c.hp.dd_head_dim),
                           static_cast<int>(c.hp.num_codebooks + 1), static_cast<int>(c.hp.dd_kv_heads),
                           static_cast<int>(c.hp.dd_layers) * c.n_seq)) {
    std::fprintf(stderr, "breeze_tts_2: failed to allocate the depth-decoder KV cache\n");
    return false;
  }
  // A null and an empty path both mean that no codec is wanted; null is tested first because the
  // second test reads the string.
  if (c.params.codec_path != nullptr && c.params.codec_path[0] != '\0') {
    family::OpenArgs args;
    args.model_path = c.params.codec_path;
    args.n_threads = c.n_threads;
    args.verbosity = c.params.verbosity;
    args.use_gpu = c.params.use_gpu;
    // On failure c.codec stays empty and the load still succeeds, so code that needs audio has to
    // test c.codec first.
    c.codec = family::open_part(family::Slot::qwen3_tts, family::PartKind::kCodec, args);
    if (!c.codec) {
      std::fprintf(stderr, "breeze_tts_2: could not load the codec from '%s' — codes only\n", c.params.codec_path);
    }
  }
  if (c.params.verbosity >= 1) {
    size_t full = 0;
    // Type 1 marks a full-attention layer. After the fallback to zeros above, this count is 0.
    for (int32_t t : c.layer_types) full += t == 1 ? 1 : 0;
    std::fprintf(stderr,
                 "breeze_tts_2: text encoder %uL/%ud (%d full layers) + backbone %uL/%ud + depth %uL/%ud, %u "
                 "codebooks @ %u\n",
                 c.hp.te_layers, c.hp.te_d_model, static_cast<int>(full), c.hp.bb_layers, c.hp.bb_d_model,
                 c.hp.dd_layers, c.hp.dd_d_model, c.hp.num_codebooks, c.hp.audio_vocab);
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::breeze_tts_2

extern "C" {

breeze_tts_2_context_params breeze_tts_2_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<breeze_tts_2_context_params>(false);
  // Set after frame_params has filled the struct, so these values stand. They are fixed here and
  // not taken from the file, whose own sampling settings are kept in the hyper-parameters.
  p.temperature = 0.9f;
  p.depth_temperature = 0.9f;
  p.top_k = 50;
  p.top_p = 1.0f;
  p.repetition_penalty = 1.1f;
  return p;
}

breeze_tts_2_context* breeze_tts_2_init_from_file(const char* path, breeze_tts_2_context_params params) {
  return orvikasr::core_frame::init_from_file<breeze_tts_2_context>(
      path, "breeze_tts_2",
      [&](breeze_tts_2_context& c) {
        // Copies the struct but not the text behind codec_path, so the caller must keep that
        // string alive until this function returns.
        c.params = params;
        c.n_threads = orvikasr::core_frame::frame_threads(params.n_threads);
        // A seed of 0 means no choice was made and leaves the context's own initial seed in place.
        if (params.seed != 0) c.seed = params.seed;
      },
      [](breeze_tts_2_context& c, const char* p) {
        // The result is held back so that the borrowed pointer is cleared after a failed load as
        // well as after a good one.
        const bool ok = orvikasr::breeze_tts_2::load_breeze(c, p);
        c.params.codec_path = nullptr;  // the caller's pointer is read during init only
        return ok;
      },
      breeze_tts_2_free);
}

// Null is accepted, since deleting a null pointer does nothing. The release of backends, caches
// and codec is left to the destructors of the context's members.
void breeze_tts_2_free(breeze_tts_2_context* ctx) { delete ctx; }

}  // extern "C"
